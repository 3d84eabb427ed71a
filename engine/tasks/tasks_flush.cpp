// The flush of the put slots: after a reconcile round every slot goes to the
// service in one put round trip of its own, and the outcome of each item is
// applied to its local row (clean, delayed, or its refused dedup source
// forgotten). Between slots the refills apply finished transfers and top up
// the worker queues, so a long flush does not starve the transfer threads.
// Runs only on the sync loop's thread, which alone owns the put slots.
#include <apr_hash.h>
#include <apr_strings.h>
#include <cjson/cJSON.h>

#include <cstdio>
#include <cstring>

#include "base/log.h"
#include "base/util_digest.h"
#include "base/util_name.h"
#include "config/opt.h"
#include "crypto/util_encname.h"
#include "put/put_round.h"
#include "recon/recon_listing.h"
#include "state/state_local.h"
#include "state/state_queues.h"
#include "state/state_remote.h"
#include "state/state_seen.h"
#include "state/state_share.h"
#include "tasks/tasks.h"

#define TASKS_FLUSH_ERRORS 2000
#define TASKS_FLUSH_IDS 1000

static void tasks_phase_text(char *dst, size_t size, const char *text) {
  size_t n = strnlen(text, size - 1);
  memcpy(dst, text, n);
  memset(dst + n, 0, size - n);
}

// The local row an item came from: its "local_id" when that is a number,
// else -1.
static int64_t tasks_item_localid(const cJSON *item) {
  const cJSON *v = cJSON_IsObject(item) ? cJSON_GetObjectItemCaseSensitive(item, "local_id") : nullptr;
  return cJSON_IsNumber(v) ? static_cast<int64_t>(v->valuedouble) : -1;
}

int tasks_purge_invalid_dedups(tasks_t *tasks, apr_array_header_t *errors, apr_pool_t *mp) {
  int rv = 1;
  apr_array_header_t *blobs = nullptr;
  CHECK_PTR(blobs = apr_array_make(mp, errors->nelts + 1, sizeof(state_info_t *)));
  for (int i = 0; i < errors->nelts; i++) {
    const put_error_t *e = &APR_ARRAY_IDX(errors, i, put_error_t);
    if (e->code != 151 || e->blobid == 0 || !e->digest) continue;
    // The service no longer takes this blob as a dedup source: forget the
    // saved upload of the content and the blob, so the next try uploads it.
    state_info_t *info = nullptr;
    CHECK_RC(tasks->calls.cache_delete_upload_if_exists(tasks->cache, util_to_shortdigest(e->digest), mp));
    CHECK_PTR(info = static_cast<state_info_t *>(apr_pcalloc(mp, sizeof(state_info_t))));
    SI_SET(info, blobid, e->blobid);
    APR_ARRAY_PUSH(blobs, state_info_t *) = info;
  }
  if (blobs->nelts > 0) CHECK_RC(state_purge_blob(tasks->state, blobs, mp));
  rv = 0;
exit:
  return rv;
}

// Whether another device's change of the same file came after ours within
// this round trip: the page then holds a foreign, dirty remote row with
// other content (or a deletion) at the file's path. Marking the local row
// clean would let the remote version replace the local file unseen.
static bool tasks_overtaken(tasks_t *tasks, int64_t id, apr_pool_t *mp) {
  state_info_t l, r;
  memset(&l, 0, sizeof l);
  memset(&r, 0, sizeof r);
  if (state_fetch_local_info_by_id(tasks->state, id, &l, mp) != 0 || SI_GET(&l, filetype) != SI_FILETYPE_FILE)
    return false;
  if (state_fetch_simple_remote_info_by_pathcrc(tasks->state, SI_GET(&l, pathcrc), &r, mp) != 0) return false;
  if (SI_GET(&r, id) <= 0 || SI_GET(&r, dirty) == 0) return false;
  return SI_GET(&r, active) <= 0 || SI_GET(&r, filetype) != SI_FILETYPE_FILE ||
         SI_GET(&r, shortdigest) != SI_GET(&l, shortdigest);
}

// ---- the look before a put ----
//
// The service applies an item to whatever it holds under the item's name,
// seen or not: a version this device never took in would be replaced, or
// deleted (with, for a folder, everything below it). So every put of changes
// goes the one way tasks_look_then_put takes: a look at the history, then the
// items whose name another device changed since they were built held back
// (their local rows stay dirty and the next round meets the change first),
// then the put, given up when it is not answered in time. The time bounds
// how long after the look a put of this device can land; that bound is what
// the holder of a replaced version relies on (state_seen.h).

