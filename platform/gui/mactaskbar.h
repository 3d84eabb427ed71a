// The tray icon's link to the desktop: the status item (its image and
// tooltip), the images it shows, desktop notifications with click and
// time-out callbacks, and whether the desktop uses a dark appearance.
//
// The status item has one backend, decided at the first call of any function
// here and logged once ("status item: appindicator", "status item: xembed"
// or "status item: none"), in this order of preference:
// - appindicator: the session bus has an owner of
//   org.kde.StatusNotifierWatcher (desktops that show StatusNotifierItems:
//   Wayland sessions, KDE Plasma, GNOME with its indicator extension). An
//   indicator (libayatana-appindicator) shows the images by icon name from
//   the Resources folder, the tooltip as its title, and exports the menu the
//   menu source builds; the desktop opens that menu itself. The toolkit's own
//   icon is never shown.
// - xembed: an X11 system tray runs (the selection _NET_SYSTEM_TRAY_S<screen>
//   has an owner); the toolkit's own icon (a GTK status icon) given to
//   mactaskbar_init shows the images and tooltips.
// - none: no status item; showing an image only keeps it. The user is told
//   (a notification, standard error, the log), and the program watches for
//   a watcher or an X11 tray that starts later: the status item then moves
//   to it ("status item: ... (a system tray appeared)") and shows the kept
//   image and tooltip.
// Notifications go to the freedesktop notification service (libnotify),
// whatever the status item's backend.
//
// GUI thread only; the callbacks run on the GUI thread too.
#pragma once

class wxMenu;
class wxTaskBarIcon;

typedef void (*mactaskbar_callback_t)(void *obj);

// The backends mactaskbar_backend() answers.
#define MACTASKBAR_BACKEND_APPINDICATOR "appindicator"
#define MACTASKBAR_BACKEND_XEMBED "xembed"
#define MACTASKBAR_BACKEND_NONE "none"
// The application name notifications carry.
#define MACTASKBAR_APP_NAME "Zelvo"
// The size of the buffer a resource path is built in (with its NUL).
#define MACTASKBAR_PATH_MAX 1024

// The indicator's id on the bus.
#define MACTASKBAR_INDICATOR_ID "zelvo-taskbar"

// MACTASKBAR_BACKEND_APPINDICATOR, MACTASKBAR_BACKEND_XEMBED or
// MACTASKBAR_BACKEND_NONE.
const char *mactaskbar_backend(void);

// icon: the toolkit icon the xembed backend draws on (the tray icon itself),
// or NULL; with the appindicator backend a non-NULL icon creates the
// indicator (once) and receives the commands chosen in its exported menu,
// and NULL removes the indicator and forgets the menu source. obj goes back
// to onclick (a notification was clicked) and ontimeout (a notification
// expired); either may be NULL. Logs the notification server's name and
// version. Called once; a later call replaces what the earlier one stored.
void mactaskbar_init(wxTaskBarIcon *icon, void *obj, mactaskbar_callback_t onclick,
                     mactaskbar_callback_t ontimeout);

// The PNG file INSTALL_DIR "/../Resources/" name, loaded: a handle that lives
// as long as the program. NULL, with "failed to load '<path>'" logged, when
// it cannot be read or the path does not fit MACTASKBAR_PATH_MAX.
void *mactaskbar_loadicon(const char *name);
// The file name a handle was loaded from.
const char *mactaskbar_icon_path(const void *image);

// Sets the status item's image, its highlighted image (only remembered: an
// X11 tray has no such state) and its tooltip (UTF-8; "" clears it); each
// only when not NULL. Nothing without a status item.
void mactaskbar_show_icon(void *image, void *alternate, const char *tooltip);

// The menu the appindicator backend exports: source(obj) builds a new menu
// (a wxMenu the layer then owns and deletes once replaced) or returns NULL
// (an empty menu is exported). It is built at once, again after the image
// or tooltip changed, and otherwise once a second, never more often (a
// change within the second is exported when it ends); a new menu that shows
// what the exported one shows (ids, kinds, labels, enabled and checked
// states, images) is dropped and the exported one stays, so that hosts are
// told of real changes only. An item chosen in the exported menu reaches the
// icon given to mactaskbar_init as one menu command with the item's id.
// Before a source is set, and after a NULL source, the menu is empty.
typedef wxMenu *(*mactaskbar_menu_source_t)(void *obj);
void mactaskbar_set_menu_source(mactaskbar_menu_source_t source, void *obj);

// 1 when the status item is on the desktop: with xembed the toolkit's icon
// is installed; with appindicator the indicator exists and the watcher took
// its registration; else 0.
int mactaskbar_item_installed(void);

// Posts one notification (UTF-8 texts) with the default time-out; a click on
// it calls onclick, its expiry ontimeout. Without a notification server it
// logs "notifications not available" and does nothing else.
void mactaskbar_show_balloon(const char *title, const char *text);

// 1 when the desktop's appearance is dark (the GTK theme), else 0.
int mactaskbar_is_darkmode_enabled(void);
