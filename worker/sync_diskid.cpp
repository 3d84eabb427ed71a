// The volume under the sync folder: the device number recorded in the cache
// folder, its remap when the volume comes back with another number, and the
// check that the sync folder is still the one the tables describe.
#include <apr_strings.h>

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "base/path.h"
#include "base/util.h"
#include "state/state_local.h"
#include "sync.h"

// The recorded number: 0 and *id set when the file reads as a number.
static int sync_read_diskid(const char *file, int64_t *id, apr_pool_t *pool) {
  char buf[129];
  apr_size_t len = 0;
  if (util_read_file(file, buf, sizeof buf, &len, 1, pool) != 0) return 1;
  char *end = nullptr;
  errno = 0;
  const long long v = strtoll(buf, &end, 10);
  if (end == buf || errno != 0) return 1;
  *id = v;
  return 0;
}

int sync_remap_diskid_if_changed(global_options_t *defaults, state_t *state, apr_pool_t *pool) {
  int rv = 1, exists = 0;
  const char *cachedir = nullptr, *file = nullptr;
  apr_finfo_t finfo;
  int64_t stored = 0, current = 0;
  char text[32];
  for (int attempt = 0;; attempt++) {
    CHECK_RC(path_cachedir(&cachedir, defaults, pool));
    CHECK_PTR(file = apr_pstrcat(pool, cachedir, "/" SYNC_DISKID_FILE, nullptr));
    CHECK_RC(util_path_exists(&exists, file, &finfo, pool));
    if (!exists) {
      CHECK_RC(util_write_file(file, "-1", -1, pool));
      CHECK_RC(util_path_exists(&exists, file, &finfo, pool));
    }
    if (sync_read_diskid(file, &stored, pool) == 0) break;
    // An unreadable record is made again; a second failure is not retried.
    LOG("`%s` is unreadable; making it again", file);
    if (attempt > 0) goto exit;
    CHECK_RC(util_file_remove(file, pool));
  }
  current = static_cast<int64_t>(finfo.device);
  if (stored == 0 || current == 0 || stored == current) {
    rv = 0;
    goto exit;
  }
  {
    LOG("diskid changed from %lld to %lld", static_cast<long long>(stored), static_cast<long long>(current));
    LOG("starting %s ...", "remapping disk deviceid");
    const apr_time_t start = apr_time_now();
    CHECK_RC(state_change_disk_deviceid(state, stored, current, pool));
    snprintf(text, sizeof text, "%lld", static_cast<long long>(current));
    CHECK_RC(util_write_file(file, text, -1, pool));
    LOG("%s took %0.3fs", "remapping disk deviceid", static_cast<double>(apr_time_now() - start) / 1e6);
  }
  rv = 0;
exit:
  return rv;
}

int sync_check_sync_folder(const global_options_t *defaults, const char **why, apr_pool_t *pool) {
  int exists = 0;
  apr_finfo_t finfo;
  const char *folder = defaults->sharedfolder;
  *why = nullptr;
  if (util_path_exists(&exists, folder, &finfo, pool) != 0) return 2;
  if (!exists || finfo.filetype != APR_DIR) {
    *why = "it is gone";
  } else {
    // By name: path_cachedir would make a vanished cache folder again.
    const char *cachedir = apr_pstrcat(pool, folder, "/" SYNC_CACHE_DIR_NAME, nullptr);
    int cacheexists = 0;
    apr_finfo_t cacheinfo;
    if (util_path_exists(&cacheexists, cachedir, &cacheinfo, pool) != 0) return 2;
    if (!cacheexists || cacheinfo.filetype != APR_DIR) {
      *why = "its cache folder is gone";
    } else {
      int64_t recorded = 0;
      const char *file = apr_pstrcat(pool, cachedir, "/" SYNC_DISKID_FILE, nullptr);
      // No record yet, or the first start's "-1": nothing to compare with.
      if (sync_read_diskid(file, &recorded, pool) == 0 && recorded > 0 &&
          recorded != static_cast<int64_t>(finfo.device))
        *why = "its device number differs from the recorded one";
    }
  }
  if (!*why) return 0;
  LOG("sync folder check: %s", *why);
  return 1;
}
