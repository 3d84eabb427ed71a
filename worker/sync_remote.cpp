// The remote update pass: one put round trip that sends nothing and pages
// the remote history into the remote table.
#include <cstdio>

#include "base/log.h"
#include "put/put_round.h"
#include "sync.h"

// Sends an empty change list through one put round, whose progress callback writes to the status
// block a start stamp and a received/total text, such as "3/10" for 3.7 of 10.
int sync_update_remote_prog(void *data, double total, double received, double, double) {
  tasks_status_t *st = static_cast<tasks_status_t *>(data);
  if (!st) return 0;
  // Only the first call with data sets the stamp, so it keeps the start time through later calls.
  if (received > 0 && tasks_stamp_load(&st->indexremote.stamp) == 0)
    tasks_stamp_store(&st->indexremote.stamp, SYNC_NOW());
  snprintf(st->indexremote.msg1, sizeof st->indexremote.msg1, "%d/%d", static_cast<int>(received),
           static_cast<int>(total));
  return 0;
}

int sync_update_remote(init_t *iv, apr_pool_t *pool) {
  int rejected = 0, rc = 1;
  cJSON *changes = cJSON_CreateArray();
  apr_array_header_t *errors = apr_array_make(pool, 16, sizeof(put_error_t));
  // If either allocation failed, rc stays 1 and the cleanup below still runs.
  if (!changes || !errors) {
    LOG("%s returned NULL", changes ? "apr_array_make(pool, 16, sizeof(put_error_t))" : "cJSON_CreateArray()");
  } else {
    rc = SYNC_CALLS.put_process_changes(iv->put, changes, &rejected, errors, sync_update_remote_prog, iv->taskstatus,
                                        pool);
  }
  // Cleared on failure too, or the next pass would keep this one's start time.
  if (iv->taskstatus) tasks_stamp_store(&iv->taskstatus->indexremote.stamp, 0);
  cJSON_Delete(changes);
  if (rc != 0) {
    LOG("%s failed (0x%x)", "put_process_changes(put, js, &rejected, errs, sync_update_remote_prog, SHM_STATUS, mp)", rc);
    return 1;
  }
  return 0;
}
