// Dirty, deletion and orphan propagation over the path tables.
#include "recon/recon_propagate.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "base/log.h"
#include "state/state_stmt.h"

int state_repeat_statement_locked(state_t *s, state_plain_stmt_fn_t stmt, const char *calltext, int repeats,
                                  int *limited) {
  int rv = 1, counter = repeats;
  STATE_ASSERT_LOCKED(s);
  while (true) {
    CHECK_RC_AS(stmt(s->db, s->stmtcache), calltext);
    if (sqlite3_changes(s->db) == 0) break;
    // The limit bounds how long one call holds the lock; a deeper tree is
    // finished by the next call.
    if (counter-- <= 0) break;
  }
  *limited = counter < 1;
  rv = 0;
exit:
  return rv;
}

// ---- dirtiness ----

// The frontier as the climb statement reads it: a JSON array of the ids,
// sorted, each once (a folder with several marked children is one
// candidate).
static void state_climb_frontier_text(std::string &out, std::vector<int64_t> &ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  out.assign("[");
  char num[24];
  for (size_t k = 0; k < ids.size(); k++) {
    const int n = snprintf(num, sizeof num, k ? ",%lld" : "%lld", static_cast<long long>(ids[k]));
    out.append(num, static_cast<size_t>(n));
  }
  out.push_back(']');
}

int state_climb_dirtyness_locked(state_t *s, int which, int repeats, int *limited) {
  int rv = 1, counter = repeats, rc = 0;
  sqlite3_stmt *stmt = nullptr;
  const state_autogen_entry_t *seed = nullptr, *climb = nullptr;
  apr_time_t start = 0;
  std::vector<int64_t> frontier, marked;
  std::string text;
  STATE_ASSERT_LOCKED(s);
  *limited = 0;
  if (which != 1 && which != 2) {
    LOG("which should be 1 or 2, not %d", which);
    return 1;
  }
  seed = state_autogen_entry(which == 1 ? STATE_SELECT_LOCALPATH_DIRTY_PARENTS_QUERY
                                        : STATE_SELECT_REMOTEPATH_DIRTY_PARENTS_QUERY);
  climb = state_autogen_entry(which == 1 ? STATE_UPDATE_LOCALPATH_CLIMB_DIRTYNESS_QUERY
                                         : STATE_UPDATE_REMOTEPATH_CLIMB_DIRTYNESS_QUERY);
  CHECK_PTR(seed);
  CHECK_PTR(climb);

  // The first level starts from the parents of every dirty row.
  start = apr_time_now();
  state_stmt_count(seed->id, seed->sql, seed->constname);
  CHECK_RC(state_stmt_init(&stmt, s->db, s->stmtcache, seed->id, seed->sql, nullptr, 0));
  while ((rc = state_stmt_step(stmt, seed->sql)) == SQLITE_ROW) frontier.push_back(sqlite3_column_int64(stmt, 0));
  sqlite3_reset(stmt);
  state_stmt_add_time(seed->id, start);
  CHECK_RC_AS(rc != SQLITE_DONE, seed->constname);

  while (true) {
    state_climb_frontier_text(text, frontier);
    marked.clear();
    start = apr_time_now();
    state_stmt_count(climb->id, climb->sql, climb->constname);
    CHECK_RC(state_stmt_init(&stmt, s->db, s->stmtcache, climb->id, climb->sql, nullptr, 0));
    CHECK_RC(sqlite3_bind_text(stmt, sqlite3_bind_parameter_index(stmt, ":frontier"), text.c_str(),
                               static_cast<int>(text.size()), SQLITE_STATIC));
    // Every row is changed before the first one comes back.
    while ((rc = state_stmt_step(stmt, climb->sql)) == SQLITE_ROW)
      if (sqlite3_column_int64(stmt, 0) != 0) marked.push_back(sqlite3_column_int64(stmt, 1));
    sqlite3_reset(stmt);
    state_stmt_add_time(climb->id, start);
    CHECK_RC_AS(rc != SQLITE_DONE, climb->constname);
    if (sqlite3_changes(s->db) == 0) break;
    // The limit bounds how long one call holds the lock; a deeper tree is
    // finished by the next call.
    if (counter-- <= 0) break;
    // A folder whose child was dirty before this execution was marked then:
    // only the parents of the rows just marked can be next.
    frontier.swap(marked);
  }
  *limited = counter < 1;
  rv = 0;
exit:
  if (stmt) sqlite3_clear_bindings(stmt);
  return rv;
}

