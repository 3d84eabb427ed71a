#include "panel/selsync.h"

#include <wx/artprov.h>
#include <wx/dataview.h>
#include <wx/imaglist.h>
#include <wx/renderer.h>
#include <wx/utils.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "common/zelvojson.h"
#include "facade/guiutil.h"

// ---- the rules over paths ----

bool SelSyncIsBelow(const wxString &path, const wxArrayString &list) {
  for (const wxString &entry : list)
    if (path.StartsWith(entry)) return true;
  return false;
}

bool SelSyncIsAbove(const wxString &path, const wxArrayString &list) {
  for (const wxString &entry : list)
    if (entry.StartsWith(path)) return true;
  return false;
}

wxString SelSyncParentPath(const wxString &path) {
  if (path.empty()) return path;
  // The "/" before the last component, if any (the path ends with one).
  size_t end = path.length() - 1;
  size_t slash = end == 0 ? wxString::npos : path.rfind('/', end - 1);
  return slash == wxString::npos ? wxString() : path.Left(slash + 1);
}

void SelSyncAddExcPath(const wxString &path, wxArrayString *exc) {
  if (SelSyncIsBelow(path, *exc)) return;
  for (size_t i = exc->size(); i-- > 0;)
    if ((*exc)[i].StartsWith(path)) exc->RemoveAt(i);
  exc->Add(path);
}

void SelSyncRemoveExcPath(const wxString &path, const SelSyncKidsFn &kids, wxArrayString *exc) {
  wxString widest;
  bool ancestor = false;
  for (size_t i = exc->size(); i-- > 0;) {
    const wxString entry = (*exc)[i];
    if (entry.StartsWith(path)) {
      // The folder itself or something inside it.
      exc->RemoveAt(i);
    } else if (path.StartsWith(entry)) {
      exc->RemoveAt(i);
      if (!ancestor || widest.StartsWith(entry)) widest = entry;
      ancestor = true;
    }
  }
  if (!ancestor) return;
  // Everything inside the widest excluded ancestor stays excluded except the
  // way down to path.
  wxString node = SelSyncParentPath(path);
  for (;;) {
    for (const wxString &kid : kids(node))
      if (!path.StartsWith(kid)) exc->Add(kid);
    if (node == widest || node.empty()) break;
    node = SelSyncParentPath(node);
  }
}

void SelSyncExcIndex::Reset(const wxArrayString &exc) {
  sorted_.assign(exc.begin(), exc.end());
  std::sort(sorted_.begin(), sorted_.end());
}

wxCheckBoxState SelSyncExcIndex::StateOf(const wxString &path) const {
  // Below an entry: one of path's own prefixes ending in "/" is listed.
  for (size_t pos = path.find('/'); pos != wxString::npos; pos = path.find('/', pos + 1))
    if (std::binary_search(sorted_.begin(), sorted_.end(), path.Left(pos + 1))) return wxCHK_UNCHECKED;
  // An entry below path: the first entry not before path begins with it.
  auto it = std::lower_bound(sorted_.begin(), sorted_.end(), path);
  if (it != sorted_.end() && it->StartsWith(path)) return path.empty() ? wxCHK_CHECKED : wxCHK_UNDETERMINED;
  return wxCHK_CHECKED;
}

// The strings of a stored list (NUL-ended strings, then an empty one)
// within its field.
static wxArrayString selsync_read_list(const char *block, size_t field) {
  wxArrayString out;
  if (!block) return out;
  const char *end = block + field;
  for (const char *p = block; p < end && *p;) {
    size_t n = strnlen(p, static_cast<size_t>(end - p));
    if (n == static_cast<size_t>(end - p)) {
      LOG("the stored selective-sync list has no end within its field");
      break;
    }
    wxString entry = wxString::FromUTF8(p, n);
    if (entry.empty()) {
      LOG("left out a stored selective-sync path that is not UTF-8");
    } else {
      // "Photos" must not cover "Photos2/".
      if (!entry.EndsWith("/")) entry += "/";
      out.Add(entry);
    }
    p += n + 1;
  }
  return out;
}

bool SelSyncIncPathsStored() {
  const char *inc = nullptr, *exc = nullptr;
  if (guiutil_selsync_fetch_paths(&inc, &exc) != 0 || !inc) return false;
  return *inc != '\0';
}

// ---- the tree ----

SelSyncData::SelSyncData(const wxString &p) : path(p), built(false), expanded(false) {}

