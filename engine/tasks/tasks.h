// The task engine: the transfer threads and their queues, the put slots,
// the monitor, the request threads, and the grafts and conflict rules the
// reconciliation calls. What it publishes for the other processes is the
// status block of status/status.h.
#pragma once

#include <apr_pools.h>
#include <apr_queue.h>
#include <apr_tables.h>
#include <apr_thread_cond.h>
#include <apr_thread_mutex.h>
#include <apr_thread_proc.h>
#include <apr_time.h>
#include <curl/curl.h>

#include <cstddef>
#include <cstdint>

#include "config/opt.h"
#include "net/net.h"
#include "state/state_rows.h"
#include "status/status.h"
#include "status/throttle.h"

// ---- the sync loop's flag word ----

#define RECON_LOCAL_CHANGE 0x1
#define RECON_REMOTE_WAKEUP 0x2
#define RECON_CONTINUE 0x4
#define RECON_TIMER 0x10
#define RECON_REMOTE_CHANGES 0x20
// A transfer thread handed results over: a cycle would find them. Unlike
// the other bits it ends the loop's wait only while the reconcile window
// has a pass to spare (worker/sync.cpp); otherwise the next timer cycle
// takes it.
#define RECON_HANDOFF 0x40

// ---- the task engine ----

#define TASKS_NUM_SLOTS 8048
#define TASKS_SLOT_BUF 2048
#define TASKS_BATCH_MAX 500
#define TASKS_BATCH_SMALL 90
#define TASKS_BPS_SAMPLES 30
#define TASKS_PUTSLOTS 50
#define TASKS_QUEUE_L 4
#define TASKS_QUEUE_S 4000
#define TASKS_QUEUE_RESULT 4024

struct cJSON;
struct put_t;
struct stats_t;
struct cache_t;
struct upload_t;
struct download_t;
struct put_file_t;
struct tasks_t;
struct tasks_openfiles_t;

// One queued transfer item: the queue row's record, whose texts live in buf.
// info.id 0 means the slot is free.
struct tasks_workslot_t {
  state_info_t info;
  char buf[TASKS_SLOT_BUF];
};

struct tasks_bps_sample_t {
  apr_time_t time;
  double bps;
};

// The newest sample sits at (count - 1) mod 30.
struct tasks_bps_ring_t {
  tasks_bps_sample_t samples[TASKS_BPS_SAMPLES];
  int count;
};

// One put slot: the change items of one put round trip.
struct tasks_putslot_t {
  int num;
  int nummkdir;
  int numdelete;
  int numdedup;
  int numwhole;
  int numleaveshare;
  cJSON *js;
};

// The calls of the engine into blob transfer and the put round trip. Tests
// replace entries of TASKS_CALLS with doubles before tasks_create; every
// engine works with the copy it took when it was created.
struct tasks_calls_t {
  int (*cache_create)(cache_t **cache, global_options_t *defaults, apr_pool_t *mp);
  int (*cache_locate)(cache_t *cache, const char **path, int32_t *candel, const char *digest, apr_pool_t *mp);
  int (*cache_locate_upload)(cache_t *cache, put_file_t **putctx, int64_t shortdigest, apr_pool_t *mp);
  int (*cache_move_restored_files)(cache_t *cache, apr_array_header_t **infos, apr_pool_t *mp);
  int (*cache_delete_upload_if_exists)(cache_t *cache, int64_t shortdigest, apr_pool_t *mp);
  int (*upload_create)(upload_t **upload, global_options_t *defaults, state_t *state, CURL *curl,
                       apr_thread_mutex_t *mtx, apr_pool_t *mp);
  int (*upload_file)(upload_t *upload, state_info_t *info, put_file_t *putctx, net_progress_fn_t progf, void *progd,
                     apr_pool_t *mp);
  // infos: numfiles records back to back, the i-th belonging to putctxs[i].
  int (*upload_send_batch)(upload_t *upload, put_file_t *putctxs, state_info_t *infos, int numfiles,
                           net_progress_fn_t progf, void *progd, apr_pool_t *mp);
  int (*upload_save_putctx)(upload_t *upload, put_file_t *putctxs, state_info_t *infos, int numfiles,
                            apr_pool_t *mp);
  int (*download_create)(download_t **download, global_options_t *defaults, state_t *state, CURL *curl,
                         apr_thread_mutex_t *mtx, apr_pool_t *mp);
  int (*download_restore_to_cache)(download_t *download, const char **path, const state_info_t *info,
                                   net_progress_fn_t progf, void *progd, apr_pool_t *mp);
  int (*download_restore_batch_to_cache)(download_t *download, const char **paths, const state_info_t *const *infos,
                                         int numfiles, net_progress_fn_t progf, void *progd, apr_pool_t *mp);
  int (*put_process_dirty)(put_t *put, net_progress_fn_t progf, void *progd, net_progress_fn_t batchf, void *batchd,
                           apr_pool_t *mp);
  int (*put_look)(put_t *put, apr_time_t *lastasked, apr_pool_t *mp);
  int (*put_send_changes_by)(put_t *put, cJSON *js, apr_time_t deadline, int *rejected, int *givenup,
                             apr_array_header_t *errors, net_progress_fn_t progf, void *progd, apr_pool_t *mp);
};
extern tasks_calls_t TASKS_CALLS;

