// The folder-tree event stream over inotify: which folders it reports for
// which changes, how its watches follow new, moved and removed folders and
// links, and what it does when events are lost or the watch limit is hit.
#include "inotify.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testlog.h"
#include "testutil.h"

namespace {

using Clock = std::chrono::steady_clock;

void write(const std::string &path, const std::string &data = "x") { test_write_file(path, data); }
void mkdirs(const std::string &path) { ASSERT_EQ(0, test_run("mkdir -p '" + path + "'")); }

class InotifyTest : public LogFileTest<PoolTest> {
 protected:
  InotifyTest() : LogFileTest("zelvo-inotifytest") {}

  std::string root, outside;
  platform_inotify_t *stream = nullptr;
  std::thread reader;
  int runrc = -1;

  std::mutex mtx;
  std::condition_variable cv;
  // Every reported folder (relative to root, "" for root) with its flags.
  std::vector<std::pair<std::string, unsigned>> seen;

  void SetUp() override {
    LogFileTest::SetUp();
    static int n = 0;
    root = test_tmpdir("inotify-root" + std::to_string(++n));
    outside = test_tmpdir("inotify-out" + std::to_string(n));
    PLATFORM_INOTIFY_TEST_WATCH_LIMIT = -1;
  }
  void TearDown() override {
    if (stream) {
      platform_inotify_stop(stream);
      reader.join();
      EXPECT_EQ(0, runrc);
    }
    PLATFORM_INOTIFY_TEST_WATCH_LIMIT = -1;
    LogFileTest::TearDown();
  }

  static void on_batch(void *info, size_t count, const char *const *paths, const unsigned *flags) {
    auto *t = static_cast<InotifyTest *>(info);
    std::lock_guard<std::mutex> hold(t->mtx);
    std::set<std::string> once;
    for (size_t i = 0; i < count; i++) {
      EXPECT_TRUE(once.insert(paths[i]).second) << "twice in one batch: " << paths[i];
      std::string p = paths[i];
      EXPECT_EQ('/', p.back()) << p;
      p.pop_back();
      EXPECT_EQ(0u, p.rfind(t->root, 0)) << p;
      p = p.size() > t->root.size() ? p.substr(t->root.size() + 1) : "";
      t->seen.emplace_back(p, flags[i]);
    }
    t->cv.notify_all();
  }
  static int skip(void *, const char *, const char *name) { return std::string(name) == "skipped"; }

  // Opens the stream on root and runs it; the number of folders watched.
  int start(int follow_links = 1) {
    platform_inotify_opts_t opts{};
    opts.latency = 0.05;
    opts.follow_links = follow_links;
    opts.batch = on_batch;
    opts.skip = skip;
    opts.info = this;
    const char *roots[] = {root.c_str(), nullptr};
    int folders = -1;
    EXPECT_EQ(0, platform_inotify_open(&stream, roots, &opts, &folders, mp));
    if (!stream) return -1;
    reader = std::thread([this] { runrc = platform_inotify_run(stream); });
    return folders;
  }

  // Waits until folder rel was reported with all of flags; true when it was.
  bool wait_for(const std::string &rel, unsigned flags = 0, double seconds = 3) {
    std::unique_lock<std::mutex> hold(mtx);
    return cv.wait_until(hold, Clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000)), [&] {
      for (const auto &s : seen)
        if (s.first == rel && (s.second & flags) == flags) return true;
      return false;
    });
  }
  // What was reported while the stream had time to settle; emptied after.
  std::set<std::string> settle(double seconds = 0.4) {
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(seconds * 1000)));
    std::lock_guard<std::mutex> hold(mtx);
    std::set<std::string> out;
    for (const auto &s : seen) out.insert(s.first);
    seen.clear();
    return out;
  }
  unsigned flags_of(const std::string &rel) {
    std::lock_guard<std::mutex> hold(mtx);
    unsigned f = 0;
    for (const auto &s : seen)
      if (s.first == rel) f |= s.second;
    return f;
  }
  std::string p(const std::string &rel) { return root + "/" + rel; }
};

