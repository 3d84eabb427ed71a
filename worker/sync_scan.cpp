// The scans of the sync loop: the initial scan at start, the local update
// pass that turns recorded changes into rescans of the local table, the
// silent background rescan and the removal of rows without digests.
#include <apr_strings.h>
#include <apr_thread_proc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "base/path.h"
#include "base/util.h"
#include "recon/recon_exclusions.h"
#include "recon/recon_listing.h"
#include "recon/recon_propagate.h"
#include "recon/recon_rebuild.h"
#include "recon/recon_verify.h"
#include "recon/recon_walk.h"
#include "state/state_local.h"
#include "state/state_queues.h"
#include "state/state_rows.h"
#include "state/state_views.h"
#include "sync.h"
#include "sync_clash.h"
#include "tools_cli.h"

// The local-scan start time of the status block: negative for the silent
// and the initial scan, which the status monitor shows as silent mode.
static void sync_publish_localscan(init_t *iv, int mode, int running) {
  tasks_status_t *st = iv->taskstatus;
  if (!st) return;
  apr_time_t stamp = 0;
  if (running) stamp = (mode == SYNC_MODE_SILENT || mode == SYNC_MODE_INITIAL) ? -SYNC_NOW() : SYNC_NOW();
  tasks_stamp_store(&st->indexlocal.stamp, stamp);
}

// Ends the process when the sync folder is not the one the tables describe,
// before a scan could record every item as deleted. The tray program sees
// the stopped worker and offers to repair the folder. 0 when the folder is
// fine; 1 when it cannot be examined.
static int sync_exit_if_folder_missing(init_t *iv, apr_pool_t *pool) {
  const char *why = nullptr;
  const int rc = sync_check_sync_folder(iv->defaults, &why, pool);
  if (rc == 1) {
    LOG("sync folder '%s' is missing (exiting)", iv->defaults->sharedfolder);
    tool_say("zelvo-worker.exe", "the sync folder `%s` cannot be used (%s); stopping", iv->defaults->sharedfolder,
             why);
    log_flush();
    fflush(stdout);
    // Other threads keep running: no exit handlers under their feet.
    _exit(1);
  }
  return rc == 0 ? 0 : 1;
}

static bool sync_whole_folder(apr_table_t *list) {
  const char *v = apr_table_get(list, "");
  return v && strcmp(v, "n") != 0;
}

int sync_cmpchanges(const void *a, const void *b) {
  const apr_table_entry_t *x = static_cast<const apr_table_entry_t *>(a);
  const apr_table_entry_t *y = static_cast<const apr_table_entry_t *>(b);
  return strcmp(y->key, x->key);
}

// The entries whose folder, or the folder above it, holds a case twin on
// disk move ahead of the others, each part in its order. An item moved
// beside its twin is set aside by the rescan of its new place only while
// the rows of its old place still tell that it holds synced content; the
// rescan of the old place, run first, would turn them into deletions, and
// the item would stay left out here while its deletion reaches the service.
static int sync_twins_first(state_t *s, apr_table_entry_t *entries, int n, apr_pool_t *pool) {
  int rv = 1, ahead = 0;
  apr_pool_t *sub = nullptr;
  apr_table_entry_t *sorted = nullptr;
  char *twin = nullptr;
  if (n < 2) return 0;
  CHECK_PTR(twin = static_cast<char *>(apr_pcalloc(pool, static_cast<size_t>(n))));
  CHECK_PTR(sorted = static_cast<apr_table_entry_t *>(apr_palloc(pool, sizeof *sorted * static_cast<size_t>(n))));
  CHECK_APR(apr_pool_create(&sub, pool));
  for (int i = 0; i < n; i++) {
    const char *path = entries[i].key, *parent = nullptr;
    int found = 0;
    apr_pool_clear(sub);
    CHECK_RC(state_find_filesys_twins(s, path, &found, sub));
    if (!found && *path && util_parent_path(&parent, path, sub) == 0)
      CHECK_RC(state_find_filesys_twins(s, parent, &found, sub));
    twin[i] = static_cast<char>(found);
    ahead += found;
  }
  for (int i = 0, front = 0, back = ahead; i < n; i++) sorted[twin[i] ? front++ : back++] = entries[i];
  memcpy(entries, sorted, sizeof *sorted * static_cast<size_t>(n));
  rv = 0;
exit:
  if (sub) apr_pool_destroy(sub);
  return rv;
}

