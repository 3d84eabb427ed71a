/*
 * Settles where the sync folder goes: a table-driven walk tests the path, repairs what it can and
 * asks the user about the rest. ValidateAndFixup hands FLOWCHART to RunThroughFlowchart, which
 * starts at the first row, calls that row's step and follows its yes, no or cancel link. The steps
 * take no arguments and share m_folder, the path under test, and m_errorText, which
 * TryCreateFolder sets and CreateFolderFailed shows. A step that changes m_folder also calls
 * UpdateText to keep the text field in line. Choosing another folder or moving an item aside leads
 * back to Begin, so the tests run again.
 */
#include "wizard/choosefolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wx/dirdlg.h>
#include <wx/evtloop.h>
#include <wx/fswatcher.h>
#include <wx/intl.h>
#include <wx/log.h>
#include <wx/msgdlg.h>
#include <wx/stdpaths.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "common/choosedir.h"

// The name the sync folder has when the options name none.
#define CHOOSEFOLDER_DEFAULT_NAME "Zelvo"
// The folders of an earlier sync folder's cache.
static const char *const CHOOSEFOLDER_CACHE_NAMES[] = {".Zelvo.Cache", "Zelvo.Cache"};
// How many "-N" suffixes a move aside tries when its name is taken.
#define CHOOSEFOLDER_MOVE_TRIES 1000
// Room for the desktop folder's path.
#define CHOOSEFOLDER_PATH_MAX 4096

// Above 0, a walk first checks and draws its table, then writes each step and its answer to
// standard error.
int ChoosenFolder::DEBUG = 0;

// Declared ahead because FILEMON_TEST below takes its address.
static bool choosefolder_watch(const wxString &folder);

// The two environment checks are called through these pointers, so another function can stand in
// for either without a change to the table.
int (*ChoosenFolder::INODE_DEVID_TEST)(const char *path) = guiutil_file_supports_inode_device_id;
bool (*ChoosenFolder::FILEMON_TEST)(const wxString &folder) = choosefolder_watch;

// A step and its name; the end of a walk.
#define STEP(f) &ChoosenFolder::f, #f
// Fills two fields, a null step and its name, just as STEP does, so a row keeps its field order
// either way.
#define END nullptr, "undef"

