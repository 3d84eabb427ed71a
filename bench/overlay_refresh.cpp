// The badge refresh after a reconcile pass, over a full overlay table
// (1,048,576 entries, every bucket used to its end) of which 10,000 entries
// were shown lately and map to rows of a state database of 100,000 local
// rows (their badges right, so the list stays empty). Times
// sync_refresh_icons against its bound, a plain scan of the mapped table
// followed by the same 10,000 lookups through the generated statement on a
// raw connection, and prints the ratio (target at most 1.3) and the time of
// the scan alone (no entry shown lately). Then measures the CPU share of the
// status monitor's JSON mode over 10 s.
#include <apr_general.h>
#include <apr_strings.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/log.h"
#include "state/state.h"
#include "state/state_views.h"
#include "state_bench.h"
#include "sync.h"

extern char **environ;

static const int ROWS = 100000;
static const int ACTIVE = 10000;
static const int ROUNDS = 5;

// CPU seconds (user and system) of a process so far.
static double cpu_seconds(pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  FILE *f = fopen(path, "r");
  if (!f) return -1;
  char buf[2048];
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  buf[n] = '\0';
  const char *p = strrchr(buf, ')');
  unsigned long utime = 0, stime = 0;
  if (!p || sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2) return -1;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

int main(int argc, char **argv) {
  apr_initialize();
  LOG_TO_STDERR = 0;
  const bench_scratch_t where = bench_scratch("overlay-refresh", argc, argv, true);
  const std::string &dir = where.dir, &dbfile = where.dbfile;
  apr_pool_t *mp = nullptr;
  apr_pool_create(&mp, nullptr);
  global_options_t opts = {};
  state_t *s = nullptr;
  if (state_create(&s, dbfile.c_str(), (dbfile + ".lock").c_str(), &opts, mp) != 0) die("state_create");
  state_set_linger_open(s, 600);

  sqlite3 *raw = nullptr;
  sqlite3_stmt *cache[STATE_STMTCACHE_SLOTS] = {};
  if (sqlite3_open_v2(dbfile.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
    die("open");
  if (state_enable_rt(raw, cache) != 0 || state_enable_fk(raw, cache) != 0 || state_increase_cache_size(raw, cache) != 0)
    die("pragmas");
  // Clean local files at the root, path CRCs 1 to ROWS.
  const std::string fill = "INSERT INTO labels (labelid, label) WITH RECURSIVE r(k) AS (SELECT 1 UNION ALL SELECT k + 1 "
                           "FROM r WHERE k < " + std::to_string(ROWS) + ") SELECT k, 'file-' || k FROM r;"
                           "INSERT INTO localpaths (id, pid, filetype, labelid, pathcrc, dirty) WITH RECURSIVE "
                           "r(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM r WHERE k < " + std::to_string(ROWS) +
                           ") SELECT k, 0, 1, k, k, 0 FROM r;";
  if (sqlite3_exec(raw, fill.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) die("rows");

  // The table: every entry used; ACTIVE of them, spread over all buckets,
  // shown now with the badge they have (1, in sync).
  const int64_t now = apr_time_sec(apr_time_now());
  const std::string table = dir + "/" OVERLAY_MMAP_NAME;
  std::vector<overlay_state_entry_t> entries(OVERLAY_BUCKETS * OVERLAY_BUCKET_ENTRIES);
  auto write_table = [&](bool active) {
    const size_t stride = entries.size() / ACTIVE;
    for (size_t k = 0; k < entries.size(); k++) {
      const bool recent = active && k % stride == 0 && k / stride < ACTIVE;
      entries[k].pathcrc = k % ROWS + 1;
      entries[k].seconds = static_cast<uint32_t>(recent ? now : now - 100000);
      entries[k].status = 1;
    }
    int fd = open(table.c_str(), O_RDWR | O_CREAT, 0600);
    if (fd < 0 || pwrite(fd, entries.data(), OVERLAY_MMAP_SIZE, 0) != OVERLAY_MMAP_SIZE) die("table");
    close(fd);
  };
  write_table(true);

  init_t iv;
  memset(&iv, 0, sizeof iv);
  iv.state = s;
  iv.defaults = &opts;
  apr_pool_t *round = nullptr;
  apr_pool_create(&round, mp);
  auto refresh = [&]() {
    apr_pool_clear(round);
    double t0 = now_s();
    if (sync_refresh_icons(&iv, round) != 0) die("sync_refresh_icons");
    return now_s() - t0;
  };
  int fd = open(table.c_str(), O_RDONLY);
  const overlay_state_entry_t *map = static_cast<const overlay_state_entry_t *>(
      mmap(nullptr, OVERLAY_MMAP_SIZE, PROT_READ, MAP_SHARED, fd, 0));
  if (map == MAP_FAILED) die("mmap");
  int64_t sum = 0;
  auto bound = [&]() {
    double t0 = now_s();
    std::vector<const overlay_state_entry_t *> active;
    active.reserve(1000);
    for (int b = 0; b < OVERLAY_BUCKETS; b++)
      for (int j = 0; j < OVERLAY_BUCKET_ENTRIES; j++) {
        const overlay_state_entry_t *e = map + b * OVERLAY_BUCKET_ENTRIES + j;
        if (e->seconds == 0) break;
        if (now - static_cast<int32_t>(e->seconds) < OVERLAY_ACTIVE_SECONDS) active.push_back(e);
      }
    if (state_begin_transaction(raw, cache) != 0) die("begin");
    for (const overlay_state_entry_t *e : active) {
      state_select_overlay_by_pathcrc_resp_t r;
      if (state_select_overlay_by_pathcrc(raw, cache, &r, static_cast<int64_t>(e->pathcrc)) != 0) die("lookup");
      sum += r.dirty;
    }
    sqlite3_reset(cache[STATE_SELECT_OVERLAY_BY_PATHCRC_QUERY]);
    if (state_end_transaction(raw, cache) != 0) die("commit");
    sum += static_cast<int64_t>(active.size());
    return now_s() - t0;
  };

  double best_refresh = 1e9, best_bound = 1e9, best_scan = 1e9;
  for (int k = 0; k < ROUNDS; k++) {
    double a = refresh(), b = bound();
    if (a < best_refresh) best_refresh = a;
    if (b < best_bound) best_bound = b;
  }
  write_table(false);
  for (int k = 0; k < ROUNDS; k++) {
    double a = refresh();
    if (a < best_scan) best_scan = a;
  }
  benchmark::DoNotOptimize(sum);
  printf("%-58s %10.2f ms\n", "sync_refresh_icons, 10,000 recent entries", best_refresh * 1e3);
  printf("%-58s %10.2f ms\n", "scan of the mapping + 10,000 raw lookups", best_bound * 1e3);
  printf("%-58s %10.2fx (target <= 1.3)\n", "refresh / bound", best_refresh / best_bound);
  printf("%-58s %10.2f ms\n", "sync_refresh_icons, no recent entry (the scan)", best_scan * 1e3);
  fflush(stdout);
  munmap(const_cast<overlay_state_entry_t *>(map), OVERLAY_MMAP_SIZE);
  close(fd);
  state_close(s, mp);
  state_stmt_cache_clear(cache);
  sqlite3_close(raw);

  // The monitor in JSON mode: the worker program's readshm.exe when built,
  // else the probe's copy of it, on a configuration of its own.
  char exe[PATH_MAX];
  ssize_t len = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (len <= 0) die("readlink");
  exe[len] = '\0';
  const std::string bindir = std::string(exe).substr(0, std::string(exe).rfind('/')) + "/../bin";
  const std::string worker = bindir + "/zelvo-worker.exe", probe = bindir + "/zelvo-probe";
  const std::string out = dir + "/status.json";
  setenv("ZELVO_CONF_DIR", (dir + "/monitor").c_str(), 1);
  std::vector<const char *> args;
  if (access(worker.c_str(), X_OK) == 0)
    args = {worker.c_str(), "readshm.exe", out.c_str(), nullptr};
  else
    args = {probe.c_str(), "readshm", out.c_str(), nullptr};
  pid_t pid = 0;
  posix_spawn_file_actions_t quiet;  // its log lines stay off this output
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  if (posix_spawn(&pid, args[0], &quiet, nullptr, const_cast<char *const *>(args.data()), environ) != 0)
    die("posix_spawn");
  posix_spawn_file_actions_destroy(&quiet);
  sleep(2);  // past its start-up
  const double c0 = cpu_seconds(pid), t0 = now_s();
  sleep(10);
  const double c1 = cpu_seconds(pid), t1 = now_s();
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  if (c0 < 0 || c1 < 0) die("the monitor's CPU time");
  printf("%-58s %10.1f %%\n", "status monitor, JSON mode: CPU share over 10 s", 100 * (c1 - c0) / (t1 - t0));

  if (system(("rm -rf '" + dir + "'").c_str()) != 0) return 1;
  return 0;
}
