// Sub-commands over the encryption envelopes, encrypted names and password
// hashing, so that their formats can be checked against other implementations.
#include <apr_file_io.h>
#include <apr_strings.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "crypto/bcrypt2.h"
#include "crypto/encrypt.h"
#include "crypto/util_encname.h"
#include "base/log.h"
#include "probe.h"
#include "base/util.h"

// Ends a command: a nonzero code gives exit code 1 and prints nothing, so text may still be null
// then. Otherwise text goes out as one line.
static int probe_print(int failed, const char *text) {
  if (failed) return 1;
  printf("%s\n", text);
  return 0;
}

static int probe_seal30(int argc, const char *const *argv, apr_pool_t *mp) {
  const char *out = nullptr;
  if (argc != 2) return probe_usage("seal30");
  // The call has a statement of its own because the order in which arguments are evaluated is
  // unspecified: nested inside probe_print, out could be read before it is set. The text goes
  // before the password here, the reverse of the command line.
  int rc = util_encrypt_str_w_pass(&out, argv[1], argv[0], 0, mp);
  return probe_print(rc, out);
}
PROBE_COMMAND("seal30", "PASSWORD TEXT", probe_seal30);

static int probe_open30(int argc, const char *const *argv, apr_pool_t *mp) {
  const char *out = nullptr;
  if (argc != 2) return probe_usage("open30");
  int rc = util_decrypt_str_w_pass(&out, argv[1], argv[0], mp);
  return probe_print(rc, out);
}
PROBE_COMMAND("open30", "PASSWORD ENVELOPE", probe_open30);

static int probe_name_encrypt(int argc, const char *const *argv, apr_pool_t *mp) {
  const char *out = nullptr;
  if (argc != 2) return probe_usage("name-encrypt");
  int rc = util_encrypt_filename(&out, argv[1], argv[0], 0, mp);
  return probe_print(rc, out);
}
PROBE_COMMAND("name-encrypt", "KEY_B64 NAME", probe_name_encrypt);

static int probe_name_decrypt(int argc, const char *const *argv, apr_pool_t *mp) {
  const char *out = nullptr;
  if (argc != 2) return probe_usage("name-decrypt");
  int rc = util_decrypt_filename(&out, argv[1], argv[0], mp);
  return probe_print(rc, out);
}
PROBE_COMMAND("name-decrypt", "KEY_B64 ENVELOPE", probe_name_decrypt);

// A 20-byte text is sealed as a digest, 32 to 64 bytes as a data key; both
// go through the engine's own envelope functions.
static int probe_seal2(int argc, const char *const *argv, apr_pool_t *mp) {
  const char *out = nullptr, *b64 = nullptr;
  size_t hexlen = 0;
  if (argc != 2) return probe_usage("seal2");
  hexlen = strlen(argv[1]);
  // 40 hex digits are 20 bytes. The digest is handed on as hex text, so this branch decodes
  // nothing.
  if (hexlen == 40) {
    int rc = util_encrypt_sha1_digest(&out, argv[1], argv[0], 0, mp);
    return probe_print(rc, out);
  }
  // hexlen counts digits, two to a byte: 64 to 128 digits are 32 to 64 bytes, and an odd count
  // would leave half a byte over.
  if (hexlen % 2 || hexlen < 64 || hexlen > 128) {
    fprintf(stderr, "HEXTEXT must be 20 or 32 to 64 bytes\n");
    return 2;
  }
  std::string raw(hexlen / 2, '\0');
  // Each pair of digits becomes one byte, read in base 16: with "0aff", i = 0 takes "0a" and
  // stores 10, i = 1 takes "ff" and stores the byte 0xff.
  for (size_t i = 0; i < raw.size(); i++) raw[i] = static_cast<char>(std::stoul(std::string(argv[1] + 2 * i, 2), nullptr, 16));
  // util_encrypt_datakey gets the key as Base64 text, so the raw bytes are encoded first. Their
  // length is passed along because a key may contain zero bytes.
  util_tob64(&b64, raw.data(), static_cast<int32_t>(raw.size()), 0, mp);
  int rc = util_encrypt_datakey(&out, b64, argv[0], 0, mp);
  return probe_print(rc, out);
}
PROBE_COMMAND("seal2", "KEY_B64 HEXTEXT", probe_seal2);

// Prints the sealed bytes as hex.
static int probe_open2(int argc, const char *const *argv, apr_pool_t *mp) {
  const char *out = nullptr, *hex = nullptr;
  char *raw = nullptr;
  int rawlen = 0;
  if (argc != 2) return probe_usage("open2");
  // Exactly 62 characters starting with "2:" are taken for a sealed digest, and its decrypted text
  // is printed as it comes. Any other envelope is opened as a data key.
  if (strncmp(argv[1], "2:", 2) == 0 && strlen(argv[1]) == 2 + 60) {
    int rc = util_decrypt_sha1_digest(&out, argv[1], argv[0], mp);
    return probe_print(rc, out);
  }
  if (util_decrypt_datakey(&out, argv[1], argv[0], mp)) return 1;
  // The opened data key is Base64 text. It is decoded and printed as hex, the form in which seal2
  // takes it, so the two commands can be compared directly.
  if (util_fromb64(&raw, out, 0, 0, &rawlen, mp)) return 1;
  util_bin_to_hex(&hex, raw, static_cast<size_t>(rawlen), mp);
  return probe_print(0, hex);
}
PROBE_COMMAND("open2", "KEY_B64 ENVELOPE", probe_open2);

