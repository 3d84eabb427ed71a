// The refills over a real state.db: queueing into slots by size, the
// scheduling marks, slot exhaustion, drains of the result queues, the alarm
// pause, the stalled lists, abort codes and totals. The engine runs without
// transfer threads, so slots stay where the refill puts them.
#include <cjson/cJSON.h>

#include <set>

#include "state/state_queues.h"
#include "statehandle.h"
#include "tasks_support.h"
#include "transfer/download.h"

namespace {

// Local tree: 1 docs/ with files added per test; each file's short digest is
// 0x10000 + its id.
class TasksQueue : public StateHandleTest {
 protected:
  TasksQueue() : StateHandleTest("zelvo-tasksqueuetest") {}
  tasks_t *t = nullptr;
  apr_thread_mutex_t *mtx = nullptr;
  apr_thread_cond_t *cond = nullptr;
  int flag = 0;
  tasks_calls_t oldcalls{};
  void (*oldsleep)(apr_interval_time_t) = nullptr;
  int64_t next_id = 100;

  void SetUp() override {
    StateHandleTest::SetUp();
    oldsleep = TASKS_SLEEP;
    oldcalls = TASKS_CALLS;
    TASKS_CALLS = tasks_doubles();
    TASKS_CALLS.cache_locate_upload = [](cache_t *, put_file_t **p, int64_t, apr_pool_t *) {
      *p = nullptr;
      return 0;
    };
    TASKS_CALLS.cache_locate = [](cache_t *, const char **p, int32_t *c, const char *, apr_pool_t *) {
      *p = nullptr;
      *c = 0;
      return 0;
    };
    TASKS_CALLS.cache_move_restored_files = [](cache_t *, apr_array_header_t **a, apr_pool_t *mp) {
      *a = apr_array_make(mp, 1, sizeof(state_info_t *));
      return 0;
    };
    {
      std::lock_guard<std::mutex> l(D().m);
      D().sleeps.clear();
      D().sleeps_after_calls.clear();
    }
    TASKS_SLEEP = tasks_recording_sleep;
    opts.blurlogs = 0;
    opts.largeuploadfilesize = 5000000;
    opts.largedownloadfilesize = 5000000;
    create(60);
    exec("INSERT INTO labels (labelid, label) VALUES (1, 'docs')");
    rows("localpaths", "id pid filetype labelid", {{1, 0, 2, 1}});
    apr_thread_mutex_create(&mtx, APR_THREAD_MUTEX_DEFAULT, mp);
    apr_thread_cond_create(&cond, mp);
    ASSERT_EQ(0, tasks_create(&t, s, nullptr, nullptr, &opts, cond, mtx, &flag, mp));
  }
  void TearDown() override {
    if (t) tasks_stop(t);
    TASKS_CALLS = oldcalls;
    TASKS_SLEEP = oldsleep;
    StateHandleTest::TearDown();
  }
  // A local file docs/f<id> of size with its upload queue row.
  int64_t upfile(int64_t size, int64_t pausedcount = 0) {
    int64_t id = next_id++;
    std::string ids = std::to_string(id);
    exec("INSERT INTO labels (labelid, label) VALUES (" + ids + ", 'f" + ids + "')");
    exec("INSERT INTO localpaths (id, pid, filetype, labelid, size, shortdigest) VALUES (" + ids + ", 1, 1, " + ids +
         ", " + std::to_string(size) + ", " + std::to_string(65536 + id) + ")");
    exec("INSERT INTO upqueue (shortdigest, id, size, pausedcount) VALUES (" + std::to_string(65536 + id) + ", " + ids +
         ", " + std::to_string(size) + ", " + std::to_string(pausedcount) + ")");
    return id;
  }
  std::string upstate(int64_t id) {
    return query("SELECT queuestatus || '|' || pausedcount FROM upqueue WHERE id = " + std::to_string(id));
  }
  std::vector<tasks_workslot_t *> drain(apr_queue_t *q) {
    std::vector<tasks_workslot_t *> out;
    void *v = nullptr;
    while (apr_queue_trypop(q, &v) == APR_SUCCESS) out.push_back(static_cast<tasks_workslot_t *>(v));
    return out;
  }
};

TEST_F(TasksQueue, RowsGoToSlotsBySizeAndAreScheduled) {
  int64_t a = upfile(10), b = upfile(5000000), c = upfile(60000000);
  ASSERT_EQ(0, tasks_refill_upload_queues(t, mp));
  EXPECT_EQ("1|1", upstate(a));
  EXPECT_EQ("1|1", upstate(b));
  EXPECT_EQ("1|1", upstate(c));
  auto small = drain(t->upload_queue_s), large = drain(t->upload_queue_l);
  ASSERT_EQ(1u, small.size());
  ASSERT_EQ(2u, large.size());
  EXPECT_EQ(a, small[0]->info.id);
  EXPECT_STREQ(("docs/f" + std::to_string(a)).c_str(), small[0]->info.fullpath);
  EXPECT_EQ(&t->slots[0], small[0]);  // the lowest free slot
  std::set<int64_t> ids = {large[0]->info.id, large[1]->info.id};
  EXPECT_EQ((std::set<int64_t>{b, c}), ids);
  EXPECT_EQ(3, t->status->uptotals.filerem);
  EXPECT_EQ(65000010, t->status->uptotals.bytesrem);
  EXPECT_EQ(3, t->status->uptotals.filespeak);
}

TEST_F(TasksQueue, SlotExhaustionSchedulesWhatWasPushed) {
  t->numslots = 10;
  std::vector<int64_t> ids;
  for (int i = 0; i < 15; i++) ids.push_back(upfile(10));
  EXPECT_EQ(1, tasks_refill_upload_queues(t, mp));
  EXPECT_TRUE(logged("no free slot available"));
  EXPECT_EQ("10", query("SELECT COUNT(*) FROM upqueue WHERE queuestatus = 1"));
  EXPECT_EQ(1, tasks_refill_upload_queues(t, mp));
  auto queued = drain(t->upload_queue_s);
  EXPECT_EQ(10u, queued.size());
  std::set<int64_t> qids;
  for (auto *slot : queued) qids.insert(slot->info.queueid);
  EXPECT_EQ(10u, qids.size());  // no row got two slots
}

TEST_F(TasksQueue, DrainsApplyResultsAndFreeSlots) {
  int64_t a = upfile(10), b = upfile(10);
  ASSERT_EQ(0, tasks_refill_upload_queues(t, mp));
  auto queued = drain(t->upload_queue_s);
  ASSERT_EQ(2u, queued.size());
  EXPECT_EQ("1|1", upstate(b));
  exec("UPDATE upqueue SET pausedcount = 3 WHERE id = " + std::to_string(b));
  for (auto *slot : queued) ASSERT_EQ(APR_SUCCESS, apr_queue_push(slot->info.id == a ? t->upload_done : t->upload_fail, slot));
  ASSERT_EQ(0, tasks_clear_successful_uploads(t, mp));
  ASSERT_EQ(0, tasks_retry_failed_uploads(t, mp));
  EXPECT_EQ("", upstate(a));
  EXPECT_EQ("0|3", upstate(b));
  for (auto *slot : queued) EXPECT_EQ(0, slot->info.id);
  // b was tried three times: it is stalled.
  EXPECT_EQ("30#docs/f" + std::to_string(b) + "\n", std::string(t->status->upstalled));
}

TEST_F(TasksQueue, DownloadDrainStopsWhenTheCacheMoveFails) {
  TASKS_CALLS.cache_move_restored_files = [](cache_t *, apr_array_header_t **, apr_pool_t *) { return 1; };
  t->calls.cache_move_restored_files = TASKS_CALLS.cache_move_restored_files;
  ASSERT_EQ(APR_SUCCESS, apr_queue_push(t->download_done, &t->slots[0]));
  t->slots[0].info.id = 7;
  EXPECT_EQ(1, tasks_clear_successful_downloads(t, mp));
  EXPECT_EQ(1u, apr_queue_size(t->download_done));
  EXPECT_EQ(7, t->slots[0].info.id);
}

TEST_F(TasksQueue, AlarmPausesOnlyWithPendingRows) {
  t->status->upalarm = 45;
  ASSERT_EQ(0, tasks_refill_upload_queues(t, mp));
  EXPECT_FALSE(logged("upload alarm is raised"));
  upfile(10);
  ASSERT_EQ(0, tasks_refill_upload_queues(t, mp));
  EXPECT_TRUE(logged("upload alarm is raised (45), sleeping 30s"));
  std::lock_guard<std::mutex> l(D().m);
  int n = 0;
  for (size_t i = 0; i < D().sleeps.size(); i++)
    if (pthread_equal(D().sleeps[i].first, pthread_self())) n += D().sleeps[i].second == apr_time_from_sec(30);
  EXPECT_EQ(1, n);
}

TEST_F(TasksQueue, FullQueuesStopUploadsAndSkipLargeDownloads) {
  static int dummy;
  for (int i = 0; i < TASKS_QUEUE_L; i++) ASSERT_EQ(APR_SUCCESS, apr_queue_push(t->upload_queue_l, &dummy));
  int64_t big = upfile(6000000), small = upfile(10);
  ASSERT_EQ(0, tasks_refill_upload_queues(t, mp));
  // Rows come small first: the small one is queued, then the large one stops the pass.
  EXPECT_EQ("1|1", upstate(small));
  EXPECT_EQ("0|0", upstate(big));
}

TEST_F(TasksQueue, StalledListKeepsWholeLines) {
  std::vector<state_info_t> infos(5);
  apr_array_header_t *arr = apr_array_make(mp, 5, sizeof(state_info_t *));
  std::string p(600, 'p');
  for (auto &i : infos) {
    i = state_info_t{};
    SI_SET(&i, fullpath, p.c_str());
    APR_ARRAY_PUSH(arr, state_info_t *) = &i;
  }
  char buf[TASKS_LIST_SIZE];
  EXPECT_EQ(0, tasks_concat_fullpaths(buf, sizeof buf, arr, "30#", mp));
  EXPECT_EQ(3u * 604, strlen(buf));
  EXPECT_LE(strlen(buf), 2044u);
  for (size_t i = strlen(buf); i < sizeof buf; i++) ASSERT_EQ(0, buf[i]);
  EXPECT_EQ(0, tasks_concat_fullpaths(buf, sizeof buf, nullptr, "30#", mp));
  EXPECT_STREQ("", buf);
}

TEST_F(TasksQueue, BusyUploadsAreMarkedAndNeverUnmarked) {
  int64_t a = upfile(10);
  tasks_prog_t *e = &t->status->uploads[2];
  e->stamp = apr_time_now();
  e->shortdigest = 65536 + a;
  e->bytesdone = 4;
  ASSERT_EQ(0, tasks_refill_upload_queues(t, mp));
  EXPECT_EQ(0, e->abort);  // the local row has the content
  EXPECT_EQ(6, t->status->uptotals.bytesrem);
  exec("INSERT INTO remotepaths (id, pid, filetype, labelid, active, shortdigest) VALUES (50, 0, 1, 1, 1, " +
       std::to_string(65536 + a) + ")");
  ASSERT_EQ(0, tasks_refill_upload_queues(t, mp));
  EXPECT_EQ(5, e->abort);
  exec("DELETE FROM localpaths WHERE id = " + std::to_string(a));
  ASSERT_EQ(0, tasks_refill_upload_queues(t, mp));
  EXPECT_EQ(4, e->abort);  // no local row wins over the remote one
  exec("INSERT INTO localpaths (id, pid, filetype, labelid, size, shortdigest) VALUES (" + std::to_string(a) +
       ", 1, 1, " + std::to_string(a) + ", 10, " + std::to_string(65536 + a) + ")");
  exec("DELETE FROM remotepaths WHERE id = 50");
  ASSERT_EQ(0, tasks_refill_upload_queues(t, mp));
  EXPECT_EQ(4, e->abort);  // never cleared
  // A batch entry is never marked.
  tasks_prog_t *b = &t->status->uploads[3];
  b->stamp = apr_time_now();
  b->shortdigest = -1;
  exec("DELETE FROM localpaths WHERE id = " + std::to_string(a));
  ASSERT_EQ(0, tasks_refill_upload_queues(t, mp));
  EXPECT_EQ(0, b->abort);
}

}  // namespace

