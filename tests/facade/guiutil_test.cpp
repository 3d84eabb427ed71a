// The facade values the service client reads (the system proxy cache and
// the progress estimate from the status block), the calling frame before and
// after start-up, preferences across processes, the settings record, the
// pattern lists, monthly traffic and the path helpers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/stats.h"
#include "base/opt_record.h"
#include "config/util_cfgdir.h"
#include "engine_started.h"
#include "facade/guiutil.h"
#include "opt_testutil.h"
#include "tasks/tasks.h"
#include "testlog.h"
#include "testutil.h"

// Exercises the facade in three states of the process. GuiutilStatus swaps a zeroed status block
// in for the shared one, the frame test needs a process where the engine has not started, and
// GuiutilPrefs works on a running engine. The preference tests reach the database by SQL beside
// the facade, so that they can check what was stored or play the part of another process. The
// updatetime row links the two sides: a facade call reloads OPT when the stored stamp differs from
// the loaded one.
class GuiutilStatus : public PoolTest {
 protected:
  tasks_status_t *saved = nullptr;
  tasks_status_t *status = nullptr;
  void SetUp() override {
    PoolTest::SetUp();
    saved = SHM_STATUS;
    status = static_cast<tasks_status_t *>(apr_pcalloc(mp, sizeof(tasks_status_t)));
    SHM_STATUS = status;
  }
  void TearDown() override {
    // The block lives in the test's pool, so the global must stop pointing at it before the base
    // class tears down.
    SHM_STATUS = saved;
    PoolTest::TearDown();
  }
};

TEST_F(GuiutilStatus, AutoproxyCacheIsCopiedWholeOrNotAtAll) {
  struct {
    const char *what;
    std::string field;  // "" leaves it empty; 128 characters leave no NUL
    // The proxy has 20 characters and needs 21 bytes with its NUL, hence success at 21 and refusal
    // at 20.
    int size, rc;
    // A null pointer here means that the field itself is the expected result.
    const char *out;
  } cases[] = {
      {"none stored", "", 64, 1, ""},
      {"a proxy", "http://10.0.0.1:3128", 64, 0, "http://10.0.0.1:3128"},
      {"exactly fits", "http://10.0.0.1:3128", 21, 0, "http://10.0.0.1:3128"},
      {"one byte short: refused, not cut", "http://10.0.0.1:3128", 20, 1, ""},
      {"127 characters", std::string(127, 'p'), 128, 0, nullptr},
      {"no NUL in the field", std::string(128, 'p'), 1024, 1, ""},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    memset(status->autoproxyurl, 0, sizeof status->autoproxyurl);
    // memcpy writes no NUL of its own, which lets the 128-character row fill the field to its last
    // byte.
    memcpy(status->autoproxyurl, c.field.data(), c.field.size());
    // The filler shows whether a refusal really empties the caller's buffer or just leaves it
    // alone.
    std::string buf(static_cast<size_t>(c.size), '#');
    EXPECT_EQ(c.rc, guiutil_get_autoproxy_cache(&buf[0], c.size));
    EXPECT_STREQ(c.out ? c.out : c.field.c_str(), buf.c_str());
  }
  // A missing block is answered like an empty field: 1 and an empty string.
  SHM_STATUS = nullptr;
  char buf[8] = "#";
  EXPECT_EQ(1, guiutil_get_autoproxy_cache(buf, sizeof buf));
  EXPECT_STREQ("", buf);
}

