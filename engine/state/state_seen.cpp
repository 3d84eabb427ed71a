// Whether the device that replaced or deleted a content had seen it.
#include "state/state_seen.h"

#include "base/log.h"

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
