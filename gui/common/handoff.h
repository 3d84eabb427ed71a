// What the user is told when the hand-off to the installer (an upgrade) or
// to the uninstaller did not start: the tray's upgrade and the Account
// page's uninstall say it alike.
#pragma once

#include <wx/string.h>

#include "facade/guiutil.h"

// The box's title.
wxString handoff_failure_caption(int uninstall);
// That the program could not be started, then why in a sentence naming the
// file concerned; the first sentence alone when the engine has no plain
// cause (the log holds it).
wxString handoff_failure_text(int uninstall, const guiutil_handoff_result_t &why);
