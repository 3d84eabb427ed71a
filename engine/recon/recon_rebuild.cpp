// The local table rebuild: pass 1 over the folders, pass 2 over the work
// list, the cycle check and the exclusion filter of each folder.
#include "recon/recon_rebuild.h"

#include <apr_strings.h>
#include <apr_time.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "base/crc64.h"
#include "base/log.h"
#include "base/util.h"
#include "base/util_name.h"
#include "recon/recon_listing.h"
#include "recon/recon_localtree.h"
#include "recon/recon_overfull.h"
#include "state/state_local.h"
#include "state/state_remote.h"
#include "state/state_rows.h"

// ---- work items and folder identities ----

state_rebuild_todo_t *state_make_todo(const char *label, const char *dir, const apr_finfo_t *finfo,
                                      state_rebuild_todo_t *parent, apr_pool_t *mp) {
  state_rebuild_todo_t *t = static_cast<state_rebuild_todo_t *>(apr_pcalloc(mp, sizeof *t));
  if (!t || !(t->label = apr_pstrdup(mp, label))) {
    LOG("out of memory for the work item of `%s`", label);
    return nullptr;
  }
  t->finfo = *finfo;
  t->dir = dir;
  t->parent = parent;
  return t;
}

static state_local_file_id_t state_folder_id(const apr_finfo_t *finfo) {
  const state_file_identity_t k = state_file_identity(finfo);
  return state_local_file_id_t{k.device, k.inode};
}

// Stores path under the folder's identity (the key lives in mp).
static int state_seen_add(apr_hash_t *seen, const apr_finfo_t *finfo, const char *path, apr_pool_t *mp) {
  state_local_file_id_t *key = static_cast<state_local_file_id_t *>(apr_palloc(mp, sizeof *key));
  const char *copy = apr_pstrdup(mp, path);
  if (!key || !copy) {
    LOG("out of memory for the identity of `%s`", path);
    return 1;
  }
  *key = state_folder_id(finfo);
  apr_hash_set(seen, key, sizeof *key, copy);
  return 0;
}

static void state_seen_remove(apr_hash_t *seen, const apr_finfo_t *finfo) {
  const state_local_file_id_t key = state_folder_id(finfo);
  apr_hash_set(seen, &key, sizeof key, nullptr);
}

int state_fileid_was_explored(const char *dir, const apr_finfo_t *finfo, int *visited, const char **existing_entry,
                              apr_hash_t *seenfileids, apr_pool_t *pool) {
  if (!(finfo->valid & APR_FINFO_INODE) || !(finfo->valid & APR_FINFO_DEV)) {
    LOG("Unable to grab Inode or Device info for `%s`", dir);
    return 1;
  }
  const state_local_file_id_t key = state_folder_id(finfo);
  const char *earlier = static_cast<const char *>(apr_hash_get(seenfileids, &key, sizeof key));
  if (earlier) {
    *visited = 1;
    *existing_entry = earlier;
    return 0;
  }
  *visited = 0;
  *existing_entry = nullptr;
  return state_seen_add(seenfileids, finfo, dir, pool);
}

// Examines path ("" is the sync folder), links followed: 0 with *exists 1
// or 0 (missing, or a piece of it is not a folder); 1 on any other error.
static int state_examine_folder(const char *path, int *exists, apr_finfo_t *finfo, apr_pool_t *mp) {
  const apr_int32_t wanted = APR_FINFO_TYPE | APR_FINFO_IDENT | APR_FINFO_MTIME | APR_FINFO_SIZE;
  apr_status_t st = apr_stat(finfo, *path ? path : ".", wanted, mp);
  *exists = 0;
  if (st == APR_SUCCESS || st == APR_INCOMPLETE) {
    *exists = 1;
    return 0;
  }
  if (APR_STATUS_IS_ENOENT(st) || APR_STATUS_IS_ENOTDIR(st)) return 0;
  LOG_APR(st, "cannot examine `%s`", *path ? path : ".");
  return 1;
}

int state_prebuild_local_state_hash(apr_hash_t *seenfileids, const char *dir, int *cyclic, apr_pool_t *mp) {
  int rv = 1, exists = 0;
  apr_array_header_t *ancestors = nullptr;
  char *cut = nullptr;
  apr_finfo_t finfo;
  *cyclic = 0;
  CHECK_PTR(ancestors = apr_array_make(mp, 8, sizeof(const char *)));
  CHECK_PTR(cut = apr_pstrdup(mp, dir));
  // Deepest first: x/y/z gives x/y, then x.
  for (char *slash = strrchr(cut, '/'); slash; slash = strrchr(cut, '/')) {
    *slash = '\0';
    if (*cut) APR_ARRAY_PUSH(ancestors, const char *) = apr_pstrdup(mp, cut);
  }
  // The sync folder too, below which every scan runs: a link in the scanned
  // folder back to it is then a cycle like any other, whatever the start.
  if (*dir) APR_ARRAY_PUSH(ancestors, const char *) = "";
  for (int k = ancestors->nelts - 1; k >= 0; k--) {
    const char *a = APR_ARRAY_IDX(ancestors, k, const char *);
    CHECK_RC(state_examine_folder(a, &exists, &finfo, mp));
    if (!exists) {
      LOG("`%s` does not exist", a);
      goto exit;
    }
    const state_local_file_id_t key = state_folder_id(&finfo);
    const char *earlier = static_cast<const char *>(apr_hash_get(seenfileids, &key, sizeof key));
    if (earlier) {
      LOG("cyclic directory structure detected in `%s` (contents synced in `%s`)", a, earlier);
      *cyclic = 1;
      rv = 0;
      goto exit;
    }
    CHECK_RC(state_seen_add(seenfileids, &finfo, a, mp));
  }
  rv = 0;
exit:
  return rv;
}

