#include "tray/topwindow.h"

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
  // The tray icon (its class comes with the icon itself) is made here; until
  // then m_taskBarIcon stays NULL and IsOK() says so.
  return true;
}

TopWindow::~TopWindow() {
  // The tray icon, when there is one, goes before the frame: its own
  // destructor stops its timers and removes the status item. (No icon can
  // exist yet: see Create.)
}

bool TopWindow::IsOK() const { return m_taskBarIcon != nullptr; }

void TopWindow::ShowNotification(int kind) {
  (void)kind;
  if (!m_taskBarIcon) return;
}

void TopWindow::OnCloseWindow(wxCloseEvent &) {
  // Never vetoed.
  DestroyChildren();
  Destroy();
}

void TopWindow::OnSysColourChanged(wxSysColourChangedEvent &event) {
  DARK_MODE_LAST_CHECK = 0;
  event.Skip();
}
