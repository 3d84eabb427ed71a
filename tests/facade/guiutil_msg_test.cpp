// The tray program's message file (writing, taking, the stop request) and
// the request files: copy to vault and the excluded items.
#include <gtest/gtest.h>

#include <apr_time.h>
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <string>
#include <vector>

#include "base/path.h"
#include "base/opt_record.h"
#include "engine_started.h"
#include "facade/guiutil.h"
#include "opt_testutil.h"
#include "testlog.h"
#include "testutil.h"

namespace {

// Holds microseconds, as apr_time_t counts them. It lives outside the tests because fake_clock
// takes no argument and can get its value from nowhere else.
apr_time_t FAKE_NOW = 0;
apr_time_t fake_clock(void) { return FAKE_NOW; }

// SetUp and TearDown both delete the message file, so no test takes a message that another one
// left behind.
class GuiutilMsg : public EngineTest {
 protected:
  std::string logdir, msgfile;
  void SetUp() override {
    EngineTest::SetUp();
    const char *d = nullptr;
    ASSERT_EQ(0, path_logdir(&d, mp));
    logdir = d;
    msgfile = logdir + "/" + OPT->messagefile;
    unlink(msgfile.c_str());
  }
  void TearDown() override {
    // The clock and the hook are globals: a test that stops at a failed ASSERT would hand them on
    // to the next test in this process if they were not reset here.
    GUIUTIL_CLOCK = apr_time_now;
    GUIUTIL_TAKE_MSG_HOOK = nullptr;
    unlink(msgfile.c_str());
    EngineTest::TearDown();
  }
  // Names in the log directory that start like the message file but are not it.
  std::vector<std::string> strays() const {
    std::vector<std::string> out;
    DIR *d = opendir(logdir.c_str());
    std::string base = OPT->messagefile;
    // A null d ends the loop before readdir is called, so a directory that cannot be opened gives
    // an empty list.
    while (struct dirent *e = d ? readdir(d) : nullptr) {
      std::string n = e->d_name;
      if (n != base && n.compare(0, base.size(), base) == 0) out.push_back(n);
    }
    if (d) closedir(d);
    return out;
  }
  // Writes the file directly and then sets its times back, so a message gets its age without
  // waiting: 65 makes it 65 seconds old.
  void write_msg(const std::string &text, int age_seconds) {
    test_write_file(msgfile, text);
    struct utimbuf t;
    t.actime = t.modtime = time(nullptr) - age_seconds;
    ASSERT_EQ(0, utime(msgfile.c_str(), &t));
  }
  // The buffer starts full of '#', so the text ends where the taker put its terminator and not at
  // a zero that was there before. Without rc, a result other than 0 fails the test; a test that
  // expects a failure passes rc and checks it itself.
  static std::string take(int buflen = 1024, int *rc = nullptr) {
    std::vector<char> buf(static_cast<size_t>(buflen), '#');
    int r = guiutil_last_shell_msg(buf.data(), buflen);
    if (rc) *rc = r;
    else EXPECT_EQ(0, r);
    return buf.data();
  }
  bool exists(const std::string &p) const { return access(p.c_str(), F_OK) == 0; }
};

TEST_F(GuiutilMsg, SendLeavesTheWholeMessagePrivateAndNoTemporaryFile) {
  ASSERT_EQ(0, guiutil_sendmsg_taskbar("stopworker"));
  EXPECT_EQ("stopworker", test_read_file(msgfile));
  EXPECT_EQ(0600, test_file_mode(msgfile));
  EXPECT_TRUE(strays().empty());
}

// The write cannot replace the old message: it stays whole, and the
// temporary file goes.
TEST_F(GuiutilMsg, SendIntoALogDirectoryThatCannotBeWrittenFails) {
  ASSERT_EQ(0, guiutil_sendmsg_taskbar("old"));
  // Mode 0500 lets the owner list and enter the directory, but no name in it can be created,
  // replaced or removed.
  ASSERT_EQ(0, chmod(logdir.c_str(), 0500));
  int rc;
  if (geteuid() == 0) {
    // Root writes anyway: write as another user for the one call.
    ASSERT_EQ(0, seteuid(65534));
    rc = _guiutil_sendmsg_taskbar(OPT, "new", mp);
    // Root must be back before the chmod below, which takes the directory's owner or root.
    ASSERT_EQ(0, seteuid(0));
  } else {
    rc = guiutil_sendmsg_taskbar("new");
  }
  ASSERT_EQ(0, chmod(logdir.c_str(), 0700));
  EXPECT_EQ(1, rc);
  EXPECT_EQ("old", test_read_file(msgfile));
  EXPECT_TRUE(strays().empty());
}

TEST_F(GuiutilMsg, TakingByAge) {
  EXPECT_EQ("", take()) << "no message file";
  // The taker trims the blank and the line feed at the end. An age of 50 s leaves 10 s of room
  // before the message would be stale.
  write_msg("startworker \n", 50);
  EXPECT_EQ("startworker", take());
  EXPECT_FALSE(exists(msgfile));
  write_msg("stopworker", 65);
  EXPECT_EQ("", take());
  EXPECT_EQ("stopworker", test_read_file(msgfile)) << "a stale message stays";
  EXPECT_TRUE(strays().empty());
}

// Ages are whole seconds, cut toward zero: 59.999 s is 59 and taken, 60 s is
// stale.
TEST_F(GuiutilMsg, TheAgeBoundaryIsSixtyWholeSeconds) {
  // On the real clock the time between write and take would add to the age, and a case one
  // microsecond off the limit could not be tested.
  GUIUTIL_CLOCK = fake_clock;
  // The member after is the age in microseconds: apr_time_from_sec(60) - 1 is 59,999,999, which
  // gives 59 whole seconds.
  struct {
    apr_interval_time_t after;
    const char *out;
  } cases[] = {
      {apr_time_from_sec(59), "m"},
      {apr_time_from_sec(60) - 1, "m"},
      {apr_time_from_sec(60), ""},
      {apr_time_from_sec(61), ""},
      {-apr_time_from_sec(30), "m"},  // written "in the future": taken
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.after);
    write_msg("m", 0);
    struct stat st;
    ASSERT_EQ(0, stat(msgfile.c_str(), &st));
    FAKE_NOW = apr_time_from_sec(st.st_mtime) + c.after;
    EXPECT_EQ(c.out, take());
    // An empty expected text stands for a stale message, which must stay on disk; a taken one must
    // be gone.
    EXPECT_EQ(*c.out == '\0', exists(msgfile));
    unlink(msgfile.c_str());
  }
}

