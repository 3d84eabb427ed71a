// The option-reload thread.
#include "config/opt_reload.h"

#include <apr_file_info.h>

#include "base/log.h"
#include "base/path.h"
#include "base/util.h"

apr_interval_time_t UTIL_RELOAD_INTERVAL = apr_time_from_sec(5);

int util_reload_config_thd(opt_t *opt, global_options_t *defaults, util_reload_cb_t cb, void *cbdata) {
  int rv = 1;
  apr_pool_t *mp = nullptr;
  apr_thread_t *thd = nullptr;
  apr_threadattr_t *attr = nullptr;
  util_reload_config_thd_t *ctx = nullptr;
  // A root pool, not a child of the caller's: the thread goes on reading ctx from it long after
  // this call has returned.
  CHECK_APR(apr_pool_create(&mp, nullptr));
  CHECK_PTR(ctx = static_cast<util_reload_config_thd_t *>(apr_pcalloc(mp, sizeof(util_reload_config_thd_t))));
  ctx->defaults = defaults;
  ctx->cb = cb;
  ctx->cbdata = cbdata;
  ctx->opt = opt;
  // It runs for the life of the process and nobody joins it.
  CHECK_APR(apr_threadattr_create(&attr, mp));
  CHECK_APR(apr_threadattr_detach_set(attr, 1));
  CHECK_APR(apr_thread_create(&thd, attr, util_reload_loop, ctx, mp));
  rv = 0;
exit:
  return rv;
}

// The path of cfg.db is worked out once, in a pool that lasts as long as the thread; only a failed
// step leaves the loop.
void *APR_THREAD_FUNC util_reload_loop(apr_thread_t *thread, void *data) {
  auto *ctx = static_cast<util_reload_config_thd_t *>(data);
  apr_pool_t *mp = nullptr, *sub = nullptr;
  const char *cfgdir = nullptr, *cfgdb = nullptr;
  apr_time_t last = 0;
  apr_finfo_t finfo;
  CHECK_APR(apr_pool_create(&mp, apr_thread_pool_get(thread)));
  CHECK_APR(apr_pool_create(&sub, mp));
  CHECK_RC(path_cfgdir(&cfgdir, mp));
  CHECK_RC(util_concat_path(&cfgdb, cfgdir, "cfg.db", mp));
  for (;;) {
    // Clearing at the top of the round keeps memory bounded, and what cb allocated survives only
    // until the next round.
    apr_pool_clear(sub);
    CHECK_RC(util_stat(&finfo, cfgdb, APR_FINFO_MTIME, sub));
    if (finfo.mtime > last) {
      // A failed reload is tried again at the next change of cfg.db.
      if (opt_update_global_options(ctx->opt, sub) == 0 && ctx->cb) ctx->cb(ctx->cbdata, sub);
      // This is the time read before the reload, so a write during the reload that carries a later
      // time is picked up next round: with 100 stored, 101 reloads, 100 or 90 does not.
      last = finfo.mtime;
    }
    apr_sleep(UTIL_RELOAD_INTERVAL);
  }
exit:
  LOG("option reload thread ends: the options are no longer reloaded");
  apr_thread_exit(thread, 1);
  return nullptr;
}
