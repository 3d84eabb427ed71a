// Maintenance of state.db (vacuum, raw read-only SQL, purges) and the views:
// tree dumps against golden texts made with the shell's printf, overlay badge
// status, the items not in sync and the change summaries.
#include "state/state.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/util_digest.h"
#include "base/util_file.h"
#include "statehandle.h"

namespace {

class StateViewsTest : public StateHandleTest {
 protected:
  // Nothing of the test's own holds the file open: the tests vacuum it.
  StateViewsTest() : StateHandleTest("zelvo-viewstest", false) {}
  static void SetUpTestSuite() {
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void SetUp() override {
    StateHandleTest::SetUp();
    opts.rootsyncid = 100;
    create(-1);
  }

  // Standard output of fn, as the dump tools print it.
  template <typename F>
  std::string capture(F &&fn, int *rv) {
    std::string path = dir + "/stdout.txt";
    fflush(stdout);
    int saved = dup(1);
    FILE *f = fopen(path.c_str(), "w");
    dup2(fileno(f), 1);
    *rv = fn();
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    fclose(f);
    return test_read_file(path);
  }
  // The output of a bash script (the golden texts).
  std::string shell(const std::string &script) {
    std::string path = dir + "/golden.sh", out;
    test_write_file(path, script);
    EXPECT_EQ(0, test_run("bash '" + path + "'", &out));
    return out;
  }
};

// ---- maintenance ----

struct vacuum_seen_t {
  int calls, set;
};
vacuum_seen_t VACUUM_SEEN;
int64_t vacuum_clock() {
  // Every wrapper step between setting and clearing the record reads the clock.
  VACUUM_SEEN.calls++;
  if (SHM_STATUS->vacuumprog.stamp != 0 && SHM_STATUS->vacuumprog.changes == 2000001) VACUUM_SEEN.set++;
  return apr_time_now();
}
int ANALYZE_SAW_RECORD = 0;
int analyze_commit(state_t *) {
  // Only the analyse runs in a transaction.
  ANALYZE_SAW_RECORD = SHM_STATUS->vacuumprog.stamp != 0;
  return SQLITE_OK;
}

TEST_F(StateViewsTest, VacuumRunsOnlyAboveTheThresholdAndShowsItsRecordMeanwhile) {
  SHM_STATUS = s->taskstatus;
  struct {
    const char *count;
    bool vacuums;
  } cases[] = {{"2000000", false}, {"2000001", true}, {nullptr, true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.count ? c.count : "forced");
    log_rotate();
    if (c.count) {
      test_write_file(dbfile + ".changecount", c.count);
    } else {
      ASSERT_EQ(0, state_vacuum_analyze_on_next_check(s, mp));
      EXPECT_EQ("4000000", test_read_file(dbfile + ".changecount"));
      // The hooks look for the backlog of the other case.
      test_write_file(dbfile + ".changecount", "2000001");
    }
    VACUUM_SEEN = {0, 0};
    ANALYZE_SAW_RECORD = 0;
    STATE_TEST_CLOCK = vacuum_clock;
    STATE_TEST_COMMIT = analyze_commit;
    EXPECT_EQ(0, state_vacuum_analyze_if_needed(s, 0, mp));
    STATE_TEST_CLOCK = nullptr;
    STATE_TEST_COMMIT = nullptr;
    EXPECT_EQ(c.vacuums, logged("vacuum analyze"));
    // The vacuum started the count again; the analyse's close wrote it back.
    int64_t count = -1;
    ASSERT_EQ(0, state_db_size(s, nullptr, nullptr, &count, mp));
    EXPECT_EQ(c.vacuums ? 0 : 2000000, count);
    if (c.vacuums) {
      EXPECT_GT(VACUUM_SEEN.calls, 0);
      EXPECT_EQ(VACUUM_SEEN.calls, VACUUM_SEEN.set);
      EXPECT_TRUE(ANALYZE_SAW_RECORD);
    }
    EXPECT_EQ(0, int64_t{SHM_STATUS->vacuumprog.stamp});  // packed field: a copy
    EXPECT_EQ(0, SHM_STATUS->vacuumprog.changes);
  }
  // A forced check also reaches the default threshold.
  ASSERT_EQ(0, state_vacuum_analyze_on_next_check(s, mp));
  log_rotate();
  EXPECT_EQ(0, state_vacuum_analyze_if_needed(s, 0, mp));
  EXPECT_TRUE(logged("vacuum analyze"));
}

TEST_F(StateViewsTest, VacuumShrinksTheFileAfterLargeDeletes) {
  sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000) "
      "INSERT INTO labels SELECT i, printf('%.500c', 'x') FROM n; "
      "DELETE FROM labels WHERE labelid > 500;");
  int64_t before = 0, after = 0;
  ASSERT_EQ(0, state_db_size(s, &before, nullptr, nullptr, mp));
  ASSERT_EQ(0, state_vacuum_db(s, mp));
  ASSERT_EQ(0, state_db_size(s, &after, nullptr, nullptr, mp));
  EXPECT_LT(after, before / 2);
  EXPECT_EQ("500\n", sql("SELECT COUNT(*) FROM labels WHERE labelid > 0"));
  EXPECT_EQ(0, state_analyze_db(s, mp));
}

