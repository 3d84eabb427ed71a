// Public links: the link, its record, and the rounds of key re-encryption.
#include "put/put_publink.h"

#include <apr_strings.h>
#include <openssl/crypto.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/jsonutil.h"
#include "base/log.h"
#include "base/util.h"
#include "base/util_digest.h"
#include "crypto/encrypt.h"
#include "crypto/util_encname.h"
#include "linknew_resp.h"
#include "net/api.h"
#include "net/opt_decrypt.h"
#include "state/state_share.h"

// Thread-local, so links made on different threads do not overwrite each other's share id. Phase 1
// sets it to 0 on entry and to the new share id only once the link is recorded.
thread_local int64_t PUT_LAST_PUBLINK_SHARE = 0;

// Clears the whole array, not just up to the NUL, so leftovers of a longer earlier key go too.
// Null is accepted because phase 1 may run without a caller's key.
void put_publink_key_wipe(put_publink_key_t *key) {
  if (key) OPENSSL_cleanse(key->text, sizeof key->text);
}

// Overwrites a secret text held in pool memory before the pool lets it go.
static void put_publink_wipe_text(const char *text) {
  // The length comes from strlen, so this must run while the text is intact and its pool still
  // lives. OPENSSL_cleanse is used because a plain memset before the memory is released may be
  // optimised away.
  if (text) OPENSSL_cleanse(const_cast<char *>(text), strlen(text));
}

// cJSON keeps numbers as doubles, so an id stays exact up to 2^53 (9007199254740992); above that,
// neighbouring ids can become the same number. Returns 1 when the member could not be added.
static int put_publink_add_number(cJSON *obj, const char *key, int64_t value) {
  return cJSON_AddNumberToObject(obj, key, static_cast<double>(value)) ? 0 : 1;
}

// A null value is sent as an empty string, so the member is present either way. cJSON keeps its
// own copy, so the caller may wipe or drop value afterwards.
static int put_publink_add_string(cJSON *obj, const char *key, const char *value) {
  return cJSON_AddStringToObject(obj, key, value ? value : "") ? 0 : 1;
}

// ---- phase 1 ----

int put_make_publink_json_key(put_t *put, cJSON **req, const state_info_t *item, int compat,
                              put_publink_key_t *linkkey, apr_pool_t *mp) {
  // The plain password, its base64 form and the derived key live in the child pool kp; the
  // ciphertexts and the hex salt go into mp. rv stays 1 until the last step, so an early jump to
  // exit reports failure.
  opt_keys_t keys;
  int rv = 1;
  cJSON *o = nullptr;
  apr_pool_t *kp = nullptr;  // the plain secrets, wiped before it goes
  const char *password = nullptr, *passwdb64 = nullptr, *encpasswd = nullptr, *sharekey = nullptr,
             *encsharekey = nullptr, *salt = nullptr;
  unsigned char rawsalt[UTIL_PUBLINK_SALT_RAW_LEN];
  const global_options_t *d = put->defaults;
  *req = nullptr;
  CHECK_APR(apr_pool_create(&kp, mp));
  CHECK_RC(util_rand_publink_passwd(&password, kp));
  // What gets encrypted is the base64 text of the password, not the password itself.
  // put_publink_url_in relies on this: after decrypting the stored envelope it still has to decode
  // base64.
  CHECK_RC(util_tob64(&passwdb64, password, static_cast<int>(strlen(password)), 0, kp));
  CHECK_RC(util_encrypt_pk(&encpasswd, passwdb64, d->pubkey, mp));
  CHECK_PTR(encpasswd = apr_psprintf(mp, "%d:%s", ENCTYPE_PUBKEY_1, encpasswd));
  CHECK_RC(util_rand_bytes(rawsalt, sizeof rawsalt));
  // The derivation takes the raw salt bytes and the password as shown to people, not its base64
  // form. The request carries the same salt in hex with the iteration count, so that the key can
  // be derived again from the password alone.
  CHECK_RC(util_derive_sharekey(&sharekey, rawsalt, sizeof rawsalt, UTIL_PUBLINK_ITER_COUNT, password, kp));
  CHECK_RC(util_encrypt_pk(&encsharekey, sharekey, d->pubkey, mp));
  CHECK_RC(util_bin_to_hex(&salt, rawsalt, sizeof rawsalt, mp));
  CHECK_PTR(o = cJSON_CreateObject());
  CHECK_RC(put_publink_add_number(o, "sync_id", SI_GET(item, id)));
  CHECK_RC(put_publink_add_number(o, "iterations", UTIL_PUBLINK_ITER_COUNT));
  CHECK_RC(put_publink_add_string(o, "salt", salt));
  CHECK_RC(put_publink_add_number(o, "compat", compat));
  CHECK_RC(put_publink_add_string(o, "enc_password", encpasswd));
  CHECK_RC(put_publink_add_string(o, "enc_share_key", encsharekey));
  CHECK_RC(opt_copy_keys(&keys, d));
  CHECK_RC(put_publink_add_string(o, "device_sig_b64", keys.devicesig));
  if (linkkey) {
    // The comparison is >= because the NUL needs a place too: the 128-byte array takes at most 127
    // characters. A longer key fails the call rather than being cut, since a cut key would match
    // nothing in phase 2.
    if (strlen(sharekey) >= sizeof linkkey->text) {
      LOG("link share key of %d bytes does not fit", static_cast<int>(strlen(sharekey)));
      goto exit;
    }
    strcpy(linkkey->text, sharekey);
  }
  *req = o;
  // The caller owns the request from here. Clearing o keeps the cJSON_Delete below, which ignores
  // null, from freeing it.
  o = nullptr;
  rv = 0;
exit:
  cJSON_Delete(o);
  OPENSSL_cleanse(rawsalt, sizeof rawsalt);
  // The wipes have to come before kp is destroyed, because these texts live in it. On an early
  // failure some of them are still null, which the helper accepts.
  put_publink_wipe_text(password);
  put_publink_wipe_text(passwdb64);
  put_publink_wipe_text(sharekey);
  if (kp) apr_pool_destroy(kp);
  return rv;
}

