// The reconcile walk: from the two root records downward through the folders
// that are dirty on one side, exactly one per-item action of the task engine
// for every item whose two sides differ, and the walk's own bookkeeping
// appended to the round's todo list (state_postprocess_t). It never looks at
// the disk or the service, and holds no state lock across folders: each
// children fetch is one locked operation.
#pragma once

#include <apr_pools.h>
#include <apr_tables.h>
#include <apr_time.h>

#include <cstdint>

#include "state/state.h"

struct tasks_t;

// The calls of the walk into the task engine: the four per-item actions and
// the two refills. Tests and the benchmark put doubles in place of entries;
// the production table (tasks/tasks_calls.cpp) holds the engine's own
// functions.
struct state_recon_calls_t {
  int (*graft_local)(tasks_t *tasks, const state_info_t *li, const state_info_t *ri, const state_info_t *rpi,
                     const char *path, apr_array_header_t *todo, apr_pool_t *mp);
  int (*graft_remote)(tasks_t *tasks, const state_info_t *ri, const state_info_t *li, const state_info_t *lp,
                      const char *path, apr_array_header_t *todo, apr_pool_t *mp);
  int (*reset_local)(tasks_t *tasks, const state_info_t *l, const state_info_t *r, const state_info_t *rp,
                     const char *path, apr_array_header_t *todo, apr_pool_t *mp);
  int (*resolve_conflict)(tasks_t *tasks, const state_info_t *l, const state_info_t *r, const state_info_t *lp,
                          const state_info_t *rp, const char *path, apr_array_header_t *todo, apr_pool_t *mp);
  int (*refill_upload_queues)(tasks_t *tasks, apr_pool_t *mp);
  int (*refill_download_queues)(tasks_t *tasks, apr_pool_t *mp);
  // Work items waiting in the queues: a walk stops early once enough wait.
  int (*num_pending)(tasks_t *tasks);
  // A local item on the disk in the way of a live remote item whose name it
  // has but for case: moved out of the way (l its row, r the remote item's,
  // lp the local folder's). Null: the item is delayed.
  int (*displace_local)(tasks_t *tasks, const state_info_t *l, const state_info_t *r, const state_info_t *lp,
                        const char *path, apr_array_header_t *todo, apr_pool_t *mp);
  // The same local item when the remote item of its name was renamed in
  // case only elsewhere: renamed on disk to the remote spelling. Null or a
  // failure: displace_local.
  int (*follow_case_rename)(tasks_t *tasks, const state_info_t *l, const state_info_t *r, const state_info_t *lp,
                            const char *path, apr_array_header_t *todo, apr_pool_t *mp);
  // This device's copy (l at path) of r, the loser of a name clash at the
  // service that one of this device's own changes took part in, r's folder
  // being into (lp its local row): set aside there under a free name, so
  // that r goes. Null: the loser is only listed; a failure delays l.
  int (*set_aside_loser)(tasks_t *tasks, const state_info_t *l, const state_info_t *r, const state_info_t *lp,
                         const char *path, const char *into, apr_array_header_t *todo, apr_pool_t *mp);
};
extern state_recon_calls_t STATE_RECON_CALLS;

// Deepest folder level walked below the root (the root is level 0).
#define STATE_RECON_MAXDEPTH 100
// Most change items the put slots may hold before the walk stops looking at
// further items (also bounded by putsendlimit x 80).
#define STATE_RECON_PENDING_MAX 10000
// The walk refills the transfer queues when more whole seconds than this
// passed since its last refill.
#define STATE_RECON_REFILL_SECONDS 10
// Initial room of a children list.
#define STATE_RECON_KIDS_ROOM 64

// Time of the walk's last refill in microseconds; 0 at process start, so the
// first item walked in a process refills.
extern int64_t STATE_RECON_LAST_REFILL_TIME;
// The walk's clock (apr_time_now); tests replace it.
extern apr_time_t (*STATE_RECON_NOW)(void);

