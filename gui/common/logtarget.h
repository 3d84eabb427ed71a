// The GUI toolkit's log messages go into the engine's log (file, recent
// messages, standard error) instead of message boxes: the tray runs without
// a user watching, and a report then has everything in one place.
#pragma once

#include <wx/log.h>

class EngineLogTarget : public wxLog {
 protected:
  void DoLogRecord(wxLogLevel level, const wxString &msg, const wxLogRecordInfo &info) override;
};
