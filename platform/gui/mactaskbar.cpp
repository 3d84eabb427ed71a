#include "gui/mactaskbar.h"

#include <X11/Xlib.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>
#include <wx/bitmap.h>
#include <wx/bmpbndl.h>
#include <wx/image.h>
#include <wx/intl.h>
#include <wx/log.h>
#include <wx/menu.h>
#include <wx/settings.h>
#include <wx/taskbar.h>
#include <wx/utils.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/path.h"

// What a loaded image handle holds: the picture and where it came from. The
// bitmap is made at the first showing (it needs the display).
struct mactaskbar_image_t {
  wxImage image;
  wxBitmap bitmap;
  std::string path;
};

static const char *BACKEND = nullptr;
static wxTaskBarIcon *STATUSITEM = nullptr;
static void *TASKBAR_OBJ = nullptr;
static mactaskbar_callback_t TASKBAR_ONCLICK = nullptr;
static mactaskbar_callback_t TASKBAR_ONTIMEOUT = nullptr;
// What the status item shows now; the alternate image is only kept.
static mactaskbar_image_t *SHOWN_IMAGE = nullptr;
static mactaskbar_image_t *SHOWN_ALTERNATE = nullptr;
static wxString SHOWN_TOOLTIP;
// 1 once notify_init has been tried, 2 when it worked.
static int NOTIFY_STATE = 0;

// The appindicator backend: the indicator, whether the watcher took it, the
// menu source and the menu exported now (NULL: an empty one).
static AppIndicator *INDICATOR = nullptr;
static bool INDICATOR_CONNECTED = false;
static mactaskbar_menu_source_t MENU_SOURCE = nullptr;
static void *MENU_OBJ = nullptr;
static wxMenu *EXPORTED_MENU = nullptr;
// The one menu the indicator exports, for its whole life: the indicator
// registers again whenever it is given another, so a rebuild moves the new
// menu's items into it instead (and the old items back to their own menu).
static GtkWidget *EXPORT_ROOT = nullptr;
// Replaced menus, deleted when the loop is idle: one may be the menu whose
// item is being handled.
static std::vector<wxMenu *> RETIRED_MENUS;
static guint RETIRE_SOURCE = 0;
// When the menu was built last (monotonic microseconds) and the timer of a
// rebuild that waits for the second to end.
static gint64 MENU_BUILT_AT = 0;
static guint MENU_TIMER = 0;
// Inside the forwarding of an exported menu's command.
static int IN_MENU_COMMAND = 0;
// The timer that offers the indicator to the watcher again while the watcher
// has not taken it (see mactaskbar_register_due).
static guint REGISTER_TIMER = 0;
// Longer than the bus's own wait for an answer (25 s), so that a watcher
// that is only slow answers the first offer before the next one is made.
#define MACTASKBAR_REGISTER_RETRY_S 30
// How long the bus may take to say whether a watcher runs.
#define MACTASKBAR_BUS_TIMEOUT_MS 2000
#define MACTASKBAR_WATCHER "org.kde.StatusNotifierWatcher"

// Whether an X11 system tray runs on the toolkit's display: the tray
// manager owns the selection _NET_SYSTEM_TRAY_S<screen>. The toolkit must be
// on X11 itself, or its status icon could not embed there.
static bool mactaskbar_xembed_tray(void) {
  wxDisplayInfo info = wxGetDisplayInfo();
  if (info.type != wxDisplayX11 || !info.dpy) return false;
  Display *dpy = static_cast<Display *>(info.dpy);
  char name[64];
  snprintf(name, sizeof name, "_NET_SYSTEM_TRAY_S%d", DefaultScreen(dpy));
  Atom atom = XInternAtom(dpy, name, False);
  return atom != None && XGetSelectionOwner(dpy, atom) != None;
}

// The process's shared session bus connection, held from the first look at
// the bus to the end. When it was dropped after that look, its last
// reference could go late (on the bus's own thread, on a busy machine) just
// as the indicator took the same shared connection: the indicator then made
// its watcher proxy on a connection that was gone and never registered.
static GDBusConnection *SESSION_BUS = nullptr;

