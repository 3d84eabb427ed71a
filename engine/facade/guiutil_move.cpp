// Moving the sync folder (a rename on one file system, a copy by `cp -a`
// across file systems, or an empty re-creation), and the small questions
// about the sync folder: does a path exist in it, is it suspiciously empty,
// does a file system give inode numbers, does the stash agree.
//
// The move never loses a file: the old folder is only renamed aside after a
// copy, and "sharedfolder" names the new place only once it exists. A copy
// that is stopped or fails is removed again (only what the move made), and a
// copy completed over an accepted error keeps only complete files and marks
// the state for a restore, so that the worker fetches what is missing
// instead of taking it for deleted.
#include <apr_strings.h>
#include <apr_portable.h>
#include <poll.h>
#include <apr_thread_proc.h>
#include <sqlite3.h>

#include <ftw.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "base/log.h"
#include "base/path.h"
#include "base/util.h"
#include "base/util_file.h"
#include "base/util_lockfile.h"
#include "base/util_name.h"
#include "base/ftw_walk.h"
#include "base/opt_record.h"
#include "config/stash.h"
#include "facade/guiutil.h"
#include "favourite.h"
#include "recon/recon_propagate.h"
#include "state/state.h"
#include "state/state_rows.h"
#include "state/state_views.h"

#define GUIUTIL_MOVE_LOG_NAME "zelvo-move-log.txt"
#define GUIUTIL_CACHE_DIR_NAME "Zelvo.Cache"

const char *GUIUTIL_COPY_PROGRAM = "cp";

