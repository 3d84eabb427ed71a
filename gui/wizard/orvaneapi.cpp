#include "wizard/orvaneapi.h"

#include <cjson/cJSON.h>
#include <wx/busyinfo.h>
#include <wx/intl.h>
#include <wx/log.h>
#include <wx/progdlg.h>
#include <wx/utils.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "common/busy.h"
#include "common/text.h"
#include "facade/guiutil.h"

const wxString MESSAGES[3] = {
    "Generating secure encryption keys.",
    "Retrieving user infomation.",
    "Registering new device.",
};

// The engine's error buffers: provisioning and the password change take
// short texts, the login test and the address check the service's whole
// error list.
static const size_t SHORT_ERRBUF = 1024, LONG_ERRBUF = 2048;
// The longest message errorparse gives, in bytes.
static const size_t ERROR_MAX_BYTES = 1023;
// How long the password change's busy window shows at least.
static const long BUSY_MIN_MS = 500;

int progress_callback(void *data, double dltotal, double dlnow, double ultotal, double) {
  wxProgressDialog *dlg = static_cast<wxProgressDialog *>(data);
  if (!dlg) return 0;
  wxString text;
  // A stage announcement. Anything but a stage of the table (a NaN, a huge
  // or negative number, an index past the end) only pulses: indexing with it
  // would read outside the table.
  if (dltotal == -1 && dlnow == -1 && std::isfinite(ultotal) && ultotal >= 0 && ultotal < 3)
    text = MESSAGES[static_cast<int>(ultotal)];
  return dlg->Pulse(text, nullptr) ? 0 : 1;
}

// The length of s cut to at most max bytes at the end of a whole UTF-8
// character: a cut inside one would make the whole text unreadable.
static size_t errorparse_cut(const char *s, size_t max) {
  size_t n = strlen(s);
  if (n <= max) return n;
  n = max;
  // A character is at most 4 bytes: backing over more continuation bytes
  // than 3 means the text is no UTF-8 there, and the cut stays.
  size_t floor = max > 3 ? max - 3 : 0;
  while (n > floor && (static_cast<unsigned char>(s[n]) & 0xc0) == 0x80) n--;
  return (static_cast<unsigned char>(s[n]) & 0xc0) == 0x80 ? max : n;
}

// A string member that counts: a string with some text in it (an empty one
// would show the user an empty box).
static const char *errorparse_text(const cJSON *o, const char *name) {
  const cJSON *v = cJSON_GetObjectItemCaseSensitive(o, name);
  return cJSON_IsString(v) && v->valuestring && v->valuestring[0] ? v->valuestring : nullptr;
}

wxString errorparse(const char *errtext) {
  wxString message = _("Internal Error.");
  if (!errtext) return message;
  if (strstr(errtext, "networkfail")) return _("Network Connection Failed.");
  std::unique_ptr<cJSON, decltype(&cJSON_Delete)> root(cJSON_Parse(errtext), cJSON_Delete);
  if (!cJSON_IsArray(root.get())) return message;
  const cJSON *e = nullptr;
  cJSON_ArrayForEach(e, root.get()) {
    if (!cJSON_IsObject(e)) continue;
    const char *msg = errorparse_text(e, "error_msg");
    const char *longmsg = errorparse_text(e, "error_long_msg");
    const cJSON *display = cJSON_GetObjectItemCaseSensitive(e, "error_display");
    int shown = cJSON_IsNumber(display) ? display->valueint : -2;
    if (shown == 0 || (!msg && !longmsg)) continue;
    const char *chosen = longmsg ? longmsg : msg;
    return gui_text_from_utf8(chosen, errorparse_cut(chosen, ERROR_MAX_BYTES));
  }
  return message;
}

// The engine's error text of a failed call as one message.
static wxString orvaneapi_error(std::vector<char> &errbuf) {
  errbuf.back() = '\0';
  return errorparse(errbuf.data());
}

