// The monitor thread (speed samples, the published speeds, queue sizes and
// CPU use, once a second) and the process-dirty thread (the "dirty" put
// round trip whenever the sync loop asked for one, with a back-off while it
// fails).
#include <apr_strings.h>

#include <atomic>
#include <cstdio>

#include "base/log.h"
#include "base/util_file.h"
#include "tasks/tasks.h"

#define TASKS_BPS_MAXAGE apr_time_from_sec(120)
#define TASKS_BPS_ZERORUN 5
#define TASKS_BPS_FLOOR 25000.0

int last_bps_recordings_are_nonzero(tasks_bps_ring_t *ring, int n) {
  if (ring->count < n) return 1;
  for (int i = 0; i < n; i++) {
    int k = ((ring->count - 1 - i) % TASKS_BPS_SAMPLES + TASKS_BPS_SAMPLES) % TASKS_BPS_SAMPLES;
    if (ring->samples[k].bps > 0) return 1;
  }
  return 0;
}

// Zeros are kept only until five in a row: the ring then keeps the last
// period of activity instead of filling with idle seconds.
int tasks_record_bps(double bps, tasks_bps_ring_t *ring) {
  if (bps > 0 || (bps == 0 && last_bps_recordings_are_nonzero(ring, TASKS_BPS_ZERORUN))) {
    tasks_bps_sample_t *s = &ring->samples[ring->count % TASKS_BPS_SAMPLES];
    s->time = TASKS_NOW();
    s->bps = bps;
    ring->count++;
  }
  return 0;
}

// A weighted mean, newest samples weighing most; a run of five zeros ends it
// and does not count, so an idle spell after activity reads as 0 at once
// while short gaps only lower the mean.
double tasks_max_bps(const tasks_prog_t *, tasks_bps_ring_t *ring) {
  apr_time_t now = TASKS_NOW();
  double sum = 0, weights = 0, remembered = 0;
  int zeros = 0;
  for (int n = TASKS_BPS_SAMPLES; n >= 1; n--) {
    int k = ring->count + n - 1;
    if (k < TASKS_BPS_SAMPLES) break;
    const tasks_bps_sample_t *s = &ring->samples[k % TASKS_BPS_SAMPLES];
    if (now - s->time >= TASKS_BPS_MAXAGE) continue;
    sum += s->bps * n;
    weights += n;
    if (s->bps > 0) {
      zeros = 0;
      remembered = weights;
    } else if (++zeros == TASKS_BPS_ZERORUN) {
      weights = remembered;
      break;
    }
  }
  double r = weights > 0 ? sum / weights : 0;
  if (r > 0 && r < TASKS_BPS_FLOOR) r = TASKS_BPS_FLOOR;
  return r;
}

static void tasks_monitor_direction(uint32_t *counter, uint32_t *last, double dt, tasks_bps_ring_t *ring) {
  uint32_t cur = __atomic_load_n(counter, __ATOMIC_RELAXED);
  // Unsigned 32-bit difference: a counter that wrapped still gives the bytes.
  double diff = static_cast<double>(static_cast<uint32_t>(cur - *last));
  if (dt > 0) tasks_record_bps(diff / dt, ring);
  *last = cur;
}

void tasks_monitor_start(tasks_monitor_t *m) {
  m->tprev = TASKS_NOW();
  m->cpuprev = util_cpu_time();
  m->lastup = 0;
  m->lastdown = 0;
}

void tasks_monitor_round(tasks_t *t, tasks_monitor_t *m) {
  tasks_status_t *st = t->status;
  apr_time_t now = TASKS_NOW();
  double dt = static_cast<double>(now - m->tprev) / 1000000.0;
  tasks_monitor_direction(&t->upload_bytes, &m->lastup, dt, &t->upload_bps);
  TASKS_STORE(st->upqueuesize_s, static_cast<int32_t>(apr_queue_size(t->upload_queue_s)));
  TASKS_STORE(st->upqueuesize_l, static_cast<int32_t>(apr_queue_size(t->upload_queue_l)));
  TASKS_STORE(st->uptotals.bps, tasks_max_bps(st->uploads, &t->upload_bps));
  tasks_monitor_direction(&t->download_bytes, &m->lastdown, dt, &t->download_bps);
  TASKS_STORE(st->downqueuesize_s, static_cast<int32_t>(apr_queue_size(t->download_queue_s)));
  TASKS_STORE(st->downqueuesize_l, static_cast<int32_t>(apr_queue_size(t->download_queue_l)));
  TASKS_STORE(st->downtotals.bps, tasks_max_bps(st->downloads, &t->download_bps));
  double cpu = util_cpu_time();
  if (dt > 0) TASKS_STORE(st->cpupercent, 100.0 * (cpu - m->cpuprev) / dt);
  m->tprev = now;
  m->cpuprev = cpu;
}

