// Helper processes of the facade: which programs run (their lock files),
// starting and stopping them, and the alarm markers of the state database.
#include <apr_strings.h>

#include <cstring>
#include <unistd.h>

#include "base/dblock.h"
#include "base/log.h"
#include "base/path.h"
#include "base/util.h"
#include "base/util_file.h"
#include "base/util_lockfile.h"
#include "base/util_proc.h"
#include "base/opt_record.h"
#include "facade/guiutil.h"
#include "proc_stop.h"
#include "state/state.h"


// ---- lock tests ----

int _guiutil_cmd_isrunning(const char *lockfile, apr_pool_t *mp) {
  int rv = -1, running = 0;
  CHECK_RC(util_lockfile_test(lockfile, &running, mp));
  rv = running ? 1 : 0;
exit:
  return rv;
}

// The test in a pool of its own; failed is the answer when the pool or the
// test fails.
static int guiutil_lock_test_ownpool(const char *lockfile, int failed) {
  apr_pool_t *mp = nullptr;
  if (apr_pool_create(&mp, nullptr) != APR_SUCCESS) return failed;
  int r = _guiutil_cmd_isrunning(lockfile, mp);
  apr_pool_destroy(mp);
  return r < 0 ? failed : r;
}

int guiutil_cmd_isrunning(const char *lockfile) { return guiutil_lock_test_ownpool(lockfile, 1); }

int guiutil_worker_is_running(void) {
  if (!G->defaults) return 2;
  return guiutil_lock_test_ownpool(G->defaults->workerlockfile, 2);
}

int guiutil_refresh_is_running(void) {
  if (!G->defaults) return 2;
  return guiutil_lock_test_ownpool(G->defaults->refreshlockfile, 2);
}

int _guiutil_taskbar_isrunning(const global_options_t *g, apr_pool_t *mp) {
  return _guiutil_cmd_isrunning(g->taskbarlockfile, mp);
}

int guiutil_taskbar_isrunning(void) {
  int rv = 1;
  opt_t *opt = nullptr;
  apr_pool_t *mp = nullptr;
  const char *baseurl = nullptr;
  CHECK_RC(guiutil_begin(&opt, &mp, &baseurl));
  rv = _guiutil_taskbar_isrunning(OPT, mp);
exit:
  guiutil_end(opt, mp);
  return rv;
}

// ---- starting and stopping by name ----

int guiutil_cmd_spawn(const char *cmd) {
  int rv = 1;
  apr_pool_t *mp = nullptr;
  const char *path = nullptr;
  const char *argv[2] = {nullptr, nullptr};
  // Only programs of the installation directory: a name, never a path.
  if (!cmd || !*cmd || strchr(cmd, '/') || strcmp(cmd, ".") == 0 || strcmp(cmd, "..") == 0) {
    LOG("refusing to start `%s`: not a program name", cmd ? cmd : "(null)");
    return 1;
  }
  CHECK_APR(apr_pool_create(&mp, nullptr));
  CHECK_PTR(INSTALL_DIR);
  CHECK_PTR(path = apr_psprintf(mp, "%s/%s", INSTALL_DIR, cmd));
  // A program that is not there would fail only in the child, unseen.
  if (access(path, X_OK) != 0) {
    LOG_ERRSTR("cannot start `%s`", path);
    goto exit;
  }
  argv[0] = path;
  CHECK_RC(util_spawn_program(argv, nullptr, 1, nullptr, mp));
  rv = 0;
exit:
  if (mp) apr_pool_destroy(mp);
  return rv;
}

int guiutil_cmd_kill(const char *procname) {
  apr_pool_t *mp = nullptr;
  if (apr_pool_create(&mp, nullptr) != APR_SUCCESS) return 1;
  platform_stop_by_name(procname, nullptr);
  apr_pool_destroy(mp);
  return 0;
}

// A bare lock file name lies in the log directory, as for the lock test.
static int guiutil_lockfile_path(const char **path, const char *lockfile, apr_pool_t *mp) {
  int rv = 1;
  const char *logdir = nullptr;
  if (strchr(lockfile, '/')) {
    *path = lockfile;
  } else {
    CHECK_RC(path_logdir(&logdir, mp));
    CHECK_RC(util_concat_path(path, logdir, lockfile, mp));
  }
  rv = 0;
exit:
  return rv;
}

