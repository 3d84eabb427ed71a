// File source and sink of the pipeline, and the whole-file copy built on them.
#include <apr_strings.h>
#include <apr_thread_proc.h>

#include <cstring>

#include "pipeline/filters.h"
#include "base/log.h"
#include "base/util.h"
#include "base/util_file.h"

// Moves file data into and out of a pipeline: the read filter produces a byte range of a file or
// standard input, the write filter stores what reaches it in a file or standard output. Init only
// records settings; start opens the handle, which the filter calls share through the context until
// end or abort lets go of it. The reader has no real input, so it reports *il as 0 to be called
// again and leaves *il alone once it is exhausted. file_copy joins both filters this way.
#define FILE_READ_RATE_SLEEP_USEC 100000

static apr_time_t file_read_clock_now(void *) { return apr_time_now(); }
static void file_read_clock_sleep(void *, apr_interval_time_t usec) { apr_sleep(usec); }

// A negative length means up to the end of the file. The zeroed context leaves rate_threshold at
// 0, which keeps rate limiting off.
int file_read_ctx_init(file_read_ctx_t **ctx, const char *fname, int force, int64_t offset, int64_t length,
                       apr_pool_t *mp) {
  int rv = 1;
  CHECK_PTR(*ctx = static_cast<file_read_ctx_t *>(apr_pcalloc(mp, sizeof(file_read_ctx_t))));
  CHECK_PTR((*ctx)->fname = apr_pstrdup(mp, fname));
  if (force) LOG("force flag not implemented");
  (*ctx)->offset = offset;
  (*ctx)->remaining = length;
  (*ctx)->clock = {file_read_clock_now, file_read_clock_sleep, nullptr};
  rv = 0;
exit:
  return rv;
}

// The limit takes effect only once more than threshold bytes were read; a threshold of 0 or less
// disables it. limit is in bytes per millisecond.
int file_read_ctx_init_w_ratelimit(file_read_ctx_t **ctx, const char *fname, int force, int64_t offset,
                                   int64_t length, int64_t threshold, int32_t limit, apr_pool_t *mp) {
  int rv = 1;
  CHECK_RC(file_read_ctx_init(ctx, fname, force, offset, length, mp));
  (*ctx)->rate_threshold = threshold;
  (*ctx)->rate_limit = limit;
  rv = 0;
exit:
  return rv;
}

// Copies the clock structure but not what its data pointer refers to. Call it before start, which
// takes start_time from this clock; times from two clocks must not be mixed.
void file_read_ctx_set_clock(file_read_ctx_t *ctx, const file_read_clock_t *clock) { ctx->clock = *clock; }

// The match ignores case, so a real file with this name in any spelling cannot be opened through
// the filter.
static bool file_is_stdin(const char *fname) { return strcasecmp(fname, ":stdin:") == 0; }
static bool file_is_stdout(const char *fname) { return strcasecmp(fname, ":stdout:") == 0; }

int32_t file_read_filter_start(void *vctx, apr_pool_t *mp) {
  auto *ctx = static_cast<file_read_ctx_t *>(vctx);
  int rv = 1;
  apr_finfo_t finfo;
  apr_off_t pos = ctx->offset;
  apr_status_t st;

  // Standard input is neither positioned nor measured: a negative length stays negative and the
  // reading goes on until end of file.
  if (file_is_stdin(ctx->fname)) {
    CHECK_APR(apr_file_open_flags_stdin(&ctx->fh, APR_FOPEN_BINARY, mp));
    rv = 0;
    goto exit;
  }
  CHECK_RC(util_file_open(&ctx->fh, ctx->fname, APR_FOPEN_READ | APR_FOPEN_BINARY, 0, mp));
  ctx->start_time = ctx->clock.now(ctx->clock.data);
  st = apr_file_seek(ctx->fh, APR_SET, &pos);
  if (st != APR_SUCCESS) {
    LOG_APR(st, "apr_file_seek failed");
    goto exit;
  }
  // For a 1000-byte file, offset 400 gives 600 bytes and offset 1200 gives 0.
  if (ctx->remaining < 0) {
    CHECK_APR(apr_file_info_get(&finfo, APR_FINFO_SIZE, ctx->fh));
    // An offset beyond the end delivers nothing (not "to the end").
    ctx->remaining = finfo.size > ctx->offset ? finfo.size - ctx->offset : 0;
  }
  // apr_file_seek stores the position it reached in pos, so this catches a seek that succeeded but
  // landed elsewhere.
  if (pos != ctx->offset) {
    LOG("seek failed, wanted=%.0f got=%.0f", static_cast<double>(ctx->offset), static_cast<double>(pos));
    goto exit;
  }
  rv = 0;
exit:
  // Leaves the context exhausted, so a later filter call delivers nothing and end or abort finds
  // no handle to close.
  if (rv != 0) {
    ctx->remaining = 0;
    ctx->fh = nullptr;  // closes with its pool
  }
  return rv;
}

