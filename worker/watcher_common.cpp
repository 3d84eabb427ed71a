// The watcher's change table and its hand-over to the sync loop, the
// watcher's start, and the long-poll thread.
#include "watcher.h"
#include "watcher_local.h"

#include <apr_strings.h>
#include <curl/curl.h>

#include <cstdio>
#include <cstring>

#include "base/log.h"
#include "net/api.h"
#include "net/net.h"
#include "state/state_rows.h"
#include "tasks/tasks.h"

apr_interval_time_t WATCHER_POLL_SPACING_QUICK = apr_time_from_sec(10);
apr_interval_time_t WATCHER_POLL_SPACING_HELD = apr_time_from_sec(1);
apr_interval_time_t WATCHER_HISTID_RETRY = apr_time_from_sec(3);

// Room of the "sleep" reply, which nobody reads.
#define WATCHER_REPLY_ROOM 8192
// The request body's room, its terminating zero included.
#define WATCHER_BODY_ROOM 1024

int watcher_create(watcher_t *watcher, const char *const *watchpaths, state_t *state, global_options_t *defaults,
                   apr_thread_cond_t *reconcond, apr_thread_mutex_t *reconmtx, int *reconflag, apr_pool_t *pool) {
  int rv = 1;
  apr_threadattr_t *attr = nullptr;
  apr_thread_t *remote = nullptr, *local = nullptr;
  CHECK_RC(watcher_init(watcher, watchpaths, state, defaults, reconcond, reconmtx, reconflag, pool));
  // Without events the worker goes on: silent scans and the reconcile
  // pass's rescans still find local changes.
  if (watcher_local_open(watcher, &watcher->stream, pool) != 0) {
    LOG("%s failed (0x%x)", "watcher_local_open(watcher, &watcher->stream, pool)", 1);
    watcher->stream = nullptr;
  }
  CHECK_APR(apr_threadattr_create(&attr, pool));
  CHECK_APR(apr_threadattr_detach_set(attr, 1));
  CHECK_APR(apr_thread_create(&remote, attr, watcher_remote_loop, watcher, pool));
  CHECK_APR(apr_thread_create(&local, attr, watcher_local_loop, watcher, pool));
  rv = 0;
exit:
  return rv;
}

// One "sleep" call after another, for the life of the process. The call
// returns when the service has news for this device, after the service's
// hold, or on a failure; each return wakes the loop, which then asks the
// service what changed. The reply itself is not used.
void *APR_THREAD_FUNC watcher_remote_loop(apr_thread_t *thread, void *data) {
  watcher_t *w = static_cast<watcher_t *>(data);
  apr_pool_t *tp = nullptr, *callp = nullptr;
  CURL *curl = nullptr;
  const char *url = nullptr;
  char *reply = nullptr;
  int durations[WATCHER_POLL_RING];
  int next = 0, locked = 0;
  for (int &d : durations) d = 10;
  CHECK_APR(apr_pool_create(&tp, thread ? apr_thread_pool_get(thread) : nullptr));
  if (!(curl = curl_easy_init())) {
    LOG("%s failed (0x%x)", "! (curl = curl_easy_init())", 1);
    goto exit;
  }
  CHECK_RC(util_api_url(&url, "sleep", w->defaults, tp));
  CHECK_APR(apr_pool_create(&callp, tp));
  CHECK_PTR(reply = static_cast<char *>(apr_palloc(tp, WATCHER_REPLY_ROOM)));
  for (;;) {
    apr_pool_clear(callp);
    int64_t histid = 0, lastupdated = 0;
    if (state_fetch_lasthistid(w->state, &histid, &lastupdated, -1, callp) != 0) {
      apr_sleep(WATCHER_HISTID_RETRY);
      continue;
    }
    char body[WATCHER_BODY_ROOM];
    snprintf(body, sizeof body, "{\n \"device_sig_b64\" : \"%s\", \n \"last_hist_id\"   : %.0f    \n } \n",
             w->defaults->devicesig, static_cast<double>(histid));
    int sum = 0;
    for (int d : durations) sum += d;
    // Quick returns are spaced out; a call the service held open is
    // followed by the next one almost at once.
    apr_sleep(sum / WATCHER_POLL_RING < WATCHER_POLL_QUICK_BELOW ? WATCHER_POLL_SPACING_QUICK
                                                                  : WATCHER_POLL_SPACING_HELD);
    const apr_time_t start = apr_time_now();
    int32_t replylen = WATCHER_REPLY_ROOM;
    net_post(curl, url, body, static_cast<int32_t>(strlen(body)), reply, &replylen, nullptr, nullptr, callp);
    durations[next] = static_cast<int>(apr_time_sec(apr_time_now() - start));
    next = (next + 1) % WATCHER_POLL_RING;
    CHECK_APR(apr_thread_mutex_lock(w->reconmtx));
    locked = 1;
    *w->reconflag |= RECON_REMOTE_WAKEUP;
    CHECK_APR(apr_thread_cond_signal(w->reconcond));
    locked = 0;
    CHECK_APR(apr_thread_mutex_unlock(w->reconmtx));
  }
exit:
  if (locked) apr_thread_mutex_unlock(w->reconmtx);
  if (curl) curl_easy_cleanup(curl);
  if (tp) apr_pool_destroy(tp);
  LOG("the long-poll thread ends");
  return nullptr;
}

