#include "wizard/setup.h"

#include <apr_pools.h>
#include <wx/app.h>
#include <wx/datetime.h>
#include <wx/filename.h>
#include <wx/font.h>
#include <wx/intl.h>
#include <wx/log.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/statline.h>
#include <wx/utils.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/log.h"
#include "common/images.h"
#include "facade/guiutil.h"
#include "facade/guiutil_taskbar.h"
#include "wizard/orvaneapi.h"

const id_name_pair MAP_setup[] = {
    {"ID_SETUP", ID_SETUP},
    {"ID_WZPAGE_ACCTEXISTS", ID_WZPAGE_ACCTEXISTS},
    {"ID_PANEL1", ID_PANEL1},
    {"ID_HYPERLINKCTRL", ID_HYPERLINKCTRL},
    {"ID_REUSE_ACCT_CHECKBOX", ID_REUSE_ACCT_CHECKBOX},
    {"ID_WZPAGE_WELCOME", ID_WZPAGE_WELCOME},
    {"ID_SIGNUP_RADIOBUTTON", ID_SIGNUP_RADIOBUTTON},
    {"ID_ATTACH_RADIOBUTTON", ID_ATTACH_RADIOBUTTON},
    {"ID_RADIOBUTTON", ID_RADIOBUTTON},
    {"ID_RESTORE_CHOICE", ID_RESTORE_CHOICE},
    {"ID_WZPAGE_PERINFO", ID_WZPAGE_PERINFO},
    {"ID_TOS_AGREE_CHECKBOX", ID_TOS_AGREE_CHECKBOX},
    {"ID_TOS_HYPERLINKCTRL", ID_TOS_HYPERLINKCTRL},
    {"ID_WZPAGE_ACCTINFO", ID_WZPAGE_ACCTINFO},
    {"ID_SIGNUP_EMAIL_TEXTCTRL", ID_SIGNUP_EMAIL_TEXTCTRL},
    {"ID_SIGNUP_PASSWD1_TEXTCTRL", ID_SIGNUP_PASSWD1_TEXTCTRL},
    {"ID_SIGNUP_PASSWD2_TEXTCTRL", ID_SIGNUP_PASSWD2_TEXTCTRL},
    {"ID_WZPAGE_LOGIN", ID_WZPAGE_LOGIN},
    {"ID_ATTACH_EMAIL_TEXTCTRL", ID_ATTACH_EMAIL_TEXTCTRL},
    {"ID_ATTACH_PASSWD_TEXTCTRL", ID_ATTACH_PASSWD_TEXTCTRL},
    {"ID_WZPAGE_COMPINFO", ID_WZPAGE_COMPINFO},
    {"ID_SYNC_FOLDER_TEXTCTRL", ID_SYNC_FOLDER_TEXTCTRL},
    {"ID_CHOOSE_FOLDER_BUTTON", ID_CHOOSE_FOLDER_BUTTON},
    {"ID_DEVICE_NAME_TEXTCTRL", ID_DEVICE_NAME_TEXTCTRL},
    {"ID_WZPAGE_COMPLETED", ID_WZPAGE_COMPLETED},
    {"ID_AUTOUPDATE_CHECKBOX", ID_AUTOUPDATE_CHECKBOX},
    {"ID_SEND_LOGS_CHECKBOX", ID_SEND_LOGS_CHECKBOX},
    {nullptr, TESTHOOK_TABLE_END},
};

wxString Setup::EMAIL;
wxString Setup::PASSWD1;
wxString Setup::PASSWD2;
wxString Setup::FNAME;
wxString Setup::LNAME;
wxString Setup::CNAME;
wxString Setup::SHAREDIR;
wxString Setup::COMPDESC = wxGetHostName();
wxString Setup::RESTORE_ACCT_NAME;
int Setup::ACCTEXISTS = 0;
bool Setup::ACCEPTTOS = false;

// The layout rules every page shares.
#define SETUP_BORDER 5
#define SETUP_WRAP 350
#define SETUP_HEADING_POINTS 18
// The prefill's fixed values.
#define SETUP_PREFILL_DOMAIN "@example.test"
#define SETUP_PREFILL_PASSWD "Prefill-42"
#define SETUP_PREFILL_FOLDER "ZelvoPrefill"
// The latest time a backup's name may stand for (the end of the year 9999):
// larger numbers are no dates the toolkit can format.
#define SETUP_BACKUP_TIME_MAX 253402300799LL

// ---- shared layout --------------------------------------------------------

