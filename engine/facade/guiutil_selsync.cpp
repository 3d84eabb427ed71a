// The selective-sync tree: the folders one and two levels below a folder,
// merged from the remote table and the disk, for the control panel's tree;
// the stored include and exclude lists; and the save of new lists.
//
// What holds:
// - The children query reads the state database under its thread mutex only,
//   so it answers while a worker holds the file lock; it is all-or-nothing
//   (any failure hands out no reply) and lists folders only.
// - Every text of the reply is valid UTF-8: names the local listing leaves
//   out (not UTF-8, NFC clashes) and remote names that could not be part of
//   a path are not listed, so the reply is valid JSON.
// - Paths from the caller are checked before anything is touched: a path
//   that could leave the sync folder ("/" first, "." or ".." components) is
//   refused, and so, when saving, is a path that the stash's one-path-a-line
//   format or the options store could not keep as it is (CR, LF, empty, not
//   UTF-8).
// - The control panel writes folders with a "/" after every component
//   ("Docs/", "Docs/A/"); trailing "/" characters are dropped for remote
//   lookups and joins, and stored lists keep the texts as given.
// - Saving stores each list within the field of the options record it is
//   loaded into, so the reload that follows always succeeds.
#include <apr_hash.h>
#include <apr_strings.h>
#include <apr_tables.h>
#include <apr_time.h>
#include <cjson/cJSON.h>
#include <strings.h>
#include <utf8proc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/log.h"
#include "base/util.h"
#include "base/opt_record.h"
#include "config/stash.h"
#include "facade/guiutil.h"
#include "facade/own_pool.h"
#include "recon/recon_listing.h"
#include "recon/recon_propagate.h"
#include "recon/recon_subtree.h"
#include "state/state.h"

// The cache folder at the top of the sync folder is never synced.
#define GUIUTIL_SELSYNC_CACHE_NAME "Zelvo.Cache"
// Field sizes of the two lists in the options record.
#define GUIUTIL_SELSYNC_INC_MAX 1024
#define GUIUTIL_SELSYNC_EXC_MAX 64512
static_assert(sizeof(global_options_t::selsyncincpaths) == GUIUTIL_SELSYNC_INC_MAX, "include list field");
static_assert(sizeof(global_options_t::selsyncexcpaths) == GUIUTIL_SELSYNC_EXC_MAX, "exclude list field");

// ---- checks of names and paths ----

static bool guiutil_selsync_is_utf8(std::string_view text) {
  const utf8proc_uint8_t *p = reinterpret_cast<const utf8proc_uint8_t *>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  utf8proc_int32_t cp;
  while (left > 0) {
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0 || cp == 0) return false;
    p += n;
    left -= n;
  }
  return true;
}

// Whether path stays inside the sync folder: not absolute, no "." or ".."
// component. Empty components ("a//b", "a/") are harmless.
static bool guiutil_selsync_path_stays_inside(std::string_view path) {
  if (!path.empty() && path.front() == '/') return false;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view piece = path.substr(start, end - start);
    if (piece == "." || piece == "..") return false;
    start = end + 1;
  }
  return true;
}

// Whether a path may be stored in a list.
static bool guiutil_selsync_path_storable(std::string_view path) {
  return !path.empty() && path.find_first_of("\r\n") == std::string_view::npos &&
         guiutil_selsync_is_utf8(path) && guiutil_selsync_path_stays_inside(path);
}

// Logs the refusal of a path; line breaks show as '?' so that a path never
// makes a log line of its own.
static void guiutil_selsync_refuse(const char *path) {
  std::string shown(path, strnlen(path, LOG_MSG_MAX));
  for (char &c : shown)
    if (c == '\r' || c == '\n') c = '?';
  LOG("refusing selective-sync path `%s`", shown.c_str());
}

// Whether a remote name can be shown as a folder: a name the control panel
// can turn back into a path.
static bool guiutil_selsync_label_ok(const char *label) {
  return label && *label && strcmp(label, ".") != 0 && strcmp(label, "..") != 0 && !strchr(label, '/') &&
         guiutil_selsync_is_utf8(label);
}

// path without its trailing "/" characters, in mp.
static const char *guiutil_selsync_trim(const char *path, apr_pool_t *mp) {
  size_t n = strlen(path);
  while (n > 0 && path[n - 1] == '/') n--;
  return apr_pstrndup(mp, path, n);
}

// ---- the children of a folder ----

