// Relative paths of tree records by id (walking the parent links upward,
// through the id-to-path caches) and records by relative path (walking down
// one label at a time).
#include <apr_strings.h>

#include <cstring>

#include "base/log.h"
#include "state/state.h"
#include "base/util_digest.h"

// ---- paths by id ----

int state_fetch_local_path_by_id_locked(state_t *s, int64_t id, const char **path, apr_pool_t *mp) {
  int rv = 1;
  char buf[STATE_PATH_BUF];
  char *const end = buf + sizeof buf;
  char *pos = end;  // filled from the end, so no label moves twice
  const int64_t reqid = id;
  const char *text = nullptr, *cached = nullptr, *result = nullptr;
  int64_t next = 0;
  size_t n = 0;
  state_select_label_by_lid_resp_t r;
  STATE_ASSERT_LOCKED(s);
  while (id >= 1) {
    cached = state_path_cache_lookup(&s->lcache, id);
    if (cached) {
      text = cached;
    } else {
      CHECK_RC(QGET_VA(select_label_by_lid, &r, s, id));
      text = r.label ? r.label : "";
      next = r.pid;
    }
    n = strlen(text) + 1;
    if (n > static_cast<size_t>(pos - buf)) {
      LOG("out of buf space, id %lld `%.*s`", static_cast<long long>(reqid),
          static_cast<int>(pos < end ? end - pos - 1 : 0), pos);
      goto exit;
    }
    pos -= n;
    memcpy(pos, text, n - 1);
    pos[n - 1] = '/';
    if (cached) break;
    id = next;
  }
  // The last byte held the "/" after the deepest label.
  if (pos < end) end[-1] = '\0';
  CHECK_PTR(result = apr_pstrdup(mp, pos < end ? pos : ""));
  *path = result;
  // Only the requested id: ancestors met on the way are not worth the room.
  CHECK_RC(state_path_cache_save(&s->lcache, reqid, result));
  rv = 0;
exit:
  return rv;
}

int state_fetch_local_path_by_id(state_t *s, int64_t id, const char **path, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_fetch_local_path_by_id_locked(s, id, path, mp));
}

int state_fetch_remote_path_by_id_locked(state_t *s, int64_t id, const char **path, apr_pool_t *mp) {
  int rv = 1;
  char buf[STATE_PATH_BUF];
  char *const end = buf + sizeof buf - 1;  // the terminator sits in the last byte from the start
  char *pos = end;
  const int64_t reqid = id;
  const int64_t rootsyncid = s->defaults ? s->defaults->rootsyncid : 0;
  const char *text = nullptr, *cached = nullptr, *result = nullptr;
  int64_t next = 0;
  size_t n = 0;
  state_select_remotepath_by_id_resp_t r;
  STATE_ASSERT_LOCKED(s);
  *end = '\0';
  while (id != 0 && id != rootsyncid) {
    cached = state_path_cache_lookup(&s->rcache, id);
    if (cached) {
      text = cached;
    } else {
      // Missing, pending or unreadable: the caller learns "not there yet";
      // the statement layer has logged a real error itself.
      if (QGET_VA(select_remotepath_by_id, &r, s, id) != 0) return 2;
      // A name that would climb out of the sync folder or split into two
      // pieces must never become part of a path.
      if (!state_remote_label_is_valid(r.label, r.pid)) {
        LOG("remote id %lld has a name that cannot be part of a path `%s`", static_cast<long long>(id),
            r.label ? r.label : "(null)");
        goto exit;
      }
      text = r.label;
      next = r.pid;
    }
    n = strlen(text) + 1;
    if (n > static_cast<size_t>(pos - buf)) {
      LOG("out of buf space");
      goto exit;
    }
    pos -= n;
    memcpy(pos, text, n - 1);
    pos[n - 1] = '/';
    if (cached) break;
    id = next;
  }
  if (pos < end) end[-1] = '\0';
  CHECK_PTR(result = apr_pstrdup(mp, pos));
  *path = result;
  CHECK_RC(state_path_cache_save(&s->rcache, reqid, result));
  rv = 0;
exit:
  return rv;
}

int state_fetch_remote_path_by_id(state_t *s, int64_t id, const char **path, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_fetch_remote_path_by_id_locked(s, id, path, mp));
}

// ---- records by path ----

// The next piece of a path cut in place: split on "/" only, empty pieces
// skipped; null when none is left.
static const char *state_next_piece(char **cursor) {
  char *p = *cursor;
  while (*p == '/') p++;
  if (!*p) {
    *cursor = p;
    return nullptr;
  }
  char *piece = p;
  while (*p && *p != '/') p++;
  if (*p) *p++ = '\0';
  *cursor = p;
  return piece;
}

