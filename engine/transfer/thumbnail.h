// The thumbnail client: asks the thumbnail helper process for the two JPEG
// thumbnails of a picture and hands each out as the source filter of a
// pipeline ("thumbnail_filter"), in front of the upload's encryption.
//
// The helper is the worker program's sub-program "zelvo-thumbnailmaker.exe",
// started once by the sync worker (thumbnail_helper_start) with pipes on its standard input and
// output. Each request is two fields (the command "THUMBNAIL_CREATE_SOURCE"
// and the file name, both with their NUL) and is answered "0" followed by the
// large and the small JPEG, or by the one field "1".
//
// What holds:
// - One request at a time: the helper record's mutex covers both writes and
//   every read of a request, so answers never interleave.
// - A helper that fails one exchange (broken pipe, bad field, its watchdog
//   ended it) is killed and marked dead; it is never restarted, and every
//   later request fails at once without touching the pipes or the mutex.
//   Uploads then go on without thumbnails.
// - A write to a dead helper is an error of that write, never SIGPIPE.
#pragma once

#include <apr_pools.h>

#include <cstdint>

#include "base/ipc.h"
#include "config/opt.h"
#include "pipeline/filters.h"

// The label of the helper in messages.
#define THUMBNAIL_HELPER_LABEL "Thumbnail Helper"
// The request, with the answers' result codes.
#define THUMBNAIL_CREATE_SOURCE "THUMBNAIL_CREATE_SOURCE"
#define IPC_FUNC_CALL_SUCCESS "0"
#define IPC_FUNC_CALL_FAILURE "1"

// The one helper of the process. `alive` is read without the mutex (atomic
// loads), so a dead helper costs a request nothing.
extern ipc_proc_info_t HELPER_PROC_INFO;

// One thumbnail as received: size bytes, remain of them not yet streamed,
// from bytes on. Streaming consumes it.
struct thumbnail_view_t {
  int32_t size;
  int32_t remain;
  const char *bytes;
};

// Both thumbnails of one file, the large first; everything lives in the
// requesting caller's pool.
struct thumbnail_source_t {
  const char *filename;
  thumbnail_view_t large;
  thumbnail_view_t small;
};

// Test seam, in-process: fills the source of path (0) or refuses (non-zero)
// in place of the helper. Null: the helper is asked.
typedef int (*thumbnail_test_source_fn)(thumbnail_source_t *src, const char *path, apr_pool_t *mp);
extern thumbnail_test_source_fn THUMBNAIL_TEST_SOURCE;
// Points a view at len bytes of data; a null data marks a thumbnail that
// could not be made (its reader then refuses).
void thumbnail_s_to_p_set_view(thumbnail_view_t *view, const char *data, int32_t len);

// One request; on success *t holds both thumbnails, allocated from mp.
// defaults is not used.
int thumbnail_s_to_p_create_source(thumbnail_source_t **t, const char *filename, const global_options_t *defaults,
                                   apr_pool_t *mp);
// Nothing to release (everything is in the caller's pool); returns 0.
int thumbnail_s_to_p_free_source(thumbnail_source_t *t, apr_pool_t *mp);
// *ctx becomes the large view (crop 0) or the small one (crop 1 and any other
// value); bound and quality do not change what the helper made.
int thumbnail_s_to_p_ctx_init(void **ctx, thumbnail_source_t *t, int bound, int crop, int quality, apr_pool_t *mp);
// The whole size of the view, streamed or not.
int32_t thumbnail_s_to_p_size(void *ctx);
// Pushed as "thumbnail_filter": a source that streams the view.
PL_FILTER_OPS(thumbnail_s_to_p);

// Whether the helper is running (an atomic load of its `alive` flag).
int thumbnail_s_to_p_alive(void);
