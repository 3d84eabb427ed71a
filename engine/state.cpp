// The state store's handle, connection, backup copy and markers.
#include "state.h"

#include <apr_file_info.h>
#include <apr_strings.h>
#include <apr_time.h>

#include <cstdlib>
#include <cstring>

#include "log.h"
#include "util.h"

// Runs operations on one SQLite connection, one at a time. The wrapper state_run_locked takes the
// thread mutex, then the lock file, opens the connection if it is closed, and calls a worker
// inside a transaction. The connection then stays open for later operations until one ends past
// the linger time, by default 60 seconds in microseconds; closing adds its row changes to a count
// file. Backup copies go through the same wrapper, so state_create must have set up the mutex and
// the lock file first.
static const int64_t STATE_DEFAULT_LINGER = 60 * 1000 * 1000;

// Logs only what follows the last slash, so "a/b/size" appears as "size" and a name without a
// slash appears whole. The name must not be null.
int state_warn_re_unset_field(const char *file, int line, const char *name) {
  const char *slash = strrchr(name, '/');
  log_write(file, line, "using unset field %s", slash ? slash + 1 : name);
  return 1;
}

// The table gets a sub-pool of its own under mp. The memset leaves hits and misses null, so the
// counters have to be attached after this call, as state_create does.
int state_path_cache_init(state_path_cache_t *cache, apr_pool_t *mp) {
  int rv = 1;
  memset(cache, 0, sizeof *cache);
  CHECK_APR(apr_pool_create(&cache->mp, mp));
  CHECK_PTR(cache->paths = apr_hash_make(cache->mp));
  rv = 0;
exit:
  return rv;
}

// Opens a file the store keeps for itself: read-write, created 0600 when missing.
static int state_open_private_file(apr_file_t **fd, const char *path, apr_int32_t extra, apr_pool_t *mp) {
  int rv = 1;
  CHECK_APR(apr_file_open(fd, path, APR_FOPEN_READ | APR_FOPEN_WRITE | APR_FOPEN_CREATE | APR_FOPEN_BINARY | extra,
                          UTIL_PRIVATE_FILE_PERMS, mp));
  rv = 0;
exit:
  return rv;
}

// The handle and its strings live in mp and last no longer than it. *state is set before the later
// steps run, so only a zero result means the handle is complete.
int state_create(state_t **state, const char *dbfile, const char *lockfile, global_options_t *defaults,
                 apr_pool_t *mp) {
  int rv = 1;
  state_t *s = nullptr;
  const char *backupdb = nullptr;
  int exists = 0;
  // Zeroed memory is the closed state: a null db makes the first locked operation open the
  // connection.
  STATE_CHECK_TEXT(!(s = *state = static_cast<state_t *>(apr_pcalloc(mp, sizeof(state_t)))),
                   "! (s = *state = apr_pcalloc(mp, sizeof(state_t)))");
  CHECK_PTR(s->dbfile = apr_pstrdup(mp, dbfile));
  CHECK_PTR(s->changecountfile = apr_pstrcat(mp, dbfile, ".changecount", nullptr));
  s->defaults = defaults;
  s->linger = STATE_DEFAULT_LINGER;
  // Without the create flag, a missing database fails to open instead of becoming a new empty one.
  // SQLite's own mutex is off, so s->mtx has to keep threads apart.
  s->openflags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
  CHECK_RC(state_open_private_file(&s->lockfd, lockfile, 0, mp));
  CHECK_APR(apr_thread_mutex_create(&s->mtx, APR_THREAD_MUTEX_DEFAULT, mp));
  CHECK_RC(tasks_attach_shm(&s->taskstatus, defaults, mp));
  CHECK_RC(state_path_cache_init(&s->rcache, mp));
  s->rcache.hits = &s->taskstatus->rcachehits;
  s->rcache.misses = &s->taskstatus->rcachemisses;
  CHECK_RC(state_path_cache_init(&s->lcache, mp));
  s->lcache.hits = &s->taskstatus->lcachehits;
  s->lcache.misses = &s->taskstatus->lcachemisses;
  CHECK_PTR(backupdb = apr_pstrcat(mp, dbfile, ".backup", nullptr));
  CHECK_RC(util_path_exists(&exists, backupdb, nullptr, mp));
  // Comes last because the copy runs through state_run_locked, which needs the mutex, lock file
  // and open flags set above. A failed copy fails the whole creation.
  if (!exists && defaults && defaults->isready) CHECK_RC(state_save_backup_copy(s, nullptr, nullptr, mp));
  rv = 0;
exit:
  return rv;
}

