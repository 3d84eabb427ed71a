// The client in the user's desktop session: the sidebar bookmark of the sync
// folder, the login item, icon overlays, the command that shows a file's
// folder, the badge list and folder icon, and the file-manager restart
// helper.
#include <apr_strings.h>

#include <sys/stat.h>

#include <cstring>
#include <string>

#include "autostart.h"
#include "base/log.h"
#include "base/path.h"
#include "base/util.h"
#include "base/util_file.h"
#include "base/util_proc.h"
#include "base/opt_record.h"
#include "facade/guiutil.h"
#include "favourite.h"
#include "folder_icon.h"
#include "platform.h"
#include "xdg.h"

// Runs work(mp) inside a frame; the frame's failure gives 1.
template <class F>
static int guiutil_desktop_framed(F work) {
  int rv = 1;
  opt_t *opt = nullptr;
  apr_pool_t *mp = nullptr;
  const char *baseurl = nullptr;
  CHECK_RC(guiutil_begin(&opt, &mp, &baseurl));
  rv = work(mp);
exit:
  guiutil_end(opt, mp);
  return rv;
}

// ---- sidebar bookmark ----

static int _guiutil_favourite_make(apr_pool_t *mp) {
  // The bookmark is a convenience: its own failure is logged by the layer.
  favourite_make(G->defaults->sharedfolder, G->defaults->favname, mp);
  return 0;
}

int guiutil_favourite_make(void) { return guiutil_desktop_framed(_guiutil_favourite_make); }

// ---- login item ----

int is_autostart_enabled(int *enabled, const global_options_t *g, apr_pool_t *mp) {
  int rv = 1;
  // The tray program's name; called "defaults" so that a failure reads as
  // it always has in the log.
  const char *defaults = g ? g->taskbarcmd : nullptr;
  CHECK_RC(autostart_status(enabled, defaults, mp));
  rv = 0;
exit:
  return rv;
}

int enable_autostart(const global_options_t *g, apr_pool_t *mp) {
  int rv = 1;
  // The tray program's name; called "defaults" so that a failure reads as
  // it always has in the log.
  const char *defaults = g ? g->taskbarcmd : nullptr;
  CHECK_RC(autostart_enable(defaults, mp));
  rv = 0;
exit:
  return rv;
}

int disable_autostart(const global_options_t *g, apr_pool_t *mp) {
  int rv = 1;
  // The tray program's name; called "defaults" so that a failure reads as
  // it always has in the log.
  const char *defaults = g ? g->taskbarcmd : nullptr;
  CHECK_RC(autostart_disable(defaults, mp));
  rv = 0;
exit:
  return rv;
}

int guiutil_is_autostart_enabled(int *enabled) {
  return guiutil_desktop_framed([&](apr_pool_t *mp) { return is_autostart_enabled(enabled, G->defaults, mp); });
}

int guiutil_enable_autostart(void) {
  return guiutil_desktop_framed([&](apr_pool_t *mp) { return enable_autostart(G->defaults, mp); });
}

int guiutil_disable_autostart(void) {
  return guiutil_desktop_framed([&](apr_pool_t *mp) { return disable_autostart(G->defaults, mp); });
}

// ---- overlays ----

// The overlay scripting addition does not exist here: never installed.
int guiutil_is_osax_installed(apr_pool_t *) { return 0; }

// Nothing is started: no installer helper or script interpreter runs.
int guiutil_install_osax(apr_pool_t *) {
  LOG("overlay scripting addition is not available on this platform");
  return 1;
}