TEST_F(StateViewsTest, RawQueryRowsBecomeJsonObjects) {
  struct {
    const char *query, *json;
  } cases[] = {
      {"SELECT 42 AS size__NUM, NULL AS name, 'x' AS a__NUMb", "[{\"size\":42,\"name\":null,\"a__NUMb\":\"x\"}]"},
      // A later column of the same name replaces the earlier one.
      {"SELECT 'one' AS a, 2.5 AS a__NUM", "[{\"a\":2.5}]"},
      {"SELECT 1 AS __NUM__NUM", "[{\"__NUM__NUM\":\"1\"}]"},
      {"SELECT label FROM labels WHERE labelid = 0; SELECT 7 AS n__NUM", "[{\"label\":\"\"},{\"n\":7}]"},
      {"SELECT 1 WHERE 0", "[]"},
  };
  for (const auto &c : cases) {
    cJSON *arr = cJSON_CreateArray();
    EXPECT_EQ(0, state_sql_query(s, c.query, arr, mp)) << c.query;
    char *text = cJSON_PrintUnformatted(arr);
    EXPECT_STREQ(c.json, text) << c.query;
    free(text);
    cJSON_Delete(arr);
  }
  cJSON *obj = cJSON_CreateObject();
  EXPECT_EQ(1, state_sql_query(s, "SELECT 1", obj, mp));
  EXPECT_TRUE(logged("supplied cjson is not an array"));
  cJSON_Delete(obj);
}

TEST_F(StateViewsTest, RawQueryRefusesAnythingThatWrites) {
  const char *refused[] = {
      "DELETE FROM labels",
      "SELECT 1; DELETE FROM labels; SELECT 2",
      "INSERT INTO labels VALUES (5, 'y')",
      "ATTACH DATABASE 'other.db' AS other",
      "BEGIN; SELECT 1",
      "PRAGMA user_version = 9",
      // pragmas act while prepared and stay on the connection
      "PRAGMA foreign_keys=OFF",
      "PRAGMA writable_schema=ON",
      "PRAGMA journal_mode=DELETE",
      "SELECT 1; PRAGMA recursive_triggers = 0",
      "PRAGMA main.cache_size = 10",
      "PRAGMA optimize",
  };
  sql("INSERT INTO labels VALUES (1, 'keep')");
  for (const char *q : refused) {
    log_rotate();
    cJSON *arr = cJSON_CreateArray();
    EXPECT_EQ(1, state_sql_query(s, q, arr, mp)) << q;
    EXPECT_EQ(0, cJSON_GetArraySize(arr)) << q;  // nothing ran, not even the reads before
    EXPECT_TRUE(logged("refused query with a statement that is not read-only")) << q;
    cJSON_Delete(arr);
  }
  EXPECT_EQ("2|0\n", sql("SELECT COUNT(*), (SELECT user_version FROM pragma_user_version) FROM labels"));
  EXPECT_NE(0, access("other.db", F_OK));
  // The engine's connection kept its settings.
  cJSON *set = cJSON_CreateArray();
  EXPECT_EQ(0, state_sql_query(s,
                               "SELECT (SELECT foreign_keys FROM pragma_foreign_keys) AS fk__NUM, (SELECT "
                               "recursive_triggers FROM pragma_recursive_triggers) AS rt__NUM, (SELECT writable_schema "
                               "FROM pragma_writable_schema) AS ws__NUM, (SELECT journal_mode FROM pragma_journal_mode) AS jm",
                               set, mp));
  char *settext = cJSON_PrintUnformatted(set);
  EXPECT_STREQ("[{\"fk\":1,\"rt\":1,\"ws\":0,\"jm\":\"wal\"}]", settext);
  free(settext);
  cJSON_Delete(set);

  // The reporting pragmas still answer.
  const struct {
    const char *query, *json;
  } reports[] = {
      {"PRAGMA integrity_check", "[{\"integrity_check\":\"ok\"}]"},
      {"PRAGMA foreign_keys", "[{\"foreign_keys\":\"1\"}]"},
      {"PRAGMA index_list(nosuchtable)", "[]"},
  };
  for (const auto &c : reports) {
    cJSON *arr = cJSON_CreateArray();
    EXPECT_EQ(0, state_sql_query(s, c.query, arr, mp)) << c.query;
    char *text = cJSON_PrintUnformatted(arr);
    EXPECT_STREQ(c.json, text) << c.query;
    free(text);
    cJSON_Delete(arr);
  }
  cJSON *info = cJSON_CreateArray();
  EXPECT_EQ(0, state_sql_query(s, "PRAGMA table_info(labels)", info, mp));
  EXPECT_EQ(2, cJSON_GetArraySize(info));
  cJSON_Delete(info);

  cJSON *arr = cJSON_CreateArray();
  EXPECT_EQ(1, state_sql_query(s, "SELEC 1", arr, mp));
  EXPECT_TRUE(logged("query failed '"));
  cJSON_Delete(arr);

  // Code may write through the exec form.
  EXPECT_EQ(0, state_sql_exec(s, "DELETE FROM labels WHERE labelid = 1", nullptr, nullptr, mp));
  EXPECT_EQ("1\n", sql("SELECT COUNT(*) FROM labels"));
  EXPECT_EQ(1, state_sql_exec(s, "DELETE FROM nosuchtable", nullptr, nullptr, mp));
  EXPECT_TRUE(logged("query failed 'no such table: nosuchtable' 'SQL logic error' 'DELETE FROM nosuchtable'"));
}

