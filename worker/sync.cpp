// The sync loop: the worker's preparation after its start, then one cycle
// after another for the life of the process. A cycle waits for work in the
// flag word, does the maintenance that is due, runs the passes the flags ask
// for, feeds the transfer queues and, rate-limited, reconciles.
#include <apr_strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "base/log.h"
#include "config/opt_reload.h"
#include "recon/recon_verify.h"
#include "state/state_stmt.h"
#include "state/state_views.h"
#include "sync.h"
#include "tools_cli.h"
#include "watcher.h"

apr_interval_time_t SYNC_REMOTE_BACKOFF_STEP = apr_time_from_sec(1);
apr_interval_time_t SYNC_USAGE_SPACING = 0;
int SYNC_REMOTE_PENDING = 0;

sync_loop_calls_t SYNC_LOOP_CALLS = {
    sync_update_local,
    sync_update_remote,
    sync_reconcile,
    sync_silent_scan,
    sync_recalc_missing_digests,
    state_repair_anomalies,
    state_vacuum_analyze_if_needed,
    tasks_process_dirty_wakeup,
    tasks_refill_download_queues,
    tasks_refill_upload_queues,
    watcher_is_stable,
};

void (*SYNC_SLEEP)(apr_interval_time_t usec) = apr_sleep;
apr_interval_time_t SYNC_WAIT_TIMEOUT = apr_time_from_sec(1);

// Whole seconds from then to now, truncated.
static int64_t sync_secs(apr_time_t now, apr_time_t then) { return (now - then) / APR_USEC_PER_SEC; }

int sync_loop_init(sync_loop_t *loop, init_t *iv, apr_pool_t *mp) {
  int rv = 1;
  const apr_time_t now = SYNC_NOW();
  memset(loop, 0, sizeof *loop);
  loop->iv = iv;
  loop->mp = mp;
  CHECK_APR(apr_thread_cond_create(&loop->reconcond, mp));
  CHECK_APR(apr_thread_mutex_create(&loop->reconmtx, APR_THREAD_MUTEX_DEFAULT, mp));
  loop->reconflag = RECON_CONTINUE;
  loop->deferredlocal = 1000;
  loop->skipped = 1000;
  loop->reconciles = 0;
  loop->windowstart = now;
  loop->lastdirty = now;
  loop->lastsilent = now;
  loop->lastrepair = 0;
  loop->repairfound = 0;
  loop->lastdigest = 0;
  CHECK_APR(apr_pool_create(&loop->cyclepool, mp));
  rv = 0;
exit:
  return rv;
}

int sync_loop_set_flags(sync_loop_t *loop, int bits) {
  int rv = 1;
  CHECK_APR(apr_thread_mutex_lock(loop->reconmtx));
  loop->reconflag |= bits;
  CHECK_APR(apr_thread_mutex_unlock(loop->reconmtx));
  rv = 0;
exit:
  return rv;
}

// Passes the current reconcile window can still give beyond the ones the
// timer's cycles will take in it: a window allows SYNC_WINDOW_PASSES + 1
// passes, and a loop without other work reconciles in a timer cycle at most
// once a second. Computed as the gate will see it, a window that is over
// counting as a new one starting now.
int64_t sync_loop_spare(const sync_loop_t *loop, apr_time_t now) {
  int64_t used = loop->reconciles;
  apr_time_t end = loop->windowstart + apr_time_from_sec(SYNC_WINDOW_SECONDS);
  if (sync_secs(now, loop->windowstart) >= SYNC_WINDOW_SECONDS) {
    used = 0;
    end = now + apr_time_from_sec(SYNC_WINDOW_SECONDS);
  }
  // One timer pass in every second, begun or whole, left in the window: a
  // pass a second after the last one may fall in the second under way.
  const int64_t timer = end > now ? (end - now + APR_USEC_PER_SEC - 1) / APR_USEC_PER_SEC : 0;
  return SYNC_WINDOW_PASSES + 1 - used - timer;
}

// Whether the word ends the wait: any bit but a hand-off does; a hand-off
// only when the window has a pass to spare for the cycle it starts.
static int sync_loop_woken(int flags, int spare) {
  return (flags & ~RECON_HANDOFF) != 0 || ((flags & RECON_HANDOFF) != 0 && spare);
}