int _guiutil_stop_cmd(const char *procname, const char *lockfile, apr_pool_t *mp) {
  const char *path = nullptr;
  // The lock file is the process's identity: only its holders are signalled.
  if (lockfile && *lockfile && guiutil_lockfile_path(&path, lockfile, mp) == 0)
    platform_stop_lock_holders(procname, path, nullptr);
  apr_sleep(apr_time_from_sec(1));
  if (_guiutil_cmd_isrunning(lockfile, mp) == 0) return 0;
  LOG("force kill failed: %s may still be running", procname);
  return 1;
}

int guiutil_lock_holders(const char *lockfile, const char *childarg, guiutil_lock_holder_t *out, int max,
                         int *count) {
  int rv = 1;
  apr_pool_t *mp = nullptr;
  const char *path = nullptr;
  *count = 0;
  if (!lockfile || !*lockfile) {
    LOG("no lock file given");
    return 1;
  }
  CHECK_APR(apr_pool_create(&mp, nullptr));
  CHECK_RC(guiutil_lockfile_path(&path, lockfile, mp));
  CHECK_RC(platform_lock_holders(path, childarg, out, max, count));
  rv = 0;
exit:
  if (mp) apr_pool_destroy(mp);
  return rv;
}

int _guiutil_killall_helpers(const global_options_t *, apr_pool_t *) { return 1; }

int guiutil_killall_helpers(void) {
  int rv = 1;
  opt_t *opt = nullptr;
  apr_pool_t *mp = nullptr;
  const char *baseurl = nullptr;
  CHECK_RC(guiutil_begin(&opt, &mp, &baseurl));
  rv = _guiutil_killall_helpers(OPT, mp);
exit:
  guiutil_end(opt, mp);
  return rv;
}

// ---- alarm markers ----

// The marker state.db.<ext> of the configuration directory, when that
// directory exists; else null (logged).
static const char *guiutil_marker_path(const char *ext, apr_pool_t *mp) {
  const char *cfgdir = nullptr, *markerfile = nullptr;
  int existcfgdir = 0;
  CHECK_RC(path_cfgdir(&cfgdir, mp));
  CHECK_RC(util_path_exists(&existcfgdir, cfgdir, 0, mp));
  if (!existcfgdir) {
    LOG("cfgdir %s does not exist", cfgdir);
    return nullptr;
  }
  CHECK_PTR(markerfile = apr_pstrcat(mp, cfgdir, "/state.db.", ext, nullptr));
  return markerfile;
exit:
  return nullptr;
}

int guiutil_check_dbcorrupt(void) {
  int rv = 0, existsmarkerfile = 0;
  apr_pool_t *mp = nullptr;
  const char *markerfile = nullptr;
  CHECK_APR(apr_pool_create(&mp, nullptr));
  if (!(markerfile = guiutil_marker_path(DEF_CORRUPT_DB_EXT, mp))) goto exit;
  CHECK_RC(util_path_exists(&existsmarkerfile, markerfile, 0, mp));
  if (existsmarkerfile) {
    LOG("alarm file %s exists", markerfile);
    rv = 1;
  }
exit:
  if (mp) apr_pool_destroy(mp);
  return rv;
}

int guiutil_check_dblocked(void) {
  int rv = 0, existsmarkerfile = 0;
  apr_pool_t *mp = nullptr;
  const char *lockedmarker = nullptr;
  CHECK_APR(apr_pool_create(&mp, nullptr));
  if (!(lockedmarker = guiutil_marker_path(DEF_STUCK_LOCK_EXT, mp))) goto exit;
  CHECK_RC(util_path_exists(&existsmarkerfile, lockedmarker, 0, mp));
  if (!existsmarkerfile) goto exit;
  LOG("alarm file file '%s' exists (removing it)", lockedmarker);
  CHECK_RC(util_file_remove(lockedmarker, mp));
  rv = 1;
exit:
  if (mp) apr_pool_destroy(mp);
  return rv;
}

// ---- progress ----

int dummyprog(void *, double, const char *msg) {
  LOG("msg: %s", msg ? msg : "(null)");
  return 0;
}