// updateonly of the rebuild for one entry.
static int sync_updateonly(int mode, const char *val) {
  switch (mode) {
    case SYNC_MODE_CHANGES:
      return strcmp(val, "n") == 0 ? STATE_REBUILD_UPDATEONLY : STATE_REBUILD_FULL;
    case SYNC_MODE_SILENT:
      return STATE_REBUILD_SILENT;
    default:
      return STATE_REBUILD_FULL;
  }
}

int sync_update_local_changes(apr_table_t *changes, const apr_array_header_t *extrapaths, init_t *iv, int mode,
                              apr_pool_t *pool) {
  int rv = 1, n = 0;
  const apr_time_t start = SYNC_NOW();
  apr_table_t *list = nullptr;
  apr_pool_t *sub = nullptr;
  apr_table_entry_t *entries = nullptr;
  LOG_IF(VERBOSE_STATE, "in sync_update_local");
  if (changes)
    CHECK_PTR(list = apr_table_copy(pool, changes));
  else
    CHECK_PTR(list = apr_table_make(pool, 200));
  // An extra path never weakens a recursive entry of the watcher's: a new
  // folder's contents may predate its watches.
  for (int i = 0; extrapaths && i < extrapaths->nelts; i++) {
    const char *p = APR_ARRAY_IDX(extrapaths, i, const char *);
    if (p && !apr_table_get(list, p)) apr_table_set(list, p, "n");
  }
  CHECK_RC(sync_exit_if_folder_missing(iv, pool));
  n = apr_table_elts(list)->nelts;
  // A recursive entry for the sync folder itself (lost events, the folder
  // moved) covers every other entry.
  if (n > SYNC_MAX_CHANGES || mode != SYNC_MODE_CHANGES || sync_whole_folder(list)) {
    LOG("doing recursive scan (%d)", n);
    apr_table_clear(list);
    apr_table_set(list, "", "y");
    n = 1;
  }
  // Deeper paths before their parents, the sync folder itself last.
  entries = reinterpret_cast<apr_table_entry_t *>(apr_table_elts(list)->elts);
  qsort(entries, static_cast<size_t>(n), sizeof *entries, sync_cmpchanges);
  CHECK_RC(sync_twins_first(iv->state, entries, n, pool));
  CHECK_APR(apr_pool_create(&sub, pool));
  for (int i = 0; i < n; i++) {
    const char *path = entries[i].key, *val = entries[i].val;
    apr_array_header_t *excluded = nullptr;
    apr_pool_clear(sub);
    if (state_should_exclude_path(iv->state, path, 1, sub) != 0) continue;
    CHECK_PTR(excluded = apr_array_make(sub, 300, sizeof(const char *)));
    sync_publish_localscan(iv, mode, 1);
    if (SYNC_CALLS.state_rebuild_local(iv->state, path, sync_updateonly(mode, val), STATE_REBUILD_MAXDEPTH, excluded, sub) !=
        0) {
      LOG("state_rebuild_local failed for '%s'", path);
      sync_publish_localscan(iv, mode, 0);
      continue;
    }
    // A recursive rescan found all that is excluded below its folder; one
    // of the folder alone what is left out among its own entries (and in
    // new folders).
    sync_save_excludedpaths(iv, excluded, path, strcmp(val, "n") != 0, sub);
    sync_publish_localscan(iv, mode, 0);
  }
  if (n > 0) CHECK_RC(state_local_propagate_dirtyness(iv->state, pool));
  LOG_IF(VERBOSE_STATE, "finished sync_update_local %.3fs", static_cast<double>(SYNC_NOW() - start) / 1e6);
  rv = 0;
exit:
  if (sub) apr_pool_destroy(sub);
  sync_publish_localscan(iv, mode, 0);
  return rv;
}

int sync_update_local(watcher_t *watcher, const apr_array_header_t *extrapaths, init_t *iv, int mode,
                      apr_pool_t *pool) {
  apr_table_t *changes = nullptr;
  if (watcher && SYNC_CALLS.watcher_flush && SYNC_CALLS.watcher_flush(watcher, &changes, pool) != 0) {
    LOG("%s failed (0x%x)", "watcher_flush(watcher, &changes, pool)", 1);
    sync_publish_localscan(iv, mode, 0);
    return 1;
  }
  return sync_update_local_changes(changes, extrapaths, iv, mode, pool);
}

// ---- the initial scan ----

// Local rows below the root that stand for something on disk (every file
// type but 99, the vanished).
static int sync_count_live_local(state_t *s, int64_t *count, apr_pool_t *pool) {
  static const int64_t TYPES[] = {APR_REG, APR_DIR, APR_CHR, APR_BLK, APR_PIPE, APR_LNK, APR_SOCK, APR_UNKFILE};
  int rv = 1;
  *count = 0;
  for (int64_t type : TYPES) {
    int32_t n = 0;
    CHECK_RC(state_count_local_by_filetype(s, &n, type, pool));
    *count += n;
  }
  rv = 0;
exit:
  return rv;
}

