// Migrations of cfg.db and state.db from hand-written older databases, the
// SQL runner, and the start-up restores of damaged databases.
#include "config/upgrade.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "base/crc64.h"
#include "base/log.h"
#include "base/path.h"
#include "config/util_cfgdir.h"
#include "state/state.h"
#include "testlog.h"
#include "testutil.h"

namespace {

// Ends in a slash, so fixture names are appended directly.
const std::string FIXTURES = std::string(ZELVO_SOURCE_DIR) + "/tests/fixtures/";

// Gives each test its own configuration directory, with helpers that build databases in it and
// read them back through plain SQLite. The functions under test find that directory in two ways:
// some take cfgdir as an argument, while the restores and upgrade_fixup_databases get no path and
// rely on ZELVO_CONF_DIR. SetUp must point both at the same place.
class UpgradeTest : public LogFileTest<> {
 protected:
  UpgradeTest() : LogFileTest("zelvo-upgradetest") {}
  std::string app, cfgdir;
  // Keeps the pointer, not a copy of the text, because INSTALL_DIR is a global that outlives the
  // test.
  const char *saved_install = nullptr;

  void SetUp() override {
    LogFileTest::SetUp();
    saved_install = INSTALL_DIR;
    // The restores look for their templates in ../Resources relative to this directory, as the
    // path logged in FailedRestoreKeepsTheMarker shows.
    INSTALL_DIR = ZELVO_BIN_DIR;
    app = test_tmpdir(std::string("upgrade-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    setenv("ZELVO_CONF_DIR", app.c_str(), 1);
    cfgdir = app + "/" PATH_CFGDIR_NAME;
    // The directory must not exist yet, or mkdir fails and the test stops here. It starts empty,
    // and NoConfigurationDirectoryTouchesNothing relies on that for its rmdir.
    ASSERT_EQ(0, mkdir(cfgdir.c_str(), 0700));
  }
  // Puts back the global even where a test replaced it again, as FailedRestoreKeepsTheMarker does.
  void TearDown() override {
    INSTALL_DIR = saved_install;
    LogFileTest::TearDown();
  }

  std::string db(const std::string &name) { return cfgdir + "/" + name; }
  static bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }
  static std::string tmpl(const std::string &name) { return std::string(ZELVO_RES_DIR) + "/" + name; }

  // Runs a whole SQL text on path and creates the file if it is missing, since sqlite3_open opens
  // read-write and creates. A failed ASSERT leaves just this helper, not the calling test.
  static void exec(const std::string &path, const std::string &sql) {
    sqlite3 *h = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), &h));
    char *err = nullptr;
    EXPECT_EQ(SQLITE_OK, sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &err)) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(h);
  }
  // The rows of a query, each row's columns joined by '|', rows by '\n'.
  static std::string query(const std::string &path, const std::string &sql) {
    sqlite3 *h = nullptr;
    std::string out;
    // Read-only, so that a check on a missing file reports "(cannot open)" instead of creating an
    // empty database.
    if (sqlite3_open_v2(path.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      // SQLite usually hands out a handle even when opening fails, and it has to be closed too.
      sqlite3_close(h);
      return "(cannot open)";
    }
    // The result code is dropped, so SQL that fails gives the rows read so far, often an empty
    // string. Two failing queries therefore compare equal, which is why some tests also check a
    // row count.
    sqlite3_exec(
        h, sql.c_str(),
        [](void *arg, int n, char **v, char **) {
          auto *o = static_cast<std::string *>(arg);
          // The separator goes before each column but the first, so three columns 100, 7 and 32
          // become "100|7|32". An SQL NULL prints as the word NULL and looks the same as that
          // text.
          for (int i = 0; i < n; i++) *o += std::string(i ? "|" : "") + (v[i] ? v[i] : "NULL");
          *o += "\n";
          // A nonzero result would make sqlite3_exec stop after this row.
          return 0;
        },
        &out, nullptr);
    sqlite3_close(h);
    return out;
  }
  static std::string integrity(const std::string &path) { return query(path, "PRAGMA integrity_check"); }
  void copy_template(const std::string &name) {
    ASSERT_EQ(0, test_run("cp '" + tmpl(name) + "' '" + db(name) + "'"));
  }
  // Runs the fixture on whatever the file already holds, so loops that load it again unlink the
  // database first.
  void load_fixture(const std::string &name, const std::string &fixture) {
    exec(db(name), test_read_file(FIXTURES + fixture));
  }
  int version(const std::string &name) {
    // Starts at -2, a value no test stores, so a call that returns 0 without setting the version
    // shows up.
    int v = -2;
    EXPECT_EQ(0, upgrade_get_dbversion(&v, cfgdir.c_str(), name.c_str(), mp));
    return v;
  }
  // A smaller count offers just the first steps of the table, as if the later ones did not exist
  // yet.
  int fixup_cfg(int count = UPGRADE_CFGDB_VERSION) {
    return upgrade_fixup_database(cfgdir.c_str(), "cfg.db", UPGRADE_CFGDB_STEPS, count, mp);
  }
  int fixup_state() {
    return upgrade_fixup_database(cfgdir.c_str(), "state.db", UPGRADE_STATEDB_STEPS, UPGRADE_STATEDB_VERSION, mp);
  }
};

// ---------------------------------------------------------------------------
// cfg.db

