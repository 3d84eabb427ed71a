// Case conflicts: children of one folder whose labels are equal after Unicode
// case folding cannot both be kept in step with the other side. The check
// turns every conflict into a todo entry that makes pass 1 forget all but
// one of the rows; the strip drops the same rows from a list. The survivor
// is the row that sorts last: locally the largest id (unless another row
// is the one in step with a remote item of its name), remotely the newest
// item (the largest id: the service numbers its items as it makes them). The
// remote survivor depends on nothing but the service's items, so every client
// of the account keeps the same one, and an edit of the other (a new version,
// the same id) never swaps them. A deleted remote row clashes with nothing:
// it is the history of its name, which the fold settles before the check.
#pragma once

#include <apr_pools.h>
#include <apr_tables.h>

#include "state/state.h"

// Orderings of state_info_t* (qsort): case-blind label, then id ascending
// (the remote one with the deleted rows first).
int infocasecmplabel_and_id(const void *a, const void *b);
int infocasecmplabel_live_and_id(const void *a, const void *b);
// Records with candelete set before the others. Not a strict weak ordering
// (equal within each group, whatever the order): order a list with
// state_partition_candelete, never by sorting with it.
int infocandeletecmp(const void *a, const void *b);
// Moves the records with candelete set to the front, each group keeping its order.
void state_partition_candelete(apr_array_header_t *list);

// The rows of one name (but for case) among the remote children rkids of one
// folder pair are one history: items deleted, and the item that has the name
// now. The fold leaves one row of each such name in rkids for the walk to
// pair with the local row: the live one, or, when none is live, the newest
// deleted one; a dirty deleted row it leaves out gets a PP_REMOTE_CLEAN entry
// in todo (the rows stay in the table). One exception keeps the history in
// its order: a local folder (the only local item of the name in lkids; a
// deletion here already sent is none) meets
// the deletion of a folder and the live folder made after it, neither looked
// at here yet; the deletion stays this round and the live row waits, dirty,
// for the next. Names with two live rows stay whole for the case check, their
// dirty deleted rows looked at (PP_REMOTE_CLEAN). 0, or 1 when a list cannot
// be made.
int state_fold_remote_history(state_t *s, apr_array_header_t *rkids, const apr_array_header_t *lkids,
                              apr_array_header_t *todo, apr_pool_t *mp);
// Counts into *conflicts the case conflicts among the local children lkids
// and the remote children rkids of one folder pair (neither list changes),
// appending PP_LOCAL_CASE_CONFLICT and PP_REMOTE_LOSER entries to todo for
// every row but the survivor of each clash; deleted rows (remote ones, and
// local ones whose deletion is on its way) take no part, nor does a remote
// row whose local row of exactly its name is such a deletion.
// 0, or 1 when a copy fails.
int state_check_case_conflict(state_t *s, int *conflicts, apr_array_header_t *lkids, apr_array_header_t *rkids,
                              apr_array_header_t *todo, apr_pool_t *mp);
// Over a list sorted with infocasecmplabel_live_and_id (remote) or
// infocasecmplabel_and_id (local); *found is raised per conflict. A remote
// row that would lose while the local children lkids hold a row of exactly
// its name deleted here (its deletion not sent yet) is no conflict: the walk
// pairs the two and sends the deletion. Always 0.
int state_check_case_conflict_remote(state_t *s, int *found, apr_array_header_t *rtmp,
                                     const apr_array_header_t *lkids, apr_array_header_t *todo, apr_pool_t *mp);
// The local check keeps of each clash the row named as a live remote row of
// rtmp (sorted as the remote check's list; the remote survivor first), else
// the one with the largest id.
int state_check_case_conflict_local(state_t *s, int *found, apr_array_header_t *ltmp, const apr_array_header_t *rtmp,
                                    apr_array_header_t *todo, apr_pool_t *mp);
// Of every run of adjacent case-blind equal labels keeps the last element.
// 0, or 1 when the new list cannot be made.
int state_strip_case_conflict(state_t *s, apr_array_header_t *list, apr_pool_t *mp);
