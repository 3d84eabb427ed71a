// Downloads into the cache folder: a remote file's content comes back by
// ranged requests (resumable) or in a batch, is decrypted and verified, and
// waits in restored/<digest> until the task engine places it.
//
// What the module guarantees:
// - Only a content whose every packet authenticated and whose SHA-1 equals
//   the row's digest becomes restored/<digest>; it gets there by one rename
//   from a temporary name of its own, so two threads restoring the same
//   content end with one whole file.
// - A damaged or altered blob (a packet's tag does not match) is answered
//   with DOWNLOAD_AUTH_FAILED, from the decryption's own status rather than
//   the process-wide error word; nothing of it stays in the cache and the
//   remote row is left alone, so the task engine can pause the item.
// - A content whose SHA-1 is not the row's digest fails with
//   DOWNLOAD_DIGEST_MISMATCH and one log line; nothing of it stays, and the
//   next attempt fetches the blob from its first byte.
// - A partial blob (blobs/<id>.<blobid>) survives failed fetches: the next
//   attempt asks only for what is missing, from a packet boundary.
// - Cache keys reach a URL or a request body only when they are 64 to 128
//   characters of [0-9A-Za-z_-]; sizes of a batch are checked in 64 bits.
#pragma once

#include <apr_pools.h>
#include <apr_thread_mutex.h>
#include <curl/curl.h>
#include <sys/uio.h>

#include <cstdint>

#include "config/opt.h"
#include "state/state.h"
#include "transfer/cache.h"

// Results beside 0 and 1: a blob that failed its authentication; a blob
// that decrypted whole to another content than the row's digest (one log
// line said so; the caller adds none).
#define DOWNLOAD_AUTH_FAILED 2
#define DOWNLOAD_DIGEST_MISMATCH 3

// The read-rate limit of a decryption from a file: about 20,000 kB/s once
// 100,000,000 bytes were read.
#define DOWNLOAD_RATE_THRESHOLD 100000000LL
#define DOWNLOAD_RATE_LIMIT 20000
// Free space kept beyond twice a download's size.
#define DOWNLOAD_SPACE_MARGIN 100000000LL
// The footer of a batched reply.
#define DOWNLOAD_FOOTER_LEN 4096

// The task engine's download progress callback: data, total, done, rate in
// bytes per second, seconds left. Non-zero cancels.
typedef int (*download_progress_fn_t)(void *data, double total, double done, double speed, double eta);

struct download_t {
  global_options_t *defaults;
  cache_t *cache;
  state_t *state;
  CURL *curl;               // the calling thread's own handle
  apr_thread_mutex_t *mtx;  // may be null: held while a fetched blob is decrypted
};

// What the fetch hands the transport as the data of download_progfunc_wrap.
struct download_progctx_t {
  download_progress_fn_t progfunc;
  void *progdata;
  double total;
  double divisor;
  double base;    // bytes on disk before the current request
  int64_t start;  // microseconds, start of the current request
  double speed;
  double eta;
};

// Decryptions from memory so far: names their temporary files.
extern volatile uint32_t DOWNLOAD_COUNTER;

// Test seam, in-process: the free space of the sync folder's volume (null:
// util_disk_space). Change it only while no download runs.
struct download_seam_t {
  int (*disk_space)(const char *path, int64_t *avail);
};
extern download_seam_t DOWNLOAD_SEAM;

int download_create(download_t **d, global_options_t *defaults, state_t *state, CURL *curl, apr_thread_mutex_t *mtx,
                    apr_pool_t *mp);
// Makes the content of ri available: found in the cache, an offline copy, or
// fetched. 0 with *path set; 1 failure; DOWNLOAD_AUTH_FAILED.
int download_restore_to_cache(download_t *d, const char **path, const state_info_t *ri,
                              download_progress_fn_t progfunc, void *progdata, apr_pool_t *mp);
int download_restore_to_cache_from_net(download_t *d, const char **path, const state_info_t *ri,
                                       download_progress_fn_t progfunc, void *progdata, apr_pool_t *mp);
int download_restore_to_offline(download_t *d, const char **path, const state_info_t *ri,
                                download_progress_fn_t progfunc, void *progdata, apr_pool_t *mp);
// Brings savefile up to the blob's length by ranged requests.
int download_fetch(download_t *d, const char *savefile, const state_info_t *ri, download_progress_fn_t progfunc,
                   void *progdata, apr_pool_t *mp);
