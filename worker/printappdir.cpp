// printappdir.exe: the application folder (ZELVO_CONF_DIR, or the library
// folder's "Zelvo") on standard output.
#include <cstdio>

#include "base/log.h"
#include "base/path.h"
#include "subprograms.h"
#include "tools.h"
#include "tools_cli.h"

int main_printappdir(int argc, char **argv, char **env) {
  int rv = 1;
  init_t iv;
  apr_pool_t *mp = nullptr;
  const char *dir = nullptr;
  tool_cli_args_t args;
  const int cli = tool_cli_check("printappdir.exe", argc, argv, &args);
  if (cli >= 0) return cli;
  if (tool_init(argc, argv, env, "init(argc, argv, env, 0, NULL, &iv, &mp)", &iv, &mp) != 0) return 1;
  CHECK_RC(path_appdir(&dir, mp));
  printf("%s\n", dir);
  // Standard output may hold the line in its buffer, above all when it goes to a pipe or a file,
  // so a failed write can first show in this flush; rv turns 0 only after it.
  CHECK_SYS(fflush(stdout));
  rv = 0;
exit:
  log_flush();
  return rv;
}