int state_free_conflict_name(state_t *s, const char *folder, const char *name, const char *tag, const char *extra,
                             const char **chosen, apr_pool_t *mp) {
  int rv = 1;
  uint64_t crc = 0;
  char *pieces = nullptr, *last = nullptr;
  apr_array_header_t *names = nullptr;
  *chosen = nullptr;
  CHECK_PTR(pieces = apr_pstrdup(mp, folder));
  for (char *piece = apr_strtok(pieces, "/", &last); piece; piece = apr_strtok(nullptr, "/", &last))
    crc = crc64_path(crc, piece);
  // An entry of another spelling takes the name too: the copy would be its
  // case twin, left out here and never uploaded.
  if (s && state_slurp_dir(s, &names, *folder ? folder : ".", mp) != 0) names = nullptr;
  for (int i = 1; i <= 99; i++) {
    const char *candidate = nullptr, *at = nullptr;
    int exists = 0;
    state_info_t r;
    CHECK_RC(util_suggest_altname(&candidate, name, i, tag, extra, mp));
    CHECK_PTR(at = *folder ? apr_pstrcat(mp, folder, "/", candidate, nullptr) : candidate);
    CHECK_RC(util_path_exists(&exists, at, nullptr, mp));
    for (int k = 0; names && k < names->nelts && !exists; k++)
      exists = util_utf8_strcasecmp(APR_ARRAY_IDX(names, k, const char *), candidate) == 0;
    if (exists) continue;
    memset(&r, 0, sizeof r);
    const int64_t pathcrc = static_cast<int64_t>(crc64_path(crc, candidate));
    if (s && state_fetch_simple_remote_info_by_pathcrc(s, pathcrc, &r, mp) == 0) continue;
    *chosen = candidate;
    break;
  }
  rv = 0;
exit:
  return rv;
}

// ---- the exclusion filter ----

int state_prune_localpath_by_ids_locked(state_t *s, apr_array_header_t *arr, apr_pool_t *mp) {
  int rv = 1;
  STATE_ASSERT_LOCKED(s);
  // A pruned folder takes the rows below it along.
  for (int k = 0; k < arr->nelts; k++)
    CHECK_RC(state_remove_local_tree_locked(s, APR_ARRAY_IDX(arr, k, state_info_t *)->id, mp));
  rv = 0;
exit:
  return rv;
}

int state_prune_localpath_by_ids(state_t *s, apr_array_header_t *arr, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_prune_localpath_by_ids_locked(s, arr, mp));
}

int state_purge_excluded(state_t *s, const char *dir, apr_array_header_t *kids, apr_array_header_t *excludednames,
                         int prune, apr_pool_t *mp) {
  int rv = 1, kept = 0;
  apr_array_header_t *aside = nullptr;
  if (strlen(dir) > STATE_PURGE_DIR_MAX) {
    LOG("dirname too long %s", dir);
    goto exit;
  }
  CHECK_PTR(aside = apr_array_make(mp, 4, sizeof(state_info_t *)));
  for (int k = 0; k < kids->nelts; k++) {
    state_info_t *i = APR_ARRAY_IDX(kids, k, state_info_t *);
    const char *path = nullptr;
    if (strlen(i->label) > STATE_PURGE_LABEL_MAX) {
      LOG("label too long %s", i->label);
      if (excludednames) APR_ARRAY_PUSH(excludednames, const char *) = i->label;
      continue;
    }
    CHECK_RC(util_concat_path(&path, dir, i->label, mp));
    if (state_should_exclude_path(s, path, 0, mp)) {
      APR_ARRAY_PUSH(aside, state_info_t *) = i;
      if (excludednames) APR_ARRAY_PUSH(excludednames, const char *) = i->label;
      continue;
    }
    APR_ARRAY_IDX(kids, kept++, state_info_t *) = i;
  }
  kids->nelts = kept;
  if (prune && aside->nelts > 0) CHECK_RC(state_prune_localpath_by_ids(s, aside, mp));
  rv = 0;
exit:
  return rv;
}

// ---- pass 1 ----

