// The statements over the local tree, the digest cache, upload resume,
// history ids, share keys and the remote tree's maintenance, on small trees
// in a fresh template state.db.
#include <apr_tables.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "state_autogen.h"
#include "statedb.h"

namespace {

// Shared helpers for the small trees below. The tests fill tables directly with rows() and
// label(), run one generated statement, and compare table text or the number of changed rows.
class LocalStmtTest : public StateDbTest {
 protected:
  apr_array_header_t *array() { return apr_array_make(mp, 4, sizeof(state_info_t *)); }
  static state_info_t *at(apr_array_header_t *a, int k) { return APR_ARRAY_IDX(a, k, state_info_t *); }
  // The rows an execute changed; the execute itself must succeed.
  int changed(int rc) {
    // `rc` is evaluated before the body runs, so the execute is finished when sqlite3_changes() is
    // asked. That function reports the latest insert, update or delete on the connection, not
    // changes made by triggers, so no other write may come in between.
    EXPECT_EQ(0, rc);
    return sqlite3_changes(db);
  }
  // Executes a plain statement again while it changes rows; the number of
  // executions, the last one changing nothing.
  template <typename Fn>
  int repeat(Fn fn) {
    int n = 0;
    // The comma counts the execution before its result is tested, so the final one that changes
    // nothing is included: three levels of work return 4. The limit of 50 keeps a statement that
    // never settles from hanging the test.
    while (n < 50 && (n++, changed(fn(db, cache)) > 0)) {
    }
    return n;
  }
  // The ids of the records in ascending order (the reads have no order).
  std::string ids(apr_array_header_t *a) {
    std::vector<int64_t> v;
    for (int k = 0; k < a->nelts; k++) v.push_back(at(a, k)->id);
    // Sorting lets a test name the expected set as text without depending on the order of the
    // read.
    std::sort(v.begin(), v.end());
    std::string out;
    for (size_t k = 0; k < v.size(); k++) out += (k ? "," : "") + std::to_string(v[k]);
    return out;
  }
};

TEST_F(LocalStmtTest, EveryIdOfTheseAreasIsCatalogued) {
  for (int id = 142; id <= 212; id++) {
    if (id == 161) continue;  // the queue area's
    const state_autogen_entry_t *e = state_autogen_entry(id);
    // An assert rather than an expect, since the next line reads through the pointer.
    ASSERT_NE(nullptr, e) << id;
    EXPECT_EQ(id, e->id);
  }
  // These are checked when compiling. Renumbering a statement breaks the build here before any
  // test runs.
  static_assert(STATE_INSERT_LOCALPATH_QUERY == 142, "first local entry");
  static_assert(STATE_SELECT_LOCALPATH_NUM_DIRTY_QUERY == 159, "count entry");
  static_assert(STATE_XXXXXXUPDATE_LOCALPATH_MARK_DIFF_DIRTY_QUERY == 207, "six X");
  static_assert(STATE_XXXXXUPDATE_REMOTEPATH_MARK_DIFF_DIRTY_QUERY == 208, "five X");
  static_assert(STATE_UPDATE_REMOTEPATH_UNPAUSE_ALL_QUERY == 212, "last entry");
  EXPECT_EQ(nullptr, state_autogen_entry(99));
}

// ---- the local tree ----

class LocalTreeTest : public LocalStmtTest {
 protected:
  // The one cached digest of the starting tree, belonging to a.txt.
  static constexpr const char *DIGEST_A = "aaaa0000000000000000000000000000000000000000";
  // Labels come before the rows that refer to them, because the joined reads drop an entry whose
  // label row is missing.
  void SetUp() override {
    LocalStmtTest::SetUp();
    label(1, "docs");
    label(2, "a.txt");
    label(3, "b.txt");
    label(4, "sub");
    label(5, "c.txt");
    // root 0 -> docs 1 -> {a.txt 2, b.txt 3, sub 4 -> c.txt 5}
    rows("localpaths", "id pid filetype labelid size device inode mtime pathcrc dirty shortdigest",
         {{1, 0, 2, 1, 0, 0, 0, 0, 101, 0, 0},
          {2, 1, 1, 2, 10, 7, 1002, 5000, 102, 1, 0xa},
          {3, 1, 1, 3, 20, 7, 1003, 6000, 103, 0, 0xb},
          {4, 1, 2, 4, 0, 0, 0, 0, 104, 0, 0},
          {5, 4, 1, 5, 30, 7, 1005, 7000, 105, 0, 0xc}});
    // The arguments are device, inode, mtime and size. All four equal those of row 2, and that
    // match alone ties a digest to a file, as the cache holds no path or id.
    ASSERT_EQ(0, state_insert_digestcache(db, cache, 7, 1002, 5000, 10, DIGEST_A));
  }
};

TEST_F(LocalTreeTest, ViewRowsCarryTheCachedDigestOrAnEmptyOne) {
  state_select_localpath_by_id_resp_t r;
  ASSERT_EQ(0, state_select_localpath_by_id(db, cache, &r, 2));
  EXPECT_STREQ("a.txt", r.label);
  EXPECT_STREQ(DIGEST_A, r.digest);
  ASSERT_EQ(0, state_select_localpath_by_id(db, cache, &r, 3));
  // A file without a cache row gives an empty string and not null, so callers can compare digests
  // without a null check in this read. The table-wide listing further down differs.
  ASSERT_NE(nullptr, r.digest);
  EXPECT_STREQ("", r.digest);
  state_info_t i;
  ASSERT_EQ(0, state_copy_localpath_by_id(&i, &r, 1, mp));
  EXPECT_TRUE(SI_VALID(&i, digest));
  ASSERT_NE(nullptr, i.digest);
  EXPECT_STREQ("", i.digest);
  EXPECT_NE(r.digest, i.digest);
  // Seventeen fields: the fifteen of the table read plus label and digest.
  EXPECT_EQ(17, __builtin_popcountll(i.setflags));
  EXPECT_FALSE(SI_VALID(&i, blobid));
  // The digest appears once the cache holds exactly the row's four values.
  ASSERT_EQ(0, state_insert_digestcache(db, cache, 7, 1003, 6001, 20, "near"));
  // The cached time 6001 misses the file's 6000 by one, so the digest stays empty. A changed file
  // thus never shows the digest of its former content.
  ASSERT_EQ(0, state_select_localpath_by_id(db, cache, &r, 3));
  EXPECT_STREQ("", r.digest);
  ASSERT_EQ(0, state_insert_digestcache(db, cache, 7, 1003, 6000, 20, "bbbb"));
  ASSERT_EQ(0, state_select_localpath_by_id(db, cache, &r, 3));
  EXPECT_STREQ("bbbb", r.digest);
}

TEST_F(LocalTreeTest, RootIsFoundByItsOwnKeyAndNeverAsAChild) {
  state_select_localpath_simple_by_pid_and_labelid_resp_t root;
  // The local root is keyed by parent -1 and label 0.
  ASSERT_EQ(0, state_select_localpath_simple_by_pid_and_labelid(db, cache, &root, -1, 0));
  EXPECT_EQ(0, root.id);
  EXPECT_STREQ("", root.label);
  state_select_label_by_lid_resp_t l;
  ASSERT_EQ(0, state_select_label_by_lid(db, cache, &l, 0));
  EXPECT_STREQ("", l.label);
  EXPECT_EQ(-1, l.pid);
  ASSERT_EQ(0, state_select_label_by_lid(db, cache, &l, 5));
  EXPECT_STREQ("c.txt", l.label);
  EXPECT_EQ(4, l.pid);

  apr_array_header_t *a = array();
  ASSERT_EQ(0, state_select_localpath_by_pid_multi(db, cache, a, mp, 0));
  EXPECT_EQ("1", ids(a));
  exec("UPDATE localpaths SET pid = 0 WHERE id = 0");  // even a root that names itself
  a = array();
  // With its parent set to 0, the root matches the search for children of 0. Row 1 alone must
  // still come back, so the read excludes id 0 itself instead of relying on the stored parent.
  ASSERT_EQ(0, state_select_localpath_by_pid_multi(db, cache, a, mp, 0));
  EXPECT_EQ("1", ids(a));
  state_select_localpath_by_pid_and_labelid_resp_t r;
  ASSERT_EQ(0, state_select_localpath_by_pid_and_labelid(db, cache, &r, 1, 4));
  EXPECT_EQ(4, r.id);
  // The right label under the wrong parent is no match; both parts of the key count.
  EXPECT_EQ(1, state_select_localpath_by_pid_and_labelid(db, cache, &r, 4, 4));
}

TEST_F(LocalTreeTest, PathKeyReadsAndTheLabelJoin) {
  // Gives b.txt and c.txt the same path key. The key is not unique, so a caller that needs a
  // certain entry has to look through the list.
  exec("UPDATE localpaths SET pathcrc = 103 WHERE id = 5");
  apr_array_header_t *a = array();
  ASSERT_EQ(0, state_select_localpath_by_pathcrc_multi(db, cache, a, mp, 103));
  EXPECT_EQ(2, a->nelts);
  state_select_localpath_by_pathcrc_resp_t one;
  ASSERT_EQ(0, state_select_localpath_by_pathcrc(db, cache, &one, 103));
  // The single read takes whichever row SQLite delivers first, so either id is correct.
  EXPECT_TRUE(one.id == 3 || one.id == 5);

  // Without its label row an entry is seen only by the table read.
  exec("DELETE FROM labels WHERE labelid = 3");
  a = array();
  ASSERT_EQ(0, state_select_localpath_by_pathcrc_multi(db, cache, a, mp, 103));
  // Row 3 has lost its label and drops out of the joined read, while the table read below still
  // returns both rows.
  EXPECT_EQ("5", ids(a));
  a = array();
  ASSERT_EQ(0, state_select_localpath_simple_by_pathcrc_multi(db, cache, a, mp, 103));
  ASSERT_EQ(2, a->nelts);
  EXPECT_EQ(15, __builtin_popcountll(at(a, 0)->setflags));
  EXPECT_FALSE(SI_VALID(at(a, 0), label));
  EXPECT_FALSE(SI_VALID(at(a, 0), digest));
}

TEST_F(LocalTreeTest, InsertTakesANewIdThatIsNeverReused) {
  ASSERT_EQ(0, state_insert_localpath(db, cache, 4, 1, 40, 7, 1006, 8000, 0644, 106, 123, 1, 0xd, 5));
  int64_t first = sqlite3_last_insert_rowid(db);
  // Highest id in the tree is 5, so the first insert gets 6.
  EXPECT_EQ(6, first);
  EXPECT_EQ("4:1:40:0:0:1:13", table("SELECT pid, filetype, size, pausedcount, pauseduntil, dirty, shortdigest "
                                     "FROM localpaths WHERE id = 6"));
  ASSERT_EQ(0, state_delete_localpath_by_id(db, cache, first));
  ASSERT_EQ(0, state_insert_localpath(db, cache, 4, 1, 40, 7, 1006, 8000, 0644, 106, 123, 1, 0xd, 5));
  // Row 6 was the highest and is gone, yet the next id is 7. An id still held elsewhere for the
  // deleted entry can therefore never come to mean a new file.
  EXPECT_EQ(7, sqlite3_last_insert_rowid(db));
}

TEST_F(LocalTreeTest, ListingsPickTheirRows) {
  // 147: dirty (exactly 1) files whose short digest no blob has.
  rows("localpaths", "id pid filetype labelid dirty shortdigest",
       {{6, 4, 1, 2, 1, 0xe}, {7, 4, 1, 3, 2, 0xf}, {8, 4, 2, 4, 1, 0x10}, {9, 4, 1, 5, 1, 0x11}});
  // Blob 900 has the short digest 0xe of row 6, so that row needs no upload.
  blob(900, 0, 0, 0, "d", 0xe);
  apr_array_header_t *a = array();
  ASSERT_EQ(0, state_select_localpath_all_potential_uploads_multi(db, cache, a, mp));
  // Row 6 has its blob, 7 carries mark 2 instead of 1, and 8 is a folder. That leaves a.txt with
  // 0xa and row 9 with 0x11.
  EXPECT_EQ("2,9", ids(a));
  EXPECT_EQ(15, __builtin_popcountll(at(a, 0)->setflags));

  // 153: files under a folder without a non-empty cached digest.
  ASSERT_EQ(0, state_insert_digestcache(db, cache, 7, 1005, 7000, 30, ""));
  exec("INSERT INTO digestcache VALUES (0, 0, 0, 0, NULL)");  // 6, 7 and 9 share these
  a = array();
  ASSERT_EQ(0, state_select_localpath_without_digest_by_pid_multi(db, cache, a, mp, 1));
  // Under folder 1, row 2 has a digest and row 4 is a folder, so b.txt remains.
  EXPECT_EQ("3", ids(a));
  a = array();
  ASSERT_EQ(0, state_select_localpath_without_digest_by_pid_multi(db, cache, a, mp, 4));
  // Row 5 has a cache row with an empty digest, and 6, 7 and 9 match one with NULL. Both count as
  // having no digest, and so does a missing cache row, as b.txt showed.
  EXPECT_EQ("5,6,7,9", ids(a));
  for (int k = 0; k < a->nelts; k++) {
    ASSERT_NE(nullptr, at(a, k)->digest);
    EXPECT_STREQ("", at(a, k)->digest);
  }

  // 154: rows of any kind with a cache row in all four values, digest last.
  a = array();
  ASSERT_EQ(0, state_select_localpath_all_multi(db, cache, a, mp));
  // Row 3 alone has no cache row and is left out. Rows 0, 1, 4 and 8 are folders whose four values
  // are all zero, so they match the zero cache row.
  EXPECT_EQ("0,1,2,4,5,6,7,8,9", ids(a));
  for (int k = 0; k < a->nelts; k++) {
    const state_info_t *r = at(a, k);
    // This read passes the cached value on unchanged: a NULL digest arrives as null and an empty
    // one as "". EXPECT_STREQ accepts two nulls as equal, which the third case relies on.
    EXPECT_STREQ(r->id == 2 ? DIGEST_A : r->id == 5 ? "" : nullptr, r->digest) << r->id;
  }
  EXPECT_EQ(16, __builtin_popcountll(at(a, 0)->setflags));
}

TEST_F(LocalTreeTest, DirtyChangesAfterATimeOnePerChange) {
  exec("INSERT INTO dirtychanges (pathcrc, timestamp) VALUES (102, 50), (102, 60), (103, 40), (105, 70)");
  apr_array_header_t *a = array();
  // Parent 1 and time 40. The comparison is strict, so the change at exactly 40 is left out.
  ASSERT_EQ(0, state_select_localpath_found_in_dirtychanges_by_pid_and_timestamp_multi(db, cache, a, mp, 1, 40));
  ASSERT_EQ(2, a->nelts);  // 103's change is not newer; 105 lies elsewhere
  // The same file comes twice because it has two changes. A caller wanting distinct files has to
  // remove the repeats.
  EXPECT_EQ(2, at(a, 0)->id);
  EXPECT_EQ(2, at(a, 1)->id);
  // The times 50 and 60 add up to 110 in either order.
  EXPECT_EQ(110, at(a, 0)->timestamp + at(a, 1)->timestamp);
  EXPECT_STREQ("a.txt", at(a, 0)->label);
  EXPECT_EQ(16, __builtin_popcountll(at(a, 0)->setflags));
}

TEST_F(LocalTreeTest, DigestListingsStopAtFifty) {
  // Inserts ids 100 to 159, sixty files with one short digest, ten more than the listings return.
  exec("WITH RECURSIVE n(k) AS (SELECT 100 UNION ALL SELECT k + 1 FROM n WHERE k < 159) "
       "INSERT INTO localpaths (id, pid, filetype, labelid, device, inode, mtime, size, shortdigest) "
       "SELECT k, 4, 1, 5, 9, k, 1, 1, 0x77 FROM n");
  exec("WITH RECURSIVE n(k) AS (SELECT 100 UNION ALL SELECT k + 1 FROM n WHERE k < 159) "
       "INSERT INTO digestcache SELECT 9, k, 1, 1, 'same' FROM n");
  apr_array_header_t *a = array();
  ASSERT_EQ(0, state_select_localpath_by_shortdigest_multi(db, cache, a, mp, 0x77));
  // A result of 50 may be incomplete, so the list's length is no count of the matches.
  EXPECT_EQ(50, a->nelts);
  a = array();
  ASSERT_EQ(0, state_select_localpath_by_digest_multi(db, cache, a, mp, "same"));
  EXPECT_EQ(50, a->nelts);
  state_select_localpath_num_by_shortdigest_resp_t n;
  ASSERT_EQ(0, state_select_localpath_num_by_shortdigest(db, cache, &n, 0x77));
  // The counting statement has no such limit and reports all sixty.
  EXPECT_EQ(60, n.numfiles);
}

TEST_F(LocalTreeTest, CountsAndTheHighestFileId) {
  exec("UPDATE localpaths SET dirty = 1 WHERE id = 0");
  exec("INSERT INTO localpaths (id, pid, filetype, labelid, dirty) VALUES (-5, 0, 1, 3, 7)");
  state_select_localpath_num_dirty_resp_t d;
  ASSERT_EQ(0, state_select_localpath_num_dirty(db, cache, &d));
  // Any nonzero mark counts, including the 7 of the row with the negative id.
  EXPECT_EQ(3, d.numfiles);  // a.txt, the root and the odd row
  state_select_localpath_num_by_filetype_resp_t f;
  ASSERT_EQ(0, state_select_localpath_num_by_filetype(db, cache, &f, 1));
  // Counts ids 2, 3 and 5; only positive ids are taken here, unlike in the dirty count above.
  EXPECT_EQ(3, f.numfiles);  // not the negative id
  ASSERT_EQ(0, state_select_localpath_num_by_filetype(db, cache, &f, 2));
  EXPECT_EQ(2, f.numfiles);  // not the root
  state_select_localpath_num_by_shortdigest_resp_t s;
  ASSERT_EQ(0, state_select_localpath_num_by_shortdigest(db, cache, &s, 0x999));
  // No match is still one row, holding 0, so the read succeeds.
  EXPECT_EQ(0, s.numfiles);
  state_select_localpath_maxfileid_resp_t m;
  ASSERT_EQ(0, state_select_localpath_maxfileid(db, cache, &m));
  // The highest id among files. With no files left the maximum is NULL, which reads as 0 below.
  EXPECT_EQ(5, m.maxlocalfileid);
  exec("DELETE FROM localpaths WHERE filetype = 1");
  ASSERT_EQ(0, state_select_localpath_maxfileid(db, cache, &m));
  EXPECT_EQ(0, m.maxlocalfileid);
  apr_array_header_t *a = array();
  ASSERT_EQ(0, state_select_localpath_num_dirty_multi(db, cache, a, mp));
  ASSERT_EQ(1, a->nelts);
  // The count has no field in the record, so the list form returns one record without any flag.
  // The number is available from the row record of the single read only.
  EXPECT_EQ(0u, at(a, 0)->setflags);
}

// ---- local maintenance ----

TEST_F(LocalTreeTest, DirtinessClimbsOneLevelPerExecution) {
  exec("UPDATE localpaths SET dirty = 0");
  exec("UPDATE localpaths SET dirty = 1 WHERE id IN (0, 5)");  // a dirty root marks nothing
  // File 5 marks its folder 4. Folder 1 has to wait, because its child 4 was still clean when the
  // statement looked.
  EXPECT_EQ(1, changed(state_update_localpath_propagate_dirtyness(db, cache)));
  EXPECT_EQ("4,5", table("SELECT group_concat(id) FROM (SELECT id FROM localpaths WHERE dirty AND id != 0 ORDER BY id)"));
  EXPECT_EQ(1, changed(state_update_localpath_propagate_dirtyness(db, cache)));
  // Zero changed rows is the signal to stop. A caller has to repeat the statement until then, once
  // per folder level and once more to see that nothing is left.
  EXPECT_EQ(0, changed(state_update_localpath_propagate_dirtyness(db, cache)));
  EXPECT_EQ("0:1 1:1 2:0 3:0 4:1 5:1", table("SELECT id, dirty FROM localpaths ORDER BY id"));
  // A file with a child (bad data) is never marked.
  rows("localpaths", "id pid filetype labelid dirty", {{6, 3, 1, 5, 1}});
  // Row 6 is dirty, but its parent 3 is a file, so the mark does not climb.
  EXPECT_EQ(0, changed(state_update_localpath_propagate_dirtyness(db, cache)));
}

TEST_F(LocalTreeTest, FolderFlagFromItsChildren) {
  // Each case edits the tree, recomputes one row and names the flag expected. In the first, the
  // children's marks are 0, 1 and 0, so folder 1 becomes 1. In the second they are all 0 and its
  // own old mark is cleared. The third folder has no children, which also counts as 0.
  struct {
    const char *setup;
    int64_t id;
    const char *want;  // the row's dirty afterwards
  } cases[] = {
      {"UPDATE localpaths SET dirty = 0 WHERE pid = 1; UPDATE localpaths SET dirty = 1 WHERE id = 3", 1, "1"},
      {"UPDATE localpaths SET dirty = 0 WHERE pid = 1; UPDATE localpaths SET dirty = 1 WHERE id = 1", 1, "0"},
      {"DELETE FROM localpaths WHERE id = 5; UPDATE localpaths SET dirty = 1 WHERE id = 4", 4, "0"},
      {"UPDATE localpaths SET dirty = 1 WHERE id = 1; UPDATE localpaths SET dirty = 1 WHERE id = 2", 2, "1"},  // file
      // The flag is the children's sum: a mark other than 1 counts, marks
      // that cancel out do not.
      {"UPDATE localpaths SET dirty = 0 WHERE pid = 1; UPDATE localpaths SET dirty = 2 WHERE id = 3", 1, "1"},
      {"UPDATE localpaths SET dirty = 1 WHERE pid = 1; UPDATE localpaths SET dirty = -1 WHERE id = 3;"
       "UPDATE localpaths SET dirty = 0 WHERE id IN (1, 4)", 1, "0"},
  };
  for (const auto &c : cases) {
    // The savepoint gives every case the same starting tree.
    exec(std::string("SAVEPOINT c; ") + c.setup);
    ASSERT_EQ(0, state_update_localpath_recalc_dirty_by_id(db, cache, c.id));
    EXPECT_EQ(c.want, query("SELECT dirty FROM localpaths WHERE id = " + std::to_string(c.id))) << c.setup;
    // ROLLBACK TO undoes the changes but leaves the savepoint open, so it must be released as
    // well; otherwise the savepoints would pile up from case to case.
    exec("ROLLBACK TO c; RELEASE c");
  }
}

TEST_F(LocalTreeTest, DeletesSpareTheRootAndFolders) {
  // 171: a folder and a negative id keep their flag.
  exec("UPDATE localpaths SET dirty = 1");
  rows("localpaths", "id pid filetype labelid dirty", {{-3, 0, 1, 5, 1}});
  for (int64_t id : {1, -3, 2}) ASSERT_EQ(0, state_update_localpath_mark_clean_if_nondir_by_id(db, cache, id));
  // Of the three ids tried, file 2 alone is cleaned. Folder 1 and the negative id -3 keep their 1.
  EXPECT_EQ("-3:1 0:1 1:1 2:0 3:1", table("SELECT id, dirty FROM localpaths WHERE id < 4 ORDER BY id"));

  // 143 and 144: files without (short) digest go, folders stay.
  exec("UPDATE localpaths SET shortdigest = 0 WHERE id IN (4, 5)");
  // Row 4 also has short digest 0 but is a folder, so two rows go.
  EXPECT_EQ(2, changed(state_delete_localpath_files_wo_shortdigest(db, cache)));  // -3 and 5
  EXPECT_EQ("0,1,2,3,4", table("SELECT group_concat(id) FROM (SELECT id FROM localpaths ORDER BY id)"));
  exec("INSERT INTO digestcache VALUES (7, 1003, 6000, 21, 'size differs')");
  // The cache row agrees with b.txt in device, inode and time, but has size 21 where the file has
  // 20. That is no match, so the file counts as having no digest.
  EXPECT_EQ(1, changed(state_delete_localpath_files_wo_digest(db, cache)));  // 3
  EXPECT_EQ("0,1,2,4", table("SELECT group_concat(id) FROM (SELECT id FROM localpaths ORDER BY id)"));

  rows("localpaths", "id pid filetype labelid", {{-4, 0, 2, 5}});
  // Rows 1, 2 and 4 go. The root and the negative id stay, so this clears positive ids rather than
  // the whole table.
  EXPECT_EQ(3, changed(state_delete_localpath_all(db, cache)));
  EXPECT_EQ("-4,0", table("SELECT group_concat(id) FROM (SELECT id FROM localpaths ORDER BY id)"));
  EXPECT_EQ(0, changed(state_delete_localpath_all(db, cache)));
}

TEST_F(LocalTreeTest, DeviceMoveKeepsRowsAndCacheMatching) {
  rows("localpaths", "id pid filetype labelid device inode mtime size", {{6, 4, 1, 5, 8, 1, 1, 1}});
  ASSERT_EQ(0, state_insert_digestcache(db, cache, 8, 1, 1, 1, "other device"));
  // The new number comes as id, the old one as device.
  ASSERT_EQ(0, state_update_digestcache_change_device(db, cache, 70, 7));
  ASSERT_EQ(0, state_update_localpath_change_device(db, cache, 70, 7));
  // Files 2, 3 and 5 moved from 7 to 70; file 6 lives on device 8 and is untouched.
  EXPECT_EQ("70,70,70,8", table("SELECT group_concat(device) FROM (SELECT device FROM localpaths "
                                "WHERE filetype = 1 ORDER BY id)"));
  state_select_localpath_by_id_resp_t r;
  ASSERT_EQ(0, state_select_localpath_by_id(db, cache, &r, 2));
  EXPECT_STREQ(DIGEST_A, r.digest);
  ASSERT_EQ(0, state_select_localpath_by_id(db, cache, &r, 6));
  EXPECT_STREQ("other device", r.digest);
  // A move onto a number that already holds the same file version fails whole.
  ASSERT_EQ(0, state_insert_digestcache(db, cache, 8, 1002, 5000, 10, "clash"));
  // Moving 70 to 8 would create a second row for 8, 1002, 5000, 10, which the key forbids. The
  // update fails and the row is still on device 70.
  EXPECT_EQ(1, state_update_digestcache_change_device(db, cache, 8, 70));
  EXPECT_EQ("1", query("SELECT COUNT(*) FROM digestcache WHERE device = 70"));
  // Clearing the target number first is what lets the same move succeed.
  ASSERT_EQ(0, state_delete_digestcache_by_device(db, cache, 8));
  EXPECT_EQ(1, changed(state_update_digestcache_change_device(db, cache, 8, 70)));
}

TEST_F(LocalStmtTest, BackOffDoublesUpTo256Seconds) {
  // Times are in microseconds, so a delay of 1000000 is one second.
  const int64_t t = 1700000000000000;
  struct {
    int64_t count;
    int64_t count_after;
    // The delay is one second doubled per earlier pause: count 0 gives 1 s, 1 gives 2 s, 7 gives
    // 128 s. From 8 on it stays at 256 s, while the count itself still rises, as 20 to 21 shows.
    int64_t delay;
  } cases[] = {{0, 1, 1000000}, {1, 2, 2000000}, {7, 8, 128000000}, {8, 9, 256000000}, {20, 21, 256000000}};
  for (const auto &c : cases) {
    exec("DELETE FROM localpaths WHERE id = 1; DELETE FROM remotepaths WHERE id = 1");
    rows("localpaths", "id pid filetype pausedcount", {{1, 0, 1, c.count}});
    rows("remotepaths", "id pid filetype pausedcount", {{1, 0, 1, c.count}});
    // The time comes first and the id second. The delay is taken from the count before it is
    // raised.
    ASSERT_EQ(0, state_update_localpath_increase_pause_by_id(db, cache, t, 1));
    ASSERT_EQ(0, state_update_remotepath_increase_pause_by_id(db, cache, t, 1));
    std::string want = std::to_string(c.count_after) + ":" + std::to_string(t + c.delay);
    EXPECT_EQ(want, table("SELECT pausedcount, pauseduntil FROM localpaths WHERE id = 1")) << c.count;
    // Both trees must use the same formula, so they are compared with one expected text.
    EXPECT_EQ(want, table("SELECT pausedcount, pauseduntil FROM remotepaths WHERE id = 1")) << c.count;
  }
  // Unpausing touches only the rows that have a back-off.
  rows("localpaths", "id pid filetype pausedcount pauseduntil", {{2, 0, 1, 0, 5}, {3, 0, 1, 4, 0}, {4, 0, 1, 0, 0}});
  rows("remotepaths", "id pid filetype pausedcount pauseduntil", {{2, 0, 1, 0, 5}, {3, 0, 1, 0, 0}});
  // Row 1 is left from the last case with count 21, row 2 has an end time only and row 3 a count
  // only. Either one is enough to be reset; row 4 has neither and is not written.
  EXPECT_EQ(3, changed(state_update_localpath_unpause_all(db, cache)));
  EXPECT_EQ(2, changed(state_update_remotepath_unpause_all(db, cache)));
  EXPECT_EQ("0", query("SELECT COUNT(*) FROM localpaths WHERE pausedcount OR pauseduntil"));
  EXPECT_EQ(0, changed(state_update_localpath_unpause_all(db, cache)));
}

TEST_F(LocalStmtTest, DiffMarksCompareTheTwoTrees) {
  // Row 1 is equal in both trees, 2 differs in mtime, 3 has no remote counterpart and 4 is dirty
  // already.
  rows("localpaths", "id pid filetype labelid size mtime pathcrc dirty",
       {{1, 0, 1, 1, 5, 50, 11, 0}, {2, 0, 1, 2, 5, 50, 12, 0}, {3, 0, 1, 3, 5, 50, 13, 0}, {4, 0, 1, 4, 5, 50, 14, 1}});
  // Row 5 has no path key, so no local row can match it by path, and row 6 is dirty from the
  // start.
  rows("remotepaths", "id pid filetype labelid size mtime pathcrc dirty",
       {{1, 0, 1, 1, 5, 50, 11, 0}, {2, 0, 1, 2, 5, 51, 12, 0}, {5, 0, 1, 5, 5, 50, SQL_NULL, 0}, {6, 0, 1, 6, 5, 50, 16, 1}});
  ASSERT_EQ(0, state_XXXXXXupdate_localpath_mark_diff_dirty(db, cache));
  EXPECT_EQ("0:0 1:0 2:1 3:1 4:1", table("SELECT id, dirty FROM localpaths ORDER BY id"));  // 0: row 0 is its twin
  ASSERT_EQ(0, state_XXXXXupdate_remotepath_mark_diff_dirty(db, cache));
  // Here row 5 is newly marked. Row 2 stays clean on this side, so its differing time is recorded
  // in the local tree alone.
  EXPECT_EQ("0:0 1:0 2:0 5:1 6:1", table("SELECT id, dirty FROM remotepaths ORDER BY id"));  // 0 has the root's key
}

// ---- history ids, digest cache, upload resume ----

TEST_F(LocalStmtTest, LastHistoryIdIsOneRowPerFolder) {
  state_select_lasthistid_by_pid_resp_t h;
  // A folder never seen before gives no row, and callers have to treat the 1 as a fresh start
  // rather than an error.
  EXPECT_EQ(1, state_select_lasthistid_by_pid(db, cache, &h, -1));
  ASSERT_EQ(0, state_update_lasthistid_by_pid(db, cache, -1, 100, 1000));
  ASSERT_EQ(0, state_update_lasthistid_by_pid(db, cache, 5, 7, 1001));
  ASSERT_EQ(0, state_update_lasthistid_by_pid(db, cache, -1, 120, 1002));
  ASSERT_EQ(0, state_select_lasthistid_by_pid(db, cache, &h, -1));
  EXPECT_EQ(120, h.histid);
  EXPECT_EQ(1002, h.timestamp);
  // The second write for -1 replaced 100 by 120 instead of adding a row, and folder 5 kept its own
  // values.
  EXPECT_EQ("-1:120:1002 5:7:1001", table("SELECT * FROM lasthistids ORDER BY pid"));
}

TEST_F(LocalTreeTest, DigestCacheKeyIsTheFourValues) {
  state_select_digestcache_by_attrib_resp_t r;
  ASSERT_EQ(0, state_select_digestcache_by_attrib(db, cache, &r, 7, 1002, 5000, 10));
  EXPECT_STREQ(DIGEST_A, r.digest);
  // Any one value off by one misses.
  for (auto v : {std::make_tuple(8, 1002, 5000, 10), std::make_tuple(7, 1003, 5000, 10),
                 std::make_tuple(7, 1002, 5001, 10), std::make_tuple(7, 1002, 5000, 11)})
    EXPECT_EQ(1, state_select_digestcache_by_attrib(db, cache, &r, std::get<0>(v), std::get<1>(v), std::get<2>(v),
                                                    std::get<3>(v)));
  ASSERT_EQ(0, state_insert_digestcache(db, cache, 7, 1002, 5000, 10, "second"));
  // An insert with the same four values replaces the digest, so a rehashed file needs no delete
  // first.
  EXPECT_EQ("1", query("SELECT COUNT(*) FROM digestcache"));
  ASSERT_EQ(0, state_select_digestcache_by_attrib(db, cache, &r, 7, 1002, 5000, 10));
  EXPECT_STREQ("second", r.digest);
  state_info_t i;
  ASSERT_EQ(0, state_copy_digestcache_by_attrib(&i, &r, 1, mp));
  EXPECT_EQ(SI_MASK(device) | SI_MASK(inode) | SI_MASK(mtime) | SI_MASK(size) | SI_MASK(digest), i.setflags);
  // Size 11 matches nothing. Deleting nothing still succeeds, so the number of changed rows is
  // what tells whether an entry was removed.
  EXPECT_EQ(0, changed(state_delete_digestcache_by_attrib(db, cache, 7, 1002, 5000, 11)));
  EXPECT_EQ(1, changed(state_delete_digestcache_by_attrib(db, cache, 7, 1002, 5000, 10)));
}

TEST_F(LocalTreeTest, TrimDeletesOrphansUnderItsOpenCursor) {
  ASSERT_EQ(0, state_insert_digestcache(db, cache, 7, 1005, 7000, 30, "c"));
  for (int k = 0; k < 20; k++) ASSERT_EQ(0, state_insert_digestcache(db, cache, 7, 5000 + k, 1, 1, "orphan"));
  // The cache key holds no parent or label, so a renamed or moved file keeps its digest.
  exec("UPDATE localpaths SET pid = 4, labelid = 4 WHERE id = 2");  // moved: still its cache row
  exec("UPDATE localpaths SET mtime = 7001 WHERE id = 5");          // changed: its old row is an orphan
  sqlite3_stmt *stmt = nullptr;
  state_select_digestcache_orphans_resp_t r;
  int found = 0, seen = 0;
  ASSERT_EQ(0, state_select_digestcache_orphans_init(&stmt, db, cache));
  // The rows being read are deleted by the loop itself while the statement is still open.
  while (state_select_digestcache_orphans_step(&r, &found, stmt) == 0 && found) {
    seen++;
    state_info_t i;
    // Copies the row before the delete, so the values used do not depend on the open cursor's own
    // data.
    ASSERT_EQ(0, state_copy_digestcache_orphans(&i, &r, 1, mp));
    ASSERT_EQ(0, state_delete_digestcache_by_attrib(db, cache, i.device, i.inode, i.mtime, i.size));
  }
  // Twenty made-up rows and the outdated one of c.txt. The exact total shows that deleting under
  // the cursor neither skipped a row nor delivered one twice.
  EXPECT_EQ(21, seen);
  EXPECT_EQ("7:1002:5000:10", table("SELECT device, inode, mtime, size FROM digestcache"));
  apr_array_header_t *a = array();
  ASSERT_EQ(0, state_select_digestcache_orphans_multi(db, cache, a, mp));
  EXPECT_EQ(0, a->nelts);
}

TEST_F(LocalStmtTest, UploadResumeNeedsAllFiveValuesAndAnEnvelopedKey) {
  const char *env = "2:QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlqa2xtbm9wcXJzdHV2d3g=";
  ASSERT_EQ(0, state_insert_uploadresume(db, cache, 7, 11, 5000, 60000000, "dig", "ck1", env));
  state_select_uploadresume_by_attrib_resp_t r;
  // The digest is part of the key along with device, inode, mtime and size. Resuming with keys
  // meant for other content would be wrong, so a changed file finds nothing.
  EXPECT_EQ(1, state_select_uploadresume_by_attrib(db, cache, &r, 7, 11, 5000, 60000000, "other"));
  EXPECT_EQ(1, state_select_uploadresume_by_attrib(db, cache, &r, 7, 11, 5001, 60000000, "dig"));
  ASSERT_EQ(0, state_select_uploadresume_by_attrib(db, cache, &r, 7, 11, 5000, 60000000, "dig"));
  EXPECT_STREQ("ck1", r.cachekey);
  EXPECT_STREQ(env, r.datakey);
  state_info_t i;
  ASSERT_EQ(0, state_copy_uploadresume_by_attrib(&i, &r, 1, mp));
  // Seven fields: the five values of the key plus cachekey and datakey.
  EXPECT_EQ(7, __builtin_popcountll(i.setflags));
  EXPECT_STREQ(env, i.datakey);

  // A later save of the same five values replaces the keys.
  ASSERT_EQ(0, state_insert_uploadresume(db, cache, 7, 11, 5000, 60000000, "dig", "ck2", "30:c2FsdA=="));
  EXPECT_EQ("ck2", query("SELECT group_concat(cachekey) FROM uploadresume"));
  // A raw key (base64 or hex) is refused and nothing changes.
  for (const char *raw : {"QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWY=", "00112233445566778899aabbccddeeff", "",
                          "0:QUJD", ":QUJD", "2:"}) {
    // Inode 11 has a saved row and 12 has none, so both replacing and adding are tried. A refused
    // replace must not have removed the old row on the way.
    EXPECT_EQ(1, state_insert_uploadresume(db, cache, 7, 11, 5000, 60000000, "dig", "ck3", raw)) << raw;
    EXPECT_EQ(1, state_insert_uploadresume(db, cache, 7, 12, 5000, 60000000, "dig", "ck3", raw)) << raw;
  }
  EXPECT_EQ("7:11:ck2:30:c2FsdA==", table("SELECT device, inode, cachekey, datakey FROM uploadresume"));
}

// ---- share keys ----

class ShareKeyTest : public LocalStmtTest {
 protected:
  // Item 20 belongs to two shares, while item 30 belongs to a share that gets no key. That
  // separates an item in several shares from one whose key is still missing.
  void SetUp() override {
    LocalStmtTest::SetUp();
    label(1, "f");
    rows("remotepaths", "id pid filetype labelid active", {{10, 0, 2, 1, 1}, {20, 10, 1, 1, 1}, {30, 10, 1, 1, 1}});
    rows("shares", "id shareid sharetype", {{20, 500, 1}, {20, 600, 1}, {30, 700, 1}});
  }
  std::string keys(int64_t id) {
    apr_array_header_t *a = array();
    // Uses EXPECT because ASSERT needs a function returning void, and this one returns the text.
    EXPECT_EQ(0, state_select_sharekey_by_pathid_multi(db, cache, a, mp, id));
    std::string out;
    for (int k = 0; k < a->nelts; k++) {
      if (k) out += ' ';
      out += std::to_string(at(a, k)->shareid) + ":" + std::to_string(at(a, k)->shareseq) + ":" + at(a, k)->sharekey;
    }
    return out;
  }
  // Leaves out share 0, for which the template carries a row of its own.
  std::string maxes() { return table("SELECT shareid, shareseq, maxshareseq FROM sharekeys WHERE shareid > 0 "
                                     "ORDER BY shareid, shareseq"); }
};

TEST_F(ShareKeyTest, CurrentKeyOfEachShareFollowsInsertsReplacesAndDeletes) {
  // Replacing a key deletes the old row, and SQLite runs delete triggers for that only with
  // recursive triggers on. The stored maximum has to come out the same with either setting.
  for (const char *rt : {"true", "false"}) {
    SCOPED_TRACE(rt);
    exec(std::string("PRAGMA recursive_triggers = ") + rt + "; DELETE FROM sharekeys WHERE shareid > 0");
    EXPECT_EQ("", keys(20));
    ASSERT_EQ(0, state_insert_sharekey(db, cache, 500, 1, "k500a"));
    ASSERT_EQ(0, state_insert_sharekey(db, cache, 500, 2, "k500b"));
    ASSERT_EQ(0, state_insert_sharekey(db, cache, 600, 4, "k600"));
    // Just the newest key of each share is returned: share 500 has sequences 1 and 2, and key 1
    // does not appear.
    EXPECT_EQ("500:2:k500b 600:4:k600", keys(20));
    EXPECT_EQ("", keys(30));  // its share has no key
    EXPECT_EQ("", keys(99));  // no such item
    // Replacing a key, the current or an older one, keeps the maximum.
    ASSERT_EQ(0, state_insert_sharekey(db, cache, 500, 2, "k500c"));
    ASSERT_EQ(0, state_insert_sharekey(db, cache, 500, 1, "k500d"));
    // Read as share, sequence, maximum. Rewriting the older key 1 last did not pull the maximum
    // down to 1.
    EXPECT_EQ("500:1:2 500:2:2 600:4:4", maxes());
    EXPECT_EQ("500:2:k500c 600:4:k600", keys(20));
    // Dropping the current key makes the previous one current.
    ASSERT_EQ(0, state_delete_sharekey_by_shareid_and_shareseq(db, cache, 500, 2));
    // With sequence 2 gone the remaining row of share 500 has to be lowered to 1. If it still said
    // 2, no row would equal the maximum and the share would seem to have no key.
    EXPECT_EQ("500:1:1 600:4:4", maxes());
    EXPECT_EQ("500:1:k500d 600:4:k600", keys(20));
    ASSERT_EQ(0, state_delete_sharekey_by_shareid_and_shareseq(db, cache, 500, 9));  // none: fine
    // Moving a key to another share by update recomputes both shares.
    exec("UPDATE sharekeys SET shareid = 600, shareseq = 5 WHERE shareid = 500");
    // Both rows of share 600 now show 5, including the older one that the update did not name.
    EXPECT_EQ("600:4:5 600:5:5", maxes());
  }
}

TEST_F(ShareKeyTest, OneKeyByShareAndSequence) {
  ASSERT_EQ(0, state_insert_sharekey(db, cache, 500, 1, "k1"));
  ASSERT_EQ(0, state_insert_sharekey(db, cache, 500, 3, "k3"));
  state_select_sharekey_by_id_and_seq_resp_t r;
  // A missing sequence is not replaced by its nearest neighbour, although 1 and 3 exist.
  EXPECT_EQ(1, state_select_sharekey_by_id_and_seq(db, cache, &r, 500, 2));
  ASSERT_EQ(0, state_select_sharekey_by_id_and_seq(db, cache, &r, 500, 1));
  EXPECT_STREQ("k1", r.sharekey);
  // An older key can be fetched by its exact sequence, and the row still tells that 3 is the
  // newest.
  EXPECT_EQ(3, r.maxshareseq);
  state_info_t i;
  ASSERT_EQ(0, state_copy_sharekey_by_id_and_seq(&i, &r, 1, mp));
  // maxshareseq has no field in the record, so it is lost in the copy and must be read from the
  // row record.
  EXPECT_EQ(SI_MASK(shareid) | SI_MASK(shareseq) | SI_MASK(sharekey), i.setflags);
}

// ---- remote maintenance ----

class RemoteMaintTest : public LocalStmtTest {
 protected:
  // Both roots hang directly under row 0. The sync root shares its path key 0 and its label 0 with
  // row 0, so each maintenance statement has to keep the two apart.
  void SetUp() override {
    LocalStmtTest::SetUp();
    label(111, "web");
    label(1, "x");
    // Provisioned roots under row 0: the sync root (key 0) and the web root.
    rows("remotepaths", "id pid filetype labelid blobid active pathcrc synctype",
         {{10, 0, 2, 0, 0, 1, 0, SI_SYNCTYPE_ROOTSYNC}, {11, 0, 2, 111, 0, 1, 111, SI_SYNCTYPE_WEBSYNC}});
  }
  // Gives "id:value" for the whole table in id order. IFNULL is needed because joining text with
  // NULL gives NULL, which group_concat would silently drop along with the id.
  std::string col(const std::string &c) {
    return table("SELECT group_concat(v, ' ') FROM (SELECT id||':'||IFNULL(" + c +
                 ", 'NULL') AS v FROM remotepaths ORDER BY id)");
  }
};

TEST_F(RemoteMaintTest, HidingOrphansKeepsTheRootsVisible) {
  // 20..23 a chain under the sync root whose second row lost its key; 50 and
  // 51 hang under a parent that does not exist.
  rows("remotepaths", "id pid filetype labelid active pathcrc dirty",
       {{20, 10, 2, 1, 1, 20, 0}, {21, 20, 2, 1, 1, SQL_NULL, 1}, {22, 21, 2, 1, 1, 22, 1}, {23, 22, 1, 1, 1, 23, 1},
        {50, 49, 2, 1, 1, 50, 1}, {51, 50, 1, 1, 1, 51, 1}});
  // Finds rows whose parent id does not exist, takes their path key away and clears their dirty
  // mark.
  EXPECT_EQ(1, changed(state_update_remotepath_hide_orphans_root(db, cache)));  // 50
  // Extends this to rows that have a key while their parent has none. Row 51 qualifies only
  // because 50 was hidden just before, so the root statement has to run first.
  EXPECT_EQ(2, changed(state_update_remotepath_hide_orphans_tree(db, cache)));  // 22 and 51
  EXPECT_EQ("0:0 10:0 11:111 20:20 21:NULL 22:NULL 23:23 50:NULL 51:NULL", col("pathcrc"));
  // Row 22 still had its key when the previous execution judged row 23, so each execution reaches
  // one level further down.
  EXPECT_EQ(1, changed(state_update_remotepath_hide_orphans_tree(db, cache)));  // 23, one level later
  EXPECT_EQ(0, changed(state_update_remotepath_hide_orphans_tree(db, cache)));
  // Row 21 stays dirty: it had no key to begin with and its parent is visible, so neither
  // statement touched it.
  EXPECT_EQ("0:0 10:0 11:0 20:0 21:1 22:0 23:0 50:0 51:0", col("dirty"));
  // A row without a parent is hidden again by every execution.
  exec("UPDATE remotepaths SET dirty = 1 WHERE id = 50");
  EXPECT_EQ(1, changed(state_update_remotepath_hide_orphans_root(db, cache)));
  EXPECT_EQ("0", query("SELECT dirty FROM remotepaths WHERE id = 50"));

  // The rest of the maintenance after an exchange leaves row 0 and the roots.
  exec("UPDATE remotepaths SET dirty = 1 WHERE id = 20");
  repeat(state_update_remotepath_propagate_dirtyness);
  repeat(state_update_remotepath_propagate_deletions);
  // A row without a path key cannot be matched to a local path, so its mark is cleared instead of
  // waiting for work that cannot start.
  ASSERT_EQ(0, state_update_remotepath_mark_clean_having_null_pathcrc(db, cache));
  ASSERT_EQ(0, state_update_remotepath_mark_all_dirty(db, cache));
  ASSERT_EQ(0, state_update_remotepath_hide_orphans_root(db, cache));
  repeat(state_update_remotepath_hide_orphans_tree);
  EXPECT_EQ("0:0:0:0:2", table("SELECT id, pathcrc, dirty, active, filetype FROM remotepaths WHERE id = 0"));
  // Row 0 is not active, yet the roots below it stay active and keep their keys. Judging them by
  // their parent would hide the complete tree.
  EXPECT_EQ("10:0:1 11:111:1", table("SELECT id, pathcrc, active FROM remotepaths WHERE pid = 0 AND id > 0"));
  state_select_remotepath_by_pid_and_labelid_resp_t root;
  ASSERT_EQ(0, state_select_remotepath_by_pid_and_labelid(db, cache, &root, 0, 0));
  EXPECT_EQ(10, root.id);
  EXPECT_EQ(2, root.filetype);
}

TEST_F(RemoteMaintTest, KeyRepairFillsKeysTopDownUnderItsCursor) {
  label(2, "y");
  rows("remotepaths", "id pid filetype labelid active", {{20, 10, 2, 1, 1}, {21, 20, 2, 2, 1}, {22, 21, 1, 1, 1},
                                                         {23, 11, 1, 77, 1}});  // 23: no label row
  int passes = 0, written;
  // A write may or may not be noticed by the scan that is still open, so one pass need not reach
  // the bottom. Passes go on until one writes nothing; passes counts those that wrote, and 10
  // limits a repair that never ends.
  do {
    written = 0;
    sqlite3_stmt *stmt = nullptr;
    state_select_remotepath_having_null_pathcrc_resp_t r;
    int found = 0;
    ASSERT_EQ(0, state_select_remotepath_having_null_pathcrc_init(&stmt, db, cache));
    while (state_select_remotepath_having_null_pathcrc_step(&r, &found, stmt) == 0 && found) {
      // The parent's key under pathcrc; a stand-in for the path CRC.
      int64_t key = r.pathcrc * 100 + static_cast<int64_t>(strlen(r.label));
      // Giving a row its key removes it from the set being read and can add its children to it.
      ASSERT_EQ(0, state_update_remotepath_pathcrc_by_id(db, cache, key, r.id));
      written++;
    }
  } while (written && ++passes < 10);
  EXPECT_LE(passes, 4);
  // Each key is the parent's times 100 plus the label's length, here 1: 0 gives 1, then 101, then
  // 10101. Correct values prove that no child was keyed before its parent.
  EXPECT_EQ("0:0 10:0 11:111 20:1 21:101 22:10101 23:NULL", col("pathcrc"));

  exec("UPDATE remotepaths SET pathcrc = NULL WHERE id IN (21, 22)");
  apr_array_header_t *a = array();
  ASSERT_EQ(0, state_select_remotepath_having_null_pathcrc_multi(db, cache, a, mp));
  ASSERT_EQ(1, a->nelts);  // 22 waits for its parent; 23 has no label
  EXPECT_EQ(21, at(a, 0)->id);
  // The field holds the key of parent 20, not the row's own, which is still NULL. The caller needs
  // it to extend the parent's path key by the label.
  EXPECT_EQ(1, at(a, 0)->pathcrc);
  EXPECT_STREQ("y", at(a, 0)->label);
  EXPECT_EQ(SI_MASK(id) | SI_MASK(pathcrc) | SI_MASK(label), at(a, 0)->setflags);
}

TEST_F(RemoteMaintTest, DeletionsAndDirtinessMoveOneLevelAtATime) {
  rows("remotepaths", "id pid filetype labelid active",
       {{20, 10, 2, 1, -1}, {21, 20, 2, 1, 1}, {22, 21, 1, 1, 1},  // under a deleted folder
        {30, 10, 1, 1, 1}, {31, 30, 1, 1, 1},                      // under a live file
        {40, 20, 1, 1, 0},                                         // already inactive
        {-5, 0, 2, 1, 0}, {61, -5, 1, 1, 1}});                     // a parent id below 1 is never judged
  // Row 21 lies under a deleted folder and 31 under a file, which cannot have children. Row 22 is
  // not reached yet, as its parent was still active when the statement looked.
  EXPECT_EQ(2, changed(state_update_remotepath_propagate_deletions(db, cache)));
  // Deletion writes -1 over active rows only, so row 40 keeps its 0.
  EXPECT_EQ("-5:0 0:0 10:1 11:1 20:-1 21:-1 22:1 30:1 31:-1 40:0 61:1", col("active"));
  EXPECT_EQ(1, changed(state_update_remotepath_propagate_deletions(db, cache)));  // 22
  EXPECT_EQ(0, changed(state_update_remotepath_propagate_deletions(db, cache)));

  exec("UPDATE remotepaths SET active = 1 WHERE id BETWEEN 20 AND 40");
  exec("UPDATE remotepaths SET active = 0 WHERE id = 21");
  exec("UPDATE remotepaths SET dirty = 1 WHERE id IN (22, 31)");
  // 21 is not live and 30 is a file: neither is marked.
  EXPECT_EQ(0, changed(state_update_remotepath_propagate_dirtyness(db, cache)));
  exec("UPDATE remotepaths SET active = 1 WHERE id = 21");
  // Three executions mark one folder each and the fourth finds nothing.
  EXPECT_EQ(4, repeat(state_update_remotepath_propagate_dirtyness));  // 21, then 20, then 10
  // Row 0 is not live, so the sync root's dirt stops below it.
  EXPECT_EQ("-5:0 0:0 10:1 11:0 20:1 21:1 22:1 30:0 31:1 40:0 61:0", col("dirty"));
}

TEST_F(RemoteMaintTest, ExclusionsSpreadAroundAnIncludedFolder) {
  // 10 -> 20 (excluded) -> {21 -> 22, 23 (included) -> 24 -> 25}
  rows("remotepaths", "id pid filetype labelid active",
       {{20, 10, 2, 1, 1}, {21, 20, 2, 1, 1}, {22, 21, 1, 1, 1}, {23, 20, 2, 1, 1}, {24, 23, 2, 1, 1},
        {25, 24, 1, 1, 1}});
  // The chosen marks are stored as 1 for excluded and -1 for included.
  ASSERT_EQ(0, state_update_remotepath_set_exclusion_by_id(db, cache, SI_EXCLUDED, 20));
  ASSERT_EQ(0, state_update_remotepath_set_exclusion_by_id(db, cache, SI_INCLUDED, 23));
  ASSERT_EQ(0, state_update_remotepath_set_exclusion_by_id(db, cache, SI_EXCLUDED, 99));  // no row: fine
  // Reaches 21, then 22, then nothing. Row 23 has its own mark and is not overwritten, which also
  // keeps 24 and 25 out of the exclusion.
  EXPECT_EQ(3, repeat(state_update_remotepath_spread_positive_exclusions));
  EXPECT_EQ(3, repeat(state_update_remotepath_spread_negative_exclusions));
  // Inherited marks are 2 and -2, apart from the chosen 1 and -1, so it remains visible which rows
  // were set directly.
  EXPECT_EQ("0:0 10:0 11:0 20:1 21:2 22:2 23:-1 24:-2 25:-2", col("excluded"));
  EXPECT_EQ(1, repeat(state_update_remotepath_spread_positive_exclusions));  // nothing left to write

  exec("UPDATE remotepaths SET dirty = 1 WHERE id = 21");
  exec("UPDATE remotepaths SET excluded = 1 WHERE id = 0");
  // Row 21 is dirty already, the included rows do not count, and row 0 is skipped although it was
  // given an exclusion.
  EXPECT_EQ(2, changed(state_update_remotepath_mark_all_excluded_dirty(db, cache)));  // 20 and 22
  // The six rows 20 to 25 and row 0, which here is not spared.
  EXPECT_EQ(7, changed(state_update_remotepath_wipeout_all_exclusions(db, cache)));
  EXPECT_EQ("0", query("SELECT COUNT(*) FROM remotepaths WHERE excluded != 0"));
  // Row 0 is never marked dirty, nor cleaned.
  EXPECT_EQ(8, changed(state_update_remotepath_mark_all_dirty(db, cache)));
  exec("UPDATE remotepaths SET pathcrc = NULL WHERE id IN (0, 24); UPDATE remotepaths SET dirty = 1 WHERE id = 0");
  // Rows 20 to 25 were stored without a path key. The roots have keys and stay dirty, and row 0 is
  // passed over although its key is now NULL.
  EXPECT_EQ(6, changed(state_update_remotepath_mark_clean_having_null_pathcrc(db, cache)));  // 20 to 25
  EXPECT_EQ("1:0", table("SELECT group_concat(dirty, ':') FROM (SELECT dirty FROM remotepaths "
                         "WHERE id IN (0, 24) ORDER BY id)"));
}

TEST_F(RemoteMaintTest, SingleRowWritesAndTheFolderFlag) {
  blob(100, 0, 0, 0);
  // Files 21 and 24 refer to the stored blob 100, and 22 to blob 555, which has no row. Folder 23
  // has no blob by nature.
  rows("remotepaths", "id pid filetype labelid blobid active dirty synctype blobtype",
       {{20, 10, 2, 1, 0, 1, 0, 0, 0}, {21, 20, 1, 1, 100, 1, 0, 0x3, 0x80}, {22, 20, 1, 1, 555, 1, 1, 0, 0x80},
        {23, 20, 2, 1, 0, 1, 0, 0, 0}, {24, 23, 1, 1, 100, 1, 0, 0, 0x80}});
  // 195: children count only with their blob (22 has none); a file stays.
  exec("UPDATE remotepaths SET dirty = 1 WHERE id = 20");
  ASSERT_EQ(0, state_update_remotepath_recalc_dirty_by_id(db, cache, 20));
  // Row 22 is dirty but does not count without its blob, so the sum is 0 and the folder is
  // cleaned.
  EXPECT_EQ("0", query("SELECT dirty FROM remotepaths WHERE id = 20"));
  exec("UPDATE remotepaths SET dirty = 1 WHERE id = 23");
  ASSERT_EQ(0, state_update_remotepath_recalc_dirty_by_id(db, cache, 20));
  // Folder 23 counts without a blob, so its mark alone makes the parent dirty.
  EXPECT_EQ("1", query("SELECT dirty FROM remotepaths WHERE id = 20"));
  ASSERT_EQ(0, state_update_remotepath_recalc_dirty_by_id(db, cache, 22));
  EXPECT_EQ("1", query("SELECT dirty FROM remotepaths WHERE id = 22"));
  exec("DELETE FROM remotepaths WHERE id = 24");
  ASSERT_EQ(0, state_update_remotepath_recalc_dirty_by_id(db, cache, 23));
  // A folder whose last child is gone becomes clean.
  EXPECT_EQ("0", query("SELECT dirty FROM remotepaths WHERE id = 23"));
  // The children's sum: marks that cancel out leave the folder clean.
  exec("UPDATE remotepaths SET dirty = -1 WHERE id = 21; UPDATE remotepaths SET dirty = 1 WHERE id = 23");
  ASSERT_EQ(0, state_update_remotepath_recalc_dirty_by_id(db, cache, 20));
  // The marks -1 and 1 add up to 0, and the mark of 22 is again ignored.
  EXPECT_EQ("0", query("SELECT dirty FROM remotepaths WHERE id = 20"));
  exec("UPDATE remotepaths SET dirty = 0 WHERE id IN (21, 23)");

  // 194: the direct children only.
  exec("UPDATE remotepaths SET dirty = 0");
  rows("remotepaths", "id pid filetype labelid", {{24, 23, 1, 1}});
  // Here the missing blob makes no difference: 22 is written along with 21 and 23, while 24 lies
  // one level deeper.
  EXPECT_EQ(3, changed(state_update_remotepath_dirty_by_pid(db, cache, 1, 20)));
  EXPECT_EQ("21,22,23", table("SELECT group_concat(id) FROM (SELECT id FROM remotepaths WHERE dirty ORDER BY id)"));

  // 178 adds bit 32 only; 179 replaces the kinds of the parent's rows of that blob.
  ASSERT_EQ(0, state_update_remotepath_force_publink_by_id(db, cache, 21));
  // Run twice on purpose: the bit is merged into the value, so repeating changes nothing further
  // and the bits 0x3 survive.
  ASSERT_EQ(0, state_update_remotepath_force_publink_by_id(db, cache, 21));
  EXPECT_EQ(std::to_string(0x3 | SI_SYNCTYPE_PUBLINK), query("SELECT synctype FROM remotepaths WHERE id = 21"));
  // 0x8c is 140. Row 22 has the right parent but another blob, and row 24 another parent, so one
  // row changes.
  EXPECT_EQ(1, changed(state_update_remotepath_blobtype_by_pid_and_blobid(db, cache, 0x8c, 20, 100)));
  EXPECT_EQ("20:0 21:140 22:128 23:0 24:0", table("SELECT group_concat(id||':'||blobtype, ' ') FROM "
                                                  "(SELECT * FROM remotepaths WHERE id >= 20 ORDER BY id)"));
  // An unknown id is a success that changes no row.
  EXPECT_EQ(0, changed(state_update_remotepath_dirty_by_id(db, cache, 1, 999)));
}

}  // namespace
