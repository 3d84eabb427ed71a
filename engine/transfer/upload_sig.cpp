// The signature and thumbnail blobs of an upload. The signature pass reads
// the whole file once: the content digest, the rsync signature, its size and
// digest, and the encrypted signature chunk come out of one pipeline. A large
// upload runs that pass on a thread of its own beside its steps, so that the
// last step finds the signature made instead of reading the file again then;
// there the content digest has a thread and a read of its own.
#include <apr_strings.h>
#include <strings.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "net/net_multipart.h"
#include "pipeline/filter_rdiff.h"
#include "pipeline/filters.h"
#include "pipeline/pipeline.h"
#include "transfer/upload.h"

// Room behind the expected encrypted size: the allocation is that size plus
// 100 bytes for the signature and plus 50 for a thumbnail, the 18 bytes of
// the inline head included.
#define UPLOAD_SIG_EXTRA 100
#define UPLOAD_THUMB_EXTRA 50

namespace {

// What the signature pass makes: the inline chunk (head written) and the
// digests and sizes the record takes.
struct upload_sig_out_t {
  char *buf;
  int32_t outlen;
  const char *crchex;
  char filedigest[PUT_DIGEST_MAX + 1];
  char sigdigest[PUT_DIGEST_MAX + 1];
  int64_t sigsize;
};

// The file source of the pass, which ends the pass with a failure once the
// stop flag is set (the upload it belongs to has ended).
struct upload_sig_read_t {
  file_read_ctx_t *read;
  const std::atomic<int> *stop;
};

int32_t upload_sig_read_filter_start(void *v, apr_pool_t *mp) {
  return file_read_filter_start(static_cast<upload_sig_read_t *>(v)->read, mp);
}

int32_t upload_sig_read_filter(const char *in, int32_t *il, char *out, int32_t *ol, void *v, apr_pool_t *mp) {
  auto *ctx = static_cast<upload_sig_read_t *>(v);
  if (ctx->stop && ctx->stop->load(std::memory_order_relaxed)) {
    LOG("signature pass of `%s` stopped: its upload ended", ctx->read->fname);
    return 1;
  }
  return file_read_filter(in, il, out, ol, ctx->read, mp);
}

int32_t upload_sig_read_filter_end(char *out, int32_t *ol, void *v, apr_pool_t *mp) {
  return file_read_filter_end(out, ol, static_cast<upload_sig_read_t *>(v)->read, mp);
}

int32_t upload_sig_read_filter_abort(void *v, apr_pool_t *mp) {
  return file_read_filter_abort(static_cast<upload_sig_read_t *>(v)->read, mp);
}

// The pass over the whole file: everything from mp, which only this call
// uses while it runs. Without with_digest the content digest is left out
// (a pass of its own makes it).
int upload_sig_compute(const char *datakey, const char *file, int64_t size, const std::atomic<int> *stop,
                       int with_digest, upload_sig_out_t *res, apr_pool_t *mp) {
  int rv = 1;
  int32_t rsigbuflen = 0, rsigblocksize = 0, outlen = 0;
  int64_t alloc = 0;
  char *buf = nullptr;
  pipeline_t *pl = nullptr;
  upload_sig_read_t *src = nullptr;
  sha1_ctx_t *contentsha = nullptr, *sigsha = nullptr;
  rdiff_sig_ctx_t *sctx = nullptr;
  counter_ctx_t *cnt = nullptr;
  gcmenc_ctx_t *ectx = nullptr;
  crc32_ctx_t *cctx = nullptr;

  rdiff_optimal_blocksize(&rsigbuflen, &rsigblocksize, size);
  // The signature may run past the predicted length by RDIFF_SIG_SLACK bytes.
  alloc = gcmenc_len(rsigbuflen + RDIFF_SIG_SLACK) + UPLOAD_SIG_EXTRA;
  CHECK_PTR(buf = static_cast<char *>(apr_palloc(mp, static_cast<apr_size_t>(alloc))));
  upload_inline_head(buf, -1);
  outlen = static_cast<int32_t>(alloc - NET_INLINE_HEAD_LEN);
  CHECK_PTR(src = static_cast<upload_sig_read_t *>(apr_pcalloc(mp, sizeof *src)));
  src->stop = stop;
  CHECK_RC(pipeline_create(&pl, mp));
  CHECK_RC(file_read_ctx_init(&src->read, file, 0, 0, -1, mp));
  CHECK_RC(sha1_ctx_init(&contentsha, nullptr, mp));
  CHECK_RC(rdiff_sig_ctx_init(&sctx, rsigblocksize, mp));
  CHECK_RC(counter_ctx_init(&cnt, mp));
  CHECK_RC(sha1_ctx_init(&sigsha, nullptr, mp));
  CHECK_RC(gcmenc_ctx_init(&ectx, 0, 0, datakey, mp));
  CHECK_RC(crc32_ctx_init(&cctx, mp));
  PL_PUSH(pl, upload_sig_read, src, 1);
  PL_PUSH(pl, sha1, contentsha, with_digest);
  PL_PUSH(pl, rdiff_sig, sctx, 1);
  PL_PUSH(pl, counter, cnt, 1);
  PL_PUSH(pl, sha1, sigsha, 1);
  PL_PUSH(pl, gcmenc, ectx, 1);
  PL_PUSH(pl, crc32, cctx, 1);
  CHECK_RC(pipeline_conv(pl, "x", 1, buf + NET_INLINE_HEAD_LEN, &outlen));
  pl = nullptr;
  if (with_digest) snprintf(res->filedigest, sizeof res->filedigest, "%s", sha1_get_digest(contentsha));
  snprintf(res->sigdigest, sizeof res->sigdigest, "%s", sha1_get_digest(sigsha));
  res->sigsize = static_cast<int64_t>(counter_get_count(cnt));
  res->outlen = outlen;
  upload_inline_head(buf, outlen);
  res->buf = buf;
  CHECK_PTR(res->crchex = apr_pstrdup(mp, crc32_get_crc(cctx)));
  rv = 0;
exit:
  if (rv != 0 && pl) pipeline_abort(pl);
  return rv;
}

// The content digest alone, from a read of its own that ends once stop is
// set: the pass beside the steps makes it on a second thread.
int upload_sig_digest(const char *file, const std::atomic<int> *stop, char *hex, size_t width, apr_pool_t *mp) {
  int rv = 1;
  int32_t outlen = 0;
  char scratch[16];
  pipeline_t *pl = nullptr;
  upload_sig_read_t *src = nullptr;
  sha1_ctx_t *sha = nullptr;
  blackhole_ctx_t *sink = nullptr;
  CHECK_PTR(src = static_cast<upload_sig_read_t *>(apr_pcalloc(mp, sizeof *src)));
  src->stop = stop;
  CHECK_RC(pipeline_create(&pl, mp));
  CHECK_RC(file_read_ctx_init(&src->read, file, 0, 0, -1, mp));
  CHECK_RC(sha1_ctx_init(&sha, nullptr, mp));
  CHECK_RC(blackhole_ctx_init(&sink, nullptr, nullptr, mp));
  PL_PUSH(pl, upload_sig_read, src, 1);
  PL_PUSH(pl, sha1, sha, 1);
  PL_PUSH(pl, blackhole, sink, 1);
  outlen = static_cast<int32_t>(sizeof scratch);
  CHECK_RC(pipeline_conv(pl, "x", 1, scratch, &outlen));
  pl = nullptr;
  snprintf(hex, width, "%s", sha1_get_digest(sha));
  rv = 0;
exit:
  if (rv != 0 && pl) pipeline_abort(pl);
  return rv;
}

// The pass's result into the record and the chunk; the chunk's bytes stay
// where the pass made them.
void upload_sig_apply(const upload_sig_out_t *res, put_whole_t *putctx, upload_multichunk_t *chunk) {
  snprintf(putctx->file.digest, sizeof putctx->file.digest, "%s", res->filedigest);
  snprintf(putctx->sig.digest, sizeof putctx->sig.digest, "%s", res->sigdigest);
  putctx->sig.size = res->sigsize;
  putctx->sig.encsize = res->outlen;
  chunk->chunkfile = res->buf;
  chunk->crchex = res->crchex;
  chunk->cachekey = putctx->sig.cachekey;
  chunk->offset = 0;
  chunk->len = res->outlen;
  chunk->type = BT_SIG;
}

}  // namespace

