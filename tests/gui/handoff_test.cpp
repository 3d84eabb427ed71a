// What the user reads when the hand-off to the installer or the uninstaller
// did not start.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "common/handoff.h"

namespace {

// Builds hand-off results by hand and compares the message and caption made from them with the
// full expected text. One helper fills the result, the other turns the message into UTF-8 bytes,
// so no installer has to be started.
guiutil_handoff_result_t result(int reason, const char *path) {
  guiutil_handoff_result_t why;
  why.reason = reason;
  // Cuts a path that is too long for the field and always terminates it.
  snprintf(why.path, sizeof why.path, "%s", path);
  return why;
}

std::string text(int uninstall, int reason, const char *path) {
  return std::string(handoff_failure_text(uninstall, result(reason, path)).utf8_str());
}

}  // namespace

// The second paragraph appears only when the cause is known and a path is given. The last three
// rows lack one or the other, so just the first sentence is left; cause 99 drops the path even
// though it is set.
TEST(HandoffFailure, SaysWhichProgramAndWhy) {
  const char *script = "/opt/zelvo/bin/reinstall_apple.sh";
  struct {
    const char *what;
    // 0 speaks of the installer, 1 of the uninstaller; the captions below use the same flag.
    int uninstall;
    int reason;
    const char *path;
    std::string want;
  } cases[] = {
      {"the installation's script missing", 0, GUIUTIL_HANDOFF_MISSING, script,
       "The installer could not be started.\n\nThe file /opt/zelvo/bin/reinstall_apple.sh is missing."},
      {"the package is a folder", 0, GUIUTIL_HANDOFF_UNREADABLE, "/logs/2.0.1-latest.tar.gz",
       "The installer could not be started.\n\nThe file /logs/2.0.1-latest.tar.gz cannot be read."},
      {"the script without its execute bits", 1, GUIUTIL_HANDOFF_NOT_RUNNABLE, script,
       "The uninstaller could not be started.\n\nThe program /opt/zelvo/bin/reinstall_apple.sh cannot be run."},
      {"no plain cause", 1, GUIUTIL_HANDOFF_OTHER, "", "The uninstaller could not be started."},
      {"a cause without its file", 0, GUIUTIL_HANDOFF_MISSING, "", "The installer could not be started."},
      {"an unknown cause", 0, 99, script, "The installer could not be started."},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.want, text(c.uninstall, c.reason, c.path));
  }
  EXPECT_EQ("Upgrade Error", std::string(handoff_failure_caption(0).utf8_str()));
  EXPECT_EQ("Uninstall Error", std::string(handoff_failure_caption(1).utf8_str()));
}

// A name on disk that is no UTF-8 still shows, its bad byte replaced.
TEST(HandoffFailure, NameThatIsNoUtf8StillShows) {
  // The byte e9 opens a longer UTF-8 sequence, but the letter after it cannot continue one. It
  // comes out as ef bf bd, the replacement character, and the rest of the path stays readable.
  EXPECT_EQ("The installer could not be started.\n\nThe file /opt/z\xef\xbf\xbdlvo/x.sh is missing.",
            text(0, GUIUTIL_HANDOFF_MISSING, "/opt/z\xe9lvo/x.sh"));
}
