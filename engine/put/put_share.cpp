// Share re-encryption answers.
#include "put/put_share.h"

#include <apr_strings.h>
#include <strings.h>

#include <cstring>

#include "base/jsonutil.h"
#include "base/log.h"
#include "base/util_digest.h"
#include "crypto/encrypt.h"
#include "crypto/util_encname.h"

// Answers the share work of one put reply as JSON text. put_process_dirtyin runs its items through
// put_share_dirtyin_item, which opens a name with its share key, vets it, adds a conflict suffix
// if asked and encrypts it under the meta key. put_process_dirtyout goes the other way and moves
// names and data keys under a share's key. Both keep the order of the reply, hand one share-key
// cache to the lookups, and set the output pointer only once the whole answer has been rendered
// into the caller's pool.
static int put_share_add_number(cJSON *obj, const char *key, int64_t value) {
  // cJSON keeps numbers as doubles, so an id is exact up to 2^53.
  return cJSON_AddNumberToObject(obj, key, static_cast<double>(value)) ? 0 : 1;
}

static int put_share_add_string(cJSON *obj, const char *key, const char *value) {
  // A null value is written as an empty string, so the member is present either way.
  return cJSON_AddStringToObject(obj, key, value ? value : "") ? 0 : 1;
}

// The name a share's "1:" envelope holds, with its length: unlike the plain
// decryption, a name holding a NUL is handed back (cut there, *len longer
// than the text) so that its item alone can be left out.
static int put_share_open_name(const char **out, int32_t *len, const char *enc, const char *sharekey,
                               apr_pool_t *mp) {
  int rv = 1, keylen = 0, rawlen = 0, n = 0;
  char *key = nullptr, *raw = nullptr;
  unsigned char iv[ENC_IV_LEN];
  CHECK_RC(util_fromb64(&key, sharekey, ENC_NAMEKEY_LEN, ENC_NAMEKEY_LEN, &keylen, mp));
  if (strncmp(enc, "1:", 2) != 0) {
    LOG("bad encfilename '%s'", enc);
    goto exit;
  }
  CHECK_RC(util_fromb64(&raw, enc + 2, ENC_IV_LEN + ENC_TAG_LEN, 0, &rawlen, mp));
  // The decode above gets the size of IV plus tag as its length bound, which keeps n from going
  // negative. An envelope of exactly that size gives n = 0, an empty name.
  n = rawlen - ENC_IV_LEN - ENC_TAG_LEN;
  // The plain text is written from the start of raw, over the IV, so the IV has to be copied out
  // first.
  memcpy(iv, raw, ENC_IV_LEN);
  // The envelope is IV, cipher text, tag. The decoded share key is passed in two parts, split at
  // ENC_AES_KEY_LEN.
  CHECK_RC(enc_decrypt_sym1(reinterpret_cast<unsigned char *>(raw), reinterpret_cast<unsigned char *>(raw) + ENC_IV_LEN,
                            n, iv, reinterpret_cast<unsigned char *>(raw) + rawlen - ENC_TAG_LEN,
                            reinterpret_cast<unsigned char *>(key),
                            reinterpret_cast<unsigned char *>(key) + ENC_AES_KEY_LEN));
  // The plain text is shorter than the envelope by IV and tag, so there is room for the terminator
  // in the same buffer.
  raw[n] = '\0';
  *out = raw;
  *len = n;
  rv = 0;
exit:
  return rv;
}

// Whether a name from a share may become a remote name of this account.
static int put_share_name_is_legal(const char *name, int32_t len) {
  // A NUL inside the name makes strlen stop early: four bytes "ab", NUL, "c" give 2 against len 4,
  // and the name is refused.
  if (static_cast<int32_t>(strlen(name)) != len || !*name) return 0;
  // Only these exact names are refused here; "..a" or ".x" pass.
  if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return 0;
  return strchr(name, '/') == nullptr;
}

// The conflict name a request asks for, else the option's.
static const char *put_share_conflict_name(put_t *put, const char *requested) {
  return requested && *requested ? requested : put->defaults->shareconflictext;
}

