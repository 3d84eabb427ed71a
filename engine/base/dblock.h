// The two-level lock of one database file, and its corrupt marker.
//
// Guarantees:
// - The threads of one process meet at the handle's mutex, the processes at
//   an flock (util_file_flock) on the lock file, "<db>.lock" unless the
//   caller names another. The lock file is opened private (0600) and closed
//   on exec.
// - The order is the module's: the mutex first, then the file lock; released
//   in reverse. The file lock belongs to the open file description that every
//   thread of the handle shares, so a thread that has not got the mutex is
//   refused the file lock: it would share the lock of the thread holding it
//   instead of waiting.
// - A lock without a mutex (opened for one use, not shared between threads)
//   is ordered by the flock alone: two open descriptions of one process
//   exclude each other as two processes do.
// - The corrupt marker, "<db>.corrupt", asks the next start to restore the
//   database; its extension is defined here only.
//
// Nothing here logs: each caller reports a failure in its own words from the
// APR status returned (a failed flock also leaves errno set). What differs
// between the databases (how long a connection lingers, the transaction, the
// busy policy, the alarms) stays with the callers.
#pragma once

#include <apr_errno.h>
#include <apr_file_io.h>
#include <apr_pools.h>
#include <apr_thread_mutex.h>

// Appended to the database path with a '.'.
#define DEF_CORRUPT_DB_EXT "corrupt"

// Flags of dblock_open.
#define DBLOCK_THREADS 0x1   // a handle shared by threads: with a mutex
#define DBLOCK_EXISTING 0x2  // only a lock file that exists, opened read-only; never created

struct dblock_t {
  const char *path;         // the lock file
  apr_file_t *fd;           // open for the handle's life; null when closed
  apr_thread_mutex_t *mtx;  // null without DBLOCK_THREADS
};

// What one holder has taken; dblock_release gives back exactly that.
struct dblock_held_t {
  bool mutex;
  bool file;
};

// Sets l->path (lockpath, or dbpath + ".lock" when lockpath is null), makes
// the mutex when asked and opens the lock file, created 0600 when missing
// (not with DBLOCK_EXISTING). The status of the step that failed; l->path is
// set whenever it could be made, for the caller's message.
apr_status_t dblock_open(dblock_t *l, const char *dbpath, const char *lockpath, int flags, apr_pool_t *mp);
// Closes the lock file, which drops a file lock still held. The mutex stays
// with the pool. Closing a closed lock does nothing.
apr_status_t dblock_close(dblock_t *l);

// Takes the mutex (nothing for a lock without one).
apr_status_t dblock_lock_mutex(dblock_t *l, dblock_held_t *held);
// Takes the file lock, exclusive, waiting as long as it takes. APR_EINVAL,
// and nothing taken, when the lock has a mutex that held does not hold, or
// the lock file is not open.
apr_status_t dblock_lock_file(dblock_t *l, dblock_held_t *held);
// Both, in their order.
apr_status_t dblock_lock(dblock_t *l, dblock_held_t *held);
// Gives back what held holds: the file lock, then the mutex; both are tried
// and held is empty afterwards. The status of the first failure.
apr_status_t dblock_release(dblock_t *l, dblock_held_t *held);

// "<dbpath>.corrupt"; null only when the pool is out of memory.
const char *dblock_corrupt_marker(const char *dbpath, apr_pool_t *mp);
// Writes the marker: an empty file, private also when it existed.
apr_status_t dblock_mark_corrupt(const char *dbpath, apr_pool_t *mp);
// Removes the marker.
apr_status_t dblock_unmark_corrupt(const char *dbpath, apr_pool_t *mp);
