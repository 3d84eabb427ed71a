// The watcher's event thread: changed folders of the sync folder, from the
// platform's inotify stream, into the change table.
#include "watcher_local.h"

#include <apr_time.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/util_name.h"
#include "sync.h"

namespace {

// Folders the scans never enter are not watched: the cache folder (downloads
// land there first) and the user's excluded names.
int watcher_skip(void *info, const char *relpath, const char *name) {
  const watcher_t *w = static_cast<const watcher_t *>(info);
  if (strcmp(relpath, SYNC_CACHE_DIR_NAME) == 0) return 1;
  const global_options_t *o = w->defaults;
  return o && util_search_patterns(o->excludepatterns, name) && !util_search_patterns(o->includepatterns, name);
}

// One batch of changed folders: each path that lies below a root becomes
// the root's prefix followed by the path below it, without the trailing "/"
// (the root itself is ""). Names on Linux tell case apart, so the root must
// match exactly.
void watcher_callback(void *info, size_t count, const char *const *paths, const unsigned *flags) {
  watcher_t *w = static_cast<watcher_t *>(info);
  std::vector<std::string> keys;
  std::vector<int> recursive;
  for (size_t i = 0; i < count; i++) {
    for (int r = 0; r < WATCHER_MAX_ROOTS && w->watch[r].realpath; r++) {
      const char *root = w->watch[r].realpath;
      const size_t len = strlen(root);
      if (strncmp(paths[i], root, len) != 0 || paths[i][len] != '/') continue;
      std::string key = std::string(w->watch[r].prefix) + (paths[i] + len + 1);
      if (!key.empty() && key.back() == '/') key.pop_back();
      keys.push_back(std::move(key));
      recursive.push_back((flags[i] & PLATFORM_INOTIFY_RESCAN) != 0);
    }
  }
  if (keys.empty()) return;
  std::vector<const char *> ptrs;
  for (const auto &k : keys) ptrs.push_back(k.c_str());
  if (watcher_record_changes(w, ptrs.data(), recursive.data(), static_cast<int>(ptrs.size())) != 0)
    LOG("%s failed (0x%x)", "watcher_record_changes(w, keys, recursive, count)", 1);
}

}  // namespace

int watcher_local_open(watcher_t *watcher, platform_inotify_t **stream, apr_pool_t *pool) {
  int rv = 1, folders = 0;
  const char *roots[WATCHER_MAX_ROOTS + 1] = {nullptr};
  const apr_time_t start = apr_time_now();
  platform_inotify_opts_t opts;
  memset(&opts, 0, sizeof opts);
  opts.latency = WATCHER_LATENCY;
  opts.follow_links = !(watcher->defaults && watcher->defaults->skipsymlinks);
  opts.batch = watcher_callback;
  opts.skip = watcher_skip;
  opts.info = watcher;
  for (int i = 0; i < WATCHER_MAX_ROOTS && watcher->watch[i].realpath; i++) roots[i] = watcher->watch[i].realpath;
  CHECK_RC(platform_inotify_open(stream, roots, &opts, &folders, pool));
  LOG("watching %d folders (%.3fs)", folders, static_cast<double>(apr_time_now() - start) / 1e6);
  rv = 0;
exit:
  return rv;
}

void *APR_THREAD_FUNC watcher_local_loop(apr_thread_t *thread, void *data) {
  (void)thread;
  watcher_t *w = static_cast<watcher_t *>(data);
  // The stream was opened before the thread started; it lives as long as
  // the process.
  if (w->stream && platform_inotify_run(w->stream) != 0) LOG("%s failed (0x%x)", "platform_inotify_run(w->stream)", 1);
  return nullptr;
}
