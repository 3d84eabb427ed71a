// The state store: handle and connection, the locked-operation wrapper across
// threads and processes, change count, damage and recovery, lock alarms,
// usage table, backup copy and path caches.
#include "state/state.h"

#include <apr_portable.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "statehandle.h"

namespace {

// ---- workers of the tests ----

// Adds n new labels and returns result.
int add_labels_locked(state_t *s, int n, int result, apr_pool_t *) {
  static int64_t next = 1000000;
  int rv = 1;
  STATE_ASSERT_LOCKED(s);
  for (int k = 0; k < n; k++) CHECK_RC(QPUT_VA(insert_or_ignore_label, s, next++, "x"));
  rv = result;
exit:
  return rv;
}

int nothing_locked(state_t *s, apr_pool_t *) {
  STATE_ASSERT_LOCKED(s);
  return 0;
}

// Each connection of the exclusion test commits without waiting for the disk.
int no_sync_locked(state_t *s, apr_pool_t *) {
  int rv = 1;
  STATE_ASSERT_LOCKED(s);
  CHECK_RC(QPUT_NA(disable_synchronous, s));
  rv = 0;
exit:
  return rv;
}

// Reads the counter (remote row 1's size), pauses and writes it back plus
// one. While it runs, no other open of the lock file may take it.
int bump_locked(state_t *s, int probefd, std::atomic<int> *violations, apr_pool_t *) {
  int rv = 1;
  state_select_remotepath_by_id_resp_t r;
  STATE_ASSERT_LOCKED(s);
  if (flock(probefd, LOCK_EX | LOCK_NB) == 0) {
    (*violations)++;
    flock(probefd, LOCK_UN);
  }
  CHECK_RC(QGET_VA(select_remotepath_by_id, &r, s, 1));
  apr_sleep(100);
  CHECK_RC(QPUT_VA(insert_or_replace_remotepath, s, 1, 0, 2, 0, r.size + 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0));
  rv = 0;
exit:
  return rv;
}

// Calls a wrapped operation and a worker from inside a worker.
int reenter_locked(state_t *s, int *inner, int *other_thread, apr_pool_t *mp) {
  STATE_ASSERT_LOCKED(s);
  apr_array_header_t *kids = apr_array_make(mp, 4, sizeof(state_info_t *));
  *inner = state_fetch_remote_kids(s, 0, kids, mp);
  // Another thread must not slip into the running operation's connection.
  std::thread t([&] { *other_thread = nothing_locked(s, mp); });
  t.join();
  return 0;
}

// The test clock.
int64_t FAKE_NOW = 0;
int64_t FAKE_STEP = 0;
int64_t fake_clock() { return FAKE_NOW += FAKE_STEP; }
int busy_commit(state_t *) { return SQLITE_BUSY; }

// One process of the exclusion test: its own handle, threads × ops bumps.
// Returns the number of failed operations plus lock violations.
int run_bumps(const std::string &dbfile, int threads, int ops) {
  apr_pool_t *mp = nullptr;
  state_t *s = nullptr;
  global_options_t opts = {};
  std::atomic<int> failures{0}, violations{0};
  apr_pool_create(&mp, nullptr);
  if (state_create(&s, dbfile.c_str(), (dbfile + ".lock").c_str(), &opts, mp) != 0) return 1;
  if (STATE_LOCKED(s, STATE_WRAP_NO_TRANSACTION, mp, no_sync_locked(s, mp)) != 0) return 1;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; t++) {
    pool.emplace_back([&] {
      apr_pool_t *tp = nullptr;
      apr_pool_create(&tp, nullptr);
      int probefd = open((dbfile + ".lock").c_str(), O_RDWR | O_CLOEXEC);
      for (int k = 0; k < ops; k++)
        if (STATE_LOCKED(s, STATE_WRAP_STANDARD, tp, bump_locked(s, probefd, &violations, tp)) != 0) failures++;
      close(probefd);
      apr_pool_destroy(tp);
    });
  }
  for (auto &t : pool) t.join();
  state_close(s, mp);
  return failures + violations;
}

class StateTest : public StateHandleTest {
 protected:
  // Nothing of the test's own holds the file open: tests move and
  // checkpoint it.
  StateTest() : StateHandleTest("zelvo-statetest", false) {}
  std::string tmpl = std::string(ZELVO_RES_DIR) + "/state.db";

  void create(int isready, int linger = 60) {
    opts.isready = isready;
    StateHandleTest::create(linger);
    state_mark_locked(s, -1, mp);  // the count belongs to the process, not to a test
  }
  int labels(int n, int result = 0) {
    return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, add_labels_locked(s, n, result, mp));
  }
  int nothing() { return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, nothing_locked(s, mp)); }
  static int mode(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
  }
  static bool exists(const std::string &path) { return mode(path) >= 0; }
  // The names beside the backup that begin with its name: temporary copies
  // and their journals.
  std::vector<std::string> backup_leftovers() {
    std::vector<std::string> names;
    std::string base = "state.db.backup";
    if (DIR *d = opendir(dir.c_str())) {
      while (struct dirent *e = readdir(d))
        if (base != e->d_name && std::string(e->d_name).rfind(base, 0) == 0) names.push_back(e->d_name);
      closedir(d);
    }
    return names;
  }
  int filled_slots() {
    int n = 0;
    for (auto *stmt : s->stmtcache) n += stmt != nullptr;
    return n;
  }
};

