#include "config/opt.h"

#include <apr_strings.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "opt_testutil.h"
#include "testlog.h"
#include "testutil.h"

namespace {

class OptTest : public LogFileTest<OptStoreTest> {
 protected:
  OptTest() : LogFileTest("zelvo-opttest", "opt") {}

  void SetUp() override {
    unsetenv("CACHEDIR");
    LogFileTest::SetUp();
  }
  std::string str(const char *name, int nullok = 0) {
    const char *v = nullptr;
    if (opt_str(&v, name, h, nullok, mp) != 0) return "<fail>";
    return v ? v : "<none>";
  }
};

TEST_F(OptTest, FirstFillWritesDefaultRowsOnceSecondNone) {
  // Only the fixed patterns: the template's own rows aside.
  test_sql_exec(db, "DELETE FROM excludepatterns");
  ASSERT_EQ(0, opt_update_global_options(h, mp));
  EXPECT_EQ(OPT, &GLOBAL_OPTIONS);
  EXPECT_EQ(2, VERBOSE);
  EXPECT_EQ(148, test_sql_int(db, "SELECT count(*) FROM prefs"));
  EXPECT_EQ(std::string(getenv("HOME")) + "/Zelvo", OPT->sharedfolder);
  // The report-errors switch writes watchshowpath beside logtoserver: its row
  // must exist, or the switch's write stores nothing.
  EXPECT_EQ("0", test_sql_text(db, "SELECT val FROM prefs WHERE name = 'watchshowpath'"));
  EXPECT_EQ(0, OPT->watchshowpath);
  EXPECT_STREQ("CONFLICT", OPT->conflictext);
  EXPECT_EQ(1073741824, OPT->disklimit);
  // Fixed exclude patterns are in the table and so in the record.
  EXPECT_EQ(4, test_sql_int(db, "SELECT count(*) FROM excludepatterns"));
  EXPECT_STREQ("Zelvo.Cache", OPT->excludepatterns);
  std::string before = test_sql_text(db, "SELECT group_concat(name||'='||val, ';') FROM prefs");
  ASSERT_EQ(0, opt_update_global_options(h, mp));
  EXPECT_EQ(148, test_sql_int(db, "SELECT count(*) FROM prefs"));
  EXPECT_EQ(before, test_sql_text(db, "SELECT group_concat(name||'='||val, ';') FROM prefs"));
}

TEST_F(OptTest, FillCopiesVerboseAndRowFlagsFollowTheDefaults) {
  test_sql_exec(db, "INSERT INTO prefs VALUES ('verbose', '3', 0, 1)");
  ASSERT_EQ(0, opt_update_global_options(h, mp));
  EXPECT_EQ(3, VERBOSE);
  VERBOSE = 0;
  // Options the service must never change are not editable.
  for (const char *name : {"ignoresslcheck", "sharedfolder", "finalizecmd", "zelvoinfofilename", "pubkey", "privkey",
                           "metakey", "devicesig", "intkeyname", "pincode", "rootsyncid", "websyncid", "deviceid",
                           "userid", "logtoserver", "watchshowpath", "disablesymlinkcheck"})
    EXPECT_EQ(0, test_sql_int(db, std::string("SELECT editable FROM prefs WHERE name='") + name + "'")) << name;
  EXPECT_EQ(1, test_sql_int(db, "SELECT editable FROM prefs WHERE name='uploadlimitmb'"));
  EXPECT_EQ(1, test_sql_int(db, "SELECT preserved FROM prefs WHERE name='uploadlimitmb'"));
}

// Each link of the lookup chain wins over every later one.
TEST_F(OptTest, LookupChainPrecedence) {
  std::string cache = dir + "/cache";
  test_run("mkdir -p '" + cache + "'");
  struct Case {
    bool file, env, cmd, prefs;
    const char *want;
  } cases[] = {
      {true, true, true, true, "from-file"}, {false, true, true, true, "from-env"},
      {false, false, true, true, "from-cmd"}, {false, false, false, true, "from-prefs"},
      {false, false, false, false, "30"},     {true, false, false, false, "from-file"},
      {false, true, false, true, "from-env"},
  };
  for (const Case &c : cases) {
    test_sql_exec(db, "DELETE FROM prefs");
    unlink((cache + "/cachelife.override").c_str());
    unsetenv("OVERRIDE_cachelife");
    setenv("CACHEDIR", cache.c_str(), 1);
    if (c.file) test_write_file(cache + "/cachelife.override", "from-file\n");
    if (c.env) setenv("OVERRIDE_cachelife", "from-env", 1);
    if (c.prefs) test_sql_exec(db, "INSERT INTO prefs VALUES ('cachelife', 'from-prefs', 1, 1)");
    opt_t *hh = test_opt_handle(db, c.cmd ? std::vector<std::string>{"--cachelife=from-cmd"} : std::vector<std::string>{}, mp);
    ASSERT_NE(nullptr, hh);
    const char *v = nullptr;
    ASSERT_EQ(0, opt_str(&v, "cachelife", hh, 0, mp));
    EXPECT_STREQ(c.want, v) << c.file << c.env << c.cmd << c.prefs;
    // Only the defaults step writes a row.
    EXPECT_EQ(c.prefs || !strcmp(c.want, "30") ? 1 : 0, test_sql_int(db, "SELECT count(*) FROM prefs"));
    opt_close(hh);
  }
  unsetenv("OVERRIDE_cachelife");
  unsetenv("CACHEDIR");
}

TEST_F(OptTest, OverrideFileIsCutAtItsLastNewline) {
  std::string cache = dir + "/cache";
  test_run("mkdir -p '" + cache + "'");
  setenv("CACHEDIR", cache.c_str(), 1);
  struct {
    const char *content, *want;
  } cases[] = {{"42\n", "42"}, {"a\nb", "a"}, {"7\n\n", "7\n"}, {"whole", "whole"}, {"", ""}};
  for (auto &c : cases) {
    test_write_file(cache + "/cachelife.override", c.content);
    EXPECT_EQ(c.want, str("cachelife")) << c.content;
  }
  unsetenv("CACHEDIR");
}

TEST_F(OptTest, OverrideMessagesHideSecretValues) {
  std::string cache = dir + "/cache";
  test_run("mkdir -p '" + cache + "'");
  setenv("CACHEDIR", cache.c_str(), 1);
  test_write_file(cache + "/privkey.override", "FILE-SECRET-VALUE\n");
  setenv("OVERRIDE_proxypass", "ENV-SECRET-VALUE", 1);
  setenv("OVERRIDE_conflictext", "PLAIN-VALUE", 1);
  EXPECT_EQ("FILE-SECRET-VALUE", str("privkey"));
  EXPECT_EQ("ENV-SECRET-VALUE", str("proxypass"));
  EXPECT_EQ("PLAIN-VALUE", str("conflictext"));
  std::string text = log();
  EXPECT_EQ(std::string::npos, text.find("SECRET-VALUE"));
  EXPECT_NE(std::string::npos, text.find("using override value for 'proxypass' from env"));
  EXPECT_NE(std::string::npos, text.find("PLAIN-VALUE"));
  unsetenv("OVERRIDE_proxypass");
  unsetenv("OVERRIDE_conflictext");
  unsetenv("CACHEDIR");
}

TEST_F(OptTest, CommandLineLookup) {
  struct {
    std::vector<const char *> argv;
    const char *want;
  } cases[] = {
      {{"prog", "--cfgdb", "/x/cfg.db", "a"}, "/x/cfg.db"},
      {{"prog", "--cfgdb=/x/cfg.db"}, "/x/cfg.db"},
      {{"prog", "--verbose", "3", "--cfgdb", "/x"}, nullptr},  // the separate 3 ends the scan
      {{"prog", "--verbose=3", "--cfgdb", "/x"}, "/x"},
      {{"prog", "--cfgdb"}, nullptr},
      {{"prog", "a", "--cfgdb", "/x"}, nullptr},
      {{"prog", "--", "--cfgdb", "/x"}, nullptr},
      {{"prog", "--cfgdb="}, ""},
  };
  for (auto &c : cases) {
    const char *v = nullptr;
    ASSERT_EQ(0, lookup_cmdline(&v, c.argv.data(), static_cast<int>(c.argv.size()), "cfgdb", mp));
    if (c.want)
      EXPECT_STREQ(c.want, v ? v : "<none>") << c.argv.size();
    else
      EXPECT_EQ(nullptr, v) << c.argv[1];
  }
}

TEST_F(OptTest, CreateTakesCfgdbAndRestFromArguments) {
  const char *const *rest = nullptr;
  opt_t *hh = nullptr;
  const char *a1[] = {"dummy-for-legacy", "--cfgdb", db.c_str(), "a", "b", nullptr};
  ASSERT_EQ(0, opt_create(&hh, &rest, a1, 5, mp));
  EXPECT_EQ(db, opt_dbpath(hh));
  EXPECT_STREQ("--cfgdb", rest[0]);
  EXPECT_STREQ("b", rest[3]);
  EXPECT_EQ(nullptr, rest[4]);
  opt_close(hh);
  std::string arg2 = "--cfgdb=" + db;
  const char *a2[] = {"dummy-for-legacy", arg2.c_str(), "--", "a", "b", nullptr};
  ASSERT_EQ(0, opt_create(&hh, &rest, a2, 5, mp));
  EXPECT_STREQ("a", rest[0]);
  EXPECT_STREQ("b", rest[1]);
  opt_close(hh);
  // A lock file that cannot be made fails the creation.
  const char *a4[] = {"dummy-for-legacy", "--cfgdb=/nonexistent-dir/cfg.db", nullptr};
  EXPECT_EQ(1, opt_create(&hh, nullptr, a4, 2, mp));
  // A second ordinary creation in one process is refused.
  const char *a3[] = {"prog", arg2.c_str(), nullptr};
  opt_create(&hh, nullptr, a3, 2, mp);
  EXPECT_EQ(1, opt_create(&hh, nullptr, a3, 2, mp));
  EXPECT_NE(std::string::npos, log().find("opt_create has already been called"));
}

TEST_F(OptTest, IntegersAndNames) {
  struct {
    const char *stored;
    int32_t want32;
  } cases[] = {{"12abc", 12}, {"abc", 0}, {"4294967297", 1}, {" -7", -7}, {"1700000000", 1700000000}, {"", 0}};
  for (auto &c : cases) {
    test_sql_exec(db, "DELETE FROM prefs");
    test_sql_exec(db, std::string("INSERT INTO prefs VALUES ('cachelife', '") + c.stored + "', 1, 1)");
    int32_t v = -99;
    ASSERT_EQ(0, opt_int(&v, "cachelife", h, 0, mp));
    EXPECT_EQ(c.want32, v) << c.stored;
  }
  // Case-blind lookup, exact setter.
  test_sql_exec(db, "INSERT INTO prefs VALUES ('verbose', '5', 1, 0)");
  EXPECT_EQ("5", str("Verbose"));
  EXPECT_EQ(0, opt_set(h, "Verbose", "9", mp));
  EXPECT_EQ("5", str("verbose"));
  EXPECT_EQ(0, opt_set(h, "verbose", "9", mp));
  EXPECT_EQ("9", str("VERBOSE"));
  // Setters never insert rows.
  EXPECT_EQ(0, opt_set(h, "backupdisks", "x", mp));
  EXPECT_EQ("<none>", str("backupdisks", 1));
  EXPECT_EQ("<fail>", str("backupdisks", 0));
  // A name that is not alphanumeric reaches no SQL, but the environment answers it.
  EXPECT_EQ("<fail>", str("a'b", 1));
  EXPECT_NE(std::string::npos, log().find("a'b is not alphanum (contains ')"));
  setenv("OVERRIDE_x-y", "ok", 1);
  EXPECT_EQ("ok", str("x-y"));
  unsetenv("OVERRIDE_x-y");
  // An empty environment value counts, and reads as 0.
  setenv("OVERRIDE_cachelife", "", 1);
  int32_t v = -1;
  ASSERT_EQ(0, opt_int(&v, "cachelife", h, 0, mp));
  EXPECT_EQ(0, v);
  unsetenv("OVERRIDE_cachelife");
}

TEST_F(OptTest, UpdateIfEditable) {
  test_sql_exec(db, "INSERT INTO prefs VALUES ('ignoresslcheck', '0', 0, 0), ('uploadlimitmb', '0', 1, 1)");
  EXPECT_EQ(0, opt_update_if_editable(h, "ignoresslcheck", "1", mp));
  EXPECT_EQ("0", str("ignoresslcheck"));
  EXPECT_NE(std::string::npos, log().find("did not update pref 'ignoresslcheck' to '1' (0)"));
  EXPECT_EQ(0, opt_update_if_editable(h, "uploadlimitmb", "5", mp));
  EXPECT_EQ("5", str("uploadlimitmb"));
}

// Other processes reload when the stamp changes: every change must move it,
// two within one second too, while the stored form stays whole seconds.
TEST_F(OptTest, EveryStampMovesUpdatetimeForward) {
  struct {
    const char *what;
    const char *stored;  // nullptr: no row yet
    int32_t now;
    const char *want;
  } cases[] = {
      {"older stamp: now", "1000", 2000, "2000"},
      {"same second: one more", "2000", 2000, "2001"},
      {"stamp ahead of the clock: one more", "2005", 2000, "2006"},
      {"no row yet: now", nullptr, 2000, "2000"},
      {"unreadable stamp: now", "junk", 2000, "2000"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    test_sql_exec(db, "DELETE FROM prefs WHERE name = 'updatetime'");
    if (c.stored)
      test_sql_exec(db, std::string("INSERT INTO prefs VALUES ('updatetime', '") + c.stored + "', 0, 1)");
    ASSERT_EQ(0, opt_set_updatetime(h, c.now, mp));
    EXPECT_EQ(c.want, test_sql_text(db, "SELECT val FROM prefs WHERE name = 'updatetime'"));
  }
  // Two changes within one second: two different stamps.
  int32_t now = static_cast<int32_t>(apr_time_sec(apr_time_now()));
  ASSERT_EQ(0, opt_set_updatetime(h, now, mp));
  std::string first = str("updatetime");
  ASSERT_EQ(0, opt_set_updatetime(h, now, mp));
  EXPECT_EQ(std::to_string(atoi(first.c_str()) + 1), str("updatetime"));
}

TEST_F(OptTest, ListTables) {
  apr_array_header_t *list = nullptr;
  // The template's own rows aside.
  test_sql_exec(db, "DELETE FROM ignorepatterns; DELETE FROM defaultexcludepatterns");
  ASSERT_EQ(0, opt_str_array_add("p1", "pattern", "ignorepatterns", h, mp));
  ASSERT_EQ(0, opt_str_array_add("p2", "pattern", "ignorepatterns", h, mp));
  ASSERT_EQ(0, opt_str_array_add("p1", "pattern", "ignorepatterns", h, mp));
  ASSERT_EQ(0, opt_str_array(&list, "ignorepatterns", h, 0, mp));
  ASSERT_EQ(2, list->nelts);
  EXPECT_EQ(0, opt_str_array_del("absent", "pattern", "ignorepatterns", h, mp));
  EXPECT_EQ(0, opt_str_array_del("p2", "pattern", "ignorepatterns", h, mp));
  EXPECT_EQ(1, test_sql_int(db, "SELECT count(*) FROM ignorepatterns"));

  // Names outside the fixed list never reach SQL.
  for (const char *t : {"prefs", "sqlite_master", "ignorepatterns;x", "IgnorePatterns"}) {
    EXPECT_EQ(1, opt_str_array(&list, t, h, 0, mp)) << t;
    EXPECT_EQ(1, opt_str_array_add("v", "pattern", t, h, mp)) << t;
    EXPECT_EQ(1, opt_table_reset(t, "defaultexcludepatterns", h, mp)) << t;
  }
  EXPECT_EQ(1, opt_str_array_add("v", "name", "ignorepatterns", h, mp));
  EXPECT_EQ(1, opt_str_array_add("v", "pattern", "selsyncincpaths", h, mp));

  test_sql_exec(db, "INSERT INTO defaultexcludepatterns VALUES ('d1'), ('d2')");
  ASSERT_EQ(0, opt_table_reset("excludepatterns", "defaultexcludepatterns", h, mp));
  EXPECT_EQ("d1,d2", test_sql_text(db, "SELECT group_concat(pattern) FROM (SELECT pattern FROM excludepatterns ORDER BY 1)"));

  apr_array_header_t *pats = apr_array_make(mp, 2, sizeof(const char *));
  APR_ARRAY_PUSH(pats, const char *) = "x1";
  APR_ARRAY_PUSH(pats, const char *) = "x1";
  ASSERT_EQ(0, opt_set_exclude_patterns(h, pats, mp));
  EXPECT_EQ("x1", test_sql_text(db, "SELECT group_concat(pattern) FROM excludepatterns"));

  // A list given on the command line is split like a shell line.
  opt_t *hh = test_opt_handle(db, {"--ignorepatterns=a 'b c' d\\ e"}, mp);
  ASSERT_EQ(0, opt_str_array(&list, "ignorepatterns", hh, 0, mp));
  ASSERT_EQ(3, list->nelts);
  EXPECT_STREQ("b c", APR_ARRAY_IDX(list, 1, const char *));
  EXPECT_STREQ("d e", APR_ARRAY_IDX(list, 2, const char *));
  opt_close(hh);
}

TEST_F(OptTest, TextAndListFieldsFailWhenTooLong) {
  ASSERT_EQ(0, opt_update_global_options(h, mp));
  test_sql_exec(db, "UPDATE prefs SET val = '/' || substr(printf('%0600d', 0), 1, 510) WHERE name = 'sharedfolder'");
  ASSERT_EQ(0, opt_update_global_options(h, mp));
  EXPECT_EQ(511u, strlen(OPT->sharedfolder));
  test_sql_exec(db, "UPDATE prefs SET val = val || 'x' WHERE name = 'sharedfolder'");
  EXPECT_EQ(1, opt_update_global_options(h, mp));
  EXPECT_NE(std::string::npos, log().find("buffer for item sharedfolder too small, want 513 got 512"));
  EXPECT_EQ(511u, strlen(OPT->sharedfolder));
  test_sql_exec(db, "UPDATE prefs SET val = '/s' WHERE name = 'sharedfolder'");

  test_sql_exec(db, "INSERT INTO selsyncincpaths VALUES ('a'), (''), ('bc')");
  ASSERT_EQ(0, opt_update_global_options(h, mp));
  EXPECT_EQ(0, memcmp(OPT->selsyncincpaths, "a\0bc\0\0", 6));
  // Entries with their zero bytes filling exactly width-1 bytes fit.
  test_sql_exec(db, "DELETE FROM selsyncincpaths");
  test_sql_exec(db, "INSERT INTO selsyncincpaths VALUES (substr(printf('%01100d', 0), 1, 1022))");
  ASSERT_EQ(0, opt_update_global_options(h, mp));
  EXPECT_EQ(1022u, strlen(OPT->selsyncincpaths));
  test_sql_exec(db, "UPDATE selsyncincpaths SET path = path || '1'");
  EXPECT_EQ(1, opt_update_global_options(h, mp));
  EXPECT_NE(std::string::npos, log().find("buffer for array item selsyncincpaths too small"));
  EXPECT_EQ(1022u, strlen(OPT->selsyncincpaths));  // the previous list stays
}

TEST_F(OptTest, FetchAllAndFindAndReplace) {
  test_sql_exec(db, "INSERT INTO prefs VALUES ('a', '/old/x', 0, 1), ('b', 'keep', 0, 0)");
  ASSERT_EQ(0, opt_find_and_replace(h, "/old/", "/new/", mp));
  apr_array_header_t *prefs = apr_array_make(mp, 4, sizeof(opt_pref_t));
  ASSERT_EQ(0, opt_fetch_all(h, prefs, mp));
  ASSERT_EQ(2, prefs->nelts);
  opt_pref_t &a = APR_ARRAY_IDX(prefs, 0, opt_pref_t);
  EXPECT_STREQ("/new/x", a.val);
  EXPECT_EQ(1, a.preserved);
  test_sql_exec(db, "INSERT INTO prefs VALUES ('c', NULL, 0, 0)");
  EXPECT_EQ(1, opt_fetch_all(h, prefs, mp));
}

TEST_F(OptTest, BadDatabaseFailsWithAMessage) {
  test_write_file(db, "this is not a database, it is a text file of some length............\n");
  EXPECT_EQ("<fail>", str("verbose"));
  opt_t *hh = test_opt_handle(dir + "/missing.db", {}, mp);
  ASSERT_NE(nullptr, hh);
  const char *v = nullptr;
  EXPECT_EQ(1, opt_str(&v, "verbose", hh, 0, mp));
  EXPECT_NE(std::string::npos, log().find("missing.db failed"));
  opt_close(hh);
}

TEST_F(OptTest, WaitUntilReady) {
  test_sql_exec(db, "INSERT INTO prefs VALUES ('isready', '0', 0, 0)");
  int set = -1;
  std::thread setter([&] {
    usleep(200000);
    set = test_sql_exec(db, "UPDATE prefs SET val = '1' WHERE name = 'isready'");
  });
  EXPECT_EQ(0, opt_wait_until_ready(h, mp));
  setter.join();
  EXPECT_EQ(SQLITE_OK, set);
}

TEST_F(OptTest, LegacyHandleTakesTheHighestVersion) {
  const char *app = getenv("ZELVO_CONF_DIR");
  ASSERT_NE(nullptr, app);
  opt_t *hh = nullptr;
  test_run(std::string("rm -rf '") + app + "'/0.8.*");
  EXPECT_EQ(1, opt_create_legacy_v8(&hh, mp));
  for (const char *v : {"0.8.3", "0.8.12"}) {
    test_run(std::string("mkdir -p '") + app + "/" + v + "'");
    ASSERT_EQ(0, test_make_cfgdb(std::string(app) + "/" + v + "/cfg.db"));
  }
  ASSERT_EQ(0, opt_create_legacy_v8(&hh, mp));
  EXPECT_EQ(std::string(app) + "/0.8.12/cfg.db", opt_dbpath(hh));
  opt_close(hh);
}

// While a store call runs, no other process can take the lock file.
TEST_F(OptTest, StoreCallHoldsTheFileLock) {
  std::string lockfile = db + ".lock";
  std::string probe = "flock -n '" + lockfile + "' true";
  int inside = -1;
  ASSERT_EQ(0, opt_store_call(h, [&](opt_t *) {
    inside = test_run(probe);
    return 0;
  }));
  EXPECT_NE(0, inside);
  EXPECT_EQ(0, test_run(probe));
  EXPECT_EQ(0600, test_file_mode(lockfile));
}

// A connection SQLite cannot close at once (a statement left open) fails its
// store call but does not stay behind: the next call opens afresh.
TEST_F(OptTest, StoreCallThatCannotCloseLeavesNoConnection) {
  sqlite3_stmt *left = nullptr;
  EXPECT_EQ(1, opt_store_call(h, [&](opt_t *hh) {
    return sqlite3_prepare_v2(hh->db, "SELECT 1", -1, &left, nullptr) == SQLITE_OK ? 0 : 2;
  }));
  EXPECT_EQ(nullptr, h->db);
  EXPECT_TRUE(logged("opt_close_db(h) failed (0x1)"));
  EXPECT_NE("<fail>", str("uploadlimitmb"));  // writes the default row
  EXPECT_EQ(0, opt_set(h, "uploadlimitmb", "9", mp));
  EXPECT_EQ("9", str("uploadlimitmb"));
  sqlite3_finalize(left);  // the deferred close completes here
}

// A program or tool reading cfg.db without the lock file holds the commit
// back while its read transaction lasts: the write waits for it, and one
// that cannot wait long enough fails instead of being lost silently.
TEST_F(OptTest, AnOutsideReaderDelaysTheCommitOrFailsIt) {
  ASSERT_NE("<fail>", str("uploadlimitmb"));  // writes the default row
  sqlite3 *reader = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open_v2(db.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr));
  auto hold = [&] { return sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM prefs;", nullptr, nullptr, nullptr); };
  auto release = [&] { return sqlite3_exec(reader, "COMMIT;", nullptr, nullptr, nullptr); };

  ASSERT_EQ(SQLITE_OK, hold());
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    release();
  });
  EXPECT_EQ(0, opt_set(h, "uploadlimitmb", "9", mp));
  later.join();
  EXPECT_EQ("9", str("uploadlimitmb"));

