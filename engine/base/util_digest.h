// Conversions between bytes and text and the checksums of the engine:
// base64, hex, percent-encoding, SHA-1/SHA-256 hex digests, the short digest,
// label identifiers and CRC-32 text.
#pragma once

#include <apr_file_info.h>
#include <apr_pools.h>
#include <openssl/types.h>

#include <cstddef>
#include <cstdint>

// Base64 (standard alphabet, padded, no line breaks) of len bytes; len < 0
// means the text length of data.
int util_to_b64(const char **out, const void *data, int len, apr_pool_t *mp);
// "TYPE:" followed by the base64 of len bytes when type >= 1 (envelope text),
// plain base64 when type <= 0.
int util_tob64(const char **out, const void *data, int len, int type, apr_pool_t *mp);
// Decodes base64 up to the first character outside the alphabet; out gets the
// bytes and one NUL. minlen/maxlen <= 0: no bound. outlen may be NULL.
int util_fromb64(char **out, const char *b64, int minlen, int maxlen, int *outlen, apr_pool_t *mp);

// Lower-case hex of len bytes.
int util_bin_to_hex(const char **out, const void *data, size_t len, apr_pool_t *mp);
// Decodes hex (either case) into bytes followed by a NUL; bounds as above on
// the decoded length. outlen may be NULL.
int util_fromhex(char **out, const char *hex, int minlen, int maxlen, int *outlen, apr_pool_t *mp);
// Percent-encoding of len bytes (len < 0: text length); letters, digits and
// "-._~" stay.
int util_to_urlenc(const char **out, const char *text, int len, apr_pool_t *mp);

// libcrypto's SHA-1 and SHA-256, fetched once for every digest of the engine.
const EVP_MD *util_md_sha1(void);
const EVP_MD *util_md_sha256(void);
// SHA-1 (40 hex digits) and SHA-256 (64 hex digits) of len bytes.
int util_digest(const char **hex, const void *data, size_t len, apr_pool_t *mp);
int util_digest256(const char **hex, const void *data, size_t len, apr_pool_t *mp);
// SHA-1 of a file's content, reporting progress to the digest-progress hook
// after each block it hashed.
int util_file_digest(const char **hex, const char *path, apr_pool_t *mp);
// The same, and *finfo (type, size, inode, device, times) taken from the
// open descriptor once the content was read to its end: a caller compares
// it with what it listed to know whether the digest belongs to that version
// of the file.
int util_file_digest_stat(const char **hex, apr_finfo_t *finfo, const char *path, apr_pool_t *mp);
// Test seam: called (when set) by util_file_digest_stat between the end of
// the read and the stat of the descriptor.
extern void (*UTIL_DIGEST_TEST_HOOK)(const char *path);

// The digest-progress hook: the path being hashed, the file's size and the
// bytes hashed so far. Start-up installs the writer of the shared status
// block's entry (tasks_publish_digest_progress); without a hook nothing is
// reported. Any thread may call util_file_digest while it is installed.
typedef void (*util_digest_progress_fn)(const char *path, int64_t size, int64_t done);
void util_set_digest_progress(util_digest_progress_fn fn);

// The first 15 hex digits of a hex digest as a number; a digest that does not
// start with 15 lower-case hex digits is logged and parsed as far as it goes.
int64_t util_to_shortdigest(const char *hexdigest);
// CRC-64 of a label's bytes from 0; 0 for NULL.
int64_t util_to_labelid(const char *label);
// CRC-32 (zlib's polynomial) of len bytes as 8 lower-case hex digits.
int util_crc32(const char **text, const void *data, size_t len, apr_pool_t *mp);
// The running CRC-32 crc (0 to start) carried over len more bytes; libdeflate's
// folding CRC, several times zlib's speed on every step of an upload.
uint32_t util_crc32_update(uint32_t crc, const void *data, size_t len);
