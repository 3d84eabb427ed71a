/*
 * Checks length-prefixed fields as they pass through plain files and through the pipes of a helper
 * process. The file tests compare the writer's raw bytes with a fixed layout and feed hand-made
 * bytes to the reader, so both ends are held to the same format. The process tests spawn ordinary
 * commands as helpers and check that a failed exchange ends the helper, clears its alive flag and
 * leaves a log line. An exchange needs the locked flag set beforehand, and once a helper is dead,
 * later exchanges fail.
 */
#include "base/ipc.h"

#include <signal.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "base/log.h"
#include "testlog.h"
#include "testutil.h"

namespace {

class IpcFile : public PoolTest {
 protected:
  std::string dir;
  void SetUp() override {
    PoolTest::SetUp();
    dir = test_tmpdir("ipc");
  }
  apr_file_t *open(const std::string &name, apr_int32_t flags) {
    apr_file_t *f = nullptr;
    // EXPECT rather than ASSERT: a failing ASSERT returns without a value, so it compiles only in
    // functions that return void.
    EXPECT_EQ(APR_SUCCESS, apr_file_open(&f, (dir + "/" + name).c_str(), flags | APR_FOPEN_BINARY,
                                         APR_FPROT_OS_DEFAULT, mp));
    return f;
  }
  // Reads the one field that the file holds; returns the result.
  int read_from(const std::string &bytes, std::string *data = nullptr) {
    test_write_file(dir + "/in", bytes);
    apr_file_t *f = open("in", APR_FOPEN_READ);
    char *buf = nullptr;
    apr_size_t len = 0;
    int rc = ipc_file_read_next_field(&buf, &len, f, mp);
    if (rc == 0 && data) data->assign(buf, len);
    apr_file_close(f);
    return rc;
  }
};

TEST_F(IpcFile, TextTravelsWithItsNulAfterALittleEndianLength) {
  apr_file_t *f = open("out", APR_FOPEN_WRITE | APR_FOPEN_CREATE | APR_FOPEN_TRUNCATE);
  // The length of 5 counts the terminating NUL, so the reader gets back a complete C string; the
  // format adds no terminator of its own.
  ASSERT_EQ(0, ipc_file_write_next_field("abcd", 5, f, mp));
  std::string big(300, 'x');
  ASSERT_EQ(0, ipc_file_write_next_field(big.data(), big.size(), f, mp));
  apr_file_close(f);
  std::string bytes = test_read_file(dir + "/out");
  EXPECT_EQ(std::string("\x05\x00\x00\x00" "abcd\x00", 9), bytes.substr(0, 9));
  // 300 is 0x012c, stored low byte first as 2c 01 00 00. It starts at offset 9, after the first
  // field's 4 length bytes and 5 data bytes.
  EXPECT_EQ(std::string("\x2c\x01\x00\x00", 4), bytes.substr(9, 4));
  ASSERT_EQ(9u + 4u + 300u, bytes.size());

  f = open("out", APR_FOPEN_READ);
  char *buf = nullptr;
  apr_size_t len = 0;
  ASSERT_EQ(0, ipc_file_read_next_field(&buf, &len, f, mp));
  EXPECT_EQ(std::string("abcd", 5), std::string(buf, len));
  // A caller that does not need the length may pass null for it.
  ASSERT_EQ(0, ipc_file_read_next_field(&buf, nullptr, f, mp));
  EXPECT_EQ(0, memcmp(big.data(), buf, big.size()));
  EXPECT_EQ(1, ipc_file_read_next_field(&buf, &len, f, mp));  // end of input
  apr_file_close(f);
}

TEST_F(IpcFile, BadFieldsAreRefused) {
  // Lengths are little-endian: 01 00 00 04 is 0x04000001, or 67108865, one more than the limit.
  struct {
    std::string bytes, message;
  } cases[] = {
      {std::string("\x00\x00\x00\x00", 4), "Received invalid buffer len 0"},
      {std::string("\x05\x00", 2), "Failed to read from pipe"},              // cut in the length
      {std::string("\x05\x00\x00\x00" "ab", 6), "Failed to read from pipe"},  // cut in the data
      {std::string(""), "Failed to read from pipe"},
      // A corrupt length far beyond anything sane fails at once, unallocated.
      {std::string("\xff\xff\xff\xff", 4), "Received buffer len 4294967295 above the limit of 67108864"},
      {std::string("\x01\x00\x00\x04", 4), "Received buffer len 67108865 above the limit"},
  };
  for (auto &c : cases) {
    new_log();
    EXPECT_EQ(1, read_from(c.bytes)) << c.message;
    std::string log = new_log();
    EXPECT_NE(std::string::npos, log.find(c.message)) << c.message;
    // The general message is expected for every refusal, also where a more specific one gives the
    // cause.
    EXPECT_NE(std::string::npos, log.find("Failed to read from pipe")) << c.message;
  }
  // Exactly at the limit the length itself is accepted (the data is missing here).
  EXPECT_EQ(1, read_from(std::string("\x00\x00\x00\x04", 4)));
  std::string log = new_log();
  EXPECT_EQ(std::string::npos, log.find("above the limit"));
  EXPECT_NE(std::string::npos, log.find("Failed to read from pipe"));
}

TEST_F(IpcFile, WriterRefusesOversizedField) {
  apr_file_t *f = open("out", APR_FOPEN_WRITE | APR_FOPEN_CREATE | APR_FOPEN_TRUNCATE);
  static char dummy[1];
  // The length is one above the limit while the buffer has a single byte, so the refusal has to
  // come before the data is touched.
  EXPECT_EQ(1, ipc_file_write_next_field(dummy, IPC_FIELD_MAX + 1, f, mp));
  apr_file_close(f);
  // Not even the length goes out; a length alone would leave a reader expecting data that never
  // follows.
  EXPECT_EQ("", test_read_file(dir + "/out"));
}

// The helper is gone (and reaped), waited for up to 2 minutes.
bool process_gone(pid_t pid) {
  // Signal 0 sends nothing and only asks whether the process exists. A zombie still exists, so the
  // wait ends only once it has been reaped.
  return test_wait_for([pid] { return kill(pid, 0) != 0; }, 120);
}

class IpcProc : public PoolTest {};

TEST_F(IpcProc, ExchangeWithAnEchoingHelper) {
  ipc_proc_info_t proc{};
  const char *argv[] = {"cat", nullptr};
  ASSERT_EQ(0, ipc_spawn_program("cat", argv, nullptr, "Echo Helper", &proc, mp));
  EXPECT_EQ(1, proc.alive);
  ASSERT_EQ(APR_SUCCESS, apr_thread_mutex_lock(proc.procmutex));
  // The exchange functions look at this flag: with it back at 0, the write at the end of this test
  // is refused.
  proc.locked = 1;
  ASSERT_EQ(0, ipc_proc_write_next_field("thumbnail", 10, &proc, mp));
  // Both fields are written before either is read, which works because they are small enough for
  // the pipes to hold.
  ASSERT_EQ(0, ipc_proc_write_next_field("\x01\x02", 2, &proc, mp));
  char *buf = nullptr;
  apr_size_t len = 0;
  ASSERT_EQ(0, ipc_proc_read_next_field(&buf, &len, &proc, mp));
  // cat returns the bytes unchanged, lengths included, so what was written can be parsed as a
  // reply.
  EXPECT_EQ(std::string("thumbnail", 10), std::string(buf, len));
  ASSERT_EQ(0, ipc_proc_read_next_field(&buf, &len, &proc, mp));
  EXPECT_EQ(std::string("\x01\x02"), std::string(buf, len));
  proc.locked = 0;
  apr_thread_mutex_unlock(proc.procmutex);

  // Without the lock the exchange fails and ends the helper.
  pid_t pid = proc.procinfo->pid;
  EXPECT_EQ(1, ipc_proc_write_next_field("x", 2, &proc, mp));
  EXPECT_EQ(0, proc.alive);
  EXPECT_NE(std::string::npos, recent_log().find("Killed Echo Helper due to write failure!"));
  EXPECT_TRUE(process_gone(pid));
}

TEST_F(IpcProc, CorruptReplyKillsTheHelperAndLaterExchangesFail) {
  ipc_proc_info_t proc{};
  // Announces a 2 GiB reply and then waits.
  const char *argv[] = {"sh", "-c", "printf '\\000\\000\\000\\200'; exec sleep 30", nullptr};
  // The four octal bytes are 0x80000000 in little-endian order, which is 2147483648. exec puts
  // sleep in the shell's place under the same pid, so ending that pid ends the sleeper too.
  ASSERT_EQ(0, ipc_spawn_program("/bin/sh", argv, nullptr, "Bad Helper", &proc, mp));
  pid_t pid = proc.procinfo->pid;
  proc.locked = 1;
  char *buf = nullptr;
  apr_size_t len = 0;
  EXPECT_EQ(1, ipc_proc_read_next_field(&buf, &len, &proc, mp));
  EXPECT_EQ(0, proc.alive);
  std::string log = recent_log();
  EXPECT_NE(std::string::npos, log.find("Received buffer len 2147483648 above the limit"));
  EXPECT_NE(std::string::npos, log.find("Killed Bad Helper due to read failure!"));
  EXPECT_TRUE(process_gone(pid));

  // The locked flag is still 1, so these two failures come from the cleared alive flag, as their
  // messages show.
  EXPECT_EQ(1, ipc_proc_read_next_field(&buf, &len, &proc, mp));
  EXPECT_NE(std::string::npos, recent_log().find("Could not read from process Bad Helper due to it being dead!"));
  EXPECT_EQ(1, ipc_proc_write_next_field("x", 2, &proc, mp));
  EXPECT_NE(std::string::npos, recent_log().find("Could not write to process Bad Helper due to it being dead!"));
}

TEST_F(IpcProc, HelperThatExitsFailsTheWriteWithoutEndingUs) {
  ipc_proc_info_t proc{};
  const char *argv[] = {"true", nullptr};
  ASSERT_EQ(0, ipc_spawn_program("true", argv, nullptr, "Short Helper", &proc, mp));
  // Waiting for the exit first makes sure that nobody can read the pipe any more; an earlier write
  // could still succeed into its buffer.
  ASSERT_TRUE(process_gone(proc.procinfo->pid));
  proc.locked = 1;
  // Its standard input is closed: the write fails (no SIGPIPE ends the test).
  EXPECT_EQ(1, ipc_proc_write_next_field("hello", 6, &proc, mp));
  EXPECT_EQ(0, proc.alive);
  // The message is the same as for a running helper, although this one had already exited by
  // itself.
  EXPECT_NE(std::string::npos, recent_log().find("Killed Short Helper due to write failure!"));
}

TEST_F(IpcProc, ProgramThatCannotStart) {
  ipc_proc_info_t proc{};
  const char *argv[] = {"none", nullptr};
  EXPECT_EQ(1, ipc_spawn_program("/nonexistent/helper", argv, nullptr, "Missing", &proc, mp));
  EXPECT_EQ(0, proc.alive);
  // The log names the program path, not the display name.
  EXPECT_NE(std::string::npos, recent_log().find("Failed to spawn '/nonexistent/helper'"));
}

}  // namespace