int upload_make_sig(upload_t *, put_whole_t *putctx, upload_multichunk_t *chunk, const char *file,
                    const apr_finfo_t *finfo, apr_pool_t *mp) {
  upload_sig_out_t res;
  memset(&res, 0, sizeof res);
  if (upload_sig_compute(putctx->datakey, file, finfo->size, nullptr, 1, &res, mp) != 0) return 1;
  upload_sig_apply(&res, putctx, chunk);
  return 0;
}

// ---- the pass beside the steps

// Two threads: the signature and the content digest, each from a read of
// its own, so that the pass beside the steps is about a third shorter.
struct upload_sig_job_t {
  apr_pool_t *pool;  // the pass's own, unmanaged: the thread allocates from it alone
  apr_pool_t *dpool;  // the same for the digest's thread
  const char *file;
  const char *datakey;
  int64_t size;
  std::atomic<int> stop{0};
  std::thread thread;
  std::thread dthread;
  int rc = 1;
  int drc = 1;
  upload_sig_out_t res{};
  char digest[PUT_DIGEST_MAX + 1] = "";
};

static void upload_sig_job_free(upload_sig_job_t *j) {
  if (j->dpool) apr_pool_destroy(j->dpool);
  if (j->pool) apr_pool_destroy(j->pool);
  delete j;
}

