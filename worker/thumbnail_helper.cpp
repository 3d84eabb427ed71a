// The thumbnail helper sub-program (see thumbnail_helper.h).
#include "thumbnail_helper.h"

#include <apr_strings.h>
#include <apr_time.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "base/ipc.h"
#include "base/log.h"
#include "base/path.h"
#include "init.h"
#include "pipeline/pipeline.h"
#include "subprograms.h"
#include "tools_cli.h"
#include "thumbnail.h"
#include "tools.h"
#include "transfer/thumbnail.h"

// ---- the worker side: starting the helper ----

int thumbnail_helper_start(const init_t *iv, const char *const *env, apr_pool_t *mp) {
  int rv = 1;
  const char *progpath = nullptr;
  const char *argv[3] = {nullptr, nullptr, nullptr};
  // The worker program itself, by its fixed name: the helpercmd option names
  // the program the tray starts, not this one.
  CHECK_PTR(progpath = apr_pstrcat(mp, iv->installdir, "/zelvo-worker.exe", nullptr));
  argv[0] = progpath;
  CHECK_PTR(argv[1] = apr_pstrndup(mp, iv->defaults->thumbnailmakercmd, sizeof iv->defaults->thumbnailmakercmd));
  CHECK_RC(ipc_spawn_program(progpath, argv, env, THUMBNAIL_HELPER_LABEL, &HELPER_PROC_INFO, mp));
  rv = 0;
exit:
  if (rv) LOG("Failed to spawn thumbnail helper process!");
  return rv;
}

g_timeout_t G_TIMEOUT = {nullptr, 0, 0};
// The pool of the watchdog's record and thread (see main_thumbnailmaker).
static apr_pool_t *WATCHDOG_POOL = nullptr;
int64_t THUMBNAIL_WATCHDOG_LIMIT_US = 60 * APR_USEC_PER_SEC;

int init_timeout(g_timeout_t *t, apr_pool_t *mp) {
  int rv = 1;
  CHECK_APR(apr_thread_mutex_create(&t->mutex, APR_THREAD_MUTEX_DEFAULT, mp));
  t->start = apr_time_now();
  t->active = 0;
  rv = 0;
exit:
  return rv;
}

namespace {

int set_timeout(int32_t active) {
  int rv = 1;
  CHECK_APR(apr_thread_mutex_lock(G_TIMEOUT.mutex));
  if (active) G_TIMEOUT.start = apr_time_now();
  G_TIMEOUT.active = active;
  CHECK_APR(apr_thread_mutex_unlock(G_TIMEOUT.mutex));
  rv = 0;
exit:
  return rv;
}

}  // namespace

int start_timeout(void) {
  if (set_timeout(1) == 0) return 0;
  LOG("Failed to start timeout! (fatal)");
  return 1;
}

int stop_timeout(void) {
  if (set_timeout(0) == 0) return 0;
  LOG("Failed to stop timeout! (fatal)");
  return 1;
}

// Ends the process at once (_exit): the request thread may hold the
// decoder's locks, and nothing may wait on them.
void *APR_THREAD_FUNC watchdog_func(apr_thread_t *, void *) {
  for (;;) {
    if (apr_thread_mutex_lock(G_TIMEOUT.mutex) != APR_SUCCESS) {
      LOG("Watchdog thread failed, killing thumbnail helper!");
      _exit(1);
    }
    if (G_TIMEOUT.active && apr_time_now() - G_TIMEOUT.start > THUMBNAIL_WATCHDOG_LIMIT_US) {
      LOG("Thumbnail creation timeout exceeded, killing helper!");
      apr_thread_mutex_unlock(G_TIMEOUT.mutex);
      _exit(2);
    }
    if (apr_thread_mutex_unlock(G_TIMEOUT.mutex) != APR_SUCCESS) {
      LOG("Watchdog thread failed, killing thumbnail helper!");
      _exit(1);
    }
    apr_sleep(APR_USEC_PER_SEC);
  }
  return nullptr;
}

