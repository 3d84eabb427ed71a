// Uploads of file contents: one file becomes encrypted blobs at the service
// (its content, the rsync signature of the content and, for pictures, two
// thumbnails), sent in resumable steps of multichunk requests, or refers to a
// blob the service already holds (a dedup). The result is the upload record
// put_file_t (transfer/upload_record.h).
//
// What holds:
// - Every transfer thread owns its upload_t and HTTP handle; the mutex of the
//   context (when set) is held from the making (or the taking of the chunk
//   made ahead) of a step's content chunk until its request is answered.
// - A content is encrypted under one data key; chunks of one blob continue
//   one packet stream, so a resumed upload appends to the same blob.
// - The data key never reaches the log, and never state.db in clear: the
//   upload-resume record holds it as a "2:" envelope under the meta key, and
//   is removed once the resumable upload has completed.
// - Only cache keys of 64 to 128 characters of [0-9A-Za-z_-] from a reply
//   are ever copied into a record or sent in a request.
// - No text is cut to fit a record field: one that does not fit fails the
//   upload.
// - Temporary chunk files live in a private directory made for the one
//   chunk, and are removed on every path.
// - A whole upload of a file of UPLOAD_SIG_BESIDE_MIN bytes or more reads the
//   file twice side by side: the steps for the content, a thread of its own
//   for the signature (which the last step waits for). The thread ends before
//   the upload returns, on every path.
// - While a step of several is sent, the next step's content chunk is made
//   on a thread of its own (read, encrypted, CRC), in memory only and at most
//   one ahead. It is sent by the next step exactly as that step would have
//   made it, or dropped unsent when the upload stops first; a making that
//   failed is made again by its step, which then fails as it always did. The
//   thread ends before the upload returns, on every path.
// - The records of a batch are saved as one durable write (upload_save_putctx).
#pragma once

#include <apr_pools.h>
#include <apr_tables.h>
#include <apr_thread_mutex.h>
#include <curl/curl.h>

#include <cstddef>
#include <cstdint>

#include "config/opt.h"
#include "net/net.h"
#include "state/state.h"
#include "transfer/thumbnail.h"
#include "transfer/upload_record.h"

// Most chunks one multichunk request carries.
#define UPLOAD_MAX_CHUNKS 491
// Plain bytes of one encrypted packet.
#define UPLOAD_UNIT 131036
// Files larger than this can be resumed; content chunks larger than this go
// through a temporary file.
#define UPLOAD_RESUME_MIN 50000000LL
#define UPLOAD_TEMPFILE_MIN 50000000LL
// Records of the chunk list of one step (content, two thumbnails, signature,
// terminator, and room to spare).
#define UPLOAD_STEP_CHUNKS 10
// Whole uploads of files of at least this many bytes make their signature on
// a thread beside the steps; smaller ones in the last step.
#define UPLOAD_SIG_BESIDE_MIN 1048576LL
// Free space the sync folder's volume must have before an upload.
#define UPLOAD_MIN_FREE 99999999LL
#define BGUPLOAD_BOUNDARY "----HcugCKAwZ9BAGmAt3Vifkp3nruIfY7bbnOXF"

struct upload_sig_job_t;
struct upload_ahead_t;

// The upload context of one transfer thread (zeroed from the creator's pool).
struct upload_t {
  global_options_t *defaults;
  state_t *state;
  CURL *curl;               // the thread's own handle
  apr_thread_mutex_t *mtx;  // may be null
  int32_t tovault;          // 1: chunks go to the vault's upload command
  upload_sig_job_t *sigjob; // the signature pass of the whole upload under way, or null
  upload_ahead_t *ahead;    // the next step's content chunk made while a step is sent, or null
};

// One chunk of a multichunk request; a list ends at the first record whose
// chunkfile is null (lists are allocated zeroed).
struct upload_multichunk_t {
  const char *chunkfile;  // a temporary file's path or an inline buffer
  char *cachekey;         // the cachekey field (129 bytes) of the record's blob
  int64_t offset;         // within the encrypted blob
  int64_t len;            // encrypted bytes
  const char *crchex;     // CRC-32 of the encrypted bytes, 8 hex digits
  const char *type;       // BT_FILE, BT_SIG, BT_THUMB1 or BT_THUMB2
};

// The task's progress callback: data, rate (bytes per second), seconds
// left, total and done (bytes). Non-zero cancels the request.
typedef int (*upload_progress_fn_t)(void *progdata, double rate, double eta, double total, double done);

// The data of upload_progfunc_wrap, one per upload.
struct upload_progctx_t {
  upload_progress_fn_t progfunc;  // may be null
  void *progdata;
  double total;       // reported as the total
  double expected;    // denominator of the fraction done; 0 counts as 1
  double donebefore;  // bytes done before the current request
  int64_t start;      // the current request's start, microseconds
  double rate;
  double eta;
};

