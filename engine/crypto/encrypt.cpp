// Encryption primitives and key envelopes over mbed TLS.
#include "crypto/encrypt.h"

#include <apr_strings.h>
#include <mbedtls/base64.h>
#include <mbedtls/gcm.h>
#include <mbedtls/md.h>
#include <mbedtls/pk.h>
#include <mbedtls/pkcs5.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/rsa.h>

#include <cstring>
#include <memory>
#include <mutex>

#include "base/util_digest.h"
#include "base/log.h"

// Decoded key and envelope bytes are handled as unsigned bytes.
static int enc_fromb64(unsigned char **out, const char *b64, int minlen, int maxlen, int *outlen, apr_pool_t *mp) {
  char *buf = nullptr;
  int rc = util_fromb64(&buf, b64, minlen, maxlen, outlen, mp);
  *out = reinterpret_cast<unsigned char *>(buf);
  return rc;
}

mbedtls_entropy_context ENTROPY;
mbedtls_ctr_drbg_context CTR_DRBG;

// mbed TLS's CTR-DRBG does not lock: every draw (and the seeding) holds this.
static std::mutex ENC_RNG_MTX;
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
  CHECK_RC(enc_rng_seed_locked());
  CHECK_RC(len < 0);
  CHECK_RC(mbedtls_ctr_drbg_random(&CTR_DRBG, buf, static_cast<size_t>(len)));
  rv = 0;
exit:
  return rv;
}

int util_rand_bytes_polarssl_cb(void *, unsigned char *buf, size_t len) {
  if (len > INT32_MAX) return MBEDTLS_ERR_CTR_DRBG_REQUEST_TOO_BIG;
  return util_rand_bytes(buf, static_cast<int32_t>(len)) ? MBEDTLS_ERR_CTR_DRBG_ENTROPY_SOURCE_FAILED : 0;
}

// Tags and IVs are compared without an early exit.
static bool enc_equal_ct(const unsigned char *a, const unsigned char *b, size_t len) {
  unsigned char diff = 0;
  for (size_t i = 0; i < len; i++) diff |= a[i] ^ b[i];
  return diff == 0;
}

// mbed TLS handles in == out, but not every overlap: overlapping buffers are
// moved first so the cipher always runs in place.
static const unsigned char *enc_prepare_inout(unsigned char *out, const unsigned char *in, int32_t len) {
  if (out == in || len <= 0) return in;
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
  CHECK_RC(enc_hmac_sha1(digest, hmackey, out, inlen));
  if (!enc_equal_ct(digest, giveniv, ENC_IV_LEN)) {
    LOG("auth check failed");
    goto exit;
  }
  rv = 0;
exit:
  if (rv && inlen > 0) mbedtls_platform_zeroize(out, static_cast<size_t>(inlen));
  return rv;
}

int enc_encrypt_sym2(unsigned char *iv, unsigned char *tag, unsigned char *out, const unsigned char *in,
                     int32_t inlen, const unsigned char *aad, int32_t aadlen, const unsigned char *key) {
  int rv = 1;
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
  memcpy(giveniv, iv, ENC_IV_LEN);
  memcpy(giventag, tag, ENC_TAG_LEN);
  CHECK_RC(enc_gcm(MBEDTLS_GCM_DECRYPT, key, giveniv, aad, aadlen, in, out, inlen, calctag));
  if (!enc_equal_ct(calctag, giventag, ENC_TAG_LEN)) {
    // The download code reads this word as "wrong key".
    log_set_errcode(LOG_ERRCLASS_CRYPTO, LOG_ERRSUB_AUTH, LOG_ERRCODE_AUTH_TAG);
    LOG("auth check failed");
    goto exit;
  }
  rv = 0;
exit:
  if (rv && inlen > 0) mbedtls_platform_zeroize(out, static_cast<size_t>(inlen));
  return rv;
}

// ---- RSA ----