TEST_F(StateViewsTest, PurgesKeepOnlyTheRoots) {
  sql("INSERT INTO localpaths (id, pid, filetype, labelid) VALUES (1, 0, 2, 0), (2, 1, 1, 0), (3, 0, 1, 0);"
      "INSERT INTO remotepaths (id, pid, filetype) VALUES (100, 0, 2), (200, 0, 2), (101, 100, 1), (102, 101, 1);");
  ASSERT_EQ(0, state_purge_local(s, mp));
  EXPECT_EQ("0\n", sql("SELECT id FROM localpaths"));
  ASSERT_EQ(0, state_purge_remote(s, mp));
  EXPECT_EQ("0\n100\n200\n", sql("SELECT id FROM remotepaths ORDER BY id"));
}

// ---- tree dumps ----

// Shell helpers of the golden texts: the printer's formats, printed by bash.
const char GOLDEN_HEAD[] = R"SH(
export LC_ALL=C
IND=': : : : | : : : : | : : : : | : : : : | : : : : | : : : : |: : : : | : : : : | : : : : | : : : : | : : : : | : : : : |'
title() { printf '(dirty: %d, root: %d)\n\n' "$1" "$2"; printf '%s %-50s %10s %5s %4s %4s %5s\n' 'Dirty         ID' '  NAME' SIZE HH:MM DIG CKEY BTYPE; }
col() { printf '%.*s%.*s%c' $((2*$1)) "$IND" $((45-2*$1)) "$2" "$3"; }
# dirty paused id excluded depth name size hh mm digest ckey flags path suffix
file() { printf '%-1d%c %13s %c %-48s %10.0f %02d:%02d %.4s %.4s %s %s %s\n' "$1" "$2" "$3" "$4" "$(col "$5" "$6" ' ')" "$7" "$8" "$9" "${10}" "${11}" "${12}" "${13}" "${14}"; }
# dirty paused id excluded depth name type path suffix
other() { printf '%-1d%c %13s %c %-48s %32s%s %s\n' "$1" "$2" "$3" "$4" "$(col "$5" "$6" "$7")" '' "$8" "$9"; }
)SH";

