// Status over the progress block that the facade keeps: the activity bits
// and the spin time of the icon, the cached system proxy, the network alarm
// counters and the clearing of the block. The readers that only read the
// block are status/status_read.cpp.
#include <apr_atomic.h>

#include <cstdint>
#include <cstring>

#include "base/log.h"
#include "facade/guiutil.h"
#include "status/status.h"

// ---- activity bits ----

int guiutil_is_syncing(void) {
  const tasks_status_t *st = SHM_STATUS;
  int bits = 0;
  int64_t now = guiutil_now();
  if (st) {
    if (TASKS_LOAD(st->localdirty)) bits |= ACTIVITY_LOCALDIRTY;
    if (TASKS_LOAD(st->remotedirty)) bits |= ACTIVITY_REMOTEDIRTY;
    if (tasks_stamp_load(&st->indexlocal.stamp)) bits |= ACTIVITY_SCANLOCAL;
    if (tasks_stamp_load(&st->indexremote.stamp)) bits |= ACTIVITY_FETCHREMOTE;
    if (TASKS_LOAD(st->vaulttotals.filerem)) bits |= ACTIVITY_VAULTFILES;
    if (TASKS_LOAD(st->vaulttotals.bps) == -1000.0) bits |= ACTIVITY_VAULTESTIMATE;
    if (tasks_stamp_load(&st->indexdirty.stamp)) bits |= ACTIVITY_DIRTYWORK;
    if (TASKS_LOAD(st->overfulldirs[0])) bits |= ACTIVITY_OVERFULL;
  }
  if (bits) {
    GUIUTIL_LAST_SPIN_TIME = now;
    return bits;
  }
  // The icon keeps turning for the rest of the second after activity ends.
  return status_age(now, GUIUTIL_LAST_SPIN_TIME) <= 0 ? ACTIVITY_SCANLOCAL : 0;
}

int guiutil_lastspin_morethan(int n) { return n < status_age(guiutil_now(), GUIUTIL_LAST_SPIN_TIME) ? 1 : 0; }

int guiutil_fetch_progress_summary(void *, void *, void *) {
  int rv = 1;
  opt_t *opt = nullptr;
  apr_pool_t *mp = nullptr;
  const char *baseurl = nullptr;
  CHECK_RC(guiutil_begin(&opt, &mp, &baseurl));
  rv = 0;
exit:
  guiutil_end(opt, mp);
  return rv;
}

// ---- proxy, alarms ----

int guiutil_set_autoproxy_cache(const char *url) {
  tasks_status_t *st = SHM_STATUS;
  if (!st) return 0;
  char field[sizeof st->autoproxyurl] = {0};
  if (url) status_copy_field(field, sizeof field, url, strlen(url));
  memcpy(st->autoproxyurl, field, sizeof field);
  return 0;
}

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

void guiutil_set_network_alarm(unsigned int bits) {
  tasks_status_t *st = SHM_STATUS;
  if (!st) return;
  if (bits & NETALARM_UPLOAD) apr_atomic_inc32(&st->upalarm);
  if (bits & NETALARM_DOWNLOAD) apr_atomic_inc32(&st->downalarm);
  if (bits & NETALARM_SERVICE) apr_atomic_inc32(&st->netalarm);
}

int guiutil_shm_clear(void) {
  tasks_status_t *st = SHM_STATUS;
  if (!st) return 0;
  int64_t usage = st->diskusage, limit = st->disklimit;
  memset(st, 0, sizeof *st);
  st->diskusage = usage;
  st->disklimit = limit;
  return 0;
}
