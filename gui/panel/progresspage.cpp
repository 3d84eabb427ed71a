/*
 * Lays out the control panel's activity page, keeps its figures current and explains the items
 * listed on it. progresspage_build puts the idle note, the progress lines, the three lists and the
 * transfer rows into one scrolled column, where other code finds them by window id or name. On
 * each timer tick RefreshActivity hands the current transfers to the activity list and sets the
 * two monthly usage labels, which belong to the Network page. The list handlers turn an activated
 * row into a message box or a reveal of the file. The text functions in between work on plain
 * values and touch no window, so the window code passes in what it has looked up.
 */
#include "panel/progresspage.h"

#include <wx/filename.h>
#include <wx/gauge.h>
#include <wx/intl.h>
#include <wx/listctrl.h>
#include <wx/msgdlg.h>
#include <wx/notebook.h>
#include <wx/scrolwin.h>
#include <wx/statbmp.h>
#include <wx/statbox.h>
#include <wx/stattext.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include "base/log.h"
#include "common/text.h"
#include "facade/guiutil.h"
#include "panel/activitylist.h"
#include "panel/controlpanel.h"

// ---- layout ----

// The general or digest line: image, the two texts over the gauge.
static void build_line(wxWindow *parent, wxBoxSizer *area, int panelId, int bitmapId, int textId, int text2Id,
                       int gaugeId, const wxString &text, const wxString &text2, int textsFlags,
                       const wxBitmap &icon) {
  // The callers differ in layout only through textsFlags: the digest line adds wxRIGHT and so gets
  // a 5 pixel margin that the general line lacks.
  wxPanel *line = new wxPanel(parent, panelId, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL);
  area->Add(line, 0, wxEXPAND | wxTOP, 5);
  wxBoxSizer *h = new wxBoxSizer(wxHORIZONTAL);
  line->SetSizer(h);
  h->Add(new wxStaticBitmap(line, bitmapId, icon, wxDefaultPosition, wxSize(32, 32), 0), 0,
         wxALIGN_CENTER_VERTICAL | wxTOP | wxRIGHT, 5);
  wxBoxSizer *v = new wxBoxSizer(wxVERTICAL);
  h->Add(v, 1, wxALIGN_CENTER_VERTICAL | wxRIGHT, 5);
  wxBoxSizer *texts = new wxBoxSizer(wxHORIZONTAL);
  v->Add(texts, 1, textsFlags, 5);
  // This text takes the spare width and is shortened in the middle, so both ends of a long path
  // stay readable. The second text has proportion 0 and keeps its full width.
  texts->Add(new wxStaticText(line, textId, text, wxDefaultPosition, wxDefaultSize, wxST_ELLIPSIZE_MIDDLE), 1,
             wxALIGN_BOTTOM | wxRIGHT, 5);
  texts->Add(new wxStaticText(line, text2Id, text2, wxDefaultPosition, wxDefaultSize, wxALIGN_RIGHT), 0,
             wxALIGN_BOTTOM | wxLEFT, 5);
  wxGauge *gauge = new wxGauge(line, gaugeId, 100, wxDefaultPosition, wxDefaultSize, wxGA_HORIZONTAL);
  gauge->SetValue(1);
  v->Add(gauge, 0, wxEXPAND, 5);
}