// ---- handle and connection ----

TEST_F(StateTest, CreateMakesTheFirstBackupOnlyWhenReadyAndNoneExists) {
  create(0);
  EXPECT_FALSE(exists(dbfile + ".backup"));
  EXPECT_EQ(nullptr, s->db);
  EXPECT_EQ(0600, mode(dbfile + ".lock"));
  apr_os_file_t fd = -1;
  ASSERT_EQ(APR_SUCCESS, apr_os_file_get(&fd, s->lock.fd));
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(dbfile + ".changecount", s->changecountfile);
  EXPECT_EQ(0, state_set_linger_open(s, -1));
  EXPECT_EQ(-1000000, s->linger);
  ASSERT_NE(nullptr, s->taskstatus);
  EXPECT_EQ(static_cast<void *>(&s->taskstatus->lcachehits), s->lcache.hits);
  EXPECT_EQ(static_cast<void *>(&s->taskstatus->rcachemisses), s->rcache.misses);
  state_close(s, mp);

  create(1);
  ASSERT_TRUE(exists(dbfile + ".backup"));
  EXPECT_NE(nullptr, s->db);  // the backup ran a locked operation, which lingers
  EXPECT_EQ(std::vector<std::string>(), backup_leftovers());
  EXPECT_EQ(0600, mode(dbfile + ".backup"));
  std::string out;
  ASSERT_EQ(0, test_run("sqlite3 '" + dbfile + ".backup' 'PRAGMA integrity_check; SELECT version FROM dbversion;'", &out));
  EXPECT_EQ("ok\n6\n", out);
  state_close(s, mp);

  // A backup there already is left alone.
  test_write_file(dbfile + ".backup", "older");
  create(1);
  EXPECT_EQ("older", test_read_file(dbfile + ".backup"));
  EXPECT_EQ(nullptr, s->db);
}

TEST_F(StateTest, OpenSetsPragmasAndRefusesASecondOpen) {
  create(0);
  ASSERT_EQ(0, state_open_db(s, mp));
  sqlite3_stmt *st = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(s->db, "SELECT (SELECT foreign_keys FROM pragma_foreign_keys)||','||"
                                                 "(SELECT recursive_triggers FROM pragma_recursive_triggers)||','||"
                                                 "(SELECT cache_size FROM pragma_cache_size)||','||"
                                                 "(SELECT journal_mode FROM pragma_journal_mode)",
                                          -1, &st, nullptr));
  ASSERT_EQ(SQLITE_ROW, sqlite3_step(st));
  EXPECT_STREQ("1,1,8000,wal", reinterpret_cast<const char *>(sqlite3_column_text(st, 0)));
  sqlite3_finalize(st);
  EXPECT_EQ(3, filled_slots());
  EXPECT_EQ(1, state_open_db(s, mp));
  EXPECT_TRUE(logged("dbopen " + dbfile + " is already open"));
}

TEST_F(StateTest, SizesAndTheChangeCountFile) {
  create(0);
  int64_t db = 0, wal = 0, cc = 7;
  EXPECT_EQ(0, state_db_size(s, nullptr, nullptr, nullptr, mp));
  EXPECT_FALSE(exists(dbfile + ".changecount"));
  ASSERT_EQ(0, state_db_size(s, &db, &wal, &cc, mp));
  EXPECT_EQ(static_cast<int64_t>(test_read_file(dbfile).size()), db);
  EXPECT_EQ(-1, wal);
  EXPECT_EQ(0, cc);
  EXPECT_EQ("", test_read_file(dbfile + ".changecount"));  // made empty, private
  EXPECT_EQ(0600, mode(dbfile + ".changecount"));

  ASSERT_EQ(0, nothing());  // lingering: the log exists while the connection is open
  ASSERT_EQ(0, state_db_size(s, nullptr, &wal, nullptr, mp));
  EXPECT_GE(wal, 0);
}

// A closing connection adds its changes to the file: decimal, no line end.
TEST_F(StateTest, ChangeCountAddsEachClosedConnection) {
  struct {
    const char *stored;
    int changes;
    const char *after;
  } cases[] = {{nullptr, 12, "12"}, {"", 12, "12"}, {"4000000", 12, "4000012"}, {"12", 0, "12"}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.after);
    std::remove((dbfile + ".changecount").c_str());
    if (c.stored) test_write_file(dbfile + ".changecount", c.stored);
    create(0, -1);
    ASSERT_EQ(0, labels(c.changes));
    EXPECT_EQ(nullptr, s->db);
    EXPECT_EQ(c.after, test_read_file(dbfile + ".changecount"));
    state_close(s, mp);
  }
}

