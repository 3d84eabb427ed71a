// testcheck.exe: the anomaly repair of state.db (both trees verified from
// their roots with repair on, then dirtiness propagated), run from the sync
// folder as the sync worker runs it.
#include <unistd.h>

#include "base/log.h"
#include "recon/recon_verify.h"
#include "state/state.h"
#include "subprograms.h"
#include "tools.h"

int main_testcheck(int argc, char **argv, char **env) {
  int rv = 1;
  init_t iv;
  apr_pool_t *mp = nullptr;
  int numerrors = 0;
  if (tool_init(argc, argv, env, "init(argc, argv, env, 0, NULL, &iv, &mp)", &iv, &mp) != 0) return 1;
  CHECK_SYS(chdir(iv.defaults->sharedfolder));
  CHECK_RC(state_repair_anomalies(iv.state, &numerrors, mp));
  rv = 0;
exit:
  log_flush();
  return rv;
}
