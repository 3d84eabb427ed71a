// The control panel's parts that need no display: its window-id table, the
// report's stage texts and the device label.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "facade/debug.h"
#include "panel/controlpanel.h"

// Compares the control panel's constant tables and text helpers with values written out here,
// without starting the toolkit. The id table is walked row by row up to the row with a null name,
// so names, numbers, order and length are all fixed; a changed id has to be changed here as well.
// The other tests call the report's stage lookup, its progress callback and the label builder
// directly. They share no state and can run in any order.
TEST(ControlPanelTable, SixtySixRowsInOrderThenTheEnd) {
  // Down the left column, then down the right one.
  const std::vector<std::pair<std::string, int>> want = {
      {"ID_CONTROLPANEL", 10000},          {"ID_PANEL", 10001},
      {"ID_NOTEBOOK", 10003},              {"ID_PANEL_OPTIONS", 10006},
      {"ID_SHAREFOLDER_TEXTCTRL", 10018},  {"ID_SHAREFOLDER_BUTTON", 10019},
      {"ID_AUOTSTART_CHECKBOX", 10045},    {"ID_SHOWNOTIFICATION_CHECKBOX", 10046},
      {"ID_BW_MENUICON_CHECKBOX", 10042},  {"ID_ICONOVERLAY_CHECKBOX", 10002},
      {"ID_RESET_OVERLAY", 10070},         {"ID_AUTOUPGRADE_CHECKBOX", 10069},
      {"ID_SENDLOGS_CHECKBOX", 10040},     {"ID_SEND_ERROR", 10048},
      {"ID_PANEL_ACCOUNT", 10005},         {"ID_PASSWD1_TEXTCTLR", 10020},
      {"ID_PASSWD2_TEXTCTLR", 10004},      {"ID_PASSWDSUBMIT_BTN", 10022},
      {"ID_DUMP_REMOTE_BUTTON", 10021},    {"ID_UNINSTALL_BTN", 10050},
      {"ID_PANEL_NETWORK", 10017},         {"ID_UPLOAD_SPEED_COMBOBOX", 10026},
      {"ID_DOWNLOAD_SPEED_COMBOBOX", 10027}, {"ID_UPLOAD_LIMIT_COMBOBOX", 10007},
      {"ID_DOWNLOAD_LIMIT_COMBOBOX", 10008}, {"ID_CACHELIFE_CHOICE", 10049},
      {"ID_CLEAR_CACHE_BTN", 10052},       {"ID_PROXY_CONFIGURE_BUTTON", 10053},
      {"ID_ALLOW_BAD_SSL_CHECKBOX", 10039}, {"ID_PANEL_ACTIVITY", 10041},
      {"ID_SCROLLEDWINDOW", 10009},        {"ID_PANEL_NO_IO", 10038},
      {"ID_GENERAL_PROG_PANEL", 10058},
      // the right column
      {"ID_GENERAL_PROG_BITMAP", 10075},   {"ID_GENERAL_PROG_TEXT", 10060},
      {"ID_GENERAL_PROG_TEXT2", 10061},    {"ID_GENERAL_PROG_GAUGE", 10059},
      {"ID_DIGEST_PROG_PANEL", 10037},     {"ID_DIGEST_PROG_TEXT", 10071},
      {"ID_DIGEST_PROG_TEXT2", 10074},     {"ID_DIGEST_PROG_GAUGE", 10068},
      {"ID_TOSYNC_LISTCTRL", 10051},       {"ID_EXCLUDED_LISTCTRL", 10054},
      {"ID_PAUSED_LISTCTRL", 10055},       {"ID_IO_PROG_PANEL0", 10012},
      {"ID_GAUGE1", 10011},                {"ID_IO_PROG_PANEL1", 10035},
      {"ID_GAUGE8", 10036},                {"ID_IO_PROG_PANEL2", 10033},
      {"ID_GAUGE7", 10034},                {"ID_IO_PROG_PANEL3", 10031},
      {"ID_GAUGE6", 10032},                {"ID_IO_PROG_PANEL4", 10029},
      {"ID_GAUGE5", 10030},                {"ID_IO_PROG_PANEL5", 10025},
      {"ID_GAUGE4", 10028},                {"ID_IO_PROG_PANEL6", 10023},
      {"ID_GAUGE3", 10024},                {"ID_IO_PROG_PANEL7", 10010},
      {"ID_GAUGE", 10013},                 {"ID_IO_PROG_PANEL8", 10014},
      {"ID_GAUGE2", 10015},                {"ID_PANEL_SELSYNC", 10016},
      {"ID_SELSYNC_TREE", 10043},          {"ID_SELSYNC_APPLY", 10044},
      {"ID_BACKUPLIST_RADIOBOX_0", 20000},
  };
  // Checks the list above first, so that a row lost from it is not taken for a fault in the table.
  ASSERT_EQ(66u, want.size());
  // Declared outside the loop because the end row is checked after it.
  size_t i = 0;
  for (; MAP_controlpanel[i].name; i++) {
    // Stops at a table longer than the list before want is read past its end; a shorter table
    // shows in the count after the loop.
    ASSERT_LT(i, want.size());
    EXPECT_EQ(want[i].first, MAP_controlpanel[i].name) << "row " << i;
    EXPECT_EQ(want[i].second, MAP_controlpanel[i].id) << "row " << i;
  }
  EXPECT_EQ(66u, i);
  // The end row has a marker id besides its null name, so a reader that goes by the id finds the
  // end as well.
  EXPECT_EQ(1234567890, MAP_controlpanel[i].id);
  // The pages the tray turns to.
  EXPECT_EQ(10016, ControlPanel::ID_PANEL_SELSYNC);
  EXPECT_EQ(10038, ControlPanel::ID_PANEL_NO_IO);
}

