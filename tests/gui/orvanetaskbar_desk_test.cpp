// The tray icon built by the real hidden top window, with the engine started
// in this process on the desk's private folders and the stand-in worker
// program (fakeworker.py) as the option helpercmd; run under with-desk --tray.
// Stopping the worker (with and without the refresh helper), a worker that
// ends by itself, and closing the top window.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <wx/artprov.h>
#include <wx/filefn.h>
#include <wx/menu.h>
#include <wx/taskbar.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "deskapp.h"
#include "engine_started.h"
#include "facade/guiutil.h"
#include "testutil.h"
#include "tray/topwindow.h"

// Each stand-in's record: pid, its group and its sub-program.
struct fake_t {
  int pid = 0, pgid = 0;
  std::string sub;
};

static std::vector<fake_t> fakes() {
  std::vector<fake_t> out;
  std::string text = test_read_file(std::string(getenv("ZELVO_LOG_DIR")) + "/fakeworker.jsonl");
  size_t at = 0;
  while ((at = text.find("{\"pid\": ", at)) != std::string::npos) {
    fake_t f;
    sscanf(text.c_str() + at, "{\"pid\": %d, \"pgid\": %d", &f.pid, &f.pgid);
    size_t argv = text.find("\"argv\": [", at);
    size_t second = text.find("\", \"", argv);
    size_t end = text.find('"', second + 4);
    f.sub = text.substr(second + 4, end - second - 4);
    out.push_back(f);
    at = end;
  }
  return out;
}

static std::vector<fake_t> fakes_of(const std::string &sub) {
  std::vector<fake_t> out;
  for (const fake_t &f : fakes()) {
    if (f.sub == sub) out.push_back(f);
  }
  return out;
}

