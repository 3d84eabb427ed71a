// Row record helpers, the path-record counts and the saved history position.
#include <apr_time.h>

#include <cstring>
#include <string>

#include "state_rows_fixture.h"

namespace {

// Checks the state store's row helpers at three levels. Flattening and copying work on in-memory
// state_info_t records, the counts are compared with the sqlite3 program reading the same database
// file, and the history position is written through the store and read back both by SQL and by its
// fetch call. The tests share the store handle, pool and log of StateRowsTest, and CountsTest adds
// its rows before each test. Failure cases check what the caller's variables hold afterwards as
// well as the return value, since callers may go on using them.
class RowsTest : public StateRowsTest {};

// ---- row record helpers ----

TEST_F(RowsTest, FlatteningPacksFlaggedTextsInOrderAndStopsWhenFull) {
  state_info_t in = {}, out = {};
  SI_SET(&in, label, "abc");
  SI_SET(&in, fullpath, "x/y");
  in.digest = "unflagged";  // not packed, keeps its pointer
  SI_SET(&in, id, 42);
  char buf[8];
  // The filler makes untouched bytes visible. The two texts need 4 + 4 bytes with their
  // terminators, so they fill the 8 bytes exactly.
  memset(buf, '#', sizeof buf);
  ASSERT_EQ(0, state_serialize_info(&out, &in, buf, 8));
  EXPECT_EQ(0, memcmp(buf, "abc\0x/y\0", 8));
  EXPECT_EQ(buf, out.label);
  EXPECT_EQ(buf + 4, out.fullpath);
  EXPECT_EQ(in.digest, out.digest);
  EXPECT_EQ(42, out.id);
  EXPECT_EQ(in.setflags, out.setflags);

  memset(buf, '#', sizeof buf);
  // One byte short: label takes 4 of the 7 bytes, and the 3 left cannot hold "x/y" with its
  // terminator. A failed call therefore leaves a half-moved record, with label in the buffer and
  // fullpath still at the source.
  EXPECT_EQ(1, state_serialize_info(&out, &in, buf, 7));
  EXPECT_TRUE(logged("not enough space to serialize fullpath"));
  EXPECT_EQ(buf, out.label);  // moved before the failure
  EXPECT_EQ(in.fullpath, out.fullpath);

  // A flagged text without a pointer is refused by name.
  state_info_t nul = {};
  SI_SET(&nul, cachekey, nullptr);
  EXPECT_EQ(1, state_serialize_info(&out, &nul, buf, 8));
  EXPECT_TRUE(logged("key cachekey is NULL"));
}

TEST_F(RowsTest, FlatteningWithoutTextFlagsLeavesAnyBufferAlone) {
  state_info_t in = {}, out = {};
  in.label = "abc";  // pointer without its flag
  SI_SET(&in, size, 9);
  char buf[4];
  memset(buf, '#', sizeof buf);
  // Only size is flagged, and a number takes no buffer space, so even a length of 0 succeeds.
  for (int len : {0, 1, 4}) {
    EXPECT_EQ(0, state_serialize_info(&out, &in, buf, len)) << len;
    EXPECT_EQ(0, memcmp(buf, "####", 4)) << len;
    EXPECT_EQ(in.label, out.label);
  }
}

TEST_F(RowsTest, CopyDuplicatesEverySetTextPointerAndSharesThePassword) {
  // Kept in writable strings rather than literals so that the bytes can be changed after the copy;
  // a copy that merely shared the pointers would then read "Xddd" and "Xame".
  std::string digest = "dddd", label = "name";
  state_info_t in = {}, *copy = nullptr;
  SI_SET(&in, label, label.c_str());
  in.digest = digest.c_str();  // flag clear, pointer set
  SI_SET(&in, password, "pw");
  SI_SET(&in, pid, 5);
  ASSERT_EQ(0, state_dup_state_info(&copy, &in, mp));
  ASSERT_NE(nullptr, copy);
  EXPECT_NE(in.label, copy->label);
  EXPECT_NE(in.digest, copy->digest);
  digest[0] = label[0] = 'X';  // the source's memory changes under it
  EXPECT_STREQ("dddd", copy->digest);
  EXPECT_STREQ("name", copy->label);
  // The password text is shared, not duplicated, so the copy's password is usable only as long as
  // the source's text lives.
  EXPECT_EQ(in.password, copy->password);
  EXPECT_EQ(nullptr, copy->cachekey);
  EXPECT_EQ(5, copy->pid);
  EXPECT_EQ(in.setflags, copy->setflags);
}

// ---- counts ----

class CountsTest : public StateRowsTest {
 protected:
  void SetUp() override {
    StateRowsTest::SetUp();
    // Digest 0x10 sits on rows of several file types on purpose. Without the filetype filter the
    // local count would be 4 instead of 2, and without the filetype and active filters the remote
    // one would be 3 instead of 1.
    local(1, 0, 2, "dir", 0x10);
    local(2, 1, 1, "f1", 0x10);
    local(3, 1, 1, "f2", 0x10);
    local(4, 1, 99, "gone", 0x10);
    local(5, 0, 1, "other", 0x20);
    remote(1, 0, 2, "");
    remote(2, 1, 1, "f1", 1, 0, 0x10);
    remote(3, 1, 1, "deleted", 0, 0, 0x10);
    remote(4, 1, 2, "dir", 1, 0, 0x10);
    remote(5, 1, 1, "other", 1, 0, 0x20);
  }
  // sqlite3's own answer.
  int64_t cli(const std::string &sql) {
    std::string out;
    // The SQL stands in double quotes on a shell command line, so it must not itself contain
    // double quotes, dollar signs or backticks.
    EXPECT_EQ(0, test_run("sqlite3 '" + dbfile + "' \"" + sql + "\"", &out));
    return std::stoll(out);
  }
};

TEST_F(CountsTest, EachCountAgreesWithSqlite) {
  int32_t c32 = -1;
  int64_t c64 = -1;
  ASSERT_EQ(0, state_count_local_by_filetype(s, &c32, 2, mp));
  EXPECT_EQ(cli("SELECT count(*) FROM localpaths WHERE filetype = 2 AND id != 0"), c32);
  EXPECT_EQ(1, c32);  // the root is not counted
  ASSERT_EQ(0, state_count_local_by_filetype(s, &c32, 1, mp));
  EXPECT_EQ(cli("SELECT count(*) FROM localpaths WHERE filetype = 1"), c32);
  ASSERT_EQ(0, state_count_remote_by_filetype(s, &c64, 1, mp));
  EXPECT_EQ(cli("SELECT count(*) FROM remotepaths WHERE filetype = 1"), c64);
  EXPECT_EQ(3, c64);  // the inactive file too
  ASSERT_EQ(0, state_count_remote_total(s, &c64, mp));
  EXPECT_EQ(cli("SELECT count(*) FROM remotepaths"), c64);
  EXPECT_EQ(6, c64);  // row 0 and the root included
  ASSERT_EQ(0, state_count_remote_by_shortdigest(s, &c32, 0x10, mp));
  EXPECT_EQ(cli("SELECT count(*) FROM remotepaths WHERE shortdigest = 16 AND filetype = 1 AND active > 0"), c32);
  EXPECT_EQ(1, c32);  // neither the inactive file nor the folder
  ASSERT_EQ(0, state_count_local_by_shortdigest(s, &c32, 0x10, mp));
  EXPECT_EQ(cli("SELECT count(*) FROM localpaths WHERE shortdigest = 16 AND filetype = 1"), c32);
  EXPECT_EQ(2, c32);  // the files: neither the folder nor the deletion that names the content
  // A digest that no row has is a success with count 0, not a failure.
  ASSERT_EQ(0, state_count_local_by_shortdigest(s, &c32, 0x777, mp));
  EXPECT_EQ(0, c32);
}

TEST_F(CountsTest, RemoteDigestCountNeedsItsIndex) {
  // The statement names this index, and SQLite refuses to prepare such a statement once the index
  // is gone instead of falling back to a table scan. The -7 shows that the caller's count is left
  // alone.
  exec("DROP INDEX remotepath_shortdigest_idx");
  int32_t c32 = -7;
  EXPECT_EQ(1, state_count_remote_by_shortdigest(s, &c32, 0x10, mp));
  EXPECT_EQ(-7, c32);
  EXPECT_TRUE(logged("prepare query failed 'no such index: remotepath_shortdigest_idx'"));
  EXPECT_TRUE(logged("QGET_VA(select_remotepath_num_by_shortdigest, &r, s, shortdigest) failed"));
}

// ---- history position ----

TEST_F(RowsTest, HistoryPositionIsOneRowPerPid) {
  int64_t before = apr_time_now();
  ASSERT_EQ(0, state_replace_lasthistid(s, 500, -1, mp));
  ASSERT_EQ(0, state_replace_lasthistid(s, 9, 7, mp));
  EXPECT_EQ("-1|500", query("SELECT pid || '|' || histid FROM lasthistids WHERE pid = -1"));
  int64_t stamp = std::stoll(query("SELECT timestamp FROM lasthistids WHERE pid = -1"));
  EXPECT_LE(before, stamp);
  // Times are in microseconds, so the stamp has to fall within two seconds of the call.
  EXPECT_LT(stamp - before, 2 * 1000 * 1000);

  int64_t histid = -1, updated = -1;
  ASSERT_EQ(0, state_fetch_lasthistid(s, &histid, &updated, -1, mp));
  EXPECT_EQ(500, histid);
  EXPECT_EQ(stamp, updated);
  // A lower position overwrites a higher one: 500 becomes 0 for pid -1, while pid 7 keeps its 9.
  ASSERT_EQ(0, state_replace_lasthistid(s, 0, -1, mp));
  ASSERT_EQ(0, state_fetch_lasthistid(s, &histid, nullptr, -1, mp));
  EXPECT_EQ(0, histid);
  ASSERT_EQ(0, state_fetch_lasthistid(s, &histid, nullptr, 7, mp));
  EXPECT_EQ(9, histid);
  ASSERT_EQ(0, state_fetch_lasthistid(s, nullptr, nullptr, 7, mp));

  // A pid without a row is not an error: both outputs are set to 0, replacing the 33s.
  histid = updated = 33;
  ASSERT_EQ(0, state_fetch_lasthistid(s, &histid, &updated, 12345, mp));
  EXPECT_EQ(0, histid);
  EXPECT_EQ(0, updated);
}

TEST_F(RowsTest, FailedHistoryReadLeavesTheCallersValues) {
  // Without the table the read really fails, and unlike for an unknown pid the outputs keep 41 and
  // 42, so only the return value tells the caller that they are stale.
  exec("DROP TABLE lasthistids");
  int64_t histid = 41, updated = 42;
  EXPECT_EQ(1, state_fetch_lasthistid(s, &histid, &updated, -1, mp));
  EXPECT_EQ(41, histid);
  EXPECT_EQ(42, updated);
  EXPECT_TRUE(logged("select_lasthistid failed for -1"));
  EXPECT_EQ(1, state_replace_lasthistid(s, 5, -1, mp));
  EXPECT_TRUE(logged("QPUT_EX(update_lasthistid_by_pid, s, &info) failed (0x1)"));
}

}  // namespace
