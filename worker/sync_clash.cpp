// The losers of name clashes at the service: their record by remote id, the
// checks before each walk and the fetch of a loser's own subtree.
#include "sync_clash.h"

#include <apr_strings.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "base/log.h"
#include "base/util_name.h"
#include "net/api.h"
#include "put/put_reply.h"
#include "put/put_round.h"
#include "recon/recon_exclusions.h"
#include "recon/recon_listing.h"
#include "recon/recon_propagate.h"
#include "recon/recon_reconcile.h"
#include "recon/recon_subtree.h"
#include "recon/recon_walk.h"
#include "state/state_remote.h"
#include "state/state_rows.h"
#include "sync.h"

namespace {

struct sync_clash_entry_t {
  int64_t pid;
  std::string label;
  apr_time_t nexttry;  // 0: no failed fetch
};

// By path: one loser a path. Its id is kept beside it (0: not known yet).
struct sync_clash_record_t {
  std::map<std::string, std::pair<int64_t, sync_clash_entry_t>> bypath;
  uint64_t generation = 0;
};

std::mutex SYNC_CLASH_MTX;
sync_clash_record_t SYNC_CLASH;

// Drops the entry of path; whether there was one.
bool sync_clash_drop_locked(const std::string &path) {
  if (SYNC_CLASH.bypath.erase(path) == 0) return false;
  SYNC_CLASH.generation++;
  return true;
}

// The path of the entry of id, or "".
std::string sync_clash_path_of_locked(int64_t id) {
  for (const auto &[path, e] : SYNC_CLASH.bypath)
    if (e.first == id) return path;
  return "";
}

}  // namespace

int sync_clash_take_notes(apr_pool_t *pool) {
  int rv = 1;
  apr_array_header_t *notes = nullptr;
  CHECK_RC(state_recon_take_forgotten(&notes, pool));
  {
    std::lock_guard<std::mutex> g(SYNC_CLASH_MTX);
    for (int k = 0; k < notes->nelts; k++) {
      const state_recon_forgotten_t &n = APR_ARRAY_IDX(notes, k, state_recon_forgotten_t);
      const std::string known = sync_clash_path_of_locked(n.id);
      if (n.filetype == SI_FILETYPE_NOTPRESENT) {
        // Its item is gone at the service: the list loses it.
        if (!known.empty() && sync_clash_drop_locked(known))
          LOG("the listed `%s` (id %lld) is gone at the service", known.c_str(), static_cast<long long>(n.id));
        continue;
      }
      if (known == n.path) continue;
      if (!known.empty()) sync_clash_drop_locked(known);
      SYNC_CLASH.bypath[n.path] = {n.id, {n.pid, n.label, 0}};
      SYNC_CLASH.generation++;
    }
  }
  rv = 0;
exit:
  return rv;
}

int sync_clash_losers(apr_array_header_t **losers, uint64_t *generation, apr_pool_t *pool) {
  int rv = 1;
  std::lock_guard<std::mutex> g(SYNC_CLASH_MTX);
  CHECK_PTR(*losers = apr_array_make(pool, static_cast<int>(SYNC_CLASH.bypath.size()) + 1,
                                     sizeof(sync_clash_loser_t)));
  for (const auto &[path, e] : SYNC_CLASH.bypath) {
    sync_clash_loser_t c = {e.first, e.second.pid, nullptr, nullptr};
    CHECK_PTR(c.label = apr_pstrdup(pool, e.second.label.c_str()));
    CHECK_PTR(c.path = apr_pstrdup(pool, path.c_str()));
    APR_ARRAY_PUSH(*losers, sync_clash_loser_t) = c;
  }
  if (generation) *generation = SYNC_CLASH.generation;
  rv = 0;
exit:
  return rv;
}

void sync_clash_forget(void) {
  std::lock_guard<std::mutex> g(SYNC_CLASH_MTX);
  SYNC_CLASH.bypath.clear();
  SYNC_CLASH.generation++;
}

// ---- the checks before a walk ----

