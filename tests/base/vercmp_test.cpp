// Version texts: the relation test with values worked out by hand from the
// ordering rules (not from a package tool, whose ordering differs), and packed
// versions.
#include "base/vercmp.h"

#include <string>

#include "testlog.h"
#include "testutil.h"

namespace {

class Vercmp : public LogFileTest<> {
 protected:
  Vercmp() : LogFileTest("zelvo-vercmptest") {}
};

TEST_F(Vercmp, RelationTest) {
  const std::string nines(20, '9');
  const std::string run500(500, '7');
  struct {
    std::string a;
    const char *rel;
    std::string b;
    int expected;  // 0 holds, 1 does not
  } cases[] = {
      {"1.3.15", ">", "1.3.14", 0},
      {"1.3.14", ">", "1.3.14", 0},  // ">" includes equality
      {"1.3.14", ">>", "1.3.14", 1},
      {"1.10", ">>", "1.9", 0},  // numbers by value
      {"1.0a", ">>", "1.0", 0},
      {"1.3.14-rc1", ">>", "1.3.14", 0},
      {"2:0.1", ">>", "10.0", 0},  // the epoch first
      {":1.0", "=", "1.0", 0},     // an empty epoch is 0
      {"4294967295:1", ">>", "4294967294:9", 0},
      {"1.0a", ">>", "1.0.1", 0},  // only the second text is at a separator
      {"1.0", "<<", "1.0.1", 0},
      {"1.0-1", "<<", "1.0a", 0},  // "-" is a separator too
      {"1.01", "=", "1.1", 0},
      {"1.0", "=", "1.0.0", 1},
      {"1.0a", "<<", "1.0+", 0},   // letters before other characters
      {"1.0~rc1", ">>", "1.0", 0}, // "~" is not special
      {"1.0b", ">>", "1.0a", 0},
      // Digit runs of any length, compared by value.
      {"1." + nines, ">>", "1.9", 0},
      {"1.9", ">>", "1." + nines, 1},
      {"1.0000" + nines, "=", "1." + nines, 0},
      {"1." + run500, ">>", "1." + run500.substr(1) + "6", 0},
      {"1." + run500, "<<", "1.1" + run500, 0},
      {"1." + run500 + "a", ">>", "1." + run500, 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.a.substr(0, 40) + " " + c.rel + " " + c.b.substr(0, 40));
    EXPECT_EQ(c.expected, vercmp_test(c.a.c_str(), c.rel, c.b.c_str()));
  }
}

TEST_F(Vercmp, RelationTable) {
  // Every relation against a smaller, an equal and a greater second version.
  struct {
    const char *rel;
    int lt, eq, gt;  // vercmp_test of 1.0 against 1.1, 1.0 and 0.9
  } cases[] = {
      {"<<", 0, 1, 1}, {"<", 0, 0, 1}, {"<=", 0, 0, 1}, {"=", 1, 0, 1}, {">=", 1, 0, 0},
      {">", 1, 0, 0},  {">>", 1, 1, 0}, {"==", 1, 1, 1}, {"!=", 1, 1, 1}, {"", 1, 1, 1},
      {nullptr, 1, 1, 1},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.rel ? c.rel : "(none)");
    EXPECT_EQ(c.lt, vercmp_test("1.0", c.rel, "1.1"));
    EXPECT_EQ(c.eq, vercmp_test("1.0", c.rel, "1.0"));
    EXPECT_EQ(c.gt, vercmp_test("1.0", c.rel, "0.9"));
  }
}

TEST_F(Vercmp, Invalid) {
  struct {
    const char *text;
    const char *reason;
  } cases[] = {
      {"1:", "nothing after colon in version number"},
      {"a:1", "epoch in version is not number"},
      {"1a:1", "epoch in version is not number"},
      {"-1:1", "epoch in version is not number"},
      {" 1:1", "epoch in version is not number"},
      {"", "version string is empty"},
      {"99999999999999999999:1", "epoch in version is too big"},
      {"4294967296:1", "epoch in version is too big"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.text);
    for (bool first : {true, false}) {
      LogMark mark;
      EXPECT_EQ(-1, first ? vercmp_test(c.text, "=", "1") : vercmp_test("1", "=", c.text));
      EXPECT_TRUE(mark.has(std::string("Invalid version `") + c.text + "': " + c.reason)) << mark.since();
    }
  }
  // A missing text is invalid, not a crash.
  EXPECT_EQ(-1, vercmp_test(nullptr, "=", "1"));
  EXPECT_EQ(-1, vercmp_test("1", "=", nullptr));
  EXPECT_EQ(0, verrevcmp(nullptr, ""));
  EXPECT_GT(0, verrevcmp(nullptr, "1"));
}

TEST_F(Vercmp, Packed) {
  struct {
    const char *a, *b;
    int cmp, gt;
  } cases[] = {
      {"1.2.3", "1.2.3.0", 3, 0},
      {"1.2.3f4", "1.2.3.4", 3, 0},
      {"1-2-3", "1.2.3", 3, 0},
      {".1..2--3.", "1.2.3", 3, 0},  // no empty parts
      {"40000.0.0", "1.0.0", 1, 1},  // compared unsigned
      {"1.0.0", "40000.0.0", 2, 0},
      {"61166.0.0", "61166.0.1", 2, 0},
      {"00001.2.3", "1.2.3", 3, 0},
      {"1.2.4", "1.2.3.65", 1, 1},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(std::string(c.a) + " " + c.b);
    EXPECT_EQ(c.cmp, vercmp_cmp(c.a, c.b, mp));
    EXPECT_EQ(c.gt, vercmp_gt(c.a, c.b, mp));
  }
  uint64_t v = 0;
  ASSERT_EQ(0, vercmp_split("1.2.3f4", &v, mp));
  EXPECT_EQ(0x0001000200030004u, v);
  ASSERT_EQ(0, vercmp_split("61166.1.2", &v, mp));
  EXPECT_EQ(0xEEEE000100020000u, v);
}

TEST_F(Vercmp, PackedInvalid) {
  struct {
    const char *text;
    const char *message;
  } cases[] = {
      {"1.2", "not enough parts in version '1.2'"},
      {"", "not enough parts in version ''"},
      {"1.2.3.4.5", "bad string '1.2.3.4.5'"},
      {"61167.0.0", "bad version '61167.0.0' (section '61167')"},
      {"123456.0.0", "bad version '123456.0.0' (section '123456')"},
      {"1.2.3a", "bad version '1.2.3a' (section '3a')"},
      {"1.+2.3", "bad version '1.+2.3' (section '+2')"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.text);
    LogMark mark;
    uint64_t v = 7;
    EXPECT_EQ(1, vercmp_split(c.text, &v, mp));
    EXPECT_EQ(0u, v);
    EXPECT_TRUE(mark.has(c.message)) << mark.since();
    EXPECT_EQ(0, vercmp_cmp(c.text, "1.0.0", mp));
    EXPECT_EQ(0, vercmp_cmp("1.0.0", c.text, mp));
    EXPECT_EQ(0, vercmp_gt(c.text, "1.0.0", mp));
  }
  uint64_t v = 7;
  EXPECT_EQ(1, vercmp_split(nullptr, &v, mp));
  EXPECT_EQ(0, vercmp_cmp(nullptr, "1.0.0", mp));
}

}  // namespace