// A non-zero result tells SQLite to try again, here after a pause of 1000 microseconds.
int state_sqlite_is_busy(void *, int count) {
  LOG_IF(VERBOSE_STATE, "sqlite is busy (%d)", count);
  apr_sleep(1000);
  return 1;
}

int state_open_db(state_t *s, apr_pool_t *) {
  int rv = 1;
  if (s->db) {
    LOG("dbopen %s is already open", s->dbfile);
    return 1;
  }
  if (sqlite3_open_v2(s->dbfile, &s->db, s->openflags, nullptr) != SQLITE_OK) {
    // SQLite usually hands back a handle even when the open fails, and the message must be read
    // from it before it is closed.
    LOG("dbopen %s failed: %s", s->dbfile, s->db ? sqlite3_errmsg(s->db) : "out of memory");
    // Closed at once, so that the next operation tries the open again.
    sqlite3_close(s->db);
    s->db = nullptr;
    return 1;
  }
  // Set before the set-up statements below, so that they too wait for a busy database.
  sqlite3_busy_handler(s->db, state_sqlite_is_busy, nullptr);
  CHECK_RC(state_enable_rt(s->db, s->stmtcache));
  CHECK_RC(state_enable_fk(s->db, s->stmtcache));
  CHECK_RC(state_increase_cache_size(s->db, s->stmtcache));
  s->opentime = apr_time_now();
  rv = 0;
exit:
  return rv;
}

// Adds n to the number kept in the change-count file (created when missing).
static int state_add_changecount(state_t *s, int64_t n, apr_pool_t *mp) {
  int rv = 1;
  apr_file_t *fd = nullptr;
  char buf[32] = {0};
  apr_size_t len = sizeof buf - 1;
  apr_off_t offset = 0;
  int64_t stored = 0;
  CHECK_RC(state_open_private_file(&fd, s->changecountfile, 0, mp));
  // A newly created file is at its end at once, so the read fails and stored stays 0.
  if (apr_file_read(fd, buf, &len) == APR_SUCCESS) {
    buf[len] = '\0';
    stored = strtoll(buf, nullptr, 10);
  }
  snprintf(buf, sizeof buf, "%lld", static_cast<long long>(stored + n));
  // The read moved the file position. Without the seek, adding 5 to "120" would leave "120125"
  // instead of "125".
  CHECK_APR(apr_file_seek(fd, APR_SET, &offset));
  CHECK_APR(apr_file_puts(buf, fd));
  // A count that shrank (a damaged file) must not leave old digits behind.
  CHECK_APR(apr_file_trunc(fd, static_cast<apr_off_t>(strlen(buf))));
  rv = 0;
exit:
  if (fd && apr_file_close(fd) != APR_SUCCESS) {
    LOG("(%s) failed", "apr_file_close(fd)");
    rv = 1;
  }
  return rv;
}

// A non-zero result has two meanings: if SQLite refused to close, s->db is still set; if only the
// count file failed, the connection is already gone.
int state_close_db(state_t *s, apr_pool_t *mp) {
  int rv = 1;
  int64_t changes = 0;
  if (!s->db) return 0;
  state_stmt_cache_clear(s->stmtcache);
  // Counts the rows changed since this connection was opened, and can only be read before the
  // close.
  changes = sqlite3_total_changes64(s->db);
  if (sqlite3_close(s->db) != SQLITE_OK) {
    LOG("close %s failed: %s", s->dbfile, sqlite3_errmsg(s->db));
    return 1;
  }
  s->db = nullptr;
  CHECK_RC(state_add_changecount(s, changes, mp));
  rv = 0;
exit:
  return rv;
}

