// Encryption primitives and key envelopes over OpenSSL's libcrypto (EVP).
#include "crypto/encrypt.h"

#include <apr_base64.h>
#include <apr_strings.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/opensslv.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <cstring>
#include <memory>
#include <string>

#include "base/util_digest.h"
#include "base/log.h"

#if OPENSSL_VERSION_MAJOR < 3
#error "the engine needs libcrypto of OpenSSL 3 (Debian: libssl-dev)"
#endif

// Decoded key and envelope bytes are handled as unsigned bytes.
static int enc_fromb64(unsigned char **out, const char *b64, int minlen, int maxlen, int *outlen, apr_pool_t *mp) {
  char *buf = nullptr;
  int rc = util_fromb64(&buf, b64, minlen, maxlen, outlen, mp);
  *out = reinterpret_cast<unsigned char *>(buf);
  return rc;
}

// libcrypto objects that live for one call.
struct enc_free_t {
  void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
  void operator()(EVP_PKEY_CTX *p) const { EVP_PKEY_CTX_free(p); }
  void operator()(OSSL_DECODER_CTX *p) const { OSSL_DECODER_CTX_free(p); }
  void operator()(OSSL_ENCODER_CTX *p) const { OSSL_ENCODER_CTX_free(p); }
  void operator()(BIO *p) const { BIO_free(p); }
};
template <typename T>
using enc_ptr = std::unique_ptr<T, enc_free_t>;

// ---- random bytes ----

int enc_rng_init(void) {
  int rv = 1;
  CHECK_RC(RAND_status() != 1);
  rv = 0;
exit:
  return rv;
}

int util_rand_bytes(unsigned char *buf, int32_t len) {
  int rv = 1;
  // The bound every caller has been held to; larger draws take several calls.
  CHECK_RC(len < 0 || len > ENC_RAND_MAX_REQUEST);
  if (len == 0) return 0;
  CHECK_RC(RAND_bytes(buf, len) != 1);
  rv = 0;
exit:
  if (rv) ERR_clear_error();
  return rv;
}

int util_rand_bytes_polarssl_cb(void *, unsigned char *buf, size_t len) {
  if (len > INT32_MAX) return -1;
  return util_rand_bytes(buf, static_cast<int32_t>(len)) ? -1 : 0;
}

// ---- AES-256-GCM ----

// Fetched once: an implicit fetch on every packet costs a lookup under a lock.
static const EVP_CIPHER *enc_aes256gcm(void) {
  static EVP_CIPHER *const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher;
}

// Tags and IVs are compared without an early exit.
static bool enc_equal_ct(const unsigned char *a, const unsigned char *b, size_t len) {
  return CRYPTO_memcmp(a, b, len) == 0;
}

// Input and output are either the same buffer or apart: overlapping buffers
// are moved first so the cipher runs in place.
static const unsigned char *enc_prepare_inout(unsigned char *out, const unsigned char *in, int32_t len) {
  if (out == in || len <= 0) return in;
  if (out < in + len && in < out + len) {
    memmove(out, in, static_cast<size_t>(len));
    return out;
  }
  return in;
}

// A cipher context holding key for one direction; NULL after a failure.
static int enc_cipher_setup(EVP_CIPHER_CTX **ctx, const unsigned char *key, bool encrypting) {
  int rv = 1;
  const EVP_CIPHER *cipher = enc_aes256gcm();
  CHECK_PTR(cipher);
  CHECK_PTR(*ctx = EVP_CIPHER_CTX_new());
  CHECK_RC(EVP_CipherInit_ex(*ctx, cipher, nullptr, key, nullptr, encrypting ? 1 : 0) != 1);
  rv = 0;
exit:
  if (rv) {
    EVP_CIPHER_CTX_free(*ctx);
    *ctx = nullptr;
    ERR_clear_error();
  }
  return rv;
}