// What a change item of a segment names: its folder, its name (decrypted),
// its kind and whether it deletes. false when the item lacks any of them.
struct tasks_item_name_t {
  double pid;
  const char *label, *type;
  bool deletes;
};
static bool tasks_item_name(const cJSON *item, const opt_keys_t *keys, tasks_item_name_t *out, apr_pool_t *mp) {
  const cJSON *pid = cJSON_GetObjectItemCaseSensitive(item, "sync_pid");
  const cJSON *name = cJSON_GetObjectItemCaseSensitive(item, "name");
  const cJSON *type = cJSON_GetObjectItemCaseSensitive(item, "type");
  const cJSON *active = cJSON_GetObjectItemCaseSensitive(item, "active");
  if (!cJSON_IsNumber(pid) || !cJSON_IsString(name) || !cJSON_IsString(type)) return false;
  if (util_decrypt_filename(&out->label, name->valuestring, keys->metakey, mp) != 0) return false;
  out->pid = pid->valuedouble;
  out->type = type->valuestring;
  out->deletes = cJSON_IsNumber(active) && active->valuedouble < 0;
  return true;
}

// Whether items (a segment, or what was held back of one) names label in
// remote folder pid.
static bool tasks_items_name(const cJSON *items, const opt_keys_t *keys, int64_t pid, const char *label,
                             apr_pool_t *mp) {
  const cJSON *item = nullptr;
  cJSON_ArrayForEach(item, items) {
    tasks_item_name_t n;
    if (tasks_item_name(item, keys, &n, mp) && static_cast<int64_t>(n.pid) == pid && strcmp(n.label, label) == 0)
      return true;
  }
  return false;
}

// Whether remote folder pid gets or has a folder named label but for case
// (other bytes): the new spelling of a folder renamed here in case only,
// in segment or already at the service.
static int tasks_new_spelling_of(tasks_t *tasks, const cJSON *segment, const opt_keys_t *keys, double pid,
                                 const char *label, bool *found, apr_pool_t *mp) {
  int rv = 1;
  apr_array_header_t *kids = nullptr;
  *found = false;
  for (int k = 0; k < cJSON_GetArraySize(segment) && !*found; k++) {
    tasks_item_name_t n;
    if (!tasks_item_name(cJSON_GetArrayItem(segment, k), keys, &n, mp) || n.pid != pid ||
        strcmp(n.type, "dir") != 0 || n.deletes)
      continue;
    *found = strcmp(n.label, label) != 0 && util_utf8_strcasecmp(n.label, label) == 0;
  }
  if (*found) return 0;
  CHECK_PTR(kids = apr_array_make(mp, 16, sizeof(state_info_t *)));
  CHECK_RC(state_fetch_remote_kids(tasks->state, static_cast<int64_t>(pid), kids, mp));
  for (int k = 0; k < kids->nelts && !*found; k++) {
    const state_info_t *c = APR_ARRAY_IDX(kids, k, state_info_t *);
    *found = c->label && SI_GET(c, active) > 0 && SI_GET(c, filetype) == SI_FILETYPE_DIR &&
             strcmp(c->label, label) != 0 && util_utf8_strcasecmp(c->label, label) == 0;
  }
  rv = 0;
exit:
  return rv;
}

// Whether the local row an item came from is marked
// STATE_DIRTY_SEEN_REPLACED since the walk built the item: another device
// deleted what it holds, having seen it, where this device moved it from.
static bool tasks_item_held(tasks_t *tasks, const cJSON *item, apr_pool_t *mp) {
  state_info_t l;
  const int64_t id = tasks_item_localid(item);
  memset(&l, 0, sizeof l);
  return id > 0 && state_fetch_local_info_by_id(tasks->state, id, &l, mp) == 0 &&
         SI_GET(&l, dirty) == STATE_DIRTY_SEEN_REPLACED;
}

// Takes item k out of segment: into heldback when given, else it is dropped.
static void tasks_hold_back_item(cJSON *segment, int k, cJSON *heldback) {
  cJSON *item = cJSON_DetachItemFromArray(segment, k);
  if (heldback)
    cJSON_AddItemToArray(heldback, item);
  else
    cJSON_Delete(item);
}

