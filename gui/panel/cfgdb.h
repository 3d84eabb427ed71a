// The control panel's settings record: one copy of the engine's GUI settings
// record, read when the object is made and written back whole on every
// change, and the conversions between its byte amounts and the texts the
// Network page shows and reads. Make a fresh object for every read or change:
// each then sees the settings as stored at that moment.
#pragma once

#include <wx/object.h>
#include <wx/string.h>

#include <cstdint>

#include "facade/guiutil.h"

class CfgDB : public wxObject {
 public:
  // Zero-fills the record and reads it. A failed read is logged and leaves
  // the zeros: the speeds read "Automatic", the limits "Unlimited", and no
  // change is saved (it would overwrite every stored setting with them).
  CfgDB();
  ~CfgDB() override;

  // Writes the whole record; false (logged) when the write fails or the
  // record was never read.
  bool Save();

  // The sync folder, less one trailing "/".
  wxString GetSharedFolder();
  // Stores a new sync folder; false, and nothing changed, when it does not
  // fit the record (a cut path would name another folder).
  bool SetSharedFolder(wxString folder);
  wxString GetUsername();
  bool GetShowNotificationStatus();
  bool SetShowNotificationStatus(bool on);

  // "Automatic", or the speed such as "50 KB/s".
  wxString GetUploadSpeed();
  wxString GetDownloadSpeed();
  // "Unlimited", or the monthly amount such as "1 GB".
  wxString GetUploadLimit();
  wxString GetDownloadLimit();
  // Parse a typed or chosen text, store it (0 for a text that is not an
  // amount), save, and return the stored value's text.
  wxString SetUploadSpeed(wxString text);
  wxString SetDownloadSpeed(wxString text);
  wxString SetUploadLimit(wxString text);
  wxString SetDownloadLimit(wxString text);

 private:
  guiutil_config_t m_cfg;
  bool m_fetched;

  wxDECLARE_DYNAMIC_CLASS(CfgDB);
};

// A text such as "50 KB/s", "1.5 mb" or "1 GB" as a byte count, units in
// powers of 1024 (the first of g, m, k found anywhere in the text); -1 when
// it is not an amount (no unit letter, negative, infinite, not a number, or
// beyond 64 bits). A text that starts with no number counts 0, so
// "Automatic" and "Unlimited" are 0. Numbers are read with a decimal point
// whatever the process's locale.
int64_t HumanToAmt(wxString text);

// A byte count as a short text: "Not available" for 0, else "512 B",
// "1.5 KB", "1 MB", "2 TB" (one decimal, dropped when it is 0).
wxString AmtToHuman(uint64_t count);
