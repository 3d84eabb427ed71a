// The state-handle fixture: the test program's log (testlog.h), a fresh copy
// of the template state.db (statedb.h) and a state handle s on it, made by
// create() with the options record opts. Every test of the state store
// through its handle derives from it.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>

#include "sqlrows.h"
#include "state/state.h"
#include "statedb.h"
#include "tasks/tasks.h"
#include "testlog.h"

class StateHandleTest : public LogFileTest<StateDbTest> {
 protected:
  // program names the log (e.g. "zelvo-statetest"); connect as in
  // StateDbTest.
  explicit StateHandleTest(const char *program, bool connect = true) : LogFileTest(program, connect) {}

  global_options_t opts = {};
  state_t *s = nullptr;

  void SetUp() override {
    LogFileTest::SetUp();
    setenv("ZELVO_CONF_DIR", (dir + "/app").c_str(), 1);
  }
  // The handle closed and the store's test hooks put back.
  void TearDown() override {
    STATE_TEST_CLOCK = nullptr;
    STATE_TEST_COMMIT = nullptr;
    STATE_BUSY_TIMEOUT = 60 * 1000 * 1000;
    SHM_STATUS = nullptr;
    if (s) state_close(s, mp);
    s = nullptr;
    LogFileTest::TearDown();
  }

  // Makes s; linger in seconds, -1 to close the connection after every
  // operation, so a connection of the test's own reads what each committed.
  void create(int linger = -1) {
    ASSERT_EQ(0, state_create(&s, dbfile.c_str(), (dbfile + ".lock").c_str(), &opts, mp));
    state_set_linger_open(s, linger);
  }

  // Runs SQL on a connection of its own; the rows as "a|b" lines.
  std::string sql(const std::string &query, const char *nulltext = "") {
    return test_sql_rows(dbfile, query, nulltext);
  }
  // The usage entry of the operations of one name, or null.
  const state_usage_t *usage(const char *name) {
    for (const state_usage_t &u : s->usage)
      if (u.calls && strcmp(u.name, name) == 0) return &u;
    return nullptr;
  }
};
