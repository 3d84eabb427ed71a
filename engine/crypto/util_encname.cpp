// Encrypted names and paths over the deterministic sym1 scheme, so that one
// name under one key always gives the same envelope.
#include "crypto/util_encname.h"

#include <apr_strings.h>

#include <cstring>

#include "base/util_digest.h"
#include "crypto/encrypt.h"
#include "base/log.h"

// Decoded key and envelope bytes are handled as unsigned bytes.
static int enc_fromb64(unsigned char **out, const char *b64, int minlen, int maxlen, int *outlen, apr_pool_t *mp) {
  char *buf = nullptr;
  int rc = util_fromb64(&buf, b64, minlen, maxlen, outlen, mp);
  *out = reinterpret_cast<unsigned char *>(buf);
  return rc;
}

// Lays the envelope out as IV, ciphertext, tag in one buffer, then writes it as base64 under type
// 1. A 5-byte name takes 12 + 5 + 12 = 29 raw bytes. The name's terminating NUL is not encrypted.
int util_encrypt_filename(const char **out, const char *name, const char *namekey, int mode, apr_pool_t *mp) {
  int rv = 1;
  unsigned char *key = nullptr, *buf = nullptr;
  int32_t n = static_cast<int32_t>(strlen(name));
  // The name key holds two 32-byte keys, the HMAC key first and the AES key after it. Minimum and
  // maximum length are equal, so no length is asked back.
  CHECK_RC(enc_fromb64(&key, namekey, ENC_NAMEKEY_LEN, ENC_NAMEKEY_LEN, nullptr, mp));
  // Mode 0 stands for the default; both accepted values give a type-1 envelope.
  if (mode != 0 && mode != ENCTYPE_NAME_1) {
    LOG("bad mode %d", mode);
    goto exit;
  }
  CHECK_PTR(buf = static_cast<unsigned char *>(apr_palloc(mp, static_cast<size_t>(n) + ENC_IV_LEN + ENC_TAG_LEN)));
  CHECK_RC(enc_encrypt_sym1(buf, buf + ENC_IV_LEN + n, buf + ENC_IV_LEN, reinterpret_cast<const unsigned char *>(name),
                            n, key, key + ENC_AES_KEY_LEN));
  CHECK_RC(util_tob64(out, buf, n + ENC_IV_LEN + ENC_TAG_LEN, ENCTYPE_NAME_1, mp));
  rv = 0;
exit:
  return rv;
}

int util_decrypt_filename(const char **out, const char *enc, const char *namekey, apr_pool_t *mp) {
  int rv = 1;
  unsigned char *key = nullptr, *raw = nullptr, iv[ENC_IV_LEN];
  int32_t rawlen = 0, n = 0;
  char *end = nullptr;
  CHECK_RC(enc_fromb64(&key, namekey, ENC_NAMEKEY_LEN, ENC_NAMEKEY_LEN, nullptr, mp));
  // Parsing stops at the first non-digit, which has to be the colon; the base64 text starts right
  // after it.
  if (apr_strtoi64(enc, &end, 10) != ENCTYPE_NAME_1 || *end != ':') {
    LOG("bad encfilename '%s'", enc);
    goto exit;
  }
  // The 24-byte minimum keeps n from going negative; an envelope of exactly 24 bytes holds an
  // empty name.
  CHECK_RC(enc_fromb64(&raw, end + 1, ENC_IV_LEN + ENC_TAG_LEN, 0, &rawlen, mp));
  n = rawlen - ENC_IV_LEN - ENC_TAG_LEN;
  // The plaintext is written from the start of raw, over the IV, so the IV is copied out first.
  memcpy(iv, raw, ENC_IV_LEN);
  CHECK_RC(enc_decrypt_sym1(raw, raw + ENC_IV_LEN, n, iv, raw + rawlen - ENC_TAG_LEN, key, key + ENC_AES_KEY_LEN));
  // A name cut at a NUL would put two remote names on one local name.
  if (memchr(raw, 0, static_cast<size_t>(n))) {
    LOG("refused a decrypted name that holds a NUL byte");
    goto exit;
  }
  // The terminator stays inside raw because n is 24 less than rawlen.
  raw[n] = '\0';
  CHECK_PTR(*out = apr_pstrdup(mp, reinterpret_cast<char *>(raw)));
  rv = 0;
exit:
  return rv;
}

int util_translate_filename(const char **out, const char *newkey, const char *enc, const char *oldkey, int mode,
                            apr_pool_t *mp) {
  int rv = 1;
  const char *name = nullptr;
  // The plain name is allocated from mp and stays there until the caller clears that pool.
  CHECK_RC(util_decrypt_filename(&name, enc, oldkey, mp));
  CHECK_RC(util_encrypt_filename(out, name, newkey, mode, mp));
  rv = 0;
exit:
  return rv;
}

// Decrypts the components in order and puts a slash before each: envelopes of "a" and "b" give
// "/a/b", and a count of 0 gives an empty string. One component that fails to decrypt fails the
// whole path.
int util_pieces_to_path(const char **out, const char *namekey, const char *const *components, int count,
                        apr_pool_t *mp) {
  int rv = 1;
  // Starts at 1 for the final NUL; each component then adds one byte for its slash.
  size_t size = 1, used = 0;
  char *path = nullptr;
  const char *name = nullptr;
  // A name is always shorter than its envelope.
  for (int i = 0; i < count; i++) size += strlen(components[i]) + 1;
  CHECK_PTR(path = static_cast<char *>(apr_palloc(mp, size)));
  for (int i = 0; i < count; i++) {
    CHECK_RC(util_decrypt_filename(&name, components[i], namekey, mp));
    size_t n = strlen(name);
    path[used++] = '/';
    memcpy(path + used, name, n);
    used += n;
  }
  path[used] = '\0';
  *out = path;
  rv = 0;
exit:
  return rv;
}

// Splits on slashes and skips empty segments, so "/a//b/" gives two items and "/" an empty array.
// With a null namekey the names go in unencrypted. The caller owns the array and frees it with
// cJSON_Delete.
int util_path_to_json(cJSON **array, const char *namekey, const char *path, apr_pool_t *mp) {
  int rv = 1;
  apr_pool_t *sub = nullptr;
  cJSON *arr = nullptr, *item = nullptr;
  char *copy = nullptr, *state = nullptr;
  const char *enc = nullptr;
  *array = nullptr;
  CHECK_APR(apr_pool_create(&sub, mp));
  // apr_strtok writes into the string it splits, so it works on a copy.
  CHECK_PTR(copy = apr_pstrdup(sub, path));
  CHECK_PTR(arr = cJSON_CreateArray());
  for (char *tok = apr_strtok(copy, "/", &state); tok; tok = apr_strtok(nullptr, "/", &state)) {
    if (namekey) {
      CHECK_RC(util_encrypt_filename(&enc, tok, namekey, 0, sub));
    } else {
      enc = tok;
    }
    // cJSON copies the string, so the item outlives the subpool that enc points into.
    CHECK_PTR(item = cJSON_CreateString(enc));
    cJSON_AddItemToArray(arr, item);
  }
  *array = arr;
  // Ownership has passed to the caller; clearing arr keeps the exit path, which deletes a
  // half-built array, from freeing it.
  arr = nullptr;
  rv = 0;
exit:
  if (arr) cJSON_Delete(arr);
  if (sub) apr_pool_destroy(sub);
  return rv;
}