// {"label": label, "id": id} appended to the array.
static int guiutil_selsync_add_grandkid(cJSON *grandkids, const char *label, int64_t id) {
  int rv = 1;
  cJSON *gk = nullptr;
  CHECK_PTR(gk = cJSON_CreateObject());
  if (!cJSON_AddItemToArray(grandkids, gk)) {
    cJSON_Delete(gk);
    LOG("%s failed", "cJSON_AddItemToArray(grandkids, gk)");
    goto exit;
  }
  CHECK_PTR(cJSON_AddStringToObject(gk, "label", label));
  CHECK_PTR(cJSON_AddNumberToObject(gk, "id", static_cast<double>(id)));
  rv = 0;
exit:
  return rv;
}

// A new member under key holding an empty "grandkids" array, also entered
// in the index by key.
static int guiutil_selsync_add_member(cJSON **member, cJSON *kids_json, apr_hash_t *index, const char *key,
                                      apr_pool_t *mp) {
  int rv = 1;
  const char *k = nullptr;
  CHECK_PTR(*member = cJSON_AddObjectToObject(kids_json, key));
  CHECK_PTR(cJSON_AddArrayToObject(*member, "grandkids"));
  CHECK_PTR(k = apr_pstrdup(mp, key));
  apr_hash_set(index, k, APR_HASH_KEY_STRING, *member);
  rv = 0;
exit:
  return rv;
}

// The remote part: kids and grandkids of parentid from rows (taken off the
// end). index maps a member's key to the member, labels a kid's label to
// its key.
static int guiutil_selsync_remote_pass(cJSON *kids_json, apr_array_header_t *rows, int64_t parentid,
                                       apr_hash_t *index, apr_hash_t *labels, apr_pool_t *mp) {
  int rv = 1;
  int skipped = 0;
  state_info_t **row = nullptr;
  while ((row = static_cast<state_info_t **>(apr_array_pop(rows)))) {
    state_info_t *r = *row;
    if (r->filetype != APR_DIR) continue;
    if (!guiutil_selsync_label_ok(r->label)) {
      skipped++;
      continue;
    }
    const char *pid_str = apr_psprintf(mp, "%" APR_INT64_T_FMT, static_cast<apr_int64_t>(r->pid));
    const char *id_str = apr_psprintf(mp, "%" APR_INT64_T_FMT, static_cast<apr_int64_t>(r->id));
    CHECK_PTR(pid_str);
    CHECK_PTR(id_str);
    if (r->pid == parentid) {
      cJSON *kid_json = static_cast<cJSON *>(apr_hash_get(index, id_str, APR_HASH_KEY_STRING));
      if (!kid_json) {
        CHECK_RC(guiutil_selsync_add_member(&kid_json, kids_json, index, id_str, mp));
      } else {
        // Made earlier for one of its grandkids.
        CHECK_PTR(cJSON_GetObjectItemCaseSensitive(kid_json, "grandkids"));
      }
      if (!cJSON_GetObjectItemCaseSensitive(kid_json, "label"))
        CHECK_PTR(cJSON_AddStringToObject(kid_json, "label", r->label));
      if (!cJSON_GetObjectItemCaseSensitive(kid_json, "id"))
        CHECK_PTR(cJSON_AddNumberToObject(kid_json, "id", static_cast<double>(r->id)));
      apr_hash_set(labels, apr_pstrdup(mp, r->label), APR_HASH_KEY_STRING, id_str);
    } else {
      cJSON *kid_json = static_cast<cJSON *>(apr_hash_get(index, pid_str, APR_HASH_KEY_STRING));
      if (!kid_json) CHECK_RC(guiutil_selsync_add_member(&kid_json, kids_json, index, pid_str, mp));
      cJSON *grandkids = nullptr;
      CHECK_PTR(grandkids = cJSON_GetObjectItemCaseSensitive(kid_json, "grandkids"));
      CHECK_RC(guiutil_selsync_add_grandkid(grandkids, r->label, r->id));
    }
  }
  if (skipped) LOG("left %d remote folder name(s) out of the selective-sync tree", skipped);
  // A grandkid whose kid never came (the kid is no longer an active folder)
  // would leave a member without a name: it is no folder of this one.
  for (cJSON *m = kids_json->child; m;) {
    cJSON *next = m->next;
    if (!cJSON_GetObjectItemCaseSensitive(m, "label")) {
      LOG_IF(VERBOSE_STATE, "no active folder %s for the grandkids found below it", m->string);
      cJSON_Delete(cJSON_DetachItemViaPointer(kids_json, m));
    }
    m = next;
  }
  rv = 0;
exit:
  return rv;
}

