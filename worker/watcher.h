// The watcher: what tells the sync loop that something changed. The event
// thread (watcher_local.cpp) records changed folders of the sync folder in a
// change table; the long-poll thread (watcher_common.cpp) keeps one "sleep"
// request at the service outstanding and wakes the loop whenever it returns.
// Both talk to the loop only through its flag word, under reconmtx.
#pragma once

#include <apr_pools.h>
#include <apr_tables.h>
#include <apr_thread_cond.h>
#include <apr_thread_mutex.h>
#include <apr_thread_proc.h>

#include "base/opt_record.h"
#include "state/state.h"

#define WATCHER_MAX_ROOTS 64
// Room the change table is made with.
#define WATCHER_TABLE_ROOM 500

struct watcher_root_t {
  const char *realpath;  // absolute path of a watched folder; NULL after the last root
  const char *prefix;    // put in front of every key recorded under this root ("")
};

struct watcher_t {
  watcher_root_t watch[WATCHER_MAX_ROOTS];
  apr_pool_t *mp;  // holds the change table and its strings; cleared at each hand-over
  global_options_t *defaults;
  state_t *state;
  apr_thread_cond_t *reconcond;
  apr_thread_mutex_t *reconmtx;
  int *reconflag;
  // Folder path below the sync folder ("" for the folder itself, no leading
  // or trailing "/") -> "y" (rescan the whole subtree) or "n".
  apr_table_t *changes;
  // The event stream, opened before the event thread runs it (null when it
  // could not be opened: the worker goes on without events).
  struct platform_inotify_t *stream;
};

// Fills watcher (zeroed, from pool) for the NULL-terminated watchpaths (at
// most WATCHER_MAX_ROOTS, every root with an empty prefix), makes the change
// table in a sub-pool of its own, opens the event stream (every folder is
// watched when this returns, so a change made after it is never missed, even
// before the event thread reads it) and starts the detached threads
// watcher_remote_loop, then watcher_local_loop. A stream that cannot be
// opened is logged and the worker goes on without events. 0; 1 after
// logging the failed step.
int watcher_create(watcher_t *watcher, const char *const *watchpaths, state_t *state, global_options_t *defaults,
                   apr_thread_cond_t *reconcond, apr_thread_mutex_t *reconmtx, int *reconflag, apr_pool_t *pool);

// Makes the watcher's pool and empty change table, and fills the roots,
// without starting any thread (watcher_create's first half; the probe and
// the tests drive the threads themselves). 0; 1 after logging.
int watcher_init(watcher_t *watcher, const char *const *watchpaths, state_t *state, global_options_t *defaults,
                 apr_thread_cond_t *reconcond, apr_thread_mutex_t *reconmtx, int *reconflag, apr_pool_t *pool);

// Hands the recorded changes over: under reconmtx copies the change table,
// strings included, into pool as *changes, clears the watcher's pool and
// makes a new empty table there. 0; 1 after logging (the mutex is released
// in every case).
int watcher_flush(watcher_t *watcher, apr_table_t **changes, apr_pool_t *pool);

// Merges one batch of changed keys into the change table, sets
// RECON_LOCAL_CHANGE and signals the loop, all under reconmtx. recursive[i]
// non-zero records "y". A "y" already in the table is never weakened to "n"
// before the hand-over: a full rescan asked for (a lost event queue, a new
// folder whose contents predate its watch) must not shrink to an
// update-only one. 0; 1 after logging.
int watcher_record_changes(watcher_t *watcher, const char *const *keys, const int *recursive, int count);

// Always 1: the loop's deferral of local changes asks this.
int watcher_is_stable(watcher_t *watcher);

// The long-poll's pause before each "sleep" call: QUICK while the calls
// come back at once (the service answers at once, or they fail), HELD while
// the service holds them open; and the retry pause when the history
// position cannot be read. Tests shorten them before the thread starts.
extern apr_interval_time_t WATCHER_POLL_SPACING_QUICK;  // 10 s
extern apr_interval_time_t WATCHER_POLL_SPACING_HELD;   // 1 s
extern apr_interval_time_t WATCHER_HISTID_RETRY;        // 3 s
// Durations of the last calls kept for the spacing decision.
#define WATCHER_POLL_RING 60
// An average call duration below this many seconds counts as quick returns.
#define WATCHER_POLL_QUICK_BELOW 9

// The thread bodies; data is the watcher_t.
void *APR_THREAD_FUNC watcher_local_loop(apr_thread_t *thread, void *data);
void *APR_THREAD_FUNC watcher_remote_loop(apr_thread_t *thread, void *data);
