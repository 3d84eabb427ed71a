// The queue operations at scale: 1,000,000 local and 1,000,000 remote tree
// rows, 100,000 queued uploads and 100,000 queued downloads. Measures one
// refill cycle of the upload queue (pending fetch, schedule of what came back,
// done of it) and one trim of each queue through the state store, and the same
// SQL in the same transactions on a raw connection set up like the handle's
// (same pragmas, cache size included). Prints the time per cycle
// and per trim and the engine/raw ratios (target: at most 1.3).
//
// Usage: bench_state_queues [TEMPLATE_STATE_DB]; runs in a temporary directory
// under the current one.
#include <apr_general.h>
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/log.h"
#include "state/state.h"
#include "state_bench.h"

static const int TREE_ROWS = 1000 * 1000;
static const int QUEUED = 100 * 1000;
static const int CYCLES = 12;  // per side and round
static const int ROUNDS = 4;

static void exec(sqlite3 *db, const std::string &sql) {
  char *err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    fprintf(stderr, "%s: %s\n", sql.c_str(), err ? err : "");
    exit(1);
  }
}

// The tree: local ids 1..N in folders of 100 (every 100th id is a folder),
// remote ids 1..N the same way. Local file k has content 2k, remote file k
// content 2k + 1, so no content is on both sides. Queued uploads are local
// files, queued downloads remote files; sizes: mostly small, some medium, a
// few large, like a first sync.
static void fill(sqlite3 *db) {
  const std::string n = std::to_string(TREE_ROWS);
  const std::string ids = "WITH RECURSIVE c(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM c WHERE k < " + n + ") ";
  exec(db, "BEGIN");
  exec(db, "INSERT INTO labels (labelid, label) VALUES (1, 'f')");
  exec(db, ids + "INSERT INTO localpaths (id, pid, filetype, labelid, size, device, inode, mtime, pathcrc, dirty, "
                 "shortdigest) SELECT k, (k / 100) * 100, CASE WHEN k % 100 = 0 THEN 2 ELSE 1 END, 1, "
                 "CASE WHEN k % 97 = 0 THEN 1000000 WHEN k % 9973 = 0 THEN 60000000 ELSE 5000 END, 1, k, 1000, "
                 "k * 7919, 1, CASE WHEN k % 100 = 0 THEN 0 ELSE 2 * k END FROM c");
  exec(db, ids + "INSERT INTO remotepaths (id, pid, filetype, labelid, blobid, size, active, pathcrc, dirty, "
                 "shortdigest) SELECT k, (k / 100) * 100, CASE WHEN k % 100 = 0 THEN 2 ELSE 1 END, 1, 0, "
                 "CASE WHEN k % 97 = 0 THEN 1000000 WHEN k % 9973 = 0 THEN 60000000 ELSE 5000 END, 1, "
                 "k * 7919, 1, CASE WHEN k % 100 = 0 THEN 0 ELSE 2 * k + 1 END FROM c");
  // Every file among the first ids until QUEUED entries are queued.
  exec(db, "INSERT INTO upqueue (shortdigest, id, size) SELECT shortdigest, id, size FROM localpaths "
           "WHERE filetype = 1 ORDER BY id LIMIT " + std::to_string(QUEUED));
  exec(db, "INSERT INTO downqueue (shortdigest, id, size) SELECT shortdigest, id, size FROM remotepaths "
           "WHERE filetype = 1 ORDER BY id LIMIT " + std::to_string(QUEUED));
  exec(db, "COMMIT");
}

// A raw prepared statement of catalogue entry qid, kept across calls.
struct raw_t {
  sqlite3 *db;
  std::vector<sqlite3_stmt *> stmts = std::vector<sqlite3_stmt *>(STATE_STMTCACHE_SLOTS, nullptr);
  sqlite3_stmt *get(int qid) {
    if (!stmts[qid] && sqlite3_prepare_v2(db, state_autogen_entry(qid)->sql, -1, &stmts[qid], nullptr) != SQLITE_OK)
      die("prepare");
    sqlite3_reset(stmts[qid]);
    sqlite3_clear_bindings(stmts[qid]);
    return stmts[qid];
  }
  void finish() {
    for (sqlite3_stmt *st : stmts) sqlite3_finalize(st);
  }
};

static void raw_step_done(sqlite3_stmt *st) {
  if (sqlite3_step(st) != SQLITE_DONE) die("raw step");
}

