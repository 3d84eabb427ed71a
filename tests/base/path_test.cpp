/*
 * Checks the path functions against a temporary tree by steering them through environment
 * variables and then comparing both the returned strings and what is on disk. The fixture resets
 * the variables before each test, because they belong to the whole process. Later tests cover the
 * overlay list file: its line format, its permissions and whether a concurrent reader can catch it
 * half written. The last test runs a separate probe program and reads the directories from its
 * output.
 */
#include "base/path.h"

#include <apr_strings.h>
#include <apr_tables.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <clocale>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "facade/guiutil.h"
#include "testlog.h"
#include "testutil.h"

namespace {

// SetUp resets HOME, XDG_DATA_HOME and the two ZELVO variables, so a test may change those freely.
// A test that sets other variables or globals has to put them back itself.
class PathTest : public PoolTest {
 protected:
  std::string base;
  void SetUp() override {
    PoolTest::SetUp();
    base = test_tmpdir("path");
    // These are only strings. The fixture does not create the directories, so a later stat() that
    // succeeds shows what the path function did.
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
  // A relative XDG_DATA_HOME counts as unset, so the result falls back to the one built from HOME.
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
  // The configuration directory is a versioned child of the application directory: conf becomes
  // conf/1.1.
  EXPECT_EQ(base + "/conf/1.1", cfg);
  struct stat st;
  ASSERT_EQ(0, stat(app, &st));
  // Masking with 0777 strips the file type bits, leaving permissions that admit the owner alone.
  EXPECT_EQ(0700u, st.st_mode & 0777);

  // empty means unset
  setenv("ZELVO_CONF_DIR", "", 1);
  setenv("ZELVO_LOG_DIR", "", 1);
  ASSERT_EQ(0, path_appdir(&app, mp));
  ASSERT_EQ(0, path_logdir(&log, mp));
  // Without overrides both directories hang off the library directory: HOME gives
  // home/.local/share, to which Zelvo or Logs/Zelvo is added.
  EXPECT_EQ(base + "/home/.local/share/Zelvo", app);
  EXPECT_EQ(base + "/home/.local/share/Logs/Zelvo", log);
}

TEST_F(PathTest, HomeAndUserDirs) {
  const char *d = nullptr;
  // Trailing slashes are trimmed, however many there are, so that "/home//" joined with Desktop
  // gives "/home/Desktop".
  setenv("HOME", (base + "/home//").c_str(), 1);
  ASSERT_EQ(0, path_homedir(&d, mp));
  EXPECT_EQ(base + "/home", d);
  ASSERT_EQ(0, path_desktop(&d, mp));
  EXPECT_EQ(base + "/home/Desktop", d);
  ASSERT_EQ(0, path_sys_log_dir(&d, mp));
  // This result ends in a slash, unlike the home directory above, so a caller must not add
  // another.
  EXPECT_EQ('/', std::string(d).back());
  const char *tmpm = nullptr, *cfgm = nullptr;
  ASSERT_EQ(0, path_marker_files(&tmpm, &cfgm, mp));
  // Both markers sit in the application directory itself, not in its 1.1 child.
  EXPECT_EQ(base + "/conf/tmp.stats", tmpm);
  EXPECT_EQ(base + "/conf/latest.stats", cfgm);
  unsetenv("HOME");
  unsetenv("HOMEDRIVE");
  EXPECT_EQ(1, path_homedir(&d, mp));
  // With HOME unset the two variables are joined as they are: "/drv" + "/users/x/" gives
  // "/drv/users/x/", and the trailing slash is then trimmed.
  setenv("HOMEDRIVE", "/drv", 1);
  setenv("HOMEPATH", "/users/x/", 1);
  ASSERT_EQ(0, path_homedir(&d, mp));
  EXPECT_STREQ("/drv/users/x", d);
  // SetUp does not touch these two, so they would leak into later tests.
  unsetenv("HOMEDRIVE");
  unsetenv("HOMEPATH");
}

TEST_F(PathTest, CacheTrashAndReport) {
  global_options_t g{};
  std::string sync = base + "/sync";
  snprintf(g.sharedfolder, sizeof g.sharedfolder, "%s", sync.c_str());
  const char *cache = nullptr, *trash = nullptr, *report = nullptr;
  // A sync folder that is not there is not made: the worker must see it gone.
  ASSERT_EQ(1, path_trashdir(&trash, &g, mp));
  ASSERT_NE(0, access(sync.c_str(), F_OK));
  ASSERT_EQ(0, mkdir(sync.c_str(), 0700));
  ASSERT_EQ(0, path_cachedir(&cache, &g, mp));
  EXPECT_EQ(sync + "/Zelvo.Cache", cache);
  ASSERT_EQ(0, access(cache, F_OK));
  ASSERT_EQ(0, path_trashdir(&trash, &g, mp));
  char day[64];
  time_t now = time(nullptr);
  strftime(day, sizeof day, "%d-", localtime(&now));
  // A find() result of 0 means the path starts with this text. Only the day of the month is
  // pinned; the rest of the folder name is left open.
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
  // tm_mon runs from 0 to 11, so it indexes the table directly.
  EXPECT_STREQ(months[localtime(&now)->tm_mon], buf);
  // The locale is process-wide, so it goes back to "C" for the tests that follow.
  setlocale(LC_ALL, "C");

  const char *p = nullptr;
  ASSERT_EQ(0, path_new_file_in_dir(&p, "/d", "zelvo-report-%s.csv", mp));
  std::string s = p;
  // The stamp replacing %s is 11 characters long: 16 for the prefix + 11 + 4 for ".csv" makes 31.
  ASSERT_EQ(std::string("/d/zelvo-report-").size() + 11 + 4, s.size()) << s;
  EXPECT_EQ(0u, s.find("/d/zelvo-report-"));
  // Index 16 is the first character of the stamp, so this is its fifth.
  EXPECT_EQ('-', s[16 + 4]);
  EXPECT_EQ(".csv", s.substr(s.size() - 4));
}

TEST_F(PathTest, ResourceDirBesideBin) {
  // INSTALL_DIR is a global that path_resdir depends on, so the old pointer is kept and put back
  // at the end.
  const char *saved = INSTALL_DIR;
  INSTALL_DIR = ZELVO_BIN_DIR;
  const char *res = nullptr;
  ASSERT_EQ(0, path_resdir(&res, mp));
  char real[PATH_MAX];
  ASSERT_NE(nullptr, realpath(ZELVO_RES_DIR, real));
  EXPECT_STREQ(real, res);
  INSTALL_DIR = saved;
}

// Builds the list in the given order. The strings are copied into the pool, so the result does not
// depend on the vector staying alive.
apr_array_header_t *path_list(const std::vector<std::string> &paths, apr_pool_t *mp) {
  apr_array_header_t *arr = apr_array_make(mp, 1, sizeof(const char *));
  for (const std::string &p : paths) APR_ARRAY_PUSH(arr, const char *) = apr_pstrdup(mp, p.c_str());
  return arr;
}

// The cases share one file and run in order, so the empty list also shows that a refresh replaces
// the earlier content instead of adding to it.
TEST_F(PathTest, OverlayTodoHoldsOnePathALine) {
  struct {
    const char *what;
    // An empty string stands for the sync folder itself and becomes an empty line.
    std::vector<std::string> paths;
    std::string want;
    const char *logged;  // the line naming a left-out path, or null
  } cases[] = {
      {"sync folder first, then nested paths", {"", "a", "b/c"}, "\na\nb/c\n", nullptr},
      {"empty list leaves an empty file", {}, "", nullptr},
      {"a path with a line feed would read as two", {"x\ny", "z"}, "z\n", "overlay path `x\\ny` holds a line feed"},
      {"names kept as bytes", {"caf\xc3\xa9 1.txt", "dir/sp ace"}, "caf\xc3\xa9 1.txt\ndir/sp ace\n", nullptr},
  };
  std::string todo = base + "/logs/overlay.todo";
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Taken anew for each case, so that a message from an earlier case is not counted here.
    LogMark mark;
    ASSERT_EQ(0, path_refresh_icon_list(path_list(c.paths, mp), nullptr, mp));
    EXPECT_EQ(c.want, test_read_file(todo));
    struct stat st;
    ASSERT_EQ(0, stat(todo.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    // The temporary file beside the list must be gone once the call has succeeded.
    EXPECT_NE(0, access((todo + ".tmp").c_str(), F_OK));
    std::string log = mark.since();
    size_t first = log.find("holds a line feed");
    if (c.logged) {
      EXPECT_NE(std::string::npos, log.find(c.logged)) << log;
      EXPECT_EQ(std::string::npos, log.find("holds a line feed", first + 1)) << "one line only: " << log;
    } else {
      EXPECT_EQ(std::string::npos, first) << log;
    }
  }
}

// The reader (the file-manager extension) never sees a half-written list.
TEST_F(PathTest, OverlayTodoReaderSeesOneListWhole) {
  // The lists differ in length and content, so a truncated or partly overwritten file matches
  // neither expected text.
  const std::vector<std::string> one = {"", "alpha", "beta/gamma", "delta/epsilon/zeta"};
  const std::vector<std::string> two = {"omega"};
  const std::string want_one = "\nalpha\nbeta/gamma\ndelta/epsilon/zeta\n", want_two = "omega\n";
  std::string todo = base + "/logs/overlay.todo";
  // The file has to exist before the reader starts, or its first reads would count as bad.
  ASSERT_EQ(0, path_refresh_icon_list(path_list(one, mp), nullptr, mp));
  std::atomic<bool> done{false};
  std::atomic<int> bad{0}, reads{0};
  std::thread reader([&] {
    while (!done) {
      std::string got = test_read_file(todo);
      if (got != want_one && got != want_two) bad++;
      reads++;
    }
  });
  // The writer's own pool is cleared each round, so 1000 rounds do not pile up memory. The reader
  // never uses it, as an APR pool must not be shared between threads without locking.
  apr_pool_t *wp = nullptr;
  apr_pool_create(&wp, mp);
  int failures = 0;
  for (int i = 0; i < 1000; i++) {
    apr_pool_clear(wp);
    // Even rounds write the short list and odd rounds the long one. The file starts with the long
    // one, so each round changes its content.
    failures += path_refresh_icon_list(path_list(i % 2 ? one : two, wp), nullptr, wp);
  }
  // Must come before the join, since the reader loops until it sees this flag.
  done = true;
  reader.join();
  EXPECT_EQ(0, failures);
  EXPECT_EQ(0, bad.load()) << "of " << reads.load() << " reads";
  // Without a single read, the count of bad ones would prove nothing.
  EXPECT_GT(reads.load(), 0);
}

TEST_F(PathTest, NoItemTouchedToRedrawIt) {
  // Changing a folder's times would make the next local scan see a change.
  std::string dir = base + "/item";
  ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
  struct stat before, after;
  ASSERT_EQ(0, stat(dir.c_str(), &before));
  global_options_t g{};
  g.showiconoverlay = 1;
  EXPECT_EQ(0, path_refresh_icon(dir.c_str(), &g, mp));
  ASSERT_EQ(0, stat(dir.c_str(), &after));
  EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
  // Nanoseconds count too: a touch within the same second would leave tv_sec equal.
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  LogMark mark;
  EXPECT_EQ(1, path_refresh_file_explorer());
  EXPECT_TRUE(mark.has("not implemented"));
}

TEST(PathProbe, DirsListsEveryDirectory) {
  std::string base = test_tmpdir("probe-dirs");
  std::string out;
  // The assignments before the command apply to the probe alone, and stderr is dropped so that
  // only its listing lands in out.
  ASSERT_EQ(0, test_run("HOME=" + base + " ZELVO_CONF_DIR=" + base + "/c ZELVO_LOG_DIR=" + base + "/l '" +
                            test_probe() + "' dirs 2>/dev/null",
                        &out));
  // Each key is searched with a line feed before it, so it matches only at the start of a line;
  // the one put before out lets the first line match as well.
  for (const char *key : {"lib=", "log=", "app=", "cfg=", "res=", "home=", "tmp=", "desktop=", "tmpmarker="})
    EXPECT_NE(std::string::npos, ("\n" + out).find(std::string("\n") + key)) << key;
  EXPECT_NE(std::string::npos, out.find("cfg=" + base + "/c/1.1\n"));
  EXPECT_NE(std::string::npos, out.find("log=" + base + "/l\n"));
}

}  // namespace
