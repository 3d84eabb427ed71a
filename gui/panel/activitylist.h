// The model behind the control panel's Progress page. The page's controls
// are built once with placeholder contents; ActivityList finds them under
// the control panel window and, on every refresh, decides what is visible
// and what it says: the digest line, the general line, up to nine transfer
// rows (ActivityItem), the delayed items, the excluded files and the
// no-activity panel. Everything runs on the GUI thread; the data comes from
// the facade.
//
// Texts from the engine (names, paths, labels) are UTF-8 and are read as
// UTF-8 whatever the process locale: under the "C" locale the locale's
// multibyte conversion would turn every non-ASCII name into an empty text.
#pragma once

#include <wx/filename.h>
#include <wx/gauge.h>
#include <wx/listctrl.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/string.h>

#include <vector>

#include "facade/guiutil.h"

// The ids of the Progress page's controls, as the control panel's window-id
// table gives them. The page's ids overlap those of other windows (10060 is
// also a control of the proxy dialog, 10037 one of the setup wizard), so they
// are only ever looked up under the control panel window.
namespace activity_id {
constexpr int PANEL_ACTIVITY = 10041;
constexpr int SCROLLEDWINDOW = 10009;
constexpr int PANEL_NO_IO = 10038;
constexpr int GENERAL_PROG_PANEL = 10058;
constexpr int GENERAL_PROG_BITMAP = 10075;
constexpr int GENERAL_PROG_TEXT = 10060;
constexpr int GENERAL_PROG_TEXT2 = 10061;
constexpr int GENERAL_PROG_GAUGE = 10059;
constexpr int DIGEST_PROG_PANEL = 10037;
constexpr int DIGEST_PROG_TEXT = 10071;
constexpr int DIGEST_PROG_TEXT2 = 10074;
constexpr int DIGEST_PROG_GAUGE = 10068;
constexpr int TOSYNC_LISTCTRL = 10051;
constexpr int EXCLUDED_LISTCTRL = 10054;
constexpr int PAUSED_LISTCTRL = 10055;
// The nine transfer rows, top to bottom, and the gauge of each.
constexpr int IO_PROG_PANEL[9] = {10012, 10035, 10033, 10031, 10029, 10025, 10023, 10010, 10014};
constexpr int IO_PROG_GAUGE[9] = {10011, 10036, 10034, 10032, 10030, 10028, 10024, 10013, 10015};
}  // namespace activity_id

// The number of transfer rows of the page.
#define ACTIVITY_ROWS 9
// Entries of the row table: the rows, then at least one NULL.
#define ACTIVITY_ROW_SLOTS 20
// Rows of the excluded list checked for a vanished file on one pass.
#define ACTIVITY_PRUNE_ROWS 20
// The buffer of the delayed entries and of a reveal's argument vector.
#define ACTIVITY_DELAYED_BUF 8192
#define ACTIVITY_REVEAL_BUF 2048

// ---- texts of the page, as pure functions ----

// A transfer row's time text and gauge value: percent 0 "Starting" at 1,
// 99 and above "Finished" at 100, otherwise the remaining time
// ("1hr 2min remaining", "2m 5s remaining", "59s remaining") at percent.
void activity_row_progress(int percent, int seconds, wxString *text, int *gauge);

// What the general line shows for one progress-message record.
struct activity_line_t {
  bool shown = false;  // false: the panel is hidden
  bool pulse = false;  // the gauge pulses instead of showing gauge
  int gauge = 0;
  wxString text, text2;
};
// The general line: scanning, sending, received, syncing, vacuuming, in this
// order of precedence, or hidden.
activity_line_t activity_general_line(const guiutil_progress_msgs_t &msgs);
// The digest line: "Reading <base name> ", the total size (text2), the
// percent kept within 1 to 99; hidden without a digest text.
activity_line_t activity_digest_line(const guiutil_progress_msgs_t &msgs);

// One delayed entry ("<code>#<path>", "31:<id>#<path>", or a bare path with
// code 0): its code, and the text the list shows for it (the path read as
// UTF-8, "<Zelvo Folder>" for an empty path).
void activity_parse_delayed(const char *entry, int *code, wxString *shown);

// ---- revealing an item of the sync folder ----

// Starts a reveal command without waiting for it; the toolkit's
// asynchronous execute without a process object. Tests replace it to
// record the vector. The result is the started process's id, 0 when none.
extern long (*ACTIVITY_START_COMMAND)(char **argv);
// Shows the item at path (relative to the sync folder, UTF-8) in the file
// manager: the facade's reveal vector, started with ACTIVITY_START_COMMAND.
// 0 when the command was started, 1 when the vector could not be built or
// the start failed.
int activity_reveal(const char *path);

