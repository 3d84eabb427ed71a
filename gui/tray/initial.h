// The start-up window: an invisible frame made right after the engine is up.
// On its first idle event a configured program (option isready) makes the
// hidden top window, whose tray icon runs everything else, and closes
// itself; the first-run setup comes with the setup wizard.
#pragma once

#include <wx/frame.h>

#include "facade/guiutil_taskbar.h"

class TopWindow;

class Initial : public wxFrame {
 public:
  Initial(const init_t *iv, wxWindow *parent, wxWindowID id, const wxString &title, const wxPoint &pos,
          const wxSize &size, long style);

  void OnIdle(wxIdleEvent &event);
  // The hidden top window with its tray icon (id 10065, "Zelvo", 1 x 1),
  // hidden; NULL, with "failed to create TopDialog object" logged, when it
  // has no tray icon.
  TopWindow *DisplaySpinner();

 private:
  init_t m_init;  // the engine's start-up record

  wxDECLARE_CLASS(Initial);
  wxDECLARE_NO_COPY_CLASS(Initial);
};