// The upload record as the engine sees it: records of tasks_putctx_size()
// bytes back to back, each starting with its 32-bit type.
size_t tasks_putctx_size(void);
int32_t tasks_putctx_type(const put_file_t *putctxs, int i);

// The clock and the sleep of the engine's threads (apr_time_now and
// apr_sleep); tests replace them before they create an engine.
extern apr_time_t (*TASKS_NOW)(void);
extern void (*TASKS_SLEEP)(apr_interval_time_t usec);

// The parameters of one transfer thread.
struct tasks_thread_param {
  global_options_t *defaults;
  apr_queue_t *queue;
  int batchmax;
  upload_t *upload;
  uint32_t *bytes;
  download_t *download;
  state_t *state;
  apr_thread_cond_t *reconcond;
  apr_thread_mutex_t *reconmtx;
  int *reconflag;
  int slot;
  tasks_status_t *status;
  apr_queue_t *done;
  apr_queue_t *fail;
  tasks_t *tasks;  // the engine: its calls and its stop word
  int threadno;    // counted across the four kinds of transfer threads
};

struct tasks_t {
  tasks_workslot_t slots[TASKS_NUM_SLOTS];
  apr_queue_t *upload_queue_l;
  apr_queue_t *upload_queue_s;
  apr_queue_t *download_queue_l;
  apr_queue_t *download_queue_s;
  apr_queue_t *download_done;
  apr_queue_t *download_fail;
  apr_queue_t *upload_done;
  apr_queue_t *upload_fail;
  tasks_bps_ring_t upload_bps;
  tasks_bps_ring_t download_bps;
  uint32_t upload_bytes;  // atomic
  uint32_t download_bytes;
  apr_array_header_t *putslots;
  // The history position the put slots' items are built on: read as the
  // round begins (tasks_reset; tasks_create for an engine never reset).
  int64_t builton;
  // Halvings of the items a put slot carries: one more after a slot's put
  // was given up at its deadline (down to one item), one fewer after each
  // slot's put that was answered.
  int putslothalvings;
  global_options_t *defaults;
  state_t *state;
  stats_t *stats;
  put_t *put;
  cache_t *cache;
  apr_thread_mutex_t *reconmtx;
  apr_thread_cond_t *reconcond;
  int *reconflag;
  // Queue entries (uploads and downloads) the last reconcile pass asked
  // for; the sync loop's thread only.
  int passqueued;
  uint32_t process_dirty_wakeups;  // atomic
  apr_time_t created;
  // The open-file snapshot of the in-use checks (tasks_inuse.cpp): set by
  // tasks_refresh_openfile_list, null when none is at hand; a graft keeps
  // one snapshot for all its checks.
  struct tasks_openfiles_t *openfiles;
  apr_pool_t *openfiles_hold;  // while a graft holds: the pool of its snapshot
  tasks_status_t *status;

  // Beyond the fields every engine shares: the calls it makes, the number of
  // slots of the pool it uses (TASKS_NUM_SLOTS; tests shrink it), and the
  // stop word and live-thread count of tasks_stop (under one process-wide
  // mutex that outlives every engine).
  tasks_calls_t calls;
  apr_array_header_t *threads;  // tasks_thread_param * of the transfer threads, in number order
  int numslots;
  int stopping;
  int running;
};

// Builds the engine and starts its threads: the cache, the eight queues, the
// status block, the transfer threads (numbered across the four kinds; thread
// j writes entry j mod 20 of its direction), the put slots, the monitor, the
// message and process-dirty threads, the two copy-to-vault threads and the
// backfill thread. The first failure returns 1; nothing is undone
// and threads already started keep running.
int tasks_create(tasks_t **t, state_t *state, stats_t *stats, put_t *put, global_options_t *defaults,
                 apr_thread_cond_t *reconcond, apr_thread_mutex_t *reconmtx, int *reconflag, apr_pool_t *mp);
int tasks_spawn_upload_thread(tasks_t *tasks, apr_queue_t *queue, int batchmax, int threadno,
                              apr_thread_cond_t *reconcond, apr_thread_mutex_t *reconmtx, int *reconflag,
                              apr_pool_t *mp);
int tasks_spawn_download_thread(tasks_t *tasks, apr_queue_t *queue, int batchmax, int threadno,
                                apr_thread_cond_t *reconcond, apr_thread_mutex_t *reconmtx, int *reconflag,
                                apr_pool_t *mp);
int tasks_spawn_monitor_thread(tasks_t *tasks, apr_pool_t *mp);
int tasks_spawn_process_dirty_thread(tasks_t *tasks, apr_pool_t *mp);

// Stops every thread of the engine and waits until they have ended. The
// sync worker never stops its engine; tests and tools that create one do,
// before they free its pool. Slots in threads' hands go to their result queues.
void tasks_stop(tasks_t *tasks);

