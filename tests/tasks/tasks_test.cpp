// The task engine: its threads and their status entries, the batches of the
// transfer threads, results, aborts, counters, speeds and limits, the
// monitor and the process-dirty thread. Transfers and round trips are
// doubles behind the engine's call table.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <set>

#include "tasks_support.h"

namespace {

using Tasks = TasksEngineTest;

static std::string entry_name(const tasks_prog_t &e) { return std::string(e.name, strnlen(e.name, sizeof e.name)); }

// ---- threads and their entries ----

struct LayoutCase {
  int su, lu, sd, ld;
};

TEST_F(Tasks, ThreadLayoutOverTheFourCounts) {
  const LayoutCase cases[] = {{2, 2, 2, 2}, {0, 2, 2, 3}, {21, 0, 0, 0}};
  for (const LayoutCase &c : cases) {
    SCOPED_TRACE(::testing::Message() << c.su << "," << c.lu << "," << c.sd << "," << c.ld);
    TASKS_SLEEP = tasks_recording_sleep;  // the download pause
    ASSERT_EQ(0, create(c.su, c.lu, c.sd, c.ld));
    memset(t->status->uploads, 0, sizeof t->status->uploads);
    memset(t->status->downloads, 0, sizeof t->status->downloads);
    int n = c.su + c.lu + c.sd + c.ld;
    ASSERT_EQ(n, t->threads->nelts);
    for (int j = 0; j < n; j++) {
      tasks_thread_param *p = APR_ARRAY_IDX(t->threads, j, tasks_thread_param *);
      EXPECT_EQ(j, p->threadno);
      EXPECT_EQ(j % TASKS_MAX_THREADS, p->slot);
      apr_queue_t *want = j < c.su                  ? t->upload_queue_s
                          : j < c.su + c.lu         ? t->upload_queue_l
                          : j < c.su + c.lu + c.sd  ? t->download_queue_s
                                                    : t->download_queue_l;
      EXPECT_EQ(want, p->queue) << "thread " << j;
      EXPECT_EQ(want == t->upload_queue_s || want == t->download_queue_s ? 90 : 1, p->batchmax);
    }
    ASSERT_NE(nullptr, t->upload_queue_s);  // a kind without threads still has its queue

    // One item per thread, each held in its transfer: every thread writes
    // its own entry.
    D().set_hold(true);
    const LayoutCase k = c;
    int queued = 0;
    auto feed = [&](apr_queue_t *q, int threads) {
      for (int i = 0; i < threads; i++) {
        ASSERT_EQ(APR_SUCCESS, apr_queue_push(q, slot(queued, 10)));
        queued++;
        ASSERT_TRUE(D().wait_inside(queued));
      }
    };
    feed(t->upload_queue_s, k.su);
    feed(t->upload_queue_l, k.lu);
    feed(t->download_queue_s, k.sd);
    feed(t->download_queue_l, k.ld);
    std::set<int> up, down;
    for (int i = 0; i < TASKS_MAX_THREADS; i++) {
      if (t->status->uploads[i].name[0]) up.insert(i);
      if (t->status->downloads[i].name[0]) down.insert(i);
    }
    std::set<int> wantup, wantdown;
    for (int j = 0; j < k.su + k.lu; j++) wantup.insert(j % TASKS_MAX_THREADS);
    for (int j = k.su + k.lu; j < n; j++) wantdown.insert(j % TASKS_MAX_THREADS);
    EXPECT_EQ(wantup, up);
    EXPECT_EQ(wantdown, down);
    if (k.su == 21) {
      EXPECT_EQ(0, APR_ARRAY_IDX(t->threads, 0, tasks_thread_param *)->slot);
      EXPECT_EQ(0, APR_ARRAY_IDX(t->threads, 20, tasks_thread_param *)->slot);
    }
    D().set_hold(false);
    for (int i = 0; i < queued; i++) ASSERT_NE(nullptr, tasks_test_pop(i < k.su + k.lu ? t->upload_done : t->download_done));
    tasks_stop(t);
    t = nullptr;
    TASKS_SLEEP = real_sleep();
  }
}

TEST_F(Tasks, FailedSpawnLeavesEarlierThreadsWorking) {
  D().fail_upload_create_at = 4;
  D().transfer_result = 0;
  EXPECT_EQ(1, create(0, 5, 0, 0));
  ASSERT_NE(nullptr, t);
  EXPECT_TRUE(logged("upload_create(&upload, tasks->defaults, tasks->state, curl, mtx, mp) failed"));
  ASSERT_EQ(3, t->threads->nelts);
  for (int i = 0; i < 3; i++) ASSERT_EQ(APR_SUCCESS, apr_queue_push(t->upload_queue_l, slot(i, 10)));
  for (int i = 0; i < 3; i++) EXPECT_NE(nullptr, tasks_test_pop(t->upload_done)) << i;
}

TEST_F(Tasks, SettingBitsThatAreSetChangesNothing) {
  ASSERT_EQ(0, create(0, 0, 0, 0));
  flag = RECON_LOCAL_CHANGE | RECON_REMOTE_CHANGES;
  EXPECT_EQ(0, tasks_set_reconflag(t, RECON_REMOTE_CHANGES));
  EXPECT_EQ(RECON_LOCAL_CHANGE | RECON_REMOTE_CHANGES, flag);
  EXPECT_EQ(0, tasks_set_reconflag(t, RECON_CONTINUE));
  EXPECT_EQ(RECON_LOCAL_CHANGE | RECON_REMOTE_CHANGES | RECON_CONTINUE, flag);
}

// ---- batches ----

class TasksBatch : public Tasks {
 protected:
  tasks_thread_param p{};
  apr_queue_t *q = nullptr;
  void SetUp() override {
    Tasks::SetUp();
    TASKS_SLEEP = tasks_recording_sleep;
    ASSERT_EQ(0, create(0, 0, 0, 0));
    ASSERT_EQ(APR_SUCCESS, apr_queue_create(&q, TASKS_QUEUE_S, mp));
    p.queue = q;
    p.tasks = t;
  }
  int short_waits() {
    std::lock_guard<std::mutex> l(D().m);
    int n = 0;
    for (auto &s : D().sleeps) n += s.second == 10000;
    return n;
  }
};

TEST_F(TasksBatch, SizesFollowCountAndByteBounds) {
  struct Case {
    const char *what;
    int batchmax, queued;
    int64_t size;
    std::vector<int> batches;
  } cases[] = {
      {"200 small items: 90 at most", 90, 200, 10, {90, 90, 20}},
      {"the item that passes 10,000,000 bytes is taken", 90, 7, 4000000, {3, 3, 1}},
      {"a large queue takes one", 1, 3, 10, {1, 1, 1}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    p.batchmax = c.batchmax;
    for (int i = 0; i < c.queued; i++) ASSERT_EQ(APR_SUCCESS, apr_queue_push(q, slot(i, c.size)));
    tasks_workslot_t *slots[TASKS_BATCH_MAX];
    std::vector<int> got;
    int64_t bytes = 0;
    while (apr_queue_size(q) > 0) {
      int n = 0;
      ASSERT_EQ(0, tasks_pop_from_workqueue(slots, &n, &bytes, &p, 10000000, mp));
      got.push_back(n);
      EXPECT_EQ(n * c.size, bytes);
    }
    EXPECT_EQ(c.batches, got);
  }
}

TEST_F(TasksBatch, OnlySmallQueuesWaitOnceForMore) {
  tasks_workslot_t *slots[TASKS_BATCH_MAX];
  int n = 0;
  int64_t bytes = 0;
  p.batchmax = 1;
  ASSERT_EQ(APR_SUCCESS, apr_queue_push(q, slot(0, 10)));
  ASSERT_EQ(0, tasks_pop_from_workqueue(slots, &n, &bytes, &p, 10000000, mp));
  EXPECT_EQ(1, n);
  EXPECT_EQ(0, short_waits());

  p.batchmax = 90;
  ASSERT_EQ(APR_SUCCESS, apr_queue_push(q, slot(1, 10)));
  ASSERT_EQ(0, tasks_pop_from_workqueue(slots, &n, &bytes, &p, 10000000, mp));
  EXPECT_EQ(1, n);
  EXPECT_EQ(1, short_waits());
  // Items that arrive during the wait join the batch.
  for (int i = 2; i < 5; i++) ASSERT_EQ(APR_SUCCESS, apr_queue_push(q, slot(i, 10)));
  ASSERT_EQ(0, tasks_pop_from_workqueue(slots, &n, &bytes, &p, 10000000, mp));
  EXPECT_EQ(3, n);
  EXPECT_EQ(1, short_waits());
}

TEST_F(Tasks, EveryDownloadBatchTakesASecond) {
  D().transfer_result = 0;
  ASSERT_EQ(0, create(0, 0, 1, 0));
  apr_time_t start = apr_time_now();
  ASSERT_EQ(APR_SUCCESS, apr_queue_push(t->download_queue_s, slot(0, 1)));
  ASSERT_NE(nullptr, tasks_test_pop(t->download_done));
  EXPECT_GE(apr_time_now() - start, apr_time_from_sec(1));
}

// ---- entries, results, aborts ----

TEST_F(Tasks, EntryShowsTheTransferAndClearsItsStampAfter) {
  ASSERT_EQ(0, create(1, 0, 0, 0));
  D().set_hold(true);
  D().transfer_result = 0;
  ASSERT_EQ(APR_SUCCESS, apr_queue_push(t->upload_queue_s, slot(0, 100, "photo.jpg", "0123456789abcdef0123")));
  ASSERT_TRUE(D().wait_inside(1));
  tasks_prog_t *e = &t->status->uploads[0];
  EXPECT_EQ("photo.jpg", entry_name(*e));
  EXPECT_STREQ("0123456789abcdef0123", e->digest);
  EXPECT_EQ(1000, e->shortdigest);
  EXPECT_NE(0, tasks_stamp_load(&e->stamp));
  EXPECT_EQ(50, e->bytesdone);
  EXPECT_EQ(50, e->bytesleft);

  // Another process reads the same entry.
  std::string out;
  ASSERT_EQ(0, test_run(test_probe() + " shm get uploads[0].name uploads[0].digest uploads[0].shortdigest", &out));
  EXPECT_EQ("uploads[0].name=photo.jpg\nuploads[0].digest=0123456789abcdef0123\nuploads[0].shortdigest=1000\n", out);
  D().set_hold(false);
  ASSERT_NE(nullptr, tasks_test_pop(t->upload_done));
  EXPECT_EQ(0, tasks_stamp_load(&e->stamp));

  // A batch.
  D().set_hold(true);
  ASSERT_EQ(APR_SUCCESS, apr_queue_push(t->upload_queue_s, slot(1, 100, "first.txt")));
  ASSERT_EQ(APR_SUCCESS, apr_queue_push(t->upload_queue_s, slot(2, 100, "second.txt")));
  ASSERT_TRUE(D().wait_inside(1));
  EXPECT_EQ("first.txt +", entry_name(*e));
  EXPECT_STREQ("deadbeefdeadbeef", e->digest);
  EXPECT_EQ(-1, e->shortdigest);
  EXPECT_NE(0, tasks_stamp_load(&e->stamp));
  ASSERT_EQ(0, test_run(test_probe() + " shm get uploads[0].name uploads[0].shortdigest", &out));
  EXPECT_EQ("uploads[0].name=first.txt +\nuploads[0].shortdigest=-1\n", out);
  D().set_hold(false);
  ASSERT_NE(nullptr, tasks_test_pop(t->upload_done));
  ASSERT_NE(nullptr, tasks_test_pop(t->upload_done));
  EXPECT_EQ(0, tasks_stamp_load(&e->stamp));
}

TEST_F(Tasks, AbortedOrFailedSingleUploads) {
  ASSERT_EQ(0, create(0, 1, 0, 0));
  tasks_prog_t *e = &t->status->uploads[0];
  D().transfer_result = 1;

  // Failure after the refill marked the upload pointless: finished.
  D().set_hold(true);
  ASSERT_EQ(APR_SUCCESS, apr_queue_push(t->upload_queue_l, slot(0, 100, "a.txt", "aaaa")));
  ASSERT_TRUE(D().wait_inside(1));
  TASKS_STORE(e->abort, 5);
  D().set_hold(false);
  EXPECT_EQ(&t->slots[0], tasks_test_pop(t->upload_done));
  EXPECT_TRUE(logged("upload of `a.txt` (aaaa) is not necessary (reason #5)"));

  // Plain failure: the fail queue.
  ASSERT_EQ(APR_SUCCESS, apr_queue_push(t->upload_queue_l, slot(1, 100, "b.txt", "bbbb")));
  EXPECT_EQ(&t->slots[1], tasks_test_pop(t->upload_fail));
  EXPECT_TRUE(logged("upload file `b.txt` (bbbb) failed"));
  EXPECT_EQ(0, TASKS_LOAD(e->abort));  // every batch starts with a zeroed entry
}

TEST_F(Tasks, CallbackStopsOnAbort) {
  ASSERT_EQ(0, create(0, 0, 0, 0));
  tasks_thread_param p{};
  p.tasks = t;
  p.status = t->status;
  p.defaults = &opts;
  p.bytes = &t->upload_bytes;
  p.slot = 3;
  EXPECT_EQ(0, tasks_upload_prog(&p, 10, 1, 100, 10));
  TASKS_STORE(t->status->uploads[3].abort, 2);
  EXPECT_EQ(1, tasks_upload_prog(&p, 10, 1, 100, 20));
  EXPECT_EQ(0, tasks_download_prog(&p, 100, 20, 10, 1));
  TASKS_STORE(t->status->downloads[3].abort, 3);
  EXPECT_EQ(1, tasks_download_prog(&p, 100, 30, 10, 1));
  EXPECT_TRUE(logged("prog->abort = 2"));
  // A copy: entry 3's 64-bit fields sit on 4-byte boundaries of the packed block.
  EXPECT_EQ(10, static_cast<int64_t>(t->status->uploads[3].bytesdone));  // the stopped call wrote nothing
}

TEST_F(Tasks, BatchRecordsCountOneByOne) {
  TASKS_SLEEP = tasks_recording_sleep;
  ASSERT_EQ(0, create(1, 0, 1, 0));
  D().batch_types = {1, 0, 2, 4};
  // A lone item goes the single-transfer way, so the items under test are
  // queued while a lead item holds the thread: they then make one batch,
  // whatever the machine's timing.
  auto one_batch = [&](apr_queue_t *queue, int lead, int first, int n) {
    D().set_hold(true);
    ASSERT_EQ(APR_SUCCESS, apr_queue_push(queue, slot(lead, 10)));
    ASSERT_TRUE(D().wait_inside(1));
    for (int i = first; i < first + n; i++) ASSERT_EQ(APR_SUCCESS, apr_queue_push(queue, slot(i, 10)));
    D().set_hold(false);
  };
  one_batch(t->upload_queue_s, 7, 0, 4);
  std::set<void *> done, fail;
  for (int i = 0; i < 3; i++) done.insert(tasks_test_pop(t->upload_done));
  for (int i = 0; i < 2; i++) fail.insert(tasks_test_pop(t->upload_fail));
  EXPECT_EQ((std::set<void *>{&t->slots[7], &t->slots[0], &t->slots[2]}), done);
  EXPECT_EQ((std::set<void *>{&t->slots[1], &t->slots[3]}), fail);

  // Downloads: an item counts as done when it got a path; a failed batch
  // fails every item.
  one_batch(t->download_queue_s, 8, 4, 3);
  done.clear();
  fail.clear();
  for (int i = 0; i < 3; i++) done.insert(tasks_test_pop(t->download_done));
  fail.insert(tasks_test_pop(t->download_fail));
  EXPECT_EQ((std::set<void *>{&t->slots[8], &t->slots[4], &t->slots[6]}), done);
  EXPECT_EQ((std::set<void *>{&t->slots[5]}), fail);
}

TEST_F(Tasks, ResultsWaitForRoomAndAreNeverDropped) {
  TASKS_SLEEP = tasks_recording_sleep;
  ASSERT_EQ(0, create(0, 1, 0, 0));
  D().transfer_result = 0;
  static int dummy;
  for (int i = 0; i < TASKS_QUEUE_RESULT; i++) ASSERT_EQ(APR_SUCCESS, apr_queue_push(t->upload_done, &dummy));
  ASSERT_EQ(APR_SUCCESS, apr_queue_push(t->upload_queue_l, slot(0, 10)));
  test_wait_for([&] { return count(log(), "apr_queue_trypush into 'done' queue (cur size 4024) failed") >= 3; }, 120);
  EXPECT_GE(count(log(), "apr_queue_trypush into 'done' queue (cur size 4024) failed"), 3u);
  {
    std::lock_guard<std::mutex> l(D().m);
    int seconds = 0;
    for (auto &s : D().sleeps) seconds += s.second == apr_time_from_sec(1);
    EXPECT_GE(seconds, 2);
  }
  ASSERT_EQ(&dummy, tasks_test_pop(t->upload_done));
  void *last = nullptr;
  for (int i = 0; i < TASKS_QUEUE_RESULT; i++) last = tasks_test_pop(t->upload_done);
  EXPECT_EQ(&t->slots[0], last);
}

// ---- counters, speed, limits ----

TEST_F(Tasks, ByteCounterCountsOnlyPlausibleGrowth) {
  ASSERT_EQ(0, create(0, 0, 0, 0));
  tasks_thread_param p{};
  p.tasks = t;
  p.status = t->status;
  p.defaults = &opts;
  p.bytes = &t->upload_bytes;
  const struct {
    double growth;
    uint32_t counted;
  } cases[] = {{1, 0}, {2, 2}, {4999999, 4999999}, {5000000, 0}, {-100, 0}};
  double done = 1000;
  for (auto &c : cases) {
    SCOPED_TRACE(c.growth);
    ASSERT_EQ(0, tasks_upload_prog(&p, 10, 1, 1e9, done));
    uint32_t before = __atomic_load_n(&t->upload_bytes, __ATOMIC_RELAXED);
    ASSERT_EQ(0, tasks_upload_prog(&p, 10, 1, 1e9, done + c.growth));
    EXPECT_EQ(c.counted, __atomic_load_n(&t->upload_bytes, __ATOMIC_RELAXED) - before);
    done += 10000000;
  }
}

TEST_F(Tasks, MonitorTakesTheTrueDifferenceOfAWrappedCounter) {
  ASSERT_EQ(0, create(0, 0, 0, 0));
  tasks_stop(t);  // the test plays the monitor
  static apr_time_t now;
  now = apr_time_from_sec(1000000);
  TASKS_NOW = [] { return now; };
  t->upload_bps = tasks_bps_ring_t{};
  tasks_monitor_t m;
  tasks_monitor_start(&m);
  m.lastup = 0xffffff00u;
  t->upload_bytes = 0x100;
  now += apr_time_from_sec(2);
  tasks_monitor_round(t, &m);
  ASSERT_EQ(1, t->upload_bps.count);
  EXPECT_DOUBLE_EQ(256.0, t->upload_bps.samples[0].bps);
  t = nullptr;
}

TEST_F(Tasks, SpeedLimitSlowsEveryCallback) {
  TASKS_SLEEP = tasks_recording_sleep;
  ASSERT_EQ(0, create(0, 0, 0, 0));
  tasks_status_t *st = t->status;
  tasks_thread_param p{};
  p.tasks = t;
  p.status = st;
  p.defaults = &opts;
  p.bytes = &t->upload_bytes;
  p.slot = 5;
  opts.uploadspeedkbps = 100;
  for (double rate : {60000.0, 40000.0}) {
    SCOPED_TRACE(rate);
    for (int i = 0; i < 2; i++) {
      snprintf(st->uploads[i].name, sizeof st->uploads[i].name, "busy%d", i);
      st->uploads[i].rate = rate;
      st->uploads[i].stamp = apr_time_now();
    }
    {
      std::lock_guard<std::mutex> l(D().m);
      D().sleeps.clear();
      D().sleeps_after_calls.clear();
    }
    for (int i = 0; i < 3; i++) ASSERT_EQ(0, tasks_upload_prog(&p, 10, 1, 1e6, 100.0 * i));
    std::vector<apr_interval_time_t> mine;
    {
      std::lock_guard<std::mutex> l(D().m);
      for (auto &s : D().sleeps)
        if (pthread_equal(s.first, pthread_self())) mine.push_back(s.second);
    }
    size_t want = rate > 50000 ? 3 : 0;
    ASSERT_EQ(want, mine.size());
    for (auto us : mine) EXPECT_EQ(apr_time_from_sec(1), us);
  }
  // Old stamps and empty names do not count.
  st->uploads[0].rate = st->uploads[1].rate = 60000;
  st->uploads[0].stamp = apr_time_now() - apr_time_from_sec(5);
  st->uploads[1].name[0] = '\0';
  EXPECT_EQ(0.0, tasks_cur_bps(st->uploads, apr_time_now()));
}

// The transfer code's throttle (0.5 s) and the engine's callback (1 s) hold
// a direction back on the one estimate of its rate: either both hold or
// neither does, whatever the monitor last published.
TEST_F(Tasks, BothHoldsReadOneEstimate) {
  TASKS_SLEEP = tasks_recording_sleep;
  STATUS_SLEEP = tasks_recording_sleep;
  ASSERT_EQ(0, create(0, 0, 0, 0));
  tasks_status_t *st = t->status;
  tasks_status_t *oldshm = SHM_STATUS;
  SHM_STATUS = st;
  tasks_thread_param p{};
  p.tasks = t;
  p.status = st;
  p.defaults = &opts;
  p.bytes = &t->upload_bytes;
  p.slot = 5;
  const struct {
    int32_t limit;
    double rate;       // of each of two busy entries
    double published;  // the monitor's smoothed rate, which neither reads
    bool holds;
  } cases[] = {{50, 30000, 0, true}, {50, 25000, 900000, false}, {60, 30000, 0, false}, {0, 90000, 900000, false}};
  for (auto &c : cases) {
    SCOPED_TRACE(::testing::Message() << c.limit << " " << c.rate << " " << c.published);
    opts.uploadspeedkbps = c.limit;
    TASKS_STORE(st->uptotals.bps, c.published);  // the monitor thread writes it too
    for (int i = 0; i < 2; i++) {
      snprintf(st->uploads[i].name, sizeof st->uploads[i].name, "busy%d", i);
      st->uploads[i].rate = c.rate;
      st->uploads[i].stamp = apr_time_now();
    }
    {
      std::lock_guard<std::mutex> l(D().m);
      D().sleeps.clear();
    }
    EXPECT_EQ(0, tasks_throttle_if_speed_too_fast(1));
    ASSERT_EQ(0, tasks_upload_prog(&p, 10, 1, 1e6, 100));
    std::vector<apr_interval_time_t> mine;
    {
      std::lock_guard<std::mutex> l(D().m);
      for (auto &s : D().sleeps)
        if (pthread_equal(s.first, pthread_self())) mine.push_back(s.second);
    }
    std::vector<apr_interval_time_t> want;
    if (c.holds) want = {500000, apr_time_from_sec(1)};
    EXPECT_EQ(want, mine);
  }
  // The throttle makes no store call: a thousand of them with no
  // configuration at all, each quiet (a store call would fail and say so)
  // and unslept.
  opts.downloadspeedkbps = 10;
  snprintf(st->downloads[0].name, sizeof st->downloads[0].name, "slow");
  st->downloads[0].rate = 1000;
  st->downloads[0].stamp = apr_time_now();
  unsetenv("ZELVO_CONF_DIR");
  {
    std::lock_guard<std::mutex> l(D().m);
    D().sleeps.clear();
  }
  const std::string before = log();
  for (int i = 0; i < 1000; i++) ASSERT_EQ(0, tasks_throttle_if_speed_too_fast(2));
  EXPECT_EQ(before, log());
  {
    // The engine's own threads may sleep meanwhile; only this thread's count.
    std::lock_guard<std::mutex> l(D().m);
    for (auto &s : D().sleeps) EXPECT_FALSE(pthread_equal(s.first, pthread_self())) << s.second;
  }
  SHM_STATUS = oldshm;
}

struct BpsCase {
  const char *what;
  std::vector<std::pair<double, int>> samples;  // bps, age in seconds; newest first
  double want;
};

TEST(TasksBps, WeightedMeanOfRecentSamples) {
  static apr_time_t now;
  now = apr_time_from_sec(2000000);
  TASKS_NOW = [] { return now; };
  const BpsCase cases[] = {
      {"0, 0, 100: raised to the floor", {{0, 0}, {0, 1}, {100, 2}}, 25000},
      {"five newest zeros", {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {0, 4}, {90000, 5}, {90000, 6}}, 0},
      {"newest positive before five zeros counts alone",
       {{60000, 0}, {0, 1}, {0, 2}, {0, 3}, {0, 4}, {0, 5}, {90000, 6}},
       60000},
      {"all 120 s old", {{90000, 120}, {90000, 121}}, 0},
      {"weights 30 and 29", {{30000, 0}, {59000, 1}}, (30000.0 * 30 + 59000.0 * 29) / 59},
      {"empty ring", {}, 0},
  };
  for (const BpsCase &c : cases) {
    SCOPED_TRACE(c.what);
    tasks_bps_ring_t ring{};
    int n = static_cast<int>(c.samples.size());
    for (int i = 0; i < n; i++) {
      auto &s = c.samples[n - 1 - i];  // oldest first into the ring
      ring.samples[i % TASKS_BPS_SAMPLES] = {now - apr_time_from_sec(s.second), s.first};
      ring.count++;
    }
    EXPECT_NEAR(c.want, tasks_max_bps(nullptr, &ring), 1e-6);
  }
  TASKS_NOW = apr_time_now;
}

TEST(TasksBps, RecordingStopsAfterFiveZeros) {
  tasks_bps_ring_t ring{};
  EXPECT_EQ(0, tasks_record_bps(500, &ring));
  for (int i = 0; i < 8; i++) EXPECT_EQ(0, tasks_record_bps(0, &ring));
  EXPECT_EQ(6, ring.count);
  EXPECT_EQ(0, last_bps_recordings_are_nonzero(&ring, 5));
  EXPECT_EQ(1, last_bps_recordings_are_nonzero(&ring, 6));
  tasks_record_bps(-3, &ring);
  EXPECT_EQ(6, ring.count);
  tasks_record_bps(1, &ring);
  EXPECT_EQ(7, ring.count);
  EXPECT_EQ(1, ring.samples[6].bps);
}

// ---- monitor ----

TEST_F(Tasks, MonitorPublishesQueueSizesAndCpuUse) {
  ASSERT_EQ(0, create(0, 0, 0, 0));
  for (int i = 0; i < 3; i++) ASSERT_EQ(APR_SUCCESS, apr_queue_push(t->upload_queue_s, slot(i, 1)));
  ASSERT_EQ(APR_SUCCESS, apr_queue_push(t->upload_queue_l, slot(3, 1)));
  for (int i = 4; i < 6; i++) ASSERT_EQ(APR_SUCCESS, apr_queue_push(t->download_queue_s, slot(i, 1)));
  // One spinner per core, so that a machine busy with other work still
  // gives the process more than half a core. Readings count from 1.2 s on:
  // by then a round ran after the pushes above, and the round whose second
  // lay wholly within the spinning has been published (the monitor's first
  // round, at its start, measures an interval of almost nothing). The
  // spinners stop once a round has shown it.
  std::atomic<bool> spin{true};
  std::vector<std::thread> spinners;
  unsigned n = std::max(3u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < n; i++)
    spinners.emplace_back([&] {
      volatile uint64_t x = 0;
      while (spin.load(std::memory_order_relaxed)) x = x + 1;
    });
  double maxcpu = 0;
  apr_time_t from = apr_time_now() + apr_time_from_msec(1200), end = from + apr_time_from_sec(10);
  while (apr_time_now() < end && maxcpu <= 50) {
    apr_sleep(100000);
    if (apr_time_now() < from) continue;
    double c = TASKS_LOAD(t->status->cpupercent);
    if (c > maxcpu) maxcpu = c;
  }
  spin = false;
  for (auto &th : spinners) th.join();
  tasks_status_t *st = t->status;
  // A round that read the queues while the pushes above were still going
  // shows part of them; the next round shows them all, late on a busy machine.
  test_wait_for([&] {
    return TASKS_LOAD(st->upqueuesize_s) == 3 && TASKS_LOAD(st->upqueuesize_l) == 1 &&
           TASKS_LOAD(st->downqueuesize_s) == 2;
  }, 10);
  EXPECT_EQ(3, TASKS_LOAD(st->upqueuesize_s));
  EXPECT_EQ(1, TASKS_LOAD(st->upqueuesize_l));
  EXPECT_EQ(2, TASKS_LOAD(st->downqueuesize_s));
  EXPECT_EQ(0, TASKS_LOAD(st->downqueuesize_l));
  EXPECT_EQ(0, st->upqueuesize_m);
  EXPECT_EQ(0, st->downqueuesize_m);
  EXPECT_GT(maxcpu, 50);
}

// ---- process-dirty ----

TEST_F(Tasks, WakeupsDuringARoundTripCoalesce) {
  ASSERT_EQ(0, create(0, 0, 0, 0));
  D().set_hold(true);
  tasks_process_dirty_wakeup(t);
  ASSERT_TRUE(D().wait_inside(1));
  EXPECT_EQ(0x20, flag & 0x20);
  {
    // msg1 during the page; the stamp is set once items arrive.
    EXPECT_EQ(std::string("3/10"), std::string(t->status->indexdirty.msg1));
    EXPECT_NE(0, tasks_stamp_load(&t->status->indexdirty.stamp));
  }
  tasks_process_dirty_wakeup(t);
  tasks_process_dirty_wakeup(t);
  D().set_hold(false);
  apr_time_t released = apr_time_now();
  // The second round, then the rest of 3.5 s in which no third may come.
  EXPECT_TRUE(test_wait_for([&] {
    std::lock_guard<std::mutex> l(D().m);
    return D().dirty_calls >= 2 && tasks_stamp_load(&t->status->indexdirty.stamp) == 0;
  }, 120));
  apr_time_t left = released + apr_time_from_msec(3500) - apr_time_now();
  if (left > 0) apr_sleep(left);
  std::lock_guard<std::mutex> l(D().m);
  EXPECT_EQ(2, D().dirty_calls);
  EXPECT_EQ(0, tasks_stamp_load(&t->status->indexdirty.stamp));
}

TEST_F(Tasks, PageBitWakesNoWaiter) {
  ASSERT_EQ(0, create(0, 0, 0, 0));
  ASSERT_EQ(APR_SUCCESS, apr_thread_mutex_lock(mtx));
  tasks_process_dirty_wakeup(t);
  // The batch callback takes the mutex only while this wait releases it.
  apr_time_t start = apr_time_now();
  apr_status_t st = apr_thread_cond_timedwait(cond, mtx, apr_time_from_sec(5));
  int seen = flag;
  ASSERT_EQ(APR_SUCCESS, apr_thread_mutex_unlock(mtx));
  EXPECT_TRUE(APR_STATUS_IS_TIMEUP(st));
  EXPECT_GE(apr_time_now() - start, apr_time_from_msec(4900));
  EXPECT_EQ(RECON_REMOTE_CHANGES, seen);
}

TEST_F(Tasks, FailingRoundTripsBackOff) {
  TASKS_SLEEP = tasks_recording_sleep;
  D().dirty_result = 1;
  ASSERT_EQ(0, create(0, 0, 0, 0));
  tasks_process_dirty_wakeup(t);
  test_wait_for([] {
    std::lock_guard<std::mutex> l(D().m);
    return D().dirty_calls >= 16;
  }, 120);
  tasks_stop(t);
  t = nullptr;
  std::vector<int> secs;
  {
    std::lock_guard<std::mutex> l(D().m);
    for (size_t i = 0; i < D().sleeps.size(); i++)
      if (pthread_equal(D().sleeps[i].first, D().dirty_thread) && D().sleeps_after_calls[i] > 0)
        secs.push_back(static_cast<int>(D().sleeps[i].second / 1000000));
  }
  ASSERT_GE(secs.size(), 15u);
  EXPECT_EQ(2, secs[0]);
  EXPECT_EQ(3, secs[1]);
  EXPECT_EQ(4, secs[2]);
  EXPECT_EQ(15, secs[13]);
  EXPECT_EQ(1, secs[14]);
}

// ---- naps and the stop ----

// A thread of the test napping on an engine; when the nap returned.
struct Napper {
  tasks_t *t;
  apr_interval_time_t usec;
  std::atomic<apr_time_t> ended{0};
  apr_thread_t *thread = nullptr;
  void start(apr_pool_t *mp) {
    ASSERT_EQ(APR_SUCCESS, apr_thread_create(&thread, nullptr,
                                             [](apr_thread_t *, void *d) -> void * {
                                               auto *n = static_cast<Napper *>(d);
                                               tasks_nap(n->t, n->usec);
                                               n->ended = apr_time_now();
                                               return nullptr;
                                             },
                                             this, mp));
  }
  void join() {
    apr_status_t st;
    apr_thread_join(&st, thread);
  }
};

TEST_F(Tasks, StopEndsEveryNapAtOnce) {
  // The engine's own threads nap between rounds of 1 s to 3 min (the
  // backfill thread): the stop wakes them, and a test thread's minute-long
  // nap, instead of waiting for their rounds to end.
  ASSERT_EQ(0, create(1, 1, 1, 1));
  Napper n{t, apr_time_from_sec(60)};
  n.start(mp);
  // Both asleep by now, or about to be: either way the stop must end them.
  apr_sleep(apr_time_from_msec(200));
  EXPECT_EQ(0, n.ended.load()) << "a minute's nap returned early";
  const apr_time_t stopped = apr_time_now();
  tasks_stop(t);
  const apr_time_t took = apr_time_now() - stopped;
  n.join();
  // Generous for a loaded machine; a missed wake-up costs the whole round.
  EXPECT_LT(took, apr_time_from_sec(5));
  EXPECT_LT(n.ended.load() - stopped, apr_time_from_sec(5));
  // A nap on a stopped engine returns at once.
  const apr_time_t before = apr_time_now();
  tasks_nap(t, apr_time_from_sec(60));
  EXPECT_LT(apr_time_now() - before, apr_time_from_sec(5));
  t = nullptr;
}

TEST_F(Tasks, NapLastsItsTimeWhileAnotherEngineStops) {
  // The stop wakes the naps of every engine; those of an engine that goes
  // on sleep the rest of their time.
  ASSERT_EQ(0, create(0, 0, 0, 0));
  tasks_t *other = nullptr;
  ASSERT_EQ(0, tasks_create(&other, nullptr, nullptr, nullptr, &opts, cond, mtx, &flag, mp));
  const apr_interval_time_t nap = apr_time_from_msec(1500);
  Napper n{t, nap};
  const apr_time_t start = apr_time_now();
  n.start(mp);
  apr_sleep(apr_time_from_msec(200));
  tasks_stop(other);
  n.join();
  EXPECT_GE(n.ended.load() - start, nap);
  EXPECT_EQ(0, tasks_stopping(t));
}

// ---- lists and ring ----

TEST(TasksList, LinesAreWholeOrLeftOut) {
  char list[TASKS_LIST_SIZE] = {};
  EXPECT_EQ(0, tasks_list_append(list, sizeof list, DELAYED_UPLOAD_STALLED, 0, "a/b.txt"));
  EXPECT_EQ(0, tasks_list_append(list, sizeof list, DELAYED_REMOTE_INUSE, 77, "c"));
  EXPECT_STREQ("30#a/b.txt\n31:77#c\n", list);
  std::string longpath(2030, 'x');
  EXPECT_EQ(1, tasks_list_append(list, sizeof list, DELAYED_UPLOAD_STALLED, 0, longpath.c_str()));
  EXPECT_STREQ("30#a/b.txt\n31:77#c\n", list);
  // Filling: whole lines only, the rest zero.
  char full[TASKS_LIST_SIZE] = {};
  std::string p(97, 'p');
  int n = 0;
  while (tasks_list_append(full, sizeof full, 30, 0, p.c_str()) == 0) n++;
  EXPECT_EQ(20, n);  // 20 lines of 101 bytes
  EXPECT_EQ(2020u, strlen(full));
  for (size_t i = 2020; i < sizeof full; i++) ASSERT_EQ(0, full[i]);
}

TEST(TasksRecent, RingWrapsAndCutsPaths) {
  tasks_status_t st{};
  for (int i = 0; i < 12; i++) tasks_recent_add(&st, ("f" + std::to_string(i)).c_str(), i + 1);
  EXPECT_STREQ("f11", st.recent[0].path);
  EXPECT_EQ(12, static_cast<int64_t>(st.recent[0].time));  // a copy: the field is not 8-byte aligned
  EXPECT_STREQ("f1", st.recent[1].path);
  EXPECT_EQ(1, st.recentnext);
  std::string longpath(3000, 'y');
  tasks_recent_add(&st, longpath.c_str(), 5);
  EXPECT_EQ(1023u, strlen(st.recent[1].path));
  EXPECT_EQ(2, st.recentnext);
}

}  // namespace

namespace {

// A sync loop's worth of traffic: eight transfer threads over doubles, and
// this thread pushing slots and draining the result queues, until every
// slot came back once per round.
TEST_F(Tasks, EightThreadsAndALoopHandSlotsOver) {
  TASKS_SLEEP = tasks_recording_sleep;
  ASSERT_EQ(0, create(2, 2, 2, 2));
  apr_queue_t *in[] = {t->upload_queue_s, t->upload_queue_l, t->download_queue_s, t->download_queue_l};
  apr_queue_t *out[] = {t->upload_done, t->upload_fail, t->download_done, t->download_fail};
  const int per = 12;
  for (int round = 0; round < 3; round++) {
    int pushed = 0, back = 0;
    for (int q = 0; q < 4; q++)
      for (int i = 0; i < per; i++) {
        int n = q * per + i;
        ASSERT_EQ(APR_SUCCESS, apr_queue_push(in[q], slot(n, 10 + n)));
        pushed++;
        void *v = nullptr;
        for (apr_queue_t *o : out)
          while (apr_queue_trypop(o, &v) == APR_SUCCESS) back++;
      }
    for (apr_time_t end = apr_time_now() + apr_time_from_sec(120); apr_time_now() < end && back < pushed;) {
      void *v = nullptr;
      for (apr_queue_t *o : out)
        while (apr_queue_trypop(o, &v) == APR_SUCCESS) back++;
      apr_sleep(500);
    }
    ASSERT_EQ(pushed, back) << "round " << round;
  }
}

TEST(TasksHelgrind, ThreadsCleanUnderHelgrind) {
#ifdef ZELVO_SANITIZED
  GTEST_SKIP() << "valgrind does not run sanitizer builds";
#endif
  if (getenv("ZELVO_UNDER_VALGRIND")) GTEST_SKIP() << "already under valgrind";
  if (test_run("command -v valgrind >/dev/null 2>&1") != 0) GTEST_SKIP() << "valgrind is not installed";
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  std::string out;
  int rc = test_run(std::string("ZELVO_UNDER_VALGRIND=1 valgrind --tool=helgrind --error-exitcode=9 --suppressions='") +
                        ZELVO_SOURCE_DIR + "/tests/support/helgrind-tasks.supp' '" + self +
                        "' --gtest_filter=Tasks.EightThreadsAndALoopHandSlotsOver 2>&1",
                    &out);
  EXPECT_EQ(0, rc) << out.substr(out.size() > 6000 ? out.size() - 6000 : 0);
  EXPECT_NE(std::string::npos, out.find("ERROR SUMMARY: 0 errors"));
}

}  // namespace
