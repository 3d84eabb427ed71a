// The blocking engine calls behind their progress dialog, on a display (run
// under with-desk) with the real facade against the service emulator: what
// reaches the service, the answers and messages the caller gets, Cancel
// pressed in the dialog, the stage texts, the checks of this computer's
// attachment and the password change's busy window. Also the strength
// rating drawn into real controls.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/base64.h>
#include <wx/evtloop.h>
#include <wx/frame.h>
#include <wx/init.h>
#include <wx/log.h>
#include <wx/progdlg.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <strings.h>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/util_cfgdir.h"
#include "engine_started.h"
#include "facade/guiutil.h"
#include "opt_testutil.h"
#include "test_service.h"
#include "testutil.h"
#include "wizard/orvaneapi.h"
#include "wizard/strength.h"

namespace {

typedef std::unique_ptr<cJSON, decltype(&cJSON_Delete)> json_ptr;
typedef std::chrono::steady_clock steady;

long ms_since(steady::time_point t) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - t).count());
}

// Every window shown on the display, one line each (id, name, geometry).
std::string list_windows() {
  std::string out;
  test_run("for w in $(xdotool search --onlyvisible --name '.*' 2>/dev/null); do "
           "echo \"$w $(xdotool getwindowname $w) $(xdotool getwindowgeometry $w | tr '\\n' ' ')\"; done",
           &out);
  return out;
}

// The windows shown on the display, leaving out those of the desktop itself (seen before any test showed
// one).
std::string visible_windows() {
  static const std::string desktop = list_windows();
  std::string out, all = list_windows(), line;
  for (size_t at = 0; at < all.size();) {
    size_t end = all.find('\n', at);
    line = all.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? all.size() : end + 1;
    if (!line.empty() && desktop.find(line) == std::string::npos) out += line + "\n";
  }
  return out;
}
// The toolkit with its GUI part on with-desk's display, the emulator and the
// engine on it: started once for the program.
class DeskEnv : public ::testing::Environment {
 public:
  static inline TestService *SVC = nullptr;
  static inline bool started = false;
  void SetUp() override {
    static int argc = 1;
    static char name[] = "orvaneapi_desk_test";
    static char *argv[] = {name, nullptr};
    wxApp::SetInstance(new wxApp);
    ASSERT_TRUE(wxEntryStart(argc, argv)) << "no display: run under tests/gui/with-desk";
    started = true;
    ASSERT_TRUE(wxTheApp->CallOnInit());
    visible_windows();  // what the desktop shows by itself
    SVC = new TestService();
    ASSERT_TRUE(SVC->ok()) << SVC->error();
    SVC->export_env();
    ASSERT_EQ(0, test_engine_start()) << "engine start-up failed";
  }
  void TearDown() override {
    delete SVC;
    if (!started) return;
    wxTheApp->OnExit();
    wxEntryCleanup();
  }
};
::testing::Environment *const DESK_ENV = ::testing::AddGlobalTestEnvironment(new DeskEnv);

// The toolkit's log messages of a test, in order.
class CaptureLog : public wxLog {
 public:
  std::vector<std::pair<wxLogLevel, wxString>> seen;

 protected:
  void DoLogRecord(wxLogLevel level, const wxString &msg, const wxLogRecordInfo &) override {
    seen.emplace_back(level, msg);
  }
};

class Blocking : public ::testing::Test {
 protected:
  TestService *svc = DeskEnv::SVC;
  CaptureLog *capture = new CaptureLog;
  wxLog *before = nullptr;

  void SetUp() override {
    ASSERT_NE(nullptr, svc);
    ASSERT_TRUE(svc->ok());
    ASSERT_EQ(200, svc->admin("DELETE", "/_admin/faults"));
    before = wxLog::SetActiveTarget(capture);
  }
  void TearDown() override {
    wxLog::SetActiveTarget(before);
    delete capture;
  }

