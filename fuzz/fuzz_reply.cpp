// Fuzz target of the service reply readers: the first byte picks the reader,
// the rest is the reply text. Every reply is either read or refused; the
// record's strings point into the tree, so the tree outlives the record.
#include <apr_general.h>
#include <apr_pools.h>
#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "backfill_resp.h"
#include "emailexists_resp.h"
#include "getuserkeys_resp.h"
#include "keysneedencbyshare_resp.h"
#include "linknew_resp.h"
#include "provision_resp.h"
#include "put_resp.h"
#include "uploadmultichunk_resp.h"

template <typename T>
static int fuzz_read(int (*create)(T **, const cJSON *, apr_pool_t *), const cJSON *root, apr_pool_t *mp) {
  T *rec = nullptr;
  return create(&rec, root, mp);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static apr_pool_t *root_pool = [] {
    apr_pool_t *p = nullptr;
    apr_initialize();
    apr_pool_create(&p, nullptr);
    return p;
  }();
  if (size < 1) return 0;
  std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
  cJSON *root = cJSON_ParseWithLength(text.data(), text.size());
  if (!root) return 0;
  apr_pool_t *mp = nullptr;
  apr_pool_create(&mp, root_pool);
  switch (data[0] % 8) {
    case 0: fuzz_read(create_put_resp, root, mp); break;
    case 1: fuzz_read(create_getuserkeys_resp, root, mp); break;
    case 2: fuzz_read(create_uploadmultichunk_resp, root, mp); break;
    case 3: fuzz_read(create_provision_resp, root, mp); break;
    case 4: fuzz_read(create_linknew_resp, root, mp); break;
    case 5: fuzz_read(create_keysneedencbyshare_resp, root, mp); break;
    case 6: fuzz_read(create_emailexists_resp, root, mp); break;
    default: fuzz_read(create_backfill_resp, root, mp); break;
  }
  apr_pool_destroy(mp);
  cJSON_Delete(root);
  return 0;
}
