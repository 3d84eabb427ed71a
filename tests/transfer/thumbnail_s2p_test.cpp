// The thumbnail client against the real helper process (the worker program
// of the build tree) and against small fake helpers written as scripts.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "init.h"
#include "testlog.h"
#include "testutil.h"
#include "thumbnail_helper.h"
#include "transfer/thumbnail.h"

// Runs the thumbnail client against a helper process that each test starts for itself, and checks
// the returned views, the log messages and the record of the helper in HELPER_PROC_INFO. The
// engine is initialised once for the suite; start() works on a copy of the result in IV, so a test
// can swap the program without touching the others. Pictures are written under SYNC, requested by
// their name inside that folder, and the returned JPEG data is decoded again to learn its size.
// HELPER_PROC_INFO is shared by the process, so it is cleared around each test.
extern char **environ;

namespace {

init_t IV;
// -1 before the first attempt, 0 while start-up runs or after it failed, 1 once the engine is
// ready; SetUp accepts only 1.
int STARTED = -1;
std::string SYNC;

// The width and height of a JPEG, decoded here.
std::pair<int, int> jpeg_size(const char *data, int32_t len) {
  GdkPixbufLoader *l = gdk_pixbuf_loader_new_with_type("jpeg", nullptr);
  std::pair<int, int> wh{0, 0};
  if (gdk_pixbuf_loader_write(l, reinterpret_cast<const guchar *>(data), static_cast<gsize>(len), nullptr) &&
      gdk_pixbuf_loader_close(l, nullptr)) {
    GdkPixbuf *p = gdk_pixbuf_loader_get_pixbuf(l);
    // The pixbuf belongs to the loader, so it is read before the loader is released and gets no
    // unref of its own.
    if (p) wh = {gdk_pixbuf_get_width(p), gdk_pixbuf_get_height(p)};
  } else {
    // Closes the loader on the failure path too, before its last reference goes; the result stays
    // (0, 0).
    gdk_pixbuf_loader_close(l, nullptr);
  }
  g_object_unref(l);
  return wh;
}

void make_png(const std::string &path, int w, int h) {
  GdkPixbuf *p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, w, h);
  gdk_pixbuf_fill(p, 0x3366ccff);
  ASSERT_TRUE(gdk_pixbuf_save(p, path.c_str(), "png", nullptr, nullptr));
  g_object_unref(p);
}

class ThumbClient : public LogFileTest<> {
 protected:
  ThumbClient() : LogFileTest("zelvo-thumbtest") {}

  static void SetUpTestSuite() {
    if (STARTED >= 0) return;
    STARTED = 0;
    test_log_start("zelvo-thumbtest");
    SYNC = test_tmpdir("thumbsync");
    // The helper reads the same configuration; these reach it through its
    // inherited environment.
    setenv("OVERRIDE_isready", "1", 1);
    setenv("OVERRIDE_sharedfolder", SYNC.c_str(), 1);
    // Static, because argv keeps a pointer into this string and both must outlive the call.
    static std::string prog = std::string(ZELVO_BIN_DIR) + "/zelvo-thumbtest.exe";
    static const char *argv[] = {prog.c_str(), nullptr};
    static apr_pool_t *root = nullptr;
    if (init(1, argv, const_cast<const char *const *>(environ), 0, nullptr, &IV, &root) != 0) return;
    STARTED = 1;
  }

  void SetUp() override {
    LogFileTest::SetUp();
    ASSERT_EQ(1, STARTED) << "engine start-up failed";
    HELPER_PROC_INFO = ipc_proc_info_t{};
    THUMBNAIL_TEST_SOURCE = nullptr;
  }

  void TearDown() override {
    // Stops a helper that a test left running; procinfo is read only when the client still reports
    // it alive.
    if (thumbnail_s_to_p_alive()) apr_proc_kill(HELPER_PROC_INFO.procinfo, SIGKILL);
    HELPER_PROC_INFO = ipc_proc_info_t{};
    LogFileTest::TearDown();
  }

  // Starts the worker program of the build tree, or the program of installdir
  // with the sub-program name cmd.
  int start(const char *installdir = nullptr, const char *cmd = nullptr) {
    init_t iv = IV;
    // Static so that the pointer in iv.defaults never dangles, and refilled from IV on each call
    // so that the cmd of an earlier start does not stick.
    static global_options_t opts;
    opts = *IV.defaults;
    if (installdir) iv.installdir = installdir;
    if (cmd) snprintf(opts.thumbnailmakercmd, sizeof opts.thumbnailmakercmd, "%s", cmd);
    iv.defaults = &opts;
    return thumbnail_helper_start(&iv, const_cast<const char *const *>(environ), mp);
  }

