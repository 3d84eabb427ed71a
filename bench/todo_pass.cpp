// Pass 1 of a reconcile round over 100,000 todo entries of mixed codes on a
// state.db of 1,000,000 rows (500,000 local, 500,000 remote, 10,000 folders
// each), against its bound: the same row updates in one transaction on a raw
// connection with the same statements. Prints both times and their ratio
// (target at most 1.5): the eleven scans of the list must not matter next
// to the updates.
#include <apr_general.h>
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/log.h"
#include "recon/recon_todo.h"
#include "state/state.h"
#include "state_bench.h"

static const int ROWS = 500000;  // per table
static const int FOLDERS = 10000;
static const int ENTRIES = 100000;

// SQLITE_DONE and SQLITE_ROW count as success because sqlite3_step answers with them, while open,
// exec and prepare answer SQLITE_OK; one check serves them all.
static void must(int rc, sqlite3 *db, const char *what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
    die(what);
  }
}

// Folders 1..FOLDERS under the root (remote: 11..), files below them, every
// row dirty.
static void build(const std::string &dbfile) {
  // Without SQLITE_OPEN_CREATE a missing file is an error: the database and its tables must exist
  // before this call.
  sqlite3 *db = nullptr;
  must(sqlite3_open_v2(dbfile.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), db, "open");
  // The files of one folder have neighbouring ids, as rows written by a scan do.
  const std::string n = std::to_string(ROWS), f = std::to_string(FOLDERS),
                    per = std::to_string((ROWS - FOLDERS) / FOLDERS);
  // With these constants per is 490,000 / 10,000 = 49 files a folder. Local file 10,001 gives 0 /
  // 49 + 1 = folder 1, file 10,050 gives 49 / 49 + 1 = folder 2, and file 500,000 lands in folder
  // 10,000. Remote ids and parents are the same shifted by 10, which entries() has to match.
  const std::string sql =
      "BEGIN;"
      "INSERT OR IGNORE INTO labels (labelid, label) VALUES (7, 'x');"
      "INSERT INTO localpaths (id, pid, filetype, labelid, dirty, shortdigest) WITH RECURSIVE r(k) AS (SELECT 1 "
      "UNION ALL SELECT k + 1 FROM r WHERE k < " + n + ") SELECT k, CASE WHEN k <= " + f + " THEN 0 ELSE (k - " + f + " - 1) / " + per + " % " + f +
      " + 1 END, CASE WHEN k <= " + f + " THEN 2 ELSE 1 END, 7, 1, k FROM r;"
      "INSERT INTO remotepaths (id, pid, filetype, labelid, active, dirty, shortdigest) WITH RECURSIVE r(k) AS "
      "(SELECT 11 UNION ALL SELECT k + 1 FROM r WHERE k < " + n + " + 10) SELECT k, CASE WHEN k <= " + f +
      " + 10 THEN 0 ELSE (k - " + f + " - 11) / " + per + " % " + f + " + 11 END, CASE WHEN k <= " + f + " + 10 THEN 2 ELSE 1 END, 7, 1, 1, k FROM r;"
      "COMMIT;";
  must(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), db, "build");
  sqlite3_close(db);
}

// The mix of a busy round: clean flags, back-off, folder recalculations.
static std::vector<state_postprocess_t> entries() {
  std::vector<state_postprocess_t> v;
  const int32_t codes[] = {PP_LOCAL_CLEAN, PP_REMOTE_CLEAN, PP_LOCAL_DELAY, PP_REMOTE_DELAY, PP_LOCAL_RECALC_DIRTY,
                           PP_REMOTE_RECALC_DIRTY, PP_LOCAL_PAUSED, PP_REMOTE_PAUSED};
  for (int k = 0; k < ENTRIES; k++) {
    const int32_t code = codes[k % 8];
    const bool folder = code == PP_LOCAL_RECALC_DIRTY || code == PP_REMOTE_RECALC_DIRTY;
    const bool remote = code == PP_REMOTE_CLEAN || code == PP_REMOTE_DELAY || code == PP_REMOTE_RECALC_DIRTY;
    // The stride 7919 shares no factor with either range, so file ids do not repeat within the
    // list, while folder ids do: k = 4 and k = 10,004 both give folder 1677. The product is an
    // int; its largest value here, 99,999 * 7919 = 791,892,081, fits, but ENTRIES beyond about
    // 271,000 would overflow it.
    int64_t id = folder ? 1 + (k * 7919) % FOLDERS : FOLDERS + 1 + (k * 7919) % (ROWS - FOLDERS);
    if (remote) id += 10;
    v.push_back(state_postprocess_t{id, code, nullptr});
  }
  return v;
}