// One GCM pass under the context's key with a 12-byte IV and tag. Encryption
// writes tag; decryption checks it and sets *tagok.
static int enc_gcm_pass(EVP_CIPHER_CTX *c, bool encrypting, const unsigned char *iv, const unsigned char *aad,
                        int32_t aadlen, const unsigned char *in, unsigned char *out, int32_t len, unsigned char *tag,
                        bool *tagok) {
  int rv = 1, n = 0;
  CHECK_RC(len < 0 || aadlen < 0);
  CHECK_RC(EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, iv, -1) != 1);
  if (aadlen > 0) CHECK_RC(EVP_CipherUpdate(c, nullptr, &n, aad, aadlen) != 1);
  in = enc_prepare_inout(out, in, len);
  if (len > 0) {
    CHECK_RC(EVP_CipherUpdate(c, out, &n, in, len) != 1);
    CHECK_RC(n != len);
  }
  if (encrypting) {
    CHECK_RC(EVP_CipherFinal_ex(c, out + len, &n) != 1);
    CHECK_RC(EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, ENC_TAG_LEN, tag) != 1);
  } else {
    CHECK_RC(EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, ENC_TAG_LEN, tag) != 1);
    // The final step compares the tags (in constant time) and writes nothing.
    *tagok = EVP_CipherFinal_ex(c, out + len, &n) == 1;
  }
  rv = 0;
exit:
  ERR_clear_error();
  return rv;
}

static int enc_hmac_sha1(unsigned char digest[20], const unsigned char *key, const unsigned char *in, int32_t inlen) {
  int rv = 1;
  unsigned int len = 0;
  static const unsigned char empty = 0;
  CHECK_RC(inlen < 0);
  CHECK_PTR(HMAC(util_md_sha1(), key, ENC_AES_KEY_LEN, inlen > 0 ? in : &empty, static_cast<size_t>(inlen), digest,
                 &len));
  CHECK_RC(len != 20);
  rv = 0;
exit:
  return rv;
}

int enc_encrypt_sym1(unsigned char *iv, unsigned char *tag, unsigned char *out, const unsigned char *in,
                     int32_t inlen, const unsigned char *hmackey, const unsigned char *aeskey) {
  int rv = 1;
  unsigned char digest[20];
  EVP_CIPHER_CTX *c = nullptr;
  // The synthetic IV is taken before the cipher may overwrite an in-place input.
  CHECK_RC(enc_hmac_sha1(digest, hmackey, in, inlen));
  memcpy(iv, digest, ENC_IV_LEN);
  CHECK_RC(enc_cipher_setup(&c, aeskey, true));
  CHECK_RC(enc_gcm_pass(c, true, iv, nullptr, 0, in, out, inlen, tag, nullptr));
  rv = 0;
exit:
  EVP_CIPHER_CTX_free(c);
  return rv;
}

