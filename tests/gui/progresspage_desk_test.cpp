// The Progress page inside the control panel, on a display (run under
// with-desk), over the engine's real facade reading a progress block held
// in this process: the page as the panel builds it and refreshes it, the
// questions about delayed items (answered by a script through the test
// hook's message-box hook), the reveal of excluded items, the full path of
// an item not in sync, and the Network page's monthly usage labels.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wx/cshelp.h>
#include <wx/gauge.h>
#include <wx/listctrl.h>
#include <wx/log.h>
#include <wx/notebook.h>
#include <wx/scrolwin.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include <clocale>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/path.h"
#include "modal_script.h"
#include "panel/controlpanel.h"
#include "panel/progresspage.h"
#include "progress_block.h"
#include "sqlrows.h"
#include "state/state.h"

namespace {

// Drives a real ControlPanel in this process and checks what the Progress and Network pages show
// and do. A test sets up its files or status block, opens the panel, and may call Tick, which
// moves the fake clock and runs the panel's timer handler synchronously. Row activations are sent
// as events built by hand, a ModalScript on the stack answers the questions they raise, and the
// recorded start command tells which folder would have been opened. The constructor already
// refreshes the page, so data meant for that first refresh must be in place before Open. The owner
// here does nothing and reports no worker process.
class NoOwner : public ControlPanelOwner {
 public:
  bool IsWorkerProcessRunning() override { return false; }
  void KillWorkerProcess(bool) override {}
  void SpawnWorkerProcess() override {}
  void Enable(bool) override {}
  void OnControlPanelClosed(wxCloseEvent &) override {}
};

// Adds the panel and its helpers to the block fixture. The panel pointer stays null until Open,
// and Tick, Find and the list helpers dereference it, so a test has to call Open first.
class ProgressPageTest : public ProgressBlockTest {
 protected:
  // This static method hides the base's one, so the base must be called by name; without that call
  // neither the display nor the engine would be set up for the suite.
  static void SetUpTestSuite() {
    ProgressBlockTest::SetUpTestSuite();
    // Help texts are kept only with a provider.
    delete wxHelpProvider::Set(new wxSimpleHelpProvider);
  }

  NoOwner owner;
  ControlPanel *panel = nullptr;
  std::string tmp;

