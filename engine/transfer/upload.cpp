// The upload of one file: the upload context, the upload record on disk and
// in the cache folder, and the choice between a dedup against a blob the
// service already holds and a whole upload in steps (upload_step.cpp).
#include "transfer/upload.h"

#include <apr_strings.h>

#include <cstring>

#include "base/log.h"
#include "base/path.h"
#include "base/util.h"
#include "base/util_digest.h"
#include "base/util_file.h"
#include "crypto/encrypt.h"
#include "crypto/keycache.h"
#include "state/state_local.h"
#include "state/state_share.h"
#include "state/state_stmt.h"

// ---- the record on disk

void upload_record_finfo(put_finfo_t *out, const apr_finfo_t *finfo) {
  // Fields and padding that get no value below stay zero.
  memset(out, 0, sizeof *out);
  out->valid = finfo->valid;
  out->protection = finfo->protection;
  out->filetype = finfo->filetype;
  // Owner, group, inode and device keep their low 32 bits only: an inode of 4294967301 is stored
  // as 5. Code that compares a record with a live file has to narrow the live value the same way.
  out->user = static_cast<uint32_t>(finfo->user);
  out->group = static_cast<uint32_t>(finfo->group);
  out->inode = static_cast<uint32_t>(finfo->inode);
  out->device = static_cast<int32_t>(static_cast<uint32_t>(finfo->device));
  out->nlink = finfo->nlink;
  out->size = finfo->size;
  out->csize = finfo->csize;
  out->atime = finfo->atime;
  out->mtime = finfo->mtime;
  out->ctime = finfo->ctime;
}

namespace {

// Little-endian field writers and readers over the record's bytes.
struct put_writer_t {
  unsigned char *base;
  // The lowest byte goes first, whatever the machine's own order: 0x01020304 is written as 04 03
  // 02 01.
  void u32(size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) base[at + i] = static_cast<unsigned char>(v >> (8 * i));
  }
  void i32(size_t at, int32_t v) { u32(at, static_cast<uint32_t>(v)); }
  void i64(size_t at, int64_t v) {
    // Shifting the unsigned form keeps negative values exact: -2 becomes FE followed by seven FF
    // bytes, and the reader's i64 turns them back into -2.
    uint64_t x = static_cast<uint64_t>(v);
    for (int i = 0; i < 8; i++) base[at + i] = static_cast<unsigned char>(x >> (8 * i));
  }
  // Cuts the text to width - 1 bytes and writes no NUL itself. The terminator is a zero byte left
  // by the memset in upload_record_encode, which therefore has to run before the first field is
  // written.
  void text(size_t at, const char *s, size_t width) {
    size_t n = strnlen(s, width - 1);
    memcpy(base + at, s, n);
  }
};

struct put_reader_t {
  const unsigned char *base;
  uint32_t u32(size_t at) const {
    uint32_t v = 0;
    // The byte is widened to unsigned before the shift, because a byte of 0x80 or more moved up by
    // 24 would not fit a signed int.
    for (int i = 0; i < 4; i++) v |= static_cast<uint32_t>(base[at + i]) << (8 * i);
    return v;
  }
  int32_t i32(size_t at) const { return static_cast<int32_t>(u32(at)); }
  int64_t i64(size_t at) const {
    uint64_t v = 0;
    for (int i = 0; i < 8; i++) v |= static_cast<uint64_t>(base[at + i]) << (8 * i);
    return static_cast<int64_t>(v);
  }
  // Up to the first NUL and at most width - 1 bytes; the rest of the field
  // stays zero, whatever the file held behind the text.
  void text(char *dst, size_t at, size_t width) const {
    size_t n = strnlen(reinterpret_cast<const char *>(base + at), width - 1);
    memcpy(dst, base + at, n);
    dst[n] = '\0';
  }
};

