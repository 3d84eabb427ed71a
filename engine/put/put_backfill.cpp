// Thumbnail items, the backfill request and its reply.
#include "put/put_backfill.h"

#include <apr_strings.h>

#include <cstring>

#include "base/jsonutil.h"
#include "base/log.h"
#include "crypto/util_encname.h"
#include "net/api.h"
#include "state/state_remote.h"
#include "state/state_stmt.h"

// One blob object, or nothing for an empty cache key; enc < 0: no size.
static int put_add_blob(cJSON *blobs, const char *cachekey, int64_t enc, const char *btype) {
  int rv = 1;
  cJSON *b = nullptr;
  // An empty cache key skips the blob and reports success, so the item lists just the blobs that
  // exist.
  if (!cachekey[0]) return 0;
  CHECK_PTR(b = cJSON_CreateObject());
  CHECK_PTR(cJSON_AddStringToObject(b, "cachekey", cachekey));
  // A size of 0 is still written; only a negative value leaves the member out.
  if (enc >= 0) CHECK_PTR(cJSON_AddNumberToObject(b, "enc_bytes", static_cast<double>(enc)));
  CHECK_PTR(cJSON_AddStringToObject(b, "blobtype", btype));
  // The list takes ownership only if this call succeeds. On failure b is still set, and the exit
  // path deletes it.
  if (!cJSON_AddItemToArray(blobs, b)) goto exit;
  b = nullptr;
  rv = 0;
exit:
  cJSON_Delete(b);
  return rv;
}

// Builds an item of type "backfill" for a file's thumbnails. The file blob is there as a
// reference, by cache key and type, while the thumbnails also carry their encrypted sizes.
int put_make_thumb_file_json(put_t *put, cJSON **item, const put_whole_t *wf, const state_info_t *rpi,
                             const state_info_t *li, apr_pool_t *mp) {
  opt_keys_t keys;
  int rv = 1;
  cJSON *js = nullptr, *blobs = nullptr;
  const char *name = nullptr;
  *item = nullptr;
  // A label is required here: a missing one fails the item, where the builders in put.cpp encrypt
  // an empty name instead.
  CHECK_PTR(SI_GET(li, label));
  CHECK_RC(opt_copy_keys(&keys, put->defaults));
  CHECK_RC(util_encrypt_filename(&name, li->label, keys.metakey, 0, mp));
  CHECK_PTR(js = cJSON_CreateObject());
  CHECK_PTR(cJSON_AddStringToObject(js, "name", name));
  CHECK_PTR(cJSON_AddNumberToObject(js, "local_id", static_cast<double>(SI_GET(li, id))));
  CHECK_PTR(cJSON_AddNumberToObject(js, "sync_pid", static_cast<double>(SI_GET(rpi, id))));
  CHECK_PTR(cJSON_AddStringToObject(js, "type", "backfill"));
  CHECK_PTR(cJSON_AddNumberToObject(js, "active", 1));
  CHECK_PTR(blobs = cJSON_AddArrayToObject(js, "blobs"));
  CHECK_RC(put_add_blob(blobs, wf->file.cachekey, -1, BT_FILE));
  CHECK_RC(put_add_blob(blobs, wf->thumb1.cachekey, wf->thumb1.encsize, BT_THUMB1));
  CHECK_RC(put_add_blob(blobs, wf->thumb2.cachekey, wf->thumb2.encsize, BT_THUMB2));
  // A backfill item hands out no keys, so shares is an empty object and no share key is fetched or
  // decrypted.
  CHECK_PTR(cJSON_AddObjectToObject(js, "shares"));
  *item = js;
  js = nullptr;
  rv = 0;
exit:
  cJSON_Delete(js);
  return rv;
}

int put_push_thumb_file_json(put_t *put, cJSON *jsarr, const put_whole_t *wf, const state_info_t *rpi,
                             const state_info_t *li, apr_pool_t *mp) {
  int rv = 1;
  cJSON *item = nullptr;
  CHECK_RC(put_make_thumb_file_json(put, &item, wf, rpi, li, mp));
  if (!cJSON_AddItemToArray(jsarr, item)) goto exit;
  // The array owns the item now; clearing the pointer makes the delete at exit do nothing on
  // success.
  item = nullptr;
  rv = 0;
exit:
  cJSON_Delete(item);
  return rv;
}

