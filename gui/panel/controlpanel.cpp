/*
 * Builds and runs the control panel window: a notebook with the pages Options, Account, Network,
 * Progress and Advanced, and the handlers their controls send events to. Construction goes from
 * Init, which clears the pointers, through Create to CreateControls, which builds the pages first
 * and only then fills them from OPT and the facade. The timer and the Progress page's model are
 * made while the Options values are filled in, and the destructor removes them. Option clicks go
 * to the facade at once, so there is no Apply step on that page. The owner pointer may be null,
 * and the code shown here tests it before calling through it.
 */
#include "panel/controlpanel.h"

#include <fcntl.h>
#include <unistd.h>
#include <wx/button.h>
#include <wx/cshelp.h>
#include <wx/filename.h>
#include <wx/hyperlink.h>
#include <wx/intl.h>
#include <wx/listctrl.h>
#include <wx/log.h>
#include <wx/msgdlg.h>
#include <wx/notebook.h>
#include <wx/progdlg.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/images.h"
#include "common/text.h"
#include "common/zelvopasswd.h"
#include "facade/debug.h"
#include "facade/guiutil.h"
#include "panel/activitylist.h"

wxIMPLEMENT_CLASS(ControlPanel, wxFrame);

// clang-format off
const id_name_pair MAP_controlpanel[] = {
    {"ID_CONTROLPANEL", 10000},
    {"ID_PANEL", 10001},
    {"ID_NOTEBOOK", 10003},
    {"ID_PANEL_OPTIONS", 10006},
    {"ID_SHAREFOLDER_TEXTCTRL", 10018},
    {"ID_SHAREFOLDER_BUTTON", 10019},
    {"ID_AUOTSTART_CHECKBOX", 10045},
    {"ID_SHOWNOTIFICATION_CHECKBOX", 10046},
    {"ID_BW_MENUICON_CHECKBOX", 10042},
    {"ID_ICONOVERLAY_CHECKBOX", 10002},
    {"ID_RESET_OVERLAY", 10070},
    {"ID_AUTOUPGRADE_CHECKBOX", 10069},
    {"ID_SENDLOGS_CHECKBOX", 10040},
    {"ID_SEND_ERROR", 10048},
    {"ID_PANEL_ACCOUNT", 10005},
    {"ID_PASSWD1_TEXTCTLR", 10020},
    {"ID_PASSWD2_TEXTCTLR", 10004},
    {"ID_PASSWDSUBMIT_BTN", 10022},
    {"ID_DUMP_REMOTE_BUTTON", 10021},
    {"ID_UNINSTALL_BTN", 10050},
    {"ID_PANEL_NETWORK", 10017},
    {"ID_UPLOAD_SPEED_COMBOBOX", 10026},
    {"ID_DOWNLOAD_SPEED_COMBOBOX", 10027},
    {"ID_UPLOAD_LIMIT_COMBOBOX", 10007},
    {"ID_DOWNLOAD_LIMIT_COMBOBOX", 10008},
    {"ID_CACHELIFE_CHOICE", 10049},
    {"ID_CLEAR_CACHE_BTN", 10052},
    {"ID_PROXY_CONFIGURE_BUTTON", 10053},
    {"ID_ALLOW_BAD_SSL_CHECKBOX", 10039},
    {"ID_PANEL_ACTIVITY", 10041},
    {"ID_SCROLLEDWINDOW", 10009},
    {"ID_PANEL_NO_IO", 10038},
    {"ID_GENERAL_PROG_PANEL", 10058},
    {"ID_GENERAL_PROG_BITMAP", 10075},
    {"ID_GENERAL_PROG_TEXT", 10060},
    {"ID_GENERAL_PROG_TEXT2", 10061},
    {"ID_GENERAL_PROG_GAUGE", 10059},
    {"ID_DIGEST_PROG_PANEL", 10037},
    {"ID_DIGEST_PROG_TEXT", 10071},
    {"ID_DIGEST_PROG_TEXT2", 10074},
    {"ID_DIGEST_PROG_GAUGE", 10068},
    {"ID_TOSYNC_LISTCTRL", 10051},
    {"ID_EXCLUDED_LISTCTRL", 10054},
    {"ID_PAUSED_LISTCTRL", 10055},
    {"ID_IO_PROG_PANEL0", 10012},
    {"ID_GAUGE1", 10011},
    {"ID_IO_PROG_PANEL1", 10035},
    {"ID_GAUGE8", 10036},
    {"ID_IO_PROG_PANEL2", 10033},
    {"ID_GAUGE7", 10034},
    {"ID_IO_PROG_PANEL3", 10031},
    {"ID_GAUGE6", 10032},
    {"ID_IO_PROG_PANEL4", 10029},
    {"ID_GAUGE5", 10030},
    {"ID_IO_PROG_PANEL5", 10025},
    {"ID_GAUGE4", 10028},
    {"ID_IO_PROG_PANEL6", 10023},
    {"ID_GAUGE3", 10024},
    {"ID_IO_PROG_PANEL7", 10010},
    {"ID_GAUGE", 10013},
    {"ID_IO_PROG_PANEL8", 10014},
    {"ID_GAUGE2", 10015},
    {"ID_PANEL_SELSYNC", 10016},
    {"ID_SELSYNC_TREE", 10043},
    {"ID_SELSYNC_APPLY", 10044},
    {"ID_BACKUPLIST_RADIOBOX_0", 20000},
    {nullptr, TESTHOOK_TABLE_END},
};
// clang-format on

