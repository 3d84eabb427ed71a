// Sub-commands over names: normal form, case-blind comparison, conflict names.
#include <cstdio>

#include "base/util.h"
#include "probe.h"
#include "probe_args.h"

// Prints the NFC form of TEXT; exit status 1 when TEXT is not UTF-8.
static int probe_nfc(int argc, const char *const *argv, apr_pool_t *mp) {
  if (argc != 1) return probe_usage("nfc");
  const char *norm = nullptr;
  if (util_utf8_normalize(&norm, argv[0], mp) != 0) return 1;
  printf("%s\n", norm);
  return 0;
}
PROBE_COMMAND("nfc", "TEXT", probe_nfc);

// Prints -1, 0 or 1 as A sorts before, with or after B case-blind.
static int probe_casecmp(int argc, const char *const *argv, apr_pool_t *) {
  if (argc != 2) return probe_usage("casecmp");
  int c = util_utf8_strcasecmp(argv[0], argv[1]);
  printf("%d\n", c < 0 ? -1 : c > 0 ? 1 : 0);
  return 0;
}
PROBE_COMMAND("casecmp", "A B", probe_casecmp);

// Prints the conflict name of NAME for try TRY, with the default conflict text.
static int probe_altname(int argc, const char *const *argv, apr_pool_t *mp) {
  if (argc != 2 && argc != 3) return probe_usage("altname");
  const char *alt = nullptr;
  int try_ = 0;
  if (probe_arg_int(argv[1], &try_) != 0) return 2;
  if (util_suggest_altname(&alt, argv[0], try_, "CONFLICT", argc == 3 ? argv[2] : "", mp) != 0) return 1;
  printf("%s\n", alt);
  return 0;
}
PROBE_COMMAND("altname", "NAME TRY [EXTRA]", probe_altname);
