// Readers over the progress block: the activity rows, the progress
// estimate, disk usage, the notification mark, network alarms and the phase
// messages.
//
// Another process writes the block without a lock, and anything of the user
// can change the file: readers take each value once, stay inside each field
// and inside the caller's buffers, and odd values only leave results at 0.
#include <apr_atomic.h>

#include <cstdint>
#include <cstring>

#include "base/log.h"
#include "status/status.h"

// Stamps in the block are microseconds since the epoch and apr_time_now counts the same way, so a
// replacement must return that unit too. A reader that judges ages calls it once and holds every
// stamp of that pass against the same moment.
apr_time_t (*STATUS_CLOCK)(void) = apr_time_now;

void status_copy_field(char *dst, size_t dstsize, const char *field, size_t fieldsize) {
  if (dstsize == 0) return;
  // strnlen stops at the field's end, so a text that fills its field without a NUL is still
  // measured within it. The length is then cut to leave one byte of dst for the terminator.
  size_t n = strnlen(field, fieldsize);
  if (n > dstsize - 1) n = dstsize - 1;
  memcpy(dst, field, n);
  dst[n] = '\0';
}

int64_t status_age(int64_t now, int64_t stamp) {
  int64_t d = 0;
  // The subtraction can overflow only when the two signs differ: a negative stamp then lies far in
  // the past and gives the largest age, a positive one far in the future and gives the smallest.
  if (__builtin_sub_overflow(now, stamp, &d)) return stamp < 0 ? INT64_MAX : INT64_MIN;
  return d / APR_USEC_PER_SEC;
}

// Fresh within limit seconds: a stamp in the future is fresh, 0 never.
static bool status_fresh(int64_t now, int64_t stamp, int64_t limit) {
  // Ages are truncated, so a limit of 4 admits anything under 5 seconds: 4,999,999 microseconds is
  // age 4, 5,000,000 is age 5. The zero test must stand apart, since a limit alone doesn't express
  // that 0 means idle.
  return stamp != 0 && status_age(now, stamp) <= limit;
}

// ---- activity rows ----

static void status_fill_item(guiutil_progress_item *it, const tasks_prog_t *slot) {
  // One byte more than the field, so a name that fills all its bytes keeps its last character. The
  // search for the slash runs on this copy, which is terminated and no longer changes under the
  // writer.
  char path[sizeof slot->name + 1];
  status_copy_field(path, sizeof path, slot->name, sizeof slot->name);
  const char *base = strrchr(path, '/');
  base = base ? base + 1 : path;
  status_copy_field(it->name, sizeof it->name, base, strlen(base));
  it->rate = TASKS_LOAD(slot->rate);
  it->eta = static_cast<int32_t>(TASKS_LOAD(slot->secondsleft));
  double pct = TASKS_LOAD(slot->fraction) * 100.0;
  // Converting a double outside the int range is undefined, and a NaN fails both comparisons, so
  // both cases give 0. A fraction of 0.375 becomes 37.5 and is shown as 37.
  it->percent = pct > -2147483648.0 && pct < 2147483648.0 ? static_cast<int32_t>(pct) : 0;
  int64_t done = TASKS_LOAD(slot->bytesdone), left = TASKS_LOAD(slot->bytesleft);
  it->bytes_done = done;
  // The sum is made unsigned because odd values could overflow a signed one, which is undefined;
  // unsigned addition just wraps.
  it->bytes_total = static_cast<int64_t>(static_cast<uint64_t>(done) + static_cast<uint64_t>(left));
}