// The signature goes into the body as it stands: only base64 may.
static int put_b64_ok(const char *s) {
  // A null or empty signature is refused as well, so no request is built without one.
  if (!s || !*s) return 0;
  for (; *s; s++)
    if (!((*s >= 'A' && *s <= 'Z') || (*s >= 'a' && *s <= 'z') || (*s >= '0' && *s <= '9') || *s == '+' ||
          *s == '/' || *s == '='))
      return 0;
  return 1;
}

// Checks the signature before turning the changes into text. The changes are JSON already and go
// in without quotes: an empty array gives "changes":[] in the body.
int put_backfill_body(put_t *put, const char **body, const cJSON *arr, apr_pool_t *mp) {
  opt_keys_t keys;
  int rv = 1;
  const char *changes = nullptr;
  *body = nullptr;
  CHECK_RC(opt_copy_keys(&keys, put->defaults));
  if (!put_b64_ok(keys.devicesig)) {
    LOG("device signature is not base64 (not sending)");
    goto exit;
  }
  CHECK_RC(util_json_str(&changes, arr, mp));
  CHECK_PTR(*body = apr_psprintf(mp, "{\"device_sig_b64\":\"%s\",  \"changes\":%s }", keys.devicesig,
                                 changes));
  rv = 0;
exit:
  return rv;
}

// Turns the reply entries into state records and stores them with one call after all of them are
// built, so a failed allocation halfway leaves the database as it was.
int put_update_remotepath_backfill(put_t *put, const backfill_resp_t *resp, apr_pool_t *mp) {
  int rv = 1;
  apr_array_header_t *list = nullptr;
  // The 300 is only the initial capacity; the array grows when a reply has more entries.
  CHECK_PTR(list = apr_array_make(mp, 300, sizeof(state_info_t *)));
  for (int i = 0; i < resp->_num_entries; i++) {
    const backfill_entry_t *e = &resp->entries[i];
    state_info_t *info = nullptr;
    // The record starts zeroed and gets just three fields: the parent id, the blob id and the blob
    // type.
    CHECK_PTR(info = static_cast<state_info_t *>(apr_pcalloc(mp, sizeof(state_info_t))));
    SI_SET(info, pid, e->sync_pid);
    SI_SET(info, blobid, e->blob_id);
    SI_SET(info, blobtype, e->blobtype);
    APR_ARRAY_PUSH(list, state_info_t *) = info;
  }
  CHECK_RC(state_backfill_remote(put->state, list, mp));
  rv = 0;
exit:
  return rv;
}

// Runs the round trip in a fixed order: body, address, call, parsed reply, database. Each step
// needs the result of the one before, and the first failure ends the run, so the state is changed
// only after a reply that could be parsed.
int put_send_backfill(put_t *put, const cJSON *arr, apr_pool_t *mp) {
  int rv = 1;
  const char *body = nullptr, *url = nullptr;
  cJSON *reply = nullptr;
  backfill_resp_t *resp = nullptr;
  CHECK_RC(put_backfill_body(put, &body, arr, mp));
  CHECK_RC(util_api_url(&url, "backfill", put->defaults, mp));
  // The shared HTTP handle is passed together with its mutex, because other threads may use the
  // same context.
  CHECK_RC(util_callapi_data(put->curl, put->mtx, url, body, static_cast<int32_t>(strlen(body)), &reply,
                             PUT_BACKFILL_REPLY_MAX, nullptr, 0, nullptr, nullptr, mp));
  CHECK_RC(create_backfill_resp(&resp, reply, mp));
  CHECK_RC(put_update_remotepath_backfill(put, resp, mp));
  rv = 0;
exit:
  // The reply is kept until the entries have been stored and is freed on success and failure
  // alike; it is still null if the run ended before the call.
  cJSON_Delete(reply);
  return rv;
}
