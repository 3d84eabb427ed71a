// The account and device operations the setup wizard needs, each as one
// blocking call on the GUI thread. The service operations run behind a modal
// progress dialog ("Contacting Server") that the user can cancel; each call
// returns whether it succeeded and, for those that can fail at the service,
// one message the user can read.
//
// What holds:
// - The dialog lives exactly as long as the engine call and is only pulsed;
//   it repaints and notices Cancel only while the engine is inside
//   progress_callback.
// - Cancel makes the engine abort its transfer: the call fails and the
//   message is "Network Connection Failed.".
// - A failed call leaves the caller's verdict or answer as it was.
#pragma once

#include <wx/string.h>
#include <wx/window.h>

class OrvaneAPI {
 public:
  // Attaches this computer to an account, making the account first when
  // newuser is set. passwdstyle reaches no engine setting. On failure error
  // is the message; on success it is empty.
  static bool Provision(const wxString &email, const wxString &firstname, const wxString &lastname,
                        const wxString &password, const wxString &syncdir, const wxString &devicename, bool newuser,
                        bool passwdstyle, wxString &error, wxWindow *parent);
  // Brings back the settings of an earlier installation (an empty stashdir:
  // the newest).
  static bool Restore(const wxString &stashdir, wxWindow *parent);
  // Whether the service accepts the address and password: true when the
  // question could be asked, *verdict then the answer.
  static bool TestLogin(const wxString &email, const wxString &password, bool &verdict, wxString &error,
                        wxWindow *parent);
  // Whether an account has this address: true when the question could be
  // asked, answer then the answer.
  static bool EmailExists(const wxString &email, bool &answer, wxString &error, wxWindow *parent);
  // True when this computer is not attached to an account yet; false when it
  // is or when that cannot be told (logged as an error).
  static bool CanProvision();
  // Marks this computer as attached to no account; a failure is logged as an
  // error.
  static void DetachDevice();
  // Changes the account's password, showing busymsg (when not empty) in a
  // busy window for the time of the call, at least 500 ms.
  static bool SetPasswd(const wxString &passwd, wxString &error, const wxString &busymsg, wxWindow *parent);
  static bool IsWatchRunning() { return false; }
  static bool IsDispatchRunning() { return false; }

 private:
  OrvaneAPI() = delete;
};

// The texts of the stages the engine announces during provisioning, by index
// (never translated).
extern const wxString MESSAGES[3];

// The engine's progress callback; data is the wxProgressDialog. With the
// first two numbers -1 the third is a stage (an index into MESSAGES), which
// becomes the dialog's message; any other call only pulses. 1 when the user
// has cancelled (the engine then aborts its transfer), else 0.
int progress_callback(void *data, double dltotal, double dlnow, double ultotal, double ulnow);

// One message from the engine's error text: "Network Connection Failed." for
// a failed request, the first error of the service's list that is to be
// shown (its long text when it has one), else "Internal Error.". The text is
// cut to at most 1,023 bytes, at the end of a whole character.
wxString errorparse(const char *errtext);
