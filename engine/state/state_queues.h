// The upload and download queues (the hand-over between reconciliation and
// the task engine), the retry back-off of path records and the sums the
// progress display reads.
//
// Queue type: 0 the upload queue (entries name localpaths ids), 1 the
// download queue (remotepaths ids); any other type is refused. Lists of queue
// ids and of record ids are APR arrays of apr_int64_t.
#pragma once

#include <apr_pools.h>
#include <apr_tables.h>

#include <cstdint>

struct state_t;
struct state_info_t;

#define STATE_IOQUEUE_UP 0
#define STATE_IOQUEUE_DOWN 1

// Size classes of a pending fetch, in bytes, and how many of each one fetch returns.
#define STATE_IOQUEUE_SMALL_BELOW (100 * 1000)
#define STATE_IOQUEUE_LARGE_FROM (50 * 1000 * 1000)
#define STATE_IOQUEUE_SMALL_LIMIT 1500
#define STATE_IOQUEUE_MEDIUM_LIMIT 100
#define STATE_IOQUEUE_LARGE_LIMIT 5

// Decides whether the prefill queues a candidate with this short digest (non-zero: queue it).
// Runs inside the operation: it must not call any state operation.
typedef int (*state_prefill_filter_fn_t)(void *ctx, int64_t shortdigest);

// ---- two-queue operations ----

// Pending entries, small ones first (at most 1500 + 100 + 5), each joined
// with its tree record; an entry scheduled p times is offered with
// probability 1 / min(10p + 1, 500). *arr is made at once, so a failure
// leaves the rows read so far (or an empty array) behind.
int state_fetch_ioqueue_pending(int type, state_t *s, apr_array_header_t **arr, apr_pool_t *mp);
int state_fetch_ioqueue_pending_locked(int type, state_t *s, apr_array_header_t **arr, apr_pool_t *mp);
// At most 5 entries scheduled more than twice whose record is still a file:
// id, pausedcount and, where the path is found, fullpath.
int state_fetch_ioqueue_stalled(int type, state_t *s, apr_array_header_t **arr, apr_pool_t *mp);
int state_fetch_ioqueue_stalled_locked(int type, state_t *s, apr_array_header_t **arr, apr_pool_t *mp);
// Sets queuestatus of each record's queueid; scheduling (1) a pending entry
// adds one to its pausedcount. Unknown queue ids change nothing.
int state_change_ioqueue_queuestatus_by_queueid(int queuetype, state_t *s, state_info_t **infos, int num,
                                                apr_pool_t *mp);
int state_change_ioqueue_queuestatus_by_queueid_locked(int queuetype, state_t *s, state_info_t **infos, int num,
                                                       apr_pool_t *mp);
int state_remove_ioqueue_by_queueid(int type, state_t *s, state_info_t **infos, int num, apr_pool_t *mp);
int state_remove_ioqueue_by_queueid_locked(int type, state_t *s, state_info_t **infos, int num, apr_pool_t *mp);
// *count (untouched on failure): entries of the queue with this short digest.
int state_count_ioqueue_by_shortdigest(int queuetype, state_t *s, int *count, int64_t shortdigest, apr_pool_t *mp);
int state_count_ioqueue_by_shortdigest_locked(int queuetype, state_t *s, int *count, int64_t shortdigest,
                                              apr_pool_t *mp);
// Deletes the entries that need no transfer any more, scheduled ones too.
int state_trim_ioqueue(int type, state_t *s, apr_pool_t *mp);
int state_trim_ioqueue_locked(int type, state_t *s, apr_pool_t *mp);
int state_purge_ioqueue(int queuetype, state_t *s, apr_pool_t *mp);
int state_purge_ioqueue_locked(int queuetype, state_t *s, apr_pool_t *mp);

// One queue entry as the reconcile walk compares it between passes; copies:
// the other rows of its content (live remote files for an upload, local rows
// for a download).
struct state_queue_entry_t {
  int64_t shortdigest, queueid, queuestatus, pausedcount, copies;
};
// Called for each entry inside the operation: it must not call any state operation.
typedef void (*state_queue_entry_fn_t)(void *ctx, const state_queue_entry_t *e);
// Every entry of a queue, in one locked operation; 1 when the read failed
// (the entries seen so far were handed on).
int state_each_ioqueue_entry(int type, state_t *s, void *ctx, state_queue_entry_fn_t fn, apr_pool_t *mp);
int state_each_ioqueue_entry_locked(int type, state_t *s, void *ctx, state_queue_entry_fn_t fn, apr_pool_t *mp);

// ---- list operations: records built outside the lock, then one locked call ----

// An empty list returns 0 without a locked call.
int state_done_ioqueue(int type, state_t *s, const apr_array_header_t *queueids, apr_pool_t *mp);
int state_change_ioqueue_status(int type, state_t *s, const apr_array_header_t *queueids, int64_t queuestatus,
                                apr_pool_t *mp);
int state_schedule_ioqueue(int type, state_t *s, const apr_array_header_t *queueids, apr_pool_t *mp);
int state_fail_ioqueue(int type, state_t *s, const apr_array_header_t *queueids, apr_pool_t *mp);

// ---- prefill from the path tables ----

// Queues the dirty local files whose content no blob has.
int state_prefill_upqueue(state_t *s, void *ctx, state_prefill_filter_fn_t filter, apr_pool_t *mp);
int state_prefill_upqueue_locked(state_t *s, void *ctx, state_prefill_filter_fn_t filter, apr_pool_t *mp);
// Queues the dirty, live, included remote files whose content no local record has.
int state_prefill_downqueue(state_t *s, void *ctx, state_prefill_filter_fn_t filter, apr_pool_t *mp);
int state_prefill_downqueue_locked(state_t *s, void *ctx, state_prefill_filter_fn_t filter, apr_pool_t *mp);