// A row is the step, its successors on yes, no and cancel, and the validator of its answer. The
// first row is where a walk starts. For a missing /home/ann/Zelvo in a good place the path is
// Begin, DelTrailingDup, PathEndsInZelvo, IsSafeLocation, DoesPathExist (no), TryCreateFolder,
// IsInodeDevIdAvail, IsFileMonAvail, Done. A step named as a successor needs a row of its own, or
// the walk stops there.
const ChoosenFolder::flowchart_decision_t ChoosenFolder::FLOWCHART[ChoosenFolder::FLOWCHART_SIZE] = {
    {STEP(Begin), STEP(DelTrailingDup), END, END, &ChoosenFolder::Expect1},
    {STEP(DelTrailingDup), STEP(PathEndsInZelvo), END, END, &ChoosenFolder::Expect1},
    {STEP(PathEndsInZelvo), STEP(IsSafeLocation), STEP(AppendZelvoToPath), END, &ChoosenFolder::Expect2},
    {STEP(AppendZelvoToPath), STEP(IsSafeLocation), END, END, &ChoosenFolder::Expect1},
    {STEP(IsSafeLocation), STEP(DoesPathExist), STEP(AskUseUnsafeLocation), END, &ChoosenFolder::Expect2},
    {STEP(DoesPathExist), STEP(IsPathAFolder), STEP(TryCreateFolder), END, &ChoosenFolder::Expect2},
    {STEP(IsPathAFolder), STEP(IsAccessibleFolder), STEP(AskMoveStrayItem), END, &ChoosenFolder::Expect2},
    {STEP(IsAccessibleFolder), STEP(IsEmptyFolder), STEP(FolderInaccessible), END, &ChoosenFolder::Expect2},
    {STEP(FolderInaccessible), STEP(IsAccessibleFolder), STEP(ChooseAgain), STEP(Abort), &ChoosenFolder::Expect3},
    {STEP(TryCreateFolder), STEP(IsInodeDevIdAvail), STEP(CreateFolderFailed), END, &ChoosenFolder::Expect2},
    {STEP(IsEmptyFolder), STEP(IsInodeDevIdAvail), STEP(IsSyncFolder), END, &ChoosenFolder::Expect2},
    {STEP(IsSyncFolder), STEP(AskReuseSyncFolder), STEP(AskMoveStrayFolder), END, &ChoosenFolder::Expect2},
    {STEP(AskReuseSyncFolder), STEP(IsInodeDevIdAvail), STEP(Abort), END, &ChoosenFolder::Expect2},
    {STEP(AskMoveStrayFolder), STEP(MoveStrayFolder), STEP(Abort), END, &ChoosenFolder::Expect2},
    {STEP(MoveStrayFolder), STEP(Begin), STEP(MoveStrayFolderFailed), END, &ChoosenFolder::Expect2},
    {STEP(MoveStrayFolderFailed), STEP(MoveStrayFolder), STEP(Abort), END, &ChoosenFolder::Expect2},
    {STEP(AskMoveStrayItem), STEP(MoveStrayItem), STEP(Abort), END, &ChoosenFolder::Expect2},
    {STEP(MoveStrayItem), STEP(Begin), STEP(MoveStrayItemFailed), END, &ChoosenFolder::Expect2},
    {STEP(MoveStrayItemFailed), STEP(MoveStrayItem), STEP(Abort), END, &ChoosenFolder::Expect2},
    {STEP(IsInodeDevIdAvail), STEP(IsFileMonAvail), STEP(InodeDevIdNotAvail), END, &ChoosenFolder::Expect2},
    {STEP(InodeDevIdNotAvail), STEP(ChooseAgain), STEP(Abort), END, &ChoosenFolder::Expect2},
    {STEP(IsFileMonAvail), STEP(Done), STEP(FileMonNotAvail), END, &ChoosenFolder::Expect2},
    {STEP(FileMonNotAvail), STEP(AskSkipFileMon), STEP(Abort), END, &ChoosenFolder::Expect2},
    {STEP(AskSkipFileMon), STEP(Done), STEP(Abort), END, &ChoosenFolder::Expect2},
    {STEP(AskUseUnsafeLocation), STEP(ChooseAgain), STEP(DoesPathExist), STEP(Abort), &ChoosenFolder::Expect3},
    {STEP(CreateFolderFailed), STEP(TryCreateFolder), STEP(ChooseAgain), STEP(Abort), &ChoosenFolder::Expect3},
    {STEP(ChooseAgain), STEP(Begin), STEP(Abort), END, &ChoosenFolder::Expect2},
    {STEP(Done), END, END, END, &ChoosenFolder::Expect0},
    {STEP(Abort), END, END, END, &ChoosenFolder::Expect0},
};

#undef STEP
#undef END

// UTF-8 bytes of a text, for the system and standard error.
static std::string choosefolder_utf8(const wxString &s) { return std::string(s.utf8_str()); }

// Writes the bytes as they are, with no format string, so a "%" in a path does no harm; the flush
// puts the message out before the next step runs.
static void choosefolder_err(const wxString &s) {
  std::string b = choosefolder_utf8(s);
  fwrite(b.data(), 1, b.size(), stderr);
  fflush(stderr);
}

// The folder is copied, the two pointers are only kept: what they point to must outlive this
// object. Either may be null.
ChoosenFolder::ChoosenFolder(const wxFileName &folder, global_options_t *options, wxTextCtrl *field)
    : m_folder(folder), m_folderField(field), m_options(options) {}

// Null options and an empty option both fall back to the default name, so the result is not empty
// in those cases.
wxString ChoosenFolder::FolderName() const {
  if (!m_options || !m_options->defaultfoldername[0]) return CHOOSEFOLDER_DEFAULT_NAME;
  return wxString::FromUTF8(m_options->defaultfoldername);
}

// Without a trailing separator, as in /home/ann/Zelvo. The lstat in DoesPathExist depends on that,
// since a trailing slash would make it follow a link, and so does MoveAside, which appends its
// suffix directly to the name.
wxString ChoosenFolder::FolderPath() const { return m_folder.GetPath(wxPATH_GET_VOLUME, wxPATH_NATIVE); }

