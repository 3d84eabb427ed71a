// The local graft: what one dirty local item means for the service. A new
// folder, a file, a deletion or leaving a share becomes a change item in the
// current put slot; content the service lacks becomes an upload request; an
// item that differs from its row gets its folder rescanned. Nothing here
// deletes or changes a local file, but for a new item that holds what
// another device deleted having seen it, where this device moved it from: it
// goes through the remote graft's removal.
#include <apr_hash.h>
#include <apr_strings.h>
#include <cjson/cJSON.h>
#include <strings.h>

#include <algorithm>
#include <cstring>

#include "base/log.h"
#include "base/util.h"
#include "base/util_digest.h"
#include "base/util_format.h"
#include "crypto/encrypt.h"
#include "platform.h"
#include "put/put.h"
#include "recon/recon_listing.h"
#include "recon/recon_subtree.h"
#include "recon/recon_todo.h"
#include "state/state_local.h"
#include "state/state_remote.h"
#include "state/state_seen.h"
#include "state/state_share.h"
#include "tasks/tasks.h"
#include "transfer/upload_record.h"

tasks_graftl_calls_t TASKS_GRAFTL_CALLS = {tasks_graft_remote, tasks_file_inuse, tasks_quick_digest,
                                           platform_has_evicted_placeholder};

// Most deletions one graft queues for a remote folder tree; the rest follow
// in later rounds.
static int tasks_delete_limit(tasks_t *tasks) {
  const int64_t limit = static_cast<int64_t>(TASKS_LOAD(tasks->defaults->putsendlimit)) * 80;
  return static_cast<int>(std::min<int64_t>(std::max<int64_t>(limit, 0), 10000));
}

static bool tasks_digest_set(const state_info_t *i) { return SI_VALID(i, digest) && i->digest && *i->digest; }

// ---- queueing ----

int tasks_queue_remotedir(tasks_t *tasks, const state_info_t *li, const state_info_t *rpi, const char *path,
                          apr_pool_t *mp) {
  int rv = 1;
  tasks_putslot_t *slot = nullptr;
  int64_t shareid = 0;
  // A folder without a readable info file is no share root of its own.
  if (util_parse_infofile(*path ? path : ".", tasks->defaults->zelvoinfofilename, &shareid, mp) != 0) shareid = 0;
  CHECK_RC(tasks_putslot_for_item(tasks, &slot));
  CHECK_RC(put_push_mkdir_json(tasks->put, slot->js, rpi, li, shareid, mp));
  slot->num++;
  slot->nummkdir++;
  rv = 0;
exit:
  return rv;
}

int tasks_queue_delete(tasks_t *tasks, const state_info_t *li, const state_info_t *ri, apr_pool_t *mp) {
  int rv = 1;
  tasks_putslot_t *slot = nullptr;
  CHECK_RC(tasks_putslot_for_item(tasks, &slot));
  CHECK_RC(put_push_delete_json(tasks->put, slot->js, ri, li, mp));
  slot->num++;
  slot->numdelete++;
  rv = 0;
exit:
  return rv;
}

int tasks_queue_delete_list(tasks_t *tasks, const apr_array_header_t *infos, apr_pool_t *mp) {
  int rv = 1;
  for (int k = 0; k < infos->nelts; k++) {
    const state_info_t *ri = APR_ARRAY_IDX(infos, k, const state_info_t *);
    CHECK_RC(tasks_queue_delete(tasks, nullptr, ri, mp));
  }
  rv = 0;
exit:
  return rv;
}

int tasks_queue_leaveshare_list(tasks_t *tasks, const apr_array_header_t *infos, apr_pool_t *mp) {
  int rv = 1;
  for (int k = 0; k < infos->nelts; k++) {
    const state_info_t *ri = APR_ARRAY_IDX(infos, k, const state_info_t *);
    tasks_putslot_t *slot = nullptr;
    CHECK_RC(tasks_putslot_for_item(tasks, &slot));
    CHECK_RC(put_prepend_leaveshare_json(tasks->put, slot->js, ri, mp));
    slot->num++;
    slot->numleaveshare++;
  }
  rv = 0;
exit:
  return rv;
}

int tasks_queue_dedup(tasks_t *tasks, const state_info_t *li, const state_info_t *rpi, const put_dedup_t *dedup,
                      apr_pool_t *mp) {
  int rv = 1;
  tasks_putslot_t *slot = nullptr;
  CHECK_RC(tasks_putslot_for_item(tasks, &slot));
  CHECK_RC(put_push_dedup_file_json(tasks->put, slot->js, dedup, rpi, li, mp));
  slot->num++;
  slot->numdedup++;
  rv = 0;
exit:
  return rv;
}

// A saved upload record into the current slot, by its type. The record is
// found by content and may have been saved for another file of it (or for
// this one before a conflict rename touched it): the time sent is the local
// file's own, so that every device places the file with the time it has here.
static int tasks_queue_putctx(tasks_t *tasks, const put_file_t *putctx, const state_info_t *li,
                              const state_info_t *rpi, apr_pool_t *mp) {
  int rv = 1;
  tasks_putslot_t *slot = nullptr;
  put_file_t *rec = nullptr;
  if (putctx->type != PUT_FILE_TYPE_WHOLE && putctx->type != PUT_FILE_TYPE_DEDUP) {
    LOG("should not get here %d", putctx->type);
    goto exit;
  }
  CHECK_PTR(rec = static_cast<put_file_t *>(apr_pmemdup(mp, putctx, sizeof *putctx)));
  CHECK_RC(tasks_putslot_for_item(tasks, &slot));
  if (rec->type == PUT_FILE_TYPE_WHOLE) {
    rec->data.whole.finfo.mtime = SI_GET(li, mtime);
    CHECK_RC(put_push_whole_file_json(tasks->put, slot->js, &rec->data.whole, rpi, li, mp));
    slot->numwhole++;
  } else {
    rec->data.dedup.finfo.mtime = SI_GET(li, mtime);
    CHECK_RC(put_push_dedup_file_json(tasks->put, slot->js, &rec->data.dedup, rpi, li, mp));
    slot->numdedup++;
  }
  slot->num++;
  rv = 0;
exit:
  return rv;
}

