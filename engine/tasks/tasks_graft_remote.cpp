// The remote graft: where the client writes into the user's folder. It
// creates folders, places files whose content it has at hand (the trash
// store, a fresh download, another local copy), removes local items whose
// remote item is gone, and asks for downloads. The state tables are not
// changed here: the outcome goes onto the round's todo list, applied after
// the walk. The one exception is the dirty mark that forces the upload of a
// file the service does not hold.
//
// What holds:
// - Before a local file is replaced or removed it goes into the trash store
//   under its digest, unless the service does not hold that content: then
//   it stays, and its row is marked dirty so that it is uploaded. Only
//   system files ("desktop.ini", ".DS_Store", ...) are removed outright.
// - A file that some process holds open is left alone and reported.
// - Placing never replaces: content goes into place by a rename that fails
//   when an entry appeared at the path, and such an entry is kept.
// - Placed files and created folders get the user's umask.
// - No path outside the sync folder is written: a remote path that is
//   absolute or has an empty, "." or ".." piece is refused, and a removal
//   never follows a symbolic link out of the folder it removes.
// - Everything runs on the sync loop's thread; all in-use checks of one
//   graft share one snapshot of the open files.
#include <apr_strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "base/util.h"
#include "base/util_digest.h"
#include "platform.h"
#include "recon/recon_listing.h"
#include "recon/recon_todo.h"
#include "state/state_local.h"
#include "state/state_remote.h"
#include "state/state_share.h"
#include "tasks/tasks.h"
#include "transfer/cache.h"

int (*TASKS_FILE_DIGEST)(const char **digest, const char *path, apr_pool_t *mp) = util_file_digest;
void (*TASKS_GRAFT_TEST_HOOK)(const char *path) = nullptr;

namespace {

// Removed instead of saved: the desktop's own bookkeeping files.
const char *const TASKS_SYSTEM_FILES[] = {"desktop.ini", "thumbs.db", ".ds_store", ".zelvoinfo", ".orvaneinfo",
                                          "icon\r", nullptr};

const int TASKS_LOCAL_COPIES = 50;
const int TASKS_BLOBS = 10;

bool tasks_is_system_file(const char *base) {
  for (const char *const *n = TASKS_SYSTEM_FILES; *n; n++)
    if (strcasecmp(base, *n) == 0) return true;
  return false;
}

const char *tasks_basename(const char *path) {
  const char *s = strrchr(path, '/');
  return s ? s + 1 : path;
}

// Fields of the placeholder records may be unset: read them as 0 or "".
template <typename T>
int64_t tasks_i64(const state_info_t *i, T state_info_t::*f, uint64_t mask) {
  return i && (i->setflags & mask) ? static_cast<int64_t>(i->*f) : 0;
}
#define TASKS_I64(i, field) tasks_i64((i), &state_info_t::field, SI_MASK(field))
const char *tasks_text(const state_info_t *i, const char *state_info_t::*f, uint64_t mask) {
  return i && (i->setflags & mask) && i->*f ? i->*f : "";
}
#define TASKS_TEXT(i, field) tasks_text((i), &state_info_t::field, SI_MASK(field))

// A path built from remote names must stay inside the sync folder.
bool tasks_remote_path_ok(const char *path) {
  if (!path || !*path || *path == '/') return false;
  for (const char *p = path;;) {
    const char *e = strchr(p, '/');
    size_t n = e ? static_cast<size_t>(e - p) : strlen(p);
    if (n == 0 || (n == 1 && p[0] == '.') || (n == 2 && p[0] == '.' && p[1] == '.')) return false;
    if (!e) return true;
    p = e + 1;
  }
}

// The mode a new file or folder gets from the user's umask.
mode_t tasks_umask_mode(unsigned full) { return static_cast<mode_t>(full & ~platform_umask()); }

struct tasks_inuse_guard {
  tasks_t *t;
  int held;
  tasks_inuse_guard(tasks_t *tasks, apr_pool_t *mp) : t(tasks), held(tasks_inuse_hold(tasks, mp)) {}
  ~tasks_inuse_guard() { tasks_inuse_release(t, held); }
};

// Whether path, below the folder root being removed, passes through a
// symbolic link: the walk follows links, the removal must not. Entries of one
// folder come one after another, so the last answer is kept.
int tasks_below_link(tasks_delctx_t *c, const char *path, apr_pool_t *mp) {
  const char *parent = nullptr;
  if (util_parent_path(&parent, path, mp) != 0) return -1;
  if (c->lastparent && strcmp(c->lastparent, parent) == 0) return c->lastlinked;
  size_t rootlen = strlen(c->root);
  int linked = 0;
  // Each piece from the first below the root down to the parent.
  for (size_t i = rootlen + 1; i <= strlen(parent); i++) {
    if (parent[i] != '/' && parent[i] != '\0') continue;
    char *prefix = apr_pstrndup(mp, parent, i);
    struct stat st;
    if (lstat(prefix, &st) != 0 || S_ISLNK(st.st_mode)) {
      linked = 1;
      break;
    }
  }
  c->lastparent = apr_pstrdup(c->pool, parent);
  c->lastlinked = linked;
  return linked;
}

}  // namespace

