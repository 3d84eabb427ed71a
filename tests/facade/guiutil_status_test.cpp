// The status readers over a progress block written in memory, with the
// readers' clock injected.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "facade/guiutil.h"
#include "tasks/tasks.h"

namespace {

// Checks the status readers against a progress block in ordinary memory instead of the engine's
// shared one. The fixture points SHM_STATUS at a zeroed block and gives both clock hooks a clock
// that returns FAKE_NOW, so the age of a stamp is an exact number of microseconds. A test writes
// fields straight into the block, calls a reader and compares what was copied out. The block
// pointer and the clocks are globals of the process, so they are put back after each test.
apr_time_t FAKE_NOW = 0;
// Time stands still until a test changes FAKE_NOW, so a slot cannot age between the writing of its
// stamp and the call of the reader.
apr_time_t fake_clock(void) { return FAKE_NOW; }

class GuiutilStatusReaders : public ::testing::Test {
 protected:
  std::unique_ptr<tasks_status_t> block{new tasks_status_t()};
  // Declared after block on purpose: members are initialised in the order of declaration, and this
  // one reads block.
  tasks_status_t *st = block.get();
  tasks_status_t *saved = nullptr;
  const apr_time_t now = apr_time_from_sec(1800000000);
  void SetUp() override {
    saved = SHM_STATUS;
    SHM_STATUS = st;
    FAKE_NOW = now;
    GUIUTIL_CLOCK = fake_clock;
    STATUS_CLOCK = fake_clock;
  }
  void TearDown() override {
    SHM_STATUS = saved;
    GUIUTIL_CLOCK = apr_time_now;
    STATUS_CLOCK = apr_time_now;
  }
  // Fills one slot with fixed figures, 10 bytes done and 30 left, from which a reader makes a
  // total of 40. snprintf cuts a longer path and always ends it with a NUL, so the 300-character
  // name below cannot run into the next field.
  static void slot(tasks_prog_t *s, apr_time_t stamp, const char *path, double fraction = 0.5) {
    s->stamp = stamp;
    snprintf(s->name, sizeof s->name, "%s", path);
    s->fraction = fraction;
    s->rate = 1000;
    s->secondsleft = 9;
    s->bytesdone = 10;
    s->bytesleft = 30;
  }
};

TEST_F(GuiutilStatusReaders, ActivityRowsOfFreshSlots) {
  guiutil_progress_item up[20], down[20];
  // 4.9 s old counts, 5.0 s does not.
  slot(&st->uploads[0], now - 4900000, "dir/sub/a.txt", 0.999);
  slot(&st->uploads[1], now - 5000000, "old.txt");
  // A stamp ahead of the clock has a negative age, which is below the limit, so the slot counts as
  // fresh.
  slot(&st->uploads[2], now + 3000000, "future.txt");
  slot(&st->downloads[5], now, std::string(300, 'n').c_str());
  // now minus INT64_MIN does not fit in 64 bits, and signed overflow is undefined. The reader has
  // to drop the slot without relying on that difference. INT64_MAX below is harmless to subtract
  // and counts as a future stamp.
  slot(&st->downloads[6], INT64_MIN, "ancient");  // too old to subtract
  slot(&st->downloads[7], INT64_MAX, "far ahead");
  // Both counts go in as the capacity of the arrays and come back as the number of rows written.
  int ups = 20, downs = 20;
  ASSERT_EQ(0, guiutil_fetch_current_activity(up, &ups, down, &downs));
  // Rows are packed: slots 0 and 2 become rows 0 and 1, with no gap for the stale slot between
  // them.
  ASSERT_EQ(2, ups);
  EXPECT_STREQ("a.txt", up[0].name);
  // 0.999 gives 99 and not 100: the percentage is cut, not rounded, so an unfinished file does not
  // look finished.
  EXPECT_EQ(99, up[0].percent);
  EXPECT_EQ(10, up[0].bytes_done);
  EXPECT_EQ(40, up[0].bytes_total);
  EXPECT_EQ(9, up[0].eta);
  EXPECT_EQ(1000, up[0].rate);
  EXPECT_STREQ("future.txt", up[1].name);
  ASSERT_EQ(2, downs);
  EXPECT_EQ(std::string(255, 'n'), down[0].name);
  EXPECT_STREQ("far ahead", down[1].name);
}

TEST_F(GuiutilStatusReaders, UploadRowsStopAtSlot17ThenTheVaultRow) {
  for (auto &s : st->uploads) slot(&s, now, "u");
  slot(&st->vaultprog, now, "vaultfile");
  // With every slot fresh, slots 0 to 17 give 18 rows and the vault adds the 19th. A capacity of
  // 18 is used up by the uploads, so the vault row is the one left out.
  struct {
    int cap, rows;
    bool vault;
  } cases[] = {{20, 19, true}, {19, 19, true}, {18, 18, false}, {3, 3, false}, {0, 0, false}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.cap);
    // down needs an element because C++ has no empty arrays, but its capacity is passed as 0.
    guiutil_progress_item up[20], down[1];
    int ups = c.cap, downs = 0;
    ASSERT_EQ(0, guiutil_fetch_current_activity(up, &ups, down, &downs));
    EXPECT_EQ(c.rows, ups);
    // The test of ups comes first so that a capacity of 0 does not index up[-1].
    EXPECT_EQ(c.vault, ups > 0 && strcmp(up[ups - 1].name, "vaultfile") == 0);
  }
}

