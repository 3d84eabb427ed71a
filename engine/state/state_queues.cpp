// The upload and download queues, the retry back-off of path records and the
// progress sums. Every public operation is one locked call; the list
// operations build their records first and then make that one call.
//
// A list runs in one transaction that the wrapper commits whatever the worker
// returns: a failed element leaves the elements before it (or, for the queue
// lists, every other element) changed and committed, and the caller learns
// only that the list failed. Each element is a whole-row statement of its
// own, so the rows stay consistent either way, and every list is safe to
// repeat.
#include "state/state_queues.h"

#include <apr_time.h>

#include "base/log.h"
#include "state/state.h"

namespace {

typedef int (*queue_read_fn)(sqlite3 *, sqlite3_stmt **, apr_array_header_t *, apr_pool_t *);
typedef int (*queue_write_fn)(sqlite3 *, sqlite3_stmt **, state_info_t *const *, int);
typedef int (*queue_plain_fn)(sqlite3 *, sqlite3_stmt **);
typedef int (*queue_count_fn)(sqlite3 *, sqlite3_stmt **, int64_t shortdigest, int64_t *num);
typedef int (*queue_path_fn)(state_t *, int64_t, const char **, apr_pool_t *);

// One statement of a queue and its name. The guarded calls through the
// table log the name (CHECK_RC_AS): the call's own text, "q->remove(...)",
// would not say which queue's statement failed.
template <typename fn_t>
struct queue_stmt_t {
  fn_t fn;
  const char *name;
};

// A table entry names its statement once.
#define QUEUE_STMT(fn) fn, #fn

// The count statements answer in a record of their own type; the table
// holds them through one adapter.
template <typename resp_t, int (*select)(sqlite3 *, sqlite3_stmt **, resp_t *, int64_t)>
int queue_count(sqlite3 *db, sqlite3_stmt **cache, int64_t shortdigest, int64_t *num) {
  resp_t r;
  int rc = select(db, cache, &r, shortdigest);
  if (rc == 0) *num = r.numfiles;
  return rc;
}
#define QUEUE_COUNT(fn) queue_count<fn##_resp_t, fn>, #fn

// The fixed statement set of one queue. The type only ever picks one of the
// two sets below: no table name is put into SQL text.
struct queue_stmts_t {
  queue_stmt_t<queue_read_fn> pending[3];  // small, medium, large
  queue_stmt_t<queue_read_fn> stalled;
  queue_stmt_t<queue_write_fn> status;
  queue_stmt_t<queue_write_fn> remove;
  queue_stmt_t<queue_count_fn> count;
  queue_stmt_t<queue_plain_fn> surplus;
  queue_stmt_t<queue_plain_fn> all;
  queue_path_fn path;
};

const queue_stmts_t UPQUEUE_STMTS = {
    {{QUEUE_STMT(state_select_upqueue_pending_small_multi)},
     {QUEUE_STMT(state_select_upqueue_pending_medium_multi)},
     {QUEUE_STMT(state_select_upqueue_pending_large_multi)}},
    {QUEUE_STMT(state_select_upqueue_stalled_multi)},
    {QUEUE_STMT(state_update_upqueue_queuestatus_by_queueid_multi)},
    {QUEUE_STMT(state_delete_upqueue_by_queueid_multi)},
    {QUEUE_COUNT(state_select_upqueue_num_by_shortdigest)},
    {QUEUE_STMT(state_delete_upqueue_surplus)},
    {QUEUE_STMT(state_delete_upqueue_all)},
    state_fetch_local_path_by_id_locked,
};

const queue_stmts_t DOWNQUEUE_STMTS = {
    {{QUEUE_STMT(state_select_downqueue_pending_small_multi)},
     {QUEUE_STMT(state_select_downqueue_pending_medium_multi)},
     {QUEUE_STMT(state_select_downqueue_pending_large_multi)}},
    {QUEUE_STMT(state_select_downqueue_stalled_multi)},
    {QUEUE_STMT(state_update_downqueue_queuestatus_by_queueid_multi)},
    {QUEUE_STMT(state_delete_downqueue_by_queueid_multi)},
    {QUEUE_COUNT(state_select_downqueue_num_by_shortdigest)},
    {QUEUE_STMT(state_delete_downqueue_surplus)},
    {QUEUE_STMT(state_delete_downqueue_all)},
    state_fetch_remote_path_by_id_locked,
};

// The statement set of a queue type, or null for any other type.
const queue_stmts_t *queue_stmts(int type) {
  if (type == STATE_IOQUEUE_UP) return &UPQUEUE_STMTS;
  if (type == STATE_IOQUEUE_DOWN) return &DOWNQUEUE_STMTS;
  return nullptr;
}

// One zero-filled record per queue id, with queueid and, when withstatus,
// queuestatus set; the pointers in *infos.
int queue_records(state_info_t ***infos, const apr_array_header_t *queueids, int withstatus, int64_t queuestatus,
                  apr_pool_t *mp) {
  int rv = 1;
  apr_array_header_t *sinfos = nullptr;
  state_info_t *i = nullptr;
  CHECK_PTR(sinfos = apr_array_make(mp, queueids->nelts, sizeof(state_info_t *)));
  for (int k = 0; k < queueids->nelts; k++) {
    CHECK_PTR(i = static_cast<state_info_t *>(apr_pcalloc(mp, sizeof(state_info_t))));
    SI_SET(i, queueid, APR_ARRAY_IDX(queueids, k, apr_int64_t));
    if (withstatus) SI_SET(i, queuestatus, queuestatus);
    APR_ARRAY_PUSH(sinfos, state_info_t *) = i;
  }
  *infos = reinterpret_cast<state_info_t **>(sinfos->elts);
  rv = 0;
exit:
  return rv;
}

}  // namespace

