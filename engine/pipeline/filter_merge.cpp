// The delta-merge source filter: delivers one rsync delta file as a stream.
#include <apr_file_io.h>
#include <apr_strings.h>

#include <cerrno>
#include <cstring>

#include "pipeline/filter_rdiff.h"
#include "base/log.h"

namespace {

// Streams a single delta file by forwarding the filter operations to a file_read filter held in
// the context. The init counts names up to the first null or empty entry: none is an error, one is
// read straight from its own path, and two or more go to a temporary file through
// util_merge_rdeltas, where rmerge_merge refuses them. The context keeps the temporary file's name
// so that a failed init, the end or an abort can remove it.
int rdiff_count_patchfiles(const char *const *patchfiles) {
  int n = 0;
  while (patchfiles && patchfiles[n] && patchfiles[n][0]) n++;
  return n;
}

}  // namespace

int rmerge_merge(int numfiles, FILE **infiles, FILE *outfile) {
  if (numfiles == 1) {
    char buf[32768];
    size_t n;
    // A read error stops this loop just as end of file does and still returns 0, so
    // util_merge_rdeltas checks ferror on the inputs after the copy.
    while ((n = fread(buf, 1, sizeof buf, infiles[0])) > 0)
      if (fwrite(buf, 1, n, outfile) != n) return 1;  // the caller reports the output's error
    return 0;
  }
  // Combining deltas needs the basis of each; nothing in the engine merges
  // several, and an empty result would be applied as a valid delta.
  LOG("merging %d deltas into one is not supported", numfiles);
  return 1;
}

int util_merge_rdeltas(const char *const *patchfiles, const char *outfile, apr_pool_t *mp) {
  int rv = 1;
  int numfiles = rdiff_count_patchfiles(patchfiles);
  FILE **infiles = nullptr;
  FILE *out = nullptr;
  int i;
  // Zeroed entries let the exit path close just the files that were opened; the extra slot keeps
  // the size above zero when there are no names.
  CHECK_PTR(infiles = static_cast<FILE **>(apr_pcalloc(mp, sizeof(FILE *) * (numfiles + 1))));
  for (i = 0; i < numfiles; i++) {
    if (!(infiles[i] = fopen(patchfiles[i], "rb"))) {
      LOG_ERRSTR("could not open %s", patchfiles[i]);
      goto exit;
    }
  }
  if (!(out = fopen(outfile, "wb"))) {
    LOG_ERRSTR("could not open %s", outfile);
    goto exit;
  }
  CHECK_RC(rmerge_merge(numfiles, infiles, out));
  if (ferror(out)) {
    LOG("detected error in %s", outfile);
    goto exit;
  }
  {
    // out is cleared before fclose because even a failed fclose ends the stream, and the exit path
    // would close it again. The result is checked since buffered bytes may fail to reach the disk
    // only now.
    FILE *f = out;
    out = nullptr;
    CHECK_SYS(fclose(f));
  }
  for (i = 0; i < numfiles; i++) {
    if (ferror(infiles[i])) {
      LOG("detected error in %s", patchfiles[i]);
      goto exit;
    }
    FILE *f = infiles[i];
    infiles[i] = nullptr;
    CHECK_SYS(fclose(f));
  }
  rv = 0;
exit:
  if (out) fclose(out);
  for (i = 0; infiles && i < numfiles; i++)
    if (infiles[i]) fclose(infiles[i]);
  return rv;
}

int rdiff_merge_ctx_init(rdiff_merge_ctx_t **ctx, const char *const *patchfiles, apr_pool_t *mp) {
  int rv = 1;
  int numfiles = rdiff_count_patchfiles(patchfiles);
  CHECK_PTR(*ctx = static_cast<rdiff_merge_ctx_t *>(apr_pcalloc(mp, sizeof(rdiff_merge_ctx_t))));
  if (numfiles == 0) {
    LOG("no patchfiles provided");
    goto exit;
  }
  if (numfiles == 1) {
    CHECK_RC(file_read_ctx_init(&(*ctx)->fctx, patchfiles[0], 0, 0, -1, mp));
  } else {
    CHECK_PTR((*ctx)->tmpfile = apr_pstrcat(mp, patchfiles[0], ".tmp", nullptr));
    CHECK_RC(util_merge_rdeltas(patchfiles, (*ctx)->tmpfile, mp));
    CHECK_RC(file_read_ctx_init(&(*ctx)->fctx, (*ctx)->tmpfile, 0, 0, -1, mp));
  }
  rv = 0;
exit:
  // A refused merge has usually created its output already, so a failing init removes it. The
  // result is ignored because the file may not exist.
  if (rv && *ctx && (*ctx)->tmpfile) apr_file_remove((*ctx)->tmpfile, mp);
  return rv;
}

int32_t rdiff_merge_filter_start(void *vctx, apr_pool_t *mp) {
  auto *ctx = static_cast<rdiff_merge_ctx_t *>(vctx);
  int rv = 1;
  CHECK_RC(file_read_filter_start(ctx->fctx, mp));
  rv = 0;
exit:
  return rv;
}

int32_t rdiff_merge_filter(const char *in, int32_t *il, char *out, int32_t *ol, void *vctx, apr_pool_t *mp) {
  auto *ctx = static_cast<rdiff_merge_ctx_t *>(vctx);
  int rv = 1;
  CHECK_RC(file_read_filter(in, il, out, ol, ctx->fctx, mp));
  rv = 0;
exit:
  return rv;
}

int32_t rdiff_merge_filter_end(char *out, int32_t *ol, void *vctx, apr_pool_t *mp) {
  auto *ctx = static_cast<rdiff_merge_ctx_t *>(vctx);
  int rv = 1;
  CHECK_RC(file_read_filter_end(out, ol, ctx->fctx, mp));
  rv = 0;
exit:
  if (ctx->tmpfile) {
    if (apr_file_remove(ctx->tmpfile, mp) != APR_SUCCESS) {
      apr_status_t st = apr_file_remove(ctx->tmpfile, mp);
      if (st != APR_SUCCESS && !APR_STATUS_IS_ENOENT(st)) LOG_APR(st, "cannot remove %s", ctx->tmpfile);
      rv = 1;
    }
    ctx->tmpfile = nullptr;
  }
  return rv;
}

int32_t rdiff_merge_filter_abort(void *vctx, apr_pool_t *mp) {
  auto *ctx = static_cast<rdiff_merge_ctx_t *>(vctx);
  // pipeline_abort calls this whether or not the filter was started, so the fields are tested
  // first. Clearing tmpfile below keeps a second abort from removing the name again.
  if (ctx->fctx) file_read_filter_abort(ctx->fctx, mp);
  if (ctx->tmpfile) apr_file_remove(ctx->tmpfile, mp);
  ctx->tmpfile = nullptr;
  return 0;
}
