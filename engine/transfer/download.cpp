// Downloads into the cache folder: the single-file road (ranged fetch with
// resume, decryption from the file) and the batched road (one downloadmulti
// request, decryption from memory).
#include "transfer/download.h"

#include <apr_atomic.h>
#include <apr_strings.h>
#include <cjson/cJSON.h>
#include <strings.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/log.h"
#include "base/path.h"
#include "base/util.h"
#include "crypto/encrypt.h"
#include "crypto/keycache.h"
#include "net/api.h"
#include "net/net_fetch.h"
#include "pipeline/filters.h"
#include "pipeline/pipeline.h"
#include "status/throttle.h"

// Numbers the temporary files of download_decrypt_from_buf. It is raised only with an APR atomic,
// so threads decrypting at the same time in one process get different numbers.
volatile uint32_t DOWNLOAD_COUNTER = 0;
// Replaceable hooks; a null disk_space means the volume is asked through util_disk_space.
download_seam_t DOWNLOAD_SEAM = {nullptr};

// The empty entry of the slot vector.
static void *const DOWNLOAD_NO_SLOT = reinterpret_cast<void *>(-1);

// Counted bytes of one thumbnail in a batch's reply buffer.
#define DOWNLOAD_THUMB1_MAX 300000
#define DOWNLOAD_THUMB2_MAX 2000000

// Accepts 64 to 128 characters, both ends included, from letters, digits, underscore and hyphen. A
// null key counts as length 0 and is refused. None of these characters needs escaping in a URL or
// a JSON string, which is why the callers may paste an accepted key straight into a request.
int download_cachekey_ok(const char *key) {
  size_t n = key ? strlen(key) : 0;
  if (n < 64 || n > 128) return 0;
  for (size_t i = 0; i < n; i++) {
    char c = key[i];
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '-'))
      return 0;
  }
  return 1;
}

// Names in the cache are made from the digest: 40 lower-case hex characters.
static int download_digest_ok(const char *digest) {
  // The length and the span must both be 40: the span alone would accept a longer string whose
  // tail holds a slash. Upper-case hex is refused here, although download_want_ok accepts it.
  return digest && strlen(digest) == 40 && strspn(digest, "0123456789abcdef") == 40;
}

// Returns 1 for a row whose digest or cache key is unusable, and logs which one. The single-file,
// streamed and thumbnail downloads call it before they build a URL; a batch tests the key of each
// row itself, so that one bad key does not stop the others.
static int download_check_row(const state_info_t *ri) {
  const char *key = SI_GET(ri, cachekey), *digest = SI_GET(ri, digest);
  if (!download_digest_ok(digest)) {
    LOG("digest '%s' of id %lld is not a sha1 digest", digest ? digest : "(null)", static_cast<long long>(ri->id));
    return 1;
  }
  if (!download_cachekey_ok(key)) {
    LOG("cache key of id %lld is not a cache key (%d characters; 64 to 128 of [0-9A-Za-z_-] wanted)",
        static_cast<long long>(ri->id), key ? static_cast<int>(strlen(key)) : -1);
    return 1;
  }
  return 0;
}

// Refuses a download that would leave less than the margin free on the sync
// folder's volume; a volume that cannot be asked is not refused. A download
// takes twice its size (the blob, then its plain copy); the ondisk bytes of
// a partial blob left by an earlier attempt are already taken and are not
// asked for again.
static int download_check_space(download_t *d, int64_t size, int64_t ondisk, apr_pool_t *mp) {
  // The partial blob is clamped to 0..size before it is subtracted. For example, a size of
  // 10,000,000 with 4,000,000 already on disk wants 16,000,000 plus the margin, and a partial blob
  // larger than size still leaves one full size to ask for.
  int64_t avail = 0, want = 2 * size - (ondisk < 0 ? 0 : ondisk > size ? size : ondisk) + DOWNLOAD_SPACE_MARGIN;
  int ok = DOWNLOAD_SEAM.disk_space ? DOWNLOAD_SEAM.disk_space(d->defaults->sharedfolder, &avail)
                                    : util_disk_space(d->defaults->sharedfolder, &avail, nullptr, mp);
  if (ok == 0 && avail < want) {
    LOG("low diskspace, want %lld avail %lld", static_cast<long long>(want), static_cast<long long>(avail));
    return 1;
  }
  return 0;
}

// The struct comes zeroed from mp and keeps the pointers it is given, so defaults, state, curl and
// mtx must outlive it. A null mtx is allowed and means decryption without a lock. The caller's
// pointer is set only once the cache has been created.
int download_create(download_t **d, global_options_t *defaults, state_t *state, CURL *curl, apr_thread_mutex_t *mtx,
                    apr_pool_t *mp) {
  int rv = 1;
  download_t *n = nullptr;
  CHECK_PTR(n = static_cast<download_t *>(apr_pcalloc(mp, sizeof(download_t))));
  n->defaults = defaults;
  n->state = state;
  n->curl = curl;
  n->mtx = mtx;
  CHECK_RC(cache_create(&n->cache, defaults, mp));
  *d = n;
  rv = 0;
exit:
  return rv;
}

// APR times are in microseconds, so dividing by 1000 gives milliseconds.
static double download_ms_since(apr_time_t start) { return static_cast<double>(apr_time_now() - start) / 1000.0; }

// Looks for the content in the cache by digest, then among the offline copies by id, and goes to
// the network only when both miss. The path handed back can therefore lie in the cache or in the
// offline folder.
int download_restore_to_cache(download_t *d, const char **path, const state_info_t *ri,
                              download_progress_fn_t progfunc, void *progdata, apr_pool_t *mp) {
  int rv = 1, r = 0;
  int32_t candel = 0;
  apr_time_t start = apr_time_now();
  const char *cachepath = nullptr, *offlinepath = nullptr, *digest = SI_GET(ri, digest);
  int64_t offlinemtime = 0;
  CHECK_RC(cache_locate(d->cache, &cachepath, &candel, digest, mp));
  // The modification time counts only when the cache holds the digest as well. An offline copy
  // that is the sole hit is used whatever its age.
  CHECK_RC(cache_offline_locate(d->cache, &offlinepath, &offlinemtime, SI_GET(ri, id), mp));
  if (cachepath) {
    LOG_IF(VERBOSE_STATE, "found '%s' in cache at `%s`", digest, cachepath);
    *path = cachepath;
    if (offlinepath) {
      // An offline copy within a second of the remote time wins; a stale
      // one gives way to the cache's file.
      int64_t diff = offlinemtime - SI_GET(ri, mtime);
      // Times are in microseconds: a difference of 500000 keeps the offline copy, while -2000000
      // replaces its path. The digest was found in the cache a moment ago, so the call normally
      // gets its path from there without a download, and no progress function is passed.
      if (diff > 999999 || diff <= -1000000) download_restore_to_offline(d, &offlinepath, ri, nullptr, nullptr, mp);
      *path = offlinepath;
    }
  } else if (offlinepath) {
    *path = offlinepath;
  } else {
    LOG_IF(VERBOSE_STATE, "did not find %s in cache", digest);
    r = download_restore_to_cache_from_net(d, path, ri, progfunc, progdata, mp);
    // The code is handed on as it is, so a caller can tell DOWNLOAD_AUTH_FAILED and
    // DOWNLOAD_DIGEST_MISMATCH from the plain failure 1.
    if (r != 0) {
      rv = r;
      goto exit;
    }
  }
  LOG_IF(VERBOSE_STATE, "download took %0.3fms", download_ms_since(start));
  rv = 0;
exit:
  return rv;
}

