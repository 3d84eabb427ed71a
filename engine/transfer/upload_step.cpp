// The whole upload of one file in steps: each step one multichunk request
// with the next piece of the content, the last one also with the thumbnails
// and the signature. Files above UPLOAD_RESUME_MIN bytes can be resumed: the
// first step leaves an upload-resume record (data key sealed under the meta
// key) from which a later upload of the unchanged file continues the same
// blob, and the completed upload removes it. While a step is sent, the next
// step's content chunk is made on a thread of its own.
#include <apr_strings.h>
#include <apr_time.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "base/util.h"
#include "base/util_digest.h"
#include "base/util_file.h"
#include "crypto/encrypt.h"
#include "net/api.h"
#include "pipeline/filters.h"
#include "state/state_local.h"
#include "state/state_stmt.h"
#include "transfer/upload.h"

upload_seam_t UPLOAD_SEAM = {};

// Encrypted bytes of one packet: a resume answer must be a whole number of them.
#define UPLOAD_PACKET 131072

int64_t upload_step_length(const global_options_t *defaults, int64_t size, int64_t offset) {
  int64_t norm = static_cast<int64_t>(defaults->chunkunitnorm) * UPLOAD_UNIT;
  int64_t high = static_cast<int64_t>(defaults->chunkunithigh) * UPLOAD_UNIT;
  int64_t rest = size - offset;
  if (rest < high) return rest;
  return norm < rest ? norm : rest;
}

static int upload_changed(const apr_finfo_t *a, const apr_finfo_t *b) {
  return a->size != b->size || a->mtime != b->mtime;
}

// The upload-resume record's key fields: the file's identity and the digest.
static void upload_resume_attr(state_info_t *attr, const apr_finfo_t *finfo, const char *digest) {
  memset(attr, 0, sizeof *attr);
  state_info_set_identity(attr, finfo);
  SI_SET(attr, digest, digest ? digest : "");
}

int upload_resume_from(upload_t *u, const char *cachekey, int64_t *resume, apr_pool_t *mp) {
  opt_keys_t keys;
  int rv = 1;
  const char *url = nullptr, *data = nullptr;
  cJSON *js = nullptr;
  CHECK_RC(util_api_url(&url, "resume", u->defaults, mp));
  CHECK_RC(opt_copy_keys(&keys, u->defaults));
  CHECK_PTR(data = apr_psprintf(mp, "{ \"device_sig_b64\" : \"%s\",  \"cachekey\"       : \"%s\"}",
                                keys.devicesig, cachekey));
  CHECK_RC(util_callapi_data(nullptr, nullptr, url, data, static_cast<int32_t>(strlen(data)), &js, 8192, nullptr, 0,
                             nullptr, nullptr, mp));
  if (cJSON_IsObject(js)) {
    const cJSON *success = cJSON_GetObjectItemCaseSensitive(js, "success");
    if (cJSON_IsNumber(success) && success->valuedouble == 1) {
      const cJSON *r = cJSON_GetObjectItemCaseSensitive(js, "resume");
      *resume = cJSON_IsNumber(r) ? static_cast<int64_t>(r->valuedouble) : -1;
    }
  }
  rv = 0;
exit:
  cJSON_Delete(js);
  return rv;
}

int upload_file_start(upload_t *u, const apr_finfo_t *finfo, const char *digest, int64_t *offset,
                      const char **datakey, const char **cachekey, apr_pool_t *mp) {
  int rv = 1;
  state_info_t attr;
  state_info_t *found = nullptr;
  int64_t resume = 0;
  *offset = 0;
  upload_resume_attr(&attr, finfo, digest);
  // A failing lookup or query is no error: the upload starts afresh.
  if (finfo->size > UPLOAD_RESUME_MIN && state_fetch_uploadresume_by_attrib(u->state, &found, &attr, mp) == 0 &&
      found && SI_VALID(found, cachekey) && SI_VALID(found, datakey) && upload_cachekey_ok(found->cachekey) &&
      upload_resume_from(u, found->cachekey, &resume, mp) == 0 && resume > 0) {
    double off = static_cast<double>(gcmdec_len(resume)), size = static_cast<double>(finfo->size);
    const char *key = nullptr;
    opt_keys_t keys;
    if (off > size) {
      LOG("offset %.0f > filesize %.0f (not going to use it)", off, size);
    } else if (off == size) {
      LOG("offset %.0f == filesize %.0f (not going to use it)", off, size);
    } else if (resume % UPLOAD_PACKET != 0) {
      LOG("resume %.0f is not a multiple of 128k", static_cast<double>(resume));
    } else if (opt_copy_keys(&keys, u->defaults) != 0 ||
               util_decrypt_datakey(&key, found->datakey, keys.metakey, mp) != 0) {
      LOG("cannot open the data key of the upload-resume record (starting afresh)");
    } else {
      *offset = gcmdec_len(resume);
      *datakey = key;
      *cachekey = found->cachekey;
      return 0;
    }
  }
  CHECK_RC(util_rand_key(datakey, 32, mp));
  CHECK_PTR(*cachekey = apr_pstrdup(mp, ""));
  *offset = 0;
  rv = 0;
exit:
  return rv;
}