static wxFont setup_heading_font(int points, wxFontWeight weight) {
  return wxFont(points, wxFONTFAMILY_SWISS, wxFONTSTYLE_NORMAL, weight, false, wxT("Tahoma"));
}

// The page's outer horizontal box and the stretching column inside it.
static wxBoxSizer *setup_page_column(wxWizardPage *page) {
  wxBoxSizer *outer = new wxBoxSizer(wxHORIZONTAL);
  page->SetSizer(outer);
  wxBoxSizer *column = new wxBoxSizer(wxVERTICAL);
  outer->Add(column, 1, wxGROW | wxALL, SETUP_BORDER);
  return column;
}

static void setup_heading(wxWindow *parent, wxSizer *s, const wxString &text) {
  wxStaticText *t = new wxStaticText(parent, wxID_STATIC, text);
  t->SetFont(setup_heading_font(SETUP_HEADING_POINTS, wxFONTWEIGHT_NORMAL));
  s->Add(t, 0, wxALIGN_LEFT | wxALL, SETUP_BORDER);
}

static void setup_space(wxSizer *s) { s->Add(5, 5, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, SETUP_BORDER); }

static void setup_text(wxWindow *parent, wxSizer *s, const wxString &text, int wrap = SETUP_WRAP) {
  wxStaticText *t = new wxStaticText(parent, wxID_STATIC, text);
  t->Wrap(wrap);
  s->Add(t, 0, wxGROW | wxALL, SETUP_BORDER);
}

static void setup_line(wxWindow *parent, wxSizer *s) {
  s->Add(new wxStaticLine(parent, wxID_STATIC, wxDefaultPosition, wxDefaultSize, wxLI_HORIZONTAL), 0,
         wxGROW | wxALL, SETUP_BORDER);
}

// An embedded image as a bitmap of the screen's depth; a null bitmap when
// there is no such image. A transparent XPM colour becomes alpha.
static wxBitmap setup_bitmap(const wxString &name) {
  wxImage img = gui_image(name);
  if (!img.IsOk()) return wxNullBitmap;
  if (img.HasMask() && !img.HasAlpha()) img.InitAlpha();
  return wxBitmap(img, -1, 1.0);
}

// ---- the wizard state's test prefill --------------------------------------

bool setup_prefill(bool debug, const wxString &logdir) {
  if (!debug || logdir.empty()) return false;
  if (!wxFileName::FileExists(wxFileName(logdir, SETUP_PREFILL_NAME).GetFullPath())) return false;
  unsigned long low = static_cast<unsigned long>(time(nullptr)) & 0xffffffUL;
  Setup::EMAIL = wxString::Format("%lx", low) + SETUP_PREFILL_DOMAIN;
  Setup::PASSWD1 = SETUP_PREFILL_PASSWD;
  Setup::PASSWD2 = SETUP_PREFILL_PASSWD;
  Setup::FNAME = "Test";
  Setup::LNAME = "User";
  Setup::CNAME = "Test Co";
  Setup::SHAREDIR = wxFileName(wxGetHomeDir(), SETUP_PREFILL_FOLDER).GetFullPath();
  Setup::ACCEPTTOS = true;
  return true;
}

// Whether the program was started with the test switch, as the tray program
// reads it (the exact argument "--debug=1").
static bool setup_debug_switch() {
  if (!wxTheApp) return false;
  for (int i = 1; i < wxTheApp->argc; i++) {
    if (wxTheApp->argv[i] == "--debug=1") return true;
  }
  return false;
}

static wxString setup_logdir() {
  wxString out;
  apr_pool_t *mp = nullptr;
  const char *dir = nullptr;
  if (apr_pool_create(&mp, nullptr) != APR_SUCCESS) return out;
  if (guiutil_taskbar_logdir(&dir, mp) == 0 && dir) out = wxString::FromUTF8(dir);
  apr_pool_destroy(mp);
  return out;
}

// ---- Setup ----------------------------------------------------------------

wxIMPLEMENT_DYNAMIC_CLASS(Setup, wxWizard);

wxBEGIN_EVENT_TABLE(Setup, wxWizard)
  EVT_BUTTON(wxID_BACKWARD, Setup::OnWizBackBtn)
  EVT_WIZARD_PAGE_SHOWN(wxID_ANY, Setup::OnPageShown)
wxEND_EVENT_TABLE()

Setup::Setup() { Init(); }

Setup::Setup(const wxString &account, wxWindow *parent, wxWindowID id, const wxPoint &pos) {
  RESTORE_ACCT_NAME = account;
  Init();
  Create(parent, id, pos);
}

