// The task engine: its one object with the work-slot pool and the queues
// between the sync loop and the transfer threads, the start of its threads,
// the flag word it shares with the sync loop, and the writers of the status
// block's lists and recent-history ring.
//
// What holds:
// - A slot that is not free is in exactly one place: on a worker queue, in
//   one transfer thread's hands, or on a result queue. Only the sync loop's
//   thread takes slots from the pool and gives them back.
// - Threads are detached and run for the life of the process; only
//   tasks_stop (tests and tools) ends them.
#include <apr_strings.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/log.h"
#include "tasks/tasks.h"

// Guards the stop words and thread counts of all engines. It is never
// destroyed, so a thread that counts itself out last may still be leaving
// the unlock while its engine's pool goes.
static std::mutex TASKS_STOP_MTX;
// Signalled when an engine stops; a napping thread waits on it with
// TASKS_STOP_MTX, so an idle thread wakes once a round instead of polling
// the stop word. Never destroyed either: a detached thread may still nap
// while the process exits.
static std::condition_variable &TASKS_STOP_CV = *new std::condition_variable;

static void tasks_real_sleep(apr_interval_time_t usec) { apr_sleep(usec); }
apr_time_t (*TASKS_NOW)(void) = apr_time_now;
void (*TASKS_SLEEP)(apr_interval_time_t usec) = tasks_real_sleep;

static apr_status_t tasks_free_engine(void *e) {
  free(e);
  return APR_SUCCESS;
}

static int tasks_make_queue(apr_queue_t **q, unsigned int capacity, apr_pool_t *mp) {
  int rv = 1;
  CHECK_APR(apr_queue_create(q, capacity, mp));
  rv = 0;
exit:
  return rv;
}

int tasks_create(tasks_t **t, state_t *state, stats_t *stats, put_t *put, global_options_t *defaults,
                 apr_thread_cond_t *reconcond, apr_thread_mutex_t *reconmtx, int *reconflag, apr_pool_t *mp) {
  int rv = 1, j = 0;
  tasks_t *e = nullptr;

  // Not from the pool: its zeroing would touch every page of the work slots
  // (about 20 MiB) at once, a costly first touch of fresh memory on some
  // virtual machines. calloc's fresh pages are zero already, and only the
  // slots in use are ever touched.
  CHECK_PTR(e = static_cast<tasks_t *>(calloc(1, sizeof(tasks_t))));
  apr_pool_cleanup_register(mp, e, tasks_free_engine, apr_pool_cleanup_null);
  *t = e;
  e->defaults = defaults;
  e->state = state;
  e->stats = stats;
  e->put = put;
  e->reconmtx = reconmtx;
  e->reconcond = reconcond;
  e->reconflag = reconflag;
  e->created = apr_time_now();
  e->calls = TASKS_CALLS;
  e->numslots = TASKS_NUM_SLOTS;
  CHECK_PTR(e->threads = apr_array_make(mp, 8, sizeof(tasks_thread_param *)));

  CHECK_RC(e->calls.cache_create(&e->cache, defaults, mp));

  CHECK_RC(tasks_make_queue(&e->upload_queue_l, TASKS_QUEUE_L, mp));
  CHECK_RC(tasks_make_queue(&e->upload_queue_s, TASKS_QUEUE_S, mp));
  CHECK_RC(tasks_make_queue(&e->download_queue_l, TASKS_QUEUE_L, mp));
  CHECK_RC(tasks_make_queue(&e->download_queue_s, TASKS_QUEUE_S, mp));
  CHECK_RC(tasks_make_queue(&e->download_done, TASKS_QUEUE_RESULT, mp));
  CHECK_RC(tasks_make_queue(&e->download_fail, TASKS_QUEUE_RESULT, mp));
  CHECK_RC(tasks_make_queue(&e->upload_done, TASKS_QUEUE_RESULT, mp));
  CHECK_RC(tasks_make_queue(&e->upload_fail, TASKS_QUEUE_RESULT, mp));

  CHECK_RC(tasks_attach_shm(&e->status, defaults, mp));

  for (int i = 0; i < defaults->numsmalluploadthreads; i++, j++)
    CHECK_RC(tasks_spawn_upload_thread(e, e->upload_queue_s, TASKS_BATCH_SMALL, j, reconcond, reconmtx, reconflag, mp));
  for (int i = 0; i < defaults->numlargeuploadthreads; i++, j++)
    CHECK_RC(tasks_spawn_upload_thread(e, e->upload_queue_l, 1, j, reconcond, reconmtx, reconflag, mp));
  for (int i = 0; i < defaults->numsmalldownloadthreads; i++, j++)
    CHECK_RC(
        tasks_spawn_download_thread(e, e->download_queue_s, TASKS_BATCH_SMALL, j, reconcond, reconmtx, reconflag, mp));
  for (int i = 0; i < defaults->numlargedownloadthreads; i++, j++)
    CHECK_RC(tasks_spawn_download_thread(e, e->download_queue_l, 1, j, reconcond, reconmtx, reconflag, mp));

  CHECK_PTR(e->putslots = apr_array_make(mp, TASKS_PUTSLOTS, sizeof(tasks_putslot_t)));
  CHECK_RC(tasks_reset(e, mp));

  CHECK_RC(tasks_spawn_monitor_thread(e, mp));
  CHECK_RC(tasks_spawn_message_thread(e, mp));
  CHECK_RC(tasks_spawn_process_dirty_thread(e, mp));
  CHECK_RC(tasks_spawn_copytovault_thread(e, tasks_copytovault_upload_loop, mp));
  CHECK_RC(tasks_spawn_copytovault_thread(e, tasks_copytovault_put_loop, mp));
  CHECK_RC(tasks_spawn_backfill_thumbs_thread(e, tasks_backfill_thumbs_loop, mp));
  rv = 0;
exit:
  return rv;
}

