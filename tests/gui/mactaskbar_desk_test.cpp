// The tray's desktop layer on a display (run under with-desk): the status
// item with and without an X11 tray, as a StatusNotifierItem with its
// exported menu, notifications through the test
// notification server (fakedesk.py), the tray images, the dark-mode answer.
//
// The status item's backend is decided once per process, so the suites run
// in separate processes, each on a desk of its own (tests/gui/CMakeLists.txt):
//   Tray*, Notify*, Images*, DarkMode*   with-desk --tray
//   NoTray*                              with-desk
//   NoServer*                            with-desk --no-notifications
//   DarkMode*                            with-desk --env GTK_THEME=Adwaita:dark
//   Indicator*, Notify*                  with-desk --tray --watcher
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <wx/bitmap.h>
#include <wx/image.h>
#include <wx/menu.h>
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

// ---- the StatusNotifierItem backend (with-desk --tray --watcher) ----

// One call on the session bus, answered while the toolkit's loop runs (the
// item answering is this very process); NULL when it failed or took longer
// than the limit.
struct bus_reply_t {
  GVariant *value = nullptr;
  std::string error;
  bool done = false;
};

static void bus_call_done(GObject *source, GAsyncResult *res, gpointer data) {
  bus_reply_t *r = static_cast<bus_reply_t *>(data);
  GError *err = nullptr;
  r->value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
  if (err) r->error = err->message;
  g_clear_error(&err);
  r->done = true;
}

static GVariant *bus_call(const std::string &dest, const std::string &path, const char *iface, const char *method,
                          GVariant *args, std::string *error = nullptr) {
  GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return nullptr;
  bus_reply_t *r = new bus_reply_t;
  g_dbus_connection_call(bus, dest.c_str(), path.c_str(), iface, method, args, nullptr, G_DBUS_CALL_FLAGS_NONE,
                         30000, nullptr, bus_call_done, r);
  bool done = desk_pump_until([&] { return r->done; }, 40);
  g_object_unref(bus);
  if (!done) return nullptr;  // r stays: the call may still answer
  GVariant *v = r->value;
  if (error) *error = r->error;
  delete r;
  return v;
}