// ---- digests and the backed-up check ----

int tasks_quick_digest(tasks_t *tasks, const char **digest, const state_info_t *li, const apr_finfo_t *finfo,
                       const char *path, apr_pool_t *mp) {
  const apr_int32_t wanted = APR_FINFO_MTIME | APR_FINFO_SIZE | APR_FINFO_INODE | APR_FINFO_DEV;
  int rv = 1, exists = 0;
  apr_finfo_t own;
  state_file_identity_t have;
  const char *cached = nullptr, *known = nullptr, *computed = nullptr;
  int64_t lid = TASKS_I64(li, id), lmtime = 0, lsize = 0, linode = 0, ldevice = 0;
  apr_time_t t0;
  if (!finfo) {
    CHECK_RC(util_path_exists(&exists, path, nullptr, mp));
    if (!exists) return 2;
    CHECK_RC(util_stat(&own, path, wanted, mp));
    finfo = &own;
  }
  if (!util_cmp_valid_stat_info(wanted, finfo)) goto exit;
  have = state_file_identity(finfo);
  if (*TASKS_TEXT(li, digest)) {
    known = li->digest;
    lmtime = TASKS_I64(li, mtime);
    lsize = TASKS_I64(li, size);
    linode = TASKS_I64(li, inode);
    ldevice = TASKS_I64(li, device);
  } else if (state_fetch_digest_by_finfo(tasks->state, &cached, finfo, mp) == 0 && cached && *cached) {
    // The digest cache is keyed by the very identity it is compared with.
    known = cached;
    lmtime = have.mtime;
    lsize = have.size;
    linode = have.inode;
    ldevice = have.device;
  }
  if (known && lmtime == have.mtime && lsize == have.size && linode == have.inode && ldevice == have.device) {
    CHECK_PTR(*digest = apr_pstrdup(mp, known));
    LOG_IF(VERBOSE_STATE, "using cached value of digest (%s) for `%s` ", known, path);
    rv = 0;
    goto exit;
  }
  t0 = apr_time_now();
  CHECK_RC(TASKS_FILE_DIGEST(&computed, path, mp));
  LOG_IF(VERBOSE_STATE,
         "using non-cached value of digest for path `%s` (lid=%lld actual=%s, time=%.3fs)\nmtime=%lld,%lld\n"
         "size= %lld,%lld\ninode=%lld,%lld\ndev=  %lld,%lld\n",
         path, static_cast<long long>(lid), computed, static_cast<double>(apr_time_now() - t0) / 1e6,
         static_cast<long long>(lmtime), static_cast<long long>(have.mtime), static_cast<long long>(lsize),
         static_cast<long long>(have.size), static_cast<long long>(linode), static_cast<long long>(have.inode),
         static_cast<long long>(ldevice), static_cast<long long>(have.device));
  *digest = computed;
  rv = 0;
exit:
  return rv;
}

int tasks_confirm_backedup(tasks_t *tasks, const char *digest, const char *path, apr_pool_t *mp) {
  int rv = 2;
  apr_array_header_t *blobs = nullptr;
  state_info_t info;
  memset(&info, 0, sizeof info);
  CHECK_PTR(blobs = apr_array_make(mp, TASKS_BLOBS, sizeof(state_info_t *)));
  CHECK_RC(state_fetch_blobs_by_digest(tasks->state, blobs, digest, mp));
  if (blobs->nelts > 0) return 0;
  if (state_fetch_local_info(tasks->state, path, &info, mp) == 0) {
    if (TASKS_I64(&info, dirty) == 0) {
      LOG_IF(VERBOSE_STATE, "marking `%s` dirty to force backup", path);
      CHECK_RC(state_update_local_dirty_by_id(tasks->state, SI_GET(&info, id), 1, mp));
    }
  } else {
    LOG("could not find `%s` in local during confirm backup check", path);
  }
  LOG("path `%s` (%s) is not backedup", path, digest);
  rv = 1;
exit:
  return rv;
}

