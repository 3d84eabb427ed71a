// The watcher's event thread over the platform's inotify stream, for the
// callers that run it on a thread of their own (the probe, the tests);
// watcher_local_loop (watcher.h) is the worker's thread body over the same.
#pragma once

#include <apr_pools.h>

#include "inotify.h"
#include "watcher.h"

// Seconds a batch of events collects before it goes into the change table.
#define WATCHER_LATENCY 0.3

// Opens the stream over the watcher's roots: every folder watched but the
// cache folder, folders whose name matches excludepatterns (unless
// includepatterns), and links to folders when skipsymlinks is set. Logs
// "watching %d folders (%.3fs)". Batches then go into the change table
// through watcher_record_changes, keyed by the folder's path below its root.
// 0; 1 after logging.
int watcher_local_open(watcher_t *watcher, platform_inotify_t **stream, apr_pool_t *pool);
