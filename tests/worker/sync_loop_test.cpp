// The sync loop's cycle: the wait for work, the timer work and its
// intervals, the order of the passes, the reconcile gate; the option-reload
// callback; the recent-changes ring across restarts. The passes are doubles
// and the loop's clock is the test's.
#include <apr_thread_proc.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/stats.h"
#include "engine_started.h"
#include "sync.h"
#include "tasks/tasks.h"
#include "watcher.h"

namespace {

// The doubles' shared record: what ran, in order, and what they answer.
struct Calls {
  std::vector<std::string> log;
  int remote_failures = 0;  // update_remote fails this many times
  std::string during;       // remotedirty/insyncsince as the last update saw them
  int repairs_found = 0;    // what every repair reports
  int stable = 1;
  apr_time_t now = 0;
  std::vector<apr_interval_time_t> sleeps;

  int count(const std::string &what) const {
    int n = 0;
    for (auto &s : log) n += s == what;
    return n;
  }
};
Calls *C = nullptr;

int local_double(watcher_t *, const apr_array_header_t *, init_t *, int, apr_pool_t *) {
  C->log.push_back("local");
  return 0;
}
int remote_double(init_t *iv, apr_pool_t *) {
  C->log.push_back("remote");
  // What a reader of the status block sees while the update runs.
  C->during = std::to_string(TASKS_LOAD(iv->taskstatus->remotedirty)) + "/" +
              std::to_string(TASKS_LOAD(iv->taskstatus->insyncsince));
  if (C->remote_failures > 0) {
    C->remote_failures--;
    return 1;
  }
  return 0;
}
int reconcile_double(init_t *, state_t *, tasks_t *, tasks_status_t *, apr_pool_t *) {
  C->log.push_back("reconcile");
  return 0;
}
int silent_double(init_t *, apr_time_t *laststamp, apr_pool_t *) {
  C->log.push_back("silent");
  // The scan ends at once; its thread stamps the end.
  *laststamp = C->now;
  return 0;
}
int digest_double(init_t *, apr_pool_t *) {
  C->log.push_back("digest");
  return 0;
}
int repair_double(state_t *, int *numerr, apr_pool_t *) {
  C->log.push_back("repair");
  *numerr = C->repairs_found;
  return 0;
}
int vacuum_double(state_t *, int, apr_pool_t *) {
  C->log.push_back("vacuum");
  return 0;
}
void wakeup_double(tasks_t *) { C->log.push_back("wakeup"); }
int refill_double(tasks_t *, apr_pool_t *) { return 0; }
int stable_double(watcher_t *) { return C->stable; }
apr_time_t clock_double(void) { return C->now; }
void sleep_double(apr_interval_time_t usec) {
  C->sleeps.push_back(usec);
  C->now += usec;
}

const apr_time_t T0 = apr_time_from_sec(1700000000);

class SyncLoopTest : public ::testing::Test {
 protected:
  apr_pool_t *pool = nullptr;
  Calls calls;
  std::unique_ptr<global_options_t> opts{new global_options_t()};
  std::unique_ptr<tasks_status_t> status{new tasks_status_t()};
  init_t iv{};
  sync_loop_t loop{};
  sync_loop_calls_t savedcalls{};
  apr_time_t (*savednow)(void) = nullptr;
  void (*savedsleep)(apr_interval_time_t) = nullptr;
  apr_interval_time_t savedwait = 0;

