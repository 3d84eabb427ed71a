// The program directory, the configuration directory with its template
// databases, and the CA bundle: what every program needs before it can open
// anything.
#pragma once

#include <apr_pools.h>

#define UTIL_CAINFO_MAX 1024

// Path of cfg.db in the configuration directory; "NOT-YET-SET" until
// start-up locates it.
extern const char *DEFAULT_CFGDB;
// Path of the CA bundle, filled by start-up.
extern char DEFAULT_CAINFO[UTIL_CAINFO_MAX];

// The directory of the program path argv0 (no trailing '/'). A relative path
// is taken from the current directory; a bare name (found through PATH) is
// resolved through /proc/self/exe.
int util_get_exedir(const char **dir, const char *argv0, apr_pool_t *mp);
// The path of cfg.db; creates the configuration directory from the templates
// when there is none. makefreshcfg sets an existing one aside first
// ("<dir>-defunct-<unix time>").
int util_locate_cfgdb(const char **cfgdb, int makefreshcfg, apr_pool_t *mp);
// Creates the configuration directory from the templates in the resource
// directory, records its name in the application directory's "cur" and
// returns the path of its cfg.db.
int util_init_cfgdir(const char **cfgdb, apr_pool_t *mp);
// Removes the settings files (databases, journals, locks, backups, markers)
// of the current configuration directory; directories stay.
int util_purge_curr_settings(apr_pool_t *mp);
// The CA bundle: ZELVO_CAINFO when set, else Resources/cacert.pem, else
// cacert.pem beside the program. On failure *cainfo is NULL.
int util_locate_cainfo(const char **cainfo, apr_pool_t *mp);
// What is said of a cfg.db (%s, its path) that is there but is no file (a
// folder, a device): nothing at start creates, replaces or removes it.
#define UTIL_CFGDB_NOT_A_FILE \
  "the configuration `%s` is not a file; it is left as it is (move it away to set the account up again)"
// After a failed start: one plain sentence on what is wrong with the
// configuration directory or its cfg.db (a directory that cannot be written,
// a cfg.db that is no file or cannot be read, or one SQLite finds damaged:
// not a database, cut short, pages of garbage), into buf; 0 when one was
// found, 1 when nothing there is seen to be wrong (buf then empty). Touches
// nothing: cfg.db is read through a read-only connection.
int util_cfgdir_problem(char *buf, size_t len, apr_pool_t *mp);