namespace {

TEST_F(TasksQueue, PutSlotsHoldAtMostTheSendLimit) {
  opts.putsendlimit = 3;
  for (int i = 0; i < 7; i++) {
    tasks_putslot_t *slot = nullptr;
    ASSERT_EQ(0, tasks_putslot_for_item(t, &slot));
    cJSON_AddItemToArray(slot->js, cJSON_CreateNumber(i));
    slot->num++;
  }
  ASSERT_EQ(3, t->putslots->nelts);
  EXPECT_EQ(3, APR_ARRAY_IDX(t->putslots, 0, tasks_putslot_t).num);
  EXPECT_EQ(1, APR_ARRAY_IDX(t->putslots, 2, tasks_putslot_t).num);
  EXPECT_EQ(7, tasks_num_pending(t));
  tasks_putprog_t pp{};
  EXPECT_EQ(0, tasks_put_prog(&pp, 10.9, 3.2, 1e10, 5e9));
  // Copies: the record is packed, its 64-bit fields need not be aligned.
  EXPECT_EQ(10, static_cast<int64_t>(pp.itemstotal));
  EXPECT_EQ(3, static_cast<int64_t>(pp.itemsdone));
  EXPECT_EQ(10000000000, static_cast<int64_t>(pp.bytestotal));
  EXPECT_EQ(0, tasks_reset(t, mp));
  EXPECT_EQ(0, t->putslots->nelts);
  EXPECT_EQ(0, tasks_num_pending(t));
}

// Download entries: the content in the cache, a local row with it, no
// remote row; then the bytes still to come and the totals.
TEST_F(TasksQueue, BusyDownloadsAreMarkedInOrder) {
  static bool incache;
  incache = true;
  t->calls.cache_locate = [](cache_t *, const char **p, int32_t *c, const char *digest, apr_pool_t *) {
    *p = incache && strcmp(digest, "d1") == 0 ? "trash/d1" : nullptr;
    *c = *p ? 1 : 0;
    return 0;
  };
  exec("INSERT INTO labels (labelid, label) VALUES (2, 'r')");
  exec("INSERT INTO remotepaths (id, pid, filetype, labelid, active, size, shortdigest) VALUES (60, 0, 1, 2, 1, 100, 701)");
  exec("INSERT INTO downqueue (shortdigest, id, size, queuestatus) VALUES (701, 60, 100, 1)");
  tasks_prog_t *e = &t->status->downloads[4];
  e->stamp = apr_time_now();
  e->shortdigest = 701;
  strcpy(e->digest, "d1");
  e->bytesdone = 250;  // more than the queue holds: published as 0
  ASSERT_EQ(0, tasks_refill_download_queues(t, mp));
  EXPECT_EQ(1, e->abort);
  EXPECT_EQ(0, t->status->downtotals.bytesrem);
  EXPECT_EQ(0, t->status->downtotals.bytespeak);
  EXPECT_EQ(1, t->status->downtotals.filerem);

  e->abort = 0;
  incache = false;
  exec("INSERT INTO localpaths (id, pid, filetype, labelid, size, shortdigest) VALUES (70, 1, 1, 2, 100, 701)");
  ASSERT_EQ(0, tasks_refill_download_queues(t, mp));
  EXPECT_EQ(2, e->abort);

  e->abort = 0;
  exec("DELETE FROM localpaths WHERE id = 70");
  exec("DELETE FROM remotepaths WHERE id = 60");
  ASSERT_EQ(0, tasks_refill_download_queues(t, mp));
  EXPECT_EQ(3, e->abort);
}

}  // namespace

