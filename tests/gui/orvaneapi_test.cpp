// The message the user sees for an engine's error text, without a display.
#include <gtest/gtest.h>

#include <string>

#include "wizard/orvaneapi.h"

// Feeds raw engine error texts to errorparse and compares the wxString the user would get. The
// word networkfail anywhere in the text wins, even inside valid JSON. Otherwise the first object
// in the JSON list that may be shown and has a non-empty text supplies the message, its long text
// before its short one, cut to at most 1,023 bytes. Input that yields no such text falls back to
// "Internal Error.". The later tests cover stray bytes, the fixed stage texts and the two running
// flags.
TEST(ErrorParse, OneMessageFromTheEngineText) {
  std::string longascii(2000, 'x');
  std::string accents;
  for (int i = 0; i < 600; i++) accents += "\xC3\xA9";  // é
  struct {
    const char *what;
    std::string in;
    wxString out;
  } cases[] = {
      {"failed request", "networkfail", "Network Connection Failed."},
      {"failed request inside a longer text", "curl: networkfail (7)", "Network Connection Failed."},
      {"failed request inside valid JSON", R"([{"error_msg":"networkfail here"}])", "Network Connection Failed."},
      {"one error", R"([{"error_msg":"A"}])", "A"},
      {"not to be shown", R"([{"error_msg":"A","error_display":0}])", "Internal Error."},
      {"to be shown", R"([{"error_msg":"A","error_display":1}])", "A"},
      {"the long text first", R"([{"error_msg":"A","error_long_msg":"L"}])", "L"},
      {"only a long text", R"([{"error_long_msg":"L"}])", "L"},
      {"first shown error", R"([{"error_display":0,"error_msg":"x"},{"error_msg":"B"}])", "B"},
      {"a number is no text", R"([{"error_msg":1},{"error_msg":"C"}])", "C"},
      {"an empty text is no text", R"([{"error_msg":""},{"error_msg":"D"}])", "D"},
      {"non-objects are skipped", R"([1,"x",null,{"error_msg":"E"}])", "E"},
      {"display not a number counts as shown", R"([{"error_msg":"F","error_display":"0"}])", "F"},
      {"an object, not a list", R"({"error_msg":"A"})", "Internal Error."},
      {"empty", "", "Internal Error."},
      {"plain text", "plain", "Internal Error."},
      {"empty list", "[]", "Internal Error."},
      {"no objects", R"([1,"x"])", "Internal Error."},
      {"service's reply shape",
       R"([{"error_msg":"Could not authenticate","error_long_msg":"Wrong address or password.","error_display":1}])",
       "Wrong address or password."},
      {"long text cut to 1,023 bytes", R"([{"error_long_msg":")" + longascii + R"("}])", wxString(longascii.substr(0, 1023))},
      {"cut at the end of a whole character", R"([{"error_msg":")" + accents + R"("}])",
       wxString::FromUTF8(accents.substr(0, 1022))},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.out, errorparse(c.in.c_str()));
  }
  // The 600 accents take 1,200 bytes. Byte 1,023 would split the 512th, so 1,022 bytes remain,
  // which are 511 characters.
  EXPECT_EQ(511u, errorparse((R"([{"error_msg":")" + accents + R"("}])").c_str()).length());
  EXPECT_EQ(wxString("Internal Error."), errorparse(nullptr));
}

TEST(ErrorParse, BrokenUtf8StaysReadable) {
  // A byte that is no UTF-8 costs that byte, not the whole text.
  wxString out = errorparse("[{\"error_msg\":\"bad \xff byte\"}]");
  // Only the text on both sides of the stray byte is pinned; what stands in its place is left
  // open.
  EXPECT_TRUE(out.StartsWith("bad ")) << out;
  EXPECT_TRUE(out.EndsWith(" byte")) << out;
  // A long run of stray bytes still says something rather than nothing.
  std::string stray = "[{\"error_msg\":\"" + std::string(1100, '\x80') + "\"}]";
  // Each stray byte counts as one byte for the cut and becomes one character, so 1,100 of them
  // leave 1,023.
  EXPECT_EQ(1023u, errorparse(stray.c_str()).length());
}

TEST(StageMessages, TheThreeTexts) {
  EXPECT_EQ(wxString("Generating secure encryption keys."), MESSAGES[0]);
  EXPECT_EQ(wxString("Retrieving user infomation."), MESSAGES[1]);
  EXPECT_EQ(wxString("Registering new device."), MESSAGES[2]);
}

// Both are asked of the class without an object, and must be false when nothing was started.
TEST(OrvaneAPI, NoWatchOrDispatch) {
  EXPECT_FALSE(OrvaneAPI::IsWatchRunning());
  EXPECT_FALSE(OrvaneAPI::IsDispatchRunning());
}
