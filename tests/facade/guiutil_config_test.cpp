/*
 * Checks how the settings record of the control panel is read from and written to the prefs table.
 * The tests go through opt_get_guiutil_config and opt_set_guiutil_config and use direct SQL where
 * they need to plant a row or see what was stored. Text that is too long is handled in two ways: a
 * sync folder that does not fit fails the read, because the record can be written back, while a
 * user name is shortened. The store h, its database db and the pool mp come from the base fixture.
 */
#include "facade/guiutil_config.h"

#include <apr_time.h>

#include <cstring>
#include <string>

#include "opt_testutil.h"
#include "testutil.h"

namespace {

class GuiConfigTest : public OptStoreTest {
 protected:
  GuiConfigTest() : OptStoreTest("guicfg") {}
};

TEST_F(GuiConfigTest, ReadWriteRoundTripAndStamp) {
  guiutil_config_t c;
  memset(&c, 0, sizeof c);
  // A marker in a field that the read is expected to skip; with zeroes there, a skipped field and
  // an emptied one would look alike.
  strcpy(c.backup_disks, "untouched");
  ASSERT_EQ(0, opt_get_guiutil_config(h, &c, mp));
  EXPECT_EQ(std::string(getenv("HOME")) + "/Zelvo", c.share_folder);
  EXPECT_STREQ("user@domain", c.username);
  EXPECT_EQ(1, c.showtaskbaricon);
  EXPECT_STREQ("untouched", c.backup_disks);  // reading leaves the disk lists alone

  // Three fields are changed in the record just read, and the whole record is written back.
  c.upload_limit_mb = 7;
  c.download_speed_kbps = 300;
  strcpy(c.share_folder, "/new/sync");
  apr_time_t before = apr_time_sec(apr_time_now());
  ASSERT_EQ(0, opt_set_guiutil_config(h, &c, mp));
  guiutil_config_t d;
  // A second, zeroed record, so the values checked below can only come from the store and not from
  // c.
  memset(&d, 0, sizeof d);
  ASSERT_EQ(0, opt_get_guiutil_config(h, &d, mp));
  EXPECT_EQ(7, d.upload_limit_mb);
  EXPECT_EQ(300, d.download_speed_kbps);
  EXPECT_STREQ("/new/sync", d.share_folder);
  // No rows appear for options without one; the stamp lands where a row exists.
  EXPECT_EQ(0, test_sql_int(db, "SELECT count(*) FROM prefs WHERE name IN ('backupdisks', 'skipscandisks')"));
  // Plants a stamp of 0, so the next write has a row to update and any current time is clearly
  // different from it.
  test_sql_exec(db, "INSERT INTO prefs VALUES ('updatetime', '0', 0, 1)");
  ASSERT_EQ(0, opt_set_guiutil_config(h, &c, mp));
  // The time was taken before both writes, in whole seconds, so a stamp from either one is at
  // least as large.
  EXPECT_LE(before, test_sql_int(db, "SELECT val FROM prefs WHERE name = 'updatetime'"));
}

// A sync folder that does not fit fails the read instead of being cut, so a
// cut path is never written back.
TEST_F(GuiConfigTest, TooLongSyncFolderFailsTheRead) {
  guiutil_config_t c;
  memset(&c, 0, sizeof c);
  struct {
    const char *name;
    int len;
    // 511 bytes and the NUL fill 512 bytes exactly; a path of 512 is the first that fails.
    int rc;
  } cases[] = {{"sharedfolder", 511, 0}, {"sharedfolder", 512, 1}, {"sharedfolder", 600, 1}};
  for (auto &k : cases) {
    test_sql_exec(db, "DELETE FROM prefs");
    // The leading slash counts towards the length, so len 511 is the slash and 510 letters.
    test_sql_exec(db, std::string("INSERT INTO prefs VALUES ('") + k.name + "', '/" + std::string(k.len - 1, 'a') + "', 0, 0)");
    EXPECT_EQ(k.rc, opt_get_guiutil_config(h, &c, mp)) << k.name << k.len;
  }
}

// The user name is only read: a long one is cut at a whole UTF-8 character,
// and the read goes on.
TEST_F(GuiConfigTest, LongUserNameIsCutAtAWholeCharacter) {
  // These characters take 2, 3 and 4 bytes in UTF-8. The longest name read is 127 bytes, so 126
  // letters and a two-byte character make 128, and the whole character goes, leaving 126. With 123
  // letters a four-byte character ends at byte 127 and stays.
  const std::string e_acute = "\xc3\xa9", euro = "\xe2\x82\xac", face = "\xf0\x9f\x98\x80";
  struct {
    const char *what;
    std::string stored, read;
  } cases[] = {
      {"fits exactly", std::string(127, 'a'), std::string(127, 'a')},
      {"one byte over", std::string(128, 'a'), std::string(127, 'a')},
      {"two-byte character fits", std::string(125, 'a') + e_acute, std::string(125, 'a') + e_acute},
      {"two-byte character across the end", std::string(126, 'a') + e_acute, std::string(126, 'a')},
      {"three-byte character across the end", std::string(125, 'a') + euro + "b", std::string(125, 'a')},
      {"four-byte character across the end", std::string(124, 'a') + face, std::string(124, 'a')},
      {"four-byte character ends at the end", std::string(123, 'a') + face + "bb", std::string(123, 'a') + face},
      {"200 bytes of two-byte characters", [&] {
         std::string s;
         for (int i = 0; i < 100; i++) s += e_acute;
         return s;
       }(),
       [&] {
         std::string s;
         // 63 characters of two bytes are 126 bytes; a 64th would need 128, so the result is one
         // byte shorter than the limit.
         for (int i = 0; i < 63; i++) s += e_acute;
         return s;
       }()},
      {"empty", "", ""},
  };
  for (auto &k : cases) {
    SCOPED_TRACE(k.what);
    guiutil_config_t c;
    // Filled with letters instead of zeroes, so the end of the name is found only if the read
    // writes the NUL itself. This matters most for the empty name.
    memset(&c, 'x', sizeof c);
    test_sql_exec(db, "DELETE FROM prefs");
    test_sql_exec(db, "INSERT INTO prefs VALUES ('username', '" + k.stored + "', 0, 0)");
    ASSERT_EQ(0, opt_get_guiutil_config(h, &c, mp));
    EXPECT_EQ(k.read, std::string(c.username));
    EXPECT_EQ(std::string(getenv("HOME")) + "/Zelvo", c.share_folder) << "the rest of the record is still read";
  }
}

}  // namespace
