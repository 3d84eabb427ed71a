// The local table rebuild on small trees in a sync folder of the test's
// own: new, changed and vanished entries, case changes, names left out
// (never deleted on doubt), case clashes, folder limits, cycles, the scan
// modes, exclusions and the one transaction of pass 2.
#include <apr_strings.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/opt_record.h"
#include "facade/guiutil.h"
#include "recon/recon_listing.h"
#include "recon/recon_rebuild.h"
#include "recon_fixture.h"
#include "state/state_remote.h"
#include "state/state_seen.h"

namespace {

class RebuildTest : public ReconTest {
 protected:
  std::string sync, cwd;
  global_options_t *savedopt = nullptr;
  void SetUp() override {
    ReconTest::SetUp();
    sync = test_tmpdir("sync");
    char buf[4096];
    cwd = getcwd(buf, sizeof buf);
    ASSERT_EQ(0, chdir(sync.c_str()));
    apr_cpystrn(opts.sharedfolder, sync.c_str(), sizeof opts.sharedfolder);
    // The log's blur option comes from the process's record (the same as the
    // handle's, which holds the folder limit and the sync folder).
    savedopt = OPT;
    OPT = &opts;
    SHM_STATUS = s->taskstatus;
    memset(SHM_STATUS->overfulldirs, 0, sizeof SHM_STATUS->overfulldirs);
  }
  void TearDown() override {
    STATE_LIST_TEST_HOOK = nullptr;
    OPT = savedopt;
    EXPECT_EQ(0, chdir(cwd.c_str()));
    ReconTest::TearDown();
  }
  void sh(const std::string &commands) { ASSERT_EQ(0, test_run("cd '" + sync + "' && " + commands)); }

  // Runs a rebuild; the excluded paths in excluded.
  std::vector<std::string> excluded;
  int rebuild(const char *dir = "", int mode = STATE_REBUILD_FULL, int maxdepth = STATE_REBUILD_MAXDEPTH,
              bool withlist = true) {
    apr_pool_t *p = nullptr;
    apr_pool_create(&p, mp);
    apr_array_header_t *list = withlist ? apr_array_make(p, 4, sizeof(const char *)) : nullptr;
    int r = state_rebuild_local(s, dir, mode, maxdepth, list, p);
    excluded.clear();
    for (int k = 0; list && k < list->nelts; k++) excluded.push_back(APR_ARRAY_IDX(list, k, const char *));
    apr_pool_destroy(p);
    return r;
  }
  bool reported(const std::string &path) const {
    for (const std::string &e : excluded)
      if (e == path) return true;
    return false;
  }

