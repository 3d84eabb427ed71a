// The selective-sync tree of the facade on the started engine: the children
// of a folder merged from remote rows and folders on disk, compared after
// parsing; the stored lists with their limits, the dirty marks of folders
// taken out of the exclude list, and saves that are refused whole.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/util_digest.h"
#include "base/opt_record.h"
#include "config/util_cfgdir.h"
#include "engine_started.h"
#include "facade/guiutil.h"
#include "opt_testutil.h"
#include "testlog.h"
#include "testutil.h"

namespace {

// One member of a reply, in a form that ignores member order.
struct kid_t {
  std::string label;
  // No expected member has id -1, so a default kid_t, as r["42"] creates when that key is absent,
  // never compares equal to one.
  long long id = -1;
  // A multiset, so that a grandkid listed twice with the same label and id shows up as a
  // difference; a set would swallow the second.
  std::multiset<std::pair<std::string, long long>> grandkids;
  bool operator==(const kid_t &o) const { return label == o.label && id == o.id && grandkids == o.grandkids; }
};
// The key is the member's name in the reply: the remote id as text, or "0", "-1", "-2" and so on
// for folders found only on disk.
typedef std::map<std::string, kid_t> reply_t;

// gtest prints the two sides of a failed comparison through this operator.
std::ostream &operator<<(std::ostream &os, const kid_t &k) {
  os << "{" << k.label << " " << k.id << " [";
  for (auto &g : k.grandkids) os << g.first << "/" << g.second << " ";
  return os << "]}";
}

// Steps through the text by code point; utf8proc_iterate returns the bytes it used, or a negative
// error. Stopping at 0 too keeps the loop from standing still. An empty text is valid.
bool valid_utf8(const std::string &text) {
  const utf8proc_uint8_t *p = reinterpret_cast<const utf8proc_uint8_t *>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  utf8proc_int32_t cp;
  while (left > 0) {
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) return false;
    p += n;
    left -= n;
  }
  return true;
}

// The reply parsed; a member without label or id fails the test.
reply_t parse(const std::string &text) {
  reply_t out;
  EXPECT_TRUE(valid_utf8(text)) << text;
  // The last argument makes the parser insist that the text ends after the object, so stray bytes
  // behind it fail the test.
  cJSON *root = cJSON_ParseWithOpts(text.c_str(), nullptr, 1);
  EXPECT_TRUE(cJSON_IsObject(root)) << text;
  if (!root) return out;
  for (cJSON *m = root->child; m; m = m->next) {
    kid_t k;
    const cJSON *label = cJSON_GetObjectItemCaseSensitive(m, "label");
    const cJSON *id = cJSON_GetObjectItemCaseSensitive(m, "id");
    const cJSON *gks = cJSON_GetObjectItemCaseSensitive(m, "grandkids");
    EXPECT_TRUE(cJSON_IsString(label) && cJSON_IsNumber(id) && cJSON_IsArray(gks)) << text;
    if (cJSON_IsString(label)) k.label = label->valuestring;
    if (cJSON_IsNumber(id)) k.id = static_cast<long long>(id->valuedouble);
    for (const cJSON *g = gks ? gks->child : nullptr; g; g = g->next) {
      const cJSON *gl = cJSON_GetObjectItemCaseSensitive(g, "label");
      const cJSON *gi = cJSON_GetObjectItemCaseSensitive(g, "id");
      EXPECT_TRUE(cJSON_IsString(gl) && cJSON_IsNumber(gi)) << text;
      if (cJSON_IsString(gl) && cJSON_IsNumber(gi))
        k.grandkids.emplace(gl->valuestring, static_cast<long long>(gi->valuedouble));
    }
    // cJSON keeps members of the same name side by side, whereas the map would silently keep the
    // last, so a double key has to be caught before it is stored.
    EXPECT_EQ(0u, out.count(m->string)) << "key twice: " << m->string;
    out[m->string] = k;
  }
  cJSON_Delete(root);
  return out;
}

kid_t kid(const std::string &label, long long id, std::multiset<std::pair<std::string, long long>> gk = {}) {
  kid_t k;
  k.label = label;
  k.id = id;
  k.grandkids = std::move(gk);
  return k;
}

