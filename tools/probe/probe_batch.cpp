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
#include "put/put_round.h"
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
  // The '/' test keeps a sibling such as /sync2/a from matching the folder /sync. For
  // /sync/a/b.jpg, rel becomes a/b.jpg; otherwise it still points at file, which the next line
  // uses as the mark for "outside the folder".
  if (n && !strncmp(file, OPT->sharedfolder, n) && file[n] == '/') rel = file + n + 1;
  // A failed lookup is no error: the row is cleared again, so nothing half filled remains, and the
  // file goes on as one without a row.
  if (rel != file && state_fetch_local_info(STATE, rel, row, mp) != 0) memset(row, 0, sizeof *row);
  if (!SI_VALID(row, id)) SI_SET(row, id, 0);
  // From here the values just read from disk replace those of the stored row; the id set above is
  // kept.
  SI_SET(row, fullpath, apr_pstrdup(mp, file));
  SI_SET(row, digest, digest);
  SI_SET(row, shortdigest, util_to_shortdigest(digest));
  SI_SET(row, filetype, static_cast<int64_t>(finfo.filetype));
  state_info_set_identity(row, &finfo);
  return 0;
}

// The change items of the uploaded and deduplicated files below the remote
// folder, sent in one put round trip after the history is brought up to date.
static int probe_batch_send_items(const put_file_t *recs, const apr_array_header_t *files, const char *remote,
                                  int *rejected, apr_pool_t *mp) {
  put_t *put = nullptr;
  CURL *putcurl = curl_easy_init();
  int rc = !putcurl || put_create(&put, OPT, STATE, putcurl, nullptr, mp) != 0;
  // This first call carries no items. It runs before the parent lookup so that the folder is
  // searched for in the updated state.
  if (rc == 0) rc = put_process_changes(put, nullptr, nullptr, nullptr, nullptr, nullptr, mp);
  state_info_t parent;
  memset(&parent, 0, sizeof parent);
  if (rc == 0) {
    // An empty remote path means the root folder, which is looked up by its id instead of a path.
    rc = *remote ? state_fetch_remote_info(STATE, remote, &parent, mp)
                 : state_fetch_remote_info_by_id(STATE, OPT->rootsyncid, &parent, mp);
    if (rc != 0) fprintf(stderr, "no remote folder `%s`\n", remote);
  }
  cJSON *arr = cJSON_CreateArray();
  int items = 0;
  for (int i = 0; rc == 0 && i < files->nelts; i++) {
    const put_file_t &r = recs[i];
    // Only these two types carry an id that is read below; a file of another type was not stored
    // and gets no item.
    if (r.type != PUT_FILE_TYPE_WHOLE && r.type != PUT_FILE_TYPE_DEDUP) continue;
    const char *f = APR_ARRAY_IDX(files, i, const char *), *slash = strrchr(f, '/');
    state_info_t li;
    memset(&li, 0, sizeof li);
    SI_SET(&li, label, slash ? slash + 1 : f);
    SI_SET(&li, size, 0);
    // The id must come from the member of data that matches the type.
    SI_SET(&li, id, r.type == PUT_FILE_TYPE_DEDUP ? r.data.dedup.id : r.data.whole.id);
    rc = put_push_file_json(put, arr, &r, &parent, &li, mp);
    items++;
  }
  // Without items there is no second round trip, and after a failed push nothing collected so far
  // is sent.
  if (rc == 0 && items > 0) {
    // The errors listed here are added to the count the call leaves in rejected.
    apr_array_header_t *errs = apr_array_make(mp, 4, sizeof(put_error_t));
    rc = put_process_changes(put, arr, rejected, errs, nullptr, nullptr, mp);
    *rejected += errs->nelts;
  }
  cJSON_Delete(arr);
  if (putcurl) curl_easy_cleanup(putcurl);
  return rc;
}

