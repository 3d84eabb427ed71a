// Reconciliation's tree maintenance on a remote table of 1,000,000 rows, 20
// levels deep (1,000 chains of 19 folders under the sync root, files spread
// over the folders), with one dirty file per 1,000 rows at the bottom of
// each chain. Times, in one run: state_remote_propagate_dirtyness, then as
// its bound one "SELECT count(*) FROM remotepaths WHERE dirty <> 0" through
// the dirty-row index per execution of the climb, then
// state_fix_remote_pathcrc from all-NULL path CRCs and
// state_fix_remote_exclusions with ten list entries, and last the climb over
// the same tree and dirty rows in a table of 100,000 rows. Prints the seconds
// of each, the ratio of the climb to its bound (target at most 3) and to the
// bound plus the writes it must make (target at most 1.5), and the ratio of
// the two tables' climbs (target within 1.5).
#include <apr_general.h>
#include <apr_strings.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/log.h"
#include "base/util_digest.h"
#include "recon/recon_exclusions.h"
#include "recon/recon_propagate.h"
#include "recon/recon_walk.h"
#include "state/state.h"
#include "state_bench.h"

static const int ROWS = 1000000;
// The same tree and dirty rows in a table a tenth the size.
static const int SMALL_ROWS = 100000;
static const int CHAINS = 1000;
static const int LEVELS = 19;  // folders per chain; files sit one level lower
static const int ROOT = 1;

static int64_t folder_id(int level, int chain) { return 100 + static_cast<int64_t>(level) * CHAINS + chain; }

// A span by the wall clock and by the CPU time of the calling thread.
struct timing_t {
  double wall = 1e30, cpu = 1e30;
  double wall0 = 0, cpu0 = 0;
  void keep_best(const timing_t &start) {
    wall = std::min(wall, now_s() - start.wall0);
    cpu = std::min(cpu, cpu_s() - start.cpu0);
  }
};

static timing_t timing_start() {
  timing_t t;
  t.wall0 = now_s();
  t.cpu0 = cpu_s();
  return t;
}

static void must(int rc, sqlite3 *db, const char *what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE) {
    fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
    die(what);
  }
}