// The same path with the separator at its end: /home/ann/Zelvo/.
wxString ChoosenFolder::FullPath() const {
  return m_folder.GetPath(wxPATH_GET_VOLUME | wxPATH_GET_SEPARATOR, wxPATH_NATIVE);
}

// Call it after each change of m_folder, or the field shows a path other than the one being
// tested.
void ChoosenFolder::UpdateText() {
  if (m_folderField) m_folderField->SetValue(FolderPath());
}

// Done answers yes and Abort answers no, and this is how the outcome of the walk reaches the
// caller. A cancel that ends the walk counts as not accepted. m_folder may differ from the
// starting path afterwards, even when the result is false.
bool ChoosenFolder::ValidateAndFixup() {
  flowchart_decision_t table[FLOWCHART_SIZE];
  for (int i = 0; i < FLOWCHART_SIZE; i++) table[i] = FLOWCHART[i];
  return RunThroughFlowchart(table, FLOWCHART_SIZE) == wxID_YES;
}

// A dismissed chooser leaves m_folder and the field as they were. DirName takes the whole path as
// folders; otherwise its last part would count as a file name and be missing from FolderPath.
bool ChoosenFolder::ShowDirChooser(const wxString &message, wxWindow *parent) {
  wxString msg = message, path;
  if (msg.empty()) msg = wxString::Format(_("Choose a location for your %s folder"), FolderName());
  if (ChooseDirectory(parent, msg, wxEmptyString, wxDD_DEFAULT_STYLE, &path) != wxID_OK) return false;
  m_folder = wxFileName::DirName(path);
  UpdateText();
  return true;
}

// ---- the runner and its aids ----

int ChoosenFolder::RunThroughFlowchart(const flowchart_decision_t *table, int count) {
  // The check only warns: its result is not used and the walk starts even with a broken link in
  // the table.
  if (DEBUG > 0) {
    CheckFlowchart(table, count);
    DrawFlowchart(table, count);
  }
  const flowchart_decision_t *cur = table;
  int ret = wxID_NO;
  // The count covers repeats too: a user who keeps pressing Retry uses up steps, so the walk
  // cannot go on for ever.
  for (int steps = 0; steps < FLOWCHART_MAX_STEPS; steps++) {
    ret = (this->*(cur->test))();
    // A wrong answer is reported but not fatal; the walk still follows the link that belongs to
    // it.
    if (!(this->*(cur->validator))(ret)) {
      choosefolder_err(wxString("validator for test ") + cur->name + " failed, got " + RetToStr(ret) + "\n");
    }
    if (DEBUG > 0) choosefolder_err(wxString("executing test ") + cur->name + " ret " + RetToStr(ret) + "\n");
    step_fn next = nullptr;
    const char *nextname = nullptr;
    if (ret == wxID_YES) {
      next = cur->yes_test;
      nextname = cur->yes_name;
    } else if (ret == wxID_NO) {
      next = cur->no_test;
      nextname = cur->no_name;
    } else if (ret == wxID_CANCEL) {
      // In a row whose cancel link is END this leaves next null, and the walk ends below with
      // wxID_CANCEL.
      next = cur->cancel_test;
      nextname = cur->cancel_name;
    } else {
      choosefolder_err(wxString("test ") + cur->name + " did not return an expected value " + RetToStr(ret) +
                       ", aborting");
      // An unknown answer has no link to follow, so it is turned into a refusal.
      return wxID_NO;
    }
    // Done and Abort have no successors, so their own answer becomes the result of the walk.
    if (!next) return ret;
    const flowchart_decision_t *found = nullptr;
    // Rows are found by comparing step pointers and the first match wins, so a step can have one
    // effective row.
    for (int i = 0; i < count && !found; i++) {
      if (table[i].test == next) found = &table[i];
    }
    if (!found) {
      choosefolder_err(wxString("aborting: test ") + cur->name + " returned " + RetToStr(ret) + " but next test " +
                       nextname + " not found in flowchart\n");
      return ret;
    }
    cur = found;
  }
  choosefolder_err("flowchart is over 100 level deep\n");
  return ret;
}

