// Custom folder icon through the `gio` program.
#include "folder_icon.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/log.h"

// Runs one external command to its end under a deadline and turns the outcome into 0 or 1. The
// child's standard error comes back through a pipe, which a loop drains while it polls for the
// child's exit, so neither side waits on the other for good. Every way out passes one cleanup
// label, which relies on sentinels and flags to release only what was made.
extern char **environ;

// Monotonic, so that setting the system clock cannot move the deadline: 2 s and 345678901 ns give
// 2345.
static long long folder_icon_now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// What gio said on standard error, kept for the log: the first line only.
struct folder_icon_errtext_t {
  char text[256];
  size_t len;
};

// Reads until the pipe is empty or at its end; only the end sets eof. This needs the non-blocking
// descriptor, or the last read would hang.
static void folder_icon_take_err(int fd, folder_icon_errtext_t *err, bool *eof) {
  char buf[1024];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) *eof = true;
    if (n <= 0) return;
    size_t take = static_cast<size_t>(n);
    // Text beyond 255 bytes is read but dropped, so that a full pipe cannot stall gio: with len
    // 250, 5 more bytes are kept.
    if (take > sizeof err->text - 1 - err->len) take = sizeof err->text - 1 - err->len;
    memcpy(err->text + err->len, buf, take);
    err->len += take;
    err->text[err->len] = '\0';
  }
}

int folder_icon_set(const char *folder, const char *uri, apr_pool_t *) {
  const char *argv[] = {"gio", "set", "-t", "string", folder, "metadata::custom-icon", uri, nullptr};
  // Declared up front because C++ forbids a goto past an initialisation.
  int rv = 1, status = 0, pipefd[2] = {-1, -1};
  bool fa_made = false, attr_made = false, eof = false, reaped = false;
  pid_t pid = -1;
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  sigset_t none, dflt;
  folder_icon_errtext_t err = {{0}, 0};
  long long deadline;

  // Only our end is non-blocking; gio writes to a normal pipe.
  if (pipe2(pipefd, O_CLOEXEC) != 0 || fcntl(pipefd[0], F_SETFL, O_NONBLOCK) != 0) {
    LOG_ERRSTR("gio: cannot make a pipe");
    goto exit;
  }
  if (posix_spawn_file_actions_init(&fa) != 0) goto exit;
  fa_made = true;
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
  if (posix_spawnattr_init(&attr) != 0) goto exit;
  attr_made = true;
  // Its own process group, so that a time-out stops whatever it started too;
  // a clean signal state whatever the caller blocks or ignores.
  sigemptyset(&none);
  sigemptyset(&dflt);
  sigaddset(&dflt, SIGPIPE);
  sigaddset(&dflt, SIGCHLD);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &dflt);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  {
    // The error is the return value, not errno; pid is unspecified after a failure, hence the
    // reset.
    int st = posix_spawnp(&pid, argv[0], &fa, &attr, const_cast<char *const *>(argv), environ);
    if (st != 0) {
      pid = -1;
      LOG("gio: cannot start it: %s", strerror(st));
      goto exit;
    }
  }
  // While we held a write end ourselves, read would never report the end.
  close(pipefd[1]);
  pipefd[1] = -1;

  deadline = folder_icon_now_ms() + FOLDER_ICON_WAIT_SECONDS * 1000LL;
  for (;;) {
    pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) {
      reaped = true;
      break;
    }
    if (w < 0 && errno != EINTR) {
      LOG_ERRSTR("gio: cannot wait for process %d", static_cast<int>(pid));
      reaped = true;  // nothing left to reap
      goto exit;
    }
    long long left = deadline - folder_icon_now_ms();
    if (left <= 0) break;
    if (!eof) {
      struct pollfd p = {pipefd[0], POLLIN, 0};
      // Short slices, since gio may exit while a child of its own keeps the pipe open; with 30 ms
      // left it waits 30.
      if (poll(&p, 1, static_cast<int>(left < 50 ? left : 50)) > 0) folder_icon_take_err(pipefd[0], &err, &eof);
    } else {
      // At the end of the pipe poll would return at once and spin.
      struct timespec pause = {0, 20 * 1000000L};
      nanosleep(&pause, nullptr);
    }
  }
  if (!reaped) {
    // The negative pid addresses the whole group.
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    reaped = true;
    LOG("gio did not finish within %d s and was stopped", FOLDER_ICON_WAIT_SECONDS);
    goto exit;
  }
  // Picks up what was written between the last poll and the exit.
  if (!eof) folder_icon_take_err(pipefd[0], &err, &eof);
  if (char *nl = strchr(err.text, '\n')) *nl = '\0';
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    rv = 0;
  } else if (WIFEXITED(status)) {
    LOG("gio exited with status %d: %s", WEXITSTATUS(status), err.text);
  } else {
    LOG("gio ended by signal %d", WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  }
exit:
  if (pid > 0 && !reaped) {
    kill(-pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  if (pipefd[0] >= 0) close(pipefd[0]);
  if (pipefd[1] >= 0) close(pipefd[1]);
  if (attr_made) posix_spawnattr_destroy(&attr);
  if (fa_made) posix_spawn_file_actions_destroy(&fa);
  return rv;
}
