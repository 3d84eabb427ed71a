// The control panel's Network page: speed and monthly limits, the cache's
// life and purge, the proxy (through the proxy settings dialog) and the
// third-party certificate setting. Every change is stored at once; the page
// has no apply step.
#include <wx/button.h>
#include <wx/choice.h>
#include <wx/combobox.h>
#include <wx/intl.h>
#include <wx/log.h>
#include <wx/progdlg.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>

#include <algorithm>
#include <cstring>

#include "facade/guiutil.h"
#include "gui/open.h"
#include "panel/cfgdb.h"
#include "panel/controlpanel.h"
#include "wizard/proxysettings.h"

// The width of the four speed and limit boxes.
#define NETWORK_BOX_WIDTH 100
// The cache folder's path as the facade hands it out.
#define NETWORK_CACHEDIR_MAX 1024
// The page is tall for the window: its rows keep their borders small.
#define NETWORK_ROW_BORDER 3

// Makes one editable speed or limit box of the Bandwidth grid: at least
// 100 pixels wide, and wide enough to show its longest entry whole beside
// the drop-down button.
static wxComboBox *network_box(wxWindow *parent, wxWindowID id, const wxArrayString &entries) {
  wxComboBox *box = new wxComboBox(parent, id, wxEmptyString, wxDefaultPosition, wxSize(NETWORK_BOX_WIDTH, -1),
                                   entries, wxCB_DROPDOWN | wxTE_PROCESS_ENTER);
  int widest = 0;
  for (const wxString &e : entries) widest = std::max(widest, box->GetTextExtent(e + "MM").GetWidth());
  int button = box->GetBestSize().GetHeight();
  box->SetMinSize(wxSize(std::max(NETWORK_BOX_WIDTH, widest + button), -1));
  return box;
}

// One control of a row, centred in the row's height.
static void network_add(wxSizer *row, wxWindow *control) {
  row->Add(control, 0, wxALIGN_CENTER_VERTICAL | wxALL, NETWORK_ROW_BORDER);
}

