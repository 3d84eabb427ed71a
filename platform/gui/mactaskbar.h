// The tray icon's link to the desktop: the status item (its image and
// tooltip), the images it shows, desktop notifications with click and
// time-out callbacks, and whether the desktop uses a dark appearance.
//
// The status item has one backend, decided at the first call of any function
// here and logged once ("status item: xembed" or "status item: none"):
// - xembed: an X11 system tray runs (the selection _NET_SYSTEM_TRAY_S<screen>
//   has an owner); the toolkit's own icon (a GTK status icon) given to
//   mactaskbar_init shows the images and tooltips.
// - none: no status item; showing an image does nothing.
// Notifications go to the freedesktop notification service (libnotify),
// whatever the status item's backend.
//
// GUI thread only; the callbacks run on the GUI thread too.
#pragma once

class wxTaskBarIcon;

typedef void (*mactaskbar_callback_t)(void *obj);

// The backends mactaskbar_backend() answers.
#define MACTASKBAR_BACKEND_XEMBED "xembed"
#define MACTASKBAR_BACKEND_NONE "none"
// The application name notifications carry.
#define MACTASKBAR_APP_NAME "Zelvo"
// The size of the buffer a resource path is built in (with its NUL).
#define MACTASKBAR_PATH_MAX 1024

// MACTASKBAR_BACKEND_XEMBED or MACTASKBAR_BACKEND_NONE.
const char *mactaskbar_backend(void);

// icon: the toolkit icon the xembed backend draws on (the tray icon itself),
// or NULL. obj goes back to onclick (a notification was clicked) and
// ontimeout (a notification expired); either may be NULL. Logs the
// notification server's name and version. Called once; a later call
// replaces what the earlier one stored.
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

// Posts one notification (UTF-8 texts) with the default time-out; a click on
// it calls onclick, its expiry ontimeout. Without a notification server it
// logs "notifications not available" and does nothing else.
void mactaskbar_show_balloon(const char *title, const char *text);

// 1 when the status item is on the desktop: the layer has a backend and the
// item it shows is installed there; else 0.
int mactaskbar_item_shown(void);

// 1 when the desktop's appearance is dark (the GTK theme), else 0.
int mactaskbar_is_darkmode_enabled(void);
