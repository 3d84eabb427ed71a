// The engine's view of the sync folder: the exclusion rule, the listing of a
// folder with the Linux name policy (NFC renames, names left out and why),
// the case-clash helper, the walk and the virtual children.
#include <apr_strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "recon/recon_listing.h"
#include "recon_fixture.h"

namespace {

// A sync folder of the test's own, the current directory while it runs.
class ListingTest : public ReconTest {
 protected:
  std::string sync, cwd;
  void SetUp() override {
    ReconTest::SetUp();
    sync = test_tmpdir("sync");
    char buf[4096];
    cwd = getcwd(buf, sizeof buf);
    ASSERT_EQ(0, chdir(sync.c_str()));
    apr_cpystrn(opts.sharedfolder, sync.c_str(), sizeof opts.sharedfolder);
  }
  void TearDown() override {
    // Cleared here and not at the end of the test that sets it: a failed ASSERT leaves a test
    // early, but TearDown still runs. Otherwise the hook would act in later tests too.
    STATE_LIST_TEST_HOOK = nullptr;
    EXPECT_EQ(0, chdir(cwd.c_str()));
    ReconTest::TearDown();
  }
  // Runs shell commands in the sync folder (printf makes the exact bytes).
  void sh(const std::string &commands) { ASSERT_EQ(0, test_run("cd '" + sync + "' && " + commands)); }

  // Hides the set_list of the base class, which has the same body. For {"Photos/2019/",
  // "Photos/2019/Jan/"} the second entry starts at 13 (12 bytes and a NUL) and the closing empty
  // one is at 30. That last zero byte comes from the memset, so the entries with their NULs must
  // leave at least one byte of the field free.
  template <size_t N>
  static void set_list(char (&field)[N], std::initializer_list<const char *> entries) {
    memset(field, 0, N);
    size_t at = 0;
    for (const char *e : entries) {
      memcpy(field + at, e, strlen(e) + 1);
      at += strlen(e) + 1;
    }
  }

  struct Listing {
    int result = -1;
    std::map<std::string, const state_info_t *> kids;
    std::vector<std::string> excluded;
    std::map<std::string, std::string> leftout;  // name -> reason
  };
  Listing list(const char *root) {
    Listing l;
    apr_array_header_t *kids = apr_array_make(mp, 8, sizeof(state_info_t *));
    apr_array_header_t *excluded = apr_array_make(mp, 8, sizeof(const char *));
    apr_array_header_t *leftout = apr_array_make(mp, 8, sizeof(state_leftout_t));
    l.result = state_fetch_filesys_kids(s, root, kids, excluded, leftout, mp);
    for (int k = 0; k < kids->nelts; k++) {
      const state_info_t *i = APR_ARRAY_IDX(kids, k, state_info_t *);
      l.kids[i->label] = i;
    }
    for (int k = 0; k < excluded->nelts; k++) l.excluded.push_back(APR_ARRAY_IDX(excluded, k, const char *));
    for (int k = 0; k < leftout->nelts; k++) {
      const state_leftout_t &o = APR_ARRAY_IDX(leftout, k, state_leftout_t);
      l.leftout[o.name] = o.reason;
    }
    return l;
  }
  static bool exists(const std::string &name) {
    struct stat st;
    // lstat, so that a link counts as present even when its target is missing.
    return lstat(name.c_str(), &st) == 0;
  }
};

// The result is 0 for a path that syncs, 1 for one shut out by a pattern, a held link or an error,
// and 2 for one shut out by the selective sync lists.
TEST_F(ListingTest, ExclusionRule) {
  set_list(opts.excludepatterns, {"*.tmp"});
  set_list(opts.includepatterns, {"keep.tmp"});
  set_list(opts.selsyncexcpaths, {"Photos/"});
  set_list(opts.selsyncincpaths, {"Photos/2019/"});
  // The function takes no handle, so the links it forgets are not bound to this test's state; they
  // are emptied before the test and again at its end.
  state_forget_held_links();
  ASSERT_EQ(0, state_hold_link(s, "ext/out", mp));
  state_forget_held_links();  // read back from its file
  // x/keep.tmp matches both pattern lists, and the inclusion wins. ext/outer starts with the bytes
  // of the held ext/out but does not lie below it. With parents set, Build.tmp/x is also judged by
  // its folder, which matches *.tmp, and gives 1; without, it gives 0.
  const struct {
    const char *path;
    int parents, result;
  } cases[] = {
      {"", 0, 0},
      {"ext/out", 0, 1},  // a held link and what lies below it
      {"ext/out/f.txt", 0, 1},
      {"ext/outer", 0, 0},
      {"ext", 0, 0},
      {"x/keep.tmp", 0, 0},
      {"x/a.TMP", 0, 1},  // patterns are case-blind
      {"Photos/2018", 0, 2},
      {"Photos/2019/a.jpg", 0, 0},
      {"Photos", 0, 0},  // an inclusion lies below it
      {"photos/2018", 0, 2},
      {"a/", 0, 1},
      {"Build.tmp/x", 1, 1},
      {"Build.tmp/x", 0, 0},
      {"Photos/2018/x.jpg", 1, 2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.parents ? " with parents" : ""));
    EXPECT_EQ(c.result, state_should_exclude_path(s, c.path, c.parents, mp));
  }
  EXPECT_TRUE(logged("path `a/` has a trailing '/'!"));
  EXPECT_TRUE(logged("excluding a/ due to error"));
  state_forget_held_links();
}

