// Relative paths of tree records by id, and records by relative path.
#include <string>
#include <vector>

#include "state_rows_fixture.h"

namespace {

// Seeds local or remote tree rows, asks the store for an id's relative path and checks the text,
// return code, log and query counters. A lookup climbs from the id through its parents, and
// finished paths stay in the handle's lcache or rcache, so the order of lookups within a test
// decides which of them read rows. The derived fixture lays down one remote tree before each of
// its tests.
class PathsTest : public StateHandleTest {
 protected:
  const char *path = nullptr;
  int local_path(int64_t id) {
    path = nullptr;
    return state_fetch_local_path_by_id(s, id, &path, mp);
  }
  int remote_path(int64_t id) {
    path = nullptr;
    return state_fetch_remote_path_by_id(s, id, &path, mp);
  }
  static int64_t calls(int qid) { return state_autogen_query_usage_fetch()[qid].calls; }
  // A chain of entries below parent, ids from first on, one per name length.
  void chain(bool remote_tree, int64_t first, int64_t parent, const std::vector<int> &lengths) {
    // Each entry is the parent of the next, so eight lengths starting at id 100 put the longest
    // path at id 107.
    int64_t id = first, pid = parent;
    for (int n : lengths) {
      std::string name(static_cast<size_t>(n), static_cast<char>('a' + id % 26));
      if (remote_tree)
        remote(id, pid, 2, name);
      else
        local(id, pid, 2, name);
      pid = id++;
    }
  }
};

// ---- paths by id ----

TEST_F(PathsTest, LocalWalkJoinsLabelsAndStopsAtACachedAncestor) {
  local(1, 0, 2, "a");
  local(2, 1, 2, "b");
  local(3, 2, 1, "c");
  local(4, 3, 1, "d");
  ASSERT_EQ(0, local_path(3));
  EXPECT_STREQ("a/b/c", path);

  int64_t reads = calls(STATE_SELECT_LABEL_BY_LID_QUERY), hits = s->taskstatus->lcachehits;
  ASSERT_EQ(0, local_path(3));
  EXPECT_STREQ("a/b/c", path);
  EXPECT_EQ(reads, calls(STATE_SELECT_LABEL_BY_LID_QUERY));
  EXPECT_EQ(hits + 1, s->taskstatus->lcachehits);

  // A child: its own row, then its parent's cached path.
  int64_t misses = s->taskstatus->lcachemisses;
  ASSERT_EQ(0, local_path(4));
  EXPECT_STREQ("a/b/c/d", path);
  EXPECT_EQ(reads + 1, calls(STATE_SELECT_LABEL_BY_LID_QUERY));
  EXPECT_EQ(misses + 1, s->taskstatus->lcachemisses);
  // Of the two hits since the snapshot, one came from repeating id 3 and one from finding 3 as the
  // parent of 4.
  EXPECT_EQ(hits + 2, s->taskstatus->lcachehits);
  // Ancestors were not saved on the way.
  EXPECT_EQ(nullptr, state_path_cache_lookup(&s->lcache, 2));

  for (int64_t root : {0, -5}) {
    ASSERT_EQ(0, local_path(root));
    EXPECT_STREQ("", path);
  }
}

TEST_F(PathsTest, LocalMissingParentFailsWithTheLabelReadLogged) {
  // Row 10 exists, so the read that fails is the one for parent 99, and no partial path may stay
  // cached for 10.
  local(10, 99, 1, "orphan");
  EXPECT_EQ(1, local_path(10));
  EXPECT_TRUE(logged("QGET_VA(select_label_by_lid, &r, s, id) failed (0x1)"));
  EXPECT_EQ(nullptr, state_path_cache_lookup(&s->lcache, 10));
}

TEST_F(PathsTest, PathLengthLimitsOfBothWalks) {
  // Eight names joined by seven "/": 7 * 255 + last + 7 bytes.
  std::vector<int> l2047(8, 255), l2048(8, 255), r2046(8, 255), r2047(8, 255);
  // Last names of 255 give 1785 + 255 + 7 = 2047 bytes, which the local walk accepts; 256 gives
  // 2048 and fails. The remote walk stops one byte earlier: 2046 passes, 2047 fails.
  l2048[7] = 256;
  r2046[7] = 254;
  chain(false, 100, 0, l2047);
  chain(false, 200, 0, l2048);
  ASSERT_EQ(0, local_path(107));
  EXPECT_EQ(2047u, strlen(path));
  EXPECT_EQ(1, local_path(207));
  EXPECT_TRUE(logged("out of buf space, id 207 `"));

  s->defaults->rootsyncid = 1;
  remote(1, 0, 2, "");
  chain(true, 300, 1, r2046);
  chain(true, 400, 1, r2047);
  ASSERT_EQ(0, remote_path(307));
  EXPECT_EQ(2046u, strlen(path));
  EXPECT_EQ(std::string(254, static_cast<char>('a' + 307 % 26)), std::string(path).substr(2046 - 254));
  EXPECT_EQ(1, remote_path(407));
  EXPECT_TRUE(logged("out of buf space\n"));
}

class RemotePathsTest : public PathsTest {
 protected:
  void SetUp() override {
    PathsTest::SetUp();
    opts.rootsyncid = 1;
    blob(50, 1);
    remote(1, 0, 2, "");  // the sync root
    remote(2, 1, 2, "docs");
    remote(3, 2, 1, "a.txt");
    // A second top under parent 0. Unlike the sync root its name is part of the path, so id 6
    // gives "web/shared.txt".
    remote(5, 0, 2, "web");
    remote(6, 5, 1, "shared.txt");
    remote(7, 99, 1, "lost");            // parent missing
    remote(8, 1, 2, "pending", 1, 50);   // its blob is not there yet
    remote(9, 8, 1, "inside");
    remote(10, 1, 2, "..");
    remote(11, 10, 1, "up");
    remote(12, 1, 2, "x/y");
    remote(13, 12, 1, "z");
    remote(14, 2, 2, "");
    remote(15, 14, 1, "under-empty");
  }
};

TEST_F(RemotePathsTest, WalkEndsAtTheSyncRootOrTheTop) {
  struct {
    int64_t id;
    const char *path;
  } cases[] = {{3, "docs/a.txt"}, {2, "docs"}, {1, ""}, {0, ""}, {6, "web/shared.txt"}, {5, "web"}};
  for (const auto &c : cases) {
    ASSERT_EQ(0, remote_path(c.id)) << c.id;
    EXPECT_STREQ(c.path, path) << c.id;
  }
  int64_t reads = calls(STATE_SELECT_REMOTEPATH_BY_ID_QUERY);
  ASSERT_EQ(0, remote_path(3));
  EXPECT_EQ(reads, calls(STATE_SELECT_REMOTEPATH_BY_ID_QUERY));
}

TEST_F(RemotePathsTest, MissingOrPendingAncestorGivesTwoSilently) {
  size_t before = log().size();
  // A missing parent, a pending parent, a pending entry and an unknown id share the result 2, kept
  // apart from 1, which comes with a log line.
  for (int64_t id : {7, 9, 8, 1234}) EXPECT_EQ(2, remote_path(id)) << id;
  EXPECT_EQ(before, log().size());
  EXPECT_EQ(nullptr, state_path_cache_lookup(&s->rcache, 7));
}

TEST_F(RemotePathsTest, StoredNamesThatAreNoPathPieceAreRefused) {
  struct {
    int64_t id;
    const char *line;
  } cases[] = {{11, "remote id 10 has a name that cannot be part of a path `..`"},
               {13, "remote id 12 has a name that cannot be part of a path `x/y`"},
               {15, "remote id 14 has a name that cannot be part of a path ``"}};
  // The log names the ancestor holding the bad name, not the id asked for: asking for 11 reports
  // 10.
  for (const auto &c : cases) {
    EXPECT_EQ(1, remote_path(c.id)) << c.id;
    EXPECT_TRUE(logged(c.line)) << c.line;
  }
}

}  // namespace
