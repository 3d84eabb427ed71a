// Stand-ins for the base64, hex and digest helpers of the utility module
// until they land; same contracts, to be replaced by the util_ functions.
#pragma once

#include <apr_base64.h>
#include <apr_pools.h>
#include <apr_strings.h>
#include <mbedtls/sha1.h>
#include <mbedtls/sha256.h>

#include <cstdint>
#include <cstring>

#include "log.h"

// Pool-allocated conversions between raw bytes and text: base64 both ways, hex, and hex digests by
// SHA-1 or SHA-256. Results live as long as the pool passed in, and 0 means success. The digest
// helpers hash into a stack buffer and hand it to the hex encoder, so their text is lowercase and
// NUL-terminated.
static inline int enc_tob64_(const char **out, const void *data, int32_t len, int type, apr_pool_t *mp) {
  int b64len = apr_base64_encode_len(len);
  // The 12 extra bytes cover the longest prefix: ten digits for 2147483647, the colon and a NUL.
  char *buf = static_cast<char *>(apr_palloc(mp, static_cast<size_t>(b64len) + 12));
  // pre is the prefix length, so the base64 text starts on the prefix's NUL: type 1 gives "1:" and
  // data from offset 2, type 0 or below gives bare base64.
  int pre = type >= 1 ? apr_snprintf(buf, 12, "%d:", type) : 0;
  apr_base64_encode(buf + pre, static_cast<const char *>(data), len);
  *out = buf;
  return 0;
}

static inline int enc_fromb64_(unsigned char **out, const char *b64, int32_t minlen, int32_t maxlen, int32_t *outlen,
                               apr_pool_t *mp) {
  char *buf = static_cast<char *>(apr_palloc(mp, static_cast<size_t>(apr_base64_decode_len(b64)) + 1));
  int n = apr_base64_decode(buf, b64);
  *out = reinterpret_cast<unsigned char *>(buf);
  // A bound of zero or less is not checked. On a refused length *out is already set but outlen is
  // not, so only the return value counts.
  if (minlen > 0 && n < minlen) {
    LOG("wanted minlen %d got %d", minlen, n);
    return 1;
  }
  if (maxlen > 0 && n > maxlen) {
    LOG("wanted maxlen %d got %d", maxlen, n);
    return 1;
  }
  if (outlen) *outlen = n;
  return 0;
}

static inline int enc_bin_to_hex_(const char **out, const unsigned char *data, int32_t len, apr_pool_t *mp) {
  static const char digits[] = "0123456789abcdef";
  char *buf = static_cast<char *>(apr_palloc(mp, static_cast<size_t>(len) * 2 + 1));
  for (int32_t i = 0; i < len; i++) {
    // High nibble first: 0xa7 becomes 'a', then '7'.
    buf[2 * i] = digits[data[i] >> 4];
    buf[2 * i + 1] = digits[data[i] & 0xf];
  }
  buf[2 * len] = '\0';
  *out = buf;
  return 0;
}

static inline int enc_digest_(const char **hex, const void *data, int32_t len, apr_pool_t *mp) {
  unsigned char d[20];
  if (mbedtls_sha1_ret(static_cast<const unsigned char *>(data), static_cast<size_t>(len), d)) return 1;
  return enc_bin_to_hex_(hex, d, 20, mp);
}

static inline int enc_digest256_(const char **hex, const void *data, int32_t len, apr_pool_t *mp) {
  unsigned char d[32];
  if (mbedtls_sha256_ret(static_cast<const unsigned char *>(data), static_cast<size_t>(len), d, 0)) return 1;
  return enc_bin_to_hex_(hex, d, 32, mp);
}
