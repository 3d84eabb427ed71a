// The selective-sync tree in a frame on a display (run under with-desk),
// over the started engine: remote folders as rows of the state database,
// folders made on disk, the stored lists read and written through the
// facade. The tree is driven as the test hook drives it (by item path),
// through the toolkit's own expansion, and by real clicks (xdotool).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <wx/app.h>
#include <wx/frame.h>
#include <wx/init.h>

#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "base/util_digest.h"
#include "common/testhook.h"
#include "deskapp.h"
#include "engine_started.h"
#include "facade/guiutil.h"
#include "opt_testutil.h"
#include "panel/selsync.h"
#include "testlog.h"
#include "testutil.h"

namespace {

// One row of the tree: depth below the top item, label, check state.
typedef std::tuple<int, std::string, int> row_t;

class SelSyncTreeTest : public EngineTest {
 protected:
  static void SetUpTestSuite() {
    static bool started = false;
    if (started) return;
    static int argc = 1;
    static char name[] = "selsync_desk_test";
    static char *argv[] = {name, nullptr};
    wxApp::SetInstance(new wxApp);
    ASSERT_TRUE(wxEntryStart(argc, argv)) << "no display: run under tests/gui/with-desk";
    started = true;
    ASSERT_TRUE(wxTheApp->CallOnInit());
    // A failed toolkit check fails the test instead of opening a dialog.
    wxSetAssertHandler([](const wxString &file, int line, const wxString &func, const wxString &cond,
                          const wxString &msg) {
      ADD_FAILURE() << "toolkit assertion " << cond << " in " << func << " (" << file << ":" << line << "): " << msg;
    });
  }

  global_options_t saved_{};
  std::string sync_;
  wxFrame *frame = nullptr;
  SelSyncTreeListCtrl *tree = nullptr;
  int edits = 0;

  void SetUp() override {
    EngineTest::SetUp();
    saved_ = *OPT;
    sync_ = test_tmpdir("selsync_desk");
    ASSERT_EQ(0, sql_state("DELETE FROM remotepaths WHERE id != 0"));
    store({});
    remote(1, 0, 2, "");  // the sync root
    frame = new wxFrame(nullptr, wxID_ANY, "selsync", wxDefaultPosition, wxSize(400, 500));
    tree = new SelSyncTreeListCtrl(frame, 10043);
    tree->SetEditedCallback([this] { edits++; });
    frame->Show();
  }
  void TearDown() override {
    if (frame) frame->Destroy();
    wxTheApp->ProcessIdle();
    store({});
    *OPT = saved_;
    EngineTest::TearDown();
  }

  std::string statedb() const { return std::string(iv->cfgdir) + "/state.db"; }
  int sql_state(const std::string &sql) const { return test_sql_exec(statedb(), sql); }
  void remote(long long id, long long pid, int filetype, const std::string &label) {
    long long labelid = static_cast<long long>(util_to_labelid(label.c_str()));
    std::string sql = "INSERT OR IGNORE INTO labels (labelid, label) VALUES (" + std::to_string(labelid) + ", '" +
                      label + "');INSERT INTO remotepaths (id, pid, filetype, labelid, blobid, active, dirty) VALUES (" +
                      std::to_string(id) + ", " + std::to_string(pid) + ", " + std::to_string(filetype) + ", " +
                      std::to_string(labelid) + ", 0, 1, 0)";
    ASSERT_EQ(0, sql_state(sql)) << sql;
  }
  void mkdirs(std::initializer_list<const char *> dirs) {
    for (const char *d : dirs) ASSERT_EQ(0, test_run("mkdir -p '" + sync_ + "/" + d + "'")) << d;
  }
  // Stores an exclude list through the facade, as an earlier Apply did.
  void store(std::vector<const char *> exc) {
    exc.push_back(nullptr);
    const char *none[] = {nullptr};
    ASSERT_EQ(0, guiutil_selsync_save_paths(none, exc.data()));
    // The save reloads the options from the settings database.
    strcpy(OPT->sharedfolder, sync_.c_str());
  }
  std::vector<std::string> stored() {
    const char *inc = nullptr, *exc = nullptr;
    EXPECT_EQ(0, guiutil_selsync_fetch_paths(&inc, &exc));
    std::vector<std::string> out;
    for (const char *p = exc; *p; p += strlen(p) + 1) out.push_back(p);
    return out;
  }
  std::vector<std::string> excluded() {
    std::vector<std::string> out;
    for (const wxString &p : tree->GetExcPaths()) out.emplace_back(p.utf8_str());
    return out;
  }