int guiutil_fetch_current_activity(guiutil_progress_item *up, int *upcount, guiutil_progress_item *down,
                                   int *downcount) {
  int rv = 1, ups = 0, downs = 0;
  apr_pool_t *mp = nullptr;
  const tasks_status_t *st = SHM_STATUS;
  int64_t now = STATUS_CLOCK();
  // The capacities are saved first because the same variables are overwritten at exit with the
  // number of rows filled.
  int upcap = *upcount, downcap = *downcount;
  CHECK_APR(apr_pool_create(&mp, NULL));
  if (st) {
    // Upload slots 18 and 19 are not shown: the vault copy's row takes the
    // place of the first of them.
    for (int i = 0; i < 18 && ups < upcap; i++)
      if (status_fresh(now, tasks_stamp_load(&st->uploads[i].stamp), 4)) status_fill_item(&up[ups++], &st->uploads[i]);
    // The vault row comes after the upload rows, so it appears only if they left space; 18 busy
    // slots and the vault copy need an array of 19.
    if (ups < upcap && status_fresh(now, tasks_stamp_load(&st->vaultprog.stamp), 4)) status_fill_item(&up[ups++], &st->vaultprog);
    for (int i = 0; i < TASKS_MAX_THREADS && downs < downcap; i++)
      if (status_fresh(now, tasks_stamp_load(&st->downloads[i].stamp), 4)) status_fill_item(&down[downs++], &st->downloads[i]);
  }
  rv = 0;
exit:
  *upcount = ups;
  *downcount = downs;
  if (mp) apr_pool_destroy(mp);
  return rv;
}

// ---- the estimate ----

// Remaining seconds and kB/s of one direction; both 0 unless the rate and
// the remainders are plausible.
static void status_eta(int32_t *kbps, int32_t *eta, double rate, double files, double bytes, double perfile) {
  // Written as a negated conjunction so that a NaN is refused as well. On return the outputs are
  // untouched, so the caller must have zeroed them.
  if (!(rate > 5000 && rate < 1e9 && files >= 0 && files < 1e9 && bytes >= 0 && bytes < 1125899906842624.0))
    return;
  // Transfer time, plus a fiftieth of a second per file, plus the direction's own cost per file.
  // At 1,000,000 bytes/s with 100 files, 50,000,000 bytes and perfile 1/20 this is 50 + 2 + 5 = 57
  // seconds. A time too long for an int becomes 0.
  double t = bytes / rate + files / 50 + files * perfile;
  *eta = t > 2147483647.0 ? 0 : static_cast<int32_t>(t);
  *kbps = static_cast<int32_t>(rate / 1000);
}

int guiutil_estimate_progress(guiutil_estimate_t *e) {
  // Clearing comes first: it is the whole answer without a block, and status_eta relies on it when
  // it declines to estimate.
  memset(e, 0, sizeof *e);
  const tasks_status_t *st = SHM_STATUS;
  if (!st) return 0;
  e->dfilerem = static_cast<double>(TASKS_LOAD(st->downtotals.filerem));
  e->dfilespeak = static_cast<double>(TASKS_LOAD(st->downtotals.filespeak));
  e->dbytesrem = static_cast<double>(TASKS_LOAD(st->downtotals.bytesrem)) * 1.05;
  e->dbytespeak = static_cast<double>(TASKS_LOAD(st->downtotals.bytespeak)) * 1.05;
  e->disableupload = TASKS_LOAD(st->quotaflags);
  status_eta(&e->dkbps, &e->deta, TASKS_LOAD(st->downtotals.bps), e->dfilerem, e->dbytesrem, 1.0 / 20);
  e->ufilerem = static_cast<double>(TASKS_LOAD(st->uptotals.filerem));
  e->ufilespeak = static_cast<double>(TASKS_LOAD(st->uptotals.filespeak));
  e->ubytesrem = static_cast<double>(TASKS_LOAD(st->uptotals.bytesrem)) * 1.05;
  e->ubytespeak = static_cast<double>(TASKS_LOAD(st->uptotals.bytespeak)) * 1.05;
  status_eta(&e->ukbps, &e->ueta, TASKS_LOAD(st->uptotals.bps), e->ufilerem, e->ubytesrem, 1.0 / 50);
  e->vfilerem = static_cast<double>(TASKS_LOAD(st->vaulttotals.filerem));
  e->vfilespeak = static_cast<double>(TASKS_LOAD(st->vaulttotals.filespeak));
  // The subtraction can go below zero when the two values are read at different moments;
  // status_eta then refuses, and the vault rate and time stay 0.
  e->vbytesrem = static_cast<double>(TASKS_LOAD(st->vaulttotals.bytesrem)) * 1.05 -
                 static_cast<double>(TASKS_LOAD(st->vaultprog.bytesdone));
  e->vbytespeak = static_cast<double>(TASKS_LOAD(st->vaulttotals.bytespeak)) * 1.05;
  // Read once, so the stage test and the conversion see the same value. A stage of -2000 gives
  // vkbps -2 and leaves veta 0.
  double vrate = TASKS_LOAD(st->vaulttotals.bps);
  // While it prepares, the vault copy keeps its stage in the rate.
  if (vrate == -1000.0 || vrate == -2000.0 || vrate == -3000.0)
    e->vkbps = static_cast<int32_t>(vrate / 1000);
  else
    status_eta(&e->vkbps, &e->veta, vrate, e->vfilerem, e->vbytesrem, 1.0 / 50);
  e->localdirty = TASKS_LOAD(st->localdirty);
  e->remotedirty = TASKS_LOAD(st->remotedirty);
  e->lasthistid = static_cast<double>(TASKS_LOAD(st->lasthistid));
  return 0;
}

