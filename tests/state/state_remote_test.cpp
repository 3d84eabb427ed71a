// Remote tree records through the state handle: history pages stored with
// their rules (items renamed or moved in place, sticky dirty flag, refused
// names), the
// single-record lookups, blob types, dirty flag and removal, and the paths of
// records named by path CRC.
#include <apr_strings.h>
#include <apr_tables.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/util_digest.h"
#include "testlog.h"
#include "state/state_seen.h"
#include "statehandle.h"

namespace {

const char *const DIGEST40 = "0123456789abcdef0123456789abcdef01234567";

class RemoteTest : public StateHandleTest {
 protected:
  RemoteTest() : StateHandleTest("zelvo-remotetest") {}
  void SetUp() override {
    StateHandleTest::SetUp();
    opts.websyncid = 2;
    opts.rootsyncid = 1;
    // Closed after every operation, so this test's own connection reads
    // what each operation committed.
    create(-1);
    // The provisioning records: sync root 1 and web root 2.
    ASSERT_EQ(0, put({rec(1, 0, "", 2, 0, 0, SI_SYNCTYPE_ROOTSYNC), rec(2, 0, "web", 2, 0, 0, SI_SYNCTYPE_WEBSYNC)}));
    // Blobs of the pages: a full digest, a short one, and a pending one.
    exec("INSERT INTO blobs (blobid, cachekey, datakey, digest, shortdigest, shareid, shareseq, pending, blobsize) "
         "VALUES (501, 'c1', 'k1', '" + std::string(DIGEST40) + "', 0, 0, 0, 0, 10),"
         "       (503, 'c3', 'k3', 'abc', 0, 0, 0, 0, 10),"
         "       (509, 'c9', 'k9', 'ffffffffffffffffff', 0, 0, 0, 1, 10)");
  }

