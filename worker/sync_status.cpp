// What the sync worker reports of what it held back and left out: the
// delayed list, the excluded-items file and the over-full list.
#include <apr_strings.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "base/log.h"
#include "base/path.h"
#include "base/util.h"
#include "facade/guiutil.h"
#include "put/put_round.h"
#include "recon/recon_listing.h"
#include "recon/recon_reconcile.h"
#include "recon/recon_todo.h"
#include "state/state_remote.h"
#include "sync.h"

// Room of the list and what each line needs besides its path.
static const int SYNC_DELAYED_ROOM = TASKS_LIST_SIZE - 5;
static const int SYNC_DELAYED_RESERVE = 20;

// The line code and the path of an entry; 0 when the entry has no line.
static int sync_delayed_line(state_t *s, const state_postprocess_t &e, const char **path, int64_t *histid,
                             apr_pool_t *mp) {
  *path = nullptr;
  switch (e.action) {
    case PP_REMOTE_PAUSED:
    case PP_REMOTE_DELAY:
      if (state_fetch_remote_path_by_id(s, e.id, path, mp) != 0) *path = nullptr;
      return DELAYED_REMOTE;
    case PP_LOCAL_PAUSED:
    case PP_LOCAL_DELAY:
      if (state_fetch_local_path_by_id(s, e.id, path, mp) != 0) *path = nullptr;
      return DELAYED_LOCAL;
    case PP_REMOTE_FILE_INUSE: {
      state_info_t r;
      memset(&r, 0, sizeof r);
      if (state_fetch_remote_path_by_id(s, e.id, path, mp) != 0 || state_fetch_remote_info_by_id(s, e.id, &r, mp) != 0) {
        *path = nullptr;
        return DELAYED_REMOTE_INUSE;
      }
      *histid = SI_GET(&r, histid);
      return DELAYED_REMOTE_INUSE;
    }
    case PP_LOCAL_FILE_INUSE:
      if (state_fetch_local_path_by_id(s, e.id, path, mp) != 0) *path = nullptr;
      return SYNC_DELAYED_LOCAL_INUSE;
    case PP_DIR_LOCKED:
      if (state_fetch_local_path_by_id(s, e.id, path, mp) != 0) *path = nullptr;
      return DELAYED_DIR_LOCKED;
    case PP_DELETE_INUSE:
      *path = e.path;
      return DELAYED_DELETE_INUSE;
    case PP_DELETE_FAILED:
      *path = e.path;
      return DELAYED_DELETE_FAILED;
  }
  return 0;
}

int sync_note_paused_files(tasks_t *, state_t *s, apr_array_header_t *postprocess, tasks_status_t *status,
                           apr_pool_t *pool) {
  char list[TASKS_LIST_SIZE];
  int room = SYNC_DELAYED_ROOM, lines = 0;
  size_t used = 0;
  apr_pool_t *mp = nullptr;
  memset(list, 0, sizeof list);
  if (apr_pool_create(&mp, pool) != APR_SUCCESS) mp = nullptr;
  for (int k = 0; mp && postprocess && k < postprocess->nelts && lines < SYNC_DELAYED_LINES; k++) {
    const state_postprocess_t &e = APR_ARRAY_IDX(postprocess, k, state_postprocess_t);
    const char *path = nullptr;
    int64_t histid = 0;
    const int code = sync_delayed_line(s, e, &path, &histid, mp);
    const bool ownpath = code == DELAYED_DELETE_INUSE || code == DELAYED_DELETE_FAILED;
    if (!code || !path) continue;
    const int len = static_cast<int>(strlen(path));
    if (len + SYNC_DELAYED_RESERVE >= room) {
      // A carried path counts as reported, whether or not it fits.
      if (ownpath) lines++;
      continue;
    }
    char prefix[128];
    if (code == DELAYED_REMOTE_INUSE)
      snprintf(prefix, sizeof prefix, "%d:%lld#", code, static_cast<long long>(histid));
    else
      snprintf(prefix, sizeof prefix, "%d#", code);
    const int n = snprintf(list + used, sizeof list - used, "%s%s\n", prefix, path);
    used += static_cast<size_t>(n);
    room -= n;
    lines++;
  }
  if (mp) apr_pool_destroy(mp);
  if (status) memcpy(status->delayed, list, sizeof status->delayed);
  return 0;
}

// ---- the excluded-items file ----

// Whether a live remote row has path, a path this client cannot hold.
static bool sync_remote_unplaceable(state_t *s, const char *path, apr_pool_t *pool) {
  const char *slash = strrchr(path, '/');
  int live = 0;
  if (!s || state_path_fits(path, slash ? slash + 1 : path)) return false;
  return state_remote_path_is_live(s, path, &live, pool) == 0 && live;
}

