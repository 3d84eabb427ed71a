// Case conflicts: the orderings, the checks of a folder pair's children and
// the strip of a sorted list.
#include "recon/recon_case.h"

#include <algorithm>
#include <cstdlib>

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

int infocasecmplabel_live_and_id(const void *a, const void *b) {
  const state_info_t *x = state_info_at(a), *y = state_info_at(b);
  const int c = util_utf8_strcasecmp(x->label, y->label);
  if (c) return c;
  // A deleted row never survives a live one: its deletion may be newer
  // than the live item, which the walk would then forget.
  const int live = static_cast<int>(state_info_live(x)) - static_cast<int>(state_info_live(y));
  return live ? live : state_cmp64(x->id, y->id);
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

int state_check_case_conflict_remote(state_t *, int *found, apr_array_header_t *rtmp, apr_array_header_t *todo,
                                     apr_pool_t *) {
  for (int k = 0; k + 1 < rtmp->nelts; k++) {
    const state_info_t *a = APR_ARRAY_IDX(rtmp, k, state_info_t *);
    const state_info_t *b = APR_ARRAY_IDX(rtmp, k + 1, state_info_t *);
    if (util_utf8_strcasecmp(a->label, b->label) != 0) continue;
    LOG("found  CONFLICT_REMOTE `%s` (%d,%d) `%s` (%d,%d)", a->label, a->filetype, static_cast<int32_t>(a->histid),
        b->label, b->filetype, static_cast<int32_t>(b->histid));
    state_push_postprocess(todo, PP_REMOTE_FORGET, a->id);
    (*found)++;
  }
  return 0;
}

int state_check_case_conflict_local(state_t *, int *found, apr_array_header_t *ltmp, apr_array_header_t *todo,
                                    apr_pool_t *) {
  for (int k = 0; k + 1 < ltmp->nelts; k++) {
    const state_info_t *a = APR_ARRAY_IDX(ltmp, k, state_info_t *);
    const state_info_t *b = APR_ARRAY_IDX(ltmp, k + 1, state_info_t *);
    if (util_utf8_strcasecmp(a->label, b->label) != 0) continue;
    state_push_postprocess(todo, PP_LOCAL_CASE_CONFLICT, a->id);
    (*found)++;
  }
  return 0;
}

int state_check_case_conflict(state_t *s, int *conflicts, apr_array_header_t *lkids, apr_array_header_t *rkids,
                              apr_array_header_t *todo, apr_pool_t *mp) {
  int rv = 1, rfound = 0, lfound = 0;
  apr_array_header_t *ltmp = nullptr, *rtmp = nullptr;
  *conflicts = 0;
  CHECK_PTR(ltmp = apr_array_copy(mp, lkids));
  CHECK_PTR(rtmp = apr_array_copy(mp, rkids));
  qsort(ltmp->elts, ltmp->nelts, sizeof(state_info_t *), infocasecmplabel_and_id);
  qsort(rtmp->elts, rtmp->nelts, sizeof(state_info_t *), infocasecmplabel_live_and_id);
  CHECK_RC(state_check_case_conflict_remote(s, &rfound, rtmp, todo, mp));
  CHECK_RC(state_check_case_conflict_local(s, &lfound, ltmp, todo, mp));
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
