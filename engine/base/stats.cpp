// The statistics database: recent-restore history and daily transfer totals.
#include "base/stats.h"

#include <apr_strings.h>
#include <apr_time.h>
#include <sqlite3.h>

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>

#include "base/log.h"
#include "base/util.h"

stats_t *STATS = nullptr;

typedef std::function<int(sqlite3 *db, char **errmsg)> stats_work_fn_t;

int stats_create(stats_t **out, const char *dbpath, const char *lockfile, apr_pool_t *mp) {
  int rv = 1;
  stats_t *s = nullptr;
  apr_status_t st;
  void *mem = nullptr;

  if (!dbpath) {
    LOG("no path for the statistics database");
    goto exit;
  }
  CHECK_PTR(mem = apr_pcalloc(mp, sizeof(stats_t)));
  s = new (mem) stats_t();  // atomics need no destructor: the pool may simply free it
  CHECK_PTR(s->dbpath = apr_pstrdup(mp, dbpath));
  st = dblock_open(&s->lock, s->dbpath, lockfile, DBLOCK_THREADS, mp);
  if (st != APR_SUCCESS) {
    LOG_APR(st, "apr_file_open '%s' failed", s->lock.path);
    goto exit;
  }
  s->lastflush = apr_time_now();
  *out = s;
  rv = 0;
exit:
  return rv;
}

int stats_close(stats_t *s) {
  if (s) dblock_close(&s->lock);
  return 0;
}

void stats_close_global_atexit(void) {
  if (STATS) stats_close(STATS);
}

static void stats_mark_corrupt(stats_t *s) {
  apr_pool_t *mp = nullptr;
  const char *marker = nullptr;
  apr_status_t st;
  if (apr_pool_create(&mp, nullptr) != APR_SUCCESS) return;
  marker = dblock_corrupt_marker(s->dbpath, mp);
  LOG("Stats database file %s corrupted, created %s to note it", s->dbpath, marker);
  st = dblock_mark_corrupt(s->dbpath, mp);
  if (st != APR_SUCCESS) LOG_APR(st, "could not write `%s`", marker);
  apr_pool_destroy(mp);
}

// Runs work on a fresh connection under the handle's mutex and lock file. A
// corrupt or non-database file leaves the marker. No busy timeout: engine
// processes meet at the lock file, anything else fails the call.
static int stats_run_locked(stats_t *s, const char *what, const stats_work_fn_t &work) {
  int rv = 1, rc;
  dblock_held_t held = {};
  sqlite3 *db = nullptr;
  char *errmsg = nullptr;
  apr_status_t st;

  if (!s->lock.fd) {
    LOG("stats handle on %s is closed", s->dbpath);
    return 1;
  }
  CHECK_APR(dblock_lock_mutex(&s->lock, &held));
  st = dblock_lock_file(&s->lock, &held);
  if (st != APR_SUCCESS) {
    LOG_APR(st, "(flock %s) failed", s->lock.path);
    goto exit;
  }
  rc = sqlite3_open_v2(s->dbpath, &db, SQLITE_OPEN_READWRITE, nullptr);
  if (rc != SQLITE_OK) {
    LOG("open %s failed (%s)", s->dbpath, sqlite3_errstr(rc));
    goto exit;
  }
  if (work(db, &errmsg) != SQLITE_OK) {
    LOG("query: %s err: %s", what, errmsg ? errmsg : sqlite3_errmsg(db));
    goto exit;
  }
  rc = sqlite3_close(db);
  db = nullptr;
  if (rc != SQLITE_OK) {
    LOG("close %s failed (%s)", s->dbpath, sqlite3_errstr(rc));
    goto exit;
  }
  rv = 0;
exit:
  if (db) {
    int code = sqlite3_errcode(db) & 0xff;
    if (code == SQLITE_CORRUPT || code == SQLITE_NOTADB) stats_mark_corrupt(s);
    sqlite3_close(db);
  }
  sqlite3_free(errmsg);
  st = dblock_release(&s->lock, &held);
  if (st != APR_SUCCESS) {
    LOG_APR(st, "(flock %s) failed", s->lock.path);
    rv = 1;
  }
  return rv;
}

static int run_query(stats_t *s, const char *sql, void *arg, sqlite3_callback callback) {
  return stats_run_locked(s, sql, [&](sqlite3 *db, char **errmsg) {
    return sqlite3_exec(db, sql, callback, arg, errmsg);
  });
}

