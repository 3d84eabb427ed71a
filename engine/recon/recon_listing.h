// The engine's view of the sync folder during a scan: the exclusion rule,
// the listing of one folder as records, a walk over a folder tree, the
// virtual children of the selective-sync lists and the record of one path.
//
// Paths are relative to the sync folder, which is the current directory;
// the empty path is the sync folder itself.
//
// Linux keeps names as bytes and tells case apart, while the service and
// the other clients compare names case-blind after NFC. So a listed name
// has one of three fates besides being listed:
// - excluded: an exclude pattern (or skipsymlinks) keeps it out of sync by
//   the user's choice; reported in excludednames;
// - left out: it cannot be synced as it is (not UTF-8, a clash with another
//   name, a path too long, an entry that cannot be examined); reported in
//   leftout with the reason, logged, and never acted on;
// - gone: removed while the folder was listed; not reported at all.
// Only a gone name may later count as vanished. An entry is examined by its
// raw name on disk; a name not in NFC is renamed on disk to its NFC form
// when no entry of that name exists, and names with blanks around them are
// trimmed the same way; no rename ever replaces an entry.
//
// None of these takes the state lock: they read the options of the handle
// and the disk.
#pragma once

#include <apr_file_info.h>
#include <apr_pools.h>
#include <apr_tables.h>

#include <cstdint>

#include "state/state.h"

// A name the listing left out, and why (one of the reasons below).
struct state_leftout_t {
  const char *name;  // the raw name on disk
  const char *reason;
};

#define STATE_LEFTOUT_NOT_UTF8 "not-utf8"          // not valid UTF-8
#define STATE_LEFTOUT_NFC_CLASH "nfc-clash"        // not NFC, and its NFC twin exists
#define STATE_LEFTOUT_UNRENAMABLE "unrenamable"    // not NFC, and the rename to NFC failed
#define STATE_LEFTOUT_TOO_LONG "too-long"          // its path does not fit
#define STATE_LEFTOUT_UNEXAMINABLE "unexaminable"  // stat fails, yet the entry is there
#define STATE_LEFTOUT_CASE_CLASH "case-clash"      // another entry has the same name but for case
#define STATE_LEFTOUT_TOO_DEEP "too-deep"          // it lies deeper than STATE_PLACE_DEPTH_MAX

// Longest entry path the listing examines (with its NUL), and longest path
// of a trimmed name.
#define STATE_LIST_PATH_MAX 4096
#define STATE_TRIM_PATH_MAX 2048

// What an item needs to be synced here: a name of at most 255 bytes (what
// the file system holds) and a path below the sync folder of at most 2046
// bytes (what a path record, a digest and a transfer slot hold), at most
// STATE_PLACE_DEPTH_MAX folder levels below the sync folder (as deep as the
// reconcile walk goes: an item at level 101 is the first it never reaches).
// A longer or deeper one, on either side, is left out and reported instead
// of retried.
#define STATE_PLACE_NAME_MAX 255
#define STATE_PLACE_PATH_MAX 2046
#define STATE_PLACE_DEPTH_MAX 100

// Whether an item of this name at this path (relative to the sync folder)
// can be synced here.
int state_path_fits(const char *path, const char *name);
// The level of path below the sync folder: its pieces, "." and empty ones
// not counted ("" and "." are 0, "a/b" is 2).
int state_path_depth(const char *path);

// Held links: links to folders outside the sync folder that a change from
// the service reached. They are no longer followed and are left out on both
// sides like an excluded item, for good (kept beside the state file as
// dbfile + ".heldlinks"), so nothing is applied to the files behind them
// and nothing there comes back. Paths are relative to the sync folder.
int state_hold_link(state_t *s, const char *path, apr_pool_t *mp);
int state_held_links(state_t *s, apr_array_header_t **paths, apr_pool_t *mp);
// Whether path is a held link or lies below one.
bool state_link_is_held(state_t *s, const char *path);
// Forgets the loaded sets (tests).
void state_forget_held_links(void);

// Exclusion rule: 0 included, 1 excluded by pattern (also on an error), 2
// excluded by selective sync. The empty path is included; a path ending in
// "/" is an error. A base name matching excludepatterns but not
// includepatterns gives 1; a path at or below a selsyncexcpaths entry with
// no selsyncincpaths entry at, below or above it gives 2 (both case-blind).
// checkparents applies the rule to every ancestor too. A path at or below a
// held link gives 1.
int state_should_exclude_path(state_t *s, const char *path, int checkparents, apr_pool_t *mp);