// The copy child: killed and reaped when the move leaves before waiting.
struct guiutil_child_guard {
  apr_proc_t proc{};
  bool started = false;
  ~guiutil_child_guard() {
    if (!started) return;
    kill(proc.pid, SIGTERM);
    int status = 0;
    while (waitpid(proc.pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
};

// The move log: informational; a log that cannot be opened is skipped.
struct guiutil_move_log {
  FILE *f = nullptr;
  ~guiutil_move_log() {
    if (f) fclose(f);
  }
  void write(const char *data, size_t len) {
    if (f && fwrite(data, 1, len, f) != len) {
      LOG("cannot write the move log; going on without it");
      fclose(f);
      f = nullptr;
    }
  }
};

static void guiutil_set_error(char *errbuf, int errlen, const char *text) {
  if (errbuf && errlen > 0) apr_cpystrn(errbuf, text, static_cast<apr_size_t>(errlen));
}

// The error texts of steps 6 and 7 go to the error callback; 0 when it asks
// to go on, 1 when the move stops (the text logged).
static int guiutil_copy_error(const char *text, char *errbuf, int errlen, guiutil_error_fn errcb, void *errdata) {
  guiutil_set_error(errbuf, errlen, text);
  if (errcb && errcb(errdata, text) == 0) {
    LOG("copy error accepted by the caller: %s", text);
    return 0;
  }
  LOG("%s", text);
  return 1;
}

// Passes one line of the copy program to the move log and the callback;
// non-zero when the callback asks to stop.
static int guiutil_copy_line(const std::string &line, guiutil_move_log *mlog, guiutil_progress_fn prog,
                             void *progdata) {
  mlog->write(line.data(), line.size());
  return prog(progdata, -1.0, line.c_str()) != 0;
}

// Copies the contents of src into dst (made by the caller) with `cp -a -v`,
// the program's standard output and standard error on one pipe, each line
// driving prog and the move log.
// Waits up to ms milliseconds for the pipe to hold data or reach its end: 1
// when it does, 0 on time-out (an error counts as ready, so the next read
// reports it).
static int guiutil_wait_readable(apr_file_t *rd, int ms) {
  apr_os_file_t fd = -1;
  if (apr_os_file_get(&fd, rd) != APR_SUCCESS) return 1;
  struct pollfd p = {fd, POLLIN, 0};
  int n = poll(&p, 1, ms);
  return n != 0;
}

// *accepted becomes 1 when the copy failed and the caller chose to go on.
static int guiutil_copy_tree(const char *src, const char *dst, char *errbuf, int errlen, guiutil_progress_fn prog,
                             void *progdata, guiutil_error_fn errcb, void *errdata, int *accepted,
                             apr_pool_t *mp) {
  int rv = 1, abortmark = 0, exitcode = 0;
  apr_exit_why_e why = APR_PROC_EXIT;
  apr_procattr_t *attr = nullptr;
  apr_file_t *rd = nullptr, *wr = nullptr;
  const char *srcdot = nullptr, *logdir = nullptr, *logpath = nullptr, *errtext = nullptr;
  std::string cmdtext, pending;
  guiutil_child_guard child;
  guiutil_move_log mlog;
  char buf[1024];
  const char *argv[] = {GUIUTIL_COPY_PROGRAM, "-a", "-v", "--", nullptr, dst, nullptr};

  CHECK_PTR(srcdot = apr_pstrcat(mp, src, "/.", nullptr));
  argv[4] = srcdot;
  for (const char *const *a = argv; *a; a++) {
    cmdtext += *a;
    cmdtext += ' ';
  }
  if (cmdtext.size() > 2047) cmdtext.resize(2047);

  CHECK_APR(apr_procattr_create(&attr, mp));
  CHECK_APR(apr_procattr_error_check_set(attr, 1));
  CHECK_APR(apr_procattr_cmdtype_set(attr, APR_PROGRAM_PATH));
  // The read end does not block: an empty pipe answers EAGAIN.
  CHECK_APR(apr_file_pipe_create_ex(&rd, &wr, APR_WRITE_BLOCK, mp));
  CHECK_APR(apr_procattr_child_out_set(attr, wr, nullptr));
  CHECK_APR(apr_procattr_child_err_set(attr, wr, nullptr));
  LOG("[ %s ]", cmdtext.c_str());
  CHECK_APR(apr_proc_create(&child.proc, argv[0], argv, nullptr, attr, mp));
  child.started = true;
  // Only the child may hold the write end, or the end of file never comes.
  CHECK_APR(apr_file_close(wr));
  wr = nullptr;

  if (path_desktop(&logdir, mp) == 0 && (logpath = apr_pstrcat(mp, logdir, "/" GUIUTIL_MOVE_LOG_NAME, nullptr)))
    mlog.f = fopen(logpath, "wb");
  if (!mlog.f)
    LOG("cannot open the move log in `%s`; copying without it", logdir ? logdir : "(no desktop folder)");
  mlog.write(cmdtext.data(), cmdtext.size());
  mlog.write("\r\n\r\n", 4);

  while (!abortmark) {
    apr_size_t n = sizeof buf - 1;
    apr_status_t st = apr_file_read(rd, buf, &n);
    if (st == APR_SUCCESS || (n > 0 && !APR_STATUS_IS_EOF(st))) {
      for (apr_size_t i = 0; i < n && !abortmark; i++) {
        pending += buf[i];
        if (buf[i] == '\n' || pending.size() >= 1023) {
          if (guiutil_copy_line(pending, &mlog, prog, progdata)) abortmark = 1;
          pending.clear();
        }
      }
    } else if (APR_STATUS_IS_EAGAIN(st)) {
      // Wait for the next line rather than sleeping a fixed time: a reader
      // that sleeps lets the pipe fill, and the copy then waits on us. The
      // caller hears "busy" after every idle tenth of a second.
      if (guiutil_wait_readable(rd, 100) == 0 && prog(progdata, -1.0, "busy") != 0) abortmark = 1;
    } else if (APR_STATUS_IS_EOF(st)) {
      if (!pending.empty() && guiutil_copy_line(pending, &mlog, prog, progdata)) abortmark = 1;
      break;
    } else {
      LOG_APR(st, "unexpected %d", st);
      abortmark = 2;
    }
  }
  if (mlog.f) fclose(mlog.f);
  mlog.f = nullptr;
  CHECK_APR(apr_file_close(rd));
  rd = nullptr;

  if (abortmark == 1) {
    // The user stopped: the child goes, the old folder stays in place.
    kill(child.proc.pid, SIGTERM);
    apr_proc_wait(&child.proc, &exitcode, &why, APR_WAIT);
    child.started = false;
    errtext = apr_psprintf(mp, "Command: %s\nError: %s", cmdtext.c_str(), "unexpected abort");
    guiutil_set_error(errbuf, errlen, errtext);
    LOG("%s", errtext);
    goto exit;
  }
  apr_proc_wait(&child.proc, &exitcode, &why, APR_WAIT);
  child.started = false;
  LOG("FYI: exit code of %s was %d", cmdtext.c_str(), exitcode);

  if (!APR_PROC_CHECK_EXIT(why))
    errtext = apr_psprintf(mp, "Command: %s\nError: %s", cmdtext.c_str(), "Did not finish");
  else if (exitcode == 0 && abortmark == 2)
    errtext = apr_psprintf(mp, "Command: %s\nError: %s", cmdtext.c_str(), "aborted");
  else if (exitcode != 0)
    errtext = apr_psprintf(mp, "Command: %s\nError: %d", cmdtext.c_str(), exitcode);
  if (errtext && guiutil_copy_error(errtext, errbuf, errlen, errcb, errdata) != 0) goto exit;
  *accepted = errtext != nullptr;
  rv = 0;
exit:
  if (wr) apr_file_close(wr);
  if (rd) apr_file_close(rd);
  return rv;
}

// Renames the old folder aside after a copy: " (old)", then " (old 1)" up
// to " (old 49)"; a taken name is never replaced. All taken: it stays.
static void guiutil_rename_old(const char *old, apr_pool_t *mp) {
  for (int i = 0; i < 50; i++) {
    const char *to = i == 0 ? apr_pstrcat(mp, old, " (old)", nullptr) : apr_psprintf(mp, "%s (old %d)", old, i);
    int r = util_rename_noreplace(old, to, mp);
    if (r == 0) {
      LOG("renamed old folder '%s' to '%s'", old, to);
      return;
    }
    if (r != 2) return;
  }
  LOG("every \" (old)\" name of `%s` is taken; it stays as it is", old);
}

// Stores "sharedfolder" (creating the row when missing) and "updatetime",
// then reads the value back: a move is finished only when the settings
// really name the new folder.
static int guiutil_store_sharedfolder(const char *dst, opt_t *opt, apr_pool_t *mp) {
  int rv = 1;
  const char *back = nullptr;
  int32_t now = static_cast<int32_t>(guiutil_now() / APR_USEC_PER_SEC);
  CHECK_RC(opt_store_call(opt, [&](opt_t *h) {
    sqlite3_stmt *stmt = nullptr;
    int ok = sqlite3_prepare_v2(h->db,
                                "INSERT INTO prefs (name, val, editable, preserved) VALUES ('sharedfolder', ?, 0, 0) "
                                "ON CONFLICT (name) DO UPDATE SET val = excluded.val",
                                -1, &stmt, nullptr) == SQLITE_OK &&
             sqlite3_bind_text(stmt, 1, dst, -1, SQLITE_STATIC) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_DONE;
    if (!ok) LOG_SQL(h->db, "cannot store sharedfolder");
    sqlite3_finalize(stmt);
    if (!ok) return 1;
    return set_updatetime(h, now, mp);
  }));
  CHECK_RC(opt_str(&back, "sharedfolder", opt, 0, mp));
  if (strcmp(back, dst) != 0) {
    LOG("sharedfolder reads `%s` after storing `%s`", back, dst);
    goto exit;
  }
  rv = 0;
exit:
  return rv;
}

// 1 when path is folder or lies inside it (both absolute, no trailing "/").
static int guiutil_path_within(const char *path, const char *folder) {
  size_t n = strlen(folder);
  if (n == 1 && folder[0] == '/') return 1;
  return strncmp(path, folder, n) == 0 && (path[n] == '\0' || path[n] == '/');
}

// The real path when it exists, else the text as it stands.
static const char *guiutil_real_or_same(const char *path, apr_pool_t *mp) {
  char *r = realpath(path, nullptr);
  if (!r) return path;
  const char *out = apr_pstrdup(mp, r);
  free(r);
  return out;
}

// Makes the destination of a copy. An empty folder waiting there is taken
// (made again); anything else there is refused, so that the whole
// destination is this move's own and can go again when the copy does not
// complete.
static int guiutil_copy_target(const char *dst) {
  if (mkdir(dst, 0777) == 0) return 0;
  if (errno == EEXIST && rmdir(dst) == 0 && mkdir(dst, 0777) == 0) return 0;
  LOG_ERRSTR("cannot make `%s` for the copy (only a missing or empty folder is taken)", dst);
  return 1;
}

// nftw gives its callback no data; the move runs on one thread.
static int GUIUTIL_UNCOPY_FAILED;

static int guiutil_uncopy_entry(const char *path, const struct stat *, int type, struct FTW *) {
  if ((type == FTW_DP ? rmdir(path) : unlink(path)) != 0) {
    LOG_ERRSTR("cannot remove `%s`", path);
    GUIUTIL_UNCOPY_FAILED = 1;
  }
  return 0;
}

// Removes the destination of a copy that was stopped or failed, with all
// it holds: links are removed, never followed, and no other file system
// mounted inside is entered. The old folder is not touched.
static void guiutil_remove_copy(const char *dst) {
  GUIUTIL_UNCOPY_FAILED = 0;
  if (nftw(dst, guiutil_uncopy_entry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT) != 0 || GUIUTIL_UNCOPY_FAILED)
    LOG("the unfinished copy `%s` could not be removed completely", dst);
  else
    LOG("removed the unfinished copy `%s`", dst);
}

struct guiutil_incomplete_t {
  const char *old;
  size_t dstlen;
  int removed;
  int failed;
};

// One entry of the new folder: a file whose size differs from its original
// in the old folder (or whose original is no longer a file) is removed.
static int32_t guiutil_incomplete_entry(void *progd, int32_t filetype, const char *path, apr_pool_t *) {
  auto *c = static_cast<guiutil_incomplete_t *>(progd);
  struct stat ost, nst;
  if (filetype == APR_NOFILE) {
    LOG("cannot read the copied folder `%s`", path);
    c->failed = 1;
    return FTW_WALK_STOP;
  }
  if (filetype != APR_REG) return FTW_WALK_GO;
  std::string orig = std::string(c->old) + (path + c->dstlen);
  if (lstat(orig.c_str(), &ost) != 0) {
    if (errno == ENOENT) return FTW_WALK_GO;
    LOG_ERRSTR("cannot examine `%s`", orig.c_str());
    c->failed = 1;
    return FTW_WALK_STOP;
  }
  if (lstat(path, &nst) != 0) {
    LOG_ERRSTR("cannot examine `%s`", path);
    c->failed = 1;
    return FTW_WALK_STOP;
  }
  if (S_ISREG(ost.st_mode) && ost.st_size == nst.st_size) return FTW_WALK_GO;
  if (unlink(path) != 0) {
    LOG_ERRSTR("cannot remove the incomplete copy `%s`", path);
    c->failed = 1;
    return FTW_WALK_STOP;
  }
  c->removed++;
  return FTW_WALK_GO;
}

// Sets the state for a restore: the local table emptied and every remote
// row dirty, so that the worker fetches what is missing from the service
// and matches what is there instead of sending deletions.
static int guiutil_state_for_restore(apr_pool_t *mp) {
  int rv = 1;
  CHECK_PTR(STATE);
  CHECK_RC(state_purge_local(STATE, mp));
  CHECK_RC(state_mark_remote_all_dirty(STATE, mp));
  rv = 0;
exit:
  return rv;
}

// After a copy error the caller chose to go on from: what did not arrive,
// or arrived cut short, must not become a deletion or a new version at the
// service. The incomplete files go, and the state is set for a restore.
static int guiutil_keep_complete_copy(const char *old, const char *dst, apr_pool_t *mp) {
  int rv = 1;
  guiutil_incomplete_t c = {old, strlen(dst), 0, 0};
  CHECK_RC(ftw_traverse(dst, guiutil_incomplete_entry, &c, mp));
  if (c.failed) goto exit;
  LOG("copy error accepted: %d incomplete file(s) removed from `%s`; the worker restores what is missing", c.removed,
      dst);
  CHECK_RC(guiutil_state_for_restore(mp));
  rv = 0;
exit:
  return rv;
}

static int _guiutil_change_syncfolder(const char *newparent, int needrestore, char *errbuf, int errlen,
                                      guiutil_progress_fn prog, void *progdata, guiutil_error_fn errcb,
                                      void *errdata, apr_pool_t *mp) {
  int rv = 1, held = 0, origexists = 0, copying = 0, accepted = 0, storing = 0;
  char *parent = nullptr;
  size_t len = 0;
  apr_finfo_t pinfo, oinfo;
  const char *old = nullptr, *dst = nullptr, *realparent = nullptr, *realold = nullptr;
  opt_t *opt = nullptr;
  apr_pool_t *framemp = nullptr;
  const char *baseurl = nullptr;

  CHECK_PTR(G->defaults);
  CHECK_PTR(parent = apr_pstrdup(mp, newparent ? newparent : ""));
  len = strlen(parent);
  while (len > 1 && (parent[len - 1] == '/' || parent[len - 1] == '\\')) parent[--len] = '\0';

  CHECK_RC(util_lockfile_test(G->defaults->workerlockfile, &held, mp));
  if (held) {
    LOG("worker is running? %s is locked", G->defaults->workerlockfile);
    goto exit;
  }

  CHECK_RC(util_stat(&pinfo, parent, APR_FINFO_TYPE, mp));
  if (pinfo.filetype != APR_DIR) {
    LOG("`%s` is not a folder", parent);
    goto exit;
  }
  CHECK_PTR(old = apr_pstrdup(mp, G->defaults->sharedfolder));
  CHECK_RC(util_path_exists(&origexists, old, &oinfo, mp));
  CHECK_RC(util_concat_path(&dst, parent, G->defaults->defaultfoldername, mp));

  // The copy would copy into itself; refuse before anything is touched.
  realparent = guiutil_real_or_same(parent, mp);
  realold = guiutil_real_or_same(old, mp);
  if (*old && guiutil_path_within(realparent, realold)) {
    LOG("cannot move `%s` into itself", old);
    guiutil_set_error(errbuf, errlen, apr_psprintf(mp, "cannot move `%s` into itself", old));
    goto exit;
  }

  if (needrestore) {
    CHECK_RC(util_simple_mkdir(dst, mp));
    CHECK_RC(guiutil_state_for_restore(mp));
  } else {
    if (!origexists) {
      LOG("cannot relocate since needrestore=%d origexists=%d", 0, 0);
      goto exit;
    }
    if (pinfo.device == oinfo.device) {
      int r = util_rename_noreplace(old, dst, mp);
      if (r == 2 && rmdir(dst) == 0) r = util_rename_noreplace(old, dst, mp);  // an empty folder waiting there
      if (r != 0) {
        LOG("cannot rename '%s' to '%s' (%d)", old, dst, r);
        goto exit;
      }
      LOG("renamed '%s' to '%s'", old, dst);
    } else {
      CHECK_RC(guiutil_copy_target(dst));
      copying = 1;
      CHECK_RC(guiutil_copy_tree(old, dst, errbuf, errlen, prog ? prog : dummyprog, progdata, errcb, errdata,
                                 &accepted, mp));
      if (accepted) CHECK_RC(guiutil_keep_complete_copy(old, dst, mp));
    }
  }

  CHECK_RC(guiutil_begin(&opt, &framemp, &baseurl));
  // From here on the settings may name the copy: it stays whatever follows.
  storing = 1;
  CHECK_RC(guiutil_store_sharedfolder(dst, opt, framemp));
  // The old folder stands aside only once the settings name the copy.
  if (copying) guiutil_rename_old(old, mp);
  path_overlay_logo(dst, mp);
  favourite_remove(old, G->defaults->favname, mp);
  favourite_make(dst, G->defaults->favname, mp);
  CHECK_RC(guiutil_update_global_options());
  CHECK_RC(upgrade_export_core_settings(G->opt, mp));
  rv = 0;
exit:
  guiutil_end(opt, framemp);
  // A copy that was stopped or failed goes again, so that nothing of it is
  // left and the same place can be chosen again; the old folder is in place.
  if (rv != 0 && copying && !storing) guiutil_remove_copy(dst);
  return rv;
}

int guiutil_change_syncfolder(const char *newparent, int needrestore, char *errbuf, int errlen,
                              guiutil_progress_fn prog, void *progdata, guiutil_error_fn errcb, void *errdata) {
  int rv = 1;
  apr_pool_t *mp = nullptr;
  if (errbuf && errlen > 0) errbuf[0] = '\0';
  CHECK_APR(apr_pool_create(&mp, nullptr));
  rv = _guiutil_change_syncfolder(newparent, needrestore, errbuf, errlen, prog, progdata, errcb, errdata, mp);
exit:
  if (mp) apr_pool_destroy(mp);
  return rv;
}

// ---- folder checks ----

static int guiutil_exists_in_sync_folder(int *exists, const char *path) {
  int rv = 1;
  apr_pool_t *mp = nullptr;
  const char *fullpath = nullptr;
  *exists = 0;
  CHECK_PTR(G->defaults);
  CHECK_APR(apr_pool_create(&mp, nullptr));
  CHECK_RC(util_concat_path(&fullpath, G->defaults->sharedfolder, path, mp));
  CHECK_RC(util_path_exists(exists, fullpath, nullptr, mp));
  rv = 0;
exit:
  if (rv != 0) *exists = 0;
  if (mp) apr_pool_destroy(mp);
  return rv;
}

int guiutil_path_visible_in_sync_folder(int *visible, const char *path) {
  int exists = 0;
  *visible = 0;
  if (guiutil_exists_in_sync_folder(&exists, path) != 0) return 1;
  *visible = exists == 1;
  return 0;
}

int guiutil_path_exists_in_sync_folder(int *exists, const char *path) {
  return guiutil_exists_in_sync_folder(exists, path);
}

int guiutil_sync_folder_is_unexpectedly_empty(int *count) {
  int rv = 1, numtoplevel = 0;
  int32_t files = 0, dirs = 0;
  apr_pool_t *mp = nullptr;
  apr_array_header_t *names = nullptr, *paths = nullptr;
  *count = 0;
  CHECK_PTR(G->defaults);
  CHECK_PTR(STATE);
  CHECK_APR(apr_pool_create(&mp, nullptr));
  CHECK_RC(state_count_local_by_filetype(STATE, &files, APR_REG, mp));
  CHECK_RC(state_count_local_by_filetype(STATE, &dirs, APR_DIR, mp));
  CHECK_RC(util_glob_dir(&names, &paths, G->defaults->sharedfolder, "*", mp));
  for (int i = 0; i < names->nelts; i++) {
    const char *name = APR_ARRAY_IDX(names, i, const char *);
    // The cache folder is ours whatever the patterns say.
    if (strcmp(name, GUIUTIL_CACHE_DIR_NAME) == 0) continue;
    if (!util_search_patterns(G->defaults->excludepatterns, name)) numtoplevel++;
  }
  if (numtoplevel == 0 && files + dirs > 0) {
    LOG("dbnum1=%d dbnum2=%d numtoplevel=%d nelts=%d", files, dirs, 0, names->nelts);
    *count = files + dirs;
  }
  rv = 0;
exit:
  if (mp) apr_pool_destroy(mp);
  return rv;
}

int guiutil_file_supports_inode_device_id(const char *file) {
  int rv = 0;
  apr_pool_t *mp = nullptr;
  apr_finfo_t finfo;
  apr_int32_t wanted = APR_FINFO_INODE | APR_FINFO_DEV;
  if (apr_pool_create(&mp, nullptr) != APR_SUCCESS) return 0;
  CHECK_RC(util_stat(&finfo, file, wanted, mp));
  rv = 1;
exit:
  apr_pool_destroy(mp);
  return rv;
}

int guiutil_rename_noreplace(const char *from, const char *to) {
  int rv = 1;
  apr_pool_t *mp = nullptr;
  if (apr_pool_create(&mp, nullptr) != APR_SUCCESS) {
    LOG("apr_pool_create failed");
    return 1;
  }
  rv = util_rename_noreplace(from, to, mp);
  apr_pool_destroy(mp);
  return rv;
}

int guiutil_desktop_dir(char *buf, int size) {
  int rv = 1;
  apr_pool_t *mp = nullptr;
  const char *dir = nullptr;
  if (size < 1) return 1;
  buf[0] = '\0';
  CHECK_APR(apr_pool_create(&mp, nullptr));
  CHECK_RC(path_desktop(&dir, mp));
  if (strlen(dir) >= static_cast<size_t>(size)) {
    LOG("desktop path `%s` longer than %d bytes", dir, size - 1);
    goto exit;
  }
  strcpy(buf, dir);
  rv = 0;
exit:
  if (mp) apr_pool_destroy(mp);
  return rv;
}

// The path handed out last; replaced by the next call.
static std::string GUIUTIL_CONSISTENCY_PATH;

int guiutil_check_consistency(const char **path, int *consistent) {
  int rv = 1;
  apr_pool_t *mp = nullptr;
  const char *stashedpath = nullptr, *dbpath = nullptr;
  CHECK_APR(apr_pool_create(&mp, nullptr));
  CHECK_RC(upgrade_check_syncfolder_consistency(consistent, &stashedpath, &dbpath, mp));
  GUIUTIL_CONSISTENCY_PATH = dbpath ? dbpath : "";
  *path = GUIUTIL_CONSISTENCY_PATH.c_str();
  rv = 0;
exit:
  if (mp) apr_pool_destroy(mp);
  return rv;
}

int cmpstringp(const void *p1, const void *p2) {
  return strcmp(*static_cast<const char *const *>(p2), *static_cast<const char *const *>(p1));
}
