// The put context and the change items.
#include "put/put.h"

#include <apr_strings.h>

#include <cstring>

#include "base/log.h"
#include "crypto/encrypt.h"
#include "crypto/util_encname.h"
#include "put/put_backfill.h"
#include "state/state_share.h"

// Turns state records and upload results into JSON change items with encrypted names, and keeps
// the context and the share-key cache they draw on. A builder encrypts the label and fills a new
// object; for folders and files it also adds one entry per share key of the remote parent. Those
// keys come from put_decrypt_sharekey, which calls through this pointer when the cache has no
// match. The push and prepend functions run a builder first and then hand the finished object to
// the caller's array. Strings live in the pool, but cJSON objects do not, so the exit paths delete
// what was not handed over.
put_decrypt_pk_fn_t PUT_DECRYPT_PK = util_decrypt_pk;

int put_create(put_t **put, global_options_t *defaults, state_t *state, CURL *curl, apr_thread_mutex_t *mtx,
               apr_pool_t *mp) {
  int rv = 1;
  put_t *p = nullptr;
  // The zeroing matters for the key cache: an empty encrypted text marks a slot as unused, and
  // next starts at slot 0.
  CHECK_PTR(p = static_cast<put_t *>(apr_pcalloc(mp, sizeof(put_t))));
  p->defaults = defaults;
  p->state = state;
  p->curl = curl;
  p->mtx = mtx;
  // This second mutex belongs to the cache alone, so a thread looking up a key does not wait for a
  // put round trip that holds the caller's mtx.
  CHECK_APR(apr_thread_mutex_create(&p->pkcache.mtx, APR_THREAD_MUTEX_DEFAULT, mp));
  CHECK_RC(tasks_attach_shm(&p->status, defaults, mp));
  *put = p;
  rv = 0;
exit:
  return rv;
}

// Looks for the encrypted text in the cache and decrypts only on a miss. The result is in mp in
// the cached case, and *plain stays null on failure. Two threads that miss on the same text may
// both decrypt and store it; the lookup then takes the first of the equal pairs.
int put_decrypt_sharekey(put_t *put, const char **plain, const char *encrypted, apr_pool_t *mp) {
  opt_keys_t keys;
  int rv = 1;
  put_pkcache_t *c = &put->pkcache;
  const char *dec = nullptr;
  *plain = nullptr;
  if (!encrypted) {
    LOG("put_decrypt_sharekey without a key");
    return 1;
  }
  // The sync loop, the process-dirty thread and the vault threads share one
  // context: a pair is read and replaced whole under the mutex.
  apr_thread_mutex_lock(c->mtx);
  for (const put_pkcache_entry_t &e : c->entries) {
    // The test of the first byte keeps an unused slot from matching an empty encrypted text and
    // returning an empty key. The hit is copied into mp because another thread may overwrite the
    // slot once the mutex is released.
    if (e.encrypted[0] && strcmp(e.encrypted, encrypted) == 0) {
      *plain = apr_pstrdup(mp, e.plain);
      break;
    }
  }
  apr_thread_mutex_unlock(c->mtx);
  if (*plain) return 0;
  // The mutex is not held from here through the decryption, so a slow private-key operation does
  // not block threads whose keys are cached, and a failing check can jump to exit without
  // unlocking.
  CHECK_RC(opt_copy_keys(&keys, put->defaults));
  CHECK_RC(PUT_DECRYPT_PK(&dec, encrypted, keys.privkey, mp));
  // A text that does not fit a slot is not cached: a cut copy would never
  // match, or worse, would hand out a cut key.
  if (strlen(encrypted) < PUT_KEYTEXT_MAX && strlen(dec) < PUT_KEYTEXT_MAX) {
    apr_thread_mutex_lock(c->mtx);
    // Slots are replaced in rotation, oldest first, whether or not they were used recently. With
    // 50 slots, next goes 0, 1, ... 50 and then back to 1: at 49 slot 49 is filled and next
    // becomes 50, and at 50 slot 0 is filled and next becomes 1.
    put_pkcache_entry_t &e = c->entries[c->next % PUT_PKCACHE_SLOTS];
    // The length check above leaves room for the terminating zero: a text of 511 bytes fills the
    // 512-byte field exactly, and one of 512 is not stored.
    strcpy(e.encrypted, encrypted);
    strcpy(e.plain, dec);
    c->next = c->next % PUT_PKCACHE_SLOTS + 1;
    apr_thread_mutex_unlock(c->mtx);
  }
  *plain = dec;
  rv = 0;
exit:
  return rv;
}

