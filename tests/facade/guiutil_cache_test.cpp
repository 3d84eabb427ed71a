// The cache settings of the facade: the life of the trash store as the
// control panel sets it, and the purge of the cache folder, the digest
// cache and old update packages.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/path.h"
#include "base/opt_record.h"
#include "config/util_cfgdir.h"
#include "engine_started.h"
#include "facade/guiutil.h"
#include "opt_testutil.h"
#include "state/state.h"
#include "state/state_views.h"
#include "testlog.h"
#include "testutil.h"

// Points the engine's live options at a temporary sync folder, so that the purge works on a cache
// the test has built. The options are process-wide and are put back after each test, which lets a
// test change them freely.
class GuiutilCache : public EngineTest {
 protected:
  global_options_t saved_{};
  std::string sync_, cache_, logdir_;
  void SetUp() override {
    EngineTest::SetUp();
    // The copy is taken after the base set-up and written back before the base tear-down, while
    // the engine fixture is still in place.
    saved_ = *OPT;
    sync_ = test_tmpdir("sync");
    cache_ = sync_ + "/Zelvo.Cache";
    // The cache folder is derived from the sync folder, so this must be set before any purge;
    // otherwise the purge would work on the folder configured before.
    strcpy(OPT->sharedfolder, sync_.c_str());
    const char *d = nullptr;
    ASSERT_EQ(0, path_logdir(&d, mp));
    logdir_ = d;
  }
  void TearDown() override {
    *OPT = saved_;
    EngineTest::TearDown();
  }
  std::string cfgdb() const { return DEFAULT_CFGDB; }
  std::string statedb() const { return std::string(iv->cfgdir) + "/state.db"; }
  // Reads the stored value straight from the database, so a test can tell what was saved from what
  // the facade reports as in force.
  std::string pref(const char *name) const {
    return test_sql_text(cfgdb(), std::string("SELECT val FROM prefs WHERE name = '") + name + "'");
  }
  // Every sub-folder the purge empties, with one file in each.
  std::vector<std::string> fill_cache() {
    std::vector<std::string> files;
    std::vector<std::string> dirs = {"blobs", "tmp", "upload", "restored", "vault", "report"};
    // The trash is split into sixteen folders named by a hex digit. With the six above that makes
    // 22 folders and as many files.
    for (const char *h : {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "a", "b", "c", "d", "e", "f"})
      dirs.push_back(std::string("trash/") + h);
    for (auto &d : dirs) {
      EXPECT_EQ(0, test_run("mkdir -p '" + cache_ + "/" + d + "'"));
      files.push_back(cache_ + "/" + d + "/f");
      test_write_file(files.back(), "x");
    }
    return files;
  }
  static bool exists(const std::string &p) { return access(p.c_str(), F_OK) == 0; }
};

TEST_F(GuiutilCache, CacheLifeTakesOnlyWholeDaysFromOneToSixty) {
  // 0 and 61 lie just outside the range, 1 and 60 are its ends. "10abc" shows that the whole text
  // must be a number, not just its start.
  struct {
    const char *text;
    int rc;
  } cases[] = {{"0", 1}, {"61", 1}, {"x", 1}, {"10abc", 1}, {"", 1}, {"1", 0}, {"60", 0}};
  ASSERT_EQ(0, test_sql_exec(cfgdb(), "UPDATE prefs SET val = '1000' WHERE name = 'updatetime'"));
  // Gives the rejected rows a known valid value to keep. They come first in the table, so 30 stays
  // in force until the row "1".
  ASSERT_EQ(0, guiutil_set_cachelife("30"));
  for (auto &c : cases) {
    SCOPED_TRACE(c.text);
    // An old stamp, set again for each row: a rejected value must leave 1000 standing, and an
    // accepted one must replace it.
    ASSERT_EQ(0, test_sql_exec(cfgdb(), "UPDATE prefs SET val = '1000' WHERE name = 'updatetime'"));
    int before = guiutil_get_cachelife();
    LogMark mark;
    // Taken before the call and in whole seconds like the stamp, so a stamp written by the call
    // cannot be smaller.
    int32_t now = static_cast<int32_t>(apr_time_sec(apr_time_now()));
    EXPECT_EQ(c.rc, guiutil_set_cachelife(c.text));
    if (c.rc) {
      EXPECT_TRUE(mark.has(std::string("bad value for cachelife ") + c.text + ", want 1..60"));
      EXPECT_EQ(before, guiutil_get_cachelife());
      EXPECT_EQ(std::to_string(before), pref("cachelife"));
      EXPECT_EQ("1000", pref("updatetime"));
    } else {
      EXPECT_EQ(c.text, pref("cachelife"));
      EXPECT_EQ(atoi(c.text), guiutil_get_cachelife()) << "in force at once";
      EXPECT_GE(atoi(pref("updatetime").c_str()), now);
    }
  }
}

