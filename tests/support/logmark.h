// The log lines written since a mark, read from the recent-message ring.
#pragma once

#include <string>
#include <vector>

#include "log.h"

class LogMark {
 public:
  LogMark() {
    static int n = 0;
    mark_ = "-- mark " + std::to_string(++n) + " --";
    LOG("%s", mark_.c_str());
  }
  // The ring keeps the last LOG_RECENT_SLOTS lines: enough for one failure.
  std::string since() const {
    std::vector<char> buf(LOG_RECENT_SLOTS * LOG_MSG_MAX + 1);
    std::string all = log_fetch_recent(buf.data(), static_cast<int>(buf.size()));
    size_t at = all.rfind(mark_);
    return at == std::string::npos ? all : all.substr(at + mark_.size());
  }
  bool has(const std::string &text) const { return since().find(text) != std::string::npos; }

 private:
  std::string mark_;
};