// Whether the session bus has an owner of the StatusNotifierItem watcher.
// No bus, or one that does not answer in time, counts as no.
static bool mactaskbar_sni_watcher(void) {
  GError *err = nullptr;
  if (!SESSION_BUS) SESSION_BUS = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  GDBusConnection *bus = SESSION_BUS;
  if (!bus) {
    LOG("status item: no session bus (%s)", err ? err->message : "?");
    g_clear_error(&err);
    return false;
  }
  GVariant *reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", MACTASKBAR_WATCHER), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
      MACTASKBAR_BUS_TIMEOUT_MS, nullptr, &err);
  gboolean owned = FALSE;
  if (reply) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  } else {
    LOG("status item: the session bus did not answer (%s)", err ? err->message : "?");
    g_clear_error(&err);
  }
  return owned;
}

// The backend, decided at the first call and logged once.
const char *mactaskbar_backend(void) {
  if (!BACKEND) {
    if (mactaskbar_sni_watcher()) {
      BACKEND = MACTASKBAR_BACKEND_APPINDICATOR;
    } else {
      BACKEND = mactaskbar_xembed_tray() ? MACTASKBAR_BACKEND_XEMBED : MACTASKBAR_BACKEND_NONE;
    }
    LOG("status item: %s", BACKEND);
  }
  return BACKEND;
}

// ---- a system tray that appears later ----

// While there is none, the tray program watches for one: a watcher's name
// on the session bus, and an X11 tray manager's announcement (the MANAGER
// message on the root window when it takes the selection), with a slow look
// at the selection besides, for a manager whose announcement was missed.
static guint TRAY_NAME_WATCH = 0;
static bool TRAY_FILTER_ON = false;
static guint TRAY_POLL_TIMER = 0;
#define MACTASKBAR_TRAY_POLL_S 10

static void mactaskbar_indicator_create(void);
static void mactaskbar_indicator_show(void *image, void *alternate, const char *tooltip);
static GdkFilterReturn mactaskbar_manager_filter(GdkXEvent *xevent, GdkEvent *, gpointer);

static void mactaskbar_unwatch_tray(void) {
  if (TRAY_NAME_WATCH) {
    g_bus_unwatch_name(TRAY_NAME_WATCH);
    TRAY_NAME_WATCH = 0;
  }
  if (TRAY_FILTER_ON) {
    gdk_window_remove_filter(gdk_get_default_root_window(), mactaskbar_manager_filter, nullptr);
    TRAY_FILTER_ON = false;
  }
  if (TRAY_POLL_TIMER) {
    g_source_remove(TRAY_POLL_TIMER);
    TRAY_POLL_TIMER = 0;
  }
}

// The status item moves to the backend that appeared and shows what it
// would have shown from the start.
static void mactaskbar_adopt(const char *backend) {
  if (strcmp(BACKEND ? BACKEND : "", MACTASKBAR_BACKEND_NONE) != 0) return;
  mactaskbar_unwatch_tray();
  BACKEND = backend;
  LOG("status item: %s (a system tray appeared)", BACKEND);
  if (!STATUSITEM) return;
  if (strcmp(BACKEND, MACTASKBAR_BACKEND_APPINDICATOR) == 0) {
    mactaskbar_indicator_create();
    mactaskbar_indicator_show(SHOWN_IMAGE, SHOWN_ALTERNATE, SHOWN_TOOLTIP.utf8_str().data());
  } else if (SHOWN_IMAGE) {
    mactaskbar_show_icon(SHOWN_IMAGE, SHOWN_ALTERNATE, SHOWN_TOOLTIP.utf8_str().data());
  }
}

static void mactaskbar_watcher_appeared(GDBusConnection *, const gchar *, const gchar *, gpointer) {
  mactaskbar_adopt(MACTASKBAR_BACKEND_APPINDICATOR);
}

static bool mactaskbar_xembed_tray(void);

