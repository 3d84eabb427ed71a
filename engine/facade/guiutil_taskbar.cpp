#include "facade/guiutil_taskbar.h"

#include "base/log.h"
#include "base/path.h"
#include "base/util_lockfile.h"
#include "state/state.h"

int guiutil_taskbar_start(int argc, const char *const *argv, const char *const *env, int makefreshcfg, init_t *iv,
                          apr_pool_t **pool) {
  return init(argc, argv, env, makefreshcfg, nullptr, iv, pool);
}

int guiutil_taskbar_close_state_after_use(const init_t *iv) {
  if (!iv || !iv->state) return 1;
  return state_set_linger_open(iv->state, -1);
}

int guiutil_taskbar_lock(int *busy, apr_pool_t *mp) {
  if (busy) *busy = 0;
  if (!OPT) {
    LOG("the tray lock needs the options: engine start-up has not run");
    return 1;
  }
  return util_lockfile_grab("taskbar", OPT->taskbarlockfile, busy, mp);
}

int guiutil_taskbar_logdir(const char **dir, apr_pool_t *mp) { return path_logdir(dir, mp); }
