// The put round trip.
#include "put/put_round.h"

#include <apr_strings.h>
#include <apr_time.h>

#include <cstring>
#include <mutex>

#include "base/jsonutil.h"
#include "base/log.h"
#include "crypto/encrypt.h"
#include "crypto/util_encname.h"
#include "net/api.h"
#include "put/put_reply.h"
#include "put/put_share.h"
#include "put_resp.h"
#include "recon/recon_exclusions.h"
#include "recon/recon_propagate.h"
#include "recon/recon_walk.h"
#include "state/state_rows.h"
#include "state/state_share.h"

// Sleeps in slices of at most 100 ms and looks at stop before each one, so a stop is noticed
// within about one slice. For usec 250000 the slices are 100000, 100000 and 50000; zero or less
// returns at once.
static void put_default_sleep(int64_t usec, const std::atomic<int32_t> *stop) {
  const int64_t step = 100 * 1000;
  for (int64_t slept = 0; slept < usec; slept += step) {
    if (stop && stop->load()) return;
    apr_sleep(usec - slept < step ? usec - slept : step);
  }
}

put_sleep_fn_t PUT_SLEEP = put_default_sleep;
// Zeroed by a round trip once its setup has succeeded, so one that fails earlier leaves the
// figures of the round trip before it on this thread.
thread_local put_round_stats_t PUT_LAST_ROUND = {0, 0, 0, 0};

// The sync loop, the process-dirty thread and the flush all run round trips
// and add to the one entry: they take turns. A reader of another process
// takes the entry whole when it sees the same non-zero stamp before and
// after copying it.
static std::mutex PUT_PROGRESS_LOCK;

void put_clear_progress_stamp(void) {
  if (!SHM_STATUS) {
    LOG("SHM_STATUS is NULL");
    return;
  }
  // Field by field: the 20 bytes of the stamp and nothing beyond them.
  tasks_putcallprog_t *p = &SHM_STATUS->putcallprog;
  std::lock_guard<std::mutex> hold(PUT_PROGRESS_LOCK);
  // The stamp goes to zero before the counts change, so a reader that copies the entry meanwhile
  // sees a zero stamp and does not take a half-cleared one.
  tasks_stamp_clear(&p->stamp);
  TASKS_STORE(p->entries, 0);
  TASKS_STORE(p->dirtyin, 0);
  TASKS_STORE(p->dirtyout, 0);
}

int put_send_progress_wrap(void *putprogctx, double dltotal, double dlnow, double ultotal, double ulnow) {
  putprogctx_t *c = static_cast<putprogctx_t *>(putprogctx);
  // Tested before progfunc is looked at, so the deadline holds for callers that gave no progress
  // function too. The non-zero return ends the transfer, and givenup tells the round trip why it
  // failed.
  if (c->deadline > 0 && apr_time_now() > c->deadline) {
    c->givenup = 1;
    return 1;
  }
  if (!c->progfunc) return 0;
  // The first pair counts items, the second adds download and upload bytes together. The caller's
  // result is passed on, so progfunc can end the transfer as well.
  return c->progfunc(c->progdata, static_cast<double>(c->dumpcount), static_cast<double>(c->numitems),
                     dltotal + ultotal, dlnow + ulnow);
}

// The request text, members in their fixed order.
static int put_print_request(const char **in, put_t *put, int64_t lasthistid, const char *dirtyin,
                             const char *dirtyout, int64_t pid, const char *changes, apr_pool_t *mp) {
  opt_keys_t keys;
  int rv = 1;
  const char *sig = nullptr;
  CHECK_RC(opt_copy_keys(&keys, put->defaults));
  CHECK_RC(util_json_escaped_str(&sig, keys.devicesig, mp));
  // The signature is escaped because it stands inside quotes. dirtyin, dirtyout and changes are
  // pasted in as they are, so each must already be complete JSON text.
  CHECK_PTR(*in = apr_pstrcat(mp, "{\"device_sig_b64\":\"", sig, "\",\"show_dump_count\":0,\"limit\":",
                              apr_itoa(mp, put->defaults->putfetchlimit), ",\"last_hist_id\":",
                              apr_off_t_toa(mp, lasthistid), ",\"dirtyin\":", dirtyin, ",\"dirtyout\":", dirtyout,
                              ",\"get_pid\":", apr_off_t_toa(mp, pid), ",\"changes\":", changes, "}", nullptr));
  rv = 0;
exit:
  return rv;
}