  int request(const char *name, thumbnail_source_t **src) {
    return thumbnail_s_to_p_create_source(src, name, IV.defaults, mp);
  }

  // The (width, height) of the view crop selects.
  std::pair<int, int> view_size(thumbnail_source_t *src, int crop) {
    void *ctx = nullptr;
    // A failed init gives (-1, -1), which differs from the (0, 0) of data that does not decode.
    if (thumbnail_s_to_p_ctx_init(&ctx, src, 0, crop, 0, mp) != 0) return {-1, -1};
    auto *v = static_cast<thumbnail_view_t *>(ctx);
    return jpeg_size(v->bytes, v->size);
  }
};

TEST_F(ThumbClient, NoHelperFailsAtOnceWithoutTakingTheMutex) {
  // The record has no mutex at all: taking it would crash.
  thumbnail_source_t *src = nullptr;
  EXPECT_EQ(1, request("a.png", &src));
  EXPECT_EQ(nullptr, src);
  EXPECT_TRUE(logged("HELPER_PROC_INFO.alive returned NULL")) << log();
}

TEST_F(ThumbClient, AnswersRefusalsAndBothViews) {
  make_png(SYNC + "/a.png", 2000, 1000);
  test_write_file(SYNC + "/pic.tiff", "II*\0");
  ASSERT_EQ(0, start()) << log();
  thumbnail_source_t *src = nullptr;
  ASSERT_EQ(0, request("a.png", &src)) << log();
  EXPECT_STREQ("a.png", src->filename);
  // Both views keep the 2:1 shape of the 2000x1000 source: 1024x512 for crop 0 and 200x100 for
  // crop 1.
  EXPECT_EQ(std::make_pair(1024, 512), view_size(src, 0));
  EXPECT_EQ(std::make_pair(200, 100), view_size(src, 1));

  // A refused file is an answer, not a breakdown: the helper stays alive and serves the next
  // request.
  EXPECT_EQ(1, request("pic.tiff", &src));
  EXPECT_TRUE(logged("Helper process returned an error (1)! (not fatal)")) << log();
  EXPECT_EQ(1, thumbnail_s_to_p_alive());
  ASSERT_EQ(0, request("a.png", &src)) << log();
  EXPECT_EQ(std::make_pair(200, 100), view_size(src, 1));
}

TEST_F(ThumbClient, HelperThatEndsIsKilledAndNeverAskedAgain) {
  // A helper that reads the request and exits without an answer.
  std::string fake = test_tmpdir("fakehelper");
  // The script takes two messages, each a 4-byte little-endian length followed by that many bytes,
  // and then ends, so the client's read meets the end of the pipe.
  test_write_file(fake + "/zelvo-worker.exe",
                  std::string("#!") + ZELVO_PYTHON +
                      "\nimport struct, sys\n"
                      "for _ in range(2):\n"
                      "    n = struct.unpack('<I', sys.stdin.buffer.read(4))[0]\n"
                      "    sys.stdin.buffer.read(n)\n");
  ASSERT_EQ(0, chmod((fake + "/zelvo-worker.exe").c_str(), 0700));
  make_png(SYNC + "/b.png", 20, 20);
  struct Case {
    const char *what;
    std::string installdir;
    const char *cmd;
    const char *killed;
  } cases[] = {
      {"exits after the name", fake, nullptr, "Killed Thumbnail Helper due to read failure!"},
      {"no such sub-program", "", "nosuch.exe", "Killed Thumbnail Helper due to "},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    log_rotate();
    HELPER_PROC_INFO = ipc_proc_info_t{};
    // Starting succeeds even for a sub-program that does not exist; the failure shows at the first
    // request.
    ASSERT_EQ(0, start(c.installdir.empty() ? nullptr : c.installdir.c_str(), c.cmd)) << log();
    thumbnail_source_t *src = nullptr;
    EXPECT_EQ(1, request("b.png", &src));
    EXPECT_TRUE(logged(c.killed)) << log();
    EXPECT_EQ(0, thumbnail_s_to_p_alive());
    // Rotated again so that the checks below judge the second request alone: it must stop at the
    // missing helper and not try a write.
    log_rotate();
    EXPECT_EQ(1, request("b.png", &src));
    EXPECT_TRUE(logged("HELPER_PROC_INFO.alive returned NULL")) << log();
    EXPECT_FALSE(logged("Could not write")) << log();
  }
}