SelSyncData::~SelSyncData() {}

// Image indexes of the list client's icons.
enum { SELSYNC_IMG_FILE = 0, SELSYNC_IMG_FOLDER = 1, SELSYNC_IMG_FOLDER_OPEN = 2 };

SelSyncTreeListCtrl::SelSyncTreeListCtrl(wxWindow *parent, wxWindowID id, const wxPoint &pos, const wxSize &size,
                                         long style)
    : wxTreeListCtrl(parent, id, pos, size, style | wxTL_3STATE),
      index_stale_(true),
      in_handler_(false),
      detached_(0),
      detached_model_(nullptr) {
  wxSize icon = wxArtProvider::GetSizeHint(wxART_LIST);
  if (icon == wxDefaultSize || icon.x <= 0 || icon.y <= 0) icon = wxSize(16, 16);
  wxImageList *images = new wxImageList(icon.x, icon.y, true, 3);
  images->Add(wxArtProvider::GetBitmap(wxART_NORMAL_FILE, wxART_LIST, icon));
  images->Add(wxArtProvider::GetBitmap(wxART_FOLDER, wxART_LIST, icon));
  images->Add(wxArtProvider::GetBitmap(wxART_FOLDER_OPEN, wxART_LIST, icon));
  AssignImageList(images);
  AppendColumn("Folders to Sync", wxCOL_WIDTH_AUTOSIZE, wxALIGN_LEFT, wxCOL_RESIZABLE);
  SetColumnWidth(0, 100);
  Bind(wxEVT_TREELIST_ITEM_EXPANDING, &SelSyncTreeListCtrl::OnExpanding, this);
  Bind(wxEVT_TREELIST_ITEM_CHECKED, &SelSyncTreeListCtrl::OnChecked, this);
  Bind(wxEVT_TREELIST_SELECTION_CHANGED, &SelSyncTreeListCtrl::OnSelected, this);
  Bind(wxEVT_TREELIST_ITEM_EXPANDED, &SelSyncTreeListCtrl::OnExpanded, this);
  GetDataView()->Bind(wxEVT_DATAVIEW_ITEM_COLLAPSED, &SelSyncTreeListCtrl::OnCollapsed, this);
}

SelSyncTreeListCtrl::~SelSyncTreeListCtrl() {}

SelSyncData *SelSyncTreeListCtrl::DataOf(wxTreeListItem item) const {
  if (!item.IsOk()) return nullptr;
  return static_cast<SelSyncData *>(GetItemData(item));
}

wxString SelSyncTreeListCtrl::GetItemPath(wxTreeListItem item) const {
  SelSyncData *d = DataOf(item);
  return d ? d->path : wxString();
}

void SelSyncTreeListCtrl::Populate(const wxString &label) {
  DeleteAllItems();
  top_ = wxTreeListItem();
  // The invisible root keeps its data across rebuilds: only its index goes.
  SelSyncData *rd = DataOf(GetRootItem());
  if (rd) {
    rd->kids.clear();
    rd->last = wxTreeListItem();
    rd->built = false;
  } else {
    rd = new SelSyncData(wxString());
    SetItemData(GetRootItem(), rd);
  }
  SelSyncData *td = new SelSyncData(wxString());
  top_ = AppendItem(GetRootItem(), label, SELSYNC_IMG_FOLDER, SELSYNC_IMG_FOLDER_OPEN, td);
  rd->kids[zelvojson_fold(std::string(label.utf8_str()))] = top_;
  rd->last = top_;
  FetchIncExcPaths();
  CheckItem(top_, wxCHK_CHECKED);
  BuildNode(top_);
  Expand(top_);
}

void SelSyncTreeListCtrl::FetchIncExcPaths() {
  const char *inc = nullptr, *exc = nullptr;
  if (guiutil_selsync_fetch_paths(&inc, &exc) != 0) {
    LOG("could not read the selective-sync lists; the exclusions stay as they were");
    return;
  }
  exc_ = selsync_read_list(exc, sizeof(global_options_t::selsyncexcpaths));
  index_stale_ = true;
}

const SelSyncExcIndex &SelSyncTreeListCtrl::Index() {
  if (index_stale_) {
    index_.Reset(exc_);
    index_stale_ = false;
  }
  return index_;
}

wxCheckBoxState SelSyncTreeListCtrl::CalculateState(wxTreeListItem item) {
  return Index().StateOf(GetItemPath(item));
}

