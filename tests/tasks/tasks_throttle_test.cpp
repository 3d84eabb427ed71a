// The speed throttle over the status block: it holds a transfer back only
// while the published rate of its direction is above that direction's limit.
#include "tasks/tasks_throttle.h"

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
  void entry(tasks_prog_t *e, const char *name, double rate, int64_t age_s) {
    snprintf(e->name, sizeof e->name, "%s", name);
    e->rate = rate;
    e->stamp = apr_time_now() - apr_time_from_sec(age_s);
  }
  static double seconds(int direction) {
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(0, tasks_throttle_if_speed_too_fast(direction));
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
};

TEST_F(Throttle, SleepsOnlyAboveTheLimitOfItsDirection) {
  // 150 kB/s of uploads from two fresh entries; a stale and a nameless one
  // do not count.
  entry(&status_.uploads[0], "a", 100 * 1024, 0);
  entry(&status_.uploads[1], "b", 50 * 1024, 1);
  entry(&status_.uploads[2], "old", 1e9, 10);
  entry(&status_.uploads[3], "", 1e9, 0);
  EXPECT_DOUBLE_EQ(150 * 1024, tasks_direction_bps(1, apr_time_now()));
  EXPECT_DOUBLE_EQ(0, tasks_direction_bps(2, apr_time_now()));
  struct {
    int direction;
    int32_t up, down;
    bool sleeps;
  } cases[] = {
      {1, 100, 0, true},    // above the upload limit
      {1, 200, 0, false},   // below it
      {1, 0, 1, false},     // no upload limit
      {2, 100, 100, false}, // downloads publish no rate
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
