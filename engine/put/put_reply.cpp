// Applying put reply pages, the round trip's share keys and conflict names.
#include "put/put_reply.h"

#include <apr_strings.h>
#include <apr_tables.h>

#include <cstring>

#include "base/log.h"
#include "base/util_digest.h"
#include "base/util_name.h"
#include "crypto/encrypt.h"
#include "crypto/util_encname.h"
#include "state/state_remote.h"
#include "state/state_share.h"
#include "state/state_stmt.h"

// ---- remote entries ----

// The length of the name a "1:" envelope holds: its bytes less the IV and
// the tag. A decrypted text shorter than that held a NUL.
// Read with the decoder the decryption uses; -1 when it fails.
static int32_t put_envelope_name_len(const char *enc, apr_pool_t *mp) {
  char *raw = nullptr;
  int n = 0;
  // The two lengths are passed as the smallest size to accept, so the subtraction below does not
  // go negative. The caller must have found a ":" in enc, since strchr's result is used without a
  // test.
  if (util_fromb64(&raw, strchr(enc, ':') + 1, ENC_IV_LEN + ENC_TAG_LEN, 0, &n, mp) != 0) return -1;
  // A five-letter name arrives as ENC_IV_LEN + 5 + ENC_TAG_LEN bytes and gives 5. The -1 of a
  // failed decoding can equal no strlen, so put_name_is_legal then refuses the name.
  return n - ENC_IV_LEN - ENC_TAG_LEN;
}

// Whether a plain name may become a row: "." and "..", a "/" and a NUL
// (len counts the bytes the envelope held) could turn into other paths.
static int put_name_is_legal(const char *name, int32_t len) {
  // If the envelope held 8 bytes and the text ends after 5, a NUL sits inside and the name is
  // refused. The other tests would see only the part before it.
  if (static_cast<int32_t>(strlen(name)) != len) return 0;
  if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return 0;
  return strchr(name, '/') == nullptr;
}

// The label of one entry, or null (with its line) when the entry is skipped.
static const char *put_entry_label(put_t *put, const put_resp_entry_t *e, apr_pool_t *mp) {
  const global_options_t *o = put->defaults;
  const long long id = static_cast<long long>(e->sync_id);
  const char *name = e->metaname ? e->metaname : "";
  int32_t len = static_cast<int32_t>(strlen(name));
  // Row 0 is the parent of the sync root in every state.db: an id of 0 would
  // overwrite it, a negative one is no item.
  if (e->sync_id <= 0) {
    LOG("entry with id %lld (skipping it)", id);
    return nullptr;
  }
  // The root returns before the name checks, so it is the one entry that may have an empty label;
  // its own name is not used.
  if (e->sync_id == o->rootsyncid) return "";
  // A ":" marks an encrypted name; a name without one is taken as plain text. One that has it but
  // cannot be decrypted is skipped, not stored as it came.
  if (strchr(name, ':')) {
    const char *plain = nullptr;
    opt_keys_t keys;
    if (opt_copy_keys(&keys, o) != 0 || util_decrypt_filename(&plain, name, keys.metakey, mp) != 0) {
      LOG("failed to decrypt metaname `%s`", name);
      return nullptr;
    }
    // Measured on the envelope, so it has to happen before name is pointed at the decrypted text.
    len = put_envelope_name_len(name, mp);
    name = plain;
  }
  // An include pattern overrides an exclude pattern. Both are tested on the decrypted name, so
  // this has to follow the decryption.
  if (util_search_patterns(o->excludepatterns, name) && !util_search_patterns(o->includepatterns, name)) {
    LOG("id %lld has illegal name `%s` (skipping it)", id, name);
    return nullptr;
  }
  if (!put_name_is_legal(name, len)) {
    LOG("id %lld has illegal name `%s` (skipping it)", id, name);
    return nullptr;
  }
  if (!util_is_utf8(name)) {
    LOG("id %lld has a name that is not UTF-8 `%s` (skipping it)", id, name);
    return nullptr;
  }
  // Stored as it is: the walk leaves it out and lists it, so that it is
  // seen, and the row follows the item (a deletion, a new version).
  if (!util_is_utf8_normalized(name)) LOG("id %lld has a non-NFC name `%s` (left out)", id, name);
  if (!*name) {
    LOG("non-root id %lld has empty name (skipping it)", id);
    return nullptr;
  }
  return name;
}