// The local scan record and the local-index message of the progress block.
static void state_rebuild_progress(state_t *s, const char *dir) {
  tasks_status_t *st = s->taskstatus;
  if (!st) {
    LOG("SHM_STATUS is NULL");
    return;
  }
  if (*dir == '-') {
    st->scanprog.stamp = apr_time_now();
  } else if (!*dir) {
    st->scanprog.stamp = 0;
  } else {
    st->scanprog.stamp = apr_time_now();
    apr_cpystrn(st->scanprog.path, dir, sizeof st->scanprog.path);
  }
  const char *base = strrchr(dir, '/');
  snprintf(st->indexlocal.msg1, sizeof st->indexlocal.msg1, "pass1: %s", base ? base + 1 : dir);
}

// The reported path of a name of dir, in pool.
static int state_report_path(apr_array_header_t *excludedpaths, const char *dir, const char *name, apr_pool_t *pool) {
  const char *path = nullptr;
  if (util_concat_path(&path, dir, name, pool) != 0) return 1;
  APR_ARRAY_PUSH(excludedpaths, const char *) = path;
  return 0;
}

// Of the left-out names of a folder, those whose row (if any) stays out of
// the comparison: every reason but a lost case clash, whose row is pruned.
static bool state_leftout_keeps_row(const state_leftout_t &o) {
  return strcmp(o.reason, STATE_LEFTOUT_CASE_CLASH) != 0;
}

// Applies the folder's left-out names to its rows. A case-clash loser's row
// goes to prune (the table keeps one spelling per key). Any other left-out
// name takes its row out of the comparison, unless a listed entry claims
// the row (an NFD twin beside its NFC name): the row then is neither
// vanished nor changed and stays as it was.
static int state_apply_leftout(apr_array_header_t *rows, apr_array_header_t *disk, const apr_array_header_t *leftout,
                               apr_array_header_t *prune, apr_pool_t *mp) {
  int rv = 1, kept = 0;
  apr_array_header_t *keys = nullptr;
  if (leftout->nelts == 0) return 0;
  CHECK_PTR(keys = apr_array_make(mp, leftout->nelts, sizeof(const char *)));
  for (int k = 0; k < leftout->nelts; k++) {
    const state_leftout_t &o = APR_ARRAY_IDX(leftout, k, state_leftout_t);
    const char *nfc = nullptr;
    if (!state_leftout_keeps_row(o) || strcmp(o.reason, STATE_LEFTOUT_NOT_UTF8) == 0) continue;
    if (util_utf8_normalize(&nfc, o.name, mp) != 0) continue;  // no stored label can match it
    APR_ARRAY_PUSH(keys, const char *) = nfc;
  }
  for (int k = 0; k < rows->nelts; k++) {
    state_info_t *r = APR_ARRAY_IDX(rows, k, state_info_t *);
    bool lost = false, held = false;
    for (int j = 0; j < leftout->nelts && !lost; j++) {
      const state_leftout_t &o = APR_ARRAY_IDX(leftout, j, state_leftout_t);
      lost = !state_leftout_keeps_row(o) && strcmp(o.name, r->label) == 0;
    }
    if (lost) {
      APR_ARRAY_PUSH(prune, state_info_t *) = r;
      continue;
    }
    for (int j = 0; j < keys->nelts && !held; j++)
      held = util_utf8_strcasecmp(APR_ARRAY_IDX(keys, j, const char *), r->label) == 0;
    for (int j = 0; held && j < disk->nelts; j++)
      if (util_utf8_strcasecmp(APR_ARRAY_IDX(disk, j, state_info_t *)->label, r->label) == 0) held = false;
    if (held) {
      LOG_IF(VERBOSE_STATE, "keeping the row of `%s` as it is: its entry is left out", r->label);
      continue;
    }
    APR_ARRAY_IDX(rows, kept++, state_info_t *) = r;
  }
  rows->nelts = kept;
  rv = 0;
exit:
  return rv;
}

// A listed record as the file information of a work item.
static apr_finfo_t state_finfo_of(const state_info_t *i) {
  apr_finfo_t f;
  memset(&f, 0, sizeof f);
  f.filetype = static_cast<apr_filetype_e>(i->filetype);
  f.size = i->size;
  f.mtime = i->mtime;
  // The bit patterns state_file_identity made of them.
  f.device = static_cast<apr_dev_t>(static_cast<uint64_t>(i->device));
  f.inode = static_cast<apr_ino_t>(static_cast<uint64_t>(i->inode));
  f.valid = APR_FINFO_TYPE | APR_FINFO_SIZE | APR_FINFO_MTIME | APR_FINFO_DEV | APR_FINFO_INODE;
  return f;
}

// Entries looked at per folder twin for a file this client holds.
#define STATE_REBUILD_MOVED_LOOK 256

