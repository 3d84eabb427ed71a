// Verification and repair of the stored trees, the start-up repair pass and
// the dirtiness check.
#include "recon/recon_verify.h"

#include <apr_strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/log.h"
#include "base/util.h"
#include "recon/recon_case.h"
#include "recon/recon_listing.h"
#include "recon/recon_propagate.h"

// ---- verification ----

void (*STATE_VERIFY_REPORT)(const char *path, const char *what) = nullptr;

// The path of a child, cut to the room a level allows (its folder's path and
// 500 bytes).
static const char *state_verify_path(const char *path, const char *label, apr_pool_t *mp) {
  const char *full = *path ? apr_pstrcat(mp, path, "/", label, nullptr) : apr_pstrdup(mp, label);
  const size_t room = strlen(path) + 500 - 1;
  return strlen(full) > room ? apr_pstrndup(mp, full, room) : full;
}

static int state_mark_dirty(state_t *s, const state_info_t *i, bool local, apr_pool_t *mp) {
  return local ? state_update_local_dirty_by_id(s, i->id, 1, mp) : state_update_remote_dirty_by_id(s, i->id, 1, mp);
}

// A clean item on one side only, neither absent, excluded nor left out for
// a name (not in NFC, remotely), path or depth this client cannot hold (the
// walk made it clean and would only make it clean again), counts.
static int state_verify_one_sided(state_t *s, const char *path, const state_info_t *i, bool local, const char *what,
                                  int fix, int *numerr, apr_pool_t *mp) {
  int rv = 1;
  const char *p = state_verify_path(path, i->label ? i->label : "", mp);
  if (i->dirty || i->filetype == SI_FILETYPE_NOTPRESENT || !*p || !state_path_fits(p, i->label ? i->label : "") ||
      (!local && !util_is_utf8_normalized(i->label ? i->label : "")) || state_should_exclude_path(s, p, 0, mp))
    return 0;
  LOG("`%s` is only in %s", p, what);
  if (STATE_VERIFY_REPORT) STATE_VERIFY_REPORT(p, local ? "only local" : "only remote");
  if (fix) CHECK_RC(state_mark_dirty(s, i, local, mp));
  (*numerr)++;
  rv = 0;
exit:
  return rv;
}

// The first difference of two clean items, logged at VERBOSE 0x400; null
// when they agree.
static const char *state_verify_differs(const char *p, const state_info_t *lc, const state_info_t *rc) {
  if (lc->filetype != rc->filetype) {
    LOG_IF(VERBOSE_STATE, "`%s` differs in filetype (l=%d, r=%d)", p, lc->filetype, rc->filetype);
    return "differs in type";
  }
  if (lc->filetype != SI_FILETYPE_FILE) return nullptr;
  if (lc->size != rc->size) {
    // Sizes of 2 GiB and more print whole.
    LOG_IF(VERBOSE_STATE, "`%s` differs in size (local %lld, remote %lld)", p, static_cast<long long>(lc->size),
           static_cast<long long>(rc->size));
    return "differs in size";
  }
  const char *ld = lc->digest ? lc->digest : "", *rd = rc->digest ? rc->digest : "";
  if (strcmp(ld, rd) != 0) {
    LOG_IF(VERBOSE_STATE, "`%s` different digest (local %s, remote %s)", p, ld, rd);
    return "differs in digest";
  }
  if (lc->shortdigest != rc->shortdigest) {
    LOG_IF(VERBOSE_STATE, "`%s` different shortdigest (local %lld, remote %lld)", p,
           static_cast<long long>(lc->shortdigest), static_cast<long long>(rc->shortdigest));
    return "differs in short digest";
  }
  return nullptr;
}

