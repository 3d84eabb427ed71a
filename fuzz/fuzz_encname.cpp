// Encrypted paths: the input is a list of name envelopes, one per line,
// decrypted and joined into a path; each line is also translated to a second
// key and the path is split back into encrypted components.
#include <apr_strings.h>

#include <string>
#include <vector>

#include "base/util_digest.h"
#include "crypto/encrypt.h"
#include "crypto/util_encname.h"
#include "fuzz.h"

static const char *fuzz_namekey(char fill, apr_pool_t *mp) {
  const char *b64 = nullptr;
  std::string raw(64, fill);
  util_tob64(&b64, raw.data(), 64, 0, mp);
  return b64;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  apr_pool_t *mp = nullptr;
  apr_pool_create(&mp, FUZZ_POOL);
  const char *key = fuzz_namekey('n', mp), *key2 = fuzz_namekey('m', mp);
  char *text = apr_pstrmemdup(mp, reinterpret_cast<const char *>(data), size);
  std::vector<const char *> parts;
  for (char *save = nullptr, *p = apr_strtok(text, "\n", &save); p; p = apr_strtok(nullptr, "\n", &save))
    parts.push_back(p);
  const char *path = nullptr, *out = nullptr;
  for (const char *p : parts) util_translate_filename(&out, key2, p, key, 0, mp);
  if (util_pieces_to_path(&path, key, parts.data(), static_cast<int>(parts.size()), mp) == 0) {
    cJSON *arr = nullptr;
    if (util_path_to_json(&arr, key, path, mp) == 0) cJSON_Delete(arr);
  }
  apr_pool_destroy(mp);
  return 0;
}

void fuzz_seeds(fuzz_seeds_t *seeds, apr_pool_t *mp) {
  const char *key = fuzz_namekey('n', mp);
  std::string lines;
  for (const char *name : {"Documents", "2024", "Report.pdf"}) {
    const char *enc = nullptr;
    if (util_encrypt_filename(&enc, name, key, 0, mp) != 0) continue;
    lines += enc;
    seeds->push_back(enc);
    lines += "\n";
  }
  seeds->push_back(lines);
}