// The per-item errors of a page, appended to errors.
static int put_collect_errors(put_t *put, const put_resp_t *r, apr_array_header_t *errors, apr_pool_t *mp) {
  opt_keys_t keys;
  int rv = 1;
  CHECK_RC(opt_copy_keys(&keys, put->defaults));
  for (int k = 0; k < r->_num_errors; k++) {
    const webpathdump_error_t *e = &r->errors[k];
    put_error_t pe = {e->error_code, e->local_id, e->agent_blobid, nullptr, nullptr};
    // Texts the service left out stay null. The decrypted ones are allocated from mp, which must
    // live as long as the errors array; the round trip passes the array's own pool for that.
    if (e->agent_encdigest) CHECK_RC(util_decrypt_sha1_digest(&pe.digest, e->agent_encdigest, keys.metakey, mp));
    if (e->agent_encfullpath)
      CHECK_RC(util_decrypt_filename(&pe.fullpath, e->agent_encfullpath, keys.metakey, mp));
    APR_ARRAY_PUSH(errors, put_error_t) = pe;
    LOG("put got error %d (%s) for id=%lld blobid=%lld", e->error_code, e->error_msg ? e->error_msg : "",
        static_cast<long long>(e->local_id), static_cast<long long>(e->agent_blobid));
  }
  rv = 0;
exit:
  return rv;
}

// Quota fields from a page that carries a limit.
static void put_note_quota(put_t *put, const put_resp_t *r) {
  tasks_status_t *st = put->status;
  // A page without a limit leaves the quota figures of an earlier page standing.
  if (r->disklimit < 1 || !st) return;
  // Only bit 0 is ever set, from the latest figures: a load and a store.
  int32_t flags = TASKS_LOAD(st->quotaflags);
  // Usage 120 against limit 100 sets bit 0; usage 100 against limit 100 clears it, since reaching
  // the limit is not exceeding it. The other bits are kept.
  TASKS_STORE(st->quotaflags, r->diskusage > r->disklimit ? flags | 1 : flags & ~1);
  TASKS_STORE(st->disklimit, r->disklimit);
  TASKS_STORE(st->diskusage, r->diskusage);
}

void put_note_progress(int32_t entries, int32_t dirtyin, int32_t dirtyout) {
  if (!SHM_STATUS) {
    LOG("SHM_STATUS is NULL");
    return;
  }
  tasks_putcallprog_t *p = &SHM_STATUS->putcallprog;
  std::lock_guard<std::mutex> hold(PUT_PROGRESS_LOCK);
  // One non-zero count makes the page busy. Counts 5, 0, 2 are added to the running sums; a page
  // of 0, 0, 0 sets the sums back to zero and leaves the stamp cleared.
  int busy = entries || dirtyin || dirtyout;
  tasks_stamp_clear(&p->stamp);
  TASKS_STORE(p->entries, busy ? TASKS_LOAD(p->entries) + entries : 0);
  TASKS_STORE(p->dirtyin, busy ? TASKS_LOAD(p->dirtyin) + dirtyin : 0);
  TASKS_STORE(p->dirtyout, busy ? TASKS_LOAD(p->dirtyout) + dirtyout : 0);
  // Stored last, after the sums, so that a non-zero stamp stands for a finished entry.
  if (busy) tasks_stamp_store(&p->stamp, static_cast<int64_t>(apr_time_now()));
}

