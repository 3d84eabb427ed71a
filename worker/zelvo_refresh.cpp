// The refresh helper: its start, the loop of rounds and waits, one round,
// and the automatic-proxy step of the wait.
//
// Everything a round takes from outside steers a running client (settings,
// the package to install, the worker's sync position), so each value is
// checked before it is used: the service's items by the refresh call, the
// Desktop version file here, and the history reset waits until the worker
// has really stopped.
#include "zelvo_refresh.h"

#include <apr_strings.h>
#include <apr_tables.h>
#include <apr_time.h>
#include <cjson/cJSON.h>
#include <utf8proc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/jsonutil.h"
#include "base/log.h"
#include "base/path.h"
#include "base/util.h"
#include "base/util_lockfile.h"
#include "config/opt.h"
#include "facade/debug.h"
#include "facade/guiutil.h"
#include "net/api.h"
#include "net/opt_decrypt.h"
#include "net/pkg.h"
#include "net/setup.h"
#include "state/state.h"
#include "state/state_rows.h"
#include "subprograms.h"
#include "status/status.h"
#include "tools.h"
#include "tools_cli.h"
#include "transfer/cache.h"

int64_t REFRESH_PENDING_HISTID = -1;
int32_t REFRESH_CLEARCACHECOUNTER = 0;

// One step of the wait between rounds; each is followed by a proxy step.
static const int REFRESH_STEP_S = 5;
// The tray program reads the message file once a second: "stopworker" is
// given this long before the worker's lock is looked at.
static const apr_interval_time_t REFRESH_STOP_GRACE = apr_time_from_sec(2);
// After the grace, how long and how often the worker's lock is tried.
static const apr_interval_time_t REFRESH_STOP_WAIT = apr_time_from_sec(10);
static const apr_interval_time_t REFRESH_STOP_POLL = apr_time_from_msec(200);
// The Desktop version file and the buffer its first line is read into.
static const char REFRESH_VERSION_FILE[] = "zelvoversion.txt";
static const int REFRESH_VERSION_BUF = 50;
static const int REFRESH_STALLED_BUF = 8192;
static const int REFRESH_PROXY_BUF = 2048;
static const int REFRESH_TRIM_EVERY = 10;

// The debug report's callback: a report of the helper is never stopped.
static int progress(void *, double, double, double, double) { return 0; }

// ---- the extra members of the refresh request ----

// Blurring keeps the first and last bytes of a name and cuts through
// multi-byte characters, and names on disk need not be UTF-8 at all: every
// byte that does not belong to a whole UTF-8 character becomes '?', so the
// request stays JSON that any parser reads.
static void refresh_scrub_utf8(char *text) {
  size_t len = strlen(text);
  for (size_t i = 0; i < len;) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t *>(text + i),
                                          static_cast<utf8proc_ssize_t>(len - i), &cp);
    if (n < 1) {
      text[i++] = '?';
    } else {
      i += static_cast<size_t>(n);
    }
  }
}

const char *paths_to_json_arr(const char *list, apr_pool_t *mp) {
  const char *out = nullptr;
  cJSON *arr = cJSON_CreateArray();
  if (!arr) return "[]";
  for (const char *p = list; p && *p; p += strlen(p) + 1) {
    char *copy = apr_pstrdup(mp, p);
    cJSON *s = nullptr;
    if (!copy) goto fail;
    util_blur_path(copy, static_cast<int>(strlen(copy)));
    refresh_scrub_utf8(copy);
    if (!(s = cJSON_CreateString(copy))) goto fail;
    cJSON_AddItemToArray(arr, s);
  }
  if (util_json_str(&out, arr, mp) != 0) goto fail;
  cJSON_Delete(arr);
  return out;
fail:
  cJSON_Delete(arr);
  return "[]";
}

const char *get_icloud_status_json(apr_pool_t *mp) {
  const char *dir = nullptr;
  int exists = 0;
  apr_finfo_t finfo;
  if (path_iclouddir(&dir, mp) != 0 || util_path_exists(&exists, dir, &finfo, mp) != 0) return "0";
  if (exists != 1 || finfo.filetype != APR_DIR) return "0";
  LOG("iCloud is enabled, dir '%s' exists", dir);
  return "1";
}

