// Migrations and recovery of cfg.db, state.db and stats.db.
#include "config/upgrade.h"

#include <apr_file_io.h>
#include <apr_strings.h>
#include <apr_time.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <strings.h>

#include "deploy.h"
#include "base/dblock.h"
#include "base/log.h"
#include "base/util_file.h"
#include "base/path.h"
#include "base/sqlite3custom.h"
#include "base/util.h"

#define UPGRADE_BUSY_RETRIES 5
#define UPGRADE_BUSY_SLEEP apr_time_from_msec(200)
// How long the recovery checks wait for a SQLite lock of another process
// before they call the database busy.
#define UPGRADE_CHECK_BUSY_MSEC 1000
#define UPGRADE_PREF_MAX 2048

typedef std::function<int(sqlite3 *db, char **errmsg)> upgrade_work_fn_t;

// ---------------------------------------------------------------------------
// Lock files

// One hold of a database's lock file, opened for that use only: without a
// mutex, since two open descriptions of one process exclude each other as two
// processes do.
struct upgrade_lock_t {
  dblock_t lock;
  dblock_held_t held;
};

// Opens and locks dbpath + ".lock" (exclusive, waiting as long as it takes).
// Every engine module opening the database takes this lock first.
static int upgrade_lock_db(upgrade_lock_t *l, const char *dbpath, apr_pool_t *mp) {
  int rv = 1;
  apr_status_t st = dblock_open(&l->lock, dbpath, nullptr, 0, mp);
  if (st != APR_SUCCESS) {
    LOG_APR(st, "could not open lockfile '%s'", l->lock.path ? l->lock.path : dbpath);
    goto exit;
  }
  st = dblock_lock_file(&l->lock, &l->held);
  if (st != APR_SUCCESS) {
    LOG_APR(st, "could not lock lockfile '%s'", l->lock.path);
    dblock_close(&l->lock);
    goto exit;
  }
  rv = 0;
exit:
  return rv;
}

static void upgrade_unlock_db(upgrade_lock_t *l) {
  apr_status_t st = dblock_release(&l->lock, &l->held);
  if (st != APR_SUCCESS) LOG_APR(st, "could not unlock lockfile '%s'", l->lock.path);
  dblock_close(&l->lock);
}

// ---------------------------------------------------------------------------
// SQL runner

// Runs work on dir/dbname under its lock file. Busy results are run again on
// the same connection; an open transaction is rolled back first, or the
// retried "BEGIN;" would fail inside it.
static int upgrade_run_locked(const char *dir, const char *dbname, int noretry, const char *sqltext,
                              const upgrade_work_fn_t &work, apr_pool_t *mp) {
  int rv = 1, rc = SQLITE_OK, fd = -1;
  const char *dbpath = nullptr;
  upgrade_lock_t lock = {};
  sqlite3 *db = nullptr;
  char *errmsg = nullptr;

  CHECK_PTR(dbpath = apr_pstrcat(mp, dir, "/", dbname, nullptr));
  CHECK_RC(upgrade_lock_db(&lock, dbpath, mp));
  // SQLite creates a missing database; ours are private to the user.
  if ((fd = open(dbpath, O_WRONLY | O_CREAT | O_CLOEXEC, 0600)) >= 0) close(fd);
  rc = sqlite3_open(dbpath, &db);
  if (rc != SQLITE_OK) {
    LOG("open db %s failed: %s", dbpath, sqlite3_errstr(rc));
    goto exit;
  }
  CHECK_RC(sqlite3custom_add_crc64_func(db));
  for (int attempt = 0;; attempt++) {
    sqlite3_free(errmsg);
    errmsg = nullptr;
    rc = work(db, &errmsg) & 0xff;
    if (rc != SQLITE_BUSY || noretry || attempt >= UPGRADE_BUSY_RETRIES) break;
    if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    LOG("database is busy, will retry (attempt %d)", attempt + 1);
    apr_sleep(UPGRADE_BUSY_SLEEP);
  }
  if (rc != SQLITE_OK) {
    LOG("'%s' failed:(%s)'%s'", sqltext, sqlite3_errstr(rc), errmsg ? errmsg : sqlite3_errmsg(db));
    if (rc == SQLITE_CORRUPT || rc == SQLITE_NOTADB) rv = UPGRADE_CORRUPT;
    if (rc == SQLITE_BUSY) rv = UPGRADE_BUSY;
    goto exit;
  }
  rc = sqlite3_close(db);
  if (rc != SQLITE_OK) {
    LOG("close db %s failed: %s", dbpath, sqlite3_errstr(rc));
    goto exit;
  }
  db = nullptr;
  rv = 0;
exit:
  sqlite3_free(errmsg);
  // Closing rolls back a transaction a failed text left open.
  if (db) sqlite3_close(db);
  upgrade_unlock_db(&lock);
  return rv;
}

int upgrade_run_sql(const char *dir, const char *dbname, int noretry, const char *sql, sqlite3_callback callback,
                    void *arg, apr_pool_t *mp) {
  return upgrade_run_locked(
      dir, dbname, noretry, sql,
      [&](sqlite3 *db, char **errmsg) { return sqlite3_exec(db, sql, callback, arg, errmsg); }, mp);
}

int upgrade_do_sql(const char *dir, const char *dbname, int noretry, const char *sql, apr_pool_t *mp) {
  return upgrade_run_sql(dir, dbname, noretry, sql, nullptr, nullptr, mp);
}

// One statement with bound values: what the runner uses for values read from
// a database, which never become part of an SQL text.
struct upgrade_bind_t {
  const char *text;  // bound as text when set, else num as integer
  int64_t num;
};

static int upgrade_run_bound(const char *dir, const char *dbname, const char *sql, const upgrade_bind_t *binds,
                             int nbinds, sqlite3_callback callback, void *arg, apr_pool_t *mp) {
  return upgrade_run_locked(
      dir, dbname, 0, sql,
      [&](sqlite3 *db, char **errmsg) {
        sqlite3_stmt *stmt = nullptr;
        int rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
        for (int i = 0; rc == SQLITE_OK && i < nbinds; i++)
          rc = binds[i].text ? sqlite3_bind_text(stmt, i + 1, binds[i].text, -1, SQLITE_STATIC)
                             : sqlite3_bind_int64(stmt, i + 1, binds[i].num);
        while (rc == SQLITE_OK) {
          int step = sqlite3_step(stmt);
          if (step == SQLITE_DONE) break;
          if (step != SQLITE_ROW) {
            rc = step;
            break;
          }
          int n = sqlite3_column_count(stmt);
          char *values[16], *names[16];
          if (n > 16) n = 16;
          for (int c = 0; c < n; c++) {
            values[c] = const_cast<char *>(reinterpret_cast<const char *>(sqlite3_column_text(stmt, c)));
            names[c] = const_cast<char *>(sqlite3_column_name(stmt, c));
          }
          if (callback && callback(arg, n, values, names) != 0) rc = SQLITE_ABORT;
        }
        if (rc != SQLITE_OK) *errmsg = sqlite3_mprintf("%s", sqlite3_errmsg(db));
        sqlite3_finalize(stmt);
        return rc;
      },
      mp);
}