TEST_F(ListingTest, OneFolderWithEveryKindOfEntry) {
  // \314\201 is the combining acute accent after a plain e (NFD), \303\251 the single accented
  // letter (NFC), and \377 cannot occur in UTF-8. $(...) strips only trailing newlines, so the \r
  // of the Icon name survives. The name of three spaces trims to nothing.
  sh("printf 1 > ' a.txt ' && printf x > '   ' && printf i > \"$(printf 'Icon\\r')\" && mkfifo fifo"
     " && mkdir dir && ln -s dir dirlink && ln -s '" + sync + "' back && printf 12 > plain"
     " && printf 3 > \"$(printf 'cafe\\314\\201.txt')\""
     " && printf n > \"$(printf 'twe\\314\\201')\" && printf c > \"$(printf 'tw\\303\\251')\""
     " && printf b > \"$(printf 'bad\\377.txt')\" && ln -s nowhere dangling && ln -s loop1 loop2 && ln -s loop2 loop1"
     " && printf v > vanishing");
  // The file vanishing is removed between the read of the folder and its stat.
  STATE_LIST_TEST_HOOK = [](const char *path) {
    if (strcmp(path, "vanishing") == 0) unlink(path);
  };
  Listing l = list("");
  ASSERT_EQ(0, l.result);

  std::vector<std::string> labels;
  for (const auto &k : l.kids) labels.push_back(k.first);
  const std::string cafe = "caf\xc3\xa9.txt", nfc = "tw\xc3\xa9", nfd = "twe\xcc\x81";
  // The three comparisons cover whole lists, so they also show what is in none of them: the Icon
  // name and the file vanishing are dropped with no reason given and without failing the listing.
  EXPECT_EQ((std::vector<std::string>{"a.txt", "back", cafe, "dir", "dirlink", "fifo", "plain", nfc}), labels);
  EXPECT_EQ((std::vector<std::string>{"   "}), l.excluded);
  // A link that leads nowhere and a loop of links cost only their own entries. Of the two accent
  // spellings just the NFD one is left out; its twin stays among the kids.
  EXPECT_EQ((std::map<std::string, std::string>{{"bad\xff.txt", "not-utf8"},
                                                 {"dangling", "unexaminable"},
                                                 {"loop1", "unexaminable"},
                                                 {"loop2", "unexaminable"},
                                                 {nfd, "nfc-clash"}}),
            l.leftout);

  // Renames on disk: trimmed, and to NFC (c3 a9), each logged.
  EXPECT_TRUE(exists("a.txt") && !exists(" a.txt "));
  EXPECT_TRUE(exists(cafe) && !exists("cafe\xcc\x81.txt"));
  EXPECT_TRUE(logged("renamed ` a.txt ` to `a.txt`"));
  EXPECT_TRUE(logged("renamed `cafe\xcc\x81.txt` to `" + cafe + "`"));
  // An NFD name beside its NFC twin: both stay as they were.
  EXPECT_EQ("n", test_read_file(sync + "/" + nfd));
  EXPECT_EQ("c", test_read_file(sync + "/" + nfc));

  const state_info_t *fifo = l.kids["fifo"];
  EXPECT_EQ(5, fifo->filetype);
  EXPECT_EQ(0, fifo->size + fifo->mtime + fifo->inode + fifo->device);
  // Links are followed, so both have the folder type of their target. That back leads to the sync
  // folder itself matters only once back is listed, below.
  EXPECT_EQ(2, l.kids["dirlink"]->filetype);
  EXPECT_EQ(2, l.kids["back"]->filetype);
  // A regular file carries its identity as the digest cache keys it.
  struct stat st;
  ASSERT_EQ(0, stat("plain", &st));
  const state_info_t *plain = l.kids["plain"];
  EXPECT_EQ(1, plain->filetype);
  EXPECT_EQ(2, plain->size);
  EXPECT_EQ(static_cast<int64_t>(st.st_dev), plain->device);
  EXPECT_EQ(static_cast<int64_t>(st.st_ino), plain->inode);
  EXPECT_EQ(util_to_labelid("plain"), plain->labelid);
  EXPECT_EQ(0, plain->perms);

  // The folder that leads back to the sync folder lists as empty.
  Listing back = list("back");
  EXPECT_EQ(0, back.result);
  EXPECT_TRUE(back.kids.empty());
  EXPECT_TRUE(logged("circular reference to sync folder (assuming empty) (back)"));
  // A missing folder fails the listing.
  EXPECT_EQ(2, list("nothing").result);
}

