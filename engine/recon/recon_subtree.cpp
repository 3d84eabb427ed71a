// Walks over the live part of a remote subtree, and the fetches, count and
// dirty marking built on it.
#include "recon/recon_subtree.h"

#include <cstring>

#include "base/log.h"
#include "state/state_remote.h"

// Gathers, counts or re-flags the live rows below a remote folder through one recursive walk. Each
// operation packs its arguments into a context, or passes the state handle itself, and hands the
// walk a callback that is run per live row, children before parent. Rows live in pools that die
// with their level, so the gathering callbacks copy what they keep into the caller's pool. The
// _locked forms assert that the state lock is held; the plain forms take it around them.
bool state_is_shareroot(const state_info_t *info) {
  const int64_t t = SI_GET(info, synctype);
  // Both bits must be set: 0x90 passes, 0x80 or 0x10 alone does not.
  return (t & SI_SYNCTYPE_SHAREROOT) && (t & SI_SYNCTYPE_SHARED);
}

// Recurses into a child before calling back on it, all levels sharing one halt flag, so a stop
// deep down ends every loop above it. The starting row's own state is not tested before its
// children are walked: live children of a starting row that is not live are still visited.
int state_walk_active_remote_locked(state_t *s, int64_t id, state_remote_walk_cb_t cb, void *ctx, int *halt,
                                    int depth, apr_pool_t *pool) {
  int rv = 1, ownhalt = 0;
  apr_pool_t *mp = nullptr;
  apr_array_header_t *kids = nullptr;
  state_info_t self;
  STATE_ASSERT_LOCKED(s);
  if (!halt) halt = &ownhalt;
  // Depth 2048 is still walked and 2049 fails, which fails the whole walk rather than cutting off
  // one branch. Nothing is allocated yet, so returning directly leaks nothing.
  if (depth > STATE_REMOTE_WALK_MAXDEPTH) {
    LOG("remote tree deeper than %d levels at %lld, parent links may loop", STATE_REMOTE_WALK_MAXDEPTH,
        static_cast<long long>(id));
    return 1;
  }
  // One pool per level: memory grows with the depth, not the size.
  CHECK_RC(apr_pool_create(&mp, pool));
  STATE_CHECK_TEXT(!(kids = apr_array_make(mp, 200, sizeof(state_info_t *))),
                   "! (kids = apr_array_make(mp, 200, sizeof(state_info_t*)))");
  // This level's list is complete before any callback runs on it, so a callback that updates rows
  // does not disturb the loop.
  CHECK_RC(state_fetch_remote_kids_locked(s, id, kids, mp));
  for (int k = 0; k < kids->nelts && !*halt; k++) {
    state_info_t *info = APR_ARRAY_IDX(kids, k, state_info_t *);
    if (SI_GET(info, active) <= 0) continue;
    CHECK_RC(state_walk_active_remote_locked(s, SI_GET(info, id), cb, ctx, halt, depth + 1, mp));
    // Tested again because the recursion just above may have set the flag; the parent of the item
    // that halted is then not visited.
    if (!*halt) CHECK_RC(cb(ctx, info, halt, mp));
  }
  // The starting item last, and only when nothing halted the walk.
  if (depth == 0 && !*halt) {
    memset(&self, 0, sizeof self);
    CHECK_RC(state_fetch_remote_info_by_id_locked(s, id, &self, mp));
    if (SI_GET(&self, active) > 0) CHECK_RC(cb(ctx, &self, halt, mp));
  }
  rv = 0;
exit:
  // Reached on failure too; null only when the pool could not be made.
  if (mp) apr_pool_destroy(mp);
  return rv;
}

// ---- callbacks ----

static int state_keep_copy(state_descendents_ctx_t *c, const state_info_t *info) {
  int rv = 1;
  state_info_t *copy = nullptr;
  // The row passed in goes with its level's pool, before the caller reads the list.
  CHECK_RC(state_dup_state_info(&copy, info, c->mp));
  APR_ARRAY_PUSH(c->arr, state_info_t *) = copy;
  rv = 0;
exit:
  return rv;
}

// With max 2 and no filter, the first three items find 0, 1 and 2 entries and are kept; the fourth
// finds 3, halts the walk and is kept as well, giving 4. When the filter rejects the halting item,
// the list stays at 3.
int state_save_all_descendents_cb(void *ctx, state_info_t *info, int *halt, apr_pool_t *) {
  auto *c = static_cast<state_descendents_ctx_t *>(ctx);
  // Tested before the append: the item that finds the limit passed is still
  // kept, and the walk stops after it.
  if (c->max != 0 && c->arr->nelts > c->max) *halt = 1;
  if (c->filetypefilter == 0 || c->filetypefilter == SI_GET(info, filetype)) return state_keep_copy(c, info);
  return 0;
}

// Any live item can trigger the halt, share root or not. Here max 0 is a real limit: one share
// root is kept and the next item met stops the walk.
int state_save_shareroot_descendents_cb(void *ctx, state_info_t *info, int *halt, apr_pool_t *) {
  auto *c = static_cast<state_descendents_ctx_t *>(ctx);
  if (c->arr->nelts > c->max) {
    *halt = 1;
    return 0;
  }
  if (state_is_shareroot(info)) return state_keep_copy(c, info);
  return 0;
}

