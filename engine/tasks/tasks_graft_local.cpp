// The local graft: what one dirty local item means for the service. A new
// folder, a file, a deletion or leaving a share becomes a change item in the
// current put slot; content the service lacks becomes an upload request; an
// item that differs from its row gets its folder rescanned. Nothing here
// deletes or changes a local file.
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
#include "recon/recon_subtree.h"
#include "recon/recon_todo.h"
#include "state/state_local.h"
#include "state/state_share.h"
#include "tasks/tasks.h"
#include "transfer/upload_record.h"

tasks_graftl_calls_t TASKS_GRAFTL_CALLS = {tasks_graft_remote, tasks_file_inuse, tasks_quick_digest,
                                           platform_has_evicted_placeholder, tasks_held_as_older};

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

int tasks_put_back_item(tasks_t *tasks, const state_info_t *ri, cJSON *items, int *queued, apr_pool_t *mp) {
  int rv = 1, exists = 0;
  state_info_t parent, live, li;
  put_dedup_t *dedup = nullptr;
  cJSON *item = nullptr;
  const char *label = SI_VALID(ri, label) && ri->label ? ri->label : "";
  *queued = 0;
  if (!*label) return 0;
  memset(&parent, 0, sizeof parent);
  memset(&live, 0, sizeof live);
  if (state_fetch_remote_info_by_id(tasks->state, SI_GET(ri, pid), &parent, mp) != 0 ||
      SI_GET(&parent, filetype) != SI_FILETYPE_DIR) {
    LOG("`%s` (remote %lld) stays deleted: its folder went with it", label, static_cast<long long>(SI_GET(ri, id)));
    return 0;
  }
  CHECK_RC(state_fetch_active_remote_by_pid_and_label(tasks->state, SI_GET(ri, pid), label, &live, &exists, mp));
  if (exists) {
    LOG("`%s` (remote %lld) stays deleted: the name holds item %lld now", label,
        static_cast<long long>(SI_GET(ri, id)), static_cast<long long>(SI_GET(&live, id)));
    return 0;
  }
  CHECK_PTR(dedup = static_cast<put_dedup_t *>(apr_pcalloc(mp, sizeof *dedup)));
  dedup->finfo.mtime = SI_GET(ri, mtime);
  dedup->size = SI_GET(ri, size);
  if (!tasks_dedup_keys(tasks, ri, dedup, mp)) {
    LOG("`%s` (remote %lld) stays deleted: its content's keys do not open", label,
        static_cast<long long>(SI_GET(ri, id)));
    return 0;
  }
  // No local row stands behind the item: the file is placed here only when
  // the service's version comes back.
  memset(&li, 0, sizeof li);
  SI_SET(&li, label, label);
  SI_SET(&li, size, SI_GET(ri, size));
  CHECK_RC(put_make_dedup_file_json(tasks->put, &item, dedup, &parent, &li, mp));
  cJSON_AddItemToArray(items, item);
  *queued = 1;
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

int tasks_graft_local(tasks_t *tasks, const state_info_t *li, const state_info_t *ri, const state_info_t *rpi,
                      const char *path, apr_array_header_t *todo, apr_pool_t *mp) {
  int rv = 1, exists = 0;
  const int32_t ltype = SI_GET(li, filetype);
  apr_finfo_t finfo;
  if (SI_GET(ri, id) >= 1 && SI_GET(ri, filetype) == SI_FILETYPE_DIR) {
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
