// Account operations of the service client. Request bodies are built with
// cJSON at their real length (names and keys escaped whatever they hold);
// replies are read by the generated readers where one exists.
#include "net/setup.h"

#include <apr_strings.h>
#include <cjson/cJSON.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/path.h"
#include "base/util.h"
#include "base/util_digest.h"
#include "crypto/bcrypt2.h"
#include "crypto/encrypt.h"
#include "crypto/keycache.h"
#include "crypto/util_encname.h"
#include "emailexists_resp.h"
#include "getuserkeys_resp.h"
#include "net/api.h"
#include "net/opt_decrypt.h"
#include "provision_resp.h"
#include "state/state.h"
#include "state/state_remote.h"
#include "state/state_share.h"

// ---------------------------------------------------------------------------
// Shared pieces

const char *tob64(const char *text, apr_pool_t *mp) {
  // The result is never null: a failed encoding gives "", so callers can pass it straight on as a
  // string argument.
  const char *out = nullptr;
  if (util_to_b64(&out, text, -1, mp) != 0 || !out) return "";
  return out;
}

// A local refusal in the service's form, so the caller reads one format.
static void setup_refuse(char *errbuf, int32_t errbuflen, const char *text) {
  // Builds [{"error_msg":"..."}] in errbuf. A null or zero-length buffer is accepted, so callers
  // need not test theirs first.
  if (!errbuf || errbuflen <= 0) return;
  cJSON *errors = cJSON_CreateArray();
  cJSON *item = cJSON_CreateObject();
  if (errors && item && cJSON_AddStringToObject(item, "error_msg", text)) {
    cJSON_AddItemToArray(errors, item);
    // The array owns item from here on. Clearing the pointer keeps the cJSON_Delete(item) below
    // from freeing it a second time; on the failure path item is still ours and is freed there.
    item = nullptr;
    // A copy of the length is handed over by address, so the caller's own value cannot change.
    int32_t n = errbuflen;
    util_json_to_str(errors, errbuf, &n);
  }
  cJSON_Delete(item);
  cJSON_Delete(errors);
}