// Sleeps usec through TASKS_SLEEP; with the real sleep, one wait that ends
// at once when the engine stops (tasks_stop wakes it), or at once when it
// has stopped already.
void tasks_nap(tasks_t *tasks, apr_interval_time_t usec);
int tasks_stopping(tasks_t *tasks);
// Counts threads in (1) and out (-1) of tasks->running.
void tasks_thread_started(tasks_t *tasks, int n);

// ORs bits into the sync loop's flag word under its mutex, without a signal.
int tasks_set_reconflag(tasks_t *tasks, int bits);
// A transfer thread's hand-off: ORs RECON_HANDOFF into the flag word and,
// when the bit was not set yet, signals the loop's condition variable (one
// signal per cycle however many batches end). An engine made without the
// loop's handles does nothing. 0; 1 after logging.
int tasks_handoff(tasks_t *tasks);

// ---- transfer threads ----

void *APR_THREAD_FUNC tasks_upload_loop(apr_thread_t *thread, void *param);
void *APR_THREAD_FUNC tasks_download_loop(apr_thread_t *thread, void *param);
// Fills one batch: waits for the first slot, then takes what is queued while
// the batch is below p->batchmax, 500 slots and maxbytes bytes (the slot that
// crosses maxbytes is taken). A small queue found empty after the first slot
// gets one 10 ms wait. 0; 1 when the engine stops.
int tasks_pop_from_workqueue(tasks_workslot_t **slots, int *count, int64_t *bytes, tasks_thread_param *p,
                             int64_t maxbytes, apr_pool_t *mp);
int tasks_upload(tasks_thread_param *p, int *results, tasks_workslot_t **slots, int count, int64_t bytes,
                 apr_pool_t *mp);
void tasks_download(tasks_thread_param *p, int *results, tasks_workslot_t **slots, int count, int64_t bytes,
                    apr_pool_t *mp);
// Hands every slot to done (result 1) or fail; a full queue is retried every
// second, never dropped. Then tells the sync loop (tasks_handoff).
void tasks_push_to_resultqueue(int *results, tasks_workslot_t **slots, int count, tasks_thread_param *p,
                               tasks_prog_t *entries, apr_pool_t *mp);
int tasks_upload_prog(void *p, double rate, double secondsleft, double total, double done);
int tasks_download_prog(void *p, double total, double done, double rate, double secondsleft);
// Hold 3 of the speed limits (status/throttle.h): sleeps 1 s through
// TASKS_SLEEP when the direction's estimate (tasks_cur_bps) is over
// limitkbps.
void tasks_slowdown_if_speeding(int32_t limitkbps, const tasks_prog_t *entries, int64_t now);

// ---- refills (the sync loop's thread only) ----

// Applies the results of the transfer threads, queues pending rows into free
// slots, publishes the totals and the stalled list, and marks busy transfers
// that became pointless (abort codes 4, 5, 6 up; 1, 2, 3 down). 0; 1 on the
// first failure, also when the slot pool ran out (the rows pushed so far are
// scheduled first).
int tasks_refill_upload_queues(tasks_t *tasks, apr_pool_t *mp);
int tasks_refill_download_queues(tasks_t *tasks, apr_pool_t *mp);
int tasks_clear_successful_uploads(tasks_t *tasks, apr_pool_t *mp);
int tasks_clear_successful_downloads(tasks_t *tasks, apr_pool_t *mp);
int tasks_retry_failed_uploads(tasks_t *tasks, apr_pool_t *mp);
int tasks_retry_failed_downloads(tasks_t *tasks, apr_pool_t *mp);
// A stalled list: prefix, full path and newline per record with a path, whole
// lines within buflen - 4 bytes of text, the rest zero. Returns 0.
int tasks_concat_fullpaths(char *buf, int buflen, apr_array_header_t *infos, const char *prefix, apr_pool_t *mp);
// Queued plus running (stamp at most 2 whole seconds old) transfers.
int tasks_queue_sizes(tasks_t *tasks, int *numup, int *numdown);

// ---- put slots (the sync loop's thread only) ----

// The slot the next change item goes into: the last one, or a new one when
// there is none or the last holds tasks_putslot_size items. The caller
// appends the item to its js and counts it. 0; 1 when the item array cannot
// be made (an empty slot stays in place and is used by the next call).
int tasks_putslot_for_item(tasks_t *tasks, tasks_putslot_t **slot);
// The most items a put slot carries now: putsendlimit, halved for each of
// tasks->putslothalvings, at least 1.
int tasks_putslot_size(const tasks_t *tasks);
// Deletes every slot's items and empties the slot list, and notes the
// history position the next round's items are built on. 0; 1 when the
// position cannot be read.
int tasks_reset(tasks_t *tasks, apr_pool_t *mp);
// The items of all slots, sent or not, until the next reset.
int tasks_num_pending(tasks_t *tasks);
// The put round trip's progress into the putprog record prog. Returns 0.
int tasks_put_prog(void *prog, double itemstotal, double itemsdone, double bytestotal, double bytesdone);

// ---- monitor and process-dirty threads ----