TEST_F(ListingTest, LinksLeftOutWithSkipSymlinks) {
  sh("mkdir dir && ln -s dir dirlink && printf 1 > f && ln -s f flink");
  opts.skipsymlinks = 1;
  Listing l = list("");
  EXPECT_EQ(1u, l.kids.count("dir"));
  EXPECT_EQ(1u, l.kids.count("f"));
  // Together with the two counts above: dir and f and nothing else. The links are excluded
  // although their targets are listed.
  EXPECT_EQ(2u, l.kids.size());
  std::sort(l.excluded.begin(), l.excluded.end());
  EXPECT_EQ((std::vector<std::string>{"dirlink", "flink"}), l.excluded);
}

TEST_F(ListingTest, RenamesNeverReplaceAndLongPathsAreNeverActedOn) {
  // Trimming ' b.txt ' gives b.txt, which is taken, and trimming ' x.tmp' gives x.tmp, which the
  // pattern set next excludes; neither file may be renamed.
  sh("printf mine > ' b.txt ' && printf theirs > b.txt && printf p > ' x.tmp'");
  set_list(opts.excludepatterns, {"*.tmp"});
  Listing l = list("");
  EXPECT_EQ("mine", test_read_file(sync + "/ b.txt "));
  EXPECT_EQ("theirs", test_read_file(sync + "/b.txt"));
  EXPECT_TRUE(logged("unable to trim and rename ` b.txt `"));
  std::sort(l.excluded.begin(), l.excluded.end());
  // A trimmed name that is excluded is never renamed.
  EXPECT_EQ((std::vector<std::string>{" b.txt ", " x.tmp"}), l.excluded);
  EXPECT_TRUE(exists(" x.tmp"));

  // A folder deep enough that the path of an entry no longer fits the
  // 2,046 bytes a path may have below the sync folder (1,927 + 1 + 250).
  std::string deep, part(240, 'd');
  for (int k = 0; k < 8; k++) {
    deep += (deep.empty() ? "" : "/") + part;
    ASSERT_EQ(0, mkdir(deep.c_str(), 0755));
  }
  // Eight parts of 240 bytes and seven slashes make the 1,927. The spaced name has 122 bytes, so
  // its path has 1,927 + 1 + 122 = 2,050; trimmed to 120 it would still have 2,048, over the
  // 2,046. The path of short has 1,933 and fits.
  const std::string longname(250, 'f'), spaced = " " + std::string(120, 's') + " ";
  sh("cd '" + deep + "' && printf x > " + longname + " && printf x > short && printf x > '" + spaced +
     "'");  // the last one: its trimmed path would not fit either
  Listing d = list(deep.c_str());
  EXPECT_EQ(0, d.result);
  EXPECT_EQ(1u, d.kids.count("short"));
  EXPECT_EQ("too-long", d.leftout[longname]);
  EXPECT_EQ("too-long", d.leftout[spaced]);
  EXPECT_EQ(0, test_run("test -e '" + sync + "/" + deep + "/" + spaced + "'"));
}