namespace {

// A remote file r<id> of size with its download queue row.
class TasksQueueDown : public TasksQueue {
 protected:
  int64_t downfile(int64_t size) {
    int64_t id = next_id++;
    std::string ids = std::to_string(id);
    exec("INSERT INTO labels (labelid, label) VALUES (" + ids + ", 'r" + ids + "')");
    exec("INSERT INTO remotepaths (id, pid, filetype, labelid, active, size, shortdigest) VALUES (" + ids + ", 0, 1, " +
         ids + ", 1, " + std::to_string(size) + ", " + std::to_string(131072 + id) + ")");
    exec("INSERT INTO downqueue (shortdigest, id, size) VALUES (" + std::to_string(131072 + id) + ", " + ids + ", " +
         std::to_string(size) + ")");
    return id;
  }
  std::string downstate(int64_t id) {
    return query("SELECT queuestatus || '|' || pausedcount FROM downqueue WHERE id = " + std::to_string(id));
  }
  // Fills a worker queue with n entries that are no slots of the pool.
  static void fill(apr_queue_t *q, int n) {
    static int dummy;
    for (int i = 0; i < n; i++) ASSERT_EQ(APR_SUCCESS, apr_queue_push(q, &dummy));
  }
};

// Enough queued in both worker queues of a direction: the pass publishes the
// totals but fetches nothing.
TEST_F(TasksQueueDown, SkipsTheFetchOnlyWhenBothQueuesHoldEnough) {
  struct Case {
    int up;  // direction
    int small, large;
    bool fetched;
  } cases[] = {
      {1, 2000, 1, true}, {1, 1999, 2, true}, {1, 2000, 2, false},
      {0, 2000, 1, true}, {0, 1999, 2, true}, {0, 2000, 2, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.up ? "up " : "down ") << c.small << "," << c.large);
    apr_queue_t *sq = c.up ? t->upload_queue_s : t->download_queue_s;
    apr_queue_t *lq = c.up ? t->upload_queue_l : t->download_queue_l;
    drain(sq);
    drain(lq);
    fill(sq, c.small);
    fill(lq, c.large);
    int64_t id = c.up ? upfile(10) : downfile(10);
    ASSERT_EQ(0, c.up ? tasks_refill_upload_queues(t, mp) : tasks_refill_download_queues(t, mp));
    EXPECT_EQ(c.fetched ? "1|1" : "0|0", c.up ? upstate(id) : downstate(id));
    EXPECT_EQ(static_cast<unsigned>(c.small + (c.fetched ? 1 : 0)), apr_queue_size(sq));
    // The totals are published either way.
    tasks_totals_t *tot = c.up ? &t->status->uptotals : &t->status->downtotals;
    EXPECT_EQ(std::stoll(query(std::string("SELECT count(*) FROM ") + (c.up ? "upqueue" : "downqueue"))), tot->filerem);
    drain(sq);  // the filler entries are no slots
    for (auto &s : t->slots) s.info.id = 0;
  }
}

