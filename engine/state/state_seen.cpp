// Whether the device that replaced or deleted a content had seen it.
#include "state/state_seen.h"

#include <apr_strings.h>

#include <cstring>

#include "base/log.h"
#include "base/util_digest.h"
#include "state/state_rows.h"

int state_seen_by_replacer(int64_t own, int64_t author, int64_t heldlanded, int64_t by, int64_t landed,
                           int64_t written, int deletion) {
  // A device replacing its own version, or this device's own change: seen.
  // (This device's put landing on a version it had not taken in is the other
  // holder's to keep.)
  if (by == author || (own > 0 && by == own)) return 1;
  if (heldlanded <= 0 || landed <= 0) return 0;
  // A deletion tells the deleter what it took; only the first moments are
  // the holder's to keep (see the header).
  if (deletion) return landed >= heldlanded + STATE_SEEN_TAKE_IN ? 1 : 0;
  // Its device looked after the held version had landed: the look before
  // its put would have held it back otherwise.
  if (landed >= heldlanded + STATE_SEEN_PUT_TRAVEL) return 1;
  // Written after the held version could have been taken in, by a clock no
  // later than the service's: made after that device's look had it.
  if (written >= heldlanded + STATE_SEEN_TAKE_IN && written <= landed) return 1;
  return 0;
}

int state_seen_note_replaced_locked(state_t *s, int32_t kind, int64_t pathcrc, int64_t heldcontent, int64_t author,
                                    int64_t heldlanded, const state_info_t *info) {
  int rv = 1, found = 0, mark = 0;
  state_select_localpath_simple_by_pathcrc_resp_t l;
  const int64_t own = s->defaults ? s->defaults->deviceid : 0;
  const int64_t by = SI_GET(info, eventdeviceid);
  const bool deletion = SI_GET(info, active) <= 0;
  STATE_ASSERT_LOCKED(s);
  // This device's own change coming back, or the same content again. A
  // folder is only ever replaced by its deletion.
  if (own <= 0 || by == own || SI_GET(info, dirty) == 0) return 0;
  if (kind == SI_FILETYPE_FILE) {
    if (heldcontent == 0) return 0;
    if (!deletion && SI_GET(info, filetype) == SI_FILETYPE_FILE && SI_GET(info, shortdigest) == heldcontent) return 0;
  } else if (kind != SI_FILETYPE_DIR || !deletion) {
    return 0;
  }
  found = QGET_VA(select_localpath_simple_by_pathcrc, &l, s, pathcrc);
  if (found < 0) goto exit;
  // Another content here (a change made here is never dropped), another
  // kind, or a verdict already kept.
  if (found > 0 || l.filetype != kind || (kind == SI_FILETYPE_FILE && l.shortdigest != heldcontent) ||
      l.dirty == STATE_DIRTY_OVERTAKEN) {
    rv = 0;
    goto exit;
  }
  if (!state_seen_by_replacer(own, author, heldlanded, by, SI_GET(info, servtime), SI_GET(info, mtime),
                              deletion ? 1 : 0)) {
    mark = STATE_DIRTY_OVERTAKEN;
    LOG("remote path crc %lld: device %lld %s device %lld's %s without having seen it, local %lld kept",
        static_cast<long long>(pathcrc), static_cast<long long>(by), deletion ? "deleted" : "replaced",
        static_cast<long long>(author), kind == SI_FILETYPE_DIR ? "folder" : "version", static_cast<long long>(l.id));
  } else if (l.dirty != 0 && kind == SI_FILETYPE_FILE) {
    // A file placed here and not yet found in step holds what was replaced.
    mark = STATE_DIRTY_SEEN_REPLACED;
  }
  if (mark != 0) {
    const int64_t lid = l.id;
    sqlite3_reset(s->stmtcache[STATE_SELECT_LOCALPATH_SIMPLE_BY_PATHCRC_QUERY]);
    CHECK_RC(QPUT_VA(update_localpath_dirty_by_id, s, static_cast<int64_t>(mark), lid));
  }
  rv = 0;
exit:
  sqlite3_reset(s->stmtcache[STATE_SELECT_LOCALPATH_SIMPLE_BY_PATHCRC_QUERY]);
  return rv;
}

