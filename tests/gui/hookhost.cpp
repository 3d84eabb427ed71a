// zelvo-hookhost: a small window for the test hook's tests. It starts the
// engine with the test configuration and the hook as the tray program does,
// names its controls from a table, and logs every command event it gets.
//   --box=yesno|okcancel|dialog|dirdialog  what its button shows
//   --second                     opens a second window reusing two ids, and
//                                a hidden one with a choice, a link and a
//                                tree list
//   --noroot                     leaves the hook without a root window
//   --setup[=ACCOUNT]            runs the setup wizard instead, as the
//                                start-up window does (ACCOUNT: an earlier
//                                installation's account), and ends after
//                                the wizard's finished or cancel notification
//   --controlpanel[=worker]      also a small "tray" window whose button
//                                "Preferences" opens the control panel as
//                                the tray icon does (one at a time, under a
//                                hidden parent); its owner logs every call
//                                ("owner: ..."); "=worker" starts with the
//                                worker counted as running; "Close panel"
//                                closes it as its close box would;
//                                "stop" (after an uninstall) ends the host
//   --controlpanel=tray          the same with a real tray icon under its
//                                hidden top window (the configured helper
//                                program as its worker): the owner's worker
//                                calls reach the icon, and each call's time
//                                (steady clock, seconds) is logged as well
//                                ("owner-at: SECONDS CALL"); the icon's
//                                hook commands are on
#include <apr_pools.h>
#include <wx/app.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/dialog.h>
#include <wx/dirdlg.h>
#include <wx/frame.h>
#include <wx/gauge.h>
#include <wx/listctrl.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/choice.h>
#include <wx/hyperlink.h>
#include <wx/treelist.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/testhook.h"
#include "panel/controlpanel.h"
#include "facade/guiutil_taskbar.h"
#include "gui/windowguard.h"
#include "common/choosedir.h"
#include "tray/taskbarapp.h"
#include "tray/topwindow.h"
#include "wizard/proxysettings.h"
#include "wizard/setup.h"

enum {
  HOST_PANEL = 20001,
  HOST_TEXT,
  HOST_PASSWORD,
  HOST_RADIO_A,
  HOST_RADIO_B,
  HOST_CHECK,
  HOST_BUTTON,
  HOST_GAUGE,
  HOST_LIST,
  HOST_HIDDEN,
  HOST_COLOURED,
  HOST_LABEL,  // left out of the table: its name is empty
  HOST_FRAME = 20100,
  HOST_SECOND = 20200,
  HOST_HIDDEN_FRAME = 20300,
  HOST_CHOICE,
  HOST_LINK,
  HOST_TREE,
  HOST_TRAY_FRAME = 20400,
  HOST_PREFERENCES,
  HOST_CLOSE_PANEL,
};

static const id_name_pair MAP_host[] = {
    {"ID_HOST_FRAME", HOST_FRAME}, {"ID_PANEL", HOST_PANEL},     {"ID_TEXT", HOST_TEXT},
    {"ID_PASSWORD", HOST_PASSWORD}, {"ID_RADIO_A", HOST_RADIO_A}, {"ID_RADIO_B", HOST_RADIO_B},
    {"ID_CHECK", HOST_CHECK},       {"ID_BUTTON", HOST_BUTTON},   {"ID_GAUGE", HOST_GAUGE},
    {"ID_LIST", HOST_LIST},         {"ID_HIDDEN", HOST_HIDDEN},   {"ID_COLOURED", HOST_COLOURED},
    {nullptr, TESTHOOK_TABLE_END},
};

static std::string BOX = "yesno";

static void host_log_event(wxCommandEvent &event) {
  fprintf(stderr, "command event %d from %d\n", static_cast<int>(event.GetEventType()), event.GetId());
  fflush(stderr);
  event.Skip();
}

static void host_bind_events(wxWindow *w) {
  w->Bind(wxEVT_TEXT, host_log_event);
  w->Bind(wxEVT_CHECKBOX, host_log_event);
  w->Bind(wxEVT_RADIOBUTTON, host_log_event);
}

