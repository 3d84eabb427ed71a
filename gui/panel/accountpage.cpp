// The control panel's Account page: the user name, the password change with
// its strength rating, the listing of every file of the account, the
// version and the uninstallation. Everything runs on the GUI thread; the
// service calls block it behind their dialogs.
#include <wx/button.h>
#include <wx/convauto.h>
#include <wx/filename.h>
#include <wx/intl.h>
#include <wx/msgdlg.h>
#include <wx/notebook.h>
#include <wx/progdlg.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <cstring>
#include <vector>

#include "base/log.h"
#include "common/handoff.h"
#include "common/text.h"
#include "facade/guiutil.h"
#include "gui/open.h"
#include "panel/controlpanel.h"
#include "wizard/orvaneapi.h"
#include "wizard/strength.h"

// The facade's buffers for the report's path.
static const int ACCOUNT_PATH_MAX = 1024;

// Builds the page top down as three boxes: password, export and version. The name and version
// texts set here are placeholders until SetAccountValues fills them. Controls inside a box are
// created as children of the static box, not of the panel, which is the parent a wxStaticBoxSizer
// expects for them.
void ControlPanel::CreateAccountPage() {
  m_accountPanel = new wxPanel(m_notebook, ID_PANEL_ACCOUNT, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL);
  wxBoxSizer *page = new wxBoxSizer(wxVERTICAL);
  m_accountPanel->SetSizer(page);

  wxStaticBox *passwdBox = new wxStaticBox(m_accountPanel, wxID_ANY, _("Password"));
  wxStaticBoxSizer *passwdSizer = new wxStaticBoxSizer(passwdBox, wxVERTICAL);
  page->Add(passwdSizer, 0, wxEXPAND | wxALL, 5);
  // Two columns, filled cell by cell in the order of the Add calls. Each row therefore needs
  // exactly two additions, and a row without a label starts with a spacer; leaving one out would
  // shift all later controls by a column.
  wxFlexGridSizer *grid = new wxFlexGridSizer(0, 2, 0, 0);
  grid->AddGrowableCol(1);
  passwdSizer->Add(grid, 0, wxEXPAND, 0);
  wxWindow *box = passwdSizer->GetStaticBox();

  grid->Add(new wxStaticText(box, wxID_STATIC, _("Username:")), 0, wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL | wxALL,
            5);
  m_userName = new wxStaticText(box, wxID_STATIC, _("user@example.com"), wxDefaultPosition, wxDefaultSize,
                                wxST_ELLIPSIZE_END);
  grid->Add(m_userName, 1, wxEXPAND | wxALIGN_CENTER_VERTICAL | wxALL, 5);

  m_passwd1Label = new wxStaticText(box, wxID_STATIC, _("New Password:"));
  grid->Add(m_passwd1Label, 0, wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL | wxALL, 5);
  m_passwd1 = new wxTextCtrl(box, ID_PASSWD1_TEXTCTLR, wxEmptyString, wxDefaultPosition, wxDefaultSize, wxTE_PASSWORD);
  grid->Add(m_passwd1, 1, wxEXPAND | wxALIGN_CENTER_VERTICAL | wxALL, 5);

  m_passwd2Label = new wxStaticText(box, wxID_STATIC, _("Confirm New Password:"));
  grid->Add(m_passwd2Label, 0, wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL | wxALL, 5);
  m_passwd2 = new wxTextCtrl(box, ID_PASSWD2_TEXTCTLR, wxEmptyString, wxDefaultPosition, wxDefaultSize, wxTE_PASSWORD);
  grid->Add(m_passwd2, 1, wxEXPAND | wxALIGN_CENTER_VERTICAL | wxALL, 5);

  grid->Add(5, 5, 0);
  m_strengthBar = new wxStaticBitmap(box, wxID_STATIC, GetBitmapResource(PASSWD_GRADIENT_RESOURCE), wxDefaultPosition,
                                     wxSize(STRENGTH_BAR_WIDTH, 6), 0);
  grid->Add(m_strengthBar, 0, wxALIGN_LEFT | wxALIGN_CENTER_VERTICAL | wxLEFT | wxRIGHT, 5);

  grid->Add(5, 5, 0);
  wxBoxSizer *submitRow = new wxBoxSizer(wxHORIZONTAL);
  grid->Add(submitRow, 1, wxEXPAND, 0);
  // Only a starting text: AdjustPasswdStrength replaces it with the rating of the first field.
  m_strengthText = new wxStaticText(box, wxID_STATIC, _("Too short (min. 8)"));
  m_strengthText->SetHelpText(PasswdStrengthHelp());
  if (ShowToolTips()) m_strengthText->SetToolTip(PasswdStrengthHelp());
  submitRow->Add(m_strengthText, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
  // The stretching spacer takes the spare width and keeps the button at the right edge, whatever
  // the length of the rating text.
  submitRow->Add(5, 5, 1);
  m_passwdSubmit = new wxButton(box, ID_PASSWDSUBMIT_BTN, _("OK"));
  submitRow->Add(m_passwdSubmit, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);

  // The only item of the page with a proportion, so it takes all spare height and pushes the
  // export and version boxes to the bottom.
  page->Add(5, 5, 1);

  wxStaticBox *exportBox = new wxStaticBox(m_accountPanel, wxID_ANY, _("Export"));
  wxStaticBoxSizer *exportSizer = new wxStaticBoxSizer(exportBox, wxHORIZONTAL);
  page->Add(exportSizer, 0, wxEXPAND | wxLEFT | wxRIGHT, 5);
  exportSizer->Add(new wxStaticText(exportSizer->GetStaticBox(), wxID_STATIC, _("Get a listing of all files")), 0,
                   wxALIGN_CENTER_VERTICAL | wxALL, 5);
  exportSizer->Add(5, 5, 1);
  m_generateButton = new wxButton(exportSizer->GetStaticBox(), ID_DUMP_REMOTE_BUTTON, _("Generate"));
  exportSizer->Add(m_generateButton, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);

  page->Add(5, 5, 0);

  wxStaticBox *versionBox = new wxStaticBox(m_accountPanel, wxID_ANY, _("Version"));
  wxStaticBoxSizer *versionSizer = new wxStaticBoxSizer(versionBox, wxHORIZONTAL);
  page->Add(versionSizer, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 5);
  m_version = new wxStaticText(versionSizer->GetStaticBox(), wxID_STATIC, _("0.0.0"));
  versionSizer->Add(m_version, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
  versionSizer->Add(5, 5, 1);
  m_uninstall = new wxButton(versionSizer->GetStaticBox(), ID_UNINSTALL_BTN, _("Uninstall"));
  versionSizer->Add(m_uninstall, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
}

// The user name is the engine's text, UTF-8 like every other option.
void ControlPanel::SetAccountValues() {
  // The length is bounded by the field's size, so a name that fills the field without a NUL is not
  // read past its end. SetLabelText shows an "&" in the name as it is instead of taking it for a
  // mnemonic.
  if (OPT) m_userName->SetLabelText(gui_text_from_utf8(OPT->username, strnlen(OPT->username, sizeof OPT->username)));
  m_version->SetLabelText(wxString::FromUTF8(GUIUTIL_OWN_VERSION) + " (1)");
  // The shield mark; GTK draws none.
  m_uninstall->SetAuthNeeded(true);
  // Rates what the field holds now, so that bar and text agree with it before the first keystroke.
  AdjustPasswdStrength();
  m_accountPanel->Layout();
}

void ControlPanel::AdjustPasswdStrength() {
  // Nothing is rated until the field, the text and the bar all exist.
  if (!m_passwd1 || !m_strengthText || !m_strengthBar) return;
  ShowPasswdStrength(m_passwd1->GetValue(), m_strengthText, m_strengthBar, false);
  // The rating texts differ in width, so the row is laid out again after each change.
  m_strengthText->GetParent()->Layout();
}

void ControlPanel::OnPasswd1TextctlrTextUpdated(wxCommandEvent &) { AdjustPasswdStrength(); }

// Drops one leading byte order mark, which can come in with pasted text and would otherwise count
// as an invisible character of the password. The detection works on bytes, hence the way through
// UTF-8: U+FEFF followed by "abc" is EF BB BF 61 62 63, the mark is 3 bytes long, and the last 3
// bytes give "abc". A value without a mark, or too short to tell, comes back unchanged.
wxString controlpanel_strip_bom(const wxString &value) {
  wxScopedCharBuffer utf8 = value.utf8_str();
  wxBOM bom = wxConvAuto::DetectBOM(utf8.data(), utf8.length());
  if (bom == wxBOM_None || bom == wxBOM_Unknown) return value;
  size_t bomlen = 0;
  if (!wxConvAuto::GetBOMChars(bom, &bomlen) || bomlen == 0 || bomlen > utf8.length()) return value;
  return gui_text_from_utf8(utf8.data() + bomlen, utf8.length() - bomlen);
}

// The first rule that fails decides the texts; an empty message means that the pair is accepted.
// Emptiness is tested before the minimum length to get its own message, and the comparison comes
// last. Lengths count characters, not UTF-8 bytes: eight letters "ä" count as 8, not 16.
passwd_check_t controlpanel_check_passwd(const wxString &passwd1, const wxString &passwd2) {
  passwd_check_t c;
  if (passwd1.empty()) {
    c.message = _("Password cannot be empty.");
    c.caption = _("Password Error");
  } else if (passwd1.length() < static_cast<size_t>(PASSWD_MIN_LENGTH)) {
    // The 8 is written into the translated text, so a new PASSWD_MIN_LENGTH needs this text and
    // the starting text of the strength rating changed with it.
    c.message = _("Password should be at least 8 characters long.");
    c.caption = _("Password Error");
  } else if (passwd1.length() > static_cast<size_t>(PASSWD_MAX_LENGTH)) {
    c.message = wxString::Format(_("Password cannot be longer than %d characters."), PASSWD_MAX_LENGTH);
    c.caption = _("Password is too long");
  } else if (passwd1 != passwd2) {
    c.message = _("Repeated password does not match New password.");
    c.caption = _("Password Error");
  }
  return c;
}

void ControlPanel::OnPasswdsubmitBtnClick(wxCommandEvent &) {
  // Both fields are stripped before the check, so a mark pasted into only one of them does not
  // make the two differ or add to the length.
  wxString passwd1 = controlpanel_strip_bom(m_passwd1->GetValue());
  wxString passwd2 = controlpanel_strip_bom(m_passwd2->GetValue());
  passwd_check_t check = controlpanel_check_passwd(passwd1, passwd2);
  if (!check.message.empty()) {
    wxMessageDialog box(this, check.message, check.caption, wxOK | wxICON_ERROR | wxCENTRE);
    box.ShowModal();
    return;
  }
  wxString error;
  // On failure the error text comes from the call, and both fields keep their contents for another
  // try.
  if (!OrvaneAPI::SetPasswd(passwd1, error, _("Contacting server ..."), nullptr)) {
    wxMessageDialog box(this, error, _("Password Error"), wxOK | wxICON_ERROR | wxCENTRE);
    box.ShowModal();
    return;
  }
  {
    wxMessageDialog box(this, _("Your password has been changed."), _("Success"), wxOK);
    box.ShowModal();
  }
  // The first one's text event rates the empty field again.
  m_passwd1->SetValue(wxEmptyString);
  m_passwd2->SetValue(wxEmptyString);
}

// Progress callback of the export: a is the number of items done, b the expected total, data the
// progress dialog. It returns 1 once the user has cancelled, else 0; without a dialog it is always
// 0. With a = 50 and b = 199 the bar stands at 25; with a = b = 100 the quotient is 99.0 and the
// bar stays at 99.
int csv_dump_prog(void *data, double a, double b, double, double) {
  wxProgressDialog *dialog = static_cast<wxProgressDialog *>(data);
  if (!dialog) return 0;
  // "+ 1": never 100 while rows are written, which would close the dialog.
  int percent = static_cast<int>(a * 100.0 / (b + 1.0));
  if (percent < 0) percent = 0;
  // More items than expected would pass 100: a = 5 with b = 0 gives 500, shown as 99.
  if (percent > 99) percent = 99;
  bool go_on = dialog->Update(percent, wxString::Format(_("Exported %d items"), static_cast<int>(a)));
  return !go_on || dialog->WasCancelled() ? 1 : 0;
}

void ControlPanel::OnDumpRemoteButtonClick(wxCommandEvent &) {
  if (guiutil_is_syncing()) {
    wxMessageDialog ask(nullptr,
                        _("Your Zelvo folder may not be up-to-date. You may still generate a file listing report, "
                          "but it may be incomplete."),
                        _("Incomplete Report"), wxYES_NO | wxICON_WARNING | wxCENTRE);
    // Only the labels change: "Continue" still returns wxID_YES, and any other way of leaving the
    // dialog ends the export before it starts.
    ask.SetYesNoLabels(_("Continue"), _("Cancel"));
    if (ask.ShowModal() != wxID_YES) return;
  }
  std::vector<char> path(ACCOUNT_PATH_MAX, '\0');
  bool cancelled;
  int rv;
  {
    wxProgressDialog dialog(_("Generating Report"), wxEmptyString, 100, this,
                            wxPD_CAN_ABORT | wxPD_APP_MODAL | wxPD_AUTO_HIDE);
    // The dialog travels as a void pointer that csv_dump_prog casts back, so it must be passed as
    // a wxProgressDialog and nothing else.
    rv = guiutil_generate_csv(path.data(), static_cast<int>(path.size()), csv_dump_prog, &dialog);
    // Read while the dialog still exists; the block then destroys it, so that the message boxes
    // below do not open beneath an application-modal window.
    cancelled = dialog.WasCancelled();
  }
  // Tested before the result, so a cancelled export ends without an error box whatever the call
  // returned.
  if (cancelled) return;
  if (rv != 0) {
    LOG("There was an error generating the report");
    wxMessageDialog box(this, _("There was an error generating the report"), _("Export Error"),
                        wxOK | wxICON_ERROR | wxCENTRE);
    box.ShowModal();
    return;
  }
  // Makes sure that the strlen below stops inside the buffer.
  path.back() = '\0';
  wxString full = gui_text_from_utf8(path.data(), strlen(path.data()));
  wxMessageDialog ready(nullptr, wxString::Format(_("Report has been saved in\n\n%s"), wxFileName(full).GetFullName()),
                        _("Export Ready"), wxYES_NO | wxICON_INFORMATION | wxCENTRE);
  ready.SetYesNoLabels(_("View Now"), _("Cancel"));
  // The opener gets the path's original bytes, not the converted text: the conversion puts U+FFFD
  // in place of invalid bytes, and the result would no longer name the file.
  if (ready.ShowModal() == wxID_YES && !platform_open(path.data())) LOG("could not open the report `%s`", path.data());
}

void ControlPanel::OnUninstallBtnClick(wxCommandEvent &event) {
  wxMessageDialog ask(this, _("Are you sure you want to uninstall Zelvo from this computer?"), _("Confirm Uninstall"),
                      wxYES_NO | wxNO_DEFAULT | wxCENTRE);
  if (ask.ShowModal() != wxID_YES) return;
  guiutil_uninstall_overlay();
  guiutil_handoff_result_t why;
  // The 1 here and the 1 given to the two failure texts belong together: they must describe the
  // same action. The reason in why is read only when the call fails.
  if (guiutil_install_latest_version(1, &why) != 0) {
    LOG("the uninstaller could not be started");
    // Zelvo stays; the user learns why the uninstall did not happen.
    wxMessageDialog box(this, handoff_failure_text(1, why), handoff_failure_caption(1),
                        wxOK | wxICON_ERROR | wxCENTRE);
    box.ShowModal();
    return;
  }
  // Reached only when the uninstaller has started; after a failure the program keeps running.
  if (m_owner) m_owner->OnStop(event);
}
