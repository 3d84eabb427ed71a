#include "panel/cfgdb.h"

#include <locale.h>
#include <wx/intl.h>
#include <wx/log.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/text.h"

wxIMPLEMENT_DYNAMIC_CLASS(CfgDB, wxObject);

static const int64_t KIB = 1024;
static const int64_t MIB = 1024 * 1024;

// The "C" locale, for numbers read and printed with a decimal point under a
// decimal-comma locale too ("1.5 mb" would otherwise read as 1 MB). Made
// once and kept for the life of the process.
static locale_t c_locale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return loc;
}

CfgDB::CfgDB() : m_fetched(false) {
  memset(&m_cfg, 0, sizeof m_cfg);
  if (guiutil_fetch_config(&m_cfg) != 0) {
    wxLogError("guiutil_fetch_config failed");
    // Whatever a failed read left behind is not the stored settings.
    memset(&m_cfg, 0, sizeof m_cfg);
    return;
  }
  m_fetched = true;
}

// Nothing is left to save: every setter saves.
CfgDB::~CfgDB() {}

bool CfgDB::Save() {
  // A record that was never read holds zeros and empty texts: written back,
  // it would clear the sync folder and every other setting it carries.
  if (!m_fetched || guiutil_save_config(&m_cfg) != 0) {
    wxLogError("guiutil_save_config failed");
    return false;
  }
  return true;
}

static wxString field_text(const char *field, size_t width) { return gui_text_from_utf8(field, strnlen(field, width)); }

wxString CfgDB::GetSharedFolder() {
  wxString folder = field_text(m_cfg.share_folder, sizeof m_cfg.share_folder);
  if (folder.EndsWith("/")) folder.RemoveLast();
  return folder;
}

bool CfgDB::SetSharedFolder(wxString folder) {
  wxScopedCharBuffer utf8 = folder.utf8_str();
  if (utf8.length() > sizeof m_cfg.share_folder - 1) {
    wxLogError("sync folder of %d bytes does not fit the settings record", static_cast<int>(utf8.length()));
    return false;
  }
  memset(m_cfg.share_folder, 0, sizeof m_cfg.share_folder);
  memcpy(m_cfg.share_folder, utf8.data(), utf8.length());
  return Save();
}

wxString CfgDB::GetUsername() { return field_text(m_cfg.username, sizeof m_cfg.username); }

bool CfgDB::GetShowNotificationStatus() { return m_cfg.shownotifications != 0; }

bool CfgDB::SetShowNotificationStatus(bool on) {
  m_cfg.shownotifications = on ? 1 : 0;
  return Save();
}

static wxString speed_text(int32_t kbps) {
  if (kbps <= 0) return _("Automatic");
  return AmtToHuman(static_cast<uint64_t>(kbps) * KIB) + _("/s");
}

static wxString limit_text(int32_t mb) {
  if (mb <= 0) return _("Unlimited");
  return AmtToHuman(static_cast<uint64_t>(mb) * MIB);
}

// The text's amount in whole units (truncated), 0 when it is not an amount
// or its count does not fit the record's 32-bit field.
static int32_t units_of(const wxString &text, int64_t unit) {
  int64_t units = HumanToAmt(text) / unit;
  if (units < 0 || units > INT32_MAX) return 0;
  return static_cast<int32_t>(units);
}

wxString CfgDB::GetUploadSpeed() { return speed_text(m_cfg.upload_speed_kbps); }
wxString CfgDB::GetDownloadSpeed() { return speed_text(m_cfg.download_speed_kbps); }
wxString CfgDB::GetUploadLimit() { return limit_text(m_cfg.upload_limit_mb); }
wxString CfgDB::GetDownloadLimit() { return limit_text(m_cfg.download_limit_mb); }

// The setters return the text of the value set here, which after a failed
// save differs from what is stored.
wxString CfgDB::SetUploadSpeed(wxString text) {
  m_cfg.upload_speed_kbps = units_of(text, KIB);
  Save();
  return GetUploadSpeed();
}

wxString CfgDB::SetDownloadSpeed(wxString text) {
  m_cfg.download_speed_kbps = units_of(text, KIB);
  Save();
  return GetDownloadSpeed();
}

wxString CfgDB::SetUploadLimit(wxString text) {
  m_cfg.upload_limit_mb = units_of(text, MIB);
  Save();
  return GetUploadLimit();
}

wxString CfgDB::SetDownloadLimit(wxString text) {
  m_cfg.download_limit_mb = units_of(text, MIB);
  Save();
  return GetDownloadLimit();
}

int64_t HumanToAmt(wxString text) {
  wxString lower = text.Lower().Strip(wxString::both);
  wxScopedCharBuffer utf8 = lower.utf8_str();
  const char *s = utf8.data();
  // Only the leading number counts; a text that starts with none is 0.
  errno = 0;
  double number = strtod_l(s, nullptr, c_locale());
  if (errno == ERANGE) return -1;
  if (std::isnan(number) || std::isinf(number) || number < 0) return -1;
  double factor;
  if (strchr(s, 'g'))
    factor = 1024.0 * 1024.0 * 1024.0;
  else if (strchr(s, 'm'))
    factor = 1024.0 * 1024.0;
  else if (strchr(s, 'k'))
    factor = 1024.0;
  else
    return -1;  // no unit: plain bytes are not an amount here
  double amount = number * factor;
  // 2^63 and beyond (infinity too) has no signed 64-bit count.
  if (!(amount < 9223372036854775808.0)) return -1;
  return static_cast<int64_t>(amount);
}

wxString AmtToHuman(uint64_t count) {
  if (count == 0) return _("Not available");
  static const char *const UNITS[] = {"KB", "MB", "GB", "TB"};
  char buf[64];
  double x = static_cast<double>(count);
  if (x < 1024) {
    snprintf(buf, sizeof buf, "%llu B", static_cast<unsigned long long>(count));
  } else {
    int u = 0;
    x /= 1024;
    while (u < 3 && x >= 1024) {
      x /= 1024;
      u++;
    }
    // Printed with a decimal point whatever the process's locale.
    locale_t old = uselocale(c_locale());
    snprintf(buf, sizeof buf, "%.1f %s", x, UNITS[u]);
    uselocale(old);
  }
  wxString human = wxString::FromUTF8(buf);
  // Whole numbers lose their ".0": "50 KB", "1 GB".
  human.Replace(_(".0 "), _(" "));
  return human;
}