// ---- two-queue operations ----

int state_fetch_ioqueue_pending_locked(int type, state_t *s, apr_array_header_t **arr, apr_pool_t *mp) {
  int rv = 1;
  const queue_stmts_t *q = nullptr;
  STATE_ASSERT_LOCKED(s);
  CHECK_PTR(*arr = apr_array_make(mp, 2000, sizeof(state_info_t *)));
  if (!(q = queue_stmts(type))) {
    LOG("bad queue type %d", type);
    goto exit;
  }
  // Small first: the task engine fills its small worker queue from the front.
  for (int k = 0; k < 3; k++) CHECK_RC_AS(q->pending[k].fn(s->db, s->stmtcache, *arr, mp), q->pending[k].name);
  rv = 0;
exit:
  return rv;
}

int state_fetch_ioqueue_pending(int type, state_t *s, apr_array_header_t **arr, apr_pool_t *mp) {
  // A lock failure keeps the worker from making the array: leave an empty one.
  *arr = apr_array_make(mp, 1, sizeof(state_info_t *));
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_fetch_ioqueue_pending_locked(type, s, arr, mp));
}

int state_fetch_ioqueue_stalled_locked(int type, state_t *s, apr_array_header_t **arr, apr_pool_t *mp) {
  int rv = 1;
  const queue_stmts_t *q = nullptr;
  const char *path = nullptr;
  state_info_t *i = nullptr;
  STATE_ASSERT_LOCKED(s);
  CHECK_PTR(*arr = apr_array_make(mp, 10, sizeof(state_info_t *)));
  if (!(q = queue_stmts(type))) {
    LOG("bad queue type %d", type);
    goto exit;
  }
  CHECK_RC_AS(q->stalled.fn(s->db, s->stmtcache, *arr, mp), q->stalled.name);
  for (int k = 0; k < (*arr)->nelts; k++) {
    i = APR_ARRAY_IDX(*arr, k, state_info_t *);
    // A record whose path cannot be built is still reported, without one.
    if (q->path(s, SI_GET(i, id), &path, mp) == 0) SI_SET(i, fullpath, path);
  }
  rv = 0;
exit:
  return rv;
}

int state_fetch_ioqueue_stalled(int type, state_t *s, apr_array_header_t **arr, apr_pool_t *mp) {
  *arr = apr_array_make(mp, 1, sizeof(state_info_t *));
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_fetch_ioqueue_stalled_locked(type, s, arr, mp));
}

