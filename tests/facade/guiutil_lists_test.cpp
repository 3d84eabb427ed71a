// Path lists and the recent-changes ring of a progress block written in
// memory; the sync folder comes from an options record of the test's own.
#include <gtest/gtest.h>

#include <apr_tables.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/crc64.h"
#include "facade/guiutil.h"
#include "tasks/tasks.h"
#include "testlog.h"
#include "testutil.h"

namespace {

// Replaces the shared progress block and the default options by objects of the test's own, so each
// test can write lists straight into memory and call the facade on them. Both global pointers are
// put back in TearDown, before the members that own the objects are destroyed.
class GuiutilLists : public PoolTest {
 protected:
  // Value-initialised, so a test starts with empty lists and an empty ring.
  std::unique_ptr<tasks_status_t> block{new tasks_status_t()};
  std::unique_ptr<global_options_t> opts{new global_options_t()};
  tasks_status_t *st = block.get();
  tasks_status_t *saved = nullptr;
  global_options_t *saveddefaults = nullptr;
  void SetUp() override {
    PoolTest::SetUp();
    saved = SHM_STATUS;
    SHM_STATUS = st;
    saveddefaults = G->defaults;
    strcpy(opts->sharedfolder, "/home/me/Zelvo");
    G->defaults = opts.get();
  }
  void TearDown() override {
    SHM_STATUS = saved;
    G->defaults = saveddefaults;
    PoolTest::TearDown();
  }
  // Copies the path without a length check, so it must fit the slot. The write index is not moved;
  // a test sets recentnext itself.
  void recent(int slot, const char *path, int64_t time = 5) {
    strcpy(st->recent[slot].path, path);
    st->recent[slot].time = time;
  }
  // Splits a run of NUL-terminated strings that ends at an empty one: "a", NUL, "b", NUL, NUL
  // gives a and b. Text without that second NUL at the end would be read past.
  static std::vector<std::string> entries(const char *text) {
    std::vector<std::string> out;
    for (const char *e = text; *e; e += strlen(e) + 1) out.push_back(e);
    return out;
  }
  std::vector<std::string> recent_changes() {
    char *text = nullptr;
    EXPECT_EQ(0, guiutil_recent_changes(&text));
    std::vector<std::string> out = entries(text);
    // The text belongs to the caller and is released with free, after the entries have been copied
    // out.
    free(text);
    return out;
  }
  apr_array_header_t *dirs(std::initializer_list<const char *> list) {
    apr_array_header_t *a = apr_array_make(mp, 4, sizeof(const char *));
    // Only the pointers are stored, so the strings must live until the call that uses the array is
    // over.
    for (const char *d : list) APR_ARRAY_PUSH(a, const char *) = d;
    return a;
  }
  // The length is bounded by the field size, because one test fills the field without a NUL.
  std::string overfull() const { return std::string(st->overfulldirs, strnlen(st->overfulldirs, TASKS_LIST_SIZE)); }
};

TEST_F(GuiutilLists, RecentChangesNewestFirstOnceEachCaseBlind) {
  char *text = nullptr;
  ASSERT_EQ(0, guiutil_recent_changes(&text));
  EXPECT_EQ(0, memcmp(text, "\0\0", 2)) << "an empty ring: two NULs";
  free(text);
  recent(0, "a/Report.pdf");
  recent(1, "b.txt");
  recent(2, "A/report.PDF");
  recent(3, "at the write index");
  recent(4, "older", 1);
  // Slot 3, where the index points, is not reported. Slot 0 is the path of slot 2 in other letter
  // case, so only the newer spelling from slot 2 appears, and slot 4 comes last.
  st->recentnext = 3;
  EXPECT_EQ((std::vector<std::string>{"/home/me/Zelvo/A/report.PDF", "/home/me/Zelvo/b.txt", "/home/me/Zelvo/older"}),
            recent_changes());
  // An index out of range is read modulo 11; an entry without its NUL is no path.
  st->recentnext = 3 + 11 * 8;
  memset(st->recent[1].path, 'x', sizeof st->recent[1].path);
  EXPECT_EQ((std::vector<std::string>{"/home/me/Zelvo/A/report.PDF", "/home/me/Zelvo/older"}), recent_changes());
  // In C++ -8 % 11 is -8, so a negative index needs 11 added to reach slot 3; used as it is, it
  // would point before the ring.
  st->recentnext = -8;  // 3 as well
  EXPECT_EQ(2u, recent_changes().size());
}

TEST_F(GuiutilLists, StalledPathsInOrderWithAChecksum) {
  std::vector<char> buf(8192);
  int sum = -1;
  LogMark mark;
  EXPECT_EQ(1, guiutil_fetch_stalled_paths(buf.data(), 8191, &sum));
  EXPECT_TRUE(mark.has("buf needs to be greater than 8192 bytes (got 8191)"));
  ASSERT_EQ(0, guiutil_fetch_stalled_paths(buf.data(), 8192, &sum));
  EXPECT_EQ(0, sum) << "empty lists";
  EXPECT_EQ(std::vector<char>(8192, 0), buf);
  strcpy(st->overfulldirs, "50#big\n");
  strcpy(st->upstalled, "30#u.bin\n");
  strcpy(st->downstalled, "31:345#dir/f\n");
  strcpy(st->delayed, "20#x\n");
  ASSERT_EQ(0, guiutil_fetch_stalled_paths(buf.data(), 8192, &sum));
  // The lists follow one another in a fixed order: over-full, upload, download, delayed. Each line
  // end has become a NUL, so the buffer reads as a run of strings.
  EXPECT_EQ((std::vector<std::string>{"50#big", "30#u.bin", "31:345#dir/f", "20#x"}), entries(buf.data()));
  // The sum covers all 8192 bytes and not just the text, so the unused rest must be the same on
  // each call for equal lists to give equal sums. It keeps the low 32 bits of the CRC with bit 28
  // cleared.
  uint64_t crc = crc64_orig(0, reinterpret_cast<unsigned char *>(buf.data()), 8192);
  EXPECT_EQ(static_cast<int>(static_cast<uint32_t>(crc) & 0xefffffffu), sum);
  EXPECT_EQ(0, sum & 0x10000000);
  int again = -1;
  ASSERT_EQ(0, guiutil_fetch_stalled_paths(buf.data(), 8192, &again));
  EXPECT_EQ(sum, again);
  // Turns "20#x" into "21#x": one changed character must be enough for a caller to notice a new
  // list.
  st->delayed[1] = '1';
  ASSERT_EQ(0, guiutil_fetch_stalled_paths(buf.data(), 8192, &again));
  EXPECT_NE(sum, again);
}

TEST_F(GuiutilLists, FirstDelayedEntryIsReportedOnce) {
  char path[2048];
  int code = 0;
  EXPECT_EQ(1, guiutil_summarize_delayedlist(path, &code)) << "no lines";
  // Without its line end the entry counts as unfinished and is not reported.
  strcpy(st->delayed, "20#half line");
  EXPECT_EQ(1, guiutil_summarize_delayedlist(path, &code)) << "no complete line";
  // A line is a code, optionally a colon and a history id, then # and the path: here code 12, id
  // 345 and dir/file.
  strcpy(st->delayed, "12:345#dir/file\n20#x\n");
  ASSERT_EQ(0, guiutil_summarize_delayedlist(path, &code));
  EXPECT_STREQ("dir/file", path);
  EXPECT_EQ(12, code);
  // Cleared before each repeat, so that the 0 found afterwards does not hide a 12 left from the
  // call before.
  code = 0;
  ASSERT_EQ(0, guiutil_summarize_delayedlist(path, &code));
  EXPECT_EQ(0, code) << "reported before";
  // A new history id with the same code and path: the key still matches.
  strcpy(st->delayed, "12:346#dir/file\n");
  code = 0;
  ASSERT_EQ(0, guiutil_summarize_delayedlist(path, &code));
  EXPECT_EQ(0, code);
  // The stored id moves on to the new one even though nothing is reported.
  EXPECT_STREQ("346", st->lastnotifiedhistid);
  // Over-full lines come first.
  strcpy(st->overfulldirs, "50#big\n");
  code = 0;
  ASSERT_EQ(0, guiutil_summarize_delayedlist(path, &code));
  EXPECT_STREQ("big", path);
  EXPECT_EQ(50, code);
}

TEST_F(GuiutilLists, OverfullListWithinItsField) {
  LogMark mark;
  // Mode 0 replaces the list and mode 1 appends to it; any other value used here is refused with a
  // log line.
  EXPECT_EQ(1, guiutil_note_overfull_dirs(dirs({"x"}), 2, mp));
  EXPECT_TRUE(mark.has("Bad addmode 2 passed to guiutil_note_overfull_dirs"));
  // Only the first path lies in the sync folder and is shortened. The second has the folder's name
  // in the middle, and the third merely begins with the same letters, so both keep their full
  // path.
  ASSERT_EQ(0, guiutil_note_overfull_dirs(dirs({"/home/me/Zelvo/big", "/elsewhere/home/me/Zelvo/x", "/home/me/Zelvox/y"}), 0, mp));
  EXPECT_EQ("50#big\n50#/elsewhere/home/me/Zelvo/x\n50#/home/me/Zelvox/y\n", overfull());
  ASSERT_EQ(0, guiutil_note_overfull_dirs(dirs({"/home/me/Zelvo/big"}), 1, mp));
  std::string list = overfull();
  EXPECT_EQ(3, std::count(list.begin(), list.end(), '\n')) << "a line already there";
  // A directory named twice in one call gets one line.
  ASSERT_EQ(0, guiutil_note_overfull_dirs(dirs({"a", "b", "a"}), 0, mp));
  EXPECT_EQ("50#a\n50#b\n", overfull()) << "replace empties the list first";
  ASSERT_EQ(0, guiutil_note_overfull_dirs(dirs({"c"}), 1, mp));
  // A directory that is not listed, like zz, is passed over and the call still succeeds.
  ASSERT_EQ(0, guiutil_remove_underfull_dirs(dirs({"b", "zz"}), mp));
  EXPECT_EQ("50#a\n50#c\n", overfull());
  // Removal has to match whole lines: the end of "50#xa" also reads like an "a" entry but must
  // stay.
  strcpy(st->overfulldirs, "50#a\n50#xa\n50#a\n");
  ASSERT_EQ(0, guiutil_remove_underfull_dirs(dirs({"a"}), mp));
  EXPECT_EQ("50#xa\n50#a\n", overfull()) << "the first occurrence only";
  strcpy(st->overfulldirs, "50#a\n50#c\n");
  // A line that ends exactly at byte 2048 leaves no room for the NUL.
  std::string first = "50#a\n50#c\n";
  // The 4 stands for "50#" and the line end, and the 1 for the NUL. With 10 bytes already listed,
  // fits has 2033 letters: 10 + 2033 + 4 = 2047, plus the NUL 2048. One letter more leaves the NUL
  // no room.
  std::string fits(2048 - 1 - first.size() - 4, 'p'), toolong(fits.size() + 1, 'q');
  // A line that does not fit is logged and left out, but the call still returns 0, so the list has
  // to be compared to see that nothing was added.
  ASSERT_EQ(0, guiutil_note_overfull_dirs(dirs({toolong.c_str()}), 1, mp));
  EXPECT_TRUE(mark.has("Cannot append directories to the overfull list (buffer would overflow)!"));
  EXPECT_EQ(first, overfull());
  ASSERT_EQ(0, guiutil_note_overfull_dirs(dirs({fits.c_str()}), 1, mp));
  EXPECT_EQ(2047u, overfull().size());
  EXPECT_EQ('\0', st->overfulldirs[2047]);
}

TEST_F(GuiutilLists, DelayCount) {
  EXPECT_EQ(0, guiutil_delay_list());
  strcpy(st->delayed, "20#x\n31:345#dir/f\n");
  EXPECT_EQ(2, guiutil_delay_list());
  // The shorter text ends at a new NUL, while the rest of the old second line, with its line end,
  // still lies behind it. The count is 1 only if it stops at the NUL.
  strcpy(st->delayed, "20#x\n");
  EXPECT_EQ(1, guiutil_delay_list());
}

// Lists and the ring filled with 0xff and no NUL anywhere, and an index of
// 99: every reader stays within each field (AddressSanitizer sees the rest).
TEST_F(GuiutilLists, UnterminatedListsAreReadWithinTheirFields) {
  memset(st, 0xff, sizeof *st);
  // 99 modulo 11 is 0, so even this index leads to a slot inside the ring.
  st->recentnext = 99;
  char *text = nullptr;
  ASSERT_EQ(0, guiutil_recent_changes(&text));
  EXPECT_EQ(0, memcmp(text, "\0\0", 2));
  free(text);
  std::vector<char> buf(8192);
  int sum = 0;
  ASSERT_EQ(0, guiutil_fetch_stalled_paths(buf.data(), 8192, &sum));
  // 2048 + 6138 = 8186 bytes of text, which leaves 6 of the 8192 for NULs. This is the most that
  // the four lists can fill.
  EXPECT_EQ(2048u + 3 * 2046u, strlen(buf.data()));
  char path[2048];
  int code = 0;
  // The field holds no line end either, so there is no complete line to report.
  EXPECT_EQ(1, guiutil_summarize_delayedlist(path, &code));
  EXPECT_GT(guiutil_delay_list(), 0);
  ASSERT_EQ(0, guiutil_note_overfull_dirs(dirs({"x"}), 1, mp));
  ASSERT_EQ(0, guiutil_remove_underfull_dirs(dirs({"x"}), mp));
}

}  // namespace