class HostFrame : public wxFrame {
 public:
  HostFrame() : wxFrame(nullptr, HOST_FRAME, "Hook host", wxPoint(40, 40), wxSize(520, 420)) {
    wxPanel *p = new wxPanel(this, HOST_PANEL);
    wxBoxSizer *s = new wxBoxSizer(wxVERTICAL);
    s->Add(new wxTextCtrl(p, HOST_TEXT, "first"), 0, wxEXPAND);
    s->Add(new wxTextCtrl(p, HOST_PASSWORD, "secret", wxDefaultPosition, wxDefaultSize, wxTE_PASSWORD), 0, wxEXPAND);
    s->Add(new wxRadioButton(p, HOST_RADIO_A, "A", wxDefaultPosition, wxDefaultSize, wxRB_GROUP));
    s->Add(new wxRadioButton(p, HOST_RADIO_B, "B"));
    s->Add(new wxCheckBox(p, HOST_CHECK, "Check"));
    wxButton *b = new wxButton(p, HOST_BUTTON, "Ask");
    s->Add(b);
    wxGauge *g = new wxGauge(p, HOST_GAUGE, 100);
    g->SetValue(42);
    s->Add(g, 0, wxEXPAND);
    wxListCtrl *l = new wxListCtrl(p, HOST_LIST, wxDefaultPosition, wxSize(200, 60), wxLC_REPORT);
    l->InsertColumn(0, "Name");
    l->InsertItem(0, "one");
    l->InsertItem(1, "two");
    s->Add(l);
    wxPanel *hidden = new wxPanel(p, HOST_HIDDEN, wxDefaultPosition, wxSize(20, 20));
    hidden->Hide();
    s->Add(hidden);
    wxPanel *coloured = new wxPanel(p, HOST_COLOURED, wxDefaultPosition, wxSize(80, 40));
    coloured->SetBackgroundColour(wxColour(0x20, 0xc0, 0x60));
    s->Add(coloured);
    s->Add(new wxStaticText(p, HOST_LABEL, "q\" b\\ n\n t\t"));
    p->SetSizer(s);
    host_bind_events(this);
    Bind(wxEVT_BUTTON, &HostFrame::OnAsk, this, HOST_BUTTON);
  }

 private:
  void OnAsk(wxCommandEvent &) {
    fprintf(stderr, "command event button from %d\n", HOST_BUTTON);
    int rc;
    if (BOX == "dirdialog") {
      wxString path = "unchanged";
      rc = ChooseDirectory(this, "Pick \"a\" folder", "", wxDD_DEFAULT_STYLE, &path);
      fprintf(stderr, "chosen path: %s\n", static_cast<const char *>(path.utf8_str()));
    } else if (BOX == "dialog") {
      wxDialog d(this, wxID_ANY, "Plain dialog");
      d.SetSizerAndFit(d.CreateButtonSizer(wxOK));
      rc = d.ShowModal();
    } else {
      long style = BOX == "okcancel" ? wxOK | wxCANCEL : wxYES_NO;
      wxMessageDialog box(this, "Keep \"it\"?", "Host question", style);
      box.SetExtendedMessage("more\nlines");
      rc = box.ShowModal();
    }
    fprintf(stderr, "box returned %d\n", rc);
    fflush(stderr);
  }

  wxDECLARE_DYNAMIC_CLASS_NO_COPY(HostFrame);
};
wxIMPLEMENT_DYNAMIC_CLASS(HostFrame, wxFrame);

// The start-up window's part for the wizard: hidden, the wizard's parent;
// it reports the wizard's end and then closes, which ends the program.
class SetupStarter : public wxFrame {
 public:
  SetupStarter() : wxFrame(nullptr, wxID_ANY, "Setup starter", wxDefaultPosition, wxSize(0, 0)) {
    Bind(wxEVT_WIZARD_FINISHED, [this](wxWizardEvent &) { End("wizard finished"); });
    Bind(wxEVT_WIZARD_CANCEL, [this](wxWizardEvent &e) {
      End("wizard cancelled " + std::to_string(e.GetPage() ? e.GetPage()->GetId() : 0));
    });
  }
  void Run(const wxString &account) {
    testhook_register_table("Setup", MAP_setup);
    Setup *wizard = new Setup(account, this, ID_SETUP, wxDefaultPosition);
    wizard->Show();
    wizard->Raise();
    TaskbarApp::ROOT_WINDOW = wizard;
    wizard->ShowPage(account.empty() ? static_cast<wxWizardPage *>(wizard->GetWelcomePage())
                                     : static_cast<wxWizardPage *>(wizard->GetAcctExistsPage()));
  }