// Waits until the flag word has work for a cycle (a time-out sets the timer
// bits), then takes it whole and clears it. A hand-off that the window
// cannot pay for waits for the time-out, as it would without the signal.
// 0; 1 after logging.
static int sync_loop_wait(sync_loop_t *loop, int *flags) {
  int rv = 1, locked = 0;
  const int spare = sync_loop_spare(loop, SYNC_NOW()) > 0;
  loop->baretimer = 0;
  CHECK_APR(apr_thread_mutex_lock(loop->reconmtx));
  locked = 1;
  {
    // A pass left to the timer is due a second after the last one.
    apr_interval_time_t timeout = SYNC_WAIT_TIMEOUT;
    if (loop->deferred) {
      const apr_interval_time_t due = loop->lastpass + apr_time_from_sec(1) - SYNC_NOW();
      if (due < timeout) timeout = due > 0 ? due : 0;
    }
    // The condition variable waits by the real clock.
    const apr_time_t deadline = apr_time_now() + timeout;
    while (!sync_loop_woken(loop->reconflag, spare)) {
      const apr_interval_time_t left = deadline - apr_time_now();
      const apr_status_t st =
          left > 0 ? apr_thread_cond_timedwait(loop->reconcond, loop->reconmtx, left) : APR_TIMEUP;
      if (st == APR_SUCCESS) {
        if (sync_loop_woken(loop->reconflag, spare))
          LOG_IF(VERBOSE_STATE, "waking up due to condition %d", loop->reconflag);
      } else if (APR_STATUS_IS_TIMEUP(st)) {
        LOG_IF(VERBOSE_STATE, "waking up due to timer");
        // Nothing asked for a pass: no bit set without a signal, no hand-off
        // held back.
        loop->baretimer = loop->reconflag == 0;
        loop->reconflag |= RECON_CONTINUE | RECON_TIMER;
      } else {
        LOG_APR(st, "apr_thread_cond_timedwait failed");
        goto exit;
      }
    }
  }
  *flags = loop->reconflag;
  loop->reconflag = 0;
  locked = 0;
  CHECK_APR(apr_thread_mutex_unlock(loop->reconmtx));
  rv = 0;
exit:
  if (locked) apr_thread_mutex_unlock(loop->reconmtx);
  return rv;
}

// Both dirty markers read 0: the trees were clean at the last pass.
static int sync_loop_clean(const tasks_status_t *st) {
  return !st || (TASKS_LOAD(st->localdirty) == 0 && TASKS_LOAD(st->remotedirty) == 0);
}

// The maintenance of a timer cycle: anomaly repair, silent scan, the check
// for rows without digests, vacuum. Intervals come from the options record
// at every cycle, so a reload takes effect at once.
static void sync_loop_timer_work(sync_loop_t *loop) {
  init_t *iv = loop->iv;
  const global_options_t *o = iv->defaults;
  const int clean = sync_loop_clean(iv->taskstatus);
  apr_time_t now = SYNC_NOW();
  const int stable = sync_secs(now, loop->lastdirty) > o->stableinterval;
  if (o->verifyinterval != 0 && clean && stable &&
      (loop->repairfound || sync_secs(now, loop->lastrepair) > o->verifyinterval)) {
    int repairs = 0;
    SYNC_LOOP_CALLS.repair_anomalies(iv->state, &repairs, loop->cyclepool);
    // Repeated at the next timer cycle while it keeps finding work.
    loop->repairfound = repairs != 0;
    loop->lastrepair = now = SYNC_NOW();
  }
  const apr_time_t lastsilent = __atomic_load_n(&loop->lastsilent, __ATOMIC_ACQUIRE);
  if (o->bgscaninterval != 0 && clean && !loop->repairfound && sync_secs(now, lastsilent) > o->bgscaninterval &&
      stable) {
    // The scan's thread outlives the cycle: the loop's long-lived pool.
    SYNC_LOOP_CALLS.silent_scan(iv, &loop->lastsilent, loop->mp);
  }
  if (sync_secs(now, loop->lastdigest) >= SYNC_DIGEST_CHECK_SECONDS) {
    SYNC_LOOP_CALLS.recalc_missing_digests(iv, loop->cyclepool);
    loop->lastdigest = SYNC_NOW();
  }
  SYNC_LOOP_CALLS.vacuum_analyze_if_needed(iv->state, 0, loop->cyclepool);
}

