// The multi-call entry's rewrite of the program path: the sub-program's name
// replaces what follows the last "/", or, only when there is no "/", the
// last "\\".
#include <gtest/gtest.h>

#include <cstdlib>

#include "subprograms.h"

TEST(ZelvoHelper, ProgramPathRewrite) {
  struct Case {
    const char *path, *name, *want;
  } cases[] = {
      {"/opt/w/zelvo-worker.exe", "zelvo-refresh.exe", "/opt/w/zelvo-refresh.exe"},
      {"zelvo-worker.exe", "readshm.exe", "readshm.exe"},
      {"C:\\w\\zelvo-worker.exe", "verify.exe", "C:\\w\\verify.exe"},
      {"a/b\\zelvo-worker.exe", "verify.exe", "a/verify.exe"},
      {"/", "zelvo-worker.exe", "/zelvo-worker.exe"},
      {"", "readshm.exe", "readshm.exe"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    char *got = zelvo_helper_rewrite_path(c.path, c.name);
    ASSERT_NE(nullptr, got);
    EXPECT_STREQ(c.want, got);
    free(got);
  }
}