// Accepts 1 to 63 characters out of letters, digits, dot, underscore and hyphen, without two dots
// in a row. "7.2.1" passes; "7..1" fails on the dots; "a/b" fails because strspn stops after 1 of
// 3 characters. As no slash gets through, setup_locate_latest_pkgfile can put the name into a
// path. text must not be null.
int setup_is_version_name(const char *text) {
  static const char OK[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz._-";
  size_t len = strlen(text);
  return len >= 1 && len <= 63 && !strstr(text, "..") && strspn(text, OK) == len;
}

// ---------------------------------------------------------------------------
// Address check, salt, login test, password change

int setup_fetch_salt(const char **salt, const char *username, const global_options_t *defaults, char *errbuf,
                     int32_t errbuflen, net_progress_fn_t progfunc, void *progdata, apr_pool_t *mp) {
  // Asks the service whether the address has an account and takes the salt of its password hash
  // from the same reply. rv starts at 1 and becomes 0 only after the last step, so each early jump
  // to exit reports failure, with *salt still null.
  int rv = 1;
  const char *ub64 = nullptr, *url = nullptr;
  cJSON *body = nullptr, *reply = nullptr;
  emailexists_resp_t *r = nullptr;
  *salt = nullptr;
  CHECK_RC(util_to_b64(&ub64, username, -1, mp));
  CHECK_PTR(body = cJSON_CreateObject());
  CHECK_PTR(cJSON_AddStringToObject(body, "email_b64", ub64));
  CHECK_RC(util_api_url(&url, "emailexists", defaults, mp));
  CHECK_RC(util_callapi_json(nullptr, nullptr, url, body, &reply, 0, errbuf, errbuflen, progfunc, progdata, mp));
  CHECK_RC(create_emailexists_resp(&r, reply, mp));
  if (!r->exists) {
    LOG("email '%s' does not exist", username);
    // The request itself succeeded here, so the service left no error text; this supplies one for
    // the caller to show.
    setup_refuse(errbuf, errbuflen, "no account has this email address");
    goto exit;
  }
  // A missing salt must not travel on: setup_chpass and setup_init_newuser pass a null salt to
  // hash a new password, which is not what a login needs.
  CHECK_PTR(r->salt);
  // Copied into the caller's pool, because the reply tree is deleted below.
  CHECK_PTR(*salt = apr_pstrdup(mp, r->salt));
  rv = 0;
exit:
  cJSON_Delete(body);
  cJSON_Delete(reply);
  return rv;
}

// Tries a login without storing anything: fetch the salt, hash the password with it, then ask for
// the user's keys. Getting an encrypted private key back counts as success. A failure on our side
// can leave errbuf empty, so callers must go by the return code.
int setup_testlogin(const char *username, const char *password, const global_options_t *defaults, char *errbuf,
                    int32_t errbuflen, net_progress_fn_t progfunc, void *progdata, apr_pool_t *mp) {
  int rv = 1;
  const char *salt = nullptr, *hash = nullptr, *url = nullptr;
  cJSON *body = nullptr, *reply = nullptr;
  getuserkeys_resp_t *r = nullptr;
  // Cleared first, so that text found afterwards belongs to this call.
  if (errbuf && errbuflen > 0) errbuf[0] = '\0';
  CHECK_RC(setup_fetch_salt(&salt, username, defaults, errbuf, errbuflen, progfunc, progdata, mp));
  // a salt asking for less work than ours is refused here, before any request
  CHECK_RC(util_hash_password(&hash, salt, password, mp));
  CHECK_PTR(body = cJSON_CreateObject());
  CHECK_PTR(cJSON_AddStringToObject(body, "username", username));
  CHECK_PTR(cJSON_AddStringToObject(body, "password", hash));
  CHECK_RC(util_api_url(&url, "getuserkeys", defaults, mp));
  CHECK_RC(util_callapi_json(nullptr, nullptr, url, body, &reply, 100000, errbuf, errbuflen, progfunc, progdata, mp));
  CHECK_RC(create_getuserkeys_resp(&r, reply, mp));
  // An answer without a private key is not taken as a login, even though the request went through.
  if (!r->enc_priv_key || !*r->enc_priv_key) {
    LOG("did not get an encrypted privatekey");
    goto exit;
  }
  rv = 0;
exit:
  cJSON_Delete(body);
  cJSON_Delete(reply);
  return rv;
}

// Reports the service's "exists" number unchanged. *exists is written only when 0 is returned, and
// the first parameter is not used.
int setup_emailexists(const char *, const char *email, int *exists, const global_options_t *defaults, char *errbuf,
                      int32_t errbuflen, net_progress_fn_t progfunc, void *progdata, apr_pool_t *mp) {
  int rv = 1;
  const char *url = nullptr;
  cJSON *body = nullptr, *reply = nullptr, *e = nullptr;
  CHECK_PTR(body = cJSON_CreateObject());
  CHECK_PTR(cJSON_AddStringToObject(body, "email_b64", tob64(email, mp)));
  CHECK_RC(util_api_url(&url, "emailexists", defaults, mp));
  CHECK_RC(util_callapi_json(nullptr, nullptr, url, body, &reply, 4096, errbuf, errbuflen, progfunc, progdata, mp));
  e = cJSON_IsObject(reply) ? cJSON_GetObjectItem(reply, "exists") : nullptr;
  // A key that is present but not a number still counts as an answer and gives -2: a JSON 1 yields
  // 1, while a JSON true yields -2, because cJSON does not treat booleans as numbers. Callers must
  // therefore look at the value as well as the return code.
  if (!e) {
    LOG("key \"exists\" not found in output");
    goto exit;
  }
  *exists = cJSON_IsNumber(e) ? static_cast<int>(e->valuedouble) : -2;
  rv = 0;
exit:
  cJSON_Delete(body);
  cJSON_Delete(reply);
  return rv;
}

// Moves the account to a new password. The key pair and the meta key stay the same; only their
// password-encrypted copies are made anew and sent together with the new hash, so that one request
// replaces them all. Unlike setup_testlogin, this needs a real errbuf with room for at least one
// byte.
int setup_chpass(const char *newpass, const global_options_t *defaults, char *errbuf, int32_t errbuflen,
                 net_progress_fn_t progfunc, void *progdata, apr_pool_t *mp) {
  int rv = 1;
  const char *hash = nullptr, *encpriv = nullptr, *encmeta = nullptr, *encpass = nullptr, *url = nullptr;
  cJSON *body = nullptr, *reply = nullptr;
  CHECK_PTR(errbuf);
  errbuf[0] = '\0';
  // Has to come before the keys are read: the two encryptions below need them in plain form, or
  // the service would get keys wrapped twice.
  CHECK_RC(opt_decrypt_global_options(nullptr, nullptr, mp));
  // The null salt asks for a hash that does not depend on the account's present salt, so no
  // setup_fetch_salt is needed here.
  CHECK_RC(util_hash_password(&hash, nullptr, newpass, mp));
  CHECK_RC(util_encrypt_str_w_pass(&encpriv, defaults->privkey, newpass, 0, mp));
  CHECK_RC(util_encrypt_str_w_pass(&encmeta, defaults->metakey, newpass, 0, mp));
  // The password itself also goes along, encrypted to the account's public key and thus readable
  // only with the private key.
  CHECK_RC(util_encrypt_pk(&encpass, newpass, defaults->pubkey, mp));
  CHECK_PTR(body = cJSON_CreateObject());
  CHECK_PTR(cJSON_AddStringToObject(body, "enc_password_b64", encpass));
  CHECK_PTR(cJSON_AddStringToObject(body, "enc_priv_key_b64", encpriv));
  CHECK_PTR(cJSON_AddStringToObject(body, "enc_meta_key_b64", encmeta));
  CHECK_PTR(cJSON_AddStringToObject(body, "device_sig_b64", defaults->devicesig));
  CHECK_PTR(cJSON_AddStringToObject(body, "userpass", hash));
  CHECK_RC(util_api_url(&url, "changepassword", defaults, mp));
  CHECK_RC(util_callapi_json(nullptr, nullptr, url, body, &reply, 0, errbuf, errbuflen, progfunc, progdata, mp));
  // The keys are stored anew: nothing worked out from the old ones is kept.
  keycache_wipe();
  rv = 0;
exit:
  cJSON_Delete(body);
  cJSON_Delete(reply);
  return rv;
}

// ---------------------------------------------------------------------------
// Provisioning

#define SETUP_REQUIRE(cond, text) \
  do {                            \
    if (!(cond)) {                \
      LOG("%s", text);            \
      return 1;                   \
    }                             \
  } while (0)

// Checks pointers only, so an empty text passes. SETUP_REQUIRE returns from the function that uses
// it, which suits these two checks because they hold nothing that needs freeing. For a new account
// the password is not tested here: setup_provision does that itself, so that it can also refuse an
// empty one and fill errbuf.
int setup_check_userinfo(const setup_userinfo_t *u, int newuser) {
  SETUP_REQUIRE(u, "! u");
  SETUP_REQUIRE(u->username, "! u->username");
  if (newuser) {
    SETUP_REQUIRE(u->firstname, "! u->firstname");
    SETUP_REQUIRE(u->lastname, "! u->lastname");
  } else {
    SETUP_REQUIRE(u->password, "! u->password");
  }
  SETUP_REQUIRE(u->syncdir, "! u->syncdir");
  SETUP_REQUIRE(u->devicename, "! u->devicename");
  return 0;
}

// Stands between the two init functions and the request. Both of them must have filled these
// fields; the names are needed only for a new account, since only its request carries a "signup"
// part.
int setup_check_provinfo(const setup_provinfo_t *p, int newuser) {
  SETUP_REQUIRE(p, "! p");
  SETUP_REQUIRE(p->userinfo.password, "! p->userinfo.password");
  SETUP_REQUIRE(p->usernameb64, "! p->usernameb64");
  if (newuser) {
    SETUP_REQUIRE(p->firstnameb64, "! p->firstnameb64");
    SETUP_REQUIRE(p->lastnameb64, "! p->lastnameb64");
  }
  SETUP_REQUIRE(p->passwordhash, "! p->passwordhash");
  SETUP_REQUIRE(p->devicenameb64, "! p->devicenameb64");
  SETUP_REQUIRE(p->metakey, "! p->metakey");
  SETUP_REQUIRE(p->encmetakey, "! p->encmetakey");
  SETUP_REQUIRE(p->encpassword, "! p->encpassword");
  SETUP_REQUIRE(p->privkey, "! p->privkey");
  SETUP_REQUIRE(p->encprivkey, "! p->encprivkey");
  SETUP_REQUIRE(p->pubkey, "! p->pubkey");
  return 0;
}

// Lets the callers report progress without testing for a null callback each time.
static void setup_progress(net_progress_fn_t progfunc, void *progdata, double a, double b, double c, double d) {
  if (progfunc) progfunc(progdata, a, b, c, d);
}

// Line breaks of a PEM text folded to "%", as the service and cfg.db keep keys.
static char *setup_fold(const char *pem, apr_pool_t *mp) {
  // Works on a pool copy, leaving the PEM text as it was: "A\nB\n" becomes "A%B%", of equal
  // length. PEM uses no "%" of its own, so the change can be undone. If the copy fails, the loop
  // is skipped and null is returned, which the callers check.
  char *out = apr_pstrdup(mp, pem);
  for (char *p = out; p && *p; p++)
    if (*p == '\n') *p = '%';
  return out;
}

// Makes the whole key set of a new account locally, without any request. The unnamed parameters
// keep the signature equal to that of setup_init_olduser. Order matters: the meta key must exist
// before the root name is encrypted with it, and the key pair before the password and the share
// key are encrypted to its public half. *out is set only once all of it has worked.
int setup_init_newuser(setup_provinfo_t **out, const setup_userinfo_t *user, int, const global_options_t *, char *,
                       int32_t, net_progress_fn_t progfunc, void *progdata, apr_pool_t *mp) {
  int rv = 1;
  setup_provinfo_t *p = nullptr;
  const char *pub = nullptr, *priv = nullptr, *sharekey = nullptr;
  *out = nullptr;
  CHECK_PTR(p = static_cast<setup_provinfo_t *>(apr_pcalloc(mp, sizeof *p)));
  // Copies the pointers, not the texts: the caller's strings must live as long as the record.
  p->userinfo = *user;
  // A made-up password would lock the user out of every other device: refuse.
  if (!p->userinfo.password || !*p->userinfo.password) {
    LOG("a new account needs a password");
    goto exit;
  }
  CHECK_RC(util_hash_password(&p->passwordhash, nullptr, p->userinfo.password, mp));
  CHECK_RC(util_to_b64(&p->usernameb64, p->userinfo.username, -1, mp));
  CHECK_RC(util_to_b64(&p->devicenameb64, p->userinfo.devicename, -1, mp));
  CHECK_RC(util_to_b64(&p->firstnameb64, p->userinfo.firstname, -1, mp));
  CHECK_RC(util_to_b64(&p->lastnameb64, p->userinfo.lastname, -1, mp));
  setup_progress(progfunc, progdata, -1.0, -1.0, 0.0, 0.0);
  // 64 random bytes come as 88 base64 characters (22 groups of 4), just as the 48 bytes in
  // setup_autologin come as 64. setup_provision later checks that the text fits its OPT field.
  CHECK_RC(util_rand_key(&p->metakey, 64, mp));
  setup_progress(progfunc, progdata, 0.0, 0.0, 0.0, 0.0);
  CHECK_RC(util_encrypt_str_w_pass(&p->encmetakey, p->metakey, p->userinfo.password, 0, mp));
  CHECK_RC(util_encrypt_filename(&p->encrootname, "Zelvo", p->metakey, 0, mp));
  setup_progress(progfunc, progdata, 0.0, 0.0, 0.0, 0.0);
  CHECK_RC(enc_rsa_make_pair(&pub, &priv, mp));
  // Folding comes before the private key is encrypted, so the decrypted copy that another device
  // gets in setup_init_olduser is already in folded form.
  CHECK_PTR(p->pubkey = setup_fold(pub, mp));
  CHECK_PTR(p->privkey = setup_fold(priv, mp));
  CHECK_RC(util_encrypt_str_w_pass(&p->encprivkey, p->privkey, p->userinfo.password, 0, mp));
  setup_progress(progfunc, progdata, 0.0, 0.0, 0.0, 0.0);
  CHECK_RC(util_encrypt_pk(&p->encpassword, p->userinfo.password, p->pubkey, mp));
  // the plain share key is not kept: the service hands back its envelope
  CHECK_RC(util_rand_key(&sharekey, 64, mp));
  CHECK_RC(util_encrypt_pk(&p->encsharekey, sharekey, p->pubkey, mp));
  *out = p;
  rv = 0;
exit:
  return rv;
}

// Fills the same record as setup_init_newuser, but with the keys the account already has. The
// password serves twice: its hash gets the encrypted keys from the service, and the password
// itself then decrypts them here.
int setup_init_olduser(setup_provinfo_t **out, const setup_userinfo_t *user, int, const global_options_t *defaults,
                       char *errbuf, int32_t errbuflen, net_progress_fn_t progfunc, void *progdata, apr_pool_t *mp) {
  int rv = 1;
  setup_provinfo_t *p = nullptr;
  const char *salt = nullptr, *url = nullptr;
  cJSON *body = nullptr, *reply = nullptr;
  getuserkeys_resp_t *r = nullptr;
  *out = nullptr;
  CHECK_PTR(p = static_cast<setup_provinfo_t *>(apr_pcalloc(mp, sizeof *p)));
  p->userinfo = *user;
  CHECK_RC(util_to_b64(&p->usernameb64, p->userinfo.username, -1, mp));
  CHECK_RC(util_to_b64(&p->devicenameb64, p->userinfo.devicename, -1, mp));
  CHECK_RC(setup_fetch_salt(&salt, p->userinfo.username, defaults, errbuf, errbuflen, progfunc, progdata, mp));
  // The account's own salt is used so that the hash comes out equal to the one made when the
  // password was set.
  CHECK_RC(util_hash_password(&p->passwordhash, salt, p->userinfo.password, mp));
  CHECK_PTR(body = cJSON_CreateObject());
  CHECK_PTR(cJSON_AddStringToObject(body, "username", p->userinfo.username));
  CHECK_PTR(cJSON_AddStringToObject(body, "username_b64", p->usernameb64));
  CHECK_PTR(cJSON_AddStringToObject(body, "password", p->passwordhash));
  CHECK_RC(util_api_url(&url, "getuserkeys", defaults, mp));
  CHECK_RC(util_callapi_json(nullptr, nullptr, url, body, &reply, 0, errbuf, errbuflen, progfunc, progdata, mp));
  CHECK_RC(create_getuserkeys_resp(&r, reply, mp));
  // All three keys are required before any is used. An account can exist and accept the login
  // without having keys; it is refused with a text of its own, since the service reported no
  // error.
  if (!r->enc_meta_key || !r->enc_priv_key || !r->pub_key) {
    LOG("the account has no keys yet (user_provisioned %d)", r->user_provisioned);
    setup_refuse(errbuf, errbuflen, "the account has no keys yet");
    goto exit;
  }
  // Copied into the pool, because the record is used long after the reply has been deleted.
  CHECK_PTR(p->encmetakey = apr_pstrdup(mp, r->enc_meta_key));
  CHECK_RC(util_decrypt_str_w_pass(&p->metakey, p->encmetakey, p->userinfo.password, mp));
  CHECK_PTR(p->encprivkey = apr_pstrdup(mp, r->enc_priv_key));
  CHECK_RC(util_decrypt_str_w_pass(&p->privkey, p->encprivkey, p->userinfo.password, mp));
  CHECK_PTR(p->pubkey = apr_pstrdup(mp, r->pub_key));
  // Not sent for an existing account, but setup_check_provinfo requires the field in both cases.
  CHECK_RC(util_encrypt_pk(&p->encpassword, p->userinfo.password, p->pubkey, mp));
  *out = p;
  rv = 0;
exit:
  cJSON_Delete(body);
  cJSON_Delete(reply);
  return rv;
}

// Writes the first local records of one sync root: the remote entry, its share, and the share's
// key. A failed write ends the function, so the later ones are not tried. encsharekey goes in as
// the service sent it, still encrypted.
int setup_init_state(state_t *s, const char *encsharekey, int64_t shareid, int64_t shareseq, int64_t syncid,
                     int64_t synctype, const char *label, apr_pool_t *mp) {
  int rv = 1;
  state_info_t *info = nullptr;
  apr_array_header_t *l = nullptr;
  CHECK_PTR(s);
  CHECK_PTR(info = static_cast<state_info_t *>(apr_pcalloc(mp, sizeof *info)));
  CHECK_PTR(l = apr_array_make(mp, 1, sizeof(state_info_t *)));
  // The list holds a pointer to info, not a copy. Refilling info below therefore changes what the
  // same list delivers to the next write, and the list need not be built again.
  APR_ARRAY_PUSH(l, state_info_t *) = info;

  SI_SET(info, id, syncid);
  // The entry has no parent and no content yet: its id comes from the service, while times, size
  // and blob start at 0.
  SI_SET(info, pid, 0);
  SI_SET(info, label, label);
  SI_SET(info, labelid, util_to_labelid(label));
  SI_SET(info, filetype, 2);
  SI_SET(info, active, 1);
  SI_SET(info, synctype, synctype);
  SI_SET(info, servtime, 0);
  SI_SET(info, mtime, 0);
  SI_SET(info, perms, 0);
  SI_SET(info, blobid, 0);
  SI_SET(info, size, 0);
  SI_SET(info, dirty, 0);
  SI_SET(info, blobtype, 0);
  SI_SET(info, eventdeviceid, 0);
  SI_SET(info, histid, 0);
  CHECK_RC(state_replace_remote(s, l, mp));

  // Clears the whole record, so that nothing set for the remote entry is carried into the share
  // entry. The same is done again before the share key.
  memset(info, 0, sizeof *info);
  SI_SET(info, id, syncid);
  SI_SET(info, shareid, shareid);
  SI_SET(info, sharetype, 1);
  CHECK_RC(state_replace_share(s, l, mp));

  memset(info, 0, sizeof *info);
  SI_SET(info, shareid, shareid);
  SI_SET(info, shareseq, shareseq);
  SI_SET(info, sharekey, encsharekey);
  CHECK_RC(state_replace_sharekey(s, l, mp));
  rv = 0;
exit:
  return rv;
}

// Copies a plain key into its OPT field; a key that does not fit is refused,
// never cut.
static int setup_fits(const char *name, const char *value, size_t width) {
  // Strictly less, because the closing NUL needs a byte too: a field of 128 bytes takes 127
  // characters. The log line gives the lengths and not the key.
  if (strlen(value) < width) return 1;
  LOG("%s of %d bytes does not fit its %d-byte field", name, static_cast<int>(strlen(value)), static_cast<int>(width));
  return 0;
}

// Registers this device, and the account too when newuser is set, then stores the outcome. The
// record is prepared by one of the init functions, sent to the service, and the reply's ids and
// device signature go into cfg.db, OPT and STATE, in that order. body owns the nested "device" and
// "signup" objects, so deleting it frees them as well.
int setup_provision(const setup_userinfo_t *user, int newuser, int pwstyle, const global_options_t *defaults,
                    opt_t *h, const char *overrideversion, char *errbuf, int32_t errbuflen,
                    net_progress_fn_t progfunc, void *progdata, apr_pool_t *mp) {
  int rv = 1;
  setup_provinfo_t *p = nullptr;
  const char *intname = nullptr, *intvalue = nullptr, *metaenc = nullptr, *privenc = nullptr, *sigenc = nullptr;
  const char *url = nullptr;
  cJSON *body = nullptr, *device = nullptr, *signup = nullptr, *reply = nullptr;
  provision_resp_t *r = nullptr;
  if (errbuf && errbuflen > 0) errbuf[0] = '\0';
  CHECK_RC(setup_check_userinfo(user, newuser));
  if (newuser) {
    // setup_init_newuser makes the same test but only logs; testing here as well puts a text into
    // errbuf.
    if (!user->password || !*user->password) {
      LOG("a new account needs a password");
      setup_refuse(errbuf, errbuflen, "a new account needs a password");
      goto exit;
    }
    CHECK_RC(setup_init_newuser(&p, user, pwstyle, defaults, errbuf, errbuflen, progfunc, progdata, mp));
  } else {
    CHECK_RC(setup_init_olduser(&p, user, pwstyle, defaults, errbuf, errbuflen, progfunc, progdata, mp));
  }
  CHECK_RC(setup_check_provinfo(p, newuser));
  // The keys are stored on disk only under this random value. The service gets name and value,
  // cfg.db gets the name alone, and setup_getintkey later fetches the value by that name.
  CHECK_RC(util_rand_key(&intname, 32, mp));
  CHECK_RC(util_rand_key(&intvalue, 32, mp));
  // Done before the request, so that a failure here ends the setup while the service has not yet
  // registered anything.
  CHECK_RC(util_encrypt_str_w_pass(&metaenc, p->metakey, intvalue, 0, mp));
  CHECK_RC(util_encrypt_str_w_pass(&privenc, p->privkey, intvalue, 0, mp));

  CHECK_PTR(body = cJSON_CreateObject());
  CHECK_PTR(cJSON_AddStringToObject(body, "username_b64", p->usernameb64));
  CHECK_PTR(cJSON_AddStringToObject(body, "password", p->passwordhash));
  CHECK_PTR(cJSON_AddStringToObject(body, "internalkey_name", intname));
  CHECK_PTR(cJSON_AddStringToObject(body, "internalkey_value", intvalue));
  CHECK_PTR(device = cJSON_AddObjectToObject(body, "device"));
  CHECK_PTR(cJSON_AddStringToObject(device, "device_name_b64", p->devicenameb64));
  CHECK_PTR(cJSON_AddStringToObject(device, "version", overrideversion ? overrideversion : defaults->version));
  CHECK_PTR(cJSON_AddNumberToObject(device, "devicetype_id", defaults->devicetypeid));
  if (newuser) {
    CHECK_PTR(signup = cJSON_AddObjectToObject(body, "signup"));
    CHECK_PTR(cJSON_AddStringToObject(signup, "enc_sync_root_name", p->encrootname));
    CHECK_PTR(cJSON_AddStringToObject(signup, "first_name_b64", p->firstnameb64));
    CHECK_PTR(cJSON_AddStringToObject(signup, "last_name_b64", p->lastnameb64));
    CHECK_PTR(cJSON_AddStringToObject(signup, "enc_password", p->encpassword));
    CHECK_PTR(cJSON_AddStringToObject(signup, "enc_share_key", p->encsharekey));
    CHECK_PTR(cJSON_AddStringToObject(signup, "enc_meta_key", p->encmetakey));
    CHECK_PTR(cJSON_AddStringToObject(signup, "enc_priv_key", p->encprivkey));
    CHECK_PTR(cJSON_AddStringToObject(signup, "pub_key", p->pubkey));
  }
  setup_progress(progfunc, progdata, -1.0, -1.0, 2.0, 0.0);
  CHECK_RC(util_api_url(&url, "provision2", defaults, mp));
  CHECK_RC(util_callapi_json(nullptr, nullptr, url, body, &reply, 0, errbuf, errbuflen, progfunc, progdata, mp));
  // Tested by hand instead of with CHECK_RC, because errbuf needs a text: the request succeeded,
  // so nothing has filled it.
  if (create_provision_resp(&r, reply, mp) != 0) {
    LOG("%s failed (0x%x)", "create_provision_resp(&r, reply, mp)", 1);
    setup_refuse(errbuf, errbuflen, "the service's reply to the provisioning is incomplete");
    goto exit;
  }
  // The device signature first exists in the reply, which is why it is encrypted here and not with
  // the other two keys.
  CHECK_RC(util_encrypt_str_w_pass(&sigenc, r->device_sig_b64, intvalue, 0, mp));
  // Everything that could refuse comes before the first write.
  CHECK_PTR(OPT);
  if (!setup_fits("privkey", p->privkey, sizeof OPT->privkey) || !setup_fits("metakey", p->metakey, sizeof OPT->metakey) ||
      !setup_fits("devicesig", r->device_sig_b64, sizeof OPT->devicesig))
    goto exit;

  CHECK_RC(opt_set(h, "pubkey", p->pubkey, mp));
  CHECK_RC(opt_set(h, "sharedfolder", p->userinfo.syncdir, mp));
  // Ids are 64 bits wide and stored as decimal text. The cast makes the argument's type match the
  // APR format on platforms where int64_t is a different type.
  CHECK_RC(opt_set(h, "rootsyncid", apr_psprintf(mp, "%" APR_INT64_T_FMT, static_cast<apr_int64_t>(r->sync_id)), mp));
  CHECK_RC(opt_set(h, "websyncid", apr_psprintf(mp, "%" APR_INT64_T_FMT, static_cast<apr_int64_t>(r->web_sync_id)), mp));
  CHECK_RC(opt_set(h, "userid", apr_psprintf(mp, "%" APR_INT64_T_FMT, static_cast<apr_int64_t>(r->user_id)), mp));
  CHECK_RC(opt_set(h, "deviceid", apr_psprintf(mp, "%" APR_INT64_T_FMT, static_cast<apr_int64_t>(r->device_id)), mp));
  CHECK_RC(opt_set(h, "intkeyname", intname, mp));
  // cfg.db gets these three in encrypted form, under the same names that hold the plain ones in
  // OPT below.
  CHECK_RC(opt_set(h, "privkey", privenc, mp));
  CHECK_RC(opt_set(h, "metakey", metaenc, mp));
  CHECK_RC(opt_set(h, "devicesig", sigenc, mp));
  CHECK_RC(opt_set(h, "username", p->userinfo.username, mp));
  {
    // All three change under one lock, so a reader that takes the same mutex never finds keys of
    // two different setups mixed. setup_fits has already made sure that apr_cpystrn cuts nothing.
    std::lock_guard<std::mutex> keys(OPT_KEY_MUTEX);
    apr_cpystrn(OPT->privkey, p->privkey, sizeof OPT->privkey);
    apr_cpystrn(OPT->metakey, p->metakey, sizeof OPT->metakey);
    apr_cpystrn(OPT->devicesig, r->device_sig_b64, sizeof OPT->devicesig);
  }

  // The sync root and the web root belong to the same share, so the second call writes the same
  // share key entry again and differs only in id, type and label.
  CHECK_RC(setup_init_state(STATE, r->enc_share_key, r->share_id, r->share_sequence, r->sync_id, SI_SYNCTYPE_ROOTSYNC,
                            "", mp));
  CHECK_RC(setup_init_state(STATE, r->enc_share_key, r->share_id, r->share_sequence, r->web_sync_id,
                            SI_SYNCTYPE_WEBSYNC, "web", mp));
  rv = 0;
exit:
  cJSON_Delete(body);
  cJSON_Delete(reply);
  return rv;
}

// ---------------------------------------------------------------------------
// Refresh

// Sizes, limits and speeds: never negative.
static const char *const SETUP_NONNEGATIVE[] = {"uploadlimitmb", "downloadlimitmb", "uploadspeedkbps",
                                                "downloadspeedkbps", "cachelife", "delayzerobyteup",
                                                "copytovaultmaxmb", "maxfilesindir"};

// Ignores case and returns the table's entry. Callers go on with f->name, the table's own
// spelling, which is why the exact strcmp tests further down suffice. Null when the name is
// unknown.
static const opt_field_t *setup_field(const char *name) {
  for (const opt_field_t *f = OPT_FIELDS; f->name; f++)
    if (strcasecmp(f->name, name) == 0) return f;
  return nullptr;
}

// A name that is not in the defaults table counts as not editable.
static int setup_is_editable(const char *name) {
  for (const opt_default_t *d = OPT_DEFAULTS; d->name; d++)
    if (strcasecmp(d->name, name) == 0) return d->editable;
  return 0;
}

// A whole decimal integer within [lo, hi].
static int setup_parse_int(const char *text, size_t len, long long lo, long long hi, long long *out) {
  // Decoded base64 can contain a NUL; then strlen is shorter than len and the value is refused
  // instead of being read only up to the NUL.
  if (len == 0 || strlen(text) != len) return 0;
  char *end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so an old error would
  // otherwise refuse a good number.
  errno = 0;
  long long v = strtoll(text, &end, 10);
  // strtoll alone would accept a leading "+" or space and stop quietly at a letter. "12a" leaves
  // end at "a" and is refused; "-5" is accepted when lo is INT32_MIN and refused when lo is 0;
  // "2147483648" is past hi for a 32-bit option. *out is left alone on refusal.
  if (errno || *end || text[0] == '+' || text[0] == ' ' || v < lo || v > hi) return 0;
  *out = v;
  return 1;
}

// Decodes each character fully instead of only checking the byte pattern. C3 A9: the first byte
// gives n = 2 and cp = 3, the second makes it (3 << 6) | 0x29 = 0xE9, accepted. C0 AF gives cp =
// 0x2F, which fits in one byte, so the two-byte form is refused. An empty text passes.
static int setup_utf8_ok(const unsigned char *s, size_t len) {
  for (size_t i = 0; i < len;) {
    unsigned char c = s[i];
    size_t n = c < 0x80 ? 1 : (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : (c & 0xf8) == 0xf0 ? 4 : 0;
    // n is 0 for a byte that cannot begin a character. The second test refuses a character cut off
    // at the end and keeps the loop below within len.
    if (!n || i + n > len) return 0;
    uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1f) : n == 3 ? (c & 0x0f) : (c & 0x07);
    for (size_t k = 1; k < n; k++) {
      if ((s[i + k] & 0xc0) != 0x80) return 0;
      cp = (cp << 6) | (s[i + k] & 0x3f);
    }
    // overlong forms, surrogates and values past U+10FFFF
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10ffff ||
        (cp >= 0xd800 && cp <= 0xdfff))
      return 0;
    i += n;
  }
  return 1;
}

