// Local records of the state store: digest cache and device change, the
// single writer of local path records, the local queries and the
// upload-resume records. Every public operation is one locked operation
// around its _locked worker.
#include "state/state_local.h"

#include <apr_strings.h>
#include <apr_time.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/crc64.h"
#include "base/log.h"
#include "state/state.h"
#include "state/state_seen.h"
#include "base/util.h"

// The guarded calls written CHECK_RC_AS keep the text their failure has
// always been logged under, though the call has since been rewritten (to
// pass its values one by one instead of the record, QPUT_EX(..., info), or
// with an argument spelled differently): log searches look for those lines.

// ---- file identity ----

state_file_identity_t state_file_identity(const apr_finfo_t *finfo) {
  state_file_identity_t k;
  uint64_t device = static_cast<uint64_t>(finfo->device);
  uint64_t inode = static_cast<uint64_t>(finfo->inode);
  memcpy(&k.device, &device, sizeof k.device);
  memcpy(&k.inode, &inode, sizeof k.inode);
  k.mtime = finfo->mtime;
  k.size = finfo->size;
  return k;
}

void state_info_set_identity(state_info_t *i, const apr_finfo_t *finfo) {
  state_file_identity_t k = state_file_identity(finfo);
  SI_SET(i, device, k.device);
  SI_SET(i, inode, k.inode);
  SI_SET(i, mtime, k.mtime);
  SI_SET(i, size, k.size);
}

// The valid bits behind the four key values, in the order they are checked.
struct state_finfo_bit_t {
  apr_int32_t bit;
  const char *message;
};
static const state_finfo_bit_t FINFO_KEY_BITS[] = {
    {APR_FINFO_DEV, "device field may be invalid"},
    {APR_FINFO_INODE, "inode field may be invalid"},
    {APR_FINFO_MTIME, "mtime field may be invalid"},
    {APR_FINFO_SIZE, "size field may be invalid"},
};

// ---- digest cache and device change ----

int state_replace_digestcache_locked(state_t *s, const apr_finfo_t *finfo, const char *digest, apr_pool_t *) {
  int rv = 1;
  state_file_identity_t k;
  STATE_ASSERT_LOCKED(s);
  // A stat record that lacks a value is still stored: the caller hashed the file.
  for (const state_finfo_bit_t &b : FINFO_KEY_BITS)
    if (!(finfo->valid & b.bit)) LOG("%s", b.message);
  k = state_file_identity(finfo);
  CHECK_RC_AS(QPUT_VA(insert_digestcache, s, k.device, k.inode, k.mtime, k.size, digest),
              "QPUT_EX(insert_digestcache, s, &info)");
  rv = 0;
exit:
  return rv;
}

int state_replace_digestcache(state_t *s, const apr_finfo_t *finfo, const char *digest, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_replace_digestcache_locked(s, finfo, digest, mp));
}

int state_replace_digestcaches_locked(state_t *s, apr_array_header_t *arr, apr_pool_t *) {
  int rv = 1;
  int64_t device = 0, inode = 0, mtime = 0, size = 0;
  const char *digest = nullptr;
  STATE_ASSERT_LOCKED(s);
  for (int k = 0; k < arr->nelts; k++) {
    const state_info_t *info = APR_ARRAY_IDX(arr, k, state_info_t *);
    device = SI_GET(info, device);
    inode = SI_GET(info, inode);
    mtime = SI_GET(info, mtime);
    size = SI_GET(info, size);
    digest = SI_GET(info, digest);
    CHECK_RC_AS(QPUT_VA(insert_digestcache, s, device, inode, mtime, size, digest),
                "QPUT_EX(insert_digestcache, s, info)");
  }
  rv = 0;
exit:
  return rv;
}

int state_replace_digestcaches(state_t *s, apr_array_header_t *arr, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_replace_digestcaches_locked(s, arr, mp));
}

