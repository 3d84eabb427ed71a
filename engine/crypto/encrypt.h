// Encryption primitives, the process-wide random generator and the envelopes
// in which encrypted keys, digests and texts travel.
#pragma once

#include <apr_pools.h>

#include <cstddef>
#include <cstdint>

typedef struct evp_pkey_st EVP_PKEY;

// Envelope types: the decimal number before ":" in an envelope text.
#define ENCTYPE_NAME_1 1
#define ENCTYPE_SYM2_1 2
#define ENCTYPE_PBKDF_1 30
#define ENCTYPE_PUBKEY_1 50

#define ENC_IV_LEN 12
#define ENC_TAG_LEN 12
#define ENC_AES_KEY_LEN 32
#define ENC_NAMEKEY_LEN 64
#define ENC_DATAKEY_LEN 32
#define ENC_PBKDF_SALT_LEN 12
#define ENC_PBKDF_ITER_COUNT 10000
// salt ‖ IV ‖ ciphertext ‖ tag: the bytes a type-30 envelope adds to its text.
#define ENC_PBKDF_OVERHEAD (ENC_PBKDF_SALT_LEN + ENC_IV_LEN + ENC_TAG_LEN)
#define ENC_RSA_BITS 2048
#define ENC_RSA_EXPONENT 65537
// Longest key text the RSA operations read (a longer text is cut).
#define ENC_RSA_KEYTEXT_MAX 4096
// Most bytes one util_rand_bytes call hands out.
#define ENC_RAND_MAX_REQUEST 1024

#define UTIL_SHAREKEY_RAW_LEN 64
#define UTIL_PUBLINK_SALT_RAW_LEN 16
#define UTIL_PUBLINK_ITER_COUNT 60000
#define UTIL_PUBLINK_PASSWD_LEN 35

// Every key, IV, salt and password the engine makes comes from libcrypto's
// generator (RAND_bytes): seeded by the library from the system, safe to call
// from any thread, and reseeded in a forked child so that parent and child
// never hand out the same bytes.

// Checks that the generator is seeded and ready. Start-up calls it; the
// primitives work without it (tools and tests).
int enc_rng_init(void);

// Random bytes: at most ENC_RAND_MAX_REQUEST per call.
int util_rand_bytes(unsigned char *buf, int32_t len);
// The same in the form of a random callback: 0, or non-zero on failure. The
// context is ignored.
int util_rand_bytes_polarssl_cb(void *context, unsigned char *buf, size_t len);

// sym1: AES-256-GCM whose IV is the first 12 bytes of HMAC-SHA1(hmackey, plaintext),
// so equal plaintexts under equal keys give equal ciphertexts. Keys are 32 bytes.
int enc_encrypt_sym1(unsigned char *iv, unsigned char *tag, unsigned char *out, const unsigned char *in,
                     int32_t inlen, const unsigned char *hmackey, const unsigned char *aeskey);
int enc_decrypt_sym1(unsigned char *out, const unsigned char *in, int32_t inlen, const unsigned char *iv,
                     const unsigned char *tag, const unsigned char *hmackey, const unsigned char *aeskey);

// sym2: AES-256-GCM with a random 12-byte IV; aad may be absent (aadlen 0).
// A tag mismatch sets the engine error word to class 2, sub-class 2, code 5.
int enc_encrypt_sym2(unsigned char *iv, unsigned char *tag, unsigned char *out, const unsigned char *in,
                     int32_t inlen, const unsigned char *aad, int32_t aadlen, const unsigned char *key);
int enc_decrypt_sym2(unsigned char *out, const unsigned char *in, int32_t inlen, const unsigned char *aad,
                     int32_t aadlen, const unsigned char *iv, const unsigned char *tag, const unsigned char *key);

// sym2 for a stream of packets under one key: the context takes the key once
// and each packet brings only its IV. One direction per context, one thread at
// a time; freed with the pool it was made from.
typedef struct enc_gcm_ctx enc_gcm_ctx_t;
int enc_gcm_ctx_init(enc_gcm_ctx_t **ctx, const unsigned char *key, int encrypting, apr_pool_t *mp);
// enc_encrypt_sym2 and enc_decrypt_sym2 (same results, messages and error
// word) under the context's key.
int enc_gcm_seal(enc_gcm_ctx_t *ctx, unsigned char *iv, unsigned char *tag, unsigned char *out,
                 const unsigned char *in, int32_t inlen, const unsigned char *aad, int32_t aadlen);