 private:
  void End(const std::string &what) {
    fprintf(stderr, "%s\n", what.c_str());
    fflush(stderr);
    TaskbarApp::ROOT_WINDOW = nullptr;
    Close();
  }
};

// The tray icon's part towards the control panel: a worker that only is a
// flag (or the real icon's worker), a menu that only is a flag, and every
// call logged.
class HostOwner : public ControlPanelOwner {
 public:
  bool running = false;
  wxWindow *hidden = nullptr;  // the parent, never shown
  ControlPanel *panel = nullptr;
  OrvaneTaskBarIcon *icon = nullptr;  // "=tray": the worker is the icon's

  static void Timed(const char *call) {
    double at = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    fprintf(stderr, "owner-at: %.3f %s\n", at, call);
  }
  bool IsWorkerProcessRunning() override {
    if (icon) running = icon->IsWorkerProcessRunning();
    fprintf(stderr, "owner: running %d\n", running ? 1 : 0);
    fflush(stderr);
    return running;
  }
  void KillWorkerProcess(bool all) override {
    Timed("kill");
    fprintf(stderr, "owner: kill %d\n", all ? 1 : 0);
    fflush(stderr);
    if (icon) icon->KillWorkerProcess(all);
    running = false;
  }
  void SpawnWorkerProcess() override {
    Timed("spawn");
    fprintf(stderr, "owner: spawn\n");
    fflush(stderr);
    if (icon) icon->SpawnWorkerProcess();
    running = true;
  }
  void Enable(bool enable) override {
    fprintf(stderr, "owner: enable %d\n", enable ? 1 : 0);
    fflush(stderr);
    if (icon) icon->Enable(enable);
  }
  void OnControlPanelClosed(wxCloseEvent &) override {
    fprintf(stderr, "owner: closed\n");
    fflush(stderr);
    panel = nullptr;
  }

  void ShowNotification(const wxString &title, const wxString &text) override {
    fprintf(stderr, "owner: notify %s|%s\n", static_cast<const char *>(title.utf8_str()),
            static_cast<const char *>(text.utf8_str()));
    fflush(stderr);
  }
  void OnStop(wxCommandEvent &) override {
    fprintf(stderr, "owner: stop\n");
    fflush(stderr);
    wxTheApp->ExitMainLoop();
  }
  void OnPreferences(wxCommandEvent &) {
    if (!panel) {
      panel = new ControlPanel(this, hidden, ControlPanel::ID_CONTROLPANEL, _("Zelvo Control Panel"),
                               wxDefaultPosition, wxSize(450, 450),
                               wxCAPTION | wxCLOSE_BOX | wxRESIZE_BORDER | wxFRAME_NO_TASKBAR);
      fprintf(stderr, "owner: new panel\n");
    } else {
      fprintf(stderr, "owner: raise panel\n");
    }
    fflush(stderr);
    panel->Iconize(false);
    panel->SetFocus();
    panel->Raise();
    panel->Show(true);
  }
};

