// The exclusion rule, the listing of one folder with the Linux name policy,
// the walk over a folder tree and the virtual children of the selective
// sync lists.
#include "recon/recon_listing.h"

#include <apr_hash.h>
#include <apr_strings.h>
#include <apr_time.h>
#include <utf8proc.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_set>

#include "base/log.h"
#include "base/util.h"

// Called by state_list_entry with the built path after the name checks and just before the entry
// is examined, so whatever the hook does to the file is seen by the stat that follows. Null means
// no call.
void (*STATE_LIST_TEST_HOOK)(const char *path) = nullptr;

// What the listing and the walk ask of an entry.
static const apr_int32_t STATE_LIST_WANTED =
    APR_FINFO_TYPE | APR_FINFO_SIZE | APR_FINFO_IDENT | APR_FINFO_MTIME | APR_FINFO_CTIME | APR_FINFO_ATIME;

// ---- the exclusion rule ----

// The pattern part of the rule, on a base name.
static bool state_excluded_by_pattern(const state_t *s, const char *name) {
  // Include patterns only rescue a name that an exclude pattern matched; they never exclude
  // anything themselves. Only the base name is tested, so the folders above it play no part here.
  return util_search_patterns(s->defaults->excludepatterns, name) &&
         !util_search_patterns(s->defaults->includepatterns, name);
}

// ---- held links ----

// The held links of each state file, loaded from its side file on first use.
static std::mutex STATE_HELD_MTX;
// Keyed by the path of the state file; states that have none share one entry, which lives in
// memory only. Access needs STATE_HELD_MTX. References to a set stay good while other entries are
// added, because std::map does not move its values.
static std::map<std::string, std::set<std::string>> STATE_HELD;

static const char *state_held_file(const state_t *s, apr_pool_t *mp) {
  return s->dbfile ? apr_pstrcat(mp, s->dbfile, ".heldlinks", nullptr) : nullptr;
}