// One transfer row; the activity list finds its children by these names.
static void build_row(wxWindow *parent, wxBoxSizer *area, int panelId, int gaugeId, const wxBitmap &icon) {
  // The labels share wxID_STATIC in every row, so only their window names tell them apart within a
  // row. The gauge has both an id of its own and a name.
  wxPanel *row = new wxPanel(parent, panelId, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxBORDER_NONE);
  area->Add(row, 0, wxEXPAND, 5);
  wxBoxSizer *v = new wxBoxSizer(wxVERTICAL);
  row->SetSizer(v);
  wxBoxSizer *h = new wxBoxSizer(wxHORIZONTAL);
  v->Add(h, 1, wxEXPAND | wxTOP | wxRIGHT, 5);
  h->Add(new wxStaticBitmap(row, wxID_STATIC, icon, wxDefaultPosition, wxSize(32, 32), 0, "fileicon"), 0,
         wxALIGN_BOTTOM | wxTOP | wxRIGHT, 5);
  wxBoxSizer *col = new wxBoxSizer(wxVERTICAL);
  h->Add(col, 1, wxALIGN_CENTER_VERTICAL, 5);
  wxBoxSizer *texts = new wxBoxSizer(wxHORIZONTAL);
  col->Add(texts, 1, wxEXPAND, 5);
  // The file name, the remaining time and the gauge's 69 are sample contents to be replaced when
  // the row shows a real transfer.
  texts->Add(new wxStaticText(row, wxID_STATIC, _("Documents For Work.TXT"), wxDefaultPosition, wxDefaultSize, 0,
                              "filename"),
             0, wxALIGN_BOTTOM, 5);
  // The stretching spacer pushes the remaining time to the right edge.
  texts->Add(5, 5, 1, wxALIGN_CENTER_VERTICAL, 5);
  texts->Add(new wxStaticText(row, wxID_STATIC, _("10s remaining"), wxDefaultPosition, wxDefaultSize, 0, "eta"), 0,
             wxALIGN_BOTTOM, 5);
  wxBoxSizer *gaugeRow = new wxBoxSizer(wxHORIZONTAL);
  col->Add(gaugeRow, 0, wxEXPAND, 5);
  wxGauge *gauge =
      new wxGauge(row, gaugeId, 100, wxDefaultPosition, wxDefaultSize, wxGA_HORIZONTAL, wxDefaultValidator, "gauge");
  gauge->SetValue(69);
  gaugeRow->Add(gauge, 1, wxALIGN_CENTER_VERTICAL, 5);
}

// Returns the sizer of the scrolled column, not the page's own, which the caller can get from the
// page. Everything is created at once and nothing is hidden here, so showing the parts that fit
// the moment is left to the user of the returned sizer.
wxBoxSizer *progresspage_build(wxPanel *page, const wxBitmap &icon) {
  namespace id = activity_id;
  wxBoxSizer *pageSizer = new wxBoxSizer(wxVERTICAL);
  page->SetSizer(pageSizer);
  wxStaticBox *box = new wxStaticBox(page, wxID_ANY, _("Current Activity"));
  wxStaticBoxSizer *boxSizer = new wxStaticBoxSizer(box, wxVERTICAL);
  pageSizer->Add(boxSizer, 1, wxEXPAND | wxALL, 5);
  // The scrolled window is a child of the static box, not of the page, as wxWidgets advises for
  // controls inside a box. The 100 by 100 size is only a start; proportion 1 and wxEXPAND let it
  // fill the page.
  wxScrolledWindow *scrolled =
      new wxScrolledWindow(box, id::SCROLLEDWINDOW, wxDefaultPosition, wxSize(100, 100), wxVSCROLL | wxBORDER_NONE);
  boxSizer->Add(scrolled, 1, wxEXPAND, 5);
  // Scroll steps of one pixel; the range stays 0 until FitInside works it out from the sizer.
  scrolled->SetScrollbars(1, 1, 0, 0);
  wxBoxSizer *area = new wxBoxSizer(wxVERTICAL);
  scrolled->SetSizer(area);

  wxPanel *idle = new wxPanel(scrolled, id::PANEL_NO_IO, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL);
  area->Add(idle, 0, wxEXPAND | wxTOP, 5);
  wxBoxSizer *idleSizer = new wxBoxSizer(wxHORIZONTAL);
  idle->SetSizer(idleSizer);
  // This spacer and its twin after the text share the spare width equally, which centres the note.
  idleSizer->Add(5, 5, 1, wxALIGN_CENTER_VERTICAL | wxALL, 5);
  idleSizer->Add(new wxStaticText(idle, wxID_STATIC, _("No uploads or downloads currently in progress.")), 0,
                 wxALIGN_CENTER_VERTICAL | wxALL, 5);
  idleSizer->Add(5, 5, 1, wxALIGN_CENTER_VERTICAL | wxALL, 5);

  build_line(scrolled, area, id::GENERAL_PROG_PANEL, id::GENERAL_PROG_BITMAP, id::GENERAL_PROG_TEXT,
             id::GENERAL_PROG_TEXT2, id::GENERAL_PROG_GAUGE, _("General message"), _("1234"), wxEXPAND, icon);
  // Unlike the general line, this one gives its image no id of its own, so the image cannot be
  // looked up by id.
  build_line(scrolled, area, id::DIGEST_PROG_PANEL, wxID_STATIC, id::DIGEST_PROG_TEXT, id::DIGEST_PROG_TEXT2,
             id::DIGEST_PROG_GAUGE, _("Reading movie.mpg"), _("10.2 GB"), wxEXPAND | wxRIGHT, icon);

  area->Add(new DetailsListCtrl(scrolled, id::TOSYNC_LISTCTRL, wxDefaultPosition, wxSize(100, 100),
                                wxLC_REPORT | wxLC_VIRTUAL | wxLC_SINGLE_SEL | wxBORDER_STATIC),
            1, wxEXPAND, 5);
  // The virtual form: a reload of thousands of excluded entries costs no
  // per-row insertion (see ExcludedListCtrl).
  area->Add(new ExcludedListCtrl(scrolled, id::EXCLUDED_LISTCTRL, wxDefaultPosition, wxSize(100, 100),
                                 wxLC_REPORT | wxLC_VIRTUAL | wxLC_SINGLE_SEL | wxBORDER_NONE),
            1, wxEXPAND, 5);
  // Not virtual, unlike the two lists above: its rows hold their own text and item data, and
  // OnPausedListctrlItemActivated reads both from the event.
  area->Add(new wxListCtrl(scrolled, id::PAUSED_LISTCTRL, wxDefaultPosition, wxSize(100, 100),
                           wxLC_REPORT | wxLC_SINGLE_SEL | wxBORDER_NONE),
            1, wxEXPAND | wxALL, 5);
  // The rows are a fixed set, so IO_PROG_PANEL and IO_PROG_GAUGE both need at least ACTIVITY_ROWS
  // ids.
  for (int i = 0; i < ACTIVITY_ROWS; i++) build_row(scrolled, area, id::IO_PROG_PANEL[i], id::IO_PROG_GAUGE[i], icon);

  // Comes last because the scroll range is taken from the children the sizer holds at this moment.
  scrolled->FitInside();
  return area;
}