bool SelSyncTreeListCtrl::NodeHasItem(wxTreeListItem item, const wxString &label, wxTreeListItem *found) {
  SelSyncData *d = DataOf(item);
  if (!d) return false;
  auto it = d->kids.find(zelvojson_fold(std::string(label.utf8_str())));
  if (it == d->kids.end()) return false;
  if (found) *found = it->second;
  return true;
}

wxTreeListItem SelSyncTreeListCtrl::AppendKid(wxTreeListItem parent, SelSyncData *pd, const wxString &label) {
  SelSyncData *kd = new SelSyncData(pd->path + label + "/");
  // Inserting after the known last child spares the toolkit's walk to the
  // end of the list at every append.
  wxTreeListItem kid = pd->last.IsOk()
                           ? InsertItem(parent, pd->last, label, SELSYNC_IMG_FOLDER, SELSYNC_IMG_FOLDER_OPEN, kd)
                           : AppendItem(parent, label, SELSYNC_IMG_FOLDER, SELSYNC_IMG_FOLDER_OPEN, kd);
  pd->last = kid;
  pd->kids[zelvojson_fold(std::string(label.utf8_str()))] = kid;
  return kid;
}

// Whether a label from the facade can name a folder of the tree.
static bool selsync_label_ok(const wxString &label) {
  return !label.empty() && label != "." && label != ".." && label.find('/') == wxString::npos;
}

void SelSyncTreeListCtrl::BuildNode(wxTreeListItem item) {
  SelSyncData *d = DataOf(item);
  if (!d) return;
  char *text = nullptr;
  if (guiutil_selsync_fetch_kids(d->path.utf8_str(), &text) != 0 || !text) {
    std::string shown(d->path.utf8_str());
    // A line break in a folder name must not start a log line of its own.
    for (char &c : shown)
      if (c == '\r' || c == '\n') c = '?';
    LOG("could not list the folders of `%s`", shown.c_str());
    free(text);
    return;
  }
  std::vector<zelvojson_kid_t> kids;
  int rc = zelvojson_parse_kids(text, strlen(text), &kids);
  free(text);
  if (rc != 0) return;
  DetachView();
  int skipped = 0;
  for (const zelvojson_kid_t &k : kids) {
    wxString label = wxString::FromUTF8(k.label.data(), k.label.size());
    if (!selsync_label_ok(label)) {
      skipped++;
      continue;
    }
    wxTreeListItem child;
    if (!NodeHasItem(item, label, &child)) child = AppendKid(item, d, label);
    CheckItem(child, CalculateState(child));
    SelSyncData *cd = DataOf(child);
    for (const std::string &g : k.grandkids) {
      wxString glabel = wxString::FromUTF8(g.data(), g.size());
      if (!selsync_label_ok(glabel)) {
        skipped++;
        continue;
      }
      if (NodeHasItem(child, glabel)) continue;
      wxTreeListItem grandkid = AppendKid(child, cd, glabel);
      CheckItem(grandkid, CalculateState(grandkid));
    }
    d->built = true;
  }
  ReattachView();
  if (skipped) LOG("left %d folder name(s) out of the selective-sync tree", skipped);
}

// The toolkit's view looks every added item up among all its siblings, so
// adding the items of a large folder one by one to a shown tree takes time
// in the square of their number (80 s for 10,000 folders). Detached from
// the model, the view costs nothing per item; attached again it is built
// once, all items collapsed: the expanded ones are expanded again.
void SelSyncTreeListCtrl::DetachView() {
  if (detached_++) return;
  wxDataViewModel *model = GetDataView()->GetModel();
  if (!model) return;
  model->IncRef();
  GetDataView()->AssociateModel(nullptr);
  detached_model_ = model;
}

void SelSyncTreeListCtrl::ReattachView() {
  if (--detached_ > 0 || !detached_model_) return;
  wxDataViewModel *model = detached_model_;
  detached_model_ = nullptr;
  GetDataView()->AssociateModel(model);
  model->DecRef();
  ReexpandBelow(GetRootItem());
}

void SelSyncTreeListCtrl::ReexpandBelow(wxTreeListItem item) {
  for (wxTreeListItem c = GetFirstChild(item); c.IsOk(); c = GetNextSibling(c)) {
    SelSyncData *d = DataOf(c);
    if (!d || !d->expanded) continue;
    Expand(c);
    ReexpandBelow(c);
  }
}