// Test seams, in-process only; change them only while no upload runs.
struct upload_seam_t {
  // Free bytes of the volume of path; null: util_disk_space.
  int (*disk_space)(const char *path, int64_t *avail);
  // Called after each step that did not end the upload, with the next
  // offset; non-zero stops the upload there (a failure).
  int (*between_steps)(void *data, const char *file, int64_t offset);
  void *data;
  // Called on the uploading thread for each content chunk made ahead once
  // its making has ended: used 1 when its step sends it, 0 when it is
  // dropped (not sent); rc is the making's result.
  void (*ahead)(void *data, int64_t offset, int used, int rc);
  // Called on the making thread before a chunk is made ahead; non-zero
  // fails that making (as a read error would).
  int (*making)(void *data, const char *file, int64_t offset);
  // Non-zero: every step makes its own chunk (nothing is made ahead).
  int no_ahead;
};
extern upload_seam_t UPLOAD_SEAM;

// ---- context and records

int upload_create(upload_t **u, global_options_t *defaults, state_t *state, CURL *curl, apr_thread_mutex_t *mtx,
                  apr_pool_t *mp);
int upload_set_tovault(upload_t *u, int tovault);
// Saves count records in the cache folder, record i for the local row
// linfos[i] (its id and shortdigest): types 1 and 2 as upload/<shortdigest>,
// type 4 as backfill/<id>. Other types and records whose id is not the row's
// are logged and skipped; the first failing write ends with 1.
int upload_save_putctx(upload_t *u, put_file_t *putctxs, state_info_t *linfos, int count, apr_pool_t *mp);
// Does nothing; returns 0.
int upload_delta_and_sig(void *a, void *b);

// ---- one file

// Uploads the file at path for the local row id (0 without one) into *putctx
// (cleared first): a dedup (type 2) or a whole upload (type 1). savefile is
// passed on to upload_file_and_sig. 0 or 1.
int upload_path(upload_t *u, const char *path, int64_t id, put_file_t *putctx, upload_progress_fn_t progfunc,
                void *progdata, const char *savefile, apr_pool_t *mp);
// The task engine's entry: uploads "./" + linfo->fullpath for linfo->id and
// saves the record. 0 or 1.
int upload_file(upload_t *u, state_info_t *linfo, put_file_t *putctx, upload_progress_fn_t progfunc, void *progdata,
                apr_pool_t *mp);
// The first blob record whose content digest is digest, or null (also when
// the option skipdedup suppresses it). 0, or 1 when the lookup failed.
int upload_search_for_duplicate(upload_t *u, state_info_t **duplicate, const char *digest, apr_pool_t *mp);
// Fills a dedup record from the blob record blobinfo (with its share key).
int upload_dedup(upload_t *u, const char *path, state_info_t *blobinfo, put_dedup_t *dedup,
                 upload_progress_fn_t progfunc, void *progdata, apr_pool_t *mp);

// ---- chunks and the multichunk request

// Encrypts len bytes of file from plain offset into chunk, under the record's
// data key, as a piece of its file blob. tempfile (may be null) receives the
// temporary file's path when one was made (len above UPLOAD_TEMPFILE_MIN);
// the caller removes it with upload_remove_tempfile.
int upload_make_chunk(upload_t *u, put_whole_t *putctx, upload_multichunk_t *chunk, const char *file,
                      int64_t offset, int64_t len, const char **tempfile, apr_pool_t *mp);
// Removes a temporary chunk file and its private directory; null is ignored.
void upload_remove_tempfile(const char *tempfile, apr_pool_t *mp);
// The JSON part of the chunk list into buf (buflen bytes). 0, or 1 when it
// does not fit (never cut).
int upload_make_jsonchunk(upload_t *u, char *buf, int32_t buflen, const upload_multichunk_t *chunks,
                          apr_pool_t *mp);
// The bytes upload_make_jsonchunk needs for the list (NUL included).
int32_t upload_jsonchunk_size(upload_t *u, const upload_multichunk_t *chunks);
// Sends the list as one request and copies the returned cache keys into the
// records the chunks point at. progfunc is the transport's callback.
int upload_send_multichunk(upload_t *u, upload_multichunk_t *chunks, net_progress_fn_t progfunc, void *progdata,
                           apr_pool_t *mp);
// Reads the reply to a request of n chunks: success 1, one cache key per
// chunk, each one that may be used; the keys are copied in order, so a
// failure leaves those before the bad one copied. url names the request in
// the log. 0 or 1.
int upload_read_multichunk_reply(upload_multichunk_t *chunks, int n, const char *reply, const char *url,
                                 apr_pool_t *mp);
