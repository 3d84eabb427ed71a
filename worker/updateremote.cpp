// updateremote.exe: pages the service's history into the remote table of
// state.db, outside the sync worker: five round trips in a row.
#include "base/log.h"
#include "put/put_round.h"
#include "state/state.h"
#include "subprograms.h"
#include "tools.h"
#include "tools_cli.h"

static const int UPDATEREMOTE_ROUNDS = 5;

int main_updateremote(int argc, char **argv, char **env) {
  int rv = 1;
  init_t initvals;
  apr_pool_t *mp = nullptr;
  tool_progress_t prog = {0};
  const char *step = nullptr;  // set while the service is involved
  tool_cli_args_t args;
  const int cli = tool_cli_check("updateremote.exe", argc, argv, &args);
  if (cli >= 0) return cli;
  if (tool_init(argc, argv, env, "init(argc, argv, env, 0, NULL, &initvals, &mp)", &initvals, &mp) != 0) return 1;
  step = "fetching the changes from the service";
  CHECK_RC(tool_ready_and_decrypt(&initvals, mp));
  CHECK_RC(state_reset_usage(initvals.state));
  for (int round = 0; round < UPDATEREMOTE_ROUNDS; round++) {
    LOG("\n\n\n\n");
    CHECK_RC(put_process_changes(initvals.put, NULL, NULL, NULL, tool_progress, &prog, mp));
  }
  rv = 0;
exit:
  if (rv != 0 && step) tool_say_service_failure(argv[0], step);
  log_flush();
  return rv;
}