const char *get_stalled_paths_json(apr_pool_t *mp) {
  char *buf = static_cast<char *>(apr_pcalloc(mp, REFRESH_STALLED_BUF));
  if (!buf || guiutil_fetch_stalled_paths(buf, REFRESH_STALLED_BUF, nullptr) != 0) return "[]";
  // The buffer's last bytes are always NUL, so the run ends inside it.
  return paths_to_json_arr(buf, mp);
}

// The excluded list as selective sync keeps it: a run of NUL-terminated
// paths in the options record, ended by an empty one.
const char *get_selsync_paths_json(apr_pool_t *mp) {
  const global_options_t *g = OPT;
  if (!g) return "[]";
  size_t size = sizeof g->selsyncexcpaths;
  char *copy = static_cast<char *>(apr_pcalloc(mp, size + 2));
  if (!copy) return "[]";
  memcpy(copy, g->selsyncexcpaths, size);
  return paths_to_json_arr(copy, mp);
}

static int refresh_extradata(const char **extradata, apr_pool_t *mp) {
  int rv = 1;
  CHECK_PTR(*extradata = apr_pstrcat(mp, ",\"icloud\":", get_icloud_status_json(mp), ",\"stalled\":",
                                     get_stalled_paths_json(mp), ",\"selsync\":", get_selsync_paths_json(mp),
                                     nullptr));
  rv = 0;
exit:
  return rv;
}

// ---- the Desktop version file ----

// A text that fills the whole read (cut by it) or is no version name is
// refused: it could name any package.
const char *refresh_read_version_file(const char *path, apr_pool_t *mp) {
  char buf[REFRESH_VERSION_BUF];
  FILE *f = fopen(path, "r");
  if (!f) return nullptr;
  const char *out = nullptr;
  if (fgets(buf, sizeof buf, f)) {
    char *p = buf;
    while (*p == ' ' || *p == '\t') p++;
    size_t n = strcspn(p, "\r\n \t");
    bool cut = p[n] == '\0' && strlen(buf) == sizeof buf - 1 && fgetc(f) != EOF;
    p[n] = '\0';
    if (n == 0) {
      // an empty first line changes nothing
    } else if (cut || !setup_is_version_name(p)) {
      LOG("version in `%s` is not valid, ignored", path);
    } else {
      out = apr_pstrdup(mp, p);
    }
  }
  fclose(f);
  return out;
}

static int refresh_version_override(init_t *iv, apr_pool_t *mp) {
  int rv = 1;
  const char *desktop = nullptr, *path = nullptr, *version = nullptr;
  CHECK_RC(path_desktop(&desktop, mp));
  CHECK_RC(util_concat_path(&path, desktop, REFRESH_VERSION_FILE, mp));
  if ((version = refresh_read_version_file(path, mp)) != nullptr) {
    LOG("using version '%s' from file '%s'", version, path);
    CHECK_RC(opt_set(iv->opt, "latestversion", version, mp));
    apr_cpystrn(OPT->latestversion, version, sizeof OPT->latestversion);
  }
  rv = 0;
exit:
  return rv;
}

// ---- the update package ----

static int refresh_package(apr_pool_t *mp) {
  int rv = 1, exists = 0;
  const char *pkgfile = nullptr, *url = nullptr, *shaurl = nullptr;
  const global_options_t *g = OPT;
  // Nothing announced yet: there is no package to look for, and the rest of
  // the round must still run.
  if (!g->latestversion[0]) return 0;
  CHECK_RC(setup_locate_latest_pkgfile(&pkgfile, &exists, g, mp));
  CHECK_RC(util_api_url(&url, "pkgfetch", g, mp));
  if (!exists && strcmp(g->latestversion, ZELVO_VERSION) != 0) {
    util_save_url(url, pkgfile, nullptr, nullptr, mp);
    CHECK_RC(util_api_url(&shaurl, "pkgfetchdigest", g, mp));
    if (util_check_digest(pkgfile, shaurl, mp, g) == 1) {
      LOG("DELETING PACKAGE FILE!");
      apr_file_remove(pkgfile, mp);
    }
  }
  rv = 0;
exit:
  return rv;
}

