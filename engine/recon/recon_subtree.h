// Walks over the live part of a remote subtree: every live item (active
// above 0) below a remote folder, children before their parent and the
// starting folder, when live, last. The children of an item are the rows
// state_fetch_remote_kids_locked returns, in its order; an item that is not
// live is skipped together with everything below it. The callback may stop
// the walk early through the halt flag without failing it.
//
// Used to turn a deleted local folder into delete and leave-share items,
// and to make a remote subtree dirty so that the reconcile walk visits it.
#pragma once

#include <apr_pools.h>
#include <apr_tables.h>

#include <cstdint>

#include "state/state.h"

// Levels below the starting item at which a walk gives up: the parent links
// of the remote table come from the service, and a loop among them must not
// recurse without end. Far deeper than any path a file system takes.
#define STATE_REMOTE_WALK_MAXDEPTH 2048

// Called once per live item. The pool is the walk's per-level pool: a
// callback that keeps the item copies it. Non-zero fails the walk; setting
// *halt ends it early (no further callback) with success.
typedef int (*state_remote_walk_cb_t)(void *ctx, state_info_t *info, int *halt, apr_pool_t *mp);

// Walks the live subtree below id; halt may be NULL (a flag of the walk's
// own then). Top-level callers pass depth 0: only there is the starting
// item itself read (after its children; a missing row fails the walk) and,
// when live and not halted, visited. 0 or 1.
int state_walk_active_remote_locked(state_t *s, int64_t id, state_remote_walk_cb_t cb, void *ctx, int *halt,
                                    int depth, apr_pool_t *mp);

// Context of the two fetches below.
struct state_descendents_ctx_t {
  int32_t max;             // limit; see each fetch
  int32_t filetypefilter;  // 0 all, else only this filetype is kept
  apr_pool_t *mp;          // the caller's pool: kept items are copied there
  apr_array_header_t *arr;  // state_info_t*, appended to
};

// Context of the count.
struct state_count_ctx_t {
  int64_t numitems;
  int64_t numshares;
};

// Callbacks of the operations below.
int state_save_all_descendents_cb(void *ctx, state_info_t *info, int *halt, apr_pool_t *mp);
int state_save_shareroot_descendents_cb(void *ctx, state_info_t *info, int *halt, apr_pool_t *mp);
int state_count_all_descendents_cb(void *ctx, state_info_t *info, int *halt, apr_pool_t *mp);
// ctx: the state handle.
int state_mark_remote_tree_dirty_cb(void *ctx, state_info_t *info, int *halt, apr_pool_t *mp);
int state_mark_remote_tree_clean_cb(void *ctx, state_info_t *info, int *halt, apr_pool_t *mp);

// Appends to arr a copy (in mp) of every live item of the subtree whose
// filetype is filetypefilter (every one for 0). With max above 0 the walk
// halts at the first item met while arr holds more than max entries, after
// keeping that item: so up to max + 2 entries. max 0: no limit. Entries
// appended before a failure stay.
int state_fetch_active_remote_descendents(state_t *s, int64_t id, apr_array_header_t *arr, int32_t filetypefilter,
                                          int32_t max, apr_pool_t *mp);
int state_fetch_active_remote_descendents_locked(state_t *s, int64_t id, apr_array_header_t *arr,
                                                 int32_t filetypefilter, int32_t max, apr_pool_t *mp);
// Appends a copy of every live share root of the subtree (synctype bits
// 0x80 and 0x10); the walk halts, appending nothing, at the first item met
// while arr holds more than max entries: up to max + 1 (max 0 included).
int state_fetch_active_remote_shareroot_descendents(state_t *s, int64_t id, apr_array_header_t *arr, int32_t max,
                                                    apr_pool_t *mp);
int state_fetch_active_remote_shareroot_descendents_locked(state_t *s, int64_t id, apr_array_header_t *arr,
                                                           int32_t max, apr_pool_t *mp);
// The live share roots and live items of the subtree, the starting item
// included when live; written only on success.
int state_fetch_active_remote_count(state_t *s, int64_t id, int64_t *numshares, int64_t *numitems, apr_pool_t *mp);
int state_fetch_active_remote_count_locked(state_t *s, int64_t id, int64_t *numshares, int64_t *numitems,
                                           apr_pool_t *mp);
// Makes every live item of the subtree dirty.
int state_mark_remote_tree_dirty(state_t *s, int64_t id, apr_pool_t *mp);
int state_mark_remote_tree_dirty_locked(state_t *s, int64_t id, apr_pool_t *mp);
// Makes every live item of the subtree clean: a subtree the walk leaves out
// does not keep the account dirty.
int state_mark_remote_tree_clean_locked(state_t *s, int64_t id, apr_pool_t *mp);

// True for a share root: synctype with both 0x80 and 0x10.
bool state_is_shareroot(const state_info_t *info);
