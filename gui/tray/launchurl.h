// Opening a page of the web panel from a detached thread: building its
// address may ask the service, so the GUI thread never waits for it.
//
// Every address carries the browser's automatic-login keys in its fragment.
// Handed to the desktop's opener as an argument it would sit on a command
// line that every local user can read (/proc/<pid>/cmdline) for as long as
// the opener runs. So the thread writes a small redirect page instead: a
// file of mode 0600 in a private folder (mkdtemp, 0700) under the log
// folder, holding only a redirect to the address, and opens that file. The
// tray removes the file a minute later (or at its exit). The address itself
// is never logged.
#pragma once

#include <wx/thread.h>

#include <cstdint>
#include <ctime>
#include <string>

// The redirect page for url: the address HTML-escaped in a refresh and a
// link, nothing else.
std::string launchurl_redirect_html(const std::string &url);

// Writes the redirect page for url as "open.html" in a new private folder
// "webpage-XXXXXX" under parent: the folder 0700, the file 0600, created
// anew (no link followed). 0 with *dir and *file set; 1 (nothing left).
int launchurl_write_redirect(const char *parent, const std::string &url, std::string *dir, std::string *file);

// Removes a redirect file and its folder; what is already gone is no fault.
void launchurl_remove_redirect(const std::string &dir, const std::string &file);

// Removes the redirect pages an earlier run left behind (it was killed
// before its own removal): each folder "webpage-XXXXXX" directly under
// parent that is this user's, is no link, holds nothing but "open.html" and
// whose page (or the folder, when empty) was last written more than
// max_age_s seconds before now. Anything else stays. How many went.
#define LAUNCHURL_STALE_AGE_S 60
int launchurl_sweep_stale(const char *parent, time_t now, int max_age_s);

// The written redirect pages awaiting removal (any thread may add; the GUI
// thread sweeps). A sweep removes those whose time came (all: every one)
// and returns how many are still waiting.
void launchurl_pending_add(const std::string &dir, const std::string &file, int64_t due_ms);
int launchurl_pending_sweep(int64_t now_ms, bool all);

// Milliseconds on a clock that only moves forward.
int64_t launchurl_now_ms(void);

class LaunchURLThd : public wxThread {
 public:
  // The pages, each with the facade's address builder.
  enum Action {
    AUTOLOGIN = 0,
    MORESPACE = 1,
    MANAGESHARE = 2,     // the argument: a sync id
    MANAGEPUBLINK = 3,   // the argument: a sync id
    GOTOFOLDER = 4,      // the argument: a sync id
    DEVICELIST = 5,
    EVENTS = 6,
    DEVICE_ACTIVATE = 7
  };
  // The most bytes of the argument kept.
  static const size_t ARG_MAX = 1023;

  // The folder the redirect pages go under (the log folder), set by the GUI
  // thread before the first page opens.
  static std::string REDIRECT_PARENT;
  // How long a redirect page stays before the tray removes it.
  static int REDIRECT_LIFETIME_MS;

  // A detached thread for one page; arg may be null (the empty argument).
  // Start it with TaskbarApp::SpawnDetachedThread; it deletes itself.
  LaunchURLThd(int action, const char *arg);

  // The address of the page into buf (len bytes): the builder's result; any
  // action outside the table builds nothing (1, buf empty).
  static int BuildAddress(int action, const char *arg, char *buf, int len);

 protected:
  ExitCode Entry() override;

 private:
  int m_action;
  char m_arg[ARG_MAX + 1];
};