TEST_F(GuiutilStatus, EstimateTakesTheBlocksCounts) {
  // The order is files left, files at peak, bytes left, bytes at peak, rate. Byte figures come out
  // 5 % higher, 1000 as 1050, while file counts pass unchanged.
  status->uptotals = {3, 7, 1000, 2000, 55.0};
  status->downtotals = {1, 2, 100, 200, 66.0};
  status->localdirty = 5;
  status->remotedirty = 6;
  guiutil_estimate_t e;
  memset(&e, 0xff, sizeof e);
  ASSERT_EQ(0, guiutil_estimate_progress(&e));
  EXPECT_EQ(3, e.ufilerem);
  EXPECT_EQ(7, e.ufilespeak);
  EXPECT_DOUBLE_EQ(1050, e.ubytesrem);
  EXPECT_DOUBLE_EQ(2100, e.ubytespeak);
  EXPECT_EQ(1, e.dfilerem);
  EXPECT_EQ(2, e.dfilespeak);
  EXPECT_DOUBLE_EQ(105, e.dbytesrem);
  EXPECT_DOUBLE_EQ(210, e.dbytespeak);
  EXPECT_EQ(0, e.ukbps + e.ueta + e.dkbps + e.deta) << "rates below 5000 B/s give no estimate";
  EXPECT_EQ(5, e.localdirty);
  EXPECT_EQ(6, e.remotedirty);
  // Without a status block: all zero.
  SHM_STATUS = nullptr;
  // The record still holds the figures of the first call, so zeros here prove that they were
  // overwritten.
  ASSERT_EQ(0, guiutil_estimate_progress(&e));
  EXPECT_EQ(0, e.ubytesrem + e.dfilerem + e.localdirty);
}

// ---- the frame ----

// Runs before anything in this process starts the engine.
TEST(GuiutilFrame, BeforeStartUpFramedOperationsFailAndHandOutNothing) {
  // Start-up cannot be taken back within a process, so the test is skipped when another one got
  // there first.
  if (INIT_ALL_CALLED) GTEST_SKIP() << "the engine already started in this process";
  LogMark mark;
  // 8 is merely a non-null value that is never dereferenced. It shows that a failing call sets its
  // outputs to null, so a caller that ignores the result does not go on with a stale pointer.
  opt_t *opt = reinterpret_cast<opt_t *>(8);
  apr_pool_t *mp = reinterpret_cast<apr_pool_t *>(8);
  const char *url = "x";
  EXPECT_EQ(1, guiutil_begin(&opt, &mp, &url));
  EXPECT_EQ(nullptr, opt);
  EXPECT_EQ(nullptr, mp);
  EXPECT_EQ(nullptr, url);
  EXPECT_TRUE(mark.has("library has not been initialized"));
  EXPECT_EQ(1, guiutil_set_pref("uploadspeedkbps", "1"));
  EXPECT_EQ(1, guiutil_update_global_options());
  char **patterns = reinterpret_cast<char **>(8);
  EXPECT_EQ(1, guiutil_fetch_exclude_patterns(&patterns));
  EXPECT_EQ(nullptr, patterns);
  EXPECT_EQ(1, guiutil_taskbar_isrunning()) << "a frame that fails counts as running";
  EXPECT_EQ(1, guiutil_sendmsg_taskbar("x"));
  EXPECT_EQ(1, guiutil_stop_taskbar());
  EXPECT_TRUE(mark.has("guiutil_begin(&opt, &mp, &baseurl) failed (0x1)"));
}

class GuiutilPrefs : public EngineTest {
 protected:
  std::string db() const { return DEFAULT_CFGDB; }
  // Whole seconds, the unit of the updatetime row. Tests read this before and after a call and
  // expect the stamp to lie between the two.
  static int32_t now() { return static_cast<int32_t>(apr_time_sec(apr_time_now())); }
  // Reads the stored row and not OPT, so it shows what reached the database even when this process
  // has not reloaded.
  std::string pref(const char *name) const {
    return test_sql_text(db(), std::string("SELECT val FROM prefs WHERE name = '") + name + "'");
  }
};

TEST_F(GuiutilPrefs, SetPrefStoresAndStampsAndAKeyWithoutRowStoresNothing) {
  int32_t before = now();
  ASSERT_EQ(0, guiutil_set_pref("uploadspeedkbps", "5"));
  EXPECT_EQ("5", pref("uploadspeedkbps"));
  int32_t stamp = atoi(pref("updatetime").c_str());
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, now());
  EXPECT_EQ(0, guiutil_set_pref("zelvonosuchpref", "1"));
  EXPECT_EQ(0, test_sql_int(db(), "SELECT count(*) FROM prefs WHERE name = 'zelvonosuchpref'"));
}

