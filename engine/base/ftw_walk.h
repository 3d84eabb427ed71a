// Recursive walk over a directory tree (module ftw). Every regular file and
// directory below the root is reported to the caller's callback before its
// own contents, the entries of one directory in the directory's own order,
// and a directory root once more at the very end. The callback can skip a
// directory's subtree or stop the whole walk; the depth is bounded.
//
// What the walk guarantees:
// 1. Entry types are read without following links. Symbolic links, sockets,
//    pipes and devices are passed over without a report, so a link to a
//    directory is never entered and the walk cannot loop.
// 2. A path handed to the callback lives in a pool that is cleared when the
//    walk moves on to the next entry: memory is bounded by the depth, not by
//    the number of entries.
// 3. Names are bytes: a name that is not valid UTF-8 is reported like any
//    other, and the caller decides what to do with it.
//
// (The header is not called ftw.h: the engine's folder is on the include
// path, and that name would hide the C library's header.)
#pragma once

#include <apr_pools.h>

#include <cstdint>

// What the callback answers.
#define FTW_WALK_GO 0    // go on, and descend into a directory
#define FTW_WALK_STOP 1  // stop the whole walk (no failure)
#define FTW_WALK_SKIP 2  // go on, but not into this directory
// The result of a walk that went deeper than FTW_WALK_MAX_DEPTH below its
// root, told apart from other failures (1): such a tree never becomes
// walkable by trying again.
#define FTW_WALK_TOO_DEEP 3

// The root is at depth 0; the deepest level walked.
#define FTW_WALK_MAX_DEPTH 50

// The callback: progd as given to the walk; filetype APR_REG (1) for a
// regular file, APR_DIR (2) for a directory, APR_NOFILE (0) for a directory
// that could not be opened or read; path the root as given, and below it each
// parent's path, "/" and the entry's name; mp a pool that lives until the walk
// moves on.
typedef int32_t (*ftw_progf_t)(void *progd, int32_t filetype, const char *path, apr_pool_t *mp);

// Walks the tree at path. A regular file as root is reported once, with type
// 1. 0 when the walk ran to its end or the callback stopped it;
// FTW_WALK_TOO_DEEP for a tree deeper than the limit; 1 on any other failure
// (a missing root, a root that is neither file nor directory, a callback
// result outside 0-2).
int ftw_traverse(const char *path, ftw_progf_t progf, void *progd, apr_pool_t *mp);

// Walks one directory level at depth and recurses; *wantstop becomes 1 once
// the callback asked to stop. 0, FTW_WALK_TOO_DEEP or 1.
int ftw_traverse_internal(const char *path, ftw_progf_t progf, void *progd, int32_t *wantstop, int depth,
                          apr_pool_t *mp);
