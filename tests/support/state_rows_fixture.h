// A state handle on a fresh copy of the template state.db, with a log file
// the tests read, and fixture rows written on a connection of the test's own.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/log.h"
#include "state/state.h"
#include "testutil.h"
#include "base/util_digest.h"

class StateHandleTest : public PoolTest {
 protected:
  static std::string &logfile() {
    static std::string path;
    return path;
  }
  static void SetUpTestSuite() {
    std::string dir = test_tmpdir("logs");
    setenv("ZELVO_LOG_DIR", dir.c_str(), 1);
    LOG_TO_STDERR = 0;
    ASSERT_EQ(0, log_init("/opt/zelvo/bin/zelvo-rowstest.exe"));
    logfile() = dir + "/zelvo-rowstest.log";
  }
  std::string dir, dbfile;
  global_options_t opts = {};
  state_t *s = nullptr;
  sqlite3 *db = nullptr;  // the test's own connection

  void SetUp() override {
    PoolTest::SetUp();
    VERBOSE = 0;
    log_rotate();
    dir = test_tmpdir("state");
    dbfile = dir + "/state.db";
    setenv("ZELVO_CONF_DIR", (dir + "/app").c_str(), 1);
    ASSERT_EQ(0, test_run("cp '" + std::string(ZELVO_RES_DIR) + "/state.db' '" + dbfile + "'"));
    ASSERT_EQ(SQLITE_OK, sqlite3_open_v2(dbfile.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr));
    ASSERT_EQ(0, state_create(&s, dbfile.c_str(), (dbfile + ".lock").c_str(), &opts, mp));
    state_set_linger_open(s, -1);
  }
  void TearDown() override {
    if (s) state_close(s, mp);
    sqlite3_close(db);
    VERBOSE = 0;
    PoolTest::TearDown();
  }

  static std::string log() { return test_read_file(logfile()); }
  static bool logged(const std::string &text) { return log().find(text) != std::string::npos; }

  void exec(const std::string &sql) {
    char *err = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err)) << (err ? err : "");
  }
  // The first column of the first row as text ("" for none).
  std::string query(const std::string &sql) {
    sqlite3_stmt *st = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return "prepare failed";
    if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0))
      out = reinterpret_cast<const char *>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    return out;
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