void *APR_THREAD_FUNC tasks_monitor_loop(apr_thread_t *thread, void *tasks);
// What the monitor carries from one round to the next.
struct tasks_monitor_t {
  apr_time_t tprev;
  double cpuprev;
  uint32_t lastup;
  uint32_t lastdown;
};
void tasks_monitor_start(tasks_monitor_t *m);
// One round: speed samples from the byte counters, the published speeds, the
// queue sizes and the CPU use.
void tasks_monitor_round(tasks_t *tasks, tasks_monitor_t *m);
int tasks_record_bps(double bps, tasks_bps_ring_t *ring);
int last_bps_recordings_are_nonzero(tasks_bps_ring_t *ring, int n);
double tasks_max_bps(const tasks_prog_t *entries, tasks_bps_ring_t *ring);
void *APR_THREAD_FUNC tasks_process_dirty_loop(apr_thread_t *thread, void *tasks);
int tasks_process_dirty_prog_cb(void *tasks, double itemstotal, double itemsdone, double bytestotal,
                                double bytesdone);
int tasks_process_dirty_batch_prog_cb(void *tasks, double a, double b, double c, double d);
void tasks_process_dirty_wakeup(tasks_t *tasks);

// Local graft, conflicts and read-only resets (tasks_graft_local.cpp, tasks_conflict.cpp)

struct put_dedup_t;

// What one dirty local item li (a real row) means for the service: change
// items in the current put slot, postprocess entries in todo
// (state_postprocess_t), or both. ri is the remote item of the same path
// (the walk's placeholder, id <= 0 and filetype 99, when there is none),
// rpi the remote parent, path li's path in the sync folder. Never deletes a
// local file, but for a new item marked STATE_DIRTY_SEEN_REPLACED
// (tasks_remove_held). 0, or 1 on failure (items and entries already made
// stay).
int tasks_graft_local(tasks_t *tasks, const state_info_t *li, const state_info_t *ri, const state_info_t *rpi,
                      const char *path, apr_array_header_t *todo, apr_pool_t *mp);
// One item each into the current put slot (tasks_putslot_for_item); the
// slot's counters rise only after the builder succeeded.
int tasks_queue_remotedir(tasks_t *tasks, const state_info_t *li, const state_info_t *rpi, const char *path,
                          apr_pool_t *mp);
int tasks_queue_delete(tasks_t *tasks, const state_info_t *li, const state_info_t *ri, apr_pool_t *mp);
// infos: state_info_t* of remote rows, one delete item each, in order.
int tasks_queue_delete_list(tasks_t *tasks, const apr_array_header_t *infos, apr_pool_t *mp);
// infos: state_info_t* of share roots; each leave-share item goes to the
// front of its slot, so one slot holds them in reverse order.
int tasks_queue_leaveshare_list(tasks_t *tasks, const apr_array_header_t *infos, apr_pool_t *mp);
int tasks_queue_dedup(tasks_t *tasks, const state_info_t *li, const state_info_t *rpi, const put_dedup_t *dedup,
                      apr_pool_t *mp);
// 1 with *dedup filled when the service holds li's content in a blob whose
// share key is known (the blob taken: TASKS_NOW's second modulo their
// number); 0 otherwise, also on any failure.
int tasks_can_dedup(tasks_t *tasks, const state_info_t *li, put_dedup_t *dedup, apr_pool_t *mp);
// A folder deleted here whose remote side changed meanwhile: deletions of
// what this device had seen below remote folder ri (rows clean, or held as
// they are by local rows at their paths), ri itself included, queued as
// rule 1 queues them; what came after (and the folders above it) stays for
// the remote graft to bring here. *queued: the deletions queued (0 when
// nothing seen is left). 0, or 1 on a failure.
int tasks_graft_remove_seen_tree(tasks_t *tasks, const state_info_t *ri, int *queued, apr_pool_t *mp);
// An item renamed or moved in place at the service (moved, a live row) whose
// local copy still lies at its old place oldpath: the deletions, at the new
// place, of what was in step here before it moved (rows marked
// STATE_DIRTY_MOVED_IN_STEP, moved itself included) and no longer stands at
// the old place on disk (deleted or moved away here), folders only when
// nothing below them stays; queued as rule 1 queues them. *queued: their
// number. 0, or 1 on a failure.
int tasks_queue_deletions_at_new_place(tasks_t *tasks, const state_info_t *moved, const char *oldpath, int *queued,
                                       apr_pool_t *mp);
// A change kept at path (a file changed here since it was in step with
// gone, a file another device then deleted having seen it) follows that
// version where the deleting device moved it (its one live file of gone's
// content and name): the file is moved there, the version placed there
// before going into the trash store, and the remote row counts as seen, so
// that the change goes up as its next version (*followed 1). When the
// deleting device has no such file (yet: a move comes as a deletion first,
// its new items a put later), *waits says whether to wait a while longer
// (gone's pausedcount below the limit); the local row is then marked
// STATE_DIRTY_LEFT_BEHIND. 0, or 1 on a failure.
int tasks_follow_moved_version(tasks_t *tasks, const state_info_t *gone, const char *path, int *followed, int *waits,
                               apr_pool_t *mp);
