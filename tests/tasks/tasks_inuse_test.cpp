// The in-use check against real processes: children that hold files open,
// started and ended by the test by process id, every answer cross-checked
// with fuser(1) on the same file.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "openfiles.h"
#include "tasks_support.h"

extern char **environ;

namespace {

// A child that holds files open until the test ends it.
class Holder {
 public:
  Holder() = default;
  Holder(const Holder &) = delete;
  Holder &operator=(const Holder &) = delete;
  ~Holder() { stop(); }

  // "sleep 60 <path".
  bool sleep_on(const std::string &path) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, path.c_str(), O_RDONLY, 0);
    const char *argv[] = {"sleep", "60", nullptr};
    int r = posix_spawnp(&pid_, "sleep", &fa, nullptr, const_cast<char **>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (r != 0) pid_ = -1;
    return r == 0 && wait_open(path);
  }

  // Opens every path in order and keeps them open.
  bool open_all(const std::vector<std::string> &paths) {
    std::vector<const char *> names;
    for (const auto &p : paths) names.push_back(p.c_str());
    int ready[2];
    if (pipe(ready) != 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls between fork and _exit.
      struct rlimit rl = {names.size() + 64, names.size() + 64};
      setrlimit(RLIMIT_NOFILE, &rl);
      close(ready[0]);
      for (const char *n : names)
        if (open(n, O_RDONLY) < 0) _exit(1);
      char c = 'r';
      if (write(ready[1], &c, 1) != 1) _exit(1);
      for (;;) pause();
    }
    close(ready[1]);
    char c = 0;
    bool ok = pid_ > 0 && read(ready[0], &c, 1) == 1;
    close(ready[0]);
    return ok;
  }

  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;

  // Until the child's descriptor 0 names the file (the exec may still run).
  bool wait_open(const std::string &path) {
    struct stat want, got;
    if (stat(path.c_str(), &want) != 0) return false;
    std::string fd0 = "/proc/" + std::to_string(pid_) + "/fd/0";
    for (int i = 0; i < 1000; i++) {
      if (stat(fd0.c_str(), &got) == 0 && got.st_ino == want.st_ino && got.st_dev == want.st_dev) return true;
      usleep(2000);
    }
    return false;
  }
};

// What fuser says: 1 when some process uses the file.
int fuser_says(const std::string &path) { return test_run("fuser -s '" + path + "' 2>/dev/null") == 0 ? 1 : 0; }

class TasksInuse : public TasksEngineTest {
 protected:
  std::string dir;
  void SetUp() override {
    TasksEngineTest::SetUp();
    dir = test_tmpdir("inuse");
    ASSERT_EQ(0, create(0, 0, 0, 0));
    VERBOSE = VERBOSE_STATE;
  }
  std::string file(const std::string &name) {
    std::string p = dir + "/" + name;
    test_write_file(p, name);
    return p;
  }
};

