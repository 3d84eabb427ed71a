// Which files the processes of this machine hold open: the Linux stand-in
// for the process-information interface the in-use check asks. It reads
// /proc/<pid>/fd of every process; each descriptor's link is followed to the
// open file, which is reported by device and inode.
//
// What callers can rely on:
// - Every process whose descriptors this process may read is covered, this
//   process included. Processes of other users (unreadable without rights)
//   and processes or descriptors that end during the scan are skipped: both
//   are normal on Linux, and they must not make the whole answer fail.
// - Only regular files and folders are reported; pipes, sockets and the
//   like are not files of the sync folder.
// - There is no limit on the number of files reported.
#pragma once

#include <apr_file_info.h>
#include <apr_pools.h>

#include <cstdint>

// Called once per open regular file or folder, with finfo's filetype,
// device and inode set (and valid); non-zero stops the scan with 1.
typedef int (*platform_openfile_fn_t)(void *ctx, const apr_finfo_t *finfo);

// Scans the open descriptors of every process. 0; 1 when /proc cannot be
// read, a descriptor fails for another reason than the process or the
// descriptor having gone or being another user's, or fn stopped the scan.
int platform_openfiles_scan(void *ctx, platform_openfile_fn_t fn, apr_pool_t *mp);

// Number of scans started in this process (read by tests and benchmarks).
extern uint64_t PLATFORM_OPENFILES_SCANS;
