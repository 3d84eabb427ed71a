// Case conflicts: the orderings, the checks of a folder pair's children and
// the strip of a sorted list.
#include "recon/recon_case.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>

#include "base/log.h"
#include "base/util.h"
#include "recon/recon_todo.h"

static const state_info_t *state_info_at(const void *p) { return *static_cast<const state_info_t *const *>(p); }

// A record without an active field counts as live.
static bool state_info_live(const state_info_t *i) { return !SI_VALID(i, active) || i->active > 0; }

static int state_cmp64(int64_t a, int64_t b) { return a < b ? -1 : a > b ? 1 : 0; }

int infocasecmplabel_and_id(const void *a, const void *b) {
  const state_info_t *x = state_info_at(a), *y = state_info_at(b);
  const int c = util_utf8_strcasecmp(x->label, y->label);
  return c ? c : state_cmp64(x->id, y->id);
}

// By label case-blind, then the deleted rows of a name before its live ones,
// whatever their ids: a deletion may be newer than the live item, which
// still has the name. 0 for rows of one name and state.
static int infocasecmplabel_live(const state_info_t *x, const state_info_t *y) {
  const int c = util_utf8_strcasecmp(x->label, y->label);
  return c ? c : static_cast<int>(state_info_live(x)) - static_cast<int>(state_info_live(y));
}

int infocasecmplabel_live_and_id(const void *a, const void *b) {
  const state_info_t *x = state_info_at(a), *y = state_info_at(b);
  const int c = infocasecmplabel_live(x, y);
  return c ? c : state_cmp64(x->id, y->id);
}

// The history of a name in order: its deleted rows first, the newest
// deletion last, then its live rows.
static int infocasecmplabel_live_and_histid(const void *a, const void *b) {
  const state_info_t *x = state_info_at(a), *y = state_info_at(b);
  const int c = infocasecmplabel_live(x, y);
  return c ? c : state_cmp64(x->histid, y->histid);
}

int infocandeletecmp(const void *a, const void *b) {
  const state_info_t *x = state_info_at(a), *y = state_info_at(b);
  if (x->candelete) return -1;
  return y->candelete ? 1 : 0;
}

void state_partition_candelete(apr_array_header_t *list) {
  state_info_t **begin = reinterpret_cast<state_info_t **>(list->elts);
  std::stable_partition(begin, begin + list->nelts, [](const state_info_t *i) { return i->candelete != 0; });
}

// Whether lkids holds a row of exactly label whose item was deleted (or
// renamed away) here, the deletion not sent yet.
static bool state_deleted_here(const apr_array_header_t *lkids, const char *label) {
  for (int k = 0; lkids && label && k < lkids->nelts; k++) {
    const state_info_t *i = APR_ARRAY_IDX(lkids, k, state_info_t *);
    if (i->filetype == SI_FILETYPE_NOTPRESENT && i->dirty != 0 && i->label && strcmp(i->label, label) == 0)
      return true;
  }
  return false;
}

int state_check_case_conflict_remote(state_t *, int *found, apr_array_header_t *rtmp,
                                     const apr_array_header_t *lkids, apr_array_header_t *todo, apr_pool_t *) {
  for (int k = 0; k + 1 < rtmp->nelts; k++) {
    const state_info_t *a = APR_ARRAY_IDX(rtmp, k, state_info_t *);
    const state_info_t *b = APR_ARRAY_IDX(rtmp, k + 1, state_info_t *);
    // A deleted row is history of its name, not a second item: only live
    // rows clash. Of one name the deleted rows sort first, so the live ones
    // stand side by side.
    if (!state_info_live(a) || !state_info_live(b)) continue;
    if (util_utf8_strcasecmp(a->label, b->label) != 0) continue;
    // The loser's copy here was deleted or renamed away here: its deletion
    // goes up with the walk of that row, and the clash ends with it. Not so
    // beside another live item of exactly its name: the deletion names
    // both, and waits until that one is set aside (tasks_flush.cpp).
    if (strcmp(a->label, b->label) != 0 && state_deleted_here(lkids, a->label)) {
      LOG("`%s` (%lld) beside `%s`: deleted here, its deletion is on its way", a->label,
          static_cast<long long>(a->id), b->label);
      continue;
    }
    LOG("found  CONFLICT_REMOTE `%s` (%d,%d) `%s` (%d,%d)", a->label, a->filetype, static_cast<int32_t>(a->histid),
        b->label, b->filetype, static_cast<int32_t>(b->histid));
    state_push_postprocess(todo, PP_REMOTE_LOSER, a->id);
    (*found)++;
  }
  return 0;
}

// The place in rtmp (sorted with infocasecmplabel_live_and_id) of the live
// remote row whose label is label byte for byte, or -1: of a remote clash
// the survivor sorts last.
static int state_remote_rank(const apr_array_header_t *rtmp, const char *label) {
  int rank = -1;
  for (int k = 0; rtmp && k < rtmp->nelts; k++) {
    const state_info_t *r = APR_ARRAY_IDX(rtmp, k, state_info_t *);
    if (state_info_live(r) && strcmp(r->label, label) == 0) rank = k;
  }
  return rank;
}

