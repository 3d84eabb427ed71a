// The "keysneedencbyshare" reply as the public-link rounds read it: the
// generated reader, then the "keyssetenc" body built from it, which reads
// the reply's "sharekeys" dictionary by the ids the items name and opens
// the keys, names and data keys it finds there. One key pair and one link
// key for the process, which the seeds name; under libFuzzer the seeds are
// written by another process, so their envelopes no longer open there, but
// the reader and the dictionary look-ups are still reached.
#include <apr_strings.h>

#include <cstring>
#include <string>

#include "config/opt.h"
#include "crypto/encrypt.h"
#include "crypto/util_encname.h"
#include "fuzz.h"
#include "keysneedencbyshare_resp.h"
#include "put/put.h"
#include "put/put_publink.h"

namespace {

struct fuzz_keys_t {
  global_options_t opts;
  put_t put;
  put_publink_key_t linkkey;
  std::string pubkey, enclink, encroot, metaname, datakey;
};

std::string fold(const char *pem) {
  std::string s = pem;
  for (char &c : s)
    if (c == '\n') c = '%';
  return s;
}

fuzz_keys_t *fuzz_keys() {
  static fuzz_keys_t *K = nullptr;
  if (K) return K;
  K = new fuzz_keys_t();
  const char *pub = nullptr, *priv = nullptr, *link = nullptr, *root = nullptr, *meta = nullptr, *enc = nullptr;
  const char *dk = nullptr;
  enc_rsa_make_pair(&pub, &priv, FUZZ_POOL);
  K->pubkey = fold(pub);
  snprintf(K->opts.privkey, sizeof K->opts.privkey, "%s", fold(priv).c_str());
  util_rand_sharekey(&link, FUZZ_POOL);
  util_rand_sharekey(&root, FUZZ_POOL);
  util_rand_sharekey(&meta, FUZZ_POOL);
  snprintf(K->opts.metakey, sizeof K->opts.metakey, "%s", meta);
  snprintf(K->opts.devicesig, sizeof K->opts.devicesig, "sig");
  snprintf(K->linkkey.text, sizeof K->linkkey.text, "%s", link);
  util_encrypt_pk(&enc, link, K->pubkey.c_str(), FUZZ_POOL);
  K->enclink = enc;
  util_encrypt_pk(&enc, root, K->pubkey.c_str(), FUZZ_POOL);
  K->encroot = enc;
  util_encrypt_filename(&enc, "name.txt", meta, 0, FUZZ_POOL);
  K->metaname = enc;
  util_rand_datakey(&dk, FUZZ_POOL);
  util_encrypt_datakey(&enc, dk, root, 0, FUZZ_POOL);
  K->datakey = enc;
  K->put.defaults = &K->opts;
  return K;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_keys_t *K = fuzz_keys();
  apr_pool_t *mp = nullptr;
  apr_pool_create(&mp, FUZZ_POOL);
  const char *body = apr_pstrmemdup(mp, reinterpret_cast<const char *>(data), size);
  cJSON *root = cJSON_Parse(body);
  keysneedencbyshare_resp_t *r = nullptr;
  if (root && create_keysneedencbyshare_resp(&r, root, mp) == 0) {
    cJSON *next = nullptr;
    if (put_make_keyssetenc_json_key(&K->put, &next, root, r, &K->linkkey, mp) == 0) cJSON_Delete(next);
  }
  cJSON_Delete(root);
  apr_pool_destroy(mp);
  return 0;
}

void fuzz_seeds(fuzz_seeds_t *seeds, apr_pool_t *) {
  fuzz_keys_t *K = fuzz_keys();
  const std::string item = R"({"share_id":7,"sync_id":"11","new_key_id":"k7.1","metaname":")" + K->metaname +
                           R"(","data_keys":[{"enc_data_key":")" + K->datakey +
                           R"(","sharekey_id":"k1.1","blob_id":5},{"enc_data_key":"2:AA","sharekey_id":"k9.1","blob_id":6}]})";
  seeds->push_back(R"({"success":1,"items":[)" + item + R"(],"sharekeys":{"k7.1":")" + K->enclink + R"(","k1.1":")" +
                   K->encroot + R"("}})");
  seeds->push_back(R"({"success":1,"items":[)" + item + R"(],"sharekeys":{"k7.1":")" + K->encroot + R"("}})");
  seeds->push_back(R"({"success":1,"items":[],"sharekeys":{}})");
  seeds->push_back(R"({"success":1,"items":[]})");
}
