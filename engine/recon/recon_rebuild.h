// The rebuild of the local table below one folder of the sync folder: how
// every change on disk enters synchronisation, as a row stored dirty.
//
// Pass 1 walks the folders: it lists each one, compares the listing with the
// folder's rows (a rename that changes only case is the old name gone and a
// new one), deletes the rows of excluded items at once, and collects every
// entry that is new, changed or gone as a work item. Pass 2 computes the digests the digest cache lacks and writes the
// rows of the work list in one transaction.
//
// Of case twins on disk, one that holds content this client has in step at
// another path (moved here beside the other) is renamed aside under a free
// conflict name and synced from there; a twin that holds none is left out.
//
// Only a name that its folder no longer returns counts as vanished (and so
// becomes a deletion at the service). A name the listing leaves out (it
// cannot be examined, is not UTF-8, does not fit, has an NFC twin, loses a
// case clash) keeps its row exactly as it was; it is reported in the
// excluded paths and logged once per process.
//
// None of these holds the state lock across folders: every database step is
// a locked operation of its own, and listing and hashing run between them.
#pragma once

#include <apr_file_info.h>
#include <apr_hash.h>
#include <apr_pools.h>
#include <apr_tables.h>

#include <cstdint>

#include "recon/recon_digest.h"
#include "state/state.h"

// Scan modes of the rebuild.
#define STATE_REBUILD_UPDATEONLY 1  // every scanned folder compared, only new subfolders entered
#define STATE_REBUILD_FULL 0        // every subfolder entered
#define STATE_REBUILD_SILENT (-1)   // as full, with a pause before each folder

// The depth every caller passes, and the pause of a silent rescan.
#define STATE_REBUILD_MAXDEPTH 128
#define STATE_REBUILD_SILENT_PAUSE (100 * 1000)  // microseconds

// The excluded-paths report takes new paths while it holds fewer than this.
#define STATE_REBUILD_REPORT_MAX 200

// Longest folder path and label the exclusion filter accepts (bytes).
#define STATE_PURGE_DIR_MAX 2799
#define STATE_PURGE_LABEL_MAX 1199

// A folder's identity on disk: the key of the seen-ids hash. Device and
// inode keep all 64 bits (as state_file_identity gives them), so two
// folders of a large file system never share a key.
struct state_local_file_id_t {
  int64_t device;
  int64_t inode;
};

// Brings the rows below dir (relative to the sync folder, "" for all of it)
// in line with the disk. A rescan of dir starts at a folder above it instead
// (update-only) when a piece of dir has no row of exactly its name while
// its folder holds another spelling of it: that folder's listing judges
// the spellings. updateonly is one of the modes above; maxdepth
// counts the folder levels below dir that are scanned; excludedpaths (const
// char*, may be NULL) receives the paths of the items left out of sync,
// while it holds fewer than STATE_REBUILD_REPORT_MAX. Everything lives in mp.
// 0, also when a cycle among dir's ancestors ends it with nothing done; 1 on
// a failure (what earlier steps stored stays stored).
int state_rebuild_local(state_t *s, const char *dir, int updateonly, int maxdepth, apr_array_header_t *excludedpaths,
                        apr_pool_t *mp);

// The first conflict name of name (tag and extra as util_suggest_altname
// takes them) in folder (relative to the sync folder) that neither the disk
// nor the service holds, in any spelling (s may be NULL: the disk alone, in
// that spelling): a name the service holds for an item not placed here yet
// would meet that item at its arrival, and the copy would move aside again,
// round after round; one of another spelling on the disk would make the
// copy a case twin, left out. *chosen NULL when all numbered names are
// taken. 0, or 1 on a failure.
int state_free_conflict_name(state_t *s, const char *folder, const char *name, const char *tag, const char *extra,
                             const char **chosen, apr_pool_t *mp);

// Seeds seenfileids with the ancestors of dir (x/y/z: x, then x/y), links
// followed. *cyclic is set when one of them was met before (logged). 1 when
// an ancestor is missing or cannot be examined.
int state_prebuild_local_state_hash(apr_hash_t *seenfileids, const char *dir, int *cyclic, apr_pool_t *mp);

// The cycle check of one folder: *visited 1 with *existing_entry the path
// stored with its identity, else 0 and the identity stored with a copy of
// dir. 1 when finfo carries no inode or device.
int state_fileid_was_explored(const char *dir, const apr_finfo_t *finfo, int *visited, const char **existing_entry,
                              apr_hash_t *seenfileids, apr_pool_t *pool);

// Pass 1 over dir and, by mode, its subfolders; appends to todolist
// (state_rebuild_todo_t*).
int state_rebuild_local_pass1(state_t *s, const char *dir, int updateonly, int maxdepth, apr_array_header_t *todolist,
                              apr_array_header_t *excludedpaths, apr_hash_t *seenfileids, apr_pool_t *pool);

// Pass 2: the digest steps, then the rows.
int state_rebuild_local_pass2(state_t *s, apr_array_header_t *todolist, int updateonly, apr_pool_t *mp);

// A new work item: label copied into mp, finfo copied, dir and parent kept
// as given. NULL after logging an allocation failure.
state_rebuild_todo_t *state_make_todo(const char *label, const char *dir, const apr_finfo_t *finfo,
                                      state_rebuild_todo_t *parent, apr_pool_t *mp);

// Keeps in kids (state_info_t*) the records of dir that the exclusion rule
// (without parents) includes, in their order. The labels of the others go to
// excludednames (may be NULL); with prune set their rows are deleted. A label
// longer than STATE_PURGE_LABEL_MAX is dropped and reported, never pruned; a
// dir longer than STATE_PURGE_DIR_MAX fails.
int state_purge_excluded(state_t *s, const char *dir, apr_array_header_t *kids, apr_array_header_t *excludednames,
                         int prune, apr_pool_t *mp);

// Deletes the row of every record's id in arr (state_info_t*), with the rows
// below it, in order, stopping at the first failure.
int state_prune_localpath_by_ids(state_t *s, apr_array_header_t *arr, apr_pool_t *mp);
int state_prune_localpath_by_ids_locked(state_t *s, apr_array_header_t *arr, apr_pool_t *mp);

// Writes the rows of the work list in one transaction, the entries gone
// from the disk last, and the over-full list of the progress block:
// replaced in the full modes, updated (scanned folders off, new over-full
// ones on) in the others.
int state_populate_localpaths(state_t *s, apr_array_header_t *todolist, int updateonly, apr_pool_t *mp);
int state_populate_localpaths_locked(state_t *s, apr_array_header_t *todolist, int updateonly, apr_pool_t *mp);