TEST_F(TasksInuse, AnswersAgreeWithFuser) {
  if (test_run("command -v fuser >/dev/null") != 0) GTEST_SKIP() << "fuser (psmisc) is not installed";
  struct row_t {
    const char *what;
    // Prepares the case and gives the path to check.
    std::function<std::string(Holder &)> setup;
    int expected;
    int fuser;            // what fuser says about the same file
    const char *logline;  // must be logged ("" nothing of the check at all)
  };
  int selffd = -1;
  const row_t rows[] = {
      {"held open by a child",
       [&](Holder &h) {
         std::string p = file("held");
         EXPECT_TRUE(h.sleep_on(p));
         return p;
       },
       1, 1, "is in use"},
      {"a hard link of a file a child holds",
       [&](Holder &h) {
         std::string p = file("linked");
         EXPECT_EQ(0, link(p.c_str(), (dir + "/second-name").c_str()));
         EXPECT_TRUE(h.sleep_on(p));
         return dir + "/second-name";
       },
       1, 1, "is in use"},
      {"the same file once the child ended",
       [&](Holder &h) {
         std::string p = file("closed");
         EXPECT_TRUE(h.sleep_on(p));
         h.stop();
         return p;
       },
       0, 0, "is not in use"},
      {"a missing path", [&](Holder &) { return dir + "/missing"; }, 0, 0, ""},
      {"skipfileinuse set",
       [&](Holder &h) {
         std::string p = file("skipped");
         EXPECT_TRUE(h.sleep_on(p));
         opts.skipfileinuse = 1;
         return p;
       },
       0, 1, ""},
      {"a name matching an exclude pattern",
       [&](Holder &h) {
         std::string p = file("editor.LOCK");
         EXPECT_TRUE(h.sleep_on(p));
         memcpy(opts.excludepatterns, "*.bak\0*.lock\0", 14);
         return p;
       },
       0, 1, "Skipping file-in-use check."},
      {"held open by this process",
       [&](Holder &) {
         std::string p = file("mine");
         selffd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
         EXPECT_LE(0, selffd);
         return p;
       },
       1, 1, "is in use"},
      {"the last of 5,000 files one child holds",
       [&](Holder &h) {
         std::vector<std::string> paths;
         EXPECT_EQ(0, test_run("mkdir -p '" + dir + "/many' && cd '" + dir +
                               "/many' && seq 1 5000 | xargs touch"));
         for (int i = 1; i <= 5000; i++) paths.push_back(dir + "/many/" + std::to_string(i));
         paths.push_back(file("last"));
         EXPECT_TRUE(h.open_all(paths));
         return paths.back();
       },
       1, 1, "is in use"},
  };
  for (const row_t &r : rows) {
    SCOPED_TRACE(r.what);
    opts.skipfileinuse = 0;
    memset(opts.excludepatterns, 0, sizeof opts.excludepatterns);
    log_rotate();
    Holder h;
    std::string path = r.setup(h);
    EXPECT_EQ(r.expected, tasks_file_inuse(t, path.c_str(), mp));
    EXPECT_EQ(r.fuser, fuser_says(path));
    if (*r.logline) {
      EXPECT_TRUE(logged(r.logline)) << log();
      EXPECT_TRUE(logged("`" + path + "`")) << log();
    } else {
      EXPECT_FALSE(logged("use")) << log();
    }
    EXPECT_EQ(nullptr, t->openfiles);  // a single check keeps no snapshot
    if (selffd >= 0) close(selffd);
    selffd = -1;
  }
}

TEST_F(TasksInuse, HeldChecksShareOneSnapshot) {
  Holder h;
  std::string a = file("a"), b = file("b");
  ASSERT_TRUE(h.sleep_on(a));
  uint64_t before = PLATFORM_OPENFILES_SCANS;
  int held = tasks_inuse_hold(t, mp);
  ASSERT_EQ(1, held);
  EXPECT_EQ(0, tasks_inuse_hold(t, mp));  // an inner hold shares the outer one
  EXPECT_EQ(1, tasks_file_inuse(t, a.c_str(), mp));
  EXPECT_EQ(0, tasks_file_inuse(t, b.c_str(), mp));
  // Opened after the snapshot: this graft does not see it, the next one does.
  Holder late;
  ASSERT_TRUE(late.sleep_on(b));
  EXPECT_EQ(0, tasks_file_inuse(t, b.c_str(), mp));
  EXPECT_EQ(before + 1, PLATFORM_OPENFILES_SCANS);
  tasks_inuse_release(t, held);
  EXPECT_EQ(nullptr, t->openfiles);
  EXPECT_EQ(nullptr, t->openfiles_hold);
  EXPECT_EQ(1, tasks_file_inuse(t, b.c_str(), mp));
  EXPECT_EQ(before + 2, PLATFORM_OPENFILES_SCANS);
}

TEST_F(TasksInuse, ConfirmNeedsASnapshotAndCountsOpenFolders) {
  std::string a = file("a");
  EXPECT_EQ(2, tasks_confirm_not_inuse(t, a.c_str(), mp));
  EXPECT_TRUE(logged("no list of open files"));
  EXPECT_EQ(0, tasks_confirm_not_inuse(t, (dir + "/missing").c_str(), mp));
  ASSERT_EQ(0, tasks_refresh_openfile_list(t, mp));
  ASSERT_NE(nullptr, t->openfiles);
  EXPECT_EQ(0, tasks_confirm_not_inuse(t, a.c_str(), mp));
  // The folder of an open descriptor counts like a file.
  int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_LE(0, d);
  ASSERT_EQ(0, tasks_refresh_openfile_list(t, mp));
  EXPECT_EQ(1, tasks_confirm_not_inuse(t, dir.c_str(), mp));
  close(d);
}

}  // namespace