// ---- the next step's chunk, made while a step is sent

// One chunk made ahead. Its pool is unmanaged, with an allocator of its own:
// only the making thread uses it while that runs; it is kept (cleared) from
// one making to the next, so each step's buffer is the same warm memory.
struct upload_ahead_slot_t {
  apr_pool_t *pool = nullptr;
  std::thread thread;
  int64_t offset = -1;  // the plain offset and length made
  int64_t length = 0;
  int rc = 1;
  upload_multichunk_t chunk{};
};

// Two slots: one holds the chunk the current step sends, the other the next
// step's. At most one making is under way.
struct upload_ahead_t {
  char datakey[PUT_DATAKEY_MAX + 1];
  std::string file;
  upload_ahead_slot_t slot[2];
  int pending = -1;  // the slot of a making not yet taken or dropped
  int sending = -1;  // the slot whose chunk the current step sends
};

int upload_ahead_start(upload_ahead_t **ahead, const put_whole_t *putctx, const char *file) {
  upload_ahead_t *a = nullptr;
  *ahead = nullptr;
  try {
    a = new upload_ahead_t;
    a->file = file;
  } catch (const std::bad_alloc &) {
    LOG("no memory to make the steps of `%s` ahead", file);
    delete a;
    return 1;
  }
  snprintf(a->datakey, sizeof a->datakey, "%s", putctx->datakey);
  for (upload_ahead_slot_t &s : a->slot) {
    apr_status_t st = apr_pool_create_unmanaged_ex(&s.pool, nullptr, nullptr);
    if (st != APR_SUCCESS) {
      LOG_APR(st, "no pool to make the steps of `%s` ahead", file);
      s.pool = nullptr;
      upload_ahead_end(a);
      return 1;
    }
  }
  *ahead = a;
  return 0;
}

// Waits for the pending making and hands it back (null when there is none).
static upload_ahead_slot_t *upload_ahead_wait(upload_ahead_t *a) {
  if (a->pending < 0) return nullptr;
  upload_ahead_slot_t *s = &a->slot[a->pending];
  a->pending = -1;
  if (s->thread.joinable()) s->thread.join();
  return s;
}

static void upload_ahead_report(const upload_ahead_slot_t *s, int used) {
  if (UPLOAD_SEAM.ahead) UPLOAD_SEAM.ahead(UPLOAD_SEAM.data, s->offset, used, s->rc);
}

void upload_ahead_end(upload_ahead_t *a) {
  if (!a) return;
  upload_ahead_slot_t *s = upload_ahead_wait(a);
  if (s) upload_ahead_report(s, 0);
  for (upload_ahead_slot_t &x : a->slot)
    if (x.pool) apr_pool_destroy(x.pool);
  delete a;
}

