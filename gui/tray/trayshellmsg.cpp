// The tray's side of the message file: other processes (the worker's task
// engine, the refresh helper, the facade, the file manager's extensions)
// ask the tray for public links, vault-copy notices, web pages and worker
// restarts. One message is taken each second; a message that came while
// another waited replaced it in the file, so the last one of a second wins.
#include <wx/clipbrd.h>
#include <wx/dataobj.h>
#include <wx/intl.h>
#include <wx/utils.h>

#include <strings.h>

#include <cstring>
#include <string>

#include "base/log.h"
#include "tray/launchurl.h"
#include "tray/orvanetaskbar.h"

int trayicon_split_msg(const char *msg, std::string words[TRAYICON_MSG_WORDS]) {
  for (int i = 0; i < TRAYICON_MSG_WORDS; i++) words[i].clear();
  int n = 0;
  const char *p = msg ? msg : "";
  while (*p && n < TRAYICON_MSG_WORDS) {
    // Consecutive commas count as one separator: empty words are skipped.
    while (*p == ',') p++;
    if (!*p) break;
    const char *end = strchr(p, ',');
    size_t len = end ? static_cast<size_t>(end - p) : strlen(p);
    words[n++].assign(p, len);
    p += len;
  }
  return n;
}

// The actions, in the order they are tried (the first match runs).
enum trayicon_msg_action_e {
  MSG_MAKEPUBLINK,
  MSG_MAKECOMPATLINK,
  MSG_MAKEPUBLINKERR,
  MSG_SHOWPUBLINK,
  MSG_COPYTOVAULT,
  MSG_COPYTOVAULTDISABLED,
  MSG_COPYTOVAULTSKIPPED,
  MSG_COPYTOVAULTSUCCESS,
  MSG_COPYTOVAULTPARTIAL,
  MSG_MANAGESHARE,
  MSG_MANAGEPUBLINK,
  MSG_GOTOFOLDER,
  MSG_STOPWORKER,
  MSG_STARTWORKER,
  MSG_RESTARTWORKER,
  MSG_SHOWPUBLINKSTATUS,
  MSG_UNKNOWN
};
static const char *const MSG_ACTIONS[] = {
    "makepublink",        "makecompatlink",     "makepublinkerr", "showpublink",   "copytovault",
    "copytovaultdisabled", "copytovaultskipped", "copytovaultsuccess", "copytovaultpartial", "manageshare",
    "managepublink",      "gotofolder",         "stopworker",     "startworker",   "restartworker",
    "showpublinkstatus"};
static_assert(sizeof MSG_ACTIONS / sizeof MSG_ACTIONS[0] == MSG_UNKNOWN, "one name per action");

static trayicon_msg_action_e trayicon_msg_action(const std::string &word) {
  for (int i = 0; i < MSG_UNKNOWN; i++) {
    if (strcasecmp(word.c_str(), MSG_ACTIONS[i]) == 0) return static_cast<trayicon_msg_action_e>(i);
  }
  return MSG_UNKNOWN;
}