TEST_F(GuiutilStatusReaders, EstimateTable) {
  // Each row fills one totals record and names, by pointer to member, the two results to check.
  // The times fit 400 bytes of overhead a file: 100 files at 5001 B/s take 40,000 / 5001 = 7.998,
  // cut to 7. Bytes are raised by 5 %: 200,000 become 210,000, which is 21 s at 10,000 B/s. In the
  // rows with an absurd rate or count both results are 0, not a clamped value.
  struct {
    const char *what;
    tasks_totals_t tasks_status_t::*totals;
    int64_t files, bytes;
    double rate;
    int32_t guiutil_estimate_t::*kbps, guiutil_estimate_t::*eta;
    int32_t wantkbps, wanteta;
  } cases[] = {
      {"download at 5000", &tasks_status_t::downtotals, 100, 0, 5000, &guiutil_estimate_t::dkbps,
       &guiutil_estimate_t::deta, 0, 0},
      {"download at 5001", &tasks_status_t::downtotals, 100, 0, 5001, &guiutil_estimate_t::dkbps,
       &guiutil_estimate_t::deta, 5, 7},
      {"upload at 10000", &tasks_status_t::uptotals, 100, 0, 10000, &guiutil_estimate_t::ukbps,
       &guiutil_estimate_t::ueta, 10, 4},
      {"upload bytes", &tasks_status_t::uptotals, 0, 200000, 10000, &guiutil_estimate_t::ukbps,
       &guiutil_estimate_t::ueta, 10, 21},
      {"vault stage", &tasks_status_t::vaulttotals, 5, 0, -2000.0, &guiutil_estimate_t::vkbps,
       &guiutil_estimate_t::veta, -2, 0},
      {"vault copying", &tasks_status_t::vaulttotals, 100, 0, 10000, &guiutil_estimate_t::vkbps,
       &guiutil_estimate_t::veta, 10, 4},
      {"rate of 1e9", &tasks_status_t::downtotals, 1, 1, 1e9, &guiutil_estimate_t::dkbps, &guiutil_estimate_t::deta,
       0, 0},
      {"2^50 bytes", &tasks_status_t::uptotals, 1, 1125899906842624LL, 1e6, &guiutil_estimate_t::ukbps,
       &guiutil_estimate_t::ueta, 0, 0},
      {"negative files", &tasks_status_t::uptotals, -1, 0, 1e6, &guiutil_estimate_t::ukbps,
       &guiutil_estimate_t::ueta, 0, 0},
      {"not a number", &tasks_status_t::uptotals, 1, 0, NAN, &guiutil_estimate_t::ukbps, &guiutil_estimate_t::ueta,
       0, 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Clearing the block leaves only this row's totals filled, so a result cannot come from
    // another direction's figures.
    memset(st, 0, sizeof *st);
    (st->*c.totals) = {c.files, c.files, c.bytes, c.bytes, c.rate};
    guiutil_estimate_t e;
    // The pattern makes a field the reader forgot to write show up as something other than 0.
    memset(&e, 0x55, sizeof e);
    ASSERT_EQ(0, guiutil_estimate_progress(&e));
    EXPECT_EQ(c.wantkbps, e.*c.kbps);
    EXPECT_EQ(c.wanteta, e.*c.eta);
    EXPECT_EQ(0, e.vreserved[0]);
    EXPECT_EQ(0, e.vreserved[1]);
  }
  memset(st, 0, sizeof *st);
  st->quotaflags = 1;
  st->lasthistid = 123456789012LL;
  // The order is files left, files at peak, bytes left, bytes at peak, rate. The remaining bytes
  // become 1000 × 1.05 = 1050, and the 50 already copied come off that; the peak of 2100 is not
  // reduced.
  st->vaulttotals = {2, 3, 1000, 2000, 0};
  st->vaultprog.bytesdone = 50;
  st->localdirty = 4;
  guiutil_estimate_t e;
  ASSERT_EQ(0, guiutil_estimate_progress(&e));
  EXPECT_EQ(1, e.disableupload);
  // The 64-bit id is handed out as a double; this value is far below 2^53, so it survives exactly.
  EXPECT_EQ(123456789012.0, e.lasthistid);
  EXPECT_DOUBLE_EQ(1000, e.vbytesrem) << "1050 less the 50 bytes in flight";
  EXPECT_DOUBLE_EQ(2100, e.vbytespeak);
  EXPECT_EQ(4, e.localdirty);
}

TEST_F(GuiutilStatusReaders, ActivityBits) {
  // The time of the last activity is a global that outlives a test. Set 5 s back, it cannot make
  // the first case look busy.
  GUIUTIL_LAST_SPIN_TIME = now - 5000000;
  struct {
    const char *what;
    void (*set)(tasks_status_t *);
    int bits;
  } cases[] = {
      {"local dirty", [](tasks_status_t *s) { s->localdirty = 3; }, ACTIVITY_LOCALDIRTY},
      {"remote dirty", [](tasks_status_t *s) { s->remotedirty = -1; }, ACTIVITY_REMOTEDIRTY},
      {"local scan", [](tasks_status_t *s) { s->indexlocal.stamp = -5; }, ACTIVITY_SCANLOCAL},
      {"remote fetch", [](tasks_status_t *s) { s->indexremote.stamp = 5; }, ACTIVITY_FETCHREMOTE},
      {"vault files", [](tasks_status_t *s) { s->vaulttotals.filerem = 1; }, ACTIVITY_VAULTFILES},
      {"vault estimate", [](tasks_status_t *s) { s->vaulttotals.bps = -1000.0; }, ACTIVITY_VAULTESTIMATE},
      {"dirty work", [](tasks_status_t *s) { s->indexdirty.stamp = 5; }, ACTIVITY_DIRTYWORK},
      {"over-full", [](tasks_status_t *s) { strcpy(s->overfulldirs, "50#big\n"); }, ACTIVITY_OVERFULL},
      {"vault at -2000: no bit", [](tasks_status_t *s) { s->vaulttotals.bps = -2000.0; }, 0},
      {"local dirty and vault estimate",
       [](tasks_status_t *s) {
         s->localdirty = 1;
         s->vaulttotals.bps = -1000.0;
       },
       0x21},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    memset(st, 0, sizeof *st);
    c.set(st);
    // Without the jump, the case that expects no bit would still see the tail of activity left by
    // the case before it.
    FAKE_NOW += apr_time_from_sec(10);  // far from the last activity
    EXPECT_EQ(c.bits, guiutil_is_syncing());
  }
  // A quiet block: the icon turns on for the rest of the second.
  memset(st, 0, sizeof *st);
  st->localdirty = 1;
  ASSERT_EQ(ACTIVITY_LOCALDIRTY, guiutil_is_syncing());
  st->localdirty = 0;
  // 0.9 s after the activity the reader still reports a bit, though nothing in the block is set.
  // This reading must not renew the time of the last activity, or steady polling would keep the
  // icon on for ever.
  FAKE_NOW += 900000;
  EXPECT_EQ(ACTIVITY_SCANLOCAL, guiutil_is_syncing());
  EXPECT_EQ(0, guiutil_lastspin_morethan(0));
  FAKE_NOW += 100000;
  EXPECT_EQ(0, guiutil_is_syncing());
  EXPECT_EQ(1, guiutil_lastspin_morethan(0));
  EXPECT_EQ(0, guiutil_lastspin_morethan(1));
  // Now 2.0 s have passed. The comparison is strict: at exactly 1.0 s the answer for 1 was still
  // no.
  FAKE_NOW += apr_time_from_sec(1);
  EXPECT_EQ(1, guiutil_lastspin_morethan(1));
}

TEST_F(GuiutilStatusReaders, DiskUsageAlarmsAndProxy) {
  struct {
    // Results are in units of 1024 bytes, cut: 1023 gives 0 and 2048 gives 2. A limit of 0 or less
    // makes both results 0, whatever the usage.
    int64_t usage, limit, wantusage, wantlimit;
  } disks[] = {{5000, 0, 0, 0}, {5000, -1, 0, 0}, {1023, 5368709120LL, 0, 5242880}, {2048, 4096, 2, 4}};
  for (auto &d : disks) {
    st->diskusage = d.usage;
    st->disklimit = d.limit;
    int64_t u = -1, l = -1;
    ASSERT_EQ(0, guiutil_fetch_diskusage(&u, &l));
    EXPECT_EQ(d.wantusage, u);
    EXPECT_EQ(d.wantlimit, l);
  }
  struct {
    uint32_t up, down, other;
    int bits;
  } alarms[] = {{5, 4, 9, 0x110}, {4, 5, 8, 0x1}, {0, 0, 0, 0}, {0xffffffff, 0, 0, 0x10}};
  for (auto &a : alarms) {
    st->upalarm = a.up;
    st->downalarm = a.down;
    st->netalarm = a.other;
    EXPECT_EQ(a.bits, guiutil_get_network_alarm());
  }
  st->upalarm = st->downalarm = st->netalarm = 0;
  guiutil_set_network_alarm(NETALARM_UPLOAD | NETALARM_SERVICE);
  EXPECT_EQ(1u, st->upalarm);
  EXPECT_EQ(0u, st->downalarm);
  EXPECT_EQ(1u, st->netalarm);
  st->insyncsince = 77;
  EXPECT_EQ(77, guiutil_fetch_notification_mark());
  char buf[256];
  EXPECT_EQ(1, guiutil_get_autoproxy_cache(buf, sizeof buf)) << "empty";
  // The setter cuts the 200 characters to 127 and a NUL and still returns 0.
  ASSERT_EQ(0, guiutil_set_autoproxy_cache(std::string(200, 'p').c_str()));
  ASSERT_EQ(0, guiutil_get_autoproxy_cache(buf, sizeof buf));
  EXPECT_EQ(std::string(127, 'p'), buf);
  ASSERT_EQ(0, guiutil_set_autoproxy_cache("http://proxy:8080"));
  ASSERT_EQ(0, guiutil_get_autoproxy_cache(buf, sizeof buf));
  EXPECT_STREQ("http://proxy:8080", buf);
}

TEST_F(GuiutilStatusReaders, PhaseMessagesWithinTheirLimits) {
  strcpy(st->scanprog.path, "scanning");
  strcpy(st->digestprog.path, "big.iso");
  // With the size taken as 1, 7 bytes read give 700 %, so the percentage is not capped at 100.
  st->digestprog.size = 0;
  st->digestprog.read = 7;
  // 10 of 40 sent make 25 %. At 29 s the stamp still counts; further down it is set to 30 s and
  // the count falls to 0.
  st->flushprog = {now - apr_time_from_sec(29), 40, 10};
  st->reconprog.stamp = now - apr_time_from_sec(9);
  st->reconprog.count = 2000000000;
  strcpy(st->reconprog.path, "reconciling");
  st->putcallprog = {now, 1, 2, 3};
  struct {
    const char *what;
    apr_time_t scanstamp, digeststamp;
    const char *scan, *digest;
  } cases[] = {
      {"scan in the future", now + apr_time_from_sec(60), now, "scanning", "big.iso"},
      {"scan 3 s old, digest 1 s old", now - apr_time_from_sec(3), now - apr_time_from_sec(1), "", ""},
      {"scan 2.9 s, digest 0.9 s", now - 2900000, now - 900000, "scanning", "big.iso"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    st->scanprog.stamp = c.scanstamp;
    st->digestprog.stamp = c.digeststamp;
    guiutil_progress_msgs_t m;
    ASSERT_EQ(0, guiutil_progress_messages(&m));
    EXPECT_STREQ(c.scan, m.scanmsg);
    EXPECT_STREQ(c.digest, m.digestfile);
    EXPECT_EQ(*c.digest ? 700 : 0, m.digestpct) << "a size below 1 counts as 1";
    EXPECT_EQ(40, m.sendcount);
    EXPECT_EQ(25, m.sendpct);
    EXPECT_STREQ("reconciling", m.reconmsg);
    EXPECT_EQ(0, m.reconitems) << "2,000,000,000 is out of range";
    EXPECT_EQ(1, m.recvcounts[0]);
    EXPECT_EQ(3, m.recvcounts[1]) << "dirty-out second";
    EXPECT_EQ(2, m.recvcounts[2]);
    EXPECT_EQ(0, m.vacuumchanges);
  }
  st->vacuumprog = {now - apr_time_from_sec(12), 5};
  st->flushprog.stamp = now - apr_time_from_sec(30);
  guiutil_progress_msgs_t m;
  ASSERT_EQ(0, guiutil_progress_messages(&m));
  EXPECT_EQ(12, m.vacuumsecs);
  EXPECT_EQ(5, m.vacuumchanges);
  EXPECT_EQ(0, m.sendcount);
  // Without changes the elapsed time is 0 as well, although the stamp is still 12 s old.
  st->vacuumprog.changes = 0;
  ASSERT_EQ(0, guiutil_progress_messages(&m));
  EXPECT_EQ(0, m.vacuumsecs);
}

TEST_F(GuiutilStatusReaders, ClearKeepsOnlyDiskUsageAndLimit) {
  // A non-zero fill makes every byte that the clear skips visible in the comparison of the whole
  // block.
  memset(st, 0x5a, sizeof *st);
  st->diskusage = 11;
  st->disklimit = 22;
  ASSERT_EQ(0, guiutil_shm_clear());
  tasks_status_t want{};
  want.diskusage = 11;
  want.disklimit = 22;
  EXPECT_EQ(0, memcmp(&want, st, sizeof want));
}

// Fields filled with 0xff and no NUL anywhere: every reader stays inside
// each field and inside the caller's buffers (AddressSanitizer sees the rest).
TEST_F(GuiutilStatusReaders, UnterminatedFieldsAreReadWithinThemselves) {
  memset(st, 0xff, sizeof *st);
  // An all-ones stamp is -1, long out of date, and the readers would skip the text. Fresh stamps
  // make them go through the unterminated fields.
  for (auto *s : {&st->uploads[0], &st->downloads[0], &st->vaultprog}) s->stamp = now;
  st->scanprog.stamp = st->digestprog.stamp = st->reconprog.stamp = now;
  guiutil_progress_item up[20], down[20];
  int ups = 20, downs = 20;
  ASSERT_EQ(0, guiutil_fetch_current_activity(up, &ups, down, &downs));
  // One upload slot and the vault slot, which is listed among the uploads.
  EXPECT_EQ(2, ups);
  EXPECT_EQ(255u, strlen(up[0].name));
  guiutil_progress_msgs_t m;
  ASSERT_EQ(0, guiutil_progress_messages(&m));
  EXPECT_EQ(1023u, strlen(m.scanmsg));
  EXPECT_EQ(sizeof st->digestprog.path, strlen(m.digestfile));
  EXPECT_EQ(1023u, strlen(m.reconmsg));
  guiutil_estimate_t e;
  ASSERT_EQ(0, guiutil_estimate_progress(&e));
  char buf[16];
  EXPECT_EQ(1, guiutil_get_autoproxy_cache(buf, sizeof buf));
  // Called only for the memory it touches; what it returns for such a block is not checked.
  guiutil_is_syncing();
  int64_t u, l;
  guiutil_fetch_diskusage(&u, &l);
}

}  // namespace