// Whether a live remote child of folder pid has label but for case (or
// byte for byte): the clash lasts.
static int sync_clash_remote_twin(state_t *s, int64_t pid, const char *label, bool *twin, apr_pool_t *pool) {
  int rv = 1;
  apr_array_header_t *kids = nullptr;
  *twin = false;
  CHECK_PTR(kids = apr_array_make(pool, 16, sizeof(state_info_t *)));
  CHECK_RC(state_fetch_remote_kids(s, pid, kids, pool));
  for (int k = 0; k < kids->nelts && !*twin; k++) {
    const state_info_t *c = APR_ARRAY_IDX(kids, k, state_info_t *);
    *twin = c->label && c->filetype != SI_FILETYPE_NOTPRESENT && SI_GET(c, active) > 0 &&
            util_utf8_strcasecmp(c->label, label) == 0;
  }
  rv = 0;
exit:
  return rv;
}

// Whether the local folder at the parent path of path holds an item of its
// name but for case (or byte for byte): the winner, still here while its
// deletion or rename is on its way.
static int sync_clash_local_twin(state_t *s, const char *path, const char *label, bool *twin, apr_pool_t *pool) {
  int rv = 1;
  const char *slash = strrchr(path, '/');
  const char *parent = slash ? apr_pstrndup(pool, path, static_cast<apr_size_t>(slash - path)) : "";
  apr_array_header_t *kids = nullptr;
  state_info_t folder;
  *twin = false;
  memset(&folder, 0, sizeof folder);
  CHECK_PTR(parent);
  if (state_fetch_local_info(s, parent, &folder, pool) != 0) return 0;  // no such folder here
  CHECK_PTR(kids = apr_array_make(pool, 16, sizeof(state_info_t *)));
  CHECK_RC(state_fetch_local_kids(s, folder.id, kids, pool));
  for (int k = 0; k < kids->nelts && !*twin; k++) {
    const state_info_t *c = APR_ARRAY_IDX(kids, k, state_info_t *);
    *twin = c->label && c->filetype != SI_FILETYPE_NOTPRESENT && util_utf8_strcasecmp(c->label, label) == 0;
  }
  rv = 0;
exit:
  return rv;
}

// Which of id and pid the walk sees (a row stored on a path).
static int sync_clash_shown(state_t *s, int64_t id, int64_t pid, bool *own, bool *folder, apr_pool_t *pool) {
  int rv = 1;
  apr_array_header_t *ids = nullptr, *hidden = nullptr;
  CHECK_PTR(ids = apr_array_make(pool, 2, sizeof(int64_t)));
  CHECK_PTR(hidden = apr_array_make(pool, 2, sizeof(int64_t)));
  APR_ARRAY_PUSH(ids, int64_t) = pid;
  if (id > 0) APR_ARRAY_PUSH(ids, int64_t) = id;
  CHECK_RC(state_remote_ids_hidden(s, ids, hidden, pool));
  *own = id > 0;
  *folder = true;
  for (int k = 0; k < hidden->nelts; k++) {
    const int64_t h = APR_ARRAY_IDX(hidden, k, int64_t);
    if (h == pid) *folder = false;
    if (h == id) *own = false;
  }
  rv = 0;
exit:
  return rv;
}