// Takes the path from the cache or else from the network and does not look at offline copies. That
// is what lets download_restore_to_cache use it to replace a stale one.
int download_restore_to_offline(download_t *d, const char **path, const state_info_t *ri,
                                download_progress_fn_t progfunc, void *progdata, apr_pool_t *mp) {
  int rv = 1, r = 0;
  int32_t candel = 0;
  apr_time_t start = apr_time_now();
  const char *digest = SI_GET(ri, digest);
  CHECK_RC(cache_locate(d->cache, path, &candel, digest, mp));
  if (*path) {
    LOG_IF(VERBOSE_STATE, "found '%s' in cache at `%s`", digest, *path);
  } else {
    LOG_IF(VERBOSE_STATE, "did not find %s in cache", digest);
    r = download_restore_to_cache_from_net(d, path, ri, progfunc, progdata, mp);
    if (r != 0) {
      rv = r;
      goto exit;
    }
  }
  LOG_IF(VERBOSE_STATE, "download took %0.3fms", download_ms_since(start));
  rv = 0;
exit:
  return rv;
}

// Works in two steps: the encrypted blob goes to the blobs folder, then its plain copy to the
// restored folder under the digest. A failed fetch keeps the blob so that the next attempt can
// resume, while a failed decryption deletes it, because resuming a complete but bad blob would
// fetch nothing new.
int download_restore_to_cache_from_net(download_t *d, const char **path, const state_info_t *ri,
                                       download_progress_fn_t progfunc, void *progdata, apr_pool_t *mp) {
  int rv = 1, r = 0;
  const char *cachedir = nullptr, *cryptfile = nullptr, *plainfile = nullptr;
  bool locked = false;
  // The digest names the restored file: nothing else may become a path.
  if (!download_digest_ok(SI_GET(ri, digest))) {
    LOG("digest '%s' of id %lld is not a sha1 digest", ri->digest ? ri->digest : "(null)",
        static_cast<long long>(ri->id));
    goto exit;
  }
  CHECK_RC(path_cachedir(&cachedir, d->defaults, mp));
  // The blob id is part of the name, as in blobs/7.42 for id 7 and blob 42. A row that has moved
  // on to another blob thus never resumes from the bytes of the old one.
  CHECK_PTR(cryptfile = apr_psprintf(mp, "%s/blobs/%" APR_INT64_T_FMT ".%" APR_INT64_T_FMT, cachedir,
                                     static_cast<apr_int64_t>(SI_GET(ri, id)), static_cast<apr_int64_t>(SI_GET(ri, blobid))));
  CHECK_PTR(plainfile = apr_psprintf(mp, "%s/restored/%s", cachedir, SI_GET(ri, digest)));
  if (download_fetch(d, cryptfile, ri, progfunc, progdata, mp) != 0) {
    // The partial blob stays for the next attempt.
    util_file_remove(plainfile, mp);
    goto exit;
  }
  // The lock is taken after the fetch, so a slow transfer does not hold it; it covers the
  // decryption and the clean-up, and is released at exit on success and failure alike.
  if (d->mtx) {
    CHECK_APR(apr_thread_mutex_lock(d->mtx));
    locked = true;
  }
  r = download_decrypt_from_file(d, cryptfile, plainfile, ri, 1, mp);
  if (r != 0) {
    // A blob that does not decrypt, or not to the row's content, is
    // fetched again from its first byte.
    util_file_remove(cryptfile, mp);
    if (r != DOWNLOAD_DIGEST_MISMATCH) LOG("decrypt `%s` `%s` failed", SI_GET(ri, label), cryptfile);
    util_file_remove(plainfile, mp);
    rv = r;
    goto exit;
  }
  util_file_remove(cryptfile, mp);
  CHECK_PTR(*path = apr_pstrdup(mp, plainfile));
  rv = 0;
exit:
  if (locked) apr_thread_mutex_unlock(d->mtx);
  return rv;
}

