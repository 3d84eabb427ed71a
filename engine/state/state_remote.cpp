// Remote tree records: lookups of one remotepaths row, the writer of whole
// remote rows, blob types, the dirty flag, removal, and paths by path CRC.
#include "state/state_remote.h"

#include <apr_strings.h>

#include <cstring>

#include "base/log.h"
#include "base/util_digest.h"
#include "base/util_name.h"
#include "state/state_local.h"
#include "state/state_seen.h"

// ---- lookups ----

int state_fetch_remote_info_by_id_locked(state_t *s, int64_t id, state_info_t *info, apr_pool_t *mp) {
  int rv = 1;
  state_select_remotepath_by_id_resp_t r;
  STATE_ASSERT_LOCKED(s);
  CHECK_RC(QGET_VA(select_remotepath_by_id, &r, s, id));
  CHECK_RC(state_copy_remotepath_by_id(info, &r, 1, mp));
  rv = 0;
exit:
  return rv;
}

int state_fetch_remote_info_by_id(state_t *s, int64_t id, state_info_t *info, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_fetch_remote_info_by_id_locked(s, id, info, mp));
}

int state_fetch_simple_remote_info_by_pathcrc_locked(state_t *s, int64_t pathcrc, state_info_t *info,
                                                     apr_pool_t *mp) {
  int rv = 1;
  state_select_remotepath_simple_by_pathcrc_resp_t r;
  STATE_ASSERT_LOCKED(s);
  if (QGET_VA(select_remotepath_simple_by_pathcrc, &r, s, pathcrc) != 0) {
    LOG_IF(VERBOSE_STATE, "pathcrc not found.");
    goto exit;
  }
  CHECK_RC(state_copy_remotepath_simple_by_pathcrc(info, &r, 1, mp));
  rv = 0;
exit:
  return rv;
}

static int state_fetch_remote_row_at_path_locked(state_t *s, int64_t pathcrc, const char *path, state_info_t *info,
                                                 apr_pool_t *mp) {
  apr_array_header_t *rows = apr_array_make(mp, 4, sizeof(state_info_t *));
  STATE_ASSERT_LOCKED(s);
  if (!rows || QMGET_VA(select_remotepaths_by_pathcrc, rows, s, mp, pathcrc) != 0) return -1;
  for (int k = 0; k < rows->nelts; k++) {
    const state_info_t *r = APR_ARRAY_IDX(rows, k, state_info_t *);
    const char *at = nullptr;
    if (path && (state_fetch_remote_path_by_id_locked(s, r->id, &at, mp) != 0 || strcmp(at, path) != 0)) continue;
    *info = *r;
    return 0;
  }
  return 1;
}

int state_fetch_remote_row_at_path(state_t *s, int64_t pathcrc, const char *path, state_info_t *info,
                                   apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_fetch_remote_row_at_path_locked(s, pathcrc, path, info, mp));
}

int state_fetch_simple_remote_info_by_pathcrc(state_t *s, int64_t pathcrc, state_info_t *info, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp,
                      state_fetch_simple_remote_info_by_pathcrc_locked(s, pathcrc, info, mp));
}

int state_fetch_remote_info_by_queueid_locked(state_t *s, int64_t queueid, state_info_t *info, apr_pool_t *mp) {
  int rv = 1;
  state_select_remotepath_by_queueid_resp_t r;
  STATE_ASSERT_LOCKED(s);
  CHECK_RC(QGET_VA(select_remotepath_by_queueid, &r, s, queueid));
  CHECK_RC(state_copy_remotepath_by_queueid(info, &r, 1, mp));
  rv = 0;
exit:
  return rv;
}

int state_fetch_remote_info_by_queueid(state_t *s, int64_t queueid, state_info_t *info, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_fetch_remote_info_by_queueid_locked(s, queueid, info, mp));
}

int state_fetch_remote_info_by_pid_and_label_locked(state_t *s, int64_t pid, const char *label, state_info_t *info,
                                                    int *exists, apr_pool_t *mp) {
  int rv = 1, found = 0;
  state_select_remotepath_by_pid_and_labelid_resp_t r;
  STATE_ASSERT_LOCKED(s);
  found = QGET_VA(select_remotepath_by_pid_and_labelid, &r, s, pid, util_to_labelid(label));
  if (found < 0) {
    LOG("state_copy_remotepath_by_pid_and_label failed");
    goto exit;
  }
  if (found > 0) {
    *exists = 0;
    rv = 0;
    goto exit;
  }
  CHECK_RC(state_copy_remotepath_by_pid_and_labelid(info, &r, 1, mp));
  *exists = 1;
  rv = 0;
exit:
  return rv;
}

int state_fetch_remote_info_by_pid_and_label(state_t *s, int64_t pid, const char *label, state_info_t *info,
                                             int *exists, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp,
                      state_fetch_remote_info_by_pid_and_label_locked(s, pid, label, info, exists, mp));
}

int state_fetch_remote_info_by_pid_and_digest_locked(state_t *s, int64_t pid, const char *digest,
                                                     state_info_t *info, int *exists, apr_pool_t *mp) {
  int rv = 1, found = 0;
  state_select_remotepath_by_pid_and_digest_resp_t r;
  STATE_ASSERT_LOCKED(s);
  found = QGET_VA(select_remotepath_by_pid_and_digest, &r, s, pid, digest);
  if (found < 0) {
    LOG("state_copy_remotepath_by_pid_and_digest failed");
    goto exit;
  }
  if (found > 0) {
    *exists = 0;
    rv = 0;
    goto exit;
  }
  CHECK_RC(state_copy_remotepath_by_pid_and_digest(info, &r, 1, mp));
  *exists = 1;
  rv = 0;
exit:
  return rv;
}

int state_fetch_remote_info_by_pid_and_digest(state_t *s, int64_t pid, const char *digest, state_info_t *info,
                                              int *exists, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp,
                      state_fetch_remote_info_by_pid_and_digest_locked(s, pid, digest, info, exists, mp));
}