  void rows_of(wxTreeListItem item, int depth, std::vector<row_t> *out) {
    out->emplace_back(depth, std::string(tree->GetItemText(item).utf8_str()),
                      static_cast<int>(tree->GetCheckedState(item)));
    for (wxTreeListItem c = tree->GetFirstChild(item); c.IsOk(); c = tree->GetNextSibling(c))
      rows_of(c, depth + 1, out);
  }
  // The whole tree, as the hook's dumpall lists it.
  std::vector<row_t> rows() {
    std::vector<row_t> out;
    for (wxTreeListItem c = tree->GetFirstChild(tree->GetRootItem()); c.IsOk(); c = tree->GetNextSibling(c))
      rows_of(c, 0, &out);
    return out;
  }
  wxTreeListItem item(const char *path) {
    wxTreeListItem i = tree->FindItemByPath(wxString::FromUTF8(path));
    EXPECT_TRUE(i.IsOk()) << path;
    return i;
  }
  int state(const char *path) {
    wxTreeListItem i = item(path);
    return i.IsOk() ? static_cast<int>(tree->GetCheckedState(i)) : -1;
  }
  bool has_kids(const char *path) {
    wxTreeListItem i = item(path);
    return i.IsOk() && tree->GetFirstChild(i).IsOk();
  }
  std::vector<std::string> labels_below(const char *path) {
    std::vector<std::string> out;
    wxTreeListItem i = item(path);
    if (!i.IsOk()) return out;
    for (wxTreeListItem c = tree->GetFirstChild(i); c.IsOk(); c = tree->GetNextSibling(c))
      out.emplace_back(tree->GetItemText(c).utf8_str());
    return out;
  }
};

const int UN = wxCHK_UNCHECKED, ON = wxCHK_CHECKED, MID = wxCHK_UNDETERMINED;

TEST_F(SelSyncTreeTest, TheTopLevelIsMergedSortedAndOneLevelAhead) {
  remote(40, 1, 2, "Foo");
  remote(41, 40, 2, "inner");
  remote(42, 1, 2, "docs");
  remote(43, 1, 1, "file.txt");
  mkdirs({"foo", "Bar", "apple/core", "Zed", "Zelvo.Cache/blobs"});
  tree->Populate("Zelvo");
  wxTreeListItem top = tree->GetTopItem();
  ASSERT_TRUE(top.IsOk());
  EXPECT_TRUE(tree->IsExpanded(top));
  EXPECT_TRUE(tree->IsTopLevelItem(top));
  // Remote "Foo" and local "foo" are one item; its grandkid came along.
  EXPECT_EQ((std::vector<row_t>{{0, "Zelvo", ON},
                                {1, "apple", ON},
                                {2, "core", ON},
                                {1, "Bar", ON},
                                {1, "docs", ON},
                                {1, "Foo", ON},
                                {2, "inner", ON},
                                {1, "Zed", ON}}),
            rows());
  // An expander exactly where there are subfolders: the grandkids are there.
  EXPECT_TRUE(has_kids("apple/"));
  EXPECT_FALSE(has_kids("Bar/"));
  EXPECT_EQ(wxString("Foo/"), tree->GetItemPath(item("Foo/")));
  EXPECT_EQ(1u, tree->GetColumnCount());
  EXPECT_EQ(0, edits);
}

TEST_F(SelSyncTreeTest, UncheckingAFolderExcludesItAndApplyStoresIt) {
  mkdirs({"Photos/2019", "Photos2", "Docs"});
  tree->Populate("Zelvo");
  EXPECT_EQ("OK", tree->HookCheck("Photos/", false));
  EXPECT_EQ(1, edits);
  EXPECT_EQ(std::vector<std::string>{"Photos/"}, excluded());
  EXPECT_EQ(UN, state("Photos/"));
  EXPECT_EQ(UN, state("Photos/2019/"));
  EXPECT_EQ(ON, state("Photos2/"));
  EXPECT_EQ(ON, state(""));
  EXPECT_EQ(std::vector<std::string>{}, stored()) << "nothing stored before Apply";
  wxString refused;
  EXPECT_EQ(0, tree->SaveIncExcPaths(&refused));
  EXPECT_EQ("", refused);
  EXPECT_EQ(std::vector<std::string>{"Photos/"}, stored());
  EXPECT_EQ("ERROR - no item Nowhere/", tree->HookCheck("Nowhere/", false));
  EXPECT_EQ("ERROR - no item Photos", tree->HookCheck("Photos", false));
}

TEST_F(SelSyncTreeTest, CheckingAFolderInsideAnExcludedOneKeepsItsSiblingsOut) {
  mkdirs({"A/B/x", "A/C", "D"});
  store({"A/"});
  tree->Populate("Zelvo");
  EXPECT_EQ(UN, state("A/"));
  EXPECT_EQ(UN, state("A/B/"));
  EXPECT_EQ("OK", tree->HookExpand("A/"));
  EXPECT_TRUE(tree->IsExpanded(item("A/")));
  EXPECT_EQ((std::vector<std::string>{"B", "C"}), labels_below("A/"));
  EXPECT_EQ(UN, state("A/B/x/")) << "fetched one level ahead, in its stored state";
  EXPECT_EQ("OK", tree->HookCheck("A/B/", true));
  EXPECT_EQ(MID, state("A/"));
  EXPECT_EQ(ON, state("A/B/"));
  EXPECT_EQ(ON, state("A/B/x/"));
  EXPECT_EQ(UN, state("A/C/"));
  EXPECT_EQ(ON, state(""));
  EXPECT_EQ(std::vector<std::string>{"A/C/"}, excluded());
  wxString refused;
  EXPECT_EQ(0, tree->SaveIncExcPaths(&refused));
  EXPECT_EQ("", refused);
  EXPECT_EQ(std::vector<std::string>{"A/C/"}, stored());
}

TEST_F(SelSyncTreeTest, UncheckingTheLastCheckedChildLeavesTheFolderUndetermined) {
  mkdirs({"A/B", "A/C", "E"});
  tree->Populate("Zelvo");
  ASSERT_EQ("OK", tree->HookExpand("A/"));
  ASSERT_EQ("OK", tree->HookCheck("A/B/", false));
  EXPECT_EQ(MID, state("A/"));
  ASSERT_EQ("OK", tree->HookCheck("A/C/", false));
  EXPECT_EQ(MID, state("A/")) << "a folder whose subfolders are all out still syncs its files";
  EXPECT_EQ(ON, state(""));
  EXPECT_EQ((std::vector<std::string>{"A/B/", "A/C/"}), excluded());
  // Every top-level folder out: the top item still shows checked.
  ASSERT_EQ("OK", tree->HookCheck("A/", false));
  ASSERT_EQ("OK", tree->HookCheck("E/", false));
  EXPECT_EQ(ON, state(""));
  EXPECT_EQ((std::vector<std::string>{"A/", "E/"}), excluded());
}

TEST_F(SelSyncTreeTest, TheTopItemNeverChanges) {
  mkdirs({"A", "B"});
  store({"B/"});
  tree->Populate("Zelvo");
  EXPECT_EQ("OK", tree->HookCheck("", false));
  EXPECT_EQ(ON, state(""));
  EXPECT_EQ(ON, state("A/"));
  EXPECT_FALSE(tree->ItemSelected(tree->GetTopItem()));
  EXPECT_EQ(ON, state(""));
  EXPECT_EQ(std::vector<std::string>{"B/"}, excluded());
  EXPECT_EQ(0, edits);
  // A click on another row's text toggles its box.
  EXPECT_TRUE(tree->ItemSelected(item("B/")));
  EXPECT_EQ(ON, state("B/"));
  EXPECT_EQ(std::vector<std::string>{}, excluded());
  EXPECT_TRUE(tree->ItemSelected(item("A/")));
  EXPECT_EQ(UN, state("A/"));
  EXPECT_EQ(std::vector<std::string>{"A/"}, excluded());
  EXPECT_FALSE(tree->GetSelection().IsOk()) << "the selection is cleared";
  EXPECT_EQ(2, edits);
}

TEST_F(SelSyncTreeTest, RebuildingDropsUnstoredEdits) {
  mkdirs({"A/B", "C"});
  store({"C/"});
  tree->Populate("Zelvo");
  const std::vector<row_t> before = rows();
  ASSERT_EQ("OK", tree->HookExpand("A/"));
  ASSERT_EQ("OK", tree->HookCheck("A/B/", false));
  ASSERT_EQ("OK", tree->HookCheck("C/", true));
  EXPECT_NE(before, rows());
  tree->Populate("Zelvo");
  EXPECT_EQ(before, rows());
  EXPECT_EQ(std::vector<std::string>{"C/"}, excluded());
  EXPECT_FALSE(tree->IsExpanded(item("A/")));
}

TEST_F(SelSyncTreeTest, AFolderWithoutSubfoldersIsAskedAgainAtEachExpansion) {
  mkdirs({"Empty", "Full/x"});
  tree->Populate("Zelvo");
  wxTreeListItem empty = item("Empty/");
  EXPECT_EQ("OK", tree->HookExpand("Empty/"));
  EXPECT_FALSE(tree->IsExpanded(empty)) << "vetoed: nothing to show";
  mkdirs({"Empty/New/deeper"});
  EXPECT_EQ("OK", tree->HookExpand("Empty/"));
  EXPECT_TRUE(tree->IsExpanded(empty)) << "fetched again, since it was never built";
  EXPECT_EQ(std::vector<std::string>{"New"}, labels_below("Empty/"));
  EXPECT_TRUE(has_kids("Empty/New/"));
  EXPECT_EQ("ERROR - no item Nowhere/", tree->HookExpand("Nowhere/"));
}

// The toolkit's own expansion (a click on an expander) goes through the
// tree's expanding handler: the folder is built then, and only then.
TEST_F(SelSyncTreeTest, AFolderIsBuiltAtItsFirstExpansionOnly) {
  mkdirs({"Full/x"});
  tree->Populate("Zelvo");
  mkdirs({"Full/y"});
  wxTreeListItem full = item("Full/");
  tree->Expand(full);
  EXPECT_TRUE(desk_pump_until([&] { return tree->IsExpanded(full); }, 30));
  EXPECT_EQ((std::vector<std::string>{"x", "y"}), labels_below("Full/"));
  mkdirs({"Full/z"});
  tree->Collapse(full);
  tree->Expand(full);
  EXPECT_TRUE(desk_pump_until([&] { return tree->IsExpanded(full); }, 30));
  EXPECT_EQ((std::vector<std::string>{"x", "y"}), labels_below("Full/")) << "built once";
  // Building another folder keeps what is expanded expanded, and what is
  // collapsed collapsed.
  mkdirs({"Other/q", "Third/r"});
  tree->Populate("Zelvo");
  full = item("Full/");
  tree->Expand(full);
  ASSERT_TRUE(desk_pump_until([&] { return tree->IsExpanded(full); }, 30));
  wxTreeListItem other = item("Other/");
  tree->Expand(other);
  ASSERT_TRUE(desk_pump_until([&] { return tree->IsExpanded(other); }, 30));
  EXPECT_TRUE(tree->IsExpanded(full));
  EXPECT_TRUE(tree->IsExpanded(tree->GetTopItem()));
  tree->Collapse(full);
  wxTreeListItem third = item("Third/");
  tree->Expand(third);
  ASSERT_TRUE(desk_pump_until([&] { return tree->IsExpanded(third); }, 30));
  EXPECT_FALSE(tree->IsExpanded(full));
  EXPECT_TRUE(tree->IsExpanded(other));
}

// The hook's commands reach the tree by its window id.
TEST_F(SelSyncTreeTest, TheTestHookDrivesTheTreeByPath) {
  mkdirs({"A/B", "A/C", "D"});
  tree->Populate("Zelvo");
  struct {
    const char *request, *reply;
  } cases[] = {
      {"treelist.expand\n10043\nA/", "OK"},
      {"treelist.check\n10043\nA/B/\n0", "OK"},
      {"treelist.check\n10043\n0", "OK"},  // the top item: changes nothing
      {"treelist.check\n10043\nD/\n2", "ERROR - the state is 0 or 1, not '2'"},
      {"treelist.check\n10043\nX/\n1", "ERROR - no item X/"},
      {"treelist.expand\n10043\nX/", "ERROR - no item X/"},
      {"treelist.expand\n999999\nA/", "ERROR - could not find window id 999999"},
  };
  for (auto &c : cases) EXPECT_EQ(c.reply, testhook_run(c.request)) << c.request;
  EXPECT_TRUE(tree->IsExpanded(item("A/")));
  EXPECT_EQ(MID, state("A/"));
  EXPECT_EQ(UN, state("A/B/"));
  EXPECT_EQ(ON, state(""));
  EXPECT_EQ(std::vector<std::string>{"A/B/"}, excluded());
  EXPECT_EQ(1, edits);
}

// Real clicks, as the user makes them: on a row's box, and on its text.
// Each click toggles the box once, whether or not it also selects the row.
TEST_F(SelSyncTreeTest, AClickOnTheBoxOrTheTextTogglesOnce) {
  mkdirs({"A", "B", "C"});
  tree->Populate("Zelvo");
  frame->Raise();
  ASSERT_TRUE(desk_pump_until([&] { return frame->IsShownOnScreen(); }, 30));
  wxDataViewCtrl *view = tree->GetDataView();
  // Where a part of the row of path lies on the screen: dx pixels into the
  // first column's cell (its box comes first, then the icon and the text).
  auto click = [&](const char *path, int dx) {
    wxTreeListItem i = item(path);
    ASSERT_TRUE(i.IsOk());
    wxRect r = view->GetItemRect(wxDataViewItem(i.GetID()), view->GetColumn(0));
    ASSERT_FALSE(r.IsEmpty()) << path;
    wxPoint p = view->GetMainWindow()->ClientToScreen(wxPoint(r.x + dx, r.y + r.height / 2));
    std::string out;
    // Away first: a move to where the pointer already is never completes.
    ASSERT_EQ(0, test_run("timeout 20 xdotool mousemove --sync 0 0 mousemove --sync " + std::to_string(p.x) + " " +
                              std::to_string(p.y) + " click 1 2>&1",
                          &out))
        << out;
  };
  struct {
    const char *path;
    int dx;
    int want;
    std::vector<std::string> excluded;
  } steps[] = {
      {"B/", 10, UN, {"B/"}},      // the box
      {"B/", 10, ON, {}},          // the box again
      {"C/", 60, UN, {"C/"}},      // the text
      {"C/", 60, ON, {}},          // the text again
      {"A/", 10, UN, {"A/"}},      // the box of a row not selected before
      {"", 10, ON, {"A/"}},        // the top item's box: nothing changes
  };
  int n = 0;
  for (auto &st : steps) {
    SCOPED_TRACE(std::string(st.path) + " at " + std::to_string(st.dx));
    int before = edits;
    click(st.path, st.dx);
    if (*st.path) {
      EXPECT_TRUE(desk_pump_until([&] { return edits > before; }, 30)) << "step " << n;
    }
    // A second toggle would come in the same round of events.
    desk_pump_until([] { return false; }, 1);
    EXPECT_EQ(st.want, state(st.path));
    EXPECT_EQ(st.excluded, excluded());
    n++;
  }
}

TEST_F(SelSyncTreeTest, ARefusedSaveIsNoSuccess) {
  mkdirs({"A"});
  ASSERT_EQ(0, mkdir((sync_ + "/a\nb").c_str(), 0755));
  store({"A/"});
  tree->Populate("Zelvo");
  // Listed, though it could never be stored.
  EXPECT_EQ(ON, state("a\nb/"));
  ASSERT_EQ("OK", tree->HookCheck("a\nb/", false));
  LogMark mark;
  wxString refused;
  EXPECT_EQ(1, tree->SaveIncExcPaths(&refused));
  EXPECT_EQ(wxString("a\nb/"), refused) << "the path that kept it from being stored";
  EXPECT_TRUE(mark.has("were not stored"));
  EXPECT_EQ(std::vector<std::string>{"A/"}, stored());
}

TEST_F(SelSyncTreeTest, AStoredPathWithoutItsSlashCoversOnlyItsFolder) {
  mkdirs({"Photos/a", "Photos2"});
  store({"Photos"});
  tree->Populate("Zelvo");
  EXPECT_EQ(std::vector<std::string>{"Photos/"}, excluded());
  EXPECT_EQ(UN, state("Photos/"));
  EXPECT_EQ(UN, state("Photos/a/"));
  EXPECT_EQ(ON, state("Photos2/"));
}

TEST_F(SelSyncTreeTest, WithoutAnyFolderTheTopItemStaysAlone) {
  tree->Populate("Zelvo");
  EXPECT_EQ((std::vector<row_t>{{0, "Zelvo", ON}}), rows());
  EXPECT_FALSE(tree->IsExpanded(tree->GetTopItem()));
  EXPECT_FALSE(SelSyncIncPathsStored());
}

}  // namespace
