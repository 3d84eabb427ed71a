// The selective-sync tree: the account's folders with three-state check
// boxes, loaded from the facade one level ahead of what is shown, and the
// list of excluded folders as the user edits it, stored only on request.
//
// Paths are relative to the sync folder with a "/" after every component
// ("Photos/", "Photos/2019/"); the top item (the sync folder itself) has the
// empty path. The trailing "/" keeps "Photos/" from covering "Photos2/".
//
// What holds:
// - The exclusion list never holds an entry below another one (an edit
//   keeps it so; a stored list is taken as it is).
// - An item is unchecked when its path is below an entry of the list,
//   undetermined when an entry is below its path, checked otherwise; the
//   top item always shows checked.
// - Each item's children are fetched once, when it is first expanded (or
//   built, for the top item); an item the facade lists no folders for stays
//   unbuilt and is asked again at its next expansion.
// - Labels are told apart ignoring case: a remote "Foo" and a local "foo"
//   make one item.
// - A folder is built with the toolkit's view detached from the items (the
//   view's cost per added item grows with the item's siblings), so a click
//   on the expander of a folder not built yet expands it just after the
//   event, once built; expanded folders stay expanded across a build.
// - A click on a box toggles it once (the row's selection that comes with
//   it does not toggle it back); a click on a row's text toggles its box.
//
// The rules over paths are free functions over a child-list provider, so
// they run without a display. GUI thread only.
#pragma once

#include <wx/arrstr.h>
#include <wx/checkbox.h>
#include <wx/clntdata.h>
#include <wx/string.h>
#include <wx/dataview.h>
#include <wx/treelist.h>

#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/testhook.h"

// ---- the rules over paths ----

// Whether path lies below (or is) an entry of list: it begins with one.
bool SelSyncIsBelow(const wxString &path, const wxArrayString &list);
// Whether an entry of list lies below (or is) path: one begins with path.
bool SelSyncIsAbove(const wxString &path, const wxArrayString &list);
// The path of the folder holding path ("A/B/" gives "A/", "A/" gives "").
wxString SelSyncParentPath(const wxString &path);

// The paths of the children of the folder at a path, as far as the tree
// holds them.
typedef std::function<wxArrayString(const wxString &path)> SelSyncKidsFn;

// After an uncheck of path: nothing when path is already excluded; else
// every entry below path goes and path is appended.
void SelSyncAddExcPath(const wxString &path, wxArrayString *exc);
// After a check of path: the entries below path go; an excluded ancestor
// goes too and is replaced by everything inside it except the way down to
// path (the siblings of each folder on the way, from kids).
void SelSyncRemoveExcPath(const wxString &path, const SelSyncKidsFn &kids, wxArrayString *exc);

// A sorted copy of an exclusion list that answers the state of a path in
// (depth x log n) instead of a scan of the list.
class SelSyncExcIndex {
 public:
  void Reset(const wxArrayString &exc);
  wxCheckBoxState StateOf(const wxString &path) const;

 private:
  std::vector<wxString> sorted_;
};

// Whether the stored include list of an older version holds entries.
bool SelSyncIncPathsStored();

// ---- the tree ----

// What every item carries: its path, whether its children were fetched, and
// its children by case-folded label.
class SelSyncData : public wxClientData {
 public:
  explicit SelSyncData(const wxString &path);
  ~SelSyncData() override;

  wxString path;
  bool built;
  std::unordered_map<std::string, wxTreeListItem> kids;
  // Whether the view shows it expanded.
  bool expanded;
  // The last child appended (appending after it costs nothing).
  wxTreeListItem last;
};

class SelSyncTreeListCtrl : public wxTreeListCtrl, public TestHookItemDriver {
 public:
  SelSyncTreeListCtrl(wxWindow *parent, wxWindowID id, const wxPoint &pos = wxDefaultPosition,
                      const wxSize &size = wxDefaultSize, long style = wxTL_DEFAULT_STYLE);
  ~SelSyncTreeListCtrl() override;

