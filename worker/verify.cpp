// verify.exe: compares the local and remote tables of state.db from their
// roots and logs the differences; with the argument "y" (exactly) it also
// marks them dirty, so that the next reconcile looks at them again.
#include <cstring>

#include "base/log.h"
#include "recon/recon_propagate.h"
#include "recon/recon_verify.h"
#include "state/state.h"
#include "state/state_remote.h"
#include "state/state_rows.h"
#include "subprograms.h"
#include "tools.h"

int main_verify(int argc, char **argv, char **env) {
  int rv = 1;
  init_t iv;
  apr_pool_t *mp = nullptr;
  state_info_t rinfo, linfo;
  int numerrors = 0;
  if (tool_init(argc, argv, env, "init(argc, argv, env, 0, NULL, &iv, &mp)", &iv, &mp) != 0) return 1;
  {
    const char *arg = tool_first_arg(argc, argv);
    const int fix = arg && strcmp(arg, "y") == 0;
    memset(&rinfo, 0, sizeof rinfo);
    memset(&linfo, 0, sizeof linfo);
    CHECK_RC(state_fetch_remote_info_by_id(iv.state, iv.defaults->rootsyncid, &rinfo, mp));
    CHECK_RC(state_fetch_local_info(iv.state, "", &linfo, mp));
    CHECK_RC(state_verify(iv.state, "", &linfo, &rinfo, fix, &numerrors, 0, mp));
    CHECK_RC(state_remote_propagate_dirtyness(iv.state, mp));
    CHECK_RC(state_local_propagate_dirtyness(iv.state, mp));
  }
  rv = 0;
exit:
  log_flush();
  return rv;
}
