#include "gui/windowguard.h"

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

void platform_window_guard_install(void) {
  static bool installed = false;
  if (installed) return;
  installed = true;
  g_signal_override_class_handler("destroy-event", GTK_TYPE_WINDOW, G_CALLBACK(windowguard_destroy_event));
}
