// Sub-commands over the remote tree records: storing a page of records,
// single-record lookups, and relative paths by path CRC.
#include <apr_strings.h>
#include <cjson/cJSON.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "base/log.h"
#include "probe.h"
#include "probe_recon.h"
#include "probe_state.h"
#include "base/util_digest.h"

// A 64-bit number as written on the command line: decimal or 0x hex, signed,
// or unsigned up to 2^64-1 (path CRCs are printed either way).
static int probe_parse_i64(const char *text, int64_t *out) {
  char *end = nullptr;
  errno = 0;
  if (*text == '-') {
    *out = strtoll(text, &end, 0);
  } else {
    *out = static_cast<int64_t>(strtoull(text, &end, 0));
  }
  if (!*text || *end || errno) {
    fprintf(stderr, "bad number '%s'\n", text);
    return 2;
  }
  return 0;
}

// ---- state-remote-put ----

struct probe_remote_field_t {
  const char *name;
  int bit;
  size_t offset;
  bool is32;
};
#define RF(name) {#name, SI_BIT_##name, offsetof(state_info_t, name), sizeof(state_info_t::name) == 4}
// The integer fields the history paging fills in every record.
static const probe_remote_field_t PROBE_REMOTE_FIELDS[] = {
    RF(id),     RF(pid),      RF(labelid),  RF(filetype), RF(blobid),   RF(size),          RF(mtime), RF(perms),
    RF(active), RF(servtime), RF(synctype), RF(blobtype), RF(dirty),    RF(eventdeviceid), RF(histid),
};
#undef RF

// One JSON object into a record: every field set, 0 (or the empty name) when
// absent; numbers may be JSON numbers or decimal strings (for 64-bit ids).
static int probe_remote_record(const cJSON *obj, state_info_t *info, apr_pool_t *mp) {
  bool haslabelid = false;
  memset(info, 0, sizeof *info);
  SI_SET(info, label, "");
  for (const probe_remote_field_t &f : PROBE_REMOTE_FIELDS) info->setflags |= UINT64_C(1) << f.bit;
  for (const cJSON *item = obj->child; item; item = item->next) {
    if (strcmp(item->string, "label") == 0) {
      if (!cJSON_IsString(item)) {
        fprintf(stderr, "label must be a string\n");
        return 2;
      }
      SI_SET(info, label, apr_pstrdup(mp, item->valuestring));
      continue;
    }
    const probe_remote_field_t *f = nullptr;
    for (const probe_remote_field_t &c : PROBE_REMOTE_FIELDS)
      if (strcmp(item->string, c.name) == 0) f = &c;
    if (!f) {
      fprintf(stderr, "unknown field '%s'\n", item->string);
      return 2;
    }
    int64_t v = 0;
    if (cJSON_IsNumber(item)) {
      v = static_cast<int64_t>(item->valuedouble);
    } else if (cJSON_IsString(item)) {
      if (int r = probe_parse_i64(item->valuestring, &v)) return r;
    } else {
      fprintf(stderr, "field '%s' must be a number\n", item->string);
      return 2;
    }
    char *p = reinterpret_cast<char *>(info) + f->offset;
    if (f->is32)
      *reinterpret_cast<int32_t *>(p) = static_cast<int32_t>(v);
    else
      *reinterpret_cast<int64_t *>(p) = v;
    if (f->bit == SI_BIT_labelid) haslabelid = true;
  }
  if (!haslabelid) SI_SET(info, labelid, util_to_labelid(info->label));
  return 0;
}

static int probe_state_remote_put(int argc, const char *const *argv, apr_pool_t *mp) {
  state_t *s = nullptr;
  cJSON *js = nullptr;
  apr_array_header_t *l = nullptr;
  int r = 0;
  if ((r = probe_state_handle(&s, &argc, &argv, mp))) return r;
  if (argc != 1) return probe_usage("state-remote-put");
  std::ifstream in(argv[0], std::ios::binary);
  if (!in) {
    fprintf(stderr, "cannot read %s\n", argv[0]);
    return 2;
  }
  std::stringstream text;
  text << in.rdbuf();
  js = cJSON_Parse(text.str().c_str());
  if (!cJSON_IsArray(js)) {
    fprintf(stderr, "%s is not a JSON array\n", argv[0]);
    cJSON_Delete(js);
    return 2;
  }
  l = apr_array_make(mp, cJSON_GetArraySize(js) + 1, sizeof(state_info_t *));
  for (const cJSON *obj = js->child; obj && r == 0; obj = obj->next) {
    if (!cJSON_IsObject(obj)) {
      fprintf(stderr, "records must be JSON objects\n");
      r = 2;
      break;
    }
    state_info_t *info = static_cast<state_info_t *>(apr_palloc(mp, sizeof(state_info_t)));
    r = probe_remote_record(obj, info, mp);
    APR_ARRAY_PUSH(l, state_info_t *) = info;
  }
  cJSON_Delete(js);
  if (r) return r;
  return state_replace_remote(s, l, mp);
}
PROBE_COMMAND("state-remote-put", "FILE [--linger=SECONDS]", probe_state_remote_put);