// ---- texts ----

bool progresspage_delayed_needs_exists(int code) { return code == DELAYED_REMOTE || code == DELAYED_LOCAL; }

// Returns 0 with *out filled, or 1 for a code not in the table, with *out left untouched. The
// texts are the untranslated English ones; the caller passes each through wxGetTranslation.
int progresspage_delayed_explanation(int code, bool exists, delayed_explanation_t *out) {
  static const char LOCKED_FILE[] =
      "This file might currently be locked. If this problem persists, you may need to temporarily close the file. "
      "Do you want to locate this file in your Zelvo folder?";
  // Differs from LOCKED_FILE only by the blank at its end. Translations are looked up by the exact
  // text, so the two are separate keys and merging them could lose one translation.
  static const char LOCKED_FILE_BLANK[] =
      "This file might currently be locked. If this problem persists, you may need to temporarily close the file. "
      "Do you want to locate this file in your Zelvo folder? ";
  static const char LOCKED_FOLDER[] =
      "This folder might currently be locked. If this problem persists, you may need to temporarily close the "
      "opened file. Do you want to locate this folder in your Zelvo folder? ";
  // Like LOCKED_FOLDER except that it offers to locate "this file" instead of "this folder".
  static const char LOCKED_FOLDER_FILE[] =
      "This folder might currently be locked. If this problem persists, you may need to temporarily close the "
      "opened file. Do you want to locate this file in your Zelvo folder? ";
  static const char NOT_TO_WEB[] = "This item is not Syncing to the web.";
  static const struct {
    int code;
    delayed_explanation_t found, missing;  // missing: codes 10 and 20 only
  } TABLE[] = {
      {DELAYED_REMOTE,
       {"Cannot Sync to Computer", "The item at this location is inaccessible.",
        "Another program might have locked this item. Moving this item out of your Zelvo folder may resolve this "
        "problem. Do you want to view to this item?",
        true},
       {"Cannot Sync to Computer", "This location is inaccessible.",
        "Another program might have locked this location. One possibility is to temporarily delete this item from "
        "your Zelvo Web Panel.",
        false}},
      {DELAYED_LOCAL,
       {"Cannot Sync to Web", NOT_TO_WEB,
        "If the problem continues to persists then temporarily move this item out of your Zelvo folder. Do you want "
        "to locate this item in your Zelvo folder?",
        true},
       {"Cannot Sync to Web", NOT_TO_WEB,
        "Check you Zelvo folder to see if there is something problematic about this item", false}},
      {DELAYED_UPLOAD_STALLED, {"Cannot Upload File", NOT_TO_WEB, "This item is not uploading to the server. ", true}, {}},
      {DELAYED_REMOTE_INUSE,
       {"Cannot Update File", "Fail to update the file. This file is in use. ", LOCKED_FILE, true}, {}},
      {DELAYED_LOCAL_INUSE,
       {"Cannot Upload File", "Fail to upload the file. This file is in use. ", LOCKED_FILE_BLANK, true}, {}},
      {DELAYED_DELETE_INUSE,
       {"Cannot Delete Folder", "Fail to delete the folder. It contains opened file. ", LOCKED_FOLDER, true}, {}},
      {DELAYED_DIR_LOCKED,
       {"Cannot Delete Folder", "Fail to delete the folder. It contains locked file. ", LOCKED_FOLDER_FILE, true}, {}},
      {DELAYED_DOWNLOAD_STALLED,
       {"Cannot Download File", NOT_TO_WEB, "This item is not downloading from the server. ", true}, {}},
      {DELAYED_DELETE_FAILED,
       {"Cannot Delete File", "Fail to delete the File. It may be excluded or not safe to delete. ",
        "This file has been deleted remotely, but you made a change to this file after it is deleted. If this "
        "problem persists, you may need to backup and delete this file manually. Do you want to locate this file "
        "in your Zelvo folder? ",
        true},
       {}},
  };
  // The missing text is taken only when the item does not exist and the code is one that
  // progresspage_delayed_needs_exists names. DELAYED_LOCAL without the item gives its missing
  // text, while DELAYED_UPLOAD_STALLED gives found either way. A code added to that function
  // therefore needs a missing text here, or an empty explanation would be shown.
  for (const auto &row : TABLE) {
    if (row.code != code) continue;
    *out = exists || !progresspage_delayed_needs_exists(code) ? row.found : row.missing;
    return 0;
  }
  return 1;
}