// ---- builders ----

// "name", and "name_debug" never: the plain name would defeat the
// encryption of names whatever the options say.
static int put_encrypt_label(put_t *put, const char **enc, const char *label, apr_pool_t *mp) {
  opt_keys_t keys;
  // Item names are encrypted with the metakey, unlike the sharename entries, which use each
  // share's own key. A null label is encrypted as an empty string.
  if (opt_copy_keys(&keys, put->defaults) != 0) return 1;
  return util_encrypt_filename(enc, label ? label : "", keys.metakey, 0, mp);
}

// JSON numbers are held as doubles here, so ids and sizes are exact only up to 2^53:
// 9007199254740993 would become 9007199254740992.
static int put_add_number(cJSON *obj, const char *key, int64_t value) {
  return cJSON_AddNumberToObject(obj, key, static_cast<double>(value)) ? 0 : 1;
}

// A null value is written as an empty string, so the member is present either way and a failure
// here means that the object could not be extended.
static int put_add_string(cJSON *obj, const char *key, const char *value) {
  return cJSON_AddStringToObject(obj, key, value ? value : "") ? 0 : 1;
}

// Makes one entry per share key that the state database finds for the parent and label. No keys
// give an empty array, not an error; one key that cannot be decrypted fails the whole array, so an
// item never goes out with some of its shares left out.
int put_make_shares_json(put_t *put, cJSON **shares, const state_info_t *rmtparent, const char *label,
                         const char *datakey, apr_pool_t *mp) {
  int rv = 1;
  cJSON *arr = nullptr, *o = nullptr;
  apr_array_header_t *keys = nullptr;
  *shares = nullptr;
  CHECK_PTR(arr = cJSON_CreateArray());
  CHECK_PTR(keys = apr_array_make(mp, 4, sizeof(state_info_t *)));
  CHECK_RC(state_fetch_sharekeys(put->state, keys, rmtparent, label, mp));
  for (int k = 0; k < keys->nelts; k++) {
    const state_info_t *ki = APR_ARRAY_IDX(keys, k, const state_info_t *);
    const char *sharekey = nullptr, *sharename = nullptr, *dk = nullptr;
    CHECK_RC(put_decrypt_sharekey(put, &sharekey, SI_GET(ki, sharekey), mp));
    CHECK_RC(util_encrypt_filename(&sharename, label ? label : "", sharekey, 0, mp));
    // The data key is wrapped once for each share, under that share's key. Folders pass no data
    // key, and their entries then have no datakey member.
    if (datakey) CHECK_RC(util_encrypt_datakey(&dk, datakey, sharekey, 0, mp));
    CHECK_PTR(o = cJSON_CreateObject());
    CHECK_RC(put_add_number(o, "share_id", SI_GET(ki, shareid)));
    CHECK_RC(put_add_number(o, "share_sequence", SI_GET(ki, shareseq)));
    CHECK_RC(put_add_string(o, "sharename", sharename));
    if (dk) CHECK_RC(put_add_string(o, "datakey", dk));
    cJSON_AddItemToArray(arr, o);
    // The array owns the entry now. Clearing o keeps the exit path, which deletes both o and arr,
    // from freeing it twice when a later round fails.
    o = nullptr;
  }
  *shares = arr;
  // Ownership has passed to the caller; with arr null the shared exit path deletes nothing on
  // success.
  arr = nullptr;
  rv = 0;
exit:
  cJSON_Delete(o);
  cJSON_Delete(arr);
  return rv;
}