 public:  // the case table's page builders call rec()
  // A record as the history paging builds it from one history entry: every
  // field the writer reads is set.
  state_info_t *rec(int64_t id, int64_t pid, const char *label, int32_t filetype, int64_t blobid, int64_t dirty = 0,
                    int64_t synctype = 0, int64_t histid = 0, int64_t active = 1) {
    state_info_t *i = static_cast<state_info_t *>(apr_pcalloc(mp, sizeof(state_info_t)));
    SI_SET(i, id, id);
    SI_SET(i, pid, pid);
    SI_SET(i, label, apr_pstrdup(mp, label));
    SI_SET(i, labelid, util_to_labelid(label));
    SI_SET(i, filetype, filetype);
    SI_SET(i, blobid, blobid);
    SI_SET(i, size, filetype == 1 ? 1000 + id : 0);
    SI_SET(i, mtime, 1700000000000000 + id);
    SI_SET(i, perms, 0644);
    SI_SET(i, active, active);
    SI_SET(i, servtime, 1700000000 + histid);
    SI_SET(i, synctype, synctype);
    SI_SET(i, blobtype, filetype == 1 ? SI_BTYPE_FILE : 0);
    SI_SET(i, dirty, dirty);
    SI_SET(i, eventdeviceid, 3);
    SI_SET(i, histid, histid);
    return i;
  }
  int put(std::vector<state_info_t *> page) {
    apr_array_header_t *l = apr_array_make(mp, 1, sizeof(state_info_t *));
    for (state_info_t *i : page) APR_ARRAY_PUSH(l, state_info_t *) = i;
    return state_replace_remote(s, l, mp);
  }
  // A history page: folders Docs and Docs/Sub, files a.txt (full digest),
  // b.txt (blob not stored yet) and Sub/c.txt (short digest).
  std::vector<state_info_t *> page(int64_t histid = 10) {
    return {rec(100, 1, "Docs", 2, 0, 1, 0, histid),      rec(101, 100, "a.txt", 1, 501, 1, 0, histid),
            rec(102, 100, "b.txt", 1, 502, 1, 0, histid), rec(103, 100, "Sub", 2, 0, 1, 0, histid),
            rec(104, 103, "c.txt", 1, 503, 0, 0, histid)};
  }
  std::string row(int64_t id, const char *cols = "*") {
    return table("SELECT " + std::string(cols) + " FROM remotepaths WHERE id = " + std::to_string(id));
  }
};

// ---- pages ----

TEST_F(RemoteTest, PageStoredTwiceIsTheSameAndShortDigestsComeFromTheBlobs) {
  std::vector<state_info_t *> first = page();
  ASSERT_EQ(0, put(first));
  std::string once = table("SELECT * FROM remotepaths ORDER BY id");
  ASSERT_EQ(0, put(page()));
  EXPECT_EQ(once, table("SELECT * FROM remotepaths ORDER BY id"));
  EXPECT_EQ("Docs:1 Sub:1 a.txt:1 b.txt:1 c.txt:1",
            table("SELECT label, COUNT(*) FROM labels WHERE label IN ('Docs','a.txt','b.txt','Sub','c.txt') "
                  "GROUP BY label ORDER BY label"));

  // 15 hex digits of the 40: the 16th and later do not count.
  EXPECT_EQ(std::to_string(0x0123456789abcdeLL), row(101, "shortdigest"));
  EXPECT_EQ("0", row(100, "shortdigest"));  // folder
  EXPECT_EQ("0", row(102, "shortdigest"));  // blob not stored
  EXPECT_EQ("0", row(104, "shortdigest"));  // digest shorter than 16
  // The caller's records carry what was stored.
  EXPECT_TRUE(SI_VALID(first[1], shortdigest));
  EXPECT_EQ(0x0123456789abcdeLL, first[1]->shortdigest);
  EXPECT_EQ(0, first[0]->shortdigest);
}

TEST_F(RemoteTest, RewriteResetsDerivedColumnsAndKeepsSharesLinksAndChildren) {
  ASSERT_EQ(0, put(page()));
  exec("UPDATE remotepaths SET pathcrc = 77, excluded = 1, pausedcount = 4, pauseduntil = 99 WHERE id = 100");
  exec("INSERT INTO shares (id, shareid, sharetype) VALUES (100, 9, 32)");
  exec("INSERT INTO publinks (id, password, cachekey, linkfeatures) VALUES (100, 'pw', 'ck', 1)");
  ASSERT_EQ(0, put({rec(100, 1, "Docs", 2, 0, 0, 0, 11)}));
  EXPECT_EQ("NULL:0:0:0:11", row(100, "pathcrc, excluded, pausedcount, pauseduntil, histid"));
  EXPECT_EQ("100:9:32", table("SELECT * FROM shares"));
  EXPECT_EQ("100:pw:ck:1", table("SELECT * FROM publinks"));
  EXPECT_EQ("101 102 103", table("SELECT id FROM remotepaths WHERE pid = 100 ORDER BY id"));
}

TEST_F(RemoteTest, SchemaLetsNoDeleteOfARemoteRowReachOtherRows) {
  // The rewrite deletes and re-inserts the row: an ON DELETE action or a
  // trigger on remotepaths would take its shares, links or children with it.
  EXPECT_EQ("", table("SELECT name FROM sqlite_master WHERE type = 'trigger' AND tbl_name = 'remotepaths'"));
  EXPECT_EQ("", table("SELECT m.name, f.\"table\", f.on_delete FROM sqlite_master AS m, "
                      "pragma_foreign_key_list(m.name) AS f WHERE m.type = 'table'"));
}

TEST_F(RemoteTest, EmptyPageWritesNothing) {
  std::string before = table("SELECT * FROM remotepaths ORDER BY id");
  EXPECT_EQ(0, put({}));
  EXPECT_EQ(before, table("SELECT * FROM remotepaths ORDER BY id"));
}

// ---- refusals ----

TEST_F(RemoteTest, RefusedRecordsAsATable) {
  struct Case {
    const char *what;
    std::vector<state_info_t *> (*page)(RemoteTest *t);
    int result;
    const char *logged;
    const char *ids;  // which of 200..202 are stored afterwards
  };
  static const Case cases[] = {
      {"new name of the web root",
       [](RemoteTest *t) {
         return std::vector<state_info_t *>{t->rec(2, 0, "Web2", 2, 0, 0, SI_SYNCTYPE_WEBSYNC, 999),
                                            t->rec(200, 1, "x", 2, 0)};
       },
       0, "change of label for websyncid 2 (`web`=>`Web2`), skipping it", "200"},
      {"empty name", [](RemoteTest *t) { return std::vector<state_info_t *>{t->rec(200, 1, "x", 2, 0), t->rec(201, 7, "", 1, 501), t->rec(202, 7, "z", 1, 501)}; },
       0, "refusing remote entry 201 with name ``", "200 202"},
      {"dot", [](RemoteTest *t) { return std::vector<state_info_t *>{t->rec(200, 1, "x", 2, 0), t->rec(201, 7, ".", 2, 0), t->rec(202, 7, "z", 1, 501)}; },
       0, "refusing remote entry 201 with name `.`", "200 202"},
      {"dot dot", [](RemoteTest *t) { return std::vector<state_info_t *>{t->rec(200, 1, "x", 2, 0), t->rec(201, 7, "..", 2, 0), t->rec(202, 7, "z", 1, 501)}; },
       0, "refusing remote entry 201 with name `..`", "200 202"},
      {"slash", [](RemoteTest *t) { return std::vector<state_info_t *>{t->rec(200, 1, "x", 2, 0), t->rec(201, 7, "x/y", 1, 501), t->rec(202, 7, "z", 1, 501)}; },
       0, "refusing remote entry 201 with name `x/y`", "200 202"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    exec("DELETE FROM remotepaths WHERE id >= 7");
    ASSERT_EQ(0, put({rec(7, 1, "seven", 2, 0), rec(42, 7, "old", 2, 0), rec(5000000000LL, 1, "big", 2, 0)}));
    std::string webrow = row(2);
    LogMark mark;
    EXPECT_EQ(c.result, put(c.page(this)));
    EXPECT_TRUE(mark.has(c.logged)) << mark.since();
    EXPECT_EQ(c.ids, table("SELECT id FROM remotepaths WHERE id BETWEEN 200 AND 202 ORDER BY id"));
    // Nothing is written for the refused record itself.
    EXPECT_EQ("7:1:seven 42:7:old 5000000000:1:big",
              table("SELECT id, pid, label FROM remotepaths JOIN labels USING (labelid) WHERE id IN (7, 42, 5000000000) "
                    "ORDER BY id"));
    EXPECT_EQ(webrow, row(2));  // histid and servtime included
  }
  // A refused name never reaches the labels either.
  EXPECT_EQ("", table("SELECT label FROM labels WHERE label IN ('.', '..', 'x/y', 'Web2')"));
}

// ---- items renamed or moved in place ----

// A stored id with a new name or parent was renamed or moved at the service
// keeping its id: stored at its new place, looked at there with every live
// row below it, whose derived columns go back to their defaults; its old
// place keeps a deleted row under the negated id with the old version's
// history id, so that the walk takes the change as a rename.
TEST_F(RemoteTest, ItemRenamedOrMovedInPlaceMovesAndLeavesItsOldPlaceDeleted) {
  struct Case {
    const char *what;
    int64_t id, pid;
    const char *label;
    int32_t filetype;
    int64_t blobid, dirty;
    const char *logged;
    std::string gone;   // the deleted row of the old place: pid, label, kind, blob, short digest
    std::string below;  // id, path CRC, dirty, exclusion mark and pauses of rows 43..46
  };
  const std::string sd = std::to_string(0x0123456789abcdeLL);
  const std::string before = "43:11:0:1:5 44:12:0:1:5 45:13:0:-2:0 46:14:1:1:5";
  // Rows in step here keep saying so (5), a row not looked at yet stays 1.
  const std::string afresh = "43:NULL:5:0:0 44:NULL:0:0:0 45:NULL:5:0:0 46:NULL:1:0:0";
  const Case cases[] = {
      {"a folder renamed", 42, 7, "new", 2, 0, 1, "remote 42 moved in place (`old` in 7 => `new` in 7)",
       "7:old:2:0:0", afresh},
      {"a folder moved", 42, 8, "old", 2, 0, 1, "remote 42 moved in place (`old` in 7 => `old` in 8)",
       "7:old:2:0:0", afresh},
      {"a folder renamed by this device's own change", 42, 7, "new", 2, 0, 0, "moved in place", "7:old:2:0:0",
       afresh},
      {"a file renamed", 43, 42, "b.txt", 1, 501, 1, "remote 43 moved in place (`a.txt` in 42 => `b.txt` in 42)",
       "42:a.txt:1:501:" + sd, "43:NULL:5:0:0" + before.substr(before.find(' '))},
      {"an id beyond 32 bits", 5000000000LL, 7, "renamed", 2, 0, 1,
       "remote 5000000000 moved in place (`big` in 1 => `renamed` in 7)", "1:big:2:0:0", before},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    exec("DELETE FROM remotepaths WHERE id >= 7 OR id < 0");
    ASSERT_EQ(0, put({rec(7, 1, "seven", 2, 0), rec(8, 1, "eight", 2, 0), rec(42, 7, "old", 2, 0, 0, 0, 5),
                      rec(43, 42, "a.txt", 1, 501, 0, 0, 5), rec(44, 42, "gone.txt", 1, 501, 0, 0, 5, -1),
                      rec(45, 42, "deep", 2, 0, 0, 0, 5), rec(46, 45, "c.txt", 1, 501, 1, 0, 5),
                      rec(5000000000LL, 1, "big", 2, 0, 0, 0, 5)}));
    exec("UPDATE remotepaths SET pathcrc = id - 32, excluded = 1, pausedcount = 5, pauseduntil = 99 WHERE pid >= 42");
    exec("UPDATE remotepaths SET excluded = -2, pausedcount = 0 WHERE id = 45");
    LogMark mark;
    ASSERT_EQ(0, put({rec(200, 1, "x", 2, 0), rec(c.id, c.pid, c.label, c.filetype, c.blobid, c.dirty, 0, 9),
                      rec(201, 1, "y", 2, 0)}));
    EXPECT_TRUE(mark.has(c.logged)) << mark.since();
    EXPECT_EQ(std::to_string(c.pid) + ":" + c.label + ":5:9:NULL",
              table("SELECT pid, label, dirty, histid, pathcrc FROM remotepaths JOIN labels USING (labelid) "
                    "WHERE id = " + std::to_string(c.id)));
    EXPECT_EQ(c.gone + ":-1:1:5",
              table("SELECT pid, label, filetype, blobid, shortdigest, active, dirty, histid FROM remotepaths "
                    "JOIN labels USING (labelid) WHERE id = " + std::to_string(-c.id)));
    EXPECT_EQ(c.below, table("SELECT id, pathcrc, dirty, excluded, pausedcount FROM remotepaths "
                             "WHERE id BETWEEN 43 AND 46 ORDER BY id"));
    EXPECT_EQ("200 201", table("SELECT id FROM remotepaths WHERE id BETWEEN 200 AND 202 ORDER BY id"));
    EXPECT_FALSE(mark.has("unexpected")) << mark.since();
  }
}

// The old place keeps the first deleted row until the walk has looked at it
// (made it clean); a deleted item with a new name leaves no place behind.
TEST_F(RemoteTest, OldPlaceKeepsTheDeletedRowNotLookedAtYet) {
  ASSERT_EQ(0, put({rec(7, 1, "seven", 2, 0), rec(42, 7, "old", 2, 0, 0, 0, 5)}));
  ASSERT_EQ(0, put({rec(42, 7, "second", 2, 0, 1, 0, 6)}));
  LogMark mark;
  ASSERT_EQ(0, put({rec(42, 7, "third", 2, 0, 1, 0, 7)}));
  EXPECT_TRUE(mark.has("remote 42: the deleted row of an earlier place is not looked at yet; `second` gets none"))
      << mark.since();
  const std::string gone = "SELECT label, histid FROM remotepaths JOIN labels USING (labelid) WHERE id = -42";
  EXPECT_EQ("old:5", table(gone));
  exec("UPDATE remotepaths SET dirty = 0 WHERE id = -42");
  ASSERT_EQ(0, put({rec(42, 1, "fourth", 2, 0, 1, 0, 8)}));
  EXPECT_EQ("third:7", table(gone));
  EXPECT_EQ("1:fourth", table("SELECT pid, label FROM remotepaths JOIN labels USING (labelid) WHERE id = 42"));

  exec("DELETE FROM remotepaths WHERE id = -42");
  ASSERT_EQ(0, put({rec(42, 1, "fourth", 2, 0, 1, 0, 9, -1)}));
  ASSERT_EQ(0, put({rec(42, 1, "fifth", 2, 0, 1, 0, 10, -1)}));
  EXPECT_EQ("", table(gone));
}

// This device's own change coming back (stored clean) below a folder moved
// in place: its local copy lies at the old place until the walk has looked
// at it, so the row is stored dirty until then.
TEST_F(RemoteTest, OwnChangeBelowAFolderMovedInPlaceIsDirtyUntilTheOldPlaceIsLookedAt) {
  ASSERT_EQ(0, put({rec(7, 1, "seven", 2, 0), rec(42, 7, "old", 2, 0), rec(43, 42, "sub", 2, 0)}));
  ASSERT_EQ(0, put({rec(500, 43, "own.txt", 1, 501, 0)}));
  EXPECT_EQ("0", row(500, "dirty"));
  ASSERT_EQ(0, put({rec(42, 7, "new", 2, 0, 1)}));
  ASSERT_EQ(0, put({rec(501, 43, "own2.txt", 1, 501, 0), rec(502, 7, "beside.txt", 1, 501, 0)}));
  EXPECT_EQ("1 0", row(501, "dirty") + " " + row(502, "dirty"));
  exec("UPDATE remotepaths SET dirty = 0 WHERE id = -42");
  ASSERT_EQ(0, put({rec(503, 43, "own3.txt", 1, 501, 0)}));
  EXPECT_EQ("0", row(503, "dirty"));
}

// ---- the dirty flag ----

TEST_F(RemoteTest, DirtyIsStickyAndShareRootsAreStoredDirty) {
  ASSERT_EQ(0, put({rec(300, 1, "d", 2, 0, 1), rec(301, 1, "c", 2, 0, 0)}));
  VERBOSE = VERBOSE_STATE;
  LogMark verbose;
  std::vector<state_info_t *> again = {rec(300, 1, "d", 2, 0, 0), rec(301, 1, "c", 2, 0, 0)};
  ASSERT_EQ(0, put(again));
  EXPECT_TRUE(verbose.has("Once dirty in db, remains dirty"));
  EXPECT_TRUE(verbose.has("Syncid 300 (eventdeviceid 3) is marked as 1."));
  EXPECT_EQ("1", row(300, "dirty"));
  EXPECT_EQ("0", row(301, "dirty"));
  EXPECT_EQ(1, again[0]->dirty);  // the caller's record says what was stored
  VERBOSE = 0;
  LogMark quiet;
  ASSERT_EQ(0, put({rec(300, 1, "d", 2, 0, 0)}));
  EXPECT_FALSE(quiet.has("remains dirty"));
  EXPECT_EQ("1", row(300, "dirty"));

  // Bits 0x80 and 0x10 mark a share root; the two roots have 0x80 alone.
  ASSERT_EQ(0, put({rec(302, 1, "shared", 2, 0, 0, 0x90), rec(303, 1, "shared2", 2, 0, 0, 0x92),
                    rec(1, 0, "", 2, 0, 0, SI_SYNCTYPE_ROOTSYNC), rec(2, 0, "web", 2, 0, 0, SI_SYNCTYPE_WEBSYNC),
                    rec(304, 1, "plain", 2, 0, 0, 0x10)}));
  EXPECT_EQ("1 1 0 0 0", row(302, "dirty") + " " + row(303, "dirty") + " " + row(1, "dirty") + " " +
                           row(2, "dirty") + " " + row(304, "dirty"));
}

TEST_F(RemoteTest, RowHiddenByAPendingBlobCountsAsNew) {
  ASSERT_EQ(0, put({rec(400, 1, "f", 1, 509, 1)}));
  EXPECT_EQ("1", row(400, "dirty"));
  // Another name, another parent and a clean record: no checks apply and the
  // stored dirty flag is not carried over.
  LogMark mark;
  ASSERT_EQ(0, put({rec(400, 2, "g", 1, 509, 0)}));
  EXPECT_FALSE(mark.has("unexpected"));
  EXPECT_EQ("2:g:0", table("SELECT pid, label, dirty FROM remotepaths JOIN labels USING (labelid) WHERE id = 400"));
}

// Another device's version (or deletion) stored over a version the local file
// holds (this device's own, or one it took in): the verdict of the seen rule
// goes on the local row. A new version is marked overtaken (kept) unless it
// was written after the held one could be taken in (by a clock no later than
// its own landing) or landed later than a put can travel; a deletion is
// marked overtaken when it landed less than STATE_SEEN_TAKE_IN after the held
// version. Marked as seen replaced (goes without a copy) when it was seen and
// the local row was dirty; left alone when it came from the held version's
// own device or this one, or while the local file holds other content.
TEST_F(RemoteTest, VersionReplacedMarksTheLocalFileThatHoldsIt) {
  const int64_t own = 7, other = 8, third = 9, SERVED = 1800000000000000, SEC = 1000000;
  const int64_t DAY = 86400 * SEC;
  const std::string OTHER40 = "fedcba9876543210fedcba9876543210fedcba98";
  const int O = STATE_DIRTY_OVERTAKEN, H = STATE_DIRTY_SEEN_REPLACED;
  opts.deviceid = own;
  exec("INSERT INTO blobs (blobid, cachekey, datakey, digest, shortdigest, shareid, shareseq, pending, blobsize) "
       "VALUES (505, 'c5', 'k5', '" + OTHER40 + "', 0, 0, 0, 0, 10)");
  struct {
    const char *what;
    int64_t olddevice, newdevice;
    int64_t written, landed;  // the new version's times, after the held one landed (us)
    int64_t newdirty, newactive, newblob;
    int ldirty;
    bool lholdsours;
    int want;  // the local row's dirty mark afterwards
  } cases[] = {
      {"written before ours reached the service", own, other, -5 * SEC, 3 * SEC, 1, 1, 505, 0, true, O},
      {"our own round trip still open", own, other, -5 * SEC, 3 * SEC, 1, 1, 505, 1, true, O},
      {"written half a second after ours landed", own, other, SEC / 2, 3 * SEC, 1, 1, 505, 0, true, O},
      {"landed half a second after ours, its clock ahead", own, other, 3600 * SEC, SEC / 2, 1, 1, 505, 0, true, O},
      {"written and landed a second or more after ours", own, other, SEC, 2 * SEC, 1, 1, 505, 0, true, 0},
      {"the same over a file placed here, not yet in step", third, other, SEC, 2 * SEC, 1, 1, 505, 1, true, H},
      {"a date kept from long ago", own, other, -DAY, 3 * SEC, 1, 1, 505, 0, true, O},
      {"a date kept from long ago, landing at once", own, other, -DAY, SEC / 2, 1, 1, 505, 0, true, O},
      {"a date kept from long ago, landing later than a put travels", own, other, -DAY, STATE_SEEN_PUT_TRAVEL, 1, 1,
       505, 0, true, 0},
      {"an edit made offline an hour before, its put slow", own, other, -3600 * SEC, 3 * SEC, 1, 1, 505, 0, true, O},
      {"a fresh write by a clock a minute ahead", own, other, 63 * SEC, 3 * SEC, 1, 1, 505, 0, true, O},
      {"a version taken in, a third device writing before it landed", third, other, -5 * SEC, 3 * SEC, 1, 1, 505, 0,
       true, O},
      {"a version taken in, a later edit over it", third, other, 5 * SEC, 10 * SEC, 1, 1, 505, 0, true, 0},
      {"a version taken in, its own device writing again", other, other, -5 * SEC, 3 * SEC, 1, 1, 505, 0, true, 0},
      {"a version taken in, this device writing over it", other, own, -5 * SEC, 3 * SEC, 1, 1, 505, 0, true, 0},
      {"the new version is our own", own, own, -5 * SEC, 3 * SEC, 1, 1, 505, 0, true, 0},
      {"our own change coming back", own, other, -5 * SEC, 3 * SEC, 0, 1, 505, 0, true, 0},
      {"the local file changed since", own, other, -5 * SEC, 3 * SEC, 1, 1, 505, 1, false, 1},
      {"the same content", own, other, -5 * SEC, 3 * SEC, 1, 1, 501, 0, true, 0},
      {"a deletion soon after ours landed", own, other, 0, SEC / 2, 1, -1, 505, 0, true, O},
      {"a deletion later", own, other, 0, 5 * SEC, 1, -1, 505, 0, true, 0},
      {"a deletion later, of a file placed here not yet in step", third, other, 0, 5 * SEC, 1, -1, 505, 1, true, H},
  };
  int64_t id = 600;
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    id++;
    state_info_t *ours = rec(id, 1, "note.txt", 1, 501, 0);
    SI_SET(ours, eventdeviceid, c.olddevice);
    SI_SET(ours, servtime, SERVED);
    ASSERT_EQ(0, put({ours}));
    const int64_t crc = id * 1000 + 7;
    exec("UPDATE remotepaths SET pathcrc = " + std::to_string(crc) + " WHERE id = " + std::to_string(id));
    const std::string sd = c.lholdsours ? row(id, "shortdigest") : "12345";
    exec("INSERT INTO localpaths (pid, filetype, labelid, pathcrc, dirty, shortdigest) VALUES (0, 1, " +
         std::to_string(id) + ", " + std::to_string(crc) + ", " + std::to_string(c.ldirty) + ", " + sd + ")");
    state_info_t *theirs = rec(id, 1, "note.txt", 1, c.newblob, c.newdirty, 0, 0, c.newactive);
    SI_SET(theirs, eventdeviceid, c.newdevice);
    SI_SET(theirs, mtime, SERVED + c.written);
    SI_SET(theirs, servtime, SERVED + c.landed);
    ASSERT_EQ(0, put({theirs}));
    EXPECT_EQ(std::to_string(c.want), table("SELECT dirty FROM localpaths WHERE pathcrc = " + std::to_string(crc)));
  }
}

// A name renamed here in case only keeps the old spelling's row, a deletion,
// until the rename is sent; the path CRC is blind to case. A version
// replaced under the old spelling is held by the file of the new one: the
// verdict goes on its row.
TEST_F(RemoteTest, VersionReplacedUnderTheOldSpellingMarksTheFileOfTheNewOne) {
  const int64_t own = 7, other = 8, third = 9, SERVED = 1800000000000000, SEC = 1000000, crc = 700007;
  opts.deviceid = own;
  exec("INSERT INTO blobs (blobid, cachekey, datakey, digest, shortdigest, shareid, shareseq, pending, blobsize) "
       "VALUES (505, 'c5', 'k5', 'fedcba9876543210fedcba9876543210fedcba98', 0, 0, 0, 0, 10)");
  state_info_t *held = rec(700, 1, "note.txt", 1, 501, 0);
  SI_SET(held, eventdeviceid, third);
  SI_SET(held, servtime, SERVED);
  ASSERT_EQ(0, put({held}));
  exec("UPDATE remotepaths SET pathcrc = " + std::to_string(crc) + " WHERE id = 700");
  exec("INSERT INTO localpaths (id, pid, filetype, labelid, pathcrc, dirty, shortdigest) VALUES (70, 0, 99, 700, " +
       std::to_string(crc) + ", 0, 0), (71, 0, 1, 701, " + std::to_string(crc) + ", 1, " + row(700, "shortdigest") +
       ")");
  state_info_t *later = rec(700, 1, "note.txt", 1, 505, 1);
  SI_SET(later, eventdeviceid, other);
  SI_SET(later, mtime, SERVED + SEC);
  SI_SET(later, servtime, SERVED + 2 * SEC);
  ASSERT_EQ(0, put({later}));
  EXPECT_EQ("70:0 71:" + std::to_string(STATE_DIRTY_SEEN_REPLACED), table("SELECT id, dirty FROM localpaths WHERE pathcrc = " +
                                                                  std::to_string(crc) + " ORDER BY id"));
}

// Another device's deletion of a folder this device holds: the local folder
// is marked to stay when the folder had landed too short a time before (its
// deleter cannot have seen it); otherwise, and for this device's own
// deletions, it goes as usual.
TEST_F(RemoteTest, FolderDeletedSoonAfterItLandedKeepsTheLocalFolder) {
  const int64_t own = 7, other = 8, third = 9, SERVED = 1800000000000000, SEC = 1000000;
  opts.deviceid = own;
  struct {
    const char *what;
    int64_t deleter, after;
    int want;
  } cases[] = {
      {"deleted half a second after it landed", other, SEC / 2, STATE_DIRTY_OVERTAKEN},
      {"deleted seconds after it landed", other, 5 * SEC, 0},
      {"deleted here", own, SEC / 2, 0},
  };
  int64_t id = 650;
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    id++;
    state_info_t *made = rec(id, 1, "box", 2, 0, 0);
    SI_SET(made, eventdeviceid, third);
    SI_SET(made, servtime, SERVED);
    ASSERT_EQ(0, put({made}));
    const int64_t crc = id * 1000 + 9;
    exec("UPDATE remotepaths SET pathcrc = " + std::to_string(crc) + " WHERE id = " + std::to_string(id));
    exec("INSERT INTO localpaths (pid, filetype, labelid, pathcrc, dirty) VALUES (0, 2, " + std::to_string(id) + ", " +
         std::to_string(crc) + ", 0)");
    state_info_t *gone = rec(id, 1, "box", 2, 0, c.deleter == own ? 0 : 1, 0, 0, -1);
    SI_SET(gone, eventdeviceid, c.deleter);
    SI_SET(gone, servtime, SERVED + c.after);
    ASSERT_EQ(0, put({gone}));
    EXPECT_EQ(std::to_string(c.want), table("SELECT dirty FROM localpaths WHERE pathcrc = " + std::to_string(crc)));
  }
}