// Holds back the new items of segment named exactly as a listed loser of a
// name clash with no live item of exactly its name here (as the winner of a
// clash of exactly one name is): the item would land on the loser, which
// this device never held. It waits until the loser comes down (its winner
// gone) and meets it here. *held counts the items held back.
static int tasks_hold_back_clash_loser_names(tasks_t *tasks, cJSON *segment, const opt_keys_t *keys,
                                             cJSON *heldback, int *held, apr_pool_t *mp) {
  int rv = 1;
  for (int k = cJSON_GetArraySize(segment) - 1; k >= 0; k--) {
    tasks_item_name_t n;
    int loser = 0, exists = 0;
    if (!tasks_item_name(cJSON_GetArrayItem(segment, k), keys, &n, mp)) continue;
    if (n.deletes || strcmp(n.type, "leaveshare") == 0) continue;
    CHECK_RC(state_clash_loser_named(tasks->state, static_cast<int64_t>(n.pid), n.label, &loser, mp));
    if (!loser) continue;
    state_info_t live;
    memset(&live, 0, sizeof live);
    CHECK_RC(state_fetch_active_remote_by_pid_and_label(tasks->state, static_cast<int64_t>(n.pid), n.label, &live,
                                                        &exists, mp));
    if (exists) continue;
    LOG("`%s` (remote folder %lld) is the name of a listed item left out of a name clash: held back until it "
        "comes down",
        n.label, static_cast<long long>(n.pid));
    tasks_hold_back_item(segment, k, heldback);
    (*held)++;
  }
  rv = 0;
exit:
  return rv;
}

// Holds back the deletions of segment whose name stands for more than one
// live item of its folder at the service (another device moved an item in
// beside the one deleted here, under exactly its name): the service takes
// one of them by name, maybe one this device never meant to delete. The
// deletion waits until the walk has set the other one aside. *held counts
// the items held back.
static int tasks_hold_back_ambiguous_deletions(tasks_t *tasks, cJSON *segment, const opt_keys_t *keys,
                                               cJSON *heldback, int *held, apr_pool_t *mp) {
  int rv = 1;
  for (int k = cJSON_GetArraySize(segment) - 1; k >= 0; k--) {
    tasks_item_name_t n;
    int count = 0;
    if (!tasks_item_name(cJSON_GetArrayItem(segment, k), keys, &n, mp) || !n.deletes) continue;
    CHECK_RC(state_remote_count_live_named(tasks->state, static_cast<int64_t>(n.pid), n.label, &count, mp));
    if (count < 2) continue;
    LOG("`%s` (remote folder %lld) names %d live items at the service: its deletion held back until one is left",
        n.label, static_cast<long long>(n.pid), count);
    tasks_hold_back_item(segment, k, heldback);
    (*held)++;
  }
  rv = 0;
exit:
  return rv;
}

// Holds back the items of segment whose name (or anything below a folder
// they delete) another device changed after history position `since`, the
// one they were built on; this device's own changes that came back since (an
// earlier slot of the same flush) are none. The old spelling of a folder
// renamed here in case only is no item to hold back: it goes with its new
// one, else the service holds both, and what this device did not see below
// it comes back as its own deletion's, into the new one. A new item whose
// copy here the look found to hold what another device deleted, having seen
// it, where this device moved it from is held back too. *held counts the
// items held back.
static int tasks_hold_back_changed_since(tasks_t *tasks, cJSON *segment, const opt_keys_t *keys, int64_t since,
                                         cJSON *heldback, int *held, apr_pool_t *mp) {
  int rv = 1;
  for (int k = cJSON_GetArraySize(segment) - 1; k >= 0; k--) {
    tasks_item_name_t n;
    int changed = 0;
    bool renamed = false;
    if (!tasks_item_name(cJSON_GetArrayItem(segment, k), keys, &n, mp)) continue;
    const bool leave = strcmp(n.type, "leaveshare") == 0;
    const bool tree = leave || (strcmp(n.type, "dir") == 0 && n.deletes);
    // Such a copy goes here in the next round instead of up.
    if (!n.deletes && !leave && tasks_item_held(tasks, cJSON_GetArrayItem(segment, k), mp)) {
      LOG("`%s` (remote folder %lld) was deleted by another device where this device moved it from: held back",
          n.label, static_cast<long long>(n.pid));
      tasks_hold_back_item(segment, k, heldback);
      (*held)++;
      continue;
    }
    CHECK_RC(state_remote_changed_unseen_since(tasks->state, static_cast<int64_t>(n.pid), n.label, tree, since,
                                               &changed, mp));
    if (!changed) continue;
    if (tree && !leave) CHECK_RC(tasks_new_spelling_of(tasks, segment, keys, n.pid, n.label, &renamed, mp));
    if (renamed) {
      LOG("`%s` (remote folder %lld) changed at the service since it was renamed here in case only: deleted with "
          "what this device did not see put back into the new spelling",
          n.label, static_cast<long long>(n.pid));
      continue;
    }
    LOG("`%s` (remote folder %lld) changed at the service since this change was made: held back for the next round",
        n.label, static_cast<long long>(n.pid));
    tasks_hold_back_item(segment, k, heldback);
    (*held)++;
  }
  rv = 0;
exit:
  return rv;
}