// ---- content ----

static int tasks_copy_text(char *field, size_t size, const char *value, const char *what) {
  if (!value || strlen(value) >= size) {
    LOG("blob %s does not fit its field (%d bytes)", what, value ? static_cast<int>(strlen(value)) : -1);
    return 1;
  }
  memcpy(field, value, strlen(value) + 1);
  return 0;
}

static int tasks_dedup_keys(tasks_t *tasks, const state_info_t *blob, put_dedup_t *dedup, apr_pool_t *mp);

int tasks_can_dedup(tasks_t *tasks, const state_info_t *li, put_dedup_t *dedup, apr_pool_t *mp) {
  apr_array_header_t *dups = nullptr;
  const state_info_t *blob = nullptr;
  apr_finfo_t finfo;
  uint32_t now = 0;
  if (!tasks_digest_set(li)) {
    LOG("digest for lid %lld is empty", static_cast<long long>(SI_GET(li, id)));
    return 0;
  }
  if (!(dups = apr_array_make(mp, 20, sizeof(state_info_t *)))) return 0;
  if (state_fetch_blobs_by_digest(tasks->state, dups, li->digest, mp) != 0) {
    LOG("state_fetch_blobs_by_digest for lid %lld failed", static_cast<long long>(SI_GET(li, id)));
    return 0;
  }
  if (dups->nelts == 0) return 0;
  // The blob taken changes with the second, so no one blob carries every dedup.
  now = static_cast<uint32_t>(apr_time_sec(TASKS_NOW()));
  blob = APR_ARRAY_IDX(dups, static_cast<int>(now % static_cast<uint32_t>(dups->nelts)), const state_info_t *);

  memset(dedup, 0, sizeof *dedup);
  memset(&finfo, 0, sizeof finfo);
  finfo.mtime = SI_GET(li, mtime);
  finfo.device = static_cast<apr_dev_t>(SI_GET(li, device));
  finfo.inode = static_cast<apr_ino_t>(SI_GET(li, inode));
  finfo.filetype = static_cast<apr_filetype_e>(SI_GET(li, filetype));
  finfo.size = SI_GET(li, size);
  finfo.valid = APR_FINFO_MTIME | APR_FINFO_SIZE | APR_FINFO_DEV | APR_FINFO_INODE | APR_FINFO_TYPE;
  upload_record_finfo(&dedup->finfo, &finfo);
  dedup->size = SI_GET(li, size);
  dedup->id = SI_GET(li, id);
  return tasks_dedup_keys(tasks, blob, dedup, mp);
}

// The blob's ids, keys and digest into dedup; 1, or 0 when a key does not
// open or a text does not fit.
static int tasks_dedup_keys(tasks_t *tasks, const state_info_t *blob, put_dedup_t *dedup, apr_pool_t *mp) {
  const char *sharekey = nullptr, *datakey = nullptr;
  dedup->blobsize = SI_GET(blob, blobsize);
  dedup->blobid = SI_GET(blob, blobid);
  if (!SI_VALID(blob, sharekey) || put_decrypt_sharekey(tasks->put, &sharekey, blob->sharekey, mp) != 0) {
    LOG("cannot decrypt the share key of blob %lld: no dedup", static_cast<long long>(dedup->blobid));
    return 0;
  }
  if (!SI_VALID(blob, datakey) || util_decrypt_datakey(&datakey, blob->datakey, sharekey, mp) != 0) {
    LOG("cannot decrypt the data key of blob %lld: no dedup", static_cast<long long>(dedup->blobid));
    return 0;
  }
  if (tasks_copy_text(dedup->datakey, sizeof dedup->datakey, datakey, "data key") != 0 ||
      tasks_copy_text(dedup->cachekey, sizeof dedup->cachekey, SI_VALID(blob, cachekey) ? blob->cachekey : nullptr,
                      "cache key") != 0 ||
      tasks_copy_text(dedup->digest, sizeof dedup->digest, SI_VALID(blob, digest) ? blob->digest : nullptr,
                      "digest") != 0)
    return 0;
  return 1;
}

// Whether mkdirs already holds a folder of that name into that parent.
static bool tasks_mkdir_queued(const apr_array_header_t *mkdirs, int64_t pid, const char *label) {
  for (int k = 0; k < mkdirs->nelts; k++) {
    const state_info_t *m = APR_ARRAY_IDX(mkdirs, k, const state_info_t *);
    if (SI_GET(m, pid) == pid && strcmp(m->label, label) == 0) return true;
  }
  return false;
}

// *exists 1 with *folder filled when folder pid holds a live remote folder
// whose name is label but for case.
static int tasks_live_folder_but_for_case(tasks_t *tasks, int64_t pid, const char *label, state_info_t *folder,
                                          int *exists, apr_pool_t *mp) {
  int rv = 1;
  apr_array_header_t *kids = nullptr;
  *exists = 0;
  CHECK_PTR(kids = apr_array_make(mp, 16, sizeof(state_info_t *)));
  CHECK_RC(state_fetch_remote_kids(tasks->state, pid, kids, mp));
  for (int k = 0; k < kids->nelts && !*exists; k++) {
    const state_info_t *c = APR_ARRAY_IDX(kids, k, state_info_t *);
    if (SI_GET(c, active) <= 0 || SI_GET(c, filetype) != SI_FILETYPE_DIR || !c->label ||
        util_utf8_strcasecmp(c->label, label) != 0)
      continue;
    *folder = *c;
    *exists = 1;
  }
  rv = 0;
exit:
  return rv;
}