// Another device's deletion of a file (or folder) in step here, at a path
// this device has vacated (moved its item away, the move not sent yet): the
// one copy here of that name and content (for a folder, holding nothing
// else) that the service does not hold yet is marked held, so that it goes
// instead of up, when the deleting device had seen what it deleted. Where
// the file holds a change made here since instead, it is marked as left
// behind: kept, and free to follow the version where its deleter moved it.
TEST_F(RemoteTest, DeletionOfAnItemMovedAwayHereMarksItsCopyOrTheChangeLeftBehind) {
  const int64_t own = 7, other = 8, third = 9, SERVED = 1800000000000000, SEC = 1000000;
  const int H = STATE_DIRTY_SEEN_REPLACED, L = STATE_DIRTY_LEFT_BEHIND;
  opts.deviceid = own;
  enum Here { VACATED, CHANGED, UNCHANGED };
  struct {
    const char *what;
    bool folder;
    Here here;          // the local row at the deleted path
    int copies;         // moved copies here (files of its content, or folders holding only held files)
    bool copysent;      // the service holds the first copy at its path
    bool copyelse;      // the folder copy holds a file of another content too
    int64_t after;      // the deletion landed this long after the deleted version
    int want, wanthere;  // the first copy's mark and the local row's at the path, afterwards
  } cases[] = {
      {"moved away here, deleted there having seen it", false, VACATED, 1, false, false, 5 * SEC, H, 0},
      {"deleted there half a second after it landed", false, VACATED, 1, false, false, SEC / 2, 1, 0},
      {"two copies of it here", false, VACATED, 2, false, false, 5 * SEC, 1, 0},
      {"the copy already at the service", false, VACATED, 1, true, false, 5 * SEC, 1, 0},
      {"not moved away: a change made here on it", false, CHANGED, 1, false, false, 5 * SEC, 1, L},
      {"not moved away: a change made here, deleted unseen", false, CHANGED, 1, false, false, SEC / 2, 1, 1},
      {"not moved away, unchanged", false, UNCHANGED, 1, false, false, 5 * SEC, 1, 0},
      {"a folder moved away here holding only what its deletion took", true, VACATED, 1, false, false, 5 * SEC, H,
       0},
      {"a folder moved away here holding something else too", true, VACATED, 1, false, true, 5 * SEC, 1, 0},
  };
  auto label = [&](const std::string &name) {
    exec("INSERT OR IGNORE INTO labels (labelid, label) VALUES (" + std::to_string(util_to_labelid(name.c_str())) +
         ", '" + name + "')");
    return std::to_string(util_to_labelid(name.c_str()));
  };
  auto local = [&](int64_t id, int64_t pid, const std::string &name, int type, int64_t crc, int dirty,
                   const std::string &sd) {
    exec("INSERT INTO localpaths (id, pid, filetype, labelid, pathcrc, dirty, shortdigest) VALUES (" +
         std::to_string(id) + ", " + std::to_string(pid) + ", " + std::to_string(type) + ", " + label(name) + ", " +
         std::to_string(crc) + ", " + std::to_string(dirty) + ", " + sd + ")");
  };
  int64_t k = 0;
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    k++;
    // At the service: d<k>/f.txt (d<k>/sub<k> holding it, for a folder), in
    // step here.
    const std::string d = "d" + std::to_string(k), sub = "sub" + std::to_string(k), f = "f.txt";
    const int64_t D = 800 + 10 * k, S = D + 1, F = D + 2, crc = F * 1000;
    state_info_t *file = rec(F, c.folder ? S : D, f.c_str(), 1, 501, 0);
    state_info_t *box = rec(S, D, sub.c_str(), 2, 0, 0);
    for (state_info_t *i : {file, box}) {
      SI_SET(i, eventdeviceid, third);
      SI_SET(i, servtime, SERVED);
    }
    ASSERT_EQ(0, put({rec(D, 1, d.c_str(), 2, 0, 0), box, file}));
    const int64_t gone = c.folder ? S : F;
    exec("UPDATE remotepaths SET pathcrc = " + std::to_string(crc) + " WHERE id = " + std::to_string(gone));
    const std::string sd = row(F, "shortdigest");
    // Here: d<k> (vacated or not), and the copies moved away, e<k>/...
    const int64_t l = 10000 * k;
    local(l, 0, d, c.here == VACATED ? 99 : 2, l, 1, "0");
    const int64_t at = c.folder ? l + 1 : l;
    if (c.folder) local(at, l, sub, c.here == VACATED ? 99 : 2, crc, 0, "0");
    if (!c.folder)
      local(l + 2, at, f, c.here == VACATED ? 99 : 1, crc, c.here == UNCHANGED ? 0 : c.here == CHANGED ? 1 : 0,
            c.here == CHANGED ? "12345" : c.here == UNCHANGED ? sd : "0");
    int64_t first = 0;
    for (int n = 0; n < c.copies; n++) {
      const int64_t e = l + 100 * (n + 1);
      local(e, 0, "e" + std::to_string(k) + "-" + std::to_string(n), 2, e, 1, "0");
      if (c.folder) {
        local(e + 1, e, sub, 2, e + 1, 1, "0");
        local(e + 2, e + 1, f, 1, e + 2, H, sd);
        if (c.copyelse) local(e + 3, e + 1, "other.txt", 1, e + 3, 1, "777");
        if (!first) first = e + 1;
      } else {
        local(e + 2, e, f, 1, e + 2, 1, sd);
        if (!first) first = e + 2;
      }
    }
    if (c.copysent) {
      // The first copy's folder and file at the service, at its path.
      state_info_t *ef = rec(D + 5, 1, ("e" + std::to_string(k) + "-0").c_str(), 2, 0, 0);
      state_info_t *ff = rec(D + 6, D + 5, f.c_str(), 1, 501, 0);
      ASSERT_EQ(0, put({ef, ff}));
      exec("UPDATE remotepaths SET pathcrc = " + std::to_string(first) + " WHERE id = " + std::to_string(D + 6));
    }
    state_info_t *del = rec(gone, c.folder ? D : (c.folder ? S : D), c.folder ? sub.c_str() : f.c_str(),
                            c.folder ? 2 : 1, c.folder ? 0 : 501, 1, 0, 0, -1);
    SI_SET(del, eventdeviceid, other);
    SI_SET(del, servtime, SERVED + c.after);
    ASSERT_EQ(0, put({del}));
    EXPECT_EQ(std::to_string(c.want), table("SELECT dirty FROM localpaths WHERE id = " + std::to_string(first)));
    EXPECT_EQ(std::to_string(c.wanthere),
              table("SELECT dirty FROM localpaths WHERE id = " + std::to_string(c.folder ? at : l + 2)));
    if (c.copies > 1) {
      EXPECT_EQ(std::to_string(c.want),
                table("SELECT dirty FROM localpaths WHERE id = " + std::to_string(l + 200 + (c.folder ? 1 : 2))));
    }
  }
}

