/*
 * Turns the arguments after the positional ones into an argument vector of their own, settles
 * which cfg.db applies, then fills the global options and creates the handle from that same
 * vector.
 */
#include "probe_cfg.h"

#include "config/util_cfgdir.h"

int probe_cfg_handle(opt_t **h, int npos, int argc, const char *const *argv, apr_pool_t *mp) {
  // With npos 1 and argc 3 this makes 4 slots: the program name, two arguments and a zeroed one
  // that ends the vector.
  const char **hargv = static_cast<const char **>(apr_pcalloc(mp, sizeof(char *) * static_cast<size_t>(argc - npos + 2)));
  hargv[0] = "zelvo-probe";
  for (int i = npos; i < argc; i++) hargv[i - npos + 1] = argv[i];
  int hargc = argc - npos + 1;
  const char *cfgdb = nullptr;
  if (lookup_cmdline(&cfgdb, hargv, hargc, "cfgdb", mp) != 0) return 1;
  if (!cfgdb && util_locate_cfgdb(&DEFAULT_CFGDB, 0, mp) != 0) return 1;
  opt_global_init(hargc, hargv, nullptr, mp);
  return opt_create(h, nullptr, hargv, hargc, mp);
}