  // The row of a path, by walking labels: "id|pid|filetype|dirty|..." of the
  // columns asked for, or "" when there is none.
  std::string row(const std::string &path, const std::string &cols = "id, filetype, dirty") {
    int64_t pid = 0;
    std::string rest = path, out;
    while (true) {
      const size_t slash = rest.find('/');
      const std::string name = rest.substr(0, slash);
      const std::string q = "SELECT l.id FROM localpaths l JOIN labels b ON b.labelid = l.labelid WHERE l.pid = " +
                            std::to_string(pid) + " AND b.label = '" + name + "' AND l.id > 0";
      const std::string id = query(q);
      if (id.empty()) return "";
      pid = std::stoll(id);
      if (slash == std::string::npos) break;
      rest = rest.substr(slash + 1);
    }
    std::string expr = cols;
    for (size_t at = expr.find(", "); at != std::string::npos; at = expr.find(", ", at))
      expr.replace(at, 2, " || '|' || ");
    return query("SELECT " + expr + " FROM localpaths WHERE id = " + std::to_string(pid));
  }
  int64_t id_of(const std::string &path) { return std::stoll(row(path, "id")); }
  // Rows changed by the operations of the usage table (its lock entries
  // count waits, not rows).
  int64_t total_changes() {
    int64_t n = 0;
    for (const state_usage_t &u : s->usage)
      if (strcmp(u.name, "tlock") != 0 && strcmp(u.name, "plock") != 0) n += u.changes;
    return n;
  }
  static std::string sha1_hex(const std::string &content) {
    unsigned char md[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char *>(content.data()), content.size(), md);
    char hex[41];
    for (int k = 0; k < SHA_DIGEST_LENGTH; k++) snprintf(hex + 2 * k, 3, "%02x", md[k]);
    return hex;
  }
  static std::string sha1_prefix(const std::string &content) {
    return std::to_string(std::stoll(sha1_hex(content).substr(0, 15), nullptr, 16));
  }
  std::string overfull() const { return std::string(SHM_STATUS->overfulldirs); }
};

TEST_F(RebuildTest, NewChangedAndVanishedEntries) {
  sh("printf hello > f.txt && mkdir -p d/e && printf world > d/g.txt && printf x > d/e/h.txt");
  ASSERT_EQ(0, rebuild());
  const int64_t d = id_of("d");
  EXPECT_EQ("1|0|0|1", row("f.txt", "dirty, perms, pid, filetype"));
  EXPECT_EQ(std::to_string(d) + "|" + std::to_string(pathcrc(0, {"d", "g.txt"})) + "|" + sha1_prefix("world"),
            row("d/g.txt", "pid, pathcrc, shortdigest"));
  EXPECT_EQ(std::to_string(pathcrc(0, {"f.txt"})) + "|" + sha1_prefix("hello"), row("f.txt", "pathcrc, shortdigest"));
  // Every row of one rebuild carries its one time stamp.
  EXPECT_EQ("1", query("SELECT count(DISTINCT timestamp) FROM localpaths WHERE id > 0 AND pid <> -1 AND filetype <> 2"));

  // A second rebuild writes nothing.
  const std::string before = query("SELECT group_concat(id || ':' || timestamp || ':' || dirty, ' ') FROM localpaths");
  state_reset_usage(s);
  ASSERT_EQ(0, rebuild());
  EXPECT_EQ(before, query("SELECT group_concat(id || ':' || timestamp || ':' || dirty, ' ') FROM localpaths"));
  EXPECT_EQ(0, total_changes());

  // Changed, removed, removed again, a removed folder.
  exec("UPDATE localpaths SET dirty = 0");
  sh("printf 'hello again' > f.txt && rm d/g.txt");
  ASSERT_EQ(0, rebuild());
  EXPECT_EQ("1|1", row("f.txt", "filetype, dirty"));
  EXPECT_EQ(sha1_prefix("hello again"), row("f.txt", "shortdigest"));
  EXPECT_EQ("99|1", row("d/g.txt", "filetype, dirty"));
  const std::string gone = row("d/g.txt");
  exec("UPDATE localpaths SET dirty = 0");
  ASSERT_EQ(0, rebuild());
  EXPECT_EQ("99|0", row("d/g.txt", "filetype, dirty"));  // already gone: left alone
  const std::string inner = query("SELECT id || '|' || filetype || '|' || dirty FROM localpaths WHERE pid = " +
                                  std::to_string(id_of("d/e")));
  sh("rm -r d");
  ASSERT_EQ(0, rebuild());
  EXPECT_EQ(std::to_string(d) + "|99|1", row("d", "id, filetype, dirty"));
  // The rows below the vanished folder stay with their paths, as deletions
  // of its own (clean): none is left whose path could no longer be built.
  EXPECT_EQ(inner.substr(0, inner.find('|')) + "|99|0", row("d/e/h.txt", "id, filetype, dirty"));
  EXPECT_EQ("99|0", row("d/e", "filetype, dirty"));
  EXPECT_EQ("0", query("SELECT count(*) FROM localpaths AS c LEFT JOIN localpaths AS p ON (p.id = c.pid) "
                       "WHERE c.id > 0 AND p.id IS NULL"));

  // A folder of its name made again before anything looked (a swap through
  // a temporary name): the same row, and what the old one held and it lacks
  // is a deletion again, one level at a time.
  exec("UPDATE localpaths SET dirty = 0");
  sh("mkdir -p d/e && printf other > d/new.txt");
  ASSERT_EQ(0, rebuild());
  EXPECT_EQ(std::to_string(d) + "|2|1", row("d", "id, filetype, dirty"));
  EXPECT_EQ("99|1", row("d/g.txt", "filetype, dirty"));
  EXPECT_EQ("1|1", row("d/new.txt", "filetype, dirty"));
  EXPECT_EQ("2|1", row("d/e", "filetype, dirty"));
  EXPECT_EQ("99|1", row("d/e/h.txt", "filetype, dirty"));
  (void)gone;
}

TEST_F(RebuildTest, CaseRenameOfAFolderAfterADeletionInside) {
  for (int mode : {STATE_REBUILD_FULL, STATE_REBUILD_UPDATEONLY}) {
    SCOPED_TRACE(mode);
    sh("rm -rf ./* && mkdir d && printf x > d/x.txt && printf y > d/y.txt");
    exec("DELETE FROM localpaths WHERE id > 0");
    ASSERT_EQ(0, rebuild());
    exec("UPDATE localpaths SET dirty = 0");
    const int64_t folder = id_of("d");
    sh("rm d/x.txt && mv d D");
    ASSERT_EQ(0, rebuild("", mode));
    EXPECT_EQ(std::to_string(folder) + "|99|1", row("d")) << query("SELECT id, pid, labelid, filetype, dirty FROM localpaths");
    EXPECT_EQ("2|1", row("D", "filetype, dirty"));
    EXPECT_EQ("1|1", row("D/y.txt", "filetype, dirty"));
    EXPECT_EQ("", row("D/x.txt"));
  }
}

// A change of a file's item comes from the service while the file is
// renamed here in case only: the history page may be stored before the scan
// records the rename or after it. Either way the new spelling's row ends
// with the same mark, the verdict on what it holds (seen replaced, or
// overtaken and kept), so that taking the change in does the same.
TEST_F(RebuildTest, AFileRenamedInCaseOnlyTakesTheVerdictOnItWhicheverComesFirst) {
  const int64_t own = 7, author = 8, other = 9, SERVED = 1800000000000000, SEC = 1000000;
  // Landings after the held version: a deletion later than the take-in time
  // had seen it, and so had an edit written between the two.
  const int64_t SEEN = 2 * SEC, UNSEEN = SEC / 2, S = STATE_DIRTY_SEEN_REPLACED, O = STATE_DIRTY_OVERTAKEN;
  const char *const FILES[] = {"f.txt", "d/x.txt", "d/y.txt", "d/sub/z.txt"};
  opts.deviceid = own;
  const struct {
    const char *what, *moves, *changed;
    int64_t landed;
    bool deletion;
    const char *renamed;
    int64_t want;
  } cases[] = {
      {"a file, its deletion seen", "mv f.txt F.txt", "f.txt", SEEN, true, "F.txt", S},
      {"a file, its deletion unseen", "mv f.txt F.txt", "f.txt", UNSEEN, true, "F.txt", O},
      {"a file, replaced having seen it", "mv f.txt F.txt", "f.txt", SEEN, false, "F.txt", S},
      {"a file, replaced unseen", "mv f.txt F.txt", "f.txt", UNSEEN, false, "F.txt", O},
      {"its folder, the file deleted having seen it", "mv d D", "d/x.txt", SEEN, true, "D/x.txt", S},
      {"its folder, the file replaced unseen", "mv d D", "d/x.txt", UNSEEN, false, "D/x.txt", O},
      {"its folder, another file deleted", "mv d D", "d/y.txt", SEEN, true, "D/x.txt", 1},
      {"its folder, a folder in it deleted unseen", "mv d D", "d/sub", UNSEEN, true, "D/sub", O},
      {"a file changed here once renamed", "mv f.txt F.txt && printf changed > F.txt", "f.txt", SEEN, true, "F.txt",
       1},
  };
  apr_array_header_t *page = apr_array_make(mp, 4, sizeof(state_info_t *));
  auto rec = [&](int64_t id, int64_t pid, const char *label, int32_t filetype, int64_t blobid) {
    state_info_t *i = static_cast<state_info_t *>(apr_pcalloc(mp, sizeof(state_info_t)));
    SI_SET(i, id, id);
    SI_SET(i, pid, pid);
    SI_SET(i, label, apr_pstrdup(mp, label));
    SI_SET(i, labelid, util_to_labelid(label));
    SI_SET(i, filetype, filetype);
    SI_SET(i, blobid, blobid);
    SI_SET(i, mtime, SERVED - SEC);
    SI_SET(i, active, static_cast<int64_t>(1));
    SI_SET(i, servtime, SERVED);
    SI_SET(i, blobtype, static_cast<int64_t>(filetype == SI_FILETYPE_FILE ? SI_BTYPE_FILE : 0));
    SI_SET(i, dirty, static_cast<int64_t>(0));
    SI_SET(i, eventdeviceid, author);
    APR_ARRAY_PUSH(page, state_info_t *) = i;
    return i;
  };
  auto put = [&] {
    ASSERT_EQ(0, state_replace_remote(s, page, mp));
    page->nelts = 0;
  };
  for (const auto &c : cases) {
    for (bool pagefirst : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (pagefirst ? ", the page first" : ", the scan first"));
      sh("rm -rf ./* && mkdir -p d/sub");
      exec("DELETE FROM localpaths WHERE id > 0");
      exec("DELETE FROM remotepaths WHERE id > 0");
      for (const char *f : FILES) sh(std::string("printf '%s' ") + f + " > " + f);
      ASSERT_EQ(0, rebuild());
      exec("UPDATE localpaths SET dirty = 0");
      // The service as this device last took it in, each row at its path.
      rec(1, 0, "", SI_FILETYPE_DIR, 0);
      rec(10, 1, "d", SI_FILETYPE_DIR, 0);
      rec(11, 10, "sub", SI_FILETYPE_DIR, 0);
      for (int64_t k = 0; k < 4; k++) {
        const std::string path = FILES[k], name = path.substr(path.rfind('/') + 1);
        exec("INSERT OR REPLACE INTO blobs (blobid, cachekey, datakey, digest, shortdigest, shareid, shareseq, pending, "
             "blobsize) VALUES (" + std::to_string(500 + k) + ", 'c', 'k', '" + sha1_hex(path) + "', 0, 0, 0, 0, 1)");
        rec(20 + k, k == 0 ? 1 : k == 3 ? 11 : 10, name.c_str(), SI_FILETYPE_FILE, 500 + k);
      }
      put();
      exec("UPDATE remotepaths SET pathcrc = (SELECT l.pathcrc FROM localpaths AS l WHERE l.labelid = "
           "remotepaths.labelid AND l.id > 0) WHERE id > 1");
      // Another device's change: the files below a deleted folder go with it.
      exec("INSERT OR REPLACE INTO blobs (blobid, cachekey, datakey, digest, shortdigest, shareid, shareseq, pending, "
           "blobsize) VALUES (509, 'c', 'k', '" + sha1_hex("another device's version") + "', 0, 0, 0, 0, 1)");
      for (int64_t k = 0; k < 4; k++) {
        const std::string path = FILES[k];
        if (path != c.changed && path.rfind(std::string(c.changed) + "/", 0) != 0) continue;
        state_info_t *i = rec(20 + k, k == 0 ? 1 : k == 3 ? 11 : 10, path.substr(path.rfind('/') + 1).c_str(),
                              SI_FILETYPE_FILE, c.deletion ? 500 + k : 509);
        SI_SET(i, active, static_cast<int64_t>(c.deletion ? -1 : 1));
      }
      if (std::string(c.changed) == "d/sub") SI_SET(rec(11, 10, "sub", SI_FILETYPE_DIR, 0), active, int64_t{-1});
      for (int k = 0; k < page->nelts; k++) {
        state_info_t *i = APR_ARRAY_IDX(page, k, state_info_t *);
        SI_SET(i, dirty, static_cast<int64_t>(1));
        SI_SET(i, eventdeviceid, other);
        SI_SET(i, mtime, SERVED + SEC);
        SI_SET(i, servtime, SERVED + c.landed);
      }
      if (pagefirst) put();
      sh(c.moves);
      ASSERT_EQ(0, rebuild());
      if (!pagefirst) put();
      EXPECT_EQ(std::to_string(c.want), row(c.renamed, "dirty"));
    }
  }
}