int state_fetch_remote_info_by_pathcrc_locked(state_t *s, int64_t pathcrc, state_info_t *info, apr_pool_t *mp) {
  int rv = 1;
  state_select_remotepath_by_pathcrc_resp_t r;
  STATE_ASSERT_LOCKED(s);
  if (QGET_VA(select_remotepath_by_pathcrc, &r, s, pathcrc) != 0) {
    LOG_IF(VERBOSE_STATE, "pathcrc not found.");
    goto exit;
  }
  CHECK_RC(state_copy_remotepath_by_pathcrc(info, &r, 1, mp));
  rv = 0;
exit:
  return rv;
}

// ---- writes ----

int state_remote_label_is_valid(const char *label, int64_t pid) {
  if (!label) return 0;
  // Only the sync root, directly under row 0, is nameless.
  if (!*label) return pid == 0;
  if (strcmp(label, ".") == 0 || strcmp(label, "..") == 0) return 0;
  return strchr(label, '/') == nullptr;
}

// This device's own deletion of a file, coming back with content other than
// the version this device had (or with a version it had not yet looked at,
// or one its row gave no place here: hidden below the forgotten loser of a
// name clash, listed and never placed, or a name not in NFC, listed and
// never placed): the service deleted content that this device never held
// there. The row keeps a mark until that content is
// put back.
static void state_remote_mark_unseen_deletion_locked(state_t *s, const state_select_remotepath_by_id_resp_t *r,
                                                     state_info_t *info) {
  const int64_t own = s->defaults ? s->defaults->deviceid : 0;
  const int64_t had = r->digest && strlen(r->digest) >= 16 ? state_digest_prefix_value(r->digest) : 0;
  const int64_t gone = SI_GET(info, shortdigest);
  if (own <= 0 || SI_GET(info, eventdeviceid) != own || SI_GET(info, active) > 0) return;
  if (SI_GET(info, filetype) != SI_FILETYPE_FILE || r->filetype != SI_FILETYPE_FILE || r->active <= 0) return;
  if (gone == 0 || had == 0) return;
  // A row in step here that only moved in place with its folder is no
  // version this device never looked at, though its place is not derived
  // yet.
  const bool moved = r->dirty == STATE_DIRTY_MOVED_IN_STEP;
  const bool unlooked = (!moved && r->dirty != 0 && r->eventdeviceid != own) || (!moved && r->pathcrc == 0) ||
                        (r->label && !util_is_utf8_normalized(r->label));
  if (gone == had && !unlooked) return;
  LOG_IF(VERBOSE_STATE, "remote %lld: this device's deletion took a version it never had, to be put back",
         static_cast<long long>(r->id));
  SI_SET(info, dirty, static_cast<int64_t>(STATE_DIRTY_UNSEEN_DELETION));
}

// When the version a row names landed is what another device's later
// change of it is measured by (state_seen.h). This device's own deletion of
// the version it had in step keeps that time instead of its own; and a new
// file this device made of the content and name of such a deletion (a move
// goes up as a deletion and a new item) keeps it too: another device that
// had the version under its old name had it under the new one.
static int state_remote_keep_landing_locked(state_t *s, const state_select_remotepath_by_id_resp_t *r, int64_t had,
                                            state_info_t *info) {
  int rv = 1, missing = 0;
  state_select_remotepath_own_deletion_by_shortdigest_and_labelid_resp_t d;
  const int64_t own = s->defaults ? s->defaults->deviceid : 0;
  if (own <= 0 || SI_GET(info, eventdeviceid) != own || SI_GET(info, shortdigest) == 0) return 0;
  if (r) {
    if (SI_GET(info, active) <= 0 && r->active > 0 && r->filetype == SI_FILETYPE_FILE &&
        had == SI_GET(info, shortdigest) && (r->dirty == 0 || r->dirty == STATE_DIRTY_MOVED_IN_STEP) &&
        r->servtime > 0 && r->servtime < SI_GET(info, servtime))
      SI_SET(info, servtime, r->servtime);
    return 0;
  }
  if (SI_GET(info, active) <= 0 || SI_GET(info, filetype) != SI_FILETYPE_FILE) return 0;
  missing = QGET_VA(select_remotepath_own_deletion_by_shortdigest_and_labelid, &d, s, SI_GET(info, shortdigest),
                    util_to_labelid(SI_GET(info, label)), own);
  if (missing < 0) goto exit;
  if (missing == 0 && d.servtime > 0 && d.servtime < SI_GET(info, servtime)) {
    LOG_IF(VERBOSE_STATE, "remote %lld: this device's move of remote %lld, landed as that version did",
           static_cast<long long>(SI_GET(info, id)), static_cast<long long>(d.id));
    SI_SET(info, servtime, d.servtime);
  }
  rv = 0;
exit:
  sqlite3_reset(s->stmtcache[STATE_SELECT_REMOTEPATH_OWN_DELETION_BY_SHORTDIGEST_AND_LABELID_QUERY]);
  return rv;
}

// An item this device had no row of, first seen as this device's own
// deletion on its first delivery (clean as delivered; an old history read
// again comes dirty): the deletion of a folder here took with it a file or a
// folder (empty or not) that another device put there while the deletion
// was on its way, and that this device never saw. Marked for the put-back
// too; a folder comes back as a folder (and what it held, each item marked
// in its own right).
static void state_remote_mark_unseen_new_deletion(const state_t *s, state_info_t *info) {
  const int64_t own = s->defaults ? s->defaults->deviceid : 0;
  if (own <= 0 || SI_GET(info, eventdeviceid) != own || SI_GET(info, active) > 0 || SI_GET(info, dirty) != 0) return;
  const bool file = SI_GET(info, filetype) == SI_FILETYPE_FILE && SI_GET(info, shortdigest) != 0;
  if (!file && SI_GET(info, filetype) != SI_FILETYPE_DIR) return;
  LOG_IF(VERBOSE_STATE, "remote %lld: this device's deletion of its folder took a %s it never had, to be put back",
         static_cast<long long>(SI_GET(info, id)), file ? "file" : "folder");
  SI_SET(info, dirty, static_cast<int64_t>(STATE_DIRTY_UNSEEN_DELETION));
}