// A content that decrypts to another than the row's digest is a failed
// transfer like any other: the row goes back to pending, each later offer
// is thinned by its attempts (the back-off), and from the third attempt on
// the path is in the stalled list. The attempt adds no line to the one the
// download logged.
TEST_F(TasksQueueDown, AContentNotItsDigestBacksOffThenStalls) {
  t->calls.download_restore_to_cache = [](download_t *, const char **, const state_info_t *, net_progress_fn_t,
                                          void *, apr_pool_t *) { return DOWNLOAD_DIGEST_MISMATCH; };
  int64_t id = downfile(10);
  std::string stalled = "40#r" + std::to_string(id) + "\n";
  tasks_thread_param p{};
  p.defaults = &opts;
  p.tasks = t;
  p.status = t->status;
  p.done = t->download_done;
  p.fail = t->download_fail;
  struct {
    int attempt;
    bool stalled;
  } cases[] = {{1, false}, {2, false}, {3, true}, {4, true}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.attempt);
    // Thinned at random: the row comes within a bounded number of passes.
    for (int pass = 0; downstate(id)[0] != '1'; pass++) {
      ASSERT_LT(pass, 100000);
      ASSERT_EQ(0, tasks_refill_download_queues(t, mp));
    }
    auto queued = drain(t->download_queue_s);
    ASSERT_EQ(1u, queued.size());
    int results[1] = {1};
    log_rotate();
    tasks_download(&p, results, queued.data(), 1, 0, mp);
    EXPECT_EQ(0, results[0]);
    EXPECT_EQ("", log());
    tasks_push_to_resultqueue(results, queued.data(), 1, &p, t->status->downloads, mp);
    ASSERT_EQ(0, tasks_retry_failed_downloads(t, mp));
    EXPECT_EQ("0|" + std::to_string(c.attempt), downstate(id));
    EXPECT_EQ(c.stalled ? stalled : "", std::string(t->status->downstalled));
  }
  // The back-off: a row tried four times is offered in few of many passes,
  // a fresh one in every pass.
  int offered = 0;
  for (int pass = 0; pass < 1000; pass++) {
    ASSERT_EQ(0, tasks_refill_download_queues(t, mp));
    for (auto *slot : drain(t->download_queue_s)) {
      offered++;
      slot->info.id = 0;
    }
    exec("UPDATE downqueue SET queuestatus = 0, pausedcount = 4");
  }
  EXPECT_GT(offered, 0);
  EXPECT_LT(offered, 200);
}

