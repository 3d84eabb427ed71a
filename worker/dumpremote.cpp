// dumpremote.exe: the remote table of state.db, from the sync root, as a
// tree on standard output.
#include <cstdio>

#include "base/log.h"
#include "state/state.h"
#include "state/state_views.h"
#include "subprograms.h"
#include "tools.h"
#include "tools_cli.h"

int main_dumpremote(int argc, char **argv, char **env) {
  int rv = 1;
  init_t iv;
  apr_pool_t *mp = nullptr;
  tool_cli_args_t args;
  const int cli = tool_cli_check("dumpremote.exe", argc, argv, &args);
  if (cli >= 0) return cli;
  if (tool_init(argc, argv, env, "init(argc, argv, env, 0, NULL, &iv, &mp)", &iv, &mp) != 0) return 1;
  CHECK_RC(state_dump_remote(iv.state, "", -1, NULL, NULL, mp));
  CHECK_SYS(fflush(stdout));
  rv = 0;
exit:
  log_flush();
  return rv;
}
