// The state store's handle, connection, locked-operation wrapper, lock
// alarms, usage table, backup copy and path caches.
#include "state/state.h"

#include <apr_file_info.h>
#include <apr_strings.h>
#include <apr_time.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/util.h"
#include "base/util_file.h"

static const int64_t STATE_DEFAULT_LINGER = 60 * 1000 * 1000;
static const int64_t STATE_SLOW_LOCK_USEC = 100 * 1000;
static const int64_t STATE_CLOSE_AFTER_CHANGES = 10000;
static const int64_t STATE_LOG_CHANGES_ABOVE = 100;
static const int64_t STATE_STUCK_RESET_SEC = 60;

state_clock_fn_t STATE_TEST_CLOCK = nullptr;
state_commit_hook_t STATE_TEST_COMMIT = nullptr;
int64_t STATE_BUSY_TIMEOUT = 60 * 1000 * 1000;

static inline int64_t state_now() { return STATE_TEST_CLOCK ? STATE_TEST_CLOCK() : apr_time_now(); }

int state_warn_re_unset_field(const char *file, int line, const char *name) {
  const char *slash = strrchr(name, '/');
  log_write(file, line, "using unset field %s", slash ? slash + 1 : name);
  return 1;
}

// ---- path cache ----

int state_path_cache_init(state_path_cache_t *cache, apr_pool_t *mp) {
  int rv = 1;
  memset(cache, 0, sizeof *cache);
  for (auto &gen : cache->hashes) {
    CHECK_APR(apr_pool_create(&gen.mp, mp));
    CHECK_PTR(gen.hash = apr_hash_make(gen.mp));
  }
  cache->curidx = 0;
  rv = 0;
exit:
  return rv;
}

int state_path_cache_save(state_path_cache_t *cache, int64_t id, const char *path) {
  int rv = 1;
  state_path_cache_gen_t *gen = &cache->hashes[cache->curidx];
  int64_t *key = nullptr;
  const char *copy = nullptr;
  if (apr_hash_count(gen->hash) >= STATE_PATH_CACHE_MAX) {
    // The older generation goes whole; the one just filled stays readable.
    int next = 1 - cache->curidx;
    gen = &cache->hashes[next];
    apr_pool_clear(gen->mp);
    cache->curidx = next;
    CHECK_PTR(gen->hash = apr_hash_make(gen->mp));
  }
  CHECK_PTR(copy = apr_pstrdup(gen->mp, path));
  CHECK_PTR(key = static_cast<int64_t *>(apr_pmemdup(gen->mp, &id, sizeof id)));
  apr_hash_set(gen->hash, key, sizeof *key, copy);
  rv = 0;
exit:
  return rv;
}

const char *state_path_cache_lookup(state_path_cache_t *cache, int64_t id) {
  // The current generation first: after a change of case stored there, the
  // older generation still holds the old spelling, which on a case-sensitive
  // file system names nothing.
  const char *path = nullptr;
  for (int k = 0; k < 2 && !path; k++) {
    apr_hash_t *hash = cache->hashes[k == 0 ? cache->curidx : 1 - cache->curidx].hash;
    if (hash) path = static_cast<const char *>(apr_hash_get(hash, &id, sizeof id));
  }
  // Statistics in the shared block: a load and a store, counts need not be
  // exact (the store's lock orders its own callers).
  void *counter = path ? cache->hits : cache->misses;
  if (counter) tasks_store8<__ATOMIC_RELAXED>(counter, tasks_load8<__ATOMIC_RELAXED>(counter) + 1);
  return path;
}

// ---- handle and connection ----

// Opens a file the store keeps for itself: read-write, created 0600 when
// missing, closed on exec.
static int state_open_private_file(apr_file_t **fd, const char *path, apr_int32_t extra, apr_pool_t *mp) {
  int rv = 1;
  CHECK_APR(apr_file_open(fd, path, APR_FOPEN_READ | APR_FOPEN_WRITE | APR_FOPEN_CREATE | APR_FOPEN_BINARY | extra,
                          UTIL_PRIVATE_FILE_PERMS, mp));
  rv = 0;
exit:
  return rv;
}

state_t *STATE = nullptr;

static void state_drop_db(state_t *s);

// A handle whose pool goes closes its connection first: statements and the
// connection must not outlive the memory and locks they use. A pre-cleanup,
// so it runs before the pool's sub-pools go.
static apr_status_t state_pool_cleanup(void *data) {
  state_drop_db(static_cast<state_t *>(data));
  return APR_SUCCESS;
}

