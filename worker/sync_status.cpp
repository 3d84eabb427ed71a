// What the sync worker reports of what it held back: the delayed list.
#include <apr_strings.h>

#include <cstdio>
#include <cstring>

#include "base/log.h"
#include "recon/recon_todo.h"
#include "sync.h"

// Room of the list and what each line needs besides its path.
static const int SYNC_DELAYED_ROOM = TASKS_LIST_SIZE - 5;
static const int SYNC_DELAYED_RESERVE = 20;

// The line code and the path of an entry; 0 when the entry has no line.
static int sync_delayed_line(state_t *s, const state_postprocess_t &e, const char **path, int64_t *histid,
                             apr_pool_t *mp) {
  *path = nullptr;
  switch (e.action) {
    case PP_REMOTE_PAUSED:
    case PP_REMOTE_DELAY:
      if (state_fetch_remote_path_by_id(s, e.id, path, mp) != 0) *path = nullptr;
      return DELAYED_REMOTE;
    case PP_LOCAL_PAUSED:
    case PP_LOCAL_DELAY:
      if (state_fetch_local_path_by_id(s, e.id, path, mp) != 0) *path = nullptr;
      return DELAYED_LOCAL;
    case PP_REMOTE_FILE_INUSE: {
      state_info_t r;
      memset(&r, 0, sizeof r);
      if (state_fetch_remote_path_by_id(s, e.id, path, mp) != 0 || state_fetch_remote_info_by_id(s, e.id, &r, mp) != 0) {
        *path = nullptr;
        return DELAYED_REMOTE_INUSE;
      }
      *histid = SI_GET(&r, histid);
      return DELAYED_REMOTE_INUSE;
    }
    case PP_LOCAL_FILE_INUSE:
      if (state_fetch_local_path_by_id(s, e.id, path, mp) != 0) *path = nullptr;
      return SYNC_DELAYED_LOCAL_INUSE;
    case PP_DIR_LOCKED:
      if (state_fetch_local_path_by_id(s, e.id, path, mp) != 0) *path = nullptr;
      return DELAYED_DIR_LOCKED;
    case PP_DELETE_INUSE:
      *path = e.path;
      return DELAYED_DELETE_INUSE;
    case PP_DELETE_FAILED:
      *path = e.path;
      return DELAYED_DELETE_FAILED;
  }
  return 0;
}

int sync_note_paused_files(tasks_t *, state_t *s, apr_array_header_t *postprocess, tasks_status_t *status,
                           apr_pool_t *pool) {
  char list[TASKS_LIST_SIZE];
  int room = SYNC_DELAYED_ROOM, lines = 0;
  size_t used = 0;
  apr_pool_t *mp = nullptr;
  memset(list, 0, sizeof list);
  if (apr_pool_create(&mp, pool) != APR_SUCCESS) mp = nullptr;
  for (int k = 0; mp && postprocess && k < postprocess->nelts && lines < SYNC_DELAYED_LINES; k++) {
    const state_postprocess_t &e = APR_ARRAY_IDX(postprocess, k, state_postprocess_t);
    const char *path = nullptr;
    int64_t histid = 0;
    const int code = sync_delayed_line(s, e, &path, &histid, mp);
    const bool ownpath = code == DELAYED_DELETE_INUSE || code == DELAYED_DELETE_FAILED;
    if (!code || !path) continue;
    const int len = static_cast<int>(strlen(path));
    if (len + SYNC_DELAYED_RESERVE >= room) {
      // A carried path counts as reported, whether or not it fits.
      if (ownpath) lines++;
      continue;
    }
    char prefix[128];
    if (code == DELAYED_REMOTE_INUSE)
      snprintf(prefix, sizeof prefix, "%d:%lld#", code, static_cast<long long>(histid));
    else
      snprintf(prefix, sizeof prefix, "%d#", code);
    const int n = snprintf(list + used, sizeof list - used, "%s%s\n", prefix, path);
    used += static_cast<size_t>(n);
    room -= n;
    lines++;
  }
  if (mp) apr_pool_destroy(mp);
  if (status) memcpy(status->delayed, list, sizeof status->delayed);
  return 0;
}