// The items the fake watcher took: "<bus name><object path>".
static std::vector<std::string> registered_items(void) {
  std::vector<std::string> items;
  GVariant *v = bus_call("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                         "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems"));
  if (!v) return items;
  GVariant *inner = nullptr;
  g_variant_get(v, "(v)", &inner);
  GVariantIter it;
  g_variant_iter_init(&it, inner);
  const char *s;
  while (g_variant_iter_next(&it, "&s", &s)) items.push_back(s);
  g_variant_unref(inner);
  g_variant_unref(v);
  return items;
}

struct item_address_t {
  std::string dest, path;
};

static item_address_t the_item(void) {
  std::vector<std::string> items;
  EXPECT_TRUE(desk_pump_until([&] { return !(items = registered_items()).empty(); }, 60)) << "no item registered";
  if (items.size() != 1) return {};
  size_t slash = items[0].find('/');
  return {items[0].substr(0, slash), items[0].substr(slash)};
}

// One string property of the item.
static std::string item_property(const item_address_t &item, const char *name) {
  GVariant *v = bus_call(item.dest, item.path, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
  if (!v) return "<no answer>";
  GVariant *inner = nullptr;
  g_variant_get(v, "(v)", &inner);
  std::string s = g_variant_is_of_type(inner, G_VARIANT_TYPE_STRING) ||
                          g_variant_is_of_type(inner, G_VARIANT_TYPE_OBJECT_PATH)
                      ? g_variant_get_string(inner, nullptr)
                      : "<not a string>";
  g_variant_unref(inner);
  g_variant_unref(v);
  return s;
}

// The exported menu as one line per item: "label|enabled|type", submenu
// items indented by two spaces; an item's dbusmenu id in *ids by label.
static void layout_lines(GVariant *node, int depth, std::string *out, std::vector<std::pair<std::string, int>> *ids) {
  gint32 id = 0;
  GVariant *props = nullptr, *children = nullptr;
  g_variant_get(node, "(i@a{sv}@av)", &id, &props, &children);
  if (depth >= 0) {
    const char *label = "", *type = "standard", *display = "";
    gboolean enabled = TRUE, visible = TRUE;
    g_variant_lookup(props, "label", "&s", &label);
    g_variant_lookup(props, "type", "&s", &type);
    g_variant_lookup(props, "enabled", "b", &enabled);
    g_variant_lookup(props, "visible", "b", &visible);
    g_variant_lookup(props, "children-display", "&s", &display);
    if (visible) {
      std::string clean;
      for (const char *c = label; *c; c++) {
        if (*c == '_' && c[1] == '_') clean += *++c;
        else if (*c != '_') clean += *c;
      }
      *out += std::string(2 * depth, ' ') + clean + "|" + (enabled ? "1" : "0") + "|" + type +
              (*display ? std::string("|") + display : "") + "\n";
      if (ids) ids->push_back({clean, id});
    }
  }
  GVariantIter it;
  g_variant_iter_init(&it, children);
  GVariant *child;
  while (g_variant_iter_next(&it, "v", &child)) {
    layout_lines(child, depth + 1, out, ids);
    g_variant_unref(child);
  }
  g_variant_unref(props);
  g_variant_unref(children);
}

static std::string exported_menu(const item_address_t &item, std::vector<std::pair<std::string, int>> *ids = nullptr,
                                 guint32 *revision_out = nullptr) {
  std::string menu = item_property(item, "Menu");
  GVariant *v = bus_call(item.dest, menu, "com.canonical.dbusmenu", "GetLayout",
                         g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  if (!v) return "<no answer>";
  guint32 revision = 0;
  GVariant *root = nullptr;
  g_variant_get(v, "(u@(ia{sv}av))", &revision, &root);
  if (revision_out) *revision_out = revision;
  std::string out;
  if (ids) ids->clear();
  layout_lines(root, -1, &out, ids);
  g_variant_unref(root);
  g_variant_unref(v);
  return out;
}

static bool menu_event(const item_address_t &item, int id) {
  std::string error;
  GVariant *v = bus_call(item.dest, item_property(item, "Menu"), "com.canonical.dbusmenu", "Event",
                         g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), &error);
  if (v) g_variant_unref(v);
  return v != nullptr;
}

// The icon the exported menu's commands reach: each command's id, in order.
class CountingIcon : public wxTaskBarIcon {
 public:
  std::vector<int> commands;
  CountingIcon() { Bind(wxEVT_MENU, [this](wxCommandEvent &e) { commands.push_back(e.GetId()); }); }
};

// The menu source of the tests: what it builds, how often, and how many of
// its menus are alive.
struct test_menus_t {
  int built = 0;
  int alive = 0;
  bool null = false;
  std::string title = "Pause";
};
static test_menus_t MENUS;

class CountedMenu : public wxMenu {
 public:
  CountedMenu() { MENUS.alive++; }
  ~CountedMenu() override { MENUS.alive--; }
};

static wxMenu *test_menu_source(void *obj) {
  test_menus_t *m = static_cast<test_menus_t *>(obj);
  m->built++;
  if (m->null) return nullptr;
  wxMenu *menu = new CountedMenu;
  menu->Append(6001, "Open Folder");
  menu->Append(6002, "Recent");
  menu->Enable(6002, false);
  wxMenu *sub = new wxMenu;
  sub->Append(7000, "report.pdf");
  sub->AppendSeparator();
  sub->Append(7001, "Clear List");
  menu->AppendSubMenu(sub, "Recently Fetched Files");
  menu->AppendSeparator();
  menu->Append(6010, m->title);
  menu->Append(wxID_EXIT, "Quit Zelvo");
  return menu;
}

static const char TEST_LAYOUT[] =
    "Open Folder|1|standard\n"
    "Recent|0|standard\n"
    "Recently Fetched Files|1|standard|submenu\n"
    "  report.pdf|1|standard\n"
    "  |1|separator\n"
    "  Clear List|1|standard\n"
    "|1|separator\n"
    "Pause|1|standard\n"
    "Quit Zelvo|1|standard\n";

TEST_F(LayerTest, IndicatorIsChosenAndRegistersOnceWithAnEmptyMenu) {
  EXPECT_STREQ(MACTASKBAR_BACKEND_APPINDICATOR, mactaskbar_backend());
  EXPECT_EQ(1u, count_of(recent_log(), "status item: ")) << recent_log();
  EXPECT_NE(std::string::npos, recent_log().find("status item: appindicator"));
  std::string panel, tree;
  int before = tray_children(&panel, &tree);
  CountingIcon icon;
  mactaskbar_init(&icon, nullptr, nullptr, nullptr);
  item_address_t item = the_item();
  ASSERT_FALSE(item.dest.empty()) << "more than one item registered";
  EXPECT_TRUE(desk_pump_until([] { return mactaskbar_item_installed() == 1; }, 30));
  EXPECT_EQ("zelvo-taskbar", item_property(item, "Id"));
  EXPECT_EQ("ApplicationStatus", item_property(item, "Category"));
  EXPECT_EQ("Active", item_property(item, "Status"));
  EXPECT_EQ(std::string(ZELVO_BIN_DIR) + "/../Resources", item_property(item, "IconThemePath"));
  // No source yet: an empty menu.
  EXPECT_EQ("", exported_menu(item));

  void *done = mactaskbar_loadicon("color-done.png");
  void *white = mactaskbar_loadicon("white-done.png");
  ASSERT_TRUE(done && white);
  mactaskbar_show_icon(done, white, "Zelvo (1.3.14)");
  EXPECT_TRUE(desk_pump_until([&] { return item_property(item, "IconName") == "color-done"; }, 30));
  EXPECT_EQ("Zelvo (1.3.14)", item_property(item, "Title"));
  // The alternate image is only kept.
  EXPECT_EQ("", item_property(item, "AttentionIconName"));
  // The tooltip alone changes the title, the image stays.
  mactaskbar_show_icon(nullptr, nullptr, "Indexing");
  EXPECT_TRUE(desk_pump_until([&] { return item_property(item, "Title") == "Indexing"; }, 30));
  EXPECT_EQ("color-done", item_property(item, "IconName"));

  // Still one registration, and nothing in the X11 tray.
  desk_pump_until([] { return false; }, 1);
  EXPECT_EQ(1u, registered_items().size());
  std::string tree2;
  EXPECT_EQ(before, tray_children(&panel, &tree2)) << tree2;
  mactaskbar_init(nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(0, mactaskbar_item_installed());
}

TEST_F(LayerTest, IndicatorExportsTheSourcesMenuAndItsCommandsReachTheIcon) {
  CountingIcon icon;
  mactaskbar_init(&icon, nullptr, nullptr, nullptr);
  MENUS = test_menus_t();
  mactaskbar_set_menu_source(test_menu_source, &MENUS);
  item_address_t item = the_item();
  ASSERT_FALSE(item.dest.empty());
  std::vector<std::pair<std::string, int>> ids;
  std::string got;
  EXPECT_TRUE(desk_pump_until([&] { return (got = exported_menu(item, &ids)) == TEST_LAYOUT; }, 30)) << got;
  EXPECT_EQ(1, MENUS.alive);

  struct row {
    const char *label;
    int command;  // 0: none
  } rows[] = {{"Pause", 6010}, {"report.pdf", 7000}, {"Quit Zelvo", wxID_EXIT}, {"Recent", 0}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.label);
    int id = -1;
    for (auto &p : ids) {
      if (p.first == r.label) id = p.second;
    }
    ASSERT_NE(-1, id);
    icon.commands.clear();
    menu_event(item, id);
    // A click on another item afterwards: once it is in, the row's is too.
    int marker = -1;
    for (auto &p : ids) {
      if (p.first == "Open Folder") marker = p.second;
    }
    menu_event(item, marker);
    EXPECT_TRUE(desk_pump_until([&] { return !icon.commands.empty() && icon.commands.back() == 6001; }, 30));
    desk_pump_until([] { return false; }, 1);
    std::vector<int> want;
    if (r.command) want.push_back(r.command);
    want.push_back(6001);
    EXPECT_EQ(want, icon.commands);
  }

  // A changed image rebuilds the menu; the replaced one goes.
  MENUS.title = "Resume";
  void *broken = mactaskbar_loadicon("color-broken.png");
  ASSERT_TRUE(broken);
  mactaskbar_show_icon(broken, nullptr, "Zelvo (1.3.14)");
  std::string want = TEST_LAYOUT;
  want.replace(want.find("Pause|"), 5, "Resume");
  EXPECT_TRUE(desk_pump_until([&] { return (got = exported_menu(item)) == want; }, 30)) << got;
  EXPECT_TRUE(desk_pump_until([] { return MENUS.alive == 1; }, 30)) << MENUS.alive << " menus alive";

  // Many changes within a second: the menu is still built at most once a
  // second (here within two seconds: the second's end and the next one's,
  // and one at the start when the last build is a second old).
  int before = MENUS.built;
  for (int i = 0; i < 20; i++) mactaskbar_show_icon(broken, nullptr, i % 2 ? "a" : "b");
  desk_pump_until([] { return false; }, 2);
  EXPECT_LE(MENUS.built - before, 3);
  EXPECT_GE(MENUS.built - before, 1);

  // Without a new image the source is asked again each second; a menu that
  // shows the same is dropped at once, and the host sees no new revision.
  guint32 rev1 = 0, rev2 = 0;
  got = exported_menu(item, nullptr, &rev1);
  EXPECT_EQ(want, got);
  before = MENUS.built;
  EXPECT_TRUE(desk_pump_until([&] { return MENUS.built - before >= 2; }, 30)) << "the source was not asked again";
  EXPECT_EQ(1, MENUS.alive);
  EXPECT_EQ(want, exported_menu(item, nullptr, &rev2));
  EXPECT_EQ(rev1, rev2) << "an unchanged menu was exported again";
  // What changed shows without a new image.
  MENUS.title = "Pause";
  EXPECT_TRUE(desk_pump_until([&] { return (got = exported_menu(item)) == TEST_LAYOUT; }, 30)) << got;
  // Chosen in the exported menu, a command makes its change show in the
  // menu too.
  std::vector<std::pair<std::string, int>> ids2;
  exported_menu(item, &ids2);
  int pause_id = -1;
  for (auto &p : ids2) {
    if (p.first == "Pause") pause_id = p.second;
  }
  ASSERT_NE(-1, pause_id);
  icon.Bind(wxEVT_MENU, [](wxCommandEvent &e) {
    if (e.GetId() == 6010) MENUS.title = "Resume";
    e.Skip();
  });
  EXPECT_TRUE(menu_event(item, pause_id));
  EXPECT_TRUE(desk_pump_until([&] { return (got = exported_menu(item)) == want; }, 30)) << got;

  // No menu (a disabled icon): an empty one is exported.
  MENUS.null = true;
  mactaskbar_show_icon(broken, nullptr, "Zelvo (1.3.14)");
  EXPECT_TRUE(desk_pump_until([&] { return (got = exported_menu(item)).empty(); }, 30)) << got;
  EXPECT_TRUE(desk_pump_until([] { return MENUS.alive == 0; }, 30)) << MENUS.alive << " menus alive";

  // One registration all along.
  EXPECT_EQ(1u, registered_items().size());
  mactaskbar_init(nullptr, nullptr, nullptr, nullptr);
}
