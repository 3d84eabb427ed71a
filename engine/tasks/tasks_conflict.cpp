// Conflicts and read-only resets: both sides of one path changed, or a
// local change sits under a remote folder the user may not write to. When
// neither version may be lost, the local item is renamed aside in its own
// folder and the remote version takes its place later.
#include <apr_strings.h>
#include <apr_time.h>
#include <strings.h>

#include <cstring>

#include "base/crc64.h"
#include "base/log.h"
#include "base/util.h"
#include "base/util_digest.h"
#include "net/api.h"
#include "recon/recon_rebuild.h"
#include "recon/recon_todo.h"
#include "state/state_remote.h"
#include "state/state_seen.h"
#include "state/state_share.h"
#include "tasks/tasks.h"

const char *TASKS_CLIENT_VERSION = ZELVO_VERSION;

// The folder part ("" for the sync folder itself) and the name of path.
static int tasks_split_last(const char *path, const char **folder, const char **name, apr_pool_t *mp) {
  int rv = 1;
  char *copy = nullptr, *slash = nullptr;
  CHECK_PTR(copy = apr_pstrdup(mp, path));
  slash = strrchr(copy, '/');
  if (slash) {
    *slash = '\0';
    *folder = copy;
    *name = slash + 1;
  } else {
    *folder = "";
    *name = copy;
  }
  rv = 0;
exit:
  return rv;
}

// The extra text of this device's conflict names. The copy carries this
// device's id: two devices that make a copy of one file at once never pick
// the same name, so neither copy replaces the other at the service. Release
// candidates add the moment, so testers can tell when a conflict kept it.
static int tasks_conflict_extra(tasks_t *tasks, const char **extra, apr_pool_t *mp) {
  int rv = 1;
  const apr_int64_t device = static_cast<apr_int64_t>(tasks->defaults->deviceid);
  *extra = "";
  if (strstr(TASKS_CLIENT_VERSION, "-rc")) {
    apr_time_exp_t t;
    char when[32];
    apr_size_t len = 0;
    CHECK_APR(apr_time_exp_lt(&t, apr_time_now()));
    CHECK_APR(apr_strftime(when, &len, sizeof when, "%m%d-%H%M%S", &t));
    CHECK_PTR(*extra = apr_psprintf(mp, "%" APR_INT64_T_FMT ",%s", device, when));
  } else if (device > 0) {
    CHECK_PTR(*extra = apr_psprintf(mp, "%" APR_INT64_T_FMT, device));
  }
  rv = 0;
exit:
  return rv;
}

int tasks_rename_as_conflict_to(tasks_t *tasks, const char *path, const char *tag, const char **newpath,
                                apr_pool_t *mp) {
  int rv = 1;
  const char *extra = "", *folder = nullptr, *name = nullptr, *chosen = nullptr;
  if (!tag || !*tag) tag = tasks->defaults->conflictext;
  CHECK_RC(tasks_conflict_extra(tasks, &extra, mp));
  CHECK_RC(tasks_split_last(path, &folder, &name, mp));
  CHECK_RC(state_free_conflict_name(tasks->state, folder, name, tag, extra, &chosen, mp));
  // The chosen name is the rename's first try; one taken since goes on with
  // the numbered names.
  CHECK_RC(util_rename_conflict_to(folder, name, chosen, tag, extra, newpath, mp));
  rv = 0;
exit:
  return rv;
}

int tasks_move_as_conflict_to(tasks_t *tasks, const char *path, const char *into, const char *name,
                              const char **newpath, apr_pool_t *mp) {
  int rv = 1;
  const char *extra = "", *chosen = nullptr, *to = nullptr;
  const char *tag = tasks->defaults->conflictext;
  CHECK_RC(tasks_conflict_extra(tasks, &extra, mp));
  CHECK_RC(state_free_conflict_name(tasks->state, into, name, tag, extra, &chosen, mp));
  if (!chosen) {
    LOG("no conflict name of `%s` is free in `%s`", name, into);
    goto exit;
  }
  CHECK_RC(util_concat_path(&to, into, chosen, mp));
  if (util_rename_noreplace(path, to, mp) != 0) {
    LOG("`%s` could not be moved to `%s`", path, to);
    goto exit;
  }
  if (newpath) *newpath = to;
  rv = 0;
exit:
  return rv;
}

int tasks_rename_as_conflict(tasks_t *tasks, const char *path, const char *tag, apr_pool_t *mp) {
  return tasks_rename_as_conflict_to(tasks, path, tag, nullptr, mp);
}

