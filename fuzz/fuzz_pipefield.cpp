// The pipe field reader: the input is what a helper wrote to its pipe; the
// reader takes fields until one fails.
#include <apr_file_io.h>

#include <string>

#include "base/ipc.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  apr_pool_t *mp = nullptr;
  apr_file_t *in = nullptr, *out = nullptr;
  apr_pool_create(&mp, FUZZ_POOL);
  // A pipe holds 64 KiB; longer inputs gain nothing over shorter ones.
  if (size > 60000) size = 60000;
  if (apr_file_pipe_create(&in, &out, mp) == APR_SUCCESS) {
    apr_size_t n = size;
    if (size == 0 || apr_file_write_full(out, data, size, &n) == APR_SUCCESS) {
      apr_file_close(out);
      char *buf = nullptr;
      apr_size_t len = 0;
      while (ipc_file_read_next_field(&buf, &len, in, mp) == 0) {
      }
    }
  }
  apr_pool_destroy(mp);
  return 0;
}

void fuzz_seeds(fuzz_seeds_t *seeds, apr_pool_t *mp) {
  apr_file_t *in = nullptr, *out = nullptr;
  if (apr_file_pipe_create(&in, &out, mp) != APR_SUCCESS) return;
  ipc_file_write_next_field("hello", 5, out, mp);
  ipc_file_write_next_field("{\"cmd\":\"thumb\"}", 15, out, mp);
  apr_file_close(out);
  char buf[256];
  apr_size_t n = sizeof buf;
  if (apr_file_read(in, buf, &n) == APR_SUCCESS) {
    seeds->push_back(std::string(buf, n));
    seeds->push_back(std::string(buf, n - 3));
  }
}
