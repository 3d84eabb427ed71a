// Settings stashes and the sync folder consistency check. A stash is a
// directory of small files, one per preference, written under a ".tmp" name
// and renamed when complete, so a directory with the plain ".stash" name is
// always whole.
#include "config/stash.h"

#include <apr_file_info.h>
#include <apr_file_io.h>
#include <apr_strings.h>
#include <apr_time.h>

#include <fcntl.h>
#include <sqlite3.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/dblock.h"
#include "base/log.h"
#include "base/util_file.h"
#include "base/path.h"
#include "base/util.h"

// The list tables a stash carries, in the order they are written and read.
static const char *const STASH_LIST_TABLES[] = {"selsyncexcpaths", "selsyncincpaths"};
// Files of the configuration directory the purge removes (name prefixes).
static const char *const STASH_PURGE_PREFIXES[] = {"activity.db", "cfg.db", "stats.db"};
#define STASH_DEFUNCT_PATTERN "*.*-defunct-[0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9]"
// How many seconds ahead an export looks for a free name when the current
// second's is taken by an export of the same second.
#define STASH_CLAIM_TRIES 120

// A stash file is named by a prefs row; a name that could leave the stash
// directory never becomes a path.
static bool stash_key_ok(const char *key) {
  return key && *key && strcmp(key, ".") != 0 && strcmp(key, "..") != 0 && !strchr(key, '/');
}

// "<digits>:" starts an encrypted envelope.
static bool stash_is_envelope(const char *val) {
  const char *p = val;
  while (*p >= '0' && *p <= '9') p++;
  return p != val && *p == ':';
}

// A stash outlives the configuration, so it carries no secret in clear: key
// material only in the encrypted form cfg.db keeps it in. The key's name is
// no key material and a later restore asks the service with it.
static bool stash_may_hold(const char *name, const char *val) {
  if (!opt_is_secret(name) || !*val || stash_is_envelope(val)) return true;
  return strcasecmp(name, "intkeyname") == 0;
}

static const char *stash_dir_for(const char *appdir, apr_time_t secs, apr_pool_t *mp) {
  return apr_psprintf(mp, "%s/%.0f" STASH_EXT, appdir, static_cast<double>(secs));
}

int upgrade_choose_new_stash_dir(const char **dir, apr_pool_t *mp) {
  int rv = 1;
  const char *appdir = nullptr;
  CHECK_RC(path_appdir(&appdir, mp));
  CHECK_PTR(*dir = stash_dir_for(appdir, apr_time_sec(apr_time_now()), mp));
  rv = 0;
exit:
  return rv;
}

// Claims the temporary directory of the first free stash name from this
// second on. The exclusive mkdir is the claim: two exports of one second,
// in one process or two, end up with different names, the later one with
// the greater (so newer) name.
static int stash_claim_dir(const char **dir, const char **tmp, const char *appdir, apr_pool_t *mp) {
  int rv = 1;
  apr_time_t now = apr_time_sec(apr_time_now());
  for (int ahead = 0; ahead < STASH_CLAIM_TRIES; ahead++) {
    const char *d = nullptr, *t = nullptr;
    int exists = 0;
    apr_status_t st;
    CHECK_PTR(d = stash_dir_for(appdir, now + ahead, mp));
    CHECK_PTR(t = apr_pstrcat(mp, d, STASH_TMP_EXT, nullptr));
    CHECK_RC(util_path_exists(&exists, d, nullptr, mp));
    if (exists) continue;
    st = apr_dir_make(t, UTIL_PRIVATE_DIR_PERMS, mp);
    if (APR_STATUS_IS_EEXIST(st)) continue;
    if (st != APR_SUCCESS) {
      LOG_APR(st, "apr_dir_make '%s' failed", t);
      goto exit;
    }
    // Another export may have completed this name between the test and the claim.
    CHECK_RC(util_path_exists(&exists, d, nullptr, mp));
    if (exists) {
      apr_dir_remove(t, mp);
      continue;
    }
    *dir = d;
    *tmp = t;
    rv = 0;
    goto exit;
  }
  LOG("no free stash name within %d seconds of %lld", STASH_CLAIM_TRIES, static_cast<long long>(now));
exit:
  return rv;
}

