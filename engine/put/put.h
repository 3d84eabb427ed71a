// The put context: what the put round trip needs in each process (its own
// HTTP handle and mutex, the options record, the state handle and the
// progress record). Start-up creates one per process; its HTTP handle serves
// only the put round trip, and only under its mutex.
#pragma once

#include <apr_pools.h>
#include <apr_thread_mutex.h>
#include <curl/curl.h>

#include "config/opt.h"
#include "state/state.h"
#include "tasks/tasks.h"

struct put_t {
  global_options_t *defaults;
  state_t *state;
  CURL *curl;               // reserved for the put round trip
  apr_thread_mutex_t *mtx;  // guards curl
  tasks_status_t *taskstatus;
};

// A zeroed context in mp holding defaults, state, curl and mtx, with the
// progress record attached.
int put_create(put_t **put, global_options_t *defaults, state_t *state, CURL *curl, apr_thread_mutex_t *mtx,
               apr_pool_t *mp);
