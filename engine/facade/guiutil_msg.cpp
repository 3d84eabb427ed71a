// The tray program's inbox (the message file) and the request files that
// cross process borders through the facade: the copy-to-vault request and
// the excluded-items file. The files live in the private log directory, so
// only the user can drive the tray program through them.
#include <apr_strings.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "base/log.h"
#include "base/path.h"
#include "base/util.h"
#include "base/util_file.h"
#include "base/opt_record.h"
#include "facade/guiutil.h"
#include "put/vault.h"

void (*GUIUTIL_TAKE_MSG_HOOK)(void) = nullptr;

// ---- writing a message ----

int guiutil_sendmsg_taskbar(const char *msg) {
  int rv = 1;
  opt_t *opt = nullptr;
  apr_pool_t *mp = nullptr;
  const char *baseurl = nullptr;
  CHECK_RC(guiutil_begin(&opt, &mp, &baseurl));
  rv = _guiutil_sendmsg_taskbar(OPT, msg, mp);
exit:
  guiutil_end(opt, mp);
  return rv;
}

// ---- taking a message ----

// Moves the message file to a private name beside it: a writer's later
// rename makes a new message file instead of one that this take deletes
// unread. 0 moved; 2 the file went away meanwhile; 1 failure.
static int guiutil_move_msg_aside(const char **taken, const char *msgfile, apr_pool_t *mp) {
  char *name = apr_pstrcat(mp, msgfile, ".takingXXXXXX", nullptr);
  int fd = mkstemp(name);
  if (fd < 0) {
    LOG_ERRSTR("mkstemp `%s` failed", name);
    return 1;
  }
  close(fd);
  if (rename(msgfile, name) != 0) {
    int err = errno;
    unlink(name);
    if (err == ENOENT) return 2;
    errno = err;
    LOG_ERRSTR("rename `%s` to `%s` failed", msgfile, name);
    return 1;
  }
  *taken = name;
  return 0;
}

static void guiutil_trim_right(char *buf) {
  size_t n = strlen(buf);
  while (n > 0 && strchr(" \t\n\v\f\r", buf[n - 1])) buf[--n] = '\0';
}

int guiutil_last_shell_msg(char *buf, int buflen) {
  int rv = 1, exists = 0, moved = 0;
  apr_pool_t *mp = nullptr;
  const char *msgfile = nullptr, *taken = nullptr;
  apr_finfo_t finfo;
  if (!buf || buflen < 1) {
    LOG("no buffer for the message");
    return 1;
  }
  buf[0] = '\0';
  CHECK_APR(apr_pool_create(&mp, nullptr));
  CHECK_PTR(G->defaults);
  CHECK_RC(status_msgfile(&msgfile, G->defaults, mp));
  CHECK_RC(util_path_exists(&exists, msgfile, &finfo, mp));
  if (!exists) {
    rv = 0;
    goto exit;
  }
  // A stale message is never acted on and left for the next write to replace.
  if ((guiutil_now() - finfo.mtime) / APR_USEC_PER_SEC > 59) {
    rv = 0;
    goto exit;
  }
  moved = guiutil_move_msg_aside(&taken, msgfile, mp);
  if (moved == 2) {
    rv = 0;
    goto exit;
  }
  if (moved != 0) goto exit;  // logged
  if (GUIUTIL_TAKE_MSG_HOOK) GUIUTIL_TAKE_MSG_HOOK();
  if (util_read_file(taken, buf, static_cast<apr_size_t>(buflen), nullptr, 1, mp) != 0) {
    LOG("%s failed (0x%x)", "util_read_file(taken, buf, buflen, NULL, 1, mp)", 1);
    buf[0] = '\0';
    util_file_remove(taken, mp);
    goto exit;
  }
  // The caller must not act on a message it would see again.
  CHECK_RC(util_file_remove(taken, mp));
  guiutil_trim_right(buf);
  rv = 0;
exit:
  if (rv != 0) buf[0] = '\0';
  if (mp) apr_pool_destroy(mp);
  return rv;
}

// ---- the tray program's stop ----