// The transport's progress callback over an upload_progctx_t; dltotal -1 is
// the uploader's final call.
int upload_progfunc_wrap(void *ctx, double dltotal, double dlnow, double ultotal, double ulnow);
// Writes the request as a multipart file (savefile + ".tmp", renamed).
int upload_save_multichunk(upload_t *u, upload_multichunk_t *chunks, const char *savefile, const char *boundary,
                           apr_pool_t *mp);
// 1 when key is a cache key that may be used: 64 to 128 of [0-9A-Za-z_-].
int upload_cachekey_ok(const char *key);
// Writes the head of an inline buffer: the placeholder while len < 0, else
// "INLINE:", len in nine digits and ":" (with its NUL).
void upload_inline_head(char *buf, int64_t len);
// Copies text into a record field of width bytes (NUL included); a text
// that does not fit fails with 1 after a message naming what: a cut key or
// digest would name something else.
int upload_set_text(char *field, size_t width, const char *text, const char *what);

// ---- steps and resume

int upload_file_and_sig(upload_t *u, const char *file, const char *digest, put_whole_t *putctx,
                        upload_progress_fn_t progfunc, void *progdata, const char *savefile, apr_pool_t *mp);
int upload_file_start(upload_t *u, const apr_finfo_t *finfo, const char *digest, int64_t *offset,
                      const char **datakey, const char **cachekey, apr_pool_t *mp);
int upload_file_step(upload_t *u, const apr_finfo_t *finfo, const char *file, int64_t *offset, put_whole_t *putctx,
                     net_progress_fn_t progfunc, void *progdata, const char *savefile, apr_pool_t *mp);
// The making ahead of the steps' content chunks of one upload under the
// record's data key (copied). With u->ahead set, upload_file_step takes the
// chunk made for its offset and length (else makes its own) and, unless it is
// the last step, starts the making of the next one before it sends.
// upload_ahead_end waits for a making still running, drops what was made and
// not sent, and releases everything (null ignored); call it once no step is
// under way.
int upload_ahead_start(upload_ahead_t **ahead, const put_whole_t *putctx, const char *file);
void upload_ahead_end(upload_ahead_t *ahead);
// The encrypted bytes the service holds of the blob cachekey, into *resume
// when it answers with success 1 (-1 when the number is missing).
int upload_resume_from(upload_t *u, const char *cachekey, int64_t *resume, apr_pool_t *mp);
// Rounds of sending again after the service's length of a content differed
// from the length sent (a late step cut it) before the upload fails.
#define UPLOAD_CONFIRM_ROUNDS 3
// Compares the service's length held of a content blob with the length
// sent: 0 when equal; else 1 with *offset the plain offset to send again
// from (held when shorter and whole packets, else 0).
int upload_confirm_offset(int64_t held, int64_t sent, int64_t *offset);
// The plain length of the step at offset of a file of size bytes.
int64_t upload_step_length(const global_options_t *defaults, int64_t size, int64_t offset);

// ---- signature and thumbnails

int upload_make_sig(upload_t *u, put_whole_t *putctx, upload_multichunk_t *chunk, const char *file,
                    const apr_finfo_t *finfo, apr_pool_t *mp);
// The same pass on a thread of its own, started once the record's data key
// is set: it reads the file from its start while the steps send its content.
// upload_sig_job_take waits for it and fills the record and the chunk as
// upload_make_sig does (the chunk's bytes belong to the job, so a step sent
// again takes the same ones); 1 when the pass failed. upload_sig_job_end
// stops a pass still running, waits for it and releases it (null ignored):
// call it once the last request that carries the chunk has been answered.
int upload_sig_job_start(upload_sig_job_t **job, const put_whole_t *putctx, const char *file,
                         const apr_finfo_t *finfo);
int upload_sig_job_take(upload_sig_job_t *job, put_whole_t *putctx, upload_multichunk_t *chunk);
void upload_sig_job_end(upload_sig_job_t *job);
int upload_need_thumb(upload_t *u, const char *file, apr_pool_t *mp);
int upload_make_thumb(upload_t *u, put_whole_t *putctx, upload_multichunk_t *chunk, thumbnail_source_t *source,
                      const char *name, apr_pool_t *mp);
int upload_make_thumb1(upload_t *u, put_whole_t *putctx, upload_multichunk_t *chunk, thumbnail_source_t *source,
                       apr_pool_t *mp);
int upload_make_thumb2(upload_t *u, put_whole_t *putctx, upload_multichunk_t *chunk, thumbnail_source_t *source,
                       apr_pool_t *mp);
