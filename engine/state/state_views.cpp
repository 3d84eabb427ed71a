// Maintenance of state.db and the read-only views: tree dumps, overlay badge
// status, the items not in sync and the change summaries.
#include "state/state_views.h"

#include <apr_strings.h>
#include <apr_time.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <strings.h>

#include "base/log.h"
#include "state/state.h"
#include "status/status.h"
#include "base/util.h"
#include "base/util_file.h"

// ---- maintenance ----

int state_vacuum_analyze_if_needed(state_t *s, int threshold, apr_pool_t *mp) {
  int rv = 1;
  int64_t count = 0;
  if (threshold == 0) threshold = STATE_VACUUM_THRESHOLD;
  // Without a readable count nothing is known to be due.
  if (state_db_size(s, nullptr, nullptr, &count, mp) != 0) return 0;
  if (count <= static_cast<int64_t>(threshold)) return 0;
  LOG("vacuum analyze");
  if (SHM_STATUS) {
    tasks_stamp_store(&SHM_STATUS->vacuumprog.stamp, apr_time_now());
    // The backlog field is 32-bit; a count beyond it shows as the largest.
    TASKS_STORE(SHM_STATUS->vacuumprog.changes, count > INT32_MAX ? INT32_MAX : static_cast<int32_t>(count));
  } else {
    LOG("SHM_STATUS is NULL");
  }
  // On failure the record stays set until a later run succeeds.
  CHECK_RC(state_vacuum_db(s, mp));
  CHECK_RC(state_analyze_db(s, mp));
  if (SHM_STATUS) {
    tasks_stamp_store(&SHM_STATUS->vacuumprog.stamp, 0);
    TASKS_STORE(SHM_STATUS->vacuumprog.changes, 0);
  } else {
    LOG("SHM_STATUS is NULL");
  }
  rv = 0;
exit:
  return rv;
}

int state_vacuum_analyze_on_next_check(state_t *s, apr_pool_t *mp) {
  int rv = 1;
  char big[32];
  snprintf(big, sizeof big, "%d", STATE_VACUUM_FORCE_COUNT);
  CHECK_RC(util_write_file(s->changecountfile, big, -1, mp));
  rv = 0;
exit:
  return rv;
}

int state_vacuum_db(state_t *s, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_NO_TRANSACTION, mp, state_vacuum_db_locked(s, mp));
}

int state_analyze_db_locked(state_t *s, apr_pool_t *) {
  int rv = 1;
  STATE_ASSERT_LOCKED(s);
  CHECK_RC(QPUT_NA(analyze, s));
  rv = 0;
exit:
  return rv;
}

int state_analyze_db(state_t *s, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_analyze_db_locked(s, mp));
}

int state_sql_exec_locked(state_t *s, const char *query, int (*callback)(void *, int, char **, char **), void *ctx,
                          apr_pool_t *) {
  char *errmsg = nullptr;
  int rc;
  STATE_ASSERT_LOCKED(s);
  rc = sqlite3_exec(s->db, query, callback, ctx, &errmsg);
  if (rc != SQLITE_OK) {
    LOG("query failed '%s' '%s' '%s'", errmsg ? errmsg : "", sqlite3_errstr(rc), query);
    sqlite3_free(errmsg);
    return 1;
  }
  sqlite3_free(errmsg);
  return 0;
}

int state_sql_exec(state_t *s, const char *query, int (*callback)(void *, int, char **, char **), void *ctx,
                   apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_sql_exec_locked(s, query, callback, ctx, mp));
}

// Pragmas a tool may run: they only report. A pragma takes effect while the
// statement is prepared and stays on the kept connection (foreign_keys=OFF,
// writable_schema=ON), so every other one is refused, and these only in
// their reading form: with no value, or with the table or index they report
// on.
static const char *const STATE_SQL_PRAGMAS_ARG[] = {
    "table_info", "table_xinfo",      "index_list",      "index_info", "index_xinfo",
    "foreign_key_list", "foreign_key_check", "integrity_check", "quick_check",
};
static const char *const STATE_SQL_PRAGMAS_BARE[] = {
    "database_list", "compile_options", "page_count", "page_size",     "user_version", "schema_version",
    "freelist_count", "collation_list", "function_list", "module_list", "pragma_list", "encoding",
    "data_version", "application_id", "journal_mode", "foreign_keys",
};

