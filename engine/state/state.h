// The state store: the handle on state.db, its connection with the statement
// cache, the locked-operation wrapper every state operation is one call of,
// the lock alarms (corrupt and stuck-lock markers), the usage table, the
// backup copy and the id-to-path caches.
#pragma once

#include <apr_file_io.h>
#include <apr_hash.h>
#include <apr_pools.h>
#include <apr_tables.h>
#include <apr_thread_mutex.h>
#include <pthread.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <type_traits>
#include <vector>

#include "base/dblock.h"
#include "base/log.h"
#include "config/opt.h"
#include "state_autogen.h"
#include "status/status.h"

// Appended to the database path with a '.': the marker that reports a stuck
// lock (the corrupt marker is the lock module's).
#define DEF_STUCK_LOCK_EXT "stucklocked"

#define STATE_USAGE_ENTRIES 200
#define STATE_USAGE_SEARCHED 190  // entry 190 absorbs every further name
#define STATE_USAGE_NAME_MAX 128
#define STATE_USAGE_KEY_MAX 100

#define STATE_PATH_CACHE_MAX 201  // entries per generation

// Lock failures of one process after which the stuck-lock marker is raised.
#define STATE_STUCK_LOCK_COUNT 6

// One generation of a path cache: released whole by clearing its pool.
struct state_path_cache_gen_t {
  apr_hash_t *hash;  // 8-byte id -> path
  apr_pool_t *mp;    // owns the table, its keys and its paths
};

// An id-to-path cache of one tree: two generations, the current one receives.
struct state_path_cache_t {
  state_path_cache_gen_t hashes[2];
  int curidx;
  void *hits;    // int64_t counters in the shared status block, only
  void *misses;  // 4-byte aligned there (its layout is packed)
};

struct state_usage_t {
  char name[STATE_USAGE_NAME_MAX];
  int64_t usec;
  int32_t calls;
  int64_t changes;  // changed rows, or waits for the lock entries
};

struct state_t {
  dblock_t lock;  // the thread mutex and the state lock file
  sqlite3 *db;              // null while the connection is closed
  const char *dbfile;
  const char *changecountfile;  // dbfile + ".changecount"
  int32_t locked;               // 1 while a locked operation's worker runs
  int64_t linger;               // how old an open connection may get, microseconds
  int32_t openflags;            // read-write without SQLite's mutex, never create
  sqlite3_stmt *stmtcache[STATE_STMTCACHE_SLOTS];
  state_usage_t usage[STATE_USAGE_ENTRIES];
  int64_t changes;  // rows changed through this connection, not yet in the change-count file
  global_options_t *defaults;
  int64_t lastlocalremoval;  // last local record written as absent
  int64_t lastlocalchange;   // last local record inserted or changed
  int64_t opentime;          // when the connection was last opened
  int64_t opens;             // connections opened so far
  // The queue totals of the connection (state_queues.cpp): opened as open
  // number totalsopen, counted afresh at PRAGMA data_version totalsversion.
  int64_t totalsopen;
  int64_t totalsversion;
  int64_t totalsmoves;  // rows of that table changed (its triggers, the recount): no change of state.db
  tasks_status_t *taskstatus;
  state_path_cache_t rcache;  // remote ids
  state_path_cache_t lcache;  // local ids
  // Below: what the wrapper needs besides.
  apr_thread_mutex_t *usagemtx;  // the usage table is written from several threads
  uint64_t owner;                // pthread_self() of the thread holding the mutex, 0 for none
  int64_t busystart;  // start of the current busy wait of the connection
  const char *stuckfile;
};

// Progress of a copy: (context, 0, 0, total pages, pages done); non-zero stops it.
typedef int (*state_progress_fn_t)(void *ctx, double a, double b, double total, double done);

// ---- handle and connection ----

// The process's handle of state.db, set by start-up (null before). For code
// that is handed no handle: the facade, the public-link address.
extern state_t *STATE;

int state_create(state_t **state, const char *dbfile, const char *lockfile, global_options_t *defaults,
                 apr_pool_t *mp);