// Whether path (relative to the sync folder) names an item there, link or
// not. A path the file system refuses (too long) names nothing.
static bool sync_item_there(const char *top, const char *path, apr_pool_t *pool) {
  struct stat st;
  const char *full = apr_pstrcat(pool, top, "/", path, nullptr);
  return full && lstat(full, &st) == 0;
}

// Whether the text of len bytes is list's entries, each ended by a NUL.
static bool sync_same_list(const char *text, apr_size_t len, const apr_array_header_t *list) {
  apr_size_t at = 0;
  for (int i = 0; i < list->nelts; i++) {
    const char *p = APR_ARRAY_IDX(list, i, const char *);
    const size_t n = strlen(p) + 1;
    if (len - at < n || memcmp(text + at, p, n) != 0) return false;
    at += n;
  }
  return at == len;
}

// Whether path is a regular file only its owner may read and write.
static bool sync_private_file(const char *path) {
  struct stat st;
  return lstat(path, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0777) == 0600;
}

// The excluded-items file: its path, and while it exists its text (len
// bytes, null when it does not) and its entries (const char*, into the text).
static int sync_read_excludeditems(const init_t *iv, const char **file, const char **text, apr_size_t *len,
                                   apr_array_header_t **entries, apr_pool_t *pool) {
  int rv = 1, exists = 0;
  const char *logdir = nullptr;
  apr_finfo_t finfo;
  char *buf = nullptr;
  *text = nullptr;
  *len = 0;
  CHECK_RC(path_logdir(&logdir, pool));
  CHECK_PTR(*file = apr_pstrcat(pool, logdir, "/", iv->defaults->excludeditemsfile, nullptr));
  CHECK_PTR(*entries = apr_array_make(pool, 16, sizeof(const char *)));
  CHECK_RC(util_path_exists(&exists, *file, &finfo, pool));
  if (!exists) return 0;
  CHECK_PTR(buf = static_cast<char *>(apr_pcalloc(pool, static_cast<apr_size_t>(finfo.size) + 10)));
  CHECK_RC(util_read_file(*file, buf, static_cast<apr_size_t>(finfo.size) + 10, len, 1, pool));
  for (apr_size_t at = 0; at < *len;) {
    const char *p = buf + at;
    const size_t n = strnlen(p, *len - at);
    at += n + 1;
    if (n > 0) APR_ARRAY_PUSH(*entries, const char *) = p;
  }
  *text = buf;
  rv = 0;
exit:
  return rv;
}

int sync_save_excludedpaths(init_t *iv, const apr_array_header_t *excludedpaths, int merge, apr_pool_t *pool) {
  int rv = 1;
  const char *file = nullptr, *old = nullptr;
  apr_array_header_t *list = nullptr, *earlier = nullptr;
  apr_size_t oldlen = 0;
  CHECK_PTR(iv);
  CHECK_PTR(iv->defaults);
  CHECK_PTR(list = apr_array_make(pool, excludedpaths ? excludedpaths->nelts + 16 : 16, sizeof(const char *)));
  for (int i = 0; excludedpaths && i < excludedpaths->nelts; i++) {
    const char *p = APR_ARRAY_IDX(excludedpaths, i, const char *);
    if (p) APR_ARRAY_PUSH(list, const char *) = p;
  }
  {
    // The remote items the walk left out, while the service still has them.
    apr_array_header_t *remote = nullptr;
    CHECK_RC(state_recon_leftout_paths(&remote, nullptr, pool));
    for (int i = 0; i < remote->nelts; i++) {
      const char *p = APR_ARRAY_IDX(remote, i, const char *);
      int live = 0;
      if (iv->state && state_remote_path_is_live(iv->state, p, &live, pool) == 0 && live)
        APR_ARRAY_PUSH(list, const char *) = p;
    }
  }
  if (iv->state) {
    // Links no longer followed stay listed while they are held.
    apr_array_header_t *held = nullptr;
    CHECK_RC(state_held_links(iv->state, &held, pool));
    for (int i = 0; i < held->nelts; i++) APR_ARRAY_PUSH(list, const char *) = APR_ARRAY_IDX(held, i, const char *);
  }
  // Earlier entries stay while the item they name is still there.
  CHECK_RC(sync_read_excludeditems(iv, &file, &old, &oldlen, &earlier, pool));
  for (int i = 0; i < earlier->nelts; i++) {
    const char *p = APR_ARRAY_IDX(earlier, i, const char *);
    int there = merge && sync_item_there(iv->defaults->sharedfolder, p, pool);
    // A remote item this client cannot hold stays listed after a restart
    // too, while the service has it: the walk does not visit it again.
    if (!there && sync_remote_unplaceable(iv->state, p, pool)) there = 1;
    // So does the loser of a name clash at the service, whose row the walk
    // forgot, until the loop has fetched it again (or it is gone there).
    if (!there && !sync_item_there(iv->defaults->sharedfolder, p, pool) && state_recon_is_clash_loser(p)) there = 1;
    if (there) APR_ARRAY_PUSH(list, const char *) = p;
  }
  {
    const char **elts = reinterpret_cast<const char **>(list->elts);
    // Case-blind, ties in byte order: byte-equal paths become neighbours.
    std::sort(elts, elts + list->nelts, [](const char *a, const char *b) {
      const int c = strcasecmp(a, b);
      return c != 0 ? c < 0 : strcmp(a, b) < 0;
    });
    int kept = 0;
    for (int i = 0; i < list->nelts; i++)
      if (kept == 0 || strcmp(elts[kept - 1], elts[i]) != 0) elts[kept++] = elts[i];
    list->nelts = kept;
  }
  // Every rescan of a folder ends here: a file that already says the same
  // and is private is not written again (a temporary file, a flush and a
  // rename each time).
  if (old && sync_same_list(old, oldlen, list) && sync_private_file(file)) {
    rv = 0;
    goto exit;
  }
  CHECK_RC(util_write_null_separated_file(file, list, pool));
  rv = 0;
exit:
  return rv;
}

