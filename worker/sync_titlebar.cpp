// The terminal title line of a worker started by hand: with
// ZELVO_UPDATE_TITLE=1 a thread writes the monitor's one-line summary into
// the title of the terminal once a second.
#include <apr_thread_proc.h>
#include <apr_time.h>

#include <atomic>
#include <cstdlib>

#include "base/log.h"
#include "readshm.h"
#include "sync.h"

namespace {

std::atomic<int> TITLEBAR_RUNNING{0};
std::atomic<int> TITLEBAR_STOP{0};

// Sleeps up to us microseconds, waking early when asked to stop.
void titlebar_pause(int64_t us) {
  for (int64_t slept = 0; slept < us && !TITLEBAR_STOP.load(); slept += 50000) apr_sleep(50000);
}

}  // namespace

void *APR_THREAD_FUNC sync_update_titlebar_thd(apr_thread_t *, void *data) {
  init_t *iv = static_cast<init_t *>(data);
  apr_pool_t *pool = nullptr;
  apr_status_t st = apr_pool_create(&pool, nullptr);
  if (st != APR_SUCCESS) {
    LOG_APR(st, "(%s) failed", "apr_pool_create(&pool, NULL)");
    TITLEBAR_RUNNING--;
    return nullptr;
  }
  while (!TITLEBAR_STOP.load()) {
    readshm_summary_for_titlebar(iv, pool);
    titlebar_pause(1000000);
    apr_pool_clear(pool);
  }
  apr_pool_destroy(pool);
  TITLEBAR_RUNNING--;
  return nullptr;
}

int sync_spawn_update_titlebar_thd(init_t *iv, apr_pool_t *pool) {
  int rv = 1;
  apr_threadattr_t *attr = nullptr;
  apr_thread_t *thread = nullptr;
  const char *want = getenv("ZELVO_UPDATE_TITLE");
  if (!want || want[0] != '1') return 0;
  TITLEBAR_STOP = 0;
  CHECK_APR(apr_threadattr_create(&attr, pool));
  CHECK_APR(apr_threadattr_detach_set(attr, 1));
  TITLEBAR_RUNNING++;
  {
    apr_status_t st = apr_thread_create(&thread, attr, sync_update_titlebar_thd, iv, pool);
    if (st != APR_SUCCESS) {
      TITLEBAR_RUNNING--;
      LOG_APR(st, "(%s) failed", "apr_thread_create(&thread, attr, sync_update_titlebar_thd, iv, pool)");
      goto exit;
    }
  }
  rv = 0;
exit:
  return rv;
}

int sync_stop_update_titlebar_thd(void) {
  TITLEBAR_STOP = 1;
  for (int k = 0; k < 60 && TITLEBAR_RUNNING.load() > 0; k++) apr_sleep(50000);
  return TITLEBAR_RUNNING.load() > 0 ? 1 : 0;
}
