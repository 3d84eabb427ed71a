// The log as tests see it: the log fixture (the test program's log in a file
// of its own, in a log directory of its own, written to the file only and
// emptied before every test, so a test reads what it logged itself), and the
// recent-message ring of the log, whole or since a mark, for tests without
// a log file.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "testutil.h"

// The log file of this process; "" before test_log_start.
inline std::string &test_log_file() {
  static std::string file;
  return file;
}

// Starts the log as program (e.g. "zelvo-opttest") in a fresh directory that
// ZELVO_LOG_DIR then names. Once per process: later calls keep the first
// file. The log file's path; "" when the log did not start.
inline const std::string &test_log_start(const std::string &program) {
  std::string &file = test_log_file();
  if (file.empty()) {
    std::string dir = test_tmpdir("logs");
    setenv("ZELVO_LOG_DIR", dir.c_str(), 1);
    LOG_TO_STDERR = 0;
    if (log_init(("/opt/zelvo/bin/" + program + ".exe").c_str()) == 0) file = dir + "/" + program + ".log";
  }
  return file;
}

// The log fixture over a fixture Base, which gets the arguments after the
// program name. Before Base's set-up: the log started, emptied, and VERBOSE
// at 0; after Base's tear-down VERBOSE is 0 again.
template <class Base = PoolTest>
class LogFileTest : public Base {
 protected:
  template <class... A>
  explicit LogFileTest(const char *program, A &&...args) : Base(std::forward<A>(args)...), program_(program) {}

  void SetUp() override {
    EXPECT_NE("", test_log_start(program_)) << "the log of " << program_ << " did not start";
    VERBOSE = 0;
    log_rotate();
    Base::SetUp();
  }
  void TearDown() override {
    Base::TearDown();
    VERBOSE = 0;
  }

  static const std::string &logfile() { return test_log_file(); }
  // What the test logged so far.
  static std::string log() { return test_read_file(test_log_file()); }
  static bool logged(const std::string &text) { return log().find(text) != std::string::npos; }
  // How often what occurs in text.
  static size_t count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
  }

 private:
  const char *program_;
};

// ---- the recent-message ring ----

// A mark in the ring: since() is what was logged after it.
class LogMark {
 public:
  LogMark() {
    static int n = 0;
    mark_ = "-- mark " + std::to_string(++n) + " --";
    LOG("%s", mark_.c_str());
  }
  // The ring keeps the last LOG_RECENT_SLOTS lines: enough for one failure.
  std::string since() const;
  bool has(const std::string &text) const { return since().find(text) != std::string::npos; }

 private:
  std::string mark_;
};

// The whole recent-message ring, oldest line first.
inline std::string recent_log() {
  std::vector<char> buf(LOG_RECENT_SLOTS * LOG_MSG_MAX + 1);
  return log_fetch_recent(buf.data(), static_cast<int>(buf.size()));
}

inline std::string LogMark::since() const {
  std::string all = recent_log();
  size_t at = all.rfind(mark_);
  return at == std::string::npos ? all : all.substr(at + mark_.size());
}

// What was logged since the last call; the whole ring the first time.
inline std::string new_log() {
  static std::optional<LogMark> last;
  std::string log = last ? last->since() : recent_log();
  last.emplace();
  return log;
}