int upgrade_choose_latest_stash_dir(const char **dir, apr_array_header_t *list, apr_pool_t *mp) {
  int rv = 1;
  apr_status_t st;
  apr_dir_t *d = nullptr;
  apr_finfo_t finfo;
  const char *appdir = nullptr, *best = nullptr;
  *dir = nullptr;
  CHECK_RC(path_appdir(&appdir, mp));
  st = apr_dir_open(&d, appdir, mp);
  if (st != APR_SUCCESS) {
    d = nullptr;
    LOG_APR(st, "apr_dir_open '%s' failed", appdir);
    goto exit;
  }
  while ((st = apr_dir_read(&finfo, APR_FINFO_NAME, d)) == APR_SUCCESS || st == APR_INCOMPLETE) {
    // The first ".stash" must end the name: "N.stash.tmp" is an unfinished one.
    const char *ext = strstr(finfo.name, STASH_EXT);
    if (!ext || ext[sizeof STASH_EXT - 1] != '\0') continue;
    if (list) {
      const char *full = nullptr;
      CHECK_PTR(full = apr_pstrcat(mp, appdir, "/", finfo.name, nullptr));
      APR_ARRAY_PUSH(list, const char *) = full;
    }
    if (!best || strcmp(finfo.name, best) > 0) CHECK_PTR(best = apr_pstrdup(mp, finfo.name));
  }
  st = apr_dir_close(d);
  d = nullptr;
  CHECK_APR(st);
  if (best) CHECK_PTR(*dir = apr_pstrcat(mp, appdir, "/", best, nullptr));
  rv = 0;
exit:
  if (d) apr_dir_close(d);
  return rv;
}

// Opens the stash file of key in dir; on failure *f stays NULL.
static int stash_open_pair(apr_file_t **f, const char **path, const char *dir, const char *key, apr_int32_t flags,
                           apr_fileperms_t perms, apr_pool_t *mp) {
  int rv = 1;
  apr_status_t st;
  *f = nullptr;
  if (!stash_key_ok(key)) {
    LOG("`%s` cannot name a stash file", key ? key : "(null)");
    goto exit;
  }
  CHECK_PTR(*path = apr_pstrcat(mp, dir, "/", key, nullptr));
  st = apr_file_open(f, *path, flags, perms, mp);
  if (st != APR_SUCCESS) {
    *f = nullptr;
    LOG_APR(st, "open %s failed", *path);
    goto exit;
  }
  rv = 0;
exit:
  return rv;
}

// Closes *f and clears it: a failed close may have lost what was written.
static int stash_close_pair(apr_file_t **f, const char *path) {
  apr_status_t st = apr_file_close(*f);
  *f = nullptr;
  if (st == APR_SUCCESS) return 0;
  LOG_APR(st, "close %s failed", path);
  return 1;
}

int upgrade_save_pair(const char *dir, const char *key, const char *value, size_t length, apr_pool_t *mp) {
  int rv = 1;
  apr_status_t st;
  apr_file_t *f = nullptr;
  const char *path = nullptr;
  if (stash_open_pair(&f, &path, dir, key, APR_FOPEN_WRITE | APR_FOPEN_CREATE | APR_FOPEN_EXCL | APR_FOPEN_BINARY,
                      UTIL_PRIVATE_FILE_PERMS, mp) != 0)
    goto exit;
  st = apr_file_write_full(f, value, length, nullptr);
  if (st != APR_SUCCESS) {
    LOG_APR(st, "write_full to %s failed", path);
    goto exit;
  }
  st = apr_file_sync(f);
  if (st != APR_SUCCESS) {
    LOG_APR(st, "fsync %s failed", path);
    goto exit;
  }
  if (stash_close_pair(&f, path) != 0) goto exit;
  rv = 0;
exit:
  if (f) apr_file_close(f);
  return rv;
}

int upgrade_fetch_pair(const char *dir, const char *key, char *buffer, size_t size, apr_pool_t *mp) {
  int rv = 1;
  apr_status_t st;
  apr_file_t *f = nullptr;
  apr_finfo_t finfo;
  apr_size_t got = 0;
  const char *path = nullptr;
  if (stash_open_pair(&f, &path, dir, key, APR_FOPEN_READ | APR_FOPEN_BINARY, APR_FPROT_OS_DEFAULT, mp) != 0)
    goto exit;
  st = apr_file_info_get(&finfo, APR_FINFO_SIZE, f);
  if (st != APR_SUCCESS) {
    LOG_APR(st, "finfo_get failed for %s", path);
    goto exit;
  }
  if (finfo.size < 0 || static_cast<uint64_t>(finfo.size) + 1 > size) {
    LOG("buf too small for %s want %d got %d", path, static_cast<int>(finfo.size + 1), static_cast<int>(size));
    goto exit;
  }
  st = apr_file_read_full(f, buffer, static_cast<apr_size_t>(finfo.size), &got);
  if (st != APR_SUCCESS && !(APR_STATUS_IS_EOF(st) && finfo.size == 0)) {
    LOG_APR(st, "read %s failed", path);
    goto exit;
  }
  buffer[got] = '\0';
  st = apr_file_sync(f);
  if (st != APR_SUCCESS) {
    LOG_APR(st, "fsync %s failed", path);
    goto exit;
  }
  if (stash_close_pair(&f, path) != 0) goto exit;
  rv = 0;
exit:
  if (f) apr_file_close(f);
  return rv;
}

