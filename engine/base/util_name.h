// Names and path strings: NFC, case-blind comparison through Unicode case
// folding, sorts, pattern and directory-list searches, path splitting and
// joining, file-name rules and conflict names.
#pragma once

#include <apr_pools.h>
#include <apr_tables.h>
#include <cstddef>

// Flags of util_qsort_str_array.
#define UTIL_SORT_NOCASE 1
#define UTIL_SORT_REVERSE 2

// Orders of util_qsort_path_array.
#define UTIL_MTIME_ASC 2
#define UTIL_MTIME_DESC 4

// Names and normal forms. Comparisons fold case (full folding, no
// normalisation); text that is not UTF-8 falls back to ASCII case-blindness.
int util_utf8_strcasecmp(const char *a, const char *b);
int util_utf8_strncasecmp(const char *a, const char *b, size_t n);
int util_utf8_normalize(const char **norm, const char *name, apr_pool_t *mp);
int util_utf8_normalize_array(apr_array_header_t *arr, apr_pool_t *mp);
int util_is_utf8_normalized(const char *name);
// 1 when name is valid UTF-8 (in any normal form), else 0. Logs nothing.
int util_is_utf8(const char *name);
// The key util_utf8_strcasecmp compares (the case-folded name), in mp, for
// callers that compare one name many times. 0; 1 when name is not UTF-8
// (*folded is then NULL).
int util_utf8_casefold(const char **folded, const char *name, apr_pool_t *mp);

// Sorting of arrays of char*.
int util_qsort_str_array(apr_array_header_t *arr, int flags);
int util_cmpstringp(const void *a, const void *b);
int util_casecmpstringp(const void *a, const void *b);
int util_qsort_path_array(apr_array_header_t *arr, int order);
int util_cmp_mtime_asc(const void *a, const void *b);
int util_cmp_mtime_desc(const void *a, const void *b);

// Searches. Pattern and path lists are NUL-separated texts ended by an empty
// text; directory lists hold entries that end with "/".
const char *util_search_patterns(const char *patterns, const char *name);
int util_path_is_below(const char *path, const char *dirs);
int util_path_is_above(const char *path, const char *paths);
int util_search_cmdline(const char **value, const char *const *argv, int argc, const char *name, apr_pool_t *mp);

// Paths.
int util_split_path(const char **parent, const char **base, const char *path, apr_pool_t *mp);
int util_dirname(const char **dir, const char *path, apr_pool_t *mp);
int util_path_concat(char *buf, size_t bufsize, const char *dir, const char *name);
int util_parent_path(const char **parent, const char *path, apr_pool_t *mp);
int util_issubdir(const char *path, const char *dir);
int util_issamepath(const char *a, const char *b);
int util_mountpoint(const char **mountpoint, const char *path, apr_pool_t *mp);
// Windows path forms do not exist here: both log and return 1.
int util_path_winpath(const char **winpath, const char *path, apr_pool_t *mp);
int util_path_8dot3(const char **shortpath, const char *path, apr_pool_t *mp);

// Conflict names: try 0 is the name itself, 1..99 carry the number, 100 and
// more the local time of day as HHMMSS. extra may be NULL.
int util_suggest_altname(const char **altname, const char *filename, int i, const char *conflictext,
                         const char *extra, apr_pool_t *mp);
// Renames dirname/filename aside to the first free conflict name built from
// newfilename (filename when NULL) and touches its modification time. The
// rename never replaces an entry: a name taken after the check moves on to
// the next try. The _to form also gives the new path (may be NULL).
int util_rename_conflict(const char *dirname, const char *filename, const char *newfilename,
                         const char *conflictext, const char *extra, apr_pool_t *mp);
int util_rename_conflict_to(const char *dirname, const char *filename, const char *newfilename,
                            const char *conflictext, const char *extra, const char **newpath, apr_pool_t *mp);
// Test seam: called (when set) between the check of a free name and the rename.
extern void (*UTIL_RENAME_CONFLICT_TEST_HOOK)(const char *altpath);
// Proposes a name other file systems accept; never renames anything.
int util_filename_acceptable(const char *label, const char *path, int *ok, const char **newpath, apr_pool_t *mp);