int state_create(state_t **state, const char *dbfile, const char *lockfile, global_options_t *defaults,
                 apr_pool_t *mp) {
  int rv = 1;
  state_t *s = nullptr;
  const char *backupdb = nullptr;
  int exists = 0;
  STATE_CHECK_TEXT(!(s = *state = static_cast<state_t *>(apr_pcalloc(mp, sizeof(state_t)))),
                   "! (s = *state = apr_pcalloc(mp, sizeof(state_t)))");
  CHECK_PTR(s->dbfile = apr_pstrdup(mp, dbfile));
  CHECK_PTR(s->changecountfile = apr_pstrcat(mp, dbfile, ".changecount", nullptr));
  CHECK_PTR(s->stuckfile = apr_pstrcat(mp, dbfile, ".", DEF_STUCK_LOCK_EXT, nullptr));
  s->defaults = defaults;
  s->linger = STATE_DEFAULT_LINGER;
  s->openflags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
  CHECK_APR(dblock_open(&s->lock, dbfile, lockfile, DBLOCK_THREADS, mp));
  apr_pool_pre_cleanup_register(mp, s, state_pool_cleanup);
  CHECK_APR(apr_thread_mutex_create(&s->usagemtx, APR_THREAD_MUTEX_DEFAULT, mp));
  CHECK_RC(tasks_attach_shm(&s->taskstatus, defaults, mp));
  CHECK_RC(state_path_cache_init(&s->rcache, mp));
  s->rcache.hits = &s->taskstatus->rcachehits;
  s->rcache.misses = &s->taskstatus->rcachemisses;
  CHECK_RC(state_path_cache_init(&s->lcache, mp));
  s->lcache.hits = &s->taskstatus->lcachehits;
  s->lcache.misses = &s->taskstatus->lcachemisses;
  CHECK_PTR(backupdb = apr_pstrcat(mp, dbfile, ".backup", nullptr));
  CHECK_RC(util_path_exists(&exists, backupdb, nullptr, mp));
  if (!exists && defaults && defaults->isready) CHECK_RC(state_save_backup_copy(s, nullptr, nullptr, mp));
  rv = 0;
exit:
  return rv;
}

int state_set_linger_open(state_t *s, int seconds) {
  s->linger = static_cast<int64_t>(seconds) * 1000000;
  return 0;
}

int state_sqlite_is_busy(void *ctx, int count) {
  state_t *s = static_cast<state_t *>(ctx);
  LOG_IF(VERBOSE_STATE, "sqlite is busy (%d)", count);
  if (s) {
    // Bounded by time, so that a reader that never lets go ends as a counted
    // lock failure instead of a hang.
    int64_t now = apr_time_now();
    if (count == 0) {
      s->busystart = now;
    } else if (now - s->busystart >= STATE_BUSY_TIMEOUT) {
      LOG("sqlite is busy for %.3fs on %s, giving up", (now - s->busystart) / 1e6, s->dbfile);
      return 0;
    }
  }
  apr_sleep(1000);
  return 1;
}

static inline int state_errcode(state_t *s) { return s->db ? (sqlite3_errcode(s->db) & 0xff) : SQLITE_OK; }

// What one locked operation took and met. The operation's one exit releases
// what it took and raises the alarms from what it met.
struct state_run_t {
  dblock_held_t held;  // the thread mutex and the lock file, as far as taken
  bool failed;         // a step of the wrapper's own failed: the result is 1
  bool lockfailed;     // a lock could not be had: one more towards the stuck-lock marker
  bool corrupt;        // the corrupt marker has been raised
};

// Maps an SQLite result to the alarms: a damaged file raises the corrupt
// marker (once per operation), a busy or locked database counts as a lock
// failure.
static void state_note_code(state_t *s, int code, state_run_t *run, apr_pool_t *mp) {
  if ((code == SQLITE_CORRUPT || code == SQLITE_NOTADB) && !run->corrupt) {
    state_mark_corrupt(s, mp);
    run->corrupt = true;
  }
  if (code == SQLITE_BUSY || code == SQLITE_LOCKED) run->lockfailed = true;
}

// ---- row changes of the path tables ----

// What the reconcile walk needs to tell a folder it may leave alone: the
// ids of the local and remote path rows written since it last asked, once
// their transaction committed, and of the rows they are read joined with
// by a key the hook tells: digest-cache rows inserted (a local row's
// digest; the key read back by rowid) and blobs written (a remote row's,
// by blob id, which is their rowid and their only unique key). Every
// connection of the process reports (its hooks are set when it opens). A
// digest-cache row updated or deleted (its old key is gone), a write to
// another table the rows are read with (labels but for an insert, shares,
// sharekeys), a connection opened afresh (its file may be another one) or
// more changes than kept count as a change of every row.
static std::mutex STATE_CHANGES_MTX;
// A connection's uncommitted changes, as kind and id; why, once every row
// counts as changed.
struct state_changes_t {
  std::vector<std::pair<int, int64_t>> ids;
  const char *why = nullptr;
};
static std::unordered_map<sqlite3 *, state_changes_t> STATE_CHANGES_PENDING;
static state_path_changes_t STATE_CHANGES_DONE;
static size_t STATE_CHANGES_COUNT = 0;
// Why every row counts as changed since the last take (the first cause:
// a table's name or a word), null while the rows are told one by one.
static const char *STATE_CHANGES_ALL = "start";
static const size_t STATE_CHANGES_MAX = 200000;

static std::vector<int64_t> &state_changes_kind(state_path_changes_t *c, int kind) {
  return kind == 0 ? c->local : kind == 1 ? c->remote : kind == 2 ? c->digests : c->blobs;
}