int enc_decrypt_sym1(unsigned char *out, const unsigned char *in, int32_t inlen, const unsigned char *iv,
                     const unsigned char *tag, const unsigned char *hmackey, const unsigned char *aeskey) {
  int rv = 1;
  unsigned char giveniv[ENC_IV_LEN], giventag[ENC_TAG_LEN], digest[20];
  bool tagok = false;
  EVP_CIPHER_CTX *c = nullptr;
  // iv and tag may lie inside the buffer the plaintext is written to.
  memcpy(giveniv, iv, ENC_IV_LEN);
  memcpy(giventag, tag, ENC_TAG_LEN);
  CHECK_RC(enc_cipher_setup(&c, aeskey, false));
  CHECK_RC(enc_gcm_pass(c, false, giveniv, nullptr, 0, in, out, inlen, giventag, &tagok));
  if (!tagok) {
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
  EVP_CIPHER_CTX_free(c);
  if (rv && inlen > 0) OPENSSL_cleanse(out, static_cast<size_t>(inlen));
  return rv;
}

struct enc_gcm_ctx {
  EVP_CIPHER_CTX *cipher;
  bool encrypting;
};

static apr_status_t enc_gcm_ctx_free(void *data) {
  auto *ctx = static_cast<enc_gcm_ctx_t *>(data);
  EVP_CIPHER_CTX_free(ctx->cipher);  // wipes the key schedule
  ctx->cipher = nullptr;
  return APR_SUCCESS;
}

int enc_gcm_ctx_init(enc_gcm_ctx_t **ctx, const unsigned char *key, int encrypting, apr_pool_t *mp) {
  int rv = 1;
  enc_gcm_ctx_t *c = nullptr;
  CHECK_PTR(c = static_cast<enc_gcm_ctx_t *>(apr_pcalloc(mp, sizeof(enc_gcm_ctx_t))));
  c->encrypting = encrypting != 0;
  CHECK_RC(enc_cipher_setup(&c->cipher, key, c->encrypting));
  apr_pool_cleanup_register(mp, c, enc_gcm_ctx_free, apr_pool_cleanup_null);
  *ctx = c;
  rv = 0;
exit:
  if (rv && c) enc_gcm_ctx_free(c);
  return rv;
}

int enc_gcm_seal(enc_gcm_ctx_t *ctx, unsigned char *iv, unsigned char *tag, unsigned char *out,
                 const unsigned char *in, int32_t inlen, const unsigned char *aad, int32_t aadlen) {
  int rv = 1;
  CHECK_RC(!ctx->encrypting);
  CHECK_RC(util_rand_bytes(iv, ENC_IV_LEN));
  CHECK_RC(enc_gcm_pass(ctx->cipher, true, iv, aad, aadlen, in, out, inlen, tag, nullptr));
  rv = 0;
exit:
  return rv;
}

int enc_gcm_open(enc_gcm_ctx_t *ctx, unsigned char *out, const unsigned char *in, int32_t inlen,
                 const unsigned char *aad, int32_t aadlen, const unsigned char *iv, const unsigned char *tag) {
  return enc_gcm_open_w_status(ctx, out, in, inlen, aad, aadlen, iv, tag, nullptr);
}

int enc_gcm_open_w_status(enc_gcm_ctx_t *ctx, unsigned char *out, const unsigned char *in, int32_t inlen,
                          const unsigned char *aad, int32_t aadlen, const unsigned char *iv, const unsigned char *tag,
                          int32_t *authfailed) {
  int rv = 1;
  unsigned char giveniv[ENC_IV_LEN], giventag[ENC_TAG_LEN];
  bool tagok = false;
  // iv and tag may lie inside the buffer the plaintext is written to.
  memcpy(giveniv, iv, ENC_IV_LEN);
  memcpy(giventag, tag, ENC_TAG_LEN);
  CHECK_RC(ctx->encrypting);
  CHECK_RC(enc_gcm_pass(ctx->cipher, false, giveniv, aad, aadlen, in, out, inlen, giventag, &tagok));
  if (!tagok) {
    // The error word is the process's; a caller that must know that this
    // call failed on its tag asks for authfailed.
    if (authfailed) *authfailed = 1;
    log_set_errcode(LOG_ERRCLASS_CRYPTO, LOG_ERRSUB_AUTH, LOG_ERRCODE_AUTH_TAG);
    LOG("auth check failed");
    goto exit;
  }
  rv = 0;
exit:
  if (rv && inlen > 0) OPENSSL_cleanse(out, static_cast<size_t>(inlen));
  return rv;
}

// The one-shot forms: a context for one call.
static int enc_sym2(bool encrypting, unsigned char *out, const unsigned char *in, int32_t inlen,
                    const unsigned char *aad, int32_t aadlen, unsigned char *iv, unsigned char *tag,
                    const unsigned char *key) {
  int rv = 1;
  enc_gcm_ctx_t ctx = {nullptr, encrypting};
  CHECK_RC(enc_cipher_setup(&ctx.cipher, key, encrypting));
  // Both log their own failures, as the one-shot forms always have.
  rv = encrypting ? enc_gcm_seal(&ctx, iv, tag, out, in, inlen, aad, aadlen)
                  : enc_gcm_open(&ctx, out, in, inlen, aad, aadlen, iv, tag);
exit:
  enc_gcm_ctx_free(&ctx);
  if (rv && !encrypting && inlen > 0) OPENSSL_cleanse(out, static_cast<size_t>(inlen));
  return rv;
}

int enc_encrypt_sym2(unsigned char *iv, unsigned char *tag, unsigned char *out, const unsigned char *in,
                     int32_t inlen, const unsigned char *aad, int32_t aadlen, const unsigned char *key) {
  return enc_sym2(true, out, in, inlen, aad, aadlen, iv, tag, key);
}

int enc_decrypt_sym2(unsigned char *out, const unsigned char *in, int32_t inlen, const unsigned char *aad,
                     int32_t aadlen, const unsigned char *iv, const unsigned char *tag, const unsigned char *key) {
  return enc_sym2(false, out, in, inlen, aad, aadlen, const_cast<unsigned char *>(iv),
                  const_cast<unsigned char *>(tag), key);
}

// ---- RSA ----

#define ENC_PEM_PUB_HEADER "-----BEGIN PUBLIC KEY-----"
#define ENC_PEM_PUB_FOOTER "-----END PUBLIC KEY-----"
#define ENC_PEM_RSA_HEADER "-----BEGIN RSA PRIVATE KEY-----"
#define ENC_PEM_RSA_FOOTER "-----END RSA PRIVATE KEY-----"
#define ENC_PK_RESULT_AREA 2048
// Bytes of an RSA ciphertext or plaintext this code handles (keys up to 8192 bits).
#define ENC_RSA_BLOCK_MAX 1024
// Decoded ciphertext area: at most 4095 bytes.
#define ENC_RSA_B64_AREA 4096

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
  unsigned int exponent = ENC_RSA_EXPONENT;
  size_t bits = ENC_RSA_BITS, privlen = 0;
  unsigned char *pubder = nullptr, *privder = nullptr;
  EVP_PKEY *raw = nullptr;
  enc_ptr<EVP_PKEY> pk;
  enc_ptr<EVP_PKEY_CTX> gen(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  enc_ptr<OSSL_ENCODER_CTX> enc;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_PKEY_PARAM_RSA_BITS, &bits),
                         OSSL_PARAM_construct_uint(OSSL_PKEY_PARAM_RSA_E, &exponent), OSSL_PARAM_construct_end()};
  CHECK_PTR(gen.get());
  CHECK_RC(EVP_PKEY_keygen_init(gen.get()) != 1);
  CHECK_RC(EVP_PKEY_CTX_set_params(gen.get(), params) != 1);
  CHECK_RC(EVP_PKEY_generate(gen.get(), &raw) != 1);
  pk.reset(raw);
  // Public key: SubjectPublicKeyInfo.
  len = i2d_PUBKEY(pk.get(), &pubder);
  if (len <= 0) {
    LOG("x509_write_pubkey_der failed");
    goto exit;
  }
  CHECK_RC(enc_der_to_pem(pubkey, pubder, len, ENC_PEM_PUB_HEADER, ENC_PEM_PUB_FOOTER, mp));
  // Private key: PKCS#1 RSAPrivateKey ("type-specific").
  enc.reset(OSSL_ENCODER_CTX_new_for_pkey(pk.get(), EVP_PKEY_KEYPAIR, "DER", "type-specific", nullptr));
  if (!enc || OSSL_ENCODER_CTX_get_num_encoders(enc.get()) == 0 ||
      OSSL_ENCODER_to_data(enc.get(), &privder, &privlen) != 1 || privlen > INT32_MAX) {
    LOG("x509_write_key_der failed");
    goto exit;
  }
  CHECK_RC(enc_der_to_pem(privkey, privder, static_cast<int32_t>(privlen), ENC_PEM_RSA_HEADER, ENC_PEM_RSA_FOOTER,
                          mp));
  rv = 0;
