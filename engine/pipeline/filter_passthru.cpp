// Passes the stream on unchanged and reports the running count as progress.
#include "pipeline/filters.h"
#include "base/log.h"

int passthru_ctx_init(passthru_ctx_t **ctx, passthru_progress_fn progfunc, void *progdata, apr_pool_t *mp) {
  int rv = 1;
  CHECK_PTR(*ctx = static_cast<passthru_ctx_t *>(apr_pcalloc(mp, sizeof(passthru_ctx_t))));
  (*ctx)->progfunc = progfunc;
  (*ctx)->progdata = progdata;
  rv = 0;
exit:
  return rv;
}

int32_t passthru_filter_start(void *, apr_pool_t *) { return 0; }

int32_t passthru_filter(const char *in, int32_t *il, char *out, int32_t *ol, void *vctx, apr_pool_t *) {
  auto *ctx = static_cast<passthru_ctx_t *>(vctx);
  ctx->count += filter_copy_through(in, il, out, ol);
  // Progress shows the stream moving, so it is reported on every call.
  if (ctx->progfunc) ctx->progfunc(ctx->progdata, 0, static_cast<double>(ctx->count), 0, 0);
  return 0;
}

int32_t passthru_filter_end(char *, int32_t *ol, void *, apr_pool_t *) {
  *ol = 0;
  return 0;
}

int32_t passthru_filter_abort(void *, apr_pool_t *) { return 0; }
