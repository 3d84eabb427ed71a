// CRC-32 of the bytes that pass, optionally checked against an expected value.
#include <apr_strings.h>

#include <cstdio>
#include <strings.h>

#include "pipeline/filters.h"
#include "base/log.h"
#include "base/util_digest.h"

// Copies bytes through while keeping a running CRC in the context. Start clears it, each filter
// call extends it by the bytes copied, and end turns it into text, so crc32_get_crc has a result
// only after end has run.
int crc32_ctx_init(crc32_ctx_t **ctx, apr_pool_t *mp) {
  int rv = 1;
  CHECK_PTR(*ctx = static_cast<crc32_ctx_t *>(apr_pcalloc(mp, sizeof(crc32_ctx_t))));
  rv = 0;
exit:
  return rv;
}

int crc32_ctx_init_w_final(crc32_ctx_t **ctx, const char *want, apr_pool_t *mp) {
  int rv = 1;
  CHECK_RC(crc32_ctx_init(ctx, mp));
  if (!want) {
    // no expected value: nothing to check
  } else if (want[0] == '*') {
    LOG("ignoring final CRC check since it's set to '*'");
  } else {
    (*ctx)->check = 1;
    CHECK_PTR((*ctx)->final = apr_pstrdup(mp, want));
  }
  rv = 0;
exit:
  return rv;
}

const char *crc32_get_crc(crc32_ctx_t *ctx) { return ctx->crctext; }

int32_t crc32_filter_start(void *vctx, apr_pool_t *) {
  static_cast<crc32_ctx_t *>(vctx)->crc = 0;
  return 0;
}

int32_t crc32_filter(const char *in, int32_t *il, char *out, int32_t *ol, void *vctx, apr_pool_t *) {
  auto *ctx = static_cast<crc32_ctx_t *>(vctx);
  int32_t n = filter_copy_through(in, il, out, ol);
  if (n > 0)
    ctx->crc = util_crc32_update(ctx->crc, in, static_cast<size_t>(n));
  return 0;
}

int32_t crc32_filter_end(char *, int32_t *ol, void *vctx, apr_pool_t *) {
  auto *ctx = static_cast<crc32_ctx_t *>(vctx);
  *ol = 0;
  snprintf(ctx->crctext, sizeof ctx->crctext, "%08x", ctx->crc);
  // The comparison ignores case but not length: a CRC of 0x1a2b becomes "00001a2b", so an expected
  // "1A2B" without its zeros fails.
  if (ctx->check && strcasecmp(ctx->final, ctx->crctext) != 0) {
    LOG("assertion failed: want crc '%s' got '%s'", ctx->final, ctx->crctext);
    return 1;
  }
  return 0;
}

int32_t crc32_filter_abort(void *, apr_pool_t *) { return 0; }