// ---- the page's parts ----

// One pre-built transfer row: icon, name, remaining time and gauge.
class ActivityItem {
 public:
  explicit ActivityItem(wxPanel *panel);
  // Shows one transfer; kind 'U' is an upload, anything else a download.
  // The name label is set only when the file changes. Whether a text
  // changed (the row then needs a new layout).
  bool Update(char kind, const guiutil_progress_item *item);
  // Show and hide the row; whether its visibility changed.
  bool Show();
  bool Hide();

 private:
  wxFileName m_shown;
  wxWindow *m_icon = nullptr;
  wxWindow *m_name = nullptr;
  wxWindow *m_eta = nullptr;
  wxGauge *m_gauge = nullptr;
  wxPanel *m_panel;
};

// The "Files to Sync" list: a virtual list over the engine's items not in
// sync.
class DetailsListCtrl : public wxListCtrl {
 public:
  DetailsListCtrl(wxWindow *parent, wxWindowID id = wxID_ANY, const wxPoint &pos = wxDefaultPosition,
                  const wxSize &size = wxDefaultSize, long style = wxLC_REPORT | wxLC_VIRTUAL,
                  const wxValidator &validator = wxDefaultValidator, const wxString &name = wxListCtrlNameStr);
  ~DetailsListCtrl() override;
  wxListItemAttr *OnGetItemAttr(long item) const override;
  wxString OnGetItemText(long item, long column) const override;

 private:
  mutable wxListItemAttr m_attr;
};

// The "Excluded Files" list in its fast form: a virtual list over the
// entries the activity list loaded. A plain list control inserts its rows
// one by one and measures each row's text on insertion, some 20 µs a row:
// 0.2 s of a blocked GUI thread for an excluded-items file of 10,000
// entries. The page creates this class with wxLC_VIRTUAL for
// ID_EXCLUDED_LISTCTRL; the activity list also works with a plain list.
class ExcludedListCtrl : public wxListCtrl {
 public:
  ExcludedListCtrl(wxWindow *parent, wxWindowID id = wxID_ANY, const wxPoint &pos = wxDefaultPosition,
                   const wxSize &size = wxDefaultSize,
                   long style = wxLC_REPORT | wxLC_VIRTUAL | wxLC_SINGLE_SEL | wxBORDER_NONE,
                   const wxValidator &validator = wxDefaultValidator, const wxString &name = wxListCtrlNameStr);
  // Replaces all rows.
  void SetRows(std::vector<wxString> &&rows);
  // Removes one row; an index out of range changes nothing.
  void RemoveRow(long index);
  wxString OnGetItemText(long item, long column) const override;

 private:
  std::vector<wxString> m_rows;
};

class ActivityList {
 public:
  // area: the sizer of the page's scrolled activity area; the controls are
  // looked up under the top-level window that holds it (the control panel),
  // so the list is made after the page. A control that is missing stops the
  // construction with a failed assertion and leaves the list not ready.
  explicit ActivityList(wxBoxSizer *area);
  ~ActivityList();
  ActivityList(const ActivityList &) = delete;
  ActivityList &operator=(const ActivityList &) = delete;

  // One pass over the whole page with the current transfers.
  void Refresh(const guiutil_progress_item *uploads, int uploadCount, const guiutil_progress_item *downloads,
               int downloadCount);
  // Reveals the item of that row of the "Excluded Files" list.
  void RevealExcludedItem(long index);
  // Hides the no-activity panel and the rows.
  void Hide();
  bool IsReady() const { return m_ready; }

 private:
  bool Construct();
  bool RefreshDelayed();
  bool RefreshExcluded();
  void SetExcludedRows(std::vector<wxString> &&rows);
  void RemoveExcludedRow(long index);

  wxWindow *mNoActivityMsg = nullptr;
  wxWindow *mDigestPanel = nullptr;
  wxWindow *mDigestText = nullptr;
  wxWindow *mDigestText2 = nullptr;
  wxGauge *mDigestGauge = nullptr;
  wxWindow *mGeneralPanel = nullptr;
  wxWindow *mGeneralText = nullptr;
  wxWindow *mGeneralText2 = nullptr;
  wxGauge *mGeneralGauge = nullptr;
  DetailsListCtrl *mDetails = nullptr;
  wxListCtrl *mExcListCtrl = nullptr;
  ExcludedListCtrl *m_excFast = nullptr;  // mExcListCtrl when it is the virtual form
  int m_excludedStamp = 0;
  wxListCtrl *mDelayListCtrl = nullptr;
  int m_delayedStamp = 0;
  ActivityItem **mItems = nullptr;
  wxBoxSizer *m_area;
  bool m_ready = false;
};