// Appends what is missing of the blob to savefile, starting from whatever an earlier attempt left
// there. On failure the file stays in place for the next call.
int download_fetch(download_t *d, const char *savefile, const state_info_t *ri, download_progress_fn_t progfunc,
                   void *progdata, apr_pool_t *mp) {
  int rv = 1;
  download_progctx_t progctx;
  const char *dir = nullptr, *base = nullptr, *url = nullptr;
  apr_file_t *f = nullptr;
  apr_finfo_t fi;
  // Two sizes are in play: size feeds the space check and the progress figures, blobsize decides
  // which bytes are requested.
  int64_t offset = 0, rest = 0, rem = 0, size = SI_GET(ri, size), blobsize = SI_GET(ri, blobsize);
  memset(&progctx, 0, sizeof progctx);
  progctx.progfunc = progfunc;
  progctx.progdata = progdata;
  progctx.total = progctx.divisor = static_cast<double>(size);

  CHECK_RC(download_check_row(ri));
  // Only whole packets of a partial blob are kept (see below).
  CHECK_RC(download_check_space(
      d, size, apr_stat(&fi, savefile, APR_FINFO_SIZE, mp) == APR_SUCCESS ? fi.size - fi.size % NET_FETCH_PACKET : 0,
      mp));
  CHECK_RC(util_dirname(&dir, savefile, mp));
  CHECK_RC(util_private_mkdir(dir, mp));
  // Opened without truncation, so a partial blob survives, and in append mode, so each reply lands
  // at the end of the file.
  CHECK_RC(util_file_open(&f, savefile,
                          APR_FOPEN_WRITE | APR_FOPEN_CREATE | APR_FOPEN_APPEND | APR_FOPEN_BINARY | APR_FOPEN_BUFFERED,
                          UTIL_PRIVATE_FILE_PERMS, mp));
  CHECK_APR(apr_file_info_get(&fi, APR_FINFO_SIZE, f));
  // A blob left by an earlier run resumes at a packet boundary.
  rem = fi.size % NET_FETCH_PACKET;
  // Were a packet 4096 bytes, a file of 10000 would lose 1808 bytes and resume at 8192.
  if (rem != 0) {
    LOG("cache file with invalid size, remove %d bytes", static_cast<int>(rem));
    CHECK_APR(apr_file_trunc(f, fi.size - rem));
    // The size is read again because the offset of the first request is taken from it.
    CHECK_APR(apr_file_info_get(&fi, APR_FINFO_SIZE, f));
    if (fi.size % NET_FETCH_PACKET != 0) {
      LOG("file `%s` did not truncate properly", savefile);
      goto exit;
    }
  }
  CHECK_RC(util_api_url(&base, "download", d->defaults, mp));
  offset = fi.size;
  // With the file already at blobsize or beyond, rest is zero or negative, no request is made, and
  // the decryption decides whether the blob is good.
  rest = blobsize - offset;
  while (rest > 0) {
    uint64_t growth = 0;
    int r = 0;
    // The byte count the progress function receives starts again with each request, so the bytes
    // already on disk and the start time are set anew each time round.
    progctx.base = static_cast<double>(offset);
    progctx.start = apr_time_now();
    // At its real length: a cut URL would ask for another range.
    CHECK_PTR(url = apr_psprintf(mp, "%s&piece_id=%s&offset=%.0f&length=%.0f", base, SI_GET(ri, cachekey),
                                 static_cast<double>(offset), static_cast<double>(rest)));
    // The share already on disk, for the log only: the library never writes
    // to the process's standard output.
    LOG_IF(VERBOSE_RESTORE, "download of id %lld at %.0f%%", static_cast<long long>(SI_GET(ri, id)),
           100.0 * static_cast<double>(offset) / static_cast<double>(offset + rest));
    // Within one fetch every reply is kept whole, whatever its length: the
    // next request asks from the file's end.
    r = net_append_to_file_w_flags(d->curl, d->defaults, url, f, NET_APPEND_NOCUT, download_progfunc_wrap, &progctx,
                                   &growth, mp);
    // Leaving here closes the file but does not delete it; the bytes that arrived are the starting
    // point of the next attempt.
    if (r != 0) {
      long status = 0;
      if (d->curl) curl_easy_getinfo(d->curl, CURLINFO_RESPONSE_CODE, &status);
      if (status == 509)
        LOG("the service refused the download of id %lld: the account's monthly transfer cap is reached (509)",
            static_cast<long long>(SI_GET(ri, id)));
      LOG("download of id %lld stopped at %lld of %lld bytes (0x%x)", static_cast<long long>(SI_GET(ri, id)),
          static_cast<long long>(offset), static_cast<long long>(blobsize), r);
      goto exit;
    }
    // The sum of offset and rest stays equal to blobsize. With a blobsize of 10000 and an offset
    // of 4096, 5904 bytes are asked for; if 4000 arrive, the next request starts at 8096 and asks
    // for 1904.
    offset += static_cast<int64_t>(growth);
    rest -= static_cast<int64_t>(growth);
  }
  {
    // The file is buffered, so closing it can still fail while writing the last bytes, and that
    // must fail the fetch. The handle is cleared before the status is checked, otherwise the exit
    // path would close it a second time.
    apr_status_t st = apr_file_close(f);
    f = nullptr;
    CHECK_APR(st);
  }
  rv = 0;
exit:
  if (f) apr_file_close(f);
  return rv;
}

// Turns the byte count of one request into progress for the whole download and returns the
// caller's verdict unchanged, or 0 when there is no progress function. For a batch the base stays
// 0 and the total is the size of the reply buffer.
int download_progfunc_wrap(void *p, double, double dlnow, double ultotal, double) {
  download_progctx_t *c = static_cast<download_progctx_t *>(p);
  // An upload total of -1 marks the closing call: it reports the full total with no time left, and
  // is the only case that gets past the 99% cap below.
  if (ultotal == -1) return c->progfunc ? c->progfunc(c->progdata, c->total, c->total, c->speed, 0) : 0;
  // An empty file has a total of 0, which must not become a divisor.
  double divisor = c->divisor != 0 ? c->divisor : 1.0;
  double g = (c->base + dlnow) / divisor;
  // Whole milliseconds, by integer division of microseconds.
  double elapsed = static_cast<double>((apr_time_now() - c->start) / 1000);
  // Never 100% while bytes still flow.
  if (g > 0.99 || g < 0) g = 0.99;
  // Speed and remaining time are left at their previous values until the request has run for more
  // than 100 ms and brought more than 20000 bytes, since earlier figures would jump about.
  if (elapsed > 100 && dlnow > 20000) {
    // Remaining bytes over bytes per second. With a divisor of 1000000, a base of 200000 and
    // 300000 bytes received in 3000 ms, g is 0.5, the speed is 100000 bytes per second and the
    // remaining time is 5 seconds.
    c->eta = divisor * (1 - g) * elapsed / 1000 / dlnow;
    c->speed = dlnow / (elapsed / 1000);
  }
  tasks_throttle_if_speed_too_fast(2);
  return c->progfunc ? c->progfunc(c->progdata, c->total, c->total * g, c->speed, c->eta) : 0;
}

// The share key, then the row's data key, as the GCM filters take it.
static int download_datakey(download_t *d, const state_info_t *ri, const char **datakey, apr_pool_t *mp) {
  opt_keys_t keys;
  int rv = 1;
  const char *sharekey = nullptr;
  CHECK_RC(opt_copy_keys(&keys, d->defaults));
  // The private key opens the share key, and the share key opens the data key, so the two calls
  // cannot change places.
  CHECK_RC(keycache_decrypt_sharekey(&sharekey, SI_GET(ri, sharekey), keys.privkey, mp));
  CHECK_RC(util_decrypt_datakey(datakey, SI_GET(ri, datakey), sharekey, mp));
  rv = 0;
exit:
  return rv;
}

// After a failed decryption: the tag failure of this decryption is a result
// of its own, so the task engine can pause the item instead of forgetting it.
static int download_decrypt_failed(const gcmdec_ctx_t *decctx, const state_info_t *ri) {
  // Any failure other than the tag check, such as a read or write error, stays the plain 1.
  if (!gcmdec_auth_failed(decctx)) return 1;
  LOG("authentication failed for blob of id %lld (remote row kept)", static_cast<long long>(ri->id));
  return DOWNLOAD_AUTH_FAILED;
}

