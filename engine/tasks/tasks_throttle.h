// The speed throttle the transfer progress wrappers call on every report.
#pragma once

#include <cstdint>

// direction 1 uploads, 2 downloads: sleeps 0.5 s when the speed limit of that
// direction (options uploadspeedkbps, downloadspeedkbps; 0 means none) is
// exceeded by the rate the transfer threads last published in the status
// block. Returns 0; nothing to do without a status block or options.
int tasks_throttle_if_speed_too_fast(int direction);

// The rate of a direction: the sum of the rates of its thread entries that
// carry a name and were stamped within the last 4 whole seconds of now
// (microseconds).
double tasks_direction_bps(int direction, int64_t now);
