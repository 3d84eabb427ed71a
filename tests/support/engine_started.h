// The engine started once in this test process, as a program starts it,
// on the test process's own configuration and log directories.
#pragma once

#include <apr_pools.h>
#include <gtest/gtest.h>

#include <string>

#include "init.h"

extern char **environ;

// Starts the engine on first use; the record and its root pool live for the
// process. The start-up's result (0 ok).
inline int test_engine_start(init_t **iv = nullptr) {
  static init_t IV;
  static apr_pool_t *ROOT = nullptr;
  static int RC = -1;
  if (RC == -1) {
    static std::string prog = std::string(ZELVO_BIN_DIR) + "/zelvo-worker.exe";
    static const char *argv[] = {prog.c_str(), nullptr};
    RC = init(1, argv, const_cast<const char *const *>(environ), 0, nullptr, &IV, &ROOT);
  }
  if (iv) *iv = &IV;
  return RC;
}

// A fixture over the started engine, with a pool per test.
class EngineTest : public ::testing::Test {
 protected:
  init_t *iv = nullptr;
  apr_pool_t *mp = nullptr;
  void SetUp() override {
    ASSERT_EQ(0, test_engine_start(&iv)) << "engine start-up failed";
    apr_pool_create(&mp, nullptr);
  }
  void TearDown() override { apr_pool_destroy(mp); }
};
