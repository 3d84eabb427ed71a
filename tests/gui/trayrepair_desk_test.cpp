// The tray icon's guard of the sync folder and its repair, the periodic
// checks (network, disk, upgrade, the state database) and the upgrade
// question, on the real icon of the hidden top window, with the engine
// started in this process and the stand-in worker (fakeworker.py) as the
// option helpercmd; run under with-desk --tray. The dialogs are answered by
// a scripted modal hook; the notifications are read from the log.
#include <fcntl.h>
#include <glob.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "base/path.h"
#include "deskapp.h"
#include "engine_started.h"
#include "facade/guiutil.h"
#include "modal_script.h"
#include "testutil.h"
#include "tray/topwindow.h"

struct fake_t {
  int pid = 0;
  std::string sub;
};

static std::string LOGDIR() { return getenv("ZELVO_LOG_DIR"); }

static std::vector<fake_t> fakes_of(const std::string &sub) {
  std::vector<fake_t> out;
  std::string text = test_read_file(LOGDIR() + "/fakeworker.jsonl");
  size_t at = 0;
  while ((at = text.find("{\"pid\": ", at)) != std::string::npos) {
    fake_t f;
    sscanf(text.c_str() + at, "{\"pid\": %d", &f.pid);
    size_t argv = text.find("\"argv\": [", at);
    size_t second = text.find("\", \"", argv);
    size_t end = text.find('"', second + 4);
    // The separator found is four characters long: quote, comma, space, quote. For "x",
    // "zelvo-worker.exe" the name starts at second + 4 and the next quote ends it, which gives 16
    // characters.
    f.sub = text.substr(second + 4, end - second - 4);
    if (f.sub == sub) out.push_back(f);
    // The search goes on behind the name just read, so the same record is not found twice.
    at = end;
  }
  return out;
}

// The line reads like "42 (name) S ...". The name may itself hold a parenthesis, so the last one
// is searched, and the state letter stands two characters behind it. Z is a process that has ended
// but was not yet waited for, which counts as dead.
static bool alive(int pid) {
  std::string stat = test_read_file("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && stat.size() > paren + 2 && stat[paren + 2] != 'Z';
}

// Running stand-ins of one kind.
static std::vector<int> running(const std::string &sub) {
  std::vector<int> out;
  for (const fake_t &f : fakes_of(sub)) {
    if (alive(f.pid)) out.push_back(f.pid);
  }
  return out;
}

// How often text appears in the log folder's logs.
static int log_count(const std::string &text) {
  // The logs grow over all tests, so callers take a count first and compare with it later. No
  // matching file gives 0.
  glob_t g;
  int n = 0;
  if (glob((LOGDIR() + "/*.log").c_str(), 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; i++) {
      std::string all = test_read_file(g.gl_pathv[i]);
      for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) n++;
    }
    globfree(&g);
  }
  return n;
}

// Sets fields of the shared block through the probe program, as name=value pairs separated by
// spaces. The values outlast a test, so whoever changes one sets it back.
static void probe_shm(const std::string &args) {
  std::string out;
  EXPECT_EQ(0, test_run(test_probe() + " shm set " + args, &out)) << out;
}

static std::string CONFDIR() { return std::string(getenv("ZELVO_CONF_DIR")) + "/1.1"; }

static bool exists(const std::string &p) {
  struct stat st;
  // lstat does not follow links, so a link whose target is gone still counts as existing.
  return lstat(p.c_str(), &st) == 0;
}

static void sql(const std::string &statement) {
  sqlite3 *db = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open((CONFDIR() + "/state.db").c_str(), &db));
  // Other processes may hold the database at this moment, so a statement waits up to 10 seconds
  // for the lock before it fails.
  sqlite3_busy_timeout(db, 10000);
  char *err = nullptr;
  EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &err)) << (err ? err : "") << statement;
  sqlite3_free(err);
  sqlite3_close(db);
}

