// The watcher's change table: the merge rules of recorded changes and the
// hand-over to the loop.
#include <apr_thread_cond.h>
#include <apr_thread_mutex.h>
#include <gtest/gtest.h>

#include <map>
#include <vector>
#include <string>

#include "tasks/tasks.h"
#include "watcher.h"

namespace {

struct WatcherTest : ::testing::Test {
  apr_pool_t *pool = nullptr;
  apr_thread_mutex_t *mtx = nullptr;
  apr_thread_cond_t *cond = nullptr;
  int flag = 0;
  watcher_t w{};

  void SetUp() override {
    apr_initialize();
    apr_pool_create(&pool, nullptr);
    apr_thread_mutex_create(&mtx, APR_THREAD_MUTEX_DEFAULT, pool);
    apr_thread_cond_create(&cond, pool);
    const char *roots[] = {"/sync", nullptr};
    ASSERT_EQ(0, watcher_init(&w, roots, nullptr, nullptr, cond, mtx, &flag, pool));
  }
  void TearDown() override { apr_pool_destroy(pool); }

  void record(const char *key, int recursive) { ASSERT_EQ(0, watcher_record_changes(&w, &key, &recursive, 1)); }

  std::map<std::string, std::string> flush() {
    apr_table_t *t = nullptr;
    EXPECT_EQ(0, watcher_flush(&w, &t, pool));
    std::map<std::string, std::string> out;
    const apr_array_header_t *arr = apr_table_elts(t);
    auto *e = reinterpret_cast<const apr_table_entry_t *>(arr->elts);
    for (int i = 0; i < arr->nelts; i++) EXPECT_TRUE(out.emplace(e[i].key, e[i].val).second) << e[i].key;
    return out;
  }
};

TEST_F(WatcherTest, RecordsSetTheLoopsBitAndFlushEmptiesTheTable) {
  EXPECT_EQ(0, flag);
  record("a/b", 0);
  record("", 0);
  EXPECT_EQ(RECON_LOCAL_CHANGE, flag);
  auto got = flush();
  EXPECT_EQ((std::map<std::string, std::string>{{"", "n"}, {"a/b", "n"}}), got);
  EXPECT_TRUE(flush().empty());
}

TEST_F(WatcherTest, MergeRulesPerKey) {
  struct Case {
    const char *name;
    std::vector<std::pair<const char *, int>> events;
    std::map<std::string, std::string> want;
  } cases[] = {
      // A full rescan once asked for survives later plain events until the hand-over.
      {"y then n stays y", {{"d", 1}, {"d", 0}}, {{"d", "y"}}},
      {"n then y becomes y", {{"d", 0}, {"d", 1}}, {{"d", "y"}}},
      {"repeats are one entry", {{"d", 0}, {"d", 0}, {"d", 0}}, {{"d", "n"}}},
      // Names on Linux are case-sensitive: two folders, two entries.
      {"case differs", {{"Docs", 0}, {"docs", 1}}, {{"Docs", "n"}, {"docs", "y"}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto &ev : c.events) record(ev.first, ev.second);
    EXPECT_EQ(c.want, flush());
  }
}

TEST_F(WatcherTest, HandedOverTableOutlivesTheWatchersPool) {
  record("x/y", 0);
  apr_table_t *taken = nullptr;
  ASSERT_EQ(0, watcher_flush(&w, &taken, pool));
  // The watcher's pool is cleared and reused: the caller's copy must not
  // point into it (ASan sees a use after the clear).
  for (int i = 0; i < 1000; i++) record("later/key", i & 1);
  flush();
  ASSERT_EQ(1, apr_table_elts(taken)->nelts);
  EXPECT_STREQ("n", apr_table_get(taken, "x/y"));
}

}  // namespace