TEST_F(StateTest, LingeringConnectionClosesWhenOldOrAfterManyChanges) {
  STATE_TEST_CLOCK = fake_clock;
  FAKE_NOW = 1000000000000000;
  FAKE_STEP = 0;
  create(0, 60);
  ASSERT_EQ(0, labels(10000));
  EXPECT_NE(nullptr, s->db);
  EXPECT_FALSE(exists(dbfile + ".changecount"));
  ASSERT_EQ(0, labels(10001));  // more than 10,000 in one operation: closed at once
  EXPECT_EQ(nullptr, s->db);
  EXPECT_EQ("20001", test_read_file(dbfile + ".changecount"));
  EXPECT_TRUE(logged(" caused 10001 changes, took "));

  ASSERT_EQ(0, nothing());  // opened now
  FAKE_NOW += 60000000;
  ASSERT_EQ(0, nothing());  // exactly the linger time old: kept
  EXPECT_NE(nullptr, s->db);
  FAKE_NOW += 1;
  ASSERT_EQ(0, nothing());
  EXPECT_EQ(nullptr, s->db);
}

// ---- the wrapper ----

TEST_F(StateTest, WorkerResultIsReturnedAndItsWritesCommitted) {
  create(0);
  state_reset_usage(s);
  EXPECT_EQ(1, labels(3, 1));
  EXPECT_EQ(2, labels(0, 2));
  const state_usage_t *u = usage("add_labels");
  ASSERT_NE(nullptr, u);
  EXPECT_EQ(2, u->calls);
  EXPECT_EQ(3, u->changes);
  ASSERT_NE(nullptr, usage("tlock"));
  ASSERT_NE(nullptr, usage("plock"));
  EXPECT_EQ(2, usage("plock")->calls);
  EXPECT_EQ("3\n", sql("SELECT COUNT(*) FROM labels WHERE label = 'x'"));  // committed, seen from outside
  EXPECT_EQ(0, s->locked);
}

TEST_F(StateTest, WorkersRunOnlyInsideTheirOperation) {
  create(0);
  EXPECT_EQ(1, nothing_locked(s, mp));
  EXPECT_EQ(1, add_labels_locked(s, 1, 0, mp));
  EXPECT_EQ(2, count(log(), "assert failed: state is not locked"));

  int inner = -1, other = -1;
  EXPECT_EQ(0, STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, reenter_locked(s, &inner, &other, mp)));
  EXPECT_EQ(1, inner);  // refused at once, not a deadlock on the mutex
  EXPECT_EQ(1, other);
  EXPECT_TRUE(logged("state_fetch_remote_kids_locked(s, pid, kids, mp) called inside a locked operation"));
  EXPECT_EQ(0, nothing());  // the handle is free again
}

TEST_F(StateTest, VariantsTakeTheirLocks) {
  create(0);
  state_reset_usage(s);
  int other = open((dbfile + ".lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(0, flock(other, LOCK_EX));  // as if another process held the lock file
  // A writer of another connection has an open transaction as well.
  sqlite3 *writer = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(dbfile.c_str(), &writer));
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(writer,
                                    "INSERT INTO remotepaths (id, pid, filetype, labelid, blobid, active) VALUES (5, 1, 2, 0, 0, 1);"
                                    "INSERT INTO remotepaths (id, pid, filetype, labelid, blobid, active) VALUES (1, 0, 2, 0, 0, 1);"
                                    "BEGIN IMMEDIATE; INSERT INTO remotepaths (id, pid, filetype, labelid) VALUES (6, 1, 2, 0);",
                                    nullptr, nullptr, nullptr));
  apr_array_header_t *kids = apr_array_make(mp, 4, sizeof(state_info_t *));
  EXPECT_EQ(0, state_fetch_remote_kids_no_proclock(s, 1, kids, mp));
  ASSERT_EQ(1, kids->nelts);  // the committed row only
  EXPECT_EQ(5, APR_ARRAY_IDX(kids, 0, state_info_t *)->id);
  kids->nelts = 0;
  EXPECT_EQ(0, state_fetch_remote_grandkids_no_proclock(s, 0, kids, mp));
  EXPECT_EQ(3, kids->nelts);  // row 0 and 1 below 0, row 5 below 1
  EXPECT_EQ(nullptr, usage("plock"));

  // A standard operation waits for the lock file.
  std::atomic<int> done{0};
  std::thread t([&] {
    apr_array_header_t *k = apr_array_make(mp, 4, sizeof(state_info_t *));
    done = 1 + state_fetch_remote_kids(s, 1, k, mp);
  });
  apr_sleep(200000);
  EXPECT_EQ(0, done.load());
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(writer, "COMMIT", nullptr, nullptr, nullptr));
  flock(other, LOCK_UN);
  t.join();
  EXPECT_EQ(1, done.load());
  EXPECT_TRUE(logged("plock 'state_fetch_remote_kids_locked(s, pid, kids, mp)' took "));
  sqlite3_close(writer);
  close(other);
}

