// The toolkit with its GUI part for a GoogleTest program under with-desk,
// and bounded waits that keep the toolkit's events flowing.
#pragma once

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/init.h>

#include <chrono>
#include <functional>
#include <thread>

class DisplayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (started()) return;
    static int argc = 1;
    static char name[] = "desk_test";
    static char *argv[] = {name, nullptr};
    wxApp::SetInstance(new wxApp);
    ASSERT_TRUE(wxEntryStart(argc, argv)) << "no display: run under tests/gui/with-desk";
    started() = true;
    ASSERT_TRUE(wxTheApp->CallOnInit());
  }
  // The toolkit stays up for the whole program: GTK cannot start twice.
  static bool &started() {
    static bool s = false;
    return s;
  }
};

// Runs the toolkit's pending events until done() holds, at most limit
// seconds; whether it held.
inline bool desk_pump_until(const std::function<bool()> &done, int limit_seconds = 60) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit_seconds);
  for (;;) {
    wxTheApp->Yield(true);
    wxTheApp->ProcessIdle();
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}
