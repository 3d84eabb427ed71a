// Chunks and the multichunk request: the encryption of a piece of a file into
// a chunk (in memory, or for very large steps into a private temporary file),
// the JSON part that describes a chunk list, the request with its reply
// checks, the progress wrapper every upload hands to the transport, and the
// file form of a request.
#include <apr_strings.h>
#include <apr_time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "base/log.h"
#include "base/path.h"
#include "base/util_digest.h"
#include "net/api.h"
#include "net/net_multipart.h"
#include "pipeline/filters.h"
#include "pipeline/pipeline.h"
#include "status/throttle.h"
#include "transfer/upload.h"
#include "uploadmultichunk_resp.h"

// Room behind the expected encrypted size of a content or thumbnail chunk.
#define UPLOAD_INLINE_MARGIN 32

int upload_cachekey_ok(const char *key) {
  size_t n = 0;
  for (; key[n]; n++) {
    char c = key[n];
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
    if (!ok || n >= PUT_CACHEKEY_MAX) return 0;
  }
  return n >= 64 ? 1 : 0;
}

void upload_inline_head(char *buf, int64_t len) {
  if (len < 0)
    memcpy(buf, "INLINE:xxxyyyzzz:", NET_INLINE_HEAD_LEN);
  else
    // Nine digits fit the head; inline data is far smaller than that.
    snprintf(buf, NET_INLINE_HEAD_LEN, "INLINE:%09d:", static_cast<int>(len > 999999999 ? 999999999 : len));
}

// A private directory for one temporary chunk file: made with mkdtemp, so no
// other user can have placed a file or link at the name we write to.
static int upload_tempfile_name(const char **name, const char *file, apr_pool_t *mp) {
  int rv = 1;
  const char *tmpdir = nullptr, *base = strrchr(file, '/');
  char *dir = nullptr;
  base = base ? base + 1 : file;
  CHECK_RC(path_tmpdir(&tmpdir, mp));
  CHECK_PTR(dir = apr_pstrcat(mp, tmpdir, "/zelvo-chunk-XXXXXX", nullptr));
  if (!mkdtemp(dir)) {
    LOG_ERRSTR("mkdtemp `%s` failed", dir);
    goto exit;
  }
  CHECK_PTR(*name = apr_psprintf(mp, "%s/%.60s.%" APR_INT64_T_FMT ".chunk", dir, base, static_cast<apr_int64_t>(apr_time_now())));
  rv = 0;
exit:
  return rv;
}

void upload_remove_tempfile(const char *tempfile, apr_pool_t *mp) {
  if (!tempfile) return;
  if (unlink(tempfile) != 0 && errno != ENOENT) LOG_ERRSTR("unlink `%s` failed", tempfile);
  const char *slash = strrchr(tempfile, '/');
  if (!slash) return;
  const char *dir = apr_pstrndup(mp, tempfile, static_cast<apr_size_t>(slash - tempfile));
  if (dir && rmdir(dir) != 0 && errno != ENOENT) LOG_ERRSTR("rmdir `%s` failed", dir);
}

