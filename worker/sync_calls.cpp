// What the passes call, in one table that tests may change, and the clock
// of the passes.
#include "put/put_round.h"
#include "recon/recon_propagate.h"
#include "recon/recon_rebuild.h"
#include "recon/recon_reconcile.h"
#include "sync.h"
#include "watcher.h"

sync_calls_t SYNC_CALLS = {
    watcher_flush,
    state_rebuild_local, put_process_changes, state_recon, tasks_flush, state_delete_remote_inactive,
};

apr_time_t (*SYNC_NOW)(void) = apr_time_now;