// Whether the service's value may go into the editable option f.
static int setup_value_ok(const opt_field_t *f, const char *value, size_t len) {
  long long v = 0;
  switch (f->kind) {
    case OPT_FIELD_I32:
    case OPT_FIELD_I64: {
      // The option's width sets the range, and the names in SETUP_NONNEGATIVE raise the lower end
      // to 0: "-1" is refused for "uploadlimitmb" but accepted for an integer option not listed
      // there.
      long long lo = f->kind == OPT_FIELD_I32 ? INT32_MIN : LLONG_MIN, hi = f->kind == OPT_FIELD_I32 ? INT32_MAX : LLONG_MAX;
      for (const char *n : SETUP_NONNEGATIVE)
        if (strcmp(n, f->name) == 0) lo = 0;
      return setup_parse_int(value, len, lo, hi, &v);
    }
    case OPT_FIELD_STR:
      // Refuses a text with a NUL inside, and one that leaves no room for its closing NUL in the
      // field.
      if (strlen(value) != len || len + 1 > static_cast<size_t>(f->width)) return 0;
      // Control characters, line breaks and tabs included, are refused. The cast matters: where
      // char is signed, the bytes of UTF-8 letters would be negative and fail the comparison with
      // 0x20.
      for (size_t i = 0; i < len; i++)
        if (static_cast<unsigned char>(value[i]) < 0x20 || value[i] == 0x7f) return 0;
      if (strcmp(f->name, "latestversion") == 0) return setup_is_version_name(value);
      if (strcmp(f->name, "username") == 0) return setup_utf8_ok(reinterpret_cast<const unsigned char *>(value), len);
      return 1;
    // Lists are not taken as a plain value; changes to the exclude patterns go through
    // setup_exclude_update.
    case OPT_FIELD_ARR: return 0;
  }
  return 0;
}