// This device's own deletion of a file marks the row for putting the content
// back only when the content it took is not the version this device had, or
// is a version it had not yet looked at, or a file it had no row of (its
// folder's deletion took it) on the deletion's first delivery; and of a
// folder, only when it had no row of it.
TEST_F(RemoteTest, OwnDeletionOfAVersionNeverSeenIsMarked) {
  const int64_t own = 7, other = 8;
  opts.deviceid = own;
  exec("INSERT INTO blobs (blobid, cachekey, datakey, digest, shortdigest, shareid, shareseq, pending, blobsize) "
       "VALUES (505, 'c5', 'k5', 'fedcba9876543210fedcba9876543210fedcba98', 0, 0, 0, 0, 10)");
  struct {
    const char *what;
    int64_t haddevice, haddirty, hadblob;  // the row this device had (device 0: none)
    int64_t deleter, goneblob;             // the deletion coming back
    int64_t gonedirty;                     // 0 on its first delivery to the deleter
    int64_t want;                          // the row's dirty mark afterwards
    bool hidden;                           // the row had no path (below a forgotten clash loser)
    int kind;                              // 1 a file, 2 a folder
  } cases[] = {
      {"another device's version never paged", other, 0, 501, own, 505, 0, 3, false, 1},
      {"another device's version paged, not looked at", other, 1, 505, own, 505, 0, 3, false, 1},
      {"the version it had", other, 0, 501, own, 501, 0, 0, false, 1},
      {"its own version", own, 0, 501, own, 501, 0, 0, false, 1},
      {"another device's deletion", other, 0, 501, other, 505, 1, 1, false, 1},
      {"no row: its folder's deletion here took it", 0, 0, 0, own, 505, 0, 3, false, 1},
      {"no row: an old deletion of its own read again", 0, 0, 0, own, 505, 1, 1, false, 1},
      {"no row: another device's deletion", 0, 0, 0, other, 505, 1, 1, false, 1},
      {"the version it had, never placed: below a listed clash loser", other, 0, 501, own, 501, 0, 3, true, 1},
      {"no row: a folder its folder's deletion here took", 0, 0, 0, own, 0, 0, 3, false, 2},
      {"no row: an old deletion of its own of a folder read again", 0, 0, 0, own, 0, 1, 1, false, 2},
      {"a folder it had", other, 0, 0, own, 0, 0, 0, false, 2},
      {"the version it had, its folder renamed in place at the service since (looked at there)", other,
       STATE_DIRTY_MOVED_IN_STEP, 501, own, 501, 0, 1, true, 1},
  };
  int64_t id = 700;
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    id++;
    if (c.haddevice) {
      state_info_t *had = rec(id, 1, "gone.txt", c.kind, c.hadblob, c.haddirty);
      SI_SET(had, eventdeviceid, c.haddevice);
      ASSERT_EQ(0, put({had}));
      if (!c.hidden) exec("UPDATE remotepaths SET pathcrc = " + std::to_string(id) + " WHERE id = " + std::to_string(id));
    }
    state_info_t *gone = rec(id, 1, "gone.txt", c.kind, c.goneblob, c.gonedirty, 0, 0, -1);
    SI_SET(gone, eventdeviceid, c.deleter);
    ASSERT_EQ(0, put({gone}));
    EXPECT_EQ(std::to_string(c.want), row(id, "dirty"));
  }
  // The read of the marked rows finds exactly these, beside rows marked 0 and 1.
  apr_array_header_t *marked = apr_array_make(mp, 1, sizeof(state_info_t *));
  ASSERT_EQ(0, state_fetch_remote_unseen_deletions(s, marked, mp));
  std::set<std::string> ids;
  for (int k = 0; k < marked->nelts; k++) {
    const state_info_t *ri = APR_ARRAY_IDX(marked, k, const state_info_t *);
    ids.insert(std::to_string(SI_GET(ri, id)) + ":" + std::to_string(SI_GET(ri, dirty)));
  }
  EXPECT_EQ((std::set<std::string>{"701:3", "702:3", "706:3", "709:3", "710:3"}), ids);
}

