/*
 * Checks the checksum, encoding and digest helpers against fixed values, then the file digest
 * together with its progress reports. The buffer functions place their results in a pool and
 * return 0 or 1, so most tests are tables of input and expected output. The file digest passes its
 * progress to one process-wide hook, which the tests point at the shared status block or at a
 * recorder and clear afterwards. SHA-1 values of buffers and files are compared with each other,
 * so the two routes have to agree.
 */
#include "base/util_digest.h"

#include <apr_strings.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/crc64.h"
#include "base/sqlite3custom.h"
#include "tasks/tasks.h"
#include "testutil.h"

namespace {

class Digest : public PoolTest {};

TEST(Crc64, KnownValues) {
  EXPECT_EQ(UINT64_C(0xE9C6D914C4B8D9CA), crc64_calc(0, "123456789"));
  EXPECT_EQ(UINT64_C(0), crc64_calc(0, ""));
  // The first argument is the running checksum, and empty input hands it back unchanged. This is
  // what makes the chaining below work.
  EXPECT_EQ(UINT64_C(12345), crc64_calc(12345, ""));
  // Continuing over two halves equals one pass.
  EXPECT_EQ(crc64_calc(0, "123456789"), crc64_calc(crc64_calc(0, "1234"), "56789"));
  // The same 64 bits as 0xE9C6D914C4B8D9CA above, read as a signed number because the top bit is
  // set.
  EXPECT_EQ(INT64_C(-1601353934260610614), util_to_labelid("123456789"));
  EXPECT_EQ(0, util_to_labelid(nullptr));
  // Labels are hashed as stored: no folding.
  EXPECT_NE(util_to_labelid("a"), util_to_labelid("A"));
}

TEST(Crc64, PathFoldsCase) {
  EXPECT_EQ(UINT64_C(0x88A677CD00640A7F), crc64_path(0, "a"));
  EXPECT_EQ(crc64_path(0, "a"), crc64_path(0, "A"));
  // The path is hashed as if "/" stood before it, and only after case folding, so "a" and "A" both
  // give the checksum of "/a".
  EXPECT_EQ(crc64_calc(crc64_calc(0, "/"), "a"), crc64_path(0, "a"));
  // Folding turns the sharp s into "ss", so spellings of different byte length agree. The literal
  // is split because "e" would otherwise be read as part of the hex escape.
  EXPECT_EQ(crc64_path(77, "stra\xc3\x9f" "e"), crc64_path(77, "STRASSE"));  // full case folding
  EXPECT_EQ(crc64_path(7, "\xc3\x89t\xc3\xa9"), crc64_path(7, "\xc3\xa9t\xc3\xa9"));
  // Not UTF-8: the raw bytes count.
  EXPECT_EQ(crc64_calc(crc64_calc(5, "/"), "\xff" "Ab"), crc64_path(5, "\xff" "Ab"));
}

TEST(Crc64, SqlFunction) {
  sqlite3 *db = nullptr;
  sqlite3_stmt *stmt = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(":memory:", &db));
  ASSERT_EQ(SQLITE_OK, sqlite3custom_add_crc64_func(db));
  // SQL function names ignore case, so both spellings reach the same function.
  ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(db, "SELECT CRC64('123456789'), CRC64(NULL), crc64(12)", -1, &stmt, nullptr));
  ASSERT_EQ(SQLITE_ROW, sqlite3_step(stmt));
  EXPECT_EQ(INT64_C(-1601353934260610614), sqlite3_column_int64(stmt, 0));
  // NULL stays NULL in SQL, while util_to_labelid turns a null pointer into 0.
  EXPECT_EQ(SQLITE_NULL, sqlite3_column_type(stmt, 1));
  // An integer argument is hashed as its decimal text, so 12 equals "12".
  EXPECT_EQ(util_to_labelid("12"), sqlite3_column_int64(stmt, 2));
  // The statement has to go first: sqlite3_close refuses to close a connection that still has one.
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