// The one way a put of changes goes. The items of segment were built on
// history position `since`: the history is read first (a look), the items
// another device changed since are held back (see above), and what is left
// is sent in one put round trip that is given up (*givenup 1, the round trip
// failed) unless answered within STATE_SEEN_PUT_DEADLINE of the start of the
// look's last page request. Items held back go into heldback when given
// (else they are dropped) and ask for another round. prog: the progress
// entry the put shows in (the flush's slots), or null. 0 when the put was
// answered (*rejected 1: refused for now) or nothing was left to send; 1
// when the history could not be read (logged, nothing sent) or the put
// failed.
static int tasks_look_then_put(tasks_t *tasks, cJSON *segment, int64_t since, tasks_putprog_t *prog,
                               cJSON *heldback, int *rejected, int *givenup, apr_array_header_t *errors,
                               apr_pool_t *mp) {
  int rv = 1, held = 0;
  int64_t after = 0;
  apr_time_t lastasked = 0;
  opt_keys_t keys;
  tasks_status_t *st = tasks->status;
  *rejected = 0;
  *givenup = 0;
  if (tasks->calls.put_look(tasks->put, &lastasked, mp) != 0 ||
      state_fetch_lasthistid(tasks->state, &after, nullptr, -1, mp) != 0) {
    LOG("the history could not be read before %d changes: they wait for the next round",
        cJSON_GetArraySize(segment));
    return 1;
  }
  CHECK_RC(opt_copy_keys(&keys, tasks->defaults));
  CHECK_RC(tasks_hold_back_clash_loser_names(tasks, segment, &keys, heldback, &held, mp));
  CHECK_RC(tasks_hold_back_ambiguous_deletions(tasks, segment, &keys, heldback, &held, mp));
  if (after > since) CHECK_RC(tasks_hold_back_changed_since(tasks, segment, &keys, since, heldback, &held, mp));
  if (held > 0) CHECK_RC(tasks_set_reconflag(tasks, RECON_CONTINUE));
  if (cJSON_GetArraySize(segment) == 0) return 0;
  if (prog) {
    const int n = cJSON_GetArraySize(segment);
    tasks_stamp_store(&st->indexremote.stamp, TASKS_NOW());
    snprintf(st->indexremote.msg2, sizeof st->indexremote.msg2, "sending %d changes", n);
    tasks_stamp_store(&prog->stamp, TASKS_NOW());
    TASKS_STORE(prog->items, n);
    TASKS_STORE(prog->sending, 1);
    TASKS_STORE(prog->segments, TASKS_LOAD(prog->segments) + 1);
  }
  CHECK_RC(tasks->calls.put_send_changes_by(tasks->put, segment, lastasked + STATE_SEEN_PUT_DEADLINE, rejected,
                                            givenup, errors, prog ? tasks_put_prog : nullptr, prog, mp));
  rv = 0;
exit:
  if (prog) {
    tasks_stamp_store(&st->indexremote.stamp, 0);
    tasks_stamp_store(&prog->stamp, TASKS_NOW());
    TASKS_STORE(prog->sending, 0);
  }
  return rv;
}

// ---- content deleted unseen ----

