// Engine start-up.
#include "init.h"

#include <apr_general.h>
#include <apr_strings.h>

#include <csignal>
#include <cstdio>
#include <atomic>
#include <cstring>
#include <mutex>

#include "net/api.h"
#include "crypto/encrypt.h"
#include "base/crash.h"
#include "base/log.h"
#include "net/net.h"
#include "base/path.h"
#include "put/put.h"
#include "state/state.h"
#include "base/stats.h"
#include "config/upgrade.h"
#include "config/util_cfgdir.h"
#include "base/util.h"

int INIT_LIBS_CALLED = 0;
// APR initialisations made by init_libs; init_end ends each.
static std::atomic<int> INIT_APR_STARTS{0};
int INIT_ALL_CALLED = 0;
char INIT_PROBLEM[512];
int (*INIT_READY_HOOK)(const init_t *iv) = nullptr;

// The curl handles start-up makes are released when the pool that holds
// their users goes, or at the end of the process, whichever comes first.
#define INIT_CURL_SLOTS 8
static CURL *INIT_CURLS[INIT_CURL_SLOTS];
static std::mutex INIT_CURLS_MTX;

static void init_curl_release(CURL *curl) {
  if (!curl) return;
  if (API_CURL == curl) {
    API_IS_INIT = 0;
    API_CURL = nullptr;
  }
  curl_easy_cleanup(curl);
}

static apr_status_t init_curl_pool_cleanup(void *curl) {
  std::lock_guard<std::mutex> hold(INIT_CURLS_MTX);
  for (CURL *&slot : INIT_CURLS)
    if (slot == curl) {
      init_curl_release(slot);
      slot = nullptr;
    }
  return APR_SUCCESS;
}

static void init_curl_atexit(void) {
  std::lock_guard<std::mutex> hold(INIT_CURLS_MTX);
  for (CURL *&slot : INIT_CURLS) {
    init_curl_release(slot);
    slot = nullptr;
  }
}

static void init_own_curl(CURL *curl, apr_pool_t *mp) {
  static std::once_flag registered;
  std::call_once(registered, [] { atexit(init_curl_atexit); });
  std::lock_guard<std::mutex> hold(INIT_CURLS_MTX);
  for (CURL *&slot : INIT_CURLS)
    if (!slot) {
      slot = curl;
      apr_pool_cleanup_register(mp, curl, init_curl_pool_cleanup, apr_pool_cleanup_null);
      return;
    }
  LOG("no slot left to release a curl handle at exit");
}

int init(int argc, const char *const *argv, const char *const *env, int makefreshcfg, const char *desktoplogfile,
         init_t *iv, apr_pool_t **pool) {
  int rv = 1;
  *pool = nullptr;
  CHECK_RC(init_libs(argc, argv, env, desktoplogfile, pool));
  CHECK_RC(init_sync_data(argc, argv, env, makefreshcfg, iv, *pool));
  rv = 0;
exit:
  // The checked calls above say where start-up stopped; the user also gets
  // what is wrong, in a sentence, when the configuration is the cause. Here,
  // after the last of those lines, it ends what a failed start shows (the
  // tray program's box shows the newest messages).
  if (rv != 0 && *pool && util_cfgdir_problem(INIT_PROBLEM, sizeof INIT_PROBLEM, *pool) == 0)
    LOG("%s", INIT_PROBLEM);
  return rv;
}

int init_libs(int argc, const char *const *argv, const char *const *env, const char *desktoplogfile,
              apr_pool_t **pool) {
  int rv = 1;
  const char *desktop = nullptr;
  char teepath[256];
  if (apr_app_initialize(&argc, &argv, &env) != APR_SUCCESS) {
    fprintf(stderr, "apr_app_initialize failed\n");
    return 1;
  }
  INIT_APR_STARTS++;
  // A process without a log file runs on.
  log_init(argc > 0 ? argv[0] : nullptr);
  // No program of the engine leaves a core file: it would hold the keys.
  crash_no_core_dumps();
  log_flush();
  CHECK_APR(apr_pool_create(pool, NULL));
  CHECK_RC(util_get_exedir(&INSTALL_DIR, argc > 0 ? argv[0] : nullptr, *pool));
  // A program without crash reports still runs.
  if (crash_install(argc > 0 ? argv[0] : nullptr, ZELVO_VERSION, *pool) != 0) LOG("crash reports are off");
  CHECK_RC(enc_rng_init());
  if (desktoplogfile && path_desktop(&desktop, *pool) == 0) {
    snprintf(teepath, sizeof teepath, "%s/%s", desktop, desktoplogfile);
    log_tee(teepath);
  }
  CHECK_RC(curl_global_init(CURL_GLOBAL_ALL));
  // Handles set CURLOPT_NOSIGNAL, and TLS writes to a peer that went away
  // must fail the transfer, not end the process. Only the default
  // disposition is replaced.
  {
    struct sigaction old;
    if (sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) signal(SIGPIPE, SIG_IGN);
  }
  INIT_LIBS_CALLED = 1;
  rv = 0;
exit:
  return rv;
}

void init_end(void) {
  for (int n = INIT_APR_STARTS.exchange(0); n > 0; n--) apr_terminate();
}

int init_is_tray(int argc, const char *const *argv) {
  for (int i = 0; i < argc && argv && argv[i]; i++)
    if (strstr(argv[i], "taskbar") || strstr(argv[i], "mobileapp")) return 1;
  return 0;
}

static const char *init_yn(int set) { return set ? "Y" : "N"; }
static const char *init_str(const char *s) { return s ? s : "(null)"; }

