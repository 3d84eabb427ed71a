// The debug report's stages. A report leaves the machine, so it carries only
// what the logs already carry, and nothing of it lies where another user
// could read or replace it: the compressed files are made in a private
// folder of the temporary directory, the database copy is removed as soon as
// it is compressed, and programs run without a shell.
#include "facade/debug.h"

#include <apr_fnmatch.h>
#include <apr_strings.h>
#include <cjson/cJSON.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "base/jsonutil.h"
#include "base/log.h"
#include "base/path.h"
#include "base/util.h"
#include "base/util_file.h"
#include "base/util_format.h"
#include "net/api.h"
#include "net/net.h"
#include "net/net_multipart.h"
#include "state/state.h"

// Builds, sends and clears away a debug report. The stages share a send list, an array of file
// paths: the zip stages compress logs, crash reports and a database dump into a private folder
// tied to that list and append each result, sending uploads the listed files, and clean-up deletes
// them with the folder. Process information and selective sync paths are written to the log folder
// by separate functions. Return value 2 marks an abort by the progress callback. A successful send
// leaves a time stamp that later crash searches compare against.
extern char **environ;

// ---- the private folder of a send list ----

namespace {

// Guards DEBUG_DIRS, and is held for look-ups and changes only, not while folders are made or
// deleted.
std::mutex DEBUG_DIRS_MTX;
// Keyed by the array's address, so an entry must go before that memory can be reused. The pool
// clean-up and debug_cleanup both see to it.
std::map<const apr_array_header_t *, std::string> DEBUG_DIRS;

// Removes the folder and what is left in it (only files: the stages make
// nothing else there).
void debug_remove_dir(const std::string &dir) {
  apr_pool_t *mp = nullptr;
  // Works in a pool of its own, because this also runs while the list's pool is being destroyed.
  if (dir.empty() || apr_pool_create(&mp, nullptr) != APR_SUCCESS) return;
  apr_array_header_t *names = nullptr, *paths = nullptr;
  // rmdir takes only an empty folder, so the files have to go first.
  if (util_glob_dir(&names, &paths, dir.c_str(), "*", mp) == 0)
    for (int i = 0; i < paths->nelts; i++) unlink(APR_ARRAY_IDX(paths, i, const char *));
  if (rmdir(dir.c_str()) != 0 && errno != ENOENT) LOG_ERRSTR("could not remove `%s`", dir.c_str());
  apr_pool_destroy(mp);
}

// Runs as the pool clean-up and is also called directly by debug_cleanup. The entry is erased
// under the lock, so a second call for the same list finds nothing and returns.
apr_status_t debug_list_pool_cleanup(void *list) {
  std::string dir;
  {
    std::lock_guard<std::mutex> hold(DEBUG_DIRS_MTX);
    auto it = DEBUG_DIRS.find(static_cast<const apr_array_header_t *>(list));
    if (it == DEBUG_DIRS.end()) return APR_SUCCESS;
    dir = it->second;
    DEBUG_DIRS.erase(it);
  }
  // Works on the copied path after the lock is released, so slow file work does not hold up other
  // lists.
  debug_remove_dir(dir);
  return APR_SUCCESS;
}

}  // namespace

// The list's private folder, made on first use (mkdtemp: 0700, a fresh
// name nobody could have prepared).
static int debug_list_dir(const char **dir, apr_array_header_t *sendlist, apr_pool_t *mp) {
  int rv = 1;
  const char *tmp = nullptr;
  char *tmpl = nullptr;
  {
    // Later calls for one list get the same folder, copied into their own pool. The lock is
    // dropped before a new folder is made, so stages sharing a list must run one after another.
    std::lock_guard<std::mutex> hold(DEBUG_DIRS_MTX);
    auto it = DEBUG_DIRS.find(sendlist);
    if (it != DEBUG_DIRS.end()) {
      CHECK_PTR(*dir = apr_pstrdup(mp, it->second.c_str()));
      return 0;
    }
  }
  CHECK_RC(path_tmpdir(&tmp, mp));
  CHECK_PTR(tmpl = apr_pstrcat(mp, tmp, "/zelvo-debug-XXXXXX", nullptr));
  // mkdtemp replaces the six X characters in place, so tmpl holds the real path from here on.
  if (!mkdtemp(tmpl)) {
    LOG_ERRSTR("mkdtemp `%s` failed", tmpl);
    goto exit;
  }
  {
    std::lock_guard<std::mutex> hold(DEBUG_DIRS_MTX);
    DEBUG_DIRS[sendlist] = tmpl;
  }
  // The list's pool takes the folder with it, whoever forgets the clean-up.
  apr_pool_cleanup_register(sendlist->pool, sendlist, debug_list_pool_cleanup, apr_pool_cleanup_null);
  LOG("DBG LOG: report folder is %s", tmpl);
  *dir = tmpl;
  rv = 0;
exit:
  return rv;
}