int state_fetch_digest_by_finfo_locked(state_t *s, const char **digest, const apr_finfo_t *finfo, apr_pool_t *mp) {
  int rv = 1, ret = 0;
  state_file_identity_t k;
  state_select_digestcache_by_attrib_resp_t r;
  *digest = nullptr;
  STATE_ASSERT_LOCKED_OR(s, 2);
  // A key value the stat record does not vouch for could match another file.
  for (const state_finfo_bit_t &b : FINFO_KEY_BITS) {
    if (!(finfo->valid & b.bit)) {
      LOG("%s", b.message);
      return 2;
    }
  }
  k = state_file_identity(finfo);
  ret = QGET_VA(select_digestcache_by_attrib, &r, s, k.device, k.inode, k.mtime, k.size);
  // The row's text belongs to the statement: copy it before anything else runs.
  if (ret == 0 && r.digest && !(*digest = apr_pstrdup(mp, r.digest))) {
    LOG("%s returned NULL", "*digest = apr_pstrdup(mp, r.digest)");
    rv = 2;
    goto exit;
  }
  rv = *digest ? 0 : 1;
exit:
  return rv;
}

int state_fetch_digest_by_finfo(state_t *s, const char **digest, const apr_finfo_t *finfo, apr_pool_t *mp) {
  *digest = nullptr;
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_fetch_digest_by_finfo_locked(s, digest, finfo, mp));
}

int state_trim_digestcache_locked(state_t *s, int *numremoved, state_progress_fn_t progfunc, void *progdata,
                                  apr_pool_t *) {
  int rv = 1, found = 0;
  bool more = true;
  int64_t removed = 0, changed = 0;
  sqlite3_stmt *stmt = nullptr;
  state_select_digestcache_orphans_resp_t r;
  std::vector<state_file_identity_t> batch;
  STATE_ASSERT_LOCKED(s);
  *numremoved = 0;
  batch.reserve(STATE_TRIM_BATCH);
  // Deleting under an open cursor on the same table leaves which rows the
  // cursor still meets to SQLite: collect a batch, close the cursor, delete.
  while (more) {
    batch.clear();
    changed = 0;
    CHECK_RC(state_select_digestcache_orphans_init(&stmt, s->db, s->stmtcache));
    while (batch.size() < STATE_TRIM_BATCH) {
      // A failed step (logged by the statement layer) ends the walk too.
      if (state_select_digestcache_orphans_step(&r, &found, stmt) != 0 || !found) {
        more = false;
        break;
      }
      batch.push_back({r.device, r.inode, r.mtime, r.size});
    }
    sqlite3_reset(stmt);
    for (const state_file_identity_t &k : batch) {
      CHECK_RC_AS(QPUT_VA(delete_digestcache_by_attrib, s, k.device, k.inode, k.mtime, k.size),
                  "QPUT_EX(delete_digestcache_by_attrib, s, &i)");
      changed += sqlite3_changes(s->db);
    }
    removed += static_cast<int64_t>(batch.size());
    if (batch.size() == STATE_TRIM_BATCH) {
      // The next batch would meet the same rows again.
      if (changed == 0) {
        LOG("digest cache trim deleted none of %d orphans, stopping", STATE_TRIM_BATCH);
        goto exit;
      }
      if (progfunc) CHECK_RC_AS(progfunc(progdata, 0, 0, 0, STATE_TRIM_BATCH), "progfunc(progdata, 0, 0, 0, 10000)");
    }
  }
  *numremoved = static_cast<int>(removed);
  rv = 0;
exit:
  if (stmt) sqlite3_reset(stmt);
  return rv;
}

int state_trim_digestcache(state_t *s, int *numremoved, state_progress_fn_t progfunc, void *progdata,
                           apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp,
                      state_trim_digestcache_locked(s, numremoved, progfunc, progdata, mp));
}