static int probe_write_key(const char *path, const char *text, apr_fileperms_t perms, apr_pool_t *mp) {
  apr_file_t *f = nullptr;
  apr_size_t n = strlen(text);
  if (apr_file_open(&f, path, APR_FOPEN_WRITE | APR_FOPEN_CREATE | APR_FOPEN_TRUNCATE, perms, mp)) return 1;
  // apr_file_write_full goes on until the whole text is written or an error occurs, so a short
  // write is not taken for success. The status is kept so that the file is closed on either
  // outcome.
  int rc = apr_file_write_full(f, text, n, nullptr) != APR_SUCCESS;
  apr_file_close(f);
  return rc;
}

// Writes DIR/pub.pem and DIR/priv.pem (0600) with real line breaks.
static int probe_rsa_keygen(int argc, const char *const *argv, apr_pool_t *mp) {
  const char *pub = nullptr, *priv = nullptr;
  if (argc != 1) return probe_usage("rsa-keygen");
  if (enc_rsa_make_pair(&pub, &priv, mp)) return 1;
  const char *pubpath = apr_pstrcat(mp, argv[0], "/pub.pem", nullptr);
  const char *privpath = apr_pstrcat(mp, argv[0], "/priv.pem", nullptr);
  // The public key is created readable by everyone (0644), the private one by its owner only. The
  // || stops at the first failure, so priv.pem is not touched when pub.pem could not be written.
  if (probe_write_key(pubpath, pub, APR_FPROT_UREAD | APR_FPROT_UWRITE | APR_FPROT_GREAD | APR_FPROT_WREAD, mp) ||
      probe_write_key(privpath, priv, APR_FPROT_UREAD | APR_FPROT_UWRITE, mp)) {
    fprintf(stderr, "cannot write the keys into %s\n", argv[0]);
    return 1;
  }
  printf("%s\n%s\n", pubpath, privpath);
  return 0;
}
PROBE_COMMAND("rsa-keygen", "DIR", probe_rsa_keygen);

// Reads a PEM file and folds it as the account set-up stores keys.
static const char *probe_folded_key(const char *path, apr_pool_t *mp) {
  apr_file_t *f = nullptr;
  char buf[ENC_RSA_KEYTEXT_MAX];
  // One byte stays free for the terminator: n comes back as the number of bytes read, at most
  // sizeof buf - 1, so buf[n] is still inside the array.
  apr_size_t n = sizeof buf - 1;
  if (apr_file_open(&f, path, APR_FOPEN_READ, APR_FPROT_OS_DEFAULT, mp)) return nullptr;
  apr_status_t st = apr_file_read(f, buf, &n);
  apr_file_close(f);
  // End of file is let through: an empty file reports it on the first read with n = 0 and yields
  // an empty key text, not null.
  if (st != APR_SUCCESS && !APR_STATUS_IS_EOF(st)) return nullptr;
  buf[n] = '\0';
  // Puts the key on a single line: "A\nB\n" becomes "A%B%".
  for (apr_size_t i = 0; i < n; i++)
    if (buf[i] == '\n') buf[i] = '%';
  // buf ends with this call, so the caller gets a copy that lives as long as mp.
  return apr_pstrdup(mp, buf);
}

static int probe_rsa_encrypt(int argc, const char *const *argv, apr_pool_t *mp) {
  const char *key = nullptr, *out = nullptr;
  if (argc != 2) return probe_usage("rsa-encrypt");
  if (!(key = probe_folded_key(argv[0], mp))) {
    fprintf(stderr, "cannot read %s\n", argv[0]);
    return 1;
  }
  int rc = util_encrypt_pk(&out, argv[1], key, mp);
  return probe_print(rc, out);
}
PROBE_COMMAND("rsa-encrypt", "PUBPEM TEXT", probe_rsa_encrypt);

static int probe_rsa_decrypt(int argc, const char *const *argv, apr_pool_t *mp) {
  const char *key = nullptr, *out = nullptr;
  if (argc != 2) return probe_usage("rsa-decrypt");
  if (!(key = probe_folded_key(argv[0], mp))) {
    fprintf(stderr, "cannot read %s\n", argv[0]);
    return 1;
  }
  int rc = util_decrypt_pk(&out, argv[1], key, mp);
  return probe_print(rc, out);
}
PROBE_COMMAND("rsa-decrypt", "PRIVPEM ENVELOPE", probe_rsa_decrypt);

// SALT "-" asks for a fresh salt.
static int probe_pwhash(int argc, const char *const *argv, apr_pool_t *mp) {
  const char *out = nullptr;
  if (argc != 2) return probe_usage("pwhash");
  // strcmp returns 0 on a match, so "-" passes a null salt and any other text passes itself.
  int rc = util_hash_password(&out, strcmp(argv[1], "-") ? argv[1] : nullptr, argv[0], mp);
  return probe_print(rc, out);
}
PROBE_COMMAND("pwhash", "PASSWORD SALT|-", probe_pwhash);