// The raw refill: the three class reads (every column read, texts copied, as
// the engine's records do), then the status change and the delete per queue id,
// each in its own transaction.
static void raw_cycle(raw_t *raw, std::vector<int64_t> *got, std::vector<int64_t> *ids, std::string *scratch) {
  got->clear();
  ids->clear();
  exec(raw->db, "BEGIN");
  for (int qid : {STATE_SELECT_UPQUEUE_PENDING_SMALL_QUERY, STATE_SELECT_UPQUEUE_PENDING_MEDIUM_QUERY,
                  STATE_SELECT_UPQUEUE_PENDING_LARGE_QUERY}) {
    sqlite3_stmt *st = raw->get(qid);
    while (sqlite3_step(st) == SQLITE_ROW) {
      int64_t sum = 0;
      for (int c = 0; c < sqlite3_column_count(st); c++) {
        if (sqlite3_column_type(st, c) == SQLITE_TEXT) {
          scratch->assign(reinterpret_cast<const char *>(sqlite3_column_text(st, c)));
        } else {
          sum += sqlite3_column_int64(st, c);
        }
      }
      benchmark::DoNotOptimize(sum);
      got->push_back(sqlite3_column_int64(st, 0));
      ids->push_back(sqlite3_column_int64(st, 2));
    }
    sqlite3_reset(st);
  }
  exec(raw->db, "COMMIT");
  exec(raw->db, "BEGIN");
  for (int64_t q : *got) {
    sqlite3_stmt *st = raw->get(STATE_UPDATE_UPQUEUE_QUEUESTATUS_BY_QUEUEID_QUERY);
    sqlite3_bind_int64(st, sqlite3_bind_parameter_index(st, ":queuestatus__int64"), 1);
    sqlite3_bind_int64(st, sqlite3_bind_parameter_index(st, ":queueid__int64"), q);
    raw_step_done(st);
  }
  exec(raw->db, "COMMIT");
  exec(raw->db, "BEGIN");
  for (int64_t q : *got) {
    sqlite3_stmt *st = raw->get(STATE_DELETE_UPQUEUE_BY_QUEUEID_QUERY);
    sqlite3_bind_int64(st, sqlite3_bind_parameter_index(st, ":queueid__int64"), q);
    raw_step_done(st);
  }
  exec(raw->db, "COMMIT");
}

static void raw_trim(raw_t *raw, int qid) {
  exec(raw->db, "BEGIN");
  raw_step_done(raw->get(qid));
  exec(raw->db, "COMMIT");
}

static void engine_cycle(state_t *s, std::vector<int64_t> *got, std::vector<int64_t> *treeids, apr_pool_t *parent) {
  apr_pool_t *mp = nullptr;
  apr_array_header_t *arr = nullptr, *ids = nullptr;
  apr_pool_create(&mp, parent);
  if (state_fetch_upqueue_pending(s, &arr, mp) != 0) die("pending fetch");
  ids = apr_array_make(mp, arr->nelts, sizeof(apr_int64_t));
  got->clear();
  treeids->clear();
  for (int k = 0; k < arr->nelts; k++) {
    const state_info_t *i = APR_ARRAY_IDX(arr, k, state_info_t *);
    APR_ARRAY_PUSH(ids, apr_int64_t) = i->queueid;
    got->push_back(i->queueid);
    treeids->push_back(i->id);
  }
  if (state_schedule_upqueue(s, ids, mp) != 0) die("schedule");
  if (state_done_upqueue(s, ids, mp) != 0) die("done");
  apr_pool_destroy(mp);
}