// ---- finding and placing content ----

int tasks_locate_replacement(tasks_t *tasks, const char **replacement, int32_t *candel, const char *digest,
                             apr_pool_t *mp) {
  int rv = 1;
  const char *found = nullptr;
  int32_t c = 0;
  apr_array_header_t *copies = nullptr;
  *replacement = nullptr;
  *candel = 0;
  LOG_IF(VERBOSE_STATE, "checking for cachefile with digest %s", digest);
  CHECK_RC(tasks->calls.cache_locate(tasks->cache, &found, &c, digest, mp));
  if (found) {
    LOG_IF(VERBOSE_STATE, "cachefile `%s` found candel=%d", found, c);
    *replacement = found;
    *candel = c;
    return 0;
  }
  LOG_IF(VERBOSE_STATE, "checking for other file with digest %s", digest);
  CHECK_PTR(copies = apr_array_make(mp, TASKS_LOCAL_COPIES, sizeof(state_info_t *)));
  CHECK_RC(state_fetch_local_by_digest(tasks->state, digest, copies, mp));
  for (int k = 0; k < copies->nelts && k < TASKS_LOCAL_COPIES; k++) {
    const state_info_t *row = APR_ARRAY_IDX(copies, k, const state_info_t *);
    const char *path = TASKS_TEXT(row, fullpath), *d = nullptr;
    if (!*path || tasks_quick_digest(tasks, &d, row, nullptr, path, mp) != 0 || strcasecmp(d, digest) != 0) continue;
    found = path;
    c = static_cast<int32_t>(TASKS_I64(row, candelete));
    break;
  }
  if (!found) return 0;
  switch (tasks_file_inuse(tasks, found, mp)) {
    case 0:
      break;
    case 1:
      LOG_IF(VERBOSE_STATE, "File is in use `%s`", found);
      c = 0;  // still good as a source, but copied
      break;
    default:
      LOG("ERROR IN tasks_file_inuse");
      goto exit;
  }
  LOG_IF(VERBOSE_STATE, "found identical file `%s` (candel %d)", found, c);
  *replacement = found;
  *candel = c;
  rv = 0;
exit:
  return rv;
}

// Across file systems: a copy under a temporary name beside the target,
// flushed, then renamed without replacing; the source goes only after that.
static int tasks_place_across_devices(const char *src, const char *dst, const state_info_t *ri, apr_pool_t *mp) {
  int rv = 1, r = 0;
  const char *dir = nullptr, *tmp = nullptr;
  apr_file_t *fd = nullptr;
  bool have_tmp = false;
  CHECK_RC(util_parent_path(&dir, dst, mp));
  {
    char *templ = apr_psprintf(mp, "%s%s.%s.XXXXXX", dir, *dir ? "/" : "", tasks_basename(dst));
    CHECK_APR(apr_file_mktemp(&fd, templ, APR_FOPEN_CREATE | APR_FOPEN_WRITE | APR_FOPEN_EXCL, mp));
    tmp = templ;
  }
  have_tmp = true;
  CHECK_APR(apr_file_close(fd));
  fd = nullptr;
  CHECK_RC(util_simple_file_copy(src, tmp, mp));
  if (chmod(tmp, tasks_umask_mode(0666)) != 0) LOG_ERRSTR("cannot set the mode of `%s`", tmp);
  if (ri && SI_VALID(ri, mtime)) apr_file_mtime_set(tmp, ri->mtime, mp);
  CHECK_RC(util_path_sync(tmp));
  r = util_rename_noreplace(tmp, dst, mp);
  if (r == 2) LOG("`%s` appeared while its content was being placed", dst);
  if (r != 0) goto exit;
  have_tmp = false;
  util_parent_sync(dst, mp);
  CHECK_RC(util_file_remove(src, mp));
  rv = 0;
exit:
  if (fd) apr_file_close(fd);
  if (have_tmp) apr_file_remove(tmp, mp);
  return rv;
}

