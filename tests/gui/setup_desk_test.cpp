// The setup wizard on a display (run under with-desk) with the real facade
// against the service emulator: the navigation of the three streams, the
// wizard's window tree as the test hook dumps it, the overwrite question,
// the backup list, the account-exists page's reuse and the completion page's
// choices, driven by clicks on the wizard's buttons; and the test prefill.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/frame.h>
#include <wx/init.h>
#include <wx/log.h>
#include <wx/radiobut.h>
#include <wx/statbmp.h>
#include <wx/wizard.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <ctime>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "common/images.h"
#include "common/testhook.h"
#include "config/util_cfgdir.h"
#include "engine_started.h"
#include "facade/guiutil.h"
#include "modal_script.h"
#include "opt_testutil.h"
#include "test_service.h"
#include "testutil.h"
#include "wizard/orvaneapi.h"
#include "wizard/setup.h"

namespace {

typedef std::unique_ptr<cJSON, decltype(&cJSON_Delete)> json_ptr;

class DeskEnv : public ::testing::Environment {
 public:
  static inline TestService *SVC = nullptr;
  static inline bool started = false;
  void SetUp() override {
    // The backup dates are read in universal time.
    setenv("TZ", "UTC", 1);
    tzset();
    static int argc = 1;
    static char name[] = "setup_desk_test";
    static char *argv[] = {name, nullptr};
    wxApp::SetInstance(new wxApp);
    ASSERT_TRUE(wxEntryStart(argc, argv)) << "no display: run under tests/gui/with-desk";
    started = true;
    ASSERT_TRUE(wxTheApp->CallOnInit());
    wxImage::AddHandler(new wxXPMHandler);
    SVC = new TestService();
    ASSERT_TRUE(SVC->ok()) << SVC->error();
    SVC->export_env();
    ASSERT_EQ(0, test_engine_start()) << "engine start-up failed";
    testhook_register_table("Setup", MAP_setup);
  }
  void TearDown() override {
    delete SVC;
    if (!started) return;
    wxTheApp->OnExit();
    wxEntryCleanup();
  }
};
::testing::Environment *const DESK_ENV = ::testing::AddGlobalTestEnvironment(new DeskEnv);

class CaptureLog : public wxLog {
 public:
  std::vector<std::pair<wxLogLevel, wxString>> seen;

 protected:
  void DoLogRecord(wxLogLevel level, const wxString &msg, const wxLogRecordInfo &) override {
    seen.emplace_back(level, msg);
  }
};

// The start-up window's part: the wizard's parent, which gets its finished
// and cancel notifications.
class Starter : public wxFrame {
 public:
  Starter() : wxFrame(nullptr, wxID_ANY, "starter", wxPoint(0, 0), wxSize(10, 10)) {
    Bind(wxEVT_WIZARD_FINISHED, [this](wxWizardEvent &e) { finished++; page = e.GetPage() ? e.GetPage()->GetId() : 0; });
    Bind(wxEVT_WIZARD_CANCEL, [this](wxWizardEvent &e) { cancelled++; page = e.GetPage() ? e.GetPage()->GetId() : 0; });
  }
  int finished = 0, cancelled = 0, page = -1;
};

// One window of a dump, found by id (the n-th with it, in tree order).
const cJSON *find_id(const cJSON *w, int id, int *n) {
  if (!w) return nullptr;
  const cJSON *wid = cJSON_GetObjectItem(w, "id");
  if (cJSON_IsNumber(wid) && wid->valueint == id && (*n)-- == 0) return w;
  const cJSON *kid = nullptr;
  cJSON_ArrayForEach(kid, cJSON_GetObjectItem(w, "kids")) {
    if (const cJSON *f = find_id(kid, id, n)) return f;
  }
  return nullptr;
}

class Wizard : public ::testing::Test {
 protected:
  TestService *svc = DeskEnv::SVC;
  CaptureLog *capture = new CaptureLog;
  wxLog *before = nullptr;
  Starter *starter = nullptr;
  ::Setup *wiz = nullptr;
  json_ptr dumped{nullptr, cJSON_Delete};

  void SetUp() override {
    ASSERT_NE(nullptr, svc);
    ASSERT_EQ(200, svc->admin("DELETE", "/_admin/faults"));
    before = wxLog::SetActiveTarget(capture);
    ::Setup::ACCTEXISTS = 0;
    ::Setup::RESTORE_ACCT_NAME.clear();
    set_pref("isready", "0");
    starter = new Starter;
  }
  void TearDown() override {
    if (wiz) wiz->Destroy();
    starter->Destroy();
    desk_settle();
    wxLog::SetActiveTarget(before);
    delete capture;
  }

