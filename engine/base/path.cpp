// Directory layout. On this platform the library directory is the XDG data
// directory; the application and log directories live below it unless
// ZELVO_CONF_DIR / ZELVO_LOG_DIR name them.
#include "base/path.h"

#include <apr_env.h>
#include <apr_file_io.h>
#include <apr_strings.h>
#include <sys/stat.h>

#include <climits>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <locale.h>
#include <string>

#include "base/log.h"
#include "base/util_file.h"
#include "base/util.h"

// Works out directory and file names from environment variables, INSTALL_DIR and the options
// record, building them in the caller's pool. The specific directories are layered on the general
// ones: cache, trash and report names start from the sync folder, while application and log names
// start from an override variable or the library directory. Asking for a name can therefore create
// folders on the way. Lookups return 0 on success and 1 on failure, and an output pointer may
// already have been written when a later step fails.
const char *INSTALL_DIR = "NOT-YET-SET";

// An empty variable counts as unset, so `HOME=""` leads to the fallback. The result points into
// the environment itself, which is why callers that hand a value out copy it into a pool first.
static const char *path_env(const char *name) {
  const char *v = getenv(name);
  return v && *v ? v : nullptr;
}

// Only a lone "~" or a leading "~/" is replaced; "~name/x" and other patterns are copied
// unchanged.
int path_expand(const char **out, const char *pattern, apr_pool_t *mp) {
  int rv = 1;
  if (pattern[0] == '~' && (pattern[1] == '/' || pattern[1] == '\0')) {
    const char *home = nullptr;
    CHECK_RC(path_homedir(&home, mp));
    // Skipping just the "~" keeps the slash: with home "/home/u", "~/Desktop" becomes "/home/u" +
    // "/Desktop", and "~" alone adds an empty text.
    CHECK_PTR(*out = apr_pstrcat(mp, home, pattern + 1, nullptr));
  } else {
    CHECK_PTR(*out = apr_pstrdup(mp, pattern));
  }
  rv = 0;
exit:
  return rv;
}

int path_homedir(const char **dir, apr_pool_t *mp) {
  int rv = 1;
  const char *home = path_env("HOME");
  if (!home) {
    const char *drive = path_env("HOMEDRIVE"), *hpath = path_env("HOMEPATH");
    // The fallback needs both halves, since they are simply joined, drive first.
    if (!drive || !hpath) {
      LOG("env HOME or HOMEDRIVE/HOMEPATH not defined");
      goto exit;
    }
    CHECK_PTR(home = apr_pstrcat(mp, drive, hpath, nullptr));
  }
  CHECK_RC(util_normalize_path(dir, home, mp));
  rv = 0;
exit:
  return rv;
}