// The consent marker in the log directory; *path its name.
static int sync_empty_marker(const char **path, int *exists, apr_pool_t *pool) {
  int rv = 1;
  const char *logdir = nullptr;
  CHECK_RC(path_logdir(&logdir, pool));
  CHECK_PTR(*path = apr_pstrcat(pool, logdir, "/" SYNC_ALLOW_EMPTY_MARKER, nullptr));
  CHECK_RC(util_path_exists(exists, *path, nullptr, pool));
  rv = 0;
exit:
  return rv;
}

// A sync folder that holds nothing but its cache folder while the local
// table still records items is far more likely an unmounted or wiped disk
// than a user who deleted everything: scanning it would delete every item
// at the service. 0 to go on (*consented when the marker allowed it), 1 to
// refuse.
static int sync_refuse_empty_folder(init_t *iv, int *consented, apr_pool_t *pool) {
  int rv = 1, exists = 0;
  int64_t recorded = 0;
  const char *marker = nullptr;
  apr_array_header_t *names = nullptr, *paths = nullptr;
  *consented = 0;
  CHECK_RC(util_glob_dir(&names, &paths, iv->defaults->sharedfolder, "*", pool));
  for (int i = 0; i < names->nelts; i++)
    if (strcmp(APR_ARRAY_IDX(names, i, const char *), SYNC_CACHE_DIR_NAME) != 0) return 0;
  CHECK_RC(sync_count_live_local(iv->state, &recorded, pool));
  if (recorded == 0) return 0;
  // The tray program's repair of a missing sync folder writes the marker
  // (0600) when the user chooses to keep the empty folder; the worker only
  // tests that it exists, and removes it after the next good initial scan.
  CHECK_RC(sync_empty_marker(&marker, &exists, pool));
  if (exists) {
    LOG("sync folder `%s` is empty but %lld items are recorded (scanning: the user agreed)",
        iv->defaults->sharedfolder, static_cast<long long>(recorded));
    *consented = 1;
    return 0;
  }
  LOG("sync folder `%s` is empty but %lld items are recorded (not scanning)", iv->defaults->sharedfolder,
      static_cast<long long>(recorded));
exit:
  return rv;
}

static void *APR_THREAD_FUNC sync_update_remote_thd(apr_thread_t *thread, void *data) {
  init_t *iv = static_cast<init_t *>(data);
  apr_pool_t *sub = nullptr;
  int rc = 1;
  if (apr_pool_create(&sub, apr_thread_pool_get(thread)) == APR_SUCCESS) {
    rc = sync_update_remote(iv, sub);
    apr_pool_destroy(sub);
  }
  apr_thread_exit(thread, rc);
  return nullptr;
}

static void *APR_THREAD_FUNC sync_rescan_local_thd(apr_thread_t *thread, void *data) {
  init_t *iv = static_cast<init_t *>(data);
  apr_pool_t *sub = nullptr;
  int rc = 1;
  if (apr_pool_create(&sub, apr_thread_pool_get(thread)) == APR_SUCCESS) {
    rc = sync_update_local(nullptr, nullptr, iv, SYNC_MODE_INITIAL, sub);
    apr_pool_destroy(sub);
  }
  apr_thread_exit(thread, rc);
  return nullptr;
}