// A full worker queue is no failure: uploads stop the pass at the first row
// for it, downloads skip only the rows for it. Rows come small first.
TEST_F(TasksQueueDown, FullWorkerQueuesStopUploadsAndSkipDownloads) {
  struct Case {
    const char *what;
    int up;
    bool smallfull;
    const char *small, *large;  // the rows' states afterwards
  } cases[] = {
      {"uploads, full small queue", 1, true, "0|0", "0|0"},
      {"uploads, full large queue", 1, false, "1|1", "0|0"},
      {"downloads, full small queue", 0, true, "0|0", "1|1"},
      {"downloads, full large queue", 0, false, "1|1", "0|0"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    apr_queue_t *sq = c.up ? t->upload_queue_s : t->download_queue_s;
    apr_queue_t *lq = c.up ? t->upload_queue_l : t->download_queue_l;
    exec("DELETE FROM upqueue");
    exec("DELETE FROM downqueue");
    drain(sq);
    drain(lq);
    for (auto &s : t->slots) s.info.id = 0;
    if (c.smallfull)
      fill(sq, TASKS_QUEUE_S);
    else
      fill(lq, TASKS_QUEUE_L);
    int64_t big = c.up ? upfile(6000000) : downfile(6000000);
    int64_t small = c.up ? upfile(10) : downfile(10);
    ASSERT_EQ(0, c.up ? tasks_refill_upload_queues(t, mp) : tasks_refill_download_queues(t, mp));
    EXPECT_EQ(c.small, c.up ? upstate(small) : downstate(small));
    EXPECT_EQ(c.large, c.up ? upstate(big) : downstate(big));
    // A slot whose push failed is free again.
    int busy = 0;
    for (auto &s : t->slots) busy += s.info.id != 0;
    EXPECT_EQ((std::string(c.small) == "1|1") + (std::string(c.large) == "1|1"), busy);
  }
}

// A row whose texts do not fit a slot (a name of 2,100 bytes; a path and
// name together over the slot's size) is skipped and counted as a failed
// try; the rows behind it still get their slots.
TEST_F(TasksQueueDown, ARowTooLargeForASlotDoesNotEndTheRefill) {
  for (int up : {1, 0}) {
    SCOPED_TRACE(up ? "uploads" : "downloads");
    exec("DELETE FROM upqueue");
    exec("DELETE FROM downqueue");
    for (auto &s : t->slots) s.info.id = 0;
    const std::string longname(up ? 1100 : 2100, 'n');
    int64_t bad = up ? upfile(10) : downfile(10);
    exec("UPDATE labels SET label = '" + longname + "' WHERE labelid = " + std::to_string(bad));
    std::vector<int64_t> good;
    for (int i = 0; i < 3; i++) good.push_back(up ? upfile(10) : downfile(10));
    ASSERT_EQ(0, up ? tasks_refill_upload_queues(t, mp) : tasks_refill_download_queues(t, mp));
    EXPECT_TRUE(logged("does not fit a slot of 2048 bytes: skipped"));
    EXPECT_EQ("0|1", up ? upstate(bad) : downstate(bad));
    for (int64_t g : good) EXPECT_EQ("1|1", up ? upstate(g) : downstate(g));
    auto queued = drain(up ? t->upload_queue_s : t->download_queue_s);
    std::set<int64_t> ids;
    for (auto *slot : queued) ids.insert(slot->info.id);
    EXPECT_EQ(std::set<int64_t>(good.begin(), good.end()), ids);
  }
}

}  // namespace