// Called by the wrapper only, with the locks held. A failed open or pragma
// raises the marker its error code asks for and leaves the connection closed.
int state_open_db(state_t *s, apr_pool_t *mp);
// Writes committed since the last call, on any connection of the process:
// the ids of local and remote path rows written, the rowids of digest-cache
// rows inserted and the ids of blobs written.
struct state_path_changes_t {
  std::vector<int64_t> local, remote, digests, blobs;
};
// Takes them; *all is why any row may have changed (another table they are
// read with was written, a connection was opened, too many changes), null
// when the ids tell every change.
void state_take_path_changes(state_path_changes_t *changes, const char **all);
// The keys (device, inode, mtime, size, in that order) of the digest-cache
// rows of the given rowids, four to a row; 1 when one is gone or the read
// failed.
int state_fetch_digestcache_keys(state_t *s, const std::vector<int64_t> &rowids, std::vector<int64_t> *keys,
                                 apr_pool_t *mp);
// How many local rows have the parent localid and remote rows the parent
// remoteid, whether the kids' reads list them or not (a row whose label,
// blob or share key is missing, or whose blob is pending, is not listed).
int state_count_kid_rows(state_t *s, int64_t localid, int64_t remoteid, int64_t *local, int64_t *remote,
                         apr_pool_t *mp);
// The connection's data version (it moves when another connection committed)
// and how many times s opened its connection: the same pair twice means no
// other connection committed in between.
int state_fetch_data_version(state_t *s, int64_t *version, int64_t *opens, apr_pool_t *mp);
// Closes the connection and adds the changes made through it to the
// change-count file.
int state_close_db(state_t *s, apr_pool_t *mp);
int state_close(state_t *s, apr_pool_t *mp);
// Negative: close after every operation (the tray program).
int state_set_linger_open(state_t *s, int seconds);
// Each out-parameter may be null; an absent file has size -1.
int state_db_size(state_t *s, int64_t *dbsize, int64_t *walsize, int64_t *changecount, apr_pool_t *mp);
int state_is_stable(state_t *s, apr_pool_t *mp);
int state_sqlite_is_busy(void *ctx, int count);
int state_fetch_sqlite_timestamp(state_t *s, int64_t *jtimestamp, apr_pool_t *mp);
int state_fetch_sqlite_timestamp_locked(state_t *s, int64_t *jtimestamp, apr_pool_t *mp);
int state_dump(state_t *s, const char *dstfile, state_progress_fn_t progfunc, void *progctx, apr_pool_t *mp);
int state_dump_locked(state_t *s, const char *dstfile, state_progress_fn_t progfunc, void *progctx, apr_pool_t *mp);
int state_save_backup_copy(state_t *s, state_progress_fn_t progfunc, void *progctx, apr_pool_t *mp);
int state_vacuum_db_locked(state_t *s, apr_pool_t *mp);

// ---- the locked-operation wrapper ----

// Variants: which steps an operation leaves out.
#define STATE_WRAP_STANDARD 0
#define STATE_WRAP_NO_PROCLOCK 1     // only the thread mutex: reads beside a writing process
#define STATE_WRAP_NO_TRANSACTION 2  // each statement commits on its own
#define STATE_WRAP_NO_PROCLOCK_NO_TRANSACTION (STATE_WRAP_NO_PROCLOCK | STATE_WRAP_NO_TRANSACTION)

typedef int (*state_worker_fn_t)(void *ctx);

// Runs worker(ctx) as one locked operation: thread mutex, then the lock
// file, the connection opened when closed, one transaction committed whatever
// the worker returned, the linger close, release in reverse order, the lock
// alarms and the usage entry under calltext. Returns the worker's result when
// every step of its own succeeded, else 1. Called on a thread that already
// holds the handle it fails at once.
int state_run_locked(state_t *s, const char *calltext, int variant, state_worker_fn_t worker, void *ctx,
                     apr_pool_t *mp);

template <typename F>
inline int state_run_locked_fn(state_t *s, const char *calltext, int variant, F &&work, apr_pool_t *mp) {
  using fn_t = std::remove_reference_t<F>;
  return state_run_locked(
      s, calltext, variant, [](void *ctx) -> int { return (*static_cast<fn_t *>(ctx))(); },
      const_cast<void *>(static_cast<const void *>(&work)), mp);
}

// A wrapped operation: STATE_LOCKED(s, STATE_WRAP_STANDARD, mp,
// state_x_locked(s, a, mp)). The worker call's own text names the operation
// in the timing lines and the usage table.
#define STATE_LOCKED(s, variant, mp, call) state_run_locked_fn((s), #call, (variant), [&]() -> int { return (call); }, (mp))