int watcher_init(watcher_t *watcher, const char *const *watchpaths, state_t *state, global_options_t *defaults,
                 apr_thread_cond_t *reconcond, apr_thread_mutex_t *reconmtx, int *reconflag, apr_pool_t *pool) {
  int rv = 1;
  memset(watcher, 0, sizeof(*watcher));
  for (int i = 0; watchpaths != nullptr && watchpaths[i] != nullptr; i++) {
    if (i == WATCHER_MAX_ROOTS - 1) {
      LOG("more than %d folders to watch", WATCHER_MAX_ROOTS - 1);
      goto exit;
    }
    watcher->watch[i].realpath = apr_pstrdup(pool, watchpaths[i]);
    watcher->watch[i].prefix = "";
  }
  watcher->defaults = defaults;
  watcher->state = state;
  watcher->reconcond = reconcond;
  watcher->reconmtx = reconmtx;
  watcher->reconflag = reconflag;
  CHECK_APR(apr_pool_create(&watcher->mp, pool));
  CHECK_PTR(watcher->changes = apr_table_make(watcher->mp, WATCHER_TABLE_ROOM));
  rv = 0;
exit:
  return rv;
}

int watcher_flush(watcher_t *watcher, apr_table_t **changes, apr_pool_t *pool) {
  int rv = 1;
  int locked = 0;
  CHECK_APR(apr_thread_mutex_lock(watcher->reconmtx));
  locked = 1;
  // apr_table_copy keeps the strings where they are: copy them too, since
  // the watcher's pool is cleared right after.
  *changes = apr_table_make(pool, apr_table_elts(watcher->changes)->nelts);
  {
    const apr_array_header_t *arr = apr_table_elts(watcher->changes);
    const apr_table_entry_t *e = reinterpret_cast<const apr_table_entry_t *>(arr->elts);
    // add, not set: keys that differ only in case are different folders here.
    for (int i = 0; i < arr->nelts; i++) apr_table_add(*changes, e[i].key, e[i].val);
  }
  apr_pool_clear(watcher->mp);
  CHECK_PTR(watcher->changes = apr_table_make(watcher->mp, WATCHER_TABLE_ROOM));
  rv = 0;
exit:
  if (locked && apr_thread_mutex_unlock(watcher->reconmtx) != APR_SUCCESS) {
    LOG("(apr_thread_mutex_unlock(watcher->reconmtx)) failed");
    rv = 1;
  }
  return rv;
}

// APR tables compare keys without regard to case, but Linux names are
// case-sensitive: "Docs" and "docs" are two folders and both need a rescan.
// Looks for the exact key and adds a new entry when there is none.
static void watcher_note_key(apr_table_t *changes, const char *key, const char *value) {
  if (apr_table_get(changes, key) != nullptr) {
    const apr_array_header_t *arr = apr_table_elts(changes);
    apr_table_entry_t *e = reinterpret_cast<apr_table_entry_t *>(arr->elts);
    for (int i = 0; i < arr->nelts; i++) {
      if (strcmp(e[i].key, key) != 0) continue;
      if (e[i].val[0] != 'y') e[i].val = apr_pstrdup(apr_table_elts(changes)->pool, value);
      return;
    }
  }
  apr_table_add(changes, key, value);
}

int watcher_record_changes(watcher_t *watcher, const char *const *keys, const int *recursive, int count) {
  int rv = 1;
  int locked = 0;
  CHECK_APR(apr_thread_mutex_lock(watcher->reconmtx));
  locked = 1;
  for (int i = 0; i < count; i++) {
    const char *value = recursive[i] ? "y" : "n";
    LOG_IF(VERBOSE_STATE, "change `%s` (recursive: %s)", keys[i], value);
    watcher_note_key(watcher->changes, keys[i], value);
  }
  if (!apr_is_empty_table(watcher->changes)) {
    *watcher->reconflag |= RECON_LOCAL_CHANGE;
    CHECK_APR(apr_thread_cond_signal(watcher->reconcond));
  }
  rv = 0;
exit:
  if (locked && apr_thread_mutex_unlock(watcher->reconmtx) != APR_SUCCESS) {
    LOG("(apr_thread_mutex_unlock(watcher->reconmtx)) failed");
    rv = 1;
  }
  return rv;
}

int watcher_is_stable(watcher_t *watcher) {
  (void)watcher;
  return 1;
}