  json_ptr admin(const std::string &method, const std::string &path, const std::string &body = "") {
    std::string out;
    EXPECT_EQ(200, svc->admin(method, path, body, &out)) << path << " " << out;
    return json_ptr(cJSON_Parse(out.c_str()), cJSON_Delete);
  }
  void fault(const std::string &rule) {
    ASSERT_EQ(200, svc->admin("POST", "/_admin/faults", R"({"rules":[)" + rule + "]}"));
  }
  void account(const std::string &email, const std::string &password) {
    json_ptr a = admin("POST", "/_admin/fixture/account", R"({"email":")" + email + R"(","password":")" + password + "\"}");
    ASSERT_NE(nullptr, a);
  }
  // The address of every emailexists request logged, decoded.
  std::vector<std::string> emails_asked() {
    std::vector<std::string> out;
    json_ptr log = admin("GET", "/_admin/log?command=emailexists");
    const cJSON *line = nullptr;
    cJSON_ArrayForEach(line, cJSON_GetObjectItem(log.get(), "lines")) {
      const cJSON *b64 = cJSON_GetObjectItem(cJSON_GetObjectItem(line, "body"), "email_b64");
      if (!cJSON_IsString(b64)) continue;
      wxMemoryBuffer raw = wxBase64Decode(b64->valuestring);
      out.emplace_back(static_cast<const char *>(raw.GetData()), raw.GetDataLen());
    }
    return out;
  }
  // Lets the toolkit hand what it has done to the display.
  static void settle() {
    wxEventLoopGuarantor loop;
    if (wxEventLoopBase *active = wxEventLoopBase::GetActive()) active->YieldFor(wxEVT_CATEGORY_UI);
  }
  static std::string cfgdb() { return DEFAULT_CFGDB; }
  static std::string pref(const char *name) {
    return test_sql_text(cfgdb(), std::string("SELECT val FROM prefs WHERE name = '") + name + "'");
  }
  bool logged_error(const wxString &text) const {
    for (auto &m : capture->seen)
      if (m.first == wxLOG_Error && m.second == text) return true;
    return false;
  }
  // Attaches this computer to a new account.
  void attach_new(const wxString &email, const wxString &password) {
    OrvaneAPI::DetachDevice();
    wxString error = "unset";
    std::string dir = test_tmpdir("sync-" + std::string(email.utf8_str()));
    ASSERT_TRUE(OrvaneAPI::Provision(email, "Ann", "Lee", password, wxString::FromUTF8(dir.c_str()), "laptop", true,
                                     false, error, nullptr))
        << error;
    EXPECT_EQ("", error);
  }
};

TEST_F(Blocking, EmailExistsAsksInSmallLettersAndAnswersByTheAccount) {
  account("foo@example.com", "pw");
  struct {
    const char *what;
    wxString typed;
    const char *sent;
    bool answer;
  } cases[] = {
      {"capitals", "Foo@Example.COM", "foo@example.com", true},
      {"no such account", "nobody@example.com", "nobody@example.com", false},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    bool answer = !c.answer;
    wxString error = "untouched";
    ASSERT_TRUE(OrvaneAPI::EmailExists(c.typed, answer, error, nullptr)) << error;
    EXPECT_EQ(c.answer, answer);
    EXPECT_EQ("untouched", error);
    std::vector<std::string> asked = emails_asked();
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(c.sent, asked.back());
  }
  // A refusal: false, the service's text, the answer as the caller had it.
  fault(R"({"command":"emailexists","action":"api_error","error_code":100,"count":-1,)"
        R"("errors":[{"error_msg":"Malformed","error_long_msg":"The request was malformed.","error_display":1}]})");
  for (bool answer : {false, true}) {
    bool got = answer;
    wxString error;
    EXPECT_FALSE(OrvaneAPI::EmailExists("foo@example.com", got, error, nullptr));
    EXPECT_EQ(answer, got);
    EXPECT_EQ("The request was malformed.", error);
  }
}