TEST_F(UpgradeTest, CfgFromVersion0RunsAllSteps) {
  load_fixture("cfg.db", "cfg_v0.sql");
  ASSERT_EQ(0, fixup_cfg());
  // A single row is expected, so the steps must update the version rather than add a row per step.
  EXPECT_EQ("16\n", query(db("cfg.db"), "SELECT version FROM dbversion"));
  EXPECT_EQ(
      "*.Zelvo.Cache\n*.crdownload\n*.fcpcache\n*.icloud\n*.tmp\n*[/\\\\]*\n~*.idlk\n",
      query(db("cfg.db"), "SELECT pattern FROM excludepatterns ORDER BY pattern"));
  // The order is by byte value: '$' (0x24), '*' (0x2A), '.' (0x2E), 'Z' (0x5A), 'u' (0x75), '~'
  // (0x7E). These are nine patterns, while a list emptied before migrating ends with the
  // template's eight, so user.ign is a row of the old database that the steps keep.
  EXPECT_EQ("$RECYCLE.BIN\n*.crdownload\n*~$*\n.Zelvo.Cache\n.~*\nZelvo.Cache\nuser.ign\n~*.idlk\n~*.tmp\n",
            query(db("cfg.db"), "SELECT pattern FROM ignorepatterns ORDER BY pattern"));
  // One line per preference, as name|val. The searches below include the closing newline, so
  // "thumb1quality|90\n" does not match a value such as 900.
  std::string prefs = query(db("cfg.db"), "SELECT name, val FROM prefs ORDER BY name");
  EXPECT_NE(std::string::npos, prefs.find("thumb1quality|90\n"));
  EXPECT_NE(std::string::npos, prefs.find("thumb2quality|90\n"));
  EXPECT_NE(std::string::npos, prefs.find("helpercmd|zelvo-worker.exe\n"));
  EXPECT_NE(std::string::npos, prefs.find("uploadspeedkbps|0\n"));
  EXPECT_NE(std::string::npos, prefs.find("downloadspeedkbps|0\n"));
  EXPECT_NE(std::string::npos, prefs.find("sharedfolder|/home/user/Zelvo\n"));
  // Old hosts under the service's domain go back to the defaults; other
  // values, and look-alike domains, stay.
  EXPECT_NE(std::string::npos, prefs.find("taskbaseurl|https://{api1.zelvo.net,api2.zelvo.net}/api.php?command=\n"))
      << prefs;
  EXPECT_NE(std::string::npos, prefs.find("uploadbaseurl|https://{xfer1.zelvo.net,xfer2.zelvo.net,xfer3.zelvo.net,"
                                          "xfer4.zelvo.net}/upload.fcgi?command=\n"));
  EXPECT_NE(std::string::npos,
            prefs.find("vaultuploadbaseurl|https://files.example.org/upload.fcgi?command=\n"));
  // The host contains zelvo.net but ends in example.org, so a plain substring search for the
  // domain would wrongly reset this value.
  EXPECT_NE(std::string::npos,
            prefs.find("downloadbaseurl|https://dl.zelvo.net.example.org/proxyapi.fcgi?command=\n"));
  EXPECT_EQ("ok\n", integrity(db("cfg.db")));
}

TEST_F(UpgradeTest, CfgFromVersion4SkipsTheEmptySteps) {
  // Starting at 4 with six steps offered, the version stays 4 because steps 5 and 6 have nothing
  // to run and so store no version. With seven offered, step 7 runs and stores 7 directly.
  struct {
    int count;     // steps offered
    int expected;  // stored version afterwards
  } cases[] = {{6, 4}, {7, 7}, {15, 15}};
  for (auto &c : cases) {
    unlink(db("cfg.db").c_str());
    load_fixture("cfg.db", "cfg_v0.sql");
    // The version reader takes the last row (see DbversionReads), so this row decides where the
    // migration starts.
    exec(db("cfg.db"), "INSERT INTO dbversion VALUES (4)");
    ASSERT_EQ(0, fixup_cfg(c.count)) << c.count;
    EXPECT_EQ(c.expected, version("cfg.db")) << c.count;
    // Steps 1 to 4 did not run again.
    EXPECT_EQ("75\n", query(db("cfg.db"), "SELECT val FROM prefs WHERE name = 'thumb1quality'"));
    // A migration from version 0 ends without this pattern and with a thumb1quality of 90, so
    // finding the old values shows that the early steps were skipped.
    EXPECT_EQ("*.lnk\n", query(db("cfg.db"), "SELECT pattern FROM excludepatterns WHERE pattern = '*.lnk'"));
  }
}

// Versions from 0 up to and including 16 are accepted, and at 16 there is nothing to run. A newer
// database (17) or a negative version is refused with result 1, and its contents stay as they are.
TEST_F(UpgradeTest, CfgCurrentOrBadVersion) {
  struct {
    int stored;
    int rv;
    const char *message;
  } cases[] = {{16, 0, nullptr}, {17, 1, "bad dbversion 17 expected < 16"}, {-1, 1, "bad dbversion -1 expected < 16"}};
  for (auto &c : cases) {
    // Starts a new log for this case, so a message left by the previous one cannot satisfy the
    // search below.
    log_rotate();
    unlink(db("cfg.db").c_str());
    load_fixture("cfg.db", "cfg_v0.sql");
    exec(db("cfg.db"), "INSERT INTO dbversion VALUES (" + std::to_string(c.stored) + ")");
    EXPECT_EQ(c.rv, fixup_cfg()) << c.stored;
    // No step ran: step 10 would have removed '~*'.
    EXPECT_EQ("~*\n", query(db("cfg.db"), "SELECT pattern FROM excludepatterns WHERE pattern = '~*'"));
    if (c.message) {
      EXPECT_NE(std::string::npos, log().find(c.message)) << c.stored;
    }
  }
}

