// The proxy settings dialog on a display (run under with-desk), with the
// real facade against the service emulator and its CONNECT proxy: what the
// dialog shows of the stored settings, which controls a type choice turns
// on, the checks before a test, a test that passes (stored, the stand-in
// worker restarted) or fails (nothing stored), the proxy's password, the
// certificate question, the busy window, and the tick on the screen.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <wx/app.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/evtloop.h>
#include <wx/frame.h>
#include <wx/init.h>
#include <wx/log.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/opt_record.h"
#include "common/testhook.h"
#include "config/util_cfgdir.h"
#include "engine_started.h"
#include "facade/guiutil.h"
#include "modal_script.h"
#include "opt_testutil.h"
#include "test_service.h"
#include "testlog.h"
#include "testutil.h"
#include "wizard/proxysettings.h"

extern char **environ;

namespace {

typedef std::unique_ptr<cJSON, decltype(&cJSON_Delete)> json_ptr;
typedef std::chrono::steady_clock steady;

const char *const CERT_TITLE = "Third-party SSL certificate detected";
const char *const FAILED = "Cannot connect using these settings.";
const char *const SAVED = "Successfully saved proxy settings.";
const char *const BUSY_TEXT = "Verifying settings ...";

// The toolkit with its GUI part, the emulator with its CONNECT proxy and
// the engine: started once for the program.
class DeskEnv : public ::testing::Environment {
 public:
  static inline TestService *SVC = nullptr;
  static inline bool started = false;
  void SetUp() override {
    static int argc = 1;
    static char name[] = "proxysettings_desk_test";
    static char *argv[] = {name, nullptr};
    // Only the dialog's own proxy may be used.
    for (const char *v : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
      unsetenv(v);
    wxApp::SetInstance(new wxApp);
    ASSERT_TRUE(wxEntryStart(argc, argv)) << "no display: run under tests/gui/with-desk";
    started = true;
    ASSERT_TRUE(wxTheApp->CallOnInit());
    TestServiceOptions options;
    options.args = {"--proxy"};
    SVC = new TestService(options);
    ASSERT_TRUE(SVC->ok()) << SVC->error();
    SVC->export_env();
    ASSERT_EQ(0, test_engine_start()) << "engine start-up failed";
    snprintf(DEFAULT_CAINFO, sizeof DEFAULT_CAINFO, "%s", SVC->ca().c_str());
    testhook_register_table("ProxySettings", MAP_proxysettings);
  }
  void TearDown() override {
    delete SVC;
    if (!started) return;
    wxTheApp->OnExit();
    wxEntryCleanup();
  }
};
::testing::Environment *const DESK_ENV = ::testing::AddGlobalTestEnvironment(new DeskEnv);

// The worker as the dialog sees it through the tray icon: a process of its
// own (a sleep), killed and started again as the tray icon would, with the
// moments of both.
struct StandInWorker {
  pid_t pid = 0;
  std::vector<pid_t> killed, spawned;
  steady::time_point killed_at, spawned_at;

  void Start() {
    char sleep_path[] = "/bin/sleep", seconds[] = "300";
    char *argv[] = {sleep_path, seconds, nullptr};
    pid_t p = 0;
    if (posix_spawn(&p, sleep_path, nullptr, nullptr, argv, environ) == 0) pid = p;
  }
  void Stop() {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = 0;
  }
  ~StandInWorker() { Stop(); }

  static StandInWorker *of(OrvaneTaskBarIcon *icon) { return reinterpret_cast<StandInWorker *>(icon); }
  OrvaneTaskBarIcon *icon() { return reinterpret_cast<OrvaneTaskBarIcon *>(this); }

  static bool Running(OrvaneTaskBarIcon *icon) {
    StandInWorker *w = of(icon);
    return w->pid > 0 && kill(w->pid, 0) == 0;
  }
  static void Kill(OrvaneTaskBarIcon *icon) {
    StandInWorker *w = of(icon);
    w->killed.push_back(w->pid);
    w->Stop();
    w->killed_at = steady::now();
  }
  static void Spawn(OrvaneTaskBarIcon *icon) {
    StandInWorker *w = of(icon);
    w->spawned_at = steady::now();
    w->Start();
    w->spawned.push_back(w->pid);
  }
};

// The control panel as the dialog sees it: a window whose certificate box
// the dialog sets.
struct StandInPanel {
  static inline wxWindow *panel = nullptr;
  static inline std::vector<bool> set;
  static bool SetBox(wxWindow *parent, bool allow) {
    if (!panel || parent != panel) return false;
    set.push_back(allow);
    guiutil_set_ignore_ssl_check(allow ? "1" : "0");
    return true;
  }
};

// One network test the dialog ran: the certificate switch it passed, the
// result, and whether the busy window with its text was up meanwhile.
struct NetTestCall {
  int ignorecert;
  int rc;
  bool busy_shown;
};

// Whether a shown top-level window holds a label with this text.
bool shown_label(wxWindow *w, const wxString &text) {
  if (!w->IsShown()) return false;
  if (wxStaticText *t = dynamic_cast<wxStaticText *>(w))
    if (t->GetLabel() == text) return true;
  for (wxWindow *c : w->GetChildren())
    if (shown_label(c, text)) return true;
  return false;
}

class Proxy : public ::testing::Test {
 protected:
  TestService *svc = DeskEnv::SVC;
  static inline std::vector<NetTestCall> calls;
  // Run before the real test of a call (by its index), e.g. to move the
  // task host.
  static inline std::function<void(size_t)> before_call;
  ProxySettings *dlg = nullptr;
  wxFrame *parent = nullptr;