// The tree, written on a raw connection in one transaction.
static void build_tree(const std::string &dbfile, int rows) {
  sqlite3 *db = nullptr;
  sqlite3_stmt *row = nullptr, *label = nullptr;
  must(sqlite3_open_v2(dbfile.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), db, "open");
  must(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
  must(sqlite3_prepare_v2(db,
                          "INSERT INTO remotepaths (id, pid, filetype, labelid, active, pathcrc, dirty) "
                          "VALUES (?, ?, ?, ?, 1, NULL, ?)",
                          -1, &row, nullptr),
       db, "prepare row");
  must(sqlite3_prepare_v2(db, "INSERT OR IGNORE INTO labels (labelid, label) VALUES (?, ?)", -1, &label, nullptr), db,
       "prepare label");
  auto put = [&](int64_t id, int64_t pid, int filetype, const char *name, int dirty) {
    const int64_t labelid = util_to_labelid(name);
    sqlite3_bind_int64(label, 1, labelid);
    sqlite3_bind_text(label, 2, name, -1, SQLITE_TRANSIENT);
    must(sqlite3_step(label), db, "label");
    sqlite3_reset(label);
    sqlite3_bind_int64(row, 1, id);
    sqlite3_bind_int64(row, 2, pid);
    sqlite3_bind_int(row, 3, filetype);
    sqlite3_bind_int64(row, 4, labelid);
    sqlite3_bind_int(row, 5, dirty);
    must(sqlite3_step(row), db, "row");
    sqlite3_reset(row);
  };
  char name[32];
  put(ROOT, 0, 2, "", 0);
  for (int level = 1; level <= LEVELS; level++)
    for (int c = 0; c < CHAINS; c++) {
      if (level == 1)
        snprintf(name, sizeof name, "c%d", c);
      else
        snprintf(name, sizeof name, "d%d", level);
      put(folder_id(level, c), level == 1 ? ROOT : folder_id(level - 1, c), 2, name, 0);
    }
  // Files, ids rising after the folders, dealt round the folders; the first
  // file of each chain's deepest folder is dirty.
  const int folders = LEVELS * CHAINS;
  const int files = rows - 1 - folders;
  for (int k = 0; k < files; k++) {
    const int f = k % folders;
    const int level = 1 + f / CHAINS, c = f % CHAINS;
    snprintf(name, sizeof name, "f%d.jpg", k / folders);
    put(1000000 + k, folder_id(level, c), 1, name, level == LEVELS && k < folders ? 1 : 0);
  }
  must(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
  sqlite3_finalize(row);
  sqlite3_finalize(label);
  sqlite3_close(db);
}

int main(int argc, char **argv) {
  apr_initialize();
  LOG_TO_STDERR = 0;
  const bench_scratch_t where = bench_scratch("propagation", argc, argv, true);
  apr_pool_t *mp = nullptr;
  apr_pool_create(&mp, nullptr);

  double t0 = now_s();
  build_tree(where.dbfile, ROWS);
  printf("%-52s %10.2f s\n", "building 1,000,000 rows", now_s() - t0);
  // The climb must cost what it marks, not what the table holds: the same
  // tree and dirty rows among 100,000 rows, timed in the same rounds.
  const std::string smallfile = where.dir + "/small.db";
  if (system(("cp '" + where.tmpl + "' '" + smallfile + "'").c_str()) != 0) die("copy of the template");
  build_tree(smallfile, SMALL_ROWS);

  global_options_t opts = {};
  opts.rootsyncid = ROOT;
  state_t *s = nullptr;
  if (state_create(&s, where.dbfile.c_str(), (where.dbfile + ".lock").c_str(), &opts, mp) != 0) die("state_create");
  state_set_linger_open(s, 600);

  // The connection opened before the clock starts, and the raw one of the
  // bound open beside it for the whole run, so that every round meets the
  // same connections.
  int64_t jts = 0;
  if (state_fetch_sqlite_timestamp(s, &jts, mp) != 0) die("state_fetch_sqlite_timestamp");
  sqlite3 *raw = nullptr;
  sqlite3_stmt *count = nullptr, *mark = nullptr, *oneform = nullptr;
  int64_t dirty = 0, runs = 0;
  must(sqlite3_open_v2(where.dbfile.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr), raw, "open raw");
  must(sqlite3_prepare_v2(raw, "SELECT count(*) FROM remotepaths WHERE dirty <> 0", -1, &count, nullptr), raw,
       "prepare count");
  must(sqlite3_prepare_v2(raw, "UPDATE remotepaths SET dirty = 1 WHERE id BETWEEN ? AND ?", -1, &mark, nullptr), raw,
       "prepare mark");
  must(sqlite3_prepare_v2(raw,
                          "UPDATE remotepaths SET dirty = 1 WHERE id IN (SELECT pid FROM remotepaths WHERE dirty <> 0 "
                          "AND id != 0) AND dirty = 0 AND filetype = 2 AND active > 0",
                          -1, &oneform, nullptr),
       raw, "prepare one-statement form");
  // The page cache of the engine's connections.
  must(sqlite3_exec(raw, "PRAGMA cache_size = 8000", nullptr, nullptr, nullptr), raw, "cache size");
  must(sqlite3_exec(raw, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr), raw, "checkpoint");
  state_t *s2 = nullptr;
  sqlite3 *raw2 = nullptr;
  if (state_create(&s2, smallfile.c_str(), (smallfile + ".lock").c_str(), &opts, mp) != 0) die("state_create");
  state_set_linger_open(s2, 600);
  if (state_fetch_sqlite_timestamp(s2, &jts, mp) != 0) die("state_fetch_sqlite_timestamp");
  must(sqlite3_open_v2(smallfile.c_str(), &raw2, SQLITE_OPEN_READWRITE, nullptr), raw2, "open raw");
  must(sqlite3_exec(raw2, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr), raw2, "checkpoint");

  // Each round, best of ROUNDS, by the wall clock and by this thread's CPU
  // time (the figure to trust on a busy machine; SQLite works in the calling
  // thread): the climb, counting its executions; the same call on the
  // settled table (one execution that writes nothing, the read part of a
  // level alone); the bound, one read of the dirty rows per execution at
  // their final (largest) number on the raw connection; and what the count
  // leaves out, the writes: the same folders made clean again (untimed) and
  // marked one level per statement, by id, on the raw connection. Then the
  // folders are made clean for the next round's climb.
  const int ROUNDS = 5;
  timing_t climb, settled, bound, writes, whole, small;
  for (int round = 0; round < ROUNDS; round++) {
    const int64_t runs0 = QUERY_USAGE[STATE_UPDATE_REMOTEPATH_CLIMB_DIRTYNESS_QUERY].calls;
    timing_t t = timing_start();
    if (state_remote_propagate_dirtyness(s, mp) != 0) die("state_remote_propagate_dirtyness");
    climb.keep_best(t);
    runs = QUERY_USAGE[STATE_UPDATE_REMOTEPATH_CLIMB_DIRTYNESS_QUERY].calls - runs0;

    t = timing_start();
    if (state_remote_propagate_dirtyness(s, mp) != 0) die("state_remote_propagate_dirtyness");
    settled.keep_best(t);

    must(sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr), raw, "begin");
    t = timing_start();
    for (int64_t k = 0; k < runs; k++) {
      if (sqlite3_step(count) != SQLITE_ROW) die("count");
      dirty = sqlite3_column_int64(count, 0);
      sqlite3_reset(count);
    }
    bound.keep_best(t);
    must(sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr), raw, "commit");

    must(sqlite3_exec(raw, "UPDATE remotepaths SET dirty = 0 WHERE filetype = 2", nullptr, nullptr, nullptr), raw,
         "clean folders");
    must(sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr), raw, "begin");
    t = timing_start();
    for (int level = LEVELS; level >= 1; level--) {
      sqlite3_bind_int64(mark, 1, folder_id(level, 0));
      sqlite3_bind_int64(mark, 2, folder_id(level, CHAINS - 1));
      must(sqlite3_step(mark), raw, "mark");
      sqlite3_reset(mark);
    }
    writes.keep_best(t);
    must(sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr), raw, "commit");
    must(sqlite3_exec(raw, "UPDATE remotepaths SET dirty = 0 WHERE filetype = 2", nullptr, nullptr, nullptr), raw,
         "clean folders");

    // For comparison, the climb's earlier form: one statement over the
    // parents of every dirty row, per level.
    must(sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr), raw, "begin");
    t = timing_start();
    do must(sqlite3_step(oneform), raw, "one-statement form");
    while (sqlite3_reset(oneform) == SQLITE_OK && sqlite3_changes(raw) > 0);
    whole.keep_best(t);
    must(sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr), raw, "commit");
    must(sqlite3_exec(raw, "UPDATE remotepaths SET dirty = 0 WHERE filetype = 2", nullptr, nullptr, nullptr), raw,
         "clean folders");
    // Each climb starts from an empty log, so that none pays another's checkpoint.
    must(sqlite3_exec(raw, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr), raw, "checkpoint");

    t = timing_start();
    if (state_remote_propagate_dirtyness(s2, mp) != 0) die("state_remote_propagate_dirtyness");
    small.keep_best(t);
    must(sqlite3_exec(raw2, "UPDATE remotepaths SET dirty = 0 WHERE filetype = 2", nullptr, nullptr, nullptr), raw2,
         "clean folders");
    must(sqlite3_exec(raw2, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr), raw2, "checkpoint");
  }
  sqlite3_finalize(mark);
  sqlite3_finalize(oneform);

  must(sqlite3_exec(raw, "UPDATE remotepaths SET pathcrc = NULL WHERE id != 0", nullptr, nullptr, nullptr), raw,
       "clearing path CRCs");
  t0 = now_s();
  if (state_fix_remote_pathcrc(s, mp) != 0) die("state_fix_remote_pathcrc");
  const double crcs = now_s() - t0;

  // Five excluded chains, and a folder three levels down in each included.
  char *at = opts.selsyncexcpaths;
  char *inc = opts.selsyncincpaths;
  for (int k = 0; k < 5; k++) {
    at += snprintf(at, 32, "c%d/", k * 200) + 1;
    inc += snprintf(inc, 32, "c%d/d2/d3/", k * 200) + 1;
  }
  t0 = now_s();
  if (state_fix_remote_exclusions(s, mp) != 0) die("state_fix_remote_exclusions");
  const double exclusions = now_s() - t0;

  benchmark::DoNotOptimize(dirty);
  printf("best of %d rounds, seconds by the wall clock / by CPU time of this thread\n", ROUNDS);
  printf("%-52s %8.3f / %.3f s (%lld executions, %lld dirty rows)\n", "state_remote_propagate_dirtyness",
         climb.wall, climb.cpu, static_cast<long long>(runs), static_cast<long long>(dirty));
  printf("%-52s %8.3f / %.3f s\n", "bound: count of dirty rows, once per execution", bound.wall, bound.cpu);
  printf("%-52s %8.2f / %.2fx (target <= 3)\n", "ratio (climb / bound)", climb.wall / bound.wall,
         climb.cpu / bound.cpu);
  printf("%-52s %8.3f / %.3f s\n", "  the same folders marked by id, one level a statement", writes.wall, writes.cpu);
  printf("%-52s %8.2f / %.2fx\n", "  ratio (those writes / bound)", writes.wall / bound.wall, writes.cpu / bound.cpu);
  printf("%-52s %8.2f / %.2fx\n", "  ratio (climb / (bound + those writes))", climb.wall / (bound.wall + writes.wall),
         climb.cpu / (bound.cpu + writes.cpu));
  printf("%-52s %8.3f / %.3f s (%.2f / %.2fx the bound)\n", "  earlier form: all dirty rows' parents per level",
         whole.wall, whole.cpu, whole.wall / bound.wall, whole.cpu / bound.cpu);
  printf("%-52s %8.3f / %.3f s (%.2fx one count by CPU)\n", "  one execution on the settled table", settled.wall,
         settled.cpu, settled.cpu / (bound.cpu / static_cast<double>(runs)));
  printf("%-52s %8.3f / %.3f s\n", "  the same climb in a table of 100,000 rows", small.wall, small.cpu);
  printf("%-52s %8.2f / %.2fx (target within 1.5)\n", "  ratio (1,000,000 rows / 100,000 rows)",
         climb.wall / small.wall, climb.cpu / small.cpu);
  printf("%-52s %10.3f s\n", "state_fix_remote_pathcrc from all-NULL", crcs);
  printf("%-52s %10.3f s\n", "state_fix_remote_exclusions, ten list entries", exclusions);
  sqlite3_finalize(count);
  sqlite3_close(raw);
  sqlite3_close(raw2);
  state_close(s2, mp);
  state_close(s, mp);
  if (system(("rm -rf '" + where.dir + "'").c_str()) != 0) return 1;
  return 0;
}
