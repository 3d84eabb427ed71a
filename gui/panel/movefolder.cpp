// The move of the sync folder, started by "Change" on the Options page: the
// checks of the chosen place, the worker stopped around the move, the size
// check before a copy to another file system, and the copy's progress and
// error question while the facade moves the folder.
#include <sys/stat.h>
#include <wx/button.h>
#include <wx/dir.h>
#include <wx/dirdlg.h>
#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/intl.h>
#include <wx/msgdlg.h>
#include <wx/progdlg.h>
#include <wx/textctrl.h>
#include <wx/utils.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/log.h"
#include "common/text.h"
#include "facade/guiutil.h"
#include "panel/controlpanel.h"
#include "common/choosedir.h"

// Longer names are shown as their ends around an ellipsis.
static const size_t COPYDIR_LABEL_MAX = 35;
// 15 + 1 + 15 makes 31 characters, so a shortened label stays under the limit of 35.
static const size_t COPYDIR_LABEL_END = 15;
// The facade's error text.
static const int COPYDIR_ERRBUF = 2048;

// Copies the bytes from begin up to, not including, end and cuts them to fit ctx->name with its
// terminator. The caller must keep begin <= end, because the difference is turned into an unsigned
// size.
static void copydir_set_name(copydir_progress_t *ctx, const char *begin, const char *end) {
  size_t n = static_cast<size_t>(end - begin);
  if (n > sizeof ctx->name - 1) n = sizeof ctx->name - 1;
  memcpy(ctx->name, begin, n);
  ctx->name[n] = '\0';
}

static bool starts_with(const char *s, const char *prefix) { return strncmp(s, prefix, strlen(prefix)) == 0; }

// The name in a line of GNU cp's verbose form, 'SRC' -> 'DST': the last
// part of DST.
static bool copydir_quoted_name(copydir_progress_t *ctx, const char *line) {
  size_t len = strlen(line);
  const char *arrow = nullptr;
  // The last separator wins, so a source name that itself contains "' -> '" does not end the
  // search too early.
  for (const char *p = strstr(line, "' -> '"); p; p = strstr(p + 1, "' -> '")) arrow = p;
  if (len < 2 || line[0] != '\'' || line[len - 1] != '\'' || !arrow) return false;
  // The separator is 6 bytes long, so dst is the first byte after DST's opening quote. From
  // './a/x.txt' -> '/new/a/x.txt' the loop below leaves name at x.txt.
  const char *dst = arrow + 6;
  const char *end = line + len - 1;
  // In a line such as 'a' -> ' the separator's closing quote is also the line's last byte. Then
  // dst (8) lies past end (7) and there is no name to take.
  if (dst >= end) return false;
  const char *name = dst;
  for (const char *p = dst; p < end; p++) {
    if (*p == '/') name = p + 1;
  }
  if (name >= end) return false;
  copydir_set_name(ctx, name, end);
  return true;
}

// Reads one output line of the copying tool, known only by its form, and updates the current name,
// the byte total or both. The tests run from the narrow forms to the loose " -> ", so a file
// called "./a -> b" is taken as a plain path. A line of no known form changes nothing.
void copydir_parse_line(copydir_progress_t *ctx, const char *text) {
  char line[1024];
  // A null text becomes an empty line, and a long one is cut to 1023 bytes. The copy is needed
  // because the line end is cut off in place.
  snprintf(line, sizeof line, "%s", text ? text : "");
  line[strcspn(line, "\r\n")] = '\0';
  const char *end = line + strlen(line);
  const char *p;
  if (starts_with(line, "./") || starts_with(line, "x ./")) {
    // The prefix just tested holds a slash, so strrchr cannot return null here. A folder line such
    // as "./docs/" gives an empty name.
    copydir_set_name(ctx, strrchr(line, '/') + 1, end);
  } else if (starts_with(line, "copying file ./")) {
    const char *name = strrchr(line, '/') + 1;
    const char *dots = strstr(name, " ... ");
    copydir_set_name(ctx, name, dots ? dots : end);
  } else if (strstr(line, " bytes for ./")) {
    // atof stops at the first byte that is no number: "1234 bytes for ./docs/a.txt" adds 1234 and
    // leaves the name as it was.
    ctx->copied += atof(line);
  } else if ((p = strstr(line, " New File "))) {
    // Here the name stands before the marker and the size after it, 10 bytes on: "docs\a.txt New
    // File 2048" gives a.txt and adds 2048. When the last backslash is not before the marker, the
    // old name stays but the size still counts.
    const char *slash = strrchr(line, '\\');
    if (slash && slash < p) copydir_set_name(ctx, slash + 1, p);
    ctx->copied += atof(p + 10);
  } else if (strstr(line, " -> ")) {
    const char *slash = strrchr(line, '\\');
    if (slash) {
      copydir_set_name(ctx, slash + 1, end);
    } else {
      copydir_quoted_name(ctx, line);
    }
  }
}

