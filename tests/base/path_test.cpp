#include "base/path.h"

#include <sys/stat.h>

#include <clocale>
#include <cstdlib>
#include <ctime>
#include <string>

#include "testutil.h"

namespace {

class PathTest : public PoolTest {
 protected:
  std::string base;
  void SetUp() override {
    PoolTest::SetUp();
    base = test_tmpdir("path");
    setenv("HOME", (base + "/home").c_str(), 1);
    unsetenv("XDG_DATA_HOME");
    setenv("ZELVO_CONF_DIR", (base + "/conf").c_str(), 1);
    setenv("ZELVO_LOG_DIR", (base + "/logs").c_str(), 1);
  }
};

TEST_F(PathTest, LibraryFromXdgOrHome) {
  const char *dir = nullptr;
  ASSERT_EQ(0, path_libdir(&dir, mp));
  EXPECT_EQ(base + "/home/.local/share", dir);
  struct stat st;
  ASSERT_EQ(0, stat(dir, &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  setenv("XDG_DATA_HOME", (base + "/xdg").c_str(), 1);
  ASSERT_EQ(0, path_libdir(&dir, mp));
  EXPECT_EQ(base + "/xdg", dir);
  setenv("XDG_DATA_HOME", "relative/ignored", 1);
  ASSERT_EQ(0, path_libdir(&dir, mp));
  EXPECT_EQ(base + "/home/.local/share", dir);
}

TEST_F(PathTest, EnvironmentNamesAppAndLogDirs) {
  const char *app = nullptr, *log = nullptr, *cfg = nullptr;
  ASSERT_EQ(0, path_appdir(&app, mp));
  ASSERT_EQ(0, path_logdir(&log, mp));
  ASSERT_EQ(0, path_cfgdir(&cfg, mp));
  EXPECT_EQ(base + "/conf", app);
  EXPECT_EQ(base + "/logs", log);
  EXPECT_EQ(base + "/conf/1.1", cfg);
  struct stat st;
  ASSERT_EQ(0, stat(app, &st));
  EXPECT_EQ(0700u, st.st_mode & 0777);

  // empty means unset
  setenv("ZELVO_CONF_DIR", "", 1);
  setenv("ZELVO_LOG_DIR", "", 1);
  ASSERT_EQ(0, path_appdir(&app, mp));
  ASSERT_EQ(0, path_logdir(&log, mp));
  EXPECT_EQ(base + "/home/.local/share/Zelvo", app);
  EXPECT_EQ(base + "/home/.local/share/Logs/Zelvo", log);
}

TEST_F(PathTest, HomeAndUserDirs) {
  const char *d = nullptr;
  setenv("HOME", (base + "/home//").c_str(), 1);
  ASSERT_EQ(0, path_homedir(&d, mp));
  EXPECT_EQ(base + "/home", d);
  ASSERT_EQ(0, path_desktop(&d, mp));
  EXPECT_EQ(base + "/home/Desktop", d);
  ASSERT_EQ(0, path_sys_log_dir(&d, mp));
  EXPECT_EQ('/', std::string(d).back());
  const char *tmpm = nullptr, *cfgm = nullptr;
  ASSERT_EQ(0, path_marker_files(&tmpm, &cfgm, mp));
  EXPECT_EQ(base + "/conf/tmp.stats", tmpm);
  EXPECT_EQ(base + "/conf/latest.stats", cfgm);
  unsetenv("HOME");
  unsetenv("HOMEDRIVE");
  EXPECT_EQ(1, path_homedir(&d, mp));
  setenv("HOMEDRIVE", "/drv", 1);
  setenv("HOMEPATH", "/users/x/", 1);
  ASSERT_EQ(0, path_homedir(&d, mp));
  EXPECT_STREQ("/drv/users/x", d);
  unsetenv("HOMEDRIVE");
  unsetenv("HOMEPATH");
}

TEST_F(PathTest, CacheTrashAndReport) {
  global_options_t g{};
  std::string sync = base + "/sync";
  snprintf(g.sharedfolder, sizeof g.sharedfolder, "%s", sync.c_str());
  const char *cache = nullptr, *trash = nullptr, *report = nullptr;
  ASSERT_EQ(0, path_cachedir(&cache, &g, mp));
  EXPECT_EQ(sync + "/Zelvo.Cache", cache);
  ASSERT_EQ(0, access(cache, F_OK));
  ASSERT_EQ(0, path_trashdir(&trash, &g, mp));
  char day[64];
  time_t now = time(nullptr);
  strftime(day, sizeof day, "%d-", localtime(&now));
  EXPECT_EQ(0u, std::string(trash).find(sync + "/Zelvo.Cache/trash/" + day));
  ASSERT_EQ(0, access(trash, F_OK));
  ASSERT_EQ(0, path_vault_reportdir(&report, &g, mp));
  EXPECT_EQ(sync + "/Zelvo.Cache/report", report);
}

TEST_F(PathTest, TimeStampedNamesIgnoreProcessLocale) {
  // Whatever locale the process runs in, month names stay English.
  setlocale(LC_ALL, "de_DE.UTF-8");
  char buf[64];
  ASSERT_EQ(0, path_format_local_time(buf, sizeof buf, "%B"));
  static const char *months[] = {"January", "February", "March",     "April",   "May",      "June",
                                 "July",    "August",   "September", "October", "November", "December"};
  time_t now = time(nullptr);
  EXPECT_STREQ(months[localtime(&now)->tm_mon], buf);
  setlocale(LC_ALL, "C");

  const char *p = nullptr;
  ASSERT_EQ(0, path_new_file_in_dir(&p, "/d", "zelvo-report-%s.csv", mp));
  std::string s = p;
  ASSERT_EQ(std::string("/d/zelvo-report-").size() + 11 + 4, s.size()) << s;
  EXPECT_EQ(0u, s.find("/d/zelvo-report-"));
  EXPECT_EQ('-', s[16 + 4]);
  EXPECT_EQ(".csv", s.substr(s.size() - 4));
}

TEST_F(PathTest, ResourceDirBesideBin) {
  const char *saved = INSTALL_DIR;
  INSTALL_DIR = ZELVO_BIN_DIR;
  const char *res = nullptr;
  ASSERT_EQ(0, path_resdir(&res, mp));
  char real[PATH_MAX];
  ASSERT_NE(nullptr, realpath(ZELVO_RES_DIR, real));
  EXPECT_STREQ(real, res);
  INSTALL_DIR = saved;
}

TEST(PathProbe, DirsListsEveryDirectory) {
  std::string base = test_tmpdir("probe-dirs");
  std::string out;
  ASSERT_EQ(0, test_run("HOME=" + base + " ZELVO_CONF_DIR=" + base + "/c ZELVO_LOG_DIR=" + base + "/l '" +
                            test_probe() + "' dirs 2>/dev/null",
                        &out));
  for (const char *key : {"lib=", "log=", "app=", "cfg=", "res=", "home=", "tmp=", "desktop=", "tmpmarker="})
    EXPECT_NE(std::string::npos, ("\n" + out).find(std::string("\n") + key)) << key;
  EXPECT_NE(std::string::npos, out.find("cfg=" + base + "/c/1.1\n"));
  EXPECT_NE(std::string::npos, out.find("log=" + base + "/l\n"));
}

}  // namespace