int state_change_disk_deviceid_locked(state_t *s, int64_t oldid, int64_t newid, apr_pool_t *) {
  int rv = 1;
  STATE_ASSERT_LOCKED(s);
  // Rows already at the new number belong to a volume that is gone; they
  // would clash with the renumbered ones. A fresh number file (-1) has none.
  if (oldid >= 1) {
    LOG("purging device %lld from digestcache", static_cast<long long>(newid));
    CHECK_RC(QPUT_VA(delete_digestcache_by_device, s, newid));
  }
  CHECK_RC_AS(QPUT_VA(update_digestcache_change_device, s, newid, oldid),
              "QPUT_EX(update_digestcache_change_device, s, &info)");
  CHECK_RC_AS(QPUT_VA(update_localpath_change_device, s, newid, oldid),
              "QPUT_EX(update_localpath_change_device, s, &info)");
  rv = 0;
exit:
  return rv;
}

int state_change_disk_deviceid(state_t *s, int64_t oldid, int64_t newid, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_change_disk_deviceid_locked(s, oldid, newid, mp));
}

// ---- local writes ----

// A label that can name an entry of a folder.
static bool state_local_label_ok(const char *label) {
  return label && *label && strcmp(label, ".") != 0 && strcmp(label, "..") != 0 && !strchr(label, '/');
}

