// The recent-message ring of the log, whole or since a mark.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/log.h"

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