// Turns the entries of a page into three lists of rows (items, shares, links) and stores each list
// in one call. The lists are complete before the first store call, so running out of memory while
// building them writes nothing.
int put_update_remotepath(put_t *put, const put_resp_t *putresp, apr_pool_t *mp) {
  int rv = 1;
  apr_array_header_t *rows = nullptr, *links = nullptr, *shares = nullptr;
  const int n = putresp->_num_entries;
  // Sized for at least one element even on an empty page; apr_array_push enlarges an array when
  // needed, so the sizes are only a starting point.
  CHECK_PTR(rows = apr_array_make(mp, n > 0 ? n : 1, sizeof(state_info_t *)));
  CHECK_PTR(links = apr_array_make(mp, 4, sizeof(state_info_t *)));
  CHECK_PTR(shares = apr_array_make(mp, n > 0 ? n : 1, sizeof(state_info_t *)));
  for (int k = 0; k < n; k++) {
    const put_resp_entry_t *e = &putresp->entries[k];
    const char *label = put_entry_label(put, e, mp);
    state_info_t *r = nullptr;
    // A skipped entry adds to none of the three lists, so no share or link row is stored for an
    // item that was refused.
    if (!label) continue;
    // Bit 0 of synctype means directory: 5 (binary 101) is a directory, 4 is a file. Blob id, size
    // and mtime of a directory are stored as 0 whatever the reply says.
    const int isdir = (e->synctype & 1) != 0;
    CHECK_PTR(r = static_cast<state_info_t *>(apr_pcalloc(mp, sizeof(state_info_t))));
    SI_SET(r, id, e->sync_id);
    SI_SET(r, pid, e->sync_pid);
    SI_SET(r, label, label);
    SI_SET(r, labelid, util_to_labelid(label));
    SI_SET(r, filetype, isdir ? SI_FILETYPE_DIR : SI_FILETYPE_FILE);
    SI_SET(r, servtime, e->servtime);
    SI_SET(r, active, e->active);
    SI_SET(r, synctype, e->synctype);
    SI_SET(r, blobtype, e->blobtype);
    SI_SET(r, perms, 0);
    SI_SET(r, blobid, isdir ? 0 : e->blob_id);
    SI_SET(r, size, isdir ? 0 : e->size_bytes);
    SI_SET(r, mtime, isdir ? 0 : e->mtime);
    SI_SET(r, eventdeviceid, e->event_device_id);
    SI_SET(r, histid, e->hist_id);
    // Only a from_put of exactly 1 gives a clean row; any other value leaves it dirty.
    SI_SET(r, dirty, e->from_put == 1 ? 0 : 1);
    SI_SET(r, linkfeatures, 0);
    APR_ARRAY_PUSH(rows, state_info_t *) = r;
    // A link row needs the link bit, a cache key and a password envelope together. If one is
    // missing, the item's own row is stored without a link row. The link's features go here, while
    // the item row keeps 0.
    if ((e->synctype & SI_SYNCTYPE_PUBLINK) && e->link_cachekey && e->link_enc_password) {
      state_info_t *l = nullptr;
      CHECK_PTR(l = static_cast<state_info_t *>(apr_pcalloc(mp, sizeof(state_info_t))));
      SI_SET(l, id, e->sync_id);
      SI_SET(l, cachekey, e->link_cachekey);
      SI_SET(l, password, e->link_enc_password);
      SI_SET(l, linkfeatures, e->link_features);
      APR_ARRAY_PUSH(links, state_info_t *) = l;
    }
    for (int j = 0; j < e->_num_shares; j++) {
      state_info_t *sh = nullptr;
      CHECK_PTR(sh = static_cast<state_info_t *>(apr_pcalloc(mp, sizeof(state_info_t))));
      SI_SET(sh, id, e->sync_id);
      SI_SET(sh, shareid, e->shares[j].share_id);
      SI_SET(sh, sharetype, e->shares[j].sharetype);
      APR_ARRAY_PUSH(shares, state_info_t *) = sh;
    }
  }
  // An empty list skips its call, so a page without shares or links leaves those tables alone.
  if (rows->nelts) CHECK_RC(state_replace_remote(put->state, rows, mp));
  if (shares->nelts) CHECK_RC(state_replace_share(put->state, shares, mp));
  if (links->nelts) CHECK_RC(state_replace_publink(put->state, links, mp));
  rv = 0;
exit:
  return rv;
}

