// Migrations and recovery of the configuration directory's databases:
// cfg.db, state.db and stats.db are restored from a backup or their template
// when corrupt, marked corrupt or missing their version table, and cfg.db and
// state.db are brought to the current schema by numbered steps.
#pragma once

#include <apr_pools.h>
#include <sqlite3.h>

#define UPGRADE_CFGDB_VERSION 15
#define UPGRADE_STATEDB_VERSION 4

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
int upgrade_restore_cfgdb_backup_if_corrupt(apr_pool_t *mp);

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
int upgrade_alter_statedb_1(const char *cfgdir, const char *dbname, apr_pool_t *mp);
int upgrade_alter_statedb_2(const char *cfgdir, const char *dbname, apr_pool_t *mp);
int upgrade_alter_statedb_3(const char *cfgdir, const char *dbname, apr_pool_t *mp);
int upgrade_alter_statedb_4(const char *cfgdir, const char *dbname, apr_pool_t *mp);
