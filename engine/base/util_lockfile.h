// Program lock files ("worker.lock", "refresh.lock", "taskbar.lock"): which
// long-running programs are alive; and the worker's option-reload thread,
// which refills the options when cfg.db changes.
#pragma once

#include <apr_pools.h>
#include <apr_thread_proc.h>
#include <apr_time.h>

#include "config/opt.h"

// Called after each successful reload with a pool cleared every round.
typedef int (*util_reload_cb_t)(void *cbdata, apr_pool_t *mp);

struct util_reload_config_thd_t {
  global_options_t *defaults;
  util_reload_cb_t cb;
  void *cbdata;
  opt_t *opt;
};

// How long the reload thread sleeps between looks at cfg.db (5 s; tests
// shorten it).
extern apr_interval_time_t UTIL_RELOAD_INTERVAL;

// Takes lockfile (a bare name lies in the log directory) for this process,
// exclusively, for as long as mp lives. When another process holds it, logs
// "Another <label> process is running", sets *busy (when given) and returns 1.
int util_lockfile_grab(const char *label, const char *lockfile, int *busy, apr_pool_t *mp);
// *held = 1 when another process holds lockfile; 0 when nobody does or the
// file does not exist.
int util_lockfile_test(const char *lockfile, int *held, apr_pool_t *mp);

// Starts the reload thread (nobody joins it): every UTIL_RELOAD_INTERVAL it compares
// cfg.db's modification time with the last one seen and, when it moved
// forward, reloads defaults through opt and calls cb(cbdata, pool). The first
// look always reloads. The thread ends when cfg.db cannot be stat'ed.
int util_reload_config_thd(opt_t *opt, global_options_t *defaults, util_reload_cb_t cb, void *cbdata);
void *APR_THREAD_FUNC util_reload_loop(apr_thread_t *thread, void *ctx);
