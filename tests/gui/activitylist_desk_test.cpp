// The activity list on a display (run under with-desk): a Progress page
// built in a frame as the control panel builds it, refreshed over the
// engine's real facade reading a progress block held in this process, an
// excluded-items file and a sync folder of the test engine.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>
#include <wx/frame.h>
#include <wx/gauge.h>
#include <wx/listctrl.h>
#include <wx/log.h>
#include <wx/panel.h>
#include <wx/scrolwin.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/statbox.h>
#include <wx/stattext.h>

#include <clocale>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/path.h"
#include "common/asserts.h"
#include "common/logtarget.h"
#include "deskapp.h"
#include "engine_started.h"
#include "facade/guiutil.h"
#include "activity_page.h"
#include "progress_block.h"
#include "panel/activitylist.h"
#include "testutil.h"

namespace {

// Another top-level window with controls of the same ids, made first: a
// global look-up by id would find its controls.
wxFrame *decoy_window() {
  wxFrame *f = new wxFrame(nullptr, wxID_ANY, "decoy");
  // The controls belong to the frame and go when it is destroyed, so no pointer to them is kept.
  new wxStaticText(f, activity_id::GENERAL_PROG_TEXT, "decoy text");
  new wxPanel(f, activity_id::DIGEST_PROG_PANEL);
  new wxPanel(f, activity_id::PANEL_NO_IO);
  f->Show();
  return f;
}

// Joins a real page, the list under test and the progress block of the base fixture. SetUp
// prepares only the windows and the excluded-items path. A test then calls Build, which is
// separate because some tests need an altered page or none, writes its state into the block or the
// files, and calls Tick to let the list catch up.
class ActivityListTest : public ProgressBlockTest {
 protected:
  wxFrame *decoy = nullptr;
  wxFrame *frame = nullptr;
  wxBoxSizer *area = nullptr;
  std::unique_ptr<ActivityList> list;
  std::string excluded;
  apr_pool_t *mp = nullptr;

  void SetUp() override {
    ProgressBlockTest::SetUp();
    apr_pool_create(&mp, nullptr);
    const char *d = nullptr;
    // A failure here leaves SetUp before the windows exist, which is why TearDown tests both
    // frames for null.
    ASSERT_EQ(0, path_logdir(&d, mp));
    excluded = std::string(d) + "/" + OPT->excludeditemsfile;
    // A file left by an earlier test would otherwise appear in the excluded list.
    unlink(excluded.c_str());
    decoy = decoy_window();
    frame = new wxFrame(nullptr, wxID_ANY, "Zelvo", wxDefaultPosition, wxSize(500, 600));
  }
  void Build(bool noIdlePanel = false, bool plainExcluded = false) {
    area = build_page(frame, noIdlePanel, plainExcluded);
    frame->Show();
    list.reset(new ActivityList(area));
    list->Hide();
  }
  void TearDown() override {
    // The list works on controls inside frame, so it goes before the window that owns them.
    list.reset();
    if (frame) frame->Destroy();
    if (decoy) decoy->Destroy();
    ProgressBlockTest::TearDown();
    unlink(excluded.c_str());
    apr_pool_destroy(mp);
  }

  // A refresh as the control panel's timer does it, over the block.
  void Tick() {
    // Reads the block into rows, hands them to the list and only then moves the clock on by a
    // second. What a test stamps with Now() is therefore seen at age 0 by the next Tick and at 1 s
    // by the one after.
    guiutil_progress_item up[20], down[20];
    int ups = 20, downs = 20;
    ASSERT_EQ(0, guiutil_fetch_current_activity(up, &ups, down, &downs));
    list->Refresh(up, ups, down, downs);
    Now() += apr_time_from_sec(1);
  }