int state_change_ioqueue_queuestatus_by_queueid_locked(int queuetype, state_t *s, state_info_t **infos, int num,
                                                       apr_pool_t *) {
  int rv = 1;
  const queue_stmts_t *q = nullptr;
  STATE_ASSERT_LOCKED(s);
  if (!(q = queue_stmts(queuetype))) {
    LOG("warn bad queuetype %d", queuetype);
    goto exit;
  }
  // Every element is tried; the result is the number that failed.
  CHECK_RC_AS(q->status.fn(s->db, s->stmtcache, infos, num), q->status.name);
  rv = 0;
exit:
  return rv;
}

int state_change_ioqueue_queuestatus_by_queueid(int queuetype, state_t *s, state_info_t **infos, int num,
                                                apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp,
                      state_change_ioqueue_queuestatus_by_queueid_locked(queuetype, s, infos, num, mp));
}

int state_remove_ioqueue_by_queueid_locked(int type, state_t *s, state_info_t **infos, int num, apr_pool_t *) {
  int rv = 1;
  const queue_stmts_t *q = nullptr;
  STATE_ASSERT_LOCKED(s);
  if (!(q = queue_stmts(type))) {
    LOG("bad queue type %d", type);
    goto exit;
  }
  // An entry already gone (trimmed, purged) is no failure: queue ids are
  // never handed out again, so the delete cannot hit a newer entry.
  CHECK_RC_AS(q->remove.fn(s->db, s->stmtcache, infos, num), q->remove.name);
  rv = 0;
exit:
  return rv;
}

int state_remove_ioqueue_by_queueid(int type, state_t *s, state_info_t **infos, int num, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_remove_ioqueue_by_queueid_locked(type, s, infos, num, mp));
}

int state_count_ioqueue_by_shortdigest_locked(int queuetype, state_t *s, int *count, int64_t shortdigest,
                                              apr_pool_t *) {
  int rv = 1;
  const queue_stmts_t *q = nullptr;
  int64_t num = 0;
  STATE_ASSERT_LOCKED(s);
  if (!(q = queue_stmts(queuetype))) {
    LOG("warn bad queuetype %d", queuetype);
    goto exit;
  }
  CHECK_RC_AS(q->count.fn(s->db, s->stmtcache, shortdigest, &num), q->count.name);
  *count = static_cast<int>(num);
  rv = 0;
exit:
  return rv;
}

int state_count_ioqueue_by_shortdigest(int queuetype, state_t *s, int *count, int64_t shortdigest, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp,
                      state_count_ioqueue_by_shortdigest_locked(queuetype, s, count, shortdigest, mp));
}

int state_trim_ioqueue_locked(int type, state_t *s, apr_pool_t *) {
  int rv = 1;
  const queue_stmts_t *q = nullptr;
  STATE_ASSERT_LOCKED(s);
  if (!(q = queue_stmts(type))) {
    LOG("bad queue type %d", type);
    goto exit;
  }
  CHECK_RC_AS(q->surplus.fn(s->db, s->stmtcache), q->surplus.name);
  rv = 0;
exit:
  return rv;
}

int state_trim_ioqueue(int type, state_t *s, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_trim_ioqueue_locked(type, s, mp));
}

int state_purge_ioqueue_locked(int queuetype, state_t *s, apr_pool_t *) {
  int rv = 1;
  const queue_stmts_t *q = nullptr;
  STATE_ASSERT_LOCKED(s);
  if (!(q = queue_stmts(queuetype))) {
    LOG("bad queuetype %d", queuetype);
    goto exit;
  }
  CHECK_RC_AS(q->all.fn(s->db, s->stmtcache), q->all.name);
  rv = 0;
exit:
  return rv;
}

int state_purge_ioqueue(int queuetype, state_t *s, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_purge_ioqueue_locked(queuetype, s, mp));
}

