// The first-run setup wizard: a toolkit wizard whose pages lead a user
// through one of three streams (sign-up, attach to an existing account,
// restore of an earlier installation's settings), with the account-exists
// page in front when an earlier installation's account can be reused.
//
// The welcome page's radio buttons are the one place the stream lives: every
// page asks them afresh (through OrvaneWizardPage) whenever the toolkit asks
// for its neighbours, so Back and Next follow the current choice.
//
// The pages hand their entries to each other through the wizard state, the
// static members of Setup, which live as long as the process.
#pragma once

#include <wx/bitmap.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/hyperlink.h>
#include <wx/icon.h>
#include <wx/panel.h>
#include <wx/radiobut.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/wizard.h>

#include "common/testhook.h"

// The wizard's window ids: pages and the controls the code or the test hook
// names.
enum {
  ID_SETUP = 10000,
  ID_WZPAGE_WELCOME = 10001,
  ID_ATTACH_RADIOBUTTON = 10002,
  ID_SIGNUP_RADIOBUTTON = 10003,
  ID_WZPAGE_PERINFO = 10004,
  ID_AUTOUPDATE_CHECKBOX = 10005,
  ID_WZPAGE_ACCTINFO = 10008,
  ID_SIGNUP_PASSWD1_TEXTCTRL = 10009,
  ID_RADIOBUTTON = 10010,
  ID_SIGNUP_PASSWD2_TEXTCTRL = 10011,
  ID_WZPAGE_COMPINFO = 10012,
  ID_SYNC_FOLDER_TEXTCTRL = 10013,
  ID_CHOOSE_FOLDER_BUTTON = 10014,
  ID_DEVICE_NAME_TEXTCTRL = 10015,
  ID_SIGNUP_EMAIL_TEXTCTRL = 10017,
  ID_WZPAGE_COMPLETED = 10018,
  ID_RESTORE_CHOICE = 10020,
  ID_WZPAGE_LOGIN = 10021,
  ID_ATTACH_EMAIL_TEXTCTRL = 10022,
  ID_ATTACH_PASSWD_TEXTCTRL = 10023,
  ID_TOS_AGREE_CHECKBOX = 10024,
  ID_TOS_HYPERLINKCTRL = 10025,
  ID_WZPAGE_ACCTEXISTS = 10037,
  ID_REUSE_ACCT_CHECKBOX = 10039,
  ID_SEND_LOGS_CHECKBOX = 10047,
  // The account-exists page's warning panel and its folder link share it.
  ID_PANEL1 = 10067,
  ID_HYPERLINKCTRL = 10067,
};

// The names of the wizard's ids for the test hook, first match winning;
// ended by {NULL, TESTHOOK_TABLE_END}.
extern const id_name_pair MAP_setup[];

// The resource names of the wizard's images (compiled in).
#define SETUP_SIDE_IMAGE "../img/installer-lhs.png"
#define SETUP_WARNING_IMAGE "../img/dialog-warning.png"
// The name of the test prefill file in the log folder.
#define SETUP_PREFILL_NAME "prefill"

class AcctExistsWizardPage;
class WelcomeWizardPage;
class PersonalInfoWizardPage;
class AcctInfoWizardPage;
class LoginWizardPage;
class CompInfoWizardPage;
class CompletedWizardPage;

class Setup : public wxWizard {
 public:
  // The wizard state, shared by the pages for the life of the process.
  static wxString EMAIL;
  static wxString PASSWD1;
  static wxString PASSWD2;
  static wxString FNAME;
  static wxString LNAME;
  static wxString CNAME;
  static wxString SHAREDIR;
  static wxString COMPDESC;  // the short host name when the program starts
  static wxString RESTORE_ACCT_NAME;
  static int ACCTEXISTS;
  static bool ACCEPTTOS;

