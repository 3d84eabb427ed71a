// The signature and thumbnail blobs of an upload. The signature pass reads
// the whole file once: the content digest, the rsync signature, its size and
// digest, and the encrypted signature chunk come out of one pipeline.
#include <apr_strings.h>
#include <strings.h>

#include <cstdio>
#include <cstring>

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

int upload_make_sig(upload_t *, put_whole_t *putctx, upload_multichunk_t *chunk, const char *file,
                    const apr_finfo_t *finfo, apr_pool_t *mp) {
  int rv = 1;
  int32_t rsigbuflen = 0, rsigblocksize = 0, outlen = 0;
  int64_t alloc = 0;
  char *buf = nullptr;
  pipeline_t *pl = nullptr;
  file_read_ctx_t *rctx = nullptr;
  sha1_ctx_t *contentsha = nullptr, *sigsha = nullptr;
  rdiff_sig_ctx_t *sctx = nullptr;
  counter_ctx_t *cnt = nullptr;
  gcmenc_ctx_t *ectx = nullptr;
  crc32_ctx_t *cctx = nullptr;

  rdiff_optimal_blocksize(&rsigbuflen, &rsigblocksize, finfo->size);
  // The signature may run past the predicted length by RDIFF_SIG_SLACK bytes.
  alloc = gcmenc_len(rsigbuflen + RDIFF_SIG_SLACK) + UPLOAD_SIG_EXTRA;
  CHECK_PTR(buf = static_cast<char *>(apr_palloc(mp, static_cast<apr_size_t>(alloc))));
  upload_inline_head(buf, -1);
  outlen = static_cast<int32_t>(alloc - NET_INLINE_HEAD_LEN);
  CHECK_RC(pipeline_create(&pl, mp));
  CHECK_RC(file_read_ctx_init(&rctx, file, 0, 0, -1, mp));
  CHECK_RC(sha1_ctx_init(&contentsha, nullptr, mp));
  CHECK_RC(rdiff_sig_ctx_init(&sctx, rsigblocksize, mp));
  CHECK_RC(counter_ctx_init(&cnt, mp));
  CHECK_RC(sha1_ctx_init(&sigsha, nullptr, mp));
  CHECK_RC(gcmenc_ctx_init(&ectx, 0, 0, putctx->datakey, mp));
  CHECK_RC(crc32_ctx_init(&cctx, mp));
  PL_PUSH(pl, file_read, rctx, 1);
  PL_PUSH(pl, sha1, contentsha, 1);
  PL_PUSH(pl, rdiff_sig, sctx, 1);
  PL_PUSH(pl, counter, cnt, 1);
  PL_PUSH(pl, sha1, sigsha, 1);
  PL_PUSH(pl, gcmenc, ectx, 1);
  PL_PUSH(pl, crc32, cctx, 1);
  CHECK_RC(pipeline_conv(pl, "x", 1, buf + NET_INLINE_HEAD_LEN, &outlen));
  pl = nullptr;
  snprintf(putctx->file.digest, sizeof putctx->file.digest, "%s", sha1_get_digest(contentsha));
  snprintf(putctx->sig.digest, sizeof putctx->sig.digest, "%s", sha1_get_digest(sigsha));
  putctx->sig.size = static_cast<int64_t>(counter_get_count(cnt));
  putctx->sig.encsize = outlen;
  upload_inline_head(buf, outlen);
  chunk->chunkfile = buf;
  CHECK_PTR(chunk->crchex = apr_pstrdup(mp, crc32_get_crc(cctx)));
  chunk->cachekey = putctx->sig.cachekey;
  chunk->offset = 0;
  chunk->len = outlen;
  chunk->type = BT_SIG;
  rv = 0;
exit:
  if (rv != 0 && pl) pipeline_abort(pl);
  return rv;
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
