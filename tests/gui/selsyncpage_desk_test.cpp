// The control panel's Advanced page, built in the real window on a display
// (run under with-desk) over the started engine: its controls and their
// first state, Apply around a worker that runs or not (the busy window, the
// two stops, the save, the restart), a refused save, the notice of an
// older version's include list, and Reset.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <wx/button.h>
#include <wx/notebook.h>
#include <wx/stattext.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "deskapp.h"
#include "engine_started.h"
#include "facade/guiutil.h"
#include "modal_script.h"
#include "panel/controlpanel.h"
#include "panel/selsync.h"
#include "sqlrows.h"
#include "testlog.h"
#include "testutil.h"

namespace {

const char TOP_LABEL[] = "Home Files";
const char BUSY_TEXT[] = "Please wait, applying changes ...";
const char NOTICE[] = "These settings may have changed after the upgrade. Please verify them and then click Apply.";

typedef std::vector<std::string> strings;

// Whether a shown top-level window holds a window whose label is text.
bool holds_label(wxWindow *w, const wxString &text) {
  if (w->GetLabel() == text) return true;
  for (wxWindow *c : w->GetChildren())
    if (holds_label(c, text)) return true;
  return false;
}

// The shown busy window, or null.
wxWindow *busy_window() {
  for (wxWindow *w : wxTopLevelWindows)
    if (w->IsShown() && holds_label(w, BUSY_TEXT)) return w;
  return nullptr;
}

bool busy_window_shown() { return busy_window() != nullptr; }

strings stored_list(bool include) {
  const char *inc = nullptr, *exc = nullptr;
  EXPECT_EQ(0, guiutil_selsync_fetch_paths(&inc, &exc));
  strings out;
  for (const char *p = include ? inc : exc; p && *p; p += strlen(p) + 1) out.push_back(p);
  return out;
}

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The tray icon's side: each call recorded, with whether the busy window
// showed, the stored exclusions and the time at that moment.
class PageOwner : public ControlPanelOwner {
 public:
  bool running = false;
  wxWindow *panel = nullptr;  // the window last opened
  strings calls;
  std::vector<strings> stored_at;
  std::vector<double> times;
  bool IsWorkerProcessRunning() override {
    calls.push_back("running?");
    return running;
  }
  void KillWorkerProcess(bool all) override {
    Record(all ? "kill all" : "kill");
    running = false;
  }
  void SpawnWorkerProcess() override {
    Record("spawn");
    running = true;
  }
  void Enable(bool enable) override { calls.push_back(enable ? "enable" : "disable"); }
  void OnControlPanelClosed(wxCloseEvent &) override {}
  void Clear() {
    calls.clear();
    stored_at.clear();
    times.clear();
  }

 private:
  void Record(const std::string &call) {
    // The busy window shows over the window it is for.
    wxWindow *busy = busy_window();
    bool over = busy && panel && panel->GetScreenRect().Contains(busy->GetScreenRect());
    calls.push_back(call + (over ? " busy" : busy ? " busy elsewhere" : ""));
    stored_at.push_back(stored_list(false));
    times.push_back(now_seconds());
  }
};

class SelSyncPageTest : public DisplayTest {
 protected:
  static std::string SYNC;
  static void SetUpTestSuite() {
    DisplayTest::SetUpTestSuite();
    if (!SYNC.empty()) return;
    SYNC = test_tmpdir("selsyncpage-sync");
    setenv("OVERRIDE_sharedfolder", SYNC.c_str(), 1);
    setenv("OVERRIDE_defaultfoldername", TOP_LABEL, 1);
    ASSERT_EQ(0, test_engine_start()) << "engine start-up failed";
  }

  PageOwner owner;
  std::vector<ControlPanel *> made;
  std::string tmp;

  void SetUp() override {
    ASSERT_FALSE(SYNC.empty());
    ASSERT_EQ(0, test_run("find '" + SYNC + "' -mindepth 1 -delete"));
    tmp = test_tmpdir("selsyncpage-tmp");
    ASSERT_EQ(0, setenv("TMPDIR", tmp.c_str(), 1));
    store({}, {});
  }
  void TearDown() override {
    for (ControlPanel *p : made) p->Destroy();
    desk_pump_until([] { return !wxTheApp->Pending(); }, 10);
    wxTheApp->ProcessIdle();
    store({}, {});
    unsetenv("TMPDIR");
  }

