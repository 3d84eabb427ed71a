// The cache settings of the control panel: the cache folder's path, the life
// of its trash store, and the purge of the cache, the digest cache and old
// update packages.
#include <apr_strings.h>
#include <apr_tables.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "base/path.h"
#include "base/util_file.h"
#include "base/opt_record.h"
#include "facade/guiutil.h"
#include "facade/own_pool.h"
#include "state/state_local.h"
#include "state/state_views.h"
#include "transfer/cache.h"

// Answers the control panel's questions about the cache: where it lies, how many days its contents
// are kept, and how to empty it. A new life goes to the options store first and then to the loaded
// defaults, from which the getter reads. The purge runs its steps in a fixed order and stops at
// the first that fails, so a late failure leaves the earlier steps done.
int guiutil_cachedir_path(char *buf, int size) {
  int rv = 1;
  const char *dir = nullptr;
  own_pool p;
  if (!buf || size < 1) return 1;
  buf[0] = '\0';
  CHECK_PTR(p.mp);
  CHECK_RC(path_cachedir(&dir, G->defaults, p.mp));
  apr_cpystrn(buf, dir, static_cast<apr_size_t>(size));
  rv = 0;
exit:
  return rv;
}

// A whole decimal number and nothing else ("10abc", "", " 5" are not).
static bool guiutil_parse_days(const char *text, long *days) {
  char *end = nullptr;
  // strtol skips leading white space by itself, so the first character is checked here.
  if (!text || !((*text >= '0' && *text <= '9') || *text == '-' || *text == '+')) return false;
  // strtol sets errno on overflow but does not clear it, so an old error would refuse a good
  // number.
  errno = 0;
  *days = strtol(text, &end, 10);
  return errno == 0 && end != text && *end == '\0';
}

int guiutil_set_cachelife(const char *days) {
  int rv = 1;
  long n = 0;
  own_pool p;
  CHECK_PTR(p.mp);
  CHECK_PTR(G->opt);
  CHECK_PTR(G->defaults);
  // The range test also makes the casts to int32_t below lossless: "+7" passes, while "0" and "61"
  // are refused.
  if (!guiutil_parse_days(days, &n) || n < 1 || n > 60) {
    LOG("bad value for cachelife %s, want 1..60", days ? days : "(null)");
    goto exit;
  }
  CHECK_RC(opt_set_int(G->opt, "cachelife", static_cast<int32_t>(n), p.mp));
  CHECK_RC(opt_set_updatetime(G->opt, static_cast<int32_t>(guiutil_now() / APR_USEC_PER_SEC), p.mp));
  // Set only after both stores succeeded; on failure the getter keeps giving the old value.
  G->defaults->cachelife = static_cast<int32_t>(n);
  rv = 0;
exit:
  return rv;
}

// 0 lies outside the accepted 1..60, so it can only mean that no defaults are loaded or no valid
// life is set.
int guiutil_get_cachelife(void) { return G->defaults ? G->defaults->cachelife : 0; }

// Fails only when the log directory is unknown; the result of a removal is ignored.
int guiutil_purge_old_installer(apr_pool_t *mp) {
  const char *logdir = nullptr;
  if (path_logdir(&logdir, mp) != 0) {
    LOG("guiutil_purge_old_installer: no log directory");
    return 1;
  }
  for (const char *pattern : {"*tar.gz", "*.msi"}) {
    apr_array_header_t *names = nullptr, *paths = nullptr;
    // nothing to list, or a file that stays, is no reason to stop
    if (util_glob_dir(&names, &paths, logdir, pattern, mp) != 0) continue;
    for (int i = 0; i < paths->nelts; i++) {
      const char *path = APR_ARRAY_IDX(paths, i, const char *);
      LOG("removing '%s'", path);
      util_file_remove(path, mp);
    }
  }
  return 0;
}

int guiutil_purge_cache(guiutil_xfer_progress_fn progfunc, void *progdata) {
  int rv = 1, removed = 0;
  cache_t *cache = nullptr;
  own_pool p;
  CHECK_PTR(p.mp);
  CHECK_PTR(G->defaults);
  CHECK_PTR(G->state);
  CHECK_RC(cache_create(&cache, G->defaults, p.mp));
  CHECK_RC(cache_purge(cache, progfunc, progdata, p.mp));
  CHECK_RC(state_trim_digestcache(G->state, &removed, progfunc, progdata, p.mp));
  CHECK_RC(state_vacuum_analyze_on_next_check(G->state, p.mp));
  CHECK_RC(guiutil_purge_old_installer(p.mp));
  rv = 0;
exit:
  return rv;
}