// The live folder that stands for remote folder folderid: itself, or, when it
// was deleted, the live folder of its name in the place of its own folder,
// found the same way up to a live one (*found 1, *place filled). When a
// deleted folder's name is free there, its mkdir goes into items and mkdirs
// and *found is 0: the place is known after that round trip. *found is -1
// (logged) when a file holds the name or a parent row is no longer known.
static int tasks_put_back_place(tasks_t *tasks, int64_t folderid, state_info_t *place, int *found, cJSON *items,
                                apr_array_header_t *mkdirs, apr_pool_t *mp) {
  int rv = 1, exists = 0;
  apr_array_header_t *gone = nullptr;
  state_info_t *cur = nullptr, *live = nullptr, *m = nullptr;
  cJSON *item = nullptr;
  *found = -1;
  // The deleted folders from the nearest up, to the first live one.
  CHECK_PTR(gone = apr_array_make(mp, 4, sizeof(state_info_t *)));
  for (int64_t id = folderid;; id = SI_GET(cur, pid)) {
    CHECK_PTR(cur = static_cast<state_info_t *>(apr_pcalloc(mp, sizeof *cur)));
    if (gone->nelts > STATE_PLACE_DEPTH_MAX || state_fetch_remote_info_by_id(tasks->state, id, cur, mp) != 0) {
      LOG("remote folder %lld is no longer known: nothing is put back into it", static_cast<long long>(folderid));
      rv = 0;
      goto exit;
    }
    if (SI_GET(cur, filetype) == SI_FILETYPE_DIR) break;
    if (SI_GET(cur, active) > 0 || !SI_VALID(cur, label) || !cur->label || !*cur->label) {
      LOG("remote %lld is no folder: nothing is put back into it", static_cast<long long>(id));
      rv = 0;
      goto exit;
    }
    APR_ARRAY_PUSH(gone, state_info_t *) = cur;
  }
  live = cur;
  // Down again: each deleted folder stands for the live one of its name in
  // its folder's place (a folder of its name but for case: renamed in case
  // only, and a second spelling would be its twin), made there when the
  // name is free.
  for (int k = gone->nelts - 1; k >= 0; k--) {
    const char *label = APR_ARRAY_IDX(gone, k, state_info_t *)->label;
    CHECK_PTR(cur = static_cast<state_info_t *>(apr_pcalloc(mp, sizeof *cur)));
    CHECK_RC(state_fetch_active_remote_by_pid_and_label(tasks->state, SI_GET(live, id), label, cur, &exists, mp));
    if (!exists) CHECK_RC(tasks_live_folder_but_for_case(tasks, SI_GET(live, id), label, cur, &exists, mp));
    if (exists && SI_GET(cur, filetype) == SI_FILETYPE_DIR) {
      live = cur;
      continue;
    }
    if (exists) {
      LOG("`%s` (remote %lld) holds a file now: nothing is put back into the folder of that name", label,
          static_cast<long long>(SI_GET(cur, id)));
      rv = 0;
      goto exit;
    }
    *found = 0;
    if (tasks_mkdir_queued(mkdirs, SI_GET(live, id), label)) {
      rv = 0;
      goto exit;
    }
    CHECK_PTR(m = static_cast<state_info_t *>(apr_pcalloc(mp, sizeof *m)));
    SI_SET(m, pid, SI_GET(live, id));
    SI_SET(m, label, label);
    CHECK_RC(put_make_mkdir_json(tasks->put, &item, live, m, 0, mp));
    cJSON_AddItemToArray(items, item);
    APR_ARRAY_PUSH(mkdirs, state_info_t *) = m;
    rv = 0;
    goto exit;
  }
  *place = *live;
  *found = 1;
  rv = 0;
exit:
  return rv;
}