static int state_verify_pair(state_t *s, const char *path, const state_info_t *lc, const state_info_t *rc, int fix,
                             int *numerr, int depth, apr_pool_t *mp) {
  int rv = 1;
  const char *p = state_verify_path(path, rc->label ? rc->label : "", mp);
  const char *differs = !lc->dirty && !rc->dirty ? state_verify_differs(p, lc, rc) : nullptr;
  const bool samename = strcmp(lc->label ? lc->label : "", rc->label ? rc->label : "") == 0;
  if (differs) {
    if (STATE_VERIFY_REPORT) STATE_VERIFY_REPORT(p, differs);
    if (fix) {
      CHECK_RC(state_update_local_dirty_by_id(s, lc->id, 1, mp));
      CHECK_RC(state_update_remote_dirty_by_id(s, rc->id, 1, mp));
    }
    (*numerr)++;
  }
  // Two spellings are one item only while both are clean (a row an earlier
  // version renamed in case only): a changed one is a rename the walk sends
  // as a new item and a deletion, whose contents are not the other's.
  if (lc->filetype == SI_FILETYPE_DIR && rc->filetype == SI_FILETYPE_DIR && (samename || (!lc->dirty && !rc->dirty)))
    CHECK_RC(state_verify(s, p, lc, rc, fix, numerr, depth + 1, mp));
  if (!samename) LOG("notice: `%s` differs in case (r='%s' l='%s')", p, rc->label, lc->label);
  rv = 0;
exit:
  return rv;
}

// The labels of the remote children deleted at the service and not taken
// in yet (dirty): the walk settles such a name first, and the local items
// of it were in step with the deleted item, not with a live one of its name.
static int state_verify_pending_deletions(const apr_array_header_t *rkids, apr_array_header_t *pending) {
  for (int k = 0; k < rkids->nelts; k++) {
    const state_info_t *i = APR_ARRAY_IDX(rkids, k, state_info_t *);
    if (i->dirty && SI_VALID(i, active) && i->active <= 0 && i->label) APR_ARRAY_PUSH(pending, const char *) = i->label;
  }
  return 0;
}

static bool state_verify_name_pending(const apr_array_header_t *pending, const char *label) {
  for (int k = 0; k < pending->nelts; k++)
    if (util_utf8_strcasecmp(APR_ARRAY_IDX(pending, k, const char *), label ? label : "") == 0) return true;
  return false;
}

int state_verify(state_t *s, const char *path, const state_info_t *l, const state_info_t *r, int fix, int *numerr,
                 int depth, apr_pool_t *pool) {
  int rv = 1, li = 0, ri = 0;
  apr_pool_t *mp = nullptr;
  apr_array_header_t *lkids = nullptr, *rkids = nullptr, *pending = nullptr;
  if (depth > STATE_VERIFY_MAXDEPTH) {
    LOG("aborting: recursion depth at %d (%s)", depth, path);
    return 1;
  }
  CHECK_APR(apr_pool_create(&mp, pool));
  if (state_should_exclude_path(s, path, 0, mp)) {
    rv = 0;
    goto exit;
  }
  CHECK_PTR(lkids = apr_array_make(mp, 256, sizeof(state_info_t *)));
  CHECK_PTR(rkids = apr_array_make(mp, 256, sizeof(state_info_t *)));
  CHECK_RC(state_fetch_local_kids(s, l->id, lkids, mp));
  CHECK_RC(state_fetch_remote_kids(s, r->id, rkids, mp));
  CHECK_PTR(pending = apr_array_make(mp, 4, sizeof(const char *)));
  CHECK_RC(state_verify_pending_deletions(rkids, pending));
  // One item per case-blind label on each side: the survivors of the
  // case-conflict rule.
  qsort(lkids->elts, lkids->nelts, sizeof(state_info_t *), infocasecmplabel_and_id);
  CHECK_RC(state_strip_case_conflict(s, lkids, mp));
  qsort(rkids->elts, rkids->nelts, sizeof(state_info_t *), infocasecmplabel_live_and_id);
  CHECK_RC(state_strip_case_conflict(s, rkids, mp));

  // From the greatest label down.
  li = lkids->nelts - 1;
  ri = rkids->nelts - 1;
  while (li >= 0 && ri >= 0) {
    const state_info_t *lc = APR_ARRAY_IDX(lkids, li, state_info_t *);
    const state_info_t *rc = APR_ARRAY_IDX(rkids, ri, state_info_t *);
    const int c = util_utf8_strcasecmp(lc->label, rc->label);
    if (c >= 0 && state_verify_name_pending(pending, lc->label)) {
      li--;
      if (c == 0) ri--;
    } else if (c > 0) {
      CHECK_RC(state_verify_one_sided(s, path, lc, true, "locals", fix, numerr, mp));
      li--;
    } else if (c < 0) {
      CHECK_RC(state_verify_one_sided(s, path, rc, false, "remote", fix, numerr, mp));
      ri--;
    } else {
      CHECK_RC(state_verify_pair(s, path, lc, rc, fix, numerr, depth, mp));
      li--;
      ri--;
    }
  }
  for (; li >= 0; li--) {
    const state_info_t *lc = APR_ARRAY_IDX(lkids, li, state_info_t *);
    if (!state_verify_name_pending(pending, lc->label))
      CHECK_RC(state_verify_one_sided(s, path, lc, true, "locals", fix, numerr, mp));
  }
  for (; ri >= 0; ri--)
    CHECK_RC(state_verify_one_sided(s, path, APR_ARRAY_IDX(rkids, ri, state_info_t *), false, "remotes", fix, numerr,
                                    mp));
  rv = 0;
exit:
  if (mp) apr_pool_destroy(mp);
  return rv;
}

