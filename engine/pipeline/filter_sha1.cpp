// SHA-1 of the bytes that pass, optionally checked against an expected digest.
#include <apr_strings.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <strings.h>

#include "pipeline/filters.h"
#include "base/log.h"
#include "base/util_digest.h"

// Copies a stream through while hashing it, then publishes the digest as hex text and compares it
// with an expected one if given. The hash state lives in the context from init to pool cleanup,
// start resets it, and the digest text is filled in only by the end. A mismatch thus shows up
// after the bytes have gone downstream, so the output must not be relied on until the pipeline has
// finished.
static apr_status_t sha1_ctx_free(void *data) {
  auto *ctx = static_cast<sha1_ctx_t *>(data);
  EVP_MD_CTX_free(ctx->sha1);
  ctx->sha1 = nullptr;
  return APR_SUCCESS;
}

int sha1_ctx_init(sha1_ctx_t **ctx, const char *want, apr_pool_t *mp) {
  int rv = 1;
  CHECK_PTR(*ctx = static_cast<sha1_ctx_t *>(apr_pcalloc(mp, sizeof(sha1_ctx_t))));
  CHECK_PTR((*ctx)->sha1 = EVP_MD_CTX_new());
  apr_pool_cleanup_register(mp, *ctx, sha1_ctx_free, apr_pool_cleanup_null);
  if (want) {
    if (strlen(want) != 40 || strspn(want, "0123456789abcdefABCDEF") != 40) {
      LOG("%s is not a sha1 (hex) digest", want);
      goto exit;
    }
    CHECK_PTR((*ctx)->wantfinal = apr_pstrdup(mp, want));
  }
  rv = 0;
exit:
  return rv;
}

const char *sha1_get_digest(sha1_ctx_t *ctx) { return ctx->digest; }

int32_t sha1_filter_start(void *vctx, apr_pool_t *) {
  auto *ctx = static_cast<sha1_ctx_t *>(vctx);
  if (EVP_DigestInit_ex(ctx->sha1, util_md_sha1(), nullptr) != 1) {
    // Clears OpenSSL's error queue for this thread, so a later call does not find this failure
    // there.
    ERR_clear_error();
    LOG("sha1 init failed");
    return 1;
  }
  return 0;
}

int32_t sha1_filter(const char *in, int32_t *il, char *out, int32_t *ol, void *vctx, apr_pool_t *) {
  auto *ctx = static_cast<sha1_ctx_t *>(vctx);
  // Only the n bytes that fit are hashed; the rest are offered again, so each byte counts once.
  int32_t n = filter_copy_through(in, il, out, ol);
  if (n == 0) return 0;
  return EVP_DigestUpdate(ctx->sha1, in, static_cast<size_t>(n)) == 1 ? 0 : 1;
}

int32_t sha1_filter_end(char *, int32_t *ol, void *vctx, apr_pool_t *) {
  auto *ctx = static_cast<sha1_ctx_t *>(vctx);
  unsigned char raw[20];
  *ol = 0;
  if (EVP_DigestFinal_ex(ctx->sha1, raw, nullptr) != 1) {
    ERR_clear_error();
    LOG("sha1 final failed");
    return 1;
  }
  // Each call writes two digits and a terminator that the next overwrites; the last fills indexes
  // 38 to 40 of the 41-byte digest.
  for (int i = 0; i < 20; i++) snprintf(ctx->digest + 2 * i, 3, "%02x", raw[i]);
  // The init accepts hex digits in either case, while the digest is lowercase.
  if (ctx->wantfinal && strcasecmp(ctx->wantfinal, ctx->digest) != 0) {
    LOG("assertion failed: want digest %s got %s", ctx->wantfinal, ctx->digest);
    return 1;
  }
  return 0;
}

int32_t sha1_filter_abort(void *, apr_pool_t *) { return 0; }
