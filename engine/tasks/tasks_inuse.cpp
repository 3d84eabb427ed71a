// Files in use: before the engine removes, replaces or moves a file of the
// sync folder it asks whether any process holds that file open.
//
// What holds:
// - A file is known by device and inode, so every name of an open file (a
//   hard link too) counts as in use.
// - A snapshot keeps every open file of the machine, however many: a file
//   left out of it would count as free and could be replaced under an
//   editor that holds it.
// - A single check takes its own snapshot; a graft takes one snapshot when
//   its first check needs it and answers all its checks from it, so removing
//   a folder of many files scans /proc once, not once per file.
// - Snapshots live in the pool they were made in; tasks->openfiles is null
//   again when that pool goes.
#include <apr_strings.h>

#include <new>
#include <unordered_set>

#include "base/log.h"
#include "base/util.h"
#include "openfiles.h"
#include "platform.h"
#include "state/state_local.h"
#include "tasks/tasks.h"

namespace {

struct tasks_fileid_t {
  int64_t device;
  int64_t inode;
  bool operator==(const tasks_fileid_t &o) const { return device == o.device && inode == o.inode; }
};

struct tasks_fileid_hash {
  size_t operator()(const tasks_fileid_t &k) const {
    uint64_t h = static_cast<uint64_t>(k.inode) * 0x9E3779B97F4A7C15ULL;
    return static_cast<size_t>(h ^ (static_cast<uint64_t>(k.device) + (h >> 29)));
  }
};

// Oldest systems that answer the question at all; every system here does.
const int TASKS_INUSE_MIN_OS = 101000;

}  // namespace

struct tasks_openfiles_t {
  tasks_t *tasks;
  std::unordered_set<tasks_fileid_t, tasks_fileid_hash> ids;
};

static apr_status_t tasks_openfiles_cleanup(void *data) {
  tasks_openfiles_t *o = static_cast<tasks_openfiles_t *>(data);
  if (o->tasks->openfiles == o) o->tasks->openfiles = nullptr;
  o->~tasks_openfiles_t();
  return APR_SUCCESS;
}

static int tasks_openfiles_add(void *ctx, const apr_finfo_t *finfo) {
  tasks_openfiles_t *o = static_cast<tasks_openfiles_t *>(ctx);
  const state_file_identity_t k = state_file_identity(finfo);
  try {
    o->ids.insert({k.device, k.inode});
  } catch (const std::bad_alloc &) {
    LOG("out of memory while listing open files");
    return 1;
  }
  return 0;
}

int tasks_refresh_openfile_list(tasks_t *tasks, apr_pool_t *mp) {
  int rv = 1;
  void *mem = nullptr;
  tasks_openfiles_t *o = nullptr;
  tasks->openfiles = nullptr;
  CHECK_PTR(mem = apr_palloc(mp, sizeof(tasks_openfiles_t)));
  o = new (mem) tasks_openfiles_t();
  o->tasks = tasks;
  apr_pool_cleanup_register(mp, o, tasks_openfiles_cleanup, apr_pool_cleanup_null);
  CHECK_RC(platform_openfiles_scan(o, tasks_openfiles_add, mp));
  tasks->openfiles = o;
  rv = 0;
exit:
  return rv;
}

int tasks_confirm_not_inuse(tasks_t *tasks, const char *file, apr_pool_t *mp) {
  int rv = 2, exists = 0;
  apr_finfo_t finfo;
  state_file_identity_t k;
  bool inuse = false;
  // A failed test counts as absent: nothing there can be in use.
  if (util_path_exists(&exists, file, nullptr, mp) != 0 || !exists) return 0;
  CHECK_RC(util_stat(&finfo, file, APR_FINFO_DEV | APR_FINFO_INODE, mp));
  if (!tasks->openfiles) {
    LOG("no list of open files to check `%s` against", file);
    goto exit;
  }
  k = state_file_identity(&finfo);
  inuse = tasks->openfiles->ids.count({k.device, k.inode}) != 0;
  LOG_IF(VERBOSE_STATE, "`%s` is %s use", file, inuse ? "in" : "not in");
  rv = inuse ? 1 : 0;
exit:
  return rv;
}

int tasks_file_inuse(tasks_t *tasks, const char *path, apr_pool_t *mp) {
  int rv = 2;
  apr_pool_t *sub = nullptr;
  const char *base = nullptr;
  if (tasks->defaults->skipfileinuse) return 0;
  base = strrchr(path, '/');
  base = base ? base + 1 : path;
  if (util_search_patterns(tasks->defaults->excludepatterns, base) || platform_os_version() < TASKS_INUSE_MIN_OS) {
    LOG_IF(VERBOSE_STATE, "Skipping file-in-use check. `%s`", path);
    return 0;
  }
  if (tasks->openfiles_hold) {
    // The graft's snapshot, taken by its first check.
    if (!tasks->openfiles) CHECK_RC(tasks_refresh_openfile_list(tasks, tasks->openfiles_hold));
    rv = tasks_confirm_not_inuse(tasks, path, mp);
    goto exit;
  }
  CHECK_APR(apr_pool_create(&sub, mp));
  CHECK_RC(tasks_refresh_openfile_list(tasks, sub));
  rv = tasks_confirm_not_inuse(tasks, path, mp);
exit:
  if (sub) apr_pool_destroy(sub);  // drops the snapshot
  return rv;
}

int tasks_inuse_hold(tasks_t *tasks, apr_pool_t *mp) {
  apr_pool_t *pool = nullptr;
  if (tasks->openfiles_hold) return 0;  // an outer graft holds it
  // Without a pool of its own every check takes a snapshot: slower, still right.
  if (apr_pool_create(&pool, mp) != APR_SUCCESS) return 0;
  tasks->openfiles = nullptr;
  tasks->openfiles_hold = pool;
  return 1;
}

void tasks_inuse_release(tasks_t *tasks, int held) {
  if (!held || !tasks->openfiles_hold) return;
  apr_pool_t *pool = tasks->openfiles_hold;
  tasks->openfiles_hold = nullptr;
  apr_pool_destroy(pool);  // drops the snapshot and clears tasks->openfiles
}
