// The copy to vault: one local folder (or file) copied once into the vault,
// the part of the account below the web root ("websyncid") that is never
// synced back. Each computer has its own top folder there, named by its
// device label, below which the local absolute path is repeated folder by
// folder.
//
// Two threads of the task engine share the work and meet only through the
// queue files of the cache folder's "vault" folder: the request thread
// makes the folder chain, mirrors folders (sent at once) and uploads files,
// writing one queue file per uploaded file; the queue thread sends the
// queued change items in batches.
//
// What holds:
// - Nothing inside the sync folder is walked or uploaded, and an excluded
//   label is never created in the vault.
// - A queue file appears only by a rename, so no reader sees half an item.
// - Every wait of the copy (the round trips that retry until accepted, the
//   back-pressure sleeps) ends within a second of vault_stop.
// - The counters, the transfer entry and the scan-progress entry of the
//   status block are written field by field at their fixed offsets.
#pragma once

#include <apr_file_io.h>
#include <apr_pools.h>
#include <apr_tables.h>

#include <atomic>
#include <cstdint>

#include "config/opt.h"
#include "state/state.h"
#include "status/status.h"
#include "transfer/upload_record.h"

struct put_t;
struct upload_t;

// Owns nothing; upload is null in a context made only to purge the queue.
struct vault_t {
  global_options_t *defaults;
  tasks_status_t *status;  // may be null: then no progress is written
  upload_t *upload;
  state_t *state;
  put_t *put;
  std::atomic<int32_t> stop;  // set by vault_stop; every wait of the copy ends on it
};

// The queue folder: "vault" in the cache folder.
#define VAULT_QUEUE_DIRNAME "vault"
// Longest normalised label, in bytes.
#define VAULT_LABEL_MAX 256
// Folder-mirror walks before the mirror gives up.
#define VAULT_MIRROR_WALKS 100
// Small files of one batch upload.
#define VAULT_MULTI_MAX 51
// String storage of one staged record.
#define VAULT_TODO_BUF 2048
// Largest queue file that is read back; a larger one is dropped with a line.
#define VAULT_QUEUE_ITEM_MAX (1024 * 1024)
// The local id of a vault file keeps the low 52 bits of its path CRC.
#define VAULT_ID_MASK ((int64_t{1} << 52) - 1)

// Back-pressure of the queue: a queueing call checks on about one call in
// VAULT_QUEUE_CHECK_ONE_IN and then waits while VAULT_QUEUE_LIMIT or more
// items are queued, VAULT_QUEUE_WAIT_USEC at a time (through PUT_SLEEP).
// Tests lower them; change them only while no copy runs.
extern int32_t VAULT_QUEUE_LIMIT;
extern int32_t VAULT_QUEUE_CHECK_ONE_IN;
extern int64_t VAULT_QUEUE_WAIT_USEC;

// ---- context and paths ----

// Allocates the context from mp and keeps the five pointers. 1 when the
// allocation fails.
int vault_create(vault_t **v, global_options_t *defaults, state_t *state, tasks_status_t *status, put_t *put,
                 upload_t *upload, apr_pool_t *mp);
// Asks every wait of the copy to end (within a second); the walks under way
// then fail instead of waiting on.
void vault_stop(vault_t *v);
int vault_stopping(const vault_t *v);

// 1 when path is the sync folder, 2 when it lies below it, 0 otherwise. The
// real paths (links resolved where the path exists) are compared byte for
// byte, "/" the only separator.
int vault_is_within_syncdir(const vault_t *v, const char *path);
// The device label, then each label of path (split at "/") normalised,
// joined with "/"; null when a label fails. *excluded (may be null) becomes 1
// when a label of path matches excludepatterns and no includepatterns (the
// path is still returned).
const char *vault_normalize_path(const vault_t *v, const char *path, int *excluded, apr_pool_t *mp);
// NFC, white space cut at both ends, then one trailing ":" cut; null (with
// "bad length %d for lable `%s`") unless 1 to 256 bytes are left.
const char *vault_normalize_label(const vault_t *v, const char *label, apr_pool_t *mp);
// The device label: devicename with every byte but ASCII letters, digits and
// white space replaced by "_".
const char *vault_device_label(const vault_t *v, apr_pool_t *mp);

