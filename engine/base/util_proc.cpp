// Child processes over APR.
#include "base/util_proc.h"

#include <apr_strings.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "base/log.h"

int util_spawn_program_via_winshell(const char *const *, int *, int, const char *, apr_pool_t *) {
  LOG("function only implemented for windows");
  return 1;
}

void *APR_THREAD_FUNC util_wait_for_child(apr_thread_t *, void *proccopy) {
  apr_proc_t *proc = static_cast<apr_proc_t *>(proccopy);
  int code = 0;
  apr_exit_why_e why = APR_PROC_EXIT;
  apr_proc_wait(proc, &code, &why, APR_WAIT);
  free(proc);
  return nullptr;
}

// The reaper lives on the heap and in its own thread, independent of the
// caller's pool, which may be gone long before the child ends.
int util_start_reaper(const apr_proc_t *proc) {
  apr_proc_t *proccopy = nullptr;
  int rv = 1;
  CHECK_PTR(proccopy = static_cast<apr_proc_t *>(malloc(sizeof(apr_proc_t))));
  *proccopy = *proc;
  try {
    std::thread(util_wait_for_child, nullptr, proccopy).detach();
  } catch (const std::system_error &e) {
    LOG("(%s) failed: %s", "std::thread(util_wait_for_child, nullptr, proccopy)", e.what());
    free(proccopy);
    goto exit;
  }
  rv = 0;
exit:
  return rv;
}

static const char *util_arg_or_empty(const char *const *argv, int i) {
  for (int j = 0; j <= i; j++)
    if (!argv[j]) return "";
  return argv[i];
}

// Waits for a child; *exitcode (when asked for) is its exit code. A child
// ended by a signal is a failure.
static int util_wait_for_exit(apr_proc_t *proc, const char *name, int *exitcode) {
  int code = 0;
  apr_exit_why_e why = APR_PROC_EXIT;
  apr_status_t st = apr_proc_wait(proc, &code, &why, APR_WAIT);
  if (st != APR_CHILD_DONE) {
    LOG_APR(st, "expecting APR_CHILD_DONE");
    return 1;
  }
  if (exitcode) *exitcode = code;
  if (!APR_PROC_CHECK_EXIT(why)) {
    LOG("prog %s did not terminate normally", name);
    return 1;
  }
  return 0;
}

int util_spawn_program(const char *const *argv, int *exitcode, int nowait, const char *workdir, apr_pool_t *mp) {
  int rv = 1;
  apr_procattr_t *attr = nullptr;
  apr_proc_t proc;
  apr_finfo_t finfo;
  if (strstr(argv[0], "SHELLEXEC")) return util_spawn_program_via_winshell(argv, exitcode, nowait, workdir, mp);
  CHECK_APR(apr_procattr_create(&attr, mp));
  CHECK_APR(apr_procattr_cmdtype_set(attr, APR_PROGRAM_PATH));
  if (workdir) {
    // A child that cannot enter its folder would only exit 255, like a
    // program that is not there: the caller hears of it here instead.
    CHECK_APR(apr_stat(&finfo, workdir, APR_FINFO_TYPE, mp));
    if (finfo.filetype != APR_DIR) {
      LOG("working folder `%s` of '%s' is not a folder", workdir, argv[0]);
      goto exit;
    }
    CHECK_APR(apr_procattr_dir_set(attr, workdir));
  }
  LOG_IF(0x2, "spawning '%s' '%s' '%s' '%s' '%s' '%s'", util_arg_or_empty(argv, 0), util_arg_or_empty(argv, 1),
         util_arg_or_empty(argv, 2), util_arg_or_empty(argv, 3), util_arg_or_empty(argv, 4),
         util_arg_or_empty(argv, 5));
  CHECK_APR(apr_proc_create(&proc, argv[0], argv, NULL, attr, mp));
  if (nowait) {
    CHECK_RC(util_start_reaper(&proc));
    rv = 0;
    goto exit;
  }
  CHECK_RC(util_wait_for_exit(&proc, argv[0], exitcode));
  rv = 0;
exit:
  return rv;
}