// The two reads differ in their type only: a template over the statement's
// record and its cursor calls.
template <typename resp_t>
static int state_each_entry(sqlite3_stmt *cur, int (*step)(resp_t *, int *, sqlite3_stmt *), void *ctx,
                            state_queue_entry_fn_t fn) {
  resp_t r;
  int found = 0, rc = 0;
  while ((rc = step(&r, &found, cur)) == 0 && found) {
    const state_queue_entry_t e = {r.shortdigest, r.queueid, r.queuestatus, r.pausedcount, r.numfiles};
    fn(ctx, &e);
  }
  sqlite3_reset(cur);
  return rc;
}

int state_each_ioqueue_entry_locked(int type, state_t *s, void *ctx, state_queue_entry_fn_t fn, apr_pool_t *) {
  int rv = 1;
  sqlite3_stmt *cur = nullptr;
  STATE_ASSERT_LOCKED(s);
  if (type == STATE_IOQUEUE_UP) {
    CHECK_RC(state_select_upqueue_entries_init(&cur, s->db, s->stmtcache));
    CHECK_RC(state_each_entry(cur, state_select_upqueue_entries_step, ctx, fn));
  } else if (type == STATE_IOQUEUE_DOWN) {
    CHECK_RC(state_select_downqueue_entries_init(&cur, s->db, s->stmtcache));
    CHECK_RC(state_each_entry(cur, state_select_downqueue_entries_step, ctx, fn));
  } else {
    LOG("bad queue type %d", type);
    goto exit;
  }
  rv = 0;
exit:
  return rv;
}

int state_each_ioqueue_entry(int type, state_t *s, void *ctx, state_queue_entry_fn_t fn, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_each_ioqueue_entry_locked(type, s, ctx, fn, mp));
}

// ---- list operations ----

int state_done_ioqueue(int type, state_t *s, const apr_array_header_t *queueids, apr_pool_t *mp) {
  int rv = 1;
  state_info_t **infos = nullptr;
  // Nothing finished: no lock taken (the refill calls this every round).
  if (queueids->nelts == 0) return 0;
  CHECK_RC(queue_records(&infos, queueids, 0, 0, mp));
  CHECK_RC(state_remove_ioqueue_by_queueid(type, s, infos, queueids->nelts, mp));
  rv = 0;
exit:
  return rv;
}

int state_change_ioqueue_status(int type, state_t *s, const apr_array_header_t *queueids, int64_t queuestatus,
                                apr_pool_t *mp) {
  int rv = 1;
  state_info_t **infos = nullptr;
  CHECK_RC(queue_records(&infos, queueids, 1, queuestatus, mp));
  CHECK_RC(state_change_ioqueue_queuestatus_by_queueid(type, s, infos, queueids->nelts, mp));
  rv = 0;
exit:
  return rv;
}

int state_schedule_ioqueue(int type, state_t *s, const apr_array_header_t *queueids, apr_pool_t *mp) {
  int rv = 1;
  CHECK_RC(state_change_ioqueue_status(type, s, queueids, 1, mp));
  rv = 0;
exit:
  return rv;
}

int state_fail_ioqueue(int type, state_t *s, const apr_array_header_t *queueids, apr_pool_t *mp) {
  int rv = 1;
  CHECK_RC(state_change_ioqueue_status(type, s, queueids, 0, mp));
  rv = 0;
exit:
  return rv;
}

// ---- prefill ----

int state_prefill_upqueue_locked(state_t *s, void *ctx, state_prefill_filter_fn_t filter, apr_pool_t *) {
  int rv = 1;
  sqlite3_stmt *cur = nullptr;
  state_select_localpath_all_potential_uploads_resp_t r;
  int found = 0;
  STATE_ASSERT_LOCKED(s);
  CHECK_RC(state_select_localpath_all_potential_uploads_init(&cur, s->db, s->stmtcache));
  // A step error (logged by the statement layer) ends the walk like its last row.
  while (state_select_localpath_all_potential_uploads_step(&r, &found, cur) == 0 && found) {
    if (!filter(ctx, r.shortdigest)) continue;
    CHECK_RC(QPUT_VA(insert_upqueue, s, r.shortdigest, r.id, r.size));
  }
  rv = 0;
exit:
  if (cur) sqlite3_reset(cur);
  return rv;
}

