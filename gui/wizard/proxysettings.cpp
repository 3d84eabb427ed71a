#include "wizard/proxysettings.h"

#include <strings.h>
#include <wx/busyinfo.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/evtloop.h>
#include <wx/log.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/utils.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/log.h"
#include "common/images.h"
#include "common/text.h"
#include "facade/guiutil.h"

// The pause between stopping the worker and starting it again.
#define PROXYSETTINGS_RESTART_PAUSE_MS 500
#define PROXYSETTINGS_RED_CROSS "../img/redx16.png"
#define PROXYSETTINGS_GREEN_TICK "../img/green-tick-16.png"

const id_name_pair MAP_proxysettings[] = {
    {"ID_PROXYSETTINGS", ProxySettings::ID_PROXYSETTINGS},
    {"ID_PANEL_PROXY", ProxySettings::ID_PANEL_PROXY},
    {"ID_PROXY_TYPE_CHOICE", ProxySettings::ID_PROXY_TYPE_CHOICE},
    {"ID_PROXY_SERVER_TEXTCTRL", ProxySettings::ID_PROXY_SERVER_TEXTCTRL},
    {"ID_PROXY_PORT_TEXTCTRL", ProxySettings::ID_PROXY_PORT_TEXTCTRL},
    {"ID_PROXY_PASSWORD_CHECKBOX", ProxySettings::ID_PROXY_PASSWORD_CHECKBOX},
    {"ID_PROXY_USER_TEXTCTRL", ProxySettings::ID_PROXY_USER_TEXTCTRL},
    {"ID_PROXY_PASS_TEXTCTRL", ProxySettings::ID_PROXY_PASS_TEXTCTRL},
    {"ID_PROXY_CLOSE_BUTTON", ProxySettings::ID_PROXY_CLOSE_BUTTON},
    {"ID_PROXY_APPLY_BUTTON", ProxySettings::ID_PROXY_APPLY_BUTTON},
    {nullptr, TESTHOOK_TABLE_END},
};

proxysettings_host_t PROXYSETTINGS_HOST = {nullptr, nullptr, nullptr, nullptr};

// The dialog's test: the task endpoint alone, on a fresh connection.
static int proxysettings_facade_test(const char *type, const char *host, const char *port, const char *user,
                                     const char *pass, int ignorecert) {
  return guiutil_test_network(type, host, port, user, pass, nullptr, 0, 1, nullptr, nullptr, ignorecert);
}
proxysettings_nettest_fn PROXYSETTINGS_NETTEST = proxysettings_facade_test;

// The stored value of each type entry, by index.
static const char *const PROXYSETTINGS_TYPES[] = {"", "auto", "http", "socks4", "socks5"};
#define PROXYSETTINGS_NTYPES (sizeof PROXYSETTINGS_TYPES / sizeof PROXYSETTINGS_TYPES[0])

const char *proxysettings_bad_field(const char *host, const char *port, const char *user, const char *pass,
                                    const char **why) {
  static const char *unused;
  if (!why) why = &unused;
  // The fields go into "type://user:pass@host:port"; the server unescaped,
  // so a character that ends or splits the address part would change which
  // host is asked. The credentials are escaped there, but are stored in
  // fields of a fixed size, like the server and the port.
  struct {
    const char *name, *value;
    size_t size;
  } sizes[] = {{"server", host, GUIUTIL_PROXY_HOST_LEN},
               {"port", port, GUIUTIL_PROXY_PORT_LEN},
               {"user name", user, GUIUTIL_PROXY_USER_LEN},
               {"password", pass, GUIUTIL_PROXY_PASS_LEN}};
  for (auto &s : sizes) {
    if (s.value && strlen(s.value) >= s.size) {
      *why = "is longer than its stored size";
      return s.name;
    }
  }
  if (!host || !*host) {
    *why = "is empty";
    return "server";
  }
  if (strpbrk(host, " \t@/?#")) {
    *why = "holds a blank, \"@\", \"/\", \"?\" or \"#\"";
    return "server";
  }
  if (port && *port) {
    bool digits = true;
    for (const char *c = port; *c; c++) digits = digits && *c >= '0' && *c <= '9';
    long n = digits && strlen(port) <= 5 ? strtol(port, nullptr, 10) : 0;
    if (n < 1 || n > 65535) {
      *why = "is not a number from 1 to 65535";
      return "port";
    }
  }
  return nullptr;
}