TEST_F(StateViewsTest, LocalDumpMatchesItsGoldenText) {
  // root: a/ (with é.txt, and an empty folder), B; digests from the digest cache.
  // Folders found by path carry the label ids of their names.
  std::string a = std::to_string(util_to_labelid("a")), empty = std::to_string(util_to_labelid("empty"));
  sql("INSERT INTO labels VALUES (" + a + ", 'a'), (2, 'B'), (3, 'é.txt'), (" + empty + ", 'empty');"
      "INSERT INTO localpaths (id, pid, filetype, labelid, size, device, inode, mtime, dirty, pausedcount) VALUES"
      " (1, 0, 2, " + a + ", 0, 0, 0, 0, 0, 0),"
      " (2, 0, 1, 2, 1234, 9, 9, 3723000000, 1, 2),"
      " (3, 1, 1, 3, 5, 8, 8, -5, 0, 0),"
      " (4, 1, 2, " + empty + ", 0, 0, 0, 0, 0, 0);"
      "INSERT INTO digestcache VALUES (9, 9, 3723000000, 1234, 'abcdef0123');");
  int rv = -1;
  std::string out = capture([&] { return state_dump_local(s, "", -1, nullptr, nullptr, mp); }, &rv);
  EXPECT_EQ(0, rv);
  std::string golden = shell(std::string(GOLDEN_HEAD) + R"(
{
title 0 0
file 1 P 2 + 0 B 1234 1 2 abcd '    ' .... B '(R)'
other 0 ' ' 1 + 0 a / a '(R)'
other 0 ' ' 4 + 1 empty / a/empty '(R)'
file 0 ' ' 3 + 1 e.txt 5 0 0 '    ' '    ' .... a/e.txt '(R)'
}
)");
  // "é" takes the one column of "e": the same table, the name as it is.
  for (size_t at; (at = golden.find("e.txt")) != std::string::npos;) golden.replace(at, 1, "é");
  EXPECT_EQ(golden, out);

  // A start folder without children prints nothing, also no title.
  out = capture([&] { return state_dump_local(s, "a/empty", -1, nullptr, nullptr, mp); }, &rv);
  EXPECT_EQ(0, rv);
  EXPECT_EQ("", out);
  // By id the title comes from the start record too.
  out = capture([&] { return state_dump_local(s, nullptr, 1, nullptr, nullptr, mp); }, &rv);
  EXPECT_EQ(0, rv);
  EXPECT_EQ(0u, out.find("(dirty: 0, root: 1)\n\n"));
  // A start folder that does not exist is a failure with nothing printed.
  out = capture([&] { return state_dump_local(s, "nosuch", -1, nullptr, nullptr, mp); }, &rv);
  EXPECT_EQ(1, rv);
  EXPECT_EQ("", out);
}

// Names in any script print as they are and keep the columns; control
// bytes and bytes that are no UTF-8 print as "^".
TEST_F(StateViewsTest, DumpPrintsNamesAsTheyAre) {
  sql("INSERT INTO labels VALUES (1, 'plain.txt'), (2, '日本語のファイル名.txt'), (3, CAST(X'61FF0162' AS TEXT)),"
      " (4, CAST(X'78C28579' AS TEXT)), (5, '" + std::string(40, 'n') + "'), (6, '" + std::string(20, 'n') + "ü"
      + std::string(20, 'n') + "');"
      "INSERT INTO localpaths (id, pid, filetype, labelid, size, device, inode, mtime, dirty, pausedcount) VALUES"
      " (1, 0, 1, 1, 777, 0, 0, 0, 0, 0), (2, 0, 1, 2, 777, 0, 0, 0, 0, 0), (3, 0, 1, 3, 777, 0, 0, 0, 0, 0),"
      " (4, 0, 1, 4, 777, 0, 0, 0, 0, 0), (5, 0, 1, 5, 777, 0, 0, 0, 0, 0), (6, 0, 1, 6, 777, 0, 0, 0, 0, 0);");
  int rv = -1;
  std::string out = capture([&] { return state_dump_local(s, "", -1, nullptr, nullptr, mp); }, &rv);
  ASSERT_EQ(0, rv);
  // (text the name column starts with, path at the line's end)
  const std::pair<std::string, std::string> want[] = {
      {"plain.txt ", "plain.txt"},
      {"日本語のファイル名.txt ", "日本語のファイル名.txt"},
      {"a^^b ", "a^^b"},
      {"x^^y ", "x^^y"},
      {std::string(34, 'n') + " ", std::string(40, 'n')},
      {std::string(20, 'n') + "ü" + std::string(13, 'n') + " ", std::string(20, 'n') + "ü" + std::string(20, 'n')},
  };
  auto columns = [](const std::string &t) {
    size_t n = 0;
    for (unsigned char c : t) n += (c & 0xc0) != 0x80;
    return n;
  };
  size_t sizecol = std::string::npos;
  for (const auto &w : want) {
    const size_t at = out.find(" + " + w.first);
    ASSERT_NE(std::string::npos, at) << w.first << "\n" << out;
    const std::string line = out.substr(at, out.find('\n', at) - at);
    EXPECT_EQ(" " + w.second + " (R)", line.substr(line.size() - w.second.size() - 5)) << line;
    // The size column starts at the same character for every name.
    const size_t col = columns(line.substr(0, line.find(" 777 ")));
    if (sizecol == std::string::npos) sizecol = col;
    EXPECT_EQ(sizecol, col) << line;
  }
}

