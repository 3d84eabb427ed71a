// The control panel: the tray's settings and status window, a frame holding
// one notebook of five pages (Options, Account, Network, Progress,
// Advanced). The tray icon makes it on demand, keeps one, shows and raises
// it, and turns it to a page with JumpToPanel; closing it destroys it.
//
// The page last chosen by the user is remembered in "currtab.orvane.cp" in
// the temporary folder (TMPDIR honoured): its index as decimal text, no line
// end. It outlives the window and the program.
#pragma once

#include <wx/bitmap.h>
#include <wx/bookctrl.h>
#include <wx/checkbox.h>
#include <wx/frame.h>
#include <wx/icon.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/timer.h>

#include "common/testhook.h"

class wxButton;
class wxChoice;
class wxComboBox;
class wxHyperlinkEvent;
class wxListEvent;
class wxNotebook;
class wxStaticBitmap;
class wxStaticText;
class wxTextCtrl;
class ActivityList;
class SelSyncTreeListCtrl;
class OrvaneTaskBarIcon;

// What the window asks of the tray icon that owns it: worker control around
// the debug report, the icon's menu switched off while the report runs, and
// the news that the window closed (the icon drops its pointer).
class ControlPanelOwner {
 public:
  virtual ~ControlPanelOwner() {}
  // Whether the sync worker runs now.
  virtual bool IsWorkerProcessRunning() = 0;
  // Stops the worker and waits for it; all: its helper programs too.
  virtual void KillWorkerProcess(bool all) = 0;
  // Starts the worker (after the icon's own checks).
  virtual void SpawnWorkerProcess() = 0;
  // While false a click on the icon shows no menu.
  virtual void Enable(bool enable) = 0;
  // The window is closing; it destroys itself right after.
  virtual void OnControlPanelClosed(wxCloseEvent &event) = 0;
  // A plain desktop notification (after the sync folder moved). The
  // default shows nothing.
  virtual void ShowNotification(const wxString &title, const wxString &text) {
    (void)title;
    (void)text;
  }
  // Ends the tray program as its "Quit" does, the worker with it (after the
  // uninstaller was handed off). The default does nothing.
  virtual void OnStop(wxCommandEvent &event) { (void)event; }
  // The tray icon that restarts the worker after a proxy change; another
  // owner has none.
  virtual OrvaneTaskBarIcon *TaskBarIcon() { return nullptr; }
};

// The window's ids by name, for the test hook: 66 rows, then the end row.
extern const id_name_pair MAP_controlpanel[];

// The page-memory file's name in the temporary folder.
#define CONTROLPANEL_CURR_TAB_FILE "currtab.orvane.cp"
// The refresh timer's period.
#define CONTROLPANEL_REFRESH_MS 1000

class ControlPanel : public wxFrame {
  wxDECLARE_CLASS(ControlPanel);
  wxDECLARE_EVENT_TABLE();

