// Per-program log file with rotation, tee file, ring of recent messages,
// standard error copy, and the engine error word.
#include "base/log.h"

#include <apr_file_info.h>
#include <apr_file_io.h>
#include <apr_pools.h>
#include <apr_strings.h>
#include <apr_thread_mutex.h>
#include <apr_time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/opt_record.h"
#include "base/path.h"
#include "base/util.h"

// Formats each message once and sends the line to the log file, the tee file, a ring of recent
// messages and standard error. The log_write functions differ only in the error text they add;
// they meet in log_writev, which also starts a rotation when the file has grown too large.
// log_init creates the pools and the mutex and opens the file; until then lines reach the ring and
// standard error without locking. The file handles and the ring are shared by all threads under
// LOG_MUTEX, whereas the error word is a separate atomic.
std::atomic<int> VERBOSE{0};
uint32_t LOG_ERRNO = 0;
int LOG_TO_STDERR = 1;
int LOG_MAXSIZE = 4194304;
// Counts up past the slot number and is reduced modulo LOG_RECENT_SLOTS on use. It names the slot
// written next, which in a full ring is also the oldest.
int RECENT_MSGS_IDX = 0;

static apr_pool_t *LOG_MAIN_MP = nullptr;
static apr_pool_t *LOG_FILE_MP = nullptr;
// The tee file has a pool of its own so that a rotation, which clears
// LOG_FILE_MP, leaves it open.
static apr_pool_t *LOG_TEE_MP = nullptr;
static apr_thread_mutex_t *LOG_MUTEX = nullptr;
static const char *LOG_EXENAME = nullptr;
static const char *LOG_FILENAME = nullptr;
// Null means no file is open; log_writev then falls back to standard error, whatever LOG_TO_STDERR
// says.
static apr_file_t *LOG_FD = nullptr;
static apr_file_t *LOG_TEE_FD = nullptr;
static char LOG_TEE_FILENAME[256];
static char RECENT_MSGS[LOG_RECENT_SLOTS][LOG_MSG_MAX];
// Set while a rotation runs, so that its own failure lines cannot start another.
static int LOG_ROTATING = 0;

static const apr_fileperms_t LOG_FILE_PERMS = APR_FPROT_UREAD | APR_FPROT_UWRITE;