int upgrade_export_core_settings(opt_t *options, apr_pool_t *mp) {
  int rv = 1;
  apr_status_t st;
  apr_pool_t *scratch = nullptr;
  apr_array_header_t *prefs = nullptr;
  const char *appdir = nullptr, *dir = nullptr, *tmp = nullptr;
  CHECK_PTR(options);
  CHECK_APR(apr_pool_create(&scratch, mp));
  CHECK_RC(path_appdir(&appdir, scratch));
  st = apr_dir_make_recursive(appdir, UTIL_PRIVATE_DIR_PERMS, scratch);
  if (st != APR_SUCCESS) {
    LOG_APR(st, "apr_dir_make_recursive '%s' failed", appdir);
    goto exit;
  }
  CHECK_RC(stash_claim_dir(&dir, &tmp, appdir, scratch));
  CHECK_PTR(prefs = apr_array_make(scratch, 200, sizeof(opt_pref_t)));
  CHECK_RC(opt_fetch_all(options, prefs, scratch));
  for (int i = 0; i < prefs->nelts; i++) {
    const opt_pref_t *p = &APR_ARRAY_IDX(prefs, i, opt_pref_t);
    // One odd row must not stop every later export.
    if (!stash_key_ok(p->name)) {
      LOG("pref `%s` cannot name a stash file, not exported", p->name);
      continue;
    }
    if (!stash_may_hold(p->name, p->val)) {
      LOG("%s is held in clear, not exported", p->name);
      continue;
    }
    CHECK_RC(upgrade_save_pair(tmp, p->name, p->val, strlen(p->val), scratch));
  }
  for (const char *table : STASH_LIST_TABLES) {
    apr_array_header_t *paths = nullptr;
    std::string joined;
    CHECK_RC(opt_str_array(&paths, table, options, 1, scratch));
    for (int i = 0; paths && i < paths->nelts; i++) {
      if (i) joined += '\n';
      joined += APR_ARRAY_IDX(paths, i, const char *);
    }
    CHECK_RC(upgrade_save_pair(tmp, table, joined.data(), joined.size(), scratch));
  }
  // The stash appears whole or not at all: its files and its directory are
  // on disk before the rename, the rename itself after it.
  CHECK_RC(util_path_sync(tmp));
  CHECK_RC(util_rename(tmp, dir, scratch));
  CHECK_RC(util_parent_sync(dir, scratch));
  LOG("exported settings from '%s' to '%s'", opt_dbpath(options), dir);
  rv = 0;
exit:
  if (scratch) apr_pool_destroy(scratch);
  return rv;
}

int upgrade_import_core_settings(opt_t *options, const char *dir, apr_pool_t *mp) {
  int rv = 1;
  apr_pool_t *scratch = nullptr;
  apr_array_header_t *prefs = nullptr;
  char *buf = nullptr;
  CHECK_PTR(options);
  CHECK_APR(apr_pool_create(&scratch, mp));
  if (!dir) {
    CHECK_RC(upgrade_choose_latest_stash_dir(&dir, nullptr, scratch));
    if (!dir) {
      LOG("no stash to import settings from");
      goto exit;
    }
  }
  CHECK_PTR(buf = static_cast<char *>(apr_palloc(scratch, STASH_LIST_MAX)));
  CHECK_PTR(prefs = apr_array_make(scratch, 200, sizeof(opt_pref_t)));
  CHECK_RC(opt_fetch_all(options, prefs, scratch));
  // Only rows the receiving cfg.db has and marks as preserved come back.
  for (int i = 0; i < prefs->nelts; i++) {
    const opt_pref_t *p = &APR_ARRAY_IDX(prefs, i, opt_pref_t);
    if (!p->preserved) continue;
    if (upgrade_fetch_pair(dir, p->name, buf, STASH_PREF_MAX, scratch) != 0) continue;
    CHECK_RC(opt_set(options, p->name, buf, scratch));
  }
  // Sending logs to the service is the user's choice: a stash of an old
  // version does not turn it on.
  if (upgrade_fetch_pair(dir, "version", buf, STASH_PREF_MAX, scratch) == 0 && strncmp(buf, "0.8.", 4) == 0)
    LOG("settings stashed by version %s, logtoserver left as it is", buf);
  for (const char *table : STASH_LIST_TABLES) {
    if (upgrade_fetch_pair(dir, table, buf, STASH_LIST_MAX, scratch) != 0) continue;
    for (char *save = nullptr, *path = apr_strtok(buf, "\n", &save); path; path = apr_strtok(nullptr, "\n", &save))
      opt_str_array_add(path, "path", table, options, scratch);
  }
  CHECK_RC(opt_set_updatetime(options, static_cast<int32_t>(apr_time_sec(apr_time_now())), scratch));
  LOG("imported settings from %s to %s", dir, opt_dbpath(options));
  rv = 0;
exit:
  if (scratch) apr_pool_destroy(scratch);
  return rv;
}

