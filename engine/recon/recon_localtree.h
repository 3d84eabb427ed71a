// Queries over the local table that the rebuild of a folder needs: the
// rows of a folder by path, the comparison of a folder's disk entries with
// its rows, the case-blind order of labels, a row's change of label with
// the path CRCs of its subtree, the chain of folder rows of a path, and the
// walks over rows whose dirty mark changed and over the whole tree (a
// diagnostic dump). None of them looks at the disk.
#pragma once

#include <apr_pools.h>
#include <apr_tables.h>

#include <cstdint>

#include "state/state.h"

// Sorts a folder's disk entries (leftkids) and its rows (rightkids), both
// arrays of state_info_t*, into delkids (rows with no entry), newkids (disk
// entries with no row, or whose file changed: filetype, size, device, inode,
// mtime or perms) and commonkids (rows of unchanged entries). An entry is
// the row of exactly its name: a rename that changes only case is the old
// name gone and a new one, as any rename is, so that it reaches the service
// as a rename. Two folders of one name count as unchanged. The lists hold
// the callers' pointers. The state handle is not used. 0, or 1 when a list
// cannot be copied.
int state_diff(state_t *s, apr_array_header_t *leftkids, apr_array_header_t *rightkids, apr_array_header_t *delkids,
               apr_array_header_t *newkids, apr_array_header_t *commonkids, apr_pool_t *mp);

// qsort order of state_info_t* by label, case-blind through Unicode case
// folding (ASCII case-blind for labels that cannot be folded).
int infocasecmplabel(const void *a, const void *b);

// Appends the rows of the folder at path (relative to the sync folder, ""
// for the root) to kids; a path that is missing or not a folder adds
// nothing and succeeds.
int state_fetch_local_kids_by_path(state_t *s, const char *path, apr_array_header_t *kids, apr_pool_t *mp);
int state_fetch_local_kids_by_path_locked(state_t *s, const char *path, apr_array_header_t *kids, apr_pool_t *mp);

// Gives the row id the label newlabel: the label registered, a sibling row
// that already carries newlabel deleted (only that row), the row's label id
// and path CRC set, and the path CRCs of its subtree recomputed (to depth
// 128). A change of case alone leaves every path CRC as it was. The same
// label again is refused (1, "new label '%s' = old label for id %lld").
int state_change_local_label_by_id(state_t *s, int64_t id, const char *newlabel, apr_pool_t *mp);
int state_change_local_label_by_id_locked(state_t *s, int64_t id, const char *newlabel, apr_pool_t *mp);

// Makes sure every folder of path has a row (an existing folder row is
// kept; a missing one is inserted dirty) and fills info with the deepest
// one; a path without components leaves the root's record (id 0).
int state_mkdir_local(state_t *s, const char *path, state_info_t *info, apr_pool_t *mp);
int state_mkdir_local_locked(state_t *s, const char *path, state_info_t *info, apr_pool_t *mp);

// Appends the rows below pid whose path CRC has a dirtychanges entry newer
// than newerthan (once per such entry).
int state_fetch_local_kids_where_dirty_changed(state_t *s, int64_t pid, int64_t newerthan, apr_array_header_t *kids,
                                               apr_pool_t *mp);
int state_fetch_local_kids_where_dirty_changed_locked(state_t *s, int64_t pid, int64_t newerthan,
                                                      apr_array_header_t *kids, apr_pool_t *mp);

// Called with each changed row and its path; non-zero stops the walk.
typedef int (*state_dirty_changed_fn_t)(void *data, const char *path, state_info_t *info, apr_pool_t *mp);

// Visits the changed rows below pid (path: pid's path), each before its own
// changed rows, descending into changed folders while maxdepth is above 0;
// for the root path ("", "." or "./") first the root row itself when it
// changed. A folder that did not change hides what changed below it. Each
// fetch is a locked operation of its own. 0 or 1.
int state_walk_local_where_dirty_changed(state_t *s, const char *path, int64_t pid, int64_t newerthan,
                                         state_dirty_changed_fn_t callback, void *data, int maxdepth,
                                         apr_pool_t *mp);

// Logs every row of the local tree as "pid=`%s` label=`%s`".
int state_walk_local_test(state_t *s, apr_pool_t *mp);
int state_walk_local_test_locked(state_t *s, apr_pool_t *mp);