int tasks_reset_local(tasks_t *tasks, const state_info_t *l, const state_info_t *r, const state_info_t *rp,
                      const char *path, apr_array_header_t *todo, apr_pool_t *mp) {
  int rv = 1, reason = 0;
  const char *folder = nullptr, *name = nullptr, *moved = nullptr;
  apr_array_header_t *excluded = nullptr;
  const int64_t lid = SI_GET(l, id), rid = SI_GET(r, id);
  const int32_t ltype = SI_GET(l, filetype);
  CHECK_RC(tasks_split_last(path, &folder, &name, mp));
  if (rid <= 0 && lid >= 1 && ltype != SI_FILETYPE_NOTPRESENT)
    reason = 1;  // a new item
  else if (rid >= 1 && lid >= 1 && ltype == SI_FILETYPE_FILE && SI_GET(r, filetype) == SI_FILETYPE_FILE &&
           SI_GET(l, shortdigest) != SI_GET(r, shortdigest))
    reason = 2;  // a changed file
  if (reason) {
    LOG_IF(VERBOSE_STATE, "moving aside `%s` for reason %d", path, reason);
    CHECK_RC(util_rename_conflict_to(folder, name, nullptr, tasks->defaults->readonlyconflictext, nullptr, &moved,
                                     mp));
    CHECK_PTR(excluded = apr_array_make(mp, 8, sizeof(const char *)));
    CHECK_RC(state_rebuild_local(tasks->state, folder, STATE_REBUILD_UPDATEONLY, STATE_REBUILD_MAXDEPTH, excluded,
                                 mp));
    // The fixed exclude pattern keeps the moved item out of sync; a tag
    // changed so that it no longer matches would let it be uploaded.
    bool out = false;
    for (int k = 0; k < excluded->nelts && !out; k++)
      out = strcmp(APR_ARRAY_IDX(excluded, k, const char *), moved) == 0;
    if (!out) LOG("`%s` was moved aside but is not excluded from sync", moved);
  }
  CHECK_RC(state_push_postprocess(todo, PP_LOCAL_CLEAN, lid));
  CHECK_RC(state_push_postprocess(todo, PP_REMOTE_TREE_DIRTY, SI_GET(rp, id)));
  rv = 0;
exit:
  return rv;
}

// The local item renamed aside, and its folder rescanned by this reconcile
// pass, so that the local table records the copy and frees the name for the
// remote version even when no watcher reports the rename.
static int tasks_rename_as_conflict_rescan(tasks_t *tasks, const state_info_t *lp, const char *path,
                                           apr_array_header_t *todo, apr_pool_t *mp) {
  int rv = 1;
  CHECK_RC(tasks_rename_as_conflict(tasks, path, nullptr, mp));
  CHECK_RC(state_push_postprocess(todo, PP_LOCAL_RESCAN, SI_GET(lp, id)));
  rv = 0;
exit:
  return rv;
}

// Both sides changed a file: the same content; the version the new one
// replaced, held here and seen by its device (no copy: the remote version
// takes its place); or two versions, the local one renamed aside.
static int tasks_resolve_file_conflict(tasks_t *tasks, const state_info_t *l, const state_info_t *r,
                                       const state_info_t *lp, const char *path, apr_array_header_t *todo,
                                       apr_pool_t *mp) {
  int rv = 1, exists = 0, inuse = 0;
  apr_finfo_t finfo;
  const char *ldigest = nullptr;
  const char *rdigest = SI_VALID(r, digest) && r->digest && *r->digest ? r->digest : nullptr;
  CHECK_RC(util_path_exists(&exists, path, &finfo, mp));
  if (!exists) {
    LOG("path `%s` does not exist", path);
    // The local row is out of date: without a rescan of the folder the same
    // conflict would come back at every reconcile.
    CHECK_RC(state_push_postprocess(todo, PP_LOCAL_RESCAN, SI_GET(lp, id)));
    rv = 0;
    goto exit;
  }
  CHECK_RC(TASKS_GRAFTL_CALLS.quick_digest(tasks, &ldigest, l, &finfo, path, mp));
  // A remote row without a digest counts as other content: the local copy is
  // kept aside rather than risked.
  if (rdigest && strcasecmp(ldigest, rdigest) == 0) {
    LOG_IF(VERBOSE_STATE, "bogus conflict");
    CHECK_RC(state_push_postprocess(todo, PP_REMOTE_CLEAN, SI_GET(r, id)));
    CHECK_RC(state_push_postprocess(todo, PP_LOCAL_CLEAN, SI_GET(l, id)));
    rv = 0;
    goto exit;
  }
  if (state_seen_local_droppable(l, util_to_shortdigest(ldigest), rdigest ? util_to_shortdigest(rdigest) : 0)) {
    LOG_IF(VERBOSE_STATE, "bogus conflict (the remote version replaced the one held here, having seen it)");
    CHECK_RC(state_push_postprocess(todo, PP_LOCAL_CLEAN, SI_GET(l, id)));
    rv = 0;
    goto exit;
  }
  LOG_IF(VERBOSE_STATE, "ldigest=%.5s rdigest=%.5s", ldigest, rdigest ? rdigest : "");
  LOG_IF(VERBOSE_STATE, "moving aside");
  inuse = TASKS_GRAFTL_CALLS.file_inuse(tasks, path, mp);
  if (inuse == 2) {
    LOG("ERROR IN tasks_file_inuse");
    goto exit;
  }
  if (inuse != 0) {
    LOG_IF(VERBOSE_STATE, "File is in use `%s`", path);
    CHECK_RC(state_push_postprocess(todo, PP_DIR_LOCKED, SI_GET(l, id)));
    rv = 0;
    goto exit;
  }
  CHECK_RC(tasks_rename_as_conflict_rescan(tasks, lp, path, todo, mp));
  rv = 0;
exit:
  return rv;
}