wxBEGIN_EVENT_TABLE(ControlPanel, wxFrame)
  EVT_CLOSE(ControlPanel::OnCloseWindow)
  EVT_NOTEBOOK_PAGE_CHANGED(ID_NOTEBOOK, ControlPanel::OnNotebookPageChanged)
  EVT_CHECKBOX(ID_AUOTSTART_CHECKBOX, ControlPanel::OnAuotstartCheckboxClick)
  EVT_CHECKBOX(ID_SHOWNOTIFICATION_CHECKBOX, ControlPanel::OnShowNotificationCheckboxClick)
  EVT_CHECKBOX(ID_BW_MENUICON_CHECKBOX, ControlPanel::OnBwMenuiconCheckboxClick)
  EVT_CHECKBOX(ID_ICONOVERLAY_CHECKBOX, ControlPanel::OnIconoverlayCheckboxClick)
  EVT_CHECKBOX(ID_AUTOUPGRADE_CHECKBOX, ControlPanel::OnAutoUpgradeClick)
  EVT_CHECKBOX(ID_SENDLOGS_CHECKBOX, ControlPanel::OnSendlogsCheckboxClick)
  EVT_HYPERLINK(ID_SEND_ERROR, ControlPanel::OnSendErrorHyperlinkClicked)
  EVT_LIST_ITEM_ACTIVATED(ID_EXCLUDED_LISTCTRL, ControlPanel::OnExcludedListctrlItemActivated)
  EVT_LIST_ITEM_ACTIVATED(ID_PAUSED_LISTCTRL, ControlPanel::OnPausedListctrlItemActivated)
  EVT_COMBOBOX(ID_UPLOAD_SPEED_COMBOBOX, ControlPanel::OnUploadSpeedComboboxSelected)
  EVT_TEXT_ENTER(ID_UPLOAD_SPEED_COMBOBOX, ControlPanel::OnUploadSpeedComboboxEnter)
  EVT_COMBOBOX(ID_DOWNLOAD_SPEED_COMBOBOX, ControlPanel::OnDownloadSpeedComboboxSelected)
  EVT_TEXT_ENTER(ID_DOWNLOAD_SPEED_COMBOBOX, ControlPanel::OnDownloadSpeedComboboxEnter)
  EVT_COMBOBOX(ID_UPLOAD_LIMIT_COMBOBOX, ControlPanel::OnUploadLimitComboboxSelected)
  EVT_TEXT_ENTER(ID_UPLOAD_LIMIT_COMBOBOX, ControlPanel::OnUploadLimitComboboxEnter)
  EVT_COMBOBOX(ID_DOWNLOAD_LIMIT_COMBOBOX, ControlPanel::OnDownloadLimitComboboxSelected)
  EVT_TEXT_ENTER(ID_DOWNLOAD_LIMIT_COMBOBOX, ControlPanel::OnDownloadLimitComboboxEnter)
  EVT_CHOICE(ID_CACHELIFE_CHOICE, ControlPanel::OnCachelifeChoiceSelected)
  EVT_BUTTON(ID_CLEAR_CACHE_BTN, ControlPanel::OnClearCacheBtnClick)
  EVT_BUTTON(ID_PROXY_CONFIGURE_BUTTON, ControlPanel::OnProxyConfigureButtonClick)
  EVT_CHECKBOX(ID_ALLOW_BAD_SSL_CHECKBOX, ControlPanel::OnAllowBadSslCheckboxClick)
  EVT_BUTTON(ID_SHAREFOLDER_BUTTON, ControlPanel::OnSharefolderButtonClick)
  EVT_TEXT(ID_PASSWD1_TEXTCTLR, ControlPanel::OnPasswd1TextctlrTextUpdated)
  EVT_BUTTON(ID_PASSWDSUBMIT_BTN, ControlPanel::OnPasswdsubmitBtnClick)
  EVT_BUTTON(ID_DUMP_REMOTE_BUTTON, ControlPanel::OnDumpRemoteButtonClick)
  EVT_BUTTON(ID_UNINSTALL_BTN, ControlPanel::OnUninstallBtnClick)
  EVT_TIMER(wxID_ANY, ControlPanel::OnTimer)
  EVT_LIST_ITEM_ACTIVATED(ID_TOSYNC_LISTCTRL, ControlPanel::OnToSyncItemActivated)
  EVT_MENU_RANGE(ZELVO_MENU_ID_FIRST, ZELVO_MENU_ID_LAST, ControlPanel::OnZelvoMenuSelected)
  EVT_BUTTON(wxID_RESET, ControlPanel::OnSelSyncResetClick)
  EVT_BUTTON(ID_SELSYNC_APPLY, ControlPanel::OnSelsyncApplyClick)