wxIMPLEMENT_DYNAMIC_CLASS(ProxySettings, wxDialog);

wxBEGIN_EVENT_TABLE(ProxySettings, wxDialog)
  EVT_CLOSE(ProxySettings::OnCloseWindow)
  EVT_CHOICE(ID_PROXY_TYPE_CHOICE, ProxySettings::OnProxyTypeChoiceSelected)
  EVT_TEXT(ID_PROXY_SERVER_TEXTCTRL, ProxySettings::OnProxyServerTextctrlTextUpdated)
  EVT_TEXT(ID_PROXY_PORT_TEXTCTRL, ProxySettings::OnProxyPortTextctrlTextUpdated)
  EVT_CHECKBOX(ID_PROXY_PASSWORD_CHECKBOX, ProxySettings::OnProxyPasswordCheckboxClick)
  EVT_TEXT(ID_PROXY_USER_TEXTCTRL, ProxySettings::OnProxyUserTextctrlTextUpdated)
  EVT_TEXT(ID_PROXY_PASS_TEXTCTRL, ProxySettings::OnProxyPassTextctrlTextUpdated)
  EVT_BUTTON(ID_PROXY_CLOSE_BUTTON, ProxySettings::OnProxyCloseButtonClick)
  EVT_BUTTON(ID_PROXY_APPLY_BUTTON, ProxySettings::OnProxyApplyButtonClick)
wxEND_EVENT_TABLE()

ProxySettings::ProxySettings() { Init(); }

ProxySettings::ProxySettings(wxWindow *parent, OrvaneTaskBarIcon *icon, wxWindowID id, const wxString &caption,
                             const wxPoint &pos, const wxSize &size, long style) {
  Init();
  Create(parent, id, caption, pos, size, style);
  m_taskBarIcon = icon;
}

ProxySettings::~ProxySettings() {}

void ProxySettings::Init() {
  m_taskBarIcon = nullptr;
  m_proxyType = nullptr;
  m_serverLabel = nullptr;
  m_server = nullptr;
  m_colonLabel = nullptr;
  m_port = nullptr;
  m_requirePassword = nullptr;
  m_userLabel = nullptr;
  m_user = nullptr;
  m_passLabel = nullptr;
  m_pass = nullptr;
  m_failImage = nullptr;
  m_successImage = nullptr;
  m_status = nullptr;
  m_apply = nullptr;
}

bool ProxySettings::Create(wxWindow *parent, wxWindowID id, const wxString &caption, const wxPoint &pos,
                           const wxSize &size, long style) {
  SetExtraStyle(wxWS_EX_BLOCK_EVENTS);
  wxDialog::Create(parent, id, caption, pos, size, style);
  CreateControls();
  if (GetSizer()) GetSizer()->SetSizeHints(this);
  Centre(wxBOTH);
  return true;
}