// Two processes with four threads each: every operation excludes every other.
TEST_F(StateTest, OperationsExcludeEachOtherAcrossThreadsAndProcesses) {
  create(0);
  ASSERT_EQ("", sql("INSERT INTO remotepaths (id, pid, filetype, labelid, blobid, size, active) VALUES (1, 0, 2, 0, 0, 0, 1)"));
  state_close(s, mp);
  s = nullptr;
  log_rotate();

  int64_t t0 = apr_time_now();
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(run_bumps(dbfile, 4, 200) == 0 ? 0 : 1);
  int here = run_bumps(dbfile, 4, 200);
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  EXPECT_EQ(0, here);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ("1600\n", sql("SELECT size FROM remotepaths WHERE id = 1"));
  EXPECT_FALSE(logged("failed"));
  RecordProperty("seconds", std::to_string((apr_time_now() - t0) / 1000000.0));
}

TEST_F(StateTest, SlowLockWaitsAreLoggedAboveATenthOfASecond) {
  create(0);
  STATE_TEST_CLOCK = fake_clock;
  for (int64_t step : {100000, 100001}) {
    SCOPED_TRACE(step);
    log_rotate();
    FAKE_NOW = 1000000000000000;
    FAKE_STEP = step;  // every wait measures exactly one step
    ASSERT_EQ(0, nothing());
    std::string text = log();
    bool slow = step > 100000;
    EXPECT_EQ(slow, text.find("mlock 'nothing_locked(s, mp)' took 0.100s") != std::string::npos);
    EXPECT_EQ(slow, text.find("plock 'nothing_locked(s, mp)' took 0.100s") != std::string::npos);
  }
}

// ---- usage table ----

TEST_F(StateTest, UsageTableKeysAreCutAtLockedAndMatchedWhole) {
  create(0);
  state_reset_usage(s);
  state_record_usage(s, "state_fetch_remote_kids_locked(s, pid, kids, mp)", 1000000, 5);
  state_record_usage(s, "state_fetch_remote_locked(s, x)", 2000000, 1);
  state_record_usage(s, "state_fetch_remote_kids_locked(s, pid, kids, mp)", 500000, 2);
  state_record_usage(s, "callapi", 3, 0);
  ASSERT_NE(nullptr, usage("state_fetch_remote_kids"));
  EXPECT_EQ(2, usage("state_fetch_remote_kids")->calls);
  EXPECT_EQ(7, usage("state_fetch_remote_kids")->changes);
  EXPECT_EQ(1500000, usage("state_fetch_remote_kids")->usec);
  ASSERT_NE(nullptr, usage("state_fetch_remote"));
  EXPECT_EQ(1, usage("state_fetch_remote")->calls);
  EXPECT_STREQ("callapi", s->usage[2].name);

  // Names past the 190th share the overflow entry, which is never printed.
  for (int k = 3; k < 195; k++) state_record_usage(s, ("op" + std::to_string(k)).c_str(), 1, 1);
  EXPECT_STREQ("op189", s->usage[189].name);
  EXPECT_EQ(5, s->usage[190].calls);
  EXPECT_EQ(0, s->usage[191].calls);
  state_print_usage(s);
  std::string text = log();
  char line[160];
  snprintf(line, sizeof line, "%-45s %8s %6s %10s\n", "NAME", "TIME", "CALLS", "CHANGES");
  EXPECT_NE(std::string::npos, text.find(line));
  snprintf(line, sizeof line, "%-45s %8.3f %6d %10lld\n", "state_fetch_remote_kids", 1.5, 2, 7LL);
  EXPECT_NE(std::string::npos, text.find(line));
  EXPECT_NE(std::string::npos, text.find("op189 "));
  EXPECT_EQ(std::string::npos, text.find("op190 "));
  EXPECT_NE(std::string::npos, text.find("==== details ===\n"));

  EXPECT_EQ(0, state_reset_usage(s));
  EXPECT_EQ(nullptr, usage("callapi"));
}

TEST_F(StateTest, StatementUsageIsPrintedAfterTheTable) {
  create(0);
  state_reset_usage(s);
  ASSERT_EQ(0, state_open_db(s, mp));
  state_print_usage(s);
  std::string text = log();
  char line[128];
  snprintf(line, sizeof line, "%-60s %-6.3f %-7lld", "STATE_ENABLE_FK_QUERY", 0.0, 1LL);
  EXPECT_NE(std::string::npos, text.find(std::string(line, 60))) << text;
  EXPECT_LT(text.find("==== details ==="), text.find("STATE_ENABLE_FK_QUERY"));
}

// ---- damage and recovery ----

