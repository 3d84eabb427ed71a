// One history page of 1,000 remote records (200 folders, 800 files) stored
// through state_replace_remote, first as new records and then again as
// rewrites, against the same statements per record (blob read, two reads of
// the stored row, label insert, delete, insert-or-replace) on a raw connection
// in one transaction. Prints the records per second of each and the two
// ratios (raw rate / writer rate; the target is at most 1.3).
#include <apr_general.h>
#include <apr_strings.h>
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
#include "base/util_digest.h"

// Each round builds two databases from the template, one for state_replace_remote through a state
// handle and one for the plain statements on a raw connection. fresh_db gives both the sync root
// and the blobs that the page refers to, so it has to run before the page is stored. The same page
// then goes through both sides twice: pass 0 finds none of its ids stored, pass 1 replaces the
// rows pass 0 left. The best rate over the rounds is kept for each side and pass, and the ratios
// are taken from those.
static const int FOLDERS = 200;
static const int FILES = 800;
static const int ROUNDS = 5;

// The page: folders 1001.. under the sync root 1, files 2001.. spread over
// them, each file with its own blob.
static apr_array_header_t *make_page(apr_pool_t *mp) {
  apr_array_header_t *l = apr_array_make(mp, FOLDERS + FILES, sizeof(state_info_t *));
  for (int k = 0; k < FOLDERS + FILES; k++) {
    bool folder = k < FOLDERS;
    // Zeroed memory, so fields not set below read as 0.
    state_info_t *i = static_cast<state_info_t *>(apr_pcalloc(mp, sizeof(state_info_t)));
    const char *label = folder ? apr_psprintf(mp, "folder %d", k) : apr_psprintf(mp, "IMG_%05d.jpg", k);
    SI_SET(i, id, folder ? 1001 + k : 2001 + k);
    SI_SET(i, pid, folder ? 1 : 1001 + k % FOLDERS);
    SI_SET(i, label, label);
    SI_SET(i, labelid, util_to_labelid(label));
    SI_SET(i, filetype, folder ? 2 : 1);
    // Must match the blob ids 10000 + k that fresh_db inserts for the same range of k.
    SI_SET(i, blobid, folder ? 0 : 10000 + k);
    SI_SET(i, size, folder ? 0 : 4096 + k);
    SI_SET(i, mtime, 1700000000000000LL + k);
    SI_SET(i, perms, 0644);
    SI_SET(i, active, 1);
    SI_SET(i, servtime, 1700000000 + k);
    SI_SET(i, synctype, 0);
    SI_SET(i, blobtype, folder ? 0 : SI_BTYPE_FILE);
    SI_SET(i, dirty, 1);
    SI_SET(i, eventdeviceid, 7);
    SI_SET(i, histid, 500 + k);
    APR_ARRAY_PUSH(l, state_info_t *) = i;
  }
  return l;
}