  Setup();
  // account: the account of an earlier installation that can be reused
  // (empty: none).
  Setup(const wxString &account, wxWindow *parent, wxWindowID id = ID_SETUP, const wxPoint &pos = wxDefaultPosition);
  ~Setup() override;

  void Init();
  bool Create(wxWindow *parent, wxWindowID id = ID_SETUP, const wxPoint &pos = wxDefaultPosition);
  void CreateControls();

  // Back: the current page's previous page, without its validators.
  void OnWizBackBtn(wxCommandEvent &event);
  // A page shown: Back enabled exactly when the page has a previous page.
  void OnPageShown(wxWizardEvent &event);

  wxBitmap GetBitmapResource(const wxString &name);
  wxIcon GetIconResource(const wxString &name);
  static bool ShowToolTips();

  // Runs the wizard modally from its first page; false when it has none.
  bool Run();

  AcctExistsWizardPage *GetAcctExistsPage() const { return m_acctexists; }
  WelcomeWizardPage *GetWelcomePage() const { return m_welcome; }

 private:
  AcctExistsWizardPage *m_acctexists;
  WelcomeWizardPage *m_welcome;
  PersonalInfoWizardPage *m_perinfo;
  AcctInfoWizardPage *m_acctinfo;
  LoginWizardPage *m_login;
  CompInfoWizardPage *m_compinfo;
  CompletedWizardPage *m_completed;

  wxDECLARE_DYNAMIC_CLASS(Setup);
  wxDECLARE_EVENT_TABLE();
};

// The test prefill: only when debug is set and a file SETUP_PREFILL_NAME
// exists in logdir (its content does not matter), the wizard state gets
// fixed test values. Whether it did.
bool setup_prefill(bool debug, const wxString &logdir);

// The backup choice's entry for a stash directory: the leading digits of its
// last component (without extension) as seconds since 1970 (0 without
// digits), in local time, "%b %d, %Y (%H:%M)" with English month names.
wxString setup_backup_label(const wxString &stashdir);

// The base of every page: navigation by page id in the current stream.
class OrvaneWizardPage : public wxWizardPage {
 public:
  // The page's validators accept it and then give up their data.
  bool IsOK();
  // Vetoes a forward change that IsOK refuses.
  void OnPageChanging(wxWizardEvent &event);

  bool InSignupStream() const;
  bool InAttachStream() const;
  bool InRestoreStream() const;
  void SwitchToAttachStream();
  void SwitchToSignupStream();

  // The window with that id in the wizard; null for 0 (silently) and for an
  // id without a window (logged).
  wxWizardPage *GetSibling(int id) const;
  // The page ids of this page's neighbours in the current stream; 0: none.
  int GetNextId() const;
  int GetPrevId() const;

 protected:
  // The wizard's welcome page, or null with the cast error logged.
  WelcomeWizardPage *Welcome(int line) const;

  wxDECLARE_ABSTRACT_CLASS(OrvaneWizardPage);
};

class AcctExistsWizardPage : public OrvaneWizardPage {
 public:
  AcctExistsWizardPage();
  explicit AcctExistsWizardPage(wxWizard *parent);
  ~AcctExistsWizardPage() override;
  void Init();
  bool Create(wxWizard *parent);
  void CreateControls();

  wxWizardPage *GetPrev() const override;
  wxWizardPage *GetNext() const override;

  void OnWzpageAcctexistsPageChanging(wxWizardEvent &event);

  wxBitmap GetBitmapResource(const wxString &name);
  wxIcon GetIconResource(const wxString &name);
  static bool ShowToolTips();

 private:
  wxStaticText *m_acctlabel;
  wxPanel *m_warnpanel;
  wxHyperlinkCtrl *m_link;
  wxCheckBox *m_reuse;

  wxDECLARE_DYNAMIC_CLASS(AcctExistsWizardPage);
  wxDECLARE_EVENT_TABLE();
};

