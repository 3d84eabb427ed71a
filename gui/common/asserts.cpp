/*
 * Sends the toolkit's failed assertions to the engine's log as one error line each.
 */
#include "common/asserts.h"

#include <wx/debug.h>

#include "base/log.h"

void gui_assert_to_log(const wxString &file, int line, const wxString &func, const wxString &cond,
                       const wxString &msg) {
  // Only the last path part is logged: src/a.cpp becomes a.cpp.
  wxString where = file.AfterLast('/');
  log_write(where.utf8_str().data(), line, "error: assertion failed in %s: %s: %s", func.utf8_str().data(),
            cond.utf8_str().data(), msg.utf8_str().data());
}

void gui_install_assert_handler(void) { wxSetAssertHandler(gui_assert_to_log); }
