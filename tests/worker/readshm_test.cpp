// The status monitor's screen, JSON object and title line, made from a
// progress block in memory at a fixed round time.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "readshm.h"
#include "testutil.h"

namespace {

// The fraction of 123456 microseconds shows which unit each output uses: the screen prints the
// full 1765700000123456, while the JSON object gives milliseconds, 1765700000123.
const int64_t NOW = 1765700000123456LL;  // the round's time
const int64_t SEC = 1000000;

// Each test changes the round r or the block st behind it, then renders with screen() or
// readshm_json(). Ages are measured against r.now, so a test sets a slot's age by subtracting from
// NOW, and no result depends on the real clock.
class ReadshmTest : public ::testing::Test {
 protected:
  // Value-initialised, so a test starts with empty slots and zero stamps and sets just the fields
  // it is about. r.status borrows this pointer.
  std::unique_ptr<tasks_status_t> st{new tasks_status_t()};
  readshm_round_t r;
  apr_pool_t *mp = nullptr;

  void SetUp() override {
    apr_pool_create(&mp, nullptr);
    // r has no initialiser of its own; without this its message texts, counts and stalled list
    // would be indeterminate.
    memset(&r, 0, sizeof r);
    r.now = NOW;
    r.username = "ada@example.test";
    // The screen shows 4242, but the JSON object carries the whole value, 4294971538.
    r.userid = 0x100000000LL + 4242;  // only the low 32 bits are shown
    r.syncfolder = "/home/ada/Zelvo";
    r.status = st.get();
    r.running = 1;
  }
  void TearDown() override { apr_pool_destroy(mp); }

  std::string screen() { return readshm_console_text(&r, mp); }
  // The default figures render as "   7s    2k/s  50%": 2000 bytes a second are 2k/s and a
  // fraction of 0.5 is 50%.
  static void slot(tasks_prog_t &p, const char *name, int64_t stamp, int64_t secs = 7, double rate = 2000,
                   double fraction = 0.5) {
    // strncpy fills the rest with zeros, so a slot used twice keeps nothing of its former name.
    // The last byte is left alone and stays zero from the block's initialisation, which ends a
    // name that fills the field.
    strncpy(p.name, name, sizeof p.name - 1);
    p.stamp = stamp;
    p.secondsleft = secs;
    p.rate = rate;
    p.fraction = fraction;
  }
  // A slot's line: the name padded to 30 columns, then tail.
  static std::string line(int index, const std::string &name, const std::string &tail) {
    // Two spaces, '#', two digits and a space are 6 characters, so 8 bytes hold any index up to 99
    // with its terminator.
    char head[8];
    snprintf(head, sizeof head, "  #%2d ", index);
    // The name must not exceed 30 characters: the subtraction is unsigned and would wrap to a huge
    // padding length.
    return head + name + std::string(30 - name.size(), ' ') + tail + "\n";
  }
  // The lines of a section, up to the next "== " title.
  static std::string section(const std::string &text, const std::string &title) {
    size_t at = text.find(title + "\n");
    if (at == std::string::npos) return "<none>";
    at += title.size() + 1;
    // The search starts on the title's own newline, so a title that follows at once is found at at
    // - 1 and the length becomes 0, an empty section. The + 1 keeps the newline of the last line;
    // the last section runs to the end of the text.
    size_t end = text.find("\n==", at - 1);
    return text.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at);
  }
};

TEST(ReadshmInsync, NamesTheFourActivityBits) {
  // The names come out in a fixed order, local before remote and dirty before scan or fetch. Other
  // bits add no name, but they still prevent "yes": with none of the four named bits set the text
  // is a bare "NO".
  const struct {
    int bits;
    const char *text;
  } cases[] = {
      {0, "yes"},
      {ACTIVITY_LOCALDIRTY | ACTIVITY_SCANLOCAL, "NO: localdirty, scanlocal"},
      {ACTIVITY_REMOTEDIRTY | ACTIVITY_FETCHREMOTE, "NO: remotedirty, fetchremote"},
      {0xf | ACTIVITY_OVERFULL, "NO: localdirty, remotedirty, scanlocal, fetchremote"},
      {ACTIVITY_VAULTFILES | ACTIVITY_DIRTYWORK, "NO"},
  };
  for (const auto &c : cases) {
    char buf[READSHM_INSYNC_LEN];
    readshm_insync_text(c.bits, buf);
    EXPECT_STREQ(c.text, buf) << c.bits;
  }
}

