// Sub-commands over thumbnails: requests to the real helper process through
// the thumbnail client, and the native maker run in this process.
#include <apr_strings.h>

#include <cstdio>
#include <cstring>

#include "base/log.h"
#include "base/util_file.h"
#include "config/opt.h"
#include "init.h"
#include "pipeline/pipeline.h"
#include "probe.h"
#include "probe_args.h"
#include "thumbnail.h"
#include "thumbnail_helper.h"
#include "transfer/thumbnail.h"

// Exercises two ways of making thumbnails and prints one result for each file. The request command
// starts the engine and then the helper, fetches a source for each named file and, if an output
// directory is given, runs a full and a cropped view of it through a pipeline filter into files.
// The native command calls the maker directly, without engine or helper. In both, a source is
// created, used for its views and then freed.
extern char **environ;

namespace {

// Streams one view of a received source through "thumbnail_filter" into path.
int write_view(thumbnail_source_t *src, int crop, const char *path, apr_pool_t *mp) {
  // Stays 1 until the file is written, so a failed check that jumps to exit reports failure.
  int rv = 1;
  void *ctx = nullptr;
  pipeline_t *pl = nullptr;
  char *buf = nullptr;
  int32_t len = 0;
  CHECK_RC(thumbnail_s_to_p_ctx_init(&ctx, src, 0, crop, 0, mp));
  // The size of the view is known once the context is set up, and the output buffer is allocated
  // from it. The extra byte keeps the allocation above zero even for an empty view.
  len = thumbnail_s_to_p_size(ctx);
  CHECK_PTR(buf = static_cast<char *>(apr_palloc(mp, static_cast<apr_size_t>(len) + 1)));
  CHECK_RC(pipeline_create(&pl, mp));
  CHECK_RC(pipeline_push_filter(pl, "thumbnail_filter", thumbnail_s_to_p_filter_start, thumbnail_s_to_p_filter,
                                thumbnail_s_to_p_filter_end, thumbnail_s_to_p_filter_abort, ctx));
  CHECK_RC(pipeline_conv(pl, "x", 1, buf, &len));
  // Cleared after a successful run so that the exit path does not abort a finished pipeline; a
  // failure before this point leaves it set and gets it aborted.
  pl = nullptr;
  CHECK_RC(util_write_file(path, buf, static_cast<apr_size_t>(len), mp));
  rv = 0;
exit:
  if (pl) pipeline_abort(pl);
  return rv;
}

}  // namespace

// Starts the helper as the sync worker does, then asks it for each FILE.
static int probe_thumb_request(int argc, const char *const *argv, apr_pool_t *mp) {
  static const char *const ARGV[] = {"zelvo-probe", nullptr};
  // Static, so that it outlives this call; the helper start is given its address.
  static init_t IV;
  apr_pool_t *root = nullptr;
  const char *outdir = nullptr;
  int nfiles = 0, rc = 0;
  // The first pass only sorts the words, so a usage error is found before anything is started.
  // Files and --out may come in any order, and a name that starts with '-' cannot be given as a
  // file.
  for (int i = 0; i < argc; i++) {
    if (!strncmp(argv[i], "--out=", 6)) {
      outdir = argv[i] + 6;
    } else if (argv[i][0] == '-') {
      return probe_usage("thumb-request");
    } else {
      nfiles++;
    }
  }
  if (nfiles == 0) return probe_usage("thumb-request");
  if (init(1, ARGV, const_cast<const char *const *>(environ), 0, nullptr, &IV, &root) != 0) {
    fprintf(stderr, "engine start-up failed\n");
    return 1;
  }
  // A failed start is reported but does not end the command: the requests still run, and their
  // results show how the client behaves without a helper.
  if (thumbnail_helper_start(&IV, const_cast<const char *const *>(environ), root) != 0)
    fprintf(stderr, "the thumbnail helper did not start\n");
  for (int i = 0; i < argc; i++) {
    if (argv[i][0] == '-') continue;
    apr_pool_t *sub = nullptr;
    // One pool per file, destroyed at the end of the turn, so memory does not grow with the number
    // of files.
    apr_pool_create(&sub, mp);
    thumbnail_source_t *src = nullptr;
    int r = thumbnail_s_to_p_create_source(&src, argv[i], OPT, sub);
    if (r == 0 && outdir) {
      // For "a/b/pic.png" and --out=/tmp the views are /tmp/pic.png.large.jpg and
      // /tmp/pic.png.small.jpg. Files with the same last name share these paths.
      const char *base = strrchr(argv[i], '/');
      base = base ? base + 1 : argv[i];
      if (write_view(src, 0, apr_psprintf(sub, "%s/%s.large.jpg", outdir, base), sub) != 0 ||
          write_view(src, 1, apr_psprintf(sub, "%s/%s.small.jpg", outdir, base), sub) != 0)
        rc = 1;
    }
    if (r == 0) thumbnail_s_to_p_free_source(src, sub);
    // The client's result is printed but does not change the exit code, which turns 1 only when a
    // view cannot be written.
    printf("%s result=%d\n", argv[i], r);
    fflush(stdout);
    apr_pool_destroy(sub);
  }
  printf("helper alive=%d\n", thumbnail_s_to_p_alive());
  return rc;
}
PROBE_COMMAND("thumb-request", "FILE... [--out=DIR]", probe_thumb_request);

// One thumbnail of FILE by the native maker, in this process, into OUT.
static int probe_thumb_native(int argc, const char *const *argv, apr_pool_t *mp) {
  int64_t bound = 0, quality = 0;
  if (argc != 4 || probe_arg_int64(argv[1], &bound) != 0 || probe_arg_int64(argv[2], &quality) != 0)
    return probe_usage("thumb-native");
  thumbnail_native_source_t *src = nullptr;
  thumbnail_ctx_t *ctx = nullptr;
  int width = 0, height = 0;
  int64_t size = 0;
  // Each step runs only if r is still 0, so the printed result is that of the first step that
  // failed.
  int r = thumbnail_native_create_source(&src, argv[0], mp);
  if (r == 0) {
    r = thumbnail_native_ctx_init(&ctx, src, static_cast<int>(bound), 0, static_cast<int>(quality), mp);
    // The source is freed whether or not the context was made; the steps below read from the
    // context alone.
    thumbnail_native_free_source(src, mp);
  }
  if (r == 0) {
    // Copied out only on success, so a failed run prints zeros. If just the final write fails, the
    // real sizes appear beside a non-zero result.
    width = ctx->width;
    height = ctx->height;
    size = ctx->size;
    r = util_write_file(argv[3], ctx->bytes, static_cast<apr_size_t>(ctx->size), mp);
  }
  printf("result=%d width=%d height=%d bytes=%lld\n", r, width, height, static_cast<long long>(size));
  return r;
}
PROBE_COMMAND("thumb-native", "FILE BOUND QUALITY OUT", probe_thumb_native);