wxEND_EVENT_TABLE()

// The report's name handed to the facade (which does not use it).
static const char REPORT_NAME[] = "zelvo-report.txt";

// The menu bar comes with Create: a frame without its native window has
// nothing to hang it on.
ControlPanel::ControlPanel() : m_owner(nullptr) { Init(); }

// Init must come before Create: Create fills the member pointers, and clearing them afterwards
// would lose every control. The owner is stored last, so whatever runs during the construction
// finds m_owner null and calls nothing on an owner that may still be making this window.
ControlPanel::ControlPanel(ControlPanelOwner *owner, wxWindow *parent, wxWindowID id, const wxString &title,
                           const wxPoint &pos, const wxSize &size, long style)
    : m_owner(nullptr) {
  Init();
  Create(parent, id, title, pos, size, style);
  // Sends the init-dialog event, whose default handling lets the controls' validators move their
  // data into the controls. It needs the notebook and its pages, so it can only follow Create.
  m_notebook->InitDialog();
  m_owner = owner;
}

// Also runs for a window made with the default constructor and never created. Timer and list are
// then still null from Init: the timer is tested first, and deleting a null list does nothing.
ControlPanel::~ControlPanel() {
  // The timer goes before the frame: no tick reaches a half-destroyed window.
  if (m_timer) {
    m_timer->Stop();
    delete m_timer;
    m_timer = nullptr;
  }
  // The list only points at the page's controls, which go with the frame.
  delete m_activityList;
  m_activityList = nullptr;
}

// Gives every pointer a defined value before any control exists, because IndexOfPanel and the
// destructor test for null or rely on it. A new pointer member belongs here too. m_owner is not
// touched, as both constructors set it in their initialiser lists.
void ControlPanel::Init() {
  m_notebook = nullptr;
  m_optionsPanel = nullptr;
  m_shareFolder = nullptr;
  m_shareFolderButton = nullptr;
  m_autostart = nullptr;
  m_showNotifications = nullptr;
  m_bwMenuIcon = nullptr;
  m_iconOverlay = nullptr;
  m_autoUpgrade = nullptr;
  m_sendLogs = nullptr;
  m_deviceName = nullptr;
  m_accountPanel = nullptr;
  m_userName = nullptr;
  m_passwd1Label = nullptr;
  m_passwd1 = nullptr;
  m_passwd2Label = nullptr;
  m_passwd2 = nullptr;
  m_strengthBar = nullptr;
  m_strengthText = nullptr;
  m_passwdSubmit = nullptr;
  m_generateButton = nullptr;
  m_version = nullptr;
  m_uninstall = nullptr;
  m_uploadSpeed = nullptr;
  m_downloadSpeed = nullptr;
  m_uploadLimit = nullptr;
  m_uploadLimitLabel = nullptr;
  m_downloadLimit = nullptr;
  m_downloadLimitLabel = nullptr;
  m_cacheLife = nullptr;
  m_allowBadSsl = nullptr;
  m_activityPanel = nullptr;
  m_activitySizer = nullptr;
  m_activityAreaSizer = nullptr;
  m_selSyncPanel = nullptr;
  m_selSyncSizer = nullptr;
  m_selSyncTree = nullptr;
  m_upgradeNotice = nullptr;
  m_selSyncApply = nullptr;
  m_timer = nullptr;
  m_activityList = nullptr;
}

// Second step of the construction, for a frame made with the default constructor as well. The
// native window comes first, since the menu bar, the controls and the icon all attach to it. The
// result is always true.
bool ControlPanel::Create(wxWindow *parent, wxWindowID id, const wxString &title, const wxPoint &pos,
                          const wxSize &size, long style) {
  wxFrame::Create(parent, id, title, pos, size, style, "frame");
  // A window keeps a help text only where the program has a help provider:
  // without one every page's help texts and the month's use ("980MB
  // uploaded") would be dropped. Before the pages, which set them.
  if (!wxHelpProvider::Get()) wxHelpProvider::Set(new wxSimpleHelpProvider);
  SetMenuBar(ZelvoPasswdCreateZelvoMenuBar());
  CreateControls();
  SetIcon(GetIconResource("../img/frame-icon.png"));
  // The notebook and its pages get their sizes before the toolkit first
  // lays them out: left at their default (nearly nothing), the pages would
  // be asked to fit negative sizes.
  Layout();
  // The tray's parent is its hidden top window, which has no place worth
  // centring on: the screen is the reference.
  CentreOnScreen(wxBOTH);
  Refresh();
  return true;
}

