// Dirty, deletion and orphan propagation over the path tables.
#include "recon/recon_propagate.h"

#include "base/log.h"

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

int state_local_propagate_dirtyness_locked(state_t *s, apr_pool_t *) {
  int rv = 1, limited = 0;
  STATE_ASSERT_LOCKED(s);
  if (state_repeat_statement_locked(s, state_update_localpath_propagate_dirtyness_indexed,
                                    "QPUT_NA(update_localpath_propagate_dirtyness_indexed, s)", STATE_PROPAGATE_REPEATS,
                                    &limited) != 0)
    goto exit;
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
  if (state_repeat_statement_locked(s, state_update_remotepath_propagate_dirtyness_indexed,
                                    "QPUT_NA(update_remotepath_propagate_dirtyness_indexed, s)", STATE_PROPAGATE_REPEATS,
                                    &limited) != 0)
    goto exit;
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
