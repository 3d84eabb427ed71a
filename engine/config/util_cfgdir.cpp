// Program directory, configuration directory bootstrap and the CA bundle.
#include "config/util_cfgdir.h"

#include <apr_env.h>
#include <apr_file_info.h>
#include <apr_file_io.h>
#include <apr_strings.h>
#include <apr_time.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "base/log.h"
#include "base/path.h"
#include "base/util.h"
#include "config/upgrade.h"

const char *DEFAULT_CFGDB = "NOT-YET-SET";
char DEFAULT_CAINFO[UTIL_CAINFO_MAX];

// In the order they are copied into a new configuration directory.
static const char *const UTIL_TEMPLATE_DBS[] = {"cfg.db", "stats.db", "state.db"};
static const char *const UTIL_SETTINGS_PREFIXES[] = {"activity.db", "cfg.db", "state.db", "stats.db"};

static bool util_is_absolute(const char *p) {
  if (p[0] == '/') return true;
  return strlen(p) > 3 && isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' && p[2] == '/';
}

int util_get_exedir(const char **dir, const char *argv0, apr_pool_t *mp) {
  int rv = 1;
  char fullpath[1024];
  char *cwd = nullptr, *p = nullptr;
  if (!argv0 || !*argv0) {
    LOG("argv0 is empty, cannot derive the installdir");
    goto exit;
  }
  apr_cpystrn(fullpath, argv0, sizeof fullpath);
  if (!strchr(fullpath, '/')) {
    // Started through PATH: the current directory says nothing about where
    // the program lies, the kernel does.
    ssize_t n = readlink("/proc/self/exe", fullpath, sizeof fullpath - 1);
    if (n > 0) {
      fullpath[n] = '\0';
    } else {
      apr_cpystrn(fullpath, argv0, sizeof fullpath);
    }
  }
  if (!util_is_absolute(fullpath)) {
    CHECK_APR(apr_filepath_get(&cwd, APR_FILEPATH_NATIVE, mp));
    apr_cpystrn(fullpath, apr_pstrcat(mp, cwd, "/", fullpath, nullptr), sizeof fullpath);
  }
  CHECK_PTR(p = strrchr(fullpath, '/'));
  *p = '\0';
  CHECK_PTR(*dir = apr_pstrdup(mp, fullpath));
  rv = 0;
exit:
  return rv;
}

int util_locate_cfgdb(const char **cfgdb, int makefreshcfg, apr_pool_t *mp) {
  int rv = 1, exists = 0;
  const char *cfgdir = nullptr, *defunct = nullptr;
  CHECK_RC(path_cfgdir(&cfgdir, mp));
  CHECK_RC(util_path_exists(&exists, cfgdir, nullptr, mp));
  if (exists && makefreshcfg) {
    CHECK_PTR(defunct = apr_psprintf(mp, "%s-defunct-%d", cfgdir,
                                     static_cast<int>(apr_time_sec(apr_time_now()))));
    CHECK_APR(apr_file_rename(cfgdir, defunct, mp));
  }
  CHECK_PTR(*cfgdb = apr_pstrcat(mp, cfgdir, "/cfg.db", nullptr));
  CHECK_RC(util_path_exists(&exists, cfgdir, nullptr, mp));
  if (!exists) CHECK_RC(util_init_cfgdir(cfgdb, mp));
  rv = 0;
exit:
  return rv;
}

int util_init_cfgdir(const char **cfgdb, apr_pool_t *mp) {
  int rv = 1;
  apr_status_t st;
  const char *cfgdir = nullptr, *resdir = nullptr, *appdir = nullptr, *name = nullptr;
  CHECK_RC(util_purge_curr_settings(mp));
  CHECK_RC(path_cfgdir(&cfgdir, mp));
  st = apr_dir_make_recursive(cfgdir, UTIL_PRIVATE_DIR_PERMS, mp);
  if (st != APR_SUCCESS) {
    LOG_APR(st, "apr_dir_make_recursive`%s` failed", cfgdir);
    goto exit;
  }
  CHECK_PTR(resdir = apr_pstrcat(mp, INSTALL_DIR, "/../Resources/", nullptr));
  for (const char *db : UTIL_TEMPLATE_DBS) {
    const char *src = apr_pstrcat(mp, resdir, db, nullptr);
    const char *dst = apr_pstrcat(mp, cfgdir, "/", db, nullptr);
    st = apr_file_copy(src, dst, UTIL_PRIVATE_FILE_PERMS, mp);
    if (st != APR_SUCCESS) {
      LOG_APR(st, "copy `%s` `%s`", src, dst);
      goto exit;
    }
  }
  // "cur" in the application directory names the configuration directory;
  // the legacy upgrade writes it the same way.
  CHECK_PTR(appdir = apr_pstrcat(mp, cfgdir, "/..", nullptr));
  CHECK_PTR(name = strrchr(cfgdir, '/'));
  name++;
  CHECK_RC(upgrade_update_cur_file(appdir, name, mp));
  LOG("create new config in %s", cfgdir);
  CHECK_PTR(*cfgdb = apr_pstrcat(mp, cfgdir, "/cfg.db", nullptr));
  rv = 0;
exit:
  return rv;
}

