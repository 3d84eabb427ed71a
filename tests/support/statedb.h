// A fresh copy of the template state.db in a directory of its own, and a
// connection of the test's own on it, opened like the state store opens its
// own, for tests of the statement layer and the schema.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <initializer_list>
#include <string>

#include "state_autogen.h"
#include "testutil.h"

class StateDbTest : public PoolTest {
 protected:
  // connect false: no connection of the test's own (db stays null), for
  // tests that move, checkpoint or lock the file themselves.
  explicit StateDbTest(bool connect = true) : connect_(connect) {}

  std::string dir, dbfile;
  sqlite3 *db = nullptr;
  sqlite3_stmt *cache[STATE_STMTCACHE_SLOTS] = {};

  void SetUp() override {
    PoolTest::SetUp();
    dir = test_tmpdir("state");
    dbfile = dir + "/state.db";
    ASSERT_EQ(0, test_run("cp '" + std::string(ZELVO_RES_DIR) + "/state.db' '" + dbfile + "'"));
    if (!connect_) return;
    ASSERT_EQ(SQLITE_OK, sqlite3_open_v2(dbfile.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr));
    ASSERT_EQ(0, state_enable_rt(db, cache));
    ASSERT_EQ(0, state_enable_fk(db, cache));
  }
  void TearDown() override {
    state_stmt_cache_clear(cache);
    sqlite3_close(db);
    PoolTest::TearDown();
  }

  void exec(const std::string &sql) {
    char *err = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err)) << (err ? err : "") << " in " << sql;
  }
  // The first column of the first row as text ("NULL" for NULL, "" for no row).
  std::string query(const std::string &sql) {
    sqlite3_stmt *s = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) return "prepare failed";
    if (sqlite3_step(s) == SQLITE_ROW) {
      const unsigned char *v = sqlite3_column_text(s, 0);
      out = v ? reinterpret_cast<const char *>(v) : "NULL";
    }
    sqlite3_finalize(s);
    return out;
  }

  // Rows written through the catalogue, as the state store writes them.
  void label(int64_t labelid, const char *text) { ASSERT_EQ(0, state_insert_or_ignore_label(db, cache, labelid, text)); }
  void remote(int64_t id, int64_t pid, int64_t filetype, int64_t labelid, int64_t blobid, int64_t active,
              int64_t synctype = 0, int64_t shortdigest = 0, int64_t dirty = 0, int64_t histid = 0,
              int64_t mtime = 0) {
    ASSERT_EQ(0, state_insert_or_replace_remotepath(db, cache, id, pid, filetype, blobid, 0, mtime, 0, active, 0,
                                                    synctype, 0, dirty, shortdigest, 0, histid, labelid));
  }
  void blob(int64_t blobid, int64_t shareid, int64_t shareseq, int64_t pending, const char *digest = "d",
            int64_t shortdigest = 0) {
    ASSERT_EQ(0, state_insert_blob(db, cache, blobid, "ck", "dk", digest, shareid, shareseq, shortdigest, 10, pending));
  }

  // Fixture rows from a compact table: the columns named once, one list of
  // integers per row; SQL_NULL stores NULL.
  static constexpr int64_t SQL_NULL = INT64_MIN;
  void rows(const std::string &table, const std::string &columns,
            std::initializer_list<std::initializer_list<int64_t>> values) {
    std::string sql = "INSERT INTO " + table + " (";
    for (char c : columns) sql += c == ' ' ? ',' : c;
    sql += ") VALUES ";
    const char *rsep = "";
    for (const auto &row : values) {
      sql += rsep;
      sql += "(";
      const char *sep = "";
      for (int64_t v : row) {
        sql += sep;
        sql += v == SQL_NULL ? std::string("NULL") : std::to_string(v);
        sep = ",";
      }
      sql += ")";
      rsep = ",";
    }
    exec(sql);
  }
  // Every row of a query: columns joined by ':', rows by ' ' ("NULL" for NULL).
  std::string table(const std::string &sql) {
    sqlite3_stmt *s = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) return "prepare failed";
    while (sqlite3_step(s) == SQLITE_ROW) {
      if (!out.empty()) out += ' ';
      for (int k = 0; k < sqlite3_column_count(s); k++) {
        const unsigned char *v = sqlite3_column_text(s, k);
        if (k) out += ':';
        out += v ? reinterpret_cast<const char *>(v) : "NULL";
      }
    }
    sqlite3_finalize(s);
    return out;
  }

 private:
  bool connect_;
};
