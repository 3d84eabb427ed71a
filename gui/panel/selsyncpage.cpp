// The control panel's Advanced page: the selective-sync tree, the notice
// left by an older version's include list, and "Reset" and "Apply".
//
// What holds:
// - Edits live in the tree until "Apply"; closing the window drops them.
// - "Apply" is enabled by an edit and, when the window is built, by a stored
//   include list; a save that was stored and "Reset" disable it. A refused
//   save leaves it enabled and the notice as it was: nothing may look
//   stored that is not.
// - A refused save says so in a message box, with the folder whose name
//   cannot be stored or else the failed write as the reason.
// - A running worker is stopped around the save (two stops, each followed
//   by a second, so that it lets go of the options it holds) and started
//   again whether or not the save was stored; a worker that did not run is
//   neither stopped nor started.
#include <wx/busyinfo.h>
#include <wx/button.h>
#include <wx/intl.h>
#include <wx/msgdlg.h>
#include <wx/notebook.h>
#include <wx/stattext.h>

#include <cstring>

#include "base/log.h"
#include "common/busy.h"
#include "common/text.h"
#include "facade/guiutil.h"
#include "panel/controlpanel.h"
#include "panel/selsync.h"

// The pause after each stop of a running worker.
static const long SELSYNC_STOP_PAUSE_MS = 1000;
// The upgrade notice's wrapping width.
static const int SELSYNC_NOTICE_WRAP = 300;
// The tree's least height: room for its header, a few rows and the
// scroll bar's arrows (below that the toolkit is asked for negative sizes).
static const int SELSYNC_TREE_MIN_HEIGHT = 120;

void ControlPanel::CreateSelSyncPage() {
  m_selSyncPanel = new wxPanel(m_notebook, ID_PANEL_SELSYNC, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL);
  m_selSyncSizer = new wxBoxSizer(wxVERTICAL);
  m_selSyncPanel->SetSizer(m_selSyncSizer);

  wxBoxSizer *box = new wxBoxSizer(wxVERTICAL);
  m_selSyncSizer->Add(box, 1, wxEXPAND | wxALL, 5);

  m_selSyncTree = new SelSyncTreeListCtrl(m_selSyncPanel, ID_SELSYNC_TREE, wxDefaultPosition, wxDefaultSize,
                                          wxTL_DEFAULT_STYLE | wxBORDER_NONE);
  m_selSyncTree->SetMinSize(wxSize(-1, SELSYNC_TREE_MIN_HEIGHT));
  m_selSyncTree->SetEditedCallback([this] { OnSelSyncEdited(); });
  box->Add(m_selSyncTree, 1, wxEXPAND, 0);

  m_upgradeNotice = new wxStaticText(
      m_selSyncPanel, wxID_STATIC,
      _("These settings may have changed after the upgrade. Please verify them and then click Apply."),
      wxDefaultPosition, wxDefaultSize, wxALIGN_CENTRE_HORIZONTAL);
  m_upgradeNotice->SetForegroundColour(wxColour(255, 0, 0));
  m_upgradeNotice->Wrap(SELSYNC_NOTICE_WRAP);
  box->Add(m_upgradeNotice, 0, wxALIGN_CENTER_HORIZONTAL | wxLEFT | wxRIGHT | wxTOP, 5);

  wxBoxSizer *row = new wxBoxSizer(wxHORIZONTAL);
  box->Add(row, 0, wxEXPAND, 0);
  wxButton *reset = new wxButton(m_selSyncPanel, wxID_RESET, _("Reset"));
  row->Add(reset, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
  row->AddStretchSpacer(1);
  m_selSyncApply = new wxButton(m_selSyncPanel, ID_SELSYNC_APPLY, _("Apply"));
  m_selSyncApply->Disable();
  row->Add(m_selSyncApply, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
}

// An include list left by an older version asks the user to look at the
// tree and apply it once: that stores the exclusions alone.
void ControlPanel::SetSelSyncUpgradeState() {
  bool upgraded = SelSyncIncPathsStored();
  m_selSyncApply->Enable(upgraded);
  m_upgradeNotice->Show(upgraded);
  m_selSyncSizer->Layout();
}

void ControlPanel::PopulateSelSyncTree() {
  wxString label;
  if (OPT) label = gui_text_from_utf8(OPT->defaultfoldername, strnlen(OPT->defaultfoldername,
                                                                        sizeof OPT->defaultfoldername));
  m_selSyncTree->Populate(label);
}

void ControlPanel::OnSelSyncEdited() { m_selSyncApply->Enable(); }

void ControlPanel::OnSelSyncResetClick(wxCommandEvent &) {
  PopulateSelSyncTree();
  m_selSyncApply->Disable();
}

// The message of a refused save: refused names the folder whose name
// cannot be stored, empty when the settings could not be written.
static void selsync_not_saved(wxWindow *parent, const wxString &refused) {
  wxString reason;
  if (refused.empty()) {
    reason = _("Zelvo could not write its settings (the disk may be full or the settings file may not be "
               "writable). The log has the details.");
  } else {
    // A line break shows as "?", as in the log; the trailing "/" goes.
    wxString shown = refused;
    shown.Replace("\r", "?");
    shown.Replace("\n", "?");
    if (shown.EndsWith("/")) shown.RemoveLast();
    reason = wxString::Format(_("The name of the folder \"%s\" cannot be stored: it holds a line break or is not "
                                "valid text. Rename the folder, then click Apply again."),
                              shown);
  }
  wxMessageDialog box(parent, _("Your selective sync choice was not saved."), _("Selective Sync"),
                      wxOK | wxICON_ERROR | wxCENTRE);
  box.SetExtendedMessage(reason + "\n\n" + _("Your folders keep syncing as they did before."));
  box.ShowModal();
}

void ControlPanel::OnSelsyncApplyClick(wxCommandEvent &) {
  int stored;
  wxString refused;
  {
    wxBusyInfo busy(wxBusyInfoFlags().Parent(this).Text(_("Please wait, applying changes ...")));
    bool running = m_owner && m_owner->IsWorkerProcessRunning();
    if (running) {
      LOG("kill worker process");
      for (int i = 0; i < 2; i++) {
        m_owner->KillWorkerProcess(false);
        gui_busy_wait(SELSYNC_STOP_PAUSE_MS);
      }
    }
    stored = m_selSyncTree->SaveIncExcPaths(&refused);
    if (running) m_owner->SpawnWorkerProcess();
  }
  if (stored != 0) {
    selsync_not_saved(this, refused);
    return;
  }
  m_selSyncApply->Disable();
  m_upgradeNotice->Hide();
  m_selSyncSizer->Layout();
}