  // Rebuilds the whole tree: the top item named label, checked, built and
  // expanded, and the exclusion list reloaded from the options.
  void Populate(const wxString &label);
  // Reloads the exclusion list from the options (a failed read keeps it).
  void FetchIncExcPaths();
  // Fetches the children and grandchildren of item and adds those missing.
  void BuildNode(wxTreeListItem item);
  // Whether item has a child whose text equals label ignoring case; the
  // child in *found when given.
  bool NodeHasItem(wxTreeListItem item, const wxString &label, wxTreeListItem *found = nullptr);
  wxCheckBoxState CalculateState(wxTreeListItem item);
  void AddExcPath(const wxString &path);
  void RemoveExcPath(const wxString &path, wxTreeListItem item);
  static bool IsBelow(const wxString &path, const wxArrayString &list) { return SelSyncIsBelow(path, list); }
  static bool IsAbove(const wxString &path, const wxArrayString &list) { return SelSyncIsAbove(path, list); }
  bool IsTopLevelItem(wxTreeListItem item);
  // True when no child of item is checked or undetermined (so also for an
  // item without children).
  bool AreAllKidsUnchecked(wxTreeListItem item);
  void CheckTopLevelItem();
  // Stores the exclusion list (and an empty include list) through the
  // facade. 0 when stored; 1 when the facade refused or failed (logged),
  // *refused then the first path it refuses (empty: the store failed).
  int SaveIncExcPaths(wxString *refused);

  // The handlers' work, also run by the test hook. Expanding: whether the
  // expansion may happen (the item built first when it was not). Checked:
  // after the item's box changed by a click; whether the exclusion list was
  // edited. Selected: a click on a row's text toggles its box.
  bool ExpandingAllowed(wxTreeListItem item);
  bool ItemChecked(wxTreeListItem item);
  bool ItemSelected(wxTreeListItem item);

  // Called after every edit of the exclusion list by the user (the page
  // enables "Apply").
  void SetEditedCallback(std::function<void()> fn) { edited_ = std::move(fn); }

  const wxArrayString &GetExcPaths() const { return exc_; }
  wxTreeListItem GetTopItem() const { return top_; }
  wxString GetItemPath(wxTreeListItem item) const;
  // The item whose path is path ("" the top item), or an invalid item.
  wxTreeListItem FindItemByPath(const wxString &path) const;

  // The test hook's commands on an item by path: an expansion as a click on
  // its expander, a box set as a click sets it. "OK" or "ERROR - ...".
  std::string HookExpand(const std::string &path) override;
  std::string HookCheck(const std::string &path, bool on) override;

 private:
  SelSyncData *DataOf(wxTreeListItem item) const;
  // The paths of item's children present in the tree.
  wxArrayString KidPaths(wxTreeListItem item) const;
  // A new child of parent (whose data is pd) with label.
  wxTreeListItem AppendKid(wxTreeListItem parent, SelSyncData *pd, const wxString &label);
  const SelSyncExcIndex &Index();
  // Whether the pointer is over item's check box.
  bool PointerOnBox(wxTreeListItem item);
  void DetachView();
  void ReattachView();
  void ReexpandBelow(wxTreeListItem item);
  void MarkCollapsed(wxTreeListItem item);
  void BuildAndExpand(const wxString &path);
  void OnExpanded(wxTreeListEvent &event);
  void OnCollapsed(wxDataViewEvent &event);
  void OnExpanding(wxTreeListEvent &event);
  void OnChecked(wxTreeListEvent &event);
  void OnSelected(wxTreeListEvent &event);

  wxTreeListItem top_;
  wxArrayString exc_;
  SelSyncExcIndex index_;
  bool index_stale_;
  bool in_handler_;
  std::function<void()> edited_;
  int detached_;
  wxDataViewModel *detached_model_;
};
