// The crash handler. Everything it needs is prepared by crash_install: the
// folder, the program name, the version, the local time offset and the
// unwinder's library (backtrace loads it on first use, which is not safe
// inside a handler). The handler itself makes only async-signal-safe calls:
// open, write, close, time, getpid, backtrace_symbols_fd, chdir, sigaction,
// raise.
#include "base/crash.h"

#include <apr_strings.h>

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/log.h"
#include "base/path.h"
#include "base/util.h"

namespace {

char CRASH_DIR[2048];
char CRASH_PROGRAM[128];
char CRASH_VERSION[64];
long CRASH_GMTOFF = 0;  // seconds east of UTC when the handler was installed
std::atomic<int> CRASH_INSTALLED{0};
std::atomic<int> CRASH_BUSY{0};
char CRASH_ALTSTACK[64 * 1024];

const int CRASH_SIGNALS[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

const char *crash_signame(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    default: return "?";
  }
}

// A bounded text builder over a fixed buffer, without the C library's
// formatting (not async-signal-safe).
struct crash_buf {
  char *p;
  size_t len, cap;
  void str(const char *s) {
    while (*s && len + 1 < cap) p[len++] = *s++;
    p[len] = '\0';
  }
  void num(long long v, int width = 0) {
    char d[24];
    int n = 0;
    bool neg = v < 0;
    unsigned long long u = neg ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
    do {
      d[n++] = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u && n < 22);
    while (n < width && n < 22) d[n++] = '0';
    if (neg) d[n++] = '-';
    while (n > 0 && len + 1 < cap) p[len++] = d[--n];
    p[len] = '\0';
  }
};

// Calendar date of a day count since 1970-01-01 (proleptic Gregorian).
void crash_civil(long long days, int *y, int *m, int *d) {
  days += 719468;
  long long era = (days >= 0 ? days : days - 146096) / 146097;
  long long doe = days - era * 146097;
  long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  long long mp = (5 * doy + 2) / 153;
  *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *y = static_cast<int>(yoe + era * 400 + (*m <= 2));
}

// "zelvo-<program>-YYYYmmdd-HHMMSS-<pid>.crash" of local time t.
void crash_name(crash_buf *b, time_t t, long pid) {
  long long local = static_cast<long long>(t) + CRASH_GMTOFF;
  long long days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
  long long secs = local - days * 86400;
  int y, m, d;
  crash_civil(days, &y, &m, &d);
  b->str("zelvo-");
  b->str(CRASH_PROGRAM);
  b->str("-");
  b->num(y, 4);
  b->num(m, 2);
  b->num(d, 2);
  b->str("-");
  b->num(secs / 3600, 2);
  b->num(secs / 60 % 60, 2);
  b->num(secs % 60, 2);
  b->str("-");
  b->num(pid);
  b->str(".crash");
}

void crash_write_all(int fd, const char *p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void crash_handler(int sig) {
  int saved = errno;
  // A second thread crashing meanwhile leaves the report to the first.
  if (CRASH_BUSY.exchange(1) == 0) {
    char path[sizeof CRASH_DIR + 256];
    crash_buf b{path, 0, sizeof path};
    time_t now = time(nullptr);
    b.str(CRASH_DIR);
    crash_name(&b, now, static_cast<long>(getpid()));
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      char text[1024];
      crash_buf t{text, 0, sizeof text};
      t.str("program ");
      t.str(CRASH_PROGRAM);
      t.str("\nversion ");
      t.str(CRASH_VERSION);
      t.str("\nsignal ");
      t.num(sig);
      t.str(" (");
      t.str(crash_signame(sig));
      t.str(")\npid ");
      t.num(static_cast<long long>(getpid()));
      t.str("\ntime ");
      t.num(static_cast<long long>(now));
      t.str("\n\n");
      crash_write_all(fd, text, t.len);
      void *frames[64];
      int n = backtrace(frames, 64);
      backtrace_symbols_fd(frames, n, fd);
      close(fd);
    }
  }
  // Should a core be written after all, it goes next to the report, never
  // into the working folder (the sync folder for the worker).
  if (CRASH_DIR[0]) {
    int moved = chdir(CRASH_DIR);
    (void)moved;
  }
  // SA_RESETHAND has restored the default action; the signal, blocked while
  // this handler runs, is delivered again once it returns.
  struct sigaction dfl;
  memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  raise(sig);
  errno = saved;
}

}  // namespace