int guiutil_init_overlay_osx(int major, int minor, int, apr_pool_t *mp) {
  int rv = 1;
  int v = major * 1000 + minor;
  if (v >= 10010) {
    // No extension is started or installed here: the worker keeps the
    // overlay files for a file manager's extension to read.
    LOG("overlay badges: kept in the overlay files for a file-manager extension");
    return 0;
  }
  if (v < 10007) {
    LOG("overlay not supported on %d.%d", major, minor);
    return 0;
  }
  if (guiutil_is_osax_installed(mp) == 0) {
    LOG("osax not installed");
    CHECK_RC(guiutil_install_osax(mp));
  } else {
    LOG("osax is installed");
  }
  // No script interpreter loads the addition on this platform.
  rv = 0;
exit:
  return rv;
}

int guiutil_init_overlay(int major, int minor, int bugfix) {
  int rv = 1;
  apr_pool_t *mp = nullptr;
  CHECK_APR(apr_pool_create(&mp, nullptr));
  rv = guiutil_init_overlay_osx(major, minor, bugfix, mp);
exit:
  if (mp) apr_pool_destroy(mp);
  return rv;
}

void guiutil_os_version(int *major, int *minor, int *bugfix) {
  int a = 0, b = 0, c = 0;
  platform_os_version_parts(&a, &b, &c);
  if (major) *major = a;
  if (minor) *minor = b;
  if (bugfix) *bugfix = c;
}

int guiutil_uninstall_overlay(void) {
  int rv = 1;
  apr_pool_t *mp = nullptr;
  CHECK_APR(apr_pool_create(&mp, nullptr));
  rv = 0;
exit:
  if (mp) apr_pool_destroy(mp);
  return rv;
}

// ---- badges and the folder icon ----

// The logged form of a path with its line feeds shown as "\n", so that the
// log line stays one line.
static const char *path_one_line(const char *path, apr_pool_t *mp) {
  std::string out;
  for (const char *p = path; *p; p++) {
    if (*p == '\n') out += "\\n";
    else out += *p;
  }
  return apr_pstrdup(mp, out.c_str());
}

// The badges are refreshed through the overlay's to-do file on systems from
// 10.10 on (which this platform's version stands for), else one by one.
static int guiutil_lib_in_sandbox(void) {
  int major = 0, minor = 0;
  platform_os_version_parts(&major, &minor, nullptr);
  return (major == 10 && minor >= 10) || major > 10;
}

int path_refresh_icon_list(const apr_array_header_t *paths, const global_options_t *g, apr_pool_t *mp) {
  int rv = 1;
  const char *logdir = nullptr, *todofile = nullptr, *tmpfile = nullptr;
  apr_file_t *fd = nullptr;
  if (!guiutil_lib_in_sandbox()) {
    for (int i = 0; i < paths->nelts; i++) path_refresh_icon(APR_ARRAY_IDX(paths, i, const char *), g, mp);
    return 0;
  }
  CHECK_RC(path_logdir(&logdir, mp));
  CHECK_PTR(todofile = apr_pstrcat(mp, logdir, "/" OVERLAY_TODO_NAME, nullptr));
  CHECK_PTR(tmpfile = apr_pstrcat(mp, todofile, ".tmp", nullptr));
  CHECK_RC(util_file_open(&fd, tmpfile,
                          APR_FOPEN_WRITE | APR_FOPEN_CREATE | APR_FOPEN_TRUNCATE | APR_FOPEN_BINARY |
                              APR_FOPEN_BUFFERED,
                          UTIL_PRIVATE_FILE_PERMS, mp));
  for (int i = 0; i < paths->nelts; i++) {
    const char *p = APR_ARRAY_IDX(paths, i, const char *);
    if (strchr(p, '\n')) {
      LOG("overlay path `%s` holds a line feed, left out", path_one_line(p, mp));
      continue;
    }
    CHECK_APR(apr_file_write_full(fd, p, strlen(p), nullptr));
    CHECK_APR(apr_file_write_full(fd, "\n", 1, nullptr));
  }
  CHECK_RC(util_file_commit(&fd, tmpfile, todofile, 0, mp));
  tmpfile = nullptr;
  rv = 0;
exit:
  if (fd) apr_file_close(fd);
  if (rv != 0 && tmpfile) apr_file_remove(tmpfile, mp);
  return rv;
}