int tasks_put_back_item(tasks_t *tasks, const state_info_t *ri, cJSON *items, apr_array_header_t *mkdirs,
                        int *queued, int64_t *into, const char **as, apr_pool_t *mp) {
  int rv = 1, exists = 0, found = 0;
  state_info_t parent, live, li;
  put_dedup_t *dedup = nullptr;
  cJSON *item = nullptr;
  const char *label = SI_VALID(ri, label) && ri->label ? ri->label : "";
  *queued = 0;
  *into = 0;
  *as = label;
  if (!*label) return 0;
  memset(&parent, 0, sizeof parent);
  memset(&live, 0, sizeof live);
  if (SI_GET(ri, origfiletype) == SI_FILETYPE_DIR) {
    // A folder comes back as the place of its name, the folders above it
    // first; once it stands there is nothing more to send for it.
    CHECK_RC(tasks_put_back_place(tasks, SI_GET(ri, id), &parent, &found, items, mkdirs, mp));
    if (found < 0)
      LOG("`%s` (remote folder %lld) stays deleted: it cannot be made again", label,
          static_cast<long long>(SI_GET(ri, id)));
    *queued = found == 0 ? 2 : 0;
    rv = 0;
    goto exit;
  }
  // A folder that went with the file comes back under its old name first.
  CHECK_RC(tasks_put_back_place(tasks, SI_GET(ri, pid), &parent, &found, items, mkdirs, mp));
  if (found <= 0) {
    if (found < 0)
      LOG("`%s` (remote %lld) stays deleted: its folder cannot be made again", label,
          static_cast<long long>(SI_GET(ri, id)));
    *queued = found == 0 ? 2 : 0;
    rv = 0;
    goto exit;
  }
  CHECK_RC(state_fetch_active_remote_by_pid_and_label(tasks->state, SI_GET(&parent, id), label, &live, &exists, mp));
  // The name holds a new item now: the content comes back under a conflict
  // name free in that folder.
  for (int i = 1; exists && i <= 100; i++) {
    const int64_t holder = SI_GET(&live, id);
    CHECK_RC(util_suggest_altname(&label, ri->label, i, tasks->defaults->conflictext, nullptr, mp));
    CHECK_RC(state_fetch_active_remote_by_pid_and_label(tasks->state, SI_GET(&parent, id), label, &live, &exists,
                                                        mp));
    if (!exists)
      LOG("`%s` (remote %lld) is put back as `%s`: the name holds item %lld now", ri->label,
          static_cast<long long>(SI_GET(ri, id)), label, static_cast<long long>(holder));
  }
  if (exists) {
    LOG("`%s` (remote %lld) stays deleted: no free name for it", ri->label, static_cast<long long>(SI_GET(ri, id)));
    rv = 0;
    goto exit;
  }
  CHECK_PTR(dedup = static_cast<put_dedup_t *>(apr_pcalloc(mp, sizeof *dedup)));
  dedup->finfo.mtime = SI_GET(ri, mtime);
  dedup->size = SI_GET(ri, size);
  if (!tasks_dedup_keys(tasks, ri, dedup, mp)) {
    LOG("`%s` (remote %lld) stays deleted: its content's keys do not open", label,
        static_cast<long long>(SI_GET(ri, id)));
    rv = 0;
    goto exit;
  }
  // No local row stands behind the item: the file is placed here only when
  // the service's version comes back.
  memset(&li, 0, sizeof li);
  SI_SET(&li, label, label);
  SI_SET(&li, size, SI_GET(ri, size));
  CHECK_RC(put_make_dedup_file_json(tasks->put, &item, dedup, &parent, &li, mp));
  cJSON_AddItemToArray(items, item);
  *queued = 1;
  *into = SI_GET(&parent, id);
  *as = label;
  rv = 0;
exit:
  return rv;
}

static bool tasks_same_version(const apr_finfo_t *a, const apr_finfo_t *b) {
  const state_file_identity_t x = state_file_identity(a), y = state_file_identity(b);
  return x.device == y.device && x.inode == y.inode && x.mtime == y.mtime && x.size == y.size;
}

int tasks_recal_digest(tasks_t *tasks, const char *path, const state_info_t *li, apr_array_header_t *todo,
                       apr_pool_t *mp) {
  int rv = 1;
  apr_finfo_t before, after;
  const char *digest = nullptr;
  CHECK_RC(util_stat(&before, path, APR_FINFO_NORM, mp));
  CHECK_RC(util_file_digest_stat(&digest, &after, path, mp));
  // The digest belongs to the version read only when nothing changed
  // meanwhile; the rescan then sees the file as it is now.
  if (!tasks_same_version(&before, &after)) {
    LOG("`%s` changed while its digest was computed: nothing stored", path);
    CHECK_RC(state_push_postprocess(todo, PP_LOCAL_RESCAN, SI_GET(li, pid)));
    rv = 0;
    goto exit;
  }
  CHECK_RC(state_replace_digestcache(tasks->state, &before, digest, mp));
  CHECK_RC(state_update_local_shortdigest_by_id(tasks->state, SI_GET(li, id), util_to_shortdigest(digest), mp));
  rv = 0;
exit:
  return rv;
}

// ---- the decision ----

// Rule 1: a live remote folder where the local item is a file or a deletion:
// its tree goes first, in bounded rounds.
static int tasks_graft_remove_remote_tree(tasks_t *tasks, const state_info_t *ri, apr_pool_t *mp) {
  int rv = 1;
  const int max = tasks_delete_limit(tasks);
  apr_array_header_t *todetach = nullptr, *todel = nullptr;
  CHECK_PTR(todetach = apr_array_make(mp, 100, sizeof(state_info_t *)));
  CHECK_RC(state_fetch_active_remote_shareroot_descendents(tasks->state, SI_GET(ri, id), todetach, max, mp));
  CHECK_RC(tasks_queue_leaveshare_list(tasks, todetach, mp));
  CHECK_PTR(todel = apr_array_make(mp, max + 10, sizeof(state_info_t *)));
  CHECK_RC(state_fetch_active_remote_descendents(tasks->state, SI_GET(ri, id), todel, 0, max, mp));
  CHECK_RC(tasks_queue_delete_list(tasks, todel, mp));
  CHECK_RC(tasks_set_reconflag(tasks, RECON_CONTINUE));
  rv = 0;
exit:
  return rv;
}

// Whether this device has seen the remote item as it is: its row clean (in
// step when last walked, or since, moved in place with its folder), or a
// local row at its path that holds it (a folder, or a file of the same
// content; the rows of a folder deleted here stay until the deletion is
// sent).
static bool tasks_remote_seen(tasks_t *tasks, const state_info_t *ri, apr_pool_t *mp) {
  state_info_t l;
  if (SI_GET(ri, dirty) == 0 || SI_GET(ri, dirty) == STATE_DIRTY_MOVED_IN_STEP) return true;
  memset(&l, 0, sizeof l);
  // Path CRC 0 is the sync root's alone: a row without one has no path yet.
  if (!SI_VALID(ri, pathcrc) || SI_GET(ri, pathcrc) == 0 ||
      state_fetch_local_info_by_pathcrc(tasks->state, SI_GET(ri, pathcrc), &l, mp) != 0)
    return false;
  if (SI_GET(ri, filetype) == SI_FILETYPE_DIR) return true;
  return SI_GET(&l, shortdigest) != 0 && SI_GET(&l, shortdigest) == SI_GET(ri, shortdigest);
}