// The local part: the folders of full (the requested folder on disk), each
// with its own folders as grandkids.
static int guiutil_selsync_local_pass(cJSON *kids_json, apr_array_header_t *entries, const char *full, bool top,
                                      apr_hash_t *index, apr_hash_t *labels, apr_pool_t *mp) {
  int rv = 1;
  int localonly = 0;
  apr_pool_t *sub = nullptr;
  state_info_t **entry = nullptr;
  CHECK_APR(apr_pool_create(&sub, mp));
  while ((entry = static_cast<state_info_t **>(apr_array_pop(entries)))) {
    state_info_t *e = *entry;
    const char *kidpath = nullptr;
    apr_array_header_t *gk = nullptr;
    cJSON *kid_json = nullptr, *grandkids = nullptr;
    const char *id_str = nullptr;
    if (e->filetype != APR_DIR) continue;
    if (top && strcmp(e->label, GUIUTIL_SELSYNC_CACHE_NAME) == 0) continue;
    apr_pool_clear(sub);
    CHECK_RC(util_concat_path(&kidpath, full, e->label, sub));
    CHECK_PTR(gk = apr_array_make(sub, 20, sizeof(state_info_t *)));
    CHECK_RC(state_fetch_filesys_kids(G->state, kidpath, gk, nullptr, nullptr, sub));
    id_str = static_cast<const char *>(apr_hash_get(labels, e->label, APR_HASH_KEY_STRING));
    if (!id_str) {
      const char *key = apr_psprintf(sub, "%d", -localonly);
      CHECK_PTR(key);
      localonly++;
      CHECK_RC(guiutil_selsync_add_member(&kid_json, kids_json, index, key, mp));
      CHECK_PTR(cJSON_AddStringToObject(kid_json, "label", e->label));
      CHECK_PTR(cJSON_AddNumberToObject(kid_json, "id", 0));
    } else {
      CHECK_PTR(kid_json = static_cast<cJSON *>(apr_hash_get(index, id_str, APR_HASH_KEY_STRING)));
    }
    CHECK_PTR(grandkids = cJSON_GetObjectItemCaseSensitive(kid_json, "grandkids"));
    for (int k = 0; k < gk->nelts; k++) {
      const state_info_t *g = APR_ARRAY_IDX(gk, k, state_info_t *);
      if (g->filetype == APR_DIR) CHECK_RC(guiutil_selsync_add_grandkid(grandkids, g->label, 0));
    }
  }
  rv = 0;
exit:
  if (sub) apr_pool_destroy(sub);
  return rv;
}

int guiutil_selsync_fetch_kids(const char *parent, char **out) {
  int rv = 1;
  own_pool p;
  apr_pool_t *mp = p.mp;
  apr_array_header_t *rows = nullptr;
  apr_hash_t *index = nullptr, *labels = nullptr;
  cJSON *kids_json = nullptr;
  const char *rel = nullptr, *full = nullptr, *sharedfolder = nullptr;
  state_info_t info;
  int64_t parentid = 0;
  char *text = nullptr;
  memset(&info, 0, sizeof info);
  if (out) *out = nullptr;
  CHECK_PTR(out);
  CHECK_PTR(parent);
  if (!guiutil_selsync_path_stays_inside(parent)) {
    guiutil_selsync_refuse(parent);
    goto exit;
  }
  CHECK_PTR(mp);
  CHECK_PTR(G->state);
  CHECK_PTR(G->defaults);
  sharedfolder = G->defaults->sharedfolder;
  if (!*sharedfolder) {
    LOG("no sync folder set");
    goto exit;
  }
  CHECK_PTR(rows = apr_array_make(mp, 300, sizeof(state_info_t *)));
  CHECK_PTR(index = apr_hash_make(mp));
  CHECK_PTR(labels = apr_hash_make(mp));
  CHECK_PTR(rel = guiutil_selsync_trim(parent, mp));
  if (*rel)
    CHECK_RC(util_concat_path(&full, sharedfolder, rel, mp));
  else
    full = sharedfolder;

  if (state_fetch_remote_info_no_proclock(G->state, rel, &info, mp) == 0 && info.filetype == APR_DIR)
    parentid = info.id;
  if (parentid != 0) CHECK_RC(state_fetch_remote_grandkids_no_proclock(G->state, parentid, rows, mp));

  CHECK_PTR(kids_json = cJSON_CreateObject());
  CHECK_RC(guiutil_selsync_remote_pass(kids_json, rows, parentid, index, labels, mp));

  rows->nelts = 0;
  // A folder that cannot be listed (not on disk yet) has remote folders only.
  if (state_fetch_filesys_kids(G->state, full, rows, nullptr, nullptr, mp) == 0)
    CHECK_RC(guiutil_selsync_local_pass(kids_json, rows, full, *rel == '\0', index, labels, mp));

  CHECK_PTR(text = cJSON_PrintUnformatted(kids_json));
  *out = text;
  rv = 0;
exit:
  if (kids_json) cJSON_Delete(kids_json);
  return rv;
}

