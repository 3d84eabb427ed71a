// SQL run on a connection of the test's own, beside the state store's.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

// The rows of query on dbfile as "a|b" lines, NULL shown as nulltext.
inline std::string test_sql_rows(const std::string &dbfile, const std::string &query, const char *nulltext = "") {
  struct rows_t {
    std::string out;
    const char *nulltext;
  } rows = {"", nulltext};
  sqlite3 *db = nullptr;
  EXPECT_EQ(SQLITE_OK, sqlite3_open_v2(dbfile.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr));
  auto row = [](void *ctx, int n, char **v, char **) {
    auto *r = static_cast<rows_t *>(ctx);
    for (int k = 0; k < n; k++) r->out += std::string(k ? "|" : "") + (v[k] ? v[k] : r->nulltext);
    r->out += "\n";
    return 0;
  };
  char *err = nullptr;
  EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, query.c_str(), row, &rows, &err)) << (err ? err : "") << " in " << query;
  sqlite3_free(err);
  sqlite3_close(db);
  return rows.out;
}
