// Files and directories over APR.
#include "base/util_file.h"

#include <apr_fnmatch.h>
#include <fcntl.h>
#include <apr_portable.h>
#include <apr_strings.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/times.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/util.h"
#include "base/util_name.h"

// Opens, removes, moves, reads and writes files over APR, with direct system calls for flushing,
// locking and moves that must not replace. The util_write functions share one path: the content
// goes into a temporary file beside the target, is flushed and takes the target's name by rename,
// and the directory is flushed last. util_file_commit does this for one file, util_write_files for
// a batch with shared flushes. Most functions return 0 or 1; the open functions pass on the APR
// status, and a few use 2 as a further answer. The cached disk space is shared by all threads
// under a mutex.
int util_file_open(apr_file_t **file, const char *path, apr_int32_t flags, apr_fileperms_t perms, apr_pool_t *mp) {
  int rv = 1;
  apr_status_t st;
  CHECK_RC(util_fix_path(&path, mp));
  // Zero for flags or perms selects the default, so a caller cannot ask for a mode of 0.
  st = apr_file_open(file, path, flags ? flags : UTIL_FILE_OPEN_DEFAULT, perms ? perms : APR_FPROT_OS_DEFAULT, mp);
  if (st != APR_SUCCESS) {
    LOG_APR(st, "open `%s` failed", path);
    return static_cast<int>(st);
  }
  rv = 0;
exit:
  return rv;
}

// Returns the APR status of a failed open and not a plain 1; util_get_num_files_in_dir relies on
// it to recognise a missing directory.
int util_dir_open(apr_dir_t **dir, const char *path, apr_pool_t *mp) {
  int rv = 1;
  apr_status_t st;
  CHECK_RC(util_fix_path(&path, mp));
  st = apr_dir_open(dir, path, mp);
  if (st != APR_SUCCESS) {
    LOG_APR(st, "apr_dir_open `%s` failed", path);
    return static_cast<int>(st);
  }
  rv = 0;
exit:
  return rv;
}

// The working directory belongs to the process, so this changes how relative paths resolve in
// every thread.
int util_chdir(const char *dir) {
  int rv = 1;
  CHECK_SYS(chdir(dir));
  rv = 0;
exit:
  return rv;
}

