// Envelope openers: the first byte picks one, the rest is the envelope text.
// 0: type 1 (a name), 1: type 2 (a data key), 2: type 2 (a SHA-1 digest),
// 3: type 30 under a key, 4: type 30 under a password. The keys are fixed, so
// the seeds (sealed by the engine) open and the paths past the tag are run.
#include <apr_strings.h>

#include <string>

#include "base/util_digest.h"
#include "crypto/encrypt.h"
#include "crypto/util_encname.h"
#include "fuzz.h"

static const char *fuzz_key(int len, char fill, apr_pool_t *mp) {
  const char *b64 = nullptr;
  std::string raw(static_cast<size_t>(len), fill);
  util_tob64(&b64, raw.data(), len, 0, mp);
  return b64;
}

#define FUZZ_PASSWORD "fuzz password"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  apr_pool_t *mp = nullptr;
  apr_pool_create(&mp, FUZZ_POOL);
  const char *enc = apr_pstrmemdup(mp, reinterpret_cast<const char *>(data) + 1, size - 1);
  const char *out = nullptr;
  switch (data[0] % 5) {
    case 0: util_decrypt_filename(&out, enc, fuzz_key(64, 'n', mp), mp); break;
    case 1: util_decrypt_datakey(&out, enc, fuzz_key(64, 's', mp), mp); break;
    case 2: util_decrypt_sha1_digest(&out, enc, fuzz_key(32, 'd', mp), mp); break;
    case 3: util_decrypt_str_w_key(&out, enc, fuzz_key(32, 'k', mp), mp); break;
    case 4: util_decrypt_str_w_pass(&out, enc, FUZZ_PASSWORD, mp); break;
  }
  apr_pool_destroy(mp);
  return 0;
}

void fuzz_seeds(fuzz_seeds_t *seeds, apr_pool_t *mp) {
  const char *out = nullptr;
  auto add = [&](char which, int rc) {
    if (rc == 0 && out) seeds->push_back(std::string(1, which) + out);
  };
  add(0, util_encrypt_filename(&out, "Report 2024.pdf", fuzz_key(64, 'n', mp), 0, mp));
  add(0, util_encrypt_filename(&out, "", fuzz_key(64, 'n', mp), 0, mp));
  add(1, util_encrypt_datakey(&out, fuzz_key(32, 'x', mp), fuzz_key(64, 's', mp), 0, mp));
  add(2, util_encrypt_sha1_digest(&out, "a9993e364706816aba3e25717850c26c9cd0d89d", fuzz_key(32, 'd', mp), 0, mp));
  add(3, util_encrypt_str_w_salt_and_key(&out, "secret text", fuzz_key(12, 't', mp), fuzz_key(32, 'k', mp), 0, mp));
  add(4, util_encrypt_str_w_pass(&out, "private key text", FUZZ_PASSWORD, 0, mp));
  seeds->push_back(std::string(1, 1) + "plain-unsealed");
}
