// Status over the progress block that the facade keeps: the activity bits
// and the spin time of the icon, the cached system proxy, the network alarm
// counters and the clearing of the block. The readers that only read the
// block are status/status_read.cpp.
#include <apr_atomic.h>

#include <cstdint>
#include <cstring>

#include "base/log.h"
#include "facade/guiutil.h"
#include "net/proxy.h"
#include "status/status.h"

// ---- activity bits ----

int guiutil_is_syncing(void) {
  int64_t now = guiutil_now();
  int bits = status_activity();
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

int guiutil_set_autoproxy_cache(const char *url) { return proxy_set_found(url); }

int guiutil_get_autoproxy_cache(char *buf, int size) { return proxy_get_found(buf, size); }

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
