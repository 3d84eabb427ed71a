// The tray program's start-up logic that needs no display: the argument
// copy and its flags, the failure box's text, the detached-thread start and
// the folder opener.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/log.h"
#include "common/text.h"
#include "gui/open.h"
#include "testutil.h"
#include "tray/taskbarapp.h"

// The copies live as long as the tray program; a test hands them back.
static void free_args(taskbar_args_t *args) {
  for (int i = 0; i < TASKBAR_ARGV_SLOTS; i++) free(args->argv[i]);
  free(args->argv);
}

struct ArgCase {
  const wchar_t *arg;
  int position;  // 0 is the program path
  int debug;
  int fresh;
};

// 41 arguments with arg at position: only the first 40 are copied, in order,
// followed by NULL, and only exact copies set a flag.
TEST(TaskbarArgs, CopiesFortyAndScansExactFlags) {
  const ArgCase cases[] = {
      {L"--debug=1", 0, 1, 0},
      {L"--debug=1", 39, 1, 0},
      {L"--debug=1", 40, 0, 0},
      {L"--forcefreshconfig=1", 0, 0, 1},
      {L"--forcefreshconfig=1", 39, 0, 1},
      {L"--forcefreshconfig=1", 40, 0, 0},
      {L"--debug=1 ", 5, 0, 0},
      {L"--DEBUG=1", 5, 0, 0},
      {L"--debug=2", 5, 0, 0},
      {L"--forcefreshconfig=1 ", 5, 0, 0},
      {L"caf\u00e9", 7, 0, 0},
  };
  for (const ArgCase &c : cases) {
    SCOPED_TRACE(testing::Message() << "argument " << wxString(c.arg).utf8_str().data() << " at " << c.position);
    std::vector<std::wstring> words;
    for (int i = 0; i < 41; i++) words.push_back(i == c.position ? c.arg : L"arg" + std::to_wstring(i));
    std::vector<const wchar_t *> argv;
    for (const std::wstring &w : words) argv.push_back(w.c_str());
    argv.push_back(nullptr);
    taskbar_args_t args;
    ASSERT_EQ(0, taskbar_copy_args(41, argv.data(), &args));
    EXPECT_EQ(c.debug, args.debug);
    EXPECT_EQ(c.fresh, args.freshcfg);
    ASSERT_EQ(40, args.argc);
    for (int i = 0; i < 40; i++)
      ASSERT_STREQ(wxString(argv[i]).utf8_str().data(), args.argv[i]) << "copy " << i;
    for (int i = 40; i < TASKBAR_ARGV_SLOTS; i++) EXPECT_EQ(nullptr, args.argv[i]);
    free_args(&args);
  }
}

TEST(TaskbarArgs, FewArgumentsEndWithNull) {
  const wchar_t *argv[] = {L"zelvo-taskbar.exe", L"--debug=1", nullptr};
  taskbar_args_t args;
  ASSERT_EQ(0, taskbar_copy_args(2, argv, &args));
  EXPECT_EQ(2, args.argc);
  EXPECT_EQ(1, args.debug);
  EXPECT_STREQ("--debug=1", args.argv[1]);
  EXPECT_EQ(nullptr, args.argv[2]);
  free_args(&args);
}

static const wxString FAILED_PREFIX = "Initialize failed: \n";

// Fifteen long messages fill the recent-message ring far past the box's
// 4095 bytes: the box keeps the newest whole messages that fit, the last one
// (the cause of a failure) included.
TEST(TaskbarInitFailedText, KeepsTheNewest4095BytesOfRecentLog) {
  for (int i = 0; i < LOG_RECENT_SLOTS; i++) LOG("message %d %s", i, std::string(1000, 'x').c_str());
  std::vector<char> all(LOG_RECENT_SLOTS * LOG_MSG_MAX);
  log_fetch_recent(all.data(), static_cast<int>(all.size()));
  std::string ring = all.data();
  ASSERT_GT(ring.size(), 4095u);
  wxString text = taskbar_init_failed_text();
  ASSERT_TRUE(text.StartsWith(FAILED_PREFIX));
  std::string shown = text.Mid(FAILED_PREFIX.length()).utf8_str().data();
  EXPECT_LE(shown.size(), 4095u);
  ASSERT_LT(shown.size(), ring.size());
  EXPECT_EQ(ring.substr(ring.size() - shown.size()), shown);
  EXPECT_EQ('\n', ring[ring.size() - shown.size() - 1]) << "not cut at a message's start";
  EXPECT_NE(std::string::npos, shown.find("message 14 ")) << shown;
}

TEST(TaskbarInitFailedText, ShowsNewestLast) {
  LOG("first `a`");
  LOG("then `b`");
  wxString text = taskbar_init_failed_text();
  ASSERT_TRUE(text.StartsWith(FAILED_PREFIX));
  int first = text.Find("first `a`"), then = text.Find("then `b`");
  EXPECT_NE(wxNOT_FOUND, first) << text.utf8_str().data();
  EXPECT_GT(then, first) << text.utf8_str().data();
}

