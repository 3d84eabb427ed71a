// What the sync worker reports of what it held back and left out: the
// delayed list, the excluded-items file and the over-full list.
#include <apr_strings.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <map>
#include <string>

#include "base/log.h"
#include "base/path.h"
#include "base/util.h"
#include "base/util_name.h"
#include "facade/guiutil.h"
#include "recon/recon_listing.h"
#include "recon/recon_reconcile.h"
#include "recon/recon_todo.h"
#include "state/state_remote.h"
#include "sync.h"
#include "sync_clash.h"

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

// ---- the remote items the walk left out ----

static std::mutex SYNC_LEFTOUT_MTX;
// Each listed path with the remote item's id (0 when not known).
static std::map<std::string, int64_t> SYNC_LEFTOUT;
static uint64_t SYNC_LEFTOUT_GEN = 0;

void sync_leftout_take(const apr_array_header_t *todo) {
  std::lock_guard<std::mutex> g(SYNC_LEFTOUT_MTX);
  for (int k = 0; todo && k < todo->nelts; k++) {
    const state_postprocess_t &e = APR_ARRAY_IDX(todo, k, state_postprocess_t);
    if (!e.path) continue;
    if (e.action == PP_LEFTOUT) {
      auto [at, added] = SYNC_LEFTOUT.emplace(e.path, e.id);
      if (added || (e.id != 0 && at->second != e.id)) SYNC_LEFTOUT_GEN++;
      if (e.id != 0) at->second = e.id;
    }
    // The deletion of an item unlists its path only while no other item
    // left out there since (content put back under its old name) holds it.
    // The list is written again either way: a path listed before a start
    // is known only to the file.
    if (e.action == PP_LEFTOUT_GONE) {
      auto at = SYNC_LEFTOUT.find(e.path);
      if (at != SYNC_LEFTOUT.end() && (e.id == 0 || at->second == 0 || at->second == e.id)) SYNC_LEFTOUT.erase(at);
      SYNC_LEFTOUT_GEN++;
    }
  }
}

int sync_leftout_paths(apr_array_header_t **paths, uint64_t *generation, apr_pool_t *pool) {
  int rv = 1;
  std::lock_guard<std::mutex> g(SYNC_LEFTOUT_MTX);
  CHECK_PTR(*paths = apr_array_make(pool, static_cast<int>(SYNC_LEFTOUT.size()) + 1, sizeof(const char *)));
  for (const auto &[p, id] : SYNC_LEFTOUT) {
    const char *copy = nullptr;
    CHECK_PTR(copy = apr_pstrdup(pool, p.c_str()));
    APR_ARRAY_PUSH(*paths, const char *) = copy;
  }
  if (generation) *generation = SYNC_LEFTOUT_GEN;
  rv = 0;
exit:
  return rv;
}

void sync_leftout_forget(void) {
  std::lock_guard<std::mutex> g(SYNC_LEFTOUT_MTX);
  SYNC_LEFTOUT.clear();
  SYNC_LEFTOUT_GEN++;
}

// ---- the excluded-items file ----

// Whether a live remote row has path, a path this client cannot hold: too
// long or too deep, or its name not in NFC.
static bool sync_remote_unplaceable(state_t *s, const char *path, apr_pool_t *pool) {
  const char *slash = strrchr(path, '/');
  const char *name = slash ? slash + 1 : path;
  int live = 0;
  if (!s || (state_path_fits(path, name) && util_is_utf8_normalized(name))) return false;
  return state_remote_path_is_live(s, path, &live, pool) == 0 && live;
}

bool sync_item_there(const char *top, const char *path, apr_pool_t *pool) {
  struct stat st;
  const char *full = apr_pstrcat(pool, top, "/", path, nullptr);
  return full && lstat(full, &st) == 0;
}

// Whether path is folder or below it ("" holds every path).
static bool sync_path_below(const char *path, const char *folder) {
  const size_t n = strlen(folder);
  return n == 0 || (strncmp(path, folder, n) == 0 && (path[n] == '/' || path[n] == '\0'));
}

// Whether path is an entry of folder itself ("" the sync folder).
static bool sync_path_in(const char *path, const char *folder) {
  const char *slash = strrchr(path, '/');
  const size_t n = slash ? static_cast<size_t>(slash - path) : 0;
  return strlen(folder) == n && strncmp(path, folder, n) == 0;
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

int sync_read_excludeditems(const init_t *iv, const char **file, const char **text, apr_size_t *len,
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

int sync_save_excludedpaths(init_t *iv, const apr_array_header_t *excludedpaths, const char *rescanned, int whole,
                            apr_pool_t *pool) {
  int rv = 1;
  apr_array_header_t *released = nullptr;
  uint64_t releasedgen = 0;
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
    CHECK_RC(sync_leftout_paths(&remote, nullptr, pool));
    for (int i = 0; i < remote->nelts; i++) {
      const char *p = APR_ARRAY_IDX(remote, i, const char *);
      int live = 0;
      if (iv->state && state_remote_path_is_live(iv->state, p, &live, pool) == 0 && live)
        APR_ARRAY_PUSH(list, const char *) = p;
    }
  }
  {
    // The losers of name clashes at the service, while they are losers.
    apr_array_header_t *losers = nullptr;
    CHECK_RC(sync_clash_losers(&losers, nullptr, pool));
    for (int i = 0; i < losers->nelts; i++)
      APR_ARRAY_PUSH(list, const char *) = APR_ARRAY_IDX(losers, i, sync_clash_loser_t).path;
  }
  if (iv->state) {
    // Links no longer followed stay listed while they are held.
    apr_array_header_t *held = nullptr;
    CHECK_RC(state_held_links(iv->state, &held, pool));
    for (int i = 0; i < held->nelts; i++) APR_ARRAY_PUSH(list, const char *) = APR_ARRAY_IDX(held, i, const char *);
  }
  // Earlier entries stay while the item they name is still there, unless
  // the rescan looked again at it, or it is a clash loser placed since.
  CHECK_RC(sync_clash_released(&released, &releasedgen, pool));
  CHECK_RC(sync_read_excludeditems(iv, &file, &old, &oldlen, &earlier, pool));
  for (int i = 0; i < earlier->nelts; i++) {
    const char *p = APR_ARRAY_IDX(earlier, i, const char *);
    bool gone = rescanned && (whole ? sync_path_below(p, rescanned) : sync_path_in(p, rescanned));
    for (int r = 0; r < released->nelts && !gone; r++) gone = strcmp(APR_ARRAY_IDX(released, r, const char *), p) == 0;
    int there = !gone && sync_item_there(iv->defaults->sharedfolder, p, pool);
    // A remote item this client cannot hold stays listed after a restart
    // too, while the service has it: the walk does not visit it again.
    if (!there && sync_remote_unplaceable(iv->state, p, pool)) there = 1;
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
    sync_clash_released_saved(releasedgen);
    rv = 0;
    goto exit;
  }
  CHECK_RC(util_write_null_separated_file(file, list, pool));
  sync_clash_released_saved(releasedgen);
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
