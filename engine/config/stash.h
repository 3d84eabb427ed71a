// Settings stashes: the preferences and the selective-sync lists of cfg.db
// saved into "<seconds>.stash" directories of the application directory, so
// that they survive a reinstallation or a fresh configuration; and the check
// of the sync folder recorded in the newest stash against the one of the
// newest set-aside ("defunct") configuration.
#pragma once

#include <apr_pools.h>
#include <apr_tables.h>

#include <cstddef>

#include "config/opt.h"

#define STASH_EXT ".stash"
#define STASH_TMP_EXT ".tmp"
// Largest files the readers accept (each including the terminating NUL).
#define STASH_PREF_MAX 4096
#define STASH_LIST_MAX 2000000
#define STASH_SYNCFOLDER_MAX 2048
// Longest value the sync folder and in-use reads take from a cfg.db.
#define STASH_DBVAL_MAX 1000

// Path of a stash directory for the current second (not created).
int upgrade_choose_new_stash_dir(const char **dir, apr_pool_t *mp);
// Path of the newest stash directory, or NULL when there is none (both 0).
// When list is given, the full path of every stash is appended to it
// (const char *), in directory order.
int upgrade_choose_latest_stash_dir(const char **dir, apr_array_header_t *list, apr_pool_t *mp);

// One stash file: key names the file in dir. Writing creates it exclusively
// (0600). Reading fails when the file and its NUL do not fit into size.
int upgrade_save_pair(const char *dir, const char *key, const char *value, size_t length, apr_pool_t *mp);
int upgrade_fetch_pair(const char *dir, const char *key, char *buffer, size_t size, apr_pool_t *mp);

// Every prefs row and both selective-sync lists into a new stash directory.
int upgrade_export_core_settings(opt_t *options, apr_pool_t *mp);
// The preserved rows and the selective-sync lists of a stash (the newest when
// dir is NULL) into cfg.db; stamps "updatetime".
int upgrade_import_core_settings(opt_t *options, const char *dir, apr_pool_t *mp);
// Removes activity.db*, cfg.db* and stats.db* from the configuration
// directory; state.db and its companions stay.
int upgrade_purge_curr_settings(apr_pool_t *mp);

// Newest "<name>-defunct-<ten digits>" directory; 1 when there is none.
int upgrade_choose_latest_defunct_dir(const char **dir, apr_pool_t *mp);
// Whether the cfg.db in dir belonged to a configuration in use: its "isready"
// is exactly "1". On failure inuse is left alone.
int upgrade_db_inuse(const char *dir, int *inuse, apr_pool_t *mp);
// Compares the sync folder of the newest stash with that of the newest
// defunct cfg.db. consistent is 1 or 0; each path is empty when not found.
// When they differ and the defunct configuration was in use, the stash takes
// the defunct value.
int upgrade_check_syncfolder_consistency(int *consistent, const char **stashedpath, const char **defunctpath,
                                         apr_pool_t *mp);
