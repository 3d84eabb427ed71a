// The proxy settings dialog: how the client reaches the service (no proxy,
// the system's proxy found by discovery, or an http, socks4 or socks5 proxy
// with an optional user name and password).
//
// What holds:
// - A manual proxy is stored only after a live connection test through it
//   has passed; a failed test stores nothing and leaves the settings in
//   force as they were. No proxy and the system's proxy need no test.
// - Values that cannot form a proxy address (a server holding a blank, "@",
//   "/", "?" or "#", a port that is no number from 1 to 65535, a value longer
//   than its stored size) fail before any test, as a failed test does.
// - A test that fails on the certificate asks whether to allow third-party
//   certificates; allowing them adds the system's certificate store to the
//   shipped bundle and tests again. Certificates are verified either way.
// - After a save the worker, when it runs, is stopped, and started again
//   500 ms later so that it uses the new settings at once.
//
// Two windows open it: the control panel (parent: the control panel, the
// tray icon given), shown window-modally, and the start-up window's network
// check (no parent, no tray icon), shown modally. Everything runs on the GUI
// thread; the engine is reached through the facade alone.
#pragma once

#include <wx/bitmap.h>
#include <wx/dialog.h>
#include <wx/icon.h>

#include "common/testhook.h"

class wxBoxSizer;
class wxButton;
class wxCheckBox;
class wxChoice;
class wxStaticBitmap;
class wxStaticText;
class wxTextCtrl;
class OrvaneTaskBarIcon;

#define SYMBOL_PROXYSETTINGS_STYLE (wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxTAB_TRAVERSAL)
#define SYMBOL_PROXYSETTINGS_TITLE _("Proxy Settings")
#define SYMBOL_PROXYSETTINGS_IDNAME ProxySettings::ID_PROXYSETTINGS
#define SYMBOL_PROXYSETTINGS_SIZE wxDefaultSize
#define SYMBOL_PROXYSETTINGS_POSITION wxDefaultPosition

// The ids of the dialog and its controls, by name (the test hook's table).
extern const id_name_pair MAP_proxysettings[];

// What the dialog asks of the windows around it, which are built apart from
// it. The tray program fills these in at start; a member left null means:
// no worker restart (the worker functions), the certificate setting stored
// by the dialog itself (panel_allow_bad_ssl).
struct proxysettings_host_t {
  // The tray icon's worker control: whether the sync worker runs, stop it
  // (the windows' kind of stop, helper programs left running), start it.
  bool (*worker_running)(OrvaneTaskBarIcon *icon);
  void (*worker_kill)(OrvaneTaskBarIcon *icon);
  void (*worker_spawn)(OrvaneTaskBarIcon *icon);
  // When parent is a control panel: ticks or clears its certificate box
  // without running the box's handler, stores the setting, and returns
  // true; false for any other window.
  bool (*panel_allow_bad_ssl)(wxWindow *parent, bool allow);
};
extern proxysettings_host_t PROXYSETTINGS_HOST;

// The network test the dialog runs (the facade's guiutil_test_network;
// tests replace it to watch the dialog while a test runs).
typedef int (*proxysettings_nettest_fn)(const char *type, const char *host, const char *port, const char *user,
                                        const char *pass, int ignorecert);
extern proxysettings_nettest_fn PROXYSETTINGS_NETTEST;

// Checks the values of a manual proxy (UTF-8) before they go into a proxy
// address: NULL when they may, else the name of the first field that may
// not ("server", "port", "user name", "password") with the reason in *why.
const char *proxysettings_bad_field(const char *host, const char *port, const char *user, const char *pass,
                                    const char **why);

class ProxySettings : public wxDialog {
  wxDECLARE_DYNAMIC_CLASS(ProxySettings);
  wxDECLARE_EVENT_TABLE();