class GuiutilSelsync : public EngineTest {
 protected:
  global_options_t saved_{};
  std::string sync_;
  void SetUp() override {
    EngineTest::SetUp();
    // The whole options record is copied before sharedfolder is pointed at the test's own folder.
    // The saves in the derived tests change the record too, and TearDown puts all of it back.
    saved_ = *OPT;
    sync_ = test_tmpdir("selsync");
    strcpy(OPT->sharedfolder, sync_.c_str());
    // Row 0 stays. Without account() there is then no sync root among the remote rows.
    ASSERT_EQ(0, sql_state("DELETE FROM remotepaths WHERE id != 0"));
  }
  void TearDown() override {
    *OPT = saved_;
    EngineTest::TearDown();
  }
  std::string statedb() const { return std::string(iv->cfgdir) + "/state.db"; }
  int sql_state(const std::string &sql) const { return test_sql_exec(statedb(), sql); }
  void remote(long long id, long long pid, int filetype, const std::string &label, int active = 1) {
    char sql[512];
    // Rows refer to their name by this number, so it has to come from the engine's own function.
    // Several rows may share a name, hence the OR IGNORE for the label.
    long long labelid = static_cast<long long>(util_to_labelid(label.c_str()));
    snprintf(sql, sizeof sql,
             "INSERT OR IGNORE INTO labels (labelid, label) VALUES (%lld, '%s');"
             "INSERT INTO remotepaths (id, pid, filetype, labelid, blobid, active, dirty) "
             "VALUES (%lld, %lld, %d, %lld, 0, %d, 0)",
             labelid, label.c_str(), id, pid, filetype, labelid, active);
    ASSERT_EQ(0, sql_state(sql)) << sql;
  }
  void mkdirs(std::initializer_list<const char *> dirs) {
    for (const char *d : dirs) ASSERT_EQ(0, test_run("mkdir -p '" + sync_ + "/" + d + "'")) << d;
  }
  void file(const char *path) { test_write_file(sync_ + "/" + path, "x"); }
  // The remote account of most tests, and folders on disk beside it.
  void account() {
    // The arguments are id, parent id, type and name: type 2 is a folder, 1 a file. Here 42 hangs
    // below the root 1, and 43 and 44 below 42.
    remote(1, 0, 2, "");  // the sync root
    remote(42, 1, 2, "Docs");
    remote(43, 42, 2, "A");
    remote(44, 42, 1, "f.txt");
    remote(45, 1, 1, "top.txt");
    // A kid row stored after its grandkid's.
    remote(61, 1, 2, "Pics");
    remote(60, 61, 2, "Old");
    // A deleted folder whose child row is still active.
    remote(70, 1, 2, "Gone", 0);
    remote(71, 70, 2, "Orphan");
    // "Docs" and "docs" are two folders, which needs a file system that tells case apart. A exists
    // on both sides; B, docs and Local exist only on disk.
    mkdirs({"Docs/A/X", "Docs/B", "docs", "Local/Sub", "Zelvo.Cache/blobs"});
    file("top.txt");
    file("Docs/g.txt");
    file("Local/h.txt");
    file("Docs/A/inner.txt");
  }
  // The reply for parent; 1 gives an empty reply.
  std::pair<int, std::string> kids(const char *parent) {
    // Starts as something other than null, so a null after a failure proves that the function set
    // it.
    char *out = reinterpret_cast<char *>(1);
    int rc = guiutil_selsync_fetch_kids(parent, &out);
    std::string text = out ? out : "";
    if (rc != 0)
      EXPECT_EQ(nullptr, out) << "a failure hands out nothing";
    else
      free(out);
    return {rc, text};
  }
};