// The hook's table name lives for the call only: the kept words.
static const char *state_changes_table(const char *table) {
  static const char *const tables[] = {"labels", "digestcache", "sharekeys", "shares"};
  for (const char *t : tables)
    if (strcmp(table, t) == 0) return t;
  return nullptr;
}

static void state_changes_note(void *ctx, int op, const char *db, const char *table, sqlite3_int64 rowid) {
  state_t *s = static_cast<state_t *>(ctx);
  if (strcmp(db, "main") != 0) {
    // The queue totals' TEMP rows, moved by their triggers: no change of state.db.
    if (strcmp(db, "temp") == 0 && strcmp(table, "queuetotals") == 0) s->totalsmoves++;
    return;
  }
  int kind = -1;
  const char *why = nullptr;
  if (strcmp(table, "localpaths") == 0)
    kind = 0;
  else if (strcmp(table, "remotepaths") == 0)
    kind = 1;
  else if (strcmp(table, "digestcache") == 0 && op == SQLITE_INSERT)
    kind = 2;
  else if (strcmp(table, "blobs") == 0)
    kind = 3;
  else if (strcmp(table, "labels") == 0 && op == SQLITE_INSERT)
    return;  // changes no listed row (a walk remembers no folder with an unlisted one)
  else if (!(why = state_changes_table(table)))
    return;
  std::lock_guard<std::mutex> g(STATE_CHANGES_MTX);
  state_changes_t &p = STATE_CHANGES_PENDING[s->db];
  if (p.why) return;
  if (kind < 0 || p.ids.size() >= STATE_CHANGES_MAX) {
    p.why = why ? why : "too many changes";
    p.ids.clear();
    return;
  }
  p.ids.emplace_back(kind, rowid);
}

static void state_changes_set_all(const char *why) {
  if (!STATE_CHANGES_ALL) STATE_CHANGES_ALL = why;
  for (int k = 0; k < 4; k++) state_changes_kind(&STATE_CHANGES_DONE, k).clear();
  STATE_CHANGES_COUNT = 0;
}

static int state_changes_commit(void *ctx) {
  std::lock_guard<std::mutex> g(STATE_CHANGES_MTX);
  auto it = STATE_CHANGES_PENDING.find(static_cast<sqlite3 *>(ctx));
  if (it == STATE_CHANGES_PENDING.end()) return 0;
  if (it->second.why) {
    state_changes_set_all(it->second.why);
  } else if (!STATE_CHANGES_ALL) {
    if (STATE_CHANGES_COUNT + it->second.ids.size() > STATE_CHANGES_MAX) {
      state_changes_set_all("too many changes");
    } else {
      for (const auto &c : it->second.ids) state_changes_kind(&STATE_CHANGES_DONE, c.first).push_back(c.second);
      STATE_CHANGES_COUNT += it->second.ids.size();
    }
  }
  STATE_CHANGES_PENDING.erase(it);
  return 0;
}

static void state_changes_rollback(void *ctx) {
  std::lock_guard<std::mutex> g(STATE_CHANGES_MTX);
  STATE_CHANGES_PENDING.erase(static_cast<sqlite3 *>(ctx));
}

static void state_changes_all(sqlite3 *db, const char *why) {
  std::lock_guard<std::mutex> g(STATE_CHANGES_MTX);
  if (db) STATE_CHANGES_PENDING.erase(db);
  state_changes_set_all(why);
}

void state_take_path_changes(state_path_changes_t *changes, const char **all) {
  std::lock_guard<std::mutex> g(STATE_CHANGES_MTX);
  *all = STATE_CHANGES_ALL;
  for (int k = 0; k < 4; k++) state_changes_kind(changes, k).swap(state_changes_kind(&STATE_CHANGES_DONE, k));
  state_changes_set_all(nullptr);
  STATE_CHANGES_ALL = nullptr;
}

// Drops a connection whatever state it is in; SQLite finishes a close that
// has to wait.
static void state_drop_db(state_t *s) {
  state_changes_all(s->db, "connection closed");
  state_stmt_cache_clear(s->stmtcache);
  if (s->db && sqlite3_close(s->db) != SQLITE_OK) sqlite3_close_v2(s->db);
  s->db = nullptr;
}

int state_open_db(state_t *s, apr_pool_t *mp) {
  int rv = 1;
  if (s->db) {
    LOG("dbopen %s is already open", s->dbfile);
    return 1;
  }
  if (sqlite3_open_v2(s->dbfile, &s->db, s->openflags, nullptr) != SQLITE_OK) {
    LOG("dbopen %s failed: %s", s->dbfile, s->db ? sqlite3_errmsg(s->db) : "out of memory");
    goto exit;
  }
  sqlite3_busy_handler(s->db, state_sqlite_is_busy, s);
  sqlite3_update_hook(s->db, state_changes_note, s);
  sqlite3_commit_hook(s->db, state_changes_commit, s->db);
  sqlite3_rollback_hook(s->db, state_changes_rollback, s->db);
  state_changes_all(nullptr, "connection opened");
  CHECK_RC(state_enable_rt(s->db, s->stmtcache));
  CHECK_RC(state_enable_fk(s->db, s->stmtcache));
  CHECK_RC(state_increase_cache_size(s->db, s->stmtcache));
  s->opentime = state_now();
  s->opens++;
  rv = 0;
exit:
  if (rv != 0 && s->db) {
    // The alarms first, from the code the failure left; then no half-set-up
    // connection stays behind, so the next operation opens afresh.
    state_run_t met = {};
    state_note_code(s, state_errcode(s), &met, mp);
    if (met.lockfailed) state_mark_locked(s, 1, mp);
    state_drop_db(s);
  }
  return rv;
}