#define ENC_PEM_PUB_HEADER "-----BEGIN PUBLIC KEY-----"
#define ENC_PEM_PUB_FOOTER "-----END PUBLIC KEY-----"
#define ENC_PEM_RSA_HEADER "-----BEGIN RSA PRIVATE KEY-----"
#define ENC_PEM_RSA_FOOTER "-----END RSA PRIVATE KEY-----"
#define ENC_DER_AREA 6000
#define ENC_PK_RESULT_AREA 2048

int enc_der_to_pem(const char **out, const unsigned char *der, int32_t derlen, const char *header,
                   const char *footer, apr_pool_t *mp) {
  int rv = 1;
  const char *b64 = nullptr;
  char *pem = nullptr, *p = nullptr;
  size_t b64len = 0, hlen = strlen(header), flen = strlen(footer);
  CHECK_RC(derlen < 0);
  CHECK_RC(util_to_b64(&b64, der, derlen, mp));
  b64len = strlen(b64);
  CHECK_PTR(pem = static_cast<char *>(apr_palloc(mp, b64len + hlen + flen + b64len / 64 + 50)));
  p = pem;
  memcpy(p, header, hlen);
  p += hlen;
  *p++ = '\n';
  for (size_t i = 0; i < b64len; i += 64) {
    size_t n = b64len - i < 64 ? b64len - i : 64;
    memcpy(p, b64 + i, n);
    p += n;
    if (i + n < b64len) *p++ = '\n';
  }
  *p++ = '\n';
  memcpy(p, footer, flen);
  p += flen;
  *p++ = '\n';
  *p = '\0';
  *out = pem;
  rv = 0;
exit:
  return rv;
}

int enc_rsa_make_pair(const char **pubkey, const char **privkey, apr_pool_t *mp) {
  int rv = 1, len = 0;
  mbedtls_pk_context pk;
  std::unique_ptr<unsigned char[]> area(new unsigned char[ENC_DER_AREA]);
  mbedtls_pk_init(&pk);
  CHECK_RC(mbedtls_pk_setup(&pk, mbedtls_pk_info_from_type(MBEDTLS_PK_RSA)));
  mbedtls_rsa_set_padding(mbedtls_pk_rsa(pk), MBEDTLS_RSA_PKCS_V15, MBEDTLS_MD_NONE);
  CHECK_RC(mbedtls_rsa_gen_key(mbedtls_pk_rsa(pk), util_rand_bytes_polarssl_cb, nullptr, ENC_RSA_BITS,
                               ENC_RSA_EXPONENT));
  // The writers fill the area from its end.
  len = mbedtls_pk_write_pubkey_der(&pk, area.get(), ENC_DER_AREA);
  if (len < 0) {
    LOG("x509_write_pubkey_der failed");
    goto exit;
  }
  CHECK_RC(enc_der_to_pem(pubkey, area.get() + ENC_DER_AREA - len, len, ENC_PEM_PUB_HEADER, ENC_PEM_PUB_FOOTER, mp));
  len = mbedtls_pk_write_key_der(&pk, area.get(), ENC_DER_AREA);
  if (len < 0) {
    LOG("x509_write_key_der failed");
    goto exit;
  }
  CHECK_RC(enc_der_to_pem(privkey, area.get() + ENC_DER_AREA - len, len, ENC_PEM_RSA_HEADER, ENC_PEM_RSA_FOOTER, mp));
  rv = 0;
exit:
  mbedtls_platform_zeroize(area.get(), ENC_DER_AREA);
  mbedtls_pk_free(&pk);
  return rv;
}

// Unfolds a key text ("%" stands for a line break) into area; returns its length.
static size_t enc_unfold_key(char *area, const char *key) {
  size_t n = strnlen(key, ENC_RSA_KEYTEXT_MAX - 1);
  memcpy(area, key, n);
  area[n] = '\0';
  for (size_t i = 0; i < n; i++)
    if (area[i] == '%') area[i] = '\n';
  return n;
}

