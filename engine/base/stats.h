// The statistics database stats.db: the worker's recent-restore history and
// the bytes sent and received per UTC day, from which the month's transfer
// volume is computed.
#pragma once

#include <apr_file_io.h>
#include <apr_pools.h>
#include <apr_tables.h>
#include <apr_thread_mutex.h>

#include <atomic>
#include <cstdint>

#include "base/dblock.h"

// Counts of one process are written at most this often.
#define STATS_FLUSH_INTERVAL_SEC 11
// The fetch of the recent history returns at most this many paths.
#define STATS_RESTORED_MAX 20

struct stats_t {
  const char *dbpath;
  dblock_t lock;  // the thread mutex and the lock file, held open for the handle's life
  std::atomic<int64_t> lastflush;  // microseconds since the epoch
  // 64-bit: a fast link moves more than 4 GiB inside one flush window.
  std::atomic<uint64_t> bytesup;
  std::atomic<uint64_t> bytesdown;
  std::atomic<int32_t> flushing;  // 1 while one thread writes the counters
};

extern stats_t *STATS;

// A handle on dbpath (start-up passes stats.db beside cfg.db) with its lock
// file (default: dbpath + ".lock"). The database is opened per query.
int stats_create(stats_t **s, const char *dbpath, const char *lockfile, apr_pool_t *mp);
int stats_close(stats_t *s);
void stats_close_global_atexit(void);

// Replaces the recent history with paths (ended by a null entry), in one
// transaction.
int stats_record_restored(stats_t *s, const char *const *paths, apr_pool_t *mp);
// Appends up to 20 paths of the history, newest first, to array (of const char *).
int stats_fetch_restored(stats_t *s, apr_array_header_t *array, apr_pool_t *mp);
int stats_clear_restored(stats_t *s, apr_pool_t *mp);

// Adds the bytes of one transfer; writes the counts when the last write is
// 11 s or more ago. 1 only when a due write failed (the counts are kept).
int stats_record_net_io(stats_t *s, uint64_t upbytes, uint64_t downbytes);
// The written totals of the current UTC month.
int stats_get_monthly_io(stats_t *s, uint64_t *upbytes, uint64_t *downbytes);
