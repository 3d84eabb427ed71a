// Bounded paging of the history and of dirty work, and the saved put part.
#include <apr_strings.h>
#include <apr_time.h>

#include <cstring>

#include "base/jsonutil.h"
#include "base/log.h"
#include "base/util_file.h"
#include "net/api.h"
#include "put/put_reply.h"
#include "put/put_round.h"
#include "put/put_share.h"
#include "put_resp.h"
#include "recon/recon_exclusions.h"
#include "recon/recon_propagate.h"
#include "recon/recon_walk.h"
#include "state/state_rows.h"
#include "transfer/upload.h"

// The request of one history page, members in their fixed order.
static int put_dumponly_request(cJSON **out, put_t *put, int64_t pid, int64_t lasthistid) {
  opt_keys_t keys;
  int rv = 1;
  cJSON *js = nullptr;
  // The copy of the keys is needed for the device signature alone.
  CHECK_RC(opt_copy_keys(&keys, put->defaults));
  CHECK_PTR(js = cJSON_CreateObject());
  CHECK_PTR(cJSON_AddNumberToObject(js, "get_pid", static_cast<double>(pid)));
  CHECK_PTR(cJSON_AddNumberToObject(js, "last_hist_id", static_cast<double>(lasthistid)));
  CHECK_PTR(cJSON_AddNumberToObject(js, "show_dump_count", 0));
  CHECK_PTR(cJSON_AddStringToObject(js, "device_sig_b64", keys.devicesig));
  CHECK_PTR(cJSON_AddNumberToObject(js, "limit", put->defaults->putfetchlimit));
  // The array stays empty: this request fetches a page and carries no local changes.
  CHECK_PTR(cJSON_AddArrayToObject(js, "changes"));
  *out = js;
  // The caller owns the object now. Without this the delete at exit would free what was just
  // handed out.
  js = nullptr;
  rv = 0;
exit:
  cJSON_Delete(js);
  return rv;
}

// Derives the reply buffer from the page limit: 2048 bytes for each entry plus 4096, so a limit of
// 100 gives 208896. The largest limit accepted is 1048573, which gives 2147481600; one more would
// pass INT32_MAX. On a limit out of range *netbufsize is left unchanged.
int put_page_bufsize(const put_t *put, int32_t *netbufsize) {
  const int32_t fetchlimit = put->defaults->putfetchlimit;
  if (fetchlimit < 1 || fetchlimit > (INT32_MAX - 4096) / 2048) {
    LOG("putfetchlimit %d is out of range", fetchlimit);
    return 1;
  }
  *netbufsize = fetchlimit * 2048 + 4096;
  return 0;
}

// Works out the position of the next request from a reply and updates the loop state of
// put_dumponly. The count of empty pages starts again at 0 with the first page that has entries.
// The position is stored in *lasthistid even when the result is 1.
int put_page_next(const put_resp_t *r, int32_t fetchlimit, int64_t *lasthistid, int *emptycount, int *done) {
  int64_t next = r->last_hist_id;
  *emptycount = r->_num_entries > 0 ? 0 : *emptycount + 1;
  *done = r->more == 0;
  // An empty page that promises more but does not move the position would be asked for again and
  // again. The position is pushed on by one page instead: at 1000 with a limit of 500 the next
  // request starts from 1500.
  if (r->_num_entries == 0 && !*done && next == *lasthistid) next += fetchlimit;
  *lasthistid = next;
  if (*emptycount <= PUT_DUMPONLY_MAX_EMPTY) return 0;
  LOG("over 10 consecutive empty dumps, terminating loop");
  return 1;
}

// Makes one round: request, call, parsed reply. The request is freed here, while *outjs is the
// caller's to delete, also after a failure, so the caller must set it to null beforehand.
int put_page_fetch(put_t *put, const char *url, int64_t pid, int64_t lasthistid, int32_t netbufsize,
                   net_progress_fn_t progfunc, void *progdata, cJSON **outjs, put_resp_t **r, apr_pool_t *mp) {
  int rv = 1;
  cJSON *injs = nullptr;
  CHECK_RC(put_dumponly_request(&injs, put, pid, lasthistid));
  CHECK_RC(util_callapi_json(put->curl, put->mtx, url, injs, outjs, netbufsize, nullptr, 0, progfunc, progdata, mp));
  CHECK_RC(create_put_resp(r, *outjs, mp));
  rv = 0;
exit:
  cJSON_Delete(injs);
  return rv;
}

