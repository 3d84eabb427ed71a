// The remote graft: where the client writes into the user's folder. It
// creates folders, places files whose content it has at hand (the trash
// store, a fresh download, another local copy), removes local items whose
// remote item is gone, and asks for downloads. The state tables are not
// changed here: the outcome goes onto the round's todo list, applied after
// the walk. The exceptions are the dirty mark that forces the upload of a
// file the service does not hold, and the marks of a change made here that
// follows its file to where another device moved it (the local row marked
// as made on the version deleted at the old place; the remote row at the
// new place as seen, its version the one the change was made on), and the
// mark of a file deleted here that follows it there (the remote row at the
// new place as seen, its deletion queued).
//
// What holds:
// - A local file is replaced or removed only when the device whose change
//   that is had seen what it holds (state_seen.h: its row in step, or
//   marked as the version that device replaced having seen it, the file
//   unchanged since, and the content held by the service); it then goes
//   into the trash store under its digest. Anything else is kept: renamed
//   aside under a conflict name when the remote item takes its name, left
//   in place (and uploaded again) when the remote item is gone. Only system
//   files ("desktop.ini", ".DS_Store", ...) are removed outright.
// - A change made here on a version that another device moved elsewhere (a
//   folder renamed or moved there, or in place at the service) follows it to
//   its new place, as its next version; a deletion made here of exactly that
//   version follows it there too, as a deletion at the service.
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
#include "state/state_seen.h"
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
// How many times the removal of a folder another device deleted waits for
// the new place of a change made in it, that device's move coming as its
// deletion first and its new items a put later: the back-off gives 1, 2
// and 4 seconds.
const int TASKS_FOLLOW_WAITS = 3;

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

int tasks_local_droppable(tasks_t *tasks, const char *path, const char *digest, int64_t *unsent, apr_pool_t *mp) {
  state_info_t li, ri;
  int64_t atservice = 0;
  apr_array_header_t *blobs = nullptr;
  *unsent = 0;
  memset(&li, 0, sizeof li);
  switch (state_fetch_local_info(tasks->state, path, &li, mp)) {
    case 0:
      break;
    case 1:
      return 0;  // no row: never met by a scan, never in step
    default:
      return -1;
  }
  // What the service holds (or last held) at exactly the path: an item of
  // another spelling (a rename in case only, a twin) is another item.
  memset(&ri, 0, sizeof ri);
  if (TASKS_I64(&li, pathcrc) != 0 &&
      state_fetch_remote_row_at_path(tasks->state, TASKS_I64(&li, pathcrc), path, &ri, mp) == 0 &&
      TASKS_I64(&ri, filetype) == SI_FILETYPE_FILE)
    atservice = TASKS_I64(&ri, shortdigest);
  if (!state_seen_local_droppable(&li, digest && *digest ? util_to_shortdigest(digest) : 0, atservice)) return 0;
  // The service holds it too: a row found in step without an upload (left
  // out until now, too deep) is no copy of anything.
  if (!(blobs = apr_array_make(mp, 4, sizeof(state_info_t *))) ||
      state_fetch_blobs_by_digest(tasks->state, blobs, digest, mp) != 0)
    return -1;
  if (blobs->nelts > 0) return 1;
  if (TASKS_I64(&li, dirty) == 0) *unsent = TASKS_I64(&li, id);
  return 0;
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

// The placed file's digest under its identity as placed (its time is the
// remote item's): the rescan's row then knows its content at once, as the
// writer of remote rows needs when the next version comes before this one
// is found in step. Best effort: without it the digest is computed later.
static void tasks_note_placed_digest(tasks_t *tasks, const state_info_t *ri, const char *path, apr_pool_t *mp) {
  apr_finfo_t placed;
  if (!ri || !SI_VALID(ri, digest) || !ri->digest || strlen(ri->digest) < 16) return;
  if (util_stat(&placed, path, APR_FINFO_NORM, mp) != 0 || placed.filetype != APR_REG) return;
  if (state_replace_digestcache(tasks->state, &placed, ri->digest, mp) != 0)
    LOG("could not note the digest of placed `%s`", path);
}

// Across file systems: a copy under a temporary name beside the target,
// flushed, then renamed without replacing; the source goes only after that.
static int tasks_place_across_devices(tasks_t *tasks, const char *src, const char *dst, const state_info_t *ri,
                                      apr_pool_t *mp) {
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
  tasks_note_placed_digest(tasks, ri, dst, mp);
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
    CHECK_RC(tasks_place_across_devices(tasks, srcfile, dstfile, ri, mp));
    tmp = nullptr;  // consumed
    rv = 0;
    goto exit;
  }
  r = util_rename_noreplace(srcfile, dstfile, mp);
  if (r == 2) LOG("`%s` appeared while its content was being placed; it stays", dstfile);
  if (r != 0) goto exit;
  tmp = nullptr;
  tasks_note_placed_digest(tasks, ri, dstfile, mp);
  rv = 0;
exit:
  if (tmp) apr_file_remove(tmp, mp);
  return rv;
}