int path_overlay_logo(const char *folder, apr_pool_t *mp) {
  int rv = 1, have_folder = 0, have_image = 0;
  const char *resdir = nullptr, *image = nullptr, *uri = nullptr;
  struct stat st;
  // Anything else would reach gio as an option.
  if (!folder || folder[0] != '/') {
    LOG("folder icon: `%s` is not an absolute path, refused", folder ? folder : "");
    goto exit;
  }
  CHECK_RC(path_resdir(&resdir, mp));
  CHECK_PTR(image = apr_pstrcat(mp, resdir, "/" PATH_FOLDER_ICON_NAME, nullptr));
  have_folder = stat(folder, &st) == 0 && S_ISDIR(st.st_mode);
  have_image = stat(image, &st) == 0 && S_ISREG(st.st_mode);
  if (!have_folder || !have_image) {
    LOG("iconimg(%x) or overlayimg(%x) not defined", have_folder, have_image);
    rv = 0;
    goto exit;
  }
  CHECK_RC(xdg_file_uri(&uri, image, mp));
  if (folder_icon_set(folder, uri, mp) != 0) LOG("setIcon for `%s` failed", folder);
  rv = 0;
exit:
  return rv;
}

// ---- showing a file's folder ----

int guiutil_argv_for_revealing_file(char **argv, char *buf, int buflen, const char *path) {
  int rv = 1;
  apr_pool_t *mp = nullptr;
  const char *tmp = nullptr, *norm = nullptr;
  std::string folder;
  size_t slash = 0, want = 0;
  static const char opener[] = "xdg-open";
  argv[0] = nullptr;
  CHECK_PTR(G->defaults);
  CHECK_APR(apr_pool_create(&mp, nullptr));
  CHECK_RC(util_concat_path(&tmp, G->defaults->sharedfolder, path, mp));
  CHECK_RC(util_normalize_path(&norm, tmp, mp));
  want = strlen(norm) + 200;
  if (buflen < 0 || static_cast<size_t>(buflen) < want) {
    LOG("want %d bytes got %d", static_cast<int>(want), buflen);
    goto exit;
  }
  // The opener shows the folder that holds the item; it cannot select it.
  folder = norm;
  slash = folder.rfind('/');
  if (slash != std::string::npos) folder.resize(slash == 0 ? 1 : slash);
  memcpy(buf, opener, sizeof opener);
  memcpy(buf + sizeof opener, folder.c_str(), folder.size() + 1);
  argv[0] = buf;
  argv[1] = buf + sizeof opener;
  argv[2] = nullptr;
  argv[3] = nullptr;
  rv = 0;
exit:
  if (mp) apr_pool_destroy(mp);
  return rv;
}

// ---- file-manager restart helper ----

int guiutil_restart_explorer(void) {
  int rv = 1;
  apr_pool_t *mp = nullptr;
  const char *cmd = nullptr, *name = nullptr;
  int exists = 0;
  const char *argv[2] = {nullptr, nullptr};
  CHECK_PTR(G->defaults);
  CHECK_APR(apr_pool_create(&mp, nullptr));
  name = G->defaults->restartexplorercmd;
  // Only a program of the installation directory, named by a plain name.
  if (!*name || strchr(name, '/') || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
    LOG("no restart helper: `%s` is not a program name", name);
    goto exit;
  }
  CHECK_RC(util_concat_path(&cmd, INSTALL_DIR, name, mp));
  if (util_path_exists(&exists, cmd, nullptr, mp) != 0 || exists != 1) {
    LOG("no restart helper `%s`", cmd);
    goto exit;
  }
  argv[0] = cmd;
  CHECK_RC(util_spawn_program(argv, nullptr, 0, nullptr, mp));
  rv = 0;
exit:
  if (mp) apr_pool_destroy(mp);
  return rv;
}