// Reads the decimal count at the start of the open change-count file; an
// empty or unreadable file counts 0.
static int64_t state_read_changecount(apr_file_t *fd) {
  char buf[32] = {0};
  apr_size_t len = sizeof buf - 1;
  if (apr_file_read(fd, buf, &len) != APR_SUCCESS) return 0;
  buf[len] = '\0';
  return strtoll(buf, nullptr, 10);
}

// Adds n to the number kept in the change-count file (created when missing).
static int state_add_changecount(state_t *s, int64_t n, apr_pool_t *mp) {
  int rv = 1;
  apr_pool_t *scratch = nullptr;
  apr_file_t *fd = nullptr;
  char buf[32];
  // A scratch pool: the tray program closes after every operation, and its
  // pools must not grow with each close.
  CHECK_APR(apr_pool_create(&scratch, mp));
  CHECK_RC(state_open_private_file(&fd, s->changecountfile, 0, scratch));
  snprintf(buf, sizeof buf, "%lld", static_cast<long long>(state_read_changecount(fd) + n));
  // Replaced whole and durably: a crash must not leave it empty or torn.
  CHECK_RC(util_write_file(s->changecountfile, buf, -1, scratch));
  rv = 0;
exit:
  if (fd && apr_file_close(fd) != APR_SUCCESS) {
    LOG("(%s) failed", "apr_file_close(fd)");
    rv = 1;
  }
  if (scratch) apr_pool_destroy(scratch);
  return rv;
}

int state_close_db(state_t *s, apr_pool_t *mp) {
  int rv = 1;
  if (!s->db) return 0;
  state_stmt_cache_clear(s->stmtcache);
  if (sqlite3_close(s->db) != SQLITE_OK) {
    LOG("close %s failed: %s", s->dbfile, sqlite3_errmsg(s->db));
    return 1;
  }
  s->db = nullptr;
  // On failure the count stays in changes, for the next close.
  CHECK_RC(state_add_changecount(s, s->changes, mp));
  s->changes = 0;
  rv = 0;
exit:
  return rv;
}

int state_close(state_t *s, apr_pool_t *mp) {
  dblock_held_t held = {};
  dblock_lock_mutex(&s->lock, &held);
  state_close_db(s, mp);
  dblock_release(&s->lock, &held);
  dblock_close(&s->lock);
  return 0;
}

int state_db_size(state_t *s, int64_t *dbsize, int64_t *walsize, int64_t *changecount, apr_pool_t *mp) {
  int rv = 1;
  const char *walfile = nullptr;
  apr_file_t *fd = nullptr;
  apr_finfo_t fi;
  apr_status_t st;
  CHECK_PTR(walfile = apr_pstrcat(mp, s->dbfile, "-wal", nullptr));
  if (dbsize) *dbsize = apr_stat(&fi, s->dbfile, APR_FINFO_MIN, mp) == APR_SUCCESS ? fi.size : -1;
  if (walsize) *walsize = apr_stat(&fi, walfile, APR_FINFO_MIN, mp) == APR_SUCCESS ? fi.size : -1;
  if (changecount) {
    CHECK_RC(state_open_private_file(&fd, s->changecountfile, 0, mp));
    *changecount = state_read_changecount(fd);
    st = apr_file_close(fd);
    fd = nullptr;
    CHECK_APR(st);
  }
  rv = 0;
exit:
  if (fd) apr_file_close(fd);
  return rv;
}

int state_is_stable(state_t *s, apr_pool_t *) {
  int64_t now = apr_time_now();
  return (now - s->lastlocalremoval) / 1000000.0 > 3.0 && (now - s->lastlocalchange) / 1000000.0 > 1.0;
}

// ---- usage table ----

void state_record_usage(state_t *s, const char *name, int64_t usec, int64_t changes) {
  const char *cut = strstr(name, "_locked");
  size_t n = cut ? static_cast<size_t>(cut - name) : strlen(name);
  state_usage_t *u = &s->usage[STATE_USAGE_SEARCHED];
  if (n > STATE_USAGE_KEY_MAX) n = STATE_USAGE_KEY_MAX;
  apr_thread_mutex_lock(s->usagemtx);
  for (int k = 0; k < STATE_USAGE_SEARCHED; k++) {
    state_usage_t *e = &s->usage[k];
    // The whole key: "state_fetch_remote" never counts as "state_fetch_remote_kids".
    if (e->calls == 0 || (strncmp(e->name, name, n) == 0 && e->name[n] == '\0')) {
      u = e;
      break;
    }
  }
  memcpy(u->name, name, n);
  u->name[n] = '\0';
  u->usec += usec;
  u->calls++;
  u->changes += changes;
  apr_thread_mutex_unlock(s->usagemtx);
}