TEST_F(UpgradeTest, FreshTemplatesAreCurrent) {
  copy_template("cfg.db");
  copy_template("state.db");
  // Ties the template to the step table: whoever adds a step must also bring the template to the
  // new schema and version, or fresh installations would start out of date.
  EXPECT_EQ(UPGRADE_CFGDB_VERSION, version("cfg.db"));
  EXPECT_EQ(UPGRADE_STATEDB_VERSION, version("state.db"));

  // Old lists emptied and migrated end where the template starts.
  load_fixture("old.db", "cfg_v0.sql");
  // With the lists empty, the patterns found after migrating are those the steps insert
  // themselves, which makes them comparable with the template's.
  exec(db("old.db"), "DELETE FROM excludepatterns; DELETE FROM ignorepatterns;");
  // The file name and the step table are separate arguments, so the cfg.db steps can run on old.db
  // while cfg.db stays an untouched template to compare with.
  ASSERT_EQ(0, upgrade_fixup_database(cfgdir.c_str(), "old.db", UPGRADE_CFGDB_STEPS, UPGRADE_CFGDB_VERSION, mp));
  for (const char *table : {"excludepatterns", "ignorepatterns"}) {
    std::string sql = std::string("SELECT pattern FROM ") + table + " ORDER BY pattern";
    EXPECT_EQ(query(db("cfg.db"), sql), query(db("old.db"), sql)) << table;
  }
  // Within the template, the active list must also start out equal to the stored default list.
  EXPECT_EQ(query(db("cfg.db"), "SELECT pattern FROM excludepatterns ORDER BY pattern"),
            query(db("cfg.db"), "SELECT pattern FROM defaultexcludepatterns ORDER BY pattern"));

  // Both databases are current here, so this pass has nothing to migrate and must not log a
  // failure.
  ASSERT_EQ(0, upgrade_fixup_databases(mp));
  EXPECT_EQ(std::string::npos, log().find("failed")) << log();
}

TEST_F(UpgradeTest, EmptyCfgFileIsRestoredFromTheTemplateBeforeMigrating) {
  // The runner creates the missing file; it has no version table.
  ASSERT_EQ(0, fixup_cfg());
  std::string l = log();
  EXPECT_NE(std::string::npos, l.find("upgrade cfg.db failed, restoring and retrying..."));
  EXPECT_NE(std::string::npos, l.find("cfg.db missing dbversion, restoring it from backup"));
  // The version comes from the copied template, which is already current, so the second pass has
  // no step left to run.
  EXPECT_EQ(16, version("cfg.db"));
  EXPECT_EQ("ok\n", integrity(db("cfg.db")));
}

TEST_F(UpgradeTest, FailingCfgStepRestoresAndRetriesOnce) {
  // A cfg.db without the list tables: step 1 fails on the first pass; the
  // restore leaves it (it is sound and has its version table), so the second
  // pass fails too.
  exec(db("cfg.db"), "CREATE TABLE dbversion (version INTEGER); INSERT INTO dbversion VALUES (0);");
  EXPECT_EQ(1, fixup_cfg());
  std::string l = log();
  EXPECT_NE(std::string::npos, l.find("upgrade cfg.db failed, restoring and retrying..."));
  // The log counts steps from zero: "alter step 0" is the one leading from version 0 to 1, called
  // step 1 in the comments here.
  EXPECT_NE(std::string::npos, l.find("alter step 0 of cfg.db failed"));
  EXPECT_EQ(0, version("cfg.db"));  // the failed texts changed nothing
}

// ---------------------------------------------------------------------------
// state.db