TEST_F(ListingTest, EntriesDeeperThanTheWalkAreLeftOut) {
  // a/a/.../a, 100 levels: what the level-99 folder holds lies at level 100
  // and fits; what the level-100 folder holds lies at 101 and is left out.
  std::string deep;
  // 100 names and 99 slashes. Cutting off the last two bytes, as done below, removes one "/a" and
  // leaves the folder at level 99.
  for (int k = 0; k < 100; k++) deep += (deep.empty() ? "" : "/") + std::string("a");
  ASSERT_EQ(0, test_run("mkdir -p '" + sync + "/" + deep + "' && printf x > '" + sync + "/" + deep + "/x' && printf x > '" +
                        sync + "/" + deep.substr(0, deep.size() - 2) + "/x'"));
  Listing fits = list(deep.substr(0, deep.size() - 2).c_str());
  EXPECT_EQ(0, fits.result);
  EXPECT_EQ(1u, fits.kids.count("x"));
  EXPECT_EQ(1u, fits.kids.count("a"));
  Listing below = list(deep.c_str());
  EXPECT_EQ(0, below.result);
  EXPECT_EQ(0u, below.kids.size());
  EXPECT_EQ("too-deep", below.leftout["x"]);

  // Depth counts names: a lone or leading dot, a doubled slash and a slash at the end add nothing.
  const struct {
    const char *path;
    int depth;
  } cases[] = {{"", 0}, {".", 0}, {"a", 1}, {"a/b", 2}, {"./a/b", 2}, {"a//b/", 2}};
  for (const auto &c : cases) EXPECT_EQ(c.depth, state_path_depth(c.path)) << c.path;
  // The limit is inclusive: 100 levels fit, 101 do not.
  EXPECT_TRUE(state_path_fits(deep.c_str(), "a"));
  EXPECT_FALSE(state_path_fits((deep + "/x").c_str(), "x"));
}

