// The remote graft over a fixture sync folder: its cache with the trash
// store, local rows with their digest-cache entries, and the blobs and share
// keys that tell which contents the service holds. The engine runs without
// transfer threads; the test works in the sync folder, as the worker does.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/crc64.h"
#include "base/util.h"
#include "openfiles.h"
#include "recon/recon_todo.h"
#include "state/state_seen.h"
#include "statehandle.h"
#include "tasks_support.h"
#include "transfer/cache.h"

extern char **environ;

namespace {

int DIGESTS_READ = 0;
int counting_digest(const char **digest, const char *path, apr_pool_t *mp) {
  DIGESTS_READ++;
  return util_file_digest(digest, path, mp);
}

std::string sha1(const std::string &text) {
  apr_pool_t *p = nullptr;
  apr_pool_create(&p, nullptr);
  const char *hex = nullptr;
  EXPECT_EQ(0, util_digest(&hex, text.data(), text.size(), p));
  std::string out = hex ? hex : "";
  apr_pool_destroy(p);
  return out;
}

// One entry of the todo list as the tests compare it: the code and the row
// id, or the code and the path.
struct entry_t {
  int32_t code;
  int64_t id;
  std::string path;
  bool operator==(const entry_t &o) const { return code == o.code && id == o.id && path == o.path; }
};
std::ostream &operator<<(std::ostream &os, const entry_t &e) {
  return os << "(" << e.code << ", " << (e.path.empty() ? std::to_string(e.id) : e.path) << ")";
}

class GraftRemote : public StateHandleTest {
 protected:
  GraftRemote() : StateHandleTest("zelvo-grafttest") {}
  tasks_t *t = nullptr;
  apr_thread_mutex_t *mtx = nullptr;
  apr_thread_cond_t *cond = nullptr;
  int flag = 0;
  tasks_calls_t oldcalls{};
  global_options_t *oldopt = nullptr;
  std::string sync, cachedir, outside;
  char oldcwd[PATH_MAX] = {};
  apr_array_header_t *todo = nullptr;
  pid_t holder = -1;
  mode_t oldmask = 022;
  int64_t next_id = 100;
  std::map<std::string, int64_t> ids;  // local row of each path

  void SetUp() override {
    StateHandleTest::SetUp();
    sync = dir + "/sync";
    outside = dir + "/outside";
    ASSERT_EQ(0, test_run("mkdir -p '" + sync + "' '" + outside + "'"));
    snprintf(opts.sharedfolder, sizeof opts.sharedfolder, "%s", sync.c_str());
    memcpy(opts.excludepatterns, "*.tmp\0\0", 7);
    opts.blurlogs = 0;
    oldopt = OPT;
    OPT = &opts;
    oldmask = umask(022);
    create(-1);
    oldcalls = TASKS_CALLS;
    TASKS_CALLS = tasks_doubles();
    TASKS_CALLS.cache_create = cache_create;
    apr_thread_mutex_create(&mtx, APR_THREAD_MUTEX_DEFAULT, mp);
    apr_thread_cond_create(&cond, mp);
    ASSERT_EQ(0, tasks_create(&t, s, nullptr, nullptr, &opts, cond, mtx, &flag, mp));
    cachedir = sync + "/Zelvo.Cache";
    ASSERT_NE(nullptr, getcwd(oldcwd, sizeof oldcwd));
    ASSERT_EQ(0, chdir(sync.c_str()));
    // Contents the service holds are the blobs with a known share key.
    exec("INSERT INTO sharekeys (shareid, shareseq, sharekey) VALUES (7, 1, 'k')");
    todo = apr_array_make(mp, STATE_TODO_ROOM, sizeof(state_postprocess_t));
    VERBOSE = VERBOSE_STATE;
    DIGESTS_READ = 0;
  }
  void TearDown() override {
    release();
    TASKS_FILE_DIGEST = util_file_digest;
    TASKS_GRAFT_TEST_HOOK = nullptr;
    if (oldcwd[0]) {
      EXPECT_EQ(0, chdir(oldcwd));
    }
    if (t) tasks_stop(t);
    TASKS_CALLS = oldcalls;
    OPT = oldopt;
    umask(oldmask);
    StateHandleTest::TearDown();
  }

  // ---- the fixture builder ----

