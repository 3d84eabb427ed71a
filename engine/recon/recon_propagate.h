// Keeps the invariants of the two path tables after bulk changes:
// - every dirty row has dirty folders all the way up to its root, since the
//   reconcile walk descends through dirty folders only;
// - no live remote row sits below a deleted folder or below a file, and no
//   dirty one either;
// - remote rows cut off from the tree (no parent row) are hidden: no path
//   CRC, clean.
// Each operation is one set-based statement, or a short series, over a
// whole table in one locked operation; a change that travels more than one
// level repeats its statement while the last execution changed rows, up to
// a fixed limit (reaching it is logged and counts as success: the next call
// goes on). None looks at the disk or the service.
#pragma once

#include <apr_pools.h>
#include <sqlite3.h>

#include <cstdint>

#include "state/state.h"

// Executions of a repeated statement after the first one: dirtiness climbs
// at most 301 levels per call, deletions 31.
#define STATE_PROPAGATE_REPEATS 300
#define STATE_DELETIONS_REPEATS 30

// A statement of the catalogue without parameters.
typedef int (*state_plain_stmt_fn_t)(sqlite3 *db, sqlite3_stmt **stmtcache);

// Executes stmt, and again while the last execution changed rows, at most
// repeats more times. *limited is 1 when the first repeats executions all
// changed rows (the work may not be complete), else 0. A failed execution
// logs "%s failed (0x%x)" with calltext and returns 1 (rows changed by
// earlier executions stay changed).
int state_repeat_statement_locked(state_t *s, state_plain_stmt_fn_t stmt, const char *calltext, int repeats,
                                  int *limited);

// The climb of dirtiness in the local (which 1) or remote (2) table: every
// clean folder with a dirty child (not counting a child with id 0) becomes
// dirty, one level per execution of the climb statement, which runs again
// while its last execution changed rows, at most repeats more times
// (*limited as for state_repeat_statement_locked). Each execution after the
// first reads only the parents of the rows the one before marked; the rows
// it changes are the same as those of the one-statement form over all dirty
// rows. "which should be 1 or 2, not %d" otherwise.
int state_climb_dirtyness_locked(state_t *s, int which, int repeats, int *limited);

// Dirtiness one level up per execution, to the top (at most 301 levels per
// call; "propagate local dirtyness may not have completed" past that). Only
// folders are marked, and on the remote side only live ones.
int state_local_propagate_dirtyness(state_t *s, apr_pool_t *mp);
int state_local_propagate_dirtyness_locked(state_t *s, apr_pool_t *mp);
int state_remote_propagate_dirtyness(state_t *s, apr_pool_t *mp);
int state_remote_propagate_dirtyness_locked(state_t *s, apr_pool_t *mp);

// Live rows below a deleted folder or a file become inactive (-1), one
// level per execution, at most 31 per call; parents with an id of 0 or
// below are never judged. Then, unless the limit was reached ("propagate
// remote deletions may not have completed"), dirty rows without a path CRC
// are made clean, and so are dirty inactive rows below a deleted folder or a
// file (with an id above 0): the walk never reaches them, and they would
// keep a clean parent above dirty rows.
int state_remote_propagate_deletions(state_t *s, apr_pool_t *mp);
int state_remote_propagate_deletions_locked(state_t *s, apr_pool_t *mp);

// Hides rows whose parent row is missing, and the children of hidden rows:
// one call hides the rows without a parent and their children, each further
// call one more level.
int state_remote_propagate_orphans(state_t *s, apr_pool_t *mp);
int state_remote_propagate_orphans_locked(state_t *s, apr_pool_t *mp);

// Every remote row with an id above 0 dirty.
int state_mark_remote_all_dirty(state_t *s, apr_pool_t *mp);
int state_mark_remote_all_dirty_locked(state_t *s, apr_pool_t *mp);
// The children of pid get dirty; the second form with 1.
int state_update_remote_dirty_by_pid(state_t *s, int64_t pid, int64_t dirty, apr_pool_t *mp);
int state_update_remote_dirty_by_pid_locked(state_t *s, int64_t pid, int64_t dirty, apr_pool_t *mp);
int state_mark_remote_kids_dirty(state_t *s, int64_t pid, apr_pool_t *mp);
// Deletes the inactive remote rows (active below 0) that are clean.
int state_delete_remote_inactive(state_t *s, apr_pool_t *mp);
int state_delete_remote_inactive_locked(state_t *s, apr_pool_t *mp);
// Clears the retry back-off of every local, then every remote row.
int state_unpause_all(state_t *s, apr_pool_t *mp);
int state_unpause_all_locked(state_t *s, apr_pool_t *mp);