// Without a worker the block holds what the last one left: nothing claims
// the folder is in sync.
TEST_F(ReadshmTest, NoWorkerIsNeverInSync) {
  // Only running == 0 overrides the activity bits. With 2 the worker's state is "unknown", yet the
  // in-sync text still follows the activity.
  const struct {
    int running, activity;
    const char *worker, *insync;
  } cases[] = {
      {1, 0, "running", "yes"},
      {0, 0, "not running", "unknown: the sync worker is not running"},
      {0, ACTIVITY_LOCALDIRTY, "not running", "unknown: the sync worker is not running"},
      {2, 0, "unknown", "yes"},
      {2, ACTIVITY_REMOTEDIRTY, "unknown", "NO: remotedirty"},
  };
  for (const auto &c : cases) {
    r.running = c.running;
    r.activity = c.activity;
    std::string text = screen();
    // Both lines are matched as one string with their newlines, so extra text after "yes" or lines
    // in another order would fail.
    EXPECT_NE(std::string::npos, text.find(std::string("  sync worker:       ") + c.worker + "\n  in sync:           " +
                                           c.insync + "\n"))
        << c.running << " " << text;
    // The object belongs to the caller, so each pass of the loop deletes it.
    cJSON *o = readshm_json(&r);
    ASSERT_NE(nullptr, o);
    EXPECT_STREQ(c.worker, cJSON_GetObjectItem(o, "syncworker")->valuestring);
    EXPECT_STREQ(c.insync, cJSON_GetObjectItem(o, "insync")->valuestring);
    EXPECT_EQ(c.running, cJSON_GetObjectItem(o, "running")->valueint);
    cJSON_Delete(o);
  }
}

TEST_F(ReadshmTest, HeaderBlockKeepsItsSpacing) {
  st->cpupercent = 12.5;
  st->localdirty = 3;
  st->remotedirty = -1;
  st->upqueuesize_s = 1, st->upqueuesize_m = 2, st->upqueuesize_l = 3;
  st->downqueuesize_s = 4, st->downqueuesize_m = 5, st->downqueuesize_l = 6;
  st->netalarm = 7, st->upalarm = 8, st->downalarm = 9;
  strcpy(st->autoproxyurl, "http://proxy.example:3128/");
  r.lasthistid = 99;
  // Sizes are shown in units of 10^6 bytes, so 2500000 reads 2.500. The change count is shown in
  // thousands: 4500 gives 4K, not 5K.
  r.dbsize = 2500000, r.walsize = 1000000, r.peakwalsize = 1500000, r.changecount = 4500;
  r.activity = ACTIVITY_REMOTEDIRTY;
  r.est.localdirty = 3, r.est.remotedirty = -1;
  // The screen shows the block's byte counts; the estimate's figures carry
  // its padding (x 1.05).
  st->uptotals.bytesrem = 3000000, st->uptotals.bytespeak = 5000000;
  // Small totals switch the line's label and unit: 1000/2000 appears as "bytes to download", while
  // the 3000000/5000000 above appears as "mbytes to upload: 3.0/5.0".
  st->downtotals.bytesrem = 1000, st->downtotals.bytespeak = 2000;
  // These are the block's totals times 1.05. If the screen took them by mistake it would show 3.1
  // or 3.2 for the megabytes left, not 3.0.
  r.est.ufilerem = 4, r.est.ufilespeak = 10, r.est.ubytesrem = 3150000, r.est.ubytespeak = 5250000;
  r.est.ukbps = 20, r.est.ueta = 157;
  r.est.dfilerem = 1, r.est.dfilespeak = 2, r.est.dbytesrem = 1050, r.est.dbytespeak = 2100;
  r.est.dkbps = 1, r.est.deta = 2;
  strcpy(r.msgs.scanmsg, "docs/a");
  r.msgs.sendpct = 50, r.msgs.sendcount = 8;
  // The screen does not follow the array order: index 2 is printed as dirtyin and comes before
  // index 1, dirtyout.
  r.msgs.recvcounts[0] = 11, r.msgs.recvcounts[1] = 12, r.msgs.recvcounts[2] = 13;
  // The space after "4/10" is part of the format; "(disabled)" follows it when uploads are off.
  // Empty messages print as "-". Phase sections with a zero stamp are left out entirely, while the
  // four last titles stay even with nothing below them.
  const std::string want =
      "== ada@example.test (4242) /home/ada/Zelvo\n"
      "  time:              1765700000123456\n"
      "  cpu:               12.50%\n"
      "  last hist id:      99\n"
      "  db size (MB):      2.500 (wal 1.000, peak 1.500, vacuum 4K)\n"
      "\n"
      "  sync worker:       running\n"
      "  in sync:           NO: remotedirty\n"
      "  local dirty:       3\n"
      "  remote dirty:      -1\n"
      "\n"
      "  files to upload:   4/10 \n"
      "  mbytes to upload:  3.0/5.0 (20k/s, 157s remain)\n"
      "  upload queues:     1,2,3\n"
      "\n"
      "  files to download: 1/2\n"
      "  bytes to download: 1000/2000 (1k/s, 2s remain)\n"
      "  download queues:   4,5,6\n"
      "\n"
      "  auto-proxy: http://proxy.example:3128/\n"
      "  network:    alarm t=7 u=8 d=9\n"
      "  scan:       docs/a\n"
      "  digest:     0% of -\n"
      "  send:       50% of 8\n"
      "  recv:       items 11, dirtyin 13, dirtyout 12\n"
      "  sync:       -\n"
      "\n"
      "\n"
      "== UPLOAD ==\n"
      "== DOWNLOAD ==\n"
      "== COPY TO VAULT ==\n"
      "== DELAYED ==\n";
  EXPECT_EQ(want, screen());

  // Without a block: zeros, nothing of the sections but their titles.
  r.status = nullptr;
  // Only the block is gone; the round's own figures and messages are still set, so the checks look
  // just at what came from the block.
  std::string bare = screen();
  EXPECT_NE(std::string::npos, bare.find("  network:    alarm t=0 u=0 d=0\n"));
  EXPECT_NE(std::string::npos, bare.find("\n\n\n== UPLOAD ==\n== DOWNLOAD ==\n== COPY TO VAULT ==\n== DELAYED ==\n"));
}

