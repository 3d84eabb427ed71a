// The shared status block: "progress.shmem" in the application directory,
// sized to the segment and mapped shared, so that every process of the user
// reads and writes the same bytes; the writer of its digest-progress entry,
// and the helpers of its lists and its recent-history ring.
#include <apr_file_io.h>
#include <apr_strings.h>
#include <apr_time.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/log.h"
#include "base/path.h"
#include "status/status.h"

tasks_status_t *SHM_STATUS = nullptr;

static apr_status_t tasks_unmap_shm(void *base) {
  munmap(base, TASKS_SHM_SIZE);
  return APR_SUCCESS;
}

// Opens (creating when missing) and sizes the segment file. The size only
// ever grows, so a process attaching while another creates it is harmless.
// Blocks are reserved up front: a sparse file on a full disk would fault on
// the first store instead of failing here.
static int tasks_open_shm_file(const char *name, int *fd) {
  struct stat st;
  *fd = open(name, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (*fd < 0) return errno;
  if (fstat(*fd, &st) != 0) return errno;
  if (st.st_size < TASKS_SHM_SIZE) {
    if (ftruncate(*fd, TASKS_SHM_SIZE) != 0) return errno;
    int err = posix_fallocate(*fd, 0, TASKS_SHM_SIZE);
    if (err != 0 && err != EOPNOTSUPP && err != EINVAL) return err;
  }
  return 0;
}

int tasks_attach_shm(tasks_status_t **status, global_options_t *, apr_pool_t *mp) {
  int rv = 1, fd = -1, err;
  const char *app = nullptr, *name = nullptr;
  void *base = MAP_FAILED;

  CHECK_RC(path_appdir(&app, mp));
  CHECK_PTR(name = apr_pstrcat(mp, app, "/" TASKS_SHM_NAME, nullptr));

  err = tasks_open_shm_file(name, &fd);
  if (err != 0) {
    LOG("shm create %s failed (%d): %s", name, TASKS_SHM_SIZE, strerror(err));
  } else {
    base = mmap(nullptr, TASKS_SHM_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) LOG("shm attach %s failed (%d): %s", name, TASKS_SHM_SIZE, strerror(errno));
  }
  if (fd >= 0) close(fd);

  if (base != MAP_FAILED) {
    apr_pool_cleanup_register(mp, base, tasks_unmap_shm, apr_pool_cleanup_null);
    *status = static_cast<tasks_status_t *>(base);
  } else {
    // The process runs on with a block no other process sees; the next
    // process to start creates the segment afresh.
    CHECK_PTR(*status = static_cast<tasks_status_t *>(apr_pcalloc(mp, sizeof(tasks_status_t))));
    apr_file_remove(name, mp);
  }
  rv = 0;
exit:
  return rv;
}

// Several threads of a process and other processes write the one entry; a
// reader must not take a half-written entry for a fresh one. The writer zeroes
// the stamp first and publishes the new stamp last, so a reader that sees the
// same non-zero stamp before and after copying the entry has a whole one.
// Threads of one process take turns; one that finds the entry busy skips this
// update (the digest's next block publishes again).
static std::atomic_flag TASKS_DIGESTPROG_BUSY = ATOMIC_FLAG_INIT;

void tasks_publish_digest_progress(const char *path, int64_t size, int64_t done) {
  if (!SHM_STATUS) {
    LOG("SHM_STATUS is NULL");
    return;
  }
  tasks_digestprog_t *e = &SHM_STATUS->digestprog;
  if (!*path) {
    tasks_stamp_store(&e->stamp, 0);
    return;
  }
  if (TASKS_DIGESTPROG_BUSY.test_and_set(std::memory_order_acquire)) return;
  tasks_stamp_store(&e->stamp, 0);
  std::atomic_thread_fence(std::memory_order_release);
  strncpy(e->path, path, sizeof e->path - 1);
  e->path[sizeof e->path - 1] = '\0';
  e->size = size;
  e->read = done;
  std::atomic_thread_fence(std::memory_order_release);
  tasks_stamp_store(&e->stamp, static_cast<int64_t>(apr_time_now()));
  TASKS_DIGESTPROG_BUSY.clear(std::memory_order_release);
}

// ---- status block helpers ----

int tasks_list_append(char *list, size_t room, int code, int64_t histid, const char *path) {
  size_t used = strnlen(list, room);
  if (used >= room) return 1;
  int n = code == DELAYED_REMOTE_INUSE
              ? snprintf(list + used, room - used, "%d:%lld#%s\n", code, static_cast<long long>(histid), path)
              : snprintf(list + used, room - used, "%d#%s\n", code, path);
  if (n < 0 || static_cast<size_t>(n) >= room - used) {
    list[used] = '\0';  // the cut line is taken back whole
    memset(list + used, 0, room - used);
    return 1;
  }
  return 0;
}

void tasks_recent_add(tasks_status_t *status, const char *path, int64_t time) {
  int32_t next = status->recentnext;
  int slot = static_cast<int>(((next % TASKS_RECENT_SLOTS) + TASKS_RECENT_SLOTS) % TASKS_RECENT_SLOTS);
  tasks_recent_t *r = &status->recent[slot];
  size_t n = strnlen(path, sizeof r->path - 1);
  memcpy(r->path, path, n);
  memset(r->path + n, 0, sizeof r->path - n);
  r->time = time;
  status->recentnext = (slot + 1) % TASKS_RECENT_SLOTS;
}