// Whether the folder at path holds, among its first STATE_REBUILD_MOVED_LOOK
// entries (breadth first, links followed), a file with a row.
static int state_rebuild_holds_synced_file(state_t *s, const char *path, bool *held, apr_pool_t *mp) {
  int rv = 1, looked = 0;
  apr_array_header_t *queue = nullptr;
  *held = false;
  CHECK_PTR(queue = apr_array_make(mp, 8, sizeof(const char *)));
  APR_ARRAY_PUSH(queue, const char *) = path;
  for (int q = 0; q < queue->nelts && looked < STATE_REBUILD_MOVED_LOOK && !*held; q++) {
    const char *dir = APR_ARRAY_IDX(queue, q, const char *);
    apr_array_header_t *names = nullptr;
    if (state_slurp_dir(s, &names, dir, mp) != 0) continue;
    for (int k = 0; k < names->nelts && looked < STATE_REBUILD_MOVED_LOOK && !*held; k++) {
      const char *name = APR_ARRAY_IDX(names, k, const char *), *child = nullptr;
      apr_finfo_t finfo;
      int32_t count = 0;
      if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
      looked++;
      CHECK_RC(util_concat_path(&child, dir, name, mp));
      if (apr_stat(&finfo, child, APR_FINFO_TYPE | APR_FINFO_IDENT | APR_FINFO_MTIME | APR_FINFO_SIZE, mp) !=
          APR_SUCCESS)
        continue;
      if (finfo.filetype == APR_DIR) {
        APR_ARRAY_PUSH(queue, const char *) = child;
        continue;
      }
      if (finfo.filetype != APR_REG) continue;
      const state_file_identity_t id = state_file_identity(&finfo);
      CHECK_RC(state_count_local_by_identity(s, &count, &id, mp));
      *held = count > 0;
    }
  }
  rv = 0;
exit:
  return rv;
}

// Whether the entry i of folder dir holds content this client has in step
// at another path: a file with a row of its identity (device, inode, time
// and size), or a folder holding one among its first entries. A move keeps
// the identity.
static int state_rebuild_holds_rows_elsewhere(state_t *s, const char *dir, const state_info_t *i, bool *held,
                                              apr_pool_t *mp) {
  int rv = 1;
  const char *path = nullptr;
  *held = false;
  if (i->filetype == SI_FILETYPE_FILE) {
    const state_file_identity_t id = {i->device, i->inode, i->mtime, i->size};
    int32_t count = 0;
    CHECK_RC(state_count_local_by_identity(s, &count, &id, mp));
    *held = count > 0;
  } else if (i->filetype == SI_FILETYPE_DIR) {
    CHECK_RC(util_concat_path(&path, dir, i->label, mp));
    CHECK_RC(state_rebuild_holds_synced_file(s, path, held, mp));
  }
  rv = 0;
exit:
  return rv;
}

// Renames the entry label of dir aside under a free conflict name that
// carries this device's id, as a conflict copy's does.
static int state_rebuild_set_aside(state_t *s, const char *dir, const char *label, const char *kept, apr_pool_t *mp) {
  int rv = 1;
  const char *extra = "", *chosen = nullptr, *moved = nullptr, *path = nullptr;
  const int64_t device = s->defaults->deviceid;
  if (device > 0) CHECK_PTR(extra = apr_psprintf(mp, "%" APR_INT64_T_FMT, static_cast<apr_int64_t>(device)));
  CHECK_RC(util_concat_path(&path, dir, label, mp));
  CHECK_RC(state_free_conflict_name(s, dir, label, s->defaults->conflictext, extra, &chosen, mp));
  CHECK_RC(util_rename_conflict_to(dir, label, chosen, s->defaults->conflictext, extra, &moved, mp));
  LOG("`%s` came here beside `%s`, whose name differs from it only in case, holding what is synced elsewhere: "
      "renamed aside to `%s`",
      path, kept, moved);
  rv = 0;
exit:
  return rv;
}

