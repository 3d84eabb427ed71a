// Remote tree records: lookups of one remotepaths row, the writer of whole
// remote rows, blob types, the dirty flag, removal, and paths by path CRC.
#include "state/state_remote.h"

#include <apr_strings.h>

#include <cstring>

#include "base/log.h"
#include "base/util_digest.h"
#include "base/util_name.h"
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
  const bool unlooked = (r->dirty != 0 && r->eventdeviceid != own) || r->pathcrc == 0 ||
                        (r->label && !util_is_utf8_normalized(r->label));
  if (gone == had && !unlooked) return;
  LOG_IF(VERBOSE_STATE, "remote %lld: this device's deletion took a version it never had, to be put back",
         static_cast<long long>(r->id));
  SI_SET(info, dirty, static_cast<int64_t>(STATE_DIRTY_UNSEEN_DELETION));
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
  if (r->origfiletype == SI_FILETYPE_DIR) CHECK_RC(QPUT_VA(update_remotepath_tree_moved, s, id));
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
    // Looked at in its new place whoever moved it, as the rows below it are.
    SI_SET(info, dirty, 1);
  } else {
    if (r.active > 0)
      CHECK_RC(state_seen_note_replaced_locked(
          s, static_cast<int32_t>(r.filetype), r.pathcrc,
          r.digest && strlen(r.digest) >= 16 ? state_digest_prefix_value(r.digest) : 0, r.eventdeviceid, r.servtime,
          info));
    state_remote_mark_unseen_deletion_locked(s, &r, info);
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
    if (QGET_VA(select_remotepath_by_id, &r, s, SI_GET(info, id)) == 0 && r.dirty == 1) {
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
