// The engine's production calls into blob transfer and the put round trip,
// and the reconcile walk's calls into the engine. Tests replace entries of
// TASKS_CALLS with doubles before tasks_create, and of STATE_RECON_CALLS
// before a walk.
#include "put/put_round.h"
#include "recon/recon_reconcile.h"
#include "tasks/tasks.h"
#include "transfer/cache.h"
#include "transfer/download.h"
#include "transfer/upload.h"
#include "transfer/upload_batch.h"
#include "transfer/upload_record.h"

size_t tasks_putctx_size(void) { return sizeof(put_file_t); }

int32_t tasks_putctx_type(const put_file_t *putctxs, int i) { return putctxs[i].type; }

tasks_calls_t TASKS_CALLS = {
    cache_create,
    cache_locate,
    cache_locate_upload,
    cache_move_restored_files,
    cache_delete_upload_if_exists,
    upload_create,
    upload_file,
    upload_send_batch,
    upload_save_putctx,
    download_create,
    download_restore_to_cache,
    download_restore_batch_to_cache,
    put_process_dirty,
    put_look,
    put_send_changes_by,
};

state_recon_calls_t STATE_RECON_CALLS = {
    tasks_graft_local,      tasks_graft_remote,         tasks_reset_local,
    tasks_resolve_conflict, tasks_refill_upload_queues, tasks_refill_download_queues,
    tasks_num_pending,      tasks_displace_local,       tasks_follow_case_rename,
    tasks_set_aside_loser,
};