// Of case twins of one folder on disk, the one that keeps its place: the
// one with a row there; else one whose content this client holds in step
// at another path (a folder moved or renamed here), the byte-smaller of
// them; else the byte-smaller name (the case clash decides). The label kept
// joins rowlabels, as if it had a row. Every other twin that holds such
// content came here beside the one kept (moved from where it was synced):
// left out, its old place's deletion would take its content off the service
// while it stays here alone. With renamed, it is renamed aside under a free
// conflict name instead (*renamed set), so that it stays synced under that
// name; a twin that holds no such content is left out (made here beside a
// synced item).
static int state_rebuild_moved_twins(state_t *s, const char *dir, const apr_array_header_t *disk,
                                     apr_array_header_t *rowlabels, int *renamed, apr_pool_t *mp) {
  int rv = 1;
  apr_hash_t *groups = nullptr, *rows = nullptr;
  CHECK_PTR(groups = apr_hash_make(mp));
  for (int k = 0; k < disk->nelts; k++) {
    const state_info_t *i = APR_ARRAY_IDX(disk, k, state_info_t *);
    const char *key = state_twin_key(i->label, mp);
    apr_array_header_t *g = static_cast<apr_array_header_t *>(apr_hash_get(groups, key, APR_HASH_KEY_STRING));
    if (!g) {
      CHECK_PTR(g = apr_array_make(mp, 2, sizeof(const state_info_t *)));
      apr_hash_set(groups, key, APR_HASH_KEY_STRING, g);
    }
    APR_ARRAY_PUSH(g, const state_info_t *) = i;
  }
  for (apr_hash_index_t *h = apr_hash_first(mp, groups); h; h = apr_hash_next(h)) {
    const apr_array_header_t *g = static_cast<const apr_array_header_t *>(apr_hash_this_val(h));
    const state_info_t *kept = nullptr;
    bool row = false;
    std::vector<bool> held(static_cast<size_t>(g->nelts), false);
    if (g->nelts < 2) continue;
    if (!rows) {
      CHECK_PTR(rows = apr_hash_make(mp));
      for (int r = 0; r < rowlabels->nelts; r++)
        apr_hash_set(rows, APR_ARRAY_IDX(rowlabels, r, const char *), APR_HASH_KEY_STRING, "");
    }
    for (int m = 0; m < g->nelts && !row; m++) {
      kept = APR_ARRAY_IDX(g, m, const state_info_t *);
      row = apr_hash_get(rows, kept->label, APR_HASH_KEY_STRING) != nullptr;
    }
    if (!row) kept = nullptr;
    for (int m = 0; m < g->nelts; m++) {
      const state_info_t *i = APR_ARRAY_IDX(g, m, const state_info_t *);
      bool holds = false;
      // A twin with a row of its own here was not moved here (an older
      // table's second spelling): the case clash settles it.
      if (i == kept || apr_hash_get(rows, i->label, APR_HASH_KEY_STRING)) continue;
      CHECK_RC(state_rebuild_holds_rows_elsewhere(s, dir, i, &holds, mp));
      held[static_cast<size_t>(m)] = holds;
      if (!row && holds && (!kept || strcmp(i->label, kept->label) < 0)) kept = i;
    }
    if (!kept) continue;
    if (!row) APR_ARRAY_PUSH(rowlabels, const char *) = kept->label;
    for (int m = 0; renamed && m < g->nelts; m++) {
      const state_info_t *i = APR_ARRAY_IDX(g, m, const state_info_t *);
      const char *keptpath = nullptr;
      if (i == kept || !held[static_cast<size_t>(m)]) continue;
      CHECK_RC(util_concat_path(&keptpath, dir, kept->label, mp));
      // One that cannot be renamed stays left out, as before.
      if (state_rebuild_set_aside(s, dir, i->label, keptpath, mp) == 0) *renamed = 1;
    }
  }
  rv = 0;
exit:
  return rv;
}