int state_seen_note_deleted_here_locked(state_t *s, int64_t pathcrc, int64_t heldcontent, int64_t helddirty,
                                        const state_info_t *info) {
  int rv = 1, found = 0;
  state_select_localpath_simple_by_pathcrc_resp_t l;
  const int64_t own = s->defaults ? s->defaults->deviceid : 0;
  STATE_ASSERT_LOCKED(s);
  if (own <= 0 || SI_GET(info, eventdeviceid) == own || SI_GET(info, active) > 0 || heldcontent == 0 ||
      pathcrc == 0 || (helddirty != 0 && helddirty != STATE_DIRTY_MOVED_IN_STEP))
    return 0;
  // A live row at the path comes first: then nothing was deleted here.
  found = QGET_VA(select_localpath_simple_by_pathcrc, &l, s, pathcrc);
  if (found < 0) goto exit;
  if (found == 0 && l.filetype == SI_FILETYPE_NOTPRESENT && l.shortdigest == 0) {
    const int64_t lid = l.id;
    sqlite3_reset(s->stmtcache[STATE_SELECT_LOCALPATH_SIMPLE_BY_PATHCRC_QUERY]);
    CHECK_RC(QPUT_VA(update_localpath_shortdigest_by_id, s, heldcontent, lid));
  }
  rv = 0;
exit:
  sqlite3_reset(s->stmtcache[STATE_SELECT_LOCALPATH_SIMPLE_BY_PATHCRC_QUERY]);
  return rv;
}

int64_t state_seen_respelled_mark(int32_t kind, int64_t held, int waits, int64_t now) {
  // A row in step is another item's, of its own spelling.
  if (now == 0) return 0;
  if (held == STATE_DIRTY_OVERTAKEN) return now == STATE_DIRTY_OVERTAKEN ? 0 : STATE_DIRTY_OVERTAKEN;
  // A folder holds no content: only a deletion it kept goes with it.
  if (kind != SI_FILETYPE_FILE || now != 1) return 0;
  if (held == STATE_DIRTY_SEEN_REPLACED || (held == 0 && waits)) return STATE_DIRTY_SEEN_REPLACED;
  return 0;
}

// The remote rows at local path `path`, found by the folder's row and the
// name: the rows a history page wrote have no path CRC until the walk
// reaches them. None when no folder of that path is at the service (none at
// all before the first page).
static int state_seen_remote_rows_at_locked(state_t *s, const char *path, apr_array_header_t **rows,
                                            apr_pool_t *mp) {
  int rv = 1;
  const char *slash = strrchr(path, '/'), *parent = "", *label = path;
  state_info_t folder;
  CHECK_PTR(*rows = apr_array_make(mp, 2, sizeof(state_info_t *)));
  if (slash) {
    CHECK_PTR(parent = apr_pstrndup(mp, path, static_cast<apr_size_t>(slash - path)));
    label = slash + 1;
  }
  memset(&folder, 0, sizeof folder);
  if (state_fetch_remote_info_locked(s, parent, &folder, mp) != 0) return 0;
  CHECK_RC(QMGET_VA(select_remotepath_by_pid_and_labelid, *rows, s, mp, folder.id, util_to_labelid(label)));
  rv = 0;
exit:
  return rv;
}

// Whether a change of the item at local path `path` waits at the service:
// a remote row of exactly that path, not looked at yet, deleted, of another
// kind or holding another content than `content`.
static int state_seen_change_waits_locked(state_t *s, const char *path, int64_t content, int *waits,
                                          apr_pool_t *mp) {
  int rv = 1;
  apr_array_header_t *rows = nullptr;
  *waits = 0;
  CHECK_RC(state_seen_remote_rows_at_locked(s, path, &rows, mp));
  for (int k = 0; k < rows->nelts && !*waits; k++) {
    const state_info_t *r = APR_ARRAY_IDX(rows, k, state_info_t *);
    *waits = r->dirty != 0 && (r->active <= 0 || r->filetype != SI_FILETYPE_FILE || r->shortdigest != content);
  }
  rv = 0;
exit:
  return rv;
}