// Every API listener down, as when the service is gone: the call fails with
// the network message, and works again once they are back.
TEST_F(Blocking, TestLoginGivesTheVerdictOrTheNetworkMessage) {
  account("login@example.com", "right one");
  struct {
    wxString password;
    bool verdict;
  } cases[] = {{"wrong one", false}, {"right one", true}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.password);
    bool verdict = !c.verdict;
    wxString error;
    ASSERT_TRUE(OrvaneAPI::TestLogin("Login@Example.com", c.password, verdict, error, nullptr)) << error;
    EXPECT_EQ(c.verdict, verdict);
  }
  // The address went out in small letters (the service would take it either
  // way; the wizard sends it as it stores it).
  json_ptr log = admin("GET", "/_admin/log?command=getuserkeys");
  const cJSON *line = nullptr;
  int logins = 0;
  cJSON_ArrayForEach(line, cJSON_GetObjectItem(log.get(), "lines")) {
    const cJSON *user = cJSON_GetObjectItem(cJSON_GetObjectItem(line, "body"), "username");
    if (!cJSON_IsString(user) || strcasecmp(user->valuestring, "login@example.com") != 0) continue;
    EXPECT_STREQ("login@example.com", user->valuestring);
    logins++;
  }
  EXPECT_EQ(2, logins);
  json_ptr ready = admin("GET", "/_admin/ready");
  std::vector<std::string> labels;
  const cJSON *l = nullptr;
  cJSON_ArrayForEach(l, cJSON_GetObjectItem(ready.get(), "hosts")) {
    if (strcmp(l->string, "admin") != 0) labels.push_back(l->string);
  }
  ASSERT_FALSE(labels.empty());
  for (auto &label : labels) admin("POST", "/_admin/hosts/" + label, R"({"up":false})");
  bool verdict = true;
  wxString error;
  EXPECT_FALSE(OrvaneAPI::TestLogin("login@example.com", "right one", verdict, error, nullptr));
  EXPECT_EQ("Network Connection Failed.", error);
  EXPECT_TRUE(verdict) << "a failure leaves the verdict";
  for (auto &label : labels) admin("POST", "/_admin/hosts/" + label, R"({"up":true})");
  ASSERT_TRUE(OrvaneAPI::TestLogin("login@example.com", "right one", verdict, error, nullptr)) << error;
}

TEST_F(Blocking, ProvisionGivesAnEmptyTextOrTheServicesOwn) {
  attach_new("New.Account@Example.com", "first secret");
  EXPECT_FALSE(OrvaneAPI::CanProvision());
  bool exists = false;
  wxString error;
  ASSERT_TRUE(OrvaneAPI::EmailExists("new.account@example.com", exists, error, nullptr));
  EXPECT_TRUE(exists) << "the account was made under the small-letter address";

  OrvaneAPI::DetachDevice();
  fault(R"({"command":"provision2","action":"body","json":{"success":0,"errors":[{"error_msg":"X"}]}})");
  std::string dir = test_tmpdir("sync-refused");
  error = "unset";
  EXPECT_FALSE(OrvaneAPI::Provision("other@example.com", "", "", "pw", wxString::FromUTF8(dir.c_str()), "laptop", true,
                                    false, error, nullptr));
  EXPECT_EQ("X", error);
  EXPECT_TRUE(OrvaneAPI::CanProvision());
}

// A provisioning leaves a stash of its settings behind, which a restore
// brings back; one the service cannot confirm is a failure.
TEST_F(Blocking, RestoreSucceedsOrFailsAsTheEngineDoes) {
  attach_new("restore@example.com", "pw");
  OrvaneAPI::DetachDevice();
  fault(R"({"host":"*","command":"getintkey","action":"api_error","error_code":110,"count":-1})");
  EXPECT_FALSE(OrvaneAPI::Restore("", nullptr));
  ASSERT_EQ(200, svc->admin("DELETE", "/_admin/faults"));
  EXPECT_TRUE(OrvaneAPI::Restore("", nullptr));
  EXPECT_TRUE(capture->seen.empty());
}

