// The state store's handle: creation, connection, vacuum, usage, backup copy
// and corrupt marker.
#include "state.h"

#include <sys/stat.h>

#include <atomic>
#include <string>
#include <thread>

#include "log.h"
#include "testutil.h"

namespace {

// Runs the state store's handle through its life on a copy of the resource database made before
// each test: create, open, use, close, with backup, vacuum and usage reports along the way. A test
// calls create first, which fills s, and most then open the connection. Results are read from the
// handle, from files next to the database and from one log shared by the suite, which is rotated
// before each test.
class StateTest : public PoolTest {
 protected:
  static std::string logfile;
  static void SetUpTestSuite() {
    std::string dir = test_tmpdir("logs");
    // The directory has to be in the environment before log_init runs. The log's name is the
    // program's name with .log in place of .exe.
    setenv("ZELVO_LOG_DIR", dir.c_str(), 1);
    LOG_TO_STDERR = 0;
    ASSERT_EQ(0, log_init("/opt/zelvo/bin/zelvo-statetest.exe"));
    logfile = dir + "/zelvo-statetest.log";
  }
  std::string dir, dbfile;
  global_options_t opts = {};
  state_t *s = nullptr;

  void SetUp() override {
    PoolTest::SetUp();
    VERBOSE = 0;
    // Tests search the whole log text, so lines left by an earlier test could satisfy or spoil a
    // search.
    log_rotate();
    dir = test_tmpdir("state");
    dbfile = dir + "/state.db";
    setenv("ZELVO_CONF_DIR", (dir + "/app").c_str(), 1);
    ASSERT_EQ(0, test_run("cp '" + std::string(ZELVO_RES_DIR) + "/state.db' '" + dbfile + "'"));
  }
  void TearDown() override {
    if (s) state_close_db(s, mp);
    VERBOSE = 0;
    PoolTest::TearDown();
  }
  // With isready 0 the handle comes back unconnected and the test opens it; with 1 the first
  // backup is made and the connection stays open, so no state_open_db call is needed.
  void create(int isready) {
    opts.isready = isready;
    ASSERT_EQ(0, state_create(&s, dbfile.c_str(), (dbfile + ".lock").c_str(), &opts, mp));
  }
  static std::string log() { return test_read_file(logfile); }
  static int mode(const std::string &path) {
    struct stat st;
    // A failed stat gives -1, which no masked mode can equal, and exists() relies on that.
    return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
  }
  static bool exists(const std::string &path) { return mode(path) >= 0; }
  int filled_slots() {
    int n = 0;
    for (auto *stmt : s->stmtcache) n += stmt != nullptr;
    return n;
  }
};
std::string StateTest::logfile;

TEST_F(StateTest, CreateMakesTheFirstBackupOnlyWhenReady) {
  create(0);
  EXPECT_FALSE(exists(dbfile + ".backup"));
  EXPECT_EQ(nullptr, s->db);
  EXPECT_EQ(0600, mode(dbfile + ".lock"));
  EXPECT_EQ(dbfile + ".changecount", s->changecountfile);
  EXPECT_NE(nullptr, s->taskstatus);

  // The first handle never got a connection, so dropping it leaves nothing open for TearDown to
  // miss.
  s = nullptr;
  create(1);
  ASSERT_TRUE(exists(dbfile + ".backup"));
  EXPECT_FALSE(exists(dbfile + ".backup.inprog"));
  EXPECT_EQ(0600, mode(dbfile + ".backup"));
  std::string out;
  ASSERT_EQ(0, test_run("sqlite3 '" + dbfile + ".backup' 'PRAGMA integrity_check; SELECT version FROM dbversion;'", &out));
  EXPECT_EQ("ok\n4\n", out);
}

TEST_F(StateTest, OpenSetsPragmasAndRefusesASecondOpen) {
  create(0);
  ASSERT_EQ(0, state_open_db(s, mp));
  sqlite3_stmt *st = nullptr;
  // These settings belong to a connection, so they must be read through s->db. The statement is
  // prepared outside stmtcache and so does not add to the three slots counted below.
  ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(s->db, "SELECT (SELECT foreign_keys FROM pragma_foreign_keys)||','||"
                                                 "(SELECT recursive_triggers FROM pragma_recursive_triggers)||','||"
                                                 "(SELECT cache_size FROM pragma_cache_size)",
                                          -1, &st, nullptr));
  ASSERT_EQ(SQLITE_ROW, sqlite3_step(st));
  EXPECT_STREQ("1,1,8000", reinterpret_cast<const char *>(sqlite3_column_text(st, 0)));
  // The text belongs to the statement, so the comparison has to come before this call.
  sqlite3_finalize(st);
  EXPECT_EQ(3, filled_slots());
  EXPECT_EQ(1, state_open_db(s, mp));
  EXPECT_NE(std::string::npos, log().find("dbopen " + dbfile + " is already open"));
}