void OrvaneTaskBarIcon::OnHandlePendingShellMsg() {
  char buf[1024];
  memset(buf, 0, sizeof buf);
  if (guiutil_last_shell_msg(buf, sizeof buf) != 0 || !buf[0]) return;
  buf[sizeof buf - 1] = '\0';
  LOG("lastmsg='%s'", buf);
  std::string w[TRAYICON_MSG_WORDS];
  if (trayicon_split_msg(buf, w) == 0) return;
  wxCommandEvent none;
  switch (trayicon_msg_action(w[0])) {
    // The sync ids and page arguments go to the facade as they came: its
    // link and address operations refuse anything but a sync id.
    case MSG_MAKEPUBLINK:
      guiutil_publink_create(w[1].c_str(), 0);
      break;
    case MSG_MAKECOMPATLINK:
      guiutil_publink_create(w[1].c_str(), 1);
      break;
    case MSG_MAKEPUBLINKERR:
      ShowNotification(_("Zelvo Link Error"), _("A Zelvo Link could not be created at this time"), NT_PLAIN);
      break;
    case MSG_SHOWPUBLINK:
      ShowPubLink(w[1].c_str(), "");
      break;
    case MSG_COPYTOVAULT:
      ShowNotification(_("Copy To Vault"), _("Sending ") + wxString::FromUTF8(w[1]) + _(" to the Vault"), NT_PLAIN);
      break;
    case MSG_COPYTOVAULTDISABLED:
      ShowNotification(_("Copy To Vault Disabled"), _("Direct Copy To Vault is disabled."), NT_PLAIN);
      break;
    case MSG_COPYTOVAULTSKIPPED:
      ShowNotification(_("Copy To Vault Error"),
                       wxString::Format(_("Copy to Zelvo Vault is disabled for items larger than %dMB."),
                                        m_opt ? m_opt->copytovaultmaxmb : 0),
                       NT_PLAIN);
      break;
    case MSG_COPYTOVAULTSUCCESS:
      ShowNotification(_("Copy To Vault Completed"),
                       wxString::Format(_("Finished copying %s to the Zelvo Vault. Click to see details."),
                                        wxString::FromUTF8(w[1])),
                       NT_VAULT_REPORT);
      break;
    case MSG_COPYTOVAULTPARTIAL:
      ShowNotification(_("Copy To Vault Completed With Errors"),
                       wxString::Format(_("There were some errors copying %s to the Zelvo Vault. Click to see details."),
                                        wxString::FromUTF8(w[1])),
                       NT_VAULT_REPORT);
      break;
    case MSG_MANAGESHARE:
      LaunchWebPage(LaunchURLThd::MANAGESHARE, w[1].c_str());
      break;
    case MSG_MANAGEPUBLINK:
      LaunchWebPage(LaunchURLThd::MANAGEPUBLINK, w[1].c_str());
      break;
    case MSG_GOTOFOLDER:
      LaunchWebPage(LaunchURLThd::GOTOFOLDER, w[1].c_str());
      break;
    case MSG_STOPWORKER:
      OnPause(none);
      break;
    case MSG_STARTWORKER:
      OnResume(none);
      break;
    case MSG_RESTARTWORKER:
      OnPause(none);
      wxMilliSleep(1000);
      OnResume(none);
      break;
    case MSG_SHOWPUBLINKSTATUS:
      if (strcasecmp(w[1].c_str(), "403") == 0) {
        ShowNotification(_("Zelvo Link Error"),
                         _("Error: Email verification required to create a link. Please check your email to verify "
                           "your account."),
                         NT_PLAIN);
      } else if (strcasecmp(w[1].c_str(), "publinkerror") == 0) {
        ShowNotification(_("Zelvo Link Error"), _("Zelvo Link could not be created."), NT_PLAIN);
      } else {
        ShowPubLink(w[2].c_str(), w[4].c_str());
      }
      break;
    default:
      LOG("unknown shell action '%s'", w[0].c_str());
      break;
  }
}

void OrvaneTaskBarIcon::ShowPubLink(const char *syncid, const char *link) {
  char built[1024];
  memset(built, 0, sizeof built);
  if (!link || !*link) {
    if (guiutil_publink_url(syncid ? syncid : "", built, sizeof built) != 0) {
      ShowNotification(_("Zelvo Link Error"), _("Zelvo Link cannot be displayed. (Internal Error)"), NT_PLAIN);
      return;
    }
    built[sizeof built - 1] = '\0';
    link = built;
  }
  // The CLIPBOARD selection: the tray keeps owning the text while it runs.
  wxTheClipboard->UsePrimarySelection(false);
  if (wxTheClipboard->Open()) {
    wxTheClipboard->SetData(new wxTextDataObject(wxString::FromUTF8(link)));
    wxTheClipboard->Close();
    ShowNotification(_("Zelvo Link"), _("Your Zelvo Link has been copied to your clipboard."), NT_PLAIN);
  } else {
    ShowNotification(_("Zelvo Link Error"), _("Zelvo Link could not be copied to your clipboard."), NT_PLAIN);
  }
}
