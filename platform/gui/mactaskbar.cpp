#include "gui/mactaskbar.h"

#include <X11/Xlib.h>
#include <libnotify/notify.h>
#include <wx/bitmap.h>
#include <wx/bmpbndl.h>
#include <wx/image.h>
#include <wx/log.h>
#include <wx/settings.h>
#include <wx/taskbar.h>
#include <wx/utils.h>

#include <cstdio>
#include <cstring>
#include <string>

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

// The backend, decided at the first call and logged once.
const char *mactaskbar_backend(void) {
  if (!BACKEND) {
    BACKEND = mactaskbar_xembed_tray() ? MACTASKBAR_BACKEND_XEMBED : MACTASKBAR_BACKEND_NONE;
    LOG("status item: %s", BACKEND);
  }
  return BACKEND;
}

static bool mactaskbar_has_item(void) {
  return strcmp(mactaskbar_backend(), MACTASKBAR_BACKEND_XEMBED) == 0 && STATUSITEM;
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
  STATUSITEM = icon;
  TASKBAR_OBJ = obj;
  TASKBAR_ONCLICK = onclick;
  TASKBAR_ONTIMEOUT = ontimeout;
  static bool told = false;
  if (told || !mactaskbar_notify_ready()) return;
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
  if (!mactaskbar_has_item()) return;
  if (image) SHOWN_IMAGE = static_cast<mactaskbar_image_t *>(image);
  if (alternate) SHOWN_ALTERNATE = static_cast<mactaskbar_image_t *>(alternate);
  if (tooltip) SHOWN_TOOLTIP = wxString::FromUTF8(tooltip);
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

int mactaskbar_item_shown(void) { return mactaskbar_has_item() && STATUSITEM->IsIconInstalled() ? 1 : 0; }
