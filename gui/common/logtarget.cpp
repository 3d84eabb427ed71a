/*
 * Maps each toolkit log level to a prefix and writes the message to the engine's log.
 */
#include "common/logtarget.h"

#include "base/log.h"

void EngineLogTarget::DoLogRecord(wxLogLevel level, const wxString &msg, const wxLogRecordInfo &info) {
  const char *kind;
  switch (level) {
    case wxLOG_FatalError:
    case wxLOG_Error:
      kind = "error: ";
      break;
    case wxLOG_Warning:
      kind = "warning: ";
      break;
    case wxLOG_Message:
    case wxLOG_Status:
    case wxLOG_Info:
      kind = "";
      break;
    default:  // the toolkit's debug and trace chatter
      if (!(VERBOSE & VERBOSE_TRACE)) return;
      kind = "debug: ";
      break;
  }
  // The message is passed as an argument, not as the format, so a percent sign in it stays plain
  // text.
  log_write(info.filename ? info.filename : "wx", info.line, "%s%s", kind, msg.utf8_str().data());
}
