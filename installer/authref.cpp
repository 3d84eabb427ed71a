// Administrator rights for the installer helpers, through polkit: the two
// halves' start, the privileged half's self-check and the command runner.
#include "authref.h"

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <string>

extern char **environ;

static const char *LOG_IDENT = "zelvo-helper";

void authref_open_log(const char *ident) {
  LOG_IDENT = ident;
  // A program started with a closed standard descriptor would hand that
  // number to the first file it opens, and later writes to stderr would land
  // in it.
  for (int fd = 0; fd <= 2; fd++) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      int n = open("/dev/null", O_RDWR);
      if (n != fd) _exit(1);
    }
  }
  openlog(ident, LOG_PID, LOG_USER);
}

void authref_log(const char *fmt, ...) {
  va_list ap, ap2;
  va_start(ap, fmt);
  va_copy(ap2, ap);
  vsyslog(LOG_NOTICE, fmt, ap);
  vfprintf(stderr, fmt, ap2);
  fputc('\n', stderr);
  fflush(stderr);
  va_end(ap2);
  va_end(ap);
}

int authref_mode(int argc, char **argv) {
  if (argc == 1) return AUTHREF_USER;
  if (argc == 2 && strcmp(argv[1], HELPER_PRIVILEGED_ARG) == 0) return AUTHREF_PRIVILEGED;
  return AUTHREF_USAGE;
}

// This program's own file, from the kernel: never argv[0], which the caller
// chooses.
static int self_exe(char *out, size_t size) {
  ssize_t n = readlink("/proc/self/exe", out, size - 1);
  if (n <= 0 || (size_t)n >= size - 1 || out[0] != '/') {
    authref_log("cannot read /proc/self/exe: %s", n < 0 ? strerror(errno) : "bad path");
    return 1;
  }
  out[n] = '\0';
  return 0;
}

// Waits for `pid`; its exit code, 128 + the signal that ended it, or -1.
static int wait_child(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// ---- unprivileged half ----

int authref_get(const char *right, const char *prompt) {
  char exe[PATH_MAX];
  if (self_exe(exe, sizeof exe) != 0) {
    authref_log("authref_get failed");
    return 1;
  }
  authref_log("asking for %s: %s", right, prompt);
  char *const argv[] = {(char *)ZELVO_HELPER_AUTHORIZER, exe, (char *)HELPER_PRIVILEGED_ARG, nullptr};
  pid_t pid = 0;
  // posix_spawn, not posix_spawnp: the authorizer's path is absolute and
  // never searched for. The authorizer cleans the environment itself.
  int err = posix_spawn(&pid, ZELVO_HELPER_AUTHORIZER, nullptr, nullptr, argv, environ);
  if (err != 0) {
    authref_log("cannot start %s: %s", ZELVO_HELPER_AUTHORIZER, strerror(err));
    authref_log("authref_get failed");
    return 1;
  }
  int code = wait_child(pid);
  // pkexec answers 126 when the user dismissed the dialog and 127 when
  // authorization was refused or could not be asked for (no polkit daemon,
  // no system bus). The privileged half itself only ever answers 0 or 1.
  if (code == 126 || code == 127) {
    authref_log("authorization refused or unavailable (exit %d)", code);
    authref_log("authref_get failed");
    return 1;
  }
  if (code != 0) {
    authref_log("the commands with privileges did not all succeed (exit %d)", code);
    return 1;
  }
  return 0;
}

// ---- privileged half ----

static int refuse(const char *why, const char *path) {
  if (path)
    authref_log("refusing to run with privileges: `%s` %s", path, why);
  else
    authref_log("refusing to run with privileges: %s", why);
  return 1;
}

// A file or folder only root can change: owned by root, writable by no
// group or other user, not a symbolic link. `dir` asks for a folder.
static int check_root_only(const char *path, bool dir) {
  struct stat st;
  if (lstat(path, &st) != 0) return refuse(strerror(errno), path);
  if (dir ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return refuse(dir ? "is not a folder" : "is not a file", path);
  if (st.st_uid != 0) return refuse("is not owned by root", path);
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return refuse("is writable by others than root", path);
  return 0;
}

// Every folder above `dir` up to "/": owned by root and writable by others
// only when sticky (as /tmp), where nobody but root can rename or remove
// the root-owned folder below. Otherwise a user could move our folder aside
// and put one of their own in its place.
static int check_ancestors(std::string dir) {
  while (dir != "/") {
    size_t slash = dir.rfind('/');
    dir = slash == 0 ? "/" : dir.substr(0, slash);
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0) return refuse(strerror(errno), dir.c_str());
    if (!S_ISDIR(st.st_mode)) return refuse("is not a folder", dir.c_str());
    if (st.st_uid != 0) return refuse("is not owned by root", dir.c_str());
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX))
      return refuse("is writable by others than root", dir.c_str());
  }
  return 0;
}

// The overlay source is copied as it is into a system folder: every entry
// below it must be root's alone. The first offending path, for the message.
static std::string BAD_SOURCE_PATH;
static const char *BAD_SOURCE_WHY = nullptr;

static int check_source_entry(const char *path, const struct stat *st, int type, struct FTW *) {
  if (type == FTW_NS || type == FTW_DNR) {
    BAD_SOURCE_WHY = "cannot be read";
  } else if (st->st_uid != 0) {
    BAD_SOURCE_WHY = "is not owned by root";
  } else if (type != FTW_SL && (st->st_mode & (S_IWGRP | S_IWOTH))) {
    BAD_SOURCE_WHY = "is writable by others than root";
  } else {
    return 0;
  }
  BAD_SOURCE_PATH = path;
  return 1;
}

