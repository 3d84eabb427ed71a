// Sub-commands over settings stashes. The application directory is the one
// ZELVO_CONF_DIR names; "--cfgdb=PATH" after the arguments picks a cfg.db
// other than the configuration directory's own.
#include <apr_strings.h>

#include <cstdio>
#include <cstring>

#include "base/log.h"
#include "config/opt.h"
#include "probe.h"
#include "probe_cfg.h"
#include "config/stash.h"

// Prints the new stash directory.
static int probe_stash_export(int argc, const char *const *argv, apr_pool_t *mp) {
  opt_t *h = nullptr;
  const char *dir = nullptr;
  if (probe_cfg_handle(&h, 0, argc, argv, mp) != 0 || upgrade_export_core_settings(h, mp) != 0) return 1;
  if (upgrade_choose_latest_stash_dir(&dir, nullptr, mp) != 0 || !dir) return 1;
  printf("%s\n", dir);
  return 0;
}
PROBE_COMMAND("stash-export", "[--cfgdb=PATH]", probe_stash_export);

// DIR "-" imports the newest stash.
static int probe_stash_import(int argc, const char *const *argv, apr_pool_t *mp) {
  opt_t *h = nullptr;
  if (argc < 1) return probe_usage("stash-import");
  if (probe_cfg_handle(&h, 1, argc, argv, mp) != 0) return 1;
  return upgrade_import_core_settings(h, strcmp(argv[0], "-") == 0 ? nullptr : argv[0], mp) == 0 ? 0 : 1;
}
PROBE_COMMAND("stash-import", "DIR|- [--cfgdb=PATH]", probe_stash_import);

// Every stash, then "latest <dir>" ("latest -" when there is none).
static int probe_stash_list(int, const char *const *, apr_pool_t *mp) {
  const char *dir = nullptr;
  apr_array_header_t *list = apr_array_make(mp, 8, sizeof(const char *));
  if (upgrade_choose_latest_stash_dir(&dir, list, mp) != 0) return 1;
  for (int i = 0; i < list->nelts; i++) printf("%s\n", APR_ARRAY_IDX(list, i, const char *));
  printf("latest %s\n", dir ? dir : "-");
  return 0;
}
PROBE_COMMAND("stash-list", "", probe_stash_list);

// Prints "consistent=N", "stashed=PATH" and "defunct=PATH".
static int probe_stash_check(int, const char *const *, apr_pool_t *mp) {
  int consistent = -1;
  const char *stashed = nullptr, *defunct = nullptr;
  if (upgrade_check_syncfolder_consistency(&consistent, &stashed, &defunct, mp) != 0) return 1;
  printf("consistent=%d\nstashed=%s\ndefunct=%s\n", consistent, stashed, defunct);
  return 0;
}
PROBE_COMMAND("stash-check", "", probe_stash_check);
