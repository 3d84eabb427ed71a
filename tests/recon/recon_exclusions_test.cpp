// Exclusion marks of the remote table from the web root and the selective
// sync lists: the marks of each list, their spread, and the dirty marks.
#include <cstring>
#include <initializer_list>
#include <string>

#include "recon/recon_exclusions.h"
#include "recon_fixture.h"

namespace {

class ExclusionsTest : public ReconTest {
 protected:
  void SetUp() override {
    ReconTest::SetUp();
    opts.rootsyncid = 10;
    opts.websyncid = 20;
    remote(10, 0, 2, "");
    remote(11, 10, 2, "Photos");
    remote(12, 11, 2, "2018");
    remote(13, 12, 1, "x.jpg");
    remote(14, 11, 2, "2019");
    remote(15, 14, 2, "Jan");
    remote(16, 15, 1, "y.jpg");
    remote(17, 10, 2, "Docs");
    remote(20, 0, 2, "web");
    remote(21, 20, 2, "vault");
    remote(22, 21, 1, "z");
  }
  // A list option: the entries NUL-separated, an empty one last.
  template <size_t N>
  static void set_list(char (&field)[N], std::initializer_list<const char *> paths) {
    memset(field, 0, N);
    size_t at = 0;
    for (const char *p : paths) {
      memcpy(field + at, p, strlen(p) + 1);
      at += strlen(p) + 1;
    }
  }
  std::string marks() { return col("remotepaths", "excluded"); }
};

TEST_F(ExclusionsTest, ListsMarkTheirFoldersAndTheMarksSpread) {
  const struct {
    const char *what;
    std::initializer_list<const char *> exc, inc;
    const char *marks;
  } cases[] = {
      {"an included folder inside an excluded one", {"Photos/"}, {"Photos/2019/"},
       "0:0 10:0 11:1 12:2 13:2 14:-1 15:-2 16:-2 17:0 20:1 21:2 22:2"},
      {"a folder in both lists", {"Photos/"}, {"Photos/"},
       "0:0 10:0 11:-1 12:-2 13:-2 14:-2 15:-2 16:-2 17:0 20:1 21:2 22:2"},
      {"both lists empty: the web root alone", {}, {}, "0:0 10:0 11:0 12:0 13:0 14:0 15:0 16:0 17:0 20:1 21:2 22:2"},
      {"paths without a remote row are skipped", {"Nope/", "Photos/2019/Jan/"}, {"Gone/x/"},
       "0:0 10:0 11:0 12:0 13:0 14:0 15:1 16:2 17:0 20:1 21:2 22:2"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    exec("UPDATE remotepaths SET excluded = 0, dirty = 0");
    set_list(opts.selsyncexcpaths, c.exc);
    set_list(opts.selsyncincpaths, c.inc);
    ASSERT_EQ(0, state_fix_remote_exclusions(s, mp));
    EXPECT_EQ(c.marks, marks());
    // Every excluded row is made dirty for the reconcile walk, no other.
    EXPECT_EQ(ids("remotepaths", "excluded > 0"), ids("remotepaths", "dirty != 0"));
  }
}

TEST_F(ExclusionsTest, MarksStayUntilAReset) {
  set_list(opts.selsyncexcpaths, {"Photos/"});
  ASSERT_EQ(0, state_fix_remote_exclusions(s, mp));
  EXPECT_EQ("1", query("SELECT excluded FROM remotepaths WHERE id = 11"));
  // Photos/ leaves the list: a fix adds to the marks, never clears them.
  set_list(opts.selsyncexcpaths, {});
  ASSERT_EQ(0, state_fix_remote_exclusions(s, mp));
  EXPECT_EQ("0:0 10:0 11:1 12:2 13:2 14:2 15:2 16:2 17:0 20:1 21:2 22:2", marks());
  ASSERT_EQ(0, state_reset_remote_exclusions(s, mp));
  EXPECT_EQ("0:0 10:0 11:0 12:0 13:0 14:0 15:0 16:0 17:0 20:1 21:2 22:2", marks());
  // The dirty marks of earlier runs stay.
  EXPECT_EQ("1", query("SELECT dirty FROM remotepaths WHERE id = 16"));
}

TEST_F(ExclusionsTest, RowsWithIdsOfZeroOrBelowAreNeverMadeDirty) {
  remote(-7, 11, 1, "odd");
  set_list(opts.selsyncexcpaths, {"Photos/"});
  ASSERT_EQ(0, state_fix_remote_exclusions(s, mp));
  EXPECT_EQ("2:0", query("SELECT excluded || ':' || dirty FROM remotepaths WHERE id = -7"));
  EXPECT_EQ("0", query("SELECT dirty FROM remotepaths WHERE id = 0"));
}

TEST_F(ExclusionsTest, NoWebRootMarksNothingAboveTheSyncRoot) {
  // Before provisioning websyncid is 0: the mark would fall on row 0, the
  // parent of the sync root, and spread over the whole tree.
  opts.websyncid = 0;
  ASSERT_EQ(0, state_fix_remote_exclusions(s, mp));
  EXPECT_EQ("", ids("remotepaths", "excluded != 0"));
}

}  // namespace