int put_make_mkdir_json(put_t *put, cJSON **item, const state_info_t *rmtparent, const state_info_t *li,
                        int64_t sharerootid, apr_pool_t *mp) {
  int rv = 1;
  cJSON *o = nullptr, *shares = nullptr;
  const char *label = SI_GET(li, label), *enc = nullptr;
  *item = nullptr;
  CHECK_RC(put_encrypt_label(put, &enc, label, mp));
  CHECK_PTR(o = cJSON_CreateObject());
  CHECK_RC(put_add_number(o, "local_id", SI_GET(li, id)));
  // The parent is named by its remote id, while local_id is the id of the local record.
  CHECK_RC(put_add_number(o, "sync_pid", SI_GET(rmtparent, id)));
  CHECK_RC(put_add_number(o, "root_share_id", sharerootid));
  CHECK_RC(put_add_string(o, "name", enc));
  CHECK_RC(put_add_string(o, "type", "dir"));
  // Items that announce something present carry active 1; the delete item carries -1.
  CHECK_RC(put_add_number(o, "active", 1));
  CHECK_RC(put_make_shares_json(put, &shares, rmtparent, label, nullptr, mp));
  cJSON_AddItemToObject(o, "shares", shares);
  *item = o;
  o = nullptr;
  rv = 0;
exit:
  cJSON_Delete(o);
  return rv;
}

// Appends the blob object of the signature or a thumbnail, when the upload
// made that blob.
static int put_add_blob(cJSON *blobs, const put_blob_t *b, const char *blobtype) {
  int rv = 1;
  cJSON *o = nullptr;
  // An empty cache key means there is no such blob, which counts as success: the file item simply
  // lists fewer blobs.
  if (!b->cachekey[0]) return 0;
  CHECK_PTR(o = cJSON_CreateObject());
  CHECK_RC(put_add_string(o, "cachekey", b->cachekey));
  CHECK_RC(put_add_number(o, "enc_bytes", b->encsize));
  CHECK_RC(put_add_string(o, "blobtype", blobtype));
  cJSON_AddItemToArray(blobs, o);
  o = nullptr;
  rv = 0;
exit:
  cJSON_Delete(o);
  return rv;
}

// The blob list is built first and on its own, then moved into the item. Until that move, blobs
// and o are separate trees and the exit path has to delete both. Each blob is optional, so an
// upload without a cache key for the file yields an item without a file blob.
int put_make_whole_file_json(put_t *put, cJSON **item, const put_whole_t *wf, const state_info_t *rmtparent,
                             const state_info_t *li, apr_pool_t *mp) {
  int rv = 1;
  cJSON *o = nullptr, *blobs = nullptr, *f = nullptr, *shares = nullptr;
  const char *label = SI_GET(li, label), *enc = nullptr, *encdigest = nullptr;
  *item = nullptr;
  CHECK_PTR(blobs = cJSON_CreateArray());
  if (wf->file.cachekey[0]) {
    // The digest is encrypted with the file's own data key, the same key that the shares entries
    // carry wrapped for each share.
    CHECK_RC(util_encrypt_sha1_digest(&encdigest, wf->file.digest, wf->datakey, 0, mp));
    CHECK_PTR(f = cJSON_CreateObject());
    CHECK_RC(put_add_string(f, "cachekey", wf->file.cachekey));
    CHECK_RC(put_add_number(f, "size_bytes", wf->file.size));
    // A whole file is a single piece, so piece and file have the same plain size, encrypted size
    // and digest. A file of 1000 bytes gives 1000 for both size_bytes and piece_size_bytes.
    CHECK_RC(put_add_number(f, "piece_size_bytes", wf->file.size));
    CHECK_RC(put_add_number(f, "enc_piece_size_bytes", wf->file.encsize));
    CHECK_RC(put_add_number(f, "enc_bytes", wf->file.encsize));
    CHECK_RC(put_add_number(f, "usertime", wf->finfo.mtime));
    CHECK_RC(put_add_string(f, "file_digest", encdigest));
    CHECK_RC(put_add_string(f, "piece_digest", encdigest));
    CHECK_RC(put_add_string(f, "blobtype", BT_FILE));
    cJSON_AddItemToArray(blobs, f);
    f = nullptr;
  }
  CHECK_RC(put_add_blob(blobs, &wf->sig, BT_SIG));
  CHECK_RC(put_add_blob(blobs, &wf->thumb1, BT_THUMB1));
  CHECK_RC(put_add_blob(blobs, &wf->thumb2, BT_THUMB2));

  CHECK_RC(put_encrypt_label(put, &enc, label, mp));
  CHECK_PTR(o = cJSON_CreateObject());
  CHECK_RC(put_add_number(o, "local_id", SI_GET(li, id)));
  CHECK_RC(put_add_number(o, "sync_pid", SI_GET(rmtparent, id)));
  CHECK_RC(put_add_string(o, "name", enc));
  CHECK_RC(put_add_string(o, "type", "file"));
  CHECK_RC(put_add_number(o, "active", 1));
  cJSON_AddItemToObject(o, "blobs", blobs);
  // The item owns the list from here on; without this line a failure in the shares below would
  // delete it twice, once alone and once with o.
  blobs = nullptr;
  CHECK_RC(put_make_shares_json(put, &shares, rmtparent, label, wf->datakey, mp));
  cJSON_AddItemToObject(o, "shares", shares);
  *item = o;
  o = nullptr;
  rv = 0;
exit:
  cJSON_Delete(f);
  cJSON_Delete(blobs);
  cJSON_Delete(o);
  return rv;
}