Setup::~Setup() {}

void Setup::Init() {
  m_acctexists = nullptr;
  m_welcome = nullptr;
  m_perinfo = nullptr;
  m_acctinfo = nullptr;
  m_login = nullptr;
  m_compinfo = nullptr;
  m_completed = nullptr;
}

bool Setup::Create(wxWindow *parent, wxWindowID id, const wxPoint &pos) {
  SetExtraStyle(wxWS_EX_BLOCK_EVENTS);
  wxBitmap side = GetBitmapResource(wxT(SETUP_SIDE_IMAGE));
  wxWizard::Create(parent, id, _("Zelvo Setup"), side, pos,
                   wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxRESIZE_BORDER);
  CreateControls();
  return true;
}

void Setup::CreateControls() {
  if (setup_debug_switch()) setup_prefill(true, setup_logdir());

  m_acctexists = new AcctExistsWizardPage(this);
  GetPageAreaSizer()->Add(m_acctexists);
  m_welcome = new WelcomeWizardPage(this);
  GetPageAreaSizer()->Add(m_welcome);
  m_perinfo = new PersonalInfoWizardPage(this);
  GetPageAreaSizer()->Add(m_perinfo);
  m_acctinfo = new AcctInfoWizardPage(this);
  GetPageAreaSizer()->Add(m_acctinfo);
  m_login = new LoginWizardPage(this);
  GetPageAreaSizer()->Add(m_login);
  m_compinfo = new CompInfoWizardPage(this);
  GetPageAreaSizer()->Add(m_compinfo);
  m_completed = new CompletedWizardPage(this);
  GetPageAreaSizer()->Add(m_completed);

  m_acctexists->SetId(ID_WZPAGE_ACCTEXISTS);
  m_welcome->SetId(ID_WZPAGE_WELCOME);
  m_welcome->ChangeModeToSignup();
  m_perinfo->SetId(ID_WZPAGE_PERINFO);
  m_acctinfo->SetId(ID_WZPAGE_ACCTINFO);
  m_login->SetId(ID_WZPAGE_LOGIN);
  m_compinfo->SetId(ID_WZPAGE_COMPINFO);
  m_completed->SetId(ID_WZPAGE_COMPLETED);
}

void Setup::OnWizBackBtn(wxCommandEvent &) {
  wxWizardPage *current = GetCurrentPage();
  if (!current) {
    wxLogError("No current page!");
    return;
  }
  wxWizardPage *prev = current->GetPrev();
  if (!prev) {
    wxLogError("No previous page!");
    return;
  }
  ShowPage(prev, false);
}

void Setup::OnPageShown(wxWizardEvent &event) {
  // This toolkit's wizard leaves Back as it was: a page without a previous
  // page would offer a Back that can only fail.
  wxWindow *back = FindWindow(wxID_BACKWARD);
  wxWizardPage *page = GetCurrentPage();
  if (back && page) back->Enable(page->GetPrev() != nullptr);
  event.Skip();
}

wxBitmap Setup::GetBitmapResource(const wxString &name) {
  if (name == wxT(SETUP_SIDE_IMAGE)) return setup_bitmap(name);
  return wxNullBitmap;
}

wxIcon Setup::GetIconResource(const wxString &) { return wxNullIcon; }

bool Setup::ShowToolTips() { return true; }

bool Setup::Run() {
  for (wxWindow *w : GetChildren()) {
    if (wxWizardPage *page = wxDynamicCast(w, wxWizardPage)) return RunWizard(page);
  }
  return false;
}

// ---- OrvaneWizardPage -----------------------------------------------------

wxIMPLEMENT_ABSTRACT_CLASS(OrvaneWizardPage, wxWizardPage);

bool OrvaneWizardPage::IsOK() { return Validate() && TransferDataFromWindow(); }

void OrvaneWizardPage::OnPageChanging(wxWizardEvent &event) {
  if (event.GetDirection() && !IsOK()) event.Veto();
}

WelcomeWizardPage *OrvaneWizardPage::Welcome(int line) const {
  Setup *wizard = wxDynamicCast(GetParent(), Setup);
  if (!wizard) {
    wxLogError("%s(%d): cast %s to %s failed", __FILE__, line, "GetParent()", "Setup");
    return nullptr;
  }
  return wizard->GetWelcomePage();
}

bool OrvaneWizardPage::InSignupStream() const {
  WelcomeWizardPage *w = Welcome(__LINE__);
  return w && w->IsSignupSelected();
}

