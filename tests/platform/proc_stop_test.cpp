// The listing of a lock file's holders: processes of this user that hold a
// flock on it, whatever their names; not those that only opened it, not the
// holders of another file; each with its process group and the children
// whose first argument was asked for.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "proc_stop.h"
#include "testutil.h"

namespace {

// What one helper process does with the file.
enum hold_e { HOLD_LOCK, HOLD_OPEN_ONLY, HOLD_OTHER_FILE };

struct helper_t {
  pid_t pid = -1;
  pid_t child = -1;  // its child running "sleep 300", when asked
};

// A process that opens path (or other), locks it when asked, optionally in a
// group of its own and with a child "sleep 300", then waits to be killed.
helper_t start_helper(const std::string &path, const std::string &other, hold_e hold, bool own_group,
                      bool with_child) {
  int ready[2];
  if (pipe(ready) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    if (own_group) setpgid(0, 0);
    int fd = open((hold == HOLD_OTHER_FILE ? other : path).c_str(), O_RDWR | O_CREAT, 0600);
    if (fd < 0) _exit(1);
    if (hold != HOLD_OPEN_ONLY && flock(fd, LOCK_EX | LOCK_NB) != 0) _exit(1);
    pid_t child = -1;
    if (with_child) {
      child = fork();
      if (child == 0) {
        close(fd);
        execl("/bin/sleep", "sleep", "300", static_cast<char *>(nullptr));
        _exit(1);
      }
      // The child's command line must be in place before the listing.
      for (int i = 0; i < 500; i++) {
        char buf[64] = "";
        std::string cmdline = "/proc/" + std::to_string(child) + "/cmdline";
        int cfd = open(cmdline.c_str(), O_RDONLY);
        ssize_t n = cfd >= 0 ? read(cfd, buf, sizeof buf - 1) : -1;
        if (cfd >= 0) close(cfd);
        if (n > 0 && std::string(buf, n).find(std::string("300")) != std::string::npos) break;
        usleep(10000);
      }
    }
    if (write(ready[1], &child, sizeof child) != sizeof child) _exit(1);
    pause();
    _exit(0);
  }
  close(ready[1]);
  helper_t h;
  h.pid = pid;
  if (read(ready[0], &h.child, sizeof h.child) != sizeof h.child) h.pid = -1;
  close(ready[0]);
  return h;
}

void stop_helper(const helper_t &h) {
  if (h.child > 0) kill(h.child, SIGKILL);
  if (h.pid > 0) {
    kill(h.pid, SIGKILL);
    waitpid(h.pid, nullptr, 0);
  }
}

}  // namespace

TEST(LockHolders, OneTable) {
  std::string dir = test_tmpdir("lock_holders");
  std::string path = dir + "/worker.lock", other = dir + "/other.lock";
  struct row {
    const char *what;
    hold_e hold;
    bool own_group, with_child;
    const char *childarg;
    int count;     // holders listed
    int children;  // children listed for the holder
  } rows[] = {
      {"a holder in a group of its own", HOLD_LOCK, true, false, nullptr, 1, 0},
      {"a holder in the test's group", HOLD_LOCK, false, false, nullptr, 1, 0},
      {"a holder with the asked child", HOLD_LOCK, true, true, "300", 1, 1},
      {"a child with another first argument is left out", HOLD_LOCK, true, true, "zelvo-thumbnailmaker.exe", 1, 0},
      {"children are not listed unless asked", HOLD_LOCK, true, true, nullptr, 1, 0},
      {"only open: no holder", HOLD_OPEN_ONLY, true, false, nullptr, 0, 0},
      {"the holder of another file: none", HOLD_OTHER_FILE, true, false, nullptr, 0, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    test_write_file(path, "");
    helper_t h = start_helper(path, other, r.hold, r.own_group, r.with_child);
    ASSERT_GT(h.pid, 0);
    platform_lock_holder_t out[4];
    int count = -1;
    EXPECT_EQ(0, platform_lock_holders(path.c_str(), r.childarg, out, 4, &count));
    ASSERT_EQ(r.count, count);
    if (r.count == 1) {
      EXPECT_EQ(h.pid, out[0].pid);
      EXPECT_EQ(r.own_group ? h.pid : getpgrp(), out[0].pgid);
      ASSERT_EQ(r.children, out[0].nchildren);
      if (r.children) {
        EXPECT_EQ(h.child, out[0].children[0]);
      }
    }
    stop_helper(h);
  }
}

TEST(LockHolders, MissingFileAndBadArguments) {
  std::string dir = test_tmpdir("lock_holders_args");
  platform_lock_holder_t out[2];
  int count = -1;
  EXPECT_EQ(0, platform_lock_holders((dir + "/none.lock").c_str(), nullptr, out, 2, &count));
  EXPECT_EQ(0, count);
  EXPECT_EQ(1, platform_lock_holders("", nullptr, out, 2, &count));
  EXPECT_EQ(1, platform_lock_holders(nullptr, nullptr, out, 2, &count));
  EXPECT_EQ(1, platform_lock_holders((dir + "/none.lock").c_str(), nullptr, nullptr, 2, &count));
}

TEST(LockHolders, CountGoesPastTheRoom) {
  std::string dir = test_tmpdir("lock_holders_room");
  std::string path = dir + "/refresh.lock";
  test_write_file(path, "");
  // Shared locks let three hold at once.
  std::vector<pid_t> pids;
  for (int i = 0; i < 3; i++) {
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    pid_t pid = fork();
    if (pid == 0) {
      int fd = open(path.c_str(), O_RDONLY);
      if (fd < 0 || flock(fd, LOCK_SH) != 0) _exit(1);
      char c = 'r';
      if (write(ready[1], &c, 1) != 1) _exit(1);
      pause();
      _exit(0);
    }
    char c;
    ASSERT_EQ(1, read(ready[0], &c, 1));
    close(ready[0]);
    close(ready[1]);
    pids.push_back(pid);
  }
  platform_lock_holder_t out[2];
  int count = 0;
  EXPECT_EQ(0, platform_lock_holders(path.c_str(), nullptr, out, 2, &count));
  EXPECT_EQ(3, count);
  for (pid_t p : pids) {
    kill(p, SIGKILL);
    waitpid(p, nullptr, 0);
  }
}
