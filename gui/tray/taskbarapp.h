// The tray program's application object and start: the engine in-process,
// the single-instance lock, then the start-up window, which decides between
// the first-run setup and the tray icon.
#pragma once

#include <wx/app.h>
#include <wx/event.h>
#include <wx/string.h>
#include <wx/thread.h>
#include <wx/window.h>

// At most this many program arguments are copied and handed to the engine.
#define TASKBAR_MAX_ARGS 40
// Entries of the argument array: the copies, then at least one NULL.
#define TASKBAR_ARGV_SLOTS 50
// Entries of the (empty) environment list given to the engine start-up.
#define TASKBAR_ENV_SLOTS 100
// The start-up window's id.
#define TASKBAR_ID_INITIAL 10072
// The exit status of a second tray program, and of one whose lock cannot be
// taken.
#define TASKBAR_EXIT_LOCKED 255

// The program's arguments as the engine gets them.
struct taskbar_args_t {
  char **argv;   // TASKBAR_ARGV_SLOTS entries: UTF-8 copies, then NULL
  int argc;      // the copies: at most TASKBAR_MAX_ARGS
  int freshcfg;  // "--forcefreshconfig=1" among them: start from fresh databases
  int debug;     // "--debug=1" among them: the GUI test hook
};

// Copies the first TASKBAR_MAX_ARGS of argc arguments (UTF-8, on the heap)
// into a new zero-filled array and sets the flags of the copies that match
// exactly. 1 when memory runs out. The copies live as long as the process.
int taskbar_copy_args(int argc, const wchar_t *const *argv, taskbar_args_t *out);

// Bytes of recent log that the start-up failure box shows at most.
#define TASKBAR_FAILED_LOG_MAX 4095

// The text of the start-up failure box: "Initialize failed: \n" and the
// newest of the recent log messages, at most TASKBAR_FAILED_LOG_MAX bytes,
// oldest first.
wxString taskbar_init_failed_text(void);

class TaskbarApp : public wxApp {
 public:
  // The window whose tree the test hook reports: the setup wizard while it
  // runs, otherwise NULL.
  static wxWindow *ROOT_WINDOW;

  bool OnInit() override;
  int OnExit() override;
  // The end of the session: nothing to veto, nothing to save.
  void OnClose(wxCloseEvent &event);

  // Runs thread detached (it deletes itself when it ends). A failure is
  // logged at error level; a thread that could not be created or started
  // never runs and is deleted here.
  static void SpawnDetachedThread(wxThread *thread);
  // Shows path (its first 1023 bytes) in the file manager, without waiting.
  static void OpenFolderUsingWindowManager(const char *path);

 private:
  wxDECLARE_CLASS(TaskbarApp);
  wxDECLARE_EVENT_TABLE();
};
