// Tree walk over either path table, and the path CRCs computed with it.
#include "recon/recon_walk.h"


#include <cstring>

#include "base/crc64.h"
#include "base/log.h"

// Recurses through the folder rows of a path table, with fetch and action callbacks choosing the
// table and the work, and keeps each row's path CRC derived from its parent's. A reset reads a top
// record, then walks pre-order so that each stored value is ready as the seed for the level below.
// The start-up check does this just for roots marked -1. Remote rows whose CRC is still NULL are
// filled without the walk, by repeating a query until a pass stores nothing or this limit is
// reached. All of it works under the state lock, which the functions without the _locked suffix
// take themselves.
int STATE_PATHCRC_PASSES = 301;

// ---- the walk ----

int state_walk_locked(state_t *s, state_info_t *pinfo, state_walk_fetch_fn_t fetch, void *fetchctx,
                      state_walk_action_fn_t action, void *actionctx, int preorder, int maxdepth, apr_pool_t *mp) {
  int rv = 1;
  apr_pool_t *sub = nullptr;
  apr_array_header_t *kids = nullptr;
  STATE_ASSERT_LOCKED(s);
  CHECK_APR(apr_pool_create(&sub, mp));
  // Checked on entering a folder, after a pre-order action has already handled that folder's own
  // row. With 128 at the top, a folder 128 levels down is entered with 0 and one at level 129
  // arrives with -1 and fails.
  if (maxdepth < 0) {
    LOG("recursion too deep");
    goto exit;
  }
  CHECK_RC(fetch(fetchctx, pinfo, &kids, sub));
  for (int k = 0; k < kids->nelts; k++) {
    state_info_t *info = APR_ARRAY_IDX(kids, k, state_info_t *);
    // The same info record becomes pinfo in the recursive call below, so whatever a pre-order
    // action writes into it is what the grandchildren are computed from.
    if (preorder && action) CHECK_RC(action(actionctx, pinfo, info, sub));
    // The level that failed said why; the levels above only pass it on.
    if (SI_GET(info, filetype) == SI_FILETYPE_DIR &&
        state_walk_locked(s, info, fetch, fetchctx, action, actionctx, preorder, maxdepth - 1, sub) != 0)
      goto exit;
    if (!preorder && action) CHECK_RC(action(actionctx, pinfo, info, sub));
  }
  rv = 0;
exit:
  // Frees the child records of this level on success and failure alike, so an action must not keep
  // pointers to them after the walk.
  if (sub) apr_pool_destroy(sub);
  return rv;
}

// ---- callbacks ----

static bool state_which_ok(int which) {
  if (which == STATE_TABLE_LOCAL || which == STATE_TABLE_REMOTE) return true;
  LOG("which should be 1 or 2, not %d", which);
  return false;
}

int state_walk_fetch_all_kids_cb(void *fetchctx, int which, state_info_t *pinfo, apr_array_header_t **kids,
                                 apr_pool_t *mp) {
  int rv = 1;
  state_t *s = static_cast<state_t *>(fetchctx);
  // The array is made before the table number is checked, so a wrong number returns 1 with an
  // empty list.
  CHECK_PTR(*kids = apr_array_make(mp, 99, sizeof(state_info_t *)));
  if (!state_which_ok(which)) goto exit;
  if (which == STATE_TABLE_LOCAL)
    CHECK_RC(state_fetch_local_kids_locked(s, SI_GET(pinfo, id), *kids, mp));
  else
    CHECK_RC(state_fetch_remote_kids_locked(s, SI_GET(pinfo, id), *kids, mp));
  rv = 0;
exit:
  return rv;
}

int state_walk_fetch_all_local_kids_cb(void *fetchctx, state_info_t *pinfo, apr_array_header_t **kids,
                                       apr_pool_t *mp) {
  return state_walk_fetch_all_kids_cb(fetchctx, STATE_TABLE_LOCAL, pinfo, kids, mp);
}

int state_walk_fetch_all_remote_kids_cb(void *fetchctx, state_info_t *pinfo, apr_array_header_t **kids,
                                        apr_pool_t *mp) {
  return state_walk_fetch_all_kids_cb(fetchctx, STATE_TABLE_REMOTE, pinfo, kids, mp);
}