// The stamp tells a process whether another one changed a setting: a change
// without a new stamp is not picked up, one with it is.
TEST_F(GuiutilPrefs, ReloadOnlyWhenAnotherProcessStamped) {
  // An old stamp, loaded here, so that the other process's stamp differs.
  ASSERT_EQ(0, test_sql_exec(db(), "UPDATE prefs SET val = '1000' WHERE name = 'updatetime'"));
  ASSERT_EQ(0, guiutil_update_global_options());
  ASSERT_EQ(1000, OPT->updatetime);
  struct {
    const char *what;
    std::string other;  // the other process's command, "" for a silent change
    int32_t speed;      // uploadspeedkbps in OPT afterwards
  } cases[] = {
      {"changed without a stamp: no reload", "", 0},
      {"set by another process: reload", test_probe() + " gui-pref set uploadspeedkbps 77 >/dev/null 2>&1", 77},
  };
  // Sets a known start: speed 0 under stamp 1001. As 1001 differs from the loaded 1000, the next
  // call reloads and OPT holds 0, which neither 66 nor 77 can be mistaken for.
  ASSERT_EQ(0, test_sql_exec(db(), "UPDATE prefs SET val = '0' WHERE name = 'uploadspeedkbps'"));
  ASSERT_EQ(0, test_sql_exec(db(), "UPDATE prefs SET val = '1001' WHERE name = 'updatetime'"));
  ASSERT_EQ(0, guiutil_update_global_options());
  ASSERT_EQ(0, OPT->uploadspeedkbps);
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    // The silent case stores 66 but leaves the stamp at 1001, so OPT keeps 0. The other case runs
    // a real second process, which stores 77 and a stamp of its own.
    if (c.other.empty())
      ASSERT_EQ(0, test_sql_exec(db(), "UPDATE prefs SET val = '66' WHERE name = 'uploadspeedkbps'"));
    else
      ASSERT_EQ(0, test_run(c.other));
    ASSERT_EQ(0, guiutil_update_global_options());
    EXPECT_EQ(c.speed, OPT->uploadspeedkbps);
  }
  EXPECT_GT(OPT->updatetime, 1001);
}

TEST_F(GuiutilPrefs, DetachLeavesAStampInTheFutureAndNotReady) {
  ASSERT_EQ(0, test_sql_exec(db(), "UPDATE prefs SET val = '1' WHERE name = 'isready'"));
  int ready = -1;
  ASSERT_EQ(0, guiutil_isready(&ready));
  EXPECT_EQ(1, ready);
  int32_t before = now();
  ASSERT_EQ(0, guiutil_detach_device());
  int32_t stamp = atoi(pref("updatetime").c_str());
  // The stamp lies 5 s ahead, so it also differs from one that a process loaded within the current
  // second. With the plain time, two changes in one second would look the same.
  EXPECT_GE(stamp, before + 5);
  EXPECT_LE(stamp, now() + 5);
  EXPECT_EQ("0", pref("isready"));
  ASSERT_EQ(0, guiutil_isready(&ready));
  EXPECT_EQ(0, ready);
  // Every process reloads on the next look, this one too.
  ASSERT_EQ(0, guiutil_update_global_options());
  EXPECT_EQ(stamp, OPT->updatetime);
}

