// Whether the device that replaced or deleted a content had seen it.
#include "state/state_seen.h"

#include "base/log.h"

int state_seen_by_replacer(int64_t own, int64_t author, int64_t held, int64_t by, int64_t landed, int64_t written) {
  // A device replacing its own version, or this device's own change: seen.
  // (This device's put landing on a version it had not taken in is the other
  // holder's to keep.)
  if (by == author || (own > 0 && by == own)) return 1;
  if (held <= 0 || landed <= 0) return 0;
  if (landed < held + STATE_SEEN_TAKE_IN) return 0;
  if (written >= held - STATE_SEEN_RACE && written < held + STATE_SEEN_TAKE_IN) return 0;
  return 1;
}

int state_seen_note_replaced_locked(state_t *s, int32_t kind, int64_t pathcrc, int64_t held, int64_t author,
                                    int64_t heldtime, const state_info_t *info) {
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
    if (held == 0) return 0;
    if (!deletion && SI_GET(info, filetype) == SI_FILETYPE_FILE && SI_GET(info, shortdigest) == held) return 0;
  } else if (kind != SI_FILETYPE_DIR || !deletion) {
    return 0;
  }
  found = QGET_VA(select_localpath_simple_by_pathcrc, &l, s, pathcrc);
  if (found < 0) goto exit;
  // Another content here (a change made here is never dropped), another
  // kind, or a verdict already kept.
  if (found > 0 || l.filetype != kind || (kind == SI_FILETYPE_FILE && l.shortdigest != held) ||
      l.dirty == STATE_DIRTY_OVERTAKEN) {
    rv = 0;
    goto exit;
  }
  if (!state_seen_by_replacer(own, author, heldtime, by, SI_GET(info, servtime),
                              deletion ? 0 : SI_GET(info, mtime))) {
    mark = STATE_DIRTY_OVERTAKEN;
    LOG("remote path crc %lld: device %lld %s device %lld's %s without having seen it, local %lld kept",
        static_cast<long long>(pathcrc), static_cast<long long>(by), deletion ? "deleted" : "replaced",
        static_cast<long long>(author), kind == SI_FILETYPE_DIR ? "folder" : "version", static_cast<long long>(l.id));
  } else if (l.dirty != 0 && kind == SI_FILETYPE_FILE) {
    // A file placed here and not yet found in step holds what was replaced.
    mark = STATE_DIRTY_HELD;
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

int state_seen_local_droppable(const state_info_t *li, int64_t disk, int64_t atservice) {
  if (!li || !SI_VALID(li, id) || li->id <= 0 || SI_GET(li, filetype) != SI_FILETYPE_FILE) return 0;
  const int64_t held = SI_GET(li, shortdigest);
  if (held == 0 || disk != held) return 0;
  switch (SI_GET(li, dirty)) {
    case 0:
    case STATE_DIRTY_HELD:
      return 1;
    case STATE_DIRTY_OVERTAKEN:
      return 0;
    default:
      // Marked for a look (touched, found by a check), yet holding nothing
      // the service lacks there.
      return atservice != 0 && atservice == held ? 1 : 0;
  }
}
