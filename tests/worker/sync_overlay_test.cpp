// The badge refresh over an overlay table written by the test in the log
// directory, with local rows stored directly and the passes' clock fixed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "../recon/recon_fixture.h"
#include "sync.h"
#include "testutil.h"

namespace {

const int64_t NOW = 1765700000;  // seconds
apr_time_t clock_double(void) { return NOW * APR_USEC_PER_SEC + 999999; }

class OverlayTest : public ReconTest {
 protected:
  init_t iv;
  std::string table, todo;

  void SetUp() override {
    ReconTest::SetUp();
    memset(&iv, 0, sizeof iv);
    iv.state = s;
    iv.defaults = &opts;
    SYNC_NOW = clock_double;
    table = std::string(getenv("ZELVO_LOG_DIR")) + "/" OVERLAY_MMAP_NAME;
    todo = std::string(getenv("ZELVO_LOG_DIR")) + "/overlay.todo";
    unlink(todo.c_str());
  }
  void TearDown() override {
    release();
    SYNC_NOW = apr_time_now;
    ReconTest::TearDown();
  }

  // A local file row at the root: path CRC, dirty value.
  void file(int64_t id, const std::string &name, int64_t pathcrc, int dirty) {
    label(name);
    run("INSERT INTO localpaths (id, pid, filetype, labelid, pathcrc, dirty) VALUES (?, 0, 1, ?, ?, ?)", id,
        util_to_labelid(name.c_str()), pathcrc, dirty);
  }
  // A table of size bytes with the entries given (bucket, index, crc, shown,
  // drawn), written in place so a mapping made earlier sees it.
  struct Entry {
    int bucket, index;
    uint64_t crc;
    int32_t shown, drawn;
  };
  void write_table(const std::vector<Entry> &entries, off_t size = OVERLAY_MMAP_SIZE) {
    int fd = open(table.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, ftruncate(fd, 0));
    ASSERT_EQ(0, ftruncate(fd, size));
    for (const Entry &e : entries) {
      overlay_state_entry_t rec;
      rec.pathcrc = e.crc;
      rec.seconds = static_cast<uint32_t>(e.shown);
      rec.status = e.drawn;
      ASSERT_EQ(16, pwrite(fd, &rec, sizeof rec, e.bucket * 16384 + 16 * e.index));
    }
    close(fd);
  }
  // Drops a mapping of an earlier test: a table shorter than the map is let go.
  void release() {
    if (access(table.c_str(), F_OK) == 0) {
      truncate(table.c_str(), 4096);
      sync_refresh_icons(&iv, mp);
    }
    unlink(table.c_str());
    unlink(todo.c_str());
  }
  bool has_todo() { return access(todo.c_str(), F_OK) == 0; }
};

TEST_F(OverlayTest, NoTableOrAWrongSizeWritesNothing) {
  VERBOSE = VERBOSE_STATE;
  release();
  EXPECT_EQ(1, sync_refresh_icons(&iv, mp));
  EXPECT_TRUE(logged("overlay mmap file not available"));
  EXPECT_TRUE(logged("overlay.mmap` does not exist"));
  write_table({}, OVERLAY_MMAP_SIZE - 1);
  EXPECT_EQ(1, sync_refresh_icons(&iv, mp));
  EXPECT_TRUE(logged("is not 16777216 bytes"));
  EXPECT_FALSE(has_todo());
  EXPECT_EQ(nullptr, sync_observed_entries());
}

TEST_F(OverlayTest, StaleBadgesOfRecentItemsInByteOrder) {
  file(1, "alpha.txt", 101, 1);   // pending now, drawn in sync
  file(2, "Zeta.txt", 102, 1);    // pending now, drawn in sync
  file(3, "same.txt", 103, 1);    // pending, drawn pending
  file(4, "old.txt", 104, 1);     // shown 7200 s ago
  file(5, "recent.txt", 105, 1);  // shown 7199 s ago
  file(6, "future.txt", 106, 1);  // shown in the future
  file(7, "hidden.txt", 107, 1);  // behind an empty entry 0
  file(8, "end.txt", 108, 1);     // last entry of a full bucket
  file(9, "next.txt", 109, 1);    // first entry of the bucket after it
  std::vector<Entry> entries = {
      {0, 0, 101, NOW - 10, 1},   {0, 1, 102, NOW - 10, 1}, {0, 2, 103, NOW - 10, 5},
      {0, 3, 999, NOW - 10, 1},   // no row of this path CRC
      {0, 4, 104, NOW - 7200, 1}, {0, 5, 105, NOW - 7199, 1}, {0, 6, 106, NOW + 500, 1},
      {3, 1, 107, NOW, 1},        // entry 0 of bucket 3 is empty
      {7, 1023, 108, NOW, 1},     {8, 0, 109, NOW, 1},
  };
  // Bucket 7 used to its end: entries 0-1022 recent and in their drawn state.
  for (int j = 0; j < 1023; j++) entries.push_back({7, j, 103, NOW, 5});
  write_table(entries);
  EXPECT_EQ(0, sync_refresh_icons(&iv, mp));
  EXPECT_EQ("Zeta.txt\nalpha.txt\nend.txt\nfuture.txt\nnext.txt\nrecent.txt\n", test_read_file(todo));
  struct stat sb;
  ASSERT_EQ(0, stat(todo.c_str(), &sb));
  EXPECT_EQ(0600u, sb.st_mode & 0777);

  // Every badge right: the list is written all the same, empty.
  run("UPDATE localpaths SET dirty = 0");
  write_table({{0, 0, 101, NOW, 1}, {0, 1, 102, NOW, 1}});
  EXPECT_EQ(0, sync_refresh_icons(&iv, mp));
  EXPECT_EQ("", test_read_file(todo));
  EXPECT_TRUE(has_todo());
}

TEST_F(OverlayTest, AShrunkTableIsReleasedAndMappedAgain) {
  file(1, "a.txt", 101, 1);
  write_table({{0, 0, 101, NOW, 1}});
  ASSERT_EQ(0, sync_refresh_icons(&iv, mp));
  const overlay_state_entry_t *first = sync_observed_entries();
  ASSERT_NE(nullptr, first);
  unlink(todo.c_str());

  // Reading the mapping now would be SIGBUS: the refresh must not.
  ASSERT_EQ(0, truncate(table.c_str(), 4096));
  EXPECT_EQ(1, sync_refresh_icons(&iv, mp));
  EXPECT_TRUE(logged("shrank to 4096 bytes, released"));
  EXPECT_FALSE(has_todo());

  write_table({{0, 0, 101, NOW, 1}});
  EXPECT_EQ(0, sync_refresh_icons(&iv, mp));
  EXPECT_EQ("a.txt\n", test_read_file(todo));
}

}  // namespace