  void SetUp() override {
    apr_initialize();
    apr_pool_create(&pool, nullptr);
    C = &calls;
    calls.now = T0;
    savedcalls = SYNC_LOOP_CALLS;
    savednow = SYNC_NOW;
    savedsleep = SYNC_SLEEP;
    savedwait = SYNC_WAIT_TIMEOUT;
    SYNC_LOOP_CALLS = {local_double,  remote_double, reconcile_double, silent_double,
                       digest_double, repair_double, vacuum_double,    wakeup_double,
                       refill_double, refill_double, stable_double};
    SYNC_NOW = clock_double;
    SYNC_SLEEP = sleep_double;
    // A cycle without work times out at once: the test moves the clock.
    SYNC_WAIT_TIMEOUT = apr_time_from_msec(1);
    opts->verifyinterval = 3600;
    opts->bgscaninterval = 1200;
    opts->stableinterval = 120;
    iv.defaults = opts.get();
    iv.taskstatus = status.get();
    ASSERT_EQ(0, sync_loop_init(&loop, &iv, pool));
  }
  void TearDown() override {
    SYNC_LOOP_CALLS = savedcalls;
    SYNC_NOW = savednow;
    SYNC_SLEEP = savedsleep;
    SYNC_WAIT_TIMEOUT = savedwait;
    SYNC_REMOTE_PENDING = 0;
    C = nullptr;
    apr_pool_destroy(pool);
  }

