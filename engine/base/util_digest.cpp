// Encodings, digests and checksums.
#include "base/util_digest.h"

#include <apr_base64.h>
#include <apr_file_io.h>
#include <apr_portable.h>
#include <apr_strings.h>
#include <apr_time.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <libdeflate.h>

#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <memory>

#include "base/crc64.h"
#include "base/log.h"
#include "base/util_file.h"

// Turns bytes into text and back and computes checksums, with the resulting texts and buffers
// taken from the caller's pool. Functions that fill an output pointer return 0 on success, and the
// output is meant to be used only then. The in-memory digests share util_digest_with and end in
// util_bin_to_hex; the file digest streams blocks through its own context with the same SHA-1
// object. Both decoders check their length limits through util_check_bounds.
static const char UTIL_HEX_DIGITS[] = "0123456789abcdef";

int util_to_b64(const char **out, const void *data, int len, apr_pool_t *mp) {
  return util_tob64(out, data, len, 0, mp);
}

int util_tob64(const char **out, const void *data, int len, int type, apr_pool_t *mp) {
  int rv = 1, prefix = 0;
  char *buf = nullptr;
  if (len < 0) len = static_cast<int>(strlen(static_cast<const char *>(data)));
  // The 12 extra bytes hold the longest prefix: "2147483647:" is 11 characters plus the NUL that
  // apr_snprintf writes and the base64 then overwrites.
  CHECK_PTR(buf = static_cast<char *>(apr_palloc(mp, apr_base64_encode_len(len) + 12)));
  if (type >= 1) prefix = apr_snprintf(buf, 12, "%d:", type);
  apr_base64_encode_binary(buf + prefix, static_cast<const unsigned char *>(data), len);
  *out = buf;
  rv = 0;
exit:
  return rv;
}

static int util_check_bounds(int len, int minlen, int maxlen) {
  if (minlen > 0 && len < minlen) {
    LOG("wanted minlen %d got %d", minlen, len);
    return 1;
  }
  if (maxlen > 0 && len > maxlen) {
    LOG("wanted maxlen %d got %d", maxlen, len);
    return 1;
  }
  return 0;
}

int util_fromb64(char **out, const char *b64, int minlen, int maxlen, int *outlen, apr_pool_t *mp) {
  int rv = 1, len;
  char *buf = nullptr;
  CHECK_PTR(b64);
  CHECK_PTR(buf = static_cast<char *>(apr_palloc(mp, apr_base64_decode_len(b64))));
  len = apr_base64_decode(buf, b64);
  *out = buf;
  // *out is already set when the bounds fail, but *outlen is not; util_fromhex sets neither in
  // that case.
  if (util_check_bounds(len, minlen, maxlen)) goto exit;
  if (outlen) *outlen = len;
  rv = 0;
exit:
  return rv;
}

int util_bin_to_hex(const char **out, const void *data, size_t len, apr_pool_t *mp) {
  int rv = 1;
  char *buf = nullptr;
  const unsigned char *in = static_cast<const unsigned char *>(data);
  // Two digits per byte and the NUL; the byte 0x2f gives '2' from its high half and 'f' from its
  // low half.
  CHECK_PTR(buf = static_cast<char *>(apr_palloc(mp, 2 * len + 1)));
  for (size_t i = 0; i < len; i++) {
    buf[2 * i] = UTIL_HEX_DIGITS[in[i] >> 4];
    buf[2 * i + 1] = UTIL_HEX_DIGITS[in[i] & 0xf];
  }
  buf[2 * len] = '\0';
  *out = buf;
  rv = 0;
exit:
  return rv;
}

static int util_hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int util_fromhex(char **out, const char *hex, int minlen, int maxlen, int *outlen, apr_pool_t *mp) {
  int rv = 1;
  size_t n;
  char *buf = nullptr;
  CHECK_PTR(hex);
  n = strlen(hex);
  if (n % 2 != 0) {
    LOG("length of '%s' is not divisible by 2", hex);
    goto exit;
  }
  // The whole text is checked before anything is decoded, so the loop below never shifts the -1 of
  // a bad digit. An empty text passes and decodes to zero bytes, which only a positive minlen
  // rejects.
  for (size_t i = 0; i < n; i++) {
    if (util_hex_value(hex[i]) < 0) {
      LOG("'%s' is not a hex str", hex);
      goto exit;
    }
  }
  CHECK_PTR(buf = static_cast<char *>(apr_palloc(mp, n / 2 + 1)));
  for (size_t i = 0; i < n / 2; i++)
    buf[i] = static_cast<char>(util_hex_value(hex[2 * i]) << 4 | util_hex_value(hex[2 * i + 1]));
  buf[n / 2] = '\0';
  if (util_check_bounds(static_cast<int>(n / 2), minlen, maxlen)) goto exit;
  if (outlen) *outlen = static_cast<int>(n / 2);
  *out = buf;
  rv = 0;
exit:
  return rv;
}

