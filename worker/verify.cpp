// verify.exe: compares the local and remote tables of state.db from their
// roots, logs the differences and prints them, one a line, on standard
// output (the user's own terminal: names as they are); with the argument
// "y" or "yes" (any case) it also marks them dirty, so that the next
// reconcile looks at them again. Exit status 1 when it found differences.
#include <strings.h>

#include <cstdio>
#include <cstring>

#include "base/log.h"
#include "recon/recon_propagate.h"
#include "recon/recon_verify.h"
#include "state/state.h"
#include "state/state_remote.h"
#include "state/state_rows.h"
#include "subprograms.h"
#include "tools.h"
#include "tools_cli.h"

static void verify_print(const char *path, const char *what) { printf("%s: %s\n", what, path); }

int main_verify(int argc, char **argv, char **env) {
  int rv = 1;
  init_t iv;
  apr_pool_t *mp = nullptr;
  state_info_t rinfo, linfo;
  int numerrors = 0;
  tool_cli_args_t args;
  const int cli = tool_cli_check("verify.exe", argc, argv, &args);
  if (cli >= 0) return cli;
  const char *answer = args.npos ? args.pos[0] : "";
  const int fix = strcasecmp(answer, "y") == 0 || strcasecmp(answer, "yes") == 0;
  if (*answer && !fix && strcasecmp(answer, "n") != 0 && strcasecmp(answer, "no") != 0) {
    tool_say(argv[0], "say y or yes to mark the differences for the next sync pass, not `%s`", answer);
    return 2;
  }
  if (tool_init(argc, argv, env, "init(argc, argv, env, 0, NULL, &iv, &mp)", &iv, &mp) != 0) return 1;
  STATE_VERIFY_REPORT = verify_print;
  {
    memset(&rinfo, 0, sizeof rinfo);
    memset(&linfo, 0, sizeof linfo);
    CHECK_RC(state_fetch_remote_info_by_id(iv.state, iv.defaults->rootsyncid, &rinfo, mp));
    CHECK_RC(state_fetch_local_info(iv.state, "", &linfo, mp));
    CHECK_RC(state_verify(iv.state, "", &linfo, &rinfo, fix, &numerrors, 0, mp));
    CHECK_RC(state_remote_propagate_dirtyness(iv.state, mp));
    CHECK_RC(state_local_propagate_dirtyness(iv.state, mp));
  }
  if (numerrors > 0 && fix) printf("%d marked for the next sync pass\n", numerrors);
  CHECK_SYS(fflush(stdout));
  rv = numerrors > 0 ? 1 : 0;
exit:
  log_flush();
  return rv;
}