int util_spawn_program_slurp_output(const char *const *argv, int *exitcode, char *buf, apr_size_t *buflen,
                                    apr_pool_t *mp) {
  int rv = 1;
  apr_procattr_t *attr = nullptr;
  apr_proc_t *proc = nullptr;
  apr_status_t st;
  apr_size_t got = 0, room;
  if (*buflen <= 1) {
    LOG("buflen %d too small", static_cast<int>(*buflen));
    return 1;
  }
  room = *buflen - 1;
  CHECK_APR(apr_procattr_create(&attr, mp));
  CHECK_APR(apr_procattr_cmdtype_set(attr, APR_PROGRAM_PATH));
  CHECK_APR(apr_procattr_io_set(attr, 0, 1, 0));
  CHECK_PTR(proc = static_cast<apr_proc_t *>(apr_pcalloc(mp, sizeof(apr_proc_t))));
  CHECK_APR(apr_proc_create(proc, argv[0], argv, NULL, attr, mp));
  // Should we leave early, the pool's cleanup stops the child.
  apr_pool_note_subprocess(mp, proc, APR_KILL_AFTER_TIMEOUT);
  while (got < room) {
    apr_size_t n = room - got;
    st = apr_file_read(proc->out, buf + got, &n);
    got += n;
    if (APR_STATUS_IS_EOF(st)) break;
    if (st != APR_SUCCESS) {
      LOG_APR(st, "unexpected error reading from cmd");
      goto exit;
    }
  }
  if (got > room) {
    LOG("unexpected: read too much!");
    goto exit;
  }
  buf[got] = '\0';
  *buflen = got;
  apr_file_close(proc->out);
  CHECK_RC(util_wait_for_exit(proc, argv[0], exitcode));
  rv = 0;
exit:
  return rv;
}

// argv[0] of a process as its command line shows it, "" when unreadable.
static bool util_proc_argv0(const char *pid, char *out, size_t outsize) {
  char path[300];
  snprintf(path, sizeof path, "/proc/%s/cmdline", pid);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n = read(fd, out, outsize - 1);
  close(fd);
  if (n <= 0) return false;
  out[n] = '\0';  // argv[0] ends at its own NUL, or here when it is longer
  return true;
}

// Matches the full argv[0] base name: the kernel's short process name is cut
// to 15 bytes and would confuse long program names.
int util_forcekill_procname(const char *name, apr_pool_t *) {
  DIR *d = opendir("/proc");
  if (!d) {
    LOG_ERRSTR("opendir `/proc` failed");
    return 0;
  }
  char argv0[4096];
  while (struct dirent *e = readdir(d)) {
    if (!isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
    if (!util_proc_argv0(e->d_name, argv0, sizeof argv0)) continue;
    const char *base = strrchr(argv0, '/');
    base = base ? base + 1 : argv0;
    if (strcmp(base, name) != 0) continue;
    pid_t pid = static_cast<pid_t>(strtol(e->d_name, nullptr, 10));
    if (kill(pid, SIGTERM) != 0) LOG_IF(VERBOSE_TRACE, "kill %d failed", static_cast<int>(pid));
  }
  closedir(d);
  return 0;
}

int util_registry_query(const char **result, const char *key, const char *value, apr_pool_t *mp) {
  int rv = 1;
  const char *argv[] = {"reg", "query", key, value ? "/v" : nullptr, value, nullptr};
  char buf[8192];
  apr_size_t buflen = sizeof buf;
  int ec = 0;
  CHECK_RC(util_spawn_program_slurp_output(argv, &ec, buf, &buflen, mp));
  if (ec != 0) {
    LOG("cmd %s %s %s %s %s failed, ret %d", argv[0], argv[1], argv[2], value ? argv[3] : "", value ? value : "",
        ec);
    goto exit;
  }
  CHECK_PTR(*result = apr_pstrdup(mp, buf));
  rv = 0;
exit:
  return rv;
}