class WelcomeWizardPage : public OrvaneWizardPage {
 public:
  WelcomeWizardPage();
  explicit WelcomeWizardPage(wxWizard *parent);
  ~WelcomeWizardPage() override;
  void Init();
  bool Create(wxWizard *parent);
  void CreateControls();

  wxWizardPage *GetPrev() const override;
  wxWizardPage *GetNext() const override;

  bool IsSignupSelected() const;
  bool IsAttachSelected() const;
  bool IsRestoreSelected() const;
  void ChangeModeToSignup();
  void ChangeModeToAttach();
  void ChangeModeToRestore();

  void OnWzpageWelcomePageChanging(wxWizardEvent &event);
  void OnRestoreChoiceSelected(wxCommandEvent &event);

  wxBitmap GetBitmapResource(const wxString &name);
  wxIcon GetIconResource(const wxString &name);
  static bool ShowToolTips();

 private:
  void SetMode(bool signup, bool attach, bool restore);
  void RestoreChosenBackup(wxWizardEvent &event);

  wxRadioButton *m_signup;
  wxRadioButton *m_attach;
  wxRadioButton *m_restore;
  wxChoice *m_restorechoice;
  wxArrayString m_backups;  // the stash directories, in the choice's order

  wxDECLARE_DYNAMIC_CLASS(WelcomeWizardPage);
  wxDECLARE_EVENT_TABLE();
};

// The address pattern of the account and login pages, whole-value,
// case-sensitive: something without "@" or white space, "@", dot-separated
// labels of letters, digits and "-", and a last label of two letters or
// more.
#define SETUP_EMAIL_PATTERN "^([^@\\s]+)@((?:[-A-Za-z0-9]+\\.)+[A-Za-z]{2,})$"

// Whether email matches the address pattern.
bool setup_email_valid(const wxString &email);
// value without a leading byte-order mark (one, when it has one).
wxString setup_strip_bom(const wxString &value);
// The terms of service page: "https://", the web host of websiteurl (its
// scheme and path dropped) and "/terms"; empty when websiteurl names no
// host.
wxString setup_terms_url(const char *websiteurl);

class PersonalInfoWizardPage : public OrvaneWizardPage {
 public:
  PersonalInfoWizardPage();
  explicit PersonalInfoWizardPage(wxWizard *parent);
  ~PersonalInfoWizardPage() override;
  void Init();
  bool Create(wxWizard *parent);
  void CreateControls();

  wxWizardPage *GetPrev() const override;
  wxWizardPage *GetNext() const override;

  // Forward only with the terms accepted.
  void OnWzpagePerinfoPageChanging(wxWizardEvent &event);
  // The link opens the terms page over https with the desktop's handler.
  void OnTosHyperlinkClicked(wxHyperlinkEvent &event);

  wxBitmap GetBitmapResource(const wxString &name);
  wxIcon GetIconResource(const wxString &name);
  static bool ShowToolTips();

 private:
  wxCheckBox *m_agree;
  wxHyperlinkCtrl *m_tos;

  wxDECLARE_DYNAMIC_CLASS(PersonalInfoWizardPage);
  wxDECLARE_EVENT_TABLE();
};

class AcctInfoWizardPage : public OrvaneWizardPage {
 public:
  AcctInfoWizardPage();
  explicit AcctInfoWizardPage(wxWizard *parent);
  ~AcctInfoWizardPage() override;
  void Init();
  bool Create(wxWizard *parent);
  void CreateControls();

  wxWizardPage *GetPrev() const override;
  wxWizardPage *GetNext() const override;

  // Rates the password field's text into the strength text and bar.
  void AdjustPasswdStrength();

  // Forward: the entries checked, the address asked at the service.
  void OnWzpageAcctinfoPageChanging(wxWizardEvent &event);
  void OnSignupPasswd1TextctrlTextUpdated(wxCommandEvent &event);

  wxBitmap GetBitmapResource(const wxString &name);
  wxIcon GetIconResource(const wxString &name);
  static bool ShowToolTips();

