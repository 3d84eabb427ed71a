// The encrypted packet stream decoder (gcmdec) over a whole input, through a
// pipeline with a small buffer so packets arrive in pieces. The key is fixed:
// the seeds, sealed by gcmenc, decrypt.
#include <string>
#include <vector>

#include "base/util_digest.h"
#include "fuzz.h"
#include "pipeline/filters.h"
#include "pipeline/pipeline.h"

static const char *fuzz_datakey(apr_pool_t *mp) {
  const char *b64 = nullptr;
  std::string raw(32, 'p');
  util_tob64(&b64, raw.data(), 32, 0, mp);
  return b64;
}

// Runs one of the two filters over in: 0 or 1.
static int fuzz_gcm(bool encrypting, const char *in, int32_t inlen, std::string *out, apr_pool_t *mp) {
  gcmenc_ctx_t *e = nullptr;
  gcmdec_ctx_t *d = nullptr;
  pipeline_t *pl = nullptr;
  std::vector<char> buf(static_cast<size_t>(gcmenc_len(inlen)) + 64);
  int32_t outlen = static_cast<int32_t>(buf.size());
  if (pipeline_create(&pl, mp) || pipeline_set_bufsize(pl, 4096)) return 1;
  if (encrypting) {
    if (gcmenc_ctx_init(&e, 0, 0, fuzz_datakey(mp), mp) ||
        pipeline_push_filter(pl, "gcmenc_filter", gcmenc_filter_start, gcmenc_filter, gcmenc_filter_end,
                             gcmenc_filter_abort, e))
      return 1;
  } else if (gcmdec_ctx_init(&d, 0, 0, fuzz_datakey(mp), mp) ||
             pipeline_push_filter(pl, "gcmdec_filter", gcmdec_filter_start, gcmdec_filter, gcmdec_filter_end,
                                  gcmdec_filter_abort, d)) {
    return 1;
  }
  if (pipeline_conv(pl, in, inlen, buf.data(), &outlen)) {
    pipeline_abort(pl);
    return 1;
  }
  if (out) out->assign(buf.data(), static_cast<size_t>(outlen));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > (1u << 20)) return 0;
  apr_pool_t *mp = nullptr;
  apr_pool_create(&mp, FUZZ_POOL);
  fuzz_gcm(false, reinterpret_cast<const char *>(data), static_cast<int32_t>(size), nullptr, mp);
  apr_pool_destroy(mp);
  return 0;
}

void fuzz_seeds(fuzz_seeds_t *seeds, apr_pool_t *mp) {
  for (size_t len : {size_t(0), size_t(1), size_t(1000), size_t(GCM_PACKET_SIZE_1 + 10)}) {
    std::string plain(len, 'z'), sealed;
    if (fuzz_gcm(true, plain.data(), static_cast<int32_t>(len), &sealed, mp) == 0) seeds->push_back(sealed);
  }
}
