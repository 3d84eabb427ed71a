// One-time decryption of the account's key material in the global options
// record. Kept apart from the record so that programs which only read options
// do not pull in the service client.
//
// The one place where the configuration reaches up into the service client,
// on purpose: the key that opens the stored key material is the account's
// internal key, which only the service hands out (net/setup). This is the
// start-up chain options -> internal key -> decrypted options; nothing else
// in config/ calls the network. Only a record whose three key fields are all
// envelopes is decrypted; any other is left as it is.
#include <apr_strings.h>

#include "crypto/encrypt.h"
#include "base/log.h"
#include "config/opt.h"
#include "net/setup.h"

// "<digits>:" starts an envelope.
static int opt_looks_encrypted(const char *field) {
  const char *p = field;
  while (*p >= '0' && *p <= '9') p++;
  return *p == ':';
}

static int opt_decrypt_into(char *field, size_t width, const char *key, apr_pool_t *mp) {
  const char *plain = nullptr;
  if (util_decrypt_str_w_pass(&plain, field, key, mp) != 0) return 1;
  apr_cpystrn(field, plain, width);
  return 0;
}

int opt_decrypt_global_options(opt_progress_fn_t, void *, apr_pool_t *mp) {
  int rv = 1;
  apr_pool_t *scratch = nullptr;
  const char *key = nullptr;
  CHECK_APR(apr_pool_create(&scratch, mp));
  CHECK_PTR(OPT);
  if (!opt_looks_encrypted(OPT->privkey) || !opt_looks_encrypted(OPT->metakey) ||
      !opt_looks_encrypted(OPT->devicesig)) {
    rv = 0;
    goto exit;
  }
  CHECK_RC(setup_getintkey(&key, OPT->intkeyname, OPT, scratch));
  CHECK_RC(opt_decrypt_into(OPT->privkey, sizeof OPT->privkey, key, scratch));
  CHECK_RC(opt_decrypt_into(OPT->metakey, sizeof OPT->metakey, key, scratch));
  CHECK_RC(opt_decrypt_into(OPT->devicesig, sizeof OPT->devicesig, key, scratch));
  rv = 0;
exit:
  if (scratch) apr_pool_destroy(scratch);
  return rv;
}
