// The recent-changes ring of the status block, kept in stats.db across
// worker restarts.
#include <apr_strings.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "base/log.h"
#include "base/stats.h"
#include "sync.h"

int sync_preserve_recent_history(init_t *iv, apr_pool_t *pool) {
  tasks_status_t *st = iv ? iv->taskstatus : nullptr;
  if (!st || !iv->stats) return 0;
  const int next = ((st->recentnext % TASKS_RECENT_SLOTS) + TASKS_RECENT_SLOTS) % TASKS_RECENT_SLOTS;
  const int64_t saved = st->recentsaved;
  std::vector<const char *> paths;
  // The ten newest slots, newest first; the oldest slot is left out.
  for (int k = 1; k < TASKS_RECENT_SLOTS; k++) {
    const tasks_recent_t &e = st->recent[(next + TASKS_RECENT_SLOTS - k) % TASKS_RECENT_SLOTS];
    if (e.time <= saved || !e.path[0]) continue;
    paths.push_back(apr_pstrndup(pool, e.path, sizeof e.path));
  }
  if (paths.empty()) return 0;
  TASKS_STORE(st->recentsaved, SYNC_NOW());
  paths.push_back(nullptr);
  stats_record_restored(iv->stats, paths.data(), pool);
  return 0;
}

int sync_restore_recent_history(init_t *iv, apr_pool_t *pool) {
  int rv = 1;
  tasks_status_t *st = iv ? iv->taskstatus : nullptr;
  apr_array_header_t *saved = nullptr;
  if (!st || !iv->stats) return 0;
  CHECK_PTR(saved = apr_array_make(pool, 20, sizeof(const char *)));
  if (stats_fetch_restored(iv->stats, saved, pool) == 0) {
    // Oldest first, so the newest ends in the slot written last; a
    // restored entry carries the time 1, older than any real change.
    for (int i = saved->nelts - 1; i >= 0; i--) {
      const int slot = ((st->recentnext % TASKS_RECENT_SLOTS) + TASKS_RECENT_SLOTS) % TASKS_RECENT_SLOTS;
      tasks_recent_t &e = st->recent[slot];
      memset(e.path, 0, sizeof e.path);
      snprintf(e.path, sizeof e.path, "%s", APR_ARRAY_IDX(saved, i, const char *));
      e.time = 1;
      st->recentnext = (slot + 1) % TASKS_RECENT_SLOTS;
    }
  }
  rv = 0;
exit:
  return rv;
}