int state_prefill_upqueue(state_t *s, void *ctx, state_prefill_filter_fn_t filter, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_prefill_upqueue_locked(s, ctx, filter, mp));
}

int state_prefill_downqueue_locked(state_t *s, void *ctx, state_prefill_filter_fn_t filter, apr_pool_t *) {
  int rv = 1;
  sqlite3_stmt *cur = nullptr;
  state_select_remotepath_all_potential_downloads_resp_t r;
  int found = 0;
  STATE_ASSERT_LOCKED(s);
  CHECK_RC(state_select_remotepath_all_potential_downloads_init(&cur, s->db, s->stmtcache));
  while (state_select_remotepath_all_potential_downloads_step(&r, &found, cur) == 0 && found) {
    if (!filter(ctx, r.shortdigest)) continue;
    CHECK_RC(QPUT_VA(insert_downqueue, s, r.shortdigest, r.id, r.size));
  }
  rv = 0;
exit:
  if (cur) sqlite3_reset(cur);
  return rv;
}

int state_prefill_downqueue(state_t *s, void *ctx, state_prefill_filter_fn_t filter, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_prefill_downqueue_locked(s, ctx, filter, mp));
}

// ---- retry back-off ----

// pauseduntil is compared with the wall clock by reconciliation, so it is
// wall-clock time; one timestamp serves the whole list.
// The back-off of one row at now: 1, 2, 4 ... 256 s after successive
// failures; a missing id changes nothing and succeeds. A list shares one now.
static int state_delay_local_at(state_t *s, int64_t id, int64_t now) {
  int rv = 1;
  CHECK_RC(QPUT_VA(update_localpath_increase_pause_by_id, s, now, id));
  rv = 0;
exit:
  return rv;
}

static int state_delay_remote_at(state_t *s, int64_t id, int64_t now) {
  int rv = 1;
  CHECK_RC(QPUT_VA(update_remotepath_increase_pause_by_id, s, now, id));
  rv = 0;
exit:
  return rv;
}

int state_delay_next_local_attempt_locked(state_t *s, int64_t id, apr_pool_t *) {
  STATE_ASSERT_LOCKED(s);
  return state_delay_local_at(s, id, apr_time_now());
}

int state_delay_next_local_attempt(state_t *s, int64_t id, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_delay_next_local_attempt_locked(s, id, mp));
}

int state_delay_next_remote_attempt_locked(state_t *s, int64_t id, apr_pool_t *) {
  STATE_ASSERT_LOCKED(s);
  return state_delay_remote_at(s, id, apr_time_now());
}

int state_delay_next_remote_attempt(state_t *s, int64_t id, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_delay_next_remote_attempt_locked(s, id, mp));
}

int state_delay_next_local_attempt_list_locked(state_t *s, const apr_array_header_t *ids, apr_pool_t *) {
  int rv = 1;
  const int64_t now = apr_time_now();
  STATE_ASSERT_LOCKED(s);
  for (int k = 0; k < ids->nelts; k++) CHECK_RC(state_delay_local_at(s, APR_ARRAY_IDX(ids, k, apr_int64_t), now));
  rv = 0;
exit:
  return rv;
}

int state_delay_next_local_attempt_list(state_t *s, const apr_array_header_t *ids, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_delay_next_local_attempt_list_locked(s, ids, mp));
}

int state_delay_next_remote_attempt_list_locked(state_t *s, const apr_array_header_t *ids, apr_pool_t *) {
  int rv = 1;
  const int64_t now = apr_time_now();
  STATE_ASSERT_LOCKED(s);
  for (int k = 0; k < ids->nelts; k++) CHECK_RC(state_delay_remote_at(s, APR_ARRAY_IDX(ids, k, apr_int64_t), now));
  rv = 0;
exit:
  return rv;
}

int state_delay_next_remote_attempt_list(state_t *s, const apr_array_header_t *ids, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_delay_next_remote_attempt_list_locked(s, ids, mp));
}

