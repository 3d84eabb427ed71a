// Relative paths of tree records by id, and records by relative path.
#include <string>
#include <vector>

#include "state_rows_fixture.h"

namespace {

// The two path helpers set path back to null before each fetch, so a string left by an earlier
// call cannot satisfy a later check.
class PathsTest : public StateRowsTest {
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
  // The counter runs on from call to call, so tests take a reading first and compare the
  // difference.
  static int64_t calls(int qid) { return state_autogen_query_usage_fetch()[qid].calls; }
  // A chain of entries below parent, ids from first on, one per name length.
  void chain(bool remote_tree, int64_t first, int64_t parent, const std::vector<int> &lengths) {
    int64_t id = first, pid = parent;
    for (int n : lengths) {
      // The letter follows from the id, so neighbouring entries differ: id 100 gives 100 % 26 =
      // 22, a name of "w"s.
      std::string name(static_cast<size_t>(n), static_cast<char>('a' + id % 26));
      if (remote_tree)
        remote(id, pid, 2, name);
      else
        local(id, pid, 2, name);
      // The entry just added becomes the parent of the next one, and id moves on. Eight lengths
      // from first = 100 make 100 to 107, with 107 the deepest.
      pid = id++;
    }
  }
};

// ---- paths by id ----

TEST_F(PathsTest, LocalWalkJoinsLabelsAndStopsAtACachedAncestor) {
  local(1, 0, 2, "a");
  local(2, 1, 2, "b");
  // Entry 3 has type 1 and still gets a child below, so the walk must follow parent ids whatever
  // the type of the parent.
  local(3, 2, 1, "c");
  local(4, 3, 1, "d");
  ASSERT_EQ(0, local_path(3));
  EXPECT_STREQ("a/b/c", path);

  // Both readings are taken after the first walk has cached the path of 3, so the repeat must add
  // one hit and no label read.
  int64_t reads = calls(STATE_SELECT_LABEL_BY_LID_QUERY), hits = s->taskstatus->lcachehits;
  ASSERT_EQ(0, local_path(3));
  EXPECT_STREQ("a/b/c", path);
  EXPECT_EQ(reads, calls(STATE_SELECT_LABEL_BY_LID_QUERY));
  EXPECT_EQ(hits + 1, int64_t{s->taskstatus->lcachehits});  // packed field: a copy

  // A child: its own row, then its parent's cached path.
  int64_t misses = s->taskstatus->lcachemisses;
  ASSERT_EQ(0, local_path(4));
  EXPECT_STREQ("a/b/c/d", path);
  EXPECT_EQ(reads + 1, calls(STATE_SELECT_LABEL_BY_LID_QUERY));
  EXPECT_EQ(misses + 1, int64_t{s->taskstatus->lcachemisses});
  // One of the two hits is the repeated fetch of 3, the other is 3 found as the parent of 4.
  EXPECT_EQ(hits + 2, int64_t{s->taskstatus->lcachehits});
  // Ancestors were not saved on the way.
  EXPECT_EQ(nullptr, state_path_cache_lookup(&s->lcache, 2));

  // Neither id names an entry, yet both succeed with an empty path instead of failing.
  for (int64_t root : {0, -5}) {
    ASSERT_EQ(0, local_path(root));
    EXPECT_STREQ("", path);
  }
}

TEST_F(PathsTest, LocalMissingParentFailsWithTheLabelReadLogged) {
  local(10, 99, 1, "orphan");
  EXPECT_EQ(1, local_path(10));
  EXPECT_TRUE(logged("QGET_VA(select_label_by_lid, &r, s, id) failed (0x1)"));
  // A walk that failed halfway must leave nothing in the cache, or a later fetch would return a
  // partial path as a good one.
  EXPECT_EQ(nullptr, state_path_cache_lookup(&s->lcache, 10));
}

TEST_F(PathsTest, PathLengthLimitsOfBothWalks) {
  // Eight names joined by seven "/": 7 * 255 + last + 7 bytes.
  std::vector<int> l2047(8, 255), l2048(8, 255), r2046(8, 255), r2047(8, 255);
  // Seven names of 255 make 1785, and the separators add 7. A last name of 255 gives 2047, which
  // the local walk accepts, and 256 gives 2048, which it refuses. The remote limit is one lower:
  // 254 gives 2046 and passes, 255 gives 2047 and fails.
  l2048[7] = 256;
  r2046[7] = 254;
  chain(false, 100, 0, l2047);
  chain(false, 200, 0, l2048);
  ASSERT_EQ(0, local_path(107));
  EXPECT_EQ(2047u, strlen(path));
  EXPECT_EQ(1, local_path(207));
  EXPECT_TRUE(logged("out of buf space, id 207 `"));

  s->defaults->rootsyncid = 1;
  // The sync root adds neither a name nor a separator, so the eight names of a chain below it make
  // up the whole length.
  remote(1, 0, 2, "");
  chain(true, 300, 1, r2046);
  chain(true, 400, 1, r2047);
  ASSERT_EQ(0, remote_path(307));
  EXPECT_EQ(2046u, strlen(path));
  EXPECT_EQ(std::string(254, static_cast<char>('a' + 307 % 26)), std::string(path).substr(2046 - 254));
  EXPECT_EQ(1, remote_path(407));
  // The newline matters: the local walk's earlier message goes on with a comma and the id, so it
  // cannot match here.
  EXPECT_TRUE(logged("out of buf space\n"));
}

// The tree has two tops with parent 0, of which only entry 1 is the sync root. The badly named
// entries 10, 12 and 14 each have a child, so that a walk meets them as ancestors.
class RemotePathsTest : public PathsTest {
 protected:
  void SetUp() override {
    PathsTest::SetUp();
    opts.rootsyncid = 1;
    blob(50, 1);
    remote(1, 0, 2, "");  // the sync root
    remote(2, 1, 2, "docs");
    remote(3, 2, 1, "a.txt");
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
  // Id 5 also sits at the top but is not the sync root, so its name stays in the path, while the
  // root's own path is empty.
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
  // In turn: the parent row is absent, the parent is pending, the entry itself is pending, and
  // there is no such row.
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
  for (const auto &c : cases) {
    // The child is asked for, but the logged line names the parent with the bad name. The result
    // is 1, unlike the silent 2 for a missing ancestor.
    EXPECT_EQ(1, remote_path(c.id)) << c.id;
    EXPECT_TRUE(logged(c.line)) << c.line;
  }
}

// ---- records by path ----

class LookupTest : public PathsTest {
 protected:
  void SetUp() override {
    PathsTest::SetUp();
    // The same path has different ids in the two trees: "a/b" is 2 here and 3 in the remote one,
    // so an answer from the wrong tree shows.
    local(1, 0, 2, "a");
    local(2, 1, 1, "b");
    local(3, 0, 1, "caf\xc3\xa9");  // precomposed
    blob(50, 1);
    remote(1, 0, 2, "");
    remote(2, 1, 2, "a");
    remote(3, 2, 1, "b");
    remote(5, 0, 2, "web");
    remote(6, 5, 1, "v.txt");
    remote(8, 1, 2, "pending", 1, 50);
    remote(9, 8, 1, "inside");
    remote(20, 1, 2, "old", 0);
    remote(21, 20, 1, "f", 0);
  }
  enum walk_t { LOCAL, REMOTE, RELATIVE };
  // Only the relative walk uses pid. The record is cleared first, so fields from an earlier lookup
  // cannot pass for new ones.
  int lookup(walk_t w, int64_t pid, const char *p, state_info_t *info) {
    *info = state_info_t{};
    switch (w) {
      case LOCAL:
        return state_fetch_local_info(s, p, info, mp);
      case REMOTE:
        return state_fetch_remote_info(s, p, info, mp);
      default:
        return state_fetch_remote_info_relative(s, pid, p, info, mp);
    }
  }
};

TEST_F(LookupTest, PathsResolveByTheExactBytesOfEachPiece) {
  // Empty pieces are skipped, so "//a//b/" equals "a/b". With no piece left, the local walk gives
  // id 0, the remote one the sync root, and the relative one its start. The id column counts only
  // where rv is 0.
  struct {
    walk_t walk;
    int64_t pid;
    const char *path;
    int rv;
    int64_t id;
  } cases[] = {
      {LOCAL, 0, "", 0, 0},           {LOCAL, 0, "///", 0, 0},          {LOCAL, 0, "//a//b/", 0, 2},
      {LOCAL, 0, "a/b", 0, 2},        {LOCAL, 0, "A/b", 1, 0},          {LOCAL, 0, "caf\xc3\xa9", 0, 3},
      {LOCAL, 0, "cafe\xcc\x81", 1, 0}, {LOCAL, 0, "nope/b", 1, 0},   {LOCAL, 0, "a/b/c", 1, 0},
      {REMOTE, 0, "", 0, 1},          {REMOTE, 0, "///", 0, 1},         {REMOTE, 0, "//a//b/", 0, 2 + 1},
      {REMOTE, 0, "A/b", 1, 0},       {REMOTE, 0, "nope", 1, 0},        {REMOTE, 0, "pending/inside", 1, 0},
      {REMOTE, 0, "old/f", 0, 21},    {RELATIVE, 2, "", 0, 2},          {RELATIVE, 2, "//b", 0, 3},
      {RELATIVE, 2, "nope", 1, 0},    {RELATIVE, 5, "v.txt", 0, 6},     {RELATIVE, 1, "a/b", 0, 3},
  };
  size_t before = log().size();
  for (const auto &c : cases) {
    state_info_t info;
    SCOPED_TRACE(std::string(c.walk == LOCAL ? "local " : c.walk == REMOTE ? "remote " : "relative ") + c.path);
    ASSERT_EQ(c.rv, lookup(c.walk, c.pid, c.path, &info));
    if (c.rv == 0) {
      EXPECT_EQ(c.id, SI_GET(&info, id));
    }
  }
  // A path that is not found is an ordinary answer (1) and must log nothing.
  EXPECT_EQ(before, log().size());
}

TEST_F(LookupTest, RecordsAreCompleteCopies) {
  state_info_t info;
  ASSERT_EQ(0, lookup(LOCAL, 0, "a/b", &info));
  EXPECT_STREQ("b", SI_GET(&info, label));
  EXPECT_EQ(1, SI_GET(&info, pid));
  EXPECT_FALSE(SI_VALID(&info, digest));  // the plain table has none
  // An inactive folder on the way is passed, an inactive end is type 99.
  ASSERT_EQ(0, lookup(REMOTE, 0, "old/f", &info));
  EXPECT_EQ(99, SI_GET(&info, filetype));
  EXPECT_EQ(1, SI_GET(&info, origfiletype));
  ASSERT_EQ(0, lookup(REMOTE, 0, "old", &info));
  EXPECT_EQ(99, SI_GET(&info, filetype));
  ASSERT_EQ(0, state_fetch_remote_info_no_proclock(s, "a", &info, mp));
  EXPECT_STREQ("a", SI_GET(&info, label));
  EXPECT_EQ(2, SI_GET(&info, filetype));
}

TEST_F(LookupTest, RelativeWalkFromAnUnusableStartIsAnotherFailure) {
  state_info_t info;
  // The first id has no row, the second waits for its blob, and 0 is not taken as the top here.
  // All give 2, which keeps a bad start apart from a path that is not found (1).
  for (int64_t pid : {1234, 8, 0}) {
    // All three starts log the same text, so without a new log the line from the first would
    // satisfy the checks of the others.
    log_rotate();
    EXPECT_EQ(2, lookup(RELATIVE, pid, "b", &info)) << pid;
    EXPECT_TRUE(logged("QGET_VA(select_remotepath_by_id, &root, s, rootid) failed (0x1)")) << pid;
  }
  // Without a remote top the walk from the top cannot start either.
  exec("DELETE FROM remotepaths WHERE id = 1");
  EXPECT_EQ(2, lookup(REMOTE, 0, "a", &info));
  EXPECT_TRUE(logged("select_remotepath_by_pid_and_labelid"));
  // Workers outside a locked operation refuse with the "other" result.
  EXPECT_EQ(2, state_fetch_local_info_locked(s, "a", &info, mp));
  EXPECT_EQ(2, state_fetch_remote_info_relative_locked(s, 2, "b", &info, mp));
  EXPECT_TRUE(logged("assert failed: state is not locked"));
}

TEST_F(LookupTest, StatementErrorOnAPieceIsLoggedWithItsName) {
  state_info_t info;
  remote(30, 2, 1, "boom");
  // The details view raises an error (integer overflow) on the rows named "boom".
  std::string lid = std::to_string(util_to_labelid("boom"));
  std::string view = query("SELECT sql FROM sqlite_master WHERE name = 'view_remotepath_details'");
  size_t at = view.find("CASE WHEN active > 0");
  // If the text were not found, npos + 4 would wrap round to 3 and the insert would land in the
  // wrong place.
  ASSERT_NE(std::string::npos, at);
  // The offset 4 steps over "CASE", so the new branch is tested before the existing ones. Negating
  // the smallest 64-bit integer overflows, and abs() raises an error for it.
  view.insert(at + 4, " WHEN labelid = " + lid + " THEN abs(-9223372036854775807 - 1)");
  exec("DROP VIEW view_remotepath_details; " + view);
  // Rows with other names never reach the failing branch, so this lookup shows that the rebuilt
  // view still works.
  ASSERT_EQ(0, lookup(REMOTE, 0, "a/b", &info));
  EXPECT_EQ(2, lookup(REMOTE, 0, "a/boom", &info));
  EXPECT_TRUE(logged("select_remotepath_by_pid_and_labelid failed `boom` 2"));
  EXPECT_EQ(2, lookup(RELATIVE, 2, "boom", &info));
  // The relative walk's message ends in "label" where the one above has "labelid", so the earlier
  // line cannot satisfy this check.
  EXPECT_TRUE(logged("select_remotepath_by_pid_and_label failed `boom` 2"));
}

}  // namespace
