// The password strength rating and its drawing, without a display: the
// texts and scores, the colours and bars cut from the embedded gradient, and
// the gradient's image file as an independent reader (ImageMagick) sees it.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "common/images.h"
#include "testutil.h"
#include "wizard/strength.h"

// Ties the password score, the text's colour and the bar together through one gradient 120 columns
// wide. A score is a number of columns, so the tests go from rating to score, from score to the
// colour of its last column, and from there to the bar's drawn part. The last test reads the
// gradient's file through an external program, which checks the same colours without the code
// under test. Nothing is carried from one test to the next.
static wxString repeat(const wxString &s, int n) {
  wxString out;
  for (int i = 0; i < n; i++) out += s;
  return out;
}

// The rows fit 8 points a character below eight characters, then 80 plus 10 for each character
// class: seven letters give 56, "abcdefgh" 80 + 10 = 90, "Abcdefg1" with three classes 110. Length
// counts characters, not bytes, so seven emoji stay too short although they take 28 bytes. Beyond
// 100 characters the score falls back to 0.
TEST(PasswdStrength, RatesByLengthAndClasses) {
  struct {
    const char *what;
    wxString passwd;
    const char *text;
    int score;
  } cases[] = {
      {"empty", "", "", 0},
      {"one character", "a", "Too short (min. 8)", 8},
      {"seven characters", "abcdefg", "Too short (min. 8)", 56},
      {"eight small letters", "abcdefgh", "Weak", 90},
      {"small letters and a digit", "abcdefg1", "Medium", 100},
      {"a capital, small letters, a digit", "Abcdefg1", "Strong", 110},
      {"all four classes", "Abcdef1!", "Very strong", 120},
      {"eight blanks", "        ", "Weak", 90},
      {"eight accented small letters", wxString::FromUTF8("éèàùâêîô"), "Weak", 90},
      {"an accented capital is no capital", wxString::FromUTF8("ÄBCDEFGH"), "Medium", 100},
      {"eight emoji are eight characters", repeat(wxString::FromUTF8("\xF0\x9F\x98\x80"), 8), "Weak", 90},
      {"seven emoji are too short", repeat(wxString::FromUTF8("\xF0\x9F\x98\x80"), 7), "Too short (min. 8)", 56},
      {"100 characters", repeat("aB3", 33) + "!", "Very strong", 120},
      {"101 characters", repeat("a", 101), "Too long (max. 100)", 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    PasswdRating r = RatePassword(c.passwd);
    EXPECT_EQ(wxString(c.text), r.text);
    EXPECT_EQ(c.score, r.score);
  }
}

TEST(PasswdStrength, ColourIsTheGradientAtTheScore) {
  // Score s takes column s - 1 of the gradient: score 8 has the colour the file test finds in
  // column 7, score 120 that of column 119.
  const std::map<int, const char *> colours = {
      {8, "#F00F00"}, {56, "#8A7500"}, {90, "#42BD00"}, {100, "#2DD200"}, {110, "#17E800"}, {120, "#02FD00"},
  };
  for (auto &c : colours) {
    SCOPED_TRACE(c.first);
    wxColour colour;
    ASSERT_TRUE(PasswdStrengthColour(c.first, &colour));
    EXPECT_EQ(wxString(c.second), colour.GetAsString(wxC2S_HTML_SYNTAX));
    EXPECT_EQ(wxALPHA_OPAQUE, colour.Alpha());
  }
  // A zero score has no column to sample, so the call must return false and leave the caller's
  // colour as it was. An unusual colour makes any write show.
  wxColour untouched(1, 2, 3);
  EXPECT_FALSE(PasswdStrengthColour(0, &untouched));
  EXPECT_EQ(wxColour(1, 2, 3), untouched);
}

// The columns of a bar that are drawn (opaque in every row), or -1 when a
// column is opaque in some rows only.
static int opaque_columns(const wxImage &bar) {
  // The bar needs an alpha channel, as wxImage allows GetAlpha only on images that have one.
  int n = 0;
  for (int x = 0; x < bar.GetWidth(); x++) {
    int rows = 0;
    for (int y = 0; y < bar.GetHeight(); y++) rows += bar.GetAlpha(x, y) == wxALPHA_OPAQUE;
    // A column without an opaque pixel counts as undrawn only if its top pixel is fully
    // transparent; a half-transparent one there gives -1 too.
    if (rows == bar.GetHeight())
      n++;
    else if (rows != 0 || bar.GetAlpha(x, 0) != wxALPHA_TRANSPARENT)
      return -1;
  }
  return n;
}

TEST(PasswdStrength, BarShowsTheFirstScoreColumnsOnly) {
  for (int score : {1, 8, 56, 90, 100, 110, 120}) {
    SCOPED_TRACE(score);
    // From score 1 on the flag must change nothing; it matters only for a score of 0, tested
    // below.
    for (bool sliver : {false, true}) {
      wxImage bar = PasswdStrengthBar(score, sliver);
      ASSERT_TRUE(bar.IsOk());
      EXPECT_EQ(wxSize(120, 4), bar.GetSize());
      EXPECT_EQ(score, opaque_columns(bar));
      // The drawn columns are the gradient's, the last one the text's colour.
      wxColour colour;
      ASSERT_TRUE(PasswdStrengthColour(score, &colour));
      // Row 3 is the bar's bottom row and score - 1 its last drawn column, so score 90 is sampled
      // at column 89.
      EXPECT_EQ(colour, wxColour(bar.GetRed(score - 1, 3), bar.GetGreen(score - 1, 3), bar.GetBlue(score - 1, 3)));
      // Column 0 is pure red at every score: the bar is cut from the gradient's left end, not
      // squeezed to fit.
      EXPECT_EQ(wxColour(255, 0, 0), wxColour(bar.GetRed(0, 0), bar.GetGreen(0, 0), bar.GetBlue(0, 0)));
    }
  }
}

TEST(PasswdStrength, ZeroScoreIsNoBarOrOneRedColumn) {
  EXPECT_FALSE(PasswdStrengthBar(0, false).IsOk());
  // With the flag set even a zero score yields a full-size image, so a caller gets the same 120 by
  // 4 area as for other scores.
  wxImage sliver = PasswdStrengthBar(0, true);
  ASSERT_TRUE(sliver.IsOk());
  EXPECT_EQ(wxSize(120, 4), sliver.GetSize());
  EXPECT_EQ(1, opaque_columns(sliver));
  for (int y = 0; y < 4; y++)
    EXPECT_EQ(wxColour(255, 0, 0), wxColour(sliver.GetRed(0, y), sliver.GetGreen(0, y), sliver.GetBlue(0, y)));
}

TEST(PasswdStrength, TheAccountPagesHelpText) {
  // Compared exactly, with the line breaks and the blanks before them, so a change of wording or
  // wrapping has to be made here too.
  EXPECT_EQ(wxString("An good password should be at least 8 \ncharacters long. It should also contain a mix of\n"
                     "uppercase, lowercase, numerical, and punctuation \ncharacters."),
            PasswdStrengthHelp());
}

TEST(GuiImages, UnknownNameHasNoImage) {
  // The raw lookup reports an unknown name as a null pointer, and the image built on it as one
  // whose IsOk is false.
  EXPECT_EQ(nullptr, gui_image_xpm("../img/nosuch.xpm"));
  EXPECT_FALSE(gui_image("../img/nosuch.xpm").IsOk());
  wxImage g = gui_image(PASSWD_GRADIENT_RESOURCE);
  ASSERT_TRUE(g.IsOk());
  EXPECT_EQ(wxSize(120, 6), g.GetSize());
}

// The image file the build writes beside the embedded data, read back by
// ImageMagick: the colours the rating samples in row 0, and every row alike.
TEST(GuiImages, GradientFileHasTheAnchorColoursInEveryRow) {
  std::string out;
  // Needs ImageMagick's convert on the PATH; "txt:-" makes it print one text line for each pixel
  // to standard output.
  ASSERT_EQ(0, test_run("convert '" ZELVO_GUI_IMAGE_DIR "/GRADIENT_XPM.xpm' txt:-", &out));
  std::map<std::pair<int, int>, std::string> px;
  std::istringstream lines(out);
  std::string line;
  int width = 0, height = 0;
  while (std::getline(lines, line)) {
    int x, y;
    // Pixel lines hold a "#" as well, but further in; only the header starts with it.
    if (line[0] == '#') {
      sscanf(line.c_str(), "# ImageMagick pixel enumeration: %d,%d", &width, &height);
      continue;
    }
    size_t hash = line.find('#');
    ASSERT_EQ(2, sscanf(line.c_str(), "%d,%d:", &x, &y)) << line;
    ASSERT_NE(std::string::npos, hash) << line;
    // Keeps "#" and six digits: a line such as "7,0: (240,15,0)  #F00F00" is stored as "#F00F00"
    // under {7, 0}.
    px[{x, y}] = line.substr(hash, 7);
  }
  // Both sizes are still 0 if no header was read, so the test stops here instead of looking up
  // missing pixels.
  ASSERT_EQ(120, width);
  ASSERT_EQ(6, height);
  const std::map<int, std::string> anchors = {
      {0, "#FF0000"},  {7, "#F00F00"},  {15, "#DF2000"},  {23, "#CE3100"}, {31, "#BD4200"},
      {39, "#AC5300"}, {47, "#9B6400"}, {55, "#8A7500"},  {60, "#808000"}, {89, "#42BD00"},
      {99, "#2DD200"}, {109, "#17E800"}, {119, "#02FD00"},
  };
  for (auto &a : anchors) EXPECT_EQ(a.second, px[std::make_pair(a.first, 0)]) << "column " << a.first;
  // ASSERT ends the test at the first differing pixel; EXPECT could print up to 600 failures.
  for (int y = 1; y < 6; y++)
    for (int x = 0; x < 120; x++) ASSERT_EQ(px[std::make_pair(x, 0)], px[std::make_pair(x, y)]) << x << "," << y;
}