// ---- lookups ----

class RemoteLookupTest : public RemoteTest {
 protected:
  void SetUp() override {
    RemoteTest::SetUp();
    ASSERT_EQ(0, put(page()));
    // A deleted a.txt beside the live one, the same content in both, and a
    // file whose blob is pending.
    ASSERT_EQ(0, put({rec(105, 100, "a.txt", 1, 501, 0, 0, 10, -1), rec(106, 100, "p.bin", 1, 509)}));
    exec("UPDATE remotepaths SET pathcrc = id * 1000 + 7");
  }
};

TEST_F(RemoteLookupTest, ByIdFailsForIdZeroAndHiddenRowsWhileTheTableLookupFindsThem) {
  state_info_t i;
  LogMark mark;
  EXPECT_EQ(1, state_fetch_remote_info_by_id(s, 0, &i, mp));
  EXPECT_TRUE(mark.has("QGET_VA(select_remotepath_by_id, &r, s, id) failed (0x1)")) << mark.since();

  EXPECT_EQ(1, state_fetch_remote_info_by_id(s, 106, &i, mp));
  ASSERT_EQ(0, state_fetch_simple_remote_info_by_pathcrc(s, 106007, &i, mp));
  EXPECT_EQ(106, i.id);
  EXPECT_EQ(509, i.blobid);
  EXPECT_FALSE(SI_VALID(&i, label));  // the table alone: no label, no blob fields
  EXPECT_FALSE(SI_VALID(&i, digest));

  ASSERT_EQ(0, state_fetch_remote_info_by_id(s, 101, &i, mp));
  EXPECT_STREQ("a.txt", i.label);
  EXPECT_STREQ(DIGEST40, i.digest);
  EXPECT_EQ(101007, i.pathcrc);
  // The texts belong to the caller's pool, not to the statement.
  const char *label = i.label;
  state_info_t other;
  ASSERT_EQ(0, state_fetch_remote_info_by_id(s, 103, &other, mp));
  EXPECT_STREQ("a.txt", label);
}

