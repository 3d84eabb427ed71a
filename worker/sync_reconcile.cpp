// The reconcile pass: the walk over both trees, the todo passes with the
// rescans between them, the queue trims and the flush of the put slots,
// with the progress of the pass and the clean-period bookkeeping in the
// status block.
#include <apr_strings.h>

#include <cstring>

#include "base/log.h"
#include "recon/recon_reconcile.h"
#include "recon/recon_todo.h"
#include "state/state_queues.h"
#include "state/state_rows.h"
#include "state/state_views.h"
#include "sync.h"
#include "sync_clash.h"

// Inactive remote rows were deleted in the current clean period.
static int delremoteinactive = 0;

void sync_reconcile_reset_clean_period(void) { delremoteinactive = 0; }

// Trees are clean for this long before inactive remote rows are deleted.
static const int SYNC_CLEAN_SETTLE_SECONDS = 3;

// A call made through the call table, logged with the text of the call it
// stands for.
#define SYNC_CHECK_CALL(call, text)                          \
  do {                                                       \
    int sync_rc_ = (call);                                   \
    if (sync_rc_ != 0) {                                     \
      LOG("%s failed (0x%x)", text, sync_rc_);               \
      goto exit;                                             \
    }                                                        \
  } while (0)

// The history position and the dirty values of both roots, into the status
// block (when there is one); the root records into l and r.
static int sync_fetch_roots(state_t *state, tasks_status_t *st, state_info_t *l, state_info_t *r, apr_pool_t *pool) {
  int rv = 1;
  int64_t histid = 0;
  memset(l, 0, sizeof *l);
  memset(r, 0, sizeof *r);
  CHECK_RC(state_fetch_lasthistid(state, &histid, nullptr, -1, pool));
  if (st) TASKS_STORE(st->lasthistid, histid);
  CHECK_RC(state_fetch_local_info(state, "", l, pool));
  CHECK_RC(state_fetch_remote_info(state, "", r, pool));
  if (st) {
    TASKS_STORE(st->localdirty, static_cast<int32_t>(SI_GET(l, dirty)));
    // Unknown (-1) while announced remote changes are not fetched yet.
    const int32_t remote = static_cast<int32_t>(SI_GET(r, dirty));
    TASKS_STORE(st->remotedirty, remote == 0 && SYNC_REMOTE_PENDING ? -1 : remote);
  }
  rv = 0;
exit:
  return rv;
}

// Deletes the inactive remote rows once per clean period, when both trees
// have stayed clean for a few seconds; a dirty tree ends the period.
static void sync_clean_period(state_t *state, tasks_status_t *st, apr_pool_t *pool) {
  if (!st) return;
  if (TASKS_LOAD(st->localdirty) != 0 || TASKS_LOAD(st->remotedirty) != 0) {
    TASKS_STORE(st->insyncsince, 0);
    delremoteinactive = 0;
    return;
  }
  const int64_t since = TASKS_LOAD(st->insyncsince);
  if (since == 0 || delremoteinactive || (SYNC_NOW() - since) / 1000000 < SYNC_CLEAN_SETTLE_SECONDS) return;
  LOG("starting %s ...", "delete_remote_inactive");
  const apr_time_t start = SYNC_NOW();
  SYNC_CALLS.state_delete_remote_inactive(state, pool);
  LOG("%s took %0.3fs", "delete_remote_inactive", static_cast<double>(SYNC_NOW() - start) / 1e6);
  delremoteinactive = 1;
}

// Lists the remote items the walk left out and the losers of name clashes,
// when either changed since the last report, in the excluded-items file
// (the tray shows it).
static void sync_report_leftout(init_t *iv, apr_pool_t *pool) {
  static uint64_t reported[2] = {0, 0};
  apr_array_header_t *paths = nullptr;
  uint64_t generation[2] = {0, 0};
  if (!iv || sync_leftout_paths(&paths, &generation[0], pool) != 0 ||
      sync_clash_losers(&paths, &generation[1], pool) != 0)
    return;
  if (generation[0] == reported[0] && generation[1] == reported[1]) return;
  if (sync_save_excludedpaths(iv, nullptr, nullptr, 0, pool) == 0) {
    reported[0] = generation[0];
    reported[1] = generation[1];
  }
}

apr_interval_time_t SYNC_TEST_HOLD_AFTER_LOSER = 0;