// Whether local row l (a copy of a moved item) is not at the service at its
// path: no live remote row at exactly its path. 1, 0, or -1 on a failure.
static int state_remote_local_row_unsent_locked(state_t *s, const state_info_t *l, apr_pool_t *mp) {
  const char *at = nullptr;
  state_info_t r;
  memset(&r, 0, sizeof r);
  if (state_fetch_local_path_by_id_locked(s, SI_GET(l, id), &at, mp) != 0) return -1;
  switch (state_fetch_remote_row_at_path_locked(s, SI_GET(l, pathcrc), at, &r, mp)) {
    case 0:
      return SI_GET(&r, active) > 0 ? 0 : 1;
    case 1:
      return 1;
    default:
      return -1;
  }
}

// The local row at exactly path (relative), found among the local rows of
// its path CRC (names but for case): *found 1 with *l filled, else 0.
static int state_remote_local_row_at_locked(state_t *s, int64_t pathcrc, const char *path, state_info_t *l, int *found,
                                            apr_pool_t *mp) {
  int rv = 1;
  apr_array_header_t *rows = nullptr;
  const char *at = nullptr;
  *found = 0;
  CHECK_PTR(rows = apr_array_make(mp, 4, sizeof(state_info_t *)));
  CHECK_RC(QMGET_VA(select_localpath_simple_by_pathcrc, rows, s, mp, pathcrc));
  for (int k = 0; k < rows->nelts && !*found; k++) {
    const state_info_t *r = APR_ARRAY_IDX(rows, k, state_info_t *);
    if (state_fetch_local_path_by_id_locked(s, SI_GET(r, id), &at, mp) != 0 || strcmp(at, path) != 0) continue;
    *l = *r;
    *found = 1;
  }
  rv = 0;
exit:
  return rv;
}

// Another device's deletion of a file in step here (gone, still stored),
// which that device had seen, where the local file holds a change made here
// since: the change was made on the deleted version. It is kept, as any
// change the deletion did not see, and marked STATE_DIRTY_LEFT_BEHIND: when
// the deleting device put that version elsewhere (a move), the change
// follows it there.
static int state_remote_note_change_left_behind_locked(state_t *s, const state_select_remotepath_by_id_resp_t *gone,
                                                       int64_t heldcontent, const state_info_t *info, apr_pool_t *mp) {
  int rv = 1, found = 0;
  const int64_t own = s->defaults ? s->defaults->deviceid : 0;
  const int64_t by = SI_GET(info, eventdeviceid);
  const int64_t id = gone->id, pathcrc = gone->pathcrc;
  const char *path = nullptr;
  state_info_t l;
  if (own <= 0 || by == own || SI_GET(info, active) > 0 || SI_GET(info, dirty) == 0 || gone->active <= 0 ||
      gone->filetype != SI_FILETYPE_FILE || heldcontent == 0 || pathcrc == 0 ||
      (gone->dirty != 0 && gone->dirty != STATE_DIRTY_MOVED_IN_STEP))
    return 0;
  if (!state_seen_by_replacer(own, gone->eventdeviceid, gone->servtime, by, SI_GET(info, servtime), 0, 1)) return 0;
  if (state_fetch_remote_path_by_id_locked(s, id, &path, mp) != 0) return 0;
  memset(&l, 0, sizeof l);
  CHECK_RC(state_remote_local_row_at_locked(s, pathcrc, path, &l, &found, mp));
  if (found && SI_GET(&l, filetype) == SI_FILETYPE_FILE && SI_GET(&l, dirty) == 1 &&
      SI_GET(&l, shortdigest) != heldcontent) {
    LOG_IF(VERBOSE_STATE, "local %lld: a change made here on remote %lld, which device %lld deleted having seen it",
           static_cast<long long>(SI_GET(&l, id)), static_cast<long long>(id), static_cast<long long>(by));
    CHECK_RC(QPUT_VA(update_localpath_dirty_by_id, s, static_cast<int64_t>(STATE_DIRTY_LEFT_BEHIND), SI_GET(&l, id)));
  }
  rv = 0;
exit:
  return rv;
}

// The path of the copy here of the stored row id, in step here before a
// folder above it moved in place whose old place the walk has not looked at
// yet (the row's path CRC is cleared then): its path below that old place.
// *path null when no folder above it waits so.
static int state_remote_old_place_path_locked(state_t *s, int64_t id, const char **path, apr_pool_t *mp) {
  int rv = 1, missing = 0;
  const int64_t rootsyncid = s->defaults ? s->defaults->rootsyncid : 0;
  const char *now = nullptr, *top = nullptr, *old = nullptr;
  int64_t up = 0;
  state_select_remotepath_by_id_resp_t r;
  *path = nullptr;
  CHECK_RC(state_fetch_remote_path_by_id_locked(s, id, &now, mp));
  missing = QGET_VA(select_remotepath_by_id, &r, s, id);
  if (missing < 0) goto exit;
  up = missing == 0 ? r.pid : 0;
  // No more folders above it than its path has pieces.
  for (const char *piece = strchr(now, '/'); piece && up > 0 && up != rootsyncid; piece = strchr(piece + 1, '/')) {
    missing = QGET_VA(select_remotepath_by_id, &r, s, -up);
    if (missing < 0) goto exit;
    if (missing == 0 && r.active <= 0 && r.dirty != 0) {
      CHECK_RC(state_fetch_remote_path_by_id_locked(s, up, &top, mp));
      CHECK_RC(state_fetch_remote_path_by_id_locked(s, -up, &old, mp));
      if (strncmp(now, top, strlen(top)) == 0 && now[strlen(top)] == '/')
        CHECK_PTR(*path = apr_pstrcat(mp, old, now + strlen(top), nullptr));
      break;
    }
    missing = QGET_VA(select_remotepath_by_id, &r, s, up);
    if (missing < 0) goto exit;
    up = missing == 0 ? r.pid : 0;
  }
  rv = 0;
exit:
  sqlite3_reset(s->stmtcache[STATE_SELECT_REMOTEPATH_BY_ID_QUERY]);
  return rv;
}