int sync_initial_scan(init_t *iv, apr_pool_t *pool) {
  int rv = 1, consented = 0, numerr = 0;
  apr_status_t remoterc = 1, localrc = 1;
  apr_thread_t *remote = nullptr, *local = nullptr;
  CHECK_RC(sync_exit_if_folder_missing(iv, pool));
  CHECK_RC(sync_refuse_empty_folder(iv, &consented, pool));
  // Before the scan rewrites the excluded-items file.
  if (sync_clash_load(iv->state, pool) != 0) LOG("the record of the name clashes could not be read");
  if (sync_clash_note_listed(iv, pool) != 0) LOG("the listed name clashes could not be read");
  CHECK_RC(state_purge_ioqueue(STATE_IOQUEUE_DOWN, iv->state, pool));
  CHECK_RC(state_purge_ioqueue(STATE_IOQUEUE_UP, iv->state, pool));
  CHECK_RC(state_reset_pathcrc_if_needed(iv->state, pool));
  CHECK_RC(state_rebuild_pathstate(iv->state, pool));
  state_vacuum_analyze_if_needed(iv->state, 0, pool);
  // Remote history is fetched while the folder is scanned.
  CHECK_APR(apr_thread_create(&remote, nullptr, sync_update_remote_thd, iv, pool));
  if (apr_thread_create(&local, nullptr, sync_rescan_local_thd, iv, pool) != APR_SUCCESS) {
    LOG("(%s) failed", "apr_thread_create(&local, NULL, sync_rescan_local_thd, iv, pool)");
    apr_thread_join(&remoterc, remote);
    goto exit;
  }
  CHECK_APR(apr_thread_join(&remoterc, remote));
  CHECK_APR(apr_thread_join(&localrc, local));
  if (remoterc != 0) LOG("thread sync_update_remote_thd failed (%d)", remoterc);
  if (localrc != 0) LOG("thread sync_rescan_local_thd failed (%d)", localrc);
  CHECK_RC(state_unpause_all(iv->state, pool));
  CHECK_RC(state_reset_remote_exclusions(iv->state, pool));
  CHECK_RC(state_local_propagate_dirtyness(iv->state, pool));
  CHECK_RC(state_remote_propagate_dirtyness(iv->state, pool));
  CHECK_RC(state_repair_anomalies(iv->state, &numerr, pool));
  state_vacuum_analyze_if_needed(iv->state, 0, pool);
  if (remoterc != 0 || localrc != 0) goto exit;
  if (consented) {
    const char *marker = nullptr;
    int exists = 0;
    if (sync_empty_marker(&marker, &exists, pool) == 0 && exists) util_file_remove(marker, pool);
  }
  rv = 0;
exit:
  return rv;
}

// ---- the silent scan ----

static int BG_SCAN_INPROG = 0;

int sync_silent_scan_running(void) { return __atomic_load_n(&BG_SCAN_INPROG, __ATOMIC_ACQUIRE); }
int *sync_silent_scan_flag(void) { return &BG_SCAN_INPROG; }

void *APR_THREAD_FUNC sync_silent_rescan_local_thd(apr_thread_t *thread, void *data) {
  sync_silent_rescan_local_thd_t *arg = static_cast<sync_silent_rescan_local_thd_t *>(data);
  apr_pool_t *sub = nullptr;
  int expected = 0, rc = 0;
  LOG_IF(VERBOSE_STATE, "starting silent scan");
  // Two starts can race past the caller's plain test; this settles it.
  if (!__atomic_compare_exchange_n(arg->inprog, &expected, 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    LOG("a silent scan is already running");
    free(arg);
    apr_thread_exit(thread, 0);
    return nullptr;
  }
  if (apr_pool_create(&sub, apr_thread_pool_get(thread)) != APR_SUCCESS) {
    LOG("(%s) failed", "apr_pool_create(&submp, apr_thread_pool_get(thread))");
    rc = 1;
  } else {
    if (sync_update_local(nullptr, nullptr, arg->iv, SYNC_MODE_SILENT, sub) != 0) LOG("silent scan failed (not fatal)");
    apr_pool_destroy(sub);
    __atomic_store_n(arg->laststamp, SYNC_NOW(), __ATOMIC_RELEASE);
  }
  __atomic_store_n(arg->inprog, 0, __ATOMIC_RELEASE);
  free(arg);
  apr_thread_exit(thread, rc);
  return nullptr;
}

int sync_silent_scan(init_t *iv, apr_time_t *laststamp, apr_pool_t *pool) {
  int rv = 1;
  apr_threadattr_t *attr = nullptr;
  apr_thread_t *thread = nullptr;
  sync_silent_rescan_local_thd_t *arg = nullptr;
  if (sync_silent_scan_running()) return 0;
  CHECK_PTR(arg = static_cast<sync_silent_rescan_local_thd_t *>(malloc(sizeof *arg)));
  arg->iv = iv;
  arg->laststamp = laststamp;
  arg->inprog = &BG_SCAN_INPROG;
  CHECK_APR(apr_threadattr_create(&attr, pool));
  CHECK_APR(apr_threadattr_detach_set(attr, 1));
  CHECK_APR(apr_thread_create(&thread, attr, sync_silent_rescan_local_thd, arg, pool));
  arg = nullptr;  // the thread's now
  rv = 0;
exit:
  free(arg);
  return rv;
}

// ---- rows without digests ----

int sync_recalc_missing_digests(init_t *iv, apr_pool_t *pool) {
  int rv = 1, removed = 0;
  CHECK_RC(state_remove_localpath_wo_digest(iv->state, &removed, pool));
  if (removed != 0) {
    LOG("%d entries without digests removed", removed);
    sync_update_local(nullptr, nullptr, iv, SYNC_MODE_DIGESTS, pool);
  }
  rv = 0;
exit:
  return rv;
}