// Starts the making of the chunk at plain offset of length bytes in the slot
// the current step does not send from. Only chunks that a step keeps in
// memory are made ahead; a larger one its step makes through its file.
static void upload_ahead_make(upload_ahead_t *a, int64_t offset, int64_t length) {
  int k = a->sending == 0 ? 1 : 0;
  upload_ahead_slot_t *s = &a->slot[k];
  if (a->pending >= 0 || length <= 0 || length > UPLOAD_TEMPFILE_MIN) return;
  apr_pool_clear(s->pool);
  s->offset = offset;
  s->length = length;
  s->rc = 1;
  memset(&s->chunk, 0, sizeof s->chunk);
  try {
    s->thread = std::thread([a, s] {
      // Its step makes a chunk whose making failed again and logs that
      // failure then, as it always did; a chunk dropped unsent logs nothing.
      log_mute_thread(1);
      put_whole_t keyonly;
      memset(&keyonly, 0, sizeof keyonly);
      memcpy(keyonly.datakey, a->datakey, sizeof keyonly.datakey);
      const char *file = a->file.c_str();
      if (UPLOAD_SEAM.making && UPLOAD_SEAM.making(UPLOAD_SEAM.data, file, s->offset) != 0)
        s->rc = 1;
      else
        s->rc = upload_make_chunk(nullptr, &keyonly, &s->chunk, file, s->offset, s->length, nullptr, s->pool);
      s->chunk.cachekey = nullptr;  // it pointed into keyonly: the step sets the record's
    });
  } catch (const std::system_error &e) {
    LOG("no thread to make the next step of `%s` ahead: %s", a->file.c_str(), e.what());
    return;
  }
  a->pending = k;
}

// The chunk made ahead for the step at offset of length bytes into chunk,
// its blob the one of cachekey: 1 when there was one (its bytes stay in the
// slot until the step after next), else 0 and the step makes its own. It is
// taken only while the file is as it was at the upload's start: after a
// change the step reads the file itself, as it always did.
static int upload_ahead_take(upload_ahead_t *a, const apr_finfo_t *finfo, int64_t offset, int64_t length,
                             upload_multichunk_t *chunk, char *cachekey, apr_pool_t *mp) {
  apr_finfo_t now;
  const apr_int32_t wanted = APR_FINFO_SIZE | APR_FINFO_MTIME;
  upload_ahead_slot_t *s = upload_ahead_wait(a);
  a->sending = -1;
  if (!s) return 0;
  if (s->rc != 0 || s->offset != offset || s->length != length ||
      apr_stat(&now, a->file.c_str(), wanted, mp) != APR_SUCCESS || upload_changed(finfo, &now)) {
    upload_ahead_report(s, 0);
    return 0;
  }
  *chunk = s->chunk;
  chunk->cachekey = cachekey;
  a->sending = static_cast<int>(s - a->slot);
  upload_ahead_report(s, 1);
  return 1;
}

int upload_file_step(upload_t *u, const apr_finfo_t *finfo, const char *file, int64_t *offset, put_whole_t *putctx,
                     net_progress_fn_t progfunc, void *progdata, const char *savefile, apr_pool_t *mp) {
  int rv = 1, locked = 0, n = 1, last = 0;
  int64_t length = 0, rest = finfo->size - *offset;
  const char *tempfile = nullptr;
  upload_multichunk_t *chunks = nullptr;
  thumbnail_source_t *source = nullptr;

  if (savefile) {
    int64_t max = static_cast<int64_t>(u->defaults->autouploadmaxmb) * 1048576;
    if (rest > max) {
      LOG("file %s is too big for bgupload, max %lld", file, static_cast<long long>(max));
      goto exit;
    }
    length = rest;
  } else {
    length = upload_step_length(u->defaults, finfo->size, *offset);
  }
  last = length == rest;
  CHECK_PTR(chunks = static_cast<upload_multichunk_t *>(
                apr_pcalloc(mp, sizeof(upload_multichunk_t) * UPLOAD_STEP_CHUNKS)));
  if (u->mtx) {
    CHECK_APR(apr_thread_mutex_lock(u->mtx));
    locked = 1;
  }
  if (!u->ahead || !upload_ahead_take(u->ahead, finfo, *offset, length, &chunks[0], putctx->file.cachekey, mp))
    CHECK_RC(upload_make_chunk(u, putctx, &chunks[0], file, *offset, length, &tempfile, mp));
  // The next step's chunk is made while this one is sent; the request and
  // the next one's stay as they were (the next one's list, keys included, is
  // written when it is sent).
  if (u->ahead && !last && !savefile)
    upload_ahead_make(u->ahead, *offset + length, upload_step_length(u->defaults, finfo->size, *offset + length));
  if (last) {
    if (upload_need_thumb(u, file, mp) && thumbnail_s_to_p_create_source(&source, file, u->defaults, mp) == 0) {
      if (upload_make_thumb1(u, putctx, &chunks[n], source, mp) == 0) n++;
      if (upload_make_thumb2(u, putctx, &chunks[n], source, mp) == 0) n++;
      thumbnail_s_to_p_free_source(source, mp);
    }
    if (u->sigjob)
      CHECK_RC(upload_sig_job_take(u->sigjob, putctx, &chunks[n]));
    else
      CHECK_RC(upload_make_sig(u, putctx, &chunks[n], file, finfo, mp));
    n++;
  }
  if (savefile)
    CHECK_RC(upload_save_multichunk(u, chunks, savefile, BGUPLOAD_BOUNDARY, mp));
  else
    CHECK_RC(upload_send_multichunk(u, chunks, progfunc, progdata, mp));
  putctx->file.encsize = gcmenc_len(*offset + length);
  *offset = last ? -1 : *offset + length;
  rv = 0;
exit:
  if (locked) apr_thread_mutex_unlock(u->mtx);
  upload_remove_tempfile(tempfile, mp);
  return rv;
}