// The sync folder itself is listed under a translated placeholder, which would read badly inside a
// sentence. The comparison works only while the list uses the same translated text.
wxString progresspage_overfull_text(const wxString &shown, int limit) {
  wxString folder = shown == _("<Zelvo Folder>") ? _("the Zelvo Folder") : shown;
  return wxString::Format(_("Cannot Sync the contents of %s, since it contains over %d files."), folder, limit);
}

// With a limit the label is a percentage and the help text holds the amount; without one the label
// is the amount itself. helpfmt must contain exactly one floating-point conversion, since it
// receives the megabytes as a double.
usage_label_t progresspage_usage_label(double used, double limit, const wxString &helpfmt) {
  usage_label_t label;
  // A limit of 0 or less means unlimited and also keeps the division below from dividing by zero.
  if (limit > 0) {
    double p = used / limit * 100;
    label.text = wxString::Format(_("%.1f%%"), p);
    // Tests the unrounded share: 950 of 1000 is exactly 95 and stays normal, while 950.4 of 1000
    // still reads "95.0%" but is red.
    label.red = p > 95;
    label.setHelp = true;
    // 1048576 bytes make one megabyte here, so 52428800 bytes with "%.0fMB uploaded" reads "50MB
    // uploaded".
    label.help = wxString::Format(helpfmt, used / 1048576);
    return label;
  }
  // Whole bytes: a negative or unreadable amount counts as none.
  wxULongLong bytes(used >= 1 && used < 1.8e19 ? static_cast<unsigned long long>(used) : 0);
  // Units of 1024 with one decimal, so 1536 bytes shows as "1.5 KB". The bound of 1.8e19 above
  // lies under 2^64, beyond which turning the double into an integer would be undefined.
  label.text = wxFileName::GetHumanReadableSize(bytes, _("-"), 1, wxSIZE_CONV_TRADITIONAL);
  return label;
}

// ---- the control panel's part ----

void ControlPanel::CreateProgressPage() {
  m_activityPanel = new wxPanel(m_notebook, ID_PANEL_ACTIVITY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL);
  m_activityAreaSizer = progresspage_build(m_activityPanel, GetBitmapResource("../img/text-x-generic.png"));
  // The page's sizer exists only after progresspage_build has set it, so this line has to follow
  // the call.
  m_activitySizer = dynamic_cast<wxBoxSizer *>(m_activityPanel->GetSizer());
}

static void set_usage(wxStaticText *label, const usage_label_t &u) {
  if (!label) return;
  // The null colour puts the label back to its default, so the red goes away once the share falls
  // or the limit is raised.
  label->SetForegroundColour(u.red ? *wxRED : wxNullColour);
  // This runs on each timer tick; skipping an unchanged text avoids needless redrawing.
  if (label->GetLabelText() != u.text) label->SetLabelText(u.text);
  // Without a limit there is nothing to explain: an old text would show
  // last month's amount.
  label->SetHelpText(u.setHelp ? u.help : wxString());
}