// A text cut inside a character, or with bytes that are not UTF-8, keeps
// everything else (the toolkit's own conversion gives an empty text).
TEST(GuiText, BadBytesBecomeReplacementCharacters) {
  struct {
    std::string in;
    const char *out;  // UTF-8
  } cases[] = {
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"caf\xc3", "caf\xef\xbf\xbd"},
      {"a\xff" "b", "a\xef\xbf\xbd" "b"},
      {"\xc0\xaf!", "\xef\xbf\xbd\xef\xbf\xbd!"},        // an overlong "/"
      {"\xed\xa0\x80.", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd."},  // a surrogate
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_STREQ(c.out, gui_text_from_utf8(c.in.data(), c.in.size()).utf8_str().data());
  }
}

// Records the toolkit's log lines.
class RecordingLog : public wxLog {
 public:
  std::vector<std::pair<wxLogLevel, wxString>> lines;

 protected:
  void DoLogRecord(wxLogLevel level, const wxString &msg, const wxLogRecordInfo &) override {
    lines.emplace_back(level, msg);
  }
};

TEST(TaskbarThreads, NullThreadIsAnError) {
  RecordingLog *rec = new RecordingLog;
  wxLog *old = wxLog::SetActiveTarget(rec);
  TaskbarApp::SpawnDetachedThread(nullptr);
  wxLog::SetActiveTarget(old);
  ASSERT_EQ(1u, rec->lines.size());
  EXPECT_EQ(wxLOG_Error, rec->lines[0].first);
  EXPECT_EQ("thread is null failed", rec->lines[0].second);
  delete rec;
}

// A folder on PATH with an xdg-open that writes its argument and its process
// id, then stays (as xdg-open may, until the file manager ends).
class OpenTest : public ::testing::Test {
 protected:
  std::string dir, shims, oldpath;
  void SetUp() override {
    dir = test_tmpdir("open");
    shims = dir + "/bin";
    test_run("mkdir -p '" + shims + "' '" + dir + "/empty'");
    test_write_file(shims + "/xdg-open",
                    "#!/bin/sh\nprintf %s \"$1\" > '" + dir + "/arg.tmp'\necho $$ > '" + dir +
                        "/pid.tmp'\nmv '" + dir + "/arg.tmp' '" + dir + "/arg'\nmv '" + dir + "/pid.tmp' '" + dir +
                        "/pid'\nexec sleep 30\n");
    chmod((shims + "/xdg-open").c_str(), 0755);
    oldpath = getenv("PATH") ? getenv("PATH") : "";
  }
  void TearDown() override { setenv("PATH", oldpath.c_str(), 1); }
  bool exists(const std::string &name) { return access((dir + "/" + name).c_str(), F_OK) == 0; }
};

// The opener returns while xdg-open still runs, hands over the first 1023
// bytes of a long path, and leaves no zombie once xdg-open ends.
TEST_F(OpenTest, LongPathCutAndNoZombie) {
  setenv("PATH", (shims + ":" + oldpath).c_str(), 1);
  std::string path = "/" + std::string(1499, 'p');
  TaskbarApp::OpenFolderUsingWindowManager(path.c_str());
  ASSERT_TRUE(test_wait_for([&] { return exists("pid"); }, 120)) << "xdg-open never ran";
  EXPECT_EQ(path.substr(0, 1023), test_read_file(dir + "/arg"));
  pid_t pid = atoi(test_read_file(dir + "/pid").c_str());
  ASSERT_GT(pid, 0);
  std::string proc = "/proc/" + std::to_string(pid);
  EXPECT_EQ(0, access(proc.c_str(), F_OK)) << "xdg-open ended before its sleep";
  ASSERT_EQ(0, kill(pid, SIGTERM));
  // Reaped, its /proc entry goes; a zombie would keep it.
  EXPECT_TRUE(test_wait_for([&] { return access(proc.c_str(), F_OK) != 0; }, 120))
      << "xdg-open " << pid << " stays: " << test_read_file(proc + "/stat");
}

TEST_F(OpenTest, RefusedWithoutXdgOpenOrForOptionLikeTargets) {
  struct {
    bool shim;
    const char *target;
    bool ok;
  } cases[] = {
      {false, "/home/u/Zelvo", false},
      {true, "-n", false},
      {true, "", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.target);
    setenv("PATH", ((c.shim ? shims : dir + "/empty") + ":" + dir + "/empty").c_str(), 1);
    EXPECT_EQ(c.ok, platform_open(c.target));
  }
  // Nothing was started: a started shim would have recorded its argument.
  EXPECT_FALSE(exists("arg.tmp") || exists("arg"));
}
