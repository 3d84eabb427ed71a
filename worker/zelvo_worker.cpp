// The sync worker's start: the engine, the single-instance lock, the alarms
// and dirty markers of the status block, the thumbnail helper, the wait for
// the stored keys, the lower priority; then the sync loop.
#include <apr_atomic.h>
#include <apr_strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "base/util_lockfile.h"
#include "config/opt.h"
#include "facade/guiutil.h"
#include "init.h"
#include "procnice.h"
#include "subprograms.h"
#include "sync.h"
#include "transfer/thumbnail.h"
#include "watcher.h"

// Pause between two attempts to decrypt the stored keys.
static const apr_interval_time_t SYNC_DECRYPT_RETRY = apr_time_from_sec(5);

// Test hook: ZELVO_TEST_POLL_SPACING_MS shortens the long-poll's spacing
// (both the quick-return and the held-call pause) and the step of the pause
// after a failed remote update to that many milliseconds, so that a test can
// make a thousand calls in seconds.
static void zelvo_worker_test_hooks(void) {
  const char *v = getenv("ZELVO_TEST_POLL_SPACING_MS");
  if (!v || !*v) return;
  char *end = nullptr;
  const long ms = strtol(v, &end, 10);
  if (*end || ms < 1 || ms > 60000) return;
  WATCHER_POLL_SPACING_QUICK = WATCHER_POLL_SPACING_HELD = SYNC_REMOTE_BACKOFF_STEP = apr_time_from_msec(ms);
}

int main_zelvo_worker(int argc, char **argv_in, char **env_in) {
  int rv = 1;
  init_t iv;
  apr_pool_t *mp = nullptr, *submp = nullptr;
  const char *const *argv = argv_in;
  const char *const *env = env_in;
  memset(&iv, 0, sizeof iv);
  if (init(argc, argv, env, 0, NULL, &iv, &mp) != 0) {
    log_write(__FILE__, __LINE__, "%s failed (0x%x)", "init(argc, argv, env, 0, NULL, &iv, &mp)", 1);
    // Nothing else may show why: the log file itself may be what failed.
    char recent[LOG_RECENT_SLOTS * 512];
    fprintf(stderr, "%s", log_fetch_recent(recent, sizeof recent));
    return 1;
  }
  if (iv.defaults->isready != 1) {
    LOG("cfg database has not been initialized");
    goto exit;
  }
  CHECK_RC(util_lockfile_grab(NULL, iv.defaults->workerlockfile, NULL, mp));
  // Under the lock: no other worker is writing them now.
  if (sync_remove_log_leftovers(&iv, mp) != 0) LOG("leftover temporary files stay in the log folder");
  if (iv.taskstatus) {
    // Transfer threads of this process update them atomically later on, and
    // the tray program reads them.
    apr_atomic_set32(&iv.taskstatus->upalarm, 0);
    apr_atomic_set32(&iv.taskstatus->downalarm, 0);
    apr_atomic_set32(&iv.taskstatus->netalarm, 0);
    // Not known yet; the first reconcile pass publishes the real values.
    TASKS_STORE(iv.taskstatus->localdirty, -1);
    TASKS_STORE(iv.taskstatus->remotedirty, -1);
  }
  if (thumbnail_s_to_p_init_proc(&iv, env, mp) != 0) LOG("Failed to spawn thumbnail helper (not fatal)");
  CHECK_APR(apr_pool_create(&submp, mp));
  zelvo_worker_test_hooks();
  // The keys need the internal key from the service: this outlasts a
  // missing network, and a settings repair by the tray program is picked up
  // by the reload (only when "updatetime" says the settings changed).
  while (opt_decrypt_global_options(nullptr, nullptr, submp) != 0) {
    guiutil_update_global_options();
    SYNC_SLEEP(SYNC_DECRYPT_RETRY);
    apr_pool_clear(submp);
  }
  // Before the loop starts its threads, which inherit the value; threads
  // that already exist are set one by one.
  platform_set_process_nice(iv.defaults->nicelevel);
  CHECK_RC(sync_run(&iv, mp));
  rv = 0;
exit:
  log_flush();
  return rv;
}
