// The database alarm markers, read in the process that started the engine
// (start-up repairs a corrupt database, so the markers are made after it).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

#include "engine_started.h"
#include "facade/guiutil.h"
#include "testlog.h"
#include "testutil.h"

class GuiutilMarkers : public EngineTest {
 protected:
  std::string cfgdir;
  void SetUp() override {
    EngineTest::SetUp();
    // Read only after the base SetUp, once the engine's record is there to give the directory.
    cfgdir = iv->cfgdir;
  }
  bool exists(const std::string &p) const { return access(p.c_str(), F_OK) == 0; }
};

// The two markers differ: the first check that sees the stuck lock deletes its file, so the next
// returns 0, while the corrupt marker is only read and returns 1 each time.
TEST_F(GuiutilMarkers, StuckLockIsReportedOnceAndCorruptStays) {
  std::string locked = cfgdir + "/state.db.stucklocked", corrupt = cfgdir + "/state.db.corrupt";
  EXPECT_EQ(0, guiutil_check_dblocked());
  EXPECT_EQ(0, guiutil_check_dbcorrupt());
  test_write_file(locked, "");
  EXPECT_EQ(1, guiutil_check_dblocked());
  EXPECT_FALSE(exists(locked));
  EXPECT_EQ(0, guiutil_check_dblocked());
  test_write_file(corrupt, "");
  LogMark mark;
  EXPECT_EQ(1, guiutil_check_dbcorrupt());
  EXPECT_EQ(1, guiutil_check_dbcorrupt());
  EXPECT_TRUE(exists(corrupt));
  EXPECT_TRUE(mark.has("alarm file " + corrupt + " exists"));
  // The check leaves this file alone, so the test must delete it or later tests would still see
  // the alarm.
  unlink(corrupt.c_str());
}

TEST_F(GuiutilMarkers, AMissingConfigurationDirectoryIsNoAlarm) {
  // Copied into a string, because the setenv below may invalidate the pointer that getenv
  // returned.
  std::string saved = getenv("ZELVO_CONF_DIR");
  std::string missing = test_tmpdir("markers") + "/gone";
  setenv("ZELVO_CONF_DIR", missing.c_str(), 1);
  LogMark mark;
  // Both results are kept and the variable is put back before anything is compared, so the checks
  // below already run with the real directory.
  int corrupt = guiutil_check_dbcorrupt(), locked = guiutil_check_dblocked();
  setenv("ZELVO_CONF_DIR", saved.c_str(), 1);
  EXPECT_EQ(0, corrupt);
  EXPECT_EQ(0, locked);
  EXPECT_TRUE(mark.has("cfgdir " + missing + "/1.1 does not exist"));
}

TEST(GuiutilProgress, DummyprogNeverStops) {
  LogMark mark;
  // Neither a negative fraction nor a null message changes the result 0.
  EXPECT_EQ(0, dummyprog(nullptr, -1, "copying"));
  EXPECT_EQ(0, dummyprog(nullptr, 0.5, nullptr));
  EXPECT_TRUE(mark.has("msg: copying"));
}

TEST(GuiutilHelpers, KillallHelpersHasNothingToStop) {
  ASSERT_EQ(0, test_engine_start());
  EXPECT_EQ(1, guiutil_killall_helpers());
  EXPECT_EQ(1, guiutil_killall_helpers());
  EXPECT_EQ(0, guiutil_start_taskbar());
}
