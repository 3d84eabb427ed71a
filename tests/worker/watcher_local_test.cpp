// The watcher's event thread on a real folder: the keys it records for
// changes, the folders it leaves alone, and what it logs.
#include "watcher_local.h"

#include <apr_thread_cond.h>
#include <apr_thread_mutex.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "base/opt_record.h"
#include "sync.h"
#include "tasks/tasks.h"
#include "testlog.h"
#include "testutil.h"

namespace {

using Table = std::map<std::string, std::string>;

class WatcherLocalTest : public LogFileTest<PoolTest> {
 protected:
  WatcherLocalTest() : LogFileTest("zelvo-watchertest") {}

  std::string sync;
  global_options_t opts{};
  apr_thread_mutex_t *mtx = nullptr;
  apr_thread_cond_t *cond = nullptr;
  int flag = 0;
  watcher_t w{};
  platform_inotify_t *stream = nullptr;
  std::thread reader;

  void SetUp() override {
    LogFileTest::SetUp();
    static int n = 0;
    sync = test_tmpdir("watch-sync" + std::to_string(++n));
    // Pattern lists: NUL-separated, ended by an empty text.
    memcpy(opts.excludepatterns, "*.tmp\0skip*\0", 13);
    memcpy(opts.includepatterns, "skipnot\0", 9);
    apr_thread_mutex_create(&mtx, APR_THREAD_MUTEX_DEFAULT, mp);
    apr_thread_cond_create(&cond, mp);
  }
  void TearDown() override {
    if (stream) {
      platform_inotify_stop(stream);
      reader.join();
    }
    LogFileTest::TearDown();
  }

  void start() {
    const char *roots[] = {sync.c_str(), nullptr};
    ASSERT_EQ(0, watcher_init(&w, roots, nullptr, &opts, cond, mtx, &flag, mp));
    ASSERT_EQ(0, watcher_local_open(&w, &stream, mp));
    reader = std::thread([this] { EXPECT_EQ(0, platform_inotify_run(stream)); });
  }
  // The change table, taken until it is want (the event thread records in
  // batches; "y" stays as the watcher keeps it), or what it held after 2
  // minutes. An empty want: what a while brought.
  Table take(const Table &want) {
    Table out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    do {
      std::this_thread::sleep_for(std::chrono::milliseconds(want.empty() ? 600 : 20));
      apr_table_t *t = nullptr;
      EXPECT_EQ(0, watcher_flush(&w, &t, mp));
      const apr_array_header_t *arr = apr_table_elts(t);
      auto *e = reinterpret_cast<const apr_table_entry_t *>(arr->elts);
      for (int i = 0; i < arr->nelts; i++)
        if (out[e[i].key] != "y") out[e[i].key] = e[i].val;
    } while (!want.empty() && out != want && std::chrono::steady_clock::now() < end);
    return out;
  }
  // The flag word belongs to reconmtx.
  void set_flag(int v) {
    apr_thread_mutex_lock(mtx);
    flag = v;
    apr_thread_mutex_unlock(mtx);
  }
  int get_flag() {
    apr_thread_mutex_lock(mtx);
    const int v = flag;
    apr_thread_mutex_unlock(mtx);
    return v;
  }
  std::string p(const std::string &rel) { return sync + "/" + rel; }
  void mkdirs(const std::string &rel) { ASSERT_EQ(0, test_run("mkdir -p '" + p(rel) + "'")); }
};

TEST_F(WatcherLocalTest, KeysOfChanges) {
  mkdirs("a/b");
  mkdirs("Docs");
  mkdirs(SYNC_CACHE_DIR_NAME "/trash");
  mkdirs("x.tmp/in");
  mkdirs("skipme");
  mkdirs("skipnot");
  VERBOSE = VERBOSE_STATE;
  start();
  // The sync folder, a, a/b, Docs, skipnot: the cache folder and the
  // excluded names are never watched.
  EXPECT_TRUE(logged("watching 5 folders ("));
  struct Case {
    const char *name;
    std::function<void()> act;
    Table want;
  } cases[] = {
      {"file in a folder", [&] { test_write_file(p("a/b/f"), "1"); }, {{"a/b", "n"}}},
      {"file in the sync folder", [&] { test_write_file(p("f"), "1"); }, {{"", "n"}}},
      {"names keep their case", [&] { test_write_file(p("Docs/f"), "1"); }, {{"Docs", "n"}}},
      {"download into the cache folder", [&] { test_write_file(p(SYNC_CACHE_DIR_NAME "/trash/f"), "1"); }, {}},
      {"inside excluded folders", [&] {
         test_write_file(p("x.tmp/in/f"), "1");
         test_write_file(p("skipme/f"), "1");
       }, {}},
      {"included despite the pattern", [&] { test_write_file(p("skipnot/f"), "1"); }, {{"skipnot", "n"}}},
      {"new folder", [&] { mkdirs("a/new"); }, {{"a", "n"}, {"a/new", "y"}}},
      {"renamed folder", [&] { ASSERT_EQ(0, rename(p("a/b").c_str(), p("c").c_str())); },
       {{"", "n"}, {"a", "n"}, {"c", "y"}}},
      {"inside the renamed folder", [&] { test_write_file(p("c/g"), "1"); }, {{"c", "n"}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    set_flag(0);
    c.act();
    EXPECT_EQ(c.want, take(c.want));
    EXPECT_EQ(c.want.empty() ? 0 : RECON_LOCAL_CHANGE, get_flag());
  }
  EXPECT_TRUE(logged("change `a/new` (recursive: y)"));
}

TEST_F(WatcherLocalTest, LostEventsRecordTheSyncFolderRecursive) {
  mkdirs("a");
  VERBOSE = VERBOSE_STATE;
  start();
  test_write_file(p("a/f"), "1");
  ASSERT_TRUE(test_wait_for([] { return logged("change `a` (recursive: n)"); }, 120)) << log();
  platform_inotify_inject_overflow(stream);
  // A plain change of the sync folder after the overflow keeps it "y".
  ASSERT_TRUE(test_wait_for([] { return logged("change `` (recursive: y)"); }, 120)) << log();
  test_write_file(p("g"), "1");
  ASSERT_TRUE(test_wait_for([] { return logged("change `` (recursive: n)"); }, 120)) << log();
  const Table want = {{"", "y"}, {"a", "n"}};
  EXPECT_EQ(want, take(want));
}

}  // namespace