// Describes a file whose content is already known under a cache key and blob id, so the blob
// carries no sizes. The agent members at the end identify the source blob in addition to the usual
// name, parent and shares.
int put_make_dedup_file_json(put_t *put, cJSON **item, const put_dedup_t *df, const state_info_t *rmtparent,
                             const state_info_t *li, apr_pool_t *mp) {
  opt_keys_t keys;
  int rv = 1;
  cJSON *o = nullptr, *blobs = nullptr, *f = nullptr, *shares = nullptr;
  const char *label = SI_GET(li, label), *enc = nullptr, *encdigest = nullptr, *agentdigest = nullptr,
             *encpath = nullptr;
  *item = nullptr;
  LOG_IF(VERBOSE_STATE, "DEDUP FILE `%s` size %lld", label ? label : "", static_cast<long long>(SI_GET(li, size)));
  CHECK_RC(put_encrypt_label(put, &enc, label, mp));
  CHECK_RC(util_encrypt_sha1_digest(&encdigest, df->digest, df->datakey, 0, mp));
  CHECK_RC(opt_copy_keys(&keys, put->defaults));
  // The same digest is encrypted a second time, under the metakey rather than the data key. The
  // first result goes into the blob as file_digest, this one into the item as agent_encdigest.
  CHECK_RC(util_encrypt_sha1_digest(&agentdigest, df->digest, keys.metakey, 0, mp));
  // The path is optional: a record without a valid full path still gives an item, just without
  // agent_encfullpath.
  if (SI_VALID(li, fullpath) && li->fullpath)
    CHECK_RC(util_encrypt_filename(&encpath, li->fullpath, keys.metakey, 0, mp));

  CHECK_PTR(o = cJSON_CreateObject());
  CHECK_RC(put_add_number(o, "local_id", SI_GET(li, id)));
  CHECK_RC(put_add_number(o, "sync_pid", SI_GET(rmtparent, id)));
  CHECK_RC(put_add_string(o, "name", enc));
  CHECK_RC(put_add_string(o, "type", "dupe"));
  CHECK_RC(put_add_number(o, "active", 1));
  // This list is created inside the item, so deleting o frees it too and it needs no cleanup of
  // its own, unlike the list in the whole-file builder.
  CHECK_PTR(blobs = cJSON_AddArrayToObject(o, "blobs"));
  CHECK_PTR(f = cJSON_CreateObject());
  CHECK_RC(put_add_string(f, "cachekey", df->cachekey));
  CHECK_RC(put_add_number(f, "usertime", df->finfo.mtime));
  CHECK_RC(put_add_string(f, "file_digest", encdigest));
  CHECK_RC(put_add_string(f, "blobtype", BT_FILE));
  cJSON_AddItemToArray(blobs, f);
  f = nullptr;
  CHECK_RC(put_make_shares_json(put, &shares, rmtparent, label, df->datakey, mp));
  cJSON_AddItemToObject(o, "shares", shares);
  CHECK_RC(put_add_number(o, "agent_blobid", df->blobid));
  CHECK_RC(put_add_string(o, "agent_encdigest", agentdigest));
  if (encpath) CHECK_RC(put_add_string(o, "agent_encfullpath", encpath));
  *item = o;
  o = nullptr;
  rv = 0;
exit:
  cJSON_Delete(f);
  cJSON_Delete(o);
  return rv;
}