 public:
  enum {
    ID_CONTROLPANEL = 10000,
    ID_PANEL = 10001,
    ID_NOTEBOOK = 10003,
    ID_PANEL_OPTIONS = 10006,
    ID_SHAREFOLDER_TEXTCTRL = 10018,
    ID_SHAREFOLDER_BUTTON = 10019,
    ID_AUOTSTART_CHECKBOX = 10045,
    ID_SHOWNOTIFICATION_CHECKBOX = 10046,
    ID_BW_MENUICON_CHECKBOX = 10042,
    ID_ICONOVERLAY_CHECKBOX = 10002,
    ID_RESET_OVERLAY = 10070,
    ID_AUTOUPGRADE_CHECKBOX = 10069,
    ID_SENDLOGS_CHECKBOX = 10040,
    ID_SEND_ERROR = 10048,
    ID_PANEL_ACCOUNT = 10005,
    ID_PASSWD1_TEXTCTLR = 10020,
    ID_PASSWD2_TEXTCTLR = 10004,
    ID_PASSWDSUBMIT_BTN = 10022,
    ID_DUMP_REMOTE_BUTTON = 10021,
    ID_UNINSTALL_BTN = 10050,
    ID_PANEL_NETWORK = 10017,
    ID_UPLOAD_SPEED_COMBOBOX = 10026,
    ID_DOWNLOAD_SPEED_COMBOBOX = 10027,
    ID_UPLOAD_LIMIT_COMBOBOX = 10007,
    ID_DOWNLOAD_LIMIT_COMBOBOX = 10008,
    ID_CACHELIFE_CHOICE = 10049,
    ID_CLEAR_CACHE_BTN = 10052,
    ID_PROXY_CONFIGURE_BUTTON = 10053,
    ID_ALLOW_BAD_SSL_CHECKBOX = 10039,
    ID_PANEL_ACTIVITY = 10041,
    ID_SCROLLEDWINDOW = 10009,
    ID_PANEL_NO_IO = 10038,
    ID_GENERAL_PROG_PANEL = 10058,
    ID_GENERAL_PROG_BITMAP = 10075,
    ID_GENERAL_PROG_TEXT = 10060,
    ID_GENERAL_PROG_TEXT2 = 10061,
    ID_GENERAL_PROG_GAUGE = 10059,
    ID_DIGEST_PROG_PANEL = 10037,
    ID_DIGEST_PROG_TEXT = 10071,
    ID_DIGEST_PROG_TEXT2 = 10074,
    ID_DIGEST_PROG_GAUGE = 10068,
    ID_TOSYNC_LISTCTRL = 10051,
    ID_EXCLUDED_LISTCTRL = 10054,
    ID_PAUSED_LISTCTRL = 10055,
    ID_IO_PROG_PANEL0 = 10012,
    ID_GAUGE1 = 10011,
    ID_IO_PROG_PANEL1 = 10035,
    ID_GAUGE8 = 10036,
    ID_IO_PROG_PANEL2 = 10033,
    ID_GAUGE7 = 10034,
    ID_IO_PROG_PANEL3 = 10031,
    ID_GAUGE6 = 10032,
    ID_IO_PROG_PANEL4 = 10029,
    ID_GAUGE5 = 10030,
    ID_IO_PROG_PANEL5 = 10025,
    ID_GAUGE4 = 10028,
    ID_IO_PROG_PANEL6 = 10023,
    ID_GAUGE3 = 10024,
    ID_IO_PROG_PANEL7 = 10010,
    ID_GAUGE = 10013,
    ID_IO_PROG_PANEL8 = 10014,
    ID_GAUGE2 = 10015,
    ID_PANEL_SELSYNC = 10016,
    ID_SELSYNC_TREE = 10043,
    ID_SELSYNC_APPLY = 10044,
    ID_BACKUPLIST_RADIOBOX_0 = 20000,
  };

  // Two-step creation: no native window (and no menu bar) before Create.
  ControlPanel();
  // The tray icon's constructor: the window is made, not shown. owner is
  // kept, not owned.
  ControlPanel(ControlPanelOwner *owner, wxWindow *parent, wxWindowID id = ID_CONTROLPANEL,
               const wxString &title = wxGetTranslation("Zelvo Control Panel"),
               const wxPoint &pos = wxDefaultPosition, const wxSize &size = wxSize(450, 450),
               long style = wxCAPTION | wxCLOSE_BOX | wxRESIZE_BORDER | wxFRAME_NO_TASKBAR);
  ~ControlPanel() override;

  // Every member but the owner to null.
  void Init();
  // The native frame (name "frame"), the edit menu bar, the controls, the
  // icon, centred on the screen (the tray's parent is its hidden top
  // window). true.
  bool Create(wxWindow *parent, wxWindowID id, const wxString &title, const wxPoint &pos, const wxSize &size,
              long style);
  // Builds the pages and gives the controls their values.
  void CreateControls();

  // The compiled-in images by resource name: "../img/GRADIENT_XPM.xpm",
  // "../img/text-x-generic.png"; anything else the null bitmap.
  wxBitmap GetBitmapResource(const wxString &name);
  // "../img/frame-icon.png"; anything else the null icon.
  wxIcon GetIconResource(const wxString &name);
  static bool ShowToolTips();

  // The notebook index of the page that is panel; -1 for null or a panel
  // that is no page of this window.
  int IndexOfPanel(wxPanel *panel);
  // Makes that page current without a page-changed event (the remembered
  // page stays). The page's index, or -1 (nothing changes) as above.
  int JumpToPanel(wxPanel *panel);

  // The page-memory file's path.
  static wxString CurrTabPath();

  void OnCloseWindow(wxCloseEvent &event);
  void OnNotebookPageChanged(wxBookCtrlEvent &event);
  void OnTimer(wxTimerEvent &event);
  void OnZelvoMenuSelected(wxCommandEvent &event);