bool OrvaneWizardPage::InAttachStream() const {
  WelcomeWizardPage *w = Welcome(__LINE__);
  return w && w->IsAttachSelected();
}

bool OrvaneWizardPage::InRestoreStream() const {
  WelcomeWizardPage *w = Welcome(__LINE__);
  return w && w->IsRestoreSelected();
}

void OrvaneWizardPage::SwitchToAttachStream() {
  if (WelcomeWizardPage *w = Welcome(__LINE__)) w->ChangeModeToAttach();
}

void OrvaneWizardPage::SwitchToSignupStream() {
  if (WelcomeWizardPage *w = Welcome(__LINE__)) w->ChangeModeToSignup();
}

wxWizardPage *OrvaneWizardPage::GetSibling(int id) const {
  if (id == 0) return nullptr;
  wxWindow *parent = GetParent();
  wxWindow *found = parent ? parent->FindWindow(id) : nullptr;
  wxWizardPage *page = wxDynamicCast(found, wxWizardPage);
  if (!page) {
    // A control with the id is no page either: the toolkit would show it
    // as one.
    wxLogError("FindWindowById %d failed", id);
    return nullptr;
  }
  return page;
}

int OrvaneWizardPage::GetNextId() const {
  switch (GetId()) {
    case ID_WZPAGE_WELCOME:
      if (InAttachStream()) return ID_WZPAGE_LOGIN;
      if (InRestoreStream()) return ID_WZPAGE_COMPLETED;
      return ID_WZPAGE_PERINFO;
    case ID_WZPAGE_PERINFO:
      return ID_WZPAGE_ACCTINFO;
    case ID_WZPAGE_ACCTINFO:
      return ID_WZPAGE_COMPINFO;
    case ID_WZPAGE_LOGIN:
      return ID_WZPAGE_COMPINFO;
    case ID_WZPAGE_COMPINFO:
      return ID_WZPAGE_COMPLETED;
    default:
      return 0;
  }
}

int OrvaneWizardPage::GetPrevId() const {
  switch (GetId()) {
    case ID_WZPAGE_WELCOME:
      return Setup::ACCTEXISTS == 1 ? ID_WZPAGE_ACCTEXISTS : 0;
    case ID_WZPAGE_PERINFO:
      return ID_WZPAGE_WELCOME;
    case ID_WZPAGE_ACCTINFO:
      return ID_WZPAGE_PERINFO;
    case ID_WZPAGE_LOGIN:
      return ID_WZPAGE_WELCOME;
    case ID_WZPAGE_COMPINFO:
      return InAttachStream() ? ID_WZPAGE_LOGIN : ID_WZPAGE_ACCTINFO;
    default:
      return 0;
  }
}

// ---- the account-exists page ----------------------------------------------

wxIMPLEMENT_DYNAMIC_CLASS(AcctExistsWizardPage, OrvaneWizardPage);

wxBEGIN_EVENT_TABLE(AcctExistsWizardPage, OrvaneWizardPage)
  EVT_WIZARD_PAGE_CHANGING(wxID_ANY, AcctExistsWizardPage::OnWzpageAcctexistsPageChanging)
wxEND_EVENT_TABLE()

AcctExistsWizardPage::AcctExistsWizardPage() { Init(); }

AcctExistsWizardPage::AcctExistsWizardPage(wxWizard *parent) {
  Init();
  Create(parent);
}

AcctExistsWizardPage::~AcctExistsWizardPage() {}

void AcctExistsWizardPage::Init() {
  m_acctlabel = nullptr;
  m_warnpanel = nullptr;
  m_link = nullptr;
  m_reuse = nullptr;
}

bool AcctExistsWizardPage::Create(wxWizard *parent) {
  wxWizardPage::Create(parent, wxNullBitmap);
  CreateControls();
  if (GetSizer()) GetSizer()->Fit(this);
  return true;
}

