// The badges of a file-manager extension: it notes in overlay.mmap (log
// directory) which items it showed lately and with which badge; after every
// reconcile pass the worker lists in overlay.todo the ones whose badge no
// longer matches the state database.
//
// The extension owns the table: it creates it, sizes it and writes it at any
// time, without a lock. The worker only maps it for reading. An entry read
// while being written may be inconsistent: at worst a badge is redrawn once
// too often, or once too late.
#include <apr_mmap.h>
#include <apr_strings.h>

#include <cstring>

#include "base/log.h"
#include "base/path.h"
#include "base/util.h"
#include "base/util_file.h"
#include "base/util_name.h"
#include "facade/guiutil.h"
#include "sync.h"

static_assert(OVERLAY_MMAP_SIZE == 16777216, "the table is 1024 buckets of 1024 entries of 16 bytes");
static_assert(OVERLAY_MMAP_SIZE == OVERLAY_BUCKETS * OVERLAY_BUCKET_ENTRIES * sizeof(overlay_state_entry_t),
              "entries of 16 bytes");

namespace {

// The mapping with its file and pool, kept for the process once made.
struct overlay_map_t {
  apr_pool_t *pool;
  apr_file_t *file;
  apr_mmap_t *mmap;
  const char *path;
};
overlay_map_t OVERLAY_MAP;

}  // namespace

static const overlay_state_entry_t *ENTRIES = nullptr;

static void sync_overlay_release(void) {
  if (OVERLAY_MAP.mmap) apr_mmap_delete(OVERLAY_MAP.mmap);
  if (OVERLAY_MAP.file) apr_file_close(OVERLAY_MAP.file);
  if (OVERLAY_MAP.pool) apr_pool_destroy(OVERLAY_MAP.pool);
  memset(&OVERLAY_MAP, 0, sizeof OVERLAY_MAP);
  ENTRIES = nullptr;
}

const overlay_state_entry_t *sync_observed_entries(void) {
  const char *logdir = nullptr;
  int exists = 0;
  apr_finfo_t finfo;
  if (ENTRIES) return ENTRIES;
  CHECK_APR(apr_pool_create(&OVERLAY_MAP.pool, nullptr));
  CHECK_RC(path_logdir(&logdir, OVERLAY_MAP.pool));
  CHECK_RC(util_concat_path(&OVERLAY_MAP.path, logdir, OVERLAY_MMAP_NAME, OVERLAY_MAP.pool));
  CHECK_RC(util_path_exists(&exists, OVERLAY_MAP.path, &finfo, OVERLAY_MAP.pool));
  if (!exists) {
    LOG_IF(VERBOSE_STATE, "file `%s` does not exist", OVERLAY_MAP.path);
    goto exit;
  }
  if (finfo.size != OVERLAY_MMAP_SIZE) {
    LOG_IF(VERBOSE_STATE, "file `%s` is not %d bytes", OVERLAY_MAP.path, OVERLAY_MMAP_SIZE);
    goto exit;
  }
  // Read-only: the worker never writes the extension's table.
  CHECK_RC(util_file_open(&OVERLAY_MAP.file, OVERLAY_MAP.path, APR_FOPEN_READ | APR_FOPEN_BINARY, 0,
                          OVERLAY_MAP.pool));
  // The file opened may not be the one examined: its own size decides.
  CHECK_APR(apr_file_info_get(&finfo, APR_FINFO_SIZE, OVERLAY_MAP.file));
  if (finfo.size != OVERLAY_MMAP_SIZE) {
    LOG_IF(VERBOSE_STATE, "file `%s` is not %d bytes", OVERLAY_MAP.path, OVERLAY_MMAP_SIZE);
    goto exit;
  }
  CHECK_APR(apr_mmap_create(&OVERLAY_MAP.mmap, OVERLAY_MAP.file, 0, OVERLAY_MMAP_SIZE, APR_MMAP_READ,
                            OVERLAY_MAP.pool));
  ENTRIES = static_cast<const overlay_state_entry_t *>(OVERLAY_MAP.mmap->mm);
  return ENTRIES;
exit:
  sync_overlay_release();
  return nullptr;
}

// Reading a mapped page beyond the end of its file kills the process with
// SIGBUS, and the extension may shorten the file at any time: before each
// scan the file held open must still be whole. A shorter one is released,
// and a later refresh maps the file again. 0 when whole.
static int sync_overlay_check_size(void) {
  apr_finfo_t finfo;
  apr_status_t st = apr_file_info_get(&finfo, APR_FINFO_SIZE, OVERLAY_MAP.file);
  if (st != APR_SUCCESS) {
    LOG_APR(st, "cannot examine the overlay map `%s`, released", OVERLAY_MAP.path);
  } else if (finfo.size < OVERLAY_MMAP_SIZE) {
    LOG("overlay map `%s` shrank to %lld bytes, released", OVERLAY_MAP.path, static_cast<long long>(finfo.size));
  } else {
    return 0;
  }
  sync_overlay_release();
  return 1;
}

int sync_refresh_icons(init_t *iv, apr_pool_t *pool) {
  int rv = 1;
  const int64_t now = SYNC_NOW() / APR_USEC_PER_SEC;
  const overlay_state_entry_t *entries = sync_observed_entries();
  apr_pool_t *mp = nullptr;
  apr_array_header_t *active = nullptr, *paths = nullptr;
  if (!entries) {
    LOG_IF(VERBOSE_STATE, "overlay mmap file not available");
    return 1;
  }
  if (sync_overlay_check_size() != 0) return 1;
  CHECK_APR(apr_pool_create(&mp, pool));
  CHECK_PTR(active = apr_array_make(mp, 1000, sizeof(overlay_state_entry_t *)));
  for (int b = 0; b < OVERLAY_BUCKETS; b++) {
    const overlay_state_entry_t *bucket = entries + static_cast<size_t>(b) * OVERLAY_BUCKET_ENTRIES;
    for (int j = 0; j < OVERLAY_BUCKET_ENTRIES; j++) {
      // The shown time is a signed 32-bit count of seconds; 0 ends the bucket.
      const int64_t shown = static_cast<int32_t>(bucket[j].seconds);
      if (shown == 0) break;
      if (now - shown < OVERLAY_ACTIVE_SECONDS)
        APR_ARRAY_PUSH(active, overlay_state_entry_t *) = const_cast<overlay_state_entry_t *>(&bucket[j]);
    }
  }
  CHECK_RC(state_fetch_local_paths_to_icon_refresh(iv->state, active, &paths, mp));
  CHECK_RC(util_qsort_str_array(paths, 0));
  CHECK_RC(path_refresh_icon_list(paths, iv->defaults, mp));
  rv = 0;
exit:
  if (mp) apr_pool_destroy(mp);
  return rv;
}
