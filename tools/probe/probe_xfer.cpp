// zelvo-probe xfer-bench: the bound of the transfer benchmarks. "up" sends
// every file of a folder straight through the blob uploads (small files in
// batches as the task engine's upload threads make them, large ones alone)
// and writes what a download needs into a manifest; "down" fetches those
// blobs into the cache folder the same way. No task engine, no
// reconciliation, no put round trip: only the transfers are timed.
#include <apr_strings.h>
#include <cjson/cJSON.h>
#include <curl/curl.h>
#include <ftw.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/util.h"
#include "base/util_digest.h"
#include "config/opt.h"
#include "crypto/encrypt.h"
#include "init.h"
#include "probe.h"
#include "probe_upload.h"
#include "state/state_local.h"
#include "tasks/tasks.h"
#include "transfer/download.h"
#include "transfer/upload.h"
#include "transfer/upload_batch.h"

namespace {

// Times bulk transfers in two halves joined by a JSON manifest. Both halves first prepare a
// state_info_t row per file, outside the timed part, and then walk the rows in order: large files
// go alone, small ones gather in a batch that is sent when the next file would overfill it. The
// upload half keeps one put_file_t per row and turns each into a manifest entry. The download half
// rebuilds rows from those entries, with the keys sealed again. This list is global because the
// nftw callback has no user argument.
std::vector<std::string> XFER_FILES;

// Directories and, under FTW_PHYS, symbolic links arrive with other flags and are passed over.
// Returning 0 keeps the walk going.
int xfer_collect(const char *path, const struct stat *, int flag, struct FTW *) {
  // Holds because the walk starts at ".": "./a/b.txt" becomes "a/b.txt".
  if (flag == FTW_F) XFER_FILES.emplace_back(path + 2);  // without "./"
  return 0;
}

// A megabyte is 1000000 bytes here. 100 files with 50000000 bytes in 2 seconds print 50.0 files
// and 25.00 MB per second; an elapsed time of zero prints 0.0 instead of dividing.
void xfer_print(size_t files, int64_t bytes, apr_time_t start) {
  const double s = static_cast<double>(apr_time_now() - start) / 1e6;
  printf("files=%zu seconds=%.3f files_per_s=%.1f mb_per_s=%.2f\n", files, s, s > 0 ? files / s : 0.0,
         s > 0 ? bytes / 1e6 / s : 0.0);
}

// The row the uploads take for one file below the working directory.
int xfer_row(state_info_t *row, const char *rel, int64_t id, apr_pool_t *mp) {
  apr_finfo_t finfo;
  const char *digest = nullptr;
  memset(row, 0, sizeof *row);
  // The path is relative, so the caller must already have changed into the folder.
  if (util_stat(&finfo, rel, APR_FINFO_NORM, mp) != 0 || util_file_digest(&digest, rel, mp) != 0) return 1;
  SI_SET(row, id, id);
  SI_SET(row, fullpath, apr_pstrdup(mp, rel));
  SI_SET(row, label, apr_pstrdup(mp, rel));
  SI_SET(row, digest, digest);
  SI_SET(row, shortdigest, util_to_shortdigest(digest));
  SI_SET(row, filetype, static_cast<int64_t>(finfo.filetype));
  // The size and mtime that the batching and the manifest read later can only come from this call;
  // nothing else here sets them.
  state_info_set_identity(row, &finfo);
  return 0;
}

// An unknown record type adds no entry, which xfer_up notices as fewer entries than files.
void xfer_manifest_add(cJSON *arr, const state_info_t *row, const put_file_t *rec) {
  const char *cachekey = nullptr, *datakey = nullptr;
  int64_t blobsize = 0;
  if (rec->type == PUT_FILE_TYPE_WHOLE) {
    cachekey = rec->data.whole.file.cachekey;
    datakey = rec->data.whole.datakey;
    blobsize = rec->data.whole.file.encsize;
  } else if (rec->type == PUT_FILE_TYPE_DEDUP) {
    cachekey = rec->data.dedup.cachekey;
    datakey = rec->data.dedup.datakey;
    blobsize = rec->data.dedup.blobsize;
  } else {
    return;
  }
  cJSON *o = cJSON_CreateObject();
  cJSON_AddStringToObject(o, "label", row->label);
  cJSON_AddStringToObject(o, "digest", row->digest);
  // cJSON keeps numbers as doubles, so sizes stay exact up to 2^53 bytes.
  cJSON_AddNumberToObject(o, "size", static_cast<double>(row->size));
  cJSON_AddNumberToObject(o, "mtime", static_cast<double>(row->mtime));
  cJSON_AddNumberToObject(o, "blobsize", static_cast<double>(blobsize));
  cJSON_AddStringToObject(o, "cachekey", cachekey);
  // Written as the record holds it; xfer_down seals it before putting it into a row.
  cJSON_AddStringToObject(o, "datakey", datakey);
  cJSON_AddItemToArray(arr, o);
}

int xfer_up(const char *dir, const char *manifest, apr_pool_t *mp) {
  upload_t *u = nullptr;
  CURL *curl = nullptr;
  char cwd[4096];
  // The old directory is taken before chdir, since a relative manifest path is meant from there.
  // The 32 limits how many directories nftw holds open at once.
  if (!getcwd(cwd, sizeof cwd) || chdir(dir) != 0 || nftw(".", xfer_collect, 32, FTW_PHYS) != 0) {
    fprintf(stderr, "cannot list %s\n", dir);
    return 1;
  }
  const size_t n = XFER_FILES.size();
  std::vector<state_info_t> rows(n);
  std::vector<put_file_t> recs(n);
  int64_t bytes = 0;
  // Reading and hashing every file happens before the clock starts, so only transfers are
  // measured. The ids count from 1.
  for (size_t i = 0; i < n; i++) {
    if (xfer_row(&rows[i], XFER_FILES[i].c_str(), static_cast<int64_t>(i + 1), mp) != 0) {
      fprintf(stderr, "cannot read %s\n", XFER_FILES[i].c_str());
      return 1;
    }
    bytes += rows[i].size;
  }
  if (!(curl = curl_easy_init()) || upload_create(&u, OPT, STATE, curl, nullptr, mp) != 0) return 1;
  const int64_t large = OPT->largeuploadfilesize;
  apr_pool_t *sub = nullptr;
  apr_pool_create(&sub, mp);
  const apr_time_t start = apr_time_now();
  int rc = 0;
  std::vector<size_t> batch;
  int64_t batchbytes = 0;
  // Does nothing for an empty batch or after a failure, so the closing call needs no check of its
  // own.
  auto send = [&]() {
    if (batch.empty() || rc != 0) return;
    std::vector<state_info_t> brow;
    std::vector<put_file_t> brec(batch.size());
    for (size_t k : batch) brow.push_back(rows[k]);
    rc = upload_send_batch(u, brec.data(), brow.data(), static_cast<int>(batch.size()), nullptr, nullptr, sub);
    // The batch holds row indexes: with {0, 2, 5}, the second result goes to recs[2]. This keeps
    // recs parallel to rows for the manifest.
    for (size_t j = 0; j < batch.size(); j++) recs[batch[j]] = brec[j];
    apr_pool_clear(sub);
    batch.clear();
    batchbytes = 0;
  };
  for (size_t i = 0; i < n && rc == 0; i++) {
    // A large file goes out at once and leaves a half-filled batch waiting, so later small files
    // can still join it.
    if (rows[i].size >= large) {
      rc = upload_file(u, &rows[i], &recs[i], nullptr, nullptr, sub);
      apr_pool_clear(sub);
      continue;
    }
    // Tested before adding, so a batch stays below twice the large limit. With a limit of 10 and
    // sizes 9, 9 and 2, the third would reach 20, so the first two are sent and the 2 opens a new
    // batch.
    if (batch.size() == TASKS_BATCH_SMALL || batchbytes + rows[i].size >= 2 * large) send();
    batch.push_back(i);
    batchbytes += rows[i].size;
  }
  send();
  if (rc != 0) {
    fprintf(stderr, "upload failed\n");
    return 1;
  }
  xfer_print(n, bytes, start);
  cJSON *arr = cJSON_CreateArray();
  for (size_t i = 0; i < n; i++) xfer_manifest_add(arr, &rows[i], &recs[i]);
  char *text = cJSON_Print(arr);
  const size_t listed = static_cast<size_t>(cJSON_GetArraySize(arr));
  cJSON_Delete(arr);
  // Needed since the working directory is now the uploaded folder: "m.json" called from /tmp
  // becomes "/tmp/m.json".
  const std::string out = manifest[0] == '/' ? manifest : std::string(cwd) + "/" + manifest;
  rc = util_write_file(out.c_str(), text, static_cast<apr_ssize_t>(strlen(text)), mp);
  cJSON_free(text);
  curl_easy_cleanup(curl);
  if (listed != n) fprintf(stderr, "%zu files without a record\n", n - listed);
  return rc != 0 || listed != n;
}

int xfer_down(const char *manifest, apr_pool_t *mp) {
  std::string text;
  if (FILE *f = fopen(manifest, "rb")) {
    char buf[65536];
    for (size_t got; (got = fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, got);
    fclose(f);
  } else {
    fprintf(stderr, "cannot read %s\n", manifest);
    return 1;
  }
  cJSON *arr = cJSON_Parse(text.c_str());
  // A parse error gives null, which fails this test too, and cJSON_Delete accepts null.
  if (!cJSON_IsArray(arr)) {
    fprintf(stderr, "%s is no manifest\n", manifest);
    cJSON_Delete(arr);
    return 2;
  }
  // The rows carry keys as the service hands them out: the data key sealed
  // with a share key, the share key under the account's public key.
  const char *sharekey = nullptr;
  // The account's metakey plays the share key. The data keys below must be sealed with the same
  // metakey, or this share key would not open them. One sealed copy serves all rows.
  if (util_encrypt_pk(&sharekey, OPT->metakey, OPT->pubkey, mp) != 0) {
    cJSON_Delete(arr);
    return 1;
  }
  const int n = cJSON_GetArraySize(arr);
  // Sized once and never grown, because the batch keeps pointers to its elements.
  std::vector<state_info_t> rows(static_cast<size_t>(n));
  int64_t bytes = 0;
  for (int i = 0; i < n; i++) {
    const cJSON *o = cJSON_GetArrayItem(arr, i);
    state_info_t *r = &rows[static_cast<size_t>(i)];
    const char *sealed = nullptr;
    const char *label = cJSON_GetStringValue(cJSON_GetObjectItem(o, "label"));
    const char *digest = cJSON_GetStringValue(cJSON_GetObjectItem(o, "digest"));
    const char *cachekey = cJSON_GetStringValue(cJSON_GetObjectItem(o, "cachekey"));
    const char *datakey = cJSON_GetStringValue(cJSON_GetObjectItem(o, "datakey"));
    // A missing or non-string field reads as null, so one incomplete entry rejects the whole
    // manifest before any download.
    if (!label || !digest || !cachekey || !datakey ||
        util_encrypt_datakey(&sealed, datakey, OPT->metakey, 0, mp) != 0) {
      fprintf(stderr, "bad manifest entry %d\n", i);
      cJSON_Delete(arr);
      return 2;
    }
    memset(r, 0, sizeof *r);
    SI_SET(r, id, static_cast<int64_t>(i + 1));
    SI_SET(r, blobid, static_cast<int64_t>(i + 1));
    // Copied because the JSON tree that owns these strings is deleted before the downloads begin.
    SI_SET(r, label, apr_pstrdup(mp, label));
    SI_SET(r, digest, apr_pstrdup(mp, digest));
    SI_SET(r, cachekey, apr_pstrdup(mp, cachekey));
    SI_SET(r, datakey, sealed);
    SI_SET(r, sharekey, sharekey);
    SI_SET(r, size, static_cast<int64_t>(cJSON_GetNumberValue(cJSON_GetObjectItem(o, "size"))));
    SI_SET(r, mtime, static_cast<int64_t>(cJSON_GetNumberValue(cJSON_GetObjectItem(o, "mtime"))));
    SI_SET(r, blobsize, static_cast<int64_t>(cJSON_GetNumberValue(cJSON_GetObjectItem(o, "blobsize"))));
    SI_SET(r, filetype, static_cast<int64_t>(APR_REG));
    bytes += r->size;
  }
  cJSON_Delete(arr);

  download_t *d = nullptr;
  CURL *curl = curl_easy_init();
  if (!curl || download_create(&d, OPT, STATE, curl, nullptr, mp) != 0) return 1;
  const int64_t large = OPT->largedownloadfilesize;
  apr_pool_t *sub = nullptr;
  apr_pool_create(&sub, mp);
  const apr_time_t start = apr_time_now();
  int rc = 0, failed = 0;
  std::vector<const state_info_t *> batch;
  int64_t batchbytes = 0;
  auto fetch = [&]() {
    if (batch.empty() || rc != 0) return;
    std::vector<const char *> paths(batch.size() + 1, nullptr);
    rc = download_restore_batch_to_cache(d, paths.data(), batch.data(), static_cast<int>(batch.size()), nullptr,
                                         nullptr, sub);
    // A batch can succeed as a call and still leave single paths null; each of those counts as a
    // failed item.
    for (size_t j = 0; rc == 0 && j < batch.size(); j++) failed += paths[j] == nullptr;
    apr_pool_clear(sub);
    batch.clear();
    batchbytes = 0;
  };
  for (int i = 0; i < n && rc == 0; i++) {
    const state_info_t *r = &rows[static_cast<size_t>(i)];
    if (r->size >= large) {
      const char *path = nullptr;
      rc = download_restore_to_cache(d, &path, r, nullptr, nullptr, sub);
      apr_pool_clear(sub);
      continue;
    }
    // The same rule as for uploads, but measured against the download limit.
    if (batch.size() == TASKS_BATCH_SMALL || batchbytes + r->size >= 2 * large) fetch();
    batch.push_back(r);
    batchbytes += r->size;
  }
  fetch();
  curl_easy_cleanup(curl);
  // When the call itself failed, the count may be 0 although nothing usable arrived. No timing
  // line is printed in either case.
  if (rc != 0 || failed) {
    fprintf(stderr, "download failed (%d items)\n", failed);
    return 1;
  }
  xfer_print(static_cast<size_t>(n), bytes, start);
  return 0;
}

int probe_xfer_bench(int argc, const char *const *argv, apr_pool_t *mp) {
  // The word and the exact argument count must both match, so at most one of the two can be true.
  const bool up = argc == 3 && !strcmp(argv[0], "up");
  const bool down = argc == 2 && !strcmp(argv[0], "down");
  if (!up && !down) return probe_usage("xfer-bench");
  if (probe_upload_start() != 0) return 1;
  return up ? xfer_up(argv[1], argv[2], mp) : xfer_down(argv[1], mp);
}
PROBE_COMMAND("xfer-bench", "up DIR MANIFEST | down MANIFEST", probe_xfer_bench);

}  // namespace