TEST_F(RemoteLookupTest, ByParentFindsDeletedNamesButNeverDeletedContent) {
  state_info_t i;
  int exists = -1;
  exec("UPDATE remotepaths SET active = 0 WHERE id = 101");  // both a.txt rows deleted
  ASSERT_EQ(0, state_fetch_remote_info_by_pid_and_label(s, 100, "a.txt", &i, &exists, mp));
  EXPECT_EQ(1, exists);
  EXPECT_EQ(99, i.filetype);
  EXPECT_EQ(1, i.origfiletype);

  ASSERT_EQ(0, state_fetch_remote_info_by_pid_and_digest(s, 100, DIGEST40, &i, &exists, mp));
  EXPECT_EQ(0, exists);
  exec("UPDATE remotepaths SET active = 1 WHERE id = 101");
  ASSERT_EQ(0, state_fetch_remote_info_by_pid_and_digest(s, 100, DIGEST40, &i, &exists, mp));
  EXPECT_EQ(1, exists);
  EXPECT_EQ(101, i.id);

  // A name no child has: info stays as it was.
  memset(&i, 0x5a, sizeof i);
  state_info_t before = i;
  ASSERT_EQ(0, state_fetch_remote_info_by_pid_and_label(s, 100, "A.TXT", &i, &exists, mp));
  EXPECT_EQ(0, exists);
  EXPECT_EQ(0, memcmp(&before, &i, sizeof i));
}