static int sql_int(const std::string &query) {
  sqlite3 *db = nullptr;
  sqlite3_stmt *st = nullptr;
  // The result stays -1 when the file does not open, the query does not compile or there is no
  // row, so a failure cannot pass for a count of 0.
  int v = -1;
  if (sqlite3_open((CONFDIR() + "/state.db").c_str(), &db) == SQLITE_OK &&
      sqlite3_prepare_v2(db, query.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
    v = sqlite3_column_int(st, 0);
  }
  // Both calls accept a null pointer, so this is right for whichever step above failed.
  sqlite3_finalize(st);
  sqlite3_close(db);
  return v;
}

// The engine reloads its options only when "updatetime" (whole seconds)
// changed: a change is made in a second of its own, and the next one, the
// tray's included, in a later second.
static void next_second() {
  time_t s = time(nullptr);
  while (time(nullptr) == s) usleep(20000);
}

// The wait comes after the reload, so the next option change falls into a later second than the
// one just read.
static int reload_options() {
  int rc = guiutil_update_global_options();
  next_second();
  return rc;
}

// Keeps the reads of the icon's fields in one class. Each TEST_F body is a class of its own, and
// friendship is not inherited, so access granted to a fixture would not reach the tests.
class OrvaneTaskBarIconTest {
 public:
  static int alarms(OrvaneTaskBarIcon *icon) { return icon->m_networkAlarmCount; }
  static int disk(OrvaneTaskBarIcon *icon) { return icon->m_diskAlarmCount; }
  static int type(OrvaneTaskBarIcon *icon) { return icon->m_lastNotificationType; }
  static void set_type(OrvaneTaskBarIcon *icon, int t) {
    icon->m_lastNotificationType = static_cast<OrvaneTaskBarIcon::NotificationType>(t);
  }
};

// The engine is started once for the suite. Each test then gets a configured sync folder, and its
// own tray once it calls StartTray.
class RepairTest : public DisplayTest {
 protected:
  static std::string HOME, SYNC;
  // This runs before any test object exists, hence the static paths. The environment has to be
  // complete before the engine starts. UpgradeTest inherits this function, so it runs for that
  // suite as well.
  static void SetUpTestSuite() {
    HOME = getenv("HOME");
    SYNC = HOME + "/Zelvo";
    std::string bin = ZELVO_BIN_DIR, fake = std::string(ZELVO_SOURCE_DIR) + "/tests/gui/fakeworker.py";
    setenv("OVERRIDE_isready", "1", 1);
    // The folder is the configuration's: the tests move it.
    unsetenv("OVERRIDE_sharedfolder");
    // helpercmd is relative to bin/ and holds 63 bytes: a link of its own
    // keeps it short wherever the checkout lives.
    const std::string standin = test_standin_path(bin, fake);
    ASSERT_FALSE(standin.empty()) << fake;
    ASSERT_LT(standin.size(), 64u) << standin;
    setenv("OVERRIDE_helpercmd", standin.c_str(), 1);
    ASSERT_EQ(0, test_engine_start());
    // The worker-health check every half second.
    OrvaneTaskBarIcon::CHECK_WORKER_RUNNING_INTERVAL = 500;
    DisplayTest::SetUpTestSuite();
  }

  // Both stay null until StartTray. The icon is obtained from the top window, so it must not be
  // used once that window is closed.
  TopWindow *top = nullptr;
  OrvaneTaskBarIcon *icon = nullptr;

  // Every test starts from its own sync folder, named in the configuration.
  void UseSyncFolder(const std::string &path) {
    // The result is not checked, because the folder may be left from an earlier test.
    mkdir(path.c_str(), 0700);
    // The preference is written in a fresh second, so that its time differs from the last one the
    // engine has seen and the reload takes it up.
    next_second();
    ASSERT_EQ(0, guiutil_set_pref("sharedfolder", path.c_str()));
    ASSERT_EQ(0, reload_options());
  }

  // Pass false when the answer to a dialog decides whether a worker starts, or when the test stops
  // it at once.
  void StartTray(bool wait_worker = true) {
    top = new TopWindow(nullptr, TOPWINDOW_ID, TOPWINDOW_TITLE, wxDefaultPosition, wxSize(1, 1), TOPWINDOW_STYLE);
    ASSERT_TRUE(top->IsOK());
    icon = top->GetTaskBarIcon();
    if (wait_worker) {
      ASSERT_TRUE(desk_pump_until([] { return running("zelvo-worker.exe").size() == 1; }, 20))
          << "the worker did not start";
    }
  }

  void SetUp() override {
    // The folder is configured before the tray exists, because creating the tray already looks at
    // it.
    UseSyncFolder(SYNC);
    probe_shm("localdirty=0 netalarm=0 downtotals.bytesrem=0");
  }

  void TearDown() override {
    testhook_modal_script(nullptr, nullptr);
    if (top) top->Close(true);
    desk_pump_until([] { return wxTopLevelWindows.empty(); });
    // The process ids are collected once, before the kill, and the wait below checks that fixed
    // list.
    std::vector<int> all;
    for (const char *sub : {"zelvo-worker.exe", "zelvo-thumbnailmaker.exe", "zelvo-refresh.exe"}) {
      for (int pid : running(sub)) all.push_back(pid);
    }
    for (int pid : all) kill(pid, SIGKILL);
    EXPECT_TRUE(desk_pump_until([&] {
      for (int pid : all) {
        if (alive(pid)) return false;
      }
      return true;
    }));
    remove((LOGDIR() + "/fakeworker.jsonl").c_str());
    unlink((CONFDIR() + "/state.db.stucklocked").c_str());
    unlink((CONFDIR() + "/state.db.corrupt").c_str());
  }

  std::string state() { return icon->DescribeState(); }
  // The quotes are part of the search, so a name does not match inside a longer one.
  bool timer_runs(const char *name) { return state().find(std::string("\"") + name + "\"") != std::string::npos; }
};
std::string RepairTest::HOME, RepairTest::SYNC;

TEST_F(RepairTest, VanishedFolderStopsTheWorkerAndTellsOnce) {
  StartTray();
  int worker = running("zelvo-worker.exe")[0];
  const std::string said = "Notification: Your Zelvo directory is missing.\nTo fix: 'Resume' Zelvo.";
  int before = log_count(said);
  // Renaming makes the folder vanish with its contents intact. It is moved back at the end, since
  // other tests use the same path.
  ASSERT_EQ(0, rename(SYNC.c_str(), (SYNC + ".away").c_str()));
  EXPECT_TRUE(desk_pump_until([&] { return !alive(worker); }, 2)) << "the worker still runs";
  EXPECT_TRUE(desk_pump_until([&] { return log_count(said) == before + 1; }, 5));
  EXPECT_TRUE(desk_pump_until([&] { return state().find("color-broken.png") != std::string::npos; }, 5)) << state();
  EXPECT_FALSE(timer_runs("dir")) << state();
  // Nothing more follows while the tray stays paused.
  desk_pump_until([] { return false; }, 2);
  // The condition above is never true, so the pump runs for its whole time, in which a second
  // notice could have appeared.
  EXPECT_EQ(before + 1, log_count(said));
  EXPECT_TRUE(running("zelvo-worker.exe").empty());
  ASSERT_EQ(0, rename((SYNC + ".away").c_str(), SYNC.c_str()));
}

// Resume with the folder still missing: what the user answers and where the
// engine moves.
TEST_F(RepairTest, MissingFolderRepair) {
  std::string base = test_tmpdir("repair");
  // A script entry gives the text that identifies the dialog, the answer, and the kind where it is
  // a folder chooser. An empty folder goes with the rows that fail: they expect the missing path
  // to stay configured.
  struct row {
    const char *what;
    std::vector<modal_expect_t> script;
    bool result;
    std::string folder;  // sharedfolder afterwards
  };
  std::string reuse = base + "/reuse", bogus = base + "/bogus", fresh = base + "/fresh", locked = base + "/locked";
  // mkdir makes one level at a time, so parents stand before their children.
  for (const std::string &d : {reuse, reuse + "/Zelvo", reuse + "/Zelvo/.Zelvo.Cache", bogus, fresh, locked}) {
    ASSERT_EQ(0, mkdir(d.c_str(), 0700)) << d;
  }
  // Here the name Zelvo is taken by a file, so the folder can neither be re-used nor created.
  test_write_file(bogus + "/Zelvo", "a plain file");
  const std::string prompt = "Locate an existing Zelvo folder, or select a new location to create a new Zelvo folder:";
  std::vector<row> rows = {
      {"cancel keeps the tray paused", {{"Missing Zelvo Folder", "cancel"}}, false, ""},
      {"cancel in the chooser", {{"Missing Zelvo Folder", "yes"}, {prompt, "cancel", "dirdialog"}}, false, ""},
      {"a folder holding a sync folder is re-used",
       {{"Missing Zelvo Folder", "yes"}, {prompt, "ok:" + reuse, "dirdialog"}, {"Restore Zelvo Folder", "yes"}},
       true,
       reuse + "/Zelvo"},
      {"a plain file, a missing path, then a new folder",
       {{"Missing Zelvo Folder", "yes"},
        {prompt, "ok:" + bogus, "dirdialog"},
        {"Create New Zelvo Folder", "ok"},
        {prompt, "ok:" + base + "/nothing-here", "dirdialog"},
        {"Create New Zelvo Folder", "ok"},
        {prompt, "ok:" + fresh, "dirdialog"},
        {"Create New Zelvo Folder", "yes"}},
       true,
       fresh + "/Zelvo"},
  };
  StartTray();
  // The engine refuses to move the folder while a worker holds its lock, so the worker is stopped
  // before the first row.
  icon->KillWorkerProcess(false);
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    // The row's index comes from its address: the third row, at index 2, uses gone-2. No row meets
    // a folder of another.
    std::string missing = base + "/gone-" + std::to_string(&r - rows.data());
    UseSyncFolder(missing);
    // The folder was made only so that it could be configured. Removing it now leaves a configured
    // path that does not exist.
    rmdir(missing.c_str());
    // One row is put in, so that the count of 0 after a successful repair proves that the table
    // was emptied.
    sql("DELETE FROM localpaths; INSERT INTO localpaths (id, pid, filetype, labelid) VALUES (1, 0, 1, 1);");
    int dirty = sql_int("SELECT COUNT(*) FROM remotepaths");
    ModalScript script(r.script);
    EXPECT_EQ(r.result, icon->RepairMissingDir(wxString::FromUTF8(missing)));
    script.ExpectAllAsked();
    std::string now = OPT->sharedfolder;
    EXPECT_EQ(r.result ? r.folder : missing, now);
    if (r.result) {
      EXPECT_EQ(0, sql_int("SELECT COUNT(*) FROM localpaths")) << "the local table was not emptied";
      // The remote rows' dirty marks go through the state's write queue,
      // which the real worker drains; the facade's own tests follow them.
      (void)dirty;
      struct stat st;
      EXPECT_EQ(0, stat(r.folder.c_str(), &st));
      // The worker then starts in the new folder.
      icon->SpawnWorkerProcess();
      EXPECT_TRUE(desk_pump_until([] { return running("zelvo-worker.exe").size() == 1; }, 10));
      // Stopped again, because a running worker would make the engine refuse the move in the next
      // row.
      icon->KillWorkerProcess(false);
      EXPECT_TRUE(desk_pump_until([] { return running("zelvo-worker.exe").empty(); }, 10));
    }
    if (std::string(r.what) == "a plain file, a missing path, then a new folder") {
      // The indexes follow the script: 2 is the message after choosing the folder with the plain
      // file, 4 the one after the missing path, and 6 the final question.
      EXPECT_NE(std::string::npos, script.Field(2, "msg").find("A Zelvo folder already exists here:"));
      EXPECT_NE(std::string::npos, script.Field(4, "msg").find("Could not locate folder"));
      EXPECT_EQ("WARNING: This will cause all your data to be downloaded again.", script.Field(6, "extmsg"));
    }
    if (std::string(r.what) == "cancel keeps the tray paused") {
      EXPECT_EQ("Your Zelvo folder cannot be found:__  " + missing, script.Field(0, "msg"));
      EXPECT_EQ("[\"yes_no\"]", script.Field(0, "styledesc"));
    }
  }
}