// ---------------------------------------------------------------------------
// Version and preference reads

struct upgrade_version_read_t {
  int version;
  int rows;  // a stored -1 is a bad version, not a missing row
};

static int upgrade_dbversion_cb(void *arg, int count, char **values, char **names) {
  auto *r = static_cast<upgrade_version_read_t *>(arg);
  if (count != 1) {
    LOG("expected 1 column, got %d", count);
    return 1;
  }
  if (!names[0] || strcasecmp(names[0], "version") != 0) {
    LOG("expected column named 'version' got '%s'", names[0] ? names[0] : "");
    return 1;
  }
  r->version = values[0] ? atoi(values[0]) : 0;
  r->rows++;
  return 0;
}

int upgrade_get_dbversion(int *version, const char *dir, const char *dbname, apr_pool_t *mp) {
  int rv = 1, rc;
  upgrade_version_read_t r = {-1, 0};
  *version = -1;
  rc = upgrade_run_sql(dir, dbname, 0, "SELECT version FROM dbversion", upgrade_dbversion_cb, &r, mp);
  if (rc != 0) return rc;
  if (r.rows == 0) {
    CHECK_RC(upgrade_do_sql(dir, dbname, 0, "INSERT INTO dbversion VALUES (0)", mp));
    r.version = 0;
  }
  *version = r.version;
  rv = 0;
exit:
  return rv;
}

static int upgrade_pref_cb(void *arg, int count, char **values, char **names) {
  char *buf = static_cast<char *>(arg);
  if (count != 1) {
    LOG("expected 1 column, got %d", count);
    buf[0] = '\0';
    return 1;
  }
  if (!names[0] || strcasecmp(names[0], "val") != 0) {
    LOG("expected column named 'val' got '%s'", names[0] ? names[0] : "");
    buf[0] = '\0';
    return 1;
  }
  apr_cpystrn(buf, values[0] ? values[0] : "", UPGRADE_PREF_MAX);
  return 0;
}

const char *upgrade_get_pref_val(const char *cfgdir, const char *name, apr_pool_t *mp) {
  char *buf = static_cast<char *>(apr_pcalloc(mp, UPGRADE_PREF_MAX));
  upgrade_bind_t bind = {name, 0};
  if (!buf) return nullptr;
  if (upgrade_run_bound(cfgdir, "cfg.db", "SELECT val FROM prefs WHERE name = ?", &bind, 1, upgrade_pref_cb, buf,
                        mp) != 0)
    return nullptr;
  return buf;
}

// ---------------------------------------------------------------------------
// Checks and restores

enum upgrade_check_t { UPGRADE_CHECK_QUICK, UPGRADE_CHECK_FULL, UPGRADE_CHECK_DBVERSION };
enum upgrade_verdict_t { UPGRADE_SOUND, UPGRADE_BAD, UPGRADE_IN_USE };

static int upgrade_integrity_cb(void *arg, int count, char **values, char **) {
  int *corrupt = static_cast<int *>(arg);
  if (count < 1 || !values[0] || strcmp(values[0], "ok") != 0) *corrupt = 1;
  return 0;
}

// The checks of the recovery. They wait a while for another process's SQLite
// lock and then answer UPGRADE_IN_USE: a busy database is not a corrupt one.
// QUICK and FULL: UPGRADE_BAD when corrupt (a missing file is sound).
// DBVERSION: UPGRADE_BAD when the table is missing (or the file).
static int upgrade_check_db(const char *path, upgrade_check_t what, upgrade_verdict_t *verdict, apr_pool_t *mp) {
  int rv = 1, exists = 0, rc, corrupt = 0;
  sqlite3 *db = nullptr;
  sqlite3_stmt *stmt = nullptr;
  const char *sql = what == UPGRADE_CHECK_DBVERSION ? "SELECT * FROM dbversion limit 0"
                                                    : "SELECT * FROM sqlite_master limit 0";
  *verdict = UPGRADE_BAD;
  CHECK_RC(util_path_exists(&exists, path, nullptr, mp));
  if (!exists) {
    *verdict = what == UPGRADE_CHECK_DBVERSION ? UPGRADE_BAD : UPGRADE_SOUND;
    return 0;
  }
  rc = sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE, nullptr);
  if (rc != SQLITE_OK) {
    LOG("open db %s failed: %s", path, sqlite3_errstr(rc));
    rv = 0;
    goto exit;
  }
  sqlite3_busy_timeout(db, UPGRADE_CHECK_BUSY_MSEC);
  if (what == UPGRADE_CHECK_FULL)
    rc = sqlite3_exec(db, "PRAGMA integrity_check", upgrade_integrity_cb, &corrupt, nullptr);
  else
    rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
  rc &= 0xff;
  if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
    *verdict = UPGRADE_IN_USE;
  } else if (rc == SQLITE_OK && !corrupt) {
    *verdict = UPGRADE_SOUND;
  } else if (what != UPGRADE_CHECK_DBVERSION) {
    LOG("%s: %s", path, rc == SQLITE_OK ? "integrity check failed" : sqlite3_errmsg(db));
  }
  rv = 0;
exit:
  sqlite3_finalize(stmt);
  if (db) sqlite3_close(db);
  return rv;
}

static int upgrade_remove_if_present(const char *path, apr_pool_t *mp) {
  apr_status_t st = apr_file_remove(path, mp);
  if (st == APR_SUCCESS || APR_STATUS_IS_ENOENT(st)) return 0;
  LOG_APR(st, "could not remove `%s`", path);
  return 1;
}