// Fetches and applies up to maxpages history pages for pid, then runs the passes over the remote
// tree and stores the new position last. A failure on the way leaves this function without storing
// the position, so a later run starts again from the old one. *remaining is set only once the
// paging loop is through.
int put_dumponly(put_t *put, int64_t pid, const char *controllername, int maxpages, int *remaining,
                 net_progress_fn_t progfunc, void *progdata, apr_pool_t *mp) {
  int rv = 1, done = 0, emptycount = 0;
  int64_t lasthistid = 0, startid = 0, totalentries = 0;
  const int32_t fetchlimit = put->defaults->putfetchlimit;
  const char *url = nullptr;
  apr_pool_t *submp = nullptr;
  cJSON *outjs = nullptr;
  put_sharekey_cache_t *cache = nullptr;
  int32_t netbufsize = 0;

  if (put_page_bufsize(put, &netbufsize) != 0) goto exit;
  // The cache is allocated in mp, not in the page pool, so that it carries over from one page to
  // the next.
  CHECK_PTR(cache = static_cast<put_sharekey_cache_t *>(apr_pcalloc(mp, sizeof(put_sharekey_cache_t))));
  CHECK_RC(util_api_url(&url, controllername, put->defaults, mp));
  CHECK_RC(state_fetch_lasthistid(put->state, &lasthistid, nullptr, pid, mp));
  startid = lasthistid;
  CHECK_APR(apr_pool_create(&submp, mp));

  // With maxpages at 0 or below no page is fetched, and *remaining becomes 1.
  while (maxpages-- > 0 && !done) {
    put_resp_t *r = nullptr;
    CHECK_RC(put_page_fetch(put, url, pid, lasthistid, netbufsize, progfunc, progdata, &outjs, &r, submp));
    // Only the entries count here: the dirty counts stay as they are.
    put_note_progress(r->_num_entries, 0, 0);
    totalentries += r->_num_entries;
    CHECK_RC(put_apply_page(put, r, cache, submp));
    // Too many empty pages in a row end the loop without failing the run: the pages already
    // applied still go through the passes below.
    if (put_page_next(r, fetchlimit, &lasthistid, &emptycount, &done) != 0) maxpages = 0;
    cJSON_Delete(outjs);
    outjs = nullptr;
    // The reply structure r was made in this pool, so it is cleared only after the page was
    // applied and its position read.
    apr_pool_clear(submp);
  }
  *remaining = done ? 0 : 1;

  CHECK_RC(state_fix_remote_pathcrc(put->state, mp));
  CHECK_RC(state_fix_remote_exclusions(put->state, mp));
  CHECK_RC(state_remote_propagate_dirtyness(put->state, mp));
  // These two passes run only when the pages brought at least one entry.
  if (totalentries > 0) {
    CHECK_RC(state_remote_propagate_deletions(put->state, mp));
    CHECK_RC(state_remote_propagate_orphans(put->state, mp));
  }
  // As in the round trip, a reply without a position never resets the
  // stored one.
  if (lasthistid != startid) {
    // A position below 1 is logged and not stored, yet the run still succeeds, as its pages have
    // been applied.
    if (lasthistid >= 1) {
      LOG_IF(VERBOSE_STATE, "saving lasthistid = %lld", static_cast<long long>(lasthistid));
      CHECK_RC(state_replace_lasthistid(put->state, lasthistid, pid, mp));
    } else {
      LOG("BAD HISTID %lld (not stored)", static_cast<long long>(lasthistid));
    }
  }
  rv = 0;
exit:
  cJSON_Delete(outjs);
  if (submp) apr_pool_destroy(submp);
  return rv;
}

