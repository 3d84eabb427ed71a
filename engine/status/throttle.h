// The speed limits of a transfer, all in one place.
//
// The user sets one limit per direction: uploadspeedkbps and
// downloadspeedkbps of the options record, whole kilobytes per second; 0 or
// less means no limit. Three holds act on it, none of which ever fails a
// transfer:
//
// 1. curl's own cap on a multipart send (net_send_files), at limit × 1024
//    bytes per second (status_curl_speed_cap): the settings page shows the
//    limit in KiB, and the cap keeps one request under it even between two
//    progress reports. It holds that one request, not the sum of the
//    threads, and no fetch.
// 2. The transfer code's progress wrappers, on every report of every upload
//    and download (tasks_throttle_if_speed_too_fast): 0.5 s of sleep while
//    the direction is above its limit.
// 3. The task engine's progress callbacks on its transfer threads
//    (tasks_slowdown_if_speeding): a further 1 s, so that a thread of the
//    engine gives way to the others of its direction.
//
// Holds 2 and 3 hold the sum of all threads of a direction, so they read one
// estimate of it, tasks_cur_bps over the direction's thread entries of the
// status block, and one rule, status_over_speed_limit, in kilobytes of 1000
// bytes: they trigger a little below curl's cap (1000 against 1024), so a
// lone multipart send runs at the cap, and the sleeps take over once the
// threads together go past the limit.
#pragma once

#include <apr_time.h>

#include <cstdint>

struct tasks_prog_t;

// curl's cap of hold 1 in bytes per second: limitkbps × 1024, 0 (no cap)
// for a limit of 0 or less.
int64_t status_curl_speed_cap(int32_t limitkbps);
// The estimate of a direction's rate in bytes per second: the sum of the
// rates of its 20 thread entries that have a name and a stamp at most 4
// whole seconds before now.
double tasks_cur_bps(const tasks_prog_t *entries, int64_t now);
// 1 when limitkbps is above 0 and bps, in whole kilobytes of 1000 bytes, is
// above it; else 0.
int status_over_speed_limit(int32_t limitkbps, double bps);
// Hold 2. direction 1 uploads, 2 downloads: sleeps 0.5 s (STATUS_SLEEP)
// when the direction's estimate is over its limit in the options record
// (OPT: the reload thread refreshes it; no store call, no lock). Returns 0,
// also without options record or status block (nothing to hold back to).
int tasks_throttle_if_speed_too_fast(int direction);
// The throttle's sleep (apr_sleep); tests replace it.
extern void (*STATUS_SLEEP)(apr_interval_time_t usec);