// ---- blobs and share keys ----

// A cache key that can name a file and travel in a request as it is.
static int put_cachekey_is_valid(const char *key) {
  // Null counts as length 0 and fails the 64 to 128 range. The allowed characters exclude "." and
  // "/", so a key can neither name a parent directory nor add a path component.
  size_t n = key ? strlen(key) : 0;
  if (n < 64 || n > 128) return 0;
  for (size_t i = 0; i < n; i++) {
    char c = key[i];
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '-'))
      return 0;
  }
  return 1;
}

// Builds rows that still hold the encrypted data key and digest, and gives the store
// put_update_blob_decrypt_cb to open them. The page travels in ctx because its share keys may not
// be stored yet.
int put_update_blob(put_t *put, const put_resp_t *putresp, put_sharekey_cache_t *cache, apr_pool_t *mp) {
  int rv = 1;
  apr_array_header_t *rows = nullptr;
  put_decryptctx_t ctx = {put, putresp, cache};
  const int n = putresp->_num_blobs;
  CHECK_PTR(rows = apr_array_make(mp, n > 0 ? n : 1, sizeof(state_info_t *)));
  for (int k = 0; k < n; k++) {
    const put_resp_blob_t *b = &putresp->blobs[k];
    state_info_t *r = nullptr;
    if (!put_cachekey_is_valid(b->cachekey)) {
      LOG("blob %lld has a bad cache key (not stored)", static_cast<long long>(b->blob_id));
      continue;
    }
    CHECK_PTR(r = static_cast<state_info_t *>(apr_pcalloc(mp, sizeof(state_info_t))));
    SI_SET(r, blobid, b->blob_id);
    SI_SET(r, cachekey, b->cachekey);
    SI_SET(r, shareid, b->share_id);
    SI_SET(r, shareseq, b->share_sequence);
    SI_SET(r, blobsize, b->blob_size);
    SI_SET(r, datakey, b->enc_data_key);
    SI_SET(r, digest, b->file_digest);
    // The digest is still ciphertext here, so no short form can be taken from it. The callback
    // fills in both and clears pending; a row it cannot open keeps pending 1 and waits for its
    // share key.
    SI_SET(r, shortdigest, 0);
    SI_SET(r, pending, 1);
    APR_ARRAY_PUSH(rows, state_info_t *) = r;
  }
  if (rows->nelts) CHECK_RC(state_replace_blob(put->state, rows, put_update_blob_decrypt_cb, &ctx, mp));
  rv = 0;
exit:
  return rv;
}

static int put_cache_find(put_sharekey_cache_t *cache, const char **key, int64_t shareid, int64_t shareseq,
                          apr_pool_t *mp) {
  for (const put_sharekey_cache_entry_t &e : cache->entries) {
    // An empty key text marks an unused slot, so a zeroed entry does not answer for share 0,
    // sequence 0. A hit returns a copy in mp, because the slot may be overwritten by a later key
    // while the caller still uses the text.
    if (e.key[0] && e.shareid == shareid && e.shareseq == shareseq) {
      *key = apr_pstrdup(mp, e.key);
      return 1;
    }
  }
  return 0;
}