// The source folder where it exists; a missing source is no refusal (the
// copy then fails and stops the helper after the old addition is removed).
static int check_source(const std::string &resources, const std::string &source) {
  struct stat st;
  if (lstat(resources.c_str(), &st) != 0) {
    if (errno == ENOENT) return 0;
    return refuse(strerror(errno), resources.c_str());
  }
  if (check_root_only(resources.c_str(), true) != 0) return 1;
  if (lstat(source.c_str(), &st) != 0) {
    if (errno == ENOENT) return 0;
    return refuse(strerror(errno), source.c_str());
  }
  if (!S_ISDIR(st.st_mode)) return refuse("is not a folder", source.c_str());
  BAD_SOURCE_WHY = nullptr;
  int rc = nftw(source.c_str(), check_source_entry, 16, FTW_PHYS);
  if (rc != 0) return refuse(BAD_SOURCE_WHY ? BAD_SOURCE_WHY : strerror(errno), BAD_SOURCE_PATH.c_str());
  return 0;
}

static std::string parent_of(const std::string &path) {
  size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

int authref_check(authref_t *out) {
  memset(out, 0, sizeof *out);
  uid_t r = 1, e = 1, s = 1;
  if (getresuid(&r, &e, &s) != 0 || r != 0 || e != 0 || s != 0) return refuse("not running as root", nullptr);

  // pkexec names the user who asked; started any other way the variable is
  // missing. The caller's environment is read for nothing else.
  const char *asker = getenv("PKEXEC_UID");
  char *end = nullptr;
  errno = 0;
  unsigned long uid = asker && *asker >= '0' && *asker <= '9' ? strtoul(asker, &end, 10) : 0;
  if (!asker || !end || *end != '\0' || errno != 0 || uid > 0x7fffffffUL)
    return refuse("not started by the authorizer (no valid PKEXEC_UID)", nullptr);
  out->requester = (uid_t)uid;

  if (self_exe(out->exe, sizeof out->exe) != 0) return 1;
  std::string bin = parent_of(out->exe);
  std::string root = parent_of(bin);
  std::string source = (root == "/" ? "" : root) + "/" HELPER_OVERLAY_SOURCE;
  std::string resources = parent_of(source);
  if (source.size() >= sizeof out->overlay_source) return refuse("path is too long", source.c_str());
  memcpy(out->overlay_source, source.c_str(), source.size() + 1);

  if (check_root_only(out->exe, false) != 0) return 1;
  if (check_root_only(bin.c_str(), true) != 0) return 1;
  if (check_ancestors(bin) != 0) return 1;
  if (check_source(resources, source) != 0) return 1;

  // From here on nothing of the caller's process state is used: a fixed
  // environment, a known umask (the installed files must be readable by
  // everyone) and "/" as working folder; no descriptor but 0-2 is passed on.
  if (clearenv() != 0 || setenv("PATH", HELPER_SAFE_PATH, 1) != 0) return refuse("cannot reset the environment", nullptr);
  umask(022);
  if (chdir("/") != 0) return refuse(strerror(errno), "/");
  // The log's own socket is among the descriptors closed: reopen it.
  closelog();
  for (int fd = 3; fd < 1024; fd++) close(fd);
  openlog(LOG_IDENT, LOG_PID, LOG_USER);
  authref_log("running with privileges for user %lu", uid);
  return 0;
}

int authref_run(const char *tool, char *const *argv, const authref_t *ref) {
  (void)ref;
  authref_log("Running with privileges:");
  authref_log("  %s", tool);
  for (int i = 1; argv[i]; i++) authref_log("  %s ", argv[i]);

  // The command reads nothing and writes its messages to our standard error.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, 2, 1);
  char *const envp[] = {(char *)"PATH=" HELPER_SAFE_PATH, (char *)"LC_ALL=C", nullptr};
  pid_t pid = 0;
  int err = posix_spawn(&pid, tool, &fa, nullptr, argv, envp);
  posix_spawn_file_actions_destroy(&fa);
  if (err != 0) {
    authref_log("cannot start %s: %s", tool, strerror(err));
    authref_log("Authorization failed (exit %d), exiting", -err);
    return -err;
  }
  int code = wait_child(pid);
  authref_log("  (exitcode: %d)", code);
  return code < 0 ? 1 : code;
}

int run(const char *tool, char *const *argv, const authref_t *ref) {
  int code = authref_run(tool, argv, ref);
  if (code < 0) exit(1);
  if (code != 0) {
    authref_log("%s failed, stopping", tool);
    exit(1);
  }
  return 0;
}

int run3(const char *tool, const char *w1, const char *w2, const authref_t *ref) {
  const char *argv[] = {tool, w1, w2, nullptr};
  return run(tool, (char *const *)argv, ref);
}

int run4(const char *tool, const char *w1, const char *w2, const char *w3, const authref_t *ref) {
  const char *argv[] = {tool, w1, w2, w3, nullptr};
  return run(tool, (char *const *)argv, ref);
}

int run5(const char *tool, const char *w1, const char *w2, const char *w3, const char *w4, const authref_t *ref) {
  const char *argv[] = {tool, w1, w2, w3, w4, nullptr};
  return run(tool, (char *const *)argv, ref);
}

int run6(const char *tool, const char *w1, const char *w2, const char *w3, const char *w4, const char *w5,
         const authref_t *ref) {
  const char *argv[] = {tool, w1, w2, w3, w4, w5, nullptr};
  return run(tool, (char *const *)argv, ref);
}
