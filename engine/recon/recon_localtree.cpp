// Local tree queries: folder rows by path, the disk-to-rows comparison,
// label changes, folder chains and the walks over changed rows.
#include "recon/recon_localtree.h"

#include <apr_strings.h>
#include <apr_time.h>

#include <cstdlib>
#include <cstring>

#include "base/crc64.h"
#include "base/log.h"
#include "base/util.h"
#include "recon/recon_walk.h"

// ---- comparison ----

int infocasecmplabel(const void *a, const void *b) {
  const state_info_t *x = *static_cast<state_info_t *const *>(a);
  // qsort hands over pointers to array elements, and the elements are themselves state_info_t
  // pointers, hence the double indirection. Every caller must therefore pass the address of a
  // pointer, as the merge in state_diff does with &d and &f.
  const state_info_t *y = *static_cast<state_info_t *const *>(b);
  return util_utf8_strcasecmp(x->label, y->label);
}

// The first of the stat values in which a disk entry and its row differ, or
// null when they agree.
static const char *state_first_difference(const state_info_t *f, const state_info_t *d) {
  // Only null or non-null matters to state_diff. A file rewritten in place with the same size
  // still differs through its mtime, and one replaced by another file of equal size and time
  // differs through its inode.
  if (f->filetype != d->filetype) return "filetype";
  if (f->size != d->size) return "size";
  if (f->device != d->device) return "device";
  if (f->inode != d->inode) return "inode";
  if (f->mtime != d->mtime) return "mtime";
  if (f->perms != d->perms) return "perms";
  return nullptr;
}

// Case-blind, then byte order: names equal but for case stay apart.
static int infocasecmplabel_exact(const void *a, const void *b) {
  const int c = infocasecmplabel(a, b);
  // The byte comparison makes this a total order over distinct names: "A.txt" and "a.txt" sort
  // side by side but never compare equal. The merge in state_diff relies on that, and on both
  // lists being sorted by the same function it compares with.
  const state_info_t *x = *static_cast<state_info_t *const *>(a), *y = *static_cast<state_info_t *const *>(b);
  return c ? c : strcmp(x->label, y->label);
}

int state_diff(state_t *, apr_array_header_t *leftkids, apr_array_header_t *rightkids, apr_array_header_t *delkids,
               apr_array_header_t *newkids, apr_array_header_t *commonkids, apr_pool_t *mp) {
  int rv = 1;
  apr_array_header_t *fskids = nullptr, *dbkids = nullptr;
  // The copies hold the same record pointers in arrays of their own, so sorting them and lowering
  // nelts leaves the order and length of the callers' arrays alone.
  CHECK_PTR(fskids = apr_array_copy(mp, leftkids));
  CHECK_PTR(dbkids = apr_array_copy(mp, rightkids));
  qsort(dbkids->elts, dbkids->nelts, sizeof(state_info_t *), infocasecmplabel_exact);
  qsort(fskids->elts, fskids->nelts, sizeof(state_info_t *), infocasecmplabel_exact);
  // From the greatest label down, as both lists shrink from their ends.
  while (fskids->nelts > 0 && dbkids->nelts > 0) {
    state_info_t *f = APR_ARRAY_IDX(fskids, fskids->nelts - 1, state_info_t *);
    state_info_t *d = APR_ARRAY_IDX(dbkids, dbkids->nelts - 1, state_info_t *);
    // The greater of the two last labels cannot occur in the other list, whose remaining labels
    // are all smaller. With disk entries a, c and rows a, b: c is greater than b and goes to
    // newkids, then b is greater than a and goes to delkids, then a meets a and the records are
    // compared.
    const int c = infocasecmplabel_exact(&d, &f);
    if (c > 0) {
      APR_ARRAY_PUSH(delkids, state_info_t *) = d;
      dbkids->nelts--;
      continue;
    }
    if (c < 0) {
      APR_ARRAY_PUSH(newkids, state_info_t *) = f;
      fskids->nelts--;
      continue;
    }
    // Two folders match by name alone, whatever their other values. A changed file, or a file that
    // became a folder, puts its disk record in newkids while its old row goes into neither delkids
    // nor commonkids, so a caller must not take a newkids entry as proof that no row exists.
    const bool folders = f->filetype == SI_FILETYPE_DIR && d->filetype == SI_FILETYPE_DIR;
    if (!folders && state_first_difference(f, d))
      APR_ARRAY_PUSH(newkids, state_info_t *) = f;
    else
      APR_ARRAY_PUSH(commonkids, state_info_t *) = d;
    fskids->nelts--;
    dbkids->nelts--;
  }
  // At most one of these two loops has work left. The rest is appended in ascending order although
  // the merge appended in descending order, so the result lists are not sorted: rows a, b, z
  // against the single disk entry c give delkids as z, a, b.
  for (int k = 0; k < dbkids->nelts; k++) APR_ARRAY_PUSH(delkids, state_info_t *) = APR_ARRAY_IDX(dbkids, k, state_info_t *);
  for (int k = 0; k < fskids->nelts; k++) APR_ARRAY_PUSH(newkids, state_info_t *) = APR_ARRAY_IDX(fskids, k, state_info_t *);
  rv = 0;
exit:
  return rv;
}