// The progress dialog of one blocking call: it shows at once and disables
// the program's other windows until it goes.
namespace {
class ContactingServer {
 public:
  ContactingServer(const wxString &message, wxWindow *parent)
      : dlg_(_("Contacting Server"), message, 100, parent, wxPD_CAN_ABORT | wxPD_APP_MODAL | wxPD_AUTO_HIDE) {}
  void *data() { return &dlg_; }

 private:
  wxProgressDialog dlg_;
};
}  // namespace

bool OrvaneAPI::Provision(const wxString &email, const wxString &firstname, const wxString &lastname,
                          const wxString &password, const wxString &syncdir, const wxString &devicename, bool newuser,
                          bool passwdstyle, wxString &error, wxWindow *parent) {
  ContactingServer dlg(newuser ? _("Provisioning account and device") : _("Provisioning device"), parent);
  std::vector<char> errbuf(SHORT_ERRBUF, '\0');
  // The engine's password style is always 0; the flag is handed on unread.
  int rc = guiutil_provision(email.Lower().utf8_str(), firstname.utf8_str(), lastname.utf8_str(),
                             password.utf8_str(), syncdir.utf8_str(), devicename.utf8_str(), newuser ? 1 : 0,
                             passwdstyle ? 1 : 0, 0, nullptr, errbuf.data(), static_cast<int>(errbuf.size()),
                             progress_callback, dlg.data());
  error = rc == 0 ? wxString() : orvaneapi_error(errbuf);
  return rc == 0;
}

bool OrvaneAPI::Restore(const wxString &stashdir, wxWindow *parent) {
  ContactingServer dlg(_("Restoring account"), parent);
  return guiutil_restore_prev_config(stashdir.utf8_str(), progress_callback, dlg.data()) == 0;
}

bool OrvaneAPI::TestLogin(const wxString &email, const wxString &password, bool &verdict, wxString &error,
                          wxWindow *parent) {
  ContactingServer dlg(_("Verifying username and password"), parent);
  std::vector<char> errbuf(LONG_ERRBUF, '\0');
  int ok = 0;
  int rc = guiutil_testlogin(email.Lower().utf8_str(), password.utf8_str(), &ok, errbuf.data(),
                             static_cast<int>(errbuf.size()), progress_callback, dlg.data());
  if (rc != 0) {
    error = orvaneapi_error(errbuf);
    return false;
  }
  verdict = ok != 0;
  return true;
}

bool OrvaneAPI::EmailExists(const wxString &email, bool &answer, wxString &error, wxWindow *parent) {
  ContactingServer dlg(_("Checking email address for uniqueness"), parent);
  std::vector<char> errbuf(LONG_ERRBUF, '\0');
  int exists = 0;
  int rc = guiutil_emailexists(email.Lower().utf8_str(), &exists, errbuf.data(), static_cast<int>(errbuf.size()),
                               progress_callback, dlg.data());
  if (rc != 0) {
    error = orvaneapi_error(errbuf);
    return false;
  }
  answer = exists != 0;
  return true;
}

bool OrvaneAPI::CanProvision() {
  int ready = 0;
  if (guiutil_isready(&ready) != 0) {
    wxLogError(_("Cannot determine whether device has been provisioned."));
    return false;
  }
  return ready == 0;
}

void OrvaneAPI::DetachDevice() {
  if (guiutil_detach_device() != 0) wxLogError(_("Failed to detach this device."));
}

bool OrvaneAPI::SetPasswd(const wxString &passwd, wxString &error, const wxString &busymsg, wxWindow *parent) {
  std::unique_ptr<wxBusyInfo> busy;
  if (!busymsg.empty()) {
    busy.reset(new wxBusyInfo(wxBusyInfoFlags().Parent(parent).Text(busymsg)));
    gui_busy_wait(BUSY_MIN_MS);
  }
  std::vector<char> errbuf(SHORT_ERRBUF, '\0');
  int rc = guiutil_chpass(passwd.utf8_str(), errbuf.data(), static_cast<int>(errbuf.size()), nullptr, nullptr);
  error = rc == 0 ? wxString() : orvaneapi_error(errbuf);
  return rc == 0;
}