// put_callapi whose changes must be answered by deadline (0: no bound; else
// *givenup 1 when they were not), noting in *lastasked (may be null) when
// its last page was asked for.
static int put_round_trip(put_t *put, int64_t pid, const char *controllername, cJSON *arr, apr_time_t deadline,
                          apr_time_t *lastasked, int *givenup, int *rejected, apr_array_header_t *errors,
                          net_progress_fn_t progfunc, void *progdata, net_progress_fn_t batchprogfunc,
                          void *batchprogdata, apr_pool_t *mp) {
  int rv = 1, localrejected = 0, count = 0, emptycount = 0, stillcount = 0, done = 0;
  int64_t lasthistid = 0, totalentries = 0;
  int32_t netbufsize = 0;
  const char *changesbuf = nullptr, *url = nullptr, *dirtyinresp = nullptr, *dirtyoutresp = nullptr;
  apr_pool_t *submp = nullptr, *submp2 = nullptr;
  cJSON *outjs = nullptr;
  put_sharekey_cache_t *cache = nullptr;
  putprogctx_t progctx = {0, 0, progfunc, progdata, 0, 0};
  const int isdump = strcmp(controllername, "dump") == 0;
  // Pages of the history: each one with entries moves the position on.
  const int ishistory = isdump || strcmp(controllername, "dumpdir") == 0;
  const int32_t fetchlimit = put->defaults->putfetchlimit;

  // Allocated from mp and not from a page pool, because keys found on one page serve the later
  // pages too.
  CHECK_PTR(cache = static_cast<put_sharekey_cache_t *>(apr_pcalloc(mp, sizeof(put_sharekey_cache_t))));
  // With no pointer from the caller a local takes its place, so the loop can write *rejected
  // without a null test.
  if (!rejected) rejected = &localrejected;
  *rejected = 0;
  if (givenup) *givenup = 0;
  if (arr) {
    count = cJSON_GetArraySize(arr);
    CHECK_RC(util_json_str(&changesbuf, arr, mp));
  } else {
    changesbuf = "[]  ";
  }
  // The deadline covers changes alone: with a null or empty arr it stays 0, and givenup cannot be
  // set.
  if (count > 0) progctx.deadline = deadline;
  CHECK_RC(util_api_url(&url, controllername, put->defaults, mp));
  CHECK_RC(state_fetch_lasthistid(put->state, &lasthistid, nullptr, pid, mp));
  // submp holds what belongs to one page and is cleared at the end of each turn. submp2 holds the
  // answers built from one page, which must outlive that clearing because the next request carries
  // them.
  CHECK_APR(apr_pool_create(&submp, mp));
  CHECK_APR(apr_pool_create(&submp2, mp));
  dirtyinresp = "{ }";
  dirtyoutresp = "[ ]";
  PUT_LAST_ROUND = {0, 0, 0, 0};
  // The threshold is 20971520 / 2048 = 10240 entries. A limit of 10000 gets the minimum buffer, a
  // limit of 20000 gets 40960000 bytes.
  netbufsize = fetchlimit > PUT_MIN_REPLY_BUFFER / 2048 ? fetchlimit * 2048 : PUT_MIN_REPLY_BUFFER;

  while (!done) {
    const char *in = nullptr;
    put_resp_t *r = nullptr;
    int empty = 0;
    // Ending here is a failure and skips the repairs after the loop, but the positions already
    // stored let the next round trip go on from there.
    if (PUT_LAST_ROUND.pages >= PUT_MAX_PAGES) {
      LOG("%s round trip reached %d pages: ending it", controllername, PUT_MAX_PAGES);
      goto exit;
    }
    // 1-2: the request
    CHECK_RC(put_print_request(&in, put, lasthistid, dirtyinresp, dirtyoutresp, pid, changesbuf, submp));
    LOG_IF(VERBOSE_STATE, "sending lasthist %lld", static_cast<long long>(lasthistid));
    const apr_time_t start = apr_time_now();
    if (lastasked) *lastasked = start;
    // The setup may have used up the time. Giving up here means the changes were not sent at all
    // in this round trip.
    if (progctx.deadline > 0 && start > progctx.deadline) {
      progctx.givenup = 1;
      goto exit;
    }
    // Changes go once: sent again they could land on what another device
    // put meanwhile, unseen. The caller looks again first.
    CHECK_RC(util_callapi_data_w_flags(put->curl, put->mtx, url, in, static_cast<int32_t>(strlen(in)), &outjs,
                                       netbufsize, nullptr, 0, count > 0 ? NET_POST_ONCE : 0, put_send_progress_wrap,
                                       &progctx, submp));
    // Answered: the pages after this one carry no changes.
    progctx.deadline = 0;
    // 3-4: the call's time; the answers just sent are no longer needed
    state_record_usage(put->state, "callapi", apr_time_now() - start, 0);
    // The request text had its own copy of the answers in submp and the call is over, so their
    // pool can be emptied before new ones are built in it.
    apr_pool_clear(submp2);
    dirtyinresp = dirtyoutresp = nullptr;
    // 5-7: the reply, its quota fields, its code
    CHECK_RC(create_put_resp(&r, outjs, submp));
    // Done before the error code is judged, so a reply that fails the round trip still updates the
    // quota when it carries a limit.
    put_note_quota(put, r);
    // Code 161 goes on to the normal path, where it sets *rejected. Other non-zero codes fail with
    // the position of the last complete page still stored.
    if (r->error_code != 0 && r->error_code != 161) {
      LOG("unexpected error code %d", r->error_code);
      goto exit;
    }
    // A page with entries and more to come that does not move the position
    // on would be asked for again and again: the round trip fails at once,
    // before the page is applied, and the caller backs off. Keys or blobs
    // alone may come before the entries that need them, but not page after
    // page.
    empty = r->_num_entries == 0 && r->_num_share_keys == 0 && r->_num_blobs == 0 && r->_num_dirtyout == 0 &&
            r->dirtyin._num_items == 0;
    if (ishistory && r->more != 0 && !empty && r->last_hist_id <= lasthistid) {
      // A page with entries fails at once. Of pages with other content but no entries, ten in a
      // row pass with stillcount 1 to 10, and the eleventh fails.
      if (r->_num_entries > 0 || ++stillcount > PUT_MAX_STILL_PAGES) {
        LOG("%s page does not move the history position on (sent %lld, got %lld): ending the round trip",
            controllername, static_cast<long long>(lasthistid), static_cast<long long>(r->last_hist_id));
        goto exit;
      }
    } else {
      // An empty page also lands here and restarts the count; runs of empty pages are bounded by
      // emptycount below.
      stillcount = 0;
    }
    // 8-9: progress
    put_note_progress(r->_num_entries, r->dirtyin._num_items, r->_num_dirtyout);
    progctx.numitems += r->_num_entries + r->dirtyin._num_items + r->_num_dirtyout;
    // 10: only the first page carries the changes, so only it decides
    if (count > 0) *rejected = r->error_code == 161;
    // Zero also drops NET_POST_ONCE from the following requests, which carry no changes and so
    // need no such guard.
    count = 0;
    // 11: per-item errors
    if (errors) CHECK_RC(put_collect_errors(put, r, errors, errors->pool));
    // 12: the page itself
    CHECK_RC(put_apply_page(put, r, cache, submp));
    // 13: answers for the next request
    CHECK_RC(put_process_dirtyin(put, &dirtyinresp, r, cache, submp2));
    // Both answers come from submp2, since they are read again when the next request is printed,
    // after submp was cleared.
    CHECK_RC(put_process_dirtyout(put, &dirtyoutresp, r, cache, submp2));
    // 14: go on?
    done = r->more == 0;
    if (!empty) {
      emptycount = 0;
      // A page with content asks for another one even when more is 0, because the answers just
      // built can leave only with a further request. A normal end therefore takes an empty page.
      done = 0;
    } else if (emptycount >= PUT_MAX_EMPTY_PAGES) {
      // Eleven empty pages in a row raise emptycount to 11; the twelfth ends the paging as a
      // normal finish, so the repairs still run.
      LOG("too many consecutive empty inputs, forcing finish");
      done = 1;
    } else {
      emptycount++;
    }
    // 15: a history that does not move on its own
    if (isdump && empty && !done && r->last_hist_id == lasthistid) {
      // With a limit of 10000 a position of 500 becomes 10499. Limits of 2 or less step by 1, so
      // the position moves on in any case.
      const int32_t bump = fetchlimit - 1 > 1 ? fetchlimit - 1 : 1;
      LOG("unexpected empty dump using last_hist_id %lld, bumping by %d", static_cast<long long>(r->last_hist_id),
          bump);
      r->last_hist_id += bump;
    }
    // 16-17: the position
    totalentries += r->_num_entries;
    PUT_LAST_ROUND.pages++;
    PUT_LAST_ROUND.entries = totalentries;
    PUT_LAST_ROUND.dirtyin += r->dirtyin._num_items;
    PUT_LAST_ROUND.dirtyout += r->_num_dirtyout;
    // Taken after the bump, so the stepped position is what gets stored and asked for next.
    lasthistid = r->last_hist_id;
    if (lasthistid >= 1) {
      LOG_IF(VERBOSE_STATE, "saving lasthistid = %lld", static_cast<long long>(lasthistid));
      // Comes after the page was applied: stored earlier, a failure in between would make the next
      // round trip skip that page's rows.
      CHECK_RC(state_replace_lasthistid(put->state, lasthistid, pid, submp));
    } else {
      LOG_IF(VERBOSE_STATE, "BAD HISTID %lld", static_cast<long long>(lasthistid));
    }
    // 18-19
    changesbuf = "[]";
    cJSON_Delete(outjs);
    // Set to null so that the delete at exit does not free the same tree twice.
    outjs = nullptr;
    // Must follow the last use of r, which was allocated from this pool.
    apr_pool_clear(submp);
    if (batchprogfunc) batchprogfunc(batchprogdata, 0, 0, 0, 0);
  }

  // Reached when the paging ended normally; each failure in the loop jumps past the repairs.
  CHECK_RC(state_fix_remote_pathcrc(put->state, mp));
  CHECK_RC(state_fix_remote_exclusions(put->state, mp));
  CHECK_RC(state_remote_propagate_dirtyness(put->state, mp));
  // Dirtiness is propagated even when no entries came, deletions and orphans just when this round
  // trip received some.
  if (totalentries > 0) {
    CHECK_RC(state_remote_propagate_deletions(put->state, mp));
    CHECK_RC(state_remote_propagate_orphans(put->state, mp));
  }
  if (lasthistid >= 1) {
    LOG_IF(VERBOSE_STATE, "saving lasthistid = %lld", static_cast<long long>(lasthistid));
    CHECK_RC(state_replace_lasthistid(put->state, lasthistid, pid, mp));
  } else {
    LOG_IF(VERBOSE_STATE, "BAD HISTID %lld", static_cast<long long>(lasthistid));
  }
  rv = 0;
exit:
  if (progctx.givenup) {
    // count is still the number of changes here, since it is set to 0 after an answer and a
    // give-up happens before one.
    LOG("%s round trip: %d changes not answered by their deadline: given up", controllername, count);
    if (givenup) *givenup = 1;
  }
  // Frees the reply of a page that failed midway; after a normal end outjs is null and this does
  // nothing.
  cJSON_Delete(outjs);
  if (submp2) apr_pool_destroy(submp2);
  if (submp) apr_pool_destroy(submp);
  return rv;
}