  // Searches below frame only, so the decoy's controls with the same ids are out of reach.
  wxWindow *Find(int id) { return frame->FindWindow(id); }
  wxListCtrl *ListOf(int id) { return dynamic_cast<wxListCtrl *>(Find(id)); }
  // The children of a row are found by name within that row's panel, since the names are the same
  // in every row.
  wxWindow *RowChild(int row, const char *name) { return Find(activity_id::IO_PROG_PANEL[row])->FindWindow(name); }
  bool RowShown(int row) { return Find(activity_id::IO_PROG_PANEL[row])->IsShown(); }
  bool Shown(int id) { return Find(id)->IsShown(); }
  // GetLabelText returns the label as the user sees it, without the marks for keyboard mnemonics.
  std::string Label(wxWindow *w) { return utf8(dynamic_cast<wxControl *>(w)->GetLabelText()); }
  std::vector<std::string> Rows(int id) { return list_rows(ListOf(id)); }
  // Stamps the slot with the current test time, so it is fresh at the next Tick. The gauge follows
  // fraction, not the byte counts, which are 10 done and 10 left for any fraction.
  void Slot(tasks_prog_t *s, const std::string &name, double fraction = 0.5, int64_t secondsleft = 9) {
    s->stamp = Now();
    snprintf(s->name, sizeof s->name, "%s", name.c_str());
    s->fraction = fraction;
    s->secondsleft = secondsleft;
    s->bytesdone = 10;
    s->bytesleft = 10;
  }
  // Sets the file time by hand. Whether the list loads the file again depends on that time, and
  // two writes within one second could otherwise look the same.
  void Excluded(const std::string &data, time_t mtime) {
    test_write_file(excluded, data);
    struct utimbuf t;
    t.actime = t.modtime = mtime;
    ASSERT_EQ(0, utime(excluded.c_str(), &t));
  }
};

TEST_F(ActivityListTest, RowsShowUploadsFirstAndAtMostNine) {
  Build();
  ASSERT_TRUE(list->IsReady());
  // Twelve uploads alone exceed the nine rows, so no download gets one.
  for (int i = 0; i < 12; i++) Slot(&st->uploads[i], "dir/f" + std::to_string(i + 1));
  for (int i = 0; i < 3; i++) Slot(&st->downloads[i], "d" + std::to_string(i + 1));
  Tick();
  for (int r = 0; r < ACTIVITY_ROWS; r++) {
    SCOPED_TRACE(r);
    EXPECT_TRUE(RowShown(r));
    EXPECT_EQ("Uploading: f" + std::to_string(r + 1) + " ", Label(RowChild(r, "filename")));
    EXPECT_EQ("9s remaining", Label(RowChild(r, "eta")));
    EXPECT_EQ(50, dynamic_cast<wxGauge *>(RowChild(r, "gauge"))->GetValue());
  }
  EXPECT_FALSE(Shown(activity_id::PANEL_NO_IO));

  // One second after the first Tick the old slots are still fresh and would fill the rows again,
  // so they have to be cleared.
  memset(st->uploads, 0, sizeof st->uploads);
  memset(st->downloads, 0, sizeof st->downloads);
  // The ends of the range have their own wording: 0 % reads "Starting" with the gauge at 1, and
  // 100 % reads "Finished".
  Slot(&st->downloads[0], "d1", 0.0);
  Slot(&st->downloads[4], "d2", 1.0);
  Tick();
  // Slots 0 and 4 take rows 0 and 1: rows are filled without gaps, and those left over are hidden.
  EXPECT_EQ("Downloading: d1 ", Label(RowChild(0, "filename")));
  EXPECT_EQ("Starting", Label(RowChild(0, "eta")));
  EXPECT_EQ(1, dynamic_cast<wxGauge *>(RowChild(0, "gauge"))->GetValue());
  EXPECT_EQ("Downloading: d2 ", Label(RowChild(1, "filename")));
  EXPECT_EQ("Finished", Label(RowChild(1, "eta")));
  EXPECT_EQ(100, dynamic_cast<wxGauge *>(RowChild(1, "gauge"))->GetValue());
  EXPECT_TRUE(RowShown(0));
  EXPECT_TRUE(RowShown(1));
  for (int r = 2; r < ACTIVITY_ROWS; r++) EXPECT_FALSE(RowShown(r)) << r;
}

TEST_F(ActivityListTest, NameLabelIsSetOnlyWhenTheFileChanges) {
  Build();
  guiutil_progress_item item;
  memset(&item, 0, sizeof item);
  item.percent = 50;
  // A fresh row given an empty name keeps its placeholder.
  list->Refresh(&item, 1, nullptr, 0);
  // A new row remembers an empty name, so an empty name counts as no change and the text from the
  // page builder stays.
  EXPECT_EQ("Documents For Work.TXT", Label(RowChild(0, "filename")));
  snprintf(item.name, sizeof item.name, "a.txt");
  list->Refresh(&item, 1, nullptr, 0);
  EXPECT_EQ("Uploading: a.txt ", Label(RowChild(0, "filename")));
  // Changes the label behind the list's back; any later rewrite by the list would wipe out the
  // mark.
  RowChild(0, "filename")->SetLabel("marked");
  // The same file, even turned into a download: the label is not rewritten.
  list->Refresh(nullptr, 0, &item, 1);
  EXPECT_EQ("marked", Label(RowChild(0, "filename")));
  // An ampersand in a label normally marks a mnemonic and vanishes from the visible text. Getting
  // "R&D.txt" back shows that the list escapes it.
  snprintf(item.name, sizeof item.name, "R&D.txt");
  list->Refresh(nullptr, 0, &item, 1);
  EXPECT_EQ("Downloading: R&D.txt ", Label(RowChild(0, "filename")));
}

TEST_F(ActivityListTest, GeneralAndDigestLinesFollowTheBlock) {
  Build();
  // With an empty block both lines are hidden and the idle panel shows, which gives the later
  // checks something to change from.
  Tick();
  EXPECT_FALSE(Shown(activity_id::GENERAL_PROG_PANEL));
  EXPECT_FALSE(Shown(activity_id::DIGEST_PROG_PANEL));
  EXPECT_TRUE(Shown(activity_id::PANEL_NO_IO));
  st->flushprog.stamp = Now();
  st->flushprog.total = 2;
  st->flushprog.sent = 1;
  st->digestprog.stamp = Now();
  snprintf(st->digestprog.path, sizeof st->digestprog.path, "/a/b/movie.mpg");
  // Without a size there is no percentage, so the text says "Not available" and the gauge rests at
  // 1.
  st->digestprog.size = 0;
  // No transfer rows are passed, so both lines can only come from what the list itself reads out
  // of the block.
  list->Refresh(nullptr, 0, nullptr, 0);
  EXPECT_TRUE(Shown(activity_id::GENERAL_PROG_PANEL));
  EXPECT_EQ("Sending: 2 updates ", Label(Find(activity_id::GENERAL_PROG_TEXT)));
  EXPECT_EQ("", Label(Find(activity_id::GENERAL_PROG_TEXT2)));
  EXPECT_EQ(50, dynamic_cast<wxGauge *>(Find(activity_id::GENERAL_PROG_GAUGE))->GetValue());
  EXPECT_TRUE(Shown(activity_id::DIGEST_PROG_PANEL));
  EXPECT_EQ("Reading movie.mpg ", Label(Find(activity_id::DIGEST_PROG_TEXT)));
  EXPECT_EQ("Not available", Label(Find(activity_id::DIGEST_PROG_TEXT2)));
  EXPECT_EQ(1, dynamic_cast<wxGauge *>(Find(activity_id::DIGEST_PROG_GAUGE))->GetValue());
  EXPECT_FALSE(Shown(activity_id::PANEL_NO_IO));
  // The same ids in the other window are not touched.
  EXPECT_EQ("decoy text", utf8(decoy->FindWindow(activity_id::GENERAL_PROG_TEXT)->GetLabel()));
  EXPECT_TRUE(decoy->FindWindow(activity_id::PANEL_NO_IO)->IsShown());
}

TEST_F(ActivityListTest, DelayedEntriesNewestFirstAndKeptWhileUnchanged) {
  Build();
  Touch("a.txt");
  // The length is given because the data contains a NUL, where a plain C string would end. The
  // item exists in the sync folder, so the excluded list would have a row if it were loaded.
  Excluded(std::string("a.txt\0", 6), 1700000000);
  // A line is a code, a # and a path. Without a # the code is 0, an empty path stands for the sync
  // folder itself, and of "31:77" only 31 is kept. The list shows the lines in reverse, so the
  // last one written comes first.
  Delayed("10#a/b\n20#c\n30#\ndocs/x\n31:77#d\n");
  Tick();
  EXPECT_EQ((std::vector<std::string>{"d", "docs/x", "<Zelvo Folder>", "c", "a/b"}),
            Rows(activity_id::PAUSED_LISTCTRL));
  wxListCtrl *l = ListOf(activity_id::PAUSED_LISTCTRL);
  std::vector<long> codes;
  // The code travels as item data of its row, so both have to be reversed together.
  for (long i = 0; i < l->GetItemCount(); i++) codes.push_back(static_cast<long>(l->GetItemData(i)));
  EXPECT_EQ((std::vector<long>{31, 0, 30, 20, 10}), codes);
  EXPECT_TRUE(Shown(activity_id::PAUSED_LISTCTRL));
  EXPECT_FALSE(Shown(activity_id::EXCLUDED_LISTCTRL));
  EXPECT_FALSE(Shown(activity_id::PANEL_NO_IO));
  // Unchanged entries: the list is not rebuilt, the selection stays.
  l->SetItemState(1, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
  Tick();
  EXPECT_EQ(wxLIST_STATE_SELECTED, l->GetItemState(1, wxLIST_STATE_SELECTED));
  EXPECT_EQ(5, l->GetItemCount());
  EXPECT_FALSE(Shown(activity_id::EXCLUDED_LISTCTRL));
  EXPECT_EQ(0, ListOf(activity_id::EXCLUDED_LISTCTRL)->GetItemCount()) << "not loaded while delayed";
  // Changed entries are rebuilt; none left shows the excluded list.
  Delayed("40#e\n");
  Tick();
  EXPECT_EQ((std::vector<std::string>{"e"}), Rows(activity_id::PAUSED_LISTCTRL));
  // With no delayed entry left, the excluded file gets loaded for the first time, and its one item
  // is enough to show that list.
  Delayed("");
  Tick();
  EXPECT_FALSE(Shown(activity_id::PAUSED_LISTCTRL));
  EXPECT_TRUE(Shown(activity_id::EXCLUDED_LISTCTRL));
}

TEST_F(ActivityListTest, NonAsciiDelayedEntryUnderTheCLocale) {
  // Copied at once, because a later setlocale call may overwrite the string that the returned
  // pointer refers to.
  std::string saved = setlocale(LC_ALL, nullptr);
  // The C locale knows only ASCII, so a conversion that went through the current locale would lose
  // these names. The path has to be taken as UTF-8 whatever the locale.
  setlocale(LC_ALL, "C");
  Build();
  // The literal is split because a hex escape swallows every hex digit after it: without the
  // break, the letters c and d would join the byte before them.
  Delayed("20#\xc3\x9cn\xc3\xaf" "c\xc3\xb6" "d\xc3\xa9/\xc3\x9f.txt\n");
  Tick();
  std::vector<std::string> rows = Rows(activity_id::PAUSED_LISTCTRL);
  setlocale(LC_ALL, saved.c_str());
  EXPECT_EQ((std::vector<std::string>{"\xc3\x9cn\xc3\xaf" "c\xc3\xb6" "d\xc3\xa9/\xc3\x9f.txt"}), rows);
}

// Both forms of the "Excluded Files" list: the virtual one and a plain one.
class ExcludedListTest : public ActivityListTest, public ::testing::WithParamInterface<bool> {};
// The parameter is passed on as plainExcluded, so false is the virtual form and true the plain
// one.
INSTANTIATE_TEST_SUITE_P(Forms, ExcludedListTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "Plain" : "Virtual"; });

TEST_P(ExcludedListTest, ShownWhenIdleAndPrunedOnePerTick) {
  Build(false, GetParam());
  // Makes sure that the parameter really chose the form: the cast gives null for the plain list
  // alone.
  EXPECT_EQ(GetParam(), dynamic_cast<ExcludedListCtrl *>(Find(activity_id::EXCLUDED_LISTCTRL)) == nullptr);
  Touch("a.txt");
  Touch("b.txt");
  // 6 + 6 + 9 bytes, each name with its NUL. gone.txt is never created in the sync folder, so
  // loading leaves it out.
  Excluded(std::string("a.txt\0b.txt\0gone.txt\0", 21), 1700000000);
  Tick();
  EXPECT_EQ((std::vector<std::string>{"a.txt", "b.txt"}), Rows(activity_id::EXCLUDED_LISTCTRL));
  EXPECT_TRUE(Shown(activity_id::EXCLUDED_LISTCTRL));
  EXPECT_FALSE(Shown(activity_id::PANEL_NO_IO));

  // Busy: neither shown nor reloaded.
  st->localdirty = 1;
  // New contents and a later file time would cause a reload if the list were idle. The old rows
  // below show that being busy holds it back.
  Excluded(std::string("c.txt\0", 6), 1700000005);
  Touch("c.txt");
  Tick();
  EXPECT_FALSE(Shown(activity_id::EXCLUDED_LISTCTRL));
  EXPECT_FALSE(Shown(activity_id::PANEL_NO_IO));
  EXPECT_EQ((std::vector<std::string>{"a.txt", "b.txt"}), Rows(activity_id::EXCLUDED_LISTCTRL));
  Excluded(std::string("a.txt\0b.txt\0", 12), 1700000000);  // back to the loaded second
  st->localdirty = 0;
  Tick();  // the engine's last second of activity still counts as busy
  Tick();
  EXPECT_TRUE(Shown(activity_id::EXCLUDED_LISTCTRL));
  EXPECT_EQ((std::vector<std::string>{"a.txt", "b.txt"}), Rows(activity_id::EXCLUDED_LISTCTRL));

  // Both files vanish at once, yet a Tick removes a single row: a.txt goes first, and b.txt stays
  // until the next one.
  ASSERT_EQ(0, unlink((sync + "/a.txt").c_str()));
  ASSERT_EQ(0, unlink((sync + "/b.txt").c_str()));
  Tick();
  EXPECT_EQ((std::vector<std::string>{"b.txt"}), Rows(activity_id::EXCLUDED_LISTCTRL));
  Tick();
  EXPECT_EQ((std::vector<std::string>{}), Rows(activity_id::EXCLUDED_LISTCTRL));
  // Once its last row is gone the list hides itself, and the idle panel takes its place.
  EXPECT_FALSE(Shown(activity_id::EXCLUDED_LISTCTRL));
  EXPECT_TRUE(Shown(activity_id::PANEL_NO_IO));
  EXPECT_TRUE(
      Find(activity_id::PANEL_NO_IO)->FindWindow(wxID_STATIC)->GetLabel() ==
      "No uploads or downloads currently in progress.");
}

TEST_F(ActivityListTest, BusyAloneHidesTheIdlePanel) {
  Build();
  // No row, line or list has anything to show here; the dirty flag alone has to keep the idle
  // message away.
  st->remotedirty = 1;
  Tick();
  EXPECT_FALSE(Shown(activity_id::PANEL_NO_IO));
  st->remotedirty = 0;
  Tick();
  Tick();
  EXPECT_TRUE(Shown(activity_id::PANEL_NO_IO));
  for (int r = 0; r < ACTIVITY_ROWS; r++) EXPECT_FALSE(RowShown(r)) << r;
  EXPECT_FALSE(Shown(activity_id::TOSYNC_LISTCTRL));
}

TEST_P(ExcludedListTest, RevealExcludedItemStartsTheRevealVector) {
  Build(false, GetParam());
  ASSERT_EQ(0, test_run("mkdir -p '" + sync + "/docs'"));
  Touch("docs/a.txt");
  Excluded(std::string("docs/a.txt\0", 11), 1700000000);
  Tick();
  ASSERT_EQ(1, ListOf(activity_id::EXCLUDED_LISTCTRL)->GetItemCount());
  // The list has one row, so 1 is just past its end and -1 is the usual "nothing selected".
  // Neither may start a program.
  list->RevealExcludedItem(1);
  list->RevealExcludedItem(-1);
  EXPECT_TRUE(Started().empty());
  list->RevealExcludedItem(0);
  ASSERT_EQ(1u, Started().size());
  ASSERT_EQ(2u, Started()[0].size());
  EXPECT_EQ("xdg-open", Started()[0][0]);
  // The folder that holds the item is opened, not the item itself.
  EXPECT_EQ(sync + "/docs", Started()[0][1]);
}

TEST_F(ActivityListTest, MissingControlIsLoggedAndTheListStaysInert) {
  Build(true);
  EXPECT_FALSE(list->IsReady());
  std::string log = recent_log();
  EXPECT_NE(std::string::npos, log.find("error: assertion failed")) << log;
  EXPECT_NE(std::string::npos, log.find("mNoActivityMsg: id not found: ID_PANEL_NO_IO")) << log;
  // A fresh upload would normally fill row 0. A list that is not ready ignores both Refresh and
  // Hide, so the texts from the page builder stay and the row remains visible.
  Slot(&st->uploads[0], "f1");
  Tick();
  list->Hide();
  EXPECT_EQ("Documents For Work.TXT", Label(RowChild(0, "filename")));
  EXPECT_TRUE(RowShown(0));
  EXPECT_EQ("General message", Label(Find(activity_id::GENERAL_PROG_TEXT)));
}

TEST_F(ActivityListTest, FilesToSyncListGivesLabelsOnlyInColumnZero) {
  Build();
  DetailsListCtrl *d = dynamic_cast<DetailsListCtrl *>(Find(activity_id::TOSYNC_LISTCTRL));
  ASSERT_NE(nullptr, d);
  EXPECT_EQ(0, d->GetItemCount());
  EXPECT_EQ(1, d->GetColumnCount());
  EXPECT_EQ("", utf8(d->OnGetItemText(5, 1)));
  // An index past the end yields an empty text instead of reading beyond the entries.
  EXPECT_EQ("", utf8(d->OnGetItemText(100000, 0))) << "no such entry";
  EXPECT_EQ(d->OnGetItemAttr(0), d->OnGetItemAttr(3));
}

}  // namespace