// The restore itself; the caller holds the database's lock file.
static int upgrade_restore_unlocked(const char *filename, const char *path, apr_pool_t *mp) {
  int rv = 1, exists = 0;
  apr_status_t st;
  const char *resdir = nullptr, *tmpl = nullptr, *backup = nullptr, *tmp = nullptr;
  upgrade_verdict_t verdict = UPGRADE_BAD;

  CHECK_RC(path_resdir(&resdir, mp));
  CHECK_PTR(tmpl = apr_pstrcat(mp, resdir, "/", filename, nullptr));
  backup = tmpl;
  if (strcmp(filename, "state.db") == 0) {
    CHECK_PTR(backup = apr_pstrcat(mp, path, ".backup", nullptr));
    CHECK_RC(util_path_exists(&exists, backup, nullptr, mp));
    if (!exists) {
      LOG("backup '%s' does not exist, using '%s' instead", backup, tmpl);
      backup = tmpl;
    } else {
      // A damaged backup would be copied back at every start.
      CHECK_RC(upgrade_check_db(backup, UPGRADE_CHECK_QUICK, &verdict, mp));
      if (verdict == UPGRADE_BAD) {
        LOG("backup '%s' is corrupt, using '%s' instead", backup, tmpl);
        backup = tmpl;
      }
    }
  }
  CHECK_RC(util_path_exists(&exists, backup, nullptr, mp));
  if (!exists) {
    LOG("backup '%s' does not exist", backup);
    goto exit;
  }
  // Logs and journals of the replaced database would be applied to the copy:
  // a hot rollback journal as much as a write-ahead log.
  CHECK_RC(upgrade_remove_if_present(apr_pstrcat(mp, path, "-wal", nullptr), mp));
  CHECK_RC(upgrade_remove_if_present(apr_pstrcat(mp, path, "-shm", nullptr), mp));
  CHECK_RC(upgrade_remove_if_present(apr_pstrcat(mp, path, "-journal", nullptr), mp));
  // Copy beside it and rename, so a failed copy (full disk) leaves the old file.
  CHECK_PTR(tmp = apr_pstrcat(mp, path, ".restoring", nullptr));
  st = apr_file_copy(backup, tmp, UTIL_PRIVATE_FILE_PERMS, mp);
  if (st != APR_SUCCESS) {
    LOG_APR(st, "copy `%s` to `%s` failed", backup, tmp);
    apr_file_remove(tmp, mp);
    goto exit;
  }
  if (util_path_sync(tmp) != 0) {
    apr_file_remove(tmp, mp);
    goto exit;
  }
  st = apr_file_rename(tmp, path, mp);
  if (st != APR_SUCCESS) {
    LOG_APR(st, "rename `%s` to `%s` failed", tmp, path);
    apr_file_remove(tmp, mp);
    goto exit;
  }
  CHECK_RC(util_parent_sync(path, mp));
  LOG("restored `%s` from `%s`", path, backup);
  rv = 0;
exit:
  return rv;
}

int upgrade_restore_db_from_backup(const char *filename, const char *path, apr_pool_t *mp) {
  int rv = 1;
  upgrade_lock_t lock = {};
  CHECK_RC(upgrade_lock_db(&lock, path, mp));
  CHECK_RC(upgrade_restore_unlocked(filename, path, mp));
  rv = 0;
exit:
  upgrade_unlock_db(&lock);
  return rv;
}

// The configuration directory when it exists, else NULL (nothing to do).
static int upgrade_existing_cfgdir(const char **cfgdir, apr_pool_t *mp) {
  int rv = 1, exists = 0;
  apr_finfo_t finfo;
  CHECK_RC(path_cfgdir(cfgdir, mp));
  CHECK_RC(util_path_exists(&exists, *cfgdir, &finfo, mp));
  if (!exists || finfo.filetype != APR_DIR) *cfgdir = nullptr;
  rv = 0;
exit:
  return rv;
}

int upgrade_restore_malformed_state_if_needed(apr_pool_t *mp, const char *filename) {
  int rv = 1, marked = 0, corrupt = 0, restored = 0;
  const char *cfgdir = nullptr, *path = nullptr, *marker = nullptr;
  upgrade_lock_t lock = {};
  upgrade_verdict_t verdict = UPGRADE_BAD;

  CHECK_RC(upgrade_existing_cfgdir(&cfgdir, mp));
  if (!cfgdir) return 0;
  CHECK_PTR(path = apr_pstrcat(mp, cfgdir, "/", filename, nullptr));
  CHECK_PTR(marker = dblock_corrupt_marker(path, mp));
  // Never replace the database under a process that is using it.
  CHECK_RC(upgrade_lock_db(&lock, path, mp));
  CHECK_RC(util_path_exists(&marked, marker, nullptr, mp));
  CHECK_RC(upgrade_check_db(path, UPGRADE_CHECK_QUICK, &verdict, mp));
  if (verdict == UPGRADE_IN_USE) {
    LOG("%s is in use by another process, not checking or restoring it now", filename);
    rv = 0;
    goto exit;
  }
  if (marked) {
    LOG("found corrupt marker for '%s'", filename);
    corrupt = 1;
  } else {
    corrupt = verdict == UPGRADE_BAD;
  }
  if (corrupt) {
    LOG("%s is corrupt, restoring it from backup", filename);
    restored = upgrade_restore_unlocked(filename, path, mp) == 0;
    // The marker stays when the restore failed, so the next start tries again.
    if (marked && restored) CHECK_APR(dblock_unmark_corrupt(path, mp));
    if (marked && !restored) LOG("keeping `%s`: the restore failed", marker);
  } else if (strcmp(filename, "state.db") == 0 || strcmp(filename, "cfg.db") == 0) {
    CHECK_RC(upgrade_check_db(path, UPGRADE_CHECK_DBVERSION, &verdict, mp));
    if (verdict == UPGRADE_IN_USE) {
      LOG("%s is in use by another process, not restoring it now", filename);
    } else if (verdict == UPGRADE_BAD) {
      LOG("%s has no dbversion, restoring it from backup", path);
      upgrade_restore_unlocked(filename, path, mp);
    }
  }
  rv = 0;
exit:
  upgrade_unlock_db(&lock);
  return rv;
}

int upgrade_restore_cfgdb_backup_if_corrupt(apr_pool_t *mp) {
  int rv = 1, exists = 0;
  const char *cfgdir = nullptr, *path = nullptr;
  upgrade_lock_t lock = {};
  upgrade_verdict_t verdict = UPGRADE_BAD;

  CHECK_RC(upgrade_existing_cfgdir(&cfgdir, mp));
  if (!cfgdir) return 0;
  CHECK_PTR(path = apr_pstrcat(mp, cfgdir, "/cfg.db", nullptr));
  CHECK_RC(upgrade_lock_db(&lock, path, mp));
  CHECK_RC(util_path_exists(&exists, path, nullptr, mp));
  CHECK_RC(upgrade_check_db(path, UPGRADE_CHECK_FULL, &verdict, mp));
  if (verdict == UPGRADE_IN_USE) {
    LOG("cfg.db is in use by another process, not checking or restoring it now");
  } else if (!exists) {
    LOG("cfg.db not found, restoring it from backup");
    upgrade_restore_unlocked("cfg.db", path, mp);
  } else if (verdict == UPGRADE_BAD) {
    // It holds the account's keys and settings: a blank copy over it would
    // lose them for good. The start fails and says so; the user decides.
    LOG("cfg.db `%s` is damaged: left as it is, not replaced", path);
    goto exit;
  } else {
    CHECK_RC(upgrade_check_db(path, UPGRADE_CHECK_DBVERSION, &verdict, mp));
    if (verdict == UPGRADE_IN_USE) {
      LOG("cfg.db is in use by another process, not restoring it now");
    } else if (verdict == UPGRADE_BAD) {
      LOG("cfg.db missing dbversion, restoring it from backup");
      upgrade_restore_unlocked("cfg.db", path, mp);
    }
  }
  rv = 0;
exit:
  upgrade_unlock_db(&lock);
  return rv;
}