// *seen 1 when remote file ri, another device's and not looked at here, is
// that device's move of a file this device deleted with folder `top`: a
// move goes up as a deletion and a new item, and in the same flush that
// device deleted a file of ri's content below top whose local row here
// names that content. A rename is no new content, whatever its new name; a
// file moved in from elsewhere is no part of what this device deleted.
static int tasks_remote_moved_from_seen(tasks_t *tasks, const state_info_t *ri, const char *top, int *seen,
                                        apr_pool_t *mp) {
  int rv = 1;
  const int64_t own = tasks->defaults ? tasks->defaults->deviceid : 0;
  const size_t n = strlen(top);
  const int64_t content = SI_GET(ri, shortdigest), by = SI_GET(ri, eventdeviceid),
                landed = SI_GET(ri, servtime);
  apr_array_header_t *rows = nullptr;
  *seen = 0;
  if (content == 0 || by == own || SI_GET(ri, filetype) != SI_FILETYPE_FILE) return 0;
  CHECK_PTR(rows = apr_array_make(mp, 8, sizeof(state_info_t *)));
  CHECK_RC(state_fetch_remote_deletions_by(tasks->state, content, by, rows, mp));
  for (int k = 0; k < rows->nelts && !*seen; k++) {
    const state_info_t *g = APR_ARRAY_IDX(rows, k, const state_info_t *);
    const char *was = nullptr;
    state_info_t l;
    memset(&l, 0, sizeof l);
    if (SI_GET(g, servtime) < landed - STATE_SEEN_PUT_TRAVEL || SI_GET(g, servtime) > landed + STATE_SEEN_PUT_TRAVEL)
      continue;
    if (state_fetch_remote_path_by_id(tasks->state, SI_GET(g, id), &was, mp) != 0 || strncmp(was, top, n) != 0 ||
        was[n] != '/' || state_fetch_local_info(tasks->state, was, &l, mp) != 0)
      continue;
    *seen = SI_GET(&l, shortdigest) == content &&
            ((SI_GET(&l, filetype) == SI_FILETYPE_FILE && SI_GET(&l, dirty) == 0) ||
             SI_GET(&l, filetype) == SI_FILETYPE_NOTPRESENT);
    if (*seen)
      LOG_IF(VERBOSE_STATE, "`%s` (remote %lld) is `%s` moved by device %lld: seen here", SI_GET(ri, label),
             static_cast<long long>(SI_GET(ri, id)), was, static_cast<long long>(by));
  }
  rv = 0;
exit:
  return rv;
}

int tasks_graft_remove_seen_tree(tasks_t *tasks, const state_info_t *ri, int *queued, apr_pool_t *mp) {
  int rv = 1, unseen = 0;
  const int max = tasks_delete_limit(tasks);
  apr_array_header_t *all = nullptr, *todel = nullptr, *shares = nullptr, *todetach = nullptr;
  apr_hash_t *kept = nullptr, *going = nullptr;
  const char *top = nullptr;
  *queued = 0;
  CHECK_RC(state_fetch_remote_path_by_id(tasks->state, SI_GET(ri, id), &top, mp));
  CHECK_PTR(kept = apr_hash_make(mp));
  CHECK_PTR(going = apr_hash_make(mp));
  CHECK_PTR(all = apr_array_make(mp, 100, sizeof(state_info_t *)));
  CHECK_PTR(todel = apr_array_make(mp, 100, sizeof(state_info_t *)));
  // Children come before their folder: a folder is kept when something
  // below it is.
  CHECK_RC(state_fetch_active_remote_descendents(tasks->state, SI_GET(ri, id), all, 0, max, mp));
  for (int k = 0; k < all->nelts; k++) {
    state_info_t *d = APR_ARRAY_IDX(all, k, state_info_t *);
    const bool below = apr_hash_get(kept, &d->id, sizeof d->id) != nullptr;
    int seen = !below && tasks_remote_seen(tasks, d, mp) ? 1 : 0;
    if (!below && !seen) CHECK_RC(tasks_remote_moved_from_seen(tasks, d, top, &seen, mp));
    // A folder holds no content: one another device made that holds only
    // what this device had seen (a folder renamed or moved there) goes
    // with it.
    if (!below && !seen && SI_GET(d, filetype) == SI_FILETYPE_DIR)
      seen = apr_hash_get(going, &d->id, sizeof d->id) != nullptr;
    if (below || !seen) {
      if (!below) {
        unseen++;
        LOG_IF(VERBOSE_STATE, "`%s` (remote %lld) came after this folder was deleted here: it stays",
               SI_GET(d, label), static_cast<long long>(SI_GET(d, id)));
      }
      apr_hash_set(kept, &d->pid, sizeof d->pid, d);
      continue;
    }
    // Seen here: its deletion coming back took nothing this device never
    // had, and puts nothing back.
    if (SI_GET(d, dirty) != 0 && SI_GET(d, dirty) != STATE_DIRTY_MOVED_IN_STEP)
      CHECK_RC(state_mark_remote_clean(tasks->state, SI_GET(d, id), mp));
    apr_hash_set(going, &d->pid, sizeof d->pid, d);
    APR_ARRAY_PUSH(todel, state_info_t *) = d;
  }
  if (unseen)
    LOG("`%s` (remote %lld), deleted here: %d items this device never saw stay, %d it had seen go", SI_GET(ri, label),
        static_cast<long long>(SI_GET(ri, id)), unseen, todel->nelts);
  CHECK_PTR(shares = apr_array_make(mp, 4, sizeof(state_info_t *)));
  CHECK_PTR(todetach = apr_array_make(mp, 4, sizeof(state_info_t *)));
  CHECK_RC(state_fetch_active_remote_shareroot_descendents(tasks->state, SI_GET(ri, id), shares, max, mp));
  for (int k = 0; k < shares->nelts; k++) {
    state_info_t *d = APR_ARRAY_IDX(shares, k, state_info_t *);
    bool going = false;
    for (int j = 0; j < todel->nelts && !going; j++) going = APR_ARRAY_IDX(todel, j, state_info_t *)->id == d->id;
    if (going) APR_ARRAY_PUSH(todetach, state_info_t *) = d;
  }
  CHECK_RC(tasks_queue_leaveshare_list(tasks, todetach, mp));
  CHECK_RC(tasks_queue_delete_list(tasks, todel, mp));
  if (todel->nelts > 0) CHECK_RC(tasks_set_reconflag(tasks, RECON_CONTINUE));
  *queued = todel->nelts;
  rv = 0;
exit:
  return rv;
}