// put_get_sharekey; locked: the caller runs inside a locked operation of
// the state handle (the blob callback), so the stored key is read there.
static int put_get_sharekey_x(put_t *put, const char **sharekey, int64_t shareid, int64_t shareseq,
                              put_sharekey_cache_t *cache, int locked, apr_pool_t *mp) {
  opt_keys_t keys;
  int rv = 1;
  const char *enc = nullptr, *plain = nullptr;
  *sharekey = nullptr;
  // A hit needs neither the state store nor the private key. cache may be null, and then each call
  // reads and decrypts again.
  if (cache && put_cache_find(cache, sharekey, shareid, shareseq, mp)) return 0;
  // The locked form is for callers already inside the store's operation, the plain form for all
  // others, so the choice must match the real state of the lock.
  if (locked) {
    CHECK_RC(state_fetch_sharekey_by_id_and_seq_locked(put->state, &enc, shareid, shareseq, mp));
  } else {
    CHECK_RC(state_fetch_sharekey_by_id_and_seq(put->state, &enc, shareid, shareseq, mp));
  }
  CHECK_RC(opt_copy_keys(&keys, put->defaults));
  CHECK_RC(PUT_DECRYPT_PK(&plain, enc, keys.privkey, mp));
  // The strict comparison leaves room for the NUL. A longer key is still returned to the caller,
  // just not remembered.
  if (cache && strlen(plain) < PUT_KEYTEXT_MAX) {
    // The slots are filled in a ring: once all are used, the next key replaces the oldest, whether
    // or not that one was used recently.
    put_sharekey_cache_entry_t &e = cache->entries[cache->next % PUT_SHAREKEY_CACHE_SLOTS];
    e.shareid = shareid;
    e.shareseq = shareseq;
    strcpy(e.key, plain);
    cache->next++;
  }
  *sharekey = plain;
  rv = 0;
exit:
  // Logged here once for every failing step, so callers need no line of their own. Only the ids
  // appear, not the key.
  if (rv) LOG("getsharekey failed for %lld,%lld", static_cast<long long>(shareid), static_cast<long long>(shareseq));
  return rv;
}

int put_get_sharekey(put_t *put, const char **sharekey, int64_t shareid, int64_t shareseq,
                     put_sharekey_cache_t *cache, apr_pool_t *mp) {
  return put_get_sharekey_x(put, sharekey, shareid, shareseq, cache, 0, mp);
}

// Opens one blob row in a chain: share key, then data key, then digest. The share key comes from
// the row itself, from the page, or from the cache and the store, in that order.
int put_update_blob_decrypt_cb(void *decryptctx, state_info_t *info, apr_pool_t *mp) {
  int rv = 1;
  const put_decryptctx_t *ctx = static_cast<const put_decryptctx_t *>(decryptctx);
  put_t *put = ctx->put;
  const char *sharekey = nullptr, *datakey = nullptr, *digest = nullptr;
  const int64_t shareid = SI_GET(info, shareid), shareseq = SI_GET(info, shareseq);
  if (SI_VALID(info, sharekey) && info->sharekey && info->sharekey[0]) {
    // a stored pending blob whose share key is stored beside it
    CHECK_RC(put_decrypt_sharekey(put, &sharekey, info->sharekey, mp));
  } else {
    const char *enc = nullptr;
    const put_resp_t *r = ctx->putresp;
    // A null page is allowed and simply finds nothing. The loop ends at the first matching key, so
    // on a duplicate pair of share and sequence the earlier one is used.
    for (int k = 0; r && k < r->_num_share_keys && !enc; k++)
      if (r->share_keys[k].share_id == shareid && r->share_keys[k].share_sequence == shareseq)
        enc = r->share_keys[k].enc_share_key;
    if (enc) {
      CHECK_RC(put_decrypt_sharekey(put, &sharekey, enc, mp));
    } else {
      // Not on this page: a key stored by an earlier page or round trip. The
      // callback runs inside the store's locked operation.
      const int locked = state_is_locked(put->state);
      // This fallback needs a cache in the context; without one the blob counts as not openable
      // yet. Returning here leaves info unchanged, so a pending row still says pending.
      if (!ctx->cache || put_get_sharekey_x(put, &sharekey, shareid, shareseq, ctx->cache, locked, mp) != 0) {
        LOG("encshare key for %lld,%lld not found in putresp", static_cast<long long>(shareid),
            static_cast<long long>(shareseq));
        return 1;
      }
    }
  }
  // The plain data key is used only to open the digest and is not written back, so the row keeps
  // its encrypted form.
  CHECK_RC(util_decrypt_datakey(&datakey, SI_GET(info, datakey), sharekey, mp));
  CHECK_RC(util_decrypt_sha1_digest(&digest, SI_GET(info, digest), datakey, mp));
  // Set only after both decryptions succeeded, so a failure cannot leave a row with pending 0 and
  // an encrypted digest. The short digest is taken from the plain one.
  SI_SET(info, digest, digest);
  SI_SET(info, shortdigest, util_to_shortdigest(digest));
  SI_SET(info, pending, 0);
  rv = 0;
exit:
  return rv;
}