// Returns 0, meaning go on. It takes the place of a null callback, so the code after it can call
// cb without a test.
int debug_default_progress(void *, double, double, double, double) { return 0; }

// ---- process information ----

// Runs argv with its standard output on fd (standard input and error on
// /dev/null), for at most 10 s. A missing program is logged and skipped.
static void debug_run_into(const char *const *argv, int fd) {
  posix_spawn_file_actions_t fa;
  pid_t pid = -1;
  int status = 0;
  if (posix_spawn_file_actions_init(&fa) != 0) return;
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // The actions run in this order in the child. dup2 leaves descriptor 1 without close-on-exec, so
  // the output file stays open there although fd itself was opened with O_CLOEXEC.
  posix_spawn_file_actions_adddup2(&fa, fd, 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // Searches PATH for the program and returns the error number directly instead of setting errno.
  int err = posix_spawnp(&pid, argv[0], &fa, nullptr, const_cast<char *const *>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (err != 0) {
    LOG("could not run %s: %s", argv[0], strerror(err));
    return;
  }
  // Polls every 50 ms. waited adds up the sleeps, so the limit of 10000 is reached after 200 of
  // them.
  for (int waited = 0;; waited += 50) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    // Ends when the child is reaped, or when waitpid can no longer report on it, as with ECHILD.
    // The exit status is not judged.
    if (r == pid || (r < 0 && errno != EINTR)) return;
    if (waited >= 10000) {
      LOG("%s did not finish within 10 s: stopped", argv[0]);
      kill(pid, SIGKILL);
      // Reaps the killed child so that it does not stay behind as a zombie; an interrupting signal
      // only restarts the wait.
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return;
    }
    usleep(50000);
  }
}

// Loops because write may take fewer bytes than asked. An interrupted call is repeated; another
// error drops the rest without a message, as this output is best effort.
static void debug_write_text(int fd, const char *text, size_t len) {
  while (len > 0) {
    ssize_t w = write(fd, text, len);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    text += w;
    len -= static_cast<size_t>(w);
  }
}

// The system's release text and the kernel's identity, where the system
// version tool would be.
static void debug_append_sysinfo(int fd) {
  char buf[4096];
  struct utsname u;
  // 18 is the length of the literal without its NUL and must change with the text.
  debug_write_text(fd, "\n/etc/os-release:\n", 18);
  int in = open("/etc/os-release", O_RDONLY | O_CLOEXEC);
  if (in >= 0) {
    ssize_t n;
    while ((n = read(in, buf, sizeof buf)) > 0) debug_write_text(fd, buf, static_cast<size_t>(n));
    close(in);
  }
  if (uname(&u) == 0) {
    int n = snprintf(buf, sizeof buf, "\nsysname %s\nrelease %s\nversion %s\nmachine %s\n", u.sysname, u.release,
                     u.version, u.machine);
    // snprintf returns the length it wanted, not what fitted. A result of 5000 for this 4096-byte
    // buffer means 4095 bytes of text, so the count is capped there.
    if (n > 0) debug_write_text(fd, buf, static_cast<size_t>(n) < sizeof buf ? n : sizeof buf - 1);
  }
}

// A file that cannot be opened or a program that does not run leaves the result unaffected; only a
// failure to work out the paths makes this fail.
int debug_capture_procinfo(apr_pool_t *mp) {
  // top's first sample reflects the time since boot, so a second one, a second later, shows the
  // current load.
  static const char *const TOP[] = {"top", "-b", "-n", "2", "-d", "1", nullptr};
  static const char *const PS[] = {"ps", "xalww", nullptr};
  int rv = 1, fd = -1;
  const char *logdir = nullptr, *proc1 = nullptr, *proc2 = nullptr;
  CHECK_RC(path_logdir(&logdir, mp));
  CHECK_RC(util_concat_path(&proc1, logdir, DEBUG_PROC1_NAME, mp));
  CHECK_RC(util_concat_path(&proc2, logdir, DEBUG_PROC2_NAME, mp));
  // A name planted as a link is not followed; the files are logs (0600).
  if ((fd = open(proc1, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600)) < 0) {
    LOG_ERRSTR("could not open `%s`", proc1);
  } else {
    debug_run_into(TOP, fd);
    close(fd);
  }
  if ((fd = open(proc2, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600)) < 0) {
    LOG_ERRSTR("could not open `%s`", proc2);
  } else {
    debug_run_into(PS, fd);
    // Uses the descriptor ps wrote to, whose offset is shared, so this text follows the process
    // list.
    debug_append_sysinfo(fd);
    close(fd);
  }
  rv = 0;
exit:
  return rv;
}

// ---- selective sync ----

int debug_dump_selsync_data(const global_options_t *g, apr_pool_t *) {
  int rv = 1;
  const char *logdir = nullptr, *path = nullptr;
  apr_pool_t *mp = nullptr;
  apr_file_t *f = nullptr;
  // The copies made in the loop live in this pool and go with it at the end, instead of piling up
  // in the caller's.
  CHECK_APR(apr_pool_create_ex(&mp, nullptr, nullptr, nullptr));
  CHECK_RC(path_logdir(&logdir, mp));
  CHECK_RC(util_concat_path(&path, logdir, DEBUG_SELSYNC_NAME, mp));
  CHECK_APR(apr_file_open(&f, path, APR_FOPEN_WRITE | APR_FOPEN_CREATE | APR_FOPEN_TRUNCATE | APR_FOPEN_BUFFERED,
                          UTIL_PRIVATE_FILE_PERMS, mp));
  // The list: texts ended by NULs, then an empty text; never read past the
  // field.
  for (size_t off = 0; g && off < sizeof g->selsyncexcpaths && g->selsyncexcpaths[off];) {
    // Bounded by what is left of the field, in case the last text has no NUL. For "/a", "/b" and
    // the empty text, off goes 0, 3, 6 and the loop ends at 6.
    size_t len = strnlen(g->selsyncexcpaths + off, sizeof g->selsyncexcpaths - off);
    char *copy = nullptr;
    CHECK_PTR(copy = apr_pstrmemdup(mp, g->selsyncexcpaths + off, len));
    // Blurring is applied to the copy, and only the copy is written; the options stay as they are.
    util_blur_text(copy, static_cast<int>(len));
    CHECK_APR(apr_file_write_full(f, copy, len, nullptr));
    CHECK_APR(apr_file_putc('\n', f));
    off += len + 1;
  }
  // The file is buffered, so a write error may show only at this close. That is why its result is
  // checked.
  CHECK_APR(apr_file_close(f));
  f = nullptr;
  rv = 0;
exit:
  if (f) apr_file_close(f);
  if (mp) apr_pool_destroy(mp);
  return rv;
}

// ---- compressing ----

int debug_zip_files(apr_array_header_t *sendlist, const char *dstdir, apr_array_header_t *paths,
                    apr_array_header_t *names, curl_progress_callback cb, void *data, apr_pool_t *mp) {
  int rv = 1;
  if (!cb) cb = debug_default_progress;
  for (int i = 0; i < paths->nelts; i++) {
    const char *src = APR_ARRAY_IDX(paths, i, const char *);
    // names may be null or shorter than paths; an entry without a name takes the last component of
    // its path.
    const char *name = names && i < names->nelts ? APR_ARRAY_IDX(names, i, const char *) : nullptr;
    const char *dst = nullptr;
    apr_finfo_t finfo;
    int exists = 0, zrc;
    bool listed = false;
    if (!name) {
      const char *slash = strrchr(src, '/');
      name = slash ? slash + 1 : src;
    }
    CHECK_RC(util_concat_path(&dst, dstdir, apr_pstrcat(mp, name, ".gz", nullptr), mp));
    CHECK_RC(util_path_exists(&exists, src, &finfo, mp));
    if (!exists) {
      LOG("file %s vanished", src);
      continue;
    }
    // Like a vanished file, an oversized one is skipped without failing, and the report goes on
    // without it.
    if (finfo.size > DEBUG_MAX_ZIP_SIZE) {
      LOG("file %s is too large to zip up", src);
      continue;
    }
    // Two sources of one name would send one file twice under one name.
    for (int k = 0; k < sendlist->nelts && !listed; k++) listed = strcmp(APR_ARRAY_IDX(sendlist, k, const char *), dst) == 0;
    if (listed) {
      LOG("file %s already in the report", src);
      continue;
    }
    // The last two numbers are the file count and the index about to start: before the third of
    // five files they are 5 and 2.
    if (cb(data, 0, 0, paths->nelts, i) != 0) {
      LOG("debug_zip_files aborted");
      rv = 2;
      goto exit;
    }
    zrc = util_zip_file(src, dst, cb, data, mp);
    // 2 is handed up unchanged so that the caller can tell an abort from an error.
    if (zrc == 2) {
      LOG("%s aborted", "util_zip_file(src, dst, cb, data, mp)");
      rv = 2;
      goto exit;
    }
    if (zrc != 0) {
      LOG("%s failed", "util_zip_file(src, dst, cb, data, mp)");
      goto exit;
    }
    // Copied into the list's own pool, since mp may be gone before the list is. Only finished
    // files are pushed, and they stay listed if a later one fails, so clean-up is still due then.
    APR_ARRAY_PUSH(sendlist, const char *) = apr_pstrdup(sendlist->pool, dst);
    LOG("DBG LOG: going to push %s to log file list.", dst);
  }
  rv = 0;
exit:
  return rv;
}

// The answer of a stage to its zip: 2 stays 2, any other failure is 1.
static int debug_zip_answer(int zrc, const char *text) {
  if (zrc == 2) LOG("%s aborted", text);
  else if (zrc != 0) LOG("%s failed", text);
  return zrc == 2 ? 2 : zrc != 0 ? 1 : 0;
}

int debug_zip_logs(apr_array_header_t *sendlist, curl_progress_callback cb, void *data, apr_pool_t *mp) {
  int rv = 1;
  const char *dir = nullptr, *logdir = nullptr;
  apr_array_header_t *names = nullptr, *paths = nullptr, *fnames = nullptr, *fpaths = nullptr;
  if (!cb) cb = debug_default_progress;
  CHECK_RC(path_logdir(&logdir, mp));
  LOG("DBG LOG: log dir is %s", logdir);
  // Done before the search, so that it sees the files as they stand after rotation. A failed
  // rotation is only logged.
  if (log_rotate() != 0) LOG("Fail to rotate the logfile.");
  CHECK_RC(util_glob_dir(&names, &paths, logdir, "*.log*", mp));
  // Only regular files: a folder or a link of that name is not a log.
  CHECK_PTR(fnames = apr_array_make(mp, names->nelts + 1, sizeof(const char *)));
  CHECK_PTR(fpaths = apr_array_make(mp, names->nelts + 1, sizeof(const char *)));
  for (int i = 0; i < paths->nelts; i++) {
    struct stat st;
    // lstat reports a symbolic link as a link, where stat would describe the target and let it
    // through.
    if (lstat(APR_ARRAY_IDX(paths, i, const char *), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // Names and paths are pushed together, because debug_zip_files pairs them by index.
    APR_ARRAY_PUSH(fnames, const char *) = APR_ARRAY_IDX(names, i, const char *);
    APR_ARRAY_PUSH(fpaths, const char *) = APR_ARRAY_IDX(paths, i, const char *);
  }
  // Announces the stage through the second argument, where debug_zip_files passes 0 in its reports
  // for single files.
  if (cb(data, DEBUG_STAGE_ZIP_LOGS, 0, 0, 0) != 0) {
    LOG("aborted (%d)", DEBUG_STAGE_ZIP_LOGS);
    return 2;
  }
  CHECK_RC(debug_list_dir(&dir, sendlist, mp));
  return debug_zip_answer(debug_zip_files(sendlist, dir, fpaths, fnames, cb, data, mp),
                          "debug_zip_files(sendlist, dir, paths, names, cb, data, mp)");
exit:
  return rv;
}

int debug_zip_crashes(apr_array_header_t *sendlist, curl_progress_callback cb, void *data, apr_pool_t *mp) {
  int rv = 1;
  const char *dir = nullptr;
  apr_array_header_t *names = nullptr, *paths = nullptr;
  CHECK_RC(debug_locate_osx_crashes(&paths, &names, mp));
  // cb may still be null here; debug_zip_files puts in the default later.
  if (cb && cb(data, DEBUG_STAGE_ZIP_CRASHES, 0, 0, 0) != 0) {
    LOG("aborted (%d)", DEBUG_STAGE_ZIP_CRASHES);
    return 2;
  }
  // Having no crash reports is a success, and no folder is made for them.
  if (paths->nelts == 0) return 0;
  CHECK_RC(debug_list_dir(&dir, sendlist, mp));
  return debug_zip_answer(debug_zip_files(sendlist, dir, paths, names, cb, data, mp),
                          "debug_zip_files(sendlist, dir, paths, names, cb, data, mp)");
exit:
  return rv;
}

// Works in two steps, a plain dump and its compression, both in the list's private folder. The
// callback can abort before each, and only the compressed file joins the list.
int debug_zip_database(apr_array_header_t *sendlist, state_t *s, curl_progress_callback cb, void *data,
                       apr_pool_t *mp) {
  int rv = 1, zrc;
  const char *dir = nullptr, *copy = nullptr, *gz = nullptr;
  if (!cb) cb = debug_default_progress;
  CHECK_RC(debug_list_dir(&dir, sendlist, mp));
  CHECK_RC(util_concat_path(&copy, dir, "state.db", mp));
  CHECK_RC(util_concat_path(&gz, dir, "state.db.gz", mp));
  if (cb(data, DEBUG_STAGE_DUMP_DB, 0, 0, 0) != 0) {
    LOG("aborted (%d)", DEBUG_STAGE_DUMP_DB);
    return 2;
  }
  zrc = state_dump(s, copy, cb, data, mp);
  if (zrc != 0) {
    // A dump that failed or was aborted may have left part of the database behind, so the copy
    // goes on this path too.
    unlink(copy);
    return debug_zip_answer(zrc, "state_dump(s, copy, cb, data, mp)");
  }
  if (cb(data, DEBUG_STAGE_ZIP_DB, 0, 0, 0) != 0) {
    LOG("aborted (%d)", DEBUG_STAGE_ZIP_DB);
    unlink(copy);
    return 2;
  }
  zrc = util_zip_file(copy, gz, cb, data, mp);
  // The uncompressed copy holds the whole database: it goes at once.
  unlink(copy);
  // A partial archive is not listed; it is deleted together with the folder.
  if (zrc != 0) return debug_zip_answer(zrc, "util_zip_file(copy, gz, cb, data, mp)");
  APR_ARRAY_PUSH(sendlist, const char *) = apr_pstrdup(sendlist->pool, gz);
  LOG("DBG LOG: going to push %s to log file list.", gz);
  rv = 0;
exit:
  return rv;
}

// ---- crash reports ----

int debug_exclude_already_sent(apr_array_header_t *paths, apr_array_header_t *names, apr_pool_t *mp) {
  int rv = 1, n = 0;
  const char *logdir = nullptr, *stamp = nullptr;
  apr_time_t sent = 0;
  apr_finfo_t finfo;
  int exists = 0;
  // Both arrays are compacted in step, so they must be equally long. names may be null.
  if (names && names->nelts != paths->nelts) {
    LOG("item count mismatch, %d %d", names->nelts, paths->nelts);
    goto exit;
  }
  CHECK_RC(path_logdir(&logdir, mp));
  CHECK_RC(util_concat_path(&stamp, logdir, DEBUG_SEND_TIMESTAMP_FILE, mp));
  CHECK_RC(util_path_exists(&exists, stamp, &finfo, mp));
  // With no stamp file sent stays 0, which no ordinary modification time falls below, so the files
  // found all count as unsent.
  if (exists) sent = finfo.mtime;
  for (int i = 0; i < paths->nelts; i++) {
    CHECK_RC(util_path_exists(&exists, APR_ARRAY_IDX(paths, i, const char *), &finfo, mp));
    // Only files older than the stamp are dropped; one with exactly the same time is kept.
    if (!exists || finfo.mtime < sent) continue;
    // Entries to keep move down in place: if B of A, B, C was sent, C moves to index 1 and n ends
    // at 2. n never exceeds i, so no unread entry is overwritten.
    APR_ARRAY_IDX(paths, n, const char *) = APR_ARRAY_IDX(paths, i, const char *);
    if (names) APR_ARRAY_IDX(names, n, const char *) = APR_ARRAY_IDX(names, i, const char *);
    n++;
  }
  // The counts shrink only after a complete pass. After a failure midway the entries may be partly
  // moved, so the arrays should not be used.
  paths->nelts = n;
  if (names) names->nelts = n;
  rv = 0;
exit:
  return rv;
}

// Gathers unsent reports from two folders under the system log directory into one pair of parallel
// arrays, which may stay empty. A folder that is absent or cannot be searched is passed over, but
// a failure of the sent filter ends the search.
int debug_locate_osx_crashes(apr_array_header_t **paths, apr_array_header_t **names, apr_pool_t *mp) {
  static const char *const DIRS[] = {"CrashReporter", "DiagnosticReports"};
  int rv = 1;
  const char *logs = nullptr;
  CHECK_PTR(*paths = apr_array_make(mp, 10, sizeof(const char *)));
  CHECK_PTR(*names = apr_array_make(mp, 10, sizeof(const char *)));
  CHECK_RC(path_sys_log_dir(&logs, mp));
  for (const char *sub : DIRS) {
    const char *dir = nullptr;
    apr_array_header_t *n = nullptr, *p = nullptr;
    int exists = 0;
    // Adds a slash only when logs does not end in one. The logs[0] test comes first because
    // strlen(logs) - 1 would wrap around on an empty text.
    CHECK_PTR(dir = apr_pstrcat(mp, logs, logs[0] && logs[strlen(logs) - 1] == '/' ? "" : "/", sub, nullptr));
    if (util_path_exists(&exists, dir, nullptr, mp) != 0 || !exists) continue;
    if (util_glob_dir(&n, &p, dir, "zelvo-*.crash", mp) != 0) continue;
    CHECK_RC(debug_exclude_already_sent(p, n, mp));
    // Copies the pointers, not the texts. Both arrays grow by the same entries in the same order,
    // which keeps their indexes matched.
    apr_array_cat(*paths, p);
    apr_array_cat(*names, n);
  }
  rv = 0;
exit:
  return rv;
}

// Works in a child pool destroyed before returning, so repeated calls do not grow the parent. A
// failure also reads as 0, so 0 does not prove that there are none.
int debug_num_unsent_crashes(apr_pool_t *parent) {
  apr_pool_t *mp = nullptr;
  apr_array_header_t *paths = nullptr, *names = nullptr;
  int count = 0;
  if (apr_pool_create(&mp, parent) != APR_SUCCESS) return 0;
  if (debug_locate_osx_crashes(&paths, &names, mp) == 0) count = paths->nelts;
  apr_pool_destroy(mp);
  return count;
}

// Does for archives below the log folder what debug_locate_osx_crashes does for system reports,
// filtering each folder's finds before merging them. The pattern asks for at least four dashes in
// the name, and the merged result is sorted.
int debug_locate_win_crashes(apr_array_header_t **paths, apr_array_header_t **names, apr_pool_t *mp) {
  static const char *const DIRS[] = {"crashes/zelvo-taskbar.exe", "crashes/zelvo-worker.exe", "crashes/other.exe"};
  int rv = 1;
  const char *logdir = nullptr;
  CHECK_PTR(*paths = apr_array_make(mp, 10, sizeof(const char *)));
  CHECK_PTR(*names = apr_array_make(mp, 10, sizeof(const char *)));
  CHECK_RC(path_logdir(&logdir, mp));
  for (const char *sub : DIRS) {
    const char *dir = nullptr;
    apr_array_header_t *n = nullptr, *p = nullptr;
    CHECK_RC(util_concat_path(&dir, logdir, sub, mp));
    if (util_glob_dir(&n, &p, dir, "*-*-*-*-*.zip", mp) != 0) continue;
    CHECK_RC(debug_exclude_already_sent(p, n, mp));
    apr_array_cat(*paths, p);
    apr_array_cat(*names, n);
  }
  // Newest first: the names lead with their time stamps.
  {
    // Insertion sort in descending strcmp order: names starting 1, 3, 2 become 3, 1, 2 and then 3,
    // 2, 1. The comparison is by text, so "10" would sort below "9".
    int count = (*paths)->nelts;
    for (int i = 1; i < count; i++)
      for (int k = i; k > 0; k--) {
        const char **pn = &APR_ARRAY_IDX(*names, k, const char *);
        const char **qn = &APR_ARRAY_IDX(*names, k - 1, const char *);
        // Equal names stop the move too, so they keep the order in which they were found.
        if (strcmp(*pn, *qn) <= 0) break;
        std::swap(*pn, *qn);
        // The path moves with its name, or the two arrays would no longer describe the same files.
        std::swap(APR_ARRAY_IDX(*paths, k, const char *), APR_ARRAY_IDX(*paths, k - 1, const char *));
      }
  }
  rv = 0;
exit:
  return rv;
}

// ---- sending ----

int debug_send_files(const global_options_t *g, apr_array_header_t *sendlist, curl_progress_callback cb,
                     void *data, apr_pool_t *mp) {
  int rv = 1, src;
  cJSON *arr = nullptr;
  CURL *curl = nullptr;
  const char *json = nullptr, *url = nullptr, **files = nullptr;
  char reply[8192];
  int32_t replylen = sizeof reply;
  CHECK_PTR(arr = cJSON_CreateArray());
  for (int i = 0; i < sendlist->nelts; i++) {
    const char *slash = strrchr(APR_ARRAY_IDX(sendlist, i, const char *), '/');
    // Each listed path needs a slash, since the JSON array carries only the name after the last
    // one.
    CHECK_PTR(slash);
    cJSON_AddItemToArray(arr, cJSON_CreateString(slash + 1));
  }
  CHECK_RC(util_json_str(&json, arr, mp));
  // One slot more than there are files: apr_pcalloc zeroes it, and this null ends the array, as no
  // count is passed to net_send_files.
  CHECK_PTR(files = static_cast<const char **>(apr_pcalloc(mp, sizeof(char *) * (sendlist->nelts + 1))));
  for (int i = 0; i < sendlist->nelts; i++) files[i] = APR_ARRAY_IDX(sendlist, i, const char *);
  CHECK_RC(util_api_url(&url, "debugdump", g, mp));
  CHECK_PTR(curl = curl_easy_init());
  // Asked before the transfer starts, so an abort here sends nothing and leaves the stamp
  // untouched.
  if (cb && cb(data, DEBUG_STAGE_SEND, 0, 0, 0) != 0) {
    LOG("aborted (%d)", DEBUG_STAGE_SEND);
    rv = 2;
    goto exit;
  }
  src = net_send_files(curl, g, url, files, json, reply, &replylen, cb, data, mp);
  if (src == 2) {
    LOG("%s aborted", "net_send_files(curl, g, url, files, json, reply, &replylen, cb, data, mp)");
    rv = 2;
    goto exit;
  }
  if (src != 0) {
    LOG("%s failed", "net_send_files(curl, g, url, files, json, reply, &replylen, cb, data, mp)");
    goto exit;
  }
  {
    const char *logdir = nullptr, *stamp = nullptr;
    char text[32];
    // debug_exclude_already_sent goes by this file's modification time, not by the number written
    // in it. Reaching this point takes a successful send, so after a failed one the crash reports
    // still count as unsent.
    snprintf(text, sizeof text, "%lld\n", static_cast<long long>(apr_time_now()));
    // A stamp that cannot be written does not turn the finished send into a failure; the same
    // crash reports may simply be found again.
    if (path_logdir(&logdir, mp) != 0 || util_concat_path(&stamp, logdir, DEBUG_SEND_TIMESTAMP_FILE, mp) != 0 ||
        util_write_file(stamp, text, -1, mp) != 0)
      LOG("could not write %s", DEBUG_SEND_TIMESTAMP_FILE);
  }
  rv = 0;
exit:
  // cJSON and curl objects are not pool memory, so they have to be released here whatever the
  // outcome.
  if (arr) cJSON_Delete(arr);
  if (curl) curl_easy_cleanup(curl);
  return rv;
}

// Deletes the listed files, then the private folder, then cancels the pool clean-up. Failures are
// only logged and the result is 0. The array keeps its entries, whose files may be gone by then.
int debug_cleanup(apr_array_header_t *sendlist, void *, void *, apr_pool_t *) {
  for (int i = 0; i < sendlist->nelts; i++) {
    const char *path = APR_ARRAY_IDX(sendlist, i, const char *);
    const char *slash = strrchr(path, '/');
    // Crash archives of that form are sent from where they lie.
    if (apr_fnmatch("*-*-*-*-*.zip", slash ? slash + 1 : path, 0) == APR_SUCCESS) continue;
    // A file that is already gone is what was wanted, so ENOENT is not reported.
    if (unlink(path) != 0 && errno != ENOENT) LOG_ERRSTR("could not remove `%s`", path);
  }
  // Erases the map entry as well, so the same array would get a new folder on its next use.
  debug_list_pool_cleanup(sendlist);
  // APR finds the registration by pool, data and function, so all three must match those given in
  // debug_list_dir.
  apr_pool_cleanup_kill(sendlist->pool, sendlist, debug_list_pool_cleanup);
  return 0;
}

// Joins the files matching *.log* into one file on the desktop: each name, an empty line, the
// content and another empty line. One buffer serves all files in turn, so memory use does not grow
// with their number.
int debug_concat_logs_to_desktop(const char *filename, apr_pool_t *mp) {
  int rv = 1;
  const char *desktop = nullptr, *dst = nullptr, *logdir = nullptr;
  apr_array_header_t *names = nullptr, *paths = nullptr;
  apr_file_t *out = nullptr;
  char *buf = nullptr;
  // The limit holds for each log and counts from its start: of a 5000000-byte log the first
  // 2999999 bytes are copied and the rest is left out.
  const apr_size_t MAXBYTES = 2999999;
  CHECK_RC(path_desktop(&desktop, mp));
  CHECK_RC(util_concat_path(&dst, desktop, filename, mp));
  CHECK_RC(path_logdir(&logdir, mp));
  CHECK_RC(util_glob_dir(&names, &paths, logdir, "*.log*", mp));
  CHECK_PTR(buf = static_cast<char *>(malloc(MAXBYTES)));
  CHECK_APR(apr_file_open(&out, dst, APR_FOPEN_WRITE | APR_FOPEN_CREATE | APR_FOPEN_TRUNCATE | APR_FOPEN_BUFFERED,
                          UTIL_PRIVATE_FILE_PERMS, mp));
  for (int i = 0; i < paths->nelts; i++) {
    apr_size_t got = 0;
    int fd = open(APR_ARRAY_IDX(paths, i, const char *), O_RDONLY | O_CLOEXEC);
    // A log that cannot be opened still gets its heading, with got at 0 and no content after it.
    if (fd >= 0) {
      ssize_t n;
      while (got < MAXBYTES && (n = read(fd, buf + got, MAXBYTES - got)) > 0) got += static_cast<apr_size_t>(n);
      close(fd);
    }
    const char *name = APR_ARRAY_IDX(names, i, const char *);
    CHECK_APR(apr_file_write_full(out, name, strlen(name), nullptr));
    CHECK_APR(apr_file_write_full(out, "\n\n", 2, nullptr));
    CHECK_APR(apr_file_write_full(out, buf, got, nullptr));
    CHECK_APR(apr_file_write_full(out, "\n\n", 2, nullptr));
    LOG("path %s got bytes %d", APR_ARRAY_IDX(paths, i, const char *), static_cast<int>(got));
  }
  // Buffered text may be written only now, so a full disk can first show here.
  CHECK_APR(apr_file_close(out));
  out = nullptr;
  rv = 0;
exit:
  if (out) apr_file_close(out);
  // free accepts null, so an exit before the allocation needs no test.
  free(buf);
  return rv;
}
