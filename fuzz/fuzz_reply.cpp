// Service replies: the first byte picks the reader, the rest is the body.
// 0 is the reply convention (parse, "success", "error_code", "errors");
// 1 to 8 are the generated readers of the command replies, after the parse.
#include <apr_strings.h>

#include <string>

#include "backfill_resp.h"
#include "emailexists_resp.h"
#include "fuzz.h"
#include "getuserkeys_resp.h"
#include "keysneedencbyshare_resp.h"
#include "linknew_resp.h"
#include "net/api.h"
#include "provision_resp.h"
#include "put_resp.h"
#include "uploadmultichunk_resp.h"

// Splits the input into a selector byte and a NUL-terminated body, and sends the body to one reply
// reader. Selector 0 goes straight to api_read_reply; the others are parsed here first and then
// reach a generated reader through the template below, which declares the result type that fits
// the create function. Results are discarded, since a refusal is as good an outcome as a success.
// The seeds carry the same selector byte in front.
template <class R>
static void fuzz_reader(int (*create)(R **, const cJSON *, apr_pool_t *), const cJSON *root, apr_pool_t *mp) {
  R *out = nullptr;
  create(&out, root, mp);
}

static void fuzz_generated(unsigned which, const char *body, apr_pool_t *mp) {
  cJSON *root = cJSON_Parse(body);
  if (!root) return;
  // Selectors above 8 wrap round: byte 9 arrives as which 8 and takes case 0, just as byte 1 does.
  switch (which % 8) {
    case 0: fuzz_reader(create_backfill_resp, root, mp); break;
    case 1: fuzz_reader(create_emailexists_resp, root, mp); break;
    case 2: fuzz_reader(create_getuserkeys_resp, root, mp); break;
    case 3: fuzz_reader(create_keysneedencbyshare_resp, root, mp); break;
    case 4: fuzz_reader(create_linknew_resp, root, mp); break;
    case 5: fuzz_reader(create_provision_resp, root, mp); break;
    case 6: fuzz_reader(create_put_resp, root, mp); break;
    case 7: fuzz_reader(create_uploadmultichunk_resp, root, mp); break;
  }
  cJSON_Delete(root);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Without a selector byte there is nothing to choose by, and size - 1 below would wrap.
  if (size < 1) return 0;
  apr_pool_t *mp = nullptr;
  apr_pool_create(&mp, FUZZ_POOL);
  // Replies arrive as NUL-terminated buffers.
  const char *body = apr_pstrmemdup(mp, reinterpret_cast<const char *>(data) + 1, size - 1);
  if (data[0] == 0) {
    char errbuf[64];
    cJSON *out = nullptr;
    if (api_read_reply(&out, body, errbuf, sizeof errbuf, "fuzz", mp) == 0) cJSON_Delete(out);
  } else {
    fuzz_generated(data[0] - 1u, body, mp);
  }
  apr_pool_destroy(mp);
  return 0;
}

void fuzz_seeds(fuzz_seeds_t *seeds, apr_pool_t *) {
  const char *convention[] = {
      R"({"success":1,"items":[1,2]})",
      R"({"success":0,"error_code":7,"errors":["bad",{"x":1}]})",
      R"({"success":1.5})",
  };
  // The NUL is built by count because a "\0" literal would be taken as an empty string.
  for (const char *c : convention) seeds->push_back(std::string(1, '\0') + c);
  // The order must follow the cases of fuzz_generated: entry 0 is sent with byte 1 and reaches
  // case 0, entry 7 with byte 8 reaches case 7.
  const char *replies[] = {
      R"({"items":[{"sync_id":1,"hist_id":2}]})",
      R"({"exists":1,"salt":"$2a$10$abcdefghijklmnopqrstuu"})",
      R"({"userkeys":{"pubkey":"p","privkey":"k"}})",
      R"({"items":[{"share_id":"1","sync_id":5,"new_key_id":"k","metaname":"m","data_keys":[{"enc_data_key":"e"}]}]})",
      R"({"link":{"id":1,"url":"u"}})",
      R"({"userid":1,"deviceid":2})",
      R"({"mode":"dirty","share_keys":[],"dirtyin":{"share_id":1,"batch_hist_id":2,"items":[]},"dirtyout":[],"more":0})",
      R"({"success":1,"chunks":[{"cachekey":"a"},{"CacheKey":"b"}]})",
  };
  for (size_t i = 0; i < sizeof replies / sizeof *replies; i++)
    seeds->push_back(std::string(1, static_cast<char>(i + 1)) + replies[i]);
}