// Kids are matched between the two sides, grandkids are not: Docs is one member with id 42, but
// the A in it appears twice, as 43 from its row and as 0 from the disk.
TEST_F(GuiutilSelsync, KidsMergeRemoteRowsAndLocalFolders) {
  account();
  auto [rc, text] = kids("");
  ASSERT_EQ(0, rc);
  reply_t r = parse(text);
  // Remote folders by id, their grandkids from both sides; files, the cache
  // folder and the rows below a deleted folder are absent.
  EXPECT_EQ(kid("Docs", 42, {{"A", 43}, {"A", 0}, {"B", 0}}), r["42"]);
  // Pics has no folder on disk, so its only grandkid comes from the remote row.
  EXPECT_EQ(kid("Pics", 61, {{"Old", 60}}), r["61"]);
  // Local-only folders: "docs" differs from "Docs" in case only.
  ASSERT_EQ(1u, r.count("0"));
  ASSERT_EQ(1u, r.count("-1"));
  // The order in which a directory is read is not fixed, so either folder may get key 0 or -1.
  // They are looked up by label instead.
  std::map<std::string, kid_t> local = {{r["0"].label, r["0"]}, {r["-1"].label, r["-1"]}};
  EXPECT_EQ(kid("docs", 0), local["docs"]);
  EXPECT_EQ(kid("Local", 0, {{"Sub", 0}}), local["Local"]);
  // The four are 42, 61, 0 and -1. The count is what proves that top.txt, Gone and Zelvo.Cache are
  // absent.
  EXPECT_EQ(4u, r.size()) << text;
}

// A missing folder or a file as parent is no failure: the result is 0 with an empty object.
// Slashes at the end, even two, do not change the reply.
TEST_F(GuiutilSelsync, KidsOfAFolderWithOrWithoutItsTrailingSlash) {
  account();
  struct {
    const char *parent;
    reply_t want;
  } cases[] = {
      {"Docs", {{"43", kid("A", 43, {{"X", 0}})}, {"0", kid("B", 0)}}},
      {"Docs/", {{"43", kid("A", 43, {{"X", 0}})}, {"0", kid("B", 0)}}},
      {"Docs//", {{"43", kid("A", 43, {{"X", 0}})}, {"0", kid("B", 0)}}},
      {"Docs/A/", {{"0", kid("X", 0)}}},
      {"Local/", {{"0", kid("Sub", 0)}}},
      {"Pics", {{"60", kid("Old", 60)}}},   // not on disk: remote folders only
      {"Nowhere/", {}},                     // on neither side
      {"top.txt", {}},                      // a file
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.parent);
    auto [rc, text] = kids(c.parent);
    ASSERT_EQ(0, rc);
    EXPECT_EQ(c.want, parse(text)) << text;
  }
}

// This test does not call account(), so every folder comes from the disk with id 0, and the keys
// count down from 0 to stay distinct.
TEST_F(GuiutilSelsync, WithoutARemoteRootOnlyLocalFoldersAreListed) {
  mkdirs({"Docs/A", "docs", "Local"});
  file("f.txt");
  auto [rc, text] = kids("");
  ASSERT_EQ(0, rc);
  reply_t r = parse(text);
  std::set<std::string> keys, labels;
  for (auto &[key, k] : r) {
    keys.insert(key);
    labels.insert(k.label);
    EXPECT_EQ(0, k.id);
    // Only Docs has a folder inside. The label picks the expected value because the key of each
    // folder depends on the reading order.
    EXPECT_EQ(k.label == "Docs" ? kid("Docs", 0, {{"A", 0}}) : kid(k.label, 0), k);
  }
  EXPECT_EQ((std::set<std::string>{"0", "-1", "-2"}), keys);
  EXPECT_EQ((std::set<std::string>{"Docs", "docs", "Local"}), labels);
}

TEST_F(GuiutilSelsync, PathsThatLeaveTheSyncFolderAreRefused) {
  account();
  for (const char *bad : {"../x", "/etc", "a/./b", "..", ".", "Docs/..", "Docs/../../x"}) {
    SCOPED_TRACE(bad);
    LogMark mark;
    EXPECT_EQ(1, kids(bad).first);
    // The log names the path exactly as it was given, not in a shortened or resolved form.
    EXPECT_TRUE(mark.has(std::string("refusing selective-sync path `") + bad + "`"));
  }
  char *out = nullptr;
  EXPECT_EQ(1, guiutil_selsync_fetch_kids(nullptr, &out));
  EXPECT_EQ(nullptr, out);
}

