// The two-level database lock and the corrupt marker.
#include "base/dblock.h"

#include <apr_strings.h>
#include <sys/file.h>

#include <cerrno>

#include "base/util.h"
#include "base/util_file.h"

// Both pointers are cleared before the first step that can fail, so after a failed open
// dblock_close does nothing and dblock_lock_file answers APR_EINVAL. A mutex already made stays in
// the handle when only the file fails to open.
apr_status_t dblock_open(dblock_t *l, const char *dbpath, const char *lockpath, int flags, apr_pool_t *mp) {
  apr_status_t st;
  l->fd = nullptr;
  l->mtx = nullptr;
  l->path = lockpath ? apr_pstrdup(mp, lockpath) : apr_pstrcat(mp, dbpath, ".lock", nullptr);
  if (!l->path) return APR_ENOMEM;
  if (flags & DBLOCK_THREADS) {
    st = apr_thread_mutex_create(&l->mtx, APR_THREAD_MUTEX_DEFAULT, mp);
    if (st != APR_SUCCESS) {
      l->mtx = nullptr;
      return st;
    }
  }
  // apr_file_open sets close-on-exec: a child program never inherits the lock.
  if (flags & DBLOCK_EXISTING)
    st = apr_file_open(&l->fd, l->path, APR_FOPEN_READ | APR_FOPEN_BINARY, APR_FPROT_OS_DEFAULT, mp);
  else
    st = apr_file_open(&l->fd, l->path, APR_FOPEN_READ | APR_FOPEN_WRITE | APR_FOPEN_CREATE | APR_FOPEN_BINARY,
                       UTIL_PRIVATE_FILE_PERMS, mp);
  if (st != APR_SUCCESS) l->fd = nullptr;
  return st;
}

apr_status_t dblock_close(dblock_t *l) {
  apr_file_t *fd = l->fd;
  // Cleared before the close, so a second call finds null even when apr_file_close fails.
  l->fd = nullptr;
  return fd ? apr_file_close(fd) : APR_SUCCESS;
}

apr_status_t dblock_lock_mutex(dblock_t *l, dblock_held_t *held) {
  // Without a mutex held->mutex stays false, so dblock_release has nothing to unlock. The flags
  // are read here, so a holder must start with both false; they do not count, and one release
  // undoes repeated calls.
  if (!l->mtx || held->mutex) return APR_SUCCESS;
  apr_status_t st = apr_thread_mutex_lock(l->mtx);
  if (st == APR_SUCCESS) held->mutex = true;
  return st;
}

apr_status_t dblock_lock_file(dblock_t *l, dblock_held_t *held) {
  if (!l->fd || (l->mtx && !held->mutex)) return APR_EINVAL;
  if (held->file) return APR_SUCCESS;
  if (util_file_flock(l->fd, LOCK_EX) != 0) return APR_FROM_OS_ERROR(errno);
  held->file = true;
  return APR_SUCCESS;
}

apr_status_t dblock_lock(dblock_t *l, dblock_held_t *held) {
  // When the file lock fails, the mutex just taken stays held and recorded: the caller must call
  // dblock_release after a failure too.
  apr_status_t st = dblock_lock_mutex(l, held);
  return st != APR_SUCCESS ? st : dblock_lock_file(l, held);
}

apr_status_t dblock_release(dblock_t *l, dblock_held_t *held) {
  apr_status_t rv = APR_SUCCESS;
  // The file lock goes first: were the mutex freed earlier, another thread could flock the shared
  // description at once, and this LOCK_UN would then drop that thread's lock.
  if (held->file) {
    // A lock that cannot be dropped goes with the descriptor at the latest.
    if (util_file_flock(l->fd, LOCK_UN) != 0) rv = APR_FROM_OS_ERROR(errno);
    held->file = false;
  }
  if (held->mutex) {
    apr_status_t st = apr_thread_mutex_unlock(l->mtx);
    // An unlock failure is reported only when the file lock was dropped without error.
    if (rv == APR_SUCCESS) rv = st;
    held->mutex = false;
  }
  return rv;
}

const char *dblock_corrupt_marker(const char *dbpath, apr_pool_t *mp) {
  return apr_pstrcat(mp, dbpath, ".", DEF_CORRUPT_DB_EXT, nullptr);
}

apr_status_t dblock_mark_corrupt(const char *dbpath, apr_pool_t *mp) {
  const char *marker = dblock_corrupt_marker(dbpath, mp);
  apr_file_t *f = nullptr;
  apr_status_t st;
  if (!marker) return APR_ENOMEM;
  st = apr_file_open(&f, marker, APR_FOPEN_WRITE | APR_FOPEN_CREATE | APR_FOPEN_TRUNCATE | APR_FOPEN_BINARY,
                     UTIL_PRIVATE_FILE_PERMS, mp);
  if (st != APR_SUCCESS) return st;
  st = apr_file_close(f);
  if (st != APR_SUCCESS) return st;
  // One left behind by an older version may be open to others.
  return apr_file_perms_set(marker, UTIL_PRIVATE_FILE_PERMS);
}

// With no marker present, the result is apr_file_remove's not-found status, not APR_SUCCESS.
apr_status_t dblock_unmark_corrupt(const char *dbpath, apr_pool_t *mp) {
  const char *marker = dblock_corrupt_marker(dbpath, mp);
  return marker ? apr_file_remove(marker, mp) : APR_ENOMEM;
}
