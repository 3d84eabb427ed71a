// Runtime of the generated statement layer (see state_stmt.h).
#include "state/state_stmt.h"

#include <cstring>

#include "base/log.h"

// Messages of the statement layer carry the generated layer's name, whichever
// of its two sources writes them.
#define STMT_LOG(...) log_write("state_autogen.cpp", __LINE__, __VA_ARGS__)
#define STMT_LOG_IF(bits, ...)                                   \
  do {                                                           \
    if (__builtin_expect((VERBOSE & (bits)) != 0, 0)) STMT_LOG(__VA_ARGS__); \
  } while (0)

state_query_usage_t QUERY_USAGE[STATE_QUERY_USAGE_ENTRIES];

int state_stmt_init(sqlite3_stmt **stmt, sqlite3 *db, sqlite3_stmt **stmtcache, int qid, const char *sql,
                    const state_stmt_param_t *params, int nparams) {
  sqlite3_stmt *s = stmtcache[qid];
  if (!s) {
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) {
      STMT_LOG("prepare query failed '%s' (%d) '%s'", sqlite3_errmsg(db), sqlite3_errcode(db), sql);
      if (s) sqlite3_finalize(s);
      return 1;
    }
    // The catalogue lists a statement's parameters in order of first
    // appearance, which is how SQLite numbers named parameters: each name's
    // index is looked up once here, and every use binds by that position.
    for (int k = 0; k < nparams; k++) {
      if (sqlite3_bind_parameter_index(s, params[k].name) != k + 1) {
        STMT_LOG("bind failed for '%s': (%d) %s", params[k].name, SQLITE_RANGE, "not where the catalogue has it");
        sqlite3_finalize(s);
        return 1;
      }
    }
    stmtcache[qid] = s;
  }
  *stmt = s;
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  for (int k = 0; k < nparams; k++) {
    const state_stmt_param_t *p = &params[k];
    int idx = k + 1;
    int rc = p->type == STATE_PARAM_INT64 ? sqlite3_bind_int64(s, idx, p->i)
                                          : sqlite3_bind_text(s, idx, p->t, -1, SQLITE_STATIC);
    if (rc != SQLITE_OK) {
      STMT_LOG("bind failed for '%s': (%d) %s", p->name, sqlite3_errcode(db), sqlite3_errmsg(db));
      return 1;
    }
    if (__builtin_expect((VERBOSE & VERBOSE_SQL) != 0, 0)) {
      if (p->type == STATE_PARAM_INT64)
        STMT_LOG("binding %s to %.0f", p->name, static_cast<double>(p->i));
      else if (p->type == STATE_PARAM_SECRET)
        STMT_LOG("binding %s to '%s'", p->name, "(not logged)");
      else  // names and paths among them: back-quoted, so blurring covers them
        STMT_LOG("binding %s to `%s`", p->name, p->t ? p->t : "(null)");
    }
  }
  return 0;
}

int state_stmt_step(sqlite3_stmt *stmt, const char *sql) {
  int rc = sqlite3_step(stmt);
  STMT_LOG_IF(VERBOSE_SQL, "  returned %d", rc);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) STMT_LOG("sqlite3_step error '%s' (%d) for '%s'", sqlite3_errstr(rc), rc, sql);
  return rc;
}

int state_stmt_exec_step(sqlite3_stmt *stmt, const char *sql) {
  int rc = sqlite3_step(stmt);
  STMT_LOG_IF(VERBOSE_SQL, "  returned %d", rc);
  if (rc == SQLITE_DONE) return 0;
  STMT_LOG("sqlite3_step error '%s' (%d) for '%s'", sqlite3_errstr(rc), rc, sql);
  return 1;
}

void state_stmt_cache_clear(sqlite3_stmt **stmtcache) {
  for (int k = 0; k < STATE_STMTCACHE_SLOTS; k++) {
    if (stmtcache[k]) {
      sqlite3_finalize(stmtcache[k]);
      stmtcache[k] = nullptr;
    }
  }
}

void state_autogen_query_usage_reset(void) { memset(QUERY_USAGE, 0, sizeof QUERY_USAGE); }

state_query_usage_t *state_autogen_query_usage_fetch(void) { return QUERY_USAGE; }
