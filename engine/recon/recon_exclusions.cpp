// Exclusion marks of the remote table from the web root and the selective
// sync lists.
#include "recon/recon_exclusions.h"

#include <cstring>

#include "base/log.h"
#include "recon/recon_propagate.h"

// Sets mark on the remote row of each path of a list option (NUL-separated
// entries ending with an empty one, within size bytes). A path without a
// row is skipped; so is one whose lookup fails (the lookup logged it).
static int state_mark_list_locked(state_t *s, const char *list, size_t size, int64_t mark, apr_pool_t *mp) {
  int rv = 1;
  apr_pool_t *sub = nullptr;
  const char *end = list + size;
  CHECK_APR(apr_pool_create(&sub, mp));
  for (const char *path = list; path < end && *path; path += strnlen(path, end - path) + 1) {
    state_info_t info;
    memset(&info, 0, sizeof info);
    apr_pool_clear(sub);
    // An entry cut by the end of the field is no path.
    if (strnlen(path, end - path) == static_cast<size_t>(end - path)) break;
    if (state_fetch_remote_info_locked(s, path, &info, sub) != 0) continue;
    CHECK_RC(QPUT_VA(update_remotepath_set_exclusion_by_id, s, mark, SI_GET(&info, id)));
  }
  rv = 0;
exit:
  if (sub) apr_pool_destroy(sub);
  return rv;
}

int state_fix_remote_exclusions_locked(state_t *s, apr_pool_t *mp) {
  int rv = 1, limited = 0;
  const global_options_t *o = s->defaults;
  STATE_ASSERT_LOCKED(s);
  // Without a web root (websyncid 0) the mark would land on row 0, the
  // parent of the sync root, and spread over the whole tree.
  if (o->websyncid > 0) CHECK_RC(QPUT_VA(update_remotepath_set_exclusion_by_id, s, SI_EXCLUDED, o->websyncid));
  CHECK_RC(state_mark_list_locked(s, o->selsyncexcpaths, sizeof o->selsyncexcpaths, SI_EXCLUDED, mp));
  CHECK_RC(state_mark_list_locked(s, o->selsyncincpaths, sizeof o->selsyncincpaths, SI_INCLUDED, mp));
  // The positive marks first, to the bottom; then the negative ones, which
  // only find the unmarked rows below included folders.
  CHECK_RC(state_repeat_statement_locked(s, state_update_remotepath_spread_positive_exclusions_indexed,
                                         "QPUT_NA(update_remotepath_spread_positive_exclusions_indexed, s)",
                                         STATE_PROPAGATE_REPEATS, &limited));
  if (limited) LOG("spread_positive_exclusions may not have completed");
  CHECK_RC(state_repeat_statement_locked(s, state_update_remotepath_spread_negative_exclusions_indexed,
                                         "QPUT_NA(update_remotepath_spread_negative_exclusions_indexed, s)",
                                         STATE_PROPAGATE_REPEATS, &limited));
  if (limited) LOG("spread_negative_exclusions may not have completed");
  CHECK_RC(QPUT_NA(update_remotepath_mark_all_excluded_dirty_indexed, s));
  rv = 0;
exit:
  return rv;
}

int state_fix_remote_exclusions(state_t *s, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_fix_remote_exclusions_locked(s, mp));
}

int state_reset_remote_exclusions_locked(state_t *s, apr_pool_t *mp) {
  int rv = 1;
  STATE_ASSERT_LOCKED(s);
  CHECK_RC(QPUT_NA(update_remotepath_wipeout_all_exclusions, s));
  CHECK_RC(state_fix_remote_exclusions_locked(s, mp));
  rv = 0;
exit:
  return rv;
}

int state_reset_remote_exclusions(state_t *s, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_reset_remote_exclusions_locked(s, mp));
}
