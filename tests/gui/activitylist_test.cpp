// The Progress page's texts without a display: the transfer rows' time
// texts and gauges, the general and digest lines over progress-message
// records, and the reading of delayed entries.
#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <string>

#include "panel/activitylist.h"

// Copies the bytes into a std::string before the temporary buffer from utf8_str() is destroyed at
// the end of the statement. Comparing the result with a table's char pointer then compares
// contents, not addresses.
static std::string utf8(const wxString &s) { return std::string(s.utf8_str().data()); }

// From 99 percent on, the row reads "Finished" whatever seconds are left, and at 0 percent it
// reads "Starting". In between, the two largest units are shown: 3725 s is 1 hr, 2 min and 5 s,
// and the 5 s are dropped. Hours don't roll over into days, so 90061 s gives 25hr 1min.
TEST(ActivityTexts, RowTimeTextAndGauge) {
  struct {
    int percent, seconds;
    const char *text;
    int gauge;
  } cases[] = {
      {0, 500, "Starting", 1},
      {98, 10, "10s remaining", 98},
      {99, 10, "Finished", 100},
      {100, 0, "Finished", 100},
      {50, 3725, "1hr 2min remaining", 50},
      {50, 3600, "1hr 0min remaining", 50},
      {50, 125, "2m 5s remaining", 50},
      {50, 60, "1m 0s remaining", 50},
      {50, 59, "59s remaining", 50},
      {50, 0, "0s remaining", 50},
      {50, -7, "0s remaining", 50},  // a clock step back is no negative time
      {1, 90061, "25hr 1min remaining", 1},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.percent) + "% " + std::to_string(c.seconds) + " s");
    wxString text;
    // No row expects -1, so a call that leaves the gauge unset fails.
    int gauge = -1;
    activity_row_progress(c.percent, c.seconds, &text, &gauge);
    EXPECT_EQ(c.text, utf8(text));
    EXPECT_EQ(c.gauge, gauge);
  }
}

// Rows with several parts filled in pin the precedence: scanning wins over sending, and receiving
// over syncing. The sending gauge stays within 5 to 99, so 3 percent shows as 5 and 100 as 99,
// while 101 percent hides the line. The receive counts are added up: 2, 3 and 0 read as 5 updates.
TEST(ActivityTexts, GeneralLineTakesTheFirstCurrentPart) {
  struct row_t {
    const char *what;
    const char *scan;
    int sendcount, sendpct;
    int recv[3];
    const char *recon;
    int reconitems, vacuumsecs, vacuumchanges;
    bool shown, pulse;
    int gauge;
    const char *text, *text2;
  } cases[] = {
      {"scan", "Documents", 0, 0, {0, 0, 0}, "", 0, 0, 0, true, true, 0, "Scanning: Documents ", ""},
      {"scan over sending", "Music", 2, 50, {1, 0, 0}, "x", 3, 4, 5, true, true, 0, "Scanning: Music ", ""},
      {"one update at 0 %", "", 1, 0, {0, 0, 0}, "", 0, 0, 0, true, false, 5, "Sending: 1 update ", ""},
      {"two at 3 %", "", 2, 3, {0, 0, 0}, "", 0, 0, 0, true, false, 5, "Sending: 2 updates ", ""},
      {"two at 50 %", "", 2, 50, {0, 0, 0}, "", 0, 0, 0, true, false, 50, "Sending: 2 updates ", ""},
      {"two at 100 %", "", 2, 100, {0, 0, 0}, "", 0, 0, 0, true, false, 99, "Sending: 2 updates ", ""},
      {"percent out of range", "", 2, 101, {0, 0, 0}, "", 0, 0, 0, false, false, 0, "", ""},
      {"received one", "", 0, 0, {1, 0, 0}, "", 0, 0, 0, true, true, 0, "Received: 1 update ", ""},
      {"received five", "", 0, 0, {2, 3, 0}, "", 0, 0, 0, true, true, 0, "Received: 5 updates ", ""},
      {"received over syncing", "", 0, 0, {0, 0, 1}, "x", 3, 0, 0, true, true, 0, "Received: 1 update ", ""},
      {"syncing", "", 0, 0, {0, 0, 0}, "Photos/2019", 42, 0, 0, true, true, 0, "Syncing: Photos/2019 ", "42 items"},
      {"vacuum", "", 0, 0, {0, 0, 0}, "", 0, 12, 345, true, true, 0, "Vacuuming local database", "345 changes"},
      {"nothing", "", 0, 0, {0, 0, 0}, "", 0, 0, 0, false, false, 0, "", ""},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    guiutil_progress_msgs_t m;
    // Clears the fields the row doesn't set, so stack leftovers can't select a part of the line.
    memset(&m, 0, sizeof m);
    snprintf(m.scanmsg, sizeof m.scanmsg, "%s", c.scan);
    m.sendcount = c.sendcount;
    m.sendpct = c.sendpct;
    // The size is that of the record's field, so the row's recv array must be at least as large.
    memcpy(m.recvcounts, c.recv, sizeof m.recvcounts);
    snprintf(m.reconmsg, sizeof m.reconmsg, "%s", c.recon);
    m.reconitems = c.reconitems;
    m.vacuumsecs = c.vacuumsecs;
    m.vacuumchanges = c.vacuumchanges;
    activity_line_t line = activity_general_line(m);
    EXPECT_EQ(c.shown, line.shown);
    // The texts and gauge in a hidden row are only fillers and are not compared.
    if (!c.shown) continue;
    EXPECT_EQ(c.pulse, line.pulse);
    // A pulsing line has no position to check, so the 0 in those rows is no expectation.
    if (!c.pulse) {
      EXPECT_EQ(c.gauge, line.gauge);
    }
    EXPECT_EQ(c.text, utf8(line.text));
    EXPECT_EQ(c.text2, utf8(line.text2));
  }
}

