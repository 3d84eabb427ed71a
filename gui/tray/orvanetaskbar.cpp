/*
 * Runs the tray icon: it starts, watches and stops the sync worker, shows its state as an image
 * and tooltip, builds the menu, and raises notifications. Ten timers drive it through OnTimer on
 * the GUI thread; the spin timer switches between a fast animation while syncing and a slow poll
 * otherwise. Starting, pausing and killing the worker also start and stop timers, and a running
 * worker-check timer serves as the mark that sync is not paused. The free trayicon_ functions hold
 * decisions apart from the icon's state, and the test hook reaches the one icon through THE_ICON.
 */
#include "tray/orvanetaskbar.h"

#include <signal.h>
#include <unistd.h>
#include <wx/app.h>
#include <wx/artprov.h>
#include <wx/clipbrd.h>
#include <wx/dataobj.h>
#include <wx/dirdlg.h>
#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/intl.h>
#include <wx/log.h>
#include <wx/menu.h>
#include <wx/richmsgdlg.h>
#include <wx/utils.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "base/log.h"
#include "common/handoff.h"
#include "common/testhook.h"
#include "gui/mactaskbar.h"
#include "facade/guiutil_taskbar.h"
#include "gui/open.h"
#include "tray/launchurl.h"
#include "tray/taskbarapp.h"
#include "common/choosedir.h"
#include "tray/choosenfoldername.h"

// The program's version (the engine's), shown in the default tooltip.
#define TRAYICON_VERSION GUIUTIL_OWN_VERSION

// Indexed in step with Timers(): DescribeState pairs name i with timer i, so a change of order has
// to be made in both.
const char *const TRAYICON_TIMER_NAMES[10] = {"dclick",  "spin",    "dir",        "reload", "network",
                                              "disk",    "upgrade", "tryupgrade", "worker", "shell"};

// Intervals are in milliseconds, except WAIT_SEC_BEFORE_AUTOUPGRADE, which is in seconds; 43200000
// is twelve hours. They are variables, not constants, since trayicon_parse_intervals writes to
// them.
int OrvaneTaskBarIcon::CFG_RELOAD_INTERVAL = 120000;
int OrvaneTaskBarIcon::CHECK_NETWORK_INTERVAL = 1000;
int OrvaneTaskBarIcon::CHECK_DISK_INTERVAL = 15000;
int OrvaneTaskBarIcon::CHECK_PENDING_SHELL_INTERVAL = 1000;
int OrvaneTaskBarIcon::CHECK_UPGRADE_INTERVAL = 43200000;
int OrvaneTaskBarIcon::TRY_UPGRADE_INTERVAL = 300000;
int OrvaneTaskBarIcon::SPIN_ICON_INTERVAL_POLL = 1000;
int OrvaneTaskBarIcon::SPIN_ICON_INTERVAL_FAST = 100;
int OrvaneTaskBarIcon::CHECK_DIR_INTERVAL = 1000;
int OrvaneTaskBarIcon::CHECK_WORKER_RUNNING_INTERVAL = 3000;
int OrvaneTaskBarIcon::DCLICK_TIMEOUT_MS = 300;
int OrvaneTaskBarIcon::WAIT_SEC_BEFORE_AUTOUPGRADE = 1200;
// Has to be set before the icon is constructed: the constructor reads it to decide whether to
// register the test commands.
bool OrvaneTaskBarIcon::TEST_SEAMS = false;

// The first-time notifications, translated once at the start.
static const wxString INSTALL_MSG_TITLE = wxGetTranslation("Congratulations");
static const wxString INSTALL_MSG_TEXT = wxGetTranslation("Zelvo has been installed.");
static const wxString UPGRADE_MSG_TITLE = wxGetTranslation("Congratulations");
static const wxString UPGRADE_MSG_TEXT = wxGetTranslation("Zelvo has been upgraded.");

// The icon the test hook describes (there is one per run).
static OrvaneTaskBarIcon *THE_ICON = nullptr;

// ---- decisions ----

trayicon_state_t trayicon_reset_state(int networkAlarmCount, bool workerRunning, int activity, int disableupload) {
  // The first match wins, so a network alarm hides a stopped worker, and a stopped worker hides an
  // exceeded disk limit. A null tooltip makes ResetIcon fall back to the default one.
  if (networkAlarmCount > TRAYICON_NETWORK_ALARMS_MAX) return {TRAYICON_ALERT, "Zelvo cannot connect to the network."};
  if (!workerRunning) return {TRAYICON_BROKEN, nullptr};
  if (activity) return {TRAYICON_IDLE, nullptr};
  if (disableupload) return {TRAYICON_ALERT, "Your disk limit has been exceeded."};
  return {TRAYICON_DONE, nullptr};
}

// Dark mode wins over the black-and-white option, and both use one look for image and alternate;
// the colour set is paired with white.
void trayicon_variants(int dark, int bwmenuicon, int *image, int *alternate) {
  if (dark) {
    *image = *alternate = IMAGE_DARK;
  } else if (bwmenuicon) {
    *image = *alternate = IMAGE_BW;
  } else {
    *image = IMAGE_COLOR;
    *alternate = IMAGE_WHITE;
  }
}

int trayicon_load_frames(trayicon_loader_t load, void *frames[TRAY_ANIM_FRAMES][IMAGE_VARIANTS]) {
  // Clears the whole table first: the loading loop may stop early, and slots it did not reach must
  // read as null.
  for (int n = 0; n < TRAY_ANIM_FRAMES; n++) {
    for (int v = 0; v < IMAGE_VARIANTS; v++) frames[n][v] = nullptr;
  }
  for (int n = 1; n <= TRAY_ANIM_FRAMES; n++) {
    for (int v = 0; v < IMAGE_VARIANTS; v++) {
      char name[64];
      snprintf(name, sizeof name, TRAY_ANIM_IMAGE_FORMATS[v], n);
      // File names count from 1, slots from 0. The return value is the number of complete frames
      // before the first gap: if frame 3 has no colour image, the result is 2 and frames 1 and 2
      // make the animation.
      frames[n - 1][v] = load(name);
    }
    // A frame needs its black-and-white and colour images; white and dark
    // may be missing.
    if (!frames[n - 1][IMAGE_BW] || !frames[n - 1][IMAGE_COLOR]) return n - 1;
  }
  return TRAY_ANIM_FRAMES;
}

// Done share of a transfer in percent, or -1 when there is none to show.
static double trayicon_percent(double filerem, double bytespeak, double bytesrem, bool remaining_needed) {
  // Written as a negated test so that a NaN also gives -1. With a peak of 2000 bytes and 500 left,
  // the share is 1500 * 100 / 2000 = 75.
  if (!(filerem > 0 && bytespeak > 0)) return -1.0;
  // For copies bytesrem may exceed the peak and give a negative share, which the caller drops with
  // its > 0 test.
  if (remaining_needed ? !(bytesrem > 0) : !(bytespeak >= bytesrem)) return -1.0;
  return (bytespeak - bytesrem) * 100 / bytespeak;
}

bool trayicon_progress_text(const guiutil_estimate_t &e, int activity, wxString *text) {
  // Set before the transfers are looked at, so a percentage below replaces it; with none to show
  // it stays, although the result is false.
  if (activity & ACTIVITY_DIRTYWORK) *text = _("Zelvo is encrypting/decrypting filenames.");
  double up = trayicon_percent(e.ufilerem, e.ubytespeak, e.ubytesrem, false);
  // The caps keep rounding to one decimal from showing 100.0% before the transfer ends.
  if (up > 99.0) up = 99.9;
  double down = trayicon_percent(e.dfilerem, e.dbytespeak, e.dbytesrem, false);
  if (down > 99.9) down = 99.9;
  double copy = trayicon_percent(e.vfilerem, e.vbytespeak, e.vbytesrem, true);
  if (copy > 99.9) copy = 99.9;
  // The copy share is shown only when neither upload nor download has one. Exactly 0 counts as
  // nothing to show, like -1. Further down, negative vkbps values stand for phases of a copy
  // rather than a rate.
  if (up > 0 && down > 0) {
    *text = wxString::Format(_("Upload: %.1f%%, Download: %.1f%%"), up, down);
  } else if (up > 0) {
    *text = wxString::Format(_("Upload: %.1f%%"), up);
  } else if (down > 0) {
    *text = wxString::Format(_("Download: %.1f%%"), down);
  } else if (copy > 0) {
    *text = wxString::Format(_("Copying: %.1f%%"), copy);
  } else if (e.vkbps == -1) {
    *text = _("Scanning Folder");
  } else if (e.vkbps == -2) {
    *text = _("Copying: Making Directories (1)");
  } else if (e.vkbps == -3) {
    *text = _("Copying: Making Hierarchy");
  } else {
    return false;
  }
  return true;
}

// Returns true for the two conditions that call for the alert images, with the full-account one
// waiting until no download is left. The overfull-folder text replaces the status but still
// returns false, so the icon goes on spinning under it.
bool trayicon_step_alert(const guiutil_estimate_t &e, int activity, int networkAlarmCount, wxString *text) {
  if (e.disableupload && e.ufilerem != 0 && e.dfilerem == 0) {
    *text = _("Your account is full. Select \"Get More Space\"\nor delete some files.");
    return true;
  }
  if (networkAlarmCount > TRAYICON_NETWORK_ALARMS_MAX) {
    *text = _("Zelvo cannot connect to the network.");
    return true;
  }
  if (activity & ACTIVITY_OVERFULL) {
    *text = _("Folder has too many files!");
  } else if (text->empty()) {
    *text = _("Indexing");
  }
  return false;
}

bool trayicon_status_text(const guiutil_estimate_t &e, int activity, int spinCount, int networkAlarmCount,
                          wxString *text) {
  // The estimate is turned into words on spin counts divisible by 10; between them text keeps its
  // last value, so the caller has to pass the same string each time.
  if (spinCount % 10 == 0) trayicon_progress_text(e, activity, text);
  return trayicon_step_alert(e, activity, networkAlarmCount, text);
}

// Reads NAME=NUMBER items separated by commas, such as spin=200,dir=50; empty items are skipped
// and a null spec changes nothing. Values are stored as they are met, so items before a bad one
// stay in effect although the result is 1.
int trayicon_parse_intervals(const char *spec) {
  if (!spec) return 0;
  struct entry {
    const char *name;
    int *value;
  } table[] = {
      {"dclick", &OrvaneTaskBarIcon::DCLICK_TIMEOUT_MS},
      {"spin", &OrvaneTaskBarIcon::SPIN_ICON_INTERVAL_POLL},
      {"spinpoll", &OrvaneTaskBarIcon::SPIN_ICON_INTERVAL_POLL},
      {"spinfast", &OrvaneTaskBarIcon::SPIN_ICON_INTERVAL_FAST},
      {"dir", &OrvaneTaskBarIcon::CHECK_DIR_INTERVAL},
      {"reload", &OrvaneTaskBarIcon::CFG_RELOAD_INTERVAL},
      {"network", &OrvaneTaskBarIcon::CHECK_NETWORK_INTERVAL},
      {"disk", &OrvaneTaskBarIcon::CHECK_DISK_INTERVAL},
      {"upgrade", &OrvaneTaskBarIcon::CHECK_UPGRADE_INTERVAL},
      {"tryupgrade", &OrvaneTaskBarIcon::TRY_UPGRADE_INTERVAL},
      {"worker", &OrvaneTaskBarIcon::CHECK_WORKER_RUNNING_INTERVAL},
      {"shell", &OrvaneTaskBarIcon::CHECK_PENDING_SHELL_INTERVAL},
      {"autoupgrade", &OrvaneTaskBarIcon::WAIT_SEC_BEFORE_AUTOUPGRADE},
      {"redirect", &LaunchURLThd::REDIRECT_LIFETIME_MS},
  };
  std::string all(spec);
  size_t pos = 0;
  while (pos <= all.size()) {
    size_t comma = all.find(',', pos);
    std::string item = all.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    pos = comma == std::string::npos ? all.size() + 1 : comma + 1;
    if (item.empty()) continue;
    size_t eq = item.find('=');
    if (eq == std::string::npos) return 1;
    std::string name = item.substr(0, eq), num = item.substr(eq + 1);
    char *end = nullptr;
    errno = 0;
    long v = strtol(num.c_str(), &end, 10);
    // Trailing text, a value beyond long, zero, negatives and anything above the largest int are
    // refused, so the cast below is exact.
    if (num.empty() || *end || errno || v <= 0 || v > 0x7fffffff) return 1;
    bool found = false;
    for (const entry &t : table) {
      if (name == t.name) {
        *t.value = static_cast<int>(v);
        found = true;
      }
    }
    if (!found) return 1;
  }
  return 0;
}

