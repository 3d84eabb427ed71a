// The GUI engine facade's own state.
#include "facade/guiutil.h"

#include <cstring>

#include "base/log.h"
#include "tasks/tasks.h"

init_t GUIUTIL_INIT_VARS;
init_t *G = &GUIUTIL_INIT_VARS;
apr_time_t GUIUTIL_LAST_SPIN_TIME = 0;

int guiutil_global_init(const init_t *iv) {
  GUIUTIL_INIT_VARS = *iv;
  GUIUTIL_LAST_SPIN_TIME = apr_time_now();
  return 0;
}

int guiutil_get_ignore_ssl_check(void) { return G && G->defaults ? G->defaults->ignoresslcheck : 0; }

int guiutil_get_autoproxy_cache(char *buf, int size) {
  if (!buf || size < 1) return 1;
  buf[0] = '\0';
  tasks_status_t *st = SHM_STATUS;
  if (!st) return 1;
  // Another process may be writing the field: copy it once and read the copy.
  char field[sizeof st->autoproxyurl];
  memcpy(field, st->autoproxyurl, sizeof field);
  size_t n = strnlen(field, sizeof field);
  if (n == 0) return 1;
  // A cut proxy URL would name another proxy: refuse a field without its
  // NUL, and a buffer too small for it, instead.
  if (n == sizeof field) {
    LOG("autoproxy cache holds no terminated text");
    return 1;
  }
  if (n >= static_cast<size_t>(size)) {
    LOG("autoproxy cache needs %d bytes, have %d", static_cast<int>(n + 1), size);
    return 1;
  }
  memcpy(buf, field, n + 1);
  return 0;
}

int guiutil_estimate_progress(guiutil_estimate_t *e) {
  memset(e, 0, sizeof *e);
  const tasks_status_t *st = SHM_STATUS;
  if (!st) return 0;
  e->upfilesrem = static_cast<double>(st->uptotals.filerem);
  e->upfilespeak = static_cast<double>(st->uptotals.filespeak);
  e->upbytesrem = static_cast<double>(st->uptotals.bytesrem) * 1.05;
  e->upbytespeak = static_cast<double>(st->uptotals.bytespeak) * 1.05;
  e->downfilesrem = static_cast<double>(st->downtotals.filerem);
  e->downfilespeak = static_cast<double>(st->downtotals.filespeak);
  e->downbytesrem = static_cast<double>(st->downtotals.bytesrem) * 1.05;
  e->downbytespeak = static_cast<double>(st->downtotals.bytespeak) * 1.05;
  e->localdirty = st->localdirty;
  e->remotedirty = st->remotedirty;
  return 0;
}
