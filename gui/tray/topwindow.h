// The hidden top window: a frame that is never shown, owns the tray icon
// and is the parent of the tray's dialogs. Closing it destroys its children
// and itself; with the last top-level window gone the program ends.
#pragma once

#include <wx/bitmap.h>
#include <wx/frame.h>
#include <wx/icon.h>

#include "tray/orvanetaskbar.h"

// How the start-up window makes it: id, title, size and style.
#define TOPWINDOW_ID 10065
#define TOPWINDOW_TITLE "Zelvo"
#define TOPWINDOW_STYLE (wxCAPTION | wxNO_BORDER | wxRESIZE_BORDER | wxFRAME_NO_TASKBAR)

class TopWindow : public wxFrame {
 public:
  TopWindow();
  TopWindow(wxWindow *parent, wxWindowID id, const wxString &title, const wxPoint &pos, const wxSize &size,
            long style);
  ~TopWindow() override;

  // Makes the frame (window name "frame"), centred on the screen, then the
  // tray icon (none before the engine's options are loaded, logged). true.
  bool Create(wxWindow *parent, wxWindowID id, const wxString &title, const wxPoint &pos, const wxSize &size,
              long style);
  // Whether the tray icon exists.
  bool IsOK() const;
  // Shows the tray icon's first-time notification; nothing without a tray
  // icon.
  void ShowNotification(OrvaneTaskBarIcon::notif_e kind);
  // The tray icon, or NULL.
  OrvaneTaskBarIcon *GetTaskBarIcon() const { return m_taskBarIcon; }

  static bool ShowToolTips() { return true; }
  wxBitmap GetBitmapResource(const wxString &) { return wxNullBitmap; }
  wxIcon GetIconResource(const wxString &) { return wxNullIcon; }

  void OnCloseWindow(wxCloseEvent &event);
  // The desktop's colours changed (a theme switch, dark or light): the tray
  // icon asks for the appearance again at its next image update.
  void OnSysColourChanged(wxSysColourChangedEvent &event);

 private:
  OrvaneTaskBarIcon *m_taskBarIcon;  // the tray icon made by Create; NULL before

  wxDECLARE_DYNAMIC_CLASS(TopWindow);
  wxDECLARE_EVENT_TABLE();
  wxDECLARE_NO_COPY_CLASS(TopWindow);
};
