// The engine's production calls into blob transfer and the put round trip.
// Entries whose module is not in the library yet log and fail (the contexts
// they would make stay empty): such transfers end on the fail queues and
// dirty round trips back off. Without the cache module there is no cache:
// its look-ups find nothing and it has nothing to move or delete. Once a module is in, its entries here become
// the module's functions of the same names.
#include <cstring>

#include "base/log.h"
#include "tasks/tasks.h"
#include "transfer/upload.h"
#include "transfer/upload_record.h"

size_t tasks_putctx_size(void) { return sizeof(put_file_t); }

int32_t tasks_putctx_type(const put_file_t *putctxs, int i) { return putctxs[i].type; }

static int tasks_missing(const char *name) {
  LOG("%s is not available in this build", name);
  return 1;
}

static int tasks_cache_create(cache_t **cache, global_options_t *, apr_pool_t *) {
  *cache = nullptr;
  return 0;
}

static int tasks_cache_locate(cache_t *, const char **path, int32_t *candel, const char *, apr_pool_t *) {
  *path = nullptr;
  *candel = 0;
  return 0;
}

static int tasks_cache_locate_upload(cache_t *, put_file_t **putctx, int64_t, apr_pool_t *) {
  *putctx = nullptr;
  return 0;
}

static int tasks_cache_move_restored_files(cache_t *, apr_array_header_t **infos, apr_pool_t *) {
  *infos = nullptr;
  return 0;
}

static int tasks_cache_delete_upload_if_exists(cache_t *, int64_t, apr_pool_t *) { return 0; }

static int tasks_upload_send_batch(upload_t *, put_file_t *, state_info_t *, int, net_progress_fn_t, void *,
                                   apr_pool_t *) {
  return tasks_missing("upload_send_batch");
}

static int tasks_download_create(download_t **download, global_options_t *, state_t *, CURL *, apr_thread_mutex_t *,
                                 apr_pool_t *) {
  *download = nullptr;
  return 0;
}

static int tasks_download_restore_to_cache(download_t *, const char **, const state_info_t *, net_progress_fn_t, void *,
                                           apr_pool_t *) {
  return tasks_missing("download_restore_to_cache");
}

static int tasks_download_restore_batch_to_cache(download_t *, const char **, const state_info_t *const *, int,
                                                 net_progress_fn_t, void *, apr_pool_t *) {
  return tasks_missing("download_restore_batch_to_cache");
}

static int tasks_put_process_dirty(put_t *, net_progress_fn_t, void *, net_progress_fn_t, void *, apr_pool_t *) {
  return tasks_missing("put_process_dirty");
}

static int tasks_put_process_changes(put_t *, cJSON *, int *rejected, apr_array_header_t *, net_progress_fn_t, void *,
                                     apr_pool_t *) {
  *rejected = 0;
  return tasks_missing("put_process_changes");
}

tasks_calls_t TASKS_CALLS = {
    tasks_cache_create,
    tasks_cache_locate,
    tasks_cache_locate_upload,
    tasks_cache_move_restored_files,
    tasks_cache_delete_upload_if_exists,
    upload_create,
    upload_file,
    tasks_upload_send_batch,
    upload_save_putctx,
    tasks_download_create,
    tasks_download_restore_to_cache,
    tasks_download_restore_batch_to_cache,
    tasks_put_process_dirty,
    tasks_put_process_changes,
};
