// The tray icon: once the configuration is ready it owns the status item,
// starts, watches and stops the sync worker and the refresh helper, polls
// the engine from ten timers on the GUI thread and shows the state by image,
// animation and tooltip.
//
// A process's identity is the lock file it holds: the icon stops only the
// holders of this configuration's worker and refresh locks (and the worker
// it started itself), never a process merely named like them.
#pragma once

#include <wx/arrstr.h>
#include <wx/bmpbndl.h>
#include <wx/filename.h>
#include <wx/icon.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/process.h>
#include <wx/string.h>
#include <wx/taskbar.h>
#include <wx/timer.h>

#include <array>
#include <cstdint>
#include <string>

#include "facade/guiutil.h"
#include "panel/controlpanel.h"
#include "tray/trayimages.h"

// ---- the icon's decisions, apart from the toolkit (tested alone) ----

// The four state image sets.
enum trayicon_set_e { TRAYICON_DONE = 0, TRAYICON_IDLE = 1, TRAYICON_BROKEN = 2, TRAYICON_ALERT = 3 };

// The state image and its tooltip (untranslated; NULL: the default tooltip
// "Zelvo (<version>)") of an icon that does not animate.
struct trayicon_state_t {
  int set;              // trayicon_set_e
  const char *tooltip;  // NULL: the default tooltip
};
// More network alarms than this in a row show the alert state.
#define TRAYICON_NETWORK_ALARMS_MAX 10
trayicon_state_t trayicon_reset_state(int networkAlarmCount, bool workerRunning, int activity, int disableupload);

// Which variants show: image and alternate (highlighted) image, as indexes
// IMAGE_BW ... IMAGE_DARK.
void trayicon_variants(int dark, int bwmenuicon, int *image, int *alternate);

// Loads the sixteen animation frames in four variants through load (NULL
// when a file is missing); frames stop at the first whose black-and-white or
// colour image is missing. The usable frames (0 to TRAY_ANIM_FRAMES).
typedef void *(*trayicon_loader_t)(const char *name);
int trayicon_load_frames(trayicon_loader_t load, void *frames[TRAY_ANIM_FRAMES][IMAGE_VARIANTS]);

// The phase of the progress text: the percentages of upload, download and
// vault copy, the vault copy's preparing stages and the filename work. true
// when it set *text; false when nothing of the estimate applies (the delayed
// list decides; a text the filename work set stays unless it replaces it).
bool trayicon_progress_text(const guiutil_estimate_t &e, int activity, wxString *text);

// What one animation step shows after its text: true for the alert images
// with *text (an over-limit account with uploads waiting and nothing to
// download: "account is full"; or the network alarm), false for the next
// frame with *text (too many files, or "Indexing" for an empty text).
bool trayicon_step_alert(const guiutil_estimate_t &e, int activity, int networkAlarmCount, wxString *text);

// The whole status text of one animation step (without the delayed list):
// recomputed only on every tenth step. Returns whether the alert images show.
bool trayicon_status_text(const guiutil_estimate_t &e, int activity, int spinCount, int networkAlarmCount,
                          wxString *text);

// The replaceable intervals (the icon's interval constants); "name=ms" pairs
// separated by commas over the timers' names (see TRAYICON_TIMER_NAMES),
// "spinpoll", "spinfast" and "autoupgrade" (seconds). 1 when an entry is not
// understood (the entries before it apply).
int trayicon_parse_intervals(const char *spec);

// The timers' names, in declaration order.
extern const char *const TRAYICON_TIMER_NAMES[10];

// ---- the tray menu ----

// The menu's item ids.
enum trayicon_menu_id_e {
  ID_MENU_OPEN_FOLDER = 6000,
  ID_MENU_WEB_PANEL = 6001,
  ID_MENU_AUTHENTICATE_DEVICE = 6002,
  ID_MENU_QUIT = 6004,
  ID_MENU_PAUSE = 6005,
  ID_MENU_RESUME = 6006,
  ID_MENU_PREFERENCES = 6008,
  ID_MENU_UPGRADE = 6009,
  ID_MENU_DOWNLOAD_STATUS = 6010,
  ID_MENU_STATUS = 6011,
  ID_MENU_DISK_USAGE = 6014,
  ID_MENU_HELP = 6015,
  ID_MENU_MORE_SPACE = 6017,
  ID_MENU_COPY_STATUS = 6019,
  ID_MENU_STOP_COPY_TO_VAULT = 6020,
  ID_MENU_EVENTS = 6021,
  ID_MENU_DELAYED_LIST = 6022,
  ID_MENU_RECENT_FILE = 6999,  // 6999 to 7008: the recent files
  ID_MENU_CLEAR_RECENT = 7089
};
// The recent-file items the menu routes.
#define TRAYICON_RECENT_MAX 10