// ${XDG_DATA_HOME:-~/.local/share}, created when missing.
int path_libdir(const char **dir, apr_pool_t *mp) {
  int rv = 1, exists = 0;
  apr_finfo_t finfo;
  const char *pattern = path_env("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is ignored like an unset one; otherwise the result would depend on
  // the current directory.
  if (!pattern || pattern[0] != '/') pattern = "~/.local/share";
  CHECK_RC(path_expand(dir, pattern, mp));
  CHECK_RC(util_private_mkdir(*dir, mp));
  CHECK_RC(util_path_exists(&exists, *dir, &finfo, mp));
  // The existence flag is tested first, so finfo is read only for a path that was found. A plain
  // file of that name fails here too.
  if (exists != 1 || finfo.filetype != APR_DIR) {
    LOG("lib dir '%s' does not exist", pattern);
    goto exit;
  }
  rv = 0;
exit:
  return rv;
}

// An override is used exactly as given: "~" is not expanded and a relative path stays relative. It
// also bypasses path_libdir, so the library directory is neither needed nor created then. The text
// in below must bring its own leading '/'.
static int path_env_or_lib(const char **dir, const char *envname, const char *below, apr_pool_t *mp) {
  int rv = 1;
  const char *v = path_env(envname);
  if (v) {
    CHECK_PTR(*dir = apr_pstrdup(mp, v));
  } else {
    const char *lib = nullptr;
    CHECK_RC(path_libdir(&lib, mp));
    CHECK_PTR(*dir = apr_pstrcat(mp, lib, below, nullptr));
  }
  // A failed creation shows up later, when a file in it cannot be opened.
  apr_dir_make_recursive(*dir, UTIL_PRIVATE_DIR_PERMS, mp);
  rv = 0;
exit:
  return rv;
}

int path_logdir(const char **dir, apr_pool_t *mp) { return path_env_or_lib(dir, "ZELVO_LOG_DIR", "/Logs/Zelvo", mp); }

// The application directory below the library directory.
static const char PATH_APPDIR_BELOW[] = "/Zelvo";

int path_appdir(const char **dir, apr_pool_t *mp) {
  return path_env_or_lib(dir, "ZELVO_CONF_DIR", PATH_APPDIR_BELOW, mp);
}

int path_cfgdir_lookup(const char **dir, const char **from, apr_pool_t *mp) {
  int rv = 1;
  const char *app = path_env("ZELVO_CONF_DIR");
  *from = "ZELVO_CONF_DIR";
  if (!app) {
    const char *pattern = path_env("XDG_DATA_HOME"), *lib = nullptr;
    *from = "XDG_DATA_HOME";
    if (!pattern || pattern[0] != '/') {
      pattern = "~/.local/share";
      *from = "HOME";
    }
    CHECK_RC(path_expand(&lib, pattern, mp));
    CHECK_PTR(app = apr_pstrcat(mp, lib, PATH_APPDIR_BELOW, nullptr));
  }
  CHECK_PTR(*dir = apr_pstrcat(mp, app, "/" PATH_CFGDIR_NAME, nullptr));
  rv = 0;
exit:
  return rv;
}

int path_cfgdir(const char **dir, apr_pool_t *mp) {
  int rv = 1;
  const char *app = nullptr;
  CHECK_RC(path_appdir(&app, mp));
  // Only the application directory above was subject to creation; the configuration folder itself
  // is just named.
  CHECK_PTR(*dir = apr_pstrcat(mp, app, "/" PATH_CFGDIR_NAME, nullptr));
  rv = 0;
exit:
  return rv;
}

// INSTALL_DIR/../Resources with its links resolved, or NULL when the
// installation folder is not absolute or the folder is not there.
static const char *path_resdir_resolved(const char *install_dir, apr_pool_t *mp) {
  // The initial "NOT-YET-SET" has no leading '/', so it is turned away here instead of being
  // resolved against the current directory.
  if (!install_dir || install_dir[0] != '/') return nullptr;
  char resolved[PATH_MAX];
  const char *candidate = apr_pstrcat(mp, install_dir, "/../Resources", nullptr);
  if (!candidate || !realpath(candidate, resolved)) return nullptr;
  // The resolved name sits in a stack buffer and must be copied to outlive the call.
  return apr_pstrdup(mp, resolved);
}

int path_resdir(const char **dir, apr_pool_t *mp) {
  int rv = 1;
  *dir = path_resdir_resolved(INSTALL_DIR, mp);
  // A missing folder is not an error: the unresolved name is returned with 0, so success does not
  // prove that the directory exists.
  if (!*dir) {
    CHECK_PTR(*dir = apr_pstrcat(mp, INSTALL_DIR, "/../Resources", nullptr));
    LOG("could not find official resource dir, using %s instead", *dir);
  }
  rv = 0;
exit:
  return rv;
}

int path_tmpdir(const char **dir, apr_pool_t *mp) {
  int rv = 1;
  CHECK_APR(apr_temp_dir_get(dir, mp));
  rv = 0;
exit:
  return rv;
}

// XDG_DESKTOP_DIR of ${XDG_CONFIG_HOME:-$HOME/.config}/user-dirs.dirs: a
// shell fragment, of which only an absolute path or "$HOME/..." is taken
// (nothing is evaluated); else ~/Desktop.
int path_desktop(const char **dir, apr_pool_t *mp) {
  int rv = 1;
  const char *home = nullptr, *cfg = path_env("XDG_CONFIG_HOME"), *file = nullptr;
  FILE *f = nullptr;
  char line[4096];
  CHECK_RC(path_homedir(&home, mp));
  if (cfg && cfg[0] == '/')
    CHECK_PTR(file = apr_pstrcat(mp, cfg, "/user-dirs.dirs", nullptr));
  else
    CHECK_PTR(file = apr_pstrcat(mp, home, "/.config/user-dirs.dirs", nullptr));
  *dir = nullptr;
  if ((f = fopen(file, "r")) != nullptr) {
    // The loop has no break on a match, so the last usable assignment wins, as it would in a
    // shell.
    while (fgets(line, sizeof line, f)) {
      static const char key[] = "XDG_DESKTOP_DIR=";
      char *v = line;
      while (*v == ' ' || *v == '\t') v++;
      if (strncmp(v, key, sizeof key - 1) != 0) continue;
      v += sizeof key - 1;
      size_t n = strcspn(v, "\r\n");
      v[n] = '\0';
      // The length check keeps a lone '"' from serving as both opening and closing quote. For
      // "$HOME/Docs" in quotes n is 12: the last quote is cut off and v moves past the first.
      if (n >= 2 && v[0] == '"' && v[n - 1] == '"') {
        v[n - 1] = '\0';
        v++;
      }
      // Quotes or back-quotes still left mean shell syntax beyond a plain value, so the line is
      // skipped.
      if (strchr(v, '"') || strchr(v, '`')) continue;
      // For "$HOME/Docs", v + 5 starts at the slash, giving the home directory + "/Docs". Any
      // other form leaves *dir as it was.
      if (v[0] == '/')
        *dir = apr_pstrdup(mp, v);
      else if (strncmp(v, "$HOME/", 6) == 0)
        *dir = apr_pstrcat(mp, home, v + 5, nullptr);
    }
    fclose(f);
  }
  // Reached with no result when the file cannot be opened or holds no accepted line.
  if (!*dir) CHECK_RC(path_expand(dir, "~/Desktop", mp));
  rv = 0;
exit:
  return rv;
}

// No cloud-documents folder on this platform; the path never exists.
int path_iclouddir(const char **dir, apr_pool_t *mp) { return path_expand(dir, "~/Library/Mobile Documents", mp); }

// Crash reports and other per-user logs: the library directory's Logs folder.
int path_sys_log_dir(const char **dir, apr_pool_t *mp) {
  int rv = 1;
  const char *lib = nullptr;
  CHECK_RC(path_libdir(&lib, mp));
  // This name ends in '/', unlike path_logdir's, and the Logs folder is not created here.
  CHECK_PTR(*dir = apr_pstrcat(mp, lib, "/Logs/", nullptr));
  rv = 0;
exit:
  return rv;
}

int path_overlay_marker_dir(const char **dir, apr_pool_t *mp) {
  int rv = 1;
  const char *logdir = nullptr;
  CHECK_RC(path_logdir(&logdir, mp));
  CHECK_PTR(*dir = apr_pstrcat(mp, logdir, "/" PATH_OVERLAY_MARKER_DIR, nullptr));
  CHECK_RC(util_private_mkdir(*dir, mp));
  rv = 0;
exit:
  return rv;
}

// Plug-in folder of the file-manager extension loader; kept below the
// library directory here.
int path_simbldir(const char **dir, apr_pool_t *mp) {
  int rv = 1;
  const char *lib = nullptr;
  CHECK_RC(path_libdir(&lib, mp));
  CHECK_PTR(*dir = apr_pstrcat(mp, lib, "/SIMBL/Plugins", nullptr));
  CHECK_RC(util_private_mkdir(*dir, mp));
  rv = 0;
exit:
  return rv;
}

int path_cachedir_name(const char **dir, const global_options_t *g, apr_pool_t *mp) {
  int rv = 1;
  CHECK_PTR(g);
  // An empty sync folder must fail, or the cache would be named "/Zelvo.Cache" at the file system
  // root.
  if (!g->sharedfolder[0]) {
    LOG("no sync folder set");
    goto exit;
  }
  CHECK_PTR(*dir = apr_pstrcat(mp, g->sharedfolder, "/Zelvo.Cache", nullptr));
  rv = 0;
exit:
  return rv;
}

int path_cachedir(const char **dir, const global_options_t *g, apr_pool_t *mp) {
  int rv = 1, exists = 0;
  CHECK_RC(path_cachedir_name(dir, g, mp));
  // Creation is tried only when the lookup worked and found nothing. If the lookup itself fails,
  // the name is still returned with 0.
  if (util_path_exists(&exists, *dir, nullptr, mp) == 0 && exists == 0) {
    // Only the cache folder itself: a sync folder that vanished (removed,
    // or its disk unmounted) must stay missing, so that the worker sees it
    // gone instead of syncing an empty folder made in its place.
    const apr_status_t st = apr_dir_make(*dir, UTIL_PRIVATE_DIR_PERMS, mp);
    // EEXIST is success: another thread or process may have made the folder since the lookup.
    if (st != APR_SUCCESS && !APR_STATUS_IS_EEXIST(st)) {
      LOG_APR(st, "cannot make the cache folder `%s`", *dir);
      goto exit;
    }
  }
  rv = 0;
exit:
  return rv;
}

int path_format_local_time(char *buf, size_t len, const char *format) {
  // Made once, on the first call, and kept for the life of the process; if that fails, every later
  // call returns 1.
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  time_t now = time(nullptr);
  struct tm tm;
  if (!c_locale || !localtime_r(&now, &tm)) return 1;
  // strftime_l gives 0 when the text does not fit, and buf must not be used then.
  return strftime_l(buf, len, format, &tm, c_locale) == 0 ? 1 : 0;
}

int path_trashdir(const char **dir, const global_options_t *g, apr_pool_t *mp) {
  int rv = 1;
  char day[1024];
  const char *cache = nullptr;
  // One folder per day, such as "05-March". The C locale keeps the month name the same whatever
  // the user's language; the year is not part of it.
  CHECK_RC(path_format_local_time(day, sizeof day, "%d-%B"));
  CHECK_RC(path_cachedir(&cache, g, mp));
  CHECK_PTR(*dir = apr_pstrcat(mp, cache, "/trash/", day, nullptr));
  CHECK_RC(util_private_mkdir(*dir, mp));
  rv = 0;
exit:
  return rv;
}

int path_vault_reportdir(const char **dir, const global_options_t *g, apr_pool_t *mp) {
  int rv = 1;
  const char *cache = nullptr;
  CHECK_RC(path_cachedir(&cache, g, mp));
  // Making the cache folder is path_cachedir's side effect; the report folder is only named.
  CHECK_RC(util_concat_path(dir, cache, "report", mp));
  rv = 0;
exit:
  return rv;
}

int path_marker_files(const char **tmpmarker, const char **cfgmarker, apr_pool_t *mp) {
  int rv = 1;
  const char *app = nullptr;
  CHECK_RC(path_appdir(&app, mp));
  CHECK_PTR(*tmpmarker = apr_pstrcat(mp, app, "/tmp.stats", nullptr));
  CHECK_PTR(*cfgmarker = apr_pstrcat(mp, app, "/latest.stats", nullptr));
  rv = 0;
exit:
  return rv;
}

// namepattern is used as a printf format with the stamp as its sole argument, so it may hold one
// %s and any literal percent sign must be doubled. On 5 March at 14:07:09, "log-%s.txt" gives
// "log-0305-140709.txt". Nothing is created or looked up, so two calls within one second give the
// same name.
int path_new_file_in_dir(const char **path, const char *dir, const char *namepattern, apr_pool_t *mp) {
  int rv = 1;
  char stamp[256];
  const char *name = nullptr;
  CHECK_RC(path_format_local_time(stamp, sizeof stamp, "%m%d-%H%M%S"));
  CHECK_PTR(name = apr_psprintf(mp, namepattern, stamp));
  CHECK_RC(util_concat_path(path, dir, name, mp));
  rv = 0;
exit:
  return rv;
}

// getdir is an expression pasted into the body: it must set the local dir, may use mp, and must
// yield 0 on success.
#define PATH_NEW_FILE_IN(fn, getdir)                                                 \
  int fn(const char **path, const char *namepattern, apr_pool_t *mp) {               \
    int rv = 1;                                                                      \
    const char *dir = nullptr;                                                       \
    CHECK_RC(getdir);                                                                \
    CHECK_RC(path_new_file_in_dir(path, dir, namepattern, mp));                      \
    rv = 0;                                                                          \
  exit:                                                                              \
    return rv;                                                                       \
  }

// The sync folder variant has no getter to call: its expression points dir at the option's own
// text and negates the test, giving 1 when OPT is null or the folder is empty.
PATH_NEW_FILE_IN(path_new_file_on_desktop, path_desktop(&dir, mp))
PATH_NEW_FILE_IN(path_new_file_in_logdir, path_logdir(&dir, mp))
PATH_NEW_FILE_IN(path_new_file_in_homedir, path_homedir(&dir, mp))
PATH_NEW_FILE_IN(path_new_file_in_syncdir, !(OPT && *(dir = OPT->sharedfolder)))
PATH_NEW_FILE_IN(path_new_file_in_tmpdir, path_tmpdir(&dir, mp))

int path_new_file_in_vault_reportdir(const char **path, const char *namepattern, const global_options_t *g,
                                     apr_pool_t *mp) {
  int rv = 1;
  const char *dir = nullptr;
  // Written out by hand because the options record is an extra parameter that the macro's
  // signature lacks.
  CHECK_RC(path_vault_reportdir(&dir, g, mp));
  CHECK_RC(path_new_file_in_dir(path, dir, namepattern, mp));
  rv = 0;
exit:
  return rv;
}

// Changing an item's times to make the file manager redraw it would make the
// next local scan see a change; the extension reads "overlay.todo" instead.
int path_refresh_icon(const char *, const global_options_t *, apr_pool_t *) { return 0; }

int path_refresh_file_explorer(void) {
  LOG("not implemented");
  return 1;
}