int enc_rsa_encrypt(const char *key, const unsigned char *text, int32_t textlen, char *out, int32_t *outlen) {
  int rv = 1;
  size_t keylen = 0, enclen = 0, b64len = 0;
  char keytext[ENC_RSA_KEYTEXT_MAX];
  unsigned char enc[MBEDTLS_MPI_MAX_SIZE];
  mbedtls_pk_context pk;
  mbedtls_pk_init(&pk);
  CHECK_RC(textlen < 0 || *outlen < 1);
  keylen = enc_unfold_key(keytext, key);
  CHECK_RC(mbedtls_pk_parse_public_key(&pk, reinterpret_cast<const unsigned char *>(keytext), keylen + 1));
  CHECK_RC(!mbedtls_pk_can_do(&pk, MBEDTLS_PK_RSA));
  CHECK_RC(mbedtls_pk_encrypt(&pk, text, static_cast<size_t>(textlen), enc, &enclen, sizeof enc,
                              util_rand_bytes_polarssl_cb, nullptr));
  CHECK_RC(mbedtls_base64_encode(reinterpret_cast<unsigned char *>(out), static_cast<size_t>(*outlen), &b64len, enc,
                                 enclen));
  out[b64len] = '\0';
  *outlen = static_cast<int32_t>(b64len);
  rv = 0;
exit:
  mbedtls_pk_free(&pk);
  return rv;
}

int enc_rsa_decrypt(const char *key, const char *b64, int32_t b64len, unsigned char *out, int32_t *outlen) {
  int rv = 1, st = 0;
  size_t keylen = 0, declen = 0, plainlen = 0;
  std::unique_ptr<char[]> keytext(new char[ENC_RSA_KEYTEXT_MAX]);
  unsigned char dec[4096];
  mbedtls_pk_context pk;
  mbedtls_pk_init(&pk);
  CHECK_RC(b64len < 0 || *outlen < 1);
  keylen = enc_unfold_key(keytext.get(), key);
  if (!strstr(keytext.get(), "-----BEGIN") || !strstr(keytext.get(), "-----END") ||
      (st = mbedtls_pk_parse_key(&pk, reinterpret_cast<const unsigned char *>(keytext.get()), keylen + 1, nullptr, 0)) ||
      !mbedtls_pk_can_do(&pk, MBEDTLS_PK_RSA)) {
    // The text is a private key: only its size goes to the log.
    LOG("x509parse_key failed for '[private key text of %d characters]' (-0x%x)", static_cast<int>(keylen), -st);
    goto exit;
  }
  CHECK_RC(mbedtls_base64_decode(dec, sizeof dec - 1, &declen, reinterpret_cast<const unsigned char *>(b64),
                                 static_cast<size_t>(b64len)));
  CHECK_RC(mbedtls_pk_decrypt(&pk, dec, declen, out, &plainlen, static_cast<size_t>(*outlen) - 1,
                              util_rand_bytes_polarssl_cb, nullptr));
  out[plainlen] = '\0';
  *outlen = static_cast<int32_t>(plainlen);
  rv = 0;
exit:
  mbedtls_platform_zeroize(keytext.get(), ENC_RSA_KEYTEXT_MAX);
  mbedtls_pk_free(&pk);
  return rv;
}

int util_encrypt_pk(const char **out, const char *text, const char *pubkey, apr_pool_t *mp) {
  int rv = 1;
  char result[ENC_PK_RESULT_AREA];
  int32_t len = ENC_PK_RESULT_AREA - 1;
  CHECK_RC(enc_rsa_encrypt(pubkey, reinterpret_cast<const unsigned char *>(text), static_cast<int32_t>(strlen(text)),
                           result, &len));
  CHECK_PTR(*out = apr_pstrmemdup(mp, result, static_cast<apr_size_t>(len)));
  rv = 0;
exit:
  return rv;
}

// Skips an envelope prefix of decimal digits and ":"; returns the type or -1.
static long enc_envelope_type(const char *text, const char **rest) {
  const char *p = text;
  long type = 0;
  while (*p >= '0' && *p <= '9' && p - text < 9) type = type * 10 + (*p++ - '0');
  if (p == text || *p != ':') {
    *rest = text;
    return -1;
  }
  *rest = p + 1;
  return type;
}