int state_replace_single_local_locked(state_t *s, state_info_t *i, apr_pool_t *mp) {
  int rv = 1, ret = 0;
  int32_t filetype = 0;
  int64_t pid = 0, labelid = 0, size = 0, device = 0, inode = 0, mtime = 0, perms = 0, shortdigest = 0, now = 0;
  const char *label = nullptr;
  state_select_digestcache_by_attrib_resp_t d;
  state_select_localpath_by_pid_and_labelid_resp_t r;
  STATE_ASSERT_LOCKED(s);
  if (!SI_VALID(i, labelid)) {
    LOG("labelid not defined");
    return 1;
  }
  labelid = i->labelid;
  pid = SI_GET(i, pid);
  label = SI_GET(i, label);
  if (!state_local_label_ok(label)) {
    LOG("refusing local record `%s` under %lld: not a name of a folder entry", label ? label : "(null)",
        static_cast<long long>(pid));
    return 1;
  }
  filetype = SI_GET(i, filetype);
  size = SI_GET(i, size);
  device = SI_GET(i, device);
  inode = SI_GET(i, inode);
  mtime = SI_GET(i, mtime);
  perms = SI_GET(i, perms);

  // Read 1 (files only): the short digest of the cached digest. A failed
  // read is no failure of the writer, the record goes without.
  if (filetype == SI_FILETYPE_FILE && device != 0 && inode != 0 &&
      QGET_VA(select_digestcache_by_attrib, &d, s, device, inode, mtime, size) == 0 && d.digest &&
      strlen(d.digest) > 15)
    shortdigest = util_to_shortdigest(d.digest);
  SI_SET(i, shortdigest, shortdigest);
  if (!SI_VALID(i, dirty)) SI_SET(i, dirty, 1);

  // Read 2: the stored row of the entry.
  ret = QGET_VA(select_localpath_by_pid_and_labelid, &r, s, pid, labelid);
  if (ret < 0) {
    LOG("select localpath failed");
    goto exit;
  }
  if (ret == 0) {
    // Unchanged, or a folder whatever its attributes say: keep row and id.
    if ((r.filetype == SI_FILETYPE_DIR && filetype == SI_FILETYPE_DIR) ||
        (r.filetype == filetype && r.size == size && r.device == device && r.inode == inode && r.mtime == mtime &&
         r.perms == perms)) {
      SI_SET(i, id, r.id);
      rv = 0;
      goto exit;
    }
    sqlite3_reset(s->stmtcache[STATE_SELECT_LOCALPATH_BY_PID_AND_LABELID_QUERY]);
    // What was judged on the rows of an item gone from the disk goes with it
    // when it stands under another spelling, or when another device's
    // deletion of it waits and this device moved it (state_seen.h).
    if (filetype == SI_FILETYPE_NOTPRESENT) {
      CHECK_RC(state_seen_note_respelled_locked(s, r.id, static_cast<int32_t>(r.filetype), r.pathcrc, r.shortdigest,
                                                r.dirty, mp));
      CHECK_RC(state_seen_note_moved_locked(s, r.id, static_cast<int32_t>(r.filetype), labelid, r.shortdigest,
                                            r.dirty, mp));
    }
    // A folder that vanished (renamed, moved, deleted) keeps its row, now a
    // deletion, and the rows below it as deletions: a folder of its name made
    // again before the walk looks (a swap through a temporary name) takes
    // the same row, and what the old one held and it lacks is deleted at the
    // service instead of staying there unseen.
    if ((r.filetype == SI_FILETYPE_DIR && filetype == SI_FILETYPE_NOTPRESENT) ||
        (r.filetype == SI_FILETYPE_NOTPRESENT && filetype == SI_FILETYPE_DIR)) {
      if (filetype == SI_FILETYPE_NOTPRESENT)
        CHECK_RC(QPUT_VA(update_localpath_tree_gone, s, r.id));
      else
        CHECK_RC(QPUT_VA(update_localpath_gone_kids_dirty, s, r.id));
      CHECK_RC(QPUT_VA(update_localpath_kind_by_id, s, filetype, SI_GET(i, timestamp), i->dirty, r.id));
      SI_SET(i, id, r.id);
      goto changed;
    }
    // A folder that became a file takes its rows with it (so does a deletion
    // that remembers what a vanished folder held): the new row has a new id,
    // and rows left under the old one would have no path.
    if (r.filetype == SI_FILETYPE_DIR || r.filetype == SI_FILETYPE_NOTPRESENT)
      CHECK_RC(QPUT_VA(delete_localpath_tree_by_id, s, r.id));
    else
      CHECK_RC(QPUT_VA(delete_localpath_by_id, s, r.id));
    // A file changed again is still a change made on the version its mark
    // names.
    if (r.dirty == STATE_DIRTY_LEFT_BEHIND && r.filetype == SI_FILETYPE_FILE && filetype == SI_FILETYPE_FILE &&
        i->dirty == 1)
      SI_SET(i, dirty, static_cast<int64_t>(STATE_DIRTY_LEFT_BEHIND));
  } else {
    CHECK_RC_AS(QPUT_VA(insert_or_ignore_label, s, labelid, label), "QPUT_EX(insert_or_ignore_label, s, i)");
  }
  CHECK_RC_AS(QPUT_VA(insert_localpath, s, pid, filetype, size, device, inode, mtime, perms, SI_GET(i, pathcrc),
                      SI_GET(i, timestamp), i->dirty, shortdigest, labelid),
              "QPUT_EX(insert_localpath, s, i)");
  // The insert ignores a row its constraints refuse; the last inserted id
  // would then be another row's.
  if (sqlite3_changes(s->db) != 1) {
    LOG("local record `%s` under %lld was not inserted", label, static_cast<long long>(pid));
    goto exit;
  }
  SI_SET(i, id, sqlite3_last_insert_rowid(s->db));
changed:
  now = apr_time_now();
  s->lastlocalchange = now;
  if (filetype == SI_FILETYPE_NOTPRESENT) s->lastlocalremoval = now;
  rv = 0;
exit:
  return rv;
}

int state_replace_local_locked(state_t *s, apr_array_header_t *l, apr_pool_t *mp) {
  int rv = 1;
  STATE_ASSERT_LOCKED(s);
  for (int k = 0; k < l->nelts; k++) {
    state_info_t *info = APR_ARRAY_IDX(l, k, state_info_t *);
    CHECK_RC(state_replace_single_local_locked(s, info, mp));
  }
  rv = 0;
exit:
  return rv;
}

int state_replace_local(state_t *s, apr_array_header_t *l, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_replace_local_locked(s, l, mp));
}

