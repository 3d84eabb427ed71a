// Stopping processes by name over /proc.
#include "proc_stop.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/log.h"

namespace {

// argv[0] of process pid into out; false when the process is gone or has no
// command line (kernel threads).
bool proc_argv0(const char *pid, char *out, size_t outsize) {
  char path[300];  // a directory name of /proc is at most 255 bytes
  snprintf(path, sizeof path, "/proc/%s/cmdline", pid);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n = read(fd, out, outsize - 1);
  close(fd);
  if (n <= 0) return false;
  out[n] = '\0';  // argv[0] ends at its own NUL, or here when it is longer
  return true;
}

// The real user id of process pid, from the "Uid:" line of its status.
bool proc_real_uid(const char *pid, uid_t *uid) {
  char path[300], line[256];
  snprintf(path, sizeof path, "/proc/%s/status", pid);
  FILE *f = fopen(path, "re");
  if (!f) return false;
  bool found = false;
  while (fgets(line, sizeof line, f)) {
    if (strncmp(line, "Uid:", 4) == 0) {
      char *end = nullptr;
      unsigned long v = strtoul(line + 4, &end, 10);
      found = end != line + 4;
      *uid = static_cast<uid_t>(v);
      break;
    }
  }
  fclose(f);
  return found;
}

bool has_lock_line(const char *fdinfo) {
  FILE *f = fopen(fdinfo, "re");
  if (!f) return false;
  char line[512];
  bool found = false;
  while (fgets(line, sizeof line, f)) {
    if (strncmp(line, "lock:", 5) == 0) {
      found = true;
      break;
    }
  }
  fclose(f);
  return found;
}

struct lock_id_t {
  bool wanted;
  dev_t dev;
  ino_t ino;
};

// The one walk over /proc: this user's processes (the caller excluded),
// named name when name is given, holding the lock when one is wanted; each
// goes to visit(pid, data).
int proc_scan(const char *name, const lock_id_t &lock, void (*visit)(pid_t pid, void *data), void *data) {
  DIR *d = opendir("/proc");
  if (!d) {
    LOG_ERRSTR("opendir `/proc` failed");
    return 1;
  }
  uid_t me = getuid();
  pid_t self = getpid();
  char argv0[4096];
  while (struct dirent *e = readdir(d)) {
    if (!isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
    pid_t pid = static_cast<pid_t>(strtol(e->d_name, nullptr, 10));
    if (pid == self) continue;
    uid_t uid = 0;
    if (!proc_real_uid(e->d_name, &uid) || uid != me) continue;
    if (name) {
      if (!proc_argv0(e->d_name, argv0, sizeof argv0)) continue;
      const char *base = strrchr(argv0, '/');
      base = base ? base + 1 : argv0;
      if (strcmp(base, name) != 0) continue;
    }
    if (lock.wanted &&
        !platform_proc_holds_lock(static_cast<int>(pid), static_cast<unsigned long long>(lock.dev),
                                  static_cast<unsigned long long>(lock.ino)))
      continue;
    visit(pid, data);
  }
  closedir(d);
  return 0;
}

struct stop_data_t {
  const char *name;
  int *signalled;
};

void stop_visit(pid_t pid, void *data) {
  stop_data_t *s = static_cast<stop_data_t *>(data);
  if (kill(pid, SIGTERM) != 0) {
    LOG_ERRSTR("kill %d failed", static_cast<int>(pid));
    return;
  }
  LOG_IF(VERBOSE_TRACE, "sent SIGTERM to %s (%d)", s->name, static_cast<int>(pid));
  if (s->signalled) (*s->signalled)++;
}

// Both stops: this user's processes named name (and, when asked, holding
// the lock), the caller excluded.
int stop_scan(const char *name, const lock_id_t &lock, int *signalled) {
  if (signalled) *signalled = 0;
  if (!name || !*name) {
    LOG("no process name given");
    return 1;
  }
  stop_data_t s = {name, signalled};
  return proc_scan(name, lock, stop_visit, &s);
}

// The argument vector's second entry (argv[1]) of process pid is arg.
bool proc_arg1_is(pid_t pid, const char *arg) {
  char path[64], buf[4096];
  snprintf(path, sizeof path, "/proc/%d/cmdline", static_cast<int>(pid));
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  size_t first = strlen(buf);
  if (static_cast<ssize_t>(first) + 1 >= n) return false;  // no second argument
  return strcmp(buf + first + 1, arg) == 0;
}

// The children of pid whose argv[1] is arg, from the kernel's per-thread
// lists of children (no walk over /proc).
void proc_children_with_arg(pid_t pid, const char *arg, platform_lock_holder_t *h) {
  char dirpath[64];
  snprintf(dirpath, sizeof dirpath, "/proc/%d/task", static_cast<int>(pid));
  DIR *d = opendir(dirpath);
  if (!d) return;
  while (struct dirent *e = readdir(d)) {
    if (!isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
    char path[340];
    snprintf(path, sizeof path, "/proc/%d/task/%s/children", static_cast<int>(pid), e->d_name);
    FILE *f = fopen(path, "re");
    if (!f) continue;
    long child = 0;
    while (fscanf(f, "%ld", &child) == 1) {
      if (h->nchildren >= PLATFORM_HOLDER_CHILDREN) break;
      if (proc_arg1_is(static_cast<pid_t>(child), arg)) h->children[h->nchildren++] = static_cast<int>(child);
    }
    fclose(f);
  }
  closedir(d);
}

struct list_data_t {
  const char *childarg;
  platform_lock_holder_t *out;
  int max;
  int *count;
};

void list_visit(pid_t pid, void *data) {
  list_data_t *l = static_cast<list_data_t *>(data);
  int i = (*l->count)++;
  if (i >= l->max) return;
  platform_lock_holder_t *h = &l->out[i];
  memset(h, 0, sizeof *h);
  h->pid = static_cast<int>(pid);
  h->pgid = static_cast<int>(getpgid(pid));
  if (l->childarg && *l->childarg) proc_children_with_arg(pid, l->childarg, h);
}

}  // namespace

int platform_proc_holds_lock(int pid, unsigned long long dev, unsigned long long ino) {
  char dirpath[64];
  snprintf(dirpath, sizeof dirpath, "/proc/%d/fd", pid);
  DIR *d = opendir(dirpath);
  if (!d) return 0;
  int held = 0;
  while (struct dirent *e = readdir(d)) {
    if (!isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
    char fdpath[320], infopath[320];
    snprintf(fdpath, sizeof fdpath, "/proc/%d/fd/%s", pid, e->d_name);
    struct stat st;
    // stat follows the descriptor to its file, whatever name it was opened by.
    if (stat(fdpath, &st) != 0) continue;
    if (static_cast<unsigned long long>(st.st_dev) != dev || static_cast<unsigned long long>(st.st_ino) != ino)
      continue;
    // The kernel lists under "lock:" the locks that this open file holds.
    snprintf(infopath, sizeof infopath, "/proc/%d/fdinfo/%s", pid, e->d_name);
    if (has_lock_line(infopath)) {
      held = 1;
      break;
    }
  }
  closedir(d);
  return held;
}

int platform_stop_lock_holders(const char *name, const char *lockfile, int *signalled) {
  if (signalled) *signalled = 0;
  if (!lockfile || !*lockfile) {
    LOG("no lock file given");
    return 1;
  }
  struct stat st;
  if (stat(lockfile, &st) != 0) {
    // No lock file: nobody holds it, so nobody is stopped.
    LOG_IF(VERBOSE_TRACE, "no lock file `%s`: no %s to stop", lockfile, name ? name : "(null)");
    return name && *name ? 0 : 1;
  }
  lock_id_t lock = {true, st.st_dev, st.st_ino};
  return stop_scan(name, lock, signalled);
}

int platform_stop_by_name(const char *name, int *signalled) {
  lock_id_t none = {false, 0, 0};
  return stop_scan(name, none, signalled);
}

int platform_lock_holders(const char *lockfile, const char *childarg, platform_lock_holder_t *out, int max,
                          int *count) {
  *count = 0;
  if (!lockfile || !*lockfile || max < 0 || (max > 0 && !out)) {
    LOG("no lock file given");
    return 1;
  }
  struct stat st;
  // No lock file: nobody holds it.
  if (stat(lockfile, &st) != 0) return 0;
  lock_id_t lock = {true, st.st_dev, st.st_ino};
  list_data_t l = {childarg, out, max, count};
  return proc_scan(nullptr, lock, list_visit, &l);
}
