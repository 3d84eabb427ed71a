// The speed throttle the transfer progress wrappers call on every report.
#pragma once

#include <apr_time.h>

// direction 1 uploads, 2 downloads: sleeps 0.5 s (through STATUS_SLEEP) when
// the direction's limit in the options record (uploadspeedkbps,
// downloadspeedkbps, kilobytes of 1000 bytes; 0 = none) is below the rate
// the monitor publishes in the status block (uptotals.bps, downtotals.bps).
// Returns 0 (also without options record or status block: nothing to do).
int tasks_throttle_if_speed_too_fast(int direction);
// The throttle's sleep (apr_sleep); tests replace it.
extern void (*STATUS_SLEEP)(apr_interval_time_t usec);