int state_rebuild_local_pass1(state_t *s, const char *dir, int updateonly, int maxdepth, apr_array_header_t *todolist,
                              apr_array_header_t *excludedpaths, apr_hash_t *seenfileids, apr_pool_t *pool) {
  int rv = 1, exists = 0, visited = 0, count = 0;
  bool seen = false;
  apr_pool_t *sub = nullptr;
  apr_finfo_t finfo;
  const char *earlier = nullptr;
  const int limit = s->defaults->maxfilesindir;
  const bool checkcycles = !s->defaults->disablesymlinkcheck;
  state_rebuild_todo_t *own = nullptr;
  apr_array_header_t *rows = nullptr, *disk = nullptr, *excludednames = nullptr, *leftout = nullptr;
  apr_array_header_t *lost = nullptr, *del = nullptr, *changed = nullptr, *common = nullptr;
  apr_array_header_t *descend = nullptr;

  state_rebuild_progress(s, dir);
  LOG_IF(VERBOSE_STATE, "scanning dir `%s`", dir);
  if (updateonly == STATE_REBUILD_SILENT) apr_sleep(STATE_REBUILD_SILENT_PAUSE);
  CHECK_APR(apr_pool_create(&sub, pool));

  if (maxdepth < 0) {
    rv = 0;
    goto exit;
  }
  CHECK_RC(state_examine_folder(dir, &exists, &finfo, sub));
  if (!exists || finfo.filetype != APR_DIR) {
    rv = 0;
    goto exit;
  }
  if (checkcycles) {
    CHECK_RC(state_fileid_was_explored(dir, &finfo, &visited, &earlier, seenfileids, pool));
    if (visited) {
      LOG("cyclic directory structure detected in `%s` (contents synced in `%s`)", dir, earlier);
      if (excludedpaths) APR_ARRAY_PUSH(excludedpaths, const char *) = apr_pstrdup(pool, dir);
      rv = 0;
      goto exit;
    }
    seen = true;
  }

  // Limit. A folder that cannot even be counted fails the pass: what it
  // holds is unknown, so nothing below it may be judged.
  CHECK_RC(util_get_num_files_in_dir(*dir ? dir : ".", &count, sub));
  if (limit > 0 && count > limit) {
    // Met at every scan of it while it stays over-full: logged once. The
    // sync folder itself is listed as ".": an empty entry ends the list.
    state_log_leftout(s, 0, "left out `%s`: number of files in directory = %d (> %d files)", *dir ? dir : ".", count,
                      limit);
    if (excludedpaths) APR_ARRAY_PUSH(excludedpaths, const char *) = apr_pstrdup(pool, *dir ? dir : ".");
    CHECK_PTR(own = state_make_todo("", dir, &finfo, nullptr, pool));
    own->overfull = 1;
    APR_ARRAY_PUSH(todolist, state_rebuild_todo_t *) = own;
    rv = 0;
    goto exit;
  }

  CHECK_PTR(own = state_make_todo("", dir, &finfo, nullptr, pool));
  APR_ARRAY_PUSH(todolist, state_rebuild_todo_t *) = own;

  CHECK_PTR(rows = apr_array_make(sub, 64, sizeof(state_info_t *)));
  CHECK_PTR(disk = apr_array_make(sub, 64, sizeof(state_info_t *)));
  CHECK_PTR(excludednames = apr_array_make(sub, 4, sizeof(const char *)));
  CHECK_PTR(leftout = apr_array_make(sub, 4, sizeof(state_leftout_t)));
  CHECK_PTR(lost = apr_array_make(sub, 4, sizeof(state_info_t *)));
  CHECK_RC(state_fetch_local_kids_by_path(s, dir, rows, sub));
  // Filter: excluded rows deleted, excluded entries only reported; then one
  // spelling per case-folded name, the one with a row first. A twin renamed
  // aside makes the folder listed once more, under its new name.
  CHECK_RC(state_purge_excluded(s, dir, rows, nullptr, 1, sub));
  for (int listing = 0; listing < 2; listing++) {
    apr_array_header_t *rowlabels = nullptr;
    int renamed = 0, before = 0;
    disk->nelts = 0;
    excludednames->nelts = 0;
    leftout->nelts = 0;
    if (state_fetch_filesys_kids(s, dir, disk, excludednames, leftout, sub) != 0) {
      if (rows->nelts > 0) {
        LOG("cannot read directory `%s` (fatal)", dir);
        goto exit;
      }
      LOG("assuming directory `%s` is empty", dir);
      disk->nelts = 0;
      leftout->nelts = 0;
    }
    CHECK_RC(state_purge_excluded(s, dir, disk, excludednames, 0, sub));
    before = leftout->nelts;
    CHECK_PTR(rowlabels = apr_array_make(sub, rows->nelts + 1, sizeof(const char *)));
    for (int k = 0; k < rows->nelts; k++) {
      const state_info_t *r = APR_ARRAY_IDX(rows, k, state_info_t *);
      if (r->filetype != SI_FILETYPE_NOTPRESENT) APR_ARRAY_PUSH(rowlabels, const char *) = r->label;
    }
    CHECK_RC(state_rebuild_moved_twins(s, dir, disk, rowlabels, listing == 0 ? &renamed : nullptr, sub));
    if (renamed) continue;
    CHECK_RC(state_resolve_case_clashes(disk, rowlabels, leftout, sub));
    for (int k = before; k < leftout->nelts; k++) {
      const state_leftout_t &o = APR_ARRAY_IDX(leftout, k, state_leftout_t);
      const char *path = nullptr;
      CHECK_RC(util_concat_path(&path, dir, o.name, sub));
      state_log_leftout(s, 0, "left out `%s`: another name in its folder differs from it only in case", path);
    }
    break;
  }
  CHECK_RC(state_apply_leftout(rows, disk, leftout, lost, sub));
  if (lost->nelts > 0) CHECK_RC(state_prune_localpath_by_ids(s, lost, sub));

  // Report, while the list has room: excluded names unless ignored, then
  // every name left out.
  if (excludedpaths && excludedpaths->nelts < STATE_REBUILD_REPORT_MAX) {
    for (int k = 0; k < excludednames->nelts; k++) {
      const char *name = APR_ARRAY_IDX(excludednames, k, const char *);
      if (!util_search_patterns(s->defaults->ignorepatterns, name))
        CHECK_RC(state_report_path(excludedpaths, dir, name, pool));
    }
    for (int k = 0; k < leftout->nelts; k++) {
      const char *name = APR_ARRAY_IDX(leftout, k, state_leftout_t).name;
      if (!util_search_patterns(s->defaults->ignorepatterns, name))
        CHECK_RC(state_report_path(excludedpaths, dir, name, pool));
    }
  }

  CHECK_PTR(del = apr_array_make(sub, 8, sizeof(state_info_t *)));
  CHECK_PTR(changed = apr_array_make(sub, 8, sizeof(state_info_t *)));
  CHECK_PTR(common = apr_array_make(sub, disk->nelts + 1, sizeof(state_info_t *)));
  CHECK_RC(state_diff(s, disk, rows, del, changed, common, sub));

  for (int k = 0; k < del->nelts; k++) {
    const state_info_t *r = APR_ARRAY_IDX(del, k, state_info_t *);
    if (r->filetype == SI_FILETYPE_NOTPRESENT) continue;
    apr_finfo_t gone;
    state_rebuild_todo_t *t = nullptr;
    memset(&gone, 0, sizeof gone);
    gone.filetype = static_cast<apr_filetype_e>(SI_FILETYPE_NOTPRESENT);
    CHECK_PTR(t = state_make_todo(r->label, dir, &gone, own, pool));
    APR_ARRAY_PUSH(todolist, state_rebuild_todo_t *) = t;
  }
  for (int k = 0; k < changed->nelts; k++) {
    const state_info_t *i = APR_ARRAY_IDX(changed, k, state_info_t *);
    const apr_finfo_t f = state_finfo_of(i);
    state_rebuild_todo_t *t = nullptr;
    CHECK_PTR(t = state_make_todo(i->label, dir, &f, own, pool));
    APR_ARRAY_PUSH(todolist, state_rebuild_todo_t *) = t;
  }

  // Descend: every folder on disk, or in update-only mode the new ones.
  descend = updateonly == STATE_REBUILD_UPDATEONLY ? changed : disk;
  for (int k = 0; k < descend->nelts; k++) {
    const state_info_t *i = APR_ARRAY_IDX(descend, k, state_info_t *);
    const char *path = nullptr;
    if (i->filetype != SI_FILETYPE_DIR) continue;
    // The path outlives this folder: the work items below keep it.
    CHECK_RC(util_concat_path(&path, dir, i->label, pool));
    CHECK_RC(state_rebuild_local_pass1(s, path,
                                       updateonly == STATE_REBUILD_SILENT ? STATE_REBUILD_SILENT : STATE_REBUILD_FULL,
                                       maxdepth - 1, todolist, excludedpaths, seenfileids, pool));
  }
  rv = 0;
exit:
  if (seen) state_seen_remove(seenfileids, &finfo);
  if (sub) apr_pool_destroy(sub);
  return rv;
}

