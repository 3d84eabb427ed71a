/*
 * Carries a launch from the frame's first idle event to tray mode or the setup wizard. A
 * configured program goes straight to the handler of a finished wizard, and a network check given
 * up goes to that of a cancelled one, both with a made-up event that has no page, so shortcuts and
 * real wizard results share the same endings. The wizard runs without blocking and reports back
 * through the event table. m_wizardShown tells the later steps whether this run went through
 * setup.
 */
#include "tray/initial.h"

#include <wx/busyinfo.h>
#include <wx/msgdlg.h>
#include <wx/progdlg.h>

#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "common/zelvopasswd.h"
#include "facade/guiutil.h"
#include "tray/taskbarapp.h"
#include "tray/topwindow.h"
#include "wizard/proxysettings.h"
#include "wizard/setup.h"

wxIMPLEMENT_CLASS(Initial, wxFrame);

wxBEGIN_EVENT_TABLE(Initial, wxFrame)
  EVT_MENU_RANGE(ZELVO_MENU_ID_FIRST, ZELVO_MENU_ID_LAST, Initial::OnZelvoMenuSelected)
  EVT_WIZARD_FINISHED(wxID_ANY, Initial::OnSyncWizardFinished)
  EVT_WIZARD_CANCEL(wxID_ANY, Initial::OnSyncWizardCancelled)
wxEND_EVENT_TABLE()

// Sizes of the buffers the facade fills.
#define INITIAL_PROXY_BUF 2048
#define INITIAL_ACCOUNT_BUF 1024
#define INITIAL_LABEL_BUF 256

// The error report's progress: the dialog and the label of the stage under
// way.
struct initial_sendlog_ctx_t {
  wxProgressDialog *dlg;
  // Kept between calls, since a percentage update brings no stage of its own and shows the last
  // one's label again.
  char label[INITIAL_LABEL_BUF];
};

// The report upload's stages (signalled through dltotal) and their labels.
static const struct {
  int stage;
  const char *label;
} INITIAL_SENDLOG_STAGES[] = {
    {-2, "Zipping log files"},     {-3, "Dumping database"}, {-4, "Zipping database"},
    {-5, "Sending error report"},  {-6, "Cleaning up"},      {-7, "Zipping crash reports"},
    {-8, "Zipping crash reports"}, {-9, "Zipping log files"},
};

// The progress callback of the error report: a stage's label, or the
// upload's percentage. 1 (stop) once the user cancelled.
static int initial_sendlogprog(void *ctx, double dltotal, double dlnow, double ultotal, double ulnow) {
  (void)dlnow;
  initial_sendlog_ctx_t *c = static_cast<initial_sendlog_ctx_t *>(ctx);
  bool cont = true;
  bool skip = false;
  if (!c || !c->dlg) return 0;
  for (const auto &s : INITIAL_SENDLOG_STAGES) {
    // The stages are small negative whole numbers, which a double holds exactly and a real
    // download size never equals, so == is enough.
    if (dltotal == s.stage) {
      strncpy(c->label, s.label, sizeof c->label - 1);
      c->label[sizeof c->label - 1] = '\0';
      cont = c->dlg->Pulse(wxString::FromUTF8(c->label), &skip);
      return cont && !skip ? 0 : 1;
    }
  }
  // Also keeps the percentage below 100: 256 of 1024 bytes gives 25, 1023 of 1024 gives 99. At its
  // maximum, a dialog without wxPD_AUTO_HIDE would wait for the user to close it.
  if (ultotal > 0 && ultotal > ulnow) {
    int pct = static_cast<int>(ulnow * 100 / ultotal);
    cont = c->dlg->Update(pct, wxString::FromUTF8(c->label), &skip);
  }
  return cont && !skip ? 0 : 1;
}

initial_question_e initial_question_for(int status) {
  // Comes first because this value has the bits of real failures set as well and would otherwise
  // pass for a refused certificate.
  if (status == GUIUTIL_NET_NOTEST) return INITIAL_ASK_CONNECTION;
  if (!(status & GUIUTIL_NET_TASK)) return INITIAL_ASK_NONE;
  if (status & GUIUTIL_NET_CERT) return INITIAL_ASK_CERTIFICATE;
  return INITIAL_ASK_CONNECTION;
}

