// The selective-sync tree's rules without a display: the edits of the
// exclusion list after a check or an uncheck, the state of a path, the
// reading and order of the facade's folder listing.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/zelvojson.h"
#include "panel/selsync.h"

namespace {

// The items are read as UTF-8, so names such as "é/" reach the rules as the same text whatever the
// locale.
wxArrayString list(std::initializer_list<const char *> items) {
  wxArrayString out;
  for (const char *i : items) out.Add(wxString::FromUTF8(i));
  return out;
}

// Back to UTF-8 bytes in the same order, so a comparison with an expected vector checks the order
// of the entries as well as their presence.
std::vector<std::string> strings(const wxArrayString &a) {
  std::vector<std::string> out;
  for (const wxString &s : a) out.emplace_back(s.utf8_str());
  return out;
}

// A tree as the child-list provider sees it: folder path -> child paths.
typedef std::map<std::string, std::vector<std::string>> tree_t;

// The returned function holds its own copy of the tree, so it stays usable after the argument is
// gone. A path that is not in the map gives an empty list, the same as a folder without
// subfolders.
SelSyncKidsFn provider(const tree_t &tree) {
  return [tree](const wxString &path) {
    wxArrayString out;
    auto it = tree.find(std::string(path.utf8_str()));
    if (it != tree.end())
      for (const std::string &k : it->second) out.Add(wxString::FromUTF8(k.c_str()));
    return out;
  };
}

}  // namespace