// Running (a zombie has ended).
static bool alive(int pid) {
  std::string stat = test_read_file("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && stat.size() > paren + 2 && stat[paren + 2] != 'Z';
}

static std::string probe_shm(const std::string &args) {
  std::string out;
  EXPECT_EQ(0, test_run(test_probe() + " shm " + args, &out)) << out;
  return out;
}

class IconTest : public DisplayTest {
 protected:
  static std::string SYNC;
  static void SetUpTestSuite() {
    // The options before the engine reads them.
    SYNC = std::string(getenv("HOME")) + "/Zelvo";
    ASSERT_EQ(0, mkdir(SYNC.c_str(), 0700)) << SYNC;
    std::string bin = ZELVO_BIN_DIR, fake = std::string(ZELVO_SOURCE_DIR) + "/tests/gui/fakeworker.py";
    setenv("OVERRIDE_isready", "1", 1);
    setenv("OVERRIDE_sharedfolder", SYNC.c_str(), 1);
    // helpercmd is relative to bin/ and holds 63 bytes: a link of its own
    // keeps it short wherever the checkout lives.
    const std::string standin = test_standin_path(bin, fake);
    ASSERT_FALSE(standin.empty()) << fake;
    ASSERT_LT(standin.size(), 64u) << standin;
    setenv("OVERRIDE_helpercmd", standin.c_str(), 1);
    ASSERT_EQ(0, test_engine_start());
    DisplayTest::SetUpTestSuite();
  }

  TopWindow *top = nullptr;
  OrvaneTaskBarIcon *icon = nullptr;

  void SetUp() override {
    top = new TopWindow(nullptr, TOPWINDOW_ID, TOPWINDOW_TITLE, wxDefaultPosition, wxSize(1, 1), TOPWINDOW_STYLE);
    ASSERT_TRUE(top->IsOK());
    icon = top->GetTaskBarIcon();
    ASSERT_TRUE(desk_pump_until([] {
      return fakes_of("zelvo-worker.exe").size() && fakes_of("zelvo-thumbnailmaker.exe").size() &&
             fakes_of("zelvo-refresh.exe").size();
    })) << "the stand-ins did not start";
  }
  void TearDown() override {
    if (top) top->Close(true);
    desk_pump_until([] { return wxTopLevelWindows.empty(); });
    // Gone before the next test's icon looks at the locks.
    std::vector<fake_t> all = fakes();
    for (const fake_t &f : all) kill(f.pid, SIGKILL);
    EXPECT_TRUE(desk_pump_until([&] {
      for (const fake_t &f : all) {
        if (alive(f.pid)) return false;
      }
      return true;
    }));
    remove((std::string(getenv("ZELVO_LOG_DIR")) + "/fakeworker.jsonl").c_str());
  }

  std::string state() { return icon->DescribeState(); }
};
std::string IconTest::SYNC;

TEST_F(IconTest, KillKeepsRefreshDiskFiguresAndProxy) {
  fake_t worker = fakes_of("zelvo-worker.exe").back();
  fake_t thumb = fakes_of("zelvo-thumbnailmaker.exe").back();
  fake_t refresh = fakes_of("zelvo-refresh.exe").back();
  EXPECT_NE(std::string::npos, state().find("\"spin\"")) << state();
  probe_shm("set diskusage=1234 disklimit=5678 quotaflags=1");
  ASSERT_EQ(0, guiutil_set_autoproxy_cache("http://10.1.2.3:3128"));

  icon->KillWorkerProcess(false);
  EXPECT_TRUE(desk_pump_until([&] { return !alive(worker.pid) && !alive(thumb.pid); }, 2))
      << "the worker or its thumbnailer still runs";
  EXPECT_TRUE(alive(refresh.pid)) << "the refresh helper was stopped";
  std::string kept = probe_shm("get diskusage disklimit autoproxyurl quotaflags");
  EXPECT_NE(std::string::npos, kept.find("diskusage=1234\n")) << kept;
  EXPECT_NE(std::string::npos, kept.find("disklimit=5678\n")) << kept;
  EXPECT_NE(std::string::npos, kept.find("autoproxyurl=http://10.1.2.3:3128\n")) << kept;
  EXPECT_NE(std::string::npos, kept.find("quotaflags=0")) << kept;
  EXPECT_EQ(0, icon->WorkerPid());
  std::string s = state();
  EXPECT_EQ(std::string::npos, s.find("\"spin\"")) << s;
  EXPECT_EQ(std::string::npos, s.find("\"worker\"")) << s;
  EXPECT_NE(std::string::npos, s.find("\"reload\"")) << s;

  icon->KillWorkerProcess(true);
  EXPECT_TRUE(desk_pump_until([&] { return !alive(refresh.pid); }, 10)) << "the refresh helper still runs";
}

TEST_F(IconTest, WorkerEndingByItselfIsNotedAndShownBroken) {
  fake_t worker = fakes_of("zelvo-worker.exe").back();
  EXPECT_EQ(worker.pid, icon->WorkerPid());
  EXPECT_EQ(worker.pid, worker.pgid);
  kill(-worker.pgid, SIGKILL);
  EXPECT_TRUE(desk_pump_until([&] { return icon->WorkerPid() == 0; })) << "the end was not noted";
  EXPECT_TRUE(desk_pump_until([&] { return state().find("\"color-broken.png\"") != std::string::npos; }))
      << state();
  EXPECT_NE(std::string::npos, state().find("\"tooltip\":\"Zelvo (1.3.14)\"")) << state();
}

// The number of child windows of trayer's panel; -1 without a panel.
static int tray_children(std::string *panel) {
  std::string out, tree;
  if (test_run("xdotool search --classname '^panel$'", &out) != 0 || out.empty()) return -1;
  *panel = out.substr(0, out.find('\n'));
  if (test_run("xwininfo -tree -id " + *panel, &tree) != 0) return -1;
  size_t at = tree.find("Parent window id:");
  at = at == std::string::npos ? std::string::npos : tree.find('\n', at);
  int n = -1;
  if (at != std::string::npos && sscanf(tree.c_str() + at, " %d child", &n) != 1) n = 0;
  return n;
}

TEST_F(IconTest, ClosingRemovesTheItemAndStopsTimersFirst) {
  // The colour icon shows in the tray (its panel is grey).
  std::string panel;
  ASSERT_GE(tray_children(&panel), 0) << "no trayer panel";
  std::string shot = test_tmpdir("trayicon") + "/tray.png", out;
  bool blue = desk_pump_until([&] {
    if (test_run("import -window " + panel + " " + shot, nullptr) != 0) return false;
    if (test_run("convert " + shot + " -depth 8 -unique-colors txt:-", &out) != 0) return false;
    unsigned r, g, b;
    for (size_t at = out.find('('); at != std::string::npos; at = out.find('(', at + 1)) {
      if (sscanf(out.c_str() + at, "(%u,%u,%u", &r, &g, &b) == 3 && b > r + 60 && b > g + 20) return true;
    }
    return false;
  });
  EXPECT_TRUE(blue) << "no colour icon in the tray: " << out.substr(0, 2000);

  // The panel's windows with the item in it (trayer keeps one of its own).
  int with = -1, n = -1;
  EXPECT_TRUE(desk_pump_until([&] { return (with = tray_children(&panel)) >= 1 && icon->IsIconInstalled(); }));
  // Right after the close the frame is still there (it goes at the next
  // idle time) but the item and the timers are already gone.
  top->Close(false);
  EXPECT_FALSE(icon->IsIconInstalled());
  EXPECT_NE(std::string::npos, state().find("\"timers\":[]")) << state();
  top = nullptr;
  EXPECT_TRUE(desk_pump_until([] { return wxTopLevelWindows.empty(); }));
  EXPECT_TRUE(desk_pump_until([&] { return (n = tray_children(&panel)) == with - 1; }))
      << n << " windows in the tray's panel, " << with << " with the item";
}

// Reaches the icon's counters as its own timers would set them.
class OrvaneTaskBarIconTest {
 public:
  static void set_alarms(OrvaneTaskBarIcon *icon, int n) { icon->m_networkAlarmCount = n; }
  static void set_frames(OrvaneTaskBarIcon *icon, int n) { icon->m_animFrameCount = n; }
  static int frames(OrvaneTaskBarIcon *icon) { return icon->m_animFrameCount; }
};

TEST_F(IconTest, AlarmsAndMissingFramesOnTheRealIcon) {
  EXPECT_EQ(16, OrvaneTaskBarIconTest::frames(icon));
  struct row {
    const char *what;
    int alarms, frames;
    bool spin;
    const char *image, *tooltip;
  } rows[] = {
      {"eleven alarms: alert", 11, 16, false, "color-alert.png", "Zelvo cannot connect to the network."},
      {"eleven alarms while animating: alert", 11, 16, true, "color-alert.png",
       "Zelvo cannot connect to the network."},
      {"ten: done", 10, 16, false, "color-done.png", "Zelvo (1.3.14)"},
      {"animating: a frame", 0, 16, true, "color-anim-", nullptr},
      {"no frames: the idle image while syncing", 0, 0, true, "color-idle.png", nullptr},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    OrvaneTaskBarIconTest::set_alarms(icon, r.alarms);
    OrvaneTaskBarIconTest::set_frames(icon, r.frames);
    if (r.spin) {
      icon->SpinIcon(ACTIVITY_SCANLOCAL);
    } else {
      icon->ResetIcon();
    }
    std::string s = state();
    EXPECT_NE(std::string::npos, s.find(std::string("\"image\":\"") + r.image)) << s;
    if (r.tooltip) {
      EXPECT_NE(std::string::npos, s.find(std::string("\"tooltip\":\"") + r.tooltip + "\"")) << s;
    }
  }
  OrvaneTaskBarIconTest::set_alarms(icon, 0);
  OrvaneTaskBarIconTest::set_frames(icon, 16);
}

TEST_F(IconTest, MenuBeforeTheConfigurationAndWhileDisabled) {
  ASSERT_NE(nullptr, OPT);
  int ready = OPT->isready;
  OPT->isready = 0;
  EXPECT_EQ("[{\"id\":6004,\"label\":\"Quit Zelvo\",\"enabled\":1,\"kind\":\"normal\",\"bitmap\":0}]",
            icon->DescribeMenu());
  OPT->isready = ready;
  // While the preferences window sends a report: no menu at all, and no
  // command of it can be chosen.
  icon->Enable(false);
  EXPECT_EQ(nullptr, icon->CreatePopupMenu());
  EXPECT_EQ("null", icon->DescribeMenu());
  EXPECT_EQ("ERROR - no enabled menu item 6000", icon->SelectMenuItem("6000"));
  icon->Enable(true);
  EXPECT_EQ(0u, icon->DescribeMenu().find("[{\"id\":6000,\"label\":\"Open Zelvo Folder\""));
}

TEST_F(IconTest, RecentFileOutsideTheListOpensNothing) {
  // The list of the last menu is empty: any recent-file id is past it.
  wxMenu *menu = icon->CreatePopupMenu();
  delete menu;
  for (int id : {static_cast<int>(ID_MENU_RECENT_FILE), ID_MENU_RECENT_FILE + 9}) {
    wxCommandEvent event(wxEVT_MENU, id);
    icon->ProcessEvent(event);
  }
  const char *log = getenv("ZELVO_SHIM_LOG");
  if (log) {
    EXPECT_FALSE(wxFileExists(log)) << "something was opened";
  }
}

// ---- the status lines of an open menu ----

// A menu of (id, label) items, 0 a separator; a label ending in "*" gets
// the tick image; the status ids are disabled as the icon's menu has them.
static wxMenu *status_menu(const std::vector<std::pair<int, std::string>> &items) {
  wxMenu *menu = new wxMenu;
  for (const auto &[id, label] : items) {
    if (id == 0) {
      menu->AppendSeparator();
      continue;
    }
    bool tick = !label.empty() && label.back() == '*';
    wxMenuItem *item = new wxMenuItem(menu, id, tick ? label.substr(0, label.size() - 1) : label);
    if (tick) item->SetBitmap(wxArtProvider::GetBitmapBundle(wxART_TICK_MARK, wxART_MENU));
    menu->Append(item);
    if (id == ID_MENU_STATUS || id == ID_MENU_DOWNLOAD_STATUS || id == ID_MENU_COPY_STATUS) item->Enable(false);
  }
  return menu;
}

// The menu in short: "-", "(label)" when disabled, "*" after an image.
static std::vector<std::string> status_compact(const wxMenu *menu) {
  std::vector<std::string> out;
  for (const wxMenuItem *item : menu->GetMenuItems()) {
    if (item->IsSeparator()) {
      out.push_back("-");
      continue;
    }
    std::string s(item->GetItemLabelText().utf8_str());
    if (!item->IsEnabled()) s = "(" + s + ")";
    if (item->GetBitmapBundle().IsOk()) s += "*";
    out.push_back(s);
  }
  return out;
}

TEST_F(IconTest, AnOpenMenuTakesTheStatusLinesOfAFreshOneWhenTheyDiffer) {
  using items = std::vector<std::pair<int, std::string>>;
  const int EV = ID_MENU_EVENTS, ST = ID_MENU_STATUS, DL = ID_MENU_DOWNLOAD_STATUS, PA = ID_MENU_PAUSE;
  struct {
    const char *what;
    items open, fresh;
    bool changed;
    std::vector<std::string> after;
  } cases[] = {
      {"indexing, then in sync", {{EV, "Events"}, {0, ""}, {ST, "Indexing"}, {0, ""}, {PA, "Pause"}},
       {{EV, "Events"}, {0, ""}, {ST, "In Sync*"}, {0, ""}, {PA, "Pause"}}, true,
       {"Events", "-", "(In Sync)*", "-", "Pause"}},
      {"one line, then two", {{EV, "Events"}, {ST, "Indexing"}, {0, ""}, {PA, "Pause"}},
       {{EV, "Events (2 new)"}, {DL, "Downloading: 3 files"}, {ST, "Uploading: 1 file"}, {0, ""}, {PA, "Pause"}},
       true, {"Events", "(Downloading: 3 files)", "(Uploading: 1 file)", "-", "Pause"}},
      {"two lines, then one", {{DL, "Downloading: 3 files"}, {ST, "Uploading: 1 file"}, {0, ""}, {PA, "Pause"}},
       {{ST, "In Sync*"}, {0, ""}, {PA, "Pause"}}, true, {"(In Sync)*", "-", "Pause"}},
      {"the same lines", {{EV, "Events"}, {ST, "In Sync*"}}, {{EV, "Events (1 new)"}, {ST, "In Sync*"}}, false,
       {"Events", "(In Sync)*"}},
      {"paused meanwhile", {{ST, "Indexing"}, {PA, "Pause"}}, {{ID_MENU_RESUME, "Resume"}}, false,
       {"(Indexing)", "Pause"}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    wxMenu *open = status_menu(c.open), *fresh = status_menu(c.fresh);
    std::vector<const wxMenuItem *> before(open->GetMenuItems().begin(), open->GetMenuItems().end());
    EXPECT_EQ(c.changed, trayicon_refresh_status_lines(open, fresh));
    EXPECT_EQ(c.after, status_compact(open));
    if (!c.changed) {
      // Nothing was replaced: an open menu does not flicker.
      std::vector<const wxMenuItem *> now(open->GetMenuItems().begin(), open->GetMenuItems().end());
      EXPECT_EQ(before, now);
    }
    delete open;
    delete fresh;
  }
}
