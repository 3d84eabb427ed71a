// The proxy dialog without a display: its check of a manual proxy's values
// before they go into a proxy address and the stored settings, and its two
// status images as compiled in and as an independent reader (ImageMagick)
// sees their files.
#include <gtest/gtest.h>

#include <string>

#include "common/images.h"
#include "testutil.h"
#include "wizard/proxysettings.h"

TEST(ProxyValues, TheFirstBadFieldIsNamed) {
  const std::string h127(127, 'h'), h128(128, 'h'), d31(31, '1'), u31(31, 'u'), u32(32, 'u');
  struct {
    const char *what;
    std::string host, port, user, pass;
    const char *field;  // nullptr: good
  } cases[] = {
      {"host and port", "proxy.example", "3128", "", "", nullptr},
      {"no port", "10.0.0.1", "", "", "", nullptr},
      {"port 1", "h", "1", "", "", nullptr},
      {"port 65535", "h", "65535", "", "", nullptr},
      {"credentials with characters the address escapes", "h", "8080", "a@b", "p:w/#?", nullptr},
      {"the longest values that fit", h127, "", u31, u31, nullptr},
      {"an empty server", "", "3128", "", "", "server"},
      {"a blank", "a b", "", "", "", "server"},
      {"a tab", "a\tb", "", "", "", "server"},
      {"credentials in the server", "u:p@h", "", "", "", "server"},
      {"a path", "h/p", "", "", "", "server"},
      {"a query", "h?q", "", "", "", "server"},
      {"a fragment", "h#f", "", "", "", "server"},
      {"a server of 128 bytes", h128, "", "", "", "server"},
      {"port 0", "h", "0", "", "", "port"},
      {"port 65536", "h", "65536", "", "", "port"},
      {"a signed port", "h", "+80", "", "", "port"},
      {"a port with a letter", "h", "80a", "", "", "port"},
      {"a long run of digits", "h", d31, "", "", "port"},
      {"a port of 32 bytes", "h", d31 + "1", "", "", "port"},
      {"a user of 32 bytes", "h", "", u32, "", "user name"},
      {"a password of 32 bytes", "h", "", "", u32, "password"},
      {"a long password and a bad server: the size first", "a b", "", "", u32, "password"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    const char *why = nullptr;
    const char *field = proxysettings_bad_field(c.host.c_str(), c.port.c_str(), c.user.c_str(), c.pass.c_str(), &why);
    if (!c.field) {
      EXPECT_EQ(nullptr, field) << field << " " << why;
    } else {
      ASSERT_NE(nullptr, field);
      EXPECT_STREQ(c.field, field);
      EXPECT_NE(nullptr, why);
    }
  }
}

// 16 x 16, transparent in the corners, the mark's one colour at its centre
// (the tick's is what the desk test looks for on the screen).
TEST(ProxyImages, TheStatusMarksAreSixteenPixelsWithTransparency) {
  struct {
    const char *resource, *file, *colour;
    int x, y;  // a pixel of the mark
  } cases[] = {
      {"../img/redx16.png", "REDX16_XPM.xpm", "#D01C1C", 8, 8},
      {"../img/green-tick-16.png", "GREEN_TICK_16_XPM.xpm", "#1E9A3C", 6, 11},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.resource);
    wxImage im = gui_image(c.resource);
    ASSERT_TRUE(im.IsOk());
    EXPECT_EQ(wxSize(16, 16), im.GetSize());
    ASSERT_TRUE(im.HasMask());
    EXPECT_TRUE(im.IsTransparent(0, 0));
    EXPECT_TRUE(im.IsTransparent(15, 15));
    EXPECT_FALSE(im.IsTransparent(c.x, c.y));
    std::string out;
    ASSERT_EQ(0, test_run(std::string("convert '" ZELVO_GUI_IMAGE_DIR "/") + c.file + "' -crop 1x1+" +
                              std::to_string(c.x) + "+" + std::to_string(c.y) + " txt:-",
                          &out));
    EXPECT_NE(std::string::npos, out.find(c.colour)) << out;
    ASSERT_EQ(0, test_run(std::string("convert '" ZELVO_GUI_IMAGE_DIR "/") + c.file + "' -crop 1x1+0+0 txt:-",
                          &out));
    EXPECT_NE(std::string::npos, out.find("none")) << out;
  }
}