// The engine refuses the move while a worker the tray did not start holds
// its lock.
TEST_F(RepairTest, RefusedMoveShowsTheErrorAndStaysPaused) {
  StartTray(false);
  // A worker started by the tray would hold the lock itself, and the child below is meant to be
  // the one that does.
  icon->KillWorkerProcess(false);
  std::string base = test_tmpdir("refused"), missing = base + "/gone", target = base + "/target";
  ASSERT_EQ(0, mkdir(target.c_str(), 0700));
  UseSyncFolder(missing);
  rmdir(missing.c_str());
  int lock = open((LOGDIR() + "/worker.lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(lock, 0);
  // Another process holds it: a child that keeps the lock until killed.
  pid_t holder = fork();
  if (holder == 0) {
    // The lock belongs to the open file, which parent and child share since the fork. Killing the
    // child is therefore not enough to free it: the parent's descriptor must be closed too, as at
    // the end of the test.
    flock(lock, LOCK_EX);
    // pause returns after a handled signal, so it stands in a loop. The child must never run on
    // into the test's own code.
    for (;;) pause();
  }
  // The parent may get here before the child has the lock, so it waits until the engine sees a
  // worker.
  ASSERT_TRUE(desk_pump_until([] { return guiutil_worker_is_running() != 0; }, 10));
  const std::string prompt = "Locate an existing Zelvo folder, or select a new location to create a new Zelvo folder:";
  ModalScript script({{"Missing Zelvo Folder", "yes"},
                      {prompt, "ok:" + target, "dirdialog"},
                      {"Create New Zelvo Folder", "yes"},
                      {"Error", "ok"}});
  EXPECT_FALSE(icon->RepairMissingDir(wxString::FromUTF8(missing)));
  script.ExpectAllAsked();
  // A position of 0 means the message begins with this text; what follows it is left open.
  EXPECT_EQ(0u, script.Field(3, "msg").find("Could not relocate Zelvo folder:")) << script.Field(3, "msg");
  EXPECT_EQ(missing, std::string(OPT->sharedfolder));
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  close(lock);
}

// An unexpectedly empty folder at start: the user decides.
TEST_F(RepairTest, EmptyFolderAtStart) {
  struct row {
    const char *what;
    int items;
    const char *answer;
    bool starts;
    const char *ext;
  } rows[] = {
      {"two items, use the empty folder", 2, "no", true,
       "If you continue to use this folder it will cause 2 items to be deleted. Click next to manually locate a "
       "different Zelvo folder or create a new one."},
      {"one item, cancel", 1, "cancel", false,
       "If you continue to use this folder it will cause 1 item to be deleted. Click next to manually locate a "
       "different Zelvo folder or create a new one."},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    std::string folder = test_tmpdir("empty") + "/Zelvo";
    UseSyncFolder(folder);
    sql("DELETE FROM localpaths;");
    // The folder is empty while the table lists this many items, which is what makes the emptiness
    // unexpected and gives the number in the question.
    for (int i = 1; i <= r.items; i++) {
      sql("INSERT INTO localpaths (id, pid, filetype, labelid) VALUES (" + std::to_string(i) + ", 0, 1, " +
          std::to_string(i) + ");");
    }
    // The script must exist before the tray, because the question comes up while the top window is
    // being created. That is why it can be checked right after StartTray.
    ModalScript script({{"Empty Zelvo Folder", r.answer}});
    StartTray(false);
    script.ExpectAllAsked();
    EXPECT_EQ("Your Zelvo folder is unexpectedly empty.__  " + folder, script.Field(0, "msg"));
    EXPECT_EQ(r.ext, script.Field(0, "extmsg"));
    if (r.starts) {
      EXPECT_TRUE(desk_pump_until([] { return running("zelvo-worker.exe").size() == 1; }, 10));
      EXPECT_EQ(folder, std::string(OPT->sharedfolder));
    } else {
      desk_pump_until([] { return false; }, 1);
      EXPECT_TRUE(running("zelvo-worker.exe").empty());
      EXPECT_FALSE(timer_runs("dir")) << state();
    }
    // Each row needs a new tray, so the teardown is called by hand. The pointers are cleared
    // because the framework calls it once more after the test, when the window is already gone.
    TearDown();
    top = nullptr;
    icon = nullptr;
  }
  // Rows left here would raise the same question in a later test that starts with an empty folder.
  sql("DELETE FROM localpaths;");
}

TEST_F(RepairTest, NetworkAlarmCountsOnlyWithActivity) {
  StartTray();
  const std::string said = "Notification: Zelvo cannot connect to the network.";
  struct row {
    const char *what;
    int activity, ticks, notices, count_after;
  } rows[] = {
      {"nine ticks and clear: nothing", 1, 9, 0, 0},
      {"ten ticks: one notice", 1, 10, 1, 0},
      {"without activity the count stays 0", 0, 12, 0, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    probe_shm(std::string("netalarm=20 localdirty=") + (r.activity ? "1" : "0"));
    // No activity for a while (the block's last activity is long past).
    if (!r.activity) GUIUTIL_LAST_SPIN_TIME = guiutil_now() - 10 * APR_USEC_PER_SEC;
    int before = log_count(said);
    // The checks are called directly and the loop itself pumps no events, so the tray's own timer
    // does not add to the count.
    for (int i = 0; i < r.ticks; i++) icon->OnCheckNetworkAlarm();
    EXPECT_EQ(before + r.notices, log_count(said));
    EXPECT_EQ(r.activity ? r.ticks : 0, OrvaneTaskBarIconTest::alarms(icon));
    // An eleventh check changes the icon but gives no further notice.
    if (r.ticks == 10 && r.activity) {
      icon->OnCheckNetworkAlarm();
      icon->ResetIcon();
      EXPECT_NE(std::string::npos, state().find("color-alert.png")) << state();
      EXPECT_EQ(before + r.notices, log_count(said));
    }
    probe_shm("netalarm=0");
    // A single check without the alarm takes the count back to 0, whether it stood at 9 or at 11.
    icon->OnCheckNetworkAlarm();
    EXPECT_EQ(r.count_after, OrvaneTaskBarIconTest::alarms(icon));
  }
  probe_shm("localdirty=0");
}

TEST_F(RepairTest, LowDiskNoticesAtTheFifthAndHundredFifthCheck) {
  StartTray();
  icon->KillWorkerProcess(false);  // the checks stand alone; the block is the test's
  // 4000000000000000000 bytes exceed any real disk's free space and still fit a signed 64-bit
  // number, whose limit is about 9.2 times 10 to the 18th.
  probe_shm("localdirty=1 downtotals.bytesrem=4000000000000000000");
  const std::string said = "Notification: Approximately ";
  int before = log_count(said);
  for (int i = 1; i <= 4; i++) icon->OnCheckDiskAlarm();
  EXPECT_EQ(before, log_count(said));
  icon->OnCheckDiskAlarm();
  EXPECT_EQ(before + 1, log_count(said));
  // Checks 6 to 104 are silent. The next notice comes at 105, a hundred checks after the first one
  // at 5.
  for (int i = 6; i <= 104; i++) icon->OnCheckDiskAlarm();
  EXPECT_EQ(before + 1, log_count(said));
  icon->OnCheckDiskAlarm();
  EXPECT_EQ(before + 2, log_count(said));
  EXPECT_EQ(105, OrvaneTaskBarIconTest::disk(icon));
  probe_shm("downtotals.bytesrem=0");
  // One check with nothing left to download clears the count, so a later shortage would start
  // again from the first check.
  icon->OnCheckDiskAlarm();
  EXPECT_EQ(0, OrvaneTaskBarIconTest::disk(icon));
  probe_shm("localdirty=0");
}

// Adds what the facade needs to offer version 2.0.1: the preference, the marker file and a package
// in the log folder.
class UpgradeTest : public RepairTest {
 protected:
  void SetUp() override {
    RepairTest::SetUp();
    ASSERT_EQ(0, guiutil_set_pref("latestversion", "2.0.1"));
    ASSERT_EQ(0, reload_options());
    test_write_file(LOGDIR() + "/zelvo-force-upgrade", "");
    package = std::string(LOGDIR()) + "/2.0.1-" + pkgname();
    test_write_file(package, "package");
    // A delay left by an earlier test would hold the notice back.
    unlink((LOGDIR() + "/delayupgrade.txt").c_str());
  }
  void TearDown() override {
    // The tray goes first, so that it does not see the package and the preference disappear. The
    // empty version then keeps other tests free of an upgrade offer.
    RepairTest::TearDown();
    unlink(package.c_str());
    unlink((LOGDIR() + "/zelvo-force-upgrade").c_str());
    guiutil_set_pref("latestversion", "");
    reload_options();
  }
  // The last part of the package's address.
  static std::string pkgname() {
    std::string url = OPT->pkgfetchurl;
    // For an address ending in /a/pkg.bin this gives pkg.bin. Without a slash rfind returns npos,
    // and adding 1 wraps to 0, which gives the whole text.
    return url.substr(url.rfind('/') + 1);
  }
  std::string package;
};

TEST_F(UpgradeTest, NoticeAndQuestion) {
  StartTray();
  ASSERT_NE(0, guiutil_upgrade_can_show_notif()) << "the facade does not offer the upgrade";
  int before = log_count("Notification: Version 2.0.1 is available.");
  icon->OnCheckUpgrade();
  EXPECT_EQ(before + 1, log_count("Notification: Version 2.0.1 is available."));
  EXPECT_EQ(OrvaneTaskBarIcon::NT_UPGRADE, OrvaneTaskBarIconTest::type(icon));

  {
    ModalScript script({{"Upgrade Zelvo 2.0.1   ", "no"}});
    icon->OnUpgradeAlert();
    script.ExpectAllAsked();
    EXPECT_EQ("Do you want to upgrade now?", script.Field(0, "msg"));
    EXPECT_EQ("Remind me again tomorrow.", script.Field(0, "checkbox"));
    EXPECT_EQ("0", script.Field(0, "checked"));
    EXPECT_EQ("[\"yes_no\"]", script.Field(0, "styledesc"));
    long style = std::stol(script.Field(0, "style"));
    // With this flag No is the default button, so pressing Enter alone does not start an upgrade.
    EXPECT_TRUE(style & wxNO_DEFAULT) << style;
    // A plain No leaves no delay behind. Only No with the box checked writes the file, as the
    // second script shows.
    EXPECT_FALSE(exists(LOGDIR() + "/delayupgrade.txt"));
    EXPECT_TRUE(timer_runs("upgrade")) << state();
  }
  {
    ModalScript script({{"Upgrade Zelvo 2.0.1   ", "no,checked"}});
    icon->OnUpgradeAlert();
    script.ExpectAllAsked();
    EXPECT_TRUE(exists(LOGDIR() + "/delayupgrade.txt"));
    EXPECT_TRUE(timer_runs("upgrade")) << state();
    EXPECT_EQ(0, guiutil_upgrade_can_show_notif()) << "the delay holds the next notice back";
  }
}

// Whether every event queued so far has been handled (a box one of them
// shows included): one queued after them has run.
static bool queued_events_done() {
  bool done = false;
  // Queued calls run in the order they were added, so when this one has run, those before it have
  // run too. False means the pump gave up first.
  wxTheApp->CallAfter([&done] { done = true; });
  return desk_pump_until([&done] { return done; });
}

// Yes hands over to the installer; a failed hand-over (no installer in this
// build's folder) says why in a box, and runs the held timers again with
// their intervals.
TEST_F(UpgradeTest, FailedHandOverSaysWhyAndRestartsTheTimers) {
  StartTray();
  // All three timers must run beforehand, or finding them running after the failure would say
  // nothing.
  ASSERT_TRUE(timer_runs("reload") && timer_runs("dir") && timer_runs("shell")) << state();
  int before = log_count("the installer could not be started");
  ModalScript script({{"Upgrade Zelvo 2.0.1   ", "yes"}, {"Upgrade Error", "ok"}});
  icon->OnUpgradeAlert();
  // The box comes once the question's event is done.
  EXPECT_TRUE(desk_pump_until([&] { return script.Questions().size() >= 2; }));
  script.ExpectAllAsked();
  EXPECT_EQ("The installer could not be started.__The file " + std::string(INSTALL_DIR) +
                "/reinstall_apple.sh is missing.",
            script.Field(1, "msg"));
  EXPECT_EQ("[\"ok\"]", script.Field(1, "styledesc"));
  EXPECT_EQ(before + 1, log_count("the installer could not be started"));
  EXPECT_TRUE(timer_runs("reload") && timer_runs("dir") && timer_runs("shell")) << state();
  // A second box would come from an event still in the queue, so the queue is emptied before the
  // questions are counted.
  EXPECT_TRUE(queued_events_done());
  EXPECT_EQ(2u, script.Questions().size()) << "one box for one failure";
}

TEST_F(UpgradeTest, AutomaticUpgradeOnlyWhenEveryConditionHolds) {
  StartTray();
  icon->KillWorkerProcess(false);
  // Nobody asked for these upgrades: a failed one shows no box.
  ModalScript no_box;
  // The first row meets every condition and the rows that must not run each break one. The idle
  // times lie on both sides of the limits: 100 and 1300 seconds for a normal version, 10 and 40
  // around the 30 seconds of a .255 version.
  struct row {
    const char *what;
    int allow;
    int idle;  // seconds since the last activity
    bool possible;
    const char *latest;
    bool runs;
  } rows[] = {
      {"all hold", 1, 1300, true, "2.0.1", true},
      {"not allowed", 0, 1300, true, "2.0.1", false},
      {"not idle long enough", 1, 100, true, "2.0.1", false},
      {"a .255 version waits 30 s only", 1, 40, true, "2.0.255", true},
      {"a .255 version not idle 30 s", 1, 10, true, "2.0.255", false},
      {"not possible (no package)", 1, 1300, false, "2.0.1", false},
      {"empty version", 1, 1300, true, "", false},
      {"a release candidate", 1, 1300, true, "2.0.1-rc2", false},
      {"999 and above", 1, 1300, true, "999.0.1", false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    ASSERT_EQ(0, guiutil_set_pref("autoupgrade", r.allow ? "1" : "0"));
    ASSERT_EQ(0, guiutil_set_pref("latestversion", r.latest));
    // One reload after both writes is enough, and it ends in a new second for the next row's
    // changes.
    ASSERT_EQ(0, reload_options());
    // The version is part of the file's name, so a package made for one row does not make another
    // row's upgrade possible.
    std::string pkg = LOGDIR() + "/" + r.latest + "-" + pkgname();
    if (r.possible && *r.latest) test_write_file(pkg, "package");
    // Seconds become microseconds. The cast comes first, so the product is computed in 64 bits:
    // 1300 would still fit an int, but anything above 2147 would not.
    GUIUTIL_LAST_SPIN_TIME = guiutil_now() - static_cast<apr_time_t>(r.idle) * 1000000;
    int before = log_count("upgrading to ");
    // The log line is written once the decision to upgrade is made, so it tells the rows apart
    // even though the hand-over itself fails.
    icon->OnTryUpgrade();
    EXPECT_EQ(before + (r.runs ? 1 : 0), log_count("upgrading to "));
    if (*r.latest) unlink(pkg.c_str());
  }
  // Events queued by the failed upgrades are handled while the empty script is still in place to
  // notice a box.
  EXPECT_TRUE(queued_events_done());
  guiutil_set_pref("autoupgrade", "1");
}

// While syncing a stuck-lock marker restarts the worker and goes; a
// corruption marker restarts it and stays; while paused nothing happens.
TEST_F(RepairTest, DatabaseMarkersRestartTheWorker) {
  StartTray();
  struct row {
    const char *marker;
    bool stays;
  } rows[] = {{"state.db.stucklocked", false}, {"state.db.corrupt", true}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.marker);
    int old = running("zelvo-worker.exe").at(0);
    test_write_file(CONFDIR() + "/" + r.marker, "");
    EXPECT_TRUE(desk_pump_until(
        [&] {
          // Both conditions are needed: during the restart there may be no worker or two, and a
          // single one may still be the old one.
          std::vector<int> now = running("zelvo-worker.exe");
          return now.size() == 1 && now[0] != old;
        },
        4))
        << "no new worker";
    EXPECT_EQ(r.stays, exists(CONFDIR() + "/" + r.marker));
    // The corruption marker stays by itself and would cause further restarts until it is removed.
    unlink((CONFDIR() + "/" + r.marker).c_str());
    // Another restart may already be under way, so the test waits until there is exactly one
    // worker again.
    desk_pump_until([] { return running("zelvo-worker.exe").size() == 1; }, 5);
  }
  icon->KillWorkerProcess(false);
  // Stopping the worker also stops its health check, and that check is what looks at the markers.
  EXPECT_FALSE(timer_runs("worker")) << state();
  test_write_file(CONFDIR() + "/state.db.stucklocked", "");
  desk_pump_until([] { return false; }, 2);
  // The check interval was set to half a second, so the pump above left time for several checks.
  // The marker is still there because none ran.
  EXPECT_TRUE(exists(CONFDIR() + "/state.db.stucklocked"));
  EXPECT_TRUE(running("zelvo-worker.exe").empty());
}
