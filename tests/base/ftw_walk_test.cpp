// The directory walk on trees made by the tests: order of the reports, the
// callback's answers, odd roots, the depth limit and bounded memory.
// (Unreadable folders need an unprivileged user: tests/py/test_walk_probe.py.)
#include "base/ftw_walk.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "testlog.h"
#include "testutil.h"

namespace {

// Records each report as "TYPE PATH", the path relative to the test's
// directory; answers by the path's last component.
struct recorder_t {
  std::string base;
  std::map<std::string, int32_t> answers;
  std::vector<std::string> reports;
};

int32_t record_cb(void *progd, int32_t filetype, const char *path, apr_pool_t *) {
  auto *r = static_cast<recorder_t *>(progd);
  std::string p(path);
  if (p.compare(0, r->base.size() + 1, r->base + "/") == 0) p = p.substr(r->base.size() + 1);
  r->reports.push_back(std::to_string(filetype) + " " + p);
  auto it = r->answers.find(p.substr(p.rfind('/') + 1));
  return it == r->answers.end() ? 0 : it->second;
}

class Walk : public LogFileTest<> {
 protected:
  Walk() : LogFileTest("zelvo-walktest") {}
  std::string dir;
  size_t logmark = 0;

  void SetUp() override {
    LogFileTest::SetUp();
    dir = test_tmpdir(std::string("walk-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    logmark = log().size();
  }
  // What was logged since the test (or the last call) began.
  std::string new_lines() {
    std::string all = log();
    std::string fresh = all.substr(logmark);
    logmark = all.size();
    return fresh;
  }
  int walk(recorder_t &r, const std::string &root) {
    r.base = dir;
    return ftw_traverse((dir + "/" + root).c_str(), record_cb, &r, mp);
  }
  void mkdirs(const std::string &rel) { ASSERT_EQ(0, test_run("mkdir -p '" + dir + "/" + rel + "'")); }
  void touch(const std::string &rel) { test_write_file(dir + "/" + rel, "x"); }
};

// Binds a socket at dir/name. A socket's address holds 108 bytes, less than
// a deep checkout's paths: it is bound by its bare name from inside dir.
void make_socket(const std::string &dir, const char *name) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(strlen(name), sizeof addr.sun_path);
  strcpy(addr.sun_path, name);
  char *cwd = getcwd(nullptr, 0);
  ASSERT_NE(nullptr, cwd);
  ASSERT_EQ(0, chdir(dir.c_str()));
  int bound = bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
  EXPECT_EQ(0, chdir(cwd));
  free(cwd);
  close(fd);
  ASSERT_EQ(0, bound);
}

TEST_F(Walk, ReportsAndAnswers) {
  // p/a/b/f, and beside b a link to it, a pipe and a socket: none of the
  // three is reported, and the link is not followed.
  mkdirs("p/a/b");
  touch("p/a/b/f");
  ASSERT_EQ(0, symlink("b", (dir + "/p/a/lnk").c_str()));
  ASSERT_EQ(0, mkfifo((dir + "/p/a/fifo").c_str(), 0600));
  make_socket(dir + "/p/a", "sock");

  const std::vector<std::string> whole = {"2 p/a", "2 p/a/b", "1 p/a/b/f", "2 p"};
  struct {
    const char *what;
    std::map<std::string, int32_t> answers;
    std::vector<std::string> reports;
    int result;
    const char *message;  // logged, with the test's directory before "/p"
  } cases[] = {
      {"whole tree, root last", {}, whole, 0, nullptr},
      {"2 for a directory hides its contents", {{"b", 2}}, {"2 p/a", "2 p/a/b", "2 p"}, 0, nullptr},
      {"2 for a file goes on", {{"f", 2}}, whole, 0, nullptr},
      {"1 stops at once, without the root", {{"b", 1}}, {"2 p/a", "2 p/a/b"}, 0, nullptr},
      {"1 deep down stops every level", {{"f", 1}}, {"2 p/a", "2 p/a/b", "1 p/a/b/f"}, 0, nullptr},
      {"the root's own answer is ignored", {{"p", 1}}, whole, 0, nullptr},
      {"3 fails", {{"b", 3}}, {"2 p/a", "2 p/a/b"}, 1, "unexpected ret 3 for `%s/p/a/b`"},
      {"-1 fails", {{"f", -1}}, {"2 p/a", "2 p/a/b", "1 p/a/b/f"}, 1, "unexpected ret -1 for `%s/p/a/b/f`"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    recorder_t r;
    r.answers = c.answers;
    EXPECT_EQ(c.result, walk(r, "p"));
    EXPECT_EQ(c.reports, r.reports);
    std::string lines = new_lines();
    if (c.message) {
      char expect[1024];
      snprintf(expect, sizeof expect, c.message, dir.c_str());
      EXPECT_NE(std::string::npos, lines.find(expect)) << lines;
    } else {
      EXPECT_EQ("", lines);
    }
  }
}

TEST_F(Walk, SkippedDirectoryLeavesItsSiblingsWalked) {
  mkdirs("p/a/x");
  mkdirs("p/b/y");
  mkdirs("p/c/z");
  recorder_t r;
  r.answers = {{"b", 2}};
  EXPECT_EQ(0, walk(r, "p"));
  std::vector<std::string> sorted = r.reports;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ((std::vector<std::string>{"2 p", "2 p/a", "2 p/a/x", "2 p/b", "2 p/c", "2 p/c/z"}), sorted);
  EXPECT_EQ("2 p", r.reports.back());
}

TEST_F(Walk, Roots) {
  mkdirs("empty");
  touch("file");
  ASSERT_EQ(0, mkfifo((dir + "/fifo").c_str(), 0600));
  ASSERT_EQ(0, symlink("empty", (dir + "/link").c_str()));
  struct {
    const char *root;
    std::map<std::string, int32_t> answers;
    std::vector<std::string> reports;
    int result;
    const char *message;
  } cases[] = {
      {"empty", {}, {"2 empty"}, 0, nullptr},
      {"file", {}, {"1 file"}, 0, nullptr},
      {"file", {{"file", 1}}, {"1 file"}, 0, nullptr},
      {"file", {{"file", 3}}, {"1 file"}, 1, "unexpected ret 3 for `%s/file`"},
      {"missing", {}, {}, 1, "path `%s/missing` does not exist"},
      {"fifo", {}, {}, 1, "path `%s/fifo` is not a file or directory"},
      // A link given as the root is the caller's choice: it is walked.
      {"link", {}, {"2 link"}, 0, nullptr},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.root);
    recorder_t r;
    r.answers = c.answers;
    EXPECT_EQ(c.result, walk(r, c.root));
    EXPECT_EQ(c.reports, r.reports);
    if (c.message) {
      char expect[1024];
      snprintf(expect, sizeof expect, c.message, dir.c_str());
      EXPECT_NE(std::string::npos, new_lines().find(expect));
    }
  }
}

TEST_F(Walk, DepthLimit) {
  // 50 folders below the root are walked whole.
  std::string chain = "root";
  for (int i = 1; i <= 50; i++) chain += "/d";
  mkdirs(chain);
  recorder_t r;
  EXPECT_EQ(0, walk(r, "root"));
  ASSERT_EQ(51u, r.reports.size());
  EXPECT_EQ("2 " + chain, r.reports[49]);
  EXPECT_EQ("2 root", r.reports[50]);

  // The 51st is reported, then the walk ends with its own result.
  mkdirs(chain + "/d");
  new_lines();
  recorder_t deep;
  EXPECT_EQ(FTW_WALK_TOO_DEEP, walk(deep, "root"));
  ASSERT_EQ(51u, deep.reports.size());
  EXPECT_EQ("2 " + chain + "/d", deep.reports.back());
  EXPECT_NE(std::string::npos, new_lines().find("recursion too deep (51) `" + dir + "/" + chain + "/d`"));
}

// Peak resident size of this process, in KiB.
long peak_rss_kib() {
  FILE *f = fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long kib = -1;
  while (fgets(line, sizeof line, f))
    if (sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
  fclose(f);
  return kib;
}

int32_t allocating_cb(void *count, int32_t, const char *, apr_pool_t *mp) {
  char *p = static_cast<char *>(apr_palloc(mp, 1024));
  memset(p, 1, 1024);  // touched, so that it counts
  ++*static_cast<long *>(count);
  return 0;
}

TEST_F(Walk, MemoryDoesNotGrowWithTheFileCount) {
  for (int n : {10000, 100000}) {
    std::string d = dir + "/n" + std::to_string(n);
    ASSERT_EQ(0, mkdir(d.c_str(), 0755));
    for (int i = 0; i < n; i++) {
      int fd = open((d + "/f" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0644);
      ASSERT_GE(fd, 0);
      close(fd);
    }
  }
  long small = 0, large = 0;
  ASSERT_EQ(0, ftw_traverse((dir + "/n10000").c_str(), allocating_cb, &small, mp));
  long peak_small = peak_rss_kib();
  ASSERT_EQ(0, ftw_traverse((dir + "/n100000").c_str(), allocating_cb, &large, mp));
  long peak_large = peak_rss_kib();
  EXPECT_EQ(10001, small);
  EXPECT_EQ(100001, large);
  ASSERT_GT(peak_small, 0);
  // Kept allocations would add about 90 MiB.
  EXPECT_LT(peak_large - peak_small, 4 * 1024) << peak_small << " KiB, then " << peak_large << " KiB";
  test_run("rm -rf '" + dir + "'");
}

}  // namespace