 public:
  enum {
    ID_PROXYSETTINGS = 10064,
    ID_PANEL_PROXY = 10056,
    ID_PROXY_TYPE_CHOICE = 10060,
    ID_PROXY_SERVER_TEXTCTRL = 10061,
    ID_PROXY_PORT_TEXTCTRL = 10062,
    ID_PROXY_PASSWORD_CHECKBOX = 10063,
    ID_PROXY_USER_TEXTCTRL = 10057,
    ID_PROXY_PASS_TEXTCTRL = 10058,
    ID_PROXY_CLOSE_BUTTON = 10066,
    ID_PROXY_APPLY_BUTTON = 10059,
  };

  // The entries of the type choice, in order.
  enum { TYPE_NONE = 0, TYPE_AUTO = 1, TYPE_HTTP = 2, TYPE_SOCKS4 = 3, TYPE_SOCKS5 = 4 };

  ProxySettings();
  ProxySettings(wxWindow *parent, OrvaneTaskBarIcon *icon, wxWindowID id = SYMBOL_PROXYSETTINGS_IDNAME,
                const wxString &caption = SYMBOL_PROXYSETTINGS_TITLE, const wxPoint &pos = SYMBOL_PROXYSETTINGS_POSITION,
                const wxSize &size = SYMBOL_PROXYSETTINGS_SIZE, long style = SYMBOL_PROXYSETTINGS_STYLE);
  ~ProxySettings() override;

  bool Create(wxWindow *parent, wxWindowID id = SYMBOL_PROXYSETTINGS_IDNAME,
              const wxString &caption = SYMBOL_PROXYSETTINGS_TITLE, const wxPoint &pos = SYMBOL_PROXYSETTINGS_POSITION,
              const wxSize &size = SYMBOL_PROXYSETTINGS_SIZE, long style = SYMBOL_PROXYSETTINGS_STYLE);
  void Init();
  void CreateControls();

  void OnCloseWindow(wxCloseEvent &event);
  void OnProxyTypeChoiceSelected(wxCommandEvent &event);
  void OnProxyServerTextctrlTextUpdated(wxCommandEvent &event);
  void OnProxyPortTextctrlTextUpdated(wxCommandEvent &event);
  void OnProxyPasswordCheckboxClick(wxCommandEvent &event);
  void OnProxyUserTextctrlTextUpdated(wxCommandEvent &event);
  void OnProxyPassTextctrlTextUpdated(wxCommandEvent &event);
  void OnProxyCloseButtonClick(wxCommandEvent &event);
  void OnProxyApplyButtonClick(wxCommandEvent &event);

  wxBitmap GetBitmapResource(const wxString &name);
  wxIcon GetIconResource(const wxString &name);
  static bool ShowToolTips() { return true; }

  // Shows the stored settings; Apply disabled.
  void Reset();
  // Apply: checks and tests a manual proxy, then stores the settings and
  // restarts the worker; or shows why not.
  void Save();
  // The type changed: the editable group on or off, the status cleared.
  void HandleTypeChange();
  void ToggleEdit(bool on);
  void ToggleRequirePassword(bool on);
  // Whether the selected type needs a server (http, socks4, socks5).
  bool CanEdit();
  // Apply on (unless a server is needed and blank) or off.
  void Activate(bool on);
  // The certificate question: true to test again with allow as answered,
  // false to stop (allow unchanged).
  bool PromptDisableSSLCheck(bool &allow);
  void ShowFailure(const wxString &text);
  void ShowSuccess(const wxString &text);
  void ClearStatus();

 private:
  // The worker stopped and started again, when it runs.
  void RestartWorker();

  OrvaneTaskBarIcon *m_taskBarIcon;
  wxChoice *m_proxyType;
  wxStaticText *m_serverLabel;
  wxTextCtrl *m_server;
  wxStaticText *m_colonLabel;
  wxTextCtrl *m_port;
  wxCheckBox *m_requirePassword;
  wxStaticText *m_userLabel;
  wxTextCtrl *m_user;
  wxStaticText *m_passLabel;
  wxTextCtrl *m_pass;
  wxStaticBitmap *m_failImage;
  wxStaticBitmap *m_successImage;
  wxStaticText *m_status;
  wxButton *m_apply;

  wxDECLARE_NO_COPY_CLASS(ProxySettings);
};