// ---- the losers of name clashes at the service ----

// Whether a live remote child of folder pid has label: byte for byte
// (*same) or but for case (*twin).
static int sync_clash_kids(state_t *s, int64_t pid, const char *label, bool *same, bool *twin, apr_pool_t *pool) {
  int rv = 1;
  apr_array_header_t *kids = nullptr;
  *same = *twin = false;
  CHECK_PTR(kids = apr_array_make(pool, 16, sizeof(state_info_t *)));
  CHECK_RC(state_fetch_remote_kids(s, pid, kids, pool));
  for (int k = 0; k < kids->nelts; k++) {
    const state_info_t *c = APR_ARRAY_IDX(kids, k, state_info_t *);
    if (!c->label || c->filetype == SI_FILETYPE_NOTPRESENT || SI_GET(c, active) <= 0) continue;
    if (strcmp(c->label, label) == 0)
      *same = true;
    else if (util_utf8_strcasecmp(c->label, label) == 0)
      *twin = true;
  }
  rv = 0;
exit:
  return rv;
}

// Whether the local folder at the parent path of path holds an item of its
// name but for case: the winner, still here while its deletion or rename is
// on its way.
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
    *twin = c->label && c->filetype != SI_FILETYPE_NOTPRESENT && strcmp(c->label, label) != 0 &&
            util_utf8_strcasecmp(c->label, label) == 0;
  }
  rv = 0;
exit:
  return rv;
}

int sync_note_listed_clash_losers(init_t *iv, apr_pool_t *pool) {
  int rv = 1;
  const char *file = nullptr, *text = nullptr;
  apr_size_t len = 0;
  apr_array_header_t *listed = nullptr;
  CHECK_PTR(iv);
  CHECK_PTR(iv->defaults);
  if (!iv->state || !iv->defaults->excludeditemsfile[0]) return 0;
  CHECK_RC(sync_read_excludeditems(iv, &file, &text, &len, &listed, pool));
  for (int i = 0; i < listed->nelts; i++) {
    const char *p = APR_ARRAY_IDX(listed, i, const char *);
    const char *slash = strrchr(p, '/');
    const char *name = slash ? slash + 1 : p;
    const char *parent = slash ? apr_pstrndup(pool, p, static_cast<apr_size_t>(slash - p)) : "";
    state_info_t folder;
    bool same = false, twin = false;
    memset(&folder, 0, sizeof folder);
    if (sync_item_there(iv->defaults->sharedfolder, p, pool) || !parent || !*name || !state_path_fits(p, name))
      continue;
    if (state_fetch_remote_info(iv->state, parent, &folder, pool) != 0 || folder.filetype != SI_FILETYPE_DIR) continue;
    if (sync_clash_kids(iv->state, folder.id, name, &same, &twin, pool) != 0 || same) continue;
    state_recon_note_clash_loser(p, folder.id, name);
  }
  rv = 0;
exit:
  return rv;
}

// A failed fetch of a loser's folder is tried again after this long, not at
// every pass: the service may be down.
static const apr_interval_time_t SYNC_CLASH_RETRY = apr_time_from_sec(15);
static std::map<std::string, apr_time_t> SYNC_CLASH_NEXT_TRY;

