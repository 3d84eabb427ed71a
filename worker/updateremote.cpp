// updateremote.exe: pages the service's history into the remote table of
// state.db, outside the sync worker: five round trips in a row.
#include "base/log.h"
#include "put/put_round.h"
#include "state/state.h"
#include "subprograms.h"
#include "tools.h"

static const int UPDATEREMOTE_ROUNDS = 5;

int main_updateremote(int argc, char **argv, char **env) {
  int rv = 1;
  init_t initvals;
  apr_pool_t *mp = nullptr;
  tool_progress_t prog = {0};
  if (tool_init(argc, argv, env, "init(argc, argv, env, 0, NULL, &initvals, &mp)", &initvals, &mp) != 0) return 1;
  CHECK_RC(tool_ready_and_decrypt(&initvals, mp));
  CHECK_RC(state_reset_usage(initvals.state));
  for (int round = 0; round < UPDATEREMOTE_ROUNDS; round++) {
    LOG("\n\n\n\n");
    CHECK_RC(put_process_changes(initvals.put, NULL, NULL, NULL, tool_progress, &prog, mp));
  }
  rv = 0;
exit:
  log_flush();
  return rv;
}
