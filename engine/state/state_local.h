// Local records of the state store: the digest cache and the device change,
// the single writer of local path records and the small updates around it,
// the queries over the local tree, and the upload-resume records.
#pragma once

#include <apr_file_info.h>
#include <apr_pools.h>
#include <apr_tables.h>

#include <cstdint>

#include "state/state.h"

// ---- file identity ----

// What identifies a file version on disk: the key of the digest cache, of the
// upload-resume records and of the local path records' joins with them.
struct state_file_identity_t {
  int64_t device;
  int64_t inode;
  int64_t mtime;  // microseconds
  int64_t size;
};

// The one conversion of a stat record into a file identity. Device and inode
// keep all 64 bits (bit-cast to int64): a narrower form would let inodes above
// 2^32 collide. Every writer and reader of these keys goes through it.
state_file_identity_t state_file_identity(const apr_finfo_t *finfo);
// The same, set into a record's device, inode, mtime and size fields.
void state_info_set_identity(state_info_t *i, const apr_finfo_t *finfo);

// ---- marks on local rows ----

// The dirty mark of a local file changed here since it was in step with a
// version that another device then deleted having seen it (the marks of the
// seen rule itself are in state/state_seen.h): the change is kept, and when
// that device put the version elsewhere (a move), the change follows it
// there.
#define STATE_DIRTY_LEFT_BEHIND 6

// ---- digest cache and device change ----

// Warns for each missing valid bit and stores all the same.
int state_replace_digestcache(state_t *s, const apr_finfo_t *finfo, const char *digest, apr_pool_t *mp);
int state_replace_digestcache_locked(state_t *s, const apr_finfo_t *finfo, const char *digest, apr_pool_t *mp);
// arr: state_info_t* with device, inode, mtime, size and digest; stops at the
// first failure (the elements before it stay stored).
int state_replace_digestcaches(state_t *s, apr_array_header_t *arr, apr_pool_t *mp);
int state_replace_digestcaches_locked(state_t *s, apr_array_header_t *arr, apr_pool_t *mp);
// 0 found (*digest in mp), 1 no row or the read failed, 2 refused (a valid bit
// missing, or not locked); *digest is NULL unless 0.
int state_fetch_digest_by_finfo(state_t *s, const char **digest, const apr_finfo_t *finfo, apr_pool_t *mp);
int state_fetch_digest_by_finfo_locked(state_t *s, const char **digest, const apr_finfo_t *finfo, apr_pool_t *mp);
// Deletes the cache rows no local record matches. progfunc (may be NULL) is
// called as (progdata, 0, 0, 0, 10000) after every 10,000 deletions; a
// non-zero return stops the trim with 1 (the batches deleted stay deleted).
// *numremoved is set only when the walk ends.
int state_trim_digestcache(state_t *s, int *numremoved, state_progress_fn_t progfunc, void *progdata,
                           apr_pool_t *mp);
int state_trim_digestcache_locked(state_t *s, int *numremoved, state_progress_fn_t progfunc, void *progdata,
                                  apr_pool_t *mp);
// Carries the cache and the local records from device oldid to newid; with
// oldid >= 1 the cache rows already at newid are purged first.
int state_change_disk_deviceid(state_t *s, int64_t oldid, int64_t newid, apr_pool_t *mp);
int state_change_disk_deviceid_locked(state_t *s, int64_t oldid, int64_t newid, apr_pool_t *mp);

// Trim batch: orphans deleted between two progress calls.
#define STATE_TRIM_BATCH 10000

// ---- local writes ----

// The single writer: keeps an unchanged entry (its id handed back, nothing
// written), inserts a new one, or deletes a changed one and inserts it afresh
// (a new id). Fills shortdigest from the digest cache, dirty (1 when unset)
// and id. Refuses a record without labelid and a label that cannot be a
// file name (empty, ".", "..", containing "/"). An entry gone from the disk
// hands what was judged on it to its new spelling's row, if any
// (state_seen_note_respelled_locked).
int state_replace_single_local_locked(state_t *s, state_info_t *i, apr_pool_t *mp);
// l: state_info_t*; stops at the first failure (the elements before it stay written).
int state_replace_local(state_t *s, apr_array_header_t *l, apr_pool_t *mp);
int state_replace_local_locked(state_t *s, apr_array_header_t *l, apr_pool_t *mp);
// Records path (relative to the sync folder) from a stat record, with its
// digest (may be NULL) in the digest cache. 0 without writing when the path
// already has a record or its parent is missing or not a folder.
int state_create_local(state_t *s, const char *path, const char *digest, const apr_finfo_t *finfo, int32_t dirty,
                       apr_pool_t *mp);
int state_create_local_locked(state_t *s, const char *path, const char *digest, const apr_finfo_t *finfo,
                              int32_t dirty, apr_pool_t *mp);
