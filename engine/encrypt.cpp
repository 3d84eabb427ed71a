// Encryption primitives and key envelopes over mbed TLS.
#include "encrypt.h"

#include <apr_strings.h>
#include <mbedtls/base64.h>
#include <mbedtls/gcm.h>
#include <mbedtls/md.h>
#include <mbedtls/pk.h>
#include <mbedtls/pkcs5.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/rsa.h>

#include <cstring>
#include <mutex>

#include "log.h"

// Authenticated AES-GCM encryption in two forms, over one shared random generator. The sym1 pair
// derives its IV from an HMAC-SHA1 of the plaintext, so equal input under equal keys gives equal
// output; the sym2 pair draws a random IV and can bind extra data. Both go through one GCM helper,
// and the decrypting sides compare the tag themselves and wipe the output on failure. The
// generator is seeded on first use, under the mutex that also covers the draws made here.
mbedtls_entropy_context ENTROPY;
mbedtls_ctr_drbg_context CTR_DRBG;

// mbed TLS's CTR-DRBG does not lock: every draw (and the seeding) holds this.
static std::mutex ENC_RNG_MTX;
// Set only after a successful seeding, so the next caller tries again after a failure.
static bool ENC_RNG_SEEDED = false;

// Caller holds ENC_RNG_MTX.
static int enc_rng_seed_locked(void) {
  int rv = 1;
  if (ENC_RNG_SEEDED) return 0;
  mbedtls_entropy_init(&ENTROPY);
  mbedtls_ctr_drbg_init(&CTR_DRBG);
  CHECK_RC(mbedtls_ctr_drbg_seed(&CTR_DRBG, mbedtls_entropy_func, &ENTROPY, nullptr, 0));
  mbedtls_ctr_drbg_set_prediction_resistance(&CTR_DRBG, MBEDTLS_CTR_DRBG_PR_OFF);
  ENC_RNG_SEEDED = true;
  rv = 0;
exit:
  // A later attempt initialises both contexts from scratch, so a failed one must release them
  // here.
  if (rv) {
    mbedtls_ctr_drbg_free(&CTR_DRBG);
    mbedtls_entropy_free(&ENTROPY);
  }
  return rv;
}

int enc_rng_init(void) {
  std::lock_guard<std::mutex> lock(ENC_RNG_MTX);
  return enc_rng_seed_locked();
}

int util_rand_bytes(unsigned char *buf, int32_t len) {
  int rv = 1;
  std::lock_guard<std::mutex> lock(ENC_RNG_MTX);
  // Uses the variant that expects the lock to be held: enc_rng_init would lock the non-recursive
  // mutex a second time.
  CHECK_RC(enc_rng_seed_locked());
  CHECK_RC(len < 0);
  // mbed TLS refuses a request above MBEDTLS_CTR_DRBG_MAX_REQUEST, and long draws are not split
  // here, so such a call fails.
  CHECK_RC(mbedtls_ctr_drbg_random(&CTR_DRBG, buf, static_cast<size_t>(len)));
  rv = 0;
exit:
  return rv;
}

// Random callback in the shape mbed TLS expects. The context argument is ignored because the
// generator is global, and a failure is turned into an mbed TLS error code.
int util_rand_bytes_polarssl_cb(void *, unsigned char *buf, size_t len) {
  if (len > INT32_MAX) return MBEDTLS_ERR_CTR_DRBG_REQUEST_TOO_BIG;
  return util_rand_bytes(buf, static_cast<int32_t>(len)) ? MBEDTLS_ERR_CTR_DRBG_ENTROPY_SOURCE_FAILED : 0;
}

// Tags and IVs are compared without an early exit.
static bool enc_equal_ct(const unsigned char *a, const unsigned char *b, size_t len) {
  // Differences gather in diff, so the time taken does not show where the first mismatch lies:
  // 0x12 against 0x13 leaves 1 in it.
  unsigned char diff = 0;
  for (size_t i = 0; i < len; i++) diff |= a[i] ^ b[i];
  return diff == 0;
}

// mbed TLS handles in == out, but not every overlap: overlapping buffers are
// moved first so the cipher always runs in place.
static const unsigned char *enc_prepare_inout(unsigned char *out, const unsigned char *in, int32_t len) {
  if (out == in || len <= 0) return in;
  // Two ranges overlap when each starts before the other ends: with len 16, out = in + 8 overlaps
  // and out = in + 16 does not.
  if (out < in + len && in < out + len) {
    memmove(out, in, static_cast<size_t>(len));
    return out;
  }
  return in;
}

// One GCM pass with a 12-byte IV and tag. Encryption writes tag; decryption
// writes the computed tag to calctag.
static int enc_gcm(int mode, const unsigned char *key, const unsigned char *iv, const unsigned char *aad,
                   int32_t aadlen, const unsigned char *in, unsigned char *out, int32_t len, unsigned char *tag) {
  int rv = 1;
  mbedtls_gcm_context gcm;
  mbedtls_gcm_init(&gcm);
  CHECK_RC(len < 0 || aadlen < 0);
  CHECK_RC(mbedtls_gcm_setkey(&gcm, MBEDTLS_CIPHER_ID_AES, key, ENC_AES_KEY_LEN * 8));
  in = enc_prepare_inout(out, in, len);
  // In decrypt mode this call verifies nothing: it succeeds with the computed tag, and the
  // plaintext is already in out. The caller must compare tags before using it.
  CHECK_RC(mbedtls_gcm_crypt_and_tag(&gcm, mode, static_cast<size_t>(len), iv, ENC_IV_LEN, aad,
                                     static_cast<size_t>(aadlen), in, out, ENC_TAG_LEN, tag));
  rv = 0;
exit:
  mbedtls_gcm_free(&gcm);
  return rv;
}