// A file deleted here (its local row l at path: in step, or the deletion
// of a file, holding content X; nothing at path on the disk) whose item
// another device deleted, the item holding X: when that device made one
// live file of X and the same name in the same flush (where it moved it)
// that has not come here, the deletion follows it: a deletion of that item
// is queued and its remote row counts as seen, so that it is never placed
// here and its deletion coming back puts nothing back (*followed 1). 0, or
// 1 on a failure.
int tasks_follow_deletion(tasks_t *tasks, const state_info_t *l, const char *path, int *followed, apr_pool_t *mp);
// The files deleted here below the local folder row li at path (a folder,
// or the deletion of one; rows of files gone from the disk, `depth` levels
// below the walk's folder) follow their items where another device moved
// them (tasks_follow_deletion), before the folder's removal or settled
// deletion forgets their rows. 0, or 1 on a failure.
int tasks_follow_deletions_below(tasks_t *tasks, const state_info_t *li, const char *path, int depth,
                                 apr_pool_t *mp);
// A local item that the service does not hold, marked
// STATE_DIRTY_SEEN_REPLACED: it holds just what another device deleted
// having seen it, where this device moved it from. It goes as any removal's content does (a folder with what
// in it is marked so; anything changed since stays). 0, or 1.
int tasks_remove_held(tasks_t *tasks, const state_info_t *li, const char *path, apr_array_header_t *todo,
                      apr_pool_t *mp);
// The content of ri, a file this device's deletion took without having seen
// it, as a dedup item into items under its old name and with its old time,
// in its folder or in the folder made again under that folder's old name
// (*queued 1, *into that folder's id). When a folder on the way up to a live
// one is gone and its name free, its mkdir goes into items instead (*queued
// 2; one level a round trip; mkdirs holds the state_info_t* with pid and
// label queued this round, each folder once). Nothing is queued (*queued 0,
// a log line says why) when its folder cannot be made again (a file holds
// its name, a parent row is no longer known) or the content's keys do not
// open. When the name holds a live item again, the content comes back under
// a conflict name free in that folder; *as is the name queued. A folder ri
// (one its deletion took that this device never had) is made again the
// same way, as if content were put back into it: *queued 2 while a level is
// made, 0 once it stands (or cannot be made again, logged). 0, or 1 on a
// failure.
int tasks_put_back_item(tasks_t *tasks, const state_info_t *ri, cJSON *items, apr_array_header_t *mkdirs,
                        int *queued, int64_t *into, const char **as, apr_pool_t *mp);
// Hashes the file at path and stores its digest in the digest cache and its
// short digest in li's row, only when the file is still the version stat'ed
// before the hashing; a file that changed meanwhile stores nothing and gets
// its parent rescanned (PP_LOCAL_RESCAN of li's pid into todo). 0, or 1.
int tasks_recal_digest(tasks_t *tasks, const char *path, const state_info_t *li, apr_array_header_t *todo,
                       apr_pool_t *mp);

// Both rows of one path dirty: decides by the pair of types which side
// wins; a local copy that may not be lost is renamed aside. Every success
// sets RECON_CONTINUE. l, r: the local and remote items; lp, rp: their
// parents. 0, or 1.
int tasks_resolve_conflict(tasks_t *tasks, const state_info_t *l, const state_info_t *r, const state_info_t *lp,
                           const state_info_t *rp, const char *path, apr_array_header_t *todo, apr_pool_t *mp);
// A local change under a remote folder the user may not write to: a new
// item or a changed file is renamed aside with the read-only tag (kept out
// of sync by the fixed exclude pattern) and the folder rescanned; then, in
// every case, PP_LOCAL_CLEAN for l and PP_REMOTE_TREE_DIRTY for rp. A failed
// rename or rescan pushes nothing. 0, or 1.
int tasks_reset_local(tasks_t *tasks, const state_info_t *l, const state_info_t *r, const state_info_t *rp,
                      const char *path, apr_array_header_t *todo, apr_pool_t *mp);
// Renames the item at path aside in its own folder under a conflict name
// with tag (conflictext when NULL or empty) and this device's id as the
// extra text ("notes-CONFLICT-1-(42).txt"; none while the device has no id),
// so that copies made at once on two devices never share a name;
// release-candidate builds add the time. 0 renamed, 1 not. The _to form
// also gives the new path (in mp).
int tasks_rename_as_conflict(tasks_t *tasks, const char *path, const char *tag, apr_pool_t *mp);
int tasks_rename_as_conflict_to(tasks_t *tasks, const char *path, const char *tag, const char **newpath,
                                apr_pool_t *mp);
// The same from another folder: moves path into the folder into (relative
// to the sync folder) under this device's first free conflict name of name
// there, never replacing an entry; *newpath the new path (may be NULL).
// 0 moved, 1 not.
int tasks_move_as_conflict_to(tasks_t *tasks, const char *path, const char *into, const char *name,
                              const char **newpath, apr_pool_t *mp);
// The client's version text as the conflict names see it; tests change it.
extern const char *TASKS_CLIENT_VERSION;

