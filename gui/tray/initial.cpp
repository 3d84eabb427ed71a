#include "tray/initial.h"

#include "base/log.h"
#include "facade/guiutil.h"
#include "tray/taskbarapp.h"
#include "tray/topwindow.h"

wxIMPLEMENT_CLASS(Initial, wxFrame);

Initial::Initial(const init_t *iv, wxWindow *parent, wxWindowID id, const wxString &title, const wxPoint &pos,
                 const wxSize &size, long style)
    : wxFrame(parent, id, title, pos, size, style, "frame"), m_init(*iv) {
  Centre(wxBOTH);
  Bind(wxEVT_IDLE, &Initial::OnIdle, this);
}

void Initial::OnIdle(wxIdleEvent &) {
  static int alreadycalled = 0;
  if (alreadycalled) {
    LOG("OnIdle called more than once!");
    return;
  }
  Unbind(wxEVT_IDLE, &Initial::OnIdle, this);
  alreadycalled = 1;
  if (!OPT || !OPT->isready) return;  // the first-run setup comes with the wizard
  // Tray mode. An install log left by an earlier cancelled setup goes; the
  // top window's icon starts the workers and runs the rest.
  guiutil_enable_homedir_log(-1);
  OPT->isready = 1;
  TopWindow *top = DisplaySpinner();
  (void)top;
  TaskbarApp::ROOT_WINDOW = nullptr;
  Close();
}

TopWindow *Initial::DisplaySpinner() {
  TopWindow *top = new TopWindow(nullptr, TOPWINDOW_ID, TOPWINDOW_TITLE, wxDefaultPosition, wxSize(1, 1),
                                 TOPWINDOW_STYLE);
  if (!top->IsOK()) {
    LOG("failed to create TopDialog object");
    top->Destroy();
    return nullptr;
  }
  top->Hide();
  TaskbarApp::ROOT_WINDOW = top;
  return top;
}
