// refresh-rounds: the refresh helper's round, run several times in one
// process (its counters live as long as the process).
#include <apr_file_io.h>
#include <apr_strings.h>

#include <cstdio>
#include <cstring>

#include "base/log.h"
#include "facade/guiutil.h"
#include "init.h"
#include "probe.h"
#include "probe_args.h"
#include "zelvo_refresh.h"

extern char **environ;

// refresh-rounds N [--hide-sync=K]: N rounds; during the first K the sync
// folder is moved aside (to "<folder>.hidden") and put back after them.
// One line a round: round=I result=R counter=C.
static int probe_refresh_rounds(int argc, const char *const *argv, apr_pool_t *mp) {
  static const char *const SELF[] = {"zelvo-probe", nullptr};
  int64_t rounds = 0, hide = 0;
  if (argc < 1 || probe_arg_int64(argv[0], &rounds) != 0 || rounds < 1) return probe_usage("refresh-rounds");
  for (int i = 1; i < argc; i++) {
    if (!strncmp(argv[i], "--hide-sync=", 12) && probe_arg_int64(argv[i] + 12, &hide) == 0 && hide >= 0) continue;
    return probe_usage("refresh-rounds");
  }
  init_t iv;
  apr_pool_t *root = nullptr, *round = nullptr;
  memset(&iv, 0, sizeof iv);
  if (init(1, SELF, const_cast<const char *const *>(environ), 0, nullptr, &iv, &root) != 0) {
    fprintf(stderr, "start-up failed\n");
    return 1;
  }
  guiutil_global_init(&iv);
  const char *folder = apr_pstrdup(mp, iv.defaults->sharedfolder);
  const char *hidden = apr_pstrcat(mp, folder, ".hidden", nullptr);
  if (hide > 0 && apr_file_rename(folder, hidden, mp) != APR_SUCCESS) {
    fprintf(stderr, "cannot move the sync folder aside\n");
    return 1;
  }
  if (apr_pool_create(&round, root) != APR_SUCCESS) return 1;
  for (int64_t i = 1; i <= rounds; i++) {
    int r = main_zelvo_refresh_run(&iv, iv.curl, round);
    printf("round=%lld result=%d counter=%d\n", static_cast<long long>(i), r, REFRESH_CLEARCACHECOUNTER);
    apr_pool_clear(round);
    if (i == hide && apr_file_rename(hidden, folder, mp) != APR_SUCCESS) {
      fprintf(stderr, "cannot put the sync folder back\n");
      return 1;
    }
  }
  return 0;
}
PROBE_COMMAND("refresh-rounds", "N [--hide-sync=K]", probe_refresh_rounds);
