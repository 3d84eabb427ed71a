// The reconcile walk: from the two root records downward through the folders
// that are dirty on one side, one per-item action of the task engine for
// every item whose two sides differ, its own bookkeeping appended to the
// round's todo list.
#pragma once

#include <apr_pools.h>
#include <apr_tables.h>

#include "state/state.h"

struct tasks_t;

// path relative to the sync folder ("" for the root); l and r the item's
// local and remote records (one may be a placeholder); lp and rp those of
// its folder (NULL for the root); depth 0 for the root. 0 when the walk of
// this item finished, 1 when it aborted.
int state_recon(state_t *s, const char *path, state_info_t *l, state_info_t *r, state_info_t *lp, state_info_t *rp,
                tasks_t *tasks, int depth, apr_array_header_t *todo, apr_pool_t *mp);