// One option update from the service: validated when editable; anything
// else goes to the store, which refuses what is not editable with its line.
static int setup_update_option(opt_t *h, const char *name, const char *value, size_t len, apr_pool_t *mp) {
  // The return value decides whether the whole refresh goes on, because setup_refresh stops at
  // anything but 0.
  const opt_field_t *f = setup_field(name);
  if (!f || !setup_is_editable(f->name)) return opt_update_if_editable(h, name, value, mp);
  if (!setup_value_ok(f, value, len)) {
    LOG("refused value for pref `%s` (%d bytes)", f->name, static_cast<int>(len));
    // A refused value is logged by its length and skipped with 0, so one bad option does not keep
    // the rest of the updates from being applied.
    return 0;
  }
  // Written as editable also where an older cfg.db still marks it otherwise:
  // receiving the announced version is what this path is for.
  if (strcmp(f->name, "latestversion") == 0) return opt_set(h, f->name, value, mp);
  return opt_update_if_editable(h, f->name, value, mp);
}

// "add" and "remove" of the base64 JSON value applied to the current exclude
// patterns. 2: the value is not an update (skipped); 1: an element that is
// not a text.
static int setup_exclude_update(opt_t *h, const char *value, const global_options_t *defaults, apr_pool_t *mp) {
  // Works on a copy of the current patterns and stores the result in a single step at the end, so
  // an update with a bad element changes nothing.
  char *text = nullptr;
  cJSON *js = nullptr;
  std::vector<std::string> set;
  apr_array_header_t *arr = nullptr;
  int rv = 2;
  if (util_fromb64(&text, value, 0, 0, nullptr, mp) != 0 || !(js = cJSON_Parse(text))) {
    LOG("excludepatternsupdate is not JSON: skipped");
    return 2;
  }
  // The patterns lie one after another, each closed by a NUL, with an empty one marking the end:
  // "a\0b\0\0" gives "a" and "b".
  for (const char *p = defaults->excludepatterns; *p; p += strlen(p) + 1) set.emplace_back(p);
  const cJSON *add = cJSON_GetObjectItem(js, "add"), *remove = cJSON_GetObjectItem(js, "remove"), *e = nullptr;
  // A missing "add" or "remove" is null, and the loop over it does nothing.
  cJSON_ArrayForEach(e, add) {
    if (!cJSON_IsString(e)) {
      LOG("excludepatternsupdate: an added pattern is not a text");
      rv = 1;
      goto exit;
    }
    // A pattern already in the list is not added twice; the comparison is exact, case included.
    bool have = false;
    for (auto &s : set) have = have || s == e->valuestring;
    if (!have) set.emplace_back(e->valuestring);
  }
  // Removal comes after adding, so a pattern named in both ends up removed. From *.tmp and *.bak,
  // adding *.o and *.tmp and removing *.bak and *.o leaves just *.tmp.
  cJSON_ArrayForEach(e, remove) {
    if (!cJSON_IsString(e)) {
      LOG("excludepatternsupdate: a removed pattern is not a text");
      rv = 1;
      goto exit;
    }
    // i stays where it is after an erase, because the next element has moved into that place.
    for (size_t i = 0; i < set.size();)
      if (set[i] == e->valuestring)
        set.erase(set.begin() + static_cast<long>(i));
      else
        i++;
  }
  arr = apr_array_make(mp, static_cast<int>(set.size()) + 1, sizeof(const char *));
  // Copied into the pool, since the vector's own strings end with this function.
  for (auto &s : set) APR_ARRAY_PUSH(arr, const char *) = apr_pstrdup(mp, s.c_str());
  // Failing to store the patterns is logged but not reported, and the refresh carries on with its
  // other updates.
  if (opt_set_exclude_patterns(h, arr, mp) != 0) LOG("exclude patterns not stored");
  rv = 0;
exit:
  cJSON_Delete(js);
  return rv;
}