  static int Watched(const char *type, const char *host, const char *port, const char *user, const char *pass,
                     int ignorecert) {
    bool busy = false;
    for (wxWindow *w : wxTopLevelWindows) busy = busy || shown_label(w, BUSY_TEXT);
    if (before_call) before_call(calls.size());
    int rc = guiutil_test_network(type, host, port, user, pass, nullptr, 0, 1, nullptr, nullptr, ignorecert);
    calls.push_back({ignorecert, rc, busy});
    return rc;
  }

  void SetUp() override {
    ASSERT_NE(nullptr, svc);
    ASSERT_TRUE(svc->ok());
    ASSERT_EQ(200, svc->admin("DELETE", "/_admin/faults"));
    knob_proxy_auth(nullptr);
    calls.clear();
    before_call = nullptr;
    PROXYSETTINGS_NETTEST = Watched;
    PROXYSETTINGS_HOST = {StandInWorker::Running, StandInWorker::Kill, StandInWorker::Spawn, StandInPanel::SetBox};
    StandInPanel::panel = nullptr;
    StandInPanel::set.clear();
    task_host("api1");
    ASSERT_EQ(0, guiutil_set_proxy_info("", "", "", "", ""));
    guiutil_set_ignore_ssl_check("0");
  }
  void TearDown() override {
    if (dlg) dlg->Destroy();
    if (parent) parent->Destroy();
    settle();
    task_host("api1");
    PROXYSETTINGS_HOST = {nullptr, nullptr, nullptr, nullptr};
    before_call = nullptr;
  }

  // ---- the emulator ----

  void knob_proxy_auth(const char *userpass) {
    std::string v = userpass ? std::string("\"") + userpass + "\"" : "null";
    ASSERT_EQ(200, svc->admin("POST", "/_admin/knobs", "{\"proxy_auth\":" + v + "}"));
  }
  // The task base on one listener (the engine's options and any program
  // they are reloaded for).
  void task_host(const char *label) {
    std::string url = "https://127.0.0.1:" + std::to_string(svc->port(label)) + "/api.php?command=";
    setenv("OVERRIDE_taskbaseurl", url.c_str(), 1);
    snprintf(G->defaults->taskbaseurl, sizeof G->defaults->taskbaseurl, "%s", url.c_str());
  }
  // The request log's lines after seq (the proxy's CONNECT lines have the
  // host "proxy").
  json_ptr log_since(long seq, const char *host = nullptr) {
    std::string out, path = "/_admin/log?since=" + std::to_string(seq);
    if (host) path += std::string("&host=") + host;
    EXPECT_EQ(200, svc->admin("GET", path, "", &out)) << out;
    return json_ptr(cJSON_Parse(out.c_str()), cJSON_Delete);
  }
  long last_seq() {
    json_ptr log = log_since(0);
    long seq = 0;
    const cJSON *line = nullptr;
    cJSON_ArrayForEach(line, cJSON_GetObjectItem(log.get(), "lines")) {
      const cJSON *s = cJSON_GetObjectItem(line, "seq");
      if (cJSON_IsNumber(s)) seq = std::max(seq, static_cast<long>(s->valuedouble));
    }
    return seq;
  }
  int lines_since(long seq, const char *host = nullptr) {
    json_ptr log = log_since(seq, host);
    return cJSON_GetArraySize(cJSON_GetObjectItem(log.get(), "lines"));
  }

  // ---- the stored settings ----

  static std::string pref(const char *name) {
    return test_sql_text(DEFAULT_CFGDB, std::string("SELECT val FROM prefs WHERE name = '") + name + "'");
  }
  static std::vector<std::string> stored() {
    std::vector<std::string> out;
    for (const char *n : {"proxytype", "proxyhost", "proxyport", "proxyuser", "proxypass"}) out.push_back(pref(n));
    return out;
  }