int tasks_move_restored_file(tasks_t *tasks, const state_info_t *ri, const char *srcfile, const char *dstfile,
                             int copy, apr_pool_t *mp) {
  int rv = 1, r = 0;
  const char *tmp = nullptr, *dir = nullptr;
  struct stat ss, ds;
  if (copy) {
    CHECK_RC(cache_tmpfile(tasks->cache, &tmp, mp));
    CHECK_RC(util_simple_file_copy(srcfile, tmp, mp));
    srcfile = tmp;
  }
  // The cache keeps its files private; the placed file is the user's.
  if (chmod(srcfile, tasks_umask_mode(0666)) != 0) LOG_ERRSTR("cannot set the mode of `%s`", srcfile);
  if (ri && SI_VALID(ri, mtime)) apr_file_mtime_set(srcfile, ri->mtime, mp);
  CHECK_RC(util_parent_path(&dir, dstfile, mp));
  if (stat(srcfile, &ss) == 0 && stat(*dir ? dir : ".", &ds) == 0 && ss.st_dev != ds.st_dev) {
    CHECK_RC(tasks_place_across_devices(srcfile, dstfile, ri, mp));
    tmp = nullptr;  // consumed
    rv = 0;
    goto exit;
  }
  r = util_rename_noreplace(srcfile, dstfile, mp);
  if (r == 2) LOG("`%s` appeared while its content was being placed; it stays", dstfile);
  if (r != 0) goto exit;
  tmp = nullptr;
  rv = 0;
exit:
  if (tmp) apr_file_remove(tmp, mp);
  return rv;
}

int tasks_replace_file(tasks_t *tasks, const state_info_t *ri, const char *oldfile, const char *newfile, int copy,
                       int *notbackup, apr_pool_t *mp) {
  int rv = 1, exists = 0;
  const char *base = tasks_basename(oldfile), *digest = nullptr;
  LOG_IF(VERBOSE_STATE, "want to replace `%s` with `%s` copy=%d", oldfile, newfile ? newfile : "", copy);
  *notbackup = 0;
  CHECK_RC(util_path_exists(&exists, oldfile, nullptr, mp));
  if (!exists) {
    LOG_IF(VERBOSE_STATE, "file `%s` does not exists", oldfile);
  } else if (tasks_is_system_file(base)) {
    LOG_IF(VERBOSE_STATE, "file `%s` exists", oldfile);
    LOG_IF(VERBOSE_STATE, "removing exclude file `%s`", oldfile);
    util_file_remove(oldfile, mp);
    util_dir_remove(oldfile, mp);
  } else {
    LOG_IF(VERBOSE_STATE, "file `%s` exists", oldfile);
    LOG_IF(VERBOSE_STATE, "saving `%s` into trash", oldfile);
    CHECK_RC(tasks_quick_digest(tasks, &digest, nullptr, nullptr, oldfile, mp));
    // A name the sync leaves out was never uploaded: nothing to wait for.
    if (!util_search_patterns(tasks->defaults->excludepatterns, base)) {
      int r = tasks_confirm_backedup(tasks, digest, oldfile, mp);
      if (r == 1) {
        *notbackup = 1;
        LOG("The file is not backed up.");
      }
      // A check that failed is no answer: the caller tries again later.
      if (r != 0) goto exit;
    }
    CHECK_RC(cache_move_into(tasks->cache, oldfile, digest, mp));
  }
  if (!newfile) return 0;
  if (TASKS_GRAFT_TEST_HOOK) TASKS_GRAFT_TEST_HOOK(oldfile);
  CHECK_RC(tasks_move_restored_file(tasks, ri, newfile, oldfile, copy, mp));
  if (tasks->status) tasks_recent_add(tasks->status, oldfile, apr_time_now());
  rv = 0;
exit:
  return rv;
}

// ---- removing a local folder ----

// Whether a file inside a folder deleted at the service holds content the
// deleting device never saw: an edit another device's change overtook, or a
// change here the service never had as this item (a file new here or moved
// here, or an edit not yet put): no row yet, or a dirty row whose content is
// not what the service held at its path. Whatever blob of the content exists
// elsewhere, removing it would lose that change. A clean row was in step with
// the service and goes with the folder; so does a dirty one (touched only)
// whose content the service held there.
static bool tasks_unseen_by_deletion(tasks_t *tasks, const char *path, apr_pool_t *mp) {
  state_info_t l, r;
  const char *digest = nullptr;
  memset(&l, 0, sizeof l);
  memset(&r, 0, sizeof r);
  if (state_fetch_local_info(tasks->state, path, &l, mp) != 0) return true;
  if (TASKS_I64(&l, dirty) == TASKS_LOCAL_OVERTAKEN) return true;
  if (TASKS_I64(&l, dirty) == 0) return false;
  if (tasks_quick_digest(tasks, &digest, &l, nullptr, path, mp) != 0 || !digest) return true;
  return state_fetch_simple_remote_info_by_pathcrc(tasks->state, TASKS_I64(&l, pathcrc), &r, mp) != 0 ||
         TASKS_I64(&r, filetype) != SI_FILETYPE_FILE || TASKS_I64(&r, shortdigest) != util_to_shortdigest(digest);
}

