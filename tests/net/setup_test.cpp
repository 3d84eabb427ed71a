// The account operations' local pieces in-process: base64 of a text, the
// version names a package path may hold, and the presence checks of the
// provisioning records with the field they name.
#include "net/setup.h"

#include <string>

#include "testlog.h"
#include "testutil.h"

namespace {

class SetupTest : public LogFileTest<> {
 protected:
  // The name handed to the base class sets this suite's files apart from those of other suites.
  SetupTest() : LogFileTest("zelvo-setuptest") {}
};

TEST_F(SetupTest, Base64OfAText) {
  EXPECT_STREQ("", tob64("", mp));
  EXPECT_STREQ("YW5uQGV4YW1wbGUub3Jn", tob64("ann@example.org", mp));
  // The two bytes are one UTF-8 letter and both lie above 0x7f, so a coder that read them as
  // signed would go wrong here; two bytes in give three characters and one "=".
  EXPECT_STREQ("w6k=", tob64("\xc3\xa9", mp));
}

TEST_F(SetupTest, VersionNames) {
  struct {
    // A std::string, since the two length cases are built at run time: 63 characters pass and 64
    // do not.
    std::string text;
    int ok;
  } cases[] = {{"1.4.0", 1},           {"1.4.0-rc_2", 1}, {"", 0},   {"../x", 0}, {"1..4", 0}, {"1.4/0", 0},
               {"1.4.0 ", 0},          {"1.4%s", 0},      {std::string(63, '1'), 1},
               {std::string(64, '1'), 0}};
  // Single dots, "-" and "_" pass, while "..", "/", "%", a trailing space and the empty text are
  // refused, so a name cannot lead out of its directory.
  for (auto &c : cases) EXPECT_EQ(c.ok, setup_is_version_name(c.text.c_str())) << c.text;
}

TEST_F(SetupTest, PresenceChecksNameTheMissingField) {
  const setup_userinfo_t full = {"a@b", "A", "B", "pw", "/s", "dev"};
  EXPECT_EQ(0, setup_check_userinfo(&full, 1));
  // an existing user needs no names, and empty texts pass: only presence counts
  const setup_userinfo_t old = {"a@b", nullptr, nullptr, "", "/s", "dev"};
  EXPECT_EQ(0, setup_check_userinfo(&old, 0));
  struct {
    setup_userinfo_t u;
    // The names are looked at only when this is 1, so the rows that drop a name need it set.
    int newuser;
    const char *line;
  } cases[] = {
      {{nullptr, "A", "B", "pw", "/s", "dev"}, 1, "! u->username"},
      {{"a@b", nullptr, "B", "pw", "/s", "dev"}, 1, "! u->firstname"},
      {{"a@b", "A", nullptr, "pw", "/s", "dev"}, 1, "! u->lastname"},
      {{"a@b", "A", "B", nullptr, "/s", "dev"}, 0, "! u->password"},
      {{"a@b", "A", "B", "pw", nullptr, "dev"}, 0, "! u->syncdir"},
      {{"a@b", "A", "B", "pw", "/s", nullptr}, 1, "! u->devicename"},
  };
  for (auto &c : cases) {
    // A new mark for each row keeps the line logged by an earlier row from satisfying this one.
    LogMark mark;
    EXPECT_EQ(1, setup_check_userinfo(&c.u, c.newuser)) << c.line;
    EXPECT_TRUE(mark.has(c.line)) << mark.since();
  }

  setup_provinfo_t p = {};
  p.userinfo = full;
  // firstnameb64 and lastnameb64 stay null from the zero initialisation, which is what the next
  // two calls tell apart by their second argument.
  p.usernameb64 = p.passwordhash = p.devicenameb64 = p.metakey = p.encmetakey = p.encpassword = p.privkey =
      p.encprivkey = p.pubkey = "x";
  EXPECT_EQ(0, setup_check_provinfo(&p, 0));
  LogMark mark;
  EXPECT_EQ(1, setup_check_provinfo(&p, 1));
  EXPECT_TRUE(mark.has("! p->firstnameb64")) << mark.since();
  // With the names filled in, the check gets past them and reaches pubkey.
  p.firstnameb64 = p.lastnameb64 = "y";
  p.pubkey = nullptr;
  EXPECT_EQ(1, setup_check_provinfo(&p, 1));
  EXPECT_TRUE(mark.has("! p->pubkey")) << mark.since();
}

}  // namespace