int state_check_case_conflict_local(state_t *, int *found, apr_array_header_t *ltmp, const apr_array_header_t *rtmp,
                                    apr_array_header_t *todo, apr_pool_t *) {
  for (int k = 0, j = 0; k < ltmp->nelts; k = j) {
    const state_info_t *first = APR_ARRAY_IDX(ltmp, k, state_info_t *);
    for (j = k + 1; j < ltmp->nelts; j++)
      if (util_utf8_strcasecmp(first->label, APR_ARRAY_IDX(ltmp, j, state_info_t *)->label) != 0) break;
    if (j - k == 1) continue;
    // The row in step with the service keeps its place: the one named as
    // the remote item of its name (the remote survivor first), else the
    // newest row. A twin made here beside a synced item never pushes the
    // synced one out.
    int keep = j - 1, best = -1;
    for (int m = j - 1; m >= k; m--) {
      const int rank = state_remote_rank(rtmp, APR_ARRAY_IDX(ltmp, m, state_info_t *)->label);
      if (rank > best) {
        best = rank;
        keep = m;
      }
    }
    for (int m = k; m < j; m++) {
      if (m == keep) continue;
      state_push_postprocess(todo, PP_LOCAL_CASE_CONFLICT, APR_ARRAY_IDX(ltmp, m, state_info_t *)->id);
      (*found)++;
    }
  }
  return 0;
}

// Whether the local folder l takes the deletion d of its name before the
// live folder r that took the name later: both changes are new here and the
// deletion came first, so what lies below l is the deleted folder's (its
// items go with it, and r's come down afresh), not r's.
static bool state_fold_deletion_first(const state_info_t *l, const state_info_t *d, const state_info_t *r) {
  return l && d && l->id > 0 && l->filetype == SI_FILETYPE_DIR && r->filetype == SI_FILETYPE_DIR &&
         SI_VALID(d, origfiletype) && d->origfiletype == SI_FILETYPE_DIR && d->dirty != 0 && r->dirty != 0 &&
         d->histid < r->histid;
}

int state_fold_remote_history(state_t *, apr_array_header_t *rkids, const apr_array_header_t *lkids,
                              apr_array_header_t *todo, apr_pool_t *mp) {
  int rv = 1;
  apr_array_header_t *rtmp = nullptr, *ltmp = nullptr, *kept = nullptr;
  // The rows taken out of rkids: older history, or a live row that waits.
  std::unordered_set<const state_info_t *> out;
  CHECK_PTR(rtmp = apr_array_copy(mp, rkids));
  CHECK_PTR(ltmp = apr_array_copy(mp, lkids));
  qsort(rtmp->elts, rtmp->nelts, sizeof(state_info_t *), infocasecmplabel_live_and_histid);
  qsort(ltmp->elts, ltmp->nelts, sizeof(state_info_t *), infocasecmplabel_and_id);
  for (int k = 0, j = 0, lk = 0; k < rtmp->nelts; k = j) {
    const state_info_t *first = APR_ARRAY_IDX(rtmp, k, state_info_t *);
    int live = 0;
    for (j = k; j < rtmp->nelts; j++) {
      const state_info_t *i = APR_ARRAY_IDX(rtmp, j, state_info_t *);
      if (j > k && util_utf8_strcasecmp(first->label, i->label) != 0) break;
      live += state_info_live(i) ? 1 : 0;
    }
    if (j - k == 1) continue;
    // Two live rows clash: the case check settles them, the deletions are
    // only looked at (before the check notes a live loser of their name).
    if (live > 1) {
      for (int m = k; m < j; m++) {
        const state_info_t *i = APR_ARRAY_IDX(rtmp, m, state_info_t *);
        if (!state_info_live(i) && i->dirty != 0) CHECK_RC(state_push_postprocess(todo, PP_REMOTE_CLEAN, i->id));
      }
      continue;
    }
    // Of one name the deleted rows come first, the newest last; a live row
    // after them.
    const int newest = live ? j - 2 : j - 1;
    const state_info_t *d = newest >= k ? APR_ARRAY_IDX(rtmp, newest, state_info_t *) : nullptr;
    const state_info_t *r = live ? APR_ARRAY_IDX(rtmp, j - 1, state_info_t *) : nullptr;
    // The local item of the name, when it is the only one: a deletion here
    // already sent (the old spelling of a rename in case only) is history,
    // no item.
    const state_info_t *l = nullptr;
    int c = 1, items = 0;
    while (lk < ltmp->nelts &&
           (c = util_utf8_strcasecmp(APR_ARRAY_IDX(ltmp, lk, state_info_t *)->label, first->label)) < 0)
      lk++;
    for (int m = lk; c == 0 && m < ltmp->nelts; m++) {
      const state_info_t *li = APR_ARRAY_IDX(ltmp, m, state_info_t *);
      if (util_utf8_strcasecmp(li->label, first->label) != 0) break;
      if (li->filetype == SI_FILETYPE_NOTPRESENT && li->dirty == 0) continue;
      l = li;
      items++;
    }
    if (items != 1) l = nullptr;
    const state_info_t *stays = r;
    if (!r || state_fold_deletion_first(l, d, r)) {
      stays = d;
      if (r) {
        LOG("`%s`: the deletion of folder %lld goes first, folder %lld of its name next round", d->label,
            static_cast<long long>(d->id), static_cast<long long>(r->id));
        out.insert(r);
      }
    }
    // The walk pairs a local row with the remote row of exactly its name:
    // with no live row (one the walk follows as a rename in case only), a
    // local row of another spelling than the deletion that stays keeps the
    // newest deletion of its own spelling (an item renamed in case only,
    // then renamed or deleted, at the service: its old spelling here goes).
    std::unordered_set<std::string> spelled;
    for (int m = lk; !r && c == 0 && m < ltmp->nelts; m++) {
      const state_info_t *li = APR_ARRAY_IDX(ltmp, m, state_info_t *);
      if (util_utf8_strcasecmp(li->label, first->label) != 0) break;
      if (li->label && strcmp(li->label, stays->label) != 0) spelled.insert(li->label);
    }
    // Older history of the name: the walk pairs the local row with the row
    // that stays only. A deletion not looked at yet is looked at now, so
    // that it keeps no folder dirty.
    for (int m = j - 1; m >= k; m--) {
      const state_info_t *i = APR_ARRAY_IDX(rtmp, m, state_info_t *);
      if (i == stays || i == r) continue;
      if (!state_info_live(i) && i->label && spelled.erase(i->label) > 0) continue;
      out.insert(i);
      if (i->dirty != 0) CHECK_RC(state_push_postprocess(todo, PP_REMOTE_CLEAN, i->id));
    }
  }
  if (out.empty()) {
    rv = 0;
    goto exit;
  }
  CHECK_PTR(kept = apr_array_make(mp, rkids->nelts + 1, sizeof(state_info_t *)));
  for (int k = 0; k < rkids->nelts; k++) {
    state_info_t *i = APR_ARRAY_IDX(rkids, k, state_info_t *);
    if (!out.count(i)) APR_ARRAY_PUSH(kept, state_info_t *) = i;
  }
  apr_array_clear(rkids);
  apr_array_cat(rkids, kept);
  rv = 0;
exit:
  return rv;
}