// ---- pass 2 ----

int state_populate_localpaths_locked(state_t *s, apr_array_header_t *todolist, int updateonly, apr_pool_t *mp) {
  int rv = 1;
  const int64_t now = apr_time_now();
  apr_array_header_t *overfull = nullptr, *underfull = nullptr;
  STATE_ASSERT_LOCKED(s);
  CHECK_PTR(overfull = apr_array_make(mp, 4, sizeof(const char *)));
  CHECK_PTR(underfull = apr_array_make(mp, 4, sizeof(const char *)));
  // Entries gone from the disk last: an item renamed here in case only has
  // its new spelling's row by then, which takes what was judged on the old
  // one's (state_seen.h) before that turns into a deletion.
  for (int gone = 0; gone < 2; gone++) {
    for (int k = 0; k < todolist->nelts; k++) {
      state_rebuild_todo_t *t = APR_ARRAY_IDX(todolist, k, state_rebuild_todo_t *);
      if ((t->finfo.filetype == static_cast<apr_filetype_e>(SI_FILETYPE_NOTPRESENT)) != (gone == 1)) continue;
      if (t->overfull) {
        APR_ARRAY_PUSH(overfull, const char *) = t->dir;
        continue;
      }
      if (t->parent) {
        state_info_t i;
        memset(&i, 0, sizeof i);
        SI_SET(&i, label, t->label);
        SI_SET(&i, labelid, util_to_labelid(t->label));
        SI_SET(&i, pid, t->parent->id);
        SI_SET(&i, filetype, static_cast<int32_t>(t->finfo.filetype));
        if (t->finfo.filetype == APR_REG) {
          state_info_set_identity(&i, &t->finfo);
        } else {
          SI_SET(&i, size, 0);
          SI_SET(&i, device, 0);
          SI_SET(&i, inode, 0);
          SI_SET(&i, mtime, 0);
        }
        SI_SET(&i, perms, 0);
        SI_SET(&i, pathcrc, static_cast<int64_t>(crc64_path(static_cast<uint64_t>(t->parent->pathcrc), t->label)));
        SI_SET(&i, timestamp, now);
        CHECK_RC(state_replace_single_local_locked(s, &i, mp));
        continue;
      }
      state_info_t folder;
      CHECK_RC(state_mkdir_local_locked(s, t->dir, &folder, mp));
      t->id = folder.id;
      t->pathcrc = *t->dir ? folder.pathcrc : 0;
      if (updateonly != STATE_REBUILD_FULL && t->finfo.filetype == APR_DIR)
        APR_ARRAY_PUSH(underfull, const char *) = t->dir;
    }
  }
  // The progress block's list follows the disk; its failures cost nothing here.
  if (updateonly != STATE_REBUILD_FULL) recon_remove_underfull_dirs(underfull, s->defaults->sharedfolder);
  recon_note_overfull_dirs(overfull, updateonly == STATE_REBUILD_FULL, s->defaults->sharedfolder);
  rv = 0;
exit:
  return rv;
}

int state_populate_localpaths(state_t *s, apr_array_header_t *todolist, int updateonly, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_populate_localpaths_locked(s, todolist, updateonly, mp));
}