namespace {

// A row whose panel lacks some children logs each and keeps working with
// the others.
TEST_F(ActivityListTest, RowWithMissingChildrenUpdatesWhatItHas) {
  // Made without Build: the row stands alone in the frame, and the list plays no part in this
  // test.
  wxPanel *row = new wxPanel(frame, wxID_ANY);
  // The last argument is the window name by which the row looks for this child. No others are
  // created, so the look-ups for eta, gauge and fileicon fail.
  wxStaticText *name = new wxStaticText(row, wxID_STATIC, "placeholder", wxDefaultPosition, wxDefaultSize, 0,
                                        "filename");
  frame->Show();
  ActivityItem item(row);
  std::string log = recent_log();
  EXPECT_NE(std::string::npos, log.find("error: cannot find window eta")) << log;
  EXPECT_NE(std::string::npos, log.find("error: cannot find window gauge")) << log;
  EXPECT_NE(std::string::npos, log.find("error: cannot find window fileicon")) << log;
  guiutil_progress_item p;
  memset(&p, 0, sizeof p);
  snprintf(p.name, sizeof p.name, "x.bin");
  p.percent = 40;
  // The percentage has no gauge to go to; the update must pass over it and still set the name.
  item.Update('U', &p);
  EXPECT_EQ("Uploading: x.bin ", utf8(name->GetLabelText()));
  EXPECT_TRUE(item.Hide());
  EXPECT_FALSE(row->IsShown());
}

// The tray's handler: a failed check becomes an error line of the log, the
// program goes on.
TEST_F(ActivityListTest, FailedAssertionIsLogged) {
  // The macro reports a failure unconditionally and uses its condition only as text, which is why
  // the log is searched for "1 + 1 == 3".
  wxFAIL_COND_MSG(1 + 1 == 3, "arithmetic is broken");
  std::string log = recent_log();
  EXPECT_NE(std::string::npos, log.find("error: assertion failed")) << log;
  EXPECT_NE(std::string::npos, log.find("1 + 1 == 3: arithmetic is broken")) << log;
}

}  // namespace