// ---- disk usage, notification mark, alarms ----

int guiutil_fetch_diskusage(int64_t *usage, int64_t *limit) {
  const tasks_status_t *st = SHM_STATUS;
  *usage = 0;
  *limit = 0;
  if (!st) return 0;
  int64_t u = TASKS_LOAD(st->diskusage), l = TASKS_LOAD(st->disklimit);
  if (l <= 0) return 0;
  *usage = u / 1024;
  *limit = l / 1024;
  return 0;
}

int64_t guiutil_fetch_notification_mark(void) {
  const tasks_status_t *st = SHM_STATUS;
  return st ? TASKS_LOAD(st->insyncsince) : 0;
}

int guiutil_get_network_alarm(void) {
  tasks_status_t *st = SHM_STATUS;
  if (!st) return 0;
  uint32_t up = apr_atomic_read32(&st->upalarm), down = apr_atomic_read32(&st->downalarm),
           other = apr_atomic_read32(&st->netalarm);
  int bits = 0;
  // The thresholds are strict: a transfer counter sets its bit from 5 on, the service counter from
  // 9 on.
  if (down > 4) bits |= NETALARM_DOWNLOAD;
  if (up > 4) bits |= NETALARM_UPLOAD;
  if (other > 8) bits |= NETALARM_SERVICE;
  return bits;
}

// ---- phase messages ----

static int32_t status_pct(int64_t part, int64_t whole) {
  // Avoids a division by zero when the total is not yet known. The result is not capped at 100: 50
  // of 200 gives 25, but 3 of 2 gives 150.
  if (whole < 1) whole = 1;
  // Odd values (negative, or more done than there is) stay within an int.
  if (part < 0 || part > INT64_MAX / 100) return 0;
  int64_t p = part * 100 / whole;
  return p > INT32_MAX ? 0 : static_cast<int32_t>(p);
}

