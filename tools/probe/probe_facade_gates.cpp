// Sub-commands over the facade's upgrade, disk and quota gates, the install
// hand-off, the cache and proxy settings, the certificate switch and the
// network test. Each starts the engine as "zelvo-probe init" does. The proxy
// password is never printed, only its length.
#include <cstdio>
#include <cstring>

#include "base/opt_record.h"
#include "facade/guiutil.h"
#include "probe.h"

// Asks the facade's upgrade, disk, quota, cache, proxy, certificate and network functions one
// question or gives them one setting per run, and prints the reply. Commands with several forms
// compare the first word and the argument count before starting the engine; their later if chains
// rely on that and let the last branch stand for the word that remains. The exit status is 0 once
// the facade has been called, except that gui-proxy get returns 1 when the settings cannot be
// read.
static bool probe_is(const char *a, const char *b) { return strcmp(a, b) == 0; }

// "result=0", or "result=1", why the hand-off did not start and the file
// concerned.
static void probe_gui_handoff(int uninstall) {
  // Indexed by why.reason, so the order must follow the facade's hand-off reasons, with an entry
  // for each value up to GUIUTIL_HANDOFF_OTHER.
  static const char *const reasons[] = {"started", "missing", "unreadable", "not-runnable", "other"};
  guiutil_handoff_result_t why;
  // why is read only after a non-zero result.
  int rc = guiutil_install_latest_version(uninstall, &why);
  if (rc == 0) {
    printf("result=0\n");
    return;
  }
  // The range test comes before the lookup, so a reason outside the table prints as "?" instead of
  // reading past the array.
  const char *reason = why.reason >= 0 && why.reason <= GUIUTIL_HANDOFF_OTHER ? reasons[why.reason] : "?";
  printf("result=%d reason=%s file=%s\n", rc, reason, why.path);
}

static int probe_gui_upgrade(int argc, const char *const *argv, apr_pool_t *) {
  if (argc != 1) return probe_usage("gui-upgrade");
  const char *what = argv[0];
  // Every accepted word is listed here, so the final branch below can only mean install or
  // uninstall. A new word needs both an entry here and its own branch, or it would start a
  // hand-off.
  if (!probe_is(what, "possible") && !probe_is(what, "notif") && !probe_is(what, "delay") &&
      !probe_is(what, "install") && !probe_is(what, "uninstall"))
    return probe_usage("gui-upgrade");
  if (probe_engine_start() != 0) return 1;
  if (probe_is(what, "possible"))
    printf("possible=%d\n", guiutil_upgrade_is_possible());
  else if (probe_is(what, "notif"))
    printf("notif=%d\n", guiutil_upgrade_can_show_notif());
  else if (probe_is(what, "delay"))
    printf("result=%d\n", guiutil_upgrade_delay_notif());
  else
    probe_gui_handoff(probe_is(what, "uninstall") ? 1 : 0);
  return 0;
}
PROBE_COMMAND("gui-upgrade", "possible | notif | delay | install | uninstall", probe_gui_upgrade);

static int probe_gui_lowdisk(int argc, const char *const *, apr_pool_t *) {
  if (argc != 0) return probe_usage("gui-lowdisk");
  if (probe_engine_start() != 0) return 1;
  // Both start at -1, so a figure the facade never wrote shows as -1. They are printed without
  // decimals: 1536.4 appears as 1536.
  double need = -1, avail = -1;
  int rc = guiutil_lowdisk_can_show_notif(&need, &avail);
  printf("result=%d needmb=%.0f availmb=%.0f\n", rc, need, avail);
  return 0;
}
PROBE_COMMAND("gui-lowdisk", "", probe_gui_lowdisk);

static int probe_gui_quota(int argc, const char *const *, apr_pool_t *) {
  if (argc != 0) return probe_usage("gui-quota");
  if (probe_engine_start() != 0) return 1;
  // -1 marks flags that the call did not set.
  int flags = -1;
  int rc = guiutil_is_within_quota(&flags);
  printf("result=%d flags=%d\n", rc, flags);
  return 0;
}
PROBE_COMMAND("gui-quota", "", probe_gui_quota);