int upload_confirm_offset(int64_t held, int64_t sent, int64_t *offset) {
  if (held == sent) return 0;
  // What the service holds of a shorter blob is ours up to its length: a
  // late step wrote our own bytes at its own offset, and cut the rest.
  *offset = held >= 0 && held < sent && held % UPLOAD_PACKET == 0 ? gcmdec_len(held) : 0;
  return 1;
}

// Asks the service for the length of the content blob the steps built; 0
// when it is the length sent, else 1 with *offset where to send again from.
// A step of this or an earlier run (of a process that died) may reach the
// service late and cut the blob: the item must not be made from it.
static int upload_confirm_length(upload_t *u, const char *file, const put_whole_t *putctx, int64_t *offset,
                                 int *differs, apr_pool_t *mp) {
  int rv = 1;
  int64_t held = -1;
  *differs = 0;
  CHECK_RC(upload_resume_from(u, putctx->file.cachekey, &held, mp));
  if (held < 0) {
    LOG("the service did not tell the length of the content of `%s`", file);
    goto exit;
  }
  if (upload_confirm_offset(held, putctx->file.encsize, offset)) {
    *differs = 1;
    LOG("the service holds %.0f bytes of the content of `%s`, %.0f were sent: sending again from %.0f",
        static_cast<double>(held), file, static_cast<double>(putctx->file.encsize), static_cast<double>(*offset));
  }
  rv = 0;
exit:
  return rv;
}