class HostApp : public wxApp {
 public:
  bool OnInit() override {
    // As the tray program has it.
    platform_window_guard_install();
    int second = 0, noroot = 0, setup = 0, controlpanel = 0, worker = 0, tray = 0;
    wxString account;
    for (int i = 1; i < argc; i++) {
      std::string a = wxString(argv[i]).utf8_str().data();
      if (a.rfind("--box=", 0) == 0) BOX = a.substr(6);
      if (a == "--second") second = 1;
      if (a == "--noroot") noroot = 1;
      if (a == "--setup" || a.rfind("--setup=", 0) == 0) {
        setup = 1;
        if (a.size() > 8) account = wxString::FromUTF8(a.substr(8).c_str());
      }
      if (a == "--controlpanel") controlpanel = 1;
      if (a == "--controlpanel=worker") controlpanel = worker = 1;
      if (a == "--controlpanel=tray") controlpanel = tray = 1;
    }
    static init_t iv;
    apr_pool_t *pool = nullptr;
    static char name[] = "zelvo-hookhost";
    static char *args[] = {name, nullptr};
    static char *env[] = {nullptr};
    if (guiutil_taskbar_start(1, args, env, 0, &iv, &pool)) {
      fprintf(stderr, "engine start failed\n");
      return false;
    }
    const char *logdir = nullptr;
    if (guiutil_taskbar_logdir(&logdir, pool) || testhook_start(logdir, &TaskbarApp::ROOT_WINDOW)) return false;
    if (setup) {
      wxImage::AddHandler(new wxXPMHandler);
      (new SetupStarter)->Run(account);
      fprintf(stderr, "host ready\n");
      fflush(stderr);
      return true;
    }
    testhook_register_table("HostFrame", MAP_host);
    HostFrame *f = new HostFrame;
    f->Show();
    if (!noroot) TaskbarApp::ROOT_WINDOW = f;
    if (controlpanel) {
      testhook_register_table("ControlPanel", MAP_controlpanel);
      testhook_register_table("ProxySettings", MAP_proxysettings);
      static HostOwner owner;
      owner.running = worker != 0;
      if (tray) {
        // The icon's hook commands too ("icon.pause" ...).
        OrvaneTaskBarIcon::TEST_SEAMS = true;
        TopWindow *top =
            new TopWindow(nullptr, TOPWINDOW_ID, TOPWINDOW_TITLE, wxDefaultPosition, wxSize(1, 1), TOPWINDOW_STYLE);
        owner.icon = top->GetTaskBarIcon();
        if (!owner.icon) {
          fprintf(stderr, "no tray icon\n");
          return false;
        }
        owner.hidden = top;
      } else {
        owner.hidden = new wxFrame(nullptr, wxID_ANY, "Hook host hidden parent", wxDefaultPosition, wxSize(1, 1));
      }
      wxFrame *tray = new wxFrame(nullptr, HOST_TRAY_FRAME, "Hook host tray", wxPoint(40, 500), wxSize(240, 80));
      wxPanel *p = new wxPanel(tray);
      wxButton *b = new wxButton(p, HOST_PREFERENCES, "Preferences", wxPoint(5, 5));
      b->Bind(wxEVT_BUTTON, &HostOwner::OnPreferences, &owner);
      // Closes the panel as its close box would (no window manager here).
      wxButton *c = new wxButton(p, HOST_CLOSE_PANEL, "Close panel", wxPoint(120, 5));
      c->Bind(wxEVT_BUTTON, [](wxCommandEvent &) {
        if (owner.panel) owner.panel->Close();
      });
      tray->Show();
    }
    if (second) {
      wxFrame *s = new wxFrame(nullptr, HOST_SECOND, "Hook host second", wxPoint(600, 40), wxSize(300, 200));
      wxPanel *p = new wxPanel(s);
      new wxTextCtrl(p, HOST_TEXT, "second", wxPoint(5, 5));
      new wxCheckBox(p, HOST_CHECK, "Second check", wxPoint(5, 60));
      host_bind_events(s);
      s->Show();
      wxFrame *h = new wxFrame(nullptr, HOST_HIDDEN_FRAME, "Hook host hidden");
      wxChoice *c = new wxChoice(h, HOST_CHOICE);
      c->Append("alpha");
      c->Append("beta");
      c->SetSelection(1);
      new wxHyperlinkCtrl(h, HOST_LINK, "Link", "https://example.invalid/x");
      wxTreeListCtrl *t = new wxTreeListCtrl(h, HOST_TREE, wxDefaultPosition, wxDefaultSize, wxTL_3STATE);
      t->AppendColumn("Name");
      wxTreeListItem top = t->AppendItem(t->GetRootItem(), "top");
      wxTreeListItem leaf = t->AppendItem(top, "leaf");
      t->AppendItem(t->GetRootItem(), "other");
      t->CheckItem(leaf, wxCHK_CHECKED);
      t->CheckItem(top, wxCHK_UNDETERMINED);
    }
    fprintf(stderr, "host ready\n");
    fflush(stderr);
    return true;
  }
};
wxIMPLEMENT_APP(HostApp);
