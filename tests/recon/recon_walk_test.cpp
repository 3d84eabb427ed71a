// The tree walk over either path table and the path CRCs kept with it:
// recomputation from marked roots, filling of missing remote CRCs, the
// depth limit, and case-only renames.
#include <apr_tables.h>

#include <algorithm>
#include <string>
#include <vector>

#include "recon/recon_walk.h"
#include "recon_fixture.h"

namespace {

const int64_t JAN = 1528225523539738928;  // "/photos/2019/jan" from 0
const int64_t WEB = 8105108555401432556;  // CRC-64 of "web"

class WalkTest : public ReconTest {
 protected:
  void SetUp() override {
    ReconTest::SetUp();
    opts.rootsyncid = 10;
    opts.websyncid = 20;
  }
  // The same tree on both sides: Photos/2019/Jan/a.jpg, Photos/2018, Docs;
  // the remote side also has the web root with vault/.
  void trees() {
    local(1, 0, 2, "Photos");
    local(2, 1, 2, "2019");
    local(3, 2, 2, "Jan");
    local(4, 3, 1, "a.jpg");
    local(5, 1, 2, "2018");
    local(6, 0, 2, "Docs");
    remote(10, 0, 2, "");
    remote(11, 10, 2, "Photos");
    remote(12, 11, 2, "2019");
    remote(13, 12, 2, "Jan");
    remote(14, 13, 1, "a.jpg");
    remote(15, 11, 2, "2018");
    remote(16, 10, 2, "Docs");
    remote(20, 0, 2, "web");
    remote(21, 20, 2, "vault");
  }
  int reset(int which, int64_t id) {
    return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_reset_pathcrc_locked(s, which, id, mp));
  }
};

// Local and remote rows of one relative path, matched by their names from
// the root down; the count of pairs whose path CRCs differ.
const char *const MISMATCHES =
    "WITH RECURSIVE l(id, path, crc) AS ("
    "  SELECT id, '', pathcrc FROM localpaths WHERE id = 0"
    "  UNION ALL SELECT c.id, l.path || '/' || label, c.pathcrc FROM l JOIN localpaths AS c ON c.pid = l.id"
    "    JOIN labels USING (labelid) WHERE c.id != 0),"
    " r(id, path, crc) AS ("
    "  SELECT id, '', pathcrc FROM remotepaths WHERE id = 10"
    "  UNION ALL SELECT c.id, r.path || '/' || label, c.pathcrc FROM r JOIN remotepaths AS c ON c.pid = r.id"
    "    JOIN labels USING (labelid))"
    " SELECT count(*), sum(l.crc IS NOT r.crc) FROM l JOIN r USING (path)";

TEST_F(WalkTest, MarkedRootsGiveBothTreesTheSameKeys) {
  trees();
  exec("UPDATE localpaths SET pathcrc = CASE WHEN id = 0 THEN -1 ELSE 77 END");
  exec("UPDATE remotepaths SET pathcrc = CASE WHEN id IN (10, 20) THEN -1 ELSE 77 END WHERE id != 0");
  ASSERT_EQ(0, state_reset_pathcrc_if_needed(s, mp));
  EXPECT_EQ("7|0\n", sql(MISMATCHES));  // seven common paths, the root included
  EXPECT_EQ(std::to_string(JAN), query("SELECT pathcrc FROM remotepaths WHERE id = 13"));
  EXPECT_EQ(std::to_string(JAN), query("SELECT pathcrc FROM localpaths WHERE id = 3"));
  EXPECT_EQ("0", query("SELECT pathcrc FROM localpaths WHERE id = 0"));
  EXPECT_EQ("0", query("SELECT pathcrc FROM remotepaths WHERE id = 10"));
  // The web root takes the CRC of its label; its subtree follows from it.
  EXPECT_EQ(std::to_string(WEB), query("SELECT pathcrc FROM remotepaths WHERE id = 20"));
  EXPECT_EQ(std::to_string(pathcrc(WEB, {"vault"})), query("SELECT pathcrc FROM remotepaths WHERE id = 21"));

  // Roots with any other value are left alone, their trees too.
  exec("UPDATE localpaths SET pathcrc = 5 WHERE id = 6");
  exec("UPDATE remotepaths SET pathcrc = 5 WHERE id = 21");
  ASSERT_EQ(0, state_reset_pathcrc_if_needed(s, mp));
  EXPECT_EQ("5", query("SELECT pathcrc FROM localpaths WHERE id = 6"));
  EXPECT_EQ("5", query("SELECT pathcrc FROM remotepaths WHERE id = 21"));
}