void state_write_usage(state_t *s, FILE *out) {
  apr_thread_mutex_lock(s->usagemtx);
  for (int k = 0; k < STATE_USAGE_ENTRIES && s->usage[k].calls; k++)
    fprintf(out, "W %s %lld %d %lld\n", s->usage[k].name, static_cast<long long>(s->usage[k].usec), s->usage[k].calls,
            static_cast<long long>(s->usage[k].changes));
  apr_thread_mutex_unlock(s->usagemtx);
}

void state_print_usage(state_t *s) {
  state_query_usage_t *usage = state_autogen_query_usage_fetch();
  LOG("%-45s %8s %6s %10s", "NAME", "TIME", "CALLS", "CHANGES");
  apr_thread_mutex_lock(s->usagemtx);
  for (int k = 0; k < STATE_USAGE_SEARCHED && s->usage[k].calls; k++) {
    const state_usage_t *e = &s->usage[k];
    LOG("%-45s %8.3f %6d %10lld", e->name, e->usec / 1000000.0, e->calls, static_cast<long long>(e->changes));
  }
  apr_thread_mutex_unlock(s->usagemtx);
  LOG("==== details ===");
  for (int k = 0; k < STATE_QUERY_USAGE_ENTRIES; k++) {
    if (!usage[k].name) continue;
    LOG("%-60s %-6.3f %-7lld", usage[k].name, usage[k].usec / 1000000.0, static_cast<long long>(usage[k].calls));
  }
}

int state_reset_usage(state_t *s) {
  apr_thread_mutex_lock(s->usagemtx);
  memset(s->usage, 0, sizeof s->usage);
  apr_thread_mutex_unlock(s->usagemtx);
  state_autogen_query_usage_reset();
  return 0;
}

// ---- lock alarms ----

int state_mark_corrupt(state_t *s, apr_pool_t *mp) {
  int rv = 1;
  LOG("creating corrupt marker for '%s'", s->dbfile);
  CHECK_APR(dblock_mark_corrupt(s->dbfile, mp));
  rv = 0;
exit:
  return rv;
}

// Lock failures of this process, shared by all its handles and threads.
static std::mutex DBLOCK_MTX;
static int dblock_counter = 0;
static int64_t last_db_lock = 0;

int state_mark_locked(state_t *s, int delta, apr_pool_t *mp) {
  int rv = 1;
  int exists = 0;
  // Count and marker change together, so two threads never disagree on them.
  std::lock_guard<std::mutex> guard(DBLOCK_MTX);
  int64_t now = state_now();
  if (delta > 0) {
    dblock_counter++;
    last_db_lock = now;
    LOG_IF(VERBOSE_SQL, "lock counter = %d", dblock_counter);
  } else if (delta < 0) {
    dblock_counter = 0;
  } else if ((now - last_db_lock) / 1000000 > STATE_STUCK_RESET_SEC) {
    dblock_counter = 0;
  }
  CHECK_RC(util_path_exists(&exists, s->stuckfile, nullptr, mp));
  if (dblock_counter < STATE_STUCK_LOCK_COUNT) {
    if (exists) {
      CHECK_RC(util_file_remove(s->stuckfile, mp));
      LOG_IF(VERBOSE_SQL, "removed %s", s->stuckfile);
    }
  } else if (!exists) {
    CHECK_RC(util_write_file(s->stuckfile, "", 0, mp));
    LOG_IF(VERBOSE_SQL, "created %s", s->stuckfile);
  }
  rv = 0;
exit:
  return rv;
}

// ---- the wrapper ----

static inline uint64_t state_self() { return static_cast<uint64_t>(pthread_self()); }

// True on the thread that holds the handle's mutex inside the wrapper.
static inline bool state_held_here(const state_t *s) { return __atomic_load_n(&s->owner, __ATOMIC_RELAXED) == state_self(); }

// A single-row read leaves its statement on the row, and an unreset read
// statement keeps its snapshot past COMMIT: a lingering connection would go on
// reading what was there before other processes wrote, and fail to write with
// a busy error. Once the worker is done nobody needs the rows any more.
static void state_reset_statements(state_t *s) {
  for (sqlite3_stmt *st = sqlite3_next_stmt(s->db, nullptr); st; st = sqlite3_next_stmt(s->db, st))
    if (sqlite3_stmt_busy(st)) sqlite3_reset(st);
}

int state_is_locked(const state_t *s) { return s->locked && state_held_here(s); }