// Makes sure the folder chain of the local folder dirpath exists below the
// vault root, one round trip per label, and gives the id of its last folder
// in *pid (may be null).
int vault_mkdir(vault_t *v, const char *dirpath, int64_t *pid, apr_pool_t *mp);

// The work below path: files and bytes to copy, and those the vault already
// holds with the same size. Publishes the walk in the scan-progress entry.
// 0; 3 when the tree is deeper than the walk goes; 1 on another failure.
int vault_estimate_work(vault_t *v, int64_t *totb, int64_t *totf, int64_t *doneb, int64_t *donef, const char *path,
                        apr_pool_t *mp);
int32_t vault_estimate_work_prog(void *ctx, int32_t type, const char *path, apr_pool_t *mp);

// ---- mirroring ----

// One staged file: its local record and the vault record of its parent
// folder, with their strings in the entry's own buffers, and the upload
// record the upload fills.
struct vault_todo_t {
  state_info_t li;
  state_info_t rpi;
  put_file_t putctx;
  char buffer1[VAULT_TODO_BUF];
  char buffer2[VAULT_TODO_BUF];
};

// The staging context of one file-mirror run.
struct vault_mirror_files_prog_t {
  vault_todo_t single;
  int numsingle;
  vault_todo_t multi[VAULT_MULTI_MAX];
  int nummulti;
  int64_t multibytes;
  vault_t *vault;
  apr_pool_t *pool;
  int numerrors;
};

// Makes every folder below the local folder dirpath in the vault, one level
// per walk, in round trips of at most putsendlimit + 1 folder items.
int vault_mirror_dirs(vault_t *v, const char *dirpath, apr_pool_t *mp);
int32_t vault_mirror_dirs_prog(void *ctx, int32_t type, const char *path, apr_pool_t *mp);
// Uploads every file below dirpath that the vault lacks (or holds with
// another digest) and queues its change item.
int vault_mirror_files(vault_t *v, const char *dirpath, apr_pool_t *mp);
// The same for one file, whose folder must exist in the vault.
int vault_mirror_file(vault_t *v, const char *path, apr_pool_t *mp);
int32_t vault_mirror_files_prog(void *ctx, int32_t type, const char *path, apr_pool_t *mp);
int vault_mirror_files_flush_multi(vault_mirror_files_prog_t *ctx, apr_pool_t *mp);
int vault_mirror_files_flush_single(vault_mirror_files_prog_t *ctx, apr_pool_t *mp);

// The progress data of the uploads: the context and the path whose base name
// the transfer entry shows.
struct vault_xferctx_t {
  vault_t *vault;
  const char *path;
};
// The uploads' progress callback; writes the copy's transfer entry. Always 0.
int vault_xferinfo_cb(void *xferctx, double rate, double eta, double total, double done);

// ---- the change queue ----

// The queue folder (created with missing parents when missing) into *dir.
int vault_queue_dir(const char **dir, const vault_t *v, apr_pool_t *mp);
// Queues the change item of one uploaded file as "Q<li id>.put".
int vault_add_to_put_queue(vault_t *v, const put_file_t *putctx, const state_info_t *rpi, const state_info_t *li,
                           apr_pool_t *mp);
// Sends one batch of at most putsendlimit queued items; *sent (may be null)
// gets the number of items the round trip carried. Items refused with error
// 151 are parked as "Q<id>.nodedup" and their blob records purged.
int vault_send_queued_batch(vault_t *v, int *sent, apr_pool_t *mp);
int vault_process_queued_puts(vault_t *v, apr_pool_t *mp);
// Removes every queued item ("Q*.*", which also takes stray temporary files)
// of the queue folder; the removals' own results are ignored. 1 when the
// folder cannot be found or made.
int vault_purge_queued_puts(vault_t *v, apr_pool_t *mp);
// The number of files of the queue folder matching pattern ("*.put").
int vault_count_queued(const vault_t *v, const char *pattern, int32_t *count, apr_pool_t *mp);