// Walks one item: path relative to the sync folder ("" for the root), l and
// r its local and remote records (one may be a placeholder: id -1, filetype
// 99, the other side's label), lp and rp those of its folder (NULL for the
// root), depth 0 for the root. Publishes its progress in SHM_STATUS
// (reconprog and the three indexrecon messages, which end as "-"). A folder
// deeper than STATE_RECON_MAXDEPTH is logged and skipped (0), so one deep
// tree does not stop the sync of the folders walked after it. Remote
// children whose names cannot become a piece of a path (".", "..", "/",
// empty, not NFC or not UTF-8) are never walked: they are logged once per
// process and marked clean; so are those this client cannot hold, which
// are also reported as left out (see below). Children are paired by
// exactly their names. A local and a remote child whose names are equal
// but for case are not one item: each remote item is placed under its own
// name, after the local one moved out of its way (displace_local), or,
// when the remote item was renamed in case only at the service, renamed
// here to its new spelling (follow_case_rename). Of two remote children of
// one name but for case, this device's copy of the loser is set aside
// under a free name (set_aside_loser) when one of its own changes took
// part in the clash; the old place of an item moved in place into such a
// clash waits for that folder's walk. 0 when the walk of this
// item finished (also
// when it chose to do nothing), 1 when it aborted; what was appended to todo
// before an abort stays there.
int state_recon(state_t *s, const char *path, state_info_t *l, state_info_t *r, state_info_t *lp, state_info_t *rp,
                tasks_t *tasks, int depth, apr_array_header_t *todo, apr_pool_t *mp);

// True when a remote child's name may be walked: a valid piece of a path
// (state_remote_label_is_valid) in NFC.
int state_recon_remote_name_is_usable(const state_info_t *r);

// Forgets which unusable remote names were logged (tests).
void state_recon_forget_logged_names(void);

// ---- rows whose transfer is queued ----
// A file whose visit asked for its upload or download is left alone by the
// later walks of the process while its transfer waits in the queue and
// nothing the visit looked at changed: both sides of the item and both
// folders (their stored rows), the path on disk (its lstat), and the queue
// entry of its content (still there, not failed since, no other copy of the
// content came in meanwhile). Any change and the item is visited again, as
// every item is after a restart; such a visit would only have asked for the
// transfer again.

// Items left alone so far in this process.
int64_t state_recon_queued_skips(void);
// Forgets the remembered items and folders (tests: a restart).
void state_recon_forget_queued(void);

// A folder pair whose last visit did nothing but find its children in step
// or still queued (as above) is left alone by the later walks while nothing
// that visit looked at changed: the folder's own rows, the folder on disk
// (its lstat: an entry added, removed or renamed), every child's local and
// remote rows (no write to them, to the digest-cache rows of the local
// ones' keys or to the remote ones' blobs has committed since, on any
// connection of the process), and the queue entry of each queued child. A
// folder with a child row its reads leave out (a missing label, a pending
// blob) is not remembered. Its children are still checked against the
// exclusions. The folder's recalculation entries are asked for as a visit
// asks for them.

// Folders left alone and folders visited so far in this process. A walk
// that met a folder logs its two counts and why folders were forgotten.
int64_t state_recon_folder_skips(void);
int64_t state_recon_folder_visits(void);

// ---- what the walk reports besides its actions ----
// Entries of the todo list that tell the caller what the walk left out:
// - PP_LEFTOUT (with a path relative to the sync folder): a live remote
//   child whose name or path this client cannot hold (a path too long or
//   too deep, state_path_fits; a name in UTF-8 but not in NFC), or a link
//   no longer followed; its subtree is marked clean and it is logged once.
//   The sync loop remembers it for the excluded-items file while the service
//   has it. PP_LEFTOUT_GONE: such an item found deleted (an earlier process
//   may have listed it).
// - PP_REMOTE_LOSER (a remote id): of remote children of one folder whose
//   names are equal but for case (or byte for byte), the case check keeps
//   one row and forgets the others (but a loser this device sets aside),
//   the losers of a name clash; pass 1
//   records each (state_record_clash_loser_locked) in the transaction that
//   forgets its row. PP_REMOTE_GONE (a remote id): a deleted row of such a
//   name, new since the last walk, whose item is gone at the service: pass
//   1 drops its record.

// *live 1 when a live remote row carries path (relative to the sync folder,
// found by its path CRC), else 0.
int state_remote_path_is_live(state_t *s, const char *path, int *live, apr_pool_t *mp);