// The rate and remaining time of a byte line: the time only where the
// estimate has one that fits the bytes left.
TEST(ReadshmRate, TimeShownOnlyWhenTheEstimateHasOne) {
  // The function formats the given eta and uses the bytes left to judge whether a 0 is believable.
  // In the first row 293000000 bytes at 2000k/s take 146.5 s, shown as 146. With no bytes left the
  // text is empty whatever the rate.
  const struct {
    int kbps, eta;
    int64_t bytesrem;
    const char *text;
  } cases[] = {
      {2000, 146, 293000000, " (2000k/s, 146s remain)"},
      {0, 0, 293000000, " (no estimate)"},         // nothing measured: no made-up time
      {2000, 0, 293000000, " (2000k/s)"},          // 0 that cannot be true for 293 MB
      {2000, 0, 2500000, " (2000k/s)"},            // nor for 1.25 s of it
      {2000, 0, 1000, " (2000k/s, 0s remain)"},    // under a second: right
      {2000, -5, 1000, " (2000k/s)"},
      {0, 0, 0, ""},                               // idle
      {150, 0, 0, ""},                             // just finished: the fading mean is no rate
  };
  for (const auto &c : cases) {
    char buf[READSHM_RATE_LEN];
    readshm_rate_text(c.kbps, c.eta, c.bytesrem, buf);
    EXPECT_STREQ(c.text, buf) << c.kbps << " " << c.eta << " " << c.bytesrem;
  }
}

// A large upload reads in megabytes of 10^6 bytes, whatever the estimate
// pads its own figures with, and a stalled rate gives no remaining time.
TEST_F(ReadshmTest, LargeUploadInMegabytes) {
  st->uptotals.bytesrem = 293000000, st->uptotals.bytespeak = 300000000;
  // The padded figures would read 307.6 or more instead of 293.0, so the check shows that the
  // megabytes come from the block. The rate stays 0, hence "(no estimate)".
  r.est.ubytesrem = 293000000 * 1.05, r.est.ubytespeak = 300000000 * 1.05;
  EXPECT_NE(std::string::npos, screen().find("  mbytes to upload:  293.0/300.0 (no estimate)\n")) << screen();
}

TEST_F(ReadshmTest, UploadsDisabledEndTheFilesLine) {
  r.est.disableupload = 1;
  EXPECT_NE(std::string::npos, screen().find("  files to upload:   0/0 (disabled)\n"));
}