TEST_F(RebuildTest, CaseRenamesAndNfcNames) {
  sh("printf n > notes.txt && mkdir sub && printf m > sub/notes.txt && mkdir d && printf f > d/f.txt");
  ASSERT_EQ(0, rebuild());
  exec("UPDATE localpaths SET dirty = 0");
  const int64_t top = id_of("notes.txt"), inner = id_of("sub/notes.txt"), folder = id_of("d");
  sh("mv notes.txt Notes.txt && mv sub/notes.txt sub/Notes.txt && mv d D");
  ASSERT_EQ(0, rebuild());
  // A rename in case only is a rename: the old spelling's row is a deletion
  // to send, the new spelling a new item with all below it; the old folder's
  // child stays as a settled deletion of its own, as below any vanished folder.
  for (const char *p : {"notes.txt", "sub/notes.txt", "d"}) EXPECT_EQ("99|1", row(p, "filetype, dirty")) << p;
  EXPECT_EQ("99|0", row("d/f.txt", "filetype, dirty"));
  for (const char *p : {"Notes.txt", "sub/Notes.txt", "D/f.txt"}) {
    EXPECT_EQ("1|1", row(p, "filetype, dirty")) << p;
    EXPECT_GT(id_of(p), std::max({top, inner, folder})) << p;
  }
  EXPECT_EQ("2|1", row("D", "filetype, dirty"));
  // One live row per name but for case.
  EXPECT_EQ("3", query("SELECT count(*) FROM localpaths l JOIN labels b USING (labelid) "
                       "WHERE lower(b.label) IN ('notes.txt', 'd') AND l.filetype <> 99"));

  // A new NFD name ends as an NFC file with an NFC row.
  sh("printf c > \"$(printf 'cafe\\314\\201.txt')\"");
  ASSERT_EQ(0, rebuild());
  struct stat st;
  EXPECT_EQ(0, stat("caf\xc3\xa9.txt", &st));
  EXPECT_NE(0, stat("cafe\xcc\x81.txt", &st));
  EXPECT_EQ("1|1", row("caf\xc3\xa9.txt", "filetype, dirty"));
}