TEST_F(StateViewsTest, RemoteDumpMatchesItsGoldenText) {
  // rootsyncid 100: B/ (writable), Shared/ (a writable share root with file x),
  // ro (read-only, deleted). One blob for all but the file.
  sql("INSERT INTO labels VALUES (1, 'B'), (2, 'Shared'), (3, 'x'), (4, 'ro'), (5, 'top');"
      "INSERT INTO sharekeys (shareid, shareseq, sharekey) VALUES (1, 0, 'k');"
      "INSERT INTO blobs (blobid, cachekey, digest, shareid, shareseq) VALUES (7, 'ckeyABCD', '0123456789', 1, 0);"
      "INSERT INTO shares VALUES (1234567890123456, 77, 32);"
      "INSERT INTO remotepaths (id, pid, filetype, labelid, blobid, size, mtime, active, synctype, blobtype,"
      " excluded, dirty, pausedcount) VALUES"
      " (100, 0, 2, 5, 0, 0, 0, 1, 135, 0, 0, 1, 0),"
      " (102, 100, 2, 1, 0, 0, 0, 1, 2, 0, 0, 0, 0),"
      " (1234567890123456, 100, 2, 2, 0, 0, 0, 1, 146, 0, 0, 0, 0),"
      " (105, 1234567890123456, 1, 3, 7, 10, 36028797018963969, 1, 2, 132, 1, 0, 0),"
      " (103, 100, 1, 4, 0, 3, 0, 0, 0, 0, 0, 0, 1);");
  int rv = -1;
  std::string out = capture([&] { return state_dump_remote(s, nullptr, -1, nullptr, nullptr, mp); }, &rv);
  EXPECT_EQ(0, rv);
  std::string golden = shell(std::string(GOLDEN_HEAD) + R"(
title 1 100
other 0 ' ' 102 + 0 B / B ''
other 0 ' ' 123456789012 + 0 'Shared<77,W>' / Shared ''
file 0 ' ' 105 - 1 x 10 0 0 0123 ckey 1..f Shared/x ''
other 0 P 103 + 0 ro '!' ro '(R)'
)");
  EXPECT_EQ(golden, out);

  // The facade's callback: one call per record; a refusal ends the dump.
  struct ctx_t {
    int calls;
    std::string paths;
  } c = {0, ""};
  auto collect = [](void *p, state_info_t *info, int depth, apr_pool_t *) {
    auto *x = static_cast<ctx_t *>(p);
    x->calls++;
    x->paths += std::to_string(depth) + ":" + info->fullpath + " ";
    return 0;
  };
  EXPECT_EQ(0, state_dump_remote(s, nullptr, 100, collect, &c, mp));
  EXPECT_EQ("0:B 0:Shared 1:Shared/x 0:ro ", c.paths);
  auto refuse = [](void *p, state_info_t *, int, apr_pool_t *) {
    static_cast<ctx_t *>(p)->calls++;
    return 1;
  };
  c.calls = 0;
  EXPECT_EQ(1, state_dump_remote(s, nullptr, 100, refuse, &c, mp));
  EXPECT_EQ(1, c.calls);
  EXPECT_TRUE(logged("outfilter returned 1, aborting"));
  // The start record is read whatever the callback.
  EXPECT_EQ(1, state_dump_remote(s, nullptr, 999, collect, &c, mp));
}

TEST_F(StateViewsTest, DumpStopsBelowThreeHundredLevels) {
  // 302 nested folders below the local root.
  sql("INSERT INTO labels VALUES (1, 'd');"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 302) "
      "INSERT INTO localpaths (id, pid, filetype, labelid) SELECT i, i - 1, 2, 1 FROM n;");
  int calls = 0;
  auto count = [](void *p, state_info_t *, int, apr_pool_t *) {
    (*static_cast<int *>(p))++;
    return 0;
  };
  EXPECT_EQ(1, state_dump_local(s, "", -1, count, &calls, mp));
  EXPECT_EQ(301, calls);  // depths 0 to 300
  EXPECT_TRUE(logged("too deep recursion 301"));
}

