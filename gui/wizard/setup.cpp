#include "wizard/setup.h"

#include <apr_pools.h>
#include <wx/app.h>
#include <wx/button.h>
#include <wx/datetime.h>
#include <wx/filename.h>
#include <wx/font.h>
#include <wx/intl.h>
#include <wx/log.h>
#include <wx/msgdlg.h>
#include <wx/regex.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/statline.h>
#include <wx/utils.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/log.h"
#include "common/images.h"
#include "facade/guiutil.h"
#include "facade/guiutil_taskbar.h"
#include "gui/open.h"
#include "wizard/choosefolder.h"
#include "wizard/orvaneapi.h"
#include "wizard/strength.h"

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

// A page's large heading. The toolkit applies a font through the label's
// style, which it updates only when it next draws, so the label's best size
// is still that of the default font here, and the sizer would cut the
// heading off at the bottom. The text's own extent in the heading font is
// its least size.
static void setup_heading(wxWindow *parent, wxSizer *s, const wxString &text) {
  wxStaticText *t = new wxStaticText(parent, wxID_STATIC, text);
  t->SetFont(setup_heading_font(SETUP_HEADING_POINTS, wxFONTWEIGHT_NORMAL));
  wxSize least = t->GetTextExtent(text);
  least.IncTo(t->GetBestSize());
  t->SetMinSize(least);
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
    if (wxWizardPage *page = dynamic_cast<wxWizardPage *>(w)) return RunWizard(page);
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
  Setup *wizard = dynamic_cast<Setup *>(GetParent());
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
  wxWizardPage *page = dynamic_cast<wxWizardPage *>(found);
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

// Restores the backup (the newest for an empty name) and marks the
// configuration ready; when that fails the user is told (the tray program's
// log target writes to the log alone) and the page stays.
static void setup_restore_or_stay(wxWindow *page, const wxString &backup, wxWizardEvent &event) {
  if (OrvaneAPI::Restore(backup, page)) {
    guiutil_set_pref("isready", "1");
    guiutil_update_global_options();
    return;
  }
  wxLogError("Could not recover this account");
  wxMessageDialog box(page, _("Could not recover this account"), _("Error"), wxOK | wxICON_ERROR | wxCENTRE);
  box.ShowModal();
  event.Veto();
}

wxWizardPage *AcctExistsWizardPage::GetNext() const {
  return GetSibling(m_reuse && m_reuse->GetValue() ? ID_WZPAGE_COMPLETED : ID_WZPAGE_WELCOME);
}

void AcctExistsWizardPage::OnWzpageAcctexistsPageChanging(wxWizardEvent &event) {
  if (!m_reuse->GetValue()) return;
  setup_restore_or_stay(this, wxEmptyString, event);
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
  if (!OrvaneAPI::CanProvision()) {
    wxMessageDialog box(this,
                        wxString(_("This computer already has Zelvo installed on it.")) + "\n" +
                            _("Do you want to overwrite this installation?"),
                        _("Error"), wxYES_NO);
    if (box.ShowModal() != wxID_YES) {
      event.Veto();
      return;
    }
    OrvaneAPI::DetachDevice();
  }
  if (event.GetDirection() && IsRestoreSelected()) RestoreChosenBackup(event);
}

// The restore stream leads to the completion page, which takes the account
// and the device as in place: the backup chosen in the list is restored
// first, as reusing the earlier account does. Without a backup (an empty
// list) or when the restore fails the page stays.
void WelcomeWizardPage::RestoreChosenBackup(wxWizardEvent &event) {
  int chosen = m_restorechoice ? m_restorechoice->GetSelection() : wxNOT_FOUND;
  if (chosen == wxNOT_FOUND || static_cast<size_t>(chosen) >= m_backups.size()) {
    wxLogError("no backup chosen to restore from");
    wxMessageDialog box(this, _("There is no backup of an earlier installation to restore from."), _("Error"),
                        wxOK | wxICON_ERROR | wxCENTRE);
    box.ShowModal();
    event.Veto();
    return;
  }
  setup_restore_or_stay(this, m_backups[chosen], event);
}

void WelcomeWizardPage::OnRestoreChoiceSelected(wxCommandEvent &) { ChangeModeToRestore(); }

wxBitmap WelcomeWizardPage::GetBitmapResource(const wxString &) { return wxNullBitmap; }
wxIcon WelcomeWizardPage::GetIconResource(const wxString &) { return wxNullIcon; }
bool WelcomeWizardPage::ShowToolTips() { return true; }

// ---- checks shared by the account and login pages ---------------------------

bool setup_email_valid(const wxString &email) {
  // Compiled once; no sub-matches are reported, only whether it matched.
  static wxRegEx pattern(wxT(SETUP_EMAIL_PATTERN), wxRE_ADVANCED | wxRE_NOSUB);
  if (!pattern.IsValid()) {
    wxLogError("the address pattern does not compile");
    return false;
  }
  // The expression's "$" also matches before a final line end, which no
  // address holds: the whole value must match.
  if (email.EndsWith("\n")) return false;
  return pattern.Matches(email);
}

wxString setup_strip_bom(const wxString &value) {
  // The toolkit's strings hold one code point a character: a mark in front
  // is the first character.
  if (!value.empty() && value[0] == wxUniChar(0xFEFF)) return value.Mid(1);
  return value;
}

wxString setup_terms_url(const char *websiteurl) {
  wxString host = wxString::FromUTF8(websiteurl ? websiteurl : "");
  int scheme = host.Find("://");
  if (scheme != wxNOT_FOUND) host = host.Mid(scheme + 3);
  host = host.BeforeFirst('/').BeforeFirst('?').BeforeFirst('#');
  if (host.empty()) return wxString();
  return "https://" + host + "/terms";
}

// An error box over the page: the user must act on it.
static void setup_error(wxWindow *parent, const wxString &message, const wxString &caption) {
  wxMessageDialog box(parent, message, caption, wxOK | wxICON_ERROR | wxCENTRE);
  box.ShowModal();
}

// A page's controls start from the wizard state without text events.
static wxTextCtrl *setup_field(wxWindow *parent, wxWindowID id, long style = 0) {
  return new wxTextCtrl(parent, id, wxEmptyString, wxDefaultPosition, wxDefaultSize, style);
}

// The pages' common two-step construction and neighbours.
#define SETUP_DEFINE_PAGE(cls)                                                      \
  cls::cls() { Init(); }                                                            \
  cls::cls(wxWizard *parent) {                                                      \
    Init();                                                                         \
    Create(parent);                                                                 \
  }                                                                                 \
  cls::~cls() {}                                                                    \
  wxWizardPage *cls::GetPrev() const { return GetSibling(GetPrevId()); }            \
  wxWizardPage *cls::GetNext() const { return GetSibling(GetNextId()); }            \
  wxIcon cls::GetIconResource(const wxString &) { return wxNullIcon; }              \
  bool cls::ShowToolTips() { return true; }
#define SETUP_DEFINE_CREATE(cls)                                                    \
  bool cls::Create(wxWizard *parent) {                                              \
    wxWizardPage::Create(parent, wxNullBitmap);                                     \
    CreateControls();                                                               \
    if (GetSizer()) GetSizer()->Fit(this);                                          \
    return true;                                                                    \
  }

// ---- the terms page ------------------------------------------------------------

wxIMPLEMENT_DYNAMIC_CLASS(PersonalInfoWizardPage, OrvaneWizardPage);

wxBEGIN_EVENT_TABLE(PersonalInfoWizardPage, OrvaneWizardPage)
  EVT_WIZARD_PAGE_CHANGING(wxID_ANY, PersonalInfoWizardPage::OnWzpagePerinfoPageChanging)
  EVT_HYPERLINK(ID_TOS_HYPERLINKCTRL, PersonalInfoWizardPage::OnTosHyperlinkClicked)
wxEND_EVENT_TABLE()

SETUP_DEFINE_PAGE(PersonalInfoWizardPage)
SETUP_DEFINE_CREATE(PersonalInfoWizardPage)

void PersonalInfoWizardPage::Init() {
  m_agree = nullptr;
  m_tos = nullptr;
}

void PersonalInfoWizardPage::CreateControls() {
  wxBoxSizer *col = setup_page_column(this);
  setup_heading(this, col, _("Terms of Service"));
  setup_space(col);
  setup_text(this, col,
             wxString(_("Zelvo's unique, zero-knowledged storage platform guarantees your privacy by encrypting and "
                        "decrypting your data locally (on your computer or device).")) +
                 "\n\n" + _("We can't access your data, your privacy guaranteed."));
  col->Add(5, 5, 1, wxALIGN_CENTER_HORIZONTAL | wxALL, SETUP_BORDER);
  setup_line(this, col);

  wxBoxSizer *row = new wxBoxSizer(wxHORIZONTAL);
  col->Add(row, 0, wxALIGN_LEFT | wxALL, SETUP_BORDER);
  m_agree = new wxCheckBox(this, ID_TOS_AGREE_CHECKBOX, _("I agree to the Zelvo "));
  m_agree->SetValue(false);
  row->Add(m_agree, 0, wxALIGN_CENTER_VERTICAL | wxALL, SETUP_BORDER);
  // The link names the page over https: opened without a scheme it would
  // be fetched in the clear.
  m_tos = new wxHyperlinkCtrl(this, ID_TOS_HYPERLINKCTRL, _("Terms Of Service"),
                              setup_terms_url(OPT ? OPT->websiteurl : nullptr), wxDefaultPosition, wxDefaultSize,
                              wxHL_DEFAULT_STYLE);
  row->Add(m_tos, 0, wxALIGN_CENTER_VERTICAL | wxALL, SETUP_BORDER);

  if (Setup::ACCEPTTOS) m_agree->SetValue(true);
}

void PersonalInfoWizardPage::OnWzpagePerinfoPageChanging(wxWizardEvent &event) {
  if (!event.GetDirection()) return;
  if (!m_agree->GetValue()) {
    setup_error(this, _("Please agree to the Zelvo Terms of Service."), _("Agree to TOS"));
    event.Veto();
  }
  OnPageChanging(event);
}

void PersonalInfoWizardPage::OnTosHyperlinkClicked(wxHyperlinkEvent &event) {
  // Through the desktop's handler like every other page the program opens
  // (not skipped: the toolkit's own opening would come second).
  wxString url = event.GetURL();
  if (url.empty() || !platform_open(url.utf8_str())) wxLogError("cannot open the terms of service page '%s'", url);
}

wxBitmap PersonalInfoWizardPage::GetBitmapResource(const wxString &) { return wxNullBitmap; }

// ---- the account page ------------------------------------------------------------

wxIMPLEMENT_DYNAMIC_CLASS(AcctInfoWizardPage, OrvaneWizardPage);

wxBEGIN_EVENT_TABLE(AcctInfoWizardPage, OrvaneWizardPage)
  EVT_WIZARD_PAGE_CHANGING(wxID_ANY, AcctInfoWizardPage::OnWzpageAcctinfoPageChanging)
  EVT_TEXT(ID_SIGNUP_PASSWD1_TEXTCTRL, AcctInfoWizardPage::OnSignupPasswd1TextctrlTextUpdated)
wxEND_EVENT_TABLE()

SETUP_DEFINE_PAGE(AcctInfoWizardPage)
SETUP_DEFINE_CREATE(AcctInfoWizardPage)

void AcctInfoWizardPage::Init() {
  m_email = nullptr;
  m_passwd1 = nullptr;
  m_strengthText = nullptr;
  m_strengthBar = nullptr;
  m_passwd2 = nullptr;
}

void AcctInfoWizardPage::CreateControls() {
  wxBoxSizer *col = setup_page_column(this);
  setup_heading(this, col, _("Account Information"));
  setup_space(col);
  setup_text(this, col, _("Your email address will be used to uniquely identify your Zelvo account."));
  col->Add(new wxStaticText(this, wxID_STATIC, _("Email:")), 0, wxALIGN_LEFT | wxALL, SETUP_BORDER);
  m_email = setup_field(this, ID_SIGNUP_EMAIL_TEXTCTRL);
  col->Add(m_email, 0, wxGROW | wxALL, SETUP_BORDER);

  // Two columns: the fields one above the other in the first, which
  // stretches, the strength meter beside the password field in the second;
  // each label on its own row above its field. A field keeps its own height
  // in a row the meter makes taller.
  auto widthwise = [](wxWindow *field) {
    wxBoxSizer *row = new wxBoxSizer(wxHORIZONTAL);
    row->Add(field, 1, wxALIGN_CENTER_VERTICAL | wxALL, SETUP_BORDER);
    return row;
  };
  wxFlexGridSizer *grid = new wxFlexGridSizer(0, 2, 0, 0);
  grid->AddGrowableCol(0);
  col->Add(grid, 0, wxGROW | wxALL, SETUP_BORDER);
  grid->Add(new wxStaticText(this, wxID_STATIC, _("Password:")), 0, wxALIGN_LEFT | wxALIGN_BOTTOM | wxALL,
            SETUP_BORDER);
  grid->Add(5, 5, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, SETUP_BORDER);
  m_passwd1 = setup_field(this, ID_SIGNUP_PASSWD1_TEXTCTRL, wxTE_PASSWORD);
  grid->Add(widthwise(m_passwd1), 0, wxGROW, 0);
  wxBoxSizer *meter = new wxBoxSizer(wxVERTICAL);
  grid->Add(meter, 0, wxALIGN_CENTER_VERTICAL | wxALL, 0);
  m_strengthText = new wxStaticText(this, wxID_STATIC, _("Static text"));
  meter->Add(m_strengthText, 0, wxALIGN_LEFT | wxLEFT | wxRIGHT | wxTOP, SETUP_BORDER);
  m_strengthBar = new wxStaticBitmap(this, wxID_STATIC, GetBitmapResource(wxT(PASSWD_GRADIENT_RESOURCE)),
                                     wxDefaultPosition, wxSize(STRENGTH_BAR_WIDTH, 6), 0);
  meter->Add(m_strengthBar, 0, wxALIGN_LEFT | wxALL, SETUP_BORDER);
  grid->Add(new wxStaticText(this, wxID_STATIC, _("Confirm Password:")), 0, wxALIGN_LEFT | wxALIGN_BOTTOM | wxALL,
            SETUP_BORDER);
  grid->Add(5, 5, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, SETUP_BORDER);
  m_passwd2 = setup_field(this, ID_SIGNUP_PASSWD2_TEXTCTRL, wxTE_PASSWORD);
  grid->Add(widthwise(m_passwd2), 0, wxGROW, 0);
  grid->Add(5, 5, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, SETUP_BORDER);

  AdjustPasswdStrength();
  // The saved entries, without text events: a prefilled password keeps the
  // empty password's rating until it is edited.
  m_email->ChangeValue(Setup::EMAIL);
  m_passwd1->ChangeValue(Setup::PASSWD1);
  m_passwd2->ChangeValue(Setup::PASSWD2);
}

void AcctInfoWizardPage::AdjustPasswdStrength() {
  if (!m_passwd1 || !m_strengthText || !m_strengthBar) return;
  // The wizard draws an empty or over-long password as one red column.
  ShowPasswdStrength(m_passwd1->GetValue(), m_strengthText, m_strengthBar, true);
}

void AcctInfoWizardPage::OnSignupPasswd1TextctrlTextUpdated(wxCommandEvent &) { AdjustPasswdStrength(); }

void AcctInfoWizardPage::OnWzpageAcctinfoPageChanging(wxWizardEvent &event) {
  if (!event.GetDirection()) return;
  // Written before any check: a refused attempt keeps what was typed.
  Setup::EMAIL = setup_strip_bom(m_email->GetValue().Strip(wxString::both));
  Setup::PASSWD1 = setup_strip_bom(m_passwd1->GetValue());
  Setup::PASSWD2 = setup_strip_bom(m_passwd2->GetValue());
  const wxString &email = Setup::EMAIL, &p1 = Setup::PASSWD1, &p2 = Setup::PASSWD2;

  if (email.empty()) {
    setup_error(this, _("Email cannot be empty."), _("Email Error"));
    event.Veto();
    return;
  }
  if (!setup_email_valid(email)) {
    setup_error(this, _("Email address is not valid."), _("Email Error"));
    event.Veto();
    return;
  }
  // The service first: an address that has an account leads elsewhere
  // whatever the passwords are.
  bool exists = false;
  wxString error;
  if (!OrvaneAPI::EmailExists(email, exists, error, this)) {
    setup_error(this, error, _("Error"));
    event.Veto();
    return;
  }
  if (exists) {
    event.Veto();
    wxWizardPage *login = GetSibling(ID_WZPAGE_LOGIN);
    wxMessageDialog box(this,
                        _("An account with this email already exists. Would you like to attach to that account "
                          "instead?"),
                        _("Error"), wxYES_NO);
    if (box.ShowModal() != wxID_YES || !login) return;
    Setup *wizard = dynamic_cast<Setup *>(GetParent());
    if (!wizard) {
      wxLogError("%s(%d): cast %s to %s failed", __FILE__, __LINE__, "GetParent()", "Setup");
      return;
    }
    SwitchToAttachStream();
    // Backward: this page lets it pass at once, and Back on the login page
    // then leads to the welcome page.
    wizard->ShowPage(login, false);
    return;
  }
  struct {
    bool failed;
    wxString message, caption;
  } checks[] = {
      {p1.empty(), _("Password cannot be empty."), _("Password Error")},
      {p2.empty(), _("Please confirm your password by retyping it."), _("Password Error")},
      {p1.length() < static_cast<size_t>(PASSWD_MIN_LENGTH), _("Password should be at least 8 characters long."), _("Password Error")},
      {p1.length() > static_cast<size_t>(PASSWD_MAX_LENGTH),
       wxString::Format(_("Password cannot be longer than %d characters."), PASSWD_MAX_LENGTH),
       _("Password is too long")},
      {p1 != p2, _("New password and repeated password do not match."), _("Password Error")},
  };
  for (auto &c : checks) {
    if (!c.failed) continue;
    setup_error(this, c.message, c.caption);
    event.Veto();
    return;
  }
}

wxBitmap AcctInfoWizardPage::GetBitmapResource(const wxString &name) {
  if (name == wxT(PASSWD_GRADIENT_RESOURCE)) return setup_bitmap(name);
  return wxNullBitmap;
}

// ---- the login page -------------------------------------------------------------

wxIMPLEMENT_DYNAMIC_CLASS(LoginWizardPage, OrvaneWizardPage);

wxBEGIN_EVENT_TABLE(LoginWizardPage, OrvaneWizardPage)
  EVT_WIZARD_PAGE_CHANGING(wxID_ANY, LoginWizardPage::OnWzpageLoginPageChanging)
wxEND_EVENT_TABLE()

SETUP_DEFINE_PAGE(LoginWizardPage)
SETUP_DEFINE_CREATE(LoginWizardPage)

void LoginWizardPage::Init() {
  m_email = nullptr;
  m_passwd = nullptr;
}

void LoginWizardPage::CreateControls() {
  wxBoxSizer *col = setup_page_column(this);
  setup_heading(this, col, _("Login to Zelvo"));
  setup_space(col);
  setup_text(this, col, _("Please enter the email (username) and password of your Zelvo account."));

  wxFlexGridSizer *grid = new wxFlexGridSizer(0, 2, 0, 0);
  grid->AddGrowableCol(0);
  col->Add(grid, 0, wxGROW | wxALL, SETUP_BORDER);
  grid->Add(new wxStaticText(this, wxID_STATIC, _("Email:")), 0, wxALIGN_LEFT | wxALIGN_BOTTOM | wxALL,
            SETUP_BORDER);
  grid->Add(5, 5, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, SETUP_BORDER);
  m_email = setup_field(this, ID_ATTACH_EMAIL_TEXTCTRL);
  grid->Add(m_email, 0, wxGROW | wxALL, SETUP_BORDER);
  grid->Add(80, 5, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, SETUP_BORDER);
  grid->Add(new wxStaticText(this, wxID_STATIC, _("Password:")), 0, wxALIGN_LEFT | wxALIGN_BOTTOM | wxALL,
            SETUP_BORDER);
  grid->Add(5, 5, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, SETUP_BORDER);
  m_passwd = setup_field(this, ID_ATTACH_PASSWD_TEXTCTRL, wxTE_PASSWORD);
  grid->Add(m_passwd, 0, wxGROW | wxALL, SETUP_BORDER);
  grid->Add(5, 5, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, SETUP_BORDER);

  m_email->ChangeValue(Setup::EMAIL);
  m_passwd->ChangeValue(Setup::PASSWD1);
}

void LoginWizardPage::OnWzpageLoginPageChanging(wxWizardEvent &event) {
  if (!event.GetDirection()) return;
  // The page's validators (it has none) decide nothing on their own here:
  // the checks below run whatever they said.
  OnPageChanging(event);
  Setup::EMAIL = setup_strip_bom(m_email->GetValue().Strip(wxString::both));
  Setup::PASSWD1 = setup_strip_bom(m_passwd->GetValue());
  const wxString &email = Setup::EMAIL;

  wxString message, caption = _("Login Error");
  if (email.empty()) {
    message = _("Please enter your email address.");
    caption = _("Empty Email");
  } else if (!setup_email_valid(email)) {
    message = _("Email address is not valid.");
    caption = _("Email Error");
  } else if (Setup::PASSWD1.empty()) {
    message = _("Please enter your password.");
    caption = _("Empty Password");
  } else {
    bool exists = false, verdict = false;
    wxString error;
    if (!OrvaneAPI::EmailExists(email, exists, error, this)) {
      message = _("Cannot verify that this account exists. ") + error;
    } else if (!exists) {
      message = wxGetTranslation("An account for " + email + " does not exist.");
    } else if (!OrvaneAPI::TestLogin(email, Setup::PASSWD1, verdict, error, this)) {
      message = _("Cannot validate this username and password. ") + error;
    } else if (!verdict) {
      message = _("Incorrect username or password.");
    }
  }
  if (message.empty()) return;
  setup_error(this, message, caption);
  event.Veto();
}

wxBitmap LoginWizardPage::GetBitmapResource(const wxString &) { return wxNullBitmap; }

// ---- the computer page ------------------------------------------------------------

wxIMPLEMENT_DYNAMIC_CLASS(CompInfoWizardPage, OrvaneWizardPage);

wxBEGIN_EVENT_TABLE(CompInfoWizardPage, OrvaneWizardPage)
  EVT_WIZARD_PAGE_CHANGING(wxID_ANY, CompInfoWizardPage::OnWzpageCompinfoPageChanging)
  EVT_BUTTON(ID_CHOOSE_FOLDER_BUTTON, CompInfoWizardPage::OnChooseFolderButtonClick)
wxEND_EVENT_TABLE()

SETUP_DEFINE_PAGE(CompInfoWizardPage)

void CompInfoWizardPage::Init() {
  m_folder = nullptr;
  m_device = nullptr;
}

void CompInfoWizardPage::CreateControls() {
  wxBoxSizer *col = setup_page_column(this);
  setup_heading(this, col, _("Zelvo Folder Location"));
  setup_space(col);
  setup_text(this, col,
             _("During installation a Zelvo folder is placed on your computer. Files you place inside the Zelvo "
               "folder will be backed up to the cloud and synced to any other computers you've installed Zelvo "
               "on."));
  setup_line(this, col);
  col->Add(new wxStaticText(this, wxID_STATIC, _("Zelvo folder location:")), 0, wxALIGN_LEFT | wxALL,
           SETUP_BORDER);
  wxBoxSizer *row = new wxBoxSizer(wxHORIZONTAL);
  col->Add(row, 0, wxGROW | wxALL, 0);
  // Read-only: the folder changes through Browse alone.
  m_folder = setup_field(this, ID_SYNC_FOLDER_TEXTCTRL, wxTE_READONLY);
  row->Add(m_folder, 1, wxALIGN_CENTER_VERTICAL | wxALL, SETUP_BORDER);
  row->Add(new wxButton(this, ID_CHOOSE_FOLDER_BUTTON, _("Browse")), 0, wxALIGN_CENTER_VERTICAL | wxALL,
           SETUP_BORDER);
  col->Add(new wxStaticText(this, wxID_STATIC, _("Device name:")), 0, wxALIGN_LEFT | wxALL, SETUP_BORDER);
  m_device = setup_field(this, ID_DEVICE_NAME_TEXTCTRL);
  col->Add(m_device, 0, wxGROW | wxALL, SETUP_BORDER);
}

bool CompInfoWizardPage::Create(wxWizard *parent) {
  wxWizardPage::Create(parent, wxNullBitmap);
  CreateControls();
  if (GetSizer()) GetSizer()->Fit(this);
  // The first values, with text events (nothing here handles them).
  m_device->SetValue(wxGetHostName());
  m_folder->SetValue(Setup::SHAREDIR.empty() ? wxGetHomeDir() : Setup::SHAREDIR);
  return true;
}

void CompInfoWizardPage::OnChooseFolderButtonClick(wxCommandEvent &) {
  ChoosenFolder chosen(wxFileName::DirName(m_folder->GetValue()), OPT, m_folder);
  // The chooser writes a confirmed choice into the field; it is validated
  // when the page is left.
  chosen.ShowDirChooser(wxEmptyString, nullptr);
}

void CompInfoWizardPage::OnWzpageCompinfoPageChanging(wxWizardEvent &event) {
  if (!event.GetDirection()) return;
  Setup::COMPDESC = m_device->GetValue().Strip(wxString::both);
  if (Setup::COMPDESC.empty()) {
    setup_error(this, _("Please provide a name for this computer."), _("Computer Name"));
    event.Veto();
    return;
  }
  ChoosenFolder::DEBUG = 0;
  ChoosenFolder chosen(wxFileName::DirName(m_folder->GetValue()), OPT, m_folder);
  if (!chosen.ValidateAndFixup()) {
    // The decision table has told the user already.
    event.Veto();
    return;
  }
  Setup::SHAREDIR = chosen.FolderPath();
  if (Setup::EMAIL.Contains("NO-PROVISION")) {
    fprintf(stderr, "veto since EMAIL contains NO-PROVISION\n");
    fflush(stderr);
    event.Veto();
    return;
  }
  wxString error;
  if (!OrvaneAPI::Provision(Setup::EMAIL, Setup::FNAME, Setup::LNAME, Setup::PASSWD1, Setup::SHAREDIR,
                            Setup::COMPDESC, InSignupStream(), false, error, this)) {
    setup_error(this, error, _("Signup Error"));
    event.Veto();
    return;
  }
  // The program to the front: the wizard is its window now.
  if (wxWindow *top = wxGetTopLevelParent(this)) top->Raise();
}

wxBitmap CompInfoWizardPage::GetBitmapResource(const wxString &) { return wxNullBitmap; }

// ---- the password backup page -------------------------------------------------------

wxIMPLEMENT_DYNAMIC_CLASS(PasswdBackupWizardPage, OrvaneWizardPage);

SETUP_DEFINE_PAGE(PasswdBackupWizardPage)
SETUP_DEFINE_CREATE(PasswdBackupWizardPage)

void PasswdBackupWizardPage::Init() {}

wxBitmap PasswdBackupWizardPage::GetBitmapResource(const wxString &) { return wxNullBitmap; }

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
