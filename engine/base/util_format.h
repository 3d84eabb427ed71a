// Small formats and checks: the folder info file, gzip copies, Unicode
// signatures, the system version number, and checks and copies of SQLite
// database files.
#pragma once

#include <apr_pools.h>
#include <curl/curl.h>

#include <cstddef>
#include <cstdint>

// Progress callbacks have libcurl's shape: (arg, dltotal, dlnow, ultotal,
// ulnow); these operations report (arg, 0, 0, whole, done). A non-zero answer
// aborts.

// The share id recorded in dir/name: 0 when the file is missing or not JSON,
// -1 when it holds no numeric "shareid". Always returns 0.
int util_parse_infofile(const char *dir, const char *name, int64_t *shareid, apr_pool_t *mp);
// Makes dir/name hold exactly {"shareid":N}; an unchanged file is not written.
int util_update_infofile(const char *dir, const char *name, int64_t shareid, apr_pool_t *mp);
// gzip of file src into dst: 0, 1 on failure, 2 when the callback aborted;
// dst is removed on failure and abort.
int util_zip_file(const char *src, const char *dst, curl_progress_callback progress, void *arg, apr_pool_t *mp);

// *siglen = length of the Unicode signature (byte-order mark) at the start of
// text, 0 for none; len 0 means the NUL-terminated length. 1 when siglen is NULL.
int util_detect_unicode_sig(const char *text, size_t len, int *siglen);
// A pool copy of src without its signature; srclen 0 means the NUL-terminated length.
int util_strip_bom(const char **bomfreestr, const char *src, size_t srclen, apr_pool_t *mp);

// *corrupt = 1 when the database fails the integrity check or cannot be
// opened, 0 when it passes or does not exist. 1 when the existence test fails
// or the database is busy (locked by another holder): no answer, *corrupt 0.
int util_db_is_corrupt(const char *dbname, int *corrupt, apr_pool_t *mp);
int util_db_corrupt_callback(void *corrupt, int count, char **values, char **names);
// *corrupt = 1 when the file exists and its schema cannot be read; 1 with
// *corrupt 0 when the database is busy.
int util_db_quick_corrupt_check(const char *dbname, int *corrupt, apr_pool_t *mp);
// *has = 1 when the file exists and has a table dbversion.
int util_db_has_dbversion(const char *dbname, int *has, apr_pool_t *mp);
// Copies an existing database into dstpath with SQLite's online backup,
// 1000 pages per step, reporting (page count, pages done) between steps.
int util_db_copy(const char *srcpath, const char *dstpath, curl_progress_callback progress, void *arg,
                 apr_pool_t *mp);
