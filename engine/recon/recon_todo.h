// The todo list of a reconcile round. While the walk reads the two path
// tables nothing changes them: the walk, the case-conflict checks and the
// per-item actions append entries instead, and two locked passes apply them
// afterwards. Pass 1 applies back-off, dirty flags, row deletions and collects
// the folders to rescan; between the passes the sync loop reports the
// delayed items and rescans; pass 2 turns queue requests into queue rows.
#pragma once

#include <apr_pools.h>
#include <apr_tables.h>

#include <cstdint>

#include "state/state.h"

// The action codes of the entries: distinct, always compared for equality.
enum state_postprocess_action_t : int32_t {
  PP_REMOTE_CLEAN = 1,                // remote row: dirty 0
  PP_LOCAL_CLEAN = 2,                 // local row: dirty 0
  PP_REMOTE_RECALC_DIRTY = 4,         // remote folder: dirty from its children
  PP_LOCAL_RECALC_DIRTY = 8,          // local folder: dirty from its children
  PP_LOCAL_DELETE_ROW = 16,           // local row deleted, with its rows below (never id 0 or below)
  PP_LOCAL_RESCAN = 32,               // the local row's path into the rescan list
  PP_REMOTE_FORGET = 64,              // remote row deleted, orphans hidden after
  PP_QUEUE_DOWNLOAD = 256,            // pass 2: remote file into downqueue
  PP_QUEUE_UPLOAD = 512,              // pass 2: local file into upqueue
  PP_REMOTE_TREE_DIRTY = 1024,        // remote row and its live subtree dirty
  PP_REMOTE_DELAY = 2048,             // remote back-off; reported
  PP_LOCAL_DELAY = 4096,              // local back-off; reported
  PP_REMOTE_PAUSED = 0x2000,          // reported only
  PP_LOCAL_PAUSED = 0x4000,           // reported only
  PP_REMOTE_FILE_INUSE = 0x8000,      // reported only
  PP_LOCAL_FILE_INUSE = 0x10000,      // reported only
  PP_DELETE_INUSE = 0x20000,          // reported only, with its path
  PP_DIR_LOCKED = 0x40000,            // reported only
  PP_DELETE_FAILED = 0x80000,         // reported only, with its path
  PP_LOCAL_CASE_CONFLICT = 0x100000,  // local row deleted, with its rows below
  PP_REMOTE_TREE_CLEAN = 0x200000,    // remote row and its live subtree clean (left out)
  PP_REMOTE_LOSER = 0x400000,         // remote row of a name clash's loser: recorded, then as PP_REMOTE_FORGET
  PP_REMOTE_GONE = 0x800000,          // remote row deleted at the service: its loser record (if any) goes
  PP_LEFTOUT = 0x1000000,             // reported only, with its path: a remote item this client cannot hold
  PP_LEFTOUT_GONE = 0x2000000,        // reported only, with its path: such an item gone at the service
  PP_LOCAL_FORGET_BELOW = 0x4000000,  // the rows below a settled local deletion deleted (never id 0 or below)
};

// One todo entry: a row id (local or remote, by the action), or for
// PP_DELETE_INUSE, PP_DELETE_FAILED, PP_LEFTOUT and PP_LEFTOUT_GONE a path
// (relative to the sync folder) that lives in the todo list's own pool, the
// round's: nothing is freed by hand. With a path the id is 0, or for
// PP_LEFTOUT and PP_LEFTOUT_GONE the remote item's when known, so that the
// deletion of one item does not unlist another left out at its path.
struct state_postprocess_t {
  int64_t id;
  int32_t action;
  const char *path;
};

// Initial room of a round's list and of the rescan list.
#define STATE_TODO_ROOM 1000
#define STATE_RESCAN_ROOM 500

struct tasks_t;

// Appends (action, id) to todo (state_postprocess_t), logged at VERBOSE
// 0x400 as "push postprocess %d,%lld". 0, or 1 when it cannot grow.
int state_push_postprocess(apr_array_header_t *todo, int32_t action, int64_t id);
// Appends (action, a copy of path in todo's pool), logged with the path.
int state_push_postprocess_path(apr_array_header_t *todo, int32_t action, const char *path);
// The same with the remote item's id kept beside the path.
int state_push_postprocess_item_path(apr_array_header_t *todo, int32_t action, int64_t id, const char *path);

// The passes, each one locked operation. Pass 1 makes *needrescan (const
// char*, "" for the sync folder): the path of every PP_LOCAL_RESCAN row once;
// it records each loser of a name clash (state_record_clash_loser_locked) in
// the transaction that forgets its row, and drops the record of a row gone.
// Pass 2's list stays empty. tasks is not used. 0, or 1 at the first failed
// change (the entries after it are not applied).
int state_process_todo_pass1(state_t *s, tasks_t *tasks, apr_array_header_t *todo, apr_array_header_t **needrescan,
                             apr_pool_t *mp);
int state_process_todo_pass2(state_t *s, tasks_t *tasks, apr_array_header_t *todo,
                             apr_array_header_t **neediconrefresh, apr_pool_t *mp);
int state_process_todo_locked(state_t *s, tasks_t *tasks, apr_array_header_t *todo, apr_array_header_t **needrescan,
                              int pass, apr_pool_t *mp);
