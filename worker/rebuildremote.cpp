// rebuildremote.exe: empties the remote table of state.db and pages the
// service's whole history into it again, then marks every remote row dirty
// so that the next reconcile compares all of it with the local table.
//
// Each step is its own transaction: a failure after the purge leaves the
// remote table empty, and a sync worker running meanwhile sees it so (its
// next round trip refills it from the stored history position, 0).
#include "base/log.h"
#include "base/util_lockfile.h"
#include "put/put_round.h"
#include "recon/recon_propagate.h"
#include "state/state.h"
#include "state/state_rows.h"
#include "state/state_views.h"
#include "subprograms.h"
#include "tools.h"
#include "tools_cli.h"

int main_rebuildremote(int argc, char **argv, char **env) {
  int rv = 1;
  init_t initvals;
  apr_pool_t *mp = nullptr;
  tool_progress_t prog = {0};
  const char *step = nullptr;  // set while the service is involved
  int held = 0;
  tool_cli_args_t args;
  const int cli = tool_cli_check("rebuildremote.exe", argc, argv, &args);
  if (cli >= 0) return cli;
  if (tool_init(argc, argv, env, "init(argc, argv, env, 0, NULL, &initvals, &mp)", &initvals, &mp) != 0) return 1;
  step = "the rebuild from the service";
  CHECK_RC(tool_ready_and_decrypt(&initvals, mp));
  if (util_lockfile_test(initvals.defaults->workerlockfile, &held, mp) == 0 && held)
    LOG("a sync worker is running; its next pass sees the rebuilt tree");

  LOG("\n\n== purging remote ==");
  CHECK_RC(state_reset_usage(initvals.state));
  CHECK_RC(state_purge_remote(initvals.state, mp));
  CHECK_RC(state_replace_lasthistid(initvals.state, 0, -1, mp));
  state_print_usage(initvals.state);

  LOG("\n\n== fetching remote ==");
  CHECK_RC(state_reset_usage(initvals.state));
  CHECK_RC(put_process_changes(initvals.put, NULL, NULL, NULL, tool_progress, &prog, mp));
  state_print_usage(initvals.state);

  LOG("\n\n== marking all dirty ==");
  CHECK_RC(state_reset_usage(initvals.state));
  CHECK_RC(state_mark_remote_all_dirty(initvals.state, mp));
  state_print_usage(initvals.state);
  rv = 0;
exit:
  if (rv != 0 && step) tool_say_service_failure(argv[0], step);
  log_flush();
  return rv;
}
