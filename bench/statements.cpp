// The generated statement layer against the same SQL run through raw
// sqlite3_prepare/step: 100,000 remote rows inserted in one transaction, then
// read back by id and by parent. Prints the times and the ratios; the layer
// should stay within 1.3x of raw SQLite.
#include <apr_general.h>
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/log.h"
#include "state_autogen.h"

// Every round opens two new copies of the template, one driven through the generated functions and
// one through plain SQLite calls. The inserts must come first, since both read tests work on the
// rows they leave. The read functions return the sum of the sizes they saw, which main compares to
// prove that both sides did the same work. The shortest time of each test over the rounds goes
// into the table.
static const int ROWS = 100000;
static const int PARENTS = 1000;
static const int ROUNDS = 4;

// The cached statements are compiled for this db, so a cache must not be shared between
// connections.
struct bench_db_t {
  sqlite3 *db = nullptr;
  sqlite3_stmt *cache[STATE_STMTCACHE_SLOTS] = {};
};

static double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Pass nullptr for db when the failure has no connection behind it; otherwise SQLite's latest
// error on db is printed.
static void die(const char *what, sqlite3 *db) {
  fprintf(stderr, "%s failed: %s\n", what, db ? sqlite3_errmsg(db) : "");
  exit(1);
}

static void open_copy(bench_db_t *b, const std::string &tmpl, const std::string &path) {
  std::string cmd = "cp '" + tmpl + "' '" + path + "'";
  if (system(cmd.c_str()) != 0) die("copy of the template", nullptr);
  // SQLite normally hands back a handle even when opening fails, which lets die read the message
  // from it.
  if (sqlite3_open_v2(path.c_str(), &b->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
    die("open", b->db);
  // Both sides get the same settings, so the ratio compares the calls and not the configuration.
  if (state_enable_rt(b->db, b->cache) || state_enable_fk(b->db, b->cache) || state_increase_cache_size(b->db, b->cache))
    die("pragmas", b->db);
}

static void exec(sqlite3 *db, const char *sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) die(sql, db);
}

// Spreads the rows evenly, 100 to a parent: row 1 goes to 1000001, row 1000 to 1000000. Parent ids
// lie above the row ids 1 to 100000, so no row is its own parent.
static int64_t pid_of(int i) { return 1000000 + i % PARENTS; }

// ---- the generated layer ----

static void gen_insert(bench_db_t *b) {
  exec(b->db, "BEGIN");
  for (int i = 1; i <= ROWS; i++)
    if (state_insert_or_replace_remotepath(b->db, b->cache, i, pid_of(i), 1, 0, i * 10, i, 0644, 1, i, 2, 128, 1,
                                           i * 7, 0, i, 0) != 0)
      die("insert", b->db);
  exec(b->db, "COMMIT");
}

static int64_t gen_by_id(bench_db_t *b) {
  int64_t sum = 0;
  state_select_remotepath_by_id_resp_t r;
  for (int i = 1; i <= ROWS; i++) {
    if (state_select_remotepath_by_id(b->db, b->cache, &r, i) != 0) die("read by id", b->db);
    sum += r.size;
  }
  return sum;
}

static int64_t gen_by_pid(bench_db_t *b) {
  int64_t sum = 0;
  state_select_remotepath_by_pid_resp_t r;
  for (int p = 0; p < PARENTS; p++) {
    sqlite3_stmt *stmt = nullptr;
    int found = 0;
    // The init call binds the parent and hands out the statement; each step fills r and clears
    // found after the last row. A failing step also ends the loop, and the short sum then shows up
    // in main's comparison.
    if (state_select_remotepath_by_pid_init(&stmt, b->db, b->cache, 1000000 + p) != 0) die("init", b->db);
    while (state_select_remotepath_by_pid_step(&r, &found, stmt) == 0 && found) sum += r.size;
  }
  return sum;
}

// ---- raw SQLite: the same SQL, prepared once, bound by position ----

static sqlite3_stmt *raw_prepare(sqlite3 *db, int qid) {
  sqlite3_stmt *s = nullptr;
  if (sqlite3_prepare_v2(db, state_autogen_entry(qid)->sql, -1, &s, nullptr) != SQLITE_OK) die("prepare", db);
  return s;
}

static void raw_insert(bench_db_t *b) {
  sqlite3_stmt *s = raw_prepare(b->db, STATE_INSERT_OR_REPLACE_REMOTEPATH_QUERY);
  exec(b->db, "BEGIN");
  for (int i = 1; i <= ROWS; i++) {
    // Same values in the same order as in gen_insert; v[k] goes to parameter k + 1 because SQLite
    // counts parameters from 1.
    const int64_t v[16] = {i, pid_of(i), 1, 0, i * 10, i, 0644, 1, i, 2, 128, 1, i * 7, 0, i, 0};
    sqlite3_reset(s);
    for (int k = 0; k < 16; k++) sqlite3_bind_int64(s, k + 1, v[k]);
    if (sqlite3_step(s) != SQLITE_DONE) die("raw insert", b->db);
  }
  exec(b->db, "COMMIT");
  sqlite3_finalize(s);
}

// Reads a view row the way a caller of raw SQLite would: every column.
static int64_t raw_row(sqlite3_stmt *s) {
  int64_t size = 0;
  const char *texts = nullptr;
  for (int c = 0; c < 34; c++) {
    if (c == 1 || (c >= 21 && c <= 23) || c == 29)
      texts = reinterpret_cast<const char *>(sqlite3_column_text(s, c));
    else if (c == 6)
      size = sqlite3_column_int64(s, c);
    else
      benchmark::DoNotOptimize(sqlite3_column_int64(s, c));
  }
  benchmark::DoNotOptimize(texts);
  return size;
}

static int64_t raw_by_id(bench_db_t *b) {
  sqlite3_stmt *s = raw_prepare(b->db, STATE_SELECT_REMOTEPATH_BY_ID_QUERY);
  int64_t sum = 0;
  for (int i = 1; i <= ROWS; i++) {
    // A statement that has returned a row accepts no new binding until it is reset.
    sqlite3_reset(s);
    sqlite3_bind_int64(s, 1, i);
    if (sqlite3_step(s) != SQLITE_ROW) die("raw read by id", b->db);
    sum += raw_row(s);
  }
  sqlite3_finalize(s);
  return sum;
}

static int64_t raw_by_pid(bench_db_t *b) {
  sqlite3_stmt *s = raw_prepare(b->db, STATE_SELECT_REMOTEPATH_BY_PID_QUERY);
  int64_t sum = 0;
  for (int p = 0; p < PARENTS; p++) {
    sqlite3_reset(s);
    sqlite3_bind_int64(s, 1, 1000000 + p);
    while (sqlite3_step(s) == SQLITE_ROW) sum += raw_row(s);
  }
  sqlite3_finalize(s);
  return sum;
}

int main(int argc, char **argv) {
  apr_initialize();
  LOG_TO_STDERR = 0;
  char exe[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) die("readlink", nullptr);
  // readlink writes no terminating zero; the byte for it was kept free above.
  exe[n] = '\0';
  std::string dir = exe;
  dir = dir.substr(0, dir.rfind('/'));
  std::string tmpl = argc > 1 ? argv[1] : dir + "/../Resources/state.db";
  // The process id keeps the copies of two simultaneous runs apart.
  std::string base = "./bench-statements-" + std::to_string(getpid());

  double best[6] = {1e9, 1e9, 1e9, 1e9, 1e9, 1e9};
  for (int round = 0; round < ROUNDS; round++) {
    bench_db_t g, r;
    open_copy(&g, tmpl, base + "-gen.db");
    open_copy(&r, tmpl, base + "-raw.db");
    // Each pair runs in both orders over the rounds, so neither side gains
    // from going second (warm page cache, grown files).
    bool genfirst = round % 2 == 0;
    double t[6];
    int64_t sums[6];
    // The function must return a value for sums, which is why the insert lambdas below return 0.
    auto timed = [&](int slot, auto fn) {
      double start = now_s();
      sums[slot] = fn();
      t[slot] = now_s() - start;
    };
    // The generated side's results land in slot and the raw side's in slot + 1, whichever runs
    // first.
    auto pair = [&](int slot, auto genfn, auto rawfn) {
      if (genfirst) {
        timed(slot, genfn);
        timed(slot + 1, rawfn);
      } else {
        timed(slot + 1, rawfn);
        timed(slot, genfn);
      }
    };
    pair(0, [&] { gen_insert(&g); return int64_t(0); }, [&] { raw_insert(&r); return int64_t(0); });
    pair(2, [&] { return gen_by_id(&g); }, [&] { return raw_by_id(&r); });
    pair(4, [&] { return gen_by_pid(&g); }, [&] { return raw_by_pid(&r); });
    // Reading by id and by parent covers the same 100,000 rows, so all four sums must agree: 10
    // times the sum of 1 to 100,000, or 50,000,500,000.
    if (sums[2] != sums[3] || sums[4] != sums[5] || sums[2] != sums[4]) die("the two sides read different rows", nullptr);
    for (int k = 0; k < 6; k++) best[k] = t[k] < best[k] ? t[k] : best[k];
    state_stmt_cache_clear(g.cache);
    sqlite3_close(g.db);
    sqlite3_close(r.db);
    // The companion files may not exist, so the result of unlink is ignored.
    for (const char *suffix : {"-gen.db", "-raw.db", "-gen.db-wal", "-raw.db-wal", "-gen.db-shm", "-raw.db-shm"})
      unlink((base + suffix).c_str());
  }
  const char *names[3] = {"insert 100000 rows, one transaction", "read each row by id", "read all rows by parent"};
  printf("%-40s %10s %10s %7s\n", "", "generated", "raw", "ratio");
  // Times this time, so the generated side goes on top: 0.130 s against 0.100 s prints 1.30x.
  for (int k = 0; k < 3; k++)
    printf("%-40s %9.3fs %9.3fs %6.2fx\n", names[k], best[2 * k], best[2 * k + 1], best[2 * k] / best[2 * k + 1]);
  return 0;
}