  // ---- the dialog ----

  static void settle() {
    wxEventLoopGuarantor loop;
    for (int i = 0; i < 3; i++) {
      if (wxEventLoopBase *active = wxEventLoopBase::GetActive()) active->YieldFor(wxEVT_CATEGORY_ALL);
      wxTheApp->ProcessIdle();
    }
  }
  ProxySettings *open(wxWindow *p = nullptr, OrvaneTaskBarIcon *icon = nullptr) {
    dlg = new ProxySettings(p, icon);
    dlg->Show();
    settle();
    return dlg;
  }
  template <class T>
  T *ctl(int id) {
    T *w = dynamic_cast<T *>(dlg->FindWindow(id));
    EXPECT_NE(nullptr, w) << "no control " << id;
    return w;
  }
  wxChoice *choice() { return ctl<wxChoice>(ProxySettings::ID_PROXY_TYPE_CHOICE); }
  wxCheckBox *box() { return ctl<wxCheckBox>(ProxySettings::ID_PROXY_PASSWORD_CHECKBOX); }
  wxButton *apply_button() { return ctl<wxButton>(ProxySettings::ID_PROXY_APPLY_BUTTON); }
  wxStaticText *status() {
    for (wxWindow *w : box_children())
      if (wxStaticText *t = dynamic_cast<wxStaticText *>(w))
        if (t->GetLabel() == FAILED || t->GetLabel() == SAVED || t->GetLabel().empty()) return t;
    return nullptr;
  }
  wxWindowList box_children() { return choice()->GetParent()->GetChildren(); }
  // The two status images: the red cross first.
  std::vector<wxStaticBitmap *> marks() {
    std::vector<wxStaticBitmap *> out;
    for (wxWindow *w : box_children())
      if (wxStaticBitmap *b = dynamic_cast<wxStaticBitmap *>(w)) out.push_back(b);
    return out;
  }
  // What the status line shows: "cross" or "tick" (or "" for neither),
  // and the text.
  std::string status_line() {
    std::vector<wxStaticBitmap *> m = marks();
    std::string mark = m.size() == 2 ? (m[0]->IsShown() ? "cross" : "") + std::string(m[1]->IsShown() ? "tick" : "")
                                     : "?";
    wxStaticText *t = status();
    return mark + "|" + (t ? std::string(t->GetLabel().utf8_str()) : "?");
  }

