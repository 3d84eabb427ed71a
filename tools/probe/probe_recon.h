// Reconciliation sub-commands of zelvo-probe, and the forms of state-pathcrc
// that run them.
#pragma once

#include <apr_pools.h>

#include "state/state.h"

// The path-CRC maintenance forms of state-pathcrc on a handle already made:
// reset-if-needed | fix-remote | reset local|remote ID, each printing
// changes=N. Any other form prints the usage of state-pathcrc (2).
int probe_recon_pathcrc(state_t *s, int argc, const char *const *argv, apr_pool_t *mp);

// The local-tree forms of state-local on a handle already made:
// kids-by-path PATH (the rows as records) | label ID NEWLABEL | mkdir PATH
// (prints id=N). probe_recon_local_handles tells whether op is one of them.
bool probe_recon_local_handles(const char *op);
int probe_recon_local(state_t *s, int argc, const char *const *argv, apr_pool_t *mp);
