// Remote tree records: single-record lookups of remotepaths, the writer of
// whole remote rows (history pages and provisioning), blob types, the dirty
// flag, removal by id, and the relative paths of records named by path CRC.
#pragma once

#include <apr_pools.h>
#include <apr_tables.h>

#include <cstdint>

#include "state/state.h"

// The dirty mark of a remote row that is this device's own deletion of a file
// whose content at the service was not the content this device had (another
// device's version it never saw went with it), or of an item its deletion of
// a folder took that it never had a row of. The flush puts that content (or
// folder) back under the same name (a new item) and places it here.
#define STATE_DIRTY_UNSEEN_DELETION 3
// The dirty mark of a live remote row that was in step here when its folder
// (or the item itself) was renamed or moved in place at the service: the
// walk still places it at its new place, but its version is the one this
// device had. A later change of the row makes it plainly dirty (1).
#define STATE_DIRTY_MOVED_IN_STEP 5

// The rows marked STATE_DIRTY_UNSEEN_DELETION, each with its content's blob
// and share key (rows without one are not listed).
int state_fetch_remote_unseen_deletions(state_t *s, apr_array_header_t *arr, apr_pool_t *mp);
// The live item whose old place the deleted row gone stands for (an item
// renamed or moved in place at the service, gone under its negated id):
// *found 1 with *moved filled, else 0 (also when gone is no such row).
int state_fetch_moved_in_place(state_t *s, const state_info_t *gone, state_info_t *moved, int *found, apr_pool_t *mp);
// The deleted row standing for the old place of item id, renamed or moved
// in place at the service (*found 1 with *gone filled), else *found 0.
int state_fetch_old_place(state_t *s, int64_t id, state_info_t *gone, int *found, apr_pool_t *mp);
// The items moved in place at the service out of the tree below folder id,
// live and not yet looked at in their new place (state_info_t* into rows).
int state_fetch_moved_from_below(state_t *s, int64_t id, apr_array_header_t *rows, apr_pool_t *mp);
// The deleted rows of old places in the tree below folder id made clean:
// its deletion is settled here, what stood at them with it.
int state_mark_old_places_clean_below(state_t *s, int64_t id, apr_pool_t *mp);
// The live files (up to 3, state_info_t* into rows) of the content and name
// of gone, a deleted file, made by the device that deleted it: where that
// device may have moved it.
int state_fetch_remote_made_as(state_t *s, const state_info_t *gone, apr_array_header_t *rows, apr_pool_t *mp);

// Device `by`'s latest deletions of content `shortdigest`: where a file of
// that content the device made may have come from (a move goes up as a
// deletion and a new item). Into rows (state_info_t *).
int state_fetch_remote_deletions_by(state_t *s, int64_t shortdigest, int64_t by, apr_array_header_t *rows,
                                    apr_pool_t *mp);
// A live file (state_info_t* into rows, at most one) of content shortdigest
// and name label made by another device than own.
int state_fetch_remote_kept_by_others(state_t *s, int64_t shortdigest, const char *label, int64_t own,
                                      apr_array_header_t *rows, apr_pool_t *mp);
// The live item of that name in that folder: 0 with *exists 0 when none.
int state_fetch_active_remote_by_pid_and_label(state_t *s, int64_t pid, const char *label, state_info_t *info,
                                               int *exists, apr_pool_t *mp);

// ---- lookups of one remote record ----
// By id, by path CRC and by download-queue id a missing row fails (1); by
// parent and name or digest it gives 0 with *exists 0 and info untouched.

int state_fetch_remote_info_by_id(state_t *s, int64_t id, state_info_t *info, apr_pool_t *mp);
int state_fetch_remote_info_by_id_locked(state_t *s, int64_t id, state_info_t *info, apr_pool_t *mp);
// The table row alone: found while its blob is missing or pending.
int state_fetch_simple_remote_info_by_pathcrc(state_t *s, int64_t pathcrc, state_info_t *info, apr_pool_t *mp);
// The remote row at exactly path (relative), found among the rows at its
// path CRC (names but for case): a live one before deleted ones; with path
// null, the first of them. 0 found; 1 none; -1 a read failed.
int state_fetch_remote_row_at_path(state_t *s, int64_t pathcrc, const char *path, state_info_t *info,
                                   apr_pool_t *mp);
int state_fetch_simple_remote_info_by_pathcrc_locked(state_t *s, int64_t pathcrc, state_info_t *info,
                                                     apr_pool_t *mp);
int state_fetch_remote_info_by_queueid(state_t *s, int64_t queueid, state_info_t *info, apr_pool_t *mp);
int state_fetch_remote_info_by_queueid_locked(state_t *s, int64_t queueid, state_info_t *info, apr_pool_t *mp);
// Active or not: a deleted child comes back with filetype 99.
int state_fetch_remote_info_by_pid_and_label(state_t *s, int64_t pid, const char *label, state_info_t *info,
                                             int *exists, apr_pool_t *mp);
int state_fetch_remote_info_by_pid_and_label_locked(state_t *s, int64_t pid, const char *label, state_info_t *info,
                                                    int *exists, apr_pool_t *mp);