// A synced, clean file whose entry becomes doubtful keeps its row exactly,
// is reported, and is logged once however often it is met.
TEST_F(RebuildTest, NeverDeletesOnDoubt) {
  const struct {
    const char *what, *change, *path, *logline;
  } cases[] = {
      {"dangling link", "rm a/f.txt && ln -s nowhere a/f.txt", "a/f.txt", "left out `a/f.txt`: it cannot be examined"},
      {"link loop", "rm a/f.txt && ln -s f2 a/f.txt && ln -s f.txt a/f2", "a/f.txt",
       "left out `a/f.txt`: it cannot be examined"},
      {"NFD twin", "printf t > \"$(printf 'a/cafe\\314\\201.txt')\"", "a/cafe\xcc\x81.txt",
       "left out `a/cafe\xcc\x81.txt`: `a/caf\xc3\xa9.txt` exists beside it"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    sh("rm -rf a && mkdir a && printf 1 > a/f.txt && printf 2 > \"$(printf 'a/caf\\303\\251.txt')\"");
    ASSERT_EQ(0, rebuild());
    exec("UPDATE localpaths SET dirty = 0");
    const std::string before = query("SELECT group_concat(id || ':' || dirty || ':' || filetype, ' ') FROM localpaths");
    sh(c.change);
    for (int k = 0; k < 3; k++) {
      ASSERT_EQ(0, rebuild());
      EXPECT_TRUE(reported(c.path));
    }
    EXPECT_EQ(before, query("SELECT group_concat(id || ':' || dirty || ':' || filetype, ' ') FROM localpaths"));
    EXPECT_EQ(1u, count(log(), c.logline));
  }
}

TEST_F(RebuildTest, CaseClashesKeepOneSpelling) {
  sh("printf 1 > a.txt");
  ASSERT_EQ(0, rebuild());
  sh("printf 2 > A.txt && printf 3 > b.TXT && printf 4 > B.txt");
  ASSERT_EQ(0, rebuild());
  EXPECT_EQ("1", query("SELECT count(*) FROM localpaths l JOIN labels b USING (labelid) WHERE lower(b.label) = 'a.txt'"));
  EXPECT_NE("", row("a.txt"));
  EXPECT_EQ("", row("A.txt"));
  EXPECT_TRUE(reported("A.txt"));
  // Two new spellings at once: the byte-smaller one gets the row.
  EXPECT_NE("", row("B.txt"));
  EXPECT_EQ("", row("b.TXT"));
  EXPECT_TRUE(reported("b.TXT"));
  const std::string rows = query("SELECT count(*), max(id) FROM localpaths");
  state_reset_usage(s);
  for (int k = 0; k < 10; k++) ASSERT_EQ(0, rebuild());
  EXPECT_EQ(rows, query("SELECT count(*), max(id) FROM localpaths"));
  EXPECT_EQ(0, total_changes());
  EXPECT_EQ(1u, count(log(), "left out `A.txt`"));

  // An older table with two spellings of one key keeps one row: with a row
  // each, the byte-smaller name wins, and the other row goes (never as a
  // deletion to send).
  local(900, 0, 1, "A.txt");
  ASSERT_EQ(0, rebuild());
  EXPECT_NE("", row("A.txt"));  // rewritten: the old row did not match the file
  EXPECT_EQ("", row("a.txt"));
  EXPECT_EQ("0", query("SELECT count(*) FROM localpaths WHERE filetype = 99"));
}

// A rescan of a new folder alone (the watcher names it before its parent)
// leaves it to its folder's listing: a twin of a synced item gets no row,
// nor does anything inside it, and the synced item keeps its row.
TEST_F(RebuildTest, RescanOfATwinAloneGivesItNoRow) {
  const struct {
    const char *what, *synced, *make, *rescan, *twin;
  } cases[] = {
      {"a folder beside a synced folder", "mkdir d && printf 1 > d/f.txt", "mkdir D && printf 2 > D/t.txt", "D", "D"},
      {"a folder below it", "mkdir d && printf 1 > d/f.txt", "mkdir -p D/sub && printf 2 > D/sub/t.txt", "D/sub",
       "D"},
      {"a folder beside a synced file", "printf 1 > x.txt", "mkdir X.TXT && printf 2 > X.TXT/t.txt", "X.TXT",
       "X.TXT"},
      {"a twin in a synced folder", "mkdir -p d/e && printf 1 > d/e/f.txt", "mkdir d/E && printf 2 > d/E/t.txt", "d/E",
       "d/E"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    sh("rm -rf ./* && " + std::string(c.synced));
    ASSERT_EQ(0, rebuild());
    exec("UPDATE localpaths SET dirty = 0");
    const std::string before = query("SELECT group_concat(id || ':' || dirty || ':' || filetype, ' ') FROM localpaths");
    sh(c.make);
    // The watcher's order: the deeper path first, then its folders.
    ASSERT_EQ(0, rebuild(c.rescan));
    EXPECT_TRUE(reported(c.twin));
    EXPECT_EQ(before, query("SELECT group_concat(id || ':' || dirty || ':' || filetype, ' ') FROM localpaths"));
    const std::string top = std::string(c.twin).find('/') == std::string::npos ? "" : "d";
    ASSERT_EQ(0, rebuild(top.c_str(), STATE_REBUILD_UPDATEONLY));
    EXPECT_TRUE(reported(c.twin));
    EXPECT_EQ(before, query("SELECT group_concat(id || ':' || dirty || ':' || filetype, ' ') FROM localpaths"));
  }
  // Two new spellings at once: the one the listing keeps (the byte-smaller)
  // gets its rows, whichever is rescanned first.
  sh("rm -rf ./* && mkdir e E && printf 1 > e/1 && printf 2 > E/2");
  ASSERT_EQ(0, rebuild("e"));
  EXPECT_TRUE(reported("e"));
  ASSERT_EQ(0, rebuild("E"));
  ASSERT_EQ(0, rebuild("", STATE_REBUILD_UPDATEONLY));
  EXPECT_NE("", row("E/2"));
  EXPECT_EQ("", row("e"));
  EXPECT_TRUE(reported("e"));
}

// A folder renamed in case only, its new spelling rescanned alone before its
// folder (the watcher's order): the rescan starts at the folder, whose
// listing takes the old spelling as gone and the new one as new, and the
// rescan of the folder itself changes nothing more.
TEST_F(RebuildTest, RescanOfAFolderRenamedInCaseOnlyStartsAtItsFolder) {
  const struct {
    const char *what, *rename, *rescan, *old, *made, *folder;
  } cases[] = {
      {"at the top", "mv d D", "D", "d", "D/e/f.txt", ""},
      {"below a synced folder", "mv d/e d/E", "d/E", "d/e", "d/E/f.txt", "d"},
      {"the rescan of a folder below it", "mv d D", "D/e", "d", "D/e/f.txt", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    sh("rm -rf ./* && mkdir -p d/e && printf 1 > d/e/f.txt");
    ASSERT_EQ(0, rebuild());
    exec("UPDATE localpaths SET dirty = 0");
    const int64_t old = id_of("d/e/f.txt");
    sh(c.rename);
    ASSERT_EQ(0, rebuild(c.rescan));
    EXPECT_FALSE(reported(c.rescan));
    EXPECT_TRUE(logged(std::string("the rescan of `") + c.rescan + "` starts at"));
    EXPECT_EQ("99|1", row(c.old, "filetype, dirty"));
    EXPECT_EQ("1|1", row(c.made, "filetype, dirty"));
    EXPECT_GT(id_of(c.made), old);
    const std::string pid = *c.folder ? std::to_string(id_of(c.folder)) : "0";
    const std::string name = std::string(c.old).substr(*c.folder ? strlen(c.folder) + 1 : 0);
    EXPECT_EQ("1", query("SELECT count(*) FROM localpaths l JOIN labels b USING (labelid) WHERE l.pid = " + pid +
                         " AND lower(b.label) = lower('" + name + "') AND l.filetype <> 99 AND l.id > 0"));
    const std::string rows = query("SELECT group_concat(id || ':' || filetype, ' ') FROM localpaths ORDER BY id");
    ASSERT_EQ(0, rebuild("", STATE_REBUILD_UPDATEONLY));
    EXPECT_EQ(rows, query("SELECT group_concat(id || ':' || filetype, ' ') FROM localpaths ORDER BY id"));
  }
}

// Case twins in a folder renamed or moved here: none has a row there, and
// the one synced before (a file with a row of its identity, a folder
// holding one) keeps its place whatever order the rescans come in; the one
// left out stays out, with nothing below it.
TEST_F(RebuildTest, CaseTwinsMovedWithTheirFolderKeepTheSyncedOne) {
  const struct {
    const char *what;
    std::vector<const char *> rescans;
  } cases[] = {
      {"the whole folder", {""}},
      {"the new folder first", {"y", ""}},
      {"a twin first", {"y/CHI0", "y/chi0", "y", ""}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    sh("rm -rf ./* && mkdir -p x/chi0/sub && printf 1 > x/chi0/f1 && printf 2 > x/chi0/sub/f2 && printf 3 > x/chi.txt");
    ASSERT_EQ(0, rebuild());
    sh("mkdir x/CHI0 && printf n > x/CHI0/n && printf t > x/CHI.txt");
    ASSERT_EQ(0, rebuild());
    EXPECT_TRUE(reported("x/CHI0"));
    EXPECT_TRUE(reported("x/CHI.txt"));
    sh("mv x y");
    for (const char *dir : c.rescans) ASSERT_EQ(0, rebuild(dir));
    EXPECT_TRUE(reported("y/CHI0"));
    EXPECT_TRUE(reported("y/CHI.txt"));
    for (const char *p : {"y/chi0/f1", "y/chi0/sub/f2", "y/chi.txt"}) EXPECT_EQ("1|1", row(p, "filetype, dirty")) << p;
    EXPECT_EQ("", row("y/CHI0"));
    EXPECT_EQ("", row("y/CHI.txt"));
    EXPECT_EQ("99", row("x", "filetype"));
  }
  // Two new spellings none of which was synced: the byte-smaller one.
  sh("rm -rf ./* && mkdir -p n/e n/E && printf 1 > n/e/1 && printf 2 > n/E/2");
  ASSERT_EQ(0, rebuild());
  EXPECT_NE("", row("n/E/2"));
  EXPECT_TRUE(reported("n/e"));
}

// A synced item moved beside its case twin holds what this client has in
// step elsewhere: it is renamed aside under this device's conflict name and
// gets its rows there, so that it stays synced and its old place goes as a
// move. A twin made here (holding nothing synced) stays left out.
TEST_F(RebuildTest, ASyncedItemMovedBesideItsCaseTwinIsRenamedAside) {
  const struct {
    const char *what, *setup, *move;
    std::vector<const char *> rescans;
    const char *aside, *kept, *gone;
  } cases[] = {
      {"a folder beside a synced folder",
       "mkdir -p c/sub p/C && printf 8 > c/f8 && printf 9 > c/sub/f9 && printf 4 > p/C/f4", "mv c p/c", {"p", ""},
       "p/c-CONFLICT-1-(42)/sub/f9", "p/C/f4", "c"},
      {"a file beside a synced file", "mkdir d && printf 1 > f.txt && printf 2 > d/F.txt", "mv f.txt d/f.txt",
       {"d", ""}, "d/f-CONFLICT-1-(42).txt", "d/F.txt", "f.txt"},
      {"two synced folders moved in, the byte-smaller keeps its name",
       "mkdir -p a/x b/X n && printf 1 > a/x/1 && printf 2 > b/X/2", "mv a/x n/x && mv b/X n/X", {""},
       "n/x-CONFLICT-1-(42)/1", "n/X/2", "a/x"},
  };
  snprintf(opts.conflictext, sizeof opts.conflictext, "CONFLICT");
  opts.deviceid = 42;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    sh(std::string("rm -rf ./* && ") + c.setup);
    ASSERT_EQ(0, rebuild());
    exec("UPDATE localpaths SET dirty = 0");
    sh(c.move);
    for (const char *dir : c.rescans) ASSERT_EQ(0, rebuild(dir));
    EXPECT_TRUE(excluded.empty()) << excluded.front();
    EXPECT_EQ("1|1", row(c.aside, "filetype, dirty"));
    EXPECT_EQ("1", row(c.kept, "filetype"));
    EXPECT_EQ("99", row(c.gone, "filetype"));
    EXPECT_EQ(0, access(c.aside, F_OK));
  }
}

TEST_F(RebuildTest, NonUtf8NameIsLeftOut) {
  sh("printf b > \"$(printf 'bad\\377.txt')\" && printf g > good.txt && printf h > hello.txt");
  ASSERT_EQ(0, rebuild());
  EXPECT_NE("", row("good.txt"));
  EXPECT_NE("", row("hello.txt"));
  EXPECT_EQ("2", query("SELECT count(*) FROM localpaths WHERE id > 0 AND filetype = 1"));
  EXPECT_TRUE(reported("bad\xff.txt"));
}

TEST_F(RebuildTest, FolderLimit) {
  sh("mkdir -p big small && touch big/1 big/2 big/3 big/4 small/1");
  opts.maxfilesindir = 5;
  ASSERT_EQ(0, rebuild());
  EXPECT_TRUE(logged("left out `big`: number of files in directory = 6 (> 5 files)"));
  EXPECT_TRUE(reported("big"));
  EXPECT_EQ("", query("SELECT id FROM localpaths WHERE pid = " + std::to_string(id_of("big"))));
  EXPECT_NE("", row("small/1"));
  EXPECT_EQ("50#big\n", overfull());

  // Update-only scans take a scanned folder off the list and add new ones.
  sh("rm big/4 && mkdir -p other && touch other/1 other/2 other/3 other/4");
  ASSERT_EQ(0, rebuild("other", STATE_REBUILD_UPDATEONLY));
  EXPECT_EQ("50#big\n50#other\n", overfull());
  ASSERT_EQ(0, rebuild("big", STATE_REBUILD_UPDATEONLY));
  EXPECT_EQ("50#other\n", overfull());
  EXPECT_NE("", row("big/3"));
  // A full rebuild replaces the list.
  sh("touch big/4 && rm other/4");
  ASSERT_EQ(0, rebuild());
  EXPECT_EQ("50#big\n", overfull());

  opts.maxfilesindir = 0;
  ASSERT_EQ(0, rebuild());
  EXPECT_EQ("", overfull());
  EXPECT_NE("", row("big/4"));
}

TEST_F(RebuildTest, OverfullListLines) {
  const std::string b = sync + "/b";
  apr_array_header_t *first = apr_array_make(mp, 3, sizeof(const char *));
  for (const char *d : {"a", b.c_str(), "a"}) APR_ARRAY_PUSH(first, const char *) = d;
  ASSERT_EQ(0, guiutil_note_overfull_dirs(first, 0, mp));
  EXPECT_EQ("50#a\n50#b\n", overfull());
  apr_array_header_t *gone = apr_array_make(mp, 2, sizeof(const char *));
  for (const char *d : {"a", "zzz"}) APR_ARRAY_PUSH(gone, const char *) = d;
  ASSERT_EQ(0, guiutil_remove_underfull_dirs(gone, mp));
  EXPECT_EQ("50#b\n", overfull());
  // A line that does not fit is left out; nothing is cut.
  std::vector<std::string> many;
  for (int k = 0; k < 40; k++) many.push_back(std::string(60, 'x') + std::to_string(k));
  apr_array_header_t *dirs = apr_array_make(mp, 40, sizeof(const char *));
  for (const std::string &m : many) APR_ARRAY_PUSH(dirs, const char *) = m.c_str();
  ASSERT_EQ(0, guiutil_note_overfull_dirs(dirs, 1, mp));
  const std::string list = overfull();
  EXPECT_LT(list.size(), sizeof SHM_STATUS->overfulldirs);
  EXPECT_EQ('\n', list.back());
}

TEST_F(RebuildTest, Cycles) {
  sh("mkdir -p a/b && printf 1 > a/b/f && ln -s .. a/b/up");
  ASSERT_EQ(0, rebuild());
  EXPECT_EQ("2", row("a/b/up", "filetype"));
  EXPECT_TRUE(reported("a/b/up"));
  EXPECT_TRUE(logged("cyclic directory structure detected in `a/b/up` (contents synced in `a`)"));
  EXPECT_EQ("", query("SELECT id FROM localpaths WHERE pid = " + std::to_string(id_of("a/b/up"))));

  // A cycle among the starting folder's ancestors: success, nothing done.
  const std::string before = query("SELECT group_concat(id, ' ') FROM localpaths");
  sh("printf n > a/new");
  ASSERT_EQ(0, rebuild("a/b/up/b", STATE_REBUILD_UPDATEONLY));
  EXPECT_EQ(before, query("SELECT group_concat(id, ' ') FROM localpaths"));

  // Without the check the depth limit ends the descent.
  opts.disablesymlinkcheck = 1;
  ASSERT_EQ(0, rebuild("", STATE_REBUILD_FULL, 6));
  EXPECT_NE("", row("a/b/up/b/up/b/f"));
  EXPECT_EQ("", row("a/b/up/b/up/b/up/b/f"));
}

TEST_F(RebuildTest, Modes) {
  sh("mkdir -p old && printf 1 > old/f");
  ASSERT_EQ(0, rebuild());
  sh("printf 2 > old/g && mkdir -p new/deep && printf 3 > new/deep/h");
  ASSERT_EQ(0, rebuild("", STATE_REBUILD_UPDATEONLY));
  EXPECT_NE("", row("new/deep/h"));  // the new folder is scanned completely
  EXPECT_EQ("", row("old/g"));       // an existing one is not entered

  // A folder that vanished before its scan: nothing done.
  state_reset_usage(s);
  EXPECT_EQ(0, rebuild("gone", STATE_REBUILD_UPDATEONLY));
  EXPECT_EQ(0, total_changes());

  // The whole folder: while it is listed, a zero stamp and an empty base name.
  static int64_t stamp;
  static std::string message;
  stamp = 1;
  STATE_LIST_TEST_HOOK = [](const char *path) {
    if (strchr(path, '/')) return;
    stamp = tasks_stamp_load(&SHM_STATUS->scanprog.stamp);
    message = SHM_STATUS->indexlocal.msg1;
  };
  ASSERT_EQ(0, rebuild("", STATE_REBUILD_SILENT));
  STATE_LIST_TEST_HOOK = nullptr;
  EXPECT_EQ(0, stamp);
  EXPECT_EQ("pass1: ", message);
  EXPECT_NE("", row("old/g"));
  ASSERT_EQ(0, rebuild("old"));
  EXPECT_STREQ("pass1: old", s->taskstatus->indexlocal.msg1);
  EXPECT_STREQ("old", s->taskstatus->scanprog.path);
  // Read as its writers write it: the packed block leaves it unaligned.
  EXPECT_NE(0, tasks_stamp_load(&s->taskstatus->scanprog.stamp));
}

TEST_F(RebuildTest, Exclusions) {
  sh("mkdir -p big && printf 1 > keep.txt && printf 2 > drop.tmp && printf 3 > '~x.tmp' && touch big/1 big/2"
     " && ln -s . loop");
  ASSERT_EQ(0, rebuild());
  const int64_t drop = id_of("drop.tmp");
  set_list(opts.excludepatterns, {"*.tmp"});
  set_list(opts.ignorepatterns, {"~*.tmp"});
  ASSERT_EQ(0, rebuild());
  EXPECT_EQ("", query("SELECT id FROM localpaths WHERE id = " + std::to_string(drop)));
  EXPECT_TRUE(reported("drop.tmp"));
  EXPECT_FALSE(reported("~x.tmp"));
  EXPECT_NE("", row("keep.txt"));

  // The read-only reset passes no list: over-full and cyclic folders are skipped quietly.
  opts.maxfilesindir = 3;
  EXPECT_EQ(0, rebuild("", STATE_REBUILD_UPDATEONLY, STATE_REBUILD_MAXDEPTH, false));
  EXPECT_EQ(0, rebuild("", STATE_REBUILD_FULL, STATE_REBUILD_MAXDEPTH, false));
}

TEST_F(RebuildTest, RowsWrittenInOneTransaction) {
  sh("mkdir -p many && cd many && seq 1 10000 | xargs touch");
  apr_array_header_t *todo = apr_array_make(mp, 10000, sizeof(state_rebuild_todo_t *));
  apr_hash_t *seen = apr_hash_make(mp);
  ASSERT_EQ(0, state_rebuild_local_pass1(s, "", STATE_REBUILD_FULL, 128, todo, nullptr, seen, mp));
  ASSERT_EQ(10003, todo->nelts);  // the folder's entry, two folders' own items and the files
  static int commits;
  commits = 0;
  STATE_TEST_COMMIT = [](state_t *) -> int {
    commits++;
    return SQLITE_OK;
  };
  ASSERT_EQ(0, state_populate_localpaths(s, todo, STATE_REBUILD_FULL, mp));
  STATE_TEST_COMMIT = nullptr;
  EXPECT_EQ(1, commits);
  EXPECT_EQ("10000", query("SELECT count(*) FROM localpaths WHERE filetype = 1"));
}

}  // namespace
