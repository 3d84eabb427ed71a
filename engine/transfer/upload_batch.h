// Uploads of many small files in one multichunk request, and the thumbnail
// backfill: pictures the service holds without thumbnails get their two
// thumbnails, returned as records of type 4 for the backfill command.
//
// What holds:
// - A batch fails as a whole only when a row lacks a field it needs, the
//   sync folder's volume is short of space, or the request fails; a file
//   that cannot be prepared is skipped (type 0) and adds no chunk.
// - Batch uploads make no signature and cannot be resumed.
// - The backfill examines each picture at most once per process (the id
//   floor), so a picture that cannot be helped is not tried again and again.
#pragma once

#include <apr_pools.h>
#include <apr_tables.h>

#include <cstdint>

#include "state/state.h"
#include "transfer/upload.h"

// Limits of one backfill pass: pictures are added while fewer than this
// many chunks and encrypted bytes are collected.
#define UPLOAD_BACKFILL_MAX_CHUNKS 100
#define UPLOAD_BACKFILL_MAX_BYTES 10000000LL

// Test seam, in-process only: called after a file's digest was computed and
// before its second stat (the moment a growing file is caught).
struct upload_batch_seam_t {
  void (*after_digest)(void *data, const char *path);
  void *data;
};
extern upload_batch_seam_t UPLOAD_BATCH_SEAM;

// Uploads count files: record i belongs to linfos[i] and ends with type 1
// (uploaded), 2 (dedup) or 0 (skipped). 0, or 1 when the batch failed.
int upload_send_batch(upload_t *u, put_file_t *putctxs, state_info_t *linfos, int count,
                      upload_progress_fn_t progfunc, void *progdata, apr_pool_t *mp);
// Prepares one record for the file at path and appends its chunks at chunks
// (*numchunks of them). thumbs 0: a batch file of row lid; 1: thumbnails for
// the row lid, which carries the existing blob's cachekey, sharekey and
// datakey. 0 or 1.
int upload_prepare_putctx(upload_t *u, put_file_t *putctx, upload_multichunk_t *chunks, int *numchunks,
                          const char *path, state_info_t *lid, int thumbs, apr_pool_t *mp);
// The chunks of a prepared record of type 1 (content and thumbnails) or 4
// (thumbnails only).
int upload_prepare_multichunk(upload_t *u, put_file_t *putctx, upload_multichunk_t *chunks, int *numchunks,
                              const char *path, const char *digest, const apr_finfo_t *finfo, apr_pool_t *mp);
// One backfill pass. *putctxs, *linfos (local rows) and *rpinfos (remote
// parent rows) are new arrays of *num results each. The progress arguments
// are not used. 0 or 1.
int upload_send_missing_thumbs(upload_t *u, put_file_t **putctxs, state_info_t **linfos, state_info_t **rpinfos,
                               int *num, upload_progress_fn_t progfunc, void *progdata, apr_pool_t *mp);
// The id floor of the backfill (process-wide); tests reset it.
int64_t upload_backfill_floor(void);
void upload_backfill_set_floor(int64_t floor);