static int state_sql_pragma_allowed(const char *name, const char *value) {
  if (!name) return 0;
  for (const char *p : STATE_SQL_PRAGMAS_ARG)
    if (strcasecmp(p, name) == 0) return 1;
  if (value) return 0;
  for (const char *p : STATE_SQL_PRAGMAS_BARE)
    if (strcasecmp(p, name) == 0) return 1;
  return 0;
}

// Statements that pass as read-only but would still act: ATTACH creates
// files, transaction control would end the operation's own transaction, and
// pragmas other than the reporting ones change the connection.
static int state_sql_query_authorizer(void *refused, int action, const char *arg1, const char *arg2, const char *,
                                      const char *) {
  switch (action) {
    case SQLITE_PRAGMA:
      if (state_sql_pragma_allowed(arg1, arg2)) return SQLITE_OK;
      *static_cast<int *>(refused) = 1;
      return SQLITE_DENY;
    case SQLITE_ATTACH:
    case SQLITE_DETACH:
    case SQLITE_TRANSACTION:
    case SQLITE_SAVEPOINT:
      *static_cast<int *>(refused) = 1;
      return SQLITE_DENY;
    default:
      return SQLITE_OK;
  }
}

// Prepares every statement of the text without running any: 0 when all of
// them only read, else 1 after one line saying why.
static int state_sql_check_readonly(sqlite3 *db, const char *query) {
  int rv = 1, refused = 0, rc = SQLITE_OK;
  const char *tail = query;
  sqlite3_stmt *stmt = nullptr;
  sqlite3_set_authorizer(db, state_sql_query_authorizer, &refused);
  while (tail && *tail) {
    const char *next = nullptr;
    rc = sqlite3_prepare_v2(db, tail, -1, &stmt, &next);
    if (rc != SQLITE_OK || (stmt && !sqlite3_stmt_readonly(stmt))) {
      refused = refused || rc == SQLITE_OK;
      break;
    }
    sqlite3_finalize(stmt);
    stmt = nullptr;
    tail = next;
  }
  if (refused)
    LOG("refused query with a statement that is not read-only '%s'", query);
  else if (rc != SQLITE_OK)
    LOG("query failed '%s' '%s' '%s'", sqlite3_errmsg(db), sqlite3_errstr(rc), query);
  else
    rv = 0;
  sqlite3_finalize(stmt);
  sqlite3_set_authorizer(db, nullptr, nullptr);
  return rv;
}

int state_sql_query_callback(void *arr, int ncols, char **values, char **names) {
  cJSON *obj = nullptr;
  char key[1024];
  if (!(obj = cJSON_CreateObject())) {
    LOG("%s failed (0x%x)", "! (obj = cJSON_CreateObject())", 1);
    return 1;
  }
  for (int k = 0; k < ncols; k++) {
    const char *name = names[k] ? names[k] : "";
    const char *num = strstr(name, "__NUM");
    size_t len = strlen(name);
    cJSON *item = nullptr;
    if (!values[k]) {
      item = cJSON_CreateNull();
    } else if (num && num[5] == '\0' && len <= 1023) {
      memcpy(key, name, static_cast<size_t>(num - name));
      key[num - name] = '\0';
      name = key;
      item = cJSON_CreateNumber(strtod(values[k], nullptr));
    } else {
      item = cJSON_CreateString(values[k]);
    }
    if (!item) {
      LOG("%s failed (0x%x)", "cJSON_Create", 1);
      cJSON_Delete(obj);
      return 1;
    }
    // A later column of the same name wins.
    cJSON_DeleteItemFromObjectCaseSensitive(obj, name);
    if (!cJSON_AddItemToObject(obj, name, item)) {
      cJSON_Delete(item);
      cJSON_Delete(obj);
      return 1;
    }
  }
  if (!cJSON_AddItemToArray(static_cast<cJSON *>(arr), obj)) {
    cJSON_Delete(obj);
    return 1;
  }
  return 0;
}

int state_sql_query_locked(state_t *s, const char *query, cJSON *arr, apr_pool_t *mp) {
  STATE_ASSERT_LOCKED(s);
  if (!cJSON_IsArray(arr)) {
    LOG("supplied cjson is not an array");
    return 1;
  }
  // Tools hand text in here: it may read, never change anything.
  if (state_sql_check_readonly(s->db, query) != 0) return 1;
  return state_sql_exec_locked(s, query, state_sql_query_callback, arr, mp);
}