void AcctExistsWizardPage::CreateControls() {
  wxBoxSizer *col = setup_page_column(this);
  setup_heading(this, col, _("Use Existing Account:"));
  setup_space(col);
  setup_space(col);

  wxBoxSizer *row = new wxBoxSizer(wxHORIZONTAL);
  col->Add(row, 0, wxGROW | wxALL, SETUP_BORDER);
  row->Add(new wxStaticText(this, wxID_STATIC, _("Account:")), 0, wxALIGN_CENTER_VERTICAL | wxALL, SETUP_BORDER);
  m_acctlabel = new wxStaticText(this, wxID_STATIC, _("Static text"));
  row->Add(m_acctlabel, 0, wxALIGN_CENTER_VERTICAL | wxALL, SETUP_BORDER);
  row->Add(5, 5, 1, wxALIGN_CENTER_VERTICAL | wxALL, SETUP_BORDER);

  setup_line(this, col);
  setup_space(col);
  setup_text(this, col,
             _("We've detected an existing Zelvo account installed on this computer. Select reuse to  continue "
               "using the account, or click next to create a new account."));

  m_warnpanel = new wxPanel(this, ID_PANEL1, wxDefaultPosition, wxDefaultSize, wxSUNKEN_BORDER | wxTAB_TRAVERSAL);
  col->Add(m_warnpanel, 0, wxGROW | wxALL, SETUP_BORDER);
  wxBoxSizer *warnrow = new wxBoxSizer(wxHORIZONTAL);
  m_warnpanel->SetSizer(warnrow);
  warnrow->Add(new wxStaticBitmap(m_warnpanel, wxID_STATIC, GetBitmapResource(wxT(SETUP_WARNING_IMAGE)),
                                  wxDefaultPosition, wxSize(32, 32), 0),
               0, wxALIGN_CENTER_VERTICAL | wxALL, SETUP_BORDER);
  wxBoxSizer *warncol = new wxBoxSizer(wxVERTICAL);
  warnrow->Add(warncol, 1, wxGROW | wxALL, SETUP_BORDER);
  wxStaticText *warn = new wxStaticText(m_warnpanel, wxID_STATIC, _("Please verify that this is your Zelvo folder."));
  warn->SetForegroundColour(wxColour(255, 0, 0));
  warncol->Add(warn, 0, wxALIGN_LEFT | wxALL, SETUP_BORDER);
  m_link = new wxHyperlinkCtrl(m_warnpanel, ID_HYPERLINKCTRL, _("Zelvo folder"), wxEmptyString, wxDefaultPosition,
                               wxDefaultSize, wxHL_DEFAULT_STYLE);
  warncol->Add(m_link, 0, wxALIGN_LEFT | wxALL, SETUP_BORDER);

  setup_space(col);
  m_reuse = new wxCheckBox(this, ID_REUSE_ACCT_CHECKBOX, _("Reuse this account"));
  m_reuse->SetValue(true);
  col->Add(m_reuse, 0, wxALIGN_LEFT | wxALL, SETUP_BORDER);

  // Whether the newest backup names the folder the earlier installation
  // used (the check may rewrite the backup's folder with the database's).
  // When the check itself fails there is no folder to show: the page reads
  // as for a consistent folder.
  const char *path = nullptr;
  int consistent = 1;
  if (guiutil_check_consistency(&path, &consistent) != 0) {
    wxLogError("consistency check of the earlier installation's folder failed");
    consistent = 1;
    path = nullptr;
  } else {
    LOG("sync folder of the earlier installation: '%s'", path ? path : "");
  }
  if (consistent) {
    m_reuse->SetValue(true);
    m_warnpanel->Hide();
  } else {
    m_reuse->SetValue(false);
    wxString folder = wxString::FromUTF8(path ? path : "");
    m_link->SetURL(folder);
    m_link->SetLabel(folder);
  }

  if (!Setup::RESTORE_ACCT_NAME.empty()) {
    m_acctlabel->SetLabel(Setup::RESTORE_ACCT_NAME);
    Setup::ACCTEXISTS = 1;
  }
  Layout();
}

wxWizardPage *AcctExistsWizardPage::GetPrev() const { return nullptr; }

wxWizardPage *AcctExistsWizardPage::GetNext() const {
  return GetSibling(m_reuse && m_reuse->GetValue() ? ID_WZPAGE_COMPLETED : ID_WZPAGE_WELCOME);
}

void AcctExistsWizardPage::OnWzpageAcctexistsPageChanging(wxWizardEvent &event) {
  if (!m_reuse->GetValue()) return;
  if (OrvaneAPI::Restore(wxEmptyString, this)) {
    guiutil_set_pref("isready", "1");
    guiutil_update_global_options();
    return;
  }
  wxLogError("Could not recover this account");
  // The tray program's log target writes to the log alone: the user is told
  // here.
  wxMessageDialog box(this, _("Could not recover this account"), _("Error"), wxOK | wxICON_ERROR | wxCENTRE);
  box.ShowModal();
  event.Veto();
}

