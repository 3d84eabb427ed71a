/*
 * Tests the helpers of base/util_format.h that deal with particular formats: a small JSON file
 * holding a share id, gzip output, Unicode signatures and SQLite databases. Inputs mostly come
 * from tables of cases, and several results are checked with the gzip and sqlite3 programs instead
 * of the code under test. The zip and database copy tests share one callback, which records the
 * progress it is given in a ProgressLog and can ask for an abort at a chosen call.
 */
#include "base/util_format.h"

#include <sqlite3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testutil.h"

namespace {

class Format : public PoolTest {
 protected:
  std::string dir;
  void SetUp() override {
    PoolTest::SetUp();
    // The directory is named after the running test, so tests of this fixture do not see each
    // other's files.
    dir = test_tmpdir(std::string("fmt-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
};

// A failed ASSERT leaves this helper but not the test that called it. The connection is closed at
// the end so that it holds no lock when the checks open the file.
static void make_db(const std::string &path, const char *sql) {
  sqlite3 *db = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), &db));
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, sql, nullptr, nullptr, nullptr));
  sqlite3_close(db);
}

TEST_F(Format, InfoFileRead) {
  // The call returns 0 in each case and the id tells them apart: -1 for valid JSON without a
  // usable number, 0 for a missing file or broken JSON. 9007199254740993 is 2^53 + 1, which a
  // double cannot hold, so it reads back one lower; 1e300 does not fit an int64_t and gives -1.
  struct {
    const char *content;  // nullptr: no file
    int64_t shareid;
  } cases[] = {
      {"{\"shareid\":12}", 12},     {"{\"other\":1}", -1},        {"garbage{", 0},
      {nullptr, 0},                 {"{\"shareid\":\"12\"}", -1}, {"[1,2]", -1},
      {"{\"shareid\":9007199254740993}", 9007199254740992},  // held as a double
      {"{\"shareid\":1e300}", -1},
  };
  for (auto &c : cases) {
    std::string name = "info";
    // Removes the file of the previous case, since the nullptr case needs it to be absent.
    unlink((dir + "/info").c_str());
    if (c.content) test_write_file(dir + "/info", c.content);
    int64_t id = 99;
    EXPECT_EQ(0, util_parse_infofile(dir.c_str(), name.c_str(), &id, mp));
    EXPECT_EQ(c.shareid, id) << (c.content ? c.content : "(missing)");
  }
}

TEST_F(Format, InfoFileUpdate) {
  std::string path = dir + "/.zelvoinfo";
  ASSERT_EQ(0, util_update_infofile(dir.c_str(), ".zelvoinfo", 123456, mp));
  EXPECT_EQ("{\"shareid\":123456}", test_read_file(path));
  ASSERT_EQ(0, util_update_infofile(dir.c_str(), ".zelvoinfo", 7, mp));
  EXPECT_EQ("{\"shareid\":7}", test_read_file(path));

  // The same id again: the file is not written.
  struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  // Sets the times to a fixed second in the past, so any rewrite would show as a newer
  // modification time.
  ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), old, 0));
  ASSERT_EQ(0, util_update_infofile(dir.c_str(), ".zelvoinfo", 7, mp));
  struct stat st;
  ASSERT_EQ(0, stat(path.c_str(), &st));
  EXPECT_EQ(1000000000, st.st_mtime);
  int64_t id = 0;
  util_parse_infofile(dir.c_str(), ".zelvoinfo", &id, mp);
  EXPECT_EQ(7, id);

  EXPECT_EQ(1, util_update_infofile((dir + "/missing").c_str(), ".zelvoinfo", 7, mp));
}

struct ProgressLog {
  std::vector<double> done;
  // Counts calls from 1. The default -1 matches no call, so nothing is aborted.
  int abort_at = -1;
};

static int record_progress(void *arg, double dltotal, double dlnow, double, double ulnow) {
  ProgressLog *p = static_cast<ProgressLog *>(arg);
  EXPECT_EQ(0, dltotal);
  EXPECT_EQ(0, dlnow);
  p->done.push_back(ulnow);
  // The entry is added first, so the size is the number of the current call. The result is 1, a
  // request to stop, at call abort_at and 0 otherwise.
  return static_cast<int>(p->done.size()) == p->abort_at;
}

