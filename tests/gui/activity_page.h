// The Progress page's controls built by the control panel's own builder into
// a frame of a test or benchmark program, optionally altered to show a
// fault: the activity list finds them there as it finds them in the control
// panel.
#pragma once

#include <wx/frame.h>
#include <wx/listctrl.h>
#include <wx/panel.h>
#include <wx/sizer.h>

#include "panel/activitylist.h"
#include "panel/progresspage.h"

// The Progress page as the control panel lays it out, in frame; without
// the no-activity panel when noIdlePanel; with a plain "Excluded Files" list
// instead of its virtual form when plainExcluded. Returns the activity area
// sizer.
inline wxBoxSizer *build_page(wxFrame *frame, bool noIdlePanel = false, bool plainExcluded = false) {
  namespace id = activity_id;
  wxPanel *page = new wxPanel(frame, id::PANEL_ACTIVITY);
  wxBoxSizer *area = progresspage_build(page, wxNullBitmap);
  wxWindow *scrolled = area->GetContainingWindow();
  if (noIdlePanel) scrolled->FindWindow(id::PANEL_NO_IO)->Destroy();
  if (plainExcluded) {
    wxWindow *virt = scrolled->FindWindow(id::EXCLUDED_LISTCTRL);
    size_t at = 0;
    while (area->GetItem(at)->GetWindow() != virt) at++;
    virt->Destroy();
    area->Insert(at, new wxListCtrl(scrolled, id::EXCLUDED_LISTCTRL, wxDefaultPosition, wxSize(100, 100),
                                    wxLC_REPORT | wxLC_SINGLE_SEL | wxBORDER_NONE),
                 1, wxEXPAND, 5);
  }
  return area;
}