int tasks_replace_file(tasks_t *tasks, const state_info_t *ri, const char *oldfile, const char *newfile, int copy,
                       int *kept, apr_pool_t *mp) {
  int rv = 1, exists = 0;
  const char *base = tasks_basename(oldfile), *digest = nullptr;
  LOG_IF(VERBOSE_STATE, "want to replace `%s` with `%s` copy=%d", oldfile, newfile ? newfile : "", copy);
  *kept = 0;
  CHECK_RC(util_path_exists(&exists, oldfile, nullptr, mp));
  if (!exists) {
    LOG_IF(VERBOSE_STATE, "file `%s` does not exists", oldfile);
  } else if (tasks_is_system_file(base)) {
    LOG_IF(VERBOSE_STATE, "removing system file `%s`", oldfile);
    util_file_remove(oldfile, mp);
    util_dir_remove(oldfile, mp);
  } else {
    CHECK_RC(tasks_quick_digest(tasks, &digest, nullptr, nullptr, oldfile, mp));
    // A name the sync leaves out was never uploaded: nothing to keep it for.
    if (!util_search_patterns(tasks->defaults->excludepatterns, base)) {
      int64_t unsent = 0;
      const int droppable = tasks_local_droppable(tasks, oldfile, digest, &unsent, mp);
      // A check that failed is no answer: the caller tries again later.
      if (droppable < 0) goto exit;
      if (unsent != 0) {
        CHECK_RC(state_update_local_dirty_by_id(tasks->state, unsent, 1, mp));
        LOG("`%s` (%s) is in step by its row but not at the service: marked for upload", oldfile, digest);
      }
      if (droppable == 0) {
        LOG("`%s` (%s) holds what the change from the service did not see: it is kept", oldfile, digest);
        *kept = 1;
        goto exit;
      }
    }
    LOG_IF(VERBOSE_STATE, "saving `%s` into trash", oldfile);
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

// Whether an empty folder inside a folder deleted at the service is one its
// deleter never saw: no row yet (not scanned), a row made or moved here and
// not yet at the service (dirty, no remote row at its path), or one the
// service's deletion took too soon after it landed (marked overtaken). It
// stays, and goes up again in its folder made again.
static bool tasks_folder_unseen_by_deletion(tasks_t *tasks, const char *path, apr_pool_t *mp) {
  state_info_t l, r;
  memset(&l, 0, sizeof l);
  memset(&r, 0, sizeof r);
  if (state_fetch_local_info(tasks->state, path, &l, mp) != 0) return true;
  if (TASKS_I64(&l, dirty) == STATE_DIRTY_OVERTAKEN) return true;
  if (TASKS_I64(&l, dirty) == STATE_DIRTY_SEEN_REPLACED) return false;
  return TASKS_I64(&l, dirty) != 0 &&
         state_fetch_simple_remote_info_by_pathcrc(tasks->state, TASKS_I64(&l, pathcrc), &r, mp) != 0;
}

// Whether local row l, whose file holds a change, was in step with the
// version another device deleted (gone) having seen it: marked so when the
// deletion came, or still the row of that version (the change not scanned
// yet; a deletion its device had not seen would have marked it overtaken).
static bool tasks_change_made_on(const state_info_t *l, const state_info_t *gone) {
  return TASKS_I64(l, dirty) == STATE_DIRTY_LEFT_BEHIND ||
         (TASKS_I64(l, dirty) == 0 && TASKS_I64(l, shortdigest) == TASKS_I64(gone, shortdigest));
}

// Moves the change at path to the path of remote file to, the version it
// was made on at its new place: the folders on the way are made here, the
// version this device had there (placed already) goes into the trash store,
// and the remote row counts as seen, so that the change goes up as its next
// version. *followed 0 (nothing done) when something else stands in the way.
static int tasks_follow_to(tasks_t *tasks, const state_info_t *to, const char *path, int *followed, apr_pool_t *mp) {
  int rv = 1, exists = 0;
  const char *target = nullptr, *have = nullptr;
  apr_finfo_t finfo;
  *followed = 0;
  if (state_fetch_remote_path_by_id(tasks->state, SI_GET(to, id), &target, mp) != 0 || !tasks_remote_path_ok(target)) {
    rv = 0;
    goto exit;
  }
  // The folders on the way, as the walk would make them.
  for (const char *slash = strchr(target, '/'); slash; slash = strchr(slash + 1, '/')) {
    const char *dir = apr_pstrndup(mp, target, static_cast<apr_size_t>(slash - target));
    CHECK_PTR(dir);
    CHECK_RC(util_path_exists(&exists, dir, &finfo, mp));
    if (exists && finfo.filetype != APR_DIR) {
      rv = 0;
      goto exit;
    }
    if (!exists) CHECK_RC(util_simple_mkdir(dir, mp));
  }
  CHECK_RC(util_path_exists(&exists, target, &finfo, mp));
  if (exists) {
    // Only the version the change was made on makes way for it.
    if (finfo.filetype != APR_REG || tasks_quick_digest(tasks, &have, nullptr, &finfo, target, mp) != 0 ||
        strcasecmp(have, TASKS_TEXT(to, digest)) != 0) {
      rv = 0;
      goto exit;
    }
    CHECK_RC(cache_move_into(tasks->cache, target, have, mp));
  }
  if (util_rename_noreplace(path, target, mp) != 0) {
    rv = 0;
    goto exit;
  }
  LOG("`%s` holds a change made here on the version another device moved to `%s`: it follows it there", path, target);
  CHECK_RC(state_mark_remote_clean(tasks->state, SI_GET(to, id), mp));
  *followed = 1;
  rv = 0;
exit:
  return rv;
}

int tasks_follow_moved_version(tasks_t *tasks, const state_info_t *gone, const char *path, int *followed, int *waits,
                               apr_pool_t *mp) {
  int rv = 1;
  const int64_t own = tasks->defaults ? tasks->defaults->deviceid : 0;
  state_info_t l, to;
  apr_array_header_t *rows = nullptr;
  memset(&l, 0, sizeof l);
  memset(&to, 0, sizeof to);
  *followed = 0;
  *waits = 0;
  if (TASKS_I64(gone, active) > 0 || TASKS_I64(gone, shortdigest) == 0 || TASKS_I64(gone, eventdeviceid) == own ||
      state_fetch_local_info(tasks->state, path, &l, mp) != 0 || !tasks_change_made_on(&l, gone)) {
    rv = 0;
    goto exit;
  }
  CHECK_PTR(rows = apr_array_make(mp, 4, sizeof(state_info_t *)));
  CHECK_RC(state_fetch_remote_made_as(tasks->state, gone, rows, mp));
  if (rows->nelts == 0) {
    // Not here yet, or deleted only. The change waits marked as made on the
    // deleted version: its next scan may find it changed, and its row no
    // longer names that version.
    *waits = TASKS_I64(gone, pausedcount) < TASKS_FOLLOW_WAITS;
    if (*waits && TASKS_I64(&l, dirty) != STATE_DIRTY_LEFT_BEHIND)
      CHECK_RC(state_update_local_dirty_by_id(tasks->state, SI_GET(&l, id), STATE_DIRTY_LEFT_BEHIND, mp));
    rv = 0;
    goto exit;
  }
  if (rows->nelts == 1) {
    CHECK_RC(state_fetch_remote_info_by_id(tasks->state, SI_GET(APR_ARRAY_IDX(rows, 0, state_info_t *), id), &to, mp));
    CHECK_RC(tasks_follow_to(tasks, &to, path, followed, mp));
  }
  rv = 0;
exit:
  return rv;
}

int tasks_follow_deletion(tasks_t *tasks, const state_info_t *l, const char *path, int *followed, apr_pool_t *mp) {
  int rv = 1, exists = 0;
  int32_t copies = 0;
  const int64_t own = tasks->defaults ? tasks->defaults->deviceid : 0;
  const int64_t lt = TASKS_I64(l, filetype), held = TASKS_I64(l, shortdigest);
  const char *target = nullptr;
  state_info_t gone, to, there;
  apr_array_header_t *rows = nullptr;
  memset(&gone, 0, sizeof gone);
  memset(&to, 0, sizeof to);
  memset(&there, 0, sizeof there);
  *followed = 0;
  // Only a file this device had in step and deleted (its row still in step,
  // the scan not having met the deletion yet, or a deletion) knows what it
  // deleted.
  if (held == 0 || TASKS_I64(l, pathcrc) == 0 ||
      !((lt == SI_FILETYPE_FILE && TASKS_I64(l, dirty) == 0) || lt == SI_FILETYPE_NOTPRESENT))
    return 0;
  CHECK_RC(util_path_exists(&exists, path, nullptr, mp));
  if (exists) return 0;
  if (state_fetch_remote_row_at_path(tasks->state, TASKS_I64(l, pathcrc), path, &gone, mp) != 0 ||
      TASKS_I64(&gone, active) > 0 || TASKS_I64(&gone, shortdigest) != held ||
      TASKS_I64(&gone, eventdeviceid) == own)
    return 0;
  // The content still stands here under another path: this device moved
  // the item rather than deleted it, and its copy may yet go with what the
  // other device's move took; following it would leave the content nowhere.
  CHECK_RC(state_count_other_local_files_by_shortdigest(tasks->state, &copies, held, TASKS_I64(l, id), mp));
  if (copies > 0) {
    LOG("`%s` left here as this device moved it, while another device moved it too: its copy there stays", path);
    return 0;
  }
  // The row alone names no label: the path's last piece is its name.
  SI_SET(&gone, label, tasks_basename(path));
  CHECK_PTR(rows = apr_array_make(mp, 4, sizeof(state_info_t *)));
  CHECK_RC(state_fetch_remote_made_as(tasks->state, &gone, rows, mp));
  if (rows->nelts != 1) return 0;
  CHECK_RC(state_fetch_remote_info_by_id(tasks->state, SI_GET(APR_ARRAY_IDX(rows, 0, state_info_t *), id), &to, mp));
  // Made in the flush that deleted the item (a move goes up as both), and
  // not taken in here yet: what this device deleted is exactly that file.
  if (TASKS_I64(&to, dirty) == 0 || TASKS_I64(&to, servtime) < TASKS_I64(&gone, servtime) - STATE_SEEN_PUT_TRAVEL ||
      TASKS_I64(&to, servtime) > TASKS_I64(&gone, servtime) + STATE_SEEN_PUT_TRAVEL)
    return 0;
  // A copy of it at hand here (one this device let go a moment ago, as what
  // that device deleted having seen it): the other device's copy is the
  // last one.
  if (*TASKS_TEXT(&to, digest)) {
    const char *copy = nullptr;
    int32_t candel = 0;
    if (tasks_locate_replacement(tasks, &copy, &candel, TASKS_TEXT(&to, digest), mp) != 0 || copy) {
      LOG("`%s` left here while a copy of it is still at hand here: the other device's copy stays", path);
      return 0;
    }
  }
  if (state_fetch_remote_path_by_id(tasks->state, SI_GET(&to, id), &target, mp) != 0 || !tasks_remote_path_ok(target))
    return 0;
  if (state_fetch_local_info(tasks->state, target, &there, mp) == 0 &&
      TASKS_I64(&there, filetype) != SI_FILETYPE_NOTPRESENT)
    return 0;
  CHECK_RC(util_path_exists(&exists, target, nullptr, mp));
  if (exists) return 0;
  LOG("`%s` was deleted here holding what another device moved to `%s` (remote %lld): the deletion follows it there",
      path, target, static_cast<long long>(SI_GET(&to, id)));
  // Seen here: it is not placed, and its deletion coming back took nothing
  // this device never had.
  CHECK_RC(state_mark_remote_clean(tasks->state, SI_GET(&to, id), mp));
  CHECK_RC(tasks_queue_delete(tasks, nullptr, &to, mp));
  CHECK_RC(tasks_set_reconflag(tasks, RECON_CONTINUE));
  *followed = 1;
  rv = 0;
exit:
  return rv;
}

int tasks_follow_deletions_below(tasks_t *tasks, const state_info_t *li, const char *path, int depth,
                                 apr_pool_t *mp) {
  int rv = 1, followed = 0;
  apr_array_header_t *kids = nullptr;
  if (TASKS_I64(li, id) <= 0 || depth > STATE_PLACE_DEPTH_MAX) return 0;
  CHECK_PTR(kids = apr_array_make(mp, 16, sizeof(state_info_t *)));
  CHECK_RC(state_fetch_local_kids(tasks->state, SI_GET(li, id), kids, mp));
  for (int k = 0; k < kids->nelts; k++) {
    const state_info_t *c = APR_ARRAY_IDX(kids, k, const state_info_t *);
    const char *at = nullptr;
    if (!*TASKS_TEXT(c, label)) continue;
    CHECK_RC(util_concat_path(&at, path, c->label, mp));
    // A folder, or a deletion that holds no content (a folder's).
    if (TASKS_I64(c, filetype) == SI_FILETYPE_DIR ||
        (TASKS_I64(c, filetype) == SI_FILETYPE_NOTPRESENT && TASKS_I64(c, shortdigest) == 0))
      CHECK_RC(tasks_follow_deletions_below(tasks, c, at, depth + 1, mp));
    else
      CHECK_RC(tasks_follow_deletion(tasks, c, at, &followed, mp));
  }
  rv = 0;
exit:
  return rv;
}

// A change kept at path, in the old place of a folder that another device
// deleted, or renamed or moved in place at the service, follows the version
// it was made on to its new place: the file itself, moved in place and in
// step here before it moved; or where the deleting device moved it
// (tasks_follow_moved_version), the folder's removal waiting for it a while
// (*waits in the context).
static int tasks_follow_change(tasks_delctx_t *c, const char *path, int *followed, apr_pool_t *mp) {
  int rv = 1, moved = 0, waits = 0;
  const char *rel = path + strlen(c->root) + 1;
  state_info_t at, to, from;
  memset(&at, 0, sizeof at);
  memset(&to, 0, sizeof to);
  memset(&from, 0, sizeof from);
  *followed = 0;
  CHECK_RC(state_fetch_moved_in_place(c->tasks->state, c->ri, &at, &moved, mp));
  if (moved) {
    if (state_fetch_remote_info_relative(c->tasks->state, SI_GET(&at, id), rel, &to, mp) == 0 &&
        TASKS_I64(&to, active) > 0 && TASKS_I64(&to, filetype) == SI_FILETYPE_FILE &&
        TASKS_I64(&to, dirty) == STATE_DIRTY_MOVED_IN_STEP)
      CHECK_RC(tasks_follow_to(c->tasks, &to, path, followed, mp));
    rv = 0;
    goto exit;
  }
  if (TASKS_I64(c->ri, id) > 0 &&
      state_fetch_remote_info_relative(c->tasks->state, SI_GET(c->ri, id), rel, &from, mp) == 0) {
    // The folder's wait, not the file's, counts.
    SI_SET(&from, pausedcount, TASKS_I64(c->ri, pausedcount));
    CHECK_RC(tasks_follow_moved_version(c->tasks, &from, path, followed, &waits, mp));
    if (waits) c->waits = 1;
  }
  rv = 0;
exit:
  return rv;
}

// Whether the service's file at exactly path (relative) was last written
// by this device: *own 1. Found by its pieces from the top, a live item
// before a deleted one of the same name: its row may carry no path CRC, the
// local rows of a folder giving way are forgotten already, and so is the
// row of a folder that lost a name clash, known then by its record alone.
// 0, or 1 on a failed read.
static int tasks_made_here(tasks_t *tasks, const char *path, int *own, apr_pool_t *mp) {
  int rv = 1, exists = 0;
  char *pieces = nullptr, *last = nullptr;
  apr_array_header_t *losers = nullptr;
  state_info_t r;
  const int64_t self = tasks->defaults ? tasks->defaults->deviceid : 0;
  *own = 0;
  memset(&r, 0, sizeof r);
  CHECK_PTR(pieces = apr_pstrdup(mp, path));
  CHECK_PTR(losers = apr_array_make(mp, 4, sizeof(state_info_t *)));
  CHECK_RC(state_fetch_clash_losers(tasks->state, losers, mp));
  // The top: the entry below 0 with the empty label.
  CHECK_RC(state_fetch_remote_info_by_pid_and_label(tasks->state, 0, "", &r, &exists, mp));
  for (char *piece = apr_strtok(pieces, "/", &last); piece && exists;
       piece = apr_strtok(nullptr, "/", &last)) {
    const int64_t pid = TASKS_I64(&r, id);
    CHECK_RC(state_fetch_active_remote_by_pid_and_label(tasks->state, pid, piece, &r, &exists, mp));
    if (!exists) CHECK_RC(state_fetch_remote_info_by_pid_and_label(tasks->state, pid, piece, &r, &exists, mp));
    for (int k = 0; k < losers->nelts && !exists; k++) {
      const state_info_t *l = APR_ARRAY_IDX(losers, k, state_info_t *);
      if (l->pid != pid || !l->label || strcmp(l->label, piece) != 0) continue;
      memset(&r, 0, sizeof r);
      SI_SET(&r, id, l->id);
      exists = 1;
    }
  }
  *own = exists && self > 0 && TASKS_I64(&r, active) > 0 && TASKS_I64(&r, filetype) == SI_FILETYPE_FILE &&
         TASKS_I64(&r, eventdeviceid) == self;
  rv = 0;
exit:
  return rv;
}

int tasks_delete_cb(void *ctx, const char *path, const apr_finfo_t *finfo, apr_pool_t *mp) {
  tasks_delctx_t *c = static_cast<tasks_delctx_t *>(ctx);
  int kept = 0;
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
    if (c->keep_own) {
      int own = 0;
      if (tasks_made_here(c->tasks, path, &own, mp) != 0) return 1;
      if (own) {
        LOG("`%s` is a file this device made, in a folder given way to its case twin: it stays", path);
        return state_push_postprocess_path(c->todo, PP_DELETE_FAILED, path);
      }
    }
    // What the folder's deletion did not see stays, and goes up again in its
    // folder made again.
    if (tasks_replace_file(c->tasks, nullptr, path, nullptr, 0, &kept, mp) != 0) {
      int followed = 0;
      if (kept && tasks_follow_change(c, path, &followed, mp) != 0) return 1;
      // Followed to its new place, or waiting for it: the folder's deletion
      // is not settled here.
      if (followed || c->waits) return 0;
      if (kept)
        LOG("`%s` holds a change the folder's deletion did not see: it stays", path);
      else
        LOG("DEL FILE: `%s` failed.", path);
      if (state_push_postprocess_path(c->todo, PP_DELETE_FAILED, path) != 0) return 1;
      if (kept && state_push_postprocess(c->todo, PP_REMOTE_CLEAN, SI_GET(c->ri, id)) != 0) return 1;
    }
  } else if (finfo->filetype == APR_DIR) {
    if (tasks_folder_unseen_by_deletion(c->tasks, path, mp)) {
      LOG("`%s` is a folder the deletion of its folder did not see: it stays", path);
      if (state_push_postprocess_path(c->todo, PP_DELETE_FAILED, path) != 0) return 1;
      return state_push_postprocess(c->todo, PP_REMOTE_CLEAN, SI_GET(c->ri, id));
    }
    // Its entries came first; what is left keeps it.
    if (rmdir(path) != 0) LOG_IF(VERBOSE_STATE, "DIR: `%s` is locked", path);
  }
  return 0;
}

// ---- the graft ----

// Whether the new place of an item moved in place at the service (to, its
// live row) stands on the disk here.
static bool tasks_new_place_made(tasks_t *tasks, const state_info_t *to, apr_pool_t *mp) {
  const char *path = nullptr;
  int exists = 0;
  if (state_fetch_remote_path_by_id(tasks->state, TASKS_I64(to, id), &path, mp) != 0) return true;
  return util_path_exists(&exists, path, nullptr, mp) != 0 || exists;
}

// Whether the tree of ri, a folder deleted at the service, holds the copy of
// an item moved in place out of it beside a case twin, its new place not
// looked at yet: the clash there sets that copy aside when this device's
// change took part, and only the copy itself can go aside.
static int tasks_holds_copy_for_clash(tasks_t *tasks, const state_info_t *ri, int *holds, apr_pool_t *mp) {
  int rv = 1;
  apr_array_header_t *rows = nullptr, *kids = nullptr;
  *holds = 0;
  CHECK_PTR(rows = apr_array_make(mp, 4, sizeof(state_info_t *)));
  CHECK_RC(state_fetch_moved_from_below(tasks->state, TASKS_I64(ri, id), rows, mp));
  for (int k = 0; k < rows->nelts && !*holds; k++) {
    state_info_t m;
    const char *old = nullptr;
    int twin = 0, exists = 0;
    memset(&m, 0, sizeof m);
    CHECK_RC(state_fetch_remote_info_by_id(tasks->state, SI_GET(APR_ARRAY_IDX(rows, k, state_info_t *), id), &m, mp));
    CHECK_PTR(kids = apr_array_make(mp, 8, sizeof(state_info_t *)));
    CHECK_RC(state_fetch_remote_kids(tasks->state, TASKS_I64(&m, pid), kids, mp));
    for (int j = 0; j < kids->nelts && !twin; j++) {
      const state_info_t *c = APR_ARRAY_IDX(kids, j, state_info_t *);
      twin = c->id != m.id && (!SI_VALID(c, active) || c->active > 0) && c->label && m.label &&
             util_utf8_strcasecmp(c->label, m.label) == 0;
    }
    if (!twin || state_fetch_remote_path_by_id(tasks->state, -m.id, &old, mp) != 0) continue;
    CHECK_RC(util_path_exists(&exists, old, nullptr, mp));
    if (exists) {
      LOG("`%s`, the copy of remote %lld moved in place beside its case twin, waits for the walk of its new place",
          old, static_cast<long long>(m.id));
      *holds = 1;
    }
  }
  rv = 0;
exit:
  return rv;
}

static int tasks_graft_unwanted_dir(tasks_t *tasks, const state_info_t *ri, const state_info_t *li, const char *path,
                                    int keep_own, apr_array_header_t *todo, int *done, apr_pool_t *mp) {
  int rv = 1, exists = 0, moved = 0, queued = 0;
  apr_finfo_t finfo;
  tasks_delctx_t ctx;
  state_info_t to;
  *done = 0;
  LOG_IF(VERBOSE_STATE, "need to remove unwanted local dir `%s`", path);
  CHECK_RC(util_path_exists(&exists, path, nullptr, mp));
  // The old place of a folder renamed or moved in place at the service:
  // what was deleted in it here is deleted at the new place, before the
  // rest moves there.
  CHECK_RC(state_fetch_moved_in_place(tasks->state, ri, &to, &moved, mp));
  if (!exists) {
    // Moved away by this walk: nothing to remove. Gone from the disk with
    // the new place not made either: deleted here, and the scan has not met
    // it yet. Once it has, that deletion goes to the new place.
    if (moved && !tasks_new_place_made(tasks, &to, mp)) {
      LOG("`%s` is gone from the disk before its move at the service was followed here: the scan looks first", path);
      CHECK_RC(state_push_postprocess(todo, PP_LOCAL_RESCAN, SI_GET(li, id)));
      *done = 1;
    }
    return 0;
  }
  if (moved) CHECK_RC(tasks_queue_deletions_at_new_place(tasks, &to, path, &queued, mp));
  // The folder's deletion waits a while (as a change following its version
  // does) for the clash at the new place of an item moved out of it.
  if (!moved && TASKS_I64(ri, id) > 0 && TASKS_I64(ri, filetype) == SI_FILETYPE_NOTPRESENT &&
      TASKS_I64(ri, pausedcount) < TASKS_FOLLOW_WAITS) {
    int holds = 0;
    CHECK_RC(tasks_holds_copy_for_clash(tasks, ri, &holds, mp));
    if (holds) {
      CHECK_RC(state_push_postprocess(todo, PP_REMOTE_DELAY, SI_GET(ri, id)));
      *done = 1;
      return 0;
    }
  }
  // A folder the change did not see stays whole, empty or not.
  if (tasks_folder_unseen_by_deletion(tasks, path, mp)) {
    LOG("`%s` is a folder the change from the service did not see: it stays", path);
    CHECK_RC(state_push_postprocess_path(todo, PP_DELETE_FAILED, path));
    if (TASKS_I64(ri, id) > 0) CHECK_RC(state_push_postprocess(todo, PP_REMOTE_CLEAN, SI_GET(ri, id)));
    *done = 1;
    return 0;
  }
  if (apr_stat(&finfo, path, APR_FINFO_LINK | APR_FINFO_TYPE, mp) == APR_SUCCESS && finfo.filetype == APR_LNK) {
    LOG_IF(VERBOSE_STATE, "`%s` is a symlink, attempting to remove it", path);
    CHECK_RC(util_file_remove(path, mp));
    return 0;
  }
  // What was deleted in it here follows the items its deleting device
  // moved elsewhere.
  CHECK_RC(tasks_follow_deletions_below(tasks, li, path, 0, mp));
  memset(&ctx, 0, sizeof ctx);
  ctx.tasks = tasks;
  ctx.todo = todo;
  ctx.li = li;
  ctx.ri = ri;
  ctx.root = path;
  ctx.pool = mp;
  ctx.keep_own = keep_own;
  CHECK_RC(state_walk_filesys(tasks->state, path, &ctx, tasks_delete_cb, mp));
  if (ctx.waits) {
    LOG("`%s` holds a change made here on a version its deleting device may have moved: a while for its new place",
        path);
    CHECK_RC(state_push_postprocess(todo, PP_REMOTE_DELAY, SI_GET(ri, id)));
    *done = 1;
    return 0;
  }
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

int tasks_remove_held(tasks_t *tasks, const state_info_t *li, const char *path, apr_array_header_t *todo,
                      apr_pool_t *mp) {
  int rv = 1, kept = 0, done = 0;
  state_info_t nobody;
  memset(&nobody, 0, sizeof nobody);
  SI_SET(&nobody, id, -1);
  tasks_inuse_guard snapshot(tasks, mp);
  LOG("`%s` holds what another device deleted having seen it, where this device moved it from: it goes", path);
  if (TASKS_I64(li, filetype) == SI_FILETYPE_DIR) {
    CHECK_RC(tasks_graft_unwanted_dir(tasks, &nobody, li, path, 0, todo, &done, mp));
    rv = 0;
    goto exit;
  }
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
  // A file changed since keeps its place, and its next scan its mark.
  if (tasks_replace_file(tasks, nullptr, path, nullptr, 0, &kept, mp) != 0) {
    if (kept) rv = 0;
    goto exit;
  }
  CHECK_RC(state_push_postprocess(todo, PP_LOCAL_DELETE_ROW, SI_GET(li, id)));
  rv = 0;
exit:
  return rv;
}

// A local item in the way of an arriving one holds what that item's device
// did not see: it is renamed aside under a conflict name, and the rescan of
// its folder (the caller's) makes it a new item that goes up. The path is
// then free for the arriving item.
static int tasks_set_aside_unheld(tasks_t *tasks, const state_info_t *ri, const char *path, apr_pool_t *mp) {
  int rv = 1;
  const char *moved = nullptr;
  CHECK_RC(tasks_rename_as_conflict_to(tasks, path, nullptr, &moved, mp));
  LOG("`%s` holds what the service's change did not see: renamed aside to `%s` for the remote `%s`", path, moved,
      TASKS_TEXT(ri, label));
  rv = 0;
exit:
  return rv;
}

// A remote item where a local folder stands: the folder goes, but what in it
// the item's device did not see keeps it, renamed aside so that it goes up
// as a folder of its own (nothing of the removal touches the item's row);
// the path is then free; with keep_own (a folder giving way to its case
// twin) so do the files this device made. *done when a file in use keeps
// the folder for a later round.
static int tasks_clear_dir(tasks_t *tasks, const state_info_t *ri, const state_info_t *li, const char *path,
                           int keep_own, apr_array_header_t *todo, int *done, apr_pool_t *mp) {
  int rv = 1;
  const int from = todo->nelts;
  state_info_t nobody;
  memset(&nobody, 0, sizeof nobody);
  SI_SET(&nobody, id, -1);
  *done = 0;
  CHECK_RC(tasks_graft_unwanted_dir(tasks, &nobody, li, path, keep_own, todo, done, mp));
  if (!*done) return 0;
  for (int k = from; k < todo->nelts; k++)
    if (APR_ARRAY_IDX(todo, k, state_postprocess_t).action == PP_DIR_LOCKED) return 0;
  CHECK_RC(tasks_set_aside_unheld(tasks, ri, path, mp));
  *done = 0;
  rv = 0;
exit:
  return rv;
}

// A remote folder: whatever stands at the path goes (a regular file into the
// trash store when its device had seen it, else renamed aside), then the
// folder is made. A file its row still places here that is gone from its
// path left it after the last scan: as for a deletion (tasks_graft_deleted),
// the folder waits for the scan, which turns the row into this device's
// deletion and hands the file's replacement to where it went
// (state_seen_note_moved_locked); made now, it would bring its folders back
// and the file would go up anew at its new place.
static int tasks_graft_dir(tasks_t *tasks, const state_info_t *ri, const state_info_t *li, const char *path,
                           apr_array_header_t *todo, apr_pool_t *mp) {
  int rv = 1, kept = 0, exists = 1;
  struct stat st;
  LOG_IF(VERBOSE_STATE, "about to mkdir `%s`", path);
  if (TASKS_I64(li, id) > 0 && TASKS_I64(li, filetype) == SI_FILETYPE_FILE)
    CHECK_RC(util_path_exists(&exists, path, nullptr, mp));
  if (!exists) {
    LOG_IF(VERBOSE_STATE, "`%s` left its place here since the last scan: the folder replacing it waits for the scan",
           path);
    return state_push_postprocess(todo, PP_LOCAL_RESCAN, TASKS_I64(li, pid));
  }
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
    // What the folder's device did not see goes aside under a free name
    // and is uploaded from there.
    if (tasks_replace_file(tasks, ri, path, nullptr, 0, &kept, mp) != 0) {
      if (!kept) {
        LOG("`%s` stands where a folder is to be made and cannot be saved", path);
        goto exit;
      }
      CHECK_RC(tasks_set_aside_unheld(tasks, ri, path, mp));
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
  int rv = 1, kept = 0, followed = 0, exists = 1;
  // What stood at the old places of items moved in place out of a folder
  // goes with the folder's deletion: their rows are settled with it.
  if (TASKS_I64(ri, id) > 0) CHECK_RC(state_mark_old_places_clean_below(tasks->state, TASKS_I64(ri, id), mp));
  if (TASKS_I64(li, id) <= 0) return state_push_postprocess(todo, PP_REMOTE_CLEAN, SI_GET(ri, id));
  // A file its row still places here that is gone from its path left it
  // after the last scan: moved, renamed (its folder too) or deleted here.
  // Settled now, its row would go and the file met at its new place would
  // be new, the deletion lost on it. The deletion waits for the scan, which
  // turns the row into this device's deletion with the verdict on it (an
  // item respelled here takes it along, state_seen.h).
  if (TASKS_I64(li, filetype) == SI_FILETYPE_FILE) {
    CHECK_RC(util_path_exists(&exists, path, nullptr, mp));
    if (!exists) {
      LOG_IF(VERBOSE_STATE, "`%s` left its place here since the last scan: its deletion waits for the scan", path);
      return state_push_postprocess(todo, PP_LOCAL_RESCAN, TASKS_I64(li, pid));
    }
  }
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
  // Deleted here too: the deletion follows the item where its deleting
  // device moved it.
  CHECK_RC(tasks_follow_deletion(tasks, li, path, &followed, mp));
  if (tasks_replace_file(tasks, ri, path, nullptr, 0, &kept, mp) != 0) {
    int waits = 0;
    followed = 0;
    if (!kept) {
      LOG("File deletion failed, try again");
      goto exit;
    }
    // A change made on the version deleted follows it where its deleting
    // device moved it, waiting a while for it; otherwise the file stays and
    // goes up again as an item of its own.
    CHECK_RC(tasks_follow_moved_version(tasks, ri, path, &followed, &waits, mp));
    if (waits) return state_push_postprocess(todo, PP_REMOTE_DELAY, SI_GET(ri, id));
    return state_push_postprocess(todo, PP_REMOTE_CLEAN, SI_GET(ri, id));
  }
  CHECK_RC(state_push_postprocess(todo, PP_LOCAL_DELETE_ROW, SI_GET(li, id)));
  CHECK_RC(state_push_postprocess(todo, PP_REMOTE_CLEAN, SI_GET(ri, id)));
  rv = 0;
exit:
  return rv;
}

static int tasks_graft_file(tasks_t *tasks, const state_info_t *ri, const state_info_t *li, const state_info_t *lp,
                            const char *path, apr_array_header_t *todo, apr_pool_t *mp) {
  int rv = 1, exists = 0, kept = 0;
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
  if (tasks_replace_file(tasks, ri, path, replacement, candel == 0, &kept, mp) != 0) {
    if (!kept) goto exit;
    // A file the new version's device did not see goes aside under a free
    // name and is uploaded from there; the new version takes the name.
    CHECK_RC(tasks_set_aside_unheld(tasks, ri, path, mp));
    CHECK_RC(tasks_replace_file(tasks, ri, path, replacement, candel == 0, &kept, mp));
  }
  CHECK_RC(state_push_postprocess(todo, PP_REMOTE_CLEAN, SI_GET(ri, id)));
  CHECK_RC(state_push_postprocess(todo, PP_LOCAL_RESCAN, TASKS_I64(lp, id)));
  rv = 0;
exit:
  return rv;
}

// ---- a local item in the way of a remote one ----

int tasks_displace_local(tasks_t *tasks, const state_info_t *li, const state_info_t *ri, const state_info_t *lp,
                         const char *path, apr_array_header_t *todo, apr_pool_t *mp) {
  int rv = 1, kept = 0, done = 0;
  const int32_t lt = TASKS_I64(li, filetype);
  tasks_inuse_guard snapshot(tasks, mp);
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
    if (tasks_replace_file(tasks, nullptr, path, nullptr, 0, &kept, mp) == 0)
      CHECK_RC(state_push_postprocess(todo, PP_LOCAL_DELETE_ROW, SI_GET(li, id)));
    else if (kept)
      CHECK_RC(tasks_set_aside_unheld(tasks, ri, path, mp));
    else
      goto exit;
  } else if (lt == SI_FILETYPE_DIR) {
    CHECK_RC(tasks_clear_dir(tasks, ri, li, path, 1, todo, &done, mp));
    if (done) {
      // A file in use: what is left waits for the next round.
      CHECK_RC(state_push_postprocess(todo, PP_LOCAL_RESCAN, TASKS_I64(lp, id)));
      rv = 0;
      goto exit;
    }
  } else {
    LOG("should not get here");
    goto exit;
  }
  CHECK_RC(state_push_postprocess(todo, PP_LOCAL_RESCAN, TASKS_I64(lp, id)));
  CHECK_RC(state_push_postprocess(todo, PP_REMOTE_TREE_DIRTY, SI_GET(ri, id)));
  rv = 0;
exit:
  return rv;
}

int tasks_set_aside_loser(tasks_t *tasks, const state_info_t *li, const state_info_t *ri, const state_info_t *lp,
                          const char *path, const char *into, apr_array_header_t *todo, apr_pool_t *mp) {
  int rv = 1, queued = 0;
  const char *moved = nullptr, *folder = nullptr;
  CHECK_RC(util_parent_path(&folder, path, mp));
  if (strcmp(folder, into) == 0) {
    // Its row, a deletion here once the folder is rescanned, deletes ri.
    CHECK_RC(tasks_rename_as_conflict_to(tasks, path, nullptr, &moved, mp));
  } else {
    // The copy at the place ri was moved from in place: no row here names
    // ri, so its deletion goes now, if the copy holds all of it.
    CHECK_RC(tasks_move_as_conflict_to(tasks, path, into, TASKS_TEXT(ri, label), &moved, mp));
    // The rows of the copy stay at its old path until the rescan.
    CHECK_RC(tasks_graft_remove_tree_held_at(tasks, ri, path, &queued, todo, mp));
    CHECK_RC(state_push_postprocess(todo, PP_LOCAL_RESCAN, TASKS_I64(li, pid)));
  }
  LOG("`%s` lost a name clash at the service that a change of this device took part in: set aside as `%s`, the "
      "remote `%s` (id %lld) to be deleted from there",
      path, moved, TASKS_TEXT(ri, label), static_cast<long long>(TASKS_I64(ri, id)));
  CHECK_RC(state_push_postprocess(todo, PP_LOCAL_RESCAN, TASKS_I64(lp, id)));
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

// Whether ri, a live item that was renamed or moved in place at the service
// and not yet followed here, was deleted here at its old place (the local
// row there a deletion not yet settled, or still a live row with nothing on
// the disk: a deletion the scan has not met yet): the pair at the old place
// sends that deletion to the new place, and nothing is made here meanwhile.
static bool tasks_deleted_at_old_place(tasks_t *tasks, const state_info_t *ri, apr_pool_t *mp) {
  state_info_t gone, l;
  const char *old = nullptr;
  int found = 0, exists = 1;
  memset(&gone, 0, sizeof gone);
  memset(&l, 0, sizeof l);
  // Only an item in step here before it moved has a copy at its old place.
  if (TASKS_I64(ri, active) <= 0 || TASKS_I64(ri, dirty) != STATE_DIRTY_MOVED_IN_STEP) return false;
  if (state_fetch_old_place(tasks->state, TASKS_I64(ri, id), &gone, &found, mp) != 0 || !found ||
      TASKS_I64(&gone, dirty) == 0)
    return false;
  if (state_fetch_remote_path_by_id(tasks->state, TASKS_I64(&gone, id), &old, mp) != 0) return false;
  if (state_fetch_local_info(tasks->state, old, &l, mp) != 0) return false;
  if (TASKS_I64(&l, filetype) == SI_FILETYPE_NOTPRESENT) return TASKS_I64(&l, dirty) != 0;
  return util_path_exists(&exists, old, nullptr, mp) == 0 && !exists;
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
  if (TASKS_I64(li, id) <= 0 && tasks_deleted_at_old_place(tasks, ri, mp)) {
    LOG("`%s` (remote %lld) was deleted here at its old place before it moved at the service: not placed", path,
        static_cast<long long>(SI_GET(ri, id)));
    return 0;
  }
  tasks_inuse_guard snapshot(tasks, mp);
  if (TASKS_I64(li, id) > 0 && TASKS_I64(li, filetype) == SI_FILETYPE_DIR) {
    if (type != SI_FILETYPE_FILE) {
      if (tasks_graft_unwanted_dir(tasks, ri, li, path, 0, todo, &done, mp) != 0) return 1;
      if (done) return 0;
    } else if (tasks_clear_dir(tasks, ri, li, path, 0, todo, &done, mp) != 0 || done) {
      return done ? 0 : 1;
    }
  }
  switch (type) {
    case SI_FILETYPE_DIR:
      return tasks_graft_dir(tasks, ri, li, path, todo, mp);
    case SI_FILETYPE_NOTPRESENT:
      return tasks_graft_deleted(tasks, ri, li, path, todo, mp);
    case SI_FILETYPE_FILE:
      return tasks_graft_file(tasks, ri, li, lp, path, todo, mp);
    default:
      LOG("should not get here");
      return 1;
  }
}
