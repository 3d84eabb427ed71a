// Engine start-up in this process, the facade's copy of the record, program
// lock files held by two pools of one process, and the option-reload thread.
#include <apr_strings.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include "facade/guiutil.h"
#include "init.h"
#include "base/log.h"
#include "base/path.h"
#include "put/put.h"
#include "state/state.h"
#include "base/stats.h"
#include "config/util_cfgdir.h"
#include "testutil.h"
#include "base/util.h"
#include "base/util_lockfile.h"
#include "config/opt_reload.h"

// Covers the engine's life in one process, from a refused early call to a running option reload
// thread. The order matters: the first test needs a process in which the libraries have not been
// started, and the EngineStarted suite then runs init once and keeps the record, the root pool and
// the return code in statics for its tests. Those tests compare the record with the process
// globals, write shared memory through one attachment and read it through another, and steer the
// reload thread by moving the modification time of cfg.db. The LockFile tests tie each lock to a
// pool, whose destruction releases it.
extern char **environ;

// Defined first: it must run before anything in this process starts the engine.
TEST(InitOrder, SyncDataBeforeLibsFailsAndTouchesNothing) {
  // The flag is process-wide, so in a shuffled or repeated run an earlier test may have set it.
  // The refusal can no longer be provoked then, and the test skips instead of failing.
  if (INIT_LIBS_CALLED) GTEST_SKIP() << "the engine already started in this process";
  apr_pool_t *mp = nullptr;
  apr_pool_create(&mp, nullptr);
  const char *argv[] = {"zelvo-worker.exe", nullptr};
  init_t iv = {};
  EXPECT_EQ(1, init_sync_data(1, argv, nullptr, 0, &iv, mp));
  init_t zero = {};
  // Comparing the whole record as bytes catches a write to whichever field it hits, without naming
  // the fields here.
  EXPECT_EQ(0, memcmp(&iv, &zero, sizeof iv));
  EXPECT_EQ(0, INIT_ALL_CALLED);
  apr_pool_destroy(mp);
}

// The rows pin down the match: it looks at the program name as well as the arguments, accepts a
// substring ("taskbarish"), and is case-sensitive ("TaskBar" gives 0).
TEST(InitOrder, TrayTest) {
  struct {
    std::vector<const char *> args;
    int tray;
  } cases[] = {
      {{"/opt/zelvo/bin/zelvo-taskbar.exe"}, 1},
      {{"zelvo-worker.exe", "--x=mobileapp"}, 1},
      {{"zelvo-worker.exe", "taskbarish"}, 1},
      {{"zelvo-worker.exe"}, 0},
      {{"zelvo-refresh.exe", "TaskBar"}, 0},
      {{}, 0},
  };
  for (auto &c : cases) {
    // The terminator makes the list look like a real argv and is left out of the count. For the
    // empty row the count is 0 and args[0] is the terminator itself, so the failure message can
    // still test it.
    c.args.push_back(nullptr);
    EXPECT_EQ(c.tray, init_is_tray(static_cast<int>(c.args.size() - 1), c.args.data()))
        << (c.args[0] ? c.args[0] : "(none)");
  }
}

// One start-up per process, as in a program.
class EngineStarted : public ::testing::Test {
 protected:
  static init_t IV;
  static apr_pool_t *ROOT;
  static int RC;
  static void SetUpTestSuite() {
    // A repeated run calls this again. A root pool or a nonzero code means init was already tried,
    // so a failed start is not retried and SetUp fails each test with the kept code.
    if (ROOT || RC) return;
    static std::string prog = std::string(ZELVO_BIN_DIR) + "/zelvo-worker.exe";
    // Static, like the string behind it, so that the pointers stay valid for later tests even if
    // the record refers to them.
    static const char *argv[] = {prog.c_str(), "positional", nullptr};
    RC = init(2, argv, const_cast<const char *const *>(environ), 0, nullptr, &IV, &ROOT);
  }
  void SetUp() override { ASSERT_EQ(0, RC) << "start-up failed"; }
};
init_t EngineStarted::IV;
apr_pool_t *EngineStarted::ROOT = nullptr;
int EngineStarted::RC = 0;

