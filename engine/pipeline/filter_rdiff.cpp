// rsync signature, delta and patch filters: each adapts one librsync job to
// the filter interface of the pipeline.
#include <apr_strings.h>

#include <cerrno>

#include "pipeline/filter_rdiff.h"
#include "base/log.h"

// Chooses signature block lengths and runs librsync jobs that make signatures, compute deltas
// against a loaded signature, and apply deltas to a basis file. For each kind, an init prepares
// the context, start creates the job, the filter operation feeds it through rdiff_iter, and the
// end drives it with the end-of-input flag until it is done. The job pointer and the done flag are
// the state these calls share. Cleanups clear what they release, so the end, an abort and the pool
// can each run them on one context.
int rdiff_optimal_blocksize(int32_t *rsigbuflen, int32_t *rsigblocksize, int64_t size) {
  if (size < 0) size = 0;
  int64_t blocks = (size + 4095) / 4096;
  // Blocks of 4096 serve up to 21845 entries: 10000 bytes make 3 blocks and a length of 3 * 12 +
  // 12 = 48. For 100000000 bytes, q is 4577, which rounds up to blocks of 8192, with a length of
  // 262156. Because q is rounded down, the real signature can be longer: 21845 * 4096 + 21844
  // bytes still get blocks of 4096 but need 21851 entries, 68 bytes over. RDIFF_SIG_SLACK covers
  // that.
  if (blocks * RDIFF_SIG_ENTRY_LEN < RDIFF_SIG_TARGET) {
    *rsigblocksize = 4096;
    *rsigbuflen = static_cast<int32_t>(blocks * RDIFF_SIG_ENTRY_LEN + RDIFF_SIG_HEADER_LEN);
  } else {
    // Longer blocks keep the signature near its target: about 21845 entries.
    int64_t q = size / (RDIFF_SIG_TARGET / RDIFF_SIG_ENTRY_LEN);
    *rsigblocksize = static_cast<int32_t>((q + 4095) / 4096 * 4096);
    *rsigbuflen = RDIFF_SIG_TARGET + RDIFF_SIG_HEADER_LEN;
  }
  return 0;
}

namespace {

// One iteration of a job over the waiting bytes and the room; il and ol come
// back as the bytes consumed and written.
rs_result rdiff_iter(rs_job_t *job, rs_buffers_t *bufs, const char *in, int32_t *il, char *out, int32_t *ol,
                     int eof) {
  bufs->next_in = const_cast<char *>(in);
  // A negative count becomes 0, since the cast to size_t would turn it into a huge length. After
  // the iteration avail_in holds what is left, so 100 bytes offered with 30 left come back as 70
  // consumed.
  bufs->avail_in = *il > 0 ? static_cast<size_t>(*il) : 0;
  bufs->eof_in = eof;
  bufs->next_out = out;
  bufs->avail_out = *ol > 0 ? static_cast<size_t>(*ol) : 0;
  rs_result res = rs_job_iter(job, bufs);
  *il -= static_cast<int32_t>(bufs->avail_in);
  *ol = static_cast<int32_t>(bufs->next_out - out);
  return res;
}

// A job told that its input ended must finish or write something: an end
// that writes nothing while the job is unfinished would close the stream
// early and pass a truncated result as complete.
int rdiff_check_end_progress(const char *name, rs_result res, int32_t written, int32_t room) {
  // RS_BLOCKED with output is normal: pipeline_finish calls the end again after the bytes have
  // moved on. With nothing written it would go on to the next filter and never return to this job.
  if (res == RS_BLOCKED && written == 0) {
    LOG("%s: job unfinished at end of input and wrote nothing (room %d)", name, room);
    return 1;
  }
  return 0;
}

apr_status_t rdiff_sig_cleanup(void *data) {
  auto *ctx = static_cast<rdiff_sig_ctx_t *>(data);
  // The pointer is cleared below because an abort runs this directly and the pool runs it again
  // later.
  if (ctx->job) rs_job_free(ctx->job);
  ctx->job = nullptr;
  return APR_SUCCESS;
}

apr_status_t rdiff_delta_cleanup(void *data) {
  auto *ctx = static_cast<rdiff_delta_ctx_t *>(data);
  // The job goes first, since it works from the signature freed next.
  if (ctx->job) rs_job_free(ctx->job);
  if (ctx->sig) rs_free_sumset(ctx->sig);
  ctx->job = nullptr;
  ctx->sig = nullptr;
  return APR_SUCCESS;
}

apr_status_t rdiff_patch_cleanup(void *data) {
  auto *ctx = static_cast<rdiff_patch_ctx_t *>(data);
  // The job reads the basis through its copy callback, so it is freed before the file is closed.
  if (ctx->job) rs_job_free(ctx->job);
  if (ctx->basisfile) fclose(ctx->basisfile);
  ctx->job = nullptr;
  ctx->basisfile = nullptr;
  return APR_SUCCESS;
}

// The end of a delta or patch job: drives it with no more input. The job and
// what its context holds are released once it is done or has failed.
int32_t rdiff_job_end(const char *name, rs_job_t *job, int32_t *done, char *out, int32_t *ol,
                      apr_status_t (*cleanup)(void *), void *ctx) {
  rs_buffers_t bufs{};
  int32_t il = 0, room = *ol;
  rs_result res;
  // An end that finished the job and also wrote bytes is called once more by the pipeline. The job
  // is gone by then, and 0 bytes tell the pipeline to move on.
  if (*done) {
    *ol = 0;
    return 0;
  }
  res = rdiff_iter(job, &bufs, nullptr, &il, out, ol, 1);
  if (res == RS_DONE) {
    *done = 1;
    cleanup(ctx);
  } else if (res != RS_BLOCKED) {
    LOG("unexected return value %d", res);
    *done = 1;
    cleanup(ctx);
    return 1;
  } else if (rdiff_check_end_progress(name, res, *ol, room)) {
    // The job is kept on this failure; an abort or the pool's cleanup releases it.
    return 1;
  }
  return 0;
}

}  // namespace

