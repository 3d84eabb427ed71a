// Program lock files ("worker.lock", "refresh.lock", "taskbar.lock"): which
// long-running programs are alive.
#pragma once

#include <apr_pools.h>

// Takes lockfile (a bare name lies in the log directory) for this process,
// exclusively, for as long as mp lives. When another process holds it, logs
// "Another <label> process is running", sets *busy (when given) and returns 1.
int util_lockfile_grab(const char *label, const char *lockfile, int *busy, apr_pool_t *mp);
// *held = 1 when another process holds lockfile; 0 when nobody does or the
// file does not exist.
int util_lockfile_test(const char *lockfile, int *held, apr_pool_t *mp);
