// Filters of the pipeline: file source and sink, checking observers, sinks
// and the encrypted packet stream. Each filter `x` has x_ctx_init, the four
// operations x_filter_start, x_filter, x_filter_end, x_filter_abort (pushed
// as "x_filter" with PL_PUSH) and, for observers, a result getter.
#pragma once

#include <apr_file_io.h>
#include <apr_pools.h>
#include <apr_time.h>
#include <openssl/types.h>

#include <cstdint>
#include <cstring>

#include "pipeline/pipeline.h"

#define PL_FILTER_OPS(x)                                                                                   \
  int32_t x##_filter_start(void *ctx, apr_pool_t *mp);                                                     \
  int32_t x##_filter(const char *in, int32_t *il, char *out, int32_t *ol, void *ctx, apr_pool_t *mp);      \
  int32_t x##_filter_end(char *out, int32_t *ol, void *ctx, apr_pool_t *mp);                               \
  int32_t x##_filter_abort(void *ctx, apr_pool_t *mp)

// ---- file source and sink

// The clock of the read rate limit; tests put a fake one in its place.
typedef struct {
  apr_time_t (*now)(void *data);
  void (*sleep)(void *data, apr_interval_time_t usec);
  void *data;
} file_read_clock_t;

typedef struct {
  const char *fname;  // or ":stdin:"
  int64_t offset;
  apr_file_t *fh;
  int64_t remaining;  // -1: to the end
  apr_time_t start_time;
  int64_t rate_threshold;  // bytes read before the limit applies; <= 0: none
  uint64_t bytes_read;
  int32_t rate_limit;  // bytes per millisecond
  file_read_clock_t clock;
} file_read_ctx_t;

typedef struct {
  const char *fname;  // or ":stdout:"
  apr_file_t *fh;
  int32_t flags;  // added to write, create, truncate and binary
} file_write_ctx_t;

int file_read_ctx_init(file_read_ctx_t **ctx, const char *fname, int force, int64_t offset, int64_t length,
                       apr_pool_t *mp);
int file_read_ctx_init_w_ratelimit(file_read_ctx_t **ctx, const char *fname, int force, int64_t offset,
                                   int64_t length, int64_t threshold, int32_t limit, apr_pool_t *mp);
void file_read_ctx_set_clock(file_read_ctx_t *ctx, const file_read_clock_t *clock);
PL_FILTER_OPS(file_read);

int file_write_ctx_init(file_write_ctx_t **ctx, const char *fname, int32_t flags, apr_pool_t *mp);
PL_FILTER_OPS(file_write);

int file_copy(const char *src, const char *dst, int32_t dstflags, apr_pool_t *mp);

// ---- checking observers and sinks

// The copying observers' one step: pass as many bytes as fit, unchanged.
static inline int32_t filter_copy_through(const char *in, int32_t *il, char *out, int32_t *ol) {
  int32_t n = *il < *ol ? *il : *ol;
  if (n > 0) memcpy(out, in, static_cast<size_t>(n));
  *il = n;
  *ol = n;
  return n;
}

typedef int (*passthru_progress_fn)(void *data, double dltotal, double dlnow, double ultotal, double ulnow);
typedef int32_t (*blackhole_read_fn)(void *data, const char *bytes, int32_t len);

typedef struct {
  uint64_t count;
  int32_t has_final;
  uint64_t final;
} counter_ctx_t;

typedef struct {
  EVP_MD_CTX *sha1;  // freed with the pool of sha1_ctx_init
  const char *wantfinal;
  char digest[41];
} sha1_ctx_t;

typedef struct {
  uint32_t crc;
  int32_t check;
  const char *final;
  char crctext[9];
} crc32_ctx_t;

typedef struct {
  int64_t count;
  passthru_progress_fn progfunc;
  void *progdata;
} passthru_ctx_t;

typedef struct {
  blackhole_read_fn readfunc;
  void *readdata;
} blackhole_ctx_t;

int counter_ctx_init(counter_ctx_t **ctx, apr_pool_t *mp);
int counter_ctx_init_w_final(counter_ctx_t **ctx, uint64_t final, apr_pool_t *mp);
uint64_t counter_get_count(counter_ctx_t *ctx);
PL_FILTER_OPS(counter);

int sha1_ctx_init(sha1_ctx_t **ctx, const char *want, apr_pool_t *mp);
const char *sha1_get_digest(sha1_ctx_t *ctx);
PL_FILTER_OPS(sha1);

int crc32_ctx_init(crc32_ctx_t **ctx, apr_pool_t *mp);
int crc32_ctx_init_w_final(crc32_ctx_t **ctx, const char *want, apr_pool_t *mp);
const char *crc32_get_crc(crc32_ctx_t *ctx);
PL_FILTER_OPS(crc32);

int passthru_ctx_init(passthru_ctx_t **ctx, passthru_progress_fn progfunc, void *progdata, apr_pool_t *mp);
PL_FILTER_OPS(passthru);

int blackhole_ctx_init(blackhole_ctx_t **ctx, blackhole_read_fn readfunc, void *readdata, apr_pool_t *mp);
PL_FILTER_OPS(blackhole);

// ---- encrypted packet stream
//
// Each packet is authenticated on its own, with its plaintext offset, so a
// packet changed, moved or cut inside fails. The stream as a whole is not:
// a stream cut exactly at a packet boundary, or an empty one, decrypts as
// success with fewer bytes. Every caller that decrypts a whole file must
// compare the plaintext's length and content digest with the expected ones
// before it uses the result.

#define GCM_PACKET_SIZE_1 131072
#define GCM_HEAD_LEN 12
#define GCM_IV_LEN 12
#define GCM_TAG_LEN 12
#define GCM_OVERHEAD (GCM_HEAD_LEN + GCM_IV_LEN + GCM_TAG_LEN)
#define GCM_KEY_AREA 100

// A byte window in the packet buffer: bytes waiting or room to fill.
typedef struct {
  char *pos;
  int32_t count;
} gcm_window_t;

struct enc_gcm_ctx;

typedef struct {
  unsigned char key[GCM_KEY_AREA];
  struct enc_gcm_ctx *cipher;  // holds the key's first 32 bytes; freed with the context's pool
  int64_t offset;  // plaintext offset of the next packet
  int32_t buflen;
  int32_t headlen;
  int32_t ivlen;
  int32_t datalen;
  int32_t taglen;
  char *buf;
  char *head, *iv, *data, *tag;
  gcm_window_t ciphertxt;
  gcm_window_t plaintxt;
} gcm_packet_t;

typedef struct {
  gcm_packet_t packet;
} gcmenc_ctx_t;

typedef struct {
  gcm_packet_t packet;
} gcmdec_ctx_t;

int gcmenc_ctx_init(gcmenc_ctx_t **ctx, int layout, int64_t offset, const char *keyb64, apr_pool_t *mp);
int gcmdec_ctx_init(gcmdec_ctx_t **ctx, int layout, int64_t offset, const char *keyb64, apr_pool_t *mp);
PL_FILTER_OPS(gcmenc);
PL_FILTER_OPS(gcmdec);
int64_t gcmenc_len(int64_t plainlen);
int64_t gcmdec_len(int64_t cipherlen);
