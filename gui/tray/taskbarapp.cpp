#include "tray/taskbarapp.h"

#include <signal.h>
#include <wx/evtloop.h>
#include <wx/image.h>
#include <wx/intl.h>
#include <wx/log.h>
#include <wx/msgdlg.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/log.h"
#include "common/asserts.h"
#include "common/logtarget.h"
#include "common/testhook.h"
#include "common/text.h"
#include "facade/guiutil_taskbar.h"
#include "gui/open.h"
#include "tray/orvanetaskbar.h"
#include "tray/initial.h"
#include "wizard/proxysettings.h"
#include "wizard/setup.h"

wxWindow *TaskbarApp::ROOT_WINDOW = nullptr;

// The engine's start-up record and root pool: they live for the whole run.
static init_t TASKBAR_INIT;
static apr_pool_t *TASKBAR_POOL = nullptr;
// The copied arguments and their flags.
static taskbar_args_t TASKBAR_ARGS;

wxIMPLEMENT_CLASS(TaskbarApp, wxApp);

wxBEGIN_EVENT_TABLE(TaskbarApp, wxApp)
  EVT_QUERY_END_SESSION(TaskbarApp::OnClose)
  EVT_END_SESSION(TaskbarApp::OnClose)
wxEND_EVENT_TABLE()

int taskbar_copy_args(int argc, const wchar_t *const *argv, taskbar_args_t *out) {
  memset(out, 0, sizeof *out);
  out->argv = static_cast<char **>(calloc(TASKBAR_ARGV_SLOTS, sizeof(char *)));
  if (!out->argv) return 1;
  int n = argc < TASKBAR_MAX_ARGS ? argc : TASKBAR_MAX_ARGS;
  for (int i = 0; i < n && argv && argv[i]; i++) {
    out->argv[i] = strdup(wxString(argv[i]).utf8_str().data());
    if (!out->argv[i]) return 1;
    out->argc = i + 1;
    if (strcmp(out->argv[i], "--forcefreshconfig=1") == 0) out->freshcfg = 1;
    if (strcmp(out->argv[i], "--debug=1") == 0) out->debug = 1;
  }
  return 0;
}

// A hang-up (the terminal that started the program closed), the session's
// end or Ctrl-C ends the program as "Quit" does. The worker and the helpers
// lead sessions of their own, which these signals never reach: without this
// they ran on after the program ended. The handler runs on the GUI thread,
// from the event loop.
static void taskbar_on_signal(int sig) {
  static int ending = 0;
  if (ending++) return;
  LOG("%s: quitting", strsignal(sig));
  OrvaneTaskBarIcon::QuitRunning();
  wxEventLoopBase *loop = wxEventLoopBase::GetActive();
  if (loop && wxTheApp && loop != wxTheApp->GetMainLoop()) {
    // A window's own loop (a message box, the setup wizard) would hold the
    // end back until someone answers it; what had to stop has stopped.
    exit(0);
  }
  // Then every window goes (the hidden start window too, which would keep
  // the loop going), and the program ends. Before the icon exists (the
  // start, the setup wizard) nothing runs that the program started.
  for (wxWindow *w : wxTopLevelWindows) w->Destroy();
  if (wxTheApp) wxTheApp->ExitMainLoop();
}

wxString taskbar_init_failed_text(void) {
  // The newest messages say why start-up failed: when the ring holds more
  // than the box shows, the oldest go, from a message's start on.
  std::vector<char> recent(LOG_RECENT_SLOTS * LOG_MSG_MAX + 1);
  log_fetch_recent(recent.data(), static_cast<int>(recent.size()));
  size_t len = strlen(recent.data());
  const char *shown = recent.data();
  if (len > TASKBAR_FAILED_LOG_MAX) {
    shown += len - TASKBAR_FAILED_LOG_MAX;
    const char *nl = static_cast<const char *>(memchr(shown, '\n', TASKBAR_FAILED_LOG_MAX - 1));
    if (nl) shown = nl + 1;
  }
  return wxString::Format(_("Initialize failed: \n%s"), gui_text_from_utf8(shown, strlen(shown)));
}

