// Local records of the state store through its locked operations: the digest
// cache and the device change, the single local writer and the updates around
// it, the local queries and the upload-resume records.
#include <apr_file_info.h>
#include <apr_strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/crc64.h"
#include "base/log.h"
#include "base/util_digest.h"
#include "statehandle.h"

namespace {

// These four bits cover the four numeric columns of a digest-cache key. finfo() sets them all by
// default, and the test on missing bits clears some of them again, which makes a store warn and a
// lookup refuse.
const apr_int32_t KEY_BITS = APR_FINFO_DEV | APR_FINFO_INODE | APR_FINFO_MTIME | APR_FINFO_SIZE;
// SHA-1 of empty input. Its first 15 hex digits, da39a3ee5e6b4b0, read as one number give
// 982798738632651952, the short digest that several tests below expect.
const char EMPTY_SHA1[] = "da39a3ee5e6b4b0d3255bfef95601890afd80709";

// A state handle on the fixture database; the fixture's own connection
// writes rows and reads the tables back.
class LocalRecTest : public StateHandleTest {
 protected:
  LocalRecTest() : StateHandleTest("zelvo-localrectest") {}
  void SetUp() override {
    StateHandleTest::SetUp();
    create(-1);
  }

  // Builds a stat result by hand, so a test can pick device and inode numbers no real file would
  // have. All fields are filled even when valid leaves a bit out; only the bits tell the store
  // that a field may not be relied on.
  static apr_finfo_t finfo(int64_t device, uint64_t inode, int64_t mtime, int64_t size, apr_int32_t valid = KEY_BITS) {
    apr_finfo_t f = {};
    f.valid = valid;
    f.filetype = APR_REG;
    f.device = static_cast<apr_dev_t>(device);
    f.inode = static_cast<apr_ino_t>(inode);
    f.mtime = mtime;
    f.size = size;
    return f;
  }
  // The 4 is just the initial room, since an APR array grows on push. The elements are pointers,
  // so whatever an operation writes into a record can be read through the caller's own pointer.
  apr_array_header_t *array() { return apr_array_make(mp, 4, sizeof(state_info_t *)); }
  static state_info_t *at(apr_array_header_t *a, int k) { return APR_ARRAY_IDX(a, k, state_info_t *); }

  // Rows changed so far by the operations of one name (usage table).
  int64_t changes(const char *name) {
    // An operation that has no usage entry counts as 0 changes, so a before/after comparison also
    // works ahead of its first call.
    const state_usage_t *u = usage(name);
    return u ? u->changes : 0;
  }
  std::string dump(const char *table_) { return table(std::string("SELECT * FROM ") + table_ + " ORDER BY 1, 2, 3"); }