// ---- state-remote ----

static int probe_state_remote(int argc, const char *const *argv, apr_pool_t *mp) {
  state_t *s = nullptr;
  state_info_t info;
  int64_t a = 0, exists = -1;
  int r = 0, ex = 0;
  memset(&info, 0, sizeof info);
  if ((r = probe_state_handle(&s, &argc, &argv, mp))) return r;
  if (argc < 2) return probe_usage("state-remote");
  const char *how = argv[0];
  if ((r = probe_parse_i64(argv[1], &a))) return r;
  if (strcmp(how, "by-id") == 0 && argc == 2) {
    r = state_fetch_remote_info_by_id(s, a, &info, mp);
  } else if (strcmp(how, "table-by-pathcrc") == 0 && argc == 2) {
    r = state_fetch_simple_remote_info_by_pathcrc(s, a, &info, mp);
  } else if (strcmp(how, "by-queueid") == 0 && argc == 2) {
    r = state_fetch_remote_info_by_queueid(s, a, &info, mp);
  } else if (strcmp(how, "by-name") == 0 && argc == 3) {
    r = state_fetch_remote_info_by_pid_and_label(s, a, argv[2], &info, &ex, mp);
    exists = ex;
  } else if (strcmp(how, "by-digest") == 0 && argc == 3) {
    r = state_fetch_remote_info_by_pid_and_digest(s, a, argv[2], &info, &ex, mp);
    exists = ex;
  } else {
    return probe_usage("state-remote");
  }
  if (r == 0) {
    if (exists >= 0) printf("exists=%d\n", static_cast<int>(exists));
    if (exists != 0) probe_print_info(&info);
  }
  return r;
}
PROBE_COMMAND("state-remote",
              "by-id ID | table-by-pathcrc CRC | by-queueid QID | by-name PID LABEL | by-digest PID DIGEST "
              "[--linger=SECONDS]",
              probe_state_remote);

// ---- state-pathcrc ----

static int probe_remote_path_locked(state_t *s, int64_t crc, const char **path, apr_pool_t *mp) {
  return state_fetch_remote_path_by_pathcrc_locked(s, crc, path, mp);
}

static int probe_state_pathcrc(int argc, const char *const *argv, apr_pool_t *mp) {
  state_t *s = nullptr;
  int r = 0;
  if ((r = probe_state_handle(&s, &argc, &argv, mp))) return r;
  if (argc < 1) return probe_usage("state-pathcrc");
  if (strcmp(argv[0], "local") == 0 && argc >= 2) {
    apr_array_header_t *crcs = apr_array_make(mp, argc, sizeof(int64_t));
    apr_array_header_t *paths = nullptr;
    for (int k = 1; k < argc; k++) {
      int64_t crc = 0;
      if ((r = probe_parse_i64(argv[k], &crc))) return r;
      APR_ARRAY_PUSH(crcs, int64_t) = crc;
    }
    r = state_fetch_local_paths_by_pathcrc(s, crcs, &paths, mp);
    for (int k = 0; r == 0 && k < paths->nelts; k++) printf("%s\n", APR_ARRAY_IDX(paths, k, const char *));
    return r;
  }
  if (strcmp(argv[0], "remote") == 0 && argc == 2) {
    int64_t crc = 0;
    const char *path = nullptr;
    if ((r = probe_parse_i64(argv[1], &crc))) return r;
    // The worker has no wrapper of its own: its callers run it inside theirs.
    r = STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, probe_remote_path_locked(s, crc, &path, mp));
    if (r == 0) printf("%s\n", path);
    return r;
  }
  return probe_recon_pathcrc(s, argc, argv, mp);
}
PROBE_COMMAND("state-pathcrc",
              "local CRC... | remote CRC | reset-if-needed | fix-remote | reset local|remote ID [--linger=SECONDS]",
              probe_state_pathcrc);