// Thread mutex first, then the lock file (the lock module keeps that order);
// each wait goes into the usage table and into the log when slow.
static int state_take_locks(state_t *s, const char *calltext, bool proclock, state_run_t *run) {
  int rv = 1;
  int64_t t = state_now(), wait = 0;
  CHECK_APR(dblock_lock_mutex(&s->lock, &run->held));
  __atomic_store_n(&s->owner, state_self(), __ATOMIC_RELAXED);
  wait = state_now() - t;
  state_record_usage(s, "tlock", wait, 1);
  if (wait > STATE_SLOW_LOCK_USEC) LOG("mlock '%s' took %.3fs", calltext, wait / 1000000.0);
  if (proclock) {
    t = state_now();
    CHECK_APR(dblock_lock_file(&s->lock, &run->held));
    wait = state_now() - t;
    state_record_usage(s, "plock", wait, 1);
    if (wait > STATE_SLOW_LOCK_USEC) LOG("plock '%s' took %.3fs", calltext, wait / 1000000.0);
  }
  rv = 0;
exit:
  return rv;
}

// Commits the operation's transaction. On failure it is rolled back, its rows
// no longer count, and the connection goes.
static int state_commit(state_t *s, state_run_t *run, int64_t *changes, apr_pool_t *mp) {
  int code = STATE_TEST_COMMIT ? STATE_TEST_COMMIT(s) : SQLITE_OK;
  if (code == SQLITE_OK && state_end_transaction(s->db, s->stmtcache) != 0) {
    code = state_errcode(s);
    if (code == SQLITE_OK) code = SQLITE_ERROR;
  }
  if (code == SQLITE_OK) return 0;
  state_note_code(s, code, run, mp);
  state_rollback_transaction(s->db, s->stmtcache);
  s->changes -= *changes;
  *changes = 0;
  if (state_close_db(s, mp) != 0) state_drop_db(s);
  LOG("FAILED TO COMMIT, DO A ROLLBACK");
  return 1;
}

int state_run_locked(state_t *s, const char *calltext, int variant, state_worker_fn_t worker, void *ctx,
                     apr_pool_t *mp) {
  const bool proclock = !(variant & STATE_WRAP_NO_PROCLOCK);
  const bool transaction = !(variant & STATE_WRAP_NO_TRANSACTION);
  state_run_t run = {};
  int result = 1;
  int64_t t0 = state_now(), before = 0, changes = 0, moves = 0;
  apr_status_t st;

  // The mutex is not nested: from inside a worker or a callback of this
  // thread the call would wait for itself.
  if (state_held_here(s)) {
    LOG("%s called inside a locked operation of the same thread, refused", calltext);
    return 1;
  }

  run.failed = true;
  if (state_take_locks(s, calltext, proclock, &run) != 0) {
    run.lockfailed = true;
    goto exit;
  }
  if (!s->db) CHECK_RC(state_open_db(s, mp));
  if (transaction) CHECK_RC(state_begin_transaction(s->db, s->stmtcache));

  before = sqlite3_total_changes64(s->db);
  moves = s->totalsmoves;
  s->locked = 1;
  result = worker(ctx);
  s->locked = 0;
  if (!s->db) {
    LOG("%s closed the connection", calltext);
    goto exit;
  }
  state_note_code(s, state_errcode(s), &run, mp);
  // The queue totals' own rows are the connection's, not the database's.
  changes = sqlite3_total_changes64(s->db) - before - (s->totalsmoves - moves);
  s->changes += changes;
  state_reset_statements(s);
  // Committed whatever the worker returned: rows written before a failure stay.
  if (transaction && state_commit(s, &run, &changes, mp) != 0) goto exit;
  if (changes > STATE_LOG_CHANGES_ABOVE)
    LOG("%s caused %d changes, took %.3fs", calltext, static_cast<int>(changes), (state_now() - t0) / 1000000.0);

  // Linger close; a connection that met a damaged file is not kept either.
  if (s->linger - (state_now() - s->opentime) < 0 || changes > STATE_CLOSE_AFTER_CHANGES || run.corrupt)
    CHECK_RC(state_close_db(s, mp));
  run.failed = false;

exit:
  if (run.failed && run.held.mutex && s->db) {
    // Whatever step failed, the code it left decides the alarms.
    state_note_code(s, state_errcode(s), &run, mp);
    if (run.corrupt && state_close_db(s, mp) != 0) state_drop_db(s);
  }
  if (run.held.mutex) __atomic_store_n(&s->owner, 0, __ATOMIC_RELAXED);
  st = dblock_release(&s->lock, &run.held);
  if (st != APR_SUCCESS) {
    LOG_APR(st, "releasing the lock of %s failed", s->dbfile);
    run.failed = true;
  }
  if (run.lockfailed) state_mark_locked(s, 1, mp);
  if (!run.failed) state_mark_locked(s, 0, mp);
  state_record_usage(s, calltext, state_now() - t0, changes);
  return run.failed ? 1 : result;
}

// ---- operations ----