TEST_F(StateTest, MissingDatabaseFailsUntilItIsBack) {
  create(0, -1);
  ASSERT_EQ(0, std::rename(dbfile.c_str(), (dbfile + ".away").c_str()));
  EXPECT_EQ(1, nothing());
  EXPECT_EQ(1, nothing());
  EXPECT_FALSE(exists(dbfile));  // never created here
  EXPECT_EQ(nullptr, s->db);
  EXPECT_TRUE(logged("dbopen " + dbfile + " failed: unable to open database file"));
  EXPECT_TRUE(logged("state_open_db(s, mp) failed (0x1)"));
  EXPECT_FALSE(exists(dbfile + ".corrupt"));
  ASSERT_EQ(0, std::rename((dbfile + ".away").c_str(), dbfile.c_str()));
  EXPECT_EQ(0, labels(1));
}

TEST_F(StateTest, DamagedDatabaseRaisesTheCorruptMarkerAndRecovers) {
  for (int linger : {-1, 60}) {
    SCOPED_TRACE(linger);
    std::remove((dbfile + ".corrupt").c_str());
    log_rotate();
    create(0, linger);
    ASSERT_EQ(0, labels(1));  // at linger 60 the connection stays open over the damage
    // Everything into the file, so that the damage is what the connection reads next.
    EXPECT_EQ("0|0|0\n", sql("PRAGMA wal_checkpoint(TRUNCATE)"));
    int fd = open(dbfile.c_str(), O_WRONLY);
    char zeros[100] = {0};
    ASSERT_EQ(100, pwrite(fd, zeros, sizeof zeros, 0));
    close(fd);
    EXPECT_EQ(1, labels(1));
    EXPECT_EQ(nullptr, s->db);  // not kept after meeting the damage
    EXPECT_EQ(0600, mode(dbfile + ".corrupt"));
    EXPECT_EQ("", test_read_file(dbfile + ".corrupt"));
    EXPECT_TRUE(logged("creating corrupt marker for '" + dbfile + "'"));
    std::remove((dbfile + "-wal").c_str());
    std::remove((dbfile + "-shm").c_str());
    ASSERT_EQ(0, test_run("cp '" + tmpl + "' '" + dbfile + "'"));
    EXPECT_EQ(0, labels(1));  // the same handle works again
    state_close(s, mp);
  }
}

// ---- lock alarms ----

TEST_F(StateTest, StuckLockMarkerFollowsTheFailureCount) {
  create(0);
  VERBOSE = VERBOSE_SQL;
  STATE_TEST_CLOCK = fake_clock;
  FAKE_NOW = 1000000000000000;
  FAKE_STEP = 0;
  STATE_TEST_COMMIT = busy_commit;
  const std::string marker = dbfile + ".stucklocked";
  for (int k = 1; k <= 6; k++) {
    ASSERT_EQ(1, labels(1));
    EXPECT_EQ(nullptr, s->db);  // dropped after the failed commit
    EXPECT_EQ(k == 6, exists(marker)) << k;
  }
  EXPECT_EQ(0600, mode(marker));
  std::string text = log();
  EXPECT_NE(std::string::npos, text.find("lock counter = 6\n"));
  EXPECT_EQ(6u, count(text, "FAILED TO COMMIT, DO A ROLLBACK"));
  EXPECT_EQ("0\n", sql("SELECT COUNT(*) FROM labels WHERE label = 'x'"));  // rolled back

  STATE_TEST_COMMIT = nullptr;
  FAKE_NOW += 60900000;
  ASSERT_EQ(0, nothing());
  EXPECT_TRUE(exists(marker));  // 60 whole seconds: not yet
  FAKE_NOW += 100000;
  ASSERT_EQ(0, nothing());
  EXPECT_FALSE(exists(marker));
  EXPECT_TRUE(logged("removed " + marker));

  // Another process's marker goes at this process's next success.
  test_write_file(marker, "");
  ASSERT_EQ(0, nothing());
  EXPECT_FALSE(exists(marker));
}

TEST_F(StateTest, BusyWaitGivesUpAndCountsALockFailure) {
  create(0);
  VERBOSE = VERBOSE_SQL;
  STATE_BUSY_TIMEOUT = 200000;
  sqlite3 *other = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(dbfile.c_str(), &other));
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(other, "BEGIN IMMEDIATE; INSERT INTO labels VALUES (77, 'held')", nullptr, nullptr, nullptr));
  // The lock is never let go here: only the give-up ends the call.
  std::atomic<int> rc{-1};
  int64_t t0 = apr_time_now();
  std::thread t([&] { rc = labels(1); });
  bool ended = test_wait_for([&] { return rc.load() != -1; }, 120);
  int64_t took = apr_time_now() - t0;
  if (!ended) sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);  // lets the call end
  t.join();
  EXPECT_TRUE(ended) << "still waiting 120 s on a held lock: " << log();
  EXPECT_EQ(1, rc.load());
  EXPECT_GE(took, 200000);
  EXPECT_TRUE(logged("lock counter = 1\n"));
  EXPECT_TRUE(logged("giving up"));
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_EQ(0, labels(1));
}

