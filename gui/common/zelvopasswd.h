// The application's edit menu bar: one menu with Paste, so that the paste
// shortcut works in the text fields of the windows that set it (on GTK the
// bar shows, and the fields also paste by themselves).
#pragma once

#include <wx/event.h>
#include <wx/frame.h>
#include <wx/menu.h>

// The menu ids the frames route to ZelvoPasswdMenuSelected; only Paste acts.
#define ZELVO_MENU_ID_FIRST 6999
#define ZELVO_MENU_ID_PASTE 7000
#define ZELVO_MENU_ID_LAST 7001

// A new menu bar with the one menu "Zelvo Edit" holding "&Paste\tCTRL-V"
// (id ZELVO_MENU_ID_PASTE). The caller owns it and gives it to its frame.
wxMenuBar *ZelvoPasswdCreateZelvoMenuBar(void);

// A frame's handler of the menu ids ZELVO_MENU_ID_FIRST..ZELVO_MENU_ID_LAST:
// Paste puts the clipboard's text into the focused text field, replacing
// its selection (nothing when no text field has the focus or the clipboard
// cannot be opened; a clipboard without text replaces the selection by
// nothing), and marks the event handled. Other ids do nothing.
void ZelvoPasswdMenuSelected(wxCommandEvent &event, wxFrame *frame);
