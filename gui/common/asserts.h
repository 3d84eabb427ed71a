// The toolkit's failed assertions go into the engine's log at error level.
// The toolkit's own handler shows a modal box for each one, which would
// stop the tray (nobody may be there to answer it); a log line keeps the
// program running and leaves the condition and message for a report.
#pragma once

#include <wx/string.h>

// The handler: "error: assertion failed: <condition>: <message>", with the
// file and line of the check.
void gui_assert_to_log(const wxString &file, int line, const wxString &func, const wxString &cond,
                       const wxString &msg);
// Makes gui_assert_to_log the toolkit's assertion handler; the tray calls
// it at start, before any window is made.
void gui_install_assert_handler(void);