// The calls of the conflict resolver and the local graft into the remote
// graft, the in-use check and the platform; tests replace them.
struct tasks_graftl_calls_t {
  int (*graft_remote)(tasks_t *tasks, const state_info_t *ri, const state_info_t *li, const state_info_t *lp,
                      const char *path, apr_array_header_t *todo, apr_pool_t *mp);
  int (*file_inuse)(tasks_t *tasks, const char *path, apr_pool_t *mp);
  int (*quick_digest)(tasks_t *tasks, const char **digest, const state_info_t *li, const apr_finfo_t *finfo,
                      const char *path, apr_pool_t *mp);
  int (*has_evicted_placeholder)(const char *path);
};
extern tasks_graftl_calls_t TASKS_GRAFTL_CALLS;

// Flush of the put slots (tasks_flush.cpp)

// Sends every put slot, one put round trip each, refilling the worker queues
// between slots. 0; 1 only when its working pool cannot be made.
int tasks_flush(tasks_t *tasks, apr_pool_t *mp);
// One put round trip for the change items of segment, after a look at the
// history that holds back what changed since the round's walk built them,
// and the bookkeeping of its outcome (rows marked clean or delayed, content
// deleted unseen put back). A put not answered within
// STATE_SEEN_PUT_DEADLINE of the look is given up (*givenup 1; its rows
// stay dirty) and the next slots carry half as many items. 0 or 1.
int tasks_flush_segment(tasks_t *tasks, cJSON *segment, int *givenup, apr_pool_t *mp);
// Forgets content the service refused as a dedup source (error 151 with a
// blob id and a digest): its saved upload record and its blob rows. 0 or 1.
int tasks_purge_invalid_dedups(tasks_t *tasks, apr_array_header_t *errors, apr_pool_t *mp);
// Files in use and remote graft (tasks_inuse.cpp, tasks_graft_remote.cpp)

// Whether a process holds path open, matched by device and inode (a hard
// link of an open file is in use too): 0 not in use, or the check is skipped
// (skipfileinuse, a name matching excludepatterns); 1 in use; 2 the check
// failed. Outside a graft every call takes its own snapshot of the open
// files; inside tasks_graft_remote all checks share the graft's one snapshot.
int tasks_file_inuse(tasks_t *tasks, const char *path, apr_pool_t *mp);
// Takes a new snapshot of every file open in any process (the worker's own
// descriptors included) into tasks->openfiles, allocated in mp and dropped
// with it. 0; 1 failed (no snapshot).
int tasks_refresh_openfile_list(tasks_t *tasks, apr_pool_t *mp);
// Against the last snapshot: 1 in use; 0 not in use, or file does not exist;
// 2 file cannot be examined, or there is no snapshot.
int tasks_confirm_not_inuse(tasks_t *tasks, const char *file, apr_pool_t *mp);

// Makes the sync folder follow one remote item ri at path (relative to the
// sync folder, the current directory): li the local row or the walk's
// placeholder (id <= 0, filetype 99), lp the local parent. The outcome goes
// onto todo as postprocess entries; nothing in the state tables changes but
// the dirty mark of a local row whose content the service lacks. 0 handled;
// 1 failed (the caller delays the item).
int tasks_graft_remote(tasks_t *tasks, const state_info_t *ri, const state_info_t *li, const state_info_t *lp,
                       const char *path, apr_array_header_t *todo, apr_pool_t *mp);
// Moves the local item at path (li, its folder lp) out of the way of the
// remote item ri whose name it has but for case: it is not that item (each
// remote item is placed under its own name), most often the copy of an
// item now left out as the loser of a name clash at the service. What the
// service holds goes to the cache's trash: a file whose content is backed
// up, the backed-up files of a folder (removed as a remote deletion removes
// one). What it does not hold (a file not backed up, a folder that keeps
// such a file) is renamed aside under the conflict name and so uploaded as
// an item of its own; a folder with a file in use waits for a later round
// (reported). ri and its subtree are marked dirty, so that it is placed
// under its own name once the local name is free. 0 handled (or left for a
// later round); 1 failed (the caller delays the item).
int tasks_displace_local(tasks_t *tasks, const state_info_t *li, const state_info_t *ri, const state_info_t *lp,
                         const char *path, apr_array_header_t *todo, apr_pool_t *mp);
// A local item (li at path) whose remote item another device renamed in
// case only (ri, the same kind, under its new spelling): renamed here to
// ri's spelling, never replacing an entry, so that what it holds that the
// service lacks goes up into the item under its one spelling, and its
// folder (lp) rescanned. 0 renamed; 1 not (the caller moves it out of the
// way instead).
int tasks_follow_case_rename(tasks_t *tasks, const state_info_t *li, const state_info_t *ri, const state_info_t *lp,
                             const char *path, apr_array_header_t *todo, apr_pool_t *mp);