// One item of a dirty-in batch appended to list, or left out with its line
// when its name is not a legal remote name.
static int put_share_dirtyin_item(put_t *put, cJSON *list, const put_resp_dirtyin_item_t *it,
                                  put_sharekey_cache_t *cache, apr_pool_t *mp) {
  opt_keys_t keys;
  int rv = 1;
  cJSON *o = nullptr;
  const char *sharekey = nullptr, *plain = nullptr, *name = nullptr, *enc = nullptr;
  int32_t len = 0;
  const long long id = static_cast<long long>(it->id);
  CHECK_RC(put_get_sharekey(put, &sharekey, it->share_id, it->share_sequence, cache, mp));
  CHECK_RC(put_share_open_name(&plain, &len, it->enc_share_name, sharekey, mp));
  name = plain;
  // The suffix is added only to a name that is legal already. Without a conflict number, name
  // stays the same pointer as plain.
  if (put_share_name_is_legal(plain, len) && it->share_conflict_num > 0)
    CHECK_RC(put_append_conflict_suffix(put, &name, plain, it->share_conflict_num,
                                        put_share_conflict_name(put, it->share_conflict_name), mp));
  // The name is checked again after the suffix, because the suffix text comes from the request or
  // the options and could bring in a "/". An item left out returns 0, so the batch goes on; the
  // failures around it return 1 and end the batch.
  if (!put_share_name_is_legal(plain, len) || !put_share_name_is_legal(name, static_cast<int32_t>(strlen(name)))) {
    LOG("id %lld has illegal name `%s` (skipping it)", id, name);
    rv = 0;
    goto exit;
  }
  CHECK_RC(opt_copy_keys(&keys, put->defaults));
  CHECK_RC(util_encrypt_filename(&enc, name, keys.metakey, 0, mp));
  CHECK_PTR(o = cJSON_CreateObject());
  CHECK_RC(put_share_add_number(o, "id", it->id));
  CHECK_RC(put_share_add_number(o, "pid", it->pid));
  CHECK_RC(put_share_add_string(o, "enc_name", enc));
  if (it->share_conflict_num > 0) CHECK_RC(put_share_add_number(o, "share_conflict_num", it->share_conflict_num));
  // From here the array owns o, so it is set to null below; otherwise the delete at exit would
  // free an object still in the list.
  cJSON_AddItemToArray(list, o);
  o = nullptr;
  rv = 0;
exit:
  cJSON_Delete(o);
  return rv;
}

int put_process_dirtyin(put_t *put, const char **dirtyinresp, const put_resp_t *putresp,
                        put_sharekey_cache_t *cache, apr_pool_t *mp) {
  int rv = 1;
  cJSON *obj = nullptr, *list = nullptr;
  const char *text = nullptr;
  const put_resp_dirtyin_t *b = &putresp->dirtyin;
  CHECK_PTR(obj = cJSON_CreateObject());
  CHECK_RC(put_share_add_number(obj, "share_id", b->share_id));
  CHECK_RC(put_share_add_number(obj, "batch_hist_id", b->batch_hist_id));
  // The list belongs to obj, so deleting obj at exit frees it with all its items.
  CHECK_PTR(list = cJSON_AddArrayToObject(obj, "list"));
  for (int k = 0; k < b->_num_items; k++) CHECK_RC(put_share_dirtyin_item(put, list, &b->items[k], cache, mp));
  // The text lives in mp, not in the cJSON tree, and therefore outlives the delete at exit.
  CHECK_RC(util_json_str(&text, obj, mp));
  *dirtyinresp = text;
  rv = 0;
exit:
  cJSON_Delete(obj);
  return rv;
}

