// The state-handle fixture with its handle made, and tree rows written by
// name on the test's own connection.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>

#include "base/util_digest.h"
#include "statehandle.h"

class StateRowsTest : public StateHandleTest {
 protected:
  StateRowsTest() : StateHandleTest("zelvo-rowstest") {}
  void SetUp() override {
    StateHandleTest::SetUp();
    create(-1);
  }

  // Runs one statement with the given values bound in order (text or integer).
  template <typename... A>
  void run(const char *sql, A... args) {
    sqlite3_stmt *st = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(db, sql, -1, &st, nullptr)) << sql;
    int idx = 0;
    (bind(st, ++idx, args), ...);
    EXPECT_EQ(SQLITE_DONE, sqlite3_step(st)) << sql;
    sqlite3_finalize(st);
  }
  static void bind(sqlite3_stmt *st, int idx, const std::string &v) {
    sqlite3_bind_text(st, idx, v.c_str(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  static void bind(sqlite3_stmt *st, int idx, const char *v) { sqlite3_bind_text(st, idx, v, -1, SQLITE_TRANSIENT); }
  static void bind(sqlite3_stmt *st, int idx, int64_t v) { sqlite3_bind_int64(st, idx, v); }
  static void bind(sqlite3_stmt *st, int idx, int v) { sqlite3_bind_int64(st, idx, v); }

  // A label keyed by the label id of its bytes, as the writers store it.
  void label(const std::string &name) {
    run("INSERT OR IGNORE INTO labels (labelid, label) VALUES (?, ?)", util_to_labelid(name.c_str()), name);
  }
  void local(int64_t id, int64_t pid, int64_t filetype, const std::string &name, int64_t shortdigest = 0) {
    label(name);
    run("INSERT INTO localpaths (id, pid, filetype, labelid, shortdigest) VALUES (?, ?, ?, ?, ?)", id, pid, filetype,
        util_to_labelid(name.c_str()), shortdigest);
  }
  void remote(int64_t id, int64_t pid, int64_t filetype, const std::string &name, int64_t active = 1,
              int64_t blobid = 0, int64_t shortdigest = 0) {
    label(name);
    run("INSERT INTO remotepaths (id, pid, filetype, labelid, blobid, active, shortdigest) VALUES (?, ?, ?, ?, ?, ?, ?)",
        id, pid, filetype, util_to_labelid(name.c_str()), blobid, active, shortdigest);
  }
  void blob(int64_t blobid, int64_t pending) {
    run("INSERT INTO blobs (blobid, cachekey, datakey, digest, shortdigest, shareid, shareseq, pending) "
        "VALUES (?, 'ck', '1:k', 'd', 0, 0, 0, ?)",
        blobid, pending);
  }
};