wxBitmap AcctExistsWizardPage::GetBitmapResource(const wxString &name) {
  if (name == wxT(SETUP_WARNING_IMAGE)) return setup_bitmap(name);
  return wxNullBitmap;
}

wxIcon AcctExistsWizardPage::GetIconResource(const wxString &) { return wxNullIcon; }

bool AcctExistsWizardPage::ShowToolTips() { return true; }

// ---- the welcome page -----------------------------------------------------

wxString setup_backup_label(const wxString &stashdir) {
  wxString name = wxFileName(stashdir, wxPATH_UNIX).GetName();
  long long secs = 0;
  for (wxString::const_iterator c = name.begin(); c != name.end() && *c >= '0' && *c <= '9'; ++c) {
    secs = secs * 10 + (*c - '0');
    if (secs > SETUP_BACKUP_TIME_MAX) {
      secs = SETUP_BACKUP_TIME_MAX;
      break;
    }
  }
  wxDateTime when(static_cast<time_t>(secs));
  // The month by its English name whatever the session's language (no
  // catalogue translates the rest of the program either).
  wxString format = _("%b %d, %Y (%H:%M)");
  format.Replace("%b", wxDateTime::GetEnglishMonthName(when.GetMonth(), wxDateTime::Name_Abbr));
  return when.Format(format);
}

wxIMPLEMENT_DYNAMIC_CLASS(WelcomeWizardPage, OrvaneWizardPage);

wxBEGIN_EVENT_TABLE(WelcomeWizardPage, OrvaneWizardPage)
  EVT_WIZARD_PAGE_CHANGING(wxID_ANY, WelcomeWizardPage::OnWzpageWelcomePageChanging)
  EVT_CHOICE(ID_RESTORE_CHOICE, WelcomeWizardPage::OnRestoreChoiceSelected)
wxEND_EVENT_TABLE()

WelcomeWizardPage::WelcomeWizardPage() { Init(); }

WelcomeWizardPage::WelcomeWizardPage(wxWizard *parent) {
  Init();
  Create(parent);
}

WelcomeWizardPage::~WelcomeWizardPage() {}

void WelcomeWizardPage::Init() {
  m_signup = nullptr;
  m_attach = nullptr;
  m_restore = nullptr;
  m_restorechoice = nullptr;
}

bool WelcomeWizardPage::Create(wxWizard *parent) {
  wxWizardPage::Create(parent, wxNullBitmap);
  CreateControls();
  if (GetSizer()) GetSizer()->Fit(this);
  return true;
}

void WelcomeWizardPage::CreateControls() {
  wxBoxSizer *col = setup_page_column(this);
  setup_heading(this, col, _("Welcome to Zelvo!"));
  setup_space(col);
  setup_text(this, col,
             _("Create a new account, or use an existing account if you've already signed up and want to place "
               "your Zelvo folder on this computer."));
  setup_space(col);
  setup_line(this, col);
  setup_space(col);

  m_signup = new wxRadioButton(this, ID_SIGNUP_RADIOBUTTON, _("Create a new Zelvo account."), wxDefaultPosition,
                               wxDefaultSize, wxRB_GROUP);
  m_signup->SetValue(false);
  col->Add(m_signup, 0, wxALIGN_LEFT | wxALL, SETUP_BORDER);
  setup_space(col);
  m_attach = new wxRadioButton(this, ID_ATTACH_RADIOBUTTON, _("Use an existing Zelvo account on this computer."));
  m_attach->SetValue(false);
  col->Add(m_attach, 0, wxALIGN_LEFT | wxALL, SETUP_BORDER);

  wxBoxSizer *row = new wxBoxSizer(wxHORIZONTAL);
  col->Add(row, 0, wxGROW | wxALL, SETUP_BORDER);
  m_restore = new wxRadioButton(this, ID_RADIOBUTTON, _("Restore from"));
  m_restore->SetValue(false);
  m_restore->Show(false);
  row->Add(m_restore, 0, wxALIGN_CENTER_VERTICAL | wxALL, SETUP_BORDER);
  m_restorechoice = new wxChoice(this, ID_RESTORE_CHOICE);
  m_restorechoice->Show(false);
  row->Add(m_restorechoice, 0, wxALIGN_CENTER_VERTICAL | wxALL, SETUP_BORDER);
  row->Add(5, 5, 3, wxALIGN_CENTER_VERTICAL | wxALL, SETUP_BORDER);

  ChangeModeToAttach();

  // The backups of earlier installations, newest first as the engine
  // lists them.
  char **dirs = nullptr;
  if (guiutil_stashed_backup_dirs(&dirs) != 0) {
    m_restore->Show(false);
    m_restorechoice->Show(false);
  } else {
    for (char **d = dirs; d && *d; d++) {
      wxString dir = wxString::FromUTF8(*d);
      m_backups.Add(dir);
      m_restorechoice->Append(setup_backup_label(dir));
      free(*d);
    }
    free(dirs);
    if (m_restorechoice->GetCount() > 0) m_restorechoice->SetSelection(0);
  }
}

