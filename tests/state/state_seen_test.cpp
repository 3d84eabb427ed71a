// The rule that tells whether the device that replaced or deleted a version
// had taken it in, and whether a local file may go without a copy.
#include "state/state_seen.h"

#include <gtest/gtest.h>

namespace {

// Runs three decision functions over tables of cases, with no store behind them. The first judges
// from device ids and times whether a replacer had seen the held version, the second whether a
// local file may be dropped, and the third which mark a row takes over after a rename in case
// only. The STATE_DIRTY marks link the last two: a seen-replaced mark allows a drop that an
// overtaken mark forbids. Times are in microseconds, and HELD is the moment the held version
// landed.
const int64_t OWN = 7, AUTHOR = 8, OTHER = 9, HELD = 1800000000000000, SEC = 1000000;

TEST(StateSeen, ByReplacer) {
  // The cases landing at 10 * SEC rely on TAKE_IN being at most 10 seconds and TRAVEL being more;
  // changing either constant past that bound changes their expected results.
  const int64_t TRAVEL = STATE_SEEN_PUT_TRAVEL, TAKE_IN = STATE_SEEN_TAKE_IN;
  struct {
    const char *what;
    int64_t by, landed, written;  // times after the held version landed (us)
    int deletion, seen;
  } cases[] = {
      {"its own device again", AUTHOR, SEC / 10, -SEC, 0, 1},
      {"this device", OWN, SEC / 10, -SEC, 0, 1},
      {"written before it landed", OTHER, 10 * SEC, -5 * SEC, 0, 0},
      {"written too soon to have taken it in", OTHER, 10 * SEC, TAKE_IN - 1, 0, 0},
      {"written once it could be taken in", OTHER, 10 * SEC, TAKE_IN, 0, 1},
      {"written and landed after the take-in time", OTHER, TAKE_IN, TAKE_IN, 0, 1},
      // Nothing certain: the put may have travelled since before the landing.
      {"a kept date from long ago", OTHER, 10 * SEC, -86400 * SEC, 0, 0},
      {"a kept date, landing within a put's travel", OTHER, TRAVEL - 1, -86400 * SEC, 0, 0},
      {"an edit made offline an hour before", OTHER, 3 * SEC, -3600 * SEC, 0, 0},
      {"a clock a minute ahead", OTHER, 3 * SEC, 63 * SEC, 0, 0},
      {"written after its own landing", OTHER, 10 * SEC, 10 * SEC + 1, 0, 0},
      // Certain: it landed later than any put of a look before the landing.
      {"a kept date, landing after a put's travel", OTHER, TRAVEL, -86400 * SEC, 0, 1},
      {"a clock ahead, landing after a put's travel", OTHER, TRAVEL, TRAVEL + 60 * SEC, 0, 1},
      {"a deletion too soon", OTHER, TAKE_IN - 1, 0, 1, 0},
      {"a deletion later", OTHER, TAKE_IN, 0, 1, 1},
      {"a deletion of a file written long ago", OTHER, TAKE_IN, -86400 * SEC, 1, 1},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Offsets become absolute times here. For a deletion only the landing counts: at TAKE_IN it is
    // seen even with a written time a day earlier, and at TAKE_IN - 1 it is not.
    EXPECT_EQ(c.seen, state_seen_by_replacer(OWN, AUTHOR, HELD, c.by, HELD + c.landed, HELD + c.written, c.deletion));
  }
  // Without a landing time nothing tells: not seen.
  EXPECT_EQ(0, state_seen_by_replacer(OWN, AUTHOR, 0, OTHER, HELD, HELD, 0));
  // Here the replacer's own landing time is the missing one, and a deletion gets no exception.
  EXPECT_EQ(0, state_seen_by_replacer(OWN, AUTHOR, HELD, OTHER, 0, 0, 1));
}

TEST(StateSeen, LocalDroppable) {
  struct {
    const char *what;
    int32_t filetype;
    // A digest of 0 means not known, so two zeros are no match. Disk and row must agree on a known
    // digest first; after that a plain change (dirty 1) is droppable only if the service holds the
    // same digest, and an overtaken file not even then.
    int64_t dirty, rowdigest, disk, atservice;
    int droppable;
  } cases[] = {
      {"in step, unchanged", SI_FILETYPE_FILE, 0, 77, 77, 0, 1},
      {"in step, changed on disk since", SI_FILETYPE_FILE, 0, 77, 78, 77, 0},
      {"the replaced version, seen", SI_FILETYPE_FILE, STATE_DIRTY_SEEN_REPLACED, 77, 77, 99, 1},
      {"the replaced version, unseen", SI_FILETYPE_FILE, STATE_DIRTY_OVERTAKEN, 77, 77, 77, 0},
      {"changed here", SI_FILETYPE_FILE, 1, 77, 77, 99, 0},
      {"changed here, the service knowing nothing there", SI_FILETYPE_FILE, 1, 77, 77, 0, 0},
      {"marked, holding what the service holds there", SI_FILETYPE_FILE, 1, 77, 77, 77, 1},
      {"digest not known on disk", SI_FILETYPE_FILE, 0, 77, 0, 77, 0},
      {"digest not known in the row", SI_FILETYPE_FILE, 0, 0, 0, 0, 0},
      {"a folder", SI_FILETYPE_DIR, 0, 0, 0, 0, 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh record for each case keeps flags and values from carrying over.
    state_info_t li{};
    SI_SET(&li, id, static_cast<int64_t>(5));
    SI_SET(&li, filetype, c.filetype);
    SI_SET(&li, dirty, c.dirty);
    SI_SET(&li, shortdigest, c.rowdigest);
    EXPECT_EQ(c.droppable, state_seen_local_droppable(&li, c.disk, c.atservice));
  }
  EXPECT_EQ(0, state_seen_local_droppable(nullptr, 77, 77));
  // A record that stands for no present file is not droppable, even though the disk and service
  // digests passed in agree.
  state_info_t placeholder{};
  SI_SET(&placeholder, id, static_cast<int64_t>(-1));
  SI_SET(&placeholder, filetype, static_cast<int32_t>(SI_FILETYPE_NOTPRESENT));
  EXPECT_EQ(0, state_seen_local_droppable(&placeholder, 77, 77));
}

// What a file or folder renamed here in case only takes from its old
// spelling's row, which holds what it holds.
TEST(StateSeen, RespelledMark) {
  const int32_t F = SI_FILETYPE_FILE, D = SI_FILETYPE_DIR;
  const int64_t S = STATE_DIRTY_SEEN_REPLACED, O = STATE_DIRTY_OVERTAKEN;
  struct {
    const char *what;
    int32_t kind;
    // held is the dirty value of the old spelling's row and now that of the new one; a mark of 0
    // means that nothing is taken over.
    int64_t held;
    int waits;
    int64_t now, mark;
  } cases[] = {
      {"in step, a change it had seen waiting", F, 0, 1, 1, S},
      {"in step, nothing waiting", F, 0, 0, 1, 0},
      {"a version placed here, replaced having been seen", F, S, 1, 1, S},
      {"overtaken", F, O, 1, 1, O},
      {"overtaken, over a verdict of the new spelling's own", F, O, 1, S, O},
      {"changed here before the rename", F, 1, 1, 1, 0},
      {"the new spelling judged already", F, 0, 1, O, 0},
      {"the new spelling in step with an item of its own", F, O, 1, 0, 0},
      {"a folder kept from a deletion", D, O, 0, 1, O},
      {"a folder in step", D, 0, 1, 1, 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    // With held 0 and now 1, a file takes S if a change waits and 0 if none does, while a folder
    // gets 0 even with one waiting. An overtaken old row passes O on over a now of 1 or S, but not
    // over 0.
    EXPECT_EQ(c.mark, state_seen_respelled_mark(c.kind, c.held, c.waits, c.now));
  }
}

}  // namespace
