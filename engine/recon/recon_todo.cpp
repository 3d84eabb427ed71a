// The todo entries of a reconcile round and the two passes that apply them.
#include "recon/recon_todo.h"

#include <apr_hash.h>
#include <apr_strings.h>

#include <cstring>

#include "base/log.h"
#include "recon/recon_propagate.h"
#include "recon/recon_subtree.h"
#include "state/state_remote.h"

// ---- entries ----

static int state_push(apr_array_header_t *todo, int32_t action, int64_t id, const char *path) {
  state_postprocess_t *e = static_cast<state_postprocess_t *>(apr_array_push(todo));
  if (!e) {
    LOG("apr_array_push(todo) returned NULL");
    return 1;
  }
  e->id = id;
  e->action = action;
  e->path = path;
  return 0;
}

int state_push_postprocess(apr_array_header_t *todo, int32_t action, int64_t id) {
  LOG_IF(VERBOSE_STATE, "push postprocess %d,%lld", action, static_cast<long long>(id));
  return state_push(todo, action, id, nullptr);
}

int state_push_postprocess_path(apr_array_header_t *todo, int32_t action, const char *path) {
  return state_push_postprocess_item_path(todo, action, 0, path);
}

int state_push_postprocess_item_path(apr_array_header_t *todo, int32_t action, int64_t id, const char *path) {
  const char *copy = apr_pstrdup(todo->pool, path);
  if (!copy) {
    LOG("apr_pstrdup(todo->pool, path) returned NULL");
    return 1;
  }
  LOG_IF(VERBOSE_STATE, "push postprocess %d,%lld,`%s`", action, static_cast<long long>(id), copy);
  return state_push(todo, action, id, copy);
}

// ---- pass 1 ----

// One scan of the list per step, each acting only on its own codes, in
// entry order: the clean flags and deletions are in place before the
// folders are recomputed, bottom-up as the walk appended them.
static int state_todo_pass1_locked(state_t *s, apr_array_header_t *todo, apr_array_header_t *rescan, apr_pool_t *mp) {
  int rv = 1, forgotten = 0;
  apr_hash_t *handled = nullptr;
  const int n = todo->nelts;
  auto entry = [todo](int k) -> const state_postprocess_t & { return APR_ARRAY_IDX(todo, k, state_postprocess_t); };

  for (int k = 0; k < n; k++) {
    const state_postprocess_t &e = entry(k);
    if (e.action == PP_REMOTE_DELAY) CHECK_RC(state_delay_next_remote_attempt_locked(s, e.id, mp));
    if (e.action == PP_LOCAL_DELAY) CHECK_RC(state_delay_next_local_attempt_locked(s, e.id, mp));
  }
  for (int k = 0; k < n; k++)
    if (entry(k).action == PP_LOCAL_CLEAN) CHECK_RC(state_update_local_dirty_by_id_locked(s, entry(k).id, 0, mp));
  for (int k = 0; k < n; k++)
    if (entry(k).action == PP_REMOTE_TREE_DIRTY) CHECK_RC(state_mark_remote_tree_dirty_locked(s, entry(k).id, mp));
  for (int k = 0; k < n; k++)
    if (entry(k).action == PP_REMOTE_CLEAN) CHECK_RC(state_mark_remote_looked_at_locked(s, entry(k).id, mp));
  for (int k = 0; k < n; k++)
    if (entry(k).action == PP_REMOTE_TREE_CLEAN) CHECK_RC(state_mark_remote_tree_clean_locked(s, entry(k).id, mp));
  for (int k = 0; k < n; k++) {
    const state_postprocess_t &e = entry(k);
    if (e.action != PP_LOCAL_DELETE_ROW) continue;
    if (e.id <= 0) {
      LOG("not deleting local id %lld", static_cast<long long>(e.id));
      continue;
    }
    CHECK_RC(state_remove_local_tree_locked(s, e.id, mp));
  }
  // What a vanished folder held, once its deletion is settled.
  for (int k = 0; k < n; k++)
    if (entry(k).action == PP_LOCAL_FORGET_BELOW && entry(k).id > 0)
      CHECK_RC(QPUT_VA(delete_localpath_below_by_id, s, entry(k).id));
  for (int k = 0; k < n; k++)
    if (entry(k).action == PP_LOCAL_RECALC_DIRTY) CHECK_RC(QPUT_VA(update_localpath_recalc_dirty_by_id, s, entry(k).id));
  for (int k = 0; k < n; k++)
    if (entry(k).action == PP_REMOTE_RECALC_DIRTY)
      CHECK_RC(QPUT_VA(update_remotepath_recalc_dirty_by_id, s, entry(k).id));

  CHECK_PTR(handled = apr_hash_make(mp));
  for (int k = 0; k < n; k++) {
    const state_postprocess_t &e = entry(k);
    const char *path = nullptr;
    if (e.action != PP_LOCAL_RESCAN || apr_hash_get(handled, &e.id, sizeof e.id)) continue;
    if (state_fetch_local_path_by_id_locked(s, e.id, &path, mp) != 0) continue;  // the row is gone
    APR_ARRAY_PUSH(rescan, const char *) = path;
    apr_hash_set(handled, &e.id, sizeof e.id, "");
  }
  for (int k = 0; k < n; k++) {
    const state_postprocess_t &e = entry(k);
    const char *path = nullptr;
    if (e.action != PP_LOCAL_CASE_CONFLICT || state_fetch_local_path_by_id_locked(s, e.id, &path, mp) != 0) continue;
    LOG("local conflict for `%s`", path);
    CHECK_RC(state_remove_local_tree_locked(s, e.id, mp));
  }
  for (int k = 0; k < n; k++)
    if (entry(k).action == PP_REMOTE_GONE) CHECK_RC(state_drop_clash_loser_locked(s, entry(k).id, mp));
  for (int k = 0; k < n; k++) {
    const state_postprocess_t &e = entry(k);
    const char *path = nullptr;
    if ((e.action != PP_REMOTE_FORGET && e.action != PP_REMOTE_LOSER) ||
        state_fetch_remote_path_by_id_locked(s, e.id, &path, mp) != 0)
      continue;
    LOG("remote case-conflict: `%s`", path);
    // The loser's record and the loss of its row: one transaction, so no
    // stop between them leaves it unlisted and never fetched again.
    if (e.action == PP_REMOTE_LOSER) CHECK_RC(state_record_clash_loser_locked(s, e.id, mp));
    CHECK_RC(QPUT_VA(delete_remotepath_by_id, s, e.id));
    forgotten++;
  }
  if (forgotten > 0) CHECK_RC(state_remote_propagate_orphans_locked(s, mp));
  rv = 0;
exit:
  return rv;
}