// Ages count in whole seconds: uploads show through 89 s, downloads and the vault copy through 8
// s. A stamp in the future counts as fresh.
TEST_F(ReadshmTest, TransferSlotsShowWhileFresh) {
  slot(st->uploads[0], "up89", NOW - 89 * SEC);
  slot(st->uploads[1], "up90", NOW - 90 * SEC);
  slot(st->uploads[2], "d/big.bin", NOW - 89 * SEC - SEC + 1);  // 89.999999 s: still 89 whole seconds
  slot(st->uploads[19], "future", NOW + 3600 * SEC);
  slot(st->downloads[0], "down8", NOW - 8 * SEC);
  slot(st->downloads[5], "down9", NOW - 9 * SEC);
  slot(st->vaultprog, "vault8", NOW - 8 * SEC, 1, 1e6, 1);
  std::string text = screen();
  // The numbers 0, 2 and 19 are array indexes, not a running count, so the stale slot 1 leaves a
  // gap.
  EXPECT_EQ(line(0, "up89", "   7s    2k/s  50%") + line(2, "d/big.bin", "   7s    2k/s  50%") +
                line(19, "future", "   7s    2k/s  50%"),
            section(text, "== UPLOAD =="));
  EXPECT_EQ(line(0, "down8", "   7s    2k/s  50%"), section(text, "== DOWNLOAD =="));
  EXPECT_EQ(line(0, "vault8", "   1s 1000k/s 100%"), section(text, "== COPY TO VAULT =="));

  slot(st->vaultprog, "vault9", NOW - 9 * SEC);
  EXPECT_EQ("", section(screen(), "== COPY TO VAULT =="));
}

TEST_F(ReadshmTest, OddSlotFiguresStayInRange) {
  // Any process of the user can write the block: NaN and huge values.
  slot(st->uploads[0], "odd", NOW, INT64_MAX, std::nan(""), 1e300);
  // Seconds and percent are capped at 2147483647, the largest 32-bit int, and a NaN rate becomes
  // 0. The capped figures overflow their columns but the line keeps its form.
  EXPECT_EQ(line(0, "odd", " 2147483647s    0k/s 2147483647%"), section(screen(), "== UPLOAD =="));
}

TEST_F(ReadshmTest, PhaseSections) {
  // A negative stamp marks the silent mode; its magnitude is the time, so the age is still 5 s.
  st->indexlocal.stamp = -(NOW - 5 * SEC);  // a silent scan
  strcpy(st->indexlocal.msg1, "scanning");
  // An age of 2.000001 s is shown as 2 s, as part seconds are dropped.
  st->indexrecon.stamp = NOW - 2 * SEC - 1;
  strcpy(st->indexrecon.msg3, "walk");
  st->indexdirty.stamp = NOW - 1 * SEC;
  strcpy(st->indexdirty.msg1, "dirty work");
  std::string text = screen();
  // The match covers the order of the sections as well: local, dirty, reconcile, then the
  // transfers. Empty messages keep their lines, and the dirty section has a single message.
  EXPECT_NE(std::string::npos, text.find("\n\n\n== INDEX LOCAL == \n"
                                         "  running: 5s silent mode\n"
                                         "  msg1: scanning \n"
                                         "  msg2:  \n"
                                         "  msg3:  \n"
                                         "\n"
                                         "== INDEX DIRTY IN/OUT == \n"
                                         "  running: 1s \n"
                                         "  msg1: dirty work \n"
                                         "\n"
                                         "== INDEX RECONCILE == \n"
                                         "  running: 2s \n"
                                         "  msg1:  \n"
                                         "  msg2:  \n"
                                         "  msg3: walk \n"
                                         "\n"
                                         "== UPLOAD ==\n"))
      << text;
  // Its stamp was left at zero, so the section is missing with its title.
  EXPECT_EQ(std::string::npos, text.find("INDEX REMOTE"));

  st->indexlocal.stamp = NOW - 5 * SEC;  // a normal scan
  EXPECT_NE(std::string::npos, screen().find("== INDEX LOCAL == \n  running: 5s \n"));
}