TEST_F(Digest, Base64) {
  const char *out = nullptr;
  // A positive type is written before the text with a colon, here "2:"; 0 and -1 add no prefix.
  ASSERT_EQ(0, util_tob64(&out, "\x01\x02\x03", 3, 2, mp));
  EXPECT_STREQ("2:AQID", out);
  for (int type : {0, -1}) {
    ASSERT_EQ(0, util_tob64(&out, "\x01\x02\x03", 3, type, mp));
    EXPECT_STREQ("AQID", out);
  }
  // A length of -1 means up to the terminating zero, here 5 bytes, which need one "=" of padding.
  ASSERT_EQ(0, util_to_b64(&out, "hello", -1, mp));
  EXPECT_STREQ("aGVsbG8=", out);
  ASSERT_EQ(0, util_to_b64(&out, "", 0, mp));
  EXPECT_STREQ("", out);

  struct {
    const char *in;
    // The limits count decoded bytes, and a maxlen of 0 means no upper limit. "QUJD" decodes to 3
    // bytes, so a minimum of 4 or a maximum of 2 fails. Decoding ends at the first "=", so what
    // follows it is ignored.
    int minlen, maxlen, rc;
  } cases[] = {{"QUJD", 3, 3, 0}, {"QUJD", 4, 0, 1}, {"QUJD", 0, 2, 1}, {"QUJD", 0, 0, 0}, {"QUJD=#!garbage", 3, 3, 0}};
  for (auto &c : cases) {
    char *bytes = nullptr;
    int len = -1;
    EXPECT_EQ(c.rc, util_fromb64(&bytes, c.in, c.minlen, c.maxlen, &len, mp)) << c.in;
    // The bytes are handed out even when the length is refused, so a caller has to go by the
    // return code and not by the pointer.
    ASSERT_NE(nullptr, bytes);
    EXPECT_STREQ("ABC", bytes);
    if (c.rc == 0) {
      EXPECT_EQ(3, len);
    }
  }
  char *bytes = nullptr;
  // The length pointer may be null when the caller does not need it.
  EXPECT_EQ(0, util_fromb64(&bytes, "AAEC/w==", 0, 0, nullptr, mp));
  // Five bytes are compared: the four decoded ones and the zero that is put after them.
  EXPECT_EQ(0, memcmp(bytes, "\x00\x01\x02\xff", 5));
}

TEST_F(Digest, Hex) {
  const char *out = nullptr;
  ASSERT_EQ(0, util_bin_to_hex(&out, "\x00\xab\xFF", 3, mp));
  EXPECT_STREQ("00abff", out);
  ASSERT_EQ(0, util_bin_to_hex(&out, "", 0, mp));
  EXPECT_STREQ("", out);

  struct {
    const char *in;
    // The limits again count bytes: "0a0b" is 2 bytes, so a minimum of 3 and a maximum of 1 both
    // refuse it. An odd number of digits and a character that is not hex fail as well.
    int minlen, maxlen, rc, len;
    const char *bytes;
  } cases[] = {
      {"00abFF", 0, 0, 0, 3, "\x00\xab\xff"}, {"", 0, 0, 0, 0, ""},       {"abc", 0, 0, 1, 0, nullptr},
      {"zz", 0, 0, 1, 0, nullptr},            {"0a0b", 3, 0, 1, 0, nullptr}, {"0a0b", 0, 1, 1, 0, nullptr},
      {"0a0b", 2, 2, 0, 2, "\x0a\x0b"},
  };
  for (auto &c : cases) {
    char *bytes = nullptr;
    int len = -1;
    EXPECT_EQ(c.rc, util_fromhex(&bytes, c.in, c.minlen, c.maxlen, &len, mp)) << c.in;
    if (c.rc == 0) {
      EXPECT_EQ(c.len, len);
      ASSERT_NE(nullptr, bytes);
      // The extra byte checks the terminating zero; for the empty input it is the only byte
      // compared.
      EXPECT_EQ(0, memcmp(c.bytes, bytes, static_cast<size_t>(c.len) + 1)) << c.in;
    } else {
      // Unlike util_fromb64, a refused input leaves the pointer null.
      EXPECT_EQ(nullptr, bytes) << c.in;
    }
  }
}

TEST_F(Digest, UrlEncoding) {
  const char *out = nullptr;
  // Letters, digits and "~", "-", ".", "_" pass through, while other bytes become %XX in upper
  // case. A slash is encoded too, so a whole path cannot be passed if its separators should
  // survive.
  ASSERT_EQ(0, util_to_urlenc(&out, "a b~c-._\xc3\xa9/:@%", -1, mp));
  EXPECT_STREQ("a%20b~c-._%C3%A9%2F%3A%40%25", out);
  // With an explicit length the zero byte is data and does not end the input.
  ASSERT_EQ(0, util_to_urlenc(&out, "ab\0c", 4, mp));
  EXPECT_STREQ("ab%00c", out);
}

