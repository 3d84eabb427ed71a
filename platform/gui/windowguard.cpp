#include "gui/windowguard.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <wx/app.h>
#include <wx/dialog.h>
#include <wx/toplevel.h>
#include <wx/weakref.h>

#include "base/log.h"

// The program's top-level window whose widget is widget, or nullptr.
static wxTopLevelWindow *windowguard_find(GtkWidget *widget) {
  for (wxWindow *w : wxTopLevelWindows) {
    if (w && w->GetHandle() == widget) return dynamic_cast<wxTopLevelWindow *>(w);
  }
  return nullptr;
}

// Ends a window whose native window is gone, once the event that told of it
// is over.
static void windowguard_end(wxWeakRef<wxTopLevelWindow> ref) {
  wxTopLevelWindow *w = ref.get();
  if (!w || w->IsBeingDeleted()) return;
  wxDialog *dialog = dynamic_cast<wxDialog *>(w);
  if (dialog && dialog->IsModal()) {
    dialog->EndModal(wxID_CANCEL);
    return;
  }
  w->Close(true);
}

// GtkWindow's "destroy-event": the toolkit would destroy the widget next.
// For a window of the program the widget stays and the window ends its own
// way; any other window goes on as the toolkit has it.
static gboolean windowguard_destroy_event(GtkWidget *widget, GdkEventAny *event) {
  if (GTK_IS_DIALOG(widget)) {
    // A dialog GTK runs for the toolkit (a message box, a chooser) ends as
    // its close box ends it; whoever runs it destroys it afterwards.
    LOG("a dialog was destroyed by another program: it ends as cancelled");
    gtk_dialog_response(GTK_DIALOG(widget), GTK_RESPONSE_DELETE_EVENT);
    return TRUE;
  }
  wxTopLevelWindow *w = windowguard_find(widget);
  if (!w) {
    gboolean handled = FALSE;
    g_signal_chain_from_overridden_handler(widget, event, &handled);
    return handled;
  }
  LOG("a window was destroyed by another program: it closes (%s)",
      static_cast<const char *>(w->GetTitle().utf8_str()));
  wxWeakRef<wxTopLevelWindow> ref(w);
  if (wxTheApp) wxTheApp->CallAfter([ref] { windowguard_end(ref); });
  return TRUE;
}

static XErrorHandler WINDOWGUARD_XERROR_NEXT = nullptr;

// Requests the program made on a window after another program destroyed it
// (a repaint before the window has ended) come back as BadWindow or
// BadDrawable, often before the toolkit has even read the destroy notice;
// the toolkit's own handler would end the program for them. An error on a
// window the program created can only mean that window is gone: it is
// logged once per window and dropped. Every other error goes on as before.
// Runs inside Xlib: no X requests here.
static int windowguard_xerror(Display *dpy, XErrorEvent *err) {
  static XID last_logged = 0;
  if (err->error_code == BadWindow || err->error_code == BadDrawable) {
    GdkDisplay *display = gdk_x11_lookup_xdisplay(dpy);
    GdkWindow *window = display ? gdk_x11_window_lookup_for_display(display, err->resourceid) : nullptr;
    if (window && gdk_window_get_window_type(window) != GDK_WINDOW_FOREIGN) {
      if (err->resourceid != last_logged) {
        last_logged = err->resourceid;
        LOG("a request on a window another program destroyed was refused (X error %d, request %d): ignored",
            static_cast<int>(err->error_code), static_cast<int>(err->request_code));
      }
      return 0;
    }
  }
  return WINDOWGUARD_XERROR_NEXT ? WINDOWGUARD_XERROR_NEXT(dpy, err) : 0;
}

void platform_window_guard_install(void) {
  static bool installed = false;
  if (installed) return;
  installed = true;
  // After the toolkit opened its display, so its handler is the one wrapped.
  if (GDK_IS_X11_DISPLAY(gdk_display_get_default())) WINDOWGUARD_XERROR_NEXT = XSetErrorHandler(windowguard_xerror);
  g_signal_override_class_handler("destroy-event", GTK_TYPE_WINDOW, G_CALLBACK(windowguard_destroy_event));
}
