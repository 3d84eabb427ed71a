// Shared pieces of the task engine tests: transfer and put doubles behind
// the engine's call table, a recording sleep, and the engine fixture.
#pragma once

#include <apr_thread_cond.h>
#include <apr_thread_mutex.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tasks/tasks.h"
#include "testlog.h"
#include "testutil.h"

// What the doubles do; reset before every test.
struct tasks_doubles_t {
  std::mutex m;
  std::condition_variable cv;
  bool hold = false;  // transfers and dirty round trips wait while set
  int inside = 0;     // calls waiting at the gate
  int upload_creates = 0;
  int fail_upload_create_at = 0;  // the n-th upload_create fails (1-based)
  int transfer_result = 0;        // result of single transfers
  int batch_result = 0;
  std::vector<int32_t> batch_types;  // record types of batched items, by slot (default 1)
  std::vector<int> batch_counts;     // sizes of the batches seen
  int prog_result = -1;              // what the last progress callback returned
  double prog_rate = 1000;
  int dirty_calls = 0;
  int dirty_result = 0;
  std::vector<std::pair<pthread_t, apr_interval_time_t>> sleeps;
  std::vector<int> sleeps_after_calls;  // dirty_calls at each sleep
  pthread_t dirty_thread{};

  void gate() {
    std::unique_lock<std::mutex> l(m);
    inside++;
    cv.notify_all();
    cv.wait(l, [this] { return !hold; });
    inside--;
    cv.notify_all();
  }
  void set_hold(bool on) {
    std::lock_guard<std::mutex> l(m);
    hold = on;
    cv.notify_all();
  }
  // Waits until n calls wait at the gate; false after 10 s.
  bool wait_inside(int n) {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, std::chrono::seconds(10), [&] { return inside >= n; });
  }
};
inline tasks_doubles_t &D() {
  static tasks_doubles_t d;
  return d;
}

inline int dbl_cache_create(cache_t **c, global_options_t *, apr_pool_t *) {
  *c = nullptr;
  return 0;
}
inline int dbl_upload_create(upload_t **u, global_options_t *, state_t *, CURL *, apr_thread_mutex_t *, apr_pool_t *) {
  std::lock_guard<std::mutex> l(D().m);
  *u = nullptr;
  return ++D().upload_creates == D().fail_upload_create_at ? 1 : 0;
}
inline int dbl_upload_file(upload_t *, state_info_t *info, put_file_t *, net_progress_fn_t progf, void *progd,
                           apr_pool_t *) {
  double rate;
  {
    std::lock_guard<std::mutex> l(D().m);
    rate = D().prog_rate;
  }
  int r = progf(progd, rate, 1, static_cast<double>(info->size), static_cast<double>(info->size / 2));
  {
    std::lock_guard<std::mutex> l(D().m);
    D().prog_result = r;
  }
  D().gate();
  std::lock_guard<std::mutex> l(D().m);
  return D().transfer_result;
}
inline int dbl_upload_send_batch(upload_t *, put_file_t *putctxs, state_info_t *infos, int n, net_progress_fn_t progf,
                                 void *progd, apr_pool_t *) {
  progf(progd, 1000, 1, static_cast<double>(infos[0].size), 0);
  D().gate();
  std::lock_guard<std::mutex> l(D().m);
  D().batch_counts.push_back(n);
  for (int i = 0; i < n; i++) {
    // By the item's slot, not its place in the batch: the batch thread may
    // split the queued items over several batches.
    const int k = static_cast<int>(infos[i].id) - 1;
    int32_t type = k >= 0 && k < static_cast<int>(D().batch_types.size()) ? D().batch_types[k] : 1;
    memcpy(reinterpret_cast<char *>(putctxs) + i * tasks_putctx_size(), &type, sizeof type);
  }
  return D().batch_result;
}
inline int dbl_upload_save_putctx(upload_t *, put_file_t *, state_info_t *, int, apr_pool_t *) { return 0; }
inline int dbl_download_create(download_t **d, global_options_t *, state_t *, CURL *, apr_thread_mutex_t *,
                               apr_pool_t *) {
  *d = nullptr;
  return 0;
}
inline int dbl_download_restore_to_cache(download_t *, const char **path, const state_info_t *info, net_progress_fn_t progf,
                                         void *progd, apr_pool_t *) {
  progf(progd, static_cast<double>(info->size), static_cast<double>(info->size / 2), 1000, 1);
  D().gate();
  std::lock_guard<std::mutex> l(D().m);
  *path = "restored";
  return D().transfer_result;
}
inline int dbl_download_restore_batch_to_cache(download_t *, const char **paths, const state_info_t *const *infos, int n,
                                               net_progress_fn_t progf, void *progd, apr_pool_t *) {
  progf(progd, static_cast<double>(infos[0]->size), 0, 1000, 1);
  D().gate();
  std::lock_guard<std::mutex> l(D().m);
  D().batch_counts.push_back(n);
  // Items in even slots arrive, by slot for the same reason as above.
  for (int i = 0; i < n; i++) paths[i] = (infos[i]->id - 1) % 2 == 0 ? "restored" : nullptr;
  return D().batch_result;
}
inline int dbl_put_process_dirty(put_t *, net_progress_fn_t progf, void *progd, net_progress_fn_t batchf, void *batchd,
                                 apr_pool_t *) {
  {
    std::lock_guard<std::mutex> l(D().m);
    D().dirty_calls++;
    D().dirty_thread = pthread_self();
  }
  progf(progd, 10, 3, 0, 0);
  batchf(batchd, 0, 0, 0, 0);
  D().gate();
  std::lock_guard<std::mutex> l(D().m);
  return D().dirty_result;
}

