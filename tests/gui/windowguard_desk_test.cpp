// The window guard's X error handling, on a display (run under with-desk):
// a window of the program that another client destroyed, and requests on it
// whose refusals are read before, inside or after one of the toolkit's own
// error traps.
#include <gtest/gtest.h>

#include "deskapp.h"
#include "gui/windowguard.h"

// After the test framework: Xlib's macros (None, Bool) would break it.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

class WindowGuardTest : public DisplayTest {
 protected:
  void SetUp() override {
    platform_window_guard_install();
    display = gdk_display_get_default();
    ASSERT_TRUE(GDK_IS_X11_DISPLAY(display));
    xdpy = gdk_x11_display_get_xdisplay(display);
  }

  // A realized window of the program, destroyed by another client; the
  // toolkit has not read the notice yet, so the window is still its own.
  Window gone_window(GtkWidget **widget) {
    *widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_realize(*widget);
    Window xid = gdk_x11_window_get_xid(gtk_widget_get_window(*widget));
    XSync(xdpy, False);
    Display *other = XOpenDisplay(nullptr);
    EXPECT_NE(nullptr, other);
    if (other) {
      XDestroyWindow(other, xid);
      XSync(other, False);
      XCloseDisplay(other);
    }
    return xid;
  }

  // A request the server refuses with BadDrawable, as a repaint of the
  // destroyed window makes.
  Pixmap create_pixmap(Window xid) { return XCreatePixmap(xdpy, xid, 4, 4, DefaultDepth(xdpy, DefaultScreen(xdpy))); }

  // The repaint's requests: a pixmap on the window and, the pixmap never
  // made, refused requests on the pixmap in turn.
  void repaint(Window xid, bool derived) {
    Pixmap pixmap = create_pixmap(xid);
    if (!derived) return;
    GC gc = XCreateGC(xdpy, pixmap, 0, nullptr);
    XFreeGC(xdpy, gc);
    XFreePixmap(xdpy, pixmap);
  }

  // The toolkit reads the notice and ends the window.
  void wait_ended(GtkWidget *widget) {
    bool ended = false;
    g_signal_connect(widget, "destroy", G_CALLBACK(+[](GtkWidget *, gpointer flag) { *static_cast<bool *>(flag) = true; }),
                     &ended);
    EXPECT_TRUE(desk_pump_until([&] { return ended; })) << "the window is still there";
  }

  GdkDisplay *display = nullptr;
  Display *xdpy = nullptr;
};

// Where the refused request stands against one of the toolkit's error
// traps, and what the trap reports.
struct GuardCase {
  const char *name;
  bool trapped;         // a trap is pushed around the read
  bool request_inside;  // the request is made inside the trap
  bool derived;         // requests on the pixmap made on the window follow
  int trap_reports;     // the trap's error code
};

TEST_F(WindowGuardTest, RefusalsOnAGoneWindowNeitherEndTheProgramNorHideFromATrap) {
  const GuardCase cases[] = {
      {"outside any trap", false, false, false, Success},
      {"on its pixmap, outside any trap", false, false, true, Success},
      // Made before the trap, read while it runs (the toolkit reads a
      // property inside a trap after a repaint): no trap's, dropped.
      {"before a trap, read inside it", true, false, false, Success},
      {"on its pixmap before a trap, read inside it", true, false, true, Success},
      // The trap's own request: the trap learns of its error.
      {"inside a trap", true, true, false, BadDrawable},
  };
  for (const GuardCase &c : cases) {
    SCOPED_TRACE(c.name);
    GtkWidget *widget = nullptr;
    Window xid = gone_window(&widget);
    if (!c.request_inside) repaint(xid, c.derived);
    if (c.trapped) {
      gdk_x11_display_error_trap_push(display);
      if (c.request_inside) repaint(xid, c.derived);
      XSync(xdpy, False);
      EXPECT_EQ(c.trap_reports, gdk_x11_display_error_trap_pop(display));
    } else {
      XSync(xdpy, False);
    }
    wait_ended(widget);
  }
}

static int COUNTED_ERRORS = 0;
static int count_error(Display *, XErrorEvent *) {
  COUNTED_ERRORS++;
  return 0;
}

// A handler another library sets (and puts back) stands behind the guard's:
// it gets the refusals of the requests made while it is set, not those of
// requests made before; once the toolkit read the destroy notice, a
// refusal on a resource that never was is no longer the guard's to drop.
TEST_F(WindowGuardTest, AHandlerSetLaterGetsOnlyItsOwnRequestsRefusals) {
  GtkWidget *widget = nullptr;
  Window xid = gone_window(&widget);
  create_pixmap(xid);
  COUNTED_ERRORS = 0;
  XErrorHandler previous = XSetErrorHandler(count_error);
  ASSERT_NE(nullptr, previous);
  XSync(xdpy, False);
  EXPECT_EQ(0, COUNTED_ERRORS);
  create_pixmap(xid);
  XSync(xdpy, False);
  EXPECT_EQ(1, COUNTED_ERRORS);
  wait_ended(widget);
  XFreePixmap(xdpy, XAllocID(xdpy));
  XSync(xdpy, False);
  EXPECT_EQ(2, COUNTED_ERRORS);
  EXPECT_EQ(count_error, XSetErrorHandler(previous));
}