int state_sql_query(state_t *s, const char *query, cJSON *arr, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_sql_query_locked(s, query, arr, mp));
}

int state_purge_remote_locked(state_t *s, apr_pool_t *) {
  int rv = 1;
  STATE_ASSERT_LOCKED(s);
  CHECK_RC(QPUT_NA(delete_remotepath_all, s));
  rv = 0;
exit:
  return rv;
}

int state_purge_remote(state_t *s, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_purge_remote_locked(s, mp));
}

int state_purge_local_locked(state_t *s, apr_pool_t *) {
  int rv = 1;
  STATE_ASSERT_LOCKED(s);
  CHECK_RC(QPUT_NA(delete_localpath_all, s));
  rv = 0;
exit:
  return rv;
}

int state_purge_local(state_t *s, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_purge_local_locked(s, mp));
}

// ---- tree dumps ----

int infocmplabel(const void *a, const void *b) {
  const state_info_t *l = *static_cast<const state_info_t *const *>(a);
  const state_info_t *r = *static_cast<const state_info_t *const *>(b);
  return strcmp(l->label ? l->label : "", r->label ? r->label : "");
}

int state_dump_path(state_t *s, int64_t pid, const char *dirname, state_dump_fetchkids_t fetchkids,
                    state_dump_outfilter_t outfilter, void *outfilterctx, int depth, apr_pool_t *mp) {
  int rv = 1;
  apr_pool_t *sub = nullptr;
  apr_array_header_t *kids = nullptr;
  if (depth > STATE_DUMP_MAX_DEPTH) {
    LOG("too deep recursion %d", depth);
    return 1;
  }
  // Memory of one level goes with the level: a dump is bounded by its depth.
  CHECK_APR(apr_pool_create(&sub, mp));
  CHECK_PTR(kids = apr_array_make(sub, 128, sizeof(state_info_t *)));
  CHECK_RC(fetchkids(s, pid, kids, sub));
  qsort(kids->elts, static_cast<size_t>(kids->nelts), sizeof(state_info_t *), infocmplabel);
  for (int k = 0; k < kids->nelts; k++) {
    state_info_t *info = APR_ARRAY_IDX(kids, k, state_info_t *);
    const char *fullpath = nullptr;
    CHECK_RC(util_concat_path(&fullpath, dirname, SI_GET(info, label), sub));
    SI_SET(info, fullpath, fullpath);
    if (outfilter) {
      int r = outfilter(outfilterctx, info, depth, sub);
      if (r != 0) {
        LOG("outfilter returned %d, aborting", r);
        goto exit;
      }
    }
    // An inactive remote folder reads 99 and is not entered.
    if (info->filetype == SI_FILETYPE_DIR)
      CHECK_RC(state_dump_path(s, info->id, SI_GET(info, fullpath), fetchkids, outfilter, outfilterctx, depth + 1,
                               sub));
  }
  rv = 0;
exit:
  if (sub) apr_pool_destroy(sub);
  return rv;
}

static const char DUMP_INDENT[] =
    ": : : : | : : : : | : : : : | : : : : | : : : : | : : : : |: : : : | : : : : | : : : : | : : : : | : : : : | "
    ": : : : |";
static_assert(sizeof DUMP_INDENT - 1 == 118, "indentation pattern");

// Bytes of the UTF-8 character at p (1 for ASCII), or 0 when p does not
// start a valid one. U+0080 to U+009F (the C1 controls a terminal obeys)
// count as invalid.
static int dump_utf8_len(const unsigned char *p) {
  int n;
  unsigned int cp;
  if (p[0] < 0x80) return 1;
  if (p[0] >= 0xc2 && p[0] <= 0xdf) {
    n = 2;
    cp = p[0] & 0x1fu;
  } else if (p[0] >= 0xe0 && p[0] <= 0xef) {
    n = 3;
    cp = p[0] & 0x0fu;
  } else if (p[0] >= 0xf0 && p[0] <= 0xf4) {
    n = 4;
    cp = p[0] & 0x07u;
  } else {
    return 0;
  }
  for (int i = 1; i < n; i++) {
    if ((p[i] & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3fu);
  }
  const unsigned int least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < least[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff) || cp <= 0x9f) return 0;
  return n;
}