// Another device's deletion of a stored row gone (still stored) at a path
// this device has vacated: the local row there is a deletion not yet
// settled, the item moved (or deleted) here. A move goes up as a deletion
// and a new item, so the item's copy at its new place here is new to the
// service, and known only by its name, kind and content: the one changed
// item of gone's name, or at gone's path but for case (renamed here in case
// only), a file of gone's content or a folder holding nothing else, that the
// service does not hold at its path. When the deleting
// device had seen what it deleted, the copy holds just that and is marked
// STATE_DIRTY_SEEN_REPLACED: it goes here instead of up. Two such copies, or
// none, and nothing is marked: the copy goes up as the new item it may be.
static int state_remote_note_moved_copy_locked(state_t *s, const state_select_remotepath_by_id_resp_t *gone,
                                               int64_t heldcontent, const state_info_t *info, apr_pool_t *mp) {
  int rv = 1, unsent = 0;
  const int64_t own = s->defaults ? s->defaults->deviceid : 0;
  const int64_t by = SI_GET(info, eventdeviceid);
  const int64_t id = gone->id, labelid = gone->labelid, pathcrc = gone->pathcrc;
  const int32_t kind = static_cast<int32_t>(gone->filetype);
  const char *path = nullptr;
  apr_array_header_t *rows = nullptr;
  state_info_t here;
  int64_t copy = 0;
  int copies = 0, found = 0;
  const bool moved = gone->dirty == STATE_DIRTY_MOVED_IN_STEP && pathcrc == 0;
  if (own <= 0 || by == own || SI_GET(info, active) > 0 || SI_GET(info, dirty) == 0 || gone->active <= 0 ||
      (pathcrc == 0 && !moved))
    return 0;
  if (kind == SI_FILETYPE_FILE ? heldcontent == 0 : kind != SI_FILETYPE_DIR) return 0;
  if (!state_seen_by_replacer(own, gone->eventdeviceid, gone->servtime, by, SI_GET(info, servtime), 0, 1)) return 0;
  memset(&here, 0, sizeof here);
  if (moved) {
    // Its folder moved in place at the service in this same page: the
    // place this device vacated is below that folder's old place.
    CHECK_RC(state_remote_old_place_path_locked(s, id, &path, mp));
    found = path && state_fetch_local_info_locked(s, path, &here, mp) == 0;
  } else {
    if (state_fetch_remote_path_by_id_locked(s, id, &path, mp) != 0) return 0;
    CHECK_RC(state_remote_local_row_at_locked(s, pathcrc, path, &here, &found, mp));
  }
  if (!found || SI_GET(&here, filetype) != SI_FILETYPE_NOTPRESENT) {
    rv = 0;
    goto exit;
  }
  CHECK_PTR(rows = apr_array_make(mp, 4, sizeof(state_info_t *)));
  if (kind == SI_FILETYPE_FILE) {
    CHECK_RC(QMGET_VA(select_localpath_by_shortdigest, rows, s, mp, heldcontent));
  } else {
    CHECK_RC(QMGET_VA(select_localpath_changed_folders_by_labelid, rows, s, mp, labelid));
    // A folder renamed here in case only: another name, at the same path.
    CHECK_RC(QMGET_VA(select_localpath_simple_by_pathcrc, rows, s, mp, pathcrc));
  }
  for (int k = 0; k < rows->nelts; k++) {
    const state_info_t *l = APR_ARRAY_IDX(rows, k, state_info_t *);
    state_select_localpath_count_unheld_below_resp_t below;
    // Its name, or its place but for case (the item renamed here in case
    // only, or its folder: the same item as the one deleted).
    bool twice = false;
    for (int j = 0; j < k && !twice; j++) twice = SI_GET(APR_ARRAY_IDX(rows, j, state_info_t *), id) == SI_GET(l, id);
    if (twice || SI_GET(l, filetype) != kind || (SI_GET(l, labelid) != labelid && SI_GET(l, pathcrc) != pathcrc) ||
        SI_GET(l, dirty) == 0 || SI_GET(l, dirty) == STATE_DIRTY_OVERTAKEN)
      continue;
    unsent = state_remote_local_row_unsent_locked(s, l, mp);
    if (unsent < 0) goto exit;
    if (!unsent) continue;
    if (kind == SI_FILETYPE_DIR) {
      CHECK_RC(QGET_VA(select_localpath_count_unheld_below, &below, s, SI_GET(l, id),
                       static_cast<int64_t>(STATE_DIRTY_SEEN_REPLACED)));
      sqlite3_reset(s->stmtcache[STATE_SELECT_LOCALPATH_COUNT_UNHELD_BELOW_QUERY]);
      if (below.numfiles > 0) continue;
    }
    copy = SI_GET(l, id);
    copies++;
  }
  if (copies == 1) {
    LOG("`%s` (remote %lld), moved away from here, was deleted there by device %lld, which had seen it: local %lld "
        "holds it and goes",
        path, static_cast<long long>(id), static_cast<long long>(by), static_cast<long long>(copy));
    CHECK_RC(
        QPUT_VA(update_localpath_dirty_by_id, s, static_cast<int64_t>(STATE_DIRTY_SEEN_REPLACED), copy));
  } else if (copies > 1) {
    LOG("`%s` (remote %lld) was deleted by device %lld where this device moved it from: %d items here may be it, "
        "all kept",
        path, static_cast<long long>(id), static_cast<long long>(by), copies);
  }
  rv = 0;
exit:
  return rv;
}

