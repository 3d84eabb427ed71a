// Sub-commands over change items and the put round trip. Like every
// service sub-command, each starts the engine as a program does (the
// configuration directory of ZELVO_CONF_DIR, base URLs from the OVERRIDE_
// variables, the CA bundle from ZELVO_CAINFO) and decrypts the account's
// keys first; it prints name=value fields, the result first. Paths are
// remote paths below the sync root ("" is the root itself).
#include <apr_strings.h>
#include <cjson/cJSON.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/log.h"
#include "config/opt.h"
#include "init.h"
#include "probe.h"
#include "put/put.h"
#include "put/put_reply.h"
#include "put/put_round.h"
#include "state/state_remote.h"
#include "state/state_rows.h"
#include "state/state_share.h"

extern char **environ;

static init_t PROBE_PUT_IV;

static int probe_put_start(apr_pool_t *mp) {
  static const char *const ARGV[] = {"zelvo-probe", nullptr};
  apr_pool_t *root = nullptr;
  if (init(1, ARGV, const_cast<const char *const *>(environ), 0, nullptr, &PROBE_PUT_IV, &root) != 0) {
    fprintf(stderr, "engine start-up failed\n");
    return 1;
  }
  if (opt_decrypt_global_options(nullptr, nullptr, mp) != 0) {
    fprintf(stderr, "the account's keys cannot be decrypted\n");
    return 1;
  }
  return 0;
}

static void probe_put_errors(const apr_array_header_t *errors) {
  for (int k = 0; k < errors->nelts; k++) {
    const put_error_t &e = APR_ARRAY_IDX(errors, k, put_error_t);
    printf("error code=%d localid=%lld blobid=%lld digest=%s fullpath=%s\n", e.code, static_cast<long long>(e.localid),
           static_cast<long long>(e.blobid), e.digest ? e.digest : "", e.fullpath ? e.fullpath : "");
  }
}

// One round trip without changes: the remote history into state.db.
static int probe_put_sync(int argc, const char *const *, apr_pool_t *mp) {
  if (argc != 0) return probe_usage("put-sync");
  if (probe_put_start(mp) != 0) return 1;
  int rejected = 0;
  int rc = put_process_changes(PROBE_PUT_IV.put, nullptr, &rejected, nullptr, nullptr, nullptr, mp);
  printf("result=%d rejected=%d pages=%d entries=%lld\n", rc, rejected, PUT_LAST_ROUND.pages,
         static_cast<long long>(PUT_LAST_ROUND.entries));
  return rc;
}
PROBE_COMMAND("put-sync", "", probe_put_sync);

// Sends the change array of a file.
static int probe_put_send(int argc, const char *const *argv, apr_pool_t *mp) {
  if (argc != 1) return probe_usage("put-send");
  FILE *f = fopen(argv[0], "rb");
  if (!f) {
    fprintf(stderr, "cannot read %s\n", argv[0]);
    return 2;
  }
  std::string text;
  char chunk[65536];
  for (size_t n; (n = fread(chunk, 1, sizeof chunk, f)) > 0;) text.append(chunk, n);
  fclose(f);
  cJSON *arr = cJSON_Parse(text.c_str());
  if (!cJSON_IsArray(arr)) {
    fprintf(stderr, "%s holds no JSON array\n", argv[0]);
    cJSON_Delete(arr);
    return 2;
  }
  if (probe_put_start(mp) != 0) {
    cJSON_Delete(arr);
    return 1;
  }
  int rejected = 0;
  apr_array_header_t *errors = apr_array_make(mp, 4, sizeof(put_error_t));
  int rc = put_process_changes(PROBE_PUT_IV.put, arr, &rejected, errors, nullptr, nullptr, mp);
  cJSON_Delete(arr);
  printf("result=%d rejected=%d\n", rc, rejected);
  probe_put_errors(errors);
  return rc;
}
PROBE_COMMAND("put-send", "ARRAY.json", probe_put_send);

// The remote row of a path below the sync root.
static int probe_put_remote(state_info_t *info, const char *path, apr_pool_t *mp) {
  memset(info, 0, sizeof *info);
  if (!*path) return state_fetch_remote_info_by_id(STATE, OPT->rootsyncid, info, mp);
  if (state_fetch_remote_info(STATE, path, info, mp) != 0) {
    fprintf(stderr, "no remote row for `%s`\n", path);
    return 1;
  }
  return 0;
}