// The directory that holds path ("." for a bare name).
static std::string util_parent_of(const char *path) {
  // Trailing slashes go first, or the last one would be taken for the separator: "/a/b/" gives
  // "/a". The size test keeps "/" from becoming empty, and "/x" gives "/".
  std::string p(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : p.substr(0, slash);
}

// Removes one entry. Whether an entry may be removed depends on its parent
// directory, not on the entry's own mode: when the parent lacks the owner's
// write bit, that bit is granted for this removal only and the parent's mode
// restored afterwards. The entry's own permissions are never changed, so a
// failed removal never leaves a user's file more open than it was.
static apr_status_t util_remove_entry(const char *path, bool dir, apr_pool_t *mp) {
  apr_status_t st = dir ? apr_dir_remove(path, mp) : apr_file_remove(path, mp);
  // Only a refusal of permission is worth a second try; success and all other errors go straight
  // back.
  if (!APR_STATUS_IS_EACCES(st) && st != APR_FROM_OS_ERROR(EPERM)) return st;
  std::string parent = util_parent_of(path);
  struct stat sb;
  // When the parent already has the owner's write bit the refusal has another cause, so nothing is
  // changed and the first error is returned.
  if (stat(parent.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode) || (sb.st_mode & S_IWUSR)) return st;
  // The mask 07777 keeps the set-id and sticky bits along with the permissions, so the later chmod
  // restores the complete mode.
  mode_t mode = sb.st_mode & 07777;
  if (chmod(parent.c_str(), mode | S_IWUSR) != 0) return st;
  st = dir ? apr_dir_remove(path, mp) : apr_file_remove(path, mp);
  // A mode that cannot be restored is only logged; the return value tells about the removal alone.
  if (chmod(parent.c_str(), mode) != 0) LOG_ERRSTR("could not restore the mode of `%s`", parent.c_str());
  return st;
}

// Whether the entry itself exists; a dangling symbolic link is an entry too.
static int util_entry_exists(int *exists, int *isdir, const char *path) {
  struct stat sb;
  *isdir = 0;
  if (lstat(path, &sb) == 0) {
    *exists = 1;
    *isdir = S_ISDIR(sb.st_mode);
    return 0;
  }
  // ENOTDIR means that a leading part of the path is not a directory, so the entry cannot exist
  // either.
  if (errno == ENOENT || errno == ENOTDIR) {
    *exists = 0;
    return 0;
  }
  LOG_ERRSTR("stat of `%s` failed", path);
  *exists = -1;
  return 1;
}

// A path that does not exist counts as success, so a removal can be repeated. The entry itself is
// examined, so a symbolic link is removed and its target stays.
int util_file_remove(const char *path, apr_pool_t *mp) {
  int rv = 1;
  int exists = 0, isdir = 0;
  apr_status_t st;
  CHECK_RC(util_fix_path(&path, mp));
  CHECK_RC(util_entry_exists(&exists, &isdir, path));
  if (!exists) goto done;
  if (isdir) {
    // The result is ignored because the check that follows decides. A directory with content is
    // still there, and the file removal below then fails on it and supplies the logged error.
    util_remove_entry(path, true, mp);  // an empty directory goes; anything else is handled below
    CHECK_RC(util_entry_exists(&exists, &isdir, path));
    if (!exists) goto done;
  }
  st = util_remove_entry(path, false, mp);
  if (st != APR_SUCCESS) {
    LOG_APR(st, "apr_file_remove `%s` failed", path);
    goto exit;
  }
done:
  rv = 0;
exit:
  return rv;
}

// Removes an empty directory, or a symbolic link in its place. rmdir refuses a link, so after a
// failure the entry's own type is read and a link goes to util_file_remove; any other entry is an
// error. A missing path is success.
int util_dir_remove(const char *path, apr_pool_t *mp) {
  int rv = 1;
  int exists = 0, isdir = 0;
  apr_status_t st;
  apr_finfo_t finfo;
  CHECK_RC(util_fix_path(&path, mp));
  CHECK_RC(util_entry_exists(&exists, &isdir, path));
  if (!exists) goto done;
  st = util_remove_entry(path, true, mp);
  if (st == APR_SUCCESS) goto done;
  LOG_APR(st, "apr_dir_remove `%s` failed", path);
  // APR_FINFO_LINK makes this describe the link; without it the type of the target would come back
  // and the test below could never match.
  CHECK_RC(util_stat(&finfo, path, APR_FINFO_LINK, mp));
  if (finfo.filetype != APR_LNK) {
    LOG("path `%s` is not a symlink either", path);
    goto exit;
  }
  CHECK_RC(util_file_remove(path, mp));
done:
  rv = 0;
exit:
  return rv;
}

int util_file_is_special_osfile(int *isspecial, const char *file, apr_pool_t *mp) {
  // The names are compared exactly, with case. "Icon\r" ends in a carriage return and is the file
  // in which macOS keeps a folder's custom icon.
  static const char *const SPECIAL[] = {"Icon\r", "..", "."};
  int rv = 1;
  const char *basefile = nullptr;
  CHECK_RC(util_split_path(NULL, &basefile, file, mp));
  *isspecial = 0;
  if (basefile) {
    for (const char *s : SPECIAL) {
      if (strcmp(basefile, s) == 0) {
        *isspecial = 1;
        break;
      }
    }
  }
  rv = 0;
exit:
  return rv;
}

int util_simple_file_copy(const char *from, const char *to, apr_pool_t *mp) {
  int rv = 1;
  apr_status_t st;
  CHECK_RC(util_fix_path(&from, mp));
  CHECK_RC(util_fix_path(&to, mp));
  // The copy takes the permissions of the source, but not its modification time;
  // util_move_across_devices sets that itself.
  st = apr_file_copy(from, to, APR_FPROT_FILE_SOURCE_PERMS, mp);
  if (st != APR_SUCCESS) {
    LOG_APR(st, "copy `%s` to `%s` failed", from, to);
    goto exit;
  }
  rv = 0;
exit:
  return rv;
}

int util_hardlink(const char *from, const char *to, apr_pool_t *mp) {
  int rv = 1;
  apr_status_t st;
  CHECK_RC(util_fix_path(&from, mp));
  CHECK_RC(util_fix_path(&to, mp));
  // This makes a hard link: both names must lie on one file system, and an existing target makes
  // it fail instead of being replaced.
  st = apr_file_link(from, to);
  if (st != APR_SUCCESS) {
    LOG_APR(st, "link `%s` `%s` failed", from, to);
    goto exit;
  }
  rv = 0;
exit:
  return rv;
}

int util_file_link(const char *from, const char *to, apr_pool_t *mp) {
  int rv = 1;
  CHECK_RC(util_fix_path(&from, mp));
  CHECK_RC(util_fix_path(&to, mp));
  if (apr_file_link(from, to) != APR_SUCCESS) {
    LOG("could not link `%s` to `%s`", from, to);
    goto exit;
  }
  rv = 0;
exit:
  return rv;
}

// A move across file systems: the copy is complete under a temporary name
// beside the target before it replaces the target, so a failed copy (full
// disk) neither damages an existing target nor loses the source. The copy
// keeps the source's modification time, as a rename would.
static int util_move_across_devices(const char *from, const char *to, apr_pool_t *mp) {
  int rv = 1;
  char *tmpfile = nullptr;
  apr_file_t *fd = nullptr;
  apr_finfo_t finfo;
  bool have_tmp = false;
  CHECK_PTR(tmpfile = apr_pstrcat(mp, to, "XXXXXX", NULL));
  CHECK_APR(apr_file_mktemp(&fd, tmpfile, APR_FOPEN_WRITE | APR_FOPEN_CREATE | APR_FOPEN_EXCL, mp));
  have_tmp = true;
  CHECK_APR(apr_file_close(fd));
  fd = nullptr;
  // The copy also replaces the private mode of the temporary file with the permissions of the
  // source.
  CHECK_RC(util_simple_file_copy(from, tmpfile, mp));
  // Set before the rename, so the target never appears with the time of the copy. A failure here
  // is tolerated, since the content is what matters.
  if (apr_stat(&finfo, from, APR_FINFO_MTIME, mp) == APR_SUCCESS) apr_file_mtime_set(tmpfile, finfo.mtime, mp);
  // The order protects the only copy: content on disk, then the new name, then the directory
  // entry, and the source is removed last. A crash at any point leaves the source or a complete
  // target.
  CHECK_RC(util_path_sync(tmpfile));
  CHECK_APR(apr_file_rename(tmpfile, to, mp));
  // The temporary name is used up by the rename, so the exit path must no longer remove it.
  have_tmp = false;
  CHECK_RC(util_parent_sync(to, mp));
  CHECK_RC(util_file_remove(from, mp));
  rv = 0;
exit:
  if (fd) apr_file_close(fd);
  if (have_tmp) apr_file_remove(tmpfile, mp);
  return rv;
}

int util_rename(const char *from, const char *to, apr_pool_t *mp) {
  int rv = 1;
  apr_status_t st;
  CHECK_RC(util_fix_path(&from, mp));
  CHECK_RC(util_fix_path(&to, mp));
  st = apr_file_rename(from, to, mp);
  // rename(2) cannot cross file systems and reports EXDEV, the one error answered with a copy. In
  // both cases an existing target file is replaced.
  if (st == APR_FROM_OS_ERROR(EXDEV)) {
    CHECK_RC(util_move_across_devices(from, to, mp));
  } else if (st != APR_SUCCESS) {
    LOG_APR(st, "apr_file_rename `%s` -> `%s` failed", from, to);
    goto exit;
  }
  rv = 0;
exit:
  return rv;
}

// Nonzero makes util_rename_noreplace skip renameat2, so that a test reaches the fallback on any
// file system.
int UTIL_RENAME_TEST_FALLBACK = 0;
// Runs between the check for the target and the move, the gap in which a test can create the
// target.
void (*UTIL_RENAME_TEST_HOOK)(const char *from, const char *to) = nullptr;

// The move of the fallback: link(2) and mkdir(2) fail when the name exists,
// so an entry made after the check is never replaced.
static int util_move_noreplace(const char *from, const char *to) {
  // Returns 0 when moved, 2 when the target exists and 1 on other errors, with errno describing
  // the cause for the caller's log.
  struct stat st;
  if (lstat(from, &st) != 0) return 1;
  if (!S_ISDIR(st.st_mode)) {
    if (link(from, to) != 0) return errno == EEXIST ? 2 : 1;
    if (unlink(from) != 0) {
      // The new name is taken back so that a failed move does not leave the file under both. errno
      // is saved first, because the second unlink may change it.
      int e = errno;
      unlink(to);
      errno = e;
      return 1;
    }
    return 0;
  }
  // A directory can only replace an empty directory: claim the name with one
  // of our own first, then move onto it.
  if (mkdir(to, 0700) != 0) return errno == EEXIST ? 2 : 1;
  // Succeeds only while the claimed directory is still empty; if something was put into it
  // meanwhile, rename fails, and rmdir then leaves that content alone.
  if (rename(from, to) != 0) {
    int e = errno;
    rmdir(to);
    errno = e;
    return 1;
  }
  return 0;
}

// Returns 0 when moved, 2 when the target exists and 1 on any other failure. renameat2 does the
// check and the move as one step; link or mkdir does so in the fallback.
int util_rename_noreplace(const char *from, const char *to, apr_pool_t *mp) {
  static std::once_flag fallback_logged;
  struct stat st;
  int r = 0;
  if (util_fix_path(&from, mp) != 0 || util_fix_path(&to, mp) != 0) return 1;
  if (!UTIL_RENAME_TEST_FALLBACK) {
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno == EEXIST) return 2;
    // These three say that the kernel or the file system lacks the flag, not that this move is
    // wrong, so they alone lead to the fallback.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
      LOG_ERRSTR("renameat2 `%s` -> `%s` failed", from, to);
      return 1;
    }
  }
  std::call_once(fallback_logged,
                 [&] { LOG("renames without replace protection from the file system (`%s`): link and move", from); });
  // lstat also sees a dangling link, which occupies the name too. This is an early answer; the
  // move itself still refuses an existing target.
  if (lstat(to, &st) == 0) return 2;
  if (UTIL_RENAME_TEST_HOOK) UTIL_RENAME_TEST_HOOK(from, to);
  r = util_move_noreplace(from, to);
  if (r == 1) LOG_ERRSTR("move `%s` -> `%s` failed", from, to);
  return r;
}