// The row's digest as the check after a decryption takes it: 40 hex digits.
static int download_want_ok(const state_info_t *ri) {
  // Upper-case digits pass because the later comparison ignores case. The check runs before any
  // key is opened or file created, so an unusable digest costs no decryption.
  const char *want = SI_GET(ri, digest);
  if (want && strlen(want) == 40 && strspn(want, "0123456789abcdefABCDEF") == 40) return 1;
  LOG("%s is not a sha1 (hex) digest", want ? want : "(null)");
  return 0;
}

// After a whole decryption: whether the content is the row's. A content
// that is not is the one line its attempt logs: the transfer fails, the
// queue tries it again later, and nothing of it is placed.
static int download_digest_matches(sha1_ctx_t *shactx, const state_info_t *ri) {
  // The digest is complete only after pipeline_conv has returned successfully; both callers ask
  // for it after that point.
  const char *want = SI_GET(ri, digest), *got = sha1_get_digest(shactx);
  if (strcasecmp(want, got) == 0) return 1;
  LOG("content of `%s` (id %lld) does not match its digest (want %s got %s): nothing placed, tried again later",
      SI_GET(ri, label) ? SI_GET(ri, label) : "", static_cast<long long>(ri->id), want, got);
  return 0;
}

// Streams the blob through decryption and hashing into a temporary file, which takes the name
// plainfile only when everything has succeeded. The encrypted file is left to the caller, as is
// any older file at plainfile. Returns 0, 1, DOWNLOAD_AUTH_FAILED or DOWNLOAD_DIGEST_MISMATCH.
int download_decrypt_from_file(download_t *d, const char *cryptfile, const char *plainfile, const state_info_t *ri,
                               int checkdigest, apr_pool_t *mp) {
  int rv = 1;
  apr_time_t start = apr_time_now();
  const char *tmpfile = nullptr, *datakey = nullptr;
  pipeline_t *pl = nullptr;
  file_read_ctx_t *rctx = nullptr;
  gcmdec_ctx_t *decctx = nullptr;
  sha1_ctx_t *shactx = nullptr;
  file_write_ctx_t *wctx = nullptr;
  char dummy[16];
  int32_t dummylen = sizeof dummy;
  int mismatch = 0;
  log_set_errcode(0, 0, 0);
  // The temporary file sits beside its target, so the final rename stays within one folder.
  CHECK_PTR(tmpfile = apr_psprintf(mp, "%s.%.0f.tmp", plainfile, static_cast<double>(apr_time_now())));
  if (checkdigest && !download_want_ok(ri)) goto exit;
  CHECK_RC(download_datakey(d, ri, &datakey, mp));
  CHECK_RC(file_read_ctx_init_w_ratelimit(&rctx, cryptfile, 0, 0, -1, DOWNLOAD_RATE_THRESHOLD, DOWNLOAD_RATE_LIMIT,
                                          mp));
  CHECK_RC(gcmdec_ctx_init(&decctx, 0, 0, datakey, mp));
  CHECK_RC(sha1_ctx_init(&shactx, nullptr, mp));
  CHECK_RC(file_write_ctx_init(&wctx, tmpfile, 0, mp));
  CHECK_RC(pipeline_create(&pl, mp));
  PL_PUSH(pl, file_read, rctx, 1);
  PL_PUSH(pl, gcmdec, decctx, 1);
  // The last argument decides whether the filter joins the pipeline; thumbnails pass 0 because the
  // row's digest does not describe them.
  PL_PUSH(pl, sha1, shactx, checkdigest);
  PL_PUSH(pl, file_write, wctx, 1);
  // The data comes from the file_read filter, so the one-byte input carries no content. The output
  // ends in file_write, which is why a tiny dummy buffer is enough.
  CHECK_RC(pipeline_conv(pl, "x", 1, dummy, &dummylen));
  // A pipeline that has run to its end must not be aborted. Clearing the pointer keeps the exit
  // path away from it when a later step, such as the digest check or the rename, fails.
  pl = nullptr;
  if (checkdigest && !download_digest_matches(shactx, ri)) {
    mismatch = 1;
    goto exit;
  }
  // The time is set before the rename, so the file does not appear under its final name with the
  // wrong one. The result is not checked: a wrong time does not fail the restore.
  apr_file_mtime_set(tmpfile, SI_GET(ri, mtime), mp);
  CHECK_RC(util_rename(tmpfile, plainfile, mp));
  LOG_IF(VERBOSE_STATE, "decrypt took %0.3fms", download_ms_since(start));
  rv = 0;
exit:
  // A digest mismatch is asked about first, since it means that the decryption itself went
  // through. Without a decryption context the failure came earlier and rv stays 1.
  if (rv != 0) {
    if (pl) pipeline_abort(pl);
    if (tmpfile) util_file_remove(tmpfile, mp);
    if (mismatch)
      rv = DOWNLOAD_DIGEST_MISMATCH;
    else if (decctx)
      rv = download_decrypt_failed(decctx, ri);
  }
  return rv;
}

// ---------------------------------------------------------------------------
// Batches

// The wire name and counted bytes of a blob kind; null for an unknown kind.
static const char *download_kind(int64_t blobtype, int64_t size, int64_t *counted) {
  // Thumbnails have no size of their own in the row, so the file's size is used up to a cap: a
  // 4000000-byte file counts 300000 bytes for btTHUMB1 and 2000000 for btTHUMB2. A negative size
  // passes through and is raised to 0 by the caller.
  switch (blobtype) {
    case SI_BTYPE_FILE: *counted = size; return "btFILE";
    case SI_BTYPE_THUMB1: *counted = size < DOWNLOAD_THUMB1_MAX ? size : DOWNLOAD_THUMB1_MAX; return "btTHUMB1";
    case SI_BTYPE_THUMB2: *counted = size < DOWNLOAD_THUMB2_MAX ? size : DOWNLOAD_THUMB2_MAX; return "btTHUMB2";
    default: return nullptr;
  }
}

// A footer number: its whole value, or -2 when it is not a usable number.
static int64_t download_footer_num(const cJSON *n) {
  // The limits keep the cast to int64_t defined and let the caller add two such numbers without
  // overflow. A fraction is cut toward zero, so 12.7 gives 12. A missing array item arrives as
  // null and also yields -2.
  if (!cJSON_IsNumber(n) || !std::isfinite(n->valuedouble) || n->valuedouble < -1e15 || n->valuedouble > 1e15)
    return -2;
  return static_cast<int64_t>(n->valuedouble);
}