TEST_F(GuiutilSelsync, NamesThatAreNotUtf8AreLeftOut) {
  account();
  mkdirs({"Local/ok"});
  // The byte 0xff never occurs in UTF-8. The 0xc3 used below opens a two-byte sequence that has no
  // second byte here.
  ASSERT_EQ(0, mkdir((sync_ + "/bad\xff").c_str(), 0755));
  ASSERT_EQ(0, mkdir((sync_ + "/Local/bad\xfe").c_str(), 0755));
  // A remote name that could not be turned back into a path.
  remote(80, 1, 2, "a/b");
  remote(81, 1, 2, "bad\xc3");
  auto [rc, text] = kids("");
  ASSERT_EQ(0, rc);
  reply_t r = parse(text);
  // The same four members as with account() alone: the bad folder on disk and the two bad remote
  // names add none.
  EXPECT_EQ(4u, r.size()) << text;
  for (auto &[key, k] : r) {
    if (k.label == "Local") {
      EXPECT_EQ(kid("Local", 0, {{"Sub", 0}, {"ok", 0}}), k);
    }
  }
}

// ---- the stored lists ----

class GuiutilSelsyncSave : public GuiutilSelsync {
 protected:
  std::string cfgdb() const { return DEFAULT_CFGDB; }
  void SetUp() override {
    GuiutilSelsync::SetUp();
    const char *none[] = {nullptr};
    // Clears both lists before account() adds its rows. A folder dropped from an old list is
    // marked dirty, and here there are no rows yet that such a mark could spoil.
    ASSERT_EQ(0, guiutil_selsync_save_paths(none, none));
    account();
  }
  void TearDown() override {
    const char *none[] = {nullptr};
    // Runs before the base TearDown, because a save also reloads the lists into the options
    // record, which must be put back last.
    EXPECT_EQ(0, guiutil_selsync_save_paths(none, none));
    GuiutilSelsync::TearDown();
  }
  // Splits a list as the options record holds it: each path with its terminator, and an empty one
  // at the end.
  static std::vector<std::string> list(const char *l) {
    std::vector<std::string> out;
    for (const char *p = l; *p; p += strlen(p) + 1) out.push_back(p);
    return out;
  }
  // Reads the table with the sqlite3 program, so what is compared is what reached the database and
  // not the engine's copy. Each row is one line, in the order of insertion.
  std::vector<std::string> rows(const char *table) {
    std::string out;
    EXPECT_EQ(0, test_run(std::string("sqlite3 '") + cfgdb() + "' 'SELECT path FROM " + table + " ORDER BY rowid'",
                          &out));
    std::vector<std::string> v;
    size_t at = 0;
    while (at < out.size()) {
      size_t nl = out.find('\n', at);
      v.push_back(out.substr(at, nl - at));
      at = nl + 1;
    }
    return v;
  }
  // Takes copies, so the closing null pointers do not end up in the caller's vectors, which the
  // refusal test walks again afterwards. Mind the order: excludes come first here, includes first
  // in the facade call.
  int save(std::vector<const char *> exc, std::vector<const char *> inc = {}) {
    exc.push_back(nullptr);
    inc.push_back(nullptr);
    return guiutil_selsync_save_paths(inc.data(), exc.data());
  }
  std::string dirty() {
    std::string out;
    EXPECT_EQ(0, test_run("sqlite3 '" + statedb() + "' 'SELECT id FROM remotepaths WHERE dirty != 0 ORDER BY id'", &out));
    return out;
  }
  // The caller owns both the array and each string in it, so both are freed here.
  std::vector<std::string> stashes() {
    char **dirs = nullptr;
    std::vector<std::string> out;
    EXPECT_EQ(0, guiutil_stashed_backup_dirs(&dirs));
    for (char **d = dirs; d && *d; d++) {
      out.push_back(*d);
      free(*d);
    }
    free(dirs);
    return out;
  }
};

