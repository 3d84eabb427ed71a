// One expansion of the selective-sync tree: a remote folder with 1,000
// subfolders of 10 subfolders each, the same folders on disk, through
// guiutil_selsync_fetch_kids, against its bound in the same run: the one
// grandkids statement on a raw connection plus opendir/readdir of the 1,001
// folders. Prints both in milliseconds (best of alternating rounds) and
// their ratio (target at most 2). The expansion runs on the GUI thread, so
// its own time matters too.
#include <apr_general.h>
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/log.h"
#include "base/util_digest.h"
#include "facade/guiutil.h"
#include "state/state.h"
#include "state_bench.h"

// Fills a scratch database and a directory tree with the same folders, then times the facade call
// and the bare reads by turns. fill_remote commits its rows and closes its connection before
// state_create opens the same file. G->state and G->defaults are set before the first facade call.
// A last loop repeats the call with the folder renamed, which separates the disk's share of the
// time from the rest.
static const int KIDS = 1000;
static const int GRANDKIDS = 10;
static const int ROUNDS = 7;
// Bound as the statement's pid, and the id given to "Big". The ids below it start at 1000, so they
// cannot collide with it.
static const long long PARENT = 2;

// Exits on an error, so callers need no check of their own.
static void exec(sqlite3 *db, const char *sql) {
  char *err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    fprintf(stderr, "%s: %s\n", sql, err ? err : "?");
    exit(1);
  }
}

// The remote rows: the sync root (1), the folder (2), its kids and theirs.
static void fill_remote(const std::string &dbfile) {
  sqlite3 *db = nullptr;
  if (sqlite3_open(dbfile.c_str(), &db) != SQLITE_OK) die("sqlite3_open");
  // One transaction around all 11,002 folder rows (2 + 1,000 + 10,000); otherwise each insert
  // would be a commit of its own.
  exec(db, "BEGIN");
  sqlite3_stmt *label = nullptr, *row = nullptr;
  // The same name gives the same labelid, and sub00 to sub09 come back under each kid. OR IGNORE
  // lets those repeats pass, and the step still ends in SQLITE_DONE.
  sqlite3_prepare_v2(db, "INSERT OR IGNORE INTO labels (labelid, label) VALUES (?, ?)", -1, &label, nullptr);
  sqlite3_prepare_v2(db,
                     "INSERT INTO remotepaths (id, pid, filetype, labelid, blobid, active) VALUES (?, ?, 2, ?, 0, 1)",
                     -1, &row, nullptr);
  auto add = [&](long long id, long long pid, const char *name) {
    long long labelid = util_to_labelid(name);
    sqlite3_bind_int64(label, 1, labelid);
    sqlite3_bind_text(label, 2, name, -1, SQLITE_TRANSIENT);
    if (sqlite3_step(label) != SQLITE_DONE) die("label");
    // A stepped statement must be reset before it can take new bindings.
    sqlite3_reset(label);
    sqlite3_bind_int64(row, 1, id);
    sqlite3_bind_int64(row, 2, pid);
    sqlite3_bind_int64(row, 3, labelid);
    if (sqlite3_step(row) != SQLITE_DONE) die("row");
    sqlite3_reset(row);
  };
  add(1, 0, "");
  add(PARENT, 1, "Big");
  char name[32];
  // Ids run on through both levels: the first kid is 1000, its subfolders 1001 to 1010, the second
  // kid 1011.
  long long next = 1000;
  for (int k = 0; k < KIDS; k++) {
    snprintf(name, sizeof name, "kid%04d", k);
    long long kid = next++;
    add(kid, PARENT, name);
    for (int g = 0; g < GRANDKIDS; g++) {
      snprintf(name, sizeof name, "sub%02d", g);
      add(next++, kid, name);
    }
  }
  // Both statements must be finalized before the close, which would otherwise fail with
  // SQLITE_BUSY.
  sqlite3_finalize(label);
  sqlite3_finalize(row);
  exec(db, "COMMIT");
  sqlite3_close(db);
}

// The bound: the statement on a raw connection, every row read, then a
// listing of the folder and of each kid.
static int bare(sqlite3 *db, sqlite3_stmt *st, const std::string &dir) {
  int rows = 0;
  sqlite3_bind_int64(st, 1, PARENT);
  while (sqlite3_step(st) == SQLITE_ROW) {
    // Keeps the compiler from dropping column reads whose values are not used.
    benchmark::DoNotOptimize(sqlite3_column_int64(st, 0));
    benchmark::DoNotOptimize(sqlite3_column_text(st, 1));
    rows++;
  }
  // Ends the read and readies the statement for the next round's bind.
  sqlite3_reset(st);
  (void)db;
  int entries = 0;
  DIR *d = opendir(dir.c_str());
  if (!d) die("opendir");
  while (struct dirent *e = readdir(d)) {
    // Skips "." and "..", which would otherwise be opened and counted as kids.
    if (e->d_name[0] == '.') continue;
    DIR *k = opendir((dir + "/" + e->d_name).c_str());
    if (!k) die("opendir kid");
    while (struct dirent *g = readdir(k)) entries += g->d_name[0] != '.';
    closedir(k);
    entries++;
  }
  closedir(d);
  // 11,000 rows plus 11,000 directory entries; main checks the sum.
  return rows + entries;
}