// Returns 1 when the directory does not exist and 2 on other failures. *count stays 0 unless the
// listing was read to its end and closed.
int util_get_num_files_in_dir(const char *path, int *count, apr_pool_t *mp) {
  int rv = 2;
  apr_dir_t *d = nullptr;
  apr_finfo_t finfo;
  apr_status_t st;
  int n = 0;
  *count = 0;
  st = util_dir_open(&d, path, mp);
  if (st != APR_SUCCESS) {
    d = nullptr;
    if (st == APR_FROM_OS_ERROR(ENOENT) || st == APR_FROM_OS_ERROR(ENOTDIR)) return 1;
    LOG_APR(st, "apr_dir_open `%s` failed", path);
    return 2;
  }
  while ((st = apr_dir_read(&finfo, 0, d)) == APR_SUCCESS || st == APR_INCOMPLETE) n++;
  // APR reports the end of a directory as ENOENT, so any other status means that the count is
  // incomplete.
  if (!APR_STATUS_IS_ENOENT(st)) {
    LOG_APR(st, "premature exit from dir read `%s`", path);
    goto exit;
  }
  {
    apr_dir_t *closing = d;
    // Cleared before the close is checked, so the exit path cannot close the directory twice.
    d = nullptr;
    CHECK_APR(apr_dir_close(closing));
  }
  *count = n;
  rv = 0;
exit:
  if (d) apr_dir_close(d);
  return rv;
}

