// Walks over a subtree of either path table, and the path CRCs they keep.
//
// A row's path CRC is crc64_path of its parent's path CRC and its label, so
// the local and the remote row of one relative path carry the same value
// (case folded: names that differ only in case share it). The local root
// and the remote row named by rootsyncid have 0. In a remote row NULL means
// "not computed yet"; -1 in a root asks the next start to recompute the
// root's subtree.
//
// Every function here runs inside a locked operation (or is one) and
// refuses to run without the lock: "assert failed: state is not locked", 1.
#pragma once

#include <apr_pools.h>
#include <apr_tables.h>

#include <cstdint>

#include "state/state.h"

// Table numbers of the walk's callbacks.
#define STATE_TABLE_LOCAL 1
#define STATE_TABLE_REMOTE 2

// Depth every caller walks with: the children of the top are handled with
// it, and a folder one level deeper than it below the top fails the walk.
#define STATE_WALK_MAXDEPTH 128

// Makes *kids, a new array (in mp) of state_info_t pointers, the children
// of pinfo. 0 to go on.
typedef int (*state_walk_fetch_fn_t)(void *fetchctx, state_info_t *pinfo, apr_array_header_t **kids,
                                     apr_pool_t *mp);
// Called for each child info of pinfo. 0 to go on.
typedef int (*state_walk_action_fn_t)(void *actionctx, state_info_t *pinfo, state_info_t *info, apr_pool_t *mp);

// Fetches the children of pinfo and calls action (may be NULL) for each, in
// list order, before (preorder) or after walking the child's own subtree;
// only folders (filetype 2) are entered. Each level's records live in a
// sub-pool of its own, so an action that changes a child's record changes
// the parent record its own children see. maxdepth below 0 logs "recursion
// too deep" and fails. Any failure ends the whole walk with 1.
int state_walk_locked(state_t *s, state_info_t *pinfo, state_walk_fetch_fn_t fetch, void *fetchctx,
                      state_walk_action_fn_t action, void *actionctx, int preorder, int maxdepth, apr_pool_t *mp);

// Fetch callbacks (fetchctx: the state handle): the local children of
// pinfo's id (never the root), or the remote ones as the details view shows
// them (inactive rows with filetype 99, so a walk never enters a deleted
// folder). which: STATE_TABLE_LOCAL or STATE_TABLE_REMOTE.
int state_walk_fetch_all_kids_cb(void *fetchctx, int which, state_info_t *pinfo, apr_array_header_t **kids,
                                 apr_pool_t *mp);
int state_walk_fetch_all_local_kids_cb(void *fetchctx, state_info_t *pinfo, apr_array_header_t **kids,
                                       apr_pool_t *mp);
int state_walk_fetch_all_remote_kids_cb(void *fetchctx, state_info_t *pinfo, apr_array_header_t **kids,
                                        apr_pool_t *mp);

// Path-CRC actions (actionctx: the state handle): stores crc64_path of
// pinfo's path CRC and info's label in info's row and in info.
int state_walk_action_change_pathcrc_cb(void *actionctx, int which, state_info_t *pinfo, state_info_t *info,
                                        apr_pool_t *mp);
int state_walk_action_change_local_pathcrc_cb(void *actionctx, state_info_t *pinfo, state_info_t *info,
                                              apr_pool_t *mp);
int state_walk_action_change_remote_pathcrc_cb(void *actionctx, state_info_t *pinfo, state_info_t *info,
                                               apr_pool_t *mp);

// Logs "pid=`%s` label=`%s`" (the parent's label, the child's); always 0.
int state_walk_action_dump_cb(void *actionctx, state_info_t *pinfo, state_info_t *info, apr_pool_t *mp);

// Recomputes the path CRCs of the subtree below id (its own stays) in the
// local (which 1) or the remote (which 2) table, pre-order to depth 128.
int state_reset_pathcrc_locked(state_t *s, int which, int64_t id, apr_pool_t *mp);

// For the local root, the remote rootsyncid row and the remote websyncid
// row, in this order: a root whose path CRC is -1 gets the CRC-64 of its
// label (0 for the empty one) and its subtree recomputed. A root the state
// does not hold yet (the remote roots on a first start) is skipped quietly;
// one that cannot be read is logged and skipped.
int state_reset_pathcrc_if_needed(state_t *s, apr_pool_t *mp);
int state_reset_pathcrc_if_needed_locked(state_t *s, apr_pool_t *mp);

// Fills the remote path CRCs still NULL under parents that have one, from
// the top down (the rootsyncid row gets 0), in passes of one query each, at
// most STATE_PATHCRC_PASSES; a pass may reach several levels. When the last
// pass allowed still stored rows it logs "some items may still not have
// valid CRC values" and succeeds: the next call goes on from there. Rows
// below a parent without a path CRC keep NULL.
int state_fix_remote_pathcrc(state_t *s, apr_pool_t *mp);
int state_fix_remote_pathcrc_locked(state_t *s, apr_pool_t *mp);

// Passes of one state_fix_remote_pathcrc call: 301; tests lower it.
extern int STATE_PATHCRC_PASSES;
