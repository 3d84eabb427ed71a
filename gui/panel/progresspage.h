// The control panel's Progress page: its layout, and the texts of what its
// handlers show (the explanation of a delayed item, the Network page's
// monthly usage labels that the page's refresh keeps current). The page's
// handlers and its refresh are members of ControlPanel; the model that keeps
// the page current is ActivityList.
#pragma once

#include <wx/bitmap.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/string.h>

// Builds the page's controls on page (the notebook's panel): the group box,
// the scrolled activity area and, in it, the no-activity panel, the general
// and digest lines, the three lists and the nine transfer rows, with their
// placeholder texts; icon is the image of the lines and rows. Returns the
// activity area's sizer (the scrolled window's), which the activity list is
// made over.
wxBoxSizer *progresspage_build(wxPanel *page, const wxBitmap &icon);

// What activating a delayed item explains: the title, message and extended
// message (catalogue keys, translated when shown; trailing blanks belong to
// them), and whether a Yes shows the item in the file manager.
struct delayed_explanation_t {
  const char *title;
  const char *message;
  const char *extmsg;
  bool reveal;
};
// Whether a code's texts depend on whether its item exists in the sync
// folder (10 and 20).
bool progresspage_delayed_needs_exists(int code);
// The explanation of a code for an item that exists or not: 0 and *out for a
// code of the table; 1 (out untouched) for any other code: 50 (a folder
// with too many entries) and 0 (an entry without a code) have texts of
// their own or none.
int progresspage_delayed_explanation(int code, bool exists, delayed_explanation_t *out);
// The text of a code-50 entry: "Cannot Sync the contents of <folder>, since
// it contains over <limit> files.", the folder as the list shows it
// ("the Zelvo Folder" for the sync folder itself, shown as "<Zelvo Folder>").
wxString progresspage_overfull_text(const wxString &shown, int limit);

// One monthly usage label of the Network page: with a limit above 0 the
// share used ("98.0%"), red above 95 %, and a help text ("980MB uploaded"
// from helpfmt, "%.0fMB uploaded"); without a limit the amount in bytes
// ("1.5 KB", "-" for none), the default colour, the help text left as it is.
struct usage_label_t {
  wxString text;
  bool red = false;
  bool setHelp = false;
  wxString help;
};
usage_label_t progresspage_usage_label(double used, double limit, const wxString &helpfmt);
