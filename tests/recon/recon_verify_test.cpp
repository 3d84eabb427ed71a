// Verification of the stored trees against each other, the repair, the
// start-up repair pass and the dirtiness check.
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/util.h"
#include "recon/recon_verify.h"
#include "recon_fixture.h"

namespace {

// One side of a pair: type 0 for none, 99 for an absent (local) or
// inactive (remote) item.
struct Side {
  int type;
  int64_t size;
  // Null leaves the row with a short digest of 0 and writes neither a digest-cache row nor a blob
  // for it.
  const char *digest;
  int dirty;
};
// Pairs are read in order, so a folder has to be listed before anything nested in it. Only the
// pointers are kept: strings behind labels must outlive the call to trees().
struct Pair {
  const char *label;  // "dir/name" nests under an earlier folder pair
  Side l, r;
  const char *rlabel = nullptr;  // the remote label when it differs
};

// Writes rows straight into the tables with trees(), walks them from both roots with verify(), and
// reads the outcome back with dirty(). What a test expects therefore depends on the rows alone,
// not on an earlier reconcile round.
class VerifyTest : public ReconTest {
 protected:
  void SetUp() override {
    ReconTest::SetUp();
    // Has to be the id of the remote root row that trees() writes and verify() starts from. The
    // repair test deletes that row to make the repair fail.
    opts.rootsyncid = 10;
    opts.blurlogs = 0;
  }
  // Not reset by trees(), so a second fixture in the same test gets fresh ids. It starts well
  // above the root id 10, which lets dirty() leave out the root by id.
  int64_t next = 100;
  // Builds both trees from pairs; folders by their label, files with a
  // digest-cache row (local) or a blob (remote) for their digest.
  void trees(const std::vector<Pair> &pairs) {
    // The rows with id 0 stay, since local items at the top level take 0 as their parent. The
    // digest cache is emptied whole, so no digest of an earlier case can be found again.
    exec("DELETE FROM localpaths WHERE id > 0; DELETE FROM remotepaths WHERE id > 0; DELETE FROM blobs WHERE blobid > 0;"
         "DELETE FROM digestcache");
    remote(10, 0, 2, "");
    // The local and the remote folder row of each folder path (-1: none).
    std::map<std::string, std::pair<int64_t, int64_t>> folders = {{"", {0, 10}}};
    for (const Pair &p : pairs) {
      std::string path = p.label, parent, name = path;
      // Splits at the last slash: "fold/sub/deep.txt" gives the parent "fold/sub" and the name
      // "deep.txt". Without a slash the parent stays "", the key of the two roots.
      if (path.rfind('/') != std::string::npos) {
        parent = path.substr(0, path.rfind('/'));
        name = path.substr(path.rfind('/') + 1);
      }
      // at() throws when the parent was not listed before, so a wrongly ordered fixture can't
      // build a tree with misplaced rows.
      const auto ids = folders.at(parent);
      // Both ids are used up even when one side is missing. The first pair of a test thus has
      // local 100 and remote 101, the second 102 and 103, whatever its sides are.
      const int64_t lid = next++, rid = next++;
      if (p.l.type) {
        // An item needs a folder above it on its own side. A failing ASSERT leaves only trees(),
        // not the test that called it.
        ASSERT_NE(-1, ids.first) << path;
        local(lid, ids.first, p.l.type, name, p.l.digest ? util_to_shortdigest(p.l.digest) : 0);
        // The local id doubles as device and inode, and mtime is 1. The digest-cache row below
        // carries the same four values, size included, so it belongs to exactly this file.
        run("UPDATE localpaths SET size = ?, device = ?, inode = ?, mtime = 1, dirty = ? WHERE id = ?", p.l.size, lid,
            lid, p.l.dirty, lid);
        if (p.l.digest)
          run("INSERT INTO digestcache (device, inode, mtime, size, digest) VALUES (?, ?, 1, ?, ?)", lid, lid, p.l.size,
              p.l.digest);
      }
      if (p.r.type) {
        ASSERT_NE(-1, ids.second) << path;
        int64_t blobid = 0;
        if (p.r.digest) {
          // Each remote row gets a blob of its own, even when digests are equal, so a test can
          // delete one blob without touching another row.
          blobid = rid;
          run("INSERT INTO blobs (blobid, cachekey, datakey, digest, shortdigest) VALUES (?, 'ck', '1:k', ?, ?)", blobid,
              p.r.digest, util_to_shortdigest(p.r.digest));
        }
        // An inactive item is stored as a file with status -1 and keeps its digest and size. On
        // the local side 99 goes into the row as the file type itself.
        remote(rid, ids.second, p.r.type == 99 ? 1 : p.r.type, p.rlabel ? p.rlabel : name, p.r.type == 99 ? -1 : 1,
               blobid, p.r.digest ? util_to_shortdigest(p.r.digest) : 0);
        run("UPDATE remotepaths SET size = ?, dirty = ? WHERE id = ?", p.r.size, p.r.dirty, rid);
      }
      // Anything but a folder is noted as -1. For a file against a folder, such as "x" in the
      // cases below, this allows "x/in" on the remote side only.
      folders[path] = {p.l.type == 2 ? lid : -1, p.r.type == 2 ? rid : -1};
    }
  }
  // Starts at the two roots with nothing but their ids set. The count is zeroed here first, so the
  // -1 the tests put in shows only if a call never gets this far. With fix 0 differences are
  // counted, with fix 1 they are marked dirty too.
  int verify(int fix, int *numerr, const char *path = "") {
    state_info_t l, r;
    memset(&l, 0, sizeof l);
    memset(&r, 0, sizeof r);
    SI_SET(&l, id, 0);
    SI_SET(&r, id, 10);
    *numerr = 0;
    return state_verify(s, path, &l, &r, fix, numerr, 0, mp);
  }
  // Labels of the dirty items as "local/remote", each side sorted and without its root. IFNULL is
  // needed because group_concat gives NULL over no rows, which would lose the empty side: two
  // clean trees read "/".
  std::string dirty() {
    return query("SELECT IFNULL(group_concat(label, ' '), '') FROM (SELECT label FROM localpaths JOIN labels USING (labelid) "
                 "WHERE dirty AND id > 0 ORDER BY label)") +
           "/" +
           query("SELECT IFNULL(group_concat(label, ' '), '') FROM (SELECT label FROM remotepaths JOIN labels USING (labelid) "
                 "WHERE dirty AND id > 10 ORDER BY label)");
  }
};

const char *const D1 = "aaaa0000000000000000000000000000000000aa";
const char *const D2 = "bbbb0000000000000000000000000000000000bb";
// No item on that side.
const Side NONE{};

TEST_F(VerifyTest, DifferencesBetweenCleanItems) {
  const Side F{1, 10, D1, 0}, DIR{2, 0, nullptr, 0};
  // A named string and not a temporary, because the pair built from it keeps only the pointer.
  const std::string LONG(300, 'r');
  const struct {
    const char *what;
    std::vector<Pair> pairs;
    int numerr;
    const char *marked;  // with fix: "local labels/remote labels"
    const char *logline;
  } cases[] = {
      {"identical trees", {{"d", DIR, DIR}, {"d/f", F, F}, {"g", F, F}}, 0, "/", nullptr},
      {"a file against a folder, not descended",
       {{"x", F, DIR}, {"x/in", NONE, F}}, 1, "x/x", "`x` differs in filetype (l=1, r=2)"},
      {"an inactive remote item", {{"f", F, {99, 10, D1, 0}}}, 1, "f/f", "`f` differs in filetype (l=1, r=99)"},
      {"equal sizes, other digests", {{"f", F, {1, 10, D2, 0}}}, 1, "f/f", "`f` different digest"},
      {"other sizes", {{"f", F, {1, 3000000000LL, D1, 0}}}, 1, "f/f",
       "`f` differs in size (local 10, remote 3000000000)"},
      {"one-sided clean items count", {{"l", F, NONE}, {"r", NONE, F}}, 2, "l/r", "`l` is only in locals"},
      {"dirty, absent or excluded one-sided items do not",
       {{"l", {1, 10, D1, 1}, NONE}, {"r", NONE, {1, 10, D1, 1}}, {"gone", {99, 0, nullptr, 0}, NONE},
        {"skip.tmp", F, NONE}},
       0, "l/r", nullptr},
      {"one-sided items left out for a name too long do not (the walk keeps them clean)",
       {{LONG.c_str(), NONE, F}}, 0, "/", nullptr},
      {"a dirty pair is not compared, its folders' contents are",
       {{"d", {2, 0, nullptr, 1}, {2, 0, nullptr, 1}}, {"d/f", F, {1, 10, D2, 0}}, {"g", {1, 10, D1, 1}, F}}, 1,
       "d f g/d f", nullptr},
      {"case alone is no difference", {{"Notes.txt", F, F, "notes.txt"}}, 0, "/",
       "notice: `notes.txt` differs in case (r='notes.txt' l='Notes.txt')"},
      {"two clean spellings of a folder are one item: their contents are compared",
       {{"D", DIR, DIR, "d"}, {"D/x", NONE, F}}, 1, "/x", nullptr},
      {"a folder renamed here in case only and changed since is another item: no contents compared",
       {{"D", {2, 0, nullptr, 1}, DIR, "d"}, {"D/x", NONE, F}}, 0, "D/", nullptr},
      {"an excluded folder pair is compared, its contents are not",
       {{"c.tmp", DIR, DIR}, {"c.tmp/in", F, NONE}, {"e.tmp", DIR, F}}, 1, "e.tmp/e.tmp", nullptr},
  };
  set_list(opts.excludepatterns, {"*.tmp"});
  VERBOSE = VERBOSE_STATE;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // The order matters: the run with fix comes last, and its marks are what the check after this
    // loop reads.
    for (int fix : {0, 1}) {
      // Built anew for both runs, so the second one doesn't start from anything the first has
      // left.
      trees(c.pairs);
      const std::string before = dirty();
      int numerr = -1;
      ASSERT_EQ(0, verify(fix, &numerr));
      EXPECT_EQ(c.numerr, numerr);
      if (!fix) {
        EXPECT_EQ(before, dirty());
      }
      if (c.logline) {
        EXPECT_TRUE(logged(c.logline)) << c.logline;
      }
    }
    // With fix: the dirty items afterwards (those dirty before included).
    EXPECT_EQ(c.marked, dirty());
  }
}