// The end of the reply holds a JSON array with one offset and length pair for each non-null row,
// in row order. The slots are filled with pointers into reply itself, nothing is copied, so the
// buffer must live as long as vec is used. A wrong pair count fails the whole batch.
int download_read_footer(struct iovec *vec, const state_info_t *const *rinfos, int numfiles, char *reply,
                         int64_t replylen, const char *body) {
  int rv = 1, expected = 0, k = 0;
  cJSON *footer = nullptr;
  const char *text = nullptr;
  for (int i = 0; i < numfiles; i++)
    if (rinfos[i]) expected++;
  if (replylen < DOWNLOAD_FOOTER_LEN) {
    LOG("expected at least a 4K footer");
    goto exit;
  }
  text = reply + replylen - DOWNLOAD_FOOTER_LEN;
  // The footer is not null-terminated, so the parse is bounded by length; the final 0 lets it
  // accept padding after the array.
  footer = cJSON_ParseWithLengthOpts(text, DOWNLOAD_FOOTER_LEN, nullptr, 0);
  if (!footer || !cJSON_IsArray(footer) || cJSON_GetArraySize(footer) != expected) {
    std::string shown(text, strnlen(text, DOWNLOAD_FOOTER_LEN));
    // Drops the padding from the logged text. For a footer of nothing but spaces the search
    // returns npos, which plus 1 wraps to 0 and erases the whole string.
    shown.erase(shown.find_last_not_of(' ') + 1);
    LOG("bad footer '%s' (expected %d pairs) (input %s)", shown.c_str(), expected, body ? body : "");
    goto exit;
  }
  // i walks the rows and k the footer, and they drift apart at null rows. For rows A, null, C and
  // the footer [[0,100],[100,50]], slot 0 gets 100 bytes at 0, slot 1 stays empty and slot 2 gets
  // 50 bytes at 100.
  for (int i = 0; i < numfiles; i++) {
    vec[i].iov_base = DOWNLOAD_NO_SLOT;
    vec[i].iov_len = 0;
    if (!rinfos[i]) continue;
    const cJSON *pair = cJSON_GetArrayItem(footer, k);
    int64_t off = download_footer_num(cJSON_GetArrayItem(pair, 0));
    int64_t len = download_footer_num(cJSON_GetArrayItem(pair, 1));
    // A pair that points outside the reply costs only its own row. k still moves on, so the pairs
    // after it keep matching their rows.
    if (off < 0 || len < 0 || off + len > replylen) {
      LOG("bad offset/length %lld/%lld for item #%d", static_cast<long long>(off), static_cast<long long>(len), k);
    } else {
      vec[i].iov_base = reply + off;
      vec[i].iov_len = static_cast<size_t>(len);
    }
    k++;
  }
  rv = 0;
exit:
  cJSON_Delete(footer);
  return rv;
}

// Requests the blobs of all non-null rows in one post and points vec at the pieces of the reply.
// The reply buffer comes from mp, so vec is valid only while that pool is. Returning 0 does not
// mean that every row has data: each slot must be compared with DOWNLOAD_NO_SLOT.
int download_fetch_batch(download_t *d, struct iovec *vec, int64_t blobtype, const state_info_t *const *rinfos,
                         int numfiles, download_progress_fn_t progf, void *progd, apr_pool_t *mp) {
  int rv = 1, n = 0;
  int64_t sum = 0, outbufsize = 0;
  int32_t outbuflen = 0;
  const char *kind = nullptr, *url = nullptr;
  const state_info_t **asked = nullptr;
  char *outbuf = nullptr;
  std::string body = "{ \"items\" : [  ";
  download_progctx_t progctx;

  // Records which rows really went into the request. The extra element keeps the allocation above
  // zero bytes when numfiles is 0.
  CHECK_PTR(asked = static_cast<const state_info_t **>(
                apr_pcalloc(mp, sizeof(state_info_t *) * static_cast<size_t>(numfiles + 1))));
  for (int i = 0; i < numfiles; i++) {
    int64_t counted = 0;
    if (!rinfos[i]) continue;
    if (!(kind = download_kind(blobtype, SI_GET(rinfos[i], size), &counted))) {
      LOG("unknown blobtype %d", static_cast<int>(blobtype));
      goto exit;
    }
    // A row whose key may not go into the body fails alone, unasked.
    if (!download_cachekey_ok(SI_GET(rinfos[i], cachekey))) {
      LOG("cache key of id %lld is not a cache key (%d characters; 64 to 128 of [0-9A-Za-z_-] wanted)",
          static_cast<long long>(rinfos[i]->id), rinfos[i]->cachekey ? static_cast<int>(strlen(rinfos[i]->cachekey)) : -1);
      continue;
    }
    if (counted < 0) counted = 0;
    sum += counted;
    asked[i] = rinfos[i];
    body += (n ? ",\n" : "");
    body += "{ \"cachekey\":\"";
    // Added without escaping, which holds only because download_cachekey_ok has passed this key.
    body += rinfos[i]->cachekey;
    body += "\", \"blobtype\":\"";
    body += kind;
    body += "\" }";
    n++;
  }
  body += "  ] }";
  // Leaves a tenth and a further million bytes for what the reply carries beyond the counted
  // sizes, the footer included. Two files of 5000000 bytes give a buffer of 12000000.
  outbufsize = sum + sum / 10 + 1000000;
  // The reply length travels as an int32_t, so counted sizes of roughly 1.95 thousand million
  // bytes are the most one batch can take.
  if (outbufsize > INT32_MAX - 1) {
    LOG("a batch of %d items needs a reply buffer of %lld bytes: too large for one request", n,
        static_cast<long long>(outbufsize));
    goto exit;
  }
  CHECK_RC(download_check_space(d, outbufsize, 0, mp));
  // Callers pass zeroed vectors, and a null base is not the empty marker. The slots must be marked
  // before the early return below, or rows that were never requested would look as if they had
  // data.
  for (int i = 0; i < numfiles; i++) {
    vec[i].iov_base = DOWNLOAD_NO_SLOT;
    vec[i].iov_len = 0;
  }
  // Reached when each row was null or had its key refused. It counts as success, and the refused
  // rows show up as empty slots.
  if (n == 0) {
    LOG("nothing to download");
    rv = 0;
    goto exit;
  }
  memset(&progctx, 0, sizeof progctx);
  progctx.progfunc = progf;
  progctx.progdata = progd;
  progctx.total = progctx.divisor = static_cast<double>(outbufsize);
  progctx.start = apr_time_now();
  CHECK_RC(util_api_url(&url, "downloadmulti", d->defaults, mp));
  CHECK_PTR(outbuf = static_cast<char *>(apr_palloc(mp, static_cast<apr_size_t>(outbufsize))));
  // Goes in as the capacity of the buffer and comes back as the length of the reply, which is
  // where the footer is looked for.
  outbuflen = static_cast<int32_t>(outbufsize);
  CHECK_RC(net_post(d->curl, url, body.c_str(), static_cast<int32_t>(body.size()), outbuf, &outbuflen,
                    download_progfunc_wrap, &progctx, mp));
  // The rows asked for are passed, not rinfos: a refused row has no pair in the footer, and
  // counting it would make the whole reply look wrong.
  CHECK_RC(download_read_footer(vec, asked, numfiles, outbuf, outbuflen, body.c_str()));
  rv = 0;
exit:
  return rv;
}

