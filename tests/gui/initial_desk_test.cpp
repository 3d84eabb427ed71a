// The start-up window on a display (run under with-desk): made as the
// program's start makes it, it stays hidden.
#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/init.h>

#include <cstring>

#include "modal_script.h"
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

// The start-up decision runs once per program: a later idle event, whichever
// start-up window it reaches, is logged and changes nothing. The first run
// here has no engine: its network test cannot be set up, the connection
// question comes, and Cancel gives up, which closes the window.
TEST_F(DisplayTest, SecondIdleEventIsLoggedAndIgnored) {
  init_t iv;
  memset(&iv, 0, sizeof iv);
  ModalScript script({{"Connection Error", "cancel"}});
  Initial *first = new Initial(&iv, nullptr, TASKBAR_ID_INITIAL, "Initial", wxDefaultPosition, wxSize(0, 0), 0);
  for (int i = 0; i < 1000 && wxTopLevelWindows.Find(first); i++) wxTheApp->ProcessIdle();
  ASSERT_FALSE(wxTopLevelWindows.Find(first)) << "the first window did not close";
  ASSERT_EQ(1u, script.Questions().size());
  EXPECT_EQ("Can't make an Internet connection to Zelvo. (ffff)", script.Field(0, "msg"));
  EXPECT_EQ(std::string::npos, recent_log().find("OnIdle called more than once!"));

  Initial *second = new Initial(&iv, nullptr, TASKBAR_ID_INITIAL, "Initial", wxDefaultPosition, wxSize(0, 0), 0);
  wxIdleEvent idle;
  second->GetEventHandler()->ProcessEvent(idle);
  EXPECT_NE(std::string::npos, recent_log().find("OnIdle called more than once!")) << recent_log();
  // Nothing else: no question, no wizard, the window still there.
  EXPECT_EQ(1u, script.Questions().size());
  EXPECT_EQ(nullptr, second->GetWizard());
  EXPECT_EQ(nullptr, TaskbarApp::ROOT_WINDOW);
  EXPECT_FALSE(second->IsBeingDeleted());
  second->Destroy();
  for (int i = 0; i < 100; i++) wxTheApp->ProcessIdle();
}