int state_create_local_locked(state_t *s, const char *path, const char *digest, const apr_finfo_t *finfo,
                              int32_t dirty, apr_pool_t *mp) {
  int rv = 1;
  char *tmp = nullptr, *slash = nullptr;
  const char *parent = "", *name = nullptr;
  state_info_t existing, par, i;
  STATE_ASSERT_LOCKED(s);
  STATE_CHECK_TEXT(!(tmp = apr_pstrdup(mp, path)), "! (tmp = apr_pstrdup(mp, path))");
  if ((slash = strrchr(tmp, '/'))) {
    *slash = '\0';
    parent = tmp;
    name = slash + 1;
  } else {
    name = tmp;
  }
  rv = 0;  // from here on, a path that cannot be recorded writes nothing
  if (state_fetch_local_info_locked(s, path, &existing, mp) == 0) goto exit;
  if (state_fetch_local_info_locked(s, parent, &par, mp) != 0 || par.filetype != SI_FILETYPE_DIR) goto exit;
  rv = 1;

  memset(&i, 0, sizeof i);
  SI_SET(&i, pid, par.id);
  SI_SET(&i, filetype, static_cast<int32_t>(finfo->filetype));
  state_info_set_identity(&i, finfo);
  SI_SET(&i, perms, 0);
  SI_SET(&i, pathcrc, static_cast<int64_t>(crc64_path(static_cast<uint64_t>(par.pathcrc), name)));
  SI_SET(&i, timestamp, apr_time_now());
  SI_SET(&i, dirty, dirty);
  SI_SET(&i, label, name);
  SI_SET(&i, labelid, util_to_labelid(name));
  // First, so that the writer finds the digest and stores its short digest.
  if (digest)
    CHECK_RC(state_replace_digestcache_locked(s, finfo, digest, mp));
  CHECK_RC(state_replace_single_local_locked(s, &i, mp));
  rv = 0;
exit:
  return rv;
}

int state_create_local(state_t *s, const char *path, const char *digest, const apr_finfo_t *finfo, int32_t dirty,
                       apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_create_local_locked(s, path, digest, finfo, dirty, mp));
}

int state_update_local_dirty_by_id_locked(state_t *s, int64_t id, int64_t dirty, apr_pool_t *) {
  int rv = 1;
  STATE_ASSERT_LOCKED(s);
  CHECK_RC(QPUT_VA(update_localpath_dirty_by_id, s, dirty, id));
  rv = 0;
exit:
  return rv;
}

int state_update_local_dirty_by_id(state_t *s, int64_t id, int64_t dirty, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_update_local_dirty_by_id_locked(s, id, dirty, mp));
}

int state_mark_local_clean(state_t *s, int64_t id, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_update_local_dirty_by_id_locked(s, id, 0, mp));
}

int state_update_shortdigest_by_id_locked(state_t *s, int64_t id, int64_t shortdigest, apr_pool_t *) {
  int rv = 1;
  STATE_ASSERT_LOCKED(s);
  CHECK_RC(QPUT_VA(update_localpath_shortdigest_by_id, s, shortdigest, id));
  rv = 0;
exit:
  return rv;
}

int state_update_local_shortdigest_by_id(state_t *s, int64_t id, int64_t shortdigest, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_update_shortdigest_by_id_locked(s, id, shortdigest, mp));
}

int state_remove_local_tree_locked(state_t *s, int64_t id, apr_pool_t *) {
  int rv = 1;
  STATE_ASSERT_LOCKED(s);
  CHECK_RC(QPUT_VA(delete_localpath_tree_by_id, s, id));
  rv = 0;
exit:
  return rv;
}

int state_remove_local_tree(state_t *s, int64_t id, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_remove_local_tree_locked(s, id, mp));
}

int state_remove_local_orphans_locked(state_t *s, int *numremoved, apr_pool_t *) {
  int rv = 1;
  STATE_ASSERT_LOCKED(s);
  *numremoved = 0;
  CHECK_RC(QPUT_NA(delete_localpath_orphans, s));
  *numremoved = sqlite3_changes(s->db);
  rv = 0;
exit:
  return rv;
}