// Uploads the files in one batch request and prints one line per file.
static int probe_upload_batch(int argc, const char *const *argv, apr_pool_t *mp) {
  const char *remote = "";
  apr_array_header_t *files = apr_array_make(mp, 16, sizeof(const char *));
  for (int i = 0; i < argc; i++) {
    const char *a = argv[i];
    if (!strncmp(a, "--thumbs=", 9)) {
      if (probe_thumbs_arg(a + 9, mp) != 0) return probe_usage("upload-batch");
    } else if (!strncmp(a, "--remote=", 9)) {
      remote = a + 9;
    } else if (a[0] == '-') {
      // Every other argument with a leading '-' is refused, so a file named -x must be given as
      // ./-x.
      return probe_usage("upload-batch");
    } else {
      APR_ARRAY_PUSH(files, const char *) = a;
    }
  }
  if (files->nelts == 0) return probe_usage("upload-batch");
  // The engine starts only once the arguments are accepted; OPT and STATE are used from here on.
  if (probe_upload_start() != 0) return 1;
  upload_t *u = nullptr;
  CURL *curl = curl_easy_init();
  if (!curl || upload_create(&u, OPT, STATE, curl, nullptr, mp) != 0) return 1;
  int count = files->nelts, rc = 0;
  // files, rows and recs run in parallel: index i is the same file in each. Both new arrays start
  // zeroed.
  auto *rows = static_cast<state_info_t *>(apr_pcalloc(mp, sizeof(state_info_t) * count));
  auto *recs = static_cast<put_file_t *>(apr_pcalloc(mp, sizeof(put_file_t) * count));
  // Every row must be ready before the batch is sent, so one unreadable file stops the upload of
  // them all.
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
  // The records of a failed batch are never sent as items.
  int rejected = 0;
  if (rc == 0) rc = probe_batch_send_items(recs, files, remote, &rejected, mp);
  // Rejected items show only in this line; the exit status follows rc alone.
  printf("result=%d rejected=%d\n", rc, rejected);
  curl_easy_cleanup(curl);
  return rc;
}
PROBE_COMMAND("upload-batch", "FILE... [--remote=PATH] [--thumbs=SMALL,LARGE]", probe_upload_batch);

// One backfill pass and its backfill request.
static int probe_backfill(int argc, const char *const *argv, apr_pool_t *mp) {
  for (int i = 0; i < argc; i++) {
    // A bad --thumbs value and an unknown argument both fall through to the usage message.
    if (!strncmp(argv[i], "--thumbs=", 9) && probe_thumbs_arg(argv[i] + 9, mp) == 0) continue;
    return probe_usage("backfill");
  }
  if (probe_upload_start() != 0) return 1;
  upload_t *u = nullptr;
  put_t *put = nullptr;
  // The upload and the put each get a curl handle of their own, and both are released at the end.
  CURL *curl = curl_easy_init(), *putcurl = curl_easy_init();
  if (!curl || !putcurl || upload_create(&u, OPT, STATE, curl, nullptr, mp) != 0 ||
      put_create(&put, OPT, STATE, putcurl, nullptr, mp) != 0)
    return 1;
  put_file_t *recs = nullptr;
  state_info_t *locals = nullptr, *parents = nullptr;
  int num = 0, chunks = 0;
  // Fills three parallel arrays of num entries; the loop below pairs record i with its own parent
  // and local row.
  int rc = upload_send_missing_thumbs(u, &recs, &locals, &parents, &num, nullptr, nullptr, mp);
  if (rc == 0) {
    cJSON *arr = cJSON_CreateArray();
    for (int i = 0; i < num && rc == 0; i++) {
      const put_whole_t &w = recs[i].data.whole;
      // Counts the thumbnails that have a cache key, none to two per record: two records, one of
      // them with only thumb1, give 3.
      chunks += (w.thumb1.cachekey[0] != 0) + (w.thumb2.cachekey[0] != 0);
      rc = put_push_thumb_file_json(put, arr, &w, &parents[i], &locals[i], mp);
    }
    // With nothing to backfill no request is sent, and the pass ends with records=0 and result=0.
    if (rc == 0 && num > 0) rc = put_send_backfill(put, arr, mp);
    cJSON_Delete(arr);
  }
  // Printed after a failure as well; chunks then covers the records up to the one that failed.
  printf("result=%d records=%d chunks=%d\n", rc, num, chunks);
  curl_easy_cleanup(curl);
  curl_easy_cleanup(putcurl);
  return rc;
}
PROBE_COMMAND("backfill", "[--thumbs=SMALL,LARGE]", probe_backfill);
