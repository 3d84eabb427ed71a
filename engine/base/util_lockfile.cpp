// Program lock files.
#include "base/util_lockfile.h"

#include <apr_file_info.h>
#include <apr_file_io.h>
#include <apr_portable.h>
#include <apr_strings.h>

#include <cerrno>
#include <cstring>
#include <sys/file.h>

#include "base/log.h"
#include "base/path.h"
#include "base/util.h"

// Locks go through util_file_flock (flock on the descriptor): the lock belongs
// to the open file description, so a crash of the holder releases it at once.
static int util_lockfile_flock(apr_file_t *f, int op, int *err) {
  int r = util_file_flock(f, op);
  *err = r ? errno : 0;
  return r;
}

// A bare name lies in the log directory; a name with '/' is a path.
static int util_lockfile_path(const char **path, const char *lockfile, apr_pool_t *mp) {
  int rv = 1;
  const char *logdir = nullptr;
  if (!lockfile || !*lockfile) {
    LOG("no lock file name given");
    goto exit;
  }
  if (strchr(lockfile, '/')) {
    *path = lockfile;
  } else {
    CHECK_RC(path_logdir(&logdir, mp));
    CHECK_PTR(*path = apr_pstrcat(mp, logdir, "/", lockfile, nullptr));
  }
  rv = 0;
exit:
  return rv;
}

int util_lockfile_grab(const char *label, const char *lockfile, int *busy, apr_pool_t *mp) {
  int rv = 1, err = 0, locked = 0;
  const char *path = nullptr;
  apr_file_t *f = nullptr;
  apr_status_t st;
  if (busy) *busy = 0;
  CHECK_RC(util_lockfile_path(&path, lockfile, mp));
  st = apr_file_open(&f, path, APR_FOPEN_WRITE | APR_FOPEN_CREATE | APR_FOPEN_TRUNCATE, UTIL_PRIVATE_FILE_PERMS,
                     mp);
  if (st != APR_SUCCESS) {
    LOG_APR(st, "open %s failed", path);
    f = nullptr;
    goto exit;
  }
  // Lock files are private to the user, also one left behind with other
  // permissions by an older version.
  apr_file_perms_set(path, UTIL_PRIVATE_FILE_PERMS);
  for (int i = 0; i < 5; i++) {
    if (util_lockfile_flock(f, LOCK_EX | LOCK_NB, &err) == 0) {
      locked = 1;
      break;
    }
    if (err != EWOULDBLOCK) {
      LOG("lock %s failed: %s", path, strerror(err));
      goto exit;
    }
    apr_sleep(apr_time_from_msec(10 * i));
  }
  if (!locked) {
    if (busy) *busy = 1;
    LOG("Another %s process is running (%s)", label ? label : "(null)", path);
    goto exit;
  }
  // The modification time says when the lock was last taken.
  st = apr_file_mtime_set(path, apr_time_now(), mp);
  if (st != APR_SUCCESS) {
    LOG_APR(st, "failed to update mtime on %s", path);
    goto exit;
  }
  rv = 0;
exit:
  // On every failure the file is closed, which drops a lock just taken. On
  // success it stays open, and locked, as long as mp lives.
  if (rv != 0 && f) apr_file_close(f);
  return rv;
}

int util_lockfile_test(const char *lockfile, int *held, apr_pool_t *mp) {
  int rv = 1, err = 0;
  const char *path = nullptr;
  apr_file_t *f = nullptr;
  apr_finfo_t finfo;
  apr_status_t st;
  *held = 0;
  CHECK_RC(util_lockfile_path(&path, lockfile, mp));
  if (apr_stat(&finfo, path, APR_FINFO_TYPE, mp) != APR_SUCCESS) {
    rv = 0;  // no lock file: nobody holds it
    goto exit;
  }
  st = apr_file_open(&f, path, APR_FOPEN_READ, APR_FPROT_OS_DEFAULT, mp);
  if (st != APR_SUCCESS) {
    LOG_APR(st, "could not open %s", path);
    f = nullptr;
    goto exit;
  }
  if (util_lockfile_flock(f, LOCK_SH | LOCK_NB, &err) == 0) {
    util_lockfile_flock(f, LOCK_UN, &err);
  } else if (err == EWOULDBLOCK) {
    *held = 1;
  } else {
    LOG("lock test of %s failed: %s", path, strerror(err));
    goto exit;
  }
  st = apr_file_close(f);
  f = nullptr;
  CHECK_APR(st);
  rv = 0;
exit:
  if (f) apr_file_close(f);
  return rv;
}