// Reports this device to the service and applies the option updates in the reply. Each update is
// an array of name, value and a number telling whether the value is base64. debugdump and
// lasthistid are handed to the caller, excludepatternsupdate is merged, and everything else goes
// through setup_update_option. OPT is brought up to date once, after the last of them.
int setup_refresh(opt_t *h, const char *overrideversion, const char *extra, const global_options_t *defaults,
                  int *debugdump, int64_t *lasthistid, net_progress_fn_t progfunc, void *progdata, CURL *curl,
                  apr_pool_t *mp) {
  opt_keys_t keys;
  int rv = 1;
  char *blurred = nullptr, *printed = nullptr;
  const char *syncb64 = nullptr, *url = nullptr, *body = nullptr;
  cJSON *req = nullptr, *check = nullptr, *reply = nullptr, *updates = nullptr;
  size_t plen = 0;
  // Set before anything can fail, so -1 tells the caller that no history id arrived.
  if (lasthistid) *lasthistid = -1;
  // util_blur_path changes its argument in place, so it gets a copy and the option itself stays
  // intact.
  CHECK_PTR(blurred = apr_pstrdup(mp, defaults->sharedfolder));
  util_blur_path(blurred, static_cast<int>(strlen(blurred)));
  CHECK_RC(util_to_b64(&syncb64, blurred, -1, mp));
  CHECK_PTR(req = cJSON_CreateObject());
  CHECK_RC(opt_copy_keys(&keys, defaults));
  CHECK_PTR(cJSON_AddStringToObject(req, "device_sig_b64", keys.devicesig));
  CHECK_PTR(cJSON_AddStringToObject(req, "syncdir_b64", syncb64));
  CHECK_PTR(cJSON_AddStringToObject(req, "version", overrideversion ? overrideversion : ZELVO_VERSION));
  CHECK_PTR(printed = cJSON_PrintUnformatted(req));
  // The last character is the closing brace. It is left off, the extra members are appended and
  // the brace is put back: {"v":"1"} with ,"icloud":0 becomes {"v":"1","icloud":0}. extra must
  // start with a comma, which always fits because the object is never empty.
  plen = strlen(printed);
  // the caller's members (",\"icloud\":0,..."), at whatever length they have
  CHECK_PTR(body = apr_pstrcat(mp, apr_pstrndup(mp, printed, plen - 1), extra ? extra : "", "}", nullptr));
  // The parsed tree is not used further; parsing only proves that the joined text is valid JSON
  // before it is sent.
  if (!(check = cJSON_Parse(body))) {
    LOG("refresh: the extra members do not form a JSON object");
    goto exit;
  }
  CHECK_RC(util_api_url(&url, "refresh", defaults, mp));
  // Any failure of the normal call leads to one more try at the emergency address with the same
  // body. Only when that fails too does the refresh fail.
  if (util_callapi_data(curl, nullptr, url, body, static_cast<int32_t>(strlen(body)), &reply, 1048576, nullptr, 0,
                        progfunc, progdata, mp) != 0) {
    CHECK_RC(util_api_url(&url, "emergency-refresh", defaults, mp));
    CHECK_RC(util_callapi_data(curl, nullptr, url, body, static_cast<int32_t>(strlen(body)), &reply, 1048576, nullptr,
                               0, progfunc, progdata, mp));
  }
  // Reset only once a reply is there: after a failed refresh the caller keeps its former setting.
  if (debugdump) *debugdump = 0;
  // A reply without an "updates" array is no error; the loop is then skipped and the refresh
  // succeeds.
  updates = cJSON_IsObject(reply) ? cJSON_GetObjectItem(reply, "updates") : nullptr;
  for (int i = 0; cJSON_IsArray(updates) && i < cJSON_GetArraySize(updates); i++) {
    cJSON *item = cJSON_GetArrayItem(updates, i);
    cJSON *k = cJSON_GetArrayItem(item, 0), *v = cJSON_GetArrayItem(item, 1), *e = cJSON_GetArrayItem(item, 2);
    // A malformed entry ends the loop instead of being skipped. The updates before it stay
    // applied, and the refresh still returns 0.
    if (!cJSON_IsArray(item) || !cJSON_IsString(k) || !cJSON_IsString(v)) break;
    // A missing or non-numeric third element becomes -2 and ends the loop as well; 0 means plain
    // text, a positive number base64.
    double enc = cJSON_IsNumber(e) ? e->valuedouble : -2;
    if (enc < 0) break;
    const char *key = k->valuestring;
    char *value = v->valuestring;
    int vlen = static_cast<int>(strlen(value));
    // vlen becomes the decoded length, which the later checks compare with strlen. For "MTA="
    // value becomes "10" and vlen 2. Unlike a refused value, text that cannot be decoded fails the
    // whole refresh.
    if (enc != 0) CHECK_RC(util_fromb64(&value, v->valuestring, 0, 0, &vlen, mp));
    long long n = 0;
    // When the caller passes null for debugdump or lasthistid, that name falls through to the last
    // branch and is treated like any other option.
    if (debugdump && strcasecmp(key, "debugdump") == 0) {
      *debugdump = atoi(value);
    } else if (lasthistid && strcasecmp(key, "lasthistid") == 0) {
      if (setup_parse_int(value, static_cast<size_t>(vlen), 0, LLONG_MAX, &n))
        *lasthistid = n;
      else
        LOG("lasthistid of %d bytes is not a history id: ignored", vlen);
    } else if (strcasecmp(key, "excludepatternsupdate") == 0) {
      // Only 1, an element that is not a text, ends the refresh; 2 means the update was skipped.
      if (setup_exclude_update(h, value, defaults, mp) == 1) goto exit;
    } else {
      CHECK_RC(setup_update_option(h, key, value, static_cast<size_t>(vlen), mp));
    }
  }
  // Not earlier, because key and undecoded values point into this tree. Clearing the pointer keeps
  // the exit path from deleting it again.
  cJSON_Delete(reply);
  reply = nullptr;
  CHECK_RC(opt_update_global_options(h, mp));
  rv = 0;
exit:
  // Allocated by cJSON and not from the pool, so it has to be freed by hand.
  cJSON_free(printed);
  cJSON_Delete(req);
  cJSON_Delete(check);
  cJSON_Delete(reply);
  return rv;
}