int sync_release_clash_losers(init_t *iv, apr_pool_t *pool) {
  int rv = 1;
  apr_array_header_t *losers = nullptr;
  const apr_time_t now = SYNC_NOW();
  CHECK_PTR(iv);
  if (!iv->state) return 0;
  CHECK_RC(state_recon_clash_losers(&losers, pool));
  for (int k = 0; k < losers->nelts; k++) {
    const state_recon_clash_t &c = APR_ARRAY_IDX(losers, k, state_recon_clash_t);
    state_info_t folder;
    bool same = false, twin = false;
    int found = 0;
    memset(&folder, 0, sizeof folder);
    if (state_fetch_remote_info_by_id(iv->state, c.pid, &folder, pool) != 0 || folder.filetype != SI_FILETYPE_DIR) {
      LOG("the name clash of `%s` is over: its folder is gone", c.path);
      state_recon_release_clash_loser(c.path);
      continue;
    }
    CHECK_RC(sync_clash_kids(iv->state, c.pid, c.label, &same, &twin, pool));
    // Its own row is back (the walk judges a new clash afresh), or the
    // clash lasts.
    if (same) state_recon_release_clash_loser(c.path);
    if (same || twin) continue;
    // The winner's row is gone at the service but its item is still here:
    // the walk first applies what became of it.
    CHECK_RC(sync_clash_local_twin(iv->state, c.path, c.label, &twin, pool));
    if (twin) continue;
    auto retry = SYNC_CLASH_NEXT_TRY.find(c.path);
    if (retry != SYNC_CLASH_NEXT_TRY.end() && now < retry->second) continue;
    LOG("nothing has the name of `%s` any more: fetching its folder's items again", c.path);
    if (!iv->put || put_refetch_hidden(iv->put, c.pid, &found, pool) != 0) {
      LOG("fetching the items of `%s` failed (tried again in %d s)", c.path,
          static_cast<int>(apr_time_sec(SYNC_CLASH_RETRY)));
      SYNC_CLASH_NEXT_TRY[c.path] = now + SYNC_CLASH_RETRY;
      continue;
    }
    LOG("fetched %d items below the folder of `%s`", found, c.path);
    SYNC_CLASH_NEXT_TRY.erase(c.path);
    state_recon_release_clash_loser(c.path);
  }
  rv = 0;
exit:
  return rv;
}

int sync_remove_log_leftovers(init_t *iv, apr_pool_t *pool) {
  int rv = 1;
  const char *logdir = nullptr;
  CHECK_RC(path_logdir(&logdir, pool));
  if (iv->defaults->excludeditemsfile[0])
    CHECK_RC(util_remove_write_leftovers(logdir, iv->defaults->excludeditemsfile, 0, nullptr, pool));
  if (iv->defaults->messagefile[0])
    CHECK_RC(util_remove_write_leftovers(logdir, iv->defaults->messagefile, apr_time_from_sec(60), nullptr, pool));
  rv = 0;
exit:
  return rv;
}

// ---- the over-full list ----

int check_overfull_dirs_exist(tasks_status_t *status, apr_pool_t *pool) {
  int rv = 1;
  apr_array_header_t *gone = nullptr;
  if (!status) return 0;
  char *list = status->overfulldirs;
  const char *end = list + sizeof status->overfulldirs;
  CHECK_PTR(gone = apr_array_make(pool, 8, sizeof(const char *)));
  // The whole list is checked before anything changes, so a malformed one
  // stays as it is.
  for (const char *p = list; p < end && *p;) {
    const char *hash = static_cast<const char *>(memchr(p, '#', strnlen(p, static_cast<size_t>(end - p))));
    if (!hash) break;
    const char *nl = static_cast<const char *>(memchr(hash, '\n', strnlen(hash, static_cast<size_t>(end - hash))));
    if (!nl) {
      LOG("shm.overfulldirs is poorly formatted!");
      goto exit;
    }
    p = nl + 1;
  }
  // Each line is one folder: the text after its first "#".
  for (const char *p = list; p < end && *p;) {
    const char *hash = static_cast<const char *>(memchr(p, '#', strnlen(p, static_cast<size_t>(end - p))));
    if (!hash) break;
    const char *nl = static_cast<const char *>(memchr(hash, '\n', strnlen(hash, static_cast<size_t>(end - hash))));
    const char *dir = apr_pstrndup(pool, hash + 1, static_cast<apr_size_t>(nl - hash - 1));
    int exists = 0;
    CHECK_PTR(dir);
    CHECK_RC(guiutil_path_exists_in_sync_folder(&exists, dir));
    if (!exists) APR_ARRAY_PUSH(gone, const char *) = dir;
    p = nl + 1;
  }
  if (gone->nelts) guiutil_remove_underfull_dirs(gone, pool);
  rv = 0;
exit:
  return rv;
}