int main(int argc, char **argv) {
  apr_initialize();
  LOG_TO_STDERR = 0;
  const bench_scratch_t where = bench_scratch("state-queues", argc, argv, true);
  const std::string &dir = where.dir, &dbfile = where.dbfile;

  raw_t raw;
  if (sqlite3_open_v2(dbfile.c_str(), &raw.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
    die("open");
  double t0 = now_s();
  fill(raw.db);
  printf("%-44s %10.1f s\n", "fill (1,000,000 + 1,000,000 rows, 2 x 100,000 queued)", now_s() - t0);
  sqlite3_stmt *cache[STATE_STMTCACHE_SLOTS] = {};
  if (state_enable_rt(raw.db, cache) != 0 || state_enable_fk(raw.db, cache) != 0 ||
      state_increase_cache_size(raw.db, cache) != 0)
    die("pragmas");
  state_stmt_cache_clear(cache);

  apr_pool_t *mp = nullptr;
  apr_pool_create(&mp, nullptr);
  global_options_t opts = {};
  state_t *s = nullptr;
  if (state_create(&s, dbfile.c_str(), (dbfile + ".lock").c_str(), &opts, mp) != 0) die("state_create");
  state_set_linger_open(s, 60);

  // Puts the entries a cycle finished back, outside the timing, so that
  // every cycle sees a queue of the same length.
  std::vector<int64_t> got, treeids;
  std::string scratch;
  sqlite3_stmt *reinsert = nullptr;
  if (sqlite3_prepare_v2(raw.db, "INSERT INTO upqueue (shortdigest, id, size) SELECT shortdigest, id, size "
                                 "FROM localpaths WHERE id = ?", -1, &reinsert, nullptr) != SQLITE_OK)
    die("prepare");
  auto requeue = [&](int64_t *ids_seen) {
    exec(raw.db, "BEGIN");
    for (int64_t id : treeids) {
      sqlite3_reset(reinsert);
      sqlite3_bind_int64(reinsert, 1, id);
      raw_step_done(reinsert);
    }
    exec(raw.db, "COMMIT");
    *ids_seen += static_cast<int64_t>(got.size());
  };

  double best_engine = 1e9, best_raw = 1e9, best_etrim[2] = {1e9, 1e9}, best_rtrim[2] = {1e9, 1e9};
  int64_t handled = 0;
  for (int round = 0; round < ROUNDS; round++) {
    double te = 0, tr = 0;
    for (int c = 0; c < CYCLES; c++) {
      double a = now_s();
      engine_cycle(s, &got, &treeids, mp);
      double b = now_s();
      te += b - a;
      if (got.size() < 1000) die("engine cycle fetched too little");
      requeue(&handled);
      a = now_s();
      raw_cycle(&raw, &got, &treeids, &scratch);
      tr += now_s() - a;
      if (got.size() < 1000) die("raw cycle fetched too little");
      requeue(&handled);
    }
    best_engine = std::min(best_engine, te / CYCLES);
    best_raw = std::min(best_raw, tr / CYCLES);
    for (int q = 0; q < 2; q++) {
      int qid = q == 0 ? STATE_DELETE_UPQUEUE_SURPLUS_QUERY : STATE_DELETE_DOWNQUEUE_SURPLUS_QUERY;
      // Alternating which side goes first, so neither always finds the other's pages cached.
      for (int side = 0; side < 2; side++) {
        double a = now_s();
        if ((side + round) % 2 == 0) {
          if (state_trim_ioqueue(q, s, mp) != 0) die("trim");
          best_etrim[q] = std::min(best_etrim[q], now_s() - a);
        } else {
          raw_trim(&raw, qid);
          best_rtrim[q] = std::min(best_rtrim[q], now_s() - a);
        }
      }
    }
  }
  benchmark::DoNotOptimize(handled);
  std::string left = "";
  {
    sqlite3_stmt *st = nullptr;
    sqlite3_prepare_v2(raw.db, "SELECT (SELECT COUNT(*) FROM upqueue), (SELECT COUNT(*) FROM downqueue)", -1, &st,
                       nullptr);
    if (sqlite3_step(st) == SQLITE_ROW)
      left = std::to_string(sqlite3_column_int64(st, 0)) + " / " + std::to_string(sqlite3_column_int64(st, 1));
    sqlite3_finalize(st);
  }

  printf("%-44s %10.2f ms\n", "refill cycle, engine (fetch+schedule+done)", best_engine * 1000);
  printf("%-44s %10.2f ms\n", "refill cycle, raw SQL", best_raw * 1000);
  printf("%-44s %10.2fx (target <= 1.3)\n", "refill cycle ratio engine / raw", best_engine / best_raw);
  const char *names[2] = {"upqueue", "downqueue"};
  for (int q = 0; q < 2; q++) {
    printf("%-44s %10.2f ms\n", (std::string("trim ") + names[q] + ", engine").c_str(), best_etrim[q] * 1000);
    printf("%-44s %10.2f ms\n", (std::string("trim ") + names[q] + ", raw SQL").c_str(), best_rtrim[q] * 1000);
    printf("%-44s %10.2fx (target <= 1.3)\n", (std::string("trim ") + names[q] + " ratio engine / raw").c_str(),
           best_etrim[q] / best_rtrim[q]);
  }
  printf("%-44s %13s\n", "entries left queued (up / down)", left.c_str());

  state_close(s, mp);
  sqlite3_finalize(reinsert);
  raw.finish();
  sqlite3_close(raw.db);
  if (system(("rm -rf '" + dir + "'").c_str()) != 0) return 1;
  return 0;
}