  void write(const std::string &path, const std::string &content) { test_write_file(sync + "/" + path, content); }
  std::string read(const std::string &path) { return test_read_file(sync + "/" + path); }
  bool exists(const std::string &path) {
    struct stat st;
    return lstat((sync + "/" + path).c_str(), &st) == 0;
  }
  int64_t pathcrc(const std::string &path) {
    uint64_t crc = 0;
    size_t at = 0;
    while (at <= path.size()) {
      size_t e = path.find('/', at);
      if (e == std::string::npos) e = path.size();
      crc = crc64_path(crc, path.substr(at, e - at).c_str());
      at = e + 1;
    }
    return static_cast<int64_t>(crc);
  }
  int64_t parent_id(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? 0 : ids.at(path.substr(0, slash));
  }
  std::string base(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
  }
  void labelrow(const std::string &name) {
    sqlite3_stmt *st = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(db, "INSERT OR IGNORE INTO labels (labelid, label) VALUES (?, ?)", -1,
                                            &st, nullptr));
    sqlite3_bind_int64(st, 1, util_to_labelid(name.c_str()));
    sqlite3_bind_text(st, 2, name.c_str(), -1, SQLITE_TRANSIENT);
    EXPECT_EQ(SQLITE_DONE, sqlite3_step(st));
    sqlite3_finalize(st);
  }
  // A local folder row (made on disk too, unless rowonly).
  int64_t localdir(const std::string &path, bool rowonly = false) {
    if (!rowonly) {
      EXPECT_EQ(0, test_run("mkdir -p '" + sync + "/" + path + "'"));
    }
    int64_t id = next_id++;
    labelrow(base(path));
    exec("INSERT INTO localpaths (id, pid, filetype, labelid, pathcrc, dirty) VALUES (" + std::to_string(id) + ", " +
         std::to_string(parent_id(path)) + ", 2, " + std::to_string(util_to_labelid(base(path).c_str())) + ", " +
         std::to_string(pathcrc(path)) + ", 0)");
    ids[path] = id;
    return id;
  }
  // A file on disk with its clean local row and digest-cache entry, as the
  // rebuild leaves them; backedup adds a blob of its content.
  int64_t localfile(const std::string &path, const std::string &content, bool backedup = true) {
    write(path, content);
    apr_finfo_t fi;
    EXPECT_EQ(APR_SUCCESS, apr_stat(&fi, (sync + "/" + path).c_str(), APR_FINFO_NORM, mp));
    const state_file_identity_t k = state_file_identity(&fi);
    const std::string d = sha1(content);
    int64_t id = next_id++;
    labelrow(base(path));
    exec("INSERT INTO localpaths (id, pid, filetype, labelid, size, device, inode, mtime, pathcrc, dirty, shortdigest) "
         "VALUES (" + std::to_string(id) + ", " + std::to_string(parent_id(path)) + ", 1, " +
         std::to_string(util_to_labelid(base(path).c_str())) + ", " + std::to_string(k.size) + ", " +
         std::to_string(k.device) + ", " + std::to_string(k.inode) + ", " + std::to_string(k.mtime) + ", " +
         std::to_string(pathcrc(path)) + ", 0, " + std::to_string(util_to_shortdigest(d.c_str())) + ")");
    exec("INSERT OR REPLACE INTO digestcache (device, inode, mtime, size, digest) VALUES (" + std::to_string(k.device) +
         ", " + std::to_string(k.inode) + ", " + std::to_string(k.mtime) + ", " + std::to_string(k.size) + ", '" + d +
         "')");
    if (backedup) blob(content);
    ids[path] = id;
    return id;
  }
  // The service holds this content.
  void blob(const std::string &content) {
    static int64_t blobid = 1000;
    const std::string d = sha1(content);
    exec("INSERT INTO blobs (blobid, cachekey, datakey, digest, shortdigest, shareid, shareseq, pending, blobsize) "
         "VALUES (" + std::to_string(blobid++) + ", 'ck', '1:k', '" + d + "', " +
         std::to_string(util_to_shortdigest(d.c_str())) + ", 7, 1, 0, " + std::to_string(content.size()) + ")");
  }
  std::string trashentry(const std::string &content) {
    const std::string d = sha1(content);
    return cachedir + "/trash/" + d.substr(0, 1) + "/" + d;
  }
  void trash(const std::string &content) {
    std::string e = trashentry(content);
    ASSERT_EQ(0, test_run("mkdir -p \"$(dirname '" + e + "')\""));
    test_write_file(e, content);
    chmod(e.c_str(), 0600);
  }
  bool in_trash(const std::string &content) { return access(trashentry(content).c_str(), F_OK) == 0; }
  void restored(const std::string &content) {
    ASSERT_EQ(0, test_run("mkdir -p '" + cachedir + "/restored'"));
    test_write_file(cachedir + "/restored/" + sha1(content), content);
  }

  // Records as the walk hands them over.
  state_info_t remote_file(int64_t id, const std::string &path, const std::string &content, int64_t mtime = 0) {
    state_info_t ri{};
    SI_SET(&ri, id, id);
    SI_SET(&ri, filetype, static_cast<int32_t>(SI_FILETYPE_FILE));
    keep.push_back(content.empty() ? std::string() : sha1(content));
    SI_SET(&ri, digest, keep.back().c_str());
    keep.push_back(base(path));
    SI_SET(&ri, label, keep.back().c_str());
    SI_SET(&ri, size, static_cast<int64_t>(content.size()));
    SI_SET(&ri, mtime, mtime ? mtime : static_cast<int64_t>(1500000000000000LL));
    return ri;
  }
  state_info_t remote_other(int64_t id, const std::string &path, int32_t type) {
    state_info_t ri{};
    SI_SET(&ri, id, id);
    SI_SET(&ri, filetype, type);
    keep.push_back(base(path));
    SI_SET(&ri, label, keep.back().c_str());
    return ri;
  }
  // The local row at path, or the walk's placeholder.
  state_info_t local(const std::string &path) {
    state_info_t li{};
    if (state_fetch_local_info(s, path.c_str(), &li, mp) == 0) return li;
    memset(&li, 0, sizeof li);
    SI_SET(&li, id, static_cast<int64_t>(-1));
    SI_SET(&li, filetype, static_cast<int32_t>(SI_FILETYPE_NOTPRESENT));
    keep.push_back(base(path));
    SI_SET(&li, label, keep.back().c_str());
    SI_SET(&li, dirty, static_cast<int64_t>(0));
    return li;
  }
  state_info_t parent(const std::string &path) {
    size_t slash = path.rfind('/');
    return local(slash == std::string::npos ? "" : path.substr(0, slash));
  }
  int graft(const state_info_t &ri, const std::string &path) {
    state_info_t li = local(path), lp = parent(path);
    return tasks_graft_remote(t, &ri, &li, &lp, path.c_str(), todo, mp);
  }
  std::vector<entry_t> entries() {
    std::vector<entry_t> out;
    for (int k = 0; k < todo->nelts; k++) {
      const state_postprocess_t &e = APR_ARRAY_IDX(todo, k, state_postprocess_t);
      out.push_back({e.action, e.path ? 0 : e.id, e.path ? e.path : ""});
    }
    return out;
  }
  int dirty(int64_t id) { return std::stoi(query("SELECT dirty FROM localpaths WHERE id = " + std::to_string(id))); }
  std::string newest_recent() {
    int slot = ((t->status->recentnext - 1) % TASKS_RECENT_SLOTS + TASKS_RECENT_SLOTS) % TASKS_RECENT_SLOTS;
    return t->status->recent[slot].path;
  }
  unsigned mode(const std::string &path) {
    struct stat st;
    EXPECT_EQ(0, stat((sync + "/" + path).c_str(), &st));
    return st.st_mode & 07777;
  }

