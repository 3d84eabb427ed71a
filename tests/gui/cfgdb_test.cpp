// The control panel's settings record over a started engine: the amount
// conversions and what the setters store (also under a decimal-comma
// locale), the getters over stored values, the long user name, and a record
// whose read failed, which must never be written back.
#include "panel/cfgdb.h"

#include <gtest/gtest.h>
#include <locale.h>
#include <wx/log.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "config/util_cfgdir.h"
#include "engine_started.h"
#include "opt_testutil.h"
#include "testutil.h"

namespace {

// Records the toolkit's log lines while it lives.
class RecordingLog : public wxLog {
 public:
  std::vector<std::pair<wxLogLevel, wxString>> lines;
  RecordingLog() { old = wxLog::SetActiveTarget(this); }
  ~RecordingLog() override { wxLog::SetActiveTarget(old); }
  bool has(wxLogLevel level, const wxString &text) const {
    for (auto &l : lines)
      if (l.first == level && l.second == text) return true;
    return false;
  }

 protected:
  void DoLogRecord(wxLogLevel level, const wxString &msg, const wxLogRecordInfo &) override {
    lines.emplace_back(level, msg);
  }

 private:
  wxLog *old = nullptr;
};

class CfgDBTest : public EngineTest {
 protected:
  std::string db() const { return DEFAULT_CFGDB; }
  std::string pref(const char *name) const {
    return test_sql_text(db(), std::string("SELECT val FROM prefs WHERE name = '") + name + "'");
  }
  void set_pref(const char *name, const std::string &val) {
    ASSERT_EQ(0, test_sql_exec(db(), "UPDATE prefs SET val = '" + val + "' WHERE name = '" + name + "'"));
  }
  std::string all_prefs() const {
    return test_sql_text(db(), "SELECT group_concat(name || '=' || val, ';') FROM (SELECT * FROM prefs ORDER BY name)");
  }
  std::string saved_folder;
  void SetUp() override {
    EngineTest::SetUp();
    // A first record read adds the default rows.
    CfgDB first;
    saved_folder = pref("sharedfolder");
  }
  void TearDown() override {
    set_pref("sharedfolder", saved_folder);
    EngineTest::TearDown();
  }

