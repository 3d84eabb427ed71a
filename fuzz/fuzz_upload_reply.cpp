// The reply of a multichunk request: whatever the service sends, the reader
// copies only keys that may be used, never past a record's key field.
#include <apr_general.h>
#include <apr_pools.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/log.h"
#include "transfer/upload.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool ready = [] {
    LOG_TO_STDERR = 0;
    return apr_initialize() == APR_SUCCESS;
  }();
  if (!ready) return 0;
  apr_pool_t *mp = nullptr;
  if (apr_pool_create(&mp, nullptr) != APR_SUCCESS) return 0;
  std::string reply(reinterpret_cast<const char *>(data), size);
  char keys[3][PUT_CACHEKEY_MAX + 1] = {};
  upload_multichunk_t chunks[4] = {};
  for (int i = 0; i < 3; i++) chunks[i] = {"INLINE:000000000:", keys[i], 0, 0, "00000000", BT_FILE};
  int n = size > 0 ? data[0] % 4 : 0;
  if (upload_read_multichunk_reply(chunks, n, reply.c_str(), "fuzz", mp) == 0) {
    for (int i = 0; i < n; i++)
      if (!upload_cachekey_ok(keys[i])) __builtin_trap();
  }
  apr_pool_destroy(mp);
  return 0;
}