int util_decrypt_pk(const char **out, const char *enc, const char *privkey, apr_pool_t *mp) {
  int rv = 1;
  const char *b64 = nullptr;
  unsigned char result[ENC_PK_RESULT_AREA];
  int32_t len = ENC_PK_RESULT_AREA - 1;
  *out = nullptr;
  enc_envelope_type(enc, &b64);
  if (enc_rsa_decrypt(privkey, b64, static_cast<int32_t>(strlen(b64)), result, &len)) {
    LOG("decrypt '%s' with pk failed", enc);
    goto exit;
  }
  CHECK_PTR(*out = apr_pstrmemdup(mp, reinterpret_cast<char *>(result), static_cast<apr_size_t>(len)));
  rv = 0;
exit:
  mbedtls_platform_zeroize(result, sizeof result);
  return rv;
}

// ---- envelopes ----

static bool enc_is_hex_only(const char *text) {
  if (!*text) return false;  // the empty text is no key and no digest
  return strspn(text, "0123456789aAbBcCdDeEfF") == strlen(text);
}

// Encrypts in under key's first 32 bytes into a new IV ‖ ciphertext ‖ tag
// buffer and writes its envelope of the given type.
static int enc_seal_sym2(const char **out, const unsigned char *in, int32_t inlen, const unsigned char *key, int type,
                         apr_pool_t *mp) {
  int rv = 1;
  unsigned char *buf = nullptr;
  CHECK_PTR(buf = static_cast<unsigned char *>(apr_palloc(mp, static_cast<size_t>(inlen) + ENC_IV_LEN + ENC_TAG_LEN)));
  CHECK_RC(enc_encrypt_sym2(buf, buf + ENC_IV_LEN + inlen, buf + ENC_IV_LEN, in, inlen, nullptr, 0, key));
  CHECK_RC(util_tob64(out, buf, inlen + ENC_IV_LEN + ENC_TAG_LEN, type, mp));
  rv = 0;
exit:
  return rv;
}

// A text without a "2:" envelope: hex only means it is already in the
// clear and passes as it is; anything else is refused. It may be a key or
// what the envelope hides, so only its length is logged.
static int enc_pass_unsealed(const char **out, const char *enc, const char *what, apr_pool_t *mp) {
  if (!enc_is_hex_only(enc)) {
    LOG("unknown mode in %s %s", what, apr_psprintf(mp, "[%d characters]", static_cast<int>(strlen(enc))));
    return 1;
  }
  LOG("%s %s already decrypted", what, apr_psprintf(mp, "[%d hex digits]", static_cast<int>(strlen(enc))));
  *out = enc;
  return 0;
}

// Decrypts IV ‖ ciphertext ‖ tag in place: the plaintext starts at raw.
static int enc_open_sym2(unsigned char *raw, int32_t rawlen, const unsigned char *key) {
  return enc_decrypt_sym2(raw, raw + ENC_IV_LEN, rawlen - ENC_IV_LEN - ENC_TAG_LEN, nullptr, 0, raw,
                          raw + rawlen - ENC_TAG_LEN, key);
}

int util_encrypt_datakey(const char **out, const char *datakey, const char *sharekey, int mode, apr_pool_t *mp) {
  int rv = 1;
  unsigned char *skey = nullptr, *dkey = nullptr;
  int32_t dlen = 0;
  CHECK_RC(enc_fromb64(&skey, sharekey, 32, 64, nullptr, mp));
  CHECK_RC(enc_fromb64(&dkey, datakey, 32, 64, &dlen, mp));
  if (mode != 0 && mode != ENCTYPE_SYM2_1) {
    LOG("bad mode %d", mode);
    goto exit;
  }
  CHECK_RC(enc_seal_sym2(out, dkey, dlen, skey, ENCTYPE_SYM2_1, mp));
  rv = 0;
exit:
  return rv;
}

int util_decrypt_datakey(const char **out, const char *enc, const char *sharekey, apr_pool_t *mp) {
  int rv = 1;
  unsigned char *skey = nullptr, *raw = nullptr;
  int32_t rawlen = 0;
  CHECK_RC(enc_fromb64(&skey, sharekey, 32, 64, nullptr, mp));
  if (strncmp(enc, "2:", 2) != 0) {
    rv = enc_pass_unsealed(out, enc, "datakey", mp);
    goto exit;
  }
  CHECK_RC(enc_fromb64(&raw, enc + 2, 56, 88, &rawlen, mp));
  CHECK_RC(enc_open_sym2(raw, rawlen, skey));
  CHECK_RC(util_tob64(out, raw, rawlen - ENC_IV_LEN - ENC_TAG_LEN, 0, mp));
  rv = 0;
exit:
  return rv;
}

