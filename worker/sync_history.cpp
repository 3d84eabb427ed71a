// The recent-changes ring of the status block, kept in stats.db across
// worker restarts.
#include <apr_strings.h>

#include <cstring>
#include <vector>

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
  st->recentsaved = SYNC_NOW();
  paths.push_back(nullptr);
  stats_record_restored(iv->stats, paths.data(), pool);
  return 0;
}