// Codes that are no stage, 0 and the negative ones, give null and not an empty text. The progress
// callback needs that difference to keep the text already on display.
TEST(ControlPanelReport, StageTexts) {
  const std::pair<int, const char *> cases[] = {
      {DEBUG_STAGE_ZIP_LOGS, "Zipping log files"},   {DEBUG_STAGE_ZIP_CRASHES, "Zipping crash reports"},
      {DEBUG_STAGE_DUMP_DB, "Dumping database"},     {DEBUG_STAGE_ZIP_DB, "Zipping database"},
      {DEBUG_STAGE_SEND, "Sending error report"},    {-1, nullptr},
      {-6, nullptr},                                 {0, nullptr},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.first);
    const char *got = sendlog_stage_text(c.first);
    // The trace above names the code, as several cases expect the same null.
    if (c.second) {
      EXPECT_STREQ(c.second, got);
    } else {
      EXPECT_EQ(nullptr, got);
    }
  }
  // Without a dialog the callback goes on.
  sendlog_progress_t none = {};
  // 0 means carry on: with no window there is no Cancel to obey, so even a real stage code does
  // not stop the upload.
  EXPECT_EQ(0, sendlogprog(&none, DEBUG_STAGE_SEND, 0, 0, 0));
}

// The ids sit at the edges where a narrower type would show. 2147483648 would turn negative as a
// signed 32-bit number, and 4294967301, which is 2 to the 32nd plus 5, would shrink to 5. The last
// is the largest signed 64-bit value, and 0 is printed like any other id.
TEST(ControlPanelLabels, DeviceLabelCarriesTheWholeId) {
  const struct {
    long long id;
    const char *want;
  } cases[] = {
      {0, "Box (0)"},
      {2147483647LL, "Box (2147483647)"},
      {2147483648LL, "Box (2147483648)"},
      {4294967296LL + 5, "Box (4294967301)"},
      {9223372036854775807LL, "Box (9223372036854775807)"},
  };
  for (auto &c : cases) EXPECT_EQ(c.want, controlpanel_device_label("Box", c.id));
}
