// The start-up window: an invisible frame made right after the engine is up.
// On its first idle event it decides how the run goes on:
// - a configured program (option isready): tray mode at once: the hidden
//   top window, whose tray icon runs everything else, then this window
//   closes;
// - otherwise the first-run setup: the install log in the home folder, a
//   network check that lets the user through certificate and proxy trouble,
//   then the setup wizard. A finished wizard leads to tray mode; a cancelled
//   one (or a network check given up) closes this window, which ends the
//   program, after offering an error report when the setup got far enough.
// The frame also carries the edit menu bar, so that paste works in the
// wizard's text fields.
#pragma once

#include <wx/bitmap.h>
#include <wx/frame.h>
#include <wx/icon.h>
#include <wx/wizard.h>

#include "facade/guiutil_taskbar.h"

class TopWindow;
class Setup;

// Which question a network test's result calls for.
enum initial_question_e {
  INITIAL_ASK_NONE = 0,        // the task host answered: no question
  INITIAL_ASK_CERTIFICATE = 1, // its certificate was refused
  INITIAL_ASK_CONNECTION = 2,  // it could not be reached (or the test could not be set up)
};

// The question for status (the network test's bits). A test that could not
// be set up at all (0xffff) saw no certificate: it asks about the connection.
initial_question_e initial_question_for(int status);

// The verbosity of a first run: network and start-up details, the HTTP
// client's trace, proxy and request-body logging.
#define INITIAL_SETUP_VERBOSE 0x80a

class Initial : public wxFrame {
 public:
  Initial(const init_t *iv, wxWindow *parent, wxWindowID id, const wxString &title, const wxPoint &pos,
          const wxSize &size, long style);
  ~Initial() override;

  void OnIdle(wxIdleEvent &event);
  // Repeats the network test until the task host answers or the user gives
  // up; whether it answers.
  bool CheckNetwork();
  // One network test (a second one with the CA bundle located again when the
  // task host did not answer), under a progress dialog; the test's bits.
  int GetNetworkStatus();
  // Fills the automatic-proxy cache: empty when the task host answers
  // directly, else the system proxy when the host answers through it.
  void GuessAndSetAutoProxy();
  // The certificate question: 1 allowed, -1 refused, 0 exit.
  int InformBadSSLCert();
  // The connection question: whether the user gives up.
  bool InformNetworkUnavail(int status);
  // The account of an earlier installation that can be restored, or empty.
  wxString DetectExistingAcct();
  void RunSetupWizard();
  void OnSyncWizardFinished(wxWizardEvent &event);
  void OnSyncWizardCancelled(wxWizardEvent &event);
  void InitOverlay();
  // The hidden top window with its tray icon (id 10065, "Zelvo", 1 x 1),
  // hidden; NULL, with "failed to create TopDialog object" logged, when it
  // has no tray icon.
  TopWindow *DisplaySpinner();
  // The first-time notification that this run calls for.
  void DisplayNotif(TopWindow *top);
  // With RESET_AUTOSTART set: the login item made again when it was on,
  // left off when it was off.
  void FixupAutostart();
  void RestartExplorer();
  void OnZelvoMenuSelected(wxCommandEvent &event);

  static bool ShowToolTips() { return true; }
  wxBitmap GetBitmapResource(const wxString &) { return wxNullBitmap; }
  wxIcon GetIconResource(const wxString &) { return wxNullIcon; }

  Setup *GetWizard() const { return m_wizard; }

 private:
  init_t m_init;               // the engine's start-up record
  bool m_overlayNeedsRestart;  // the file manager must restart for the overlays
  bool m_wizardShown;          // this run went through the first-run setup
  Setup *m_wizard;             // the open setup wizard, or NULL

  wxDECLARE_CLASS(Initial);
  wxDECLARE_EVENT_TABLE();
  wxDECLARE_NO_COPY_CLASS(Initial);
};
