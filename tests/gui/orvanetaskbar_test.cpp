// The tray icon's decisions apart from the toolkit: which state image and
// tooltip show, which variants, how many animation frames load, the status
// text of an animation step and the test intervals.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "tray/orvanetaskbar.h"

// Runs the tray icon's decision functions on tables of plain values, with no icon or display. Each
// row gives the inputs and the expected image, text, count or verdict, and SCOPED_TRACE names the
// row that fails in most of the tables. Nearly all rows stand alone; the quota rows are the
// exception, since they share one remembered percentage and must run in their order. The intervals
// are static members of OrvaneTaskBarIcon and the fake loader reads a static set, so the tests
// that change them put them back at the end.
TEST(TrayIconState, OneTable) {
  struct row {
    const char *what;
    int alarms;
    bool running;
    int activity;
    int disableupload;
    int set;
    const char *tooltip;
  } rows[] = {
      {"eleven network alarms: alert", 11, true, 0, 0, TRAYICON_ALERT, "Zelvo cannot connect to the network."},
      {"the alarm wins over a stopped worker", 11, false, 0, 0, TRAYICON_ALERT,
       "Zelvo cannot connect to the network."},
      {"ten alarms are not enough", 10, true, 0, 0, TRAYICON_DONE, nullptr},
      {"worker not running: broken", 0, false, 0, 0, TRAYICON_BROKEN, nullptr},
      {"broken even over the disk limit", 0, false, 0, 1, TRAYICON_BROKEN, nullptr},
      {"running with activity: idle", 0, true, ACTIVITY_LOCALDIRTY, 0, TRAYICON_IDLE, nullptr},
      {"activity wins over the disk limit", 0, true, ACTIVITY_SCANLOCAL, 1, TRAYICON_IDLE, nullptr},
      {"running, idle, over the disk limit", 0, true, 0, 1, TRAYICON_ALERT, "Your disk limit has been exceeded."},
      {"else done", 0, true, 0, 0, TRAYICON_DONE, nullptr},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    // The checks rank as alarms, stopped worker, activity, disk limit, done. Only more than ten
    // alarms count, so 11 gives the alert even with the worker stopped, while 10 falls through to
    // the later checks.
    trayicon_state_t st = trayicon_reset_state(r.alarms, r.running, r.activity, r.disableupload);
    EXPECT_EQ(r.set, st.set);
    if (r.tooltip) {
      ASSERT_NE(nullptr, st.tooltip);
      EXPECT_STREQ(r.tooltip, st.tooltip);
    } else {
      // A row without a tooltip demands a null pointer, so the function must not invent a text for
      // the broken, idle and done states.
      EXPECT_EQ(nullptr, st.tooltip);
    }
  }
}

// Dark wins over black and white, so the bw flag makes no difference once dark is 1. Only the
// colour image has an alternate that differs from it, the white one.
TEST(TrayIconState, Variants) {
  struct row {
    int dark, bw, image, alternate;
  } rows[] = {
      {1, 0, IMAGE_DARK, IMAGE_DARK},
      {1, 1, IMAGE_DARK, IMAGE_DARK},
      {0, 1, IMAGE_BW, IMAGE_BW},
      {0, 0, IMAGE_COLOR, IMAGE_WHITE},
  };
  for (const row &r : rows) {
    // Both start at -1, which is no index of a variant, so an output the function leaves unset
    // fails the row.
    int image = -1, alternate = -1;
    trayicon_variants(r.dark, r.bw, &image, &alternate);
    EXPECT_EQ(r.image, image) << r.dark << r.bw;
    EXPECT_EQ(r.alternate, alternate) << r.dark << r.bw;
  }
}

// A loader over a set of missing names: any other name loads as itself.
static std::set<std::string> MISSING;
// The loader is handed nothing but a name, so the set of missing images has to be static. Each hit
// is a heap copy of its own, which the caller must free.
static void *fake_load(const char *name) {
  if (MISSING.count(name)) return nullptr;
  return const_cast<char *>(strdup(name));
}

