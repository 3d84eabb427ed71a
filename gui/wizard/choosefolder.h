// The candidate sync folder and the decision table that accepts it.
//
// Before the wizard provisions this computer, the folder the user typed or
// picked must be one the client can sync: named after defaultfoldername, in
// a safe place, present or creatable, accessible, empty or an earlier sync
// folder, on a file system with inode numbers and change monitoring. One
// constant table of steps decides: every step is an operation answering YES,
// NO or CANCEL (the toolkit's dialog ids, so a question's button feeds the
// table directly), and the table names the step that follows each answer.
// The runner walks it from its first entry until an answer has no successor;
// that answer is the verdict. Questions are modal message boxes; simple
// repairs (a name appended, a duplicated last name dropped, a stray item
// moved aside, the folder created) happen on the way. Nothing is deleted.
//
// GUI thread only.
#pragma once

#include <wx/filename.h>
#include <wx/string.h>
#include <wx/textctrl.h>
#include <wx/window.h>

#include "facade/guiutil.h"

class ChoosenFolder {
 public:
  // A step: no arguments, answers wxID_YES, wxID_NO or wxID_CANCEL.
  typedef int (ChoosenFolder::*step_fn)();
  // Whether a step may give a result.
  typedef bool (ChoosenFolder::*validator_fn)(int);

  // One table entry: the step (which also identifies the entry), its name,
  // the successor of each answer with its name (null and "undef": the
  // answer ends the walk), and the validator of the step's results.
  struct flowchart_decision_t {
    step_fn test;
    const char *name;
    step_fn yes_test;
    const char *yes_name;
    step_fn no_test;
    const char *no_name;
    step_fn cancel_test;
    const char *cancel_name;
    validator_fn validator;
  };

  // The decision table; every walk starts at its first entry.
  static const int FLOWCHART_SIZE = 29;
  static const flowchart_decision_t FLOWCHART[FLOWCHART_SIZE];
  // The walk's step limit, walks that start over included.
  static const int FLOWCHART_MAX_STEPS = 100;

  // Debug level: above 0 the walk traces its steps to standard error and
  // checks and draws the table. 0 at start; nothing in the program raises it.
  static int DEBUG;

  // Outside calls of two tests, replaceable by tests: whether a path's file
  // system gives inode and device numbers (the facade's answer; the path
  // UTF-8 with a trailing separator), and whether a change watch can be set
  // on a folder now (true when it can).
  static int (*INODE_DEVID_TEST)(const char *path);
  static bool (*FILEMON_TEST)(const wxString &folder);

  // folder: the candidate, taken as a directory name; options: the global
  // options record, read for defaultfoldername; field: the text control
  // that shows the candidate (may be null).
  ChoosenFolder(const wxFileName &folder, global_options_t *options, wxTextCtrl *field);

  // Runs a copy of the table; true exactly when the walk ends with YES. The
  // folder then holds the accepted (possibly repaired) path, the field
  // shows it.
  bool ValidateAndFixup();

  // Lets the user pick a folder (an empty message: the default prompt
  // naming defaultfoldername). A confirmed choice replaces the candidate
  // and updates the field: true; a cancel changes nothing: false.
  bool ShowDirChooser(const wxString &message, wxWindow *parent);

  // Shows the folder path in the field, when there is one.
  void UpdateText();

  // The runner: walks table (count entries) from its first entry.
  int RunThroughFlowchart(const flowchart_decision_t *table, int count);
  // Debugging aids: every non-null successor found in the table (warnings
  // on standard error otherwise); the table as a Graphviz graph in "x.dot"
  // of the temporary folder (only while DEBUG is above 0); a result's text.
  bool CheckFlowchart(const flowchart_decision_t *table, int count);
  void DrawFlowchart(const flowchart_decision_t *table, int count);
  static wxString RetToStr(int result);

  // Validators.
  bool Expect0(int result);  // CANCEL, YES, NO
  bool Expect1(int result);  // YES only
  bool Expect2(int result);  // YES, NO
  bool Expect3(int result);  // CANCEL, YES, NO

  // The steps.
  int Begin();
  int DelTrailingDup();
  int PathEndsInZelvo();
  int AppendZelvoToPath();
  int IsSafeLocation();
  int DoesPathExist();
  int IsPathAFolder();
  int IsAccessibleFolder();
  int FolderInaccessible();
  int TryCreateFolder();
  int IsEmptyFolder();
  int IsSyncFolder();
  int AskReuseSyncFolder();
  int AskMoveStrayFolder();
  int MoveStrayFolder();
  int MoveStrayFolderFailed();
  int AskMoveStrayItem();
  int MoveStrayItem();
  int MoveStrayItemFailed();
  int IsInodeDevIdAvail();
  int InodeDevIdNotAvail();
  int IsFileMonAvail();
  int FileMonNotAvail();
  int AskSkipFileMon();
  int AskUseUnsafeLocation();
  int CreateFolderFailed();
  int ChooseAgain();
  int Done();
  int Abort();

  // Whether the candidate lies within dir (dir itself included).
  bool IsWithinDir(const wxString &dir) const;

  // The candidate's path with its volume, native format, without (folder
  // path) and with (full path) a trailing separator.
  wxString FolderPath() const;
  wxString FullPath() const;
  const wxFileName &GetFolder() const { return m_folder; }
  const wxString &GetErrorText() const { return m_errorText; }

 private:
  wxString FolderName() const;
  int Ask(const wxString &title, const wxString &message, const wxString &extmsg, const wxString &yes,
          const wxString &no, const wxString &cancel);
  int MoveAside();

  wxFileName m_folder;
  wxString m_errorText;  // the system's message for the last failed creation
  wxTextCtrl *m_folderField;
  global_options_t *m_options;
};

// A smaller directory chooser with the same prompt; nothing uses it.
class SyncFolderChooser {
 public:
  SyncFolderChooser(wxWindow *parent, global_options_t *options);
  // Shows the chooser (an empty message: the default prompt); true when the
  // user confirmed, the choice then in GetPath().
  bool ShowDialog(const wxString &message);
  const wxString &GetPath() const { return m_path; }

 private:
  wxWindow *m_parent;
  global_options_t *m_options;
  wxString m_path;
};