// This device's copy (li at path) of ri, the loser of a name clash at the
// service that one of this device's own changes took part in (it made the
// loser, or the item that keeps the name), ri's folder being into (relative
// to the sync folder; lp its local row): set aside there under a free
// conflict name and the folders rescanned, so that the copy goes up as an
// item of its own and ri goes. A copy in ri's own folder is renamed: its
// row, a deletion here once rescanned, deletes ri (the case check lets such
// a loser be). A copy at the place ri was moved from in place is moved into
// ri's folder, and ri deleted now if the copy holds all of it
// (tasks_graft_remove_tree_held_at). The copy never leaves the disk for the
// clash, and every device ends with both items. 0 done; 1 failed.
int tasks_set_aside_loser(tasks_t *tasks, const state_info_t *li, const state_info_t *ri, const state_info_t *lp,
                          const char *path, const char *into, apr_array_header_t *todo, apr_pool_t *mp);
// Deletions of remote item ri and everything live below it, queued when the
// local rows at path (relative to the sync folder) hold all of it as it is:
// each item at its path relative to ri, a file of the same content. The
// items' rows are marked clean, as looked at: their deletion coming back is
// this device's own of what it had seen. *queued: the deletions queued (0
// when something is not held: nothing goes). 0, or 1 on a failure.
int tasks_graft_remove_tree_held_at(tasks_t *tasks, const state_info_t *ri, const char *path, int *queued,
                                    apr_array_header_t *todo, apr_pool_t *mp);
// What the removal of a local folder hands to tasks_delete_cb.
struct tasks_delctx_t {
  tasks_t *tasks;
  apr_array_header_t *todo;
  const state_info_t *li;
  const state_info_t *ri;
  int locked;  // set when a file inside is in use
  int waits;   // set when a change inside waits for its file's new place
  // Set when the folder gives way to a case twin: the files this device
  // made stay, as only the clash's loser at the service, shown on no disk,
  // may hold them once its settler deleted what it had seen of it.
  int keep_own;
  // The folder being removed, and the pool and last answer of the check
  // that keeps the removal from following links out of it.
  const char *root;
  apr_pool_t *pool;
  const char *lastparent;
  int lastlinked;
};
// One entry of the folder walk (state_walk_filesys_fn_t); ctx is a
// tasks_delctx_t. 0 go on; 1 stop (the in-use check failed).
int tasks_delete_cb(void *ctx, const char *path, const apr_finfo_t *finfo, apr_pool_t *mp);
// Clears oldfile (into the trash store under its digest, or removed when it
// is a system file) and, when newfile is given, puts newfile's content there
// (copied when copy is set). ri may be null. Fails with *kept 1 when oldfile
// holds what may not go without a copy (tasks_local_droppable): it is left
// as it is, for the caller to rename aside or leave in place.
int tasks_replace_file(tasks_t *tasks, const state_info_t *ri, const char *oldfile, const char *newfile, int copy,
                       int *kept, apr_pool_t *mp);
// Places srcfile at dstfile with ri's mtime and the user's umask, never
// replacing an entry that stands there; with copy, srcfile stays and a copy
// goes through a temporary file of the cache.
int tasks_move_restored_file(tasks_t *tasks, const state_info_t *ri, const char *srcfile, const char *dstfile,
                             int copy, apr_pool_t *mp);
// Where the content of digest is at hand: the trash store (candel 1), a
// fresh download (candel -1), or a verified local copy (candel 1 when it may
// be moved, 0 when it must be copied). *replacement null when nowhere.
int tasks_locate_replacement(tasks_t *tasks, const char **replacement, int32_t *candel, const char *digest,
                             apr_pool_t *mp);
// The content digest of path, from li's stored digest or the digest cache
// when mtime, size, inode and device match, else hashed. li and finfo may be
// null. 0 found; 1 failed; 2 the file does not exist (only without finfo).
int tasks_quick_digest(tasks_t *tasks, const char **digest, const state_info_t *li, const apr_finfo_t *finfo,
                       const char *path, apr_pool_t *mp);
// Whether the local file at path, holding content digest now, may go without
// a copy: state_seen_local_droppable over its row, and the service holds the
// content. 1 yes; 0 no, also when it has no row; -1 the check failed. Writes
// nothing: *unsent is the id of a row in step whose content the service
// lacks (left out until now, too deep), for the caller to mark for upload;
// 0 otherwise.
int tasks_local_droppable(tasks_t *tasks, const char *path, const char *digest, int64_t *unsent, apr_pool_t *mp);
// A graft's one snapshot: between hold and release every in-use check
// shares the snapshot the first of them takes (inner holds share the outer
// one). tasks_inuse_hold returns what tasks_inuse_release needs.
int tasks_inuse_hold(tasks_t *tasks, apr_pool_t *mp);
void tasks_inuse_release(tasks_t *tasks, int held);
// Test seams: the content digest of a file (util_file_digest), and a call
// (may be null) between the old file's move into the trash store and the
// placement of the new content.
extern int (*TASKS_FILE_DIGEST)(const char **digest, const char *path, apr_pool_t *mp);
extern void (*TASKS_GRAFT_TEST_HOOK)(const char *path);

// Request threads (tasks_requests.cpp)

struct vault_t;
struct put_whole_t;

// The argument of the two copy-to-vault threads and of the backfill thread:
// each has its own HTTP handle, mutex and upload context (and vault context).
struct tasks_copytovault_param_t {
  tasks_t *tasks;
  vault_t *vault;
};
struct tasks_backfill_thumbs_param_t {
  tasks_t *tasks;
  upload_t *upload;
};

