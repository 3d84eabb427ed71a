// The thumbnail client, for now without the helper process: a source exists
// only through the test seam.
#include "transfer/thumbnail_client.h"

#include <cstring>

#include "base/log.h"

// Streams one picture of an image file into a pipeline. A caller first obtains a source, which is
// filled by the function this pointer names, then opens a reader on one of its two pictures, and
// the filter copies that picture out piece by piece. The reader's position is the only state that
// moves while streaming, so a reader gives its picture once and a second pass needs a new reader.
thumbnail_test_source_fn THUMBNAIL_TEST_SOURCE = nullptr;

int thumbnail_s_to_p_create_source(thumbnail_source_t **src, const char *path, const global_options_t *,
                                   apr_pool_t *mp) {
  int rv = 1;
  thumbnail_source_t *s = nullptr;
  *src = nullptr;
  if (!THUMBNAIL_TEST_SOURCE) {
    LOG_IF(VERBOSE_THUMB, "no thumbnail source for `%s`", path);
    return 1;
  }
  CHECK_PTR(s = static_cast<thumbnail_source_t *>(apr_pcalloc(mp, sizeof(thumbnail_source_t))));
  CHECK_RC(THUMBNAIL_TEST_SOURCE(s, path, mp));
  *src = s;
  rv = 0;
exit:
  return rv;
}

int thumbnail_s_to_p_ctx_init(thumbnail_s_to_p_ctx_t **ctx, thumbnail_source_t *src, int32_t, int32_t small,
                              int32_t, apr_pool_t *mp) {
  int rv = 1;
  const char *data = small == 1 ? src->small : src->large;
  int64_t len = small == 1 ? src->smalllen : src->largelen;
  // A length of 0 with non-null data is accepted; such a reader streams nothing.
  if (!data || len < 0) goto exit;
  CHECK_PTR(*ctx = static_cast<thumbnail_s_to_p_ctx_t *>(apr_pcalloc(mp, sizeof(thumbnail_s_to_p_ctx_t))));
  (*ctx)->data = data;
  (*ctx)->len = len;
  rv = 0;
exit:
  return rv;
}

int64_t thumbnail_s_to_p_size(const thumbnail_s_to_p_ctx_t *ctx) { return ctx->len; }

int thumbnail_s_to_p_free_source(thumbnail_source_t *, apr_pool_t *) { return 0; }

int32_t thumbnail_s_to_p_filter_start(void *, apr_pool_t *) { return 0; }

// A source: the driving input is consumed, the picture's bytes come out.
int32_t thumbnail_s_to_p_filter(const char *, int32_t *il, char *out, int32_t *ol, void *vctx, apr_pool_t *) {
  auto *ctx = static_cast<thumbnail_s_to_p_ctx_t *>(vctx);
  int64_t left = ctx->len - ctx->pos;
  // Leaving *il untouched counts the input as consumed. A picture of 10 bytes with room for 4 goes
  // out as 4, 4 and 2, each time with *il set to 0, and the fourth call ends here.
  if (left <= 0) {
    *ol = 0;
    return 0;
  }
  if (*ol <= 0) {
    *il = 0;
    *ol = 0;
    return 0;
  }
  // The cast runs only when left is below *ol, so the value fits 32 bits.
  int32_t n = left < *ol ? static_cast<int32_t>(left) : *ol;
  memcpy(out, ctx->data + ctx->pos, static_cast<size_t>(n));
  ctx->pos += n;
  *il = 0;
  *ol = n;
  return 0;
}

int32_t thumbnail_s_to_p_filter_end(char *, int32_t *ol, void *, apr_pool_t *) {
  *ol = 0;
  return 0;
}

int32_t thumbnail_s_to_p_filter_abort(void *, apr_pool_t *) { return 0; }
