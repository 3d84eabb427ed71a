// The state store: the handle on state.db, its connection with the statement
// cache, its lock file, its backup copy and its corrupt marker. This is the
// part the engine start-up, the database recovery and the statement layer
// rely on; the locked operations over the trees build on it.
#pragma once

#include <apr_file_io.h>
#include <apr_hash.h>
#include <apr_pools.h>
#include <apr_thread_mutex.h>
#include <sqlite3.h>

#include <cstdint>

#include "opt.h"
#include "state_autogen.h"
#include "tasks.h"

// Appended to the database path: the marker that asks the next start to
// restore the database.
#define DEF_CORRUPT_DB_EXT "corrupt"

// A cache of id-to-path answers, counted in the shared status record.
struct state_path_cache_t {
  apr_pool_t *mp;
  apr_hash_t *paths;
  int64_t *hits;
  int64_t *misses;
};

struct state_t {
  apr_file_t *lockfd;       // the state lock file, only ever locked
  apr_thread_mutex_t *mtx;  // serialises the threads of one process
  sqlite3 *db;              // null while the connection is closed
  const char *dbfile;
  const char *changecountfile;  // dbfile + ".changecount"
  int32_t locked;               // 1 while a locked operation's worker runs
  int64_t linger;               // how old an open connection may get, microseconds
  int32_t openflags;            // read-write without SQLite's mutex, never create
  sqlite3_stmt *stmtcache[STATE_STMTCACHE_SLOTS];
  global_options_t *defaults;
  int64_t opentime;  // when the connection was last opened
  tasks_status_t *taskstatus;
  state_path_cache_t rcache;
  state_path_cache_t lcache;
};

// Progress of a copy: (context, 0, 0, total pages, pages done); non-zero stops it.
typedef int (*state_progress_fn_t)(void *ctx, double a, double b, double total, double done);

int state_create(state_t **state, const char *dbfile, const char *lockfile, global_options_t *defaults,
                 apr_pool_t *mp);
int state_open_db(state_t *s, apr_pool_t *mp);
int state_close_db(state_t *s, apr_pool_t *mp);
int state_sqlite_is_busy(void *ctx, int count);
int state_vacuum_db_locked(state_t *s, apr_pool_t *mp);
int state_dump(state_t *s, const char *dstfile, state_progress_fn_t progfunc, void *progctx, apr_pool_t *mp);
int state_save_backup_copy(state_t *s, state_progress_fn_t progfunc, void *progctx, apr_pool_t *mp);
int state_mark_corrupt(state_t *s, apr_pool_t *mp);
void state_print_usage(state_t *s);
void state_reset_usage(state_t *s);
int state_path_cache_init(state_path_cache_t *cache, apr_pool_t *mp);