exit:
  OPENSSL_free(pubder);
  OPENSSL_clear_free(privder, privlen);
  ERR_clear_error();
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

// Encrypted private keys are refused: no passphrase is ever asked for.
static int enc_no_passphrase(char *, int, int, void *) { return -1; }

// An RSA public key from PEM: "PUBLIC KEY" (SubjectPublicKeyInfo) or "RSA
// PUBLIC KEY" (PKCS#1); anything else gives NULL.
static EVP_PKEY *enc_read_public_key(const char *text, size_t len) {
  EVP_PKEY *pk = nullptr;
  const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
  enc_ptr<OSSL_DECODER_CTX> dec(
      OSSL_DECODER_CTX_new_for_pkey(&pk, "PEM", nullptr, "RSA", EVP_PKEY_PUBLIC_KEY, nullptr, nullptr));
  if (!dec || OSSL_DECODER_from_data(dec.get(), &p, &len) != 1) {
    EVP_PKEY_free(pk);
    return nullptr;
  }
  return pk;
}

// An RSA private key from PEM: "RSA PRIVATE KEY" (PKCS#1) or "PRIVATE KEY"
// (PKCS#8), without a password; anything else gives NULL.
static EVP_PKEY *enc_read_private_key(const char *text, size_t len) {
  enc_ptr<BIO> bio(BIO_new_mem_buf(text, static_cast<int>(len)));
  if (!bio) return nullptr;
  EVP_PKEY *pk = PEM_read_bio_PrivateKey(bio.get(), nullptr, enc_no_passphrase, nullptr);
  if (pk && !EVP_PKEY_is_a(pk, "RSA")) {
    EVP_PKEY_free(pk);
    return nullptr;
  }
  return pk;
}

