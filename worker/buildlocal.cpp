// buildlocal.exe: rebuilds the local table of state.db from the sync folder,
// outside the sync worker, and logs the paths it left out of sync.
#include <apr_tables.h>
#include <unistd.h>

#include <cstring>

#include "base/log.h"
#include "base/util_file.h"
#include "recon/recon_rebuild.h"
#include "state/state.h"
#include "subprograms.h"
#include "tools.h"
#include "tools_cli.h"

// Folder levels below the sync folder that the rebuild enters.
static const int BUILDLOCAL_MAXDEPTH = 128;

int buildlocal_lookup_id(const int64_t *ids, int count, int64_t id) {
  int lo = 0, hi = count - 1;
  while (ids && lo <= hi) {
    int mid = lo + (hi - lo) / 2;
    if (ids[mid] == id) {
      LOG("found: %lld", static_cast<long long>(id));
      return 1;
    }
    if (ids[mid] < id)
      lo = mid + 1;
    else
      hi = mid - 1;
  }
  LOG("not found: %lld", static_cast<long long>(id));
  return 0;
}

int main_buildlocal(int argc, char **argv, char **env) {
  int rv = 1;
  init_t iv;
  apr_pool_t *mp = nullptr;
  int entered = 0;  // the sync folder is the working folder
  apr_array_header_t *excluded = nullptr;
  int64_t avail = 0, used = 0;
  tool_cli_args_t args;
  const int cli = tool_cli_check("buildlocal.exe", argc, argv, &args);
  if (cli >= 0) return cli;
  if (tool_init(argc, argv, env, "init(argc, argv, env, 0, NULL, &iv, &mp)", &iv, &mp) != 0) return 1;
  // Only informative: a missing folder is reported by the change into it.
  util_disk_space(iv.defaults->sharedfolder, &avail, &used, mp);
  LOG("[%s avail:%lld used:%lld]", iv.defaults->sharedfolder, static_cast<long long>(avail),
      static_cast<long long>(used));
  CHECK_SYS(chdir(iv.defaults->sharedfolder));
  entered = 1;
  CHECK_RC(state_reset_usage(iv.state));
  CHECK_PTR(excluded = apr_array_make(mp, 100, sizeof(const char *)));
  CHECK_RC(state_rebuild_local(iv.state, "", 0, BUILDLOCAL_MAXDEPTH, excluded, mp));
  for (int k = 0; k < excluded->nelts; k++) LOG("excluded = `%s`", APR_ARRAY_IDX(excluded, k, const char *));
  rv = 0;
exit:
  if (rv != 0 && !entered) tool_say_folder_problem(argv[0], iv.defaults->sharedfolder);
  log_flush();
  return rv;
}
