// The tray program's message file: one answer of the worker at a time,
// written whole. The tray program takes it through the facade.
#include <cstring>

#include "base/log.h"
#include "base/path.h"
#include "base/util.h"
#include "base/util_file.h"
#include "base/opt_record.h"
#include "status/status.h"

int status_msgfile(const char **msgfile, const global_options_t *g, apr_pool_t *mp) {
  int rv = 1;
  const char *logdir = nullptr;
  CHECK_RC(path_logdir(&logdir, mp));
  CHECK_RC(util_concat_path(msgfile, logdir, g->messagefile, mp));
  rv = 0;
exit:
  return rv;
}

int _guiutil_sendmsg_taskbar(const global_options_t *g, const char *msg, apr_pool_t *mp) {
  int rv = 1;
  const char *dstpath = nullptr;
  CHECK_PTR(g);
  CHECK_RC(status_msgfile(&dstpath, g, mp));
  // A private temporary file beside it, renamed over it: a reader sees the
  // old message or the new one, whole.
  CHECK_RC(util_write_file(dstpath, msg, static_cast<apr_ssize_t>(strlen(msg)), mp));
  rv = 0;
exit:
  return rv;
}