// Paths come from the file system: they are bound, never pasted into SQL.
static int stats_write_restored(sqlite3 *db, const char *const *paths, char **errmsg) {
  static const char *const INSERT_SQL =
      "INSERT OR REPLACE INTO restorelog (path, updatetime) VALUES (?, DATETIME())";
  sqlite3_stmt *stmt = nullptr;
  int rc = sqlite3_exec(db, "BEGIN IMMEDIATE;DELETE FROM restorelog;", nullptr, nullptr, errmsg);
  if (rc != SQLITE_OK) return rc;
  if ((rc = sqlite3_prepare_v2(db, INSERT_SQL, -1, &stmt, nullptr)) == SQLITE_OK) {
    for (int i = 0; paths && paths[i]; i++) {
      if ((rc = sqlite3_bind_text(stmt, 1, paths[i], -1, SQLITE_STATIC)) != SQLITE_OK) break;
      if ((rc = sqlite3_step(stmt)) != SQLITE_DONE) break;
      rc = SQLITE_OK;
      sqlite3_reset(stmt);
    }
  }
  sqlite3_finalize(stmt);
  // A failed statement leaves the transaction open: closing the connection
  // rolls it back, so the old history stays whole.
  if (rc == SQLITE_OK) rc = sqlite3_exec(db, "COMMIT;", nullptr, nullptr, errmsg);
  return rc;
}

int stats_record_restored(stats_t *s, const char *const *paths, apr_pool_t *) {
  return stats_run_locked(s, "record restored paths",
                          [&](sqlite3 *db, char **errmsg) { return stats_write_restored(db, paths, errmsg); });
}

static int stats_fetch_restored_cb(void *arg, int count, char **values, char **) {
  auto *a = static_cast<std::pair<apr_array_header_t *, apr_pool_t *> *>(arg);
  if (count >= 1 && values[0]) APR_ARRAY_PUSH(a->first, const char *) = apr_pstrdup(a->second, values[0]);
  return 0;
}

int stats_fetch_restored(stats_t *s, apr_array_header_t *array, apr_pool_t *mp) {
  std::pair<apr_array_header_t *, apr_pool_t *> arg(array, mp);
  // One save stamps all its paths with the same second: the order within a
  // save is the order they were written in, newest first.
  return run_query(s, "SELECT path FROM restorelog ORDER BY updatetime DESC, rowid ASC LIMIT 20;", &arg,
                   stats_fetch_restored_cb);
}

int stats_clear_restored(stats_t *s, apr_pool_t *) { return run_query(s, "DELETE FROM restorelog;", nullptr, nullptr); }

// Writes what the counters hold now and takes exactly that out of them, so
// bytes other threads add meanwhile wait for the next flush.
static int flush_networkio(stats_t *s) {
  int rv = 1;
  uint64_t up = s->bytesup.load(), down = s->bytesdown.load();
  char sql[2048];
  snprintf(sql, sizeof(sql),
           "BEGIN TRANSACTION;INSERT OR IGNORE INTO networkio   (date, upbytes, downbytes)      VALUES (date('now'), "
           "0, 0);   UPDATE networkio                    SET upbytes   = upbytes   + %" PRId64
           ",       downbytes = downbytes + %" PRId64 "    WHERE date = date('now'); COMMIT;",
           static_cast<int64_t>(up), static_cast<int64_t>(down));
  CHECK_RC(run_query(s, sql, nullptr, nullptr));
  s->bytesup.fetch_sub(up);
  s->bytesdown.fetch_sub(down);
  s->lastflush = apr_time_now();
  rv = 0;
exit:
  return rv;
}

int stats_record_net_io(stats_t *s, uint64_t upbytes, uint64_t downbytes) {
  int rv = 1;
  int32_t idle = 0;
  s->bytesup.fetch_add(upbytes);
  s->bytesdown.fetch_add(downbytes);
  int64_t elapsed = apr_time_sec(apr_time_now() - s->lastflush.load());
  if (elapsed < STATS_FLUSH_INTERVAL_SEC || elapsed < 0) return 0;
  // One thread flushes; the others go on counting.
  if (!s->flushing.compare_exchange_strong(idle, 1)) return 0;
  // Another thread may have flushed between the clock read and the claim.
  elapsed = apr_time_sec(apr_time_now() - s->lastflush.load());
  if (elapsed >= STATS_FLUSH_INTERVAL_SEC) CHECK_RC(flush_networkio(s));
  rv = 0;
exit:
  s->flushing = 0;
  return rv;
}

static int monthly_summary_callback(void *arg, int count, char **values, char **) {
  auto *totals = static_cast<uint64_t *>(arg);
  for (int i = 0; i < 2; i++)
    totals[i] = (i < count && values[i]) ? static_cast<uint64_t>(strtoull(values[i], nullptr, 10)) : 0;
  return 0;
}

int stats_get_monthly_io(stats_t *s, uint64_t *upbytes, uint64_t *downbytes) {
  int rv = 1;
  uint64_t totals[2] = {0, 0};
  CHECK_RC(run_query(s,
                     "SELECT IFNULL(SUM(upbytes),0), IFNULL(SUM(downbytes),0) FROM networkio                        "
                     "     WHERE date >= DATE('NOW', 'START OF MONTH')",
                     totals, monthly_summary_callback));
  *upbytes = totals[0];
  *downbytes = totals[1];
  rv = 0;
exit:
  return rv;
}