int crash_install(const char *argv0, const char *version, apr_pool_t *mp) {
  int rv = 1;
  const char *logs = nullptr, *dir = nullptr;
  const char *base = argv0 ? argv0 : "zelvo";
  if (CRASH_INSTALLED.load()) return 0;
  if (const char *slash = strrchr(base, '/')) base = slash + 1;
  {
    size_t n = strcspn(base, ".");
    if (strncmp(base, "zelvo-", 6) == 0 && n > 6) {
      base += 6;
      n -= 6;
    }
    if (n >= sizeof CRASH_PROGRAM) n = sizeof CRASH_PROGRAM - 1;
    memcpy(CRASH_PROGRAM, base, n);
    CRASH_PROGRAM[n] = '\0';
    // The name goes into a file name: nothing but plain characters.
    for (char *p = CRASH_PROGRAM; *p; p++)
      if (*p == '/' || static_cast<unsigned char>(*p) < 0x20) *p = '_';
  }
  snprintf(CRASH_VERSION, sizeof CRASH_VERSION, "%s", version ? version : "");
  CHECK_RC(path_sys_log_dir(&logs, mp));
  CHECK_PTR(dir = apr_pstrcat(mp, logs, logs[0] && logs[strlen(logs) - 1] == '/' ? "" : "/", CRASH_REPORT_DIRNAME,
                              nullptr));
  CHECK_RC(util_private_mkdir(dir, mp));
  if (strlen(dir) + 2 > sizeof CRASH_DIR) {
    LOG("crash report folder `%s` too long", dir);
    goto exit;
  }
  snprintf(CRASH_DIR, sizeof CRASH_DIR, "%s/", dir);
  {
    time_t now = time(nullptr);
    struct tm tm;
    if (localtime_r(&now, &tm)) CRASH_GMTOFF = tm.tm_gmtoff;
    // Loads the unwinder now: its first use allocates.
    void *frames[2];
    backtrace(frames, 2);
  }
  {
    stack_t ss;
    memset(&ss, 0, sizeof ss);
    ss.ss_sp = CRASH_ALTSTACK;
    ss.ss_size = sizeof CRASH_ALTSTACK;
    stack_t old;
    // A stack overflow can still be reported from the installing thread;
    // an alternate stack set up by someone else stays.
    if (sigaltstack(nullptr, &old) == 0 && (old.ss_flags & SS_DISABLE)) sigaltstack(&ss, nullptr);
  }
  for (int sig : CRASH_SIGNALS) {
    struct sigaction old, sa;
    if (sigaction(sig, nullptr, &old) != 0) continue;
    bool custom = (old.sa_flags & SA_SIGINFO) ? old.sa_sigaction != nullptr
                                              : (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN);
    if (custom) continue;  // a sanitizer's or another owner's handler
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = crash_handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND | SA_ONSTACK;
    sigaction(sig, &sa, nullptr);
  }
  CRASH_INSTALLED = 1;
  rv = 0;
exit:
  return rv;
}

int crash_no_core_dumps(void) {
  int rv = 0;
  struct rlimit none = {0, 0};
  if (setrlimit(RLIMIT_CORE, &none) != 0) {
    LOG_ERRSTR("(%s) failed", "setrlimit(RLIMIT_CORE, &none)");
    rv = 1;
  }
  if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    LOG_ERRSTR("(%s) failed", "prctl(PR_SET_DUMPABLE, 0, 0, 0, 0)");
    rv = 1;
  }
  return rv;
}

int crash_report_name(char *buf, int buflen) {
  if (!buf || buflen < 1) return 1;
  crash_buf b{buf, 0, static_cast<size_t>(buflen)};
  buf[0] = '\0';
  crash_name(&b, time(nullptr), static_cast<long>(getpid()));
  return 0;
}
