// Upgrade, quota and notification gates of the tray program, and the hand-off
// of an installation or an uninstallation to the reinstall script.
//
// The hand-off is the one place where the client starts a program it did not
// build. The script, its helper files and the package are copied into a new
// private folder (mkdtemp, 0700) and the script is started there by its full
// path: a file that another local user planted under one of these names in
// the shared temporary folder is never copied over, read or run.
//
// These operations open no facade frame: each makes a pool of its own and
// destroys it before returning.
#include <apr_strings.h>
#include <apr_tables.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "autostart.h"
#include "base/log.h"
#include "base/path.h"
#include "base/stats.h"
#include "base/util.h"
#include "base/util_file.h"
#include "base/util_proc.h"
#include "base/vercmp.h"
#include "base/opt_record.h"
#include "config/stash.h"
#include "facade/guiutil.h"
#include "facade/own_pool.h"
#include "favourite.h"
#include "net/api.h"
#include "net/setup.h"

const char *GUIUTIL_OWN_VERSION = ZELVO_VERSION;

namespace {

// A file descriptor closed with the object.
struct own_fd {
  int fd = -1;
  explicit own_fd(int f) : fd(f) {}
  ~own_fd() {
    if (fd >= 0) close(fd);
  }
  own_fd(const own_fd &) = delete;
  own_fd &operator=(const own_fd &) = delete;
};

}  // namespace

