// The facade values the service client reads: the system proxy cache and
// the progress estimate from the status block.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "facade/guiutil.h"
#include "tasks/tasks.h"
#include "testutil.h"

class GuiutilStatus : public PoolTest {
 protected:
  tasks_status_t *saved = nullptr;
  tasks_status_t *status = nullptr;
  void SetUp() override {
    PoolTest::SetUp();
    saved = SHM_STATUS;
    status = static_cast<tasks_status_t *>(apr_pcalloc(mp, sizeof(tasks_status_t)));
    SHM_STATUS = status;
  }
  void TearDown() override {
    SHM_STATUS = saved;
    PoolTest::TearDown();
  }
};

TEST_F(GuiutilStatus, AutoproxyCacheIsCopiedWholeOrNotAtAll) {
  struct {
    const char *what;
    std::string field;  // "" leaves it empty; 128 characters leave no NUL
    int size, rc;
    const char *out;
  } cases[] = {
      {"none stored", "", 64, 1, ""},
      {"a proxy", "http://10.0.0.1:3128", 64, 0, "http://10.0.0.1:3128"},
      {"exactly fits", "http://10.0.0.1:3128", 21, 0, "http://10.0.0.1:3128"},
      {"one byte short: refused, not cut", "http://10.0.0.1:3128", 20, 1, ""},
      {"127 characters", std::string(127, 'p'), 128, 0, nullptr},
      {"no NUL in the field", std::string(128, 'p'), 1024, 1, ""},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    memset(status->autoproxyurl, 0, sizeof status->autoproxyurl);
    memcpy(status->autoproxyurl, c.field.data(), c.field.size());
    std::string buf(static_cast<size_t>(c.size), '#');
    EXPECT_EQ(c.rc, guiutil_get_autoproxy_cache(&buf[0], c.size));
    EXPECT_STREQ(c.out ? c.out : c.field.c_str(), buf.c_str());
  }
  SHM_STATUS = nullptr;
  char buf[8] = "#";
  EXPECT_EQ(1, guiutil_get_autoproxy_cache(buf, sizeof buf));
  EXPECT_STREQ("", buf);
}

TEST_F(GuiutilStatus, EstimateTakesTheBlocksCounts) {
  status->uptotals = {3, 7, 1000, 2000, 55.0};
  status->downtotals = {1, 2, 100, 200, 66.0};
  status->localdirty = 5;
  status->remotedirty = 6;
  guiutil_estimate_t e;
  memset(&e, 0xff, sizeof e);
  ASSERT_EQ(0, guiutil_estimate_progress(&e));
  EXPECT_EQ(3, e.upfilesrem);
  EXPECT_EQ(7, e.upfilespeak);
  EXPECT_DOUBLE_EQ(1050, e.upbytesrem);
  EXPECT_DOUBLE_EQ(2100, e.upbytespeak);
  EXPECT_EQ(1, e.downfilesrem);
  EXPECT_EQ(2, e.downfilespeak);
  EXPECT_DOUBLE_EQ(105, e.downbytesrem);
  EXPECT_DOUBLE_EQ(210, e.downbytespeak);
  EXPECT_EQ(0, e.upratekbps + e.upsecsleft + e.downratekbps + e.downsecsleft) << "no rate estimate yet";
  EXPECT_EQ(5, e.localdirty);
  EXPECT_EQ(6, e.remotedirty);
  // Without a status block: all zero.
  SHM_STATUS = nullptr;
  ASSERT_EQ(0, guiutil_estimate_progress(&e));
  EXPECT_EQ(0, e.upbytesrem + e.downfilesrem + e.localdirty);
}