TEST_F(GuiutilCache, PurgeEmptiesTheCacheTheDigestCacheAndOldPackages) {
  std::vector<std::string> files = fill_cache();
  // Digest cache rows of file versions no local row has.
  ASSERT_EQ(0, test_sql_exec(statedb(), "INSERT INTO digestcache VALUES (1, 2, 3, 4, 'd1'), (5, 6, 7, 8, 'd2')"));
  // Two package names that the purge must remove and one ordinary file in the same folder that it
  // must leave.
  for (const char *n : {"9.9.9-latest.tar.gz", "old.msi", "keep.txt"}) test_write_file(logdir_ + "/" + n, "x");
  // With the file gone beforehand, the count read later can only have been written since.
  unlink(STATE->changecountfile);

  LogMark mark;
  // The progress callback and its data may both be null.
  ASSERT_EQ(0, guiutil_purge_cache(nullptr, nullptr));
  for (auto &f : files) EXPECT_FALSE(exists(f)) << f;
  EXPECT_TRUE(exists(cache_ + "/trash/0")) << "the folders stay";
  EXPECT_EQ("0", test_sql_text(statedb(), "SELECT count(*) FROM digestcache"));
  EXPECT_EQ(std::to_string(STATE_VACUUM_FORCE_COUNT), test_read_file(STATE->changecountfile))
      << "the next check vacuums";
  EXPECT_FALSE(exists(logdir_ + "/9.9.9-latest.tar.gz"));
  EXPECT_FALSE(exists(logdir_ + "/old.msi"));
  EXPECT_TRUE(exists(logdir_ + "/keep.txt"));
  EXPECT_TRUE(mark.has("removing '" + logdir_ + "/9.9.9-latest.tar.gz'"));
  // Nothing left to remove: still a success.
  EXPECT_EQ(0, guiutil_purge_cache(nullptr, nullptr));
}

TEST_F(GuiutilCache, APurgeTheCallerStopsFails) {
  std::vector<std::string> files = fill_cache();
  int calls = 0;
  // The lambda captures nothing and gets its counter through the data pointer. Its return value of
  // 1 is the request to stop.
  auto stop = [](void *data, double, double, double, double) -> int {
    ++*static_cast<int *>(data);
    return 1;
  };
  EXPECT_EQ(1, guiutil_purge_cache(stop, &calls));
  // Exactly one call: once told to stop, the purge must not ask again.
  EXPECT_EQ(1, calls);
  // Only some file has to be left, since the test does not fix how much is removed before the
  // first callback.
  int left = 0;
  for (auto &f : files) left += exists(f);
  EXPECT_GT(left, 0) << "the purge ended at the first stop";
}

TEST_F(GuiutilCache, CacheFolderPathIsCutToTheBuffer) {
  char buf[2048];
  ASSERT_EQ(0, guiutil_cachedir_path(buf, sizeof buf));
  EXPECT_EQ(cache_, buf);
  char small[8];
  // Eight bytes hold 7 characters and the NUL. Cutting the path still counts as success, so a
  // caller cannot learn from the return code that it got only a part.
  ASSERT_EQ(0, guiutil_cachedir_path(small, sizeof small));
  EXPECT_EQ(cache_.substr(0, 7), small);
  // Without a sync folder there is no cache path to give, and the call fails. TearDown puts the
  // folder back.
  OPT->sharedfolder[0] = '\0';
  EXPECT_EQ(1, guiutil_cachedir_path(buf, sizeof buf));
}
