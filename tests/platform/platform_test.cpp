// The platform's answers about the system the engine runs on.
#include <gtest/gtest.h>

#include "platform.h"

TEST(OsVersion, Modern) {
  int major = 0, minor = 0, patch = -1;
  platform_os_version_parts(&major, &minor, &patch);
  EXPECT_GE(platform_os_version(), 101000);
  EXPECT_EQ(major * 10000 + minor * 100 + patch, platform_os_version());
}
