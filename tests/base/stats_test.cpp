// The statistics database: recent history, daily transfer totals, monthly
// sums, and the corrupt marker with the restore it leads to.
#include "base/stats.h"

#include <apr_time.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/path.h"
#include "config/upgrade.h"
#include "testlog.h"
#include "testutil.h"

namespace {

// Each test works on its own copy of the shipped database, in a directory named after the test.
// The helpers query() and exec() open separate connections, so they see what has reached the file
// and not what is still held in the counters of s.
class StatsTest : public LogFileTest<> {
 protected:
  StatsTest() : LogFileTest("zelvo-statstest") {}
  std::string dir, dbpath;
  stats_t *s = nullptr;

  void SetUp() override {
    LogFileTest::SetUp();
    dir = test_tmpdir(std::string("stats-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    dbpath = dir + "/stats.db";
    // The tables come from this copy; stats_create is not relied on to make them.
    ASSERT_EQ(0, test_run("cp '" + std::string(ZELVO_RES_DIR) + "/stats.db' '" + dbpath + "'"));
    ASSERT_EQ(0, stats_create(&s, dbpath.c_str(), nullptr, mp));
  }
  void TearDown() override {
    // Closed while the base fixture is still up, because s was created with that fixture's pool.
    stats_close(s);
    LogFileTest::TearDown();
  }
  // Returns rows as text: columns are joined by "|", NULL is spelled out and each row ends in a
  // line feed. Two columns 111 and 222 give "111|222\n"; no rows give an empty string.
  std::string query(const std::string &sql) {
    sqlite3 *h = nullptr;
    std::string out;
    sqlite3_open_v2(dbpath.c_str(), &h, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_exec(
        h, sql.c_str(),
        [](void *arg, int n, char **v, char **) {
          auto *o = static_cast<std::string *>(arg);
          for (int i = 0; i < n; i++) *o += std::string(i ? "|" : "") + (v[i] ? v[i] : "NULL");
          *o += "\n";
          return 0;
        },
        &out, nullptr);
    sqlite3_close(h);
    return out;
  }
  // Outside an explicit transaction SQLite commits each statement by itself, so the change is
  // visible to s as soon as this returns.
  void exec(const std::string &sql) {
    sqlite3 *h = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(dbpath.c_str(), &h));
    EXPECT_EQ(SQLITE_OK, sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr));
    sqlite3_close(h);
  }
  std::vector<std::string> fetch() {
    apr_array_header_t *a = apr_array_make(mp, 4, sizeof(const char *));
    EXPECT_EQ(0, stats_fetch_restored(s, a, mp));
    std::vector<std::string> out;
    for (int i = 0; i < a->nelts; i++) out.push_back(APR_ARRAY_IDX(a, i, const char *));
    return out;
  }
  // Makes the next report find a flush due.
  void age_last_flush(int seconds) { s->lastflush = s->lastflush.load() - apr_time_from_sec(seconds); }
  std::pair<uint64_t, uint64_t> monthly() {
    // Starting at 1 means that a total of zero must have been written by the call.
    uint64_t up = 1, down = 1;
    EXPECT_EQ(0, stats_get_monthly_io(s, &up, &down));
    return {up, down};
  }
};

// Start-up passes the path beside cfg.db (checked with the start-up).
TEST_F(StatsTest, CreateDefaultsTheLockBesideTheDatabase) {
  // SetUp passed a null lock path, so the name is derived from the database path, and the file
  // exists as soon as stats_create has returned.
  struct stat st;
  ASSERT_EQ(0, stat((dbpath + ".lock").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  EXPECT_EQ(dbpath + ".lock", s->lock.path);

  stats_t *d = nullptr;
  EXPECT_EQ(1, stats_create(&d, nullptr, nullptr, mp));
  EXPECT_NE(std::string::npos, log().find("no path for the statistics database"));
  EXPECT_EQ(nullptr, d);

  // The directory of a given lock path is not made, so creation fails here.
  EXPECT_EQ(1, stats_create(&d, dbpath.c_str(), (dir + "/no/such/dir/x.lock").c_str(), mp));
  EXPECT_NE(std::string::npos, log().find("apr_file_open '" + dir + "/no/such/dir/x.lock' failed"));
}

TEST_F(StatsTest, RecentHistory) {
  // Quotes and SQL text must come back unchanged as plain data. The null pointer ends the list.
  const char *paths[] = {"/a/it's here", "/b/\"quoted\"", "/c/x'); DROP TABLE restorelog; --", nullptr};
  ASSERT_EQ(0, stats_record_restored(s, paths, mp));
  auto got = fetch();
  ASSERT_EQ(3u, got.size());
  // Searched for by value, since the three rows may carry the same time and their order is not
  // promised.
  for (int i = 0; i < 3; i++) EXPECT_NE(got.end(), std::find(got.begin(), got.end(), paths[i])) << paths[i];

  // Recording replaces the list; newest first.
  exec("UPDATE restorelog SET updatetime = '2000-01-01 00:00:00'");
  const char *two[] = {"/new", nullptr};
  ASSERT_EQ(0, stats_record_restored(s, two, mp));
  EXPECT_EQ(std::vector<std::string>{"/new"}, fetch());

  // More than 20: the fetch returns 20, the newest ones.
  std::vector<std::string> many;
  for (int i = 0; i < 25; i++) many.push_back("/p" + std::to_string(i));
  std::vector<const char *> ptrs;
  for (auto &p : many) ptrs.push_back(p.c_str());
  ptrs.push_back(nullptr);
  ASSERT_EQ(0, stats_record_restored(s, ptrs.data(), mp));
  // Rows recorded in one call can share a time, so five are moved back to 2000. That leaves
  // exactly 20 newer ones, and /p0 has to be among those dropped.
  exec("UPDATE restorelog SET updatetime = '2000-01-01 00:00:00' WHERE path IN ('/p0', '/p1', '/p2', '/p3', '/p4')");
  got = fetch();
  EXPECT_EQ(20u, got.size());
  EXPECT_EQ(got.end(), std::find(got.begin(), got.end(), "/p0"));

  // An empty list is recorded like any other: it replaces the old history with nothing.
  const char *none[] = {nullptr};
  ASSERT_EQ(0, stats_record_restored(s, none, mp));
  EXPECT_TRUE(fetch().empty());
  ASSERT_EQ(0, stats_record_restored(s, two, mp));
  ASSERT_EQ(0, stats_clear_restored(s, mp));
  EXPECT_TRUE(fetch().empty());
}

TEST_F(StatsTest, FailedRecordKeepsTheOldHistory) {
  const char *one[] = {"/keep", nullptr};
  ASSERT_EQ(0, stats_record_restored(s, one, mp));
  // A trigger makes the second insert fail: the delete and the first insert go back too.
  exec("CREATE TRIGGER refuse BEFORE INSERT ON restorelog WHEN NEW.path = '/bad' BEGIN SELECT RAISE(ABORT, 'no'); END");
  // /fine is inserted before /bad is refused, so /keep comes back only if the delete and both
  // inserts share one transaction.
  const char *two[] = {"/fine", "/bad", nullptr};
  EXPECT_EQ(1, stats_record_restored(s, two, mp));
  EXPECT_EQ(std::vector<std::string>{"/keep"}, fetch());
}

// Reports add to counters in memory, and a report writes them to today's row once 11 seconds have
// passed since the last flush. The test moves that time back instead of sleeping.
TEST_F(StatsTest, CountersFlushAtMostEvery11Seconds) {
  ASSERT_EQ(0, stats_record_net_io(s, 100, 200));
  age_last_flush(5);
  ASSERT_EQ(0, stats_record_net_io(s, 1, 2));
  // Only about 5 seconds have passed, so nothing may be in the table yet.
  EXPECT_EQ("", query("SELECT * FROM networkio"));

  age_last_flush(6);  // 11 s since creation
  ASSERT_EQ(0, stats_record_net_io(s, 10, 20));
  // All three reports arrive together: 100 + 1 + 10 = 111 up and 200 + 2 + 20 = 222 down.
  EXPECT_EQ("111|222\n", query("SELECT upbytes, downbytes FROM networkio WHERE date = date('now')"));
  // A flush must take out what it wrote, or the next one would add the same bytes again.
  EXPECT_EQ(0u, s->bytesup.load());
  EXPECT_EQ(0u, s->bytesdown.load());

  // Just flushed: the next report waits again.
  ASSERT_EQ(0, stats_record_net_io(s, 5, 5));
  EXPECT_EQ("111|222\n", query("SELECT upbytes, downbytes FROM networkio"));
  age_last_flush(11);
  // A report of zero bytes still triggers a flush that is due. It adds the waiting 5 and 5 to the
  // same row: 111 + 5 = 116 and 222 + 5 = 227.
  ASSERT_EQ(0, stats_record_net_io(s, 0, 0));
  EXPECT_EQ("116|227\n", query("SELECT upbytes, downbytes FROM networkio"));
}

TEST_F(StatsTest, CountersAre64Bit) {
  // 5 GB each way inside one window: more than a 32-bit counter holds.
  const uint64_t five_gb = 5000000000ull;
  ASSERT_EQ(0, stats_record_net_io(s, five_gb, five_gb));
  ASSERT_EQ(0, stats_record_net_io(s, five_gb, 1));
  age_last_flush(11);
  ASSERT_EQ(0, stats_record_net_io(s, 0, 0));
  // The totals are 10000000000 and 5000000001, both above the 32-bit limit of 4294967295.
  EXPECT_EQ(std::make_pair(2 * five_gb, five_gb + 1), monthly());
}

TEST_F(StatsTest, MonthlyTotalsCountOnlyThisMonth) {
  EXPECT_EQ(std::make_pair(uint64_t{0}, uint64_t{0}), monthly());
  // The first row falls on the last day of the previous month and must be left out; the second
  // falls on the first day of this month and must count. The large numbers would make a wrong
  // boundary obvious.
  exec("INSERT INTO networkio VALUES (date('now', 'start of month', '-1 day'), 1000000, 1000000);"
       "INSERT INTO networkio VALUES (date('now', 'start of month'), 7, 8);");
  ASSERT_EQ(0, stats_record_net_io(s, 3, 4));
  EXPECT_EQ(std::make_pair(uint64_t{7}, uint64_t{8}), monthly());  // not flushed yet
  age_last_flush(11);
  ASSERT_EQ(0, stats_record_net_io(s, 0, 0));
  // 7 + 3 = 10 and 8 + 4 = 12. This holds on the first of the month too, when the flush adds to
  // the inserted row.
  EXPECT_EQ(std::make_pair(uint64_t{10}, uint64_t{12}), monthly());
}

TEST_F(StatsTest, ConcurrentReportsLoseNothing) {
  const int threads = 8, reports = 2000;
  age_last_flush(11);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; t++)
    pool.emplace_back([&] {
      for (int i = 0; i < reports; i++) {
        // The result is not checked here, because a failed flush keeps its counts and the final
        // total still shows whether anything was lost.
        stats_record_net_io(s, 1000, 1);
        // Runs at i = 0, 500, 1000 and 1500 in each thread, so flushes fall due while other
        // threads are adding to the counters.
        if (i % 500 == 0) age_last_flush(11);
      }
    });
  for (auto &t : pool) t.join();
  age_last_flush(11);
  ASSERT_EQ(0, stats_record_net_io(s, 0, 0));
  // 8 threads with 2000 reports each make 16000 reports: 16000000 bytes up and 16000 down.
  EXPECT_EQ(std::make_pair(uint64_t{threads} * reports * 1000, uint64_t{threads} * reports), monthly());
}

TEST_F(StatsTest, FailedFlushKeepsTheCounts) {
  // Without its table the flush fails with SQLITE_ERROR, which is the 0x1 looked for in the log.
  exec("DROP TABLE networkio");
  ASSERT_EQ(0, stats_record_net_io(s, 40, 50));
  age_last_flush(11);
  EXPECT_EQ(1, stats_record_net_io(s, 1, 1));
  // The 40 from before and the 1 from the failing report both stay in memory.
  EXPECT_EQ(41u, s->bytesup.load());
  EXPECT_NE(std::string::npos, log().find("failed (0x1)"));
  exec("CREATE TABLE networkio (date TEXT PRIMARY KEY, upbytes INTEGER, downbytes INTEGER)");
  // No ageing is needed: after a failed flush the next report tries again at once and writes 41
  // and 51.
  ASSERT_EQ(0, stats_record_net_io(s, 0, 0));
  EXPECT_EQ("41|51\n", query("SELECT upbytes, downbytes FROM networkio"));
}

TEST_F(StatsTest, MissingDatabaseIsNotCreated) {
  // s already exists, but its next call still has to open the file by path, and that open must not
  // create an empty database.
  unlink(dbpath.c_str());
  apr_array_header_t *a = apr_array_make(mp, 1, sizeof(const char *));
  EXPECT_EQ(1, stats_fetch_restored(s, a, mp));
  EXPECT_NE(std::string::npos, log().find("open " + dbpath + " failed ("));
  EXPECT_NE(0, access(dbpath.c_str(), F_OK));
  // A missing file is not a corrupt one, so no marker may appear.
  EXPECT_NE(0, access((dbpath + ".corrupt").c_str(), F_OK));
}

TEST_F(StatsTest, BusyDatabaseIsNotMarkedCorrupt) {
  sqlite3 *h = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(dbpath.c_str(), &h));
  // Holding the exclusive lock from a second connection makes the call below fail on a healthy
  // file.
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(h, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr));
  uint64_t up, down;
  EXPECT_EQ(1, stats_get_monthly_io(s, &up, &down));
  sqlite3_exec(h, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(h);
  // A lock goes away by itself, whereas a marker would lead to good data being replaced at the
  // next start.
  EXPECT_NE(0, access((dbpath + ".corrupt").c_str(), F_OK));
}

TEST_F(StatsTest, CorruptDatabaseIsMarkedAndRestoredAtTheNextStart) {
  // The statistics database of a real configuration directory.
  std::string app = dir + "/app";
  // The restore below is given only a file name, so the database has to lie in the configuration
  // directory that this variable leads to.
  setenv("ZELVO_CONF_DIR", app.c_str(), 1);
  std::string cfgdir = app + "/" PATH_CFGDIR_NAME;
  ASSERT_EQ(0, test_run("mkdir -p '" + cfgdir + "'"));
  std::string path = cfgdir + "/stats.db";
  // These bytes do not form an SQLite header. stats_create still succeeds, and the damage shows
  // when the first statement runs.
  test_write_file(path, std::string(8192, 'z'));
  stats_t *c = nullptr;
  ASSERT_EQ(0, stats_create(&c, path.c_str(), nullptr, mp));
  const char *one[] = {"/x", nullptr};
  EXPECT_EQ(1, stats_record_restored(c, one, mp));
  EXPECT_EQ(0, access((path + ".corrupt").c_str(), F_OK));
  EXPECT_NE(std::string::npos,
            log().find("Stats database file " + path + " corrupted, created " + path + ".corrupt to note it"));
  stats_close(c);

  const char *saved = INSTALL_DIR;
  INSTALL_DIR = ZELVO_BIN_DIR;
  ASSERT_EQ(0, upgrade_restore_malformed_state_if_needed(mp, "stats.db"));
  INSTALL_DIR = saved;
  // The marker goes once the restore is done, so the next start does not restore again.
  EXPECT_NE(0, access((path + ".corrupt").c_str(), F_OK));
  ASSERT_EQ(0, stats_create(&c, path.c_str(), nullptr, mp));
  EXPECT_EQ(0, stats_record_restored(c, one, mp));
  stats_close(c);
  // query() opens dbpath, so it is pointed at the restored file; s still belongs to the copy made
  // in SetUp.
  dbpath = path;
  EXPECT_EQ("ok\n", query("PRAGMA integrity_check"));
}

}  // namespace