// Stores the share keys as they came, still encrypted; put_get_sharekey_x opens one with the
// private key when it is needed.
int put_update_sharekey(put_t *put, const put_resp_t *putresp, apr_pool_t *mp) {
  int rv = 1;
  apr_array_header_t *rows = nullptr;
  const int n = putresp->_num_share_keys;
  CHECK_PTR(rows = apr_array_make(mp, n > 0 ? n : 1, sizeof(state_info_t *)));
  for (int k = 0; k < n; k++) {
    const put_resp_sharekey_t *sk = &putresp->share_keys[k];
    state_info_t *r = nullptr;
    CHECK_PTR(r = static_cast<state_info_t *>(apr_pcalloc(mp, sizeof(state_info_t))));
    SI_SET(r, shareid, sk->share_id);
    SI_SET(r, shareseq, sk->share_sequence);
    SI_SET(r, sharekey, sk->enc_share_key);
    APR_ARRAY_PUSH(rows, state_info_t *) = r;
  }
  if (rows->nelts) CHECK_RC(state_replace_sharekey(put->state, rows, mp));
  rv = 0;
exit:
  return rv;
}

// ---- share-key helpers ----

int put_decrypt_filename_w_sharekey(put_t *put, const char **out, const char *in, int64_t shareid,
                                    int64_t shareseq, put_sharekey_cache_t *cache, apr_pool_t *mp) {
  int rv = 1;
  const char *sharekey = nullptr, *plain = nullptr, *crypt = in;
  // The pair of share id and sequence selects the key, so it must be the pair the name was
  // encrypted under. *out is written only on success; on failure it keeps what the caller put
  // there.
  CHECK_RC(put_get_sharekey(put, &sharekey, shareid, shareseq, cache, mp));
  CHECK_RC_AS(util_decrypt_filename(&plain, crypt, sharekey, mp), "util_decrypt_filename(plain, crypt, sharekey, mp)");
  *out = plain;
  rv = 0;
exit:
  return rv;
}

// The counterpart of put_decrypt_filename_w_sharekey: the same pair and cache give the same key,
// so a name encrypted here can be read back there.
int put_encrypt_filename_w_sharekey(put_t *put, const char **out, const char *in, int64_t shareid,
                                    int64_t shareseq, put_sharekey_cache_t *cache, apr_pool_t *mp) {
  int rv = 1;
  const char *sharekey = nullptr, *crypt = nullptr, *plain = in;
  CHECK_RC(put_get_sharekey(put, &sharekey, shareid, shareseq, cache, mp));
  CHECK_RC_AS(util_encrypt_filename(&crypt, plain, sharekey, 0, mp),
              "util_encrypt_filename(crypt, plain, sharekey, 0, mp)");
  *out = crypt;
  rv = 0;
exit:
  return rv;
}

// Needs the share key and sequence stored with the blob. The result is the plain data key in mp,
// which the caller should hold no longer than needed.
int put_decrypt_datakey_w_sharekey(put_t *put, const char **out, const char *in, int64_t shareid, int64_t shareseq,
                                   put_sharekey_cache_t *cache, apr_pool_t *mp) {
  int rv = 1;
  const char *sharekey = nullptr, *plain = nullptr, *crypt = in;
  CHECK_RC(put_get_sharekey(put, &sharekey, shareid, shareseq, cache, mp));
  CHECK_RC_AS(util_decrypt_datakey(&plain, crypt, sharekey, mp), "util_decrypt_datakey(plain, crypt, sharekey, mp)");
  *out = plain;
  rv = 0;
exit:
  return rv;
}