TEST_F(Digest, BufferDigests) {
  const char *hex = nullptr;
  ASSERT_EQ(0, util_digest(&hex, "abc", 3, mp));
  EXPECT_STREQ("a9993e364706816aba3e25717850c26c9cd0d89d", hex);
  ASSERT_EQ(0, util_digest(&hex, "", 0, mp));
  EXPECT_STREQ("da39a3ee5e6b4b0d3255bfef95601890afd80709", hex);
  ASSERT_EQ(0, util_digest256(&hex, "abc", 3, mp));
  EXPECT_STREQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", hex);
  ASSERT_EQ(0, util_crc32(&hex, "abc", 3, mp));
  EXPECT_STREQ("352441c2", hex);
  // The result is padded to eight digits, so a checksum of zero is still eight characters long.
  ASSERT_EQ(0, util_crc32(&hex, "", 0, mp));
  EXPECT_STREQ("00000000", hex);
}

// Lengths across the fast CRC's block and vector sizes, and the same bytes
// fed in uneven pieces; the values are Python's zlib.crc32 of the same bytes.
TEST_F(Digest, Crc32MatchesZlib) {
  std::string data(100003, '\0');
  // The bytes follow a fixed pattern, 7, 138, 13 and so on, so the expected values stay valid on
  // any machine.
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>((i * 131 + 7) & 0xff);
  struct {
    size_t len;
    const char *want;
  } cases[] = {{1, "4c667a2e"}, {63, "337301c0"}, {4097, "b57c5010"}, {100003, "cdb01cbf"}};
  for (const auto &c : cases) {
    const char *hex = nullptr;
    ASSERT_EQ(0, util_crc32(&hex, data.data(), c.len, mp));
    EXPECT_STREQ(c.want, hex) << c.len;
  }
  uint32_t crc = 0;
  // The pieces grow as 1, 4, 13, 40 and so on, starting at offsets 0, 1, 5 and 18; std::min cuts
  // the last one to what is left.
  for (size_t at = 0, step = 1; at < data.size(); at += step, step = step * 3 + 1)
    crc = util_crc32_update(crc, data.data() + at, std::min(step, data.size() - at));
  EXPECT_EQ(0xcdb01cbfu, crc);
}

TEST(ShortDigest, Table) {
  struct {
    // Only the first 15 hex digits count, which is 60 bits, so the result is never negative.
    // Fifteen f's give 2^60 - 1 and the "abc" after them is ignored. Parsing stops at the first
    // character that is not hex, so "12zz" gives 0x12.
    const char *in;
    int64_t out;
  } cases[] = {
      {"a9993e364706816aba3e25717850c26c9cd0d89d", INT64_C(763804216667957270)},
      {"fffffffffffffffabc", (INT64_C(1) << 60) - 1},
      {"A9993E364706816ABA", INT64_C(763804216667957270)},  // logged as bad, still parsed
      {"12zz", 0x12},
      {"", 0},
  };
  for (auto &c : cases) EXPECT_EQ(c.out, util_to_shortdigest(c.in)) << c.in;
}

class FileDigest : public PoolTest {
 protected:
  void SetUp() override {
    PoolTest::SetUp();
    ASSERT_EQ(0, tasks_attach_shm(&SHM_STATUS, nullptr, mp));
    // Cleared so that a stamp of 0 later proves that nothing was published.
    memset(&SHM_STATUS->digestprog, 0, sizeof SHM_STATUS->digestprog);
    util_set_digest_progress(tasks_publish_digest_progress);  // as start-up does
  }
  void TearDown() override {
    // The hook is process-wide and would otherwise stay active for later tests, after the status
    // block it writes to has been let go.
    util_set_digest_progress(nullptr);
    SHM_STATUS = nullptr;
    PoolTest::TearDown();
  }
};

TEST_F(FileDigest, EmptyFileWritesNoProgress) {
  std::string dir = test_tmpdir("digest-empty");
  test_write_file(dir + "/empty", "");
  const char *hex = nullptr;
  ASSERT_EQ(0, util_file_digest(&hex, (dir + "/empty").c_str(), mp));
  EXPECT_STREQ("da39a3ee5e6b4b0d3255bfef95601890afd80709", hex);
  // With no bytes to read there is no block to report, so the stamp keeps the 0 from SetUp.
  EXPECT_EQ(0, tasks_stamp_load(&SHM_STATUS->digestprog.stamp));
}

