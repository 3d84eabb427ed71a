// Logging, the engine error word and the guarded-call forms.
//
// A line is the time, the caller's file and line and the message (cut with
// " ..." near LOG_MSG_MAX bytes; back-quoted spans blurred when the options
// ask for it). It is written in one gathered write under one process-wide
// mutex, so lines of concurrent threads never interleave: to the program's
// log file when one is open (rotated above LOG_MAXSIZE), to the tee file when
// one is set, into the ring of the LOG_RECENT_SLOTS latest messages, and to
// standard error. Writing a line never fails its caller.
#pragma once

#include <apr_errno.h>
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <sqlite3.h>

// Verbosity bits of VERBOSE.
#define VERBOSE_TRACE 0x1
#define VERBOSE_NET 0x2
#define VERBOSE_PIPELINE 0x4
#define VERBOSE_CURL 0x8
#define VERBOSE_RESTORE 0x40
#define VERBOSE_SQL 0x100
#define VERBOSE_THUMB 0x200
#define VERBOSE_STATE 0x400
#define VERBOSE_BODIES 0x800
#define VERBOSE_THUMBCMD 0x1000

#define LOG_RECENT_SLOTS 15
#define LOG_MSG_MAX 8192

// Read by every thread at each guarded call; the option-reload thread may
// change it at any time.
extern std::atomic<int> VERBOSE;
extern uint32_t LOG_ERRNO;
extern int LOG_TO_STDERR;
extern int LOG_MAXSIZE;
extern int RECENT_MSGS_IDX;