static int probe_gui_cache(int argc, const char *const *argv, apr_pool_t *) {
  if (argc < 1) return probe_usage("gui-cache");
  const char *what = argv[0];
  bool life = probe_is(what, "life");
  // Only "life" may take a second argument: "life 30" passes, while "purge 30" and "path 30" are
  // usage errors.
  if ((life && argc > 2) || (!life && argc != 1) || (!life && !probe_is(what, "path") && !probe_is(what, "purge")))
    return probe_usage("gui-cache");
  if (probe_engine_start() != 0) return 1;
  if (probe_is(what, "path")) {
    char buf[2048];
    int rc = guiutil_cachedir_path(buf, sizeof buf);
    printf("result=%d path=%s\n", rc, buf);
  } else if (life && argc == 2) {
    // Two arguments set the cache life and one reads it. DAYS is handed on as text, so parsing and
    // limits are the facade's concern.
    printf("result=%d\n", guiutil_set_cachelife(argv[1]));
  } else if (life) {
    printf("cachelife=%d\n", guiutil_get_cachelife());
  } else {
    printf("result=%d\n", guiutil_purge_cache(nullptr, nullptr));
  }
  return 0;
}
PROBE_COMMAND("gui-cache", "path | life [DAYS] | purge", probe_gui_cache);

static int probe_gui_proxy(int argc, const char *const *argv, apr_pool_t *) {
  if (argc < 1) return probe_usage("gui-proxy");
  const char *what = argv[0];
  bool set = probe_is(what, "set");
  // "set" needs itself and five values, hence argc 6. "get" and "guess" must stand alone.
  if ((set && argc != 6) || (!set && argc != 1) || (!set && !probe_is(what, "get") && !probe_is(what, "guess")))
    return probe_usage("gui-proxy");
  if (probe_engine_start() != 0) return 1;
  if (set) {
    printf("result=%d\n", guiutil_set_proxy_info(argv[1], argv[2], argv[3], argv[4], argv[5]));
  } else if (probe_is(what, "get")) {
    // These arrays are passed without their lengths, so their sizes must stay tied to the facade's
    // constants; a smaller array could be overrun.
    char type[GUIUTIL_PROXY_TYPE_LEN], host[GUIUTIL_PROXY_HOST_LEN], port[GUIUTIL_PROXY_PORT_LEN],
        user[GUIUTIL_PROXY_USER_LEN], pass[GUIUTIL_PROXY_PASS_LEN];
    int rc = guiutil_get_proxy_info(type, host, port, user, pass);
    // Leaves before any of the five buffers is read, since a failed call may not have filled them.
    if (rc != 0) {
      printf("result=%d\n", rc);
      return 1;
    }
    printf("type=%s host=%s port=%s user=%s pass=(%d bytes)\n", type, host, port, user, static_cast<int>(strlen(pass)));
  } else {
    char buf[2048];
    int rc = guiutil_guess_proxy(buf, sizeof buf, nullptr, nullptr);
    printf("result=%d proxy=%s\n", rc, buf);
  }
  return 0;
}
PROBE_COMMAND("gui-proxy", "guess | get | set TYPE HOST PORT USER PASS", probe_gui_proxy);

static int probe_gui_nettest(int argc, const char *const *argv, apr_pool_t *) {
  // Stays null unless --proxy= is given. It then points into argv, 8 characters in, without a
  // copy.
  const char *proxy = nullptr;
  int cached = 0, taskonly = 0, ignorecert = 0;
  // Options may come in any order, and when --proxy= is repeated the last one counts. The engine
  // starts only after all of them have been accepted.
  for (int i = 0; i < argc; i++) {
    if (strncmp(argv[i], "--proxy=", 8) == 0)
      proxy = argv[i] + 8;
    else if (probe_is(argv[i], "--cached"))
      cached = 1;
    else if (probe_is(argv[i], "--task-only"))
      taskonly = 1;
    else if (probe_is(argv[i], "--ignore-cert"))
      ignorecert = 1;
    else
      return probe_usage("gui-nettest");
  }
  if (probe_engine_start() != 0) return 1;
  // The status is printed as it comes and does not alter the exit status, so a failed network test
  // still returns 0.
  int status = guiutil_test_network(nullptr, nullptr, nullptr, nullptr, nullptr, proxy, cached, taskonly, nullptr,
                                    nullptr, ignorecert);
  printf("status=%d\n", status);
  return 0;
}
PROBE_COMMAND("gui-nettest", "[--proxy=URL] [--cached] [--task-only] [--ignore-cert]", probe_gui_nettest);

static int probe_gui_ignore_ssl(int argc, const char *const *argv, apr_pool_t *) {
  if (argc != 1) return probe_usage("gui-ignore-ssl");
  if (probe_engine_start() != 0) return 1;
  int rc = guiutil_set_ignore_ssl_check(argv[0]);
  // The value is read back through the getter, so the line shows the setting as it stands after
  // the call and not the text that was passed.
  printf("result=%d ignoresslcheck=%d\n", rc, guiutil_get_ignore_ssl_check());
  return 0;
}
PROBE_COMMAND("gui-ignore-ssl", "VALUE", probe_gui_ignore_ssl);
