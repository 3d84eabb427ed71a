// Batch upload of small files and the thumbnail backfill: every file of a
// batch becomes one record and at most three chunks (content and two
// thumbnails) of a single multichunk request.
#include "transfer/upload_batch.h"

#include <apr_strings.h>
#include <apr_time.h>
#include <strings.h>

#include <atomic>
#include <cstring>

#include "base/log.h"
#include "base/util.h"
#include "base/util_digest.h"
#include "base/util_file.h"
#include "crypto/encrypt.h"
#include "crypto/keycache.h"
#include "state/state_local.h"
#include "state/state_remote.h"
#include "state/state_rows.h"
#include "state/state_stmt.h"

// Both members start null, so no hook runs. When after_digest is set, upload_prepare_putctx calls
// it between the digest and the second stat, which lets a test change the file in exactly that
// window.
upload_batch_seam_t UPLOAD_BATCH_SEAM = {nullptr, nullptr};

namespace {
// Pictures at or below this id were examined by an earlier pass. Only the
// backfill thread moves it; atomic so that tests and tools may read it.
std::atomic<int64_t> BACKFILL_FLOOR{0};
}  // namespace

int64_t upload_backfill_floor(void) { return BACKFILL_FLOOR.load(); }
void upload_backfill_set_floor(int64_t floor) { BACKFILL_FLOOR.store(floor); }