TEST_F(ReadshmTest, NoControlByteReachesTheTerminal) {
  slot(st->downloads[3], "evil\x1b]2;pwned\x07.txt", NOW);
  // The literal is split because "\x9b31" would read 3 and 1 as further hex digits. The bytes c2
  // 9b are the UTF-8 form of the control character U+009B and become one '?', not two.
  strcpy(st->autoproxyurl, "http://p\x7f/\xc2\x9b" "31m");
  strcpy(st->indexlocal.msg2, "tab\there");
  // Without a stamp the section would not be printed and msg2 would go unchecked.
  st->indexlocal.stamp = NOW;
  // A newline let through here would start a line of its own on the screen, so it is replaced too.
  strcpy(r.msgs.reconmsg, "line\nbreak");
  strcpy(r.msgs.digestfile, "\x1b[2Jx");
  r.username = "ev\x1bil@example.test";
  // The entries are separated by NUL bytes. The literal is split after the first one because
  // "\020" would be read as a single octal escape.
  const char lists[] = "10#a\x1b]0;t\x07\0" "20#b.txt\0";
  r.stalled = lists;
  // sizeof also counts the literal's own terminator, so the list ends in two NULs. The expected
  // section has just two lines: the empty string at the end adds none.
  r.stalledlen = sizeof lists;
  std::string text = screen();
  EXPECT_NE(std::string::npos, text.find("  # 3 evil?]2;pwned?.txt"));
  EXPECT_NE(std::string::npos, text.find("  auto-proxy: http://p?/?31m\n"));
  EXPECT_NE(std::string::npos, text.find("  msg2: tab?here \n"));
  EXPECT_NE(std::string::npos, text.find("  sync:       line?break\n"));
  EXPECT_NE(std::string::npos, text.find("  digest:     0% of ?[2Jx\n"));
  EXPECT_NE(std::string::npos, text.find("== ev?il@example.test (4242)"));
  EXPECT_EQ("  # 0 10#a?]0;t?\n  # 1 20#b.txt\n", section(text, "== DELAYED =="));
  // Unsigned char matters here: bytes from 0x80 up pass, as UTF-8 names may contain them. That is
  // why the two-byte control character needs the check of its own below.
  for (unsigned char c : text) EXPECT_TRUE(c == '\n' || (c >= 0x20 && c != 0x7f)) << int(c);
  EXPECT_EQ(std::string::npos, text.find("\xc2\x9b"));
}

TEST_F(ReadshmTest, JsonKeysInOrderAndTypes) {
  // This field has no key in the expected list, so setting it shows that it does not get into the
  // object.
  st->quotaflags = 1;
  st->cpupercent = 1.5;
  st->localdirty = 1;
  strcpy(st->autoproxyurl, "http://p:1/");
  r.est.disableupload = 1;
  r.activity = ACTIVITY_LOCALDIRTY | ACTIVITY_SCANLOCAL;
  r.running = 1;
  r.dbsize = 4096;
  r.lasthistid = 77;
  cJSON *o = readshm_json(&r);
  ASSERT_NE(nullptr, o);
  const char *order[] = {"timestamp",       "username",        "userid",          "syncfolder",    "cpupercent",
                         "lasthistid",      "dbsize",          "walsize",         "peakwalsize",   "vacuumbacklog",
                         "insync",          "running",         "syncworker",      "localdirty",    "remotedirty",
                         "ufilerem",        "ufilespeak",      "disableupload",   "ubytesrem",     "ubytespeak",
                         "ukbps",           "ueta",            "upqueuesize_s",   "upqueuesize_m", "upqueuesize_l",
                         "dfilerem",        "dfilespeak",      "dbytesrem",       "dbytespeak",    "dkbps",
                         "deta",            "downqueuesize_s", "downqueuesize_m", "downqueuesize_l",
                         "autoproxyurl"};
  std::vector<std::string> keys;
  // Walking the child list gives the keys in the order they were added, which a lookup by name
  // would not show.
  for (cJSON *c = o->child; c; c = c->next) {
    keys.push_back(c->string);
    bool text = !strcmp(c->string, "username") || !strcmp(c->string, "syncfolder") || !strcmp(c->string, "insync") ||
                !strcmp(c->string, "syncworker") || !strcmp(c->string, "autoproxyurl");
    // Both type checks are needed: five keys hold text and the others must be numbers. "insync" is
    // text, while "running" is the number beside the "syncworker" text.
    EXPECT_EQ(text, cJSON_IsString(c) != 0) << c->string;
    EXPECT_EQ(!text, cJSON_IsNumber(c) != 0) << c->string;
  }
  // Comparing whole lists makes a missing, extra or moved key fail, so a new key has to be added
  // to this list at its place.
  EXPECT_EQ(std::vector<std::string>(std::begin(order), std::end(order)), keys);
  EXPECT_EQ(1765700000123.0, cJSON_GetObjectItem(o, "timestamp")->valuedouble);
  EXPECT_STREQ("NO: localdirty, scanlocal", cJSON_GetObjectItem(o, "insync")->valuestring);
  EXPECT_STREQ("http://p:1/", cJSON_GetObjectItem(o, "autoproxyurl")->valuestring);
  // valuedouble is compared because the id exceeds a 32-bit int; a double holds whole numbers up
  // to 2^53 exactly.
  EXPECT_EQ(4294971538.0, cJSON_GetObjectItem(o, "userid")->valuedouble);
  char *text = cJSON_PrintUnformatted(o);
  EXPECT_EQ(std::string::npos, std::string(text).find('\n'));
  // Position 0 means the text must begin with this, so the match fixes the start of the line as
  // well as the number format.
  EXPECT_EQ(0u, std::string(text).find("{\"timestamp\":1765700000123,\"username\":\"ada@example.test\","));
  cJSON_free(text);
  cJSON_Delete(o);
}