TEST_F(InotifyTest, ReportsTheFolderWhoseContentsChanged) {
  mkdirs(p("a/b"));
  write(p("a/f"));
  write(p("a/g"));
  ASSERT_EQ(3, start());
  struct Case {
    const char *name;
    std::function<void()> act;
    const char *folder;
    unsigned flags;
  } cases[] = {
      {"file written in a folder", [&] { write(p("a/b/new")); }, "a/b", 0},
      {"file written in the root", [&] { write(p("top")); }, "", 0},
      {"file removed", [&] { ASSERT_EQ(0, unlink(p("a/f").c_str())); }, "a", 0},
      {"file's mode changed", [&] { ASSERT_EQ(0, chmod(p("a/g").c_str(), 0600)); }, "a", 0},
      {"file renamed", [&] { ASSERT_EQ(0, rename(p("a/g").c_str(), p("a/b/g").c_str())); }, "a/b", 0},
      // The folders exist before any watch can be set on them: the new one
      // is rescanned whole, and afterwards its inner folder is watched too.
      {"tree made in one go", [&] { ASSERT_EQ(0, test_run("mkdir -p '" + p("n/d") + "' && touch '" + p("n/d/x") + "'")); },
       "n", PLATFORM_INOTIFY_RESCAN},
      {"file in the new tree's inner folder", [&] { write(p("n/d/y")); }, "n/d", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    c.act();
    EXPECT_TRUE(wait_for(c.folder, c.flags));
    settle(0.1);
  }
  EXPECT_EQ(5, platform_inotify_folders(stream));
}

TEST_F(InotifyTest, BatchHoldsEachFolderOnce) {
  mkdirs(p("d"));
  ASSERT_EQ(2, start());
  // 600 events in one folder: one report per batch, a handful of batches.
  for (int i = 0; i < 200; i++) write(p("d/f" + std::to_string(i)));
  ASSERT_TRUE(wait_for("d"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::lock_guard<std::mutex> hold(mtx);
  EXPECT_LT(seen.size(), 20u);
}

TEST_F(InotifyTest, RenamedFolderIsWatchedUnderItsNewPath) {
  mkdirs(p("old/sub"));
  ASSERT_EQ(3, start());
  ASSERT_EQ(0, rename(p("old").c_str(), p("new").c_str()));
  EXPECT_TRUE(wait_for("new", PLATFORM_INOTIFY_RESCAN));
  EXPECT_TRUE(wait_for(""));
  settle();
  write(p("new/sub/f"));
  EXPECT_TRUE(wait_for("new/sub"));
  EXPECT_EQ(std::set<std::string>{"new/sub"}, settle());
  EXPECT_EQ(3, platform_inotify_folders(stream));
}

TEST_F(InotifyTest, FoldersMovedOutLoseTheirWatchesAndMovedInGainThem) {
  mkdirs(p("a/b"));
  ASSERT_EQ(3, start());
  ASSERT_EQ(0, rename(p("a").c_str(), (outside + "/a").c_str()));
  EXPECT_TRUE(wait_for(""));
  settle();
  EXPECT_EQ(1, platform_inotify_folders(stream));
  write(outside + "/a/b/f");
  EXPECT_TRUE(settle().empty());

  ASSERT_EQ(0, rename((outside + "/a").c_str(), p("c").c_str()));
  EXPECT_TRUE(wait_for("c", PLATFORM_INOTIFY_RESCAN));
  settle();
  write(p("c/b/g"));
  EXPECT_TRUE(wait_for("c/b"));
  EXPECT_EQ(3, platform_inotify_folders(stream));
}

TEST_F(InotifyTest, DeletedFoldersDropTheirWatches) {
  mkdirs(p("t/u/v"));
  ASSERT_EQ(4, start());
  ASSERT_EQ(0, test_run("rm -rf '" + p("t") + "'"));
  EXPECT_TRUE(wait_for(""));
  settle();
  EXPECT_EQ(1, platform_inotify_folders(stream));
  mkdirs(p("t"));  // same name again: a new folder
  EXPECT_TRUE(wait_for("t", PLATFORM_INOTIFY_RESCAN));
}

TEST_F(InotifyTest, SkippedFoldersAndLinks) {
  mkdirs(p("skipped/in"));
  mkdirs(outside + "/target/deep");
  ASSERT_EQ(0, symlink((outside + "/target").c_str(), p("lnk").c_str()));
  // A link back to the root: followed once, never into itself again.
  ASSERT_EQ(0, symlink(root.c_str(), p("loop").c_str()));
  const int folders = start();
  // root, lnk, lnk/deep, and loop's own entry is the root again: not watched.
  EXPECT_EQ(3, folders);

  write(p("skipped/in/f"));
  write(outside + "/target/deep/f");
  EXPECT_TRUE(wait_for("lnk/deep"));
  EXPECT_EQ(std::set<std::string>{"lnk/deep"}, settle());

  // A link made later is a new folder too.
  ASSERT_EQ(0, symlink((outside + "/target").c_str(), p("lnk2").c_str()));
  EXPECT_TRUE(wait_for("lnk2", PLATFORM_INOTIFY_RESCAN));
  settle();
  write(outside + "/target/f2");
  EXPECT_TRUE(wait_for("lnk"));
  EXPECT_TRUE(wait_for("lnk2"));  // one watch, both paths
}

TEST_F(InotifyTest, LinksAreNotFollowedWhenAskedNotTo) {
  mkdirs(outside + "/target");
  ASSERT_EQ(0, symlink((outside + "/target").c_str(), p("lnk").c_str()));
  EXPECT_EQ(1, start(0));
  write(outside + "/target/f");
  EXPECT_TRUE(settle().empty());
}

TEST_F(InotifyTest, LostEventsRescanTheRootAndWatchWhatWasMissed) {
  mkdirs(p("a"));
  ASSERT_EQ(2, start());
  platform_inotify_inject_overflow(stream);
  EXPECT_TRUE(wait_for("", PLATFORM_INOTIFY_RESCAN));
  EXPECT_TRUE(logged("inotify event queue overflowed"));
  settle();
  write(p("a/f"));
  EXPECT_TRUE(wait_for("a"));
  EXPECT_EQ(2, platform_inotify_folders(stream));
}

TEST_F(InotifyTest, WatchLimitIsLoggedOnceAndRescansTheRootOnce) {
  mkdirs(p("a/b"));
  mkdirs(p("c"));
  PLATFORM_INOTIFY_TEST_WATCH_LIMIT = 2;
  ASSERT_EQ(2, start());
  EXPECT_TRUE(wait_for("", PLATFORM_INOTIFY_RESCAN));
  settle();
  // Further refusals: the new folders are still reported for a rescan of
  // their own, the root no more.
  mkdirs(p("d"));
  mkdirs(p("e/f"));
  write(p("f"));
  EXPECT_TRUE(wait_for("d", PLATFORM_INOTIFY_RESCAN));
  EXPECT_TRUE(wait_for("e", PLATFORM_INOTIFY_RESCAN));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(0u, flags_of("") & PLATFORM_INOTIFY_RESCAN);
  EXPECT_EQ(1u, count(log(), "inotify watch limit reached (2 watches): changes below `"));
  EXPECT_EQ(2, platform_inotify_folders(stream));
}

TEST_F(InotifyTest, RootMovedAwayIsReported) {
  ASSERT_EQ(1, start());
  const std::string moved = outside + "/moved";
  ASSERT_EQ(0, rename(root.c_str(), moved.c_str()));
  EXPECT_TRUE(wait_for("", PLATFORM_INOTIFY_RESCAN | PLATFORM_INOTIFY_ROOT_CHANGED));
  settle();
  EXPECT_EQ(0, platform_inotify_folders(stream));
  write(moved + "/f");
  EXPECT_TRUE(settle().empty());
}

}  // namespace
