#include "tray/initial.h"

wxIMPLEMENT_CLASS(Initial, wxFrame);

Initial::Initial(const init_t *iv, wxWindow *parent, wxWindowID id, const wxString &title, const wxPoint &pos,
                 const wxSize &size, long style)
    : wxFrame(parent, id, title, pos, size, style, "frame"), m_init(*iv) {
  Centre(wxBOTH);
}