// A stored id that comes with another name or parent: the item was renamed
// or moved at the service keeping its id (a rename otherwise comes as a new
// id, the old one deleted). It is taken as that rename, in the form the walk
// knows one by: its old place gets a deleted row of its own (the negated id,
// with the old version's history id, so that an item taking the name later
// counts as later), and the item's row, written at its new place by the
// caller, takes every row below it along, each looked at afresh there. The
// walk then removes the copy at the old place (its content into the trash
// store, unseen changes kept) and fills the new place from it: nothing on
// disk is fetched again, and nothing of the old name stays or goes up again.
// The old place keeps the first deleted row the walk has not looked at yet.
static int state_remote_moved_in_place_locked(state_t *s, const state_select_remotepath_by_id_resp_t *r,
                                              const state_info_t *info, apr_pool_t *mp) {
  int rv = 1, found = 0;
  state_info_t gone;
  state_select_remotepath_by_id_resp_t old;
  const int64_t id = r->id;
  const int64_t held = r->digest && strlen(r->digest) >= 16 ? state_digest_prefix_value(r->digest) : 0;
  const char *label = nullptr;
  CHECK_PTR(label = apr_pstrdup(mp, r->label ? r->label : ""));
  LOG("remote %lld moved in place (`%s` in %lld => `%s` in %lld): taken as a rename, its old place as deleted",
      static_cast<long long>(id), label, static_cast<long long>(r->pid), SI_GET(info, label),
      static_cast<long long>(SI_GET(info, pid)));
  if (r->active > 0) {
    // The same statement as r's: r's texts are not read after this.
    found = QGET_VA(select_remotepath_by_id, &old, s, -id);
    if (found < 0) goto exit;
    if (found == 0 && old.dirty != 0) {
      LOG("remote %lld: the deleted row of an earlier place is not looked at yet; `%s` gets none",
          static_cast<long long>(id), label);
    } else {
      memset(&gone, 0, sizeof gone);
      SI_SET(&gone, id, -id);
      SI_SET(&gone, pid, r->pid);
      SI_SET(&gone, labelid, r->labelid);
      SI_SET(&gone, filetype, static_cast<int32_t>(r->origfiletype));
      SI_SET(&gone, blobid, r->blobid);
      SI_SET(&gone, size, r->size);
      SI_SET(&gone, mtime, r->mtime);
      SI_SET(&gone, perms, r->perms);
      SI_SET(&gone, active, -1);
      SI_SET(&gone, servtime, SI_GET(info, servtime));
      SI_SET(&gone, synctype, r->synctype);
      SI_SET(&gone, blobtype, r->blobtype);
      SI_SET(&gone, dirty, 1);
      SI_SET(&gone, shortdigest, held);
      SI_SET(&gone, eventdeviceid, SI_GET(info, eventdeviceid));
      SI_SET(&gone, histid, r->histid);
      state_info_t *g = &gone;
      CHECK_RC(QPUT_EX(insert_or_replace_remotepath, s, g));
    }
  }
  if (r->origfiletype == SI_FILETYPE_DIR)
    CHECK_RC(QPUT_VA(update_remotepath_tree_moved, s, id, static_cast<int64_t>(STATE_DIRTY_MOVED_IN_STEP)));
  rv = 0;
exit:
  return rv;
}

// A new row stored clean (this device's own change coming back) below a
// folder that moved in place, whose old place the walk has not looked at
// yet: the local copy lies at the old place, so the row is not in step at
// the new one. Stored dirty, as the rows below that folder were.
static int state_remote_mark_below_moved_place_locked(state_t *s, state_info_t *info) {
  int rv = 1;
  state_select_remotepath_below_moved_place_resp_t m;
  if (SI_GET(info, dirty) != 0 || SI_GET(info, pid) <= 0) return 0;
  CHECK_RC(QGET_VA(select_remotepath_below_moved_place, &m, s, SI_GET(info, pid)));
  if (m.numfiles > 0) {
    LOG_IF(VERBOSE_STATE, "remote %lld: stored below a folder moved in place, its copy here at the old place",
           static_cast<long long>(SI_GET(info, id)));
    SI_SET(info, dirty, 1);
  }
  rv = 0;
exit:
  return rv;
}