static bool stash_is_purged_name(const char *name) {
  for (const char *prefix : STASH_PURGE_PREFIXES)
    if (strncasecmp(name, prefix, strlen(prefix)) == 0) return true;
  return false;
}

int upgrade_purge_curr_settings(apr_pool_t *mp) {
  int rv = 1;
  apr_status_t st;
  apr_dir_t *d = nullptr;
  apr_finfo_t finfo;
  const char *cfgdir = nullptr;
  CHECK_RC(path_cfgdir(&cfgdir, mp));
  st = apr_dir_open(&d, cfgdir, mp);
  if (st != APR_SUCCESS) {
    d = nullptr;
    LOG_APR(st, "apr_dir_open '%s' failed", cfgdir);
    goto exit;
  }
  while ((st = apr_dir_read(&finfo, APR_FINFO_NAME | APR_FINFO_TYPE, d)) == APR_SUCCESS || st == APR_INCOMPLETE) {
    const char *path = nullptr;
    if (finfo.filetype != APR_REG || !stash_is_purged_name(finfo.name)) continue;
    CHECK_PTR(path = apr_pstrcat(mp, cfgdir, "/", finfo.name, nullptr));
    st = apr_file_remove(path, mp);
    if (st != APR_SUCCESS) {
      LOG_APR(st, "remove '%s' failed", path);
      goto exit;
    }
  }
  st = apr_dir_close(d);
  d = nullptr;
  CHECK_APR(st);
  rv = 0;
exit:
  if (d) apr_dir_close(d);
  return rv;
}

int upgrade_choose_latest_defunct_dir(const char **dir, apr_pool_t *mp) {
  int rv = 1;
  const char *appdir = nullptr;
  apr_array_header_t *paths = nullptr;
  CHECK_RC(path_appdir(&appdir, mp));
  CHECK_RC(util_glob_dir(nullptr, &paths, appdir, STASH_DEFUNCT_PATTERN, mp));
  if (paths->nelts == 0) {
    LOG("no defunct config directories exist");
    goto exit;
  }
  CHECK_RC(util_qsort_str_array(paths, 0));
  *dir = APR_ARRAY_IDX(paths, paths->nelts - 1, const char *);
  rv = 0;
exit:
  return rv;
}

// ---- reads of another configuration's cfg.db ----

struct stash_dbval_t {
  char *buf;
  size_t size;
};

// One column "val", at most STASH_DBVAL_MAX bytes; a later row wins.
static int upgrade_get_sharedfolder_cb(void *arg, int ncol, char **vals, char **names) {
  stash_dbval_t *out = static_cast<stash_dbval_t *>(arg);
  const char *val = nullptr;
  if (ncol != 1) {
    LOG("expected 1 column, got %d", ncol);
    return 1;
  }
  if (strcasecmp(names[0], "val") != 0) {
    LOG("expected column named 'val' got '%s'", names[0]);
    return 1;
  }
  val = vals[0] ? vals[0] : "";
  if (strlen(val) > STASH_DBVAL_MAX) {
    LOG("syncfoldername too long %s", val);
    return 1;
  }
  apr_cpystrn(out->buf, val, out->size);
  return 0;
}