// ---------------------------------------------------------------------------
// Internal key, web login, user name, package path

int setup_getintkey(const char **key, const char *name, const global_options_t *defaults, apr_pool_t *mp) {
  // Fetches the value that setup_provision registered under this name, the one the stored keys are
  // encrypted with. Like setup_refresh, it tries an emergency address once when the normal one
  // fails.
  int rv = 1;
  const char *url = nullptr, *body = nullptr;
  cJSON *reply = nullptr, *value = nullptr, *jname = nullptr;
  char *quoted = nullptr;
  *key = nullptr;
  CHECK_PTR(defaults);
  // The name is written as a JSON string, escaped, whatever it holds.
  CHECK_PTR(jname = cJSON_CreateString(name));
  CHECK_PTR(quoted = cJSON_PrintUnformatted(jname));
  // No quotes around %s: the printed JSON string brings its own, so the name ab"c arrives as
  // "ab\"c".
  CHECK_PTR(body = apr_psprintf(mp, "{\"internalkey_name\" : %s}", quoted));
  CHECK_RC(util_api_url(&url, "getintkey", defaults, mp));
  if (util_callapi_data(nullptr, nullptr, url, body, static_cast<int32_t>(strlen(body)), &reply, 4096, nullptr, 0,
                        nullptr, nullptr, mp) != 0) {
    CHECK_RC(util_api_url(&url, "emergency-getintkey", defaults, mp));
    CHECK_RC(util_callapi_data(nullptr, nullptr, url, body, static_cast<int32_t>(strlen(body)), &reply, 4096, nullptr,
                               0, nullptr, nullptr, mp));
  }
  value = cJSON_IsObject(reply) ? cJSON_GetObjectItem(reply, "value") : nullptr;
  // A missing or non-text value becomes null and thus a failure, so 0 always comes with a key.
  CHECK_PTR(*key = (cJSON_IsString(value) ? apr_pstrdup(mp, value->valuestring) : nullptr));
  rv = 0;
exit:
  cJSON_Delete(reply);
  cJSON_Delete(jname);
  cJSON_free(quoted);
  return rv;
}

