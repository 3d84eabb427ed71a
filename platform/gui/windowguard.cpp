#include "gui/windowguard.h"

#include <X11/Xlib.h>
#include <dlfcn.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <wx/app.h>
#include <wx/dialog.h>
#include <wx/toplevel.h>
#include <wx/weakref.h>

#include <atomic>
#include <mutex>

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

// The handler the guard's wraps: the toolkit's, which ends the program.
static XErrorHandler WINDOWGUARD_XERROR_NEXT = nullptr;
// The toolkit's display, whose windows the guard knows.
static Display *WINDOWGUARD_XDISPLAY = nullptr;
// Once installed, the guard's front handler stays Xlib's handler for good
// and the handler the program last set (WINDOWGUARD_XERROR_SET) runs
// behind it; WINDOWGUARD_XERROR_FROM is the first request made after that
// handler took over from the guard's.
static std::atomic<bool> WINDOWGUARD_XERROR_FRONT{false};
static std::atomic<XErrorHandler> WINDOWGUARD_XERROR_SET{nullptr};
static std::atomic<unsigned long> WINDOWGUARD_XERROR_FROM{0};
static std::mutex WINDOWGUARD_XERROR_LOCK;

// The program's windows another program destroyed, the latest few: the
// serial of the first refusal of a request on each (0: none yet) and of
// the first request after the toolkit read its destroy notice (0: not yet).
struct windowguard_gone_t {
  XID window;
  unsigned long refused;
  unsigned long noticed;
};
static windowguard_gone_t WINDOWGUARD_GONE[8];
static unsigned WINDOWGUARD_GONE_NEXT = 0;
// RENDER's first error code (its BadPicture is the next), or -1.
static int WINDOWGUARD_RENDER_ERROR = -1;

static windowguard_gone_t *windowguard_gone_find(XID window, bool add) {
  for (windowguard_gone_t &g : WINDOWGUARD_GONE)
    if (g.window == window) return &g;
  if (!add) return nullptr;
  windowguard_gone_t &g = WINDOWGUARD_GONE[WINDOWGUARD_GONE_NEXT++ % 8];
  g = windowguard_gone_t{window, 0, 0};
  return &g;
}

static bool windowguard_serial_before(unsigned long a, unsigned long b) { return static_cast<long>(a - b) < 0; }

// Whether err is a refusal of a request on a window the program created,
// which can only mean that window is gone, or the refusal of a request on a
// resource made on such a window (a pixmap for its repaint, a picture or GC
// of that pixmap): the server refused to make it, so it never was, and each
// request on it until the repaint ends is refused in turn. The latter are
// errors of "no such resource" on a resource the toolkit does not know as
// a window, from requests made after the first refusal on a gone window and
// before the toolkit read that window's destroy notice.
static bool windowguard_xerror_gone(Display *dpy, XErrorEvent *err) {
  GdkDisplay *display = gdk_x11_lookup_xdisplay(dpy);
  if (!display) return false;
  GdkWindow *window = gdk_x11_window_lookup_for_display(display, err->resourceid);
  if (err->error_code == BadWindow || err->error_code == BadDrawable) {
    windowguard_gone_t *g = windowguard_gone_find(err->resourceid, false);
    if ((window && gdk_window_get_window_type(window) != GDK_WINDOW_FOREIGN) || g) {
      if (!g) g = windowguard_gone_find(err->resourceid, true);
      if (!g->refused) g->refused = err->serial;
      return true;
    }
  }
  bool no_such = err->error_code == BadWindow || err->error_code == BadDrawable || err->error_code == BadPixmap ||
                 err->error_code == BadGC ||
                 (WINDOWGUARD_RENDER_ERROR >= 0 && err->error_code == WINDOWGUARD_RENDER_ERROR + 1);
  if (!no_such || window) return false;
  for (const windowguard_gone_t &g : WINDOWGUARD_GONE) {
    if (g.refused && !windowguard_serial_before(err->serial, g.refused) &&
        (!g.noticed || windowguard_serial_before(err->serial, g.noticed)))
      return true;
  }
  return false;
}

// Every X event before the toolkit reads it: the destroy notice of a window
// of the program that the program did not destroy itself is noted (and
// that of any window already noted), with the first request made knowing
// of it. Once read, the toolkit forgets the window, while refusals of
// earlier requests on it may still be on the way.
static GdkFilterReturn windowguard_xevent(GdkXEvent *xevent, GdkEvent *, gpointer) {
  XEvent *e = static_cast<XEvent *>(xevent);
  if (e->type != DestroyNotify) return GDK_FILTER_CONTINUE;
  XID xid = e->xdestroywindow.window;
  GdkDisplay *display = gdk_x11_lookup_xdisplay(e->xdestroywindow.display);
  GdkWindow *window = display ? gdk_x11_window_lookup_for_display(display, xid) : nullptr;
  bool outside = window && gdk_window_get_window_type(window) != GDK_WINDOW_FOREIGN && !gdk_window_is_destroyed(window);
  windowguard_gone_t *g = windowguard_gone_find(xid, outside);
  if (g && !g->noticed) g->noticed = NextRequest(e->xdestroywindow.display);
  return GDK_FILTER_CONTINUE;
}