// 0 also when no row has the id.
int state_update_local_dirty_by_id(state_t *s, int64_t id, int64_t dirty, apr_pool_t *mp);
int state_update_local_dirty_by_id_locked(state_t *s, int64_t id, int64_t dirty, apr_pool_t *mp);
int state_mark_local_clean(state_t *s, int64_t id, apr_pool_t *mp);
int state_update_local_shortdigest_by_id(state_t *s, int64_t id, int64_t shortdigest, apr_pool_t *mp);
int state_update_shortdigest_by_id_locked(state_t *s, int64_t id, int64_t shortdigest, apr_pool_t *mp);
// Deletes the record of id and every record below it (nothing for the root,
// id 0, or an id without a record): a folder's record never goes alone.
int state_remove_local_tree(state_t *s, int64_t id, apr_pool_t *mp);
int state_remove_local_tree_locked(state_t *s, int64_t id, apr_pool_t *mp);
// Deletes the records whose folder record is gone, with everything below
// them; *numremoved counts them.
int state_remove_local_orphans_locked(state_t *s, int *numremoved, apr_pool_t *mp);
// Removes the file records without short digest, then those without a
// digest-cache row; *numremoved counts both.
int state_remove_localpath_wo_digest(state_t *s, int *numremoved, apr_pool_t *mp);
int state_remove_localpath_wo_digest_locked(state_t *s, int *numremoved, apr_pool_t *mp);

// ---- local queries ----

// Appends the children of pid (never the root) to kids.
int state_fetch_local_kids(state_t *s, int64_t pid, apr_array_header_t *kids, apr_pool_t *mp);
int state_fetch_local_kids_locked(state_t *s, int64_t pid, apr_array_header_t *kids, apr_pool_t *mp);
// Appends the child files of pid whose digest is unknown.
int state_fetch_local_kids_without_digest(state_t *s, int64_t pid, apr_array_header_t *kids, apr_pool_t *mp);
int state_fetch_local_kids_without_digest_locked(state_t *s, int64_t pid, apr_array_header_t *kids,
                                                 apr_pool_t *mp);
// 0 and *info filled; 1 no such row or a failure.
int state_fetch_local_info_by_pathcrc(state_t *s, int64_t pathcrc, state_info_t *info, apr_pool_t *mp);
int state_fetch_local_info_by_pathcrc_locked(state_t *s, int64_t pathcrc, state_info_t *info, apr_pool_t *mp);
int state_fetch_local_info_by_id(state_t *s, int64_t id, state_info_t *info, apr_pool_t *mp);
int state_fetch_local_info_by_id_locked(state_t *s, int64_t id, state_info_t *info, apr_pool_t *mp);
// The record of an upload-queue entry, with fullpath.
int state_fetch_local_info_by_queueid(state_t *s, int64_t queueid, state_info_t *info, apr_pool_t *mp);
int state_fetch_local_info_by_queueid_locked(state_t *s, int64_t queueid, state_info_t *info, apr_pool_t *mp);
// At most 50 local records sharing digest's short digest, each with fullpath
// and candelete, those with candelete 1 first (order otherwise undefined). A
// record whose path cannot be built is logged and left out.
int state_fetch_local_by_digest(state_t *s, const char *digest, apr_array_header_t *arr, apr_pool_t *mp);
int state_fetch_local_by_digest_locked(state_t *s, const char *digest, apr_array_header_t *arr, apr_pool_t *mp);
// *images: a new array of at most 100 remote image files without first
// thumbnail, ids above minid, ascending.
int state_fetch_no_thumbnail(state_t *s, apr_array_header_t **images, int64_t minid, apr_pool_t *mp);
int state_fetch_no_thumbnail_locked(state_t *s, apr_array_header_t **images, int64_t minid, apr_pool_t *mp);

// Largest number of records of the query by digest.
#define STATE_LOCAL_BY_DIGEST_MAX 50

// ---- upload resume ----

// attr: device, inode, mtime, size, digest, cachekey and datakey. The data key
// must be an envelope ("<type>:<base64>"): anything else is refused (1,
// nothing stored), so no key is ever kept in clear.
int state_save_uploadresume(state_t *s, const state_info_t *attr, apr_pool_t *mp);
int state_save_uploadresume_locked(state_t *s, const state_info_t *attr, apr_pool_t *mp);
// attr: device, inode, mtime, size and digest. 0 with *result a new record,
// or NULL when none matches; 1 on a failure.
int state_fetch_uploadresume_by_attrib(state_t *s, state_info_t **result, const state_info_t *attr, apr_pool_t *mp);
int state_fetch_uploadresume_by_attrib_locked(state_t *s, state_info_t **result, const state_info_t *attr,
                                              apr_pool_t *mp);
// Deletes the record of the same five values; 0 also when there is none.
int state_remove_uploadresume(state_t *s, const state_info_t *attr, apr_pool_t *mp);
int state_remove_uploadresume_locked(state_t *s, const state_info_t *attr, apr_pool_t *mp);

// True for an envelope text: a type number 1-99, ':', then base64.
bool state_is_key_envelope(const char *text);