// A file-info block takes 88 bytes in the record, with the first 4 and the last 12 left zero. In a
// whole record it starts at 80, so valid is at 84, ctime ends before 156 and the next block starts
// at 168. put_read_finfo has to use the same offsets.
void put_write_finfo(put_writer_t &w, size_t at, const put_finfo_t &f) {
  w.i32(at + 4, f.valid);
  w.i32(at + 8, f.protection);
  w.i32(at + 12, f.filetype);
  w.u32(at + 16, f.user);
  w.u32(at + 20, f.group);
  w.u32(at + 24, f.inode);
  w.i32(at + 28, f.device);
  w.i32(at + 32, f.nlink);
  w.i64(at + 36, f.size);
  w.i64(at + 44, f.csize);
  w.i64(at + 52, f.atime);
  w.i64(at + 60, f.mtime);
  w.i64(at + 68, f.ctime);
}

void put_read_finfo(const put_reader_t &r, size_t at, put_finfo_t *f) {
  memset(f, 0, sizeof *f);
  f->valid = r.i32(at + 4);
  f->protection = r.i32(at + 8);
  f->filetype = r.i32(at + 12);
  f->user = r.u32(at + 16);
  f->group = r.u32(at + 20);
  f->inode = r.u32(at + 24);
  f->device = r.i32(at + 28);
  f->nlink = r.i32(at + 32);
  f->size = r.i64(at + 36);
  f->csize = r.i64(at + 44);
  f->atime = r.i64(at + 52);
  f->mtime = r.i64(at + 60);
  f->ctime = r.i64(at + 68);
}

// A blob block takes 188 bytes, which gives the starts 168, 356, 544 and 732 in a whole record;
// the last one ends before 920. The 129 bytes before the digest hold a cache key of 128 characters
// and its NUL.
void put_write_blob(put_writer_t &w, size_t at, const put_blob_t &b) {
  w.text(at, b.cachekey, sizeof b.cachekey);
  w.text(at + 129, b.digest, sizeof b.digest);
  w.i64(at + 172, b.size);
  w.i64(at + 180, b.encsize);
}

void put_read_blob(const put_reader_t &r, size_t at, put_blob_t *b) {
  r.text(b->cachekey, at, sizeof b->cachekey);
  r.text(b->digest, at + 129, sizeof b->digest);
  b->size = r.i64(at + 172);
  b->encsize = r.i64(at + 180);
}

}  // namespace

// Places each field at a fixed offset instead of copying the struct, so the bytes on disk do not
// depend on padding or byte order. out must have room for PUT_FILE_SIZE bytes. An offset changed
// here has to change in upload_record_decode too, and records already on disk would then be read
// wrongly.
void upload_record_encode(unsigned char *out, const put_file_t *p) {
  put_writer_t w{out};
  memset(out, 0, PUT_FILE_SIZE);
  w.i32(0, p->type);
  if (p->type == PUT_FILE_TYPE_DEDUP) {
    const put_dedup_t &d = p->data.dedup;
    w.i64(4, d.id);
    w.text(12, d.datakey, sizeof d.datakey);
    w.text(77, d.cachekey, sizeof d.cachekey);
    w.text(206, d.digest, sizeof d.digest);
    put_write_finfo(w, 248, d.finfo);
    w.i64(336, d.size);
    w.i64(344, d.blobsize);
    w.i64(352, d.blobid);
  } else if (p->type != 0) {
    // Every type except 0 and the dedup type is laid out this way, the thumbnail type included. A
    // record of type 0 stays all zero.
    const put_whole_t &h = p->data.whole;
    w.text(4, h.datakey, sizeof h.datakey);
    w.i64(72, h.id);
    put_write_finfo(w, 80, h.finfo);
    put_write_blob(w, 168, h.file);
    put_write_blob(w, 356, h.sig);
    put_write_blob(w, 544, h.thumb1);
    put_write_blob(w, 732, h.thumb2);
  }
}