// Leaves the device signature and both keys with the service for a web login. The two keys are
// encrypted with ek and filed under lk; ek itself is not part of the request and goes only to the
// caller, who needs both to get at them.
int setup_autologin(const char **lookupkey, const char **enckey, const global_options_t *defaults, apr_pool_t *mp) {
  int rv = 1;
  const char *lk = nullptr, *ek = nullptr, *encmeta = nullptr, *encpriv = nullptr, *val = nullptr, *url = nullptr;
  cJSON *body = nullptr, *reply = nullptr;
  char *errbuf = nullptr;
  *lookupkey = *enckey = nullptr;
  // 64 characters each: the base64 of 48 random bytes.
  CHECK_RC(util_rand_key(&lk, 48, mp));
  CHECK_RC(util_rand_key(&ek, 48, mp));
  // Base64 has no ":", so one in the signature shows that the keys are still in their stored,
  // encrypted form. They must be plain before they are encrypted with ek.
  if (strchr(defaults->devicesig, ':')) CHECK_RC(opt_decrypt_global_options(nullptr, nullptr, mp));
  CHECK_RC(util_encrypt_str_w_pass(&encmeta, defaults->metakey, ek, 0, mp));
  CHECK_RC(util_encrypt_str_w_pass(&encpriv, defaults->privkey, ek, 0, mp));
  CHECK_PTR(val = apr_pstrcat(mp, defaults->devicesig, ",", encmeta, ",", encpriv, nullptr));
  CHECK_PTR(body = cJSON_CreateObject());
  CHECK_PTR(cJSON_AddStringToObject(body, "device_sig_b64", defaults->devicesig));
  CHECK_PTR(cJSON_AddStringToObject(body, "key", lk));
  CHECK_PTR(cJSON_AddStringToObject(body, "val", val));
  CHECK_RC(util_api_url(&url, "autologinput", defaults, mp));
  // Zeroed, so that an empty buffer after a failure means there is no error text to log.
  CHECK_PTR(errbuf = static_cast<char *>(apr_pcalloc(mp, 1024)));
  if (util_callapi_json(nullptr, nullptr, url, body, &reply, 8192, errbuf, 1024, nullptr, nullptr, mp) != 0) {
    if (*errbuf) LOG("got error %s from %s", errbuf, net_strip_proxy(url, mp));
    goto exit;
  }
  *lookupkey = lk;
  *enckey = ek;
  rv = 0;
exit:
  cJSON_Delete(body);
  cJSON_Delete(reply);
  return rv;
}