// VACUUM cannot run inside a transaction, so this needs an open connection with none begun, unlike
// the workers of state_run_locked.
int state_vacuum_db_locked(state_t *s, apr_pool_t *) {
  int rv = 1;
  CHECK_PTR(s->db);
  // VACUUM fails while any statement of the connection is still active.
  state_stmt_cache_clear(s->stmtcache);
  CHECK_RC(state_vacuum(s->db, s->stmtcache));
  rv = 0;
exit:
  return rv;
}

// Runs one operation on the database under the thread mutex and the lock
// file, inside one transaction, opening the connection when it is closed and
// closing it once it is older than the linger time.
typedef int (*state_worker_fn_t)(state_t *s, void *ctx, apr_pool_t *mp);

// A worker must not call this again, directly or through state_dump: the mutex and transaction are
// already taken.
static int state_run_locked(state_t *s, state_worker_fn_t worker, void *ctx, apr_pool_t *mp) {
  int rv = 1;
  int mutexed = 0, filelocked = 0, intransaction = 0;
  // The mutex comes first because threads share one lock file descriptor, and a file lock need not
  // hold back a second thread of the same process.
  CHECK_APR(apr_thread_mutex_lock(s->mtx));
  mutexed = 1;
  CHECK_APR(apr_file_lock(s->lockfd, APR_FLOCK_EXCLUSIVE));
  filelocked = 1;
  if (!s->db) CHECK_RC(state_open_db(s, mp));
  CHECK_RC(state_begin_transaction(s->db, s->stmtcache));
  intransaction = 1;
  s->locked = 1;
  // The commit below follows whatever the worker returned, so rows written before a worker's
  // failure stay; its result is still passed on.
  rv = worker(s, ctx, mp);
  s->locked = 0;
  // Read before the commit, whose own calls would replace the error code.
  if (s->db && (sqlite3_errcode(s->db) == SQLITE_CORRUPT || sqlite3_errcode(s->db) == SQLITE_NOTADB))
    state_mark_corrupt(s, mp);
  intransaction = 0;
  if (state_end_transaction(s->db, s->stmtcache) != 0) {
    state_rollback_transaction(s->db, s->stmtcache);
    state_close_db(s, mp);
    s->db = nullptr;
    LOG("FAILED TO COMMIT, DO A ROLLBACK");
    rv = 1;
    goto exit;
  }
  // Opened 61 seconds ago with the default linger gives 60000000 - 61000000, below 0, so it
  // closes. This is checked only as an operation ends; an idle connection stays open.
  if (s->linger - (apr_time_now() - s->opentime) < 0) {
    int closed = state_close_db(s, mp);
    if (closed != 0) {
      LOG("%s failed (0x%x)", "state_close_db(s, mp)", closed);
      rv = 1;
    }
  }
exit:
  if (intransaction) state_rollback_transaction(s->db, s->stmtcache);
  s->locked = 0;
  // Released in reverse order: with the mutex still held, no other thread can take the file lock
  // and lose it to this unlock.
  if (filelocked) apr_file_unlock(s->lockfd);
  if (mutexed) apr_thread_mutex_unlock(s->mtx);
  return rv;
}

// Carries state_dump's arguments through the worker's single ctx pointer. It can sit on the
// caller's stack, as the worker finishes before state_run_locked returns.
struct state_dump_args_t {
  const char *dstfile;
  state_progress_fn_t progfunc;
  void *progctx;
};