// The same updates, in the pass's order, on a raw connection.
static double bound(const std::string &dbfile, const std::vector<state_postprocess_t> &todo) {
  sqlite3 *db = nullptr;
  must(sqlite3_open_v2(dbfile.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), db, "open");
  // The order matters: the clean steps come before the recalculations, so a folder's sum sees the
  // flags already cleared on its children. SQLite evaluates the right-hand sides with the old row,
  // so a pausedcount of 3 pauses for 8 seconds and becomes 4; from 8 on the pause stays at 256
  // seconds. The two PAUSED codes have no step, so their 25,000 entries cause no update here.
  struct {
    int32_t code;
    const char *sql;
    bool now;
  } steps[] = {
      {PP_REMOTE_DELAY, "UPDATE remotepaths SET pausedcount = pausedcount + 1, pauseduntil = ?1 + 1000000 * "
                        "(1 << MIN(pausedcount, 8)) WHERE id = ?2", true},
      {PP_LOCAL_DELAY, "UPDATE localpaths SET pausedcount = pausedcount + 1, pauseduntil = ?1 + 1000000 * "
                       "(1 << MIN(pausedcount, 8)) WHERE id = ?2", true},
      {PP_LOCAL_CLEAN, "UPDATE localpaths SET dirty = 0 WHERE id = ?2", false},
      {PP_REMOTE_CLEAN, "UPDATE remotepaths SET dirty = 0 WHERE id = ?2", false},
      {PP_LOCAL_RECALC_DIRTY, "UPDATE localpaths SET dirty = (SELECT IFNULL(SUM(dirty), 0) != 0 FROM localpaths "
                              "WHERE pid = ?2) WHERE id = ?2 AND filetype == 2", false},
      {PP_REMOTE_RECALC_DIRTY, "UPDATE remotepaths SET dirty = (SELECT IFNULL(SUM(dirty), 0) != 0 FROM "
                               "view_remotepath_details WHERE pid = ?2 AND pending = 0) WHERE id = ?2 AND filetype == 2",
       false},
  };
  const double t0 = now_s();
  must(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
  for (const auto &step : steps) {
    sqlite3_stmt *st = nullptr;
    must(sqlite3_prepare_v2(db, step.sql, -1, &st, nullptr), db, "prepare");
    for (const state_postprocess_t &e : todo) {
      if (e.action != step.code) continue;
      // Statements that use only ?2 still have a parameter 1, so this bind is valid for every
      // step.
      sqlite3_bind_int64(st, 1, apr_time_now());
      sqlite3_bind_int64(st, 2, e.id);
      must(sqlite3_step(st), db, "update");
      // A statement must be reset before it can be bound again for the next entry.
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
  }
  must(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
  const double t = now_s() - t0;
  sqlite3_close(db);
  return t;
}

int main(int argc, char **argv) {
  apr_initialize();
  LOG_TO_STDERR = 0;
  const bench_scratch_t where = bench_scratch("todo-pass", argc, argv, true);
  apr_pool_t *mp = nullptr;
  apr_pool_create(&mp, nullptr);
  build(where.dbfile);
  const std::string copy = where.dir + "/bound.db";
  if (system(("cp '" + where.dbfile + "' '" + copy + "'").c_str()) != 0) die("copy");
  const std::vector<state_postprocess_t> todo = entries();

  global_options_t opts = {};
  state_t *s = nullptr;
  if (state_create(&s, where.dbfile.c_str(), (where.dbfile + ".lock").c_str(), &opts, mp) != 0) die("state_create");
  state_set_linger_open(s, 60);
  apr_array_header_t *list = apr_array_make(mp, ENTRIES, sizeof(state_postprocess_t));
  for (const state_postprocess_t &e : todo) APR_ARRAY_PUSH(list, state_postprocess_t) = e;
  apr_array_header_t *rescan = nullptr;
  const double t0 = now_s();
  if (state_process_todo_pass1(s, nullptr, list, &rescan, mp) != 0) die("pass 1");
  const double pass = now_s() - t0;
  // Closed before the raw run, so that the two sides do not overlap.
  state_close(s, mp);
  const double raw = bound(copy, todo);

  printf("%-44s %10.3f s\n", "pass 1, 100,000 entries", pass);
  printf("%-44s %10.3f s\n", "the same updates, one raw transaction", raw);
  printf("%-44s %10.2fx (target <= 1.5)\n", "ratio", pass / raw);
  if (system(("rm -rf '" + where.dir + "'").c_str()) != 0) return 1;
  return 0;
}
