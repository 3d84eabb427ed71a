// Change events for folder trees: the Linux stand-in for the desktop's
// file-system event stream, over one inotify instance.
//
// What callers can rely on:
// - A stream watches each root and every folder below it. inotify watches one
//   folder at a time, so the stream adds a watch for every folder it finds,
//   and for every folder that appears later (created, or moved in), before it
//   reports that folder. A folder the skip callback refuses is not watched,
//   nor anything below it.
// - Links to folders are followed when follow_links is set; a folder met again
//   below itself (a link to an ancestor) is not descended into a second time.
//   Two paths to one folder share one inotify watch; its events are reported
//   under both.
// - Events come in batches, like the desktop's stream: after the first event
//   of a batch the stream collects for `latency` seconds, then calls the
//   batch callback once on the thread of platform_inotify_run. Each path is
//   an absolute folder path ending in "/" (a root as given, then "/") and
//   appears at most once per batch, with the flags of all its events ORed.
// - A folder whose contents changed (an entry created, deleted, written,
//   closed after writing, its attributes changed, moved in or out) is
//   reported. A folder that is new to the stream (created, moved in, or moved
//   within the tree) is reported with PLATFORM_INOTIFY_RESCAN besides: its
//   contents may predate its watches.
// - What the stream cannot report exactly is reported as a rescan of a whole
//   root: a lost event queue (IN_Q_OVERFLOW, after which every watch is set
//   again), the root itself moved or deleted (PLATFORM_INOTIFY_ROOT_CHANGED
//   too; the root's watches are then dropped), and the first time the user's
//   watch limit refuses a watch. That refusal is logged once, with the limit
//   from fs.inotify.max_user_watches; folders left without a watch are found
//   only by scans.
// - platform_inotify_stop and platform_inotify_inject_overflow may be called
//   from any thread; everything else belongs to the thread that runs the
//   stream.
#pragma once

#include <apr_pools.h>

#include <cstddef>

// Event flags of a reported folder.
#define PLATFORM_INOTIFY_RESCAN 0x1        // rescan the folder and everything below it
#define PLATFORM_INOTIFY_ROOT_CHANGED 0x2  // a root was moved or deleted

// Roots one stream covers at most; further roots are not watched.
#define PLATFORM_INOTIFY_MAX_ROOTS 20

struct platform_inotify_t;

// One batch: count folder paths and their flags, valid during the call.
typedef void (*platform_inotify_batch_fn_t)(void *info, size_t count, const char *const *paths,
                                             const unsigned *flags);
// Asked before a folder below a root gets a watch: relpath is its path below
// the root (no leading "/"), name its last component. Non-zero: not watched.
typedef int (*platform_inotify_skip_fn_t)(void *info, const char *relpath, const char *name);

struct platform_inotify_opts_t {
  double latency;  // seconds a batch collects after its first event
  int follow_links;
  platform_inotify_batch_fn_t batch;
  platform_inotify_skip_fn_t skip;  // may be NULL
  void *info;                       // passed to both callbacks
};

// Opens the inotify instance for the NULL-terminated roots (absolute folder
// paths) and sets every watch. *folders gets the number of folders watched.
// The stream lives until pool is cleared or destroyed. 0; 1 after logging
// (no instance, or a root that cannot be watched).
int platform_inotify_open(platform_inotify_t **stream, const char *const *roots, const platform_inotify_opts_t *opts,
                          int *folders, apr_pool_t *pool);

// Reads events and delivers batches until platform_inotify_stop. 0 after a
// stop; 1 after logging when the instance cannot be read.
int platform_inotify_run(platform_inotify_t *stream);

// Ends platform_inotify_run at its next wake-up (at once when it waits).
void platform_inotify_stop(platform_inotify_t *stream);

// Number of folders the stream watches now.
int platform_inotify_folders(platform_inotify_t *stream);

// ---- test seams ----

// The stream reads a lost event queue (IN_Q_OVERFLOW) before its next events.
void platform_inotify_inject_overflow(platform_inotify_t *stream);
// When not negative, inotify_add_watch fails with ENOSPC once the instance
// holds this many watches, as at the user's watch limit. -1 by default.
extern int PLATFORM_INOTIFY_TEST_WATCH_LIMIT;