TEST_F(Format, ZipMatchesGunzip) {
  std::string data;
  for (int i = 0; i < 30000; i++) data += std::to_string(i * 7919) + "\n";
  test_write_file(dir + "/src", data);
  ProgressLog log;
  ASSERT_EQ(0, util_zip_file((dir + "/src").c_str(), (dir + "/src.gz").c_str(), record_progress, &log, mp));
  std::string out;
  ASSERT_EQ(0, test_run("gzip -dc '" + dir + "/src.gz'", &out));
  EXPECT_TRUE(out == data);
  // One progress call is expected for each block of 64 KiB, rounded up: 65537 bytes would give 2
  // calls. The last call reports the full size of the source.
  ASSERT_EQ((data.size() + 65535) / 65536, log.done.size());
  EXPECT_EQ(static_cast<double>(data.size()), log.done.back());

  ProgressLog abort;
  abort.abort_at = 1;
  // A stop asked for by the callback returns 2, other failures return 1, and no target file may
  // remain after either.
  EXPECT_EQ(2, util_zip_file((dir + "/src").c_str(), (dir + "/b.gz").c_str(), record_progress, &abort, mp));
  EXPECT_NE(0, access((dir + "/b.gz").c_str(), F_OK));
  EXPECT_EQ(1, util_zip_file((dir + "/missing").c_str(), (dir + "/c.gz").c_str(), nullptr, nullptr, mp));
  EXPECT_NE(0, access((dir + "/c.gz").c_str(), F_OK));
  // A directory cannot be read: no archive that looks complete.
  EXPECT_EQ(1, util_zip_file(dir.c_str(), (dir + "/d.gz").c_str(), nullptr, nullptr, mp));
  EXPECT_NE(0, access((dir + "/d.gz").c_str(), F_OK));
}

TEST(UnicodeSig, Table) {
  // Longer signatures win over shorter ones: FF FE followed by 00 00 gives 4, followed by 00 01 it
  // gives 2. Cases containing a NUL need an explicit length, and literals are split before a
  // letter such as "a" because it would be read as part of the hex escape.
  struct {
    std::string text;
    int siglen;
  } cases[] = {
      {"\xFE\xFF" "a", 2},
      {"\xFF\xFE", 2},
      {std::string("\xFF\xFE\x00\x00", 4), 4},
      {std::string("\xFF\xFE\x00\x01", 4), 2},
      {"\xEF\xBB\xBF" "abc", 3},
      {std::string("\x00\x00\xFE\xFF", 4), 4},
      {"\x0E\xFE\xFF", 3},
      {"\xFB\xEE\x28", 3},
      {"\x2B\x2F\x76\x38\x2D", 5},
      {"\x2B\x2F\x76\x38" "a", 4},
      {"\x2B\x2F\x76\x39", 4},
      {"\x2B\x2F\x76\x2B", 4},
      {"\x2B\x2F\x76\x2F", 4},
      {"\x2B\x2F\x76\x41", 0},
      {"\xDD\x73\x66\x73", 4},
      {"\xEF\xBB", 0},
      {"plain", 0},
  };
  for (auto &c : cases) {
    int siglen = -1;
    EXPECT_EQ(0, util_detect_unicode_sig(c.text.data(), c.text.size(), &siglen));
    EXPECT_EQ(c.siglen, siglen) << testing::PrintToString(c.text);
  }
  EXPECT_EQ(1, util_detect_unicode_sig("abc", 0, nullptr));
}

TEST_F(Format, StripBom) {
  const char *out = nullptr;
  // A length of 0 means that the text runs to its terminating NUL.
  ASSERT_EQ(0, util_strip_bom(&out, "\xEF\xBB\xBF" "abc", 0, mp));
  EXPECT_STREQ("abc", out);
  ASSERT_EQ(0, util_strip_bom(&out, "abc", 0, mp));
  EXPECT_STREQ("abc", out);
  ASSERT_EQ(0, util_strip_bom(&out, "\x2B\x2F\x76\x38\x2Dx", 0, mp));
  EXPECT_STREQ("x", out);
  // Only srclen bytes are the text.
  ASSERT_EQ(0, util_strip_bom(&out, "\xEF\xBB\xBF" "abcdef", 5, mp));
  // Five bytes less the three of the signature leave "ab", and the result is terminated there.
  EXPECT_STREQ("ab", out);
}

TEST_F(Format, DbChecks) {
  std::string sound = dir + "/sound.db", text = dir + "/text.db", missing = dir + "/missing.db",
              versioned = dir + "/v.db";
  make_db(sound, "CREATE TABLE t(a); INSERT INTO t VALUES(1);");
  make_db(versioned, "CREATE TABLE dbversion(v);");
  test_write_file(text, std::string(3000, 't'));
  // The calls return 0 for all four files, because each could be judged. A missing file is not
  // corrupt, and a plain text file is corrupt but simply has no dbversion table.
  struct {
    const std::string &path;
    int corrupt, quick, has;
  } cases[] = {
      {missing, 0, 0, 0},
      {text, 1, 1, 0},
      {sound, 0, 0, 0},
      {versioned, 0, 0, 1},
  };
  for (auto &c : cases) {
    int corrupt = -1, quick = -1, has = -1;
    EXPECT_EQ(0, util_db_is_corrupt(c.path.c_str(), &corrupt, mp));
    EXPECT_EQ(0, util_db_quick_corrupt_check(c.path.c_str(), &quick, mp));
    EXPECT_EQ(0, util_db_has_dbversion(c.path.c_str(), &has, mp));
    EXPECT_EQ(c.corrupt, corrupt) << c.path;
    EXPECT_EQ(c.quick, quick) << c.path;
    EXPECT_EQ(c.has, has) << c.path;
  }
  EXPECT_NE(0, access(missing.c_str(), F_OK));  // checks never create
}