Initial::Initial(const init_t *iv, wxWindow *parent, wxWindowID id, const wxString &title, const wxPoint &pos,
                 const wxSize &size, long style)
    : wxFrame(parent, id, title, pos, size, style, "frame"),
      m_init(*iv),
      m_overlayNeedsRestart(false),
      m_wizardShown(false),
      m_wizard(nullptr) {
  Centre(wxBOTH);
  // Puts the work off until the event loop runs; the constructor itself opens no dialog.
  Bind(wxEVT_IDLE, &Initial::OnIdle, this);
  SetMenuBar(ZelvoPasswdCreateZelvoMenuBar());
}

Initial::~Initial() {
  // Both endings reset m_wizard, so this acts only when the frame goes while the wizard is open,
  // and only if the root window is still that wizard.
  if (m_wizard && TaskbarApp::ROOT_WINDOW == m_wizard) TaskbarApp::ROOT_WINDOW = nullptr;
}

void Initial::OnZelvoMenuSelected(wxCommandEvent &event) { ZelvoPasswdMenuSelected(event, this); }

void Initial::OnIdle(wxIdleEvent &) {
  static int alreadycalled = 0;
  if (alreadycalled) {
    LOG("OnIdle called more than once!");
    return;
  }
  // Unbound before any dialog opens: a modal dialog runs its own event loop, whose idle events
  // would enter here again.
  Unbind(wxEVT_IDLE, &Initial::OnIdle, this);
  alreadycalled = 1;
  m_wizardShown = false;
  if (OPT && OPT->isready) {
    wxWizardEvent ev(wxEVT_NULL, -1, true, nullptr);
    OnSyncWizardFinished(ev);
    return;
  }
  // Set before the network check so that its log lines come under the first-run settings.
  VERBOSE = INITIAL_SETUP_VERBOSE;
  guiutil_enable_homedir_log(1);
  if (CheckNetwork()) {
    RunSetupWizard();
  } else {
    // Without a page the handler skips the question about an error report and just closes the
    // frame.
    wxWizardEvent ev(wxEVT_NULL, -1, true, nullptr);
    OnSyncWizardCancelled(ev);
  }
  // RunSetupWizard returns with the wizard still open, so its events find this true, while the
  // direct call for a configured program above ran with false.
  m_wizardShown = true;
}

bool Initial::CheckNetwork() {
  // Starts as "not tested", which has the task bit set, so the loop runs at least once.
  int status = GUIUTIL_NET_NOTEST;
  bool stop = false;
  while (!stop && (status & GUIUTIL_NET_TASK)) {
    status = GetNetworkStatus();
    switch (initial_question_for(status)) {
      case INITIAL_ASK_NONE:
        break;
      case INITIAL_ASK_CERTIFICATE:
        // Only Exit (0) ends the loop. Yes (1) and No (-1) both lead to another test, so after No
        // a certificate refused again brings the question back.
        stop = InformBadSSLCert() == 0;
        break;
      case INITIAL_ASK_CONNECTION:
        stop = InformNetworkUnavail(status);
        if (!stop) {
          ProxySettings *dlg = new ProxySettings(nullptr, nullptr, SYMBOL_PROXYSETTINGS_IDNAME,
                                                 SYMBOL_PROXYSETTINGS_TITLE, SYMBOL_PROXYSETTINGS_POSITION,
                                                 SYMBOL_PROXYSETTINGS_SIZE, SYMBOL_PROXYSETTINGS_STYLE);
          // The dialog's result is not looked at: the next pass tests again whether or not
          // anything was changed.
          dlg->ShowModal();
          dlg->Destroy();
        }
        break;
    }
  }
  return !(status & GUIUTIL_NET_TASK);
}

int Initial::GetNetworkStatus() {
  int status;
  // A local object, so it is gone before CheckNetwork puts its question to the user.
  wxProgressDialog dlg(_("Checking"), _("Checking for network connection    "), 100, this, wxPD_APP_MODAL);
  dlg.Pulse("");
  GuessAndSetAutoProxy();
  status = guiutil_test_network(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 1, nullptr, nullptr,
                                guiutil_get_ignore_ssl_check());
  LOG("guiutil_test_network returned %d", status);
  if (status & GUIUTIL_NET_TASK) {
    // The CA bundle located again, in case the installation moved.
    guiutil_init_custom_certs();
    // The second result replaces the first, so a failure cured by locating the bundle again never
    // reaches the user.
    status = guiutil_test_network(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 1, nullptr, nullptr,
                                  guiutil_get_ignore_ssl_check());
    LOG("guiutil_test_network returned %d", status);
  }
  return status;
}