TEST_F(EngineStarted, RecordAndGlobalsAgree) {
  EXPECT_EQ(1, INIT_LIBS_CALLED);
  EXPECT_EQ(1, INIT_ALL_CALLED);
  EXPECT_EQ(nullptr, IV.reserved);
  // Pointer equality, not equal contents: a change made through the global must be visible through
  // the record.
  EXPECT_TRUE(IV.state && IV.state == STATE);
  EXPECT_TRUE(IV.stats && IV.stats == STATS);
  EXPECT_TRUE(IV.defaults && IV.defaults == OPT);
  EXPECT_TRUE(IV.taskstatus && IV.taskstatus == SHM_STATUS);
  ASSERT_TRUE(IV.argv && IV.argv[0]);
  // The program name is gone from the record's argv: what was passed as argv[1] is now argv[0].
  EXPECT_STREQ("positional", IV.argv[0]);
  EXPECT_STREQ(ZELVO_BIN_DIR, IV.installdir);
  EXPECT_EQ(INSTALL_DIR, IV.installdir);
  EXPECT_EQ(std::string(getenv("ZELVO_CONF_DIR")) + "/1.1", IV.cfgdir);
  EXPECT_EQ(std::string(IV.cfgdir) + "/cfg.db", DEFAULT_CFGDB);
  EXPECT_EQ(static_cast<const char *>(DEFAULT_CAINFO), IV.cainfo);
  EXPECT_STREQ((std::string(IV.cfgdir) + "/state.db").c_str(), IV.state->dbfile);
  EXPECT_STREQ((std::string(IV.cfgdir) + "/stats.db").c_str(), IV.stats->dbpath);
  // The put round trip has a handle and mutex of its own.
  ASSERT_TRUE(IV.put && IV.curl && IV.mtx);
  EXPECT_TRUE(IV.put->curl && IV.put->curl != IV.curl);
  EXPECT_TRUE(IV.put->mtx && IV.put->mtx != IV.mtx);
  // State and options are shared with the main record by pointer, unlike the handle and the mutex.
  EXPECT_EQ(IV.state, IV.put->state);
  EXPECT_EQ(IV.defaults, IV.put->defaults);
  EXPECT_NE(nullptr, IV.put->status);
  // The facade's copy is the whole record.
  EXPECT_EQ(&GUIUTIL_INIT_VARS, G);
  EXPECT_EQ(0, memcmp(G, &IV, sizeof IV));
  EXPECT_GT(GUIUTIL_LAST_SPIN_TIME, 0);
}

TEST_F(EngineStarted, SharedMemoryIsTheFileOtherProcessesSee) {
  std::string shm = std::string(getenv("ZELVO_CONF_DIR")) + "/progress.shmem";
  apr_pool_t *mp = nullptr;
  apr_pool_create(&mp, nullptr);
  tasks_status_t *other = nullptr;
  ASSERT_EQ(0, tasks_attach_shm(&other, OPT, mp));
  // Written through the engine's attachment and read through the second one. It is set back to 0
  // below so that later tests do not find the made-up id.
  SHM_STATUS->lasthistid = 424242;
  EXPECT_EQ(424242, other->lasthistid);
  SHM_STATUS->lasthistid = 0;
  apr_pool_destroy(mp);
  struct stat st;
  // The second attachment ended with its pool; the file must outlive it, at its full size.
  ASSERT_EQ(0, stat(shm.c_str(), &st));
  EXPECT_EQ(TASKS_SHM_SIZE, st.st_size);
}

static std::atomic<int> RELOADS{0};
// Runs on the reload thread while the test polls the count, hence the atomic passed through data.
static int count_reload(void *data, apr_pool_t *) {
  static_cast<std::atomic<int> *>(data)->fetch_add(1);
  return 0;
}

// Waits up to 2 minutes for the count to reach want.
static bool reloads_reach(int want) {
  return test_wait_for([want] { return RELOADS.load() >= want; }, 120);
}