int put_make_publink_json(put_t *put, cJSON **req, const state_info_t *item, int compat, apr_pool_t *mp) {
  return put_make_publink_json_key(put, req, item, compat, nullptr, mp);
}

// Builds the body, sends it, then records the link locally, in that order, so a refused link
// leaves no record. *shareid is written only on success. A given linkkey is filled while the body
// is built, before anything is sent.
int put_send_publink_init_key(put_t *put, int64_t *shareid, const state_info_t *item, int compat,
                              put_publink_key_t *linkkey, net_progress_fn_t progfunc, void *progdata,
                              apr_pool_t *mp) {
  int rv = 1;
  cJSON *req = nullptr, *out = nullptr;
  const char *url = nullptr;
  linknew_resp_t *r = nullptr;
  state_info_t link;
  memset(&link, 0, sizeof link);
  PUT_LAST_PUBLINK_SHARE = 0;
  CHECK_RC(put_make_publink_json_key(put, &req, item, compat, linkkey, mp));
  CHECK_RC(util_api_url(&url, "linknew", put->defaults, mp));
  // A refusal (HTTP 403) fails here, before anything is stored.
  CHECK_RC(util_callapi_json(put->curl, put->mtx, url, req, &out, 0, nullptr, 0, progfunc, progdata, mp));
  CHECK_RC(create_linknew_resp(&r, out, mp));
  SI_SET(&link, id, SI_GET(item, id));
  SI_SET(&link, cachekey, apr_pstrdup(mp, r->cachekey));
  // The envelope is taken from the request itself, so the stored password is exactly the one the
  // service received; building it again would draw a new random password. It is copied because req
  // is deleted at exit.
  SI_SET(&link, password, apr_pstrdup(mp, cJSON_GetObjectItem(req, "enc_password")->valuestring));
  // Any nonzero compat becomes bit 0, the bit put_publink_url_in tests to choose between "/" and
  // "#" before the password.
  SI_SET(&link, linkfeatures, compat ? 1 : 0);
  CHECK_RC(state_mark_publink(put->state, &link, mp));
  *shareid = r->share_id;
  PUT_LAST_PUBLINK_SHARE = r->share_id;
  rv = 0;
exit:
  // The key may have been filled before a later step failed, so it is wiped here and the caller
  // never holds the key of a link that was not recorded.
  if (rv) put_publink_key_wipe(linkkey);
  cJSON_Delete(out);
  cJSON_Delete(req);
  return rv;
}

int put_send_publink_init(put_t *put, int64_t *shareid, const state_info_t *item, int compat,
                          net_progress_fn_t progfunc, void *progdata, apr_pool_t *mp) {
  return put_send_publink_init_key(put, shareid, item, compat, nullptr, progfunc, progdata, mp);
}

// ---- phase 2 ----