// ---- signature

int rdiff_sig_ctx_init(rdiff_sig_ctx_t **ctx, int32_t blocklen, apr_pool_t *mp) {
  int rv = 1;
  CHECK_PTR(*ctx = static_cast<rdiff_sig_ctx_t *>(apr_pcalloc(mp, sizeof(rdiff_sig_ctx_t))));
  (*ctx)->blocklen = blocklen == 0 ? RDIFF_DEFAULT_BLOCKLEN : blocklen;
  // A context that never reaches its end or abort still releases its job.
  apr_pool_cleanup_register(mp, *ctx, rdiff_sig_cleanup, apr_pool_cleanup_null);
  rv = 0;
exit:
  return rv;
}

int32_t rdiff_sig_filter_start(void *vctx, apr_pool_t *mp) {
  auto *ctx = static_cast<rdiff_sig_ctx_t *>(vctx);
  int rv = 1;
  // The init has already turned 0 into the default length, so this stops negative values before
  // the cast to size_t makes them huge.
  if (ctx->blocklen <= 0) {
    LOG("invalid block length %d", ctx->blocklen);
    goto exit;
  }
  CHECK_PTR(ctx->job = rs_sig_begin(static_cast<size_t>(ctx->blocklen), RDIFF_STRONG_LEN, RDIFF_SIG_MAGIC));
  CHECK_PTR(ctx->bufs = static_cast<rs_buffers_t *>(apr_pcalloc(mp, sizeof(rs_buffers_t))));
  ctx->done = 0;
  rv = 0;
exit:
  return rv;
}

int32_t rdiff_sig_filter(const char *in, int32_t *il, char *out, int32_t *ol, void *vctx, apr_pool_t *) {
  auto *ctx = static_cast<rdiff_sig_ctx_t *>(vctx);
  int32_t waiting = *il;
  rs_result res = rdiff_iter(ctx->job, ctx->bufs, in, il, out, ol, 0);
  if (res != RS_DONE && res != RS_BLOCKED) {
    LOG("unexpected ret (%d) != DONE or BLOCKED", res);
    return 1;
  }
  // il now holds the bytes consumed. The pipeline would offer a remainder again, but this filter
  // treats one as a failure: 4096 offered and 4000 taken fails with 96 left.
  if (*il != waiting) {
    LOG("%d bytes of input not consumed", waiting - *il);
    return 1;
  }
  return 0;
}