  // One child that holds a file open; ended by the test.
  void hold(const std::string &path) {
    release();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, (sync + "/" + path).c_str(), O_RDONLY, 0);
    const char *argv[] = {"sleep", "60", nullptr};
    ASSERT_EQ(0, posix_spawnp(&holder, "sleep", &fa, nullptr, const_cast<char **>(argv), environ));
    posix_spawn_file_actions_destroy(&fa);
    struct stat want, got;
    ASSERT_EQ(0, stat((sync + "/" + path).c_str(), &want));
    std::string fd0 = "/proc/" + std::to_string(holder) + "/fd/0";
    for (int i = 0; i < 1000; i++) {
      if (stat(fd0.c_str(), &got) == 0 && got.st_ino == want.st_ino) return;
      usleep(2000);
    }
    FAIL() << "the child did not open " << path;
  }
  void release() {
    if (holder <= 0) return;
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    holder = -1;
  }

 private:
  std::deque<std::string> keep;
};

TEST_F(GraftRemote, SameContentInPlaceIsNotRead) {
  int64_t lp = localdir("docs");
  localfile("docs/a.txt", "alpha");
  TASKS_FILE_DIGEST = counting_digest;
  EXPECT_EQ(0, graft(remote_file(500, "docs/a.txt", "alpha"), "docs/a.txt"));
  EXPECT_EQ((std::vector<entry_t>{{1, 500, ""}, {32, lp, ""}}), entries());
  EXPECT_EQ(0, DIGESTS_READ);
  EXPECT_EQ("alpha", read("docs/a.txt"));
  // Changed behind the row's back: hashed, and no longer the same.
  write("docs/a.txt", "alpha2");
  todo->nelts = 0;
  EXPECT_EQ(0, graft(remote_file(500, "docs/a.txt", "alpha"), "docs/a.txt"));
  EXPECT_EQ(2, DIGESTS_READ);  // as the target, and as the row that claims that content
  EXPECT_EQ((std::vector<entry_t>{{256, 500, ""}}), entries());
}

TEST_F(GraftRemote, TrashContentIsRenamedIntoPlace) {
  int64_t lp = localdir("docs");
  trash("beta");
  const int64_t mtime = 1400000000123456LL;
  EXPECT_EQ(0, graft(remote_file(501, "docs/b.txt", "beta", mtime), "docs/b.txt"));
  EXPECT_EQ((std::vector<entry_t>{{1, 501, ""}, {32, lp, ""}}), entries());
  EXPECT_EQ("beta", read("docs/b.txt"));
  EXPECT_FALSE(in_trash("beta"));
  apr_finfo_t fi;
  ASSERT_EQ(APR_SUCCESS, apr_stat(&fi, "docs/b.txt", APR_FINFO_NORM, mp));
  EXPECT_EQ(mtime, fi.mtime);
  EXPECT_EQ("docs/b.txt", newest_recent());
  // Its digest is known under its identity as placed: the rescan's row has it.
  const state_file_identity_t k = state_file_identity(&fi);
  EXPECT_EQ(sha1("beta"), query("SELECT digest FROM digestcache WHERE device = " + std::to_string(k.device) +
                                " AND inode = " + std::to_string(k.inode) + " AND mtime = " +
                                std::to_string(k.mtime) + " AND size = " + std::to_string(k.size)));
}

TEST_F(GraftRemote, ContentNotAtHand) {
  localdir("docs");
  struct row_t {
    const char *what;
    std::function<void()> setup;
    std::string content;  // "" an empty remote digest
    std::vector<entry_t> expected;
    const char *logline;
  };
  const row_t rows[] = {
      {"a download restored seconds ago waits", [&] { restored("gamma"); }, "gamma", {},
       "waiting until `"},
      {"found nowhere", [] {}, "delta", {{256, 502, ""}}, "queuing request for file `docs/c.txt` ("},
      {"an empty remote digest is always requested", [&] { localfile("docs/c.txt", ""); }, "", {{256, 502, ""}},
       "queuing request for file `docs/c.txt` () (none)"},
      {"an evicted-copy name is an ordinary file here", [&] { write("docs/c.txt.icloud", "x"); }, "epsilon",
       {{256, 502, ""}}, "queuing request for file `docs/c.txt`"},
      // A row left below a folder row that is gone (an older version's
      // rename), with the content: its path cannot be built.
      {"a copy whose folder row is gone is passed over",
       [&] {
         labelrow("in.txt");
         exec("INSERT INTO localpaths (id, pid, filetype, labelid, pathcrc, shortdigest) VALUES (900, 899, 1, " +
              std::to_string(util_to_labelid("in.txt")) + ", 77, " +
              std::to_string(util_to_shortdigest(sha1("zeta").c_str())) + ")");
       },
       "zeta", {{256, 502, ""}}, "local row 900 with content "},
  };
  for (const row_t &r : rows) {
    SCOPED_TRACE(r.what);
    log_rotate();
    todo->nelts = 0;
    r.setup();
    EXPECT_EQ(0, graft(remote_file(502, "docs/c.txt", r.content), "docs/c.txt"));
    EXPECT_EQ(r.expected, entries());
    EXPECT_TRUE(logged(r.logline)) << log();
  }
}

TEST_F(GraftRemote, LocalCopiesAreMovedOrCopied) {
  int64_t lp = localdir("docs");
  localdir("old");
  struct row_t {
    const char *what;
    const char *source;
    bool candelete;  // its remote item is deleted and dirty
    bool inuse;
    bool moved;
  };
  const row_t rows[] = {
      {"a clean copy whose remote item was deleted is moved", "old/gone.txt", true, false, true},
      {"a copy that stays is copied", "old/stays.txt", false, false, false},
      {"a copy in use is copied", "old/busy.txt", true, true, false},
  };
  int64_t rid = 600;
  for (const row_t &r : rows) {
    SCOPED_TRACE(r.what);
    todo->nelts = 0;
    const std::string content = std::string("copy of ") + r.source, target = "docs/" + base(r.source);
    localfile(r.source, content);
    if (r.candelete) {
      labelrow(base(r.source));
      exec("INSERT INTO remotepaths (id, pid, filetype, labelid, blobid, active, pathcrc, dirty) VALUES (" +
           std::to_string(rid + 50) + ", 0, 1, " + std::to_string(util_to_labelid(base(r.source).c_str())) +
           ", 0, 0, " + std::to_string(pathcrc(r.source)) + ", 1)");
    }
    if (r.inuse) hold(r.source);
    EXPECT_EQ(0, graft(remote_file(rid, target, content), target));
    release();
    EXPECT_EQ((std::vector<entry_t>{{1, rid, ""}, {32, lp, ""}}), entries());
    EXPECT_EQ(content, read(target));
    EXPECT_EQ(!r.moved, exists(r.source));
    std::string left;
    test_run("ls -A '" + cachedir + "/tmp' 2>/dev/null", &left);
    EXPECT_EQ("", left);  // the temporary copy went into place
    rid++;
  }
}