int tasks_delete_cb(void *ctx, const char *path, const apr_finfo_t *finfo, apr_pool_t *mp) {
  tasks_delctx_t *c = static_cast<tasks_delctx_t *>(ctx);
  int notbackup = 0;
  struct stat st;
  int linked = tasks_below_link(c, path, mp);
  if (linked < 0) return 1;
  if (linked) return 0;  // inside a linked folder: not ours; the link goes with its folder
  if (lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) {
    // The link itself goes (a link to a folder after the walk went through
    // it); what it points to stays.
    if (util_file_remove(path, mp) != 0) {
      LOG("DEL FILE: `%s` failed.", path);
      if (state_push_postprocess_path(c->todo, PP_DELETE_FAILED, path) != 0) return 1;
    }
    return 0;
  }
  if (finfo->filetype == APR_REG) {
    switch (tasks_file_inuse(c->tasks, path, mp)) {
      case 0:
        break;
      case 1:
        LOG_IF(VERBOSE_STATE, "File is in use `%s`", path);
        c->locked = 1;
        return state_push_postprocess_path(c->todo, PP_DELETE_INUSE, path);
      default:
        LOG("ERROR IN tasks_file_inuse");
        return 1;
    }
    // The folder's deletion came from a device that never saw this content:
    // the file stays, and goes up again in its folder made again, as the not
    // backed-up ones do. Files the sync leaves out never went up.
    const char *base = tasks_basename(path);
    if (!tasks_is_system_file(base) && !util_search_patterns(c->tasks->defaults->excludepatterns, base) &&
        tasks_unseen_by_deletion(c->tasks, path, mp)) {
      LOG("`%s` holds a change the folder's deletion did not see: it stays", path);
      if (state_push_postprocess_path(c->todo, PP_DELETE_FAILED, path) != 0) return 1;
      return state_push_postprocess(c->todo, PP_REMOTE_CLEAN, SI_GET(c->ri, id));
    }
    if (tasks_replace_file(c->tasks, nullptr, path, nullptr, 0, &notbackup, mp) != 0) {
      LOG("DEL FILE: `%s` failed.", path);
      if (state_push_postprocess_path(c->todo, PP_DELETE_FAILED, path) != 0) return 1;
      if (notbackup) {
        LOG("File not backed up: MARK REMOTE CLEAN to bring file up.");
        if (state_push_postprocess(c->todo, PP_REMOTE_CLEAN, SI_GET(c->ri, id)) != 0) return 1;
      }
    }
  } else if (finfo->filetype == APR_DIR) {
    // Its entries came first; what is left keeps it.
    if (rmdir(path) != 0) LOG_IF(VERBOSE_STATE, "DIR: `%s` is locked", path);
  }
  return 0;
}

// ---- the graft ----

static int tasks_graft_unwanted_dir(tasks_t *tasks, const state_info_t *ri, const state_info_t *li, const char *path,
                                    apr_array_header_t *todo, int *done, apr_pool_t *mp) {
  int rv = 1;
  apr_finfo_t finfo;
  tasks_delctx_t ctx;
  *done = 0;
  LOG_IF(VERBOSE_STATE, "need to remove unwanted local dir `%s`", path);
  if (apr_stat(&finfo, path, APR_FINFO_LINK | APR_FINFO_TYPE, mp) == APR_SUCCESS && finfo.filetype == APR_LNK) {
    LOG_IF(VERBOSE_STATE, "`%s` is a symlink, attempting to remove it", path);
    CHECK_RC(util_file_remove(path, mp));
    return 0;
  }
  memset(&ctx, 0, sizeof ctx);
  ctx.tasks = tasks;
  ctx.todo = todo;
  ctx.li = li;
  ctx.ri = ri;
  ctx.root = path;
  ctx.pool = mp;
  CHECK_RC(state_walk_filesys(tasks->state, path, &ctx, tasks_delete_cb, mp));
  if (ctx.locked) {
    LOG_IF(VERBOSE_STATE, "DIR: `%s` is locked, push it to shm", path);
    CHECK_RC(state_push_postprocess(todo, PP_DIR_LOCKED, SI_GET(li, id)));
    *done = 1;
    return 0;
  }
  if (util_dir_remove(path, mp) != 0) {
    LOG_IF(VERBOSE_STATE, "Deletion failed `%s`", path);
    CHECK_RC(state_push_postprocess_path(todo, PP_DELETE_FAILED, path));
    *done = 1;
    return 0;
  }
  CHECK_RC(state_push_postprocess(todo, PP_LOCAL_DELETE_ROW, SI_GET(li, id)));
  rv = 0;
exit:
  return rv;
}

