// Walks over the live part of a remote subtree: the order of the visits,
// the limits of the two fetches, the count and the dirty marking.
#include <apr_tables.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "recon/recon_subtree.h"
#include "recon_fixture.h"

namespace {

// Below the sync root 10:
//   100 (start) -> 101 A (share root) -> 30 files 1001..1030
//               -> 102 B -> 103 C (share root) -> 30 files 1031..1060
//                        -> 37 files 1061..1097
//               -> 104 D (deleted) -> 105 E (live) -> file 1098
//   200 -> three live files 2001..2003
// 100 live items below 100, 101 with it.
class SubtreeTest : public ReconTest {
 protected:
  void SetUp() override {
    ReconTest::SetUp();
    exec("BEGIN");
    remote(10, 0, 2, "");
    remote(100, 10, 2, "start");
    remote(101, 100, 2, "A");
    remote(102, 100, 2, "B");
    remote(103, 102, 2, "C");
    remote(104, 100, 2, "D", 0);
    remote(105, 104, 2, "E");
    exec("UPDATE remotepaths SET synctype = 144 WHERE id IN (101, 103)");
    files(1001, 30, 101);
    files(1031, 30, 103);
    files(1061, 37, 102);
    files(1098, 1, 105);
    remote(200, 10, 2, "small");
    files(2001, 3, 200);
    exec("COMMIT");
  }
  // n live files with ids from first, under pid.
  void files(int64_t first, int n, int64_t pid) {
    for (int k = 0; k < n; k++) remote(first + k, pid, 1, "f" + std::to_string(first + k));
  }
  apr_array_header_t *descendents(int64_t id, int32_t filter, int32_t max, int expect = 0) {
    apr_array_header_t *arr = apr_array_make(mp, 16, sizeof(state_info_t *));
    EXPECT_EQ(expect, state_fetch_active_remote_descendents(s, id, arr, filter, max, mp));
    return arr;
  }
  static std::vector<int64_t> idlist(const apr_array_header_t *arr) {
    std::vector<int64_t> v;
    for (int k = 0; k < arr->nelts; k++) v.push_back(APR_ARRAY_IDX(arr, k, state_info_t *)->id);
    return v;
  }
  // The parent of every row, to check the order of a walk.
  std::map<int64_t, int64_t> parents() {
    std::map<int64_t, int64_t> m;
    std::string rows = sql("SELECT id, pid FROM remotepaths");
    size_t at = 0;
    while (at < rows.size()) {
      size_t bar = rows.find('|', at), nl = rows.find('\n', at);
      m[std::stoll(rows.substr(at, bar - at))] = std::stoll(rows.substr(bar + 1, nl - bar - 1));
      at = nl + 1;
    }
    return m;
  }
  // True when no item of v comes before one of its descendants in v.
  bool children_first(const std::vector<int64_t> &v) {
    std::map<int64_t, int64_t> up = parents();
    for (size_t i = 0; i < v.size(); i++)
      for (size_t j = i + 1; j < v.size(); j++)
        for (int64_t a = up[v[j]]; a > 0 && a != up[a]; a = up[a])
          if (a == v[i]) return false;
    return true;
  }
};

TEST_F(SubtreeTest, LimitedFetchesStopJustPastTheLimit) {
  const struct {
    const char *what;
    int64_t id;
    int32_t filter, max;
    size_t count;
  } cases[] = {
      {"100 items, max 5", 100, 0, 5, 7},
      {"3 items, max 1", 200, 0, 1, 3},
      {"no limit", 100, 0, 0, 101},
      {"files only, no limit", 100, 1, 0, 97},
      {"folders only", 100, 2, 0, 4},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<int64_t> got = idlist(descendents(c.id, c.filter, c.max));
    EXPECT_EQ(c.count, got.size());
    EXPECT_TRUE(children_first(got));
    // The starting folder comes last, and only when nothing halted the walk.
    const bool whole = c.max == 0;
    EXPECT_EQ(whole && c.filter != 1, !got.empty() && got.back() == c.id);
    for (int64_t id : got) {
      EXPECT_NE(104, id);  // deleted
      EXPECT_NE(105, id);  // live, below the deleted one
      EXPECT_NE(1098, id);
      if (c.filter) {
        EXPECT_EQ(std::to_string(c.filter), query("SELECT filetype FROM remotepaths WHERE id = " + std::to_string(id)));
      }
    }
  }
}

TEST_F(SubtreeTest, ShareRootsAndCounts) {
  apr_array_header_t *arr = apr_array_make(mp, 4, sizeof(state_info_t *));
  ASSERT_EQ(0, state_fetch_active_remote_shareroot_descendents(s, 100, arr, 0, mp));
  EXPECT_EQ(1, arr->nelts);  // max 0: the first one, then the walk halts
  arr->nelts = 0;
  ASSERT_EQ(0, state_fetch_active_remote_shareroot_descendents(s, 100, arr, 10, mp));
  EXPECT_EQ(2, arr->nelts);
  int64_t shares = -1, items = -1;
  ASSERT_EQ(0, state_fetch_active_remote_count(s, 100, &shares, &items, mp));
  EXPECT_EQ(2, shares);
  EXPECT_EQ(101, items);
  // A live file as the start: visited once, itself.
  EXPECT_EQ(std::vector<int64_t>{1001}, idlist(descendents(1001, 0, 0)));
}

TEST_F(SubtreeTest, InactiveAndMissingStarts) {
  // A deleted start: its live children are visited, not itself.
  EXPECT_EQ((std::vector<int64_t>{1098, 105}), idlist(descendents(104, 0, 0)));
  // A start without a row fails after its children were visited.
  remote(3001, 999, 1, "lost");
  int64_t shares = -1, items = -1;
  EXPECT_EQ(std::vector<int64_t>{3001}, idlist(descendents(999, 0, 0, 1)));
  EXPECT_EQ(1, state_fetch_active_remote_count(s, 999, &shares, &items, mp));
  EXPECT_EQ(-1, items);  // written only on success
}

TEST_F(SubtreeTest, MarkDirtyReachesExactlyTheLiveItems) {
  const std::vector<int64_t> live = idlist(descendents(100, 0, 0));
  ASSERT_EQ(0, state_mark_remote_tree_dirty(s, 100, mp));
  std::string want;
  std::vector<int64_t> sorted = live;
  std::sort(sorted.begin(), sorted.end());
  for (int64_t id : sorted) want += (want.empty() ? "" : " ") + std::to_string(id);
  EXPECT_EQ(want, ids("remotepaths", "dirty != 0"));
}

}  // namespace