int put_callapi(put_t *put, int64_t pid, const char *controllername, cJSON *arr, int *rejected,
                apr_array_header_t *errors, net_progress_fn_t progfunc, void *progdata,
                net_progress_fn_t batchprogfunc, void *batchprogdata, apr_pool_t *mp) {
  return put_round_trip(put, pid, controllername, arr, 0, nullptr, nullptr, rejected, errors, progfunc, progdata,
                        batchprogfunc, batchprogdata, mp);
}

int put_look(put_t *put, apr_time_t *lastasked, apr_pool_t *mp) {
  // Cleared first so the sums start from zero instead of adding to those of an earlier round trip.
  // The second clearing runs on failure too, as the result is held in rv.
  put_clear_progress_stamp();
  int rv = put_round_trip(put, -1, "dump", nullptr, 0, lastasked, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                          nullptr, mp);
  put_clear_progress_stamp();
  return rv;
}

int put_send_changes_by(put_t *put, cJSON *arr, apr_time_t deadline, int *rejected, int *givenup,
                        apr_array_header_t *errors, net_progress_fn_t progfunc, void *progdata, apr_pool_t *mp) {
  put_clear_progress_stamp();
  int rv = put_round_trip(put, -1, "dump", arr, deadline, nullptr, givenup, rejected, errors, progfunc, progdata,
                          nullptr, nullptr, mp);
  put_clear_progress_stamp();
  return rv;
}