// An RSA operation on the key with PKCS#1 v1.5 padding.
static EVP_PKEY_CTX *enc_rsa_ctx(EVP_PKEY *pk, bool encrypting) {
  enc_ptr<EVP_PKEY_CTX> c(EVP_PKEY_CTX_new_from_pkey(nullptr, pk, nullptr));
  // A wrong key or damaged ciphertext must fail, as it always has, not turn
  // into random bytes (the implicit rejection of newer libcrypto releases;
  // the parameter is ignored where it is unknown).
  unsigned int implicit = 0;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_uint("implicit-rejection", &implicit), OSSL_PARAM_construct_end()};
  if (!c || (encrypting ? EVP_PKEY_encrypt_init(c.get()) : EVP_PKEY_decrypt_init(c.get())) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(c.get(), RSA_PKCS1_PADDING) <= 0)
    return nullptr;
  if (!encrypting && EVP_PKEY_CTX_set_params(c.get(), params) != 1) return nullptr;
  return c.release();
}

// Base64 as other encoders write it: line breaks ("\n" or "\r\n") anywhere,
// spaces only before a line break or at the end, at most two "=" with nothing
// after them; any other character is refused. A partial last group of four
// is dropped. out has room for room bytes.
static int enc_rsa_b64_decode(unsigned char *out, size_t room, size_t *outlen, const char *b64, size_t len) {
  std::string clean;
  size_t pads = 0;
  for (size_t i = 0; i < len; i++) {
    size_t spaces = 0;
    while (i < len && b64[i] == ' ') {
      i++;
      spaces++;
    }
    if (i == len) break;
    if (b64[i] == '\n' || (b64[i] == '\r' && i + 1 < len && b64[i + 1] == '\n')) continue;
    unsigned char c = static_cast<unsigned char>(b64[i]);
    bool digit = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (spaces > 0 || (c == '=' && ++pads > 2) || (!digit && c != '=') || (digit && pads > 0)) return 1;
    clean += static_cast<char>(c);
  }
  clean.resize(clean.size() / 4 * 4);
  // Three bytes per group, less the padding.
  if (clean.size() / 4 * 3 > room + pads) return 1;
  std::unique_ptr<unsigned char[]> area(new unsigned char[clean.size() / 4 * 3 + 1]);
  int n = apr_base64_decode_binary(area.get(), clean.c_str());
  if (n < 0 || static_cast<size_t>(n) > room) return 1;
  memcpy(out, area.get(), static_cast<size_t>(n));
  *outlen = static_cast<size_t>(n);
  return 0;
}

int enc_rsa_encrypt(const char *key, const unsigned char *text, int32_t textlen, char *out, int32_t *outlen) {
  int rv = 1;
  size_t keylen = 0, enclen = ENC_RSA_BLOCK_MAX;
  char keytext[ENC_RSA_KEYTEXT_MAX];
  unsigned char enc[ENC_RSA_BLOCK_MAX];
  EVP_PKEY *pk = nullptr;
  EVP_PKEY_CTX *c = nullptr;
  CHECK_RC(textlen < 0 || *outlen < 1);
  keylen = enc_unfold_key(keytext, key);
  CHECK_PTR(pk = enc_read_public_key(keytext, keylen));
  CHECK_PTR(c = enc_rsa_ctx(pk, true));
  CHECK_RC(EVP_PKEY_encrypt(c, enc, &enclen, text, static_cast<size_t>(textlen)) != 1);
  // Base64 and a NUL must fit.
  CHECK_RC((enclen + 2) / 3 * 4 + 1 > static_cast<size_t>(*outlen));
  *outlen = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out), enc, static_cast<int>(enclen));
  rv = 0;
exit:
  EVP_PKEY_CTX_free(c);
  EVP_PKEY_free(pk);
  ERR_clear_error();
  return rv;
}

int enc_rsa_parse_private(EVP_PKEY **pk, const char *key) {
  int rv = 1;
  size_t keylen = 0;
  std::unique_ptr<char[]> keytext(new char[ENC_RSA_KEYTEXT_MAX]);
  *pk = nullptr;
  keylen = enc_unfold_key(keytext.get(), key);
  if (!strstr(keytext.get(), "-----BEGIN") || !strstr(keytext.get(), "-----END") ||
      !(*pk = enc_read_private_key(keytext.get(), keylen))) {
    // The text is a private key: only its size goes to the log.
    unsigned long err = ERR_peek_last_error();
    LOG("x509parse_key failed for '[private key text of %d characters]' (%s)", static_cast<int>(keylen),
        err ? ERR_reason_error_string(err) : "no key");
    goto exit;
  }
  rv = 0;
exit:
  OPENSSL_cleanse(keytext.get(), ENC_RSA_KEYTEXT_MAX);
  ERR_clear_error();
  return rv;
}