static int state_dump_locked(state_t *s, void *ctx, apr_pool_t *mp) {
  state_dump_args_t *a = static_cast<state_dump_args_t *>(ctx);
  int rv = 1;
  sqlite3 *dst = nullptr;
  sqlite3_backup *backup = nullptr;
  apr_file_t *fd = nullptr;
  if (!s->locked) {
    LOG("assert failed: state is not locked");
    return 1;
  }
  // Made private before SQLite opens it: SQLite keeps an existing file's mode.
  CHECK_RC(state_open_private_file(&fd, a->dstfile, 0, mp));
  apr_file_close(fd);
  if (sqlite3_open(a->dstfile, &dst) != SQLITE_OK) {
    LOG("open db %s failed", a->dstfile);
    goto exit;
  }
  if (!(backup = sqlite3_backup_init(dst, "main", s->db, "main"))) {
    LOG("sqlite3_backup_init failed");
    goto exit;
  }
  for (;;) {
    // Copies up to 1000 pages a step. A database of 2500 pages reports progress at 1000 and 2000,
    // then ends with SQLITE_DONE without a last report.
    int rc = sqlite3_backup_step(backup, 1000);
    if (rc == SQLITE_DONE) {
      sqlite3_backup_finish(backup);
      backup = nullptr;
      rv = 0;
      break;
    }
    if (rc != SQLITE_OK) {
      // SQLite keeps the errors of a backup on the destination connection, not the source.
      LOG("backup_step failed %s", sqlite3_errmsg(dst));
      break;
    }
    if (a->progfunc) {
      int total = sqlite3_backup_pagecount(backup);
      if (a->progfunc(a->progctx, 0.0, 0.0, total, total - sqlite3_backup_remaining(backup)) != 0) {
        LOG("callback aborted");
        break;
      }
    }
  }
exit:
  // An unfinished backup has to end before its destination is closed.
  if (backup) sqlite3_backup_finish(backup);
  if (dst) sqlite3_close(dst);
  return rv;
}

int state_dump(state_t *s, const char *dstfile, state_progress_fn_t progfunc, void *progctx, apr_pool_t *mp) {
  state_dump_args_t args = {dstfile, progfunc, progctx};
  return state_run_locked(s, state_dump_locked, &args, mp);
}

// Copies to a ".backup.inprog" file and renames it only when complete, so a failed or stopped copy
// leaves an earlier backup untouched.
int state_save_backup_copy(state_t *s, state_progress_fn_t progfunc, void *progctx, apr_pool_t *mp) {
  int rv = 1;
  const char *backupfile = nullptr, *inprogfile = nullptr;
  CHECK_PTR(backupfile = apr_pstrcat(mp, s->dbfile, ".backup", nullptr));
  CHECK_PTR(inprogfile = apr_pstrcat(mp, backupfile, ".inprog", nullptr));
  CHECK_RC(state_dump(s, inprogfile, progfunc, progctx, mp));
  CHECK_APR(apr_file_rename(inprogfile, backupfile, mp));
  rv = 0;
exit:
  return rv;
}

// The marker is an empty file whose existence is the signal, so raising it again does no harm.
int state_mark_corrupt(state_t *s, apr_pool_t *mp) {
  int rv = 1;
  const char *marker = nullptr;
  apr_file_t *fd = nullptr;
  LOG("creating corrupt marker for '%s'", s->dbfile);
  CHECK_PTR(marker = apr_pstrcat(mp, s->dbfile, ".", DEF_CORRUPT_DB_EXT, nullptr));
  CHECK_RC(state_open_private_file(&fd, marker, APR_FOPEN_TRUNCATE, mp));
  rv = 0;
exit:
  if (fd) apr_file_close(fd);
  return rv;
}

// The figures come from the statement layer, not from the handle, and times are shown in seconds:
// 1500000 microseconds print as 1.500.
void state_print_usage(state_t *) {
  state_query_usage_t *usage = state_autogen_query_usage_fetch();
  LOG("==== details ===");
  for (int k = 0; k < STATE_QUERY_USAGE_ENTRIES; k++) {
    if (!usage[k].name) continue;
    LOG("%-60s %-6.3f %-7lld", usage[k].name, usage[k].usec / 1000000.0, static_cast<long long>(usage[k].calls));
  }
}

void state_reset_usage(state_t *) { state_autogen_query_usage_reset(); }