// A remote folder: whatever stands at the path goes (a regular file into the
// trash store, when the service holds its content), then the folder is made.
static int tasks_graft_dir(tasks_t *tasks, const state_info_t *ri, const char *path, apr_array_header_t *todo,
                           apr_pool_t *mp) {
  int rv = 1, notbackup = 0;
  struct stat st;
  LOG_IF(VERBOSE_STATE, "about to mkdir `%s`", path);
  if (lstat(path, &st) == 0 && S_ISREG(st.st_mode)) {
    switch (tasks_file_inuse(tasks, path, mp)) {
      case 0:
        break;
      case 1:
        LOG_IF(VERBOSE_STATE, "File is in use `%s`", path);
        CHECK_RC(state_push_postprocess(todo, PP_REMOTE_FILE_INUSE, SI_GET(ri, id)));
        return 0;
      default:
        LOG("ERROR IN tasks_file_inuse");
        goto exit;
    }
    // Unsynced edits of a clean row may be in it: not removed unless saved.
    if (tasks_replace_file(tasks, ri, path, nullptr, 0, &notbackup, mp) != 0) {
      LOG("`%s` stands where a folder is to be made and cannot be saved%s", path,
          notbackup ? ": it stays until it is uploaded" : "");
      goto exit;
    }
  } else if (lstat(path, &st) != 0 || !S_ISDIR(st.st_mode)) {
    util_file_remove(path, mp);  // a link, or nothing
  }
  // A folder already there (one left out of sync until now) is the folder.
  CHECK_RC(util_simple_mkdir(path, mp));
  rv = 0;
exit:
  return rv;
}

static int tasks_graft_deleted(tasks_t *tasks, const state_info_t *ri, const state_info_t *li, const char *path,
                               apr_array_header_t *todo, apr_pool_t *mp) {
  int rv = 1, notbackup = 0;
  if (TASKS_I64(li, id) <= 0) return state_push_postprocess(todo, PP_REMOTE_CLEAN, SI_GET(ri, id));
  switch (tasks_file_inuse(tasks, path, mp)) {
    case 0:
      break;
    case 1:
      LOG_IF(VERBOSE_STATE, "File is in use `%s`", path);
      return state_push_postprocess(todo, PP_REMOTE_FILE_INUSE, SI_GET(ri, id));
    default:
      LOG("ERROR IN tasks_file_inuse");
      goto exit;
  }
  if (tasks_replace_file(tasks, ri, path, nullptr, 0, &notbackup, mp) != 0) {
    if (notbackup) {
      CHECK_RC(state_push_postprocess(todo, PP_REMOTE_CLEAN, SI_GET(ri, id)));
      LOG("File not backedup: mark remote clean to bring file up.");
    } else {
      LOG("File deletion failed, try again");
    }
    goto exit;
  }
  CHECK_RC(state_push_postprocess(todo, PP_LOCAL_DELETE_ROW, SI_GET(li, id)));
  CHECK_RC(state_push_postprocess(todo, PP_REMOTE_CLEAN, SI_GET(ri, id)));
  rv = 0;
exit:
  return rv;
}