// Active children only.
int state_fetch_remote_info_by_pid_and_digest(state_t *s, int64_t pid, const char *digest, state_info_t *info,
                                              int *exists, apr_pool_t *mp);
int state_fetch_remote_info_by_pid_and_digest_locked(state_t *s, int64_t pid, const char *digest,
                                                     state_info_t *info, int *exists, apr_pool_t *mp);
int state_fetch_remote_info_by_pathcrc_locked(state_t *s, int64_t pathcrc, state_info_t *info, apr_pool_t *mp);

// ---- writes ----

// Stores the records of l (state_info_t*), in order, in one transaction. A
// stored id with a new name or parent was renamed or moved in place: its row
// moves with the rows below it (looked at afresh), and its old place keeps a
// deleted row under the negated id, so that the walk takes it as a rename;
// a new name of the web root is skipped. A dirty row stays dirty; a share
// root is stored dirty. A record with a name no path may carry is logged and
// skipped. Sets shortdigest (and dirty when forced) on the caller's records.
int state_replace_remote(state_t *s, apr_array_header_t *l, apr_pool_t *mp);
int state_replace_remote_locked(state_t *s, apr_array_header_t *l, apr_pool_t *mp);
int state_replace_single_remote_locked(state_t *s, state_info_t *info, apr_pool_t *mp);

// True when a remote name may become a piece of a relative path: not ".",
// "..", without "/", and empty only for an entry directly under row 0.
int state_remote_label_is_valid(const char *label, int64_t pid);

// Sets blobtype on the rows of each record's (pid, blobid); 1 when any failed.
int state_backfill_remote(state_t *s, apr_array_header_t *infos, apr_pool_t *mp);
int state_backfill_remote_locked(state_t *s, apr_array_header_t *infos, apr_pool_t *mp);
int state_update_remote_dirty_by_id(state_t *s, int64_t id, int64_t dirty, apr_pool_t *mp);
int state_update_remote_dirty_by_id_locked(state_t *s, int64_t id, int64_t dirty, apr_pool_t *mp);
int state_mark_remote_clean(state_t *s, int64_t id, apr_pool_t *mp);
// Row id looked at by the walk: clean, unless it is marked
// STATE_DIRTY_UNSEEN_DELETION (the flush's to clear); a deleted folder's old
// places below it with it.
int state_mark_remote_looked_at_locked(state_t *s, int64_t id, apr_pool_t *mp);
// Only that row: its children and its label stay.
int state_remove_remotepath_by_id(state_t *s, int64_t id, apr_pool_t *mp);
int state_remove_remotepath_by_id_locked(state_t *s, int64_t id, apr_pool_t *mp);

// How many live items named exactly label remote folder pid holds (*count).
int state_remote_count_live_named(state_t *s, int64_t pid, const char *label, int *count, apr_pool_t *mp);

// Whether a row at name label of remote folder pid (with tree, also a row
// below it) changed at the service after history id histid by another
// device, or is this device's own change still marked (not taken in as it
// came back): *changed 1. This device's own changes that came back clean
// (its earlier puts since histid) are no change it has not seen.
int state_remote_changed_unseen_since(state_t *s, int64_t pid, const char *label, int tree, int64_t histid,
                                      int *changed, apr_pool_t *mp);

// ---- the losers of name clashes ----
// The record of the remote items the case check left out as the losers of
// name clashes, kept in state.db beside the rows: a loser is recorded in
// the transaction that forgets its remote row.

// Records the live remote row id as a loser: its id, its folder's id, its
// name and its path relative to the sync folder. 0; 1 when the row or its
// path cannot be read, or the write fails.
int state_record_clash_loser_locked(state_t *s, int64_t id, apr_pool_t *mp);
// Forgets the record of id (none is no failure).
int state_drop_clash_loser(state_t *s, int64_t id, apr_pool_t *mp);
int state_drop_clash_loser_locked(state_t *s, int64_t id, apr_pool_t *mp);
// Appends the recorded losers to losers (state_info_t*: id, pid, label and
// fullpath), by id.
int state_fetch_clash_losers(state_t *s, apr_array_header_t *losers, apr_pool_t *mp);
// Whether a recorded loser is named exactly label in remote folder pid: *named 1.
int state_clash_loser_named(state_t *s, int64_t pid, const char *label, int *named, apr_pool_t *mp);

// ---- relative paths by path CRC ----

int state_fetch_local_path_by_pathcrc(state_t *s, int64_t pathcrc, const char **path, apr_pool_t *mp);
int state_fetch_local_path_by_pathcrc_locked(state_t *s, int64_t pathcrc, const char **path, apr_pool_t *mp);
// crclist holds int64_t; *pathlist receives the paths (const char*) of the
// CRCs that resolved, in list order, the others left out; 0 also then.
int state_fetch_local_paths_by_pathcrc(state_t *s, const apr_array_header_t *crclist, apr_array_header_t **pathlist,
                                       apr_pool_t *mp);
int state_fetch_local_paths_by_pathcrc_locked(state_t *s, const apr_array_header_t *crclist,
                                              apr_array_header_t **pathlist, apr_pool_t *mp);
int state_fetch_remote_path_by_pathcrc_locked(state_t *s, int64_t pathcrc, const char **path, apr_pool_t *mp);