TEST_F(ListingTest, CaseClashesKeepTheNameWithARow) {
  // Names clash when they fold to the same text. One with a row wins; otherwise, or between two
  // with rows, the byte-smallest does, as A (0x41) comes before a (0x61). A row that matches no
  // entry, such as other, changes nothing. The literal is split after \x9f because a hex escape
  // takes in all hex digits that follow, and e is one.
  const struct {
    const char *what;
    std::vector<const char *> listed, rows;
    std::vector<std::string> kept, clashed;
  } cases[] = {
      {"the one with a row", {"a.txt", "A.txt"}, {"a.txt"}, {"a.txt"}, {"A.txt"}},
      {"none has a row: the byte-smallest", {"a.txt", "A.txt", "b"}, {}, {"A.txt", "b"}, {"a.txt"}},
      {"three spellings", {"ReadMe", "README", "readme"}, {"readme", "other"}, {"readme"}, {"ReadMe", "README"}},
      {"two with rows: the byte-smaller", {"x", "X"}, {"x", "X"}, {"X"}, {"x"}},
      {"folded by Unicode rules", {"Stra\xc3\x9f" "e", "STRASSE"}, {}, {"STRASSE"}, {"Stra\xc3\x9f" "e"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    apr_array_header_t *kids = apr_array_make(mp, 4, sizeof(state_info_t *));
    apr_array_header_t *rows = apr_array_make(mp, 4, sizeof(const char *));
    apr_array_header_t *leftout = apr_array_make(mp, 4, sizeof(state_leftout_t));
    for (const char *name : c.listed) {
      auto *i = static_cast<state_info_t *>(apr_pcalloc(mp, sizeof(state_info_t)));
      SI_SET(i, label, name);
      APR_ARRAY_PUSH(kids, state_info_t *) = i;
    }
    for (const char *r : c.rows) APR_ARRAY_PUSH(rows, const char *) = r;
    // Works on kids in place: the losers are taken out of it and added to leftout. The comparisons
    // below include the order, which in both lists is that of listed.
    ASSERT_EQ(0, state_resolve_case_clashes(kids, rows, leftout, mp));
    std::vector<std::string> kept, clashed;
    for (int k = 0; k < kids->nelts; k++) kept.push_back(APR_ARRAY_IDX(kids, k, state_info_t *)->label);
    for (int k = 0; k < leftout->nelts; k++) {
      EXPECT_STREQ("case-clash", APR_ARRAY_IDX(leftout, k, state_leftout_t).reason);
      clashed.push_back(APR_ARRAY_IDX(leftout, k, state_leftout_t).name);
    }
    EXPECT_EQ(c.kept, kept);
    EXPECT_EQ(c.clashed, clashed);
  }
}

TEST_F(ListingTest, WalkVisitsContentsFirstAndSkipsVanishedCompanions) {
  // x/._f here and x/y/broken further down are both links to nothing; what differs is the name
  // beginning with ._, which lets the walk go on.
  sh("mkdir -p x/y/z && printf 1 > x/y/f && ln -s gone x/._f");
  std::vector<std::string> seen;
  auto record = [](void *ctx, const char *path, const apr_finfo_t *, apr_pool_t *) -> int {
    static_cast<std::vector<std::string> *>(ctx)->push_back(path);
    return 0;
  };
  ASSERT_EQ(0, state_walk_filesys(s, "x", &seen, record, mp));
  // The position in the order of visits, or seen.size() for a path not visited, so at("x/y/z") <
  // at("x/y") fails when x/y/z is missing. Whether z or f comes first is left open.
  auto at = [&](const char *p) { return std::find(seen.begin(), seen.end(), p) - seen.begin(); };
  ASSERT_EQ(3u, seen.size());
  EXPECT_LT(at("x/y/z"), at("x/y"));
  EXPECT_LT(at("x/y/f"), at("x/y"));
  EXPECT_TRUE(logged("ignoring this error for `x/._f`"));
  // Any other entry that cannot be examined ends the walk.
  sh("ln -s gone x/y/broken");
  seen.clear();
  EXPECT_EQ(1, state_walk_filesys(s, "x", &seen, record, mp));
  EXPECT_TRUE(logged("stat failed for `x/y/broken`"));
}

TEST_F(ListingTest, VirtualChildrenOfTheSelectiveSyncLists) {
  set_list(opts.selsyncincpaths, {"Photos/2019/", "Photos/2019/Jan/"});
  // Only photos/2018/ gives a child of Photos/: Docs/ lies elsewhere, and Photos/ is the folder
  // itself.
  set_list(opts.selsyncexcpaths, {"photos/2018/", "Docs/", "Photos/"});
  apr_array_header_t *kids = apr_array_make(mp, 4, sizeof(state_info_t *));
  // The child is the next name below the parent, so Photos/2019/ and Photos/2019/Jan/ both give
  // 2019. Duplicates are not merged: a caller has to expect the same label twice.
  ASSERT_EQ(0, state_fetch_virtual_kids(s, opts.selsyncincpaths, "Photos/", kids, mp));
  ASSERT_EQ(2, kids->nelts);
  for (int k = 0; k < 2; k++) {
    const state_info_t *i = APR_ARRAY_IDX(kids, k, state_info_t *);
    EXPECT_STREQ("2019", i->label);
    EXPECT_EQ(2, i->filetype);
    EXPECT_EQ(util_to_labelid("2019"), i->labelid);
  }
  kids->nelts = 0;
  ASSERT_EQ(0, state_fetch_selsync_kids(s, "Photos/", kids, mp));
  std::vector<std::string> labels;
  for (int k = 0; k < kids->nelts; k++) labels.push_back(APR_ARRAY_IDX(kids, k, state_info_t *)->label);
  EXPECT_EQ((std::vector<std::string>{"2019", "2019", "2018"}), labels);  // inclusions first, case-blind
}

TEST_F(ListingTest, RecordOfOnePath) {
  sh("printf abc > f && mkdir d");
  state_info_t info;
  ASSERT_EQ(0, state_fetch_filesys_info(s, "f", &info, mp));
  // printf adds no newline, so digest and size are those of the three bytes abc.
  EXPECT_STREQ("a9993e364706816aba3e25717850c26c9cd0d89d", info.digest);
  EXPECT_EQ(3, info.size);
  // The label stays unset, unlike in the records of a listing, so code that takes either kind has
  // to ask SI_VALID first.
  EXPECT_FALSE(SI_VALID(&info, label));
  ASSERT_EQ(0, state_fetch_filesys_info(s, "d", &info, mp));
  EXPECT_STREQ("", info.digest);
  EXPECT_EQ(2, info.filetype);
  // A missing path gives 1 here, while listing a missing folder gives 2.
  EXPECT_EQ(1, state_fetch_filesys_info(s, "nothing", &info, mp));
}

}  // namespace