int state_fetch_remote_kids_locked(state_t *s, int64_t pid, apr_array_header_t *kids, apr_pool_t *mp) {
  int rv = 1;
  sqlite3_stmt *stmt = nullptr;
  state_select_remotepath_by_pid_resp_t r;
  state_info_t *i = nullptr;
  int more = 0;
  STATE_ASSERT_LOCKED(s);
  CHECK_RC(state_select_remotepath_by_pid_init(&stmt, s->db, s->stmtcache, pid));
  // A step error ends the rows; the wrapper sees the code it left.
  while (state_select_remotepath_by_pid_step(&r, &more, stmt) == 0 && more) {
    STATE_CHECK_TEXT(!(i = static_cast<state_info_t *>(apr_palloc(mp, sizeof(state_info_t)))),
                     "! (i = apr_palloc(mp, sizeof(state_info_t)))");
    CHECK_RC(state_copy_remotepath_by_pid(i, &r, 1, mp));
    APR_ARRAY_PUSH(kids, state_info_t *) = i;
  }
  rv = 0;
exit:
  if (stmt) sqlite3_reset(stmt);
  return rv;
}

int state_fetch_remote_kids(state_t *s, int64_t pid, apr_array_header_t *kids, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_fetch_remote_kids_locked(s, pid, kids, mp));
}

int state_fetch_remote_kids_no_proclock(state_t *s, int64_t pid, apr_array_header_t *kids, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_NO_PROCLOCK, mp, state_fetch_remote_kids_locked(s, pid, kids, mp));
}

int state_fetch_remote_grandkids_locked(state_t *s, int64_t pid, apr_array_header_t *kids, apr_pool_t *mp) {
  int rv = 1;
  STATE_ASSERT_LOCKED(s);
  CHECK_RC(QMGET_VA(select_remotepath_grandkids_by_pid, kids, s, mp, pid));
  rv = 0;
exit:
  return rv;
}

int state_fetch_remote_grandkids_no_proclock(state_t *s, int64_t pid, apr_array_header_t *kids, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_NO_PROCLOCK_NO_TRANSACTION, mp,
                      state_fetch_remote_grandkids_locked(s, pid, kids, mp));
}

int state_fetch_sqlite_timestamp_locked(state_t *s, int64_t *jtimestamp, apr_pool_t *) {
  int rv = 1;
  state_select_julian_timestamp_resp_t r;
  STATE_ASSERT_LOCKED(s);
  CHECK_RC(QGET_NA(select_julian_timestamp, &r, s));
  *jtimestamp = r.timestamp;
  rv = 0;
exit:
  return rv;
}

// PRAGMA data_version: it moves when another connection, of this process
// or another, committed since the connection last read it. The cached
// statement reads the value afresh at each step.
static int state_fetch_data_version_locked(state_t *s, int64_t *version, int64_t *opens) {
  int rv = 1;
  state_select_data_version_resp_t r;
  STATE_ASSERT_LOCKED(s);
  CHECK_RC(QGET_NA(select_data_version, &r, s));
  *version = r.data_version;
  *opens = s->opens;
  rv = 0;
exit:
  return rv;
}

int state_fetch_data_version(state_t *s, int64_t *version, int64_t *opens, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_fetch_data_version_locked(s, version, opens));
}

// Four keys a row, in the order of rowids; a row gone fails the whole read.
static int state_fetch_digestcache_keys_locked(state_t *s, const std::vector<int64_t> &rowids,
                                               std::vector<int64_t> *keys) {
  int rv = 1;
  state_select_digestcache_key_by_rowid_resp_t r;
  STATE_ASSERT_LOCKED(s);
  keys->clear();
  for (int64_t id : rowids) {
    // A row deleted since is no error (the caller starts afresh); a step
    // error the statement layer has logged.
    if (QGET_VA(select_digestcache_key_by_rowid, &r, s, id) != 0) goto exit;
    keys->insert(keys->end(), {r.device, r.inode, r.mtime, r.size});
  }
  rv = 0;
exit:
  return rv;
}

int state_fetch_digestcache_keys(state_t *s, const std::vector<int64_t> &rowids, std::vector<int64_t> *keys,
                                 apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_fetch_digestcache_keys_locked(s, rowids, keys));
}

static int state_count_kid_rows_locked(state_t *s, int64_t localid, int64_t remoteid, int64_t *local,
                                       int64_t *remote) {
  int rv = 1;
  state_select_kid_rows_by_pids_resp_t r;
  STATE_ASSERT_LOCKED(s);
  CHECK_RC(QGET_VA(select_kid_rows_by_pids, &r, s, localid, remoteid));
  *local = r.localrows;
  *remote = r.remoterows;
  rv = 0;
exit:
  return rv;
}

int state_count_kid_rows(state_t *s, int64_t localid, int64_t remoteid, int64_t *local, int64_t *remote,
                         apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_count_kid_rows_locked(s, localid, remoteid, local, remote));
}

int state_fetch_sqlite_timestamp(state_t *s, int64_t *jtimestamp, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_fetch_sqlite_timestamp_locked(s, jtimestamp, mp));
}

int state_vacuum_db_locked(state_t *s, apr_pool_t *mp) {
  int rv = 1;
  STATE_ASSERT_LOCKED(s);
  // VACUUM fails while any statement of the connection is still active.
  state_stmt_cache_clear(s->stmtcache);
  CHECK_RC(QPUT_NA(vacuum, s));
  // The count starts again from nothing (a file that cannot be removed only
  // makes the next check vacuum once more).
  s->changes = 0;
  util_file_remove(s->changecountfile, mp);
  rv = 0;
exit:
  return rv;
}

