// Sub-commands over batch uploads and the thumbnail backfill. Both start the
// engine as a program does and decrypt the account's keys first.
#include <apr_strings.h>
#include <curl/curl.h>

#include <cstdio>
#include <cstring>

#include "base/util.h"
#include "base/util_digest.h"
#include "config/opt.h"
#include "init.h"
#include "probe.h"
#include "probe_upload.h"
#include "put/put.h"
#include "put/put_backfill.h"
#include "state/state_local.h"
#include "state/state_rows.h"
#include "state/state_stmt.h"
#include "transfer/upload_batch.h"

// The local row of a file from its stat and digest; the id of its row in
// state.db when the file lies in the sync folder and has one.
static int probe_batch_row(state_info_t *row, const char *file, apr_pool_t *mp) {
  apr_finfo_t finfo;
  const char *digest = nullptr, *rel = file;
  size_t n = strlen(OPT->sharedfolder);
  memset(row, 0, sizeof *row);
  if (util_stat(&finfo, file, APR_FINFO_NORM, mp) != 0 || util_file_digest(&digest, file, mp) != 0) return 1;
  if (n && !strncmp(file, OPT->sharedfolder, n) && file[n] == '/') rel = file + n + 1;
  if (rel != file && state_fetch_local_info(STATE, rel, row, mp) != 0) memset(row, 0, sizeof *row);
  if (!SI_VALID(row, id)) SI_SET(row, id, 0);
  SI_SET(row, fullpath, apr_pstrdup(mp, file));
  SI_SET(row, digest, digest);
  SI_SET(row, shortdigest, util_to_shortdigest(digest));
  SI_SET(row, filetype, static_cast<int64_t>(finfo.filetype));
  state_info_set_identity(row, &finfo);
  return 0;
}

// Uploads the files in one batch request and prints one line per file.
static int probe_upload_batch(int argc, const char *const *argv, apr_pool_t *mp) {
  apr_array_header_t *files = apr_array_make(mp, 16, sizeof(const char *));
  for (int i = 0; i < argc; i++) {
    const char *a = argv[i];
    if (!strncmp(a, "--thumbs=", 9)) {
      if (probe_thumbs_arg(a + 9, mp) != 0) return probe_usage("upload-batch");
    } else if (!strncmp(a, "--remote=", 9)) {
      // The remote folder of the change items; they go with the put round trip.
    } else if (a[0] == '-') {
      return probe_usage("upload-batch");
    } else {
      APR_ARRAY_PUSH(files, const char *) = a;
    }
  }
  if (files->nelts == 0) return probe_usage("upload-batch");
  if (probe_upload_start() != 0) return 1;
  upload_t *u = nullptr;
  CURL *curl = curl_easy_init();
  if (!curl || upload_create(&u, OPT, STATE, curl, nullptr, mp) != 0) return 1;
  int count = files->nelts, rc = 0;
  auto *rows = static_cast<state_info_t *>(apr_pcalloc(mp, sizeof(state_info_t) * count));
  auto *recs = static_cast<put_file_t *>(apr_pcalloc(mp, sizeof(put_file_t) * count));
  for (int i = 0; i < count && rc == 0; i++) {
    const char *f = APR_ARRAY_IDX(files, i, const char *);
    if (probe_batch_row(&rows[i], f, mp) != 0) {
      fprintf(stderr, "cannot read %s\n", f);
      rc = 1;
    }
  }
  if (rc == 0) rc = upload_send_batch(u, recs, rows, count, nullptr, nullptr, mp);
  if (rc == 0) {
    for (int i = 0; i < count; i++) {
      const char *f = APR_ARRAY_IDX(files, i, const char *), *slash = strrchr(f, '/');
      printf("%s type=%d\n", slash ? slash + 1 : f, recs[i].type);
    }
  }
  printf("result=%d\n", rc);
  curl_easy_cleanup(curl);
  return rc;
}
PROBE_COMMAND("upload-batch", "FILE... [--remote=PATH] [--thumbs=SMALL,LARGE]", probe_upload_batch);

// One backfill pass and its backfill request.
static int probe_backfill(int argc, const char *const *argv, apr_pool_t *mp) {
  for (int i = 0; i < argc; i++) {
    if (!strncmp(argv[i], "--thumbs=", 9) && probe_thumbs_arg(argv[i] + 9, mp) == 0) continue;
    return probe_usage("backfill");
  }
  if (probe_upload_start() != 0) return 1;
  upload_t *u = nullptr;
  put_t *put = nullptr;
  CURL *curl = curl_easy_init(), *putcurl = curl_easy_init();
  if (!curl || !putcurl || upload_create(&u, OPT, STATE, curl, nullptr, mp) != 0 ||
      put_create(&put, OPT, STATE, putcurl, nullptr, mp) != 0)
    return 1;
  put_file_t *recs = nullptr;
  state_info_t *locals = nullptr, *parents = nullptr;
  int num = 0, chunks = 0;
  int rc = upload_send_missing_thumbs(u, &recs, &locals, &parents, &num, nullptr, nullptr, mp);
  if (rc == 0) {
    cJSON *arr = cJSON_CreateArray();
    for (int i = 0; i < num && rc == 0; i++) {
      const put_whole_t &w = recs[i].data.whole;
      chunks += (w.thumb1.cachekey[0] != 0) + (w.thumb2.cachekey[0] != 0);
      rc = put_push_thumb_file_json(put, arr, &w, &parents[i], &locals[i], mp);
    }
    if (rc == 0 && num > 0) rc = put_send_backfill(put, arr, mp);
    cJSON_Delete(arr);
  }
  printf("result=%d records=%d chunks=%d\n", rc, num, chunks);
  curl_easy_cleanup(curl);
  curl_easy_cleanup(putcurl);
  return rc;
}
PROBE_COMMAND("backfill", "[--thumbs=SMALL,LARGE]", probe_backfill);