TEST_F(FileDigest, ProgressEntryAndLongPath) {
  // The directory name alone has 150 characters, so the path cannot fit the entry and has to be
  // cut.
  std::string dir = test_tmpdir("digest-progress") + "/" + std::string(150, 'n');
  test_run("mkdir -p '" + dir + "'");
  // The 17 extra bytes make the size uneven, so the last read is a short one that must still be
  // counted.
  std::string data(3 * 1024 * 1024 + 17, 'x');
  test_write_file(dir + "/f", data);
  const char *hex = nullptr, *want = nullptr;
  ASSERT_EQ(0, util_file_digest(&hex, (dir + "/f").c_str(), mp));
  ASSERT_EQ(0, util_digest(&want, data.data(), data.size(), mp));
  EXPECT_STREQ(want, hex);
  // A copy: the packed entry's 64-bit fields are not 8-byte aligned.
  const tasks_digestprog_t e = SHM_STATUS->digestprog;
  // Copied to locals because the EXPECT macros take references, which cannot bind to fields of a
  // packed struct.
  const int64_t stamp = e.stamp, size = e.size, read = e.read;
  EXPECT_GT(stamp, apr_time_now() - 60 * APR_USEC_PER_SEC);
  EXPECT_EQ(static_cast<int64_t>(data.size()), size);
  EXPECT_EQ(static_cast<int64_t>(data.size()), read);
  // The stored path is cut to 127 characters and still ends in a zero, or strlen would run past
  // it.
  EXPECT_EQ(127u, strlen(e.path));
  EXPECT_EQ(0, strncmp(e.path, (dir + "/f").c_str(), 127));
}

TEST_F(FileDigest, MissingFileAndDirectoryFail) {
  const char *hex = nullptr;
  std::string dir = test_tmpdir("digest-missing");
  EXPECT_EQ(1, util_file_digest(&hex, (dir + "/missing").c_str(), mp));
  EXPECT_EQ(1, util_file_digest(&hex, dir.c_str(), mp));
  // Neither failure may set the result, so it is still the null from the start.
  EXPECT_EQ(nullptr, hex);
}

struct progress_call_t {
  std::string path;
  int64_t size, done;
};
// The hook takes no argument for caller data, so its calls are collected in a global that the test
// clears before each use.
std::vector<progress_call_t> PROGRESS_CALLS;
void record_progress(const char *path, int64_t size, int64_t done) { PROGRESS_CALLS.push_back({path, size, done}); }

TEST_F(PoolTest, FileDigestReportsEachBlockToItsHook) {
  std::string path = test_tmpdir("digest-hook") + "/f";
  std::string data(2 * 1024 * 1024 + 512 * 1024, 'h');
  test_write_file(path, data);
  const int64_t size = static_cast<int64_t>(data.size());
  const char *hex = nullptr;
  PROGRESS_CALLS.clear();
  util_set_digest_progress(record_progress);
  ASSERT_EQ(0, util_file_digest(&hex, path.c_str(), mp));
  util_set_digest_progress(nullptr);
  ASSERT_GE(PROGRESS_CALLS.size(), 2u);
  int64_t before = 0;
  for (const progress_call_t &c : PROGRESS_CALLS) {
    EXPECT_EQ(path, c.path);
    EXPECT_EQ(size, c.size);
    // Strictly growing counts mean that no block is reported twice and none is reported as empty.
    EXPECT_GT(c.done, before);
    before = c.done;
  }
  EXPECT_EQ(size, PROGRESS_CALLS.back().done);

  // Without a hook nothing is reported.
  PROGRESS_CALLS.clear();
  ASSERT_EQ(0, util_file_digest(&hex, path.c_str(), mp));
  EXPECT_TRUE(PROGRESS_CALLS.empty());
}

TEST_F(FileDigest, NoStatusBlockStillDigests) {
  // The publishing hook from SetUp is still installed, so it has to cope with a missing status
  // block without making the digest fail.
  SHM_STATUS = nullptr;
  std::string dir = test_tmpdir("digest-noshm");
  test_write_file(dir + "/f", "abc");
  const char *hex = nullptr;
  ASSERT_EQ(0, util_file_digest(&hex, (dir + "/f").c_str(), mp));
  EXPECT_STREQ("a9993e364706816aba3e25717850c26c9cd0d89d", hex);
}

}  // namespace