// Image names count from 1 and the table from 0. Without color-anim-5.png the frames 1 to 4 are
// usable and the result is 4; without bw-anim-1.png it is 0. A missing white or dark image does
// not stop the loading, so those rows still reach 16.
TEST(TrayIconFrames, StopAtTheFirstFrameWithoutBwOrColour) {
  struct row {
    std::set<std::string> missing;
    int frames;
  } rows[] = {
      {{}, 16},
      {{"color-anim-5.png"}, 4},
      {{"bw-anim-1.png"}, 0},
      {{"white-anim-2.png"}, 16},
      {{"dark-anim-16.png", "white-anim-7.png"}, 16},
      {{"bw-anim-16.png"}, 15},
  };
  for (const row &r : rows) {
    MISSING = r.missing;
    void *frames[TRAY_ANIM_FRAMES][IMAGE_VARIANTS];
    // Filled with junk so that the function must clear the whole table itself. An entry left as it
    // was would fail the null check or reach free as a wild pointer.
    memset(frames, 0x55, sizeof frames);
    EXPECT_EQ(r.frames, trayicon_load_frames(fake_load, frames));
    // The frame at index r.frames is where loading stopped and may hold variants loaded before the
    // gap, so it is not checked. With a count of 4, index 4 is left out and 5 to 15 must be null.
    for (int n = 0; n < TRAY_ANIM_FRAMES; n++) {
      for (int v = 0; v < IMAGE_VARIANTS; v++) {
        // Frames past the stop stay cleared.
        if (n > r.frames) {
          EXPECT_EQ(nullptr, frames[n][v]) << n << " " << v;
        }
        // Gives back the copies made by fake_load; freeing a null entry does nothing.
        free(frames[n][v]);
      }
    }
  }
  // The set outlives the test, so it is emptied for whatever uses the loader next.
  MISSING.clear();
}

// All figures at zero mean no transfer and no stage, so each case sets only the fields it is
// about.
static guiutil_estimate_t estimate() {
  guiutil_estimate_t e;
  memset(&e, 0, sizeof e);
  return e;
}