// The chunk's bytes, its CRC and the temporary file's name come from mp; the
// pipeline's stage and packet buffers and contexts from a pool of their own,
// released here. A batch makes a hundred chunks in one pool: their buffers
// are then the same few warm blocks each time, not new memory for each file.
int upload_make_chunk(upload_t *, put_whole_t *putctx, upload_multichunk_t *chunk, const char *file,
                      int64_t offset, int64_t len, const char **tempfile, apr_pool_t *mp) {
  int rv = 1;
  apr_pool_t *work = nullptr;
  pipeline_t *pl = nullptr;
  file_read_ctx_t *rctx = nullptr;
  gcmenc_ctx_t *ectx = nullptr;
  crc32_ctx_t *cctx = nullptr;
  file_write_ctx_t *wctx = nullptr;
  char *buf = nullptr, scratch[16];
  char *out = scratch;
  int32_t outlen = sizeof scratch;
  int64_t room = 0;
  const char *name = nullptr;

  if (tempfile) *tempfile = nullptr;
  CHECK_APR(apr_pool_create(&work, mp));
  if (tempfile && len > UPLOAD_TEMPFILE_MIN) {
    CHECK_RC(upload_tempfile_name(&name, file, mp));
    *tempfile = name;
    CHECK_RC(file_write_ctx_init(&wctx, name, APR_FOPEN_EXCL, work));
  } else {
    room = gcmenc_len(len) + UPLOAD_INLINE_MARGIN;
    if (room > INT32_MAX) {
      LOG("chunk of %lld bytes is too large for memory", static_cast<long long>(len));
      goto exit;
    }
    CHECK_PTR(buf = static_cast<char *>(apr_palloc(mp, static_cast<apr_size_t>(NET_INLINE_HEAD_LEN + room))));
    upload_inline_head(buf, -1);
    out = buf + NET_INLINE_HEAD_LEN;
    outlen = static_cast<int32_t>(room);
  }
  CHECK_RC(pipeline_create(&pl, work));
  CHECK_RC(file_read_ctx_init(&rctx, file, 0, offset, len, work));
  CHECK_RC(gcmenc_ctx_init(&ectx, 0, offset, putctx->datakey, work));
  if (wctx) CHECK_RC(crc32_ctx_init(&cctx, work));
  PL_PUSH(pl, file_read, rctx, 1);
  PL_PUSH(pl, gcmenc, ectx, 1);
  // In memory the CRC runs over the finished chunk: as a stage it would copy
  // every byte through once more.
  PL_PUSH(pl, crc32, cctx, cctx != nullptr);
  PL_PUSH(pl, file_write, wctx, wctx != nullptr);
  CHECK_RC(pipeline_conv(pl, "x", 1, out, &outlen));
  pl = nullptr;
  if (wctx) {
    apr_finfo_t finfo;
    CHECK_APR(apr_stat(&finfo, name, APR_FINFO_SIZE, mp));
    chunk->chunkfile = name;
    chunk->len = finfo.size;
    CHECK_PTR(chunk->crchex = apr_pstrdup(mp, crc32_get_crc(cctx)));
  } else {
    upload_inline_head(buf, outlen);
    chunk->chunkfile = buf;
    chunk->len = outlen;
    CHECK_RC(util_crc32(&chunk->crchex, out, static_cast<size_t>(outlen), mp));
  }
  chunk->cachekey = putctx->file.cachekey;
  chunk->offset = gcmenc_len(offset);
  chunk->type = BT_FILE;
  rv = 0;
exit:
  if (rv != 0 && pl) pipeline_abort(pl);
  if (work) apr_pool_destroy(work);
  return rv;
}

// The text of the JSON part (spacing as the service has always received it).
static std::string upload_json_text(const upload_t *u, const upload_multichunk_t *chunks) {
  std::string text;
  opt_keys_t keys;
  opt_copy_keys(&keys, u->defaults);  // with no record the signature is empty
  text += "{ \"device_sig_b64\" : \"";
  text += keys.devicesig;
  text += "\",  \n  \"chunks\"         : [        \n ";
  for (const upload_multichunk_t *c = chunks; c->chunkfile; c++) {
    char line[512];
    snprintf(line, sizeof line,
             "{ \"cachekey\":\"%s\", \"payload_crc32\":\"%s\", \"payload_len\":%d, \"enc_chunk_size_bytes\":%d, "
             "\"enc_offset_byte\":%.0f, \"object_type\":\"%s\"}\n,",
             c->cachekey, c->crchex, static_cast<int>(c->len), static_cast<int>(c->len),
             static_cast<double>(c->offset), c->type);
    text += line;
  }
  text.back() = ']';
  text += " }";
  return text;
}

int32_t upload_jsonchunk_size(upload_t *u, const upload_multichunk_t *chunks) {
  return static_cast<int32_t>(upload_json_text(u, chunks).size() + 1);
}