int sync_clash_release(init_t *iv, apr_pool_t *pool) {
  int rv = 1;
  apr_array_header_t *losers = nullptr;
  const apr_time_t now = SYNC_NOW();
  CHECK_PTR(iv);
  if (!iv->state) return 0;
  CHECK_RC(sync_clash_losers(&losers, nullptr, pool));
  for (int k = 0; k < losers->nelts; k++) {
    const sync_clash_loser_t &c = APR_ARRAY_IDX(losers, k, sync_clash_loser_t);
    const long long id = static_cast<long long>(c.id);
    bool own = false, folder = false, twin = false;
    int found = 0;
    {
      std::lock_guard<std::mutex> g(SYNC_CLASH_MTX);
      auto e = SYNC_CLASH.bypath.find(c.path);
      if (e == SYNC_CLASH.bypath.end() || e->second.first != c.id) continue;
      if (now < e->second.second.nexttry) continue;
    }
    CHECK_RC(sync_clash_shown(iv->state, c.id, c.pid, &own, &folder, pool));
    if (own) {
      // Changed at the service (renamed, moved, edited, deleted): the walk
      // judges it afresh. The rows below it, which no page brought again,
      // come with it.
      CHECK_RC(state_mark_remote_tree_dirty(iv->state, c.id, pool));
      CHECK_RC(state_remote_propagate_dirtyness(iv->state, pool));
    }
    if (own || !folder) {
      LOG("the listed `%s` (id %lld) leaves the list: %s", c.path, id,
          own ? "its own row is back" : "its folder is gone");
      std::lock_guard<std::mutex> g(SYNC_CLASH_MTX);
      sync_clash_drop_locked(c.path);
      continue;
    }
    if (c.id > 0) {
      CHECK_RC(sync_clash_remote_twin(iv->state, c.pid, c.label, &twin, pool));
      // The winner's row is gone at the service but its item may still be
      // here: the walk first applies what became of it.
      if (!twin) CHECK_RC(sync_clash_local_twin(iv->state, c.path, c.label, &twin, pool));
      if (twin) continue;
      LOG("nothing has the name of `%s` any more: fetching its item (id %lld) again", c.path, id);
    } else {
      LOG("the listed `%s` may be left out of a name clash: fetching its folder's hidden items", c.path);
    }
    if (!iv->put || sync_clash_fetch(iv->put, c.id > 0 ? c.id : c.pid, &found, pool) != 0) {
      LOG("fetching the items of `%s` failed (tried again in %d s)", c.path, SYNC_CLASH_RETRY_SECONDS);
      std::lock_guard<std::mutex> g(SYNC_CLASH_MTX);
      auto e = SYNC_CLASH.bypath.find(c.path);
      if (e != SYNC_CLASH.bypath.end()) e->second.second.nexttry = now + apr_time_from_sec(SYNC_CLASH_RETRY_SECONDS);
      continue;
    }
    LOG("fetched %d items for `%s`", found, c.path);
    std::lock_guard<std::mutex> g(SYNC_CLASH_MTX);
    sync_clash_drop_locked(c.path);
  }
  rv = 0;
exit:
  return rv;
}

// ---- the start ----

int sync_clash_note_listed(init_t *iv, apr_pool_t *pool) {
  int rv = 1;
  const char *file = nullptr, *text = nullptr;
  apr_size_t len = 0;
  apr_array_header_t *listed = nullptr, *held = nullptr;
  CHECK_PTR(iv);
  CHECK_PTR(iv->defaults);
  if (!iv->state || !iv->defaults->excludeditemsfile[0]) return 0;
  CHECK_RC(sync_read_excludeditems(iv, &file, &text, &len, &listed, pool));
  CHECK_RC(state_held_links(iv->state, &held, pool));
  for (int i = 0; i < listed->nelts; i++) {
    const char *p = APR_ARRAY_IDX(listed, i, const char *);
    const char *slash = strrchr(p, '/');
    const char *name = slash ? slash + 1 : p;
    const char *parent = slash ? apr_pstrndup(pool, p, static_cast<apr_size_t>(slash - p)) : "";
    state_info_t folder, own;
    int exists = 0;
    bool link = false;
    memset(&folder, 0, sizeof folder);
    memset(&own, 0, sizeof own);
    if (!parent || !*name || !state_path_fits(p, name) || !util_is_utf8_normalized(name)) continue;
    for (int h = 0; h < held->nelts && !link; h++) link = strcmp(APR_ARRAY_IDX(held, h, const char *), p) == 0;
    if (link) continue;
    if (state_fetch_remote_info(iv->state, parent, &folder, pool) != 0 || folder.filetype != SI_FILETYPE_DIR) continue;
    // Not here and no live row of its name: the loser of a clash of its
    // name but for case. Here beside a live row of exactly its name: the
    // winner of a clash of byte for byte the same name placed here. Either
    // other way it is an item left out here, not there.
    if (state_fetch_active_remote_by_pid_and_label(iv->state, folder.id, name, &own, &exists, pool) != 0) continue;
    if (sync_item_there(iv->defaults->sharedfolder, p, pool) != (exists != 0)) continue;
    std::lock_guard<std::mutex> g(SYNC_CLASH_MTX);
    if (SYNC_CLASH.bypath.count(p)) continue;
    SYNC_CLASH.bypath[p] = {0, {folder.id, name, 0}};
    SYNC_CLASH.generation++;
  }
  rv = 0;
exit:
  return rv;
}