// Escape in the dialog while the service takes its time: the call ends soon
// after, as a failed request, and the answer stays the caller's.
TEST_F(Blocking, EscapeInTheDialogCancelsTheRequest) {
  account("slow@example.com", "pw");
  fault(R"({"command":"emailexists","delay_s":10})");
  std::atomic<long> pressed_ms{-1};
  steady::time_point t0 = steady::now();
  std::string xdo;
  std::thread presser([&] {
    std::string wid;
    if (test_run("timeout 30 xdotool search --sync --onlyvisible --name '^Contacting Server$' | head -n 1", &wid) != 0)
      return;
    while (!wid.empty() && (wid.back() == '\n' || wid.back() == ' ')) wid.pop_back();
    if (wid.empty()) return;
    pressed_ms = ms_since(t0);
    test_run("timeout 10 xdotool windowfocus --sync " + wid + " key --clearmodifiers Escape 2>&1", &xdo);
  });
  bool answer = true;
  wxString error;
  bool ok = OrvaneAPI::EmailExists("slow@example.com", answer, error, nullptr);
  long returned_ms = ms_since(t0);
  presser.join();
  ASSERT_GE(pressed_ms.load(), 0) << "the dialog never showed";
  EXPECT_FALSE(ok);
  EXPECT_EQ("Network Connection Failed.", error);
  EXPECT_TRUE(answer);
  EXPECT_LT(returned_ms - pressed_ms, 3000) << xdo;
}

TEST_F(Blocking, StagesSetTheMessageAndCancelStopsTheEngine) {
  wxProgressDialog dlg("Contacting Server", "Checking", 100, nullptr, wxPD_CAN_ABORT | wxPD_APP_MODAL | wxPD_AUTO_HIDE);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct {
    const char *what;
    double a, b, stage;
    const char *message;  // afterwards
  } cases[] = {
      {"key generation", -1, -1, 0, "Generating secure encryption keys."},
      {"a transfer's progress", -1, 0, 0, "Generating secure encryption keys."},
      {"device registration", -1, -1, 2, "Registering new device."},
      {"heartbeat", 0, 0, 0, "Registering new device."},
      {"stage past the table", -1, -1, 7, "Registering new device."},
      {"negative stage", -1, -1, -1, "Registering new device."},
      {"stage not a number", -1, -1, nan, "Registering new device."},
      {"huge stage", -1, -1, 1e300, "Registering new device."},
      {"the unused stage", -1, -1, 1, "Retrieving user infomation."},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(0, progress_callback(&dlg, c.a, c.b, c.stage, 0));
    EXPECT_EQ(c.message, dlg.GetMessage());
  }
  wxCommandEvent cancel(wxEVT_BUTTON, wxID_CANCEL);
  dlg.GetEventHandler()->ProcessEvent(cancel);
  EXPECT_EQ(1, progress_callback(&dlg, 0, 0, 0, 0));
  EXPECT_EQ(1, progress_callback(&dlg, -1, -1, 0, 0));
  EXPECT_EQ(0, progress_callback(nullptr, -1, -1, 0, 0));
}

TEST_F(Blocking, CanProvisionByTheStoredFlagAndLogsWhenItCannotTell) {
  ASSERT_EQ(0, test_sql_exec(cfgdb(), "UPDATE prefs SET val = '0' WHERE name = 'isready'"));
  EXPECT_TRUE(OrvaneAPI::CanProvision());
  ASSERT_EQ(0, test_sql_exec(cfgdb(), "UPDATE prefs SET val = '1' WHERE name = 'isready'"));
  EXPECT_FALSE(OrvaneAPI::CanProvision());
  EXPECT_TRUE(capture->seen.empty());
  // The settings cannot be read.
  ASSERT_EQ(0, test_sql_exec(cfgdb(), "ALTER TABLE prefs RENAME TO prefs_away"));
  bool can = OrvaneAPI::CanProvision();
  OrvaneAPI::DetachDevice();
  ASSERT_EQ(0, test_sql_exec(cfgdb(), "ALTER TABLE prefs_away RENAME TO prefs"));
  EXPECT_FALSE(can);
  EXPECT_TRUE(logged_error("Cannot determine whether device has been provisioned."));
  EXPECT_TRUE(logged_error("Failed to detach this device."));
  EXPECT_EQ("1", pref("isready"));
}

TEST_F(Blocking, DetachDeviceLeavesNotReadyAndAStampAhead) {
  ASSERT_EQ(0, test_sql_exec(cfgdb(), "UPDATE prefs SET val = '1' WHERE name = 'isready'"));
  long stored = atol(pref("updatetime").c_str());
  long before = static_cast<long>(time(nullptr));
  OrvaneAPI::DetachDevice();
  long after = static_cast<long>(time(nullptr));
  EXPECT_EQ("0", pref("isready"));
  // Five seconds ahead, and past the stamp an earlier change stored.
  long stamp = atol(pref("updatetime").c_str());
  EXPECT_GE(stamp, before + 5 - 2);
  EXPECT_GT(stamp, stored);
  EXPECT_LE(stamp, std::max(after + 5, stored + 1) + 2);
  EXPECT_TRUE(OrvaneAPI::CanProvision());
  EXPECT_TRUE(capture->seen.empty());
}