  // A user's choice of a type entry.
  void choose(int index) {
    wxChoice *c = choice();
    ASSERT_TRUE(c->IsEnabled());
    c->SetSelection(index);
    wxCommandEvent ev(wxEVT_CHOICE, c->GetId());
    ev.SetEventObject(c);
    ev.SetInt(index);
    ev.SetString(c->GetString(static_cast<unsigned>(index)));
    c->ProcessWindowEvent(ev);
    settle();
  }
  // Typing into a field: one text event, through the test hook's type
  // command (which finds the id in the newest window first); an empty text
  // is no argument of the hook's, so it is set as the hook would.
  void type(int id, const std::string &text) {
    if (text.empty()) {
      ctl<wxTextCtrl>(id)->SetValue("");
    } else {
      ASSERT_EQ("OK", testhook_run("wxTextCtrl.type\n" + std::to_string(id) + "\n" + text));
    }
    settle();
    EXPECT_EQ(text, std::string(ctl<wxTextCtrl>(id)->GetValue().utf8_str()));
  }
  void click_box() {
    wxCheckBox *b = box();
    ASSERT_TRUE(b->IsEnabled());
    b->SetValue(!b->GetValue());
    wxCommandEvent ev(wxEVT_CHECKBOX, b->GetId());
    ev.SetEventObject(b);
    ev.SetInt(b->GetValue() ? 1 : 0);
    b->ProcessWindowEvent(ev);
    settle();
  }
  void click(int id) {
    wxButton *b = ctl<wxButton>(id);
    ASSERT_TRUE(b->IsEnabled()) << "button " << id << " is disabled";
    wxCommandEvent ev(wxEVT_BUTTON, id);
    ev.SetEventObject(b);
    b->ProcessWindowEvent(ev);
    settle();
  }
  void apply() { click(ProxySettings::ID_PROXY_APPLY_BUTTON); }
  // The manual proxy through the emulator's CONNECT proxy.
  void enter_emulator_proxy() {
    choose(ProxySettings::TYPE_HTTP);
    type(ProxySettings::ID_PROXY_SERVER_TEXTCTRL, "127.0.0.1");
    type(ProxySettings::ID_PROXY_PORT_TEXTCTRL, std::to_string(svc->port("proxy")));
  }
  // The enabled state of the nine editable controls, in the dialog's order.
  std::vector<bool> editable_enabled() {
    std::vector<bool> out = {find_label("Server:")->IsEnabled(),
                             ctl<wxTextCtrl>(ProxySettings::ID_PROXY_SERVER_TEXTCTRL)->IsEnabled(),
                             find_label(":")->IsEnabled(),
                             ctl<wxTextCtrl>(ProxySettings::ID_PROXY_PORT_TEXTCTRL)->IsEnabled(), box()->IsEnabled()};
    for (bool b : credentials_enabled()) out.push_back(b);
    return out;
  }
  std::vector<bool> credentials_enabled() {
    return {find_label("Username:")->IsEnabled(), ctl<wxTextCtrl>(ProxySettings::ID_PROXY_USER_TEXTCTRL)->IsEnabled(),
            find_label("Password:")->IsEnabled(), ctl<wxTextCtrl>(ProxySettings::ID_PROXY_PASS_TEXTCTRL)->IsEnabled()};
  }
  wxWindow *find_label(const char *label) {
    for (wxWindow *w : box_children())
      if (dynamic_cast<wxStaticText *>(w) && w->GetLabel() == label) return w;
    ADD_FAILURE() << "no label " << label;
    return dlg;
  }
};

const std::vector<bool> ALL_ON(9, true), ALL_OFF(9, false);

// The dialog's window tree through the test hook: its class, the names of
// its ids, the type entries, the panel's width, and Apply as the default
// button.
TEST_F(Proxy, HookNamesTheDialogAndItsControls) {
  open();
  std::string dump = testhook_run("dumpall");
  json_ptr root(cJSON_Parse(dump.c_str()), cJSON_Delete);
  ASSERT_NE(nullptr, root) << dump;
  const cJSON *found = nullptr, *w = nullptr;
  cJSON_ArrayForEach(w, cJSON_GetObjectItem(root.get(), "windows")) {
    if (std::string(cJSON_GetStringValue(cJSON_GetObjectItem(w, "class"))) == "ProxySettings") found = w;
  }
  ASSERT_NE(nullptr, found) << dump;
  EXPECT_STREQ("ID_PROXYSETTINGS", cJSON_GetStringValue(cJSON_GetObjectItem(found, "name")));
  EXPECT_STREQ("Proxy Settings", cJSON_GetStringValue(cJSON_GetObjectItem(found, "label")));
  for (const char *name : {"ID_PANEL_PROXY", "ID_PROXY_TYPE_CHOICE", "ID_PROXY_SERVER_TEXTCTRL",
                           "ID_PROXY_PORT_TEXTCTRL", "ID_PROXY_PASSWORD_CHECKBOX", "ID_PROXY_USER_TEXTCTRL",
                           "ID_PROXY_PASS_TEXTCTRL", "ID_PROXY_CLOSE_BUTTON", "ID_PROXY_APPLY_BUTTON"}) {
    EXPECT_NE(std::string::npos, dump.find(std::string("\"name\":\"") + name + "\"")) << name;
  }
  EXPECT_NE(std::string::npos, dump.find(R"("items":["None","Automatic","http","socks4","socks5"])")) << dump;
  EXPECT_GE(dlg->FindWindow(ProxySettings::ID_PANEL_PROXY)->GetSize().GetWidth(), 370);
  EXPECT_EQ(apply_button(), dlg->GetDefaultItem());
  EXPECT_EQ("|", status_line()) << "no status at the start";
}

// What the dialog shows of the stored settings.
TEST_F(Proxy, ResetShowsTheStoredSettings) {
  struct {
    const char *what;
    const char *type, *host, *port, *user, *pass;
    int selection;
    bool box;
    std::vector<bool> editable;
  } cases[] = {
      {"capitals", "HTTP", "proxy.example", "3128", "", "", 2, false,
       {true, true, true, true, true, false, false, false, false}},
      {"socks5 with a user", "socks5", "h", "1080", "ann", "", 4, true, ALL_ON},
      {"a password alone", "socks4", "h", "", "", "pw", 3, true, ALL_ON},
      {"an unknown type", "ftp", "h", "21", "", "", 0, false, ALL_OFF},
      {"automatic", "auto", "", "", "", "", 1, false, ALL_OFF},
      {"none", "", "", "", "", "", 0, false, ALL_OFF},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(0, guiutil_set_proxy_info(c.type, c.host, c.port, c.user, c.pass));
    open();
    EXPECT_EQ(c.selection, choice()->GetSelection());
    EXPECT_EQ(c.box, box()->GetValue());
    EXPECT_EQ(c.editable, editable_enabled());
    EXPECT_EQ(c.host, ctl<wxTextCtrl>(ProxySettings::ID_PROXY_SERVER_TEXTCTRL)->GetValue());
    EXPECT_EQ(c.port, ctl<wxTextCtrl>(ProxySettings::ID_PROXY_PORT_TEXTCTRL)->GetValue());
    EXPECT_EQ(c.user, ctl<wxTextCtrl>(ProxySettings::ID_PROXY_USER_TEXTCTRL)->GetValue());
    EXPECT_EQ(c.pass, ctl<wxTextCtrl>(ProxySettings::ID_PROXY_PASS_TEXTCTRL)->GetValue());
    EXPECT_FALSE(apply_button()->IsEnabled()) << "nothing changed yet";
    dlg->Destroy();
    dlg = nullptr;
    settle();
  }
}

// None and Automatic need no server and run no test: the address fields
// are stored empty.
TEST_F(Proxy, NoneAndAutomaticStoreWithoutATest) {
  struct {
    const char *what;
    int index;
    const char *stored;
  } cases[] = {{"automatic", ProxySettings::TYPE_AUTO, "auto"}, {"none", ProxySettings::TYPE_NONE, ""}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(0, guiutil_set_proxy_info("http", "proxy.example", "3128", "ann", "pw"));
    open();
    choose(c.index);
    EXPECT_EQ(ALL_OFF, editable_enabled());
    EXPECT_TRUE(apply_button()->IsEnabled());
    long seq = last_seq();
    apply();
    EXPECT_TRUE(calls.empty()) << "a test ran";
    EXPECT_EQ(0, lines_since(seq)) << "the emulator was asked";
    EXPECT_EQ((std::vector<std::string>{c.stored, "", "", "", ""}), stored());
    EXPECT_EQ("tick|" + std::string(SAVED), status_line());
    EXPECT_FALSE(apply_button()->IsEnabled());
    dlg->Destroy();
    dlg = nullptr;
    settle();
  }
}

// A manual type needs a server: Apply waits for one that is more than
// blanks; the type change clears the status line.
TEST_F(Proxy, ManualTypesNeedAServer) {
  open();
  choose(ProxySettings::TYPE_SOCKS5);
  EXPECT_EQ((std::vector<bool>{true, true, true, true, true, false, false, false, false}), editable_enabled());
  EXPECT_FALSE(apply_button()->IsEnabled());
  type(ProxySettings::ID_PROXY_SERVER_TEXTCTRL, "   ");
  EXPECT_FALSE(apply_button()->IsEnabled());
  type(ProxySettings::ID_PROXY_SERVER_TEXTCTRL, " h ");
  EXPECT_TRUE(apply_button()->IsEnabled());
  type(ProxySettings::ID_PROXY_SERVER_TEXTCTRL, "");
  type(ProxySettings::ID_PROXY_PORT_TEXTCTRL, "1080");
  EXPECT_FALSE(apply_button()->IsEnabled()) << "another field changed, the server still blank";
  click_box();
  EXPECT_EQ(ALL_ON, editable_enabled());
  EXPECT_FALSE(apply_button()->IsEnabled());
  click_box();
  EXPECT_EQ(ALL_ON, editable_enabled()) << "clearing the box leaves the credentials editable";
}

// Values that cannot make a proxy address fail as a failed test does,
// before any test runs, with a log line naming the field.
TEST_F(Proxy, BadValuesAreRefusedBeforeATest) {
  ASSERT_EQ(0, guiutil_set_proxy_info("socks4", "kept.example", "1080", "", ""));
  std::vector<std::string> kept = stored();
  struct {
    const char *what;
    std::string host, port, pass;
    const char *field;
  } cases[] = {
      {"a blank in the server", "bad host", "3128", "", "the server holds"},
      {"an @ in the server", "bad host@x", "3128", "", "the server holds"},
      {"a path in the server", "h/x", "3128", "", "the server holds"},
      {"a query in the server", "h?x", "", "", "the server holds"},
      {"a fragment in the server", "h#x", "", "", "the server holds"},
      {"a port too big", "h", "70000", "", "the port is not"},
      {"port 0", "h", "0", "", "the port is not"},
      {"a port that is no number", "h", "31a", "", "the port is not"},
      {"a server too long", std::string(128, 'h'), "", "", "the server is longer"},
      {"a password too long", "h", "3128", std::string(40, 'p'), "the password is longer"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    open();
    choose(ProxySettings::TYPE_HTTP);
    type(ProxySettings::ID_PROXY_SERVER_TEXTCTRL, c.host);
    type(ProxySettings::ID_PROXY_PORT_TEXTCTRL, c.port);
    if (!c.pass.empty()) {
      click_box();
      type(ProxySettings::ID_PROXY_USER_TEXTCTRL, "u");
      type(ProxySettings::ID_PROXY_PASS_TEXTCTRL, c.pass);
    }
    LogMark mark;
    apply();
    EXPECT_TRUE(calls.empty()) << "a test ran";
    EXPECT_EQ("cross|" + std::string(FAILED), status_line());
    EXPECT_TRUE(mark.has(c.field)) << mark.since();
    EXPECT_EQ(std::string::npos, mark.since().find(std::string(40, 'p'))) << "the password was logged";
    EXPECT_EQ(kept, stored());
    EXPECT_TRUE(apply_button()->IsEnabled()) << "another attempt is possible";
    dlg->Destroy();
    dlg = nullptr;
    settle();
  }
}

// Through the emulator's CONNECT proxy: the test passes behind the busy
// window, the settings are stored, and the running worker is stopped and
// started again at least 500 ms later.
TEST_F(Proxy, AGoodProxyIsStoredAndTheWorkerRestarted) {
  StandInWorker worker;
  worker.Start();
  ASSERT_GT(worker.pid, 0);
  pid_t first = worker.pid;
  open(nullptr, worker.icon());
  enter_emulator_proxy();
  long seq = last_seq();
  apply();
  ASSERT_EQ(1u, calls.size());
  EXPECT_EQ(0, calls[0].rc);
  EXPECT_EQ(0, calls[0].ignorecert);
  EXPECT_TRUE(calls[0].busy_shown) << "no busy window during the test";
  bool busy_left = false;
  for (wxWindow *w : wxTopLevelWindows) busy_left = busy_left || shown_label(w, BUSY_TEXT);
  EXPECT_FALSE(busy_left) << "the busy window stayed";
  EXPECT_EQ("tick|" + std::string(SAVED), status_line());
  std::string port = std::to_string(svc->port("proxy"));
  EXPECT_EQ((std::vector<std::string>{"http", "127.0.0.1", port, "", ""}), stored());
  EXPECT_EQ("0", pref("ignoresslcheck"));
  EXPECT_LE(1, lines_since(seq, "proxy")) << "no CONNECT through the proxy";
  ASSERT_EQ((std::vector<pid_t>{first}), worker.killed);
  ASSERT_EQ(1u, worker.spawned.size());
  EXPECT_NE(first, worker.spawned[0]);
  EXPECT_TRUE(StandInWorker::Running(worker.icon()));
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(worker.spawned_at - worker.killed_at).count(), 500);
  EXPECT_FALSE(apply_button()->IsEnabled());
  // A type change clears the status line.
  choose(ProxySettings::TYPE_SOCKS4);
  EXPECT_EQ("|", status_line());
}

// A proxy that refuses (nothing listens at the port): the red cross,
// nothing stored, no worker touched, Apply still there.
TEST_F(Proxy, AFailedTestStoresNothing) {
  StandInWorker worker;
  worker.Start();
  ASSERT_EQ(0, guiutil_set_proxy_info("socks5", "kept.example", "1080", "", ""));
  std::vector<std::string> kept = stored();
  open(nullptr, worker.icon());
  choose(ProxySettings::TYPE_HTTP);
  type(ProxySettings::ID_PROXY_SERVER_TEXTCTRL, "127.0.0.1");
  type(ProxySettings::ID_PROXY_PORT_TEXTCTRL, "1");
  apply();
  ASSERT_EQ(1u, calls.size());
  EXPECT_NE(0, calls[0].rc);
  EXPECT_EQ("cross|" + std::string(FAILED), status_line());
  EXPECT_EQ(kept, stored());
  EXPECT_TRUE(worker.killed.empty());
  EXPECT_TRUE(apply_button()->IsEnabled());
}

// The proxy's own password (the emulator's knob): the right one passes,
// a wrong one fails, and with the box cleared the credentials are stored
// empty whatever the fields hold.
TEST_F(Proxy, TheProxyPassword) {
  knob_proxy_auth("u:p");
  struct {
    const char *what;
    bool box;
    const char *user, *pass;
    bool stored;
  } cases[] = {
      {"the right password", true, "u", "p", true},
      {"a wrong password", true, "u", "wrong", false},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(0, guiutil_set_proxy_info("", "", "", "", ""));
    calls.clear();
    open();
    enter_emulator_proxy();
    click_box();
    type(ProxySettings::ID_PROXY_USER_TEXTCTRL, c.user);
    type(ProxySettings::ID_PROXY_PASS_TEXTCTRL, c.pass);
    apply();
    ASSERT_EQ(1u, calls.size());
    std::string port = std::to_string(svc->port("proxy"));
    if (c.stored) {
      EXPECT_EQ("tick|" + std::string(SAVED), status_line());
      EXPECT_EQ((std::vector<std::string>{"http", "127.0.0.1", port, c.user, c.pass}), stored());
    } else {
      EXPECT_EQ("cross|" + std::string(FAILED), status_line());
      EXPECT_EQ((std::vector<std::string>{"", "", "", "", ""}), stored());
    }
    dlg->Destroy();
    dlg = nullptr;
    settle();
  }
  // The box cleared: no credentials go to the proxy (so it refuses), and
  // none are stored.
  knob_proxy_auth(nullptr);
  ASSERT_EQ(0, guiutil_set_proxy_info("http", "127.0.0.1", std::to_string(svc->port("proxy")).c_str(), "u", "p"));
  open();
  ASSERT_TRUE(box()->GetValue());
  click_box();
  type(ProxySettings::ID_PROXY_PORT_TEXTCTRL, std::to_string(svc->port("proxy")));
  apply();
  EXPECT_EQ("tick|" + std::string(SAVED), status_line());
  EXPECT_EQ("u", std::string(ctl<wxTextCtrl>(ProxySettings::ID_PROXY_USER_TEXTCTRL)->GetValue().utf8_str()));
  EXPECT_EQ((std::vector<std::string>{"http", "127.0.0.1", std::to_string(svc->port("proxy")), "", ""}), stored());
}

// A certificate the client refuses (the task host on the emulator's
// untrusted listener, through the proxy): the question; Yes tests again
// with the system's store added and, still refused, asks again; Exit
// leaves the failure, nothing stored, the setting as it was.
TEST_F(Proxy, ARefusedCertificateAsksAndExitStoresNothing) {
  task_host("untrusted");
  std::vector<std::string> kept = stored();
  open();
  enter_emulator_proxy();
  ModalScript script({{CERT_TITLE, "yes"}, {CERT_TITLE, "cancel"}});
  apply();
  script.ExpectAllAsked();
  EXPECT_EQ(CERT_TITLE, script.Field(0, "msg"));
  EXPECT_EQ(R"(["cancel","yes_no"])", script.Field(0, "styledesc"));
  // (the hook writes the line break as "_")
  EXPECT_NE(std::string::npos,
            script.Field(0, "extmsg").find("Allow these types of certificates?_Allowing third-party SSL"))
      << script.Field(0, "extmsg");
  ASSERT_EQ(2u, calls.size());
  EXPECT_EQ(GUIUTIL_NET_TASK | GUIUTIL_NET_CERT, calls[0].rc);
  EXPECT_EQ(0, calls[0].ignorecert);
  EXPECT_EQ(1, calls[1].ignorecert) << "Yes tests with the system's store";
  EXPECT_EQ(GUIUTIL_NET_TASK | GUIUTIL_NET_CERT, calls[1].rc) << "the store does not make a self-signed host good";
  EXPECT_EQ("cross|" + std::string(FAILED), status_line());
  EXPECT_EQ(kept, stored());
  EXPECT_EQ("0", pref("ignoresslcheck"));
  EXPECT_EQ(0, guiutil_get_ignore_ssl_check());
}

// Yes, and the second test passes: the setting is stored with the proxy,
// through the control panel's box when the control panel opened the
// dialog, else by the dialog itself.
TEST_F(Proxy, AllowedCertificatesAreStoredWithTheProxy) {
  struct {
    const char *what;
    bool panel;
  } cases[] = {{"opened by the control panel", true}, {"opened without a parent", false}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    guiutil_set_ignore_ssl_check("0");
    calls.clear();
    StandInPanel::set.clear();
    task_host("untrusted");
    // The certificate taken after the question, as behind a firewall whose
    // root the system's store holds.
    before_call = [this](size_t i) {
      if (i == 1) task_host("api1");
    };
    if (c.panel) {
      // The control panel's labels carry some of the dialog's ids.
      parent = new wxFrame(nullptr, wxID_ANY, "panel");
      new wxStaticText(parent, ProxySettings::ID_PROXY_SERVER_TEXTCTRL, "Used:");
      new wxStaticText(parent, ProxySettings::ID_PROXY_PORT_TEXTCTRL, "-");
      parent->Show();
      StandInPanel::panel = parent;
    }
    open(parent);
    enter_emulator_proxy();
    ModalScript script({{CERT_TITLE, "yes"}});
    apply();
    script.ExpectAllAsked();
    ASSERT_EQ(2u, calls.size());
    EXPECT_EQ(0, calls[1].rc);
    EXPECT_EQ("tick|" + std::string(SAVED), status_line());
    EXPECT_EQ("1", pref("ignoresslcheck"));
    EXPECT_EQ(1, guiutil_get_ignore_ssl_check());
    EXPECT_EQ(c.panel ? std::vector<bool>{true} : std::vector<bool>{}, StandInPanel::set);
    EXPECT_EQ("http", pref("proxytype"));
    dlg->Destroy();
    dlg = nullptr;
    if (parent) parent->Destroy();
    parent = nullptr;
    StandInPanel::panel = nullptr;
    settle();
  }
}

// A test that could not be set up (the facade's 0xffff, all bits set) is
// a failure, but no certificate failure: no question.
TEST_F(Proxy, ATestThatCouldNotRunAsksNothing) {
  PROXYSETTINGS_NETTEST = [](const char *, const char *, const char *, const char *, const char *, int) {
    calls.push_back({0, GUIUTIL_NET_NOTEST, false});
    return GUIUTIL_NET_NOTEST;
  };
  open();
  enter_emulator_proxy();
  ModalScript script;  // any question fails the test
  apply();
  EXPECT_TRUE(script.Questions().empty());
  EXPECT_EQ(1u, calls.size());
  EXPECT_EQ("cross|" + std::string(FAILED), status_line());
  EXPECT_EQ((std::vector<std::string>{"", "", "", "", ""}), stored());
}

// No tray icon (the start-up window's dialog), or a worker that is not
// running: a save starts no worker.
TEST_F(Proxy, NoWorkerIsStartedThatDidNotRun) {
  StandInWorker stopped;  // never started
  struct {
    const char *what;
    OrvaneTaskBarIcon *icon;
  } cases[] = {{"no tray icon", nullptr}, {"worker not running", stopped.icon()}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(0, guiutil_set_proxy_info("", "", "", "", ""));
    open(nullptr, c.icon);
    enter_emulator_proxy();
    apply();
    EXPECT_EQ("tick|" + std::string(SAVED), status_line());
    EXPECT_EQ("http", pref("proxytype"));
    dlg->Destroy();
    dlg = nullptr;
    settle();
  }
  EXPECT_TRUE(stopped.killed.empty());
  EXPECT_TRUE(stopped.spawned.empty());
  EXPECT_EQ(0, stopped.pid);
}

// Shown modally as the start-up window shows it (an object on the stack):
// Close ends the loop with 0 and keeps the dialog; so does the close box,
// which must not destroy an object its opener still owns.
TEST_F(Proxy, ModalCloseKeepsTheDialog) {
  for (const char *how : {"Close", "close box"}) {
    SCOPED_TRACE(how);
    ProxySettings local(nullptr, nullptr);
    bool close_button = std::string(how) == "Close";
    local.CallAfter([&local, close_button] {
      if (close_button) {
        wxCommandEvent ev(wxEVT_BUTTON, ProxySettings::ID_PROXY_CLOSE_BUTTON);
        local.FindWindow(ProxySettings::ID_PROXY_CLOSE_BUTTON)->ProcessWindowEvent(ev);
      } else {
        local.Close();
      }
    });
    int rc = local.ShowModal();
    EXPECT_EQ(close_button ? 0 : wxID_CANCEL, rc);
    EXPECT_FALSE(local.IsShown());
    settle();
    EXPECT_FALSE(wxPendingDelete.Member(&local)) << "the dialog is to be deleted twice";
  }
}

// On the screen after a save: the tick's colour at the tick's place.
TEST_F(Proxy, TheTickShowsOnTheScreen) {
  open();
  enter_emulator_proxy();
  apply();
  ASSERT_EQ("tick|" + std::string(SAVED), status_line());
  dlg->Raise();
  wxStaticBitmap *tick = marks().at(1);
  ASSERT_TRUE(test_wait_for(
      [&] {
        settle();
        return tick->IsShownOnScreen();
      },
      30));
  // Its place as the hook reports it.
  std::string dump = testhook_run("dumpall");
  wxRect r = tick->GetScreenRect();
  std::string pos = "\"pos\":[" + std::to_string(r.x) + "," + std::to_string(r.y) + ",16,16]";
  EXPECT_NE(std::string::npos, dump.find(pos)) << pos;
  std::string shot = test_tmpdir("proxy-shots") + "/saved.png", colours;
  bool seen = test_wait_for(
      [&] {
        settle();
        test_run("import -window root " + shot);
        test_run("convert " + shot + " -crop 16x16+" + std::to_string(r.x) + "+" + std::to_string(r.y) +
                     " +repage -depth 8 -unique-colors txt:-",
                 &colours);
        return colours.find("#1E9A3C") != std::string::npos;
      },
      30);
  EXPECT_TRUE(seen) << "no tick colour at " << r.x << "," << r.y << ": " << colours;
}

}  // namespace
