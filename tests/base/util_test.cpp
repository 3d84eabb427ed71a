/*
 * Checks the blurring of names and paths, bounded text search, minimum functions, path joining,
 * file existence and folder creation in the base library. Most tests run a table of inputs through
 * one helper and compare the text it gives. The blur helpers overwrite their argument, so they
 * work on a std::string copy and get its length passed in. The file tests use a pool and a folder
 * from test_tmpdir.
 */
#include "base/util.h"

#include <sys/stat.h>

#include <cstring>
#include <string>

#include "testutil.h"

namespace {

TEST(UtilBlur, TextTable) {
  // Longer texts keep three bytes at each end: "Photos-2019A" becomes Pho, xxx-dd, 19A, with x or
  // X for letters and d for digits. Six characters keep just the last three, and five stay as they
  // are. The work is done per byte, so the four-byte emoji is cut and its last byte becomes u.
  struct {
    const char *in, *out;
  } cases[] = {
      {"Photos-2019A", "Phoxxx-dd19A"},
      {"Holiday12", "Holxxxy12"},
      {"Abc123", "Xxx123"},
      {"Abcde", "Abcde"},
      {"Caf\xc3\xa9Noir9", "Caf2uXxir9"},
      {"", ""},
      {"\xf0\x9f\x98\x80" "abcdefgh", "\xf0\x9f\x98" "uxxxxxfgh"},
      {"ABC\xf8\xfc\xfe\xff\x01" "xyz", "ABC56??\x01xyz"},
  };
  for (auto &c : cases) {
    std::string s = c.in;
    util_blur_text(s.data(), static_cast<int>(s.size()));
    EXPECT_EQ(c.out, s) << c.in;
  }
}

TEST(UtilBlur, PathTable) {
  // Each path component is blurred by itself, so "Users" and "anna" are short enough to stay. URLs
  // are left alone except for the value of proxy=, and their scheme is recognised in capitals too.
  struct {
    const char *in, *out;
  } cases[] = {
      {"/Users/anna/Documents/tax.pdf", "/Users/anna/Docxxxnts/xxx.pdf"},
      {"HTTPS://host/x?a=1&proxy=1a2B3d&x=1", "HTTPS://host/x?a=1&proxy=xxxxxx&x=1"},
      {"https://host/Documents/path", "https://host/Documents/path"},
      {"C:\\Users\\Documents", "C:\\Users\\Docxxxnts"},
      {"//Holiday12//", "//Holxxxy12//"},
  };
  for (auto &c : cases) {
    std::string s = c.in;
    util_blur_path(s.data(), static_cast<int>(s.size()));
    EXPECT_EQ(c.out, s) << c.in;
  }
}

TEST(UtilStrnstr, Bounds) {
  const char *s = "abcdef";
  // The whole match has to lie within the limit: "cd" ends at byte 4, so 4 finds it and 3 does
  // not. A limit past the end is fine, since the search stops at the NUL.
  EXPECT_EQ(s + 2, util_strnstr(s, "cd", 4));
  EXPECT_EQ(nullptr, util_strnstr(s, "cd", 3));
  EXPECT_EQ(s, util_strnstr(s, "", 0));
  EXPECT_EQ(nullptr, util_strnstr(s, "fg", 100));
  EXPECT_EQ(s + 5, util_strnstr(s, "f", 100));
}

TEST(UtilLesser, Both) {
  EXPECT_EQ(-3, lesserof(-3, 2));
  // Both values need more than 32 bits, so a version that cut them to int would return 0.
  EXPECT_EQ(INT64_C(1) << 40, lesserof64(INT64_C(1) << 41, INT64_C(1) << 40));
}

class UtilPaths : public PoolTest {};

TEST_F(UtilPaths, ConcatAndNormalize) {
  // The parts are joined with a slash without looking at those already there, hence "/x//label". A
  // dir that is null, empty or "." is left out.
  struct {
    const char *dir, *label, *out;
  } cat[] = {{".", "a", "a"}, {"", "a", "a"}, {nullptr, "a", "a"}, {"/x/", "label", "/x//label"}, {"/x", "y", "/x/y"}};
  for (auto &c : cat) {
    const char *out = nullptr;
    ASSERT_EQ(0, util_concat_path(&out, c.dir, c.label, mp));
    EXPECT_STREQ(c.out, out);
  }
  struct {
    // Trailing slashes are removed, down to an empty text for the root.
    const char *in, *out;
  } norm[] = {{"/", ""}, {"/x//", "/x"}, {"a/b", "a/b"}, {"", ""}};
  for (auto &c : norm) {
    const char *out = nullptr;
    ASSERT_EQ(0, util_normalize_path(&out, c.in, mp));
    EXPECT_STREQ(c.out, out);
  }
}

TEST_F(UtilPaths, ExistsAndStat) {
  std::string dir = test_tmpdir("exists");
  test_write_file(dir + "/a", "12345");
  int exists = 7;
  apr_finfo_t fi;
  EXPECT_EQ(0, util_path_exists(&exists, (dir + "/a").c_str(), &fi, mp));
  EXPECT_EQ(1, exists);
  EXPECT_EQ(5, fi.size);
  EXPECT_EQ(APR_REG, fi.filetype);
  // A missing file is an answer, not an error: the call returns 0 and sets exists to 0. The file
  // info pointer may be null.
  EXPECT_EQ(0, util_path_exists(&exists, (dir + "/missing").c_str(), nullptr, mp));
  EXPECT_EQ(0, exists);
  EXPECT_EQ(0, util_path_exists(&exists, (dir + "/a/b").c_str(), nullptr, mp));  // below a file
  EXPECT_EQ(0, exists);

  EXPECT_EQ(0, util_stat(&fi, (dir + "/a").c_str(), APR_FINFO_INODE, mp));
  EXPECT_TRUE(fi.valid & APR_FINFO_INODE);
  // util_stat hands back the APR status itself, so callers can tell a missing file from other
  // errors.
  apr_status_t st = util_stat(&fi, (dir + "/missing").c_str(), 0, mp);
  EXPECT_TRUE(APR_STATUS_IS_ENOENT(st));
}

TEST(UtilStatInfo, MissingBits) {
  apr_finfo_t fi{};
  fi.valid = APR_FINFO_DEV | APR_FINFO_SIZE;
  // The result is 1 only if each requested bit is set in valid; here the inode bit is missing.
  EXPECT_EQ(0, util_cmp_valid_stat_info(APR_FINFO_DEV | APR_FINFO_INODE, &fi));
  EXPECT_EQ(1, util_cmp_valid_stat_info(APR_FINFO_DEV | APR_FINFO_SIZE, &fi));
}

TEST_F(UtilPaths, Mkdir) {
  std::string dir = test_tmpdir("mkdir");
  EXPECT_EQ(0, util_simple_mkdir((dir + "/a/b/c").c_str(), mp));
  // Creating a folder that already exists succeeds, so callers need no check beforehand. A regular
  // file in the path makes the call fail.
  EXPECT_EQ(0, util_simple_mkdir((dir + "/a/b/c").c_str(), mp));
  test_write_file(dir + "/file", "x");
  EXPECT_EQ(1, util_simple_mkdir((dir + "/file/sub").c_str(), mp));
  EXPECT_EQ(0, util_private_mkdir((dir + "/p/q").c_str(), mp));
  struct stat st;
  ASSERT_EQ(0, stat((dir + "/p/q").c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 0777);
}

}  // namespace
