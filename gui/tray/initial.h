// The start-up window: an invisible frame made right after the engine is up.
// For now it stays hidden and does nothing; the program runs until it is
// ended.
#pragma once

#include <wx/frame.h>

#include "facade/guiutil_taskbar.h"

class Initial : public wxFrame {
 public:
  Initial(const init_t *iv, wxWindow *parent, wxWindowID id, const wxString &title, const wxPoint &pos,
          const wxSize &size, long style);

 private:
  init_t m_init;  // the engine's start-up record

  wxDECLARE_CLASS(Initial);
  wxDECLARE_NO_COPY_CLASS(Initial);
};