// ---- pass 2 ----

// Queue requests for content that no other row can supply: a download only
// when no local file holds the content, an upload only when no live remote
// file does (any other copy is used through a dedup change instead). A
// deletion naming the content is no copy: counting it would leave the file
// never fetched while the walk meets it every pass.
static int state_todo_pass2_locked(state_t *s, apr_array_header_t *todo, apr_pool_t *mp) {
  int rv = 1;
  for (int k = 0; k < todo->nelts; k++) {
    const state_postprocess_t &e = APR_ARRAY_IDX(todo, k, state_postprocess_t);
    state_info_t r;
    int32_t count = 0;
    if (e.action != PP_QUEUE_DOWNLOAD) continue;
    memset(&r, 0, sizeof r);
    if (state_fetch_remote_info_by_id_locked(s, e.id, &r, mp) != 0 || r.filetype != SI_FILETYPE_FILE) continue;
    // Settled by a later step of the same walk (a change made here on the
    // version it moved to followed it there): nothing to fetch.
    if (r.dirty == 0) continue;
    if (state_count_local_by_shortdigest_locked(s, &count, r.shortdigest, mp) != 0 || count != 0) continue;
    CHECK_RC(QPUT_VA(insert_downqueue, s, r.shortdigest, e.id, r.size));
  }
  for (int k = 0; k < todo->nelts; k++) {
    const state_postprocess_t &e = APR_ARRAY_IDX(todo, k, state_postprocess_t);
    state_info_t l;
    int32_t count = 0;
    if (e.action != PP_QUEUE_UPLOAD) continue;
    memset(&l, 0, sizeof l);
    if (state_fetch_local_info_by_id_locked(s, e.id, &l, mp) != 0 || l.filetype != SI_FILETYPE_FILE) continue;
    if (state_count_remote_by_shortdigest_locked(s, &count, l.shortdigest, mp) != 0 || count != 0) continue;
    CHECK_RC(QPUT_VA(insert_upqueue, s, l.shortdigest, e.id, l.size));
  }
  rv = 0;
exit:
  return rv;
}

int state_process_todo_locked(state_t *s, tasks_t *, apr_array_header_t *todo, apr_array_header_t **needrescan,
                              int pass, apr_pool_t *mp) {
  int rv = 1;
  STATE_ASSERT_LOCKED(s);
  CHECK_PTR(*needrescan = apr_array_make(mp, STATE_RESCAN_ROOM, sizeof(const char *)));
  if (pass == 1) CHECK_RC(state_todo_pass1_locked(s, todo, *needrescan, mp));
  if (pass == 2) CHECK_RC(state_todo_pass2_locked(s, todo, mp));
  rv = 0;
exit:
  return rv;
}

int state_process_todo_pass1(state_t *s, tasks_t *tasks, apr_array_header_t *todo, apr_array_header_t **needrescan,
                             apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_process_todo_locked(s, tasks, todo, needrescan, 1, mp));
}

int state_process_todo_pass2(state_t *s, tasks_t *tasks, apr_array_header_t *todo,
                             apr_array_header_t **neediconrefresh, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_process_todo_locked(s, tasks, todo, neediconrefresh, 2, mp));
}
