// Sub-commands over the rsync signature, delta and patch filters, each run
// as a pipeline from a file to a file.
#include "base/log.h"
#include "pipeline/filter_rdiff.h"
#include "pipeline/pipeline.h"
#include "probe.h"
#include "probe_args.h"
#include "probe_pipeline.h"

namespace {

// Each sub-command checks its argument count, builds one filter's context in the pool, then hands
// probe_file_pipeline a callback that pushes that filter between the input and output files. A
// context that fails to build ends the command with 1 before the pipeline is started.
int probe_signature(int argc, const char *const *argv, apr_pool_t *mp) {
  rdiff_sig_ctx_t *ctx = nullptr;
  int blocklen = 0;
  if (argc != 3) return probe_usage("signature");
  if (probe_arg_int(argv[0], &blocklen) != 0) return 2;
  if (rdiff_sig_ctx_init(&ctx, blocklen, mp) != 0) return 1;
  return probe_file_pipeline(argv[1], argv[2], [&](pipeline_t *pl) {
    // rv turns 0 only after the push, so reaching exit before that reports 1.
    int rv = 1;
    PL_PUSH(pl, rdiff_sig, ctx, 1);
    rv = 0;
  exit:
    return rv;
  }, mp);
}
PROBE_COMMAND("signature", "BLOCKLEN IN OUT", probe_signature);

int probe_delta(int argc, const char *const *argv, apr_pool_t *mp) {
  rdiff_delta_ctx_t *ctx = nullptr;
  if (argc != 3) return probe_usage("delta");
  if (rdiff_delta_ctx_file_init(&ctx, argv[0], mp) != 0) return 1;
  return probe_file_pipeline(argv[1], argv[2], [&](pipeline_t *pl) {
    int rv = 1;
    PL_PUSH(pl, rdiff_delta, ctx, 1);
    rv = 0;
  exit:
    return rv;
  }, mp);
}
PROBE_COMMAND("delta", "SIG IN OUT", probe_delta);

int probe_patch(int argc, const char *const *argv, apr_pool_t *mp) {
  rdiff_patch_ctx_t *ctx = nullptr;
  if (argc != 3) return probe_usage("patch");
  // The basis is not piped: its path goes into the context, while the delta is the pipeline's
  // input.
  if (rdiff_patch_ctx_init(&ctx, argv[0], mp) != 0) return 1;
  return probe_file_pipeline(argv[1], argv[2], [&](pipeline_t *pl) {
    int rv = 1;
    PL_PUSH(pl, rdiff_patch, ctx, 1);
    rv = 0;
  exit:
    return rv;
  }, mp);
}
PROBE_COMMAND("patch", "BASIS DELTA OUT", probe_patch);

}  // namespace