// The plain share keys of one round, each opened once with the private key
// and wiped when the round ends. They never enter the context's cache.
struct put_publink_keys_t {
  // A child pool made for one round and destroyed with it. The two arrays below run in parallel:
  // entry k of ids names the key at entry k of plain, so they must be pushed together.
  apr_pool_t *mp;
  apr_array_header_t *plain;  // const char *, in the pool: wiped by put_publink_keys_wipe
  apr_array_header_t *ids;    // const char *, the key id of each
};

// Has to run before ks->mp is destroyed. plain is null when the round failed before its array was
// made, which the loop condition covers.
static void put_publink_keys_wipe(put_publink_keys_t *ks) {
  for (int k = 0; ks->plain && k < ks->plain->nelts; k++) put_publink_wipe_text(APR_ARRAY_IDX(ks->plain, k, const char *));
}

// The plain key of a key id of the reply's dictionary; *plain null (with the
// line) when the dictionary does not hold it.
static int put_publink_key_of(put_t *put, put_publink_keys_t *ks, const cJSON *dict, const char *keyid,
                              const char **plain) {
  opt_keys_t keys;
  int rv = 1;
  const cJSON *enc = nullptr;
  *plain = nullptr;
  // The items of a reply often name the same key, so opened keys are searched first and the
  // private-key operation runs once per id. The returned pointer belongs to the round's pool and
  // must not be used after the round.
  for (int k = 0; k < ks->ids->nelts; k++) {
    if (strcmp(APR_ARRAY_IDX(ks->ids, k, const char *), keyid) == 0) {
      *plain = APR_ARRAY_IDX(ks->plain, k, const char *);
      return 0;
    }
  }
  enc = cJSON_GetObjectItemCaseSensitive(dict, keyid);
  // A missing id returns 0 with *plain null, so the caller can leave out one item or data key. A
  // key that is present but cannot be opened returns 1 and fails the round.
  if (!cJSON_IsString(enc) || !enc->valuestring) {
    LOG("id '%s' not found in sharekeydict", keyid);
    return 0;
  }
  CHECK_RC(opt_copy_keys(&keys, put->defaults));
  CHECK_RC(PUT_DECRYPT_PK(plain, enc->valuestring, keys.privkey, ks->mp));
  // Pushed right after it is opened, so the wipe at the end of the round reaches it whatever
  // happens later.
  APR_ARRAY_PUSH(ks->plain, const char *) = *plain;
  APR_ARRAY_PUSH(ks->ids, const char *) = apr_pstrdup(ks->mp, keyid);
  rv = 0;
exit:
  return rv;
}

// An empty key never matches, so a zeroed linkkey accepts nothing. Lengths are compared first,
// since CRYPTO_memcmp reads n bytes from both sides; its running time does not depend on where the
// bytes differ.
static int put_publink_key_matches(const char *plain, const put_publink_key_t *linkkey) {
  if (!linkkey || !plain) return 0;
  size_t n = strlen(plain);
  return n > 0 && n == strnlen(linkkey->text, sizeof linkkey->text) && CRYPTO_memcmp(plain, linkkey->text, n) == 0;
}

