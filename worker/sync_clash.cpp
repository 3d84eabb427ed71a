// The losers of name clashes at the service: their record by remote id, the
// checks before each walk and the fetch of a loser's own subtree.
#include "sync_clash.h"

#include <apr_strings.h>

#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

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
  std::string label, path;
  apr_time_t nexttry;  // 0: no failed fetch
};

// By the loser's remote id; an entry whose id is not known yet (taken from
// the excluded-items file) has a key below 0 of its own.
struct sync_clash_record_t {
  std::map<int64_t, sync_clash_entry_t> losers;
  int64_t unknown = 0;  // the last key given to an entry without an id
  uint64_t generation = 0;
  // The paths of entries dropped since the excluded-items file last took
  // them, with the generation each was dropped in.
  std::map<std::string, uint64_t> released;
};

std::mutex SYNC_CLASH_MTX;
sync_clash_record_t SYNC_CLASH;

// Drops the entry of key; whether there was one.
bool sync_clash_drop_locked(int64_t key) {
  auto e = SYNC_CLASH.losers.find(key);
  if (e == SYNC_CLASH.losers.end()) return false;
  SYNC_CLASH.generation++;
  SYNC_CLASH.released[e->second.path] = SYNC_CLASH.generation;
  SYNC_CLASH.losers.erase(e);
  return true;
}

}  // namespace

int sync_clash_load(state_t *s, apr_pool_t *pool) {
  int rv = 1;
  apr_array_header_t *rows = nullptr;
  std::set<int64_t> recorded;
  if (!s) return 0;
  CHECK_PTR(rows = apr_array_make(pool, 8, sizeof(state_info_t *)));
  CHECK_RC(state_fetch_clash_losers(s, rows, pool));
  {
    std::lock_guard<std::mutex> g(SYNC_CLASH_MTX);
    for (int k = 0; k < rows->nelts; k++) {
      const state_info_t *r = APR_ARRAY_IDX(rows, k, state_info_t *);
      const std::string path = r->fullpath ? r->fullpath : "";
      recorded.insert(r->id);
      auto known = SYNC_CLASH.losers.find(r->id);
      if (known != SYNC_CLASH.losers.end() && known->second.path == path) continue;
      // An entry of its path whose id was not known is this one.
      for (auto e = SYNC_CLASH.losers.begin(); e != SYNC_CLASH.losers.end();)
        e = e->first < 0 && e->second.path == path ? SYNC_CLASH.losers.erase(e) : std::next(e);
      SYNC_CLASH.losers[r->id] = {r->pid, r->label ? r->label : "", path, 0};
      SYNC_CLASH.generation++;
      LOG("`%s` (id %lld) is listed: the loser of a name clash", path.c_str(), static_cast<long long>(r->id));
    }
    // An entry by id that the record no longer holds: its item is gone at
    // the service.
    std::vector<int64_t> gone;
    for (const auto &[key, e] : SYNC_CLASH.losers)
      if (key > 0 && !recorded.count(key)) gone.push_back(key);
    for (int64_t key : gone) {
      LOG("the listed `%s` (id %lld) is gone at the service", SYNC_CLASH.losers[key].path.c_str(),
          static_cast<long long>(key));
      sync_clash_drop_locked(key);
    }
  }
  rv = 0;
exit:
  return rv;
}

int sync_clash_losers(apr_array_header_t **losers, uint64_t *generation, apr_pool_t *pool) {
  int rv = 1;
  std::lock_guard<std::mutex> g(SYNC_CLASH_MTX);
  CHECK_PTR(*losers = apr_array_make(pool, static_cast<int>(SYNC_CLASH.losers.size()) + 1,
                                     sizeof(sync_clash_loser_t)));
  for (const auto &[key, e] : SYNC_CLASH.losers) {
    sync_clash_loser_t c = {key > 0 ? key : 0, e.pid, nullptr, nullptr};
    CHECK_PTR(c.label = apr_pstrdup(pool, e.label.c_str()));
    CHECK_PTR(c.path = apr_pstrdup(pool, e.path.c_str()));
    APR_ARRAY_PUSH(*losers, sync_clash_loser_t) = c;
  }
  if (generation) *generation = SYNC_CLASH.generation;
  rv = 0;
exit:
  return rv;
}