// Here ri is the deleted item itself, not its parent, so the parent id comes from its pid field.
// The local record li may be null, and the item then has no local_id.
int put_make_delete_json(put_t *put, cJSON **item, const state_info_t *ri, const state_info_t *li, apr_pool_t *mp) {
  int rv = 1;
  cJSON *o = nullptr;
  const char *enc = nullptr;
  int32_t filetype = SI_GET(ri, filetype);
  *item = nullptr;
  CHECK_RC(put_encrypt_label(put, &enc, SI_GET(ri, label), mp));
  // The log line does not stop the build: a type other than file or folder goes out as "file"
  // through the choice below.
  if (filetype != SI_FILETYPE_FILE && filetype != SI_FILETYPE_DIR) LOG("unexpected filetype %d", filetype);
  CHECK_PTR(o = cJSON_CreateObject());
  CHECK_RC(put_add_number(o, "sync_pid", SI_GET(ri, pid)));
  CHECK_RC(put_add_string(o, "name", enc));
  CHECK_RC(put_add_string(o, "type", filetype == SI_FILETYPE_DIR ? "dir" : "file"));
  CHECK_RC(put_add_number(o, "active", -1));
  if (li) CHECK_RC(put_add_number(o, "local_id", SI_GET(li, id)));
  *item = o;
  o = nullptr;
  rv = 0;
exit:
  cJSON_Delete(o);
  return rv;
}

// Like the delete item, this one takes the remote record itself and names its parent by pid. The
// share id is looked up from the record's own id first, and if that lookup fails no object is
// created.
int put_make_leaveshare_json(put_t *put, cJSON **item, const state_info_t *ri, apr_pool_t *mp) {
  int rv = 1;
  cJSON *o = nullptr;
  const char *enc = nullptr;
  int64_t shareid = 0;
  *item = nullptr;
  CHECK_RC(state_fetch_rootshareid(put->state, SI_GET(ri, id), &shareid, mp));
  CHECK_RC(put_encrypt_label(put, &enc, SI_GET(ri, label), mp));
  CHECK_PTR(o = cJSON_CreateObject());
  CHECK_RC(put_add_string(o, "type", "leaveshare"));
  CHECK_RC(put_add_number(o, "share_id", shareid));
  CHECK_RC(put_add_number(o, "sync_pid", SI_GET(ri, pid)));
  CHECK_RC(put_add_string(o, "name", enc));
  *item = o;
  o = nullptr;
  rv = 0;
exit:
  cJSON_Delete(o);
  return rv;
}

// ---- push functions ----

int put_push_mkdir_json(put_t *put, cJSON *jsarr, const state_info_t *rmtparent, const state_info_t *li,
                        int64_t sharerootid, apr_pool_t *mp) {
  int rv = 1;
  cJSON *item = nullptr;
  // The array is touched only after the builder has succeeded, which is what leaves it unchanged
  // on failure. The other push functions keep the same order.
  CHECK_RC(put_make_mkdir_json(put, &item, rmtparent, li, sharerootid, mp));
  cJSON_AddItemToArray(jsarr, item);
  rv = 0;
exit:
  return rv;
}