int enc_gcm_open(enc_gcm_ctx_t *ctx, unsigned char *out, const unsigned char *in, int32_t inlen,
                 const unsigned char *aad, int32_t aadlen, const unsigned char *iv, const unsigned char *tag);
// enc_gcm_open that also sets *authfailed to 1 (never to 0) when the tag did
// not match: the answer of this call alone, whatever other threads do to the
// error word. authfailed may be null.
int enc_gcm_open_w_status(enc_gcm_ctx_t *ctx, unsigned char *out, const unsigned char *in, int32_t inlen,
                          const unsigned char *aad, int32_t aadlen, const unsigned char *iv, const unsigned char *tag,
                          int32_t *authfailed);

// RSA-2048, e = 65537, PKCS#1 v1.5. make_pair gives PEM texts with real line
// breaks (public key: SubjectPublicKeyInfo, private key: PKCS#1); encrypt and
// decrypt take folded PEM texts (line breaks written as "%"), public keys also
// as "RSA PUBLIC KEY" and private keys also as PKCS#8 "PRIVATE KEY".
int enc_rsa_make_pair(const char **pubkey, const char **privkey, apr_pool_t *mp);
int enc_der_to_pem(const char **out, const unsigned char *der, int32_t derlen, const char *header,
                   const char *footer, apr_pool_t *mp);
// outlen: capacity of out on entry, length of the base64 result on return.
int enc_rsa_encrypt(const char *key, const unsigned char *text, int32_t textlen, char *out, int32_t *outlen);
// outlen: capacity of out on entry, length of the plaintext on return.
int enc_rsa_decrypt(const char *key, const char *b64, int32_t b64len, unsigned char *out, int32_t *outlen);
int util_encrypt_pk(const char **out, const char *text, const char *pubkey, apr_pool_t *mp);
int util_decrypt_pk(const char **out, const char *enc, const char *privkey, apr_pool_t *mp);
// The private key parsed once for many decryptions (freed with
// EVP_PKEY_free): the same forms, refusals and log line as enc_rsa_decrypt.
int enc_rsa_parse_private(EVP_PKEY **pk, const char *key);
int enc_rsa_decrypt_parsed(EVP_PKEY *pk, const char *b64, int32_t b64len, unsigned char *out, int32_t *outlen);
int util_decrypt_pk_parsed(const char **out, const char *enc, EVP_PKEY *pk, apr_pool_t *mp);

// Type-2 envelopes of data keys (under a share key) and SHA-1 digests.
int util_encrypt_datakey(const char **out, const char *datakey, const char *sharekey, int mode, apr_pool_t *mp);
int util_decrypt_datakey(const char **out, const char *enc, const char *sharekey, apr_pool_t *mp);
int util_translate_datakey(const char **out, const char *newsharekey, const char *enc, const char *oldsharekey,
                           int mode, apr_pool_t *mp);
int util_encrypt_sha1_digest(const char **out, const char *hexdigest, const char *key, int mode, apr_pool_t *mp);
int util_decrypt_sha1_digest(const char **out, const char *enc, const char *key, apr_pool_t *mp);

// Type-30 envelopes of texts under a password or a given salt and key.
int util_encrypt_str_w_pass(const char **out, const char *text, const char *password, int mode, apr_pool_t *mp);
int util_decrypt_str_w_pass(const char **out, const char *enc, const char *password, apr_pool_t *mp);
int util_encrypt_str_w_salt_and_key(const char **out, const char *text, const char *salt, const char *key,
                                    int mode, apr_pool_t *mp);
int util_decrypt_str_w_key(const char **out, const char *enc, const char *key, apr_pool_t *mp);

// Random keys (base64 without a prefix) and share keys derived from a password.
int util_rand_key(const char **out, int32_t keylen, apr_pool_t *mp);
int util_rand_datakey(const char **out, apr_pool_t *mp);
int util_rand_sharekey(const char **out, apr_pool_t *mp);
int util_derive_sharekey(const char **out, const unsigned char *salt, int32_t saltlen, int32_t iterations,
                         const char *password, apr_pool_t *mp);
// Four groups of eight characters of "abcdefghijkmnpqrstuvwxyz23456789" joined by "-".
int util_rand_publink_passwd(const char **out, apr_pool_t *mp);
