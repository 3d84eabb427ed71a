// The parts of the sync folder's move and of the Account page that need no
// display: the reading of the copy program's lines, the copy dialog's label,
// and the password checks with the byte-order mark dropped first.
#include <gtest/gtest.h>
#include <wx/filename.h>

#include <cstring>
#include <string>

#include "panel/controlpanel.h"

namespace {

// Zeroing the whole struct puts both byte counts at 0, so each test starts with no size known. The
// default name "before" is a marker: finding it afterwards shows that the parser left the name
// alone.
copydir_progress_t fresh(const char *name = "before") {
  copydir_progress_t ctx;
  memset(&ctx, 0, sizeof ctx);
  snprintf(ctx.name, sizeof ctx.name, "%s", name);
  return ctx;
}

// Both sides of a comparison go through UTF-8 bytes, so the result doesn't hang on the locale's
// narrow encoding.
std::string utf8(const wxString &s) { return std::string(s.utf8_str()); }

}  // namespace

// One line feeds either the name or the byte count, except for the "New File" form, which gives
// both. That is why "... 12 bytes" after a copied file's name still expects 0 bytes, and "1234
// bytes for ./x" keeps the old name.
TEST(CopyLine, NamesAndBytesByTheFirstRuleThatMatches) {
  struct {
    const char *line;
    const char *name;
    double bytes;
  } cases[] = {
      {"copying file ./a/b/c.txt ... ", "c.txt", 0},
      {"copying file ./a/b/c.txt ... 12 bytes", "c.txt", 0},
      {"x ./p/q", "q", 0},
      {"./r/s", "s", 0},
      {"./r/s\r\n", "s", 0},
      {"1234 bytes for ./x", "before", 1234},
      {"C:\\d\\e New File 512", "e", 512},
      {"C:\\d\\f -> g", "f -> g", 0},
      {"busy", "before", 0},
      {"", "before", 0},
      // GNU cp's verbose lines: the last part of the destination.
      {"'./a/b' -> '/n/Zelvo/a/b'", "b", 0},
      {"'./a/with space.txt' -> '/n/Zelvo/a/with space.txt'", "with space.txt", 0},
      {"'./x' -> '/n/Zelvo/'", "before", 0},
      {"a -> b", "before", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    // A new context for each row, because the byte count adds up over calls and would carry into
    // the next row.
    copydir_progress_t ctx = fresh();
    copydir_parse_line(&ctx, c.line);
    EXPECT_STREQ(c.name, ctx.name);
    EXPECT_EQ(c.bytes, ctx.copied);
  }
}

// The count is a running sum over lines of different forms: 100 from the first and 50 from the
// second give 150.
TEST(CopyLine, BytesAddUpAndLongLinesStayInTheirBuffers) {
  copydir_progress_t ctx = fresh();
  copydir_parse_line(&ctx, "100 bytes for ./a");
  copydir_parse_line(&ctx, "x New File 50");
  EXPECT_EQ(150, ctx.copied);
  std::string longname(2000, 'n');
  copydir_parse_line(&ctx, ("./" + longname).c_str());
  // The 2000-character name is cut to 511 bytes, followed by the terminating zero that strlen
  // needs.
  EXPECT_EQ(511u, strlen(ctx.name));
  EXPECT_EQ(nullptr, memchr(ctx.name, '/', strlen(ctx.name)));
}

// Up to 35 characters pass unchanged. With 36, the first 15 and the last 15 stay and the six
// between them (indexes 15 to 20) give way to one ellipsis. The accented row has 35 characters in
// 38 bytes, so a count in bytes would shorten it wrongly.
TEST(CopyLabel, LongNamesKeepTheirEndsAroundAnEllipsis) {
  std::string n35 = "abcdefghijklmnopqrstuvwxyz012345678";
  std::string n36 = n35 + "9";
  ASSERT_EQ(35u, n35.size());
  struct {
    std::string name;
    std::string label;
  } cases[] = {
      {n35, n35},
      {n36, n36.substr(0, 15) + "\xe2\x80\xa6" + n36.substr(21)},
      // Counted in characters, not bytes.
      {std::string(20, 'a') + "\xc3\xa9\xc3\xa9\xc3\xa9" + std::string(12, 'b'),
       std::string(20, 'a') + "\xc3\xa9\xc3\xa9\xc3\xa9" + std::string(12, 'b')},
  };
  for (const auto &c : cases) {
    copydir_progress_t ctx = fresh(c.name.c_str());
    int percent = 0;
    EXPECT_EQ(c.label, utf8(copydir_label(&ctx, &percent)));
    // Both sizes are 0 here, so no share can be given; -1 stands for that and replaces the 0 set
    // above.
    EXPECT_EQ(-1, percent);
  }
}

// The share is rounded down: 999999 of 1000000 gives 99, not 100. A copy that has reached or
// passed the expected size gets -1 and the bare name, as does one with either size at 0.
TEST(CopyLabel, ShareDoneOnlyWhileBothSizesAreKnownAndTheCopyIsShort) {
  struct {
    double copied, expected;
    int percent;
  } cases[] = {
      {250000, 1000000, 25}, {999999, 1000000, 99}, {0, 1000000, -1},
      {1000, 0, -1},         {1000000, 1000000, -1}, {2000000, 1000000, -1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.copied);
    copydir_progress_t ctx = fresh("f.txt");
    ctx.copied = c.copied;
    ctx.expected = c.expected;
    // No row expects 0, so a call that failed to set the percentage would show.
    int percent = 0;
    std::string label = utf8(copydir_label(&ctx, &percent));
    EXPECT_EQ(c.percent, percent);
    if (c.percent < 0) {
      EXPECT_EQ("f.txt", label);
    } else {
      std::string size = utf8(
          wxFileName::GetHumanReadableSize(wxULongLong(static_cast<wxULongLong_t>(c.copied)), "na", 3, wxSIZE_CONV_SI));
      EXPECT_EQ(size + ": f.txt", label);
    }
  }
  // The loop builds its expected size with the toolkit's own formatter; this fixed text also pins
  // the outcome, 250000 bytes in units of 1000 with three decimals.
  copydir_progress_t ctx = fresh("f.txt");
  ctx.copied = 250000;
  ctx.expected = 1000000;
  int percent = 0;
  EXPECT_EQ("250.000 KB: f.txt", utf8(copydir_label(&ctx, &percent)));
}

// Empty comes first, then too short, too long and finally a mismatch, so "abcdefgh" with an empty
// repeat is reported as a mismatch. An empty message and caption mean the password is accepted, as
// with exactly 8 or 100 characters.
TEST(PasswdCheck, FirstFailingCheckInOrder) {
  const wxString bom = wxString(wxUniChar(0xFEFF));
  const wxString p100(100, 'a'), p101(101, 'a');
  struct {
    wxString p1, p2, message, caption;
  } cases[] = {
      {"", "", "Password cannot be empty.", "Password Error"},
      {"", "x", "Password cannot be empty.", "Password Error"},
      {"abcdefg", "abcdefg", "Password should be at least 8 characters long.", "Password Error"},
      {bom + "abcdefg", bom + "abcdefg", "Password should be at least 8 characters long.", "Password Error"},
      {p101, p101, "Password cannot be longer than 100 characters.", "Password is too long"},
      {"abcdefgh", "", "Repeated password does not match New password.", "Password Error"},
      {"abcdefgh", "ABCDEFGH", "Repeated password does not match New password.", "Password Error"},
      {"abcdefgh", "abcdefgh", "", ""},
      {p100, p100, "", ""},
      {bom + "Abcdefg1", "Abcdefg1", "", ""},
      // Eight characters, nine bytes and more: counted in characters.
      {wxString::FromUTF8("\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4"),
       wxString::FromUTF8("\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4"), "", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(utf8(c.p1));
    // The mark is dropped from both entries before the check. Otherwise the mark plus seven
    // letters would count as eight, and a mark in just one entry would make equal passwords
    // differ.
    passwd_check_t got =
        controlpanel_check_passwd(controlpanel_strip_bom(c.p1), controlpanel_strip_bom(c.p2));
    EXPECT_EQ(utf8(c.message), utf8(got.message));
    EXPECT_EQ(utf8(c.caption), utf8(got.caption));
  }
}

TEST(PasswdCheck, OnlyALeadingMarkIsDropped) {
  const wxString bom = wxString(wxUniChar(0xFEFF));
  EXPECT_EQ("Abcdefg1", utf8(controlpanel_strip_bom(bom + "Abcdefg1")));
  // A mark further in is part of the password and must survive.
  EXPECT_EQ(utf8("Abc" + bom + "defg1"), utf8(controlpanel_strip_bom("Abc" + bom + "defg1")));
  EXPECT_EQ("plain", utf8(controlpanel_strip_bom("plain")));
  // An entry holding nothing but the mark becomes empty.
  EXPECT_EQ("", utf8(controlpanel_strip_bom(bom)));
}
