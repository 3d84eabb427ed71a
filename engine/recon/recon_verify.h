// Consistency tools over the stored trees (never the disk or the service):
// the verification of the local against the remote tree, the repair that
// marks what differs dirty for the next reconcile, the start-up repair pass
// over both path tables, and the check of the dirtiness invariant.
#pragma once

#include <apr_pools.h>

#include "state/state.h"

// Deepest folder level verification enters below its start.
#define STATE_VERIFY_MAXDEPTH 100
// Verification passes of a repair.
#define STATE_REPAIR_PASSES 4

// Compares the children of the folder pair l, r (only their ids are read)
// at path ("" for the roots) and, below pairs of folders, their subtrees.
// Each difference between two clean items, or a clean item on one side only
// (neither absent nor excluded), adds 1 to *numerr and, with fix set, marks
// the items dirty. A name whose remote item was deleted at the service and
// not taken in yet is left to the walk. Excluded folders are not entered. Holds the lock only
// inside each read and mark. 0, or 1 on a failure or a level deeper than
// STATE_VERIFY_MAXDEPTH (*numerr keeps what was counted).
int state_verify(state_t *s, const char *path, const state_info_t *l, const state_info_t *r, int fix, int *numerr,
                 int depth, apr_pool_t *mp);

// Told every difference state_verify counts, with its path (never blurred)
// and what differs ("only local", "only remote", "differs in size", ...).
// Null, the default, tells nobody; the verification tool sets it to print
// the differences for its user.
extern void (*STATE_VERIFY_REPORT)(const char *path, const char *what);

// At every start of the sync worker: empties pathstate and dirtychanges,
// purges remote rows with a name not in NFC or excluded by pattern, repairs
// short digests, cleans excluded remote rows, deletes file rows without a
// blob or a short digest, deletes the local rows whose folder row is gone
// (with the rows below them), and hides remote orphans.
int state_rebuild_pathstate(state_t *s, apr_pool_t *mp);
int state_rebuild_pathstate_locked(state_t *s, apr_pool_t *mp);

// Logs every clean folder with a dirty child; 1 when there is one (or a read
// failed), else 0. Changes nothing.
int state_check_anomalies(state_t *s, apr_pool_t *mp);
int state_check_anomalies_locked(state_t *s, apr_pool_t *mp);

// Verifies the stored trees from their roots with fixing on, up to
// STATE_REPAIR_PASSES times while a pass finds differences, then propagates
// remote and local dirtiness. *numerr: the count of the last pass, stored on
// success only.
int state_repair_anomalies(state_t *s, int *numerr, apr_pool_t *mp);