// ---------------------------------------------------------------------------
// Migration driver

static int upgrade_run_steps(int *failed, const char *cfgdir, const char *dbname, const upgrade_step_fn_t *steps,
                             int from, int count, apr_pool_t *mp) {
  for (int i = from; i < count; i++) {
    if (!steps[i]) continue;
    int rc = steps[i](cfgdir, dbname, mp);
    if (rc != 0) {
      *failed = i;
      return rc;
    }
  }
  return 0;
}

// A failed read or step of cfg.db: it is restored and its version read again.
static int upgrade_restore_cfgdb_reread(int *version, const char *cfgdir, const char *dbname, apr_pool_t *mp) {
  int rv = 1;
  LOG("upgrade cfg.db failed, restoring and retrying...");
  CHECK_RC(upgrade_restore_cfgdb_backup_if_corrupt(mp));
  CHECK_RC(upgrade_get_dbversion(version, cfgdir, dbname, mp));
  rv = 0;
exit:
  return rv;
}

static bool upgrade_version_known(int version, int count) {
  if (version <= count && version >= 0) return true;
  LOG("bad dbversion %d expected < %d", version, count);
  return false;
}

int upgrade_fixup_database(const char *cfgdir, const char *dbname, const upgrade_step_fn_t *steps, int count,
                           apr_pool_t *mp) {
  int rv = 1, rc, version = -1, failed = -1;
  int iscfg = strcmp(dbname, "cfg.db") == 0;
  const char *path = nullptr;

  CHECK_RC(util_concat_path(&path, cfgdir, dbname, mp));
  rc = upgrade_get_dbversion(&version, cfgdir, dbname, mp);
  if (rc == UPGRADE_BUSY) {
    LOG("%s is busy, not migrating it now", dbname);
    goto exit;
  }
  if (rc != 0) {
    if (!iscfg) return upgrade_restore_db_from_backup(dbname, path, mp);
    if (upgrade_restore_cfgdb_reread(&version, cfgdir, dbname, mp) != 0) goto exit;
  }
  if (!upgrade_version_known(version, count)) goto exit;
  rc = upgrade_run_steps(&failed, cfgdir, dbname, steps, version, count, mp);
  if (rc == UPGRADE_BUSY) {
    // Nothing is wrong with the database: the next start goes on from here.
    LOG("%s is busy, stopped before step %d", dbname, failed + 1);
    goto exit;
  }
  if (rc != 0) {
    if (!iscfg) return upgrade_restore_db_from_backup(dbname, path, mp);
    if (upgrade_restore_cfgdb_reread(&version, cfgdir, dbname, mp) != 0) goto exit;
    if (!upgrade_version_known(version, count)) goto exit;
    if (upgrade_run_steps(&failed, cfgdir, dbname, steps, version, count, mp) != 0) {
      LOG("alter step %i of %s failed", failed, dbname);
      goto exit;
    }
  }
  rv = 0;
exit:
  return rv;
}

int upgrade_fixup_databases(apr_pool_t *mp) {
  int rv = 1;
  const char *cfgdir = nullptr;
  CHECK_RC(upgrade_existing_cfgdir(&cfgdir, mp));
  if (!cfgdir) return 0;
  CHECK_RC(upgrade_fixup_database(cfgdir, "cfg.db", UPGRADE_CFGDB_STEPS, UPGRADE_CFGDB_VERSION, mp));
  CHECK_RC(upgrade_fixup_database(cfgdir, "state.db", UPGRADE_STATEDB_STEPS, UPGRADE_STATEDB_VERSION, mp));
  rv = 0;
exit:
  return rv;
}

// ---------------------------------------------------------------------------
// Steps of cfg.db

int upgrade_alter_cfgdb_1(const char *cfgdir, const char *dbname, apr_pool_t *mp) {
  return upgrade_do_sql(cfgdir, dbname, 0,
                        "BEGIN;UPDATE excludepatterns SET pattern = '*[/\\\\]*' WHERE pattern like '%<>%';"
                        "UPDATE dbversion SET version = 1;COMMIT;",
                        mp);
}

int upgrade_alter_cfgdb_2(const char *cfgdir, const char *dbname, apr_pool_t *mp) {
  return upgrade_do_sql(cfgdir, dbname, 0,
                        "BEGIN;UPDATE prefs SET val=90 WHERE name='thumb1quality';UPDATE prefs SET val=90 WHERE "
                        "name='thumb2quality';UPDATE dbversion SET version = 2;END;",
                        mp);
}

int upgrade_alter_cfgdb_3(const char *cfgdir, const char *dbname, apr_pool_t *mp) {
  return upgrade_do_sql(cfgdir, dbname, 0,
                        "BEGIN;UPDATE prefs SET val='zelvo-worker.exe' WHERE name='helpercmd';"
                        "UPDATE dbversion SET version = 3;END;",
                        mp);
}

int upgrade_alter_cfgdb_4(const char *cfgdir, const char *dbname, apr_pool_t *mp) {
  return upgrade_do_sql(cfgdir, dbname, 0,
                        "BEGIN;DELETE FROM excludepatterns WHERE pattern = '*.lnk';INSERT OR IGNORE INTO "
                        "excludepatterns VALUES ('*.crdownload');UPDATE dbversion SET version = 4;END;",
                        mp);
}

// Steps 5 and 6 were withdrawn; they leave the version as it is.
int upgrade_alter_cfgdb_5(const char *, const char *, apr_pool_t *) { return 0; }
int upgrade_alter_cfgdb_6(const char *, const char *, apr_pool_t *) { return 0; }

// The service's own domain: the main host without its first label.
static const char *upgrade_service_domain(void) {
  const char *dot = strchr(DEPLOY_MAIN_HOST, '.');
  return dot ? dot + 1 : DEPLOY_MAIN_HOST;
}