// Wraps put_dumponly for the "dumpdir" controller. A maxpages below 1 means practically no limit,
// and a null remaining is replaced by a local, since put_dumponly writes to it unchecked. The
// progress stamp is cleared before and after, whatever the result.
int put_dumponly_dir(put_t *put, int64_t pid, int maxpages, int *remaining, net_progress_fn_t progfunc,
                     void *progdata, apr_pool_t *mp) {
  int localremaining = 0;
  put_clear_progress_stamp();
  if (maxpages < 1) maxpages = 1000000;
  if (!remaining) remaining = &localremaining;
  int rv = put_dumponly(put, pid, "dumpdir", maxpages, remaining, progfunc, progdata, mp);
  put_clear_progress_stamp();
  return rv;
}

// The request of one dirty page, members in their fixed order.
static int put_dirtyonly_request(const char **in, put_t *put, int64_t pid, const char *dirtyin, const char *dirtyout,
                                 apr_pool_t *mp) {
  opt_keys_t keys;
  int rv = 1;
  const char *sig = nullptr;
  CHECK_RC(opt_copy_keys(&keys, put->defaults));
  // The request is put together as text, so the signature has to be escaped by hand here.
  CHECK_RC(util_json_escaped_str(&sig, keys.devicesig, mp));
  // dirtyin and dirtyout are pasted in as they are and must be complete JSON text. Neither may be
  // null: apr_pstrcat stops at the first null argument, which would cut the request short.
  CHECK_PTR(*in = apr_pstrcat(mp, "{\"device_sig_b64\":\"", sig, "\",\"limit\":",
                              apr_itoa(mp, put->defaults->putfetchlimit), ",\"dirtyin\":", dirtyin,
                              ",\"dirtyout\":", dirtyout, ",\"get_pid\":", apr_off_t_toa(mp, pid),
                              ",\"changes\":[]}", nullptr));
  rv = 0;
exit:
  return rv;
}

// Exchanges dirty work with the service page by page: the answers built from one reply travel in
// the next request. The first request has nothing to answer and sends "{}" and "[]". The loop ends
// with the first page that holds no work, or after maxpages. The unnamed int is ignored.
int put_dirtyonly_dir(put_t *put, int64_t pid, int maxpages, int, net_progress_fn_t progfunc, void *progdata,
                      apr_pool_t *mp) {
  int rv = 1, work = 1;
  const char *url = nullptr, *dirtyinresp = "{}", *dirtyoutresp = "[]";
  apr_pool_t *submp1 = nullptr, *submp2 = nullptr;
  cJSON *outjs = nullptr;
  put_sharekey_cache_t *cache = nullptr;
  putprogctx_t progctx = {0, 0, progfunc, progdata, 0, 0};

  CHECK_PTR(cache = static_cast<put_sharekey_cache_t *>(apr_pcalloc(mp, sizeof(put_sharekey_cache_t))));
  CHECK_RC(util_api_url(&url, "dirty", put->defaults, mp));
  // Two pools, because two lifetimes overlap: submp1 holds the request and reply of one round,
  // submp2 the answers, which must last until the next round has sent them.
  CHECK_APR(apr_pool_create(&submp1, mp));
  CHECK_APR(apr_pool_create(&submp2, mp));

  while (maxpages-- > 0 && work) {
    const char *in = nullptr;
    put_resp_t *r = nullptr;
    CHECK_RC(put_dirtyonly_request(&in, put, pid, dirtyinresp, dirtyoutresp, submp1));
    CHECK_RC(util_callapi_data(put->curl, put->mtx, url, in, static_cast<int32_t>(strlen(in)), &outjs,
                               PUT_DIRTYONLY_REPLY_BUFFER, nullptr, 0, put_send_progress_wrap, &progctx, submp1));
    // The answers just sent are no longer needed.
    apr_pool_clear(submp2);
    // The old answers went with the clear above, so the pointers must not be used again before
    // both calls below have set them.
    dirtyinresp = dirtyoutresp = nullptr;
    CHECK_RC(create_put_resp(&r, outjs, submp1));
    if (r->error_code != 0) {
      log_set_errcode(LOG_ERRCLASS_NET, LOG_ERRSUB_API, r->error_code);
      LOG("unexpected error code %d", r->error_code);
      goto exit;
    }
    CHECK_RC(put_apply_page(put, r, cache, submp1));
    CHECK_RC(put_process_dirtyin(put, &dirtyinresp, r, cache, submp2));
    CHECK_RC(put_process_dirtyout(put, &dirtyoutresp, r, cache, submp2));
    // Work decides, not "more": a page without work ends the loop.
    work = r->_num_dirtyout > 0 || r->dirtyin._num_items > 0;
    // work is read from r before this clear, because r lives in submp1.
    apr_pool_clear(submp1);
    cJSON_Delete(outjs);
    outjs = nullptr;
  }
  rv = 0;
exit:
  cJSON_Delete(outjs);
  if (submp2) apr_pool_destroy(submp2);
  if (submp1) apr_pool_destroy(submp1);
  return rv;
}