int state_remove_localpath_wo_digest_locked(state_t *s, int *numremoved, apr_pool_t *) {
  int rv = 1;
  STATE_ASSERT_LOCKED(s);
  *numremoved = 0;
  CHECK_RC(QPUT_NA(delete_localpath_files_wo_shortdigest, s));
  *numremoved += sqlite3_changes(s->db);
  CHECK_RC(QPUT_NA(delete_localpath_files_wo_digest, s));
  *numremoved += sqlite3_changes(s->db);
  rv = 0;
exit:
  return rv;
}

int state_remove_localpath_wo_digest(state_t *s, int *numremoved, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_remove_localpath_wo_digest_locked(s, numremoved, mp));
}

// ---- local queries ----

int state_fetch_local_kids_locked(state_t *s, int64_t pid, apr_array_header_t *kids, apr_pool_t *mp) {
  int rv = 1, more = 0;
  sqlite3_stmt *stmt = nullptr;
  state_select_localpath_by_pid_resp_t r;
  state_info_t *i = nullptr;
  STATE_ASSERT_LOCKED(s);
  CHECK_RC(state_select_localpath_by_pid_init(&stmt, s->db, s->stmtcache, pid));
  // A step error ends the rows (the statement layer logged it).
  while (state_select_localpath_by_pid_step(&r, &more, stmt) == 0 && more) {
    STATE_CHECK_TEXT(!(i = static_cast<state_info_t *>(apr_palloc(mp, sizeof(state_info_t)))),
                     "! (i = apr_palloc(mp, sizeof(state_info_t)))");
    CHECK_RC(state_copy_localpath_by_pid(i, &r, 1, mp));
    APR_ARRAY_PUSH(kids, state_info_t *) = i;
  }
  rv = 0;
exit:
  if (stmt) sqlite3_reset(stmt);
  return rv;
}

int state_fetch_local_kids(state_t *s, int64_t pid, apr_array_header_t *kids, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_fetch_local_kids_locked(s, pid, kids, mp));
}

int state_fetch_local_kids_without_digest_locked(state_t *s, int64_t pid, apr_array_header_t *kids,
                                                 apr_pool_t *mp) {
  int rv = 1;
  STATE_ASSERT_LOCKED(s);
  CHECK_RC(QMGET_VA(select_localpath_without_digest_by_pid, kids, s, mp, pid));
  rv = 0;
exit:
  return rv;
}

int state_fetch_local_kids_without_digest(state_t *s, int64_t pid, apr_array_header_t *kids, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_fetch_local_kids_without_digest_locked(s, pid, kids, mp));
}

int state_fetch_local_info_by_pathcrc_locked(state_t *s, int64_t pathcrc, state_info_t *info, apr_pool_t *mp) {
  int rv = 1;
  state_select_localpath_by_pathcrc_resp_t r;
  STATE_ASSERT_LOCKED(s);
  CHECK_RC_AS(QGET_VA(select_localpath_by_pathcrc, &r, s, pathcrc),
              "(ret = QGET_VA(select_localpath_by_pathcrc, &r, s, pathcrc))");
  CHECK_RC(state_copy_localpath_by_pathcrc(info, &r, 1, mp));
  rv = 0;
exit:
  return rv;
}

int state_fetch_local_info_by_pathcrc(state_t *s, int64_t pathcrc, state_info_t *info, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_fetch_local_info_by_pathcrc_locked(s, pathcrc, info, mp));
}

int state_fetch_local_info_by_id_locked(state_t *s, int64_t id, state_info_t *info, apr_pool_t *mp) {
  int rv = 1;
  state_select_localpath_by_id_resp_t r;
  STATE_ASSERT_LOCKED(s);
  CHECK_RC(QGET_VA(select_localpath_by_id, &r, s, id));
  CHECK_RC(state_copy_localpath_by_id(info, &r, 1, mp));
  rv = 0;
exit:
  return rv;
}

int state_fetch_local_info_by_id(state_t *s, int64_t id, state_info_t *info, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_fetch_local_info_by_id_locked(s, id, info, mp));
}