TEST_F(GuiutilPrefs, SettingsRecordKeepsTheCallersDisksAndSaveStampsAndReloads) {
  // INSERT OR REPLACE, because an UPDATE would do nothing if the row did not exist yet.
  ASSERT_EQ(0, test_sql_exec(db(), "INSERT OR REPLACE INTO prefs (name, val) VALUES ('backupdisks', 'old')"));
  guiutil_config_t c = {};
  // Set before the fetch: the stored value is "old", so finding this path afterwards proves that
  // the fetch leaves the field to the caller.
  strcpy(c.backup_disks, "/media/backup");
  ASSERT_EQ(0, guiutil_fetch_config(&c));
  EXPECT_STREQ("/media/backup", c.backup_disks);
  EXPECT_STREQ(OPT->sharedfolder, c.share_folder);
  ASSERT_EQ(0, guiutil_save_config(&c));
  EXPECT_EQ("/media/backup", pref("backupdisks"));
  // An unchanged record saved again still stamps and reloads.
  ASSERT_EQ(0, test_sql_exec(db(), "UPDATE prefs SET val = '1000' WHERE name = 'updatetime'"));
  ASSERT_EQ(0, test_sql_exec(db(), "UPDATE prefs SET val = '1234' WHERE name = 'downloadlimitmb'"));
  int32_t before = now();
  // The row already holds 1234, so the record brings nothing new to the database. OPT can only
  // learn the value from the reload that follows the stamp.
  c.download_limit_mb = 1234;
  ASSERT_EQ(0, guiutil_save_config(&c));
  int32_t stamp = atoi(pref("updatetime").c_str());
  EXPECT_GE(stamp, before);
  EXPECT_EQ(stamp, OPT->updatetime);
  EXPECT_EQ(1234, OPT->downloadlimitmb);
  // Puts the limit back, so that it does not carry over into later tests.
  c.download_limit_mb = 0;
  ASSERT_EQ(0, guiutil_save_config(&c));
}

// A sync folder path that does not fit the record fails the fetch: cut and
// saved back, it would move the sync root.
TEST_F(GuiutilPrefs, ASyncFolderTooLongForTheRecordFailsTheFetch) {
  std::string saved = pref("sharedfolder");
  // A slash and 599 letters make a path of 600 characters.
  ASSERT_EQ(0, test_sql_exec(db(), "UPDATE prefs SET val = '/" + std::string(599, 'd') + "' WHERE name = 'sharedfolder'"));
  guiutil_config_t c = {};
  EXPECT_EQ(1, guiutil_fetch_config(&c));
  // Restored before the last checks, which show that the failure came from the length alone.
  EXPECT_EQ(0, test_sql_exec(db(), "UPDATE prefs SET val = '" + saved + "' WHERE name = 'sharedfolder'"));
  EXPECT_EQ(0, guiutil_fetch_config(&c));
  EXPECT_EQ(saved, c.share_folder);
}

// Copies a list into a vector and frees it. A null list comes back as the single entry "<null>",
// so that it cannot pass for an empty list, which has only its closing NULL.
static std::vector<std::string> fetched(int (*fetch)(char ***)) {
  std::vector<std::string> out;
  char **list = nullptr;
  EXPECT_EQ(0, fetch(&list));
  if (!list) return {"<null>"};
  for (char **p = list; *p; p++) out.push_back(*p);
  guiutil_free_patterns(list);
  return out;
}

