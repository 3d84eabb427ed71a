/*
 * Checks how the settings directory, its database files, the CA bundle and the program's own
 * directory are found. The fixture gives each test its own root through ZELVO_CONF_DIR and points
 * the global INSTALL_DIR at the built binaries. A test then prepares files, calls a lookup and
 * inspects the returned path or the files on disk. The environment and INSTALL_DIR belong to the
 * whole process, so these tests must not run in parallel threads of one process.
 */
#include "config/util_cfgdir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <apr_strings.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "base/path.h"
#include "testutil.h"

namespace {

class CfgDir : public PoolTest {
 protected:
  std::string app;
  const char *saved_install = nullptr;
  void SetUp() override {
    PoolTest::SetUp();
    app = test_tmpdir(std::string("cfg-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    setenv("ZELVO_CONF_DIR", app.c_str(), 1);
    // A value inherited from the caller's shell would override the bundled file that CaInfo
    // expects first.
    unsetenv("ZELVO_CAINFO");
    saved_install = INSTALL_DIR;
    INSTALL_DIR = ZELVO_BIN_DIR;
  }
  void TearDown() override {
    // Restored before the base teardown because CaInfo leaves INSTALL_DIR pointing at a string
    // allocated from mp.
    INSTALL_DIR = saved_install;
    PoolTest::TearDown();
  }
};

// lstat does not follow links, so a dangling symlink still counts as existing.
static bool exists(const std::string &p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}

TEST_F(CfgDir, FreshDirectoryIsCopyOfTemplates) {
  const char *cfgdb = nullptr;
  ASSERT_EQ(0, util_locate_cfgdb(&cfgdb, 0, mp));
  EXPECT_EQ(app + "/1.1/cfg.db", cfgdb);
  for (const char *db : {"cfg.db", "state.db", "stats.db"}) {
    std::string tmpl = test_read_file(std::string(ZELVO_RES_DIR) + "/" + db);
    // 512 bytes is SQLite's smallest page size, so a shorter template could not hold even one
    // page.
    ASSERT_GE(tmpl.size(), 512u) << db;
    // The header string is 16 bytes with its closing NUL; only the 15 visible ones are compared.
    EXPECT_EQ("SQLite format 3", tmpl.substr(0, 15)) << db;
    EXPECT_TRUE(tmpl == test_read_file(app + "/1.1/" + db)) << db;
    struct stat st;
    ASSERT_EQ(0, stat((app + "/1.1/" + db).c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777) << db;
  }
  EXPECT_EQ("1.1", test_read_file(app + "/cur"));
  struct stat st;
  ASSERT_EQ(0, stat((app + "/1.1").c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 0777);
}

TEST_F(CfgDir, ExistingDirectoryIsUsedUnchanged) {
  test_run("mkdir -p '" + app + "/1.1'");
  test_write_file(app + "/1.1/other", "x");
  const char *cfgdb = nullptr;
  ASSERT_EQ(0, util_locate_cfgdb(&cfgdb, 0, mp));
  EXPECT_EQ(app + "/1.1/cfg.db", cfgdb);
  // The returned path names a file that is not there: an existing 1.1 is accepted as it stands,
  // without copying templates or writing cur.
  EXPECT_FALSE(exists(app + "/1.1/cfg.db"));
  EXPECT_FALSE(exists(app + "/cur"));
}

TEST_F(CfgDir, FreshConfigSetsOldOneAside) {
  const char *cfgdb = nullptr;
  // No directory yet: nothing to set aside.
  ASSERT_EQ(0, util_locate_cfgdb(&cfgdb, 1, mp));
  std::string out;
  test_run("ls '" + app + "'", &out);
  EXPECT_EQ("1.1\ncur\n", out);

  test_write_file(app + "/1.1/marker", "old");
  ASSERT_EQ(0, util_locate_cfgdb(&cfgdb, 1, mp));
  EXPECT_FALSE(exists(app + "/1.1/marker"));
  EXPECT_TRUE(exists(app + "/1.1/state.db"));
  // The glob stays outside the quotes so that the shell expands it. Reading the marker back shows
  // the old directory was renamed with its contents, not deleted.
  test_run("cat '" + app + "'/1.1-defunct-*/marker", &out);
  EXPECT_EQ("old", out);
}

TEST_F(CfgDir, PurgeRemovesSettingsFilesOnly) {
  std::string dir = app + "/1.1";
  test_run("mkdir -p '" + dir + "/cfg.db.d'");
  for (const char *f : {"cfg.db", "cfg.db.lock", "STATE.DB-journal", "stats.db.corrupt", "activity.db", "state.db.backup",
                        "keep.txt", "xcfg.db"})
    test_write_file(dir + "/" + f, "x");
  // The target is a regular file, so the link survives only if the purge examines the entry itself
  // and not what it points to.
  ASSERT_EQ(0, symlink("keep.txt", (dir + "/state.db.link").c_str()));
  ASSERT_EQ(0, util_purge_curr_settings(mp));
  std::string out;
  test_run("ls '" + dir + "'", &out);
  // Names match from their start, in either case and with any suffix tried here: STATE.DB-journal
  // goes, xcfg.db stays. The directory and the symlink stay although their names match.
  EXPECT_EQ("cfg.db.d\nkeep.txt\nstate.db.link\nxcfg.db\n", out);
}

TEST_F(CfgDir, PurgeWithoutDirectoryIsFine) { EXPECT_EQ(0, util_purge_curr_settings(mp)); }

TEST_F(CfgDir, MissingTemplateFails) {
  INSTALL_DIR = "/nonexistent/bin";
  const char *cfgdb = nullptr;
  EXPECT_EQ(1, util_locate_cfgdb(&cfgdb, 0, mp));
}

// The order of preference is ZELVO_CAINFO, then Resources next to the program's directory, then
// the program's directory itself.
TEST_F(CfgDir, CaInfo) {
  const char *ca = nullptr;
  ASSERT_EQ(0, util_locate_cainfo(&ca, mp));
  EXPECT_EQ(std::string(ZELVO_BIN_DIR) + "/../Resources/cacert.pem", ca);

  test_write_file(app + "/ca.pem", "pem");
  setenv("ZELVO_CAINFO", (app + "/ca.pem").c_str(), 1);
  ASSERT_EQ(0, util_locate_cainfo(&ca, mp));
  EXPECT_EQ(app + "/ca.pem", ca);
  unsetenv("ZELVO_CAINFO");

  // Beside the program when Resources has none.
  test_run("mkdir -p '" + app + "/inst/bin'");
  // The concatenated string dies at the end of this statement, so INSTALL_DIR needs a copy that
  // lives as long as the pool.
  INSTALL_DIR = apr_pstrdup(mp, (app + "/inst/bin").c_str());
  EXPECT_EQ(1, util_locate_cainfo(&ca, mp));
  // ca still held the previous path before the call, so this shows that a failed lookup clears its
  // output.
  EXPECT_EQ(nullptr, ca);
  test_write_file(app + "/inst/bin/cacert.pem", "pem");
  ASSERT_EQ(0, util_locate_cainfo(&ca, mp));
  EXPECT_EQ(app + "/inst/bin/cacert.pem", ca);
}

TEST_F(CfgDir, ExeDir) {
  char cwd[PATH_MAX], self[PATH_MAX];
  ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  std::string selfdir(self, strrchr(self, '/'));
  // Cut to 1023 bytes first: the last '/' is then the one after the a's.
  std::string longpath = "/" + std::string(1000, 'a') + "/" + std::string(100, 'b') + "/prog";
  // longpath has 1107 bytes; the cut keeps 21 of the b's and drops the slash after them. Relative
  // paths get the working directory in front without being normalised, and a name without any
  // slash falls back to the running executable's directory.
  struct {
    const char *argv0;
    std::string dir;
  } cases[] = {
      {"/Applications/Zelvo.app/Contents/MacOS/zelvo-worker.exe", "/Applications/Zelvo.app/Contents/MacOS"},
      {"bin/zelvo-probe", std::string(cwd) + "/bin"},
      {"./x", std::string(cwd) + "/."},
      {"c:/dir/prog", "c:/dir"},
      {"bareprog", selfdir},
      {longpath.c_str(), "/" + std::string(1000, 'a')},
  };
  for (auto &c : cases) {
    const char *dir = nullptr;
    ASSERT_EQ(0, util_get_exedir(&dir, c.argv0, mp)) << c.argv0;
    EXPECT_EQ(c.dir, dir) << c.argv0;
  }
  const char *dir = nullptr;
  EXPECT_EQ(1, util_get_exedir(&dir, "", mp));
  EXPECT_EQ(1, util_get_exedir(&dir, nullptr, mp));
}

}  // namespace