int _guiutil_stop_taskbar(const global_options_t *g, apr_pool_t *mp) {
  _guiutil_sendmsg_taskbar(g, "Q", mp);
  apr_sleep(apr_time_from_sec(3));
  // "Q" is no action a tray program knows: one that still runs is stopped.
  if (_guiutil_taskbar_isrunning(g, mp) != 0) {
    _guiutil_stop_cmd(g->taskbarcmd, g->taskbarlockfile, mp);
    _guiutil_killall_helpers(g, mp);
  }
  return 0;
}

int guiutil_stop_taskbar(void) {
  int rv = 1;
  opt_t *opt = nullptr;
  apr_pool_t *mp = nullptr;
  const char *baseurl = nullptr;
  CHECK_RC(guiutil_begin(&opt, &mp, &baseurl));
  rv = _guiutil_stop_taskbar(OPT, mp);
exit:
  guiutil_end(opt, mp);
  return rv;
}

int guiutil_start_taskbar(void) { return 0; }

// ---- the copy-to-vault request ----

static int guiutil_todofile(const char **todofile, apr_pool_t *mp) {
  int rv = 1;
  const char *logdir = nullptr;
  CHECK_PTR(G->defaults);
  CHECK_RC(path_logdir(&logdir, mp));
  CHECK_PTR(*todofile =
                apr_psprintf(mp, "%s/%s/%s", logdir, G->defaults->copytovaultdir, RCLICK_STATUS_FILENAME));
  rv = 0;
exit:
  return rv;
}

int guiutil_is_copy_to_vault_active(void) {
  int rv = 0, exists = 0;
  apr_pool_t *mp = nullptr;
  const char *todofile = nullptr;
  CHECK_APR(apr_pool_create(&mp, nullptr));
  CHECK_RC(guiutil_todofile(&todofile, mp));
  CHECK_RC(util_path_exists(&exists, todofile, NULL, mp));
  rv = exists ? 1 : 0;
exit:
  if (mp) apr_pool_destroy(mp);
  return rv;
}

int guiutil_remove_pending_copy_to_vault(void) {
  int rv = 1;
  apr_pool_t *mp = nullptr;
  const char *todofile = nullptr;
  vault_t *vault = nullptr;
  CHECK_APR(apr_pool_create(&mp, nullptr));
  CHECK_RC(guiutil_todofile(&todofile, mp));
  CHECK_RC(util_file_remove(todofile, mp));
  CHECK_RC(vault_create(&vault, G->defaults, G->state, G->taskstatus, G->put, NULL, mp));
  CHECK_RC(vault_purge_queued_puts(vault, mp));
  rv = 0;
exit:
  if (mp) apr_pool_destroy(mp);
  return rv;
}

// ---- the excluded-items file ----

int guiutil_fetch_excluded_paths(char **data, int *mtime) {
  int rv = 1, exists = 0;
  apr_pool_t *mp = nullptr;
  const char *logdir = nullptr, *path = nullptr;
  apr_finfo_t finfo;
  apr_size_t maxlen = 0;
  char *buf = nullptr;
  *data = nullptr;
  CHECK_APR(apr_pool_create(&mp, nullptr));
  CHECK_PTR(G->defaults);
  CHECK_RC(path_logdir(&logdir, mp));
  CHECK_RC(util_concat_path(&path, logdir, G->defaults->excludeditemsfile, mp));
  CHECK_RC(util_path_exists(&exists, path, &finfo, mp));
  if (!exists || static_cast<int>(apr_time_sec(finfo.mtime)) == *mtime) {
    rv = 2;
    goto exit;
  }
  // The file's bytes and at least one more NUL: a reader walks the entries
  // up to the first empty one. The last byte is never read into, so a file
  // that grew since the stat still ends with an empty entry.
  maxlen = static_cast<apr_size_t>(finfo.size) + 20;
  CHECK_PTR(buf = static_cast<char *>(calloc(maxlen, 1)));
  CHECK_RC(util_read_file(path, buf, maxlen - 1, NULL, 1, mp));
  *mtime = static_cast<int>(apr_time_sec(finfo.mtime));
  *data = buf;
  buf = nullptr;
  rv = 0;
exit:
  free(buf);
  if (mp) apr_pool_destroy(mp);
  return rv;
}