TEST_F(StateViewsTest, DefaultPrinterCutsNamesAndIdsAndIndentsDeepLevels) {
  state_dump_ctx_t ctx = {1, nullptr, ""};  // past the title
  state_info_t info = {};
  SI_SET(&info, label, "0123456789012345678901234567890123456789");
  SI_SET(&info, fullpath, "p");
  info.id = 9999999999999;
  info.filetype = 2;
  info.mtime = -1;
  std::string path = dir + "/line.txt";
  struct {
    int depth;
    const char *column;
  } cases[] = {
      {0, "0123456789012345678901234567890123/"},
      {6, ": : : : | : 012345678901234567890123456789012/"},
      {22, ": : : : | : : : : | : : : : | : : : : | : : 0/"},
      {23, ": : : : | : : : : | : : : : | : : : : | : : : /"},
  };
  for (const auto &c : cases) {
    ctx.file = fopen(path.c_str(), "w");
    EXPECT_EQ(0, state_dump_path_default_output_filter(&ctx, &info, c.depth, mp));
    fclose(ctx.file);
    std::string line = test_read_file(path);
    EXPECT_EQ(0u, line.find("0   999999999999 + ")) << line;
    EXPECT_EQ(19u, line.find(c.column)) << line;
  }
  EXPECT_EQ(0, info.mtime);
}

// ---- overlay badge status ----

TEST_F(StateViewsTest, OverlayListsTheEntriesWhoseBadgeIsStale) {
  // Local rows: a.txt (1001), b.txt (1002), dir/ (1003), c (1004), d.txt (1005),
  // e.txt (1010), an orphan (1009) whose parent is gone. Remote rows under
  // the sync root 100: R/ holding the others.
  sql("INSERT INTO labels VALUES (1, 'a.txt'), (2, 'b.txt'), (3, 'dir'), (4, 'c'), (5, 'd.txt'), (6, 'R'),"
      " (7, 'gone'), (8, 'orphan'), (9, 'e.txt'), (10, 'kept');"
      "INSERT INTO localpaths (id, pid, filetype, labelid, pathcrc, dirty) VALUES"
      " (1, 0, 1, 1, 1001, 1), (2, 0, 1, 2, 1002, 1), (3, 0, 2, 3, 1003, 0), (4, 0, 1, 4, 1004, 0),"
      " (5, 0, 1, 5, 1005, 0), (6, 55, 1, 8, 1009, 0), (7, 0, 1, 9, 1010, 0);"
      "INSERT INTO remotepaths (id, pid, filetype, labelid, active, pathcrc, synctype, excluded, dirty,"
      " pausedcount) VALUES"
      " (100, 0, 2, 6, 1, 999, 135, 0, 0, 0),"
      " (201, 100, 1, 1, 1, 1001, 0, 1, 1, 0),"
      " (202, 100, 1, 2, 1, 1002, 0, 0, 0, 2),"
      " (203, 100, 2, 3, 1, 1003, 144, 0, 0, 0),"
      " (204, 100, 1, 4, 1, 1004, 32, 0, 0, 0),"
      " (207, 100, 1, 7, 1, 1007, 0, -1, 0, 0),"
      " (208, 100, 1, 10, 1, 1008, 0, 0, 0, 0),"
      " (209, 100, 1, 8, 1, 1009, 0, 0, 0, 0);");
  struct {
    uint64_t pathcrc;
    int32_t stored;
    const char *listed;  // null: not listed
  } cases[] = {
      {1001, 0, "a.txt"},     // excluded and dirty: 4
      {1002, 3, nullptr},     // paused and dirty: 3, already drawn
      {1003, 1, "dir"},       // clean share root: 2
      {1004, 0, "c"},         // public link: 2
      {1005, 5, "d.txt"},     // local only, clean: 1
      {1010, 0x7f01, nullptr},  // 1 in the lowest byte
      {1006, 1, nullptr},     // nothing in the database: 5, never listed
      {1007, 0, "gone"},      // remote only with exclusion value -1
      {1008, 0, nullptr},     // remote only without exclusion value
      {1009, 0, nullptr},     // local path lookup fails, though a remote exists
  };
  std::vector<overlay_state_entry_t> entries;
  for (const auto &c : cases) entries.push_back({c.pathcrc, 0, c.stored});
  apr_array_header_t *active = apr_array_make(mp, 1, sizeof(overlay_state_entry_t *));
  for (auto &e : entries) APR_ARRAY_PUSH(active, overlay_state_entry_t *) = &e;
  apr_array_header_t *paths = nullptr;
  VERBOSE = VERBOSE_STATE;
  ASSERT_EQ(0, state_fetch_local_paths_to_icon_refresh(s, active, &paths, mp));
  std::string got, want;
  for (int k = 0; k < paths->nelts; k++) got += std::string(APR_ARRAY_IDX(paths, k, const char *)) + ";";
  for (const auto &c : cases)
    if (c.listed) want += std::string(c.listed) + ";";
  EXPECT_EQ(want, got);
  EXPECT_TRUE(logged("refresh `gone`"));

  // The statuses themselves.
  struct {
    int found;
    state_select_overlay_by_pathcrc_resp_t r;
    int status;
  } sums[] = {
      {0, {1, 1, 0, 0, 1, 1}, 4}, {0, {1, 1, 2, 0, 1, 0}, 3}, {0, {1, 0, 0, 0x90, 0, 0}, 2},
      {0, {1, 0, 0, 0x20, 1, 0}, 2}, {0, {1, 0, 0, 0, 1, 0}, 1}, {1, {}, 5}, {-1, {1, 0, 0, 0, 1, 0}, 5},
      {0, {1, 1, 0, 0, 1, 0}, 5}, {0, {1, 0, 0, 0x110, 1, 0}, 1},  // 0x110: the bits of the lowest byte only
  };
  for (const auto &c : sums) EXPECT_EQ(c.status, state_overlay_icon_status(c.found, &c.r));

  apr_array_header_t *none = apr_array_make(mp, 0, sizeof(overlay_state_entry_t *));
  ASSERT_EQ(0, state_fetch_local_paths_to_icon_refresh(s, none, &paths, mp));
  EXPECT_EQ(0, paths->nelts);
}