void ProxySettings::CreateControls() {
  const int label_flags = wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL | wxALL;
  wxBoxSizer *top = new wxBoxSizer(wxVERTICAL);
  SetSizer(top);

  wxPanel *panel = new wxPanel(this, ID_PANEL_PROXY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL);
  panel->SetMinSize(wxSize(370, -1));
  top->Add(panel, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
  wxBoxSizer *panelSizer = new wxBoxSizer(wxVERTICAL);
  panel->SetSizer(panelSizer);

  wxStaticBox *box = new wxStaticBox(panel, wxID_STATIC, wxEmptyString);
  wxStaticBoxSizer *boxSizer = new wxStaticBoxSizer(box, wxVERTICAL);
  panelSizer->Add(boxSizer, 0, wxGROW | wxALL, 5);
  wxFlexGridSizer *grid = new wxFlexGridSizer(0, 2, 0, 0);
  boxSizer->Add(grid, 0, wxGROW | wxALL, 5);

  // 1: the type.
  grid->Add(new wxStaticText(box, wxID_STATIC, _("Proxy Type:")), 0, label_flags, 5);
  wxArrayString types;
  types.Add(_("None"));
  types.Add(_("Automatic"));
  types.Add(_("http"));
  types.Add(_("socks4"));
  types.Add(_("socks5"));
  m_proxyType = new wxChoice(box, ID_PROXY_TYPE_CHOICE, wxDefaultPosition, wxDefaultSize, types);
  m_proxyType->SetSelection(TYPE_AUTO);
  grid->Add(m_proxyType, 0, wxGROW | wxALL, 5);

  // 2: server and port.
  m_serverLabel = new wxStaticText(box, wxID_STATIC, _("Server:"));
  grid->Add(m_serverLabel, 0, label_flags, 5);
  wxBoxSizer *serverRow = new wxBoxSizer(wxHORIZONTAL);
  grid->Add(serverRow, 0, wxGROW | wxALL, 0);
  m_server = new wxTextCtrl(box, ID_PROXY_SERVER_TEXTCTRL, wxEmptyString);
  serverRow->Add(m_server, 1, wxALIGN_CENTER_VERTICAL | wxALL, 5);
  m_colonLabel = new wxStaticText(box, wxID_STATIC, _(":"));
  serverRow->Add(m_colonLabel, 0, wxALIGN_CENTER_VERTICAL | wxTOP | wxBOTTOM, 5);
  m_port = new wxTextCtrl(box, ID_PROXY_PORT_TEXTCTRL, wxEmptyString, wxDefaultPosition, wxSize(45, -1));
  // 45 pixels, or what five digits need: a GTK entry's own padding leaves
  // too little of 45 pixels for a port such as 65535.
  int portWidth = m_port->GetSizeFromTextSize(m_port->GetTextExtent("65535")).GetWidth();
  if (portWidth > 45) m_port->SetMinSize(wxSize(portWidth, -1));
  serverRow->Add(m_port, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);

  // 3: the password box.
  grid->Add(5, 5, 0, label_flags, 5);
  m_requirePassword = new wxCheckBox(box, ID_PROXY_PASSWORD_CHECKBOX, _("Proxy Server Requires a Password"));
  m_requirePassword->SetValue(false);
  grid->Add(m_requirePassword, 0, wxALIGN_LEFT | wxALIGN_CENTER_VERTICAL | wxALL, 5);

  // 4 and 5: the credentials.
  m_userLabel = new wxStaticText(box, wxID_STATIC, _("Username:"));
  grid->Add(m_userLabel, 0, label_flags, 5);
  m_user = new wxTextCtrl(box, ID_PROXY_USER_TEXTCTRL, wxEmptyString);
  grid->Add(m_user, 0, wxGROW | wxALL, 5);
  m_passLabel = new wxStaticText(box, wxID_STATIC, _("Password:"));
  grid->Add(m_passLabel, 0, label_flags, 5);
  m_pass = new wxTextCtrl(box, ID_PROXY_PASS_TEXTCTRL, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                          wxTE_PASSWORD);
  grid->Add(m_pass, 0, wxGROW | wxALL, 5);

  // 6: the status line. Everything in it keeps its place while hidden, so
  // the dialog does not change its size when a status comes or goes.
  wxBoxSizer *marks = new wxBoxSizer(wxHORIZONTAL);
  grid->Add(marks, 0, wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL | wxALL, 0);
  marks->Add(5, 16, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
  m_failImage = new wxStaticBitmap(box, wxID_STATIC, GetBitmapResource(PROXYSETTINGS_RED_CROSS), wxDefaultPosition,
                                   wxSize(16, 16), 0);
  marks->Add(m_failImage, 0, wxALIGN_CENTER_VERTICAL | wxALL | wxRESERVE_SPACE_EVEN_IF_HIDDEN, 5);
  m_successImage = new wxStaticBitmap(box, wxID_STATIC, GetBitmapResource(PROXYSETTINGS_GREEN_TICK),
                                      wxDefaultPosition, wxSize(16, 16), 0);
  marks->Add(m_successImage, 0, wxALIGN_CENTER_VERTICAL | wxALL | wxRESERVE_SPACE_EVEN_IF_HIDDEN, 5);
  m_status = new wxStaticText(box, wxID_STATIC, "xxggggggggggggg");
  m_status->SetMinSize(wxSize(5, 5));
  grid->Add(m_status, 0, wxGROW | wxALL | wxRESERVE_SPACE_EVEN_IF_HIDDEN, 5);

  // 7: the buttons.
  grid->Add(5, 5, 0, label_flags, 5);
  wxBoxSizer *buttons = new wxBoxSizer(wxHORIZONTAL);
  grid->Add(buttons, 0, wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL | wxALL, 0);
  wxButton *close = new wxButton(box, ID_PROXY_CLOSE_BUTTON, _("Close"));
  buttons->Add(close, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
  m_apply = new wxButton(box, ID_PROXY_APPLY_BUTTON, _("Apply"));
  buttons->Add(m_apply, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);

  m_requirePassword->SetValue(false);
  m_apply->SetDefault();
  grid->AddGrowableCol(1);

  ClearStatus();
  Reset();
}

wxBitmap ProxySettings::GetBitmapResource(const wxString &name) {
  if (name != PROXYSETTINGS_RED_CROSS && name != PROXYSETTINGS_GREEN_TICK) return wxNullBitmap;
  wxImage image = gui_image(name);
  return image.IsOk() ? wxBitmap(image) : wxNullBitmap;
}

wxIcon ProxySettings::GetIconResource(const wxString &) { return wxNullIcon; }

// ---- loading and the controls' states ----

void ProxySettings::Reset() {
  char type[GUIUTIL_PROXY_TYPE_LEN] = "", host[GUIUTIL_PROXY_HOST_LEN] = "", port[GUIUTIL_PROXY_PORT_LEN] = "",
       user[GUIUTIL_PROXY_USER_LEN] = "", pass[GUIUTIL_PROXY_PASS_LEN] = "";
  // It fails only without memory: the dialog then shows no proxy, and
  // nothing changes unless the user applies a choice.
  if (guiutil_get_proxy_info(type, host, port, user, pass) != 0) {
    wxLogError("Cannot read the stored proxy settings.");
    type[0] = host[0] = port[0] = user[0] = pass[0] = '\0';
  }
  bool credentials = user[0] || pass[0];
  m_requirePassword->SetValue(credentials);
  ToggleRequirePassword(credentials);
  m_user->SetValue(gui_text_from_utf8(user, strlen(user)));
  m_pass->SetValue(gui_text_from_utf8(pass, strlen(pass)));
  m_server->SetValue(gui_text_from_utf8(host, strlen(host)));
  m_port->SetValue(gui_text_from_utf8(port, strlen(port)));
  int selection = TYPE_NONE;
  for (size_t i = 0; i < PROXYSETTINGS_NTYPES; i++) {
    if (strcasecmp(type, PROXYSETTINGS_TYPES[i]) == 0) selection = static_cast<int>(i);
  }
  m_proxyType->SetSelection(selection);
  HandleTypeChange();
  Activate(false);
}

void ProxySettings::HandleTypeChange() {
  ToggleEdit(m_proxyType->GetSelection() > TYPE_AUTO);
  ClearStatus();
}

void ProxySettings::ToggleEdit(bool on) {
  wxWindow *group[] = {m_serverLabel, m_server,   m_colonLabel, m_port, m_requirePassword,
                       m_userLabel,   m_user,     m_passLabel,  m_pass};
  for (wxWindow *w : group) w->Enable(on);
  if (on) {
    bool credentials = !m_pass->GetValue().empty() || !m_user->GetValue().empty();
    m_requirePassword->SetValue(credentials);
    ToggleRequirePassword(credentials);
  }
  m_apply->Enable(true);
  if (on) {
    wxCommandEvent changed(wxEVT_TEXT, ID_PROXY_SERVER_TEXTCTRL);
    OnProxyServerTextctrlTextUpdated(changed);
  }
}

void ProxySettings::ToggleRequirePassword(bool on) {
  wxWindow *group[] = {m_userLabel, m_user, m_passLabel, m_pass};
  for (wxWindow *w : group) w->Enable(on);
  m_apply->Enable(true);
}

bool ProxySettings::CanEdit() { return m_proxyType->GetSelection() > TYPE_AUTO; }

void ProxySettings::Activate(bool on) {
  if (on && CanEdit() && wxString(m_server->GetValue()).Trim(true).Trim(false).empty()) on = false;
  m_apply->Enable(on);
}

void ProxySettings::ClearStatus() {
  m_failImage->Hide();
  m_successImage->Hide();
  m_status->SetLabel(wxEmptyString);
  Layout();
}

void ProxySettings::ShowFailure(const wxString &text) {
  m_failImage->Show();
  m_successImage->Hide();
  m_status->SetLabel(text);
  Layout();
}

void ProxySettings::ShowSuccess(const wxString &text) {
  m_failImage->Hide();
  m_successImage->Show();
  m_status->SetLabel(text);
  Layout();
}

// ---- saving ----

// The field's text trimmed at both ends, as UTF-8.
static std::string proxysettings_field(wxTextCtrl *t) {
  wxString v = t->GetValue();
  v.Trim(true).Trim(false);
  return std::string(v.utf8_str());
}

// Lets the busy window map and paint before the GUI thread blocks in the
// test; user input waits.
static void proxysettings_paint_now(void) {
  wxEventLoopGuarantor loop;
  if (wxEventLoopBase *active = wxEventLoopBase::GetActive()) active->YieldFor(wxEVT_CATEGORY_UI);
}

void ProxySettings::Save() {
  int index = m_proxyType->GetSelection();
  bool allow = guiutil_get_ignore_ssl_check() != 0;
  std::string type = index >= 0 && static_cast<size_t>(index) < PROXYSETTINGS_NTYPES
                         ? PROXYSETTINGS_TYPES[index]
                         : std::string(m_proxyType->GetStringSelection().utf8_str());
  std::string user = proxysettings_field(m_user), pass = proxysettings_field(m_pass),
              host = proxysettings_field(m_server), port = proxysettings_field(m_port);
  if (index <= TYPE_AUTO) {
    user.clear();
    pass.clear();
    host.clear();
    port.clear();
  } else if (!m_requirePassword->GetValue()) {
    user.clear();
    pass.clear();
  }

  bool ok = true;
  if (CanEdit()) {
    const char *why = nullptr;
    if (const char *field = proxysettings_bad_field(host.c_str(), port.c_str(), user.c_str(), pass.c_str(), &why)) {
      LOG("proxy settings not tested: the %s %s; nothing stored", field, why);
      ShowFailure(_("Cannot connect using these settings."));
      Activate(true);
      return;
    }
    for (;;) {
      int rc = 0;
      {
        wxBusyInfo busy(wxBusyInfoFlags().Parent(this).Text("Verifying settings ..."));
        proxysettings_paint_now();
        rc = PROXYSETTINGS_NETTEST(type.c_str(), host.c_str(), port.c_str(), user.c_str(), pass.c_str(),
                                   allow ? 1 : 0);
        if (rc != 0) {
          ShowFailure(_("Cannot connect using these settings."));
          ok = false;
        } else {
          ok = true;
        }
      }
      // A test that could not be set up says nothing about certificates.
      bool certificate = rc != GUIUTIL_NET_NOTEST && (rc & GUIUTIL_NET_CERT);
      if (!certificate || !PromptDisableSSLCheck(allow)) break;
    }
  }

  if (!ok) {
    Activate(true);
    return;
  }
  if (!PROXYSETTINGS_HOST.panel_allow_bad_ssl || !PROXYSETTINGS_HOST.panel_allow_bad_ssl(GetParent(), allow)) {
    guiutil_set_pref("ignoresslcheck", allow ? "1" : "0");
  }
  // The values were checked above, so a refusal here means the store
  // itself failed: said so, and the worker keeps running as it was.
  if (guiutil_set_proxy_info(type.c_str(), host.c_str(), port.c_str(), user.c_str(), pass.c_str()) != 0) {
    ShowFailure(_("The proxy settings could not be saved."));
    Activate(true);
    return;
  }
  ShowSuccess(_("Successfully saved proxy settings."));
  RestartWorker();
  Activate(false);
}

void ProxySettings::RestartWorker() {
  const proxysettings_host_t &h = PROXYSETTINGS_HOST;
  if (!m_taskBarIcon || !h.worker_running || !h.worker_kill || !h.worker_spawn) return;
  if (!h.worker_running(m_taskBarIcon)) return;
  h.worker_kill(m_taskBarIcon);
  wxMilliSleep(PROXYSETTINGS_RESTART_PAUSE_MS);
  h.worker_spawn(m_taskBarIcon);
}

bool ProxySettings::PromptDisableSSLCheck(bool &allow) {
  wxMessageDialog box(nullptr, _("Third-party SSL certificate detected"), _("Third-party SSL certificate detected"),
                      wxYES_NO | wxCANCEL | wxICON_ERROR | wxCENTRE);
  box.SetExtendedMessage(
      _("Allow these types of certificates?\nAllowing third-party SSL certificates may help Zelvo work behind "
        "corporate firewalls and antivirus programs that monitor SSL traffic."));
  box.SetYesNoCancelLabels(_("Yes"), _("No"), _("Exit"));
  int answer = box.ShowModal();
  bool again = true;
  if (answer == wxID_YES) {
    allow = true;
  } else if (answer == wxID_NO) {
    allow = false;
  } else {
    again = false;
  }
  Refresh();
  Update();
  return again;
}

// ---- events ----

void ProxySettings::OnCloseWindow(wxCloseEvent &) {
  // The start-up window's dialog is an object on its stack: while a modal
  // loop runs, closing ends the loop and the opener destroys the dialog.
  if (IsModal()) {
    EndModal(wxID_CANCEL);
    return;
  }
  DestroyChildren();
  Destroy();
}

void ProxySettings::OnProxyTypeChoiceSelected(wxCommandEvent &) { HandleTypeChange(); }

void ProxySettings::OnProxyServerTextctrlTextUpdated(wxCommandEvent &) {
  Activate(!wxString(m_server->GetValue()).Trim(true).Trim(false).empty());
}

void ProxySettings::OnProxyPortTextctrlTextUpdated(wxCommandEvent &) { Activate(true); }

void ProxySettings::OnProxyPasswordCheckboxClick(wxCommandEvent &) {
  ToggleRequirePassword(true);
  Activate(true);
}

void ProxySettings::OnProxyUserTextctrlTextUpdated(wxCommandEvent &) { Activate(true); }

void ProxySettings::OnProxyPassTextctrlTextUpdated(wxCommandEvent &) { Activate(true); }

void ProxySettings::OnProxyCloseButtonClick(wxCommandEvent &) {
  if (IsModal()) {
    EndModal(0);
    return;
  }
  SetReturnCode(0);
  Hide();
}

void ProxySettings::OnProxyApplyButtonClick(wxCommandEvent &) { Save(); }