TEST_F(GuiutilMsg, ALongMessageIsCutToTheBufferAndStillTaken) {
  write_msg(std::string(2000, 'x'), 0);
  // 1024 bytes hold 1023 characters and the terminator. The other 977 go with the file and are not
  // kept for a later take.
  EXPECT_EQ(std::string(1023, 'x'), take(1024));
  EXPECT_FALSE(exists(msgfile));
}

// A message written while the taker holds its private copy is not lost.
TEST_F(GuiutilMsg, AMessageWrittenDuringATakeIsTakenNext) {
  // Static, because the hook is a plain function pointer: a lambda that captures does not convert
  // to one, and a static local needs no capture.
  static std::string probe = test_probe();
  GUIUTIL_TAKE_MSG_HOOK = [] { test_run(probe + " gui-msg send second >/dev/null 2>&1"); };
  ASSERT_EQ(0, guiutil_sendmsg_taskbar("first"));
  EXPECT_EQ("first", take());
  // Left in place, the hook would send "second" again during the next take, and the last take
  // would not be empty.
  GUIUTIL_TAKE_MSG_HOOK = nullptr;
  EXPECT_EQ("second", take());
  EXPECT_EQ("", take());
  EXPECT_TRUE(strays().empty());
}

// The file holds one message, so the second send replaces the first instead of queueing behind it.
TEST_F(GuiutilMsg, OnlyTheLastOfTwoMessagesIsTaken) {
  ASSERT_EQ(0, guiutil_sendmsg_taskbar("showpublinkstatus,publinkerror,12,Secure,"));
  apr_sleep(apr_time_from_msec(500));
  ASSERT_EQ(0, guiutil_sendmsg_taskbar("startworker"));
  EXPECT_EQ("startworker", take());
  EXPECT_EQ("", take());
}

TEST_F(GuiutilMsg, AMessageThatCannotBeMovedAsideIsAFailure) {
  write_msg("stopworker", 0);
  // Unlike 0500, mode 0555 also lets the other user list and enter the directory, so it is the
  // move that fails and not the way to the file.
  ASSERT_EQ(0, chmod(logdir.c_str(), 0555));
  int rc = 0;
  std::string got;
  if (geteuid() == 0) {
    // Root renames anyway: take as another user for the one call.
    ASSERT_EQ(0, seteuid(65534));
    got = take(1024, &rc);
    ASSERT_EQ(0, seteuid(0));
  } else {
    got = take(1024, &rc);
  }
  ASSERT_EQ(0, chmod(logdir.c_str(), 0700));
  EXPECT_EQ(1, rc);
  EXPECT_EQ("", got);
  EXPECT_EQ("stopworker", take()) << "taken once it can be moved";
}

