// Local tree queries: the comparison of a folder's disk entries with its
// rows, label changes, folder chains, rows by path and the walks over rows
// whose dirty mark changed.
#include <apr_strings.h>

#include <string>
#include <vector>

#include "recon/recon_localtree.h"
#include "recon/recon_walk.h"
#include "recon_fixture.h"

namespace {

class LocalTreeTest : public ReconTest {
 protected:
  // A record as the listing or the rows give it.
  state_info_t *rec(const char *label, int32_t filetype, int64_t size = 0, int64_t mtime = 0, int64_t id = 0) {
    auto *i = static_cast<state_info_t *>(apr_pcalloc(mp, sizeof(state_info_t)));
    SI_SET(i, label, label);
    SI_SET(i, filetype, filetype);
    SI_SET(i, size, size);
    SI_SET(i, mtime, mtime);
    // Zero on both sides, so that device, inode and permissions cannot make a pair differ; only
    // name, type, size and mtime can.
    SI_SET(i, device, 0);
    SI_SET(i, inode, 0);
    SI_SET(i, perms, 0);
    SI_SET(i, id, id);
    return i;
  }
  // Rows have an id and disk entries do not, so the output tells which record was handed on: f#7
  // is the row, f the entry.
  static std::string names(const apr_array_header_t *a) {
    std::string out;
    for (int k = 0; k < a->nelts; k++) {
      const state_info_t *i = APR_ARRAY_IDX(a, k, state_info_t *);
      out += (out.empty() ? "" : " ") + std::string(i->label) + (i->id ? "#" + std::to_string(i->id) : "");
    }
    return out;
  }
};

TEST_F(LocalTreeTest, DiffSortsEntriesAndRows) {
  // Names are paired by their exact bytes, so a change of case is a row gone and an entry added. A
  // file whose size changed is only added; its row does not go to del. common holds the row's
  // record, not the disk's. The order counts too: with one side empty the lists ascend, while in
  // the mixed case they descend regardless of letter case, e before a and E before b.
  const struct {
    const char *what;
    std::vector<state_info_t *> disk, rows;
    const char *del, *added, *common;
  } cases[] = {
      {"folders with other stat values are unchanged", {rec("d", 2, 5, 9)}, {rec("d", 2, 0, 0, 7)}, "", "", "d#7"},
      {"a size change is new, nothing else", {rec("f", 1, 5)}, {rec("f", 1, 4, 0, 7)}, "", "f", ""},
      {"a case-only rename is the old name gone and a new one", {rec("ReadMe", 1, 4)}, {rec("readme", 1, 4, 0, 7)},
       "readme#7", "ReadMe", ""},
      {"a folder renamed in case only too", {rec("Docs", 2)}, {rec("docs", 2, 0, 0, 7)}, "docs#7", "Docs", ""},
      {"each spelling meets its own row", {rec("X.txt", 1, 4), rec("x.txt", 1, 3)},
       {rec("x.txt", 1, 3, 0, 7), rec("X.txt", 1, 4, 0, 8)}, "", "", "x.txt#7 X.txt#8"},
      {"no rows: everything is new, ascending", {rec("b", 1), rec("A", 1)}, {}, "", "A b", ""},
      {"no entries: every row goes, ascending", {}, {rec("b", 1, 0, 0, 2), rec("a", 1, 0, 0, 1)}, "a#1 b#2", "", ""},
      {"mixed", {rec("a", 1), rec("c", 1), rec("e", 2)}, {rec("b", 1, 0, 0, 2), rec("c", 1, 0, 0, 3), rec("E", 2, 0, 0, 5)},
       "E#5 b#2", "e a", "c#3"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    apr_array_header_t *disk = apr_array_make(mp, 4, sizeof(state_info_t *));
    apr_array_header_t *rows = apr_array_make(mp, 4, sizeof(state_info_t *));
    for (state_info_t *i : c.disk) APR_ARRAY_PUSH(disk, state_info_t *) = i;
    for (state_info_t *i : c.rows) APR_ARRAY_PUSH(rows, state_info_t *) = i;
    apr_array_header_t *del = apr_array_make(mp, 4, sizeof(state_info_t *));
    apr_array_header_t *added = apr_array_make(mp, 4, sizeof(state_info_t *));
    apr_array_header_t *common = apr_array_make(mp, 4, sizeof(state_info_t *));
    ASSERT_EQ(0, state_diff(s, disk, rows, del, added, common, mp));
    EXPECT_EQ(c.del, names(del));
    EXPECT_EQ(c.added, names(added));
    EXPECT_EQ(c.common, names(common));
  }
}

TEST_F(LocalTreeTest, CaseOnlyLabelChangeKeepsEveryKeyAndDropsAStaleSibling) {
  exec("UPDATE localpaths SET pathcrc = 0 WHERE id = 0");
  local(1, 0, 2, "Photos");
  local(2, 1, 2, "2019");
  local(3, 2, 1, "a.jpg");
  local(4, 0, 1, "PHOTOS");  // a stale row of the new spelling
  // Gives the rows their path CRCs, with the root at 0. The worker refuses to run without the
  // state lock, hence STATE_LOCKED.
  ASSERT_EQ(0, STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_reset_pathcrc_locked(s, STATE_TABLE_LOCAL, 0, mp)));
  // Row 4 is not in the snapshot because the rename has to remove it: it holds the name that row 1
  // takes, under the same parent.
  const std::string before = col("localpaths", "pathcrc", "id IN (0, 1, 2, 3)");
  ASSERT_EQ(0, state_change_local_label_by_id(s, 1, "PHOTOS", mp));
  EXPECT_EQ(before, col("localpaths", "pathcrc", "id IN (0, 1, 2, 3)"));
  EXPECT_EQ("0 1 2 3", ids("localpaths", "1"));
  EXPECT_EQ("PHOTOS", query("SELECT label FROM localpaths JOIN labels USING (labelid) WHERE id = 1"));

  // Another name: the keys below follow it.
  ASSERT_EQ(0, state_change_local_label_by_id(s, 1, "Pics", mp));
  // Row 3 lies two levels below the renamed folder, so this fails if only the key of row 1 is
  // computed anew.
  EXPECT_EQ(std::to_string(pathcrc(0, {"Pics", "2019", "a.jpg"})), query("SELECT pathcrc FROM localpaths WHERE id = 3"));
  // The same label again is refused, and changes nothing.
  EXPECT_EQ(1, state_change_local_label_by_id(s, 1, "Pics", mp));
  EXPECT_TRUE(logged("new label 'Pics' = old label for id 1"));
}

TEST_F(LocalTreeTest, FolderChainsAndRowsByPath) {
  state_info_t info;
  ASSERT_EQ(0, state_mkdir_local(s, "a/b/c", &info, mp));
  EXPECT_STREQ("c", info.label);
  const int64_t c = info.id;
  // One line of output means one filetype: three rows, all folders, and the minimum of 1 shows
  // that none was left clean.
  EXPECT_EQ("3|2|1\n", sql("SELECT count(*), min(filetype), min(dirty) FROM localpaths WHERE id > 0 GROUP BY filetype"));
  // Goes down three levels by pid, starting at row 0; id > 0 keeps row 0 from being taken for its
  // own child.
  EXPECT_EQ(std::to_string(c), query("SELECT id FROM localpaths WHERE pid = (SELECT id FROM localpaths WHERE pid = "
                                     "(SELECT id FROM localpaths WHERE pid = 0 AND id > 0))"));
  EXPECT_EQ(std::to_string(pathcrc(0, {"a", "b", "c"})), query("SELECT pathcrc FROM localpaths WHERE id = " + std::to_string(c)));
  ASSERT_EQ(0, state_mkdir_local(s, "/a//b/c/", &info, mp));  // the same chain: nothing new
  EXPECT_EQ(c, info.id);
  EXPECT_EQ("3", query("SELECT count(*) FROM localpaths WHERE id > 0"));
  ASSERT_EQ(0, state_mkdir_local(s, "", &info, mp));
  EXPECT_EQ(0, info.id);

  local(90, c, 1, "f");
  apr_array_header_t *kids = apr_array_make(mp, 4, sizeof(state_info_t *));
  ASSERT_EQ(0, state_fetch_local_kids_by_path(s, "a/b/c", kids, mp));
  EXPECT_EQ("f#90", names(kids));
  // A file, or a missing folder: nothing, and no failure.
  for (const char *path : {"a/b/c/f", "a/x", "zz/y"}) {
    SCOPED_TRACE(path);
    ASSERT_EQ(0, state_fetch_local_kids_by_path(s, path, kids, mp));
    // kids is not emptied between the calls, so the 1 is the f#90 from above: a path without a
    // folder row appends nothing.
    EXPECT_EQ(1, kids->nelts);
  }
}

TEST_F(LocalTreeTest, WalkOverRowsWhoseDirtyMarkChanged) {
  // root -> a (changed) -> b (changed) -> c.txt (changed); root -> x (not
  // changed) -> y (changed, hidden by x).
  exec("UPDATE localpaths SET pathcrc = 0 WHERE id = 0");
  local(1, 0, 2, "a");
  local(2, 1, 2, "b");
  local(3, 2, 1, "c.txt");
  local(4, 0, 2, "x");
  local(5, 4, 2, "y");
  // Simple keys in place of real path CRCs, so that the dirtychanges rows below can name their
  // targets: 300 is c.txt, 500 is y.
  exec("UPDATE localpaths SET pathcrc = id * 100 WHERE id > 0");
  // The walk asks for changes newer than 10. The only one of x is from 5, so x is not entered and
  // y is not reached, although its own change is from 50.
  exec("INSERT INTO dirtychanges (pathcrc, timestamp) VALUES (0, 50), (100, 50), (200, 50), (300, 50), (300, 60),"
       " (500, 50), (400, 5)");
  struct Seen {
    std::vector<std::string> paths;
  } seen;
  auto record = [](void *data, const char *path, state_info_t *, apr_pool_t *) -> int {
    static_cast<Seen *>(data)->paths.push_back(path);
    return 0;
  };
  // Parents come before their contents. With a depth limit of 0 only a is visited, neither the
  // root nor b.
  const struct {
    int maxdepth;
    std::vector<std::string> paths;
  } cases[] = {
      // c.txt has two newer changes: it comes twice.
      {10, {"", "a", "a/b", "a/b/c.txt", "a/b/c.txt"}},
      {0, {"a"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.maxdepth);
    seen.paths.clear();
    ASSERT_EQ(0, state_walk_local_where_dirty_changed(s, "", 0, 10, record, &seen, c.maxdepth, mp));
    EXPECT_EQ(c.paths, seen.paths);
  }
  // A callback failure ends the walk with it.
  auto fail = [](void *, const char *, state_info_t *, apr_pool_t *) -> int { return 1; };
  // The 10 before the callback is the time, the one after it the depth limit. The callback's 1
  // comes back as the result of the walk.
  EXPECT_EQ(1, state_walk_local_where_dirty_changed(s, "", 0, 10, fail, nullptr, 10, mp));
}

TEST_F(LocalTreeTest, DumpLogsEveryRow) {
  local(1, 0, 2, "a");
  local(2, 1, 1, "b.txt");
  ASSERT_EQ(0, state_walk_local_test(s, mp));
  // a hangs under row 0, whose label is empty, so its parent is logged as an empty name.
  EXPECT_TRUE(logged("pid=`` label=`a`"));
  EXPECT_TRUE(logged("pid=`a` label=`b.txt`"));
}

}  // namespace