int util_translate_datakey(const char **out, const char *newsharekey, const char *enc, const char *oldsharekey,
                           int mode, apr_pool_t *mp) {
  int rv = 1;
  const char *plain = nullptr;
  CHECK_RC(util_decrypt_datakey(&plain, enc, oldsharekey, mp));
  CHECK_RC(util_encrypt_datakey(out, plain, newsharekey, mode, mp));
  rv = 0;
exit:
  return rv;
}

int util_encrypt_sha1_digest(const char **out, const char *hexdigest, const char *key, int mode, apr_pool_t *mp) {
  int rv = 1;
  unsigned char *k = nullptr, raw[20];
  CHECK_RC(enc_fromb64(&k, key, 32, 64, nullptr, mp));
  if (strlen(hexdigest) != 40 || !enc_is_hex_only(hexdigest)) {
    LOG("not a sha1 digest");
    goto exit;
  }
  for (int i = 0; i < 20; i++) {
    char pair[3] = {hexdigest[2 * i], hexdigest[2 * i + 1], '\0'};
    raw[i] = static_cast<unsigned char>(strtoul(pair, nullptr, 16));
  }
  if (mode != 0 && mode != ENCTYPE_SYM2_1) {
    LOG("unknown mode %d", mode);
    goto exit;
  }
  CHECK_RC(enc_seal_sym2(out, raw, 20, k, ENCTYPE_SYM2_1, mp));
  rv = 0;
exit:
  return rv;
}

int util_decrypt_sha1_digest(const char **out, const char *enc, const char *key, apr_pool_t *mp) {
  int rv = 1;
  unsigned char *k = nullptr, *raw = nullptr;
  CHECK_RC(enc_fromb64(&k, key, 32, 64, nullptr, mp));
  if (strncmp(enc, "2:", 2) != 0) {
    rv = enc_pass_unsealed(out, enc, "digest", mp);
    goto exit;
  }
  CHECK_RC(enc_fromb64(&raw, enc + 2, 44, 44, nullptr, mp));
  if (enc_open_sym2(raw, 44, k)) {
    LOG("could not decrypt digest `%s` using the given key", enc);
    goto exit;
  }
  CHECK_RC(util_bin_to_hex(out, raw, 20, mp));
  rv = 0;
exit:
  return rv;
}

// PBKDF2-HMAC-SHA256; the digest context is released on every path.
static int enc_pbkdf2_sha256(unsigned char *key, int32_t keylen, const char *password, const unsigned char *salt,
                             int32_t saltlen, int32_t iterations) {
  int rv = 1;
  mbedtls_md_context_t md;
  mbedtls_md_init(&md);
  CHECK_RC(keylen < 0 || saltlen < 0 || iterations < 1);
  CHECK_RC(mbedtls_md_setup(&md, mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), 1));
  CHECK_RC(mbedtls_pkcs5_pbkdf2_hmac(&md, reinterpret_cast<const unsigned char *>(password), strlen(password), salt,
                                     static_cast<size_t>(saltlen), static_cast<unsigned int>(iterations),
                                     static_cast<uint32_t>(keylen), key));
  rv = 0;
exit:
  mbedtls_md_free(&md);
  return rv;
}

// salt ‖ IV ‖ ciphertext ‖ tag under key; salt is the buffer's first 12 bytes,
// already filled by the caller.
static int enc_seal_pbkdf(const char **out, unsigned char *buf, const char *text, int32_t textlen,
                          const unsigned char *key, apr_pool_t *mp) {
  int rv = 1;
  unsigned char *iv = buf + ENC_PBKDF_SALT_LEN, *ct = iv + ENC_IV_LEN;
  CHECK_RC(enc_encrypt_sym2(iv, ct + textlen, ct, reinterpret_cast<const unsigned char *>(text), textlen, nullptr, 0,
                            key));
  CHECK_RC(util_tob64(out, buf, textlen + ENC_PBKDF_OVERHEAD, ENCTYPE_PBKDF_1, mp));
  rv = 0;
exit:
  return rv;
}