// URL options that still point at an old host under the service's domain go
// back to their built-in defaults.
int upgrade_alter_cfgdb_7(const char *cfgdir, const char *dbname, apr_pool_t *mp) {
  static const struct {
    const char *name, *value;
  } URLS[] = {{"taskbaseurl", DEPLOY_TASK_BASE},
              {"uploadbaseurl", DEPLOY_UPLOAD_BASE},
              {"vaultuploadbaseurl", DEPLOY_UPLOAD_BASE},
              {"downloadbaseurl", DEPLOY_DOWNLOAD_BASE}};
  int rv = 1;
  const char *sql = "BEGIN;";
  char *pattern = nullptr, *update = nullptr;
  CHECK_PTR(pattern = apr_pstrcat(mp, "%.", upgrade_service_domain(), "/%", nullptr));
  for (const auto &u : URLS) {
    CHECK_PTR(update = sqlite3_mprintf("UPDATE prefs SET val = '%q' WHERE name = '%q' AND val LIKE '%q';", u.value,
                                       u.name, pattern));
    sql = apr_pstrcat(mp, sql, update, nullptr);
    sqlite3_free(update);
    update = nullptr;
  }
  CHECK_PTR(sql = apr_pstrcat(mp, sql, "UPDATE dbversion SET version = 7;END;", nullptr));
  rv = upgrade_do_sql(cfgdir, dbname, 0, sql, mp);
exit:
  return rv;
}

int upgrade_alter_cfgdb_8(const char *cfgdir, const char *dbname, apr_pool_t *mp) {
  return upgrade_do_sql(cfgdir, dbname, 0,
                        "BEGIN;INSERT OR IGNORE INTO excludepatterns VALUES ('~*');UPDATE dbversion SET version = "
                        "8;END;",
                        mp);
}

int upgrade_alter_cfgdb_9(const char *cfgdir, const char *dbname, apr_pool_t *mp) {
  return upgrade_do_sql(cfgdir, dbname, 0,
                        "BEGIN;INSERT OR IGNORE INTO excludepatterns VALUES ('*.fcpcache');UPDATE dbversion SET "
                        "version = 9;END;",
                        mp);
}

int upgrade_alter_cfgdb_10(const char *cfgdir, const char *dbname, apr_pool_t *mp) {
  return upgrade_do_sql(cfgdir, dbname, 0,
                        "BEGIN;DELETE FROM excludepatterns WHERE pattern = '~*';INSERT OR IGNORE INTO "
                        "excludepatterns VALUES ('~*.idlk');UPDATE dbversion SET version = 10;END;",
                        mp);
}

int upgrade_alter_cfgdb_11(const char *cfgdir, const char *dbname, apr_pool_t *mp) {
  return upgrade_do_sql(cfgdir, dbname, 0,
                        "BEGIN;DELETE FROM excludepatterns WHERE pattern = '~*';UPDATE dbversion SET version = "
                        "11;END;",
                        mp);
}

int upgrade_alter_cfgdb_12(const char *cfgdir, const char *dbname, apr_pool_t *mp) {
  return upgrade_do_sql(cfgdir, dbname, 0, "BEGIN;UPDATE dbversion SET version = 12;END;", mp);
}

int upgrade_alter_cfgdb_13(const char *cfgdir, const char *dbname, apr_pool_t *mp) {
  return upgrade_do_sql(cfgdir, dbname, 0,
                        "BEGIN;INSERT OR IGNORE INTO excludepatterns VALUES ('*.icloud');INSERT OR IGNORE INTO "
                        "excludepatterns VALUES ('*.Zelvo.Cache');UPDATE dbversion SET version = 13;END;",
                        mp);
}

int upgrade_alter_cfgdb_14(const char *cfgdir, const char *dbname, apr_pool_t *mp) {
  return upgrade_do_sql(cfgdir, dbname, 0,
                        "BEGIN;UPDATE prefs SET val = 0 WHERE name = 'uploadspeedkbps';UPDATE prefs SET val = 0 "
                        "WHERE name = 'downloadspeedkbps';UPDATE dbversion SET version = 14;COMMIT;",
                        mp);
}

int upgrade_alter_cfgdb_15(const char *cfgdir, const char *dbname, apr_pool_t *mp) {
  return upgrade_do_sql(cfgdir, dbname, 0,
                        "BEGIN;INSERT OR IGNORE INTO ignorepatterns VALUES ('.Zelvo.Cache');INSERT OR IGNORE INTO "
                        "ignorepatterns VALUES ('~*.tmp');INSERT OR IGNORE INTO ignorepatterns VALUES "
                        "('~*.idlk');INSERT OR IGNORE INTO ignorepatterns VALUES ('*~$*');INSERT OR IGNORE INTO "
                        "ignorepatterns VALUES ('.~*');INSERT OR IGNORE INTO ignorepatterns VALUES "
                        "('*.crdownload');INSERT OR IGNORE INTO ignorepatterns VALUES ('$RECYCLE.BIN');DELETE FROM "
                        "ignorepatterns where pattern = '*~live';UPDATE dbversion SET version = 15;COMMIT;",
                        mp);
}

// The cache folder inside the sync folder is excluded by its fixed pattern;
// ignored too, it is not listed among the items out of sync.
int upgrade_alter_cfgdb_16(const char *cfgdir, const char *dbname, apr_pool_t *mp) {
  return upgrade_do_sql(cfgdir, dbname, 0,
                        "BEGIN;INSERT OR IGNORE INTO ignorepatterns VALUES ('Zelvo.Cache');UPDATE dbversion SET "
                        "version = 16;COMMIT;",
                        mp);
}

// ---------------------------------------------------------------------------
// Steps of state.db

int upgrade_alter_statedb_1(const char *cfgdir, const char *dbname, apr_pool_t *mp) {
  return upgrade_do_sql(cfgdir, dbname, 0,
                        "BEGIN;UPDATE localpaths  SET pathcrc = -1 WHERE id >= 0;UPDATE remotepaths SET pathcrc = "
                        "-1 WHERE id >  0;UPDATE dbversion   SET version = 1;COMMIT;",
                        mp);
}

// A sync id as stored in cfg.db: a whole decimal number, nothing else.
static int upgrade_parse_id(const char *text, int64_t *id) {
  char *end = nullptr;
  if (!text || !*text) return 1;
  errno = 0;
  long long v = strtoll(text, &end, 10);
  if (errno != 0 || *end != '\0') return 1;
  *id = v;
  return 0;
}

