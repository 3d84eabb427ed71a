// The worker's option-reload thread: refills the options record when cfg.db
// changes, so that a setting written by another program takes effect without
// a restart.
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

// Starts the reload thread (nobody joins it): every UTIL_RELOAD_INTERVAL it compares
// cfg.db's modification time with the last one seen and, when it moved
// forward, reloads defaults through opt and calls cb(cbdata, pool). The first
// look always reloads. The thread ends when cfg.db cannot be stat'ed.
int util_reload_config_thd(opt_t *opt, global_options_t *defaults, util_reload_cb_t cb, void *cbdata);
void *APR_THREAD_FUNC util_reload_loop(apr_thread_t *thread, void *ctx);
