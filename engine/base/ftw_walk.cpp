// Recursive directory walk with a callback per entry.
#include "base/ftw_walk.h"

#include <apr_file_info.h>
#include <apr_portable.h>
#include <apr_strings.h>
#include <dirent.h>

#include <cerrno>
#include <cstring>

#include "base/log.h"
#include "base/util.h"

// The callback's answer to a report that has no subtree to skip (a file
// root, an unreadable directory): 0 goes on, 1 also asks the walk to stop.
static int ftw_plain_answer(int32_t ret, int32_t *wantstop, const char *path) {
  if (ret == FTW_WALK_GO || ret == FTW_WALK_SKIP) return 0;
  if (ret == FTW_WALK_STOP) {
    *wantstop = 1;
    return 0;
  }
  LOG("unexpected ret %d for `%s`", ret, path);
  return 1;
}

// The type of a directory entry without following a link: what readdir
// says, or lstat when the file system does not say. APR_NOFILE for an entry
// that is gone by now; only APR_REG and APR_DIR are ever reported.
static apr_filetype_e ftw_entry_type(const struct dirent *ent, const char *path, apr_pool_t *mp) {
  switch (ent->d_type) {
    case DT_REG:
      return APR_REG;
    case DT_DIR:
      return APR_DIR;
    case DT_UNKNOWN:
      break;
    default:
      return APR_UNKFILE;  // links, pipes, sockets, devices
  }
  apr_finfo_t finfo;
  apr_status_t st = apr_stat(&finfo, path, APR_FINFO_LINK | APR_FINFO_TYPE, mp);
  if (st != APR_SUCCESS && st != APR_INCOMPLETE) return APR_NOFILE;
  return (finfo.valid & APR_FINFO_TYPE) ? finfo.filetype : APR_NOFILE;
}

int ftw_traverse_internal(const char *path, ftw_progf_t progf, void *progd, int32_t *wantstop, int depth,
                          apr_pool_t *mp) {
  int rv = 1, rc;
  apr_status_t st;
  apr_dir_t *dir = nullptr;
  DIR *dirp = nullptr;
  apr_pool_t *submp = nullptr;
  apr_finfo_t finfo;
  int readerr = 0;

  if (depth > FTW_WALK_MAX_DEPTH) {
    LOG("recursion too deep (%d) `%s`", depth, path);
    return FTW_WALK_TOO_DEEP;
  }
  if (depth == 0 && apr_stat(&finfo, path, APR_FINFO_TYPE, mp) == APR_SUCCESS && finfo.filetype == APR_REG)
    return ftw_plain_answer(progf(progd, APR_REG, path, mp), wantstop, path);

  st = apr_dir_open(&dir, path, mp);
  if (st != APR_SUCCESS) {
    LOG_APR(st, "could not opendir `%s`", path);
    return ftw_plain_answer(progf(progd, APR_NOFILE, path, mp), wantstop, path);
  }
  CHECK_APR(apr_os_dir_get(&dirp, dir));
  CHECK_APR(apr_pool_create(&submp, mp));
  // readdir itself rather than APR's read, which copies every name into the
  // directory's pool: a directory of a million entries would hold them all
  // until it is closed.
  for (;;) {
    errno = 0;
    struct dirent *ent = readdir(dirp);
    if (!ent) {
      readerr = errno;
      break;
    }
    const char *name = ent->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    const char *newpath = nullptr;
    CHECK_PTR(newpath = apr_pstrcat(submp, path, "/", name, nullptr));
    apr_filetype_e type = ftw_entry_type(ent, newpath, submp);
    if (type != APR_REG && type != APR_DIR) {
      apr_pool_clear(submp);
      continue;
    }
    int32_t ret = progf(progd, type, newpath, submp);
    if (ret == FTW_WALK_STOP) {
      *wantstop = 1;
      break;
    }
    if (ret != FTW_WALK_GO && ret != FTW_WALK_SKIP) {
      LOG("unexpected ret %d for `%s`", ret, newpath);
      goto exit;
    }
    if (type == APR_DIR && ret == FTW_WALK_GO) {
      rc = ftw_traverse_internal(newpath, progf, progd, wantstop, depth + 1, submp);
      if (rc != 0) {
        LOG("%s failed (0x%x)", "ftw_traverse_internal(newpath, progf, progd, wantstop, depth + 1, submp)", rc);
        rv = rc == FTW_WALK_TOO_DEEP ? FTW_WALK_TOO_DEEP : 1;
        goto exit;
      }
      if (*wantstop) break;
    }
    apr_pool_clear(submp);
  }
  // A loop left because of a stop is no read error.
  if (!*wantstop && readerr != 0) {
    LOG_APR(APR_FROM_OS_ERROR(readerr), "readdir `%s` failed", path);
    if (ftw_plain_answer(progf(progd, APR_NOFILE, path, mp), wantstop, path) != 0) goto exit;
  }
  rv = 0;
exit:
  if (submp) apr_pool_destroy(submp);
  if (dir) {
    st = apr_dir_close(dir);
    if (st != APR_SUCCESS) LOG_APR(st, "closedir `%s` failed", path);
  }
  return rv;
}

int ftw_traverse(const char *path, ftw_progf_t progf, void *progd, apr_pool_t *mp) {
  int exists = -1, rc;
  int32_t wantstop = 0;
  apr_finfo_t finfo;

  // A root whose existence cannot be told has no type to walk it by; the
  // existence test has logged why.
  if (util_path_exists(&exists, path, &finfo, mp) == 0 && exists == 0) {
    LOG("path `%s` does not exist", path);
    return 1;
  }
  if (exists != 1 || (finfo.filetype != APR_REG && finfo.filetype != APR_DIR)) {
    LOG("path `%s` is not a file or directory", path);
    return 1;
  }
  rc = ftw_traverse_internal(path, progf, progd, &wantstop, 0, mp);
  if (rc != 0) {
    LOG("%s failed (0x%x)", "ftw_traverse_internal(path, progf, progd, &wantstop, 0, mp)", rc);
    return rc == FTW_WALK_TOO_DEEP ? FTW_WALK_TOO_DEEP : 1;
  }
  // A file root was reported as such; only a directory is reported at the end.
  if (!wantstop && finfo.filetype == APR_DIR) progf(progd, APR_DIR, path, mp);
  return 0;
}