int upload_make_jsonchunk(upload_t *u, char *buf, int32_t buflen, const upload_multichunk_t *chunks, apr_pool_t *) {
  std::string text = upload_json_text(u, chunks);
  if (buflen < 1 || text.size() + 1 > static_cast<size_t>(buflen)) {
    LOG("json part of %d bytes does not fit %d", static_cast<int>(text.size() + 1), buflen);
    return 1;
  }
  memcpy(buf, text.c_str(), text.size() + 1);
  return 0;
}

int upload_send_multichunk(upload_t *u, upload_multichunk_t *chunks, net_progress_fn_t progfunc, void *progdata,
                           apr_pool_t *mp) {
  int rv = 1, n = 0;
  const char **files = nullptr;
  const char *url = nullptr;
  char *inbuf = nullptr, *outbuf = nullptr;
  int32_t inlen = 0, outlen = 0;

  for (n = 0; chunks[n].chunkfile; n++) {
    if (n >= UPLOAD_MAX_CHUNKS) {
      LOG("too many files in multiupload request %d", n);
      goto exit;
    }
    // Whatever was copied into a record is sent: check it once more here.
    if (chunks[n].cachekey[0] && !upload_cachekey_ok(chunks[n].cachekey)) {
      LOG("bad cachekey '%s' (%d)", chunks[n].cachekey, static_cast<int>(strlen(chunks[n].cachekey)));
      goto exit;
    }
  }
  CHECK_PTR(files = static_cast<const char **>(apr_pcalloc(mp, sizeof(const char *) * static_cast<size_t>(n + 1))));
  for (int i = 0; i < n; i++) files[i] = chunks[i].chunkfile;
  inlen = upload_jsonchunk_size(u, chunks);
  CHECK_PTR(inbuf = static_cast<char *>(apr_palloc(mp, static_cast<apr_size_t>(inlen))));
  CHECK_RC(upload_make_jsonchunk(u, inbuf, inlen, chunks, mp));
  outlen = 4000 + 200 * n;
  CHECK_PTR(outbuf = static_cast<char *>(apr_palloc(mp, static_cast<apr_size_t>(outlen))));
  CHECK_RC(util_api_url(&url, u->tovault ? "vaultuploadmultichunk" : "uploadmultichunk", u->defaults, mp));
  CHECK_RC(net_send_files(u->curl, u->defaults, url, files, inbuf, outbuf, &outlen, progfunc, progdata, mp));
  outbuf[outlen] = '\0';
  CHECK_RC(upload_read_multichunk_reply(chunks, n, outbuf, net_strip_proxy(url, mp), mp));
  rv = 0;
exit:
  return rv;
}

int upload_read_multichunk_reply(upload_multichunk_t *chunks, int n, const char *reply, const char *url,
                                 apr_pool_t *mp) {
  int rv = 1;
  cJSON *js = nullptr;
  uploadmultichunk_resp_t *resp = nullptr;
  CHECK_PTR(js = cJSON_Parse(reply));
  CHECK_RC(create_uploadmultichunk_resp(&resp, js, mp));
  if (resp->success != 1) {
    LOG("%s did not return success=1", url);
    goto exit;
  }
  if (resp->_num_chunks != n) {
    LOG("chunk mismatch wanted %d got %d", n, resp->_num_chunks);
    goto exit;
  }
  for (int i = 0; i < n; i++) {
    const char *key = resp->chunks[i].cachekey ? resp->chunks[i].cachekey : "";
    if (!upload_cachekey_ok(key)) {
      LOG("bad cachekey '%s' (%d)", key, static_cast<int>(strlen(key)));
      goto exit;
    }
    memcpy(chunks[i].cachekey, key, strlen(key) + 1);
  }
  rv = 0;
exit:
  cJSON_Delete(js);
  return rv;
}