TEST_F(GraftRemote, TargetInUseIsNotReplaced) {
  localdir("docs");
  localfile("docs/d.txt", "old content");
  trash("new content");
  hold("docs/d.txt");
  EXPECT_EQ(0, graft(remote_file(503, "docs/d.txt", "new content"), "docs/d.txt"));
  EXPECT_EQ((std::vector<entry_t>{{0x8000, 503, ""}}), entries());
  EXPECT_EQ("old content", read("docs/d.txt"));
  EXPECT_TRUE(in_trash("new content"));
  EXPECT_TRUE(logged("File is in use `docs/d.txt`"));
}

TEST_F(GraftRemote, RemoteDeletions) {
  localdir("docs");
  int64_t kept = localfile("docs/unsaved.txt", "only here", false);
  int64_t saved = localfile("docs/saved.txt", "at the service");
  localfile("docs/scratch.tmp", "never synced", false);
  // Backed up: into the trash store with its companion.
  EXPECT_EQ(0, graft(remote_other(504, "docs/saved.txt", SI_FILETYPE_NOTPRESENT), "docs/saved.txt"));
  EXPECT_EQ((std::vector<entry_t>{{16, saved, ""}, {1, 504, ""}}), entries());
  EXPECT_FALSE(exists("docs/saved.txt"));
  EXPECT_TRUE(in_trash("at the service"));
  EXPECT_EQ(0, access((trashentry("at the service") + ".info").c_str(), F_OK));
  // In step by its row, but not held by the service: stays, is marked for
  // upload, the deletion ends.
  todo->nelts = 0;
  log_rotate();
  EXPECT_EQ(0, graft(remote_other(505, "docs/unsaved.txt", SI_FILETYPE_NOTPRESENT), "docs/unsaved.txt"));
  EXPECT_EQ((std::vector<entry_t>{{1, 505, ""}}), entries());
  EXPECT_EQ("only here", read("docs/unsaved.txt"));
  EXPECT_EQ(1, dirty(kept));
  EXPECT_TRUE(logged("`docs/unsaved.txt` (" + sha1("only here") + ") is in step by its row but not at the service"))
      << log();
  EXPECT_TRUE(logged("`docs/unsaved.txt` (" + sha1("only here") + ") holds what the change from the service did not "
                     "see: it is kept"));
  // Changed on disk since its row: stays (the rescan takes the change up).
  const int64_t edited = localfile("docs/edited.txt", "as synced");
  write("docs/edited.txt", "typed since");
  todo->nelts = 0;
  EXPECT_EQ(0, graft(remote_other(508, "docs/edited.txt", SI_FILETYPE_NOTPRESENT), "docs/edited.txt"));
  EXPECT_EQ((std::vector<entry_t>{{1, 508, ""}}), entries());
  EXPECT_EQ("typed since", read("docs/edited.txt"));
  EXPECT_FALSE(in_trash("typed since"));
  EXPECT_EQ(0, dirty(edited));
  // An excluded name was never uploaded: no check.
  todo->nelts = 0;
  EXPECT_EQ(0, graft(remote_other(506, "docs/scratch.tmp", SI_FILETYPE_NOTPRESENT), "docs/scratch.tmp"));
  EXPECT_FALSE(exists("docs/scratch.tmp"));
  EXPECT_TRUE(in_trash("never synced"));
  // No local row: only the remote side is cleaned.
  todo->nelts = 0;
  EXPECT_EQ(0, graft(remote_other(507, "docs/never.txt", SI_FILETYPE_NOTPRESENT), "docs/never.txt"));
  EXPECT_EQ((std::vector<entry_t>{{1, 507, ""}}), entries());
}

TEST_F(GraftRemote, FailedSeenCheckIsNoAnswer) {
  localdir("docs");
  int64_t id = localfile("docs/e.txt", "held by the service");
  exec("ALTER TABLE blobs RENAME TO blobs_away");
  EXPECT_EQ(1, graft(remote_other(519, "docs/e.txt", SI_FILETYPE_NOTPRESENT), "docs/e.txt"));
  exec("ALTER TABLE blobs_away RENAME TO blobs");
  // Neither deleted nor given up: no entry, and the next round asks again.
  EXPECT_TRUE(entries().empty());
  EXPECT_EQ("held by the service", read("docs/e.txt"));
  EXPECT_EQ(0, dirty(id));
  EXPECT_TRUE(logged("File deletion failed, try again"));
}

TEST_F(GraftRemote, FolderDeletionKeepsWhatIsOpen) {
  int64_t d = localdir("d");
  localfile("d/.DS_Store", "finder");
  localfile("d/THUMBS.db", "thumbs");
  localfile("d/open.txt", "open");
  localfile("d/a.txt", "first");
  localfile("d/b.txt", "second");
  hold("d/open.txt");
  uint64_t scans = PLATFORM_OPENFILES_SCANS;
  EXPECT_EQ(0, graft(remote_other(508, "d", SI_FILETYPE_NOTPRESENT), "d"));
  EXPECT_EQ(scans + 1, PLATFORM_OPENFILES_SCANS);  // one snapshot for the whole folder
  EXPECT_EQ((std::vector<entry_t>{{0x20000, 0, "d/open.txt"}, {0x40000, d, ""}}), entries());
  EXPECT_FALSE(exists("d/.DS_Store"));
  EXPECT_FALSE(exists("d/THUMBS.db"));
  EXPECT_FALSE(in_trash("finder"));
  EXPECT_FALSE(in_trash("thumbs"));
  EXPECT_TRUE(in_trash("first"));
  EXPECT_TRUE(in_trash("second"));
  EXPECT_EQ("open", read("d/open.txt"));
}

