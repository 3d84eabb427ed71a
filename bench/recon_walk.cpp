// The reconcile walk over a stored tree of 100,000 dirty items in 1,000
// folders, with doubles for the per-item actions (one todo entry each), so
// that only the walk is timed; as its bound, the same children fetched with
// the two statements per folder pair on a raw connection set up like the
// store's. Prints items per second of both, their ratio (target: at most 2)
// and the locked operations of one walk (two per folder pair). Then the walk
// of clean trees of 10,000 and 1,000,000 rows, which touches only the roots:
// both under 1 ms and within 2x of each other.
#include <apr_general.h>
#include <apr_strings.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/log.h"
#include "recon/recon_reconcile.h"
#include "recon/recon_todo.h"
#include "state/state.h"
#include "state_bench.h"
#include "tasks/tasks.h"

static const int FOLDERS = 1000;
static const int FILES_PER_FOLDER = 100;
static const int ITEMS = FOLDERS * FILES_PER_FOLDER;
static const int64_t REMOTE_ROOT = 5000000;
static const int ROUNDS = 5;

static tasks_status_t STATUS;

static int dbl_push(apr_array_header_t *todo, int64_t id) { return state_push_postprocess(todo, PP_REMOTE_CLEAN, id); }
static int dbl_graft_local(tasks_t *, const state_info_t *li, const state_info_t *, const state_info_t *, const char *,
                           apr_array_header_t *todo, apr_pool_t *) {
  return dbl_push(todo, li->id);
}
static int dbl_graft_remote(tasks_t *, const state_info_t *ri, const state_info_t *, const state_info_t *, const char *,
                            apr_array_header_t *todo, apr_pool_t *) {
  return dbl_push(todo, ri->id);
}
static int dbl_reset_local(tasks_t *, const state_info_t *l, const state_info_t *, const state_info_t *, const char *,
                           apr_array_header_t *todo, apr_pool_t *) {
  return dbl_push(todo, l->id);
}
static int dbl_resolve_conflict(tasks_t *, const state_info_t *l, const state_info_t *, const state_info_t *,
                                const state_info_t *, const char *, apr_array_header_t *todo, apr_pool_t *) {
  return dbl_push(todo, l->id);
}
static int dbl_refill(tasks_t *, apr_pool_t *) { return 0; }