static GdkFilterReturn mactaskbar_manager_filter(GdkXEvent *xevent, GdkEvent *, gpointer) {
  XEvent *ev = static_cast<XEvent *>(xevent);
  if (ev->type != ClientMessage) return GDK_FILTER_CONTINUE;
  static Atom manager = None;
  if (manager == None) manager = XInternAtom(ev->xclient.display, "MANAGER", False);
  if (ev->xclient.message_type == manager && mactaskbar_xembed_tray()) {
    // Not from inside the toolkit's event filter: from the loop.
    g_idle_add(
        [](gpointer) -> gboolean {
          mactaskbar_adopt(MACTASKBAR_BACKEND_XEMBED);
          return G_SOURCE_REMOVE;
        },
        nullptr);
  }
  return GDK_FILTER_CONTINUE;
}

static gboolean mactaskbar_tray_poll(gpointer) {
  if (mactaskbar_xembed_tray()) {
    TRAY_POLL_TIMER = 0;
    mactaskbar_adopt(MACTASKBAR_BACKEND_XEMBED);
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

static void mactaskbar_watch_tray(void) {
  if (TRAY_NAME_WATCH || TRAY_FILTER_ON || TRAY_POLL_TIMER) return;
  if (SESSION_BUS) {
    TRAY_NAME_WATCH = g_bus_watch_name_on_connection(SESSION_BUS, MACTASKBAR_WATCHER, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                     mactaskbar_watcher_appeared, nullptr, nullptr, nullptr);
  }
  wxDisplayInfo info = wxGetDisplayInfo();
  if (info.type == wxDisplayX11 && info.dpy) {
    GdkWindow *root = gdk_get_default_root_window();
    gdk_window_set_events(root, static_cast<GdkEventMask>(gdk_window_get_events(root) | GDK_STRUCTURE_MASK));
    gdk_window_add_filter(root, mactaskbar_manager_filter, nullptr);
    TRAY_FILTER_ON = true;
    TRAY_POLL_TIMER = g_timeout_add_seconds(MACTASKBAR_TRAY_POLL_S, mactaskbar_tray_poll, nullptr);
  }
}

// Where the user looks: a notification (when a server runs), standard
// error and the log. The program runs on and takes a tray that appears.
static void mactaskbar_tell_no_tray(void) {
  static bool told = false;
  if (told) return;
  told = true;
  static const char text[] =
      "Zelvo runs without its icon: this desktop has no system tray. Install or start one (on GNOME the "
      "AppIndicator extension); the icon appears as soon as it runs.";
  LOG("no system tray was found: the tray program runs without its icon and takes a system tray that starts later");
  fprintf(stderr, "zelvo-taskbar: no system tray was found: %s\n", text);
  mactaskbar_show_balloon(MACTASKBAR_APP_NAME, wxGetTranslation(text).utf8_str().data());
}

static bool mactaskbar_has_item(void) {
  return strcmp(mactaskbar_backend(), MACTASKBAR_BACKEND_XEMBED) == 0 && STATUSITEM;
}

static bool mactaskbar_is_appindicator(void) {
  return strcmp(mactaskbar_backend(), MACTASKBAR_BACKEND_APPINDICATOR) == 0;
}

// ---- the appindicator backend ----

static gboolean mactaskbar_delete_retired(gpointer) {
  RETIRE_SOURCE = 0;
  std::vector<wxMenu *> menus;
  menus.swap(RETIRED_MENUS);
  for (wxMenu *m : menus) delete m;
  return G_SOURCE_REMOVE;
}

static void mactaskbar_retire_menu(wxMenu *menu) {
  if (!menu) return;
  RETIRED_MENUS.push_back(menu);
  if (!RETIRE_SOURCE) RETIRE_SOURCE = g_idle_add(mactaskbar_delete_retired, nullptr);
}

static void mactaskbar_schedule_menu(void);
static gboolean mactaskbar_menu_due(gpointer);

// A command chosen in the exported menu goes to the icon, once: the event
// stops here whether or not the icon handles it. What the command changed
// shows in the menu within the second.
static void mactaskbar_forward_command(wxCommandEvent &event) {
  if (!STATUSITEM) return;
  IN_MENU_COMMAND++;
  wxCommandEvent command(wxEVT_MENU, event.GetId());
  command.SetInt(event.GetInt());
  command.SetEventObject(STATUSITEM);
  STATUSITEM->ProcessEvent(command);
  IN_MENU_COMMAND--;
  // Not from inside the item's own signal: from the loop.
  if (INDICATOR) mactaskbar_schedule_menu();
}

// Every menu of the tree forwards its items' commands itself.
static void mactaskbar_bind_menu(wxMenu *menu) {
  menu->Bind(wxEVT_MENU, mactaskbar_forward_command);
  for (wxMenuItem *item : menu->GetMenuItems()) {
    if (item->GetSubMenu()) mactaskbar_bind_menu(item->GetSubMenu());
  }
}

// Moves the items of one GTK menu to the end of another, with their
// submenus and signal handlers.
static void mactaskbar_move_items(GtkWidget *from, GtkWidget *to) {
  GList *children = gtk_container_get_children(GTK_CONTAINER(from));
  for (GList *l = children; l; l = l->next) {
    GtkWidget *child = GTK_WIDGET(l->data);
    g_object_ref(child);
    gtk_container_remove(GTK_CONTAINER(from), child);
    gtk_menu_shell_append(GTK_MENU_SHELL(to), child);
    g_object_unref(child);
  }
  g_list_free(children);
}

// The exported menu's items go back to their own menu, which goes when the
// loop is idle.
static void mactaskbar_take_back_menu(void) {
  if (!EXPORTED_MENU) return;
  if (EXPORT_ROOT) mactaskbar_move_items(EXPORT_ROOT, EXPORTED_MENU->m_menu);
  mactaskbar_retire_menu(EXPORTED_MENU);
  EXPORTED_MENU = nullptr;
}

// What a host shows of a menu, in one string: each item's id (the command
// it gives; a submenu's or separator's is made anew for each menu), kind,
// label, whether it is enabled or checked and has an image, its submenu
// within.
static void mactaskbar_menu_shape(const wxMenu *menu, std::string *out) {
  if (!menu) return;
  for (const wxMenuItem *item : menu->GetMenuItems()) {
    bool command = !item->IsSubMenu() && !item->IsSeparator();
    *out += command ? std::to_string(item->GetId()) : std::string();
    *out += ":" + std::to_string(static_cast<int>(item->GetKind())) + ":";
    *out += item->IsEnabled() ? "e" : "-";
    *out += item->IsCheckable() && item->IsChecked() ? "c" : "-";
    *out += item->GetBitmapBundle().IsOk() ? "b" : "-";
    *out += ":" + item->GetItemLabel().utf8_string() + "\n";
    if (item->GetSubMenu()) {
      *out += "[\n";
      mactaskbar_menu_shape(item->GetSubMenu(), out);
      *out += "]\n";
    }
  }
}

// Builds the menu from the source and shows its items in the exported menu,
// unless it shows what the exported one shows already: a host then has
// nothing to fetch again, and a menu it has open stays as it is. Whatever
// happens, the source is asked again in a second, for what changed without
// a new image or tooltip (a pause, new events, a disabled icon).
static void mactaskbar_export_menu(void) {
  if (!INDICATOR || !EXPORT_ROOT) return;
  if (IN_MENU_COMMAND) {
    // Not while the old menu's item is being handled (a window it opened
    // may run a loop of its own meanwhile): a second later.
    if (!MENU_TIMER) MENU_TIMER = g_timeout_add(1000, mactaskbar_menu_due, nullptr);
    return;
  }
  if (MENU_TIMER) {
    g_source_remove(MENU_TIMER);
    MENU_TIMER = 0;
  }
  wxMenu *menu = MENU_SOURCE ? MENU_SOURCE(MENU_OBJ) : nullptr;
  MENU_BUILT_AT = g_get_monotonic_time();
  std::string now, before;
  mactaskbar_menu_shape(menu, &now);
  mactaskbar_menu_shape(EXPORTED_MENU, &before);
  if (now == before && (menu != nullptr) == (EXPORTED_MENU != nullptr)) {
    // Never shown: it goes at once.
    delete menu;
  } else {
    mactaskbar_take_back_menu();
    if (menu) {
      mactaskbar_bind_menu(menu);
      mactaskbar_move_items(menu->m_menu, EXPORT_ROOT);
    }
    EXPORTED_MENU = menu;
  }
  if (MENU_SOURCE) mactaskbar_schedule_menu();
}

static gboolean mactaskbar_menu_due(gpointer) {
  MENU_TIMER = 0;
  mactaskbar_export_menu();
  return G_SOURCE_REMOVE;
}

// A rebuild when the second since the last one has passed.
static void mactaskbar_schedule_menu(void) {
  if (MENU_TIMER) return;
  gint64 left = MENU_BUILT_AT + G_USEC_PER_SEC - g_get_monotonic_time();
  guint ms = left > 0 ? static_cast<guint>(left / 1000) + 1 : 0;
  MENU_TIMER = g_timeout_add(ms, mactaskbar_menu_due, nullptr);
}

// After the image or tooltip changed: now, or once the second is over.
static void mactaskbar_menu_changed(void) {
  if (!INDICATOR) return;
  if (!IN_MENU_COMMAND && g_get_monotonic_time() - MENU_BUILT_AT >= G_USEC_PER_SEC) {
    mactaskbar_export_menu();
  } else {
    mactaskbar_schedule_menu();
  }
}

static void mactaskbar_on_connection(AppIndicator *, gboolean connected, gpointer) {
  if (static_cast<bool>(connected) != INDICATOR_CONNECTED) {
    LOG("status item: the watcher %s the indicator", connected ? "took" : "dropped");
  }
  INDICATOR_CONNECTED = connected;
}

// The library offers the indicator to the watcher once: when that call
// fails or times out (a busy or slow desktop) it falls back to an XEmbed
// icon for good, and only a new owner of the watcher's name makes it try
// again. So while the watcher has not taken the indicator, it is offered
// again: giving the library its menu anew makes it register the item.
static gboolean mactaskbar_register_due(gpointer) {
  if (!INDICATOR || !EXPORT_ROOT) {
    REGISTER_TIMER = 0;
    return G_SOURCE_REMOVE;
  }
  if (!INDICATOR_CONNECTED) {
    LOG("status item: the watcher has not taken the indicator; offering it again");
    app_indicator_set_menu(INDICATOR, GTK_MENU(EXPORT_ROOT));
  }
  return G_SOURCE_CONTINUE;
}

static void mactaskbar_indicator_create(void) {
  if (INDICATOR) return;
  std::string themes = std::string(INSTALL_DIR) + "/../Resources";
  INDICATOR = app_indicator_new_with_path(MACTASKBAR_INDICATOR_ID, "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                          themes.c_str());
  if (!INDICATOR) {
    LOG("status item: the indicator could not be made");
    return;
  }
  INDICATOR_CONNECTED = false;
  g_signal_connect(INDICATOR, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED, G_CALLBACK(mactaskbar_on_connection),
                   nullptr);
  app_indicator_set_status(INDICATOR, APP_INDICATOR_STATUS_ACTIVE);
  // The indicator registers once it has a menu.
  EXPORT_ROOT = gtk_menu_new();
  g_object_ref_sink(EXPORT_ROOT);
  app_indicator_set_menu(INDICATOR, GTK_MENU(EXPORT_ROOT));
  mactaskbar_export_menu();
  REGISTER_TIMER = g_timeout_add_seconds(MACTASKBAR_REGISTER_RETRY_S, mactaskbar_register_due, nullptr);
}

static void mactaskbar_indicator_destroy(void) {
  if (REGISTER_TIMER) {
    g_source_remove(REGISTER_TIMER);
    REGISTER_TIMER = 0;
  }
  if (MENU_TIMER) {
    g_source_remove(MENU_TIMER);
    MENU_TIMER = 0;
  }
  mactaskbar_take_back_menu();
  if (INDICATOR) {
    app_indicator_set_status(INDICATOR, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(INDICATOR);
    INDICATOR = nullptr;
  }
  if (EXPORT_ROOT) {
    gtk_widget_destroy(EXPORT_ROOT);
    g_object_unref(EXPORT_ROOT);
    EXPORT_ROOT = nullptr;
  }
  INDICATOR_CONNECTED = false;
  MENU_SOURCE = nullptr;
  MENU_OBJ = nullptr;
  MENU_BUILT_AT = 0;
}

// The indicator's icon name: the image's file name without ".png".
static std::string mactaskbar_icon_name(const mactaskbar_image_t *image) {
  std::string name = image->path;
  size_t slash = name.rfind('/');
  if (slash != std::string::npos) name = name.substr(slash + 1);
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".png") == 0) name.resize(name.size() - 4);
  return name;
}

static void mactaskbar_indicator_show(void *image, void *alternate, const char *tooltip) {
  if (!INDICATOR) return;
  if (image) SHOWN_IMAGE = static_cast<mactaskbar_image_t *>(image);
  if (alternate) SHOWN_ALTERNATE = static_cast<mactaskbar_image_t *>(alternate);
  if (tooltip) SHOWN_TOOLTIP = wxString::FromUTF8(tooltip);
  if (!image && !tooltip) return;
  // The library has no tooltip of its own: the title carries it.
  if (tooltip) app_indicator_set_title(INDICATOR, tooltip);
  if (SHOWN_IMAGE) {
    app_indicator_set_icon_full(INDICATOR, mactaskbar_icon_name(SHOWN_IMAGE).c_str(),
                                SHOWN_TOOLTIP.utf8_str().data());
  }
  mactaskbar_menu_changed();
}

void mactaskbar_set_menu_source(mactaskbar_menu_source_t source, void *obj) {
  MENU_SOURCE = source;
  MENU_OBJ = obj;
  if (INDICATOR) mactaskbar_export_menu();
}

int mactaskbar_item_installed(void) {
  if (mactaskbar_is_appindicator()) return INDICATOR && INDICATOR_CONNECTED ? 1 : 0;
  return mactaskbar_has_item() && STATUSITEM->IsIconInstalled() ? 1 : 0;
}

// libnotify, initialised once with the application name.
static bool mactaskbar_notify_ready(void) {
  if (NOTIFY_STATE == 0) {
    NOTIFY_STATE = notify_init(MACTASKBAR_APP_NAME) ? 2 : 1;
    if (NOTIFY_STATE == 1) LOG("notifications: libnotify did not start");
  }
  return NOTIFY_STATE == 2;
}

void mactaskbar_init(wxTaskBarIcon *icon, void *obj, mactaskbar_callback_t onclick,
                     mactaskbar_callback_t ontimeout) {
  mactaskbar_backend();
  if (mactaskbar_is_appindicator() && !icon) mactaskbar_indicator_destroy();
  STATUSITEM = icon;
  if (mactaskbar_is_appindicator() && icon) mactaskbar_indicator_create();
  TASKBAR_OBJ = obj;
  TASKBAR_ONCLICK = onclick;
  TASKBAR_ONTIMEOUT = ontimeout;
  bool none = strcmp(mactaskbar_backend(), MACTASKBAR_BACKEND_NONE) == 0;
  if (none && icon) {
    mactaskbar_watch_tray();
  } else if (!icon) {
    mactaskbar_unwatch_tray();
  }
  static bool told = false;
  if (told || !mactaskbar_notify_ready()) {
    if (none && icon) mactaskbar_tell_no_tray();
    return;
  }
  told = true;
  char *name = nullptr, *vendor = nullptr, *version = nullptr, *spec = nullptr;
  if (notify_get_server_info(&name, &vendor, &version, &spec)) {
    LOG("notification server %s %s (%s, protocol %s)", name ? name : "?", version ? version : "?",
        vendor ? vendor : "?", spec ? spec : "?");
  } else {
    LOG("notification server: none answers");
  }
  g_free(name);
  g_free(vendor);
  g_free(version);
  g_free(spec);
  if (none && icon) mactaskbar_tell_no_tray();
}

void *mactaskbar_loadicon(const char *name) {
  char path[MACTASKBAR_PATH_MAX];
  int n = snprintf(path, sizeof path, "%s/../Resources/%s", INSTALL_DIR, name ? name : "");
  if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
    LOG("failed to load '%s/../Resources/%s': the path is longer than %d bytes", INSTALL_DIR, name,
        MACTASKBAR_PATH_MAX - 1);
    return nullptr;
  }
  if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxImage::AddHandler(new wxPNGHandler);
  mactaskbar_image_t *image = new mactaskbar_image_t;
  image->path = path;
  bool ok;
  {
    wxLogNull quiet;  // the toolkit would show its own error box
    ok = wxFileExists(path) && image->image.LoadFile(path, wxBITMAP_TYPE_PNG) && image->image.IsOk();
  }
  if (!ok) {
    LOG("failed to load '%s'", path);
    delete image;
    return nullptr;
  }
  return image;
}

const char *mactaskbar_icon_path(const void *image) {
  return image ? static_cast<const mactaskbar_image_t *>(image)->path.c_str() : nullptr;
}

void mactaskbar_show_icon(void *image, void *alternate, const char *tooltip) {
  if (mactaskbar_is_appindicator()) {
    mactaskbar_indicator_show(image, alternate, tooltip);
    return;
  }
  // Kept without a status item too: a system tray that appears later
  // shows it.
  if (image) SHOWN_IMAGE = static_cast<mactaskbar_image_t *>(image);
  if (alternate) SHOWN_ALTERNATE = static_cast<mactaskbar_image_t *>(alternate);
  if (tooltip) SHOWN_TOOLTIP = wxString::FromUTF8(tooltip);
  if (!mactaskbar_has_item()) return;
  // The toolkit sets image and tooltip together; until an image was given
  // the tooltip waits for it.
  if (!SHOWN_IMAGE || (!image && !tooltip)) return;
  if (!SHOWN_IMAGE->bitmap.IsOk()) SHOWN_IMAGE->bitmap = wxBitmap(SHOWN_IMAGE->image);
  if (!STATUSITEM->SetIcon(wxBitmapBundle::FromBitmap(SHOWN_IMAGE->bitmap), SHOWN_TOOLTIP)) {
    LOG("status item: could not set the image `%s`", SHOWN_IMAGE->path.c_str());
  }
}

// A notification's click ("default" action) and its end.
static void mactaskbar_on_action(NotifyNotification *, char *action, gpointer) {
  if (g_strcmp0(action, "default") != 0) return;
  if (TASKBAR_OBJ && TASKBAR_ONCLICK) TASKBAR_ONCLICK(TASKBAR_OBJ);
}

static void mactaskbar_on_closed(NotifyNotification *n, gpointer) {
  // 1: it expired; 2 (dismissed by the user), 3 (closed by a call) and
  // anything else call nothing.
  if (notify_notification_get_closed_reason(n) == 1 && TASKBAR_OBJ && TASKBAR_ONTIMEOUT) {
    TASKBAR_ONTIMEOUT(TASKBAR_OBJ);
  }
  // The reference taken when it was posted.
  g_object_unref(n);
}

void mactaskbar_show_balloon(const char *title, const char *text) {
  if (!mactaskbar_notify_ready()) {
    LOG("notifications not available");
    return;
  }
  NotifyNotification *n = notify_notification_new(title ? title : "", text, nullptr);
  notify_notification_set_timeout(n, NOTIFY_EXPIRES_DEFAULT);
  notify_notification_add_action(n, "default", "default", NOTIFY_ACTION_CALLBACK(mactaskbar_on_action), nullptr,
                                 nullptr);
  g_signal_connect(n, "closed", G_CALLBACK(mactaskbar_on_closed), nullptr);
  GError *err = nullptr;
  if (!notify_notification_show(n, &err)) {
    LOG("notifications not available: %s", err ? err->message : "no server");
    g_clear_error(&err);
    g_object_unref(n);
    return;
  }
  // Kept until its "closed" signal, so that its click still finds it.
}

int mactaskbar_is_darkmode_enabled(void) {
  return wxSystemSettings::GetAppearance().IsDark() ? 1 : 0;
}