int32_t file_read_filter(const char *, int32_t *il, char *out, int32_t *ol, void *vctx, apr_pool_t *) {
  auto *ctx = static_cast<file_read_ctx_t *>(vctx);
  apr_size_t n;
  apr_status_t st;

  if (ctx->remaining == 0 || !ctx->fh) {
    *ol = 0;  // exhausted: the driving input is consumed
    return 0;
  }
  // A read of 0 bytes would look like the end of the file; with no room
  // there is nothing to do this time.
  if (*ol <= 0) {
    *il = 0;
    *ol = 0;
    return 0;
  }
  // With 100 bytes remaining and room for 4096, 100 are requested. A negative remaining sets no
  // bound, so the room alone decides.
  n = static_cast<apr_size_t>(ctx->remaining > 0 ? lesserof64(ctx->remaining, *ol) : *ol);
  st = apr_file_read(ctx->fh, out, &n);
  if (st == APR_SUCCESS) {
    *il = 0;
    *ol = static_cast<int32_t>(n);
    // A negative remaining must not be counted down, as it marks "until end of file"; a positive
    // one reaches exactly 0, which ends the source on the next call.
    if (ctx->remaining > 0) ctx->remaining -= static_cast<int64_t>(n);
    ctx->bytes_read += n;
    if (ctx->rate_threshold > 0 && ctx->bytes_read > static_cast<uint64_t>(ctx->rate_threshold)) {
      apr_time_t elapsed = ctx->clock.now(ctx->clock.data) - ctx->start_time;
      // Guards the division below against a zero interval and the unsigned cast against a clock
      // that went backwards.
      if (elapsed > 0) {
        // Average since start, in bytes per millisecond as elapsed is in microseconds: 50000000
        // bytes in 10 seconds give 5000. Above the limit each read is followed by one pause of 0.1
        // seconds, until the average has dropped.
        uint64_t rate = ctx->bytes_read * 1000 / static_cast<uint64_t>(elapsed);
        if (rate > static_cast<uint64_t>(ctx->rate_limit)) ctx->clock.sleep(ctx->clock.data, FILE_READ_RATE_SLEEP_USEC);
      }
    }
    return 0;
  }
  *ol = 0;
  // *il stays untouched here, so the driving input counts as consumed and the source is not asked
  // again.
  ctx->remaining = 0;
  if (APR_STATUS_IS_EOF(st)) return 0;  // a file shorter than asked simply ends early
  LOG_APR(st, "apr_file_read `%s` failed", ctx->fname);
  return 1;
}

int32_t file_read_filter_end(char *, int32_t *ol, void *vctx, apr_pool_t *) {
  auto *ctx = static_cast<file_read_ctx_t *>(vctx);
  *ol = 0;
  if (ctx->fh) {
    apr_status_t st = apr_file_close(ctx->fh);
    ctx->fh = nullptr;
    if (st != APR_SUCCESS) {
      LOG_APR(st, "apr_file_close `%s` failed", ctx->fname);
      return 1;
    }
  }
  return 0;
}

int32_t file_read_filter_abort(void *vctx, apr_pool_t *) {
  auto *ctx = static_cast<file_read_ctx_t *>(vctx);
  if (ctx->fh) apr_file_close(ctx->fh);
  ctx->fh = nullptr;
  return 0;
}

int file_write_ctx_init(file_write_ctx_t **ctx, const char *fname, int32_t flags, apr_pool_t *mp) {
  int rv = 1;
  CHECK_PTR(*ctx = static_cast<file_write_ctx_t *>(apr_pcalloc(mp, sizeof(file_write_ctx_t))));
  CHECK_PTR((*ctx)->fname = apr_pstrdup(mp, fname));
  (*ctx)->flags = flags;
  rv = 0;
exit:
  return rv;
}

