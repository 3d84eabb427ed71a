// Sub-commands over the passes of the sync loop, until the worker runs them:
// sync-initial, sync-local, sync-remote, sync-reconcile and sync-pass. Each
// starts the engine as the worker does, in the sync folder, and decrypts the
// stored keys once.
#include <apr_strings.h>
#include <apr_thread_cond.h>
#include <apr_thread_mutex.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "config/opt.h"
#include "init.h"
#include "net/opt_decrypt.h"
#include "probe.h"
#include "probe_args.h"
#include "state/state_queues.h"
#include "state/state_rows.h"
#include "sync.h"
#include "tasks/tasks.h"

// Runs passes of the sync loop from the command line, singly or as a full loop that ends when the
// folder is in sync. Each command checks its arguments and then calls probe_sync_start, which
// fills a probe_sync_t on the command's stack. The commands that reconcile also call
// probe_sync_engine, which hands the tasks the addresses of members of that struct, and they call
// tasks_stop after reconciling. sync-pass repeats remote update, queue refill and reconcile until
// probe_sync_settled agrees or the time is up.
extern char **environ;

namespace {

// Has to outlive the tasks, which are given the address of flag along with the mutex and
// condition.
struct probe_sync_t {
  init_t iv;
  apr_pool_t *root;
  apr_thread_mutex_t *mtx;
  apr_thread_cond_t *cond;
  // Bits that ask for work in the next cycle. probe_sync_pass reads and clears them under mtx.
  int flag;
  tasks_t *tasks;
};

// The last log lines, for a failure's message.
void probe_sync_print_recent(void) {
  char recent[LOG_RECENT_SLOTS * 512];
  fprintf(stderr, "%s", log_fetch_recent(recent, sizeof recent));
}

// Start-up, the sync folder as working directory, the keys decrypted.
int probe_sync_start(probe_sync_t *e) {
  static const char *const SELF[] = {"zelvo-probe", nullptr};
  memset(e, 0, sizeof *e);
  if (init(1, SELF, const_cast<const char *const *>(environ), 0, nullptr, &e->iv, &e->root) != 0) {
    fprintf(stderr, "start-up failed\n");
    probe_sync_print_recent();
    return 1;
  }
  const char *folder = e->iv.defaults->sharedfolder;
  // An empty folder setting is refused before chdir. The commands depend on the sync folder being
  // the working directory from here on.
  if (!*folder || chdir(folder) != 0) {
    fprintf(stderr, "cannot enter the sync folder '%s'\n", folder);
    return 1;
  }
  if (opt_decrypt_global_options(nullptr, nullptr, e->root) != 0) {
    fprintf(stderr, "opt_decrypt_global_options failed\n");
    probe_sync_print_recent();
    return 1;
  }
  return 0;
}

// Call it after probe_sync_start, which supplies the root pool and the parts of iv used here. The
// mutex and condition come first because tasks_create takes them.
int probe_sync_engine(probe_sync_t *e) {
  if (apr_thread_mutex_create(&e->mtx, APR_THREAD_MUTEX_DEFAULT, e->root) != APR_SUCCESS ||
      apr_thread_cond_create(&e->cond, e->root) != APR_SUCCESS)
    return 1;
  if (tasks_create(&e->tasks, e->iv.state, e->iv.stats, e->iv.put, e->iv.defaults, e->cond, e->mtx, &e->flag,
                   e->root) != 0) {
    fprintf(stderr, "tasks_create failed\n");
    return 1;
  }
  return 0;
}

// The dirty values of the two root rows; -1 when a root cannot be read.
void probe_sync_root_dirty(state_t *s, int *ldirty, int *rdirty, apr_pool_t *mp) {
  state_info_t l, r;
  memset(&l, 0, sizeof l);
  memset(&r, 0, sizeof r);
  *ldirty = state_fetch_local_info(s, "", &l, mp) == 0 ? static_cast<int>(l.dirty) : -1;
  *rdirty = state_fetch_remote_info(s, "", &r, mp) == 0 ? static_cast<int>(r.dirty) : -1;
}

int probe_sync_initial(int argc, const char *const *, apr_pool_t *mp) {
  if (argc != 0) return probe_usage("sync-initial");
  probe_sync_t e;
  if (probe_sync_start(&e) != 0) return 1;
  // The remap comes before the scan, and a failed remap skips the scan; rc then carries the
  // remap's result.
  int rc = sync_remap_diskid_if_changed(e.iv.defaults, e.iv.state, mp);
  if (rc == 0) rc = sync_initial_scan(&e.iv, mp);
  int ld = -1, rd = -1;
  probe_sync_root_dirty(e.iv.state, &ld, &rd, mp);
  printf("result=%d localdirty=%d remotedirty=%d\n", rc, ld, rd);
  // Returns 0 once the passes have run, whatever they reported; the outcome is in the printed
  // result.
  return 0;
}
PROBE_COMMAND("sync-initial", "", probe_sync_initial);

int probe_sync_local(int argc, const char *const *argv, apr_pool_t *mp) {
  int mode = SYNC_MODE_CHANGES;
  apr_array_header_t *paths = apr_array_make(mp, argc + 1, sizeof(const char *));
  for (int i = 0; i < argc; i++) {
    if (strncmp(argv[i], "--mode=", 7) == 0) {
      // Accepts modes 0 to 3. Arguments are checked before start-up, so a wrong one costs no
      // engine start.
      if (probe_arg_int(argv[i] + 7, &mode) != 0 || mode < 0 || mode > 3) return probe_usage("sync-local");
    } else {
      APR_ARRAY_PUSH(paths, const char *) = argv[i];
    }
  }
  probe_sync_t e;
  if (probe_sync_start(&e) != 0) return 1;
  printf("result=%d\n", sync_update_local(nullptr, paths, &e.iv, mode, mp));
  return 0;
}
PROBE_COMMAND("sync-local", "[PATH...] [--mode=N]", probe_sync_local);

int probe_sync_remote(int argc, const char *const *, apr_pool_t *mp) {
  if (argc != 0) return probe_usage("sync-remote");
  probe_sync_t e;
  if (probe_sync_start(&e) != 0) return 1;
  printf("result=%d\n", sync_update_remote(&e.iv, mp));
  return 0;
}
PROBE_COMMAND("sync-remote", "", probe_sync_remote);

int probe_sync_reconcile(int argc, const char *const *, apr_pool_t *mp) {
  if (argc != 0) return probe_usage("sync-reconcile");
  probe_sync_t e;
  // The engine is set up only if start-up succeeded, as it uses what start-up stored in e.
  if (probe_sync_start(&e) != 0 || probe_sync_engine(&e) != 0) return 1;
  const int rc = sync_reconcile(&e.iv, e.iv.state, e.tasks, e.iv.taskstatus, mp);
  // The tasks must be stopped before e goes out of scope, since they hold a pointer to its flag.
  tasks_stop(e.tasks);
  printf("result=%d\n", rc);
  return 0;
}
PROBE_COMMAND("sync-reconcile", "", probe_sync_reconcile);

// Nothing left to do: both roots clean, both queue tables empty, every work
// slot free (nothing queued, transferring or waiting to be applied), and the
// last reconcile pass pushed no change item.
int probe_sync_settled(probe_sync_t *e, apr_pool_t *mp) {
  tasks_status_t *st = e->iv.taskstatus;
  int64_t ubytes = 0, ufiles = 0, dbytes = 0, dfiles = 0;
  // A missing status counts as not settled, and the cheap dirty tests come before the database
  // query.
  if (!st || st->localdirty != 0 || st->remotedirty != 0) return 0;
  if (state_summarize_progress(e->iv.state, &ubytes, &ufiles, &dbytes, &dfiles, mp) != 0) return 0;
  if (ufiles != 0 || dfiles != 0) return 0;
  // A slot is free when its item ID is 0, so a single non-zero ID means that work is still under
  // way.
  for (int i = 0; i < e->tasks->numslots; i++)
    if (e->tasks->slots[i].info.id != 0) return 0;
  return tasks_num_pending(e->tasks) == 0;
}

int probe_sync_pass(int argc, const char *const *argv, apr_pool_t *) {
  // APR times are in microseconds, so the default is 120 seconds.
  int64_t timeout = 120 * APR_USEC_PER_SEC;
  for (int i = 0; i < argc; i++) {
    if (strncmp(argv[i], "--timeout=", 10) != 0 || probe_arg_seconds(argv[i] + 10, &timeout) != 0)
      return probe_usage("sync-pass");
  }
  probe_sync_t e;
  if (probe_sync_start(&e) != 0) return 1;
  apr_pool_t *cycle = nullptr;
  apr_pool_create(&cycle, e.root);
  if (sync_remap_diskid_if_changed(e.iv.defaults, e.iv.state, cycle) != 0 || sync_initial_scan(&e.iv, cycle) != 0) {
    fprintf(stderr, "the initial scan failed\n");
    probe_sync_print_recent();
    return 1;
  }
  if (probe_sync_engine(&e) != 0) return 1;
  tasks_process_dirty_wakeup(e.tasks);
  // The clock starts after the initial scan, whose duration does not count against the timeout.
  const apr_time_t deadline = apr_time_now() + timeout;
  int cycles = 0, settled = 0;
  while (!settled) {
    apr_pool_clear(cycle);
    cycles++;
    // Copying and clearing happen under one lock, so a bit raised just afterwards is kept for the
    // next cycle instead of being wiped.
    apr_thread_mutex_lock(e.mtx);
    const int flags = e.flag;
    e.flag = 0;
    apr_thread_mutex_unlock(e.mtx);
    // The bit was cleared above, so a failed remote update raises it again; the next cycle then
    // retries, and this one cannot count as settled.
    if ((flags & RECON_REMOTE_CHANGES) && sync_update_remote(&e.iv, cycle) != 0)
      tasks_set_reconflag(e.tasks, RECON_REMOTE_CHANGES);
    tasks_refill_download_queues(e.tasks, cycle);
    tasks_refill_upload_queues(e.tasks, cycle);
    const int rc = sync_reconcile(&e.iv, e.iv.state, e.tasks, e.iv.taskstatus, cycle);
    apr_thread_mutex_lock(e.mtx);
    // Read again after the reconcile, because remote changes may have been announced while this
    // cycle was working.
    const int waiting = e.flag & RECON_REMOTE_CHANGES;
    apr_thread_mutex_unlock(e.mtx);
    settled = rc == 0 && !waiting && probe_sync_settled(&e, cycle);
    if (!settled) {
      // Tested only between cycles: a long cycle can overrun the deadline, and one that ends
      // settled succeeds even if it finished late.
      if (apr_time_now() > deadline) break;
      // Half a second between cycles, so the default timeout allows about 240 of them at most.
      apr_sleep(500 * 1000);
    }
  }
  // Both outcomes stop the tasks here, before the final values are printed and e goes out of
  // scope.
  tasks_stop(e.tasks);
  tasks_status_t *st = e.iv.taskstatus;
  printf("localdirty=%d remotedirty=%d cycles=%d\n", st ? st->localdirty : -1, st ? st->remotedirty : -1, cycles);
  if (!settled) {
    fprintf(stderr, "timed out before the folder was in sync\n");
    return 1;
  }
  return 0;
}
PROBE_COMMAND("sync-pass", "[--timeout=SECONDS]", probe_sync_pass);

}  // namespace