static int tasks_graft_file(tasks_t *tasks, const state_info_t *ri, const state_info_t *li, const state_info_t *lp,
                            const char *path, apr_array_header_t *todo, apr_pool_t *mp) {
  int rv = 1, exists = 0, notbackup = 0;
  const char *digest = TASKS_TEXT(ri, digest), *have = nullptr, *replacement = nullptr;
  int32_t candel = 0;
  apr_finfo_t finfo;
  // The same content already in place.
  if (*digest && util_path_exists(&exists, path, &finfo, mp) == 0 && exists && finfo.filetype == APR_REG &&
      tasks_quick_digest(tasks, &have, li, &finfo, path, mp) == 0 && strcasecmp(have, digest) == 0) {
    CHECK_RC(state_push_postprocess(todo, PP_REMOTE_CLEAN, SI_GET(ri, id)));
    CHECK_RC(state_push_postprocess(todo, PP_LOCAL_RESCAN, TASKS_I64(lp, id)));
    return 0;
  }
  if (platform_has_evicted_placeholder(path)) {
    LOG_IF(VERBOSE_STATE, "icloud file `%s` exists, so mark rmt clean", path);
    return state_push_postprocess(todo, PP_REMOTE_CLEAN, SI_GET(ri, id));
  }
  if (tasks_locate_replacement(tasks, &replacement, &candel, digest, mp) != 0 || !replacement) {
    LOG_IF(VERBOSE_STATE, "queuing request for file `%s` (%s) (%s)", path, digest,
           replacement ? replacement : "none");
    return state_push_postprocess(todo, PP_QUEUE_DOWNLOAD, SI_GET(ri, id));
  }
  if (candel == -1) {
    LOG_IF(VERBOSE_STATE, "waiting until `%s` is moved to cache", replacement);
    return 0;
  }
  CHECK_RC(util_path_exists(&exists, path, nullptr, mp));
  if (exists) {
    switch (tasks_file_inuse(tasks, path, mp)) {
      case 0:
        break;
      case 1:
        LOG_IF(VERBOSE_STATE, "File is in use `%s`", path);
        return state_push_postprocess(todo, PP_REMOTE_FILE_INUSE, SI_GET(ri, id));
      default:
        LOG("ERROR IN tasks_file_inuse");
        goto exit;
    }
  }
  LOG_IF(VERBOSE_STATE, "FILE: `%s` SIZE(%lld) MTIME(%lld) IS REPLACED BY FILE: `%s` SIZE(%lld) MTIME(%lld)",
         TASKS_TEXT(li, label), static_cast<long long>(TASKS_I64(li, size)),
         static_cast<long long>(TASKS_I64(li, mtime)), TASKS_TEXT(ri, label),
         static_cast<long long>(TASKS_I64(ri, size)), static_cast<long long>(TASKS_I64(ri, mtime)));
  CHECK_RC(tasks_replace_file(tasks, ri, path, replacement, candel == 0, &notbackup, mp));
  CHECK_RC(state_push_postprocess(todo, PP_REMOTE_CLEAN, SI_GET(ri, id)));
  CHECK_RC(state_push_postprocess(todo, PP_LOCAL_RESCAN, TASKS_I64(lp, id)));
  rv = 0;
exit:
  return rv;
}

// ---- a local item in the way of a remote one ----

int tasks_displace_local(tasks_t *tasks, const state_info_t *li, const state_info_t *ri, const state_info_t *lp,
                         const char *path, apr_array_header_t *todo, apr_pool_t *mp) {
  int rv = 1, notbackup = 0, done = 0;
  const int32_t lt = TASKS_I64(li, filetype);
  const int from = todo->nelts;
  state_info_t nobody;
  tasks_inuse_guard snapshot(tasks, mp);
  // Nothing of the folder's removal may touch the remote item's row: a file
  // the removal keeps is renamed aside with its folder below.
  memset(&nobody, 0, sizeof nobody);
  SI_SET(&nobody, id, -1);
  if (lt == SI_FILETYPE_FILE) {
    switch (tasks_file_inuse(tasks, path, mp)) {
      case 0:
        break;
      case 1:
        LOG_IF(VERBOSE_STATE, "File is in use `%s`", path);
        return state_push_postprocess(todo, PP_LOCAL_FILE_INUSE, SI_GET(li, id));
      default:
        LOG("ERROR IN tasks_file_inuse");
        goto exit;
    }
    if (tasks_replace_file(tasks, nullptr, path, nullptr, 0, &notbackup, mp) == 0) {
      CHECK_RC(state_push_postprocess(todo, PP_LOCAL_DELETE_ROW, SI_GET(li, id)));
      goto moved;
    }
    if (!notbackup) goto exit;
  } else if (lt == SI_FILETYPE_DIR) {
    CHECK_RC(tasks_graft_unwanted_dir(tasks, &nobody, li, path, todo, &done, mp));
    if (!done) goto moved;
    for (int k = from; k < todo->nelts; k++) {
      if (APR_ARRAY_IDX(todo, k, state_postprocess_t).action != PP_DIR_LOCKED) continue;
      // A file in use: what is left waits for the next round.
      CHECK_RC(state_push_postprocess(todo, PP_LOCAL_RESCAN, TASKS_I64(lp, id)));
      rv = 0;
      goto exit;
    }
  } else {
    LOG("should not get here");
    goto exit;
  }
  LOG("`%s` holds what the service does not: renamed aside for the remote `%s`", path, TASKS_TEXT(ri, label));
  CHECK_RC(tasks_rename_as_conflict(tasks, path, nullptr, mp));
moved:
  CHECK_RC(state_push_postprocess(todo, PP_LOCAL_RESCAN, TASKS_I64(lp, id)));
  CHECK_RC(state_push_postprocess(todo, PP_REMOTE_TREE_DIRTY, SI_GET(ri, id)));
  rv = 0;
exit:
  return rv;
}