// Takes no length, so in must hold a full record of PUT_FILE_SIZE bytes. The type is not checked:
// an unknown non-zero one is read in the whole layout and kept in p->type for the caller to judge.
void upload_record_decode(put_file_t *p, const unsigned char *in) {
  put_reader_t r{in};
  memset(p, 0, sizeof *p);
  p->type = r.i32(0);
  if (p->type == PUT_FILE_TYPE_DEDUP) {
    put_dedup_t &d = p->data.dedup;
    d.id = r.i64(4);
    r.text(d.datakey, 12, sizeof d.datakey);
    r.text(d.cachekey, 77, sizeof d.cachekey);
    r.text(d.digest, 206, sizeof d.digest);
    put_read_finfo(r, 248, &d.finfo);
    d.size = r.i64(336);
    d.blobsize = r.i64(344);
    d.blobid = r.i64(352);
  } else if (p->type != 0) {
    put_whole_t &h = p->data.whole;
    r.text(h.datakey, 4, sizeof h.datakey);
    h.id = r.i64(72);
    put_read_finfo(r, 80, &h.finfo);
    put_read_blob(r, 168, &h.file);
    put_read_blob(r, 356, &h.sig);
    put_read_blob(r, 544, &h.thumb1);
    put_read_blob(r, 732, &h.thumb2);
  }
}

// ---- context

int upload_create(upload_t **u, global_options_t *defaults, state_t *state, CURL *curl, apr_thread_mutex_t *mtx,
                  apr_pool_t *mp) {
  int rv = 1;
  // The context comes zeroed from the pool, so tovault starts as 0. It stores the pointers it is
  // given, and what they point to must outlive it.
  CHECK_PTR(*u = static_cast<upload_t *>(apr_pcalloc(mp, sizeof(upload_t))));
  (*u)->defaults = defaults;
  (*u)->state = state;
  (*u)->curl = curl;
  (*u)->mtx = mtx;
  rv = 0;
exit:
  return rv;
}

int upload_set_tovault(upload_t *u, int tovault) {
  u->tovault = tovault;
  return 0;
}

int upload_delta_and_sig(void *, void *) { return 0; }

// putctxs[i] and linfos[i] describe the same file. The loop picks a name and encodes the bytes for
// each pair, and nothing is written until all pairs are prepared.
int upload_save_putctx(upload_t *u, put_file_t *putctxs, state_info_t *linfos, int count, apr_pool_t *mp) {
  int rv = 1, n = 0;
  const char *cachedir = nullptr, *uploaddir = nullptr, *backfilldir = nullptr;
  const char **targets = nullptr;
  const void **bufs = nullptr;
  apr_size_t *lens = nullptr;
  CHECK_RC(path_cachedir(&cachedir, u->defaults, mp));
  CHECK_PTR(uploaddir = apr_pstrcat(mp, cachedir, "/upload", nullptr));
  CHECK_PTR(backfilldir = apr_pstrcat(mp, cachedir, "/backfill", nullptr));
  // Both folders are made before the count is looked at, so even an empty batch leaves them in
  // place.
  CHECK_RC(util_private_mkdir(uploaddir, mp));
  CHECK_RC(util_private_mkdir(backfilldir, mp));
  if (count <= 0) {
    rv = 0;
    goto exit;
  }
  CHECK_PTR(targets = static_cast<const char **>(apr_pcalloc(mp, sizeof(char *) * static_cast<size_t>(count))));
  CHECK_PTR(bufs = static_cast<const void **>(apr_pcalloc(mp, sizeof(void *) * static_cast<size_t>(count))));
  CHECK_PTR(lens = static_cast<apr_size_t *>(apr_pcalloc(mp, sizeof(apr_size_t) * static_cast<size_t>(count))));
  for (int i = 0; i < count; i++) {
    const put_file_t *p = &putctxs[i];
    const state_info_t *l = &linfos[i];
    const char *target = nullptr;
    unsigned char *bytes = nullptr;
    int64_t expected = 0;
    switch (p->type) {
      case PUT_FILE_TYPE_WHOLE:
        expected = p->data.whole.id;
        // Whole and dedup records are named by the content's short digest, whereas thumbnail
        // records go to the other folder under the row's id.
        target = apr_psprintf(mp, "%s/%" APR_INT64_T_FMT, uploaddir, static_cast<apr_int64_t>(SI_GET(l, shortdigest)));
        break;
      case PUT_FILE_TYPE_DEDUP:
        expected = p->data.dedup.id;
        target = apr_psprintf(mp, "%s/%" APR_INT64_T_FMT, uploaddir, static_cast<apr_int64_t>(SI_GET(l, shortdigest)));
        break;
      case PUT_FILE_TYPE_THUMBS:
        expected = p->data.whole.id;
        target = apr_psprintf(mp, "%s/%" APR_INT64_T_FMT, backfilldir, static_cast<apr_int64_t>(p->data.whole.id));
        break;
      default:
        // A skipped entry does not fail the batch: the others are still written and the result can
        // be 0.
        LOG("unknown p->type %d (skipping)", p->type);
        continue;
    }
    // Keeps a record from being stored for a row it was not made for, for instance when the two
    // arrays are out of step.
    if (expected != SI_GET(l, id)) {
      LOG("unexpected id mismatch %lld!=%lld", static_cast<long long>(expected), static_cast<long long>(l->id));
      continue;
    }
    CHECK_PTR(target);
    CHECK_PTR(bytes = static_cast<unsigned char *>(apr_palloc(mp, PUT_FILE_SIZE)));
    upload_record_encode(bytes, p);
    // Two files of one content in a batch share a name: the later record
    // replaces the earlier one, as it would written one after the other.
    int slot = n;
    // For the names A, B, A the third record finds slot 0 and takes it over, so n stays 2 and each
    // name is written once.
    for (int k = 0; k < n; k++)
      if (strcmp(targets[k], target) == 0) slot = k;
    targets[slot] = target;
    bufs[slot] = bytes;
    lens[slot] = PUT_FILE_SIZE;
    if (slot == n) n++;
  }
  // The batch's records are written, flushed and renamed together: one
  // durable write for the batch, not two flushes per record. A record is
  // on disk whole before it takes its name; a failing write keeps the
  // records before it.
  CHECK_RC(util_write_files(n, targets, bufs, lens, mp));
  rv = 0;
exit:
  return rv;
}

