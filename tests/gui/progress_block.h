// A fixture for the Progress page's tests on a display: the engine started
// in this process, its failed assertions and toolkit log lines in the
// engine log, a progress block of the test's own read through the facade at
// a clock the test moves, an empty sync folder, and the reveal command
// recorded instead of started.
#pragma once

#include <gtest/gtest.h>
#include <wx/listctrl.h>
#include <wx/log.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "common/asserts.h"
#include "common/logtarget.h"
#include "deskapp.h"
#include "engine_started.h"
#include "facade/guiutil.h"
#include "panel/activitylist.h"
#include "testutil.h"

inline std::string utf8(const wxString &s) { return std::string(s.utf8_str().data()); }

// The engine log's recent lines.
inline std::string recent_log() {
  std::vector<char> recent(LOG_RECENT_SLOTS * LOG_MSG_MAX + 1);
  log_fetch_recent(recent.data(), static_cast<int>(recent.size()));
  return std::string(recent.data());
}

// The texts of a list's rows, top to bottom.
inline std::vector<std::string> list_rows(wxListCtrl *l) {
  std::vector<std::string> out;
  for (long i = 0; i < l->GetItemCount(); i++) out.push_back(utf8(l->GetItemText(i)));
  return out;
}

class ProgressBlockTest : public DisplayTest {
 protected:
  static void SetUpTestSuite() {
    DisplayTest::SetUpTestSuite();
    ASSERT_EQ(0, test_engine_start()) << "engine start-up failed";
    delete wxLog::SetActiveTarget(new EngineLogTarget);
    gui_install_assert_handler();
  }

  // The clock of the facade and of the block's readers.
  static apr_time_t &Now() {
    static apr_time_t now = 0;
    return now;
  }
  static apr_time_t FakeClock(void) { return Now(); }
  // The argument vectors the reveal would have started.
  static std::vector<std::vector<std::string>> &Started() {
    static std::vector<std::vector<std::string>> started;
    return started;
  }
  static long RecordStart(char **argv) {
    std::vector<std::string> v;
    for (int i = 0; argv[i]; i++) v.push_back(argv[i]);
    Started().push_back(v);
    return 4242;
  }

  std::unique_ptr<tasks_status_t> block{new tasks_status_t()};
  tasks_status_t *st = block.get();
  tasks_status_t *saved = nullptr;
  std::string sync;

  void SetUp() override {
    saved = SHM_STATUS;
    SHM_STATUS = st;
    Now() = apr_time_from_sec(1800000000);
    GUIUTIL_CLOCK = FakeClock;
    STATUS_CLOCK = FakeClock;
    GUIUTIL_LAST_SPIN_TIME = 0;
    Started().clear();
    ACTIVITY_START_COMMAND = RecordStart;
    sync = OPT->sharedfolder;
    ASSERT_FALSE(sync.empty());
    ASSERT_EQ(0, test_run("rm -rf '" + sync + "' && mkdir -p '" + sync + "'"));
  }
  void TearDown() override {
    desk_pump_until([] { return wxTopLevelWindows.IsEmpty(); }, 10);
    SHM_STATUS = saved;
    GUIUTIL_CLOCK = apr_time_now;
    STATUS_CLOCK = apr_time_now;
    ACTIVITY_START_COMMAND = nullptr;
  }

  void Delayed(const std::string &lines) {
    memset(st->delayed, 0, sizeof st->delayed);
    memcpy(st->delayed, lines.data(), lines.size());
  }
  void Touch(const std::string &rel) { test_write_file(sync + "/" + rel, "x"); }
};