// A file gone from its path here that another device deleted (or replaced by
// a folder) there, the deletion not looked at yet, its verdict on the row
// (see state_seen_note_moved_locked): the one file of its name and content
// this device made since, not at the service yet, is the file moved away.
// When the deleter had seen it (the row in step, or marked seen replaced),
// that copy is marked STATE_DIRTY_SEEN_REPLACED and follows the deletion, as
// the writer of remote rows marks it when the page comes after the scan.
static int state_seen_moved_one_locked(state_t *s, int64_t id, int64_t labelid, int64_t content, int64_t held,
                                       apr_pool_t *mp) {
  int rv = 1, deleted = 0, copies = 0;
  int64_t copy = 0;
  const int64_t own = s->defaults ? s->defaults->deviceid : 0;
  const char *path = nullptr;
  apr_array_header_t *rows = nullptr, *files = nullptr, *at = nullptr;
  if (own <= 0 || content == 0 || (held != 0 && held != STATE_DIRTY_SEEN_REPLACED)) return 0;
  if (state_fetch_local_path_by_id_locked(s, id, &path, mp) != 0) return 0;
  CHECK_RC(state_seen_remote_rows_at_locked(s, path, &rows, mp));
  // The file deleted, or replaced by a folder: the walk settles the file's
  // deleted row as soon as it meets the folder standing in its place, and
  // the folder waits for this scan (tasks_graft_dir).
  for (int k = 0; k < rows->nelts && !deleted; k++) {
    const state_info_t *r = APR_ARRAY_IDX(rows, k, state_info_t *);
    const bool gone = r->active <= 0 && SI_GET(r, origfiletype) == SI_FILETYPE_FILE;
    const bool folder = r->active > 0 && r->filetype == SI_FILETYPE_DIR;
    deleted = r->dirty != 0 && (gone || folder) && r->eventdeviceid != own;
  }
  if (!deleted) return 0;
  CHECK_PTR(files = apr_array_make(mp, 4, sizeof(state_info_t *)));
  CHECK_RC(QMGET_VA(select_localpath_by_shortdigest, files, s, mp, content));
  for (int k = 0; k < files->nelts; k++) {
    const state_info_t *l = APR_ARRAY_IDX(files, k, state_info_t *);
    bool sent = false;
    if (l->id == id || l->id <= 0 || l->filetype != SI_FILETYPE_FILE || l->labelid != labelid || l->dirty != 1 ||
        state_fetch_local_path_by_id_locked(s, l->id, &path, mp) != 0)
      continue;
    CHECK_RC(state_seen_remote_rows_at_locked(s, path, &at, mp));
    for (int j = 0; j < at->nelts && !sent; j++) sent = APR_ARRAY_IDX(at, j, state_info_t *)->active > 0;
    if (sent) continue;
    copy = l->id;
    copies++;
  }
  if (copies == 1) {
    LOG("local %lld is local %lld moved here, whose deletion by a device that had seen it waits: it follows it",
        static_cast<long long>(copy), static_cast<long long>(id));
    CHECK_RC(QPUT_VA(update_localpath_dirty_by_id, s, static_cast<int64_t>(STATE_DIRTY_SEEN_REPLACED), copy));
  } else if (copies > 1) {
    LOG("local %lld, deleted by another device as it left here: %d files here may be it, all kept",
        static_cast<long long>(id), copies);
  }
  rv = 0;
exit:
  return rv;
}

int state_seen_note_moved_locked(state_t *s, int64_t id, int32_t kind, int64_t labelid, int64_t content,
                                 int64_t held, apr_pool_t *mp) {
  int rv = 1;
  apr_array_header_t *rows = nullptr;
  STATE_ASSERT_LOCKED(s);
  if (kind == SI_FILETYPE_FILE) return state_seen_moved_one_locked(s, id, labelid, content, held, mp);
  if (kind != SI_FILETYPE_DIR) return 0;
  CHECK_PTR(rows = apr_array_make(mp, 8, sizeof(state_info_t *)));
  CHECK_RC(QMGET_VA(select_localpath_below_judged, rows, s, mp, id));
  for (int k = 0; k < rows->nelts; k++) {
    const state_info_t *i = APR_ARRAY_IDX(rows, k, state_info_t *);
    if (i->filetype == SI_FILETYPE_FILE)
      CHECK_RC(state_seen_moved_one_locked(s, i->id, i->labelid, i->shortdigest, i->dirty, mp));
  }
  rv = 0;
exit:
  return rv;
}