// A folder deleted at the service and made again there, both changes not
// taken in yet: the local rows in step below the folder were in step with
// the deleted one, which the walk settles first. Once the deletion is looked
// at, a clean local row left with no remote one is a difference again.
TEST_F(VerifyTest, LeavesANameWhoseDeletionWaitsToTheWalk) {
  const Side F{1, 10, D1, 0}, DIR{2, 0, nullptr, 0};
  const struct {
    const char *what;
    int deletiondirty;
    const char *label;  // of the deleted row
    int numerr;
    const char *marked;
  } cases[] = {
      {"the deletion waits", 1, "P", 0, "/P P new"},
      {"the deletion of another spelling waits", 1, "p", 0, "/P new p"},
      {"the deletion looked at", 0, "P", 2, "f s/P new"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // The remote P is the folder made again, with "new" in it. Locally s, s/g and f have no
    // counterpart there. When the deletion no longer waits, s and f count, giving 2; g below the
    // one-sided s is not counted by itself.
    trees({{"P", DIR, {2, 0, nullptr, 1}}, {"P/s", DIR, NONE}, {"P/s/g", F, NONE}, {"P/f", F, NONE},
           {"P/new", NONE, {1, 10, D2, 1}}});
    // A second remote row beside P, inactive, stands for the deleted folder. Its id is next - 1
    // once the call is done, which the update below relies on.
    remote(next++, 10, 2, c.label, -1);
    run("UPDATE remotepaths SET dirty = ? WHERE id = ?", c.deletiondirty, next - 1);
    int numerr = -1;
    ASSERT_EQ(0, verify(1, &numerr));
    EXPECT_EQ(c.numerr, numerr);
    EXPECT_EQ(c.marked, dirty());
  }
}

// Whoever listens hears each counted difference once, with its whole path
// as it is and what differs.
std::string VERIFY_HEARD;
// Works through a global because the hook is a plain function and gets no context of the test.
void verify_hear(const char *path, const char *what) { VERIFY_HEARD += std::string(what) + ": " + path + "\n"; }

TEST_F(VerifyTest, ReportsEachDifference) {
  const Side F{1, 10, D1, 0}, DIR{2, 0, nullptr, 0};
  // Five of the eight pairs are counted: größe, l, r, t and g. The folder d and the file "same"
  // agree, and "dirty" is a one-sided item with a change still waiting.
  trees({{"d", DIR, DIR}, {"d/größe", F, {1, 11, D1, 0}}, {"d/same", F, F}, {"l", F, NONE}, {"r", NONE, F},
         {"t", F, DIR}, {"g", F, {1, 10, D2, 0}}, {"dirty", {1, 10, D1, 1}, NONE}});
  STATE_VERIFY_REPORT = verify_hear;
  // Both runs share one fixture, which works only in this order: fix 0 marks nothing, while after
  // fix 1 the pairs would be dirty and no longer compared.
  for (int fix : {0, 1}) {
    SCOPED_TRACE(fix);
    VERIFY_HEARD.clear();
    int numerr = -1;
    ASSERT_EQ(0, verify(fix, &numerr));
    EXPECT_EQ(5, numerr);
    // From the greatest name down.
    EXPECT_EQ("differs in type: t\nonly remote: r\nonly local: l\ndiffers in digest: g\n"
              "differs in size: d/größe\n",
              VERIFY_HEARD);
  }
  // The hook is global and would otherwise go on collecting in the tests that follow.
  STATE_VERIFY_REPORT = nullptr;
}

TEST_F(VerifyTest, DepthLimit) {
  std::vector<Pair> pairs;
  std::string path;
  // The labels stay null here and are filled in once all strings exist. A vector moves its strings
  // when it grows, so pointers taken during the filling could dangle.
  for (int k = 0; k < 103; k++) {
    path += std::string(k ? "/" : "") + "d";
    pairs.push_back({nullptr, {2, 0, nullptr, 0}, {2, 0, nullptr, 0}});
  }
  std::vector<std::string> labels;
  path.clear();
  for (int k = 0; k < 103; k++) {
    path += std::string(k ? "/" : "") + "d";
    labels.push_back(path);
  }
  for (int k = 0; k < 103; k++) pairs[k].label = labels[k].c_str();
  // Names are visited from the greatest down, so "only" is counted before the walk enters "d".
  // That is how the count can be 1 although the call fails.
  pairs.push_back({"only", {1, 1, D1, 0}, NONE});
  trees(pairs);
  int numerr = -1;
  EXPECT_EQ(1, verify(0, &numerr));
  EXPECT_EQ(1, numerr);  // the one-sided file at the top, counted before the deep failure
  EXPECT_TRUE(logged("aborting: recursion depth at 101"));
}

TEST_F(VerifyTest, RepairMarksAndPropagates) {
  std::vector<Pair> pairs = {{"a", {2, 0, nullptr, 0}, {2, 0, nullptr, 0}}};
  std::vector<std::string> names;
  for (int k = 0; k < 5; k++) names.push_back("a/f" + std::to_string(k));
  // The names are complete before the first c_str() is taken, so the pointers stay valid.
  for (const std::string &n : names) pairs.push_back({n.c_str(), {1, 10, D1, 0}, {1, 10, D2, 0}});
  trees(pairs);
  int numerr = -1;
  ASSERT_EQ(0, state_repair_anomalies(s, &numerr, mp));
  EXPECT_EQ(0, numerr);
  // Folder a does not differ itself, but is marked on both sides for the files below it. Without
  // that the check that follows would find dirty children under a clean parent.
  EXPECT_EQ("a f0 f1 f2 f3 f4/a f0 f1 f2 f3 f4", dirty());
  EXPECT_EQ(0, state_check_anomalies(s, mp));

  exec("DELETE FROM remotepaths WHERE id = 10");
  numerr = -1;
  // Without the root row the repair fails before it writes a count, hence the untouched -1.
  EXPECT_EQ(1, state_repair_anomalies(s, &numerr, mp));
  EXPECT_EQ(-1, numerr);
}

TEST_F(VerifyTest, CheckFindsCleanFolderOverDirtyFile) {
  trees({{"d", {2, 0, nullptr, 0}, {2, 0, nullptr, 0}}, {"d/f", {1, 1, D1, 0}, {1, 1, D1, 0}}});
  EXPECT_EQ(0, state_check_anomalies(s, mp));
  EXPECT_FALSE(logged("Inconsistency"));
  // The greatest local id is 102, the file d/f. Its parent d has 100, the id expected in the log.
  exec("UPDATE localpaths SET dirty = 1 WHERE id = (SELECT max(id) FROM localpaths)");
  EXPECT_EQ(1, state_check_anomalies(s, mp));
  EXPECT_TRUE(logged("Local Inconsistency: dirty child under clean parent"));
  EXPECT_TRUE(logged("  l.pid: 100"));
  EXPECT_TRUE(logged("oops found inconsistency"));
}

TEST_F(VerifyTest, StartupRepairPass) {
  set_list(opts.excludepatterns, {"*.tmp"});
  set_list(opts.includepatterns, {"keep.tmp"});
  // The first label is just the key within the fixture; the remote row gets the other name, here
  // an "e" followed by a combining accent. The byte 0xff of the next name occurs nowhere in valid
  // UTF-8.
  trees({{"nfd", NONE, {1, 1, D1, 0}, "cafe\xcc\x81"},
         {"notutf8", NONE, {1, 1, D1, 0}, "bad\xff"},
         {"drop.tmp", NONE, {1, 1, D1, 0}},
         {"keep.tmp", NONE, {1, 1, D1, 0}},
         {"sd", {1, 1, D1, 0}, {1, 1, D1, 0}},
         {"noblob", NONE, {1, 1, D1, 0}},
         {"nocache", {1, 1, nullptr, 0}, NONE},
         {"excl", NONE, {2, 0, nullptr, 1}}});
  // Both sides of sd get a wrong short digest, 0 and 5. The pass has to bring back the value of
  // D1, from the blob and the digest cache respectively.
  exec("UPDATE remotepaths SET shortdigest = 0 WHERE labelid = " + std::to_string(util_to_labelid("sd")));
  exec("UPDATE localpaths SET shortdigest = 5 WHERE labelid = " + std::to_string(util_to_labelid("sd")));
  // The remote row still names its blob, but the blob is gone. Its local counterpart is "nocache",
  // a file without a digest and so without a cache row.
  exec("DELETE FROM blobs WHERE blobid = (SELECT blobid FROM remotepaths WHERE labelid = " +
       std::to_string(util_to_labelid("noblob")) + ")");
  exec("UPDATE remotepaths SET excluded = 2 WHERE labelid = " + std::to_string(util_to_labelid("excl")));
  // A row to begin with, so that the empty table at the end shows that the pass cleared it.
  exec("INSERT INTO pathstate DEFAULT VALUES");
  ASSERT_EQ(0, state_rebuild_pathstate(s, mp));
  const auto has = [&](const char *table, const char *name) {
    return query(std::string("SELECT count(*) FROM ") + table + " WHERE labelid = " +
                 std::to_string(util_to_labelid(name))) == "1";
  };
  // A name in another normal form stays (the walk lists it); one that is
  // not UTF-8 goes.
  EXPECT_TRUE(has("remotepaths", "cafe\xcc\x81"));
  EXPECT_FALSE(has("remotepaths", "bad\xff"));
  EXPECT_TRUE(logged("has a name that is not UTF-8 `bad\xff` (purging it)"));
  EXPECT_FALSE(has("remotepaths", "drop.tmp"));
  EXPECT_TRUE(logged("has illegal name `drop.tmp` (purging it)"));
  // Matches both lists: the include pattern wins over "*.tmp".
  EXPECT_TRUE(has("remotepaths", "keep.tmp"));
  EXPECT_FALSE(has("remotepaths", "noblob"));
  EXPECT_FALSE(has("localpaths", "nocache"));
  const std::string sd = std::to_string(util_to_shortdigest(D1));
  EXPECT_EQ(sd, query("SELECT shortdigest FROM remotepaths WHERE labelid = " + std::to_string(util_to_labelid("sd"))));
  EXPECT_EQ(sd, query("SELECT shortdigest FROM localpaths WHERE labelid = " + std::to_string(util_to_labelid("sd"))));
  EXPECT_EQ("0", query("SELECT dirty FROM remotepaths WHERE labelid = " + std::to_string(util_to_labelid("excl"))));
  EXPECT_EQ("0", query("SELECT count(*) FROM pathstate"));
}

TEST_F(VerifyTest, StartupRepairRemovesRowsBelowAFolderRowThatIsGone) {
  // What an older version left after a folder rename: "fold" (its row gone)
  // still holds in.txt and sub/deep.txt; "keep" and its file are sound.
  trees({{"fold", {2, 0, nullptr, 0}, {2, 0, nullptr, 0}},
         {"fold/in.txt", {1, 1, D1, 0}, NONE},
         {"fold/sub", {2, 0, nullptr, 0}, NONE},
         {"fold/sub/deep.txt", {1, 1, D2, 0}, NONE},
         {"keep", {2, 0, nullptr, 0}, {2, 0, nullptr, 0}},
         {"keep/k.txt", {1, 1, D1, 0}, {1, 1, D1, 0}}});
  // Read before the deletion, while the row can still be found by its label.
  const std::string fold = ids("localpaths", "labelid = " + std::to_string(util_to_labelid("fold")));
  exec("DELETE FROM localpaths WHERE id = " + fold);
  ASSERT_EQ(0, state_rebuild_pathstate(s, mp));
  const auto names = [&] {
    return query("SELECT group_concat(label, ' ') FROM (SELECT label FROM localpaths JOIN labels USING (labelid) "
                 "WHERE id > 0 ORDER BY label)");
  };
  EXPECT_EQ("k.txt keep", names());
  // The three are in.txt, sub and deep.txt. The row of sub, the parent of deep.txt, was still
  // there, so the removal has to reach further down than the direct children.
  EXPECT_TRUE(logged("3 local rows below a folder row that is gone removed"));
  // A second start finds nothing more to remove.
  log_rotate();
  // The log was rotated first, because the message of the first run would otherwise still be
  // found.
  ASSERT_EQ(0, state_rebuild_pathstate(s, mp));
  EXPECT_EQ("k.txt keep", names());
  EXPECT_FALSE(logged("below a folder row that is gone"));
}

}  // namespace