// Files waiting for transfer, by the status block's counters.
static int sync_loop_transfers_wait(const tasks_status_t *st) {
  if (!st) return 0;
  int64_t up = 0, down = 0;
  memcpy(&up, &st->uptotals.filerem, sizeof up);
  memcpy(&down, &st->downtotals.filerem, sizeof down);
  return up + down != 0;
}

// One reconcile pass of the gate. Transfers the pass queued go to the
// worker queues at once: the refills cost no pass, and otherwise they would
// wait for the next cycle.
static void sync_loop_pass(sync_loop_t *loop) {
  init_t *iv = loop->iv;
  loop->lastpass = SYNC_NOW();
  loop->deferred = 0;
  SYNC_LOOP_CALLS.reconcile(iv, iv->state, loop->tasks, iv->taskstatus, loop->cyclepool);
  loop->reconciles++;
  loop->skipped = 0;
  if (loop->tasks && loop->tasks->passqueued > 0) {
    SYNC_LOOP_CALLS.refill_download_queues(loop->tasks, loop->cyclepool);
    SYNC_LOOP_CALLS.refill_upload_queues(loop->tasks, loop->cyclepool);
  }
}

// Whether a cycle was woken by outside events only.
static int sync_loop_event(int flags) { return (flags & (RECON_CONTINUE | RECON_TIMER)) == 0; }

// Whether a cycle leaves its pass to the next timer cycle: one woken only
// by events from outside the loop (file-system changes, the service's
// wake-ups, fetched remote changes, transfer hand-offs), whose rate the loop
// does not set, while the window has no pass to spare beyond the timer's
// and the last pass is less than a second old. Such bursts then cost one
// pass a second, as an idle loop does, and never run the window dry: a
// throttled window would hold the passes back far longer. A cycle asked for
// by RECON_CONTINUE, or the timer's, keeps the gate as it is.
static int sync_loop_defers(const sync_loop_t *loop, int flags, apr_time_t now) {
  if (!sync_loop_event(flags)) return 0;
  if (now - loop->lastpass >= apr_time_from_sec(1)) return 0;
  return sync_loop_spare(loop, now) < 1;
}

// Whether a timer cycle leaves its pass out: its wait ran out a second
// after an event cycle's pass with nothing in the word, and no deferred
// pass is due. The timer keeps an idle loop at one pass a second; in a
// burst of events their passes do that, and the timer's would spend, in
// every second between two events, a pass of the window that the next
// event then lacks. A bit set meanwhile (a further pass asked for, remote
// changes, a hand-off held back) makes the cycle reconcile as before.
static int sync_loop_timer_covered(const sync_loop_t *loop) {
  return loop->baretimer && loop->eventpass && !loop->deferred;
}

// The reconcile gate. Within a window every cycle reconciles until 41
// passes ran (but for the cycles sync_loop_defers and
// sync_loop_timer_covered hold back); then one
// cycle in SYNC_SKIP_IDLE + 2 (SYNC_SKIP_TRANSFERS + 2 while files wait),
// the throttled cycles half a second apart. 0; 1 when the flag word cannot
// be set.
static int sync_loop_gate(sync_loop_t *loop, int flags) {
  init_t *iv = loop->iv;
  const int limit = sync_loop_transfers_wait(iv->taskstatus) ? SYNC_SKIP_TRANSFERS : SYNC_SKIP_IDLE;
  const apr_time_t now = SYNC_NOW();
  if (sync_secs(now, loop->windowstart) >= SYNC_WINDOW_SECONDS) {
    loop->windowstart = now;
    loop->reconciles = 0;
  }
  if (loop->reconciles <= SYNC_WINDOW_PASSES) {
    if (sync_loop_defers(loop, flags, now)) {
      LOG_IF(VERBOSE_STATE, "reconcile left to the timer: no pass to spare in this window");
      loop->deferred = 1;
      return 0;
    }
    if (sync_loop_timer_covered(loop)) {
      LOG_IF(VERBOSE_STATE, "timer's reconcile left out: an event's pass ran a second ago");
      loop->eventpass = 0;
      return 0;
    }
    // A failed pass counts as well: a later cycle repeats it.
    sync_loop_pass(loop);
    loop->eventpass = sync_loop_event(flags);
    return 0;
  }
  loop->eventpass = 0;
  if (loop->skipped > limit) {
    sync_loop_pass(loop);
    SYNC_SLEEP(SYNC_THROTTLE_PAUSE);
    return 0;
  }
  loop->skipped++;
  // The next cycle comes without waiting for work.
  if (sync_loop_set_flags(loop, RECON_CONTINUE) != 0) return 1;
  SYNC_SLEEP(SYNC_THROTTLE_PAUSE);
  return 0;
}