int tasks_queue_deletions_at_new_place(tasks_t *tasks, const state_info_t *moved, const char *oldpath, int *queued,
                                       apr_pool_t *mp) {
  int rv = 1;
  const int max = tasks_delete_limit(tasks);
  const char *top = nullptr;
  apr_array_header_t *all = nullptr, *todel = nullptr;
  apr_hash_t *kept = nullptr;
  *queued = 0;
  CHECK_PTR(kept = apr_hash_make(mp));
  CHECK_PTR(all = apr_array_make(mp, 100, sizeof(state_info_t *)));
  CHECK_PTR(todel = apr_array_make(mp, 16, sizeof(state_info_t *)));
  CHECK_RC(state_fetch_remote_path_by_id(tasks->state, SI_GET(moved, id), &top, mp));
  // Children come before their folder: a folder is kept when something
  // below it is.
  CHECK_RC(state_fetch_active_remote_descendents(tasks->state, SI_GET(moved, id), all, 0, max, mp));
  for (int k = 0; k < all->nelts; k++) {
    state_info_t *d = APR_ARRAY_IDX(all, k, state_info_t *);
    const char *at = nullptr, *old = nullptr;
    int exists = 1;
    state_info_t l;
    // Only what was in step here before it moved is known at the old place;
    // what is still there is moved from it by the walk.
    bool keep = apr_hash_get(kept, &d->id, sizeof d->id) != nullptr || SI_GET(d, dirty) != STATE_DIRTY_MOVED_IN_STEP;
    if (!keep) {
      CHECK_RC(state_fetch_remote_path_by_id(tasks->state, SI_GET(d, id), &at, mp));
      CHECK_PTR(old = apr_pstrcat(mp, oldpath, at + strlen(top), nullptr));
      CHECK_RC(util_path_exists(&exists, old, nullptr, mp));
      keep = exists != 0;
    }
    // An item moved in place into this folder from elsewhere was never at
    // the old place here: no local row there names it, and its own old
    // place settles it.
    if (!keep && state_fetch_local_info(tasks->state, old, &l, mp) != 0) {
      LOG_IF(VERBOSE_STATE, "`%s` (remote %lld) was never at `%s` here: it stays", at,
             static_cast<long long>(SI_GET(d, id)), old);
      keep = true;
    }
    if (keep) {
      apr_hash_set(kept, &d->pid, sizeof d->pid, d);
      continue;
    }
    APR_ARRAY_PUSH(todel, state_info_t *) = d;
  }
  if (todel->nelts > 0) {
    LOG("`%s` (remote %lld) moved in place at the service from `%s`: %d items deleted there here go at the new place",
        top, static_cast<long long>(SI_GET(moved, id)), oldpath, todel->nelts);
    CHECK_RC(tasks_queue_delete_list(tasks, todel, mp));
    CHECK_RC(tasks_set_reconflag(tasks, RECON_CONTINUE));
  }
  *queued = todel->nelts;
  rv = 0;
exit:
  return rv;
}

int tasks_graft_remove_tree_held_at(tasks_t *tasks, const state_info_t *ri, const char *path, int *queued,
                                    apr_array_header_t *todo, apr_pool_t *mp) {
  int rv = 1;
  const int max = tasks_delete_limit(tasks);
  apr_array_header_t *all = nullptr;
  apr_hash_t *byid = nullptr;
  const int64_t root = SI_GET(ri, id);
  *queued = 0;
  CHECK_PTR(all = apr_array_make(mp, 100, sizeof(state_info_t *)));
  CHECK_PTR(byid = apr_hash_make(mp));
  CHECK_RC(state_fetch_active_remote_descendents(tasks->state, root, all, 0, max, mp));
  if (all->nelts > max) {
    LOG("`%s` (remote %lld): too many items to tell what the copy at `%s` holds; it stays", SI_GET(ri, label),
        static_cast<long long>(root), path);
    rv = 0;
    goto exit;
  }
  for (int k = 0; k < all->nelts; k++) {
    state_info_t *d = APR_ARRAY_IDX(all, k, state_info_t *);
    apr_hash_set(byid, &d->id, sizeof d->id, d);
  }
  for (int k = 0; k < all->nelts; k++) {
    const state_info_t *d = APR_ARRAY_IDX(all, k, state_info_t *);
    const char *rel = "", *at = path;
    bool below = true;
    state_info_t l;
    // Its path below ri, from its folders' labels.
    for (const state_info_t *up = d; below && up->id != root;) {
      const int64_t pid = SI_GET(up, pid);
      CHECK_PTR(rel = *rel ? apr_pstrcat(mp, up->label, "/", rel, nullptr) : up->label);
      up = static_cast<const state_info_t *>(apr_hash_get(byid, &pid, sizeof pid));
      below = up != nullptr;
    }
    if (*rel) CHECK_RC(util_concat_path(&at, path, rel, mp));
    memset(&l, 0, sizeof l);
    const bool held = below && state_fetch_local_info(tasks->state, at, &l, mp) == 0 &&
                      SI_GET(&l, filetype) == SI_GET(d, filetype) &&
                      (SI_GET(d, filetype) != SI_FILETYPE_FILE ||
                       (SI_GET(&l, shortdigest) != 0 && SI_GET(&l, shortdigest) == SI_GET(d, shortdigest)));
    if (!held) {
      LOG("`%s` (remote %lld) holds `%s`, which the copy at `%s` does not: it stays", SI_GET(ri, label),
          static_cast<long long>(root), SI_GET(d, label), path);
      rv = 0;
      goto exit;
    }
  }
  for (int k = 0; k < all->nelts; k++)
    CHECK_RC(state_push_postprocess(todo, PP_REMOTE_CLEAN, APR_ARRAY_IDX(all, k, state_info_t *)->id));
  CHECK_RC(tasks_queue_delete_list(tasks, all, mp));
  CHECK_RC(tasks_set_reconflag(tasks, RECON_CONTINUE));
  *queued = all->nelts;
  rv = 0;
exit:
  return rv;
}

