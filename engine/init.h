// Engine start-up: every program begins with init, which sets up the
// libraries and then the engine's data (recovered databases, configuration
// directory, options, database handles, HTTP handles, put context, progress
// record) and fills the caller's start-up record and the process globals.
// The one module that knows every other.
//
// What holds:
// - It runs once per process, on one thread, before any other engine call.
// - Damaged databases are restored before anything opens them, and restores
//   come before migrations; only the tray program migrates the schemas, so
//   programs of two versions never race over them.
// - After a 0, every global the record names (STATE, STATS, OPT, SHM_STATUS,
//   INSTALL_DIR, DEFAULT_CFGDB, DEFAULT_CAINFO) is set and equal to its word,
//   the file digest reports its progress into the status block, and
//   INIT_ALL_CALLED is 1. After a 1, nothing is undone.
#pragma once

#include <apr_pools.h>
#include <apr_thread_mutex.h>
#include <curl/curl.h>

#include "config/opt.h"
#include "status/status.h"

struct state_t;
struct stats_t;
struct put_t;

// The start-up record: 13 words, owned by the caller.
struct init_t {
  void *reserved;                   // 0: never written by start-up
  state_t *state;                   // 1: also STATE
  stats_t *stats;                   // 2: also STATS
  opt_t *opt;                       // 3: the options handle
  const char *const *argv;          // 4: positional arguments left after the options
  global_options_t *defaults;       // 5: the same as OPT
  const char *installdir;           // 6: INSTALL_DIR
  const char *cfgdir;               // 7: directory of DEFAULT_CFGDB
  const char *cainfo;               // 8: DEFAULT_CAINFO
  CURL *curl;                       // 9: for the process's own requests
  apr_thread_mutex_t *mtx;          // 10: guards curl
  put_t *put;                       // 11: has its own HTTP handle and mutex
  tasks_status_t *taskstatus;       // 12: also SHM_STATUS
};
static_assert(sizeof(init_t) == 13 * sizeof(void *), "the start-up record is 13 words");

extern int INIT_LIBS_CALLED;
// Set once start-up completed; the GUI facade refuses work until then.
extern int INIT_ALL_CALLED;
// After a failed init, one plain sentence on what is wrong with the
// configuration (also init's last log line); empty when nothing was found
// there.
extern char INIT_PROBLEM[512];
// Handed the filled record at the end of a successful start-up, before
// INIT_ALL_CALLED is set; a failure fails start-up. Null: nothing is called.
// The GUI facade sets it before main in every program that links it, so
// that it takes its copy of the record without start-up knowing about it.
extern int (*INIT_READY_HOOK)(const init_t *iv);

// init_libs, then init_sync_data on the new root pool *pool. makefreshcfg
// sets an existing configuration aside; desktoplogfile, when given, names a
// Desktop file that receives a copy of every log line. On failure 1, and the
// recent log lines tell why; nothing is undone.
int init(int argc, const char *const *argv, const char *const *env, int makefreshcfg, const char *desktoplogfile,
         init_t *iv, apr_pool_t **pool);
// APR, the log named after argv[0], the root pool, INSTALL_DIR, the random
// generator, the optional Desktop log copy and curl.
int init_libs(int argc, const char *const *argv, const char *const *env, const char *desktoplogfile,
              apr_pool_t **pool);
// Everything else, allocated from mp (the root pool).
int init_sync_data(int argc, const char *const *argv, const char *const *env, int makefreshcfg, init_t *iv,
                   apr_pool_t *mp);

// init with a record of their own (the globals and the facade's copy
// remain). init_all2 and init_all4 hand word 0 of it to *out on success.
int init_all(int argc, const char *const *argv, const char *const *env, apr_pool_t **mp);
int init_all2(int argc, const char *const *argv, const char *const *env, void **out, apr_pool_t **mp);
int init_all3(int argc, const char *const *argv, const char *const *env, int makefreshcfg,
              const char *desktoplogfile, apr_pool_t **mp);
int init_all4(int argc, const char *const *argv, const char *const *env, void **out, int makefreshcfg,
              apr_pool_t **mp);

// Ends the APR initialisations of init_libs, for a process's end after its
// threads have stopped: with the caller's own last apr_terminate every pool
// goes and its cleanups run (state connections close, curl handles are
// released), so nothing the engine made is left behind at exit.
void init_end(void);

// 1 when an argument (the program path included) names the tray program:
// only it runs the schema migrations.
int init_is_tray(int argc, const char *const *argv);
