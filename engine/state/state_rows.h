// Row record helpers (copy, flattening into a slot buffer), relative paths of
// tree records by id and records by relative path, the path-record counts and
// the saved history position.
#pragma once

#include <apr_pools.h>

#include <cstdint>

#include "state_autogen.h"

struct state_file_identity_t;
struct state_t;

// ---- row record helpers (no lock, no database) ----

// A pool copy of from; each of label, digest, cachekey, datakey, sharekey and
// fullpath whose pointer is set is duplicated (whatever its flag says);
// password stays shared. 0, or 1 on an allocation failure (then *dst may be
// partly copied).
int state_dup_state_info(state_info_t **dst, const state_info_t *from, apr_pool_t *mp);

// A copy of info in out whose flagged texts (label, digest, cachekey,
// datakey, sharekey, fullpath, in this order) are packed NUL-terminated into
// buf and pointed at there; unflagged texts keep info's pointers. 0, or 1 with
// a log line (a flagged text that is NULL, or no room left).
int state_serialize_info(state_info_t *out, const state_info_t *info, char *buf, int buflen);

// The first 15 characters of a digest read as a hexadecimal number, stopping
// at the first other character, without a log line: at most 60 bits, never
// negative.
int64_t state_digest_prefix_value(const char *digest);

// ---- relative paths by id ----

// Longest paths the walks build: local 2047 bytes, remote 2046.
#define STATE_PATH_BUF 2048

// 0 found; 1 the id or an ancestor has no row, or a failure.
int state_fetch_local_path_by_id(state_t *s, int64_t id, const char **path, apr_pool_t *mp);
int state_fetch_local_path_by_id_locked(state_t *s, int64_t id, const char **path, apr_pool_t *mp);
// 0 found; 2 the id or an ancestor is missing (or pending); 1 other failure,
// among them a stored name that cannot be a piece of a path.
int state_fetch_remote_path_by_id(state_t *s, int64_t id, const char **path, apr_pool_t *mp);
int state_fetch_remote_path_by_id_locked(state_t *s, int64_t id, const char **path, apr_pool_t *mp);

// ---- records by relative path ----

// 0 found; 1 a piece not found (or a read failed, local walk); 2 other failure.
int state_fetch_local_info(state_t *s, const char *path, state_info_t *info, apr_pool_t *mp);
int state_fetch_local_info_locked(state_t *s, const char *path, state_info_t *info, apr_pool_t *mp);
int state_fetch_remote_info(state_t *s, const char *path, state_info_t *info, apr_pool_t *mp);
int state_fetch_remote_info_no_proclock(state_t *s, const char *path, state_info_t *info, apr_pool_t *mp);
int state_fetch_remote_info_locked(state_t *s, const char *path, state_info_t *info, apr_pool_t *mp);
int state_fetch_remote_info_relative(state_t *s, int64_t pid, const char *path, state_info_t *info, apr_pool_t *mp);
int state_fetch_remote_info_relative_locked(state_t *s, int64_t pid, const char *path, state_info_t *info,
                                            apr_pool_t *mp);

// ---- counts (count untouched on failure) ----

int state_count_local_by_filetype(state_t *s, int32_t *count, int64_t filetype, apr_pool_t *mp);
int state_count_local_by_filetype_locked(state_t *s, int32_t *count, int64_t filetype, apr_pool_t *mp);
int state_count_remote_by_filetype(state_t *s, int64_t *count, int64_t filetype, apr_pool_t *mp);
int state_count_remote_by_filetype_locked(state_t *s, int64_t *count, int64_t filetype, apr_pool_t *mp);
int state_count_remote_total(state_t *s, int64_t *count, apr_pool_t *mp);
int state_count_remote_total_locked(state_t *s, int64_t *count, apr_pool_t *mp);
int state_count_remote_by_shortdigest(state_t *s, int32_t *count, int64_t shortdigest, apr_pool_t *mp);
int state_count_remote_by_shortdigest_locked(state_t *s, int32_t *count, int64_t shortdigest, apr_pool_t *mp);
// The files here of content shortdigest (a deletion naming it is none).
int state_count_local_by_shortdigest(state_t *s, int32_t *count, int64_t shortdigest, apr_pool_t *mp);
int state_count_local_by_shortdigest_locked(state_t *s, int32_t *count, int64_t shortdigest, apr_pool_t *mp);
// The files here of content shortdigest other than row id.
int state_count_other_local_files_by_shortdigest(state_t *s, int32_t *count, int64_t shortdigest, int64_t id,
                                                 apr_pool_t *mp);
// Local file rows of the file version with this identity, under any name.
int state_count_local_by_identity(state_t *s, int32_t *count, const state_file_identity_t *id, apr_pool_t *mp);
int state_count_local_by_identity_locked(state_t *s, int32_t *count, const state_file_identity_t *id, apr_pool_t *mp);
// Appends to hidden (int64_t) the ids of ids (int64_t) whose remote rows the
// walk does not reach: not stored, or without a path CRC. One locked
// operation for the whole list.
int state_remote_ids_hidden(state_t *s, const apr_array_header_t *ids, apr_array_header_t *hidden, apr_pool_t *mp);
int state_remote_ids_hidden_locked(state_t *s, const apr_array_header_t *ids, apr_array_header_t *hidden,
                                   apr_pool_t *mp);

// ---- history position ----

// Either output may be null; both 0 when pid has no row; written only on success.
int state_fetch_lasthistid(state_t *s, int64_t *histid, int64_t *lastupdated, int64_t pid, apr_pool_t *mp);
int state_fetch_lasthistid_locked(state_t *s, int64_t *histid, int64_t *lastupdated, int64_t pid, apr_pool_t *mp);
int state_replace_lasthistid(state_t *s, int64_t histid, int64_t pid, apr_pool_t *mp);
int state_replace_lasthistid_locked(state_t *s, int64_t histid, int64_t pid, apr_pool_t *mp);