wxPanel *ControlPanel::CreateNetworkPage() {
  wxPanel *page = new wxPanel(m_notebook, ID_PANEL_NETWORK, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL);
  wxBoxSizer *pageSizer = new wxBoxSizer(wxVERTICAL);
  page->SetSizer(pageSizer);

  // Bandwidth: a label, a box and (for the monthly rows) this month's use.
  wxStaticBoxSizer *bandwidth = new wxStaticBoxSizer(new wxStaticBox(page, wxID_ANY, _("Bandwidth")), wxVERTICAL);
  pageSizer->Add(bandwidth, 0, wxEXPAND | wxALL, 5);
  wxWindow *bw = bandwidth->GetStaticBox();
  wxFlexGridSizer *grid = new wxFlexGridSizer(0, 3, 0, 0);
  bandwidth->Add(grid, 0, wxEXPAND, 0);

  wxArrayString speeds;
  // The blank after "1 MB/s" is part of the entry: chosen, the box keeps it.
  for (const char *s : {"Automatic", "50 KB/s", "100 KB/s", "1 MB/s ", "2 MB/s", "5 MB/s"}) {
    speeds.Add(wxGetTranslation(s));
  }
  wxArrayString limits;
  for (const char *s : {"100 MB", "1 GB", "2 GB", "5 GB", "10 GB", "Unlimited"}) limits.Add(wxGetTranslation(s));

  network_add(grid, new wxStaticText(bw, wxID_STATIC, _("Upload Speed")));
  m_uploadSpeed = network_box(bw, ID_UPLOAD_SPEED_COMBOBOX, speeds);
  network_add(grid, m_uploadSpeed);
  grid->Add(5, 5, 0);

  network_add(grid, new wxStaticText(bw, wxID_STATIC, _("Download Speed")));
  m_downloadSpeed = network_box(bw, ID_DOWNLOAD_SPEED_COMBOBOX, speeds);
  network_add(grid, m_downloadSpeed);
  grid->Add(5, 5, 0);

  network_add(grid, new wxStaticText(bw, wxID_STATIC, _("Monthly Upload")));
  m_uploadLimit = network_box(bw, ID_UPLOAD_LIMIT_COMBOBOX, limits);
  network_add(grid, m_uploadLimit);
  wxBoxSizer *upUsed = new wxBoxSizer(wxHORIZONTAL);
  grid->Add(upUsed, 0, wxALIGN_CENTER_VERTICAL, 0);
  upUsed->Add(new wxStaticText(bw, wxID_STATIC, _("Used: ")), 0, wxALIGN_CENTER_VERTICAL, 0);
  m_uploadLimitLabel = new wxStaticText(bw, wxID_STATIC, _("?"));
  upUsed->Add(m_uploadLimitLabel, 0, wxALIGN_CENTER_VERTICAL, 0);

  network_add(grid, new wxStaticText(bw, wxID_STATIC, _("Monthly Download")));
  m_downloadLimit = network_box(bw, ID_DOWNLOAD_LIMIT_COMBOBOX, limits);
  network_add(grid, m_downloadLimit);
  wxBoxSizer *downUsed = new wxBoxSizer(wxHORIZONTAL);
  grid->Add(downUsed, 0, wxALIGN_CENTER_VERTICAL, 0);
  downUsed->Add(new wxStaticText(bw, wxID_STATIC, _("Used: ")), 0, wxALIGN_CENTER_VERTICAL, 0);
  m_downloadLimitLabel = new wxStaticText(bw, wxID_STATIC, _("?"));
  downUsed->Add(m_downloadLimitLabel, 0, wxALIGN_CENTER_VERTICAL, 0);

  // Disk Cache.
  wxStaticBoxSizer *cache = new wxStaticBoxSizer(new wxStaticBox(page, wxID_ANY, _("Disk Cache")), wxHORIZONTAL);
  pageSizer->Add(cache, 0, wxEXPAND | wxALL, 5);
  wxWindow *cb = cache->GetStaticBox();
  network_add(cache, new wxStaticText(cb, wxID_STATIC, _("Keep cached files for")));
  wxArrayString days;
  for (const char *s : {"2", "3", "7", "15", "30"}) days.Add(wxGetTranslation(s));
  m_cacheLife = new wxChoice(cb, ID_CACHELIFE_CHOICE, wxDefaultPosition, wxDefaultSize, days);
  network_add(cache, m_cacheLife);
  network_add(cache, new wxStaticText(cb, wxID_STATIC, _("days")));
  cache->Add(5, 5, 1);
  network_add(cache, new wxButton(cb, ID_CLEAR_CACHE_BTN, _("Clear Now")));

  // Proxies.
  wxStaticBoxSizer *proxies = new wxStaticBoxSizer(new wxStaticBox(page, wxID_ANY, _("Proxies")), wxHORIZONTAL);
  pageSizer->Add(proxies, 0, wxEXPAND | wxALL, 5);
  wxWindow *pb = proxies->GetStaticBox();
  network_add(proxies, new wxStaticText(pb, wxID_STATIC, _("Configure network proxy")));
  proxies->Add(5, 5, 1);
  network_add(proxies, new wxButton(pb, ID_PROXY_CONFIGURE_BUTTON, _("Configure...")));

  // SSL Certificates.
  wxStaticBoxSizer *ssl = new wxStaticBoxSizer(new wxStaticBox(page, wxID_ANY, _("SSL Certificates")), wxHORIZONTAL);
  pageSizer->Add(ssl, 0, wxEXPAND | wxALL, 5);
  m_allowBadSsl =
      new wxCheckBox(ssl->GetStaticBox(), ID_ALLOW_BAD_SSL_CHECKBOX, _("Allow third-party SSL certificates"));
  m_allowBadSsl->SetValue(false);
  wxString help = _(
      "Enabling this may help Zelvo work behind corporate firewalls or antivirus software that monitors SSL "
      "traffic.");
  m_allowBadSsl->SetHelpText(help);
  if (ShowToolTips()) m_allowBadSsl->SetToolTip(help);
  network_add(ssl, m_allowBadSsl);
  return page;
}

int controlpanel_cachelife_index(const wxArrayString &choices, int days) {
  wxString want = wxString::Format("%d", days);
  for (size_t i = 0; i < choices.size(); i++) {
    if (choices[i].IsSameAs(want, false)) return static_cast<int>(i);
  }
  return wxNOT_FOUND;
}