// Content this device's own deletion took without having seen it (rows
// marked by the page writer) goes back under its name: a dedup item of the
// blob the service still holds, so nothing is uploaded. A folder that went
// with it is made again under its old name first, one level a round trip, and
// so is a folder the deletion took that this device never had. What comes
// back (folders and files) is marked dirty so that it is placed here too.
// Each put looks first, as every put does: an item whose name another device
// took meanwhile is held back, and built again at once on what the look
// brought (a free name, the folder now there). A mark stays when a round
// trip fails or is given up, for the next flush.
static int tasks_put_back_unseen(tasks_t *tasks, apr_pool_t *mp) {
  int rv = 1, rejected = 0, givenup = 0, queued = 0, exists = 0;
  int64_t into = 0, since = 0;
  apr_array_header_t *rows = nullptr, *sent = nullptr, *intos = nullptr, *names = nullptr, *mkdirs = nullptr,
                     *errors = nullptr;
  cJSON *items = nullptr, *heldback = nullptr;
  opt_keys_t keys;
  const int64_t own = tasks->defaults ? tasks->defaults->deviceid : 0;
  CHECK_RC(opt_copy_keys(&keys, tasks->defaults));
  for (int round = 0; round <= STATE_PLACE_DEPTH_MAX; round++) {
    int made = 0;
    cJSON_Delete(items);
    cJSON_Delete(heldback);
    items = heldback = nullptr;
    // The position the items are built on: the look before the put meets
    // what lands after it.
    CHECK_RC(state_fetch_lasthistid(tasks->state, &since, nullptr, -1, mp));
    CHECK_PTR(rows = apr_array_make(mp, 8, sizeof(state_info_t *)));
    CHECK_RC(state_fetch_remote_unseen_deletions(tasks->state, rows, mp));
    if (rows->nelts == 0) break;
    CHECK_PTR(items = cJSON_CreateArray());
    CHECK_PTR(heldback = cJSON_CreateArray());
    CHECK_PTR(sent = apr_array_make(mp, rows->nelts, sizeof(state_info_t *)));
    CHECK_PTR(intos = apr_array_make(mp, rows->nelts, sizeof(int64_t)));
    CHECK_PTR(names = apr_array_make(mp, rows->nelts, sizeof(const char *)));
    CHECK_PTR(mkdirs = apr_array_make(mp, 4, sizeof(state_info_t *)));
    for (int k = 0; k < rows->nelts; k++) {
      const state_info_t *ri = APR_ARRAY_IDX(rows, k, const state_info_t *);
      const char *as = nullptr;
      CHECK_RC(tasks_put_back_item(tasks, ri, items, mkdirs, &queued, &into, &as, mp));
      if (queued == 1) {
        APR_ARRAY_PUSH(sent, const state_info_t *) = ri;
        APR_ARRAY_PUSH(intos, int64_t) = into;
        APR_ARRAY_PUSH(names, const char *) = as;
      } else if (queued == 0) {
        CHECK_RC(state_update_remote_dirty_by_id(tasks->state, SI_GET(ri, id), 0, mp));
      }
    }
    if (cJSON_GetArraySize(items) == 0) break;
    CHECK_PTR(errors = apr_array_make(mp, cJSON_GetArraySize(items) + 1, sizeof(put_error_t)));
    CHECK_RC(tasks_look_then_put(tasks, items, since, nullptr, heldback, &rejected, &givenup, errors, mp));
    if (rejected) break;
    for (int k = 0; k < sent->nelts; k++) {
      const state_info_t *ri = APR_ARRAY_IDX(sent, k, const state_info_t *);
      state_info_t live;
      memset(&live, 0, sizeof live);
      const char *as = APR_ARRAY_IDX(names, k, const char *);
      into = APR_ARRAY_IDX(intos, k, int64_t);
      // Its name was taken meanwhile: the mark stays for the next flush.
      if (tasks_items_name(heldback, &keys, into, as, mp)) continue;
      CHECK_RC(state_fetch_active_remote_by_pid_and_label(tasks->state, into, as, &live, &exists, mp));
      if (exists && SI_GET(&live, eventdeviceid) == own && SI_GET(&live, shortdigest) == SI_GET(ri, shortdigest)) {
        LOG("`%s` was another device's version that this device deleted unseen: put back as `%s`, item %lld",
            ri->label, as, static_cast<long long>(SI_GET(&live, id)));
        CHECK_RC(state_update_remote_dirty_by_id(tasks->state, SI_GET(&live, id), 1, mp));
      } else {
        LOG("`%s` (remote %lld) could not be put back", ri->label, static_cast<long long>(SI_GET(ri, id)));
      }
      CHECK_RC(state_update_remote_dirty_by_id(tasks->state, SI_GET(ri, id), 0, mp));
    }
    for (int k = 0; k < mkdirs->nelts; k++) {
      const state_info_t *m = APR_ARRAY_IDX(mkdirs, k, const state_info_t *);
      state_info_t live;
      memset(&live, 0, sizeof live);
      if (tasks_items_name(heldback, &keys, SI_GET(m, pid), m->label, mp)) continue;
      CHECK_RC(state_fetch_active_remote_by_pid_and_label(tasks->state, SI_GET(m, pid), m->label, &live, &exists, mp));
      if (!exists || SI_GET(&live, filetype) != SI_FILETYPE_DIR) {
        LOG("`%s` could not be made again in remote folder %lld for content put back", m->label,
            static_cast<long long>(SI_GET(m, pid)));
        continue;
      }
      LOG("`%s` made again as remote folder %lld, for content put back into it", m->label,
          static_cast<long long>(SI_GET(&live, id)));
      CHECK_RC(state_update_remote_dirty_by_id(tasks->state, SI_GET(&live, id), 1, mp));
      made++;
    }
    // Files waiting for a folder go on only while folders come.
    if (made == 0 && cJSON_GetArraySize(heldback) == 0) break;
  }
  rv = 0;
exit:
  cJSON_Delete(items);
  cJSON_Delete(heldback);
  return rv;
}

