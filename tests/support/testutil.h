// Shared helpers of the engine tests.
#pragma once

#include <apr_pools.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

// A fresh, empty directory for this test process, under the build tree's
// testtmp (never under /tmp: a log directory there disables the log file;
// a build tree under /tmp uses /var/tmp instead).
std::string test_tmpdir(const std::string &name);

// Whether this process keeps its test files: when a test failed (they are
// what there is to look at) or ZELVO_KEEP_TESTTMP is set. A passing program
// removes them, or a whole suite leaves gigabytes behind.
bool test_keep_files(void);

// A stand-in program as options such as helpercmd name it, relative to the
// folder bin: a link to script in a folder of its own beside bin (removed
// with the test folders), so that its length does not grow with the depth
// of the checkout. "" when the link fails.
std::string test_standin_path(const std::string &bin, const std::string &script);

// Removes every directory test_tmpdir made in this process, unless kept.
void test_tmpdir_cleanup(void);

// Runs a shell command; returns its exit status and puts standard output in out.
int test_run(const std::string &command, std::string *out = nullptr);

std::string test_read_file(const std::string &path);
void test_write_file(const std::string &path, const std::string &data);

// Polls until done() holds or the limit passes; true when it held. Tests wait
// for something they can observe, and the limit is generous: a loaded machine
// is slow, not wrong.
bool test_wait_for(const std::function<bool()> &done, int limit_seconds);

// Path of zelvo-probe in the build tree.
std::string test_probe(void);

// A fixture with an APR pool destroyed after each test.
class PoolTest : public ::testing::Test {
 protected:
  apr_pool_t *mp = nullptr;
  void SetUp() override { apr_pool_create(&mp, nullptr); }
  void TearDown() override { apr_pool_destroy(mp); }
};