// A name that stays inside the folder it is joined to.
static bool guiutil_is_plain_name(const char *name) {
  return name && *name && strchr(name, '/') == nullptr && strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

// Records why the hand-off stops (the first cause found wins) and the file
// concerned, cut to the field.
static void guiutil_handoff_blame(guiutil_handoff_result_t *why, int reason, const char *path) {
  if (why->reason != GUIUTIL_HANDOFF_OTHER) return;
  why->reason = reason;
  snprintf(why->path, sizeof why->path, "%s", path ? path : "");
}

// Copies the regular file from into the new file to, created exclusively with
// from's permission bits (so a script stays executable). A link or any other
// entry already named to fails the copy. A source that is missing or no
// readable file is blamed in why.
static int guiutil_copy_exclusive(const char *from, const char *to, guiutil_handoff_result_t *why) {
  int rv = 1;
  char buf[4096];
  struct stat st;
  own_fd in(open(from, O_RDONLY | O_CLOEXEC));
  if (in.fd < 0 || fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    bool missing = in.fd < 0 && (errno == ENOENT || errno == ENOTDIR);
    LOG_ERRSTR("copy `%s`: not a readable file", from);
    guiutil_handoff_blame(why, missing ? GUIUTIL_HANDOFF_MISSING : GUIUTIL_HANDOFF_UNREADABLE, from);
    return 1;
  }
  own_fd out(open(to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.fd < 0) {
    LOG_ERRSTR("create `%s` failed", to);
    return 1;
  }
  for (;;) {
    ssize_t n = read(in.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      LOG_ERRSTR("read `%s` failed", from);
      goto exit;
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(out.fd, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        LOG_ERRSTR("write `%s` failed", to);
        goto exit;
      }
      done += w;
    }
  }
  // the umask does not apply: the copy gets exactly the source's bits
  if (fchmod(out.fd, st.st_mode & 07777) != 0) {
    LOG_ERRSTR("chmod `%s` failed", to);
    goto exit;
  }
  rv = 0;
exit:
  if (rv) unlink(to);
  return rv;
}

// Copies the installation's file name into dir under the same name.
static int guiutil_copy_from_install(const char *name, const char *dir, guiutil_handoff_result_t *why,
                                     apr_pool_t *mp) {
  int rv = 1;
  const char *from = nullptr, *to = nullptr;
  if (!guiutil_is_plain_name(name)) {
    LOG("refusing helper file name '%s': not a plain file name", name);
    return 1;
  }
  CHECK_PTR(from = apr_pstrcat(mp, INSTALL_DIR, "/", name, nullptr));
  CHECK_PTR(to = apr_pstrcat(mp, dir, "/", name, nullptr));
  CHECK_RC(guiutil_copy_exclusive(from, to, why));
  rv = 0;
exit:
  return rv;
}

// Removes the hand-off folder after a failure before the script started.
static void guiutil_handoff_discard(const char *dir, apr_pool_t *mp) {
  apr_array_header_t *names = nullptr, *paths = nullptr;
  if (util_glob_dir(&names, &paths, dir, "*", mp) == 0)
    for (int i = 0; i < paths->nelts; i++) unlink(APR_ARRAY_IDX(paths, i, const char *));
  if (rmdir(dir) != 0) LOG_ERRSTR("remove `%s` failed", dir);
}

static int _guiutil_install_latest_version(int uninstall, guiutil_handoff_result_t *why, apr_pool_t *mp) {
  int rv = 1, exists = 0;
  const global_options_t *g = G->defaults;
  char *helpers = nullptr, *last = nullptr, *dir = nullptr;
  const char *tmpdir = nullptr, *arg = "-", *pkg = nullptr, *base = nullptr, *script = nullptr;
  const char *argv[3] = {nullptr, nullptr, nullptr};
  bool made = false;

  CHECK_PTR(g);
  CHECK_PTR(helpers = apr_pstrdup(mp, g->reinstallhelpercmds));
  CHECK_RC(path_tmpdir(&tmpdir, mp));
  if (!guiutil_is_plain_name(g->reinstallcmd)) {
    LOG("refusing reinstall command '%s': not a plain file name", g->reinstallcmd);
    goto exit;
  }
  CHECK_PTR(dir = apr_pstrcat(mp, tmpdir, "/zelvo-handoff-XXXXXX", nullptr));
  if (!mkdtemp(dir)) {
    LOG_ERRSTR("mkdtemp `%s` failed", dir);
    goto exit;
  }
  made = true;
  for (char *name = apr_strtok(helpers, ";", &last); name; name = apr_strtok(nullptr, ";", &last))
    CHECK_RC(guiutil_copy_from_install(name, dir, why, mp));

  CHECK_RC(upgrade_export_core_settings(G->opt, mp));

  if (uninstall) {
    // conveniences of the session: their own failures are logged by the layer
    autostart_disable(g->taskbarcmd, mp);
    favourite_remove(g->sharedfolder, g->favname, mp);
  } else {
    CHECK_RC(setup_locate_latest_pkgfile(&pkg, &exists, g, mp));
    CHECK_PTR(base = strrchr(pkg, '/'));
    base++;
    CHECK_RC(guiutil_copy_exclusive(pkg, apr_pstrcat(mp, dir, "/", base, nullptr), why));
    arg = base;
  }

  CHECK_PTR(script = apr_pstrcat(mp, dir, "/", g->reinstallcmd, nullptr));
  argv[0] = script;
  argv[1] = arg;
  // the script must be one of the files just copied into the private folder
  if (access(script, X_OK) != 0) {
    LOG_ERRSTR("reinstall command `%s` cannot be run", script);
    // the user knows the installation's file, not the private copy
    guiutil_handoff_blame(why, GUIUTIL_HANDOFF_NOT_RUNNABLE,
                          apr_pstrcat(mp, INSTALL_DIR, "/", g->reinstallcmd, nullptr));
    goto exit;
  }
  CHECK_RC(util_spawn_program(argv, nullptr, 1, dir, mp));
  why->reason = GUIUTIL_HANDOFF_STARTED;
  rv = 0;
exit:
  if (rv && made) guiutil_handoff_discard(dir, mp);
  return rv;
}

int guiutil_install_latest_version(int uninstall, guiutil_handoff_result_t *why) {
  guiutil_handoff_result_t ignored;
  if (!why) why = &ignored;
  why->reason = GUIUTIL_HANDOFF_OTHER;
  why->path[0] = '\0';
  own_pool p;
  if (!p.mp) {
    LOG("guiutil_install_latest_version: no pool");
    return 1;
  }
  return _guiutil_install_latest_version(uninstall, why, p.mp);
}

// ---- whether an upgrade is possible ----

static int _guiutil_upgrade_is_possible(apr_pool_t *mp) {
  int rv = 0, forced = 0, exists = 0;
  bool owned = true;
  const global_options_t *g = G->defaults;
  const char *logdir = nullptr, *forcefile = nullptr, *pkg = nullptr;
  struct stat st;

  if (!g) return 0;
  // In the private log folder: a file in the shared temporary folder could
  // be made by any local user and force a downgrade.
  if (path_logdir(&logdir, mp) != 0 || !(forcefile = apr_pstrcat(mp, logdir, "/" GUIUTIL_FORCE_UPGRADE_FILE, nullptr)) ||
      util_path_exists(&forced, forcefile, nullptr, mp) != 0) {
    LOG("force-upgrade test failed");
    return 0;
  }

  if (stat(INSTALL_DIR, &st) != 0) {
    LOG_ERRSTR("stat %s failed", INSTALL_DIR);
  } else if (st.st_uid != getuid()) {
    LOG("current uid %d owner uid %d installdir %s", static_cast<int>(getuid()), static_cast<int>(st.st_uid),
        INSTALL_DIR);
    LOG("Current user doesn't own Zelvo.app, abort upgrade.");
    owned = false;
  }

  if (!*g->latestversion) goto exit;
  if (strcmp(g->latestversion, GUIUTIL_OWN_VERSION) == 0 && !forced) goto exit;
  if (setup_locate_latest_pkgfile(&pkg, &exists, g, mp) != 0) goto exit;
  if (!forced && vercmp_test(g->latestversion, ">>", GUIUTIL_OWN_VERSION) != 0) goto exit;
  if (!exists || !owned) goto exit;
  rv = forced ? 2 : 1;
exit:
  return rv;
}

int guiutil_upgrade_is_possible(void) {
  own_pool p;
  return p.mp ? _guiutil_upgrade_is_possible(p.mp) : 0;
}

static int guiutil_delay_file(const char **path, apr_pool_t *mp) {
  int rv = 1;
  const char *logdir = nullptr;
  *path = nullptr;
  CHECK_PTR(G->defaults);
  CHECK_RC(path_logdir(&logdir, mp));
  CHECK_PTR(*path = apr_pstrcat(mp, logdir, "/", G->defaults->delayupgradefile, nullptr));
  rv = 0;
exit:
  return rv;
}

int guiutil_upgrade_can_show_notif(void) {
  int rv = 0, exists = 0;
  int64_t age = 0;
  const char *path = nullptr;
  apr_finfo_t finfo;
  own_pool p;
  CHECK_PTR(p.mp);
  {
    int possible = guiutil_upgrade_is_possible();
    CHECK_RC(guiutil_delay_file(&path, p.mp));
    CHECK_RC(util_path_exists(&exists, path, &finfo, p.mp));
    if (exists) age = (guiutil_now() - finfo.mtime) / APR_USEC_PER_SEC;
    rv = possible != 0 && (!exists || age >= G->defaults->delayupgradeseconds) ? 1 : 0;
  }
exit:
  return rv;
}

int guiutil_upgrade_delay_notif(void) {
  int rv = 1;
  const char *path = nullptr;
  own_pool p;
  CHECK_PTR(p.mp);
  CHECK_RC(guiutil_delay_file(&path, p.mp));
  CHECK_RC(util_write_file(path, "delay", -1, p.mp));
  rv = 0;
exit:
  return rv;
}

// ---- disk space and monthly traffic ----

int guiutil_lowdisk_can_show_notif(double *needmb, double *availmb) {
  int rv = 0;
  int64_t avail = 0, need = 0;
  guiutil_estimate_t e;
  own_pool p;
  CHECK_PTR(p.mp);
  CHECK_PTR(G->defaults);
  // the disk-space answer is cached whatever the path: ask only for a folder
  if (!G->defaults->sharedfolder[0]) {
    LOG("no sync folder set");
    goto exit;
  }
  CHECK_RC(util_disk_space(G->defaults->sharedfolder, &avail, nullptr, p.mp));
  CHECK_RC(guiutil_estimate_progress(&e));
  // what the downloads still bring in (already with 5 % to spare), and a
  // margin for the databases and the cache
  need = e.dbytesrem > 0 && e.dbytesrem < 9e18 ? static_cast<int64_t>(e.dbytesrem) : 0;
  if (e.dbytesrem >= 9e18) need = INT64_MAX - GUIUTIL_LOWDISK_MARGIN;
  need += GUIUTIL_LOWDISK_MARGIN;
  if (needmb) *needmb = static_cast<double>(need) / 1000000.0;
  if (availmb) *availmb = static_cast<double>(avail) / 1000000.0;
  rv = avail < need ? 1 : 0;
exit:
  return rv;
}

int guiutil_is_within_quota(int *overflags) {
  int rv = 1;
  uint64_t up = 0, down = 0;
  const global_options_t *g = G->defaults;
  *overflags = 0;
  CHECK_PTR(g);
  CHECK_PTR(G->stats);
  CHECK_RC(stats_get_monthly_io(G->stats, &up, &down));
  if (g->uploadlimitmb > 0 && up > static_cast<uint64_t>(g->uploadlimitmb) * 1000000ULL) *overflags |= 0x1;
  if (g->downloadlimitmb > 0 && down > static_cast<uint64_t>(g->downloadlimitmb) * 1000000ULL) *overflags |= 0x2;
  rv = 0;
exit:
  return rv;
}

int guiutil_allow_autoupgrade(void) { return G->defaults ? G->defaults->autoupgrade : 0; }

int guiutil_fetch_recent_logs(char *buf, int len) {
  if (!buf || len < 1) return 1;
  log_fetch_recent(buf, len);
  return 0;
}
