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

// The block's 8-byte values, on a line boundary (uploads[1].stamp), on a
// 4-byte boundary within a line and on an 8-byte boundary: whatever way the
// helpers split them, the other processes read the same little-endian bytes
// in place, and the neighbours stay untouched.
TEST_F(TasksShm, WideValuesKeepTheirBytesWhereverTheyLie) {
  tasks_status_t *st = nullptr;
  ASSERT_EQ(0, tasks_attach_shm(&st, nullptr, mp));
  unsigned char *base = reinterpret_cast<unsigned char *>(st);
  ASSERT_EQ(0u, reinterpret_cast<uintptr_t>(base) % 64);  // a mapping starts a page
  struct {
    size_t offset;
    int64_t value;
  } cases[] = {
      {offsetof(tasks_status_t, uploads) + sizeof(tasks_prog_t), INT64_MIN},  // across a line
      {offsetof(tasks_status_t, uploads) + sizeof(tasks_prog_t), 0x0123456789abcdefLL},
      {offsetof(tasks_status_t, disklimit), -1},                             // 4-aligned
      {offsetof(tasks_status_t, disklimit), 0x100000000LL},
      {offsetof(tasks_status_t, lasthistid), 0x7edcba9876543210LL},          // 8-aligned
  };
  ASSERT_EQ(60u, cases[0].offset % 64);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.offset);
    memset(base + c.offset - 4, 0xa5, 16);
    tasks_stamp_store(base + c.offset, c.value);
    unsigned char want[8];
    for (int i = 0; i < 8; i++) want[i] = static_cast<unsigned char>(static_cast<uint64_t>(c.value) >> (8 * i));
    EXPECT_EQ(0, memcmp(want, base + c.offset, 8));
    EXPECT_EQ(0xa5a5a5a5u, *reinterpret_cast<uint32_t *>(base + c.offset - 4));
    EXPECT_EQ(0xa5a5a5a5u, *reinterpret_cast<uint32_t *>(base + c.offset + 8));
    EXPECT_EQ(c.value, tasks_stamp_load(base + c.offset));
  }
  // The relaxed helpers take the field's type, doubles included.
  TASKS_STORE(st->uploads[1].rate, -1000.5);
  EXPECT_EQ(-1000.5, TASKS_LOAD(st->uploads[1].rate));
  TASKS_STORE(st->uploads[1].bytesleft, -7);
  EXPECT_EQ(-7, TASKS_LOAD(st->uploads[1].bytesleft));
}

}  // namespace
