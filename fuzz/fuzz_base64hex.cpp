// Base64 and hex decoders: the first byte picks the decoder and the bounds
// (minimum and maximum length) it is called with, the rest is the text.
#include <apr_strings.h>

#include <string>

#include "base/util_digest.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  apr_pool_t *mp = nullptr;
  apr_pool_create(&mp, FUZZ_POOL);
  const char *text = apr_pstrmemdup(mp, reinterpret_cast<const char *>(data) + 1, size - 1);
  static const int bounds[][2] = {{0, 0}, {1, 64}, {32, 32}, {12, 88}};
  const int *b = bounds[(data[0] >> 1) % 4];
  char *out = nullptr;
  int outlen = 0;
  if (data[0] & 1)
    util_fromhex(&out, text, b[0], b[1], &outlen, mp);
  else
    util_fromb64(&out, text, b[0], b[1], &outlen, mp);
  apr_pool_destroy(mp);
  return 0;
}

void fuzz_seeds(fuzz_seeds_t *seeds, apr_pool_t *mp) {
  std::string raw;
  for (int i = 0; i < 48; i++) raw.push_back(static_cast<char>(i * 37));
  for (int len : {0, 1, 12, 32, 48}) {
    const char *b64 = nullptr, *hex = nullptr;
    if (util_tob64(&b64, raw.data(), len, 0, mp) == 0) seeds->push_back(std::string(1, 2) + b64);
    if (util_bin_to_hex(&hex, raw.data(), static_cast<size_t>(len), mp) == 0) seeds->push_back(std::string(1, 3) + hex);
  }
  const char *typed = nullptr;
  if (util_tob64(&typed, raw.data(), 32, 2, mp) == 0) seeds->push_back(std::string(1, 4) + typed);
}