// ---- the start-up repair pass ----

static bool state_illegal_name(const state_t *s, const char *label) {
  return util_search_patterns(s->defaults->excludepatterns, label) &&
         !util_search_patterns(s->defaults->includepatterns, label);
}

int state_rebuild_pathstate_locked(state_t *s, apr_pool_t *mp) {
  int rv = 1, found = 0, orphans = 0;
  sqlite3_stmt *stmt = nullptr;
  STATE_ASSERT_LOCKED(s);
  CHECK_RC(QPUT_NA(delete_dirtychanges_all, s));
  CHECK_RC(QPUT_NA(delete_pathstate_all, s));

  // Every check runs on every labelled row, whatever an earlier one did: a
  // second delete or a later update of a purged row changes nothing. A read
  // error ends the phase like the end of the rows.
  CHECK_RC(state_select_remotepath_all_init(&stmt, s->db, s->stmtcache));
  {
    state_select_remotepath_all_resp_t r;
    while (state_select_remotepath_all_step(&r, &found, stmt) == 0 && found) {
      if (!r.label) {
        LOG("no label for %lld", static_cast<long long>(r.id));
        continue;
      }
      const std::string label = r.label;  // the cursor's text goes with its next write
      // A name in another normal form stays: the walk lists it as left out.
      if (!util_is_utf8(label.c_str())) {
        LOG("id %lld has a name that is not UTF-8 `%s` (purging it)", static_cast<long long>(r.id), label.c_str());
        CHECK_RC(QPUT_VA(delete_remotepath_by_id, s, r.id));
      }
      if (state_illegal_name(s, label.c_str())) {
        LOG("id %lld has illegal name `%s` (purging it)", static_cast<long long>(r.id), label.c_str());
        CHECK_RC(QPUT_VA(delete_remotepath_by_id, s, r.id));
      }
      if (r.filetype == SI_FILETYPE_FILE) {
        const int64_t sd = util_to_shortdigest(r.digest ? r.digest : "");
        if (sd != r.shortdigest) {
          LOG("repairing r.shortdigest for %lld", static_cast<long long>(r.id));
          CHECK_RC(QPUT_VA(update_remotepath_shortdigest_by_id, s, sd, r.id));
        }
      }
      if (r.excluded > 0 && r.dirty) {
        LOG_IF(VERBOSE_STATE, "fixing r.id %lld (is excluded and does not need to be dirty)",
               static_cast<long long>(r.id));
        CHECK_RC(QPUT_VA(update_remotepath_dirty_by_id, s, 0, r.id));
      }
    }
    sqlite3_reset(stmt);
  }
  CHECK_RC(state_select_localpath_all_init(&stmt, s->db, s->stmtcache));
  {
    state_select_localpath_all_resp_t l;
    while (state_select_localpath_all_step(&l, &found, stmt) == 0 && found) {
      if (l.filetype != SI_FILETYPE_FILE) continue;
      const int64_t sd = util_to_shortdigest(l.digest ? l.digest : "");
      if (sd == l.shortdigest) continue;
      LOG("repairing l.shortdigest for %lld", static_cast<long long>(l.id));
      CHECK_RC(QPUT_VA(update_localpath_shortdigest_by_id, s, sd, l.id));
    }
    sqlite3_reset(stmt);
  }
  stmt = nullptr;
  CHECK_RC(QPUT_NA(delete_remotepath_files_wo_blobs, s));
  CHECK_RC(QPUT_NA(delete_localpath_files_wo_shortdigest, s));
  // Rows an older version left below a folder row it deleted have no path;
  // the next scan records whatever is on disk there afresh.
  CHECK_RC(state_remove_local_orphans_locked(s, &orphans, mp));
  if (orphans > 0) LOG("%d local rows below a folder row that is gone removed", orphans);
  CHECK_RC(state_remote_propagate_orphans_locked(s, mp));
  rv = 0;
exit:
  if (stmt) sqlite3_reset(stmt);
  return rv;
}