int upload_progfunc_wrap(void *vctx, double dltotal, double, double, double ulnow) {
  upload_progctx_t *ctx = static_cast<upload_progctx_t *>(vctx);
  double expected = ctx->expected != 0 ? ctx->expected : 1;
  double fraction = (ctx->donebefore + ulnow) / expected;
  if (dltotal == -1) return ctx->progfunc ? ctx->progfunc(ctx->progdata, ctx->rate, 0, ctx->total, ctx->total) : 0;
  if (fraction > 0.99 || fraction < 0) fraction = 0.99;
  double elapsed = static_cast<double>(apr_time_now() - ctx->start) / 1000;
  if (elapsed > 1000 && ulnow > 20000) {
    ctx->eta = expected * (1 - fraction) * elapsed / 1000 / ulnow;
    ctx->rate = ulnow / (elapsed / 1000);
  }
  tasks_throttle_if_speed_too_fast(1);
  return ctx->progfunc ? ctx->progfunc(ctx->progdata, ctx->rate, ctx->eta, ctx->total, ctx->total * fraction) : 0;
}

// ---- the file form of a request

static int upload_write_all(apr_file_t *fh, const void *data, apr_size_t len) {
  return apr_file_write_full(fh, data, len, nullptr) == APR_SUCCESS ? 0 : 1;
}

static int upload_copy_chunk(apr_file_t *out, const char *chunkfile, apr_pool_t *mp) {
  int rv = 1;
  int64_t len = 0;
  apr_file_t *in = nullptr;
  char block[65536];
  if (net_inline_length(chunkfile, &len)) return upload_write_all(out, chunkfile + NET_INLINE_HEAD_LEN, len);
  CHECK_APR(apr_file_open(&in, chunkfile, APR_FOPEN_READ | APR_FOPEN_BINARY, 0, mp));
  for (;;) {
    apr_size_t n = sizeof block;
    apr_status_t st = apr_file_read(in, block, &n);
    if (n > 0) CHECK_RC(upload_write_all(out, block, n));
    if (APR_STATUS_IS_EOF(st)) break;
    if (st != APR_SUCCESS) {
      LOG_APR(st, "read from %s failed", chunkfile);
      goto exit;
    }
  }
  rv = 0;
exit:
  if (in) apr_file_close(in);
  return rv;
}

int upload_save_multichunk(upload_t *u, upload_multichunk_t *chunks, const char *savefile, const char *boundary,
                           apr_pool_t *mp) {
  int rv = 1;
  const char *tmp = nullptr, *line = nullptr;
  apr_file_t *fh = nullptr;
  char json[8192];
  CHECK_PTR(tmp = apr_pstrcat(mp, savefile, ".tmp", nullptr));
  CHECK_APR(apr_file_open(&fh, tmp, APR_FOPEN_WRITE | APR_FOPEN_CREATE | APR_FOPEN_TRUNCATE | APR_FOPEN_BINARY,
                          APR_FPROT_UREAD | APR_FPROT_UWRITE, mp));
  CHECK_RC(upload_make_jsonchunk(u, json, sizeof json, chunks, mp));
  CHECK_PTR(line = apr_psprintf(mp, "--%s\r\nContent-Disposition: form-data; name=\"json\"\r\n\r\n%s\r\n", boundary,
                                json));
  CHECK_RC(upload_write_all(fh, line, strlen(line)));
  for (int i = 0; chunks[i].chunkfile; i++) {
    CHECK_PTR(line = apr_psprintf(mp,
                                  "--%s\r\nContent-Disposition: form-data; name=\"payload%d\"; "
                                  "filename=\"payload%d.data\"\r\nContent-Type: application/octet-stream\r\n\r\n",
                                  boundary, i, i));
    CHECK_RC(upload_write_all(fh, line, strlen(line)));
    CHECK_RC(upload_copy_chunk(fh, chunks[i].chunkfile, mp));
    CHECK_RC(upload_write_all(fh, "\r\n", 2));
    // The blob gets its key when the saved request is sent.
    strcpy(chunks[i].cachekey, "deadbeef");
  }
  CHECK_PTR(line = apr_psprintf(mp, "--%s--\r\n", boundary));
  CHECK_RC(upload_write_all(fh, line, strlen(line)));
  {
    apr_file_t *closing = fh;
    fh = nullptr;
    CHECK_APR(apr_file_close(closing));
  }
  CHECK_APR(apr_file_rename(tmp, savefile, mp));
  rv = 0;
exit:
  if (fh) apr_file_close(fh);
  if (rv != 0 && tmp) apr_file_remove(tmp, mp);
  return rv;
}