// The views over the relabelled tables, as the template has them.
#define UPGRADE_STATEDB_VIEWS                                                                                     \
  "CREATE VIEW webpaths2 AS SELECT * FROM remotepaths JOIN labels USING (labelid);"                              \
  "CREATE VIEW view_remotepath_details AS SELECT *,filetype AS origfiletype, CASE WHEN active > 0 THEN filetype " \
  "ELSE 99 END AS filetype, CASE WHEN (synctype&128 AND synctype&16) THEN IFNULL((SELECT shareid FROM shares "    \
  "WHERE id = remotepaths.id AND sharetype&32 LIMIT 1), 0) ELSE blobs.shareid END AS shareid FROM labels JOIN "   \
  "remotepaths USING (labelid) JOIN blobs USING (blobid) JOIN sharekeys USING (shareid, shareseq);"               \
  "CREATE VIEW webpaths AS SELECT label AS name, r.id AS sync_id, r.id AS sync_id__NUM, r.pid AS pid, r.pid AS "  \
  "pid__NUM, servtime AS servtime, servtime AS servtime__NUM, SUBSTR(r.mtime, 1, 13) AS date, SUBSTR(r.mtime, "   \
  "1, 13) AS date__NUM, r.size AS size, r.size AS size__NUM, cachekey AS cachekey, digest AS digest, shareid AS "  \
  "share_id__NUM, shareseq AS share_sequence__NUM, CASE WHEN r.synctype & 16 THEN 1 ELSE 0 END AS "              \
  "is_shared__NUM, CASE WHEN r.synctype & 2 THEN 0 ELSE 1 END AS is_readonly__NUM, blobtype AS blobtype, CASE "   \
  "r.filetype WHEN 1 THEN 'file' WHEN 2 THEN 'dir' ELSE 'other' END AS type, IFNULL(l.id, 0) AS is_local, "       \
  "IFNULL(l.id, 0) AS is_local__NUM, CASE WHEN r.active > 0 THEN 0 ELSE 1 END AS is_deleted, CASE WHEN r.active " \
  "> 0 THEN 0 ELSE 1 END AS is_deleted__NUM, r.active AS active, r.active AS active__NUM FROM labels JOIN "       \
  "remotepaths AS r USING (labelid) JOIN blobs ON (r.blobid = blobs.blobid) LEFT JOIN localpaths AS l ON "        \
  "(r.pathcrc = l.pathcrc AND r.labelid = l.labelid);"                                                            \
  "CREATE VIEW view_localpath_details AS SELECT *, IFNULL(digest, '') AS digest FROM labels JOIN localpaths "     \
  "USING (labelid) LEFT JOIN digestcache USING (device, inode, mtime, size);"

// Carries the web root over under its own sync id, then keys every label by
// the CRC-64 of its text.
int upgrade_alter_statedb_2(const char *cfgdir, const char *dbname, apr_pool_t *mp) {
  int rv = 1, rc;
  const char *rootsyncid = nullptr, *websyncid = nullptr, *isready = nullptr;
  int64_t rootid = 0, webid = 0;

  CHECK_PTR(rootsyncid = upgrade_get_pref_val(cfgdir, "rootsyncid", mp));
  CHECK_PTR(websyncid = upgrade_get_pref_val(cfgdir, "websyncid", mp));
  CHECK_PTR(isready = upgrade_get_pref_val(cfgdir, "isready", mp));
  if (isready[0] == '1' && websyncid[0] != '0' && rootsyncid[0] != '0') {
    // The ids come from a database: numbers only, and bound, never pasted.
    if (upgrade_parse_id(websyncid, &webid) != 0 || upgrade_parse_id(rootsyncid, &rootid) != 0) {
      LOG("web root not carried over: sync ids `%s` and `%s` are not numbers", websyncid, rootsyncid);
    } else {
      upgrade_bind_t ids[2] = {{nullptr, webid}, {nullptr, rootid}};
      rc = upgrade_run_bound(cfgdir, dbname, "INSERT OR IGNORE INTO labels (label) VALUES ('web');", nullptr, 0,
                             nullptr, nullptr, mp);
      if (rc != 0) return rc;
      rc = upgrade_run_bound(cfgdir, dbname,
                             "INSERT OR IGNORE INTO remotepaths SELECT    ?1,    pid,    filetype,    (SELECT labelid "
                             "    FROM labels     WHERE label = 'web') AS labelid,    blobid, size, mtime, servtime, "
                             "perms, active, pathcrc,    synctype, blobtype, pauseduntil, pausedcount, excluded,    "
                             "dirty, shortdigest, eventdeviceid, 1 as histid FROM remotepaths WHERE id = ?2;",
                             ids, 2, nullptr, nullptr, mp);
      if (rc != 0) return rc;
      rc = upgrade_run_bound(cfgdir, dbname,
                             "INSERT OR IGNORE INTO shares SELECT ?1, shareid, sharetype FROM shares WHERE id = ?2;",
                             ids, 2, nullptr, nullptr, mp);
      if (rc != 0) return rc;
    }
  }
  rv = upgrade_do_sql(cfgdir, dbname, 0,
                      "BEGIN;"
                      "DROP VIEW view_remotepath_details;DROP VIEW webpaths;DROP VIEW view_localpath_details;"
                      "DROP TABLE IF EXISTS labelsNEW;"
                      "CREATE TABLE labelsNEW (labelid INTEGER PRIMARY KEY NOT NULL, label VARCHAR(256) NOT NULL);"
                      "INSERT OR IGNORE INTO labelsNEW (labelid, label) SELECT CRC64(label), label FROM labels;"
                      "CREATE TABLE labelsMAP (labelidOLD INTEGER PRIMARY KEY NOT NULL, labelidNEW INTEGER NOT NULL);"
                      "INSERT INTO labelsMAP (labelidOLD, labelidNEW) SELECT labelid, CRC64(label) FROM labels;"
                      "UPDATE remotepaths SET labelid = (SELECT labelidNEW FROM labelsMAP WHERE labelidOLD = "
                      "remotepaths.labelid);"
                      "UPDATE localpaths SET labelid = (SELECT labelidNEW FROM labelsMAP WHERE labelidOLD = "
                      "localpaths.labelid);"
                      "DROP TABLE labelsMAP;DROP TABLE labels;ALTER TABLE labelsNEW RENAME TO labels;" UPGRADE_STATEDB_VIEWS
                      "UPDATE dbversion SET version = 2;COMMIT;",
                      mp);
exit:
  return rv;
}

int upgrade_alter_statedb_3(const char *cfgdir, const char *dbname, apr_pool_t *mp) {
  return upgrade_do_sql(cfgdir, dbname, 0,
                        "BEGIN;CREATE INDEX IF NOT EXISTS     blobs_pending_idx ON blobs (pending);UPDATE dbversion  "
                        " SET version = 3;COMMIT;",
                        mp);
}

int upgrade_alter_statedb_4(const char *cfgdir, const char *, apr_pool_t *mp) {
  return upgrade_do_sql(cfgdir, "state.db", 0,
                        "BEGIN;ALTER TABLE publinks ADD COLUMN linkfeatures INTEGER NOT NULL DEFAULT 0;UPDATE "
                        "dbversion SET version = 4;COMMIT;",
                        mp);
}

// The partial indexes through which the per-level propagation statements
// find dirty and marked rows without reading the whole table per level.
int upgrade_alter_statedb_5(const char *cfgdir, const char *, apr_pool_t *mp) {
  return upgrade_do_sql(cfgdir, "state.db", 0,
                        "BEGIN;"
                        "CREATE INDEX IF NOT EXISTS remotepaths_dirty_idx ON remotepaths (pid, dirty) WHERE dirty <> 0;"
                        "CREATE INDEX IF NOT EXISTS remotepaths_excluded_idx ON remotepaths (excluded) "
                        "WHERE excluded <> 0;"
                        "CREATE INDEX IF NOT EXISTS localpaths_dirty_idx ON localpaths (pid, dirty) WHERE dirty <> 0;"
                        "UPDATE dbversion SET version = 5;COMMIT;",
                        mp);
}