// A field the row must carry; the log names the test that failed.
#define BATCH_CHECK_FIELD(row, field)                                 \
  do {                                                                \
    if (!SI_VALID(row, field)) {                                      \
      LOG("%s returned NULL", "SI_VALID(" #row ", " #field ")");      \
      goto exit;                                                      \
    }                                                                 \
  } while (0)

// Stricter than BATCH_CHECK_FIELD: the field must be present and also non-null. Both macros jump
// to the label exit of the enclosing function, so its result must already hold the failure value.
#define BATCH_CHECK_GET(row, field)                                   \
  do {                                                                \
    if (!SI_VALID(row, field) || !(row)->field) {                     \
      LOG("%s returned NULL", "SI_GET(" #row ", " #field ")");        \
      goto exit;                                                      \
    }                                                                 \
  } while (0)

// Returns 0 only when more than UPLOAD_MIN_FREE bytes are free: 99999999 fails, 100000000 passes.
// A volume that cannot be queried also counts as a failure.
static int upload_free_space(upload_t *u, apr_pool_t *mp) {
  int64_t avail = 0, used = 0;
  if (UPLOAD_SEAM.disk_space) {
    if (UPLOAD_SEAM.disk_space(u->defaults->sharedfolder, &avail) != 0) return 1;
  } else if (util_disk_space(u->defaults->sharedfolder, &avail, &used, mp) != 0) {
    return 1;
  }
  if (avail <= UPLOAD_MIN_FREE) {
    LOG("low diskspace, want 100M, avail %lld", static_cast<long long>(avail));
    return 1;
  }
  return 0;
}

// The caller has set the record's type, and for a thumbnail record its data key too. chunks must
// have room for three entries. *numchunks stays 0 on failure, even if a content chunk was already
// made.
int upload_prepare_multichunk(upload_t *u, put_file_t *putctx, upload_multichunk_t *chunks, int *numchunks,
                              const char *path, const char *digest, const apr_finfo_t *finfo, apr_pool_t *mp) {
  int rv = 1, n = 0;
  put_whole_t *w = &putctx->data.whole;
  thumbnail_source_t *source = nullptr;
  *numchunks = 0;
  if (putctx->type == PUT_FILE_TYPE_WHOLE) {
    const char *datakey = nullptr;
    // Each whole upload gets a fresh random data key. It must be in the record before any chunk is
    // made, because upload_make_chunk encrypts under the record's key.
    CHECK_RC(util_rand_key(&datakey, 32, mp));
    CHECK_RC(upload_set_text(w->datakey, sizeof w->datakey, datakey, "data key"));
    CHECK_RC(upload_set_text(w->file.digest, sizeof w->file.digest, digest, "digest"));
    w->file.size = finfo->size;
    upload_record_finfo(&w->finfo, finfo);
    // Batch files are small: the whole content is one chunk held in memory.
    CHECK_RC(upload_make_chunk(u, w, &chunks[0], path, 0, finfo->size, nullptr, mp));
    // The single chunk starts at offset 0 and covers the whole file, so its encrypted length is
    // also that of the complete blob.
    w->file.encsize = chunks[0].len;
    n = 1;
  } else if (putctx->type != PUT_FILE_TYPE_THUMBS) {
    LOG("cannot prepare chunk for type %d", putctx->type);
    goto exit;
  }
  // Thumbnails are optional: a picture that cannot be opened or scaled still leaves a successful
  // result, with one chunk for a whole record or none for a thumbnail record.
  if (upload_need_thumb(u, path, mp) && thumbnail_s_to_p_create_source(&source, path, u->defaults, mp) == 0) {
    // n advances only on success, so the list has no gap. If the first thumbnail of a whole upload
    // fails, the second takes chunks[1] and n ends at 2.
    if (upload_make_thumb1(u, w, &chunks[n], source, mp) == 0) n++;
    if (upload_make_thumb2(u, w, &chunks[n], source, mp) == 0) n++;
    thumbnail_s_to_p_free_source(source, mp);
  }
  *numchunks = n;
  rv = 0;
exit:
  return rv;
}

// Builds one record and its chunks from a file that may be changing meanwhile. Three stats bracket
// the work: the first is the reference, the second guards the digest, the third guards the chunks.
// On failure the record and the chunk slots may be partly filled, and the caller must discard
// them.
int upload_prepare_putctx(upload_t *u, put_file_t *putctx, upload_multichunk_t *chunks, int *numchunks,
                          const char *path, state_info_t *lid, int thumbs, apr_pool_t *mp) {
  opt_keys_t keys;
  int rv = 1;
  apr_finfo_t first, second, third;
  const char *digest = nullptr;
  memset(putctx, 0, sizeof *putctx);
  *numchunks = 0;
  if (thumbs) {
    const char *sharekey = nullptr, *datakey = nullptr;
    BATCH_CHECK_GET(lid, cachekey);
    BATCH_CHECK_GET(lid, sharekey);
    BATCH_CHECK_GET(lid, datakey);
    CHECK_RC(opt_copy_keys(&keys, u->defaults));
    // The private key opens the row's share key, and that opens the data key. The thumbnails thus
    // go under the key the existing content blob already has, not a new one.
    CHECK_RC(keycache_decrypt_sharekey(&sharekey, lid->sharekey, keys.privkey, mp));
    CHECK_RC(util_decrypt_datakey(&datakey, lid->datakey, sharekey, mp));
    CHECK_RC(upload_set_text(putctx->data.whole.datakey, sizeof putctx->data.whole.datakey, datakey, "data key"));
    CHECK_RC(upload_set_text(putctx->data.whole.file.cachekey, sizeof putctx->data.whole.file.cachekey,
                             lid->cachekey, "cache key"));
  }
  CHECK_RC(util_stat(&first, path, APR_FINFO_NORM, mp));
  // The limit applies only to content uploads, which hold the whole file in memory; a file of
  // exactly the limit passes. Thumbnail records send no content, so a large picture is accepted.
  if (!thumbs && first.size > u->defaults->largeuploadfilesize) {
    LOG("bundled upload rejecting file `%s` (%lldb) since it is larger than %d", path,
        static_cast<long long>(first.size), static_cast<int>(u->defaults->largeuploadfilesize));
    goto exit;
  }
  CHECK_RC(util_file_digest(&digest, path, mp));
  if (UPLOAD_BATCH_SEAM.after_digest) UPLOAD_BATCH_SEAM.after_digest(UPLOAD_BATCH_SEAM.data, path);
  CHECK_RC(util_stat(&second, path, APR_FINFO_NORM, mp));
  if (second.mtime != first.mtime) {
    LOG("file `%s` mtime changed during digest calc", path);
    goto exit;
  }
  if (second.size != first.size) {
    LOG("file `%s` size changed during digest calc", path);
    goto exit;
  }
  // The row may describe an older state of the file. Without this match the record would tie the
  // row's id to content the row does not describe. Case is ignored because the digests are
  // compared as text.
  if (!SI_VALID(lid, digest) || !lid->digest || strcasecmp(digest, lid->digest) != 0) {
    LOG("file `%s` real digest (%s) != supplied digest (%s)", path, digest,
        SI_VALID(lid, digest) && lid->digest ? lid->digest : "");
    goto exit;
  }
  if (thumbs) {
    putctx->type = PUT_FILE_TYPE_THUMBS;
    putctx->data.whole.id = lid->id;
    upload_record_finfo(&putctx->data.whole.finfo, &first);
    CHECK_RC(upload_prepare_multichunk(u, putctx, chunks, numchunks, path, digest, &first, mp));
  } else {
    state_info_t *duplicate = nullptr;
    // A failing search is no reason to skip the file: it is then uploaded.
    if (upload_search_for_duplicate(u, &duplicate, digest, mp) == 0 && duplicate) {
      putctx->type = PUT_FILE_TYPE_DEDUP;
      putctx->data.dedup.id = lid->id;
      // A dedup makes no chunks, so *numchunks stays 0 and the file adds nothing to the request.
      CHECK_RC(upload_dedup(u, path, duplicate, &putctx->data.dedup, nullptr, nullptr, mp));
    } else {
      putctx->type = PUT_FILE_TYPE_WHOLE;
      putctx->data.whole.id = lid->id;
      CHECK_RC(upload_prepare_multichunk(u, putctx, chunks, numchunks, path, digest, &first, mp));
    }
  }
  // The content and the thumbnails are read from the path again after the digest was taken. A
  // change in that time would put bytes into the blob that the recorded digest does not match.
  CHECK_RC(util_stat(&third, path, APR_FINFO_NORM, mp));
  if (third.mtime != first.mtime) {
    LOG("file `%s` mtime changed during processing", path);
    goto exit;
  }
  if (third.size != first.size) {
    LOG("file `%s` size changed during processing", path);
    goto exit;
  }
  rv = 0;
exit:
  return rv;
}

// Record i belongs to row i. A row lacking a required field fails the whole batch, whereas a file
// that cannot be prepared is only skipped: its record gets type 0 and the result can still be 0.
// Callers must therefore look at each record's type.
int upload_send_batch(upload_t *u, put_file_t *putctxs, state_info_t *linfos, int count,
                      upload_progress_fn_t progfunc, void *progdata, apr_pool_t *mp) {
  int rv = 1, collected = 0;
  upload_multichunk_t *chunks = nullptr;
  upload_progctx_t prog;
  double total = 0;
  memset(&prog, 0, sizeof prog);
  // Four slots per file, though at most three are used, plus four spare. The zeroed remainder ends
  // the list: two files give 12 slots, of which at most 6 are filled.
  CHECK_PTR(chunks = static_cast<upload_multichunk_t *>(
                apr_pcalloc(mp, sizeof(upload_multichunk_t) * 4 * (static_cast<size_t>(count) + 1))));
  for (int i = 0; i < count; i++) {
    state_info_t *linfo = &linfos[i];
    int numchunks = 0;
    BATCH_CHECK_FIELD(linfo, fullpath);
    BATCH_CHECK_FIELD(linfo, digest);
    BATCH_CHECK_FIELD(linfo, mtime);
    BATCH_CHECK_FIELD(linfo, device);
    BATCH_CHECK_FIELD(linfo, inode);
    BATCH_CHECK_FIELD(linfo, size);
    BATCH_CHECK_FIELD(linfo, filetype);
    BATCH_CHECK_FIELD(linfo, shortdigest);
    // Chunks are packed from collected onward without gaps, since the first null chunkfile ends
    // the list and would hide the files after it.
    if (upload_prepare_putctx(u, &putctxs[i], chunks + collected, &numchunks, linfo->fullpath, linfo, 0, mp) != 0) {
      LOG("error preparing putctx for `%s` (skipping)", linfo->fullpath);
      // The skipped file's chunks, if any were made, are not sent.
      memset(chunks + collected, 0, sizeof(upload_multichunk_t) * 4);
      putctxs[i].type = 0;
      continue;
    }
    collected += numchunks;
  }
  for (int i = 0; i < collected; i++) total += static_cast<double>(chunks[i].len);
  prog.progfunc = progfunc;
  prog.progdata = progdata;
  prog.total = total;
  prog.expected = total;
  prog.donebefore = 0;
  prog.start = apr_time_now();
  if (upload_free_space(u, mp) != 0) goto exit;
  // A batch of dedups and skipped files alone sends no request, but still makes the final progress
  // call below.
  if (collected > 0) {
    apr_time_t t0 = apr_time_now();
    CHECK_RC(upload_send_multichunk(u, chunks, upload_progfunc_wrap, &prog, mp));
    state_record_usage(u->state, "send_multichunk", apr_time_now() - t0, 0);
  }
  upload_progfunc_wrap(&prog, -1, 0, 0, 0);
  rv = 0;
exit:
  return rv;
}

// The file of a remote picture in the sync folder: a relative path is taken
// below the sync folder, whatever the current directory.
static const char *upload_backfill_path(upload_t *u, const char *path, apr_pool_t *mp) {
  if (path[0] == '/' || !u->defaults->sharedfolder[0]) return path;
  return apr_pstrcat(mp, u->defaults->sharedfolder, "/", path, nullptr);
}

// Entry k of the three output arrays describes the same picture: its record, its local row and its
// parent's remote row. The arrays come from mp and live as long as it does. *num is set only after
// the request succeeded; the two progress arguments are ignored.
int upload_send_missing_thumbs(upload_t *u, put_file_t **putctxs, state_info_t **linfos, state_info_t **rpinfos,
                               int *num, upload_progress_fn_t, void *, apr_pool_t *mp) {
  int rv = 1, made = 0, collected = 0;
  int64_t bytes = 0;
  apr_array_header_t *images = nullptr;
  upload_multichunk_t *chunks = nullptr;
  size_t room = 0;
  *num = 0;
  CHECK_RC(state_fetch_no_thumbnail(u->state, &images, BACKFILL_FLOOR.load(), mp));
  room = static_cast<size_t>(images->nelts) + 1;
  CHECK_PTR(*putctxs = static_cast<put_file_t *>(apr_pcalloc(mp, sizeof(put_file_t) * room)));
  CHECK_PTR(*linfos = static_cast<state_info_t *>(apr_pcalloc(mp, sizeof(state_info_t) * room)));
  CHECK_PTR(*rpinfos = static_cast<state_info_t *>(apr_pcalloc(mp, sizeof(state_info_t) * room)));
  CHECK_PTR(chunks = static_cast<upload_multichunk_t *>(apr_pcalloc(mp, sizeof(upload_multichunk_t) * 4 * room)));
  // The limits are tested before a picture is added, so the last one may pass them: with two
  // thumbnails each, the chunk count can end one above its maximum.
  for (int i = 0; i < images->nelts && collected < UPLOAD_BACKFILL_MAX_CHUNKS && bytes < UPLOAD_BACKFILL_MAX_BYTES;
       i++) {
    state_info_t *pic = APR_ARRAY_IDX(images, i, state_info_t *);
    const char *rpath = nullptr, *path = nullptr;
    state_info_t *local = &(*linfos)[made], *parent = &(*rpinfos)[made];
    int exists = 0, numchunks = 0;
    // Raised before the checks, so a picture skipped below also counts as examined. The comparison
    // keeps a lower id from moving the floor back.
    if (pic->id > BACKFILL_FLOOR.load()) BACKFILL_FLOOR.store(pic->id);
    if (state_fetch_remote_path_by_id(u->state, pic->id, &rpath, mp) != 0 || !rpath) {
      LOG_IF(0x200, "could not resolve remote path for id %lld", static_cast<long long>(pic->id));
      continue;
    }
    CHECK_PTR(path = upload_backfill_path(u, rpath, mp));
    CHECK_RC(util_path_exists(&exists, path, nullptr, mp));
    if (!exists) continue;
    // The slot may hold rows of a picture that was skipped after they were fetched, as made did
    // not advance.
    memset(parent, 0, sizeof *parent);
    memset(local, 0, sizeof *local);
    if (!SI_VALID(pic, pid) || state_fetch_remote_info_by_id(u->state, pic->pid, parent, mp) != 0) continue;
    if (!SI_VALID(pic, pathcrc) || state_fetch_local_info_by_pathcrc(u->state, pic->pathcrc, local, mp) != 0)
      continue;
    // The local file may have been edited since. Thumbnails of other content must not be attached
    // to the remote blob, so both rows need the same digest.
    if (!SI_VALID(local, digest) || !local->digest || !SI_VALID(pic, digest) || !pic->digest ||
        strcasecmp(local->digest, pic->digest) != 0)
      continue;
    // upload_prepare_putctx takes the cache key and both wrapped keys from the row it is given, so
    // the remote row's values are put into the local one.
    if (SI_VALID(pic, cachekey)) SI_SET(local, cachekey, pic->cachekey);
    if (SI_VALID(pic, datakey)) SI_SET(local, datakey, pic->datakey);
    if (SI_VALID(pic, sharekey)) SI_SET(local, sharekey, pic->sharekey);
    // A failure here ends the pass before anything is sent, unlike in upload_send_batch, which
    // skips the file.
    CHECK_RC(upload_prepare_putctx(u, &(*putctxs)[made], chunks + collected, &numchunks, path, local, 1, mp));
    // Without a thumbnail the slot is not counted, and the next picture reuses it.
    if (numchunks > 0) {
      for (int k = 0; k < numchunks; k++) bytes += chunks[collected + k].len;
      collected += numchunks;
      made++;
    }
  }
  if (collected > 0) CHECK_RC(upload_send_multichunk(u, chunks, nullptr, nullptr, mp));
  *num = made;
  rv = 0;
exit:
  return rv;
}