std::string trayicon_utf8_cut(const std::string &s, size_t max) {
  if (s.size() <= max) return s;
  // The first byte left out: when it continues a character, that character
  // goes whole (its lead byte is at most three bytes back).
  size_t end = max;
  // A continuation byte has the form 10xxxxxx. Cutting a text that starts with the three-byte euro
  // sign at max 2: s[2] and s[1] are continuation bytes, so end goes 2, 1, 0 and the whole
  // character is left out.
  for (int back = 0; back < 3 && end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80; back++) end--;
  if ((static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) end = max;  // no lead byte: not UTF-8 here
  return s.substr(0, end);
}

trayicon_quota_e trayicon_quota_check(double percent, int disableupload, int *warned) {
  if (percent < 90.0 && disableupload <= 0) {
    *warned = 0;
    return TRAYICON_QUOTA_RESET;
  }
  if (disableupload > 0 || percent > 99.9) {
    *warned = 100;
    return TRAYICON_QUOTA_FULL;
  }
  int whole = static_cast<int>(percent);
  if (whole <= *warned) return TRAYICON_QUOTA_NONE;
  *warned = whole;
  return TRAYICON_QUOTA_WARN;
}

int trayicon_autoupgrade_wait(const char *latest, int waitsec) {
  // A match anywhere in the string counts, so 3.1.255 waits 30 seconds; a null latest takes
  // waitsec.
  return latest && strstr(latest, ".255") ? 30 : waitsec;
}

bool trayicon_autoupgrade_version_ok(const char *latest) {
  if (!latest || !*latest || strstr(latest, "-rc")) return false;
  // A version that does not start with its number is none we install
  // unasked.
  if (latest[0] < '0' || latest[0] > '9') return false;
  long major = 0;
  for (const char *c = latest; *c >= '0' && *c <= '9'; c++) {
    // Returning as soon as major reaches 999 also keeps the product from overflowing on a long
    // digit string: 12.4 passes with 12, while 2024.1 is refused at 2024.
    major = major * 10 + (*c - '0');
    if (major >= 999) return false;
  }
  return true;
}

// ---- the icon ----

// A notification's click and its expiry, from the desktop layer.
static void notification_click_cb(void *obj) { static_cast<OrvaneTaskBarIcon *>(obj)->OnBalloonClick2(); }
// As with the click callback, obj is the icon passed to mactaskbar_init, and the destructor takes
// the registration back before the object is gone.
static void notification_timeout_cb(void *obj) { static_cast<OrvaneTaskBarIcon *>(obj)->OnBalloonTimeout2(); }

static std::string trayicon_icon_command(void) {
  if (!THE_ICON) return "ERROR - no tray icon";
  return THE_ICON->DescribeState();
}

static std::string trayicon_menu_command(void) {
  if (!THE_ICON) return "ERROR - no tray icon";
  return THE_ICON->DescribeMenu();
}

static std::string trayicon_open_menu_command(void) {
  if (!THE_ICON) return "ERROR - no tray icon";
  return THE_ICON->DescribeOpenMenu();
}

// "menu.select ID"
static std::string trayicon_menu_select_command(const std::string *args, int) {
  if (!THE_ICON) return "ERROR - no tray icon";
  return THE_ICON->SelectMenuItem(args[0]);
}

// The commands a test gives the icon; each runs after the hook's reply.
static std::string trayicon_command_later(void (OrvaneTaskBarIcon::*command)(wxCommandEvent &)) {
  // The lambda looks THE_ICON up again when it runs, because a command queued earlier, such as
  // stop, may have ended the icon in between.
  if (!THE_ICON) return "ERROR - no tray icon";
  THE_ICON->CallAfter([command]() {
    wxCommandEvent none;
    if (THE_ICON) (THE_ICON->*command)(none);
  });
  return "OK";
}
static std::string trayicon_pause_command(void) { return trayicon_command_later(&OrvaneTaskBarIcon::OnPause); }
static std::string trayicon_resume_command(void) { return trayicon_command_later(&OrvaneTaskBarIcon::OnResume); }
static std::string trayicon_stop_command(void) { return trayicon_command_later(&OrvaneTaskBarIcon::OnStop); }
static std::string trayicon_stopvault_command(void) {
  return trayicon_command_later(&OrvaneTaskBarIcon::OnStopCopyToVault);
}
// "icon.notify" TITLE TEXT [KIND]: a notification through the gate (plain
// unless KIND names another kind).
static std::string trayicon_notify_command(const std::string *args, int count) {
  if (!THE_ICON) return "ERROR - no tray icon";
  if (count < 2) return "ERROR - icon.notify TITLE TEXT [KIND]";
  wxString title = wxString::FromUTF8(args[0]), text = wxString::FromUTF8(args[1]);
  auto kind = static_cast<OrvaneTaskBarIcon::NotificationType>(count > 2 ? atoi(args[2].c_str()) : 0);
  // title and text are captured by value, since the lambda runs after this function has returned.
  THE_ICON->CallAfter([title, text, kind]() {
    if (THE_ICON) THE_ICON->ShowNotification(title, text, kind);
  });
  return "OK";
}
// "icon.launch" ACTION [ARG]: a web page opened as the menu opens one.
static std::string trayicon_launch_command(const std::string *args, int) {
  if (!THE_ICON) return "ERROR - no tray icon";
  char *end = nullptr;
  long action = strtol(args[0].c_str(), &end, 10);
  // strtol leaves end at the first unread character, so 3x is refused; the empty string needs its
  // own test because nothing is left unread there.
  if (args[0].empty() || !end || *end) return "ERROR - icon.launch ACTION [ARG]";
  std::string arg = args[1];
  THE_ICON->CallAfter([action, arg]() {
    if (THE_ICON) TaskbarApp::SpawnDetachedThread(new LaunchURLThd(static_cast<int>(action), arg.c_str()));
  });
  return "OK";
}
// "icon.firsttime" KIND: the first-time notification of that kind.
static std::string trayicon_firsttime_command(const std::string *args, int) {
  if (!THE_ICON) return "ERROR - no tray icon";
  int kind = atoi(args[0].c_str());
  THE_ICON->CallAfter([kind]() {
    if (THE_ICON) THE_ICON->ShowFirstTimeNotification(static_cast<OrvaneTaskBarIcon::notif_e>(kind));
  });
  return "OK";
}
// "icon.closepanel": the preferences window closed as its close box closes
// it.
static std::string trayicon_closepanel_command(void) {
  if (!THE_ICON) return "ERROR - no tray icon";
  if (!THE_ICON->GetControlPanel()) return "ERROR - no preferences window";
  // The window is looked up again inside the lambda, since the user may close it before the lambda
  // runs.
  THE_ICON->CallAfter([]() {
    if (THE_ICON && THE_ICON->GetControlPanel()) THE_ICON->GetControlPanel()->Close(true);
  });
  return "OK";
}
// "icon.enable 0|1": the icon's menu off (no menu at all) or on again.
static std::string trayicon_enable_command(const std::string *args, int count) {
  if (!THE_ICON) return "ERROR - no tray icon";
  if (count < 1 || (args[0] != "0" && args[0] != "1")) return "ERROR - icon.enable 0|1";
  THE_ICON->Enable(args[0] == "1");
  return "OK";
}
// "icon.lastkind": the kind of the last notification shown.
static std::string trayicon_lastkind_command(void) {
  if (!THE_ICON) return "ERROR - no tray icon";
  return std::to_string(static_cast<int>(THE_ICON->LastNotificationType()));
}

wxIMPLEMENT_DYNAMIC_CLASS(OrvaneTaskBarIcon, wxTaskBarIcon);

// Timer and process events use wxID_ANY, so OnTimer and OnTerminate have to tell their sources
// apart themselves. The three taskbar events share OnShowMenu, which drops the repeat when one
// click produces two of them.
wxBEGIN_EVENT_TABLE(OrvaneTaskBarIcon, wxTaskBarIcon)
  EVT_MENU(ID_MENU_OPEN_FOLDER, OrvaneTaskBarIcon::OnOpenFolder)
  EVT_MENU(ID_MENU_WEB_PANEL, OrvaneTaskBarIcon::OnLaunchWeb)
  EVT_MENU(ID_MENU_AUTHENTICATE_DEVICE, OrvaneTaskBarIcon::OnAuthenticateDevice)
  EVT_MENU(ID_MENU_QUIT, OrvaneTaskBarIcon::OnStop)
  EVT_MENU(ID_MENU_PAUSE, OrvaneTaskBarIcon::OnPause)
  EVT_MENU(ID_MENU_RESUME, OrvaneTaskBarIcon::OnResume)
  EVT_MENU(ID_MENU_UPGRADE, OrvaneTaskBarIcon::OnReinstall)
  EVT_MENU(ID_MENU_STOP_COPY_TO_VAULT, OrvaneTaskBarIcon::OnStopCopyToVault)
  EVT_MENU(ID_MENU_HELP, OrvaneTaskBarIcon::OnLaunchHelp)
  EVT_MENU(ID_MENU_EVENTS, OrvaneTaskBarIcon::OnLaunchEvents)
  EVT_MENU(ID_MENU_MORE_SPACE, OrvaneTaskBarIcon::OnLaunchUpgrade)
  EVT_MENU(ID_MENU_DELAYED_LIST, OrvaneTaskBarIcon::OnDelaylist)
  EVT_MENU(ID_MENU_PREFERENCES, OrvaneTaskBarIcon::OnPreferences)
  EVT_MENU(ID_MENU_RECENT_FILE, OrvaneTaskBarIcon::OnLaunchFile)
  EVT_MENU(ID_MENU_RECENT_FILE + 1, OrvaneTaskBarIcon::OnLaunchFile)
  EVT_MENU(ID_MENU_RECENT_FILE + 2, OrvaneTaskBarIcon::OnLaunchFile)
  EVT_MENU(ID_MENU_RECENT_FILE + 3, OrvaneTaskBarIcon::OnLaunchFile)
  EVT_MENU(ID_MENU_RECENT_FILE + 4, OrvaneTaskBarIcon::OnLaunchFile)
  EVT_MENU(ID_MENU_RECENT_FILE + 5, OrvaneTaskBarIcon::OnLaunchFile)
  EVT_MENU(ID_MENU_RECENT_FILE + 6, OrvaneTaskBarIcon::OnLaunchFile)
  EVT_MENU(ID_MENU_RECENT_FILE + 7, OrvaneTaskBarIcon::OnLaunchFile)
  EVT_MENU(ID_MENU_RECENT_FILE + 8, OrvaneTaskBarIcon::OnLaunchFile)
  EVT_MENU(ID_MENU_RECENT_FILE + 9, OrvaneTaskBarIcon::OnLaunchFile)
  EVT_MENU(ID_MENU_CLEAR_RECENT, OrvaneTaskBarIcon::OnClearRecentFileList)
  EVT_TIMER(wxID_ANY, OrvaneTaskBarIcon::OnTimer)
  EVT_END_PROCESS(wxID_ANY, OrvaneTaskBarIcon::OnTerminate)
  EVT_TASKBAR_RIGHT_DOWN(OrvaneTaskBarIcon::OnShowMenu)
  EVT_TASKBAR_LEFT_DOWN(OrvaneTaskBarIcon::OnShowMenu)
  EVT_TASKBAR_CLICK(OrvaneTaskBarIcon::OnShowMenu)
wxEND_EVENT_TABLE()

OrvaneTaskBarIcon::OrvaneTaskBarIcon(wxWindow *parent)
    : wxTaskBarIcon(),
      m_errorDialog(nullptr, wxEmptyString, _("Error"), wxOK | wxCANCEL | wxCENTRE | wxICON_ERROR) {
  // 2: plain state.
  m_parent = parent;
  m_opt = OPT;
  // Keeps CreatePopupMenu returning null until construction ends, so a desktop that asks for the
  // menu early gets none from a half-built icon.
  m_enabled = false;
  m_spinCount = 0;
  m_statusText = wxGetTranslation(wxString());
  m_animFrameCount = 0;
  m_lastNotificationMark = 0;
  m_lastSyncId = 0;
  m_lastHistId = 0;
  m_workerProcess = nullptr;
  m_controlPanel = nullptr;
  m_quotaWarnedPercent = 0;
  m_networkAlarmCount = 0;
  m_diskAlarmCount = 0;
  m_lastNotificationType = NT_PLAIN;
  m_lastLeftUp = 0;
  m_menuShownThisClick = false;
  memset(m_doneImages, 0, sizeof m_doneImages);
  memset(m_idleImages, 0, sizeof m_idleImages);
  memset(m_brokenImages, 0, sizeof m_brokenImages);
  memset(m_alertImages, 0, sizeof m_alertImages);
  memset(m_animImages, 0, sizeof m_animImages);
  // Set before the hook commands are registered, as they reach the icon through this pointer.
  THE_ICON = this;
  if (TEST_SEAMS) {
    // Read before the timers start below, so the replaced intervals apply from the first tick.
    const char *spec = getenv("ZELVO_TEST_INTERVALS");
    if (spec && trayicon_parse_intervals(spec)) LOG("ZELVO_TEST_INTERVALS not understood: `%s`", spec);
    testhook_register_command("icon", trayicon_icon_command);
    testhook_register_command("menu", trayicon_menu_command);
    testhook_register_command("menu.open", trayicon_open_menu_command);
    testhook_register_args_command("menu.select", trayicon_menu_select_command);
    testhook_register_command("icon.pause", trayicon_pause_command);
    testhook_register_command("icon.resume", trayicon_resume_command);
    testhook_register_command("icon.stop", trayicon_stop_command);
    testhook_register_command("icon.stopcopytovault", trayicon_stopvault_command);
    testhook_register_command("icon.lastkind", trayicon_lastkind_command);
    testhook_register_args_command("icon.notify", trayicon_notify_command);
    testhook_register_args_command("icon.launch", trayicon_launch_command);
    testhook_register_args_command("icon.firsttime", trayicon_firsttime_command);
    testhook_register_command("icon.closepanel", trayicon_closepanel_command);
    testhook_register_args_command("icon.enable", trayicon_enable_command);
  }
  // The web pages' redirect files go beside the log; those a run that was
  // killed left there (with their automatic-login keys) go now.
  {
    apr_pool_t *mp = nullptr;
    const char *logdir = nullptr;
    if (apr_pool_create(&mp, nullptr) == APR_SUCCESS) {
      // The path is copied into a std::string before the pool it was fetched with is destroyed. If
      // the lookup fails the parent stays empty, the sweep does nothing and opening a web page
      // ends in the failure box.
      if (guiutil_taskbar_logdir(&logdir, mp) == 0 && logdir) LaunchURLThd::REDIRECT_PARENT = logdir;
      apr_pool_destroy(mp);
    }
    launchurl_sweep_stale(LaunchURLThd::REDIRECT_PARENT.c_str(), time(nullptr), LAUNCHURL_STALE_AGE_S);
  }

  // 3: the ten timers, owned by the icon.
  m_dclickTimer = new wxTimer(this);
  // Passing this as owner sends the ticks to the icon's event table. The timers have to exist
  // before the helpers start, because KillWorkerProcess and SpawnWorkerProcess stop and start
  // several of them.
  m_spinTimer = new wxTimer(this);
  m_checkDirTimer = new wxTimer(this);
  m_cfgReloadTimer = new wxTimer(this);
  m_checkNetworkTimer = new wxTimer(this);
  m_checkDiskTimer = new wxTimer(this);
  m_checkUpgradeTimer = new wxTimer(this);
  m_tryUpgradeTimer = new wxTimer(this);
  m_checkWorkerTimer = new wxTimer(this);
  m_pendingShellTimer = new wxTimer(this);

  // 4: images.
  ShowDummyIcon();
  LoadIcons();

  // 5: the status item. Only an X11 tray shows the toolkit's own icon; on
  // any other backend a blank icon would be a second, empty item.
  if (strcmp(mactaskbar_backend(), MACTASKBAR_BACKEND_XEMBED) == 0) {
    SetIcon(wxBitmapBundle::FromBitmap(wxBitmap(m_blankIcon)), TRAYICON_VERSION);
  }

  // 6: the change summary starts at the current end of the history.
  if (guiutil_summarize_changes(nullptr, nullptr, nullptr, nullptr, nullptr, &m_lastHistId, &m_lastSyncId)) {
    LOG("could not read the change-summary position");
  }

  // 8 (before 7): the desktop layer draws on this icon and reports
  // notification clicks; the start's notifications need it.
  mactaskbar_init(this, this, notification_click_cb, notification_timeout_cb);
  // Desktops that open the menu themselves get the one a click would show.
  mactaskbar_set_menu_source(ExportedMenuSource, this);

  // 7: stale workers of an earlier run go; then the helpers start.
  KillWorkerProcess(false);
  SpawnRefreshProcess();
  SpawnWorkerProcess();

  // 9: the periodic timers.
  m_cfgReloadTimer->Start(CFG_RELOAD_INTERVAL, wxTIMER_CONTINUOUS);
  // The spin, folder and worker timers are missing here because SpawnWorkerProcess starts them;
  // the double-click timer is a one-shot.
  m_checkNetworkTimer->Start(CHECK_NETWORK_INTERVAL, wxTIMER_CONTINUOUS);
  m_checkDiskTimer->Start(CHECK_DISK_INTERVAL, wxTIMER_CONTINUOUS);
  m_pendingShellTimer->Start(CHECK_PENDING_SHELL_INTERVAL, wxTIMER_CONTINUOUS);
  m_checkUpgradeTimer->Start(CHECK_UPGRADE_INTERVAL, wxTIMER_CONTINUOUS);
  m_tryUpgradeTimer->Start(TRY_UPGRADE_INTERVAL, wxTIMER_CONTINUOUS);

  // 10: options that changed meanwhile.
  guiutil_update_global_options();

  // 11, 12.
  m_tooltip = wxString::Format(_("Zelvo (%s)"), TRAYICON_VERSION);
  m_lastLeftUp = 0;
  ResetIcon();
  m_enabled = true;

  // 13: a selective-sync choice waiting for the user opens its page.
  if (m_opt && m_opt->selsyncincpaths[0]) ShowPreferencesPage(ControlPanel::ID_PANEL_SELSYNC);
}

OrvaneTaskBarIcon::~OrvaneTaskBarIcon() {
  // May follow an OnStop that did the same cleanup; the second pass finds the icon and window gone
  // and the timers stopped.
  Cleanup();
  launchurl_pending_sweep(0, true);
  for (wxTimer *t : Timers()) delete t;
  // A worker still running ends unwatched: its process object then deletes
  // itself instead of reporting to this icon.
  if (m_workerProcess) m_workerProcess->Detach();
  m_workerProcess = nullptr;
  mactaskbar_init(nullptr, nullptr, nullptr, nullptr);
  if (THE_ICON == this) THE_ICON = nullptr;
}

wxMenu *OrvaneTaskBarIcon::ExportedMenuSource(void *obj) {
  return static_cast<OrvaneTaskBarIcon *>(obj)->CreatePopupMenu();
}

std::array<wxTimer *, 10> OrvaneTaskBarIcon::Timers() const {
  // The order is shared with TRAYICON_TIMER_NAMES. Cleanup and the destructor walk this list, so a
  // timer left out would be neither stopped nor deleted.
  return {m_dclickTimer,      m_spinTimer,         m_checkDirTimer,   m_cfgReloadTimer,   m_checkNetworkTimer,
          m_checkDiskTimer,   m_checkUpgradeTimer, m_tryUpgradeTimer, m_checkWorkerTimer, m_pendingShellTimer};
}

void OrvaneTaskBarIcon::ShowDummyIcon() {}

void OrvaneTaskBarIcon::LoadIcons() {
  m_blankIcon = wxIcon(BLANK_XPM);
  struct {
    void **images;
    const char *const *names;
  } sets[] = {{m_doneImages, TRAY_DONE_IMAGES},
              {m_idleImages, TRAY_IDLE_IMAGES},
              {m_brokenImages, TRAY_BROKEN_IMAGES},
              {m_alertImages, TRAY_ALERT_IMAGES}};
  for (auto &set : sets) {
    for (int v = 0; v < IMAGE_VARIANTS; v++) set.images[v] = mactaskbar_loadicon(set.names[v]);
  }
  // Stores how many leading frames are complete; 0 makes SpinIcon use the idle image, and the
  // modulus there relies on the count being positive.
  m_animFrameCount = trayicon_load_frames(mactaskbar_loadicon, m_animImages);
}

void OrvaneTaskBarIcon::ShowIcon(void **images, const wxString &tooltip) {
  int now = static_cast<int>(time(nullptr));
  // The desktop is asked about dark mode no more than once in ten seconds, since the spin timer
  // comes here up to ten times a second.
  if (now > DARK_MODE_LAST_CHECK + 10) {
    DARK_MODE_LAST_CHECK = now;
    DARK_MODE_ENABLED = mactaskbar_is_darkmode_enabled();
  }
  int image = IMAGE_COLOR, alternate = IMAGE_WHITE;
  trayicon_variants(DARK_MODE_ENABLED, m_opt ? m_opt->bwmenuicon : 0, &image, &alternate);
  void *img = images[image], *alt = images[alternate];
  // No tooltip while a menu is open: it would cover the menu's first lines.
  mactaskbar_show_icon(img, alt, m_openMenu ? "" : tooltip.utf8_str().data());
  // The file names, for the test hook; a missing image leaves the old one.
  auto base = [](void *h) {
    std::string p = mactaskbar_icon_path(h);
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
  };
  if (img) m_shownImage = base(img);
  if (alt) m_shownAlternate = base(alt);
  // Kept even while an open menu hides it, so that PopupOpenMenu can put it back when the menu
  // closes.
  m_shownTooltip = tooltip;
}

void OrvaneTaskBarIcon::ResetIcon() {
  guiutil_estimate_t e;
  memset(&e, 0, sizeof e);
  guiutil_estimate_progress(&e);
  // The worker test comes before the activity test, as the order of the
  // states says; the activity is read only when it matters.
  bool running = IsWorkerProcessRunning();
  int activity = running && m_networkAlarmCount <= TRAYICON_NETWORK_ALARMS_MAX ? guiutil_is_syncing() : 0;
  trayicon_state_t st = trayicon_reset_state(m_networkAlarmCount, running, activity, e.disableupload);
  // The array is indexed by st.set, so its order has to match the values of the state enum.
  void **sets[] = {m_doneImages, m_idleImages, m_brokenImages, m_alertImages};
  ShowIcon(sets[st.set], st.tooltip ? wxGetTranslation(st.tooltip) : m_tooltip);
}

// One animation step, called while the worker is busy. m_spinCount picks the frame and paces the
// text: at a tick every 100 ms the estimate turns into words once a second. An alert returns
// before the count moves, so the animation stands still until the alert is over.
void OrvaneTaskBarIcon::SpinIcon(int activity) {
  guiutil_estimate_t e;
  memset(&e, 0, sizeof e);
  guiutil_estimate_progress(&e);
  if (m_spinCount % 10 == 0 && !trayicon_progress_text(e, activity, &m_statusText)) {
    // Nothing of the estimate to show: the first delayed item, once.
    char path[2048] = "";
    int code = 0;
    if (guiutil_summarize_delayedlist(path, &code) == 0 && code > 0) {
      wxString p = wxString(path, wxConvLibc);
      wxString title, text;
      // The code picks the wording by its range: 23 is a delayed upload, 35 a file in use, 42 a
      // delayed delete and 50 an overfull folder.
      if (code >= 20 && code <= 29) {
        title = _("Uploading Delayed");
        text = wxString::Format(_("Zelvo will retry to upload your file %s."), p);
      } else if (code >= 31 && code <= 39) {
        title = _("File in use");
        text = wxString::Format(
            _("%s has been modified remotely. Close and reopen the application to get updated file."), p);
      } else if (code >= 40 && code <= 49) {
        title = _("Delete Delayed");
        text = wxString::Format(_("%s cannot be deleted, since it is excluded or not safe to delete."), p);
      } else if (code == 50) {
        title = _("Folder has too many files!");
        text = wxString::Format(_("Cannot Sync the contents of %s, since it contains over %d files."),
                                p.empty() ? _("the Zelvo Folder") : p, guiutil_get_dir_file_limit());
      }
      // Codes without words of their own (10, 30, anything new) raise
      // nothing and leave the status text as it is.
      if (!title.empty()) {
        ShowNotification(title, text, NT_DELAYED);
        m_statusText = _("Item Delayed");
      }
    }
  }
  // Checked on every step, so an alert shows within one tick even when the text is not due for a
  // refresh.
  if (trayicon_step_alert(e, activity, m_networkAlarmCount, &m_statusText)) {
    ShowIcon(m_alertImages, m_statusText);
    return;
  }
  if (m_animFrameCount <= 0) {
    // No frame could be loaded: the idle image stands for the animation.
    ShowIcon(m_idleImages, m_statusText);
  } else {
    // With 4 frames, spin count 10 shows index 10 % 4 = 2. The branch above keeps the divisor from
    // being zero.
    ShowIcon(m_animImages[m_spinCount % m_animFrameCount], m_statusText);
  }
  m_spinCount++;
}

int OrvaneTaskBarIcon::GetTaskbarHeight() { return 0; }

void OrvaneTaskBarIcon::Enable(bool enabled) {
  if (enabled != m_enabled) LOG("the tray menu is %s", enabled ? "on" : "off");
  m_enabled = enabled;
}

// Forgets the window as it closes, so the next OnPreferences builds a new one.
void OrvaneTaskBarIcon::OnControlPanelClosed(wxCloseEvent &) { m_controlPanel = nullptr; }

void OrvaneTaskBarIcon::Cleanup() {
  if (IsIconInstalled()) RemoveIcon();
  // The program ends: the preferences window goes first and calls no more
  // into this icon; the web pages' redirect files go too.
  if (m_controlPanel) {
    // Destroy on a top-level window takes effect later, at idle time, so the back pointer is
    // cleared first; otherwise the window could still call into an icon that is gone.
    m_controlPanel->m_owner = nullptr;
    m_controlPanel->Destroy();
    m_controlPanel = nullptr;
  }
  launchurl_pending_sweep(0, true);
  for (wxTimer *t : Timers()) {
    if (t) t->Stop();
  }
}

void OrvaneTaskBarIcon::OnTimer(wxTimerEvent &event) {
  wxTimer *t = &event.GetTimer();
  if (t == m_dclickTimer) {
    // The menu is the icon's own once it builds one; the pop-up does not
    // take it over.
    wxMenu *menu = CreatePopupMenu();
    if (menu) {
      PopupOpenMenu(menu);
      delete menu;
    }
  } else if (t == m_spinTimer) {
    // Read once per tick and passed on, so that the choice of branch and the text drawn in
    // SpinIcon use the same activity value.
    int activity = guiutil_is_syncing();
    int wanted;
    if (IsWorkerProcessRunning() && activity) {
      SpinIcon(activity);
      wanted = SPIN_ICON_INTERVAL_FAST;
    } else {
      // A new notification mark: what other devices changed meanwhile.
      int64_t mark = guiutil_fetch_notification_mark();
      // The mark is stored even when there was nothing to summarise, so one mark is handled once.
      // It starts at 0, so the first idle tick may look too, from the positions read in the
      // constructor.
      if (m_lastNotificationMark < mark) {
        wxString title, text;
        if (SummarizeChanges(&title, &text)) ShowNotification(title, text, NT_PLAIN);
        m_lastNotificationMark = mark;
      }
      ResetIcon();
      wanted = SPIN_ICON_INTERVAL_POLL;
    }
    // Restarts the timer only when the pace changes, because Start begins a new period. The
    // IsRunning test keeps a timer off that was stopped while this tick was being handled.
    if (m_spinTimer->IsRunning() && m_spinTimer->GetInterval() != wanted) {
      m_spinTimer->Start(wanted, wxTIMER_CONTINUOUS);
    }
  } else if (t == m_cfgReloadTimer) {
    OnReloadConfig(true);
  } else if (t == m_checkDirTimer) {
    OnCheckDirExists();
  } else if (t == m_pendingShellTimer) {
    OnHandlePendingShellMsg();
    // Pages go within about one pending-shell interval of their due time, so they need no timer of
    // their own.
    launchurl_pending_sweep(launchurl_now_ms(), false);
  } else if (t == m_checkNetworkTimer) {
    OnCheckNetworkAlarm();
  } else if (t == m_checkDiskTimer) {
    OnCheckDiskAlarm();
  } else if (t == m_checkUpgradeTimer) {
    OnCheckUpgrade();
  } else if (t == m_tryUpgradeTimer) {
    OnTryUpgrade();
  } else if (t == m_checkWorkerTimer) {
    OnCheckDatabase();
  }
}

// ---- the worker and the refresh helper ----

bool OrvaneTaskBarIcon::IsWorkerProcessRunning() { return guiutil_worker_is_running() != 0; }

// Polls with shrinking pauses: n = 5 sleeps 500, 400, 300, 200 and 100 ms, 1.5 s at most. It
// blocks the GUI thread meanwhile, and true means that the wanted state was seen with tries left.
bool OrvaneTaskBarIcon::WaitUntilWorker(bool running, int n) {
  while (n > 0 && IsWorkerProcessRunning() != running) {
    wxMilliSleep(static_cast<unsigned long>(n) * 100);
    n--;
  }
  return n > 0;
}

long OrvaneTaskBarIcon::WorkerPid() const { return m_workerProcess ? m_workerProcess->GetPid() : 0; }

// At most this many holders of one lock are stopped per round.
#define TRAYICON_HOLDERS_MAX 64

void OrvaneTaskBarIcon::KillWorkerHolders() {
  guiutil_lock_holder_t holders[TRAYICON_HOLDERS_MAX];
  int count = 0;
  if (!m_opt || guiutil_lock_holders(m_opt->workerlockfile, m_opt->thumbnailmakercmd, holders,
                                     TRAYICON_HOLDERS_MAX, &count))
    return;
  // A signal sent to -pgid reaches the whole group; comparing with the tray's own group keeps the
  // tray from killing itself along with a worker that shares it.
  pid_t mygroup = getpgrp();
  for (int i = 0; i < count && i < TRAYICON_HOLDERS_MAX; i++) {
    const guiutil_lock_holder_t &h = holders[i];
    // A worker a tray started leads its own group, thumbnail helper and
    // all; one started by hand in a shell shares the shell's group and goes
    // alone, with its thumbnail helpers.
    if (h.pgid == h.pid && h.pgid != mygroup) {
      kill(-h.pgid, SIGKILL);
    } else {
      kill(h.pid, SIGKILL);
    }
    // After a group kill these children may be dead already; after a single kill this is what
    // stops them.
    for (int c = 0; c < h.nchildren; c++) kill(h.children[c], SIGKILL);
    LOG("stopped the worker %d (%s)", h.pid, h.pgid == h.pid ? "its group" : "alone");
  }
}

// Stops the worker, clears the progress block and stops the spin and worker timers, which leaves
// the tray in its paused state; all adds the refresh helper. It needs the timers to exist, so the
// constructor creates them first.
void OrvaneTaskBarIcon::KillWorkerProcess(bool all) {
  // 1: the worker this tray started, with its whole group.
  if (m_workerProcess) {
    long pid = m_workerProcess->GetPid();
    // The pid test matters because kill with 0 signals the caller's own process group. The
    // negative pid addresses the group wxExecute made; if that fails, the process alone is tried.
    if (pid > 0 && wxProcess::Exists(static_cast<int>(pid))) {
      if (kill(static_cast<pid_t>(-pid), SIGKILL) != 0) kill(static_cast<pid_t>(pid), SIGKILL);
    }
  }
  // 2: whoever else holds this configuration's worker lock; then the wait,
  // and once more when it is still held.
  KillWorkerHolders();
  if (!WaitUntilWorker(false, 5)) {
    KillWorkerHolders();
    WaitUntilWorker(false, 5);
  }
  // 3: quitting stops the refresh helper too.
  if (all && m_opt) {
    guiutil_lock_holder_t holders[TRAYICON_HOLDERS_MAX];
    int count = 0;
    if (guiutil_lock_holders(m_opt->refreshlockfile, nullptr, holders, TRAYICON_HOLDERS_MAX, &count) == 0) {
      // SIGTERM, unlike the SIGKILL for the worker, can be handled, so the helper may end in its
      // own way.
      for (int i = 0; i < count && i < TRAYICON_HOLDERS_MAX; i++) kill(holders[i].pid, SIGTERM);
    }
  }
  // The progress block goes, but the disk usage, the limit and the proxy the
  // refresh helper found.
  char proxy[1024];
  memset(proxy, 0, sizeof proxy);
  bool haveproxy = guiutil_get_autoproxy_cache(proxy, sizeof proxy) == 0;
  guiutil_shm_clear();
  if (haveproxy) guiutil_set_autoproxy_cache(proxy);
  m_spinTimer->Stop();
  m_checkWorkerTimer->Stop();
  // Its end no longer reaches this icon; the process object deletes itself.
  if (m_workerProcess) m_workerProcess->Detach();
  m_workerProcess = nullptr;
}

// Starts the worker and the three timers that belong to a running one. It returns without them
// when the sync folder is missing or the user turns down an empty one, which leaves sync paused.
void OrvaneTaskBarIcon::SpawnWorkerProcess() {
  if (!m_opt) return;
  wxString folder = wxString::FromUTF8(m_opt->sharedfolder);
  // The month's transfer limit only warns: the worker starts all the same.
  int flags = 0;
  if (guiutil_is_within_quota(&flags) == 0 && flags) {
    ShowNotification(_("Error"),
                     _("Your upload/download limit has been exceeded.\nPlease go to Preferences and increase this "
                       "limit."),
                     NT_PLAIN);
  }
  if (!wxDirExists(folder)) {
    LOG("the sync folder `%s` is missing: the worker is not started", m_opt->sharedfolder);
    ResetIcon();
    return;
  }
  int count = 0;
  if (guiutil_sync_folder_is_unexpectedly_empty(&count) == 0 && count) {
    // A worker on an emptied folder would delete the account's files: the
    // user decides first.
    if (!PromptConfirmUseEmptyDir(folder, count)) {
      LOG("the sync folder `%s` is empty but %d items are known: the worker is not started", m_opt->sharedfolder,
          count);
      ResetIcon();
      return;
    }
    // The user may have moved the sync folder from the dialog, so the options are read again
    // before the worker starts.
    OnReloadConfig(true);
  }
  // Falls back to the current folder when no installation folder is known.
  std::string prog = std::string(G && G->installdir ? G->installdir : ".") + "/" + m_opt->helpercmd;
  // An argument array instead of a command string, so spaces in the installation path need no
  // quoting.
  const char *argv[] = {prog.c_str(), m_opt->workercmd, nullptr};
  wxProcess *process = new wxProcess(this);
  long pid = wxExecute(argv, wxEXEC_ASYNC | wxEXEC_MAKE_GROUP_LEADER, process);
  if (pid <= 0) {
    LOG("could not start the worker `%s %s`", prog.c_str(), m_opt->workercmd);
    // No process will report to this object, so it is deleted here; a started one is kept in
    // m_workerProcess until OnTerminate or Detach.
    delete process;
  } else {
    // A record of an earlier worker still waiting for its end would never
    // be matched again: detached, it deletes itself when that one ends.
    if (m_workerProcess) m_workerProcess->Detach();
    m_workerProcess = process;
    LOG("started the worker `%s %s` (%ld)", prog.c_str(), m_opt->workercmd, pid);
  }
  // Gives the worker up to 1.5 s to be seen as running, so that the ResetIcon below does not flash
  // the broken image.
  WaitUntilWorker(true, 5);
  m_spinTimer->Start(SPIN_ICON_INTERVAL_POLL, wxTIMER_CONTINUOUS);
  m_checkDirTimer->Start(CHECK_DIR_INTERVAL, wxTIMER_CONTINUOUS);
  m_checkWorkerTimer->Start(CHECK_WORKER_RUNNING_INTERVAL, wxTIMER_CONTINUOUS);
  ResetIcon();
}

void OrvaneTaskBarIcon::SpawnRefreshProcess() {
  if (!m_opt) return;
  // OnReloadConfig calls this on each reload, so a helper that died is replaced within one
  // interval, and a live one is found by its lock.
  if (guiutil_cmd_isrunning(m_opt->refreshlockfile)) return;
  std::string prog = std::string(G && G->installdir ? G->installdir : ".") + "/" + m_opt->helpercmd;
  const char *argv[] = {prog.c_str(), m_opt->refreshcmd, nullptr};
  long pid = wxExecute(argv, wxEXEC_ASYNC | wxEXEC_MAKE_GROUP_LEADER, nullptr);
  if (pid <= 0) {
    LOG("could not start the refresh helper `%s %s`", prog.c_str(), m_opt->refreshcmd);
  } else {
    LOG("started the refresh helper `%s %s` (%ld)", prog.c_str(), m_opt->refreshcmd, pid);
  }
}

void OrvaneTaskBarIcon::OnTerminate(wxProcessEvent &event) {
  if (m_workerProcess && event.GetPid() == m_workerProcess->GetPid()) {
    LOG("the worker %d ended (%d)", event.GetPid(), event.GetExitCode());
    // A wxProcess with an event handler as its parent is not deleted by the toolkit, so the
    // handler does it.
    delete m_workerProcess;
    m_workerProcess = nullptr;
  }
}

// ---- the commands ----

void OrvaneTaskBarIcon::OnStop(wxCommandEvent &) {
  LOG("quitting");
  // The worker goes before Cleanup, and closing the parent window comes last because that ends the
  // program.
  KillWorkerProcess(true);
  Cleanup();
  // Closing the hidden top window ends the program.
  if (m_parent) m_parent->Close(true);
}

// Lets code that has no pointer to the icon quit it; false means there is no icon to stop.
bool OrvaneTaskBarIcon::QuitRunning() {
  if (!THE_ICON) return false;
  wxCommandEvent none;
  THE_ICON->OnStop(none);
  return true;
}

void OrvaneTaskBarIcon::OnPause(wxCommandEvent &) {
  // The reload timer is started again at the same interval rather than left off: while sync is
  // paused it still refreshes the options and keeps the refresh helper running.
  int reload = m_cfgReloadTimer->IsRunning() ? m_cfgReloadTimer->GetInterval() : CFG_RELOAD_INTERVAL;
  m_spinTimer->Stop();
  m_cfgReloadTimer->Stop();
  m_checkDirTimer->Stop();
  KillWorkerProcess(false);
  ResetIcon();
  m_cfgReloadTimer->Start(reload, wxTIMER_CONTINUOUS);
  LOG("sync paused");
}

void OrvaneTaskBarIcon::OnResume(wxCommandEvent &) {
  if (!m_opt) return;
  // A worker that runs already stays: a second one would find its lock held.
  if (m_checkWorkerTimer->IsRunning() && IsWorkerProcessRunning()) {
    LOG("resume: the worker runs already");
    return;
  }
  wxString folder = wxString::FromUTF8(m_opt->sharedfolder);
  // A missing folder is found again or chosen anew first; without one,
  // sync stays paused.
  if (!wxDirExists(folder) && !RepairMissingDir(folder)) {
    LOG("the sync folder `%s` is missing: sync stays paused", m_opt->sharedfolder);
    ResetIcon();
    return;
  }
  // The repair may have moved the sync folder, so the options are read again before the worker
  // starts.
  OnReloadConfig(true);
  SpawnWorkerProcess();
  ResetIcon();
}

void OrvaneTaskBarIcon::OnStopCopyToVault(wxCommandEvent &event) {
  if (guiutil_remove_pending_copy_to_vault()) LOG("could not cancel the pending copy to the vault");
  // A running worker may have taken the request already: it starts again
  // without it. A paused tray stays paused.
  if (!IsWorkerProcessRunning()) return;
  OnPause(event);
  wxMilliSleep(1000);
  OnResume(event);
}

// Reads the options again and, unless paused, checks suspension, then the monthly transfer, then
// the account's space. The first two pause sync and return, so at most one notification comes from
// a call.
void OrvaneTaskBarIcon::OnReloadConfig(bool reset) {
  if (reset) ResetIcon();
  SpawnRefreshProcess();
  guiutil_update_global_options();
  // Paused: nothing else to check.
  if (!m_checkWorkerTimer->IsRunning() || !m_opt) return;
  wxCommandEvent none;

  if (m_opt->suspension) {
    if (m_opt->suspension & 0x8) {
      ShowNotification(_("Device Suspended"),
                       _("This Zelvo device is suspended because Two-Factor Authentication has been enabled and "
                         "this device has not yet been authenticated. Click here or log into the Web Panel to "
                         "activate your device."),
                       NT_ACTIVATE_DEVICE);
    } else {
      ShowNotification(_("Device Suspended"),
                       _("This Zelvo device is suspended. Sign in to your Zelvo account to unsuspend it."),
                       NT_PLAIN);
    }
    OnPause(none);
    ResetIcon();
    return;
  }

  // This month's transfer in bytes against the limits (MiB in bytes).
  double up = 0, down = 0, uplimit = 0, downlimit = 0;
  // A limit of 0 means there is none: the comparison is skipped for it.
  if (guiutil_monthly_network_io(&up, &down, &uplimit, &downlimit) == 0 &&
      ((uplimit > 0 && up > uplimit) || (downlimit > 0 && down > downlimit))) {
    ShowNotification(_("Quota Exceeded"),
                     _("Your Zelvo network limits have been exceeded.\nClick here to increase them."), NT_PLAIN);
    OnPause(none);
    ResetIcon();
    return;
  }

  // The account's space (KiB); a failed read counts as 0 %.
  int64_t usage = 0, limit = 0;
  double percent = 0;
  // A limit of 0 is passed over to avoid a division by zero; percent then stays 0, which also
  // resets the warnings unless uploads are disabled.
  if (guiutil_fetch_diskusage(&usage, &limit) == 0 && limit != 0) {
    percent = static_cast<double>(usage) * 100.0 / static_cast<double>(limit);
  }
  guiutil_estimate_t e;
  memset(&e, 0, sizeof e);
  guiutil_estimate_progress(&e);
  // m_quotaWarnedPercent carries over between calls, so that a warning comes once per whole
  // percent instead of at each reload.
  switch (trayicon_quota_check(percent, e.disableupload, &m_quotaWarnedPercent)) {
    case TRAYICON_QUOTA_FULL:
      ShowNotification(_("Zelvo Quota Exceeded"), _("Your account is full. Click here for more space."),
                       NT_MORE_SPACE);
      break;
    case TRAYICON_QUOTA_WARN:
      ShowNotification(_("Zelvo Quota Warning"),
                       wxString::Format(_("Your account is %.0f%% full. Click here for more space."), percent),
                       NT_MORE_SPACE);
      break;
    default:
      break;
  }
}

void OrvaneTaskBarIcon::OnCheckWorkerRunning() {
  if (IsWorkerProcessRunning()) return;
  LOG("restarting worker process");
  SpawnWorkerProcess();
}

// ---- notifications ----

void OrvaneTaskBarIcon::ShowNotification(const wxString &title, const wxString &text, NotificationType type) {
  // Logged before the gate, so a notification the user has turned off can still be traced.
  LOG("Notification: %s", trayicon_utf8_cut(std::string(text.utf8_str()), TRAYICON_NOTIFY_MAX).c_str());
  // Only while the user wants them and the status item is there to click;
  // a notification left out leaves the kind a click acts on.
  if (!m_opt || !m_opt->shownotifications || !mactaskbar_item_installed()) return;
  // Silences the toolkit's own log messages until this function returns.
  wxLogNull quiet;
  m_lastNotificationType = type;
  ShowBalloon(title, text);
}

void OrvaneTaskBarIcon::ShowBalloon(const wxString &title, const wxString &text) {
  // The limit counts bytes, so the cut works on UTF-8 and not on wxString characters.
  std::string t = trayicon_utf8_cut(std::string(title.utf8_str()), TRAYICON_NOTIFY_MAX);
  std::string x = trayicon_utf8_cut(std::string(text.utf8_str()), TRAYICON_NOTIFY_MAX);
  ResetIcon();
  mactaskbar_show_balloon(t.c_str(), x.c_str());
}

void OrvaneTaskBarIcon::ShowFirstTimeNotification(notif_e kind) {
  LOG("first-time notification: %d", static_cast<int>(kind));
  switch (kind) {
    case NOTIF_INSTALLED:
      ShowNotification(INSTALL_MSG_TITLE, INSTALL_MSG_TEXT, NT_PLAIN);
      break;
    case NOTIF_UPGRADED:
      ShowNotification(UPGRADE_MSG_TITLE, UPGRADE_MSG_TEXT, NT_PLAIN);
      break;
    default:
      break;
  }
}

void OrvaneTaskBarIcon::OnBalloonClick2() {
  // Whichever notification was clicked, the kind shown last decides.
  LOG("notification clicked: acting on kind %d", static_cast<int>(m_lastNotificationType));
  switch (m_lastNotificationType) {
    case NT_MORE_SPACE:
      LaunchWebPage(LaunchURLThd::MORESPACE, "");
      break;
    case NT_UPGRADE:
      OnUpgradeAlert();
      break;
    case NT_DELAYED:
      // The delayed items are listed on the activity page.
      ShowPreferencesPage(ControlPanel::ID_PANEL_ACTIVITY);
      break;
    case NT_VAULT_REPORT: {
      char path[1024];
      memset(path, 0, sizeof path);
      if (guiutil_locate_latest_vault_report(path, sizeof path) == 0) {
        path[sizeof path - 1] = '\0';
        if (!platform_open(path)) LOG("could not open the vault report `%s`", path);
      }
      break;
    }
    case NT_ACTIVATE_DEVICE:
      LaunchWebPage(LaunchURLThd::DEVICE_ACTIVATE, "");
      break;
    default:
      break;
  }
}

void OrvaneTaskBarIcon::OnBalloonTimeout2() {}

void OrvaneTaskBarIcon::OnBalloonClick(wxTaskBarIconEvent &) { OnBalloonClick2(); }

void OrvaneTaskBarIcon::OnBalloonTimeout(wxTaskBarIconEvent &) { OnBalloonTimeout2(); }

void OrvaneTaskBarIcon::OnLeftUp(wxTaskBarIconEvent &) {
  wxLongLong now = wxGetUTCTimeMillis();
  if (now - m_lastLeftUp > DCLICK_TIMEOUT_MS) {
    m_dclickTimer->StartOnce(DCLICK_TIMEOUT_MS);
    m_lastLeftUp = now;
  }
}

void OrvaneTaskBarIcon::OnLeftDClick(wxTaskBarIconEvent &event) {
  m_dclickTimer->Stop();
  wxCommandEvent none;
  OnOpenFolder(none);
  (void)event;
}

// ---- the test hook ----

static std::string trayicon_json(const std::string &s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string OrvaneTaskBarIcon::DescribeState() const {
  std::string timers;
  std::array<wxTimer *, 10> all = Timers();
  for (int i = 0; i < 10; i++) {
    // Lists running timers only, so a test can read a pause from it: spin, dir and worker are then
    // absent.
    if (!all[i] || !all[i]->IsRunning()) continue;
    if (!timers.empty()) timers += ",";
    timers += trayicon_json(TRAYICON_TIMER_NAMES[i]);
  }
  return "{\"backend\":" + trayicon_json(mactaskbar_backend()) + ",\"image\":" + trayicon_json(m_shownImage) +
         ",\"alternate\":" + trayicon_json(m_shownAlternate) + ",\"tooltip\":" +
         trayicon_json(std::string(m_shownTooltip.utf8_str())) + ",\"status\":" +
         trayicon_json(std::string(m_statusText.utf8_str())) + ",\"timers\":[" + timers + "]}";
}

// ---- the tray menu ----

bool trayicon_usage_text(uint64_t usage, uint64_t limit, wxString *text, bool *warn) {
  // Without a limit there is no share to compute, and AddDiskUsageItem leaves the line out.
  if (limit == 0) return false;
  double percent = static_cast<double>(usage) * 100 / static_cast<double>(limit);
  // limit is in KiB, so 1048576 of them make one GB: a limit of 5242880 shows as 5.0GB. At exactly
  // 90% there is no warning mark yet.
  double gigabytes = static_cast<double>(limit) / 1048576;
  *text = wxString::Format(_("%0.1f%% of %0.1fGB used"), percent, gigabytes);
  *warn = percent > 90;
  return true;
}

// text should arrive empty, as the parts are appended to it. Counts of 2, 0, 1, 0, 1 give "2 files
// added, 1 file deleted, 1 file changed"; a single change names its file instead. False means
// there is nothing to tell.
bool trayicon_summary_text(const int64_t counts[5], const char *const paths[5], wxString *title, wxString *text) {
  static const char *const verbs[5] = {"was added", "has changed", "has been renamed", "has been moved",
                                       "has been deleted"};
  int64_t total = 0;
  for (int i = 0; i < 5; i++) total += counts[i];
  if (total == 1) {
    *title = _("Zelvo Folder Changed");
    for (int i = 0; i < 5; i++) {
      if (counts[i] == 0) continue;
      const char *path = paths[i] ? paths[i] : "";
      // Shows just the last part of the path; a path without a slash is shown whole.
      const char *slash = strrchr(path, '/');
      wxString name = wxString::FromUTF8(slash ? slash + 1 : path);
      *text = _("\"") + name + _("\"") + " " + wxGetTranslation(verbs[i]);
    }
    return true;
  }
  if (total >= 2) {
    *title = _("Zelvo Folder Changed");
    struct part {
      int64_t n;
      const char *what;
    } parts[3] = {{counts[0], "added"}, {counts[4], "deleted"}, {counts[1] + counts[2] + counts[3], "changed"}};
    for (const part &p : parts) {
      if (p.n < 1) continue;
      if (!text->empty()) *text += _(", ");
      *text += wxString::Format(p.n == 1 ? _("%d file %s") : _("%d files %s"), static_cast<int>(p.n),
                                wxGetTranslation(p.what));
    }
    return true;
  }
  return false;
}

std::string trayicon_menu_json(const wxMenu *menu) {
  if (!menu) return "null";
  std::string out = "[";
  bool first = true;
  for (const wxMenuItem *item : menu->GetMenuItems()) {
    if (!first) out += ",";
    first = false;
    const char *kind = item->IsSeparator() ? "separator" : item->IsSubMenu() ? "submenu" : "normal";
    out += "{\"id\":" + std::to_string(item->GetId()) +
           ",\"label\":" + trayicon_json(std::string(item->GetItemLabelText().utf8_str())) +
           ",\"enabled\":" + (item->IsEnabled() ? "1" : "0") + ",\"kind\":\"" + kind + "\"" +
           ",\"bitmap\":" + (item->GetBitmapBundle().IsOk() ? "1" : "0");
    // Recurses, so a submenu's items appear nested in its own entry.
    if (item->IsSubMenu()) out += ",\"items\":" + trayicon_menu_json(item->GetSubMenu());
    out += "}";
  }
  return out + "]";
}

// An enabled item of that id in menu or its submenus.
static bool trayicon_menu_has_enabled(const wxMenu *menu, int id) {
  for (const wxMenuItem *item : menu->GetMenuItems()) {
    // A submenu's title is no choice in itself, so its items are searched instead.
    if (item->IsSubMenu()) {
      if (trayicon_menu_has_enabled(item->GetSubMenu(), id)) return true;
    } else if (!item->IsSeparator() && item->GetId() == id && item->IsEnabled()) {
      return true;
    }
  }
  return false;
}

// Builds a new menu from the current state; the click and test callers here delete it, and null
// means the menu is switched off. As a side effect CreateChangesSubMenu refills m_recentFiles,
// which the ids of the recent-file items index.
wxMenu *OrvaneTaskBarIcon::CreatePopupMenu() {
  if (!m_enabled) return nullptr;
  wxMenu *menu = new wxMenu();
  if (!m_opt || m_opt->isready == 0) {
    // No configuration yet: only the way out.
    menu->Append(ID_MENU_QUIT, _("Quit Zelvo"));
    return menu;
  }
  if (m_opt->suspension & 0x8) {
    // The device waits for its second factor.
    menu->Append(ID_MENU_OPEN_FOLDER, _("Open Zelvo Folder"));
    menu->Append(ID_MENU_AUTHENTICATE_DEVICE, _("Authenticate this device"));
    menu->AppendSeparator();
  } else {
    menu->Append(ID_MENU_OPEN_FOLDER, _("Open Zelvo Folder"));
    menu->Append(ID_MENU_WEB_PANEL, _("Go to Zelvo Web Panel"));
    wxMenu *recent = CreateChangesSubMenu();
    if (recent) menu->AppendSubMenu(recent, _("Recently Fetched Files"));
    int delayed = guiutil_delay_list();
    if (delayed > 0) {
      menu->Append(ID_MENU_DELAYED_LIST, wxString::Format(_("%d items in Delayed List"), delayed));
      menu->AppendSeparator();
    }
    wxString events = _("Events");
    if (m_opt->numnewevents > 0) events = wxString::Format(_("Events (%d new)"), m_opt->numnewevents);
    menu->Append(ID_MENU_EVENTS, events);
    menu->AppendSeparator();
    if (AddDiskUsageItem(menu)) menu->AppendSeparator();
  }
  if (IsWorkerProcessRunning()) {
    if (AddProgressSummaryItems(menu)) menu->AppendSeparator();
    menu->Append(ID_MENU_PAUSE, _("Pause Zelvo"));
    if (guiutil_is_copy_to_vault_active()) menu->Append(ID_MENU_STOP_COPY_TO_VAULT, _("Stop Copying to Vault"));
  } else {
    menu->Append(ID_MENU_RESUME, _("Resume Zelvo"));
  }
  menu->AppendSeparator();
  menu->Append(ID_MENU_PREFERENCES, _("Preferences"));
  menu->Append(ID_MENU_HELP, _("Help"));
  menu->Append(ID_MENU_MORE_SPACE, _("Get More Space"));
  menu->AppendSeparator();
  if (guiutil_upgrade_is_possible()) {
    menu->Append(ID_MENU_UPGRADE,
                 wxString::Format(_("Upgrade to Version %s"), wxString::FromUTF8(m_opt->latestversion)));
    menu->AppendSeparator();
  }
  menu->Append(ID_MENU_QUIT, _("Quit Zelvo"));
  return menu;
}

void OrvaneTaskBarIcon::OnShowMenu(wxTaskBarIconEvent &event) {
  // One click may reach us twice (the button press, then the toolkit's own
  // "click"): both come before the program goes idle again, so the second
  // is only consumed. Not skipping keeps the toolkit's handler from showing
  // a menu of its own.
  if (m_menuShownThisClick) return;
  (void)event;
  wxMenu *menu = CreatePopupMenu();
  // With the menu switched off the click is swallowed, and no flag is set since nothing was shown.
  if (!menu) return;
  m_menuShownThisClick = true;
  PopupOpenMenu(menu);
  delete menu;
  // The reset is queued and runs when the event loop handles pending calls, so a second event of
  // the same click is still dropped before it.
  CallAfter([this] { m_menuShownThisClick = false; });
}

// Shows menu and blocks until it closes; the caller keeps ownership. While m_openMenu is set,
// ShowIcon keeps the tooltip empty and DescribeOpenMenu can see the menu.
void OrvaneTaskBarIcon::PopupOpenMenu(wxMenu *menu) {
  m_openMenu = menu;
  mactaskbar_show_icon(nullptr, nullptr, "");
  // The pop-up runs its own loop until it closes; the timer ticks in it.
  wxTimer refresh;
  // Builds a whole new menu as the source for the status lines, then throws it away. The open menu
  // keeps its other items, so they are not rebuilt while the user is choosing.
  refresh.Bind(wxEVT_TIMER, [this](wxTimerEvent &) {
    wxMenu *fresh = CreatePopupMenu();
    if (fresh && m_openMenu) trayicon_refresh_status_lines(m_openMenu, fresh);
    delete fresh;
  });
  refresh.Start(TRAYICON_OPEN_MENU_REFRESH_MS, wxTIMER_CONTINUOUS);
  PopupMenu(menu);
  refresh.Stop();
  m_openMenu = nullptr;
  mactaskbar_show_icon(nullptr, nullptr, m_shownTooltip.utf8_str().data());
}

std::string OrvaneTaskBarIcon::DescribeOpenMenu() const { return trayicon_menu_json(m_openMenu); }

static bool trayicon_is_status_line(const wxMenuItem *item) {
  int id = item->GetId();
  return !item->IsSeparator() && !item->IsSubMenu() &&
         (id == ID_MENU_DOWNLOAD_STATUS || id == ID_MENU_STATUS || id == ID_MENU_COPY_STATUS);
}

// The position of the first status line of menu and how many follow in a
// run; 0 when it has none.
static size_t trayicon_status_run(const wxMenu *menu, size_t *first) {
  const wxMenuItemList &items = menu->GetMenuItems();
  size_t pos = 0, count = 0;
  for (const wxMenuItem *item : items) {
    if (trayicon_is_status_line(item)) {
      if (count == 0) *first = pos;
      count++;
    } else if (count > 0) {
      // Stops at the first gap, as the refresh replaces one unbroken run.
      break;
    }
    pos++;
  }
  return count;
}

// Returns true if open was changed; equal runs are left alone to spare a redraw. With one old line
// at position 5 and two new ones, position 5 is destroyed once and copies go in at 5 and 6.
bool trayicon_refresh_status_lines(wxMenu *open, const wxMenu *fresh) {
  size_t at = 0, from = 0;
  size_t had = trayicon_status_run(open, &at), has = trayicon_status_run(fresh, &from);
  if (had == 0 || has == 0) return false;
  auto same = [](const wxMenuItem *a, const wxMenuItem *b) {
    return a->GetId() == b->GetId() && a->GetItemLabel() == b->GetItemLabel() &&
           a->GetBitmapBundle().IsOk() == b->GetBitmapBundle().IsOk();
  };
  if (had == has) {
    bool differ = false;
    for (size_t i = 0; i < has && !differ; i++)
      differ = !same(open->FindItemByPosition(at + i), fresh->FindItemByPosition(from + i));
    if (!differ) return false;
  }
  // Each Destroy moves the following items up by one, so the position stays the same.
  for (size_t i = 0; i < had; i++) open->Destroy(open->FindItemByPosition(at));
  for (size_t i = 0; i < has; i++) {
    const wxMenuItem *line = fresh->FindItemByPosition(from + i);
    // An item belongs to one menu, so open gets copies and fresh can be deleted with its own.
    wxMenuItem *copy = new wxMenuItem(open, line->GetId(), line->GetItemLabel());
    if (line->GetBitmapBundle().IsOk()) copy->SetBitmap(line->GetBitmapBundle());
    open->Insert(at + i, copy);
    copy->Enable(false);
  }
  return true;
}

// Adds one greyed line per active kind of transfer, or a single line when there is none, and so
// always returns true. The ids are the ones trayicon_is_status_line knows; a new kind of line has
// to be added there too, or an open menu will not refresh it.
bool OrvaneTaskBarIcon::AddProgressSummaryItems(wxMenu *menu) {
  guiutil_estimate_t e;
  memset(&e, 0, sizeof e);
  guiutil_estimate_progress(&e);
  bool line = false;
  if (e.dfilerem != 0) {
    menu->Append(ID_MENU_DOWNLOAD_STATUS,
                 wxString("Downloading: ") + FormatProgressMsg(static_cast<int>(e.dfilerem), e.dkbps, e.deta));
    menu->Enable(ID_MENU_DOWNLOAD_STATUS, false);
    line = true;
  }
  if (e.ufilerem != 0) {
    menu->Append(ID_MENU_STATUS,
                 wxString("Uploading: ") + FormatProgressMsg(static_cast<int>(e.ufilerem), e.ukbps, e.ueta));
    menu->Enable(ID_MENU_STATUS, false);
    line = true;
  }
  if (e.vfilerem != 0) {
    menu->Append(ID_MENU_COPY_STATUS,
                 wxString("Copying: ") + FormatProgressMsg(static_cast<int>(e.vfilerem), e.vkbps, e.veta));
    menu->Enable(ID_MENU_COPY_STATUS, false);
    line = true;
  }
  if (!line) {
    // The fast spin interval is the sign that the last tick found sync activity, which saves
    // asking again.
    bool fast = m_spinTimer->IsRunning() && m_spinTimer->GetInterval() == SPIN_ICON_INTERVAL_FAST;
    if (fast && guiutil_delay_list() == 0) {
      menu->Append(ID_MENU_STATUS, wxString("Indexing"));
    } else {
      wxMenuItem *item = new wxMenuItem(menu, ID_MENU_STATUS, wxString("In Sync"));
      item->SetBitmap(wxArtProvider::GetBitmapBundle(wxART_TICK_MARK, wxART_MENU));
      menu->Append(item);
    }
    menu->Enable(ID_MENU_STATUS, false);
  }
  return true;
}

// rate is in thousands of bytes per second: 250 gives 250 * 8 / 1000 = 2.0 Mbps, 50 gives 400
// kbps, and 12 or less is left out. 3725 seconds read "1 hr 2 min left"; with 1 second or less
// there is no suffix at all.
wxString OrvaneTaskBarIcon::FormatProgressMsg(int files, int rate, int secondsLeft) {
  wxString left;
  if (secondsLeft < 60) {
    left = _("1 min left");
  } else if (secondsLeft < 3600) {
    left = wxString::Format(_("%d min left"), secondsLeft / 60);
  } else {
    left = wxString::Format(_("%d hr %d min left"), secondsLeft / 3600, (secondsLeft / 60) % 60);
  }
  wxString suffix;
  if (secondsLeft > 1) {
    if (rate > 125) {
      suffix = wxString::Format(_(" (%.1f Mbps, %s)"), rate * 8 / 1000.0, left);
    } else if (rate > 12) {
      suffix = wxString::Format(_(" (%d kbps, %s)"), rate * 8, left);
    } else {
      suffix = wxString::Format(_(" (%s)"), left);
    }
  }
  return wxString::Format(_("%d %s%s"), files, files == 1 ? "file" : "files", suffix);
}

bool OrvaneTaskBarIcon::AddDiskUsageItem(wxMenu *menu) {
  int64_t usage = 0, limit = 0;
  if (guiutil_fetch_diskusage(&usage, &limit)) return false;
  wxString text;
  bool warn = false;
  if (!trayicon_usage_text(static_cast<uint64_t>(usage), static_cast<uint64_t>(limit), &text, &warn)) return false;
  wxMenuItem *item = new wxMenuItem(menu, ID_MENU_DISK_USAGE, text);
  if (warn) item->SetBitmap(wxArtProvider::GetBitmapBundle(wxART_WARNING, wxART_OTHER, wxSize(16, 16)));
  menu->Append(item);
  menu->Enable(ID_MENU_DISK_USAGE, false);
  return true;
}

// Fills m_recentFiles in step with the menu ids: item ID_MENU_RECENT_FILE + n stands for
// m_recentFiles[n], so a skipped file must not use up a number. Null is returned if the list
// cannot be read, and CreatePopupMenu then leaves the submenu out.
wxMenu *OrvaneTaskBarIcon::CreateChangesSubMenu() {
  char *list = nullptr;
  if (guiutil_recent_changes(&list)) return nullptr;
  wxMenu *menu = new wxMenu();
  m_recentFiles.Clear();
  int n = 0;
  // list is a row of zero-terminated strings closed by an empty one; p steps over a string and its
  // zero each time.
  for (const char *p = list; p && *p && n < 12; p += strlen(p) + 1) {
    wxString path = wxString::FromUTF8(p);
    // Files deleted or made unreadable since they were fetched are passed over when the menu is
    // built.
    if (!wxFileName::FileExists(path) || !wxFileName::IsFileReadable(path)) continue;
    wxFileName fn(path);
    // A name is shown as it is: "&" would mark a mnemonic, a tab start an
    // accelerator.
    wxString label = wxControl::EscapeMnemonics(fn.GetFullName());
    label.Replace("\t", " ");
    menu->Append(ID_MENU_RECENT_FILE + n, label);
    menu->Enable(ID_MENU_RECENT_FILE + n, true);
    m_recentFiles.Add(path);
    n++;
  }
  if (n == 0) {
    menu->Append(ID_MENU_RECENT_FILE, _("Empty"));
    menu->Enable(ID_MENU_RECENT_FILE, false);
  } else {
    menu->AppendSeparator();
    menu->Append(ID_MENU_CLEAR_RECENT, _("Clear List"));
  }
  free(list);
  return menu;
}

bool OrvaneTaskBarIcon::SummarizeChanges(wxString *title, wxString *text) {
  guiutil_change_summary_t kinds[5];
  memset(kinds, 0, sizeof kinds);
  // trayicon_summary_text takes the five kinds in this order: added, changed, renamed, moved,
  // deleted. Swapping two pointers would attach the wrong verb.
  if (guiutil_summarize_changes(&kinds[0], &kinds[1], &kinds[2], &kinds[3], &kinds[4], &m_lastHistId,
                                &m_lastSyncId))
    return false;
  int64_t counts[5];
  const char *paths[5];
  for (int i = 0; i < 5; i++) {
    // Ends the path even if it filled the whole field.
    kinds[i].path[sizeof kinds[i].path - 1] = '\0';
    counts[i] = kinds[i].count;
    paths[i] = kinds[i].path;
  }
  return trayicon_summary_text(counts, paths, title, text);
}

void OrvaneTaskBarIcon::OpenFolderUsingWindowManager(const wxString &path) {
  // The file manager may stay until its window closes: nobody waits.
  TaskbarApp::OpenFolderUsingWindowManager(path.utf8_str().data());
}

void OrvaneTaskBarIcon::OnOpenFolder(wxCommandEvent &) {
  if (m_opt) OpenFolderUsingWindowManager(wxString::FromUTF8(m_opt->sharedfolder));
}

void OrvaneTaskBarIcon::LaunchWebPage(int action, const char *arg) {
  // Building the address may ask the service: a thread of its own does it,
  // and keeps the login keys off every command line.
  TaskbarApp::SpawnDetachedThread(new LaunchURLThd(action, arg));
}

void OrvaneTaskBarIcon::OnLaunchWeb(wxCommandEvent &) { LaunchWebPage(LaunchURLThd::AUTOLOGIN, ""); }

void OrvaneTaskBarIcon::OnAuthenticateDevice(wxCommandEvent &) { LaunchWebPage(LaunchURLThd::DEVICE_ACTIVATE, ""); }

void OrvaneTaskBarIcon::OnLaunchUpgrade(wxCommandEvent &) { LaunchWebPage(LaunchURLThd::MORESPACE, ""); }

void OrvaneTaskBarIcon::LaunchEnablePasswdChange() { LaunchWebPage(LaunchURLThd::DEVICELIST, ""); }

void OrvaneTaskBarIcon::OnLaunchEvents(wxCommandEvent &) {
  LaunchWebPage(LaunchURLThd::EVENTS, "");
  // The count was seen: the next menu shows "Events".
  if (guiutil_set_pref("numnewevents", "0")) LOG("could not reset the count of new events");
  // The copy in memory is cleared too, so that the next menu needs no reload to show it.
  if (m_opt) m_opt->numnewevents = 0;
}

void OrvaneTaskBarIcon::OnLaunchHelp(wxCommandEvent &) {
  // A newer version may already answer the question: it is offered first.
  OnCheckUpgrade();
  if (m_opt && !platform_open(m_opt->supporturl)) LOG("could not open the help page `%s`", m_opt->supporturl);
}

void OrvaneTaskBarIcon::OnDelaylist(wxCommandEvent &) {
  // The delayed items are listed on the activity page of the preferences
  // window.
  ShowPreferencesPage(ControlPanel::ID_PANEL_ACTIVITY);
}

void OrvaneTaskBarIcon::OnPreferences(wxCommandEvent &) {
  // There is one window at most: it is made on first use or after a close, and otherwise just
  // brought to the front.
  if (!m_controlPanel) {
    // A new window shows the settings as stored now: another process may
    // have changed them since the last periodic reload.
    guiutil_update_global_options();
    m_controlPanel = new ControlPanel(this, m_parent, ControlPanel::ID_CONTROLPANEL, _("Zelvo Control Panel"),
                                      wxDefaultPosition, wxSize(450, 450),
                                      wxCAPTION | wxCLOSE_BOX | wxRESIZE_BORDER | wxFRAME_NO_TASKBAR);
  }
  m_controlPanel->Iconize(false);
  m_controlPanel->SetFocus();
  m_controlPanel->Raise();
  m_controlPanel->Show(true);
}

int OrvaneTaskBarIcon::ShowPreferencesPage(int pageId) {
  wxCommandEvent none;
  OnPreferences(none);
  if (!m_controlPanel) return -1;
  wxPanel *page = dynamic_cast<wxPanel *>(m_controlPanel->FindWindow(pageId));
  return m_controlPanel->JumpToPanel(page);
}

void OrvaneTaskBarIcon::OnLaunchFile(wxCommandEvent &event) {
  int index = event.GetId() - ID_MENU_RECENT_FILE;
  // The list may have been rebuilt since the menu was shown, so the index is checked against its
  // present length.
  if (index < 0 || index >= static_cast<int>(m_recentFiles.GetCount())) {
    LOG("bad index %d", index);
    return;
  }
  // No desktop-wide way shows a file selected: its folder opens instead.
  wxString folder = wxFileName(m_recentFiles[index]).GetPath();
  if (!platform_open(folder.utf8_str().data())) LOG("could not open the folder of a recent file");
}

void OrvaneTaskBarIcon::OnClearRecentFileList(wxCommandEvent &) {
  if (guiutil_clear_recent_changes()) LOG("could not clear the list of recent files");
}

std::string OrvaneTaskBarIcon::DescribeMenu() {
  wxMenu *menu = CreatePopupMenu();
  std::string out = trayicon_menu_json(menu);
  delete menu;
  return out;
}

std::string OrvaneTaskBarIcon::SelectMenuItem(const std::string &id) {
  char *end = nullptr;
  long n = strtol(id.c_str(), &end, 10);
  wxMenu *menu = CreatePopupMenu();
  // Checking against a newly built menu limits a test to what a user could choose: present and
  // enabled. That build also fills m_recentFiles for OnLaunchFile.
  bool found = !id.empty() && end && *end == '\0' && menu && trayicon_menu_has_enabled(menu, static_cast<int>(n));
  delete menu;
  if (!found) return "ERROR - no enabled menu item " + id;
  wxCommandEvent event(wxEVT_MENU, static_cast<int>(n));
  event.SetEventObject(this);
  // ProcessEvent runs the handler before it returns, so a command that opens a modal dialog holds
  // back the reply.
  ProcessEvent(event);
  return "OK";
}

// ---- the sync folder's guard and repair ----

void OrvaneTaskBarIcon::OnCheckDirExists() {
  // With no worker the check has no purpose; SpawnWorkerProcess starts the timer again.
  if (!IsWorkerProcessRunning()) {
    m_checkDirTimer->Stop();
    ResetIcon();
    return;
  }
  if (!m_opt || wxDirExists(wxString::FromUTF8(m_opt->sharedfolder))) return;
  // KillWorkerProcess leaves this timer running, so it is stopped here.
  m_checkDirTimer->Stop();
  LOG("the sync folder `%s` is gone: the worker stops", m_opt->sharedfolder);
  KillWorkerProcess(false);
  ShowNotification(_("Error"), _("Your Zelvo directory is missing.\nTo fix: 'Resume' Zelvo."), NT_PLAIN);
  ResetIcon();
}

// Tells the user that path is missing and leads on to ChooseAnotherDir. True means that a new
// place was set and the options were read again, so OnResume can go on.
bool OrvaneTaskBarIcon::RepairMissingDir(wxString path) {
  wxMessageDialog box(m_parent, wxString::Format(_("Your Zelvo folder cannot be found:\n\n  %s"), path),
                      _("Missing Zelvo Folder"), wxYES_NO | wxICON_ERROR | wxCENTRE);
  box.SetYesNoLabels(_("Next"), _("Cancel"));
  box.SetExtendedMessage(_("Click next to manually locate your Zelvo folder or create a new one."));
  if (box.ShowModal() != wxID_YES) return false;
  return ChooseAnotherDir().IsOk();
}

bool OrvaneTaskBarIcon::PromptConfirmUseEmptyDir(wxString dir, int count) {
  wxMessageDialog box(m_parent, wxString::Format(_("Your Zelvo folder is unexpectedly empty.\n\n  %s"), dir),
                      _("Empty Zelvo Folder"), wxYES_NO | wxCANCEL | wxICON_ERROR | wxCENTRE);
  box.SetYesNoCancelLabels(_("Next"), _("Use Empty Folder"), wxMessageDialog::ButtonLabel(wxID_CANCEL));
  if (count == 1) {
    box.SetExtendedMessage(
        _("If you continue to use this folder it will cause 1 item to be deleted. Click next to manually locate a "
          "different Zelvo folder or create a new one."));
  } else {
    box.SetExtendedMessage(
        wxString::Format(_("If you continue to use this folder it will cause %d items to be deleted. Click next to "
                           "manually locate a different Zelvo folder or create a new one."),
                         count));
  }
  // Yes leads to another folder, No accepts the empty one and its deletions, Cancel starts
  // nothing. True lets SpawnWorkerProcess go on.
  switch (box.ShowModal()) {
    case wxID_YES:
      return ChooseAnotherDir().IsOk();
    case wxID_NO:
      LOG("the user keeps the empty sync folder (%d items known)", count);
      return true;
    default:
      return false;
  }
}

// Asks until a folder is accepted, the user cancels the picker, or the move fails; the last two
// return an empty name, which callers test with IsOk. On success the result is the parent folder,
// not the sync folder itself.
wxFileName OrvaneTaskBarIcon::ChooseAnotherDir() {
  const wxString prompt = _("Locate an existing Zelvo folder, or select a new location to create a new Zelvo folder:");
  for (;;) {
    wxString chosen;
    if (ChooseDirectory(m_parent, prompt, wxEmptyString, wxDD_DEFAULT_STYLE, &chosen) != wxID_OK) {
      return wxFileName();
    }
    ChoosenFolderName folder(chosen);
    bool go = false;
    // The tests run from the most specific case to the most general: a folder that contains a
    // usable sync folder exists as well, and testing Exists first would offer to create a new one
    // there.
    if (folder.IsValidSyncFolder()) {
      // The sync folder itself: its parent is the new place.
      folder.m_path.RemoveLastDir();
      go = PromptConfirmSyncFolderReuse(folder.m_path);
    } else if (folder.ContainsValidSyncFolder()) {
      go = PromptConfirmSyncFolderReuse(folder.m_path);
    } else if (folder.ContainsItemNamedZelvo()) {
      InformBogusSyncFolderFound(folder.m_path);
    } else if (folder.Exists()) {
      go = PromptConfirmSyncFolderRecreate(folder.m_path);
    } else {
      InformChoosenFolderNotFound(folder.m_path);
    }
    // After a Cancel in the question or an information box the picker opens again.
    if (!go) continue;

    // The move takes the folder that is to contain the sync folder: a picked /data/Zelvo that is
    // itself a sync folder has become /data by now.
    wxString parent = choosenfolder_path(folder.m_path);
    char err[1024];
    memset(err, 0, sizeof err);
    if (guiutil_change_syncfolder(parent.utf8_str().data(), 1, err, sizeof err, nullptr, nullptr, nullptr, nullptr) ==
        0) {
      guiutil_update_global_options();
      LOG("the sync folder moved into `%s`", static_cast<const char *>(parent.utf8_str()));
      return folder.m_path;
    }
    // Makes sure the message ends even if the call filled the buffer.
    err[sizeof err - 1] = '\0';
    LOG("could not move the sync folder into `%s`: %s", static_cast<const char *>(parent.utf8_str()), err);
    m_errorDialog.SetMessage(wxString::Format(_("Could not relocate Zelvo folder: %s"), wxString::FromUTF8(err)));
    m_errorDialog.ShowModal();
    return wxFileName();
  }
}

// A question about a folder, with Next and Cancel; true on Next.
static bool trayicon_ask_next(wxWindow *parent, const wxString &msg, const wxString &caption, const wxString &extmsg) {
  wxMessageDialog box(parent, msg, caption, wxYES_NO | wxICON_QUESTION | wxCENTRE);
  // The two buttons are Yes and No underneath, so the answer is compared with wxID_YES.
  box.SetYesNoLabels(_("Next"), _("Cancel"));
  box.SetExtendedMessage(extmsg);
  return box.ShowModal() == wxID_YES;
}

// parent is the folder that holds the sync folder; the box shows the child path, so that the user
// sees the folder that will really be used.
bool OrvaneTaskBarIcon::PromptConfirmSyncFolderReuse(wxFileName parent) {
  return trayicon_ask_next(
      m_parent,
      wxString::Format(_("Make this your new Zelvo folder location:\n\n  %s"), choosenfolder_child_path(parent)),
      _("Restore Zelvo Folder"),
      _("WARNING: Proceed only if this is your correct Zelvo folder. An incorrect choice can cause unexpected file "
        "deletions. Please contact Zelvo support for help."));
}

bool OrvaneTaskBarIcon::PromptConfirmSyncFolderRecreate(wxFileName parent) {
  return trayicon_ask_next(
      m_parent, wxString::Format(_("Create new Zelvo folder at:\n\n  %s"), choosenfolder_child_path(parent)),
      _("Create New Zelvo Folder"), _("WARNING: This will cause all your data to be downloaded again."));
}

void OrvaneTaskBarIcon::InformBogusSyncFolderFound(wxFileName parent) {
  wxMessageDialog box(
      m_parent, wxString::Format(_("A Zelvo folder already exists here:\n\n  %s"), choosenfolder_child_path(parent)),
      _("Create New Zelvo Folder"), wxOK | wxICON_QUESTION | wxCENTRE);
  box.SetExtendedMessage(_("Please move it aside or choose another location."));
  box.ShowModal();
}

void OrvaneTaskBarIcon::InformChoosenFolderNotFound(wxFileName folder) {
  wxMessageDialog box(
      m_parent,
      wxString::Format(_("Could not locate folder\n\n  %s\n\n Unexpected error."), choosenfolder_path(folder)),
      _("Create New Zelvo Folder"), wxOK | wxICON_QUESTION | wxCENTRE);
  box.ShowModal();
}

// ---- periodic checks and the upgrade ----

void OrvaneTaskBarIcon::OnCheckNetworkAlarm() {
  // Counts ticks in a row with both sync activity and a network alarm; one tick lacking either
  // resets the count.
  if (guiutil_is_syncing() == 0 || guiutil_get_network_alarm() == 0) {
    m_networkAlarmCount = 0;
  } else {
    m_networkAlarmCount++;
  }
  // The count rises by one per tick, so equality makes the notification appear once per outage.
  // The icon turns to the alert one tick later, when the count exceeds the maximum.
  if (m_networkAlarmCount == TRAYICON_NETWORK_ALARMS_MAX) {
    ShowNotification(_("Network Disconnected"), _("Zelvo cannot connect to the network."), NT_PLAIN);
  }
}

void OrvaneTaskBarIcon::OnCheckDiskAlarm() {
  double required = 0, available = 0;
  if (guiutil_lowdisk_can_show_notif(&required, &available) && guiutil_is_syncing()) {
    m_diskAlarmCount++;
  } else {
    m_diskAlarmCount = 0;
  }
  // True at counts 5, 105, 205 and so on. At the default 15 s interval that is after about 75 s
  // and then each 25 minutes while space stays short.
  if (m_diskAlarmCount % 100 == 5) {
    ShowNotification(
        _("Low Disk Space"),
        wxString::Format(_("Approximately %.0fMb of space is required (%.0fMb available)."), required, available),
        NT_PLAIN);
  }
}

// The newest version the refresh helper found (may be empty).
static wxString trayicon_latest(const global_options_t *opt) {
  return wxString::FromUTF8(opt ? opt->latestversion : "");
}

void OrvaneTaskBarIcon::OnCheckUpgrade() {
  if (!guiutil_upgrade_can_show_notif()) return;
  ShowNotification(_("Upgrade Available"), wxString::Format(_("Version %s is available."), trayicon_latest(m_opt)),
                   NT_UPGRADE);
}

void OrvaneTaskBarIcon::OnUpgradeAlert() {
  int interval = m_checkUpgradeTimer->GetInterval();
  // Stopped so that no further upgrade notification comes up while the box is open: a modal box
  // runs its own event loop, in which timers keep firing.
  m_checkUpgradeTimer->Stop();
  wxRichMessageDialog box(m_parent, _("Do you want to upgrade now?"),
                          wxString::Format(_("Upgrade Zelvo %s   "), trayicon_latest(m_opt)),
                          wxYES_NO | wxNO_DEFAULT | wxCENTRE);
  box.ShowCheckBox(_("Remind me again tomorrow."), false);
  int answer = box.ShowModal();
  if (box.IsCheckBoxChecked() && guiutil_upgrade_delay_notif()) LOG("could not write the upgrade delay file");
  if (answer == wxID_YES) {
    wxCommandEvent none;
    OnReinstall(none);
    return;
  }
  m_checkUpgradeTimer->Start(interval > 0 ? interval : CHECK_UPGRADE_INTERVAL, wxTIMER_CONTINUOUS);
}

// Holds the reload, folder and shell timers while the installer is launched, so that no tick
// starts the refresh helper or kills the worker in between. On success the program quits; on
// failure the timers resume at their old intervals.
bool OrvaneTaskBarIcon::HandOverToInstaller(guiutil_handoff_result_t *why) {
  wxTimer *held[] = {m_cfgReloadTimer, m_checkDirTimer, m_pendingShellTimer};
  int intervals[3] = {0, 0, 0};
  for (int i = 0; i < 3; i++) {
    // A timer that was not running keeps interval 0 and is not started on failure, so a paused
    // tray stays paused.
    if (!held[i]->IsRunning()) continue;
    intervals[i] = held[i]->GetInterval();
    held[i]->Stop();
  }
  if (guiutil_install_latest_version(0, why) == 0) {
    LOG("the installer took over: the program ends");
    wxCommandEvent none;
    OnStop(none);
    return true;
  }
  LOG("the installer could not be started");
  for (int i = 0; i < 3; i++) {
    if (intervals[i] > 0) held[i]->Start(intervals[i], wxTIMER_CONTINUOUS);
  }
  return false;
}

void OrvaneTaskBarIcon::OnReinstall(wxCommandEvent &) {
  guiutil_handoff_result_t why;
  if (HandOverToInstaller(&why)) return;
  // The user asked for it: without a word the click would seem lost. Shown
  // once this event is done, as the tray's other failure boxes are.
  wxString caption = handoff_failure_caption(0), text = handoff_failure_text(0, why);
  if (wxTheApp) wxTheApp->CallAfter([caption, text]() { wxMessageBox(text, caption, wxOK | wxICON_ERROR, nullptr); });
}

void OrvaneTaskBarIcon::OnTryUpgrade() {
  // Without options latest is the empty string, which trayicon_autoupgrade_version_ok refuses.
  const char *latest = m_opt ? m_opt->latestversion : "";
  int wait = trayicon_autoupgrade_wait(latest, WAIT_SEC_BEFORE_AUTOUPGRADE);
  if (!guiutil_allow_autoupgrade() || !guiutil_lastspin_morethan(wait) || !guiutil_upgrade_is_possible() ||
      !trayicon_autoupgrade_version_ok(latest)) {
    return;
  }
  LOG("upgrading to %s by itself", latest);
  // No box: nobody asked, and the next try would bring another (the log
  // has each failure).
  guiutil_handoff_result_t why;
  // The result is not needed: on success the program is already quitting, on failure the held
  // timers are running again.
  HandOverToInstaller(&why);
}

void OrvaneTaskBarIcon::OnCheckDatabase() {
  int locked = guiutil_check_dblocked();
  // The corruption test is skipped when the lock alone is reason enough.
  if (!locked && !guiutil_check_dbcorrupt()) return;
  LOG("the state database is %s: the worker restarts", locked ? "stuck locked" : "corrupt");
  // Killing also clears the progress block and stops the timers, which the spawn starts again; the
  // reload comes last because it returns early while the worker timer is off.
  KillWorkerProcess(false);
  SpawnWorkerProcess();
  OnReloadConfig(true);
}