// ---- folder rows and labels ----

int state_fetch_local_kids_by_path_locked(state_t *s, const char *path, apr_array_header_t *kids, apr_pool_t *mp) {
  int rv = 1;
  state_info_t folder;
  memset(&folder, 0, sizeof folder);
  STATE_ASSERT_LOCKED(s);
  // An empty result does not show that the folder has a row: a lookup that returns non-zero and a
  // path that names a file both end here with success and kids untouched.
  if (state_fetch_local_info_locked(s, path, &folder, mp) != 0 || folder.filetype != SI_FILETYPE_DIR) return 0;
  CHECK_RC(state_fetch_local_kids_locked(s, folder.id, kids, mp));
  rv = 0;
exit:
  return rv;
}

int state_fetch_local_kids_by_path(state_t *s, const char *path, apr_array_header_t *kids, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_fetch_local_kids_by_path_locked(s, path, kids, mp));
}

// Drops every id-to-path entry of a path cache: a new label changes the
// paths of a whole subtree, and a cached old spelling names nothing (or
// another entry) on a case-sensitive file system. Called with the handle's
// mutex held, as the cache's other users are.
static void state_path_cache_forget(state_path_cache_t *cache) {
  // Clearing drops the entries but keeps each hash table for reuse; a generation whose table was
  // not created yet is skipped.
  for (state_path_cache_gen_t &gen : cache->hashes)
    if (gen.hash) apr_hash_clear(gen.hash);
}

int state_change_local_label_by_id_locked(state_t *s, int64_t id, const char *newlabel, apr_pool_t *mp) {
  int rv = 1;
  state_info_t info, parent;
  int64_t labelid = 0, crc = 0;
  memset(&info, 0, sizeof info);
  memset(&parent, 0, sizeof parent);
  STATE_ASSERT_LOCKED(s);
  CHECK_RC(state_fetch_local_info_by_id_locked(s, id, &info, mp));
  // The comparison is by bytes, so "Photos" to "photos" counts as a change and goes on, while an
  // identical label leaves with rv still 1 and nothing written.
  if (strcmp(newlabel, info.label) == 0) {
    LOG("new label '%s' = old label for id %lld", newlabel, static_cast<long long>(id));
    goto exit;
  }
  CHECK_RC(state_fetch_local_info_by_id_locked(s, info.pid, &parent, mp));
  labelid = util_to_labelid(newlabel);
  CHECK_RC(QPUT_VA(insert_or_ignore_label, s, labelid, newlabel));
  // A stale row of the new name beside it goes (that row only).
  CHECK_RC(QPUT_VA(delete_localpath_by_pid_and_labelid, s, info.pid, labelid));
  // This has to follow the delete above: once the row carries the new label id, a delete by parent
  // and label id would match the row itself.
  CHECK_RC(QPUT_VA(update_localpath_labelid_by_id, s, labelid, id));
  // A path CRC is chained from the parent's CRC and the row's own label, which is why the parent
  // row was fetched and why each descendant has to be recomputed afterwards.
  crc = static_cast<int64_t>(crc64_path(static_cast<uint64_t>(parent.pathcrc), newlabel));
  CHECK_RC(QPUT_VA(update_localpath_pathcrc_by_id, s, crc, id));
  state_path_cache_forget(&s->lcache);
  // The walk below starts from this record in memory, not from a fresh read, so it must carry the
  // new label and CRC before the descendants are derived from it.
  SI_SET(&info, label, newlabel);
  SI_SET(&info, labelid, labelid);
  SI_SET(&info, pathcrc, crc);
  CHECK_RC(state_walk_locked(s, &info, state_walk_fetch_all_local_kids_cb, s, state_walk_action_change_local_pathcrc_cb,
                             s, 1, STATE_WALK_MAXDEPTH, mp));
  rv = 0;
exit:
  return rv;
}

int state_change_local_label_by_id(state_t *s, int64_t id, const char *newlabel, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_change_local_label_by_id_locked(s, id, newlabel, mp));
}

int state_mkdir_local_locked(state_t *s, const char *path, state_info_t *info, apr_pool_t *mp) {
  int rv = 1;
  char *tmp = nullptr, *last = nullptr;
  STATE_ASSERT_LOCKED(s);
  // The one record serves as both result and running parent. It starts as the root with id 0 and
  // CRC 0, and each pass of the loop turns it into the next folder down.
  memset(info, 0, sizeof *info);
  SI_SET(info, id, 0);
  SI_SET(info, pid, 0);
  SI_SET(info, filetype, SI_FILETYPE_DIR);
  SI_SET(info, label, "");
  SI_SET(info, labelid, util_to_labelid(""));
  SI_SET(info, size, 0);
  SI_SET(info, device, 0);
  SI_SET(info, inode, 0);
  SI_SET(info, mtime, 0);
  SI_SET(info, perms, 0);
  SI_SET(info, pathcrc, 0);
  SI_SET(info, timestamp, apr_time_now());
  // apr_strtok writes terminators into the string it splits, so it works on a copy. It also skips
  // empty pieces: "a//b/" yields a and b.
  CHECK_PTR(tmp = apr_pstrdup(mp, path));
  for (char *c = apr_strtok(tmp, "/", &last); c; c = apr_strtok(nullptr, "/", &last)) {
    SI_SET(info, label, c);
    SI_SET(info, labelid, util_to_labelid(c));
    // The parent id is taken before the replace below overwrites id. For "a/b", a gets pid 0; if
    // its row comes back with id 7, b gets pid 7 and a CRC chained from that of a.
    SI_SET(info, pid, info->id);
    SI_SET(info, pathcrc, static_cast<int64_t>(crc64_path(static_cast<uint64_t>(info->pathcrc), c)));
    // Keeps an existing folder row (its id comes back), inserts a missing one dirty.
    CHECK_RC(state_replace_single_local_locked(s, info, mp));
  }
  rv = 0;
exit:
  return rv;
}