int state_replace_single_remote_locked(state_t *s, state_info_t *info, apr_pool_t *mp) {
  int rv = 1, found = 0;
  state_select_blob_by_blobid_resp_t b;
  state_select_remotepath_by_id_resp_t r;
  int64_t id = 0, blobid = 0, pid = 0, websyncid = 0;
  const char *label = nullptr;
  state_info_t *i = info;
  STATE_ASSERT_LOCKED(s);
  id = SI_GET(info, id);
  pid = SI_GET(info, pid);
  label = SI_GET(info, label);

  // The name becomes a piece of a local path later: one that could climb out
  // of its folder or name no entry is not stored. Failing the page instead
  // would stop the history paging for good over one name in someone's share.
  if (!state_remote_label_is_valid(label, pid)) {
    LOG("refusing remote entry %lld with name `%s`", static_cast<long long>(id), label ? label : "(null)");
    rv = 0;
    goto exit;
  }

  blobid = SI_GET(info, blobid);
  SI_SET(info, shortdigest, 0);
  if (blobid > 0 && QGET_VA(select_blob_by_blobid, &b, s, blobid) == 0 && b.digest && strlen(b.digest) >= 16)
    SI_SET(info, shortdigest, state_digest_prefix_value(b.digest));

  found = QGET_VA(select_remotepath_by_id, &r, s, id);
  if (found < 0) {
    LOG("select remotepaths failed");
    goto exit;
  }
  if (found > 0) {
    state_remote_mark_unseen_new_deletion(s, info);
    CHECK_RC(state_remote_keep_landing_locked(s, nullptr, 0, info));
    CHECK_RC(state_remote_mark_below_moved_place_locked(s, info));
    CHECK_RC(QPUT_EX(insert_or_ignore_label, s, i));
    CHECK_RC(QPUT_EX(insert_or_replace_remotepath, s, i));
    rv = 0;
    goto exit;
  }

  // The web root keeps its row whatever the service says of its name.
  websyncid = s->defaults ? s->defaults->websyncid : 0;
  if (id == websyncid && strcmp(label ? label : "", r.label ? r.label : "") != 0) {
    LOG("change of label for websyncid %lld (`%s`=>`%s`), skipping it", static_cast<long long>(id),
        r.label ? r.label : "", label ? label : "");
    rv = 0;
    goto exit;
  }
  if (strcmp(label ? label : "", r.label ? r.label : "") != 0 || pid != r.pid) {
    CHECK_RC(state_remote_moved_in_place_locked(s, &r, info, mp));
    CHECK_RC(QPUT_EX(insert_or_ignore_label, s, i));
    // Looked at in its new place whoever moved it, as the rows below it are;
    // one in step here keeps saying so.
    SI_SET(info, dirty,
           static_cast<int64_t>(
               r.active > 0 && (r.dirty == 0 || r.dirty == STATE_DIRTY_MOVED_IN_STEP) ? STATE_DIRTY_MOVED_IN_STEP : 1));
  } else {
    const int64_t heldcontent = r.digest && strlen(r.digest) >= 16 ? state_digest_prefix_value(r.digest) : 0;
    if (r.active > 0)
      CHECK_RC(state_seen_note_replaced_locked(s, static_cast<int32_t>(r.filetype), r.pathcrc, heldcontent,
                                               r.eventdeviceid, r.servtime, info));
    if (r.active > 0 && r.filetype == SI_FILETYPE_FILE)
      CHECK_RC(state_seen_note_deleted_here_locked(s, r.pathcrc, heldcontent, r.dirty, info));
    state_remote_mark_unseen_deletion_locked(s, &r, info);
    CHECK_RC(state_remote_keep_landing_locked(s, &r, heldcontent, info));
    // r's texts are not read after these.
    CHECK_RC(state_remote_note_moved_copy_locked(s, &r, heldcontent, info, mp));
    CHECK_RC(state_remote_note_change_left_behind_locked(s, &r, heldcontent, info, mp));
  }
  // Written whole: pathcrc goes back to NULL and the exclusion and pause
  // columns to their defaults, for reconciliation to recompute.
  CHECK_RC(QPUT_VA(delete_remotepath_by_id, s, r.id));
  CHECK_RC(QPUT_EX(insert_or_replace_remotepath, s, i));
  LOG_IF(VERBOSE_STATE, "Syncid %lld (eventdeviceid %lld) is marked as %lld.", static_cast<long long>(id),
         static_cast<long long>(info->eventdeviceid), static_cast<long long>(info->dirty));
  rv = 0;
exit:
  return rv;
}

int state_replace_remote_locked(state_t *s, apr_array_header_t *l, apr_pool_t *mp) {
  int rv = 1;
  state_select_remotepath_by_id_resp_t r;
  state_info_t *info = nullptr;
  int64_t synctype = 0;
  STATE_ASSERT_LOCKED(s);
  for (int k = 0; k < l->nelts; k++) {
    info = APR_ARRAY_IDX(l, k, state_info_t *);
    // Dirty is sticky until reconciliation has looked at the row.
    if (QGET_VA(select_remotepath_by_id, &r, s, SI_GET(info, id)) == 0 &&
        (r.dirty == 1 || r.dirty == STATE_DIRTY_MOVED_IN_STEP)) {
      SI_SET(info, dirty, 1);
      LOG_IF(VERBOSE_STATE, "Once dirty in db, remains dirty");
    }
    synctype = SI_GET(info, synctype);
    if ((synctype & SI_SYNCTYPE_SHAREROOT) && (synctype & SI_SYNCTYPE_SHARED)) SI_SET(info, dirty, 1);
    CHECK_RC(state_replace_single_remote_locked(s, info, mp));
  }
  rv = 0;
exit:
  return rv;
}

int state_replace_remote(state_t *s, apr_array_header_t *l, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_replace_remote_locked(s, l, mp));
}

int state_backfill_remote_locked(state_t *s, apr_array_header_t *infos, apr_pool_t *) {
  int rv = 1;
  STATE_ASSERT_LOCKED(s);
  CHECK_RC(QMPUT(update_remotepath_blobtype_by_pid_and_blobid, s, (state_info_t**)infos->elts, infos->nelts));
  rv = 0;
exit:
  return rv;
}

int state_backfill_remote(state_t *s, apr_array_header_t *infos, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_backfill_remote_locked(s, infos, mp));
}

int state_update_remote_dirty_by_id_locked(state_t *s, int64_t id, int64_t dirty, apr_pool_t *) {
  int rv = 1;
  STATE_ASSERT_LOCKED(s);
  CHECK_RC(QPUT_VA(update_remotepath_dirty_by_id, s, dirty, id));
  rv = 0;
exit:
  return rv;
}

int state_update_remote_dirty_by_id(state_t *s, int64_t id, int64_t dirty, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_update_remote_dirty_by_id_locked(s, id, dirty, mp));
}

int state_mark_remote_looked_at_locked(state_t *s, int64_t id, apr_pool_t *) {
  int rv = 1;
  STATE_ASSERT_LOCKED(s);
  CHECK_RC(QPUT_VA(update_remotepath_looked_at, s, id));
  // A folder's deletion settled here, also when something in it the deletion
  // had not seen keeps the folder: the walk never enters it again, so what
  // stood at the old places below it is settled with it.
  CHECK_RC(QPUT_VA(update_remotepath_old_places_clean_below, s, id));
  rv = 0;
exit:
  return rv;
}

