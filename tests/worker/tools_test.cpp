// The tools' small helpers: the first positional argument behind the
// engine's options, the id lookup kept with buildlocal, and the progress
// lines of the history round trips.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "testlog.h"
#include "tools.h"

static size_t occurrences(const std::string &text, const std::string &what) {
  size_t n = 0;
  // The search resumes one character past each match, so overlapping matches count too: "aa"
  // occurs twice in "aaa".
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

TEST(Tools, FirstPositionalArgument) {
  struct Case {
    std::vector<const char *> argv;
    const char *want;
  } cases[] = {
      {{"verify.exe"}, nullptr},
      {{"verify.exe", "y"}, "y"},
      {{"verify.exe", "--verbose", "3", "y"}, "y"},
      {{"verify.exe", "--verbose=3", "Y"}, "Y"},
      {{"verify.exe", "--verbose"}, nullptr},
      {{"testupload.exe", "--", "--file"}, "--file"},
      {{"testupload.exe", "--"}, nullptr},
      {{"testupload.exe", "dir/pic.txt", "more"}, "dir/pic.txt"},
  };
  for (Case &c : cases) {
    // The label is picked before the null is appended; afterwards argv[1] could be that null.
    SCOPED_TRACE(c.argv.size() > 1 ? c.argv[1] : "(none)");
    // Ends the array with a null as main's argv does; the count passed below leaves it out, so
    // {"verify.exe", "y"} gives argc 2.
    c.argv.push_back(nullptr);
    const char *got = tool_first_arg(static_cast<int>(c.argv.size() - 1), const_cast<char *const *>(c.argv.data()));
    if (c.want)
      EXPECT_STREQ(c.want, got);
    else
      EXPECT_EQ(nullptr, got);
  }
}

TEST(Tools, IdLookupOverASortedArray) {
  const int64_t ids[] = {-5, 0, 3, 9, 1000000000000LL};
  LogMark mark;
  for (int64_t id : ids) EXPECT_EQ(1, buildlocal_lookup_id(ids, 5, id)) << id;
  // Misses below the first id, in two gaps, and past the last id.
  for (int64_t id : {int64_t{-6}, int64_t{1}, int64_t{10}, INT64_MAX}) EXPECT_EQ(0, buildlocal_lookup_id(ids, 5, id));
  // 0 is in the array, so only the count of zero makes this a miss.
  EXPECT_EQ(0, buildlocal_lookup_id(ids, 0, 0));
  EXPECT_EQ(0, buildlocal_lookup_id(nullptr, 3, 0));
  // This id needs more than 32 bits, so a truncated value in the log would not match.
  EXPECT_TRUE(mark.has("found: 1000000000000"));
  EXPECT_TRUE(mark.has("not found: 10"));
}

TEST(Tools, ProgressLogsChangedCountsOnly) {
  tool_progress_t p = {0};
  LogMark mark;
  // (total, done): zeros first, a repeat, then out-of-range values.
  const double calls[][2] = {{0, 0}, {0, 4}, {0, 4}, {0, 9}, {0, NAN}, {0, 1e300}, {0, 9}};
  for (const auto &c : calls) EXPECT_EQ(0, tool_progress(&p, c[0], c[1], 0, 0));
  const std::string got = mark.since();
  EXPECT_EQ(1u, occurrences(got, ": 4/0"));
  // Lines read done/total. The second 9 is logged again because the out-of-range calls in between
  // changed the remembered count; the repeated 4 adds no line.
  EXPECT_EQ(2u, occurrences(got, ": 9/0"));
  EXPECT_EQ(1u, occurrences(got, ": 0/0"));
  EXPECT_EQ(9, p.last);
}
