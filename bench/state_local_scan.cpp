// What a rescan of an unchanged tree costs: 100,000 unchanged file entries
// passed through one state_replace_local call, against the same two reads
// per entry (the digest cache, then parent and label) on a raw connection in
// one transaction. Prints both in µs per entry and their ratio (target: at
// most 1.5), and the cost of one changed entry (delete and insert).
#include <apr_general.h>
#include <apr_strings.h>
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/crc64.h"
#include "base/log.h"
#include "state/state.h"
#include "state_bench.h"
#include "base/util_digest.h"

static const int FOLDERS = 100;
static const int FILES_PER_FOLDER = 1000;
static const int ENTRIES = FOLDERS * FILES_PER_FOLDER;
static const int CHANGED = 10000;
static const int ROUNDS = 5;
static const int64_t DEVICE = 2049;

// A file entry as the local scan builds it; inode k + 1 keeps every file apart.
static state_info_t *entry(int64_t pid, int k, int64_t mtime, apr_pool_t *mp) {
  state_info_t *i = static_cast<state_info_t *>(apr_pcalloc(mp, sizeof(state_info_t)));
  const char *name = apr_psprintf(mp, "file-%06d.dat", k);
  SI_SET(i, pid, pid);
  SI_SET(i, label, name);
  SI_SET(i, labelid, util_to_labelid(name));
  SI_SET(i, filetype, SI_FILETYPE_FILE);
  SI_SET(i, size, 4096 + k);
  SI_SET(i, device, DEVICE);
  SI_SET(i, inode, k + 1);
  SI_SET(i, mtime, mtime);
  SI_SET(i, perms, 0);
  SI_SET(i, pathcrc, static_cast<int64_t>(crc64_path(static_cast<uint64_t>(pid), name)));
  SI_SET(i, timestamp, 1);
  return i;
}