namespace {

// One thumbnail through the native filter into a buffer of its size.
int make_thumbnail(thumbnail_native_source_t *thumb, int bound, int crop, int quality, int *bufsize, char **buf,
                   apr_pool_t *mp) {
  int rv = 1;
  thumbnail_ctx_t *tctx = nullptr;
  pipeline_t *pl = nullptr;
  int32_t size = 0;
  CHECK_RC(thumbnail_native_ctx_init(&tctx, thumb, bound, crop, quality, mp));
  size = thumbnail_native_size(tctx);
  CHECK_PTR(*buf = static_cast<char *>(apr_pcalloc(mp, static_cast<apr_size_t>(size))));
  CHECK_RC(pipeline_create(&pl, mp));
  CHECK_RC(pipeline_push_filter(pl, "thumbnail_native_filter", thumbnail_native_filter_start, thumbnail_native_filter,
                                thumbnail_native_filter_end, thumbnail_native_filter_abort, tctx));
  *bufsize = size;
  CHECK_RC(pipeline_conv(pl, "1", 1, *buf, bufsize));
  pl = nullptr;
  rv = 0;
exit:
  if (pl) pipeline_abort(pl);
  return rv;
}

// A field as a string: fields from outside need not end in NUL.
int read_text_field(char **text, apr_file_t *in, apr_pool_t *mp) {
  int rv = 1;
  char *buf = nullptr;
  apr_size_t len = 0;
  CHECK_RC(ipc_file_read_next_field(&buf, &len, in, mp));
  CHECK_PTR(*text = apr_pstrndup(mp, buf, len));
  rv = 0;
exit:
  return rv;
}

}  // namespace

int handle_thumbnail_create_source(const char *filename, const global_options_t *defaults, int *smallbufsize,
                                   char **smallbuf, int *largebufsize, char **largebuf, apr_pool_t *mp) {
  int rv = 1;
  thumbnail_native_source_t *thumb = nullptr;
  CHECK_RC(thumbnail_native_create_source(&thumb, filename, mp));
  CHECK_RC(make_thumbnail(thumb, defaults->thumb2size, 0, defaults->thumb2quality, largebufsize, largebuf, mp));
  CHECK_RC(make_thumbnail(thumb, defaults->thumb1size, 1, defaults->thumb1quality, smallbufsize, smallbuf, mp));
  rv = 0;
exit:
  if (thumb) thumbnail_native_free_source(thumb, mp);
  return rv;
}

int read_thumbnails_loop(apr_file_t *in, apr_file_t *out, const global_options_t *defaults, apr_pool_t *mp) {
  int ret = 0, ended = 0;
  apr_pool_t *sub = nullptr;
  const char *logs = nullptr;
  LOG("sharedfolder = %s", defaults->sharedfolder);
  CHECK_APR(apr_pool_create(&sub, mp));
  // Relative names in requests are paths inside the sync folder, made whole
  // here: the working folder is the log folder, so that nothing a decoder or
  // a crash writes there lands in the sync folder.
  CHECK_RC(path_sys_log_dir(&logs, mp));
  if ((ret = chdir(logs)) != 0) {
    LOG_ERRSTR("(%s) failed, ret=%d", "chdir(logs)", ret);
    goto exit;
  }
  for (;;) {
    char *cmd = nullptr, *filename = nullptr, *smallbuf = nullptr, *largebuf = nullptr;
    int smallbufsize = 0, largebufsize = 0;
    char first = 0;
    // The worker ends the helper by closing the pipe between two requests:
    // that end is no failure and logs none.
    apr_status_t st = apr_file_getc(&first, in);
    if (APR_STATUS_IS_EOF(st)) {
      ended = 1;
      goto exit;
    }
    CHECK_APR(st);
    CHECK_APR(apr_file_ungetc(first, in));
    CHECK_RC(read_text_field(&cmd, in, sub));
    CHECK_RC(start_timeout());
    LOG_IF(VERBOSE_THUMBCMD, "Received command %s", cmd);
    if (apr_strnatcasecmp(cmd, THUMBNAIL_CREATE_SOURCE) != 0) {
      // Not answered: the next field is read as the next command.
      LOG("Unsupported operation %s!", cmd);
    } else {
      CHECK_RC(read_text_field(&filename, in, sub));
      if (filename[0] != '/')
        CHECK_PTR(filename = apr_pstrcat(sub, defaults->sharedfolder, "/", filename, nullptr));
      if (handle_thumbnail_create_source(filename, defaults, &smallbufsize, &smallbuf, &largebufsize, &largebuf,
                                         sub) != 0) {
        CHECK_RC(ipc_file_write_next_field(IPC_FUNC_CALL_FAILURE, sizeof IPC_FUNC_CALL_FAILURE, out, sub));
        LOG_IF(VERBOSE_THUMBCMD, "%s failed!", cmd);
      } else {
        CHECK_RC(ipc_file_write_next_field(IPC_FUNC_CALL_SUCCESS, sizeof IPC_FUNC_CALL_SUCCESS, out, sub));
        CHECK_RC(ipc_file_write_next_field(largebuf, static_cast<apr_size_t>(largebufsize), out, sub));
        CHECK_RC(ipc_file_write_next_field(smallbuf, static_cast<apr_size_t>(smallbufsize), out, sub));
      }
    }
    CHECK_RC(stop_timeout());
    LOG_IF(VERBOSE_THUMBCMD, "Call to %s finished!", cmd);
    apr_pool_clear(sub);
  }
exit:
  if (sub) apr_pool_destroy(sub);
  return ended ? 0 : 1;
}