TEST_F(EngineStarted, ReloadThreadFollowsCfgDbModificationTime) {
  UTIL_RELOAD_INTERVAL = apr_time_from_msec(20);
  apr_pool_t *mp = nullptr;
  apr_pool_create(&mp, nullptr);
  std::string cfgdb = DEFAULT_CFGDB;
  ASSERT_EQ(0, util_reload_config_thd(IV.opt, OPT, count_reload, &RELOADS));
  // The first look always reloads.
  ASSERT_TRUE(reloads_reach(1));
  // At an interval of 20 ms this spans about seven looks at an unchanged file, none of which may
  // reload.
  usleep(150000);
  EXPECT_EQ(1, RELOADS.load());

  // Another process writes a setting: the record follows.
  ASSERT_EQ(0, test_run("sqlite3 '" + cfgdb + "' \"UPDATE prefs SET val='77' WHERE name='conntimeout'\""));
  // utime works in whole seconds; ten seconds ahead is newer than the earlier stamp even if both
  // writes fell within the same second.
  struct utimbuf later = {time(nullptr) + 10, time(nullptr) + 10};
  ASSERT_EQ(0, utime(cfgdb.c_str(), &later));
  ASSERT_TRUE(reloads_reach(2));
  EXPECT_EQ(77, OPT->conntimeout);

  // A modification time set back does not reload.
  struct utimbuf earlier = {time(nullptr) - 3600, time(nullptr) - 3600};
  ASSERT_EQ(0, utime(cfgdb.c_str(), &earlier));
  usleep(150000);
  EXPECT_EQ(2, RELOADS.load());

  // Without cfg.db the thread ends: a later cfg.db is no longer seen.
  std::string aside = cfgdb + ".aside";
  // Moved aside, not deleted, because the same file is put back below.
  ASSERT_EQ(0, rename(cfgdb.c_str(), aside.c_str()));
  char recent[LOG_RECENT_SLOTS * 512];
  bool ended = false;
  // The thread's end shows only in the log here, so the recent lines are polled every 10 ms, for
  // at most two minutes.
  for (auto end = apr_time_now() + apr_time_from_sec(120); !ended && apr_time_now() < end; usleep(10000))
    ended = strstr(log_fetch_recent(recent, sizeof recent), "option reload thread ends") != nullptr;
  EXPECT_TRUE(ended);
  ASSERT_EQ(0, rename(aside.c_str(), cfgdb.c_str()));
  // Newer than the stamp of ten seconds ahead that caused the second reload, so a thread still
  // running would count a third within the ten intervals slept below.
  struct utimbuf newest = {time(nullptr) + 20, time(nullptr) + 20};
  ASSERT_EQ(0, utime(cfgdb.c_str(), &newest));
  usleep(200000);
  EXPECT_EQ(2, RELOADS.load());
  apr_pool_destroy(mp);
}

class LockFile : public PoolTest {};

TEST_F(LockFile, SecondHolderInOneProcessIsRefusedUntilTheFirstPoolGoes) {
  apr_pool_t *first = nullptr, *second = nullptr;
  apr_pool_create(&first, mp);
  apr_pool_create(&second, mp);
  std::string path = std::string(getenv("ZELVO_LOG_DIR")) + "/refresh.lock";
  int busy = -1, held = -1;
  ASSERT_EQ(0, util_lockfile_grab(nullptr, "refresh.lock", &busy, first));
  EXPECT_EQ(0, busy);
  struct stat st;
  ASSERT_EQ(0, stat(path.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
  EXPECT_LE(std::abs(time(nullptr) - st.st_mtime), 5);

  apr_time_t t = apr_time_now();
  EXPECT_EQ(1, util_lockfile_grab(nullptr, "refresh.lock", &busy, second));
  // A refused grab may not give up at first sight: it has to have lasted at least 95 ms.
  EXPECT_GE(apr_time_now() - t, apr_time_from_msec(95));
  // Return code 1 with busy 1 means that someone holds the lock; a file that cannot be opened also
  // returns 1 but leaves busy at 0.
  EXPECT_EQ(1, busy);
  EXPECT_EQ(0, util_lockfile_test("refresh.lock", &held, mp));
  EXPECT_EQ(1, held);

  apr_pool_destroy(first);  // closes the file: the lock goes with it
  EXPECT_EQ(0, util_lockfile_test("refresh.lock", &held, mp));
  EXPECT_EQ(0, held);
  // The busy flag is optional: null is accepted.
  EXPECT_EQ(0, util_lockfile_grab(nullptr, "refresh.lock", nullptr, second));
}

TEST_F(LockFile, TestOfAFreeFileLeavesNoLockBehind) {
  int held = -1;
  EXPECT_EQ(0, util_lockfile_test("nosuch.lock", &held, mp));
  EXPECT_EQ(0, held);
  std::string path = test_tmpdir("lock") + "/free.lock";
  test_write_file(path, "");
  EXPECT_EQ(0, util_lockfile_test(path.c_str(), &held, mp));
  EXPECT_EQ(0, held);
  int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // An flock lock belongs to one opening of the file, so one left behind by the test call would
  // refuse this descriptor even within the same process. LOCK_NB turns that into a failure instead
  // of a hang.
  EXPECT_EQ(0, flock(fd, LOCK_EX | LOCK_NB));
  close(fd);
}

TEST_F(LockFile, UnopenableFileFails) {
  int busy = -1, held = -1;
  std::string dir = test_tmpdir("lock") + "/missing-dir/x.lock";
  EXPECT_EQ(1, util_lockfile_grab("worker", dir.c_str(), &busy, mp));
  EXPECT_EQ(0, busy);
  EXPECT_EQ(1, util_lockfile_grab("worker", "", &busy, mp));
  // Testing is more lenient than grabbing: a path that cannot be opened counts as not held and is
  // no error.
  EXPECT_EQ(0, util_lockfile_test(dir.c_str(), &held, mp));
  EXPECT_EQ(0, held);
}