int state_local_propagate_dirtyness_locked(state_t *s, apr_pool_t *) {
  int rv = 1, limited = 0;
  STATE_ASSERT_LOCKED(s);
  CHECK_RC(state_climb_dirtyness_locked(s, 1, STATE_PROPAGATE_REPEATS, &limited));
  if (limited) LOG("propagate local dirtyness may not have completed");
  rv = 0;
exit:
  return rv;
}

int state_local_propagate_dirtyness(state_t *s, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_local_propagate_dirtyness_locked(s, mp));
}

int state_remote_propagate_dirtyness_locked(state_t *s, apr_pool_t *) {
  int rv = 1, limited = 0;
  STATE_ASSERT_LOCKED(s);
  CHECK_RC(state_climb_dirtyness_locked(s, 2, STATE_PROPAGATE_REPEATS, &limited));
  if (limited) LOG("propagate remote dirtyness may not have completed");
  rv = 0;
exit:
  return rv;
}

int state_remote_propagate_dirtyness(state_t *s, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_remote_propagate_dirtyness_locked(s, mp));
}

// ---- deletions and orphans ----

int state_remote_propagate_deletions_locked(state_t *s, apr_pool_t *) {
  int rv = 1, limited = 0;
  STATE_ASSERT_LOCKED(s);
  if (state_repeat_statement_locked(s, state_update_remotepath_propagate_deletions_indexed,
                                    "QPUT_NA(update_remotepath_propagate_deletions_indexed, s)", STATE_DELETIONS_REPEATS,
                                    &limited) != 0)
    goto exit;
  if (limited) {
    // The clean-up of rows without a path CRC waits for a call that gets to
    // the end of the deletions.
    LOG("propagate remote deletions may not have completed");
    rv = 0;
    goto exit;
  }
  CHECK_RC(QPUT_NA(update_remotepath_mark_clean_having_null_pathcrc, s));
  // What the walk cannot reach below a deleted folder must not stay dirty.
  CHECK_RC(QPUT_NA(update_remotepath_mark_clean_below_deleted, s));
  rv = 0;
exit:
  return rv;
}

int state_remote_propagate_deletions(state_t *s, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_remote_propagate_deletions_locked(s, mp));
}

int state_remote_propagate_orphans_locked(state_t *s, apr_pool_t *) {
  int rv = 1;
  STATE_ASSERT_LOCKED(s);
  CHECK_RC(QPUT_NA(update_remotepath_hide_orphans_root_indexed, s));
  CHECK_RC(QPUT_NA(update_remotepath_hide_orphans_tree, s));
  rv = 0;
exit:
  return rv;
}

int state_remote_propagate_orphans(state_t *s, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_remote_propagate_orphans_locked(s, mp));
}

// ---- single statements ----

int state_mark_remote_all_dirty_locked(state_t *s, apr_pool_t *) {
  int rv = 1;
  STATE_ASSERT_LOCKED(s);
  CHECK_RC(QPUT_NA(update_remotepath_mark_all_dirty, s));
  rv = 0;
exit:
  return rv;
}

int state_mark_remote_all_dirty(state_t *s, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_mark_remote_all_dirty_locked(s, mp));
}

int state_update_remote_dirty_by_pid_locked(state_t *s, int64_t pid, int64_t dirty, apr_pool_t *) {
  int rv = 1;
  STATE_ASSERT_LOCKED(s);
  CHECK_RC(QPUT_VA(update_remotepath_dirty_by_pid, s, dirty, pid));
  rv = 0;
exit:
  return rv;
}

int state_update_remote_dirty_by_pid(state_t *s, int64_t pid, int64_t dirty, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_update_remote_dirty_by_pid_locked(s, pid, dirty, mp));
}

int state_mark_remote_kids_dirty(state_t *s, int64_t pid, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_update_remote_dirty_by_pid_locked(s, pid, 1, mp));
}

int state_delete_remote_inactive_locked(state_t *s, apr_pool_t *) {
  int rv = 1;
  STATE_ASSERT_LOCKED(s);
  CHECK_RC(QPUT_NA(delete_remotepath_inactive, s));
  rv = 0;
exit:
  return rv;
}

int state_delete_remote_inactive(state_t *s, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_delete_remote_inactive_locked(s, mp));
}

int state_unpause_all_locked(state_t *s, apr_pool_t *) {
  int rv = 1;
  STATE_ASSERT_LOCKED(s);
  CHECK_RC(QPUT_NA(update_localpath_unpause_all, s));
  CHECK_RC(QPUT_NA(update_remotepath_unpause_all, s));
  rv = 0;
exit:
  return rv;
}

int state_unpause_all(state_t *s, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_unpause_all_locked(s, mp));
}