// Builds all five pages before setting any value. The pages are children of the notebook, which is
// itself a child of the tab-traversal panel, so the frame destroys them all and nothing here is
// deleted by hand.
void ControlPanel::CreateControls() {
  wxBoxSizer *frameSizer = new wxBoxSizer(wxHORIZONTAL);
  SetSizer(frameSizer);
  wxPanel *panel = new wxPanel(this, ID_PANEL, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL);
  frameSizer->Add(panel, 1, wxEXPAND, 0);
  wxBoxSizer *panelSizer = new wxBoxSizer(wxVERTICAL);
  panel->SetSizer(panelSizer);
  m_notebook = new wxNotebook(panel, ID_NOTEBOOK, wxDefaultPosition, wxDefaultSize, wxFULL_REPAINT_ON_RESIZE);

  CreateOptionsPage();
  // The order of the AddPage calls fixes the page indexes, Options 0 to Advanced 4.
  // OnNotebookPageChanged stores such an index in a file that outlives the window, so a page
  // inserted in the middle makes an already remembered number open a different tab.
  m_notebook->AddPage(m_optionsPanel, _("Options"), false);
  CreateAccountPage();
  m_notebook->AddPage(m_accountPanel, _("Account"), false);
  m_notebook->AddPage(CreateNetworkPage(), _("Network"), false);
  CreateProgressPage();
  m_notebook->AddPage(m_activityPanel, _("Progress"), false);
  CreateSelSyncPage();
  m_notebook->AddPage(m_selSyncPanel, _("Advanced"), false);
  panelSizer->Add(m_notebook, 1, wxEXPAND, 0);

  // Has to wait until every page is in the notebook: it restores the remembered tab, which is
  // checked against the page count, and it touches controls of the Progress and Advanced pages as
  // well as those of the Options page.
  SetOptionsValues();
  SetNetworkValues();
  SetAccountValues();
  // Every page laid out at its own best size before the toolkit first
  // places it: left at their creation sizes, the boxes on a page would be
  // asked to fit their frames into less than nothing. The page's real size
  // follows when the notebook is shown.
  for (size_t i = 0; i < m_notebook->GetPageCount(); i++) {
    wxWindow *page = m_notebook->GetPage(i);
    page->SetSize(page->GetBestSize());
    page->Layout();
  }
}

// Makes a page with an empty vertical sizer and does not add it to the notebook. The caller still
// has to call AddPage, otherwise the panel is a child of the notebook without a tab.
wxPanel *ControlPanel::CreateEmptyPage(wxWindowID id) {
  wxPanel *page = new wxPanel(m_notebook, id, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL);
  page->SetSizer(new wxBoxSizer(wxVERTICAL));
  return page;
}