// Builds the dialog's text and sets *percent to -1 when no share can be given. The size is put in
// front after the name was shortened, so it is never cut itself.
wxString copydir_label(const copydir_progress_t *ctx, int *percent) {
  wxString label = gui_text_from_utf8(ctx->name, strnlen(ctx->name, sizeof ctx->name));
  if (label.length() > COPYDIR_LABEL_MAX) {
    label = label.Left(COPYDIR_LABEL_END) + wxString(wxUniChar(0x2026)) + label.Right(COPYDIR_LABEL_END);
  }
  *percent = -1;
  // Because copied must be below expected, the result is at most 99: 50 of 200 bytes gives 25.
  // Once the copy passes the estimate, the percentage is dropped and the dialog pulses instead.
  if (ctx->copied > 0 && ctx->expected > 0 && ctx->copied < ctx->expected) {
    wxString size = wxFileName::GetHumanReadableSize(wxULongLong(static_cast<wxULongLong_t>(ctx->copied)), _("na"), 3,
                                                     wxSIZE_CONV_SI);
    label = size + ": " + label;
    *percent = static_cast<int>(ctx->copied * 100 / ctx->expected);
  }
  return label;
}

// Called for each output line of the copy; returns 1 once the user has cancelled and 0 to go on.
// The line is parsed before the dialog is looked at, so the totals keep up even without one.
int copydir_progress_cb(void *data, double, const char *line) {
  copydir_progress_t *ctx = static_cast<copydir_progress_t *>(data);
  if (!ctx) return 0;
  copydir_parse_line(ctx, line);
  int percent = -1;
  wxString label = copydir_label(ctx, &percent);
  if (!ctx->dialog) return 0;
  // Update never gets 100 here, the value at which a wxProgressDialog counts as finished.
  bool go_on = percent >= 0 ? ctx->dialog->Update(percent, label) : ctx->dialog->Pulse(label);
  return !go_on || ctx->dialog->WasCancelled() ? 1 : 0;
}

// Returns 0 to ignore the error and 1 to stop. Without a question to show, the answer is to stop.
// The same message box serves again for a later error, with just its extended text replaced.
int copydir_ask_cb(void *data, const char *message) {
  copydir_ask_t *ctx = static_cast<copydir_ask_t *>(data);
  if (!ctx || !ctx->question) return 1;
  if (ctx->dialog) ctx->dialog->Hide();
  ctx->question->SetExtendedMessage(gui_text_from_utf8(message ? message : "", message ? strlen(message) : 0));
  return ctx->question->ShowModal() == wxID_YES ? 0 : 1;
}