int util_glob_dir(apr_array_header_t **names, apr_array_header_t **paths, const char *dirpath, const char *pattern,
                  apr_pool_t *mp) {
  int rv = 1;
  apr_array_header_t *n = nullptr, *p = nullptr;
  apr_dir_t *d = nullptr;
  apr_finfo_t finfo;
  apr_status_t st;
  // Either output may be null; a local array then takes its place and the loop needs no special
  // case. Entry i of names and entry i of paths belong to the same file.
  if (!names) names = &n;
  if (!paths) paths = &p;
  CHECK_PTR(*names = apr_array_make(mp, 50, sizeof(char*)));
  CHECK_PTR(*paths = apr_array_make(mp, 50, sizeof(char*)));
  if (util_dir_open(&d, dirpath, mp) != 0) {
    d = nullptr;  // an unreadable directory matches nothing
    rv = 0;
    goto exit;
  }
  while ((st = apr_dir_read(&finfo, APR_FINFO_NAME, d)) == APR_SUCCESS || st == APR_INCOMPLETE) {
    const char *name = nullptr, *path = nullptr;
    if (strcmp(finfo.name, ".") == 0 || strcmp(finfo.name, "..") == 0) continue;
    if (apr_fnmatch(pattern, finfo.name, APR_FNM_CASE_BLIND) != APR_SUCCESS) continue;
    // Copied into the pool because the name in finfo is valid only until the next read.
    CHECK_PTR(name = apr_pstrdup(mp, finfo.name));
    CHECK_PTR(path = apr_pstrcat(mp, dirpath, "/", finfo.name, NULL));
    APR_ARRAY_PUSH(*names, const char *) = name;
    APR_ARRAY_PUSH(*paths, const char *) = path;
  }
  rv = 0;
exit:
  if (d) apr_dir_close(d);
  return rv;
}

// A directory counts as empty when every entry other than "." and ".." matches the patterns, so
// one holding only ignored files is empty. *empty is not set when the directory cannot be opened.
int util_dir_isempty(const char *path, int *empty, const char *patterns, apr_pool_t *mp) {
  int rv = 1;
  apr_dir_t *d = nullptr;
  apr_finfo_t finfo;
  apr_status_t st;
  char full[2048];
  st = apr_dir_open(&d, path, mp);
  if (st != APR_SUCCESS) {
    d = nullptr;
    LOG_APR(st, "could not opendir `%s`", path);
    goto exit;
  }
  *empty = 1;
  while ((st = apr_dir_read(&finfo, APR_FINFO_NAME, d)) == APR_SUCCESS || st == APR_INCOMPLETE) {
    if (strcmp(finfo.name, ".") == 0 || strcmp(finfo.name, "..") == 0) continue;
    apr_snprintf(full, sizeof full, "%s/%s", path, finfo.name);
    if (!util_search_patterns(patterns, full)) {
      *empty = 0;
      break;
    }
  }
  // Leaving the loop at the first unmatched entry keeps a success status and ENOENT is the normal
  // end, so what remains here is a real read error.
  if (st != APR_SUCCESS && st != APR_INCOMPLETE && !APR_STATUS_IS_ENOENT(st)) {
    LOG_APR(st, "apr_dir_read `%s` failed", path);
    goto exit;
  }
  st = apr_dir_close(d);
  d = nullptr;
  if (st != APR_SUCCESS) {
    LOG("could not closedir `%s`", path);
    goto exit;
  }
  rv = 0;
exit:
  if (d) apr_dir_close(d);
  return rv;
}