void ControlPanel::SelectCacheLife() {
  m_cacheLife->SetSelection(controlpanel_cachelife_index(m_cacheLife->GetStrings(), guiutil_get_cachelife()));
}

// The page's part of the window's final initialisation: the right
// double-click on "Clear Now", the four boxes from a fresh settings record,
// the certificate box and the cache life. No control sends an event here.
void ControlPanel::SetNetworkValues() {
  // Mouse events stay with the window they happen in: the button itself
  // carries the binding, the control panel handles it.
  if (wxWindow *clear = FindWindow(ID_CLEAR_CACHE_BTN)) {
    clear->Bind(wxEVT_RIGHT_DCLICK, &ControlPanel::OnClearCacheBtnRightDClick, this);
  }
  {
    CfgDB cfg;
    m_uploadSpeed->ChangeValue(cfg.GetUploadSpeed());
    m_uploadLimit->ChangeValue(cfg.GetUploadLimit());
    m_downloadSpeed->ChangeValue(cfg.GetDownloadSpeed());
    m_downloadLimit->ChangeValue(cfg.GetDownloadLimit());
  }
  m_allowBadSsl->SetValue(guiutil_get_ignore_ssl_check() != 0);
  SelectCacheLife();
  // Larger fonts or a roomier theme than the window's size allows for: the
  // window grows until every page shows whole.
  wxSize need = GetSizer()->GetMinSize();
  wxSize have = GetClientSize();
  if (need.x > have.x || need.y > have.y) SetClientSize(std::max(need.x, have.x), std::max(need.y, have.y));
}

// The monthly use against a changed limit shows at once: the refresh the
// timer runs every second, run now.
void ControlPanel::RefreshAfterNetworkChange() {
  if (!m_timer) return;
  wxTimerEvent tick(*m_timer);
  OnTimer(tick);
}

// ---- speed and monthly-limit boxes ----
// An entry chosen from the list stays as listed; typed text and Return is
// replaced by the stored value's text. Text that is no amount stores 0
// ("Automatic", "Unlimited"); nothing is ever shown.

void ControlPanel::OnUploadSpeedComboboxSelected(wxCommandEvent &event) {
  CfgDB().SetUploadSpeed(event.GetString());
  RefreshAfterNetworkChange();
}

void ControlPanel::OnUploadSpeedComboboxEnter(wxCommandEvent &event) {
  m_uploadSpeed->ChangeValue(CfgDB().SetUploadSpeed(event.GetString()));
  RefreshAfterNetworkChange();
}

void ControlPanel::OnDownloadSpeedComboboxSelected(wxCommandEvent &event) {
  CfgDB().SetDownloadSpeed(event.GetString());
  RefreshAfterNetworkChange();
}

void ControlPanel::OnDownloadSpeedComboboxEnter(wxCommandEvent &event) {
  m_downloadSpeed->ChangeValue(CfgDB().SetDownloadSpeed(event.GetString()));
  RefreshAfterNetworkChange();
}

void ControlPanel::OnUploadLimitComboboxSelected(wxCommandEvent &event) {
  CfgDB().SetUploadLimit(event.GetString());
  RefreshAfterNetworkChange();
}

void ControlPanel::OnUploadLimitComboboxEnter(wxCommandEvent &event) {
  m_uploadLimit->ChangeValue(CfgDB().SetUploadLimit(event.GetString()));
  RefreshAfterNetworkChange();
}

void ControlPanel::OnDownloadLimitComboboxSelected(wxCommandEvent &event) {
  CfgDB().SetDownloadLimit(event.GetString());
  RefreshAfterNetworkChange();
}

void ControlPanel::OnDownloadLimitComboboxEnter(wxCommandEvent &event) {
  m_downloadLimit->ChangeValue(CfgDB().SetDownloadLimit(event.GetString()));
  RefreshAfterNetworkChange();
}

// ---- the cache ----

// The list offers only lives the engine takes; a failure is the engine's to
// log.
void ControlPanel::OnCachelifeChoiceSelected(wxCommandEvent &event) {
  guiutil_set_cachelife(event.GetString().utf8_str());
}

