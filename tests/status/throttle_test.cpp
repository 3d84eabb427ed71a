// The speed limits over the options record and the status block: the
// throttle of the transfer code holds a direction back only while the sum
// of its threads' rates is above that direction's limit in whole kilobytes
// of 1000 bytes, and curl's cap is the limit in KiB.
#include "status/throttle.h"

#include <apr_time.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "base/opt_record.h"
#include "status/status.h"

namespace {

const apr_time_t NOW = apr_time_from_sec(1800000000);
std::vector<apr_interval_time_t> SLEEPS;

class Throttle : public ::testing::Test {
 protected:
  std::unique_ptr<tasks_status_t> block_{new tasks_status_t()};
  std::unique_ptr<global_options_t> options_{new global_options_t()};
  tasks_status_t *saved_status_ = nullptr;
  global_options_t *saved_opt_ = nullptr;
  void SetUp() override {
    saved_status_ = SHM_STATUS;
    saved_opt_ = OPT;
    SHM_STATUS = block_.get();
    OPT = options_.get();
    SLEEPS.clear();
    STATUS_SLEEP = [](apr_interval_time_t usec) { SLEEPS.push_back(usec); };
    STATUS_CLOCK = [] { return NOW; };
  }
  void TearDown() override {
    SHM_STATUS = saved_status_;
    OPT = saved_opt_;
    STATUS_SLEEP = apr_sleep;
    STATUS_CLOCK = apr_time_now;
  }
  static void busy(tasks_prog_t *e, double rate, apr_time_t stamp = NOW, const char *name = "f") {
    snprintf(e->name, sizeof e->name, "%s", name);
    e->rate = rate;
    e->stamp = stamp;
  }
};

TEST_F(Throttle, HoldsADirectionOnlyAboveItsLimit) {
  struct Case {
    const char *what;
    int direction;
    int32_t uplimit, downlimit;
    double up0, up1, down0;  // rates of two upload entries and one download entry
    bool sleeps;
  } cases[] = {
      {"two threads together above", 1, 100, 0, 60000, 60000, 0, true},
      {"two threads together below", 1, 100, 0, 40000, 40000, 0, false},
      {"one kilobyte above", 1, 50, 0, 51000, 0, 0, true},
      {"within the last whole kilobyte", 1, 50, 0, 50999, 0, 0, false},
      {"no upload limit", 1, 0, 1, 900000, 0, 0, false},
      {"a negative limit is none", 1, -5, 0, 900000, 0, 0, false},
      {"downloads read their own entries", 2, 1, 50, 900000, 0, 60000, true},
      {"downloads below their limit", 2, 1, 50, 900000, 0, 40000, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    *block_ = tasks_status_t();
    options_->uploadspeedkbps = c.uplimit;
    options_->downloadspeedkbps = c.downlimit;
    if (c.up0) busy(&block_->uploads[0], c.up0);
    if (c.up1) busy(&block_->uploads[19], c.up1);
    if (c.down0) busy(&block_->downloads[3], c.down0);
    SLEEPS.clear();
    EXPECT_EQ(0, tasks_throttle_if_speed_too_fast(c.direction));
    EXPECT_EQ(c.sleeps ? std::vector<apr_interval_time_t>{500000} : std::vector<apr_interval_time_t>{}, SLEEPS);
  }
}

TEST_F(Throttle, CountsOnlyTransfersReportingNow) {
  options_->uploadspeedkbps = 10;
  // Each entry alone is above the limit, and none of them counts.
  busy(&block_->uploads[0], 90000, NOW - apr_time_from_sec(5));  // 5 s without a report
  busy(&block_->uploads[1], 90000, NOW, "");                     // an idle entry
  busy(&block_->uploads[2], 90000, 0);                           // never reported
  EXPECT_EQ(0.0, tasks_cur_bps(block_->uploads, NOW));
  busy(&block_->uploads[3], 11000, NOW - apr_time_from_sec(4) - 999999);  // 4 whole seconds: still counts
  EXPECT_EQ(0, tasks_throttle_if_speed_too_fast(1));
  EXPECT_EQ(std::vector<apr_interval_time_t>{500000}, SLEEPS);
}

TEST_F(Throttle, NothingToHoldBackToWithoutBlockOrOptions) {
  options_->uploadspeedkbps = 1;
  busy(&block_->uploads[0], 900000);
  SHM_STATUS = nullptr;
  EXPECT_EQ(0, tasks_throttle_if_speed_too_fast(1));
  SHM_STATUS = block_.get();
  OPT = nullptr;
  EXPECT_EQ(0, tasks_throttle_if_speed_too_fast(1));
  EXPECT_TRUE(SLEEPS.empty());
}

TEST(ThrottleCurlCap, IsTheLimitInKiB) {
  const struct {
    int32_t limit;
    int64_t cap;
  } cases[] = {{0, 0}, {-1, 0}, {1, 1024}, {100, 102400}, {INT32_MAX, static_cast<int64_t>(INT32_MAX) * 1024}};
  for (auto &c : cases) EXPECT_EQ(c.cap, status_curl_speed_cap(c.limit)) << c.limit;
}

}  // namespace
