// The watcher's change table and its hand-over to the sync loop.
#include "watcher.h"

#include <apr_strings.h>

#include <cstring>

#include "base/log.h"
#include "tasks/tasks.h"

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
    LOG_IF(VERBOSE_STATE, "change '%s' (recursive: %s)", keys[i], value);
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