wxWizardPage *WelcomeWizardPage::GetPrev() const { return GetSibling(GetPrevId()); }
wxWizardPage *WelcomeWizardPage::GetNext() const { return GetSibling(GetNextId()); }

bool WelcomeWizardPage::IsSignupSelected() const { return m_signup && m_signup->GetValue(); }
bool WelcomeWizardPage::IsAttachSelected() const { return m_attach && m_attach->GetValue(); }
bool WelcomeWizardPage::IsRestoreSelected() const { return m_restore && m_restore->GetValue(); }

void WelcomeWizardPage::SetMode(bool signup, bool attach, bool restore) {
  m_signup->SetValue(signup);
  m_attach->SetValue(attach);
  m_restore->SetValue(restore);
}

void WelcomeWizardPage::ChangeModeToSignup() { SetMode(true, false, false); }
void WelcomeWizardPage::ChangeModeToAttach() { SetMode(false, true, false); }
void WelcomeWizardPage::ChangeModeToRestore() { SetMode(false, false, true); }

void WelcomeWizardPage::OnWzpageWelcomePageChanging(wxWizardEvent &event) {
  if (OrvaneAPI::CanProvision()) return;
  wxMessageDialog box(this,
                      wxString(_("This computer already has Zelvo installed on it.")) + "\n" +
                          _("Do you want to overwrite this installation?"),
                      _("Error"), wxYES_NO);
  if (box.ShowModal() == wxID_YES) {
    OrvaneAPI::DetachDevice();
    return;
  }
  event.Veto();
}

void WelcomeWizardPage::OnRestoreChoiceSelected(wxCommandEvent &) { ChangeModeToRestore(); }

wxBitmap WelcomeWizardPage::GetBitmapResource(const wxString &) { return wxNullBitmap; }
wxIcon WelcomeWizardPage::GetIconResource(const wxString &) { return wxNullIcon; }
bool WelcomeWizardPage::ShowToolTips() { return true; }

// ---- the pages of the middle of the streams -------------------------------

#define SETUP_DEFINE_PAGE(cls)                                                      \
  wxIMPLEMENT_DYNAMIC_CLASS(cls, OrvaneWizardPage);                                 \
  cls::cls() { Init(); }                                                            \
  cls::cls(wxWizard *parent) {                                                      \
    Init();                                                                         \
    Create(parent);                                                                 \
  }                                                                                 \
  cls::~cls() {}                                                                    \
  void cls::Init() {}                                                               \
  bool cls::Create(wxWizard *parent) {                                              \
    wxWizardPage::Create(parent, wxNullBitmap);                                     \
    CreateControls();                                                               \
    if (GetSizer()) GetSizer()->Fit(this);                                          \
    return true;                                                                    \
  }                                                                                 \
  wxWizardPage *cls::GetPrev() const { return GetSibling(GetPrevId()); }            \
  wxWizardPage *cls::GetNext() const { return GetSibling(GetNextId()); }            \
  wxBitmap cls::GetBitmapResource(const wxString &) { return wxNullBitmap; }        \
  wxIcon cls::GetIconResource(const wxString &) { return wxNullIcon; }              \
  bool cls::ShowToolTips() { return true; }

SETUP_DEFINE_PAGE(PersonalInfoWizardPage)
SETUP_DEFINE_PAGE(AcctInfoWizardPage)
SETUP_DEFINE_PAGE(LoginWizardPage)
SETUP_DEFINE_PAGE(CompInfoWizardPage)
SETUP_DEFINE_PAGE(PasswdBackupWizardPage)

void PersonalInfoWizardPage::CreateControls() {}
void AcctInfoWizardPage::CreateControls() {}
void LoginWizardPage::CreateControls() {}
void CompInfoWizardPage::CreateControls() {}