  // The Options page.
  void OnAuotstartCheckboxClick(wxCommandEvent &event);
  void OnShowNotificationCheckboxClick(wxCommandEvent &event);
  void OnBwMenuiconCheckboxClick(wxCommandEvent &event);
  void OnIconoverlayCheckboxClick(wxCommandEvent &event);
  void OnAutoUpgradeClick(wxCommandEvent &event);
  void OnSendlogsCheckboxClick(wxCommandEvent &event);
  void OnSendErrorHyperlinkClicked(wxHyperlinkEvent &event);

  // The Advanced page (selsyncpage.cpp).
  // Rebuilds the tree from the stored lists, dropping unapplied edits.
  void OnSelSyncResetClick(wxCommandEvent &event);
  // Stores the edited exclusions around a stopped worker.
  void OnSelsyncApplyClick(wxCommandEvent &event);
  // The tree's exclusions were edited.
  void OnSelSyncEdited();
  // The Progress page. One refresh of the page and of the Network page's
  // monthly usage; every timer tick.
  void RefreshActivity();
  // Reveals the activated excluded item.
  void OnExcludedListctrlItemActivated(wxListEvent &event);
  // Explains the activated delayed item (ExplainDelayedItem).
  void OnPausedListctrlItemActivated(wxListEvent &event);
  // Shows the full path of the activated item not in sync.
  void OnToSyncItemActivated(wxListEvent &event);
  // The question about a delayed item as the list shows it (its text and
  // its code); a Yes reveals the item where its code allows it.
  void ExplainDelayedItem(const wxString &shown, int code);
  // The Network page (networkpage.cpp).
  void OnUploadSpeedComboboxSelected(wxCommandEvent &event);
  void OnUploadSpeedComboboxEnter(wxCommandEvent &event);
  void OnDownloadSpeedComboboxSelected(wxCommandEvent &event);
  void OnDownloadSpeedComboboxEnter(wxCommandEvent &event);
  void OnUploadLimitComboboxSelected(wxCommandEvent &event);
  void OnUploadLimitComboboxEnter(wxCommandEvent &event);
  void OnDownloadLimitComboboxSelected(wxCommandEvent &event);
  void OnDownloadLimitComboboxEnter(wxCommandEvent &event);
  void OnCachelifeChoiceSelected(wxCommandEvent &event);
  void OnClearCacheBtnClick(wxCommandEvent &event);
  void OnClearCacheBtnRightDClick(wxMouseEvent &event);
  void OnProxyConfigureButtonClick(wxCommandEvent &event);
  void OnAllowBadSslCheckboxClick(wxCommandEvent &event);
  // Ticks or clears the certificate box without running its handler and
  // stores the setting (the proxy dialog's successful test).
  void SetAllowBadSslCheckBox(bool allow);
  // The change of the sync folder ("Change" on the Options page).
  void OnSharefolderButtonClick(wxCommandEvent &event);

  // The Account page.
  void OnPasswd1TextctlrTextUpdated(wxCommandEvent &event);
  void OnPasswdsubmitBtnClick(wxCommandEvent &event);
  void OnDumpRemoteButtonClick(wxCommandEvent &event);
  void OnUninstallBtnClick(wxCommandEvent &event);
  // Rates the new-password field into the strength text and bar (no bar
  // for an empty or over-long value).
  void AdjustPasswdStrength();

  wxNotebook *m_notebook;
  wxPanel *m_optionsPanel;
  wxTextCtrl *m_shareFolder;
  wxButton *m_shareFolderButton;
  wxCheckBox *m_autostart;
  wxCheckBox *m_showNotifications;
  wxCheckBox *m_bwMenuIcon;
  wxCheckBox *m_iconOverlay;
  wxCheckBox *m_autoUpgrade;
  wxCheckBox *m_sendLogs;
  wxStaticText *m_deviceName;
  wxPanel *m_accountPanel;
  wxStaticText *m_userName;
  wxStaticText *m_passwd1Label;
  wxTextCtrl *m_passwd1;
  wxStaticText *m_passwd2Label;
  wxTextCtrl *m_passwd2;
  wxStaticBitmap *m_strengthBar;
  wxStaticText *m_strengthText;
  wxButton *m_passwdSubmit;
  wxButton *m_generateButton;
  wxStaticText *m_version;
  wxButton *m_uninstall;
  wxComboBox *m_uploadSpeed;
  wxComboBox *m_downloadSpeed;
  wxComboBox *m_uploadLimit;
  wxStaticText *m_uploadLimitLabel;
  wxComboBox *m_downloadLimit;
  wxStaticText *m_downloadLimitLabel;
  wxChoice *m_cacheLife;
  wxCheckBox *m_allowBadSsl;
  wxPanel *m_activityPanel;
  wxBoxSizer *m_activitySizer;
  wxBoxSizer *m_activityAreaSizer;
  wxPanel *m_selSyncPanel;
  wxBoxSizer *m_selSyncSizer;
  SelSyncTreeListCtrl *m_selSyncTree;
  wxStaticText *m_upgradeNotice;
  wxButton *m_selSyncApply;
  wxTimer *m_timer;
  ActivityList *m_activityList;
  ControlPanelOwner *m_owner;