// ---- the history reset ----

// 1 while another process holds the worker's lock.
static int refresh_worker_running(apr_pool_t *mp) {
  int held = 0;
  if (util_lockfile_test(OPT->workerlockfile, &held, mp) != 0) return 1;
  return held;
}

// Asks the tray program to stop the worker, stores histid as the position
// of the account's main history once the worker's lock is free, and asks
// for the worker again. While the worker keeps running the position is not
// stored (the worker would write its own over it) but kept for the next
// round.
static int refresh_history_reset(init_t *iv, int64_t histid, apr_pool_t *mp) {
  const global_options_t *g = OPT;
  _guiutil_sendmsg_taskbar(g, "stopworker", mp);
  apr_sleep(REFRESH_STOP_GRACE);
  bool running = refresh_worker_running(mp) != 0;
  for (apr_time_t end = apr_time_now() + REFRESH_STOP_WAIT; running && apr_time_now() < end;) {
    apr_sleep(REFRESH_STOP_POLL);
    running = refresh_worker_running(mp) != 0;
  }
  if (running) {
    LOG("worker still running, history reset to %lld postponed", static_cast<long long>(histid));
    REFRESH_PENDING_HISTID = histid;
  } else {
    if (state_replace_lasthistid(iv->state, histid, -1, mp) == 0)
      LOG("history reset to %lld", static_cast<long long>(histid));
    REFRESH_PENDING_HISTID = -1;
  }
  _guiutil_sendmsg_taskbar(g, "startworker", mp);
  return 0;
}

// ---- reports ----

static int refresh_debug_upload(init_t *iv, int debugdump, const char *forcedebugdump, const char *extradata,
                                apr_pool_t *mp) {
  int rv = 1;
  apr_array_header_t *sendlist = nullptr;
  LOG("extra info: %s", extradata ? extradata : "none");
  CHECK_PTR(sendlist = apr_array_make(mp, 100, sizeof(const char *)));
  debug_zip_logs(sendlist, nullptr, nullptr, mp);
  debug_zip_crashes(sendlist, nullptr, nullptr, mp);
  if (debugdump >= 2 || forcedebugdump[0] >= '2') {
    LOG("zipping databases since debugdump=%d forcedebugdump=%s", debugdump, forcedebugdump);
    debug_zip_database(sendlist, iv->state, progress, nullptr, mp);
  }
  debug_send_files(OPT, sendlist, progress, nullptr, mp);
  debug_cleanup(sendlist, nullptr, nullptr, mp);
  rv = 0;
exit:
  return rv;
}

// ---- one round ----

int main_zelvo_refresh_run(init_t *iv, CURL *curl, apr_pool_t *mp) {
  int rv = 1, debugdump = 0, exists = 0;
  int64_t newlasthistid = -1;
  const char *forcedebugdump = getenv("FORCE_DUMP"), *extradata = nullptr;
  global_options_t *g = OPT;
  int logtoserver = g->logtoserver;
  if (!forcedebugdump || !*forcedebugdump) forcedebugdump = "0";
  CHECK_PTR(forcedebugdump = apr_pstrdup(mp, forcedebugdump));
  if (logtoserver) CHECK_RC(refresh_extradata(&extradata, mp));
  CHECK_RC(opt_decrypt_global_options(nullptr, nullptr, mp));
  // A reset an earlier round had to postpone comes first.
  if (REFRESH_PENDING_HISTID >= 0) refresh_history_reset(iv, REFRESH_PENDING_HISTID, mp);
  CHECK_RC(setup_refresh(iv->opt, nullptr, extradata, g, &debugdump, &newlasthistid, nullptr, nullptr, curl, mp));
  // The reload may have changed it.
  logtoserver = g->logtoserver;
  CHECK_RC(refresh_version_override(iv, mp));
  CHECK_RC(refresh_package(mp));
  if (newlasthistid >= 0) refresh_history_reset(iv, newlasthistid, mp);
  {
    int crashes = debug_num_unsent_crashes(mp);
    if (crashes > 0) {
      if (!logtoserver && forcedebugdump[0] < '1') {
        LOG("%d new crash files found, but logtoserver is off", crashes);
      } else if (debugdump == 0) {
        LOG("%d new crash files found, setting debugdump=1", crashes);
        debugdump = 1;
      }
    }
  }
  if ((debugdump != 0 && logtoserver) || forcedebugdump[0] >= '1')
    CHECK_RC(refresh_debug_upload(iv, debugdump, forcedebugdump, extradata, mp));
  CHECK_RC(opt_set_updatetime(iv->opt, static_cast<int32_t>(apr_time_sec(apr_time_now())), mp));
  CHECK_RC(opt_update_global_options(iv->opt, mp));
  CHECK_RC(util_path_exists(&exists, g->sharedfolder, nullptr, mp));
  if (exists == 1 && ++REFRESH_CLEARCACHECOUNTER % REFRESH_TRIM_EVERY == 0) {
    cache_t *cache = nullptr;
    CHECK_RC(cache_create(&cache, g, mp));
    cache_trim(cache, static_cast<int64_t>(g->cachelife) * 86400 * 1000000, iv->state, mp);
  }
  rv = 0;
exit:
  return rv;
}

