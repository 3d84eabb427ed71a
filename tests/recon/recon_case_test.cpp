// Case conflicts among the children of a folder pair, the strip of a sorted
// list, and the order by candelete.
#include <apr_strings.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "recon/recon_case.h"
#include "recon/recon_todo.h"
#include "recon_fixture.h"

namespace {

class CaseTest : public ReconTest {
 protected:
  // The tables fill this by position and mostly stop after candelete, leaving a live, clean file.
  // A field inserted in the middle would shift the values of the tables below, often without a
  // compile error.
  struct Item {
    const char *label;
    int64_t id, histid;
    int32_t candelete;
    int32_t active = 1;
    int32_t filetype = 1;  // as stored: the remote view shows a deleted row as 99
    int64_t dirty = 0;
  };
  apr_array_header_t *list(const std::vector<Item> &items) {
    apr_array_header_t *a = apr_array_make(mp, 4, sizeof(state_info_t *));
    for (const Item &i : items) {
      // Zeroed memory, so a field not set below reads as 0 or null instead of leftover pool bytes.
      state_info_t *r = static_cast<state_info_t *>(apr_pcalloc(mp, sizeof(state_info_t)));
      SI_SET(r, label, apr_pstrdup(mp, i.label));
      SI_SET(r, id, i.id);
      SI_SET(r, histid, i.histid);
      SI_SET(r, filetype, i.active > 0 ? i.filetype : 99);
      // Keeps the real type where filetype reads 99. The fold cases depend on it: a deleted folder
      // and a deleted file both show 99 and differ only here, as 2 and 1.
      SI_SET(r, origfiletype, i.filetype);
      SI_SET(r, candelete, i.candelete);
      SI_SET(r, active, i.active);
      SI_SET(r, dirty, i.dirty);
      APR_ARRAY_PUSH(a, state_info_t *) = r;
    }
    return a;
  }
  // The id follows the spelling because rows may share a name byte for byte, as in "p(11) P(12)
  // p(10)".
  static std::string labels(const apr_array_header_t *a) {
    std::string out;
    for (int k = 0; k < a->nelts; k++) {
      const state_info_t *i = APR_ARRAY_IDX(a, k, state_info_t *);
      out += std::string(k ? " " : "") + i->label + "(" + std::to_string(i->id) + ")";
    }
    return out;
  }
  static std::string entries(const apr_array_header_t *todo) {
    std::string out;
    for (int k = 0; k < todo->nelts; k++) {
      const state_postprocess_t &e = APR_ARRAY_IDX(todo, k, state_postprocess_t);
      out += std::string(k ? " " : "") + "(" + std::to_string(e.id) + "," + std::to_string(e.action) + ")";
    }
    return out;
  }
};

// The larger id survives among live remote rows, not the larger histid: 21 with histid 12 beats 20
// with histid 30. That survivor's spelling then picks the local row to keep, so with remote D(20)
// and d(21), local d(7) stays and D(9) goes. Only without a live remote row of the name does the
// larger local id win.
TEST_F(CaseTest, ConflictsOfAFolderPair) {
  const struct {
    const char *what;
    std::vector<Item> local, remote;
    int conflicts;
    // In expected order: remote losers come before local ones, and several local losers of one
    // name by rising id, as 4 before 7.
    const char *entries;
  } cases[] = {
      {"empty lists", {}, {}, 0, ""},
      {"one item each", {{"a", 1, 0, 0}}, {{"A", 5, 0, 0}}, 0, ""},
      {"the same label on both sides", {{"x.txt", 1, 0, 0}}, {{"x.txt", 5, 3, 0}}, 0, ""},
      {"remote: the newest item survives", {}, {{"photo.jpg", 21, 12, 0}, {"Photo.JPG", 20, 10, 0}}, 1,
       "(20,4194304)"},
      // A deleted row is the history of its name: the fold settles it.
      {"remote: a deleted row beside a live one of its name is no clash", {},
       {{"photo.jpg", 21, 12, 0, 1}, {"Photo.JPG", 20, 14, 0, -1}}, 0, ""},
      {"remote: nor an older deleted row of the same spelling", {},
       {{"f0000.txt", 68, 68, 0, -1}, {"f0000.txt", 78, 78, 0, 1}}, 0, ""},
      {"remote: nor two deleted rows", {}, {{"photo.jpg", 21, 12, 0, -1}, {"Photo.JPG", 20, 14, 0, -1}}, 0, ""},
      {"remote: two live rows clash beside a deleted one between them in history", {},
       {{"photo.jpg", 21, 13, 0, 1}, {"PHOTO.jpg", 22, 12, 0, -1}, {"Photo.JPG", 20, 11, 0, 1}}, 1, "(20,4194304)"},
      {"remote: a newer version of the older item does not", {},
       {{"photo.jpg", 21, 12, 0}, {"Photo.JPG", 20, 30, 0}}, 1, "(20,4194304)"},
      {"remote: byte for byte the same name", {}, {{"same", 33, 40, 0}, {"same", 34, 35, 0}}, 1, "(33,4194304)"},
      {"local: the largest id survives", {{"a.txt", 7, 0, 0}, {"A.txt", 9, 0, 0}, {"A.TXT", 4, 0, 0}}, {}, 2,
       "(4,1048576) (7,1048576)"},
      {"local: the row named as the remote item survives, a newer twin made here goes",
       {{"d", 7, 0, 0}, {"D", 9, 0, 0}}, {{"d", 20, 5, 0}}, 1, "(9,1048576)"},
      {"local: of two remote items the survivor's row stays", {{"d", 7, 0, 0}, {"D", 9, 0, 0}, {"x", 3, 0, 0}},
       {{"D", 20, 5, 0}, {"d", 21, 6, 0}}, 2, "(20,4194304) (9,1048576)"},
      {"local: a deleted remote row names no survivor", {{"d", 7, 0, 0}, {"D", 9, 0, 0}},
       {{"d", 20, 5, 0, -1}}, 1, "(7,1048576)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    apr_array_header_t *l = list(c.local), *r = list(c.remote);
    // Taken before the call, since the check gets the same arrays and a reordering or removal
    // inside it would otherwise go unseen.
    const std::string lbefore = labels(l), rbefore = labels(r);
    apr_array_header_t *todo = apr_array_make(mp, 4, sizeof(state_postprocess_t));
    // No case expects -1, so a call that succeeds without setting the count still fails the
    // comparison.
    int conflicts = -1;
    ASSERT_EQ(0, state_check_case_conflict(s, &conflicts, l, r, todo, mp));
    EXPECT_EQ(c.conflicts, conflicts);
    EXPECT_EQ(c.entries, entries(todo));
    EXPECT_EQ(lbefore, labels(l));  // the callers' lists stay as they were
    EXPECT_EQ(rbefore, labels(r));
  }
  // Each pair is the row's filetype and histid, the loser named first. The log covers all cases
  // above, so the histids 10 and 12 single out the first remote clash.
  EXPECT_EQ(1u, count(log(), "found  CONFLICT_REMOTE `Photo.JPG` (1,10) `photo.jpg` (1,12)"));
  EXPECT_EQ(1u, count(log(), "found  CONFLICT_REMOTE `Photo.JPG` (1,11) `photo.jpg` (1,13)"));
  // Deleted rows carry filetype 99, so a single one reported as part of a clash would show up
  // here.
  EXPECT_EQ(0u, count(log(), "(99,"));
}

// The fold of a name's history: which remote row the walk pairs with the
// local row, which deleted rows are forgotten, and which live row waits.
TEST_F(CaseTest, FoldLeavesOneRowOfEachName) {
  // The filetype of folders in these rows; plain files have 1.
  const int dir = 2;
  const struct {
    const char *what;
    std::vector<Item> local, remote;
    const char *kept;     // rkids after the fold, in their order
    const char *entries;  // todo
    // Only the case with two live spellings, p and P, sets this to 1.
    int clashes = 0;      // what the case check then finds
  } cases[] = {
      {"no twins", {{"a", 1, 0, 0}}, {{"a", 11, 3, 0, -1}, {"b", 12, 4, 0}}, "a(11) b(12)", ""},
      {"a deleted file and the file made after it: the live one stays", {{"f.txt", 1, 0, 0}},
       {{"f.txt", 11, 5, 0, -1, 1, 1}, {"f.txt", 12, 7, 0, 1, 1, 1}}, "f.txt(12)", "(11,1)"},
      {"the live row stays also when the deletion is newer", {{"twin", 1, 0, 0}},
       {{"twin", 11, 3, 0, 1}, {"Twin", 12, 9, 0, -1, dir, 1}}, "twin(11)", "(12,1)"},
      {"of deleted rows only the newest stays", {{"g", 1, 0, 0}},
       {{"g", 13, 9, 0, -1, 1, 1}, {"G", 11, 4, 0, -1, 1, 1}, {"h", 12, 1, 0}}, "g(13) h(12)", "(11,1)"},
      {"a local row keeps the newest deletion of its own spelling beside the newest of another", {{"d", 1, 0, 0, 1, dir}},
       {{"d", 11, 3, 0, -1, dir, 1}, {"D", 12, 5, 0, -1, dir, 1}, {"d", 10, 1, 0, -1, dir, 1}}, "d(11) D(12)",
       "(10,1)"},
      {"two live rows are the case check's: nothing folded, a deletion looked at", {},
       {{"p", 11, 3, 0}, {"P", 12, 5, 0}, {"p", 10, 1, 0, -1, 1, 1}}, "p(11) P(12) p(10)", "(10,1)", 1},
      // A folder swapped with another through a temporary name.
      {"local folder: the folder's deletion goes first, its successor waits", {{"X", 1, 0, 0, 1, dir}},
       {{"X", 11, 5, 0, -1, dir, 1}, {"X", 12, 8, 0, 1, dir, 1}}, "X(11)", ""},
      {"and older deletions of the name are left out", {{"X", 1, 0, 0, 1, dir}},
       {{"X", 10, 2, 0, -1, dir, 1}, {"X", 11, 5, 0, -1, dir, 1}, {"X", 12, 8, 0, 1, dir, 1}}, "X(11)",
       "(10,1)"},
      {"no local folder: the live folder stays", {},
       {{"X", 11, 5, 0, -1, dir, 1}, {"X", 12, 8, 0, 1, dir, 1}}, "X(12)", "(11,1)"},
      {"a local file", {{"X", 1, 0, 0}},
       {{"X", 11, 5, 0, -1, dir, 1}, {"X", 12, 8, 0, 1, dir, 1}}, "X(12)", "(11,1)"},
      {"the deletion looked at already", {{"X", 1, 0, 0, 1, dir}},
       {{"X", 11, 5, 0, -1, dir, 0}, {"X", 12, 8, 0, 1, dir, 1}}, "X(12)", ""},
      {"the live folder looked at already", {{"X", 1, 0, 0, 1, dir}},
       {{"X", 11, 5, 0, -1, dir, 1}, {"X", 12, 8, 0, 1, dir, 0}}, "X(12)", "(11,1)"},
      {"a deleted file where a folder is live", {{"X", 1, 0, 0, 1, dir}},
       {{"X", 11, 5, 0, -1, 1, 1}, {"X", 12, 8, 0, 1, dir, 1}}, "X(12)", "(11,1)"},
      {"the deletion newer than the live folder", {{"x", 1, 0, 0, 1, dir}},
       {{"X", 11, 9, 0, -1, dir, 1}, {"x", 12, 8, 0, 1, dir, 1}}, "x(12)", "(11,1)"},
      {"two local rows of the name", {{"X", 1, 0, 0, 1, dir}, {"x", 2, 0, 0, 1, dir}},
       {{"X", 11, 5, 0, -1, dir, 1}, {"X", 12, 8, 0, 1, dir, 1}}, "X(12)", "(11,1)"},
      // The folder renamed here in case only earlier: its old spelling's
      // row, a deletion already sent, is no second item.
      {"the local folder beside the old spelling's settled deletion",
       {{"x", 1, 0, 0, -1, dir, 0}, {"X", 2, 0, 0, 1, dir}},
       {{"X", 11, 5, 0, -1, dir, 1}, {"X", 12, 8, 0, 1, dir, 1}}, "X(11)", ""},
      {"beside a deletion here not sent yet", {{"x", 1, 0, 0, -1, dir, 1}, {"X", 2, 0, 0, 1, dir}},
       {{"X", 11, 5, 0, -1, dir, 1}, {"X", 12, 8, 0, 1, dir, 1}}, "X(12)", "(11,1)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    apr_array_header_t *l = list(c.local), *r = list(c.remote);
    apr_array_header_t *todo = apr_array_make(mp, 4, sizeof(state_postprocess_t));
    // The remote list comes first here, while the conflict check takes the local one first. Both
    // have the same type, so swapped arguments would compile. The remote list is shortened in
    // place, which is why r is read again below.
    ASSERT_EQ(0, state_fold_remote_history(s, r, l, todo, mp));
    EXPECT_EQ(c.kept, labels(r));
    EXPECT_EQ(c.entries, entries(todo));
    // What the fold leaves clashes only where two live rows do.
    int conflicts = -1;
    apr_array_header_t *check = apr_array_make(mp, 4, sizeof(state_postprocess_t));
    // The local list is left empty so that only remote clashes count. With the real one, the case
    // of local X(1) and x(2) would add a clash of its own.
    ASSERT_EQ(0, state_check_case_conflict(s, &conflicts, apr_array_make(mp, 1, sizeof(state_info_t *)), r, check, mp));
    EXPECT_EQ(c.clashes, conflicts);
  }
}

// Position decides within a run of names equal but for case, so the list has to be sorted
// beforehand: a(1) A(5) b(2) becomes A(5) b(2).
TEST_F(CaseTest, StripKeepsTheLastOfEachRun) {
  apr_array_header_t *l = list({{"a", 1, 0, 0}, {"A", 5, 0, 0}, {"b", 2, 0, 0}});
  ASSERT_EQ(0, state_strip_case_conflict(s, l, mp));
  EXPECT_EQ("A(5) b(2)", labels(l));
  // An empty list has no last row to keep and must still succeed.
  l = list({});
  ASSERT_EQ(0, state_strip_case_conflict(s, l, mp));
  EXPECT_EQ("", labels(l));
}

// The partition has to be stable: y and w move to the front in their old order, and x and z follow
// in theirs.
TEST_F(CaseTest, CandeleteFirstKeepingOrder) {
  apr_array_header_t *l = list({{"x", 1, 0, 0}, {"y", 2, 0, 1}, {"z", 3, 0, 0}, {"w", 4, 0, 1}});
  state_partition_candelete(l);
  EXPECT_EQ("y(2) w(4) x(1) z(3)", labels(l));
  apr_array_header_t *p = list({{"x", 1, 0, 0}, {"y", 2, 0, 1}});
  // The comparator takes addresses of array slots, that is pointers to row pointers, as qsort
  // passes them. A row with candelete set sorts before one without, and the swapped call below
  // checks the opposite sign.
  EXPECT_GT(0, infocandeletecmp(&APR_ARRAY_IDX(p, 1, state_info_t *), &APR_ARRAY_IDX(p, 0, state_info_t *)));
  EXPECT_LT(0, infocandeletecmp(&APR_ARRAY_IDX(p, 0, state_info_t *), &APR_ARRAY_IDX(p, 1, state_info_t *)));
}

}  // namespace
