// Length-prefixed fields over pipes, and helper processes spoken to through
// their standard input and output.
#include "base/ipc.h"

#include <apr_strings.h>
#include <signal.h>

#include <cstring>

#include "base/log.h"
#include "base/util_proc.h"

namespace {

// The length word is little-endian on every platform, whatever the width of
// the native size type.
void ipc_put_len(unsigned char out[4], uint32_t n) {
  out[0] = static_cast<unsigned char>(n);
  out[1] = static_cast<unsigned char>(n >> 8);
  out[2] = static_cast<unsigned char>(n >> 16);
  out[3] = static_cast<unsigned char>(n >> 24);
}

uint32_t ipc_get_len(const unsigned char in[4]) {
  return static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8 | static_cast<uint32_t>(in[2]) << 16 |
         static_cast<uint32_t>(in[3]) << 24;
}

// A helper that dies must fail the write on its pipe, not end the caller
// through SIGPIPE. Only the default disposition is replaced.
void ipc_ignore_sigpipe(void) {
  struct sigaction old;
  if (sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) signal(SIGPIPE, SIG_IGN);
}

}  // namespace

int ipc_file_write_next_field(const void *buf, apr_size_t buflen, apr_file_t *file, apr_pool_t *) {
  int rv = 1;
  unsigned char lenbytes[4];
  if (buflen > IPC_FIELD_MAX) {
    LOG("field of %lu bytes is longer than the limit of %lu", static_cast<unsigned long>(buflen),
        static_cast<unsigned long>(IPC_FIELD_MAX));
    goto exit;
  }
  ipc_put_len(lenbytes, static_cast<uint32_t>(buflen));
  CHECK_APR(apr_file_write_full(file, lenbytes, sizeof lenbytes, nullptr));
  if (buflen > 0) CHECK_APR(apr_file_write_full(file, buf, buflen, nullptr));
  rv = 0;
exit:
  if (rv) LOG("Failed to write to pipe");
  return rv;
}

int ipc_file_read_next_field(char **buf, apr_size_t *buflen, apr_file_t *file, apr_pool_t *mp) {
  int rv = 1;
  unsigned char lenbytes[4];
  apr_size_t bufsize = 0;
  CHECK_APR(apr_file_read_full(file, lenbytes, sizeof lenbytes, nullptr));
  bufsize = ipc_get_len(lenbytes);
  if (bufsize == 0) {
    LOG("Received invalid buffer len %lu", static_cast<unsigned long>(bufsize));
    goto exit;
  }
  if (bufsize > IPC_FIELD_MAX) {
    LOG("Received buffer len %lu above the limit of %lu", static_cast<unsigned long>(bufsize),
        static_cast<unsigned long>(IPC_FIELD_MAX));
    goto exit;
  }
  CHECK_PTR(*buf = static_cast<char *>(apr_pcalloc(mp, bufsize)));
  CHECK_APR(apr_file_read_full(file, *buf, bufsize, nullptr));
  if (buflen) *buflen = bufsize;
  rv = 0;
exit:
  if (rv) LOG("Failed to read from pipe");
  return rv;
}

int ipc_init(ipc_proc_info_t *proc, const char *debuglabel, apr_pool_t *mp) {
  int rv = 1;
  CHECK_PTR(proc->debuglabel = apr_pstrdup(mp, debuglabel));
  __atomic_store_n(&proc->alive, 0, __ATOMIC_RELEASE);
  proc->locked = 0;
  CHECK_PTR(proc->procinfo = static_cast<apr_proc_t *>(apr_pcalloc(mp, sizeof(apr_proc_t))));
  CHECK_APR(apr_thread_mutex_create(&proc->procmutex, APR_THREAD_MUTEX_DEFAULT, mp));
  rv = 0;
exit:
  return rv;
}

int ipc_spawn_program(const char *fullpath, const char *const *argv, const char *const *, const char *label,
                      ipc_proc_info_t *proc, apr_pool_t *mp) {
  int rv = 1;
  apr_procattr_t *attr = nullptr;
  CHECK_RC(ipc_init(proc, label, mp));
  CHECK_APR(apr_procattr_create(&attr, mp));
  CHECK_APR(apr_procattr_cmdtype_set(attr, APR_PROGRAM_PATH));
  CHECK_APR(apr_procattr_io_set(attr, APR_FULL_BLOCK, APR_FULL_BLOCK, APR_NO_PIPE));
  CHECK_APR(apr_procattr_detach_set(attr, 0));
  // A program named by its path that cannot be run fails here, in the caller,
  // instead of as a child that exits at once.
  CHECK_APR(apr_procattr_error_check_set(attr, 1));
  ipc_ignore_sigpipe();
  // The environment is inherited, as APR_PROGRAM_PATH implies.
  CHECK_APR(apr_proc_create(proc->procinfo, fullpath, argv, nullptr, attr, mp));
  if (util_start_reaper(proc->procinfo) != 0) {
    apr_proc_kill(proc->procinfo, SIGKILL);
    apr_proc_wait(proc->procinfo, nullptr, nullptr, APR_WAIT);
    goto exit;
  }
  __atomic_store_n(&proc->alive, 1, __ATOMIC_RELEASE);
  rv = 0;
exit:
  if (rv) LOG("Failed to spawn '%s'", fullpath);
  return rv;
}

namespace {

// Ends the helper after a failed exchange; every later exchange then fails
// without touching its pipes.
void ipc_kill_after_failure(ipc_proc_info_t *proc, const char *what) {
  if (!__atomic_load_n(&proc->alive, __ATOMIC_ACQUIRE)) return;
  LOG("Killed %s due to %s failure!", proc->debuglabel, what);
  apr_proc_kill(proc->procinfo, SIGKILL);
  __atomic_store_n(&proc->alive, 0, __ATOMIC_RELEASE);
}

}  // namespace

int ipc_proc_write_next_field(const void *buf, apr_size_t buflen, ipc_proc_info_t *proc, apr_pool_t *mp) {
  int rv = 1;
  if (proc->locked == 0) {
    LOG("%s returned NULL", "!(proc->locked == 0)");
    goto exit;
  }
  if (!__atomic_load_n(&proc->alive, __ATOMIC_ACQUIRE)) {
    LOG("Could not write to process %s due to it being dead!", proc->debuglabel);
    goto exit;
  }
  CHECK_RC(ipc_file_write_next_field(buf, buflen, proc->procinfo->in, mp));
  rv = 0;
exit:
  if (rv) ipc_kill_after_failure(proc, "write");
  return rv;
}

int ipc_proc_read_next_field(char **buf, apr_size_t *buflen, ipc_proc_info_t *proc, apr_pool_t *mp) {
  int rv = 1;
  if (proc->locked == 0) {
    LOG("%s returned NULL", "!(proc->locked == 0)");
    goto exit;
  }
  if (!__atomic_load_n(&proc->alive, __ATOMIC_ACQUIRE)) {
    LOG("Could not read from process %s due to it being dead!", proc->debuglabel);
    goto exit;
  }
  CHECK_RC(ipc_file_read_next_field(buf, buflen, proc->procinfo->out, mp));
  rv = 0;
exit:
  if (rv) ipc_kill_after_failure(proc, "read");
  return rv;
}