int guiutil_progress_messages(guiutil_progress_msgs_t *m) {
  // Each group below is filled only if its own condition holds, so zeros and empty texts mean that
  // phase has nothing to show.
  memset(m, 0, sizeof *m);
  const tasks_status_t *st = SHM_STATUS;
  if (!st) return 0;
  int64_t now = STATUS_CLOCK();
  if (status_fresh(now, tasks_stamp_load(&st->scanprog.stamp), 2))
    status_copy_field(m->scanmsg, sizeof m->scanmsg, st->scanprog.path, sizeof st->scanprog.path);
  if (status_fresh(now, tasks_stamp_load(&st->digestprog.stamp), 0)) {
    status_copy_field(m->digestfile, sizeof m->digestfile, st->digestprog.path, sizeof st->digestprog.path);
    m->digestsize = TASKS_LOAD(st->digestprog.size);
    // Uses the size already copied out, so the percentage and the size shown belong together even
    // if the writer moves on to another file.
    m->digestpct = status_pct(TASKS_LOAD(st->digestprog.read), m->digestsize);
  }
  if (status_fresh(now, tasks_stamp_load(&st->flushprog.stamp), 29)) {
    m->sendcount = TASKS_LOAD(st->flushprog.total);
    m->sendpct = status_pct(TASKS_LOAD(st->flushprog.sent), m->sendcount);
  }
  if (status_fresh(now, tasks_stamp_load(&st->reconprog.stamp), 9)) {
    status_copy_field(m->reconmsg, sizeof m->reconmsg, st->reconprog.path, sizeof st->reconprog.path);
    int64_t items = TASKS_LOAD(st->reconprog.count);
    m->reconitems = items >= 1 && items <= 1999999999 ? static_cast<int32_t>(items) : 0;
  }
  int32_t changes = TASKS_LOAD(st->vacuumprog.changes);
  // Here the change count decides, not the stamp's age: the age itself is reported as the seconds.
  if (changes > 0) {
    int64_t secs = status_age(now, tasks_stamp_load(&st->vacuumprog.stamp));
    m->vacuumsecs = secs > INT32_MAX || secs < INT32_MIN ? 0 : static_cast<int32_t>(secs);
    m->vacuumchanges = changes;
  }
  // The round trips' counts are taken whole: the same stamp before and after.
  const tasks_putcallprog_t *pc = &st->putcallprog;
  int64_t pcstamp = tasks_stamp_load(&pc->stamp);
  if (status_fresh(now, pcstamp, 29)) {
    int32_t entries = TASKS_LOAD(pc->entries), dirtyout = TASKS_LOAD(pc->dirtyout), dirtyin = TASKS_LOAD(pc->dirtyin);
    // Keeps the three relaxed loads ahead of the second stamp load. Without it the stamp could be
    // checked before the counts were read, and a mixed set would pass. If the stamps differ, the
    // counts stay 0 for this call.
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    if (tasks_stamp_load(&pc->stamp) == pcstamp) {
      m->recvcounts[0] = entries;
      m->recvcounts[1] = dirtyout;
      m->recvcounts[2] = dirtyin;
    }
  }
  return 0;
}

int status_activity(void) {
  const tasks_status_t *st = SHM_STATUS;
  int bits = 0;
  if (st) {
    if (TASKS_LOAD(st->localdirty)) bits |= ACTIVITY_LOCALDIRTY;
    if (TASKS_LOAD(st->remotedirty)) bits |= ACTIVITY_REMOTEDIRTY;
    // The index stamps are tested only for being non-zero, with no age limit, so these bits last
    // until the writer zeroes the stamp.
    if (tasks_stamp_load(&st->indexlocal.stamp)) bits |= ACTIVITY_SCANLOCAL;
    if (tasks_stamp_load(&st->indexremote.stamp)) bits |= ACTIVITY_FETCHREMOTE;
    if (TASKS_LOAD(st->vaulttotals.filerem)) bits |= ACTIVITY_VAULTFILES;
    // Only the -1000 stage sets this bit; -2000 and -3000 do not.
    if (TASKS_LOAD(st->vaulttotals.bps) == -1000.0) bits |= ACTIVITY_VAULTESTIMATE;
    if (tasks_stamp_load(&st->indexdirty.stamp)) bits |= ACTIVITY_DIRTYWORK;
    // A non-zero first byte is enough to tell that the list holds text, without scanning it.
    if (TASKS_LOAD(st->overfulldirs[0])) bits |= ACTIVITY_OVERFULL;
  }
  return bits;
}
