// Program directory, configuration directory bootstrap and the CA bundle.
#include "config/util_cfgdir.h"

#include <apr_env.h>
#include <apr_file_info.h>
#include <apr_file_io.h>
#include <apr_strings.h>
#include <apr_time.h>
#include <sqlite3.h>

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

// How long the damage check waits for another process's SQLite lock
// before it leaves the file unnamed: a busy database is not a damaged one.
#define UTIL_CHECK_BUSY_MSEC 1000

static int util_integrity_cb(void *arg, int count, char **values, char **) {
  if (count < 1 || !values[0] || strcmp(values[0], "ok") != 0) *static_cast<int *>(arg) = 1;
  return 0;
}

// Whether SQLite finds path damaged: not a database at all (SQLITE_NOTADB:
// random bytes, a lost header), or pages that are not what the file says
// they are (SQLITE_CORRUPT, or rows of the integrity check: a cut file, a
// page of garbage). The full check is the one start-up makes before it
// refuses cfg.db, so that every refusal gets its sentence; it runs after a
// failed start only. The connection is read-only: the file stays as it is.
static bool util_is_damaged_database(const char *path) {
  sqlite3 *db = nullptr;
  int failed = 0;
  int rc = sqlite3_open_v2(path, &db, SQLITE_OPEN_READONLY, nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_busy_timeout(db, UTIL_CHECK_BUSY_MSEC);
    rc = sqlite3_exec(db, "PRAGMA integrity_check", util_integrity_cb, &failed, nullptr);
  }
  sqlite3_close(db);
  rc &= 0xff;
  return rc == SQLITE_CORRUPT || rc == SQLITE_NOTADB || (rc == SQLITE_OK && failed);
}

int util_cfgdir_problem(char *buf, size_t len, apr_pool_t *mp) {
  const char *dir = nullptr, *db = nullptr;
  struct stat st, dbst;
  struct statvfs vfs;
  if (len > 0) buf[0] = '\0';
  if (len == 0 || path_cfgdir(&dir, mp) != 0 || !dir || stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) return 1;
  if (!(db = apr_pstrcat(mp, dir, "/cfg.db", nullptr))) return 1;
  if (statvfs(dir, &vfs) == 0 && (vfs.f_flag & ST_RDONLY)) {
    snprintf(buf, len, "the configuration folder `%s` cannot be written: it is on a read-only file system", dir);
  } else if (access(dir, W_OK | X_OK) != 0) {
    snprintf(buf, len, "the configuration folder `%s` cannot be written: %s", dir, strerror(errno));
  } else if (stat(db, &dbst) == 0 && !S_ISREG(dbst.st_mode)) {
    snprintf(buf, len, UTIL_CFGDB_NOT_A_FILE, db);
  } else if (access(db, F_OK) == 0 && access(db, R_OK | W_OK) != 0) {
    snprintf(buf, len, "the configuration `%s` cannot be read and written: %s", db, strerror(errno));
  } else if (util_is_damaged_database(db)) {
    snprintf(buf, len,
             "the configuration `%s` is damaged: it is not a database; it is left as it is (move it away to set "
             "the account up again)",
             db);
  }
  return buf[0] ? 0 : 1;
}