// Sums the sizes of the files below a folder, showing the count as it goes.
// Links count as links (their own size), as the copy copies them: a link to
// a large folder, to "/" or to itself is never followed.
class CalDirSize : public wxDirTraverser {
 public:
  // Both pointers are borrowed and must outlive the traversal. The total is added to, not reset,
  // so the caller starts it at zero.
  CalDirSize(wxULongLong *total, wxProgressDialog *dialog) : m_total(total), m_dialog(dialog), m_count(0) {
    m_dialog->SetRange(100);
  }
  wxDirTraverseResult OnFile(const wxString &filename) override { return Count(filename); }
  wxDirTraverseResult OnDir(const wxString &dirname) override {
    struct stat st;
    if (lstat(dirname.fn_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      // Count's "continue" must become "ignore" here, since "continue" would make the traversal
      // enter the link. A cancel is passed on as it is.
      return Count(dirname) == wxDIR_STOP ? wxDIR_STOP : wxDIR_IGNORE;
    }
    return wxDIR_CONTINUE;
  }

 private:
  wxDirTraverseResult Count(const wxString &filename) {
    // A size that cannot be read adds nothing.
    struct stat st;
    if (lstat(filename.fn_str(), &st) == 0 && st.st_size > 0)
      *m_total += wxULongLong(static_cast<wxULongLong_t>(st.st_size));
    bool go_on = true;
    // The dialog is refreshed on the first file and then on every hundredth after it, which keeps
    // its cost low. The number shown is that of the files before this one, while the size already
    // includes it.
    if (m_count % 100 == 0) {
      go_on = m_dialog->Pulse(wxString::Format(_("%s : Calculating %d Files"),
                                               wxFileName::GetHumanReadableSize(*m_total, _("Not available"), 1),
                                               m_count));
    }
    m_count++;
    return !go_on || m_dialog->WasCancelled() ? wxDIR_STOP : wxDIR_CONTINUE;
  }

  wxULongLong *m_total;
  wxProgressDialog *m_dialog;
  int m_count;
};

// A folder's device and inode; false when it cannot be examined.
static bool folder_id(const wxString &path, dev_t *dev, ino_t *ino) {
  struct stat st;
  // stat follows links, so a link yields the identity of the folder it points to.
  if (stat(path.utf8_str(), &st) != 0) return false;
  *dev = st.st_dev;
  *ino = st.st_ino;
  return true;
}

// Whether chosen is the folder current or lies inside it, by the folders
// themselves: a symbolic link into the sync folder counts as inside.
static bool folder_within(const wxString &chosen, const wxString &current, bool *same) {
  *same = false;
  dev_t cdev;
  ino_t cino;
  if (!folder_id(current, &cdev, &cino)) return false;
  // Resolving links and ".." first makes each parent found by cutting the text a real parent. The
  // result is allocated by realpath and has to be freed.
  char *real = realpath(chosen.utf8_str(), nullptr);
  if (!real) return false;
  std::string path = real;
  free(real);
  // Climbs from the chosen folder to the root, comparing identities. With current /home/u/Z and
  // chosen /home/u/Z/a/b the third round matches, and *same is false because only a match in the
  // first round means the folder itself.
  for (bool first = true;; first = false) {
    dev_t dev;
    ino_t ino;
    if (folder_id(wxString::FromUTF8(path.c_str()), &dev, &ino) && dev == cdev && ino == cino) {
      *same = first;
      return true;
    }
    if (path == "/" || path.empty()) return false;
    size_t slash = path.rfind('/');
    // For "/a" the slash is at 0, where cutting would leave an empty text; "/" is used so that the
    // root is tested too before the loop ends.
    path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
  }
}

// A path as the checks compare it: no trailing separator.
static wxString folder_form(const wxString &path) {
  // "/a/b//" becomes "/a/b", while a lone "/" keeps its separator because the length must stay
  // above 1.
  wxString p = path;
  while (p.length() > 1 && wxFileName::IsPathSeparator(p.Last())) p.RemoveLast();
  return p;
}

static void folder_error(wxWindow *parent, const wxString &text, const wxString &caption) {
  wxMessageDialog box(parent, text, caption, wxOK | wxICON_ERROR | wxCENTRE);
  box.ShowModal();
}

// Up to the confirmation nothing has been touched, so the early returns need no clean-up. After
// the worker is stopped, every way out must enable the button again and call restart().
void ControlPanel::OnSharefolderButtonClick(wxCommandEvent &) {
  wxString current = folder_form(m_shareFolder->GetValue());
  wxString chosen;
  // Without its trailing separator the last part counts as a file name, so GetPath gives the
  // parent folder, where the picker opens.
  wxString start = wxFileName(current).GetPath();
  if (ChooseDirectory(this, _("Choose a new Zelvo folder"), start, wxDD_DEFAULT_STYLE | wxDD_DIR_MUST_EXIST,
                      &chosen) != wxID_OK) {
    return;
  }
  chosen = folder_form(chosen);
  if (chosen.empty()) return;
  bool casesensitive = wxFileName::IsCaseSensitive();
  if (chosen.IsSameAs(current, casesensitive)) return;

  bool same = false;
  bool inside = false;
  // First test, by names alone: climbs until a parent equals the current folder or GetPath yields
  // nothing new. Links are not seen here, which is why folder_within follows when this finds
  // nothing.
  for (wxString up = chosen;;) {
    if (up.IsSameAs(current, casesensitive)) inside = true;
    wxString parent = wxFileName(up).GetPath();
    if (inside || parent.empty() || parent == up) break;
    up = parent;
  }
  if (!inside) inside = folder_within(chosen, current, &same);
  // Must come before the test of inside, which is true as well when a link leads to the sync
  // folder itself. That choice ends silently, like the equal names above.
  if (same) return;
  if (inside) {
    folder_error(this,
                 wxString::Format(_("Target folder\n \n  %s\n \nis inside your current Zelvo folder. Please select a "
                                    "folder that is outside\n \n  %s"),
                                  chosen, current),
                 _("Bad Target Folder"));
    return;
  }

  wxString name = OPT ? gui_text_from_utf8(OPT->defaultfoldername, strnlen(OPT->defaultfoldername,
                                                                           sizeof OPT->defaultfoldername))
                      : wxString("Zelvo");
  // The chosen folder becomes the parent: /data with the name Zelvo gives /data/Zelvo.
  wxString target = wxFileName(chosen, name).GetFullPath();
  if (wxDirExists(target)) {
    folder_error(this,
                 wxString::Format(_("A folder named \"%s\" already exists within\n \n  %s\n \nEither move this folder "
                                    "aside or choose a different one."),
                                  name, chosen),
                 _("Folder Already Exists"));
    return;
  }
  struct stat lst;
  // lstat, not stat, so that a link whose target is gone still counts as taking the name.
  if (lstat(target.utf8_str(), &lst) == 0) {
    folder_error(this,
                 wxString::Format(_("A file named \"%s\" exists within\n \n  %s\n \nEither rename this file or choose a "
                                    "different folder."),
                                  name, chosen),
                 _("Bad Target Folder"));
    return;
  }
  {
    wxMessageDialog ask(this, wxString::Format(_("Do you want to move your Zelvo folder to\n \n%s?"), target),
                        _("Confirmation"), wxYES_NO);
    if (ask.ShowModal() != wxID_YES) return;
  }

  std::string errbuf(COPYDIR_ERRBUF, '\0');
  // Has to be read before the kill, or restart() would not know whether to bring the worker back.
  // One that was not running stays stopped.
  bool wasRunning = m_owner && m_owner->IsWorkerProcessRunning();
  if (m_owner) m_owner->KillWorkerProcess(false);
  wxMilliSleep(200);
  m_shareFolderButton->Disable();
  auto restart = [&]() {
    if (wasRunning && m_owner) m_owner->SpawnWorkerProcess();
  };

  wxString newparent = chosen;
  if (newparent.length() > 1 && (newparent.Last() == '/' || newparent.Last() == '\\')) newparent.RemoveLast();

  // Device numbers are 64 bits wide; a folder that cannot be examined
  // counts as another file system, so that the size is checked.
  struct stat oldst, newst;
  bool oldok = stat(current.utf8_str(), &oldst) == 0;
  bool newok = stat(chosen.utf8_str(), &newst) == 0;
  LOG("OLD VOLUME: %llu", oldok ? static_cast<unsigned long long>(oldst.st_dev) : 0ULL);
  LOG("NEW VOLUME: %llu", newok ? static_cast<unsigned long long>(newst.st_dev) : 0ULL);
  // The failed cases are tested first, so that st_dev is not read from a struct that stat did not
  // fill.
  bool othervolume = !oldok || !newok || oldst.st_dev != newst.st_dev;
  wxLongLong freespace;
  // When the free space cannot be read, the size check is skipped and the move goes on.
  if (othervolume && wxGetDiskSpace(chosen, nullptr, &freespace)) {
    wxULongLong total = 0;
    bool cancelled;
    {
      // The inner block ends the calculating dialog before any question appears, so its cancel
      // state is copied out first.
      wxProgressDialog dialog(_("Calculating"), _("Calculating Shared Folder Size "), 100, nullptr,
                              wxPD_CAN_ABORT | wxPD_APP_MODAL | wxPD_AUTO_HIDE);
      CalDirSize sizer(&total, &dialog);
      wxDir dir(current);
      if (dir.IsOpened()) dir.Traverse(sizer, wxEmptyString, wxDIR_FILES | wxDIR_DIRS | wxDIR_HIDDEN | wxDIR_NO_FOLLOW);
      cancelled = dialog.WasCancelled();
    }
    if (cancelled) {
      m_shareFolderButton->Enable();
      restart();
      return;
    }
    if (freespace.ToDouble() < total.ToDouble()) {
      wxMessageDialog ask(
          this,
          wxString::Format(_("The directory you select \"%s\" may not have enough space on disk. (Free: %s, Shared "
                             "Folder: %s ) \nDo you want to contine? "),
                           chosen,
                           wxFileName::GetHumanReadableSize(wxULongLong(freespace.GetValue()), _("Not available"), 1),
                           wxFileName::GetHumanReadableSize(total, _("Not available"), 1)),
          _("NOT ENOUGH SPACE"), wxYES_NO);
      if (ask.ShowModal() != wxID_YES) {
        restart();
        m_shareFolderButton->Enable();
        return;
      }
    }
  }

  copydir_progress_t progress;
  memset(&progress, 0, sizeof progress);
  progress.dialog =
      new wxProgressDialog(_("Copying Zelvo Folder"), _("Starting"), 100, nullptr, wxPD_CAN_ABORT | wxPD_APP_MODAL);
  int64_t usage = 0, limit = 0;
  // The usage is scaled by 1024 to compare with the bytes in copied: 2048 becomes 2097152. If the
  // query fails, expected stays 0 and the dialog only pulses.
  if (guiutil_fetch_diskusage(&usage, &limit) == 0) progress.expected = static_cast<double>(usage) * 1024.0;
  wxMessageDialog *question =
      new wxMessageDialog(this, _("There was an error while copying your Zelvo folder."), _("Copy Error"),
                          wxYES_NO | wxNO_DEFAULT | wxICON_ERROR | wxCENTRE);
  // "Ignore" is Yes and "Stop" is No, as copydir_ask_cb reads them. With wxNO_DEFAULT, Return
  // stops the copy.
  question->SetYesNoLabels(_("Ignore"), _("Stop"));
  copydir_ask_t ask = {question, progress.dialog};

  // The facade is given the chosen parent folder, not target. The callbacks use locals of this
  // method and dialogs deleted right below, so they must not be called after this returns.
  int rv = guiutil_change_syncfolder(newparent.utf8_str(), 0, &errbuf[0], COPYDIR_ERRBUF, copydir_progress_cb,
                                     &progress, copydir_ask_cb, &ask);

  delete question;
  delete progress.dialog;
  progress.dialog = nullptr;
  m_shareFolderButton->Enable();

  if (rv != 0) {
    // Ends the text whatever was written into the buffer, so strlen below stays inside it.
    errbuf.back() = '\0';
    wxMessageDialog box(this, _("Failed to change Zelvo folder."), _("Update Error"), wxOK);
    if (errbuf[0]) box.SetExtendedMessage(gui_text_from_utf8(errbuf.data(), strlen(errbuf.data())));
    box.ShowModal();
    restart();
    return;
  }
  // ChangeValue, unlike SetValue, sends no text event.
  m_shareFolder->ChangeValue(target);
  if (m_owner) m_owner->ShowNotification(_("Zelvo Folder Moved"), _("Your Zelvo folder has been moved."));
  restart();
}