// One row gone from the disk (see state_seen_note_respelled_locked): its
// new spelling's row, if any (`*respelled` 1), takes its mark.
static int state_seen_respelled_one_locked(state_t *s, int64_t id, int32_t kind, int64_t pathcrc, int64_t content,
                                           int64_t held, int *respelled, apr_pool_t *mp) {
  int rv = 1, waits = 0;
  int64_t mark = 0;
  const char *path = nullptr;
  const state_info_t *now = nullptr;
  apr_array_header_t *rows = nullptr;
  *respelled = 0;
  // A file of unknown content, or changed here before it went, holds
  // nothing judged.
  if (kind == SI_FILETYPE_FILE &&
      (content == 0 || (held != 0 && held != STATE_DIRTY_OVERTAKEN && held != STATE_DIRTY_SEEN_REPLACED)))
    return 0;
  CHECK_PTR(rows = apr_array_make(mp, 2, sizeof(state_info_t *)));
  CHECK_RC(QMGET_VA(select_localpath_simple_by_pathcrc, rows, s, mp, pathcrc));
  for (int k = 0; k < rows->nelts && !now; k++) {
    const state_info_t *i = APR_ARRAY_IDX(rows, k, state_info_t *);
    if (i->id != id && i->filetype == kind && (kind != SI_FILETYPE_FILE || i->shortdigest == content)) now = i;
  }
  if (!now) {
    rv = 0;
    goto exit;
  }
  *respelled = 1;
  // A row in step left by a change its device had seen: that change waits.
  // Without a path (a row that cannot be placed) nothing is known to wait.
  if (kind == SI_FILETYPE_FILE && held == 0 && now->dirty == 1 &&
      state_fetch_local_path_by_id_locked(s, id, &path, mp) == 0)
    CHECK_RC(state_seen_change_waits_locked(s, path, content, &waits, mp));
  mark = state_seen_respelled_mark(kind, held, waits, now->dirty);
  if (mark != 0) {
    LOG("local %lld is local %lld renamed here in case only: it takes the mark %lld", static_cast<long long>(now->id),
        static_cast<long long>(id), static_cast<long long>(mark));
    CHECK_RC(QPUT_VA(update_localpath_dirty_by_id, s, mark, now->id));
  }
  rv = 0;
exit:
  return rv;
}

int state_seen_note_respelled_locked(state_t *s, int64_t id, int32_t kind, int64_t pathcrc, int64_t content,
                                     int64_t held, apr_pool_t *mp) {
  int rv = 1, respelled = 0;
  apr_array_header_t *rows = nullptr;
  STATE_ASSERT_LOCKED(s);
  if (kind != SI_FILETYPE_FILE && kind != SI_FILETYPE_DIR) return 0;
  CHECK_RC(state_seen_respelled_one_locked(s, id, kind, pathcrc, content, held, &respelled, mp));
  // What lay below a folder is looked at only when the folder itself stands
  // under another spelling: its rows turn into deletions with it, without a
  // call of their own.
  if (kind != SI_FILETYPE_DIR || !respelled) {
    rv = 0;
    goto exit;
  }
  CHECK_PTR(rows = apr_array_make(mp, 8, sizeof(state_info_t *)));
  CHECK_RC(QMGET_VA(select_localpath_below_judged, rows, s, mp, id));
  for (int k = 0; k < rows->nelts; k++) {
    const state_info_t *i = APR_ARRAY_IDX(rows, k, state_info_t *);
    CHECK_RC(state_seen_respelled_one_locked(s, i->id, static_cast<int32_t>(i->filetype), i->pathcrc,
                                             i->shortdigest, i->dirty, &respelled, mp));
  }
  rv = 0;
exit:
  return rv;
}

int state_seen_local_droppable(const state_info_t *li, int64_t disk, int64_t atservice) {
  if (!li || !SI_VALID(li, id) || li->id <= 0 || SI_GET(li, filetype) != SI_FILETYPE_FILE) return 0;
  const int64_t rowcontent = SI_GET(li, shortdigest);
  if (rowcontent == 0 || disk != rowcontent) return 0;
  switch (SI_GET(li, dirty)) {
    case 0:
    case STATE_DIRTY_SEEN_REPLACED:
      return 1;
    case STATE_DIRTY_OVERTAKEN:
      return 0;
    default:
      // Marked for a look (touched, found by a check), yet holding nothing
      // the service lacks there.
      return atservice != 0 && atservice == rowcontent ? 1 : 0;
  }
}