// Runs on every tick and also right after a change on the Network page. A failed query leaves what
// is on show as it was, and the transfers and the monthly figures fail independently of each
// other.
void ControlPanel::RefreshActivity() {
  guiutil_progress_item up[20], down[20];
  // Passed by address: they go in as the room in the arrays and are used afterwards as the number
  // of items to show.
  int ups = 20, downs = 20;
  if (m_activityList && guiutil_fetch_current_activity(up, &ups, down, &downs) == 0) {
    m_activityList->Refresh(up, ups, down, downs);
  }

  // The month's figures are a query of the statistics database: only when
  // there is a label to show them.
  wxStaticText *upLabel = m_uploadLimitLabel, *downLabel = m_downloadLimitLabel;
  // One label is enough to go on, because set_usage skips a null one.
  if (!upLabel && !downLabel) return;
  double upBytes = 0, downBytes = 0, upLimit = 0, downLimit = 0;
  if (guiutil_monthly_network_io(&upBytes, &downBytes, &upLimit, &downLimit)) return;
  set_usage(upLabel, progresspage_usage_label(upBytes, upLimit, _("%.0fMB uploaded")));
  set_usage(downLabel, progresspage_usage_label(downBytes, downLimit, _("%.0fMB downloaded")));
}

// RefreshAfterNetworkChange also calls this directly with an event it makes itself, so nothing
// here may depend on a real tick.
void ControlPanel::OnTimer(wxTimerEvent &) { RefreshActivity(); }

// The excluded list is virtual, so only the row's index is passed on and the activity list finds
// the entry behind it.
void ControlPanel::OnExcludedListctrlItemActivated(wxListEvent &event) {
  if (m_activityList) m_activityList->RevealExcludedItem(event.GetIndex());
}

// Whoever fills the paused list must store the path as the row's text and the delay code as its
// item data, since both are taken from the event here.
void ControlPanel::OnPausedListctrlItemActivated(wxListEvent &event) {
  ExplainDelayedItem(event.GetText(), static_cast<int>(event.GetData()));
}

// Shows the message for one delayed item and, on Yes, reveals it. The shown text doubles as the
// path that is looked up, so it has to be the path itself. An unknown code is only logged.
void ControlPanel::ExplainDelayedItem(const wxString &shown, int code) {
  // The engine's paths are UTF-8, whatever the process locale.
  const std::string path(shown.utf8_str().data());
  // This code is not in the explanation table and has to be handled before it is looked up there.
  // Its text also needs the folder's name and the file limit.
  if (code == DELAYED_OVERFULL_DIR) {
    wxMessageDialog box(this, progresspage_overfull_text(shown, guiutil_get_dir_file_limit()),
                        _("Folder has too many files!"), wxOK | wxICON_INFORMATION);
    box.ShowModal();
    return;
  }
  bool exists = false;
  // Only the two codes with a second text need the query, so the others are spared it.
  if (progresspage_delayed_needs_exists(code)) {
    int found = 0;
    // A failed query counts as "does not exist", which leads to the text that offers no reveal.
    exists = guiutil_path_exists_in_sync_folder(&found, path.c_str()) == 0 && found;
  }
  delayed_explanation_t x;
  if (progresspage_delayed_explanation(code, exists, &x)) {
    LOG("Should not go here.");
    return;
  }
  wxMessageDialog box(this, wxGetTranslation(x.message), wxGetTranslation(x.title), wxYES_NO);
  box.SetExtendedMessage(wxGetTranslation(x.extmsg));
  // The missing texts have reveal set to false, so Yes then just closes the box.
  if (box.ShowModal() == wxID_YES && x.reveal) activity_reveal(path.c_str());
}

void ControlPanel::OnToSyncItemActivated(wxListEvent &event) {
  char buf[4096];
  memset(buf, 0, sizeof buf);
  long index = event.GetIndex();
  // A negative index means no row. The upper bound is needed because long can be wider than the
  // int it is narrowed to below.
  if (index < 0 || index > INT32_MAX) return;
  // A nonzero result means there is no text for this row, for example when the list changed after
  // the click, and no box is shown.
  if (guiutil_tosync_fetch_label(buf, sizeof buf, static_cast<int>(index), 1)) return;
  // strnlen keeps the read inside buf even if the text fills it without a terminator. The title
  // carries the row's index as it is, counted from 0.
  wxMessageDialog box(this, gui_text_from_utf8(buf, strnlen(buf, sizeof buf)),
                      wxString::Format(_("Item #%d"), static_cast<int>(index)), wxOK | wxICON_NONE);
  box.ShowModal();
}
