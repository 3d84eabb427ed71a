// Sub-commands over the pipeline and its file filters: the encrypted packet
// stream of a file in both directions, and a plain copy.
#include <cstdio>

#include "pipeline/filters.h"
#include "base/log.h"
#include "pipeline/pipeline.h"
#include "probe.h"
#include "probe_pipeline.h"

int probe_file_pipeline(const char *in, const char *out, const std::function<int(pipeline_t *)> &push,
                        apr_pool_t *mp) {
  // Becomes 0 only after the conversion has succeeded, so an early jump to exit reports failure.
  // The locals stand above the first CHECK_RC because C++ forbids a goto past an initialisation.
  int rv = 1;
  pipeline_t *pl = nullptr;
  file_read_ctx_t *rctx = nullptr;
  file_write_ctx_t *wctx = nullptr;
  char scratch[128];
  int32_t scratchlen = sizeof scratch;
  CHECK_RC(file_read_ctx_init(&rctx, in, 0, 0, -1, mp));
  CHECK_RC(file_write_ctx_init(&wctx, out, 0, mp));
  CHECK_RC(pipeline_create(&pl, mp));
  PL_PUSH(pl, file_read, rctx, 1);
  // The caller's filters go in between reader and writer, since the order of the pushes is the
  // order of the stages.
  CHECK_RC(push(pl));
  PL_PUSH(pl, file_write, wctx, 1);
  CHECK_RC(pipeline_conv(pl, "dummy", 5, scratch, &scratchlen));
  rv = 0;
exit:
  // pl is still null when opening either file context failed, and then there is nothing to abort.
  if (rv && pl) pipeline_abort(pl);
  return rv;
}

// file_read -> gcmenc or gcmdec -> file_write.
static int probe_gcm_file(bool encrypting, const char *keyb64, const char *in, const char *out, apr_pool_t *mp) {
  int rv = 1;
  gcmenc_ctx_t *encctx = nullptr;
  gcmdec_ctx_t *decctx = nullptr;
  // Just the context for the requested direction is created; the other pointer stays null.
  if (encrypting)
    CHECK_RC(gcmenc_ctx_init(&encctx, 0, 0, keyb64, mp));
  else
    CHECK_RC(gcmdec_ctx_init(&decctx, 0, 0, keyb64, mp));
  rv = probe_file_pipeline(in, out, [&](pipeline_t *pl) {
    // The lambda needs its own rv and exit label, because a goto cannot leave a lambda.
    int rv = 1;
    // The last arguments are opposites, so the null context always goes with a false flag.
    PL_PUSH(pl, gcmenc, encctx, encrypting);
    PL_PUSH(pl, gcmdec, decctx, !encrypting);
    rv = 0;
  exit:
    return rv;
  }, mp);
exit:
  return rv;
}

static int probe_encrypt(int argc, const char *const *argv, apr_pool_t *mp) {
  if (argc != 3) return probe_usage("encrypt");
  return probe_gcm_file(true, argv[0], argv[1], argv[2], mp);
}
PROBE_COMMAND("encrypt", "KEY_B64 IN OUT", probe_encrypt);

static int probe_decrypt(int argc, const char *const *argv, apr_pool_t *mp) {
  if (argc != 3) return probe_usage("decrypt");
  return probe_gcm_file(false, argv[0], argv[1], argv[2], mp);
}
PROBE_COMMAND("decrypt", "KEY_B64 IN OUT", probe_decrypt);

static int probe_copy(int argc, const char *const *argv, apr_pool_t *mp) {
  if (argc != 2) return probe_usage("copy");
  return file_copy(argv[0], argv[1], 0, mp);
}
PROBE_COMMAND("copy", "IN OUT", probe_copy);