TEST_F(GuiutilSelsyncSave, SavedListsAreStoredReloadedAndStashed) {
  // Earlier saves, such as the one in SetUp, may have left stashes, so only the growth by one is
  // checked.
  size_t before = stashes().size();
  int32_t now = static_cast<int32_t>(apr_time_sec(apr_time_now()));
  ASSERT_EQ(0, save({"Docs", "Local/Sub"}));
  EXPECT_EQ((std::vector<std::string>{"Docs", "Local/Sub"}), rows("selsyncexcpaths"));
  EXPECT_EQ(std::vector<std::string>{}, rows("selsyncincpaths"));
  EXPECT_GE(test_sql_int(cfgdb(), "SELECT val FROM prefs WHERE name = 'updatetime'"), now);
  const char *inc = nullptr, *exc = nullptr;
  ASSERT_EQ(0, guiutil_selsync_fetch_paths(&inc, &exc));
  EXPECT_EQ(OPT->selsyncexcpaths, exc) << "a pointer into the options record";
  EXPECT_EQ((std::vector<std::string>{"Docs", "Local/Sub"}), list(exc)) << "in force at once";
  EXPECT_EQ(std::vector<std::string>{}, list(inc));
  std::vector<std::string> after = stashes();
  ASSERT_EQ(before + 1, after.size());
  // The newest stash is listed first. Its file joins the paths with line feeds and has none at the
  // end.
  EXPECT_EQ("Docs\nLocal/Sub", test_read_file(after[0] + "/selsyncexcpaths"));
}

TEST_F(GuiutilSelsyncSave, AFolderTakenOutOfTheListIsMarkedDirty) {
  // The plain form and the control panel's, stored as given.
  const std::pair<const char *, const char *> forms[] = {{"Docs", "Local/Sub"}, {"Docs/", "Local/Sub/"}};
  for (auto [docs, sub] : forms) {
    SCOPED_TRACE(docs);
    ASSERT_EQ(0, save({docs, sub}));
    EXPECT_EQ((std::vector<std::string>{docs, sub}), rows("selsyncexcpaths"));
    // Resets marks left by the round before, so those found below stem from the next save alone.
    ASSERT_EQ(0, sql_state("UPDATE remotepaths SET dirty = 0"));
    {
      LogMark mark;
      // Dropping Docs marks 42, then 43 and 44 below it, and the root 1 above. Rows such as 45 and
      // 61, which hang beside it, stay unmarked.
      ASSERT_EQ(0, save({sub}));
      EXPECT_TRUE(mark.has(std::string("'") + docs + "' has been removed, id 42"));
    }
    // The folder, everything below it, and its parents up to the root.
    EXPECT_EQ("1\n42\n43\n44\n", dirty());
    {
      LogMark mark;
      // Local/Sub exists only on disk, so there is no row to mark; the save succeeds all the same.
      ASSERT_EQ(0, save({}));
      EXPECT_TRUE(mark.has(std::string("'") + sub + "' has been removed, but no remote id found"));
    }
    EXPECT_EQ(std::vector<std::string>{}, rows("selsyncexcpaths"));
  }
}

