// The setup wizard's checks of what the user types, without a display: the
// address pattern, the byte-order mark in front of a field's value, and the
// terms of service page formed from the web panel's address.
#include <gtest/gtest.h>

#include <string>

#include "wizard/setup.h"

// Each test walks a table of inputs and compares one wizard function with a literal result, so the
// rules for the entries can be read off the rows. The rows use EXPECT, not ASSERT, and print their
// own label or input, so one failing row does not hide those after it. The tests share no state
// and can run in any order.
TEST(SetupEntries, TheAddressPatternMatchesTheWholeValue) {
  struct {
    const char *what;
    // The no-break space row splits its literal after \xa0, because a hex escape takes every hex
    // digit that follows and would swallow the "b".
    wxString email;
    bool valid;
  } cases[] = {
      {"plus and dot before the at sign", "a+b.c@x.co", true},
      {"two-letter last label", "a@b.cd", true},
      {"subdomains and a hyphen", "first.last@mail-1.example.org", true},
      {"capital letters", "New@Test.Example", true},
      {"non-ASCII before the at sign", wxString::FromUTF8("j\xc3\xb6rg@x.de"), true},
      {"no-break space is no ASCII blank", wxString::FromUTF8("a\xc2\xa0" "b@x.com"), true},
      {"one-letter last label", "a@b.c", false},
      {"underscore in the domain", "a_b@x_y.com", false},
      {"blank before the at sign", "a b@x.com", false},
      {"tab before the at sign", "a\tb@x.com", false},
      {"two at signs", "a@@x.com", false},
      {"no at sign", "ab.com", false},
      {"empty last label", "a@x.", false},
      {"no domain label", "a@.com", false},
      {"empty", "", false},
      {"digit in the last label", "a@x.c0m", false},
      {"trailing text after a valid address", "a@x.com b", false},
      {"leading text before a valid address", "@a@x.com", false},
      {"trailing line end", "a@x.com\n", false},
      {"line end inside", "a@x.com\nb@y.com", false},
  };
  for (auto &c : cases) EXPECT_EQ(c.valid, setup_email_valid(c.email)) << c.what << ": " << c.email;
}

TEST(SetupEntries, ALeadingByteOrderMarkIsDropped) {
  // Built from the code point, so the mark is one character whatever encoding narrow literals are
  // read in.
  const wxString bom(wxUniChar(0xFEFF));
  struct {
    const char *what;
    wxString in, out;
  } cases[] = {
      {"mark in front", bom + "a@x.com", "a@x.com"},
      {"only the first mark", bom + bom + "pw", bom + "pw"},
      {"mark inside stays", "p" + bom + "w", "p" + bom + "w"},
      {"mark alone", bom, ""},
      {"no mark", "Abcdefg1", "Abcdefg1"},
      {"empty", "", ""},
  };
  for (auto &c : cases) EXPECT_EQ(c.out, setup_strip_bom(c.in)) << c.what;
}

TEST(SetupEntries, TheTermsPageIsOnTheWebHostOverHttps) {
  struct {
    const char *websiteurl, *url;
  } cases[] = {
      {"https://127.0.0.1:4431/", "https://127.0.0.1:4431/terms"},
      {"http://www.example.test/panel/", "https://www.example.test/terms"},
      {"www.example.test", "https://www.example.test/terms"},
      {"https://www.example.test?x=1", "https://www.example.test/terms"},
      {"https:///", ""},
      {"", ""},
      {nullptr, ""},
  };
  for (auto &c : cases) EXPECT_EQ(wxString(c.url), setup_terms_url(c.websiteurl)) << (c.websiteurl ? c.websiteurl : "null");
}