// The usage line of an account (KiB): its text, and whether it warns
// (above 90 %). false when there is no limit (nothing to show).
bool trayicon_usage_text(uint64_t usage, uint64_t limit, wxString *text, bool *warn);

// The two lines of a change summary from the five counts and the last
// item's path of each kind (added, modified, renamed, moved, deleted).
// false when nothing changed.
bool trayicon_summary_text(const int64_t counts[5], const char *const paths[5], wxString *title, wxString *text);

// The menu as the test hook reports it: a JSON array of its items.
std::string trayicon_menu_json(const wxMenu *menu);

// How often a menu open on the X11 tray's icon is brought up to date.
#define TRAYICON_OPEN_MENU_REFRESH_MS 1000
// Brings the status lines of a menu that is open (the disabled download,
// upload, copy and state lines, in one run) to those of a fresh build of
// it, where their ids, labels or images differ: true when it changed the
// open menu. A menu without such lines, or a fresh one without them (the
// sync paused), is left as it is.
bool trayicon_refresh_status_lines(wxMenu *open, const wxMenu *fresh);

// The words of a message of another process: split at commas, empty words
// skipped, at most TRAYICON_MSG_WORDS (the rest ignored). The count.
#define TRAYICON_MSG_WORDS 10
int trayicon_split_msg(const char *msg, std::string words[TRAYICON_MSG_WORDS]);

// The most bytes a notification's title or text may have.
#define TRAYICON_NOTIFY_MAX 1023
// s cut to at most max bytes, ending after a whole UTF-8 character: a cut
// inside one would leave an invalid string, which the session bus refuses
// (the notification would be lost). Bytes that are no valid UTF-8 count one
// each.
std::string trayicon_utf8_cut(const std::string &s, size_t max);

// What a reload of the options finds about the account while sync runs.
enum trayicon_quota_e {
  TRAYICON_QUOTA_NONE = 0,   // nothing to say
  TRAYICON_QUOTA_RESET = 1,  // below the warning band: the warned mark goes
  TRAYICON_QUOTA_FULL = 2,   // over the limit: "account is full", every time
  TRAYICON_QUOTA_WARN = 3    // a higher percentage than warned so far
};
// The account check of a reload: percent of the space used, disableupload
// of the progress estimate and the percentage warned so far (*warned is
// updated).
trayicon_quota_e trayicon_quota_check(double percent, int disableupload, int *warned);
// The seconds of sync idleness an automatic upgrade to latest waits for:
// 30 for a version containing ".255", else waitsec.
int trayicon_autoupgrade_wait(const char *latest, int waitsec);
// Whether latest may be installed without asking: not empty, no "-rc",
// and its leading number (digits required) below 999.
bool trayicon_autoupgrade_version_ok(const char *latest);

// ---- the icon ----

class OrvaneTaskBarIcon : public wxTaskBarIcon, public ControlPanelOwner {
 public:
  // Kind of a notification: what a click on it does.
  enum NotificationType {
    NT_PLAIN = 0,
    NT_ACTIVATE_DEVICE = 2,
    NT_MORE_SPACE = 3,
    NT_UPGRADE = 5,
    NT_DELAYED = 6,
    NT_VAULT_REPORT = 7
  };
  // The first-time notification.
  enum notif_e { NOTIF_NONE = 0, NOTIF_INSTALLED = 1, NOTIF_UPGRADED = 2 };

  // Intervals, milliseconds unless noted.
  static int CFG_RELOAD_INTERVAL;
  static int CHECK_NETWORK_INTERVAL;
  static int CHECK_DISK_INTERVAL;
  static int CHECK_PENDING_SHELL_INTERVAL;
  static int CHECK_UPGRADE_INTERVAL;
  static int TRY_UPGRADE_INTERVAL;
  static int SPIN_ICON_INTERVAL_POLL;
  static int SPIN_ICON_INTERVAL_FAST;
  static int CHECK_DIR_INTERVAL;
  static int CHECK_WORKER_RUNNING_INTERVAL;
  static int DCLICK_TIMEOUT_MS;
  static int WAIT_SEC_BEFORE_AUTOUPGRADE;  // seconds

  // The test seams (the "icon" hook command, ZELVO_TEST_INTERVALS) are on:
  // the program was started with "--debug=1".
  static bool TEST_SEAMS;

  // Only the hidden top window makes one.
  explicit OrvaneTaskBarIcon(wxWindow *parent = nullptr);
  ~OrvaneTaskBarIcon() override;

  void ShowDummyIcon();
  void LoadIcons();
  void ResetIcon();
  void ShowIcon(void **images, const wxString &tooltip);
  void SpinIcon(int activity);
  int GetTaskbarHeight();
  void Enable(bool enabled) override;
  void OnControlPanelClosed(wxCloseEvent &event) override;
  OrvaneTaskBarIcon *TaskBarIcon() override { return this; }
  // Removes the status item when it is installed, then stops all ten timers.
  void Cleanup();