// ---- backup copy ----

// A backup copy under way writes its file all along: one left untouched
// this long is the copy of a process that died during it.
#define STATE_BACKUP_LEFTOVER_AGE apr_time_from_sec(3600)

// scratch: dstfile is a new temporary file that is thrown away on any
// failure, so it needs no rollback journal, and a process killed during
// the copy leaves that one file behind and nothing else.
static int state_copy_locked(state_t *s, const char *dstfile, int scratch, state_progress_fn_t progfunc,
                             void *progctx, apr_pool_t *mp) {
  int rv = 1;
  sqlite3 *dst = nullptr;
  sqlite3_backup *backup = nullptr;
  apr_file_t *fd = nullptr;
  STATE_ASSERT_LOCKED(s);
  // The copy holds every file name of the user: private before SQLite opens
  // it (SQLite keeps an existing file's mode), also when it existed already.
  CHECK_RC(state_open_private_file(&fd, dstfile, 0, mp));
  apr_file_close(fd);
  CHECK_APR(apr_file_perms_set(dstfile, UTIL_PRIVATE_FILE_PERMS));
  if (sqlite3_open(dstfile, &dst) != SQLITE_OK) {
    LOG("open db %s failed", dstfile);
    goto exit;
  }
  if (scratch && sqlite3_exec(dst, "PRAGMA journal_mode = OFF", nullptr, nullptr, nullptr) != SQLITE_OK) {
    LOG("journal_mode off for %s failed: %s", dstfile, sqlite3_errmsg(dst));
    goto exit;
  }
  if (!(backup = sqlite3_backup_init(dst, "main", s->db, "main"))) {
    LOG("sqlite3_backup_init failed");
    goto exit;
  }
  for (;;) {
    int rc = sqlite3_backup_step(backup, 1000);
    if (rc == SQLITE_DONE) {
      sqlite3_backup_finish(backup);
      backup = nullptr;
      rv = 0;
      break;
    }
    if (rc != SQLITE_OK) {
      LOG("backup_step failed %s", sqlite3_errmsg(dst));
      break;
    }
    if (progfunc) {
      int total = sqlite3_backup_pagecount(backup);
      if (progfunc(progctx, 0.0, 0.0, total, total - sqlite3_backup_remaining(backup)) != 0) {
        LOG("callback aborted");
        break;
      }
    }
  }
exit:
  if (backup) sqlite3_backup_finish(backup);
  if (dst) sqlite3_close(dst);
  return rv;
}

int state_dump_locked(state_t *s, const char *dstfile, state_progress_fn_t progfunc, void *progctx,
                      apr_pool_t *mp) {
  return state_copy_locked(s, dstfile, 0, progfunc, progctx, mp);
}

int state_dump(state_t *s, const char *dstfile, state_progress_fn_t progfunc, void *progctx, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_dump_locked(s, dstfile, progfunc, progctx, mp));
}

static int state_dump_scratch(state_t *s, const char *dstfile, state_progress_fn_t progfunc, void *progctx,
                              apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_copy_locked(s, dstfile, 1, progfunc, progctx, mp));
}

// Each call copies into a temporary file of its own beside the backup and
// renames it over the backup: processes starting together (the worker and
// a status monitor) each put a whole copy there, the last one staying; none
// renames or writes another's file.
int state_save_backup_copy(state_t *s, state_progress_fn_t progfunc, void *progctx, apr_pool_t *mp) {
  int rv = 1;
  const char *backupfile = nullptr, *slash = nullptr, *dir = nullptr;
  char *tmpfile = nullptr;
  apr_file_t *fd = nullptr;
  bool have_tmp = false;
  CHECK_PTR(backupfile = apr_pstrcat(mp, s->dbfile, ".backup", nullptr));
  slash = strrchr(backupfile, '/');
  CHECK_PTR(dir = slash ? apr_pstrndup(mp, backupfile, static_cast<apr_size_t>(slash - backupfile)) : ".");
  // Tidying only: a folder that cannot be listed fails the copy below, or
  // does not matter to it.
  util_remove_write_leftovers(dir, slash ? slash + 1 : backupfile, STATE_BACKUP_LEFTOVER_AGE, nullptr, mp);
  CHECK_PTR(tmpfile = apr_pstrcat(mp, backupfile, "XXXXXX", nullptr));
  CHECK_APR(apr_file_mktemp(&fd, tmpfile, APR_FOPEN_READ | APR_FOPEN_WRITE | APR_FOPEN_CREATE | APR_FOPEN_EXCL, mp));
  have_tmp = true;
  CHECK_APR(apr_file_close(fd));
  CHECK_RC(state_dump_scratch(s, tmpfile, progfunc, progctx, mp));
  CHECK_RC(util_rename(tmpfile, backupfile, mp));
  have_tmp = false;
  CHECK_RC(util_parent_sync(backupfile, mp));
  rv = 0;
exit:
  if (have_tmp) apr_file_remove(tmpfile, mp);
  return rv;
}
