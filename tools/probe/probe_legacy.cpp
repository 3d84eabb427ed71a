// Sub-commands over legacy configuration directories, in the application
// directory that ZELVO_CONF_DIR names. They start no engine: start-up would
// create a configuration directory.
#include <cstdio>

#include "config/upgrade.h"
#include "probe.h"

// Prints "v0dot10=N v10=N".
static int probe_legacy_needed(int, const char *const *, apr_pool_t *mp) {
  int v0dot10 = upgrade_v0dot10_to_v11_needed(mp);
  int v10 = upgrade_v10_to_v11_needed(mp);
  printf("v0dot10=%d v10=%d\n", v0dot10, v10);
  return 0;
}
PROBE_COMMAND("legacy-needed", "", probe_legacy_needed);

// Prints "result=R"; the exit status is R. Any name is passed on, so that
// refusals can be checked too.
static int probe_legacy_upgrade(int argc, const char *const *argv, apr_pool_t *mp) {
  if (argc != 1) return probe_usage("legacy-upgrade");
  int rc = upgrade_any_to_v11(argv[0], mp);
  printf("result=%d\n", rc);
  return rc;
}
PROBE_COMMAND("legacy-upgrade", "0.10|1.0", probe_legacy_upgrade);

// Prints "result=R"; the exit status is R.
static int probe_legacy_repair(int, const char *const *, apr_pool_t *mp) {
  int rc = upgrade_v11_to_v11(mp);
  printf("result=%d\n", rc);
  return rc;
}
PROBE_COMMAND("legacy-repair", "", probe_legacy_repair);
