// Every test process gets its own configuration, log, data and desktop
// configuration directories inside the build tree, so no test touches the
// user's real ones.
#include <apr_general.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "init.h"
#include "test_service.h"
#include "testutil.h"

int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  apr_initialize();
  std::string base = test_tmpdir("env");
  setenv("ZELVO_CONF_DIR", (base + "/conf").c_str(), 1);
  setenv("ZELVO_LOG_DIR", (base + "/logs").c_str(), 1);
  setenv("XDG_DATA_HOME", (base + "/data").c_str(), 1);
  setenv("HOME", (base + "/home").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (base + "/config").c_str(), 1);
  test_run("mkdir -p '" + base + "/home'");
  TEST_SERVICE_KEEP_DIR = test_keep_files;
  int rc = RUN_ALL_TESTS();
  // Engines started by a suite live as long as the process; their pools go
  // here, and with them their connections and handles.
  init_end();
  apr_terminate();
  test_service_end_all();
  test_tmpdir_cleanup();
  return rc;
}
