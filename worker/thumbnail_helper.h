// The thumbnail helper: the worker program's sub-program
// "zelvo-thumbnailmaker.exe", started once by the sync worker with pipes on
// its standard input and output (transfer/thumbnail.h is the other end).
//
// What holds:
// - Requests are handled one at a time, each in a pool of its own that is
//   cleared afterwards. A file that cannot be made into thumbnails is
//   answered "1" and the helper serves the next request; an unknown command
//   is logged and answered by nothing.
// - A request running longer than the watchdog's limit (60 s) ends the
//   process with exit status 2: the request thread may be stuck inside the
//   decoder holding its locks, so nothing else is attempted. Idle time
//   between requests never counts.
// - End of input (the worker closed the pipe or died), a bad field or a
//   failed write ends the process with exit status 1.
// - Its address space is bounded (RLIMIT_AS, but for sanitizer builds): a
//   decoder that runs away fails its allocations and ends the helper, and
//   the worker goes on without thumbnails.
#pragma once

#include <apr_file_io.h>
#include <apr_pools.h>
#include <apr_thread_mutex.h>
#include <apr_thread_proc.h>

#include <cstdint>

#include "config/opt.h"
#include "init.h"

// The watchdog's record: start and active are guarded by mutex.
struct g_timeout_t {
  apr_thread_mutex_t *mutex;
  int64_t start;   // microseconds since the epoch, of the current request
  int32_t active;  // 1 while a request is handled
};
extern g_timeout_t G_TIMEOUT;
// How long one request may run, in microseconds; tests shorten it.
extern int64_t THUMBNAIL_WATCHDOG_LIMIT_US;
// Address space the helper may map beyond what it has mapped when it is
// ready for requests: a few times the decoding budget of one picture.
#define THUMBNAIL_HELPER_AS_ROOM (768LL * 1024 * 1024)

// Starts the helper for the sync worker: INSTALL_DIR/zelvo-worker.exe with
// the thumbnailmakercmd option as its argument, through ipc_spawn_program,
// as HELPER_PROC_INFO (transfer/thumbnail.h). Once per process.
int thumbnail_helper_start(const init_t *iv, const char *const *env, apr_pool_t *mp);

int init_timeout(g_timeout_t *t, apr_pool_t *mp);
int start_timeout(void);
int stop_timeout(void);
// Looks once a second; never returns.
void *APR_THREAD_FUNC watchdog_func(apr_thread_t *thread, void *data);

// Serves requests from in, answers on out; a relative name is taken inside
// the sync folder, and the working directory is the log folder. Returns 0
// when in ends between two requests (the sync worker closed the pipe), 1 on
// any other end.
int read_thumbnails_loop(apr_file_t *in, apr_file_t *out, const global_options_t *defaults, apr_pool_t *mp);
// Both thumbnails of filename: the large one (thumb2size, thumb2quality)
// first, then the small one (thumb1size, thumb1quality).
int handle_thumbnail_create_source(const char *filename, const global_options_t *defaults, int *smallbufsize,
                                   char **smallbuf, int *largebufsize, char **largebuf, apr_pool_t *mp);