// The cache and put entries (put_look, put_send_changes_by) start as the
// production ones; the queue and flush tests set their own.
inline tasks_calls_t tasks_doubles(void) {
  tasks_calls_t c = TASKS_CALLS;
  c.cache_create = dbl_cache_create;
  c.upload_create = dbl_upload_create;
  c.upload_file = dbl_upload_file;
  c.upload_send_batch = dbl_upload_send_batch;
  c.upload_save_putctx = dbl_upload_save_putctx;
  c.download_create = dbl_download_create;
  c.download_restore_to_cache = dbl_download_restore_to_cache;
  c.download_restore_batch_to_cache = dbl_download_restore_batch_to_cache;
  c.put_process_dirty = dbl_put_process_dirty;
  return c;
}

// Records every sleep and sleeps a hundredth of it.
inline void tasks_recording_sleep(apr_interval_time_t usec) {
  {
    std::lock_guard<std::mutex> l(D().m);
    D().sleeps.push_back({pthread_self(), usec});
    D().sleeps_after_calls.push_back(D().dirty_calls);
  }
  apr_sleep(usec / 100);
}

// Pops one slot within the time (generous: a loaded machine is slow); null
// when none came.
inline void *tasks_test_pop(apr_queue_t *q, int seconds = 120) {
  void *v = nullptr;
  for (apr_time_t end = apr_time_now() + apr_time_from_sec(seconds); apr_time_now() < end; apr_sleep(1000))
    if (apr_queue_trypop(q, &v) == APR_SUCCESS) return v;
  return apr_queue_trypop(q, &v) == APR_SUCCESS ? v : nullptr;
}

// An engine over doubles, in a configuration directory of its own, with its
// own flag word, mutex and condition variable; stopped after each test.
class TasksEngineTest : public LogFileTest<PoolTest> {
 public:
  TasksEngineTest() : LogFileTest("zelvo-taskstest") {}

 protected:
  global_options_t opts{};
  global_options_t *oldopt = nullptr;
  tasks_calls_t oldcalls{};
  apr_thread_mutex_t *mtx = nullptr;
  apr_thread_cond_t *cond = nullptr;
  int flag = 0;
  tasks_t *t = nullptr;
  std::string app;

  void SetUp() override {
    real_sleep();
    LogFileTest::SetUp();
    app = test_tmpdir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    setenv("ZELVO_CONF_DIR", app.c_str(), 1);
    opts.largeuploadfilesize = 5000000;
    opts.largedownloadfilesize = 5000000;
    opts.blurlogs = 0;
    oldopt = OPT;
    OPT = &opts;
    oldcalls = TASKS_CALLS;
    TASKS_CALLS = tasks_doubles();
    {
      std::lock_guard<std::mutex> l(D().m);
      D().hold = false;
      D().inside = 0;
      D().upload_creates = 0;
      D().fail_upload_create_at = 0;
      D().transfer_result = 0;
      D().batch_result = 0;
      D().batch_types.clear();
      D().batch_counts.clear();
      D().prog_result = -1;
      D().prog_rate = 1000;
      D().dirty_calls = 0;
      D().dirty_result = 0;
      D().sleeps.clear();
      D().sleeps_after_calls.clear();
    }
    apr_thread_mutex_create(&mtx, APR_THREAD_MUTEX_DEFAULT, mp);
    apr_thread_cond_create(&cond, mp);
  }
  void TearDown() override {
    D().set_hold(false);
    if (t) tasks_stop(t);
    t = nullptr;
    TASKS_CALLS = oldcalls;
    TASKS_SLEEP = real_sleep();
    STATUS_SLEEP = apr_sleep;
    TASKS_NOW = apr_time_now;
    OPT = oldopt;
    LogFileTest::TearDown();
  }
  static void (*real_sleep())(apr_interval_time_t) {
    static void (*s)(apr_interval_time_t) = TASKS_SLEEP;
    return s;
  }
  int create(int su, int lu, int sd, int ld) {
    opts.numsmalluploadthreads = su;
    opts.numlargeuploadthreads = lu;
    opts.numsmalldownloadthreads = sd;
    opts.numlargedownloadthreads = ld;
    return tasks_create(&t, nullptr, nullptr, nullptr, &opts, cond, mtx, &flag, mp);
  }
  // Slot i filled as a queue row of the given size, label and digest.
  tasks_workslot_t *slot(int i, int64_t size, const std::string &label = "", const std::string &digest = "") {
    state_info_t in{};
    std::string l = label.empty() ? "file" + std::to_string(i) : label;
    std::string d = digest.empty() ? "abcdef0123456789" + std::to_string(i) : digest;
    SI_SET(&in, id, static_cast<int64_t>(i + 1));
    SI_SET(&in, size, size);
    SI_SET(&in, shortdigest, static_cast<int64_t>(1000 + i));
    SI_SET(&in, label, l.c_str());
    SI_SET(&in, digest, d.c_str());
    tasks_workslot_t *s = &t->slots[i];
    EXPECT_EQ(0, state_serialize_info(&s->info, &in, s->buf, sizeof s->buf));
    return s;
  }
};