static int windowguard_xerror_drop(XErrorEvent *err) {
  static XID last_logged = 0;
  if (err->resourceid != last_logged) {
    last_logged = err->resourceid;
    LOG("a request on a window another program destroyed (or on a resource made on it) was refused (X error %d, "
        "request %d): ignored",
        static_cast<int>(err->error_code), static_cast<int>(err->request_code));
  }
  return 0;
}

// Requests the program made on a window after another program destroyed it
// (a repaint before the window has ended) come back as BadWindow or
// BadDrawable, often before the toolkit has even read the destroy notice;
// the toolkit's own handler would end the program for them. An error on a
// window the program created can only mean that window is gone: it is
// logged once per window and dropped. Every other error goes on as before.
// Runs inside Xlib: no X requests here.
static int windowguard_xerror(Display *dpy, XErrorEvent *err) {
  if (windowguard_xerror_gone(dpy, err)) return windowguard_xerror_drop(err);
  return WINDOWGUARD_XERROR_NEXT ? WINDOWGUARD_XERROR_NEXT(dpy, err) : 0;
}

// Xlib's handler while the guard is installed. The toolkit sets its own
// handler for the span of each of its error traps (and puts the previous
// back after): an error read meanwhile whose request came before the trap
// belongs to no trap, and the toolkit's handler ends the program for it.
// Such an error is judged as the guard's handler would have judged it; an
// error on a later request goes to the handler that stands in, so a trap
// still learns of the errors of its own requests.
static int windowguard_xerror_front(Display *dpy, XErrorEvent *err) {
  XErrorHandler set = WINDOWGUARD_XERROR_SET.load();
  if (set == windowguard_xerror) return windowguard_xerror(dpy, err);
  if (dpy == WINDOWGUARD_XDISPLAY && windowguard_serial_before(err->serial, WINDOWGUARD_XERROR_FROM.load()) &&
      windowguard_xerror_gone(dpy, err))
    return windowguard_xerror_drop(err);
  return set ? set(dpy, err) : 0;
}

using windowguard_xset_t = XErrorHandler (*)(XErrorHandler);

static windowguard_xset_t windowguard_xlib_set(void) {
  static windowguard_xset_t xlib = reinterpret_cast<windowguard_xset_t>(dlsym(RTLD_NEXT, "XSetErrorHandler"));
  return xlib;
}

// Xlib's XSetErrorHandler as the program's libraries see it: before the
// guard is installed it is Xlib's own; after, the handler given runs behind
// the guard's front handler, and the one returned is the one last given
// (the guard's own at first), so a library that puts the previous handler
// back puts back what it displaced.
extern "C" XErrorHandler XSetErrorHandler(XErrorHandler handler) {
  windowguard_xset_t xlib = windowguard_xlib_set();
  if (!xlib) return nullptr;
  std::lock_guard<std::mutex> lock(WINDOWGUARD_XERROR_LOCK);
  if (!WINDOWGUARD_XERROR_FRONT.load()) return xlib(handler);
  if (!handler) {
    // Xlib's default handler: the one it returns when the front goes back.
    xlib(nullptr);
    handler = xlib(windowguard_xerror_front);
  }
  XErrorHandler previous = WINDOWGUARD_XERROR_SET.load();
  // The GUI thread's display (the toolkit's traps run there): no lock taken.
  if (previous == windowguard_xerror && handler != windowguard_xerror)
    WINDOWGUARD_XERROR_FROM.store(NextRequest(WINDOWGUARD_XDISPLAY));
  WINDOWGUARD_XERROR_SET.store(handler);
  return previous;
}

void platform_window_guard_install(void) {
  static bool installed = false;
  if (installed) return;
  installed = true;
  // After the toolkit opened its display, so its handler is the one wrapped.
  GdkDisplay *display = gdk_display_get_default();
  windowguard_xset_t xlib = windowguard_xlib_set();
  if (GDK_IS_X11_DISPLAY(display) && xlib) {
    std::lock_guard<std::mutex> lock(WINDOWGUARD_XERROR_LOCK);
    WINDOWGUARD_XDISPLAY = gdk_x11_display_get_xdisplay(display);
    WINDOWGUARD_XERROR_NEXT = xlib(windowguard_xerror_front);
    WINDOWGUARD_XERROR_SET.store(windowguard_xerror);
    WINDOWGUARD_XERROR_FRONT.store(true);
    int opcode = 0, event = 0;
    if (XQueryExtension(WINDOWGUARD_XDISPLAY, "RENDER", &opcode, &event, &WINDOWGUARD_RENDER_ERROR) == False)
      WINDOWGUARD_RENDER_ERROR = -1;
    gdk_window_add_filter(nullptr, windowguard_xevent, nullptr);
  }
  g_signal_override_class_handler("destroy-event", GTK_TYPE_WINDOW, G_CALLBACK(windowguard_destroy_event));
}
