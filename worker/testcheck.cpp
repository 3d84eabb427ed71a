// testcheck.exe: the anomaly repair of state.db (both trees verified from
// their roots with repair on, then dirtiness propagated), run from the sync
// folder as the sync worker runs it.
#include <unistd.h>

#include "base/log.h"
#include "recon/recon_verify.h"
#include "state/state.h"
#include "subprograms.h"
#include "tools.h"
#include "tools_cli.h"

int main_testcheck(int argc, char **argv, char **env) {
  int rv = 1;
  init_t iv;
  apr_pool_t *mp = nullptr;
  int entered = 0;  // the sync folder is the working folder
  int numerrors = 0;
  tool_cli_args_t args;
  const int cli = tool_cli_check("testcheck.exe", argc, argv, &args);
  if (cli >= 0) return cli;
  if (tool_init(argc, argv, env, "init(argc, argv, env, 0, NULL, &iv, &mp)", &iv, &mp) != 0) return 1;
  CHECK_SYS(chdir(iv.defaults->sharedfolder));
  entered = 1;
  CHECK_RC(state_repair_anomalies(iv.state, &numerrors, mp));
  rv = 0;
exit:
  if (rv != 0 && !entered) tool_say_folder_problem(argv[0], iv.defaults->sharedfolder);
  log_flush();
  return rv;
}