// ---- the shorthand names of each queue ----

inline int state_fetch_upqueue_pending(state_t *s, apr_array_header_t **arr, apr_pool_t *mp) {
  return state_fetch_ioqueue_pending(STATE_IOQUEUE_UP, s, arr, mp);
}
inline int state_fetch_downqueue_pending(state_t *s, apr_array_header_t **arr, apr_pool_t *mp) {
  return state_fetch_ioqueue_pending(STATE_IOQUEUE_DOWN, s, arr, mp);
}
inline int state_fetch_upqueue_stalled(state_t *s, apr_array_header_t **arr, apr_pool_t *mp) {
  return state_fetch_ioqueue_stalled(STATE_IOQUEUE_UP, s, arr, mp);
}
inline int state_fetch_downqueue_stalled(state_t *s, apr_array_header_t **arr, apr_pool_t *mp) {
  return state_fetch_ioqueue_stalled(STATE_IOQUEUE_DOWN, s, arr, mp);
}
inline int state_schedule_upqueue(state_t *s, const apr_array_header_t *queueids, apr_pool_t *mp) {
  return state_schedule_ioqueue(STATE_IOQUEUE_UP, s, queueids, mp);
}
inline int state_schedule_downqueue(state_t *s, const apr_array_header_t *queueids, apr_pool_t *mp) {
  return state_schedule_ioqueue(STATE_IOQUEUE_DOWN, s, queueids, mp);
}
inline int state_fail_upqueue(state_t *s, const apr_array_header_t *queueids, apr_pool_t *mp) {
  return state_fail_ioqueue(STATE_IOQUEUE_UP, s, queueids, mp);
}
inline int state_fail_downqueue(state_t *s, const apr_array_header_t *queueids, apr_pool_t *mp) {
  return state_fail_ioqueue(STATE_IOQUEUE_DOWN, s, queueids, mp);
}
inline int state_done_upqueue(state_t *s, const apr_array_header_t *queueids, apr_pool_t *mp) {
  return state_done_ioqueue(STATE_IOQUEUE_UP, s, queueids, mp);
}
inline int state_done_downqueue(state_t *s, const apr_array_header_t *queueids, apr_pool_t *mp) {
  return state_done_ioqueue(STATE_IOQUEUE_DOWN, s, queueids, mp);
}
inline int state_trim_upqueue(state_t *s, apr_pool_t *mp) { return state_trim_ioqueue(STATE_IOQUEUE_UP, s, mp); }
inline int state_trim_downqueue(state_t *s, apr_pool_t *mp) { return state_trim_ioqueue(STATE_IOQUEUE_DOWN, s, mp); }
inline int state_purge_upqueue(state_t *s, apr_pool_t *mp) { return state_purge_ioqueue(STATE_IOQUEUE_UP, s, mp); }
inline int state_purge_downqueue(state_t *s, apr_pool_t *mp) {
  return state_purge_ioqueue(STATE_IOQUEUE_DOWN, s, mp);
}

// ---- retry back-off and sums ----

// Retry back-off of one row: pausedcount + 1, pauseduntil now + 2^min(old
// pausedcount, 8) s (wall clock, microseconds). A missing id succeeds with
// nothing changed.
int state_delay_next_local_attempt(state_t *s, int64_t id, apr_pool_t *mp);
int state_delay_next_local_attempt_locked(state_t *s, int64_t id, apr_pool_t *mp);
int state_delay_next_remote_attempt(state_t *s, int64_t id, apr_pool_t *mp);
int state_delay_next_remote_attempt_locked(state_t *s, int64_t id, apr_pool_t *mp);
// The same for each id of a list; stops at the first failing id.
int state_delay_next_local_attempt_list(state_t *s, const apr_array_header_t *ids, apr_pool_t *mp);
int state_delay_next_local_attempt_list_locked(state_t *s, const apr_array_header_t *ids, apr_pool_t *mp);
int state_delay_next_remote_attempt_list(state_t *s, const apr_array_header_t *ids, apr_pool_t *mp);
int state_delay_next_remote_attempt_list_locked(state_t *s, const apr_array_header_t *ids, apr_pool_t *mp);
// Clears dirty on each listed local record that is not a directory.
int state_mark_local_clean_if_nondir_list(state_t *s, const apr_array_header_t *ids, apr_pool_t *mp);
int state_mark_local_clean_if_nondir_list_locked(state_t *s, const apr_array_header_t *ids, apr_pool_t *mp);
// Bytes and entries of each queue (pending and scheduled, ids >= 0). A pair
// is read only when both its outputs are given.
int state_summarize_progress(state_t *s, int64_t *ubytes, int64_t *ufiles, int64_t *dbytes, int64_t *dfiles,
                             apr_pool_t *mp);
int state_summarize_progress_locked(state_t *s, int64_t *ubytes, int64_t *ufiles, int64_t *dbytes, int64_t *dfiles,
                                    apr_pool_t *mp);
// Dirty local records, and dirty included remote records other than id 1;
// each output may be null.
int state_fetch_dirty_count(state_t *s, int64_t *localdirty, int64_t *remotedirty, apr_pool_t *mp);
int state_fetch_dirty_count_locked(state_t *s, int64_t *localdirty, int64_t *remotedirty, apr_pool_t *mp);
