#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "tasks/tasks.h"
#include "testutil.h"

namespace {

class TasksShm : public PoolTest {
 protected:
  std::string app;
  void SetUp() override {
    PoolTest::SetUp();
    app = test_tmpdir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    setenv("ZELVO_CONF_DIR", app.c_str(), 1);
  }
};

static bool all_zero(const void *p, size_t n) {
  const unsigned char *b = static_cast<const unsigned char *>(p);
  for (size_t i = 0; i < n; i++)
    if (b[i]) return false;
  return true;
}

TEST_F(TasksShm, FreshSegmentIsZeroAndSized) {
  tasks_status_t *st = nullptr;
  ASSERT_EQ(0, tasks_attach_shm(&st, nullptr, mp));
  ASSERT_NE(nullptr, st);
  EXPECT_TRUE(all_zero(st, sizeof *st));
  struct stat sb;
  ASSERT_EQ(0, stat((app + "/progress.shmem").c_str(), &sb));
  EXPECT_EQ(TASKS_SHM_SIZE, sb.st_size);
  EXPECT_EQ(0600u, sb.st_mode & 0777);
}

TEST_F(TasksShm, SecondAttachAndOtherProcessShareBytes) {
  tasks_status_t *a = nullptr, *b = nullptr;
  ASSERT_EQ(0, tasks_attach_shm(&a, nullptr, mp));
  ASSERT_EQ(0, tasks_attach_shm(&b, nullptr, mp));
  a->lasthistid = 4242;
  EXPECT_EQ(4242, b->lasthistid);

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    apr_pool_t *child = nullptr;
    tasks_status_t *c = nullptr;
    apr_pool_create(&child, nullptr);
    if (tasks_attach_shm(&c, nullptr, child) != 0 || c->lasthistid != 4242) _exit(3);
    c->digestprog.size = 99;
    strcpy(c->lastnotifiedhistid, "child");
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(0, WEXITSTATUS(status));
  const int64_t size = a->digestprog.size;  // packed: copied before the comparison binds it
  EXPECT_EQ(99, size);
  EXPECT_STREQ("child", a->lastnotifiedhistid);
}

TEST_F(TasksShm, ExistingShortFileGrows) {
  test_write_file(app + "/progress.shmem", "xyz");
  tasks_status_t *st = nullptr;
  ASSERT_EQ(0, tasks_attach_shm(&st, nullptr, mp));
  EXPECT_EQ(0, memcmp(st, "xyz", 3));
  st->lastnotified[2047] = 'q';  // the end of the block is backed by the file
  struct stat sb;
  ASSERT_EQ(0, stat((app + "/progress.shmem").c_str(), &sb));
  EXPECT_EQ(TASKS_SHM_SIZE, sb.st_size);
}

TEST_F(TasksShm, UnusableFileFallsBackToPrivateBlocks) {
  // A dangling link into a missing directory cannot be created through.
  ASSERT_EQ(0, symlink((app + "/missing/dir/x").c_str(), (app + "/progress.shmem").c_str()));
  tasks_status_t *a = nullptr, *b = nullptr;
  ASSERT_EQ(0, tasks_attach_shm(&a, nullptr, mp));
  ASSERT_NE(nullptr, a);
  EXPECT_TRUE(all_zero(a, sizeof *a));
  struct stat sb;
  EXPECT_NE(0, lstat((app + "/progress.shmem").c_str(), &sb));
  a->lasthistid = 1;
  // The file is gone now, so the next attach creates a real segment.
  ASSERT_EQ(0, tasks_attach_shm(&b, nullptr, mp));
  EXPECT_NE(a, b);
  EXPECT_EQ(0, b->lasthistid);
}

}  // namespace
