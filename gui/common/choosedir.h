// The program's one directory chooser. Normally the toolkit's wxDirDialog;
// with the test hook on, the hook's modal question answers it instead (the
// native GTK chooser cannot be driven reliably by synthetic input): the
// answer "cancel" cancels, "ok:" and an absolute path confirms that path,
// any other answer shows the real chooser.
#pragma once

#include <wx/string.h>
#include <wx/window.h>

// Lets the user pick a directory: message is the chooser's prompt,
// defaultpath where it starts (may be empty), style the wxDirDialog style
// bits. wxID_OK with the chosen directory in *path, or wxID_CANCEL with
// *path unchanged.
int ChooseDirectory(wxWindow *parent, const wxString &message, const wxString &defaultpath, long style,
                    wxString *path);
