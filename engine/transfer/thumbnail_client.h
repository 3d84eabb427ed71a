// The thumbnail client: the two thumbnail pictures (small and large) of an
// image file, handed out as the source filter of a pipeline.
//
// The pictures come from the thumbnail helper process, which does not exist
// yet: without a test source every request answers "no source" and uploads go
// on without thumbnails.
#pragma once

#include <apr_pools.h>

#include <cstdint>

#include "config/opt.h"
#include "pipeline/filters.h"

// Both pictures of one file, in memory. A length below 0 marks a picture the
// helper could not make.
struct thumbnail_source_t {
  const char *small;
  int64_t smalllen;
  const char *large;
  int64_t largelen;
};

// A reader over one picture of a source.
struct thumbnail_s_to_p_ctx_t {
  const char *data;
  int64_t len;
  int64_t pos;
};

// Test seam, in-process: makes the source of path (0) or refuses (non-zero).
// Null: the helper is asked, which today means no source.
typedef int (*thumbnail_test_source_fn)(thumbnail_source_t *src, const char *path, apr_pool_t *mp);
extern thumbnail_test_source_fn THUMBNAIL_TEST_SOURCE;

// Asks for both pictures of path at once; 0 with *src, non-zero when they
// cannot be made.
int thumbnail_s_to_p_create_source(thumbnail_source_t **src, const char *path, const global_options_t *defaults,
                                   apr_pool_t *mp);
// A reader over the small picture (small 1) or the large one; size and
// quality do not change the pictures. 1 when that picture was not made.
int thumbnail_s_to_p_ctx_init(thumbnail_s_to_p_ctx_t **ctx, thumbnail_source_t *src, int32_t size, int32_t small,
                              int32_t quality, apr_pool_t *mp);
PL_FILTER_OPS(thumbnail_s_to_p);
// The byte size of the picture the reader hands out.
int64_t thumbnail_s_to_p_size(const thumbnail_s_to_p_ctx_t *ctx);
// Nothing to release: the pictures live in the caller's pool. Returns 0.
int thumbnail_s_to_p_free_source(thumbnail_source_t *src, apr_pool_t *mp);

struct init_t;
// Starts the thumbnail helper process (the worker program again, as the
// thumbnailmakercmd sub-program) with pipes on its standard input and
// output. env: the environment the worker received. 0; 1 when it cannot be
// started (the worker goes on without thumbnails).
int thumbnail_s_to_p_init_proc(init_t *iv, const char *const *env, apr_pool_t *mp);
