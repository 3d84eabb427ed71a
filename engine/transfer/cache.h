// The cache folder "Zelvo.Cache" inside the sync folder: encrypted
// downloads in progress, verified downloads waiting to be placed, the trash
// store of contents that left the sync folder, saved upload records and
// temporary copies.
//
// Layout (relative to the cache folder):
//   blobs/<remote id>.<blob id>   encrypted content of a download (trimmed after 3 h)
//   restored/<digest>             verified plain content of a finished download
//   trash/<d>/<digest>, .info     the trash store, d the digest's first character
//   trash/<time>.tmp              a file on its way into the store (one move long)
//   upload/<short digest>         an upload record (2,052 bytes) until its item is accepted
//   backfill/<local id>           thumbnail upload records (trimmed like upload/)
//   tmp/tmpXXXXXX                 temporary copies for the task engine
//   vault/, report/               the copy to vault's queue files and reports
//   offline/<remote id>/<name>    offline copies (read only: nothing writes them)
//
// What the module guarantees:
// - A file that starts a move into the trash store either ends as the
//   store's entry, or is back at its former path, or (when even that fails)
//   is kept under trash/ and its name logged: it is never deleted. A move
//   that finds the content already stored deletes the incoming file only
//   after checking that it still is that content.
// - The trim never touches a ".info" file younger than 10 s or an upload or
//   backfill record younger than 60 s, so it runs beside the worker's task
//   threads without a lock.
// - Functions keep no state besides cache_t, which is only read after
//   cache_create: any number of threads may share one.
#pragma once

#include <apr_pools.h>
#include <apr_tables.h>
#include <apr_time.h>

#include <cstdint>

#include "config/opt.h"
#include "state/state.h"

// The size of one saved upload record.
#define CACHE_PUT_FILE_SIZE 2052

// Age limits, microseconds.
#define CACHE_TRASH_GRACE 10000000LL
#define CACHE_UPLOAD_GRACE 60000000LL
#define CACHE_UPLOAD_AGE 6000000000LL
#define CACHE_BLOB_AGE 10800000000LL
// A restored content counts as fresh for this many whole seconds.
#define CACHE_RESTORED_FRESH_S 59

struct put_file_t;

struct cache_t {
  global_options_t *defaults;
  const char *cachedir;  // computed once by cache_create
};

// The progress callback of the purge: data, then four doubles; non-zero
// stops. Called once per sub-folder as (data, 0, entries listed, 0, 0).
typedef int (*cache_progress_fn_t)(void *data, double a, double b, double c, double d);

// Test seam, in-process: the clock of the trim and of cache_locate's age
// check (null: the real one). Change it only while no cache call runs.
struct cache_seam_t {
  apr_time_t (*now)(void);
};
extern cache_seam_t CACHE_SEAM;

int cache_create(cache_t **cache, global_options_t *defaults, apr_pool_t *mp);
// <cache folder>/trash, made when missing; the cache folder is derived again
// from the options, so a changed sync folder is seen here.
int cache_current_trashdir(cache_t *cache, const char **trashdir, apr_pool_t *mp);

// The saved upload record of a short digest, or *putfilectx null when there
// is none. A record of the wrong size is removed ("file `%s` is corrupt,
// removing it") and reported absent. The record is decoded from the file's
// 2,052 bytes (upload_record_decode).
int cache_locate_upload(cache_t *cache, put_file_t **putfilectx, int64_t shortdigest, apr_pool_t *mp);
// Removes upload/<short digest>; a missing record is success.
int cache_delete_upload_if_exists(cache_t *cache, int64_t shortdigest, apr_pool_t *mp);
// The offline copy of a remote row: the last existing entry of
// offline/<remote id> in listing order, with its modification time. path and
// mtime are left as they were when there is none.
int cache_offline_locate(cache_t *cache, const char **path, int64_t *mtime, int64_t remoteid, apr_pool_t *mp);
// A content already in the cache: restored/<digest> at most 59 s old
// (candel -1), or the trash store's entry (candel 1), which wins. *path null
// when neither. An empty or missing digest fails. Makes trash/ when missing.
int cache_locate(cache_t *cache, const char **path, int32_t *candel, const char *digest, apr_pool_t *mp);
// <cache folder>/restored/<name>; nothing checked or made.
int cache_restoredfile(cache_t *cache, const char **path, const char *name, apr_pool_t *mp);
// A new, empty, closed file tmp/tmpXXXXXX, created exclusively.
int cache_tmpfile(cache_t *cache, const char **path, apr_pool_t *mp);

// ---- the trash store

// Moves file into the store as the entry of digest (40 lower-case hex
// characters) with its ".info" file holding file's path. When the entry
// exists and file still is that content (same size, and the digest cache or
// a fresh hash gives the digest), file is deleted and the entry left as it
// was; a file whose content differs is stored under its real digest. 0 or 1.
int cache_move_into(cache_t *cache, const char *file, const char *digest, apr_pool_t *mp);
// Writes comment (when not null) at the start of <digfile>.info, made when
// missing and never truncated. cache is not used.
int cache_touch_auxfile(cache_t *cache, const char *digfile, const char *comment, apr_pool_t *mp);
// Moves every restored/<hex name> into the store; *sinfos gets one
// state_info_t* per file moved (digest, inode, device, mtime, size taken
// before the move).
int cache_move_restored_files(cache_t *cache, apr_array_header_t **sinfos, apr_pool_t *mp);
// Empties trash/0..f, blobs, tmp, upload, backfill, restored, vault, report
// in that order; progfunc (may be null) after each; the first failure or stop
// ends it with 1.
int cache_purge(cache_t *cache, cache_progress_fn_t progfunc, void *progdata, apr_pool_t *mp);
// Deletes the entries of <cache folder>/<subdir> (olderthan 0: all; else
// those modified before olderthan, microseconds), then calls progfunc.
int cache_delete_files_in_subdir(cache_t *cache, const char *subdir, int64_t olderthan, cache_progress_fn_t progfunc,
                                 void *progdata, apr_pool_t *mp);
// Trims the cache: trash entries older than maxage (microseconds) or whose
// content is back in the sync folder, stale upload and backfill records,
// blobs older than 3 hours. Always 0.
int cache_trim(cache_t *cache, int64_t maxage, state_t *state, apr_pool_t *mp);
int cache_trim_trash_subdir(cache_t *cache, int64_t olderthan, const char *subdir, state_t *state, apr_pool_t *mp);
int cache_trim_upload(cache_t *cache, state_t *state, apr_pool_t *mp);
// backfill/: records older than the upload-record age go, younger ones stay.
int cache_trim_backfill(cache_t *cache, apr_pool_t *mp);
// The short digests of all trash entries, resp. upload records, ascending
// (int64_t elements).
int cache_fetch_all_trash(cache_t *cache, apr_array_header_t **list, apr_pool_t *mp);
int cache_fetch_all_upload(cache_t *cache, apr_array_header_t **list, apr_pool_t *mp);
int cache_int64_cmp(const void *a, const void *b);
