// Length-prefixed fields over pipes, and the record of a helper process that
// is spoken to through its standard input and output.
#pragma once

#include <apr_file_io.h>
#include <apr_pools.h>
#include <apr_thread_mutex.h>
#include <apr_thread_proc.h>
#include <cstdint>

// A field is a 4-byte little-endian length n followed by n bytes. A reader
// refuses n = 0 and anything above this bound, which no request or reply
// comes near: a corrupt length must fail the exchange, not allocate gigabytes.
#define IPC_FIELD_MAX (64u * 1024u * 1024u)

struct ipc_proc_info_t {
  const char *debuglabel;
  int32_t alive;   // 1 from spawn until killed after a failed exchange; atomic loads and stores
  int32_t locked;  // set by the caller while it holds procmutex
  apr_proc_t *procinfo;  // `in`: the helper's standard input; `out`: its standard output
  apr_thread_mutex_t *procmutex;  // one whole request and reply at a time
};

int ipc_file_write_next_field(const void *buf, apr_size_t buflen, apr_file_t *file, apr_pool_t *mp);
// On success *buf is a new pool buffer of exactly *buflen bytes.
int ipc_file_read_next_field(char **buf, apr_size_t *buflen, apr_file_t *file, apr_pool_t *mp);

int ipc_init(ipc_proc_info_t *proc, const char *debuglabel, apr_pool_t *mp);
// Starts the program with piped standard input and output (standard error is
// inherited) and reaps it in the background when it ends. env is not used:
// the helper inherits the caller's environment.
int ipc_spawn_program(const char *fullpath, const char *const *argv, const char *const *env, const char *label,
                      ipc_proc_info_t *proc, apr_pool_t *mp);

// One field to or from the helper; the caller holds procmutex and has set
// `locked`. Any failure kills the helper (signal 9), so that a half-read
// reply can never be taken for the start of the next one.
int ipc_proc_write_next_field(const void *buf, apr_size_t buflen, ipc_proc_info_t *proc, apr_pool_t *mp);
int ipc_proc_read_next_field(char **buf, apr_size_t *buflen, ipc_proc_info_t *proc, apr_pool_t *mp);