// One item of the reply appended to items, or left out with its line.
static int put_publink_item(put_t *put, cJSON *items, put_publink_keys_t *ks, const cJSON *dict,
                            const keysneedencbyshare_item_t *it, const put_publink_key_t *linkkey, apr_pool_t *mp) {
  opt_keys_t keys;
  int rv = 1;
  cJSON *o = nullptr, *dks = nullptr, *dk = nullptr;
  const char *newsk = nullptr, *name = nullptr;
  const char *keyid = it->new_key_id ? it->new_key_id : "";
  CHECK_RC(put_publink_key_of(put, ks, dict, keyid, &newsk));
  // Leaving an item out is not an error: the function returns 0 and items stays as it was, so the
  // remaining items of the round are still answered.
  if (!newsk) {
    rv = 0;
    goto exit;
  }
  if (!put_publink_key_matches(newsk, linkkey)) {
    LOG("id '%s' has an unexpected share key (skipping it)", keyid);
    rv = 0;
    goto exit;
  }
  CHECK_RC(opt_copy_keys(&keys, put->defaults));
  // The name goes from the account's metakey to the link's share key. This must stay after the
  // match above, so that nothing is encrypted under a key that has not been compared.
  CHECK_RC(util_translate_filename(&name, newsk, it->metaname, keys.metakey, 0, mp));
  CHECK_PTR(o = cJSON_CreateObject());
  CHECK_RC(put_publink_add_string(o, "enc_share_name", name));
  CHECK_RC(put_publink_add_string(o, "sharekey_id", keyid));
  CHECK_RC(put_publink_add_number(o, "sync_id", it->sync_id));
  CHECK_RC(put_publink_add_number(o, "share_id", it->share_id));
  CHECK_PTR(dks = cJSON_AddArrayToObject(o, "data_keys"));
  for (int j = 0; j < it->_num_data_keys; j++) {
    const keysneedencbyshare_datakey_t *d = &it->data_keys[j];
    const char *oldsk = nullptr, *enc = nullptr;
    // The old key only opens the data key as it is stored now, so it is not compared with the link
    // key. When the dictionary lacks it, this one data key is dropped and the item still goes out
    // with the others.
    CHECK_RC(put_publink_key_of(put, ks, dict, d->sharekey_id ? d->sharekey_id : "", &oldsk));
    if (!oldsk) continue;
    CHECK_RC(util_translate_datakey(&enc, newsk, d->enc_data_key, oldsk, 0, mp));
    CHECK_PTR(dk = cJSON_CreateObject());
    // Attached before it is filled, so that deleting o on a later failure frees it as well.
    cJSON_AddItemToArray(dks, dk);
    CHECK_RC(put_publink_add_string(dk, "enc_data_key", enc));
    CHECK_RC(put_publink_add_number(dk, "blob_id", d->blob_id));
    CHECK_RC(put_publink_add_number(dk, "sync_id", it->sync_id));
  }
  // Attached last, so items never holds a half-built entry: if the third data key fails to
  // translate, o is deleted with the two before it. Afterwards items owns the entry and o is
  // cleared.
  cJSON_AddItemToArray(items, o);
  o = nullptr;
  rv = 0;
exit:
  cJSON_Delete(o);
  return rv;
}

int put_make_keyssetenc_json_key(put_t *put, cJSON **next, const cJSON *raw, const keysneedencbyshare_resp_t *parsed,
                                 const put_publink_key_t *linkkey, apr_pool_t *mp) {
  opt_keys_t keys;
  int rv = 1;
  cJSON *o = nullptr, *items = nullptr;
  const cJSON *dict = nullptr;
  // All null, so the cleanup at exit also works when the round fails before its pool or arrays
  // exist.
  put_publink_keys_t ks = {nullptr, nullptr, nullptr};
  *next = nullptr;
  CHECK_PTR(o = cJSON_Parse("{ \"items\" : [] }"));
  items = cJSON_GetObjectItem(o, "items");
  dict = cJSON_GetObjectItem(raw, "sharekeys");
  if (!cJSON_IsObject(dict)) {
    LOG("keysneedencbyshare reply without sharekeys");
    goto exit;
  }
  CHECK_APR(apr_pool_create(&ks.mp, mp));
  CHECK_PTR(ks.plain = apr_array_make(ks.mp, 4, sizeof(const char *)));
  CHECK_PTR(ks.ids = apr_array_make(ks.mp, 4, sizeof(const char *)));
  // One ks serves all items, so a key opened for the first is reused by the rest. An item that
  // returns 1, unlike one left out, fails the whole body and *next stays null.
  for (int k = 0; k < parsed->_num_items; k++)
    CHECK_RC(put_publink_item(put, items, &ks, dict, &parsed->items[k], linkkey, mp));
  CHECK_RC(opt_copy_keys(&keys, put->defaults));
  CHECK_RC(put_publink_add_string(o, "device_sig_b64", keys.devicesig));
  *next = o;
  o = nullptr;
  rv = 0;
exit:
  // Wipe first, then destroy: the key texts and the array that lists them both live in ks.mp.
  put_publink_keys_wipe(&ks);
  if (ks.mp) apr_pool_destroy(ks.mp);
  cJSON_Delete(o);
  return rv;
}

int put_make_keyssetenc_json(put_t *put, cJSON **next, const cJSON *raw, const keysneedencbyshare_resp_t *parsed,
                             apr_pool_t *mp) {
  return put_make_keyssetenc_json_key(put, next, raw, parsed, nullptr, mp);
}