TEST_F(GuiutilPrefs, PatternLists) {
  ASSERT_EQ(0, test_sql_exec(db(), "DELETE FROM includepatterns"));
  EXPECT_EQ(std::vector<std::string>{}, fetched(guiutil_fetch_include_patterns)) << "only the final NULL";
  ASSERT_EQ(0, guiutil_add_include_pattern("*.keep"));
  // Adding a pattern twice succeeds both times but stores one row, so "a b" makes the total 2.
  ASSERT_EQ(0, guiutil_add_include_pattern("*.keep"));
  ASSERT_EQ(0, guiutil_add_include_pattern("a b"));
  EXPECT_EQ(2u, fetched(guiutil_fetch_include_patterns).size());
  EXPECT_EQ(1, test_sql_int(db(), "SELECT count(*) FROM includepatterns WHERE pattern = '*.keep'"));
  // Deleting a pattern that is not there counts as success.
  EXPECT_EQ(0, guiutil_del_include_pattern("*.notthere"));
  ASSERT_EQ(0, guiutil_del_include_pattern("*.keep"));
  EXPECT_EQ(std::vector<std::string>{"a b"}, fetched(guiutil_fetch_include_patterns));
  // A reset makes the table its default, row for row.
  ASSERT_EQ(0, guiutil_add_exclude_pattern("*.mine"));
  ASSERT_EQ(0, guiutil_reset_exclude_patterns());
  // The inner query sorts by rowid before the patterns are joined, so the comparison covers their
  // order as well as their contents.
  std::string rows = "SELECT group_concat(pattern, '|') FROM (SELECT pattern FROM %s ORDER BY rowid)";
  auto table = [&](const char *name) {
    std::string sql = rows;
    sql.replace(sql.find("%s"), 2, name);
    return test_sql_text(db(), sql);
  };
  EXPECT_EQ(table("defaultexcludepatterns"), table("excludepatterns"));
  EXPECT_EQ(std::string::npos, table("excludepatterns").find("*.mine"));
  ASSERT_EQ(0, guiutil_reset_include_patterns());
  EXPECT_EQ(table("defaultincludepatterns"), table("includepatterns"));
}

TEST_F(GuiutilPrefs, MonthlyTrafficCountsThisMonthAndScalesTheLimits) {
  std::string stats = std::string(iv->cfgdir) + "/stats.db";
  // The second row falls on the last day of the previous month. If it were counted, the totals
  // would be 1007 and 2009.
  ASSERT_EQ(0, test_sql_exec(stats, "DELETE FROM networkio;"
                                    "INSERT INTO networkio VALUES (date('now'), 1000, 2000);"
                                    "INSERT INTO networkio VALUES (date('now', 'start of month', '-1 day'), 7, 9);"));
  ASSERT_EQ(0, guiutil_set_pref("uploadlimitmb", "100"));
  ASSERT_EQ(0, guiutil_set_pref("downloadlimitmb", "0"));
  // Stamps of one second are equal: make this process's one older.
  OPT->updatetime = 1000;
  ASSERT_EQ(0, guiutil_update_global_options());
  double up = -1, down = -1, uplimit = -1, downlimit = -1;
  ASSERT_EQ(0, guiutil_monthly_network_io(&up, &down, &uplimit, &downlimit));
  EXPECT_EQ(1000, up);
  EXPECT_EQ(2000, down);
  // 100 × 1024 × 1024 bytes; a limit of 0 stays 0.
  EXPECT_EQ(104857600, uplimit);
  EXPECT_EQ(0, downlimit);
  ASSERT_EQ(0, guiutil_set_pref("uploadlimitmb", "0"));
}

TEST(GuiutilPaths, ConcatJoinsOnceAndRefusesWhatDoesNotFit) {
  // Slashes at the joint shrink to one, and a directory of ".", "" or "/" adds nothing. "abc/def"
  // has 7 characters and needs 8 bytes, so a size of 7 is refused with an empty result, not a cut
  // path.
  struct {
    const char *dir, *name;
    int size, rc;
    const char *out;
  } cases[] = {
      {"a/", "/b", 64, 0, "a/b"},     {".", "b", 64, 0, "b"},       {"", "b", 64, 0, "b"},
      {"a", "", 64, 0, "a/"},         {"/", "etc", 64, 0, "etc"},   {"a///", "//b", 64, 0, "a/b"},
      {"abc", "def", 7, 1, ""},       {"abc", "def", 8, 0, "abc/def"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(std::string(c.dir) + " + " + c.name + " in " + std::to_string(c.size));
    std::string dst(static_cast<size_t>(c.size), '#');
    EXPECT_EQ(c.rc, guiutil_path_concat(&dst[0], c.size, c.dir, c.name));
    EXPECT_STREQ(c.out, dst.c_str());
  }
  char *win = reinterpret_cast<char *>(8);
  EXPECT_EQ(1, guiutil_to_winpath(&win, "/a/b"));
  EXPECT_EQ(1, guiutil_to_winpath(&win, ""));
}