// A folder's deletion at the service takes the files that were in step with
// it; a file holding content its deleter never saw stays and goes up again
// (its folder made again), whatever blob of that content exists elsewhere:
// an edit another device overtook, an edit or a new file not yet put, a file
// the scan has not met yet. Files the sync leaves out go as before.
TEST_F(GraftRemote, FolderDeletionKeepsWhatItDidNotSee) {
  enum { CLEAN, DIRTY, OVERTAKEN, HELD = STATE_DIRTY_SEEN_REPLACED, HELDCHANGED, NOROW };
  struct {
    const char *what, *name;
    int row;
    const char *atservice;  // the content of the remote row at the file's path (nullptr: none)
    bool stays;
    bool respelled = false;  // that row's folder under another spelling (renamed here in case only)
  } cases[] = {
      {"in step", "plain.txt", CLEAN, "the file", false},
      {"touched, content the service held there", "touched.txt", DIRTY, "the file", false},
      {"touched, other content than the service held there", "touched2.txt", DIRTY, "the version before", true},
      {"touched, content the service held under another spelling of the folder", "respelled.txt", DIRTY, "the file",
       true, true},
      {"placed here, the version the deletion took, seen", "held.txt", HELD, "the file", false},
      {"placed here, changed since", "heldchanged.txt", HELDCHANGED, "the file", true},
      {"edit not yet put", "edit.txt", DIRTY, "the version before", true},
      {"new here, a copy of content held elsewhere", "copy.txt", DIRTY, nullptr, true},
      {"not scanned yet", "fresh.txt", NOROW, nullptr, true},
      {"edit another device overtook", "overtaken.txt", OVERTAKEN, "the version before", true},
      {"a system file", ".DS_Store", NOROW, nullptr, false},
      {"a name the sync leaves out", "scratch.tmp", NOROW, nullptr, false},
  };
  int64_t rid = 600;
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = "k" + std::to_string(rid), path = folder + "/" + c.name;
    const std::string content = std::string("the file, as ") + c.what;
    todo->nelts = 0;
    localdir(folder);
    blob(content);  // the content is held at the service, as some item's
    if (c.row == NOROW) {
      write(path, content);
    } else {
      const int64_t id = localfile(path, content, false);
      const int mark = c.row == HELDCHANGED ? HELD : c.row;
      exec("UPDATE localpaths SET dirty = " + std::to_string(mark) + " WHERE id = " + std::to_string(id));
      if (c.row == HELDCHANGED) exec("UPDATE localpaths SET shortdigest = 12345 WHERE id = " + std::to_string(id));
    }
    if (c.atservice) {
      const std::string had = std::string(c.atservice) == "the file" ? content : c.atservice;
      const std::string spelling = c.respelled ? "K" + folder.substr(1) : folder;
      labelrow(spelling);
      labelrow(c.name);
      exec("INSERT INTO remotepaths (id, pid, filetype, labelid, active, pathcrc) VALUES (" + std::to_string(rid) +
           ", 0, 2, " + std::to_string(util_to_labelid(spelling.c_str())) + ", -1, " +
           std::to_string(pathcrc(folder)) + ")");
      exec("INSERT INTO remotepaths (id, pid, filetype, labelid, active, pathcrc, shortdigest) VALUES (" +
           std::to_string(rid + 1000) + ", " + std::to_string(rid) + ", 1, " +
           std::to_string(util_to_labelid(c.name)) + ", -1, " + std::to_string(pathcrc(path)) + ", " +
           std::to_string(util_to_shortdigest(sha1(had).c_str())) + ")");
    }
    EXPECT_EQ(0, graft(remote_other(rid, folder, SI_FILETYPE_NOTPRESENT), folder));
    if (c.stays) {
      EXPECT_EQ((std::vector<entry_t>{{PP_DELETE_FAILED, 0, path}, {PP_REMOTE_CLEAN, rid, ""},
                                      {PP_DELETE_FAILED, 0, folder}}),
                entries());
      EXPECT_EQ(content, read(path));
      EXPECT_FALSE(in_trash(content));
    } else {
      EXPECT_EQ((std::vector<entry_t>{{PP_LOCAL_DELETE_ROW, ids[folder], ""}, {PP_LOCAL_DELETE_ROW, ids[folder], ""},
                                      {PP_REMOTE_CLEAN, rid, ""}}),
                entries());
      EXPECT_FALSE(exists(folder));
    }
    rid++;
  }
  EXPECT_TRUE(logged("`k606/edit.txt` holds a change the folder's deletion did not see: it stays")) << log();
}