// Every way out writes the cache, so a proxy found in an earlier pass does not outlive a change of
// network. A test counts here only when its whole result is 0, which is stricter than the task bit
// GetNetworkStatus looks at.
void Initial::GuessAndSetAutoProxy() {
  char buf[INITIAL_PROXY_BUF];
  int ignore = guiutil_get_ignore_ssl_check();
  if (guiutil_test_network(nullptr, nullptr, nullptr, nullptr, nullptr, "", 1, 1, nullptr, nullptr, ignore) == 0) {
    guiutil_set_autoproxy_cache("");
    return;
  }
  // Emptied first, so a guess that reports success without writing anything counts as no proxy.
  buf[0] = '\0';
  if (guiutil_guess_proxy(buf, sizeof buf, nullptr, nullptr) == 0 && buf[0] &&
      guiutil_test_network(nullptr, nullptr, nullptr, nullptr, nullptr, buf, 1, 1, nullptr, nullptr, ignore) == 0) {
    guiutil_set_autoproxy_cache(buf);
    return;
  }
  guiutil_set_autoproxy_cache("");
}

int Initial::InformBadSSLCert() {
  wxMessageDialog box(nullptr, _("Third-party SSL certificate detected"), _("Third-party SSL certificate detected"),
                      wxYES_NO | wxCANCEL | wxICON_ERROR | wxCENTRE);
  box.SetYesNoCancelLabels(_("Yes"), _("No"), _("Exit"));
  box.SetExtendedMessage(
      _("Allow these types of certificates?\nAllowing third-party SSL certificates may help Zelvo work behind "
        "corporate firewalls and antivirus programs that monitor SSL traffic."));
  switch (box.ShowModal()) {
    case wxID_YES:
      // Adds the system's certificate store; the service's certificate is
      // verified either way.
      guiutil_set_ignore_ssl_check("1");
      guiutil_update_global_options();
      return 1;
    case wxID_NO:
      guiutil_set_ignore_ssl_check("0");
      guiutil_update_global_options();
      return -1;
    // Exit and closing the box both end here, with the setting left as it was.
    default:
      return 0;
  }
}

bool Initial::InformNetworkUnavail(int status) {
  wxMessageDialog box(this, wxString::Format(_("Can't make an Internet connection to Zelvo. (%x)"), status),
                      _("Connection Error"), wxOK | wxCANCEL | wxICON_ERROR | wxCENTRE);
  box.SetOKCancelLabels(_("Configure ..."), _("Cancel"));
  box.SetExtendedMessage(_("Do you need to configure a proxy?"));
  // The OK button is the one labelled "Configure ...", so anything but Cancel leads on to the
  // proxy dialog.
  return box.ShowModal() == wxID_CANCEL;
}

wxString Initial::DetectExistingAcct() {
  char buf[INITIAL_ACCOUNT_BUF];
  wxProgressDialog dlg(_("Checking"), _("Checking for an existing Zelvo account    "), 100, this, wxPD_APP_MODAL);
  dlg.Pulse("");
  memset(buf, 0, sizeof buf);
  // A result of 0 means nothing to restore, whatever the call may have left in the buffer. Text
  // that is not valid UTF-8 also comes out empty below, and RunSetupWizard then shows the welcome
  // page.
  if (guiutil_restore_is_possible(buf, sizeof buf) == 0) buf[0] = '\0';
  buf[sizeof buf - 1] = '\0';
  return wxString::FromUTF8(buf);
}

void Initial::RunSetupWizard() {
  wxString account = DetectExistingAcct();
  // This frame is the parent and its event table handles the wizard's end, so it has to outlive
  // the wizard.
  m_wizard = new Setup(account, this, ID_SETUP, wxDefaultPosition);
  // To the front: on this desktop the toolkit's raise and show present it.
  m_wizard->Iconize(false);
  m_wizard->SetFocus();
  m_wizard->Raise();
  m_wizard->Show(true);
  TaskbarApp::ROOT_WINDOW = m_wizard;
  if (account.empty()) {
    m_wizard->ShowPage(m_wizard->GetWelcomePage(), true);
  } else {
    m_wizard->ShowPage(m_wizard->GetAcctExistsPage(), true);
  }
}

void Initial::OnSyncWizardFinished(wxWizardEvent &) {
  guiutil_enable_homedir_log(-1);
  // In memory only: the wizard stored its settings.
  if (OPT) OPT->isready = 1;
  InitOverlay();
  // Made before this frame closes, because by default the toolkit leaves its main loop once the
  // last top-level window is gone. On NULL the three steps below are skipped and the frame closes
  // all the same.
  TopWindow *top = DisplaySpinner();
  if (top) {
    FixupAutostart();
    RestartExplorer();
    DisplayNotif(top);
  }
  // Forgotten before Close, so that the destructor does not touch the root window.
  m_wizard = nullptr;
  TaskbarApp::ROOT_WINDOW = nullptr;
  Close();
}