// Nothing holds the tray lock: "Q" stays as the message and a process that
// only has the tray program's name is left alone.
TEST_F(GuiutilMsg, StoppingATrayProgramThatDoesNotRun) {
  pid_t pid = fork();
  if (pid == 0) {
    // Outlives the test, which ends it: an end of its own is no signal.
    execl("/bin/sleep", OPT->taskbarcmd, "600", static_cast<char *>(nullptr));
    // Reached only if execl fails. _exit ends the child without running the exit handlers it
    // inherited from the test program.
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  apr_time_t start = apr_time_now();
  EXPECT_EQ(0, guiutil_stop_taskbar());
  double took = static_cast<double>(apr_time_now() - start) / APR_USEC_PER_SEC;
  EXPECT_GE(took, 3.0) << "the tray program is given its time";
  EXPECT_EQ("Q", test_read_file(msgfile));
  int status = 0;
  // With WNOHANG, 0 means that the child still runs; its pid would mean that it has ended.
  EXPECT_EQ(0, waitpid(pid, &status, WNOHANG)) << "the namesake was signalled";
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
}

class GuiutilRequests : public GuiutilMsg {
 protected:
  std::string todo, queue;
  void SetUp() override {
    GuiutilMsg::SetUp();
    todo = logdir + "/" + OPT->copytovaultdir + "/todo";
    queue = std::string(OPT->sharedfolder) + "/Zelvo.Cache/vault";
    ASSERT_EQ(0, test_run("mkdir -p '" + logdir + "/" + OPT->copytovaultdir + "' '" + queue + "'"));
  }
};

TEST_F(GuiutilRequests, StoppingACopyToVaultRemovesTheRequestAndPurgesTheQueue) {
  // The round without a request shows that the queue is purged, and 0 returned, even when there is
  // no request to remove.
  for (bool request : {true, false}) {
    SCOPED_TRACE(request ? "with a request" : "without one");
    if (request) test_write_file(todo, "/home/me/Photos");
    // The first three names carry .put, .nodedup and .put with a suffix, and must go; keep.txt has
    // none of these and must stay.
    for (const char *q : {"Q1.put", "Q2.nodedup", "Q3.putAbC123", "keep.txt"}) test_write_file(queue + "/" + q, "{}");
    EXPECT_EQ(request ? 1 : 0, guiutil_is_copy_to_vault_active());
    EXPECT_EQ(0, guiutil_remove_pending_copy_to_vault());
    EXPECT_EQ(0, guiutil_is_copy_to_vault_active());
    EXPECT_FALSE(exists(todo));
    for (const char *q : {"Q1.put", "Q2.nodedup", "Q3.putAbC123"}) EXPECT_FALSE(exists(queue + "/" + q)) << q;
    EXPECT_TRUE(exists(queue + "/keep.txt"));
  }
}

// The mtime goes in as the second last seen and comes out as the file's own. Result 0 hands out a
// buffer that the caller frees; 2 means no file or no new second.
TEST_F(GuiutilRequests, ExcludedItemsAreHandedOutWhenTheirSecondChanges) {
  std::string file = logdir + "/" + OPT->excludeditemsfile;
  auto fetch = [](int *mtime, std::vector<std::string> *entries, std::string *raw = nullptr) {
    char *data = nullptr;
    int rc = guiutil_fetch_excluded_paths(&data, mtime);
    if (rc == 0) {
      // Entries lie one after another, each with its terminator, and an empty one ends the list:
      // "a/b" and "c d" are four bytes each, and the next byte read is the closing zero.
      for (const char *e = data; *e; e += strlen(e) + 1) entries->push_back(e);
      if (raw) raw->assign(data, 20);
    } else {
      EXPECT_EQ(nullptr, data);
    }
    free(data);
    return rc;
  };
  unlink(file.c_str());
  int mtime = 0;
  std::vector<std::string> entries;
  EXPECT_EQ(2, fetch(&mtime, &entries)) << "no file";
  // The length 8 is given because a string built from the literal alone would end at the first
  // zero, after "a/b".
  test_write_file(file, std::string("a/b\0c d\0", 8));
  struct utimbuf t;
  t.actime = t.modtime = 1700000000;
  ASSERT_EQ(0, utime(file.c_str(), &t));
  EXPECT_EQ(0, fetch(&mtime, &entries));
  EXPECT_EQ(1700000000, mtime);
  EXPECT_EQ((std::vector<std::string>{"a/b", "c d"}), entries);
  // The helper appends, so old entries would mix with those of the next fetch.
  entries.clear();
  EXPECT_EQ(2, fetch(&mtime, &entries)) << "the same second";
  // Rewritten in a later second: handed out again; empty: no entry at all.
  test_write_file(file, "");
  t.actime = t.modtime = 1700000001;
  ASSERT_EQ(0, utime(file.c_str(), &t));
  std::string raw;
  EXPECT_EQ(0, fetch(&mtime, &entries, &raw));
  EXPECT_EQ(1700000001, mtime);
  EXPECT_TRUE(entries.empty());
  EXPECT_EQ(std::string(20, '\0'), raw);
  unlink(file.c_str());
}

}  // namespace