TEST_F(RemoteLookupTest, ByQueueIdFailsWhenTheQueuedRowIsInvisible) {
  state_info_t i;
  exec("INSERT INTO downqueue (queueid, shortdigest, id, size) VALUES (1, 11, 101, 5), (2, 12, 102, 5)");
  ASSERT_EQ(0, state_fetch_remote_info_by_queueid(s, 1, &i, mp));
  EXPECT_EQ(101, i.id);
  LogMark mark;
  EXPECT_EQ(1, state_fetch_remote_info_by_queueid(s, 2, &i, mp));  // blob 502 is not stored
  EXPECT_TRUE(mark.has("QGET_VA(select_remotepath_by_queueid, &r, s, queueid) failed (0x1)")) << mark.since();
}

// ---- paths by path CRC ----

TEST_F(RemoteLookupTest, RemotePathByPathCrc) {
  const char *path = nullptr;
  auto remote_path = [&](int64_t crc) {
    path = nullptr;
    return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_fetch_remote_path_by_pathcrc_locked(s, crc, &path, mp));
  };
  ASSERT_EQ(0, remote_path(101007));
  EXPECT_STREQ("Docs/a.txt", path);

  // Found, but the walk meets a missing parent (2).
  ASSERT_EQ(0, state_remove_remotepath_by_id(s, 103, mp));
  LogMark gone;
  EXPECT_EQ(1, remote_path(104007));
  EXPECT_TRUE(gone.has("state_fetch_remote_path_by_id_locked(s, SI_GET(&info,id), path, mp) failed (0x2)"))
      << gone.since();

  // Not found: said only with the state-decisions bit.
  LogMark quiet;
  EXPECT_EQ(1, remote_path(5));
  EXPECT_FALSE(quiet.has("athcrc not found."));
  VERBOSE = VERBOSE_STATE;
  LogMark verbose;
  EXPECT_EQ(1, remote_path(5));
  EXPECT_TRUE(verbose.has("Pathcrc not found."));
}