TEST_F(UpgradeTest, StateFromVersion0) {
  load_fixture("state.db", "state_v0.sql");
  // The state.db migration reads preferences from cfg.db to decide whether to copy the web root,
  // so cfg.db and these rows must be in place before fixup_state runs.
  copy_template("cfg.db");
  exec(db("cfg.db"),
       "INSERT INTO prefs (name, val) VALUES ('isready', '1'), ('rootsyncid', '100'), ('websyncid', '200')");
  ASSERT_EQ(0, fixup_state());
  const std::string s = db("state.db");
  EXPECT_EQ("6\n", query(s, "SELECT version FROM dbversion"));
  EXPECT_EQ("ok\n", integrity(s));

  // Labels are keyed by their CRC-64 and every row follows its label.
  for (const char *label : {"", "Documents", "a.txt", "web"}) {
    // SQLite integers are signed 64-bit, so a CRC with its top bit set is stored as a negative id.
    // The cast gives the same number, for example -1 for a CRC with all 64 bits set.
    int64_t id = static_cast<int64_t>(crc64_calc(0, label));
    EXPECT_EQ(std::to_string(id) + "\n",
              query(s, std::string("SELECT labelid FROM labels WHERE label = '") + label + "'"))
        << label;
  }
  // An inner join drops rows without a matching label, so a row whose labelid was not moved to the
  // new key would be missing from this list.
  EXPECT_EQ("0|\n100|\n101|Documents\n102|a.txt\n200|web\n",
            query(s, "SELECT id, label FROM remotepaths JOIN labels USING (labelid) ORDER BY id"));
  EXPECT_EQ("0|\n1|Documents\n2|a.txt\n",
            query(s, "SELECT id, label FROM localpaths JOIN labels USING (labelid) ORDER BY id"));

  // The web root is a copy of the sync root with history id 1, and shares it.
  EXPECT_EQ("0|2|0|1500000000|-1|146|1\n",
            query(s, "SELECT pid, filetype, blobid, mtime, pathcrc, synctype, histid FROM remotepaths WHERE id = 200"));
  // Item 100 is the sync root; row 200 is the web root's own share record, with the same share id
  // and type.
  EXPECT_EQ("100|7|32\n200|7|32\n", query(s, "SELECT id, shareid, sharetype FROM shares ORDER BY id"));

  // Step 1: path CRCs are recomputed later (row 0 of the remote tree keeps its own).
  EXPECT_EQ("0|0\n100|-1\n101|-1\n102|-1\n200|-1\n", query(s, "SELECT id, pathcrc FROM remotepaths ORDER BY id"));
  EXPECT_EQ("-1\n-1\n-1\n", query(s, "SELECT pathcrc FROM localpaths ORDER BY id"));
  // Steps 3 and 4.
  EXPECT_EQ("1\n", query(s, "SELECT count(*) FROM sqlite_master WHERE name = 'blobs_pending_idx'"));
  EXPECT_EQ("1|0\n", query(s, "SELECT id, linkfeatures FROM publinks"));
  // Step 5: the partial indexes of the propagation, as the template has them.
  const std::string indexes =
      "SELECT name, sql FROM sqlite_master WHERE name IN ('remotepaths_dirty_idx', 'remotepaths_excluded_idx', "
      "'localpaths_dirty_idx') ORDER BY name";
  // sqlite_master keeps the text of each index definition, so the step and the template must spell
  // these indexes alike, down to the spaces.
  EXPECT_EQ(query(tmpl("state.db"), indexes), query(s, indexes));
  // Two empty results would also compare equal above; the count proves that the three indexes
  // exist.
  EXPECT_EQ("3\n", query(s, "SELECT count(*) FROM (" + indexes + ")"));
  // Step 6: the record of clash losers, as the template has it.
  const std::string losers = "SELECT name, type, \"notnull\", pk FROM pragma_table_info('clashlosers')";
  // Compares the columns, not the CREATE text, so a different layout of the statement does not
  // matter. The name notnull is quoted in the query because it is an SQL keyword.
  EXPECT_EQ(query(tmpl("state.db"), losers), query(s, losers));
  EXPECT_EQ("4\n", query(s, "SELECT count(*) FROM pragma_table_info('clashlosers')"));

  // The views have the template's columns and answer.
  for (const char *view : {"webpaths2", "view_remotepath_details", "webpaths", "view_localpath_details"}) {
    std::string sql = std::string("SELECT name FROM pragma_table_info('") + view + "')";
    EXPECT_EQ(query(tmpl("state.db"), sql), query(s, sql)) << view;
  }
  EXPECT_EQ("a.txt|102|file|2|0\n",
            query(s, "SELECT name, sync_id, type, is_local, is_deleted FROM webpaths WHERE sync_id = 102"));
  // The share of a shared root comes from its share record (the view's second shareid).
  EXPECT_EQ("web|7\n", query(s, "SELECT label, \"shareid:1\" FROM view_remotepath_details WHERE id = 200"));
  EXPECT_EQ(std::string::npos, log().find("failed")) << log();
}

// The copy takes place if isready is 1 and both ids are plain numbers other than 0. Other values,
// including texts that contain SQL, must skip the copy and still let the migration finish at
// version 6.
TEST_F(UpgradeTest, StateWebRootCopyTakesOnlyNumbers) {
  struct {
    const char *isready, *root, *web;
    bool copied;
  } cases[] = {
      {"1", "100", "200", true},
      {"0", "100", "200", false},
      {"1", "100", "0", false},
      {"1", "100", "200); DROP TABLE blobs; --", false},
      {"1", "100 OR 1=1", "200", false},
      {"1", "", "200", false},
  };
  for (auto &c : cases) {
    unlink(db("state.db").c_str());
    unlink(db("cfg.db").c_str());
    load_fixture("state.db", "state_v0.sql");
    copy_template("cfg.db");
    sqlite3 *h = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(db("cfg.db").c_str(), &h));
    sqlite3_stmt *st = nullptr;
    // Bound parameters store the values exactly as given, whatever SQL they contain.
    ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(h, "INSERT INTO prefs (name, val) VALUES (?, ?)", -1, &st, nullptr));
    for (auto kv : {std::make_pair("isready", c.isready), std::make_pair("rootsyncid", c.root),
                    std::make_pair("websyncid", c.web)}) {
      sqlite3_bind_text(st, 1, kv.first, -1, SQLITE_STATIC);
      sqlite3_bind_text(st, 2, kv.second, -1, SQLITE_STATIC);
      ASSERT_EQ(SQLITE_DONE, sqlite3_step(st));
      // A statement that has been stepped must be reset before new values can be bound; without
      // this the next sqlite3_bind_text would fail.
      sqlite3_reset(st);
    }
    // Must come before the close: sqlite3_close refuses with SQLITE_BUSY while a statement is
    // still open, and the connection would stay.
    sqlite3_finalize(st);
    sqlite3_close(h);

    ASSERT_EQ(0, fixup_state()) << c.web;
    EXPECT_EQ(6, version("state.db"));
    EXPECT_EQ(c.copied ? "1\n" : "0\n", query(db("state.db"), "SELECT count(*) FROM remotepaths WHERE id = 200"))
        << c.root << " / " << c.web;
    // Had the DROP TABLE text run, this query would fail and give an empty string instead of 2.
    EXPECT_EQ("2\n", query(db("state.db"), "SELECT count(*) FROM blobs"));
  }
}