void PasswdBackupWizardPage::CreateControls() {
  wxBoxSizer *col = setup_page_column(this);
  wxStaticText *title = new wxStaticText(this, wxID_STATIC, _("Password Security"));
  title->SetFont(setup_heading_font(10, wxFONTWEIGHT_BOLD));
  col->Add(title, 0, wxALIGN_LEFT | wxALL, SETUP_BORDER);
  setup_text(this, col,
             _("Without your password you will not be able to decrypt your data. To help with password recovery, "
               "optionally select one or more of these options."),
             400);
  col->Add(new wxBoxSizer(wxHORIZONTAL), 0, wxGROW | wxALL, SETUP_BORDER);
  setup_space(col);
  col->Add(new wxStaticText(this, wxID_STATIC, _("You can perform this step later on too.")), 0,
           wxALIGN_LEFT | wxALL, SETUP_BORDER);
}

// ---- the completion page --------------------------------------------------

wxIMPLEMENT_DYNAMIC_CLASS(CompletedWizardPage, OrvaneWizardPage);

wxBEGIN_EVENT_TABLE(CompletedWizardPage, OrvaneWizardPage)
  EVT_WIZARD_PAGE_CHANGED(wxID_ANY, CompletedWizardPage::OnWzpageCompletedPageChanged)
  EVT_WIZARD_PAGE_CHANGING(wxID_ANY, CompletedWizardPage::OnWzpageCompletedPageChanging)
wxEND_EVENT_TABLE()

CompletedWizardPage::CompletedWizardPage() { Init(); }

CompletedWizardPage::CompletedWizardPage(wxWizard *parent) {
  Init();
  Create(parent);
}

CompletedWizardPage::~CompletedWizardPage() {}

void CompletedWizardPage::Init() {
  m_autoupdate = nullptr;
  m_sendlogs = nullptr;
}

bool CompletedWizardPage::Create(wxWizard *parent) {
  wxWizardPage::Create(parent, wxNullBitmap);
  CreateControls();
  if (GetSizer()) GetSizer()->Fit(this);
  return true;
}

void CompletedWizardPage::CreateControls() {
  wxBoxSizer *col = setup_page_column(this);
  setup_heading(this, col, _("Installation Complete!"));
  setup_space(col);
  setup_text(this, col,
             wxString(_("Click finish to exit the installer.")) + "\n\n" +
                 _("If you're new to Zelvo expect an email shortly, which will include instructions and tips on how "
                   "to get started."));
  col->Add(5, 5, 2, wxALIGN_CENTER_HORIZONTAL | wxALL, SETUP_BORDER);
  setup_line(this, col);
  setup_space(col);
  m_autoupdate = new wxCheckBox(this, ID_AUTOUPDATE_CHECKBOX, _("Install updates automatically"));
  m_autoupdate->SetValue(true);
  col->Add(m_autoupdate, 0, wxALIGN_LEFT | wxALL, SETUP_BORDER);
  m_sendlogs = new wxCheckBox(this, ID_SEND_LOGS_CHECKBOX, _("Send error and debug messages to Zelvo"));
  m_sendlogs->SetValue(true);
  col->Add(m_sendlogs, 0, wxALIGN_LEFT | wxALL, SETUP_BORDER);
}

wxWizardPage *CompletedWizardPage::GetPrev() const { return nullptr; }
wxWizardPage *CompletedWizardPage::GetNext() const { return nullptr; }

void CompletedWizardPage::OnWzpageCompletedPageChanged(wxWizardEvent &) {
  // The wizard's own button first: another window's Cancel is not ours to
  // disable.
  wxWindow *cancel = GetParent() ? GetParent()->FindWindow(wxID_CANCEL) : nullptr;
  for (wxWindow *top : wxTopLevelWindows) {
    if (cancel) break;
    if ((cancel = top->FindWindow(wxID_CANCEL)) != nullptr) break;
  }
  if (cancel) cancel->Disable();
  guiutil_update_global_options();
}

void CompletedWizardPage::OnWzpageCompletedPageChanging(wxWizardEvent &) {
  if (m_sendlogs->GetValue()) {
    guiutil_set_pref("logtoserver", "1");
    guiutil_set_pref("verbose", "2");
  } else {
    guiutil_set_pref("logtoserver", "0");
  }
  guiutil_set_pref("autoupgrade", m_autoupdate->GetValue() ? "1" : "0");
  guiutil_update_global_options();
}

wxBitmap CompletedWizardPage::GetBitmapResource(const wxString &) { return wxNullBitmap; }
wxIcon CompletedWizardPage::GetIconResource(const wxString &) { return wxNullIcon; }
bool CompletedWizardPage::ShowToolTips() { return true; }