int32_t rdiff_sig_filter_end(char *out, int32_t *ol, void *vctx, apr_pool_t *) {
  auto *ctx = static_cast<rdiff_sig_ctx_t *>(vctx);
  int32_t il = 0, room = *ol;
  rs_result res;
  if (ctx->done) {
    *ol = 0;
    return 0;
  }
  res = rdiff_iter(ctx->job, ctx->bufs, nullptr, &il, out, ol, 1);
  if (res != RS_DONE && res != RS_BLOCKED) {
    LOG("unexpected ret (%d) != DONE or BLOCKED", res);
    return 1;
  }
  if (rdiff_check_end_progress("rdiff_sig_filter", res, *ol, room)) return 1;
  // RS_BLOCKED leaves the job in place for the next end call. Once it is done, the flag keeps
  // later calls away from the freed job.
  if (res == RS_DONE) {
    ctx->done = 1;
    rs_job_free(ctx->job);
    ctx->job = nullptr;
  }
  return 0;
}

int32_t rdiff_sig_filter_abort(void *vctx, apr_pool_t *) {
  rdiff_sig_cleanup(vctx);
  return 0;
}

// ---- delta

int rdiff_delta_ctx_file_init(rdiff_delta_ctx_t **ctx, const char *fname, apr_pool_t *mp) {
  int rv = 1;
  FILE *f = nullptr;
  rs_result res;
  CHECK_PTR(*ctx = static_cast<rdiff_delta_ctx_t *>(apr_pcalloc(mp, sizeof(rdiff_delta_ctx_t))));
  // Registered before the load, so a partly loaded signature is released with the pool too. The
  // cleanup at exit may run first, as it leaves null pointers behind.
  apr_pool_cleanup_register(mp, *ctx, rdiff_delta_cleanup, apr_pool_cleanup_null);
  CHECK_PTR(f = fopen(fname, "rb"));
  res = rs_loadsig_file(f, &(*ctx)->sig, nullptr);
  if (res != RS_DONE) {
    LOG("rs_loadsig_file failed, result = %d!", res);
    goto exit;
  }
  CHECK_SYS(fclose(f));
  f = nullptr;
  // The delta job finds matching blocks through this table, so it must be built before
  // rs_delta_begin.
  res = rs_build_hash_table((*ctx)->sig);
  if (res != RS_DONE) {
    LOG("rs_build_hash_table failed, result=%d", res);
    goto exit;
  }
  rv = 0;
exit:
  if (f) fclose(f);
  if (rv && *ctx) rdiff_delta_cleanup(*ctx);
  return rv;
}

int rdiff_delta_ctx_data_init(rdiff_delta_ctx_t **ctx, const char *data, int32_t len, apr_pool_t *mp) {
  int rv = 1;
  rs_job_t *tmpjob = nullptr;
  rs_buffers_t bufs{};
  int32_t il = len, ol = 0;
  rs_result res;
  CHECK_PTR(*ctx = static_cast<rdiff_delta_ctx_t *>(apr_pcalloc(mp, sizeof(rdiff_delta_ctx_t))));
  apr_pool_cleanup_register(mp, *ctx, rdiff_delta_cleanup, apr_pool_cleanup_null);
  CHECK_PTR(tmpjob = rs_loadsig_begin(&((*ctx)->sig)));
  // The signature is loaded in two passes. The first offers all the data without the end flag, so
  // the job must take everything and ask for more; the second passes no bytes but sets the flag,
  // and must finish it. Loading produces no output, hence the null buffer with no room.
  res = rdiff_iter(tmpjob, &bufs, data, &il, nullptr, &ol, 0);
  if (res != RS_BLOCKED) {
    LOG("load failed ret=%d inlen=%d", res, len - il);
    goto exit;
  }
  if (il != len) {
    LOG("not all input was consumed");
    goto exit;
  }
  il = 0;
  res = rdiff_iter(tmpjob, &bufs, nullptr, &il, nullptr, &ol, 1);
  if (res != RS_DONE) {
    LOG("signature load failed ret=%d", res);
    goto exit;
  }
  res = rs_build_hash_table((*ctx)->sig);
  if (res != RS_DONE) {
    LOG("build_hash_table failed result=%d", res);
    goto exit;
  }
  rv = 0;
exit:
  if (tmpjob) rs_job_free(tmpjob);
  if (rv && *ctx) rdiff_delta_cleanup(*ctx);
  return rv;
}