static void upload_sig_job_join(upload_sig_job_t *j) {
  if (j->thread.joinable()) j->thread.join();
  if (j->dthread.joinable()) j->dthread.join();
}

int upload_sig_job_start(upload_sig_job_t **job, const put_whole_t *putctx, const char *file,
                         const apr_finfo_t *finfo) {
  upload_sig_job_t *j = nullptr;
  apr_status_t st;
  *job = nullptr;
  j = new (std::nothrow) upload_sig_job_t;
  if (!j) {
    LOG("no memory for the signature pass of `%s`", file);
    return 1;
  }
  j->pool = j->dpool = nullptr;
  st = apr_pool_create_unmanaged_ex(&j->pool, nullptr, nullptr);
  if (st == APR_SUCCESS) st = apr_pool_create_unmanaged_ex(&j->dpool, nullptr, nullptr);
  if (st != APR_SUCCESS) {
    LOG_APR(st, "no pool for the signature pass of `%s`", file);
    upload_sig_job_free(j);
    return 1;
  }
  j->file = apr_pstrdup(j->pool, file);
  j->datakey = apr_pstrdup(j->pool, putctx->datakey);
  j->size = finfo->size;
  if (!j->file || !j->datakey) {
    LOG("no memory for the signature pass of `%s`", file);
    upload_sig_job_free(j);
    return 1;
  }
  try {
    j->thread =
        std::thread([j] { j->rc = upload_sig_compute(j->datakey, j->file, j->size, &j->stop, 0, &j->res, j->pool); });
    j->dthread =
        std::thread([j] { j->drc = upload_sig_digest(j->file, &j->stop, j->digest, sizeof j->digest, j->dpool); });
  } catch (const std::system_error &e) {
    LOG("no thread for the signature pass of `%s`: %s", file, e.what());
    j->stop.store(1);
    upload_sig_job_join(j);
    upload_sig_job_free(j);
    return 1;
  }
  *job = j;
  return 0;
}

int upload_sig_job_take(upload_sig_job_t *job, put_whole_t *putctx, upload_multichunk_t *chunk) {
  upload_sig_job_join(job);
  if (job->rc != 0 || job->drc != 0) {
    LOG("the signature pass of `%s` failed", job->file);
    return 1;
  }
  snprintf(job->res.filedigest, sizeof job->res.filedigest, "%s", job->digest);
  upload_sig_apply(&job->res, putctx, chunk);
  return 0;
}

void upload_sig_job_end(upload_sig_job_t *job) {
  if (!job) return;
  job->stop.store(1);
  upload_sig_job_join(job);
  upload_sig_job_free(job);
}