// Looks for a row for each non-null link and goes on after a miss, so one run reports all broken
// links. False when there was at least one.
bool ChoosenFolder::CheckFlowchart(const flowchart_decision_t *table, int count) {
  bool ok = true;
  for (int i = 0; i < count; i++) {
    const flowchart_decision_t &e = table[i];
    const struct {
      step_fn test;
      const char *name;
      const char *what;
    } next[] = {{e.yes_test, e.yes_name, "yes_test"},
                {e.no_test, e.no_name, "no_test"},
                {e.cancel_test, e.cancel_name, "cancel_test"}};
    for (const auto &n : next) {
      if (!n.test) continue;
      bool found = false;
      for (int j = 0; j < count && !found; j++) found = table[j].test == n.test;
      if (found) continue;
      choosefolder_err(wxString("WARN - node '") + e.name + "': " + n.what + " '" + n.name +
                       "' is not found in flowchart\n");
      ok = false;
    }
  }
  return ok;
}

// Writes the table as a Graphviz graph into the temporary folder: one edge for each non-null link,
// green for yes, red for no, blue for cancel. A failure is logged and does not affect the walk.
void ChoosenFolder::DrawFlowchart(const flowchart_decision_t *table, int count) {
  if (DEBUG <= 0) return;
  wxString path = wxFileName(wxFileName::GetTempDir(), "x.dot").GetFullPath();
  // Never through a link someone else left under that name.
  int fd = open(path.utf8_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    wxLogError("cannot write the decision table's drawing %s: %s", path, wxSysErrorMsgStr(errno));
    return;
  }
  FILE *f = fdopen(fd, "w");
  if (!f) {
    // The stream did not take over the descriptor, so it has to be closed here; after a successful
    // fdopen, fclose does that.
    close(fd);
    return;
  }
  fputs("# save the output below a file /tmp/x.dot then run \n", f);
  fputs("#   dot -Tpng /tmp/x.dot  > /tmp/x.png\n\n", f);
  fputs("digraph graphname {\n", f);
  for (int i = 0; i < count; i++) {
    const flowchart_decision_t &e = table[i];
    const struct {
      step_fn test;
      const char *name;
      const char *label;
      const char *colour;
    } next[] = {{e.yes_test, e.yes_name, "y", "green"},
                {e.no_test, e.no_name, "n", "red"},
                {e.cancel_test, e.cancel_name, "c", "blue"}};
    for (const auto &n : next) {
      if (!n.test) continue;
      std::string target = n.name;
      // Every way out gets a dead end of its own, so the drawing does not
      // pull all of them into one node.
      if (target == "Abort") {
        // The row index makes the name distinct: the "no" of AskReuseSyncFolder, at index 12,
        // points to X12.
        target = "X" + std::to_string(i);
        fprintf(f, "%s [label=\"~\", shape=none];\n", target.c_str());
      }
      fprintf(f, "%s -> %s [label=\"%s\", color=%s];\n", e.name, target.c_str(), n.label, n.colour);
    }
  }
  fputs("}\n", f);
  // Output is buffered, so a full disk may show up only when the stream is closed.
  if (fclose(f) != 0) wxLogError("cannot write the decision table's drawing %s", path);
}

wxString ChoosenFolder::RetToStr(int result) {
  switch (result) {
    case wxID_YES:
      return wxString::Format("YES (%d)", result);
    case wxID_NO:
      return wxString::Format("NO (%d)", result);
    case wxID_CANCEL:
      return wxString::Format("CANCEL (%d)", result);
    default:
      return wxString::Format("UNKNOWN (%d)", result);
  }
}

// The digit tells how many answers a step may give: one (yes), two (yes or no) or three (cancel as
// well). Expect0 is for the end steps, which have no successor, and lets the same three through as
// Expect3.
bool ChoosenFolder::Expect0(int r) { return r == wxID_CANCEL || r == wxID_YES || r == wxID_NO; }
bool ChoosenFolder::Expect1(int r) { return r == wxID_YES; }
bool ChoosenFolder::Expect2(int r) { return r == wxID_YES || r == wxID_NO; }
bool ChoosenFolder::Expect3(int r) { return r == wxID_CANCEL || r == wxID_YES || r == wxID_NO; }

// ---- start and end ----

int ChoosenFolder::Begin() { return wxID_YES; }
// These answers are final: changing one of them changes what ValidateAndFixup returns.
int ChoosenFolder::Done() { return wxID_YES; }
int ChoosenFolder::Abort() { return wxID_NO; }

// ---- tests and repairs ----

