// The fixture of the wire tests: the service emulator and the engine started
// once per test program against it (service_engine.h), the test program's
// log (testlog.h), and the admin calls every such test makes. A test makes
// its fixture accounts with service_account() and puts them into its options
// with service_account_options().
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>

#include "config/util_cfgdir.h"
#include "service_engine.h"
#include "testlog.h"

// The emulator and the engine, started on the first call as program (e.g.
// "zelvo-puttest"): once per process, whichever fixture asks first; svc is
// null or not ok() when the emulator did not come up, rc 0 once the engine
// started.
struct TestServiceEngine {
  TestService *svc = nullptr;
  int rc = 1;
  init_t iv{};
  apr_pool_t *root = nullptr;  // lives as long as the process, as in a program
};

inline TestServiceEngine &test_service_engine(const std::string &program) {
  static TestServiceEngine E;
  if (!E.svc) {
    E.svc = new TestService();
    if (E.svc->ok()) {
      test_log_start(program);
      E.rc = service_engine_init(*E.svc, (std::string(ZELVO_BIN_DIR) + "/" + program + ".exe").c_str(), &E.iv,
                                 &E.root);
    }
  }
  return E;
}

template <class Base = PoolTest>
class ServiceEngineTest : public LogFileTest<Base> {
 public:
  static inline TestService *SVC = nullptr;
  // The engine's root pool: for what lives as long as the process.
  static inline apr_pool_t *ROOT = nullptr;

 protected:
  // program names the log and the engine's program; the arguments after it
  // go to Base.
  template <class... A>
  explicit ServiceEngineTest(const char *program, A &&...args)
      : LogFileTest<Base>(program, std::forward<A>(args)...), program_(program) {}

  // For a suite's own set-up: true once the emulator and the engine are up.
  static bool start(const char *program) {
    TestServiceEngine &e = test_service_engine(program);
    SVC = e.svc;
    ROOT = e.root;
    return e.svc->ok() && e.rc == 0;
  }

  // Derived set-ups call this through ASSERT_NO_FATAL_FAILURE: a failure
  // here ends the test before it talks to a missing emulator. Every test
  // starts without faults, trusting the emulator's CA.
  void SetUp() override {
    LogFileTest<Base>::SetUp();
    ASSERT_FALSE(this->HasFatalFailure());
    bool up = start(program_);
    ASSERT_TRUE(SVC->ok()) << SVC->error();
    ASSERT_TRUE(up) << "engine start-up failed";
    snprintf(DEFAULT_CAINFO, sizeof DEFAULT_CAINFO, "%s", SVC->ca().c_str());
    ASSERT_EQ(200, SVC->admin("DELETE", "/_admin/faults"));
  }

  // One admin call that must answer 200; its reply.
  static json_ptr admin(const std::string &method, const std::string &path, const std::string &body = "") {
    std::string out;
    long status = SVC->admin(method, path, body, &out);
    EXPECT_EQ(200, status) << path << " " << out;
    return json_parse(out);
  }
  // Fault rules (a JSON object, or several separated by commas) and knobs.
  static void fault(const std::string &rule) {
    ASSERT_EQ(200, SVC->admin("POST", "/_admin/faults", R"({"rules":[)" + rule + "]}"));
  }
  static void knobs(const std::string &json) { ASSERT_EQ(200, SVC->admin("POST", "/_admin/knobs", json)); }
  // The sequence number of the emulator's last logged request (0 for none):
  // the mark after which a test reads the requests it caused.
  static int64_t last_seq() {
    std::string body;
    SVC->admin("GET", "/_admin/log?limit=1", "", &body);
    json_ptr js = json_parse(body);
    const cJSON *lines = cJSON_GetObjectItemCaseSensitive(js.get(), "lines");
    return cJSON_GetArraySize(lines) ? json_int(cJSON_GetArrayItem(lines, 0), "seq", 0) : 0;
  }

 private:
  const char *program_;
};