TEST_F(StateTest, OpenOfAMissingDatabaseFails) {
  // Changed before create, because the handle takes its paths from dbfile at that moment.
  dbfile = dir + "/missing.db";
  create(0);
  EXPECT_EQ(1, state_open_db(s, mp));
  EXPECT_EQ(nullptr, s->db);
  EXPECT_FALSE(exists(dbfile));  // never created here
  EXPECT_NE(std::string::npos, log().find("dbopen " + dbfile + " failed: unable to open database file"));
}

TEST_F(StateTest, CloseEmptiesTheCacheAndAddsTheChangeCount) {
  create(0);
  ASSERT_EQ(0, state_open_db(s, mp));
  for (int64_t id = 1; id <= 12; id++) ASSERT_EQ(0, state_insert_or_ignore_label(s->db, s->stmtcache, id, "x"));
  ASSERT_EQ(0, state_close_db(s, mp));
  EXPECT_EQ(nullptr, s->db);
  EXPECT_EQ(0, filled_slots());
  EXPECT_EQ("12", test_read_file(s->changecountfile));
  EXPECT_EQ(0600, mode(s->changecountfile));
  // A session without changes adds 0, so the file still says 12; overwriting instead of adding
  // would leave 0.
  ASSERT_EQ(0, state_open_db(s, mp));
  ASSERT_EQ(0, state_close_db(s, mp));
  EXPECT_EQ("12", test_read_file(s->changecountfile));
  // TearDown closes the handle again after a test that closed it, and depends on this result.
  EXPECT_EQ(0, state_close_db(s, mp));  // closed already: nothing to do
}

TEST_F(StateTest, VacuumEmptiesTheCacheFirst) {
  create(0);
  ASSERT_EQ(0, state_open_db(s, mp));
  state_select_remotepath_by_id_resp_t r;
  // Finds no row, but leaves a statement in the cache beside those from opening. Vacuum must drop
  // them all, which leaves just its own slot filled.
  ASSERT_EQ(1, state_select_remotepath_by_id(s->db, s->stmtcache, &r, 5));
  ASSERT_EQ(0, state_vacuum_db_locked(s, mp));
  EXPECT_EQ(1, filled_slots());
  EXPECT_NE(nullptr, s->stmtcache[STATE_VACUUM_QUERY]);
}

TEST_F(StateTest, BusyDatabaseIsWaitedFor) {
  create(0);
  ASSERT_EQ(0, state_open_db(s, mp));
  sqlite3 *other = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(dbfile.c_str(), &other));
  // Takes the write lock at once, so the insert below meets a busy database until the thread
  // commits about 0.1 s later.
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr));
  std::thread release([other] {
    apr_sleep(100 * 1000);
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  });
  VERBOSE = VERBOSE_STATE;
  EXPECT_EQ(0, state_insert_or_ignore_label(s->db, s->stmtcache, 9, "waited"));
  VERBOSE = 0;
  // The thread still uses the second connection until it ends, so the join must come before the
  // close.
  release.join();
  sqlite3_close(other);
  EXPECT_NE(std::string::npos, log().find("sqlite is busy ("));
}