int put_push_whole_file_json(put_t *put, cJSON *jsarr, const put_whole_t *wf, const state_info_t *rmtparent,
                             const state_info_t *li, apr_pool_t *mp) {
  int rv = 1;
  cJSON *item = nullptr;
  CHECK_RC(put_make_whole_file_json(put, &item, wf, rmtparent, li, mp));
  cJSON_AddItemToArray(jsarr, item);
  rv = 0;
exit:
  return rv;
}

int put_push_dedup_file_json(put_t *put, cJSON *jsarr, const put_dedup_t *df, const state_info_t *rmtparent,
                             const state_info_t *li, apr_pool_t *mp) {
  int rv = 1;
  cJSON *item = nullptr;
  CHECK_RC(put_make_dedup_file_json(put, &item, df, rmtparent, li, mp));
  cJSON_AddItemToArray(jsarr, item);
  rv = 0;
exit:
  return rv;
}

// Selects the member of the data union by type. Whole files and thumbnails both read data.whole,
// so the type alone decides which kind of item comes out.
int put_push_file_json(put_t *put, cJSON *jsarr, const put_file_t *putctx, const state_info_t *rpi,
                       const state_info_t *li, apr_pool_t *mp) {
  int rv = 1;
  switch (putctx->type) {
    case PUT_FILE_TYPE_WHOLE:
      CHECK_RC(put_push_whole_file_json(put, jsarr, &putctx->data.whole, rpi, li, mp));
      break;
    case PUT_FILE_TYPE_DEDUP:
      CHECK_RC(put_push_dedup_file_json(put, jsarr, &putctx->data.dedup, rpi, li, mp));
      break;
    case PUT_FILE_TYPE_THUMBS:
      CHECK_RC(put_push_thumb_file_json(put, jsarr, &putctx->data.whole, rpi, li, mp));
      break;
    default:
      LOG("unknown putctx type %d", putctx->type);
      goto exit;
  }
  rv = 0;
exit:
  return rv;
}

int put_push_delete_json(put_t *put, cJSON *jsarr, const state_info_t *ri, const state_info_t *li, apr_pool_t *mp) {
  int rv = 1;
  cJSON *item = nullptr;
  CHECK_RC(put_make_delete_json(put, &item, ri, li, mp));
  cJSON_AddItemToArray(jsarr, item);
  rv = 0;
exit:
  return rv;
}

// Passes no local record, so the items made from a list have no local_id. An empty list succeeds
// and adds nothing.
int put_push_delete_list_json(put_t *put, cJSON *jsarr, const apr_array_header_t *infos, apr_pool_t *mp) {
  int rv = 1;
  for (int k = 0; k < infos->nelts; k++)
    CHECK_RC(put_push_delete_json(put, jsarr, APR_ARRAY_IDX(infos, k, const state_info_t *), nullptr, mp));
  rv = 0;
exit:
  return rv;
}

int put_prepend_leaveshare_json(put_t *put, cJSON *jsarr, const state_info_t *ri, apr_pool_t *mp) {
  int rv = 1;
  cJSON *item = nullptr;
  CHECK_RC(put_make_leaveshare_json(put, &item, ri, mp));
  // An empty array has no element to insert in front of, so the item is appended; it is the first
  // element either way.
  if (cJSON_GetArraySize(jsarr) == 0) {
    cJSON_AddItemToArray(jsarr, item);
  } else if (!cJSON_InsertItemInArray(jsarr, 0, item)) {
    // A failed insert leaves the item outside the array, and nothing else would free it.
    cJSON_Delete(item);
    LOG("cJSON_InsertItemInArray(jsarr, 0, item) failed");
    goto exit;
  }
  rv = 0;
exit:
  return rv;
}

// Each item goes in front of the one before it: records A and B on an array holding X give B, A,
// X. If B fails, A stays in the array.
int put_prepend_leaveshare_list_json(put_t *put, cJSON *jsarr, const apr_array_header_t *infos, apr_pool_t *mp) {
  int rv = 1;
  for (int k = 0; k < infos->nelts; k++)
    CHECK_RC(put_prepend_leaveshare_json(put, jsarr, APR_ARRAY_IDX(infos, k, const state_info_t *), mp));
  rv = 0;
exit:
  return rv;
}