int32_t rdiff_delta_filter_start(void *vctx, apr_pool_t *) {
  auto *ctx = static_cast<rdiff_delta_ctx_t *>(vctx);
  int rv = 1;
  // The end and the abort free the signature, so a context that has run once cannot be started
  // again.
  CHECK_PTR(ctx->sig);
  CHECK_PTR(ctx->job = rs_delta_begin(ctx->sig));
  ctx->done = 0;
  rv = 0;
exit:
  return rv;
}

int32_t rdiff_delta_filter(const char *in, int32_t *il, char *out, int32_t *ol, void *vctx, apr_pool_t *) {
  auto *ctx = static_cast<rdiff_delta_ctx_t *>(vctx);
  rs_buffers_t bufs{};
  rs_result res = rdiff_iter(ctx->job, &bufs, in, il, out, ol, 0);
  // Input has not been declared ended here, so the job has to keep waiting for more; even RS_DONE
  // is an error.
  if (res != RS_BLOCKED) {
    LOG("rs_job_iter did not return RS_BLOCKED (%d)", res);
    return 1;
  }
  return 0;
}

int32_t rdiff_delta_filter_end(char *out, int32_t *ol, void *vctx, apr_pool_t *) {
  auto *ctx = static_cast<rdiff_delta_ctx_t *>(vctx);
  return rdiff_job_end("rdiff_delta_filter", ctx->job, &ctx->done, out, ol, rdiff_delta_cleanup, ctx);
}

int32_t rdiff_delta_filter_abort(void *vctx, apr_pool_t *) {
  rdiff_delta_cleanup(vctx);
  return 0;
}

// ---- patch

int rdiff_patch_ctx_init(rdiff_patch_ctx_t **ctx, const char *basisfname, apr_pool_t *mp) {
  int rv = 1;
  CHECK_PTR(*ctx = static_cast<rdiff_patch_ctx_t *>(apr_pcalloc(mp, sizeof(rdiff_patch_ctx_t))));
  CHECK_PTR((*ctx)->basisfname = apr_pstrdup(mp, basisfname));
  (*ctx)->basisfile = fopen(basisfname, "rb");
  if (!(*ctx)->basisfile) {
    LOG_ERRSTR("could not open %s", basisfname);
    goto exit;
  }
  // Registered only once the basis is open; before that the context holds just pool memory.
  apr_pool_cleanup_register(mp, *ctx, rdiff_patch_cleanup, apr_pool_cleanup_null);
  rv = 0;
exit:
  return rv;
}

int32_t rdiff_patch_filter_start(void *vctx, apr_pool_t *) {
  auto *ctx = static_cast<rdiff_patch_ctx_t *>(vctx);
  int rv = 1;
  CHECK_PTR(ctx->basisfile);
  // The job fetches copied ranges from the basis as the delta names them, so the file stays open
  // until the job is released.
  CHECK_PTR(ctx->job = rs_patch_begin(rs_file_copy_cb, ctx->basisfile));
  ctx->done = 0;
  rv = 0;
exit:
  return rv;
}

int32_t rdiff_patch_filter(const char *in, int32_t *il, char *out, int32_t *ol, void *vctx, apr_pool_t *) {
  auto *ctx = static_cast<rdiff_patch_ctx_t *>(vctx);
  rs_buffers_t bufs{};
  rs_result res = rdiff_iter(ctx->job, &bufs, in, il, out, ol, 0);
  // RS_DONE is accepted here, unlike in the delta filter, because a delta carries its own end
  // command and the job can finish before the input is declared ended.
  if (res != RS_DONE && res != RS_BLOCKED) {
    LOG("return != RS_BLOCKED or RS_DONE (%d)", res);
    return 1;
  }
  return 0;
}

int32_t rdiff_patch_filter_end(char *out, int32_t *ol, void *vctx, apr_pool_t *) {
  auto *ctx = static_cast<rdiff_patch_ctx_t *>(vctx);
  return rdiff_job_end("rdiff_patch_filter", ctx->job, &ctx->done, out, ol, rdiff_patch_cleanup, ctx);
}

int32_t rdiff_patch_filter_abort(void *vctx, apr_pool_t *) {
  rdiff_patch_cleanup(vctx);
  return 0;
}