// Asks which items still need keys, builds the answer, and sends it if anything is in it. If the
// second request fails, *count already holds the number of items, so a caller has to look at the
// return value before the count.
int put_send_publink_step_key(put_t *put, int *count, int64_t shareid, const put_publink_key_t *linkkey,
                              net_progress_fn_t progfunc, void *progdata, apr_pool_t *mp) {
  opt_keys_t keys;
  int rv = 1;
  cJSON *req = nullptr, *out = nullptr, *next = nullptr;
  const char *url = nullptr;
  keysneedencbyshare_resp_t *r = nullptr;
  *count = 0;
  CHECK_PTR(req = cJSON_CreateObject());
  CHECK_RC(put_publink_add_number(req, "share_id", shareid));
  CHECK_RC(opt_copy_keys(&keys, put->defaults));
  CHECK_RC(put_publink_add_string(req, "device_sig_b64", keys.devicesig));
  CHECK_RC(util_api_url(&url, "keysneedencbyshare", put->defaults, mp));
  CHECK_RC(util_callapi_json(put->curl, put->mtx, url, req, &out, PUT_PUBLINK_KEYS_REPLY_MAX, nullptr, 0, progfunc,
                             progdata, mp));
  CHECK_RC(create_keysneedencbyshare_resp(&r, out, mp));
  CHECK_RC(put_make_keyssetenc_json_key(put, &next, out, r, linkkey, mp));
  *count = cJSON_GetArraySize(cJSON_GetObjectItem(next, "items"));
  // This counts the items answered, not the items offered: five offered with two left out gives 3.
  // If all five are left out it is 0, which ends the rounds just as an empty reply does.
  if (*count == 0) {
    rv = 0;
    goto exit;
  }
  CHECK_RC(util_api_url(&url, "keyssetenc", put->defaults, mp));
  CHECK_RC(util_callapi_json(put->curl, put->mtx, url, next, nullptr, 0, nullptr, 0, progfunc, progdata, mp));
  rv = 0;
exit:
  cJSON_Delete(next);
  cJSON_Delete(out);
  cJSON_Delete(req);
  return rv;
}

int put_send_publink_step(put_t *put, int *count, int64_t shareid, net_progress_fn_t progfunc, void *progdata,
                          apr_pool_t *mp) {
  return put_send_publink_step_key(put, count, shareid, nullptr, progfunc, progdata, mp);
}

// Repeats the step until it sends nothing. With rounds of 40, 40, 7 and 0 items it makes four
// calls and returns 0. A failing round ends it at once with 1.
int put_send_publink_rounds(put_t *put, int64_t shareid, const put_publink_key_t *linkkey,
                            net_progress_fn_t progfunc, void *progdata, apr_pool_t *mp) {
  int rv = 1, steps = 0, count = 0;
  apr_pool_t *sub = nullptr;
  CHECK_APR(apr_pool_create(&sub, mp));
  do {
    int ret = put_send_publink_step_key(put, &count, shareid, linkkey, progfunc, progdata, sub);
    // Drops the URL and parsed reply of each round, so memory does not grow over up to 101 rounds.
    // ret and count are plain integers outside the pool and stay usable.
    apr_pool_clear(sub);
    steps++;
    if (ret != 0) {
      LOG("put_send_publink_step failed (0x%x)", ret);
      goto exit;
    }
  } while (count > 0 && steps < PUT_PUBLINK_MAX_STEPS);
  // count is still above 0 here only when the step limit ended the loop.
  if (count > 0) LOG("abandoned step process after %d calls (not fatal)", steps);
  rv = 0;
exit:
  if (sub) apr_pool_destroy(sub);
  return rv;
}

int put_send_publink_full(put_t *put, const state_info_t *item, int compat, net_progress_fn_t progfunc,
                          void *progdata, apr_pool_t *mp) {
  int rv = 1;
  int64_t shareid = 0;
  put_publink_key_t linkkey;
  // Zeroed so that the key matches nothing until phase 1 fills it. The same variable must serve
  // both phases, because phase 2 accepts only the key derived here.
  memset(&linkkey, 0, sizeof linkkey);
  CHECK_RC(put_send_publink_init_key(put, &shareid, item, compat, &linkkey, progfunc, progdata, mp));
  CHECK_RC(put_send_publink_rounds(put, shareid, &linkkey, progfunc, progdata, mp));
  rv = 0;
exit:
  put_publink_key_wipe(&linkkey);
  return rv;
}

// ---- the public address of a link ----

// The text blurred and cut for a log line.
static const char *put_publink_blurred(const char *text, apr_pool_t *mp) {
  // Works on a copy of at most 64 bytes, because the blurring writes into the text it is given and
  // the input is const.
  char *copy = apr_pstrndup(mp, text ? text : "", 64);
  if (!copy) return "";
  util_blur_text(copy, static_cast<int>(strlen(copy)));
  return copy;
}