TEST_F(StateTest, BusyDatabaseIsWaitedFor) {
  create(0);
  sqlite3 *other = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(dbfile.c_str(), &other));
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr));
  // Let go once the engine has met the lock (a fixed delay loses the race on
  // a loaded machine, where the query may start after the commit).
  std::thread release([other] {
    for (int i = 0; i < 1000 && !logged("sqlite is busy ("); i++) apr_sleep(10 * 1000);
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  });
  VERBOSE = VERBOSE_STATE;
  EXPECT_EQ(0, labels(1));
  VERBOSE = 0;
  release.join();
  sqlite3_close(other);
  EXPECT_TRUE(logged("sqlite is busy ("));
}

// ---- small operations ----

TEST_F(StateTest, DatabaseClockAndStability) {
  create(0);
  int64_t j = 0;
  ASSERT_EQ(0, state_fetch_sqlite_timestamp(s, &j, mp));
  // Julian day of the Unix epoch is 2440587.5.
  double expect = (apr_time_now() / 86400e6 + 2440587.5) * 1e8;
  EXPECT_NEAR(expect, static_cast<double>(j), 1e8 * 5 / 86400);
  EXPECT_EQ(1, state_fetch_sqlite_timestamp_locked(s, &j, mp));

  EXPECT_EQ(1, state_is_stable(s, mp));
  s->lastlocalremoval = apr_time_now() - 2000000;
  EXPECT_EQ(0, state_is_stable(s, mp));
  s->lastlocalremoval = apr_time_now() - 3100000;
  EXPECT_EQ(1, state_is_stable(s, mp));
  s->lastlocalchange = apr_time_now() - 500000;
  EXPECT_EQ(0, state_is_stable(s, mp));
}

// The data version comes from a statement prepared once per connection: each
// read must still see what other connections committed since the last one,
// and nothing else.
TEST_F(StateTest, DataVersionMovesOnlyWithAnotherConnectionsCommit) {
  create(600);
  int64_t v0 = 0, v1 = 0, opens0 = 0, opens1 = 0;
  ASSERT_EQ(0, state_fetch_data_version(s, &v0, &opens0, mp));
  sqlite3_stmt *cached = s->stmtcache[STATE_SELECT_DATA_VERSION_QUERY];
  ASSERT_NE(nullptr, cached);
  ASSERT_EQ(0, state_fetch_data_version(s, &v1, &opens1, mp));
  EXPECT_EQ(v0, v1);
  EXPECT_EQ(opens0, opens1);
  // Its own commits leave it where it was.
  ASSERT_EQ(0, labels(2));
  ASSERT_EQ(0, state_fetch_data_version(s, &v1, &opens1, mp));
  EXPECT_EQ(v0, v1);
  for (int k = 0; k < 2; k++) {
    sql("INSERT INTO labels (labelid, label) VALUES (" + std::to_string(2000000 + k) + ", 'other')");
    ASSERT_EQ(0, state_fetch_data_version(s, &v1, &opens1, mp));
    EXPECT_NE(v0, v1) << "commit " << k << " of another connection";
    v0 = v1;
    ASSERT_EQ(0, state_fetch_data_version(s, &v1, &opens1, mp));
    EXPECT_EQ(v0, v1);
  }
  EXPECT_EQ(opens0, opens1);
  EXPECT_EQ(cached, s->stmtcache[STATE_SELECT_DATA_VERSION_QUERY]);
}

TEST_F(StateTest, VacuumRunsWithoutATransaction) {
  create(0);
  EXPECT_EQ(0, STATE_LOCKED(s, STATE_WRAP_NO_TRANSACTION, mp, state_vacuum_db_locked(s, mp)));
  EXPECT_NE(nullptr, s->stmtcache[STATE_VACUUM_QUERY]);
  // In a transaction VACUUM cannot run.
  EXPECT_EQ(1, STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_vacuum_db_locked(s, mp)));
}

// ---- backup copy ----

TEST_F(StateTest, BackupKeepsTheOldCopyWhenStopped) {
  create(1);
  // Enough pages that the copy takes more than one step.
  ASSERT_EQ("", sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1200) "
                    "INSERT INTO labels SELECT i, printf('%.4000c', 'x') FROM n"));
  std::string old = test_read_file(dbfile + ".backup");
  auto stop = [](void *, double, double, double, double) { return 1; };
  EXPECT_EQ(1, state_save_backup_copy(s, stop, nullptr, mp));
  EXPECT_TRUE(logged("callback aborted"));
  EXPECT_TRUE(old == test_read_file(dbfile + ".backup"));
  EXPECT_EQ(std::vector<std::string>(), backup_leftovers());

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
  EXPECT_EQ(std::vector<std::string>(), backup_leftovers());
  EXPECT_EQ("ok\n", test_sql_rows(dbfile + ".backup", "PRAGMA integrity_check"));
  EXPECT_EQ("1201\n", test_sql_rows(dbfile + ".backup", "SELECT COUNT(*) FROM labels"));
}