int state_count_all_descendents_cb(void *ctx, state_info_t *info, int *, apr_pool_t *) {
  auto *c = static_cast<state_count_ctx_t *>(ctx);
  // Share roots count here too, so numshares is never above numitems.
  c->numitems++;
  if (state_is_shareroot(info)) c->numshares++;
  return 0;
}

static int state_set_remote_tree_dirty(state_t *s, state_info_t *info, int dirty) {
  int rv = 1;
  STATE_ASSERT_LOCKED(s);
  // A row in step here before its folder moved in place is dirty already,
  // and keeps saying it was in step: its copy lies at the old place, and
  // this device's own deletion of it coming back took a version it had.
  if (dirty != 0 && SI_GET(info, dirty) == STATE_DIRTY_MOVED_IN_STEP) return 0;
  // Cleaning gets here for every row, so it also clears the moved-in-step mark that dirtying
  // preserves.
  CHECK_RC(QPUT_VA(update_remotepath_dirty_by_id, s, dirty, SI_GET(info, id)));
  rv = 0;
exit:
  return rv;
}

int state_mark_remote_tree_dirty_cb(void *ctx, state_info_t *info, int *, apr_pool_t *) {
  return state_set_remote_tree_dirty(static_cast<state_t *>(ctx), info, 1);
}

int state_mark_remote_tree_clean_cb(void *ctx, state_info_t *info, int *, apr_pool_t *) {
  return state_set_remote_tree_dirty(static_cast<state_t *>(ctx), info, 0);
}

// ---- operations ----

int state_fetch_active_remote_descendents_locked(state_t *s, int64_t id, apr_array_header_t *arr,
                                                 int32_t filetypefilter, int32_t max, apr_pool_t *mp) {
  int rv = 1;
  state_descendents_ctx_t ctx = {max, filetypefilter, mp, arr};
  STATE_ASSERT_LOCKED(s);
  CHECK_RC(state_walk_active_remote_locked(s, id, state_save_all_descendents_cb, &ctx, nullptr, 0, mp));
  rv = 0;
exit:
  return rv;
}

int state_fetch_active_remote_descendents(state_t *s, int64_t id, apr_array_header_t *arr, int32_t filetypefilter,
                                          int32_t max, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp,
                      state_fetch_active_remote_descendents_locked(s, id, arr, filetypefilter, max, mp));
}

int state_fetch_active_remote_shareroot_descendents_locked(state_t *s, int64_t id, apr_array_header_t *arr,
                                                           int32_t max, apr_pool_t *mp) {
  int rv = 1;
  // The 0 only fills the filetype filter, which the share root callback does not read.
  state_descendents_ctx_t ctx = {max, 0, mp, arr};
  STATE_ASSERT_LOCKED(s);
  CHECK_RC(state_walk_active_remote_locked(s, id, state_save_shareroot_descendents_cb, &ctx, nullptr, 0, mp));
  rv = 0;
exit:
  return rv;
}

int state_fetch_active_remote_shareroot_descendents(state_t *s, int64_t id, apr_array_header_t *arr, int32_t max,
                                                    apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp,
                      state_fetch_active_remote_shareroot_descendents_locked(s, id, arr, max, mp));
}

int state_fetch_active_remote_count_locked(state_t *s, int64_t id, int64_t *numshares, int64_t *numitems,
                                           apr_pool_t *mp) {
  int rv = 1;
  state_count_ctx_t ctx = {0, 0};
  STATE_ASSERT_LOCKED(s);
  CHECK_RC(state_walk_active_remote_locked(s, id, state_count_all_descendents_cb, &ctx, nullptr, 0, mp));
  *numshares = ctx.numshares;
  *numitems = ctx.numitems;
  rv = 0;
exit:
  return rv;
}

int state_fetch_active_remote_count(state_t *s, int64_t id, int64_t *numshares, int64_t *numitems, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_fetch_active_remote_count_locked(s, id, numshares, numitems, mp));
}

int state_mark_remote_tree_dirty_locked(state_t *s, int64_t id, apr_pool_t *mp) {
  int rv = 1;
  STATE_ASSERT_LOCKED(s);
  CHECK_RC(state_walk_active_remote_locked(s, id, state_mark_remote_tree_dirty_cb, s, nullptr, 0, mp));
  rv = 0;
exit:
  return rv;
}

int state_mark_remote_tree_dirty(state_t *s, int64_t id, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_mark_remote_tree_dirty_locked(s, id, mp));
}

// Rows that are not live, and everything below them, keep the dirty value they had, since the walk
// does not reach them.
int state_mark_remote_tree_clean_locked(state_t *s, int64_t id, apr_pool_t *mp) {
  int rv = 1;
  STATE_ASSERT_LOCKED(s);
  CHECK_RC(state_walk_active_remote_locked(s, id, state_mark_remote_tree_clean_cb, s, nullptr, 0, mp));
  rv = 0;
exit:
  return rv;
}
