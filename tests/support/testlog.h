// One log file for a whole test program, in a log directory of its own.
#pragma once

#include <cstdlib>
#include <string>

#include "base/log.h"
#include "testutil.h"

// Points ZELVO_LOG_DIR at the fresh directory dirname and starts the log as
// program (e.g. "zelvo-opttest"). The log file's path; "" when the log did
// not start.
inline std::string test_log_init(const std::string &dirname, const std::string &program) {
  std::string dir = test_tmpdir(dirname);
  setenv("ZELVO_LOG_DIR", dir.c_str(), 1);
  if (log_init(("/opt/zelvo/bin/" + program + ".exe").c_str()) != 0) return "";
  return dir + "/" + program + ".log";
}
