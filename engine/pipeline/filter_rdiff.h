// rsync signature, delta, patch and delta-merge filters of the pipeline, over
// librsync, and the block length rule of signatures.
#pragma once

#include <apr_pools.h>
#include <librsync.h>

#include <cstdint>
#include <cstdio>

#include "pipeline/filters.h"
#include "pipeline/pipeline.h"

// Signatures are MD4 with 8-byte strong sums: a 12-byte header and 12 bytes
// per block (4-byte rolling sum, 8-byte strong sum). The other clients and
// the service read this format, so librsync's defaults never apply.
#define RDIFF_STRONG_LEN 8
#define RDIFF_SIG_MAGIC RS_MD4_SIG_MAGIC
#define RDIFF_DEFAULT_BLOCKLEN 2048
#define RDIFF_SIG_HEADER_LEN 12
#define RDIFF_SIG_ENTRY_LEN 12
#define RDIFF_SIG_TARGET 262144
// The signature may exceed the buffer length of rdiff_optimal_blocksize by
// this much; its output area must be that much larger.
#define RDIFF_SIG_SLACK 68

typedef struct {
  rs_buffers_t *bufs;
  rs_job_t *job;
  int32_t done;
  int32_t blocklen;
} rdiff_sig_ctx_t;

typedef struct {
  rs_job_t *job;
  rs_signature_t *sig;  // loaded, with its hash table
  int32_t done;
} rdiff_delta_ctx_t;

typedef struct {
  rs_job_t *job;
  const char *basisfname;
  FILE *basisfile;
  int32_t done;
} rdiff_patch_ctx_t;

typedef struct {
  const char *tmpfile;  // the merged temporary file, when one was made
  file_read_ctx_t *fctx;
} rdiff_merge_ctx_t;

// The signature buffer length and block length for a file of size bytes: the
// signature stays near 256 KiB whatever the size. Always 0.
int rdiff_optimal_blocksize(int32_t *rsigbuflen, int32_t *rsigblocksize, int64_t size);

// blocklen 0 means 2048.
int rdiff_sig_ctx_init(rdiff_sig_ctx_t **ctx, int32_t blocklen, apr_pool_t *mp);
PL_FILTER_OPS(rdiff_sig);

int rdiff_delta_ctx_file_init(rdiff_delta_ctx_t **ctx, const char *fname, apr_pool_t *mp);
int rdiff_delta_ctx_data_init(rdiff_delta_ctx_t **ctx, const char *data, int32_t len, apr_pool_t *mp);
PL_FILTER_OPS(rdiff_delta);

int rdiff_patch_ctx_init(rdiff_patch_ctx_t **ctx, const char *basisfname, apr_pool_t *mp);
PL_FILTER_OPS(rdiff_patch);

// patchfiles: file names ended by an empty entry (nullptr or ""). One delta
// is delivered as it is; merging two or more is refused (see rmerge_merge).
int rdiff_merge_ctx_init(rdiff_merge_ctx_t **ctx, const char *const *patchfiles, apr_pool_t *mp);
PL_FILTER_OPS(rdiff_merge);

int util_merge_rdeltas(const char *const *patchfiles, const char *outfile, apr_pool_t *mp);
// One delta is copied to outfile. Two or more cannot be merged here and are
// refused with 1: an empty result would pass for a valid, empty delta.
int rmerge_merge(int numfiles, FILE **infiles, FILE *outfile);