int main(int argc, char **argv) {
  apr_initialize();
  LOG_TO_STDERR = 0;
  // The copied template has to bring the labels and remotepaths tables, since fill_remote only
  // inserts.
  const bench_scratch_t where = bench_scratch("selsync-kids", argc, argv, true);
  apr_pool_t *mp = nullptr;
  apr_pool_create(&mp, nullptr);
  char abs[PATH_MAX];
  // The scratch path is relative to the working directory; the sync folder is handed on as an
  // absolute path.
  if (!realpath(where.dir.c_str(), abs)) die("realpath");
  const std::string dir = abs, dbfile = dir + "/state.db", sync = dir + "/sync", big = sync + "/Big";
  fill_remote(dbfile);
  if (mkdir(sync.c_str(), 0755) != 0 || mkdir(big.c_str(), 0755) != 0) die("mkdir");
  for (int k = 0; k < KIDS; k++) {
    // Padded by hand to match the "kid%04d" of fill_remote: 7 gives kid0007, 42 gives kid0042. A
    // different name would make the disk folder and the remote row two separate folders.
    std::string kid = big + "/kid" + (k < 10 ? "000" : k < 100 ? "00" : k < 1000 ? "0" : "") + std::to_string(k);
    if (mkdir(kid.c_str(), 0755) != 0) die("mkdir kid");
    for (int g = 0; g < GRANDKIDS; g++)
      if (mkdir((kid + "/sub" + (g < 10 ? "0" : "") + std::to_string(g)).c_str(), 0755) != 0) die("mkdir sub");
  }

  global_options_t opts = {};
  snprintf(opts.sharedfolder, sizeof opts.sharedfolder, "%s", sync.c_str());
  static const char PATTERNS[] = "._*\0*READONLY-CONFLICT*\0Zelvo.Cache\0..namedfork\0";
  // Each pattern ends in a NUL, and sizeof also counts the literal's own, so the block closes with
  // two in a row. A string copy would stop after the first pattern.
  memcpy(opts.excludepatterns, PATTERNS, sizeof PATTERNS);
  state_t *s = nullptr;
  if (state_create(&s, dbfile.c_str(), (dbfile + ".lock").c_str(), &opts, mp) != 0) die("state_create");
  G->state = s;
  G->defaults = &opts;

  sqlite3 *raw = nullptr;
  sqlite3_stmt *st = nullptr;
  if (sqlite3_open_v2(dbfile.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) die("raw open");
  // ?1 stands in both places, so one bind sets the parent for the kids and for the grandkids.
  if (sqlite3_prepare_v2(raw,
                         "SELECT * FROM view_remotepath_details WHERE (pid = ?1 OR pid IN "
                         "(SELECT id FROM remotepaths WHERE pid = ?1)) AND filetype = 2",
                         -1, &st, nullptr) != SQLITE_OK)
    die("prepare");

  double best_engine = 1e9, best_bare = 1e9;
  size_t replylen = 0;
  for (int round = 0; round < ROUNDS; round++) {
    char *reply = nullptr;
    double t0 = now_s();
    if (guiutil_selsync_fetch_kids("Big", &reply) != 0) die("guiutil_selsync_fetch_kids");
    double t1 = now_s();
    int n = bare(raw, st, big);
    double t2 = now_s();
    // 2 * 1000 * 11 = 22,000. A smaller count would mean the bound did less work than the ratio
    // assumes. The check sits after t2, outside both timings.
    if (n != 2 * KIDS * (GRANDKIDS + 1)) die("bare count");
    replylen = strlen(reply);
    // The reply belongs to the caller and is freed each round, after the clocks have stopped.
    free(reply);
    if (t1 - t0 < best_engine) best_engine = t1 - t0;
    if (t2 - t1 < best_bare) best_bare = t2 - t1;
  }
  // Where the time goes: the same call with the folder away from the disk
  // (the remote rows and the reply alone).
  double best_remote = 1e9;
  // With the folder under another name, the path for "Big" no longer exists on disk, while its
  // remote rows stay as they were.
  if (rename(big.c_str(), (big + ".away").c_str()) != 0) die("rename");
  for (int round = 0; round < ROUNDS; round++) {
    char *reply = nullptr;
    double t0 = now_s();
    if (guiutil_selsync_fetch_kids("Big", &reply) != 0) die("guiutil_selsync_fetch_kids");
    double t1 = now_s();
    free(reply);
    if (t1 - t0 < best_remote) best_remote = t1 - t0;
  }
  if (rename((big + ".away").c_str(), big.c_str()) != 0) die("rename back");
  printf("%-52s %10.1f ms (%zu bytes)\n", "guiutil_selsync_fetch_kids (1,000 x 10 folders)", best_engine * 1e3,
         replylen);
  printf("%-52s %10.1f ms\n", "grandkids statement + readdir of 1,001 folders", best_bare * 1e3);
  printf("%-52s %10.2fx (target <= 2)\n", "ratio (engine / bound)", best_engine / best_bare);
  printf("%-52s %10.1f ms\n", "of which the remote rows and the reply", best_remote * 1e3);
  sqlite3_finalize(st);
  sqlite3_close(raw);
  // The state and the raw connection are closed before the directory holding their database is
  // removed.
  state_close(s, mp);
  if (system(("rm -rf '" + dir + "'").c_str()) != 0) return 1;
  return 0;
}