// Spelled-out ranges keep the answer independent of the locale, which isalnum would not.
static bool util_url_safe(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

int util_to_urlenc(const char **out, const char *text, int len, apr_pool_t *mp) {
  static const char UPPER[] = "0123456789ABCDEF";
  int rv = 1;
  char *buf = nullptr, *p;
  if (len < 0) len = static_cast<int>(strlen(text));
  // The worst case is three characters for every byte; "a b" becomes "a%20b".
  CHECK_PTR(buf = static_cast<char *>(apr_palloc(mp, 3 * static_cast<size_t>(len) + 5)));
  p = buf;
  for (int i = 0; i < len; i++) {
    // Unsigned, so that a byte above 0x7f gives valid table indexes: 0xC3 yields 12 and 3, hence
    // "%C3". A negative char would index before the table.
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (util_url_safe(c)) {
      *p++ = static_cast<char>(c);
    } else {
      *p++ = '%';
      *p++ = UPPER[c >> 4];
      *p++ = UPPER[c & 0xf];
    }
  }
  *p = '\0';
  *out = buf;
  rv = 0;
exit:
  return rv;
}

// Fetched once: an implicit fetch on every call costs a lookup under a lock.
const EVP_MD *util_md_sha1(void) {
  // C++ initialises a local static once even when several threads arrive together. A failed fetch
  // leaves null for the rest of the process, which util_digest_with checks for.
  static EVP_MD *const md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  return md;
}

const EVP_MD *util_md_sha256(void) {
  static EVP_MD *const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

static int util_digest_with(const EVP_MD *md, const char *name, const char **hex, const void *data, size_t len,
                            apr_pool_t *mp) {
  unsigned char raw[EVP_MAX_MD_SIZE];
  unsigned int rawlen = 0;
  if (!md || EVP_Digest(data, len, raw, &rawlen, md, nullptr) != 1) {
    // libcrypto keeps errors in a queue per thread; an entry left here could be taken for the
    // failure of a later, unrelated call.
    ERR_clear_error();
    LOG("%s failed", name);
    return 1;
  }
  return util_bin_to_hex(hex, raw, rawlen, mp);
}

int util_digest(const char **hex, const void *data, size_t len, apr_pool_t *mp) {
  return util_digest_with(util_md_sha1(), "sha1", hex, data, len, mp);
}

int util_digest256(const char **hex, const void *data, size_t len, apr_pool_t *mp) {
  return util_digest_with(util_md_sha256(), "sha256", hex, data, len, mp);
}

// Atomic because hashing threads load it while another thread may install a hook. It is loaded
// again for each block, so a hook set during a long file reports the remaining blocks.
static std::atomic<util_digest_progress_fn> UTIL_DIGEST_PROGRESS{nullptr};

void util_set_digest_progress(util_digest_progress_fn fn) { UTIL_DIGEST_PROGRESS.store(fn); }

// Large reads: the digest of every uploaded file goes through here, and a
// few system calls per megabyte keep SHA-1 the only cost.
static const apr_size_t UTIL_DIGEST_BLOCK = 1 << 20;

void (*UTIL_DIGEST_TEST_HOOK)(const char *path) = nullptr;

int util_file_digest(const char **hex, const char *path, apr_pool_t *mp) {
  return util_file_digest_stat(hex, nullptr, path, mp);
}

int util_file_digest_stat(const char **hex, apr_finfo_t *stat, const char *path, apr_pool_t *mp) {
  int rv = 1;
  apr_time_t start = apr_time_now(), elapsed;
  apr_file_t *f = nullptr;
  apr_finfo_t finfo;
  apr_status_t st;
  apr_os_file_t fd;
  apr_size_t n;
  int64_t done = 0;
  unsigned char md[20];
  unsigned int mdlen = 0;
  EVP_MD_CTX *sha = nullptr;
  // A block this large belongs on the heap, not on a thread's stack, and unlike pool memory it is
  // released on return. The nothrow form gives null, which the check below turns into an ordinary
  // failure.
  std::unique_ptr<unsigned char[]> buf(new (std::nothrow) unsigned char[UTIL_DIGEST_BLOCK]);

  CHECK_PTR(buf.get());
  CHECK_PTR(sha = EVP_MD_CTX_new());
  CHECK_RC(util_file_open(&f, path, APR_FOPEN_READ | APR_FOPEN_BINARY, 0, mp));
  // This size serves only the progress report. Reading goes on to the end of the file, so done can
  // pass it when the file grows meanwhile.
  CHECK_APR(apr_file_info_get(&finfo, APR_FINFO_SIZE, f));
  if (apr_os_file_get(&fd, f) == APR_SUCCESS) posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  CHECK_RC(EVP_DigestInit_ex(sha, util_md_sha1(), nullptr) != 1);
  for (;;) {
    // apr_file_read replaces n with the count it read, so it must be reset to the full block every
    // round.
    n = UTIL_DIGEST_BLOCK;
    st = apr_file_read(f, buf.get(), &n);
    if (st != APR_SUCCESS) break;
    CHECK_RC(EVP_DigestUpdate(sha, buf.get(), n) != 1);
    done += static_cast<int64_t>(n);
    if (util_digest_progress_fn report = UTIL_DIGEST_PROGRESS.load(std::memory_order_relaxed))
      report(path, finfo.size, done);
  }
  // End of file is the one good way out of the loop; after any other error the digest would cover
  // just the first part of the file.
  if (!APR_STATUS_IS_EOF(st)) {
    LOG_APR(st, "did not get EOF for file `%s`", path);
    goto exit;
  }
  if (stat) {
    if (UTIL_DIGEST_TEST_HOOK) UTIL_DIGEST_TEST_HOOK(path);
    // Asking the descriptor and not the path describes the file that was read, even if another one
    // has taken its name since. An incomplete answer is accepted, so the caller has to look at the
    // valid bits.
    st = apr_file_info_get(stat, APR_FINFO_MIN | APR_FINFO_IDENT, f);
    if (st != APR_SUCCESS && st != APR_INCOMPLETE) {
      LOG_APR(st, "stat of the open file `%s` failed", path);
      goto exit;
    }
  }
  st = apr_file_close(f);
  // Cleared before the status is checked, so the exit path does not close the file a second time.
  f = nullptr;
  CHECK_APR(st);
  CHECK_RC(EVP_DigestFinal_ex(sha, md, &mdlen) != 1);
  CHECK_RC(util_bin_to_hex(hex, md, mdlen, mp));
  elapsed = apr_time_now() - start;
  if (elapsed / APR_USEC_PER_SEC >= 11)
    LOG("file digest for `%s` took %0.3fs", path, static_cast<double>(elapsed) / APR_USEC_PER_SEC);
  rv = 0;
exit:
  if (f) apr_file_close(f);
  EVP_MD_CTX_free(sha);
  ERR_clear_error();
  return rv;
}

// 15 hex digits are 60 bits, so the number always fits a positive int64_t; "0000000000000ff" gives
// 255. Upper-case digits are logged as bad, yet apr_strtoi64 still reads them.
int64_t util_to_shortdigest(const char *hexdigest) {
  char buf[16];
  size_t i;
  for (i = 0; i < 15 && hexdigest[i]; i++) buf[i] = hexdigest[i];
  buf[i] = '\0';
  if (i < 15 || strspn(buf, UTIL_HEX_DIGITS) != 15) LOG("digest '%s' is bad!", hexdigest);
  return apr_strtoi64(buf, nullptr, 16);
}

int64_t util_to_labelid(const char *label) {
  if (!label) {
    LOG("unexpected NULL value for label");
    return 0;
  }
  return static_cast<int64_t>(crc64_calc(0, label));
}

uint32_t util_crc32_update(uint32_t crc, const void *data, size_t len) {
  // libdeflate_crc32 answers a null buffer with the initial value, so without this test an empty
  // step with null data would reset the running checksum.
  return len ? libdeflate_crc32(crc, data, len) : crc;
}

int util_crc32(const char **text, const void *data, size_t len, apr_pool_t *mp) {
  int rv = 1;
  uint32_t crc = util_crc32_update(0, data, len);
  // Padded to eight digits so that the text has a fixed width: no bytes at all give "00000000".
  CHECK_PTR(*text = apr_psprintf(mp, "%08lx", static_cast<unsigned long>(crc)));
  rv = 0;
exit:
  return rv;
}