int upload_need_thumb(upload_t *u, const char *file, apr_pool_t *mp) {
  int need = 0;
  const char *dot = strrchr(file, '.');
  if (dot) {
    char *list = apr_pstrndup(mp, u->defaults->thumbexts, sizeof u->defaults->thumbexts);
    char *save = nullptr;
    for (char *e = list ? strtok_r(list, ",", &save) : nullptr; e; e = strtok_r(nullptr, ",", &save)) {
      if (strcasecmp(e, dot + 1) == 0) {
        need = 1;
        break;
      }
    }
  }
  LOG_IF(VERBOSE_THUMB, "file `%s` needs thumbnail: %d", file, need);
  return need;
}

int upload_make_thumb(upload_t *u, put_whole_t *putctx, upload_multichunk_t *chunk, thumbnail_source_t *source,
                      const char *name, apr_pool_t *mp) {
  int rv = 1, small = 0;
  int32_t size = 0, quality = 0, outlen = 0;
  int64_t alloc = 0;
  put_blob_t *slot = nullptr;
  char *buf = nullptr;
  void *tctx = nullptr;
  pipeline_t *pl = nullptr;
  gcmenc_ctx_t *ectx = nullptr;
  crc32_ctx_t *cctx = nullptr;

  if (strcasecmp(name, BT_THUMB1) == 0) {
    slot = &putctx->thumb1;
    small = 1;
    size = u->defaults->thumb1size;
    quality = u->defaults->thumb1quality;
    name = BT_THUMB1;
  } else if (strcasecmp(name, BT_THUMB2) == 0) {
    slot = &putctx->thumb2;
    size = u->defaults->thumb2size;
    quality = u->defaults->thumb2quality;
    name = BT_THUMB2;
  } else {
    LOG("unknown thumbnail type '%s'", name);
    goto exit;
  }
  if (thumbnail_s_to_p_ctx_init(&tctx, source, size, small, quality, mp) != 0) {
    LOG_IF(VERBOSE_THUMB, "cannot create a thumbnail");
    goto exit;
  }
  alloc = gcmenc_len(thumbnail_s_to_p_size(tctx)) + UPLOAD_THUMB_EXTRA;
  CHECK_PTR(buf = static_cast<char *>(apr_palloc(mp, static_cast<apr_size_t>(alloc))));
  upload_inline_head(buf, -1);
  outlen = static_cast<int32_t>(alloc - NET_INLINE_HEAD_LEN);
  CHECK_RC(pipeline_create(&pl, mp));
  CHECK_RC(gcmenc_ctx_init(&ectx, 0, 0, putctx->datakey, mp));
  CHECK_RC(crc32_ctx_init(&cctx, mp));
  CHECK_RC(pipeline_push_filter(pl, "thumbnail_filter", thumbnail_s_to_p_filter_start, thumbnail_s_to_p_filter,
                                thumbnail_s_to_p_filter_end, thumbnail_s_to_p_filter_abort, tctx));
  PL_PUSH(pl, gcmenc, ectx, 1);
  PL_PUSH(pl, crc32, cctx, 1);
  CHECK_RC(pipeline_conv(pl, "x", 1, buf + NET_INLINE_HEAD_LEN, &outlen));
  pl = nullptr;
  upload_inline_head(buf, outlen);
  chunk->chunkfile = buf;
  chunk->cachekey = slot->cachekey;
  CHECK_PTR(chunk->crchex = apr_pstrdup(mp, crc32_get_crc(cctx)));
  chunk->len = outlen;
  chunk->offset = 0;
  chunk->type = name;
  slot->encsize = outlen;
  rv = 0;
exit:
  if (rv != 0 && pl) pipeline_abort(pl);
  if (rv != 0 && chunk) memset(chunk, 0, sizeof *chunk);
  return rv;
}

int upload_make_thumb1(upload_t *u, put_whole_t *putctx, upload_multichunk_t *chunk, thumbnail_source_t *source,
                       apr_pool_t *mp) {
  return upload_make_thumb(u, putctx, chunk, source, BT_THUMB1, mp);
}

int upload_make_thumb2(upload_t *u, put_whole_t *putctx, upload_multichunk_t *chunk, thumbnail_source_t *source,
                       apr_pool_t *mp) {
  return upload_make_thumb(u, putctx, chunk, source, BT_THUMB2, mp);
}
