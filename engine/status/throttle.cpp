// The speed limits of a transfer: curl's cap, the estimate of a direction's
// rate, and the throttle of the transfer code's progress wrappers.
#include "status/throttle.h"

#include "base/opt_record.h"
#include "status/status.h"

void (*STATUS_SLEEP)(apr_interval_time_t usec) = apr_sleep;

int64_t status_curl_speed_cap(int32_t limitkbps) { return limitkbps > 0 ? static_cast<int64_t>(limitkbps) * 1024 : 0; }

double tasks_cur_bps(const tasks_prog_t *entries, int64_t now) {
  double sum = 0;
  for (int i = 0; i < TASKS_MAX_THREADS; i++) {
    const tasks_prog_t *e = &entries[i];
    int64_t stamp = tasks_stamp_load(&e->stamp);
    if (TASKS_LOAD(e->name[0]) == '\0') continue;
    if ((now - stamp) / 1000000 > 4) continue;
    sum += TASKS_LOAD(e->rate);
  }
  return sum;
}

int status_over_speed_limit(int32_t limitkbps, double bps) {
  // Compared in whole kilobytes: the limit is set in whole ones.
  return limitkbps > 0 && bps / 1000 >= static_cast<double>(limitkbps) + 1 ? 1 : 0;
}

// Runs on every progress report of every transfer: reads only the options
// record and the block, and says nothing.
int tasks_throttle_if_speed_too_fast(int direction) {
  global_options_t *o = OPT;
  tasks_status_t *s = SHM_STATUS;
  if (!o || !s) return 0;
  int32_t limit = direction == 1 ? TASKS_LOAD(o->uploadspeedkbps) : TASKS_LOAD(o->downloadspeedkbps);
  const tasks_prog_t *entries = direction == 1 ? s->uploads : s->downloads;
  if (status_over_speed_limit(limit, tasks_cur_bps(entries, STATUS_CLOCK()))) STATUS_SLEEP(500000);
  return 0;
}