  // The worker and the refresh helper.
  bool IsWorkerProcessRunning() override;
  bool WaitUntilWorker(bool running, int n);
  void KillWorkerProcess(bool all) override;
  void SpawnWorkerProcess() override;
  void SpawnRefreshProcess();
  void OnTerminate(wxProcessEvent &event);

  void OnTimer(wxTimerEvent &event);

  // Notifications: posted only while the option shownotifications is set
  // and the status item is on the desktop; logged either way.
  void ShowNotification(const wxString &title, const wxString &text, NotificationType type);
  // The control panel's notices (a moved sync folder) are plain ones.
  void ShowNotification(const wxString &title, const wxString &text) override {
    ShowNotification(title, text, NT_PLAIN);
  }
  void ShowBalloon(const wxString &title, const wxString &text);
  void ShowFirstTimeNotification(notif_e kind);
  // A click on a notification and its expiry.
  void OnBalloonClick2();
  void OnBalloonTimeout2();

  // The state the "icon" hook command answers: {"backend", "image",
  // "alternate", "tooltip", "status", "timers"}.
  std::string DescribeState() const;
  // The running sync worker's process id, or 0.
  long WorkerPid() const;

  // The menu (built anew at every opening; null while disabled) and its
  // commands.
  wxMenu *CreatePopupMenu() override;
  void OnShowMenu(wxTaskBarIconEvent &event);
  // Shows menu at the icon until it closes, without a tooltip over it and
  // with its status lines kept up to date.
  void PopupOpenMenu(wxMenu *menu);
  // The menu open now, as the "menu.open" hook command answers ("null"
  // when none is).
  std::string DescribeOpenMenu() const;
  void OnOpenFolder(wxCommandEvent &event);
  void OnLaunchWeb(wxCommandEvent &event);
  void OnAuthenticateDevice(wxCommandEvent &event);
  void OnLaunchHelp(wxCommandEvent &event);
  void OnLaunchEvents(wxCommandEvent &event);
  void OnLaunchUpgrade(wxCommandEvent &event);
  void OnDelaylist(wxCommandEvent &event);
  void OnLaunchFile(wxCommandEvent &event);
  void OnClearRecentFileList(wxCommandEvent &event);
  void LaunchEnablePasswdChange();
  // Opens a folder in the desktop's file manager, without waiting.
  void OpenFolderUsingWindowManager(const wxString &path);
  // The menu's lines: transfers or the state, and the account's usage.
  bool AddProgressSummaryItems(wxMenu *menu);
  static wxString FormatProgressMsg(int files, int rate, int secondsLeft);
  bool AddDiskUsageItem(wxMenu *menu);
  // The recently fetched files, and the summary of other devices' changes.
  wxMenu *CreateChangesSubMenu();
  bool SummarizeChanges(wxString *title, wxString *text);
  // The test hook's "menu" and "menu.select ID".
  std::string DescribeMenu();
  std::string SelectMenuItem(const std::string &id);
  // The commands: quit, pause and resume sync, cancel the pending copy to
  // the vault.
  void OnStop(wxCommandEvent &event) override;
  // What "Quit" does, for the running icon (a hang-up or the session's
  // end): false when no icon runs.
  static bool QuitRunning();
  void OnPause(wxCommandEvent &event);
  void OnResume(wxCommandEvent &event);
  void OnStopCopyToVault(wxCommandEvent &event);
  // The periodic reload of the options and the account checks; reset asks
  // for ResetIcon() first.
  void OnReloadConfig(bool reset);
  // Starts the worker when it does not run.
  void OnCheckWorkerRunning();
  // The kind of the last notification shown (what a click acts on).
  NotificationType LastNotificationType() const { return m_lastNotificationType; }
  // The sync folder's guard and its repair. The dialogs are modal, with the
  // hidden top window as parent.
  // While the worker runs: a vanished sync folder stops it and tells the user.
  void OnCheckDirExists();
  // Resume found the sync folder missing: true when a folder was located or
  // created and the engine moved to it.
  bool RepairMissingDir(wxString path);
  // The worker is about to start on an unexpectedly empty folder holding
  // count known items: true when it may start.
  bool PromptConfirmUseEmptyDir(wxString dir, int count);
  // The chooser and its decisions: the parent folder of the sync folder the
  // engine moved to, or an invalid file name.
  wxFileName ChooseAnotherDir();
  bool PromptConfirmSyncFolderReuse(wxFileName parent);
  bool PromptConfirmSyncFolderRecreate(wxFileName parent);
  void InformBogusSyncFolderFound(wxFileName parent);
  void InformChoosenFolderNotFound(wxFileName folder);