TEST_F(GuiutilSelsyncSave, ListsAreStoredAsFarAsTheirFieldsHoldThem) {
  // A list needs the length of each path, one terminator for each and one closing zero. So 64510
  // needs 64512 bytes and fits, 64511 needs 64513 and does not, and two paths of 40000 need 80003.
  const std::string p64510(64510, 'a'), p64511(64511, 'b'), p40k1(40000, 'c'), p40k2(40000, 'd');
  // By the same sum two paths of 400 need 803 bytes and fit, while the third brings the need to
  // 1204.
  const std::string i400a(400, 'i'), i400b(400, 'j'), i400c(400, 'k');
  // Storing stops at the first path that does not fit: the short "after" and "x" behind it are
  // left out too, although they would have room.
  struct {
    const char *what;
    std::vector<const char *> exc, inc;
    std::vector<std::string> stored_exc, stored_inc;
    const char *line;
  } cases[] = {
      {"the longest path that fits", {p64510.c_str()}, {}, {p64510}, {}, nullptr},
      {"one byte more, and nothing after it",
       {p64511.c_str(), "after"},
       {},
       {},
       {},
       "too many excpaths (> 64513 bytes)"},
      {"two long paths: the first", {p40k1.c_str(), p40k2.c_str(), "x"}, {}, {p40k1}, {}, "too many excpaths (> 80003 bytes)"},
      {"the deprecated include list",
       {"Docs/"},
       {i400a.c_str(), i400b.c_str(), i400c.c_str()},
       {"Docs/"},
       {i400a, i400b},
       "too many incpaths (> 1204 bytes)"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    LogMark mark;
    // A list that is cut short still counts as saved; only the log line tells of it.
    ASSERT_EQ(0, save(c.exc, c.inc)) << "the reload succeeds";
    EXPECT_EQ(c.stored_exc, rows("selsyncexcpaths"));
    EXPECT_EQ(c.stored_inc, rows("selsyncincpaths"));
    EXPECT_EQ(c.stored_exc, list(OPT->selsyncexcpaths));
    EXPECT_EQ(c.stored_inc, list(OPT->selsyncincpaths));
    if (c.line) {
      EXPECT_TRUE(mark.has(c.line)) << mark.since();
    }
    // The warning must come when an include list is given and must be absent otherwise, so both
    // directions are checked.
    EXPECT_EQ(!c.inc.empty(), mark.has("unexpected entries for deprecated incpath"));
  }
}

TEST_F(GuiutilSelsyncSave, ASaveWithABadPathChangesNothing) {
  // The lists are filled first, so a save that went partly through would drop Docs and leave a
  // dirty mark, a changed table or a new stash.
  ASSERT_EQ(0, save({"Docs/", "Local/Sub/"}));
  ASSERT_EQ(0, sql_state("UPDATE remotepaths SET dirty = 0"));
  // Gathers what a save can change: the whole configuration database, the dirty marks and the
  // names of the stashes.
  auto snapshot = [&] {
    std::string cfg, state;
    EXPECT_EQ(0, test_run("sqlite3 '" + cfgdb() + "' .dump", &cfg));
    EXPECT_EQ(0, test_run("sqlite3 '" + statedb() + "' 'SELECT id, dirty FROM remotepaths ORDER BY id'", &state));
    std::string all = cfg + state;
    for (auto &s : stashes()) all += s + "\n";
    return all;
  };
  const std::string before = snapshot();
  struct {
    const char *what;
    std::vector<const char *> exc, inc;
  } cases[] = {
      {"a parent component", {"Docs/../..", "ok"}, {}},
      {"a leading slash", {"/etc"}, {}},
      {"a dot component", {"a/./b"}, {}},
      {"a line feed", {"Docs\nLocal"}, {}},
      {"a carriage return", {"Docs\r"}, {}},
      {"an empty path", {""}, {}},
      {"not UTF-8", {"bad\xff"}, {}},
      {"in the include list", {}, {"../up"}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    LogMark mark;
    EXPECT_EQ(1, save(c.exc, c.inc));
    EXPECT_TRUE(mark.has("refusing selective-sync path `")) << mark.since();
    // The window names the refused path by the same rule.
    int refused = 0;
    for (auto *list : {&c.exc, &c.inc})
      for (const char *path : *list) refused += guiutil_selsync_path_ok(path) ? 0 : 1;
    // Exactly one path in each case is bad. In the first case "ok" passes the rule, yet it is not
    // stored either, because one bad path refuses the whole save.
    EXPECT_EQ(1, refused);
    // The old and new lists must not even be compared, as that step would log removed folders.
    EXPECT_FALSE(mark.has("has been removed"));
    EXPECT_EQ(before, snapshot());
  }
  // The lists in force in memory stay as they were, not only those in the database.
  EXPECT_EQ((std::vector<std::string>{"Docs/", "Local/Sub/"}), list(OPT->selsyncexcpaths));
  EXPECT_EQ(1, guiutil_selsync_path_ok("Docs/Local/"));
  EXPECT_EQ(0, guiutil_selsync_path_ok(nullptr));
}

TEST(GuiutilSelsyncSort, CaseBlindAscending) {
  const char *names[] = {"beta", "Alpha", "gamma", "alpha2", "Beta"};
  // qsort passes pointers to the elements, so the comparison function gets the address of a string
  // pointer, not the string itself.
  qsort(names, 5, sizeof names[0], guiutil_strcmp_nc_asc);
  EXPECT_STREQ("Alpha", names[0]);
  EXPECT_STREQ("alpha2", names[1]);
  // "beta" and "Beta" compare equal and qsort does not promise to keep their order, so either may
  // come first.
  EXPECT_EQ(0, strcasecmp(names[2], "beta"));
  EXPECT_EQ(0, strcasecmp(names[3], "beta"));
  EXPECT_STREQ("gamma", names[4]);
}

}  // namespace