static void init_log_curl_version(void) {
  const curl_version_info_data *v = curl_version_info(CURLVERSION_NOW);
  if (!v) return;
  LOG("curl version: %s", init_str(v->version));
  LOG("curl ssl: %s", init_str(v->ssl_version));
  LOG("curl libz: %s", init_str(v->libz_version));
  LOG("curl ares: %s", init_str(v->ares));
  LOG("curl IPV6 enabled: %s", init_yn(v->features & CURL_VERSION_IPV6));
  LOG("curl LIBZ enabled: %s", init_yn(v->features & CURL_VERSION_LIBZ));
}

int init_sync_data(int argc, const char *const *argv, const char *const *env, int makefreshcfg, init_t *iv,
                   apr_pool_t *mp) {
  int rv = 1, tray = 0;
  const char *cainfo = nullptr, *statedb = nullptr, *statelock = nullptr, *slash = nullptr;
  const char *statsdb = nullptr;
  CURL *putcurl = nullptr;
  apr_thread_mutex_t *putmtx = nullptr;
  if (!INIT_LIBS_CALLED) {
    LOG("init_sync_data() called before init_libs()");
    return 1;
  }
  iv->installdir = INSTALL_DIR;
  tray = init_is_tray(argc, argv);

  // Damaged databases come back from their backups before anything opens them.
  CHECK_RC(upgrade_restore_malformed_state_if_needed(mp, "state.db"));
  CHECK_RC(upgrade_restore_malformed_state_if_needed(mp, "stats.db"));
  CHECK_RC(upgrade_restore_cfgdb_backup_if_corrupt(mp));
  // Only the tray program migrates, so that workers of an older and a newer
  // version never race over the schema.
  if (tray) CHECK_RC(upgrade_fixup_databases(mp));

  CHECK_RC(util_locate_cfgdb(&DEFAULT_CFGDB, makefreshcfg, mp));
  // The directory part as it stands: util_dirname roots every result at
  // "/", which would move a relative ZELVO_CONF_DIR.
  CHECK_PTR(slash = strrchr(DEFAULT_CFGDB, '/'));
  CHECK_PTR(iv->cfgdir = apr_pstrndup(mp, DEFAULT_CFGDB, static_cast<apr_size_t>(slash - DEFAULT_CFGDB)));
  CHECK_RC(util_locate_cainfo(&cainfo, mp));
  // A cut path would name another file: refuse it instead.
  if (strlen(cainfo) >= sizeof DEFAULT_CAINFO) {
    LOG("CA bundle path too long: %s", cainfo);
    goto exit;
  }
  apr_cpystrn(DEFAULT_CAINFO, cainfo, sizeof DEFAULT_CAINFO);
  iv->cainfo = DEFAULT_CAINFO;

  CHECK_RC(opt_global_init(argc, argv, env, mp));
  CHECK_RC(opt_create(&iv->opt, &iv->argv, argv, argc, mp));
  CHECK_RC(opt_update_global_options(iv->opt, mp));
  iv->defaults = OPT;
  if (VERBOSE & VERBOSE_NET) init_log_curl_version();

  CHECK_PTR(statsdb = apr_pstrcat(mp, iv->cfgdir, "/stats.db", nullptr));
  CHECK_RC(stats_create(&STATS, statsdb, NULL, mp));
  iv->stats = STATS;
  CHECK_PTR(statedb = apr_pstrcat(mp, iv->cfgdir, "/state.db", nullptr));
  CHECK_PTR(statelock = apr_pstrcat(mp, statedb, ".lock", nullptr));
  CHECK_RC(state_create(&iv->state, statedb, statelock, iv->defaults, mp));
  STATE = iv->state;

  CHECK_PTR(iv->curl = curl_easy_init());
  init_own_curl(iv->curl, mp);
  CHECK_APR(apr_thread_mutex_create(&iv->mtx, APR_THREAD_MUTEX_DEFAULT, mp));
  CHECK_PTR(putcurl = curl_easy_init());
  init_own_curl(putcurl, mp);
  CHECK_APR(apr_thread_mutex_create(&putmtx, APR_THREAD_MUTEX_DEFAULT, mp));
  CHECK_RC(put_create(&iv->put, iv->defaults, iv->state, putcurl, putmtx, mp));

  // A failed API set-up does not stop start-up: the API caller then refuses
  // its calls itself.
  if (api_init(iv->defaults, mp) == 0) init_own_curl(API_CURL, mp);
  log_flush();
  CHECK_RC(tasks_attach_shm(&iv->taskstatus, iv->defaults, mp));
  SHM_STATUS = iv->taskstatus;
  util_set_digest_progress(tasks_publish_digest_progress);
  log_flush();
  if (INIT_READY_HOOK) CHECK_RC(INIT_READY_HOOK(iv));
  CHECK_RC(net_global_init(mp));
  INIT_ALL_CALLED = 1;
  rv = 0;
exit:
  return rv;
}

int init_all(int argc, const char *const *argv, const char *const *env, apr_pool_t **mp) {
  void *unused = nullptr;
  return init_all4(argc, argv, env, &unused, 0, mp);
}

int init_all2(int argc, const char *const *argv, const char *const *env, void **out, apr_pool_t **mp) {
  return init_all4(argc, argv, env, out, 0, mp);
}

int init_all3(int argc, const char *const *argv, const char *const *env, int makefreshcfg,
              const char *desktoplogfile, apr_pool_t **mp) {
  init_t initvals = {};
  return init(argc, argv, env, makefreshcfg, desktoplogfile, &initvals, mp);
}

int init_all4(int argc, const char *const *argv, const char *const *env, void **out, int makefreshcfg,
              apr_pool_t **mp) {
  int rv = 1;
  init_t initvals = {};
  CHECK_RC(init(argc, argv, env, makefreshcfg, NULL, &initvals, mp));
  *out = initvals.reserved;
  rv = 0;
exit:
  return rv;
}
