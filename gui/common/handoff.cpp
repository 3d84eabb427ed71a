/*
 * Builds the caption and text of the box for a failed hand-off; the uninstall flag picks the
 * wording, and the reason picks the second sentence.
 */
#include "common/handoff.h"

#include <wx/intl.h>

#include <cstring>

#include "common/text.h"

wxString handoff_failure_caption(int uninstall) { return uninstall ? _("Uninstall Error") : _("Upgrade Error"); }

wxString handoff_failure_text(int uninstall, const guiutil_handoff_result_t &why) {
  wxString text = uninstall ? _("The uninstaller could not be started.") : _("The installer could not be started.");
  // A file name on disk need not be UTF-8: it is shown, not dropped.
  wxString file = gui_text_from_utf8(why.path, strnlen(why.path, sizeof why.path));
  wxString cause;
  switch (why.reason) {
    case GUIUTIL_HANDOFF_MISSING:
      cause = wxString::Format(_("The file %s is missing."), file);
      break;
    case GUIUTIL_HANDOFF_UNREADABLE:
      cause = wxString::Format(_("The file %s cannot be read."), file);
      break;
    case GUIUTIL_HANDOFF_NOT_RUNNABLE:
      cause = wxString::Format(_("The program %s cannot be run."), file);
      break;
    default:
      break;
  }
  // Without a file name the cause would have a gap in its sentence, so it is left out.
  if (cause.empty() || file.empty()) return text;
  return text + "\n\n" + cause;
}
