// The speed throttle over the options record and the status block: it holds
// a transfer back only while the rate the monitor published for its
// direction is above that direction's limit (kilobytes of 1000 bytes).
#include "status/throttle.h"

#include <apr_time.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "config/opt.h"
#include "tasks/tasks.h"
#include "testutil.h"

namespace {

class Throttle : public PoolTest {
 protected:
  tasks_status_t status_{};
  global_options_t options_{};
  tasks_status_t *saved_status_ = nullptr;
  global_options_t *saved_opt_ = nullptr;
  void SetUp() override {
    PoolTest::SetUp();
    saved_status_ = SHM_STATUS;
    saved_opt_ = OPT;
    SHM_STATUS = &status_;
    OPT = &options_;
  }
  void TearDown() override {
    SHM_STATUS = saved_status_;
    OPT = saved_opt_;
    PoolTest::TearDown();
  }
  static double seconds(int direction) {
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(0, tasks_throttle_if_speed_too_fast(direction));
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
};

TEST_F(Throttle, SleepsOnlyAboveTheLimitOfItsDirection) {
  status_.uptotals.bps = 150000;  // 150 kB/s published for uploads
  status_.downtotals.bps = 0;
  struct {
    int direction;
    int32_t up, down;
    bool sleeps;
  } cases[] = {
      {1, 100, 0, true},     // above the upload limit
      {1, 150, 0, false},    // at it
      {1, 200, 0, false},    // below it
      {1, 0, 1, false},      // no upload limit
      {2, 100, 100, false},  // downloads run at 0
  };
  for (auto &c : cases) {
    options_.uploadspeedkbps = c.up;
    options_.downloadspeedkbps = c.down;
    double s = seconds(c.direction);
    if (c.sleeps) {
      EXPECT_GE(s, 0.45) << c.direction << " " << c.up;
    } else {
      EXPECT_LT(s, 0.4) << c.direction << " " << c.up;
    }
  }
  SHM_STATUS = nullptr;  // nothing to read: never held back
  options_.uploadspeedkbps = 1;
  EXPECT_LT(seconds(1), 0.4);
}

}  // namespace
