// The two-level database lock: the lock file it opens, the order of its two
// locks, exclusion across descriptions and processes (seen by flock(1)), and
// the corrupt marker.
#include "base/dblock.h"

#include <apr_portable.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <thread>

#include "testutil.h"

namespace {

class DblockTest : public PoolTest {
 protected:
  std::string dir, db;
  void SetUp() override {
    PoolTest::SetUp();
    dir = test_tmpdir("dblock");
    db = dir + "/x.db";
  }
  static int mode(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
  }
  // True when another process could take the lock file now.
  static bool free_for_others(const std::string &lockfile) {
    return test_run("flock -n '" + lockfile + "' true") == 0;
  }
};

TEST_F(DblockTest, OpenMakesAPrivateLockFileClosedOnExec) {
  struct {
    const char *what;
    const char *lockpath;  // relative to dir; null: the default
    int flags;
    std::string expect;
  } cases[] = {
      {"default name, threads", nullptr, DBLOCK_THREADS, "/x.db.lock"},
      {"named lock file, one use", "/other.lock", 0, "/other.lock"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    dblock_t l = {};
    std::string named = c.lockpath ? dir + c.lockpath : "";
    ASSERT_EQ(APR_SUCCESS, dblock_open(&l, db.c_str(), c.lockpath ? named.c_str() : nullptr, c.flags, mp));
    EXPECT_EQ(dir + c.expect, l.path);
    EXPECT_EQ(0600, mode(l.path));
    EXPECT_EQ((c.flags & DBLOCK_THREADS) != 0, l.mtx != nullptr);
    apr_os_file_t fd = -1;
    ASSERT_EQ(APR_SUCCESS, apr_os_file_get(&fd, l.fd));
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(APR_SUCCESS, dblock_close(&l));
    EXPECT_EQ(nullptr, l.fd);
    EXPECT_EQ(APR_SUCCESS, dblock_close(&l));  // closing twice does nothing
  }
  EXPECT_EQ(-1, mode(db));  // the database itself is never made here
}

// A reader of a database that is not its own never makes its lock file.
TEST_F(DblockTest, ExistingOnlyOpensALockFileThatIsThere) {
  dblock_t l = {};
  apr_status_t st = dblock_open(&l, db.c_str(), nullptr, DBLOCK_EXISTING, mp);
  EXPECT_TRUE(APR_STATUS_IS_ENOENT(st)) << st;
  EXPECT_EQ(nullptr, l.fd);
  EXPECT_EQ(-1, mode(db + ".lock"));

  test_write_file(db + ".lock", "");
  ASSERT_EQ(0, chmod((db + ".lock").c_str(), 0400));  // read-only is enough to lock
  dblock_held_t held = {};
  ASSERT_EQ(APR_SUCCESS, dblock_open(&l, db.c_str(), nullptr, DBLOCK_EXISTING, mp));
  ASSERT_EQ(APR_SUCCESS, dblock_lock_file(&l, &held));
  EXPECT_FALSE(free_for_others(db + ".lock"));
  EXPECT_EQ(APR_SUCCESS, dblock_release(&l, &held));
  EXPECT_TRUE(free_for_others(db + ".lock"));
  dblock_close(&l);
}

// The file lock only after the mutex: a thread without it would share the
// holder's lock on the common descriptor instead of waiting.
TEST_F(DblockTest, FileLockOnlyUnderTheMutexAndReleasedInReverse) {
  dblock_t l = {};
  ASSERT_EQ(APR_SUCCESS, dblock_open(&l, db.c_str(), nullptr, DBLOCK_THREADS, mp));
  dblock_held_t held = {};
  EXPECT_EQ(APR_EINVAL, dblock_lock_file(&l, &held));
  EXPECT_FALSE(held.file);
  EXPECT_TRUE(free_for_others(l.path));

  ASSERT_EQ(APR_SUCCESS, dblock_lock(&l, &held));
  EXPECT_TRUE(held.mutex && held.file);
  EXPECT_FALSE(free_for_others(l.path));
  // While one thread holds both, another is refused the file lock and waits
  // at the mutex.
  std::atomic<int> other{-1};
  std::thread t([&] {
    dblock_held_t mine = {};
    if (dblock_lock_file(&l, &mine) != APR_EINVAL) return;
    dblock_lock(&l, &mine);
    other = mine.mutex && mine.file;
    dblock_release(&l, &mine);
  });
  apr_sleep(100000);
  EXPECT_EQ(-1, other.load());

  EXPECT_EQ(APR_SUCCESS, dblock_release(&l, &held));
  EXPECT_FALSE(held.mutex || held.file);
  t.join();
  EXPECT_EQ(1, other.load());
  EXPECT_TRUE(free_for_others(l.path));
  EXPECT_EQ(APR_SUCCESS, apr_thread_mutex_trylock(l.mtx));
  apr_thread_mutex_unlock(l.mtx);

  // Closing drops a file lock still held; a release afterwards reports the
  // lost descriptor and still gives back the mutex.
  ASSERT_EQ(APR_SUCCESS, dblock_lock(&l, &held));
  dblock_close(&l);
  EXPECT_TRUE(free_for_others(dir + "/x.db.lock"));
  EXPECT_NE(APR_SUCCESS, dblock_release(&l, &held));
  EXPECT_EQ(APR_SUCCESS, apr_thread_mutex_trylock(l.mtx));
  apr_thread_mutex_unlock(l.mtx);
}

// Locks opened for one use have no mutex: two of them in one process wait
// for each other as two processes do.
TEST_F(DblockTest, OneUseLocksExcludeEachOtherInOneProcess) {
  dblock_t a = {}, b = {};
  dblock_held_t ha = {}, hb = {};
  ASSERT_EQ(APR_SUCCESS, dblock_open(&a, db.c_str(), nullptr, 0, mp));
  ASSERT_EQ(APR_SUCCESS, dblock_open(&b, db.c_str(), nullptr, 0, mp));
  ASSERT_EQ(APR_SUCCESS, dblock_lock(&a, &ha));
  std::atomic<bool> got{false};
  std::thread t([&] {
    if (dblock_lock(&b, &hb) == APR_SUCCESS) got = true;
  });
  apr_sleep(100000);
  EXPECT_FALSE(got.load());
  EXPECT_EQ(APR_SUCCESS, dblock_release(&a, &ha));
  t.join();
  EXPECT_TRUE(got.load());
  EXPECT_FALSE(free_for_others(b.path));
  EXPECT_EQ(APR_SUCCESS, dblock_release(&b, &hb));
  dblock_close(&a);
  dblock_close(&b);
}

TEST_F(DblockTest, CorruptMarkerIsAPrivateEmptyFile) {
  const std::string marker = db + ".corrupt";
  EXPECT_EQ(marker, dblock_corrupt_marker(db.c_str(), mp));
  ASSERT_EQ(APR_SUCCESS, dblock_mark_corrupt(db.c_str(), mp));
  EXPECT_EQ(0600, mode(marker));
  EXPECT_EQ("", test_read_file(marker));

  // One an older version left, with content and open to others.
  test_write_file(marker, "old");
  ASSERT_EQ(0, chmod(marker.c_str(), 0644));
  ASSERT_EQ(APR_SUCCESS, dblock_mark_corrupt(db.c_str(), mp));
  EXPECT_EQ(0600, mode(marker));
  EXPECT_EQ("", test_read_file(marker));

  EXPECT_EQ(APR_SUCCESS, dblock_unmark_corrupt(db.c_str(), mp));
  EXPECT_EQ(-1, mode(marker));
  EXPECT_TRUE(APR_STATUS_IS_ENOENT(dblock_unmark_corrupt(db.c_str(), mp)));
}

}  // namespace