  // The periodic checks and the upgrade.
  void OnCheckNetworkAlarm();
  void OnCheckDiskAlarm();
  void OnCheckUpgrade();
  // The question offering the upgrade (a click on the upgrade notice).
  void OnUpgradeAlert();
  // Hands over to the installer; on success the program ends. A failure
  // tells the user why.
  void OnReinstall(wxCommandEvent &event);
  // The hand-over itself, its timers held meanwhile: true when the
  // installer took over (the program then ends), else false with *why.
  bool HandOverToInstaller(guiutil_handoff_result_t *why);
  // The automatic upgrade, once its conditions hold.
  void OnTryUpgrade();
  // A stuck-lock or corruption marker of the state database restarts the
  // worker.
  void OnCheckDatabase();

  // The preferences window: made when there is none, then un-minimised,
  // focused, raised and shown (on GTK the raise presents the window; a
  // window manager may keep the focus elsewhere).
  void OnPreferences(wxCommandEvent &event);
  // The preferences window opened on the page with that window id: the
  // page's index, or -1 when it is none of its pages.
  int ShowPreferencesPage(int pageId);
  // The window while it is open, else null.
  ControlPanel *GetControlPanel() const { return m_controlPanel; }

  // One message of another process (the message file) per call, and the
  // public link put on the clipboard.
  void OnHandlePendingShellMsg();
  void ShowPubLink(const char *syncid, const char *link);

  // The toolkit's forms of a notification's click and expiry and of the
  // icon's left clicks; defined for a toolkit that reports them, bound to
  // nothing here (the desktop layer reports notification clicks itself).
  void OnBalloonClick(wxTaskBarIconEvent &event);
  void OnBalloonTimeout(wxTaskBarIconEvent &event);
  void OnLeftUp(wxTaskBarIconEvent &event);
  void OnLeftDClick(wxTaskBarIconEvent &event);

 private:
  wxWindow *m_parent;
  bool m_enabled;
  int64_t m_lastNotificationMark;
  int64_t m_lastSyncId;
  int64_t m_lastHistId;
  wxProcess *m_workerProcess;
  ControlPanel *m_controlPanel;
  wxTimer *m_dclickTimer;
  wxTimer *m_spinTimer;
  wxTimer *m_checkDirTimer;
  wxTimer *m_cfgReloadTimer;
  wxTimer *m_checkNetworkTimer;
  wxTimer *m_checkDiskTimer;
  wxTimer *m_checkUpgradeTimer;
  wxTimer *m_tryUpgradeTimer;
  wxTimer *m_checkWorkerTimer;
  wxTimer *m_pendingShellTimer;
  int m_quotaWarnedPercent;
  int m_networkAlarmCount;
  int m_diskAlarmCount;
  NotificationType m_lastNotificationType;
  wxLongLong m_lastLeftUp;
  wxArrayString m_recentFiles;
  int m_spinCount;
  wxString m_statusText;
  wxString m_tooltip;
  wxIcon m_blankIcon;
  void *m_doneImages[IMAGE_VARIANTS];
  void *m_idleImages[IMAGE_VARIANTS];
  void *m_brokenImages[IMAGE_VARIANTS];
  void *m_alertImages[IMAGE_VARIANTS];
  void *m_animImages[TRAY_ANIM_FRAMES][IMAGE_VARIANTS];
  int m_animFrameCount;
  global_options_t *m_opt;
  wxMessageDialog m_errorDialog;

  // What was shown last (for the test hook): the images' file names and the
  // tooltip.
  std::string m_shownImage;
  std::string m_shownAlternate;
  wxString m_shownTooltip;

  // Opens a web-panel page (LaunchURLThd's action and argument) from a
  // detached thread.
  void LaunchWebPage(int action, const char *arg);
  // A menu was shown for the click being handled.
  bool m_menuShownThisClick;
  // The menu PopupOpenMenu shows, while it is open.
  wxMenu *m_openMenu = nullptr;

  // The ten timers, in declaration order.
  std::array<wxTimer *, 10> Timers() const;
  // SIGKILL to the holders of the worker lock (whole groups where they lead
  // one), with their thumbnail helpers.
  void KillWorkerHolders();

  // The menu a desktop that opens the status item's menu itself shows: the
  // one CreatePopupMenu builds (obj is the icon).
  static wxMenu *ExportedMenuSource(void *obj);

  friend class OrvaneTaskBarIconTest;

  wxDECLARE_DYNAMIC_CLASS(OrvaneTaskBarIcon);
  wxDECLARE_EVENT_TABLE();
  wxDECLARE_NO_COPY_CLASS(OrvaneTaskBarIcon);
};
