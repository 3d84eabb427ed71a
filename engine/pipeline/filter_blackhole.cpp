// A sink: hands every byte to a callback, or drops it.
#include "pipeline/filters.h"
#include "base/log.h"

// Ends a pipeline by passing each non-empty input block to an optional callback and producing no
// output; with a null readfunc the bytes are dropped.
int blackhole_ctx_init(blackhole_ctx_t **ctx, blackhole_read_fn readfunc, void *readdata, apr_pool_t *mp) {
  int rv = 1;
  CHECK_PTR(*ctx = static_cast<blackhole_ctx_t *>(apr_pcalloc(mp, sizeof(blackhole_ctx_t))));
  (*ctx)->readfunc = readfunc;
  (*ctx)->readdata = readdata;
  rv = 0;
exit:
  return rv;
}

int32_t blackhole_filter_start(void *, apr_pool_t *) { return 0; }

int32_t blackhole_filter(const char *in, int32_t *il, char *, int32_t *ol, void *vctx, apr_pool_t *) {
  auto *ctx = static_cast<blackhole_ctx_t *>(vctx);
  *ol = 0;
  if (ctx->readfunc && *il > 0) {
    int32_t taken = ctx->readfunc(ctx->readdata, in, *il);
    // The callback has to take the whole block: a short count is not retried with the rest but
    // fails the filter, as does a negative one.
    if (taken != *il) {
      LOG("blackhole filter cb failed, wanted %d bytes got %d", *il, taken);
      return 1;
    }
  }
  return 0;
}

int32_t blackhole_filter_end(char *, int32_t *ol, void *, apr_pool_t *) {
  *ol = 0;
  return 0;
}

int32_t blackhole_filter_abort(void *, apr_pool_t *) { return 0; }