int state_mark_remote_clean(state_t *s, int64_t id, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_update_remote_dirty_by_id_locked(s, id, 0, mp));
}

int state_remove_remotepath_by_id_locked(state_t *s, int64_t id, apr_pool_t *) {
  int rv = 1;
  STATE_ASSERT_LOCKED(s);
  CHECK_RC(QPUT_VA(delete_remotepath_by_id, s, id));
  rv = 0;
exit:
  return rv;
}

int state_remove_remotepath_by_id(state_t *s, int64_t id, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_remove_remotepath_by_id_locked(s, id, mp));
}

// ---- the losers of name clashes ----

int state_record_clash_loser_locked(state_t *s, int64_t id, apr_pool_t *mp) {
  int rv = 1;
  state_info_t r;
  const char *path = nullptr;
  STATE_ASSERT_LOCKED(s);
  memset(&r, 0, sizeof r);
  CHECK_RC(state_fetch_remote_info_by_id_locked(s, id, &r, mp));
  CHECK_RC(state_fetch_remote_path_by_id_locked(s, id, &path, mp));
  CHECK_RC(QPUT_VA(insert_clashloser, s, id, r.pid, r.label, path));
  rv = 0;
exit:
  return rv;
}

int state_drop_clash_loser_locked(state_t *s, int64_t id, apr_pool_t *) {
  int rv = 1;
  STATE_ASSERT_LOCKED(s);
  CHECK_RC(QPUT_VA(delete_clashloser_by_id, s, id));
  rv = 0;
exit:
  return rv;
}

int state_drop_clash_loser(state_t *s, int64_t id, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_drop_clash_loser_locked(s, id, mp));
}

static int state_clash_loser_named_locked(state_t *s, int64_t pid, const char *label, int *named, apr_pool_t *) {
  int rv = 1;
  state_select_clashloser_count_by_name_resp_t r;
  STATE_ASSERT_LOCKED(s);
  CHECK_RC(QGET_VA(select_clashloser_count_by_name, &r, s, pid, label));
  *named = r.numfiles > 0;
  rv = 0;
exit:
  sqlite3_reset(s->stmtcache[STATE_SELECT_CLASHLOSER_COUNT_BY_NAME_QUERY]);
  return rv;
}

int state_clash_loser_named(state_t *s, int64_t pid, const char *label, int *named, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_clash_loser_named_locked(s, pid, label, named, mp));
}

int state_fetch_clash_losers(state_t *s, apr_array_header_t *losers, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, QMGET_NA(select_clashlosers, losers, s, mp));
}

// ---- relative paths by path CRC ----

int state_fetch_local_path_by_pathcrc_locked(state_t *s, int64_t pathcrc, const char **path, apr_pool_t *mp) {
  int rv = 1;
  state_info_t info;
  memset(&info, 0, sizeof info);
  STATE_ASSERT_LOCKED(s);
  CHECK_RC(state_fetch_local_info_by_pathcrc_locked(s, pathcrc, &info, mp));
  CHECK_RC(state_fetch_local_path_by_id_locked(s, SI_GET(&info,id), path, mp));
  rv = 0;
exit:
  return rv;
}

int state_fetch_local_path_by_pathcrc(state_t *s, int64_t pathcrc, const char **path, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_fetch_local_path_by_pathcrc_locked(s, pathcrc, path, mp));
}

int state_fetch_local_paths_by_pathcrc_locked(state_t *s, const apr_array_header_t *crclist,
                                              apr_array_header_t **pathlist, apr_pool_t *mp) {
  int rv = 1;
  const char *path = nullptr;
  STATE_ASSERT_LOCKED(s);
  CHECK_PTR(*pathlist = apr_array_make(mp, crclist->nelts > 0 ? crclist->nelts : 1, sizeof(const char *)));
  // An unresolved CRC is logged by the steps and left out of the result.
  for (int k = 0; k < crclist->nelts; k++)
    if (state_fetch_local_path_by_pathcrc_locked(s, APR_ARRAY_IDX(crclist, k, int64_t), &path, mp) == 0)
      APR_ARRAY_PUSH(*pathlist, const char *) = path;
  rv = 0;
exit:
  return rv;
}

int state_fetch_local_paths_by_pathcrc(state_t *s, const apr_array_header_t *crclist, apr_array_header_t **pathlist,
                                       apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp,
                      state_fetch_local_paths_by_pathcrc_locked(s, crclist, pathlist, mp));
}

int state_fetch_remote_path_by_pathcrc_locked(state_t *s, int64_t pathcrc, const char **path, apr_pool_t *mp) {
  int rv = 1;
  state_info_t info;
  memset(&info, 0, sizeof info);
  STATE_ASSERT_LOCKED(s);
  if (state_fetch_remote_info_by_pathcrc_locked(s, pathcrc, &info, mp) > 0) {
    LOG_IF(VERBOSE_STATE, "Pathcrc not found.");
    goto exit;
  }
  CHECK_RC(state_fetch_remote_path_by_id_locked(s, SI_GET(&info,id), path, mp));
  rv = 0;
exit:
  return rv;
}

int state_fetch_remote_unseen_deletions(state_t *s, apr_array_header_t *arr, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp,
                      QMGET_VA(select_remotepath_by_dirty, arr, s, mp,
                               static_cast<int64_t>(STATE_DIRTY_UNSEEN_DELETION)));
}

int state_fetch_moved_in_place(state_t *s, const state_info_t *gone, state_info_t *moved, int *found, apr_pool_t *mp) {
  *found = 0;
  // Only the deleted row of an old place has a negated id.
  if (!SI_VALID(gone, id) || gone->id >= 0 || !SI_VALID(gone, active) || gone->active > 0) return 0;
  memset(moved, 0, sizeof *moved);
  if (state_fetch_remote_info_by_id(s, -gone->id, moved, mp) != 0) return 0;
  *found = SI_GET(moved, active) > 0;
  return 0;
}