// ---- the automatic-proxy step ----

void guess_and_set_global_autoproxy(void) {
  const int ignorecert = guiutil_get_ignore_ssl_check();
  if (guiutil_test_network(nullptr, nullptr, nullptr, nullptr, nullptr, "", 1, 1, nullptr, nullptr, ignorecert) ==
      0) {
    guiutil_set_autoproxy_cache("");
    return;
  }
  char guess[REFRESH_PROXY_BUF];
  if (guiutil_guess_proxy(guess, sizeof guess, nullptr, nullptr) == 0 && guess[0] &&
      guiutil_test_network(nullptr, nullptr, nullptr, nullptr, nullptr, guess, 1, 1, nullptr, nullptr, ignorecert) ==
          0) {
    // The address may carry the proxy's password: it is not logged.
    LOG_IF(VERBOSE_BODIES, "the task host answers through the system proxy");
    guiutil_set_autoproxy_cache(guess);
    return;
  }
  guiutil_set_autoproxy_cache("");
}

// ---- the program ----

// The progress block's history position, read as one 64-bit value.
static int64_t refresh_lasthistid(const init_t *iv) {
  return iv->taskstatus ? TASKS_LOAD(iv->taskstatus->lasthistid) : -1;
}

int main_zelvo_refresh(int argc, char **argv, char **env) {
  int rv = 1;
  init_t iv;
  apr_pool_t *mp = nullptr, *submp = nullptr;
  tool_cli_args_t args;
  const int cli = tool_cli_check("zelvo-refresh.exe", argc, argv, &args);
  if (cli >= 0) return cli;
  if (tool_start(argc, argv, env, "init(argc, argv, env, 0, NULL, &iv, &mp)", &iv, &mp) != 0) return 1;
  if (iv.defaults->isready != 1) {
    LOG("cfg database has not been initialized");
    goto exit;
  }
  CHECK_RC(util_lockfile_grab("zelvo-refresh", iv.defaults->refreshlockfile, NULL, mp));
  // The worker keeps state.db; the helper opens it for one operation at a time.
  CHECK_RC(state_set_linger_open(iv.state, -1));
  // The facade's operations (network test, proxy cache, stalled lists) work
  // on their copy of the start-up record.
  guiutil_global_init(&iv);
  CHECK_APR(apr_pool_create(&submp, mp));
  for (;;) {
    const int64_t snapshot = refresh_lasthistid(&iv);
    main_zelvo_refresh_run(&iv, iv.curl, submp);
    if (OPT->refreshmaxsleep < 1) break;
    // The counter is compared before the step's seconds are added, so a
    // maximum that is no multiple of the step is rounded up to one.
    for (int32_t waited = 0; waited < OPT->refreshmaxsleep; waited += REFRESH_STEP_S) {
      apr_sleep(apr_time_from_sec(REFRESH_STEP_S));
      guess_and_set_global_autoproxy();
      if (refresh_lasthistid(&iv) != snapshot && waited > OPT->refreshminsleep) break;
    }
    apr_pool_clear(submp);
  }
  rv = 0;
exit:
  log_flush();
  return rv;
}