// ---- the fetch ----

// Keeps of a page the live entries whose rows the walk does not see, and
// the blobs they use; *kept is their count.
static int sync_clash_keep_hidden(put_t *put, put_resp_t *r, int *kept, apr_pool_t *mp) {
  int rv = 1, n = 0, b = 0;
  apr_array_header_t *ids = nullptr, *hidden = nullptr;
  CHECK_PTR(ids = apr_array_make(mp, r->_num_entries + 1, sizeof(int64_t)));
  CHECK_PTR(hidden = apr_array_make(mp, 8, sizeof(int64_t)));
  for (int k = 0; k < r->_num_entries; k++)
    if (r->entries[k].active > 0) APR_ARRAY_PUSH(ids, int64_t) = r->entries[k].sync_id;
  CHECK_RC(state_remote_ids_hidden(put->state, ids, hidden, mp));
  // Both lists keep the page's order.
  for (int k = 0, h = 0; k < r->_num_entries && h < hidden->nelts; k++)
    if (r->entries[k].active > 0 && r->entries[k].sync_id == APR_ARRAY_IDX(hidden, h, int64_t)) {
      r->entries[n++] = r->entries[k];
      h++;
    }
  r->_num_entries = n;
  for (int k = 0; k < r->_num_blobs; k++) {
    bool used = false;
    for (int j = 0; j < n && !used; j++) used = r->entries[j].blob_id == r->blobs[k].blob_id;
    if (used) r->blobs[b++] = r->blobs[k];
  }
  r->_num_blobs = b;
  *kept = n;
  rv = 0;
exit:
  return rv;
}

int sync_clash_fetch(put_t *put, int64_t root, int *found, apr_pool_t *mp) {
  int rv = 1, done = 0, emptycount = 0, maxpages = SYNC_CLASH_FETCH_MAX_PAGES;
  int64_t lasthistid = 0;
  const int32_t fetchlimit = put->defaults->putfetchlimit;
  const char *url = nullptr;
  apr_pool_t *submp = nullptr;
  cJSON *outjs = nullptr;
  put_sharekey_cache_t *cache = nullptr;
  int32_t netbufsize = 0;

  *found = 0;
  if (put_page_bufsize(put, &netbufsize) != 0) goto exit;
  CHECK_PTR(cache = static_cast<put_sharekey_cache_t *>(apr_pcalloc(mp, sizeof(put_sharekey_cache_t))));
  CHECK_RC(util_api_url(&url, "dumpdir", put->defaults, mp));
  CHECK_APR(apr_pool_create(&submp, mp));
  while (maxpages-- > 0 && !done) {
    put_resp_t *r = nullptr;
    int kept = 0;
    CHECK_RC(put_page_fetch(put, url, root, lasthistid, netbufsize, nullptr, nullptr, &outjs, &r, submp));
    if (r->error_code != 0) {
      log_set_errcode(LOG_ERRCLASS_NET, LOG_ERRSUB_API, r->error_code);
      LOG("unexpected error code %d", r->error_code);
      goto exit;
    }
    if (put_page_next(r, fetchlimit, &lasthistid, &emptycount, &done) != 0) goto exit;
    CHECK_RC(sync_clash_keep_hidden(put, r, &kept, submp));
    if (kept > 0) CHECK_RC(put_apply_page(put, r, cache, submp));
    *found += kept;
    cJSON_Delete(outjs);
    outjs = nullptr;
    apr_pool_clear(submp);
  }
  if (!done) {
    LOG("the subtree of remote id %lld did not end within %d pages", static_cast<long long>(root),
        SYNC_CLASH_FETCH_MAX_PAGES);
    goto exit;
  }
  if (*found > 0) {
    CHECK_RC(state_fix_remote_pathcrc(put->state, mp));
    CHECK_RC(state_fix_remote_exclusions(put->state, mp));
    CHECK_RC(state_remote_propagate_dirtyness(put->state, mp));
    CHECK_RC(state_remote_propagate_orphans(put->state, mp));
  }
  rv = 0;
exit:
  cJSON_Delete(outjs);
  if (submp) apr_pool_destroy(submp);
  return rv;
}