// ---- dedup

int upload_set_text(char *field, size_t width, const char *text, const char *what) {
  // Refuses a text that is too long instead of cutting it, since a shortened key or digest would
  // be a wrong one. A field of 65 bytes takes at most 64 characters, and n + 1 copies the NUL as
  // well.
  size_t n = strlen(text);
  if (n >= width) {
    LOG("%s of %d characters does not fit its field of %d", what, static_cast<int>(n), static_cast<int>(width - 1));
    return 1;
  }
  memcpy(field, text, n + 1);
  return 0;
}

static int upload_plain_sharekey(upload_t *u, const char **plain, const char *enc, apr_pool_t *mp) {
  opt_keys_t keys;
  int rv = 1;
  CHECK_RC(opt_copy_keys(&keys, u->defaults));
  CHECK_RC(keycache_decrypt_sharekey(plain, enc, keys.privkey, mp));
  rv = 0;
exit:
  return rv;
}

// Finding nothing is a success with *duplicate null, so callers must test both the result and the
// pointer. When several rows match, the first one is used.
int upload_search_for_duplicate(upload_t *u, state_info_t **duplicate, const char *digest, apr_pool_t *mp) {
  int rv = 1;
  apr_array_header_t *arr = nullptr;
  *duplicate = nullptr;
  CHECK_PTR(arr = apr_array_make(mp, 20, sizeof(state_info_t *)));
  CHECK_RC(state_fetch_blobs_by_digest(u->state, arr, digest, mp));
  // The lookup runs even when dedup is switched off; its rows are then dropped, and the caller
  // goes on with a whole upload.
  if (arr->nelts > 0 && u->defaults->skipdedup != 0) {
    LOG("deliberately suppressing DEDUP");
  } else if (arr->nelts > 0) {
    *duplicate = APR_ARRAY_IDX(arr, 0, state_info_t *);
  }
  rv = 0;
exit:
  return rv;
}