  void SetUp() override {
    ProgressBlockTest::SetUp();
    tmp = test_tmpdir("progresspage-tmp");
    // The temporary directory is set before a test can open the panel, so code run by the panel
    // sees it.
    ASSERT_EQ(0, setenv("TMPDIR", tmp.c_str(), 1));
  }
  void TearDown() override {
    // Destroy on a top-level window only queues the deletion. The base TearDown then pumps events
    // until no top-level window is left, and only after that puts back the status pointer and the
    // clocks. Queueing it first keeps the panel from outliving the block it reads.
    if (panel) panel->Destroy();
    ProgressBlockTest::TearDown();
    unsetenv("TMPDIR");
  }
  void Open() {
    panel = new ControlPanel(&owner, nullptr);
    panel->Show();
  }
  // A tick of the panel's timer, a second later.
  void Tick() {
    // The clock moves before the event is sent, so the refresh already sees the later time.
    Now() += apr_time_from_sec(1);
    // This timer is not started; it only gives the event a source. ProcessWindowEvent runs the
    // handler before it returns, so the page can be checked right after Tick.
    wxTimer timer;
    wxTimerEvent tick(timer);
    panel->ProcessWindowEvent(tick);
  }
  wxWindow *Find(int id) { return panel->FindWindow(id); }
  // Gives null both when no window has the id and when the window is not a list control. Rows and
  // Activate use the result unchecked, so they need the id of an existing list.
  wxListCtrl *ListOf(int id) { return dynamic_cast<wxListCtrl *>(Find(id)); }
  std::vector<std::string> Rows(int id) { return list_rows(ListOf(id)); }
  // Activates a row as the list control does on a double click or Return:
  // the event carries the row's index, text and data.
  void Activate(int listId, long row) {
    wxListCtrl *list = ListOf(listId);
    wxListEvent ev(wxEVT_LIST_ITEM_ACTIVATED, listId);
    ev.SetEventObject(list);
    // The row index is set twice: on the event, where a handler reads it, and as the item's id,
    // which tells GetItem below which row to fetch.
    ev.m_itemIndex = row;
    ev.m_item.SetId(row);
    // A virtual list stores no row texts or data of its own, so its event carries the index alone.
    // For other lists the mask selects which fields GetItem fills in.
    if (!(list->GetWindowStyle() & wxLC_VIRTUAL)) {
      ev.m_item.SetMask(wxLIST_MASK_TEXT | wxLIST_MASK_DATA);
      list->GetItem(ev.m_item);
    }
    // The handler runs inside this call, including the questions it asks, so a ModalScript must
    // exist before Activate is called.
    list->GetEventHandler()->ProcessEvent(ev);
  }
  long RowOf(int listId, const std::string &text) {
    std::vector<std::string> rows = Rows(listId);
    for (size_t i = 0; i < rows.size(); i++)
      if (rows[i] == text) return static_cast<long>(i);
    // The failure is recorded without ending the test, and the caller goes on with row -1. When
    // texts repeat, the first matching row wins.
    ADD_FAILURE() << "no row " << text;
    return -1;
  }
};

TEST_F(ProgressPageTest, PageIsBuiltAndRefreshedAtOnce) {
  Open();
  wxNotebook *nb = panel->m_notebook;
  ASSERT_EQ(5u, nb->GetPageCount());
  EXPECT_EQ(panel->m_activityPanel, nb->GetPage(3));
  EXPECT_EQ("Progress", utf8(nb->GetPageText(3)));
  EXPECT_EQ(ControlPanel::ID_PANEL_ACTIVITY, panel->m_activityPanel->GetId());
  ASSERT_NE(nullptr, panel->m_activityList);
  EXPECT_TRUE(panel->m_activityList->IsReady());
  // The area sizer is the scrolled window's, inside the group box.
  wxWindow *scrolled = Find(ControlPanel::ID_SCROLLEDWINDOW);
  ASSERT_NE(nullptr, dynamic_cast<wxScrolledWindow *>(scrolled));
  EXPECT_EQ(panel->m_activityAreaSizer, scrolled->GetSizer());
  EXPECT_EQ(panel->m_activitySizer, panel->m_activityPanel->GetSizer());
  // The area's children top to bottom: the no-activity panel, the two
  // lines, the three lists, the nine rows.
  std::vector<int> order;
  // Sizer items without a window, such as spacers, are skipped, so only the order of the windows
  // is compared.
  for (wxSizerItem *item : panel->m_activityAreaSizer->GetChildren())
    if (item->GetWindow()) order.push_back(item->GetWindow()->GetId());
  std::vector<int> want = {ControlPanel::ID_PANEL_NO_IO,        ControlPanel::ID_GENERAL_PROG_PANEL,
                           ControlPanel::ID_DIGEST_PROG_PANEL,  ControlPanel::ID_TOSYNC_LISTCTRL,
                           ControlPanel::ID_EXCLUDED_LISTCTRL, ControlPanel::ID_PAUSED_LISTCTRL};
  for (int id : activity_id::IO_PROG_PANEL) want.push_back(id);
  EXPECT_EQ(want, order);
  // The gauge ids do not follow the row order: row 0 holds ID_GAUGE1, row 1 ID_GAUGE8, and the
  // plain ID_GAUGE sits in row 7. The table fixes which id belongs to which row panel.
  const int gauges[] = {ControlPanel::ID_GAUGE1, ControlPanel::ID_GAUGE8, ControlPanel::ID_GAUGE7,
                        ControlPanel::ID_GAUGE6, ControlPanel::ID_GAUGE5, ControlPanel::ID_GAUGE4,
                        ControlPanel::ID_GAUGE3, ControlPanel::ID_GAUGE,  ControlPanel::ID_GAUGE2};
  for (int r = 0; r < ACTIVITY_ROWS; r++) {
    wxWindow *row = Find(activity_id::IO_PROG_PANEL[r]);
    EXPECT_EQ(row, Find(gauges[r])->GetParent()) << r;
    // The same gauge must be reachable by its id and by the name "gauge" inside its row, since the
    // names repeat from row to row and are only unique below one row panel.
    EXPECT_EQ(Find(gauges[r]), row->FindWindow("gauge")) << r;
  }
  const struct {
    int id;
    const char *title;
  } lists[] = {{ControlPanel::ID_TOSYNC_LISTCTRL, "Files to Sync"},
               {ControlPanel::ID_EXCLUDED_LISTCTRL, "Excluded Files"},
               {ControlPanel::ID_PAUSED_LISTCTRL, "Delayed Items"}};
  for (auto &l : lists) {
    wxListItem col;
    // GetColumn fills only the fields named in the mask, so the title would stay empty without it.
    col.SetMask(wxLIST_MASK_TEXT);
    ASSERT_TRUE(ListOf(l.id)->GetColumn(0, col)) << l.title;
    EXPECT_EQ(l.title, utf8(col.GetText()));
    EXPECT_FALSE(ListOf(l.id)->IsShown()) << l.title;
  }
  EXPECT_NE(nullptr, dynamic_cast<DetailsListCtrl *>(Find(ControlPanel::ID_TOSYNC_LISTCTRL)));
  // The first refresh ran in the constructor: an idle engine shows the
  // no-activity line, no placeholder row is left.
  EXPECT_TRUE(Find(ControlPanel::ID_PANEL_NO_IO)->IsShown());
  EXPECT_EQ("No uploads or downloads currently in progress.",
            utf8(Find(ControlPanel::ID_PANEL_NO_IO)->FindWindow(wxID_STATIC)->GetLabel()));
  for (int r = 0; r < ACTIVITY_ROWS; r++) EXPECT_FALSE(Find(activity_id::IO_PROG_PANEL[r])->IsShown()) << r;
  EXPECT_FALSE(Find(ControlPanel::ID_GENERAL_PROG_PANEL)->IsShown());

  // The timer's tick refreshes the page.
  st->uploads[0].stamp = Now() + apr_time_from_sec(60);
  // Only the last part of the path is expected in the row, followed by a blank. The stamp lies 60
  // seconds ahead, so it is still 59 seconds ahead of the clock when Tick refreshes.
  snprintf(st->uploads[0].name, sizeof st->uploads[0].name, "docs/report.pdf");
  st->uploads[0].fraction = 0.25;
  // 125 seconds are 2 * 60 + 5, shown as "2m 5s remaining"; the fraction 0.25 puts the gauge at
  // 25.
  st->uploads[0].secondsleft = 125;
  Tick();
  wxWindow *row0 = Find(activity_id::IO_PROG_PANEL[0]);
  EXPECT_TRUE(row0->IsShown());
  EXPECT_EQ("Uploading: report.pdf ", utf8(dynamic_cast<wxStaticText *>(row0->FindWindow("filename"))->GetLabel()));
  EXPECT_EQ("2m 5s remaining", utf8(dynamic_cast<wxStaticText *>(row0->FindWindow("eta"))->GetLabel()));
  EXPECT_EQ(25, dynamic_cast<wxGauge *>(row0->FindWindow("gauge"))->GetValue());
  EXPECT_FALSE(Find(ControlPanel::ID_PANEL_NO_IO)->IsShown());
}

TEST_F(ProgressPageTest, DelayedItemsExplained) {
  Open();
  Touch("here");
  // A line holds a code, "#" and a path. The rows come out in reverse order, the ":77" after the
  // code 31 is not shown, the empty path after "20#" appears as "<Zelvo Folder>", and "plain" has
  // no code at all. Only "here" exists on disk, which separates it from "gone" under the same code
  // 10.
  Delayed("31:77#d\n10#here\n10#gone\n30#missing\n20#\n50#big\nplain\n");
  Tick();
  ASSERT_EQ((std::vector<std::string>{"plain", "big", "<Zelvo Folder>", "missing", "gone", "here", "d"}),
            Rows(ControlPanel::ID_PAUSED_LISTCTRL));
  const std::string LOCKED =
      "This file might currently be locked. If this problem persists, you may need to temporarily close the file. "
      "Do you want to locate this file in your Zelvo folder?";
  // The reveal opens the folder that holds the item, which for names without a slash is the sync
  // folder itself.
  const std::vector<std::string> REVEAL_SYNC = {"xdg-open", sync};
  struct {
    const char *row;
    const char *answer;
    const char *title, *msg;
    std::string extmsg;
    bool started;
  } cases[] = {
      {"d", "yes", "Cannot Update File", "Fail to update the file. This file is in use. ", LOCKED, true},
      {"d", "no", "Cannot Update File", "Fail to update the file. This file is in use. ", LOCKED, false},
      {"here", "yes", "Cannot Sync to Computer", "The item at this location is inaccessible.",
       "Another program might have locked this item. Moving this item out of your Zelvo folder may resolve this "
       "problem. Do you want to view to this item?",
       true},
      {"gone", "yes", "Cannot Sync to Computer", "This location is inaccessible.",
       "Another program might have locked this location. One possibility is to temporarily delete this item from "
       "your Zelvo Web Panel.",
       false},
      {"gone", "no", "Cannot Sync to Computer", "This location is inaccessible.",
       "Another program might have locked this location. One possibility is to temporarily delete this item from "
       "your Zelvo Web Panel.",
       false},
      {"missing", "yes", "Cannot Upload File", "This item is not Syncing to the web.",
       "This item is not uploading to the server. ", true},
      {"<Zelvo Folder>", "yes", "Cannot Sync to Web", "This item is not Syncing to the web.",
       "Check you Zelvo folder to see if there is something problematic about this item", false},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(std::string(c.row) + " " + c.answer);
    // Earlier cases may have recorded a start, and the count below must belong to this case alone.
    Started().clear();
    ModalScript script({{c.title, c.answer}});
    // The row is looked up by its text, so the table does not depend on the reversed display
    // order.
    Activate(ControlPanel::ID_PAUSED_LISTCTRL, RowOf(ControlPanel::ID_PAUSED_LISTCTRL, c.row));
    script.ExpectAllAsked();
    EXPECT_EQ(c.msg, script.Field(0, "msg"));
    EXPECT_EQ(c.extmsg, script.Field(0, "extmsg"));
    if (c.started) {
      ASSERT_EQ(1u, Started().size());
      EXPECT_EQ(REVEAL_SYNC, Started()[0]);
    } else {
      EXPECT_TRUE(Started().empty());
    }
  }

  {
    SCOPED_TRACE("too many entries");
    ModalScript script({{"Folder has too many files!", "ok"}});
    Activate(ControlPanel::ID_PAUSED_LISTCTRL, RowOf(ControlPanel::ID_PAUSED_LISTCTRL, "big"));
    script.ExpectAllAsked();
    // The limit is asked from the facade instead of being written out, so the expected text
    // follows its value.
    EXPECT_EQ("Cannot Sync the contents of big, since it contains over " +
                  std::to_string(guiutil_get_dir_file_limit()) + " files.",
              script.Field(0, "msg"));
  }
  {
    SCOPED_TRACE("no code");
    // An empty script expects no question; an entry without a code leaves its trace only in the
    // engine log.
    ModalScript script;
    Activate(ControlPanel::ID_PAUSED_LISTCTRL, RowOf(ControlPanel::ID_PAUSED_LISTCTRL, "plain"));
    EXPECT_TRUE(script.Questions().empty());
    EXPECT_NE(std::string::npos, recent_log().find("Should not go here.")) << recent_log();
    EXPECT_TRUE(Started().empty());
  }
  // Nothing of this changed the list.
  EXPECT_EQ(7, ListOf(ControlPanel::ID_PAUSED_LISTCTRL)->GetItemCount());
}

TEST_F(ProgressPageTest, ExcludedItemRevealedWithoutAQuestion) {
  apr_pool_t *mp = nullptr;
  apr_pool_create(&mp, nullptr);
  const char *logdir = nullptr;
  ASSERT_EQ(0, path_logdir(&logdir, mp));
  // The directory name belongs to the pool, so it is copied into a std::string before the pool is
  // destroyed.
  const std::string excluded = std::string(logdir) + "/" + OPT->excludeditemsfile;
  apr_pool_destroy(mp);
  ASSERT_EQ(0, test_run("mkdir -p '" + sync + "/docs'"));
  Touch("docs/a.txt");
  // The explicit length 11 keeps the NUL after the 10 characters of the path; a plain C string
  // would lose it. The file is written before Open because no Tick follows and the first refresh
  // has to find it.
  test_write_file(excluded, std::string("docs/a.txt\0", 11));
  Open();
  ASSERT_EQ((std::vector<std::string>{"docs/a.txt"}), Rows(ControlPanel::ID_EXCLUDED_LISTCTRL));
  EXPECT_TRUE(Find(ControlPanel::ID_EXCLUDED_LISTCTRL)->IsShown());
  ModalScript none;
  // The list has one row, so index 1 is just past its end.
  Activate(ControlPanel::ID_EXCLUDED_LISTCTRL, 1);
  EXPECT_TRUE(Started().empty()) << "no such row";
  Activate(ControlPanel::ID_EXCLUDED_LISTCTRL, 0);
  EXPECT_TRUE(none.Questions().empty());
  ASSERT_EQ(1u, Started().size());
  EXPECT_EQ((std::vector<std::string>{"xdg-open", sync + "/docs"}), Started()[0]);
  // SetUp recreates only the sync folder, so this list in the log directory is removed here to
  // keep it from later tests.
  unlink(excluded.c_str());
}

TEST_F(ProgressPageTest, ItemNotInSyncShowsItsFullPath) {
  std::string db = G->state->dbfile;
  // The pathstate row carries 7002, the pathcrc of entry 9101. That entry is labelled "plan.txt"
  // and its pid leads to 9100, labelled "Docs", whose pid 0 ends the chain: hence "Docs/plan.txt".
  // Emptying pathstate first makes this its only row, so index 0 can mean nothing else.
  test_sql_rows(db,
                "DELETE FROM pathstate; DELETE FROM labels WHERE labelid IN (9001, 9002);"
                "DELETE FROM remotepaths WHERE id IN (9100, 9101);"
                "INSERT INTO labels VALUES (9001, 'Docs'), (9002, 'plan.txt');"
                "INSERT INTO remotepaths (id, pid, filetype, labelid, active, pathcrc) VALUES"
                " (9100, 0, 2, 9001, 1, 7001), (9101, 9100, 1, 9002, 1, 7002);"
                "INSERT INTO pathstate VALUES (7002, 5, 6, 0);");
  Open();
  wxListCtrl *list = ListOf(ControlPanel::ID_TOSYNC_LISTCTRL);
  list->SetItemCount(1);
  {
    ModalScript script({{"Item #0", "ok"}});
    Activate(ControlPanel::ID_TOSYNC_LISTCTRL, 0);
    script.ExpectAllAsked();
    EXPECT_EQ("Docs/plan.txt", script.Field(0, "msg"));
  }
  {
    // No such entry: nothing is shown.
    ModalScript script;
    Activate(ControlPanel::ID_TOSYNC_LISTCTRL, 5);
    EXPECT_TRUE(script.Questions().empty());
  }
  // The engine's database outlasts this test, so the rows are taken out again.
  test_sql_rows(db,
                "DELETE FROM pathstate; DELETE FROM labels WHERE labelid IN (9001, 9002);"
                "DELETE FROM remotepaths WHERE id IN (9100, 9101);");
}

// Until the Network page has its usage labels the refresh skips them; a
// page that has them ("Used: " and the value after it, upload first) gets
// the month's figures.
// The Network page's value labels: the text after each "Used: " label,
// upload first.
static std::vector<wxStaticText *> used_labels(wxWindow *w) {
  std::vector<wxStaticText *> found;
  const wxWindowList &kids = w->GetChildren();
  for (auto it = kids.begin(); it != kids.end(); ++it) {
    wxStaticText *t = dynamic_cast<wxStaticText *>(*it);
    auto after = it;
    // The iterator is copied so that looking at the next sibling does not move the loop, and the
    // end check covers a "Used: " label that is the last child.
    if (t && t->GetLabelText() == "Used: " && ++after != kids.end()) {
      if (wxStaticText *value = dynamic_cast<wxStaticText *>(*after)) found.push_back(value);
    }
    // Descends into the child after its own match was handled, so the result keeps the order of
    // the window tree, on which the upload-first indexing relies.
    for (wxStaticText *inner : used_labels(*it)) found.push_back(inner);
  }
  return found;
}

TEST_F(ProgressPageTest, MonthlyUsageLabelsOfTheNetworkPage) {
  Open();
  wxWindow *network = Find(ControlPanel::ID_PANEL_NETWORK);
  ASSERT_NE(nullptr, network);
  std::vector<wxStaticText *> used = used_labels(network);
  ASSERT_EQ(2u, used.size());
  int saved = OPT->uploadlimitmb;
  // With a limit the label shows a percentage, here 0.0% for no usage. The old help text proves
  // that the refresh replaces it.
  OPT->uploadlimitmb = 1000;
  used[0]->SetHelpText("old help");
  Tick();
  // The options outlive the test, so the limit is put back as soon as the refresh is done.
  OPT->uploadlimitmb = saved;
  EXPECT_EQ("0.0%", utf8(used[0]->GetLabel()));
  EXPECT_EQ("0MB uploaded", utf8(used[0]->GetHelpText()));
  EXPECT_EQ("-", utf8(used[1]->GetLabel()));
}

TEST_F(ProgressPageTest, NonAsciiDelayedEntryUnderTheCLocale) {
  // A later setlocale call may overwrite the returned string, so it is copied.
  std::string before = setlocale(LC_ALL, nullptr);
  setlocale(LC_ALL, "C");
  Open();
  // The literals are split because a hex escape takes in as many hex digits as follow: "\xaf"
  // directly before "c" would be read as one longer escape.
  const std::string name = "\xc3\x9cn\xc3\xaf" "c\xc3\xb6" "d\xc3\xa9/\xc3\x9f.txt";
  Delayed("20#" + name + "\n");
  Tick();
  std::vector<std::string> rows = Rows(ControlPanel::ID_PAUSED_LISTCTRL);
  ModalScript script({{"Cannot Sync to Web", "yes"}});
  // The folder and file are made after the refresh and before the activation. Since code 20 offers
  // the reveal only for an existing item, the start expected below shows that existence is checked
  // on activation, not when the row is built.
  test_run("mkdir -p '" + sync + "/\xc3\x9cn\xc3\xaf" "c\xc3\xb6" "d\xc3\xa9'");
  Touch(name);
  Activate(ControlPanel::ID_PAUSED_LISTCTRL, 0);
  // The locale is restored before the assertions, as a failing ASSERT leaves the test at once and
  // would keep "C" for the tests after it.
  setlocale(LC_ALL, before.c_str());
  EXPECT_EQ(std::vector<std::string>{name}, rows);
  script.ExpectAllAsked();
  // Found by its UTF-8 name: the texts of an item that exists, and Yes
  // shows its folder.
  ASSERT_EQ(1u, Started().size());
  EXPECT_EQ(sync + "/\xc3\x9cn\xc3\xaf" "c\xc3\xb6" "d\xc3\xa9", Started()[0][1]);
}

}  // namespace
