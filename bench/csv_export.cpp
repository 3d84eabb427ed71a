// The CSV export of the remote trees: 100,000 and 1,000,000 remote files in
// 1,000 folders, split 9:1 between the main tree and the vault, exported by
// guiutil_generate_csv, and as the bound in the same run one raw SELECT of
// the same rows written with fprintf. Prints rows per second of both and
// the ratio (target at most 3). The export runs on the tray program's GUI
// thread, so the time for 100,000 rows is what the user waits.
// --rows=N runs one size only.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/opt_record.h"
#include "facade/guiutil.h"
#include "init.h"
#include "state/state.h"
#include "state/state_views.h"
#include "state_bench.h"

extern char **environ;

namespace {

const int64_t ROOT = 1, VAULT = 2, FOLDERS = 1000;

void exec(sqlite3 *db, const char *sql) {
  char *err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    fprintf(stderr, "%s: %s\n", sql, err ? err : "?");
    exit(1);
  }
}

// Folders 10..1009 (the first 900 in the main tree), files from 100000 on.
void fill(const std::string &dbfile, int64_t rows) {
  sqlite3 *db = nullptr;
  sqlite3_stmt *path = nullptr, *label = nullptr;
  if (sqlite3_open(dbfile.c_str(), &db) != SQLITE_OK) die("sqlite3_open");
  exec(db, "BEGIN; DELETE FROM remotepaths;");
  sqlite3_prepare_v2(db,
                     "INSERT INTO remotepaths (id, pid, filetype, labelid, size, active) VALUES (?, ?, ?, ?, ?, 1)",
                     -1, &path, nullptr);
  sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO labels (labelid, label) VALUES (?, ?)", -1, &label, nullptr);
  auto add = [&](int64_t id, int64_t pid, int type, const std::string &name, int64_t size) {
    sqlite3_bind_int64(label, 1, id);
    sqlite3_bind_text(label, 2, name.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(label) != SQLITE_DONE) die("insert label");
    sqlite3_reset(label);
    sqlite3_bind_int64(path, 1, id);
    sqlite3_bind_int64(path, 2, pid);
    sqlite3_bind_int(path, 3, type);
    sqlite3_bind_int64(path, 4, id);
    sqlite3_bind_int64(path, 5, size);
    if (sqlite3_step(path) != SQLITE_DONE) die("insert row");
    sqlite3_reset(path);
  };
  add(ROOT, 0, 2, "", 0);
  add(VAULT, 0, 2, "vault", 0);
  for (int64_t f = 0; f < FOLDERS; f++) add(10 + f, f < FOLDERS * 9 / 10 ? ROOT : VAULT, 2, "folder " + std::to_string(f), 0);
  for (int64_t i = 0; i < rows; i++)
    add(100000 + i, 10 + i % FOLDERS, 1, "a file named " + std::to_string(i) + ".txt", i * 7);
  sqlite3_finalize(path);
  sqlite3_finalize(label);
  exec(db, "COMMIT;");
  sqlite3_close(db);
}

// The bound: the same files in one query, one fprintf each.
double raw(const std::string &dbfile, const std::string &out) {
  sqlite3 *db = nullptr;
  sqlite3_stmt *st = nullptr;
  double t0 = now_s();
  FILE *f = fopen(out.c_str(), "w");
  if (!f || sqlite3_open(dbfile.c_str(), &db) != SQLITE_OK) die("raw open");
  sqlite3_prepare_v2(db, "SELECT r.id, l.label, r.size FROM remotepaths r JOIN labels l USING (labelid) "
                         "WHERE r.filetype = 1",
                     -1, &st, nullptr);
  while (sqlite3_step(st) == SQLITE_ROW)
    fprintf(f, "\"%s\",%" PRId64 ",%" PRId64 ",\"Zelvo\"\r\n", sqlite3_column_text(st, 1), static_cast<int64_t>(sqlite3_column_int64(st, 0)),
            static_cast<int64_t>(sqlite3_column_int64(st, 2)));
  sqlite3_finalize(st);
  sqlite3_close(db);
  fclose(f);
  return now_s() - t0;
}

int count_rows(void *ctx, state_info_t *, int, apr_pool_t *) {
  ++*static_cast<int64_t *>(ctx);
  return 0;
}

// The two tree dumps alone, with a filter that only counts: the share of
// the export that is the walk of state.db rather than the writing.
double dumps_only(state_t *s) {
  apr_pool_t *mp = nullptr;
  int64_t n = 0;
  apr_pool_create(&mp, nullptr);
  double t0 = now_s();
  if (state_dump_remote(s, "", ROOT, count_rows, &n, mp) != 0 || state_dump_remote(s, "", VAULT, count_rows, &n, mp) != 0)
    die("state_dump_remote");
  double t = now_s() - t0;
  apr_pool_destroy(mp);
  return t;
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<int64_t> sizes = {100000, 1000000};
  for (int i = 1; i < argc; i++)
    if (strncmp(argv[i], "--rows=", 7) == 0) sizes = {atoll(argv[i] + 7)};
  bench_scratch_t b = bench_scratch("csv", 1, argv, false);
  setenv("XDG_DATA_HOME", b.dir.c_str(), 1);
  std::string sync = b.dir + "/sync";
  if (mkdir(sync.c_str(), 0700) != 0) die("mkdir sync");
  static init_t iv;
  apr_pool_t *root = nullptr;
  const char *args[] = {"bench_csv_export", nullptr};
  if (init(1, args, const_cast<const char *const *>(environ), 0, nullptr, &iv, &root) != 0) die("init");
  snprintf(OPT->sharedfolder, sizeof OPT->sharedfolder, "%s", sync.c_str());
  OPT->rootsyncid = ROOT;
  OPT->websyncid = VAULT;
  std::string dbfile = std::string(iv.cfgdir) + "/state.db";
  for (int64_t rows : sizes) {
    fill(dbfile, rows);
    char path[4096];
    // Warm: each measurement reads the same rows from the page cache.
    double dump_s = dumps_only(iv.state);
    double t0 = now_s();
    if (guiutil_generate_csv(path, sizeof path, nullptr, nullptr) != 0) die("guiutil_generate_csv");
    double export_s = now_s() - t0;
    unlink(path);
    double raw_s = raw(dbfile, b.dir + "/raw.csv");
    printf("rows=%" PRId64 " export=%.3fs (%.0f rows/s) raw=%.3fs (%.0f rows/s) ratio=%.2f (target <= 3); "
           "tree dumps alone %.3fs\n",
           rows, export_s, rows / export_s, raw_s, rows / raw_s, export_s / raw_s, dump_s);
  }
  return 0;
}