int state_check_case_conflict(state_t *s, int *conflicts, apr_array_header_t *lkids, apr_array_header_t *rkids,
                              apr_array_header_t *todo, apr_pool_t *mp) {
  int rv = 1, rfound = 0, lfound = 0;
  apr_array_header_t *ltmp = nullptr, *rtmp = nullptr;
  *conflicts = 0;
  // A local row deleted here clashes with nothing: its deletion is on its
  // way (a rename, also one that changes only case).
  CHECK_PTR(ltmp = apr_array_make(mp, lkids->nelts + 1, sizeof(state_info_t *)));
  for (int k = 0; k < lkids->nelts; k++) {
    state_info_t *i = APR_ARRAY_IDX(lkids, k, state_info_t *);
    if (i->filetype != SI_FILETYPE_NOTPRESENT) APR_ARRAY_PUSH(ltmp, state_info_t *) = i;
  }
  CHECK_PTR(rtmp = apr_array_copy(mp, rkids));
  qsort(ltmp->elts, ltmp->nelts, sizeof(state_info_t *), infocasecmplabel_and_id);
  qsort(rtmp->elts, rtmp->nelts, sizeof(state_info_t *), infocasecmplabel_live_and_id);
  CHECK_RC(state_check_case_conflict_remote(s, &rfound, rtmp, lkids, todo, mp));
  CHECK_RC(state_check_case_conflict_local(s, &lfound, ltmp, rtmp, todo, mp));
  *conflicts = rfound + lfound;
  rv = 0;
exit:
  return rv;
}

int state_strip_case_conflict(state_t *, apr_array_header_t *list, apr_pool_t *mp) {
  int rv = 1;
  apr_array_header_t *kept = nullptr;
  const char *prev = nullptr;
  CHECK_PTR(kept = apr_array_make(mp, list->nelts + 1, sizeof(state_info_t *)));
  for (int k = 0; k < list->nelts; k++) {
    state_info_t *i = APR_ARRAY_IDX(list, k, state_info_t *);
    if (prev && util_utf8_strcasecmp(prev, i->label) == 0) kept->nelts--;
    APR_ARRAY_PUSH(kept, state_info_t *) = i;
    prev = i->label;
  }
  apr_array_clear(list);
  apr_array_cat(list, kept);
  rv = 0;
exit:
  return rv;
}