int upload_dedup(upload_t *u, const char *path, state_info_t *blobinfo, put_dedup_t *dedup,
                 upload_progress_fn_t progfunc, void *progdata, apr_pool_t *mp) {
  int rv = 1;
  apr_finfo_t finfo;
  const char *sharekey = nullptr, *datakey = nullptr, *cachekey = nullptr, *digest = nullptr;
  CHECK_RC(util_stat(&finfo, path, APR_FINFO_NORM, mp));
  CHECK_PTR(SI_GET(blobinfo, sharekey));
  // The order matters: the row's share key has to be decrypted first, because it is what opens the
  // row's data key.
  CHECK_RC(upload_plain_sharekey(u, &sharekey, blobinfo->sharekey, mp));
  CHECK_PTR(SI_GET(blobinfo, datakey));
  CHECK_RC(util_decrypt_datakey(&datakey, blobinfo->datakey, sharekey, mp));
  CHECK_PTR(cachekey = SI_GET(blobinfo, cachekey));
  CHECK_PTR(digest = SI_GET(blobinfo, digest));
  // A bad key fails the whole upload_path call; it does not fall back to sending the file.
  if (!upload_cachekey_ok(cachekey)) {
    LOG("bad cachekey '%s' (%d)", cachekey, static_cast<int>(strlen(cachekey)));
    goto exit;
  }
  CHECK_RC(upload_set_text(dedup->datakey, sizeof dedup->datakey, datakey, "data key"));
  CHECK_RC(upload_set_text(dedup->cachekey, sizeof dedup->cachekey, cachekey, "cache key"));
  CHECK_RC(upload_set_text(dedup->digest, sizeof dedup->digest, digest, "digest"));
  upload_record_finfo(&dedup->finfo, &finfo);
  // size is the local file's length from the stat above, while blobsize is the stored blob's
  // length from the row.
  dedup->size = finfo.size;
  dedup->blobsize = SI_GET(blobinfo, blobsize);
  dedup->blobid = SI_GET(blobinfo, blobid);
  // No content is sent for a dedup, so progress is a single call that carries the blob's length;
  // its return value is ignored.
  if (progfunc) progfunc(progdata, 0, 0, static_cast<double>(dedup->blobsize), 0);
  rv = 0;
exit:
  return rv;
}

// ---- one file

int upload_path(upload_t *u, const char *path, int64_t id, put_file_t *putctx, upload_progress_fn_t progfunc,
                void *progdata, const char *savefile, apr_pool_t *mp) {
  int rv = 1;
  apr_finfo_t finfo;
  const char *digest = nullptr;
  state_info_t *duplicate = nullptr;
  // Clears what an earlier use left behind; a failure before the choice below leaves type 0, which
  // upload_save_putctx skips.
  memset(putctx, 0, sizeof *putctx);
  CHECK_RC(util_stat(&finfo, path, APR_FINFO_NORM, mp));
  // A digest computed here is not cached: only the listing, which knows the
  // file's row, adds digests.
  if (state_fetch_digest_by_finfo(u->state, &digest, &finfo, mp) != 0 || !digest)
    CHECK_RC(util_file_digest(&digest, path, mp));
  CHECK_RC(upload_search_for_duplicate(u, &duplicate, digest, mp));
  if (duplicate) {
    putctx->type = PUT_FILE_TYPE_DEDUP;
    // The id is set here because upload_dedup does not fill it, and upload_save_putctx later
    // compares it with the row's id.
    putctx->data.dedup.id = id;
    CHECK_RC(upload_dedup(u, path, duplicate, &putctx->data.dedup, progfunc, progdata, mp));
  } else {
    putctx->type = PUT_FILE_TYPE_WHOLE;
    putctx->data.whole.id = id;
    CHECK_RC(upload_file_and_sig(u, path, digest, &putctx->data.whole, progfunc, progdata, savefile, mp));
  }
  rv = 0;
exit:
  return rv;
}

int upload_file(upload_t *u, state_info_t *linfo, put_file_t *putctx, upload_progress_fn_t progfunc, void *progdata,
                apr_pool_t *mp) {
  int rv = 1;
  const char *path = nullptr;
  CHECK_PTR(SI_GET(linfo, fullpath));
  // The row's path is taken relative to the current directory, so the process must be in the
  // folder those paths start from.
  CHECK_PTR(path = apr_pstrcat(mp, "./", linfo->fullpath, nullptr));
  CHECK_RC(upload_path(u, path, SI_GET(linfo, id), putctx, progfunc, progdata, nullptr, mp));
  // The record is saved only after the upload or dedup succeeded, so a failed attempt writes none.
  CHECK_RC(upload_save_putctx(u, putctx, linfo, 1, mp));
  rv = 0;
exit:
  return rv;
}
