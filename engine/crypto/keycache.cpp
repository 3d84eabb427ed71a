// The private key and share key cache (crypto/keycache.h).
#include "crypto/keycache.h"

#include <apr_strings.h>
#include <openssl/evp.h>

#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/log.h"
#include "crypto/encrypt.h"

// Beyond this many share keys the cache starts again rather than grow.
#define KEYCACHE_MAX_SHAREKEYS 4096

namespace {

struct keycache_t {
  std::mutex mtx;
  // SHA-256 of the private key text the entries belong to.
  unsigned char owner[32];
  bool owned = false;
  EVP_PKEY *pk = nullptr;
  // Bumped by every drop, so that a result worked out meanwhile is not kept.
  unsigned long generation = 0;
  std::unordered_map<std::string, std::string> sharekeys;
};
keycache_t KEYCACHE;

void keycache_drop_locked(void) {
  for (auto &e : KEYCACHE.sharekeys) explicit_bzero(&e.second[0], e.second.size());
  KEYCACHE.sharekeys.clear();
  EVP_PKEY_free(KEYCACHE.pk);
  KEYCACHE.pk = nullptr;
  KEYCACHE.owned = false;
  explicit_bzero(KEYCACHE.owner, sizeof KEYCACHE.owner);
  KEYCACHE.generation++;
}

}  // namespace

int keycache_decrypt_sharekey(const char **out, const char *enc, const char *privkey, apr_pool_t *mp) {
  int rv = 1;
  unsigned char owner[32];
  unsigned int ownerlen = 0;
  unsigned long generation = 0;
  EVP_PKEY *pk = nullptr;
  const char *plain = nullptr;
  *out = nullptr;
  CHECK_RC(!enc || !privkey);
  CHECK_RC(EVP_Digest(privkey, strlen(privkey), owner, &ownerlen, EVP_sha256(), nullptr) != 1);
  {
    std::lock_guard<std::mutex> lock(KEYCACHE.mtx);
    if (KEYCACHE.owned && memcmp(KEYCACHE.owner, owner, sizeof owner) != 0) keycache_drop_locked();
    if (KEYCACHE.owned) {
      auto it = KEYCACHE.sharekeys.find(enc);
      if (it != KEYCACHE.sharekeys.end()) {
        CHECK_PTR(*out = apr_pstrmemdup(mp, it->second.data(), it->second.size()));
        rv = 0;
        goto exit;
      }
    }
    if (!KEYCACHE.pk) {
      CHECK_RC(enc_rsa_parse_private(&KEYCACHE.pk, privkey));
      memcpy(KEYCACHE.owner, owner, sizeof owner);
      KEYCACHE.owned = true;
    }
    // The decryption runs outside the lock on a reference of its own: a
    // wipe meanwhile frees only the cache's.
    CHECK_RC(EVP_PKEY_up_ref(KEYCACHE.pk) != 1);
    pk = KEYCACHE.pk;
    generation = KEYCACHE.generation;
  }
  CHECK_RC(util_decrypt_pk_parsed(&plain, enc, pk, mp));
  {
    std::lock_guard<std::mutex> lock(KEYCACHE.mtx);
    if (KEYCACHE.generation == generation) {
      if (KEYCACHE.sharekeys.size() >= KEYCACHE_MAX_SHAREKEYS) {
        for (auto &e : KEYCACHE.sharekeys) explicit_bzero(&e.second[0], e.second.size());
        KEYCACHE.sharekeys.clear();
      }
      KEYCACHE.sharekeys[enc] = plain;
    }
  }
  *out = plain;
  rv = 0;
exit:
  EVP_PKEY_free(pk);
  explicit_bzero(owner, sizeof owner);
  return rv;
}

void keycache_wipe(void) {
  std::lock_guard<std::mutex> lock(KEYCACHE.mtx);
  keycache_drop_locked();
}

void keycache_usage(int *sharekeys, int *haskey) {
  std::lock_guard<std::mutex> lock(KEYCACHE.mtx);
  *sharekeys = static_cast<int>(KEYCACHE.sharekeys.size());
  *haskey = KEYCACHE.pk ? 1 : 0;
}