// An upload record file: its 2,052 bytes. The record is packed to its file
// layout (every offset is checked where it is declared) and little-endian
// like this platform.
static int probe_put_record(put_file_t *rec, const char *file) {
  FILE *f = fopen(file, "rb");
  if (!f) {
    fprintf(stderr, "cannot read %s\n", file);
    return 1;
  }
  unsigned char bytes[PUT_FILE_SIZE + 1];
  size_t n = fread(bytes, 1, sizeof bytes, f);
  fclose(f);
  if (n != PUT_FILE_SIZE) {
    fprintf(stderr, "%s is not a %d-byte upload record\n", file, PUT_FILE_SIZE);
    return 1;
  }
  memcpy(rec, bytes, PUT_FILE_SIZE);
  rec->data.whole.datakey[PUT_DATAKEY_MAX] = '\0';
  return 0;
}

// Prints one change item as compact JSON.
static int probe_put_item(int argc, const char *const *argv, apr_pool_t *mp) {
  if (argc < 2) return probe_usage("put-item");
  const std::string kind = argv[0];
  const bool named = kind == "mkdir" || kind == "file" || kind == "dupe";
  const int want = kind == "mkdir" ? 3 : kind == "file" || kind == "dupe" ? 4 : 2;
  if (argc != want || (!named && kind != "delete" && kind != "leaveshare")) return probe_usage("put-item");
  if (probe_put_start(mp) != 0) return 1;
  put_t *put = PROBE_PUT_IV.put;
  state_info_t row, li;
  put_file_t rec;
  cJSON *item = nullptr;
  int rc = 1;
  memset(&li, 0, sizeof li);
  if (probe_put_remote(&row, argv[1], mp) != 0) return 1;
  if (named) {
    SI_SET(&li, id, 0);
    SI_SET(&li, label, argv[2]);
    SI_SET(&li, size, 0);
  }
  if (kind == "mkdir") {
    int64_t rootshare = 0;
    state_fetch_rootshareid(STATE, OPT->rootsyncid, &rootshare, mp);
    rc = put_make_mkdir_json(put, &item, &row, &li, rootshare, mp);
  } else if (kind == "file" || kind == "dupe") {
    if (probe_put_record(&rec, argv[3]) != 0) return 1;
    if (kind == "file" && rec.type == PUT_FILE_TYPE_WHOLE) {
      SI_SET(&li, id, rec.data.whole.id);
      rc = put_make_whole_file_json(put, &item, &rec.data.whole, &row, &li, mp);
    } else if (kind == "dupe" && rec.type == PUT_FILE_TYPE_DEDUP) {
      SI_SET(&li, id, rec.data.dedup.id);
      SI_SET(&li, size, rec.data.dedup.size);
      rc = put_make_dedup_file_json(put, &item, &rec.data.dedup, &row, &li, mp);
    } else {
      fprintf(stderr, "record of type %d\n", rec.type);
      return 1;
    }
  } else if (kind == "delete") {
    rc = put_make_delete_json(put, &item, &row, nullptr, mp);
  } else {
    rc = put_make_leaveshare_json(put, &item, &row, mp);
  }
  if (rc == 0) {
    char *text = cJSON_PrintUnformatted(item);
    printf("%s\n", text ? text : "");
    cJSON_free(text);
  }
  cJSON_Delete(item);
  return rc;
}
PROBE_COMMAND("put-item",
              "mkdir PARENTPATH NAME | file PARENTPATH NAME RECORD | dupe PARENTPATH NAME RECORD | delete PATH | "
              "leaveshare PATH",
              probe_put_item);

static int probe_conflict_name(int argc, const char *const *argv, apr_pool_t *mp) {
  if (argc != 3) return probe_usage("conflict-name");
  const char *out = nullptr;
  int rc = put_append_conflict_suffix(nullptr, &out, argv[0], static_cast<int32_t>(atoi(argv[1])), argv[2], mp);
  printf("result=%d name=%s\n", rc, rc == 0 ? out : "");
  return rc;
}
PROBE_COMMAND("conflict-name", "NAME NUM CONFLICTNAME", probe_conflict_name);