int state_mkdir_local(state_t *s, const char *path, state_info_t *info, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_mkdir_local_locked(s, path, info, mp));
}

// ---- rows whose dirty mark changed ----

int state_fetch_local_kids_where_dirty_changed_locked(state_t *s, int64_t pid, int64_t newerthan,
                                                      apr_array_header_t *kids, apr_pool_t *mp) {
  int rv = 1;
  STATE_ASSERT_LOCKED(s);
  CHECK_RC(QMGET_VA(select_localpath_found_in_dirtychanges_by_pid_and_timestamp, kids, s, mp, pid, newerthan));
  rv = 0;
exit:
  return rv;
}

int state_fetch_local_kids_where_dirty_changed(state_t *s, int64_t pid, int64_t newerthan, apr_array_header_t *kids,
                                               apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp,
                      state_fetch_local_kids_where_dirty_changed_locked(s, pid, newerthan, kids, mp));
}

int state_walk_local_where_dirty_changed(state_t *s, const char *path, int64_t pid, int64_t newerthan,
                                         state_dirty_changed_fn_t callback, void *data, int maxdepth,
                                         apr_pool_t *mp) {
  int rv = 1;
  apr_pool_t *sub = nullptr;
  apr_array_header_t *kids = nullptr;
  // Each level has its own pool for its rows and paths, destroyed on return. A callback that wants
  // to keep a path or record must copy it into a longer-lived pool.
  CHECK_APR(apr_pool_create(&sub, mp));
  CHECK_PTR(kids = apr_array_make(sub, 256, sizeof(state_info_t *)));
  if (!*path || strcmp(path, ".") == 0 || strcmp(path, "./") == 0) {
    // The root row has parent -1: it is listed when it changed itself.
    CHECK_RC(state_fetch_local_kids_where_dirty_changed(s, -1, newerthan, kids, sub));
    // With maxdepth 0 the root row itself is not reported, though its changed children still are.
    for (int k = 0; k < kids->nelts && maxdepth > 0; k++) {
      state_info_t *i = APR_ARRAY_IDX(kids, k, state_info_t *);
      if (i->filetype == SI_FILETYPE_DIR) CHECK_RC(callback(data, "", i, sub));
    }
  }
  // The first fetch may have appended the root row; left in place, it would be visited again below
  // as a child of itself.
  apr_array_clear(kids);
  // A row with two newer dirtychanges entries comes back twice, so its callback runs twice and,
  // for a folder, its subtree is walked twice. Callbacks have to tolerate repeats.
  CHECK_RC(state_fetch_local_kids_where_dirty_changed(s, pid, newerthan, kids, sub));
  for (int k = 0; k < kids->nelts; k++) {
    state_info_t *i = APR_ARRAY_IDX(kids, k, state_info_t *);
    const char *kidpath = *path ? apr_pstrcat(sub, path, "/", i->label, nullptr) : apr_pstrdup(sub, i->label);
    CHECK_RC(callback(data, kidpath, i, sub));
    // The rows at this level are reported even at maxdepth 0. Starting from "a" with maxdepth 1,
    // the walk reports a/b and a/b/c but not a/b/c/d.
    if (i->filetype == SI_FILETYPE_DIR && maxdepth > 0)
      CHECK_RC(state_walk_local_where_dirty_changed(s, kidpath, i->id, newerthan, callback, data, maxdepth - 1, sub));
  }
  rv = 0;
exit:
  if (sub) apr_pool_destroy(sub);
  return rv;
}

// ---- diagnostic dump ----

int state_walk_local_test_locked(state_t *s, apr_pool_t *mp) {
  int rv = 1;
  state_info_t root;
  memset(&root, 0, sizeof root);
  STATE_ASSERT_LOCKED(s);
  // The walk needs a starting record, so a failed lookup of the root row ends the dump before
  // anything is logged.
  CHECK_RC(state_fetch_local_info_locked(s, "", &root, mp));
  CHECK_RC(state_walk_locked(s, &root, state_walk_fetch_all_local_kids_cb, s, state_walk_action_dump_cb, nullptr, 1,
                             STATE_WALK_MAXDEPTH, mp));
  rv = 0;
exit:
  return rv;
}

int state_walk_local_test(state_t *s, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_walk_local_test_locked(s, mp));
}