int util_encrypt_str_w_pass(const char **out, const char *text, const char *password, int mode, apr_pool_t *mp) {
  int rv = 1;
  int32_t textlen = static_cast<int32_t>(strlen(text));
  unsigned char *buf = nullptr, key[ENC_AES_KEY_LEN];
  if (mode != 0 && mode != ENCTYPE_PBKDF_1) {
    LOG("bad mode %d", mode);
    goto exit;
  }
  CHECK_PTR(buf = static_cast<unsigned char *>(apr_palloc(mp, static_cast<size_t>(textlen) + ENC_PBKDF_OVERHEAD)));
  CHECK_RC(util_rand_bytes(buf, ENC_PBKDF_SALT_LEN));
  CHECK_RC(enc_pbkdf2_sha256(key, ENC_AES_KEY_LEN, password, buf, ENC_PBKDF_SALT_LEN, ENC_PBKDF_ITER_COUNT));
  CHECK_RC(enc_seal_pbkdf(out, buf, text, textlen, key, mp));
  rv = 0;
exit:
  mbedtls_platform_zeroize(key, sizeof key);
  return rv;
}

// The rest of a type-30 envelope decoded; msg is the failure's log format.
static int enc_decode_pbkdf(unsigned char **raw, int32_t *rawlen, const char *enc, const char *msg, apr_pool_t *mp) {
  int rv = 1;
  const char *rest = nullptr;
  if (enc_envelope_type(enc, &rest) != ENCTYPE_PBKDF_1) {
    // The text may be a secret that was never sealed: only its size is logged.
    LOG(msg, apr_psprintf(mp, "[%d characters]", static_cast<int>(strlen(enc))));
    goto exit;
  }
  CHECK_RC(enc_fromb64(raw, rest, ENC_PBKDF_OVERHEAD, 0, rawlen, mp));
  rv = 0;
exit:
  return rv;
}

int util_decrypt_str_w_pass(const char **out, const char *enc, const char *password, apr_pool_t *mp) {
  int rv = 1;
  unsigned char *raw = nullptr, key[ENC_AES_KEY_LEN];
  int32_t rawlen = 0, textlen = 0;
  CHECK_RC(enc_decode_pbkdf(&raw, &rawlen, enc, "badly formatted enc string `%s`", mp));
  textlen = rawlen - ENC_PBKDF_OVERHEAD;
  CHECK_RC(enc_pbkdf2_sha256(key, ENC_AES_KEY_LEN, password, raw, ENC_PBKDF_SALT_LEN, ENC_PBKDF_ITER_COUNT));
  CHECK_RC(enc_decrypt_sym2(raw, raw + ENC_PBKDF_SALT_LEN + ENC_IV_LEN, textlen, nullptr, 0, raw + ENC_PBKDF_SALT_LEN,
                            raw + rawlen - ENC_TAG_LEN, key));
  raw[textlen] = '\0';
  *out = reinterpret_cast<char *>(raw);
  rv = 0;
exit:
  mbedtls_platform_zeroize(key, sizeof key);
  return rv;
}

int util_encrypt_str_w_salt_and_key(const char **out, const char *text, const char *salt, const char *key, int mode,
                                    apr_pool_t *mp) {
  int rv = 1;
  int32_t textlen = static_cast<int32_t>(strlen(text));
  unsigned char *rawsalt = nullptr, *rawkey = nullptr, *buf = nullptr;
  if (mode != 0 && mode != ENCTYPE_PBKDF_1) {
    LOG("bad mode %d", mode);
    goto exit;
  }
  CHECK_RC(enc_fromb64(&rawsalt, salt, ENC_PBKDF_SALT_LEN, ENC_PBKDF_SALT_LEN, nullptr, mp));
  CHECK_RC(enc_fromb64(&rawkey, key, ENC_AES_KEY_LEN, ENC_AES_KEY_LEN, nullptr, mp));
  CHECK_PTR(buf = static_cast<unsigned char *>(apr_palloc(mp, static_cast<size_t>(textlen) + ENC_PBKDF_OVERHEAD)));
  memcpy(buf, rawsalt, ENC_PBKDF_SALT_LEN);
  CHECK_RC(enc_seal_pbkdf(out, buf, text, textlen, rawkey, mp));
  rv = 0;
exit:
  return rv;
}