namespace {
// Holds LOG_MUTEX for a scope, once the mutex exists.
struct log_lock_t {
  apr_thread_mutex_t *m;
  // Remembers the mutex it found, so a scope entered before log_init made one does not unlock a
  // mutex it never locked.
  log_lock_t() : m(LOG_MUTEX) {
    if (m) apr_thread_mutex_lock(m);
  }
  ~log_lock_t() {
    if (m) apr_thread_mutex_unlock(m);
  }
};

const char *log_base_name(const char *file) {
  const char *slash = strrchr(file, '/');
  if (slash) return slash + 1;
  const char *bslash = strrchr(file, '\\');
  return bslash ? bslash + 1 : file;
}

// Printable or white space in the POSIX locale; everything else shows as '.'.
inline bool log_byte_shows(unsigned char c) {
  return (c >= 0x20 && c <= 0x7e) || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Blurs every back-quoted span of the message in place.
void log_blur_quoted(char *msg, size_t len) {
  // In "open `/x/y` failed" the bytes /x/y are blurred and the quotes stay. A span without a
  // closing quote, as in a message cut short, is blurred to the end. The caller goes on using its
  // old length, so blurring must not change it.
  size_t i = 0;
  while (i < len) {
    char *open = static_cast<char *>(memchr(msg + i, '`', len - i));
    if (!open) return;
    size_t start = static_cast<size_t>(open - msg) + 1;
    char *close = static_cast<char *>(memchr(msg + start, '`', len - start));
    size_t end = close ? static_cast<size_t>(close - msg) : len;
    util_blur_path(msg + start, static_cast<int>(end - start));
    i = end + 1;
  }
}

int log_open_file(apr_int32_t extra_flag) {
  apr_status_t st = apr_file_open(&LOG_FD, LOG_FILENAME, APR_FOPEN_WRITE | APR_FOPEN_CREATE | extra_flag,
                                  LOG_FILE_PERMS, LOG_FILE_MP);
  if (st != APR_SUCCESS) {
    // Cleared before the failure is logged, because that line passes through log_writev, which
    // would otherwise write to the handle.
    LOG_FD = nullptr;
    log_write_w_aprerr(__FILE__, __LINE__, st, "cannot open %s", LOG_FILENAME);
    return 1;
  }
  return 0;
}
}  // namespace

int log_init(const char *argv0) {
  apr_status_t st;
  const char *logdir = nullptr;
  char *name = nullptr;
  int rv = 1;

  CHECK_APR(apr_pool_create(&LOG_MAIN_MP, nullptr));
  CHECK_APR(apr_pool_create(&LOG_FILE_MP, LOG_MAIN_MP));
  CHECK_APR(apr_pool_create(&LOG_TEE_MP, LOG_MAIN_MP));
  // Nested, because the same thread locks it again: log_writev calls log_rotate while holding it,
  // and a failure inside log_rotate is logged through log_writev.
  st = apr_thread_mutex_create(&LOG_MUTEX, APR_THREAD_MUTEX_NESTED, LOG_MAIN_MP);
  if (st != APR_SUCCESS) {
    char err[256];
    fprintf(stderr, "%s(%d): apr_thread_mutex_create (type=%d) failed %s\n", log_base_name(__FILE__), __LINE__,
            APR_THREAD_MUTEX_NESTED, apr_strerror(st, err, sizeof err));
    LOG_MUTEX = nullptr;
    goto exit;
  }
  memset(RECENT_MSGS, 0, sizeof RECENT_MSGS);

  // "C:\x\zelvo-worker.exe" and "/x/zelvo-worker.exe" both log as "zelvo-worker".
  CHECK_PTR(name = apr_pstrdup(LOG_MAIN_MP, argv0 ? argv0 : "zelvo"));
  for (char *p = name; *p; p++)
    if (*p == '\\') *p = '/';
  if (char *slash = strrchr(name, '/')) name = slash + 1;
  // Cuts at the first dot, not the last: "a.b.exe" logs as "a".
  if (char *dot = strchr(name, '.')) *dot = '\0';
  LOG_EXENAME = name;

  CHECK_RC(path_logdir(&logdir, LOG_MAIN_MP));
  CHECK_PTR(LOG_FILENAME = apr_pstrcat(LOG_MAIN_MP, logdir, "/", LOG_EXENAME, ".log", nullptr));
  if (strncmp(logdir, "/tmp", 4) == 0) {
    rv = 0;  // logs under /tmp stay on standard error only
    goto exit;
  }
  CHECK_RC(log_open_file(APR_FOPEN_APPEND));
  rv = 0;
exit:
  return rv;
}

static thread_local int LOG_THREAD_MUTED = 0;

// Returns the previous setting so that a caller can restore it and muted sections can nest. A
// muted thread's lines are dropped entirely, from the ring as well.
int log_mute_thread(int muted) {
  int was = LOG_THREAD_MUTED;
  LOG_THREAD_MUTED = muted;
  return was;
}

void log_writev(const char *file, int line, const char *errtext, const char *format, va_list args) {
  if (LOG_THREAD_MUTED) return;
  char timebuf[APR_CTIME_LEN];
  char srcbuf[64];
  char msgbuf[LOG_MSG_MAX];

  if (apr_ctime(timebuf, apr_time_now()) != APR_SUCCESS) timebuf[0] = '\0';
  int srclen = snprintf(srcbuf, sizeof srcbuf, "%s(%d): ", log_base_name(file), line);
  if (srclen < 0) srclen = 0;
  // snprintf returns the length the full text would have had, so it is brought down to what the
  // buffer really holds before it serves as a write length. The message length below needs the
  // same.
  if (srclen >= static_cast<int>(sizeof srcbuf)) srclen = sizeof srcbuf - 1;
  int msglen = vsnprintf(msgbuf, sizeof msgbuf, format, args);
  if (msglen < 0) msglen = 0;
  if (msglen >= static_cast<int>(sizeof msgbuf)) msglen = sizeof msgbuf - 1;

  // Runs before the line is assembled, so every destination gets the blurred message.
  if (OPT && OPT->blurlogs) log_blur_quoted(msgbuf, static_cast<size_t>(msglen));
  // A message of LOG_MSG_MAX - 10 bytes is kept whole; from one byte more it loses its last 10 and
  // gains " ...". A text that vsnprintf truncated always falls in the second group, so the reader
  // can see that it was cut.
  bool cut = msglen > LOG_MSG_MAX - 10;
  if (cut) msglen -= 10;

  // Parts that do not apply get length 0, which keeps the count at 8 and the positions fixed; the
  // ring relies on the source position being part 2.
  struct iovec parts[8] = {
      {timebuf, strlen(timebuf)},
      {const_cast<char *>(" "), 1},
      {srcbuf, static_cast<size_t>(srclen)},
      {msgbuf, static_cast<size_t>(msglen)},
      {const_cast<char *>(" ..."), cut ? 4u : 0u},
      {const_cast<char *>(": "), errtext ? 2u : 0u},
      {const_cast<char *>(errtext ? errtext : ""), errtext ? strlen(errtext) : 0},
      {const_cast<char *>("\n"), 1},
  };

  log_lock_t lock;
  if (LOG_FD) {
    apr_size_t written = 0;
    apr_file_writev_full(LOG_FD, parts, 8, &written);
    apr_finfo_t finfo;
    // The size is checked after the write, so the line that crosses the limit ends the old file. A
    // failed rotation leaves LOG_FD null, and the test further down then sends this same line to
    // standard error.
    if (!LOG_ROTATING && apr_file_info_get(&finfo, APR_FINFO_SIZE, LOG_FD) == APR_SUCCESS &&
        finfo.size > LOG_MAXSIZE)
      log_rotate();
  }
  if (LOG_TEE_FD) {
    apr_size_t written = 0;
    apr_file_writev_full(LOG_TEE_FD, parts, 8, &written);
    apr_file_flush(LOG_TEE_FD);
  }

  // The ring keeps the line without its time, with unshowable bytes as '.'.
  char *slot = RECENT_MSGS[static_cast<unsigned>(RECENT_MSGS_IDX) % LOG_RECENT_SLOTS];
  RECENT_MSGS_IDX = RECENT_MSGS_IDX == INT32_MAX ? 0 : RECENT_MSGS_IDX + 1;
  size_t used = 0;
  for (int i = 2; i < 8 && used < LOG_MSG_MAX - 1; i++) {
    size_t n = parts[i].iov_len;
    if (n > LOG_MSG_MAX - 1 - used) n = LOG_MSG_MAX - 1 - used;
    memcpy(slot + used, parts[i].iov_base, n);
    used += n;
  }
  slot[used] = '\0';
  // Works byte by byte, so a two-byte UTF-8 character becomes "..". Standard error prints this
  // slot and shows the same, while the log and tee files get the original bytes.
  for (size_t i = 0; i < used; i++)
    if (!log_byte_shows(static_cast<unsigned char>(slot[i]))) slot[i] = '.';
  if (LOG_TO_STDERR || !LOG_FD) {
    // The file's time stamp, and who wrote the line: several programs may
    // share one stream (the tray program's helpers inherit it). One write,
    // so that lines of different processes do not mix.
    char line[LOG_MSG_MAX + 160];
    int n = snprintf(line, sizeof line, "%s %s[%ld] %s", timebuf, LOG_EXENAME ? LOG_EXENAME : "zelvo",
                     static_cast<long>(getpid()), slot);
    if (n > 0) fwrite(line, 1, static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1, stderr);
    fflush(stderr);
  }
}

void log_write(const char *file, int line, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  log_writev(file, line, nullptr, format, ap);
  va_end(ap);
}

void log_write_w_aprerr(const char *file, int line, apr_status_t status, const char *format, ...) {
  char err[256];
  apr_strerror(status, err, sizeof err);
  va_list ap;
  va_start(ap, format);
  log_writev(file, line, err, format, ap);
  va_end(ap);
}

void log_write_w_errstr(const char *file, int line, const char *format, ...) {
  char err[256];
  // Uses the returned pointer, since this form of strerror_r may return a static text and leave
  // err untouched.
  const char *text = strerror_r(errno, err, sizeof err);
  va_list ap;
  va_start(ap, format);
  log_writev(file, line, text, format, ap);
  va_end(ap);
}

// The text is that of the connection's latest failure, so call this before using db again.
void log_write_w_sqlerr(const char *file, int line, sqlite3 *db, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  log_writev(file, line, sqlite3_errmsg(db), format, ap);
  va_end(ap);
}

// No system error console on this platform.
void log_write_w_syserr(const char *, int, const char *, ...) {}

// Ends the current tee, then starts a new one unless path is null. The result is 0 even when the
// file cannot be opened; log_tee_filename returning null tells the caller so.
int log_tee(const char *path) {
  log_lock_t lock;
  if (LOG_TEE_FD) {
    apr_file_flush(LOG_TEE_FD);
    apr_file_close(LOG_TEE_FD);
    LOG_TEE_FD = nullptr;
    apr_pool_clear(LOG_TEE_MP);
  }
  LOG_TEE_FILENAME[0] = '\0';
  if (path && LOG_TEE_MP) {
    if (apr_file_open(&LOG_TEE_FD, path, APR_FOPEN_WRITE | APR_FOPEN_CREATE | APR_FOPEN_TRUNCATE, LOG_FILE_PERMS,
                      LOG_TEE_MP) == APR_SUCCESS)
      apr_cpystrn(LOG_TEE_FILENAME, path, sizeof LOG_TEE_FILENAME);
    else
      LOG_TEE_FD = nullptr;
  }
  return 0;
}

const char *log_tee_filename(void) { return LOG_TEE_FILENAME[0] ? LOG_TEE_FILENAME : nullptr; }

const char *log_filename(void) { return LOG_FD ? LOG_FILENAME : nullptr; }

int log_reaches_stderr(void) {
  log_lock_t lock;
  return LOG_TO_STDERR || !LOG_FD;
}

// Closes the file and opens it again by name in append mode, so existing lines are kept. If the
// reopening fails, later lines go to standard error.
void log_flush(void) {
  log_lock_t lock;
  if (!LOG_FD) return;
  apr_file_close(LOG_FD);
  LOG_FD = nullptr;
  log_open_file(APR_FOPEN_APPEND);
}

int log_rotate(void) {
  log_lock_t lock;
  apr_pool_t *tmp = nullptr;
  apr_status_t st;
  int rv = 1;

  if (!LOG_FD) return 0;
  LOG_ROTATING = 1;
  st = apr_file_close(LOG_FD);
  if (st != APR_SUCCESS) {
    LOG_FD = nullptr;
    log_write_w_aprerr(__FILE__, __LINE__, st, "could not close %s", LOG_FILENAME);
    goto exit;
  }
  LOG_FD = nullptr;
  // Must follow the close, as the file was opened in this pool. LOG_FILENAME lives in LOG_MAIN_MP
  // and survives the clearing.
  apr_pool_clear(LOG_FILE_MP);
  CHECK_APR(apr_pool_create(&tmp, LOG_MAIN_MP));
  // Goes from the highest number down so that each target name has already been vacated: .8
  // becomes .9, replacing the oldest, and finally .1 becomes .2. Results are ignored because a
  // young log does not have all these files yet.
  for (int n = 8; n >= 1; n--)
    apr_file_rename(apr_psprintf(tmp, "%s.%d", LOG_FILENAME, n), apr_psprintf(tmp, "%s.%d", LOG_FILENAME, n + 1),
                    tmp);
  apr_file_rename(LOG_FILENAME, apr_psprintf(tmp, "%s.%d", LOG_FILENAME, 1), tmp);
  CHECK_RC(log_open_file(APR_FOPEN_TRUNCATE));
  rv = 0;
exit:
  if (tmp) apr_pool_destroy(tmp);
  LOG_ROTATING = 0;
  return rv;
}

// Starts at the slot to be written next, which gives oldest to newest; unused slots are empty and
// add nothing. If buf is too small, the newest lines are the ones left out. The zero fill and the
// byte held back in room keep the text terminated.
char *log_fetch_recent(char *buf, int len) {
  if (!buf || len <= 0) return buf;
  memset(buf, 0, static_cast<size_t>(len));
  log_lock_t lock;
  size_t used = 0, room = static_cast<size_t>(len) - 1;
  for (int i = 0; i < LOG_RECENT_SLOTS && used < room; i++) {
    const char *slot = RECENT_MSGS[(static_cast<unsigned>(i) + static_cast<unsigned>(RECENT_MSGS_IDX)) % LOG_RECENT_SLOTS];
    size_t n = strnlen(slot, LOG_MSG_MAX);
    if (n > room - used) n = room - used;
    memcpy(buf + used, slot, n);
    used += n;
  }
  return buf;
}

// Transfer threads set the word at once: relaxed atomic stores keep that a
// plain last-writer-wins, as documented, and not a data race.
void log_set_errcode(int errclass, int subclass, int code) {
  __atomic_store_n(&LOG_ERRNO, log_errword(errclass, subclass, code), __ATOMIC_RELAXED);
}

uint32_t log_get_errcode(void) { return __atomic_load_n(&LOG_ERRNO, __ATOMIC_RELAXED); }