// In place: every control byte and every byte that is not part of a valid
// UTF-8 character becomes "^"; names in any script stay as they are.
static void dump_clean(char *text) {
  unsigned char *p = reinterpret_cast<unsigned char *>(text);
  while (*p) {
    const int n = dump_utf8_len(p);
    if (n == 0 || *p < 0x20 || *p == 0x7f) {
      *p++ = '^';
    } else {
      p += n;
    }
  }
}

// Characters of a cleaned text: one column each, so that names in other
// scripts keep the table's columns.
static int dump_columns(const char *text) {
  int n = 0;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; p++)
    if ((*p & 0xc0) != 0x80) n++;
  return n;
}

// A cleaned text cut after at most chars characters.
static void dump_cut(char *text, int chars) {
  unsigned char *p = reinterpret_cast<unsigned char *>(text);
  for (int n = 0; *p; p++) {
    if ((*p & 0xc0) != 0x80 && n++ == chars) {
      *p = '\0';
      return;
    }
  }
}

int state_dump_path_default_output_filter(void *outfilterctx, state_info_t *info, int depth, apr_pool_t *) {
  state_dump_ctx_t *ctx = static_cast<state_dump_ctx_t *>(outfilterctx);
  char label[160], name[200], column[400], idtext[13], line[1400];
  const char *fullpath = SI_GET(info, fullpath);
  const char *suffix = (info->synctype & SI_SYNCTYPE_WRITABLE) ? "" : "(R)";
  char type;
  int indent, room, n;
  struct tm tm;
  time_t secs;

  if (ctx->count++ == 0) {
    fprintf(ctx->file, "%s\n", ctx->title);
    fprintf(ctx->file, "%s %-50s %10s %5s %4s %4s %5s\n", "Dirty         ID", "  NAME", "SIZE", "HH:MM", "DIG",
            "CKEY", "BTYPE");
  }

  // Names are cut by characters, never inside one.
  snprintf(label, sizeof label, "%.150s", SI_GET(info, label) ? SI_GET(info, label) : "");
  dump_clean(label);
  if ((info->synctype & SI_SYNCTYPE_SHAREROOT) && (info->synctype & SI_SYNCTYPE_SHARED)) {
    dump_cut(label, 25);
    snprintf(name, sizeof name, "%s<%.0f,%s>", label, static_cast<double>(info->shareid),
             (info->synctype & SI_SYNCTYPE_WRITABLE) ? "W" : "R");
    dump_cut(name, 39);
  } else {
    snprintf(name, sizeof name, "%s", label);
    dump_cut(name, 34);
  }

  switch (info->filetype) {
    case SI_FILETYPE_DIR: type = '/'; break;
    case SI_FILETYPE_NOTPRESENT: type = '!'; break;
    case SI_FILETYPE_FILE: type = ' '; break;
    default: type = '?'; break;
  }

  indent = 2 * depth;
  if (indent < 0) indent = 0;
  if (indent > static_cast<int>(sizeof DUMP_INDENT - 1)) indent = static_cast<int>(sizeof DUMP_INDENT - 1);
  room = 45 - 2 * depth;
  if (room < 0) room = 0;
  dump_cut(name, room);
  snprintf(column, sizeof column, "%.*s%s%c", indent, DUMP_INDENT, name, type);
  // Padded to 48 columns, counted in characters.
  {
    size_t used = strlen(column);
    for (int k = dump_columns(column); k < 48 && used + 1 < sizeof column; k++) column[used++] = ' ';
    column[used] = '\0';
  }

  // Times outside what a calendar can show print as the epoch.
  if (info->mtime < 0 || info->mtime > (INT64_C(1) << 55)) info->mtime = 0;
  secs = static_cast<time_t>(info->mtime / APR_USEC_PER_SEC);
  if (!localtime_r(&secs, &tm)) memset(&tm, 0, sizeof tm);

  snprintf(idtext, sizeof idtext, "%lld", static_cast<long long>(info->id));

  n = snprintf(line, sizeof line, "%-1d%c %13s %c %s", static_cast<int>(static_cast<uint32_t>(info->dirty)),
               info->pausedcount != 0 ? 'P' : ' ', idtext, info->excluded > 0 ? '-' : '+', column);
  if (n < 0) n = 0;
  if (n > static_cast<int>(sizeof line) - 1) n = static_cast<int>(sizeof line) - 1;
  if (info->filetype == SI_FILETYPE_FILE) {
    const char *digest = info->digest && *info->digest ? info->digest : "    ";
    const char *cachekey = info->cachekey && *info->cachekey ? info->cachekey : "    ";
    int64_t bt = info->blobtype;
    snprintf(line + n, sizeof line - static_cast<size_t>(n), " %10.0f %02d:%02d %.4s %.4s %c%c%c%c %s %s",
             static_cast<double>(info->size), tm.tm_hour, tm.tm_min, digest, cachekey,
             (bt & SI_BTYPE_THUMB1) ? '1' : '.', (bt & SI_BTYPE_THUMB2) ? '2' : '.', (bt & SI_BTYPE_OTHER) ? 's' : '.',
             (bt & SI_BTYPE_FILE) ? 'f' : '.', fullpath ? fullpath : "", suffix);
  } else {
    snprintf(line + n, sizeof line - static_cast<size_t>(n), " %32s%s %s", "", fullpath ? fullpath : "", suffix);
  }
  dump_clean(line);
  fprintf(ctx->file, "%s\n", line);
  return 0;
}