TEST_F(UpgradeTest, PrefValueNameIsBound) {
  copy_template("cfg.db");
  exec(db("cfg.db"), "INSERT INTO prefs (name, val) VALUES ('it''s', 'quoted'), ('x', 'y')");
  const char *v = upgrade_get_pref_val(cfgdir.c_str(), "it's", mp);
  ASSERT_NE(nullptr, v);
  EXPECT_STREQ("quoted", v);
  // Pasted into the SQL text, this name would turn the condition into name='x' OR name='x' and
  // return 'y'. Bound, it is just an unknown name.
  v = upgrade_get_pref_val(cfgdir.c_str(), "x' OR name='x", mp);
  ASSERT_NE(nullptr, v);
  // An unknown name gives an empty string. A null pointer is kept for a database that cannot be
  // read, as with the missing directory at the end of this test.
  EXPECT_STREQ("", v);
  // A long value is cut to 2047 bytes.
  exec(db("cfg.db"), "INSERT INTO prefs (name, val) VALUES ('long', printf('%.3000c', 'a'))");
  // SQLite's printf repeats the character 3000 times here, so 953 bytes are cut off.
  v = upgrade_get_pref_val(cfgdir.c_str(), "long", mp);
  ASSERT_NE(nullptr, v);
  EXPECT_EQ(2047u, strlen(v));
  EXPECT_EQ(nullptr, upgrade_get_pref_val((cfgdir + "/missing").c_str(), "x", mp));
}

TEST_F(UpgradeTest, UnreadableStateVersionRestoresAndRunsNoStep) {
  // SQLite opens such a file without complaint and reports it as not a database at the first read,
  // here when the version is fetched.
  test_write_file(db("state.db"), std::string(4096, 'x'));
  // The backup is an old database: it comes back as it is, at version 0.
  exec(db("state.db.backup"), test_read_file(FIXTURES + "state_v0.sql"));
  ASSERT_EQ(0, fixup_state());
  // Still 0, not 6: after an unreadable version the pass ends with the restore. This differs from
  // cfg.db, which is restored and then migrated again in the same call.
  EXPECT_EQ("0\n", query(db("state.db"), "SELECT version FROM dbversion"));
  EXPECT_EQ("ok\n", integrity(db("state.db")));
}

TEST_F(UpgradeTest, FailingStateStepRestores) {
  // Version 3 with the column of step 4 already there: the step fails and
  // the database comes back from the template.
  copy_template("state.db");
  // Makes the migration start with step 4, whose new column the template already has.
  exec(db("state.db"), "UPDATE dbversion SET version = 3");
  EXPECT_EQ(0, fixup_state());
  EXPECT_NE(std::string::npos, log().find("duplicate column name"));
  // This is the template's own version. There is no state.db.backup in this test, so the restore
  // falls back to the template.
  EXPECT_EQ("6\n", query(db("state.db"), "SELECT version FROM dbversion"));
  EXPECT_EQ("ok\n", integrity(db("state.db")));
}

// ---------------------------------------------------------------------------
// SQL runner