// The helper's address space is bounded, so that a decoder that goes wrong
// despite the checks before decoding fails its allocations (and the helper
// ends) instead of taking the machine's memory: what is mapped once the
// helper is ready, plus room for one picture within the decoding budget and
// its thumbnails. A sanitizer maps terabytes of shadow memory: no bound there.
static void thumbnail_helper_limit_memory(void) {
#ifndef ZELVO_SANITIZED
  long long mapped_kib = -1;
  if (FILE *f = fopen("/proc/self/status", "re")) {
    char line[256];
    while (fgets(line, sizeof line, f))
      if (sscanf(line, "VmSize: %lld kB", &mapped_kib) == 1) break;
    fclose(f);
  }
  if (mapped_kib < 0) {
    LOG("cannot read the helper's address space size: not bounded");
    return;
  }
  struct rlimit lim;
  lim.rlim_cur = lim.rlim_max = static_cast<rlim_t>(mapped_kib) * 1024 + THUMBNAIL_HELPER_AS_ROOM;
  if (setrlimit(RLIMIT_AS, &lim) != 0)
    LOG_ERRSTR("(%s) failed", "setrlimit(RLIMIT_AS, &lim)");
  else
    LOG_IF(VERBOSE_THUMBCMD, "address space bounded to %lld MB", static_cast<long long>(lim.rlim_cur >> 20));
#endif
}

int main_thumbnailmaker(int argc, char **argv, char **env) {
  init_t iv;
  apr_pool_t *mp = nullptr;
  apr_file_t *in = nullptr, *out = nullptr;
  apr_thread_t *watchdog = nullptr;
  int rc = 1;
  int ended = 0;
  tool_cli_args_t args;
  const int cli = tool_cli_check("zelvo-thumbnailmaker.exe", argc, argv, &args);
  if (cli >= 0) return cli;
  if (tool_start(argc, argv, env, "init(argc, argv, env, 0, NULL, &iv, &mp)", &iv, &mp) != 0) return 1;
  if (iv.defaults->isready != 1) {
    LOG("cfg database has not been initialized");
    goto exit;
  }
  // A worker that died makes the next answer's write fail, not kill us.
  signal(SIGPIPE, SIG_IGN);
  CHECK_APR(apr_file_open_stdin(&in, mp));
  CHECK_APR(apr_file_open_stdout(&out, mp));
  // The watchdog never stops: its record and thread live in a pool of their
  // own that outlasts the engine's end below.
  CHECK_APR(apr_pool_create_unmanaged_ex(&WATCHDOG_POOL, nullptr, nullptr));
  CHECK_RC(init_timeout(&G_TIMEOUT, WATCHDOG_POOL));
  CHECK_APR(apr_thread_create(&watchdog, nullptr, watchdog_func, nullptr, WATCHDOG_POOL));
  thumbnail_helper_limit_memory();
  rc = read_thumbnails_loop(in, out, iv.defaults, mp);
  if (rc == 0) {
    ended = 1;
    LOG("requests ended: the sync worker closed the pipe");
  } else {
    LOG("%s failed (0x%x)", "read_thumbnails_loop(in, out, iv.defaults, mp)", rc);
    // A request cut short leaves nothing for the watchdog to end.
    stop_timeout();
  }
exit:
  // The databases and handles close before the process ends.
  init_end();
  return ended ? 0 : 1;
}