// "encnameshare": the name under the meta key, suffixed when asked, under
// the share key.
static int put_share_encnameshare(put_t *put, cJSON *o, const put_resp_dirtyout_t *d, put_sharekey_cache_t *cache,
                                  apr_pool_t *mp) {
  opt_keys_t keys;
  int rv = 1;
  const char *plain = nullptr, *name = nullptr, *enc = nullptr;
  CHECK_RC(opt_copy_keys(&keys, put->defaults));
  // Unlike a dirty-in name, this one is held under the account's own meta key, so the ordinary
  // name decryption is used.
  CHECK_RC(util_decrypt_filename(&plain, d->enc_share_name, keys.metakey, mp));
  name = plain;
  if (d->share_conflict_num > 0) {
    CHECK_RC(put_append_conflict_suffix(put, &name, plain, d->share_conflict_num,
                                        put_share_conflict_name(put, d->share_conflict_name), mp));
    CHECK_RC(put_share_add_number(o, "share_conflict_num", d->share_conflict_num));
  }
  // The share id and sequence together choose the key. They are the same pair that the caller
  // echoes in the answer object.
  CHECK_RC(put_encrypt_filename_w_sharekey(put, &enc, name, d->share_id, d->share_sequence, cache, mp));
  CHECK_RC(put_share_add_string(o, "enc_share_name", enc));
  rv = 0;
exit:
  return rv;
}

// "encdatakey": every data key moved from its old share key to the share's.
static int put_share_encdatakey(put_t *put, cJSON *o, const put_resp_dirtyout_t *d, put_sharekey_cache_t *cache,
                                apr_pool_t *mp) {
  int rv = 1;
  cJSON *keys = nullptr, *k = nullptr;
  // The array is added before the loop, so a request without data keys still answers with an empty
  // "keys".
  CHECK_PTR(keys = cJSON_AddArrayToObject(o, "keys"));
  for (int j = 0; j < d->_num_keys; j++) {
    const put_resp_dirtyout_datakey_item_t *dk = &d->keys[j];
    const char *plain = nullptr, *enc = nullptr;
    // Each data key names its own old share and sequence, so the keys of one request may come from
    // different shares.
    CHECK_RC(put_decrypt_datakey_w_sharekey(put, &plain, dk->data_key, dk->old_share_id, dk->old_share_sequence,
                                            cache, mp));
    CHECK_RC(put_encrypt_datakey_w_sharekey(put, &enc, plain, d->share_id, d->share_sequence, cache, mp));
    CHECK_PTR(k = cJSON_CreateObject());
    // Attached before it is filled: if a later step fails, the caller's delete of the outer array
    // frees this object too.
    cJSON_AddItemToArray(keys, k);
    CHECK_RC(put_share_add_string(k, "enc_data_key", enc));
    CHECK_RC(put_share_add_number(k, "blob_id", dk->blob_id));
  }
  rv = 0;
exit:
  return rv;
}

int put_process_dirtyout(put_t *put, const char **dirtyoutresp, const put_resp_t *putresp,
                         put_sharekey_cache_t *cache, apr_pool_t *mp) {
  int rv = 1;
  cJSON *arr = nullptr, *o = nullptr;
  const char *text = nullptr;
  CHECK_PTR(arr = cJSON_CreateArray());
  for (int k = 0; k < putresp->_num_dirtyout; k++) {
    const put_resp_dirtyout_t *d = &putresp->dirtyout[k];
    // A null action becomes an empty string, which strcasecmp can take and which ends in the
    // unknown branch.
    const char *action = d->action ? d->action : "";
    CHECK_PTR(o = cJSON_CreateObject());
    // The array owns o from here on, so the exit path deletes only arr, however far the object was
    // filled.
    cJSON_AddItemToArray(arr, o);
    CHECK_RC(put_share_add_string(o, "action", action));
    CHECK_RC(put_share_add_number(o, "share_id", d->share_id));
    CHECK_RC(put_share_add_number(o, "share_sequence", d->share_sequence));
    CHECK_RC(put_share_add_number(o, "sync_id", d->sync_id));
    if (strcasecmp(action, "encnameshare") == 0) {
      CHECK_RC(put_share_encnameshare(put, o, d, cache, mp));
    } else if (strcasecmp(action, "encdatakey") == 0) {
      CHECK_RC(put_share_encdatakey(put, o, d, cache, mp));
    } else {
      LOG("unknown action '%s'", action);
    }
  }
  CHECK_RC(util_json_str(&text, arr, mp));
  *dirtyoutresp = text;
  rv = 0;
exit:
  cJSON_Delete(arr);
  return rv;
}
