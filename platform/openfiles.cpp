// Linux body of the open-file scan: /proc/<pid>/fd/<n> of every process.
#include "openfiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/log.h"

uint64_t PLATFORM_OPENFILES_SCANS = 0;

namespace {

// A process that is another user's, or that ended, or a descriptor closed
// while we looked: normal, and no reason to fail the scan.
bool openfiles_gone_or_foreign(int e) { return e == EACCES || e == ENOENT || e == ESRCH; }

bool openfiles_is_pid(const char *name) {
  if (!*name) return false;
  for (const char *c = name; *c; c++)
    if (*c < '0' || *c > '9') return false;
  return true;
}

struct dir_closer {
  DIR *d;
  ~dir_closer() {
    if (d) closedir(d);
  }
};

// 0 done (or skipped); 1 failed.
int openfiles_scan_process(const char *pid, void *ctx, platform_openfile_fn_t fn) {
  char fddir[64];
  snprintf(fddir, sizeof fddir, "/proc/%s/fd", pid);
  int dfd = open(fddir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) {
    if (openfiles_gone_or_foreign(errno)) return 0;
    LOG_ERRSTR("cannot list the open files of process %s", pid);
    return 1;
  }
  dir_closer dc{fdopendir(dfd)};
  if (!dc.d) {
    // fdopendir examines the folder, which fails once the process ended.
    const int e = errno;
    close(dfd);
    if (openfiles_gone_or_foreign(e)) return 0;
    errno = e;
    LOG_ERRSTR("cannot list the open files of process %s", pid);
    return 1;
  }
  for (;;) {
    errno = 0;
    struct dirent *e = readdir(dc.d);
    if (!e) {
      if (errno == 0 || openfiles_gone_or_foreign(errno)) return 0;
      LOG_ERRSTR("cannot list the open files of process %s", pid);
      return 1;
    }
    if (e->d_name[0] == '.') continue;
    struct stat st;
    // The descriptor's entry is a link to the open file: follow it.
    if (fstatat(dirfd(dc.d), e->d_name, &st, 0) != 0) {
      if (openfiles_gone_or_foreign(errno)) continue;
      LOG_ERRSTR("cannot examine descriptor %s of process %s", e->d_name, pid);
      return 1;
    }
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) continue;
    apr_finfo_t finfo;
    memset(&finfo, 0, sizeof finfo);
    finfo.valid = APR_FINFO_TYPE | APR_FINFO_DEV | APR_FINFO_INODE;
    finfo.filetype = S_ISREG(st.st_mode) ? APR_REG : APR_DIR;
    finfo.device = st.st_dev;
    finfo.inode = st.st_ino;
    if (fn(ctx, &finfo) != 0) return 1;
  }
}

}  // namespace

int platform_openfiles_scan(void *ctx, platform_openfile_fn_t fn, apr_pool_t *) {
  __atomic_add_fetch(&PLATFORM_OPENFILES_SCANS, 1, __ATOMIC_RELAXED);
  dir_closer proc{opendir("/proc")};
  if (!proc.d) {
    LOG_ERRSTR("cannot read /proc");
    return 1;
  }
  for (;;) {
    errno = 0;
    struct dirent *e = readdir(proc.d);
    if (!e) {
      if (errno == 0) return 0;
      LOG_ERRSTR("cannot read /proc");
      return 1;
    }
    if (!openfiles_is_pid(e->d_name)) continue;
    if (openfiles_scan_process(e->d_name, ctx, fn) != 0) return 1;
  }
}
