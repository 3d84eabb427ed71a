// Exclusion marks of the remote table, on which selective sync is built.
//
// excluded: 0 no mark, 1 excluded (the web root, each folder of
// selsyncexcpaths), -1 included (each folder of selsyncincpaths), 2 and -2
// the same marks spread to unmarked descendants. Above 0 means excluded.
// Spreading writes unmarked rows only, so an included folder inside an
// excluded one keeps its own subtree included. Marks only accumulate
// between resets; excluded rows are made dirty so that the reconcile walk
// visits them.
#pragma once

#include <apr_pools.h>

#include "state/state.h"

// The web root (when websyncid names a row above 0) and the exclusion list
// get 1, then the inclusion list -1 (a path in both lists ends -1); list
// paths without a remote row are skipped. Then the positive marks spread to
// the bottom, then the negative ones, each at most 301 levels per call
// ("spread_positive_exclusions may not have completed", and the negative
// twin), and every excluded row with an id above 0 is made dirty.
int state_fix_remote_exclusions(state_t *s, apr_pool_t *mp);
int state_fix_remote_exclusions_locked(state_t *s, apr_pool_t *mp);

// Clears every mark, then sets them afresh as above. Dirty marks stay.
int state_reset_remote_exclusions(state_t *s, apr_pool_t *mp);
int state_reset_remote_exclusions_locked(state_t *s, apr_pool_t *mp);
