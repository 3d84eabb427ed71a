// Path lists, recent changes and change summaries over the progress block.
//
// The block is written by the worker without a lock and is a file anything
// of the user can change: lists and texts are read within their fields even
// when their NUL is missing, a ring index outside 0-10 is read modulo 11,
// and a ring entry without its NUL is skipped.
#include <apr_strings.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/crc64.h"
#include "base/log.h"
#include "base/stats.h"
#include "base/opt_record.h"
#include "facade/guiutil.h"
#include "recon/recon_overfull.h"
#include "state/state.h"
#include "state/state_rows.h"
#include "state/state_views.h"
#include "tasks/tasks.h"

// The text of a field: its bytes up to the NUL, or all of them.
static std::string_view guiutil_field(const char *field, size_t size) {
  // The view points into the field itself, without copying: its length is fixed here, but the
  // bytes can still change when the field lies in the shared block.
  return std::string_view(field, strnlen(field, size));
}

// Writes text into a field of size bytes, cut to size - 1, zero-filled.
static void guiutil_set_field(char *field, size_t size, std::string_view text) {
  // size must be at least 1, or size - 1 wraps. With size 4, "abcd" is stored as "abc" and a NUL,
  // while "ab" is followed by two NULs.
  size_t n = text.size() < size ? text.size() : size - 1;
  memcpy(field, text.data(), n);
  memset(field + n, 0, size - n);
}

// The returned text belongs to the options record and must not be freed.
static const char *guiutil_syncfolder(void) {
  const global_options_t *g = G->defaults ? G->defaults : OPT;
  return g ? g->sharedfolder : "";
}

// ---- recent changes ----

int guiutil_recent_changes(char **out) {
  // On success *out is a malloc'd run of NUL-terminated full paths closed by an empty string,
  // which the caller frees. Without a status block the list is empty and the call still succeeds.
  int rv = 1;
  *out = nullptr;
  const tasks_status_t *st = SHM_STATUS;
  std::vector<std::string> list;
  if (st) {
    // One copy of the ring: the worker may be writing it.
    tasks_recent_t ring[TASKS_RECENT_SLOTS];
    memcpy(ring, st->recent, sizeof ring);
    int32_t next = st->recentnext;
    // The second modulo is for negative values, whose remainder is negative in C++: -1 gives -1,
    // then 10 after adding 11.
    int index = ((next % TASKS_RECENT_SLOTS) + TASKS_RECENT_SLOTS) % TASKS_RECENT_SLOTS;
    // Walks backwards from the slot before index and never reads index itself: with index 2 the
    // order is 1, 0, 10, 9 and so on down to 3.
    for (int k = 1; k < TASKS_RECENT_SLOTS; k++) {
      const tasks_recent_t &e = ring[(index + TASKS_RECENT_SLOTS - k) % TASKS_RECENT_SLOTS];
      if (e.time == 0) continue;
      size_t n = strnlen(e.path, sizeof e.path);
      if (n == sizeof e.path) continue;  // no NUL: not a path
      bool seen = false;
      // Names differing only in ASCII case count as one path; the spelling met first in the
      // backward walk is kept.
      for (const std::string &p : list) seen = seen || strcasecmp(p.c_str(), e.path) == 0;
      if (!seen) list.emplace_back(e.path, n);
    }
  }
  const char *sf = guiutil_syncfolder();
  // Each path needs its own length, the folder's, a slash and a NUL. The starting 3 leaves room
  // for the two closing NULs, which an empty list needs as well.
  size_t sflen = strlen(sf), size = 3;
  for (const std::string &p : list) size += p.size() + sflen + 2;
  char *text = nullptr;
  CHECK_PTR(text = static_cast<char *>(malloc(size)));
  {
    char *w = text;
    for (const std::string &p : list) {
      memcpy(w, sf, sflen);
      w += sflen;
      *w++ = '/';
      memcpy(w, p.c_str(), p.size() + 1);
      w += p.size() + 1;
    }
    w[0] = w[1] = '\0';
  }
  *out = text;
  rv = 0;
exit:
  return rv;
}

// A missing status block is no error: the restored entries in the statistics are still cleared. If
// that part fails, the ring has already been emptied.
int guiutil_clear_recent_changes(void) {
  int rv = 1;
  apr_pool_t *mp = nullptr;
  tasks_status_t *st = SHM_STATUS;
  CHECK_APR(apr_pool_create(&mp, NULL));
  if (st) {
    memset(st->recent, 0, sizeof st->recent);
    st->recentnext = 0;
  }
  CHECK_RC(stats_clear_restored(G->stats, mp));
  rv = 0;
exit:
  if (mp) apr_pool_destroy(mp);
  return rv;
}