// A share is the part of the peak already done: a peak of 400 bytes with 300 remaining is 100 /
// 400, or 25 %. The same 99.5 % reads 99.9 for an upload but 99.5 for a download. A vault copy
// shows its share only when no upload share is there to show.
TEST(TrayIconStatus, OneTable) {
  guiutil_estimate_t up = estimate();
  up.ufilerem = 1, up.ubytespeak = 1000, up.ubytesrem = 5;  // 99.5 %
  guiutil_estimate_t down = estimate();
  down.dfilerem = 1, down.dbytespeak = 1000, down.dbytesrem = 5;
  guiutil_estimate_t both = up;
  both.dfilerem = 2, both.dbytespeak = 400, both.dbytesrem = 300;  // 25 %
  guiutil_estimate_t vault = estimate();
  vault.vfilerem = 3, vault.vbytespeak = 200, vault.vbytesrem = 50;  // 75 %
  guiutil_estimate_t vault_up = up;
  vault_up.vfilerem = 3, vault_up.vbytespeak = 200, vault_up.vbytesrem = 50;
  guiutil_estimate_t vault_done = estimate();
  vault_done.vfilerem = 3, vault_done.vbytespeak = 200, vault_done.vbytesrem = 0;  // nothing left: no share
  guiutil_estimate_t up_none = estimate();
  up_none.ufilerem = 2, up_none.ubytespeak = 100, up_none.ubytesrem = 100;  // 0 %: not shown
  guiutil_estimate_t stage[3];
  // A negative vkbps names a stage of the vault copy instead of a speed. The three entries get -1,
  // -2 and -3, and each has its own text.
  for (int i = 0; i < 3; i++) stage[i] = estimate(), stage[i].vkbps = -(i + 1);
  guiutil_estimate_t full = estimate();
  // Uploads are blocked while four files wait. With nothing to download this gives the alert text
  // at once, even at step 3, but the single download added in full_down keeps the icon animating.
  full.disableupload = 1, full.ufilerem = 4;
  guiutil_estimate_t full_down = full;
  full_down.dfilerem = 1;
  const char *FULL = "Your account is full. Select \"Get More Space\"\nor delete some files.";

  struct row {
    const char *what;
    guiutil_estimate_t e;
    int activity, step, alarms;
    const char *before, *after;
    bool alert;
  } rows[] = {
      {"upload at 99.5 % reads 99.9", up, 1, 0, 0, "", "Upload: 99.9%", false},
      {"download at 99.5 % reads 99.5", down, 1, 0, 0, "", "Download: 99.5%", false},
      {"both: the combined text", both, 1, 0, 0, "", "Upload: 99.9%, Download: 25.0%", false},
      {"a vault copy alone", vault, 1, 0, 0, "", "Copying: 75.0%", false},
      {"a vault copy hides behind an upload", vault_up, 1, 0, 0, "", "Upload: 99.9%", false},
      {"a vault copy with nothing left shows no share", vault_done, 1, 0, 0, "", "Indexing", false},
      {"an upload at 0 % shows nothing", up_none, 1, 0, 0, "", "Indexing", false},
      {"vault stage -1", stage[0], 1, 0, 0, "", "Scanning Folder", false},
      {"vault stage -2", stage[1], 1, 0, 0, "", "Copying: Making Directories (1)", false},
      {"vault stage -3", stage[2], 1, 0, 0, "", "Copying: Making Hierarchy", false},
      {"filename work", estimate(), ACTIVITY_DIRTYWORK, 0, 0, "", "Zelvo is encrypting/decrypting filenames.",
       false},
      {"filename work gives way to a share", up, ACTIVITY_DIRTYWORK, 0, 0, "", "Upload: 99.9%", false},
      {"only every tenth step changes the text", up, 1, 3, 0, "Download: 1.0%", "Download: 1.0%", false},
      {"the tenth step does", up, 1, 20, 0, "Download: 1.0%", "Upload: 99.9%", false},
      {"an empty text between tenth steps reads Indexing", up, 1, 7, 0, "", "Indexing", false},
      {"too many files", estimate(), ACTIVITY_OVERFULL, 0, 0, "x", "Folder has too many files!", false},
      {"full account, uploads waiting, nothing to download", full, 1, 3, 0, "Upload: 5.0%", FULL, true},
      {"full account with downloads animates", full_down, 1, 3, 0, "", "Indexing", false},
      {"network alarm while animating", up, 1, 0, 11, "", "Zelvo cannot connect to the network.", true},
      {"ten alarms animate", up, 1, 0, 10, "", "Upload: 99.9%", false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    // The text goes in as the one shown now and comes out as the next one. At step 3 "Download:
    // 1.0%" is kept although an upload runs, at step 20 it is replaced, and an empty text at step
    // 7 becomes "Indexing".
    wxString text = r.before;
    EXPECT_EQ(r.alert, trayicon_status_text(r.e, r.activity, r.step, r.alarms, &text));
    EXPECT_EQ(wxString::FromUTF8(r.after), text);
  }
}

TEST(TrayIconIntervals, Parse) {
  // The intervals are static and shared by the whole program, so their values are kept here and
  // put back below.
  int spin = OrvaneTaskBarIcon::SPIN_ICON_INTERVAL_POLL, fast = OrvaneTaskBarIcon::SPIN_ICON_INTERVAL_FAST;
  int worker = OrvaneTaskBarIcon::CHECK_WORKER_RUNNING_INTERVAL, wait = OrvaneTaskBarIcon::WAIT_SEC_BEFORE_AUTOUPGRADE;
  // The empty entry between the two commas is skipped and does not count as an error, so the entry
  // after it still takes effect.
  EXPECT_EQ(0, trayicon_parse_intervals("spinpoll=50,spinfast=20,worker=200,,autoupgrade=3"));
  EXPECT_EQ(50, OrvaneTaskBarIcon::SPIN_ICON_INTERVAL_POLL);
  EXPECT_EQ(20, OrvaneTaskBarIcon::SPIN_ICON_INTERVAL_FAST);
  EXPECT_EQ(200, OrvaneTaskBarIcon::CHECK_WORKER_RUNNING_INTERVAL);
  EXPECT_EQ(3, OrvaneTaskBarIcon::WAIT_SEC_BEFORE_AUTOUPGRADE);
  for (const char *bad : {"nosuch=5", "spin", "spin=", "spin=-1", "spin=0", "spin=12x", "spin=99999999999"}) {
    EXPECT_EQ(1, trayicon_parse_intervals(bad)) << bad;
  }
  EXPECT_EQ(50, OrvaneTaskBarIcon::SPIN_ICON_INTERVAL_POLL) << "a refused entry changes nothing";
  // Without this, later tests in the same run would see the short intervals.
  OrvaneTaskBarIcon::SPIN_ICON_INTERVAL_POLL = spin;
  OrvaneTaskBarIcon::SPIN_ICON_INTERVAL_FAST = fast;
  OrvaneTaskBarIcon::CHECK_WORKER_RUNNING_INTERVAL = worker;
  OrvaneTaskBarIcon::WAIT_SEC_BEFORE_AUTOUPGRADE = wait;
}

// ---- the menu's lines and the change summary ----

TEST(TrayMenuLines, ProgressMessage) {
  // The rate is multiplied by 8 to get kbps: 125 reads 1000 kbps, and 126, being 1008, switches to
  // Mbps. A low rate is left out, as 12 (96 kbps) is while 13 (104 kbps) is shown. Time is cut
  // down to whole minutes, so 3599 seconds read 59 min, but never below 1 min. 7300 seconds are 2
  // hours and 100 seconds, hence 2 hr 1 min.
  struct row {
    int files, rate, seconds;
    const char *text;
  } rows[] = {
      {1, 200, 90, "1 file (1.6 Mbps, 1 min left)"},
      {12, 50, 7300, "12 files (400 kbps, 2 hr 1 min left)"},
      {3, 0, 0, "3 files"},
      {3, 500, 1, "3 files"},      // a second or less: no parentheses, whatever the rate
      {3, 500, -5, "3 files"},
      {2, 0, 2, "2 files (1 min left)"},
      {2, 0, 59, "2 files (1 min left)"},
      {2, 0, 60, "2 files (1 min left)"},
      {2, 0, 3599, "2 files (59 min left)"},
      {2, 0, 3600, "2 files (1 hr 0 min left)"},
      {2, 125, 600, "2 files (1000 kbps, 10 min left)"},
      {2, 126, 600, "2 files (1.0 Mbps, 10 min left)"},
      {2, 12, 600, "2 files (10 min left)"},
      {2, 13, 600, "2 files (104 kbps, 10 min left)"},
      {0, 0, 0, "0 files"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(std::string(r.text),
              std::string(OrvaneTaskBarIcon::FormatProgressMsg(r.files, r.rate, r.seconds).utf8_str()));
  }
}

TEST(TrayMenuLines, UsageLine) {
  // Usage and limit are counted in KiB, so a limit of 1000 is far below a tenth of a GB and prints
  // as 0.0GB.
  const uint64_t GiB = 1048576;  // KiB
  struct row {
    const char *what;
    uint64_t usage, limit;
    bool shown;
    const char *text;
    bool warn;
  } rows[] = {
      {"no limit: no line", 100, 0, false, "", false},
      {"exactly 90 %: no warning", 900, 1000, true, "90.0% of 0.0GB used", false},
      {"90.1 %: warning", 901, 1000, true, "90.1% of 0.0GB used", true},
      {"5 GiB limit", GiB, 5 * GiB, true, "20.0% of 5.0GB used", false},
      {"over the limit", 6 * GiB, 5 * GiB, true, "120.0% of 5.0GB used", true},
      {"nothing used", 0, 5 * GiB, true, "0.0% of 5.0GB used", false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    wxString text;
    bool warn = false;
    // The warning needs more than 90 %: 900 of 1000 stays quiet and 901 warns. Usage above the
    // limit is not capped, so 6 of 5 GiB reads 120.0%.
    ASSERT_EQ(r.shown, trayicon_usage_text(r.usage, r.limit, &text, &warn));
    // With a limit of zero there is no line, so neither the text nor the flag is looked at.
    if (!r.shown) continue;
    EXPECT_EQ(std::string(r.text), std::string(text.utf8_str()));
    EXPECT_EQ(r.warn, warn);
  }
}

// A single change in total is told by the last part of its path, with a verb for its kind. From
// two changes on only counts are given, even if each kind has one and its path is known. Modified,
// renamed and moved are then added together as changed and come last: 2 renamed and 3 moved make
// "5 files changed".
TEST(TrayChangeSummary, OneTable) {
  struct row {
    const char *what;
    int64_t counts[5];  // added, modified, renamed, moved, deleted
    const char *paths[5];
    bool shown;
    const char *text;
  } rows[] = {
      {"nothing", {0, 0, 0, 0, 0}, {"", "", "", "", ""}, false, ""},
      {"one added names the file", {1, 0, 0, 0, 0}, {"Docs/Report.pdf", "", "", "", ""}, true,
       "\"Report.pdf\" was added"},
      {"one at the top", {0, 1, 0, 0, 0}, {"", "a.txt", "", "", ""}, true, "\"a.txt\" has changed"},
      {"one renamed", {0, 0, 1, 0, 0}, {"", "", "x/y/z.c", "", ""}, true, "\"z.c\" has been renamed"},
      {"one moved", {0, 0, 0, 1, 0}, {"", "", "", "m", ""}, true, "\"m\" has been moved"},
      {"one deleted", {0, 0, 0, 0, 1}, {"", "", "", "", "d/e"}, true, "\"e\" has been deleted"},
      {"unresolved path: empty name", {1, 0, 0, 0, 0}, {"", "", "", "", ""}, true, "\"\" was added"},
      {"counts", {3, 0, 2, 0, 1}, {"a", "", "b", "", "c"}, true, "3 files added, 1 file deleted, 2 files changed"},
      {"two kinds, one each", {1, 1, 0, 0, 0}, {"a", "b", "", "", ""}, true, "1 file added, 1 file changed"},
      {"only moved and renamed", {0, 0, 2, 3, 0}, {"", "", "a", "b", ""}, true, "5 files changed"},
      {"two deleted", {0, 0, 0, 0, 2}, {"", "", "", "", "a"}, true, "2 files deleted"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    wxString title, text;
    // Counts and paths run in parallel, so a path must sit at the index of its own kind.
    ASSERT_EQ(r.shown, trayicon_summary_text(r.counts, r.paths, &title, &text));
    if (!r.shown) {
      // When there is nothing to tell, both strings must stay untouched, not just the return value
      // be false.
      EXPECT_TRUE(title.empty());
      EXPECT_TRUE(text.empty());
      continue;
    }
    EXPECT_EQ("Zelvo Folder Changed", std::string(title.utf8_str()));
    EXPECT_EQ(std::string(r.text), std::string(text.utf8_str()));
  }
}

TEST(TrayIconNotify, CutEndsAfterAWholeCharacter) {
  // Characters of two, three and four bytes, to place the limit at different points inside a
  // character.
  const std::string e_acute = "\xc3\xa9", euro = "\xe2\x82\xac", clef = "\xf0\x9d\x84\x9e";
  std::string two;
  for (int i = 0; i < 1000; i++) two += e_acute;
  struct row {
    const char *what;
    std::string in;
    size_t max;
    size_t want;
  } rows[] = {
      {"2000 bytes of two-byte characters", two, TRAYICON_NOTIFY_MAX, 1022},
      {"short text stays", "abc", TRAYICON_NOTIFY_MAX, 3},
      {"exactly the limit stays", std::string(1023, 'a'), TRAYICON_NOTIFY_MAX, 1023},
      {"ASCII cut at the limit", std::string(1500, 'a'), TRAYICON_NOTIFY_MAX, 1023},
      {"cut before a three-byte character", "ab" + euro, 4, 2},
      {"a three-byte character that fits", "a" + euro, 4, 4},
      {"cut before a four-byte character", "abc" + clef, 6, 3},
      {"continuation bytes without a lead count one each", std::string(10, '\x80'), 4, 4},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    // The limit is in bytes and a character that does not fit goes whole. "ab" and the euro sign
    // take 5 bytes, so a limit of 4 leaves 2, while "a" and the euro sign take exactly 4 and stay.
    // Stray continuation bytes belong to no character, so they are cut right at the limit.
    std::string out = trayicon_utf8_cut(r.in, r.max);
    EXPECT_EQ(r.want, out.size());
    // The size alone would accept changed bytes; the result must also be the unaltered start of
    // the input.
    EXPECT_EQ(r.in.substr(0, out.size()), out);
  }
}

TEST(TrayIconQuota, WarnOnceResetBelowNinety) {
  struct row {
    const char *what;
    double percent;
    int disableupload;
    trayicon_quota_e want;
    int warned;
  } rows[] = {
      {"below the band", 50.0, 0, TRAYICON_QUOTA_RESET, 0},
      {"92 % warns", 92.4, 0, TRAYICON_QUOTA_WARN, 92},
      {"92 % again is quiet", 92.9, 0, TRAYICON_QUOTA_NONE, 92},
      {"93 % warns again", 93.0, 0, TRAYICON_QUOTA_WARN, 93},
      {"back under 90 % resets", 89.9, 0, TRAYICON_QUOTA_RESET, 0},
      {"92 % is new again", 92.0, 0, TRAYICON_QUOTA_WARN, 92},
      {"over the limit: full", 40.0, 1, TRAYICON_QUOTA_FULL, 100},
      {"full every time", 40.0, 1, TRAYICON_QUOTA_FULL, 100},
      {"99.95 % counts as full", 99.95, 0, TRAYICON_QUOTA_FULL, 100},
      {"after full, 95 % is quiet", 95.0, 0, TRAYICON_QUOTA_NONE, 100},
      {"a negative flag is no limit", 10.0, -1, TRAYICON_QUOTA_RESET, 0},
  };
  // Carried from row to row on purpose: each verdict depends on the percentage the earlier rows
  // left here, so rows cannot be moved or added without tracing the ones after them.
  int warned = 0;
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    // A warning comes only when the whole percentage is above the remembered one: 92.4 stores 92,
    // 92.9 is quiet, 93.0 warns. Full stores 100, which keeps 95 quiet afterwards. Falling under
    // 90 sets it back to 0, so 92 can warn again.
    EXPECT_EQ(r.want, trayicon_quota_check(r.percent, r.disableupload, &warned));
    EXPECT_EQ(r.warned, warned);
  }
}

// A 255 as the second or third part of the version shortens the wait to 30, while 25 keeps the
// wait passed in. A null version also keeps it.
TEST(TrayIconAutoUpgrade, WaitAndVersions) {
  EXPECT_EQ(30, trayicon_autoupgrade_wait("2.0.255", 1200));
  EXPECT_EQ(30, trayicon_autoupgrade_wait("2.255.1", 1200));
  EXPECT_EQ(1200, trayicon_autoupgrade_wait("2.0.25", 1200));
  EXPECT_EQ(1200, trayicon_autoupgrade_wait(nullptr, 1200));
  struct {
    const char *latest;
    bool ok;
  } rows[] = {{"2.0.1", true},  {"998.9", true},      {"999.0", false},  {"1000.1", false},
              {"", false},      {"2.0.1-rc1", false}, {"v2.0.1", false}, {"0099999999999999999999", false},
              {nullptr, false}, {"12", true}};
  // Accepted are digits and dots with a first number below 999, so 998.9 passes and 999.0 does
  // not. A single number is enough, but letters, an empty or null text and a number too long for
  // an integer are refused.
  for (const auto &r : rows)
    EXPECT_EQ(r.ok, trayicon_autoupgrade_version_ok(r.latest)) << (r.latest ? r.latest : "NULL");
}

TEST(TrayIconMessages, SplitIntoWords) {
  struct row {
    const char *what;
    const char *msg;
    std::vector<std::string> words;
  } rows[] = {
      {"action and argument", "makepublink,5", {"makepublink", "5"}},
      {"empty words are skipped", "copytovaultsuccess,,/x/y", {"copytovaultsuccess", "/x/y"}},
      {"leading and trailing commas", ",stopworker,", {"stopworker"}},
      {"only commas: no word", ",,,", {}},
      {"empty message", "", {}},
      {"a comma cuts a path", "copytovault,/a/b,c", {"copytovault", "/a/b", "c"}},
      {"the status line", "showpublinkstatus,publinksuccess,12,Compat,https://h/dl/k#p",
       {"showpublinkstatus", "publinksuccess", "12", "Compat", "https://h/dl/k#p"}},
      {"words past the tenth are ignored", "a,b,c,d,e,f,g,h,i,j,k,l", {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    std::string words[TRAYICON_MSG_WORDS];
    // Left over from an earlier message, as it were: the slots past the returned count must come
    // back empty, so a reader of a missing argument does not get an old one.
    words[9] = "stale";
    int n = trayicon_split_msg(r.msg, words);
    // This has to stop the row on a mismatch, since the loop below reads r.words up to n.
    ASSERT_EQ(r.words.size(), static_cast<size_t>(n));
    for (int i = 0; i < TRAYICON_MSG_WORDS; i++) {
      // All ten slots are compared, the used ones with their word and the rest with an empty
      // string.
      EXPECT_EQ(i < n ? r.words[i] : std::string(), words[i]) << "word " << i;
    }
  }
}