// The in-memory counterpart of download_decrypt_from_file, with the same return codes. The blob is
// fed directly as pipeline input, so there is no file_read filter, and a failure also removes
// whatever stands at plainfile.
int download_decrypt_from_buf(download_t *d, const char *crypttext, int64_t crypttextlen, const char *plainfile,
                              const state_info_t *ri, int checkdigest, apr_pool_t *mp) {
  int rv = 1;
  // Returns the value before the increment, so the first call in a process writes to a name ending
  // in .0.tmp. A counter, unlike the clock, cannot give two threads the same name at the same
  // instant.
  uint32_t unique = apr_atomic_inc32(&DOWNLOAD_COUNTER);
  const char *tmpfile = nullptr, *datakey = nullptr;
  pipeline_t *pl = nullptr;
  gcmdec_ctx_t *decctx = nullptr;
  sha1_ctx_t *shactx = nullptr;
  file_write_ctx_t *wctx = nullptr;
  char dummy[16];
  int32_t dummylen = sizeof dummy;
  int mismatch = 0;
  log_set_errcode(0, 0, 0);
  CHECK_PTR(tmpfile = apr_psprintf(mp, "%s.%" APR_UINT64_T_FMT ".tmp", plainfile, static_cast<apr_uint64_t>(unique)));
  // pipeline_conv takes its input length as an int32_t, so a longer blob must be stopped before
  // the cast.
  if (crypttextlen < 0 || crypttextlen > INT32_MAX) {
    LOG("blob of %lld bytes for `%s`", static_cast<long long>(crypttextlen), plainfile);
    goto exit;
  }
  if (checkdigest && !download_want_ok(ri)) goto exit;
  CHECK_RC(download_datakey(d, ri, &datakey, mp));
  CHECK_RC(gcmdec_ctx_init(&decctx, 0, 0, datakey, mp));
  CHECK_RC(sha1_ctx_init(&shactx, nullptr, mp));
  CHECK_RC(file_write_ctx_init(&wctx, tmpfile, 0, mp));
  CHECK_RC(pipeline_create(&pl, mp));
  PL_PUSH(pl, gcmdec, decctx, 1);
  PL_PUSH(pl, sha1, shactx, checkdigest);
  PL_PUSH(pl, file_write, wctx, 1);
  CHECK_RC(pipeline_conv(pl, crypttext, static_cast<int32_t>(crypttextlen), dummy, &dummylen));
  // As on the file road, a finished pipeline is taken out of reach of the abort at exit.
  pl = nullptr;
  if (checkdigest && !download_digest_matches(shactx, ri)) {
    mismatch = 1;
    goto exit;
  }
  apr_file_mtime_set(tmpfile, SI_GET(ri, mtime), mp);
  CHECK_RC(util_rename(tmpfile, plainfile, mp));
  rv = 0;
exit:
  if (rv != 0) {
    if (pl) pipeline_abort(pl);
    if (tmpfile) util_file_remove(tmpfile, mp);
    util_file_remove(plainfile, mp);
    if (mismatch)
      rv = DOWNLOAD_DIGEST_MISMATCH;
    else if (decctx)
      rv = download_decrypt_failed(decctx, ri);
  }
  return rv;
}

// Fills paths with the location of each file, from the cache or freshly decrypted. Returning 0
// means that the batch was worked through, not that each file is there: a row that failed leaves a
// null path, and callers must test for it.
int download_restore_batch_to_cache(download_t *d, const char **paths, const state_info_t *const *infos, int numfiles,
                                    download_progress_fn_t progf, void *progd, apr_pool_t *mp) {
  int rv = 1;
  const state_info_t **rinfos = nullptr;
  struct iovec *vec = nullptr;
  apr_pool_t *submp = nullptr;
  CHECK_PTR(rinfos = static_cast<const state_info_t **>(
                apr_pcalloc(mp, sizeof(state_info_t *) * static_cast<size_t>(numfiles + 1))));
  for (int i = 0; i < numfiles; i++) {
    const char *path = nullptr;
    int32_t candel = 0;
    CHECK_RC(cache_locate(d->cache, &path, &candel, SI_GET(infos[i], digest), mp));
    paths[i] = path;
    // A cached row becomes null here, which takes it out of the request and out of the loop below
    // while the indexes of paths, infos and vec stay aligned.
    rinfos[i] = path ? nullptr : infos[i];
  }
  CHECK_PTR(vec = static_cast<struct iovec *>(apr_pcalloc(mp, sizeof(struct iovec) * static_cast<size_t>(numfiles + 1))));
  CHECK_RC(download_fetch_batch(d, vec, SI_BTYPE_FILE, rinfos, numfiles, progf, progd, mp));
  // Holds the working memory of one decryption and is cleared after each, so a long batch does not
  // pile it up in mp. The result paths are made in mp because they must outlive the clearing.
  CHECK_APR(apr_pool_create(&submp, mp));
  for (int i = 0; i < numfiles; i++) {
    const char *path = nullptr;
    if (!rinfos[i]) continue;
    CHECK_RC(cache_restoredfile(d->cache, &path, SI_GET(rinfos[i], digest), mp));
    if (vec[i].iov_base == DOWNLOAD_NO_SLOT) {
      LOG("unexpected negative iov_base for slot %d", i);
      continue;
    }
    int r = download_decrypt_from_buf(d, static_cast<const char *>(vec[i].iov_base),
                                      static_cast<int64_t>(vec[i].iov_len), path, rinfos[i], 1, submp);
    if (r == 0)
      paths[i] = path;
    else if (r != DOWNLOAD_DIGEST_MISMATCH)  // that one logged its own line
      LOG("decrypt slot %d failed", i);
    apr_pool_clear(submp);
  }
  rv = 0;
exit:
  if (submp) apr_pool_destroy(submp);
  return rv;
}

