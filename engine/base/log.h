// Logging, the engine error word and the guarded-call forms.
#pragma once

#include <apr_errno.h>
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

extern int VERBOSE;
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