  void mkdirs(std::initializer_list<const char *> dirs) {
    for (const char *d : dirs) ASSERT_EQ(0, test_run("mkdir -p '" + SYNC + "/" + d + "'")) << d;
  }
  // Stores the lists through the facade, as an earlier version or an
  // earlier Apply left them.
  static void store(strings inc, strings exc) {
    std::vector<const char *> i, e;
    for (const std::string &s : inc) i.push_back(s.c_str());
    for (const std::string &s : exc) e.push_back(s.c_str());
    i.push_back(nullptr);
    e.push_back(nullptr);
    ASSERT_EQ(0, guiutil_selsync_save_paths(i.data(), e.data()));
  }

  ControlPanel *open() {
    ControlPanel *p = new ControlPanel(&owner, nullptr);
    made.push_back(p);
    owner.panel = p;
    p->Show();
    EXPECT_TRUE(desk_pump_until([p] { return p->IsShownOnScreen(); }, 30));
    p->JumpToPanel(p->m_selSyncPanel);
    return p;
  }
  static void click(ControlPanel *p, wxWindowID id) {
    wxWindow *b = p->FindWindow(id);
    ASSERT_NE(nullptr, b) << id;
    ASSERT_TRUE(b->IsEnabled()) << "a disabled button takes no click: " << id;
    wxCommandEvent ev(wxEVT_BUTTON, id);
    ev.SetEventObject(b);
    b->ProcessWindowEvent(ev);
  }
  static int state(ControlPanel *p, const char *path) {
    wxTreeListItem i = p->m_selSyncTree->FindItemByPath(wxString::FromUTF8(path));
    EXPECT_TRUE(i.IsOk()) << path;
    return i.IsOk() ? static_cast<int>(p->m_selSyncTree->GetCheckedState(i)) : -1;
  }
  static strings excluded(ControlPanel *p) {
    strings out;
    for (const wxString &s : p->m_selSyncTree->GetExcPaths()) out.emplace_back(s.utf8_str());
    return out;
  }
  // [depth, label, state] of every item, as the test hook lists them.
  typedef std::tuple<int, std::string, int> row_t;
  static void rows_of(SelSyncTreeListCtrl *t, wxTreeListItem item, int depth, std::vector<row_t> *out) {
    out->emplace_back(depth, std::string(t->GetItemText(item).utf8_str()), static_cast<int>(t->GetCheckedState(item)));
    for (wxTreeListItem c = t->GetFirstChild(item); c.IsOk(); c = t->GetNextSibling(c)) rows_of(t, c, depth + 1, out);
  }
  static std::vector<row_t> rows(ControlPanel *p) {
    std::vector<row_t> out;
    rows_of(p->m_selSyncTree, p->m_selSyncTree->GetTopItem(), 0, &out);
    return out;
  }
};
std::string SelSyncPageTest::SYNC;

const int UN = wxCHK_UNCHECKED, ON = wxCHK_CHECKED, MID = wxCHK_UNDETERMINED;

TEST_F(SelSyncPageTest, ThePageHoldsTheTreeTheHiddenNoticeAndTheButtons) {
  mkdirs({"Docs/Old", "music"});
  ControlPanel *p = open();
  ASSERT_EQ(4, p->IndexOfPanel(p->m_selSyncPanel));
  EXPECT_EQ("Advanced", p->m_notebook->GetPageText(4));
  EXPECT_EQ(ControlPanel::ID_PANEL_SELSYNC, p->m_selSyncPanel->GetId());
  EXPECT_EQ(p->m_selSyncPanel, p->m_selSyncTree->GetParent());
  EXPECT_EQ(ControlPanel::ID_SELSYNC_TREE, p->m_selSyncTree->GetId());
  wxButton *reset = dynamic_cast<wxButton *>(p->m_selSyncPanel->FindWindow(wxID_RESET));
  ASSERT_NE(nullptr, reset);
  EXPECT_EQ("Reset", reset->GetLabel());
  EXPECT_TRUE(reset->IsEnabled());
  EXPECT_EQ("Apply", p->m_selSyncApply->GetLabel());
  EXPECT_FALSE(p->m_selSyncApply->IsEnabled()) << "nothing to apply yet";
  EXPECT_FALSE(p->m_upgradeNotice->IsShown());
  wxString notice = p->m_upgradeNotice->GetLabelText();
  notice.Replace("\n", " ");
  EXPECT_EQ(wxString(NOTICE), notice);
  // The tree takes the page's height; the buttons sit below it, Apply on
  // the right.
  wxRect tree = p->m_selSyncTree->GetRect(), apply = p->m_selSyncApply->GetRect(), left = reset->GetRect();
  EXPECT_GT(tree.height, p->m_selSyncPanel->GetClientSize().y / 2);
  EXPECT_GE(apply.y, tree.GetBottom());
  EXPECT_LT(left.GetRight(), apply.x);
  EXPECT_EQ((std::vector<row_t>{{0, TOP_LABEL, ON}, {1, "Docs", ON}, {2, "Old", ON}, {1, "music", ON}}), rows(p));
  EXPECT_TRUE(p->m_selSyncTree->IsExpanded(p->m_selSyncTree->GetTopItem()));
  EXPECT_EQ(strings{}, owner.calls) << "building the page leaves the worker alone";
}

// Apply stops a running worker twice, each stop followed by a second, under
// the busy window, then stores, then starts it again; a worker that does
// not run is left alone.
TEST_F(SelSyncPageTest, ApplyStoresAroundAStoppedWorker) {
  struct {
    bool running;
    strings calls;
  } cases[] = {
      {true, {"running?", "kill busy", "kill busy", "spawn busy"}},
      {false, {"running?"}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.running ? "worker running" : "worker not running");
    store({}, {});
    mkdirs({"Photos/2019", "Photos2", "Docs"});
    ControlPanel *p = open();
    owner.Clear();
    owner.running = c.running;
    ASSERT_EQ("OK", p->m_selSyncTree->HookCheck("Photos/", false));
    EXPECT_TRUE(p->m_selSyncApply->IsEnabled()) << "an edit enables Apply";
    EXPECT_EQ(strings{}, stored_list(false)) << "nothing stored before Apply";
    LogMark mark;
    click(p, ControlPanel::ID_SELSYNC_APPLY);
    EXPECT_EQ(c.calls, owner.calls);
    EXPECT_EQ(c.running, owner.running);
    if (c.running) {
      ASSERT_EQ(3u, owner.times.size());
      EXPECT_EQ((std::vector<strings>{{}, {}, {"Photos/"}}), owner.stored_at) << "stopped, stored, started";
      EXPECT_GE(owner.times[1] - owner.times[0], 0.99);
      EXPECT_GE(owner.times[2] - owner.times[0], 1.99) << "restarted after two pauses of a second";
    }
    EXPECT_EQ(c.running, mark.has("kill worker process"));
    EXPECT_EQ(strings{"Photos/"}, stored_list(false));
    EXPECT_EQ(strings{}, stored_list(true));
    EXPECT_FALSE(p->m_selSyncApply->IsEnabled());
    EXPECT_TRUE(desk_pump_until([] { return !busy_window_shown(); }, 30)) << "the busy window goes with the Apply";
    // The tree stays as edited: applying does not rebuild it.
    EXPECT_EQ(UN, state(p, "Photos/"));
    EXPECT_EQ(ON, state(p, "Photos2/"));
  }
}

// A save the facade refuses (a folder name with a line break cannot be
// stored) must not look stored: Apply stays enabled, the notice as it was;
// the worker runs again all the same.
TEST_F(SelSyncPageTest, ARefusedSaveLeavesApplyEnabledAndTheNoticeShown) {
  mkdirs({"Docs"});
  ASSERT_EQ(0, mkdir((SYNC + "/a\nb").c_str(), 0755));
  store({"Old/"}, {"Docs/"});
  owner.running = true;
  ControlPanel *p = open();
  ASSERT_TRUE(p->m_upgradeNotice->IsShown());
  ASSERT_EQ("OK", p->m_selSyncTree->HookCheck("a\nb/", false));
  LogMark mark;
  {
    // The user is told, in a message box, that nothing was saved.
    ModalScript script({{"Selective Sync", "ok"}});
    click(p, ControlPanel::ID_SELSYNC_APPLY);
    script.ExpectAllAsked();
    EXPECT_EQ("Your selective sync choice was not saved.", script.Field(0, "msg"));
  }
  EXPECT_TRUE(mark.has("were not stored"));
  EXPECT_EQ(strings{"Docs/"}, stored_list(false));
  EXPECT_EQ(strings{"Old/"}, stored_list(true));
  init_t *iv = nullptr;
  test_engine_start(&iv);
  const std::string cfgdb = std::string(iv->cfgdir) + "/cfg.db";
  EXPECT_EQ("Docs/\n", test_sql_rows(cfgdb, "SELECT path FROM selsyncexcpaths")) << "cfg.db keeps its list";
  EXPECT_EQ("Old/\n", test_sql_rows(cfgdb, "SELECT path FROM selsyncincpaths"));
  EXPECT_TRUE(p->m_selSyncApply->IsEnabled());
  EXPECT_TRUE(p->m_upgradeNotice->IsShown());
  EXPECT_EQ((strings{"running?", "kill busy", "kill busy", "spawn busy"}), owner.calls);
  EXPECT_TRUE(owner.running) << "started again though nothing was stored";
  // Taken back, the list stores, and the include list goes with it.
  ASSERT_EQ("OK", p->m_selSyncTree->HookCheck("a\nb/", true));
  click(p, ControlPanel::ID_SELSYNC_APPLY);
  EXPECT_EQ(strings{"Docs/"}, stored_list(false));
  EXPECT_EQ(strings{}, stored_list(true));
  EXPECT_FALSE(p->m_selSyncApply->IsEnabled());
  EXPECT_FALSE(p->m_upgradeNotice->IsShown());
}

// An include list left by an older version: the notice shows in red,
// wrapped, and Apply is enabled at once; Apply without edits stores the
// exclusions as they are, empties the include list and hides the notice,
// while Reset disables Apply and keeps the notice.
TEST_F(SelSyncPageTest, AnOlderIncludeListAsksForOneApply) {
  for (bool reset_first : {false, true}) {
    SCOPED_TRACE(reset_first ? "Reset first" : "Apply at once");
    mkdirs({"Docs/A", "Music"});
    store({"Docs/"}, {"Music/"});
    ControlPanel *p = open();
    EXPECT_TRUE(p->m_upgradeNotice->IsShown());
    EXPECT_EQ(wxColour(255, 0, 0), p->m_upgradeNotice->GetForegroundColour());
    EXPECT_LE(p->m_upgradeNotice->GetSize().x, 300) << "wrapped";
    EXPECT_TRUE(p->m_upgradeNotice->GetLabel().Contains("\n"));
    wxRect notice = p->m_upgradeNotice->GetRect(), tree = p->m_selSyncTree->GetRect();
    EXPECT_GE(notice.y, tree.GetBottom()) << "below the tree";
    EXPECT_LT(std::abs(notice.x + notice.width / 2 - tree.x - tree.width / 2), 4) << "centred";
    EXPECT_TRUE(p->m_selSyncApply->IsEnabled());
    EXPECT_EQ(UN, state(p, "Music/"));
    EXPECT_EQ(ON, state(p, "Docs/")) << "the include list is not read";
    if (reset_first) {
      click(p, wxID_RESET);
      EXPECT_FALSE(p->m_selSyncApply->IsEnabled());
      EXPECT_TRUE(p->m_upgradeNotice->IsShown()) << "Reset keeps the notice";
      EXPECT_EQ(strings{"Docs/"}, stored_list(true));
      continue;
    }
    click(p, ControlPanel::ID_SELSYNC_APPLY);
    EXPECT_EQ(strings{"Music/"}, stored_list(false));
    EXPECT_EQ(strings{}, stored_list(true));
    EXPECT_FALSE(p->m_upgradeNotice->IsShown());
    EXPECT_FALSE(p->m_selSyncApply->IsEnabled());
    // The next window has nothing to ask.
    ControlPanel *next = open();
    EXPECT_FALSE(next->m_upgradeNotice->IsShown());
    EXPECT_FALSE(next->m_selSyncApply->IsEnabled());
  }
}

TEST_F(SelSyncPageTest, ResetRestoresTheStoredStateAndDisablesApply) {
  mkdirs({"A/B", "A/C", "D"});
  store({}, {"D/"});
  ControlPanel *p = open();
  const std::vector<row_t> before = rows(p);
  ASSERT_EQ("OK", p->m_selSyncTree->HookExpand("A/"));
  ASSERT_EQ("OK", p->m_selSyncTree->HookCheck("A/B/", false));
  ASSERT_EQ("OK", p->m_selSyncTree->HookCheck("D/", true));
  EXPECT_EQ(MID, state(p, "A/"));
  EXPECT_TRUE(p->m_selSyncApply->IsEnabled());
  click(p, wxID_RESET);
  EXPECT_EQ(before, rows(p));
  EXPECT_EQ(strings{"D/"}, excluded(p));
  EXPECT_FALSE(p->m_selSyncApply->IsEnabled());
  EXPECT_FALSE(p->m_upgradeNotice->IsShown()) << "Reset keeps the notice hidden too";
  EXPECT_EQ(strings{"D/"}, stored_list(false));
  EXPECT_EQ(strings{}, owner.calls);
}

}  // namespace