// Writes each thumbnail to the path the caller chose for that row. The return value covers the
// request as a whole; a single thumbnail that fails to decrypt is only logged, and no file is left
// at its path.
int download_restore_thumbs_to_paths(download_t *d, int64_t thumbtype, const char *const *paths,
                                     const state_info_t *const *rinfos, int numfiles, download_progress_fn_t progf,
                                     void *progd, apr_pool_t *mp) {
  int rv = 1;
  struct iovec *vec = nullptr;
  apr_pool_t *submp = nullptr;
  CHECK_PTR(vec = static_cast<struct iovec *>(apr_pcalloc(mp, sizeof(struct iovec) * static_cast<size_t>(numfiles + 1))));
  CHECK_RC(download_fetch_batch(d, vec, thumbtype, rinfos, numfiles, progf, progd, mp));
  CHECK_APR(apr_pool_create(&submp, mp));
  for (int i = 0; i < numfiles; i++) {
    if (!rinfos[i]) continue;
    if (vec[i].iov_base == DOWNLOAD_NO_SLOT) {
      LOG("unexpected negative iov_base for slot %d", i);
      continue;
    }
    // The row's digest is the file's, not the thumbnail's: not checked.
    if (download_decrypt_from_buf(d, static_cast<const char *>(vec[i].iov_base), static_cast<int64_t>(vec[i].iov_len),
                                  paths[i], rinfos[i], 0, submp) != 0)
      LOG("decrypt slot %d failed", i);
    apr_pool_clear(submp);
  }
  rv = 0;
exit:
  if (submp) apr_pool_destroy(submp);
  return rv;
}

// ---------------------------------------------------------------------------
// Offline copies, streamed downloads, single thumbnails

int download_check_offline(download_t *d, const char **path, int64_t *filemtime, int64_t syncid, apr_pool_t *mp) {
  return cache_offline_locate(d->cache, path, filemtime, syncid, mp);
}

// When there is no offline copy the call still returns 0 and leaves the caller's path untouched,
// so the caller has to set it to null beforehand to notice.
int download_get_offline(download_t *d, const char **path, const state_info_t *ri, apr_pool_t *mp) {
  int rv = 1;
  const char *offlinepath = nullptr;
  int64_t offlinemtime = 0;
  CHECK_RC(cache_offline_locate(d->cache, &offlinepath, &offlinemtime, SI_GET(ri, id), mp));
  if (offlinepath) *path = offlinepath;
  rv = 0;
exit:
  return rv;
}

// Empties the folder of one id below offline and then removes the folder itself, since a folder
// must be empty to go. If it cannot be opened, the removal is still tried and settles the result.
int download_removeoffline(download_t *d, int64_t syncid, apr_pool_t *mp) {
  int rv = 1;
  const char *cachedir = nullptr, *offlinedir = nullptr, *rmfiledir = nullptr;
  apr_dir_t *dir = nullptr;
  CHECK_RC(path_cachedir(&cachedir, d->defaults, mp));
  CHECK_RC(util_concat_path(&offlinedir, cachedir, "offline", mp));
  CHECK_PTR(rmfiledir = apr_psprintf(mp, "%s/%" APR_INT64_T_FMT, offlinedir, static_cast<apr_int64_t>(syncid)));
  // Entries that cannot go are left to the folder's own removal, which
  // decides the result.
  if (apr_dir_open(&dir, rmfiledir, mp) == APR_SUCCESS) {
    apr_finfo_t fi;
    apr_status_t st;
    // APR_INCOMPLETE means that an entry was read but some of its details were not available; the
    // name is all that is needed here, so the loop goes on.
    while ((st = apr_dir_read(&fi, APR_FINFO_NAME, dir)) == APR_SUCCESS || st == APR_INCOMPLETE) {
      if (strcmp(fi.name, ".") == 0 || strcmp(fi.name, "..") == 0) continue;
      util_file_remove(apr_pstrcat(mp, rmfiledir, "/", fi.name, nullptr), mp);
    }
    apr_dir_close(dir);
  }
  if (util_dir_remove(rmfiledir, mp) != 0) {
    LOG("failed to remove %s offlinefile.", rmfiledir);
    goto exit;
  }
  rv = 0;
exit:
  return rv;
}

// The row's datakey as the plain key the streamed downloads take: an
// envelope (a type number and a colon) would only fail inside the
// decryption, so it is refused here, before any request.
static int download_plain_datakey(const state_info_t *ri, const char **datakey, apr_pool_t *mp) {
  const char *key = SI_GET(ri, datakey);
  // For a key starting with 1: the span is 1 and the next character is a colon, so it is an
  // envelope. A key starting with 12ab has a span of 2 followed by a letter and is taken as plain.
  size_t digits = key ? strspn(key, "0123456789") : 0;
  if (!key || !key[0]) {
    LOG("id %lld has no data key", static_cast<long long>(ri->id));
    return 1;
  }
  if (digits > 0 && key[digits] == ':') {
    LOG("the data key of id %lld is an envelope of type %.*s, not the plain data key a streamed download takes",
        static_cast<long long>(ri->id), static_cast<int>(digits), key);
    return 1;
  }
  *datakey = apr_pstrdup(mp, key);
  return *datakey ? 0 : 1;
}

// Runs the streamed fetch of ri's blob through the decryption into outfile,
// or, without one, into readfunc. The ranged requests ask for at most
// DOWNLOAD_STREAM_STEP bytes each.
static int download_stream(download_t *d, const state_info_t *ri, download_progress_fn_t progfunc, void *progdata,
                           const char *outfile, blackhole_read_fn readfunc, void *readdata, apr_pool_t *mp) {
  int rv = 1;
  const char *datakey = nullptr, *base = nullptr, *url = nullptr;
  net_fetch_ctx_t *netctx = nullptr;
  passthru_ctx_t *passctx = nullptr;
  gcmdec_ctx_t *decctx = nullptr;
  file_write_ctx_t *wctx = nullptr;
  blackhole_ctx_t *sink = nullptr;
  pipeline_t *pl = nullptr;
  char dummy[1];
  int32_t dummylen = sizeof dummy;
  CHECK_RC(download_check_row(ri));
  CHECK_RC(download_plain_datakey(ri, &datakey, mp));
  CHECK_RC(util_api_url(&base, "download", d->defaults, mp));
  // Unlike in download_fetch, no offset or length is put in here; the net_fetch filter is given
  // the start 0, the blob size and the step for its ranges instead.
  CHECK_PTR(url = apr_pstrcat(mp, base, "&piece_id=", SI_GET(ri, cachekey), nullptr));
  CHECK_RC(net_fetch_ctx_init(&netctx, d->curl, d->mtx, url, 0, SI_GET(ri, blobsize), DOWNLOAD_STREAM_STEP, nullptr,
                              nullptr, mp));
  CHECK_RC(passthru_ctx_init(&passctx, progfunc, progdata, mp));
  CHECK_RC(gcmdec_ctx_init(&decctx, 0, 0, datakey, mp));
  // Exactly one of the two ends is created, and the conditions on the last two pushes below follow
  // the same test, so a null context is never pushed.
  if (outfile)
    CHECK_RC(file_write_ctx_init(&wctx, outfile, 0, mp));
  else
    CHECK_RC(blackhole_ctx_init(&sink, readfunc, readdata, mp));
  CHECK_RC(pipeline_create(&pl, mp));
  PL_PUSH(pl, net_fetch, netctx, 1);
  // Placed ahead of the decryption, so progress is reported on the encrypted bytes as they come
  // in.
  PL_PUSH(pl, passthru, passctx, 1);
  PL_PUSH(pl, gcmdec, decctx, 1);
  PL_PUSH(pl, file_write, wctx, outfile != nullptr);
  PL_PUSH(pl, blackhole, sink, outfile == nullptr);
  // There is no sha1 filter in this pipeline, so success says that the blob was decrypted, not
  // that its content was compared with the row's digest. Failures are the plain 1.
  CHECK_RC(pipeline_conv(pl, "x", 1, dummy, &dummylen));
  rv = 0;
exit:
  if (rv != 0 && pl) pipeline_abort(pl);
  return rv;
}

