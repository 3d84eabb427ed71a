// Migrations and recovery of the configuration directory's databases:
// cfg.db, state.db and stats.db are restored from a backup or their template
// when corrupt, marked corrupt or missing their version table, and cfg.db and
// state.db are brought to the current schema by numbered steps.
//
// What holds:
// - A database is checked, migrated or replaced only under its lock file. One
//   that another process holds (its lock file or a SQLite lock) is left alone
//   and never counted as corrupt.
// - A restore removes the database's journals, copies the source beside it
//   and renames the copy in, so a failed copy leaves the old file. The source
//   is state.db's ".backup" when that is sound, else the template. A corrupt
//   marker is removed only after a successful restore.
// - A step that changes a database bumps its stored version in the same
//   transaction, so a database is always at one numbered version. A busy
//   database stops the migration, and the next start goes on from its stored
//   version; a version above the known steps is refused, never downgraded.
#pragma once

#include <apr_pools.h>
#include <sqlite3.h>

#define UPGRADE_CFGDB_VERSION 16
#define UPGRADE_STATEDB_VERSION 6

// Results of the SQL runner besides 0 and 1.
#define UPGRADE_CORRUPT SQLITE_CORRUPT  // corrupt or not a database
#define UPGRADE_BUSY SQLITE_BUSY        // still busy after the retries: not a sign of corruption

// A migration step: (configuration directory, database file name, pool) -> 0 on success.
typedef int (*upgrade_step_fn_t)(const char *cfgdir, const char *dbname, apr_pool_t *mp);

// Runs sql (one or more statements) on dir/dbname under the database's lock
// file, with the SQL function CRC64. A busy database is run again up to 5
// times, 0.2 s apart, unless noretry. The callback gets every result row and
// stops the run by returning non-zero. 0, 1, UPGRADE_CORRUPT or UPGRADE_BUSY.
int upgrade_run_sql(const char *dir, const char *dbname, int noretry, const char *sql, sqlite3_callback callback,
                    void *arg, apr_pool_t *mp);
int upgrade_do_sql(const char *dir, const char *dbname, int noretry, const char *sql, apr_pool_t *mp);

// The stored schema version; a table without a row gets the row 0. Non-zero
// (the runner's result) when it cannot be read.
int upgrade_get_dbversion(int *version, const char *dir, const char *dbname, apr_pool_t *mp);
// The prefs value of name in cfgdir/cfg.db: "" without such a row, NULL on failure.
const char *upgrade_get_pref_val(const char *cfgdir, const char *name, apr_pool_t *mp);

// Migrates cfg.db, then state.db, of the configuration directory.
int upgrade_fixup_databases(apr_pool_t *mp);
int upgrade_fixup_database(const char *cfgdir, const char *dbname, const upgrade_step_fn_t *steps, int count,
                           apr_pool_t *mp);

// Start-up restores. A database held by another process (its lock file, or
// a SQLite lock) is waited for or left alone, never counted as corrupt.
int upgrade_restore_malformed_state_if_needed(apr_pool_t *mp, const char *filename);
int upgrade_restore_db_from_backup(const char *filename, const char *path, apr_pool_t *mp);
// cfg.db: a missing one, or one without "dbversion", becomes the template;
// a damaged one (not a database, or failing its integrity check) is left as
// it is and fails the call.
int upgrade_restore_cfgdb_backup_if_corrupt(apr_pool_t *mp);

// Legacy configuration directories. Earlier versions kept the configuration
// directory in the application directory as "0.10" or "1.0"; the current one
// is "1.1". Nothing calls these at start-up: the numbered steps above keep
// "1.1" current.
//
// 1 when the application directory holds "0.10" (or "1.0") and no "1.1";
// 0 otherwise, and 0 on any failure (logged).
int upgrade_v0dot10_to_v11_needed(apr_pool_t *mp);
int upgrade_v10_to_v11_needed(apr_pool_t *mp);
int upgrade_v0dot10_to_v11(apr_pool_t *mp);
int upgrade_v10_to_v11(apr_pool_t *mp);
// Copies cfg.db, state.db and stats.db of the old directory oldver ("0.10"
// or "1.0", nothing else) into a private temporary directory beside it, adds
// the remote-path columns the old state.db lacks, renames the directory to
// "1.1" and records "1.1" in "cur". The old directory is only read. On a
// failure before the rename the temporary directory is removed. 0 or 1.
int upgrade_any_to_v11(const char *oldver, apr_pool_t *mp);
// Writes name, with no line end, into appdir/cur (0600). 0 or 1.
int upgrade_update_cur_file(const char *appdir, const char *name, apr_pool_t *mp);
// Progress of a database copy (util_db_copy's callback; arg is the database
// name): logs the pages done of the page count and lets the copy go on.
int upgrade_prog(void *arg, double dltotal, double dlnow, double ultotal, double ulnow);
// Repairs the schema of a "1.1" configuration made by an earlier build, in
// place: public links, both queues' pausedcount, the version tables, the
// fixed ignore patterns; drops the old path triggers. Each step stands by
// itself; the first failing one ends the repair with 1. 0 also when there is
// no configuration directory.
int upgrade_v11_to_v11(apr_pool_t *mp);

extern const upgrade_step_fn_t UPGRADE_CFGDB_STEPS[UPGRADE_CFGDB_VERSION];
extern const upgrade_step_fn_t UPGRADE_STATEDB_STEPS[UPGRADE_STATEDB_VERSION];

int upgrade_alter_cfgdb_1(const char *cfgdir, const char *dbname, apr_pool_t *mp);
int upgrade_alter_cfgdb_2(const char *cfgdir, const char *dbname, apr_pool_t *mp);
int upgrade_alter_cfgdb_3(const char *cfgdir, const char *dbname, apr_pool_t *mp);
int upgrade_alter_cfgdb_4(const char *cfgdir, const char *dbname, apr_pool_t *mp);
int upgrade_alter_cfgdb_5(const char *cfgdir, const char *dbname, apr_pool_t *mp);
int upgrade_alter_cfgdb_6(const char *cfgdir, const char *dbname, apr_pool_t *mp);
int upgrade_alter_cfgdb_7(const char *cfgdir, const char *dbname, apr_pool_t *mp);
int upgrade_alter_cfgdb_8(const char *cfgdir, const char *dbname, apr_pool_t *mp);
int upgrade_alter_cfgdb_9(const char *cfgdir, const char *dbname, apr_pool_t *mp);
int upgrade_alter_cfgdb_10(const char *cfgdir, const char *dbname, apr_pool_t *mp);
int upgrade_alter_cfgdb_11(const char *cfgdir, const char *dbname, apr_pool_t *mp);
int upgrade_alter_cfgdb_12(const char *cfgdir, const char *dbname, apr_pool_t *mp);
int upgrade_alter_cfgdb_13(const char *cfgdir, const char *dbname, apr_pool_t *mp);
int upgrade_alter_cfgdb_14(const char *cfgdir, const char *dbname, apr_pool_t *mp);
int upgrade_alter_cfgdb_15(const char *cfgdir, const char *dbname, apr_pool_t *mp);
int upgrade_alter_cfgdb_16(const char *cfgdir, const char *dbname, apr_pool_t *mp);
int upgrade_alter_statedb_1(const char *cfgdir, const char *dbname, apr_pool_t *mp);
int upgrade_alter_statedb_2(const char *cfgdir, const char *dbname, apr_pool_t *mp);
int upgrade_alter_statedb_3(const char *cfgdir, const char *dbname, apr_pool_t *mp);
int upgrade_alter_statedb_4(const char *cfgdir, const char *dbname, apr_pool_t *mp);
