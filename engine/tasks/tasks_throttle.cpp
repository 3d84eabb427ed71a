// The speed throttle over the status block.
#include "tasks/tasks_throttle.h"

#include <apr_time.h>

#include <cstdint>

#include "config/opt.h"
#include "tasks/tasks.h"

double tasks_direction_bps(int direction, int64_t now) {
  const tasks_status_t *st = SHM_STATUS;
  if (!st) return 0;
  const tasks_prog_t *entries = direction == 1 ? st->uploads : st->downloads;
  double bps = 0;
  for (int i = 0; i < TASKS_MAX_THREADS; i++) {
    const tasks_prog_t &e = entries[i];
    // A zero stamp marks an entry being rewritten or whose batch has ended. The division drops
    // fractions: a stamp 4,999,999 microseconds old still counts, one of 5,000,000 does not.
    if (e.name[0] && e.stamp != 0 && (now - e.stamp) / 1000000 <= 4) bps += e.rate;
  }
  return bps;
}

int tasks_throttle_if_speed_too_fast(int direction) {
  const global_options_t *g = OPT;
  if (!g || !SHM_STATUS) return 0;
  int64_t limit = direction == 1 ? g->uploadspeedkbps : g->downloadspeedkbps;
  if (limit <= 0) return 0;
  // Kilobytes of 1024 bytes, as the transport's own caps count them.
  int64_t kbps = static_cast<int64_t>(tasks_direction_bps(direction, apr_time_now()) / 1024);
  // The cast cut the fraction, so with a limit of 100 a rate of 103,423 bytes per second passes as
  // 100, while 103,424 sleeps.
  if (kbps > limit) apr_sleep(apr_time_from_msec(500));
  return 0;
}