// Example with a check: with "A/" excluded, checking "A/B/x/" takes "A/" out and puts in the
// siblings met on the way, "A/B/y/" and "A/C/". Example with an uncheck: unchecking "A/" with
// "A/x/" and "B/" listed drops "A/x/", which "A/" now covers, and appends "A/", giving "B/", "A/".
TEST(SelSyncRules, EditsOfTheExclusionList) {
  const tree_t a_holds_b_c = {{"", {"A/", "B/"}}, {"A/", {"A/B/", "A/C/"}}};
  const tree_t deeper = {{"", {"A/"}}, {"A/", {"A/B/", "A/C/"}}, {"A/B/", {"A/B/x/", "A/B/y/"}}};
  struct {
    const char *what;
    bool check;  // false: the item was unchecked
    const char *path;
    wxArrayString before;
    // Only the check cases that must split an excluded folder depend on this; where it is empty,
    // no folder has children.
    tree_t tree;
    std::vector<std::string> after;
  } cases[] = {
      {"uncheck drops the entries inside and appends", false, "A/", list({"A/x/", "B/"}), {}, {"B/", "A/"}},
      {"uncheck inside an excluded folder changes nothing", false, "A/x/", list({"A/"}), {}, {"A/"}},
      {"uncheck of a listed folder changes nothing", false, "A/", list({"A/"}), {}, {"A/"}},
      {"a sibling with a longer name is no child", false, "Photos/", list({"Photos2/"}), {},
       {"Photos2/", "Photos/"}},
      {"check under an excluded folder keeps its siblings out", true, "A/B/", list({"A/"}), a_holds_b_c, {"A/C/"}},
      {"check two levels down", true, "A/B/x/", list({"A/"}), deeper, {"A/B/y/", "A/C/"}},
      {"check of the listed folder itself", true, "A/", list({"A/", "B/"}), a_holds_b_c, {"B/"}},
      {"check drops the entries inside", true, "A/", list({"A/B/", "C/", "A/C/d/"}), a_holds_b_c, {"C/"}},
      {"check outside the list changes nothing", true, "Photos2/", list({"Photos/"}), {}, {"Photos/"}},
      {"check below a folder and below its parent: the widest wins", true, "A/B/x/", list({"A/B/", "A/"}), deeper,
       {"A/B/y/", "A/C/"}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Both edits change the list in place, so each case works on a copy.
    wxArrayString exc = c.before;
    // Only a check needs the provider: to keep siblings out it must know their names, while an
    // uncheck works from the list alone.
    if (c.check)
      SelSyncRemoveExcPath(wxString::FromUTF8(c.path), provider(c.tree), &exc);
    else
      SelSyncAddExcPath(wxString::FromUTF8(c.path), &exc);
    EXPECT_EQ(c.after, strings(exc));
  }
}

TEST(SelSyncRules, PrefixTestsAndParents) {
  EXPECT_FALSE(SelSyncIsBelow("Photos2/", list({"Photos/"})));
  EXPECT_TRUE(SelSyncIsBelow("Photos/2019/", list({"X/", "Photos/"})));
  // A listed path counts as below itself, which is what makes an excluded folder show as
  // unchecked.
  EXPECT_TRUE(SelSyncIsBelow("Photos/", list({"Photos/"})));
  EXPECT_TRUE(SelSyncIsAbove("Photos/", list({"Photos/2019/"})));
  // The closing slash is part of the prefix, so "Photos/" does not match the start of "Photos2/".
  EXPECT_FALSE(SelSyncIsAbove("Photos/", list({"Photos2/"})));
  EXPECT_FALSE(SelSyncIsBelow("photos/", list({"Photos/"}))) << "paths are case-sensitive";
  // The parent keeps its closing slash. A top-level folder and the empty path both give the empty
  // path, so a walk upwards must stop there itself.
  struct {
    const char *path, *parent;
  } parents[] = {{"A/B/C/", "A/B/"}, {"A/", ""}, {"", ""}, {"Ä b/c/", "Ä b/"}};
  for (auto &p : parents) EXPECT_EQ(wxString::FromUTF8(p.parent), SelSyncParentPath(wxString::FromUTF8(p.path)));
}

// With only "A/C/" excluded, "A/" is undetermined because an exclusion lies inside it, "A/C/d/"
// inherits unchecked, and "A/C2/" merely shares letters. The empty path, the top item, is checked
// despite the exclusion below it.
TEST(SelSyncRules, StatesFromTheExclusionList) {
  SelSyncExcIndex index;
  index.Reset(list({"A/C/"}));
  struct {
    const char *path;
    wxCheckBoxState want;
  } cases[] = {
      {"A/", wxCHK_UNDETERMINED}, {"A/B/", wxCHK_CHECKED}, {"A/C/", wxCHK_UNCHECKED},
      {"A/C/d/", wxCHK_UNCHECKED}, {"B/", wxCHK_CHECKED},  {"", wxCHK_CHECKED},
      {"A/C2/", wxCHK_CHECKED},   {"a/", wxCHK_CHECKED},
  };
  for (auto &c : cases) EXPECT_EQ(c.want, index.StateOf(c.path)) << c.path;
}

// The sorted copy answers as the scans over the list would, on a list with
// near misses (shared prefixes, case, non-ASCII, nested legacy entries).
TEST(SelSyncRules, SortedCopyAgreesWithTheScans) {
  // Deliberately unsorted, and "A/C/d/" is redundant beside "A/C/": a lookup that looks only at
  // the nearest sorted neighbour could miss the wider entry for a path such as "A/C/e/".
  const wxArrayString exc = list({"A/C/", "Photos/", "Photos2/x/", "é/", "A/C/d/", "Z/z/z/"});
  SelSyncExcIndex index;
  index.Reset(exc);
  const char *paths[] = {"",        "A/",        "A/B/",      "A/C/",   "A/C/d/",     "A/C/e/", "A/CC/",
                         "Photos/", "Photos/a/", "Photos2/",  "Photos2/x/", "Photos2/y/", "é/",     "é/f/",
                         "É/",      "Z/",        "Z/z/",      "Z/z/z/", "Z/z/z/z/",   "Photo/"};
  for (const char *p : paths) {
    wxString path = wxString::FromUTF8(p);
    // The order of the tests matters: "A/C/" is both listed and above "A/C/d/", and must come out
    // unchecked. The empty path is kept from the second test because it is a prefix of everything.
    wxCheckBoxState scan = SelSyncIsBelow(path, exc)                       ? wxCHK_UNCHECKED
                           : !path.empty() && SelSyncIsAbove(path, exc) ? wxCHK_UNDETERMINED
                                                                          : wxCHK_CHECKED;
    EXPECT_EQ(scan, index.StateOf(path)) << p;
  }
}

TEST(SelSyncJson, LabelOrderIgnoresCaseAndKeepsEqualLabelsInOrder) {
  std::vector<zelvojson_kid_t> kids;
  std::string text =
      R"({"1":{"label":"b","id":1},"2":{"label":"A","id":2},"0":{"label":"a","id":0},)"
      R"("-1":{"label":"C","id":0,"grandkids":[{"label":"y"},{"label":"X"},{"label":"x"}]}})";
  // Neither the keys nor the ids decide the order: "A" precedes "a" because it comes first in the
  // text.
  ASSERT_EQ(0, zelvojson_parse_kids(text.data(), text.size(), &kids));
  std::vector<std::string> labels;
  for (auto &k : kids) labels.push_back(k.label);
  EXPECT_EQ((std::vector<std::string>{"A", "a", "b", "C"}), labels);
  EXPECT_EQ((std::vector<std::string>{"X", "x", "y"}), kids[3].grandkids);

  // The same labels in the other order keep that order.
  text = R"({"0":{"label":"a"},"2":{"label":"A"}})";
  // The vector still holds the four earlier entries; a size of 2 afterwards shows that parsing
  // replaces them.
  ASSERT_EQ(0, zelvojson_parse_kids(text.data(), text.size(), &kids));
  ASSERT_EQ(2u, kids.size());
  EXPECT_EQ("a", kids[0].label);
  EXPECT_EQ("A", kids[1].label);

  // Non-ASCII letters fold too.
  std::vector<std::string> words = {"Ölberg", "öl", "Apfel", "zebra"};
  // "Ö" and "ö" compare equal, so "öl" precedes the longer "Ölberg". Both follow "zebra", since
  // the order is not a dictionary's, which would put ö near o.
  zelvojson_sort_labels(&words);
  EXPECT_EQ((std::vector<std::string>{"Apfel", "zebra", "öl", "Ölberg"}), words);
}

// The comparator takes pointers to cJSON pointers, as a qsort callback over an array of them
// would.
TEST(SelSyncJson, ComparatorOverJsonValues) {
  cJSON *b = cJSON_Parse(R"({"label":"b"})"), *A = cJSON_Parse(R"({"label":"A"})");
  cJSON *a = cJSON_Parse(R"({"label":"a"})"), *none = cJSON_Parse(R"({"id":3})");
  cJSON *number = cJSON_Parse(R"({"label":5})");
  const cJSON *nothing = nullptr;
  EXPECT_LT(ZelvowxJSONArrayLabelSortFunc(&A, &b), 0);
  EXPECT_GT(ZelvowxJSONArrayLabelSortFunc(&b, &a), 0);
  EXPECT_EQ(0, ZelvowxJSONArrayLabelSortFunc(&A, &a));
  // No string label sorts as "".
  EXPECT_LT(ZelvowxJSONArrayLabelSortFunc(&none, &a), 0);
  EXPECT_EQ(0, ZelvowxJSONArrayLabelSortFunc(&none, &number));
  // Two kinds of null are accepted: here the argument points to a null item, in the next check the
  // argument itself is null. Both rank as an empty label.
  EXPECT_EQ(0, ZelvowxJSONArrayLabelSortFunc(&nothing, &none));
  EXPECT_EQ(0, ZelvowxJSONArrayLabelSortFunc(nullptr, &none));
  for (cJSON *j : {b, A, a, none, number}) cJSON_Delete(j);

  std::vector<zelvojson_kid_t> kids;
  std::string text = R"({"1":{"label":"b"},"2":{"id":2},"3":{"label":7,"grandkids":[{"id":1},{"label":"q"}]}})";
  ASSERT_EQ(0, zelvojson_parse_kids(text.data(), text.size(), &kids));
  ASSERT_EQ(3u, kids.size());
  // The entries with a missing and a numeric label are kept, not dropped, and both sort before
  // "b". They tie, so they stay in text order, which puts the one with grandkids at index 1.
  EXPECT_EQ("", kids[0].label);
  EXPECT_EQ("", kids[1].label);
  EXPECT_EQ((std::vector<std::string>{"", "q"}), kids[1].grandkids);
  EXPECT_EQ("b", kids[2].label);
}

TEST(SelSyncJson, TextsThatDoNotParseAreNoSubfolders) {
  // Besides broken text, this holds valid JSON whose outermost value is not an object, and an
  // object followed by more text.
  const char *texts[] = {"", "{", R"({"1":{"label":"x","grandkids":[{"label":"y"},)", "[]", "\"x\"", "null",
                         R"({"1":{"label":"x"}} trailing)"};
  for (const char *t : texts) {
    // Starts with one entry, so the empty vector afterwards proves that a failed parse clears old
    // results.
    std::vector<zelvojson_kid_t> kids(1);
    EXPECT_EQ(1, zelvojson_parse_kids(t, strlen(t), &kids)) << t;
    EXPECT_TRUE(kids.empty()) << t;
  }
  // The length bounds the text: what follows is never read.
  std::string text = R"({"1":{"label":"x"}})";
  std::vector<zelvojson_kid_t> kids;
  EXPECT_EQ(0, zelvojson_parse_kids((text + "garbage").data(), text.size(), &kids));
  EXPECT_EQ(1u, kids.size());
  // An empty object is a success without subfolders, told apart from a failed parse only by the
  // return value.
  EXPECT_EQ(0, zelvojson_parse_kids("{}", 2, &kids));
  EXPECT_TRUE(kids.empty());
}
