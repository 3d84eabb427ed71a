// Runtime of the generated statement layer state_autogen: the statement cache
// of a connection, binding by name, stepping, and the usage table. The
// generated wrappers are thin calls into these.
#pragma once

#include <apr_time.h>
#include <sqlite3.h>

#include <cstdint>

// Prepared statements per connection, indexed by query id.
#define STATE_STMTCACHE_SLOTS 500
// Entries of QUERY_USAGE, indexed by query id.
#define STATE_QUERY_USAGE_ENTRIES 1000

// Kinds of catalogue statements.
#define STATE_KIND_READ 0   // returns rows
#define STATE_KIND_WRITE 1  // has parameters
#define STATE_KIND_PLAIN 2  // no parameters

// Bound types of a parameter.
#define STATE_PARAM_INT64 0
#define STATE_PARAM_TEXT 1
#define STATE_PARAM_SECRET 2  // text whose value never reaches the log

struct state_query_usage_t {
  const char *sql;   // the statement's SQL text
  const char *name;  // its STATE_<NAME>_QUERY constant as text; null: never counted
  int64_t usec;      // microseconds spent in its counted wrappers
  int64_t calls;     // counted uses
};

extern state_query_usage_t QUERY_USAGE[STATE_QUERY_USAGE_ENTRIES];

struct state_stmt_param_t {
  const char *name;  // as written in the SQL, ":id__int64"
  int type;          // STATE_PARAM_*
  int64_t i;
  const char *t;     // bound without a copy; null binds NULL
};

// Takes the statement of slot qid from stmtcache, preparing sql on db when
// the slot is empty, resets it, clears its bindings and binds params by name.
// 0 ready to step, 1 failure (logged; a failed prepare leaves the slot empty).
int state_stmt_init(sqlite3_stmt **stmt, sqlite3 *db, sqlite3_stmt **stmtcache, int qid, const char *sql,
                    const state_stmt_param_t *params, int nparams);

// Steps once: SQLITE_ROW or SQLITE_DONE, or any other code after logging it.
int state_stmt_step(sqlite3_stmt *stmt, const char *sql);

// Steps a write once: 0 when it is done, else 1 (logged; a row counts as failure).
int state_stmt_exec_step(sqlite3_stmt *stmt, const char *sql);

// Finalizes and empties every slot of a statement cache.
void state_stmt_cache_clear(sqlite3_stmt **stmtcache);

// Usage accounting of one counted use.
inline void state_stmt_count(int qid, const char *sql, const char *name) {
  state_query_usage_t *u = &QUERY_USAGE[qid];
  u->sql = sql;
  u->name = name;
  u->calls++;
}
inline void state_stmt_add_time(int qid, apr_time_t start) { QUERY_USAGE[qid].usec += apr_time_now() - start; }

void state_autogen_query_usage_reset(void);
state_query_usage_t *state_autogen_query_usage_fetch(void);

// The warning behind SI_GET: logs "using unset field %s" under the caller's
// file and line; always 1.
int state_warn_re_unset_field(const char *file, int line, const char *name);

// A guarded call whose logged text is given rather than the call's own
// spelling, for the few guards whose text is fixed but whose C++ form differs.
#define STATE_CHECK_TEXT(failed, text)                                     \
  do {                                                                     \
    CHECK_TRACE_(text);                                                    \
    if (__builtin_expect((failed), 0)) {                                   \
      log_write(__FILE__, __LINE__, "%s failed (0x%x)", text, 1);          \
      goto exit;                                                           \
    }                                                                      \
  } while (0)

// The same for a call whose result is an int code: the line quotes the given
// text with the call's own result.
#define CHECK_RC_AS(call, text)                                            \
  do {                                                                     \
    CHECK_TRACE_(text);                                                    \
    int check_rc_ = (call);                                                \
    if (__builtin_expect(check_rc_ != 0, 0)) {                             \
      log_write(__FILE__, __LINE__, "%s failed (0x%x)", text, check_rc_);  \
      goto exit;                                                           \
    }                                                                      \
  } while (0)