// ---- items not in sync ----

TEST_F(StateViewsTest, ItemsNotInSyncByOffset) {
  sql("INSERT INTO labels VALUES (1, 'loc.txt'), (2, 'rem.txt'), (3, 'B'), (4, 'only.txt'), (5, 'r2.txt');"
      "INSERT INTO localpaths (id, pid, filetype, labelid, pathcrc) VALUES (1, 0, 1, 1, 2001), (2, 0, 1, 4, 2006);"
      "INSERT INTO remotepaths (id, pid, filetype, labelid, active, pathcrc) VALUES"
      " (100, 0, 2, 0, 1, 1), (101, 100, 2, 3, 1, 2), (102, 101, 1, 2, 1, 2001), (103, 100, 1, 5, 1, 2004);"
      "INSERT INTO pathstate VALUES (2001, 5, 6, 0), (2002, 0, 0, 0), (2003, 1, 1, 1), (2004, 0, 7, 0),"
      " (2005, 3, 0, 0), (2006, 2, 0, 0);");
  struct {
    int64_t pathcrc;
    const char *label, *fullpath;
  } rows[] = {
      {2001, "loc.txt", "B/rem.txt"},  // both trees: local name, remote path
      {2004, "r2.txt", "r2.txt"},
      {2005, "", ""},
      {2006, "only.txt", "only.txt"},
  };
  int64_t offset = 0;
  for (const auto &r : rows) {
    state_info_t info;
    ASSERT_EQ(0, state_fetch_pathstate_by_offset_no_proclock(s, offset, 1, &info, mp));
    EXPECT_EQ(r.pathcrc, info.pathcrc);
    EXPECT_STREQ(r.label, info.label);
    EXPECT_TRUE(SI_VALID(&info, fullpath));
    EXPECT_STREQ(r.fullpath, info.fullpath);
    ASSERT_EQ(0, state_fetch_pathstate_by_offset_no_proclock(s, offset, 0, &info, mp));
    EXPECT_FALSE(SI_VALID(&info, fullpath));
    offset++;
  }
  state_info_t info;
  log_rotate();
  EXPECT_EQ(1, state_fetch_pathstate_by_offset_no_proclock(s, offset, 1, &info, mp));
  EXPECT_TRUE(logged("select_pathstate_by_offset"));
}

// ---- change summaries ----