int util_path_sync(const char *path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    LOG_ERRSTR("open `%s` to flush it failed", path);
    return 1;
  }
  int rc = fsync(fd);
  // Some file systems cannot flush a directory; there is nothing more to do.
  if (rc != 0 && errno != EINVAL && errno != EROFS) {
    LOG_ERRSTR("fsync `%s` failed", path);
    close(fd);
    return 1;
  }
  close(fd);
  return 0;
}

// A new name survives a crash only when the directory holding it is flushed as well. For
// "/a/b.txt" that is "/a", for "/b.txt" it is "/" and for a bare name ".".
int util_parent_sync(const char *path, apr_pool_t *mp) {
  const char *slash = strrchr(path, '/');
  const char *dir = !slash ? "." : slash == path ? "/" : apr_pstrndup(mp, path, static_cast<apr_size_t>(slash - path));
  return dir ? util_path_sync(dir) : 1;
}

// Publishes a written temporary file under the target's name. *fd becomes null once the close is
// attempted; after a failure before that it is still open and the caller closes it. The caller
// also removes the temporary file after any failure.
int util_file_commit(apr_file_t **fd, const char *tmpfile, const char *target, int keepmode, apr_pool_t *mp) {
  int rv = 1;
  apr_os_file_t os = -1;
  struct stat st;
  CHECK_APR(apr_os_file_get(&os, *fd));
  // A replaced user's file keeps its mode (a file in the sync folder is not
  // made private by being rewritten); a new one stays private.
  if (keepmode && stat(target, &st) == 0 && S_ISREG(st.st_mode) && fchmod(os, st.st_mode & 07777) != 0) {
    LOG_ERRSTR("fchmod `%s` failed", tmpfile);
    goto exit;
  }
  // APR may hold written bytes in its own buffer, which fsync cannot see, so they go to the kernel
  // first.
  CHECK_APR(apr_file_flush(*fd));
  if (fsync(os) != 0) {
    LOG_ERRSTR("fsync `%s` failed", tmpfile);
    goto exit;
  }
  {
    apr_file_t *closing = *fd;
    *fd = nullptr;
    CHECK_APR(apr_file_close(closing));
  }
  // Only after the flush: renamed earlier, the target could name an empty or partial file after a
  // crash.
  CHECK_RC(util_rename(tmpfile, target, mp));
  CHECK_RC(util_parent_sync(target, mp));
  rv = 0;
exit:
  return rv;
}

// The temporary file beside the target, created private (0600) and exclusive.
static int util_open_tempfile(apr_file_t **fd, char **tmpfile, const char *filename, apr_pool_t *mp) {
  int rv = 1;
  apr_status_t st;
  // apr_file_mktemp replaces the six X in place, so *tmpfile ends as the real name. Lying beside
  // the target keeps the rename within one file system, and util_remove_write_leftovers recognises
  // files by this suffix.
  CHECK_PTR(*tmpfile = apr_pstrcat(mp, filename, "XXXXXX", NULL));
  st = apr_file_mktemp(fd, *tmpfile, APR_FOPEN_WRITE | APR_FOPEN_CREATE | APR_FOPEN_EXCL, mp);
  if (st != APR_SUCCESS) {
    *fd = nullptr;
    LOG_APR(st, "open tempfile `%s` failed", *tmpfile);
    goto exit;
  }
  rv = 0;
exit:
  return rv;
}

static int util_write_file_mode(const char *filename, const void *buf, apr_ssize_t buflen, int keepmode,
                                apr_pool_t *mp) {
  int rv = 1;
  char *tmpfile = nullptr;
  apr_file_t *fd = nullptr;
  bool have_tmp = false;
  // A length of -1 means that buf is a text, written without its NUL.
  if (buflen == -1) buflen = static_cast<apr_ssize_t>(strlen(static_cast<const char *>(buf)));
  CHECK_RC(util_fix_path(&filename, mp));
  CHECK_RC(util_open_tempfile(&fd, &tmpfile, filename, mp));
  have_tmp = true;
  CHECK_APR(apr_file_write_full(fd, buf, static_cast<apr_size_t>(buflen), NULL));
  if (util_file_commit(&fd, tmpfile, filename, keepmode, mp) != 0) goto exit;
  have_tmp = false;
  rv = 0;
exit:
  if (fd) apr_file_close(fd);
  if (have_tmp) apr_file_remove(tmpfile, mp);
  return rv;
}