// ---- change summaries ----

static void guiutil_fill_summary(guiutil_change_summary_t *out, const state_change_summary_t &in, apr_pool_t *mp) {
  // Zeroed first, so path stays empty when there is no last id or its lookup fails; neither is
  // reported as an error.
  memset(out, 0, sizeof *out);
  out->count = in.count;
  out->id = in.lastid;
  out->deviceid = in.lastdeviceid;
  const char *path = nullptr;
  if (in.lastid != 0 && state_fetch_remote_path_by_id(G->state, in.lastid, &path, mp) == 0 && path)
    guiutil_set_field(out->path, sizeof out->path, path);
}

int guiutil_summarize_changes(guiutil_change_summary_t *added, guiutil_change_summary_t *modified,
                              guiutil_change_summary_t *renamed, guiutil_change_summary_t *moved,
                              guiutil_change_summary_t *deleted, int64_t *lasthistid, int64_t *lastsyncid) {
  int rv = 1;
  apr_pool_t *mp = nullptr;
  // Kept because the summarizing call receives lasthistid by pointer and may change it before the
  // test for 0 below.
  int64_t orighistid = *lasthistid;
  state_change_summary_t s[5] = {};
  guiutil_change_summary_t *outs[5] = {added, modified, renamed, moved, deleted};
  CHECK_APR(apr_pool_create(&mp, NULL));
  CHECK_PTR(G->state);
  // A null added selects the set-up mode: only the two positions are handed on, and the other
  // summary pointers are ignored.
  if (!added) {
    CHECK_RC(state_summarize_changes_init(G->state, lasthistid, lastsyncid, mp));
    rv = 0;
    goto exit;
  }
  CHECK_PTR(G->defaults);
  CHECK_RC(state_summarize_changes(G->state, &s[0], &s[1], &s[2], &s[3], &s[4], G->defaults->deviceid, lasthistid,
                                   lastsyncid, mp));
  // A caller starting from 0 gets empty summaries, so old history is not announced as news; the
  // positions stay as the call above left them.
  if (orighistid == 0) {
    LOG("suppressing notifications since orig histid was 0");
    for (auto *o : outs)
      if (o) memset(o, 0, sizeof *o);
  } else {
    for (int i = 0; i < 5; i++)
      if (outs[i]) guiutil_fill_summary(outs[i], s[i], mp);
  }
  rv = 0;
exit:
  if (mp) apr_pool_destroy(mp);
  return rv;
}

// A non-zero resolve gives the full path, otherwise the label. On failure buf holds an empty
// string.
int guiutil_tosync_fetch_label(char *buf, int buflen, int offset, int resolve) {
  int rv = 1;
  apr_pool_t *mp = nullptr;
  state_info_t info = {};
  const char *text = nullptr;
  if (!buf || buflen < 1) return 1;
  buf[0] = '\0';
  CHECK_APR(apr_pool_create(&mp, NULL));
  CHECK_PTR(G->state);
  CHECK_RC(state_fetch_pathstate_by_offset_no_proclock(G->state, offset, resolve, &info, mp));
  text = resolve ? SI_GET(&info, fullpath) : SI_GET(&info, label);
  guiutil_set_field(buf, static_cast<size_t>(buflen), text ? text : "");
  rv = 0;
exit:
  if (mp) apr_pool_destroy(mp);
  return rv;
}

// ---- the four lists ----

int guiutil_fetch_stalled_paths(char *buf, int buflen, int *checksum) {
  if (!buf || buflen < 0) return 1;
  // Cleared before the size check, so a buffer that is too small comes back empty. The zeros also
  // end the list and keep the checksum, taken over all buflen bytes, independent of what the
  // buffer held before.
  memset(buf, 0, static_cast<size_t>(buflen));
  if (buflen < GUIUTIL_STALLED_BUF_MIN) {
    LOG("buf needs to be greater than %d bytes (got %d)", GUIUTIL_STALLED_BUF_MIN, buflen);
    return 1;
  }
  const tasks_status_t *st = SHM_STATUS;
  if (st) {
    // The lists are gathered in a private string first, so the size copied into buf cannot change
    // while the worker writes.
    std::string all(guiutil_field(st->overfulldirs, sizeof st->overfulldirs));
    for (const char *list : {st->upstalled, st->downstalled, st->delayed})
      all += guiutil_field(list, TASKS_LIST_SIZE).substr(0, TASKS_LIST_SIZE - 2);
    // At most 2048 + 3 × 2046 bytes: the buffer keeps its final NULs.
    memcpy(buf, all.data(), all.size());
    // Line feeds become NULs, giving a run of C strings: "a\nb\n" becomes "a", "b" and then the
    // empty string from the cleared rest.
    for (size_t i = 0; i < all.size(); i++)
      if (buf[i] == '\n') buf[i] = '\0';
  }
  if (checksum) {
    uint64_t crc = crc64_orig(0, reinterpret_cast<const unsigned char *>(buf), static_cast<uint64_t>(buflen));
    *checksum = static_cast<int>(static_cast<uint32_t>(crc) & 0xefffffffu);
  }
  return 0;
}