struct change_row_t {
  int64_t id, pid, blobid, mtime, active, eventdeviceid, histid, filetype, excluded;
};

TEST_F(StateViewsTest, ChangeSummariesPairRenamesAndMovesAndAdvanceThePositions) {
  const int64_t SELF = 9;
  struct {
    const char *name;
    std::vector<change_row_t> rows;
    int64_t lastsyncid;
    // per kind (added modified renamed moved deleted): count, last id, its device
    std::vector<int64_t> counts, lastids, lastdevs;
    int64_t histafter, syncafter;
  } cases[] = {
      {"move", {{10, 1, 5, 100, 0, 7, 11, 1, 0}, {11, 2, 5, 100, 1, 7, 12, 1, 0}}, 5,
       {0, 0, 0, 1, 0}, {0, 0, 0, 11, 0}, {0, 0, 0, 7, 0}, 12, 11},
      {"rename", {{10, 1, 5, 100, 0, 7, 11, 1, 0}, {11, 1, 5, 100, 1, 7, 12, 1, 0}}, 5,
       {0, 0, 1, 0, 0}, {0, 0, 11, 0, 0}, {0, 0, 7, 0, 0}, 12, 11},
      {"two devices", {{10, 1, 5, 100, 0, 7, 11, 1, 0}, {11, 2, 5, 100, 1, 8, 12, 1, 0}}, 5,
       {1, 0, 0, 0, 1}, {11, 0, 0, 0, 10}, {8, 0, 0, 0, 7}, 12, 11},
      {"own device", {{10, 1, 5, 100, 0, SELF, 11, 1, 0}, {11, 2, 5, 100, 1, SELF, 12, 1, 0},
                      {12, 2, 6, 100, 1, SELF, 13, 1, 0}}, 5,
       {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, 13, 12},
      {"added or modified", {{20, 1, 5, 100, 1, 7, 11, 1, 0}, {21, 1, 6, 100, 1, 7, 12, 1, 0}}, 20,
       {1, 1, 0, 0, 0}, {21, 20, 0, 0, 0}, {7, 7, 0, 0, 0}, 12, 21},
      {"not examined", {{30, 1, 5, 100, 1, 7, 40, 1, 1}, {31, 1, 0, 100, 1, 7, 41, 2, 0},
                        {22, 1, 6, 100, 1, 7, 12, 1, 0}}, 1000,
       {0, 1, 0, 0, 0}, {0, 22, 0, 0, 0}, {0, 7, 0, 0, 0}, 12, 1000},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    sql("DELETE FROM remotepaths");
    for (const auto &r : c.rows)
      sql("INSERT INTO remotepaths (id, pid, blobid, mtime, active, eventdeviceid, histid, filetype, excluded) "
          "VALUES (" + std::to_string(r.id) + "," + std::to_string(r.pid) + "," + std::to_string(r.blobid) + "," +
          std::to_string(r.mtime) + "," + std::to_string(r.active) + "," + std::to_string(r.eventdeviceid) + "," +
          std::to_string(r.histid) + "," + std::to_string(r.filetype) + "," + std::to_string(r.excluded) + ")");
    state_change_summary_t sum[5];
    memset(sum, 0x55, sizeof sum);
    int64_t lasthistid = 10, lastsyncid = c.lastsyncid;
    ASSERT_EQ(0, state_summarize_changes(s, &sum[0], &sum[1], &sum[2], &sum[3], &sum[4], SELF, &lasthistid,
                                         &lastsyncid, mp));
    for (int k = 0; k < 5; k++) {
      EXPECT_EQ(c.counts[k], sum[k].count) << k;
      EXPECT_EQ(c.lastids[k], sum[k].lastid) << k;
      EXPECT_EQ(c.lastdevs[k], sum[k].lastdeviceid) << k;
    }
    EXPECT_EQ(c.histafter, lasthistid);
    EXPECT_EQ(c.syncafter, lastsyncid);
  }

  // The start: the table's maxima, 0 and 0 for an empty table.
  int64_t h = -1, i = -1;
  ASSERT_EQ(0, state_summarize_changes_init(s, &h, &i, mp));
  EXPECT_EQ(41, h);
  EXPECT_EQ(31, i);
  sql("DELETE FROM remotepaths");
  ASSERT_EQ(0, state_summarize_changes_init(s, &h, &i, mp));
  EXPECT_EQ(0, h);
  EXPECT_EQ(0, i);
}

}  // namespace
