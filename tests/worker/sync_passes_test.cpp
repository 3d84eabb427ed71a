// The passes of the sync loop over a small stored tree and a sync folder of
// the test's own: the disk-identifier record, the order and modes of the
// local rescans, the silent scan's single flag, the remote pass's progress,
// the reconcile pass with its clean period and failing flush, and the
// folder-scale safety rules (each in a child process).
#include <apr_strings.h>
#include <apr_thread_proc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/util.h"
#include "base/opt_record.h"
#include "facade/guiutil.h"
#include "put/put_round.h"
#include "recon/recon_rebuild.h"
#include "recon/recon_todo.h"
#include "../recon/recon_fixture.h"
#include "sync.h"

namespace {

// What the doubles saw.
struct Rescan {
  std::string path;
  int updateonly;
  int64_t stamp;  // indexlocal.stamp during the rebuild
};
std::vector<Rescan> RESCANS;
std::atomic<int> REBUILDS{0};
std::atomic<bool> HOLD{false};
tasks_status_t *STATUS = nullptr;

int rebuild_double(state_t *, const char *dir, int updateonly, int, apr_array_header_t *, apr_pool_t *) {
  REBUILDS++;
  if (updateonly == -1) {
    // The silent scan waits here until the test lets it go.
    while (HOLD.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } else {
    RESCANS.push_back({dir, updateonly, STATUS ? tasks_stamp_load(&STATUS->indexlocal.stamp) : 0});
  }
  return 0;
}

int PUT_RC = 0;
std::string PUT_SEEN;  // msg1 and the stamp's sign during the round trip
int put_double(put_t *, cJSON *arr, int *, apr_array_header_t *, net_progress_fn_t progf, void *progd, apr_pool_t *) {
  EXPECT_TRUE(cJSON_IsArray(arr));
  EXPECT_EQ(0, cJSON_GetArraySize(arr));
  progf(progd, 0, 0, 0, 0);
  progf(progd, 2048, 512, 0, 0);
  tasks_status_t *st = static_cast<tasks_status_t *>(progd);
  if (st) PUT_SEEN = std::string(st->indexremote.msg1) + (tasks_stamp_load(&st->indexremote.stamp) > 0 ? " +" : " 0");
  return PUT_RC;
}

struct ReconCall {
  std::string path;
  int64_t lid, rid;
  bool parents;
  int depth;
};
std::vector<ReconCall> RECONS;
std::vector<std::pair<int32_t, int64_t>> RECON_PUSH;  // entries the walk double appends
int recon_double(state_t *, const char *path, state_info_t *l, state_info_t *r, state_info_t *lp, state_info_t *rp,
                 tasks_t *, int depth, apr_array_header_t *todo, apr_pool_t *) {
  RECONS.push_back({path, l->id, r->id, lp != nullptr || rp != nullptr, depth});
  for (const auto &e : RECON_PUSH) state_push_postprocess(todo, e.first, e.second);
  if (STATUS) {
    tasks_stamp_store(&STATUS->reconprog.stamp, 77);
    STATUS->reconprog.count = 5;
  }
  return 0;
}

int FLUSH_RC = 0, FLUSHES = 0;
int flush_double(tasks_t *, apr_pool_t *) {
  FLUSHES++;
  return FLUSH_RC;
}

int DELETES = 0;
int delete_inactive_double(state_t *, apr_pool_t *) {
  DELETES++;
  return 0;
}

apr_time_t CLOCK = 0;
apr_time_t clock_double(void) { return CLOCK; }

// A pool for threads that outlive a test's own pool.
apr_pool_t *thread_pool() {
  static apr_pool_t *p = nullptr;
  if (!p) apr_pool_create(&p, nullptr);
  return p;
}

class PassTest : public ReconTest {
 protected:
  std::string sync, cwd, cache;
  global_options_t *savedopt = nullptr;
  global_options_t *savedg = nullptr;
  sync_calls_t savedcalls;
  init_t iv;
  tasks_t *tasks = nullptr;

  void SetUp() override {
    ReconTest::SetUp();
    sync = test_tmpdir("sync");
    cache = sync + "/" SYNC_CACHE_DIR_NAME;
    ASSERT_EQ(0, mkdir(cache.c_str(), 0700));
    char buf[4096];
    cwd = getcwd(buf, sizeof buf);
    ASSERT_EQ(0, chdir(sync.c_str()));
    apr_cpystrn(opts.sharedfolder, sync.c_str(), sizeof opts.sharedfolder);
    apr_cpystrn(opts.excludeditemsfile, "excludeditems.txt", sizeof opts.excludeditemsfile);
    opts.rootsyncid = 10;
    opts.blurlogs = 0;
    set_list(opts.excludepatterns, {SYNC_CACHE_DIR_NAME});
    savedopt = OPT;
    OPT = &opts;
    savedg = G->defaults;
    G->defaults = &opts;
    SHM_STATUS = s->taskstatus;
    STATUS = s->taskstatus;
    memset(STATUS, 0, sizeof *STATUS);
    memset(&iv, 0, sizeof iv);
    iv.state = s;
    iv.defaults = &opts;
    iv.taskstatus = STATUS;
    savedcalls = SYNC_CALLS;
    RESCANS.clear();
    REBUILDS = 0;
    RECONS.clear();
    RECON_PUSH.clear();
    PUT_RC = FLUSH_RC = FLUSHES = DELETES = 0;
    PUT_SEEN.clear();
    sync_reconcile_reset_clean_period();
    // The walk's stand-in task engine: only its put slots are used here.
    tasks = static_cast<tasks_t *>(calloc(1, sizeof(tasks_t)));
    tasks->putslots = apr_array_make(mp, 4, sizeof(tasks_putslot_t));
    tree();
  }
  void TearDown() override {
    SYNC_CALLS = savedcalls;
    SYNC_NOW = apr_time_now;
    OPT = savedopt;
    G->defaults = savedg;
    STATUS = nullptr;
    free(tasks);
    EXPECT_EQ(0, chdir(cwd.c_str()));
    ReconTest::TearDown();
  }
  // local 1 docs/, 2 docs/a.txt; remote 10 root, 11 docs/, 12 docs/a.txt;
  // both trees clean.
  void tree() {
    exec("DELETE FROM localpaths WHERE id > 0; DELETE FROM remotepaths; DELETE FROM upqueue; DELETE FROM downqueue");
    local(1, 0, 2, "docs");
    local(2, 1, 1, "a.txt", 0xa1);
    remote(10, 0, 2, "");
    remote(11, 10, 2, "docs");
    remote(12, 11, 1, "a.txt", 1, 0, 0xa1);
    exec("UPDATE localpaths SET dirty = 0; UPDATE remotepaths SET dirty = 0");
  }
  void sh(const std::string &commands) { ASSERT_EQ(0, test_run("cd '" + sync + "' && " + commands)); }
  std::string excludedfile() { return std::string(getenv("ZELVO_LOG_DIR")) + "/excludeditems.txt"; }
  // The excluded-items file with its NULs shown as "|".
  std::string excluded() {
    std::string f = test_read_file(excludedfile());
    for (char &c : f)
      if (c == '\0') c = '|';
    return f;
  }
  apr_array_header_t *paths(std::initializer_list<const char *> list) {
    apr_array_header_t *a = apr_array_make(mp, 4, sizeof(const char *));
    for (const char *p : list) APR_ARRAY_PUSH(a, const char *) = p;
    return a;
  }
  void doubles() {
    SYNC_CALLS.state_rebuild_local = rebuild_double;
    SYNC_CALLS.put_process_changes = put_double;
    SYNC_CALLS.state_recon = recon_double;
    SYNC_CALLS.tasks_flush = flush_double;
    SYNC_CALLS.state_delete_remote_inactive = delete_inactive_double;
  }
  std::string device_of(const std::string &path) {
    struct stat st;
    EXPECT_EQ(0, stat(path.c_str(), &st));
    return std::to_string(static_cast<long long>(st.st_dev));
  }
};

// ---- the disk identifier ----

TEST_F(PassTest, DiskIdIsRecordedOnceAndRemappedWhenItChanges) {
  const std::string file = cache + "/" SYNC_DISKID_FILE, dev = device_of(cache);
  exec("UPDATE localpaths SET device = -1 WHERE id = 2");
  const struct {
    const char *what;
    const char *before;  // file content, nullptr for none
    const char *logline;  // nullptr: nothing logged
    const char *device;   // local row 2's device afterwards
  } cases[] = {
      {"first start", nullptr, "diskid changed from -1 to ", "dev"},
      {"second start", "dev", nullptr, "dev"},
      {"another volume number", "12345", "diskid changed from 12345 to ", "dev"},
      {"unreadable record", "garbage", "diskid changed from -1 to ", "dev"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    log_rotate();
    if (c.before) {
      test_write_file(file, std::string(c.before) == "dev" ? dev : c.before);
      if (std::string(c.before) == "12345") exec("UPDATE localpaths SET device = 12345 WHERE id = 2");
    }
    ASSERT_EQ(0, sync_remap_diskid_if_changed(&opts, s, mp));
    EXPECT_EQ(dev, test_read_file(file));
    if (c.logline) {
      EXPECT_TRUE(logged(std::string(c.logline) + dev)) << log();
      EXPECT_EQ(1u, count(log(), "remapping disk deviceid took"));
      // Once: the next start finds the number it recorded.
      log_rotate();
      ASSERT_EQ(0, sync_remap_diskid_if_changed(&opts, s, mp));
      EXPECT_FALSE(logged("diskid changed")) << log();
    } else {
      EXPECT_FALSE(logged("diskid changed")) << log();
    }
    EXPECT_EQ(dev, query("SELECT device FROM localpaths WHERE id = 2"));
  }
}

// ---- the local update pass ----

TEST_F(PassTest, ChangesAreRescannedDeepestFirstExceptExcludedOnes) {
  doubles();
  set_list(opts.excludepatterns, {SYNC_CACHE_DIR_NAME, "*.tmp"});
  apr_table_t *changes = apr_table_make(mp, 4);
  apr_table_set(changes, "a", "y");
  apr_table_set(changes, "", "n");
  apr_table_set(changes, "x.tmp", "y");
  ASSERT_EQ(0, sync_update_local_changes(changes, paths({"a/b"}), &iv, SYNC_MODE_CHANGES, mp));
  ASSERT_EQ(3u, RESCANS.size());
  const char *order[] = {"a/b", "a", ""};
  const int updateonly[] = {1, 0, 1};
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(order[i], RESCANS[i].path);
    EXPECT_EQ(updateonly[i], RESCANS[i].updateonly) << order[i];
    EXPECT_GT(RESCANS[i].stamp, 0) << "a change scan is published as running now";
  }
  EXPECT_EQ(0, tasks_stamp_load(&STATUS->indexlocal.stamp));
}

TEST_F(PassTest, RecursiveEntriesAreNeverWeakened) {
  doubles();
  // (watcher's entries, extra paths, rescans as path:updateonly, recursive scan logged)
  const struct {
    std::vector<std::pair<const char *, const char *>> changes;
    std::vector<const char *> extra;
    std::vector<std::string> want;
    bool whole;
  } cases[] = {
      // A new folder's own entry stays recursive when a pass asks for it again.
      {{{"a", "y"}}, {"a", "b"}, {"b:1", "a:0"}, false},
      // Lost events: the whole folder once, whatever else was recorded.
      {{{"", "y"}, {"a", "n"}, {"b/c", "y"}}, {"", "d"}, {":0"}, true},
      {{{"", "n"}, {"a", "n"}}, {}, {"a:1", ":1"}, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.want.front());
    RESCANS.clear();
    log_rotate();
    apr_table_t *changes = apr_table_make(mp, 4);
    for (const auto &kv : c.changes) apr_table_set(changes, kv.first, kv.second);
    apr_array_header_t *extra = apr_array_make(mp, 4, sizeof(const char *));
    for (const char *p : c.extra) APR_ARRAY_PUSH(extra, const char *) = p;
    ASSERT_EQ(0, sync_update_local_changes(changes, extra, &iv, SYNC_MODE_CHANGES, mp));
    std::vector<std::string> got;
    for (const auto &r : RESCANS) got.push_back(r.path + ":" + std::to_string(r.updateonly));
    EXPECT_EQ(c.want, got);
    EXPECT_EQ(c.whole, logged("doing recursive scan"));
  }
}

TEST_F(PassTest, MoreThanAThousandChangesBecomeOneRecursiveScan) {
  doubles();
  for (int n : {1000, 1001}) {
    SCOPED_TRACE(n);
    RESCANS.clear();
    log_rotate();
    apr_array_header_t *list = apr_array_make(mp, n, sizeof(const char *));
    for (int i = 0; i < n; i++) APR_ARRAY_PUSH(list, const char *) = apr_psprintf(mp, "d%04d", i);
    ASSERT_EQ(0, sync_update_local(nullptr, list, &iv, SYNC_MODE_CHANGES, mp));
    if (n == 1000) {
      EXPECT_EQ(1000u, RESCANS.size());
      EXPECT_FALSE(logged("doing recursive scan"));
    } else {
      ASSERT_EQ(1u, RESCANS.size());
      EXPECT_EQ("", RESCANS[0].path);
      EXPECT_EQ(0, RESCANS[0].updateonly);
      EXPECT_TRUE(logged("doing recursive scan (1001)"));
    }
  }
}

TEST_F(PassTest, ModesScanTheWholeFolder) {
  doubles();
  const struct {
    int mode, updateonly;
    bool negative;
  } cases[] = {{SYNC_MODE_DIGESTS, 0, false}, {SYNC_MODE_INITIAL, 0, true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.mode);
    RESCANS.clear();
    ASSERT_EQ(0, sync_update_local(nullptr, paths({"a", "b"}), &iv, c.mode, mp));
    ASSERT_EQ(1u, RESCANS.size());
    EXPECT_EQ("", RESCANS[0].path);
    EXPECT_EQ(c.updateonly, RESCANS[0].updateonly);
    EXPECT_EQ(c.negative, RESCANS[0].stamp < 0) << "silent and initial scans show as silent mode";
  }
}

TEST_F(PassTest, RowsWithoutDigestsAreRemovedAndFoundAgain) {
  doubles();
  exec("UPDATE localpaths SET shortdigest = 0 WHERE id = 2");
  ASSERT_EQ(0, sync_recalc_missing_digests(&iv, mp));
  EXPECT_EQ("", query("SELECT id FROM localpaths WHERE id = 2"));
  EXPECT_TRUE(logged("entries without digests removed"));
  ASSERT_EQ(1u, RESCANS.size());
  EXPECT_EQ("", RESCANS[0].path);
  RESCANS.clear();
  ASSERT_EQ(0, sync_recalc_missing_digests(&iv, mp));
  EXPECT_TRUE(RESCANS.empty()) << "nothing removed, nothing rescanned";
}

// ---- the silent scan ----

TEST_F(PassTest, OneSilentScanAtATime) {
  doubles();
  apr_time_t last = 0;
  HOLD = true;
  ASSERT_EQ(0, sync_silent_scan(&iv, &last, thread_pool()));
  test_wait_for([] { return REBUILDS.load() != 0; }, 120);
  ASSERT_EQ(1, REBUILDS.load());
  ASSERT_EQ(1, sync_silent_scan_running());

  // A start while it runs does nothing.
  ASSERT_EQ(0, sync_silent_scan(&iv, &last, thread_pool()));
  // A thread that got past that test loses the race on the flag, says so
  // and leaves the flag to the scan that holds it.
  log_rotate();
  auto *arg = static_cast<sync_silent_rescan_local_thd_t *>(malloc(sizeof(sync_silent_rescan_local_thd_t)));
  *arg = {&iv, &last, sync_silent_scan_flag()};
  apr_thread_t *late = nullptr;
  apr_status_t rc = 0;
  ASSERT_EQ(APR_SUCCESS, apr_thread_create(&late, nullptr, sync_silent_rescan_local_thd, arg, thread_pool()));
  ASSERT_EQ(APR_SUCCESS, apr_thread_join(&rc, late));
  EXPECT_TRUE(logged("a silent scan is already running"));
  EXPECT_EQ(1, sync_silent_scan_running());
  EXPECT_EQ(0, __atomic_load_n(&last, __ATOMIC_ACQUIRE)) << "the running scan has not ended";
  HOLD = false;
  test_wait_for([] { return !sync_silent_scan_running(); }, 120);
  EXPECT_EQ(0, sync_silent_scan_running());
  EXPECT_GT(__atomic_load_n(&last, __ATOMIC_ACQUIRE), 0);
  EXPECT_EQ(1, REBUILDS.load());
}

// ---- the excluded-items file ----

TEST_F(PassTest, ExcludedItemsFile) {
  sh("mkdir -p a b/s && touch b/y b/s/t");
  const struct {
    const char *what;
    const char *before;  // the file's content ("|" for NUL), nullptr for none
    std::vector<const char *> found;
    const char *rescanned;
    int whole;
    const char *after;
  } cases[] = {
      {"a full rescan that finds nothing", "old|", {}, "", 1, ""},
      {"no rescan keeps what still exists", "b/y|c/z|", {"a/x"}, nullptr, 0, "a/x|b/y|"},
      {"a full recursive rescan replaces", "b/y|", {"a/x"}, "", 1, "a/x|"},
      {"a recursive rescan of a folder replaces only below it", "a/old|b/y|", {"a/x"}, "a", 1, "a/x|b/y|"},
      {"... and the folder's own entry", "b|b/y|", {}, "b", 1, ""},
      {"a rescan of a folder alone replaces its own entries", "b/s/t|b/y|", {}, "b", 0, "b/s/t|"},
      {"... with what it finds again", "b/s/t|b/y|", {"b/y"}, "b", 0, "b/s/t|b/y|"},
      {"names differing in case are neighbours", nullptr, {"b", "A", "a", "B", "a"}, "", 1, "A|a|B|b|"},
      {"byte-equal entries are kept once, also from the merge", "b/y|", {"b/y", "b/y"}, nullptr, 0, "b/y|"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    unlink(excludedfile().c_str());
    if (c.before) {
      std::string b = c.before;
      for (char &ch : b)
        if (ch == '|') ch = '\0';
      test_write_file(excludedfile(), b);
    }
    apr_array_header_t *list = apr_array_make(mp, 4, sizeof(const char *));
    for (const char *p : c.found) APR_ARRAY_PUSH(list, const char *) = p;
    ASSERT_EQ(0, sync_save_excludedpaths(&iv, list, c.rescanned, c.whole, mp));
    EXPECT_EQ(c.after, excluded());
    struct stat st;
    ASSERT_EQ(0, stat(excludedfile().c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777) << "it names the user's files";
  }
}

// The walk's notes of items left out: an item deleted unlists its path only
// while no other item left out there since holds it.
TEST_F(PassTest, LeftOutPathsFollowTheirItems) {
  const struct {
    const char *what;
    std::vector<std::pair<int32_t, int64_t>> notes;  // in one walk's order, all for one path
    bool listed;
  } cases[] = {
      {"left out", {{PP_LEFTOUT, 7}}, true},
      {"left out, then gone", {{PP_LEFTOUT, 7}, {PP_LEFTOUT_GONE, 7}}, false},
      {"another item put back under the path, the old one's deletion after", {{PP_LEFTOUT, 7}, {PP_LEFTOUT, 8},
                                                                               {PP_LEFTOUT_GONE, 7}}, true},
      {"... and before", {{PP_LEFTOUT, 7}, {PP_LEFTOUT_GONE, 7}, {PP_LEFTOUT, 8}}, true},
      {"a deletion of no known item", {{PP_LEFTOUT, 7}, {PP_LEFTOUT_GONE, 0}}, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    sync_leftout_forget();
    for (const auto &[action, id] : c.notes) {
      apr_array_header_t *todo = apr_array_make(mp, 2, sizeof(state_postprocess_t));
      ASSERT_EQ(0, state_push_postprocess_item_path(todo, action, id, "d/caf\xc3\xa9.txt"));
      sync_leftout_take(todo);
    }
    apr_array_header_t *paths = nullptr;
    ASSERT_EQ(0, sync_leftout_paths(&paths, nullptr, mp));
    EXPECT_EQ(c.listed ? 1 : 0, paths->nelts);
  }
  sync_leftout_forget();
}

// Rescans end by saving the list: one that says the same leaves the file as
// it is, unless the file is not private.
TEST_F(PassTest, ExcludedItemsFileKeptWhenUnchanged) {
  sh("mkdir -p b && touch b/y");
  unlink(excludedfile().c_str());
  auto save = [&](std::initializer_list<const char *> found, const char *rescanned) {
    ASSERT_EQ(0, sync_save_excludedpaths(&iv, paths(found), rescanned, 1, mp));
  };
  // A second name for the saved file: it keeps two names while the file is
  // not replaced.
  auto names = [&] {
    struct stat st;
    EXPECT_EQ(0, stat(excludedfile().c_str(), &st));
    return st.st_nlink;
  };
  const std::string seen = excludedfile() + ".seen";
  unlink(seen.c_str());
  save({"b/y"}, "");
  ASSERT_EQ(0, link(excludedfile().c_str(), seen.c_str()));
  save({"b/y"}, nullptr);
  save({"b/y"}, "");
  EXPECT_EQ("b/y|", excluded());
  EXPECT_EQ(2u, names()) << "the same list is not written again";
  save({"a/x"}, "");
  EXPECT_EQ("a/x|", excluded());
  EXPECT_EQ(1u, names());
  unlink(seen.c_str());
  ASSERT_EQ(0, chmod(excludedfile().c_str(), 0644));
  save({"a/x"}, "");
  struct stat st;
  ASSERT_EQ(0, stat(excludedfile().c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777) << "a readable file is written again, private";
  EXPECT_EQ("a/x|", excluded());
}

TEST_F(PassTest, ScanSavesWhatItLeftOut) {
  set_list(opts.excludepatterns, {SYNC_CACHE_DIR_NAME, "*.tmp"});
  sh("mkdir -p a && touch a/x.tmp a/keep.txt");
  ASSERT_EQ(0, sync_update_local(nullptr, nullptr, &iv, SYNC_MODE_INITIAL, mp));
  // The cache folder is left out by its pattern as well.
  EXPECT_EQ("a/x.tmp|" SYNC_CACHE_DIR_NAME "|", excluded());
  EXPECT_EQ("1", query("SELECT count(*) FROM localpaths l JOIN labels USING (labelid) WHERE label = 'keep.txt'"));
}

// ---- the over-full list ----

TEST_F(PassTest, OverfullListDropsFoldersThatAreGone) {
  sh("mkdir -p here");
  const struct {
    const char *what, *before, *after;
    int rc;
  } cases[] = {
      {"a vanished folder goes", "50#gone\n50#here\n", "50#here\n", 0},
      {"all present", "50#here\n", "50#here\n", 0},
      {"a last line without its newline", "50#gone\n50#here", "50#gone\n50#here", 1},
      {"empty", "", "", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    log_rotate();
    memset(STATUS->overfulldirs, 0, sizeof STATUS->overfulldirs);
    strcpy(STATUS->overfulldirs, c.before);
    EXPECT_EQ(c.rc, check_overfull_dirs_exist(STATUS, mp));
    EXPECT_STREQ(c.after, STATUS->overfulldirs);
    EXPECT_EQ(c.rc == 1, logged("shm.overfulldirs is poorly formatted!"));
  }
}

// ---- the remote update pass ----

TEST_F(PassTest, RemotePassSendsNothingAndShowsItsProgress) {
  doubles();
  ASSERT_EQ(0, sync_update_remote(&iv, mp));
  EXPECT_EQ("512/2048 +", PUT_SEEN);
  EXPECT_EQ(0, tasks_stamp_load(&STATUS->indexremote.stamp));
  PUT_RC = 1;
  EXPECT_EQ(1, sync_update_remote(&iv, mp));
  EXPECT_EQ(0, tasks_stamp_load(&STATUS->indexremote.stamp));
  EXPECT_TRUE(logged("put_process_changes("));
}

// ---- the reconcile pass ----

TEST_F(PassTest, ReconcileWalksFromTheRootsAndRescansWhatTheWalkAsked) {
  doubles();
  exec("UPDATE localpaths SET dirty = 1 WHERE id IN (0, 1); UPDATE remotepaths SET histid = 42 WHERE id = 12");
  RECON_PUSH = {{PP_LOCAL_RESCAN, 1}, {PP_LOCAL_PAUSED, 2}};
  ASSERT_EQ(0, sync_reconcile(&iv, s, tasks, STATUS, mp));
  ASSERT_EQ(1u, RECONS.size());
  EXPECT_EQ("", RECONS[0].path);
  EXPECT_EQ(0, RECONS[0].lid);
  EXPECT_EQ(10, RECONS[0].rid);
  EXPECT_FALSE(RECONS[0].parents);
  EXPECT_EQ(0, RECONS[0].depth);
  ASSERT_EQ(1u, RESCANS.size());
  EXPECT_EQ("docs", RESCANS[0].path);
  EXPECT_EQ(1, RESCANS[0].updateonly);
  EXPECT_EQ(1, FLUSHES);
  EXPECT_STREQ("20#docs/a.txt\n", STATUS->delayed);
  EXPECT_EQ(0, tasks_stamp_load(&STATUS->reconprog.stamp));
  EXPECT_EQ(0, int64_t{STATUS->reconprog.count});
  EXPECT_EQ(0, tasks_stamp_load(&STATUS->indexrecon.stamp));
  EXPECT_EQ(1, int64_t{STATUS->localdirty});
  EXPECT_EQ(0, int64_t{STATUS->remotedirty});
  EXPECT_EQ(0, int64_t{STATUS->insyncsince}) << "a dirty tree is not in sync";
}

TEST_F(PassTest, FailingFlushEndsThePass) {
  doubles();
  FLUSH_RC = 1;
  EXPECT_EQ(1, sync_reconcile(&iv, s, tasks, STATUS, mp));
  EXPECT_EQ(0, tasks_stamp_load(&STATUS->indexrecon.stamp));
  EXPECT_TRUE(logged("tasks_flush(tasks, mp) failed (0x1)"));
  EXPECT_EQ(0, int64_t{STATUS->insyncsince}) << "the pass ended before its clean-period bookkeeping";
}

TEST_F(PassTest, InactiveRemoteRowsGoOncePerCleanPeriod) {
  doubles();
  SYNC_NOW = clock_double;
  const apr_time_t sec = 1000000, t0 = 1000 * sec;
  const struct {
    apr_time_t at;
    int localdirty;
    int deletes;  // counted so far
  } steps[] = {
      {t0, 0, 0},                 // the period starts at the end of this pass
      {t0 + 2 * sec, 0, 0},       // clean for 2 s
      {t0 + 3 * sec, 0, 1},       // clean for 3 s: deleted
      {t0 + 9 * sec, 0, 1},       // once per period
      {t0 + 10 * sec, 1, 1},      // a dirty tree ends the period
      {t0 + 11 * sec, 0, 1},      // a new period starts
      {t0 + 13 * sec, 0, 1},
      {t0 + 14 * sec, 0, 2},      // and gets its own clean-up
  };
  for (const auto &st : steps) {
    SCOPED_TRACE(static_cast<long long>((st.at - t0) / sec));
    CLOCK = st.at;
    exec("UPDATE localpaths SET dirty = " + std::to_string(st.localdirty) + " WHERE id = 0");
    ASSERT_EQ(0, sync_reconcile(&iv, s, tasks, STATUS, mp));
    EXPECT_EQ(st.deletes, DELETES);
  }
  EXPECT_EQ(2u, count(log(), "starting delete_remote_inactive ..."));
}

// ---- folder-scale safety ----

class PassDeathTest : public PassTest {};

// A loop that runs the local update pass every half second, as the sync
// loop's reconcile passes do, while another thread breaks the folder. Once
// the break is done, one more pass: begun after it, that pass must end the
// process (1). 0 when it returned; 2 when the break was not done in 2 minutes.
void run_passes_while(init_t *iv, apr_pool_t *mp, const std::function<void()> &breakit) {
  std::atomic<bool> broken{false};
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    breakit();
    broken = true;
  });
  t.detach();
  for (int i = 0; i < 240 && !broken; i++) {
    sync_update_local(nullptr, nullptr, iv, SYNC_MODE_CHANGES, mp);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  if (!broken) _exit(2);
  sync_update_local(nullptr, nullptr, iv, SYNC_MODE_CHANGES, mp);
  _exit(0);
}

TEST_F(PassDeathTest, BrokenSyncFolderEndsTheProcess) {
  doubles();
  const std::string folder = sync, cachedir = cache;
  const struct {
    const char *what;
    std::function<void()> breakit;
  } cases[] = {
      {"the folder is removed", [folder] { test_run("rm -rf '" + folder + "'"); }},
      {"its cache folder is removed", [cachedir] { test_run("rm -rf '" + cachedir + "'"); }},
      {"its device number differs from the recorded one",
       [cachedir] { test_write_file(cachedir + "/" SYNC_DISKID_FILE, "12345"); }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Each child breaks the folder for real: it is made whole again first.
    ASSERT_EQ(0, test_run("mkdir -p '" + cache + "'"));
    ASSERT_EQ(0, chdir(sync.c_str()));
    ASSERT_EQ(0, sync_remap_diskid_if_changed(&opts, s, mp));
    const char *why = nullptr;
    ASSERT_EQ(0, sync_check_sync_folder(&opts, &why, mp));
    log_rotate();
    EXPECT_EXIT(run_passes_while(&iv, mp, c.breakit), ::testing::ExitedWithCode(1), "");
    EXPECT_TRUE(logged("sync folder '" + sync + "' is missing (exiting)")) << log();
  }
}

TEST_F(PassTest, EmptiedFolderWithRecordedItemsIsNotScannedWithoutConsent) {
  doubles();
  SYNC_CALLS.state_rebuild_local = state_rebuild_local;
  ASSERT_EQ(0, sync_remap_diskid_if_changed(&opts, s, mp));
  const std::string marker = std::string(getenv("ZELVO_LOG_DIR")) + "/" SYNC_ALLOW_EMPTY_MARKER;
  unlink(marker.c_str());
  const std::string rows = "SELECT group_concat(id || ':' || filetype || ':' || dirty, ' ') FROM ";
  const std::string before = query(rows + "localpaths") + "/" + query(rows + "remotepaths");
  EXPECT_EQ(1, sync_initial_scan(&iv, mp));
  EXPECT_TRUE(logged("sync folder `" + sync + "` is empty but 2 items are recorded (not scanning)")) << log();
  EXPECT_EQ(before, query(rows + "localpaths") + "/" + query(rows + "remotepaths")) << "no row changes";
  EXPECT_TRUE(RECONS.empty());

  // The user agreed: the scan runs, and the consent is used up.
  test_write_file(marker, "");
  EXPECT_EQ(0, sync_initial_scan(&iv, mp)) << log();
  EXPECT_NE(0, access(marker.c_str(), F_OK));
  EXPECT_EQ("", query("SELECT id FROM localpaths WHERE id = 1 AND filetype != 99")) << "docs/ is gone";

  // A folder with something in it is scanned as always.
  sh("touch new.txt");
  EXPECT_EQ(0, sync_initial_scan(&iv, mp)) << log();
}

}  // namespace