static bool util_is_settings_file(const char *name) {
  for (const char *prefix : UTIL_SETTINGS_PREFIXES)
    if (strncasecmp(name, prefix, strlen(prefix)) == 0) return true;
  return false;
}

int util_purge_curr_settings(apr_pool_t *mp) {
  int rv = 1;
  apr_status_t st;
  apr_dir_t *dir = nullptr;
  apr_finfo_t finfo;
  const char *cfgdir = nullptr;
  CHECK_RC(path_cfgdir(&cfgdir, mp));
  if (apr_stat(&finfo, cfgdir, APR_FINFO_TYPE, mp) != APR_SUCCESS) return 0;
  st = apr_dir_open(&dir, cfgdir, mp);
  if (st != APR_SUCCESS) {
    dir = nullptr;
    LOG_APR(st, "apr_dir_open `%s` failed", cfgdir);
    goto exit;
  }
  while (apr_dir_read(&finfo, APR_FINFO_NAME | APR_FINFO_TYPE, dir) == APR_SUCCESS) {
    // Odd APR types are files (regular, device, pipe, socket); directories
    // and links stay.
    if (!finfo.name || !util_is_settings_file(finfo.name) || !(finfo.filetype & 1)) continue;
    const char *path = apr_pstrcat(mp, cfgdir, "/", finfo.name, nullptr);
    st = apr_file_remove(path, mp);
    if (st != APR_SUCCESS) {
      LOG_APR(st, "remove `%s` failed", path);
      goto exit;
    }
  }
  st = apr_dir_close(dir);
  dir = nullptr;
  CHECK_APR(st);
  rv = 0;
exit:
  if (dir) apr_dir_close(dir);
  return rv;
}

int util_locate_cainfo(const char **cainfo, apr_pool_t *mp) {
  int rv = 1, exists = 0;
  apr_finfo_t finfo;
  const char *p = getenv("ZELVO_CAINFO");
  *cainfo = nullptr;
  if (!p || !*p) {
    CHECK_PTR(p = apr_pstrcat(mp, INSTALL_DIR, "/../Resources/cacert.pem", nullptr));
    CHECK_RC(util_path_exists(&exists, p, nullptr, mp));
    if (!exists) {
      LOG("did not find cacert in %s (trying alternative)", p);
      CHECK_PTR(p = apr_pstrcat(mp, INSTALL_DIR, "/cacert.pem", nullptr));
    }
  }
  CHECK_RC(util_stat(&finfo, p, APR_FINFO_SIZE, mp));
  CHECK_PTR(*cainfo = apr_pstrdup(mp, p));
  rv = 0;
exit:
  return rv;
}

// Whether path holds something other than an SQLite database: a file of
// some length whose first 16 bytes are not the format's header.
static bool util_is_not_a_database(const char *path) {
  static const char HEADER[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f', 'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};
  char head[sizeof HEADER];
  FILE *f = fopen(path, "rb");
  if (!f) return false;
  size_t n = fread(head, 1, sizeof head, f);
  fclose(f);
  return n > 0 && (n < sizeof head || memcmp(head, HEADER, sizeof HEADER) != 0);
}

int util_cfgdir_problem(char *buf, size_t len, apr_pool_t *mp) {
  const char *dir = nullptr, *db = nullptr;
  struct stat st;
  struct statvfs vfs;
  if (len > 0) buf[0] = '\0';
  if (len == 0 || path_cfgdir(&dir, mp) != 0 || !dir || stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) return 1;
  if (!(db = apr_pstrcat(mp, dir, "/cfg.db", nullptr))) return 1;
  if (statvfs(dir, &vfs) == 0 && (vfs.f_flag & ST_RDONLY)) {
    snprintf(buf, len, "the configuration folder `%s` cannot be written: it is on a read-only file system", dir);
  } else if (access(dir, W_OK | X_OK) != 0) {
    snprintf(buf, len, "the configuration folder `%s` cannot be written: %s", dir, strerror(errno));
  } else if (access(db, F_OK) == 0 && access(db, R_OK | W_OK) != 0) {
    snprintf(buf, len, "the configuration `%s` cannot be read and written: %s", db, strerror(errno));
  } else if (util_is_not_a_database(db)) {
    snprintf(buf, len,
             "the configuration `%s` is damaged: it is not a database; it is left as it is (move it away to set "
             "the account up again)",
             db);
  }
  return buf[0] ? 0 : 1;
}
