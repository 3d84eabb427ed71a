// The rsync patch filter: the input is a delta applied to a fixed basis file.
// The seeds are deltas the engine's own signature and delta filters made.
#include <fstream>
#include <string>
#include <vector>

#include "fuzz.h"
#include "pipeline/filter_rdiff.h"
#include "pipeline/pipeline.h"

// Runs whole buffers through pipelines of a single filter each. The seeds come from a chain: the
// basis goes through the signature filter, then that signature and a newer text go through the
// delta filter. The target feeds its input to the patch filter against the same basis, which is
// written to FUZZ_DIR once per process and reused, and it ignores whether the patch was accepted.
static std::string fuzz_basis() {
  static std::string path;
  if (path.empty()) {
    path = FUZZ_DIR + "/basis";
    std::string data;
    // The low byte of i * 131 alone repeats every 256 steps; the i >> 7 term makes each such run
    // differ, so byte 0 is 0 but byte 256 is 2.
    for (int i = 0; i < 20000; i++) data.push_back(static_cast<char>((i * 131) ^ (i >> 7)));
    std::ofstream(path, std::ios::binary) << data;
  }
  return path;
}

static int fuzz_run(const char *name, pl_start_fn start, pl_filter_fn filter, pl_end_fn end, pl_abort_fn abort,
                    void *ctx, const std::string &in, std::string *out, apr_pool_t *mp) {
  std::vector<char> buf(1 << 20);
  // Goes in as the room in buf and is read back below as the number of bytes produced.
  int32_t outlen = static_cast<int32_t>(buf.size());
  pipeline_t *pl = nullptr;
  if (pipeline_create(&pl, mp) || pipeline_push_filter(pl, name, start, filter, end, abort, ctx)) return 1;
  if (pipeline_conv(pl, in.data(), static_cast<int32_t>(in.size()), buf.data(), &outlen)) {
    pipeline_abort(pl);
    return 1;
  }
  if (out) out->assign(buf.data(), static_cast<size_t>(outlen));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 65536) return 0;
  apr_pool_t *mp = nullptr;
  apr_pool_create(&mp, FUZZ_POOL);
  rdiff_patch_ctx_t *ctx = nullptr;
  if (rdiff_patch_ctx_init(&ctx, fuzz_basis().c_str(), mp) == 0)
    fuzz_run("rdiff_patch_filter", rdiff_patch_filter_start, rdiff_patch_filter, rdiff_patch_filter_end,
             rdiff_patch_filter_abort, ctx, std::string(reinterpret_cast<const char *>(data), size), nullptr, mp);
  apr_pool_destroy(mp);
  return 0;
}

void fuzz_seeds(fuzz_seeds_t *seeds, apr_pool_t *mp) {
  std::string basis = fuzz_basis(), sig;
  std::ifstream f(basis, std::ios::binary);
  std::string old((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  rdiff_sig_ctx_t *sctx = nullptr;
  if (rdiff_sig_ctx_init(&sctx, 512, mp) ||
      fuzz_run("rdiff_sig_filter", rdiff_sig_filter_start, rdiff_sig_filter, rdiff_sig_filter_end,
               rdiff_sig_filter_abort, sctx, old, &sig, mp))
    return;
  // Bytes 7000 to 8999 give way to 14 new ones, so 20000 bytes become 18014, with unchanged data
  // on both sides.
  std::string changed = old.substr(0, 7000) + "inserted bytes" + old.substr(9000);
  // An edited file, an emptied one and an unchanged one.
  for (const std::string &now : {changed, std::string(), old}) {
    rdiff_delta_ctx_t *dctx = nullptr;
    std::string delta;
    if (rdiff_delta_ctx_data_init(&dctx, sig.data(), static_cast<int32_t>(sig.size()), mp) == 0 &&
        fuzz_run("rdiff_delta_filter", rdiff_delta_filter_start, rdiff_delta_filter, rdiff_delta_filter_end,
                 rdiff_delta_filter_abort, dctx, now, &delta, mp) == 0)
      seeds->push_back(delta);
  }
}
