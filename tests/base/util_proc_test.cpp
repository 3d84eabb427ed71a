/*
 * Starts real child processes through the spawn helpers and checks exit codes, reaping, working
 * folder, captured output and killing by name. The process state is read from /proc, which ties
 * these tests to Linux. Children that are not waited for report through files: they write a .tmp
 * file and rename it, so a polling test sees either nothing or the complete text. The polling
 * loops have generous deadlines, so a slow machine delays a test rather than failing it.
 */
#include "base/util.h"

#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "base/log.h"
#include "testlog.h"
#include "testutil.h"

namespace {

// The state letter of /proc/PID/stat ('Z' for a zombie), or 0 when the
// process is gone.
char proc_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return 0;
  // The program name stands in brackets and may itself contain spaces or brackets, so the search
  // runs from the end. In "12 (a) b) Z 1" the last bracket is followed by a space and then the
  // state Z.
  size_t close = line.rfind(')');
  // The '?' keeps an unreadable line apart from 0, which stands for a process that is gone.
  return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : '?';
}

// A zombie still has its /proc entry, so this becomes true only after the process has ended and
// been reaped.
bool wait_until_gone(pid_t pid, int seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (proc_state(pid) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

pid_t wait_for_pidfile(const std::string &path) {
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120); std::chrono::steady_clock::now() < end;) {
    std::string text = test_read_file(path);
    // The newline is the last thing echo writes, so a number without it is treated as incomplete.
    // On timeout the result is 0, which callers rule out with ASSERT_GT.
    if (!text.empty() && text.back() == '\n') return static_cast<pid_t>(atoi(text.c_str()));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

class UtilProc : public PoolTest {};

TEST_F(UtilProc, WaitingGivesTheExitCode) {
  // In the last row the shell kills itself, so there is no exit code: the call returns 1 and the
  // code column is not checked.
  struct {
    const char *script;
    int rv, code;
  } cases[] = {{"exit 3", 0, 3}, {"exit 0", 0, 0}, {"kill -9 $$", 1, -1}};
  for (auto &c : cases) {
    const char *argv[] = {"sh", "-c", c.script, nullptr};
    int code = -1;
    EXPECT_EQ(c.rv, util_spawn_program(argv, &code, 0, nullptr, mp)) << c.script;
    if (c.rv == 0) {
      EXPECT_EQ(c.code, code) << c.script;
    }
  }
  EXPECT_NE(std::string::npos, recent_log().find("prog sh did not terminate normally"));

  const char *missing[] = {"zelvo-no-such-program", nullptr};
  int code = -1;
  // A program that cannot be found is reported through exit code 255 while the call itself returns
  // 0. With a null code pointer, as in the second call, the caller cannot tell.
  EXPECT_EQ(0, util_spawn_program(missing, &code, 0, nullptr, mp));
  EXPECT_EQ(255, code);
  EXPECT_EQ(0, util_spawn_program(missing, nullptr, 0, nullptr, mp));

  // SHELLEXEC inside the program name selects a way of starting that exists only on Windows, so
  // the call fails here.
  const char *shell[] = {"x-SHELLEXEC-y", nullptr};
  EXPECT_EQ(1, util_spawn_program(shell, &code, 0, nullptr, mp));
  EXPECT_NE(std::string::npos, recent_log().find("function only implemented for windows"));
}

TEST_F(UtilProc, BackgroundChildLeavesNoZombie) {
  std::string dir = test_tmpdir("reap");
  std::string pidfile = dir + "/pid";
  std::string script = "echo $$ > '" + pidfile + ".tmp' && mv '" + pidfile + ".tmp' '" + pidfile + "'; exit 7";
  const char *argv[] = {"sh", "-c", script.c_str(), nullptr};
  // The marker must survive: a call that does not wait returns without touching the exit code.
  int code = -42;
  apr_pool_t *callpool = nullptr;
  apr_pool_create(&callpool, mp);
  ASSERT_EQ(0, util_spawn_program(argv, &code, 1, nullptr, callpool));
  apr_pool_destroy(callpool);  // the reaper does not depend on the caller's pool
  EXPECT_EQ(-42, code);
  pid_t pid = wait_for_pidfile(pidfile);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(wait_until_gone(pid, 120)) << "state " << proc_state(pid);
}

TEST_F(UtilProc, ChildRunsInTheFolderItIsGiven) {
  // As the installer hand-off starts its script: a bare package name as the
  // argument, found only in the folder the script runs in.
  std::string dir = test_tmpdir("workdir");
  std::string handoff = dir + "/handoff";
  ASSERT_EQ(0, mkdir(handoff.c_str(), 0700));
  test_write_file(handoff + "/1.4.0-latest.tar.gz", "package");
  std::string script = handoff + "/report.sh";
  // The script records its physical folder, then the content of the package, which it looks up
  // relative to that folder. The output path in $2 is absolute, so the result lands in the same
  // place wherever the script runs.
  test_write_file(script,
                  "#!/bin/sh\n{ pwd -P; cat \"./$1\" 2>/dev/null || echo missing; } > \"$2.tmp\" && mv \"$2.tmp\" \"$2\"\n");
  ASSERT_EQ(0, chmod(script.c_str(), 0700));
  // pwd -P prints the path with symbolic links resolved, so the expected folder needs realpath in
  // case the temporary folder is reached through a link.
  char real[PATH_MAX], here[PATH_MAX];
  ASSERT_NE(nullptr, realpath(handoff.c_str(), real));
  ASSERT_NE(nullptr, getcwd(here, sizeof here));  // physical already, as pwd -P says it
  // cwd and read are the two parts of the script's output. "./report.sh" can be found only if the
  // folder is changed before the program is looked up. "package" has no newline because the file
  // has none, while echo adds one to "missing".
  struct {
    const char *what, *argv0, *workdir;
    int nowait;
    std::string cwd, read;
  } cases[] = {
      {"the folder given", script.c_str(), handoff.c_str(), 0, real, "package"},
      {"the folder given, not waited for", script.c_str(), handoff.c_str(), 1, real, "package"},
      {"a relative program name, from the folder given", "./report.sh", handoff.c_str(), 0, real, "package"},
      {"no folder: the caller's", script.c_str(), nullptr, 0, here, "missing\n"},
  };
  int n = 0;
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh output name per case keeps a file from an earlier run from satisfying the wait
    // below.
    std::string out = dir + "/out" + std::to_string(n++);
    const char *argv[] = {c.argv0, "1.4.0-latest.tar.gz", out.c_str(), nullptr};
    int code = -1;
    ASSERT_EQ(0, util_spawn_program(argv, &code, c.nowait, c.workdir, mp));
    if (c.nowait) {
      ASSERT_TRUE(test_wait_for([&] { return access(out.c_str(), F_OK) == 0; }, 120));
    } else {
      EXPECT_EQ(0, code);
    }
    EXPECT_EQ(c.cwd + "\n" + c.read, test_read_file(out));
  }

  // A folder that is not there, or no folder: nothing starts.
  std::string out = dir + "/never";
  // The two bad values are a path that does not exist and a regular file used as a folder.
  for (std::string bad : {dir + "/gone", handoff + "/1.4.0-latest.tar.gz"}) {
    SCOPED_TRACE(bad);
    const char *argv[] = {script.c_str(), "1.4.0-latest.tar.gz", out.c_str(), nullptr};
    EXPECT_EQ(1, util_spawn_program(argv, nullptr, 0, bad.c_str(), mp));
  }
  EXPECT_NE(std::string::npos, recent_log().find("of '" + script + "' is not a folder"));
  EXPECT_FALSE(access(out.c_str(), F_OK) == 0);
}

TEST_F(UtilProc, SlurpOutput) {
  const char *two[] = {"printf", "ab", nullptr};
  char buf[5];
  // len goes in as the buffer size and comes back as the number of bytes read, without the closing
  // NUL. Five bytes therefore hold at most four characters.
  apr_size_t len = sizeof buf;
  int code = -1;
  ASSERT_EQ(0, util_spawn_program_slurp_output(two, &code, buf, &len, mp));
  EXPECT_EQ(2u, len);
  EXPECT_STREQ("ab", buf);
  EXPECT_EQ(0, code);

  const char *failing[] = {"sh", "-c", "echo out; exit 4", nullptr};
  len = sizeof buf;
  // A non-zero exit is not a failure of the call, and the code pointer may be null. "out\n"
  // exactly fills the four usable bytes.
  ASSERT_EQ(0, util_spawn_program_slurp_output(failing, nullptr, buf, &len, mp));
  EXPECT_STREQ("out\n", buf);

  // Output beyond the buffer is never read; the child then fails on the closed pipe.
  const char *lots[] = {"sh", "-c", "i=0; while [ $i -lt 20000 ]; do echo line; i=$((i+1)); done", nullptr};
  // 20000 lines of 5 bytes are 100000 bytes, more than a default Linux pipe holds (64 KiB), so the
  // child is still writing when the reading end closes.
  len = sizeof buf;
  EXPECT_EQ(1, util_spawn_program_slurp_output(lots, &code, buf, &len, mp));
  EXPECT_EQ(4u, len);
  EXPECT_STREQ("line", buf);

  len = 1;
  EXPECT_EQ(1, util_spawn_program_slurp_output(two, &code, buf, &len, mp));
  EXPECT_NE(std::string::npos, recent_log().find("buflen 1 too small"));
}

TEST_F(UtilProc, RegistryQueryFailsHere) {
  const char *result = nullptr;
  EXPECT_EQ(1, util_registry_query(&result, "HKLM\\Software", "x", mp));
  // 255 is the code that a program which cannot be found gives in WaitingGivesTheExitCode; there
  // is no reg command here.
  EXPECT_NE(std::string::npos, recent_log().find("cmd reg query HKLM\\Software /v x failed, ret 255"));
}

TEST_F(UtilProc, ForcekillByLongProgramName) {
  if (access("/bin/bash", X_OK) != 0) GTEST_SKIP() << "needs bash to name a process";
  // Longer than the kernel's 15-byte process name.
  std::string name = "zelvo-forcekill-test-" + std::to_string(getpid());
  std::string dir = test_tmpdir("kill");
  std::string pidfile = dir + "/pid";
  // exec replaces the shell without changing its process id, so the number in the file is also
  // that of the sleep. The -a option that sets argv[0] is the reason bash is needed.
  std::string script = "echo $$ > '" + pidfile + ".tmp' && mv '" + pidfile + ".tmp' '" + pidfile +
                       "' && exec -a " + name + " sleep 600";
  const char *argv[] = {"/bin/bash", "-c", script.c_str(), nullptr};
  ASSERT_EQ(0, util_spawn_program(argv, nullptr, 1, nullptr, mp));
  pid_t pid = wait_for_pidfile(pidfile);
  ASSERT_GT(pid, 0);
  // Wait until the exec has happened, so that argv[0] carries the name.
  std::string cmdline;
  // rfind(name, 0) == 0 tests whether the text starts with the name. /proc/PID/cmdline begins with
  // argv[0], which is still /bin/bash before the exec.
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
       cmdline.rfind(name, 0) != 0 && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    cmdline = test_read_file("/proc/" + std::to_string(pid) + "/cmdline");
  }
  ASSERT_EQ(0u, cmdline.rfind(name, 0));

  EXPECT_EQ(0, util_forcekill_procname(name.substr(0, 15).c_str(), mp));  // the short name matches nothing
  // Gives a signal sent by mistake time to take effect before the state is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_NE(0, proc_state(pid));
  EXPECT_EQ(0, util_forcekill_procname(name.c_str(), mp));
  EXPECT_TRUE(wait_until_gone(pid, 120));
  // Cleans up after a failed check; otherwise the sleep would stay around for up to ten minutes.
  if (proc_state(pid) != 0) kill(pid, SIGKILL);
  // Finding no process with the name counts as success.
  EXPECT_EQ(0, util_forcekill_procname("zelvo-no-such-process-name", mp));
}

}  // namespace