// The default printer's context, titled from the start folder's record.
static int state_dump_default_ctx(state_dump_ctx_t **ctx, const state_info_t *start, int64_t id, apr_pool_t *mp) {
  int rv = 1;
  CHECK_PTR(*ctx = static_cast<state_dump_ctx_t *>(apr_pcalloc(mp, sizeof(state_dump_ctx_t))));
  (*ctx)->count = 0;
  (*ctx)->file = stdout;
  snprintf((*ctx)->title, sizeof (*ctx)->title, "(dirty: %d, root: %lld)\n",
           static_cast<int>(static_cast<uint32_t>(SI_GET(start, dirty))), static_cast<long long>(id));
  rv = 0;
exit:
  return rv;
}

int state_dump_local(state_t *s, const char *dir, int64_t id, state_dump_outfilter_t outfilter, void *outfilterctx,
                     apr_pool_t *mp) {
  int rv = 1;
  state_info_t start;
  state_dump_ctx_t *ctx = nullptr;
  memset(&start, 0, sizeof start);
  if (id < 0) {
    CHECK_RC(state_fetch_local_info(s, dir, &start, mp));
    id = SI_GET(&start, id);
  } else if (!outfilter) {
    // Only for the title: a dump by id prints the same heading as by path.
    CHECK_RC(state_fetch_local_info_by_id(s, id, &start, mp));
  }
  if (!outfilter) {
    CHECK_RC(state_dump_default_ctx(&ctx, &start, id, mp));
    outfilter = state_dump_path_default_output_filter;
    outfilterctx = ctx;
  }
  CHECK_RC(state_dump_path(s, id, "", state_fetch_local_kids, outfilter, outfilterctx, 0, mp));
  rv = 0;
exit:
  return rv;
}

int state_dump_remote(state_t *s, const char *, int64_t id, state_dump_outfilter_t outfilter, void *outfilterctx,
                      apr_pool_t *mp) {
  int rv = 1;
  state_info_t start;
  state_dump_ctx_t *ctx = nullptr;
  memset(&start, 0, sizeof start);
  if (id < 0) id = s->defaults ? s->defaults->rootsyncid : 0;
  CHECK_RC(state_fetch_remote_info_by_id(s, id, &start, mp));
  if (!outfilter) {
    CHECK_RC(state_dump_default_ctx(&ctx, &start, id, mp));
    outfilter = state_dump_path_default_output_filter;
    outfilterctx = ctx;
  }
  CHECK_RC(state_dump_path(s, id, "", state_fetch_remote_kids, outfilter, outfilterctx, 0, mp));
  rv = 0;
exit:
  return rv;
}

// ---- overlay badge status ----