void SelSyncTreeListCtrl::MarkCollapsed(wxTreeListItem item) {
  SelSyncData *d = DataOf(item);
  if (!d || !d->expanded) return;
  d->expanded = false;
  for (wxTreeListItem c = GetFirstChild(item); c.IsOk(); c = GetNextSibling(c)) MarkCollapsed(c);
}

void SelSyncTreeListCtrl::OnExpanded(wxTreeListEvent &event) {
  if (SelSyncData *d = DataOf(event.GetItem())) d->expanded = true;
  event.Skip();
}

void SelSyncTreeListCtrl::OnCollapsed(wxDataViewEvent &event) {
  // The view forgets the expansions below a collapsed item.
  MarkCollapsed(wxTreeListItem(static_cast<wxTreeListModelNode *>(event.GetItem().GetID())));
  event.Skip();
}

void SelSyncTreeListCtrl::BuildAndExpand(const wxString &path) {
  wxTreeListItem item = FindItemByPath(path);
  if (!item.IsOk() || IsExpanded(item)) return;
  if (ExpandingAllowed(item)) {
    Expand(item);
    EnsureVisible(item);
  }
}

wxArrayString SelSyncTreeListCtrl::KidPaths(wxTreeListItem item) const {
  wxArrayString out;
  for (wxTreeListItem c = GetFirstChild(item); c.IsOk(); c = GetNextSibling(c)) out.Add(GetItemPath(c));
  return out;
}

wxTreeListItem SelSyncTreeListCtrl::FindItemByPath(const wxString &path) const {
  if (!top_.IsOk()) return wxTreeListItem();
  wxTreeListItem item = top_;
  size_t start = 0;
  while (start < path.length()) {
    size_t slash = path.find('/', start);
    if (slash == wxString::npos) return wxTreeListItem();
    const wxString want = path.Left(slash + 1);
    wxTreeListItem next;
    for (wxTreeListItem c = GetFirstChild(item); c.IsOk(); c = GetNextSibling(c)) {
      if (GetItemPath(c) == want) {
        next = c;
        break;
      }
    }
    if (!next.IsOk()) return wxTreeListItem();
    item = next;
    start = slash + 1;
  }
  return item;
}

void SelSyncTreeListCtrl::AddExcPath(const wxString &path) {
  SelSyncAddExcPath(path, &exc_);
  index_stale_ = true;
}

void SelSyncTreeListCtrl::RemoveExcPath(const wxString &path, wxTreeListItem item) {
  // The walk upwards follows the items: item's ancestors are in the tree.
  auto kids = [this, item](const wxString &node) {
    for (wxTreeListItem a = GetItemParent(item); a.IsOk(); a = GetItemParent(a))
      if (GetItemPath(a) == node) return KidPaths(a);
    return wxArrayString();
  };
  SelSyncRemoveExcPath(path, kids, &exc_);
  index_stale_ = true;
}

bool SelSyncTreeListCtrl::IsTopLevelItem(wxTreeListItem item) {
  SelSyncData *d = DataOf(item);
  return d && d->path.empty();
}

bool SelSyncTreeListCtrl::AreAllKidsUnchecked(wxTreeListItem item) {
  for (wxTreeListItem c = GetFirstChild(item); c.IsOk(); c = GetNextSibling(c))
    if (GetCheckedState(c) != wxCHK_UNCHECKED) return false;
  return true;
}

void SelSyncTreeListCtrl::CheckTopLevelItem() {
  if (top_.IsOk()) CheckItem(top_, wxCHK_CHECKED);
}

int SelSyncTreeListCtrl::SaveIncExcPaths(wxString *refused) {
  std::vector<std::string> copies;
  copies.reserve(exc_.size());
  refused->clear();
  for (const wxString &p : exc_) {
    copies.emplace_back(p.utf8_str());
    if (refused->empty() && !guiutil_selsync_path_ok(copies.back().c_str())) *refused = p;
  }
  std::vector<const char *> exc;
  exc.reserve(copies.size() + 1);
  for (const std::string &c : copies) exc.push_back(c.c_str());
  exc.push_back(nullptr);
  const char *const inc[] = {nullptr};
  if (guiutil_selsync_save_paths(inc, exc.data()) != 0) {
    LOG("the selective-sync exclusions (%zu) were not stored", copies.size());
    return 1;
  }
  return 0;
}

bool SelSyncTreeListCtrl::ExpandingAllowed(wxTreeListItem item) {
  SelSyncData *d = DataOf(item);
  if (!d) return false;
  if (!d->built) BuildNode(item);
  return GetFirstChild(item).IsOk();
}