int log_init(const char *argv0);
void log_write(const char *file, int line, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
void log_write_w_aprerr(const char *file, int line, apr_status_t status, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
void log_write_w_errstr(const char *file, int line, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
void log_write_w_sqlerr(const char *file, int line, sqlite3 *db, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
void log_write_w_syserr(const char *file, int line, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
void log_writev(const char *file, int line, const char *errtext, const char *format, va_list args);

int log_tee(const char *path);
const char *log_tee_filename(void);
void log_flush(void);
int log_rotate(void);
char *log_fetch_recent(char *buf, int len);
const char *log_filename(void);
// 1 when every line is written to standard error as it is logged (a copy of
// the recent lines there would show each twice), 0 when the log file alone
// has them.
int log_reaches_stderr(void);
// While muted, the lines of the calling thread are dropped: a caller that
// repeats a failing call many times a second logs the first failure only.
// Returns the thread's previous setting.
int log_mute_thread(int muted);

// The engine error word LOG_ERRNO: why the last failing call of the service
// client or of a decryption failed, for the callers that must tell one
// failure from another. Class in bits 29-31, sub-class in bits 24-28, code in
// bits 0-23; 0 means no error. It is one unguarded word for the process: a
// caller reads it right after the failing call on its own thread, and a
// failure on another thread in between replaces it. It is set only to the
// values below; the transport clears it at the start of every attempt (so a
// request that succeeds leaves 0), other calls that succeed leave it as it
// was. A reader compares it with log_errword() of these names, never with
// numbers.
//
//   class                sub-class               code
//   LOG_ERRCLASS_NET     LOG_ERRSUB_TRANSPORT    libcurl's result (CURLcode)
//   LOG_ERRCLASS_NET     LOG_ERRSUB_HTTP         the HTTP status of the reply
//   LOG_ERRCLASS_NET     LOG_ERRSUB_API          the service's "error_code" (> 0)
//   LOG_ERRCLASS_CRYPTO  LOG_ERRSUB_AUTH         LOG_ERRCODE_AUTH_TAG
enum {
  LOG_ERRCLASS_NET = 1,     // the service client: transport and API replies
  LOG_ERRCLASS_CRYPTO = 2,  // decryption of keys and contents
};
enum {
  LOG_ERRSUB_TRANSPORT = 1,  // the transfer itself failed or was cancelled
  LOG_ERRSUB_HTTP = 2,       // the service answered with a failure status
  LOG_ERRSUB_API = 3,        // an API reply said "success" was not 1
  LOG_ERRSUB_AUTH = 2,       // of LOG_ERRCLASS_CRYPTO: authentication failed
};
// An authentication tag did not match: a wrong key or damaged content. The
// download code tells a wrong key from other failures by this word.
#define LOG_ERRCODE_AUTH_TAG 5

// The word log_set_errcode(errclass, subclass, code) makes: class and
// sub-class cut to their bits, the low 24 bits of code.
constexpr uint32_t log_errword(int errclass, int subclass, int code) {
  return (static_cast<uint32_t>(errclass & 0x7) << 29) | (static_cast<uint32_t>(subclass & 0x1f) << 24) |
         (static_cast<uint32_t>(code) & 0xffffff);
}
#define LOG_ERRNO_AUTH_TAG log_errword(LOG_ERRCLASS_CRYPTO, LOG_ERRSUB_AUTH, LOG_ERRCODE_AUTH_TAG)

// Sets LOG_ERRNO to log_errword(errclass, subclass, code); (0, 0, 0) clears it.
void log_set_errcode(int errclass, int subclass, int code);
uint32_t log_get_errcode(void);

#define LOG(...) log_write(__FILE__, __LINE__, __VA_ARGS__)
#define LOG_APR(status, ...) log_write_w_aprerr(__FILE__, __LINE__, (status), __VA_ARGS__)
#define LOG_ERRSTR(...) log_write_w_errstr(__FILE__, __LINE__, __VA_ARGS__)
#define LOG_SQL(db, ...) log_write_w_sqlerr(__FILE__, __LINE__, (db), __VA_ARGS__)
#define LOG_IF(bits, ...)                                   \
  do {                                                      \
    if (__builtin_expect((VERBOSE & (bits)) != 0, 0))       \
      log_write(__FILE__, __LINE__, __VA_ARGS__);           \
  } while (0)

// Guarded calls. Each leaves the enclosing function through its common exit,
// the label `exit`, after logging the call's own text; the function's result
// variable still holds its failure value (1) at that point.
#define CHECK_TRACE_(text)                                  \
  do {                                                      \
    if (__builtin_expect((VERBOSE & VERBOSE_TRACE) != 0, 0)) \
      log_write(__FILE__, __LINE__, "run> %s", text);       \
  } while (0)

#define CHECK_RC(call)                                                     \
  do {                                                                     \
    CHECK_TRACE_(#call);                                                   \
    int check_rc_ = (call);                                                \
    if (__builtin_expect(check_rc_ != 0, 0)) {                             \
      log_write(__FILE__, __LINE__, "%s failed (0x%x)", #call, check_rc_); \
      goto exit;                                                           \
    }                                                                      \
  } while (0)

#define CHECK_APR(call)                                                        \
  do {                                                                         \
    apr_status_t check_st_ = (call);                                           \
    CHECK_TRACE_(#call);                                                       \
    if (__builtin_expect(check_st_ != APR_SUCCESS, 0)) {                       \
      log_write_w_aprerr(__FILE__, __LINE__, check_st_, "(%s) failed", #call); \
      goto exit;                                                               \
    }                                                                          \
  } while (0)

#define CHECK_PTR(call)                                            \
  do {                                                             \
    CHECK_TRACE_(#call);                                           \
    if (__builtin_expect((call) == nullptr, 0)) {                  \
      log_write(__FILE__, __LINE__, "%s returned NULL", #call);    \
      goto exit;                                                   \
    }                                                              \
  } while (0)

#define CHECK_SYS(call)                                                                  \
  do {                                                                                   \
    CHECK_TRACE_(#call);                                                                 \
    int check_sys_ = (call);                                                             \
    if (__builtin_expect(check_sys_ != 0, 0)) {                                          \
      log_write_w_errstr(__FILE__, __LINE__, "(%s) failed, ret=%d", #call, check_sys_);  \
      goto exit;                                                                         \
    }                                                                                    \
  } while (0)