static int put_mime_write(apr_file_t *f, const char *text) {
  apr_status_t st = apr_file_write_full(f, text, strlen(text), nullptr);
  if (st != APR_SUCCESS) {
    LOG_APR(st, "(apr_file_write_full) failed");
    return 1;
  }
  return 0;
}

// Adds the changes to a saved multipart body as a part named "putjson". An empty file first gets a
// complete body with a "json" part. Each successful run ends the file with a closing boundary
// again, so the next run can add another part the same way.
int put_insert_changes_into_mime_file(put_t *put, cJSON *arr, const char *savefile, apr_pool_t *mp) {
  opt_keys_t keys;
  int rv = 1;
  apr_file_t *f = nullptr;
  apr_finfo_t fi;
  apr_off_t pos = 0;
  const char *changes = nullptr, *sig = nullptr, *text = nullptr;
  char dummyjson[2048];

  CHECK_RC(util_json_str(&changes, arr, mp));
  // The file holds the device signature: readable by its owner only.
  if (util_file_open(&f, savefile, 0, APR_FPROT_UREAD | APR_FPROT_UWRITE, mp) != 0) {
    // The open failed, so there is nothing to close at exit.
    f = nullptr;
    goto exit;
  }
  CHECK_APR(apr_file_info_get(&fi, APR_FINFO_SIZE, f));
  if (fi.size == 0) {
    CHECK_RC(opt_copy_keys(&keys, put->defaults));
    CHECK_RC(util_json_escaped_str(&sig, keys.devicesig, mp));
    // snprintf returns the length it needed, so a result at or above the buffer size means the
    // text was cut.
    if (snprintf(dummyjson, sizeof dummyjson, "{ \n  \"device_sig_b64\" : \"%s\", \n  \"chunks\" : [] \n}\n", sig) >=
        static_cast<int>(sizeof dummyjson)) {
      LOG("device signature too long for the json part");
      goto exit;
    }
    CHECK_PTR(text = apr_psprintf(mp, "--%s\r\nContent-Disposition: form-data; name=\"json\"\r\n\r\n%s\r\n--%s--\r\n",
                                  BGUPLOAD_BOUNDARY, dummyjson, BGUPLOAD_BOUNDARY));
    CHECK_RC(put_mime_write(f, text));
    // The size is read again, since fi still holds the 0 from before the first write and the cut
    // below depends on it.
    CHECK_APR(apr_file_info_get(&fi, APR_FINFO_SIZE, f));
  }
  // The last four bytes are taken to be the "--" CR LF of the closing line,
  // which becomes a boundary line. The file's form is not checked: a file
  // of another form is appended to all the same.
  pos = fi.size >= 4 ? fi.size - 4 : 0;
  // With a boundary B the file ends in "--B--" CR LF. Cutting four bytes leaves "--B", and the new
  // text starts with CR LF, which completes an ordinary boundary line.
  CHECK_APR(apr_file_trunc(f, pos));
  CHECK_APR(apr_file_seek(f, APR_SET, &pos));
  CHECK_PTR(text = apr_psprintf(mp, "\r\nContent-Disposition: form-data; name=\"putjson\"\r\n\r\n%s\r\n--%s--\r\n",
                                changes, BGUPLOAD_BOUNDARY));
  CHECK_RC(put_mime_write(f, text));
  {
    // f is nulled before the close, so a failing close does not lead to a second one at exit. The
    // close is checked because a write error may show only there.
    apr_file_t *closing = f;
    f = nullptr;
    CHECK_APR(apr_file_close(closing));
  }
  rv = 0;
exit:
  if (f) apr_file_close(f);
  return rv;
}