 private:
  wxTextCtrl *m_email;
  wxTextCtrl *m_passwd1;
  wxStaticText *m_strengthText;
  wxStaticBitmap *m_strengthBar;
  wxTextCtrl *m_passwd2;

  wxDECLARE_DYNAMIC_CLASS(AcctInfoWizardPage);
  wxDECLARE_EVENT_TABLE();
};

class LoginWizardPage : public OrvaneWizardPage {
 public:
  LoginWizardPage();
  explicit LoginWizardPage(wxWizard *parent);
  ~LoginWizardPage() override;
  void Init();
  bool Create(wxWizard *parent);
  void CreateControls();

  wxWizardPage *GetPrev() const override;
  wxWizardPage *GetNext() const override;

  // Forward: the entries checked, then the account and the password asked
  // at the service.
  void OnWzpageLoginPageChanging(wxWizardEvent &event);

  wxBitmap GetBitmapResource(const wxString &name);
  wxIcon GetIconResource(const wxString &name);
  static bool ShowToolTips();

 private:
  wxTextCtrl *m_email;
  wxTextCtrl *m_passwd;

  wxDECLARE_DYNAMIC_CLASS(LoginWizardPage);
  wxDECLARE_EVENT_TABLE();
};

class CompInfoWizardPage : public OrvaneWizardPage {
 public:
  CompInfoWizardPage();
  explicit CompInfoWizardPage(wxWizard *parent);
  ~CompInfoWizardPage() override;
  void Init();
  bool Create(wxWizard *parent);
  void CreateControls();

  wxWizardPage *GetPrev() const override;
  wxWizardPage *GetNext() const override;

  // Forward: the device named, the folder validated, this computer
  // provisioned.
  void OnWzpageCompinfoPageChanging(wxWizardEvent &event);
  void OnChooseFolderButtonClick(wxCommandEvent &event);

  wxBitmap GetBitmapResource(const wxString &name);
  wxIcon GetIconResource(const wxString &name);
  static bool ShowToolTips();

 private:
  wxTextCtrl *m_folder;
  wxTextCtrl *m_device;

  wxDECLARE_DYNAMIC_CLASS(CompInfoWizardPage);
  wxDECLARE_EVENT_TABLE();
};

// Never created: it has no page id and belongs to no stream.
class PasswdBackupWizardPage : public OrvaneWizardPage {
 public:
  PasswdBackupWizardPage();
  explicit PasswdBackupWizardPage(wxWizard *parent);
  ~PasswdBackupWizardPage() override;
  void Init();
  bool Create(wxWizard *parent);
  void CreateControls();
  wxWizardPage *GetPrev() const override;
  wxWizardPage *GetNext() const override;
  wxBitmap GetBitmapResource(const wxString &name);
  wxIcon GetIconResource(const wxString &name);
  static bool ShowToolTips();

 private:
  wxDECLARE_DYNAMIC_CLASS(PasswdBackupWizardPage);
};

class CompletedWizardPage : public OrvaneWizardPage {
 public:
  CompletedWizardPage();
  explicit CompletedWizardPage(wxWizard *parent);
  ~CompletedWizardPage() override;
  void Init();
  bool Create(wxWizard *parent);
  void CreateControls();

  wxWizardPage *GetPrev() const override;
  wxWizardPage *GetNext() const override;

  // Shown: Cancel disabled for good, the options reloaded.
  void OnWzpageCompletedPageChanged(wxWizardEvent &event);
  // Finish: the two choices stored.
  void OnWzpageCompletedPageChanging(wxWizardEvent &event);

  wxBitmap GetBitmapResource(const wxString &name);
  wxIcon GetIconResource(const wxString &name);
  static bool ShowToolTips();

 private:
  wxCheckBox *m_autoupdate;
  wxCheckBox *m_sendlogs;

  wxDECLARE_DYNAMIC_CLASS(CompletedWizardPage);
  wxDECLARE_EVENT_TABLE();
};