// The size text keeps one decimal: 1536 / 1024 gives 1.5 KB. Zero and negative sizes read "Not
// available". A path ending in a slash has an empty last part, which leaves two spaces after
// "Reading". An empty path hides the line even with a percent and size set.
TEST(ActivityTexts, DigestLine) {
  struct {
    const char *file;
    int pct;
    int64_t size;
    bool shown;
    const char *text, *text2;
    int gauge;
  } cases[] = {
      {"/a/b/movie.mpg", 0, 0, true, "Reading movie.mpg ", "Not available", 1},
      {"/a/b/movie.mpg", 100, 10952166604LL, true, "Reading movie.mpg ", "10.2 GB", 99},
      {"movie.mpg", 50, 1536, true, "Reading movie.mpg ", "1.5 KB", 50},
      {"dir/", 50, -5, true, "Reading  ", "Not available", 50},
      {"", 50, 1536, false, "", "", 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.file);
    guiutil_progress_msgs_t m;
    memset(&m, 0, sizeof m);
    snprintf(m.digestfile, sizeof m.digestfile, "%s", c.file);
    m.digestpct = c.pct;
    m.digestsize = c.size;
    activity_line_t line = activity_digest_line(m);
    EXPECT_EQ(c.shown, line.shown);
    if (!c.shown) continue;
    EXPECT_EQ(c.text, utf8(line.text));
    EXPECT_EQ(c.text2, utf8(line.text2));
    EXPECT_EQ(c.gauge, line.gauge);
  }
}

// The code is the number at the start of the prefix, so "31:77" gives 31. Without a "#" the whole
// entry is the path and the code is 0; an empty path shows the folder's display name.
TEST(ActivityTexts, DelayedEntries) {
  struct {
    const char *entry;
    int code;
    const char *shown;
  } cases[] = {
      {"10#a/b", 10, "a/b"},
      {"20#c", 20, "c"},
      {"30#", 30, "<Zelvo Folder>"},
      {"docs/x", 0, "docs/x"},
      {"31:77#d", 31, "d"},
      {"50#big/dir#2", 50, "big/dir#2"},  // only the first "#" separates
      {"#x", 0, "x"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.entry);
    // Starts at -1 so that an expected 0 must come from the call.
    int code = -1;
    wxString shown;
    activity_parse_delayed(c.entry, &code, &shown);
    EXPECT_EQ(c.code, code);
    EXPECT_EQ(c.shown, utf8(shown));
  }
}

// Engine texts are UTF-8 whatever the process locale: the "C" locale's
// conversion would make this name an empty text.
TEST(ActivityTexts, NonAsciiPathsUnderTheCLocale) {
  // A null locale only queries. The name is copied because the next setlocale call may overwrite
  // the returned string.
  std::string saved = setlocale(LC_ALL, nullptr);
  setlocale(LC_ALL, "C");
  int code = 0;
  wxString shown;
  // The literal is split because a hex escape takes in every hex digit after it: unsplit, the "c"
  // and "d" would join the escapes before them.
  activity_parse_delayed("20#\xc3\x9cn\xc3\xaf" "c\xc3\xb6" "d\xc3\xa9/\xc3\x9f.txt", &code, &shown);
  EXPECT_EQ(20, code);
  EXPECT_EQ(wxString(L"\u00dcn\u00efc\u00f6d\u00e9/\u00df.txt"), shown);
  guiutil_progress_msgs_t m;
  memset(&m, 0, sizeof m);
  snprintf(m.scanmsg, sizeof m.scanmsg, "%s", "\xc3\x9c");
  EXPECT_EQ(wxString(L"Scanning: \u00dc "), activity_general_line(m).text);
  // The locale belongs to the whole process, so later tests would inherit "C". The EXPECT checks
  // above don't return on failure, so this line is still reached.
  setlocale(LC_ALL, saved.c_str());
}