// The record of the losers of name clashes, kept with the rows it stands
// beside.
int upgrade_alter_statedb_6(const char *cfgdir, const char *, apr_pool_t *mp) {
  return upgrade_do_sql(cfgdir, "state.db", 0,
                        "BEGIN;"
                        "CREATE TABLE IF NOT EXISTS clashlosers (id INTEGER PRIMARY KEY NOT NULL, "
                        "pid INTEGER NOT NULL, label VARCHAR(256) NOT NULL, path VARCHAR(4096) NOT NULL);"
                        "UPDATE dbversion SET version = 6;COMMIT;",
                        mp);
}

const upgrade_step_fn_t UPGRADE_CFGDB_STEPS[UPGRADE_CFGDB_VERSION] = {
    upgrade_alter_cfgdb_1,  upgrade_alter_cfgdb_2,  upgrade_alter_cfgdb_3,  upgrade_alter_cfgdb_4,
    upgrade_alter_cfgdb_5,  upgrade_alter_cfgdb_6,  upgrade_alter_cfgdb_7,  upgrade_alter_cfgdb_8,
    upgrade_alter_cfgdb_9,  upgrade_alter_cfgdb_10, upgrade_alter_cfgdb_11, upgrade_alter_cfgdb_12,
    upgrade_alter_cfgdb_13, upgrade_alter_cfgdb_14, upgrade_alter_cfgdb_15, upgrade_alter_cfgdb_16};

const upgrade_step_fn_t UPGRADE_STATEDB_STEPS[UPGRADE_STATEDB_VERSION] = {
    upgrade_alter_statedb_1, upgrade_alter_statedb_2, upgrade_alter_statedb_3, upgrade_alter_statedb_4,
    upgrade_alter_statedb_5, upgrade_alter_statedb_6};

// ---------------------------------------------------------------------------
// Legacy configuration directories

// The old directory names the upgrade knows. Nothing else is taken: the
// name becomes part of a path.
static const char *const UPGRADE_LEGACY_NAMES[] = {"0.10", "1.0"};
// Carried over in this order.
static const char *const UPGRADE_LEGACY_DBS[] = {"cfg.db", "state.db", "stats.db"};

static bool upgrade_is_legacy_name(const char *oldver) {
  if (!oldver) return false;
  for (const char *name : UPGRADE_LEGACY_NAMES)
    if (strcmp(oldver, name) == 0) return true;
  return false;
}

// 1 when appdir/oldver exists and appdir/1.1 does not; 0 otherwise and on
// failure.
static int upgrade_legacy_needed(const char *oldver, apr_pool_t *mp) {
  int rv = 0, oldexists = 0, newexists = 0;  // 0 is also the failure answer
  const char *appdir = nullptr, *olddir = nullptr, *newdir = nullptr;
  CHECK_RC(path_appdir(&appdir, mp));
  CHECK_PTR(olddir = apr_pstrcat(mp, appdir, "/", oldver, nullptr));
  CHECK_PTR(newdir = apr_pstrcat(mp, appdir, "/" PATH_CFGDIR_NAME, nullptr));
  CHECK_RC(util_path_exists(&oldexists, olddir, nullptr, mp));
  CHECK_RC(util_path_exists(&newexists, newdir, nullptr, mp));
  rv = oldexists == 1 && newexists == 0;
exit:
  return rv;
}

int upgrade_v0dot10_to_v11_needed(apr_pool_t *mp) { return upgrade_legacy_needed("0.10", mp); }
int upgrade_v10_to_v11_needed(apr_pool_t *mp) { return upgrade_legacy_needed("1.0", mp); }
int upgrade_v0dot10_to_v11(apr_pool_t *mp) { return upgrade_any_to_v11("0.10", mp); }
int upgrade_v10_to_v11(apr_pool_t *mp) { return upgrade_any_to_v11("1.0", mp); }

int upgrade_prog(void *arg, double, double, double ultotal, double ulnow) {
  LOG("copy %s %d/%d", arg ? static_cast<const char *>(arg) : "", static_cast<int>(ulnow),
      static_cast<int>(ultotal));
  return 0;
}

int upgrade_update_cur_file(const char *appdir, const char *name, apr_pool_t *mp) {
  int rv = 1;
  apr_status_t st;
  apr_file_t *f = nullptr;
  const char *curfile = nullptr;
  CHECK_PTR(curfile = apr_pstrcat(mp, appdir, "/cur", nullptr));
  st = apr_file_open(&f, curfile, APR_FOPEN_WRITE | APR_FOPEN_CREATE | APR_FOPEN_TRUNCATE | APR_FOPEN_BINARY,
                     UTIL_PRIVATE_FILE_PERMS, mp);
  if (st != APR_SUCCESS) {
    f = nullptr;
    LOG_APR(st, "apr_file_open `%s` failed", curfile);
    goto exit;
  }
  // A "cur" an earlier version left behind may be open to others.
  CHECK_APR(apr_file_perms_set(curfile, UTIL_PRIVATE_FILE_PERMS));
  CHECK_APR(apr_file_write_full(f, name, strlen(name), nullptr));
  st = apr_file_close(f);
  f = nullptr;
  CHECK_APR(st);
  rv = 0;
exit:
  if (f) apr_file_close(f);
  return rv;
}

// Runs alter on dir/dbname when probe (a SELECT of the column) fails, as it
// does when the column is missing; note, when given, is logged first.
static int upgrade_add_missing_column(const char *dir, const char *dbname, const char *probe, const char *alter,
                                      const char *note, apr_pool_t *mp) {
  int rv = 1;
  if (upgrade_do_sql(dir, dbname, 1, probe, mp) == 0) return 0;
  if (note) LOG("%s", note);
  CHECK_RC(upgrade_do_sql(dir, dbname, 0, alter, mp));
  rv = 0;
exit:
  return rv;
}

// Removes the temporary directory of a failed upgrade with what it holds.
static void upgrade_remove_tmpdir(const char *tmpdir, apr_pool_t *mp) {
  apr_array_header_t *paths = nullptr;
  if (util_glob_dir(nullptr, &paths, tmpdir, "*", mp) == 0) {
    for (int i = 0; i < paths->nelts; i++) {
      const char *path = APR_ARRAY_IDX(paths, i, const char *);
      LOG("removing '%s'", path);
      util_file_remove(path, mp);
    }
  }
  util_dir_remove(tmpdir, mp);
}