// A database another connection holds exclusively is busy, not corrupt: the
// checks give no answer rather than a wrong one.
TEST_F(Format, BusyDatabaseIsNotCorrupt) {
  std::string path = dir + "/busy.db";
  make_db(path, "CREATE TABLE dbversion(version); INSERT INTO dbversion VALUES (1);");
  sqlite3 *holder = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), &holder));
  // An exclusive transaction in the default journal mode keeps other connections from reading, so
  // the checks cannot get at the content.
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(holder, "BEGIN EXCLUSIVE; INSERT INTO dbversion VALUES (2);", nullptr, nullptr,
                                    nullptr));
  int corrupt = -1, quick = -1, has = -1;
  // The return value 1 says that there is no verdict, although the output is set to 0. Callers
  // have to look at the return value first.
  EXPECT_EQ(1, util_db_is_corrupt(path.c_str(), &corrupt, mp));
  EXPECT_EQ(0, corrupt);
  EXPECT_EQ(1, util_db_quick_corrupt_check(path.c_str(), &quick, mp));
  EXPECT_EQ(0, quick);
  EXPECT_EQ(1, util_db_has_dbversion(path.c_str(), &has, mp));
  sqlite3_exec(holder, "ROLLBACK;", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  EXPECT_EQ(0, util_db_is_corrupt(path.c_str(), &corrupt, mp));
  EXPECT_EQ(0, corrupt);
}

TEST_F(Format, DbIntegrityFailure) {
  // A database whose table pages are overwritten: the header and schema
  // still read, the integrity check does not pass.
  std::string path = dir + "/broken.db";
  make_db(path,
          "PRAGMA page_size=1024; CREATE TABLE t(a); "
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<2000) "
          "INSERT INTO t SELECT randomblob(200) FROM n; CREATE INDEX ti ON t(a);");
  // Zeroes 40 pages of 1024 bytes after skipping 20, which is pages 21 to 60. conv=notrunc keeps
  // the rest of the file, and page 1 with the header is not touched.
  ASSERT_EQ(0, test_run("dd if=/dev/zero of='" + path + "' bs=1024 seek=20 count=40 conv=notrunc status=none"));
  int corrupt = -1, quick = -1;
  EXPECT_EQ(0, util_db_is_corrupt(path.c_str(), &corrupt, mp));
  EXPECT_EQ(1, corrupt);
  // The quick check does not notice damaged table pages, so it passes the file that the full check
  // rejects.
  EXPECT_EQ(0, util_db_quick_corrupt_check(path.c_str(), &quick, mp));
  EXPECT_EQ(0, quick);
}

TEST_F(Format, DbCopyReportsEachStep) {
  std::string src = dir + "/src.db", dst = dir + "/dst.db";
  make_db(src,
          "PRAGMA page_size=1024; CREATE TABLE t(a); "
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<2300) "
          "INSERT INTO t SELECT randomblob(900) FROM n;");
  ProgressLog log;
  ASSERT_EQ(0, util_db_copy(src.c_str(), dst.c_str(), record_progress, &log, mp));
  // A page of 1024 bytes has room for one 900-byte row, so 2300 rows take a little over 2300
  // pages. Progress comes after 1000 and 2000 pages, and the last, shorter step completes the copy
  // without a call.
  ASSERT_EQ(2u, log.done.size());
  EXPECT_EQ(1000, log.done[0]);
  EXPECT_EQ(2000, log.done[1]);
  std::string out;
  ASSERT_EQ(0, test_run("sqlite3 '" + dst + "' 'SELECT count(*) FROM t; PRAGMA page_count;'", &out));
  EXPECT_EQ("2300\n", out.substr(0, 5));
  struct stat st;
  ASSERT_EQ(0, stat(dst.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);

  ProgressLog abort;
  abort.abort_at = 1;
  // A stop through the callback returns 1 here, not 2 as in util_zip_file.
  EXPECT_EQ(1, util_db_copy(src.c_str(), (dir + "/a.db").c_str(), record_progress, &abort, mp));
}

TEST_F(Format, DbCopyOfMissingSourceKeepsDestination) {
  std::string dst = dir + "/dst.db";
  make_db(dst, "CREATE TABLE keep(a); INSERT INTO keep VALUES(42);");
  EXPECT_EQ(1, util_db_copy((dir + "/missing.db").c_str(), dst.c_str(), nullptr, nullptr, mp));
  // sqlite3_open creates a missing file by default, so the copy must not leave an empty source
  // database behind, nor replace the destination with one.
  EXPECT_NE(0, access((dir + "/missing.db").c_str(), F_OK));
  std::string out;
  ASSERT_EQ(0, test_run("sqlite3 '" + dst + "' 'SELECT a FROM keep'", &out));
  EXPECT_EQ("42\n", out);
}

}  // namespace
