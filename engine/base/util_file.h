// Files and directories: opening, removing, renaming across file systems,
// copying, listing, whole-file writes and reads, disk space and CPU time.
//
// What every caller can rely on:
// - A whole-file write or a move across file systems never leaves a short
//   target: the bytes go to a private (0600) temporary file beside the
//   target, which replaces it in one rename. On failure the temporary file
//   is removed and an existing target stays as it was; the source of a
//   failed move is kept.
// - Such a write is durable: the temporary file is flushed to disk before
//   the rename and its directory after it, so a crash or power loss leaves
//   the old file or the new one, never an empty or torn one. A user's file
//   that replaces another takes the mode of the one it replaces.
// - Removal never changes the removed entry's own permissions, and a missing
//   path counts as removed.
// - Every lock file of the system is locked through util_file_flock.
// - A status result is 0, or 1 after the failure was logged, unless its line
//   says otherwise.
#pragma once

#include <apr_file_io.h>
#include <apr_pools.h>
#include <apr_tables.h>
#include <apr_time.h>
#include <cstdint>

// Read, write, create, binary.
#define UTIL_FILE_OPEN_DEFAULT (APR_FOPEN_READ | APR_FOPEN_WRITE | APR_FOPEN_CREATE | APR_FOPEN_BINARY)

// Opening. A failed open returns the APR status itself (ENOENT, ENOTDIR, ...).
int util_file_open(apr_file_t **file, const char *path, apr_int32_t flags, apr_fileperms_t perms, apr_pool_t *mp);
int util_dir_open(apr_dir_t **dir, const char *path, apr_pool_t *mp);
int util_chdir(const char *dir);

// Whole-file lock of the system's lock files: flock(2) on the file's own
// descriptor (op: LOCK_EX, LOCK_SH, LOCK_UN, optionally | LOCK_NB), retried
// when a signal interrupts the wait. Every lock file of the system goes through
// here: APR's file lock uses fcntl records on this platform, which flock does
// not exclude and which any close of the file drops. The lock belongs to the
// open file description, so threads sharing a descriptor share the lock.
// 0 locked or unlocked; 1 failure with errno kept (EWOULDBLOCK under LOCK_NB
// when another holder has it). Logs nothing: callers name the file.
int util_file_flock(apr_file_t *file, int op);

// Removing. A missing path counts as removed. A read-only entry is removed
// without touching its own permissions.
int util_file_remove(const char *path, apr_pool_t *mp);
int util_dir_remove(const char *path, apr_pool_t *mp);
int util_file_is_special_osfile(int *isspecial, const char *file, apr_pool_t *mp);

// Copying, linking, renaming (across file systems: copy, then remove).
int util_simple_file_copy(const char *from, const char *to, apr_pool_t *mp);
int util_hardlink(const char *from, const char *to, apr_pool_t *mp);
int util_file_link(const char *from, const char *to, apr_pool_t *mp);
int util_rename(const char *from, const char *to, apr_pool_t *mp);
// Renames from to to only when no entry named to exists, never replacing
// one: renameat2 with RENAME_NOREPLACE. Where the file system refuses that
// flag (logged once per process), a check, then a move that cannot replace
// either (a hard link and the removal of the old name; for a directory, the
// new name claimed by mkdir first). 0 renamed; 2 an entry named to exists
// (not logged: the caller says what it was doing); 1 any other failure
// (logged), from left as it was.
int util_rename_noreplace(const char *from, const char *to, apr_pool_t *mp);
// Test seams of util_rename_noreplace: force the fallback, and a call (may
// be null) between its check and its move.
extern int UTIL_RENAME_TEST_FALLBACK;
extern void (*UTIL_RENAME_TEST_HOOK)(const char *from, const char *to);

// Listing.
int util_get_num_files_in_dir(const char *path, int *count, apr_pool_t *mp);
int util_glob_dir(apr_array_header_t **names, apr_array_header_t **paths, const char *dirpath, const char *pattern,
                  apr_pool_t *mp);
int util_dir_isempty(const char *path, int *empty, const char *patterns, apr_pool_t *mp);

// Durable replacement: *fd, open on tmpfile beside target, is flushed and
// closed (*fd becomes null), renamed over target, and the directory
// flushed. With keepmode the new file first takes the mode of the file it
// replaces (a user's file); without, it stays private (the engine's own
// files). On failure tmpfile is left for the caller to remove.
int util_file_commit(apr_file_t **fd, const char *tmpfile, const char *target, int keepmode, apr_pool_t *mp);
// Flushes a file, or a directory's entries, to disk by name.
int util_path_sync(const char *path);
// Flushes the directory that holds path.
int util_parent_sync(const char *path, apr_pool_t *mp);

// Whole files, replaced through a temporary file and a rename, durably.
// buflen -1 means strlen(buf).
int util_write_file(const char *filename, const void *buf, apr_ssize_t buflen, apr_pool_t *mp);
// The same for a user's file (in the sync folder): a replaced file keeps its
// mode, a new one is private.
int util_write_user_file(const char *filename, const void *buf, apr_ssize_t buflen, apr_pool_t *mp);
int util_write_null_separated_file(const char *filename, const apr_array_header_t *arr, apr_pool_t *mp);
// Whole files as one durable batch: each written to a temporary file beside
// its target; then one flush for all of them (the file's own for a single
// file, else one flush of each file system they are on); then each renamed
// over its target and each of their directories flushed once. A crash
// leaves every target old (or absent) or new, never torn or empty; once it
// returns 0, all are on disk. A failing write stops there: the files before
// it are committed as above and the call returns 1.
int util_write_files(int count, const char *const *filenames, const void *const *bufs, const apr_size_t *lens,
                     apr_pool_t *mp);
// Flushes issued by util_write_files since the process started (fsync and
// syncfs calls); for tests and benchmarks.
int64_t util_write_files_flushes(void);
// Removes the temporary files the writes above leave behind when the process
// dies between creating and renaming one: regular files of dir named base
// followed by exactly six letters or digits, last written at least minage
// ago (0: any age). Other entries, links included, stay. *removed (may be
// null) counts what went. 0; 1 when dir cannot be read.
int util_remove_write_leftovers(const char *dir, const char *base, apr_interval_time_t minage, int *removed,
                                apr_pool_t *mp);
int util_read_file(const char *filename, void *buf, apr_size_t bufsize, apr_size_t *len, int terminate,
                   apr_pool_t *mp);

// Volume and process. The disk-space answer is cached for the process for
// up to ten seconds, whatever the path.
int util_disk_space(const char *path, int64_t *avail, int64_t *used, apr_pool_t *mp);
// Makes the cached disk-space answer older by usec (for tests).
void util_disk_space_age_cache(apr_interval_time_t usec);
double util_cpu_time(void);
int util_is_host_xp(void);
int util_is_host_64bit(void);