TEST_F(StateTest, UsageReportListsCountedStatements) {
  create(0);
  // The counters are not tied to one handle, so they are cleared first; the count of 1 then comes
  // from this open alone.
  state_reset_usage(s);
  ASSERT_EQ(0, state_open_db(s, mp));
  state_print_usage(s);
  std::string text = log();
  EXPECT_NE(std::string::npos, text.find("==== details ===\n"));
  char line[128];
  snprintf(line, sizeof line, "%-60s %-6.3f %-7lld", "STATE_ENABLE_FK_QUERY", 0.0, 1LL);
  // Only the name padded to 60 characters is compared, since the time printed after it varies.
  EXPECT_NE(std::string::npos, text.find(std::string(line, 60))) << text;
  EXPECT_NE(std::string::npos, text.find(" 1      \n"));
  // Without this the search for an absent name would find it in the first report.
  log_rotate();
  state_reset_usage(s);
  state_print_usage(s);
  EXPECT_EQ(std::string::npos, log().find("STATE_ENABLE_FK_QUERY"));
}

TEST_F(StateTest, BackupKeepsTheOldCopyWhenStopped) {
  create(1);
  ASSERT_NE(nullptr, s->db);  // the first backup left the connection open
  // Enough pages that the copy takes more than one step.
  ASSERT_EQ(0, state_begin_transaction(s->db, s->stmtcache));
  // 1200 labels of 4000 bytes make about 4.8 MB, and one transaction spares a commit for each
  // insert.
  std::string big(4000, 'x');
  for (int64_t id = 1; id <= 1200; id++)
    ASSERT_EQ(0, state_insert_or_ignore_label(s->db, s->stmtcache, id, big.c_str()));
  ASSERT_EQ(0, state_end_transaction(s->db, s->stmtcache));
  // Read after the inserts but before the stopped attempt, so it holds the first backup, without
  // the new labels.
  std::string old = test_read_file(dbfile + ".backup");
  // A nonzero return stops the copy, and the save then returns 1; the callback further down
  // returns 0 to let it go on.
  auto stop = [](void *, double, double, double, double) { return 1; };
  EXPECT_EQ(1, state_save_backup_copy(s, stop, nullptr, mp));
  EXPECT_NE(std::string::npos, log().find("callback aborted"));
  EXPECT_TRUE(old == test_read_file(dbfile + ".backup"));

  struct progress_t {
    int calls;
    double last;
  } p = {0, 0};
  auto note = [](void *ctx, double, double, double total, double done) {
    auto *q = static_cast<progress_t *>(ctx);
    q->calls++;
    q->last = done / total;
    return 0;
  };
  ASSERT_EQ(0, state_save_backup_copy(s, note, &p, mp));
  EXPECT_GT(p.calls, 0);
  std::string out;
  ASSERT_EQ(0, test_run("sqlite3 '" + dbfile + ".backup' 'SELECT COUNT(*) FROM labels'", &out));
  // The 1200 inserted labels plus one that was in the database before them.
  EXPECT_EQ("1201\n", out);
}

TEST_F(StateTest, CorruptMarkerIsAPrivateEmptyFile) {
  create(0);
  ASSERT_EQ(0, state_mark_corrupt(s, mp));
  EXPECT_EQ(0600, mode(dbfile + ".corrupt"));
  EXPECT_EQ("", test_read_file(dbfile + ".corrupt"));
  EXPECT_NE(std::string::npos, log().find("creating corrupt marker for '" + dbfile + "'"));
}

TEST_F(StateTest, UnsetFieldWarningNamesTheFieldAndChangesNothing) {
  state_info_t i = {};
  // A direct write does not set the field's flag, so SI_GET logs a warning yet still returns 7.
  // SI_SET sets the flag, so reading id stays silent.
  i.queueid = 7;
  EXPECT_EQ(7, SI_GET(&i, queueid));
  SI_SET(&i, id, 3);
  EXPECT_EQ(3, SI_GET(&i, id));
  std::string text = log();
  EXPECT_NE(std::string::npos, text.find("state_test.cpp("));
  EXPECT_NE(std::string::npos, text.find("using unset field queueid\n"));
  EXPECT_EQ(std::string::npos, text.find("using unset field id"));
  // Given a name with a slash, the warning prints just the part after it.
  EXPECT_EQ(1, state_warn_re_unset_field("x.cpp", 1, "lid/cachekey"));
  EXPECT_NE(std::string::npos, log().find("x.cpp(1): using unset field cachekey\n"));
}

}  // namespace