// Takes a plain data key and wraps it under the chosen share key; reading it back later takes the
// same share id and sequence.
int put_encrypt_datakey_w_sharekey(put_t *put, const char **out, const char *in, int64_t shareid, int64_t shareseq,
                                   put_sharekey_cache_t *cache, apr_pool_t *mp) {
  int rv = 1;
  const char *sharekey = nullptr, *crypt = nullptr, *plain = in;
  CHECK_RC(put_get_sharekey(put, &sharekey, shareid, shareseq, cache, mp));
  CHECK_RC_AS(util_encrypt_datakey(&crypt, plain, sharekey, 0, mp),
              "util_encrypt_datakey(crypt, plain, sharekey, 0, mp)");
  *out = crypt;
  rv = 0;
exit:
  return rv;
}

// ---- conflict names ----

int put_apply_page(put_t *put, const put_resp_t *putresp, put_sharekey_cache_t *cache, apr_pool_t *mp) {
  int rv = 1;
  // Blobs can go before the share keys because the decrypt callback looks in the page itself. One
  // whose key is neither there nor stored remains pending.
  CHECK_RC(put_update_blob(put, putresp, cache, mp));
  CHECK_RC(put_update_sharekey(put, putresp, mp));
  // Pending blobs whose key this page brought become visible before the
  // paging ends.
  if (putresp->_num_share_keys > 0) {
    put_decryptctx_t ctx = {put, putresp, cache};
    // Has to follow put_update_sharekey: blobs kept from earlier pages find their key in the store
    // only now. Without new share keys nothing could have changed for them, so the pass is
    // skipped.
    CHECK_RC(state_process_pending_blobs(put->state, &ctx, put_update_blob_decrypt_cb, mp));
  }
  // The items come last, so the blob ids they refer to have already been handled when their rows
  // appear.
  CHECK_RC(put_update_remotepath(put, putresp, mp));
  rv = 0;
exit:
  return rv;
}

// Puts the conflict name and number between the base name and the extension. A conflict name over
// 30 bytes or with a slash or backslash is refused with 1 and *newname is not set.
int put_append_conflict_suffix(put_t *, const char **newname, const char *origname, int32_t conflictnum,
                               const char *conflictname, apr_pool_t *mp) {
  const char *dot = strrchr(origname, '.');
  // An extension counts only up to 9 bytes with its dot: ".jpeg" is kept apart, while
  // ".properties" (11) stays in the base and the suffix goes after it.
  const char *ext = dot && strlen(dot) < 10 ? dot : "";
  size_t baselen = strlen(origname) - strlen(ext);
  char marker[64];
  if (strlen(conflictname) > 30 || strchr(conflictname, '/') || strchr(conflictname, '\\')) {
    LOG("bad conflict name `%s`", conflictname);
    return 1;
  }
  // At most 30 bytes of name, two dashes and the NUL make 33, so the marker fits its 64 bytes
  // uncut.
  snprintf(marker, sizeof marker, "-%s-", conflictname);
  // An earlier suffix of the same conflict name gets a new number instead of
  // a second suffix; one at the very start is part of the name.
  const char *base = apr_pstrndup(mp, origname, baselen);
  // With conflict name "laptop" and number 2, "a-laptop-1.txt" has the base "a-laptop-1"; the
  // marker is found at 1, the base shrinks to "a" and the result is "a-laptop-2.txt".
  const char *hit = strstr(base, marker);
  // The base is also cut to 200 bytes. With a 30-byte conflict name, two dashes, up to 11
  // characters of number and a 9-byte extension, the result is at most 252 bytes, within the usual
  // 255-byte limit for a file name.
  if (hit && hit != base) baselen = static_cast<size_t>(hit - base);
  *newname = apr_psprintf(mp, "%.*s-%s-%d%s", static_cast<int>(baselen < 200 ? baselen : 200), base, conflictname,
                          conflictnum, ext);
  return 0;
}