// Rule 3: a file.
static int tasks_graft_file(tasks_t *tasks, const state_info_t *li, const state_info_t *ri, const state_info_t *rpi,
                            const char *path, apr_array_header_t *todo, apr_pool_t *mp) {
  int rv = 1, exists = 0;
  apr_finfo_t finfo;
  put_file_t *putctx = nullptr;
  put_dedup_t *dedup = nullptr;
  const int64_t pid = SI_GET(li, pid);
  CHECK_RC(util_path_exists(&exists, path, &finfo, mp));
  if (!exists) {
    LOG_IF(VERBOSE_STATE, "will not graft `%s` since it does not exists", path);
    CHECK_RC(state_push_postprocess(todo, PP_LOCAL_RESCAN, pid));
    rv = 0;
    goto exit;
  }
  // An empty file may still be on its way to being written: wait until it
  // has not been touched for a whole second (a time in the future too).
  if (SI_GET(li, size) == 0 && (TASKS_NOW() - finfo.atime) / APR_USEC_PER_SEC <= 0) {
    LOG_IF(VERBOSE_STATE, "zero byte file `%s` is still too new", path);
    CHECK_RC(state_push_postprocess(todo, PP_LOCAL_RESCAN, pid));
    rv = 0;
    goto exit;
  }
  if (state_file_identity(&finfo).mtime != SI_GET(li, mtime)) {
    LOG_IF(VERBOSE_STATE, "file `%s` has different mtime in db", path);
    CHECK_RC(state_push_postprocess(todo, PP_LOCAL_RESCAN, pid));
    rv = 0;
    goto exit;
  }
  if (finfo.size != SI_GET(li, size)) {
    LOG_IF(VERBOSE_STATE, "file `%s` has different size in db", path);
    CHECK_RC(state_push_postprocess(todo, PP_LOCAL_RESCAN, pid));
    rv = 0;
    goto exit;
  }
  if (!tasks_digest_set(li) || SI_GET(li, shortdigest) == 0) {
    // The row stays dirty; the next round sees the digest.
    if (tasks_recal_digest(tasks, path, li, todo, mp) != 0) {
      LOG("missing digest for `%s` (%s,%lld)", path, SI_VALID(li, digest) && li->digest ? li->digest : "",
          static_cast<long long>(SI_VALID(li, shortdigest) ? li->shortdigest : 0));
      goto exit;
    }
    rv = 0;
    goto exit;
  }
  if (SI_GET(ri, id) > 0 && SI_GET(ri, filetype) == SI_FILETYPE_FILE && tasks_digest_set(ri) &&
      strcasecmp(li->digest, ri->digest) == 0) {
    LOG_IF(VERBOSE_STATE, "marking `%s` as clean (identical)", SI_GET(li, label));
    CHECK_RC(state_push_postprocess(todo, PP_LOCAL_CLEAN, SI_GET(li, id)));
    rv = 0;
    goto exit;
  }
  CHECK_PTR(dedup = static_cast<put_dedup_t *>(apr_pcalloc(mp, sizeof *dedup)));
  if (tasks_can_dedup(tasks, li, dedup, mp)) {
    CHECK_RC(tasks_queue_dedup(tasks, li, rpi, dedup, mp));
    rv = 0;
    goto exit;
  }
  // No saved record (or none readable): the content is uploaded first.
  if (tasks->calls.cache_locate_upload(tasks->cache, &putctx, SI_GET(li, shortdigest), mp) != 0 || !putctx) {
    CHECK_RC(state_push_postprocess(todo, PP_QUEUE_UPLOAD, SI_GET(li, id)));
    rv = 0;
    goto exit;
  }
  CHECK_RC(tasks_queue_putctx(tasks, putctx, li, rpi, mp));
  rv = 0;
exit:
  return rv;
}

// Rule 4: a deletion.
static int tasks_graft_deletion(tasks_t *tasks, const state_info_t *li, const state_info_t *ri, const char *path,
                                apr_array_header_t *todo, apr_pool_t *mp) {
  int rv = 1;
  const char *companion = nullptr;
  CHECK_PTR(companion = apr_pstrcat(mp, path, ".icloud", nullptr));
  if (SI_GET(ri, id) == 0 || SI_GET(ri, filetype) == SI_FILETYPE_NOTPRESENT) {
    LOG_IF(VERBOSE_STATE, "marking `%s` as clean", SI_GET(li, label));
    CHECK_RC(state_push_postprocess(todo, PP_LOCAL_CLEAN, SI_GET(li, id)));
    // Settled: what a folder that vanished here held is not needed any more.
    CHECK_RC(state_push_postprocess(todo, PP_LOCAL_FORGET_BELOW, SI_GET(li, id)));
    rv = 0;
    goto exit;
  }
  if (TASKS_GRAFTL_CALLS.has_evicted_placeholder(path) != 1) {
    CHECK_RC(tasks_queue_delete(tasks, li, ri, mp));
    rv = 0;
    goto exit;
  }
  LOG_IF(VERBOSE_STATE, "icloud file `%s` exists, assume all clean", companion);
  CHECK_RC(state_push_postprocess(todo, PP_LOCAL_CLEAN, SI_GET(li, id)));
  CHECK_RC(state_push_postprocess(todo, PP_REMOTE_CLEAN, SI_GET(ri, id)));
  rv = 0;
exit:
  return rv;
}