int upload_file_and_sig(upload_t *u, const char *file, const char *digest, put_whole_t *putctx,
                        upload_progress_fn_t progfunc, void *progdata, const char *savefile, apr_pool_t *mp) {
  opt_keys_t keys;
  int rv = 1, resumable = 0, steps = 0, resumed = 0, differs = 0, rounds = 0;
  int64_t avail = 0, used = 0, offset = 0;
  apr_finfo_t finfo, now;
  const char *datakey = nullptr, *cachekey = nullptr;
  apr_pool_t *submp = nullptr;
  upload_progctx_t prog;
  state_info_t attr;

  u->sigjob = nullptr;
  u->ahead = nullptr;
  if (UPLOAD_SEAM.disk_space)
    CHECK_RC(UPLOAD_SEAM.disk_space(u->defaults->sharedfolder, &avail));
  else
    CHECK_RC(util_disk_space(u->defaults->sharedfolder, &avail, &used, mp));
  if (avail <= UPLOAD_MIN_FREE) {
    LOG("low diskspace, want 100M, avail %lld", static_cast<long long>(avail));
    goto exit;
  }
  CHECK_RC(util_stat(&finfo, file, APR_FINFO_NORM, mp));
  CHECK_RC(upload_file_start(u, &finfo, digest, &offset, &datakey, &cachekey, mp));
  CHECK_RC(upload_set_text(putctx->datakey, sizeof putctx->datakey, datakey, "data key"));
  CHECK_RC(upload_set_text(putctx->file.cachekey, sizeof putctx->file.cachekey, cachekey, "cache key"));
  putctx->sig.cachekey[0] = '\0';
  upload_record_finfo(&putctx->finfo, &finfo);
  putctx->file.size = finfo.size;
  resumable = finfo.size > UPLOAD_RESUME_MIN;
  // The signature of a large file is made while its content is sent, from a
  // read of its own; the requests stay as they were, the signature chunk in
  // the last one. Without a thread the last step makes it as before.
  if (finfo.size >= UPLOAD_SIG_BESIDE_MIN && upload_sig_job_start(&u->sigjob, putctx, file, &finfo) != 0)
    u->sigjob = nullptr;
  // Content of more than one step: each next chunk is made while a step is
  // sent (without it every step makes its own, as before). The first chunk
  // is made in a slot too, so that the steps' buffers are two, reused.
  if (!savefile && !UPLOAD_SEAM.no_ahead && upload_step_length(u->defaults, finfo.size, offset) < finfo.size - offset) {
    if (upload_ahead_start(&u->ahead, putctx, file) == 0)
      upload_ahead_make(u->ahead, offset, upload_step_length(u->defaults, finfo.size, offset));
    else
      u->ahead = nullptr;
  }

  memset(&prog, 0, sizeof prog);
  prog.progfunc = progfunc;
  prog.progdata = progdata;
  prog.total = static_cast<double>(finfo.size);
  prog.expected = static_cast<double>(finfo.size) * 1.05;
  CHECK_APR(apr_pool_create(&submp, mp));
  resumed = offset > 0;
again:
  while (offset >= 0) {
    int first = offset == 0 && resumable;
    prog.donebefore = static_cast<double>(offset);
    prog.start = apr_time_now();
    CHECK_RC(upload_file_step(u, &finfo, file, &offset, putctx, upload_progfunc_wrap, &prog, savefile, submp));
    steps++;
    CHECK_RC(util_stat(&now, file, APR_FINFO_NORM, submp));
    if (upload_changed(&finfo, &now)) {
      LOG("file `%s` changed while uploading", file);
      goto exit;
    }
    if (first) {
      const char *sealed = nullptr;
      // The data key goes into state.db only sealed under the meta key.
      CHECK_RC(opt_copy_keys(&keys, u->defaults));
      CHECK_RC(util_encrypt_datakey(&sealed, putctx->datakey, keys.metakey, 0, submp));
      upload_resume_attr(&attr, &finfo, digest);
      SI_SET(&attr, cachekey, putctx->file.cachekey);
      SI_SET(&attr, datakey, sealed);
      CHECK_RC(state_save_uploadresume(u->state, &attr, submp));
    }
    if (offset >= 0 && UPLOAD_SEAM.between_steps && UPLOAD_SEAM.between_steps(UPLOAD_SEAM.data, file, offset) != 0) {
      LOG("upload of `%s` stopped between steps", file);
      goto exit;
    }
    apr_pool_clear(submp);
  }
  CHECK_RC(util_stat(&now, file, APR_FINFO_NORM, mp));
  if (upload_changed(&finfo, &now)) {
    LOG("file `%s` changed while uploading", file);
    goto exit;
  }
  // A blob made by one request whose reply was read cannot be cut by a
  // late step: any other is confirmed, and sent again from where the
  // service's copy stops being ours, a bounded number of times.
  if (!savefile && (steps > 1 || resumed)) {
    CHECK_RC(upload_confirm_length(u, file, putctx, &offset, &differs, submp));
    if (differs) {
      if (++rounds > UPLOAD_CONFIRM_ROUNDS) {
        LOG("the content of `%s` was cut at the service again and again: the upload fails", file);
        goto exit;
      }
      apr_pool_clear(submp);
      goto again;
    }
  }
  // The blob is whole: a resume of it could only start afresh.
  if (resumable) {
    upload_resume_attr(&attr, &finfo, digest);
    CHECK_RC(state_remove_uploadresume(u->state, &attr, mp));
  }
  if (digest && strcmp(digest, putctx->file.digest) != 0) {
    int64_t shortdigest = util_to_shortdigest(putctx->file.digest);
    CHECK_RC(state_replace_digestcache(u->state, &now, putctx->file.digest, mp));
    CHECK_RC(state_update_local_shortdigest_by_id(u->state, putctx->id, shortdigest, mp));
    LOG("repairing digest for file `%s` (id %lld)  calculated digest is '%s' supplied digest is '%s'", file,
        static_cast<long long>(putctx->id), putctx->file.digest, digest);
    goto exit;
  }
  upload_progfunc_wrap(&prog, -1, 0, 0, 0);
  rv = 0;
exit:
  // A chunk made ahead of a step that was never sent is dropped here.
  upload_ahead_end(u->ahead);
  u->ahead = nullptr;
  upload_sig_job_end(u->sigjob);
  u->sigjob = nullptr;
  if (submp) apr_pool_destroy(submp);
  return rv;
}
