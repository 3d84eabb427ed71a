/*
 * Shows on the control panel's activity page what the sync engine is doing. ActivityList looks up
 * the page's ready-made controls once; if one is missing, m_ready stays false and its public
 * methods do nothing. Each Refresh takes a snapshot of the engine's messages and transfers, has
 * the activity_ functions turn it into texts and gauge values, and applies these through setters
 * that note real changes, so the page is laid out only when needed. The delayed and excluded lists
 * keep a stamp of their last load. The controls belong to the page; only the ActivityItem row
 * objects are owned here.
 */
#include "panel/activitylist.h"

#include <wx/control.h>
#include <wx/debug.h>
#include <wx/intl.h>
#include <wx/log.h>
#include <wx/toplevel.h>
#include <wx/utils.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "common/text.h"
#include "gui/open.h"

// ---- texts ----

// A text field of the engine's records (NUL-terminated within size bytes,
// or the field's bytes) as a wide string.
static wxString field_text(const char *s, size_t size) { return gui_text_from_utf8(s, strnlen(s, size)); }

static int clamp(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

// The ends of the range are shown as words, and the gauge then stands at 1 or 100. In between, the
// two largest units are kept: 3725 seconds give 1 hour and 62 % 60 = 2 minutes, so "1hr 2min
// remaining", and the 5 seconds are dropped; 59 seconds give "59s remaining".
void activity_row_progress(int percent, int seconds, wxString *text, int *gauge) {
  if (percent <= 0) {
    *text = _("Starting");
    *gauge = 1;
    return;
  }
  if (percent >= 99) {
    *text = _("Finished");
    *gauge = 100;
    return;
  }
  // A negative estimate counts as none left and reads "0s".
  int s = seconds < 0 ? 0 : seconds;
  int hours = s / 3600, minutes = (s / 60) % 60, secs = s % 60;
  wxString eta;
  if (hours > 0)
    eta = wxString::Format(_("%dhr %dmin"), hours, minutes);
  else if (minutes > 0)
    eta = wxString::Format(_("%dm %ds"), minutes, secs);
  else
    eta = wxString::Format(_("%ds"), secs);
  *text = eta + _(" remaining");
  *gauge = percent;
}

// One line for several possible activities: the first branch that applies wins, in the order
// scanning, sending, receiving, syncing, vacuuming. A branch without a known percentage asks for a
// pulsing gauge. When none applies, the early return leaves the line not shown.
activity_line_t activity_general_line(const guiutil_progress_msgs_t &m) {
  activity_line_t line;
  int received = m.recvcounts[0] + m.recvcounts[1] + m.recvcounts[2];
  if (m.scanmsg[0]) {
    line.pulse = true;
    line.text = wxString::Format(_("Scanning: %s "), field_text(m.scanmsg, sizeof m.scanmsg));
  } else if (m.sendcount > 0 && m.sendpct >= 0 && m.sendpct <= 100) {
    // Keeps a visible start and never looks complete while updates are still going out: 2 becomes
    // 5, 100 becomes 99. A percentage outside 0..100 does not get here but falls through to the
    // later branches.
    line.gauge = clamp(m.sendpct, 5, 99);
    line.text = wxString::Format(_("Sending: %d update%s "), m.sendcount, m.sendcount == 1 ? "" : "s");
  } else if (m.recvcounts[0] || m.recvcounts[1] || m.recvcounts[2]) {
    line.pulse = true;
    line.text = wxString::Format(_("Received: %d update%s "), received, received == 1 ? "" : "s");
  } else if (m.reconmsg[0]) {
    line.pulse = true;
    line.text = wxString::Format(_("Syncing: %s "), field_text(m.reconmsg, sizeof m.reconmsg));
    line.text2 = wxString::Format(_("%d items"), m.reconitems);
  } else if (m.vacuumsecs) {
    line.pulse = true;
    line.text = _("Vacuuming local database");
    line.text2 = wxString::Format(_("%d changes"), m.vacuumchanges);
  } else {
    return line;
  }
  line.shown = true;
  return line;
}

activity_line_t activity_digest_line(const guiutil_progress_msgs_t &m) {
  activity_line_t line;
  // An empty file name means that no file is being read.
  if (!m.digestfile[0]) return line;
  wxString path = field_text(m.digestfile, sizeof m.digestfile);
  line.shown = true;
  line.gauge = clamp(m.digestpct, 1, 99);
  // AfterLast gives the whole text when there is no slash, so "a/b.txt" and "b.txt" both read as
  // "b.txt".
  line.text = wxString::Format(_("Reading %s "), path.AfterLast('/'));
  // A negative size is turned into 0, which the call below shows as "Not available" instead of a
  // huge unsigned number.
  wxULongLong size(m.digestsize > 0 ? static_cast<unsigned long long>(m.digestsize) : 0);
  line.text2 = wxFileName::GetHumanReadableSize(size, _("Not available"), 1, wxSIZE_CONV_TRADITIONAL);
  return line;
}

// An entry is a number, "#" and a path: "12#docs/a" gives code 12 and "docs/a". Only the first "#"
// splits, so later ones stay in the path. Without one the code is 0 and the whole entry is the
// path. An empty path, as in "5#", is the sync folder itself and gets a name of its own.
void activity_parse_delayed(const char *entry, int *code, wxString *shown) {
  const char *hash = strchr(entry, '#');
  const char *path = entry;
  *code = 0;
  if (hash) {
    *code = atoi(entry);
    path = hash + 1;
  }
  *shown = *path ? gui_text_from_utf8(path, strlen(path)) : wxString(_("<Zelvo Folder>"));
}

// ---- revealing ----

// The reveal's argv is the opener and the folder: the desktop's opener
// starts it, and tells the user when xdg-open is missing.
static long start_async(char **argv) { return argv[0] && argv[1] && platform_open(argv[1]) ? 1 : 0; }

// Replaceable start function; a result above 0 means started. It is called with a null-terminated
// argv.
long (*ACTIVITY_START_COMMAND)(char **argv) = start_async;

// Returns 0 when the command was started, else 1. argv and buf live on this stack frame, so a
// start function must not keep pointers into them after it returns.
int activity_reveal(const char *path) {
  char buf[ACTIVITY_REVEAL_BUF];
  char *argv[4] = {nullptr, nullptr, nullptr, nullptr};
  if (guiutil_argv_for_revealing_file(argv, buf, sizeof buf, path) || !argv[0]) return 1;
  return ACTIVITY_START_COMMAND(argv) > 0 ? 0 : 1;
}

// ---- small changes that report whether anything changed ----

// The page is laid out again only after a pass that changed what takes
// room: a visibility or a text.
static void set_shown(wxWindow *w, bool on, bool *changed) {
  // Show returns true only when the visibility really changed, which is what keeps a quiet pass
  // from causing a layout.
  if (w && w->Show(on)) *changed = true;
}

// Sets a label only when its text differs (each set costs a size request);
// the text is shown as it is, a "&" in a file name included.
static void set_text(wxWindow *w, const wxString &text, bool *changed) {
  if (!w) return;
  if (wxControl *c = dynamic_cast<wxControl *>(w)) {
    // GetLabelText drops mnemonic marks and SetLabelText escapes them, so the two must be used as
    // a pair. Comparing with the raw label would find a name with "&" different on every pass.
    if (c->GetLabelText() == text) return;
    c->SetLabelText(text);
  } else {
    if (w->GetLabel() == text) return;
    w->SetLabel(text);
  }
  *changed = true;
}

// Reports no change, since a gauge takes the same room at any value. The range is set to 100 so
// that values are percentages.
static void set_gauge(wxGauge *g, int value) {
  if (!g) return;
  if (g->GetRange() != 100) g->SetRange(100);
  if (g->GetValue() != value) g->SetValue(value);
}

// ---- ActivityItem ----

ActivityItem::ActivityItem(wxPanel *panel) : m_panel(panel) {
  // slots and names run in parallel. The null slot stands for the gauge, whose member has its own
  // type and needs the cast below.
  wxWindow **slots[] = {&m_icon, &m_name, &m_eta, nullptr};
  const char *names[] = {"fileicon", "filename", "eta", "gauge"};
  for (int i = 0; i < 4; i++) {
    // The lookup goes by window name within this row's panel, so the same four names can serve
    // every row.
    wxWindow *w = m_panel ? m_panel->FindWindow(wxGetTranslation(names[i])) : nullptr;
    if (!w) {
      // A missing child costs only its own part of the row, because set_text and set_gauge skip
      // null windows.
      wxLogError("cannot find window %s", names[i]);
      continue;
    }
    if (slots[i])
      *slots[i] = w;
    else
      m_gauge = dynamic_cast<wxGauge *>(w);
  }
}

bool ActivityItem::Update(char kind, const guiutil_progress_item *item) {
  bool changed = false;
  // The names are compared as texts: the file name class's own equality
  // makes both names absolute first, a look-up of the working directory
  // for each of nine rows every second.
  wxFileName name(field_text(item->name, sizeof item->name));
  if (name.GetFullPath() != m_shown.GetFullPath()) {
    m_shown = name;
    wxString prefix = kind == 'U' ? _("Uploading: ") : _("Downloading: ");
    set_text(m_name, prefix + name.GetFullPath() + _(" "), &changed);
  }
  wxString eta;
  int gauge = 0;
  activity_row_progress(item->percent, item->eta, &eta, &gauge);
  set_text(m_eta, eta, &changed);
  set_gauge(m_gauge, gauge);
  return changed;
}

// Like Hide, returns whether the visibility changed, so that the caller can add it to its layout
// decision.
bool ActivityItem::Show() { return m_panel && m_panel->Show(true); }

bool ActivityItem::Hide() { return m_panel && m_panel->Show(false); }

// ---- DetailsListCtrl ----

DetailsListCtrl::DetailsListCtrl(wxWindow *parent, wxWindowID id, const wxPoint &pos, const wxSize &size, long style,
                                 const wxValidator &validator, const wxString &name)
    : wxListCtrl(parent, id, pos, size, style, validator, name) {}

DetailsListCtrl::~DetailsListCtrl() {}

// All rows share the one attribute object.
wxListItemAttr *DetailsListCtrl::OnGetItemAttr(long) const { return &m_attr; }

// Called by the list whenever it draws a row, so the label is fetched on demand and a failed fetch
// simply draws an empty cell.
wxString DetailsListCtrl::OnGetItemText(long item, long column) const {
  char buf[1024];
  memset(buf, 0, sizeof buf);
  // The engine takes an int, so the index is checked against its range before the cast.
  if (column != 0 || item < 0 || item > INT32_MAX) return wxString();
  if (guiutil_tosync_fetch_label(buf, sizeof buf, static_cast<int>(item), 0)) return wxString();
  return field_text(buf, sizeof buf);
}

// ---- ExcludedListCtrl ----

ExcludedListCtrl::ExcludedListCtrl(wxWindow *parent, wxWindowID id, const wxPoint &pos, const wxSize &size,
                                   long style, const wxValidator &validator, const wxString &name)
    : wxListCtrl(parent, id, pos, size, style | wxLC_VIRTUAL, validator, name) {}

// Rows and item count must change together, since the list asks for texts up to its count. The
// repaint is requested even when the count stays the same, because the texts may differ.
void ExcludedListCtrl::SetRows(std::vector<wxString> &&rows) {
  m_rows = std::move(rows);
  SetItemCount(static_cast<long>(m_rows.size()));
  Refresh();
}

void ExcludedListCtrl::RemoveRow(long index) {
  if (index < 0 || index >= static_cast<long>(m_rows.size())) return;
  m_rows.erase(m_rows.begin() + index);
  SetItemCount(static_cast<long>(m_rows.size()));
  Refresh();
}

// A row outside the current vector reads as empty, which covers a list still asking by an older
// count.
wxString ExcludedListCtrl::OnGetItemText(long item, long column) const {
  if (column != 0 || item < 0 || item >= static_cast<long>(m_rows.size())) return wxString();
  return m_rows[static_cast<size_t>(item)];
}

// ---- ActivityList ----

// A failed construction check: the toolkit's assertion mechanism with the
// member's name as the condition (the tray's handler logs it).
static void construction_failed(const char *cond, const char *msg) {
  if (wxTheAssertHandler) wxOnAssert(__FILE__, __LINE__, "ActivityList", cond, msg);
}

// The result of the lookup decides for good whether this object works: the page is not searched
// again later.
ActivityList::ActivityList(wxBoxSizer *area) : m_area(area) { m_ready = Construct(); }

// Stops at the first control that is missing or of the wrong type, reports it and returns false.
// What was found until then stays in the members, so the destructor must cope with a half-filled
// object.
bool ActivityList::Construct() {
  // Under the control panel only: the page's ids are not unique in the
  // program.
  wxWindow *root = m_area ? m_area->GetContainingWindow() : nullptr;
  // The search starts at the top-level window, so the controls may sit anywhere in it and not only
  // below the sizer's own window.
  if (root) root = wxGetTopLevelParent(root);
  auto find = [root](int id) -> wxWindow * { return root ? root->FindWindow(id) : nullptr; };

  mNoActivityMsg = find(activity_id::PANEL_NO_IO);
  // The comma operator reports the failure and still returns false in one statement; the checks
  // below use the same form.
  if (!mNoActivityMsg) return construction_failed("mNoActivityMsg", "id not found: ID_PANEL_NO_IO"), false;

  struct list_t {
    int id;
    wxListCtrl **member;
    const char *cond, *msg, *title;
  } lists[] = {
      {activity_id::TOSYNC_LISTCTRL, nullptr, "mDetails", "id not found: ID_TOSYNC_LISTCTRL", "Files to Sync"},
      {activity_id::EXCLUDED_LISTCTRL, &mExcListCtrl, "mExcListCtrl", "id not found: ID_EXCLUDED_LISTCTRL",
       "Excluded Files"},
      {activity_id::PAUSED_LISTCTRL, &mDelayListCtrl, "mDelayListCtrl", "id not found: ID_PAUSED_LISTCTRL",
       "Delayed Items"},
  };
  for (const list_t &l : lists) {
    wxListCtrl *list = nullptr;
    // A null member marks mDetails: it is a DetailsListCtrl pointer, which cannot be written
    // through a pointer to wxListCtrl pointers.
    if (l.member) {
      list = dynamic_cast<wxListCtrl *>(find(l.id));
      *l.member = list;
    } else {
      mDetails = dynamic_cast<DetailsListCtrl *>(find(l.id));
      list = mDetails;
    }
    if (!list) return construction_failed(l.cond, l.msg), false;
    // The table holds plain literals, so the title is translated here at run time.
    list->InsertColumn(0, wxGetTranslation(l.title), wxLIST_FORMAT_LEFT, 340);
    if (list == mDetails) mDetails->SetItemCount(0);
    // Stays null for a plain list control; the excluded rows are then inserted one by one instead
    // of handed over as a vector.
    if (list == mExcListCtrl) m_excFast = dynamic_cast<ExcludedListCtrl *>(list);
    // Every list starts hidden; Refresh decides which one appears.
    list->Hide();
  }

  struct control_t {
    int id;
    wxWindow **window;
    wxGauge **gauge;
    const char *cond, *msg;
  } controls[] = {
      {activity_id::DIGEST_PROG_PANEL, &mDigestPanel, nullptr, "mDigestPanel", "id not found: ID_DIGEST_PROG_PANEL"},
      {activity_id::DIGEST_PROG_TEXT, &mDigestText, nullptr, "mDigestText", "id not found: ID_DIGEST_PROG_TEXT"},
      {activity_id::DIGEST_PROG_TEXT2, &mDigestText2, nullptr, "mDigestText2", "id not found: ID_DIGEST_PROG_TEXT2"},
      {activity_id::DIGEST_PROG_GAUGE, nullptr, &mDigestGauge, "mDigestGauge", "id not found: ID_DIGEST_PROG_GAUGE"},
      {activity_id::GENERAL_PROG_PANEL, &mGeneralPanel, nullptr, "mGeneralPanel",
       "id not found: ID_GENERAL_PROG_PANEL"},
      {activity_id::GENERAL_PROG_TEXT, &mGeneralText, nullptr, "mGeneralText", "id not found: ID_GENERAL_PROG_TEXT"},
      {activity_id::GENERAL_PROG_TEXT2, &mGeneralText2, nullptr, "mGeneralText2",
       "id not found: ID_GENERAL_PROG_TEXT2"},
      {activity_id::GENERAL_PROG_GAUGE, nullptr, &mGeneralGauge, "mGeneralGauge",
       "id not found: ID_GENERAL_PROG_GAUGE"},
  };
  for (const control_t &c : controls) {
    wxWindow *w = find(c.id);
    if (c.gauge) {
      *c.gauge = dynamic_cast<wxGauge *>(w);
      // Using the cast's result makes a window of another type under this id count as missing.
      w = *c.gauge;
    } else {
      *c.window = w;
    }
    if (!w) return construction_failed(c.cond, c.msg), false;
  }

  // The zeroed slots matter: the loops over the rows stop at the first null pointer, so
  // ACTIVITY_ROW_SLOTS must stay greater than ACTIVITY_ROWS.
  mItems = static_cast<ActivityItem **>(calloc(ACTIVITY_ROW_SLOTS, sizeof(ActivityItem *)));
  if (!mItems) return construction_failed("mItems", "calloc failed"), false;
  static const char *const ROW_CONDS[ACTIVITY_ROWS] = {"mItems[0]", "mItems[1]", "mItems[2]", "mItems[3]", "mItems[4]",
                                                       "mItems[5]", "mItems[6]", "mItems[7]", "mItems[8]"};
  for (int i = 0; i < ACTIVITY_ROWS; i++) {
    wxPanel *p = dynamic_cast<wxPanel *>(find(activity_id::IO_PROG_PANEL[i]));
    if (!p) {
      char msg[64];
      snprintf(msg, sizeof msg, "id not found: %d", activity_id::IO_PROG_PANEL[i]);
      return construction_failed("p", msg), false;
    }
    // The non-throwing form gives null on lack of memory, so this failure is reported like the
    // others.
    mItems[i] = new (std::nothrow) ActivityItem(p);
    if (!mItems[i]) return construction_failed(ROW_CONDS[i], "new ActivityItem failed"), false;
  }
  return true;
}

ActivityList::~ActivityList() {
  if (!mItems) return;
  // Construction may have ended midway, so the loop stops at the first empty slot as well as at
  // the last one.
  for (int i = 0; i < ACTIVITY_ROW_SLOTS && mItems[i]; i++) delete mItems[i];
  free(mItems);
}

void ActivityList::Hide() {
  if (!m_ready) return;
  bool changed = false;
  set_shown(mNoActivityMsg, false, &changed);
  for (int i = 0; mItems[i]; i++) changed |= mItems[i]->Hide();
  m_area->Layout();
}

// Rebuilds the "Delayed Items" list when the entries changed; whether it
// was rebuilt.
bool ActivityList::RefreshDelayed() {
  std::vector<char> buf(ACTIVITY_DELAYED_BUF);
  int stamp = 0;
  // On a failed fetch the list keeps the rows of the last good one.
  if (guiutil_fetch_stalled_paths(buf.data(), static_cast<int>(buf.size()), &stamp)) return false;
  // An unchanged stamp means the same entries; skipping the rebuild keeps the user's selection and
  // scroll position.
  if (stamp == m_delayedStamp) return false;
  mDelayListCtrl->Freeze();
  mDelayListCtrl->DeleteAllItems();
  const char *end = buf.data() + buf.size();
  // The buffer holds entries one after another, each ended by a NUL, and an empty entry ends them.
  // "3#a" has length 3, so the next entry starts 4 bytes further on.
  for (const char *e = buf.data(); e < end && *e;) {
    size_t len = strnlen(e, static_cast<size_t>(end - e));
    if (e + len == end) break;  // an entry without its NUL: not a whole entry
    int code = 0;
    wxString shown;
    activity_parse_delayed(e, &code, &shown);
    // Inserting at 0 puts each entry above the one before, so the last entry of the buffer ends up
    // on top. The returned index is the one the code must be attached to.
    long at = mDelayListCtrl->InsertItem(0, shown);
    if (at >= 0) mDelayListCtrl->SetItemData(at, code);
    e += len + 1;
  }
  mDelayListCtrl->Thaw();
  // Stored only after the rebuild, so the same entries are not loaded again on the next pass.
  m_delayedStamp = stamp;
  return true;
}

// Reloads the "Excluded Files" list when the excluded-items file changed,
// then drops at most one row whose item is gone; whether the rows changed.
void ActivityList::SetExcludedRows(std::vector<wxString> &&rows) {
  // The virtual list takes the whole vector at once. The plain control needs an insertion per row
  // and is frozen meanwhile, so that it does not repaint for each.
  if (m_excFast) {
    m_excFast->SetRows(std::move(rows));
    return;
  }
  mExcListCtrl->Freeze();
  mExcListCtrl->DeleteAllItems();
  for (size_t i = 0; i < rows.size(); i++) mExcListCtrl->InsertItem(static_cast<long>(i), rows[i]);
  mExcListCtrl->Thaw();
}

void ActivityList::RemoveExcludedRow(long index) {
  if (m_excFast)
    m_excFast->RemoveRow(index);
  else
    mExcListCtrl->DeleteItem(index);
}

// Works in two steps: a reload when the fetch hands out new data, then a look at a few rows for
// items that have vanished since. Both report through the one result, which feeds the caller's
// layout decision.
bool ActivityList::RefreshExcluded() {
  bool changed = false;
  char *data = nullptr;
  // A successful call without data leaves the rows as they are. The block it hands out is released
  // here with free.
  if (guiutil_fetch_excluded_paths(&data, &m_excludedStamp) == 0 && data) {
    std::vector<wxString> rows;
    // Same layout as the delayed entries: texts ended by a NUL each, an empty one ending the list.
    for (const char *e = data; *e; e += strlen(e) + 1) {
      int visible = 0;
      // An entry is listed only when the check succeeds and finds it visible; a failed check
      // leaves it out.
      if (guiutil_path_visible_in_sync_folder(&visible, e) == 0 && visible)
        rows.push_back(gui_text_from_utf8(e, strlen(e)));
    }
    free(data);
    SetExcludedRows(std::move(rows));
    changed = true;
  }
  long count = mExcListCtrl->GetItemCount();
  long top = count > 0 ? mExcListCtrl->GetTopItem() : 0;
  if (top < 0) top = 0;
  // Starts at the first row in view and checks at most ACTIVITY_PRUNE_ROWS rows, which bounds the
  // number of existence checks in one pass however long the list is.
  for (long i = top; i < count && i < top + ACTIVITY_PRUNE_ROWS; i++) {
    int exists = 0;
    wxString text = mExcListCtrl->GetItemText(i);
    // A failed check counts as gone. The temporary from utf8_str lives to the end of the
    // condition, so the pointer stays valid during the call.
    if (guiutil_path_exists_in_sync_folder(&exists, text.utf8_str().data()) || !exists) {
      RemoveExcludedRow(i);
      changed = true;
      // After a removal count and the later indexes are out of date, so the loop must end; the
      // next pass goes on.
      break;
    }
  }
  return changed;
}

// One pass over the whole page: the two progress lines, then the transfer rows, then the choice
// among the lists and the idle panel. shown records that something is on display and suppresses
// the idle panel; changed records that something moved and triggers the layout. Either array may
// be null, which counts as empty.
void ActivityList::Refresh(const guiutil_progress_item *uploads, int uploadCount,
                           const guiutil_progress_item *downloads, int downloadCount) {
  if (!m_ready) return;
  bool shown = false, changed = false;
  guiutil_progress_msgs_t msgs;
  // Zeroed first, so that fields the call does not fill read as no activity.
  memset(&msgs, 0, sizeof msgs);
  guiutil_progress_messages(&msgs);

  activity_line_t digest = activity_digest_line(msgs);
  if (digest.shown) {
    set_gauge(mDigestGauge, digest.gauge);
    set_text(mDigestText, digest.text, &changed);
    set_text(mDigestText2, digest.text2, &changed);
    shown = true;
  }
  // Comes after the texts are set, so a panel that appears already has its current content.
  set_shown(mDigestPanel, digest.shown, &changed);

  activity_line_t general = activity_general_line(msgs);
  if (general.shown) {
    if (general.pulse) {
      // The percentage is unknown here; each pass moves the gauge on by one step.
      mGeneralGauge->Pulse();
    } else {
      // Always set: a gauge that pulsed may still hold the same value, and
      // only a set value ends the pulsing.
      if (mGeneralGauge->GetRange() != 100) mGeneralGauge->SetRange(100);
      mGeneralGauge->SetValue(general.gauge);
    }
    set_text(mGeneralText, general.text, &changed);
    set_text(mGeneralText2, general.text2, &changed);
    shown = true;
  }
  set_shown(mGeneralPanel, general.shown, &changed);

  // Rows are handed out again on every pass, uploads first.
  int row = 0;
  // Transfers beyond the last row are not shown. With nine rows, 7 uploads and 5 downloads appear
  // as 7 uploads and 2 downloads.
  for (int i = 0; uploads && i < uploadCount && mItems[row]; i++, row++) {
    // The |= form makes the call happen every time; with || the row would no longer be updated
    // once changed is true.
    changed |= mItems[row]->Update('U', &uploads[i]);
    changed |= mItems[row]->Show();
    shown = true;
  }
  for (int i = 0; downloads && i < downloadCount && mItems[row]; i++, row++) {
    changed |= mItems[row]->Update('D', &downloads[i]);
    changed |= mItems[row]->Show();
    shown = true;
  }
  // Rows left over from a busier pass still hold old transfers and must be hidden.
  for (; mItems[row]; row++) changed |= mItems[row]->Hide();

  // Which of the lists and the no-activity panel shows is decided first and
  // set once, so that nothing is hidden and shown again within a pass.
  bool showDelayed = false, showExcluded = false, showIdle = false;
  changed |= RefreshDelayed();
  // Delayed items take precedence: while there are some, the excluded list is neither refreshed
  // nor shown.
  if (mDelayListCtrl->GetItemCount() > 0) {
    showDelayed = true;
    shown = true;
  } else if (!guiutil_is_syncing()) {
    // Done only when nothing is syncing, which also spares the path checks during a sync. The
    // state is asked again below before the idle panel is chosen, since it may have changed
    // meanwhile.
    changed |= RefreshExcluded();
    if (mExcListCtrl->GetItemCount() > 0)
      showExcluded = true;
    else if (!guiutil_is_syncing())
      showIdle = !shown;
  }
  set_shown(mDetails, false, &changed);
  set_shown(mExcListCtrl, showExcluded, &changed);
  set_shown(mDelayListCtrl, showDelayed, &changed);
  set_shown(mNoActivityMsg, showIdle, &changed);
  if (changed) {
    m_area->Layout();
    // The content's size may have changed too, so the containing window's scrollable area is
    // fitted to it.
    if (wxWindow *w = m_area->GetContainingWindow()) w->FitInside();
  }
}

void ActivityList::RevealExcludedItem(long index) {
  // Also covers the index -1 that list controls use for "no row".
  if (!m_ready || index < 0 || index >= mExcListCtrl->GetItemCount()) return;
  // The first column's text serves as the path to reveal, so it must stay the bare path without
  // any decoration.
  wxString text = mExcListCtrl->GetItemText(index, 0);
  activity_reveal(text.utf8_str().data());
}
