/*
 * Asks for a directory through the test hook when it is on, and otherwise, or when the hook's
 * answer is unusable, through the toolkit's dialog. The path is written only together with
 * wxID_OK.
 */
#include "common/choosedir.h"

#include <unistd.h>
#include <wx/dirdlg.h>

#include <string>

#include "common/testhook.h"
#include "common/testhook_proto.h"

// 1 when the test hook answered: *rc and *path hold its answer.
static int choosedir_hooked(const wxString &message, long style, int *rc, wxString *path) {
  std::string q = testhook_dirdialog_question(std::string(message.utf8_str()), style,
                                              static_cast<unsigned long>(getpid()));
  std::string answer, chosen;
  // Nonzero means nobody is there to answer, so the real chooser shows.
  if (testhook_modal_ask(q, &answer)) return 0;
  int id = testhook_dirdialog_answer(answer, &chosen);
  if (id == wxID_CANCEL) {
    *rc = wxID_CANCEL;
    return 1;
  }
  if (id != wxID_OK) return 0;
  // FromUTF8 gives an empty string for invalid bytes, which the next test relies on.
  wxString p = wxString::FromUTF8(chosen.data(), chosen.size());
  // Bytes that are no UTF-8 are no answer: the chooser shows.
  if (p.empty()) return 0;
  *path = p;
  *rc = wxID_OK;
  return 1;
}

int ChooseDirectory(wxWindow *parent, const wxString &message, const wxString &defaultpath, long style,
                    wxString *path) {
  int rc = wxID_CANCEL;
  if (testhook_modal_on() && choosedir_hooked(message, style, &rc, path)) return rc;
  wxDirDialog dlg(parent, message, defaultpath, style);
  rc = dlg.ShowModal();
  if (rc != wxID_OK) return wxID_CANCEL;
  *path = dlg.GetPath();
  return wxID_OK;
}