// "==== usage SECONDS" and a line "U NAME MICROSECONDS CALLS" per statement
// used so far, for benchmarks that split a run's time by statement
// (bench/worker_profile.py --usage), then "W NAME MICROSECONDS CALLS CHANGES"
// per locked operation of the state; at most once per SYNC_USAGE_SPACING.
static void sync_loop_print_usage(state_t *s) {
  static apr_time_t last = 0;
  const apr_time_t now = apr_time_now();
  if (SYNC_USAGE_SPACING <= 0 || now - last < SYNC_USAGE_SPACING) return;
  last = now;
  const state_query_usage_t *u = state_autogen_query_usage_fetch();
  fprintf(stderr, "==== usage %lld\n", static_cast<long long>(apr_time_sec(now)));
  for (int k = 0; k < STATE_QUERY_USAGE_ENTRIES; k++)
    if (u[k].name)
      fprintf(stderr, "U %s %lld %lld\n", u[k].name, static_cast<long long>(u[k].usec),
              static_cast<long long>(u[k].calls));
  if (s) state_write_usage(s, stderr);
  fflush(stderr);
}

int sync_loop_cycle(sync_loop_t *loop) {
  int rv = 1, flags = 0;
  init_t *iv = loop->iv;
  const tasks_status_t *st = iv->taskstatus;
  if (st && (TASKS_LOAD(st->localdirty) != 0 || TASKS_LOAD(st->remotedirty) != 0)) loop->lastdirty = SYNC_NOW();
  sync_loop_print_usage(iv->state);
  CHECK_RC(sync_loop_wait(loop, &flags));
  if (flags & RECON_TIMER) sync_loop_timer_work(loop);
  if (flags & RECON_LOCAL_CHANGE) {
    if (loop->deferredlocal > SYNC_MAX_DEFERRED || SYNC_LOOP_CALLS.watcher_is_stable(loop->watcher)) {
      SYNC_LOOP_CALLS.update_local(loop->watcher, nullptr, iv, SYNC_MODE_CHANGES, loop->cyclepool);
      loop->deferredlocal = 0;
    } else {
      loop->deferredlocal++;
      CHECK_RC(sync_loop_set_flags(loop, RECON_LOCAL_CHANGE));
    }
  }
  if (flags & RECON_REMOTE_WAKEUP) {
    // The local pass of this cycle goes first: the wake-up waits one cycle.
    if (flags & RECON_LOCAL_CHANGE)
      CHECK_RC(sync_loop_set_flags(loop, RECON_REMOTE_WAKEUP));
    else
      SYNC_LOOP_CALLS.process_dirty_wakeup(loop->tasks);
  }
  if (flags & RECON_REMOTE_CHANGES) loop->remotepending = 1;
  // Changes the service announced and this client has not fetched yet: out
  // of step until a remote update completes (a reply that trickles or fails
  // must not leave "in step" on show).
  SYNC_REMOTE_PENDING = loop->remotepending;
  if (loop->remotepending && iv->taskstatus) {
    if (TASKS_LOAD(iv->taskstatus->remotedirty) == 0) TASKS_STORE(iv->taskstatus->remotedirty, -1);
    TASKS_STORE(iv->taskstatus->insyncsince, 0);
  }
  // A failed update is retried after a pause that grows with the failures
  // in a row (up to 16 s): a service that fails every round trip is not
  // asked again at the loop's pace. The timer's cycles pick it up.
  if (loop->remotepending && SYNC_NOW() >= loop->remoteretry) {
    if (SYNC_LOOP_CALLS.update_remote(iv, loop->cyclepool) == 0) {
      loop->remotepending = SYNC_REMOTE_PENDING = 0;
      loop->remotefailures = 0;
      loop->remoteretry = 0;
    } else {
      if (loop->remotefailures < SYNC_REMOTE_BACKOFF_MAX) loop->remotefailures++;
      loop->remoteretry = SYNC_NOW() + SYNC_REMOTE_BACKOFF_STEP * (1 + loop->remotefailures);
      LOG("remote update failed (%d in a row): next try in %d s", loop->remotefailures, 1 + loop->remotefailures);
    }
  }
  SYNC_LOOP_CALLS.refill_download_queues(loop->tasks, loop->cyclepool);
  SYNC_LOOP_CALLS.refill_upload_queues(loop->tasks, loop->cyclepool);
  CHECK_RC(sync_loop_gate(loop, flags));
  rv = 0;
exit:
  apr_pool_clear(loop->cyclepool);
  return rv;
}