int state_rebuild_pathstate(state_t *s, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_rebuild_pathstate_locked(s, mp));
}

// ---- the dirtiness check ----

int state_check_anomalies_locked(state_t *s, apr_pool_t *mp) {
  int rv = 1, found = 0;
  apr_array_header_t *arr = nullptr;
  STATE_ASSERT_LOCKED(s);
  CHECK_PTR(arr = apr_array_make(mp, 100, sizeof(state_info_t *)));
  CHECK_RC(QMGET_NA(select_inconsistent_ldccp, arr, s, mp));
  if (arr->nelts > 0) LOG("Local Inconsistency: dirty child under clean parent");
  for (int k = 0; k < arr->nelts; k++)
    LOG("  l.pid: %lld", static_cast<long long>(APR_ARRAY_IDX(arr, k, state_info_t *)->id));
  found += arr->nelts;
  apr_array_clear(arr);
  CHECK_RC(QMGET_NA(select_inconsistent_rdccp, arr, s, mp));
  if (arr->nelts > 0) LOG("Remote Inconsistency: dirty child under clean parent");
  for (int k = 0; k < arr->nelts; k++)
    LOG("  r.pid: %lld", static_cast<long long>(APR_ARRAY_IDX(arr, k, state_info_t *)->id));
  found += arr->nelts;
  if (found > 0) {
    LOG("oops found inconsistency");
    goto exit;
  }
  rv = 0;
exit:
  return rv;
}

int state_check_anomalies(state_t *s, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_check_anomalies_locked(s, mp));
}

// ---- repair ----

int state_repair_anomalies(state_t *s, int *numerr, apr_pool_t *mp) {
  int rv = 1, count = 0, passes = STATE_REPAIR_PASSES - 1;
  state_info_t rmt, lcl;
  memset(&rmt, 0, sizeof rmt);
  memset(&lcl, 0, sizeof lcl);
  CHECK_RC(state_fetch_remote_info_by_id(s, s->defaults->rootsyncid, &rmt, mp));
  CHECK_RC(state_fetch_local_info(s, "", &lcl, mp));
  // A fixing pass marks what it finds dirty, and verification passes over
  // dirty items: a further pass finds only what keeps coming back.
  while (true) {
    count = 0;
    CHECK_RC(state_verify(s, "", &lcl, &rmt, 1, &count, 0, mp));
    if (passes-- <= 0 || count == 0) break;
  }
  CHECK_RC(state_remote_propagate_dirtyness(s, mp));
  CHECK_RC(state_local_propagate_dirtyness(s, mp));
  *numerr = count;
  rv = 0;
exit:
  return rv;
}