// Starts of processes side by side on a new client: each handle makes the
// first backup at once, round after round. None fails, the backup is a
// sound database and no temporary copy stays.
TEST_F(StateTest, ProcessesStartingTogetherEachMakeTheFirstBackup) {
  create(0);
  ASSERT_EQ(0, labels(300));
  state_close(s, mp);
  s = nullptr;
  const int procs = 4, rounds = 12;
  for (int round = 0; round < rounds; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    unlink((dbfile + ".backup").c_str());
    int gate[2];
    ASSERT_EQ(0, pipe(gate));
    std::vector<pid_t> kids;
    for (int k = 0; k < procs; k++) {
      pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        close(gate[1]);
        char c;
        // All start once the gate closes.
        if (read(gate[0], &c, 1) != 0) _exit(2);
        apr_pool_t *cp = nullptr;
        state_t *cs = nullptr;
        global_options_t ready = {};
        ready.isready = 1;
        apr_pool_create(&cp, nullptr);
        int rc = state_create(&cs, dbfile.c_str(), (dbfile + ".lock").c_str(), &ready, cp);
        if (rc == 0) rc = state_save_backup_copy(cs, nullptr, nullptr, cp);
        if (cs) state_close(cs, cp);
        _exit(rc == 0 ? 0 : 1);
      }
      kids.push_back(child);
    }
    close(gate[0]);
    close(gate[1]);
    for (pid_t child : kids) {
      int status = -1;
      bool ended = test_wait_for([&] { return waitpid(child, &status, WNOHANG) == child; }, 120);
      if (!ended) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
      }
      EXPECT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
    EXPECT_EQ("ok\n", test_sql_rows(dbfile + ".backup", "PRAGMA integrity_check"));
    EXPECT_EQ("1\n", test_sql_rows(dbfile + ".backup", "SELECT COUNT(*) >= 300 FROM labels"));
    EXPECT_EQ(0600, mode(dbfile + ".backup"));
    EXPECT_EQ(std::vector<std::string>(), backup_leftovers());
    if (HasFailure()) break;
  }
  EXPECT_FALSE(logged("failed"));
}

// The copy of a process killed during it is removed by a later backup once
// nothing has written it for an hour; a younger one may be another
// process's copy under way and stays.
TEST_F(StateTest, BackupRemovesCopiesOfProcessesThatDiedDuringOne) {
  create(0);
  struct {
    const char *what, *name;
    int hours;
    bool stays;
  } cases[] = {
      {"a copy left two hours ago", "state.db.backupAb12Cd", 2, false},
      {"a copy written just now", "state.db.backupEf34Gh", 0, true},
      {"not a name of a copy", "state.db.backup.other", 2, true},
  };
  for (auto &c : cases) {
    std::string path = dir + "/" + c.name;
    test_write_file(path, "half a copy");
    struct timeval then[2] = {};
    then[0].tv_sec = then[1].tv_sec = time(nullptr) - c.hours * 3600;
    ASSERT_EQ(0, utimes(path.c_str(), then));
  }
  ASSERT_EQ(0, state_save_backup_copy(s, nullptr, nullptr, mp));
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.stays, exists(dir + "/" + c.name));
  }
  EXPECT_EQ("ok\n", test_sql_rows(dbfile + ".backup", "PRAGMA integrity_check"));
}

TEST_F(StateTest, DumpMakesItsDestinationPrivate) {
  create(0);
  std::string dst = dir + "/copy.db";
  ASSERT_EQ(0, test_run("sqlite3 '" + dst + "' 'CREATE TABLE other (a); INSERT INTO other VALUES (1)' && chmod 644 '" + dst + "'"));
  ASSERT_EQ(0, state_dump(s, dst.c_str(), nullptr, nullptr, mp));
  EXPECT_EQ(0600, mode(dst));
  EXPECT_EQ("0|6\n", test_sql_rows(dst, "SELECT (SELECT COUNT(*) FROM sqlite_master WHERE name = 'other'), version FROM dbversion"));
}

TEST_F(StateTest, MarkersArePrivateEmptyFiles) {
  create(0);
  ASSERT_EQ(0, state_mark_corrupt(s, mp));
  EXPECT_EQ(0600, mode(dbfile + ".corrupt"));
  EXPECT_EQ("", test_read_file(dbfile + ".corrupt"));
  EXPECT_TRUE(logged("creating corrupt marker for '" + dbfile + "'"));
}

