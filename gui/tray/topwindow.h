// The hidden top window: a frame that is never shown, owns the tray icon
// and is the parent of the tray's dialogs. Closing it destroys its children
// and itself; with the last top-level window gone the program ends.
#pragma once

#include <wx/bitmap.h>
#include <wx/frame.h>
#include <wx/icon.h>

class OrvaneTaskBarIcon;

// How the start-up window makes it: id, title, size and style.
#define TOPWINDOW_ID 10065
#define TOPWINDOW_TITLE "Zelvo"
#define TOPWINDOW_STYLE (wxCAPTION | wxNO_BORDER | wxRESIZE_BORDER | wxFRAME_NO_TASKBAR)

// The first-time notifications ShowNotification names (the tray icon's
// notif_e): none, installed, upgraded.
#define TOPWINDOW_NOTIF_NONE 0
#define TOPWINDOW_NOTIF_INSTALLED 1
#define TOPWINDOW_NOTIF_UPGRADED 2

class TopWindow : public wxFrame {
 public:
  TopWindow();
  TopWindow(wxWindow *parent, wxWindowID id, const wxString &title, const wxPoint &pos, const wxSize &size,
            long style);
  ~TopWindow() override;

  // Makes the frame (window name "frame"), centred on the screen, then the
  // tray icon. true.
  bool Create(wxWindow *parent, wxWindowID id, const wxString &title, const wxPoint &pos, const wxSize &size,
              long style);
  // Whether the tray icon exists.
  bool IsOK() const;
  // Shows the tray icon's first-time notification kind (TOPWINDOW_NOTIF_*);
  // nothing without a tray icon.
  void ShowNotification(int kind);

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
