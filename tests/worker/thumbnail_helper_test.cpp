// The thumbnail helper's watchdog with a shortened limit, each case in a
// child process of its own (the watchdog ends the process). The real limit
// is checked once, on the helper process, by the Python checks.
#include <apr_time.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "testutil.h"
#include "thumbnail_helper.h"

namespace {

// Starts the watchdog with a limit of one second.
void start_watchdog(apr_pool_t *mp) {
  THUMBNAIL_WATCHDOG_LIMIT_US = APR_USEC_PER_SEC;
  apr_thread_t *t = nullptr;
  if (init_timeout(&G_TIMEOUT, mp) != 0 || apr_thread_create(&t, nullptr, watchdog_func, nullptr, mp) != APR_SUCCESS)
    _exit(9);
}

class Watchdog : public PoolTest {
 protected:
  void SetUp() override {
    PoolTest::SetUp();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
};

TEST_F(Watchdog, EndsARequestThatRunsTooLong) {
  EXPECT_EXIT(
      {
        start_watchdog(mp);
        if (start_timeout() != 0) _exit(9);
        // Far past the limit: only the watchdog ends this in time.
        apr_sleep(120 * APR_USEC_PER_SEC);
        _exit(0);
      },
      ::testing::ExitedWithCode(2), "Thumbnail creation timeout exceeded, killing helper!");
}

TEST_F(Watchdog, IdleTimeAndShortRequestsDoNotCount) {
  EXPECT_EXIT(
      {
        start_watchdog(mp);
        // Idle for longer than the limit, then requests well within it.
        apr_sleep(2500 * 1000);
        for (int i = 0; i < 3; i++) {
          if (start_timeout() != 0) _exit(9);
          apr_sleep(600 * 1000);
          if (stop_timeout() != 0) _exit(9);
          apr_sleep(1500 * 1000);
        }
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