  static void desk_settle() {
    wxEventLoopGuarantor loop;
    for (int i = 0; i < 5; i++) {
      wxTheApp->Yield(true);
      wxTheApp->ProcessIdle();
    }
  }
  static bool pump_until(const std::function<bool()> &done, int limit = 60) {
    wxEventLoopGuarantor loop;
    return test_wait_for(
        [&] {
          wxTheApp->Yield(true);
          wxTheApp->ProcessIdle();
          return done();
        },
        limit);
  }
  static std::string conf_dir() { return getenv("ZELVO_CONF_DIR"); }
  static std::string pref(const char *name) {
    return test_sql_text(DEFAULT_CFGDB, std::string("SELECT val FROM prefs WHERE name = '") + name + "'");
  }
  // A setting changed behind the program's back, as another process does:
  // the stamp moves on, so the program's own options follow.
  static void set_pref(const char *name, const char *val) {
    ASSERT_EQ(0, test_sql_exec(DEFAULT_CFGDB, std::string("UPDATE prefs SET val = '") + val + "' WHERE name = '" +
                                                  name + "'; UPDATE prefs SET val = val + 1 WHERE name = 'updatetime'"));
    ASSERT_EQ(0, guiutil_update_global_options());
  }
  bool logged_error(const wxString &text) const {
    for (auto &m : capture->seen)
      if (m.first == wxLOG_Error && m.second == text) return true;
    return false;
  }

  // The wizard as the start-up window makes and shows it.
  void Make(const wxString &account = wxEmptyString) {
    wiz = new ::Setup(account, starter, ID_SETUP, wxPoint(0, 0));
    wiz->Show();
    wiz->ShowPage(account.empty() ? static_cast<wxWizardPage *>(wiz->GetWelcomePage())
                                  : static_cast<wxWizardPage *>(wiz->GetAcctExistsPage()));
    ASSERT_TRUE(pump_until([&] { return wiz->IsShownOnScreen(); }));
    desk_settle();
  }
  // No wizard among the top-level windows any more.
  static bool no_wizard() {
    for (wxWindow *w : wxTopLevelWindows)
      if (dynamic_cast<::Setup *>(w)) return false;
    return true;
  }
  int current() const { return wiz->GetCurrentPage() ? wiz->GetCurrentPage()->GetId() : 0; }
  OrvaneWizardPage *page(int id) const { return dynamic_cast<OrvaneWizardPage *>(wiz->FindWindow(id)); }

  // A left click on the centre of the wizard's window id, through the X
  // server as a user's.
  void click(int id) {
    wxWindow *w = wiz->FindWindow(id);
    ASSERT_NE(nullptr, w);
    ASSERT_TRUE(w->IsEnabled()) << id;
    desk_settle();
    wxRect r = w->GetScreenRect();
    wxSize screen = wxGetDisplaySize();
    std::string out;
    // In from outside, so that the button sees the pointer enter even when
    // the last click left it at the same place.
    ASSERT_EQ(0, test_run("timeout 20 xdotool mousemove --sync " + std::to_string(screen.x - 1) + " " +
                              std::to_string(screen.y - 1) + " mousemove --sync " +
                              std::to_string(r.x + r.width / 2) + " " + std::to_string(r.y + r.height / 2) +
                              " click 1 2>&1",
                          &out))
        << out;
  }
  // Clicks until done() holds: a click the X server delivered before the
  // window could take it (a loaded machine) is made once more, after the
  // toolkit has had 10 s to handle the first.
  bool click_until(int button, const std::function<bool()> &done) {
    for (int tries = 0; tries < 3; tries++) {
      click(button);
      if (pump_until(done, 10)) return true;
    }
    return false;
  }
  // Clicks and waits until page id is current.
  void click_to(int button, int want) {
    EXPECT_TRUE(click_until(button, [&] { return current() == want; })) << "still on " << current();
  }

