// Counts the bytes that pass.
#include "pipeline/filters.h"
#include "base/log.h"

// Passes bytes through unchanged while adding up how many went by. Start sets the count to zero,
// each filter call adds what was really copied, and end compares the total with the expected one
// if the context was made with it.
int counter_ctx_init(counter_ctx_t **ctx, apr_pool_t *mp) {
  int rv = 1;
  CHECK_PTR(*ctx = static_cast<counter_ctx_t *>(apr_pcalloc(mp, sizeof(counter_ctx_t))));
  rv = 0;
exit:
  return rv;
}

int counter_ctx_init_w_final(counter_ctx_t **ctx, uint64_t final, apr_pool_t *mp) {
  int rv = 1;
  CHECK_RC(counter_ctx_init(ctx, mp));
  (*ctx)->has_final = 1;
  (*ctx)->final = final;
  rv = 0;
exit:
  return rv;
}

uint64_t counter_get_count(counter_ctx_t *ctx) { return ctx->count; }

int32_t counter_filter_start(void *vctx, apr_pool_t *) {
  static_cast<counter_ctx_t *>(vctx)->count = 0;
  return 0;
}

int32_t counter_filter(const char *in, int32_t *il, char *out, int32_t *ol, void *vctx, apr_pool_t *) {
  static_cast<counter_ctx_t *>(vctx)->count += static_cast<uint64_t>(filter_copy_through(in, il, out, ol));
  return 0;
}

int32_t counter_filter_end(char *, int32_t *ol, void *vctx, apr_pool_t *) {
  auto *ctx = static_cast<counter_ctx_t *>(vctx);
  *ol = 0;
  // The separate flag lets an expected count of 0 be checked too; without it, zero would look like
  // "nothing expected".
  if (ctx->has_final && ctx->count != ctx->final) {
    LOG("assertion failed: want final count %.0f got %.0f", static_cast<double>(ctx->final),
        static_cast<double>(ctx->count));
    return 1;
  }
  return 0;
}

int32_t counter_filter_abort(void *, apr_pool_t *) { return 0; }