// *deleted 1 when file li stands where the item another device deleted
// stood, in this spelling or another (its folder, or the file, renamed here
// in case only): the latest row at its path but for case is that device's
// deletion of li's content. Such a file is that item, not a copy moved away.
static int tasks_held_in_deleted_place(tasks_t *tasks, const state_info_t *li, int64_t own, int *deleted,
                                       apr_pool_t *mp) {
  int rv = 1, found = 0;
  state_info_t gone;
  memset(&gone, 0, sizeof gone);
  *deleted = 0;
  if (SI_GET(li, pathcrc) == 0) return 0;
  found = state_fetch_remote_row_at_path(tasks->state, SI_GET(li, pathcrc), nullptr, &gone, mp);
  if (found < 0) goto exit;
  *deleted = found == 0 && SI_GET(&gone, active) <= 0 && SI_GET(&gone, filetype) == SI_FILETYPE_FILE &&
             SI_GET(&gone, shortdigest) == SI_GET(li, shortdigest) && SI_GET(&gone, eventdeviceid) != own;
  rv = 0;
exit:
  return rv;
}

int tasks_graft_local(tasks_t *tasks, const state_info_t *li, const state_info_t *ri, const state_info_t *rpi,
                      const char *path, apr_array_header_t *todo, apr_pool_t *mp) {
  int rv = 1, exists = 0;
  const int32_t ltype = SI_GET(li, filetype);
  apr_finfo_t finfo;
  bool held = SI_GET(li, dirty) == STATE_DIRTY_SEEN_REPLACED && ltype != SI_FILETYPE_NOTPRESENT &&
              SI_GET(ri, filetype) == SI_FILETYPE_NOTPRESENT;
  // A file moved here whose content the deleting device still keeps under its
  // name (it moved the file, or its folder, too): no deletion took it, and
  // this device's own deletion at the old place may follow that device's
  // copy. It goes up. A file only respelled here never left the item that
  // device moved: it goes with that move.
  if (held && ltype == SI_FILETYPE_FILE) {
    apr_array_header_t *kept = nullptr;
    const int64_t own = tasks->defaults ? tasks->defaults->deviceid : 0;
    const char *slash = strrchr(path, '/');
    int respelled = 0;
    CHECK_PTR(kept = apr_array_make(mp, 1, sizeof(state_info_t *)));
    CHECK_RC(tasks_held_in_deleted_place(tasks, li, own, &respelled, mp));
    if (!respelled)
      CHECK_RC(state_fetch_remote_kept_by_others(tasks->state, SI_GET(li, shortdigest), slash ? slash + 1 : path,
                                                 own, kept, mp));
    if (respelled)
      LOG("`%s` stands where another device deleted it having seen it, as it moved it: it goes with that move", path);
    if (kept->nelts > 0) {
      LOG("`%s` holds what another device moved elsewhere, not deleted, from where this device moved it: it stays",
          path);
      CHECK_RC(state_update_local_dirty_by_id(tasks->state, SI_GET(li, id), 1, mp));
      held = false;
    }
  }
  // Moved here from where another device deleted it having seen it: it
  // follows that deletion instead of going up.
  if (held) {
    CHECK_RC(tasks_remove_held(tasks, li, path, todo, mp));
  } else if (SI_GET(ri, id) >= 1 && SI_GET(ri, filetype) == SI_FILETYPE_DIR) {
    CHECK_RC(tasks_graft_remove_remote_tree(tasks, ri, mp));
  } else if (ltype == SI_FILETYPE_DIR) {
    CHECK_RC(util_path_exists(&exists, *path ? path : ".", &finfo, mp));
    if (!exists) {
      LOG_IF(VERBOSE_STATE, "will not graft `%s` since it does not exists", path);
      CHECK_RC(state_push_postprocess(todo, PP_LOCAL_RESCAN, SI_GET(li, pid)));
    } else {
      // A live file of the service holds the name (the file was replaced by
      // a folder here): its deletion goes ahead of the folder, so the
      // service, which applies the items in order, frees the name first.
      if (SI_GET(ri, id) >= 1 && SI_GET(ri, filetype) == SI_FILETYPE_FILE) {
        LOG_IF(VERBOSE_STATE, "`%s` is a folder here and a file at the service: the file goes first", path);
        CHECK_RC(tasks_queue_delete(tasks, nullptr, ri, mp));
      }
      CHECK_RC(tasks_queue_remotedir(tasks, li, rpi, path, mp));
      CHECK_RC(tasks_set_reconflag(tasks, RECON_CONTINUE));
    }
  } else if (ltype == SI_FILETYPE_FILE) {
    CHECK_RC(tasks_graft_file(tasks, li, ri, rpi, path, todo, mp));
  } else if (ltype == SI_FILETYPE_NOTPRESENT) {
    CHECK_RC(tasks_graft_deletion(tasks, li, ri, path, todo, mp));
  } else {
    LOG("should not get here");
    goto exit;
  }
  rv = 0;
exit:
  return rv;
}
