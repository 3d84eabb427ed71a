#include "config/stash.h"

#include <apr_strings.h>
#include <apr_time.h>
#include <dirent.h>
#include <filesystem>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "opt_testutil.h"
#include "testlog.h"
#include "testutil.h"

namespace {

struct Row {
  std::string val;
  int preserved;
  bool operator==(const Row &o) const { return val == o.val && preserved == o.preserved; }
};

std::map<std::string, Row> prefs_of(const std::string &dbpath) {
  std::map<std::string, Row> out;
  sqlite3 *db = nullptr;
  sqlite3_stmt *st = nullptr;
  if (sqlite3_open(dbpath.c_str(), &db) == SQLITE_OK &&
      sqlite3_prepare_v2(db, "SELECT name, val, preserved FROM prefs", -1, &st, nullptr) == SQLITE_OK)
    while (sqlite3_step(st) == SQLITE_ROW)
      out[reinterpret_cast<const char *>(sqlite3_column_text(st, 0))] = {
          reinterpret_cast<const char *>(sqlite3_column_text(st, 1)), sqlite3_column_int(st, 2)};
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

std::vector<std::string> column_of(const std::string &dbpath, const std::string &table) {
  std::vector<std::string> out;
  sqlite3 *db = nullptr;
  sqlite3_stmt *st = nullptr;
  if (sqlite3_open(dbpath.c_str(), &db) == SQLITE_OK &&
      sqlite3_prepare_v2(db, ("SELECT path FROM " + table + " ORDER BY path").c_str(), -1, &st, nullptr) == SQLITE_OK)
    while (sqlite3_step(st) == SQLITE_ROW) out.push_back(reinterpret_cast<const char *>(sqlite3_column_text(st, 0)));
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

std::vector<std::string> entries_of(const std::string &dir) {
  std::vector<std::string> out;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d))
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) out.push_back(e->d_name);
    closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

void mkdirs(const std::string &path) { std::filesystem::create_directories(path); }

void copy_file(const std::string &from, const std::string &to) {
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}

bool exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

class StashTest : public LogFileTest<> {
 protected:
  StashTest() : LogFileTest("zelvo-stashtest") {}
  std::string app, cfgdir, db;
  opt_t *h = nullptr;

  static std::string templatedb, emptydb;

  // One cfg.db holding every default row, as after the first start of a
  // program; each configuration of a test starts as a copy of it.
  static void SetUpTestSuite() {
    std::string t = test_tmpdir("stashtemplate");
    emptydb = t + "/empty.db";
    templatedb = t + "/cfg.db";
    ASSERT_EQ(0, test_make_cfgdb(emptydb));
    copy_file(emptydb, templatedb);
    apr_pool_t *p = nullptr;
    apr_pool_create(&p, nullptr);
    opt_t *o = test_opt_handle(templatedb, {}, p);
    ASSERT_NE(nullptr, o);
    ASSERT_EQ(0, opt_update_global_options(o, p));
    opt_close(o);
    apr_pool_destroy(p);
  }
  void SetUp() override {
    LogFileTest::SetUp();
    unsetenv("CACHEDIR");
    app = test_tmpdir("app");
    setenv("ZELVO_CONF_DIR", app.c_str(), 1);
    cfgdir = app + "/1.1";
    db = cfgdir + "/cfg.db";
    h = fresh_cfg(cfgdir);
    ASSERT_NE(nullptr, h);
  }
  void TearDown() override {
    for (opt_t *o : handles) opt_close(o);
    LogFileTest::TearDown();
  }