static int enc_hmac_sha1(unsigned char digest[20], const unsigned char *key, const unsigned char *in, int32_t inlen) {
  int rv = 1;
  CHECK_RC(inlen < 0);
  CHECK_RC(mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA1), key, ENC_AES_KEY_LEN, in,
                           static_cast<size_t>(inlen), digest));
  rv = 0;
exit:
  return rv;
}

int enc_encrypt_sym1(unsigned char *iv, unsigned char *tag, unsigned char *out, const unsigned char *in,
                     int32_t inlen, const unsigned char *hmackey, const unsigned char *aeskey) {
  int rv = 1;
  unsigned char digest[20];
  // The synthetic IV is taken before the cipher may overwrite an in-place input.
  CHECK_RC(enc_hmac_sha1(digest, hmackey, in, inlen));
  // The IV is the first ENC_IV_LEN of the 20 digest bytes; enc_decrypt_sym1 recomputes and
  // compares the same prefix.
  memcpy(iv, digest, ENC_IV_LEN);
  CHECK_RC(enc_gcm(MBEDTLS_GCM_ENCRYPT, aeskey, iv, nullptr, 0, in, out, inlen, tag));
  rv = 0;
exit:
  return rv;
}

int enc_decrypt_sym1(unsigned char *out, const unsigned char *in, int32_t inlen, const unsigned char *iv,
                     const unsigned char *tag, const unsigned char *hmackey, const unsigned char *aeskey) {
  int rv = 1;
  unsigned char calctag[ENC_TAG_LEN], giveniv[ENC_IV_LEN], giventag[ENC_TAG_LEN], digest[20];
  // iv and tag may lie inside the buffer the plaintext is written to.
  memcpy(giveniv, iv, ENC_IV_LEN);
  memcpy(giventag, tag, ENC_TAG_LEN);
  CHECK_RC(enc_gcm(MBEDTLS_GCM_DECRYPT, aeskey, giveniv, nullptr, 0, in, out, inlen, calctag));
  if (!enc_equal_ct(calctag, giventag, ENC_TAG_LEN)) {
    LOG("auth check failed");
    goto exit;
  }
  // Second check, which brings in hmackey: the HMAC of the recovered plaintext must reproduce the
  // IV. It reads out, so it has to follow the decryption.
  CHECK_RC(enc_hmac_sha1(digest, hmackey, out, inlen));
  if (!enc_equal_ct(digest, giveniv, ENC_IV_LEN)) {
    LOG("auth check failed");
    goto exit;
  }
  rv = 0;
exit:
  // Plaintext that failed a check must not reach the caller. With an in-place call this wipes the
  // input too.
  if (rv && inlen > 0) mbedtls_platform_zeroize(out, static_cast<size_t>(inlen));
  return rv;
}

int enc_encrypt_sym2(unsigned char *iv, unsigned char *tag, unsigned char *out, const unsigned char *in,
                     int32_t inlen, const unsigned char *aad, int32_t aadlen, const unsigned char *key) {
  int rv = 1;
  // A fresh IV for each message is essential, because GCM loses its protection when an IV repeats
  // under one key.
  CHECK_RC(util_rand_bytes(iv, ENC_IV_LEN));
  CHECK_RC(enc_gcm(MBEDTLS_GCM_ENCRYPT, key, iv, aad, aadlen, in, out, inlen, tag));
  rv = 0;
exit:
  return rv;
}

int enc_decrypt_sym2(unsigned char *out, const unsigned char *in, int32_t inlen, const unsigned char *aad,
                     int32_t aadlen, const unsigned char *iv, const unsigned char *tag, const unsigned char *key) {
  int rv = 1;
  unsigned char calctag[ENC_TAG_LEN], giveniv[ENC_IV_LEN], giventag[ENC_TAG_LEN];
  // Copied first because decryption may overwrite iv and tag when they lie in the output buffer.
  memcpy(giveniv, iv, ENC_IV_LEN);
  memcpy(giventag, tag, ENC_TAG_LEN);
  // aad is authenticated but not encrypted: it must match what encryption was given byte for byte,
  // or the tags differ.
  CHECK_RC(enc_gcm(MBEDTLS_GCM_DECRYPT, key, giveniv, aad, aadlen, in, out, inlen, calctag));
  if (!enc_equal_ct(calctag, giventag, ENC_TAG_LEN)) {
    // The download code reads this word as "wrong key".
    log_set_errcode(2, 2, 5);
    LOG("auth check failed");
    goto exit;
  }
  rv = 0;
exit:
  if (rv && inlen > 0) mbedtls_platform_zeroize(out, static_cast<size_t>(inlen));
  return rv;
}