// Correct only in a pre-order walk: pinfo must already hold its final path CRC, because that value
// seeds the child's.
int state_walk_action_change_pathcrc_cb(void *actionctx, int which, state_info_t *pinfo, state_info_t *info,
                                        apr_pool_t *) {
  int rv = 1;
  state_t *s = static_cast<state_t *>(actionctx);
  int64_t crc = 0;
  STATE_ASSERT_LOCKED(s);
  if (!state_which_ok(which)) goto exit;
  // The CRC is computed unsigned and stored as a signed 64-bit integer; the casts keep the bits,
  // so a negative stored value is normal.
  crc = static_cast<int64_t>(crc64_path(static_cast<uint64_t>(SI_GET(pinfo, pathcrc)), SI_GET(info, label)));
  if (which == STATE_TABLE_LOCAL)
    CHECK_RC(QPUT_VA(update_localpath_pathcrc_by_id, s, crc, SI_GET(info, id)));
  else
    CHECK_RC(QPUT_VA(update_remotepath_pathcrc_by_id, s, crc, SI_GET(info, id)));
  // The child's own children are computed from this record.
  SI_SET(info, pathcrc, crc);
  rv = 0;
exit:
  return rv;
}

int state_walk_action_change_local_pathcrc_cb(void *actionctx, state_info_t *pinfo, state_info_t *info,
                                              apr_pool_t *mp) {
  return state_walk_action_change_pathcrc_cb(actionctx, STATE_TABLE_LOCAL, pinfo, info, mp);
}

int state_walk_action_change_remote_pathcrc_cb(void *actionctx, state_info_t *pinfo, state_info_t *info,
                                               apr_pool_t *mp) {
  return state_walk_action_change_pathcrc_cb(actionctx, STATE_TABLE_REMOTE, pinfo, info, mp);
}

int state_walk_action_dump_cb(void *, state_info_t *pinfo, state_info_t *info, apr_pool_t *) {
  const char *plabel = SI_VALID(pinfo, label) && pinfo->label ? pinfo->label : "";
  const char *label = SI_VALID(info, label) && info->label ? info->label : "";
  // Names between back-quotes: the blur option covers them.
  LOG("pid=`%s` label=`%s`", plabel, label);
  return 0;
}

// ---- path CRCs ----

// The record of id in the table which, into info.
static int state_fetch_info_by_id_locked(state_t *s, int which, int64_t id, state_info_t *info, apr_pool_t *mp) {
  memset(info, 0, sizeof *info);
  if (which == STATE_TABLE_LOCAL) return state_fetch_local_info_by_id_locked(s, id, info, mp);
  return state_fetch_remote_info_by_id_locked(s, id, info, mp);
}

// The seed is the path CRC read from the row of id, so a caller that changes that value must store
// it before calling.
int state_reset_pathcrc_locked(state_t *s, int which, int64_t id, apr_pool_t *mp) {
  int rv = 1;
  state_info_t top;
  STATE_ASSERT_LOCKED(s);
  if (!state_which_ok(which)) goto exit;
  CHECK_RC(state_fetch_info_by_id_locked(s, which, id, &top, mp));
  if (which == STATE_TABLE_LOCAL)
    CHECK_RC(state_walk_locked(s, &top, state_walk_fetch_all_local_kids_cb, s,
                               state_walk_action_change_local_pathcrc_cb, s, 1, STATE_WALK_MAXDEPTH, mp));
  else
    CHECK_RC(state_walk_locked(s, &top, state_walk_fetch_all_remote_kids_cb, s,
                               state_walk_action_change_remote_pathcrc_cb, s, 1, STATE_WALK_MAXDEPTH, mp));
  rv = 0;
exit:
  return rv;
}