int state_overlay_icon_status(int found, const state_select_overlay_by_pathcrc_resp_t *r) {
  if (found != 0) return OVERLAY_PENDING;
  if (r->excluded >= 1) return OVERLAY_EXCLUDED;
  if (r->pausedcount != 0) return OVERLAY_PAUSED;
  if (r->dirty != 0) return OVERLAY_PENDING;
  // Sync types are summed; the bits are read from the sum's lowest byte.
  int64_t bits = r->synctype & 0xff;
  if (((bits & SI_SYNCTYPE_SHAREROOT) && (bits & SI_SYNCTYPE_SHARED)) || (bits & SI_SYNCTYPE_PUBLINK))
    return OVERLAY_SHARED;
  return OVERLAY_IN_SYNC;
}

int state_fetch_local_paths_to_icon_refresh_locked(state_t *s, apr_array_header_t *activelist,
                                                   apr_array_header_t **pathlist, apr_pool_t *mp) {
  int rv = 1;
  apr_array_header_t *list = nullptr;
  STATE_ASSERT_LOCKED(s);
  CHECK_PTR(list = apr_array_make(mp, activelist->nelts, sizeof(const char *)));
  for (int k = 0; k < activelist->nelts; k++) {
    const overlay_state_entry_t *e = APR_ARRAY_IDX(activelist, k, const overlay_state_entry_t *);
    // The file-manager side rewrites entries at any time: read each once.
    int64_t pathcrc = static_cast<int64_t>(e->pathcrc);
    int stored = static_cast<int8_t>(static_cast<uint8_t>(e->status & 0xff));
    state_select_overlay_by_pathcrc_resp_t r;
    const char *path = nullptr;
    int found = QGET_VA(select_overlay_by_pathcrc, &r, s, pathcrc);
    if (found != 0) memset(&r, 0, sizeof r);
    if (state_overlay_icon_status(found, &r) == stored) continue;
    if (r.localexists != 0) {
      if (state_fetch_local_path_by_pathcrc_locked(s, pathcrc, &path, mp) != 0) continue;
    } else {
      // Without a local copy only an item with an exclusion value has a badge to redraw.
      if (r.excluded == 0) continue;
      if (state_fetch_remote_path_by_pathcrc_locked(s, pathcrc, &path, mp) != 0) continue;
    }
    APR_ARRAY_PUSH(list, const char *) = path;
    LOG_IF(VERBOSE_STATE, "refresh `%s`", path);
  }
  *pathlist = list;
  rv = 0;
exit:
  return rv;
}

int state_fetch_local_paths_to_icon_refresh(state_t *s, apr_array_header_t *activelist,
                                            apr_array_header_t **pathlist, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp,
                      state_fetch_local_paths_to_icon_refresh_locked(s, activelist, pathlist, mp));
}

// ---- items not in sync ----

int state_fetch_pathstate_by_offset_locked(state_t *s, int64_t offset, int resolvepath, state_info_t *info,
                                           apr_pool_t *mp) {
  int rv = 1;
  state_select_pathstate_by_offset_resp_t r;
  STATE_ASSERT_LOCKED(s);
  CHECK_RC(QGET_VA(select_pathstate_by_offset, &r, s, offset));
  CHECK_RC(state_copy_pathstate_by_offset(info, &r, 1, mp));
  if (resolvepath) {
    int64_t pathcrc = SI_GET(info, pathcrc);
    const char *path = nullptr;
    // Not finding a path is no failure: the list shows the name alone.
    if (state_fetch_remote_path_by_pathcrc_locked(s, pathcrc, &path, mp) != 0) {
      path = nullptr;
      if (state_fetch_local_path_by_pathcrc_locked(s, pathcrc, &path, mp) != 0) path = "";
    }
    SI_SET(info, fullpath, path ? path : "");
  }
  rv = 0;
exit:
  return rv;
}

int state_fetch_pathstate_by_offset_no_proclock(state_t *s, int64_t offset, int resolvepath, state_info_t *info,
                                                apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_NO_PROCLOCK, mp,
                      state_fetch_pathstate_by_offset_locked(s, offset, resolvepath, info, mp));
}

// ---- change summaries ----

int state_summarize_changes_init_locked(state_t *s, int64_t *lasthistid, int64_t *lastsyncid, apr_pool_t *) {
  int rv = 1;
  state_select_remotepath_notif_start_resp_t r;
  STATE_ASSERT_LOCKED(s);
  CHECK_RC(QGET_NA(select_remotepath_notif_start, &r, s));
  *lasthistid = r.histid;
  *lastsyncid = r.id;
  rv = 0;
exit:
  return rv;
}