// The transport's progress callback over a download_progctx_t.
int download_progfunc_wrap(void *progctx, double dltotal, double dlnow, double ultotal, double ulnow);
// Decrypts cryptfile into plainfile (verified against the row's digest when
// checkdigest): 0, 1, or DOWNLOAD_AUTH_FAILED.
int download_decrypt_from_file(download_t *d, const char *cryptfile, const char *plainfile, const state_info_t *ri,
                               int checkdigest, apr_pool_t *mp);

// ---- batches

// Fetches the blobs of the non-null rows of rinfos (numfiles entries) of
// kind blobtype (SI_BTYPE_FILE, SI_BTYPE_THUMB1, SI_BTYPE_THUMB2) in one
// request; vec (numfiles + 1 entries) points into one reply buffer from mp.
// An item without content gets the base (void *)-1 and length 0.
int download_fetch_batch(download_t *d, struct iovec *vec, int64_t blobtype, const state_info_t *const *rinfos,
                         int numfiles, download_progress_fn_t progf, void *progd, apr_pool_t *mp);
// Reads the footer of a batched reply of replylen bytes for the non-null rows
// of rinfos into vec. 1 when the whole reply is unusable (shorter than a
// footer, no JSON array, a wrong number of pairs); a bad pair only empties
// its own entry. body is the request, for the log.
int download_read_footer(struct iovec *vec, const state_info_t *const *rinfos, int numfiles, char *reply,
                         int64_t replylen, const char *body);
int download_decrypt_from_buf(download_t *d, const char *crypttext, int64_t crypttextlen, const char *plainfile,
                              const state_info_t *ri, int checkdigest, apr_pool_t *mp);
// On 0, paths[i] is the file holding infos[i]'s content, or null when that
// item failed.
int download_restore_batch_to_cache(download_t *d, const char **paths, const state_info_t *const *infos, int numfiles,
                                    download_progress_fn_t progf, void *progd, apr_pool_t *mp);
int download_restore_thumbs_to_paths(download_t *d, int64_t thumbtype, const char *const *paths,
                                     const state_info_t *const *rinfos, int numfiles, download_progress_fn_t progf,
                                     void *progd, apr_pool_t *mp);

// 1 when key may go into a URL or a request body: 64 to 128 characters of
// [0-9A-Za-z_-].
int download_cachekey_ok(const char *key);

// ---- offline copies, streamed downloads, single thumbnails
//
// The streamed downloads read the row's datakey as the plain data key the
// decryption takes (their callers hold it so) and refuse an envelope ("2:…")
// before any request. They neither resume nor verify the content.

// The most bytes asked for in one request of a streamed download.
#define DOWNLOAD_STREAM_STEP 33554432

// The offline copy of remote row syncid and its modification time; both set
// only when a copy exists.
int download_check_offline(download_t *d, const char **path, int64_t *filemtime, int64_t syncid, apr_pool_t *mp);
// The offline copy of ri; *path set only when one exists.
int download_get_offline(download_t *d, const char **path, const state_info_t *ri, apr_pool_t *mp);
// Removes the offline copies of syncid and their folder; none is success.
int download_removeoffline(download_t *d, int64_t syncid, apr_pool_t *mp);
// Streams and decrypts ri's blob into a temporary file beside its place in
// restored/; *path is that file. progfunc gets (data, 0, bytes so far, 0, 0).
int download_restore_to_cache_server(download_t *d, const char **path, const state_info_t *ri,
                                     download_progress_fn_t progfunc, void *progdata, apr_pool_t *mp);
// Streams and decrypts ri's blob, handing the plain content chunk by chunk
// to readfunc(readdata, bytes, length), which must return length.
int download_zipstream_single_to_stdout(download_t *d, const state_info_t *ri, download_progress_fn_t progfunc,
                                        void *progdata, int32_t (*readfunc)(void *, const char *, int32_t),
                                        void *readdata, apr_pool_t *mp);
// Fetches thumbnail thumbtype (1 or 2) of ri into the cache folder as
// "<id>-<thumbtype>-<digest>.jpg"; *path is that file. progfunc gets the
// transport's own progress values.
int download_fetch_thumb(download_t *d, const char **path, int thumbtype, const state_info_t *ri,
                         download_progress_fn_t progfunc, void *progdata, apr_pool_t *mp);
