// The speed throttle that the transfer code's progress wrappers call on
// every progress report.
#include "status/throttle.h"

#include "config/opt_record.h"
#include "status/status.h"

void (*STATUS_SLEEP)(apr_interval_time_t usec) = apr_sleep;

// Reads the limit from the options record (the reload thread refreshes it)
// and the rate the monitor publishes: no store call, no lock, on every
// progress report of every transfer.
int tasks_throttle_if_speed_too_fast(int direction) {
  global_options_t *o = OPT;
  tasks_status_t *s = SHM_STATUS;
  // A tool without options or status block has nothing to hold back to;
  // this runs on every progress report, so it says nothing.
  if (!o || !s) return 0;
  int limit = direction == 1 ? TASKS_LOAD(o->uploadspeedkbps) : TASKS_LOAD(o->downloadspeedkbps);
  double bps = direction == 1 ? TASKS_LOAD(s->uptotals.bps) : TASKS_LOAD(s->downtotals.bps);
  int rate = static_cast<int>(bps / 1000);
  if (limit > 0 && rate > limit) STATUS_SLEEP(500000);
  return 0;
}