// ---- the stored lists ----

int guiutil_selsync_fetch_paths(const char **inc, const char **exc) {
  static const char EMPTY[2] = {'\0', '\0'};
  if (inc) *inc = OPT ? OPT->selsyncincpaths : EMPTY;
  if (exc) *exc = OPT ? OPT->selsyncexcpaths : EMPTY;
  return 0;
}

int guiutil_strcmp_nc_asc(const void *a, const void *b) {
  return strcasecmp(*static_cast<const char *const *>(a), *static_cast<const char *const *>(b));
}

// ---- saving ----

static bool guiutil_selsync_in(const char *const *paths, const char *path) {
  for (const char *const *p = paths; *p; p++)
    if (strcmp(*p, path) == 0) return true;
  return false;
}

// Marks the remote subtree of every path of the stored exclude list (at most
// its field) that the new list drops, so the worker fetches it again.
static void guiutil_selsync_reinclude(const char *stored, size_t size, const char *const *exc, apr_pool_t *mp) {
  const char *end = stored + size;
  for (const char *path = stored; path < end && *path;) {
    size_t n = strnlen(path, static_cast<size_t>(end - path));
    if (n == static_cast<size_t>(end - path)) break;  // no NUL within the field
    if (!guiutil_selsync_in(exc, path)) {
      state_info_t info;
      memset(&info, 0, sizeof info);
      const char *rel = guiutil_selsync_trim(path, mp);
      if (rel && *rel && state_fetch_remote_info(G->state, rel, &info, mp) == 0) {
        LOG("'%s' has been removed, id %lld", path, static_cast<long long>(info.id));
        state_mark_remote_tree_dirty(G->state, info.id, mp);
        state_remote_propagate_dirtyness(G->state, mp);
      } else {
        LOG("'%s' has been removed, but no remote id found", path);
      }
    }
    path += n + 1;
  }
}

int guiutil_selsync_path_ok(const char *path) { return path && guiutil_selsync_path_storable(path) ? 1 : 0; }

int guiutil_selsync_save_paths(const char *const *inc, const char *const *exc) {
  int rv = 1;
  static const char *const NONE[] = {nullptr};
  own_pool own;
  apr_pool_t *mp = own.mp;
  size_t size = 0;
  if (!inc) inc = NONE;
  if (!exc) exc = NONE;
  // Nothing is touched unless every path may be stored.
  for (const char *const *list : {inc, exc})
    for (const char *const *p = list; *p; p++)
      if (!guiutil_selsync_path_storable(*p)) {
        guiutil_selsync_refuse(*p);
        return 1;
      }
  if (!mp) {
    LOG("(%s) failed", "apr_pool_create_ex(&mp, nullptr, nullptr, nullptr)");
    return 1;
  }
  CHECK_PTR(G->opt);
  CHECK_PTR(G->state);
  CHECK_PTR(OPT);

  {
    // The stored list is read before the reload below replaces it.
    std::string stored(OPT->selsyncexcpaths, sizeof OPT->selsyncexcpaths);
    guiutil_selsync_reinclude(stored.data(), stored.size(), exc, mp);
  }

  if (*inc) LOG("unexpected entries for deprecated incpath");

  // Each list is stored only as far as its field holds it: the running
  // size counts each path and its NUL, and the list's final NUL.
  CHECK_RC(opt_table_reset("selsyncincpaths", "defaultselsyncincpaths", G->opt, mp));
  size = 1;
  for (const char *const *p = inc; *p; p++) {
    size += strlen(*p) + 1;
    if (size > GUIUTIL_SELSYNC_INC_MAX) {
      LOG("too many incpaths (> %d bytes)", static_cast<int>(size));
      break;
    }
    CHECK_RC(opt_str_array_add(*p, "path", "selsyncincpaths", G->opt, mp));
  }

  CHECK_RC(opt_table_reset("selsyncexcpaths", "defaultselsyncexcpaths", G->opt, mp));
  size = 1;
  for (const char *const *p = exc; *p; p++) {
    size += strlen(*p) + 1;
    if (size > GUIUTIL_SELSYNC_EXC_MAX) {
      LOG("too many excpaths (> %d bytes)", static_cast<int>(size));
      break;
    }
    CHECK_RC(opt_str_array_add(*p, "path", "selsyncexcpaths", G->opt, mp));
  }

  CHECK_RC(opt_set_updatetime(G->opt, static_cast<int32_t>(apr_time_sec(apr_time_now())), mp));
  CHECK_RC(opt_update_global_options(G->opt, mp));
  CHECK_RC(upgrade_export_core_settings (G->opt, mp));
  rv = 0;
exit:
  return rv;
}
