// The refresh helper "zelvo-refresh.exe": rounds a few minutes apart that
// report the client's state to the service and take back settings, the
// latest version, report requests and history resets; between rounds it
// keeps the progress block's automatic-proxy cache current.
#pragma once

#include <apr_pools.h>

#include <cstdint>

#include "init.h"

// One round: 0 when every guarded step succeeded, 1 at the first that failed.
int main_zelvo_refresh_run(init_t *iv, CURL *curl, apr_pool_t *mp);

// The members the refresh request carries when logtoserver is on: the bare
// JSON number 0 or 1, and the two arrays of blurred paths ("[]" when their
// source fails).
const char *get_icloud_status_json(apr_pool_t *mp);
const char *get_stalled_paths_json(apr_pool_t *mp);
const char *get_selsync_paths_json(apr_pool_t *mp);
// A run of NUL-terminated strings ended by an empty one, each blurred, as an
// unformatted JSON array; "[]" when it cannot be made.
const char *paths_to_json_arr(const char *list, apr_pool_t *mp);

// The version named by the first line of the Desktop version file, or NULL:
// at most 49 bytes read, leading blanks skipped, cut at the first CR, LF or
// blank; only a version name (1-63 of [0-9A-Za-z._-], no "..") passes.
const char *refresh_read_version_file(const char *path, apr_pool_t *mp);

// One automatic-proxy step: the task host directly, else through the
// guessed system proxy; the cache gets "" or the proxy that worked.
void guess_and_set_global_autoproxy(void);

// A history position a round could not store (the worker kept running);
// -1 when none waits. The next round stores it before its refresh call.
extern int64_t REFRESH_PENDING_HISTID;
// Rounds with an existing sync folder so far; every tenth trims the cache.
extern int32_t REFRESH_CLEARCACHECOUNTER;