  opt_t *fresh_cfg(const std::string &dir) {
    mkdirs(dir);
    copy_file(templatedb, dir + "/cfg.db");
    opt_t *o = test_opt_handle(dir + "/cfg.db", {}, mp);
    if (o) handles.push_back(o);
    return o;
  }
  std::string latest() {
    const char *d = nullptr;
    if (upgrade_choose_latest_stash_dir(&d, nullptr, mp) != 0) return "<fail>";
    return d ? d : "<none>";
  }
  std::vector<std::string> stashes() {
    std::vector<std::string> out;
    for (const std::string &e : entries_of(app))
      if (e.size() > 6 && e.compare(e.size() - 6, 6, ".stash") == 0) out.push_back(e);
    return out;
  }
  // A set-aside configuration: its cfg.db with the given rows (NULL: no row).
  std::string defunct(const std::string &name, const char *sharedfolder, const char *isready) {
    std::string dir = app + "/" + name;
    mkdirs(dir);
    copy_file(emptydb, dir + "/cfg.db");
    std::string sql = "BEGIN;";
    if (sharedfolder) sql += std::string("INSERT INTO prefs VALUES ('sharedfolder', '") + sharedfolder + "', 0, 0);";
    if (isready) sql += std::string("INSERT INTO prefs VALUES ('isready', '") + isready + "', 0, 0);";
    test_sql_exec(dir + "/cfg.db", sql + "COMMIT;");
    return dir;
  }
  std::string stash_with_folder(const std::string &name, const std::string &folder) {
    std::string dir = app + "/" + name;
    mkdirs(dir);
    test_write_file(dir + "/sharedfolder", folder);
    return dir;
  }

