// The state handle on a fresh state.db with tree rows written by the test,
// shared by the reconciliation tests: column snapshots, chains of folders,
// and the executions of a statement as the statement layer counts them.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>

#include "base/crc64.h"
#include "state/state_stmt.h"
#include "state_rows_fixture.h"

class ReconTest : public StateRowsTest {
 protected:
  // One column of a table as "id:value" pairs in id order, NULL as "NULL";
  // where: an optional condition.
  std::string col(const std::string &table, const std::string &column, const std::string &where = "1") {
    return query("SELECT IFNULL(group_concat(v, ' '), '') FROM (SELECT id || ':' || IFNULL(" + column + ", 'NULL') AS v FROM " +
                 table + " WHERE " + where + " ORDER BY id)");
  }
  // The ids of the rows of a table that satisfy cond, "1 2 3".
  std::string ids(const std::string &table, const std::string &cond) {
    return query("SELECT IFNULL(group_concat(id, ' '), '') FROM (SELECT id FROM " + table + " WHERE " + cond + " ORDER BY id)");
  }
  // A chain of n folders in a table, ids first, first+1, ... each the parent
  // of the next, the first under pid; names "d<id>". One statement, so that
  // chains hundreds deep stay cheap.
  void chain(const std::string &table, int64_t first, int64_t pid, int n) {
    exec("INSERT OR IGNORE INTO labels (labelid, label) SELECT 1000000 + k, 'd' || k FROM (WITH RECURSIVE "
         "r(k) AS (SELECT " + std::to_string(first) + " UNION ALL SELECT k + 1 FROM r WHERE k < " +
         std::to_string(first + n - 1) + ") SELECT k FROM r)");
    const std::string extra = table == "remotepaths" ? ", active" : "";
    const std::string extraval = table == "remotepaths" ? ", 1" : "";
    exec("INSERT INTO " + table + " (id, pid, filetype, labelid" + extra + ") WITH RECURSIVE r(k) AS (SELECT " +
         std::to_string(first) + " UNION ALL SELECT k + 1 FROM r WHERE k < " + std::to_string(first + n - 1) +
         ") SELECT k, CASE WHEN k = " + std::to_string(first) + " THEN " + std::to_string(pid) +
         " ELSE k - 1 END, 2, 1000000 + k" + extraval + " FROM r");
  }
  // A pattern or path list of the options record: entries back to back,
  // each with its NUL, closed by an empty one.
  template <size_t N>
  static void set_list(char (&field)[N], std::initializer_list<const char *> entries) {
    memset(field, 0, N);
    size_t at = 0;
    for (const char *e : entries) {
      memcpy(field + at, e, strlen(e) + 1);
      at += strlen(e) + 1;
    }
  }
  // Executions of a catalogue statement counted so far in this process.
  static int64_t runs(int query) { return QUERY_USAGE[query].calls; }
  // The path CRC of a chain of names below a parent CRC, as the engine
  // computes it (checked against an independent CRC in the Python tests).
  static int64_t pathcrc(int64_t parent, std::initializer_list<const char *> names) {
    uint64_t crc = static_cast<uint64_t>(parent);
    for (const char *n : names) crc = crc64_path(crc, n);
    return static_cast<int64_t>(crc);
  }
};