void *APR_THREAD_FUNC tasks_monitor_loop(apr_thread_t *thread, void *arg) {
  tasks_t *t = static_cast<tasks_t *>(arg);
  tasks_monitor_t m;
  tasks_monitor_start(&m);
  apr_pool_t *mp = nullptr, *sub = nullptr;
  apr_status_t s = apr_pool_create(&mp, apr_thread_pool_get(thread));
  if (s == APR_SUCCESS) s = apr_pool_create(&sub, mp);
  if (s != APR_SUCCESS) {
    LOG_APR(s, "(%s) failed", "apr_pool_create");
  } else {
    while (!tasks_stopping(t)) {
      tasks_monitor_round(t, &m);
      tasks_nap(t, apr_time_from_sec(1));
      apr_pool_clear(sub);
    }
  }
  tasks_thread_started(t, -1);
  return nullptr;
}

int tasks_process_dirty_prog_cb(void *arg, double itemstotal, double itemsdone, double, double) {
  tasks_t *t = static_cast<tasks_t *>(arg);
  tasks_dirtyphase_t *d = &t->status->indexdirty;
  if (itemsdone > 0 && tasks_stamp_load(&d->stamp) == 0) tasks_stamp_store(&d->stamp, static_cast<int64_t>(TASKS_NOW()));
  char msg[sizeof d->msg1];
  snprintf(msg, sizeof msg, "%d/%d", static_cast<int>(itemsdone), static_cast<int>(itemstotal));
  for (size_t i = 0; i < sizeof msg; i++) TASKS_STORE(d->msg1[i], msg[i]);
  return 0;
}

// After every page: remote changes wait. The sync loop sees the bit when its
// timed wait ends; no signal.
int tasks_process_dirty_batch_prog_cb(void *arg, double, double, double, double) {
  tasks_set_reconflag(static_cast<tasks_t *>(arg), RECON_REMOTE_CHANGES);
  return 0;
}

void tasks_process_dirty_wakeup(tasks_t *tasks) {
  __atomic_add_fetch(&tasks->process_dirty_wakeups, 1, __ATOMIC_SEQ_CST);
}

void *APR_THREAD_FUNC tasks_process_dirty_loop(apr_thread_t *thread, void *arg) {
  tasks_t *t = static_cast<tasks_t *>(arg);
  uint32_t seen = 0;
  int failures = 0;
  apr_pool_t *mp = nullptr, *sub = nullptr;
  apr_status_t s = apr_pool_create(&mp, apr_thread_pool_get(thread));
  if (s == APR_SUCCESS) s = apr_pool_create(&sub, mp);
  if (s != APR_SUCCESS) {
    LOG_APR(s, "(%s) failed", "apr_pool_create");
  } else {
    while (!tasks_stopping(t)) {
      // Wake-ups that came during a round trip make one more round trip.
      uint32_t cur = __atomic_load_n(&t->process_dirty_wakeups, __ATOMIC_SEQ_CST);
      if (cur != seen) {
        if (t->calls.put_process_dirty(t->put, tasks_process_dirty_prog_cb, t, tasks_process_dirty_batch_prog_cb, t,
                                       sub) == 0) {
          failures = 0;
          seen = cur;
        } else {
          LOG_IF(VERBOSE_STATE, "put_process_dirty failed");
          failures++;
        }
      }
      tasks_stamp_store(&t->status->indexdirty.stamp, 0);
      tasks_nap(t, apr_time_from_sec(1 + failures % 15));
      apr_pool_clear(sub);
    }
  }
  tasks_thread_started(t, -1);
  return nullptr;
}