  std::vector<opt_t *> handles;
};
std::string StashTest::templatedb, StashTest::emptydb;

TEST_F(StashTest, ExportWritesEveryRowAndBothListsPrivately) {
  ASSERT_EQ(0, opt_set(h, "sharedfolder", "/home/u/My Files", mp));
  ASSERT_EQ(0, opt_set(h, "username", "u@example.org", mp));
  ASSERT_EQ(0, opt_str_array_add("Photos/2019", "path", "selsyncexcpaths", h, mp));
  ASSERT_EQ(0, opt_str_array_add("Docs", "path", "selsyncexcpaths", h, mp));
  apr_time_t before = apr_time_sec(apr_time_now());
  ASSERT_EQ(0, upgrade_export_core_settings(h, mp));
  std::string dir = latest();
  // Named by the second of the export.
  std::string name = dir.substr(app.size() + 1);
  long long secs = atoll(name.c_str());
  EXPECT_EQ(std::to_string(secs) + ".stash", name);
  EXPECT_GE(secs, before);
  EXPECT_LE(secs, apr_time_sec(apr_time_now()));

  EXPECT_EQ(0700, test_file_mode(dir));
  auto rows = prefs_of(db);
  for (const auto &r : rows) {
    if (opt_is_secret(r.first.c_str()) && r.first != "intkeyname") continue;
    EXPECT_EQ(r.second.val, test_read_file(dir + "/" + r.first)) << r.first;
  }
  std::vector<std::string> files = entries_of(dir);
  for (const std::string &f : files) EXPECT_EQ(0600, test_file_mode(dir + "/" + f)) << f;
  EXPECT_EQ("/home/u/My Files", test_read_file(dir + "/sharedfolder"));
  // Joined by line feeds, none after the last; an empty list is an empty file.
  std::string exc = test_read_file(dir + "/selsyncexcpaths");
  EXPECT_TRUE(exc == "Photos/2019\nDocs" || exc == "Docs\nPhotos/2019") << exc;
  EXPECT_TRUE(exists(dir + "/selsyncincpaths"));
  EXPECT_EQ("", test_read_file(dir + "/selsyncincpaths"));
  EXPECT_FALSE(exists(dir + ".tmp"));
}

// The stash outlives the configuration: key material only as cfg.db keeps it
// (encrypted), never a secret that cfg.db keeps in clear.
TEST_F(StashTest, ExportCarriesNoSecretInClear) {
  ASSERT_EQ(0, opt_set(h, "proxypass", "PROXY-SECRET", mp));
  ASSERT_EQ(0, opt_set(h, "privkey", "-----BEGIN RSA PRIVATE KEY-----%CLEARKEY", mp));
  ASSERT_EQ(0, opt_set(h, "devicesig", "30:c2FsdGl2Y2lwaGVy", mp));
  ASSERT_EQ(0, opt_set(h, "metakey", "30:bWV0YWtleWVudg==", mp));
  ASSERT_EQ(0, opt_set(h, "intkeyname", "ik-1234", mp));
  ASSERT_EQ(0, upgrade_export_core_settings(h, mp));
  std::string dir = latest();
  EXPECT_FALSE(exists(dir + "/proxypass"));
  EXPECT_FALSE(exists(dir + "/privkey"));
  EXPECT_EQ("30:c2FsdGl2Y2lwaGVy", test_read_file(dir + "/devicesig"));
  EXPECT_EQ("30:bWV0YWtleWVudg==", test_read_file(dir + "/metakey"));
  EXPECT_EQ("ik-1234", test_read_file(dir + "/intkeyname"));
  std::string out;
  EXPECT_EQ(1, test_run("grep -rl -e PROXY-SECRET -e CLEARKEY '" + dir + "'", &out)) << out;
}

// Export, then a fresh configuration (as a reinstallation leaves it), then
// import: exactly the rows the receiving cfg.db marks preserved come back.
TEST_F(StashTest, RoundTripRestoresPreservedRowsAndNoOther) {
  struct {
    const char *name, *val;
  } changed[] = {
      {"username", "u@example.org"}, {"uploadspeedkbps", "77"}, {"devicename", "desk"}, {"verbose", "3"},
      {"sharedfolder", "/srv/files"}, {"proxyhost", "proxy.lan"}, {"logtoserver", "1"}, {"isready", "1"},
      {"ignoresslcheck", "1"}, {"workercmd", "evil.exe"},
  };
  for (auto &c : changed) ASSERT_EQ(0, opt_set(h, c.name, c.val, mp));
  ASSERT_EQ(0, opt_str_array_add("Old/Stuff", "path", "selsyncexcpaths", h, mp));
  ASSERT_EQ(0, opt_str_array_add("Keep", "path", "selsyncincpaths", h, mp));
  ASSERT_EQ(0, upgrade_export_core_settings(h, mp));

  std::string fresh = app + "/1.1-new";
  opt_t *r = fresh_cfg(fresh);
  ASSERT_NE(nullptr, r);
  std::string rdb = fresh + "/cfg.db";
  ASSERT_EQ(0, opt_str_array_add("Already/There", "path", "selsyncexcpaths", r, mp));
  auto src = prefs_of(db), before = prefs_of(rdb);
  apr_time_t t0 = apr_time_sec(apr_time_now());
  ASSERT_EQ(0, upgrade_import_core_settings(r, nullptr, mp));
  auto after = prefs_of(rdb);

  ASSERT_EQ(before.size(), after.size());
  for (const auto &row : before) {
    const std::string &name = row.first;
    if (name == "updatetime") {
      EXPECT_GE(atoll(after[name].val.c_str()), t0);
    } else if (row.second.preserved) {
      EXPECT_EQ(src[name].val, after[name].val) << name;
    } else {
      EXPECT_EQ(row.second.val, after[name].val) << name;
    }
  }
  // Spot checks of both kinds.
  EXPECT_EQ("u@example.org", after["username"].val);
  EXPECT_EQ("77", after["uploadspeedkbps"].val);
  EXPECT_EQ("3", after["verbose"].val);
  for (const char *kept : {"sharedfolder", "proxyhost", "logtoserver", "isready", "ignoresslcheck", "workercmd"})
    EXPECT_EQ(before[kept].val, after[kept].val) << kept;
  EXPECT_EQ((std::vector<std::string>{"Already/There", "Old/Stuff"}), column_of(rdb, "selsyncexcpaths"));
  EXPECT_EQ(std::vector<std::string>{"Keep"}, column_of(rdb, "selsyncincpaths"));
}

// The receiving database's flags decide, and only its existing rows are set.
TEST_F(StashTest, ImportFollowsTheReceivingFlags) {
  std::string stash = app + "/1700000000.stash";
  mkdirs(stash);
  test_write_file(stash + "/username", "from-stash");
  test_write_file(stash + "/proxyhost", "from-stash");
  test_write_file(stash + "/newoption", "from-stash");
  test_sql_exec(db, "UPDATE prefs SET preserved = 0 WHERE name = 'username'");
  test_sql_exec(db, "UPDATE prefs SET preserved = 1 WHERE name = 'proxyhost'");
  auto before = prefs_of(db);
  ASSERT_EQ(0, upgrade_import_core_settings(h, stash.c_str(), mp));
  auto after = prefs_of(db);
  EXPECT_EQ(before["username"].val, after["username"].val);
  EXPECT_EQ("from-stash", after["proxyhost"].val);
  EXPECT_EQ(0u, after.count("newoption"));
}

TEST_F(StashTest, ImportSkipsOversizedValuesAndEmptyListLines) {
  std::string stash = app + "/1700000000.stash";
  mkdirs(stash);
  test_write_file(stash + "/username", std::string(4096, 'u'));
  test_write_file(stash + "/devicename", std::string(4095, 'd'));
  test_write_file(stash + "/selsyncexcpaths", "A/one\n\nB/two\nC/three\n");
  auto before = prefs_of(db);
  ASSERT_EQ(0, upgrade_import_core_settings(h, stash.c_str(), mp));
  auto after = prefs_of(db);
  EXPECT_EQ(before["username"].val, after["username"].val);
  std::string want = "buf too small for " + stash + "/username want 4097 got 4096";
  EXPECT_TRUE(logged(want)) << want;
  EXPECT_EQ(std::string(4095, 'd'), after["devicename"].val);
  EXPECT_EQ((std::vector<std::string>{"A/one", "B/two", "C/three"}), column_of(db, "selsyncexcpaths"));
}

// Sending logs is the user's choice; a stash of an old version leaves it.
TEST_F(StashTest, ImportOfAnOldVersionLeavesLogtoserver) {
  for (const char *version : {"0.8.21", "1.4.0"}) {
    std::string stash = app + "/" + std::string(version) + ".stash";
    mkdirs(stash);
    test_write_file(stash + "/version", version);
    test_write_file(stash + "/logtoserver", "1");
    ASSERT_EQ(0, opt_set(h, "logtoserver", "0", mp));
    ASSERT_EQ(0, upgrade_import_core_settings(h, stash.c_str(), mp));
    EXPECT_EQ("0", prefs_of(db)["logtoserver"].val) << version;
  }
}

TEST_F(StashTest, ImportWithoutAnyStashFailsAndChangesNothing) {
  auto before = prefs_of(db);
  LogMark mark;
  EXPECT_EQ(1, upgrade_import_core_settings(h, nullptr, mp));
  EXPECT_TRUE(mark.has("no stash to import settings from"));
  EXPECT_EQ(before, prefs_of(db));
}

// Exports of one second take the following free seconds: nothing fails,
// nothing is overwritten, and the last export is the newest.
TEST_F(StashTest, ExportsWithinOneSecondGetTheirOwnDirectories) {
  for (int i = 0; i < 4; i++) {
    ASSERT_EQ(0, opt_set(h, "username", ("user" + std::to_string(i)).c_str(), mp));
    ASSERT_EQ(0, upgrade_export_core_settings(h, mp)) << i;
  }
  std::vector<std::string> names = stashes();
  ASSERT_EQ(4u, names.size());
  for (int i = 0; i < 4; i++)
    EXPECT_EQ("user" + std::to_string(i), test_read_file(app + "/" + names[i] + "/username")) << names[i];
  EXPECT_EQ(app + "/" + names[3], latest());
  // All ten-digit second counts, so byte order is time order.
  for (const std::string &n : names) EXPECT_EQ(16u, n.size()) << n;
}

TEST_F(StashTest, ConcurrentExportsNeverShareADirectory) {
  const int n = 6;
  std::vector<apr_pool_t *> pools(n);
  std::vector<int> results(n, -1);
  for (auto &p : pools) apr_pool_create(&p, mp);
  std::vector<std::thread> threads;
  for (int i = 0; i < n; i++)
    threads.emplace_back([&, i] { results[i] = upgrade_export_core_settings(h, pools[i]); });
  for (auto &t : threads) t.join();
  for (int i = 0; i < n; i++) EXPECT_EQ(0, results[i]) << i;
  std::vector<std::string> names = stashes();
  ASSERT_EQ(static_cast<size_t>(n), names.size());
  size_t rows = prefs_of(db).size();
  for (const std::string &s : names) EXPECT_LE(rows, entries_of(app + "/" + s).size()) << s;
  for (const std::string &e : entries_of(app)) EXPECT_EQ(std::string::npos, e.find(".tmp")) << e;
}

// A failed export leaves its ".tmp" directory, which no search takes for a stash.
TEST_F(StashTest, FailedExportLeavesOnlyItsTemporaryDirectory) {
  test_sql_exec(db, "INSERT INTO prefs VALUES ('selsyncexcpaths', 'clash', 0, 0)");
  EXPECT_EQ(1, upgrade_export_core_settings(h, mp));
  std::vector<std::string> all = entries_of(app);
  ASSERT_TRUE(std::any_of(all.begin(), all.end(), [](const std::string &e) {
    return e.size() > 10 && e.compare(e.size() - 10, 10, ".stash.tmp") == 0;
  }));
  EXPECT_TRUE(stashes().empty());
  EXPECT_EQ("<none>", latest());
}

TEST_F(StashTest, NewestStashIsTheGreatestFinishedName) {
  EXPECT_EQ("<none>", latest());
  for (const char *d : {"1700000000.stash", "1700000100.stash", "1700000200.stash.tmp", "1700000300.stash.stash",
                        "1700000400.stashx"})
    mkdirs(app + "/" + d);
  test_write_file(app + "/1700000050.stash", "a file counts too");
  apr_array_header_t *list = apr_array_make(mp, 4, sizeof(const char *));
  const char *dir = nullptr;
  ASSERT_EQ(0, upgrade_choose_latest_stash_dir(&dir, list, mp));
  EXPECT_EQ(app + "/1700000100.stash", dir);
  std::vector<std::string> listed;
  for (int i = 0; i < list->nelts; i++) listed.push_back(APR_ARRAY_IDX(list, i, const char *));
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ((std::vector<std::string>{app + "/1700000000.stash", app + "/1700000050.stash", app + "/1700000100.stash"}),
            listed);

  // An application directory that cannot be listed is a failure.
  test_write_file(app + "/notadir", "");
  setenv("ZELVO_CONF_DIR", (app + "/notadir").c_str(), 1);
  LogMark mark;
  EXPECT_EQ("<fail>", latest());
  EXPECT_TRUE(mark.has("apr_dir_open '" + app + "/notadir' failed"));
}

TEST_F(StashTest, PairsAreExclusiveBoundedAndStayInTheirDirectory) {
  std::string dir = test_tmpdir("pairs");
  char buf[8];
  ASSERT_EQ(0, upgrade_save_pair(dir.c_str(), "k", "1234567", 7, mp));
  EXPECT_EQ(0600, test_file_mode(dir + "/k"));
  EXPECT_EQ(1, upgrade_save_pair(dir.c_str(), "k", "other", 5, mp));
  EXPECT_EQ("1234567", test_read_file(dir + "/k"));
  ASSERT_EQ(0, upgrade_fetch_pair(dir.c_str(), "k", buf, sizeof buf, mp));
  EXPECT_STREQ("1234567", buf);
  ASSERT_EQ(0, upgrade_save_pair(dir.c_str(), "empty", "", 0, mp));
  ASSERT_EQ(0, upgrade_fetch_pair(dir.c_str(), "empty", buf, sizeof buf, mp));
  EXPECT_STREQ("", buf);
  ASSERT_EQ(0, upgrade_save_pair(dir.c_str(), "eight", "12345678", 8, mp));
  EXPECT_EQ(1, upgrade_fetch_pair(dir.c_str(), "eight", buf, sizeof buf, mp));
  EXPECT_EQ(1, upgrade_fetch_pair(dir.c_str(), "missing", buf, sizeof buf, mp));
  for (const char *bad : {"", ".", "..", "../k", "a/b"}) {
    EXPECT_EQ(1, upgrade_save_pair(dir.c_str(), bad, "x", 1, mp)) << bad;
    EXPECT_EQ(1, upgrade_fetch_pair(dir.c_str(), bad, buf, sizeof buf, mp)) << bad;
  }
  EXPECT_FALSE(exists(test_tmpdir("unused") + "/../k"));
}

TEST_F(StashTest, InUseMeansIsreadyExactlyOne) {
  struct {
    const char *isready;
    int want;
  } cases[] = {{"1", 1}, {"0", 0}, {"10", 0}, {"", 0}, {nullptr, 0}};
  int n = 0;
  for (auto &c : cases) {
    std::string dir = defunct("1.1-defunct-17000000" + std::to_string(10 + n++), "/x", c.isready);
    int inuse = -1;
    ASSERT_EQ(0, upgrade_db_inuse(dir.c_str(), &inuse, mp)) << (c.isready ? c.isready : "(no row)");
    EXPECT_EQ(c.want, inuse) << (c.isready ? c.isready : "(no row)");
    EXPECT_FALSE(exists(dir + "/cfg.db.lock"));
  }
  // No answer: a failure, and the answer stays unset.
  std::string nodb = app + "/1.1-defunct-1700000099";
  mkdirs(nodb);
  int inuse = -1;
  EXPECT_EQ(1, upgrade_db_inuse(nodb.c_str(), &inuse, mp));
  EXPECT_EQ(-1, inuse);
  EXPECT_FALSE(exists(nodb + "/cfg.db"));
  test_write_file(nodb + "/cfg.db", "not a database at all, just text that is long enough to fill a header");
  EXPECT_EQ(1, upgrade_db_inuse(nodb.c_str(), &inuse, mp));
  EXPECT_EQ(-1, inuse);
}

TEST_F(StashTest, NewestDefunctConfiguration) {
  const char *dir = nullptr;
  LogMark mark;
  EXPECT_EQ(1, upgrade_choose_latest_defunct_dir(&dir, mp));
  EXPECT_TRUE(mark.has("no defunct config directories exist"));
  for (const char *d : {"1.1-defunct-1700000500", "1.1-defunct-1700000000", "1.0-defunct-1700000900x",
                        "1.1-defunct-170000090", "11-defunct-1700000950"})
    mkdirs(app + "/" + d);
  ASSERT_EQ(0, upgrade_choose_latest_defunct_dir(&dir, mp));
  EXPECT_EQ(app + "/1.1-defunct-1700000500", dir);
}

TEST_F(StashTest, ConsistencyCheckCases) {
  struct Case {
    const char *label;
    const char *stashfolder;   // NULL: no "sharedfolder" file in the stash
    bool stash, defunct, defunctdb;
    const char *dbfolder;      // NULL: no row
    const char *isready;       // NULL: no row
    int want_consistent;
    const char *want_stashed, *want_defunct, *want_file, *want_log;
  } cases[] = {
      {"no stash", nullptr, false, true, true, "/b", "1", 1, "", "", nullptr,
       "no stash dir, assuming syncfolder is consistent"},
      {"no defunct", "/a", true, false, false, nullptr, nullptr, 1, "", "", "/a",
       "no defunct dir, assuming syncfolder is consistent"},
      {"no stash file", nullptr, true, true, true, "/b", "1", 1, "", "", nullptr,
       "no stash file, assuming syncfolder is consistent"},
      {"no defunct db", "/a", true, true, false, nullptr, nullptr, 1, "", "", "/a",
       "no defunct cfgdb file, assuming syncfolder is consistent"},
      {"equal", "/same", true, true, true, "/same", "1", 1, "/same", "/same", "/same", nullptr},
      {"differ, in use", "/a", true, true, true, "/b", "1", 0, "/a", "/b", "/b", "OVERWRITE STASH: "},
      {"differ, not in use", "/a", true, true, true, "/b", "0", 1, "/a", "/b", "/a",
       "database is not in use, we consider it consistent, and use stash instead"},
      {"differ, never ready", "/a", true, true, true, "/b", nullptr, 1, "/a", "/b", "/a", "stash path is /a"},
      // An empty folder never replaces the stashed one.
      {"defunct without folder", "/a", true, true, true, nullptr, "1", 1, "", "", "/a",
       "no syncfolder in defunct cfgdb, assuming syncfolder is consistent"},
      {"defunct folder empty", "/a", true, true, true, "", "1", 1, "", "", "/a", "assuming syncfolder is consistent"},
  };
  for (const Case &c : cases) {
    std::string dir = test_tmpdir("consist");
    setenv("ZELVO_CONF_DIR", dir.c_str(), 1);
    app = dir;
    std::string stash = app + "/1700000000.stash";
    if (c.stash) {
      mkdirs(stash);
      if (c.stashfolder) test_write_file(stash + "/sharedfolder", c.stashfolder);
    }
    if (c.defunct) {
      mkdirs(app + "/1.1-defunct-1700000001");
      if (c.defunctdb) defunct("1.1-defunct-1700000001", c.dbfolder, c.isready);
    }
    int consistent = -1;
    const char *stashed = nullptr, *defunctpath = nullptr;
    LogMark mark;
    ASSERT_EQ(0, upgrade_check_syncfolder_consistency(&consistent, &stashed, &defunctpath, mp)) << c.label;
    EXPECT_EQ(c.want_consistent, consistent) << c.label;
    EXPECT_STREQ(c.want_stashed, stashed) << c.label;
    EXPECT_STREQ(c.want_defunct, defunctpath) << c.label;
    if (c.want_file) {
      EXPECT_EQ(c.want_file, test_read_file(stash + "/sharedfolder")) << c.label;
    }
    // A rewritten stash file is private like the rest of the stash.
    if (c.want_consistent == 0) {
      EXPECT_EQ(0600, test_file_mode(stash + "/sharedfolder")) << c.label;
    }
    if (c.want_log) {
      EXPECT_TRUE(mark.has(c.want_log)) << c.label << mark.since();
    }
  }
}

// The newest of each kind is compared, and without a definite in-use answer
// nothing is written and the check fails.
TEST_F(StashTest, ConsistencyUsesTheNewestAndNeedsAnAnswer) {
  std::string old_stash = stash_with_folder("1700000000.stash", "/old");
  std::string new_stash = stash_with_folder("1700000900.stash", "/a");
  defunct("1.1-defunct-1700000100", "/a", "1");
  defunct("1.1-defunct-1700000500", "/b", "1");
  int consistent = -1;
  const char *s = nullptr, *d = nullptr;
  ASSERT_EQ(0, upgrade_check_syncfolder_consistency(&consistent, &s, &d, mp));
  EXPECT_EQ(0, consistent);
  EXPECT_EQ("/b", test_read_file(new_stash + "/sharedfolder"));
  EXPECT_EQ("/old", test_read_file(old_stash + "/sharedfolder"));

  // An "isready" the in-use test cannot hold: no answer.
  std::string broken = defunct("1.1-defunct-1700000600", "/c", nullptr);
  test_sql_exec(broken + "/cfg.db", "INSERT INTO prefs VALUES ('isready', '" + std::string(1001, '1') + "', 0, 0)");
  consistent = -1;
  EXPECT_EQ(1, upgrade_check_syncfolder_consistency(&consistent, &s, &d, mp));
  EXPECT_EQ(-1, consistent);
  EXPECT_EQ("/b", test_read_file(new_stash + "/sharedfolder"));

  // A stashed folder too long to hold, or an unreadable defunct cfg.db: failure.
  test_write_file(new_stash + "/sharedfolder", std::string(2048, 'p'));
  defunct("1.1-defunct-1700000700", "/c", "1");
  EXPECT_EQ(1, upgrade_check_syncfolder_consistency(&consistent, &s, &d, mp));
  EXPECT_EQ(std::string(2048, 'p'), test_read_file(new_stash + "/sharedfolder"));
  test_write_file(new_stash + "/sharedfolder", "/a");
  test_write_file(app + "/1.1-defunct-1700000700/cfg.db", "garbage garbage garbage garbage garbage garbage garbage");
  EXPECT_EQ(1, upgrade_check_syncfolder_consistency(&consistent, &s, &d, mp));
  EXPECT_EQ("/a", test_read_file(new_stash + "/sharedfolder"));
}

TEST_F(StashTest, PurgeRemovesTheSettingsFilesButNotStateDb) {
  opt_close(h);
  handles.clear();
  for (const char *f : {"cfg.db.lock", "CFG.DB.backup", "stats.db", "stats.db-journal", "activity.db",
                        "state.db", "state.db.lock", "state.db.backup", "notes.txt"})
    test_write_file(cfgdir + "/" + f, "x");
  mkdirs(cfgdir + "/cfg.db.d");
  ASSERT_EQ(0, upgrade_purge_curr_settings(mp));
  EXPECT_EQ((std::vector<std::string>{"cfg.db.d", "notes.txt", "state.db", "state.db.backup", "state.db.lock"}),
            entries_of(cfgdir));
  // Stashes live beside the configuration directory and are not touched.
  EXPECT_TRUE(exists(app));
}

}  // namespace