int state_fetch_local_info_locked(state_t *s, const char *path, state_info_t *info, apr_pool_t *mp) {
  int rv = 2;
  char *tmp = nullptr, *cursor = nullptr;
  const char *label = "";
  int64_t pid = -1;
  state_select_localpath_simple_by_pid_and_labelid_resp_t r;
  STATE_ASSERT_LOCKED_OR(s, 2);
  CHECK_PTR(tmp = apr_pstrdup(mp, path));
  cursor = tmp;
  // The root is read like a piece: parent -1, the empty label.
  while (label) {
    // No case folding, no normalisation: the label id of the exact bytes.
    if (QGET_VA(select_localpath_simple_by_pid_and_labelid, &r, s, pid, util_to_labelid(label)) != 0) return 1;
    pid = r.id;
    label = state_next_piece(&cursor);
  }
  CHECK_RC(state_copy_localpath_simple_by_pid_and_labelid(info, &r, 1, mp));
  rv = 0;
exit:
  return rv;
}

int state_fetch_local_info(state_t *s, const char *path, state_info_t *info, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_fetch_local_info_locked(s, path, info, mp));
}

// Walks the pieces of path down from the entry in r and copies the entry it
// ends at into info; relative picks the message of a failed read.
static int state_walk_remote_pieces(state_t *s, state_select_remotepath_by_pid_and_labelid_resp_t &r,
                                    const char *path, bool relative, state_info_t *info, apr_pool_t *mp) {
  int rv = 2;
  int ret = 0;
  char *tmp = nullptr, *cursor = nullptr;
  const char *piece = nullptr;
  int64_t parent = 0;
  STATE_CHECK_TEXT(!(tmp = apr_pstrdup(mp, path)), "! (tmp = apr_pstrdup(mp, path))");
  cursor = tmp;
  while ((piece = state_next_piece(&cursor))) {
    parent = r.id;
    ret = QGET_VA(select_remotepath_by_pid_and_labelid, &r, s, parent, util_to_labelid(piece));
    if (ret == 1) return 1;
    if (ret != 0) {
      if (relative)
        LOG("select_remotepath_by_pid_and_label failed `%s` %lld", piece, static_cast<long long>(parent));
      else
        LOG("select_remotepath_by_pid_and_labelid failed `%s` %lld", piece, static_cast<long long>(parent));
      goto exit;
    }
  }
  CHECK_RC(state_copy_remotepath_by_pid_and_labelid(info, &r, 1, mp));
  rv = 0;
exit:
  return rv;
}

int state_fetch_remote_info_locked(state_t *s, const char *path, state_info_t *info, apr_pool_t *mp) {
  int rv = 2;
  state_select_remotepath_by_pid_and_labelid_resp_t r;
  STATE_ASSERT_LOCKED_OR(s, 2);
  // The remote top: the entry below 0 with the empty label.
  CHECK_RC(QGET_VA(select_remotepath_by_pid_and_labelid, &r, s, 0, util_to_labelid("")));
  rv = state_walk_remote_pieces(s, r, path, false, info, mp);
exit:
  return rv;
}

int state_fetch_remote_info(state_t *s, const char *path, state_info_t *info, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_fetch_remote_info_locked(s, path, info, mp));
}

int state_fetch_remote_info_no_proclock(state_t *s, const char *path, state_info_t *info, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_NO_PROCLOCK, mp, state_fetch_remote_info_locked(s, path, info, mp));
}

int state_fetch_remote_info_relative_locked(state_t *s, int64_t pid, const char *path, state_info_t *info,
                                            apr_pool_t *mp) {
  int rv = 2;
  const int64_t rootid = pid;
  state_select_remotepath_by_id_resp_t root;
  state_select_remotepath_by_pid_and_labelid_resp_t r;
  STATE_ASSERT_LOCKED_OR(s, 2);
  CHECK_RC(QGET_VA(select_remotepath_by_id, &root, s, rootid));
  // The walk starts from the entry as its parent sees it.
  CHECK_RC(QGET_VA(select_remotepath_by_pid_and_labelid, &r, s, root.pid, util_to_labelid(root.label)));
  rv = state_walk_remote_pieces(s, r, path, true, info, mp);
exit:
  return rv;
}

int state_fetch_remote_info_relative(state_t *s, int64_t pid, const char *path, state_info_t *info,
                                     apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_fetch_remote_info_relative_locked(s, pid, path, info, mp));
}