// A cache key that an address can carry as it is.
static int put_publink_cachekey_ok(const char *key) {
  size_t n = key ? strlen(key) : 0;
  // Refuses null and empty keys, and any character outside letters, digits, "_" and "-", so a "/",
  // "#" or "?" cannot change the shape of the address.
  return n >= 1 && n <= 128 &&
         strspn(key, "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz_-") == n;
}

// Four groups of eight letters or digits joined by "-".
static int put_publink_password_form(const char *pw, size_t n) {
  // Four groups of eight and three dashes make 35. Counting from 0, the dashes stand where i % 9
  // is 8: at 8, 17 and 26. A NUL inside fails the letter-or-digit test, so an accepted text is
  // whole when printed as a string.
  if (n != 35) return 0;
  for (size_t i = 0; i < n; i++) {
    bool dash = i % 9 == 8;
    char c = pw[i];
    bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (dash ? c != '-' : !alnum) return 0;
  }
  return 1;
}

static int put_publink_url_in(const char *syncid, char *buf, int len, apr_pool_t *mp) {
  int rv = 1, pwlen = 0;
  int64_t id = 0;
  char *end = nullptr, *password = nullptr;
  const char *b64 = nullptr;
  global_options_t *g = nullptr;
  state_info_t pli;
  memset(&pli, 0, sizeof pli);
  // strtoll sets errno on overflow but does not reset it on success, so an old ERANGE would reject
  // a good id. "12,Compat" gives 12; "abc" consumes nothing, leaves end at syncid and is refused.
  errno = 0;
  id = syncid ? strtoll(syncid, &end, 10) : 0;
  if (!syncid || end == syncid || errno == ERANGE) {
    LOG("could not convert syncid '%s' to int", put_publink_blurred(syncid, mp));
    goto exit;
  }
  if (id < 1) {
    LOG("unexpected value of syncid '%s'", put_publink_blurred(syncid, mp));
    goto exit;
  }
  CHECK_RC(state_fetch_publink_by_id_no_proclock(STATE, &pli, id, mp));
  if (!put_publink_cachekey_ok(pli.cachekey)) {
    LOG("the link of %lld has no usable cache key", static_cast<long long>(id));
    goto exit;
  }
  if (pli.password && pli.password[0]) {
    // The keys are opened only for a link with a password; the copy holding
    // them is wiped as soon as the password is out.
    CHECK_PTR(g = static_cast<global_options_t *>(calloc(1, sizeof(global_options_t))));
    CHECK_RC(opt_copy_unlocked_options(g));
    CHECK_RC(util_decrypt_pk(&b64, pli.password, g->privkey, mp));
    // The keys are needed only for the line above, so they are cleared at once. The second
    // clearing at exit serves the path where decrypting failed.
    explicit_bzero(g, sizeof *g);
    CHECK_RC(util_fromb64(&password, b64, 0, 200, &pwlen, mp));
  }
  CHECK_PTR(OPT);
  // The password joins the address only in the expected form; otherwise the address ends after the
  // cache key. The decoded length is passed rather than strlen, so a shorter text hidden by a NUL
  // does not count as 35.
  if (password && put_publink_password_form(password, static_cast<size_t>(pwlen)))
    apr_snprintf(buf, static_cast<apr_size_t>(len), (pli.linkfeatures & 1) ? "%s/%s/%s" : "%s/%s#%s",
                 OPT->publinkurl, pli.cachekey, password);
  else
    apr_snprintf(buf, static_cast<apr_size_t>(len), "%s/%s", OPT->publinkurl, pli.cachekey);
  rv = 0;
exit:
  if (g) {
    explicit_bzero(g, sizeof *g);
    free(g);
  }
  // Both texts live in the pool that put_publink_url destroys next, so they are wiped while still
  // reachable.
  if (password) explicit_bzero(password, strlen(password));
  if (b64) explicit_bzero(const_cast<char *>(b64), strlen(b64));
  return rv;
}

// Runs the work in a pool of its own and destroys it before returning, so the caller needs none. A
// null buf or a len below 1 returns before buf is touched.
int put_publink_url(const char *syncid, char *buf, int len) {
  int rv = 1;
  apr_pool_t *mp = nullptr;
  if (!buf || len < 1) return 1;
  buf[0] = '\0';
  CHECK_APR(apr_pool_create(&mp, nullptr));
  rv = put_publink_url_in(syncid, buf, len, mp);
exit:
  // A failure may come after something was written to buf, so it is emptied again here.
  if (rv) buf[0] = '\0';
  if (mp) apr_pool_destroy(mp);
  return rv;
}
