#include "common/zelvopasswd.h"

#include <wx/clipbrd.h>
#include <wx/dataobj.h>
#include <wx/intl.h>
#include <wx/log.h>
#include <wx/textctrl.h>
#include <wx/window.h>

wxMenuBar *ZelvoPasswdCreateZelvoMenuBar(void) {
  wxMenuBar *bar = new wxMenuBar;
  wxMenu *edit = new wxMenu;
  edit->Append(ZELVO_MENU_ID_PASTE, _("&Paste\tCTRL-V"), wxEmptyString, wxITEM_NORMAL);
  bar->Append(edit, _("Zelvo Edit"));
  return bar;
}

static void HandlePaste(wxCommandEvent &event, wxFrame *) {
  wxTextDataObject data;
  wxTextCtrl *text = dynamic_cast<wxTextCtrl *>(wxWindow::FindFocus());
  if (text && wxTheClipboard->Open()) {
    long from = 0, to = 0;
    text->GetSelection(&from, &to);
    // A clipboard without text leaves the object empty: the selection is
    // replaced by nothing.
    {
      wxLogNull quiet;  // no box about a missing text format
      wxTheClipboard->GetData(data);
    }
    text->Replace(from, to, data.GetText());
    wxTheClipboard->Close();
  }
  event.Skip(false);
}

void ZelvoPasswdMenuSelected(wxCommandEvent &event, wxFrame *frame) {
  if (event.GetId() == ZELVO_MENU_ID_PASTE) HandlePaste(event, frame);
}
