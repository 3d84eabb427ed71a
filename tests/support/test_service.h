// The service emulator (tools/service/) for engine tests and benchmarks: one
// emulator process per TestService, started with a fresh state directory
// under the test temporary directory and the certificates every test of the
// run shares, and stopped by its own process id when the object goes.
//
// The emulator also ends by itself after its lifetime, or within 2 s of its
// parent process ending, so a crashed test leaves nothing running.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

// Asked when a TestService goes: true keeps its state directory (the test
// programs keep it when a test failed). Unset, the directory is removed.
extern bool (*TEST_SERVICE_KEEP_DIR)(void);

// Stops every emulator still running and removes its state directory (unless
// kept): for the end of a test program, whose suites may hold theirs for the
// process's whole life.
void test_service_end_all(void);

struct TestServiceOptions {
  std::vector<std::string> args;  // further emulator arguments ("--seed", "7", ...)
  int lifetime_s = 600;
  pid_t parent_pid = 0;  // the process whose end stops the emulator; 0: this one
};

class TestService {
 public:
  // Starts the emulator and waits up to 10 s for its ready file; ok() tells
  // whether it came up, error() why not.
  explicit TestService(const TestServiceOptions &options = TestServiceOptions());
  ~TestService();
  TestService(const TestService &) = delete;
  TestService &operator=(const TestService &) = delete;

  bool ok() const { return ready_; }
  const std::string &error() const { return error_; }
  pid_t pid() const { return pid_; }
  const std::string &dir() const { return dir_; }

  // From the ready file: the port of a listener label ("api1", "xfer1",
  // "emerg", "admin", ...; 0 when there is none), the admin base URL, the CA
  // file, and the client settings that point at the emulator.
  int port(const std::string &label) const;
  const std::string &admin_url() const { return admin_url_; }
  const std::string &ca() const { return ca_; }
  const std::map<std::string, std::string> &env() const { return env_; }

  // Puts env() and ZELVO_CAINFO into this process's environment, for the
  // programs a test starts and the engine's option lookup, and makes the
  // engine's CA bundle the test CA (for in-process tests that ran init).
  void export_env() const;

  // One admin call over plain HTTP: the HTTP status (0 when the call failed)
  // and the reply body in *body.
  long admin(const std::string &method, const std::string &path, const std::string &json = "",
             std::string *body = nullptr) const;

  // SIGTERM to the emulator, SIGKILL after 5 s; waits for it to end.
  void stop();
  // Waits up to that long for the emulator to end by itself (its lifetime,
  // its parent's end, an admin quit); true when it has.
  bool wait_exit(int timeout_ms);

 private:
  bool start(const TestServiceOptions &options);
  bool read_ready(const std::string &text);

  pid_t pid_ = 0;
  bool ready_ = false;
  std::string error_, dir_, admin_url_, ca_;
  std::map<std::string, int> ports_;
  std::map<std::string, std::string> env_;
};

// The directory of the test CA and server certificates, made by
// tools/service/mkcerts.sh once per run (the one tests/svc.py uses); empty on
// failure.
std::string test_service_certs(void);
