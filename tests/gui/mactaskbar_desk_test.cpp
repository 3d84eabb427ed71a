// The tray's desktop layer on a display (run under with-desk): the status
// item with and without an X11 tray, notifications through the test
// notification server (fakedesk.py), the tray images, the dark-mode answer.
//
// The status item's backend is decided once per process, so the suites run
// in separate processes, each on a desk of its own (tests/gui/CMakeLists.txt):
//   Tray*, Notify*, Images*, DarkMode*   with-desk --tray
//   NoTray*                              with-desk
//   NoServer*                            with-desk --no-notifications
//   DarkMode*                            with-desk --env GTK_THEME=Adwaita:dark
#include <gtest/gtest.h>
#include <wx/bitmap.h>
#include <wx/image.h>
#include <wx/taskbar.h>
#include <wx/thread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/path.h"
#include "deskapp.h"
#include "gui/mactaskbar.h"
#include "testlog.h"
#include "testutil.h"
#include "tray/trayimages.h"

// The resources of the build tree, as the programs of bin/ find them.
class LayerTest : public DisplayTest {
 protected:
  static void SetUpTestSuite() {
    DisplayTest::SetUpTestSuite();
    INSTALL_DIR = ZELVO_BIN_DIR;
  }
};

static size_t count_of(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// ---- what the callbacks saw ----

struct calls_t {
  int clicks = 0;
  int timeouts = 0;
  int off_thread = 0;  // calls not on the GUI thread
  std::vector<void *> objs;
};
static calls_t CALLS;

static void on_click(void *obj) {
  CALLS.clicks++;
  CALLS.objs.push_back(obj);
  if (!wxIsMainThread()) CALLS.off_thread++;
}

static void on_timeout(void *obj) {
  CALLS.timeouts++;
  CALLS.objs.push_back(obj);
  if (!wxIsMainThread()) CALLS.off_thread++;
}

// ---- the X11 tray ----

// The number of child windows of trayer's panel (xwininfo -tree: its first
// "N children" line), its id and the whole tree; -1 without a panel.
static int tray_children(std::string *panel, std::string *tree) {
  std::string out;
  if (test_run("xdotool search --classname '^panel$'", &out) != 0 || out.empty()) return -1;
  *panel = out.substr(0, out.find('\n'));
  if (test_run("xwininfo -tree -id " + *panel, tree) != 0) return -1;
  size_t at = tree->find("Parent window id:");
  at = at == std::string::npos ? std::string::npos : tree->find('\n', at);
  int n = -1;
  if (at != std::string::npos && sscanf(tree->c_str() + at, " %d child", &n) != 1) n = 0;
  return n;
}

TEST_F(LayerTest, TrayBackendIsXembedAndShowsTheImage) {
  EXPECT_STREQ(MACTASKBAR_BACKEND_XEMBED, mactaskbar_backend());
  EXPECT_STREQ(MACTASKBAR_BACKEND_XEMBED, mactaskbar_backend());
  EXPECT_EQ(1u, count_of(recent_log(), "status item: ")) << recent_log();
  EXPECT_NE(std::string::npos, recent_log().find("status item: xembed"));

  std::string panel, tree;
  int before = tray_children(&panel, &tree);
  ASSERT_GE(before, 0) << "no trayer panel";
  wxTaskBarIcon *icon = new wxTaskBarIcon;
  mactaskbar_init(icon, &CALLS, on_click, on_timeout);
  // The tooltip alone waits for an image.
  mactaskbar_show_icon(nullptr, nullptr, "waiting");
  EXPECT_FALSE(icon->IsIconInstalled());

  void *image = mactaskbar_loadicon("color-idle.png");
  void *alternate = mactaskbar_loadicon("white-idle.png");
  ASSERT_NE(nullptr, image);
  mactaskbar_show_icon(image, alternate, "Zelvo (1.3.14)");
  EXPECT_TRUE(icon->IsIconInstalled());
  int after = -1;
  // The tray embeds one more window: the toolkit's, of this program.
  EXPECT_TRUE(desk_pump_until([&] { return (after = tray_children(&panel, &tree)) == before + 1; }))
      << "the tray's panel has " << after << " child windows, " << before << " before:\n" << tree;
  EXPECT_NE(std::string::npos, tree.find("\"desk_test\"")) << tree;

  // The product colour shows in the tray (the panel is grey).
  std::string shot = test_tmpdir("tray") + "/tray.png", out;
  bool blue = desk_pump_until([&] {
    if (test_run("import -window " + panel + " " + shot, nullptr) != 0) return false;
    if (test_run("convert " + shot + " -depth 8 -unique-colors txt:-", &out) != 0) return false;
    unsigned r, g, b;
    for (size_t at = out.find('('); at != std::string::npos; at = out.find('(', at + 1)) {
      if (sscanf(out.c_str() + at, "(%u,%u,%u", &r, &g, &b) == 3 && b > r + 60 && b > g + 20) return true;
    }
    return false;
  });
  EXPECT_TRUE(blue) << "no image in the tray: " << out.substr(0, 2000);

  // A tooltip alone, and nothing at all, keep the icon.
  mactaskbar_show_icon(nullptr, nullptr, "");
  mactaskbar_show_icon(nullptr, nullptr, nullptr);
  EXPECT_TRUE(icon->IsIconInstalled());
  icon->RemoveIcon();
  mactaskbar_init(nullptr, nullptr, nullptr, nullptr);
  delete icon;
}

TEST_F(LayerTest, NoTrayNoStatusItem) {
  EXPECT_STREQ(MACTASKBAR_BACKEND_NONE, mactaskbar_backend());
  wxTaskBarIcon *icon = new wxTaskBarIcon;
  mactaskbar_init(icon, &CALLS, on_click, on_timeout);
  EXPECT_EQ(1u, count_of(recent_log(), "status item: ")) << recent_log();
  EXPECT_NE(std::string::npos, recent_log().find("status item: none"));
  void *image = mactaskbar_loadicon("color-done.png");
  ASSERT_NE(nullptr, image);
  mactaskbar_show_icon(image, image, "Zelvo");
  desk_pump_until([] { return false; }, 1);
  EXPECT_FALSE(icon->IsIconInstalled()) << "a toolkit icon was made";
  mactaskbar_init(nullptr, nullptr, nullptr, nullptr);
  delete icon;
}

// ---- notifications ----

// The notifications the server got, one JSON text each.
static std::vector<std::string> notified() {
  std::vector<std::string> out;
  const char *path = getenv("ZELVO_FAKEDESK_LOG");
  if (!path) return out;
  FILE *f = fopen(path, "r");
  if (!f) return out;
  char line[8192];
  while (fgets(line, sizeof line, f)) {
    if (strchr(line, '\n')) out.push_back(line);
  }
  fclose(f);
  return out;
}

// The id of the newest notification, once there are n.
static unsigned wait_notified(size_t n) {
  std::vector<std::string> got;
  EXPECT_TRUE(desk_pump_until([&] { return (got = notified()).size() >= n; })) << "the server got " << got.size();
  if (got.size() < n) return 0;
  return static_cast<unsigned>(strtoul(got[n - 1].c_str() + got[n - 1].find("\"id\": ") + 6, nullptr, 10));
}

// A text argument of gdbus call, through the shell.
static std::string quoted(const char *s) { return std::string("\"'") + s + "'\""; }

// A call to the server's control (fakedesk.py).
static void control(const std::string &method, const std::string &args) {
  std::string out;
  ASSERT_EQ(0, test_run("gdbus call --session --timeout 60 --dest org.freedesktop.Notifications"
                        " --object-path /org/zelvo/FakeDesk --method org.zelvo.FakeDesk." +
                            method + " " + args,
                        &out))
      << out;
}

TEST_F(LayerTest, NotifyPostsTitleTextAndDefaultAction) {
  mactaskbar_init(nullptr, &CALLS, on_click, on_timeout);
  EXPECT_NE(std::string::npos, recent_log().find("notification server fakedesk 1.0")) << recent_log();
  size_t n = notified().size();
  mactaskbar_show_balloon("Uploading Delayed", "Zelvo will retry to upload your file `d\xc3\xa9j\xc3\xa0.txt`.");
  wait_notified(n + 1);
  std::string got = notified().at(n);
  for (const char *part : {"\"app\": \"Zelvo\"", "\"summary\": \"Uploading Delayed\"",
                           "\"body\": \"Zelvo will retry to upload your file `d\\u00e9j\\u00e0.txt`.\"",
                           "\"actions\": [\"default\", ", "\"timeout\": -1"}) {
    EXPECT_NE(std::string::npos, got.find(part)) << part << " in " << got;
  }
}

TEST_F(LayerTest, NotifyClickAndExpiryComeBack) {
  int obj = 0;
  mactaskbar_init(nullptr, &obj, on_click, on_timeout);
  struct row {
    const char *what;
    const char *method;
    const char *arg;  // after the id
    int clicks, timeouts;
  } rows[] = {
      {"a click calls the click callback", "Invoke", "default", 1, 0},
      {"another action calls nothing", "Invoke", "other", 0, 0},
      {"expired: the time-out callback", "Close", "1", 0, 1},
      {"dismissed by the user: nothing", "Close", "2", 0, 0},
      {"closed by a call: nothing", "Close", "3", 0, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    CALLS = calls_t();
    size_t n = notified().size();
    mactaskbar_show_balloon("title", "text");
    unsigned id = wait_notified(n + 1);
    // A second notification, clicked after the row's signal: once its click
    // is in, the row's signal (sent before it) has been handled.
    mactaskbar_show_balloon("marker", "text");
    unsigned marker = wait_notified(n + 2);
    ASSERT_NE(0u, id);
    control(r.method, std::to_string(id) + " " + (r.method[0] == 'I' ? quoted(r.arg) : r.arg));
    control("Invoke", std::to_string(marker) + " " + quoted("default"));
    EXPECT_TRUE(desk_pump_until([&] { return CALLS.clicks >= r.clicks + 1; }));
    EXPECT_EQ(r.clicks + 1, CALLS.clicks);
    EXPECT_EQ(r.timeouts, CALLS.timeouts);
    EXPECT_EQ(0, CALLS.off_thread) << "a callback ran off the GUI thread";
    for (void *o : CALLS.objs) EXPECT_EQ(&obj, o);
    control("Close", std::to_string(marker) + " 2");
  }
}

TEST_F(LayerTest, NoServerNotificationsNotAvailable) {
  CALLS = calls_t();
  int obj = 0;
  mactaskbar_init(nullptr, &obj, on_click, on_timeout);
  LogMark mark;
  mactaskbar_show_balloon("title", "text");
  mactaskbar_show_balloon("title", "text");
  EXPECT_EQ(2u, count_of(mark.since(), "notifications not available")) << mark.since();
  desk_pump_until([] { return false; }, 1);
  EXPECT_EQ(0, CALLS.clicks + CALLS.timeouts);
}

// ---- images ----

TEST_F(LayerTest, ImagesLoadFromTheResources) {
  std::string resources = std::string(INSTALL_DIR) + "/../Resources/";
  std::string long_name(MACTASKBAR_PATH_MAX, 'x');
  struct row {
    const char *what;
    std::string name;
    bool loads;
    const char *logged;  // NULL: nothing expected
  } rows[] = {
      {"an image of the tray", "color-idle.png", true, nullptr},
      {"a missing file, logged with the path as built", "nope.png", false, nullptr},
      {"a name past the path buffer", long_name, false, "longer than"},
      {"a file that is no PNG", "cfg.db", false, nullptr},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    LogMark mark;
    void *image = mactaskbar_loadicon(r.name.c_str());
    EXPECT_EQ(r.loads, image != nullptr);
    if (image) {
      EXPECT_EQ(resources + r.name, mactaskbar_icon_path(image));
      EXPECT_EQ(std::string::npos, mark.since().find("failed to load"));
    } else {
      if (r.name.size() < 100) {
        EXPECT_NE(std::string::npos, mark.since().find("failed to load '" + resources + r.name + "'"))
            << mark.since();
      }
      if (r.logged) {
        EXPECT_NE(std::string::npos, mark.since().find(r.logged)) << mark.since();
      }
    }
  }
}

TEST_F(LayerTest, ImagesOfTheTableAllLoad) {
  std::vector<const char *> names;
  for (const char *const *set : {TRAY_DONE_IMAGES, TRAY_IDLE_IMAGES, TRAY_BROKEN_IMAGES, TRAY_ALERT_IMAGES}) {
    names.insert(names.end(), set, set + IMAGE_VARIANTS);
  }
  std::vector<std::string> frames;
  for (int n = 1; n <= TRAY_ANIM_FRAMES; n++) {
    for (int v = 0; v < IMAGE_VARIANTS; v++) {
      char name[64];
      snprintf(name, sizeof name, TRAY_ANIM_IMAGE_FORMATS[v], n);
      frames.push_back(name);
    }
  }
  for (const std::string &f : frames) names.push_back(f.c_str());
  ASSERT_EQ(80u, names.size());
  for (const char *name : names) EXPECT_NE(nullptr, mactaskbar_loadicon(name)) << name;
  EXPECT_STREQ("color-anim-16.png", frames[16 * 4 - 3].c_str());
}

TEST_F(LayerTest, ImagesBlankIconIsSixteenTransparentPixelsSquare) {
  wxImage blank(wxBitmap(BLANK_XPM).ConvertToImage());
  ASSERT_TRUE(blank.IsOk());
  EXPECT_EQ(16, blank.GetWidth());
  EXPECT_EQ(16, blank.GetHeight());
  for (int y = 0; y < 16; y++) {
    for (int x = 0; x < 16; x++) EXPECT_TRUE(blank.IsTransparent(x, y)) << x << "," << y;
  }
}

// ---- dark mode ----

TEST_F(LayerTest, DarkModeFollowsTheGtkTheme) {
  const char *theme = getenv("GTK_THEME");
  ASSERT_NE(nullptr, theme) << "the desk sets the theme";
  bool dark = strstr(theme, ":dark") != nullptr;
  EXPECT_EQ(dark ? 1 : 0, mactaskbar_is_darkmode_enabled()) << "GTK_THEME=" << theme;
}
