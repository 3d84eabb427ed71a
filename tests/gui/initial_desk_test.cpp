// The start-up window on a display (run under with-desk): made as the
// program's start makes it, it stays hidden.
#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/init.h>

#include <cstring>

#include "testlog.h"
#include "tray/initial.h"
#include "tray/taskbarapp.h"

// The toolkit with its GUI part, on the display with-desk provides.
class DisplayTest : public ::testing::Test {
 protected:
  static bool started;
  static void SetUpTestSuite() {
    static int argc = 1;
    static char name[] = "initial_desk_test";
    static char *argv[] = {name, nullptr};
    wxApp::SetInstance(new wxApp);
    ASSERT_TRUE(wxEntryStart(argc, argv)) << "no display: run under tests/gui/with-desk";
    started = true;
    ASSERT_TRUE(wxTheApp->CallOnInit());
  }
  static void TearDownTestSuite() {
    if (!started) return;
    wxTheApp->OnExit();
    wxEntryCleanup();
  }
};
bool DisplayTest::started = false;

TEST_F(DisplayTest, InitialIsMadeHidden) {
  init_t iv;
  memset(&iv, 0, sizeof iv);
  Initial *w = new Initial(&iv, nullptr, TASKBAR_ID_INITIAL, "Initial", wxDefaultPosition, wxSize(0, 0), 0);
  EXPECT_EQ(10072, w->GetId());
  EXPECT_EQ("Initial", w->GetTitle());
  EXPECT_EQ("frame", w->GetName());
  EXPECT_FALSE(w->IsShown());
  EXPECT_EQ(nullptr, TaskbarApp::ROOT_WINDOW);
  w->Destroy();
}

// Without the engine's options there is no tray icon: no top window either.
TEST_F(DisplayTest, DisplaySpinnerWithoutIconGivesNone) {
  init_t iv;
  memset(&iv, 0, sizeof iv);
  Initial *w = new Initial(&iv, nullptr, TASKBAR_ID_INITIAL, "Initial", wxDefaultPosition, wxSize(0, 0), 0);
  size_t windows = wxTopLevelWindows.size();
  EXPECT_EQ(nullptr, w->DisplaySpinner());
  EXPECT_NE(std::string::npos, recent_log().find("failed to create TopDialog object")) << recent_log();
  EXPECT_EQ(nullptr, TaskbarApp::ROOT_WINDOW);
  w->Destroy();
  for (int i = 0; i < 100 && wxTopLevelWindows.size() >= windows; i++) wxTheApp->ProcessIdle();
}