namespace {

// Pruning looks at the 20 rows from the top visible one: a vanished item
// further down stays until the list scrolls or the file is reloaded.
TEST_P(ExcludedListTest, PruningChecksTwentyRowsFromTheTop) {
  Build(false, GetParam());
  std::string data;
  for (int i = 0; i < 25; i++) {
    // Counting from 100 keeps the names equally long, and row i holds f(100 + i).
    std::string n = "f" + std::to_string(100 + i);
    Touch(n);
    data += n + '\0';
  }
  Excluded(data, 1700000000);
  Tick();
  ASSERT_EQ(25, ListOf(activity_id::EXCLUDED_LISTCTRL)->GetItemCount());
  // With row 0 on top, rows 0 to 19 are checked, that is f100 to f119. f122 is row 22 and stays
  // listed although its file is gone; f103 is row 3 and goes.
  ASSERT_EQ(0, ListOf(activity_id::EXCLUDED_LISTCTRL)->GetTopItem());
  ASSERT_EQ(0, unlink((sync + "/f122").c_str()));
  Tick();
  EXPECT_EQ(25, ListOf(activity_id::EXCLUDED_LISTCTRL)->GetItemCount());
  ASSERT_EQ(0, unlink((sync + "/f103").c_str()));
  Tick();
  std::vector<std::string> rows = Rows(activity_id::EXCLUDED_LISTCTRL);
  EXPECT_EQ(24u, rows.size());
  // Everything below the removed row moves up by one: f104 from row 4 to 3, and the vanished f122
  // from 22 to 21.
  EXPECT_EQ("f104", rows[3]);
  EXPECT_EQ("f122", rows[21]);
}

}  // namespace