void Initial::OnSyncWizardCancelled(wxWizardEvent &event) {
  guiutil_enable_homedir_log(0);
  wxWizardPage *page = event.GetPage();
  // Nothing worth reporting before the user got past the first steps.
  if (page && page->GetId() != ID_WZPAGE_WELCOME && page->GetId() != ID_WZPAGE_PERINFO) {
    wxMessageDialog box(nullptr, _("Zelvo could not be installed. Would you like to report this problem?"),
                        _("Installation Failed"), wxYES_NO | wxICON_WARNING | wxCENTRE);
    box.SetYesNoLabels(_("Yes"), _("Cancel"));
    if (box.ShowModal() == wxID_YES) {
      wxProgressDialog dlg(_("Sending Error Logs"), _("Gathering information"), 100, nullptr, wxPD_CAN_ABORT);
      initial_sendlog_ctx_t ctx;
      // Clears the label too, so an upload percentage arriving before any stage shows an empty
      // text.
      memset(&ctx, 0, sizeof ctx);
      ctx.dlg = &dlg;
      guiutil_send_debug_info(initial_sendlogprog, &ctx, "dummy", 0);
    }
  }
  m_wizard = nullptr;
  TaskbarApp::ROOT_WINDOW = nullptr;
  Close();
}

void Initial::InitOverlay() {
  // The platform layer's system version: the toolkit reports the kernel's
  // release here.
  int major = 0, minor = 0, patch = 0;
  guiutil_os_version(&major, &minor, &patch);
  // 0 once the overlays are in place; no branch asks for a file-manager
  // restart on this system.
  if (guiutil_init_overlay(major, minor, patch)) LOG("overlays not set up on %d.%d", major, minor);
  // Skipped at an ordinary start of a configured program, where m_wizardShown is false.
  if (m_wizardShown) guiutil_favourite_make();
}

TopWindow *Initial::DisplaySpinner() {
  TopWindow *top = new TopWindow(nullptr, TOPWINDOW_ID, TOPWINDOW_TITLE, wxDefaultPosition, wxSize(1, 1),
                                 TOPWINDOW_STYLE);
  if (!top->IsOK()) {
    LOG("failed to create TopDialog object");
    // Destroy instead of delete, as the toolkit may still have events pending for a top-level
    // window.
    top->Destroy();
    return nullptr;
  }
  top->Hide();
  TaskbarApp::ROOT_WINDOW = top;
  return top;
}

// The first match wins: a setup in this run, then TASKBAR_INITIAL_NOTIFICATION, where "upgrade"
// gives the upgrade notice and any other value, even an empty one, the installed notice, then the
// two upgrade variables, which need only be set. Otherwise NOTIF_NONE is passed on.
void Initial::DisplayNotif(TopWindow *top) {
  OrvaneTaskBarIcon::notif_e kind = OrvaneTaskBarIcon::NOTIF_NONE;
  const char *initial = getenv("TASKBAR_INITIAL_NOTIFICATION");
  if (m_wizardShown) {
    kind = OrvaneTaskBarIcon::NOTIF_INSTALLED;
  } else if (initial) {
    kind = strcmp(initial, "upgrade") == 0 ? OrvaneTaskBarIcon::NOTIF_UPGRADED : OrvaneTaskBarIcon::NOTIF_INSTALLED;
  } else if (getenv("TASKBAR_UPGRADE_NOTIFICATION") || getenv("SHOW_UPGRADE_NOTIFICATION")) {
    kind = OrvaneTaskBarIcon::NOTIF_UPGRADED;
  }
  top->ShowNotification(kind);
}

void Initial::FixupAutostart() {
  int enabled = 0;
  if (!getenv("RESET_AUTOSTART")) return;
  // Read before the item is removed, since afterwards its state would be lost. If the query writes
  // nothing, enabled stays 0 and the item stays off.
  guiutil_is_autostart_enabled(&enabled);
  guiutil_disable_autostart();
  if (enabled) guiutil_enable_autostart();
}

void Initial::RestartExplorer() {
  if (!m_overlayNeedsRestart) return;
  // The notice stays up until the restart call returns and this object goes out of scope.
  wxBusyInfo busy(_("Configuring Zelvo"));
  guiutil_restart_explorer();
}
