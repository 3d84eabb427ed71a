// zelvo-probe recon: one reconcile walk from the two root records with the
// engine's own actions, started as "init" does, in the sync folder, with a
// flag word, mutex and condition variable of its own. It prints the walk's
// result and every todo entry in order and applies none of them; what the
// actions themselves do on disk and in the put slots happens.
#include <apr_thread_cond.h>
#include <apr_thread_mutex.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "base/log.h"
#include "init.h"
#include "probe.h"
#include "recon/recon_reconcile.h"
#include "recon/recon_todo.h"
#include "state/state.h"
#include "tasks/tasks.h"

extern char **environ;

namespace {

int probe_recon_walk(int argc, const char *const *, apr_pool_t *mp) {
  static const char *const SELF[] = {"zelvo-probe", nullptr};
  static init_t IV;
  apr_pool_t *root = nullptr;
  apr_thread_mutex_t *mtx = nullptr;
  apr_thread_cond_t *cond = nullptr;
  static int FLAG = 0;
  tasks_t *tasks = nullptr;
  state_info_t l, r;
  if (argc != 0) return probe_usage("recon");
  if (init(1, SELF, const_cast<const char *const *>(environ), 0, nullptr, &IV, &root) != 0) {
    char recent[LOG_RECENT_SLOTS * 512];
    fprintf(stderr, "start-up failed\n%s", log_fetch_recent(recent, sizeof recent));
    return 1;
  }
  const char *folder = IV.defaults->sharedfolder;
  if (!*folder || chdir(folder) != 0) {
    fprintf(stderr, "cannot enter the sync folder '%s'\n", folder);
    return 1;
  }
  if (apr_thread_mutex_create(&mtx, APR_THREAD_MUTEX_DEFAULT, root) != APR_SUCCESS ||
      apr_thread_cond_create(&cond, root) != APR_SUCCESS)
    return 1;
  if (tasks_create(&tasks, IV.state, IV.stats, IV.put, IV.defaults, cond, mtx, &FLAG, root) != 0) {
    fprintf(stderr, "tasks_create failed\n");
    return 1;
  }
  tasks_reset(tasks, mp);
  memset(&l, 0, sizeof l);
  memset(&r, 0, sizeof r);
  if (state_fetch_local_info(IV.state, "", &l, mp) != 0 || state_fetch_remote_info(IV.state, "", &r, mp) != 0) {
    fprintf(stderr, "cannot read the two root records\n");
    tasks_stop(tasks);
    return 1;
  }
  apr_array_header_t *todo = apr_array_make(mp, STATE_TODO_ROOM, sizeof(state_postprocess_t));
  const int rv = state_recon(IV.state, "", &l, &r, nullptr, nullptr, tasks, 0, todo, mp);
  printf("result=%d\n", rv);
  for (int k = 0; k < todo->nelts; k++) {
    const state_postprocess_t &e = APR_ARRAY_IDX(todo, k, state_postprocess_t);
    if (e.path)
      printf("push %d %s\n", e.action, e.path);
    else
      printf("push %d %lld\n", e.action, static_cast<long long>(e.id));
  }
  tasks_stop(tasks);
  return rv;
}
PROBE_COMMAND("recon", "", probe_recon_walk);

}  // namespace
