// The sync worker's loop and its outputs for the tray program.
#pragma once

#include <apr_pools.h>
#include <apr_tables.h>
#include <apr_time.h>
#include <cjson/cJSON.h>

#include "init.h"
#include "net/net.h"
#include "state/state.h"
#include "state/state_views.h"
#include "tasks/tasks.h"

struct tasks_t;
struct watcher_t;
struct put_t;

// Line code of a local file held open by another program.
#define SYNC_DELAYED_LOCAL_INUSE 32
// Lines of the delayed list one reconcile round writes.
#define SYNC_DELAYED_LINES 10

// Rebuilds the delayed list of the status block from the round's todo list
// (state_postprocess_t): at most SYNC_DELAYED_LINES whole lines "CODE#PATH\n"
// ("31:HISTID#PATH\n" for a remote file in use), the paths relative to the
// sync folder, the whole field replaced (also by an empty list). An entry
// whose path cannot be found or does not fit is skipped; one that carries
// its own path (33, 41) counts all the same. tasks is not used; status may
// be NULL (nothing written). Always 0.
int sync_note_paused_files(tasks_t *tasks, state_t *s, apr_array_header_t *postprocess, tasks_status_t *status,
                           apr_pool_t *pool);

// ---- the excluded-items file and the over-full list ----

// The remote items the walks of this process left out: after each walk,
// the paths of its PP_LEFTOUT entries are remembered and those of its
// PP_LEFTOUT_GONE entries forgotten (todo: the walk's state_postprocess_t).
// The generation moves on with every change, and with every item found
// gone (an earlier process may have listed it).
void sync_leftout_take(const apr_array_header_t *todo);
// The remembered paths (const char*, copies in pool) and the generation.
int sync_leftout_paths(apr_array_header_t **paths, uint64_t *generation, apr_pool_t *pool);
// Forgets them (tests: a restart).
void sync_leftout_forget(void);

// Writes the excluded-items file (excludeditemsfile in the log directory):
// the paths, each followed by a NUL, sorted case-blind (ties in byte order,
// so byte-equal entries are neighbours and kept once), through a temporary
// file and a rename, mode 0600. excludedpaths are what a rescan of the
// folder rescanned found ("" the whole sync folder; NULL when no rescan
// replaces anything): with whole set it looked at all of its subtree, and
// the entries of the old file below it go; else it looked at the folder's
// own entries (and the new folders in it), and the old file's entries of
// those go. The others that still name an item below the sync folder (a
// link counts) are kept, but for the paths of clash losers released since
// the last save (sync_clash_released: placed now, or gone). Always added:
// the remote items the reconcile walk left out (sync_leftout_paths)
// that the service still has, the losers of name clashes at the service
// (sync_clash_losers), the held links (state_held_links), and, from the old
// file, the paths of items the service still has that this client cannot
// hold (state_path_fits, a name not in NFC). 0; 1 with the file left as it
// was.
int sync_save_excludedpaths(init_t *iv, const apr_array_header_t *excludedpaths, const char *rescanned, int whole,
                            apr_pool_t *pool);

// The excluded-items file: its path, and while it exists its text (len
// bytes, null when it does not) and its entries (const char*, into the text).
int sync_read_excludeditems(const init_t *iv, const char **file, const char **text, apr_size_t *len,
                            apr_array_header_t **entries, apr_pool_t *pool);
// Whether path (relative to the sync folder) names an item there, link or
// not. A path the file system refuses (too long) names nothing.
bool sync_item_there(const char *top, const char *path, apr_pool_t *pool);

// Start-up: removes the temporary files a killed process left in the log
// folder beside the files the worker writes there through a rename: the
// excluded-items file's (only the worker writes it, under its lock) and the
// message file's older than a minute (other programs write that one too).
// 0; 1 when the folder cannot be read.
int sync_remove_log_leftovers(init_t *iv, apr_pool_t *pool);

// Drops from the over-full list of the status block the folders that no
// longer exist in the sync folder. A line without its "\n" makes the whole
// list malformed: logged, nothing changed, 1. 0 otherwise. status is the
// process's block (SHM_STATUS), which the facade's list functions edit.
int check_overfull_dirs_exist(tasks_status_t *status, apr_pool_t *pool);