bool TaskbarApp::OnInit() {
  char **env = nullptr;
  int busy = 0;
  // Before anything can log through the toolkit.
  delete wxLog::SetActiveTarget(new EngineLogTarget);
  // A failed check logs instead of stopping the tray behind a modal box.
  gui_install_assert_handler();
  // The proxy dialog restarts the sync worker through the tray icon.
  PROXYSETTINGS_HOST.worker_running = [](OrvaneTaskBarIcon *icon) { return icon->IsWorkerProcessRunning(); };
  PROXYSETTINGS_HOST.worker_kill = [](OrvaneTaskBarIcon *icon) { icon->KillWorkerProcess(false); };
  PROXYSETTINGS_HOST.worker_spawn = [](OrvaneTaskBarIcon *icon) { icon->SpawnWorkerProcess(); };

  SetSignalHandler(SIGHUP, taskbar_on_signal);
  SetSignalHandler(SIGTERM, taskbar_on_signal);
  SetSignalHandler(SIGINT, taskbar_on_signal);

  wxImage::AddHandler(new wxXPMHandler);
  wxImage::AddHandler(new wxPNGHandler);
  wxImage::AddHandler(new wxJPEGHandler);
  wxImage::AddHandler(new wxGIFHandler);

  if (taskbar_copy_args(argc, argv, &TASKBAR_ARGS)) {
    wxLogError("calloc failed");
    return false;
  }
  env = static_cast<char **>(calloc(TASKBAR_ENV_SLOTS, sizeof(char *)));
  if (!env) {
    wxLogError("calloc failed");
    return false;
  }

  if (guiutil_taskbar_start(TASKBAR_ARGS.argc, TASKBAR_ARGS.argv, env, TASKBAR_ARGS.freshcfg, &TASKBAR_INIT,
                            &TASKBAR_POOL)) {
    wxMessageDialog box(nullptr, taskbar_init_failed_text(), _("Error starting Zelvo"),
                        wxOK | wxICON_WARNING | wxCENTRE);
    box.ShowModal();
    exit(1);
  }
  guiutil_taskbar_close_state_after_use(&TASKBAR_INIT);

  if (guiutil_taskbar_lock(&busy, TASKBAR_POOL)) {
    if (busy && OPT->isready) {
      LOG("Another taskbar is already open, opening Zelvo folder.");
      OpenFolderUsingWindowManager(OPT->sharedfolder);
    }
    // No event loop runs yet: the process ends here.
    exit(TASKBAR_EXIT_LOCKED);
  }

  if (TASKBAR_ARGS.debug) {
    const char *logdir = nullptr;
    if (guiutil_taskbar_logdir(&logdir, TASKBAR_POOL) == 0) testhook_start(logdir, &ROOT_WINDOW);
    testhook_register_table("ProxySettings", MAP_proxysettings);
    testhook_register_table("Setup", MAP_setup);
    testhook_register_table("ControlPanel", MAP_controlpanel);
  }

  // The tray icon's test seams go with the hook.
  OrvaneTaskBarIcon::TEST_SEAMS = TASKBAR_ARGS.debug != 0;
  new Initial(&TASKBAR_INIT, nullptr, TASKBAR_ID_INITIAL, _("Initial"), wxDefaultPosition, wxSize(0, 0), 0);
  return true;
}

int TaskbarApp::OnExit() { return 0; }

void TaskbarApp::OnClose(wxCloseEvent &) { OnExit(); }

void TaskbarApp::SpawnDetachedThread(wxThread *thread) {
  wxThreadError err;
  if (!thread) {
    wxLogError("thread is null failed");
    return;
  }
  // A detached thread that never ran cannot delete itself.
  err = thread->Create();
  if (err != wxTHREAD_NO_ERROR) {
    wxLogError("thread create failed (%d)", static_cast<int>(err));
    delete thread;
    return;
  }
  err = thread->Run();
  if (err != wxTHREAD_NO_ERROR) {
    wxLogError("thread run failed (%d)", static_cast<int>(err));
    delete thread;
  }
}

void TaskbarApp::OpenFolderUsingWindowManager(const char *path) {
  char buf[1024];
  if (!path) return;
  strncpy(buf, path, sizeof buf - 1);
  buf[sizeof buf - 1] = '\0';
  platform_open(buf);
}