int clearcache_cb(void *ctx, double, double files, double, double trimmed) {
  clearcache_progress_t *p = static_cast<clearcache_progress_t *>(ctx);
  if (!p || !p->dialog) return 0;
  // One count across both phases: the trimming goes on from the files
  // deleted.
  wxString message;
  if (trimmed != 0) {
    p->count = static_cast<long long>(static_cast<double>(p->count) + trimmed);
    message = wxString::Format(_("Trimming: %lld"), p->count);
  } else {
    p->count = static_cast<long long>(static_cast<double>(p->count) + files);
    message = wxString::Format(_("Deleted: %lld"), p->count);
  }
  // Each pulse lets the dialog take a press of Cancel.
  if (!p->dialog->Pulse(message) || p->dialog->WasCancelled()) return 1;
  return 0;
}

// The whole purge runs here, on the GUI thread, with the worker stopped
// (when it ran) so that nothing uses the cache meanwhile. A failed or
// cancelled purge shows nothing; the worker comes back either way.
void ControlPanel::OnClearCacheBtnClick(wxCommandEvent &) {
  clearcache_progress_t progress;
  memset(&progress, 0, sizeof progress);
  {
    wxLogNull quiet;
    progress.dialog = new wxProgressDialog(_("Purging Cache"), _("Deleted: 0"), 100, nullptr, wxPD_CAN_ABORT);
    bool wasRunning = m_owner && m_owner->IsWorkerProcessRunning();
    if (wasRunning) m_owner->KillWorkerProcess(false);
    guiutil_purge_cache(clearcache_cb, &progress);
    if (wasRunning) m_owner->SpawnWorkerProcess();
    // Gone now, not at the next idle time (see the debug report).
    delete progress.dialog;
    progress.dialog = nullptr;
  }
}

// The cache folder in the file manager; the click goes no further.
void ControlPanel::OnClearCacheBtnRightDClick(wxMouseEvent &) {
  char path[NETWORK_CACHEDIR_MAX];
  if (guiutil_cachedir_path(path, sizeof path) != 0) return;
  if (!platform_open(path)) wxLogError("could not open the cache folder");
}

// ---- the proxy ----

// The proxy dialog's successful test reaches the certificate box of the
// control panel it was opened on.
static bool controlpanel_allow_bad_ssl(wxWindow *parent, bool allow) {
  ControlPanel *panel = dynamic_cast<ControlPanel *>(parent);
  if (!panel) return false;
  panel->SetAllowBadSslCheckBox(allow);
  return true;
}

// Window-modal on the control panel. The toolkit shows a window-modal
// dialog modally here, so this returns when the dialog ends; the dialog is
// destroyed then, whether Close or the close box ended it.
void ControlPanel::OnProxyConfigureButtonClick(wxCommandEvent &) {
  PROXYSETTINGS_HOST.panel_allow_bad_ssl = controlpanel_allow_bad_ssl;
  // The tray icon restarts the worker after a save; another owner has none.
  OrvaneTaskBarIcon *icon = m_owner ? m_owner->TaskBarIcon() : nullptr;
  ProxySettings *dialog = new ProxySettings(this, icon, ProxySettings::ID_PROXYSETTINGS, _("Proxy Settings"),
                                            wxDefaultPosition, wxDefaultSize,
                                            wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxTAB_TRAVERSAL);
  dialog->Bind(wxEVT_WINDOW_MODAL_DIALOG_CLOSED, [dialog](wxWindowModalDialogEvent &) { dialog->Destroy(); });
  dialog->ShowWindowModal();
}

// ---- the certificate setting ----

// Ticked, the system's certificate store is trusted beside the shipped
// bundle; certificates are verified either way.
void ControlPanel::OnAllowBadSslCheckboxClick(wxCommandEvent &event) {
  guiutil_set_ignore_ssl_check(event.IsChecked() ? "1" : "0");
  event.Skip();
}

void ControlPanel::SetAllowBadSslCheckBox(bool allow) {
  // SetValue sends no event: the box's handler does not run.
  m_allowBadSsl->SetValue(allow);
  guiutil_set_ignore_ssl_check(allow ? "1" : "0");
}