// ---- the passes of the sync loop ----

// Modes of sync_update_local.
#define SYNC_MODE_CHANGES 0  // the listed paths (watcher, reconcile pass)
#define SYNC_MODE_DIGESTS 1  // the whole folder, after rows without digests were removed
#define SYNC_MODE_SILENT 2   // the whole folder, slowly, on the silent-scan thread
#define SYNC_MODE_INITIAL 3  // the whole folder, at start

// More listed paths than this become one recursive scan of the whole folder.
#define SYNC_MAX_CHANGES 1000
// The file in the cache folder that records the volume's device number.
#define SYNC_DISKID_FILE "diskdeviceid.txt"
// The cache folder's name inside the sync folder. path_cachedir creates it
// when it is missing; the safety checks test it by name and never do.
#define SYNC_CACHE_DIR_NAME "Zelvo.Cache"
// In the log directory: the user agreed to sync an empty sync folder whose
// items are still recorded (see sync_initial_scan).
#define SYNC_ALLOW_EMPTY_MARKER "allowemptysyncfolder"

// Compares the device number stored in diskdeviceid.txt with the volume's
// (the file is created with "-1" first, and an unreadable one is made
// again); when they differ, carries the local rows and the digest cache over
// to the new number and records it. 0; 1 when the remap or the write fails.
int sync_remap_diskid_if_changed(global_options_t *defaults, state_t *state, apr_pool_t *pool);

// Queues purged, path CRCs and path states repaired, remote history fetched
// and the whole folder scanned on two threads, then back-off cleared,
// exclusions and dirtiness recomputed and the trees verified. Refuses (1,
// nothing changed) while the sync folder is empty but the local table still
// records items, unless the user agreed (SYNC_ALLOW_EMPTY_MARKER, removed
// after a successful scan). 0 only when both scan threads succeeded.
int sync_initial_scan(init_t *iv, apr_pool_t *pool);

// Starts the silent rescan of the whole folder on a thread of its own unless
// one runs; *laststamp gets the end time. pool must outlive the thread.
int sync_silent_scan(init_t *iv, apr_time_t *laststamp, apr_pool_t *pool);
// 1 while a silent scan holds its flag; the flag itself, for a thread record
// made by hand.
int sync_silent_scan_running(void);
int *sync_silent_scan_flag(void);
// The silent-scan thread and its argument record (malloc'ed by the starter,
// freed by the thread).
struct sync_silent_rescan_local_thd_t {
  init_t *iv;
  apr_time_t *laststamp;
  int *inprog;
};
void *APR_THREAD_FUNC sync_silent_rescan_local_thd(apr_thread_t *thread, void *data);

// Removes the local file rows without digests and, when there were any,
// rescans the whole folder so they are found and digested again. 0 also
// when the rescan fails.
int sync_recalc_missing_digests(init_t *iv, apr_pool_t *pool);

// The local update pass: the watcher's recorded changes (when watcher is
// given) and extrapaths (const char*, as "n") rescanned, deepest first.
// Ends the process with status 1 when the sync folder is missing (see
// sync_check_sync_folder). 0, or 1 when the propagation fails.
int sync_update_local(watcher_t *watcher, const apr_array_header_t *extrapaths, init_t *iv, int mode,
                      apr_pool_t *pool);
// The same over a change table of the caller's (path -> "y" rescan below,
// "n" update only); changes may be NULL.
int sync_update_local_changes(apr_table_t *changes, const apr_array_header_t *extrapaths, init_t *iv, int mode,
                              apr_pool_t *pool);
// Sort order of the changes: descending byte order (deeper paths before
// their parents, the sync folder itself last). a and b are apr_table_entry_t.
int sync_cmpchanges(const void *a, const void *b);