// A remote row's short digest, from its digest when the walk read one.
static int64_t tasks_row_shortdigest(const state_info_t *r) {
  if (SI_VALID(r, digest) && r->digest && strlen(r->digest) >= 16) return util_to_shortdigest(r->digest);
  return SI_VALID(r, shortdigest) ? r->shortdigest : 0;
}

// A changed local file whose item is deleted at the service. The version the
// deletion took, held here and seen by its device, goes into the trash store
// as any removal's does. Anything else (an edit made here, a version the
// deletion did not see, content restored from elsewhere) stays and is
// grafted as a new item later.
static int tasks_resolve_deleted_file(tasks_t *tasks, const state_info_t *l, const state_info_t *r,
                                      const state_info_t *lp, const char *path, apr_array_header_t *todo,
                                      apr_pool_t *mp) {
  int rv = 1, exists = 0;
  apr_finfo_t finfo;
  const char *ldigest = nullptr;
  CHECK_RC(util_path_exists(&exists, path, &finfo, mp));
  if (!exists) {
    // The local row is out of date: the rescan tells the deletion here.
    CHECK_RC(state_push_postprocess(todo, PP_LOCAL_RESCAN, SI_GET(lp, id)));
    rv = 0;
    goto exit;
  }
  CHECK_RC(TASKS_GRAFTL_CALLS.quick_digest(tasks, &ldigest, l, &finfo, path, mp));
  if (!state_seen_local_droppable(l, util_to_shortdigest(ldigest), tasks_row_shortdigest(r))) {
    // A change made on the version deleted follows it where its deleting
    // device moved it (waiting a while for it); otherwise the local file
    // stays dirty and is grafted as a new item later.
    int followed = 0, waits = 0;
    CHECK_RC(tasks_follow_moved_version(tasks, r, path, &followed, &waits, mp));
    if (waits) {
      CHECK_RC(state_push_postprocess(todo, PP_REMOTE_DELAY, SI_GET(r, id)));
      rv = 0;
      goto exit;
    }
    if (followed)
      CHECK_RC(state_push_postprocess(todo, PP_LOCAL_RESCAN, SI_GET(lp, id)));
    else
      LOG("`%s` holds what its deletion at the service did not see: it stays", path);
    CHECK_RC(state_push_postprocess(todo, PP_REMOTE_CLEAN, SI_GET(r, id)));
    rv = 0;
    goto exit;
  }
  LOG_IF(VERBOSE_STATE, "`%s` holds the version its deletion took, seen: the deletion wins", path);
  if (TASKS_GRAFTL_CALLS.graft_remote(tasks, r, l, lp, path, todo, mp) != 0) {
    LOG("deleting `%s` (remote %lld) failed (delay local %lld)", path, static_cast<long long>(SI_GET(r, id)),
        static_cast<long long>(SI_GET(l, id)));
    CHECK_RC(state_push_postprocess(todo, PP_LOCAL_DELAY, SI_GET(l, id)));
  }
  rv = 0;
exit:
  return rv;
}