// Reports the first waiting entry, or returns 1 when there is none. An entry "12:345#/a/b" gives
// code 12 and path "/a/b"; asked again with the same entry, the code is 0, meaning it was already
// notified.
int guiutil_summarize_delayedlist(char *path, int *code) {
  tasks_status_t *st = SHM_STATUS;
  path[0] = '\0';
  if (!st) return 1;
  // The over-full folders stand in front, so a delayed path is reported only when that list has no
  // complete line.
  std::string text(guiutil_field(st->overfulldirs, sizeof st->overfulldirs));
  text += guiutil_field(st->delayed, sizeof st->delayed).substr(0, sizeof st->delayed - 2);
  size_t nl = text.find('\n');
  if (nl == std::string::npos) return 1;
  std::string entry = text.substr(0, nl);
  size_t hash = entry.find('#');
  std::string codepart = hash == std::string::npos ? "" : entry.substr(0, hash);
  std::string pathpart = hash == std::string::npos ? entry : entry.substr(hash + 1);
  if (!codepart.empty()) {
    *code = atoi(codepart.c_str());
    size_t colon = codepart.find(':');
    if (colon != std::string::npos) {
      // Cut to what the field can store, or a longer id would never equal its stored form and
      // would look new each time.
      std::string histid = codepart.substr(colon + 1).substr(0, sizeof st->lastnotifiedhistid - 1);
      // The id is dropped from the code part, so the key below holds only code and path: the same
      // pair under a new id still counts as notified.
      codepart.resize(colon);
      if (histid == guiutil_field(st->lastnotifiedhistid, sizeof st->lastnotifiedhistid))
        *code = 0;
      else
        guiutil_set_field(st->lastnotifiedhistid, sizeof st->lastnotifiedhistid, histid);
    }
  }
  // The caller's path buffer must hold 2048 bytes, since the unused rest is zero-filled.
  guiutil_set_field(path, 2048, pathpart);
  std::string key = (codepart + pathpart).substr(0, sizeof st->lastnotified - 1);
  if (key == guiutil_field(st->lastnotified, sizeof st->lastnotified).substr(0, sizeof st->lastnotified - 1))
    *code = 0;
  else
    guiutil_set_field(st->lastnotified, sizeof st->lastnotified, key);
  return 0;
}

// ---- the over-full list ----

int guiutil_note_overfull_dirs(const apr_array_header_t *dirs, int addmode, apr_pool_t *) {
  // The value is handed on as a comparison with 0, which would silently treat a stray 2 like 1;
  // hence the refusal.
  if (addmode != 0 && addmode != 1) {
    LOG("Bad addmode %d passed to guiutil_note_overfull_dirs", addmode);
    return 1;
  }
  return recon_note_overfull_dirs(dirs, addmode == 0, guiutil_syncfolder());
}

int guiutil_remove_underfull_dirs(const apr_array_header_t *dirs, apr_pool_t *) {
  return recon_remove_underfull_dirs(dirs, guiutil_syncfolder());
}

// Counts the lines of the delayed list: "a\nbc\n" has 5 characters, the first 3 are searched, one
// line feed is found and the result is 2.
int guiutil_delay_list(void) {
  const tasks_status_t *st = SHM_STATUS;
  if (!st) return 0;
  std::string_view list = guiutil_field(st->delayed, sizeof st->delayed);
  if (list.empty()) return 0;
  // The last line's own "\n" (and a line of one character) is not counted.
  size_t upto = list.size() >= 2 ? list.size() - 2 : 0;
  int n = 1;
  for (size_t i = 0; i < upto; i++)
    if (list[i] == '\n') n++;
  return n;
}