bool SelSyncTreeListCtrl::ItemChecked(wxTreeListItem item) {
  if (!item.IsOk() || !DataOf(item)) return false;
  if (IsTopLevelItem(item)) {
    CheckTopLevelItem();
    return false;
  }
  wxCheckBoxState state = GetCheckedState(item);
  // A click never asks for the third state.
  if (state == wxCHK_UNDETERMINED) state = wxCHK_CHECKED;
  CheckItemRecursively(item, state);
  UpdateItemParentStateRecursively(item);
  // A folder whose subfolders are all left out still syncs its own files.
  wxTreeListItem parent = GetItemParent(item);
  if (parent.IsOk() && parent != GetRootItem() && AreAllKidsUnchecked(parent)) {
    CheckItem(parent, wxCHK_UNDETERMINED);
    UpdateItemParentStateRecursively(parent);
  }
  const wxString path = GetItemPath(item);
  if (state == wxCHK_UNCHECKED)
    AddExcPath(path);
  else
    RemoveExcPath(path, item);
  CheckTopLevelItem();
  if (edited_) edited_();
  return true;
}

bool SelSyncTreeListCtrl::ItemSelected(wxTreeListItem item) {
  if (!item.IsOk() || IsTopLevelItem(item) || !DataOf(item)) return false;
  CheckItem(item, GetCheckedState(item) == wxCHK_UNCHECKED ? wxCHK_CHECKED : wxCHK_UNCHECKED);
  UnselectAll();
  return ItemChecked(item);
}

void SelSyncTreeListCtrl::OnExpanding(wxTreeListEvent &event) {
  wxTreeListItem item = event.GetItem();
  SelSyncData *d = DataOf(item);
  if (!d) {
    event.Veto();
    return;
  }
  if (d->built) {
    if (!GetFirstChild(item).IsOk()) event.Veto();
    return;
  }
  // The build replaces the view (see DetachView), which cannot happen while
  // the view is busy expanding a row: it expands the item once built.
  event.Veto();
  const wxString path = d->path;
  CallAfter([this, path] { BuildAndExpand(path); });
}

void SelSyncTreeListCtrl::OnChecked(wxTreeListEvent &event) {
  if (in_handler_) return;
  in_handler_ = true;
  ItemChecked(event.GetItem());
  in_handler_ = false;
}

bool SelSyncTreeListCtrl::PointerOnBox(wxTreeListItem item) {
  wxDataViewCtrl *view = GetDataView();
  wxWindow *main = view->GetMainWindow();
  if (!item.IsOk() || !main || !view->GetColumn(0)) return false;
  wxRect cell = view->GetItemRect(wxDataViewItem(item.GetID()), view->GetColumn(0));
  wxPoint at = main->ScreenToClient(wxGetMousePosition());
  if (cell.IsEmpty() || !cell.Contains(at)) return false;
  // The box comes first in the cell, with a little room around it.
  return at.x < cell.x + wxRendererNative::Get().GetCheckBoxSize(view).x + 6;
}

void SelSyncTreeListCtrl::OnSelected(wxTreeListEvent &event) {
  // Clearing the selection may report a change of its own.
  if (in_handler_) return;
  in_handler_ = true;
  // A click on a box also selects its row here: the box has toggled itself
  // (the checked event follows or came first), so the row must not toggle
  // it back.
  if (PointerOnBox(event.GetItem()))
    UnselectAll();
  else
    ItemSelected(event.GetItem());
  in_handler_ = false;
}

std::string SelSyncTreeListCtrl::HookExpand(const std::string &path) {
  wxTreeListItem item = FindItemByPath(wxString::FromUTF8(path.data(), path.size()));
  if (!item.IsOk()) return "ERROR - no item " + path;
  // As the expanding event's handler would: built first, vetoed when empty.
  if (!IsExpanded(item) && ExpandingAllowed(item)) Expand(item);
  return "OK";
}

std::string SelSyncTreeListCtrl::HookCheck(const std::string &path, bool on) {
  wxTreeListItem item = FindItemByPath(wxString::FromUTF8(path.data(), path.size()));
  if (!item.IsOk()) return "ERROR - no item " + path;
  CheckItem(item, on ? wxCHK_CHECKED : wxCHK_UNCHECKED);
  in_handler_ = true;
  ItemChecked(item);
  in_handler_ = false;
  return "OK";
}