int tasks_resolve_conflict(tasks_t *tasks, const state_info_t *l, const state_info_t *r, const state_info_t *lp,
                           const state_info_t *rp, const char *path, apr_array_header_t *todo, apr_pool_t *mp) {
  int rv = 1;
  const int32_t lt = SI_GET(l, filetype), rt = SI_GET(r, filetype);
  const int file = SI_FILETYPE_FILE, dir = SI_FILETYPE_DIR, gone = SI_FILETYPE_NOTPRESENT;
  (void)rp;
  LOG_IF(VERBOSE_STATE, "resolving conflict for `%s` lft=%d,rft=%d", path, lt, rt);
  if (lt == file && rt == file) {
    CHECK_RC(tasks_resolve_file_conflict(tasks, l, r, lp, path, todo, mp));
  } else if ((lt == file && rt == dir) || (lt == dir && rt == file)) {
    // The other kind took the name: what its device had seen goes as any
    // removal's does, the rest is renamed aside and uploaded from there.
    LOG_IF(VERBOSE_STATE, "moving aside");
    if (tasks_displace_local(tasks, l, r, lp, path, todo, mp) != 0) {
      LOG("moving `%s` out of the way failed (delay local %lld)", path, static_cast<long long>(SI_GET(l, id)));
      CHECK_RC(state_push_postprocess(todo, PP_LOCAL_DELAY, SI_GET(l, id)));
    }
  } else if (lt == file && rt == gone) {
    CHECK_RC(tasks_resolve_deleted_file(tasks, l, r, lp, path, todo, mp));
  } else if (lt == dir && rt == dir) {
    LOG("impossible conflict situation");
    goto exit;
  } else if (lt == dir && rt == gone) {
    if (TASKS_GRAFTL_CALLS.graft_remote(tasks, r, l, lp, path, todo, mp) == 0) {
      LOG_IF(VERBOSE_STATE, "local is dirty, try to delete the folder.");
      CHECK_RC(state_push_postprocess(todo, PP_LOCAL_RESCAN, SI_GET(lp, id)));
    } else {
      LOG("graft local `%s` onto id %lld failed (delay local %lld)", path, static_cast<long long>(SI_GET(r, id)),
          static_cast<long long>(SI_GET(l, id)));
      CHECK_RC(state_push_postprocess(todo, PP_LOCAL_DELAY, SI_GET(l, id)));
    }
  } else if (lt == gone && rt == dir) {
    // The folder deleted here changed at the service meanwhile: what this
    // device had seen of it is deleted there, what came after stays and
    // comes here (with its folders) once nothing seen is left.
    int queued = 0;
    CHECK_RC(tasks_graft_remove_seen_tree(tasks, r, &queued, mp));
    if (queued == 0) {
      LOG_IF(VERBOSE_STATE, "LOCAL DEL, REMOTE DIR, PUSH REMOTE TO LOCAL.");
      CHECK_RC(state_push_postprocess(todo, PP_LOCAL_CLEAN, SI_GET(l, id)));
    }
  } else if (lt == gone && rt == file) {
    LOG_IF(VERBOSE_STATE, "marking local deleted as clean");
    CHECK_RC(state_push_postprocess(todo, PP_LOCAL_CLEAN, SI_GET(l, id)));
  } else if (lt == gone && rt == gone) {
    // Deleted here, and renamed or moved in place at the service: what this
    // device had in step there goes at the new place, the rest stays; the
    // local deletion is settled once nothing of it is left to send. A file
    // (or the files of a folder) deleted at the service as another device
    // moved it elsewhere: the deletion follows it there.
    int moved = 0, queued = 0, followed = 0;
    state_info_t to;
    CHECK_RC(state_fetch_moved_in_place(tasks->state, r, &to, &moved, mp));
    if (moved) CHECK_RC(tasks_queue_deletions_at_new_place(tasks, &to, path, &queued, mp));
    if (queued > 0) {
      CHECK_RC(tasks_set_reconflag(tasks, RECON_CONTINUE));
      rv = 0;
      goto exit;
    }
    if (!moved && SI_GET(l, shortdigest) != 0) CHECK_RC(tasks_follow_deletion(tasks, l, path, &followed, mp));
    if (!moved && SI_GET(l, shortdigest) == 0) CHECK_RC(tasks_follow_deletions_below(tasks, l, path, 0, mp));
    LOG_IF(VERBOSE_STATE, "bogus conflict");
    CHECK_RC(state_push_postprocess(todo, PP_LOCAL_CLEAN, SI_GET(l, id)));
    CHECK_RC(state_push_postprocess(todo, PP_LOCAL_FORGET_BELOW, SI_GET(l, id)));
    CHECK_RC(state_push_postprocess(todo, PP_REMOTE_CLEAN, SI_GET(r, id)));
  } else {
    LOG("should not get here");
    goto exit;
  }
  CHECK_RC(tasks_set_reconflag(tasks, RECON_CONTINUE));
  rv = 0;
exit:
  return rv;
}
