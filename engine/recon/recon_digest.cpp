// Digest maintenance: marking files without a cache row, hashing them with
// no lock held, saving the digests that still belong to the listed version.
#include "recon/recon_digest.h"

#include <apr_strings.h>
#include <apr_time.h>

#include <cstdio>
#include <cstring>

#include "base/log.h"
#include "base/util.h"
#include "recon/recon_listing.h"

int state_mark_items_wo_digest_locked(state_t *s, apr_array_header_t *items, apr_pool_t *) {
  STATE_ASSERT_LOCKED(s);
  for (int k = 0; k < items->nelts; k++) {
    state_rebuild_todo_t *t = APR_ARRAY_IDX(items, k, state_rebuild_todo_t *);
    if (t->finfo.filetype != APR_REG) continue;
    const state_file_identity_t key = state_file_identity(&t->finfo);
    state_select_digestcache_by_attrib_resp_t r;
    // A failed lookup is taken for a missing row: the file is hashed.
    if (QGET_VA(select_digestcache_by_attrib, &r, s, key.device, key.inode, key.mtime, key.size) != 0)
      t->needdigest = 1;
  }
  return 0;
}

int state_mark_items_wo_digest(state_t *s, apr_array_header_t *items, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_mark_items_wo_digest_locked(s, items, mp));
}

// True when a stat taken after hashing still shows the listed version.
static bool state_same_version(const apr_finfo_t *listed, const apr_finfo_t *now) {
  const state_file_identity_t a = state_file_identity(listed), b = state_file_identity(now);
  return a.device == b.device && a.inode == b.inode && a.mtime == b.mtime && a.size == b.size;
}

int state_recalc_digests(state_t *s, apr_array_header_t *items, apr_pool_t *mp) {
  const apr_time_t t0 = apr_time_now();
  for (int k = 0; k < items->nelts; k++) {
    state_rebuild_todo_t *t = APR_ARRAY_IDX(items, k, state_rebuild_todo_t *);
    if (!t->needdigest) continue;
    LOG_IF(VERBOSE_STATE, "calculating digest of file `%s/%s`", t->dir, t->label);
    if (s->taskstatus)
      snprintf(s->taskstatus->indexlocal.msg1, sizeof s->taskstatus->indexlocal.msg1, "digest %d/%d: %s%s", k,
               items->nelts, t->dir, t->label);
    // A path longer than the listing lists is not hashed (nor logged).
    if (strlen(t->dir) + 1 + strlen(t->label) > STATE_PLACE_PATH_MAX) continue;
    const char *path = *t->dir ? apr_pstrcat(mp, t->dir, "/", t->label, nullptr) : t->label;
    const char *digest = nullptr;
    apr_finfo_t after;
    if (util_file_digest_stat(&digest, &after, path, mp) != 0) continue;  // logged; stays marked
    if (!state_same_version(&t->finfo, &after)) {
      LOG("`%s` changed while it was hashed: no digest kept", path);
      continue;
    }
    t->digest = digest;
    t->needdigest = 0;
  }
  state_record_usage(s, "state_recalc_digests", apr_time_now() - t0, 0);
  return 0;
}

int state_save_digests_locked(state_t *s, apr_array_header_t *items, apr_pool_t *) {
  STATE_ASSERT_LOCKED(s);
  for (int k = 0; k < items->nelts; k++) {
    const state_rebuild_todo_t *t = APR_ARRAY_IDX(items, k, state_rebuild_todo_t *);
    if (!t->digest) continue;
    const state_file_identity_t key = state_file_identity(&t->finfo);
    // A row that cannot be stored only means the file is hashed again.
    QPUT_VA(insert_digestcache, s, key.device, key.inode, key.mtime, key.size, t->digest);
  }
  return 0;
}

int state_save_digests(state_t *s, apr_array_header_t *items, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_save_digests_locked(s, items, mp));
}