static void fresh_db(const std::string &tmpl, const std::string &dbfile, apr_pool_t *mp) {
  sqlite3 *db = nullptr;
  sqlite3_stmt *cache[STATE_STMTCACHE_SLOTS] = {};
  // The star stands outside the quotes so that the shell also removes files whose names merely
  // start with dbfile, such as a write-ahead log of the previous round, which must not meet the
  // new copy.
  if (system(("rm -f '" + dbfile + "'* && cp '" + tmpl + "' '" + dbfile + "'").c_str()) != 0) die("copy");
  if (sqlite3_open_v2(dbfile.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) die("open");
  if (state_begin_transaction(db, cache) != 0) die("begin");
  // Row 1 is the parent of the page's folders and has to agree with opts.rootsyncid in main.
  if (state_insert_or_replace_remotepath(db, cache, 1, 0, 2, 0, 0, 0, 0, 1, 0, SI_SYNCTYPE_ROOTSYNC, 0, 0, 0, 0, 0,
                                         0) != 0)
    die("root");
  for (int k = FOLDERS; k < FOLDERS + FILES; k++) {
    // The product is unsigned and wraps at 32 bits; the odd multiplier keeps the digests distinct.
    // k = 200 gives 9b571248 after 32 zeros, 40 digits in all.
    const char *digest = apr_psprintf(mp, "%040x", k * 2654435761u);
    if (state_insert_blob(db, cache, 10000 + k, "ck", "dk", digest, 0, 0, 0, 4096, 0) != 0) die("blob");
  }
  if (state_end_transaction(db, cache) != 0) die("commit");
  // Cached statements must be finalized first, or sqlite3_close refuses to close the connection.
  state_stmt_cache_clear(cache);
  sqlite3_close(db);
}

// The writer's statements, record by record, without its rules.
static void raw_page(sqlite3 *db, sqlite3_stmt **cache, apr_array_header_t *l) {
  if (state_begin_transaction(db, cache) != 0) die("begin");
  for (int k = 0; k < l->nelts; k++) {
    state_info_t *i = APR_ARRAY_IDX(l, k, state_info_t *);
    state_select_blob_by_blobid_resp_t b;
    state_select_remotepath_by_id_resp_t r;
    int64_t sd = 0;
    // Folders have blobid 0, skip the blob read and keep a short digest of 0.
    if (i->blobid > 0 && state_select_blob_by_blobid(db, cache, &b, i->blobid) == 0) sd = util_to_shortdigest(b.digest);
    // The results are not checked, because on the first pass the id is not stored yet.
    state_select_remotepath_by_id(db, cache, &r, i->id);
    state_select_remotepath_by_id(db, cache, &r, i->id);
    if (state_insert_or_ignore_label(db, cache, i->labelid, i->label) != 0) die("label");
    if (state_delete_remotepath_by_id(db, cache, i->id) != 0) die("delete");
    if (state_insert_or_replace_remotepath(db, cache, i->id, i->pid, i->filetype, i->blobid, i->size, i->mtime,
                                           i->perms, i->active, i->servtime, i->synctype, i->blobtype, i->dirty, sd,
                                           i->eventdeviceid, i->histid, i->labelid) != 0)
      die("insert");
  }
  // A select that stopped on a row stays active until it is reset, and would hold its read
  // transaction open beyond the commit.
  for (sqlite3_stmt *st = sqlite3_next_stmt(db, nullptr); st; st = sqlite3_next_stmt(db, st)) sqlite3_reset(st);
  if (state_end_transaction(db, cache) != 0) die("commit");
}

int main(int argc, char **argv) {
  apr_initialize();
  LOG_TO_STDERR = 0;
  const bench_scratch_t where = bench_scratch("state-remote-page", argc, argv, false);
  const std::string &dir = where.dir, &dbfile = where.dbfile;
  const std::string &tmpl = where.tmpl;
  const std::string rawfile = dir + "/raw.db";

  apr_pool_t *mp = nullptr;
  apr_pool_create(&mp, nullptr);
  global_options_t opts = {};
  opts.rootsyncid = 1;
  double best[4] = {0, 0, 0, 0};  // writer new, raw new, writer rewrite, raw rewrite (records/s)
  for (int round = 0; round < ROUNDS; round++) {
    apr_pool_t *rp = nullptr;
    apr_pool_create(&rp, mp);
    fresh_db(tmpl, dbfile, rp);
    fresh_db(tmpl, rawfile, rp);
    state_t *s = nullptr;
    if (state_create(&s, dbfile.c_str(), (dbfile + ".lock").c_str(), &opts, rp) != 0) die("state_create");
    state_set_linger_open(s, 60);
    sqlite3 *raw = nullptr;
    sqlite3_stmt *cache[STATE_STMTCACHE_SLOTS] = {};
    if (sqlite3_open_v2(rawfile.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
      die("open");
    if (state_enable_rt(raw, cache) != 0 || state_enable_fk(raw, cache) != 0) die("pragmas");
    apr_array_header_t *page = make_page(rp);
    for (int pass = 0; pass < 2; pass++) {
      double t0 = now_s();
      if (state_replace_remote(s, page, rp) != 0) die("state_replace_remote");
      double t1 = now_s();
      raw_page(raw, cache, page);
      double t2 = now_s();
      double w = page->nelts / (t1 - t0), r = page->nelts / (t2 - t1);
      // Pass 0 fills slots 0 and 1, pass 1 fills slots 2 and 3.
      if (w > best[2 * pass]) best[2 * pass] = w;
      if (r > best[2 * pass + 1]) best[2 * pass + 1] = r;
    }
    state_close(s, rp);
    state_stmt_cache_clear(cache);
    sqlite3_close(raw);
    apr_pool_destroy(rp);
  }
  benchmark::DoNotOptimize(best);
  printf("%-48s %12.0f records/s\n", "state_replace_remote, new records", best[0]);
  printf("%-48s %12.0f records/s\n", "raw statements, new records", best[1]);
  // These are rates, not times, so the raw side goes on top: 50,000 raw against 40,000 through the
  // writer gives 1.25x.
  printf("%-48s %12.2fx (target <= 1.3)\n", "ratio for new records (raw / writer)", best[1] / best[0]);
  printf("%-48s %12.0f records/s\n", "state_replace_remote, rewrites", best[2]);
  printf("%-48s %12.0f records/s\n", "raw statements, rewrites", best[3]);
  printf("%-48s %12.2fx (target <= 1.3)\n", "ratio for rewrites (raw / writer)", best[3] / best[2]);
  if (system(("rm -rf '" + dir + "'").c_str()) != 0) return 1;
  return 0;
}