int state_reset_pathcrc_if_needed_locked(state_t *s, apr_pool_t *mp) {
  int rv = 1;
  apr_pool_t *sub = nullptr;
  STATE_ASSERT_LOCKED(s);
  {
    const struct {
      int which;
      int64_t id;
    } roots[] = {{STATE_TABLE_LOCAL, 0},
                 {STATE_TABLE_REMOTE, s->defaults->rootsyncid},
                 {STATE_TABLE_REMOTE, s->defaults->websyncid}};
    CHECK_APR(apr_pool_create(&sub, mp));
    for (const auto &root : roots) {
      state_info_t info;
      // Releases what the previous root's walk allocated; nothing is carried from one root to the
      // next.
      apr_pool_clear(sub);
      // A root the state does not hold yet has nothing to reset: the remote
      // roots before the first fetch of the service's tree (a first start).
      state_select_localpath_by_id_resp_t lr;
      state_select_remotepath_by_id_resp_t rr;
      // The lookup has three outcomes: 0 for a row found, 1 for no such row, and anything else for
      // a read error, which is logged below.
      const int held = root.which == STATE_TABLE_LOCAL ? QGET_VA(select_localpath_by_id, &lr, s, root.id)
                                                        : QGET_VA(select_remotepath_by_id, &rr, s, root.id);
      if (held == 1) continue;
      if (held != 0 || state_fetch_info_by_id_locked(s, root.which, root.id, &info, sub) != 0) {
        LOG("root id %lld could not be read; its path CRCs stay as they are", static_cast<long long>(root.id));
        continue;
      }
      // Any value but -1 leaves the root and its whole subtree untouched, which keeps an ordinary
      // start cheap.
      if (SI_GET(&info, pathcrc) != -1) continue;
      // The CRC-64 of the label, as its label id: 0 for the empty one.
      const char *label = SI_GET(&info, label);
      const int64_t crc = static_cast<int64_t>(crc64_calc(0, label ? label : ""));
      if (root.which == STATE_TABLE_LOCAL)
        CHECK_RC(QPUT_VA(update_localpath_pathcrc_by_id, s, crc, root.id));
      else
        CHECK_RC(QPUT_VA(update_remotepath_pathcrc_by_id, s, crc, root.id));
      // Must follow the update above, since the reset reads the root's row again and would
      // otherwise seed the children with -1.
      CHECK_RC(state_reset_pathcrc_locked(s, root.which, root.id, sub));
    }
  }
  rv = 0;
exit:
  if (sub) apr_pool_destroy(sub);
  return rv;
}

int state_reset_pathcrc_if_needed(state_t *s, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_reset_pathcrc_if_needed_locked(s, mp));
}

int state_fix_remote_pathcrc_locked(state_t *s, apr_pool_t *) {
  int rv = 1, passes = 0, found = 0;
  int64_t stored = 0;
  sqlite3_stmt *stmt = nullptr;
  state_select_remotepath_having_null_pathcrc_resp_t r;
  STATE_ASSERT_LOCKED(s);
  // If each pass reached just one level, a chain of three unfilled folders would take three
  // storing passes and a fourth that stores nothing and ends the loop.
  do {
    stored = 0;
    // Rows are written under the open cursor: a child whose parent got its
    // value in this pass and comes later in the index is filled by the same
    // pass. A failed read ends the pass as if no rows were left.
    if (state_select_remotepath_having_null_pathcrc_init(&stmt, s->db, s->stmtcache) == 0) {
      while (state_select_remotepath_having_null_pathcrc_step(&r, &found, stmt) == 0 && found) {
        // Here r.pathcrc is the parent's value, not the row's own, which is still NULL. The
        // rootsyncid row gets 0 whatever its label, matching the local root, so equal relative
        // paths get equal CRCs on both sides.
        const int64_t crc =
            r.id == s->defaults->rootsyncid
                ? 0
                : static_cast<int64_t>(crc64_path(static_cast<uint64_t>(r.pathcrc), r.label ? r.label : ""));
        CHECK_RC(QPUT_VA(update_remotepath_pathcrc_by_id, s, crc, r.id));
        stored++;
      }
      // Ends the read before the next pass starts the statement again; a failed update jumps past
      // this, and the reset at exit covers it.
      sqlite3_reset(stmt);
    }
    passes++;
  } while (stored > 0 && passes < STATE_PATHCRC_PASSES);
  // True only when the pass limit stopped the loop. Filled rows no longer match the query, so a
  // later call resumes with the remainder.
  if (stored > 0) LOG("some items may still not have valid CRC values");
  rv = 0;
exit:
  if (stmt) sqlite3_reset(stmt);
  return rv;
}

int state_fix_remote_pathcrc(state_t *s, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_fix_remote_pathcrc_locked(s, mp));
}