static void sql(sqlite3 *db, const std::string &text) {
  char *err = nullptr;
  if (sqlite3_exec(db, text.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    fprintf(stderr, "%s\n", err ? err : "");
    die("sql");
  }
}

// The raw connection, set up as the state store sets up its own.
static sqlite3 *raw_open(const std::string &dbfile, sqlite3_stmt **cache) {
  sqlite3 *db = nullptr;
  if (sqlite3_open_v2(dbfile.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
    die("open");
  if (state_enable_rt(db, cache) != 0 || state_enable_fk(db, cache) != 0 || state_increase_cache_size(db, cache) != 0)
    die("pragmas");
  return db;
}

// Local and remote: FOLDERS folders under the roots, FILES_PER_FOLDER files in
// each, the same names on both sides; remote rows dirty when dirty is set.
// Folders are ids 1..FOLDERS on both sides, files follow.
static void build_pairs(sqlite3 *db, bool dirty) {
  const std::string d = dirty ? "1" : "0";
  const std::string nf = std::to_string(FOLDERS), np = std::to_string(FILES_PER_FOLDER);
  sql(db, "BEGIN");
  sql(db, "INSERT INTO labels (labelid, label) WITH RECURSIVE r(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM r WHERE k < " +
              nf + ") SELECT k, printf('dir%04d', k) FROM r");
  sql(db, "INSERT INTO labels (labelid, label) WITH RECURSIVE r(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM r WHERE k < " +
              np + ") SELECT 100000 + k, printf('file-%03d.dat', k) FROM r");
  sql(db, "INSERT INTO remotepaths (id, pid, filetype, labelid, active, synctype, dirty) VALUES (" +
              std::to_string(REMOTE_ROOT) + ", 0, 2, 0, 1, 135, " + d + ")");
  sql(db, "UPDATE localpaths SET dirty = 0 WHERE id = 0");
  const std::string folders =
      "WITH RECURSIVE r(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM r WHERE k < " + nf + ") ";
  sql(db, "INSERT INTO localpaths (id, pid, filetype, labelid) " + folders + "SELECT k, 0, 2, k FROM r");
  sql(db, "INSERT INTO remotepaths (id, pid, filetype, labelid, active, synctype, dirty) " + folders + "SELECT k, " +
              std::to_string(REMOTE_ROOT) + ", 2, k, 1, 2, " + d + " FROM r");
  const std::string files = "WITH RECURSIVE r(k) AS (SELECT 0 UNION ALL SELECT k + 1 FROM r WHERE k < " +
                            std::to_string(ITEMS - 1) + ") ";
  sql(db, "INSERT INTO localpaths (id, pid, filetype, labelid, size) " + files + "SELECT " + nf +
              " + 1 + k, 1 + k / " + np + ", 1, 100001 + k % " + np + ", 10 FROM r");
  sql(db, "INSERT INTO remotepaths (id, pid, filetype, labelid, active, size, dirty) " + files + "SELECT " + nf +
              " + 1 + k, 1 + k / " + np + ", 1, 100001 + k % " + np + ", 1, 10, " + d + " FROM r");
  sql(db, "COMMIT");
}

// A clean tree of rows local files under the local root (and as many remote
// files), the roots clean.
static void build_clean(sqlite3 *db, int rows) {
  const std::string n = std::to_string(rows / 2);
  sql(db, "BEGIN");
  sql(db, "INSERT INTO labels (labelid, label) WITH RECURSIVE r(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM r WHERE k < " +
              n + ") SELECT k, printf('f%07d', k) FROM r");
  sql(db, "INSERT INTO remotepaths (id, pid, filetype, labelid, active, synctype) VALUES (" +
              std::to_string(REMOTE_ROOT) + ", 0, 2, 0, 1, 135)");
  const std::string r = "WITH RECURSIVE r(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM r WHERE k < " + n + ") ";
  sql(db, "INSERT INTO localpaths (id, pid, filetype, labelid) " + r + "SELECT k, 0, 1, k FROM r");
  sql(db, "INSERT INTO remotepaths (id, pid, filetype, labelid, active) " + r + "SELECT k, " +
              std::to_string(REMOTE_ROOT) + ", 1, k, 1 FROM r");
  sql(db, "COMMIT");
}

// Locked operations by name (the waits for the thread and process locks
// are counted apart, as "tlock" and "plock").
static int64_t locked_ops(state_t *s) {
  int64_t n = 0;
  for (const state_usage_t &u : s->usage)
    if (u.calls && strcmp(u.name, "tlock") != 0 && strcmp(u.name, "plock") != 0) n += u.calls;
  return n;
}

// One walk from the roots; its seconds. *entries: the entries appended.
static double walk(state_t *s, int *entries, apr_pool_t *mp) {
  apr_pool_t *p = nullptr;
  apr_pool_create(&p, mp);
  state_info_t l{}, r{};
  if (state_fetch_local_info(s, "", &l, p) != 0 || state_fetch_remote_info(s, "", &r, p) != 0) die("roots");
  apr_array_header_t *todo = apr_array_make(p, STATE_TODO_ROOM, sizeof(state_postprocess_t));
  STATE_RECON_LAST_REFILL_TIME = apr_time_now();
  state_reset_usage(s);
  const double t0 = now_s();
  if (state_recon(s, "", &l, &r, nullptr, nullptr, nullptr, 0, todo, p) != 0) die("state_recon");
  const double t = now_s() - t0;
  if (entries) *entries = todo->nelts;
  apr_pool_destroy(p);
  return t;
}

// The bound: the children of every folder pair with the two statements.
static double bound(sqlite3 *db, sqlite3_stmt **cache, int64_t *rows, apr_pool_t *mp) {
  apr_pool_t *p = nullptr;
  apr_pool_create(&p, mp);
  *rows = 0;
  const double t0 = now_s();
  for (int f = 0; f <= FOLDERS; f++) {
    apr_array_header_t *lk = apr_array_make(p, 64, sizeof(state_info_t *));
    apr_array_header_t *rk = apr_array_make(p, 64, sizeof(state_info_t *));
    if (state_begin_transaction(db, cache) != 0) die("begin");
    if (state_select_localpath_by_pid_multi(db, cache, lk, p, f) != 0) die("local children");
    if (state_end_transaction(db, cache) != 0) die("commit");
    if (state_begin_transaction(db, cache) != 0) die("begin");
    if (state_select_remotepath_by_pid_multi(db, cache, rk, p, f ? f : REMOTE_ROOT) != 0) die("remote children");
    if (state_end_transaction(db, cache) != 0) die("commit");
    *rows += lk->nelts + rk->nelts;
  }
  const double t = now_s() - t0;
  apr_pool_destroy(p);
  return t;
}

int main(int argc, char **argv) {
  apr_initialize();
  LOG_TO_STDERR = 0;
  SHM_STATUS = &STATUS;
  STATE_RECON_CALLS = {dbl_graft_local, dbl_graft_remote, dbl_reset_local, dbl_resolve_conflict, dbl_refill,
                       dbl_refill, tasks_num_pending, nullptr, nullptr, nullptr};
  apr_pool_t *mp = nullptr;
  apr_pool_create(&mp, nullptr);
  global_options_t opts = {};
  opts.rootsyncid = REMOTE_ROOT;
  opts.putsendlimit = 500;

  // 1-3: the dirty tree.
  {
    const bench_scratch_t where = bench_scratch("recon-walk", argc, argv, true);
    sqlite3_stmt *cache[STATE_STMTCACHE_SLOTS] = {};
    sqlite3 *raw = raw_open(where.dbfile, cache);
    build_pairs(raw, true);
    state_t *s = nullptr;
    if (state_create(&s, where.dbfile.c_str(), (where.dbfile + ".lock").c_str(), &opts, mp) != 0) die("state_create");
    state_set_linger_open(s, 600);

    double best_walk = 1e9, best_bound = 1e9;
    int entries = 0;
    int64_t rows = 0, ops = 0;
    for (int round = 0; round < ROUNDS; round++) {
      best_walk = std::min(best_walk, walk(s, &entries, mp));
      ops = locked_ops(s);
      best_bound = std::min(best_bound, bound(raw, cache, &rows, mp));
    }
    benchmark::DoNotOptimize(rows);
    printf("%-58s %10d\n", "entries appended by one walk", entries);
    printf("%-58s %10.0f items/s\n", "walk (doubles for the actions)", ITEMS / best_walk);
    printf("%-58s %10.0f items/s\n", "children fetched by the two statements", ITEMS / best_bound);
    printf("%-58s %10.2fx (target <= 2)\n", "walk / fetch", best_walk / best_bound);
    printf("%-58s %10lld (folder pairs: %d)\n", "locked operations of one walk", static_cast<long long>(ops),
           FOLDERS + 1);
    state_close(s, mp);
    state_stmt_cache_clear(cache);
    sqlite3_close(raw);
    if (system(("rm -rf '" + where.dir + "'").c_str()) != 0) return 1;
  }

  // 4: clean trees.
  double clean[2] = {0, 0};
  const int sizes[2] = {10000, 1000000};
  for (int k = 0; k < 2; k++) {
    const bench_scratch_t where = bench_scratch("recon-walk-clean", argc, argv, true);
    sqlite3_stmt *cache[STATE_STMTCACHE_SLOTS] = {};
    sqlite3 *raw = raw_open(where.dbfile, cache);
    build_clean(raw, sizes[k]);
    state_stmt_cache_clear(cache);
    sqlite3_close(raw);
    state_t *s = nullptr;
    if (state_create(&s, where.dbfile.c_str(), (where.dbfile + ".lock").c_str(), &opts, mp) != 0) die("state_create");
    state_set_linger_open(s, 600);
    double best = 1e9;
    for (int round = 0; round < 20; round++) best = std::min(best, walk(s, nullptr, mp));
    clean[k] = best;
    printf("%-58s %10.1f µs (target < 1000)\n", apr_psprintf(mp, "walk of a clean tree of %d rows", sizes[k]),
           best * 1e6);
    state_close(s, mp);
    if (system(("rm -rf '" + where.dir + "'").c_str()) != 0) return 1;
  }
  printf("%-58s %10.2fx (target <= 2)\n", "clean 1,000,000 / clean 10,000",
         clean[1] / std::max(clean[0], 1e-9));
  apr_pool_destroy(mp);
  apr_terminate();
  return 0;
}