  // The wizard's tree as the hook's dumpall gives it.
  const cJSON *dump() {
    std::string text = testhook_run("dumpall");
    dumped.reset(cJSON_Parse(text.c_str()));
    EXPECT_NE(nullptr, dumped.get()) << text.substr(0, 500);
    const cJSON *w = nullptr;
    cJSON_ArrayForEach(w, cJSON_GetObjectItem(dumped.get(), "windows")) {
      const cJSON *cls = cJSON_GetObjectItem(w, "class");
      if (cJSON_IsString(cls) && std::string(cls->valuestring) == "Setup") return w;
    }
    ADD_FAILURE() << "no Setup window in the dump";
    return nullptr;
  }
  static int num(const cJSON *w, const char *key) {
    const cJSON *v = cJSON_GetObjectItem(w, key);
    return cJSON_IsNumber(v) ? v->valueint : -99;
  }
  static std::string str(const cJSON *w, const char *key) {
    const cJSON *v = cJSON_GetObjectItem(w, key);
    if (cJSON_IsString(v)) return v->valuestring;
    if (!v) return "<none>";
    char *t = cJSON_PrintUnformatted(v);
    std::string out = t;
    cJSON_free(t);
    return out;
  }
  const cJSON *win(const cJSON *root, int id, int nth = 0) {
    const cJSON *w = find_id(root, id, &nth);
    EXPECT_NE(nullptr, w) << "no window " << id;
    return w;
  }
};

// ---- navigation -------------------------------------------------------------

TEST_F(Wizard, NavigationFollowsTheWelcomePagesChoice) {
  Make();
  WelcomeWizardPage *welcome = wiz->GetWelcomePage();
  struct {
    const char *stream;  // "signup", "attach", "restore"
    int page, next, prev;
  } cases[] = {
      {"signup", ID_WZPAGE_WELCOME, 10004, 0},    {"signup", ID_WZPAGE_PERINFO, 10008, 10001},
      {"signup", ID_WZPAGE_ACCTINFO, 10012, 10004}, {"signup", ID_WZPAGE_COMPINFO, 10018, 10008},
      {"signup", ID_WZPAGE_LOGIN, 10012, 10001},  {"signup", ID_WZPAGE_COMPLETED, 0, 0},
      {"attach", ID_WZPAGE_WELCOME, 10021, 0},    {"attach", ID_WZPAGE_LOGIN, 10012, 10001},
      {"attach", ID_WZPAGE_COMPINFO, 10018, 10021}, {"attach", ID_WZPAGE_PERINFO, 10008, 10001},
      {"restore", ID_WZPAGE_WELCOME, 10018, 0},   {"restore", ID_WZPAGE_COMPINFO, 10018, 10008},
      {"signup", ID_WZPAGE_ACCTEXISTS, 0, 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(std::string(c.stream) + " " + std::to_string(c.page));
    std::string s = c.stream;
    if (s == "signup") welcome->ChangeModeToSignup();
    if (s == "attach") page(ID_WZPAGE_LOGIN)->SwitchToAttachStream();
    if (s == "restore") welcome->ChangeModeToRestore();
    OrvaneWizardPage *p = page(c.page);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(c.next, p->GetNextId());
    EXPECT_EQ(c.prev, p->GetPrevId());
    // The toolkit's neighbours are the pages of those ids.
    if (c.page != ID_WZPAGE_ACCTEXISTS) {
      EXPECT_EQ(c.next ? wiz->FindWindow(c.next) : nullptr, p->GetNext());
      EXPECT_EQ(c.prev ? wiz->FindWindow(c.prev) : nullptr, p->GetPrev());
    }
  }
  // Sign-up again from the login page's side: both ends follow.
  page(ID_WZPAGE_LOGIN)->SwitchToSignupStream();
  EXPECT_EQ(10004, page(ID_WZPAGE_WELCOME)->GetNextId());
  EXPECT_EQ(10008, page(ID_WZPAGE_COMPINFO)->GetPrevId());
  EXPECT_TRUE(capture->seen.empty()) << capture->seen.front().second;
}

TEST_F(Wizard, SiblingsAndTheBackButtonsErrors) {
  Make();
  OrvaneWizardPage *welcome = page(ID_WZPAGE_WELCOME);
  EXPECT_EQ(nullptr, welcome->GetSibling(0));
  EXPECT_TRUE(capture->seen.empty());
  EXPECT_EQ(nullptr, welcome->GetSibling(77));
  ASSERT_EQ(1u, capture->seen.size());
  EXPECT_EQ("FindWindowById 77 failed", capture->seen[0].second);
  EXPECT_EQ(wxLOG_Error, capture->seen[0].first);
  EXPECT_EQ(wiz->FindWindow(ID_WZPAGE_LOGIN), welcome->GetSibling(ID_WZPAGE_LOGIN));

  // Back where the page has no previous page.
  capture->seen.clear();
  wxCommandEvent back(wxEVT_BUTTON, wxID_BACKWARD);
  wiz->ProcessWindowEvent(back);
  EXPECT_TRUE(logged_error("No previous page!"));
  EXPECT_EQ(ID_WZPAGE_WELCOME, current());

  // A wizard without pages does not run.
  EXPECT_FALSE(::Setup().Run());

  // A wizard without a current page.
  capture->seen.clear();
  ::Setup *idle = new ::Setup(wxEmptyString, starter, ID_SETUP);
  wxCommandEvent back2(wxEVT_BUTTON, wxID_BACKWARD);
  idle->ProcessWindowEvent(back2);
  EXPECT_TRUE(logged_error("No current page!"));
  idle->Destroy();

  // A page outside the wizard: the stream questions answer no.
  capture->seen.clear();
  wxWizard *plain = new wxWizard(starter, wxID_ANY, "plain");
  LoginWizardPage *stray = new LoginWizardPage(plain);
  stray->SetId(ID_WZPAGE_COMPINFO);
  EXPECT_FALSE(stray->InAttachStream());
  EXPECT_EQ(ID_WZPAGE_ACCTINFO, stray->GetPrevId());
  // With no choice to be found the welcome page leads to the terms page
  // (the radio group itself never has none selected).
  stray->SetId(ID_WZPAGE_WELCOME);
  EXPECT_EQ(ID_WZPAGE_PERINFO, stray->GetNextId());
  ASSERT_FALSE(capture->seen.empty());
  EXPECT_TRUE(capture->seen[0].second.Matches("*setup.cpp(*): cast GetParent() to Setup failed"))
      << capture->seen[0].second;
  plain->Destroy();
}

// The buttons as a user clicks them: sign-up and attach there and back.
TEST_F(Wizard, ClicksWalkTheStreamsAndCancelNamesThePage) {
  ModalScript none;
  Make();
  EXPECT_EQ(0, num(win(dump(), wxID_BACKWARD), "enabled")) << "no page before the welcome page";
  click_to(wxID_FORWARD, ID_WZPAGE_PERINFO);
  EXPECT_EQ(1, num(win(dump(), ID_WZPAGE_PERINFO), "visible"));
  EXPECT_EQ(1, num(win(dump(), wxID_BACKWARD), "enabled"));
  click_to(wxID_BACKWARD, ID_WZPAGE_WELCOME);
  EXPECT_EQ("OK", testhook_run("wxRadioButton.select\n10002"));
  click_to(wxID_FORWARD, ID_WZPAGE_LOGIN);
  EXPECT_EQ(1, num(win(dump(), ID_WZPAGE_LOGIN), "visible"));
  click_to(wxID_BACKWARD, ID_WZPAGE_WELCOME);
  click_to(wxID_FORWARD, ID_WZPAGE_LOGIN);
  EXPECT_TRUE(click_until(wxID_CANCEL, [&] { return starter->cancelled == 1; }));
  EXPECT_EQ(ID_WZPAGE_LOGIN, starter->page);
  EXPECT_EQ(0, starter->finished);
  // Not modal, the wizard destroys itself after its notification.
  wiz = nullptr;
  EXPECT_TRUE(pump_until(no_wizard, 30));
}

TEST_F(Wizard, TheDumpNamesTheWizardAndItsFirstPage) {
  Make();
  const cJSON *root = dump();
  ASSERT_NE(nullptr, root);
  EXPECT_EQ("ID_SETUP", str(root, "name"));
  EXPECT_EQ(ID_SETUP, num(root, "id"));
  const cJSON *welcome = win(root, ID_WZPAGE_WELCOME);
  EXPECT_EQ("ID_WZPAGE_WELCOME", str(welcome, "name"));
  EXPECT_EQ(1, num(welcome, "visible"));
  EXPECT_EQ(0, num(win(root, ID_WZPAGE_ACCTEXISTS), "visible"));
  EXPECT_EQ(1, num(win(root, ID_SIGNUP_RADIOBUTTON), "checked"));
  EXPECT_EQ(0, num(win(root, ID_ATTACH_RADIOBUTTON), "checked"));
  EXPECT_EQ(0, num(win(root, ID_RADIOBUTTON), "visible"));
  EXPECT_EQ(0, num(win(root, ID_RESTORE_CHOICE), "visible"));
  // The account-exists page's panel and link share their number and name.
  for (int nth : {0, 1}) {
    const cJSON *w = win(root, ID_PANEL1, nth);
    EXPECT_EQ("ID_PANEL1", str(w, "name")) << nth;
  }
  EXPECT_EQ("wxPanel", str(win(root, ID_PANEL1, 0), "class"));
  EXPECT_EQ("wxHyperlinkCtrl", str(win(root, ID_PANEL1, 1), "class"));
  // The seven pages, the password backup page not among them.
  for (int id : {10037, 10001, 10004, 10008, 10021, 10012, 10018}) EXPECT_NE(nullptr, win(root, id)) << id;
}

TEST_F(Wizard, TheWindowTableHasItsRowsInOrder) {
  static const std::pair<const char *, int> want[] = {
      {"ID_SETUP", 10000}, {"ID_WZPAGE_ACCTEXISTS", 10037}, {"ID_PANEL1", 10067}, {"ID_HYPERLINKCTRL", 10067},
      {"ID_REUSE_ACCT_CHECKBOX", 10039}, {"ID_WZPAGE_WELCOME", 10001}, {"ID_SIGNUP_RADIOBUTTON", 10003},
      {"ID_ATTACH_RADIOBUTTON", 10002}, {"ID_RADIOBUTTON", 10010}, {"ID_RESTORE_CHOICE", 10020},
      {"ID_WZPAGE_PERINFO", 10004}, {"ID_TOS_AGREE_CHECKBOX", 10024}, {"ID_TOS_HYPERLINKCTRL", 10025},
      {"ID_WZPAGE_ACCTINFO", 10008}, {"ID_SIGNUP_EMAIL_TEXTCTRL", 10017}, {"ID_SIGNUP_PASSWD1_TEXTCTRL", 10009},
      {"ID_SIGNUP_PASSWD2_TEXTCTRL", 10011}, {"ID_WZPAGE_LOGIN", 10021}, {"ID_ATTACH_EMAIL_TEXTCTRL", 10022},
      {"ID_ATTACH_PASSWD_TEXTCTRL", 10023}, {"ID_WZPAGE_COMPINFO", 10012}, {"ID_SYNC_FOLDER_TEXTCTRL", 10013},
      {"ID_CHOOSE_FOLDER_BUTTON", 10014}, {"ID_DEVICE_NAME_TEXTCTRL", 10015}, {"ID_WZPAGE_COMPLETED", 10018},
      {"ID_AUTOUPDATE_CHECKBOX", 10005}, {"ID_SEND_LOGS_CHECKBOX", 10047},
  };
  size_t i = 0;
  for (; MAP_setup[i].name && i < 27; i++) {
    EXPECT_STREQ(want[i].first, MAP_setup[i].name) << i;
    EXPECT_EQ(want[i].second, MAP_setup[i].id) << i;
  }
  EXPECT_EQ(27u, i);
  EXPECT_EQ(nullptr, MAP_setup[27].name);
  EXPECT_EQ(1234567890, MAP_setup[27].id);
}

// The side image on the screen: the emblem's colour at its centre.
TEST_F(Wizard, TheSideImageIsOnTheScreen) {
  wxImage side = gui_image(SETUP_SIDE_IMAGE);
  ASSERT_TRUE(side.IsOk());
  EXPECT_EQ(164, side.GetWidth());
  EXPECT_EQ(311, side.GetHeight());
  EXPECT_FALSE(side.HasAlpha() || side.HasMask());
  wxImage warn = gui_image(SETUP_WARNING_IMAGE);
  ASSERT_TRUE(warn.IsOk());
  EXPECT_EQ(32, warn.GetWidth());
  EXPECT_TRUE(warn.HasMask());
  const int ex = 82, ey = 70;  // the emblem's centre
  wxColour emblem(side.GetRed(ex, ey), side.GetGreen(ex, ey), side.GetBlue(ex, ey));
  EXPECT_EQ(wxColour(0xF2, 0xA8, 0x1D), emblem);

  Make();
  wxStaticBitmap *bmp = nullptr;
  for (wxWindow *w : wiz->GetChildren())
    if ((bmp = dynamic_cast<wxStaticBitmap *>(w)) != nullptr) break;
  ASSERT_NE(nullptr, bmp);
  ASSERT_TRUE(pump_until([&] { return bmp->IsShownOnScreen(); }));
  desk_settle();
  wxRect r = bmp->GetScreenRect();
  EXPECT_GE(r.width, 164);
  EXPECT_GE(r.height, 311);
  // The image is centred in its control when that is larger.
  int x = r.x + (r.width - 164) / 2 + ex, y = r.y + (r.height - 311) / 2 + ey;
  std::string shot = test_tmpdir("shot") + "/welcome.png";
  std::string out;
  bool seen = false;
  for (int tries = 0; tries < 20 && !seen; tries++) {
    desk_settle();
    ASSERT_EQ(0, test_run("import -window root '" + shot + "' && convert '" + shot + "' -crop 1x1+" +
                              std::to_string(x) + "+" + std::to_string(y) + " -depth 8 txt:- 2>&1",
                          &out))
        << out;
    seen = out.find("#F2A81D") != std::string::npos;
    if (!seen) wxMilliSleep(100);
  }
  EXPECT_TRUE(seen) << out << " (screenshot kept: " << shot << ")";
}

// Every page's large heading gets at least the room of its text in the
// heading font from the page's layout, and on the screen the shown page's
// heading is that large (a label sized for the default font cut the
// heading off at the bottom).
TEST_F(Wizard, HeadingsAreAsLargeAsTheirText) {
  Make();
  std::vector<std::string> checked;
  for (wxWindow *w : wiz->GetChildren()) {
    wxWizardPage *pg = dynamic_cast<wxWizardPage *>(w);
    if (!pg) continue;
    for (wxWindow *c : pg->GetChildren()) {
      wxStaticText *t = dynamic_cast<wxStaticText *>(c);
      if (!t || t->GetFont().GetPointSize() != 18) continue;
      SCOPED_TRACE(t->GetLabel().utf8_string());
      wxSize text = t->GetTextExtent(t->GetLabel()), least = t->GetEffectiveMinSize();
      EXPECT_GE(least.y, text.y);
      EXPECT_GE(least.x, text.x);
      if (pg == wiz->GetCurrentPage()) {
        wxSize shown = t->GetSize();
        EXPECT_GE(shown.y, text.y) << "on the screen";
        EXPECT_GE(shown.x, text.x) << "on the screen";
      }
      checked.push_back(t->GetLabel().utf8_string());
    }
  }
  // The shown page's heading and another page's were among them.
  EXPECT_NE(checked.end(), std::find(checked.begin(), checked.end(), "Welcome to Zelvo!"));
  EXPECT_NE(checked.end(), std::find(checked.begin(), checked.end(), "Login to Zelvo"));
}

// ---- the welcome page ---------------------------------------------------------

TEST_F(Wizard, OverwriteQuestionOnAReadyComputer) {
  set_pref("isready", "1");
  {
    ModalScript script({{"Error", "no"}});
    Make();
    ASSERT_TRUE(click_until(wxID_FORWARD, [&] { return script.Questions().size() == 1; }));
    desk_settle();
    EXPECT_EQ(ID_WZPAGE_WELCOME, current());
    EXPECT_EQ("This computer already has Zelvo installed on it._Do you want to overwrite this installation?",
              script.Field(0, "msg"));
    EXPECT_NE(std::string::npos, script.Questions()[0].find("\"styledesc\":[ \"yes_no\"]")) << script.Questions()[0];
    EXPECT_EQ("1", pref("isready"));
  }
  {
    ModalScript script({{"Error", "yes"}});
    long before = static_cast<long>(time(nullptr));
    click_to(wxID_FORWARD, ID_WZPAGE_PERINFO);
    long after = static_cast<long>(time(nullptr));
    script.ExpectAllAsked();
    EXPECT_EQ("0", pref("isready"));
    long stamp = atol(pref("updatetime").c_str());
    EXPECT_GE(stamp, before + 5 - 2);
    EXPECT_LE(stamp, after + 5 + 2);
  }
  {
    // Not ready any more: Back asks nothing.
    ModalScript none;
    click_to(wxID_BACKWARD, ID_WZPAGE_WELCOME);
    click_to(wxID_FORWARD, ID_WZPAGE_PERINFO);
  }
}

TEST_F(Wizard, BackupsListedNewestNameFirstInLocalTime) {
  std::string out;
  test_run("rm -rf '" + conf_dir() + "'/*.stash", &out);
  Make();
  const cJSON *choice = win(dump(), ID_RESTORE_CHOICE);
  EXPECT_EQ("[]", str(choice, "items"));
  EXPECT_EQ(-1, num(choice, "selection"));
  wiz->Destroy();
  wiz = nullptr;

  for (const char *d : {"1425564420.stash", "abc.stash"}) test_run("mkdir -p '" + conf_dir() + "/" + d + "'", &out);
  Make();
  choice = win(dump(), ID_RESTORE_CHOICE);
  EXPECT_EQ("[\"Jan 01, 1970 (00:00)\",\"Mar 05, 2015 (14:07)\"]", str(choice, "items"));
  EXPECT_EQ(0, num(choice, "selection"));
  EXPECT_EQ(0, num(choice, "visible"));
  test_run("rm -rf '" + conf_dir() + "'/*.stash", &out);

  struct {
    const char *dir, *label;
  } cases[] = {
      {"/a/b/1425564420.stash", "Mar 05, 2015 (14:07)"},
      {"/a/b/1425564420x.stash", "Mar 05, 2015 (14:07)"},
      {"/a/b.c/7", "Jan 01, 1970 (00:00)"},
      {"99999999999999999999999999.stash", "Dec 31, 9999 (23:59)"},
      {"", "Jan 01, 1970 (00:00)"},
  };
  for (auto &c : cases) EXPECT_EQ(c.label, setup_backup_label(c.dir)) << c.dir;
}

// ---- the completion page --------------------------------------------------------

TEST_F(Wizard, CompletionPageStoresTheChoicesOnFinish) {
  struct {
    bool autoupdate, sendlogs;
    const char *logtoserver, *verbose, *autoupgrade;
  } cases[] = {
      {true, true, "1", "2", "1"},
      {false, false, "0", "7", "0"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.logtoserver);
    ModalScript none;
    set_pref("verbose", "7");
    starter->finished = 0;
    Make();
    wiz->ShowPage(page(ID_WZPAGE_COMPLETED));
    ASSERT_TRUE(pump_until([&] { return current() == ID_WZPAGE_COMPLETED; }));
    desk_settle();
    const cJSON *root = dump();
    EXPECT_EQ(0, num(win(root, wxID_CANCEL), "enabled"));
    EXPECT_EQ(0, num(win(root, wxID_BACKWARD), "enabled"));
    EXPECT_EQ(1, num(win(root, wxID_FORWARD), "enabled"));
    if (!c.autoupdate) {
      EXPECT_EQ("OK", testhook_run("wxCheckBox.toggle\n10005"));
    }
    if (!c.sendlogs) {
      EXPECT_EQ("OK", testhook_run("wxCheckBox.toggle\n10047"));
    }
    EXPECT_TRUE(click_until(wxID_FORWARD, [&] { return starter->finished == 1; }));
    wiz = nullptr;
    EXPECT_TRUE(pump_until(no_wizard, 30));
    EXPECT_EQ(c.logtoserver, pref("logtoserver"));
    EXPECT_EQ(c.verbose, pref("verbose"));
    EXPECT_EQ(c.autoupgrade, pref("autoupgrade"));
  }
}

// ---- the account-exists page -----------------------------------------------------

class Reuse : public Wizard {
 protected:
  void SetUp() override {
    Wizard::SetUp();
    std::string out;
    test_run("rm -rf '" + conf_dir() + "'/*.stash '" + conf_dir() + "'/*-defunct-*", &out);
  }
  void TearDown() override {
    std::string out;
    test_run("rm -rf '" + conf_dir() + "'/*-defunct-*", &out);
    Wizard::TearDown();
  }
  // An earlier installation of an emulator account: attached (which leaves
  // a stash of its settings), then detached.
  void previous(const std::string &email) {
    std::string dir = test_tmpdir("sync-" + email);
    wxString error;
    ASSERT_TRUE(OrvaneAPI::Provision(email, "Ann", "Lee", "pw", wxString::FromUTF8(dir.c_str()), "laptop", true, false,
                                     error, nullptr))
        << error;
    OrvaneAPI::DetachDevice();
    set_pref("isready", "0");
  }
  // A set-aside configuration that was in use, with its own sync folder.
  void defunct(const std::string &folder) {
    std::string dir = conf_dir() + "/1.1-defunct-1700000001";
    std::string out;
    ASSERT_EQ(0, test_run("mkdir -p '" + dir + "' && cp '" + std::string(DEFAULT_CFGDB) + "' '" + dir + "/cfg.db'", &out))
        << out;
    ASSERT_EQ(0, test_sql_exec(dir + "/cfg.db", "UPDATE prefs SET val = '" + folder +
                                                   "' WHERE name = 'sharedfolder'; UPDATE prefs SET val = '1' "
                                                   "WHERE name = 'isready'"));
  }
  int commands(const std::string &name) {
    std::string out;
    EXPECT_EQ(200, svc->admin("GET", "/_admin/log?command=" + name, "", &out));
    json_ptr log(cJSON_Parse(out.c_str()), cJSON_Delete);
    return cJSON_GetArraySize(cJSON_GetObjectItem(log.get(), "lines"));
  }
};

TEST_F(Reuse, AConsistentAccountIsRestoredAndCompletes) {
  previous("reuse@example.com");
  ModalScript none;
  int intkeys = commands("getintkey"), refreshes = commands("refresh");
  Make("reuse@example.com");
  const cJSON *root = dump();
  EXPECT_EQ(1, num(win(root, ID_WZPAGE_ACCTEXISTS), "visible"));
  EXPECT_EQ(1, num(win(root, ID_REUSE_ACCT_CHECKBOX), "checked"));
  EXPECT_EQ(0, num(win(root, ID_PANEL1, 0), "visible"));
  EXPECT_EQ(0, num(win(root, ID_PANEL1, 1), "visible"));
  EXPECT_EQ(0, num(win(root, wxID_BACKWARD), "enabled"));
  bool shown = false;
  const cJSON *kid = nullptr;
  cJSON_ArrayForEach(kid, cJSON_GetObjectItem(win(root, ID_WZPAGE_ACCTEXISTS), "kids")) shown |= str(kid, "label") == "reuse@example.com";
  EXPECT_TRUE(shown) << "the account label";
  EXPECT_EQ(1, ::Setup::ACCTEXISTS);
  EXPECT_EQ(ID_WZPAGE_ACCTEXISTS, page(ID_WZPAGE_WELCOME)->GetPrevId());

  click_to(wxID_FORWARD, ID_WZPAGE_COMPLETED);
  EXPECT_GT(commands("getintkey"), intkeys);
  EXPECT_GT(commands("refresh"), refreshes);
  EXPECT_EQ("1", pref("isready"));
  EXPECT_EQ(0, num(win(dump(), wxID_CANCEL), "enabled"));
}

TEST_F(Reuse, AFolderThatDiffersIsShownAndNextLeadsToWelcome) {
  previous("moved@example.com");
  std::string elsewhere = test_tmpdir("moved-folder");
  defunct(elsewhere);
  ModalScript none;
  Make("moved@example.com");
  const cJSON *root = dump();
  EXPECT_EQ(0, num(win(root, ID_REUSE_ACCT_CHECKBOX), "checked"));
  EXPECT_EQ(1, num(win(root, ID_PANEL1, 0), "visible"));
  const cJSON *link = win(root, ID_PANEL1, 1);
  EXPECT_EQ(elsewhere, str(link, "label"));
  EXPECT_EQ(elsewhere, str(link, "url"));
  int refreshes = commands("refresh");
  click_to(wxID_FORWARD, ID_WZPAGE_WELCOME);
  EXPECT_EQ(refreshes, commands("refresh"));
  EXPECT_EQ("0", pref("isready"));
  // Back returns to the account-exists page.
  click_to(wxID_BACKWARD, ID_WZPAGE_ACCTEXISTS);
}

// A consistency check that cannot answer (the set-aside configuration's
// "isready" is no value it can read): the page reads as for a consistent
// folder, and the failure is logged.
TEST_F(Reuse, AFailedCheckShowsThePageAsConsistent) {
  previous("unsure@example.com");
  defunct(test_tmpdir("unsure-folder"));
  std::string db = conf_dir() + "/1.1-defunct-1700000001/cfg.db";
  ASSERT_EQ(0, test_sql_exec(db, "UPDATE prefs SET val = '" + std::string(1001, '1') + "' WHERE name = 'isready'"));
  ModalScript none;
  Make("unsure@example.com");
  const cJSON *root = dump();
  EXPECT_EQ(1, num(win(root, ID_REUSE_ACCT_CHECKBOX), "checked"));
  EXPECT_EQ(0, num(win(root, ID_PANEL1, 0), "visible"));
  EXPECT_TRUE(logged_error("consistency check of the earlier installation's folder failed"));
}

TEST_F(Reuse, ARefusedRestoreKeepsThePage) {
  previous("refused@example.com");
  ASSERT_EQ(200, svc->admin("POST", "/_admin/faults",
                            R"({"rules":[{"host":"*","command":"refresh","action":"api_error","error_code":110,"count":-1}]})"));
  ModalScript script({{"Error", "ok"}});
  Make("refused@example.com");
  ASSERT_TRUE(click_until(wxID_FORWARD, [&] { return script.Questions().size() == 1; }));
  desk_settle();
  EXPECT_EQ("Could not recover this account", script.Field(0, "msg"));
  EXPECT_TRUE(logged_error("Could not recover this account"));
  EXPECT_EQ(ID_WZPAGE_ACCTEXISTS, current());
  EXPECT_EQ("0", pref("isready"));
  // Unticked, Next goes to the welcome page without another call.
  ASSERT_EQ(200, svc->admin("DELETE", "/_admin/faults"));
  EXPECT_EQ("OK", testhook_run("wxCheckBox.toggle\n10039"));
  click_to(wxID_FORWARD, ID_WZPAGE_WELCOME);
  EXPECT_EQ(1u, script.Questions().size());
}

// The restore stream (its controls are hidden; the choice's event selects
// it): without a backup Next keeps the welcome page and says why; with one
// it restores the chosen backup before the completion page.
TEST_F(Reuse, TheRestoreStreamRestoresTheChosenBackupOrStays) {
  {
    ModalScript script({{"Error", "ok"}});
    Make();
    EXPECT_EQ("[]", str(win(dump(), ID_RESTORE_CHOICE), "items"));
    wiz->GetWelcomePage()->ChangeModeToRestore();
    ASSERT_TRUE(click_until(wxID_FORWARD, [&] { return script.Questions().size() == 1; }));
    desk_settle();
    EXPECT_EQ("There is no backup of an earlier installation to restore from.", script.Field(0, "msg"));
    EXPECT_TRUE(logged_error("no backup chosen to restore from"));
    EXPECT_EQ(ID_WZPAGE_WELCOME, current());
    EXPECT_EQ("0", pref("isready"));
  }
  wiz->Destroy();
  wiz = nullptr;
  desk_settle();

  previous("restored@example.com");
  ModalScript none;
  int refreshes = commands("refresh");
  Make();
  const cJSON *choice = win(dump(), ID_RESTORE_CHOICE);
  ASSERT_EQ(1, cJSON_GetArraySize(cJSON_GetObjectItem(choice, "items")));
  EXPECT_EQ("OK", testhook_run("wxChoice.select\n" + std::to_string(ID_RESTORE_CHOICE) + "\n0"));
  EXPECT_TRUE(wiz->GetWelcomePage()->IsRestoreSelected());
  click_to(wxID_FORWARD, ID_WZPAGE_COMPLETED);
  EXPECT_GT(commands("refresh"), refreshes);
  EXPECT_EQ("1", pref("isready"));
}

// ---- the test prefill -----------------------------------------------------------

TEST(Prefill, OnlyWithTheSwitchAndTheFileInTheLogFolder) {
  std::string logdir = test_tmpdir("prefill-logs"), other = test_tmpdir("prefill-other");
  test_write_file(other + "/prefill", "");
  auto clear = [] {
    ::Setup::EMAIL.clear();
    ::Setup::PASSWD1.clear();
    ::Setup::PASSWD2.clear();
    ::Setup::FNAME.clear();
    ::Setup::LNAME.clear();
    ::Setup::CNAME.clear();
    ::Setup::SHAREDIR.clear();
    ::Setup::ACCEPTTOS = false;
  };
  clear();
  EXPECT_FALSE(setup_prefill(true, wxString::FromUTF8(logdir.c_str())));  // no file there
  EXPECT_FALSE(setup_prefill(false, wxString::FromUTF8(other.c_str())));  // no switch
  EXPECT_FALSE(setup_prefill(true, ""));
  EXPECT_TRUE(::Setup::EMAIL.empty() && ::Setup::PASSWD1.empty() && ::Setup::SHAREDIR.empty());
  EXPECT_FALSE(::Setup::ACCEPTTOS);

  ASSERT_TRUE(setup_prefill(true, wxString::FromUTF8(other.c_str())));
  std::string email = std::string(::Setup::EMAIL.utf8_str());
  EXPECT_TRUE(std::regex_match(email, std::regex("^[0-9a-f]{1,6}@example\\.test$"))) << email;
  EXPECT_EQ("Prefill-42", ::Setup::PASSWD1);
  EXPECT_EQ(::Setup::PASSWD1, ::Setup::PASSWD2);
  EXPECT_EQ("Test", ::Setup::FNAME);
  EXPECT_EQ("User", ::Setup::LNAME);
  EXPECT_EQ("Test Co", ::Setup::CNAME);
  EXPECT_EQ(wxGetHomeDir() + "/ZelvoPrefill", ::Setup::SHAREDIR);
  EXPECT_TRUE(::Setup::ACCEPTTOS);
  EXPECT_FALSE(::Setup::COMPDESC.empty());
  clear();
}

}  // namespace