 private:
  void CreateOptionsPage();
  wxPanel *CreateEmptyPage(wxWindowID id);
  void RestoreCurrTab();
  void SetOptionsValues();
  // The Advanced page's controls; its initial state (the stored include
  // list of an older version shows the upgrade notice and enables Apply);
  // the tree's first build.
  void CreateSelSyncPage();
  void SetSelSyncUpgradeState();
  void PopulateSelSyncTree();
  void CreateProgressPage();
  // The Network page (networkpage.cpp).
  wxPanel *CreateNetworkPage();
  void SetNetworkValues();
  void SelectCacheLife();
  void RefreshAfterNetworkChange();
  void CreateAccountPage();
  // The Account page's values, the last step of building the window.
  void SetAccountValues();
};

// The device label's text: the device name, a blank and the whole 64-bit
// device id in parentheses.
wxString controlpanel_device_label(const char *devicename, long long deviceid);

// The debug report's progress: the dialog and the current stage's text.
struct sendlog_progress_t {
  class wxProgressDialog *dialog;
  char stage[256];
};
// The report's progress callback (the facade's transfer form): a negative
// first number is a stage code (its text shown, the dialog pulsed); else
// the upload's share done, when the total is above 0 and above the part
// done. 1 once the user pressed Cancel (or Skip), else 0.
int sendlogprog(void *ctx, double a, double b, double total, double done);
// The text of a stage code; NULL for a number that is none.
const char *sendlog_stage_text(int code);

// The cache purge's progress: the dialog and the files counted so far
// (deleted, then trimmed on from there).
struct clearcache_progress_t {
  class wxProgressDialog *dialog;
  long long count;
};
// The purge's progress callback: a non-zero fourth number is a trimming
// step (added, "Trimming: N"), else the second is a subfolder's files
// (added, "Deleted: N"); the dialog is pulsed. 1 once the user pressed
// Cancel, else 0.
int clearcache_cb(void *ctx, double a, double files, double c, double trimmed);
// The entry of choices whose text equals days in decimal (case-blind);
// wxNOT_FOUND when none does.
int controlpanel_cachelife_index(const wxArrayString &choices, int days);
// The export's progress callback (the facade's transfer form): data is the
// wxProgressDialog, a the rows written, b all rows. 1 once the user pressed
// Cancel, else 0.
int csv_dump_prog(void *data, double a, double b, double c, double d);

// The password-change checks, in their order, on values whose byte-order
// mark is already dropped: empty when both may be sent, else the message
// and its caption.
struct passwd_check_t {
  wxString message;
  wxString caption;
};
passwd_check_t controlpanel_check_passwd(const wxString &passwd1, const wxString &passwd2);
// A field's value without a leading byte-order mark (of any kind the
// toolkit knows, read from the value's UTF-8 form).
wxString controlpanel_strip_bom(const wxString &value);

// ---- the move of the sync folder ----

// What the copy's progress callback keeps between lines.
struct copydir_progress_t {
  class wxProgressDialog *dialog;
  char name[512];
  double copied;    // bytes, summed from the copy's lines
  double expected;  // bytes: the account's disk usage
};
// The question the copy's error callback puts.
struct copydir_ask_t {
  class wxMessageDialog *question;
  class wxProgressDialog *dialog;
};
// Reads one line of the copy program into ctx: the item's name (kept when
// the line names none) and the bytes it reports.
void copydir_parse_line(copydir_progress_t *ctx, const char *line);
// The copy dialog's label for ctx and, in *percent, the share done (-1:
// unknown, the dialog pulses).
wxString copydir_label(const copydir_progress_t *ctx, int *percent);
// The facade's progress callback (ctx: copydir_progress_t): 1 once the
// user pressed Cancel, else 0.
int copydir_progress_cb(void *ctx, double fraction, const char *line);
// The facade's error callback (ctx: copydir_ask_t): 0 for "Ignore", 1 for
// "Stop".
int copydir_ask_cb(void *ctx, const char *message);