int32_t file_write_filter_start(void *vctx, apr_pool_t *mp) {
  auto *ctx = static_cast<file_write_ctx_t *>(vctx);
  int rv = 1;
  char *dirname = nullptr, *slash = nullptr;
  // The caller's flags can only add to these: an existing file is emptied as soon as the filter
  // starts.
  apr_int32_t flags = ctx->flags | APR_FOPEN_WRITE | APR_FOPEN_CREATE | APR_FOPEN_TRUNCATE | APR_FOPEN_BINARY;

  if (file_is_stdout(ctx->fname)) {
    CHECK_APR(apr_file_open_flags_stdout(&ctx->fh, APR_FOPEN_BUFFERED, mp));
    rv = 0;
    goto exit;
  }
  CHECK_PTR(dirname = apr_pstrdup(mp, ctx->fname));
  // For "/a/b/c.txt" this creates "/a/b" with any missing parents; a name without a slash needs no
  // directory.
  slash = strrchr(dirname, '/');
  // A file right under "/" has no parent to create.
  if (slash && slash != dirname) {
    *slash = '\0';
    CHECK_APR(apr_dir_make_recursive(dirname, APR_OS_DEFAULT, mp));
  }
  CHECK_RC(util_file_open(&ctx->fh, ctx->fname, flags, 0, mp));
  rv = 0;
exit:
  return rv;
}

int32_t file_write_filter(const char *in, int32_t *il, char *, int32_t *ol, void *vctx, apr_pool_t *) {
  auto *ctx = static_cast<file_write_ctx_t *>(vctx);
  apr_size_t n = static_cast<apr_size_t>(*il);
  *ol = 0;
  if (n == 0) return 0;
  // n comes back as the number of bytes written, so *il is right even when the write fails
  // partway.
  apr_status_t st = apr_file_write_full(ctx->fh, in, n, &n);
  *il = static_cast<int32_t>(n);
  if (st != APR_SUCCESS) {
    LOG_APR(st, "write to `%s` failed", ctx->fname);
    return 1;
  }
  return 0;
}

int32_t file_write_filter_end(char *, int32_t *ol, void *vctx, apr_pool_t *) {
  auto *ctx = static_cast<file_write_ctx_t *>(vctx);
  *ol = 0;
  if (!ctx->fh) return 0;
  // Standard output was opened buffered and is not closed below, so its last bytes depend on this
  // flush.
  apr_file_flush(ctx->fh);
  if (!file_is_stdout(ctx->fname)) {
    apr_status_t st = apr_file_close(ctx->fh);
    ctx->fh = nullptr;
    if (st != APR_SUCCESS) {
      LOG_APR(st, "apr_file_close `%s` failed", ctx->fname);
      return 1;
    }
  }
  ctx->fh = nullptr;
  return 0;
}

int32_t file_write_filter_abort(void *vctx, apr_pool_t *) {
  auto *ctx = static_cast<file_write_ctx_t *>(vctx);
  if (ctx->fh && !file_is_stdout(ctx->fname)) apr_file_close(ctx->fh);
  ctx->fh = nullptr;
  return 0;
}

// The text "dummy" only sets the pipeline going; the reader ignores its content and the writer
// emits nothing into the dummy buffer. The length of -1 copies the whole file. Aborting closes dst
// without deleting it, so a failed copy can leave it partly written.
int file_copy(const char *src, const char *dst, int32_t dstflags, apr_pool_t *mp) {
  int rv = 1;
  file_read_ctx_t *rctx = nullptr;
  file_write_ctx_t *wctx = nullptr;
  pipeline_t *pl = nullptr;
  char dummy[128];
  int32_t dummylen = sizeof dummy;

  CHECK_RC(file_read_ctx_init(&rctx, src, 0, 0, -1, mp));
  CHECK_RC(file_write_ctx_init(&wctx, dst, dstflags, mp));
  CHECK_RC(pipeline_create(&pl, mp));
  PL_PUSH(pl, file_read, rctx, 1);
  PL_PUSH(pl, file_write, wctx, 1);
  CHECK_RC(pipeline_conv(pl, "dummy", 5, dummy, &dummylen));
  rv = 0;
exit:
  if (rv != 0 && pl) pipeline_abort(pl);
  return rv;
}