  // Every row through the conversion and through the four setters, each on a
  // fresh record, and read back by a fresh record again.
  void check_amounts_table() {
    struct {
      const char *text;
      int64_t amount;  // HumanToAmt
      int32_t speed;   // stored by a speed setter
      const char *speed_text;
      int32_t limit;  // stored by a limit setter
      const char *limit_text;
    } rows[] = {
        {"50 KB/s", 51200, 50, "50 KB/s", 0, "Unlimited"},
        {"1 MB/s ", 1048576, 1024, "1 MB/s", 1, "1 MB"},
        {"1.5 mb", 1572864, 1536, "1.5 MB/s", 1, "1 MB"},
        {"300k", 307200, 300, "300 KB/s", 0, "Unlimited"},
        {"100 MB", 104857600, 102400, "100 MB/s", 100, "100 MB"},
        {"1 GB", 1073741824, 1048576, "1 GB/s", 1024, "1 GB"},
        {"1.5 GB", 1610612736, 1572864, "1.5 GB/s", 1536, "1.5 GB"},
        {"10 GB", 10737418240, 10485760, "10 GB/s", 10240, "10 GB"},
        {"Automatic", 0, 0, "Automatic", 0, "Unlimited"},
        {"Unlimited", 0, 0, "Automatic", 0, "Unlimited"},
        {"automatic", 0, 0, "Automatic", 0, "Unlimited"},
        {"UNLIMITED", 0, 0, "Automatic", 0, "Unlimited"},
        {"0.5 k", 512, 0, "Automatic", 0, "Unlimited"},
        {"500 KB", 512000, 500, "500 KB/s", 0, "Unlimited"},
        {"100", -1, 0, "Automatic", 0, "Unlimited"},
        {"0", -1, 0, "Automatic", 0, "Unlimited"},
        {"-5 kb", -1, 0, "Automatic", 0, "Unlimited"},
        {"kb 50", 0, 0, "Automatic", 0, "Unlimited"},
        {"1e3 k", 1024000, 1000, "1000 KB/s", 0, "Unlimited"},
        {"1 mg", 1073741824, 1048576, "1 GB/s", 1024, "1 GB"},
        // The unit count must fit the record's 32-bit field, else nothing.
        {"2147483647 k", 2199023254528, 2147483647, "2 TB/s", 2097151, "2 TB"},
        {"2147483648 k", 2199023255552, 0, "Automatic", 2097152, "2 TB"},
        {"4097 g", 4399120252928, 0, "Automatic", 4195328, "4 TB"},
        // No amount at all: beyond any count, infinite, not a number.
        {"1e300 g", -1, 0, "Automatic", 0, "Unlimited"},
        {"1e400 k", -1, 0, "Automatic", 0, "Unlimited"},
        {"inf k", -1, 0, "Automatic", 0, "Unlimited"},
        {"nan m", -1, 0, "Automatic", 0, "Unlimited"},
    };
    for (auto &r : rows) {
      SCOPED_TRACE(std::string("text '") + r.text + "'");
      EXPECT_EQ(r.amount, HumanToAmt(wxString::FromUTF8(r.text)));
      // A value different from the row's, so each store shows.
      for (const char *name : {"uploadspeedkbps", "downloadspeedkbps", "uploadlimitmb", "downloadlimitmb"})
        set_pref(name, "7");
      EXPECT_EQ(wxString::FromUTF8(r.speed_text), CfgDB().SetUploadSpeed(wxString::FromUTF8(r.text)));
      EXPECT_EQ(wxString::FromUTF8(r.speed_text), CfgDB().SetDownloadSpeed(wxString::FromUTF8(r.text)));
      EXPECT_EQ(wxString::FromUTF8(r.limit_text), CfgDB().SetUploadLimit(wxString::FromUTF8(r.text)));
      EXPECT_EQ(wxString::FromUTF8(r.limit_text), CfgDB().SetDownloadLimit(wxString::FromUTF8(r.text)));
      EXPECT_EQ(std::to_string(r.speed), pref("uploadspeedkbps"));
      EXPECT_EQ(std::to_string(r.speed), pref("downloadspeedkbps"));
      EXPECT_EQ(std::to_string(r.limit), pref("uploadlimitmb"));
      EXPECT_EQ(std::to_string(r.limit), pref("downloadlimitmb"));
      CfgDB fresh;
      EXPECT_EQ(wxString::FromUTF8(r.speed_text), fresh.GetUploadSpeed());
      EXPECT_EQ(wxString::FromUTF8(r.speed_text), fresh.GetDownloadSpeed());
      EXPECT_EQ(wxString::FromUTF8(r.limit_text), fresh.GetUploadLimit());
      EXPECT_EQ(wxString::FromUTF8(r.limit_text), fresh.GetDownloadLimit());
    }
    struct {
      uint64_t count;
      const char *text;
    } human[] = {
        {0, "Not available"},
        {1, "1 B"},
        {512, "512 B"},
        {1023, "1023 B"},
        {1024, "1 KB"},
        {1536, "1.5 KB"},
        {1048525, "1024 KB"},  // one decimal reaches 1024.0 below a megabyte
        {1048576, "1 MB"},
        {1610612736, "1.5 GB"},
        {1099511627776, "1 TB"},
        {1125899906842624, "1024 TB"},
        {UINT64_MAX, "16777216 TB"},
    };
    for (auto &h : human) EXPECT_EQ(wxString::FromUTF8(h.text), AmtToHuman(h.count)) << h.count;
  }
};

TEST_F(CfgDBTest, AmountsTable) { check_amounts_table(); }

// The same table with the process in a locale whose decimal mark is a comma.
TEST_F(CfgDBTest, AmountsTableUnderADecimalCommaLocale) {
  std::string locpath = test_tmpdir("locales");
  test_run("mkdir -p '" + locpath + "'");
  test_run("localedef -i de_DE -f UTF-8 '" + locpath + "/de_DE.UTF-8' >/dev/null 2>&1");
  const char *old_locpath = getenv("LOCPATH");
  std::string saved_locpath = old_locpath ? old_locpath : "";
  setenv("LOCPATH", locpath.c_str(), 1);
  if (!setlocale(LC_ALL, "de_DE.UTF-8")) {
    if (old_locpath)
      setenv("LOCPATH", saved_locpath.c_str(), 1);
    else
      unsetenv("LOCPATH");
    GTEST_SKIP() << "no de_DE.UTF-8 locale could be made";
  }
  ASSERT_STREQ(",", localeconv()->decimal_point);
  EXPECT_EQ(1.0, strtod("1.5", nullptr)) << "the locale's own conversion stops at the point";
  check_amounts_table();
  setlocale(LC_ALL, "C");
  if (old_locpath)
    setenv("LOCPATH", saved_locpath.c_str(), 1);
  else
    unsetenv("LOCPATH");
}

TEST_F(CfgDBTest, GettersOverStoredValues) {
  struct {
    const char *name, *val;
    wxString (CfgDB::*get)();
    const char *text;
  } rows[] = {
      {"uploadspeedkbps", "1536", &CfgDB::GetUploadSpeed, "1.5 MB/s"},
      {"downloadspeedkbps", "-3", &CfgDB::GetDownloadSpeed, "Automatic"},
      {"uploadlimitmb", "-1", &CfgDB::GetUploadLimit, "Unlimited"},
      {"downloadlimitmb", "2048", &CfgDB::GetDownloadLimit, "2 GB"},
      {"sharedfolder", "/home/a/Folder/", &CfgDB::GetSharedFolder, "/home/a/Folder"},
      {"sharedfolder", "/home/a/Folder//", &CfgDB::GetSharedFolder, "/home/a/Folder/"},
      {"sharedfolder", "/home/a/Folder", &CfgDB::GetSharedFolder, "/home/a/Folder"},
      {"sharedfolder", "/home/a/Caf\xc3\xa9/", &CfgDB::GetSharedFolder, "/home/a/Caf\xc3\xa9"},
      {"username", "ann@example.com", &CfgDB::GetUsername, "ann@example.com"},
  };
  for (auto &r : rows) {
    SCOPED_TRACE(std::string(r.name) + " = " + r.val);
    set_pref(r.name, r.val);
    CfgDB c;
    EXPECT_EQ(wxString::FromUTF8(r.text), (c.*r.get)());
  }
}

TEST_F(CfgDBTest, NotificationsAndSyncFolderAreStored) {
  ASSERT_EQ(0, test_sql_exec(db(), "UPDATE prefs SET val = '1000' WHERE name = 'updatetime'"));
  EXPECT_TRUE(CfgDB().SetShowNotificationStatus(false));
  EXPECT_EQ("0", pref("shownotifications"));
  EXPECT_GT(atoi(pref("updatetime").c_str()), 1000);
  EXPECT_FALSE(CfgDB().GetShowNotificationStatus());
  EXPECT_TRUE(CfgDB().SetShowNotificationStatus(true));
  EXPECT_EQ("1", pref("shownotifications"));
  EXPECT_TRUE(CfgDB().GetShowNotificationStatus());

  std::string fits = "/" + std::string(510, 'f');
  EXPECT_TRUE(CfgDB().SetSharedFolder(wxString::FromUTF8(fits)));
  EXPECT_EQ(fits, pref("sharedfolder"));
  EXPECT_TRUE(CfgDB().SetSharedFolder(wxString::FromUTF8("/home/a/Caf\xc3\xa9")));
  EXPECT_EQ("/home/a/Caf\xc3\xa9", pref("sharedfolder"));
  // A path that does not fit is refused whole: cut, it would name another
  // folder.
  RecordingLog log;
  std::string before = all_prefs();
  EXPECT_FALSE(CfgDB().SetSharedFolder(wxString::FromUTF8("/" + std::string(511, 'f'))));
  EXPECT_EQ(before, all_prefs());
  EXPECT_TRUE(log.has(wxLOG_Error, "sync folder of 512 bytes does not fit the settings record"));
}

// The user name is only read; one longer than the record's field is cut at
// a whole character and the record can still be saved.
TEST_F(CfgDBTest, LongUserNameIsCutAndSettersStillSave) {
  std::string name;
  for (int i = 0; i < 100; i++) name += "\xc3\xa9";  // 200 bytes
  set_pref("username", name);
  CfgDB c;
  wxString want;
  for (int i = 0; i < 63; i++) want += wxString::FromUTF8("\xc3\xa9");
  EXPECT_EQ(want, c.GetUsername());
  EXPECT_EQ("50 KB/s", c.SetUploadSpeed("50 KB/s"));
  EXPECT_EQ("50", pref("uploadspeedkbps"));
  EXPECT_EQ(name, pref("username")) << "the save leaves the user name alone";
  set_pref("username", "user@domain");
}

// A record whose read failed holds zeros: it reads "Automatic" and
// "Unlimited", and no setter writes it back over the stored settings.
TEST_F(CfgDBTest, AFailedReadIsNeverSaved) {
  std::string folder = "/" + std::string(599, 'd');  // too long for the record
  set_pref("sharedfolder", folder);
  set_pref("uploadspeedkbps", "300");
  set_pref("downloadlimitmb", "1024");
  std::string before = all_prefs();
  RecordingLog log;
  CfgDB c;
  EXPECT_TRUE(log.has(wxLOG_Error, "guiutil_fetch_config failed"));
  EXPECT_EQ("Automatic", c.GetUploadSpeed());
  EXPECT_EQ("Automatic", c.GetDownloadSpeed());
  EXPECT_EQ("Unlimited", c.GetUploadLimit());
  EXPECT_EQ("Unlimited", c.GetDownloadLimit());
  EXPECT_EQ("", c.GetSharedFolder());
  EXPECT_EQ("", c.GetUsername());
  // The setters answer the value they set here, and save nothing.
  EXPECT_EQ("50 KB/s", c.SetUploadSpeed("50 KB/s"));
  EXPECT_EQ("1 GB", c.SetDownloadLimit("1 GB"));
  EXPECT_FALSE(c.SetShowNotificationStatus(true));
  EXPECT_FALSE(c.Save());
  EXPECT_TRUE(log.has(wxLOG_Error, "guiutil_save_config failed"));
  EXPECT_EQ(before, all_prefs());
  EXPECT_EQ(folder, pref("sharedfolder"));
}

// The class can be made by name, read like one made directly.
TEST_F(CfgDBTest, MadeByName) {
  set_pref("uploadspeedkbps", "50");
  wxObject *o = wxCreateDynamicObject("CfgDB");
  ASSERT_NE(nullptr, o);
  EXPECT_EQ(wxString("CfgDB"), o->GetClassInfo()->GetClassName());
  CfgDB *c = dynamic_cast<CfgDB *>(o);
  ASSERT_NE(nullptr, c);
  EXPECT_EQ("50 KB/s", c->GetUploadSpeed());
  delete o;
}

}  // namespace