// Roots the state does not hold yet (a first start, before the service's
// tree was fetched) are expected: skipped without a line of failure.
TEST_F(WalkTest, MissingRootsAreSkippedQuietly) {
  trees();
  opts.rootsyncid = 0;  // not provisioned
  opts.websyncid = 999;
  exec("UPDATE localpaths SET pathcrc = -1 WHERE id = 0");
  ASSERT_EQ(0, state_reset_pathcrc_if_needed(s, mp));
  EXPECT_FALSE(logged("failed"));
  EXPECT_FALSE(logged("root id"));
  EXPECT_EQ(std::to_string(JAN), query("SELECT pathcrc FROM localpaths WHERE id = 3"));
}

TEST_F(WalkTest, WalkDepthIsBoundedAt128LevelsBelowTheTop) {
  struct {
    int levels;
    int result;
  } cases[] = {{128, 0}, {129, 1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.levels);
    exec("DELETE FROM localpaths WHERE id > 0");
    log_rotate();
    chain("localpaths", 1, 0, c.levels);
    EXPECT_EQ(c.result, reset(STATE_TABLE_LOCAL, 0));
    EXPECT_EQ(c.result == 1, logged("recursion too deep"));
    // Rows changed before the walk gave up keep their new value.
    EXPECT_EQ(std::to_string(static_cast<int64_t>(crc64_path(0, "d1"))),
              query("SELECT pathcrc FROM localpaths WHERE id = 1"));
  }
}

TEST_F(WalkTest, CaseOnlyRenameKeepsEveryKeyBelow) {
  trees();
  ASSERT_EQ(0, reset(STATE_TABLE_LOCAL, 0));
  const std::string before = col("localpaths", "pathcrc");
  label("PHOTOS");
  run("UPDATE localpaths SET labelid = ? WHERE id = 1", util_to_labelid("PHOTOS"));
  ASSERT_EQ(0, reset(STATE_TABLE_LOCAL, 0));
  EXPECT_EQ(before, col("localpaths", "pathcrc"));
  // A real rename changes them.
  label("Pics");
  run("UPDATE localpaths SET labelid = ? WHERE id = 1", util_to_labelid("Pics"));
  ASSERT_EQ(0, reset(STATE_TABLE_LOCAL, 0));
  EXPECT_EQ(std::to_string(pathcrc(0, {"Pics"})), query("SELECT pathcrc FROM localpaths WHERE id = 1"));
  EXPECT_EQ(std::to_string(pathcrc(0, {"Pics", "2019", "Jan"})), query("SELECT pathcrc FROM localpaths WHERE id = 3"));
  EXPECT_EQ(std::to_string(pathcrc(0, {"Docs"})), query("SELECT pathcrc FROM localpaths WHERE id = 6"));
}

TEST_F(WalkTest, RemoteWalkRecomputesLiveRowsAndDoesNotEnterDeletedFolders) {
  trees();
  exec("UPDATE remotepaths SET active = 0 WHERE id = 12");  // 2019 deleted
  exec("UPDATE remotepaths SET pathcrc = 5 WHERE id > 0");
  exec("UPDATE remotepaths SET pathcrc = 0 WHERE id = 10");
  ASSERT_EQ(0, reset(STATE_TABLE_REMOTE, 10));
  EXPECT_EQ(std::to_string(pathcrc(0, {"Photos", "2019"})), query("SELECT pathcrc FROM remotepaths WHERE id = 12"));
  EXPECT_EQ("5", query("SELECT pathcrc FROM remotepaths WHERE id = 13"));  // below the deleted folder
  EXPECT_EQ("0", query("SELECT pathcrc FROM remotepaths WHERE id = 10"));  // the top keeps its own
  EXPECT_EQ(1, reset(3, 10));
  EXPECT_TRUE(logged("which should be 1 or 2, not 3"));
}

TEST_F(WalkTest, ActionsRunBeforeOrAfterTheSubtree) {
  trees();
  for (int preorder : {1, 0}) {
    SCOPED_TRACE(preorder);
    std::vector<std::string> seen;
    auto record = [](void *ctx, state_info_t *, state_info_t *info, apr_pool_t *) -> int {
      static_cast<std::vector<std::string> *>(ctx)->push_back(info->label);
      return 0;
    };
    state_info_t top = {};
    SI_SET(&top, id, 0);
    SI_SET(&top, label, "");
    ASSERT_EQ(0, STATE_LOCKED(s, STATE_WRAP_STANDARD, mp,
                              state_walk_locked(s, &top, state_walk_fetch_all_local_kids_cb, s, record, &seen,
                                                preorder, STATE_WALK_MAXDEPTH, mp)));
    ASSERT_EQ(6u, seen.size());
    auto at = [&](const char *label) { return std::find(seen.begin(), seen.end(), label) - seen.begin(); };
    // Each row after its parent, or after everything below it.
    const char *chain[] = {"Photos", "2019", "Jan", "a.jpg"};
    for (int k = 1; k < 4; k++) EXPECT_EQ(preorder == 1, at(chain[k - 1]) < at(chain[k])) << chain[k];
    EXPECT_EQ(preorder == 1, at("Photos") < at("2018"));
  }
  // The dump action names parent and child between back-quotes.
  state_info_t top = {};
  SI_SET(&top, id, 0);
  SI_SET(&top, label, "");
  ASSERT_EQ(0, STATE_LOCKED(s, STATE_WRAP_STANDARD, mp,
                            state_walk_locked(s, &top, state_walk_fetch_all_local_kids_cb, s,
                                              state_walk_action_dump_cb, nullptr, 1, STATE_WALK_MAXDEPTH, mp)));
  EXPECT_TRUE(logged("pid=`2019` label=`Jan`"));
  EXPECT_TRUE(logged("pid=`` label=`Docs`"));
}

