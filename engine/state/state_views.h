// Maintenance of state.db (vacuum, analyse, raw SQL for tools, purges of the
// path tables) and the read-only views over it: tree dumps, overlay badge
// status, the items not in sync and the change summaries.
#pragma once

#include <apr_pools.h>
#include <apr_tables.h>
#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "state_autogen.h"

struct state_t;

// ---- maintenance ----

// Change count above which the periodic check vacuums (threshold 0).
#define STATE_VACUUM_THRESHOLD 2000000
// Written into the change-count file to make the next check vacuum.
#define STATE_VACUUM_FORCE_COUNT 4000000

int state_vacuum_analyze_if_needed(state_t *s, int threshold, apr_pool_t *mp);
int state_vacuum_analyze_on_next_check(state_t *s, apr_pool_t *mp);
int state_vacuum_db(state_t *s, apr_pool_t *mp);
int state_analyze_db(state_t *s, apr_pool_t *mp);
int state_analyze_db_locked(state_t *s, apr_pool_t *mp);

// For code only: runs any SQL. Never wire it to outside input.
int state_sql_exec(state_t *s, const char *query, int (*callback)(void *, int, char **, char **), void *ctx,
                   apr_pool_t *mp);
int state_sql_exec_locked(state_t *s, const char *query, int (*callback)(void *, int, char **, char **), void *ctx,
                          apr_pool_t *mp);
// Read-only SQL for tools: every statement of the text must be read-only, or
// nothing runs. Each row becomes an object appended to arr; a column named
// "x__NUM" becomes the number x.
int state_sql_query(state_t *s, const char *query, cJSON *arr, apr_pool_t *mp);
int state_sql_query_locked(state_t *s, const char *query, cJSON *arr, apr_pool_t *mp);
int state_sql_query_callback(void *arr, int ncols, char **values, char **names);

int state_purge_remote(state_t *s, apr_pool_t *mp);
int state_purge_remote_locked(state_t *s, apr_pool_t *mp);
int state_purge_local(state_t *s, apr_pool_t *mp);
int state_purge_local_locked(state_t *s, apr_pool_t *mp);

// ---- tree dumps ----

// Gets every record of the walk with its fullpath relative to the start
// folder; non-zero aborts the dump.
typedef int (*state_dump_outfilter_t)(void *outfilterctx, state_info_t *info, int depth, apr_pool_t *mp);
// Lists the children of a folder into kids (state_info_t pointers).
typedef int (*state_dump_fetchkids_t)(state_t *s, int64_t pid, apr_array_header_t *kids, apr_pool_t *mp);

#define STATE_DUMP_MAX_DEPTH 300

// Context of the default printer.
struct state_dump_ctx_t {
  int64_t count;  // records printed so far
  FILE *file;
  char title[128];
};

int state_dump_local(state_t *s, const char *dir, int64_t id, state_dump_outfilter_t outfilter, void *outfilterctx,
                     apr_pool_t *mp);
int state_dump_remote(state_t *s, const char *dir, int64_t id, state_dump_outfilter_t outfilter, void *outfilterctx,
                      apr_pool_t *mp);
int state_dump_path(state_t *s, int64_t pid, const char *dirname, state_dump_fetchkids_t fetchkids,
                    state_dump_outfilter_t outfilter, void *outfilterctx, int depth, apr_pool_t *mp);
int state_dump_path_default_output_filter(void *outfilterctx, state_info_t *info, int depth, apr_pool_t *mp);

// Byte-wise order of the labels of two state_info_t pointers (qsort).
int infocmplabel(const void *a, const void *b);

// ---- overlay badge status ----

enum overlay_icon_status_t {
  OVERLAY_IN_SYNC = 1,
  OVERLAY_SHARED = 2,
  OVERLAY_PAUSED = 3,
  OVERLAY_EXCLUDED = 4,
  OVERLAY_PENDING = 5,
};

// One entry of the overlay file the file-manager side writes: 16 bytes,
// little-endian. Only the lowest byte of status counts (signed).
struct overlay_state_entry_t {
  uint64_t pathcrc;
  uint32_t seconds;  // when the item was last shown
  int32_t status;    // badge status last drawn
};
static_assert(sizeof(overlay_state_entry_t) == 16, "overlay_state_entry_t");
static_assert(offsetof(overlay_state_entry_t, seconds) == 8, "overlay_state_entry_t.seconds");
static_assert(offsetof(overlay_state_entry_t, status) == 12, "overlay_state_entry_t.status");

// The badge status the database implies for one path CRC (the statement's
// answer and sums as read).
int state_overlay_icon_status(int found, const state_select_overlay_by_pathcrc_resp_t *r);

// activelist: overlay_state_entry_t pointers; pathlist: new array of the
// relative paths of the entries whose badge is stale, in entry order.
int state_fetch_local_paths_to_icon_refresh(state_t *s, apr_array_header_t *activelist,
                                            apr_array_header_t **pathlist, apr_pool_t *mp);
int state_fetch_local_paths_to_icon_refresh_locked(state_t *s, apr_array_header_t *activelist,
                                                   apr_array_header_t **pathlist, apr_pool_t *mp);

// ---- items not in sync and change summaries ----

int state_fetch_pathstate_by_offset_no_proclock(state_t *s, int64_t offset, int resolvepath, state_info_t *info,
                                                apr_pool_t *mp);
int state_fetch_pathstate_by_offset_locked(state_t *s, int64_t offset, int resolvepath, state_info_t *info,
                                           apr_pool_t *mp);

struct state_change_summary_t {
  int64_t count;         // changes of this kind made by other devices
  int64_t lastid;        // remote id of the last one (the new place of a rename or move)
  int64_t lastdeviceid;  // its eventdeviceid
};

int state_summarize_changes_init(state_t *s, int64_t *lasthistid, int64_t *lastsyncid, apr_pool_t *mp);
int state_summarize_changes_init_locked(state_t *s, int64_t *lasthistid, int64_t *lastsyncid, apr_pool_t *mp);
int state_summarize_changes(state_t *s, state_change_summary_t *added, state_change_summary_t *modified,
                            state_change_summary_t *renamed, state_change_summary_t *moved,
                            state_change_summary_t *deleted, int64_t selfdeviceid, int64_t *lasthistid,
                            int64_t *lastsyncid, apr_pool_t *mp);
int state_summarize_changes_locked(state_t *s, state_change_summary_t *added, state_change_summary_t *modified,
                                   state_change_summary_t *renamed, state_change_summary_t *moved,
                                   state_change_summary_t *deleted, int64_t selfdeviceid, int64_t *lasthistid,
                                   int64_t *lastsyncid, apr_pool_t *mp);