  // One cycle; what it called.
  std::vector<std::string> cycle() {
    calls.log.clear();
    EXPECT_EQ(0, sync_loop_cycle(&loop));
    return calls.log;
  }
  void force(int bits) { ASSERT_EQ(0, sync_loop_set_flags(&loop, bits)); }
};

using Seq = std::vector<std::string>;

TEST_F(SyncLoopTest, FirstCycleRunsAtOnceThenIdleCyclesDoTheTimerWork) {
  // A first cycle that waited would time out and do the timer work too.
  SYNC_WAIT_TIMEOUT = apr_time_from_sec(30);
  EXPECT_EQ(Seq{"reconcile"}, cycle()) << "the first cycle waited";
  // Idle: the wait times out and the timer work runs (the digest check at
  // its first chance), then the reconcile pass.
  SYNC_WAIT_TIMEOUT = apr_time_from_msec(1);
  calls.now += apr_time_from_sec(1);
  EXPECT_EQ((Seq{"digest", "vacuum", "reconcile"}), cycle());
  calls.now += apr_time_from_sec(1);
  EXPECT_EQ((Seq{"vacuum", "reconcile"}), cycle());
}

TEST_F(SyncLoopTest, ReconcileGateThrottlesAfterFortyOnePassesInAWindow) {
  struct Case {
    const char *name;
    int64_t filesleft;
    int cycles;
    std::vector<int> throttledpasses;  // cycles after the 41st that reconcile
  };
  const std::vector<Case> cases = {
      {"idle: one in six", 0, 60, {47, 53, 59}},
      {"files waiting: one in sixty-two", 3, 103, {103}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    calls.now = T0;
    ASSERT_EQ(0, sync_loop_init(&loop, &iv, pool));
    calls.sleeps.clear();
    status->uptotals.filerem = c.filesleft;
    std::vector<int> passes;
    for (int k = 1; k <= c.cycles; k++) {
      // Forced wake-ups, one after another, as transfers completing would.
      force(RECON_CONTINUE);
      if (cycle() == Seq{"reconcile"}) passes.push_back(k);
    }
    std::vector<int> want;
    for (int k = 1; k <= 41; k++) want.push_back(k);
    want.insert(want.end(), c.throttledpasses.begin(), c.throttledpasses.end());
    EXPECT_EQ(want, passes);
    // Every throttled cycle pauses half a second; the first 41 do not.
    EXPECT_EQ(static_cast<size_t>(c.cycles - 41), calls.sleeps.size());
    for (auto s : calls.sleeps) EXPECT_EQ(apr_time_from_msec(500), s);
  }
  // 31 whole seconds after the window began, a new window allows 41 more.
  status->uptotals.filerem = 0;
  calls.now = T0;
  ASSERT_EQ(0, sync_loop_init(&loop, &iv, pool));
  for (int k = 0; k < 41; k++) force(RECON_CONTINUE), cycle();
  force(RECON_CONTINUE);
  EXPECT_EQ(Seq{}, cycle());
  calls.now = T0 + apr_time_from_sec(31);
  for (int k = 0; k < 41; k++) {
    force(RECON_CONTINUE);
    ASSERT_EQ(Seq{"reconcile"}, cycle()) << "pass " << k + 1 << " of the new window";
  }
  force(RECON_CONTINUE);
  EXPECT_EQ(Seq{}, cycle());
}

TEST_F(SyncLoopTest, TimerWorkOverFiveMinutesFollowsTheIntervals) {
  struct Case {
    const char *name;
    int verify, bgscan, stable;
    int repairsfound;
    int32_t dirty;
    int repairs, silents;
  };
  const std::vector<Case> cases = {
      // Repair after more than 10 s clean, then every 61 s: 11, 72, 133,
      // 194, 255. Silent scans more than 100 s after the last: 101, 202.
      {"both paced", 60, 100, 10, 0, 0, 5, 2},
      {"both switched off", 0, 0, 10, 0, 0, 0, 0},
      {"a repair that keeps finding work repeats and holds off scans", 60, 100, 10, 1, 0, 290, 0},
      {"dirty trees: neither", 60, 100, 10, 0, 1, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    opts->verifyinterval = c.verify;
    opts->bgscaninterval = c.bgscan;
    opts->stableinterval = c.stable;
    calls.repairs_found = c.repairsfound;
    status->localdirty = c.dirty;
    calls.now = T0;
    ASSERT_EQ(0, sync_loop_init(&loop, &iv, pool));
    cycle();  // the first cycle, without timer work
    int repairs = 0, silents = 0, digests = 0;
    for (int s = 1; s <= 300; s++) {
      calls.now = T0 + apr_time_from_sec(s);
      cycle();
      repairs += calls.count("repair");
      silents += calls.count("silent");
      digests += calls.count("digest");
    }
    EXPECT_EQ(c.repairs, repairs);
    EXPECT_EQ(c.silents, silents);
    EXPECT_EQ(1, digests);  // the first timer cycle; the next is due after 601 s
  }
}

TEST_F(SyncLoopTest, PassesFollowTheFlagsAcrossCycles) {
  cycle();  // the first cycle
  SYNC_WAIT_TIMEOUT = apr_time_from_sec(30);  // a cycle that would wait fails the test's time
  // A local change and a remote wake-up together: the local pass first,
  // the wake-up in the next cycle, which does not wait for it.
  force(RECON_LOCAL_CHANGE | RECON_REMOTE_WAKEUP);
  EXPECT_EQ((Seq{"local", "reconcile"}), cycle());
  EXPECT_EQ((Seq{"wakeup", "reconcile"}), cycle());
  // A failing remote update is retried once its pause is over: 2 s after
  // the first failure, 3 s after the second; a success ends the pauses.
  SYNC_WAIT_TIMEOUT = apr_time_from_msec(1);
  calls.remote_failures = 2;
  force(RECON_REMOTE_CHANGES);
  EXPECT_EQ(1, (cycle(), calls.count("remote")));
  std::vector<int> retries;  // seconds after the first try
  const apr_time_t first = calls.now;
  for (int ms = 100; ms <= 10000; ms += 100) {
    calls.now = first + apr_time_from_msec(ms);
    if (ms == 1000) force(RECON_REMOTE_CHANGES);  // asked again meanwhile: still waits
    if (cycle(), calls.count("remote")) retries.push_back(ms);
  }
  EXPECT_EQ((std::vector<int>{2000, 5000}), retries);
  force(RECON_REMOTE_CHANGES);
  EXPECT_EQ(1, (cycle(), calls.count("remote"))) << "a success left a pause behind";
  SYNC_WAIT_TIMEOUT = apr_time_from_sec(30);
  // A watcher that is not stable puts local changes off, at most 5 cycles.
  calls.stable = 0;
  int deferred = 0;
  for (int k = 0; k < 10; k++) {
    if (k == 0) force(RECON_LOCAL_CHANGE);
    Seq s = cycle();
    if (std::find(s.begin(), s.end(), "local") != s.end()) break;
    deferred++;
  }
  EXPECT_EQ(6, deferred);
}

// Announced remote changes that are not fetched yet keep the client out of
// step: during the update, and after a failed one (a reply that trickled)
// until one completes, whatever the last pass found.
TEST_F(SyncLoopTest, APendingRemoteUpdateIsNeverInStep) {
  cycle();
  status->remotedirty = 0;
  status->insyncsince = T0;
  calls.remote_failures = 1;
  force(RECON_REMOTE_CHANGES);
  cycle();
  EXPECT_EQ("-1/0", calls.during);
  EXPECT_EQ(1, SYNC_REMOTE_PENDING);
  // A pass after the failure found both trees clean: still not in step.
  status->remotedirty = 0;
  status->insyncsince = T0;
  calls.now += apr_time_from_sec(3);
  cycle();
  EXPECT_EQ(1, calls.count("remote"));
  EXPECT_EQ("-1/0", calls.during);
  EXPECT_EQ(0, SYNC_REMOTE_PENDING) << "the update completed";
  // Remote dirtiness the last pass found stays as it is.
  status->remotedirty = 7;
  force(RECON_REMOTE_CHANGES);
  cycle();
  EXPECT_EQ("7/0", calls.during);
}

TEST_F(SyncLoopTest, ReloadCallbackWakesAWaitingCycle) {
  cycle();
  SYNC_WAIT_TIMEOUT = apr_time_from_sec(30);
  struct Arg {
    sync_loop_t *loop;
    int rc;
    std::vector<std::string> log;
  } arg{&loop, -1, {}};
  calls.log.clear();
  apr_thread_t *t = nullptr;
  ASSERT_EQ(APR_SUCCESS, apr_thread_create(
                             &t, nullptr,
                             [](apr_thread_t *, void *d) -> void * {
                               auto *a = static_cast<Arg *>(d);
                               a->rc = sync_loop_cycle(a->loop);
                               return nullptr;
                             },
                             &arg, pool));
  apr_sleep(apr_time_from_msec(200));
  sync_reload_ctx_t ctx{loop.reconcond, loop.reconmtx, &loop.reconflag};
  EXPECT_EQ(0, sync_reload_config_cb(&ctx, pool));
  apr_status_t st;
  apr_thread_join(&st, t);
  EXPECT_EQ(0, arg.rc);
  // Woken without the timer (30 s): no timer work, just the pass.
  EXPECT_EQ(Seq{"reconcile"}, calls.log);
}

// Whether a cycle did the timer work (vacuum runs in every timer cycle):
// its wait ran out instead of being ended by a bit.
bool timed_out(const Seq &log) { return std::find(log.begin(), log.end(), "vacuum") != log.end(); }

TEST_F(SyncLoopTest, SpareCountsThePassesTheTimerStillNeedsInTheWindow) {
  struct Case {
    const char *name;
    int reconciles;
    apr_interval_time_t since;  // from the window's start to now
    int64_t spare;
  };
  const std::vector<Case> cases = {
      // 41 passes a window; one timer pass in every second, begun or whole,
      // of the 31 s.
      {"fresh window, nothing spent", 0, 0, 10},
      {"one pass spent at its start", 1, apr_time_from_msec(100), 9},
      {"an idle loop half way: one a second", 15, apr_time_from_msec(14500), 9},
      {"ten wakes spent besides", 25, apr_time_from_msec(14500), -1},
      {"last second of the window", 39, apr_time_from_msec(30500), 1},
      {"window spent", 40, apr_time_from_msec(30500), 0},
      {"throttled", 45, apr_time_from_sec(10), -25},
      {"window over: a new one starts now", 41, apr_time_from_sec(31), 10},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    loop.windowstart = T0;
    loop.reconciles = c.reconciles;
    EXPECT_EQ(c.spare, sync_loop_spare(&loop, T0 + c.since));
  }
}

TEST_F(SyncLoopTest, HandOffEndsTheWaitOnlyWhileTheWindowHasAPassToSpare) {
  cycle();  // the first cycle: one pass spent
  // A window with passes to spare: the hand-off's cycle runs at once, without
  // the timer work, and reconciles.
  calls.now = T0 + apr_time_from_msec(300);
  force(RECON_HANDOFF);
  EXPECT_EQ(Seq{"reconcile"}, cycle());
  // The window spent down to what the timer needs (11 passes, and 31 timer
  // cycles to come in the 30.6 s left): the hand-off waits for the time-out,
  // and its cycle is the timer's.
  loop.reconciles = 11;
  calls.now = T0 + apr_time_from_msec(400);
  ASSERT_LT(sync_loop_spare(&loop, calls.now), 1);
  force(RECON_HANDOFF);
  Seq log = cycle();
  EXPECT_TRUE(timed_out(log));
  EXPECT_EQ("reconcile", log.back());
  EXPECT_EQ(0, loop.reconflag) << "the hand-off was not taken with the timer's bits";
  // Any other bit ends the wait whatever the window holds. A local change
  // runs its local pass; with nothing to spare and the last pass less than
  // a second old, the reconcile is the next timer cycle's.
  loop.reconciles = 11;
  force(RECON_HANDOFF | RECON_LOCAL_CHANGE);
  EXPECT_EQ(Seq{"local"}, cycle());
  calls.now += apr_time_from_sec(1);
  Seq timer = cycle();
  EXPECT_TRUE(timed_out(timer));
  EXPECT_EQ("reconcile", timer.back());
  // A second after the last pass a local change reconciles at once.
  loop.reconciles = 12;
  calls.now += apr_time_from_sec(1);
  ASSERT_LT(sync_loop_spare(&loop, calls.now), 1);
  force(RECON_LOCAL_CHANGE);
  EXPECT_EQ((Seq{"local", "reconcile"}), cycle());
}

TEST_F(SyncLoopTest, LocalChangesWithoutPauseNeverThrottleAndReconcileEverySecond) {
  // A file written every 200 ms for three windows: the changes take the
  // passes the window can spare, then one a second. No cycle is throttled
  // and no change waits more than a second and a cycle for its pass.
  calls.now = T0;
  ASSERT_EQ(0, sync_loop_init(&loop, &iv, pool));
  cycle();
  apr_time_t lastpass = T0;
  apr_interval_time_t longest = 0;
  std::vector<int> passes{1};
  apr_time_t windowstart = loop.windowstart;
  for (int k = 1; k <= 93 * 5; k++) {
    calls.now = T0 + apr_time_from_msec(200) * k;
    force(RECON_LOCAL_CHANGE);
    Seq log = cycle();
    ASSERT_FALSE(log.empty());
    ASSERT_EQ("local", log.front());
    ASSERT_FALSE(timed_out(log)) << "a local change waited for the timer";
    if (loop.windowstart != windowstart) {
      windowstart = loop.windowstart;
      passes.push_back(0);
    }
    if (log.back() == "reconcile") {
      passes.back()++;
      longest = std::max(longest, calls.now - lastpass);
      lastpass = calls.now;
    }
  }
  EXPECT_TRUE(calls.sleeps.empty()) << "throttled cycles: " << calls.sleeps.size();
  EXPECT_LE(longest, apr_time_from_msec(1200));
  ASSERT_GE(passes.size(), 3u);
  for (size_t w = 0; w + 1 < passes.size(); w++) {
    SCOPED_TRACE(w);
    EXPECT_LE(passes[w], 41);
    EXPECT_GE(passes[w], 31);
  }
}

TEST_F(SyncLoopTest, HandOffsNeverTakeAPassTheTimerNeedsLater) {
  // Three windows of an otherwise idle loop with a hand-off 250 ms after
  // every cycle (transfers ending all the time). Where the window has a pass
  // to spare the hand-off's cycle runs then; otherwise the cycle is the
  // timer's, 1 s after the last. No cycle may be throttled: the gate's
  // budget always covers the timer.
  calls.now = T0;
  ASSERT_EQ(0, sync_loop_init(&loop, &iv, pool));
  cycle();
  apr_time_t last = T0;
  int timers = 0;
  // Passes and hand-off wakes of each window the gate opened.
  std::vector<int> passes{1}, wakes{0};
  apr_time_t windowstart = loop.windowstart;
  while (last < T0 + apr_time_from_sec(93)) {
    const apr_time_t handoff = last + apr_time_from_msec(250);
    const bool woke = sync_loop_spare(&loop, handoff) >= 1;
    if (woke) {
      calls.now = last = handoff;
      force(RECON_HANDOFF);
      Seq log = cycle();
      ASSERT_FALSE(timed_out(log)) << "a hand-off with a pass to spare waited for the timer";
      ASSERT_EQ(Seq{"reconcile"}, log);
    } else {
      // The hand-off's bit waits in the word until the timer's cycle a
      // second after the last (the test's wait ends at once).
      force(RECON_HANDOFF);
      calls.now = last = last + apr_time_from_sec(1);
      Seq log = cycle();
      ASSERT_EQ("reconcile", log.back()) << "a timer cycle was throttled at +" << (last - T0) / 1000 << " ms";
      timers++;
    }
    if (loop.windowstart != windowstart) {
      windowstart = loop.windowstart;
      passes.push_back(0);
      wakes.push_back(0);
    }
    passes.back()++;
    if (woke) wakes.back()++;
  }
  EXPECT_TRUE(calls.sleeps.empty()) << "throttled cycles: " << calls.sleeps.size();
  ASSERT_GE(passes.size(), 3u);
  for (size_t w = 0; w + 1 < passes.size(); w++) {
    SCOPED_TRACE(w);
    EXPECT_LE(passes[w], 41);
    // At least the passes the timer leaves over.
    EXPECT_GE(wakes[w], 9);
  }
  EXPECT_GT(timers, 60);
}

TEST_F(SyncLoopTest, ChangesTwoSecondsApartTakeTheirPassesAtOnceInEveryWindow) {
  // A file changed every 2 s for three windows, its upload's hand-off 300 ms
  // after its pass. The timer's cycle a second after the hand-off's pass
  // finds nothing in the word and leaves its pass out (the events' passes
  // kept the second), so the window never runs short: both passes of every
  // change run in the cycles the events wake, none waits for the timer and
  // none is throttled.
  calls.now = T0;
  ASSERT_EQ(0, sync_loop_init(&loop, &iv, pool));
  cycle();
  int timerpasses = 0;
  apr_time_t change = T0;
  for (int k = 0; k < 47; k++) {
    change = T0 + apr_time_from_sec(1) + apr_time_from_sec(2) * k;
    calls.now = change;
    force(RECON_LOCAL_CHANGE);
    ASSERT_EQ((Seq{"local", "reconcile"}), cycle()) << "change " << k;
    calls.now = change + apr_time_from_msec(300);
    force(RECON_HANDOFF);
    ASSERT_EQ(Seq{"reconcile"}, cycle()) << "hand-off " << k;
    calls.now = change + apr_time_from_msec(1300);
    Seq timer = cycle();
    ASSERT_TRUE(timed_out(timer));
    timerpasses += timer.back() == "reconcile";
  }
  EXPECT_TRUE(calls.sleeps.empty()) << "throttled cycles: " << calls.sleeps.size();
  EXPECT_EQ(0, timerpasses);
  // Idle again: every timer cycle reconciles, the first a second after the
  // one that left its pass out.
  for (int s = 1; s <= 5; s++) {
    calls.now = change + apr_time_from_msec(1300) + apr_time_from_sec(s);
    Seq timer = cycle();
    ASSERT_TRUE(timed_out(timer));
    EXPECT_EQ("reconcile", timer.back()) << s << " s after the burst";
  }
}

TEST_F(SyncLoopTest, TransferHandOffWakesAWaitingCycle) {
  cycle();
  SYNC_WAIT_TIMEOUT = apr_time_from_sec(30);
  // An engine record with the loop's handles only (the test starts no
  // engine threads): what a transfer thread calls after a batch.
  std::unique_ptr<tasks_t> tasks(new tasks_t());
  tasks->reconmtx = loop.reconmtx;
  tasks->reconcond = loop.reconcond;
  tasks->reconflag = &loop.reconflag;
  struct Arg {
    sync_loop_t *loop;
    int rc;
  } arg{&loop, -1};
  calls.log.clear();
  calls.now = T0 + apr_time_from_msec(500);
  apr_thread_t *t = nullptr;
  ASSERT_EQ(APR_SUCCESS, apr_thread_create(
                             &t, nullptr,
                             [](apr_thread_t *, void *d) -> void * {
                               auto *a = static_cast<Arg *>(d);
                               a->rc = sync_loop_cycle(a->loop);
                               return nullptr;
                             },
                             &arg, pool));
  // Before or during the wait, either way the cycle runs at once: the bit
  // stays in the word until a cycle takes it.
  EXPECT_EQ(0, tasks_handoff(tasks.get()));
  apr_status_t st;
  apr_thread_join(&st, t);
  EXPECT_EQ(0, arg.rc);
  // Woken without the timer (30 s): no timer work, just the pass.
  EXPECT_EQ(Seq{"reconcile"}, calls.log);
  EXPECT_EQ(0, loop.reconflag);
}

// The recent-changes ring through stats.db, with the engine's own handles.
class RecentRingTest : public EngineTest {};

TEST_F(RecentRingTest, RestoreShowsTheElevenNewestAndSaveKeepsOnlyWhatIsNew) {
  tasks_status_t st{};
  init_t mine = *iv;
  mine.taskstatus = &st;
  // Saved newest first: p14 is the newest of fifteen.
  std::vector<std::string> names;
  for (int i = 14; i >= 0; i--) names.push_back("dir/p" + std::to_string(i));
  std::vector<const char *> paths;
  for (auto &n : names) paths.push_back(n.c_str());
  paths.push_back(nullptr);
  ASSERT_EQ(0, stats_record_restored(iv->stats, paths.data(), mp));
  st.recentnext = 3;
  ASSERT_EQ(0, sync_restore_recent_history(&mine, mp));
  std::map<std::string, int64_t> ring;
  for (auto &e : st.recent) ring[e.path] = e.time;
  std::map<std::string, int64_t> want;
  for (int i = 4; i <= 14; i++) want["dir/p" + std::to_string(i)] = 1;
  EXPECT_EQ(want, ring);
  const int newest = (st.recentnext + TASKS_RECENT_SLOTS - 1) % TASKS_RECENT_SLOTS;
  EXPECT_STREQ("dir/p14", st.recent[newest].path);
  EXPECT_EQ((3 + 15) % TASKS_RECENT_SLOTS, st.recentnext);

  // Two downloads after the last save: the saved list becomes those two.
  st.recentsaved = apr_time_now();
  tasks_recent_add(&st, "new/a", st.recentsaved + 1);
  tasks_recent_add(&st, "new/b", st.recentsaved + 2);
  ASSERT_EQ(0, sync_preserve_recent_history(&mine, mp));
  apr_array_header_t *got = apr_array_make(mp, 20, sizeof(const char *));
  ASSERT_EQ(0, stats_fetch_restored(iv->stats, got, mp));
  std::vector<std::string> saved;
  for (int i = 0; i < got->nelts; i++) saved.push_back(APR_ARRAY_IDX(got, i, const char *));
  EXPECT_EQ((std::vector<std::string>{"new/b", "new/a"}), saved);
}

}  // namespace