void tasks_thread_started(tasks_t *tasks, int n) {
  TASKS_STOP_MTX.lock();
  tasks->running += n;
  TASKS_STOP_MTX.unlock();
}

int tasks_start_thread(tasks_t *tasks, apr_thread_start_t fn, void *arg, apr_pool_t *mp) {
  int rv = 1;
  apr_threadattr_t *attr = nullptr;
  apr_thread_t *thd = nullptr;
  CHECK_APR(apr_threadattr_create(&attr, mp));
  CHECK_APR(apr_threadattr_detach_set(attr, 1));
  tasks_thread_started(tasks, 1);
  {
    apr_status_t st = apr_thread_create(&thd, attr, fn, arg, mp);
    if (st != APR_SUCCESS) {
      tasks_thread_started(tasks, -1);
      LOG_APR(st, "(%s) failed", "apr_thread_create(&thd, attr, fn, arg, mp)");
      goto exit;
    }
  }
  rv = 0;
exit:
  return rv;
}

static int tasks_make_param(tasks_thread_param **out, tasks_t *tasks, apr_queue_t *queue, int batchmax, int threadno,
                            apr_thread_cond_t *reconcond, apr_thread_mutex_t *reconmtx, int *reconflag,
                            apr_pool_t *mp) {
  int rv = 1;
  tasks_thread_param *p = nullptr;
  CHECK_PTR(p = static_cast<tasks_thread_param *>(apr_pcalloc(mp, sizeof(tasks_thread_param))));
  p->defaults = tasks->defaults;
  p->queue = queue;
  p->batchmax = batchmax;
  p->state = tasks->state;
  p->reconcond = reconcond;
  p->reconmtx = reconmtx;
  p->reconflag = reconflag;
  p->slot = threadno % TASKS_MAX_THREADS;
  p->status = tasks->status;
  p->tasks = tasks;
  p->threadno = threadno;
  *out = p;
  rv = 0;
exit:
  return rv;
}

int tasks_spawn_upload_thread(tasks_t *tasks, apr_queue_t *queue, int batchmax, int threadno,
                              apr_thread_cond_t *reconcond, apr_thread_mutex_t *reconmtx, int *reconflag,
                              apr_pool_t *mp) {
  int rv = 1;
  CURL *curl = nullptr;
  apr_thread_mutex_t *mtx = nullptr;
  upload_t *upload = nullptr;
  tasks_thread_param *p = nullptr;
  CHECK_PTR(curl = curl_easy_init());
  apr_pool_cleanup_register(mp, curl, [](void *c) -> apr_status_t { curl_easy_cleanup(static_cast<CURL *>(c)); return APR_SUCCESS; },
                            apr_pool_cleanup_null);
  CHECK_APR(apr_thread_mutex_create(&mtx, APR_THREAD_MUTEX_DEFAULT, mp));
  CHECK_RC(tasks->calls.upload_create(&upload, tasks->defaults, tasks->state, curl, mtx, mp));
  CHECK_RC(tasks_make_param(&p, tasks, queue, batchmax, threadno, reconcond, reconmtx, reconflag, mp));
  p->upload = upload;
  p->bytes = &tasks->upload_bytes;
  p->done = tasks->upload_done;
  p->fail = tasks->upload_fail;
  CHECK_RC(tasks_start_thread(tasks, tasks_upload_loop, p, mp));
  APR_ARRAY_PUSH(tasks->threads, tasks_thread_param *) = p;
  rv = 0;
exit:
  return rv;
}