int state_rebuild_local_pass2(state_t *s, apr_array_header_t *todolist, int updateonly, apr_pool_t *mp) {
  int rv = 1;
  CHECK_RC(state_mark_items_wo_digest(s, todolist, mp));
  CHECK_RC(state_recalc_digests(s, todolist, mp));
  CHECK_RC(state_save_digests(s, todolist, mp));
  CHECK_RC(state_populate_localpaths(s, todolist, updateonly, mp));
  rv = 0;
exit:
  return rv;
}

// ---- the rebuild ----

// Where a rescan of dir alone starts: dir, or the folder of the first piece
// of dir (from the top) that has no row of exactly its name while that
// folder holds another spelling of it, on disk or as a live row. Such a
// piece is judged by its folder's listing alone: a case twin of a synced
// item gets no rows (the watcher names a new folder before its parent), and
// a rename that changes only case is the old spelling gone and the new one
// made, with no row of the new spelling before the old one is gone. A
// folder that cannot be read judges nothing here: the pass meets it.
static int state_rebuild_start(state_t *s, const char *dir, const char **start, apr_pool_t *mp) {
  int rv = 1;
  const char *parent = "";
  char *tmp = nullptr, *last = nullptr;
  *start = dir;
  CHECK_PTR(tmp = apr_pstrdup(mp, dir));
  for (char *piece = apr_strtok(tmp, "/", &last); piece; piece = apr_strtok(nullptr, "/", &last)) {
    const char *path = nullptr;
    state_info_t row;
    apr_array_header_t *rows = nullptr, *twins = nullptr;
    bool other = false;
    CHECK_RC(util_concat_path(&path, parent, piece, mp));
    memset(&row, 0, sizeof row);
    const int found = state_fetch_local_info(s, path, &row, mp);
    if (found == 2) {
      LOG("cannot read the row of `%s`", path);
      goto exit;
    }
    if (found == 0 && row.filetype != SI_FILETYPE_NOTPRESENT) {
      parent = path;
      continue;
    }
    CHECK_PTR(rows = apr_array_make(mp, 16, sizeof(state_info_t *)));
    CHECK_PTR(twins = apr_array_make(mp, 4, sizeof(state_info_t *)));
    CHECK_RC(state_fetch_local_kids_by_path(s, parent, rows, mp));
    for (int k = 0; k < rows->nelts && !other; k++) {
      const state_info_t *r = APR_ARRAY_IDX(rows, k, state_info_t *);
      other = r->filetype != SI_FILETYPE_NOTPRESENT && strcmp(r->label, piece) != 0 &&
              util_utf8_strcasecmp(r->label, piece) == 0;
    }
    if (!other && state_fetch_filesys_twins(s, parent, piece, twins, mp) == 0)
      for (int k = 0; k < twins->nelts && !other; k++)
        other = strcmp(APR_ARRAY_IDX(twins, k, state_info_t *)->label, piece) != 0;
    if (other) {
      *start = parent;
      break;
    }
    parent = path;
  }
  rv = 0;
exit:
  return rv;
}

int state_rebuild_local(state_t *s, const char *dir, int updateonly, int maxdepth, apr_array_header_t *excludedpaths,
                        apr_pool_t *mp) {
  int rv = 1, cyclic = 0;
  apr_array_header_t *todolist = nullptr;
  apr_hash_t *seen = nullptr;
  const char *nfcdir = nullptr;
  CHECK_PTR(todolist = apr_array_make(mp, updateonly == STATE_REBUILD_UPDATEONLY ? 100 : 10000,
                                      sizeof(state_rebuild_todo_t *)));
  CHECK_RC(util_utf8_normalize(&nfcdir, dir, mp));
  CHECK_PTR(seen = apr_hash_make(mp));
  CHECK_RC(state_prebuild_local_state_hash(seen, dir, &cyclic, mp));
  if (cyclic) {
    rv = 0;
    goto exit;
  }
  if (*nfcdir) {
    const char *start = nullptr;
    CHECK_RC(state_rebuild_start(s, nfcdir, &start, mp));
    if (strcmp(start, nfcdir) != 0) {
      LOG("the rescan of `%s` starts at `%s`: another spelling of a name on the way is there", nfcdir,
          *start ? start : ".");
      // Only new folders are entered below it, dir among them.
      maxdepth += state_path_depth(nfcdir) - state_path_depth(start);
      nfcdir = start;
      updateonly = STATE_REBUILD_UPDATEONLY;
      seen = apr_hash_make(mp);
      CHECK_PTR(seen);
      CHECK_RC(state_prebuild_local_state_hash(seen, nfcdir, &cyclic, mp));
      if (cyclic) {
        rv = 0;
        goto exit;
      }
    }
  }
  CHECK_RC(state_rebuild_local_pass1(s, nfcdir, updateonly, maxdepth, todolist, excludedpaths, seen, mp));
  CHECK_RC(state_rebuild_local_pass2(s, todolist, updateonly, mp));
  rv = 0;
exit:
  return rv;
}