int ChoosenFolder::DelTrailingDup() {
  // A missing /home/ann/Zelvo/Zelvo becomes /home/ann/Zelvo. A folder that exists is left alone,
  // since the doubled name is then real. One level goes at most, and any repeated name counts, not
  // just the sync folder's.
  const wxArrayString &dirs = m_folder.GetDirs();
  size_t n = dirs.size();
  if (!m_folder.DirExists() && n >= 2 && dirs[n - 1] == dirs[n - 2]) m_folder.RemoveLastDir();
  UpdateText();
  return wxID_YES;
}

// The comparison is exact, so a folder named "zelvo" does not match "Zelvo". The root has no
// folder names at all and answers no, which leads to /Zelvo.
int ChoosenFolder::PathEndsInZelvo() {
  const wxArrayString &dirs = m_folder.GetDirs();
  if (dirs.empty()) return wxID_NO;
  return dirs.Last() == FolderName() ? wxID_YES : wxID_NO;
}

// Turns /home/ann/work into /home/ann/work/Zelvo. The table goes on to IsSafeLocation, so the name
// is added once and the tests after it see the final path.
int ChoosenFolder::AppendZelvoToPath() {
  m_folder.AppendDir(FolderName());
  UpdateText();
  return wxID_YES;
}

// Cuts a copy of the folder down to the depth of dir and compares. With dir /home/ann/Documents,
// the folder /home/ann/Documents/a/Zelvo is cut from five names to three and matches. The folder
// dir itself counts as within, and a shorter path is not cut and does not match.
bool ChoosenFolder::IsWithinDir(const wxString &dir) const {
  wxFileName d = wxFileName::DirName(dir);
  wxFileName c(m_folder);
  while (c.GetDirCount() > d.GetDirCount()) c.RemoveLastDir();
  return c.SameAs(d, wxPATH_NATIVE);
}

// A no is not a refusal: it leads to AskUseUnsafeLocation, where the user may keep the folder.
int ChoosenFolder::IsSafeLocation() {
  wxString home = wxFileName::GetHomeDir();
  // Without an XDG documents folder the toolkit answers the home folder
  // itself; taking that as the documents folder would make every folder
  // under home unsafe, the wizard's own proposal included.
  wxString docs = wxStandardPaths::Get().GetDocumentsDir();
  if (!docs.empty() && !wxFileName::DirName(docs).SameAs(wxFileName::DirName(home)) && IsWithinDir(docs)) {
    return wxID_NO;
  }
  // Tested by name, whether or not the home folder has such a folder.
  wxFileName desktop = wxFileName::DirName(home);
  desktop.AppendDir("Desktop");
  if (IsWithinDir(desktop.GetFullPath())) return wxID_NO;
  // The desktop the user's folders name, when it is elsewhere.
  char buf[CHOOSEFOLDER_PATH_MAX];
  // On failure or an empty answer the test of the usual Desktop folder above has to do.
  if (guiutil_desktop_dir(buf, sizeof buf) == 0 && buf[0]) {
    wxString xdg = wxString::FromUTF8(buf);
    // A desktop set to the home folder itself is passed over for the same reason as the documents
    // folder above.
    if (!xdg.empty() && !wxFileName::DirName(xdg).SameAs(wxFileName::DirName(home)) && IsWithinDir(xdg)) {
      return wxID_NO;
    }
  }
  return wxID_YES;
}

// lstat sees the link itself, so a link that points nowhere counts as existing. Otherwise the walk
// would go on to create a folder under a name that is taken.
int ChoosenFolder::DoesPathExist() {
  struct stat st;
  return lstat(FolderPath().utf8_str(), &st) == 0 ? wxID_YES : wxID_NO;
}

// stat follows links: a link to a folder passes as a folder, while a dangling one answers no and
// is offered for moving aside as a stray item.
int ChoosenFolder::IsPathAFolder() {
  struct stat st;
  return stat(FolderPath().utf8_str(), &st) == 0 && S_ISDIR(st.st_mode) ? wxID_YES : wxID_NO;
}

// All three rights are needed: write to add files, read to list them and search to reach them.
int ChoosenFolder::IsAccessibleFolder() {
  std::string p = choosefolder_utf8(FolderPath());
  if (access(p.c_str(), W_OK) != 0) return wxID_NO;
  if (access(p.c_str(), R_OK) != 0) return wxID_NO;
  if (access(p.c_str(), X_OK) != 0) return wxID_NO;
  return wxID_YES;
}

