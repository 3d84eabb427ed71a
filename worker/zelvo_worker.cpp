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
#include "net/opt_decrypt.h"
#include "procnice.h"
#include "subprograms.h"
#include "tools_cli.h"
#include "sync.h"
#include "thumbnail_helper.h"
#include "tools.h"
#include "transfer/thumbnail.h"
#include "watcher.h"

// Pause between two attempts to decrypt the stored keys.
static const apr_interval_time_t SYNC_DECRYPT_RETRY = apr_time_from_sec(5);

// Test hook: ZELVO_TEST_POLL_SPACING_MS shortens the long-poll's spacing
// (both the quick-return and the held-call pause) and the step of the pause
// after a failed remote update to that many milliseconds, so that a test can
// make a thousand calls in seconds.
static void zelvo_worker_test_hooks(void) {
  // ZELVO_TEST_USAGE_SECS: the loop writes the statements' usage that often.
  const char *u = getenv("ZELVO_TEST_USAGE_SECS");
  if (u && *u) {
    char *uend = nullptr;
    const long secs = strtol(u, &uend, 10);
    if (!*uend && secs >= 1 && secs <= 86400) SYNC_USAGE_SPACING = apr_time_from_sec(secs);
  }
  // ZELVO_TEST_HOLD_AFTER_LOSER_MS: the pause after the first pass 1 that
  // forgot a clash loser's row.
  const char *h = getenv("ZELVO_TEST_HOLD_AFTER_LOSER_MS");
  if (h && *h) {
    char *hend = nullptr;
    const long ms = strtol(h, &hend, 10);
    if (!*hend && ms >= 1 && ms <= 600000) SYNC_TEST_HOLD_AFTER_LOSER = apr_time_from_msec(ms);
  }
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
  int held = 0;
  const char *const *argv = argv_in;
  const char *const *env = env_in;
  tool_cli_args_t args;
  const int cli = tool_cli_check("zelvo-worker.exe", argc, argv_in, &args);
  if (cli >= 0) return cli;
  // Only the tray program's wizard makes a configuration: a worker started
  // on none would leave an empty one behind and stop on it anyway.
  if (tool_require_config(argc > 0 ? argv_in[0] : nullptr, 1) != 0) return 1;
  if (tool_start(argc, argv_in, env_in, "init(argc, argv, env, 0, NULL, &iv, &mp)", &iv, &mp) != 0) return 1;
  if (iv.defaults->isready != 1) {
    LOG("cfg database has not been initialized");
    tool_say(argv[0], "no account is set up in the configuration `%s` yet; start the tray program zelvo-taskbar.exe, "
             "whose wizard sets one up", iv.cfgdir);
    goto exit;
  }
  CHECK_RC(util_lockfile_grab("zelvo-worker", iv.defaults->workerlockfile, &held, mp));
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
  if (thumbnail_helper_start(&iv, env, mp) != 0) LOG("Failed to spawn thumbnail helper (not fatal)");
  CHECK_APR(apr_pool_create(&submp, mp));
  zelvo_worker_test_hooks();
  // The keys need the internal key from the service: this outlasts a
  // missing network, and a settings repair by the tray program is picked up
  // by the reload (only when "updatetime" says the settings changed).
  for (int tries = 0; opt_decrypt_global_options(nullptr, nullptr, submp) != 0; tries++) {
    if (tries == 0) tool_say_service_failure(argv[0], "getting the account's keys (trying again every 5 s)");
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
  if (held) tool_say(argv[0], "another sync worker is already running with this configuration");
  log_flush();
  return rv;
}