// The calls of the request threads; tests replace entries before they
// create an engine and restore them after tasks_stop.
struct tasks_request_calls_t {
  int (*fetch_remote)(state_t *s, int64_t id, state_info_t *info, apr_pool_t *mp);
  int (*put_send_publink_full)(put_t *put, const state_info_t *item, int compat, net_progress_fn_t progf,
                               void *progd, apr_pool_t *mp);
  int (*publink_url)(const char *syncid, char *buf, int len);
  int (*upload_set_tovault)(upload_t *upload, int on);
  int (*vault_process_todo)(vault_t *vault, const char *todofile, const char **reportfile, apr_pool_t *mp);
  int (*vault_process_queued_puts)(vault_t *vault, apr_pool_t *mp);
  int (*upload_send_missing_thumbs)(upload_t *upload, put_file_t **putctxs, state_info_t **linfos,
                                    state_info_t **rpinfos, int *num, net_progress_fn_t progf, void *progd,
                                    apr_pool_t *mp);
  // The change item of one backfill record: the thumbnail item for a record
  // of thumbnails only, the file item otherwise.
  int (*push_backfill_item)(put_t *put, cJSON *js, const put_file_t *putctx, const state_info_t *rpi,
                            const state_info_t *li, apr_pool_t *mp);
  int (*put_send_backfill)(put_t *put, const cJSON *js, apr_pool_t *mp);
  int (*is_syncing)(void);
};
extern tasks_request_calls_t TASKS_REQUEST_CALLS;

// The backfill thread waits TASKS_BACKFILL_WAIT_MIN + (random mod
// TASKS_BACKFILL_WAIT_SPAN) seconds before each pass (60 and 120); tools and
// tests shorten it. At most TASKS_BACKFILL_TRIES backfill requests per pass,
// TASKS_BACKFILL_RETRY_USEC apart.
extern int64_t TASKS_BACKFILL_WAIT_MIN;
extern int64_t TASKS_BACKFILL_WAIT_SPAN;
#define TASKS_BACKFILL_TRIES 10
#define TASKS_BACKFILL_RETRY_USEC apr_time_from_sec(60)
// An answer waits this long, polling every TASKS_MSG_POLL_USEC, for the tray
// program to take the message before it replaces an unread one.
extern int64_t TASKS_MSG_WAIT_USEC;
#define TASKS_MSG_POLL_USEC 100000

// Starts one detached thread counted in tasks->running until it ends.
int tasks_start_thread(tasks_t *tasks, apr_thread_start_t fn, void *arg, apr_pool_t *mp);
int tasks_spawn_message_thread(tasks_t *tasks, apr_pool_t *mp);
// loopfunc gets a tasks_copytovault_param_t (tasks_backfill_thumbs_param_t).
int tasks_spawn_copytovault_thread(tasks_t *tasks, apr_thread_start_t loopfunc, apr_pool_t *mp);
int tasks_spawn_backfill_thumbs_thread(tasks_t *tasks, apr_thread_start_t loopfunc, apr_pool_t *mp);

void *APR_THREAD_FUNC tasks_message_loop(apr_thread_t *thread, void *tasks);
void *APR_THREAD_FUNC tasks_copytovault_upload_loop(apr_thread_t *thread, void *param);
void *APR_THREAD_FUNC tasks_copytovault_put_loop(apr_thread_t *thread, void *param);
void *APR_THREAD_FUNC tasks_backfill_thumbs_loop(apr_thread_t *thread, void *param);

// A pending public-link request (log directory, publinktodofile): the link
// made and its address sent to the tray program. The request file is removed
// exactly once and gets at most one answer, rebuilt from the parsed id and
// kind. 0 no request, or the link was made; 1 failure.
int tasks_process_publink_request(tasks_t *tasks, apr_pool_t *mp);
// A request text is "<decimal id>,Compat" or "<decimal id>,Secure", a
// trailing line end allowed; len is its length in bytes. 1 when it is.
int tasks_publink_text_ok(const char *text, size_t len);
// A pending copy-to-vault request: copied, then answered. A path that is not
// absolute or holds a comma, CR or LF is refused (request removed, no
// answer). 0 no request, refused or answered; 1 failure (a failed copy keeps
// the request for the next round).
int tasks_process_copytovault_request(tasks_t *tasks, vault_t *vault, apr_pool_t *mp);
// One backfill pass: the thumbnails the service lacks made and uploaded, and
// their items sent with the backfill request. 0, or 1.
int tasks_backfill_thumbs(tasks_t *tasks, upload_t *upload, apr_pool_t *mp);
// One answer line into the tray program's message file, after waiting for
// the previous message to be taken (see TASKS_MSG_WAIT_USEC). Answers of all
// threads of the process go out one at a time. 0 or 1.
int tasks_send_answer(tasks_t *tasks, const char *line, apr_pool_t *mp);
// text with every control byte (below 0x20, and 0x7f) as \xHH, for log lines.
const char *tasks_escape_text(const char *text, size_t len, apr_pool_t *mp);