int sync_reload_config_cb(void *data, apr_pool_t *) {
  int rv = 1, locked = 0;
  sync_reload_ctx_t *ctx = static_cast<sync_reload_ctx_t *>(data);
  CHECK_APR(apr_thread_mutex_lock(ctx->reconmtx));
  locked = 1;
  *ctx->reconflag |= RECON_CONTINUE;
  CHECK_APR(apr_thread_cond_signal(ctx->reconcond));
  locked = 0;
  CHECK_APR(apr_thread_mutex_unlock(ctx->reconmtx));
  LOG_IF(VERBOSE_STATE, "signalling due to config change");
  rv = 0;
exit:
  if (locked) apr_thread_mutex_unlock(ctx->reconmtx);
  return rv;
}

int sync_run(init_t *iv, apr_pool_t *mp) {
  int rv = 1;
  global_options_t *defaults = iv->defaults;
  apr_pool_t *submp = nullptr;
  sync_loop_t *loop = nullptr;
  sync_reload_ctx_t *reload = nullptr;
  const char *roots[2] = {nullptr, nullptr};
  int entered = 0;  // the sync folder is the working folder
  LOG("sharedfolder = %s", defaults->sharedfolder);
  sync_restore_recent_history(iv, mp);
  if (iv->taskstatus) {
    TASKS_STORE(iv->taskstatus->localdirty, -1);
    TASKS_STORE(iv->taskstatus->remotedirty, -1);
  }
  sync_spawn_update_titlebar_thd(iv, mp);
  // From here on every relative path of the worker is below the sync folder.
  CHECK_SYS(chdir(defaults->sharedfolder));
  entered = 1;
  CHECK_APR(apr_pool_create(&submp, mp));
  CHECK_RC(sync_remap_diskid_if_changed(defaults, iv->state, mp));
  // The loop's record lives for the process: threads keep pointers into it.
  CHECK_PTR(loop = static_cast<sync_loop_t *>(apr_pcalloc(mp, sizeof *loop)));
  CHECK_RC(sync_loop_init(loop, iv, mp));
  CHECK_PTR(loop->watcher = static_cast<watcher_t *>(apr_pcalloc(mp, sizeof(watcher_t))));
  CHECK_PTR(roots[0] = apr_pstrdup(mp, defaults->sharedfolder));
  // Watched before the first scan: a file written while the scan runs, in a
  // folder it has passed already, is then a change the loop takes up after
  // it, not one that waits for the next silent scan.
  CHECK_RC(watcher_create(loop->watcher, roots, iv->state, defaults, loop->reconcond, loop->reconmtx,
                          &loop->reconflag, mp));
  while (sync_initial_scan(iv, submp) != 0) {
    SYNC_SLEEP(apr_time_from_sec(5));
    apr_pool_clear(submp);
  }
  CHECK_RC(tasks_create(&loop->tasks, iv->state, iv->stats, iv->put, defaults, loop->reconcond, loop->reconmtx,
                        &loop->reconflag, mp));
  tasks_process_dirty_wakeup(loop->tasks);
  CHECK_PTR(reload = static_cast<sync_reload_ctx_t *>(apr_pcalloc(mp, sizeof *reload)));
  reload->reconcond = loop->reconcond;
  reload->reconmtx = loop->reconmtx;
  reload->reconflag = &loop->reconflag;
  CHECK_RC(util_reload_config_thd(iv->opt, defaults, sync_reload_config_cb, reload));
  for (;;) CHECK_RC(sync_loop_cycle(loop));
exit:
  if (!entered) tool_say_folder_problem("zelvo-worker.exe", defaults->sharedfolder);
  return rv;
}