TEST(ReadshmTitlebar, LineFormat) {
  tasks_status_t st;
  memset(&st, 0, sizeof st);
  // Shown as 7%: the fraction is cut off, not rounded.
  st.cpupercent = 7.9;
  st.netalarm = 1, st.upalarm = 2, st.downalarm = 3;
  const std::string longname(80, 'n');
  // The text between ESC ]2; and BEL is what a terminal takes as its title, so these bytes inside
  // a user name become '?' or they would end the title early. The name stops at '@' and is cut to
  // 63 characters. The letters L, R, S and F stand for the four named bits with '-' for an unset
  // one, and higher bits in 0xff change nothing. A null status gives zero figures.
  const struct {
    int counter;
    int activity;
    const tasks_status_t *status;
    const char *user;
    std::string line;
  } cases[] = {
      {0, 0, &st, "ada@example.test", "\x1b]2;0  sync:Y     cpu: 7% alarm:1,2,3 (ada) \x07"},
      {12, ACTIVITY_LOCALDIRTY | ACTIVITY_SCANLOCAL, &st, "bob", "\x1b]2;12  sync:L-S- cpu: 7% alarm:1,2,3 (bob) \x07"},
      {1, 0xff, nullptr, "e\x1bvil\x07@x", "\x1b]2;1  sync:LRSF cpu: 0% alarm:0,0,0 (e?vil?) \x07"},
      {2, 0, nullptr, longname.c_str(), "\x1b]2;2  sync:Y     cpu: 0% alarm:0,0,0 (" + longname.substr(0, 63) + ") \x07"},
  };
  for (const auto &c : cases) {
    char buf[256];
    readshm_titlebar_text(c.counter, c.activity, c.status, c.user, buf, sizeof buf);
    EXPECT_EQ(c.line, buf);
  }
}

TEST(ReadshmArgs, OneOutputFileAfterTheOptions) {
  // "--verbose 1024" takes the next argument as its value, so 1024 is no output file;
  // "--verbose=1024" carries its value and leaves the next argument alone. Options may also follow
  // the file. No file is valid and gives a null path, while two files return 1.
  const struct {
    std::vector<const char *> argv;
    int rc;
    const char *path;
  } cases[] = {
      {{"readshm.exe"}, 0, nullptr},
      {{"readshm.exe", "out.json"}, 0, "out.json"},
      {{"readshm.exe", "--verbose", "1024", "out.json"}, 0, "out.json"},
      {{"readshm.exe", "--verbose=1024", "out.json", "--cfgdb", "x.db"}, 0, "out.json"},
      {{"readshm.exe", "--verbose", "1024"}, 0, nullptr},
      {{"readshm.exe", "a.json", "b.json"}, 1, nullptr},
  };
  for (const auto &c : cases) {
    // Starting from a non-null value proves that a call without a file stores null itself. After a
    // failure the path is not looked at.
    const char *path = "unset";
    EXPECT_EQ(c.rc, readshm_output_arg(static_cast<int>(c.argv.size()), c.argv.data(), &path));
    if (c.rc == 0) {
      EXPECT_STREQ(c.path, path);
    }
  }
}

}  // namespace