int tasks_spawn_download_thread(tasks_t *tasks, apr_queue_t *queue, int batchmax, int threadno,
                                apr_thread_cond_t *reconcond, apr_thread_mutex_t *reconmtx, int *reconflag,
                                apr_pool_t *mp) {
  int rv = 1;
  CURL *curl = nullptr;
  download_t *download = nullptr;
  tasks_thread_param *p = nullptr;
  CHECK_PTR(curl = curl_easy_init());
  apr_pool_cleanup_register(mp, curl, [](void *c) -> apr_status_t { curl_easy_cleanup(static_cast<CURL *>(c)); return APR_SUCCESS; },
                            apr_pool_cleanup_null);
  CHECK_RC(tasks->calls.download_create(&download, tasks->defaults, tasks->state, curl, nullptr, mp));
  CHECK_RC(tasks_make_param(&p, tasks, queue, batchmax, threadno, reconcond, reconmtx, reconflag, mp));
  p->download = download;
  p->bytes = &tasks->download_bytes;
  p->done = tasks->download_done;
  p->fail = tasks->download_fail;
  CHECK_RC(tasks_start_thread(tasks, tasks_download_loop, p, mp));
  APR_ARRAY_PUSH(tasks->threads, tasks_thread_param *) = p;
  rv = 0;
exit:
  return rv;
}

int tasks_spawn_monitor_thread(tasks_t *tasks, apr_pool_t *mp) {
  return tasks_start_thread(tasks, tasks_monitor_loop, tasks, mp);
}

int tasks_spawn_process_dirty_thread(tasks_t *tasks, apr_pool_t *mp) {
  return tasks_start_thread(tasks, tasks_process_dirty_loop, tasks, mp);
}

void tasks_stop(tasks_t *tasks) {
  TASKS_STOP_MTX.lock();
  tasks->stopping = 1;
  TASKS_STOP_MTX.unlock();
  // Naps of every engine end; the others' threads go back to sleep.
  TASKS_STOP_CV.notify_all();
  // Waiting pops end with APR_EOF; the result queues stay open.
  apr_queue_term(tasks->upload_queue_s);
  apr_queue_term(tasks->upload_queue_l);
  apr_queue_term(tasks->download_queue_s);
  apr_queue_term(tasks->download_queue_l);
  for (;;) {
    TASKS_STOP_MTX.lock();
    int running = tasks->running;
    TASKS_STOP_MTX.unlock();
    if (running == 0) break;
    apr_sleep(5000);
  }
}

int tasks_set_reconflag(tasks_t *tasks, int bits) {
  int rv = 1;
  CHECK_APR(apr_thread_mutex_lock(tasks->reconmtx));
  *tasks->reconflag |= bits;
  CHECK_APR(apr_thread_mutex_unlock(tasks->reconmtx));
  rv = 0;
exit:
  return rv;
}

int tasks_handoff(tasks_t *tasks) {
  int rv = 1, locked = 0;
  if (!tasks->reconmtx || !tasks->reconcond || !tasks->reconflag) return 0;  // no loop to tell
  CHECK_APR(apr_thread_mutex_lock(tasks->reconmtx));
  locked = 1;
  if ((*tasks->reconflag & RECON_HANDOFF) == 0) {
    *tasks->reconflag |= RECON_HANDOFF;
    CHECK_APR(apr_thread_cond_signal(tasks->reconcond));
  }
  locked = 0;
  CHECK_APR(apr_thread_mutex_unlock(tasks->reconmtx));
  rv = 0;
exit:
  if (locked) apr_thread_mutex_unlock(tasks->reconmtx);
  return rv;
}

// The mutex, not an atomic, so that every checker sees the hand-over of a
// stopped engine's memory.
int tasks_stopping(tasks_t *tasks) {
  TASKS_STOP_MTX.lock();
  int stopping = tasks->stopping;
  TASKS_STOP_MTX.unlock();
  return stopping;
}

void tasks_nap(tasks_t *tasks, apr_interval_time_t usec) {
  if (TASKS_SLEEP != tasks_real_sleep) {
    TASKS_SLEEP(usec);
    return;
  }
  if (usec <= 0) return;
  // The steady clock: a change of the wall clock neither cuts nor stretches
  // a round.
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(usec);
  std::unique_lock<std::mutex> hold(TASKS_STOP_MTX);
  TASKS_STOP_CV.wait_until(hold, until, [tasks] { return tasks->stopping != 0; });
}