// The test hook's pause after a pass 1 that forgot the row of a clash's
// loser, before anything else of the round: a stop there must lose nothing.
static void sync_test_hold_after_loser(const apr_array_header_t *todo) {
  static bool held = false;
  for (int k = 0; k < todo->nelts && !held; k++) {
    if (APR_ARRAY_IDX(todo, k, state_postprocess_t).action != PP_REMOTE_LOSER) continue;
    held = true;
    LOG("test hook: holding %lld ms after the loser of a name clash was forgotten",
        static_cast<long long>(apr_time_as_msec(SYNC_TEST_HOLD_AFTER_LOSER)));
    log_flush();
    SYNC_SLEEP(SYNC_TEST_HOLD_AFTER_LOSER);
  }
}

int sync_reconcile(init_t *iv, state_t *state, tasks_t *tasks, tasks_status_t *status, apr_pool_t *pool) {
  int rv = 1;
  state_info_t l, r;
  apr_array_header_t *todo = nullptr, *needrescan = nullptr, *iconrefresh = nullptr;
  int64_t skipped = 0;
  if (status) tasks_stamp_store(&status->indexrecon.stamp, SYNC_NOW());
  CHECK_RC(tasks_reset(tasks, pool));
  tasks->passqueued = 0;
  // Losers of name clashes that nothing clashes with any more come back
  // before the walk reads the roots.
  if (sync_clash_release(iv, pool) != 0) LOG("the name clashes could not be checked");
  CHECK_RC(sync_fetch_roots(state, status, &l, &r, pool));
  CHECK_PTR(todo = apr_array_make(pool, STATE_TODO_ROOM, sizeof(state_postprocess_t)));
  sync_clean_period(state, status, pool);

  // What the walk could not finish stays in todo and is applied all the same.
  skipped = state_recon_queued_skips();
  SYNC_CALLS.state_recon(state, "", &l, &r, nullptr, nullptr, tasks, 0, todo, pool);
  skipped = state_recon_queued_skips() - skipped;
  sync_leftout_take(todo);
  if (status) {
    tasks_stamp_store(&status->reconprog.stamp, 0);
    TASKS_STORE(status->reconprog.count, 0);
  } else {
    LOG("SHM_STATUS is NULL");
  }

  CHECK_RC(state_process_todo_pass1(state, tasks, todo, &needrescan, pool));
  if (SYNC_TEST_HOLD_AFTER_LOSER > 0) sync_test_hold_after_loser(todo);
  if (sync_clash_load(state, pool) != 0) LOG("the record of the name clashes could not be read");
  CHECK_RC(sync_note_paused_files(tasks, state, todo, status, pool));
  sync_report_leftout(iv, pool);
  CHECK_RC(sync_update_local(nullptr, needrescan, iv, SYNC_MODE_CHANGES, pool));
  state_vacuum_analyze_if_needed(state, 0, pool);
  CHECK_RC(state_process_todo_pass2(state, tasks, todo, &iconrefresh, pool));
  // What the loop's refills should pick up before it waits again.
  for (int k = 0; k < todo->nelts; k++) {
    const int action = APR_ARRAY_IDX(todo, k, state_postprocess_t).action;
    if (action == PP_QUEUE_UPLOAD || action == PP_QUEUE_DOWNLOAD) tasks->passqueued++;
  }
  // Items left alone because their transfer is still queued count as asked
  // again, as their visits did: the refills after the pass stay as they were.
  tasks->passqueued += static_cast<int>(skipped);
  CHECK_RC(state_trim_ioqueue(STATE_IOQUEUE_DOWN, state, pool));
  CHECK_RC(state_trim_ioqueue(STATE_IOQUEUE_UP, state, pool));
  state_vacuum_analyze_if_needed(state, 0, pool);
  SYNC_CHECK_CALL(SYNC_CALLS.tasks_flush(tasks, pool), "tasks_flush(tasks, mp)");
  CHECK_RC(sync_fetch_roots(state, status, &l, &r, pool));

  sync_preserve_recent_history(iv, pool);
  if (status) tasks_stamp_store(&status->indexrecon.stamp, 0);
  sync_refresh_icons(iv, pool);
  if (status && TASKS_LOAD(status->localdirty) == 0 && TASKS_LOAD(status->remotedirty) == 0 &&
      TASKS_LOAD(status->insyncsince) == 0)
    TASKS_STORE(status->insyncsince, SYNC_NOW());
  check_overfull_dirs_exist(status, pool);
  rv = 0;
exit:
  if (rv != 0 && status) tasks_stamp_store(&status->indexrecon.stamp, 0);
  return rv;
}
