#include "tray/topwindow.h"

#include "base/log.h"
#include "tray/trayimages.h"

wxIMPLEMENT_DYNAMIC_CLASS(TopWindow, wxFrame);

wxBEGIN_EVENT_TABLE(TopWindow, wxFrame)
  EVT_CLOSE(TopWindow::OnCloseWindow)
  EVT_SYS_COLOUR_CHANGED(TopWindow::OnSysColourChanged)
wxEND_EVENT_TABLE()

TopWindow::TopWindow() : m_taskBarIcon(nullptr) {}

TopWindow::TopWindow(wxWindow *parent, wxWindowID id, const wxString &title, const wxPoint &pos,
                     const wxSize &size, long style)
    : m_taskBarIcon(nullptr) {
  Create(parent, id, title, pos, size, style);
}

bool TopWindow::Create(wxWindow *parent, wxWindowID id, const wxString &title, const wxPoint &pos,
                       const wxSize &size, long style) {
  wxFrame::Create(parent, id, title, pos, size, style, "frame");
  Centre(wxBOTH);
  // The icon reads the options from its start: without them (the engine not
  // started) there is none, and IsOK() says so.
  if (OPT) {
    m_taskBarIcon = new OrvaneTaskBarIcon(this);
  } else {
    LOG("no options loaded: no tray icon");
  }
  return true;
}

TopWindow::~TopWindow() {
  // The tray icon goes before the frame: its destructor stops its timers
  // and removes the status item.
  delete m_taskBarIcon;
  m_taskBarIcon = nullptr;
}

bool TopWindow::IsOK() const { return m_taskBarIcon != nullptr; }

void TopWindow::ShowNotification(OrvaneTaskBarIcon::notif_e kind) {
  if (!m_taskBarIcon) return;
  m_taskBarIcon->ShowFirstTimeNotification(kind);
}

void TopWindow::OnCloseWindow(wxCloseEvent &) {
  // Never vetoed. The status item and the timers stop before anything of
  // the frame goes.
  if (m_taskBarIcon) m_taskBarIcon->Cleanup();
  DestroyChildren();
  Destroy();
}

void TopWindow::OnSysColourChanged(wxSysColourChangedEvent &event) {
  DARK_MODE_LAST_CHECK = 0;
  event.Skip();
}