// Runs a query on a cfg.db that is not this process's own, read-only and
// under that database's lock file when it has one. The lock file is not
// created: a set-aside configuration is only read.
static int stash_read_sql(const char *dbpath, const char *sql, int (*cb)(void *, int, char **, char **), void *arg,
                          apr_pool_t *mp) {
  int rv = 1;
  dblock_t lock = {};
  dblock_held_t held = {};
  sqlite3 *db = nullptr;
  char *err = nullptr;
  apr_status_t st;
  // Without a lock file there is nobody to wait for.
  if (dblock_open(&lock, dbpath, nullptr, DBLOCK_EXISTING, mp) == APR_SUCCESS) {
    st = dblock_lock_file(&lock, &held);
    if (st != APR_SUCCESS) {
      LOG_APR(st, "(flock %s) failed", lock.path);
      goto exit;
    }
  }
  if (sqlite3_open_v2(dbpath, &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    LOG("open %s failed: %s", dbpath, db ? sqlite3_errmsg(db) : "out of memory");
    goto exit;
  }
  sqlite3_busy_timeout(db, 5000);
  if (sqlite3_exec(db, sql, cb, arg, &err) != SQLITE_OK) {
    LOG("sqlite3_exec %s on %s failed: %s", sql, dbpath, err ? err : sqlite3_errmsg(db));
    goto exit;
  }
  rv = 0;
exit:
  sqlite3_free(err);
  if (db) sqlite3_close(db);
  dblock_release(&lock, &held);
  dblock_close(&lock);
  return rv;
}

int upgrade_db_inuse(const char *dir, int *inuse, apr_pool_t *mp) {
  int rv = 1;
  char val[STASH_DBVAL_MAX + 1] = "";
  stash_dbval_t out = {val, sizeof val};
  const char *dbfile = nullptr;
  CHECK_PTR(dbfile = apr_pstrcat(mp, dir, "/cfg.db", nullptr));
  // A cfg.db without the row was never made ready (the row is written the
  // first time any program reads the options): not in use.
  CHECK_RC(stash_read_sql(dbfile, "select val from prefs where name = 'isready';", upgrade_get_sharedfolder_cb, &out,
                          mp));
  *inuse = strcmp(val, "1") == 0;
  if (*inuse) LOG("DB is in use");
  rv = 0;
exit:
  return rv;
}

int upgrade_check_syncfolder_consistency(int *consistent, const char **stashedpath, const char **defunctpath,
                                         apr_pool_t *mp) {
  int rv = 1, exists = 0, inuse = 0;
  char stashval[STASH_SYNCFOLDER_MAX] = "";
  char dbval[STASH_DBVAL_MAX + 1] = "";
  stash_dbval_t out = {dbval, sizeof dbval};
  const char *stashdir = nullptr, *defunctdir = nullptr, *stashfile = nullptr, *dbfile = nullptr;
  if (upgrade_choose_latest_stash_dir(&stashdir, nullptr, mp) != 0 || !stashdir) {
    LOG("no stash dir, assuming syncfolder is consistent");
    goto compare;
  }
  if (upgrade_choose_latest_defunct_dir(&defunctdir, mp) != 0) {
    LOG("no defunct dir, assuming syncfolder is consistent");
    goto compare;
  }
  CHECK_PTR(stashfile = apr_pstrcat(mp, stashdir, "/sharedfolder", nullptr));
  CHECK_PTR(dbfile = apr_pstrcat(mp, defunctdir, "/cfg.db", nullptr));
  CHECK_RC(util_path_exists(&exists, stashfile, nullptr, mp));
  if (exists != 1) {
    LOG("no stash file, assuming syncfolder is consistent");
    goto compare;
  }
  CHECK_RC(util_path_exists(&exists, dbfile, nullptr, mp));
  if (exists != 1) {
    LOG("no defunct cfgdb file, assuming syncfolder is consistent");
    goto compare;
  }
  CHECK_RC(stash_read_sql(dbfile, "SELECT val FROM prefs WHERE name='sharedfolder';", upgrade_get_sharedfolder_cb,
                          &out, mp));
  CHECK_RC(upgrade_fetch_pair(stashdir, "sharedfolder", stashval, sizeof stashval, mp));
  // No folder to compare with: an empty one must not replace the stashed one.
  if (!dbval[0]) {
    LOG("no syncfolder in defunct cfgdb, assuming syncfolder is consistent");
    stashval[0] = '\0';
  }
compare:
  CHECK_PTR(*stashedpath = apr_pstrdup(mp, stashval));
  CHECK_PTR(*defunctpath = apr_pstrdup(mp, dbval));
  if (strcmp(stashval, dbval) == 0) {
    *consistent = 1;
    rv = 0;
    goto exit;
  }
  // The answer decides whether the stash is rewritten: without one nothing
  // is written and the check fails.
  CHECK_RC(upgrade_db_inuse(defunctdir, &inuse, mp));
  if (inuse) {
    LOG("syncfolder inconsistent stash %s db %s", stashval, dbval);
    *consistent = 0;
    CHECK_RC(util_write_file(stashfile, dbval, -1, mp));
    LOG("OVERWRITE STASH: %s", stashfile);
  } else {
    LOG("database is not in use, we consider it consistent, and use stash instead");
    LOG("stash path is %s", stashval);
    *consistent = 1;
  }
  rv = 0;
exit:
  return rv;
}