int enc_rsa_decrypt_parsed(EVP_PKEY *pk, const char *b64, int32_t b64len, unsigned char *out, int32_t *outlen) {
  int rv = 1;
  size_t declen = 0, plainlen = ENC_RSA_BLOCK_MAX;
  std::unique_ptr<unsigned char[]> dec(new unsigned char[ENC_RSA_B64_AREA]);
  unsigned char plain[ENC_RSA_BLOCK_MAX];
  EVP_PKEY_CTX *c = nullptr;
  CHECK_RC(b64len < 0 || *outlen < 1);
  CHECK_RC(enc_rsa_b64_decode(dec.get(), ENC_RSA_B64_AREA - 1, &declen, b64, static_cast<size_t>(b64len)));
  // A ciphertext is exactly as long as the modulus.
  CHECK_RC(declen != static_cast<size_t>(EVP_PKEY_get_size(pk)));
  CHECK_PTR(c = enc_rsa_ctx(pk, false));
  CHECK_RC(EVP_PKEY_decrypt(c, plain, &plainlen, dec.get(), declen) != 1);
  CHECK_RC(plainlen > static_cast<size_t>(*outlen) - 1);
  memcpy(out, plain, plainlen);
  out[plainlen] = '\0';
  *outlen = static_cast<int32_t>(plainlen);
  rv = 0;
exit:
  EVP_PKEY_CTX_free(c);
  OPENSSL_cleanse(plain, sizeof plain);
  ERR_clear_error();
  return rv;
}

int enc_rsa_decrypt(const char *key, const char *b64, int32_t b64len, unsigned char *out, int32_t *outlen) {
  int rv = 1;
  EVP_PKEY *pk = nullptr;
  CHECK_RC(b64len < 0 || *outlen < 1);
  CHECK_RC(enc_rsa_parse_private(&pk, key));
  CHECK_RC(enc_rsa_decrypt_parsed(pk, b64, b64len, out, outlen));
  rv = 0;
exit:
  EVP_PKEY_free(pk);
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

// util_decrypt_pk's result with the key parsed (pk) or from its text.
static int enc_decrypt_pk(const char **out, const char *enc, EVP_PKEY *pk, const char *privkey, apr_pool_t *mp) {
  int rv = 1;
  const char *b64 = nullptr;
  unsigned char result[ENC_PK_RESULT_AREA];
  int32_t len = ENC_PK_RESULT_AREA - 1;
  int32_t b64len = 0;
  *out = nullptr;
  enc_envelope_type(enc, &b64);
  b64len = static_cast<int32_t>(strlen(b64));
  if (pk ? enc_rsa_decrypt_parsed(pk, b64, b64len, result, &len)
         : enc_rsa_decrypt(privkey, b64, b64len, result, &len)) {
    LOG("decrypt '%s' with pk failed", enc);
    goto exit;
  }
  CHECK_PTR(*out = apr_pstrmemdup(mp, reinterpret_cast<char *>(result), static_cast<apr_size_t>(len)));
  rv = 0;
exit:
  OPENSSL_cleanse(result, sizeof result);
  return rv;
}

int util_decrypt_pk(const char **out, const char *enc, const char *privkey, apr_pool_t *mp) {
  return enc_decrypt_pk(out, enc, nullptr, privkey, mp);
}

int util_decrypt_pk_parsed(const char **out, const char *enc, EVP_PKEY *pk, apr_pool_t *mp) {
  return enc_decrypt_pk(out, enc, pk, nullptr, mp);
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

// PBKDF2-HMAC-SHA256 over the password's bytes (without the NUL).
static int enc_pbkdf2_sha256(unsigned char *key, int32_t keylen, const char *password, const unsigned char *salt,
                             int32_t saltlen, int32_t iterations) {
  int rv = 1;
  size_t pwlen = strlen(password);
  CHECK_RC(keylen < 0 || saltlen < 0 || iterations < 1 || pwlen > INT32_MAX);
  CHECK_RC(PKCS5_PBKDF2_HMAC(password, static_cast<int>(pwlen), salt, saltlen, iterations, util_md_sha256(), keylen,
                             key) != 1);
  rv = 0;
exit:
  ERR_clear_error();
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
  OPENSSL_cleanse(key, sizeof key);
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
  OPENSSL_cleanse(key, sizeof key);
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
  OPENSSL_cleanse(key, sizeof key);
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
  OPENSSL_cleanse(r, sizeof r);
  return rv;
}