// The raw names of a folder, "." and ".." included, in directory order,
// into a new array (of const char*). A folder that is the sync folder
// itself reached through a link lists as empty ("circular reference to sync
// folder (assuming empty) (%s)"). 0; 1 root missing or not a folder; 2 any
// other failure.
int state_slurp_dir(state_t *s, apr_array_header_t **labels, const char *root, apr_pool_t *mp);

// Appends to kids (state_info_t*) one record per listed entry of root:
// label (NFC, trimmed), labelid, filetype (APR's numbering; links
// followed), perms 0, and for a regular file device, inode, mtime and size
// as state_info_set_identity gives them (0 for anything else). Excluded
// names go to excludednames (const char*), left-out ones to leftout
// (state_leftout_t); either may be NULL. Only the pattern part of the
// exclusion rule applies here. 0, or 2 on a failure of the listing itself
// (the folder cannot be read, a missing folder included).
int state_fetch_filesys_kids(state_t *s, const char *root, apr_array_header_t *kids,
                             apr_array_header_t *excludednames, apr_array_header_t *leftout, apr_pool_t *mp);

// Logs a line about a name left out of sync (the message as LOG formats
// it, with the APR error text of st when st is not 0), once per process and
// sync folder: a name that stays unsyncable is met at every scan.
void state_log_leftout(state_t *s, apr_status_t st, const char *format, ...) __attribute__((format(printf, 3, 4)));

// Test seam: called (when set) for every entry between the read of the
// folder and the examination of the entry.
extern void (*STATE_LIST_TEST_HOOK)(const char *path);

// As state_fetch_filesys_kids, but only the entries of root whose names
// equal name but for case and Unicode form (name itself among them when it
// is there). 0, or 2 when the folder cannot be read.
int state_fetch_filesys_twins(state_t *s, const char *root, const char *name, apr_array_header_t *kids,
                              apr_pool_t *mp);

// The key that case twins share: ASCII lowered, anything else case-folded
// (the label itself when it cannot be), from mp.
const char *state_twin_key(const char *label, apr_pool_t *mp);

// *found 1 when two entries of root on disk have names that differ only in
// case or Unicode form (a case twin), else 0 (also when root cannot be
// read). Only the names are read. 0; 1 on a failure.
int state_find_filesys_twins(state_t *s, const char *root, int *found, apr_pool_t *mp);

// Of the listed records (state_info_t*) of one folder, keeps one per
// case-folded label and moves the others, in their order, to leftout with
// "case-clash". The one kept is the byte-smallest label among those with a
// row (rowlabels: the labels of the folder's rows, const char*, may be
// NULL), or among all of them when none has one. kids keeps its order.
int state_resolve_case_clashes(apr_array_header_t *kids, const apr_array_header_t *rowlabels,
                               apr_array_header_t *leftout, apr_pool_t *mp);

// The record of one path, links followed: filetype, and for a regular file
// its identity and digest (the empty digest for anything else); label
// unset. 0; 1 the path cannot be examined; 2 a failure after that.
int state_fetch_filesys_info(state_t *s, const char *path, state_info_t *info, apr_pool_t *mp);

// Calls func for every entry below root, depth first, a folder after its
// contents, links followed. A "._" companion that vanished is skipped
// ("ignoring this error for `%s`"); any other entry that cannot be examined,
// or a callback that returns non-zero, ends the walk with 1.
typedef int (*state_walk_filesys_fn_t)(void *ctx, const char *path, const apr_finfo_t *finfo, apr_pool_t *mp);
int state_walk_filesys(state_t *s, const char *root, void *ctx, state_walk_filesys_fn_t func, apr_pool_t *mp);

// The virtual children of root ("" or a folder path ending in "/") in a
// path list: for each entry longer than root that begins with it (ASCII
// case-blind), in list order, a folder record labelled with the entry's next
// component; equal labels are not merged.
int state_fetch_virtual_kids(state_t *s, const char *list, const char *root, apr_array_header_t *kids,
                             apr_pool_t *mp);
// The same over selsyncincpaths, then selsyncexcpaths.
int state_fetch_selsync_kids(state_t *s, const char *root, apr_array_header_t *kids, apr_pool_t *mp);
