// The locked-operation wrapper against a bare transaction: operations per
// second of one read of a remote row by id through the standard wrapper at
// linger 60 s, and of the same prepared statement between BEGIN and COMMIT on
// a raw connection. Prints both, their ratio (the wrapper should stay below
// 2x), and for information the rate at linger -1, where every operation opens,
// sets the pragmas and prepares again (the tray program's way).
#include <apr_general.h>
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/log.h"
#include "state/state.h"
#include "state_bench.h"

static const int ROWS = 1000;
static const double SECONDS = 1.0;  // per measurement
static const int ROUNDS = 3;


static int read_row_locked(state_t *s, int64_t id, int64_t *sum, apr_pool_t *) {
  state_select_remotepath_by_id_resp_t r;
  STATE_ASSERT_LOCKED(s);
  if (QGET_VA(select_remotepath_by_id, &r, s, id) != 0) return 1;
  *sum += r.size;
  return 0;
}

// Operations per second of a and of b, measured in alternating batches of
// 1,000 over about SECONDS each, so that both see the same machine noise.
template <typename A, typename B>
static void rates(A a, B b, double *ra, double *rb) {
  int64_t n = 0;
  double ta = 0, tb = 0;
  while (ta + tb < 2 * SECONDS) {
    double t0 = now_s();
    for (int k = 0; k < 1000; k++) a(n + k);
    double t1 = now_s();
    for (int k = 0; k < 1000; k++) b(n + k);
    tb += now_s() - t1;
    ta += t1 - t0;
    n += 1000;
  }
  *ra = n / ta;
  *rb = n / tb;
}

int main(int argc, char **argv) {
  apr_initialize();
  LOG_TO_STDERR = 0;
  const bench_scratch_t where = bench_scratch("state-wrapper", argc, argv, true);
  const std::string &dir = where.dir, &dbfile = where.dbfile;

  apr_pool_t *mp = nullptr;
  apr_pool_create(&mp, nullptr);
  global_options_t opts = {};
  state_t *s = nullptr;
  if (state_create(&s, dbfile.c_str(), (dbfile + ".lock").c_str(), &opts, mp) != 0) die("state_create");

  sqlite3 *raw = nullptr;
  sqlite3_stmt *cache[STATE_STMTCACHE_SLOTS] = {};
  if (sqlite3_open_v2(dbfile.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
    die("open");
  if (state_begin_transaction(raw, cache) != 0) die("begin");
  for (int i = 1; i <= ROWS; i++)
    if (state_insert_or_replace_remotepath(raw, cache, i, 0, 1, 0, i, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0) != 0)
      die("insert");
  if (state_end_transaction(raw, cache) != 0) die("commit");

  int64_t sum = 0;
  auto wrapped = [&](int64_t n) {
    if (STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, read_row_locked(s, 1 + n % ROWS, &sum, mp)) != 0) die("wrapped read");
  };
  auto bare = [&](int64_t n) {
    state_select_remotepath_by_id_resp_t r;
    if (state_begin_transaction(raw, cache) != 0) die("begin");
    if (state_select_remotepath_by_id(raw, cache, &r, 1 + n % ROWS) != 0) die("raw read");
    sum += r.size;
    sqlite3_reset(cache[STATE_SELECT_REMOTEPATH_BY_ID_QUERY]);
    if (state_end_transaction(raw, cache) != 0) die("commit");
  };

  double best[3] = {0, 0, 0};
  for (int round = 0; round < ROUNDS; round++) {
    double w = 0, b = 0, t = 0, unused = 0;
    state_set_linger_open(s, 60);
    rates(wrapped, bare, &w, &b);
    state_set_linger_open(s, -1);
    rates(wrapped, bare, &t, &unused);
    if (w > best[0]) best[0] = w;
    if (b > best[1]) best[1] = b;
    if (t > best[2]) best[2] = t;
  }
  benchmark::DoNotOptimize(sum);
  printf("%-52s %12.0f ops/s\n", "wrapper, linger 60 s", best[0]);
  printf("%-52s %12.0f ops/s\n", "raw BEGIN / read / COMMIT", best[1]);
  printf("%-52s %12.2fx\n", "cost of the wrapper (raw rate / wrapper rate)", best[1] / best[0]);
  printf("%-52s %12.0f ops/s\n", "wrapper, linger -1 (open and prepare every time)", best[2]);

  state_close(s, mp);
  state_stmt_cache_clear(cache);
  sqlite3_close(raw);
  if (system(("rm -rf '" + dir + "'").c_str()) != 0) return 1;
  return 0;
}
