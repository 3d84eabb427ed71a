// Helpers of the options store tests: a cfg.db made from the schema in the
// source tree, handles on it, and direct SQL through sqlite3.
#pragma once

#include <apr_pools.h>
#include <apr_strings.h>
#include <sqlite3.h>
#include <unistd.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "config/opt.h"
#include "testutil.h"

inline int test_make_cfgdb(const std::string &path) {
  std::string schema = test_read_file(std::string(ZELVO_SOURCE_DIR) + "/resources/schema/cfg.sql");
  sqlite3 *db = nullptr;
  unlink(path.c_str());
  int rc = sqlite3_open(path.c_str(), &db);
  if (rc == SQLITE_OK) rc = sqlite3_exec(db, schema.c_str(), nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return rc == SQLITE_OK ? 0 : 1;
}

// A handle on db with extra command-line arguments. The first argument makes
// it an additional handle, so a test process may hold several.
inline opt_t *test_opt_handle(const std::string &db, const std::vector<std::string> &args, apr_pool_t *mp) {
  // The handle keeps argv: it lives in mp, as long as the handle.
  const char **argv = static_cast<const char **>(apr_pcalloc(mp, sizeof(char *) * (args.size() + 3)));
  int argc = 0;
  argv[argc++] = "dummy-for-legacy";
  argv[argc++] = apr_pstrdup(mp, ("--cfgdb=" + db).c_str());
  for (const std::string &a : args) argv[argc++] = apr_pstrdup(mp, a.c_str());
  opt_t *h = nullptr;
  if (opt_create(&h, nullptr, argv, argc, mp) != 0) return nullptr;
  return h;
}

// Waits for a lock another connection holds (the code under test reading
// beside it), rather than failing at once with SQLITE_BUSY.
inline int test_sql_exec(const std::string &dbpath, const std::string &sql) {
  sqlite3 *db = nullptr;
  int rc = sqlite3_open(dbpath.c_str(), &db);
  if (rc == SQLITE_OK) rc = sqlite3_busy_timeout(db, 30000);
  if (rc == SQLITE_OK) rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return rc;
}

inline std::string test_sql_text(const std::string &dbpath, const std::string &sql) {
  sqlite3 *db = nullptr;
  sqlite3_stmt *st = nullptr;
  std::string out = "<none>";
  if (sqlite3_open(dbpath.c_str(), &db) == SQLITE_OK && sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0))
    out = reinterpret_cast<const char *>(sqlite3_column_text(st, 0));
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

inline int test_sql_int(const std::string &dbpath, const std::string &sql) {
  return atoi(test_sql_text(dbpath, sql).c_str());
}

inline int test_file_mode(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// A fixture with a fresh cfg.db in the directory test_tmpdir(name) and a
// handle h on it.
class OptStoreTest : public PoolTest {
 protected:
  explicit OptStoreTest(const char *name) : name_(name) {}
  std::string dir, db;
  opt_t *h = nullptr;
  void SetUp() override {
    PoolTest::SetUp();
    dir = test_tmpdir(name_);
    db = dir + "/cfg.db";
    ASSERT_EQ(0, test_make_cfgdb(db));
    h = test_opt_handle(db, {}, mp);
    ASSERT_NE(nullptr, h);
  }
  void TearDown() override {
    opt_close(h);
    PoolTest::TearDown();
  }

 private:
  const char *name_;
};