int upgrade_any_to_v11(const char *oldver, apr_pool_t *mp) {
  int rv = 1, renamed = 0;
  const char *appdir = nullptr, *olddir = nullptr, *newdir = nullptr, *tmpdir = nullptr;
  const char *src = nullptr, *dst = nullptr;

  LOG("upgrade from %s to_v11", oldver ? oldver : "");
  if (!upgrade_is_legacy_name(oldver)) {
    LOG("`%s` is not an old configuration directory's name", oldver ? oldver : "");
    return 1;
  }
  CHECK_RC(path_appdir(&appdir, mp));
  CHECK_PTR(olddir = apr_pstrcat(mp, appdir, "/", oldver, nullptr));
  CHECK_PTR(newdir = apr_pstrcat(mp, appdir, "/" PATH_CFGDIR_NAME, nullptr));
  CHECK_PTR(tmpdir = apr_psprintf(mp, "%s-%" APR_INT64_T_FMT ".tmp", newdir, static_cast<apr_int64_t>(apr_time_now())));
  CHECK_RC(util_private_mkdir(tmpdir, mp));
  for (const char *db : UPGRADE_LEGACY_DBS) {
    CHECK_PTR(src = apr_pstrcat(mp, olddir, "/", db, nullptr));
    CHECK_PTR(dst = apr_pstrcat(mp, tmpdir, "/", db, nullptr));
    CHECK_RC(util_db_copy(src, dst, upgrade_prog, const_cast<char *>(db), mp));
  }
  // Each column only when it is missing, so that a state.db that already has
  // one of them is still carried over.
  CHECK_RC(upgrade_add_missing_column(tmpdir, "state.db", "SELECT eventdeviceid FROM remotepaths LIMIT 0;",
                                      "  ALTER TABLE remotepaths     ADD COLUMN eventdeviceid INTEGER NOT NULL "
                                      "DEFAULT 0;",
                                      nullptr, mp));
  CHECK_RC(upgrade_add_missing_column(tmpdir, "state.db", "SELECT histid FROM remotepaths LIMIT 0;",
                                      "  ALTER TABLE remotepaths     ADD COLUMN histid INTEGER NOT NULL DEFAULT 0;",
                                      nullptr, mp));
  CHECK_RC(util_rename(tmpdir, newdir, mp));
  renamed = 1;
  CHECK_RC(upgrade_update_cur_file(appdir, PATH_CFGDIR_NAME, mp));
  rv = 0;
exit:
  // After the rename the new directory stays, even when "cur" could not be
  // written.
  if (rv != 0 && tmpdir && !renamed) upgrade_remove_tmpdir(tmpdir, mp);
  return rv;
}

#define UPGRADE_V11_STATE_FIX                                                                                  \
  "CREATE TABLE IF NOT EXISTS publinks (     id INTEGER PRIMARY KEY,     password VARCHAR(512) NOT NULL,     " \
  "cachekey VARCHAR(256) NOT NULL ); DROP TRIGGER IF EXISTS trig_remotepaths_insert;DROP TRIGGER IF EXISTS "    \
  "trig_remotepaths_delete;DROP TRIGGER IF EXISTS trig_remotepaths_update;DROP TRIGGER IF EXISTS "              \
  "trig_localpaths_insert;DROP TRIGGER IF EXISTS trig_localpaths_delete;DROP TRIGGER IF EXISTS "                \
  "trig_localpaths_update;"

// A row of a list table, added unless the table has it: a list table of an
// old configuration may have no key that would ignore the duplicate.
#define UPGRADE_V11_LIST_ROW(table, pattern) \
  "INSERT INTO " table " (pattern) SELECT '" pattern "' WHERE NOT EXISTS (SELECT 1 FROM " table " WHERE pattern = '" pattern "');"

#define UPGRADE_V11_CFG_FIX                                                              \
  "CREATE TABLE IF NOT EXISTS ignorepatterns (pattern VARCHAR(256) NOT NULL PRIMARY KEY);" \
  UPGRADE_V11_LIST_ROW("ignorepatterns", "Zelvo.Cache")                                  \
  UPGRADE_V11_LIST_ROW("ignorepatterns", "desktop.ini")                                  \
  UPGRADE_V11_LIST_ROW("ignorepatterns", "thumbs.db")                                    \
  UPGRADE_V11_LIST_ROW("ignorepatterns", "icon[^ -~]")                                   \
  UPGRADE_V11_LIST_ROW("ignorepatterns", ".ds_store")                                    \
  UPGRADE_V11_LIST_ROW("ignorepatterns", ".zelvoinfo")                                   \
  UPGRADE_V11_LIST_ROW("ignorepatterns", ".orvaneinfo")                                  \
  UPGRADE_V11_LIST_ROW("ignorepatterns", ".orvane-info")                                 \
  UPGRADE_V11_LIST_ROW("excludepatterns", "$RECYCLE.BIN")                                \
  "CREATE TABLE IF NOT EXISTS dbversion (version INTEGER NOT NULL);"

int upgrade_v11_to_v11(apr_pool_t *mp) {
  int rv = 1, exists = 0;
  const char *cfgdir = nullptr, *path = nullptr;
  CHECK_RC(upgrade_existing_cfgdir(&cfgdir, mp));
  if (!cfgdir) return 0;
  // The runner would create a missing database and leave it behind with
  // only the tables of the repair in it.
  for (const char *db : {"cfg.db", "state.db"}) {
    CHECK_PTR(path = apr_pstrcat(mp, cfgdir, "/", db, nullptr));
    CHECK_RC(util_path_exists(&exists, path, nullptr, mp));
    if (!exists) {
      LOG("no %s in `%s`, nothing to repair", db, cfgdir);
      goto exit;
    }
  }
  CHECK_RC(upgrade_do_sql(cfgdir, "state.db", 0, UPGRADE_V11_STATE_FIX, mp));
  CHECK_RC(upgrade_add_missing_column(cfgdir, "state.db", "SELECT pausedcount FROM upqueue LIMIT 0;",
                                      "ALTER TABLE upqueue ADD COLUMN\n  pausedcount INTEGER NOT NULL DEFAULT 0;",
                                      "PAUSEDCOUNT NOT EXIST, ADD COLUMN", mp));
  CHECK_RC(upgrade_add_missing_column(cfgdir, "state.db", "SELECT pausedcount FROM downqueue LIMIT 0;",
                                      "ALTER TABLE downqueue ADD COLUMN\n    pausedcount INTEGER NOT NULL DEFAULT 0;",
                                      "PAUSEDCOUNT NOT EXIST, ADD COLUMN", mp));
  CHECK_RC(upgrade_do_sql(cfgdir, "cfg.db", 0, UPGRADE_V11_CFG_FIX, mp));
  CHECK_RC(upgrade_do_sql(cfgdir, "state.db", 0, "CREATE TABLE IF NOT EXISTS dbversion (version INTEGER NOT NULL);",
                          mp));
  rv = 0;
exit:
  return rv;
}