int sync_clash_released(apr_array_header_t **paths, uint64_t *generation, apr_pool_t *pool) {
  int rv = 1;
  std::lock_guard<std::mutex> g(SYNC_CLASH_MTX);
  CHECK_PTR(*paths = apr_array_make(pool, static_cast<int>(SYNC_CLASH.released.size()) + 1, sizeof(const char *)));
  for (const auto &r : SYNC_CLASH.released) {
    const char *p = nullptr;
    CHECK_PTR(p = apr_pstrdup(pool, r.first.c_str()));
    APR_ARRAY_PUSH(*paths, const char *) = p;
  }
  *generation = SYNC_CLASH.generation;
  rv = 0;
exit:
  return rv;
}

void sync_clash_released_saved(uint64_t generation) {
  std::lock_guard<std::mutex> g(SYNC_CLASH_MTX);
  for (auto r = SYNC_CLASH.released.begin(); r != SYNC_CLASH.released.end();)
    r = r->second <= generation ? SYNC_CLASH.released.erase(r) : std::next(r);
}

void sync_clash_forget(void) {
  std::lock_guard<std::mutex> g(SYNC_CLASH_MTX);
  SYNC_CLASH.losers.clear();
  SYNC_CLASH.released.clear();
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
// deletion or rename is on its way. A new item made here under a name that
// no row of the remote folder pid has (live or deleted) is no winner: it
// meets the loser once that comes.
static int sync_clash_local_twin(state_t *s, const char *path, const char *label, int64_t pid, bool *twin,
                                 apr_pool_t *pool) {
  int rv = 1;
  const char *slash = strrchr(path, '/');
  const char *parent = slash ? apr_pstrndup(pool, path, static_cast<apr_size_t>(slash - path)) : "";
  apr_array_header_t *kids = nullptr, *rkids = nullptr;
  state_info_t folder;
  *twin = false;
  memset(&folder, 0, sizeof folder);
  CHECK_PTR(parent);
  if (state_fetch_local_info(s, parent, &folder, pool) != 0) return 0;  // no such folder here
  CHECK_PTR(kids = apr_array_make(pool, 16, sizeof(state_info_t *)));
  CHECK_RC(state_fetch_local_kids(s, folder.id, kids, pool));
  for (int k = 0; k < kids->nelts && !*twin; k++) {
    const state_info_t *c = APR_ARRAY_IDX(kids, k, state_info_t *);
    if (!c->label || c->filetype == SI_FILETYPE_NOTPRESENT || util_utf8_strcasecmp(c->label, label) != 0) continue;
    if (SI_GET(c, dirty) == 0) {
      *twin = true;
      break;
    }
    if (!rkids) {
      CHECK_PTR(rkids = apr_array_make(pool, 16, sizeof(state_info_t *)));
      CHECK_RC(state_fetch_remote_kids(s, pid, rkids, pool));
    }
    for (int j = 0; j < rkids->nelts && !*twin; j++) {
      const state_info_t *r = APR_ARRAY_IDX(rkids, j, state_info_t *);
      *twin = r->label && strcmp(r->label, c->label) == 0;
    }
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
  const apr_time_t now = SYNC_NOW();
  std::vector<std::pair<int64_t, sync_clash_entry_t>> losers;
  std::set<int64_t> folders;  // fetched whole in this pass
  CHECK_PTR(iv);
  if (!iv->state) return 0;
  {
    std::lock_guard<std::mutex> g(SYNC_CLASH_MTX);
    losers.assign(SYNC_CLASH.losers.begin(), SYNC_CLASH.losers.end());
  }
  for (const auto &[key, c] : losers) {
    const int64_t id = key > 0 ? key : 0;
    const char *path = c.path.c_str(), *label = c.label.c_str();
    bool own = false, folder = false, twin = false, release = false;
    int found = 0;
    if (now < c.nexttry) continue;
    CHECK_RC(sync_clash_shown(iv->state, id, c.pid, &own, &folder, pool));
    if (own) {
      // Changed at the service (renamed, moved, edited, deleted): the walk
      // judges it afresh. The rows below it, which no page brought again,
      // come with it.
      CHECK_RC(state_mark_remote_tree_dirty(iv->state, id, pool));
      CHECK_RC(state_remote_propagate_dirtyness(iv->state, pool));
    }
    if (own || !folder) {
      LOG("the listed `%s` (id %lld) leaves the list: %s", path, static_cast<long long>(id),
          own ? "its own row is back" : "its folder is gone");
      release = true;
    } else if (id > 0) {
      CHECK_RC(sync_clash_remote_twin(iv->state, c.pid, label, &twin, pool));
      // The winner's row is gone at the service but its item may still be
      // here: the walk first applies what became of it.
      if (!twin) CHECK_RC(sync_clash_local_twin(iv->state, path, label, c.pid, &twin, pool));
      if (twin) continue;
      LOG("nothing has the name of `%s` any more: fetching its item (id %lld) again", path,
          static_cast<long long>(id));
    } else if (folders.count(c.pid)) {
      release = true;
    } else {
      LOG("the listed `%s` may be left out of a name clash: fetching its folder's hidden items", path);
    }
    if (!release) {
      if (!iv->put || sync_clash_fetch(iv->put, id > 0 ? id : c.pid, &found, pool) != 0) {
        LOG("fetching the items of `%s` failed (tried again in %d s)", path, SYNC_CLASH_RETRY_SECONDS);
        std::lock_guard<std::mutex> g(SYNC_CLASH_MTX);
        auto e = SYNC_CLASH.losers.find(key);
        if (e != SYNC_CLASH.losers.end()) e->second.nexttry = now + apr_time_from_sec(SYNC_CLASH_RETRY_SECONDS);
        continue;
      }
      LOG("fetched %d items for `%s`", found, path);
      if (id == 0) folders.insert(c.pid);
    }
    // Its record goes first: the entry is dropped only once no start can
    // bring it back.
    if (key > 0) CHECK_RC(state_drop_clash_loser(iv->state, key, pool));
    std::lock_guard<std::mutex> g(SYNC_CLASH_MTX);
    sync_clash_drop_locked(key);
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
    if (!parent || !*name || !state_path_fits(p, name) || !util_is_utf8(name) || !util_is_utf8_normalized(name))
      continue;
    for (int h = 0; h < held->nelts && !link; h++) link = strcmp(APR_ARRAY_IDX(held, h, const char *), p) == 0;
    if (link) continue;
    if (state_fetch_remote_info(iv->state, parent, &folder, pool) != 0 || folder.filetype != SI_FILETYPE_DIR) continue;
    // Not here and without a live row of its name: the loser of a clash of
    // its name but for case. Here, with a live row of exactly its name: the
    // loser of a clash of byte for byte the same name, its winner placed.
    // Any other entry names an item left out here, not at the service.
    if (state_fetch_active_remote_by_pid_and_label(iv->state, folder.id, name, &own, &exists, pool) != 0) continue;
    if (sync_item_there(iv->defaults->sharedfolder, p, pool) != (exists != 0)) continue;
    std::lock_guard<std::mutex> g(SYNC_CLASH_MTX);
    bool known = false;
    for (const auto &e : SYNC_CLASH.losers) known = known || e.second.path == p;
    if (known) continue;
    SYNC_CLASH.losers[--SYNC_CLASH.unknown] = {folder.id, name, p, 0};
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