int state_fetch_local_info_by_queueid_locked(state_t *s, int64_t queueid, state_info_t *info, apr_pool_t *mp) {
  int rv = 1;
  const char *path = nullptr;
  state_select_localpath_by_queueid_resp_t r;
  STATE_ASSERT_LOCKED(s);
  CHECK_RC(QGET_VA(select_localpath_by_queueid, &r, s, queueid));
  CHECK_RC(state_copy_localpath_by_queueid(info, &r, 1, mp));
  CHECK_RC_AS(state_fetch_local_path_by_id_locked(s, info->id, &path, mp),
              "state_fetch_local_path_by_id_locked(s, r.id, &path, mp)");
  SI_SET(info, fullpath, path);
  rv = 0;
exit:
  return rv;
}

int state_fetch_local_info_by_queueid(state_t *s, int64_t queueid, state_info_t *info, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_fetch_local_info_by_queueid_locked(s, queueid, info, mp));
}

int state_fetch_local_by_digest_locked(state_t *s, const char *digest, apr_array_header_t *arr, apr_pool_t *mp) {
  int rv = 1, first = arr->nelts, kept = first;
  const char *path = nullptr;
  state_info_t **begin = nullptr;
  state_select_remotepath_by_pathcrc_resp_t r;
  STATE_ASSERT_LOCKED(s);
  CHECK_RC_AS(QMGET_VA(select_localpath_by_shortdigest, arr, s, mp, state_digest_prefix_value(digest)),
              "QMGET_VA(select_localpath_by_shortdigest, arr, s, mp, shortdigest)");
  for (int k = first; k < arr->nelts; k++) {
    state_info_t *li = APR_ARRAY_IDX(arr, k, state_info_t *);
    int32_t candelete = 0;
    // A row whose path cannot be built (a folder row above it is gone) is no
    // copy anyone can use: passed over, the content comes another way.
    if (state_fetch_local_path_by_id_locked(s, SI_GET(li, id), &path, mp) != 0) {
      LOG("local row %lld with content %s has no path: not used as a copy", static_cast<long long>(SI_GET(li, id)),
          digest);
      continue;
    }
    SI_SET(li, fullpath, path);
    APR_ARRAY_IDX(arr, kept++, state_info_t *) = li;
    // A clean copy whose remote twin is dirty and gone is about to be
    // deleted by reconciliation: the caller may take it over.
    if (SI_GET(li, dirty) == 0 && QGET_VA(select_remotepath_by_pathcrc, &r, s, SI_GET(li, pathcrc)) == 0 &&
        r.dirty != 0 && r.filetype == SI_FILETYPE_NOTPRESENT)
      candelete = 1;
    SI_SET(li, candelete, candelete);
  }
  arr->nelts = kept;
  // A stable partition: the comparator of the two groups is no strict weak
  // ordering, so it must not drive a sort.
  begin = reinterpret_cast<state_info_t **>(arr->elts);
  std::stable_partition(begin + first, begin + arr->nelts, [](const state_info_t *i) { return i->candelete != 0; });
  rv = 0;
exit:
  return rv;
}

int state_fetch_local_by_digest(state_t *s, const char *digest, apr_array_header_t *arr, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_fetch_local_by_digest_locked(s, digest, arr, mp));
}

int state_fetch_no_thumbnail_locked(state_t *s, apr_array_header_t **images, int64_t minid, apr_pool_t *mp) {
  int rv = 1;
  STATE_ASSERT_LOCKED(s);
  CHECK_PTR(*images = apr_array_make(mp, 100, sizeof(state_info_t *)));
  CHECK_RC(QMGET_VA(select_images_without_blobtype, *images, s, mp, SI_BTYPE_THUMB1, minid));
  rv = 0;
exit:
  return rv;
}

int state_fetch_no_thumbnail(state_t *s, apr_array_header_t **images, int64_t minid, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_fetch_no_thumbnail_locked(s, images, minid, mp));
}

// ---- upload resume ----