int state_mark_local_clean_if_nondir_list_locked(state_t *s, const apr_array_header_t *ids, apr_pool_t *) {
  int rv = 1;
  int64_t id = 0;
  STATE_ASSERT_LOCKED(s);
  for (int k = 0; k < ids->nelts; k++) {
    id = APR_ARRAY_IDX(ids, k, apr_int64_t);
    CHECK_RC(QPUT_VA(update_localpath_mark_clean_if_nondir_by_id, s, id));
  }
  rv = 0;
exit:
  return rv;
}

int state_mark_local_clean_if_nondir_list(state_t *s, const apr_array_header_t *ids, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_mark_local_clean_if_nondir_list_locked(s, ids, mp));
}

// ---- sums ----

// The totals table and its triggers on the connection, counted afresh when
// it is new to them or another connection committed since the last count;
// otherwise the triggers have kept them, at no cost in the queues' length.
static int state_ready_queue_totals(state_t *s) {
  int rv = 1;
  state_select_data_version_resp_t v;
  CHECK_RC(QGET_NA(select_data_version, &v, s));
  if (s->totalsopen == s->opens && s->totalsversion == v.data_version) return 0;
  CHECK_RC(QPUT_NA(create_queuetotals, s));
  CHECK_RC(QPUT_NA(create_queuetotals_upqueue_insert, s));
  CHECK_RC(QPUT_NA(create_queuetotals_upqueue_delete, s));
  CHECK_RC(QPUT_NA(create_queuetotals_upqueue_update, s));
  CHECK_RC(QPUT_NA(create_queuetotals_downqueue_insert, s));
  CHECK_RC(QPUT_NA(create_queuetotals_downqueue_delete, s));
  CHECK_RC(QPUT_NA(create_queuetotals_downqueue_update, s));
  CHECK_RC(QPUT_NA(replace_queuetotals, s));
  s->totalsopen = s->opens;
  s->totalsversion = v.data_version;
  rv = 0;
exit:
  return rv;
}

int state_summarize_progress_locked(state_t *s, int64_t *ubytes, int64_t *ufiles, int64_t *dbytes, int64_t *dfiles,
                                    apr_pool_t *) {
  int rv = 1;
  state_select_downqueue_totals_resp_t d;
  state_select_upqueue_totals_resp_t u;
  STATE_ASSERT_LOCKED(s);
  CHECK_RC(state_ready_queue_totals(s));
  if (dbytes && dfiles) {
    CHECK_RC(QGET_NA(select_downqueue_totals, &d, s));
    *dbytes = d.numbytes;
    *dfiles = d.numfiles;
  }
  if (ubytes && ufiles) {
    CHECK_RC(QGET_NA(select_upqueue_totals, &u, s));
    *ubytes = u.numbytes;
    *ufiles = u.numfiles;
  }
  rv = 0;
exit:
  return rv;
}

int state_summarize_progress(state_t *s, int64_t *ubytes, int64_t *ufiles, int64_t *dbytes, int64_t *dfiles,
                             apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp,
                      state_summarize_progress_locked(s, ubytes, ufiles, dbytes, dfiles, mp));
}

int state_fetch_dirty_count_locked(state_t *s, int64_t *localdirty, int64_t *remotedirty, apr_pool_t *) {
  int rv = 1;
  state_select_localpath_num_dirty_resp_t l;
  state_select_remotepath_num_dirty_resp_t r;
  STATE_ASSERT_LOCKED(s);
  if (localdirty) {
    CHECK_RC(QGET_NA(select_localpath_num_dirty, &l, s));
    *localdirty = l.numfiles;
  }
  if (remotedirty) {
    CHECK_RC(QGET_NA(select_remotepath_num_dirty, &r, s));
    *remotedirty = r.numfiles;
  }
  rv = 0;
exit:
  return rv;
}

int state_fetch_dirty_count(state_t *s, int64_t *localdirty, int64_t *remotedirty, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_fetch_dirty_count_locked(s, localdirty, remotedirty, mp));
}