  const int saved = OPT_BUSY_MSEC;
  OPT_BUSY_MSEC = 50;
  ASSERT_EQ(SQLITE_OK, hold());
  EXPECT_EQ(1, opt_set(h, "uploadlimitmb", "5", mp));
  ASSERT_EQ(SQLITE_OK, release());
  OPT_BUSY_MSEC = saved;
  EXPECT_TRUE(logged("sqlite3_exec COMMIT failed"));
  EXPECT_EQ("9", str("uploadlimitmb"));
  sqlite3_close(reader);
}

// Two processes with two threads each: every opt_set succeeds, and
// read-modify-write store calls never interleave.
TEST_F(OptTest, TwoProcessesTwoThreadsEach) {
  test_sql_exec(db, "INSERT INTO prefs VALUES ('counter', '0', 0, 0), ('t0', '', 0, 0), ('t1', '', 0, 0)");
  const int N = 1000, INCR = 100;
  pid_t kids[2];
  for (int p = 0; p < 2; p++) {
    kids[p] = fork();
    ASSERT_GE(kids[p], 0);
    if (kids[p] == 0) {
      apr_pool_t *cmp = nullptr;
      apr_pool_create(&cmp, nullptr);
      opt_t *ch = test_opt_handle(db, {}, cmp);
      int failures = ch ? 0 : 1000000;
      auto worker = [&](int t) {
        apr_pool_t *tp = nullptr;
        apr_pool_create_unmanaged(&tp);
        std::string name = "t" + std::to_string(t);
        for (int i = 0; i < N; i++) {
          if (opt_set(ch, name.c_str(), std::to_string(i).c_str(), tp) != 0) __atomic_add_fetch(&failures, 1, __ATOMIC_SEQ_CST);
          if (i % (N / INCR) == 0) {
            int rc = opt_store_call(ch, [&](opt_t *hh) {
              int32_t c = 0;
              if (get_int(&c, "counter", hh, 0, tp) != 0) return 1;
              return set_int(hh, "counter", c + 1, tp);
            });
            if (rc != 0) __atomic_add_fetch(&failures, 1, __ATOMIC_SEQ_CST);
          }
          apr_pool_clear(tp);
        }
        apr_pool_destroy(tp);
      };
      if (ch) {
        std::thread a(worker, 0), b(worker, 1);
        a.join();
        b.join();
      }
      _exit(failures == 0 ? 0 : 1);
    }
  }
  for (pid_t k : kids) {
    int status = 0;
    ASSERT_EQ(k, waitpid(k, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(2 * 2 * INCR, test_sql_int(db, "SELECT val FROM prefs WHERE name = 'counter'"));
  EXPECT_EQ(std::to_string(N - 1), test_sql_text(db, "SELECT val FROM prefs WHERE name = 't0'"));
}

}  // namespace
