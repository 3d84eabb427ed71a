// The control panel built directly, on a display (run under with-desk), with
// the engine started in-process against the service emulator: the page
// memory, JumpToPanel, the close, the debug report with its worker stop and
// restart, its menu switched off and its error box, and the progress
// callback.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wx/app.h>
#include <wx/choice.h>
#include <wx/hyperlink.h>
#include <wx/init.h>
#include <wx/notebook.h>
#include <wx/progdlg.h>
#include <wx/stattext.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "config/util_cfgdir.h"
#include "deskapp.h"
#include "facade/debug.h"
#include "facade/guiutil.h"
#include "engine_started.h"
#include "modal_script.h"
#include "opt_testutil.h"
#include "panel/controlpanel.h"
#include "test_service.h"
#include "testutil.h"

namespace {

// Exercises real control panel windows by calling their methods or feeding them events, then
// checks what they left behind: files, stored settings, database rows, reports at the emulator.
// The global environment brings up the toolkit, the emulator and the engine, in that order, once
// for the program, so state in the engine and emulator carries over between tests. PanelTest adds
// a temp folder through TMPDIR and a FakeOwner, whose call list shows the order in which the panel
// stops the worker, switches the menu and asks questions. Panels made with open() are destroyed in
// TearDown while the owner they point to still exists.
class DeskEnv : public ::testing::Environment {
 public:
  static inline TestService *SVC = nullptr;
  // Turned on only once wxEntryStart succeeded, so that TearDown does not shut down a toolkit that
  // never came up.
  static inline bool started = false;
  void SetUp() override {
    // wxEntryStart takes argc by reference and may edit the arguments, hence writable arrays with
    // static lifetime.
    static int argc = 1;
    static char name[] = "controlpanel_desk_test";
    static char *argv[] = {name, nullptr};
    // Must come before wxEntryStart, which uses the application object already set.
    wxApp::SetInstance(new wxApp);
    ASSERT_TRUE(wxEntryStart(argc, argv)) << "no display: run under tests/gui/with-desk";
    started = true;
    ASSERT_TRUE(wxTheApp->CallOnInit());
    SVC = new TestService();
    ASSERT_TRUE(SVC->ok()) << SVC->error();
    // The engine starts inside this process, so the emulator's settings have to be in the
    // environment before test_engine_start.
    SVC->export_env();
    ASSERT_EQ(0, test_engine_start()) << "engine start-up failed";
  }
  void TearDown() override {
    // TearDown also runs after a SetUp that failed part way; SVC is then possibly still null, and
    // deleting null does nothing.
    delete SVC;
    if (!started) return;
    wxTheApp->OnExit();
    wxEntryCleanup();
  }
};
::testing::Environment *const DESK_ENV = ::testing::AddGlobalTestEnvironment(new DeskEnv);

// The tray icon's side, recording every call in order into a shared list
// (the error box's question goes into the same list).
class FakeOwner : public ControlPanelOwner {
 public:
  // Not owned: points at the fixture's list, which has to outlive every call a panel makes.
  std::vector<std::string> *calls;
  // Tests preset it; kill clears it and spawn sets it, so its final value tells whether the panel
  // left the worker as it found it.
  bool running = false;
  explicit FakeOwner(std::vector<std::string> *c) : calls(c) {}
  // The question is logged too, so the expected lists also pin that it is asked once and before
  // any kill.
  bool IsWorkerProcessRunning() override {
    calls->push_back("running?");
    return running;
  }
  void KillWorkerProcess(bool all) override {
    calls->push_back(all ? "kill all" : "kill");
    running = false;
  }
  void SpawnWorkerProcess() override {
    calls->push_back("spawn");
    running = true;
  }
  void Enable(bool enable) override { calls->push_back(enable ? "enable" : "disable"); }
  void OnControlPanelClosed(wxCloseEvent &) override { calls->push_back("closed"); }
};

// A file that cannot be opened gives an empty string, the same as an empty file; callers that must
// tell them apart check for existence first.
std::string read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Replaces the earlier content; the stream closes on return, so the text is on disk before a panel
// is opened to read it.
void write_file(const std::string &path, const std::string &text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

class PanelTest : public ::testing::Test {
 protected:
  std::string tmp;
  std::vector<std::string> calls;
  FakeOwner owner{&calls};
  // Panels that TearDown destroys. A test whose panel closes itself has to take it out, or it
  // would be destroyed a second time.
  std::vector<ControlPanel *> made;

  void SetUp() override {
    ASSERT_NE(nullptr, DeskEnv::SVC);
    tmp = test_tmpdir("controlpanel-tmp");
    ASSERT_EQ(0, setenv("TMPDIR", tmp.c_str(), 1));
  }
  void TearDown() override {
    // Destroying a top-level window only queues it for deletion, which happens in idle time. The
    // pumping below lets the panels go before the owner and its list do.
    for (ControlPanel *p : made) p->Destroy();
    desk_pump_until([] { return !wxTheApp->Pending(); }, 10);
    wxTheApp->ProcessIdle();
    unsetenv("TMPDIR");
  }
  // Where the panel remembers its page: the file sits in TMPDIR, which SetUp pointed at tmp.
  std::string memory() const { return tmp + "/" CONTROLPANEL_CURR_TAB_FILE; }
  ControlPanel *open() {
    ControlPanel *p = new ControlPanel(&owner, nullptr);
    made.push_back(p);
    return p;
  }
  // The number of reports the emulator holds, as the size of the JSON array it returns. The
  // emulator serves the whole program, so tests compare a count from before with one from after. A
  // reply that does not parse counts as 0.
  int debugdumps() {
    std::string out;
    EXPECT_EQ(200, DeskEnv::SVC->admin("GET", "/_admin/debugdumps", "", &out));
    cJSON *a = cJSON_Parse(out.c_str());
    int n = cJSON_GetArraySize(a);
    cJSON_Delete(a);
    return n;
  }
};

// The pages are 0 to 4, so "5" and "99" fall back to the first. "104" tells how much is read: its
// first byte alone would select page 1, but the result is 0. "2\n" shows that a line end after the
// digit does no harm.
TEST_F(PanelTest, RemembersTheFirstTwoBytesWhenTheyNameAPage) {
  struct {
    const char *text;  // nullptr: no file
    int page;
  } cases[] = {{nullptr, 0}, {"3", 3}, {"4", 4}, {"1", 1}, {"5", 0}, {"-1", 0}, {"99", 0},
               {"x", 0},     {"104", 0}, {"", 0}, {"2\n", 2}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(no file)");
    // Clears what the previous round left; the result is ignored because the file may not exist
    // yet.
    unlink(memory().c_str());
    if (c.text) write_file(memory(), c.text);
    ControlPanel *p = open();
    EXPECT_EQ(c.page, p->m_notebook->GetSelection());
    // Reading it back does not write it.
    EXPECT_EQ(c.text ? std::string(c.text) : std::string("(none)"),
              access(memory().c_str(), F_OK) == 0 ? read_file(memory()) : std::string("(none)"));
  }
}

// The target holds a valid page number, so following the link on reading would select page 3
// instead of 0. Following it on writing would turn the target's "3" into "2".
TEST_F(PanelTest, SymbolicLinkIsNeitherReadNorWrittenThrough) {
  std::string target = tmp + "/elsewhere";
  write_file(target, "3");
  unlink(memory().c_str());
  ASSERT_EQ(0, symlink(target.c_str(), memory().c_str()));
  ControlPanel *p = open();
  EXPECT_EQ(0, p->m_notebook->GetSelection());
  p->m_notebook->SetSelection(2);
  EXPECT_EQ("3", read_file(target));
  // Removes the link itself, not its target.
  unlink(memory().c_str());
}

TEST_F(PanelTest, PageChosenRewritesTheFileJumpDoesNot) {
  unlink(memory().c_str());
  ControlPanel *p = open();
  p->m_notebook->SetSelection(2);  // as a click on the tab does: an event
  EXPECT_EQ("2", read_file(memory()));
  struct stat st;
  // lstat looks at the entry itself, so a link in its place would not pass for the file. The mask
  // below drops the file type bits and leaves the permissions.
  ASSERT_EQ(0, lstat(memory().c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  p->m_notebook->SetSelection(1);
  EXPECT_EQ("1", read_file(memory()));

  // Searched under p only, because every control panel uses the same ids.
  wxPanel *activity = dynamic_cast<wxPanel *>(wxWindow::FindWindowById(ControlPanel::ID_PANEL_ACTIVITY, p));
  ASSERT_NE(nullptr, activity);
  EXPECT_EQ(3, p->IndexOfPanel(activity));
  EXPECT_EQ(3, p->JumpToPanel(activity));
  EXPECT_EQ(3, p->m_notebook->GetSelection());
  // Page 3 is showing but the file still says 1: a jump made by the program does not replace the
  // user's last choice.
  EXPECT_EQ("1", read_file(memory()));

  // A panel inside a page (as the Progress page's no-transfer panel), a
  // panel of another window, and none: nothing changes.
  wxPanel *inner = new wxPanel(activity, ControlPanel::ID_PANEL_NO_IO);
  wxFrame *other = new wxFrame(nullptr, wxID_ANY, "other");
  wxPanel *foreign = new wxPanel(other, ControlPanel::ID_PANEL_SELSYNC);
  // The second panel's options page has a counterpart among p's own pages, so -1 for it shows that
  // the very window is compared and not its id or its position.
  ControlPanel *second = open();
  wxPanel *secondsOptions = second->m_optionsPanel;
  // The cast gives the list a single element type; a bare nullptr would not let it be deduced.
  for (wxPanel *w : {inner, foreign, secondsOptions, static_cast<wxPanel *>(nullptr)}) {
    EXPECT_EQ(-1, p->IndexOfPanel(w));
    EXPECT_EQ(-1, p->JumpToPanel(w));
    EXPECT_EQ(3, p->m_notebook->GetSelection());
  }
  EXPECT_EQ("1", read_file(memory()));
  // Not in made, so it is destroyed here, and its child panel goes with it.
  other->Destroy();
}

TEST_F(PanelTest, ClosingTellsTheOwnerAndDestroysTheWindow) {
  ControlPanel *p = open();
  // The close destroys the window, so TearDown must not touch it again.
  made.clear();
  wxWindowID id = p->GetId();
  EXPECT_EQ(ControlPanel::ID_CONTROLPANEL, id);
  EXPECT_TRUE(p->Close());
  EXPECT_EQ(std::vector<std::string>{"closed"}, calls);
  // Deletion follows later, in idle time. The pointer is only compared with the toolkit's window
  // list and never followed, as the window may already be gone.
  ASSERT_TRUE(desk_pump_until([&] {
    for (wxWindow *w : wxTopLevelWindows)
      if (w == p) return false;
    return true;
  }));
}

// The default constructor builds no controls, so the notebook is null until Create. No owner is
// given on this path; TearDown's Destroy sends no close event that would need one.
TEST_F(PanelTest, TwoStepCreationGivesTheSameWindow) {
  ControlPanel *p = new ControlPanel;
  EXPECT_EQ(nullptr, p->m_notebook);
  ASSERT_TRUE(p->Create(nullptr, ControlPanel::ID_CONTROLPANEL, "Zelvo Control Panel", wxDefaultPosition,
                        wxSize(450, 450), wxCAPTION | wxCLOSE_BOX | wxRESIZE_BORDER | wxFRAME_NO_TASKBAR));
  made.push_back(p);
  ASSERT_NE(nullptr, p->m_notebook);
  EXPECT_EQ(5u, p->m_notebook->GetPageCount());
  EXPECT_NE(nullptr, p->GetMenuBar());
  EXPECT_EQ("frame", p->GetName());
}

TEST_F(PanelTest, ResourcesAreCompiledIn) {
  ControlPanel *p = open();
  wxIcon icon = p->GetIconResource("../img/frame-icon.png");
  ASSERT_TRUE(icon.IsOk());
  EXPECT_EQ(32, icon.GetWidth());
  EXPECT_EQ(32, icon.GetHeight());
  wxBitmap generic = p->GetBitmapResource("../img/text-x-generic.png");
  ASSERT_TRUE(generic.IsOk());
  EXPECT_EQ(16, generic.GetWidth());
  wxBitmap gradient = p->GetBitmapResource("../img/GRADIENT_XPM.xpm");
  ASSERT_TRUE(gradient.IsOk());
  EXPECT_EQ(120, gradient.GetWidth());
  // Icons and bitmaps are looked up separately: a name known to one lookup gives an invalid object
  // from the other, not a converted image.
  EXPECT_FALSE(p->GetBitmapResource("../img/frame-icon.png").IsOk());
  EXPECT_FALSE(p->GetIconResource("../img/text-x-generic.png").IsOk());
  EXPECT_TRUE(p->GetIcon().IsOk());
  EXPECT_NE(nullptr, p->GetMenuBar());
}

// 2147483648 is one more than a signed 32-bit number holds; narrowed, it would show as
// -2147483648. The name carries a two-byte UTF-8 letter, so the label also shows that the text is
// decoded as UTF-8.
TEST_F(PanelTest, DeviceLabelShowsTheWholeId) {
  ASSERT_EQ(0, guiutil_set_pref("devicename", "Desk \xc3\xa9"));
  ASSERT_EQ(0, guiutil_set_pref("deviceid", "2147483648"));
  // Has to follow the two settings and precede open(), since the label is filled while the panel
  // is being built.
  ASSERT_EQ(0, guiutil_update_global_options());
  ControlPanel *p = open();
  EXPECT_EQ(wxString::FromUTF8("Desk \xc3\xa9 (2147483648)"), p->m_deviceName->GetLabel());
}

// Hands the panel a link event directly, without a mouse click. Processing is synchronous, so on
// return the handler is through, including any box it showed. The assertion leaves only this
// helper, not the calling test.
void send_now(ControlPanel *p) {
  wxWindow *link = wxWindow::FindWindowById(ControlPanel::ID_SEND_ERROR, p);
  ASSERT_NE(nullptr, link);
  wxHyperlinkEvent ev(link, ControlPanel::ID_SEND_ERROR, "");
  p->ProcessWindowEvent(ev);
}

TEST_F(PanelTest, SendNowStopsAndRestartsARunningWorkerAroundOneReport) {
  for (bool running : {true, false}) {
    SCOPED_TRACE(running ? "worker running" : "worker stopped");
    // The fixture's list is shared by both rounds, so the first round's calls have to go.
    calls.clear();
    owner.running = running;
    ControlPanel *p = open();
    int before = debugdumps();
    ModalScript script;
    send_now(p);
    script.ExpectAllAsked();
    EXPECT_EQ(before + 1, debugdumps());
    // The menu is off while the report is made in both cases. A worker that was stopped is neither
    // killed nor spawned, so sending a report does not start one the user had stopped.
    std::vector<std::string> want = running
                                        ? std::vector<std::string>{"running?", "kill", "disable", "spawn", "enable"}
                                        : std::vector<std::string>{"running?", "disable", "enable"};
    EXPECT_EQ(want, calls);
    EXPECT_EQ(running, owner.running);
  }
}

// Records the question into the owner's list, so its place among the calls
// shows.
struct RecordingScript {
  std::vector<std::string> *calls;
  std::vector<std::string> questions;
  // Static because the hook takes a plain function; the object comes back through data. The
  // returned "ok" answers the box, so the modal call ends without a user.
  static std::string Answer(const std::string &q, void *data) {
    RecordingScript *s = static_cast<RecordingScript *>(data);
    s->calls->push_back("question");
    s->questions.push_back(q);
    return "ok";
  }
};

TEST_F(PanelTest, ReportThatCannotStartSaysSoAfterTheWorkerIsBack) {
  owner.running = true;
  ControlPanel *p = open();
  calls.clear();
  int before = debugdumps();
  // The log folder, where the report is gathered, becomes a plain file.
  const char *logdir = getenv("ZELVO_LOG_DIR");
  ASSERT_NE(nullptr, logdir);
  // Renaming keeps the folder's content, and the plain file put in its place makes creating
  // anything below that path fail.
  std::string engine_tmp = logdir, aside = engine_tmp + ".aside";
  ASSERT_EQ(0, rename(engine_tmp.c_str(), aside.c_str()));
  write_file(engine_tmp, "a file");
  RecordingScript script{&calls, {}};
  testhook_modal_script(RecordingScript::Answer, &script);
  send_now(p);
  // The hook holds a pointer to the local script, so it is taken out before any assertion can
  // leave the test.
  testhook_modal_script(nullptr, nullptr);
  // The folder is put back before the results are checked; a failed check would otherwise leave
  // later tests without it.
  ASSERT_EQ(0, unlink(engine_tmp.c_str()));
  ASSERT_EQ(0, rename(aside.c_str(), engine_tmp.c_str()));
  EXPECT_EQ(before, debugdumps());
  // The question comes last: the worker runs and the menu is on again before the error box blocks
  // for an answer.
  EXPECT_EQ((std::vector<std::string>{"running?", "kill", "disable", "spawn", "enable", "question"}), calls);
  ASSERT_EQ(1u, script.questions.size());
  cJSON *q = cJSON_Parse(script.questions[0].c_str());
  cJSON *m = cJSON_GetObjectItem(q, "modal");
  EXPECT_STREQ("Send Error", cJSON_GetStringValue(cJSON_GetObjectItem(m, "title")));
  EXPECT_STREQ("Could not send the error report.", cJSON_GetStringValue(cJSON_GetObjectItem(m, "msg")));
  cJSON_Delete(q);
}

TEST_F(PanelTest, ProgressShowsStagesAndShareAndStopsOnCancel) {
  sendlog_progress_t ctx;
  // All zero means no stage text yet and no earlier cancel.
  memset(&ctx, 0, sizeof ctx);
  ctx.dialog = new wxProgressDialog("Sending Error Logs", "Gathering information", 100, nullptr, wxPD_CAN_ABORT);
  EXPECT_EQ(0, sendlogprog(&ctx, DEBUG_STAGE_ZIP_LOGS, 0, 0, 0));
  EXPECT_STREQ("Zipping log files", ctx.stage);
  EXPECT_EQ("Zipping log files", ctx.dialog->GetMessage());
  EXPECT_EQ(0, sendlogprog(&ctx, DEBUG_STAGE_SEND, 0, 0, 0));
  EXPECT_STREQ("Sending error report", ctx.stage);
  // Stage 0 keeps the current text and updates only the share: 509 of 1000 is 50.9 percent, cut to
  // 50.
  EXPECT_EQ(0, sendlogprog(&ctx, 0, 0, 1000, 509));
  EXPECT_EQ(50, ctx.dialog->GetValue());
  EXPECT_EQ("Sending error report", ctx.dialog->GetMessage());
  // Reaching the maximum without wxPD_AUTO_HIDE would make the dialog wait for the user to close
  // it, so a finished transfer leaves the gauge at 50.
  EXPECT_EQ(0, sendlogprog(&ctx, 0, 0, 1000, 1000));  // finished: no update
  EXPECT_EQ(50, ctx.dialog->GetValue());
  EXPECT_EQ(0, sendlogprog(&ctx, -6, 0, 0, 0));  // no stage: nothing
  EXPECT_STREQ("Sending error report", ctx.stage);
  // Cancel pressed: every later call stops.
  wxWindow *cancel = ctx.dialog->FindWindow(wxID_CANCEL);
  ASSERT_NE(nullptr, cancel);
  wxCommandEvent press(wxEVT_BUTTON, wxID_CANCEL);
  press.SetEventObject(cancel);
  cancel->GetEventHandler()->ProcessEvent(press);
  EXPECT_EQ(1, sendlogprog(&ctx, 0, 0, 1000, 600));
  EXPECT_EQ(1, sendlogprog(&ctx, DEBUG_STAGE_ZIP_CRASHES, 0, 0, 0));
  // The same finished transfer returned 0 above; after a cancel it returns 1 as well.
  EXPECT_EQ(1, sendlogprog(&ctx, 0, 0, 1000, 1000));
  delete ctx.dialog;
}

// ---- the Network page ----

TEST_F(PanelTest, ClearCacheProgressCountsOnFromTheDeletedFilesAndStopsOnCancel) {
  clearcache_progress_t ctx;
  memset(&ctx, 0, sizeof ctx);
  ctx.dialog = new wxProgressDialog("Purging Cache", "Deleted: 0", 100, nullptr, wxPD_CAN_ABORT);
  // files of a subfolder (second number), trimmed entries (fourth); the
  // message after the call
  struct step {
    double files, trimmed;
    const char *message;
  };
  // The total runs on across calls: 3, then nothing, then 7.9 shown as 10 without the fraction.
  // Trimmed entries add to the same total, 10010, and change the word. In the last step the 5
  // files are not added: 10010 and 10000 give 20010.
  for (const step &s : {step{3, 0, "Deleted: 3"}, step{0, 0, "Deleted: 3"}, step{7.9, 0, "Deleted: 10"},
                        step{0, 10000, "Trimming: 10010"}, step{5, 10000, "Trimming: 20010"}}) {
    EXPECT_EQ(0, clearcache_cb(&ctx, 0, s.files, 0, s.trimmed)) << s.message;
    EXPECT_EQ(s.message, ctx.dialog->GetMessage());
  }
  wxWindow *cancel = ctx.dialog->FindWindow(wxID_CANCEL);
  ASSERT_NE(nullptr, cancel);
  wxCommandEvent press(wxEVT_BUTTON, wxID_CANCEL);
  press.SetEventObject(cancel);
  cancel->GetEventHandler()->ProcessEvent(press);
  EXPECT_EQ(1, clearcache_cb(&ctx, 0, 2, 0, 0));
  EXPECT_EQ(1, clearcache_cb(&ctx, 0, 0, 0, 10000));
  delete ctx.dialog;
  // Without a context there is nothing to show or cancel, so the purge goes on.
  EXPECT_EQ(0, clearcache_cb(nullptr, 0, 1, 0, 0));
}

TEST_F(PanelTest, CacheLifeEntryIsTheWholeNumberAmongTheEntries) {
  wxArrayString entries;
  for (const char *e : {"2", "3", "7", "15", "30"}) entries.Add(e);
  // Each pair is the stored number and the expected position: 7 is the third entry, so 2. 70 and
  // -7 must not match "7", and 60, absent from the list, selects nothing.
  for (auto row : {std::pair<int, int>{2, 0}, {7, 2}, {30, 4}, {1, wxNOT_FOUND}, {60, wxNOT_FOUND},
                   {0, wxNOT_FOUND}, {-7, wxNOT_FOUND}, {70, wxNOT_FOUND}}) {
    EXPECT_EQ(row.second, controlpanel_cachelife_index(entries, row.first)) << row.first;
  }
  wxArrayString lettered;
  // Neither a leading letter nor a leading blank is skipped, so the entry has to be the number and
  // nothing else.
  lettered.Add("x7");
  lettered.Add(" 7");
  EXPECT_EQ(wxNOT_FOUND, controlpanel_cachelife_index(lettered, 7));
}

TEST_F(PanelTest, NetworkPageOpensWithTheStoredValues) {
  // No traffic this month (an earlier test's report upload may have been
  // counted already).
  std::string stats = std::string(DEFAULT_CFGDB);
  // Swaps the name after the last slash, which gives stats.db in the same folder as the
  // configuration database.
  stats = stats.substr(0, stats.rfind('/') + 1) + "stats.db";
  ASSERT_EQ(0, test_sql_exec(stats, "DELETE FROM networkio"));
  ASSERT_EQ(0, guiutil_set_cachelife("7"));
  guiutil_set_ignore_ssl_check("1");
  ControlPanel *p = open();
  EXPECT_EQ(2, p->m_cacheLife->GetSelection());
  EXPECT_TRUE(p->m_allowBadSsl->GetValue());
  // Filled at once by the first refresh: no limit is set.
  EXPECT_EQ("-", p->m_uploadLimitLabel->GetLabel());
  // 60 is not offered by the list, so the new panel shows no selection instead of a wrong one.
  ASSERT_EQ(0, guiutil_set_cachelife("60"));
  guiutil_set_ignore_ssl_check("0");
  ControlPanel *q = open();
  EXPECT_EQ(wxNOT_FOUND, q->m_cacheLife->GetSelection());
  EXPECT_FALSE(q->m_allowBadSsl->GetValue());
}

TEST_F(PanelTest, AllowBadSslCheckBoxSetFromOutsideRunsNoHandler) {
  guiutil_set_ignore_ssl_check("0");
  ControlPanel *p = open();
  int events = 0;
  // Checkbox events travel up from the box to the frame, where this counts them. Handlers bound at
  // run time come before the class's own table, so without Skip the panel's handler would not run.
  p->Bind(wxEVT_CHECKBOX, [&events](wxCommandEvent &e) {
    events++;
    e.Skip();
  });
  // The repeated true covers setting a state the box already has.
  for (bool allow : {true, true, false}) {
    p->SetAllowBadSslCheckBox(allow);
    EXPECT_EQ(allow, p->m_allowBadSsl->GetValue());
    EXPECT_EQ(allow ? 1 : 0, guiutil_get_ignore_ssl_check());
  }
  EXPECT_EQ(0, events);
  // A user's click runs the handler, which stores the box's new state.
  p->m_allowBadSsl->SetValue(true);
  // SetValue sends no event, so the click is built by hand, after the box has its new state, as
  // with a real click.
  wxCommandEvent click(wxEVT_CHECKBOX, ControlPanel::ID_ALLOW_BAD_SSL_CHECKBOX);
  click.SetEventObject(p->m_allowBadSsl);
  click.SetInt(1);
  p->m_allowBadSsl->GetEventHandler()->ProcessEvent(click);
  EXPECT_EQ(1, events);
  EXPECT_EQ(1, guiutil_get_ignore_ssl_check());
}

// Presses Cancel of the purge's dialog as soon as it is on the screen,
// before the purge's first progress call.
class PurgeCanceller : public wxEventFilter {
 public:
  bool pressed = false;
  // Sees every event before its handler does and looks for the dialog through the event's window.
  // It always returns Event_Skip, so the events themselves run their normal course.
  int FilterEvent(wxEvent &event) override {
    wxWindow *w = dynamic_cast<wxWindow *>(event.GetEventObject());
    wxProgressDialog *d = w ? dynamic_cast<wxProgressDialog *>(wxGetTopLevelParent(w)) : nullptr;
    if (pressed || !d || d->GetTitle() != "Purging Cache" || !d->IsShown()) return Event_Skip;
    wxWindow *cancel = d->FindWindow(wxID_CANCEL);
    if (!cancel) return Event_Skip;
    // Set before the press is sent: that event passes through this filter too and would otherwise
    // press again without end.
    pressed = true;
    wxCommandEvent press(wxEVT_BUTTON, wxID_CANCEL);
    press.SetEventObject(cancel);
    cancel->GetEventHandler()->ProcessEvent(press);
    return Event_Skip;
  }
};

// Clear Now through the button, with a running worker: everything purged
// around a stopped worker; Cancel pressed at the first pulse stops the
// purge in its file phase, before the digest cache is trimmed.
TEST_F(PanelTest, ClearNowPurgesAroundAStoppedWorkerAndCancelStopsBeforeTheTrim) {
  init_t *iv = nullptr;
  // Called for iv, which gives the configuration folder the engine uses.
  ASSERT_EQ(0, test_engine_start(&iv));
  const std::string statedb = std::string(iv->cfgdir) + "/state.db";
  const std::string cache = std::string(OPT->sharedfolder) + "/Zelvo.Cache";
  for (bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled" : "whole");
    std::vector<std::string> files;
    // One file for each place the purge has to empty, made anew every round because the full purge
    // removes them.
    for (const char *d : {"blobs", "trash/0", "trash/a", "upload"}) {
      ASSERT_EQ(0, test_run("mkdir -p '" + cache + "/" + d + "'"));
      files.push_back(cache + "/" + d + "/f");
      write_file(files.back(), "x");
    }
    // Starts every round with exactly two rows, whatever the round before left.
    ASSERT_EQ(0, test_sql_exec(statedb, "DELETE FROM digestcache; INSERT INTO digestcache VALUES "
                                        "(1, 2, 3, 4, 'd1'), (5, 6, 7, 8, 'd2')"));
    ControlPanel *p = open();
    owner.running = true;
    // Drops whatever opening the panel logged, so the list covers the button alone.
    calls.clear();
    PurgeCanceller canceller;
    // Installed around the click only; the canceller is a local object and must be out of the
    // filter list before it goes.
    if (cancel) wxEvtHandler::AddFilter(&canceller);
    wxCommandEvent click(wxEVT_BUTTON, ControlPanel::ID_CLEAR_CACHE_BTN);
    p->GetEventHandler()->ProcessEvent(click);
    if (cancel) wxEvtHandler::RemoveFilter(&canceller);
    EXPECT_EQ(cancel, canceller.pressed);
    EXPECT_EQ((std::vector<std::string>{"running?", "kill", "spawn"}), calls);
    int left = 0;
    for (const std::string &f : files) left += access(f.c_str(), F_OK) == 0;
    std::string rows = test_sql_text(statedb, "SELECT count(*) FROM digestcache");
    if (cancel) {
      // Only some files need to be left, since the purge may delete a few before it notices the
      // cancel.
      EXPECT_GT(left, 0) << "the purge stopped early";
      EXPECT_EQ("2", rows) << "the digest cache untrimmed";
    } else {
      EXPECT_EQ(0, left);
      EXPECT_EQ("0", rows);
    }
    for (wxWindow *w : wxTopLevelWindows) EXPECT_NE("Purging Cache", w->GetLabel()) << "the dialog gone";
  }
}

}  // namespace