// True on the thread whose locked operation is running its worker.
int state_is_locked(const state_t *s);

// First statement of every worker; the _OR form for workers whose failure
// result is not 1.
#define STATE_ASSERT_LOCKED_OR(s, failed)              \
  do {                                                 \
    if (!state_is_locked(s)) {                         \
      LOG("assert failed: state is not locked");       \
      return (failed);                                 \
    }                                                  \
  } while (0)
#define STATE_ASSERT_LOCKED(s) STATE_ASSERT_LOCKED_OR(s, 1)

// Statement-layer calls on the handle's connection, their text as callers
// write it in guarded calls.
#define QGET_VA(name, resp, s, ...) state_##name((s)->db, (s)->stmtcache, (resp), __VA_ARGS__)
#define QGET_NA(name, resp, s) state_##name((s)->db, (s)->stmtcache, (resp))
#define QMGET_VA(name, arr, s, mp, ...) state_##name##_multi((s)->db, (s)->stmtcache, (arr), (mp), __VA_ARGS__)
#define QMGET_NA(name, arr, s, mp) state_##name##_multi((s)->db, (s)->stmtcache, (arr), (mp))
#define QPUT_VA(name, s, ...) state_##name((s)->db, (s)->stmtcache, __VA_ARGS__)
#define QPUT_NA(name, s) state_##name((s)->db, (s)->stmtcache)
// One record, or count records, through a statement's array form: every
// field the statement names is read through SI_GET. The result is the number
// of failed records.
#define QPUT_EX(name, s, i) state_##name##_multi((s)->db, (s)->stmtcache, &(i), 1)
#define QMPUT(name, s, infos, count) state_##name##_multi((s)->db, (s)->stmtcache, (infos), (count))

// Usage table: name cut at its first "_locked" (at most 100 characters).
void state_record_usage(state_t *s, const char *name, int64_t usec, int64_t changes);
void state_print_usage(state_t *s);
// One line "W NAME MICROSECONDS CALLS CHANGES" per locked operation recorded.
void state_write_usage(state_t *s, FILE *out);
int state_reset_usage(state_t *s);

// Lock alarms.
int state_mark_corrupt(state_t *s, apr_pool_t *mp);
// delta > 0 counts a lock failure, < 0 resets the count, 0 notes a success.
int state_mark_locked(state_t *s, int delta, apr_pool_t *mp);

// Test seams: the clock of the wrapper and the alarms (null: apr_time_now),
// a replacement of the COMMIT result (null: the real COMMIT; else its return
// is the SQLite code the COMMIT is taken to have ended with), and how long
// the busy handler retries.
typedef int64_t (*state_clock_fn_t)(void);
typedef int (*state_commit_hook_t)(state_t *s);
extern state_clock_fn_t STATE_TEST_CLOCK;
extern state_commit_hook_t STATE_TEST_COMMIT;
extern int64_t STATE_BUSY_TIMEOUT;

// ---- reference operations ----

int state_fetch_remote_kids(state_t *s, int64_t pid, apr_array_header_t *kids, apr_pool_t *mp);
int state_fetch_remote_kids_no_proclock(state_t *s, int64_t pid, apr_array_header_t *kids, apr_pool_t *mp);
int state_fetch_remote_kids_locked(state_t *s, int64_t pid, apr_array_header_t *kids, apr_pool_t *mp);
int state_fetch_remote_grandkids_no_proclock(state_t *s, int64_t pid, apr_array_header_t *kids, apr_pool_t *mp);
int state_fetch_remote_grandkids_locked(state_t *s, int64_t pid, apr_array_header_t *kids, apr_pool_t *mp);

// ---- path cache (called with the thread mutex held) ----

int state_path_cache_init(state_path_cache_t *cache, apr_pool_t *mp);
int state_path_cache_save(state_path_cache_t *cache, int64_t id, const char *path);
// The path saved last for id (the current generation first), or null.
const char *state_path_cache_lookup(state_path_cache_t *cache, int64_t id);

#include "state/state_rows.h"
#include "state/state_local.h"
#include "state/state_remote.h"
#include "state/state_queues.h"
#include "state/state_views.h"
#include "state/state_share.h"