int util_decrypt_str_w_key(const char **out, const char *enc, const char *key, apr_pool_t *mp) {
  int rv = 1;
  unsigned char *rawkey = nullptr, *raw = nullptr, *result = nullptr;
  int32_t rawlen = 0;
  CHECK_RC(enc_decode_pbkdf(&raw, &rawlen, enc, "badly formatted enc string %s", mp));
  CHECK_RC(enc_fromb64(&rawkey, key, ENC_AES_KEY_LEN, ENC_AES_KEY_LEN, nullptr, mp));
  CHECK_PTR(result = static_cast<unsigned char *>(apr_pcalloc(mp, strlen(enc) + 50)));
  CHECK_RC(enc_decrypt_sym2(result, raw + ENC_PBKDF_SALT_LEN + ENC_IV_LEN, rawlen - ENC_PBKDF_OVERHEAD, nullptr, 0,
                            raw + ENC_PBKDF_SALT_LEN, raw + rawlen - ENC_TAG_LEN, rawkey));
  *out = reinterpret_cast<char *>(result);
  rv = 0;
exit:
  return rv;
}

// ---- random keys and passwords ----

int util_rand_key(const char **out, int32_t keylen, apr_pool_t *mp) {
  int rv = 1;
  unsigned char *buf = nullptr;
  CHECK_RC(keylen < 0);
  CHECK_PTR(buf = static_cast<unsigned char *>(apr_palloc(mp, static_cast<size_t>(keylen) + 1)));
  CHECK_RC(util_rand_bytes(buf, keylen));
  CHECK_RC(util_tob64(out, buf, keylen, 0, mp));
  rv = 0;
exit:
  return rv;
}

int util_rand_datakey(const char **out, apr_pool_t *mp) { return util_rand_key(out, ENC_DATAKEY_LEN, mp); }
int util_rand_sharekey(const char **out, apr_pool_t *mp) { return util_rand_key(out, UTIL_SHAREKEY_RAW_LEN, mp); }

int util_derive_sharekey(const char **out, const unsigned char *salt, int32_t saltlen, int32_t iterations,
                         const char *password, apr_pool_t *mp) {
  int rv = 1;
  unsigned char key[UTIL_SHAREKEY_RAW_LEN];
  CHECK_RC(enc_pbkdf2_sha256(key, UTIL_SHAREKEY_RAW_LEN, password, salt, saltlen, iterations));
  CHECK_RC(util_tob64(out, key, UTIL_SHAREKEY_RAW_LEN, 0, mp));
  rv = 0;
exit:
  mbedtls_platform_zeroize(key, sizeof key);
  return rv;
}

int util_rand_publink_passwd(const char **out, apr_pool_t *mp) {
  static const char alphabet[] = "abcdefghijkmnpqrstuvwxyz23456789";
  int rv = 1;
  uint32_t r[32];
  char *pw = nullptr, *p = nullptr;
  CHECK_RC(util_rand_bytes(reinterpret_cast<unsigned char *>(r), sizeof r));
  CHECK_PTR(pw = static_cast<char *>(apr_palloc(mp, UTIL_PUBLINK_PASSWD_LEN + 1)));
  p = pw;
  for (int i = 0; i < 32; i++) {
    if (i > 0 && i % 8 == 0) *p++ = '-';
    *p++ = alphabet[r[i] >> 27];  // the top 5 bits pick one of 32 characters
  }
  *p = '\0';
  *out = pw;
  rv = 0;
exit:
  mbedtls_platform_zeroize(r, sizeof r);
  return rv;
}