int put_process_changes(put_t *put, cJSON *arr, int *rejected, apr_array_header_t *errors, net_progress_fn_t progfunc,
                        void *progdata, apr_pool_t *mp) {
  put_clear_progress_stamp();
  int rv = put_callapi(put, -1, "dump", arr, rejected, errors, progfunc, progdata, nullptr, nullptr, mp);
  put_clear_progress_stamp();
  return rv;
}

int put_send_changes(put_t *put, cJSON *arr, int *rejected, apr_array_header_t *errors, net_progress_fn_t progfunc,
                     void *progdata, apr_pool_t *mp) {
  put_clear_progress_stamp();
  int rv = put_callapi(put, -1, "dump", arr, rejected, errors, progfunc, progdata, nullptr, nullptr, mp);
  put_clear_progress_stamp();
  return rv;
}

int put_process_dirty(put_t *put, net_progress_fn_t progfunc, void *progdata, net_progress_fn_t batchprogfunc,
                      void *batchprogdata, apr_pool_t *mp) {
  put_clear_progress_stamp();
  // No changes are sent, so there is no rejection to report. "dirty" does not count as history
  // here: neither the still-page check nor the bump applies to it.
  int rv = put_callapi(put, -1, "dirty", nullptr, nullptr, nullptr, progfunc, progdata, batchprogfunc, batchprogdata,
                       mp);
  put_clear_progress_stamp();
  return rv;
}