// Creates the controls with placeholder states only: boxes unticked, an empty folder and a sample
// device name. SetOptionsValues puts in the real values later, so this method needs neither OPT
// nor the facade.
void ControlPanel::CreateOptionsPage() {
  m_optionsPanel = new wxPanel(m_notebook, ID_PANEL_OPTIONS, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL);
  wxBoxSizer *page = new wxBoxSizer(wxVERTICAL);
  m_optionsPanel->SetSizer(page);

  wxStaticBox *folderBox = new wxStaticBox(m_optionsPanel, wxID_ANY, _("Zelvo Folder"));
  wxStaticBoxSizer *folderSizer = new wxStaticBoxSizer(folderBox, wxHORIZONTAL);
  page->Add(folderSizer, 0, wxEXPAND | wxALL, 5);
  // The field and the button are children of the static box, not of the page. The toolkit expects
  // this for controls laid out by a static box sizer, and it keeps the box from being drawn over
  // them.
  m_shareFolder = new wxTextCtrl(folderSizer->GetStaticBox(), ID_SHAREFOLDER_TEXTCTRL, wxEmptyString,
                                 wxDefaultPosition, wxDefaultSize, wxTE_READONLY);
  // A border all round keeps the field and the button off the box's frame.
  folderSizer->Add(m_shareFolder, 1, wxALIGN_CENTER_VERTICAL | wxALL, 5);
  m_shareFolderButton = new wxButton(folderSizer->GetStaticBox(), ID_SHAREFOLDER_BUTTON, _("Change"));
  folderSizer->Add(m_shareFolderButton, 0, wxALIGN_CENTER_VERTICAL | wxTOP | wxBOTTOM | wxRIGHT, 5);

  page->Add(5, 5, 0);

  m_autostart = new wxCheckBox(m_optionsPanel, ID_AUOTSTART_CHECKBOX, _("Run When Computer is Started"));
  m_autostart->SetValue(false);
  if (ShowToolTips()) m_autostart->SetToolTip(_("Run Zelvo when this computer is started."));
  page->Add(m_autostart, 0, wxALL, 5);

  m_showNotifications = new wxCheckBox(m_optionsPanel, ID_SHOWNOTIFICATION_CHECKBOX, _("Show Desktop Notifications"));
  m_showNotifications->SetValue(false);
  if (ShowToolTips()) m_showNotifications->SetToolTip(_("Keeps you informed about changes to your Zelvo folder."));
  page->Add(m_showNotifications, 0, wxALL, 5);

  m_bwMenuIcon = new wxCheckBox(m_optionsPanel, ID_BW_MENUICON_CHECKBOX, _("Use Black and White Menu Icon"));
  m_bwMenuIcon->SetValue(false);
  page->Add(m_bwMenuIcon, 0, wxALL, 5);

  wxBoxSizer *overlayRow = new wxBoxSizer(wxHORIZONTAL);
  page->Add(overlayRow, 0, wxEXPAND, 0);
  m_iconOverlay = new wxCheckBox(m_optionsPanel, ID_ICONOVERLAY_CHECKBOX, _("Show Icon Overlays"));
  m_iconOverlay->SetValue(false);
  m_iconOverlay->SetHelpText(_("Show a status badge on files within your Zelvo folder."));
  if (ShowToolTips()) m_iconOverlay->SetToolTip(_("Show a status badge on files within your Zelvo folder."));
  overlayRow->Add(m_iconOverlay, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);

  m_autoUpgrade = new wxCheckBox(m_optionsPanel, ID_AUTOUPGRADE_CHECKBOX, _("Install Updates Automatically"));
  m_autoUpgrade->SetValue(false);
  m_autoUpgrade->SetHelpText(_("Automatically fetch and install the most up-to-date version of Zelvo"));
  if (ShowToolTips()) {
    m_autoUpgrade->SetToolTip(_("Automatically fetch and install the most up-to-date version of Zelvo"));
  }
  page->Add(m_autoUpgrade, 0, wxALL, 5);

  wxBoxSizer *logsRow = new wxBoxSizer(wxHORIZONTAL);
  page->Add(logsRow, 0, wxEXPAND | wxRIGHT, 5);
  m_sendLogs = new wxCheckBox(m_optionsPanel, ID_SENDLOGS_CHECKBOX, _("Report Errors to Server"));
  m_sendLogs->SetValue(false);
  m_sendLogs->SetHelpText(_("Send errors and debug messages to the server."));
  if (ShowToolTips()) m_sendLogs->SetToolTip(_("Send errors and debug messages to the server."));
  logsRow->Add(m_sendLogs, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
  // The link has no address of its own. A click arrives as a hyperlink event at
  // OnSendErrorHyperlinkClicked, which does not skip it, so the toolkit never goes on to open a
  // browser with the empty address.
  wxHyperlinkCtrl *sendNow = new wxHyperlinkCtrl(m_optionsPanel, ID_SEND_ERROR, _("(send now)"), wxEmptyString,
                                                 wxDefaultPosition, wxDefaultSize, wxHL_DEFAULT_STYLE);
  logsRow->Add(sendNow, 0, wxALIGN_CENTER_VERTICAL | wxTOP | wxBOTTOM, 5);
  logsRow->Add(new wxStaticText(m_optionsPanel, wxID_STATIC, wxEmptyString), 0, wxALIGN_CENTER_VERTICAL, 0);

  // The proportion of 1 makes this spacer take all the spare height, which keeps the device name
  // at the bottom of the page when the window grows. The spacer further up has proportion 0 and
  // stays 5 pixels high.
  page->Add(5, 5, 1);

  m_deviceName = new wxStaticText(m_optionsPanel, wxID_STATIC, _("Device Name (123456)"));
  page->Add(m_deviceName, 0, wxLEFT | wxRIGHT | wxBOTTOM, 5);
}

// Reads a fixed-width record field as UTF-8. strnlen stops at the field's width, so a text that
// fills the whole field without a closing zero byte does not run on into the next field.
static wxString opt_text(const char *field, size_t width) { return gui_text_from_utf8(field, strnlen(field, width)); }

// Joins name and number, so "laptop" with 123456 gives "laptop (123456)". devicename must end with
// a zero byte, as its length is taken with strlen.
wxString controlpanel_device_label(const char *devicename, long long deviceid) {
  wxString label = gui_text_from_utf8(devicename, strlen(devicename));
  label += wxString::Format(_(" (%lld)"), deviceid);
  return label;
}

// The final initialisation of what this window's pages hold so far; no
// control sends an event while it gets its value.
void ControlPanel::SetOptionsValues() {
  SetSelSyncUpgradeState();
  m_notebook->SetExtraStyle(wxWS_EX_VALIDATE_RECURSIVELY);
  RestoreCurrTab();
  // ChangeValue, unlike SetValue on a text control, sends no text event. With OPT null the field
  // keeps the empty text it was created with.
  if (OPT) m_shareFolder->ChangeValue(opt_text(OPT->sharedfolder, sizeof OPT->sharedfolder));

  // The Progress page's model, over the page just built, hidden until the
  // first refresh.
  m_activityList = new ActivityList(m_activityAreaSizer);
  m_activityList->Hide();

  // The timer names this frame as its handler, so each tick reaches OnTimer through the event
  // table. That is why the destructor has to stop and delete it before the frame goes.
  m_timer = new wxTimer(this, wxID_ANY);
  m_timer->Start(CONTROLPANEL_REFRESH_MS, wxTIMER_CONTINUOUS);

  int enabled = 0;
  // The box is ticked only when the query succeeds and reports autostart as enabled. A failed
  // query leaves it unticked, as it was created.
  if (guiutil_is_autostart_enabled(&enabled) == 0 && enabled) m_autostart->SetValue(true);
  if (OPT) {
    m_showNotifications->SetValue(OPT->shownotifications != 0);
    // The label function needs a zero-terminated name, which the fixed-width field does not
    // guarantee. The bounded copy into a std::string supplies the terminator, and the temporary
    // lives until the SetLabel call is done.
    m_deviceName->SetLabel(controlpanel_device_label(
        std::string(OPT->devicename, strnlen(OPT->devicename, sizeof OPT->devicename)).c_str(),
        static_cast<long long>(OPT->deviceid)));
    m_sendLogs->SetValue(OPT->logtoserver != 0);
    m_iconOverlay->SetValue(OPT->showiconoverlay != 0);
    m_autoUpgrade->SetValue(OPT->autoupgrade != 0);
    m_bwMenuIcon->SetValue(OPT->bwmenuicon != 0);
  }
  PopulateSelSyncTree();
  int major = 0, minor = 0;
  guiutil_os_version(&major, &minor, nullptr);
  // Folds the version into one number so that a single comparison does: 10.6 gives 10006 and hides
  // the box, 10.7 gives 10007 and keeps it, 11.0 gives 11000 and keeps it. If the query leaves
  // both numbers at 0, the box is hidden. The form holds as long as the minor number stays below
  // 1000.
  if (major * 1000 + minor < 10007) m_iconOverlay->Hide();
  // Needed after the changes above: the device label may have a new width, and a hidden overlay
  // box should give up its place on the page.
  m_optionsPanel->Layout();

  // The Progress page and the monthly usage as they are now, not a second
  // later.
  RefreshActivity();
}

wxString ControlPanel::CurrTabPath() {
  return wxFileName(wxFileName::GetTempDir(), CONTROLPANEL_CURR_TAB_FILE).GetFullPath();
}

// Only the first two bytes count; anything that is not a page index leaves
// the first page current. A symbolic link in the shared temporary folder is
// not followed.
void ControlPanel::RestoreCurrTab() {
  // O_NONBLOCK matters if a named pipe stands under this name: a plain open for reading would wait
  // for a writer and freeze the GUI thread. A missing file, as on a first run, simply ends the
  // method here.
  int fd = open(CurrTabPath().utf8_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return;
  char buf[3] = {0, 0, 0};
  ssize_t n = read(fd, buf, 2);
  close(fd);
  if (n <= 0) return;
  // The buffer is one byte longer than the read and starts zeroed, so atoi always finds an end.
  // "3" selects Progress, while "-1" and "42" fail the range check. Text without a leading number
  // reads as 0, the first page. ChangeSelection sends no page-changed event, so restoring the tab
  // does not write the file again.
  int page = atoi(buf);
  if (page >= 0 && page < static_cast<int>(m_notebook->GetPageCount())) m_notebook->ChangeSelection(page);
}

// Remembers the tab for the next window. Only selections that send the event get here;
// RestoreCurrTab and JumpToPanel use ChangeSelection, so a jump made by the program does not
// replace the user's choice. O_TRUNC clears the old content first, and mode 0600 keeps a newly
// created file private to the user in the shared temporary folder.
void ControlPanel::OnNotebookPageChanged(wxBookCtrlEvent &event) {
  int fd = open(CurrTabPath().utf8_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  char buf[16];
  int n = snprintf(buf, sizeof buf, "%d", event.GetSelection());
  if (write(fd, buf, n) != n) {
    // A page not remembered is no harm.
  }
  close(fd);
}

// Knows exactly two names. Any other name, or an image that does not load, gives wxNullBitmap, so
// a caller has to check IsOk before relying on the result.
wxBitmap ControlPanel::GetBitmapResource(const wxString &name) {
  if (name == "../img/GRADIENT_XPM.xpm" || name == "../img/text-x-generic.png") {
    wxImage image = gui_image(name);
    if (image.IsOk()) return wxBitmap(image);
  }
  return wxNullBitmap;
}

wxIcon ControlPanel::GetIconResource(const wxString &name) {
  if (name == "../img/frame-icon.png") {
    wxImage image = gui_image(name);
    if (image.IsOk()) {
      wxIcon icon;
      // An icon cannot be built from an image directly, so the image goes through a bitmap.
      icon.CopyFromBitmap(wxBitmap(image));
      return icon;
    }
  }
  return wxNullIcon;
}

bool ControlPanel::ShowToolTips() { return true; }

// Finds a page by pointer identity, which keeps callers independent of the tab order. The result
// is -1 for a null panel, before the notebook exists, and for a panel that is not one of its
// pages.
int ControlPanel::IndexOfPanel(wxPanel *panel) {
  if (!panel || !m_notebook) return -1;
  for (size_t i = 0; i < m_notebook->GetPageCount(); i++) {
    if (m_notebook->GetPage(i) == panel) return static_cast<int>(i);
  }
  return -1;
}

// Returns the index of the page now shown, or -1 with the current tab left as it was.
int ControlPanel::JumpToPanel(wxPanel *panel) {
  int index = IndexOfPanel(panel);
  if (index == -1) return -1;
  m_notebook->ChangeSelection(index);
  return index;
}

// The owner hears of the closing while the window is still whole. Destroy on a frame only
// schedules the deletion, which follows once pending events are handled, so this handler can
// return normally.
void ControlPanel::OnCloseWindow(wxCloseEvent &event) {
  if (m_owner) m_owner->OnControlPanelClosed(event);
  Destroy();
}

void ControlPanel::OnZelvoMenuSelected(wxCommandEvent &event) { ZelvoPasswdMenuSelected(event, this); }

// ---- the Options page ----

void ControlPanel::OnAuotstartCheckboxClick(wxCommandEvent &event) {
  // Autostart is not one of the stored preferences. It is switched through its own facade calls,
  // and SetOptionsValues likewise asks the facade for its state instead of reading OPT, so no
  // update of the global options follows.
  if (event.IsChecked()) {
    guiutil_enable_autostart();
  } else {
    guiutil_disable_autostart();
  }
}

void ControlPanel::OnShowNotificationCheckboxClick(wxCommandEvent &event) {
  // Preferences travel as text, "1" or "0". The value is stored before the global options are
  // updated, and the other preference handlers keep the same order.
  guiutil_set_pref("shownotifications", event.IsChecked() ? "1" : "0");
  guiutil_update_global_options();
}

void ControlPanel::OnBwMenuiconCheckboxClick(wxCommandEvent &event) {
  guiutil_set_pref("bwmenuicon", event.IsChecked() ? "1" : "0");
  guiutil_update_global_options();
}

void ControlPanel::OnIconoverlayCheckboxClick(wxCommandEvent &event) {
  // When the preference cannot be stored, neither the overlay start nor the options update
  // happens. Switching the option on also starts the overlay with the full system version;
  // switching it off only stores the value.
  if (guiutil_set_pref("showiconoverlay", event.IsChecked() ? "1" : "0") != 0) return;
  if (event.IsChecked()) {
    int major = 0, minor = 0, bugfix = 0;
    guiutil_os_version(&major, &minor, &bugfix);
    guiutil_init_overlay(major, minor, bugfix);
  }
  guiutil_update_global_options();
}

void ControlPanel::OnAutoUpgradeClick(wxCommandEvent &event) {
  if (guiutil_set_pref("autoupgrade", event.IsChecked() ? "1" : "0") == 0) guiutil_update_global_options();
}

void ControlPanel::OnSendlogsCheckboxClick(wxCommandEvent &event) {
  // Three preferences change together: the reporting switch, the verbosity (2 or 0) and the
  // showing of paths. The checkbox stands for the whole group, yet SetOptionsValues reads only
  // logtoserver back, so a change to one branch needs its counterpart in the other.
  if (event.IsChecked()) {
    guiutil_set_pref("logtoserver", "1");
    guiutil_set_pref("verbose", "2");
    guiutil_set_pref("watchshowpath", "1");
    wxString message = _(
        "Enabling this option may expose private metadata.\n"
        "Only enable this option when trouble shooting.");
    // The line break is replaced after the translation lookup, because the lookup needs the text
    // exactly as written above. The box then shows one flowing paragraph.
    message.Replace(_("\n"), _(" "));
    wxMessageBox(message, _("Diagonistics Enabled"), wxOK | wxICON_WARNING | wxCENTRE, nullptr);
  } else {
    guiutil_set_pref("logtoserver", "0");
    guiutil_set_pref("verbose", "0");
    guiutil_set_pref("watchshowpath", "0");
  }
  // The message box above is modal, so when reporting is switched on this runs only after the user
  // has dismissed it.
  guiutil_update_global_options();
}

// Null means that the code names no stage, and sendlogprog then treats the call as a progress
// report. The texts are literals, so the caller never frees them.
const char *sendlog_stage_text(int code) {
  switch (code) {
    case DEBUG_STAGE_ZIP_LOGS:
      return "Zipping log files";
    case DEBUG_STAGE_ZIP_CRASHES:
      return "Zipping crash reports";
    case DEBUG_STAGE_DUMP_DB:
      return "Dumping database";
    case DEBUG_STAGE_ZIP_DB:
      return "Zipping database";
    case DEBUG_STAGE_SEND:
      return "Sending error report";
    default:
      return nullptr;
  }
}

// Progress callback of the error report; ctx is the sendlog_progress_t of the click handler. A
// call either announces a stage, as a negative whole number in a, or reports an amount, in total
// and done. The third number is ignored. A result of 1 asks the sender to stop, 0 lets it go on,
// and a null record or dialog counts as going on.
int sendlogprog(void *ctx, double a, double, double total, double done) {
  sendlog_progress_t *p = static_cast<sendlog_progress_t *>(ctx);
  if (!p || !p->dialog) return 0;
  bool skip = false;
  bool go_on = true;
  // The sign and the whole-number test come before the lookup, so a fraction such as -1.5 is not
  // cut to -1 and mistaken for a stage.
  const char *stage = a < 0 && a == static_cast<int>(a) ? sendlog_stage_text(static_cast<int>(a)) : nullptr;
  if (stage) {
    // The text is kept in the record because later amount calls carry none and show this one again
    // beside their percentage.
    snprintf(p->stage, sizeof p->stage, "%s", stage);
    go_on = p->dialog->Pulse(wxString::FromUTF8(p->stage), &skip);
  } else if (total > 0 && total > done) {
    // 512 of 2048 gives 25, and 2047 of 2048 gives 99. The test above leaves out done equal to
    // total: a progress dialog without the auto-hide style that reaches its maximum of 100 waits
    // for the user to close it, which would hold up the sending. It also rules out a division by
    // zero.
    int value = static_cast<int>(done * 100 / total);
    if (value < 0) value = 0;
    go_on = p->dialog->Update(value, wxString::FromUTF8(p->stage), &skip);
  }
  // Once the user pressed Cancel every later call stops, shown or not.
  if (!go_on || skip || p->dialog->WasCancelled()) return 1;
  return 0;
}

// Sends the report while the worker process is stopped and the owner disabled, then restores both
// in the same order whatever the result. The send call runs on the GUI thread, and the dialog
// moves only through sendlogprog. Since the call returns its result directly, the progress record
// can live on this stack frame.
void ControlPanel::OnSendErrorHyperlinkClicked(wxHyperlinkEvent &) {
  sendlog_progress_t progress;
  // Zeroing also makes the stage text empty. An amount reported before the first stage then passes
  // an empty message, which leaves the dialog's current text in place.
  memset(&progress, 0, sizeof progress);
  // The maximum of 100 matches the percentages sendlogprog passes, and wxPD_CAN_ABORT supplies the
  // Cancel button whose state it checks.
  progress.dialog = new wxProgressDialog(_("Sending Error Logs"), _("Gathering information"), 100, nullptr,
                                         wxPD_CAN_ABORT);
  progress.dialog->Pulse(wxEmptyString);
  // False when there is no owner, so the restart below needs no null test of its own. A worker
  // that was not running before is not started afterwards.
  bool wasRunning = m_owner && m_owner->IsWorkerProcessRunning();
  if (wasRunning) m_owner->KillWorkerProcess(false);
  if (m_owner) m_owner->Enable(false);
  int rv = guiutil_send_debug_info(sendlogprog, &progress, REPORT_NAME, 1);
  if (wasRunning) m_owner->SpawnWorkerProcess();
  if (m_owner) m_owner->Enable(true);
  // Gone now, not at the next idle time: the window it disabled while it
  // ran (the active one) may be closed by then, and it would enable that
  // window again on its way out.
  delete progress.dialog;
  progress.dialog = nullptr;
  // Result 2 has its own message, which points the user to the report file on the Desktop; any
  // other non-zero result gets the plain failure text. Success shows nothing.
  if (rv == 2) {
    wxMessageBox(_("Could not automatically send the error report.\n"
                   "Please email us the 'zelvo-report' file from your Desktop instead."),
                 _("Send Error"), wxOK | wxICON_ERROR | wxCENTRE, this);
  } else if (rv != 0) {
    wxMessageBox(_("Could not send the error report."), _("Send Error"), wxOK | wxICON_ERROR | wxCENTRE, this);
  }
}