bool state_is_key_envelope(const char *text) {
  static const char B64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
  size_t k = 1;
  if (!text || text[0] < '1' || text[0] > '9') return false;
  if (text[1] >= '0' && text[1] <= '9') k = 2;
  if (text[k] != ':' || !text[k + 1]) return false;
  return text[k + 1 + strspn(text + k + 1, B64)] == '\0';
}

int state_save_uploadresume_locked(state_t *s, const state_info_t *attr, apr_pool_t *) {
  int rv = 1;
  int64_t device = 0, inode = 0, mtime = 0, size = 0;
  const char *digest = nullptr, *cachekey = nullptr, *datakey = nullptr;
  STATE_ASSERT_LOCKED(s);
  device = SI_GET(attr, device);
  inode = SI_GET(attr, inode);
  mtime = SI_GET(attr, mtime);
  size = SI_GET(attr, size);
  digest = SI_GET(attr, digest);
  cachekey = SI_GET(attr, cachekey);
  datakey = SI_GET(attr, datakey);
  // The data key opens the content: state.db keeps it only in its envelope.
  if (!state_is_key_envelope(datakey)) {
    LOG("upload resume record not saved: the data key is not in an envelope");
    goto exit;
  }
  CHECK_RC_AS(QPUT_VA(insert_uploadresume, s, device, inode, mtime, size, digest, cachekey, datakey),
              "QPUT_EX(insert_uploadresume, s, attr)");
  rv = 0;
exit:
  return rv;
}

int state_save_uploadresume(state_t *s, const state_info_t *attr, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_save_uploadresume_locked(s, attr, mp));
}

int state_fetch_uploadresume_by_attrib_locked(state_t *s, state_info_t **result, const state_info_t *attr,
                                              apr_pool_t *mp) {
  int rv = 1, ret = 0;
  int64_t device = 0, inode = 0, mtime = 0, size = 0;
  const char *digest = nullptr;
  state_select_uploadresume_by_attrib_resp_t r;
  STATE_ASSERT_LOCKED(s);
  device = SI_GET(attr, device);
  inode = SI_GET(attr, inode);
  mtime = SI_GET(attr, mtime);
  size = SI_GET(attr, size);
  digest = SI_GET(attr, digest);
  ret = QGET_VA(select_uploadresume_by_attrib, &r, s, device, inode, mtime, size, digest);
  if (ret == 1) {
    *result = nullptr;
    rv = 0;
    goto exit;
  }
  if (ret != 0) {
    LOG("select_uploadresume_by_attrib failed %d", ret);
    goto exit;
  }
  STATE_CHECK_TEXT(!(*result = static_cast<state_info_t *>(apr_pcalloc(mp, sizeof(state_info_t)))),
                   "! (*result = apr_pcalloc(mp, sizeof(state_info_t)))");
  CHECK_RC(state_copy_uploadresume_by_attrib(*result, &r, 1, mp));
  rv = 0;
exit:
  return rv;
}

int state_fetch_uploadresume_by_attrib(state_t *s, state_info_t **result, const state_info_t *attr, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_fetch_uploadresume_by_attrib_locked(s, result, attr, mp));
}

int state_remove_uploadresume_locked(state_t *s, const state_info_t *attr, apr_pool_t *) {
  int rv = 1;
  int64_t device = 0, inode = 0, mtime = 0, size = 0;
  const char *digest = nullptr;
  STATE_ASSERT_LOCKED(s);
  device = SI_GET(attr, device);
  inode = SI_GET(attr, inode);
  mtime = SI_GET(attr, mtime);
  size = SI_GET(attr, size);
  digest = SI_GET(attr, digest);
  CHECK_RC_AS(QPUT_VA(delete_uploadresume_by_attrib, s, device, inode, mtime, size, digest),
              "QPUT_EX(delete_uploadresume_by_attrib, s, attr)");
  rv = 0;
exit:
  return rv;
}

int state_remove_uploadresume(state_t *s, const state_info_t *attr, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_remove_uploadresume_locked(s, attr, mp));
}