// printf into the pool with the C library's formats (APR's formatter knows no
// "%lld"); null when memory runs out.
char *vault_psprintf(apr_pool_t *mp, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// ---- counters of the status block ----

// Adds to the copy's remaining files and bytes (negative to take away).
void vault_counters_add(vault_t *v, int64_t files, int64_t bytes);
// Sets the totals and the remaining files and bytes.
void vault_counters_set(vault_t *v, int64_t totf, int64_t totb, int64_t remf, int64_t remb);
// The copy's rate, which carries the phase codes while negative.
void vault_set_rate(vault_t *v, double rate);
// Tests: called just before the rate changes, while the block still shows the
// phase being left, so a reader in another process can be given time to see it.
extern void (*VAULT_RATE_TEST_HOOK)(vault_t *v, double next);

// ---- waiting, retries and the request ----

// Waits until neither queued ("Q*.put") nor parked ("Q*.nodedup") items are
// left, uploading the files of parked items again meanwhile; rounds of
// min(5, k) s. 1 when a retry fails or the copy is stopped.
int vault_wait_until_puts_done(vault_t *v, apr_pool_t *mp);
// Uploads again the local files of the parked items at the paths of failed
// (const char *), queueing new items, and removes the parked ones.
int vault_retry_failed_puts(vault_t *v, const apr_array_header_t *failed, apr_pool_t *mp);

// Results of vault_process_todo (1: a step failed, the request stays).
#define VAULT_TODO_OK 0
#define VAULT_TODO_FAILED 1
#define VAULT_TODO_DISABLED 2
#define VAULT_TODO_SKIPPED 3
#define VAULT_TODO_GONE 4
#define VAULT_TODO_PARTIAL 5
// The request file in the copytovaultdir folder of the log folder.
#define VAULT_TODO_FILENAME "todo"

// The request file's path.
int vault_todo_file(const char **todofile, const vault_t *v, apr_pool_t *mp);
// Serves the request in todofile; *reportfile (set to "" by the caller)
// receives the report's path when one was made. One of the codes above.
int vault_process_todo(vault_t *v, const char *todofile, const char **reportfile, apr_pool_t *mp);
// The tray program's answer of a code, or null when the code has none.
const char *vault_todo_answer(int code);

// ---- the report ----

// Record statuses of the report walk.
#define VAULT_REC_END 0
#define VAULT_REC_OK 1
#define VAULT_REC_EXCLUDED 2
#define VAULT_REC_UNKNOWN 3
#define VAULT_REC_STATFAIL 4
#define VAULT_REC_DBFAIL 5
#define VAULT_REC_ABSENT 6
#define VAULT_REC_SIZE 7
#define VAULT_REC_TIME 8
#define VAULT_REC_DIR 9
// Longest record read back (its reclen); a longer one is a damaged file.
#define VAULT_REC_MAX (64 * 1024)

struct vault_report_record_t {
  int32_t status;
  const char *desc;
  const char *path;
};

struct vault_report_ctx_t {
  int error;
  const char *path;
  vault_t *vault;
  apr_file_t *tmpfd;
  int64_t numfiles;
  int64_t numfilesok;
  int64_t numdirs;
  int64_t numunknown;
  int64_t numexcluded;
};

// Makes the report of path; *reportfile gets its path once it is named.
int vault_generate_report(vault_t *v, const char *path, int *haserr, const char **reportfile, apr_pool_t *mp);
int32_t vault_build_report_files_cb(void *ctx, int32_t type, const char *path, apr_pool_t *mp);
// One record of the temporary file: little-endian reclen and status, the
// two texts with their NULs, zero padding to a multiple of 8.
int vault_write_report_record(apr_file_t *f, const vault_report_record_t *rec, apr_pool_t *mp);
// Reads one record; its texts point into *buf, grown from mp as reclen asks
// (*buflen its size). 1 at the end of the file or for a damaged record.
int vault_read_report_record(apr_file_t *f, vault_report_record_t *rec, char **buf, apr_size_t *buflen,
                             apr_pool_t *mp);
int vault_write_report_summary(apr_file_t *outfd, const vault_report_ctx_t *summary, int *haserr, apr_pool_t *mp);
int vault_write_report_exclusions(apr_file_t *outfd, apr_file_t *tmpfd, apr_pool_t *mp);
int vault_write_report_failures(apr_file_t *outfd, apr_file_t *tmpfd, apr_pool_t *mp);
int vault_write_report_success(apr_file_t *outfd, apr_file_t *tmpfd, apr_pool_t *mp);
int vault_write_report_item(apr_file_t *outfd, const char *path, const char *desc, const char *header,
                            int64_t *counter, apr_pool_t *mp);
// Uploads the report into the vault root with one round trip.
int vault_upload_report(vault_t *v, const char *reportfile, apr_pool_t *mp);