// The busy window shows for the whole call, at least 500 ms, and goes with
// it; the new password is the one the service takes afterwards.
TEST_F(Blocking, SetPasswdShowsItsBusyWindowAndChangesThePassword) {
  attach_new("chpass@example.com", "old secret");
  // The provisioning's dialog gone from the screen first.
  ASSERT_TRUE(test_wait_for(
      [] {
        settle();
        return visible_windows().empty();
      },
      30))
      << visible_windows();
  std::atomic<long> seen_ms{-1};
  std::atomic<bool> done{false};
  steady::time_point t0 = steady::now();
  std::thread watcher([&] {
    while (!done) {
      // The time the look began: on a busy machine the look itself may
      // end after the call has.
      long at = ms_since(t0);
      if (!visible_windows().empty()) {
        seen_ms = at;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  wxString error = "unset";
  bool ok = OrvaneAPI::SetPasswd("new secret", error, "Changing the password...", nullptr);
  long took = ms_since(t0);
  done = true;
  watcher.join();
  EXPECT_TRUE(ok) << error;
  EXPECT_EQ("", error);
  EXPECT_GE(took, 500);
  ASSERT_GE(seen_ms.load(), 0) << "no busy window seen";
  EXPECT_LT(seen_ms.load(), took);
  EXPECT_TRUE(test_wait_for(
      [] {
        settle();
        return visible_windows().empty();
      },
      30))
      << "the busy window stayed: " << visible_windows();

  bool verdict = false;
  ASSERT_TRUE(OrvaneAPI::TestLogin("chpass@example.com", "new secret", verdict, error, nullptr)) << error;
  EXPECT_TRUE(verdict);
  // Without a busy message: no window and no wait needed.
  error = "unset";
  EXPECT_TRUE(OrvaneAPI::SetPasswd("newer secret", error, "", nullptr)) << error;
  EXPECT_EQ("", error);
}

// The rating drawn into a page's two controls.
TEST(StrengthControls, ColourAndBarFollowTheRating) {
  wxFrame *frame = new wxFrame(nullptr, wxID_ANY, "strength");
  wxStaticText *text = new wxStaticText(frame, wxID_ANY, "Too short (min. 8)");
  wxStaticBitmap *bar = new wxStaticBitmap(frame, wxID_ANY, wxBitmap(wxImage(120, 6)));
  const wxColour blue(0, 0, 255);
  text->SetForegroundColour(blue);
  struct {
    const char *what;
    wxString passwd;
    bool sliver;
    const char *label;
    wxColour colour;  // afterwards
    int barwidth;     // 0: no bitmap
  } cases[] = {
      {"empty, Account page", "", false, "", blue, 0},
      {"empty, wizard", "", true, "", blue, 120},
      {"weak", "abcdefgh", false, "Weak", wxColour(0x42, 0xBD, 0x00), 120},
      {"empty again: the colour stays", "", false, "", wxColour(0x42, 0xBD, 0x00), 0},
      {"too long", wxString('a', 101), true, "Too long (max. 100)", wxColour(0x42, 0xBD, 0x00), 120},
      {"one character", "a", false, "Too short (min. 8)", wxColour(0xF0, 0x0F, 0x00), 120},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    ShowPasswdStrength(c.passwd, text, bar, c.sliver);
    EXPECT_EQ(c.label, text->GetLabel());
    EXPECT_EQ(c.colour, text->GetForegroundColour());
    wxBitmap shown = bar->GetBitmap();
    EXPECT_EQ(c.barwidth != 0, shown.IsOk());
    if (c.barwidth) {
      EXPECT_EQ(wxSize(c.barwidth, 4), shown.GetSize());
    }
  }
  frame->Destroy();
}

}  // namespace