static int state_fetch_old_place_locked(state_t *s, int64_t id, state_info_t *gone, int *found, apr_pool_t *mp) {
  int rv = 1, missing = 0;
  state_select_remotepath_by_id_resp_t r;
  STATE_ASSERT_LOCKED(s);
  *found = 0;
  missing = QGET_VA(select_remotepath_by_id, &r, s, -id);
  if (missing < 0) goto exit;
  if (missing == 0 && r.active <= 0) {
    CHECK_RC(state_copy_remotepath_by_id(gone, &r, 1, mp));
    *found = 1;
  }
  rv = 0;
exit:
  sqlite3_reset(s->stmtcache[STATE_SELECT_REMOTEPATH_BY_ID_QUERY]);
  return rv;
}

int state_fetch_old_place(state_t *s, int64_t id, state_info_t *gone, int *found, apr_pool_t *mp) {
  *found = 0;
  if (id <= 0) return 0;
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_fetch_old_place_locked(s, id, gone, found, mp));
}

int state_fetch_moved_from_below(state_t *s, int64_t id, apr_array_header_t *rows, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, QMGET_VA(select_remotepath_moved_from_below, rows, s, mp, id));
}

static int state_mark_old_places_clean_below_locked(state_t *s, int64_t id, apr_pool_t *) {
  int rv = 1;
  STATE_ASSERT_LOCKED(s);
  CHECK_RC(QPUT_VA(update_remotepath_old_places_clean_below, s, id));
  rv = 0;
exit:
  return rv;
}

int state_mark_old_places_clean_below(state_t *s, int64_t id, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_mark_old_places_clean_below_locked(s, id, mp));
}

int state_fetch_remote_made_as(state_t *s, const state_info_t *gone, apr_array_header_t *rows, apr_pool_t *mp) {
  return STATE_LOCKED(
      s, STATE_WRAP_STANDARD, mp,
      QMGET_VA(select_remotepath_live_by_shortdigest_and_labelid, rows, s, mp, SI_GET(gone, shortdigest),
               util_to_labelid(SI_GET(gone, label)), SI_GET(gone, eventdeviceid)));
}

int state_fetch_remote_deletions_by(state_t *s, int64_t shortdigest, int64_t by, apr_array_header_t *rows,
                                    apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp,
                      QMGET_VA(select_remotepath_deletions_by_shortdigest_and_device, rows, s, mp, shortdigest, by));
}

int state_fetch_remote_kept_by_others(state_t *s, int64_t shortdigest, const char *label, int64_t own,
                                      apr_array_header_t *rows, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp,
                      QMGET_VA(select_remotepath_live_by_shortdigest_and_labelid_from_others, rows, s, mp, shortdigest,
                               util_to_labelid(label), own));
}

static int state_fetch_active_remote_by_pid_and_label_locked(state_t *s, int64_t pid, const char *label,
                                                             state_info_t *info, int *exists, apr_pool_t *mp) {
  int rv = 1, found = 0;
  state_select_remotepath_active_by_pid_and_labelid_resp_t r;
  STATE_ASSERT_LOCKED(s);
  *exists = 0;
  found = QGET_VA(select_remotepath_active_by_pid_and_labelid, &r, s, pid, util_to_labelid(label));
  if (found < 0) goto exit;
  if (found == 0) {
    CHECK_RC(state_copy_remotepath_active_by_pid_and_labelid(info, &r, 1, mp));
    *exists = 1;
  }
  rv = 0;
exit:
  sqlite3_reset(s->stmtcache[STATE_SELECT_REMOTEPATH_ACTIVE_BY_PID_AND_LABELID_QUERY]);
  return rv;
}

int state_fetch_active_remote_by_pid_and_label(state_t *s, int64_t pid, const char *label, state_info_t *info,
                                               int *exists, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp,
                      state_fetch_active_remote_by_pid_and_label_locked(s, pid, label, info, exists, mp));
}

static int state_remote_count_live_named_locked(state_t *s, int64_t pid, const char *label, int *count,
                                               apr_pool_t *) {
  int rv = 1;
  state_select_remotepath_live_count_by_pid_and_labelid_resp_t r;
  STATE_ASSERT_LOCKED(s);
  CHECK_RC(QGET_VA(select_remotepath_live_count_by_pid_and_labelid, &r, s, pid, util_to_labelid(label)));
  *count = static_cast<int>(r.numfiles);
  rv = 0;
exit:
  sqlite3_reset(s->stmtcache[STATE_SELECT_REMOTEPATH_LIVE_COUNT_BY_PID_AND_LABELID_QUERY]);
  return rv;
}

int state_remote_count_live_named(state_t *s, int64_t pid, const char *label, int *count, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_remote_count_live_named_locked(s, pid, label, count, mp));
}

static int state_remote_changed_unseen_since_locked(state_t *s, int64_t pid, const char *label, int tree,
                                                    int64_t histid, int *changed, apr_pool_t *) {
  int rv = 1;
  state_select_remotepath_changed_unseen_since_resp_t r;
  const int64_t own = s->defaults ? s->defaults->deviceid : 0;
  STATE_ASSERT_LOCKED(s);
  CHECK_RC(QGET_VA(select_remotepath_changed_unseen_since, &r, s, pid, util_to_labelid(label),
                   static_cast<int64_t>(tree ? SI_FILETYPE_DIR : SI_FILETYPE_FILE), histid, own));
  *changed = r.numfiles > 0;
  rv = 0;
exit:
  sqlite3_reset(s->stmtcache[STATE_SELECT_REMOTEPATH_CHANGED_UNSEEN_SINCE_QUERY]);
  return rv;
}

int state_remote_changed_unseen_since(state_t *s, int64_t pid, const char *label, int tree, int64_t histid,
                                      int *changed, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp,
                      state_remote_changed_unseen_since_locked(s, pid, label, tree, histid, changed, mp));
}