class FixPathcrcTest : public WalkTest {
 protected:
  void TearDown() override {
    STATE_PATHCRC_PASSES = 301;
    WalkTest::TearDown();
  }
};

TEST_F(FixPathcrcTest, MissingKeysFillFromRowZeroDown) {
  trees();
  // The sync root has a name of its own here: it still gets 0.
  label("Zelvo");
  run("UPDATE remotepaths SET labelid = ? WHERE id = 10", util_to_labelid("Zelvo"));
  exec("UPDATE remotepaths SET pathcrc = NULL WHERE id != 0");
  ASSERT_EQ(0, state_fix_remote_pathcrc(s, mp));
  EXPECT_EQ("0", query("SELECT pathcrc FROM remotepaths WHERE id = 10"));
  EXPECT_EQ(std::to_string(JAN), query("SELECT pathcrc FROM remotepaths WHERE id = 13"));
  EXPECT_EQ(std::to_string(pathcrc(0, {"web", "vault"})), query("SELECT pathcrc FROM remotepaths WHERE id = 21"));
  EXPECT_EQ("", ids("remotepaths", "pathcrc IS NULL"));
  EXPECT_FALSE(logged("some items may still not have valid CRC values"));
}

TEST_F(FixPathcrcTest, RowsBelowAParentWithoutKeyWaitForIt) {
  trees();
  exec("UPDATE remotepaths SET pathcrc = NULL WHERE id IN (12, 13, 14)");
  // 2019 has no label row: the repair cannot name it, nor anything below.
  exec("DELETE FROM labels WHERE label = '2019'");
  ASSERT_EQ(0, state_fix_remote_pathcrc(s, mp));
  EXPECT_EQ("12 13 14", ids("remotepaths", "pathcrc IS NULL"));
  label("2019");
  ASSERT_EQ(0, state_fix_remote_pathcrc(s, mp));
  EXPECT_EQ("", ids("remotepaths", "pathcrc IS NULL"));
  EXPECT_EQ(std::to_string(pathcrc(0, {"Photos", "2019", "Jan", "a.jpg"})),
            query("SELECT pathcrc FROM remotepaths WHERE id = 14"));
}

TEST_F(FixPathcrcTest, PassLimitIsLoggedAndTheNextCallGoesOn) {
  remote(10, 0, 2, "");
  exec("UPDATE remotepaths SET pathcrc = 0 WHERE id = 10");
  // Ids fall with the depth: a pass in id order meets every child before
  // its parent, so each pass reaches one level.
  remote(30, 10, 2, "a");
  remote(29, 30, 2, "b");
  remote(28, 29, 1, "c");
  STATE_PATHCRC_PASSES = 1;
  const char *nulls[] = {"28 29", "28", "", ""};
  for (int call = 0; call < 4; call++) {
    SCOPED_TRACE(call);
    log_rotate();
    ASSERT_EQ(0, state_fix_remote_pathcrc(s, mp));
    EXPECT_EQ(nulls[call], ids("remotepaths", "pathcrc IS NULL"));
    EXPECT_EQ(call < 3, logged("some items may still not have valid CRC values"));
  }
  EXPECT_EQ(std::to_string(pathcrc(0, {"a", "b", "c"})), query("SELECT pathcrc FROM remotepaths WHERE id = 28"));

  // Ids rising with the depth: one pass reaches every level.
  exec("DELETE FROM remotepaths WHERE id IN (28, 29, 30)");
  remote(40, 10, 2, "d");
  remote(41, 40, 2, "e");
  remote(42, 41, 1, "f");
  ASSERT_EQ(0, state_fix_remote_pathcrc(s, mp));
  EXPECT_EQ("", ids("remotepaths", "pathcrc IS NULL"));
  EXPECT_EQ(std::to_string(pathcrc(0, {"d", "e", "f"})), query("SELECT pathcrc FROM remotepaths WHERE id = 42"));
}

}  // namespace
