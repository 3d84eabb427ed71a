// One-time decryption of the account's key material in the global options
// record. Kept apart from the record so that programs which only read options
// do not pull in the service client. Only a record whose three key fields are
// all envelopes is decrypted; any other is left as it is.
#include <apr_strings.h>

#include <cstring>
#include <mutex>
#include <string>

#include "crypto/encrypt.h"
#include "base/log.h"
#include "config/opt.h"
#include "net/opt_decrypt.h"
#include "net/setup.h"

// The three envelopes are opened into buffers of their own and published in
// OPT together, under OPT_KEY_MUTEX, only when all three opened: a failure
// at any key leaves all three locked, so a later call can try again, and no
// reader ever sees one key plain and another locked.
int opt_decrypt_global_options(opt_progress_fn_t, void *, apr_pool_t *mp) {
  int rv = 1;
  apr_pool_t *scratch = nullptr;
  const char *key = nullptr, *priv = nullptr, *meta = nullptr, *sig = nullptr;
  std::string encpriv, encmeta, encsig, intkeyname;
  CHECK_APR(apr_pool_create(&scratch, mp));
  CHECK_PTR(OPT);
  {
    std::lock_guard<std::mutex> keys(OPT_KEY_MUTEX);
    encpriv = OPT->privkey;
    encmeta = OPT->metakey;
    encsig = OPT->devicesig;
  }
  intkeyname = OPT->intkeyname;
  if (!opt_looks_encrypted(encpriv.c_str()) || !opt_looks_encrypted(encmeta.c_str()) ||
      !opt_looks_encrypted(encsig.c_str())) {
    rv = 0;
    goto exit;
  }
  CHECK_RC(setup_getintkey(&key, intkeyname.c_str(), OPT, scratch));
  CHECK_RC(util_decrypt_str_w_pass(&priv, encpriv.c_str(), key, scratch));
  CHECK_RC(util_decrypt_str_w_pass(&meta, encmeta.c_str(), key, scratch));
  CHECK_RC(util_decrypt_str_w_pass(&sig, encsig.c_str(), key, scratch));
  {
    std::lock_guard<std::mutex> keys(OPT_KEY_MUTEX);
    // Another thread may have unlocked, or a new attachment replaced the
    // keys, meanwhile: only the envelopes just opened are replaced.
    if (encpriv == OPT->privkey && encmeta == OPT->metakey && encsig == OPT->devicesig) {
      apr_cpystrn(OPT->privkey, priv, sizeof OPT->privkey);
      apr_cpystrn(OPT->metakey, meta, sizeof OPT->metakey);
      apr_cpystrn(OPT->devicesig, sig, sizeof OPT->devicesig);
    }
  }
  rv = 0;
exit:
  if (scratch) apr_pool_destroy(scratch);
  return rv;
}

int opt_copy_unlocked_options(global_options_t *out) {
  int rv = 1;
  apr_pool_t *mp = nullptr;
  CHECK_PTR(OPT);
  if (OPT->intkeyname[0]) {
    CHECK_APR(apr_pool_create(&mp, nullptr));
    // Acts only when all three are locked, and publishes them all at once.
    CHECK_RC(opt_decrypt_global_options(nullptr, nullptr, mp));
  }
  CHECK_RC(opt_copy_global_options(out));
  if (opt_looks_encrypted(out->privkey) || opt_looks_encrypted(out->metakey) || opt_looks_encrypted(out->devicesig) ||
      !out->privkey[0] || !out->metakey[0] || !out->devicesig[0]) {
    LOG("the account's keys are not usable");
    goto exit;
  }
  rv = 0;
exit:
  if (rv) explicit_bzero(out, sizeof *out);
  if (mp) apr_pool_destroy(mp);
  return rv;
}