// The target takes the private mode of the temporary file, even when it was readable by others
// before; util_write_user_file keeps the mode of an existing regular file.
int util_write_file(const char *filename, const void *buf, apr_ssize_t buflen, apr_pool_t *mp) {
  return util_write_file_mode(filename, buf, buflen, 0, mp);
}

int util_write_user_file(const char *filename, const void *buf, apr_ssize_t buflen, apr_pool_t *mp) {
  return util_write_file_mode(filename, buf, buflen, 1, mp);
}

namespace {
// Counts the flushes util_write_files attempts, directories included, also those that fail.
std::atomic<int64_t> WRITE_FILES_FLUSHES{0};

// One flush through an open descriptor: fsync of the file, or syncfs of its
// whole file system.
int util_flush_fd(int fd, int whole_fs, const char *name) {
  WRITE_FILES_FLUSHES.fetch_add(1, std::memory_order_relaxed);
  if ((whole_fs ? syncfs(fd) : fsync(fd)) != 0) {
    LOG_ERRSTR("%s `%s` failed", whole_fs ? "syncfs" : "fsync", name);
    return 1;
  }
  return 0;
}
}  // namespace

int64_t util_write_files_flushes(void) { return WRITE_FILES_FLUSHES.load(); }

// Writes several files with few flushes: five files on one file system in two directories cost one
// syncfs and two directory flushes. Each file is replaced whole, but the batch is not one
// transaction. If the third of three cannot be written, the first two are still published and the
// result is 1.
int util_write_files(int count, const char *const *filenames, const void *const *bufs, const apr_size_t *lens,
                     apr_pool_t *mp) {
  int rv = 1, written = 0, failed = 0;
  char **tmpfiles = nullptr;
  const char **targets = nullptr;
  apr_file_t **fds = nullptr;
  std::vector<dev_t> devs;
  std::vector<std::string> dirs;
  if (count <= 0) return 0;
  // The arrays start zeroed, so the exit path can tell the slots in use from those never reached.
  CHECK_PTR(tmpfiles = static_cast<char **>(apr_pcalloc(mp, sizeof(char *) * static_cast<size_t>(count))));
  CHECK_PTR(targets = static_cast<const char **>(apr_pcalloc(mp, sizeof(char *) * static_cast<size_t>(count))));
  CHECK_PTR(fds = static_cast<apr_file_t **>(apr_pcalloc(mp, sizeof(apr_file_t *) * static_cast<size_t>(count))));
  // 1. Every content into its temporary file, nothing flushed yet.
  for (; written < count; written++) {
    const int i = written;
    targets[i] = filenames[i];
    if (util_fix_path(&targets[i], mp) != 0 || util_open_tempfile(&fds[i], &tmpfiles[i], targets[i], mp) != 0) {
      // The name was filled in although no file was created, so it is cleared to keep the exit
      // path from removing it.
      tmpfiles[i] = nullptr;
      failed = 1;
      break;
    }
    apr_status_t st = apr_file_write_full(fds[i], bufs[i], lens[i], nullptr);
    if (st == APR_SUCCESS) st = apr_file_flush(fds[i]);
    if (st != APR_SUCCESS) {
      LOG_APR(st, "write `%s` failed", tmpfiles[i]);
      failed = 1;
      // written still equals i here, so the later steps leave this file out, while its kept name
      // and handle let the exit path close and remove it.
      break;
    }
  }
  // 2. One flush for the batch: the temporary files' contents are on disk
  // before any of them takes its target's name.
  for (int i = 0; i < written; i++) {
    apr_os_file_t os = -1;
    struct stat st;
    CHECK_APR(apr_os_file_get(&os, fds[i]));
    // For a single file fsync is enough; syncfs would also wait for unrelated data on the file
    // system.
    if (written == 1) {
      CHECK_RC(util_flush_fd(os, 0, tmpfiles[i]));
      break;
    }
    if (fstat(os, &st) != 0) {
      LOG_ERRSTR("fstat `%s` failed", tmpfiles[i]);
      goto exit;
    }
    bool seen = false;
    for (dev_t d : devs) seen = seen || d == st.st_dev;
    // An earlier syncfs on this device already covered the file, because all contents were written
    // before the first flush.
    if (seen) continue;
    devs.push_back(st.st_dev);
    CHECK_RC(util_flush_fd(os, 1, tmpfiles[i]));
  }
  // 3. The names, then each directory once.
  for (int i = 0; i < written; i++) {
    apr_file_t *closing = fds[i];
    fds[i] = nullptr;
    CHECK_APR(apr_file_close(closing));
    CHECK_RC(util_rename(tmpfiles[i], targets[i], mp));
    // Marks the slot as published, so the exit path leaves it alone when a later file fails.
    tmpfiles[i] = nullptr;
    const char *slash = strrchr(targets[i], '/');
    std::string dir = !slash ? "." : slash == targets[i] ? "/" : std::string(targets[i], slash);
    bool seen = false;
    for (const std::string &d : dirs) seen = seen || d == dir;
    if (!seen) dirs.push_back(dir);
  }
  for (const std::string &d : dirs) {
    WRITE_FILES_FLUSHES.fetch_add(1, std::memory_order_relaxed);
    CHECK_RC(util_path_sync(d.c_str()));
  }
  // Still 1 when step 1 stopped early, although the files before that point were published.
  rv = failed;
exit:
  for (int i = 0; fds && i < count; i++) {
    if (fds[i]) apr_file_close(fds[i]);
    if (tmpfiles && tmpfiles[i]) apr_file_remove(tmpfiles[i], mp);
  }
  return rv;
}

