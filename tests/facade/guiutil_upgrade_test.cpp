// The gates of the tray program, in-process: the monthly quota, the
// upgrade notification's delay, and the low-disk warning. The upgrade gate
// itself and the install hand-off run through zelvo-probe on a copied
// installation (tests/py/test_facade_upgrade_probe.py).
#include <gtest/gtest.h>
#include <sys/time.h>

#include <cstring>
#include <string>

#include "base/path.h"
#include "base/stats.h"
#include "base/util_file.h"
#include "base/opt_record.h"
#include "engine_started.h"
#include "facade/guiutil.h"
#include "opt_testutil.h"
#include "tasks/tasks.h"
#include "testlog.h"
#include "testutil.h"

class GuiutilGates : public EngineTest {
 protected:
  global_options_t saved_{};
  void SetUp() override {
    EngineTest::SetUp();
    saved_ = *OPT;
  }
  void TearDown() override {
    *OPT = saved_;
    EngineTest::TearDown();
  }
  static std::string logdir() {
    apr_pool_t *p = nullptr;
    apr_pool_create(&p, nullptr);
    const char *d = nullptr;
    std::string out = path_logdir(&d, p) == 0 ? d : "";
    apr_pool_destroy(p);
    return out;
  }
};

TEST_F(GuiutilGates, QuotaBitsAgainstLimitsOfAMillionBytes) {
  // This month so far: 100,000,001 bytes up, 60,000,000 down.
  std::string stats = std::string(iv->cfgdir) + "/stats.db";
  ASSERT_EQ(0, test_sql_exec(stats, "DELETE FROM networkio"));
  ASSERT_EQ(0, test_sql_exec(stats, "INSERT INTO networkio VALUES (DATE('now'), 100000001, 60000000)"));
  struct {
    int up, down, flags;
  } cases[] = {
      {100, 50, 0x3},
      {0, 60, 0},  // a total equal to the limit is not over it
      {0, 50, 0x2},
      {0, 0, 0},
      {101, 59, 0x2},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.up << "/" << c.down);
    OPT->uploadlimitmb = c.up;
    OPT->downloadlimitmb = c.down;
    int flags = -1;
    EXPECT_EQ(0, guiutil_is_within_quota(&flags));
    EXPECT_EQ(c.flags, flags);
  }
  // A statistics database without its table: 1, and no flags.
  std::string other = test_tmpdir("quota") + "/stats.db";
  stats_t *broken = nullptr;
  ASSERT_EQ(0, test_sql_exec(other, "CREATE TABLE other (a)"));
  ASSERT_EQ(0, stats_create(&broken, other.c_str(), (other + ".lock").c_str(), mp));
  stats_t *real = G->stats;
  G->stats = broken;
  OPT->uploadlimitmb = 1;
  int flags = -1;
  EXPECT_EQ(1, guiutil_is_within_quota(&flags));
  EXPECT_EQ(0, flags);
  G->stats = real;
  stats_close(broken);
  ASSERT_EQ(0, test_sql_exec(stats, "DELETE FROM networkio"));
}

TEST_F(GuiutilGates, NotificationWaitsForTheDelayToPass) {
  // An upgrade that is possible: a newer version and its package.
  strcpy(OPT->latestversion, "999.0.0");
  std::string pkg = logdir() + "/999.0.0-latest.tar.gz";
  test_write_file(pkg, "package");
  std::string delay = logdir() + "/" + OPT->delayupgradefile;
  unlink(delay.c_str());
  ASSERT_EQ(1, guiutil_upgrade_is_possible());
  EXPECT_EQ(1, guiutil_upgrade_can_show_notif());
  ASSERT_EQ(0, guiutil_upgrade_delay_notif());
  EXPECT_EQ("delay", test_read_file(delay));
  EXPECT_EQ(0, guiutil_upgrade_can_show_notif());
  struct {
    int hours, notif;
  } cases[] = {{47, 0}, {49, 1}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.hours);
    struct timeval tv[2];
    gettimeofday(&tv[0], nullptr);
    tv[0].tv_sec -= c.hours * 3600;
    tv[1] = tv[0];
    ASSERT_EQ(0, utimes(delay.c_str(), tv));
    EXPECT_EQ(c.notif, guiutil_upgrade_can_show_notif());
  }
  // Nothing possible, nothing shown, delay or not.
  unlink(pkg.c_str());
  EXPECT_EQ(0, guiutil_upgrade_can_show_notif());
  unlink(delay.c_str());
  EXPECT_EQ(0, guiutil_upgrade_can_show_notif());
}

TEST_F(GuiutilGates, LowDiskNeedsTheRemainingDownloadsAndAMargin) {
  tasks_status_t *saved = SHM_STATUS;
  auto *status = static_cast<tasks_status_t *>(apr_pcalloc(mp, sizeof(tasks_status_t)));
  SHM_STATUS = status;
  std::string sync = test_tmpdir("lowdisk");
  strcpy(OPT->sharedfolder, sync.c_str());
  double need = -1, avail = -1;
  status->downtotals.bytesrem = 1000000000;
  EXPECT_EQ(0, guiutil_lowdisk_can_show_notif(&need, &avail));
  EXPECT_DOUBLE_EQ(1150, need) << "1.05 × the remaining bytes, and 100 MB";
  EXPECT_GT(avail, 0);
  status->downtotals.bytesrem = 1000000000000000LL;
  EXPECT_EQ(1, guiutil_lowdisk_can_show_notif(nullptr, nullptr));
  // No sync folder: no warning.
  OPT->sharedfolder[0] = '\0';
  EXPECT_EQ(0, guiutil_lowdisk_can_show_notif(&need, &avail));
  SHM_STATUS = saved;
}