// Never delete on doubt at the scale of the whole folder: the sync folder
// counts as missing when it is gone or not a folder, when its device number
// differs from the one recorded in diskdeviceid.txt (a volume unmounted
// beneath a mount point that still exists), or when its cache folder has
// vanished. Then a scan would record every file as deleted, and the next
// reconcile would delete them at the service. 0 present, 1 missing (logged,
// *why says which), 2 when it cannot be examined.
int sync_check_sync_folder(const global_options_t *defaults, const char **why, apr_pool_t *pool);

// One put round trip that sends nothing and pages the remote history in.
int sync_update_remote(init_t *iv, apr_pool_t *pool);
// The round trip's progress: "received/total" into indexremote.msg1, and
// indexremote.stamp set when the first bytes arrive. data is the status
// block. Returns 0.
int sync_update_remote_prog(void *data, double total, double received, double uploadtotal, double uploaded);

// One reconcile pass: the walk from both roots, the todo passes with the
// rescans between them, the queue trims, the flush, and the clean-period
// bookkeeping. 0; 1 at the first failed step (indexrecon.stamp back at 0).
int sync_reconcile(init_t *iv, state_t *state, tasks_t *tasks, tasks_status_t *status, apr_pool_t *pool);

// Saves the paths placed since the last save from the recent-changes ring
// into stats.db, newest first. Always 0.
int sync_preserve_recent_history(init_t *iv, apr_pool_t *pool);

// Writes the saved paths of stats.db (at most 20, newest first) into the
// recent-changes ring, oldest first with the time 1, so the eleven newest
// are shown before any download. 0; 1 when the list cannot be made.
int sync_restore_recent_history(init_t *iv, apr_pool_t *pool);

// After every reconcile pass: the paths of the items the file-manager
// extension showed less than OVERLAY_ACTIVE_SECONDS ago (a time in the future
// counts) and whose badge no longer matches the state database, in byte
// order, replace overlay.todo (also when there are none). 0 after writing
// it; 1 when the table is not available, has shrunk (the mapping is then
// released and made again by a later call) or a step failed.
int sync_refresh_icons(init_t *iv, apr_pool_t *pool);

// ---- what the passes call, replaceable by tests ----

struct sync_calls_t {
  // Hands over the watcher's recorded changes; null while the worker has no
  // watcher (a given watcher then contributes nothing).
  int (*watcher_flush)(watcher_t *watcher, apr_table_t **changes, apr_pool_t *pool);
  int (*state_rebuild_local)(state_t *s, const char *dir, int updateonly, int maxdepth,
                             apr_array_header_t *excludedpaths, apr_pool_t *mp);
  int (*put_process_changes)(put_t *put, cJSON *arr, int *rejected, apr_array_header_t *errors,
                             net_progress_fn_t progfunc, void *progdata, apr_pool_t *mp);
  int (*state_recon)(state_t *s, const char *path, state_info_t *l, state_info_t *r, state_info_t *lp,
                     state_info_t *rp, tasks_t *tasks, int depth, apr_array_header_t *todo, apr_pool_t *mp);
  int (*tasks_flush)(tasks_t *tasks, apr_pool_t *mp);
  int (*state_delete_remote_inactive)(state_t *s, apr_pool_t *mp);
};
extern sync_calls_t SYNC_CALLS;
// The passes' clock (apr_time_now).
extern apr_time_t (*SYNC_NOW)(void);
// Forgets the clean period, as at process start (for tests).
void sync_reconcile_reset_clean_period(void);

// ---- the sync loop ----