// Whether path (relative to the sync folder) lies below a link to a folder
// whose real location is outside the sync folder; *link is then the first
// such link (relative). A change there would act on the outside folder (an
// item that is itself a link is removed or replaced as a link, its target
// untouched). Full paths: the check holds whatever the working folder is.
static bool tasks_below_outside_link(tasks_t *tasks, const char *path, const char **link, apr_pool_t *mp) {
  const char *top = tasks->defaults->sharedfolder;
  char realtop[PATH_MAX], real[PATH_MAX];
  const size_t len = strlen(path);
  size_t n = 0;
  bool resolved = false;
  *link = nullptr;
  for (size_t i = 1; i < len; i++) {
    if (path[i] != '/') continue;
    const char *prefix = apr_pstrndup(mp, path, i);
    const char *at = prefix ? apr_pstrcat(mp, top, "/", prefix, nullptr) : nullptr;
    struct stat st;
    if (!at || lstat(at, &st) != 0) return false;  // not there (yet): nothing to protect below
    if (!S_ISLNK(st.st_mode)) continue;
    // The sync folder's real location only once a link is met: resolving it
    // reads every piece of its path, for each item of every pass.
    if (!resolved) {
      if (!realpath(top, realtop)) return false;
      n = strlen(realtop);
      resolved = true;
    }
    if (stat(at, &st) != 0 || !S_ISDIR(st.st_mode) || !realpath(at, real)) continue;
    if (strncmp(real, realtop, n) == 0 && (real[n] == '/' || real[n] == '\0')) continue;
    *link = prefix;
    return true;
  }
  return false;
}

int tasks_follow_case_rename(tasks_t *tasks, const state_info_t *, const state_info_t *ri, const state_info_t *lp,
                             const char *path, apr_array_header_t *todo, apr_pool_t *mp) {
  int rv = 1;
  const char *dir = nullptr, *to = nullptr, *link = nullptr;
  CHECK_RC(util_parent_path(&dir, path, mp));
  CHECK_RC(util_concat_path(&to, dir, TASKS_TEXT(ri, label), mp));
  if (!tasks_remote_path_ok(to) || tasks_below_outside_link(tasks, to, &link, mp)) goto exit;
  if (util_rename_noreplace(path, to, mp) != 0) {
    LOG("`%s` could not take the spelling `%s` of its remote item", path, to);
    goto exit;
  }
  LOG("`%s` renamed to `%s`: another device renamed it in case only", path, to);
  CHECK_RC(state_push_postprocess(todo, PP_LOCAL_RESCAN, TASKS_I64(lp, id)));
  rv = 0;
exit:
  return rv;
}

int tasks_graft_remote(tasks_t *tasks, const state_info_t *ri, const state_info_t *li, const state_info_t *lp,
                       const char *path, apr_array_header_t *todo, apr_pool_t *mp) {
  int done = 0;
  int64_t type = TASKS_I64(ri, filetype);
  const char *link = nullptr;
  if (!tasks_remote_path_ok(path)) {
    LOG("refusing remote path `%s`", path ? path : "");
    return 1;
  }
  // Files reached through a link to a folder outside the sync folder are
  // uploaded, but a change from the service never removes, replaces or adds
  // anything there. The change is set aside (the remote row clean) and the
  // link is held: no longer followed, left out on both sides like an
  // excluded item (listed in the excluded-items file), so neither the
  // outside files are touched nor the changed item comes back.
  if (tasks_below_outside_link(tasks, path, &link, mp)) {
    LOG("not applying the service's change to `%s`: `%s` leads outside the sync folder (no longer followed)", path,
        link);
    if (state_hold_link(tasks->state, link, mp) != 0) LOG("could not record the held link `%s`", link);
    if (state_push_postprocess_path(todo, PP_LEFTOUT, link) != 0) return 1;
    return state_push_postprocess(todo, PP_REMOTE_CLEAN, SI_GET(ri, id));
  }
  tasks_inuse_guard snapshot(tasks, mp);
  if (TASKS_I64(li, id) > 0 && TASKS_I64(li, filetype) == SI_FILETYPE_DIR) {
    if (tasks_graft_unwanted_dir(tasks, ri, li, path, todo, &done, mp) != 0) return 1;
    if (done) return 0;
  }
  switch (type) {
    case SI_FILETYPE_DIR:
      return tasks_graft_dir(tasks, ri, path, todo, mp);
    case SI_FILETYPE_NOTPRESENT:
      return tasks_graft_deleted(tasks, ri, li, path, todo, mp);
    case SI_FILETYPE_FILE:
      return tasks_graft_file(tasks, ri, li, lp, path, todo, mp);
    default:
      LOG("should not get here");
      return 1;
  }
}
