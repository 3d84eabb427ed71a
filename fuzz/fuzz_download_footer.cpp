// The footer of a batched download reply: whatever the service sends, every
// slot the reader fills lies inside the reply, and the others are empty.
#include <apr_general.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/log.h"
#include "transfer/download.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool ready = [] {
    LOG_TO_STDERR = 0;
    return apr_initialize() == APR_SUCCESS;
  }();
  if (!ready || size < 1) return 0;
  // The first byte picks which of four rows were asked for.
  state_info_t rows[4] = {};
  const state_info_t *asked[4];
  for (int i = 0; i < 4; i++) asked[i] = (data[0] >> i) & 1 ? &rows[i] : nullptr;
  std::vector<char> reply(data + 1, data + size);
  reply.push_back('\0');
  int64_t len = static_cast<int64_t>(size - 1);
  struct iovec vec[5] = {};
  if (download_read_footer(vec, asked, 4, reply.data(), len, "fuzz") == 0) {
    for (int i = 0; i < 4; i++) {
      if (vec[i].iov_base == reinterpret_cast<void *>(-1)) {
        if (vec[i].iov_len != 0) __builtin_trap();
        continue;
      }
      if (!asked[i]) __builtin_trap();
      const char *b = static_cast<const char *>(vec[i].iov_base);
      if (b < reply.data() || b + vec[i].iov_len > reply.data() + len) __builtin_trap();
    }
  }
  return 0;
}