int put_send_changes_pid(put_t *put, int64_t pid, cJSON *arr, int *rejected, apr_array_header_t *errors,
                         net_progress_fn_t progfunc, void *progdata, apr_pool_t *mp) {
  put_clear_progress_stamp();
  // The position is read and stored under pid, apart from that of the sync. Pages are checked for
  // standing still, but an empty one is not bumped, as that is for "dump".
  int rv = put_callapi(put, pid, "dumpdir", arr, rejected, errors, progfunc, progdata, nullptr, nullptr, mp);
  put_clear_progress_stamp();
  return rv;
}

int put_dump_dir(put_t *put, int64_t pid, net_progress_fn_t progfunc, void *progdata, apr_pool_t *mp) {
  put_clear_progress_stamp();
  // Uses "dump" with a pid, so unlike "dumpdir" an empty page that leaves the position in place is
  // stepped over.
  int rv = put_callapi(put, pid, "dump", nullptr, nullptr, nullptr, progfunc, progdata, nullptr, nullptr, mp);
  put_clear_progress_stamp();
  return rv;
}

int put_send_changes_until_accepted(put_t *put, cJSON *arr, apr_array_header_t *errors,
                                    const std::atomic<int32_t> *stop, apr_pool_t *mp) {
  int rv = 1, k = 0;
  apr_pool_t *sub = nullptr;
  CHECK_APR(apr_pool_create(&sub, mp));
  for (k = 1; k <= PUT_UNTIL_ACCEPTED_TRIES; k++) {
    int rejected = 0;
    // per-item errors live in the caller's pool, with the array
    int ret = put_send_changes(put, arr, &rejected, errors, nullptr, nullptr, sub);
    // Both conditions are needed: a rejected put returns 0, because its pages were still applied.
    // Errors of earlier tries remain in the array beside those of later ones.
    if (ret == 0 && !rejected) {
      apr_pool_clear(sub);
      rv = 0;
      goto exit;
    }
    if (ret != 0)
      LOG("put failed (will retry ret = %d)", ret);
    else
      LOG("put rejected (will retry)");
    if (stop && stop->load()) break;
    // The waits grow from 1 second to 100, and 100 unaccepted tries wait 5050 seconds in total,
    // about 84 minutes.
    PUT_SLEEP(static_cast<int64_t>(k) * APR_USEC_PER_SEC, stop);
    // The sleep may have been cut short by stop, so it is looked at again before another request
    // goes out.
    if (stop && stop->load()) break;
  }
  // A loop that ran out leaves k at 101, one ended by stop leaves it at the tries made; the cap
  // keeps the logged number right in both cases.
  if (k > PUT_UNTIL_ACCEPTED_TRIES) k = PUT_UNTIL_ACCEPTED_TRIES;
  LOG("put_send_changes failed despite %d attempts", k);
exit:
  if (sub) apr_pool_destroy(sub);
  return rv;
}