// What the loop calls, in one table that tests may change.
struct sync_loop_calls_t {
  int (*update_local)(watcher_t *watcher, const apr_array_header_t *extrapaths, init_t *iv, int mode,
                      apr_pool_t *pool);
  int (*update_remote)(init_t *iv, apr_pool_t *pool);
  int (*reconcile)(init_t *iv, state_t *state, tasks_t *tasks, tasks_status_t *status, apr_pool_t *pool);
  int (*silent_scan)(init_t *iv, apr_time_t *laststamp, apr_pool_t *pool);
  int (*recalc_missing_digests)(init_t *iv, apr_pool_t *pool);
  int (*repair_anomalies)(state_t *s, int *numerr, apr_pool_t *mp);
  int (*vacuum_analyze_if_needed)(state_t *s, int threshold, apr_pool_t *mp);
  void (*process_dirty_wakeup)(tasks_t *tasks);
  int (*refill_download_queues)(tasks_t *tasks, apr_pool_t *mp);
  int (*refill_upload_queues)(tasks_t *tasks, apr_pool_t *mp);
  int (*watcher_is_stable)(watcher_t *watcher);
};
extern sync_loop_calls_t SYNC_LOOP_CALLS;
// The loop's pauses (apr_sleep): the throttled cycles' 0.5 s and the 5 s
// between initial scans and between attempts to decrypt the keys.
extern void (*SYNC_SLEEP)(apr_interval_time_t usec);
// How long a cycle waits for work before it does the timer work (1 s).
extern apr_interval_time_t SYNC_WAIT_TIMEOUT;

// Reconcile passes a window allows without throttling, beyond the first.
#define SYNC_WINDOW_PASSES 40
// A window restarts once this many whole seconds have passed.
#define SYNC_WINDOW_SECONDS 31
// Skipped cycles before a throttled pass: idle, and while files wait.
#define SYNC_SKIP_IDLE 4
#define SYNC_SKIP_TRANSFERS 60
// Pause of a throttled cycle.
#define SYNC_THROTTLE_PAUSE apr_time_from_msec(500)
// Seconds between two checks for local rows without digests.
#define SYNC_DIGEST_CHECK_SECONDS 601
// Cycles a local change may be put off while the watcher is not stable.
#define SYNC_MAX_DEFERRED 5
// A failed remote update waits 1 s more per failure in a row before the
// next try, up to 1 + this many seconds.
#define SYNC_REMOTE_BACKOFF_MAX 15
// One step of that pause (1 s; a test hook of the worker shortens it).
extern apr_interval_time_t SYNC_REMOTE_BACKOFF_STEP;
// Test hook (ZELVO_TEST_USAGE_SECS): how often the loop writes the state
// statements' cumulative wall time and calls to standard error; 0: never.
extern apr_interval_time_t SYNC_USAGE_SPACING;
// Test hook (ZELVO_TEST_HOLD_AFTER_LOSER_MS): once per process, the
// reconcile round whose pass 1 forgot the row of a clash's loser pauses
// this long right after it (logged), so that a test can stop the worker
// there; 0: never.
extern apr_interval_time_t SYNC_TEST_HOLD_AFTER_LOSER;
// 1 while a remote update is asked for and has not completed (set and read
// by the loop's thread): the status block then never says the trees are in
// step, whatever the last pass found.
extern int SYNC_REMOTE_PENDING;

// The loop's flag word with its guards, and the loop's own state. Lives for
// the process (the watcher, the task engine and the reload thread hold
// pointers into it).
struct sync_loop_t {
  init_t *iv;
  watcher_t *watcher;
  tasks_t *tasks;
  apr_thread_mutex_t *reconmtx;
  apr_thread_cond_t *reconcond;
  int reconflag;
  int deferredlocal;     // local-change cycles put off
  int skipped;           // cycles since the last pass while throttled
  int reconciles;        // passes in the current window
  apr_time_t lastpass;   // start of the last reconcile pass
  int deferred;          // the last cycle left its pass to the timer
  int eventpass;         // the last pass ran in a cycle woken by outside events
  int baretimer;         // this cycle's wait ran out with nothing in the word
  apr_time_t windowstart;
  apr_time_t lastdirty;  // last time a dirty marker was seen non-zero
  apr_time_t lastsilent; // end of the last silent scan (written by its thread)
  apr_time_t lastrepair;
  int repairfound;       // the last anomaly repair found work
  apr_time_t lastdigest;
  int remotepending;      // a remote update is asked for
  int remotefailures;     // remote updates failed in a row
  apr_time_t remoteretry; // no remote update before then
  apr_pool_t *mp;        // outlives every cycle (the silent scan's thread)
  apr_pool_t *cyclepool; // cleared after every cycle
};