// Streams straight into a temporary file without keeping an encrypted blob, so a failed attempt
// starts again from the first byte. The path handed back is the temporary name itself; nothing
// here renames it to the digest.
int download_restore_to_cache_server(download_t *d, const char **path, const state_info_t *ri,
                                     download_progress_fn_t progfunc, void *progdata, apr_pool_t *mp) {
  int rv = 1;
  const char *cachedir = nullptr, *plainfile = nullptr, *tmpfile = nullptr;
  CHECK_RC(download_check_row(ri));
  CHECK_RC(path_cachedir(&cachedir, d->defaults, mp));
  CHECK_PTR(plainfile = apr_psprintf(mp, "%s/restored/%s", cachedir, SI_GET(ri, digest)));
  LOG_IF(VERBOSE_RESTORE, "fetching: label=%s size=%lld", SI_GET(ri, label) ? SI_GET(ri, label) : "",
         static_cast<long long>(SI_GET(ri, size)));
  CHECK_PTR(tmpfile = apr_psprintf(mp, "%s.%.0f.tmp", plainfile, static_cast<double>(apr_time_now())));
  CHECK_RC(download_stream(d, ri, progfunc, progdata, tmpfile, nullptr, nullptr, mp));
  *path = tmpfile;
  rv = 0;
exit:
  // Nobody learns the name of a stream that failed: its part goes.
  if (rv != 0 && tmpfile) util_file_remove(tmpfile, mp);
  return rv;
}

int download_zipstream_single_to_stdout(download_t *d, const state_info_t *ri, download_progress_fn_t progfunc,
                                        void *progdata, int32_t (*readfunc)(void *, const char *, int32_t),
                                        void *readdata, apr_pool_t *mp) {
  int rv = 1;
  // Without an output file download_stream sends the plain bytes to this function, so a null one
  // is refused before any request.
  if (!readfunc) {
    LOG("no read function for the stream of id %lld", static_cast<long long>(ri->id));
    goto exit;
  }
  CHECK_RC(download_stream(d, ri, progfunc, progdata, nullptr, readfunc, readdata, mp));
  rv = 0;
exit:
  return rv;
}

// Fetches one encrypted thumbnail into a .tmp file and decrypts it to a .jpg beside it, named by
// id, thumbnail number and digest, such as 7-1-<digest>.jpg for id 7. The early returns come
// before either name exists, so they have nothing to clean up.
int download_fetch_thumb(download_t *d, const char **path, int thumbtype, const state_info_t *ri,
                         download_progress_fn_t progfunc, void *progdata, apr_pool_t *mp) {
  int rv = 1;
  const char *cachedir = nullptr, *thumbfile = nullptr, *tmpfile = nullptr, *base = nullptr, *url = nullptr;
  apr_file_t *f = nullptr;
  uint64_t growth = 0;
  // Only these reach the URL and the file name.
  if (thumbtype != 1 && thumbtype != 2) {
    LOG("thumbnail number %d of id %lld: 1 or 2 wanted", thumbtype, static_cast<long long>(ri->id));
    return 1;
  }
  if (download_check_row(ri) != 0) return 1;
  // path_cachedir makes the cache folder, and only inside an existing sync folder.
  CHECK_RC(path_cachedir(&cachedir, d->defaults, mp));
  CHECK_PTR(thumbfile = apr_psprintf(mp, "%s/%.0f-%d-%s.jpg", cachedir, static_cast<double>(SI_GET(ri, id)), thumbtype,
                                     SI_GET(ri, digest)));
  CHECK_RC(util_api_url(&base, "download", d->defaults, mp));
  CHECK_PTR(url = apr_psprintf(mp, "%s&cachekey=%s&blobtype=btTHUMB%d", base, SI_GET(ri, cachekey), thumbtype));
  CHECK_PTR(tmpfile = apr_pstrcat(mp, thumbfile, ".tmp", nullptr));
  // Made here and nowhere else: an existing entry of that name (a link
  // above all) is not written through.
  if (util_file_open(&f, tmpfile, UTIL_FILE_OPEN_DEFAULT | APR_FOPEN_EXCL, UTIL_PRIVATE_FILE_PERMS, mp) != 0) {
    f = nullptr;
    goto exit;
  }
  CHECK_RC(net_append_to_file(d->curl, d->defaults, url, f, progfunc, progdata, &growth, mp));
  {
    // Closing writes out what is still buffered, and the decryption reads the file by name, so
    // this must come first. Clearing f beforehand keeps the exit path from closing it twice.
    apr_file_t *closing = f;
    f = nullptr;
    CHECK_APR(apr_file_close(closing));
  }
  // The row's digest is the file's, not the thumbnail's: not checked.
  CHECK_RC(download_decrypt_from_file(d, tmpfile, thumbfile, ri, 0, mp));
  util_file_remove(tmpfile, mp);
  *path = thumbfile;
  rv = 0;
exit:
  // Also reached when the exclusive open failed because the .tmp name was taken; the entry is
  // removed then, so the next call can create its own.
  if (rv != 0) {
    if (f) apr_file_close(f);
    if (tmpfile) util_file_remove(tmpfile, mp);
    if (thumbfile) util_file_remove(thumbfile, mp);
  }
  return rv;
}