int ChoosenFolder::TryCreateFolder() {
  wxLogNull quiet;
  // Otherwise CreateFolderFailed could show the reason of an earlier attempt.
  m_errorText.clear();
  std::string p = choosefolder_utf8(FolderPath());
  // The loop below would not run for an empty path, and the step would report success with no
  // folder made.
  if (p.empty()) {
    m_errorText = wxSysErrorMsgStr(ENOENT);
    return wxID_NO;
  }
  // Every missing folder on the way, parents first. 0750: the folder of
  // decrypted files is not for every local user (the umask may narrow it).
  for (size_t pos = 1; pos <= p.size(); pos++) {
    // For /home/ann/Zelvo the parts are /home, /home/ann and the whole path. Starting at 1 skips
    // the root's slash, and the size test comes first so that the end of the text counts as the
    // end of a part.
    if (pos < p.size() && p[pos] != '/') continue;
    std::string part = p.substr(0, pos);
    if (mkdir(part.c_str(), 0750) == 0) continue;
    // Saved at once, because the stat below may overwrite errno.
    int err = errno;
    struct stat st;
    // An existing folder is what is wanted, also when another program made it since DoesPathExist
    // looked.
    if (err == EEXIST && stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    // Something else on the way: the next name below it says why not.
    if (err == EEXIST && pos < p.size()) continue;
    m_errorText = wxSysErrorMsgStr(err);
    // Parents made before the failure stay; a second try finds them and goes on from there.
    return wxID_NO;
  }
  return wxID_YES;
}

int ChoosenFolder::IsEmptyFolder() {
  DIR *d = opendir(FolderPath().utf8_str());
  // A folder that cannot be listed is not reported as empty, so it is not taken over without a
  // question.
  if (!d) return wxID_NO;
  int empty = 1;
  while (struct dirent *e = readdir(d)) {
    // Any other entry counts, hidden files included, and the first one settles the answer.
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    empty = 0;
    break;
  }
  closedir(d);
  return empty ? wxID_YES : wxID_NO;
}

int ChoosenFolder::IsSyncFolder() {
  std::string p = choosefolder_utf8(FolderPath());
  for (const char *name : CHOOSEFOLDER_CACHE_NAMES) {
    struct stat st;
    // The cache must be a real folder: lstat does not follow links, so a link or a file of that
    // name is no sign of a sync folder.
    if (lstat((p + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return wxID_YES;
  }
  return wxID_NO;
}

// Renames the item at the folder path to "<path>.<seconds>", or, when that
// name is taken (two moves within a second), "<path>.<seconds>-1", "-2" and
// so on: nothing is replaced, so neither item is lost.
int ChoosenFolder::MoveAside() {
  std::string from = choosefolder_utf8(FolderPath());
  // The time is read once, so all the tries share one base name. Of the 1000 names the first has
  // no suffix, and the last ends in "-999".
  std::string base = from + "." + std::to_string(static_cast<long long>(time(nullptr)));
  for (int i = 0; i < CHOOSEFOLDER_MOVE_TRIES; i++) {
    std::string to = i == 0 ? base : base + "-" + std::to_string(i);
    int rc = guiutil_rename_noreplace(from.c_str(), to.c_str());
    if (rc == 0) return wxID_YES;
    // Only result 2 moves on to the next name; with any other failure a new name is not tried, and
    // the user is asked whether to retry.
    if (rc != 2) return wxID_NO;
  }
  return wxID_NO;
}

// Two steps with one body, because a row is looked up by its step: each needs its own pointer to
// lead to its own failure question.
int ChoosenFolder::MoveStrayFolder() { return MoveAside(); }
int ChoosenFolder::MoveStrayItem() { return MoveAside(); }

// The folder exists by now: the table comes here after it was created, found empty or accepted for
// reuse.
int ChoosenFolder::IsInodeDevIdAvail() {
  return INODE_DEVID_TEST(choosefolder_utf8(FullPath()).c_str()) ? wxID_YES : wxID_NO;
}

// Can a change watch be set on folder now: the toolkit's watcher (inotify),
// made, given the one watch and dropped again.
static bool choosefolder_watch(const wxString &folder) {
  // Keeps the toolkit's own messages about a failed watch away from the user; the answer alone
  // matters, and FileMonNotAvail asks about it.
  wxLogNull quiet;
  // The watcher hangs its descriptor on the active event loop; outside one
  // (a caller before the loop runs) a loop of our own stands in.
  wxEventLoop *own = nullptr;
  wxEventLoopActivator *activate = nullptr;
  // With a loop already active both pointers stay null, and the deletes at the end do nothing.
  if (!wxEventLoopBase::GetActive()) {
    own = new wxEventLoop;
    activate = new wxEventLoopActivator(own);
  }
  bool ok = false;
  {
    // The inner block ends the watcher's life while the loop it is attached to is still active;
    // the loop is taken down after that.
    wxFileSystemWatcher watcher;
    ok = watcher.Add(wxFileName::DirName(folder), wxFSW_EVENT_ALL);
    watcher.RemoveAll();
  }
  // The activator goes first: its destructor puts back the previously active loop, and the loop
  // must not be deleted while it is still the active one.
  delete activate;
  delete own;
  return ok;
}

int ChoosenFolder::IsFileMonAvail() { return FILEMON_TEST(FolderPath()) ? wxID_YES : wxID_NO; }

// A chosen folder is already in m_folder when the table returns to Begin; a dismissed chooser
// leads to Abort.
int ChoosenFolder::ChooseAgain() { return ShowDirChooser(wxEmptyString, nullptr) ? wxID_YES : wxID_NO; }

// ---- questions ----

// One modal box without parent, centred, exclamation icon; two buttons when
// cancel is empty. The id of the button pressed.
int ChoosenFolder::Ask(const wxString &title, const wxString &message, const wxString &extmsg, const wxString &yes,
                       const wxString &no, const wxString &cancel) {
  // The ids that ShowModal returns are the answers the table works with, so a question's result
  // needs no translation. The position of a label decides the link, not its wording: the first is
  // yes, the second no, the third cancel.
  long style = wxYES_NO | wxICON_EXCLAMATION | wxCENTRE;
  if (!cancel.empty()) style |= wxCANCEL;
  wxMessageDialog box(nullptr, message, title, style);
  // The labels must fit the style: the two-button call when there is no cancel button, the
  // three-button call when there is.
  if (cancel.empty()) {
    box.SetYesNoLabels(yes, no);
  } else {
    box.SetYesNoCancelLabels(yes, no, cancel);
  }
  if (!extmsg.empty()) box.SetExtendedMessage(extmsg);
  return box.ShowModal();
}

// Retry leads back to IsAccessibleFolder, so the user can correct the folder's rights while the
// box is open.
int ChoosenFolder::FolderInaccessible() {
  return Ask(_("Cannot Access Zelvo Folder"),
             wxString::Format(_("Zelvo does not have access to the folder at \n\n%s"), FolderPath()), wxEmptyString,
             _("Retry"), _("Choose Another"), _("Cancel"));
}

int ChoosenFolder::CreateFolderFailed() {
  wxString msg = wxString::Format(_("Could not create a Zelvo folder at\n\n%s"), FolderPath());
  // The system's reason from the last TryCreateFolder, on a paragraph of its own.
  if (!m_errorText.empty()) msg += "\n\n" + m_errorText;
  return Ask(_("Cannot Create Zelvo Folder"), msg, wxEmptyString, _("Try Again"), _("Choose Another"),
             _("Cancel"));
}

// Here yes means giving up the folder and no means keeping it, as the table expects; swapping the
// labels without the links would do the opposite of what the user pressed. Keeping it goes on at
// DoesPathExist.
int ChoosenFolder::AskUseUnsafeLocation() {
  return Ask(_("Unsafe Location"),
             wxString::Format(_("A Zelvo folder at \n\n%s\n\nmay conflict with other software on your computer. It "
                                "is recommended that you choose a different location."),
                              FolderPath()),
             wxEmptyString, _("Choose another"), _("Use this folder"), _("Cancel"));
}

// Next keeps the folder and its contents as they are and goes straight to the inode test. Cancel
// is the no button and ends the walk.
int ChoosenFolder::AskReuseSyncFolder() {
  return Ask(_("Reuse Zelvo Folder"), wxString::Format(_("Reuse the Zelvo folder at:\n\n  %s"), FolderPath()),
             _("WARNING: Proceed only if this is an up-to-date Zelvo folder. An incorrect choice can cause "
               "unexpected file deletions. Please contact Zelvo support for help."),
             _("Next"), _("Cancel"), wxEmptyString);
}

// Nothing is deleted: after Next the folder is renamed and the walk starts over, finds the path
// free and creates the folder.
int ChoosenFolder::AskMoveStrayFolder() {
  return Ask(_("Move Stray Folder"),
             wxString::Format(_("Folder\n\n %s \n\ncannot be used as a Zelvo folder as it is not empty nor is it an "
                                "existing Zelvo folder. Would you like to move it aside and create a new Zelvo "
                                "folder there instead?"),
                              FolderPath()),
             wxEmptyString, _("Next"), _("Cancel"), wxEmptyString);
}

// A retry builds the target name anew from the current time.
int ChoosenFolder::MoveStrayFolderFailed() {
  return Ask(_("Move Folder Failed"), wxString::Format(_("Folder %s\n\ncould not be moved aside"), FolderPath()),
             wxEmptyString, _("Retry"), _("Cancel"), wxEmptyString);
}

int ChoosenFolder::AskMoveStrayItem() {
  return Ask(_("Move Stray Item"),
             wxString::Format(_("A non-folder named \n\n %s \n\nalready exists. Would you like to move it out of "
                                "the way?"),
                              FolderPath()),
             wxEmptyString, _("Next"), _("Cancel"), wxEmptyString);
}

int ChoosenFolder::MoveStrayItemFailed() {
  return Ask(_("Move Stray Item Failed"), wxString::Format(_("Item %s\n\ncould not be moved aside"), FolderPath()),
             wxEmptyString, _("Retry"), _("Cancel"), wxEmptyString);
}

// Neither button goes on with this folder, unlike the question about file monitoring: it is
// another folder or the end.
int ChoosenFolder::InodeDevIdNotAvail() {
  return Ask(_("Inode or Device Id Not Available"),
             wxString::Format(_("Inode and Device Id are not available for folder \n\n%s\n\nPlease choose a "
                                "different location for your Zelvo folder."),
                              FolderPath()),
             _("Zelvo requires the Inode and Device Id of the Zelvo folder in order to track files on your device. "
               "You may have to choose a folder on a different storage device."),
             _("Choose different folder"), _("Cancel"), wxEmptyString);
}

// Continue does not accept the folder yet but leads to AskSkipFileMon, so going without a watch
// takes two confirmations.
int ChoosenFolder::FileMonNotAvail() {
  return Ask(_("File Monitoring Not Available"),
             wxString::Format(_("File monitoring is not available for folder \n\n%s\n\nPlease choose a different "
                                "location for your Zelvo folder."),
                              FolderPath()),
             wxEmptyString, _("Continue"), _("Cancel"), wxEmptyString);
}

int ChoosenFolder::AskSkipFileMon() {
  return Ask(_("Continue Without File Monitoring"),
             _("Are you sure you want to continue without file monitoring? This will cause Zelvo to run in "
               "non-realtime mode."),
             wxEmptyString, _("Next"), _("Cancel"), wxEmptyString);
}

// ---- the unused smaller chooser ----

SyncFolderChooser::SyncFolderChooser(wxWindow *parent, global_options_t *options)
    : m_parent(parent), m_options(options) {}

// Runs none of the walk's tests: the path is stored just as it was chosen. A dismissed dialog
// leaves the earlier m_path in place.
bool SyncFolderChooser::ShowDialog(const wxString &message) {
  wxString msg = message, path;
  if (msg.empty()) {
    // The explicit wxString gives both branches of the choice the same type.
    wxString name = m_options && m_options->defaultfoldername[0] ? wxString::FromUTF8(m_options->defaultfoldername)
                                                                 : wxString(CHOOSEFOLDER_DEFAULT_NAME);
    msg = wxString::Format(_("Choose a location for your %s folder"), name);
  }
  if (ChooseDirectory(m_parent, msg, wxEmptyString, wxDD_DEFAULT_STYLE, &path) != wxID_OK) return false;
  m_path = path;
  return true;
}