TEST_F(UpgradeTest, RunnerResults) {
  copy_template("cfg.db");
  int rows = 0;
  auto count = [](void *arg, int, char **, char **) {
    ++*static_cast<int *>(arg);
    return 0;
  };
  // A nonzero result makes SQLite abort the query, so one row is counted and the runner reports 1.
  auto stop = [](void *arg, int, char **, char **) {
    ++*static_cast<int *>(arg);
    return 1;
  };
  EXPECT_EQ(0, upgrade_run_sql(cfgdir.c_str(), "cfg.db", 0, "SELECT pattern FROM ignorepatterns", count, &rows, mp));
  EXPECT_EQ(8, rows);
  rows = 0;
  EXPECT_EQ(1, upgrade_run_sql(cfgdir.c_str(), "cfg.db", 0, "SELECT pattern FROM ignorepatterns", stop, &rows, mp));
  EXPECT_EQ(1, rows);
  EXPECT_EQ(1, upgrade_do_sql(cfgdir.c_str(), "cfg.db", 0, "SELECT * FROM nosuchtable", mp));
  EXPECT_NE(std::string::npos, log().find("'SELECT * FROM nosuchtable' failed:(SQL logic error)'no such table"));
  // CRC64 is there.
  rows = 0;
  // SQLite has no CRC64 function of its own; the runner has to register it on its connection,
  // since migration SQL depends on it.
  EXPECT_EQ(0, upgrade_run_sql(cfgdir.c_str(), "cfg.db", 0, "SELECT CRC64('web')", count, &rows, mp));
  EXPECT_EQ(1, rows);
  // A file that is not a database.
  test_write_file(db("junk.db"), std::string(4096, 'j'));
  // The query has to read sqlite_master, because opening alone does not look at the file's
  // contents. Damage gets its own result, apart from the 1 of an ordinary SQL error, so callers
  // can choose to restore.
  EXPECT_EQ(UPGRADE_CORRUPT, upgrade_do_sql(cfgdir.c_str(), "junk.db", 0, "SELECT 1 FROM sqlite_master", mp));
  struct stat st;
  // The runner creates this lock file beside the database; mode 0600 keeps other users from
  // opening it.
  ASSERT_EQ(0, stat(db("cfg.db.lock").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
}

TEST_F(UpgradeTest, DbversionReads) {
  exec(db("a.db"), "CREATE TABLE dbversion (version INTEGER)");
  // An empty version table counts as version 0, and reading it also stores that row, as the next
  // check shows.
  EXPECT_EQ(0, version("a.db"));
  EXPECT_EQ("0\n", query(db("a.db"), "SELECT version FROM dbversion"));
  // The table exists but lacks the version column, so the read has to fail rather than report 0.
  exec(db("b.db"), "CREATE TABLE dbversion (v INTEGER); INSERT INTO dbversion VALUES (3)");
  int v = 0;
  EXPECT_NE(0, upgrade_get_dbversion(&v, cfgdir.c_str(), "b.db", mp));
  // Several rows: the last one counts.
  exec(db("c.db"), "CREATE TABLE dbversion (version INTEGER); INSERT INTO dbversion VALUES (3), (5)");
  EXPECT_EQ(5, version("c.db"));
}

// Holds an exclusive SQLite lock on path from another connection.
struct SqliteHolder {
  sqlite3 *h = nullptr;
  explicit SqliteHolder(const std::string &path) {
    sqlite3_open(path.c_str(), &h);
    // Takes the lock at once instead of at the first write. With a rollback journal it keeps other
    // connections from reading as well as writing.
    sqlite3_exec(h, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr);
  }
  // Can be called twice: the handle is cleared, and sqlite3_close accepts null. The destructor
  // relies on this after an explicit release.
  void release() {
    if (h) sqlite3_exec(h, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(h);
    h = nullptr;
  }
  ~SqliteHolder() { release(); }
};

TEST_F(UpgradeTest, BusyRetries) {
  copy_template("cfg.db");
  // In WAL mode readers still get in during an exclusive transaction; with a rollback journal they
  // meet the lock.
  exec(db("cfg.db"), "PRAGMA journal_mode=DELETE");
  // The template is at version 16, so finding 15 afterwards proves that this text ran through to
  // its COMMIT.
  const char *step = "BEGIN;UPDATE prefs SET val = 'v' WHERE name = 'n';UPDATE dbversion SET version = 15;COMMIT;";
  {
    SqliteHolder hold(db("cfg.db"));
    log_rotate();
    // The 1 asks for a single attempt: the busy result comes back without a retry. With 0, as
    // below, the runner tries again.
    EXPECT_EQ(UPGRADE_BUSY, upgrade_do_sql(cfgdir.c_str(), "cfg.db", 1, step, mp));
    EXPECT_EQ(std::string::npos, log().find("will retry"));

    log_rotate();
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(UPGRADE_BUSY, upgrade_do_sql(cfgdir.c_str(), "cfg.db", 0, step, mp));
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    // Just a lower bound, so a slow machine cannot fail the test; it shows that the runner pauses
    // between attempts.
    EXPECT_GE(ms, 900);
    std::string l = log();
    EXPECT_NE(std::string::npos, l.find("database is busy, will retry (attempt 5)"));
    // The runner gives up after the fifth retry and still reports busy, not a general error.
    EXPECT_EQ(std::string::npos, l.find("(attempt 6)"));
  }
  // Released during the retries: the transaction opened by the busy attempt
  // is rolled back and the whole text succeeds.
  SqliteHolder hold(db("cfg.db"));
  // Must come before the thread starts: the log of the previous part has retry messages too, and
  // the releaser would take one of them as its signal and let go too early.
  log_rotate();
  // Let go once the first attempt met the lock, not after a fixed delay.
  std::thread releaser([&] {
    test_wait_for([&] { return log().find("will retry (attempt 1)") != std::string::npos; }, 120);
    hold.release();
  });
  EXPECT_EQ(0, upgrade_do_sql(cfgdir.c_str(), "cfg.db", 0, step, mp));
  // The thread uses hold by reference, so it must end before hold is destroyed at the end of the
  // test.
  releaser.join();
  EXPECT_NE(std::string::npos, log().find("will retry (attempt 1)"));
  EXPECT_EQ(15, version("cfg.db"));
}

TEST_F(UpgradeTest, BusyStateIsNotRestored) {
  load_fixture("state.db", "state_v0.sql");
  exec(db("state.db"), "PRAGMA journal_mode=DELETE");
  // Read outside the locked block on purpose: closing a descriptor of the file drops the POSIX
  // locks this process has on it, including those SQLite holds for SqliteHolder.
  std::string before = test_read_file(db("state.db"));
  {
    SqliteHolder hold(db("state.db"));
    // A busy database is not a damaged one. The migration reports 1 and the restore below reports
    // 0, and neither may replace the file, or another process would lose its state.
    EXPECT_EQ(1, fixup_state());
    EXPECT_EQ(0, upgrade_restore_malformed_state_if_needed(mp, "state.db"));
  }
  // Compared inside EXPECT_TRUE, so a failure does not print two binary files.
  EXPECT_TRUE(before == test_read_file(db("state.db")));
  std::string l = log();
  EXPECT_NE(std::string::npos, l.find("state.db is busy, not migrating it now"));
  EXPECT_NE(std::string::npos, l.find("state.db is in use by another process"));
  EXPECT_EQ(std::string::npos, l.find("restoring it from backup")) << l;
}

TEST_F(UpgradeTest, RestoreWaitsForTheLockHolder) {
  // Another process holds state.db's lock while it puts a sound database in
  // place of a damaged one; the restore waits and then finds nothing to do.
  test_write_file(db("state.db"), std::string(4096, 'x'));
  load_fixture("good.db", "state_v0.sql");
  // Touched by the shell that flock starts, so its existence means the lock is held. Without
  // waiting for it, the restore could get the lock first.
  std::string started = app + "/started";
  std::string cmd = "flock '" + db("state.db.lock") + "' sh -c \"touch '" + started + "'; sleep 1; cp '" +
                    db("good.db") + "' '" + db("state.db") + "'\" &";
  ASSERT_EQ(0, test_run(cmd));
  ASSERT_TRUE(test_wait_for([&] { return exists(started); }, 120)) << "the lock holder did not start";
  EXPECT_EQ(0, upgrade_restore_malformed_state_if_needed(mp, "state.db"));
  // Version 0 identifies good.db; a restore from the template would have left 6.
  EXPECT_EQ("0\n", query(db("state.db"), "SELECT version FROM dbversion"));
  EXPECT_EQ(std::string::npos, log().find("restoring it from backup"));
}

// ---------------------------------------------------------------------------
// Restores

TEST_F(UpgradeTest, MarkerWithSoundStateRestoresTheBackup) {
  copy_template("state.db");
  // The database is sound, so the marker alone has to cause the restore. This row exists in the
  // live file and not in the backup.
  exec(db("state.db"), "INSERT INTO labels (labelid, label) VALUES (1, 'current')");
  exec(db("state.db.backup"), test_read_file(FIXTURES + "state_v0.sql"));
  test_write_file(db("state.db.corrupt"), "");
  // Leftover WAL and shared-memory files belong to the replaced database. SQLite could apply their
  // contents to the restored one, so the restore has to remove them.
  test_write_file(db("state.db-wal"), "stale");
  test_write_file(db("state.db-shm"), "stale");
  ASSERT_EQ(0, upgrade_restore_malformed_state_if_needed(mp, "state.db"));
  EXPECT_FALSE(exists(db("state.db.corrupt")));
  EXPECT_FALSE(exists(db("state.db-wal")));
  EXPECT_FALSE(exists(db("state.db-shm")));
  EXPECT_EQ("ok\n", integrity(db("state.db")));
  // Small label ids like 3 are from before the change to CRC-64 keys, so this is the backup as it
  // was, not yet migrated.
  EXPECT_EQ("a.txt\n", query(db("state.db"), "SELECT label FROM labels WHERE labelid = 3"));
  std::string l = log();
  EXPECT_NE(std::string::npos, l.find("found corrupt marker for 'state.db'"));
  EXPECT_NE(std::string::npos, l.find("state.db is corrupt, restoring it from backup"));
}

// Uses the backup and the marker that the state store writes itself, which checks that both sides
// agree on the file names and on what the marker means.
TEST_F(UpgradeTest, MarkerFromTheStateStoreEndToEnd) {
  copy_template("state.db");
  global_options_t opts = {};
  opts.isready = 1;
  state_t *s = nullptr;
  ASSERT_EQ(0, state_create(&s, db("state.db").c_str(), db("state.db.lock").c_str(), &opts, mp));
  ASSERT_TRUE(exists(db("state.db.backup")));
  ASSERT_EQ(0, state_mark_corrupt(s, mp));
  // Added after the backup was made, so its absence below shows that the backup replaced the live
  // file.
  exec(db("state.db"), "INSERT INTO labels (labelid, label) VALUES (1, 'after backup')");
  ASSERT_EQ(0, upgrade_restore_malformed_state_if_needed(mp, "state.db"));
  EXPECT_FALSE(exists(db("state.db.corrupt")));
  EXPECT_EQ("0\n", query(db("state.db"), "SELECT count(*) FROM labels WHERE labelid = 1"));
  EXPECT_EQ("ok\n", integrity(db("state.db")));
}

TEST_F(UpgradeTest, RestoreCases) {
  struct {
    const char *file;
    const char *content;  // nullptr: missing; "": empty database
    bool restored;
    const char *message;
  } cases[] = {
      {"state.db", "garbage", true, "state.db is corrupt, restoring it from backup"},
      {"stats.db", "garbage", true, "stats.db is corrupt, restoring it from backup"},
      {"cfg.db", "garbage", true, "cfg.db is corrupt, restoring it from backup"},
      {"state.db", nullptr, true, "has no dbversion, restoring it from backup"},
      {"state.db", "", true, "has no dbversion, restoring it from backup"},
      {"cfg.db", "", true, "has no dbversion, restoring it from backup"},
      {"stats.db", nullptr, false, nullptr},
      {"stats.db", "", false, nullptr},
  };
  for (auto &c : cases) {
    log_rotate();
    std::string path = db(c.file);
    unlink(path.c_str());
    // The content column just selects a case: "garbage" stands for 8192 bytes of 'g', and an empty
    // string for a valid database with an unrelated table.
    if (c.content && *c.content) test_write_file(path, std::string(8192, 'g'));
    if (c.content && !*c.content) exec(path, "CREATE TABLE other (x)");
    ASSERT_EQ(0, upgrade_restore_malformed_state_if_needed(mp, c.file)) << c.file;
    std::string l = log();
    if (c.restored) {
      // No backup exists in this test, so the restored file must equal the template byte for byte.
      EXPECT_TRUE(test_read_file(tmpl(c.file)) == test_read_file(path)) << c.file;
      EXPECT_EQ("ok\n", integrity(path)) << c.file;
      EXPECT_NE(std::string::npos, l.find(c.message)) << c.file << l;
    } else {
      // stats.db is not required to have a version table, so a missing or bare one is left alone.
      EXPECT_EQ(std::string::npos, l.find("restoring")) << c.file;
    }
    // For state.db the backup is tried before the template, and the log has to say that it was not
    // there.
    if (std::string(c.file) == "state.db" && c.restored) {
      EXPECT_NE(std::string::npos, l.find("backup '" + path + ".backup' does not exist, using '"));
    }
  }
}

TEST_F(UpgradeTest, CfgRestoreCases) {
  struct {
    const char *content;  // nullptr: missing
    const char *message;  // nullptr: left alone
  } cases[] = {
      {nullptr, "cfg.db not found, restoring it from backup"},
      {"CREATE TABLE prefs (name, val)", "cfg.db missing dbversion, restoring it from backup"},
      {"CREATE TABLE dbversion (version)", nullptr},
  };
  for (auto &c : cases) {
    log_rotate();
    std::string path = db("cfg.db");
    unlink(path.c_str());
    // Untyped columns are valid in SQLite. A dbversion table is enough for the file to be kept,
    // even without a row in it or a prefs table.
    if (c.content) exec(path, c.content);
    ASSERT_EQ(0, upgrade_restore_cfgdb_backup_if_corrupt(mp));
    EXPECT_EQ("ok\n", integrity(path));
    if (c.message) {
      EXPECT_NE(std::string::npos, log().find(c.message)) << c.message;
      EXPECT_TRUE(test_read_file(tmpl("cfg.db")) == test_read_file(path));
    } else {
      EXPECT_EQ(std::string::npos, log().find("restoring"));
    }
  }
}

// A damaged cfg.db holds what a blank copy would lose for good (the
// account's keys): whatever the damage SQLite finds, the file stays byte for
// byte, the call fails, and a failed start-up names it in one sentence.
TEST_F(UpgradeTest, ADamagedCfgdbIsLeftAsItIsAndNamed) {
  const std::string sound = test_read_file(tmpl("cfg.db"));
  const size_t page = std::stoul(query(tmpl("cfg.db"), "PRAGMA page_size"));
  // The damaged copies cut the file in half and overwrite its second page, which needs enough
  // pages to leave something on both sides.
  ASSERT_GE(sound.size(), 4 * page);
  // The fixed seed makes the damage the same on each run, so a failure can be repeated.
  std::mt19937 rng(20261215);
  auto garbage = [&rng](size_t n) {
    std::string g(n, '\0');
    for (char &c : g) c = static_cast<char>(rng());
    return g;
  };
  struct {
    const char *damage;
    std::string bytes;
  } cases[] = {
      {"random bytes: no header (SQLITE_NOTADB)", garbage(sound.size())},
      {"cut to half its length: the header names pages that are gone", sound.substr(0, sound.size() / 2)},
      {"the page after the header's overwritten: the prefs table's root",
       sound.substr(0, page) + garbage(page) + sound.substr(2 * page)},
  };
  const std::string path = db("cfg.db");
  const std::string sentence = "the configuration `" + path +
                               "` is damaged: it is not a database; it is left as it is (move it away to set the "
                               "account up again)";
  char said[512];
  for (auto &c : cases) {
    SCOPED_TRACE(c.damage);
    log_rotate();
    test_write_file(path, c.bytes);
    // Returns 1 and leaves the file, whereas upgrade_restore_malformed_state_if_needed replaces a
    // garbage cfg.db in RestoreCases.
    EXPECT_EQ(1, upgrade_restore_cfgdb_backup_if_corrupt(mp));
    EXPECT_NE(std::string::npos, log().find("cfg.db `" + path + "` is damaged: left as it is, not replaced"));
    // Here 0 means that a problem was found and described in said; 1 means there is nothing to
    // report.
    ASSERT_EQ(0, util_cfgdir_problem(said, sizeof said, mp));
    EXPECT_EQ(sentence, std::string(said));
    EXPECT_TRUE(c.bytes == test_read_file(path));
  }
  // Sound ones, the template and a bare one: nothing to say.
  test_write_file(path, sound);
  // The loop left its last sentence in said, so the empty string shows that the call clears the
  // buffer when it finds no problem.
  EXPECT_EQ(1, util_cfgdir_problem(said, sizeof said, mp));
  EXPECT_STREQ("", said);
  // The new database must start from nothing, because the template already has a dbversion table.
  unlink(path.c_str());
  exec(path, "CREATE TABLE dbversion (version)");
  EXPECT_EQ(1, util_cfgdir_problem(said, sizeof said, mp));
  EXPECT_STREQ("", said);
}

TEST_F(UpgradeTest, CorruptBackupFallsBackToTheTemplate) {
  test_write_file(db("state.db"), std::string(8192, 'g'));
  // The order of sources is the backup, then the template. A damaged backup must be noticed before
  // it is copied over state.db.
  test_write_file(db("state.db.backup"), std::string(8192, 'b'));
  ASSERT_EQ(0, upgrade_restore_malformed_state_if_needed(mp, "state.db"));
  EXPECT_NE(std::string::npos, log().find("is corrupt, using '"));
  EXPECT_TRUE(test_read_file(tmpl("state.db")) == test_read_file(db("state.db")));
}

TEST_F(UpgradeTest, FailedRestoreKeepsTheMarker) {
  // Leads the template lookup to a path that does not exist. There is no backup either, so the
  // restore has no source.
  INSTALL_DIR = "/nonexistent/bin";
  test_write_file(db("stats.db"), std::string(8192, 'g'));
  test_write_file(db("stats.db.corrupt"), "");
  ASSERT_EQ(0, upgrade_restore_malformed_state_if_needed(mp, "stats.db"));
  // The call returns 0 although nothing was restored, so the marker has to stay for a later call
  // to see that the database still needs replacing.
  EXPECT_TRUE(exists(db("stats.db.corrupt")));
  EXPECT_NE(std::string::npos, log().find("backup '/nonexistent/bin/../Resources/stats.db' does not exist"));
}

TEST_F(UpgradeTest, NoConfigurationDirectoryTouchesNothing) {
  // Works because SetUp leaves the directory empty; rmdir refuses one with files in it.
  ASSERT_EQ(0, rmdir(cfgdir.c_str()));
  EXPECT_EQ(0, upgrade_restore_malformed_state_if_needed(mp, "state.db"));
  EXPECT_EQ(0, upgrade_restore_malformed_state_if_needed(mp, "stats.db"));
  // With the directory present, a missing cfg.db would be restored from the template. Without it
  // the call must do nothing and still succeed.
  EXPECT_EQ(0, upgrade_restore_cfgdb_backup_if_corrupt(mp));
  EXPECT_EQ(0, upgrade_fixup_databases(mp));
  EXPECT_FALSE(exists(cfgdir));
}

}  // namespace