// A folder's deletion at the service takes the empty folders that were in
// step with it; one made or moved here and not yet at the service, one the
// scan has not met, or one the deletion took too soon after it landed
// (marked) stays, with the folders above it, and goes up again.
TEST_F(GraftRemote, FolderDeletionKeepsFoldersItDidNotSee) {
  localdir("p");
  localdir("p/q");
  localdir("p/q/synced");
  const int64_t made = localdir("p/q/made");
  exec("UPDATE localpaths SET dirty = 1 WHERE id = " + std::to_string(made));
  const int64_t late = localdir("p/late");
  exec("UPDATE localpaths SET dirty = " + std::to_string(STATE_DIRTY_OVERTAKEN) + " WHERE id = " +
       std::to_string(late));
  ASSERT_EQ(0, test_run("mkdir -p '" + sync + "/p/unscanned'"));
  EXPECT_EQ(0, graft(remote_other(530, "p", SI_FILETYPE_NOTPRESENT), "p"));
  EXPECT_FALSE(exists("p/q/synced"));
  for (const char *kept : {"p/q/made", "p/late", "p/unscanned"}) {
    SCOPED_TRACE(kept);
    struct stat st;
    ASSERT_EQ(0, stat(kept, &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_TRUE(logged(std::string("`") + kept + "` is a folder the deletion of its folder did not see: it stays"));
  }
}

// A local item in the way of a remote item whose name it has but for case:
// what the service holds goes to the trash, anything else is renamed aside
// under the conflict name; the remote item is then placed (its subtree
// dirty) once the folder is rescanned.
TEST_F(GraftRemote, DisplacedItemGoesToTheTrashOrAside) {
  snprintf(opts.conflictext, sizeof opts.conflictext, "CONFLICT");
  const auto displace = [&](const std::string &path, const state_info_t &ri) {
    state_info_t li = local(path), lp = parent(path);
    return tasks_displace_local(t, &li, &ri, &lp, path.c_str(), todo, mp);
  };
  const auto names = [&] {
    std::string out;
    for (const char *n : {"clash", "clash-CONFLICT-1", "only", "only-CONFLICT-1", "box", "kept", "kept-CONFLICT-1",
                          "kept-CONFLICT-1/y", "open"})
      if (exists(n)) out += std::string(out.empty() ? "" : " ") + n;
    return out;
  };

  int64_t id = localfile("clash", "held by the service");
  EXPECT_EQ(0, displace("clash", remote_other(600, "Clash", SI_FILETYPE_DIR)));
  EXPECT_EQ((std::vector<entry_t>{{PP_LOCAL_DELETE_ROW, id, ""}, {PP_LOCAL_RESCAN, 0, ""},
                                  {PP_REMOTE_TREE_DIRTY, 600, ""}}),
            entries());
  EXPECT_TRUE(in_trash("held by the service"));

  todo->nelts = 0;
  localfile("only", "only here", false);
  EXPECT_EQ(0, displace("only", remote_file(601, "Only", "the newer one")));
  EXPECT_EQ((std::vector<entry_t>{{PP_LOCAL_RESCAN, 0, ""}, {PP_REMOTE_TREE_DIRTY, 601, ""}}), entries());
  EXPECT_EQ("only here", read("only-CONFLICT-1"));
  EXPECT_FALSE(in_trash("only here"));

  todo->nelts = 0;
  id = localdir("box");
  localfile("box/a.txt", "in the box");
  EXPECT_EQ(0, displace("box", remote_file(602, "Box", "a file now")));
  EXPECT_EQ((std::vector<entry_t>{{PP_LOCAL_DELETE_ROW, id, ""}, {PP_LOCAL_RESCAN, 0, ""},
                                  {PP_REMOTE_TREE_DIRTY, 602, ""}}),
            entries());
  EXPECT_TRUE(in_trash("in the box"));

  // What the service lacks stays, with its folder renamed aside; the rest
  // of the folder is in the trash. Nothing touches the remote item's row.
  todo->nelts = 0;
  localdir("kept");
  localfile("kept/x", "x synced");
  localfile("kept/y", "y only here", false);
  EXPECT_EQ(0, displace("kept", remote_other(603, "Kept", SI_FILETYPE_DIR)));
  EXPECT_EQ((std::vector<entry_t>{{PP_DELETE_FAILED, 0, "kept/y"}, {PP_REMOTE_CLEAN, -1, ""},
                                  {PP_DELETE_FAILED, 0, "kept"}, {PP_LOCAL_RESCAN, 0, ""},
                                  {PP_REMOTE_TREE_DIRTY, 603, ""}}),
            entries());
  EXPECT_TRUE(in_trash("x synced"));
  EXPECT_EQ("y only here", read("kept-CONFLICT-1/y"));

  // A file in use waits for a later round.
  todo->nelts = 0;
  id = localfile("open", "open elsewhere");
  hold("open");
  EXPECT_EQ(0, displace("open", remote_other(604, "Open", SI_FILETYPE_DIR)));
  EXPECT_EQ((std::vector<entry_t>{{PP_LOCAL_FILE_INUSE, id, ""}}), entries());
  EXPECT_EQ("only-CONFLICT-1 kept-CONFLICT-1 kept-CONFLICT-1/y open", names());
}

// A local item whose remote item was renamed in case only elsewhere takes
// the new spelling with all it holds, never over an entry of that spelling.
TEST_F(GraftRemote, ItemRenamedInCaseOnlyElsewhereFollows) {
  const auto follow = [&](const std::string &path, const state_info_t &ri) {
    state_info_t li = local(path), lp = parent(path);
    return tasks_follow_case_rename(t, &li, &ri, &lp, path.c_str(), todo, mp);
  };
  localdir("docs");
  localfile("docs/new.txt", "only here", false);
  EXPECT_EQ(0, follow("docs", remote_other(700, "Docs", SI_FILETYPE_DIR)));
  EXPECT_EQ((std::vector<entry_t>{{PP_LOCAL_RESCAN, 0, ""}}), entries());
  EXPECT_EQ("only here", read("Docs/new.txt"));
  EXPECT_FALSE(exists("docs"));

  todo->nelts = 0;
  localfile("note", "mine");
  localfile("NOTE", "a twin here", false);
  EXPECT_EQ(1, follow("note", remote_file(701, "NOTE", "the renamed one")));
  EXPECT_EQ((std::vector<entry_t>{}), entries());
  EXPECT_EQ("mine", read("note"));
  EXPECT_EQ("a twin here", read("NOTE"));
}

TEST_F(GraftRemote, FileWhereAFolderStands) {
  int64_t x = localdir("x");
  localdir("x/sub");
  localfile("x/sub/inner.txt", "inner");
  localfile("x/top.txt", "top");
  trash("the file");
  EXPECT_EQ(0, graft(remote_file(509, "x", "the file"), "x"));
  EXPECT_EQ((std::vector<entry_t>{{16, x, ""}, {1, 509, ""}, {32, 0, ""}}), entries());
  EXPECT_EQ("the file", read("x"));
  EXPECT_TRUE(in_trash("inner"));
  EXPECT_TRUE(in_trash("top"));
  // Content nowhere: the folder goes all the same, the file is requested.
  todo->nelts = 0;
  int64_t y = localdir("y");
  localfile("y/f", "f");
  EXPECT_EQ(0, graft(remote_file(510, "y", "not here"), "y"));
  EXPECT_EQ((std::vector<entry_t>{{16, y, ""}, {256, 510, ""}}), entries());
  EXPECT_FALSE(exists("y"));
  // A file in it the service lacks keeps the folder, renamed aside to go up
  // with it; the rest goes to the trash, and the arriving file takes the name.
  snprintf(opts.conflictext, sizeof opts.conflictext, "CONFLICT");
  opts.deviceid = 42;
  todo->nelts = 0;
  localdir("z");
  localfile("z/synced", "z synced");
  localfile("z/new", "z only here", false);
  trash("the file over z");
  EXPECT_EQ(0, graft(remote_file(511, "z", "the file over z"), "z"));
  EXPECT_EQ((std::vector<entry_t>{{PP_DELETE_FAILED, 0, "z/new"}, {PP_REMOTE_CLEAN, -1, ""},
                                  {PP_DELETE_FAILED, 0, "z"}, {PP_REMOTE_CLEAN, 511, ""}, {PP_LOCAL_RESCAN, 0, ""}}),
            entries());
  EXPECT_EQ("the file over z", read("z"));
  EXPECT_EQ("z only here", read("z-CONFLICT-1-(42)/new"));
  EXPECT_FALSE(exists("z-CONFLICT-1-(42)/synced"));
  EXPECT_TRUE(in_trash("z synced"));
}

TEST_F(GraftRemote, LinksAreRemovedNotFollowed) {
  test_write_file(outside + "/precious", "keep me");
  ASSERT_EQ(0, test_run("mkdir -p '" + outside + "/deep' && printf deep > '" + outside + "/deep/file'"));
  blob("keep me");  // held by the service: nothing but the links protects them
  blob("deep");
  // The folder itself is a link.
  ASSERT_EQ(0, symlink(outside.c_str(), (sync + "/lnk").c_str()));
  localdir("lnk", true);
  state_info_t ri = remote_other(511, "lnk", SI_FILETYPE_NOTPRESENT), li = local("lnk"), lp = local("");
  EXPECT_EQ(0, tasks_graft_remote(t, &ri, &li, &lp, "lnk", todo, mp));
  EXPECT_FALSE(exists("lnk"));
  EXPECT_EQ("keep me", test_read_file(outside + "/precious"));
  // A link inside a folder being removed: the link goes, its target stays.
  todo->nelts = 0;
  localdir("d");
  localfile("d/own.txt", "own");
  ASSERT_EQ(0, symlink(outside.c_str(), (sync + "/d/inner-link").c_str()));
  ASSERT_EQ(0, symlink((outside + "/precious").c_str(), (sync + "/d/file-link").c_str()));
  EXPECT_EQ(0, graft(remote_other(512, "d", SI_FILETYPE_NOTPRESENT), "d"));
  EXPECT_FALSE(exists("d"));
  EXPECT_TRUE(in_trash("own"));
  EXPECT_EQ("keep me", test_read_file(outside + "/precious"));
  EXPECT_EQ("deep", test_read_file(outside + "/deep/file"));
  EXPECT_FALSE(in_trash("keep me"));
}

TEST_F(GraftRemote, ReplacedContentKeepsOneTrashCopy) {
  int64_t lp = localdir("docs");
  localfile("docs/r.txt", "old");
  trash("old");
  trash("new");
  EXPECT_EQ(0, graft(remote_file(513, "docs/r.txt", "new"), "docs/r.txt"));
  EXPECT_EQ((std::vector<entry_t>{{1, 513, ""}, {32, lp, ""}}), entries());
  EXPECT_EQ("new", read("docs/r.txt"));
  EXPECT_EQ("old", test_read_file(trashentry("old")));
  std::string n;
  test_run("find '" + cachedir + "/trash' -type f ! -name '*.info' | wc -l", &n);
  EXPECT_EQ("1\n", n);
}

TEST_F(GraftRemote, RingKeepsTheLastEleven) {
  localdir("docs");
  for (int i = 0; i < 12; i++) {
    std::string c = "placed " + std::to_string(i), p = "docs/p" + std::to_string(i);
    trash(c);
    ASSERT_EQ(0, graft(remote_file(700 + i, p, c), p));
  }
  std::vector<std::string> ring;
  for (const auto &r : t->status->recent) ring.push_back(r.path);
  for (int i = 0; i < 12; i++)
    EXPECT_EQ(i == 0 ? 0 : 1, std::count(ring.begin(), ring.end(), "docs/p" + std::to_string(i))) << i;
  EXPECT_EQ("docs/p11", newest_recent());
}

// ---- decisions ----

// An arriving file or folder meets a local file whose content the service
// does not hold (an edit not yet seen, a file not scanned yet): nobody else
// saw it, so it is renamed aside under this device's conflict name, its
// folder rescanned so that it goes up, and the arriving item takes the name
// in the same graft. Nothing goes to the trash, and nothing waits.
TEST_F(GraftRemote, ArrivingItemSetsAsideAFileTheServiceLacks) {
  snprintf(opts.conflictext, sizeof opts.conflictext, "CONFLICT");
  opts.deviceid = 42;
  const struct {
    const char *what;
    bool folder, row;
  } cases[] = {
      {"a file over an edit not yet seen", false, true},
      {"a file over a file not scanned yet", false, false},
      {"a folder over an edit not yet seen", true, true},
      {"a folder over a file not scanned yet", true, false},
  };
  int64_t rid = 520;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    todo->nelts = 0;
    const std::string folder = "d" + std::to_string(rid), path = folder + "/f.txt";
    const std::string mine = std::string("only here: ") + c.what, theirs = std::string("theirs: ") + c.what;
    const int64_t lp = localdir(folder);
    if (c.row)
      localfile(path, mine, false);
    else
      write(path, mine);
    if (!c.folder) trash(theirs);
    EXPECT_EQ(0, graft(c.folder ? remote_other(rid, path, SI_FILETYPE_DIR) : remote_file(rid, path, theirs), path));
    EXPECT_EQ(mine, read(folder + "/f-CONFLICT-1-(42).txt"));
    EXPECT_FALSE(in_trash(mine));
    if (c.folder) {
      struct stat st;
      ASSERT_EQ(0, stat(path.c_str(), &st));
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_TRUE(entries().empty());  // the walk rescans the folder after a graft
    } else {
      EXPECT_EQ(theirs, read(path));
      EXPECT_EQ((std::vector<entry_t>{{PP_REMOTE_CLEAN, rid, ""}, {PP_LOCAL_RESCAN, lp, ""}}), entries());
    }
    rid++;
  }
  EXPECT_TRUE(logged("`d520/f.txt` holds what the service's change did not see: renamed aside to `d520/f-CONFLICT-1-(42).txt` "
                     "for the remote `f.txt`"))
      << log();
  // Backed up: saved, and the folder is made.
  todo->nelts = 0;
  localfile("g", "at the service");
  EXPECT_EQ(0, graft(remote_other(515, "g", SI_FILETYPE_DIR), "g"));
  EXPECT_TRUE(in_trash("at the service"));
  struct stat st;
  ASSERT_EQ(0, stat("g", &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_TRUE(entries().empty());
}

TEST_F(GraftRemote, FileAppearingAtTheTargetIsKept) {
  localdir("docs");
  localfile("docs/t.txt", "before");
  trash("remote");
  TASKS_GRAFT_TEST_HOOK = [](const char *path) { test_write_file(path, "typed meanwhile"); };
  EXPECT_EQ(1, graft(remote_file(516, "docs/t.txt", "remote"), "docs/t.txt"));
  EXPECT_EQ("typed meanwhile", read("docs/t.txt"));
  EXPECT_TRUE(in_trash("remote"));
  EXPECT_TRUE(in_trash("before"));
}

TEST_F(GraftRemote, ModesFollowTheUmask) {
  const struct {
    mode_t mask;
    unsigned file, folder;
  } rows[] = {{022, 0644, 0755}, {077, 0600, 0700}};
  int i = 0;
  for (const auto &r : rows) {
    SCOPED_TRACE(r.mask);
    umask(r.mask);
    std::string c = "mode " + std::to_string(i), p = "m" + std::to_string(i);
    trash(c);
    ASSERT_EQ(0, graft(remote_file(800 + i, p, c), p));
    EXPECT_EQ(r.file, mode(p));
    ASSERT_EQ(0, graft(remote_other(900 + i, p + "-dir/sub", SI_FILETYPE_DIR), p + "-dir/sub"));
    EXPECT_EQ(r.folder, mode(p + "-dir/sub"));
    EXPECT_EQ(r.folder, mode(p + "-dir"));
    i++;
  }
}

TEST_F(GraftRemote, PathsOutsideTheSyncFolderAreRefused) {
  test_write_file(dir + "/canary", "canary");
  trash("intruder");
  for (const char *p : {"../canary", "a/../../canary", "/etc/x", "a//b", "", "./x", "a/."}) {
    SCOPED_TRACE(p);
    log_rotate();
    state_info_t ri = remote_file(517, "canary", "intruder"), li = local("x"), lp = local("");
    EXPECT_EQ(1, tasks_graft_remote(t, &ri, &li, &lp, p, todo, mp));
    EXPECT_TRUE(logged("refusing remote path `" + std::string(p) + "`"));
    ri = remote_other(518, "canary", SI_FILETYPE_NOTPRESENT);
    EXPECT_EQ(1, tasks_graft_remote(t, &ri, &li, &lp, p, todo, mp));
  }
  EXPECT_EQ("canary", test_read_file(dir + "/canary"));
  EXPECT_TRUE(in_trash("intruder"));
  EXPECT_TRUE(entries().empty());
}

}  // namespace

// The sync folder is named through a link, as a user's folder may be: a link
// below it to one of its own folders leads inside (the change is applied
// there), a link to a folder elsewhere leads outside (the change is set aside
// and the link held), whichever name the folder is known by.
TEST_F(GraftRemote, LinksInsideAndOutsideThroughALinkedSyncFolder) {
  const std::string via = dir + "/via";
  ASSERT_EQ(0, symlink(sync.c_str(), via.c_str()));
  snprintf(opts.sharedfolder, sizeof opts.sharedfolder, "%s", via.c_str());
  localdir("real");
  ASSERT_EQ(0, symlink((sync + "/real").c_str(), (sync + "/inner").c_str()));
  ASSERT_EQ(0, symlink("real", (sync + "/relative").c_str()));
  ASSERT_EQ(0, symlink(outside.c_str(), (sync + "/out").c_str()));
  struct row_t {
    const char *path;
    bool applied;
  };
  const row_t rows[] = {
      {"inner/a.txt", true},
      {"relative/b.txt", true},
      {"real/c.txt", true},
      {"out/d.txt", false},
  };
  int64_t rid = 700;
  for (const row_t &r : rows) {
    SCOPED_TRACE(r.path);
    log_rotate();
    todo->nelts = 0;
    const std::string content = std::string("content of ") + r.path;
    trash(content);
    state_info_t ri = remote_file(rid, r.path, content), li = local(r.path), lp = local("real");
    EXPECT_EQ(0, tasks_graft_remote(t, &ri, &li, &lp, r.path, todo, mp));
    if (r.applied) {
      EXPECT_EQ((std::vector<entry_t>{{1, rid, ""}, {32, ids.at("real"), ""}}), entries());
      EXPECT_EQ(content, test_read_file(sync + "/real/" + base(r.path)));
      EXPECT_FALSE(logged("leads outside the sync folder"));
    } else {
      EXPECT_EQ((std::vector<entry_t>{{PP_LEFTOUT, 0, "out"}, {1, rid, ""}}), entries());
      EXPECT_NE(0, access((outside + "/" + base(r.path)).c_str(), F_OK));
      EXPECT_TRUE(in_trash(content));
      EXPECT_TRUE(logged("`out` leads outside the sync folder")) << log();
    }
    rid++;
  }
}