// The set of s, loaded when first asked for; with STATE_HELD_MTX held.
static std::set<std::string> &state_held_set(const state_t *s) {
  const std::string key = s->dbfile ? s->dbfile : "";
  auto found = STATE_HELD.find(key);
  if (found != STATE_HELD.end()) return found->second;
  // The entry is made before the side file is opened, so an absent or unreadable file counts as an
  // empty set and is not tried again until state_forget_held_links clears the map.
  std::set<std::string> &set = STATE_HELD[key];
  if (!s->dbfile) return set;
  const std::string file = key + ".heldlinks";
  FILE *f = fopen(file.c_str(), "rb");
  if (!f) return set;
  std::string data;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
  fclose(f);
  // The file is a run of NUL-terminated paths. The bytes a, NUL, b/c, NUL give "a" and "b/c"; an
  // empty piece is skipped, and a last piece without its NUL is still taken.
  for (size_t at = 0; at < data.size();) {
    const size_t end = data.find('\0', at);
    const std::string p = data.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (!p.empty()) set.insert(p);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return set;
}

// Returns 0 without touching the file when the path is held already. Otherwise the path joins the
// set in memory and the whole set is written out again, not just the new entry. The lock is kept
// until the write is over, so two callers cannot write different states of the set.
int state_hold_link(state_t *s, const char *path, apr_pool_t *mp) {
  int rv = 1;
  const char *file = nullptr;
  apr_array_header_t *list = nullptr;
  std::lock_guard<std::mutex> g(STATE_HELD_MTX);
  std::set<std::string> &set = state_held_set(s);
  if (!set.insert(path).second) return 0;
  CHECK_PTR(file = state_held_file(s, mp));
  CHECK_PTR(list = apr_array_make(mp, static_cast<int>(set.size()), sizeof(const char *)));
  for (const std::string &p : set) APR_ARRAY_PUSH(list, const char *) = apr_pstrdup(mp, p.c_str());
  CHECK_RC(util_write_null_separated_file(file, list, mp));
  LOG("`%s` is no longer followed: it leads outside the sync folder", path);
  rv = 0;
exit:
  return rv;
}

// Hands out copies made in mp, in byte order, so the caller can go through them after the lock is
// released and while other threads add links.
int state_held_links(state_t *s, apr_array_header_t **paths, apr_pool_t *mp) {
  int rv = 1;
  std::lock_guard<std::mutex> g(STATE_HELD_MTX);
  const std::set<std::string> &set = state_held_set(s);
  CHECK_PTR(*paths = apr_array_make(mp, static_cast<int>(set.size()) + 1, sizeof(const char *)));
  for (const std::string &p : set) APR_ARRAY_PUSH(*paths, const char *) = apr_pstrdup(mp, p.c_str());
  rv = 0;
exit:
  return rv;
}

// A held link covers itself and everything below it. With "a/b" held, "a/b" and "a/b/c" match but
// "a/bc" does not, because the byte after the prefix must be a slash or the end. The comparison is
// byte-exact. The mutex is not recursive, so no caller may hold it here.
bool state_link_is_held(state_t *s, const char *path) {
  const size_t len = strlen(path);
  std::lock_guard<std::mutex> g(STATE_HELD_MTX);
  for (const std::string &h : state_held_set(s))
    if (len >= h.size() && h.compare(0, h.size(), path, h.size()) == 0 && (len == h.size() || path[h.size()] == '/'))
      return true;
  return false;
}

// Clears only the copies in memory; the side files stay, and the next question about a state loads
// its set from disk again.
void state_forget_held_links(void) {
  std::lock_guard<std::mutex> g(STATE_HELD_MTX);
  STATE_HELD.clear();
}

// Returns 0 when the path is kept, 1 for a held link, a pattern match or an error, and 2 for
// selective sync. The tests run in that order, so a path that matches a pattern and also lies in a
// deselected folder gives 1. With checkparents the first folder upwards that has a verdict decides
// it; the empty path ends the recursion with 0.
int state_should_exclude_path(state_t *s, const char *path, int checkparents, apr_pool_t *mp) {
  const global_options_t *o = s->defaults;
  const char *base = nullptr, *parent = nullptr;
  const size_t len = strlen(path);
  if (len == 0) return 0;
  if (path[len - 1] == '/') {
    LOG("path `%s` has a trailing '/'!", path);
    LOG("excluding %s due to error", path);
    return 1;
  }
  if (state_link_is_held(s, path)) {
    LOG_IF(VERBOSE_STATE, "excluding (held link) path `%s`", path);
    return 1;
  }
  base = strrchr(path, '/');
  base = base ? base + 1 : path;
  if (state_excluded_by_pattern(s, base)) {
    LOG_IF(VERBOSE_STATE, "excluding path `%s`", path);
    return 1;
  }
  // Folders above an included path have to stay, or the walk could not get down to it. With "a"
  // excluded and "a/b/c" included, "a/b" passes because it lies above the included path, while
  // "a/x" gives 2. For the same reason the check of the parents does not undo an inclusion.
  if (util_path_is_below(path, o->selsyncexcpaths) && !util_path_is_above(path, o->selsyncincpaths) &&
      !util_path_is_below(path, o->selsyncincpaths)) {
    LOG_IF(VERBOSE_STATE, "excluding (selsync) path `%s`", path);
    return 2;
  }
  if (!checkparents) return 0;
  if (util_parent_path(&parent, path, mp) != 0) {
    LOG("%s failed (0x%x)", "util_parent_path(&parent, path, mp)", 1);
    LOG("excluding %s due to error", path);
    return 1;
  }
  return state_should_exclude_path(s, parent, checkparents, mp);
}

// ---- names left out, logged once ----

static std::mutex STATE_LEFTOUT_LOGGED_MTX;
static std::unordered_set<std::string> STATE_LEFTOUT_LOGGED;
// Past this many remembered lines every further one is logged each time.
static const size_t STATE_LEFTOUT_LOGGED_MAX = 100000;

void state_log_leftout(state_t *s, apr_status_t st, const char *format, ...) {
  char msg[LOG_MSG_MAX];
  va_list ap;
  va_start(ap, format);
  vsnprintf(msg, sizeof msg, format, ap);
  va_end(ap);
  {
    // The sync folder is part of the key, so the same message is logged once for each sync folder.
    // The status is not: a repeat of the text with another st stays silent. The lock is released
    // before the line is logged.
    std::string key = std::string(s->defaults->sharedfolder) + '\n' + msg;
    std::lock_guard<std::mutex> hold(STATE_LEFTOUT_LOGGED_MTX);
    if (STATE_LEFTOUT_LOGGED.count(key)) return;
    if (STATE_LEFTOUT_LOGGED.size() < STATE_LEFTOUT_LOGGED_MAX) STATE_LEFTOUT_LOGGED.insert(std::move(key));
  }
  if (st)
    LOG_APR(st, "%s", msg);
  else
    LOG("%s", msg);
}

// ---- reading a folder ----

int state_slurp_dir(state_t *s, apr_array_header_t **labels, const char *root, apr_pool_t *mp) {
  // 2 is the answer for every failure except a folder that is gone or is not a folder, which gives
  // 1. Callers can thus tell an absent folder from one that could not be read.
  int rv = 2;
  apr_dir_t *d = nullptr;
  apr_finfo_t f, shared;
  apr_status_t st;
  const char *sharedfolder = s->defaults->sharedfolder;
  CHECK_PTR(*labels = apr_array_make(mp, 500, sizeof(const char *)));
  // A folder that is the sync folder again, through a link, would list the
  // whole tree once more below itself.
  if (strcmp(root, ".") != 0 && strcmp(root, sharedfolder) != 0 &&
      apr_stat(&f, root, APR_FINFO_IDENT, mp) == APR_SUCCESS &&
      apr_stat(&shared, sharedfolder, APR_FINFO_IDENT, mp) == APR_SUCCESS && f.inode == shared.inode &&
      f.device == shared.device) {
    LOG("circular reference to sync folder (assuming empty) (%s)", root);
    return 0;
  }
  st = util_dir_open(&d, root, mp);  // logs its own failure
  if (st != APR_SUCCESS) {
    d = nullptr;
    if (APR_STATUS_IS_ENOENT(st) || APR_STATUS_IS_ENOTDIR(st)) rv = 1;
    goto exit;
  }
  // APR_INCOMPLETE still delivers an entry, so it must not end the loop. APR reports the end of a
  // folder as ENOENT; any other status is a read error and fails the call, so a list cut short is
  // never returned as a complete one.
  while ((st = apr_dir_read(&f, APR_FINFO_NAME, d)) == APR_SUCCESS || st == APR_INCOMPLETE)
    APR_ARRAY_PUSH(*labels, const char *) = apr_pstrdup(mp, f.name);
  if (!APR_STATUS_IS_ENOENT(st)) {
    LOG_APR(st, "premature exit from dir read `%s`", root);
    goto exit;
  }
  st = apr_dir_close(d);
  // Cleared before the status is checked, because the exit path closes d when it is set and would
  // otherwise close it twice.
  d = nullptr;
  CHECK_APR(st);
  rv = 0;
exit:
  if (d) apr_dir_close(d);
  return rv;
}

// ---- listing ----

// Examines path (the link itself with skipsymlinks): 0 examined, 1 gone
// (removed since the folder was read), 2 there but not examinable (logged).
static int state_examine(state_t *s, const char *path, apr_finfo_t *finfo, apr_pool_t *mp) {
  apr_finfo_t l;
  // With skipsymlinks the link itself is examined, which lets state_list_entry recognise it by its
  // type; otherwise the target is. APR_FINFO_LINK only selects between the two and is no field of
  // the result, so it is masked out when an incomplete stat is judged.
  const apr_int32_t wanted = STATE_LIST_WANTED | (s->defaults->skipsymlinks ? APR_FINFO_LINK : 0);
  apr_status_t st = apr_stat(finfo, path, wanted, mp);
  if (st == APR_SUCCESS || (st == APR_INCOMPLETE && util_cmp_valid_stat_info(wanted & ~APR_FINFO_LINK, finfo)))
    return 0;
  // A dangling link, a loop of links or a refusal is not a deletion: only an
  // entry whose own name is gone is.
  apr_status_t lst = apr_stat(&l, path, APR_FINFO_LINK | APR_FINFO_TYPE, mp);
  if (APR_STATUS_IS_ENOENT(lst)) {
    LOG_IF(VERBOSE_STATE, "`%s` went away while its folder was listed", path);
    return 1;
  }
  state_log_leftout(s, st, "left out `%s`: it cannot be examined", path);
  return 2;
}

static bool state_is_blank(char c) {
  // All of these are ASCII, and no byte of a multi-byte UTF-8 character has such a value, so names
  // can be trimmed byte by byte without cutting a character.
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

static bool state_is_utf8(const char *name) {
  const utf8proc_uint8_t *p = reinterpret_cast<const utf8proc_uint8_t *>(name);
  utf8proc_int32_t cp;
  while (*p) {
    // The length -1 makes utf8proc read up to the NUL. An invalid sequence gives a negative count,
    // and stopping at zero as well keeps the loop from standing still.
    utf8proc_ssize_t n = utf8proc_iterate(p, -1, &cp);
    if (n <= 0) return false;
    p += n;
  }
  return true;
}

// One entry of the listing; leaves it in kids, excludednames or leftout, or
// nowhere (special or gone). 0, or 1 on an allocation failure.
static int state_list_entry(state_t *s, const char *root, const char *name, apr_array_header_t *kids,
                            apr_array_header_t *excludednames, apr_array_header_t *leftout, apr_pool_t *mp) {
  int rv = 1, special = 0;
  apr_finfo_t finfo;
  const char *path = nullptr, *nfc = nullptr, *final = nullptr;
  char *trimmed = nullptr;
  size_t len = 0;
  state_info_t *i = nullptr;
  auto leave_out = [&](const char *reason) {
    // Records the name as it is on disk, not its normalized form. The pointer is stored without a
    // copy, so name must live as long as the list. The list may be null, as it is when
    // state_fetch_filesys_twins calls.
    if (leftout) APR_ARRAY_PUSH(leftout, state_leftout_t) = state_leftout_t{name, reason};
  };
  auto exclude = [&](const char *excluded) {
    if (excludednames) APR_ARRAY_PUSH(excludednames, const char *) = excluded;
  };

  CHECK_RC(util_file_is_special_osfile(&special, name, mp));
  if (special) return 0;
  // Never act on a cut path: an entry whose path does not fit is left out.
  if (strlen(root) + 1 + strlen(name) > STATE_PLACE_PATH_MAX) {
    state_log_leftout(s, 0, "left out `%s/%s`: the path is too long", root, name);
    leave_out(STATE_LEFTOUT_TOO_LONG);
    return 0;
  }
  // Nor on one deeper than the reconcile walk reaches: it would never sync.
  if (state_path_depth(root) >= STATE_PLACE_DEPTH_MAX) {
    state_log_leftout(s, 0, "left out `%s/%s`: it lies more than %d folders deep", root, name, STATE_PLACE_DEPTH_MAX);
    leave_out(STATE_LEFTOUT_TOO_DEEP);
    return 0;
  }
  CHECK_RC(util_concat_path(&path, root, name, mp));
  if (!state_is_utf8(name)) {
    state_log_leftout(s, 0, "left out `%s`: the name is not valid UTF-8", path);
    leave_out(STATE_LEFTOUT_NOT_UTF8);
    return 0;
  }
  if (STATE_LIST_TEST_HOOK) STATE_LIST_TEST_HOOK(path);
  switch (state_examine(s, path, &finfo, mp)) {
    case 1:
      return 0;
    case 2:
      leave_out(STATE_LEFTOUT_UNEXAMINABLE);
      return 0;
  }
  if (s->defaults->skipsymlinks && finfo.filetype == APR_LNK) {
    exclude(name);
    return 0;
  }

  // The name it is to be listed under: NFC, without blanks around it.
  CHECK_RC(util_utf8_normalize(&nfc, name, mp));
  len = strlen(nfc);
  {
    size_t start = 0, end = len;
    while (start < end && state_is_blank(nfc[start])) start++;
    while (end > start && state_is_blank(nfc[end - 1])) end--;
    CHECK_PTR(trimmed = apr_pstrndup(mp, nfc + start, end - start));
  }
  // The patterns are tried on the name the entry would get, and before any rename, so an excluded
  // file keeps its name on disk. A name made of blanks alone is excluded too.
  if (!*trimmed || state_excluded_by_pattern(s, trimmed)) {
    exclude(name);
    return 0;
  }
  final = trimmed;
  if (strcmp(final, name) != 0) {
    // Tells a change of normalization from mere trimming, because a failed rename ends
    // differently: a name that is not NFC goes to leftout with a reason, while one that only had
    // blanks around it goes to excludednames. A name needing both changes counts as renormalized.
    const bool renormalized = strcmp(nfc, name) != 0;
    const char *target = nullptr;
    if (strlen(root) + 1 + strlen(final) > STATE_PLACE_PATH_MAX) {
      state_log_leftout(s, 0, "left out `%s`: the path of its new name is too long", path);
      leave_out(STATE_LEFTOUT_TOO_LONG);
      return 0;
    }
    CHECK_RC(util_concat_path(&target, root, final, mp));
    const int r = util_rename_noreplace(path, target, mp);
    if (r != 0 && renormalized) {
      if (r == 2) {
        state_log_leftout(s, 0, "left out `%s`: `%s` exists beside it", path, target);
        leave_out(STATE_LEFTOUT_NFC_CLASH);
      } else {
        state_log_leftout(s, 0, "left out `%s`: it could not be renamed to `%s`", path, target);
        leave_out(STATE_LEFTOUT_UNRENAMABLE);
      }
      return 0;
    }
    // The entry is examined again under its new name, so that finfo describes what is there after
    // the rename and not what was seen under the old path.
    if (r != 0 || state_examine(s, target, &finfo, mp) != 0) {
      LOG("unable to trim and rename `%s`", path);
      exclude(name);
      return 0;
    }
    LOG("renamed `%s` to `%s`", path, target);
  }

  CHECK_PTR(i = static_cast<state_info_t *>(apr_pcalloc(mp, sizeof *i)));
  SI_SET(i, label, final);
  SI_SET(i, labelid, util_to_labelid(final));
  SI_SET(i, filetype, static_cast<int32_t>(finfo.filetype));
  SI_SET(i, perms, 0);
  if (finfo.filetype == APR_REG) {
    // The same key as the digest cache and the stored rows, bit for bit.
    state_info_set_identity(i, &finfo);
  } else {
    SI_SET(i, device, 0);
    SI_SET(i, inode, 0);
    SI_SET(i, mtime, 0);
    SI_SET(i, size, 0);
  }
  APR_ARRAY_PUSH(kids, state_info_t *) = i;
  rv = 0;
exit:
  return rv;
}

// Any failure gives 2, also when state_slurp_dir answered 1 for an absent folder. The lists may be
// partly filled by then, so they must not be used as a listing. Listing can rename entries on
// disk, through state_list_entry.
int state_fetch_filesys_kids(state_t *s, const char *root, apr_array_header_t *kids,
                             apr_array_header_t *excludednames, apr_array_header_t *leftout, apr_pool_t *mp) {
  int rv = 2;
  const apr_time_t t0 = apr_time_now();
  apr_array_header_t *names = nullptr;
  if (!root || !*root) root = ".";
  if (state_slurp_dir(s, &names, root, mp) != 0) goto exit;
  for (int k = 0; k < names->nelts; k++)
    CHECK_RC(state_list_entry(s, root, APR_ARRAY_IDX(names, k, const char *), kids, excludednames, leftout, mp));
  rv = 0;
exit:
  state_record_usage(s, "state_fetch_filesys_kids", apr_time_now() - t0, 0);
  return rv;
}

// Gives the records of the entries whose names equal name but for case, name itself included. Each
// match takes the full path through state_list_entry, so it may be renamed, or end up in no list
// at all because both side lists are null.
int state_fetch_filesys_twins(state_t *s, const char *root, const char *name, apr_array_header_t *kids,
                              apr_pool_t *mp) {
  int rv = 2;
  apr_array_header_t *names = nullptr;
  if (!root || !*root) root = ".";
  if (state_slurp_dir(s, &names, root, mp) != 0) goto exit;
  for (int k = 0; k < names->nelts; k++) {
    const char *n = APR_ARRAY_IDX(names, k, const char *);
    // Only the entries a listing could give name's key are examined: the
    // folder may be large, its twins are few.
    if (!state_is_utf8(n) || util_utf8_strcasecmp(n, name) != 0) continue;
    CHECK_RC(state_list_entry(s, root, n, kids, nullptr, nullptr, mp));
  }
  rv = 0;
exit:
  return rv;
}

// The key of a label among its case twins: ASCII lowered as is, anything
// else case-folded (the label itself when it cannot be).
const char *state_twin_key(const char *label, apr_pool_t *mp) {
  const char *folded = nullptr;
  for (const char *c = label; *c; c++)
    if (static_cast<unsigned char>(*c) >= 0x80)
      return util_utf8_casefold(&folded, label, mp) == 0 && folded ? folded : label;
  // Reached only by pure ASCII labels, for which lowering A to Z is the whole of case folding:
  // "README.txt" becomes "readme.txt" without a call to the Unicode code.
  char *lower = apr_pstrdup(mp, label);
  for (char *c = lower; c && *c; c++)
    if (*c >= 'A' && *c <= 'Z') *c = static_cast<char>(*c - 'A' + 'a');
  return lower ? lower : label;
}

// Stops at the first pair of names with one key, such as "A.txt" and "a.txt". The names are taken
// as read from the folder, so entries that a listing would exclude count as well. A folder that
// cannot be read gives 0 with *found 0.
int state_find_filesys_twins(state_t *s, const char *root, int *found, apr_pool_t *mp) {
  int rv = 1;
  apr_array_header_t *names = nullptr;
  apr_hash_t *keys = nullptr;
  *found = 0;
  if (!root || !*root) root = ".";
  // Not there or not readable: the rescan of it judges that.
  if (state_slurp_dir(s, &names, root, mp) != 0) return 0;
  CHECK_PTR(keys = apr_hash_make(mp));
  for (int k = 0; k < names->nelts && !*found; k++) {
    const char *key = state_twin_key(APR_ARRAY_IDX(names, k, const char *), mp);
    *found = apr_hash_get(keys, key, APR_HASH_KEY_STRING) != nullptr;
    // Only the presence of the key matters, but the value must not be null, since apr_hash_set
    // removes a key given a null value.
    apr_hash_set(keys, key, APR_HASH_KEY_STRING, "");
  }
  rv = 0;
exit:
  return rv;
}

// Counts the named parts and skips empty ones and ".". For "./a//b/" the parts are ".", "a", ""
// and "b", so the depth is 2; "" and "." give 0. A part ".." counts like any other name.
int state_path_depth(const char *path) {
  int depth = 0;
  for (const char *p = path; *p;) {
    const char *slash = strchr(p, '/');
    const size_t n = slash ? static_cast<size_t>(slash - p) : strlen(p);
    if (n > 0 && !(n == 1 && *p == '.')) depth++;
    p += n + (slash ? 1 : 0);
  }
  return depth;
}

// All three limits are inclusive, and the lengths are in bytes, not characters. The name is
// measured by itself; nothing here ties it to the last part of path.
int state_path_fits(const char *path, const char *name) {
  return strlen(name) <= STATE_PLACE_NAME_MAX && strlen(path) <= STATE_PLACE_PATH_MAX &&
         state_path_depth(path) <= STATE_PLACE_DEPTH_MAX;
}

// ---- case clashes ----

// The case-folded form of a label, as path CRCs fold it.
static const char *state_fold(const char *label, apr_pool_t *mp) {
  utf8proc_uint8_t *folded = nullptr;
  utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t *>(label), 0, &folded,
                                    static_cast<utf8proc_option_t>(UTF8PROC_NULLTERM | UTF8PROC_CASEFOLD));
  // The folded text is malloc memory of utf8proc, so it is copied into the pool before it is
  // freed. When folding fails the label itself is returned, and it then clashes only with an equal
  // key.
  const char *out = n >= 0 && folded ? apr_pstrdup(mp, reinterpret_cast<const char *>(folded)) : label;
  free(folded);
  return out;
}

// Works in two passes: the first finds the record to keep for each folded key, the second closes
// the gaps in kids and reports the others in leftout. The kept records stay in order. kids is
// unchanged when an allocation checked at the start fails. rowlabels and leftout may be null.
int state_resolve_case_clashes(apr_array_header_t *kids, const apr_array_header_t *rowlabels,
                               apr_array_header_t *leftout, apr_pool_t *mp) {
  int rv = 1;
  apr_hash_t *rows = nullptr, *keep = nullptr;
  const char **keys = nullptr;
  int n = 0;
  CHECK_PTR(rows = apr_hash_make(mp));
  CHECK_PTR(keep = apr_hash_make(mp));
  CHECK_PTR(keys = static_cast<const char **>(apr_pcalloc(mp, sizeof(char *) * (kids->nelts + 1))));
  for (int k = 0; rowlabels && k < rowlabels->nelts; k++)
    apr_hash_set(rows, APR_ARRAY_IDX(rowlabels, k, const char *), APR_HASH_KEY_STRING, "");
  // Per folded key the record to keep: one with a row beats one without,
  // then the byte-smaller label.
  for (int k = 0; k < kids->nelts; k++) {
    state_info_t *i = APR_ARRAY_IDX(kids, k, state_info_t *);
    keys[k] = state_fold(i->label, mp);
    state_info_t *best = static_cast<state_info_t *>(apr_hash_get(keep, keys[k], APR_HASH_KEY_STRING));
    if (best) {
      const bool irow = apr_hash_get(rows, i->label, APR_HASH_KEY_STRING) != nullptr;
      const bool brow = apr_hash_get(rows, best->label, APR_HASH_KEY_STRING) != nullptr;
      // Equal standing is settled by strcmp, otherwise the label with a row wins. Of "A.txt" and
      // "a.txt" without rows "A.txt" is kept, as "A" is the smaller byte; if only "a.txt" has a
      // row, that one is kept, in whichever order they come.
      if (irow == brow ? strcmp(i->label, best->label) >= 0 : brow) continue;
    }
    apr_hash_set(keep, keys[k], APR_HASH_KEY_STRING, i);
  }
  for (int k = 0; k < kids->nelts; k++) {
    state_info_t *i = APR_ARRAY_IDX(kids, k, state_info_t *);
    state_info_t *kept = static_cast<state_info_t *>(apr_hash_get(keep, keys[k], APR_HASH_KEY_STRING));
    if (kept == i) {
      // n never runs ahead of k, so writing back into the same array cannot overwrite a record
      // that is still to be read.
      APR_ARRAY_IDX(kids, n++, state_info_t *) = i;
      continue;
    }
    if (leftout) APR_ARRAY_PUSH(leftout, state_leftout_t) = state_leftout_t{i->label, STATE_LEFTOUT_CASE_CLASH};
  }
  kids->nelts = n;
  rv = 0;
exit:
  return rv;
}

// ---- one path ----

int state_fetch_filesys_info(state_t *, const char *path, state_info_t *info, apr_pool_t *mp) {
  apr_finfo_t finfo;
  const char *digest = "";
  if (util_fix_path(&path, mp) != 0) return 2;
  if (apr_stat(&finfo, path, STATE_LIST_WANTED, mp) != APR_SUCCESS) return 1;
  memset(info, 0, sizeof *info);
  SI_SET(info, filetype, static_cast<int32_t>(finfo.filetype));
  if (finfo.filetype == APR_REG) {
    state_info_set_identity(info, &finfo);
    if (util_file_digest(&digest, path, mp) != 0) return 2;
  } else {
    SI_SET(info, device, 0);
    SI_SET(info, inode, 0);
    SI_SET(info, mtime, 0);
    SI_SET(info, size, 0);
  }
  SI_SET(info, digest, digest);
  return 0;
}

// ---- the walk ----

int state_walk_filesys(state_t *s, const char *root, void *ctx, state_walk_filesys_fn_t func, apr_pool_t *mp) {
  int rv = 1;
  apr_pool_t *sub = nullptr;
  apr_dir_t *d = nullptr;
  apr_finfo_t f, finfo;
  apr_status_t st;
  if (!root || !*root) root = ".";
  CHECK_APR(apr_pool_create(&sub, mp));
  st = util_dir_open(&d, root, sub);  // logs its own failure
  if (st != APR_SUCCESS) {
    d = nullptr;
    goto exit;
  }
  // A read error ends this folder as if its end had come.
  while (apr_dir_read(&f, APR_FINFO_NAME, d) == APR_SUCCESS) {
    const char *path = nullptr;
    if (strcmp(f.name, ".") == 0 || strcmp(f.name, "..") == 0) continue;
    CHECK_RC(util_concat_path(&path, root, f.name, sub));
    st = apr_stat(&finfo, path, STATE_LIST_WANTED, sub);
    if (st != APR_SUCCESS && st != APR_INCOMPLETE) {
      // The "._" companion of a file goes with it.
      if (strncmp(f.name, "._", 2) == 0 && APR_STATUS_IS_ENOENT(st)) {
        LOG_APR(st, "ignoring this error for `%s`", path);
        continue;
      }
      LOG_APR(st, "stat failed for `%s`", path);
      goto exit;
    }
    if (finfo.filetype == APR_DIR && state_walk_filesys(s, path, ctx, func, sub) != 0) goto exit;
    if (func(ctx, path, &finfo, sub) != 0) goto exit;
  }
  rv = 0;
exit:
  // The folder handle was allocated from sub, so it has to be closed before that pool is
  // destroyed.
  if (d) apr_dir_close(d);
  if (sub) apr_pool_destroy(sub);
  return rv;
}

// ---- virtual children ----

int state_fetch_virtual_kids(state_t *, const char *list, const char *root, apr_array_header_t *kids,
                             apr_pool_t *mp) {
  int rv = 1;
  const size_t rootlen = strlen(root);
  for (const char *entry = list; *entry; entry += strlen(entry) + 1) {
    if (strlen(entry) <= rootlen || strncasecmp(entry, root, rootlen) != 0) continue;
    const char *start = entry + rootlen;
    const char *slash = strchr(start, '/');
    state_info_t *i = nullptr;
    CHECK_PTR(i = static_cast<state_info_t *>(apr_pcalloc(mp, sizeof *i)));
    const char *label = slash ? apr_pstrndup(mp, start, slash - start) : apr_pstrdup(mp, start);
    SI_SET(i, label, label);
    SI_SET(i, labelid, util_to_labelid(label));
    SI_SET(i, filetype, SI_FILETYPE_DIR);
    APR_ARRAY_PUSH(kids, state_info_t *) = i;
  }
  rv = 0;
exit:
  return rv;
}

// Adds children from both lists, the included paths first, so a folder named in both appears twice
// in kids. A failure in the second list leaves the records of the first in place.
int state_fetch_selsync_kids(state_t *s, const char *root, apr_array_header_t *kids, apr_pool_t *mp) {
  int rv = 1;
  CHECK_RC(state_fetch_virtual_kids(s, s->defaults->selsyncincpaths, root, kids, mp));
  CHECK_RC(state_fetch_virtual_kids(s, s->defaults->selsyncexcpaths, root, kids, mp));
  rv = 0;
exit:
  return rv;
}