// ---- the slots ----

int tasks_flush_segment(tasks_t *tasks, cJSON *segment, int *givenup, apr_pool_t *mp) {
  int rv = 1, rejected = 0;
  const int n = cJSON_GetArraySize(segment);
  apr_array_header_t *errors = nullptr, *todo = nullptr, *retry = nullptr;
  apr_hash_t *failed = nullptr;
  const cJSON *item = nullptr;

  *givenup = 0;
  CHECK_PTR(errors = apr_array_make(mp, TASKS_FLUSH_ERRORS, sizeof(put_error_t)));
  if (tasks_look_then_put(tasks, segment, tasks->builton, &tasks->status->putprog, nullptr, &rejected, givenup,
                          errors, mp) != 0) {
    if (*givenup) {
      // A slow link still gets through: the next rounds send smaller slots.
      if (tasks_putslot_size(tasks) > 1) tasks->putslothalvings++;
      LOG("%d changes were not answered within %lld s of the look before them: given up, sent again after a new "
          "look; a put carries at most %d changes now",
          n, static_cast<long long>(STATE_SEEN_PUT_DEADLINE / APR_USEC_PER_SEC), tasks_putslot_size(tasks));
      CHECK_RC(tasks_set_reconflag(tasks, RECON_CONTINUE));
    }
    goto exit;
  }
  if (cJSON_GetArraySize(segment) == 0) return 0;
  if (tasks->putslothalvings > 0) tasks->putslothalvings--;
  // A refused request changes no row: the next round grafts the items again.
  if (rejected) return 0;

  // A slot holds up to putsendlimit items and the reply up to 2000 errors:
  // the failed ids go into a hash, not a nested loop.
  CHECK_PTR(failed = apr_hash_make(mp));
  for (int i = 0; i < errors->nelts; i++) {
    const put_error_t *e = &APR_ARRAY_IDX(errors, i, put_error_t);
    apr_hash_set(failed, &e->localid, sizeof e->localid, e);
  }
  CHECK_PTR(todo = apr_array_make(mp, TASKS_FLUSH_IDS, sizeof(apr_int64_t)));
  CHECK_PTR(retry = apr_array_make(mp, TASKS_FLUSH_IDS, sizeof(apr_int64_t)));
  cJSON_ArrayForEach(item, segment) {
    int64_t id = tasks_item_localid(item);
    if (id <= 0) continue;
    if (apr_hash_get(failed, &id, sizeof id)) {
      APR_ARRAY_PUSH(retry, apr_int64_t) = id;
    } else if (tasks_overtaken(tasks, id, mp)) {
      LOG_IF(VERBOSE_STATE, "local %lld: another device changed the file after this put, kept for the conflict check",
             static_cast<long long>(id));
      CHECK_RC(state_update_local_dirty_by_id(tasks->state, id, STATE_DIRTY_OVERTAKEN, mp));
    } else {
      APR_ARRAY_PUSH(todo, apr_int64_t) = id;
    }
  }
  CHECK_RC(tasks_purge_invalid_dedups(tasks, errors, mp));
  CHECK_RC(state_delay_next_local_attempt_list(tasks->state, retry, mp));
  CHECK_RC(state_mark_local_clean_if_nondir_list(tasks->state, todo, mp));
  if (tasks_put_back_unseen(tasks, mp) != 0) LOG("putting back content deleted unseen failed: tried again later");
  rv = 0;
exit:
  return rv;
}

