// The open-file scan: a file this process holds is found by device and
// inode, and no longer once it is closed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "openfiles.h"
#include "testutil.h"

namespace {

struct wanted_t {
  dev_t dev;
  ino_t ino;
  int seen;
};

int note_match(void *ctx, const apr_finfo_t *finfo) {
  auto *w = static_cast<wanted_t *>(ctx);
  if (finfo->filetype == APR_REG && finfo->device == w->dev && finfo->inode == w->ino) w->seen++;
  return 0;
}

class OpenFiles : public PoolTest {};

TEST_F(OpenFiles, FindsAFileThisProcessHolds) {
  const std::string path = test_tmpdir("openfiles") + "/held";
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  struct stat st;
  ASSERT_EQ(0, fstat(fd, &st));
  wanted_t w{st.st_dev, st.st_ino, 0};
  ASSERT_EQ(0, platform_openfiles_scan(&w, note_match, mp));
  EXPECT_EQ(1, w.seen);
  close(fd);
  w.seen = 0;
  ASSERT_EQ(0, platform_openfiles_scan(&w, note_match, mp));
  EXPECT_EQ(0, w.seen);
}

}  // namespace