// Makes the mutex, the condition variable and the cycle pool from mp, sets
// the flag word to RECON_CONTINUE (the first cycle runs at once) and the
// counters and stamps to their start values (now from SYNC_NOW). watcher
// and tasks are filled in by the caller. 0; 1 after logging.
int sync_loop_init(sync_loop_t *loop, init_t *iv, apr_pool_t *mp);
// One cycle: the wait for work (at most SYNC_WAIT_TIMEOUT; up to a second
// after the last pass when the last cycle left its pass to the timer), the
// timer work, the local and remote passes the flags ask for, the queue
// refills and the rate-limited reconcile pass, after which the refills run
// again when the pass queued transfers. A cycle woken only by outside
// events (local changes, remote wake-ups and changes, hand-offs) leaves its
// pass to the timer while the window has none to spare (sync_loop_spare)
// and the last pass is less than a second old. A timer cycle that found
// nothing in the word, right after such an event cycle's pass, leaves its
// pass out: that second had its pass, and the one reserved for it in the
// window stays free for the next event.
// 0; 1 when the mutex or the wait fails.
int sync_loop_cycle(sync_loop_t *loop);
// ORs bits into the flag word under its mutex, without a signal. 0; 1.
int sync_loop_set_flags(sync_loop_t *loop, int bits);
// Passes the reconcile window can still give at now beyond those the
// timer's cycles (one a second) will take before it ends; may be 0 or
// below. A transfer's hand-off (RECON_HANDOFF) ends the loop's wait only
// while this is at least 1, so that its cycle never takes a pass a later
// timer cycle needs.
int64_t sync_loop_spare(const sync_loop_t *loop, apr_time_t now);

// The option-reload thread's callback: its context is a sync_reload_ctx_t.
struct sync_reload_ctx_t {
  apr_thread_cond_t *reconcond;
  apr_thread_mutex_t *reconmtx;
  int *reconflag;
};
// Sets RECON_CONTINUE and signals the loop. 0; 1 after logging.
int sync_reload_config_cb(void *ctx, apr_pool_t *pool);

// The sync worker's life after its start: the recent ring restored, the
// sync folder as working directory, the initial scan (every 5 s until it
// succeeds), the watcher, the task engine and the reload thread, and then
// the loop for good. 1 when the preparation or the loop fails.
int sync_run(init_t *iv, apr_pool_t *mp);

// Starts the thread that keeps the terminal's title line up to date when
// ZELVO_UPDATE_TITLE starts with "1". 0 (also when not asked for); 1 when
// the thread cannot be started (the loop goes on without it).
int sync_spawn_update_titlebar_thd(init_t *iv, apr_pool_t *pool);

// ---- the terminal title line (sync_titlebar.cpp) ----

// The title thread's body: one line a second (readshm_summary_for_titlebar)
// until sync_stop_update_titlebar_thd. data is the init record.
void *APR_THREAD_FUNC sync_update_titlebar_thd(apr_thread_t *thread, void *data);
// Asks a running title thread to end and waits (at most 3 s) until it has;
// the worker's title thread runs for the life of the process, tests end it.
// 0 when no title thread runs any more, 1 after the wait ran out.
int sync_stop_update_titlebar_thd(void);

// ---- the overlay map and the icon refresh (sync_overlay.cpp) ----

// The file-manager extension's table of items it has shown, in the log
// directory: OVERLAY_BUCKETS buckets of OVERLAY_BUCKET_ENTRIES entries
// (overlay_state_entry_t), used entries first in each bucket, the first
// entry shown at time 0 ending it.
#define OVERLAY_MMAP_NAME "overlay.mmap"
#define OVERLAY_BUCKETS 1024
#define OVERLAY_BUCKET_ENTRIES 1024
#define OVERLAY_MMAP_SIZE (OVERLAY_BUCKETS * OVERLAY_BUCKET_ENTRIES * 16)
// Entries shown less than this many seconds ago are refreshed.
#define OVERLAY_ACTIVE_SECONDS 7200

// The first entry of the table, mapped read-only on first use and kept for
// the process; null while the file is missing, has another size or cannot
// be mapped (the next call tries again).
const overlay_state_entry_t *sync_observed_entries(void);