int main(int argc, char **argv) {
  apr_initialize();
  LOG_TO_STDERR = 0;
  const bench_scratch_t where = bench_scratch("state-local-scan", argc, argv, true);
  const std::string &dir = where.dir, &dbfile = where.dbfile;

  apr_pool_t *mp = nullptr;
  apr_pool_create(&mp, nullptr);
  global_options_t opts = {};
  state_t *s = nullptr;
  if (state_create(&s, dbfile.c_str(), (dbfile + ".lock").c_str(), &opts, mp) != 0) die("state_create");
  state_set_linger_open(s, 600);

  // The tree: FOLDERS folders below the root, each with its files, every
  // file with its digest cached.
  apr_array_header_t *folders = apr_array_make(mp, FOLDERS, sizeof(state_info_t *));
  for (int f = 0; f < FOLDERS; f++) {
    state_info_t *d = entry(0, f, 0, mp);
    const char *name = apr_psprintf(mp, "folder-%03d", f);
    SI_SET(d, label, name);
    SI_SET(d, labelid, util_to_labelid(name));
    SI_SET(d, filetype, SI_FILETYPE_DIR);
    SI_SET(d, size, 0);
    SI_SET(d, device, 0);
    SI_SET(d, inode, 0);
    APR_ARRAY_PUSH(folders, state_info_t *) = d;
  }
  if (state_replace_local(s, folders, mp) != 0) die("folders");
  apr_array_header_t *files = apr_array_make(mp, ENTRIES, sizeof(state_info_t *));
  apr_array_header_t *digests = apr_array_make(mp, ENTRIES, sizeof(state_info_t *));
  for (int k = 0; k < ENTRIES; k++) {
    state_info_t *i = entry(APR_ARRAY_IDX(folders, k / FILES_PER_FOLDER, state_info_t *)->id, k, 1000000, mp);
    state_info_t *d = static_cast<state_info_t *>(apr_pmemdup(mp, i, sizeof *i));
    SI_SET(d, digest, apr_psprintf(mp, "%040x", k + 1));
    APR_ARRAY_PUSH(files, state_info_t *) = i;
    APR_ARRAY_PUSH(digests, state_info_t *) = d;
  }
  if (state_replace_digestcaches(s, digests, mp) != 0) die("digests");
  if (state_replace_local(s, files, mp) != 0) die("files");

  sqlite3 *raw = nullptr;
  sqlite3_stmt *cache[STATE_STMTCACHE_SLOTS] = {};
  if (sqlite3_open_v2(dbfile.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
    die("open");
  // Set up as the state store sets up its own connection.
  if (state_enable_rt(raw, cache) != 0 || state_enable_fk(raw, cache) != 0 ||
      state_increase_cache_size(raw, cache) != 0)
    die("pragmas");

  int64_t sum = 0;
  auto writer = [&]() {
    for (int k = 0; k < ENTRIES; k++) APR_ARRAY_IDX(files, k, state_info_t *)->setflags &= ~SI_MASK(dirty);
    double t0 = now_s();
    if (state_replace_local(s, files, mp) != 0) die("unchanged rescan");
    double t = now_s() - t0;
    sum += APR_ARRAY_IDX(files, ENTRIES - 1, state_info_t *)->id;
    return t;
  };
  auto bare = [&]() {
    state_select_digestcache_by_attrib_resp_t d;
    state_select_localpath_by_pid_and_labelid_resp_t r;
    double t0 = now_s();
    if (state_begin_transaction(raw, cache) != 0) die("begin");
    for (int k = 0; k < ENTRIES; k++) {
      const state_info_t *i = APR_ARRAY_IDX(files, k, state_info_t *);
      if (state_select_digestcache_by_attrib(raw, cache, &d, i->device, i->inode, i->mtime, i->size) != 0)
        die("raw digest read");
      sum += util_to_shortdigest(d.digest);
      if (state_select_localpath_by_pid_and_labelid(raw, cache, &r, i->pid, i->labelid) != 0) die("raw read");
      sum += r.id;
    }
    sqlite3_reset(cache[STATE_SELECT_DIGESTCACHE_BY_ATTRIB_QUERY]);
    sqlite3_reset(cache[STATE_SELECT_LOCALPATH_BY_PID_AND_LABELID_QUERY]);
    if (state_end_transaction(raw, cache) != 0) die("commit");
    return now_s() - t0;
  };

  double best_writer = 1e9, best_bare = 1e9, best_changed = 1e9;
  for (int round = 0; round < ROUNDS; round++) {
    double w = writer(), b = bare();
    if (w < best_writer) best_writer = w;
    if (b < best_bare) best_bare = b;
  }
  // Changed entries: a new mtime each round, so every one is deleted and inserted.
  apr_array_header_t *changed = apr_array_make(mp, CHANGED, sizeof(state_info_t *));
  for (int round = 0; round < ROUNDS; round++) {
    changed->nelts = 0;
    for (int k = 0; k < CHANGED; k++) {
      state_info_t *i = APR_ARRAY_IDX(files, k, state_info_t *);
      i->setflags &= ~SI_MASK(dirty);
      i->mtime += 1;
      APR_ARRAY_PUSH(changed, state_info_t *) = i;
    }
    double t0 = now_s();
    if (state_replace_local(s, changed, mp) != 0) die("changed entries");
    double t = now_s() - t0;
    if (t < best_changed) best_changed = t;
  }
  benchmark::DoNotOptimize(sum);

  printf("%-58s %10.3f µs\n", "unchanged entry through state_replace_local", best_writer * 1e6 / ENTRIES);
  printf("%-58s %10.3f µs\n", "the same two reads on a raw connection", best_bare * 1e6 / ENTRIES);
  printf("%-58s %10.2fx (target <= 1.5)\n", "writer / raw reads", best_writer / best_bare);
  printf("%-58s %10.3f µs\n", "changed entry (delete and insert)", best_changed * 1e6 / CHANGED);

  state_close(s, mp);
  state_stmt_cache_clear(cache);
  sqlite3_close(raw);
  if (system(("rm -rf '" + dir + "'").c_str()) != 0) return 1;
  return 0;
}