int tasks_flush(tasks_t *tasks, apr_pool_t *mp) {
  tasks_status_t *st = tasks->status;
  apr_pool_t *sub = nullptr;
  apr_array_header_t *slots = tasks->putslots;
  int total = 0, sent = 0, segments = 0, givenup = 0;
  char msg[sizeof st->indexremote.msg1];

  if (!st) {
    // Every engine has a block (a private one when the shared file cannot
    // be mapped); this only guards against a half-made engine.
    LOG("SHM_STATUS is NULL");
    return 1;
  }
  apr_status_t ast = apr_pool_create(&sub, mp);
  if (ast != APR_SUCCESS) {
    LOG_APR(ast, "(%s) failed", "apr_pool_create(&sub, mp)");
    tasks_phase_text(st->indexremote.msg1, sizeof st->indexremote.msg1, "-");
    tasks_stamp_store(&st->flushprog.stamp, 0);
    return 1;
  }
  total = tasks_num_pending(tasks);
  tasks_stamp_store(&st->flushprog.stamp, TASKS_NOW());
  TASKS_STORE(st->flushprog.total, total);
  TASKS_STORE(st->flushprog.sent, 0);

  // The refills between slots never add slots; the count is still read
  // afresh on every step.
  for (int i = 0; i < slots->nelts; i++) {
    apr_time_t start = TASKS_NOW();
    int nslots = slots->nelts;
    snprintf(msg, sizeof msg, "batch %d of %d", i + 1, nslots);
    tasks_phase_text(st->indexremote.msg1, sizeof st->indexremote.msg1, msg);

    // A copy: the refills may not move the array, but nothing here relies
    // on that.
    tasks_putslot_t slot = APR_ARRAY_IDX(slots, i, tasks_putslot_t);
    // A failed slot does not stop the flush; its rows stay dirty. One given
    // up at its deadline does: the rest go in the next round, in smaller
    // slots.
    if (slot.js && cJSON_GetArraySize(slot.js) > 0) {
      tasks_flush_segment(tasks, slot.js, &givenup, sub);
      segments++;
    }

    sent += slot.num;
    tasks_stamp_store(&st->flushprog.stamp, TASKS_NOW());
    TASKS_STORE(st->flushprog.total, total);
    TASKS_STORE(st->flushprog.sent, sent);

    tasks_refill_upload_queues(tasks, sub);
    tasks_refill_download_queues(tasks, sub);

    LOG_IF(VERBOSE_STATE, "== put: batch %d/%d, items %d, time %.3fs", i + 1, nslots, slot.num,
           static_cast<double>(TASKS_NOW() - start) / 1e6);
    if (slot.nummkdir) LOG("   mkdir:  %d", slot.nummkdir);
    if (slot.numdelete) LOG("   delete: %d", slot.numdelete);
    if (slot.numdedup) LOG("   dedup:  %d", slot.numdedup);
    if (slot.numwhole) LOG("   whole:  %d", slot.numwhole);
    if (slot.numleaveshare) LOG("   detach: %d", slot.numleaveshare);
    apr_pool_clear(sub);
    if (givenup) {
      if (i + 1 < slots->nelts) LOG("the other %d batches wait for the next round", slots->nelts - i - 1);
      break;
    }
  }
  // Content still waiting to be put back (its last try failed) is tried at
  // every flush, also one that has nothing else to send.
  if (segments == 0 && !givenup && tasks_put_back_unseen(tasks, sub) != 0)
    LOG("putting back content deleted unseen failed: tried again later");
  tasks_phase_text(st->indexremote.msg1, sizeof st->indexremote.msg1, "-");
  apr_pool_destroy(sub);
  return 0;
}