TEST_F(StateTest, UnsetFieldWarningNamesTheFieldAndChangesNothing) {
  state_info_t i = {};
  i.queueid = 7;
  EXPECT_EQ(7, SI_GET(&i, queueid));
  SI_SET(&i, id, 3);
  EXPECT_EQ(3, SI_GET(&i, id));
  std::string text = log();
  EXPECT_NE(std::string::npos, text.find("state_test.cpp("));
  EXPECT_NE(std::string::npos, text.find("using unset field queueid\n"));
  EXPECT_EQ(std::string::npos, text.find("using unset field id"));
  EXPECT_EQ(1, state_warn_re_unset_field("x.cpp", 1, "lid/cachekey"));
  EXPECT_TRUE(logged("x.cpp(1): using unset field cachekey\n"));
}

// ---- path cache ----

class PathCacheTest : public PoolTest {
 protected:
  state_path_cache_t c;
  int64_t hits = 0, misses = 0;
  void SetUp() override {
    PoolTest::SetUp();
    ASSERT_EQ(0, state_path_cache_init(&c, mp));
    c.hits = &hits;
    c.misses = &misses;
  }
  void save_range(int64_t from, int64_t to) {
    for (int64_t id = from; id <= to; id++) ASSERT_EQ(0, state_path_cache_save(&c, id, ("p" + std::to_string(id)).c_str()));
  }
  bool found(int64_t id) { return state_path_cache_lookup(&c, id) != nullptr; }
};

TEST_F(PathCacheTest, GenerationsSwitchAfter201AndReleaseWhole) {
  save_range(1, 201);
  EXPECT_EQ(0, c.curidx);
  save_range(202, 202);  // the 202nd switches
  EXPECT_EQ(1, c.curidx);
  EXPECT_TRUE(found(1));  // the older generation is still read
  EXPECT_TRUE(found(201));
  EXPECT_STREQ("p202", state_path_cache_lookup(&c, 202));
  save_range(203, 402);
  EXPECT_EQ(1, c.curidx);
  save_range(403, 403);  // switches back: generation 0 (ids 1-201) is cleared
  EXPECT_EQ(0, c.curidx);
  EXPECT_FALSE(found(1));
  EXPECT_FALSE(found(201));
  EXPECT_TRUE(found(202));
  EXPECT_TRUE(found(403));
  EXPECT_EQ(1u, apr_hash_count(c.hashes[0].hash));
  EXPECT_EQ(5, hits);
  EXPECT_EQ(2, misses);
}

TEST_F(PathCacheTest, TheLastSavedPathWins) {
  ASSERT_EQ(0, state_path_cache_save(&c, 5, "Docs/Old"));
  save_range(1000, 1200);               // generation 0 full
  ASSERT_EQ(0, state_path_cache_save(&c, 5, "Docs/new"));  // stored in generation 1
  EXPECT_EQ(1, c.curidx);
  EXPECT_STREQ("Docs/new", state_path_cache_lookup(&c, 5));
  save_range(2000, 2199);               // generation 1 full (with id 5)
  ASSERT_EQ(0, state_path_cache_save(&c, 5, "Docs/NEW"));  // generation 0 anew
  EXPECT_EQ(0, c.curidx);
  EXPECT_STREQ("Docs/NEW", state_path_cache_lookup(&c, 5));
  ASSERT_EQ(0, state_path_cache_save(&c, 5, "Docs/last"));  // same generation: replaced
  EXPECT_STREQ("Docs/last", state_path_cache_lookup(&c, 5));
}

// The counters live in progress.shmem at byte 73508, seen by other processes.
TEST_F(StateTest, CacheCountersAreSharedWithOtherProcesses) {
  create(0);
  std::string shm = dir + "/app/progress.shmem";
  auto counters = [&] {
    std::string out;
    EXPECT_EQ(0, test_run(std::string(ZELVO_PYTHON) + " -c 'import struct; f = open(\"" + shm +
                              "\", \"rb\"); f.seek(73508); print(*struct.unpack(\"<4q\", f.read(32)))'",
                          &out));
    long long v[4] = {0, 0, 0, 0};
    sscanf(out.c_str(), "%lld %lld %lld %lld", &v[0], &v[1], &v[2], &v[3]);
    return std::vector<long long>(v, v + 4);
  };
  std::vector<long long> before = counters();
  ASSERT_EQ(0, state_path_cache_save(&s->lcache, 1, "a"));
  ASSERT_EQ(0, state_path_cache_save(&s->rcache, 2, "b"));
  for (int k = 0; k < 3; k++) state_path_cache_lookup(&s->lcache, 1);
  for (int k = 0; k < 2; k++) state_path_cache_lookup(&s->lcache, 9);
  state_path_cache_lookup(&s->rcache, 2);
  for (int k = 0; k < 4; k++) state_path_cache_lookup(&s->rcache, 1);
  std::vector<long long> after = counters();
  EXPECT_EQ(3, after[0] - before[0]);  // lcachehits
  EXPECT_EQ(2, after[1] - before[1]);  // lcachemisses
  EXPECT_EQ(1, after[2] - before[2]);  // rcachehits
  EXPECT_EQ(4, after[3] - before[3]);  // rcachemisses
}

}  // namespace