  // A record as the local scan builds it (dirty left unset).
  state_info_t *scanned(int64_t pid, const char *name, int32_t filetype, int64_t size = 0, int64_t device = 0,
                        int64_t inode = 0, int64_t mtime = 0) {
    // The zeroed memory starts with no field marked as set, and SI_SET marks each one it fills.
    // Because dirty stays unmarked, the writer picks its value, unless a test sets it afterwards.
    state_info_t *i = static_cast<state_info_t *>(apr_pcalloc(mp, sizeof(state_info_t)));
    SI_SET(i, pid, pid);
    SI_SET(i, label, name);
    SI_SET(i, labelid, util_to_labelid(name));
    SI_SET(i, filetype, filetype);
    SI_SET(i, size, size);
    SI_SET(i, device, device);
    SI_SET(i, inode, inode);
    SI_SET(i, mtime, mtime);
    SI_SET(i, perms, 0);
    // The CRC starts from 0, the path CRC of the root, so it only fits a record directly below the
    // root. The callers here all pass pid 0; a deeper record would need its parent's CRC as the
    // start.
    SI_SET(i, pathcrc, static_cast<int64_t>(crc64_path(0, name)));
    SI_SET(i, timestamp, 1000);
    return i;
  }
  // Runs the list writer with one record. The list holds the caller's pointer, so the id, dirty
  // and shortdigest the writer settles on can be read from the same record afterwards.
  int put(state_info_t *i) {
    apr_array_header_t *l = array();
    APR_ARRAY_PUSH(l, state_info_t *) = i;
    return state_replace_local(s, l, mp);
  }
  // std::stoll throws on text without a leading number, so the query has to yield one integer.
  int64_t col(const std::string &sql) { return std::stoll(query(sql)); }
};

// ---- digest cache ----

TEST_F(LocalRecTest, StoredKeyIsTheFilesStatIdentityInMicroseconds) {
  std::string file = test_tmpdir("files") + "/f.bin";
  test_write_file(file, "hello");
  apr_finfo_t f;
  // MIN brings mtime and size, IDENT brings device and inode. Both are needed for all four key
  // fields to be marked valid.
  ASSERT_EQ(APR_SUCCESS, apr_stat(&f, file.c_str(), APR_FINFO_MIN | APR_FINFO_IDENT, mp));
  ASSERT_EQ(0, state_replace_digestcache(s, &f, "aaf4c61ddcc5e8a2dabede0f3b482cd9aea9434d", mp));
  std::string out;
  // The stat command and the stat() call check the key independently of APR. The nanoseconds are
  // divided by 1000 and so cut, not rounded, to the microseconds that APR times use.
  ASSERT_EQ(0, test_run("stat -c '%d:%i:%s' '" + file + "'", &out));
  struct stat st;
  ASSERT_EQ(0, stat(file.c_str(), &st));
  int64_t usec = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000 + st.st_mtim.tv_nsec / 1000;
  EXPECT_EQ(out.substr(0, out.find('\n')), table("SELECT device, inode, size FROM digestcache"));
  EXPECT_EQ(std::to_string(usec), query("SELECT mtime FROM digestcache"));
  const char *digest = nullptr;
  ASSERT_EQ(0, state_fetch_digest_by_finfo(s, &digest, &f, mp));
  EXPECT_STREQ("aaf4c61ddcc5e8a2dabede0f3b482cd9aea9434d", digest);
}

TEST_F(LocalRecTest, WideDeviceAndInodeRoundTripWithoutColliding) {
  // The wide key repeats the narrow one in its low 32 bits: inode 2^32 + 5 ends in 5 and device
  // 2^40 + 3 ends in 3. If either step on the way to the table cut the numbers to 32 bits, looking
  // up narrow (3, 5) could find the wide row.
  const uint64_t big = (UINT64_C(1) << 32) + 5;
  apr_finfo_t wide = finfo(static_cast<int64_t>((UINT64_C(1) << 40) | 3), big, 100, 10);
  apr_finfo_t narrow = finfo(3, 5, 100, 10);
  apr_finfo_t top = finfo(-1, UINT64_MAX, 100, 10);  // every bit set
  ASSERT_EQ(0, state_replace_digestcache(s, &wide, "wide", mp));
  ASSERT_EQ(0, state_replace_digestcache(s, &top, "top", mp));
  const char *digest = nullptr;
  // A plain miss returns 1 and leaves the digest null, unlike the 2 that a lookup with missing
  // valid bits returns.
  EXPECT_EQ(1, state_fetch_digest_by_finfo(s, &digest, &narrow, mp));
  EXPECT_EQ(nullptr, digest);
  ASSERT_EQ(0, state_fetch_digest_by_finfo(s, &digest, &wide, mp));
  EXPECT_STREQ("wide", digest);
  ASSERT_EQ(0, state_fetch_digest_by_finfo(s, &digest, &top, mp));
  EXPECT_STREQ("top", digest);
  // The columns are signed 64-bit integers, so an inode with every bit set is stored as -1 and
  // sorts first. The lookup of top works because it converts the number the same way.
  EXPECT_EQ("-1:-1:top 1099511627779:4294967301:wide", table("SELECT device, inode, digest FROM digestcache ORDER BY 1"));
  state_file_identity_t k = state_file_identity(&wide);
  EXPECT_EQ(static_cast<int64_t>(big), k.inode);
}

TEST_F(LocalRecTest, SecondStoreUnderOneKeyReplacesTheDigest) {
  apr_finfo_t f = finfo(7, 70, 100, 10);
  ASSERT_EQ(0, state_replace_digestcache(s, &f, "first", mp));
  ASSERT_EQ(0, state_replace_digestcache(s, &f, "second", mp));
  EXPECT_EQ("7:70:100:10:second", dump("digestcache"));

  // The list store takes the key from the records and stops at nothing here.
  apr_array_header_t *arr = array();
  // An empty list is no error: it returns 0 and writes nothing.
  EXPECT_EQ(0, state_replace_digestcaches(s, arr, mp));
  for (int64_t k = 1; k <= 2; k++) {
    state_info_t *i = static_cast<state_info_t *>(apr_pcalloc(mp, sizeof(state_info_t)));
    SI_SET(i, device, 7);
    SI_SET(i, inode, 70 + k);
    SI_SET(i, mtime, 100);
    SI_SET(i, size, 10);
    SI_SET(i, digest, k == 1 ? "one" : "two");
    APR_ARRAY_PUSH(arr, state_info_t *) = i;
  }
  ASSERT_EQ(0, state_replace_digestcaches(s, arr, mp));
  EXPECT_EQ("7:70:100:10:second 7:71:100:10:one 7:72:100:10:two", dump("digestcache"));
}

// A store with missing bits logs one line for each doubtful field, in a fixed order, and still
// writes the row. A lookup stops at the first doubtful field, logs that one alone and returns 2.
TEST_F(LocalRecTest, MissingValidBitsWarnOnStoreAndRefuseTheLookup) {
  struct {
    apr_int32_t missing;
    std::vector<std::string> store_lines;  // in this order
    std::string lookup_line;
  } cases[] = {
      {APR_FINFO_INODE, {"inode field may be invalid"}, "inode field may be invalid"},
      {APR_FINFO_DEV | APR_FINFO_SIZE, {"device field may be invalid", "size field may be invalid"},
       "device field may be invalid"},
      {APR_FINFO_MTIME, {"mtime field may be invalid"}, "mtime field may be invalid"},
  };
  int64_t inode = 1;
  for (const auto &c : cases) {
    log_rotate();
    // Each case takes its own inode. With a shared one the stores would replace each other and the
    // final count of 3 rows could not come out.
    apr_finfo_t f = finfo(7, inode++, 100, 10, KEY_BITS & ~c.missing);
    ASSERT_EQ(0, state_replace_digestcache(s, &f, "stored", mp));
    std::string text = log();
    size_t from = 0;
    for (const std::string &line : c.store_lines) {
      // Each search starts where the previous line was found, so the lines must appear in the
      // listed order. After a failed search the start is npos and the later ones fail too.
      size_t at = text.find(line + "\n", from);
      EXPECT_NE(std::string::npos, at) << line;
      from = at;
    }
    log_rotate();
    // The non-null start value shows that a refused lookup clears the pointer instead of leaving
    // the caller with an old digest.
    const char *digest = "untouched";
    EXPECT_EQ(2, state_fetch_digest_by_finfo(s, &digest, &f, mp));
    EXPECT_EQ(nullptr, digest);
    text = log();
    EXPECT_NE(std::string::npos, text.find(c.lookup_line + "\n"));
    size_t lines = 0;
    // Counts which of the four messages appear at all. With device and size both missing, the
    // device line alone may be there, so the sum has to be 1.
    for (const char *m : {"device field", "inode field", "mtime field", "size field"}) lines += text.find(m) != std::string::npos;
    EXPECT_EQ(1u, lines) << c.lookup_line;
  }
  EXPECT_EQ("3", query("SELECT COUNT(*) FROM digestcache WHERE digest = 'stored'"));
}

// ---- trim and device change ----

struct ProgressCalls {
  std::vector<std::vector<double>> calls;
  int stop_at = 0;  // 1-based call that returns non-zero; 0 never
};
// The call is recorded before the comparison, so the size is at least 1 by then and a stop_at of 0
// can never match. With stop_at = 1 the very first call asks for a stop.
int record_progress(void *ctx, double a, double b, double c, double d) {
  auto *p = static_cast<ProgressCalls *>(ctx);
  p->calls.push_back({a, b, c, d});
  return static_cast<int>(p->calls.size()) == p->stop_at;
}

TEST_F(LocalRecTest, TrimDeletesOrphansInBatchesWithOneProgressCallEach) {
  // 25,000 orphans and one row that a local file still matches.
  exec("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x <= 25000) "
       "INSERT INTO digestcache SELECT 9, x, 100, 10, 'd' FROM n");
  // Matches cache row 25001 in device, inode, mtime and size. The recursion runs while x <= 25000
  // and so also produces 25001, which leaves 25,000 rows without a local file.
  rows("localpaths", "pid filetype labelid device inode mtime size", {{0, 1, 0, 9, 25001, 100, 10}});
  ProgressCalls p;
  int removed = -1;
  ASSERT_EQ(0, state_trim_digestcache(s, &removed, record_progress, &p, mp));
  EXPECT_EQ(25000, removed);
  // The 25,000 orphans go in batches of 10,000, 10,000 and 5,000, yet there are two calls: the
  // short last batch ends the trim without one. The fourth argument is the batch limit, not a
  // running total.
  ASSERT_EQ(2u, p.calls.size());
  for (const auto &c : p.calls) EXPECT_EQ((std::vector<double>{0, 0, 0, 10000}), c);
  EXPECT_EQ("9:25001:100:10:d", dump("digestcache"));

  // Nothing left to trim: no call, nothing removed.
  p.calls.clear();
  ASSERT_EQ(0, state_trim_digestcache(s, &removed, record_progress, &p, mp));
  EXPECT_EQ(0, removed);
  EXPECT_TRUE(p.calls.empty());
}

TEST_F(LocalRecTest, TrimStoppedByItsCallbackKeepsTheFirstBatchDeleted) {
  // Here the recursion ends at exactly 25,000 and no local file exists, so every row is an orphan
  // and the 15,000 left below are 25,000 less one batch.
  exec("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 25000) "
       "INSERT INTO digestcache SELECT 9, x, 100, 10, 'd' FROM n");
  ProgressCalls p;
  p.stop_at = 1;
  int removed = -1;
  EXPECT_EQ(1, state_trim_digestcache(s, &removed, record_progress, &p, mp));
  // A trim stopped by its callback reports 0 removed although 10,000 rows are gone for good. The
  // count is only meaningful together with a result of 0; the rows themselves have to be counted
  // in the table.
  EXPECT_EQ(0, removed);
  EXPECT_EQ(1u, p.calls.size());
  EXPECT_EQ("15000", query("SELECT COUNT(*) FROM digestcache"));  // committed
  EXPECT_TRUE(logged("progfunc(progdata, 0, 0, 0, 10000) failed (0x1)"));
}

TEST_F(LocalRecTest, DeviceChangeRenumbersBothTablesAndPurgesOnlyAfterAKnownNumber) {
  rows("digestcache", "device inode mtime size", {{-1, 1, 0, 0}, {3, 1, 0, 0}, {3, 2, 0, 0}, {5, 1, 0, 0}, {6, 1, 0, 0}});
  // Writes the original device and inode into the digest, so that after the renumbering each
  // surviving row still shows where it came from.
  exec("UPDATE digestcache SET digest = 'dev' || device || '-' || inode");
  rows("localpaths", "id pid filetype labelid device inode", {{10, 0, 1, 0, -1, 1}, {11, 0, 1, 0, 3, 1}, {12, 0, 1, 0, 5, 9}});
  exec("UPDATE localpaths SET timestamp = 77 WHERE id = 12");

  // An old number of -1 stands for a device not known before: the rows are renumbered to 4, but
  // nothing stored under 4 would be purged first.
  ASSERT_EQ(0, state_change_disk_deviceid(s, -1, 4, mp));
  EXPECT_FALSE(logged("purging device"));
  EXPECT_EQ("4:1:dev-1-1", table("SELECT device, inode, digest FROM digestcache WHERE digest = 'dev-1-1'"));
  EXPECT_EQ("4", query("SELECT device FROM localpaths WHERE id = 10"));

  ASSERT_EQ(0, state_change_disk_deviceid(s, 3, 5, mp));
  EXPECT_TRUE(logged("purging device 5 from digestcache\n"));
  // The old device-5 row went first, so the renumbered 3:1 has its key.
  EXPECT_EQ("4:1:dev-1-1 5:1:dev3-1 5:2:dev3-2 6:1:dev6-1",
            table("SELECT device, inode, digest FROM digestcache ORDER BY device, inode"));
  // The purge concerns the digest cache alone. Local row 12 was already on device 5 and keeps its
  // row, its device and its timestamp of 77, while 11 moves from 3 to 5.
  EXPECT_EQ("10:4:0 11:5:0 12:5:77", table("SELECT id, device, timestamp FROM localpaths WHERE id >= 10 ORDER BY id"));
}

// ---- the single local writer ----

TEST_F(LocalRecTest, WriterKeepsInsertsOrReplaces) {
  // The steps share one table and build on each other, so their order matters: each SAME_ID step
  // directly follows the step that wrote the same name. A kept row is left untouched; a changed
  // one is replaced by a row with a new id. For a file, a new mtime or size counts as a change;
  // for a folder, a new mtime does not.
  enum Outcome { NEW_ID, SAME_ID, REFUSED };
  struct Step {
    const char *what;
    const char *before;  // SQL run first, or null
    const char *name;
    int32_t filetype;
    int64_t size, inode, mtime;
    int dirty;  // caller's value, -1 unset
    Outcome outcome;
    int64_t stored_dirty;  // the row's dirty afterwards
    const char *line;      // logged by a refusal
  } steps[] = {
      {"new file", nullptr, "a.txt", 1, 10, 21, 100, -1, NEW_ID, 1, nullptr},
      {"same scan again", nullptr, "a.txt", 1, 10, 21, 100, -1, SAME_ID, 1, nullptr},
      {"mtime changed, newest row", "UPDATE localpaths SET pausedcount = 3, dirty = 0 WHERE id = (SELECT MAX(id) FROM localpaths)",
       "a.txt", 1, 10, 21, 200, -1, NEW_ID, 1, nullptr},
      {"kept row keeps its stored dirty", "UPDATE localpaths SET dirty = 0 WHERE id = (SELECT MAX(id) FROM localpaths)",
       "a.txt", 1, 10, 21, 200, -1, SAME_ID, 0, nullptr},
      {"size changed", nullptr, "a.txt", 1, 11, 21, 200, -1, NEW_ID, 1, nullptr},
      {"new folder", nullptr, "d", 2, 0, 0, 1, -1, NEW_ID, 1, nullptr},
      {"folder mtime changed", nullptr, "d", 2, 0, 0, 2, -1, SAME_ID, 1, nullptr},
      {"caller's clean new record", nullptr, "b.txt", 1, 5, 22, 100, 0, NEW_ID, 0, nullptr},
      {"deletion", nullptr, "a.txt", 99, 0, 0, 0, -1, NEW_ID, 1, nullptr},
      {"deletion again", nullptr, "a.txt", 99, 0, 0, 0, -1, SAME_ID, 1, nullptr},
      {"folder replaced by a file", nullptr, "d", 1, 3, 23, 5, -1, NEW_ID, 1, nullptr},
      {"empty name", nullptr, "", 1, 1, 24, 1, -1, REFUSED, 0, "refusing local record ``"},
      {"dot", nullptr, ".", 2, 0, 0, 0, -1, REFUSED, 0, "refusing local record `.`"},
      {"dot dot", nullptr, "..", 2, 0, 0, 0, -1, REFUSED, 0, "refusing local record `..`"},
      {"slash", nullptr, "x/y", 1, 1, 25, 1, -1, REFUSED, 0, "refusing local record `x/y`"},
      {"no labelid", nullptr, "c.txt", 1, 1, 26, 1, -1, REFUSED, 0, "labelid not defined"},
  };
  // maxid is tracked here rather than read again from the table, because a replaced row is gone
  // and its id would no longer show up. lastid is the id of the latest accepted step, which a
  // SAME_ID step must return.
  int64_t maxid = col("SELECT MAX(id) FROM localpaths"), lastid = 0;
  for (const Step &st : steps) {
    SCOPED_TRACE(st.what);
    if (st.before) exec(st.before);
    log_rotate();
    // Device 7 goes only with a real inode; folders and deletions get 0 for both.
    state_info_t *i = scanned(0, st.name, st.filetype, st.size, st.inode ? 7 : 0, st.inode, st.mtime);
    if (st.dirty >= 0) SI_SET(i, dirty, st.dirty);
    // Only the mark is cleared, the number stays in the field. The refusal therefore shows that
    // the writer goes by the mark and not by the value.
    if (strcmp(st.what, "no labelid") == 0) i->setflags &= ~SI_MASK(labelid);
    // Taken after the step's own SQL has run, so the comparisons below see the writer's work
    // alone.
    std::string before = dump("localpaths");
    int64_t changed = changes("state_replace_local");
    // Cleared for each step, so a value other than 0 afterwards can only come from this one write.
    s->lastlocalchange = s->lastlocalremoval = 0;

    int rv = put(i);
    if (st.outcome == REFUSED) {
      EXPECT_EQ(1, rv);
      EXPECT_TRUE(logged(st.line));
      EXPECT_EQ(before, dump("localpaths"));
      EXPECT_EQ(0, s->lastlocalchange);
      continue;
    }
    ASSERT_EQ(0, rv);
    if (st.outcome == NEW_ID) {
      EXPECT_EQ(st.stored_dirty, i->dirty);
    }
    // The row, not the record, is what counts for a kept entry: in the fourth step the row was set
    // to 0 beforehand and must stay 0, although a new row would have got 1.
    EXPECT_EQ(std::to_string(st.stored_dirty), query("SELECT dirty FROM localpaths WHERE id = " + std::to_string(i->id)));
    if (st.outcome == SAME_ID) {
      EXPECT_EQ(lastid, i->id);
      EXPECT_EQ(before, dump("localpaths"));
      EXPECT_EQ(changed, changes("state_replace_local"));
      EXPECT_EQ(0, s->lastlocalchange);
    } else {
      // The step that changes mtime replaces the row with the highest id. An id chosen as the
      // highest remaining one plus 1 could then repeat the old number, and other records that name
      // it would point at the wrong row.
      EXPECT_GT(i->id, maxid);  // never an id handed out before
      maxid = i->id;
      EXPECT_NE(0, s->lastlocalchange);
      // The paused count belongs to the replaced row: the 3 set on it before the mtime step must
      // not carry over to its successor.
      EXPECT_EQ("0", query("SELECT pausedcount FROM localpaths WHERE id = " + std::to_string(i->id)));
      EXPECT_EQ("1", query("SELECT COUNT(*) FROM localpaths WHERE pid = 0 AND labelid = " +
                           std::to_string(util_to_labelid(st.name))));
    }
    // The removal stamp moves with the change stamp only when a deletion is newly recorded. Seeing
    // the same deletion again, like any other kind of write, leaves it at 0.
    EXPECT_EQ(st.filetype == 99 && st.outcome == NEW_ID ? s->lastlocalchange : 0, s->lastlocalremoval);
    lastid = i->id;
  }
}

TEST_F(LocalRecTest, FolderRowThatGoesKeepsItsRowsAsDeletionsOrTakesThemWithIt) {
  // fold (10) holds in.txt (11) and sub (12) with deep.txt (13); other (20)
  // holds keep.txt (21). A folder that vanished keeps its row and the rows
  // below it as deletions (11 and 13 with their identity cleared), clean but
  // its own; a folder made again there takes the same row, and the deletions
  // right below it are looked at. A folder, or a deletion that remembers
  // rows, replaced by a file takes its rows with it.
  const std::string kept = "0:2:0 10:99:1 11:99:0 12:99:0 13:99:0 20:2:0 21:1:0";
  struct {
    const char *what;
    std::vector<int32_t> scans;  // fold's records as the scans make them, in turn
    std::string left;            // id:filetype:dirty of the rows afterwards, besides a new one
  } cases[] = {
      {"a folder still there keeps its rows", {2}, "0:2:0 10:2:0 11:1:0 12:2:0 13:1:0 20:2:0 21:1:0"},
      {"a folder that vanished (renamed, moved)", {99}, kept},
      {"a folder made again where one vanished", {99, 2}, "0:2:0 10:2:1 11:99:1 12:99:1 13:99:0 20:2:0 21:1:0"},
      {"a folder that vanished again", {99, 2, 99}, kept},
      {"a folder replaced by a file", {1}, "0:2:0 20:2:0 21:1:0"},
      {"a folder that vanished, then a file", {99, 1}, "0:2:0 20:2:0 21:1:0"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    exec("DELETE FROM localpaths WHERE id > 0");
    label(util_to_labelid("fold"), "fold");
    // Every file starts with a size, an inode and a short digest other than 0, so a deletion made
    // from it without clearing them would show up in the check at the end of the loop.
    rows("localpaths", "id pid filetype labelid size inode shortdigest",
         {{10, 0, 2, util_to_labelid("fold"), 0, 0, 0}, {11, 10, 1, 11, 5, 7, 9}, {12, 10, 2, 12, 0, 0, 0},
          {13, 12, 1, 13, 5, 8, 9}, {20, 0, 2, 20, 0, 0, 0}, {21, 20, 1, 21, 5, 9, 9}});
    state_info_t *i = nullptr;
    for (int32_t filetype : c.scans) {
      i = scanned(0, "fold", filetype, filetype == 1 ? 5 : 0, 0, filetype == 1 ? 30 : 0, 1);
      ASSERT_EQ(0, put(i));
    }
    // If the record came back with id 10, fold's own row was reused and nothing is added.
    // Otherwise the file got a new row, which is dirty and has the highest id, so it is expected
    // last in the ordered list.
    EXPECT_EQ(c.left + (i->id == 10 ? "" : " " + std::to_string(i->id) + ":1:1"),
              table("SELECT id, filetype, dirty FROM localpaths ORDER BY id"));
    // The three values are never negative in these rows, so a sum of 0 means that each of them was
    // cleared.
    EXPECT_EQ("", table("SELECT id FROM localpaths WHERE filetype = 99 AND size + inode + shortdigest != 0"));
  }
  // The same through the removal by id: the root is never taken.
  ASSERT_EQ(0, state_remove_local_tree(s, 20, mp));
  // Asking for the root returns 0 and removes nothing. Had it been honoured, row 0 would be
  // missing from the list below, where it must be the only one of the three left.
  ASSERT_EQ(0, state_remove_local_tree(s, 0, mp));
  EXPECT_EQ("0", query("SELECT group_concat(id, ' ') FROM localpaths WHERE id IN (0, 20, 21)"));
}

// The short digest is the number in the first 15 hex digits of the cached digest: 0123456789abcdef
// gives 0x0123456789abcde. A digest of only 15 digits gives 0, as does a missing cache row. A
// folder, device 0 or inode 0 gives 0 even though a cache row with the same key exists.
TEST_F(LocalRecTest, ShortDigestComesFromTheDigestCacheOnly) {
  struct {
    const char *name;
    int32_t filetype;
    int64_t device, inode;
    const char *cached;  // digest-cache row of the file, or null
    int64_t expected;
  } cases[] = {
      {"empty.txt", 1, 7, 31, EMPTY_SHA1, 982798738632651952},
      {"sixteen.txt", 1, 7, 32, "0123456789abcdef", 0x0123456789abcde},
      {"fifteen.txt", 1, 7, 33, "0123456789abcde", 0},
      {"nocache.txt", 1, 7, 34, nullptr, 0},
      {"device0.txt", 1, 0, 35, EMPTY_SHA1, 0},
      {"inode0.txt", 1, 7, 0, EMPTY_SHA1, 0},
      {"folder", 2, 7, 36, EMPTY_SHA1, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.cached) {
      // The mtime of 100 and size of 0 repeat what scanned() gets below. All four key values must
      // agree, or the lookup would miss for a reason the case does not mean to test.
      ASSERT_EQ(0, state_insert_digestcache(db, cache, c.device, c.inode, 100, 0, c.cached));
    }
    state_info_t *i = scanned(0, c.name, c.filetype, 0, c.device, c.inode, 100);
    SI_SET(i, shortdigest, 12345);  // replaced whatever the caller put
    ASSERT_EQ(0, put(i));
    EXPECT_EQ(c.expected, i->shortdigest);
    EXPECT_EQ(std::to_string(c.expected), query("SELECT shortdigest FROM localpaths WHERE id = " + std::to_string(i->id)));
  }
}

TEST_F(LocalRecTest, InsertThatAddsNoRowFailsInsteadOfReportingAnotherId) {
  ASSERT_EQ(0, put(scanned(0, "first", 1, 1, 7, 41, 1)));
  // RAISE(IGNORE) makes SQLite skip the row without an error, so the insert statement itself
  // succeeds. The connection's last inserted row id would still be that of `first`, which the
  // writer must not hand out for `refused`.
  exec("CREATE TRIGGER ignore_refused BEFORE INSERT ON localpaths WHEN NEW.labelid = " +
       std::to_string(util_to_labelid("refused")) + " BEGIN SELECT RAISE(IGNORE); END");
  state_info_t *i = scanned(0, "refused", 1, 1, 7, 42, 1);
  EXPECT_EQ(1, put(i));
  EXPECT_FALSE(SI_VALID(i, id));
  EXPECT_TRUE(logged("local record `refused` under 0 was not inserted"));
}

TEST_F(LocalRecTest, ListWriteStopsAtTheFirstFailureAndKeepsTheEarlierRows) {
  apr_array_header_t *l = array();
  EXPECT_EQ(0, state_replace_local(s, l, mp));
  for (const char *name : {"one", "two", "three", "four"}) APR_ARRAY_PUSH(l, state_info_t *) = scanned(0, name, 2);
  // The third of four records becomes unacceptable. `one` and `two` stay, since the list is not
  // undone as a whole, and `four` is never tried, though nothing is wrong with it.
  at(l, 2)->setflags &= ~SI_MASK(labelid);
  EXPECT_EQ(1, state_replace_local(s, l, mp));
  EXPECT_TRUE(logged("state_replace_single_local_locked(s, info, mp) failed (0x1)"));
  EXPECT_EQ("one two", table("SELECT label FROM localpaths JOIN labels USING (labelid) WHERE id > 0 ORDER BY id"));
}

// A path whose parent folder is recorded gets a row with the dirty value passed in, and a digest
// given with it supplies the short digest. Where a row cannot be added the call still returns 0,
// so the caller cannot tell from the result whether anything was recorded.
TEST_F(LocalRecTest, CreateByPathRecordsOnlyBelowAnExistingFolder) {
  apr_finfo_t dir = finfo(7, 50, 1, 0);
  dir.filetype = APR_DIR;
  apr_finfo_t file = finfo(7, 51, 300, 0);
  ASSERT_EQ(0, state_create_local(s, "docs", nullptr, &dir, 0, mp));
  ASSERT_EQ(0, state_create_local(s, "docs/e.txt", EMPTY_SHA1, &file, 1, mp));
  EXPECT_EQ("docs:2:0:0 e.txt:1:1:982798738632651952",
            table("SELECT label, filetype, dirty, shortdigest FROM localpaths JOIN labels USING (labelid) "
                  "WHERE id > 0 ORDER BY id"));
  // A path CRC is chained: the parent's CRC is the start value for the child's label, so docs is
  // hashed from 0 and e.txt from the result.
  EXPECT_EQ(std::to_string(static_cast<int64_t>(crc64_path(crc64_path(0, "docs"), "e.txt"))),
            query("SELECT pathcrc FROM localpaths WHERE id = (SELECT MAX(id) FROM localpaths)"));
  std::string local = dump("localpaths"), digests = dump("digestcache");
  apr_finfo_t other = finfo(7, 52, 300, 0);
  // Already recorded, parent unknown, and parent a file instead of a folder. The digest cache is
  // compared as well, because a digest stored for a path that was turned down would be a leftover.
  for (const char *path : {"docs/e.txt", "nope/x.txt", "docs/e.txt/x.txt"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(0, state_create_local(s, path, "ffff000000000000000000000000000000000000", &other, 1, mp));
    EXPECT_EQ(local, dump("localpaths"));
    EXPECT_EQ(digests, dump("digestcache"));
  }
}

TEST_F(LocalRecTest, UpdatesByIdAndRemovalOfFilesWithoutDigest) {
  // 1 file without short digest or cache row, 2 with short digest but no
  // cache row, 3 with both, 4 a folder, 5 a deletion.
  rows("localpaths", "id pid filetype labelid device inode mtime size shortdigest dirty",
       {{1, 0, 1, 0, 7, 61, 1, 1, 0, 1},
        {2, 0, 1, 0, 7, 62, 1, 1, 5, 1},
        {3, 0, 1, 0, 7, 63, 1, 1, 5, 1},
        {4, 0, 2, 0, 0, 0, 0, 0, 0, 1},
        {5, 0, 99, 0, 0, 0, 0, 0, 0, 1}});
  rows("digestcache", "device inode mtime size", {{7, 63, 1, 1}});
  ASSERT_EQ(0, state_mark_local_clean(s, 3, mp));
  ASSERT_EQ(0, state_update_local_dirty_by_id(s, 4, 0, mp));
  ASSERT_EQ(0, state_update_local_shortdigest_by_id(s, 3, 99, mp));
  // An id without a row, negative ones included, is not a failure: the update touches no row and
  // returns 0.
  for (int64_t missing : {77, -5}) {
    EXPECT_EQ(0, state_update_local_dirty_by_id(s, missing, 1, mp));
    EXPECT_EQ(0, state_update_local_shortdigest_by_id(s, missing, 1, mp));
  }
  EXPECT_EQ("1:1:0 2:1:5 3:0:99 4:0:0 5:1:0", table("SELECT id, dirty, shortdigest FROM localpaths WHERE id > 0 ORDER BY id"));
  // Four calls are counted under this name: ids 4, 77 and -5 directly, and id 3 through
  // state_mark_local_clean, which is booked here too.
  EXPECT_EQ(4, [&] { for (auto &u : s->usage) if (!strcmp(u.name, "state_update_local_dirty_by_id")) return u.calls; return 0; }());
  int removed = -1;
  ASSERT_EQ(0, state_remove_localpath_wo_digest(s, &removed, mp));
  // Rows 1 and 2 go. What decides is the missing cache row, not the short digest: file 2 has one
  // and is removed all the same. The folder and the deletion have no cache row either but are no
  // files, so they stay.
  EXPECT_EQ(2, removed);
  EXPECT_EQ("0 3 4 5", table("SELECT id FROM localpaths ORDER BY id"));
}

// ---- local queries ----

class LocalQueryTest : public LocalRecTest {
 protected:
  void SetUp() override {
    LocalRecTest::SetUp();
    label(1, "docs");
    label(2, "a.txt");
    label(3, "b.txt");
    label(4, "sub");
    label(5, "c.txt");
    // root 0 -> docs 1 -> {a.txt 2 (digest cached), b.txt 3, sub 4 -> c.txt 5}
    rows("localpaths", "id pid filetype labelid size device inode mtime pathcrc dirty",
         {{1, 0, 2, 1, 0, 0, 0, 0, 101, 0},
          {2, 1, 1, 2, 10, 7, 1002, 5000, 102, 1},
          {3, 1, 1, 3, 20, 7, 1003, 6000, 103, 0},
          {4, 1, 2, 4, 0, 0, 0, 0, 104, 0},
          {5, 4, 1, 5, 30, 7, 1005, 7000, 105, 0}});
    // Repeats the device, inode, mtime and size of row 2; the queries find a digest through these
    // four values, not through the row id.
    ASSERT_EQ(0, state_insert_digestcache(db, cache, 7, 1002, 5000, 10, EMPTY_SHA1));
  }
  // Sorts the labels, so the comparisons do not depend on the order in which the rows are
  // returned.
  std::string labels(apr_array_header_t *a) {
    std::vector<std::string> v;
    for (int k = 0; k < a->nelts; k++) v.push_back(at(a, k)->label);
    std::sort(v.begin(), v.end());
    std::string out;
    for (const auto &x : v) out += (out.empty() ? "" : " ") + x;
    return out;
  }
};

TEST_F(LocalQueryTest, ChildrenAndSingleRecords) {
  apr_array_header_t *kids = array();
  ASSERT_EQ(0, state_fetch_local_kids(s, 0, kids, mp));
  EXPECT_EQ("docs", labels(kids));  // never the root itself
  ASSERT_EQ(0, state_fetch_local_kids(s, 1, kids, mp));  // appended after
  EXPECT_EQ("a.txt b.txt docs sub", labels(kids));
  EXPECT_STREQ(EMPTY_SHA1, [&] { for (int k = 0; k < kids->nelts; k++) if (at(kids, k)->id == 2) return at(kids, k)->digest; return "none"; }());

  apr_array_header_t *nodigest = array();
  ASSERT_EQ(0, state_fetch_local_kids_without_digest(s, 1, nodigest, mp));
  EXPECT_EQ("b.txt", labels(nodigest));  // not the folder, not the cached file

  state_info_t info;
  ASSERT_EQ(0, state_fetch_local_info_by_pathcrc(s, 105, &info, mp));
  EXPECT_STREQ("c.txt", info.label);
  EXPECT_STREQ("", info.digest);
  ASSERT_EQ(0, state_fetch_local_info_by_id(s, 2, &info, mp));
  EXPECT_STREQ(EMPTY_SHA1, info.digest);
  // Fetching by id leaves the full path unset, while fetching by queue id below fills it in. A
  // caller has to check the mark before using the field.
  EXPECT_FALSE(SI_VALID(&info, fullpath));

  rows("upqueue", "queueid shortdigest id size", {{40, 1, 5, 30}});
  ASSERT_EQ(0, state_fetch_local_info_by_queueid(s, 40, &info, mp));
  EXPECT_EQ(5, info.id);
  EXPECT_STREQ("docs/sub/c.txt", info.fullpath);

  log_rotate();
  // A missing record gives 1 in all three lookups, so here, unlike with the upload-resume fetch,
  // the result alone tells whether there is a record.
  EXPECT_EQ(1, state_fetch_local_info_by_pathcrc(s, 999, &info, mp));
  EXPECT_EQ(1, state_fetch_local_info_by_id(s, 999, &info, mp));
  EXPECT_EQ(1, state_fetch_local_info_by_queueid(s, 999, &info, mp));
  EXPECT_TRUE(logged("QGET_VA(select_localpath_by_id, &r, s, id) failed (0x1)\n"));
}

TEST_F(LocalQueryTest, ByDigestReturnsAtMostFiftyWithPaths) {
  // 60 files sharing one short digest, below docs.
  exec("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 60) "
       "INSERT INTO labels SELECT 1000 + x, 'f' || x FROM n");
  exec("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 60) "
       "INSERT INTO localpaths (id, pid, filetype, labelid, pathcrc, dirty, shortdigest) "
       "SELECT 100 + x, 1, 1, 1000 + x, 5000 + x, 1, 982798738632651952 FROM n");
  apr_array_header_t *arr = array();
  ASSERT_EQ(0, state_fetch_local_by_digest(s, EMPTY_SHA1, arr, mp));
  ASSERT_EQ(STATE_LOCAL_BY_DIGEST_MAX, arr->nelts);
  for (int k = 0; k < arr->nelts; k++) {
    const state_info_t *i = at(arr, k);
    ASSERT_TRUE(SI_VALID(i, fullpath));
    // Ids and labels were made from the same counter, so id 107 must carry the path docs/f7. The
    // check holds for whichever fifty of the sixty rows are returned.
    EXPECT_EQ("docs/f" + std::to_string(i->id - 100), i->fullpath);
    EXPECT_TRUE(SI_VALID(i, candelete));
    EXPECT_EQ(0, i->candelete);
  }
}

TEST_F(LocalQueryTest, CopiesAboutToBeDeletedComeFirst) {
  // Local copies 11..14 share a short digest; their remote twins (same path
  // CRC) differ in dirty and active.
  rows("localpaths", "id pid filetype labelid pathcrc dirty shortdigest",
       {{11, 1, 1, 2, 211, 0, 42}, {12, 1, 1, 3, 212, 0, 42}, {13, 1, 1, 5, 213, 1, 42}, {14, 1, 1, 4, 214, 0, 42},
        {15, 1, 1, 1, 215, 0, 42}});
  rows("remotepaths", "id pid filetype labelid blobid active pathcrc dirty",
       {{31, 0, 1, 2, 0, 0, 211, 0},    // clean twin: 11 stays
        {32, 0, 1, 3, 0, 1, 212, 1},    // dirty but active: 12 stays
        {33, 0, 1, 5, 0, 0, 213, 1},    // gone, but 13 itself is dirty
        {35, 0, 1, 1, 0, 0, 215, 1}});  // gone and 15 clean: about to be deleted
  apr_array_header_t *arr = array();
  // The first 15 digits, 00000000000002a, are 42, the short digest of all five rows; the digits
  // after them do not take part. Row 15 comes first because it is clean and its remote twin with
  // path CRC 215 is inactive and dirty. Row 14 has no twin at all and stays ordinary.
  ASSERT_EQ(0, state_fetch_local_by_digest(s, "00000000000002a0ffff", arr, mp));
  ASSERT_EQ(5, arr->nelts);
  EXPECT_EQ(15, at(arr, 0)->id);
  EXPECT_EQ(1, at(arr, 0)->candelete);
  for (int k = 1; k < arr->nelts; k++) EXPECT_EQ(0, at(arr, k)->candelete) << at(arr, k)->id;
  // A digest shorter than 15 digits is read as far as it goes.
  apr_array_header_t *none = array();
  ASSERT_EQ(0, state_fetch_local_by_digest(s, "2a", none, mp));
  EXPECT_EQ(5, none->nelts);
}

TEST_F(LocalQueryTest, ByDigestPassesOverCopiesWhosePathCannotBeBuilt) {
  // 21 and 22 lie below folder rows that are gone (22 two levels down); 15
  // would come first as a copy about to be deleted, 11 is an ordinary one.
  rows("localpaths", "id pid filetype labelid pathcrc dirty shortdigest",
       {{11, 1, 1, 2, 211, 0, 42}, {20, 77, 2, 4, 220, 0, 0}, {21, 77, 1, 3, 221, 0, 42}, {22, 20, 1, 5, 222, 0, 42},
        {15, 1, 1, 1, 215, 0, 42}});
  rows("remotepaths", "id pid filetype labelid blobid active pathcrc dirty", {{35, 0, 1, 1, 0, 0, 215, 1}});
  apr_array_header_t *arr = array();
  log_rotate();
  ASSERT_EQ(0, state_fetch_local_by_digest(s, "00000000000002a0ffff", arr, mp));
  // Four rows carry the short digest. The two without a path are dropped with a log line each and
  // do not fail the call, and the remaining two keep their order, the copy about to be deleted
  // first.
  ASSERT_EQ(2, arr->nelts);
  EXPECT_EQ(15, at(arr, 0)->id);
  EXPECT_EQ(1, at(arr, 0)->candelete);
  EXPECT_STREQ("docs/a.txt", at(arr, 1)->fullpath);
  EXPECT_TRUE(logged("local row 21 with content 00000000000002a0ffff has no path: not used as a copy"));
  EXPECT_TRUE(logged("local row 22 with content 00000000000002a0ffff has no path: not used as a copy"));
}

TEST_F(LocalQueryTest, ImagesWithoutThumbnailPageByIdAscending) {
  label(20, "IMG.JPG");
  label(21, "scan.tiff");
  label(22, "b.png");
  label(23, "c.gif");
  label(24, "d.jpeg");
  rows("remotepaths", "id pid filetype labelid blobid active blobtype",
       {{50, 0, 1, 20, 0, 1, 0},    // upper-case extension: listed
        {51, 0, 1, 21, 0, 1, 0},    // not an image name
        {52, 0, 1, 22, 0, 1, 4},    // has the first thumbnail
        {53, 0, 1, 23, 0, 1, 8},    // only the second: listed
        {54, 0, 1, 24, 0, 0, 0},    // inactive
        {55, 0, 2, 24, 0, 1, 0}});  // a folder
  exec("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 120) "
       "INSERT INTO remotepaths (id, pid, filetype, labelid, blobid, active) SELECT 1000 + x, 0, 1, 24, 0, 1 FROM n");
  apr_array_header_t *images = nullptr;
  // The third argument is the last id already seen; the page starts after it. Of the rows above,
  // 50 and 53 qualify, followed by 1001 to 1098, which makes the full page of 100.
  ASSERT_EQ(0, state_fetch_no_thumbnail(s, &images, 0, mp));
  ASSERT_EQ(100, images->nelts);
  EXPECT_EQ(50, at(images, 0)->id);
  EXPECT_EQ(53, at(images, 1)->id);
  for (int k = 1; k < images->nelts; k++) EXPECT_LT(at(images, k - 1)->id, at(images, k)->id);
  // Continues after 1098 with 1099 to 1120, 22 images. The array pointer is set to a new page, not
  // added to, so the previous page has to be used up before the call.
  ASSERT_EQ(0, state_fetch_no_thumbnail(s, &images, at(images, 99)->id, mp));
  EXPECT_EQ(22, images->nelts);
  EXPECT_EQ(1099, at(images, 0)->id);
  ASSERT_EQ(0, state_fetch_no_thumbnail(s, &images, 1120, mp));
  EXPECT_EQ(0, images->nelts);
}

// ---- upload resume ----

TEST_F(LocalRecTest, UploadResumeNeedsAllFiveValuesAndAnEnvelopedKey) {
  std::string dir = test_tmpdir("files");
  test_write_file(dir + "/big.bin", "content");
  apr_finfo_t f;
  ASSERT_EQ(APR_SUCCESS, apr_stat(&f, (dir + "/big.bin").c_str(), APR_FINFO_MIN | APR_FINFO_IDENT, mp));
  // Fills the five values a resume record is found by: device, inode, mtime and size from the stat
  // result, and the digest.
  auto attr = [&](const apr_finfo_t &fi, const char *digest) {
    state_info_t a = {};
    state_info_set_identity(&a, &fi);
    SI_SET(&a, digest, digest);
    return a;
  };
  // Turns on the logging of SQL and its bound values. Without it the checks for keys in the log at
  // the end would pass simply because nothing had been written there.
  VERBOSE = VERBOSE_SQL | VERBOSE_TRACE;
  state_info_t save = attr(f, "dig1");
  SI_SET(&save, cachekey, "CACHEKEY-0123");
  SI_SET(&save, datakey, "2:S2V5LXNlY3JldA==");
  ASSERT_EQ(0, state_save_uploadresume(s, &save, mp));

  // Renamed: the same five values.
  ASSERT_EQ(0, rename((dir + "/big.bin").c_str(), (dir + "/moved.bin").c_str()));
  apr_finfo_t moved;
  ASSERT_EQ(APR_SUCCESS, apr_stat(&moved, (dir + "/moved.bin").c_str(), APR_FINFO_MIN | APR_FINFO_IDENT, mp));
  state_info_t *found = nullptr;
  state_info_t key = attr(moved, "dig1");
  ASSERT_EQ(0, state_fetch_uploadresume_by_attrib(s, &found, &key, mp));
  ASSERT_NE(nullptr, found);
  EXPECT_STREQ("CACHEKEY-0123", found->cachekey);
  EXPECT_STREQ("2:S2V5LXNlY3JldA==", found->datakey);

  struct {
    const char *what;
    int64_t dmtime, dsize;
    const char *digest;
  } misses[] = {{"digest", 0, 0, "dig2"}, {"mtime", 1, 0, "dig1"}, {"size", 0, 1, "dig1"}};
  for (const auto &m : misses) {
    state_info_t k = attr(f, m.digest);
    k.mtime += m.dmtime;
    k.size += m.dsize;
    found = &k;
    // A miss is not an error here: the result is 0 and the pointer is cleared, which is why found
    // starts out non-null. Callers have to test the pointer, not the result.
    EXPECT_EQ(0, state_fetch_uploadresume_by_attrib(s, &found, &k, mp)) << m.what;
    EXPECT_EQ(nullptr, found) << m.what;
  }

  // Anything but an envelope is refused and nothing is stored.
  for (const char *plain : {"S2V5LXNlY3JldA==", "00112233445566778899aabbccddeeff", "0:abc", "2:", "", "2:a b",
                            "100:abc"}) {
    state_info_t k = attr(f, "dig3");
    SI_SET(&k, cachekey, "CACHEKEY-0123");
    SI_SET(&k, datakey, plain);
    // Accepted is a form like the saved one, a number, a colon and a text. Turned down are values
    // with no colon, with 0 or 100 as the number, with nothing after the colon or with a space in
    // the text.
    EXPECT_EQ(1, state_save_uploadresume(s, &k, mp)) << plain;
  }
  EXPECT_EQ("1", query("SELECT COUNT(*) FROM uploadresume"));
  EXPECT_TRUE(logged("upload resume record not saved: the data key is not in an envelope\n"));

  ASSERT_EQ(0, state_remove_uploadresume(s, &key, mp));
  ASSERT_EQ(0, state_fetch_uploadresume_by_attrib(s, &found, &key, mp));
  EXPECT_EQ(nullptr, found);
  EXPECT_EQ("0", query("SELECT COUNT(*) FROM uploadresume"));
  EXPECT_EQ(0, state_remove_uploadresume(s, &key, mp));  // nothing left: still 0

  VERBOSE = 0;
  std::string text = log();
  // The binding is still logged, but with a placeholder for its value. This line also proves that
  // bindings were logged at all, which the search for the keys below depends on.
  EXPECT_NE(std::string::npos, text.find("binding :cachekey__text to '(not logged)'"));
  // The strings are the parts of the keys without prefix or padding, so a key logged in another
  // wrapping is found too. The last one comes from a refused value, which must not reach the log
  // either.
  for (const char *secret : {"CACHEKEY-0123", "S2V5LXNlY3JldA", "00112233445566778899"})
    EXPECT_EQ(std::string::npos, text.find(secret)) << secret;
}

// ---- outside a locked operation ----

TEST_F(LocalRecTest, WorkersRefuseToRunOutsideALockedOperation) {
  apr_finfo_t f = finfo(7, 1, 1, 1);
  const char *digest = "x";
  int n = 0;
  // Called without STATE_LOCKED around it, each worker stops at its lock check. The digest lookup
  // returns 2, its value for a refusal as opposed to the 1 of a miss, and still clears the
  // pointer; the other two return 1.
  EXPECT_EQ(2, state_fetch_digest_by_finfo_locked(s, &digest, &f, mp));
  EXPECT_EQ(nullptr, digest);
  EXPECT_EQ(1, state_replace_single_local_locked(s, scanned(0, "x", 2), mp));
  EXPECT_EQ(1, state_trim_digestcache_locked(s, &n, nullptr, nullptr, mp));
  EXPECT_TRUE(logged("assert failed: state is not locked\n"));
}

}  // namespace
