/*
 * Checks the name, path and sorting helpers of the base library: UTF-8 comparison and
 * normalization, pattern and folder lists, option search, path splitting and joining, file name
 * rules and conflict renames. Tests take their memory from the pool mp, build inputs with
 * str_array and nul_list, and turn result arrays back into strings with str_items for comparison.
 * Most outputs start from a marker such as "unset", so a null result shows that the helper wrote
 * it. Several failures are recognised by their text in recent_log(), so such a check has to follow
 * the call that logs it. Tests that need real files create them in a folder from test_tmpdir.
 */
#include "base/util.h"

#include <apr_strings.h>
#include <sys/stat.h>
#include <utime.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "base/log.h"
#include "testlog.h"
#include "testutil.h"

namespace {

// Each text is copied into the pool, so the array stays valid after the caller's strings are gone.
// The 4 is a starting capacity; APR arrays grow on push.
apr_array_header_t *str_array(apr_pool_t *mp, std::vector<const char *> items) {
  apr_array_header_t *arr = apr_array_make(mp, 4, sizeof(char *));
  for (const char *s : items) APR_ARRAY_PUSH(arr, const char *) = apr_pstrdup(mp, s);
  return arr;
}

// Copying into std::string makes EXPECT_EQ compare text, not addresses. Elements must not be null,
// because a std::string cannot be built from a null pointer.
std::vector<std::string> str_items(const apr_array_header_t *arr) {
  std::vector<std::string> out;
  for (int i = 0; i < arr->nelts; i++) out.push_back(APR_ARRAY_IDX(arr, i, const char *));
  return out;
}

// A list of NUL-terminated texts ended by an empty one.
std::string nul_list(std::vector<std::string> items) {
  std::string out;
  // Adding '\0' to a std::string stores a real byte, which c_str() still exposes: {"a?c", "*"}
  // becomes a?c, NUL, *, NUL, NUL. An empty item in the middle would end the list early for a
  // reader.
  for (auto &s : items) out += s + '\0';
  return out + '\0';
}

class UtilName : public PoolTest {};

TEST_F(UtilName, CaseFoldingPrefixAndFallback) {
  // The sharp s folds to "ss", so both sides become "strasse". The literal is split because the e
  // would otherwise be read as another digit of the hex escape.
  EXPECT_EQ(0, util_utf8_strcasecmp("Stra\xc3\x9f" "e", "STRASSE"));
  // Folding does not compose characters: a ready-made e-acute and an e followed by a combining
  // accent stay different.
  EXPECT_NE(0, util_utf8_strcasecmp("\xc3\xa9", "e\xcc\x81"));
  // The prefix length counts bytes of the folded texts.
  EXPECT_EQ(0, util_utf8_strncasecmp("/A/B/z", "/a/b/", 4));
  // The folded prefixes are "/a/c" and "/a/b", which differ in the fourth and last byte compared.
  EXPECT_NE(0, util_utf8_strncasecmp("/A/C/z", "/a/b/", 4));
  // Eight folded bytes cover "strasse/", so the differing x and y lie outside the comparison.
  EXPECT_EQ(0, util_utf8_strncasecmp("Stra\xc3\x9f" "e/x", "strasse/y", 8));

  // The byte 0xff cannot occur in UTF-8, so the next comparison takes the fallback. The counter is
  // read first to show that it adds a single log line, in which the bad byte appears as a dot.
  int before = RECENT_MSGS_IDX;
  EXPECT_EQ(0, util_utf8_strcasecmp("ABC\xff", "abc\xff"));
  EXPECT_EQ(before + 1, RECENT_MSGS_IDX);  // one line per comparison
  EXPECT_NE(std::string::npos, recent_log().find("falling back to strcasecmp for `ABC.` (-3) `abc.` (-3)"));
  // One invalid side is enough for the fallback. It still ignores case and honours the limit: x
  // sorts before y, whereas a plain byte comparison would put Y (0x59) before x (0x78).
  EXPECT_LT(util_utf8_strncasecmp("x\xff", "Y", 1), 0);
  EXPECT_NE(std::string::npos, recent_log().find("falling back to strncasecmp for"));
}

TEST_F(UtilName, NormalForms) {
  const char *norm = nullptr;
  // NFC joins the e and the combining acute accent (cc 81) into the two bytes c3 a9.
  ASSERT_EQ(0, util_utf8_normalize(&norm, "caf" "e\xcc\x81", mp));
  EXPECT_STREQ("caf\xc3\xa9", norm);
  EXPECT_EQ(1, util_is_utf8_normalized("caf\xc3\xa9"));
  EXPECT_EQ(0, util_is_utf8_normalized("caf" "e\xcc\x81"));
  EXPECT_EQ(1, util_utf8_normalize(&norm, "bad\xff", mp));
  EXPECT_NE(std::string::npos, recent_log().find("tmp = utf8proc_NFC(name) returned NULL"));
  // Invalid text counts as not normalized; this call has no separate error result.
  EXPECT_EQ(0, util_is_utf8_normalized("bad\xff"));

  apr_array_header_t *arr = str_array(mp, {"A\xcc\x8a", "plain"});
  // The elements themselves are replaced: A plus a combining ring becomes c3 85, while "plain"
  // keeps its text.
  ASSERT_EQ(0, util_utf8_normalize_array(arr, mp));
  EXPECT_EQ((std::vector<std::string>{"\xc3\x85", "plain"}), str_items(arr));
  // The walk stops at the first failure; earlier elements stay replaced.
  arr = str_array(mp, {"e\xcc\x81", "x\xff", "A\xcc\x8a"});
  EXPECT_EQ(1, util_utf8_normalize_array(arr, mp));
  EXPECT_EQ((std::vector<std::string>{"\xc3\xa9", "x\xff", "A\xcc\x8a"}), str_items(arr));
}

TEST_F(UtilName, StringSorts) {
  // Each row sorts C, a, B. With flags 0 the bytes decide, so B (0x42) and C (0x43) come before a
  // (0x61). The two flags are independent bits and can be combined.
  struct {
    int flags;
    std::vector<std::string> out;
  } cases[] = {
      {0, {"B", "C", "a"}},
      {UTIL_SORT_NOCASE, {"a", "B", "C"}},
      {UTIL_SORT_REVERSE, {"a", "C", "B"}},
      {UTIL_SORT_NOCASE | UTIL_SORT_REVERSE, {"C", "B", "a"}},
  };
  for (auto &c : cases) {
    apr_array_header_t *arr = str_array(mp, {"C", "a", "B"});
    ASSERT_EQ(0, util_qsort_str_array(arr, c.flags));
    EXPECT_EQ(c.out, str_items(arr)) << c.flags;
  }
  // An int array has 4-byte elements where the sort expects 8-byte pointers, so the element size
  // has to be checked before any element is read as a string. The expected log text assumes a
  // 64-bit build.
  apr_array_header_t *ints = apr_array_make(mp, 2, sizeof(int));
  APR_ARRAY_PUSH(ints, int) = 2;
  EXPECT_EQ(1, util_qsort_str_array(ints, 0));
  EXPECT_NE(std::string::npos, recent_log().find("elt_size(4)!=sizeof(char*)(8) is this a char* array?"));
  EXPECT_EQ(1, util_qsort_path_array(ints, UTIL_MTIME_ASC));
}

TEST_F(UtilName, PathSortByModificationTime) {
  std::string dir = test_tmpdir("mtime");
  std::string older = dir + "/older", newer = dir + "/newer", missing = dir + "/missing";
  test_write_file(older, "1");
  test_write_file(newer, "2");
  // Explicit times set far apart keep the order independent of how fast the files were written and
  // how finely the file system stores times.
  struct utimbuf t1 = {1000000, 1000000}, t2 = {2000000, 2000000};
  ASSERT_EQ(0, utime(older.c_str(), &t1));
  ASSERT_EQ(0, utime(newer.c_str(), &t2));

  // The missing file does not fail the sort. It counts as time 0, so it comes first in ascending
  // order and last in descending order.
  apr_array_header_t *arr = str_array(mp, {newer.c_str(), missing.c_str(), older.c_str()});
  ASSERT_EQ(0, util_qsort_path_array(arr, UTIL_MTIME_ASC));
  EXPECT_EQ((std::vector<std::string>{missing, older, newer}), str_items(arr));
  EXPECT_NE(std::string::npos, recent_log().find("assuming mtime of 0 for `" + missing + "`"));
  ASSERT_EQ(0, util_qsort_path_array(arr, UTIL_MTIME_DESC));
  EXPECT_EQ((std::vector<std::string>{newer, older, missing}), str_items(arr));
  EXPECT_EQ(1, util_qsort_path_array(arr, 3));
  EXPECT_NE(std::string::npos, recent_log().find("only UTIL_MTIME_ASC or UTIL_MTIME_DESC allowed, got 3"));
}

TEST_F(UtilName, PatternAndDirectoryLists) {
  std::string tmp = nul_list({"*.tmp"});
  // Both arguments are const char pointers, so EXPECT_EQ compares addresses: the result points at
  // the matching pattern inside the caller's list and is valid only as long as that list.
  EXPECT_EQ(tmp.c_str(), util_search_patterns(tmp.c_str(), "REPORT.TMP"));
  // The star also matches across a slash, so "*.tmp" covers files in subfolders.
  EXPECT_EQ(tmp.c_str(), util_search_patterns(tmp.c_str(), "dir/x.tmp"));
  EXPECT_EQ(nullptr, util_search_patterns(tmp.c_str(), "x.tmpl"));
  EXPECT_EQ(nullptr, util_search_patterns("", "x"));
  std::string two = nul_list({"a?c", "*"});
  // "abd" fails "a?c" on its last letter and falls through to the star. In the next line "a/c"
  // fits both patterns and the first one wins, with ? matching the slash.
  EXPECT_STREQ("*", util_search_patterns(two.c_str(), "abd"));
  EXPECT_STREQ("a?c", util_search_patterns(two.c_str(), "a/c"));

  std::string dirs = nul_list({"/q/", "/A/B/"});
  // Case is ignored, and the folder itself counts as below its entry "/A/B/". "/a/bc" shares the
  // letters but not a whole path component, so it does not match.
  EXPECT_EQ(1, util_path_is_below("/a/b/z", dirs.c_str()));
  EXPECT_EQ(1, util_path_is_below("/a/b", dirs.c_str()));
  EXPECT_EQ(0, util_path_is_below("/a/bc", dirs.c_str()));
  EXPECT_EQ(0, util_path_is_below("/a", dirs.c_str()));
  EXPECT_EQ(1, util_path_is_below("/Stra\xc3\x9f" "e/x", nul_list({"/STRASSE/"}).c_str()));
  // An entry without its "/" names the same folder, not a shorter name.
  std::string bare = nul_list({"Docs", "Local/Sub"});
  EXPECT_EQ(1, util_path_is_below("Docs", bare.c_str()));
  EXPECT_EQ(1, util_path_is_below("Docs/a.txt", bare.c_str()));
  EXPECT_EQ(1, util_path_is_below("local/sub/x", bare.c_str()));
  EXPECT_EQ(0, util_path_is_below("Doc", bare.c_str()));
  // After the entry's text the path must end or continue with a separator; "Docsx" does neither.
  EXPECT_EQ(0, util_path_is_below("Docsx", bare.c_str()));

  std::string paths = nul_list({"/x/Y/z", "/other"});
  // The opposite direction: the tested path must equal a list entry or be one of its parent
  // folders, again ignoring case.
  EXPECT_EQ(1, util_path_is_above("/X/y", paths.c_str()));
  EXPECT_EQ(1, util_path_is_above("/x/y/z", paths.c_str()));
  EXPECT_EQ(0, util_path_is_above("/x/y/zz", paths.c_str()));
  // A trailing slash on the tested path prevents the match, although "/x/Y" is a parent of
  // "/x/Y/z". Callers have to pass the path without it.
  EXPECT_EQ(0, util_path_is_above("/x/Y/", paths.c_str()));
  EXPECT_EQ(0, util_path_is_above("/x", nul_list({"/xy"}).c_str()));
}

TEST_F(UtilName, CommandLineSearch) {
  // The value may follow "=" or be the next argument, and the first hit wins. Other options are
  // skipped without knowing whether they take a value, so in "--other 1 --cfgdb /y" the 1 looks
  // like a plain argument and ends the search. A lone "--" ends it too.
  struct {
    std::vector<const char *> argv;
    const char *value;
  } cases[] = {
      {{"prog", "--cfgdb", "/x"}, "/x"},
      {{"prog", "--cfgdb=/x"}, "/x"},
      {{"prog", "--other", "--cfgdb", "/y", "--cfgdb", "/z"}, "/y"},
      {{"prog", "--other", "1", "--cfgdb", "/y"}, nullptr},
      {{"prog", "-v", "--cfgdb", "/x"}, "/x"},
      {{"prog", "file", "--cfgdb", "/x"}, nullptr},
      {{"prog", "--cfgdb"}, nullptr},
      {{"prog", "--", "--cfgdb", "/x"}, nullptr},
  };
  for (auto &c : cases) {
    std::vector<const char *> argv = c.argv;
    // The terminating null is added to the copy but not counted: the length passed is that of
    // c.argv.
    argv.push_back(nullptr);
    const char *value = "unset";
    // A missing option is no error: the call returns 0 and sets the value to null.
    ASSERT_EQ(0, util_search_cmdline(&value, argv.data(), static_cast<int>(c.argv.size()), "cfgdb", mp));
    if (c.value)
      EXPECT_STREQ(c.value, value) << c.argv[1];
    else
      EXPECT_EQ(nullptr, value) << c.argv[1];
  }
}

TEST_F(UtilName, SplitDirnameParent) {
  // Backslashes count as separators, repeated and trailing ones vanish, and the parent gets a
  // leading slash: "a/b/x" gives "/a/b" and "x". A single component has no parent, and a path of
  // slashes alone has neither part.
  struct {
    const char *path, *parent, *base;
  } cases[] = {
      {"a/b/x", "/a/b", "x"}, {"/a", nullptr, "a"},       {"a\\b", "/a", "b"}, {"", nullptr, nullptr},
      {"///", nullptr, nullptr}, {"//a//b//", "/a", "b"}, {"C:\\x\\y", "/C:/x", "y"},
  };
  for (auto &c : cases) {
    const char *parent = "unset", *base = "unset";
    ASSERT_EQ(0, util_split_path(&parent, &base, c.path, mp)) << c.path;
    if (c.parent)
      EXPECT_STREQ(c.parent, parent) << c.path;
    else
      EXPECT_EQ(nullptr, parent) << c.path;
    if (c.base)
      EXPECT_STREQ(c.base, base) << c.path;
    else
      EXPECT_EQ(nullptr, base) << c.path;
  }
  const char *base = nullptr;
  ASSERT_EQ(0, util_split_path(nullptr, &base, "/x/y", mp));
  EXPECT_STREQ("y", base);

  const char *dir = "unset";
  ASSERT_EQ(0, util_dirname(&dir, "/a/b", mp));
  EXPECT_STREQ("/a", dir);
  // dir still holds "/a" from the call before, so the null checked next shows that a failure
  // clears the output.
  EXPECT_EQ(1, util_dirname(&dir, "/a", mp));
  EXPECT_EQ(nullptr, dir);
  EXPECT_NE(std::string::npos, recent_log().find("path `/a` does not have a dir part"));

  // In contrast to util_split_path, this cuts the text at its last slash and leaves the rest as it
  // is: "a/b/" gives "a/b", and a path without a slash gives an empty text.
  struct {
    const char *path, *parent;
  } parents[] = {{"/a", ""}, {"a/b/", "a/b"}, {"a", ""}, {"/x/y/z", "/x/y"}};
  for (auto &c : parents) {
    const char *parent = nullptr;
    ASSERT_EQ(0, util_parent_path(&parent, c.path, mp));
    EXPECT_STREQ(c.parent, parent) << c.path;
  }
}

TEST_F(UtilName, ConcatIntoBuffer) {
  // Slashes at the joint shrink to one, and a dir of "." or "./" adds nothing. A dir made of
  // slashes keeps one as the root, while slashes inside the name stay.
  struct {
    const char *dir, *name, *out;
  } cases[] = {{"x/", "/y", "x/y"}, {".", "y", "y"}, {"./", "y", "y"}, {"/", "y", "/y"}, {"//", "/y", "/y"},
               {"", "y", "y"},     {"a//", "//b/c", "a/b/c"}};
  for (auto &c : cases) {
    char buf[64];
    ASSERT_EQ(0, util_path_concat(buf, sizeof buf, c.dir, c.name));
    EXPECT_STREQ(c.out, buf) << c.dir << " " << c.name;
  }
  char buf[16];
  // The size check wants both lengths plus 5, here 3 + 2 + 5 = 10, although "abc/de" with its NUL
  // fills 7 bytes. Nine is therefore refused and ten accepted.
  EXPECT_EQ(1, util_path_concat(buf, 3 + 2 + 4, "abc", "de"));
  EXPECT_NE(std::string::npos, recent_log().find("buf too small, want=10 got=9"));
  ASSERT_EQ(0, util_path_concat(buf, 3 + 2 + 5, "abc", "de"));
  EXPECT_STREQ("abc/de", buf);
}

TEST_F(UtilName, SubdirAndSamePath) {
  // A folder counts as its own subfolder, trailing slashes of dir are ignored, and the match ends
  // at a component boundary. Case matters here, unlike in util_path_is_below.
  struct {
    const char *path, *dir;
    int out;
  } cases[] = {
      {"/x/y", "/x/y/", 1}, {"/x/y/z", "/x/y", 1}, {"/x/yz", "/x/y", 0}, {"/X/y/z", "/x/y", 0},
      {"/x", "/x/y", 0},    {"/x/y", "/", 1},      {"/", "/", 1},        {"/x/y", "///", 1},
  };
  for (auto &c : cases) EXPECT_EQ(c.out, util_issubdir(c.path, c.dir)) << c.path << " " << c.dir;
  EXPECT_EQ(1, util_issamepath("/a/b", "/a/b"));
  EXPECT_EQ(0, util_issamepath("/a/b", "/a/B"));
  const char *mount = nullptr;
  ASSERT_EQ(0, util_mountpoint(&mount, "/home/x", mp));
  EXPECT_STREQ("/", mount);
  EXPECT_EQ(1, util_path_winpath(&mount, "/x", mp));
  EXPECT_EQ(1, util_path_8dot3(&mount, "/x", mp));
  EXPECT_NE(std::string::npos, recent_log().find("8dot3 paths only available on Windows"));
}

TEST_F(UtilName, FileNameRules) {
  std::string dir = test_tmpdir("acceptable");
  // Occupies the name that "taken?" would be changed to, so that row expects no proposal.
  test_write_file(dir + "/taken_", "");
  // The results fit one pass that drops leading spaces, then trailing spaces, then trailing dots:
  // " . .. " becomes ". .." and then ". ", still ending in a space. Forbidden characters turn into
  // one underscore each, so the eight between q and z give eight underscores. If nothing is left,
  // "(blank)" is proposed.
  struct {
    const char *label;
    int ok;
    const char *proposed;  // name proposed in dir, "" for none
  } cases[] = {
      {"  .. ", 0, "(blank)"}, {"...", 0, "(blank)"}, {" . .. ", 0, ". "}, {"a:b?.txt", 0, "a_b_.txt"}, {"name.", 0, "name"},
      {"name .", 0, "name "},   {".hidden", 1, ""},          {"  lead", 0, "lead"},
      {"q\r\"<|>*\\\nz", 0, "q________z"}, {"taken?", 0, ""}, {"plain name", 1, ""},
  };
  for (auto &c : cases) {
    int ok = -1;
    const char *newpath = "unset";
    ASSERT_EQ(0, util_filename_acceptable(c.label, (dir + "/").c_str(), &ok, &newpath, mp)) << c.label;
    EXPECT_EQ(c.ok, ok) << c.label;
    // An empty entry in the table means that newpath must be null. The "(none)" text keeps a null
    // pointer out of the string comparison.
    if (*c.proposed)
      EXPECT_EQ(dir + "/" + c.proposed, newpath ? newpath : "(none)") << c.label;
    else
      EXPECT_EQ(nullptr, newpath) << c.label;
  }
  // The entry's own path works as well as its directory.
  int ok = -1;
  const char *newpath = nullptr;
  ASSERT_EQ(0, util_filename_acceptable("x:y", (dir + "/x:y").c_str(), &ok, &newpath, mp));
  EXPECT_EQ(dir + "/x_y", newpath);
}

std::string local_hms(time_t t) {
  char buf[16];
  struct tm tm;
  localtime_r(&t, &tm);
  strftime(buf, sizeof buf, "%H%M%S", &tm);
  return buf;
}

TEST_F(UtilName, RenameConflictTakesFirstFreeName) {
  std::string dir = test_tmpdir("conflict");
  // Each file contains its own original name, so its content later shows which file ended up under
  // which name.
  for (const char *n : {"report.txt", "report-CONFLICT-1.txt", "report-CONFLICT-2.txt"})
    test_write_file(dir + "/" + n, n);
  // The old time makes the later st_mtime check meaningful: a plain rename would keep it, so a
  // recent time shows that the helper renews it.
  struct utimbuf old = {1000000, 1000000};
  ASSERT_EQ(0, utime((dir + "/report.txt").c_str(), &old));
  time_t before = time(nullptr);
  ASSERT_EQ(0, util_rename_conflict(dir.c_str(), "report.txt", nullptr, "CONFLICT", nullptr, mp));
  struct stat sb;
  EXPECT_NE(0, stat((dir + "/report.txt").c_str(), &sb));
  ASSERT_EQ(0, stat((dir + "/report-CONFLICT-3.txt").c_str(), &sb));
  EXPECT_GE(sb.st_mtime, before);
  EXPECT_EQ("report.txt", test_read_file(dir + "/report-CONFLICT-3.txt"));
  EXPECT_EQ("report-CONFLICT-1.txt", test_read_file(dir + "/report-CONFLICT-1.txt"));

  // Try 0 is newfilename itself, taken when free.
  ASSERT_EQ(0, util_rename_conflict(dir.c_str(), "report-CONFLICT-3.txt", "report.txt", "CASE-CONFLICT", "bob", mp));
  EXPECT_EQ("report.txt", test_read_file(dir + "/report.txt"));
  // A user name is appended in brackets after the number, before the extension. Null or an empty
  // text leaves that part out.
  ASSERT_EQ(0, util_rename_conflict(dir.c_str(), "report.txt", nullptr, "CASE-CONFLICT", "bob", mp));
  EXPECT_EQ("report.txt", test_read_file(dir + "/report-CASE-CONFLICT-1-(bob).txt"));
}

TEST_F(UtilName, RenameConflictGivesUpWhenEveryNameIsTaken) {
  std::string dir = test_tmpdir("conflictfull");
  test_write_file(dir + "/a", "keep");
  for (int i = 1; i <= 99; i++) test_write_file(dir + "/a-C-" + std::to_string(i), "");
  time_t now = time(nullptr);
  // Once the numbers run out, a name built from the local time is tried. Taking the 33 seconds
  // from now - 2 to now + 30 blocks it as long as the call comes within that window, which is why
  // now is read after the 99 files are written.
  for (time_t t = now - 2; t <= now + 30; t++) test_write_file(dir + "/a-C-" + local_hms(t), "");
  EXPECT_EQ(1, util_rename_conflict(dir.c_str(), "a", nullptr, "C", "", mp));
  EXPECT_NE(std::string::npos, recent_log().find("could not rename `" + dir + "/a` to a conflict (`a`,101)"));
  EXPECT_EQ("keep", test_read_file(dir + "/a"));
}

TEST_F(UtilName, RenameConflictOfMissingFileFails) {
  std::string dir = test_tmpdir("conflictmissing");
  EXPECT_EQ(1, util_rename_conflict(dir.c_str(), "gone.txt", nullptr, "CONFLICT", "", mp));
  int count = 0;
  ASSERT_EQ(0, util_get_num_files_in_dir(dir.c_str(), &count, mp));
  // The count of 2 fits the entries "." and "..", so the failed rename left no file behind.
  EXPECT_EQ(2, count);
}

}  // namespace