int util_write_null_separated_file(const char *filename, const apr_array_header_t *arr, apr_pool_t *mp) {
  int rv = 1;
  char *tmpfile = nullptr;
  apr_file_t *fd = nullptr;
  bool have_tmp = false;
  CHECK_RC(util_fix_path(&filename, mp));
  CHECK_RC(util_open_tempfile(&fd, &tmpfile, filename, mp));
  have_tmp = true;
  // A failed write (full disk) must not replace a good file with a short one.
  for (int i = 0; i < arr->nelts; i++) {
    const char *s = APR_ARRAY_IDX(arr, i, const char *);
    // The extra byte writes the NUL that ends every entry: "a" and "bc" make a file of 5 bytes,
    // and an empty array an empty file.
    CHECK_APR(apr_file_write_full(fd, s, strlen(s) + 1, NULL));
  }
  if (util_file_commit(&fd, tmpfile, filename, 0, mp) != 0) goto exit;
  have_tmp = false;
  rv = 0;
exit:
  if (fd) apr_file_close(fd);
  if (have_tmp) apr_file_remove(tmpfile, mp);
  return rv;
}

// Removes temporary files that an interrupted write of base left in dir. A file that cannot be
// removed is not counted and does not fail the call. minage is in microseconds, and 0 or less
// turns the age test off.
int util_remove_write_leftovers(const char *dir, const char *base, apr_interval_time_t minage, int *removed,
                                apr_pool_t *mp) {
  int rv = 1, count = 0;
  const size_t baselen = strlen(base);
  apr_dir_t *d = nullptr;
  apr_finfo_t e;
  apr_status_t st;
  const apr_time_t now = apr_time_now();
  if (removed) *removed = 0;
  CHECK_APR(apr_dir_open(&d, dir, mp));
  while ((st = apr_dir_read(&e, APR_FINFO_NAME | APR_FINFO_TYPE | APR_FINFO_MTIME | APR_FINFO_LINK, d)) ==
             APR_SUCCESS ||
         st == APR_INCOMPLETE) {
    const char *name = e.name;
    // The name must be base and exactly six more characters: for "cfg.db" that admits
    // "cfg.dbA1b2C3" but not "cfg.db-journal".
    if (!name || strlen(name) != baselen + 6 || strncmp(name, base, baselen) != 0) continue;
    bool temp = true;
    for (const char *c = name + baselen; *c; c++)
      if (!((*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9'))) temp = false;
    // With APR_FINFO_LINK a symbolic link is reported as a link, so only regular files get past
    // this test.
    if (!temp || !(e.valid & APR_FINFO_TYPE) || e.filetype != APR_REG) continue;
    // A young one may be another program's write that is under way.
    if (minage > 0 && (!(e.valid & APR_FINFO_MTIME) || now - e.mtime < minage)) continue;
    const char *path = apr_pstrcat(mp, dir, "/", name, nullptr);
    CHECK_PTR(path);
    if (util_file_remove(path, mp) == 0) {
      LOG("removed the leftover temporary file `%s`", path);
      count++;
    }
  }
  if (removed) *removed = count;
  rv = 0;
exit:
  if (d) apr_dir_close(d);
  return rv;
}

// Reads at most what fits, and a longer file is cut off without an error. A *len equal to the
// usable room therefore means that there may be more.
int util_read_file(const char *filename, void *buf, apr_size_t bufsize, apr_size_t *len, int terminate,
                   apr_pool_t *mp) {
  int rv = 1;
  apr_file_t *fd = nullptr;
  apr_size_t room, got = 0;
  char *out = static_cast<char *>(buf);
  if (terminate && bufsize == 0) {
    LOG("no room for the terminating NUL reading `%s`", filename);
    goto exit;
  }
  room = terminate ? bufsize - 1 : bufsize;
  CHECK_RC(util_file_open(&fd, filename, APR_READ|APR_BINARY, 0, mp));
  // One read may return fewer bytes than asked for, so the loop goes on until the room is full or
  // the file ends.
  while (got < room) {
    apr_size_t n = room - got;
    apr_status_t st = apr_file_read(fd, out + got, &n);
    got += n;
    if (APR_STATUS_IS_EOF(st)) break;
    if (st != APR_SUCCESS) {
      LOG_APR(st, "error reading `%s`", filename);
      goto exit;
    }
  }
  if (len) *len = got;
  if (terminate) out[got] = '\0';
  rv = 0;
exit:
  if (fd) apr_file_close(fd);
  return rv;
}

// One answer per process, shared by every thread; the mutex keeps its time
// and its two counts consistent with each other.
static std::mutex UTIL_DISK_SPACE_MUTEX;
// Zero makes the first call find an answer far too old and query the volume.
static apr_time_t UTIL_DISK_SPACE_TIME = 0;
static int64_t UTIL_DISK_SPACE_AVAIL = 0;
static int64_t UTIL_DISK_SPACE_USED = 0;

// Available space is what an unprivileged user may fill; blocks reserved for root count as used,
// so the two add up to the size of the volume. Either output may be null. A failed query leaves
// the cached answer as it was.
int util_disk_space(const char *path, int64_t *avail, int64_t *used, apr_pool_t *mp) {
  int64_t dummy_avail, dummy_used;
  struct statvfs sv;
  apr_time_t now = apr_time_now();
  if (!avail) avail = &dummy_avail;
  if (!used) used = &dummy_used;
  if (util_fix_path(&path, mp) != 0) return 1;
  {
    std::lock_guard<std::mutex> lock(UTIL_DISK_SPACE_MUTEX);
    // The division drops the fraction, so an answer serves for just under 10 seconds: 9,999,999
    // microseconds give 9 and 10,000,000 give 10.
    if ((now - UTIL_DISK_SPACE_TIME) / 1000000 <= 9) {
      *avail = UTIL_DISK_SPACE_AVAIL;
      *used = UTIL_DISK_SPACE_USED;
      return 0;
    }
  }
  // The query runs unlocked: a slow volume must not hold up the other threads.
  if (statvfs(path, &sv) != 0) {
    LOG_ERRSTR("statfs `%s` failed", path);
    return 1;
  }
  *avail = static_cast<int64_t>(static_cast<uint64_t>(sv.f_bavail) * sv.f_frsize);
  *used = static_cast<int64_t>(static_cast<uint64_t>(sv.f_blocks - sv.f_bavail) * sv.f_frsize);
  std::lock_guard<std::mutex> lock(UTIL_DISK_SPACE_MUTEX);
  // The time was taken before the query, so a slow query makes the answer older and never younger
  // than it is.
  UTIL_DISK_SPACE_TIME = now;
  UTIL_DISK_SPACE_AVAIL = *avail;
  UTIL_DISK_SPACE_USED = *used;
  return 0;
}

// Makes the cached answer look older by usec; 10,000,000 or more forces the next util_disk_space
// to query again.
void util_disk_space_age_cache(apr_interval_time_t usec) {
  std::lock_guard<std::mutex> lock(UTIL_DISK_SPACE_MUTEX);
  UTIL_DISK_SPACE_TIME -= usec;
}

// Tries the sources from the finest to the coarsest and returns seconds, or -1 when all fail. The
// first two give user time alone, while clock() includes system time.
double util_cpu_time(void) {
  struct rusage ru;
  if (getrusage(RUSAGE_SELF, &ru) == 0)
    return static_cast<double>(ru.ru_utime.tv_sec) + static_cast<double>(ru.ru_utime.tv_usec) / 1000000.0;
  struct tms t;
  // times() counts in ticks whose rate is asked at run time; at 100 per second, 250 ticks are 2.5
  // seconds.
  long ticks = sysconf(_SC_CLK_TCK);
  if (times(&t) != static_cast<clock_t>(-1) && ticks > 0)
    return static_cast<double>(t.tms_utime) / static_cast<double>(ticks);
  clock_t c = clock();
  if (c != static_cast<clock_t>(-1)) return static_cast<double>(c) / 1000000.0;
  return -1;
}

int util_is_host_xp(void) { return 0; }

int util_is_host_64bit(void) {
  LOG("function util_is_host_64bit not implemented");
  return 1;
}

int util_file_flock(apr_file_t *file, int op) {
  apr_os_file_t fd = -1;
  int r;
  if (!file || apr_os_file_get(&fd, file) != APR_SUCCESS || fd < 0) {
    // Set by hand, as no system call has failed here, so a caller can read errno after every
    // failure.
    errno = EBADF;
    return 1;
  }
  // A signal can interrupt the wait for a lock, which is no refusal, so the call is repeated. With
  // LOCK_NB a lock held elsewhere ends the loop with EWOULDBLOCK in errno.
  do r = flock(fd, op);
  while (r != 0 && errno == EINTR);
  return r != 0;
}