TEST_F(ThumbClient, HelperKilledBetweenRequestsFailsTheNextOne) {
  make_png(SYNC + "/c.png", 40, 30);
  ASSERT_EQ(0, start()) << log();
  thumbnail_source_t *src = nullptr;
  ASSERT_EQ(0, request("c.png", &src)) << log();
  const pid_t helper = HELPER_PROC_INFO.procinfo->pid;
  ASSERT_EQ(0, kill(helper, SIGKILL));
  // Dead (a zombie until reaped, or gone): its pipe ends are closed.
  const std::string statfile = "/proc/" + std::to_string(helper) + "/stat";
  ASSERT_TRUE(test_wait_for([&] {
    std::string s = test_read_file(statfile);
    // The process name stands in parentheses and may itself hold a ')', so the last one is
    // searched; the state letter follows after a space. In "42 (w) Z" the ')' is at 5 and the
    // state at 7.
    size_t close = s.rfind(')');
    return s.empty() || (close != std::string::npos && close + 2 < s.size() && s[close + 2] == 'Z');
  }, 120)) << "the helper still runs after SIGKILL";
  // A write into the dead helper's pipe is an error of that write, not SIGPIPE.
  EXPECT_EQ(1, request("c.png", &src));
  EXPECT_EQ(0, thumbnail_s_to_p_alive());
  EXPECT_EQ(1, request("c.png", &src));
}

TEST_F(ThumbClient, StreamsOneBytePerCall) {
  const char jpeg[] = "\xff\xd8\xff pretend picture";
  const int32_t len = sizeof jpeg - 1;
  thumbnail_source_t src{};
  thumbnail_s_to_p_set_view(&src.large, jpeg, len);
  // The small view gets other content, so taking the wrong view for crop 0 would show in the
  // collected bytes.
  thumbnail_s_to_p_set_view(&src.small, "small", 5);
  void *ctx = nullptr;
  ASSERT_EQ(0, thumbnail_s_to_p_ctx_init(&ctx, &src, 1024, 0, 90, mp));
  std::string got;
  for (int i = 0; i < len; i++) {
    char out[4] = {};
    // Both are in-out: the input offered and used, the room given and filled. The input byte is
    // reported unused (0) while picture bytes are still due, and used (1) by the call that
    // delivers the last one.
    int32_t il = 1, ol = 1;
    ASSERT_EQ(0, thumbnail_s_to_p_filter("x", &il, out, &ol, ctx, mp));
    ASSERT_EQ(1, ol);
    got += out[0];
    EXPECT_EQ(i == len - 1 ? 1 : 0, il) << "after byte " << i;
  }
  EXPECT_EQ(std::string(jpeg, len), got);
  EXPECT_EQ(len, thumbnail_s_to_p_size(ctx));
  char out[4];
  // Past the end the filter still takes the input but produces nothing, even with room for four
  // bytes.
  int32_t il = 1, ol = 4;
  EXPECT_EQ(0, thumbnail_s_to_p_filter("x", &il, out, &ol, ctx, mp));
  EXPECT_EQ(0, ol);
  EXPECT_EQ(1, il);
}

TEST_F(ThumbClient, ConcurrentRequestsEachGetTheirOwnFile) {
  const int N = 8;
  // Each height is different, so an answer handed to the wrong thread is noticed: picture 3 is
  // 400x100 and its small view must be 200x50.
  for (int i = 0; i < N; i++) make_png(SYNC + "/t" + std::to_string(i) + ".png", 400, 40 + 20 * i);
  ASSERT_EQ(0, start()) << log();
  std::vector<std::string> small(N);
  std::vector<int> rc(N, -1);
  std::vector<std::thread> threads;
  for (int i = 0; i < N; i++) {
    threads.emplace_back([&, i] {
      // A pool of its own for each thread, since an APR pool must not be used by several threads
      // at once.
      apr_pool_t *tp = nullptr;
      apr_pool_create(&tp, nullptr);
      thumbnail_source_t *src = nullptr;
      std::string name = "t" + std::to_string(i) + ".png";
      rc[i] = thumbnail_s_to_p_create_source(&src, name.c_str(), IV.defaults, tp);
      // Copied out before tp is destroyed; each thread writes only its own elements of small and
      // rc, so no lock is needed.
      if (rc[i] == 0) small[i].assign(src->small.bytes, static_cast<size_t>(src->small.size));
      apr_pool_destroy(tp);
    });
  }
  for (auto &t : threads) t.join();
  for (int i = 0; i < N; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(0, rc[i]);
    // Decoded here, on one thread: GLib's allocator caches are per thread.
    EXPECT_EQ(std::make_pair(200, (40 + 20 * i) / 2),
              jpeg_size(small[i].data(), static_cast<int32_t>(small[i].size())));
  }
}

}  // namespace