TEST_F(RemoteTest, LocalPathsByPathCrcKeepOrderAndLeaveOutUnknownCrcs) {
  exec("INSERT INTO labels (labelid, label) VALUES (11, 'Docs'), (12, 'a.txt'), (13, 'c.txt')");
  rows("localpaths", "id pid filetype labelid pathcrc", {{1, 0, 2, 11, 110}, {2, 1, 1, 12, 120}, {3, 1, 1, 13, 130}});
  apr_array_header_t *crcs = apr_array_make(mp, 3, sizeof(int64_t));
  for (int64_t crc : {130, 999, 120}) APR_ARRAY_PUSH(crcs, int64_t) = crc;
  apr_array_header_t *paths = nullptr;
  ASSERT_EQ(0, state_fetch_local_paths_by_pathcrc(s, crcs, &paths, mp));
  ASSERT_EQ(2, paths->nelts);
  EXPECT_STREQ("Docs/c.txt", APR_ARRAY_IDX(paths, 0, const char *));
  EXPECT_STREQ("Docs/a.txt", APR_ARRAY_IDX(paths, 1, const char *));

  const char *path = nullptr;
  EXPECT_EQ(1, state_fetch_local_path_by_pathcrc(s, 999, &path, mp));
  ASSERT_EQ(0, state_fetch_local_path_by_pathcrc(s, 110, &path, mp));
  EXPECT_STREQ("Docs", path);
}

// ---- blob types, dirty flag, removal ----

TEST_F(RemoteLookupTest, BackfillDirtyAndRemovalTouchOnlyTheirRows) {
  state_info_t *b = static_cast<state_info_t *>(apr_pcalloc(mp, sizeof(state_info_t)));
  SI_SET(b, pid, 100);
  SI_SET(b, blobid, 501);
  SI_SET(b, blobtype, SI_BTYPE_THUMB1);
  state_info_t *none = static_cast<state_info_t *>(apr_pcalloc(mp, sizeof(state_info_t)));
  SI_SET(none, pid, 103);
  SI_SET(none, blobid, 501);
  SI_SET(none, blobtype, SI_BTYPE_THUMB2);
  apr_array_header_t *infos = apr_array_make(mp, 2, sizeof(state_info_t *));
  APR_ARRAY_PUSH(infos, state_info_t *) = b;
  APR_ARRAY_PUSH(infos, state_info_t *) = none;
  ASSERT_EQ(0, state_backfill_remote(s, infos, mp));
  // Replaced, not merged; both rows of that parent and blob, nothing else.
  EXPECT_EQ("101:4 105:4", table("SELECT id, blobtype FROM remotepaths WHERE blobtype = 4 ORDER BY id"));
  EXPECT_EQ("", table("SELECT id FROM remotepaths WHERE blobtype = 8"));

  ASSERT_EQ(0, state_update_remote_dirty_by_id(s, 104, 1, mp));
  EXPECT_EQ("1", row(104, "dirty"));
  ASSERT_EQ(0, state_mark_remote_clean(s, 104, mp));
  EXPECT_EQ("0", row(104, "dirty"));
  EXPECT_EQ(0, state_mark_remote_clean(s, 999, mp));

  ASSERT_EQ(0, state_remove_remotepath_by_id(s, 103, mp));
  EXPECT_EQ("", row(103));
  EXPECT_EQ("103", row(104, "pid"));  // the child stays, and the label
  EXPECT_EQ("Sub", query("SELECT label FROM labels WHERE label = 'Sub'"));
  EXPECT_EQ(0, state_remove_remotepath_by_id(s, 103, mp));
}

TEST_F(RemoteLookupTest, WorkersRefuseToRunOutsideAnOperation) {
  state_info_t i;
  const char *path = nullptr;
  LogMark mark;
  EXPECT_EQ(1, state_fetch_remote_info_by_pathcrc_locked(s, 101007, &i, mp));
  EXPECT_EQ(1, state_fetch_remote_path_by_pathcrc_locked(s, 101007, &path, mp));
  apr_array_header_t *l = apr_array_make(mp, 1, sizeof(state_info_t *));
  EXPECT_EQ(1, state_replace_remote_locked(s, l, mp));
  EXPECT_TRUE(mark.has("assert failed: state is not locked"));
}

}  // namespace