// Learns the user name by sending a refresh request and reading only that one update; no option is
// changed. Returning 0 means the request worked, and *username is still null if the reply named no
// user, so callers must check both.
int setup_fetch_username(const char **username, const global_options_t *defaults, const char *devicesig,
                         const char *intkeyname, apr_pool_t *mp) {
  int rv = 1;
  const char *sig = devicesig, *key = nullptr, *url = nullptr;
  cJSON *body = nullptr, *reply = nullptr, *updates = nullptr, *item = nullptr;
  *username = nullptr;
  // With a key name, devicesig is the encrypted form and the key to open it is fetched first;
  // without one, it is sent as it stands.
  if (intkeyname) {
    CHECK_RC(setup_getintkey(&key, intkeyname, defaults, mp));
    CHECK_RC(util_decrypt_str_w_pass(&sig, devicesig, key, mp));
  }
  CHECK_PTR(body = cJSON_CreateObject());
  CHECK_PTR(cJSON_AddStringToObject(body, "device_sig_b64", sig));
  CHECK_PTR(cJSON_AddStringToObject(body, "version", ZELVO_VERSION));
  CHECK_RC(util_api_url(&url, "refresh", defaults, mp));
  CHECK_RC(util_callapi_json(nullptr, nullptr, url, body, &reply, 1000000, nullptr, 0, nullptr, nullptr, mp));
  updates = cJSON_IsObject(reply) ? cJSON_GetObjectItem(reply, "updates") : nullptr;
  // cJSON_ArrayForEach would also walk the members of an object, so anything but an array is
  // turned into null, over which it does nothing.
  if (!cJSON_IsArray(updates)) updates = nullptr;
  cJSON_ArrayForEach(item, updates) {
    cJSON *k = cJSON_GetArrayItem(item, 0), *v = cJSON_GetArrayItem(item, 1);
    if (!cJSON_IsArray(item) || !cJSON_IsString(k) || !cJSON_IsString(v)) break;
    if (strcasecmp(k->valuestring, "username") == 0) {
      char *name = nullptr;
      CHECK_RC(util_fromb64(&name, v->valuestring, 0, 0, nullptr, mp));
      *username = name;
      break;
    }
  }
  rv = 0;
exit:
  cJSON_Delete(body);
  cJSON_Delete(reply);
  return rv;
}

// Works out where the package of the announced version lies in the log directory and whether it is
// there. A return of 0 only means that the path could be formed and looked up; the presence of the
// file is told by *exists.
int setup_locate_latest_pkgfile(const char **path, int *exists, const global_options_t *defaults, apr_pool_t *mp) {
  int rv = 1;
  const char *logdir = nullptr, *last = nullptr;
  *path = nullptr;
  CHECK_RC(path_logdir(&logdir, mp));
  // only a version name that cannot leave the log directory
  if (!setup_is_version_name(defaults->latestversion)) {
    LOG("latestversion of %d bytes is not a version name", static_cast<int>(strlen(defaults->latestversion)));
    goto exit;
  }
  // The file name is what follows the last slash of the fetch address, so an address without a
  // slash fails. With log directory /l, version 7.2 and an address ending in /pkg.zip, the path is
  // /l/7.2-pkg.zip.
  CHECK_PTR(last = strrchr(defaults->pkgfetchurl, '/'));
  CHECK_PTR(*path = apr_pstrcat(mp, logdir, "/", defaults->latestversion, "-", last + 1, nullptr));
  CHECK_RC(util_path_exists(exists, *path, nullptr, mp));
  rv = 0;
exit:
  // The path is already set when the lookup fails; clearing it keeps the rule that a failure
  // returns null.
  if (rv) *path = nullptr;
  return rv;
}
