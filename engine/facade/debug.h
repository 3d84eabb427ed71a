// The debug report: the client's logs, its crash reports, process
// information and on demand a copy of state.db, compressed with gzip into a
// private folder of the temporary directory and uploaded with the command
// "debugdump". The tray program starts a report through
// guiutil_send_debug_info; the refresh helper calls the stages itself.
//
// The stages share one send list: an array of const char * paths (made by
// the caller, room for 100), filled in this order: logs, crash reports, the
// database. The compressed files of one list live in one private folder
// ("zelvo-debug-XXXXXX", 0700) that the first stage makes; debug_cleanup
// removes it, and so does the destruction of the list's pool.
//
// Progress callbacks have libcurl's progress form (data and four doubles);
// any answer but 0 stops the stage that asked. Before each stage the
// callback gets a stage code as its first double (the others 0):
// DEBUG_STAGE_*. The file stages report (0, 0, files, index of the next).
#pragma once

#include <apr_pools.h>
#include <apr_tables.h>
#include <curl/curl.h>

#include "base/opt_record.h"

struct state_t;

#define DEBUG_STAGE_ZIP_LOGS -2
#define DEBUG_STAGE_ZIP_CRASHES -7
#define DEBUG_STAGE_DUMP_DB -3
#define DEBUG_STAGE_ZIP_DB -4
#define DEBUG_STAGE_SEND -5

// In the log directory: the time of the last successful upload, in
// microseconds ("%lld\n"). Only its modification time is read: crash
// reports modified at or after it are unsent.
#define DEBUG_SEND_TIMESTAMP_FILE "debugsent.timestamp.txt"
// Files above this size are left out of a report.
#define DEBUG_MAX_ZIP_SIZE 100000000LL
// Process information and the selective-sync dump, in the log directory.
#define DEBUG_PROC1_NAME "proc1.log"
#define DEBUG_PROC2_NAME "proc2.log"
#define DEBUG_SELSYNC_NAME "selsync_paths.log"

// Always 0: the callback of callers that never stop a report.
int debug_default_progress(void *data, double dltotal, double dlnow, double ultotal, double ulnow);

// "proc1.log" (top, two rounds) and "proc2.log" (the process list, then
// /etc/os-release and the kernel's uname) in the log directory. Programs run
// directly, never through a shell, each at most 10 s; a missing one is
// logged and skipped. 0; 1 when the log directory or a path cannot be made.
int debug_capture_procinfo(apr_pool_t *mp);
// "selsync_paths.log": every path selective sync leaves out, blurred, one a
// line. 0 or 1.
int debug_dump_selsync_data(const global_options_t *g, apr_pool_t *mp);
// The log directory's "*.log*" files (this process's log rotated first).
// 0; 1 on failure; 2 when stopped.
int debug_zip_logs(apr_array_header_t *sendlist, curl_progress_callback cb, void *data, apr_pool_t *mp);
// The unsent crash reports. 0; 1 on failure; 2 when stopped.
int debug_zip_crashes(apr_array_header_t *sendlist, curl_progress_callback cb, void *data, apr_pool_t *mp);
// Compresses each of paths (names: their base names) into dstdir as
// name + ".gz" and appends it to sendlist; files above DEBUG_MAX_ZIP_SIZE
// are left out. The first failure ends the stage. 0; 1; 2 when stopped.
int debug_zip_files(apr_array_header_t *sendlist, const char *dstdir, apr_array_header_t *paths,
                    apr_array_header_t *names, curl_progress_callback cb, void *data, apr_pool_t *mp);
// The unsent "zelvo-*.crash" files of the folders "CrashReporter" and
// "DiagnosticReports" of the user's Logs folder (new arrays of paths and
// names). 0 or 1.
int debug_locate_osx_crashes(apr_array_header_t **paths, apr_array_header_t **names, apr_pool_t *mp);
// The number of unsent crash reports; 0 when they cannot be listed.
int debug_num_unsent_crashes(apr_pool_t *mp);
// Keeps the entries (names may be NULL) whose file exists and was modified
// at or after the time-stamp file (every existing one when it is missing).
// 0; 1 on a count mismatch or a failed test.
int debug_exclude_already_sent(apr_array_header_t *paths, apr_array_header_t *names, apr_pool_t *mp);
// A consistent copy of state.db, compressed as "state.db.gz"; the copy is
// removed once compressed. 0; 1; 2 when stopped.
int debug_zip_database(apr_array_header_t *sendlist, state_t *s, curl_progress_callback cb, void *data,
                       apr_pool_t *mp);
// Uploads the list with the base names in the part "json"; on success the
// time-stamp file is renewed. 0; 1; 2 when stopped.
int debug_send_files(const global_options_t *g, apr_array_header_t *sendlist, curl_progress_callback cb,
                     void *data, apr_pool_t *mp);
// Removes the list's files (but "*-*-*-*-*.zip" crash archives, sent from
// where they lie) and its private folder. Always 0.
int debug_cleanup(apr_array_header_t *sendlist, void *unused1, void *unused2, apr_pool_t *mp);
// Every "*.log*" file of the log directory, each as its name, two line
// feeds, its first 2,999,999 bytes and two line feeds, into the named file
// on the Desktop (0600). Nothing calls it. 0 or 1.
int debug_concat_logs_to_desktop(const char *filename, apr_pool_t *mp);
// The unsent "*-*-*-*-*.zip" crash archives of the log directory's
// "crashes/<program>" folders, newest first. Nothing here writes them.
int debug_locate_win_crashes(apr_array_header_t **paths, apr_array_header_t **names, apr_pool_t *mp);