int state_summarize_changes_init(state_t *s, int64_t *lasthistid, int64_t *lastsyncid, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_summarize_changes_init_locked(s, lasthistid, lastsyncid, mp));
}

static void state_change_count(state_change_summary_t *kind, int64_t id, int64_t eventdeviceid,
                               int64_t selfdeviceid) {
  // This device's own changes need no notification.
  if (eventdeviceid == selfdeviceid) return;
  kind->count++;
  kind->lastid = id;
  kind->lastdeviceid = eventdeviceid;
}

int state_summarize_changes_locked(state_t *s, state_change_summary_t *added, state_change_summary_t *modified,
                                   state_change_summary_t *renamed, state_change_summary_t *moved,
                                   state_change_summary_t *deleted, int64_t selfdeviceid, int64_t *lasthistid,
                                   int64_t *lastsyncid, apr_pool_t *) {
  typedef state_select_remotepath_for_notif_gt_histid_resp_t row_t;
  int rv = 1;
  const int64_t knownsyncid = *lastsyncid;
  int64_t maxhistid = *lasthistid, maxsyncid = *lastsyncid, previd = 0;
  sqlite3_stmt *stmt = nullptr;
  row_t cur, ahead;
  bool haveahead = false, haveprev = false, ended = false;
  int found = 0;
  // Positions only grow: the maxima start from what the caller knew.
  auto raise = [&](const row_t &row) {
    if (row.id > maxsyncid) maxsyncid = row.id;
    if (row.histid > maxhistid) maxhistid = row.histid;
  };
  // A cursor is never stepped again after its end or an error: SQLite would
  // start it over.
  auto next = [&](row_t *row) -> bool {
    if (ended) return false;
    if (state_select_remotepath_for_notif_gt_histid_step(row, &found, stmt) != 0 || !found) {
      ended = true;
      return false;
    }
    return true;
  };
  STATE_ASSERT_LOCKED(s);
  memset(added, 0, sizeof *added);
  memset(modified, 0, sizeof *modified);
  memset(renamed, 0, sizeof *renamed);
  memset(moved, 0, sizeof *moved);
  memset(deleted, 0, sizeof *deleted);
  CHECK_RC(state_select_remotepath_for_notif_gt_histid_init(&stmt, s->db, s->stmtcache, *lasthistid));
  for (;;) {
    if (haveahead) {
      cur = ahead;
      haveahead = false;
    } else if (!next(&cur)) {
      break;
    }
    raise(cur);
    if (haveprev && cur.id == previd) {
      LOG("should not happen, inifinte loop");
      goto exit;
    }
    haveahead = next(&ahead);
    // An entry gone and one come with the same content, time and device are
    // one rename (same folder) or move.
    if (haveahead && cur.filetype == SI_FILETYPE_NOTPRESENT && ahead.filetype == SI_FILETYPE_FILE &&
        cur.eventdeviceid == ahead.eventdeviceid && cur.blobid == ahead.blobid && cur.mtime == ahead.mtime) {
      state_change_count(cur.pid != ahead.pid ? moved : renamed, ahead.id, ahead.eventdeviceid, selfdeviceid);
      haveahead = false;
      raise(ahead);
      previd = ahead.id;
      haveprev = true;
      continue;
    }
    if (cur.filetype == SI_FILETYPE_FILE)
      state_change_count(cur.id > knownsyncid ? added : modified, cur.id, cur.eventdeviceid, selfdeviceid);
    else if (cur.filetype == SI_FILETYPE_NOTPRESENT)
      state_change_count(deleted, cur.id, cur.eventdeviceid, selfdeviceid);
    else
      LOG("should not get here");
    previd = cur.id;
    haveprev = true;
  }
  *lasthistid = maxhistid;
  *lastsyncid = maxsyncid;
  rv = 0;
exit:
  if (stmt) sqlite3_reset(stmt);
  return rv;
}

int state_summarize_changes(state_t *s, state_change_summary_t *added, state_change_summary_t *modified,
                            state_change_summary_t *renamed, state_change_summary_t *moved,
                            state_change_summary_t *deleted, int64_t selfdeviceid, int64_t *lasthistid,
                            int64_t *lastsyncid, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp,
                      state_summarize_changes_locked(s, added, modified, renamed, moved, deleted, selfdeviceid,
                                                     lasthistid, lastsyncid, mp));
}
