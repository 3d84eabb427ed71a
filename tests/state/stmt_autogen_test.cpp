// The generated statement layer against real SQLite on the template state.db.
#include "state_autogen.h"

#include <apr_tables.h>

#include <cctype>
#include <cstddef>
#include <cstring>
#include <set>
#include <string>

#include "base/log.h"
#include "statedb.h"
#include "testlog.h"

namespace {

// Tests run the generated functions on one connection `db`, with `cache` holding the prepared
// statements by statement id and `mp` as the pool for results. Much of the behaviour shows only in
// messages, so many tests search the text from log() or count a phrase in it. Single reads answer
// 0 for a row, 1 for no row and -1 when the statement cannot be prepared; the list reads answer 0
// even for no rows.
class StmtTest : public LogFileTest<StateDbTest> {
 protected:
  StmtTest() : LogFileTest("zelvo-stmttest") {}
  void SetUp() override {
    // The usage counters sit in a table that outlives a test object. Without this reset, calls
    // made by earlier tests in the same process would add to the exact counts checked below.
    state_autogen_query_usage_reset();
    LogFileTest::SetUp();
  }
  // The list reads append pointers to records, not records, so the element size must be that of a
  // pointer. Four is just the starting capacity, as an APR array grows when pushed to; its memory
  // goes with the pool.
  apr_array_header_t *array() { return apr_array_make(mp, 4, sizeof(state_info_t *)); }
  static state_info_t *at(apr_array_header_t *a, int k) { return APR_ARRAY_IDX(a, k, state_info_t *); }
};

// Preparing makes SQLite resolve each table, column and index name, so a statement that no longer
// fits the schema fails here without being run. The walk goes in id order, which matters because
// statements that read the TEMP objects can be prepared only after those objects exist.
TEST_F(StmtTest, EveryCatalogueStatementPreparesOnTheTemplate) {
  ASSERT_EQ(100, STATE_AUTOGEN_FIRST_QUERY);
  ASSERT_GE(STATE_AUTOGEN_LAST_QUERY, 258);
  // The fixed catalogue 100-258 is complete; the store's own statements
  // follow it with ids of their own.
  for (int qid = 100; qid <= 258; qid++) EXPECT_NE(nullptr, state_autogen_entry(qid)) << "no statement " << qid;
  std::set<std::string> names, texts;
  for (int k = 0; k < STATE_AUTOGEN_CATALOGUE_SIZE; k++) {
    const state_autogen_entry_t *e = &STATE_AUTOGEN_CATALOGUE[k];
    if (k) {
      // Strictly less rules out a repeated id as well as a wrong order.
      ASSERT_LT(STATE_AUTOGEN_CATALOGUE[k - 1].id, e->id);  // one entry per id, in id order
    }
    // Compares addresses: the lookup must hand back the catalogue's own entry, not a copy or a
    // neighbour with the same text.
    ASSERT_EQ(e, state_autogen_entry(e->id));
    // Rebuilds the constant's name from the statement's name: select_remotepath_by_id gives
    // STATE_SELECT_REMOTEPATH_BY_ID_QUERY. A renamed statement with a stale constant fails here.
    std::string constname = "STATE_";
    for (const char *c = e->name; *c; c++) constname += static_cast<char>(toupper(*c));
    EXPECT_EQ(constname + "_QUERY", e->constname);
    sqlite3_stmt *stmt = nullptr;
    EXPECT_EQ(0, state_stmt_init(&stmt, db, cache, e->id, e->sql, nullptr, 0)) << e->id << " " << e->name;
    // The cache is indexed directly by statement id, so two statements sharing an id would share a
    // slot and the later caller would run the wrong SQL.
    EXPECT_EQ(stmt, cache[e->id]);
    // The connection's own TEMP table and triggers are made, as the store
    // makes them before their readers run.
    if (stmt && strncmp(e->sql, "CREATE TEMP ", 12) == 0) {
      // Has to happen inside the loop, straight after the prepare: a later entry that names the
      // TEMP table would otherwise fail with a missing table. Creating an object returns no row,
      // so one step ends in SQLITE_DONE.
      EXPECT_EQ(SQLITE_DONE, sqlite3_step(stmt)) << e->id << " " << e->name;
    }
    // insert() reports false in `second` when the value was already there, so both sets catch
    // duplicates while they fill.
    EXPECT_TRUE(names.insert(e->name).second) << e->name;
    EXPECT_TRUE(texts.insert(e->sql).second) << e->id << " repeats the SQL of another statement";
  }
  EXPECT_EQ(STATE_AUTOGEN_LAST_QUERY, STATE_AUTOGEN_CATALOGUE[STATE_AUTOGEN_CATALOGUE_SIZE - 1].id);
  // The ids just outside both ends must give null rather than read beyond the table.
  EXPECT_EQ(nullptr, state_autogen_entry(99));
  EXPECT_EQ(nullptr, state_autogen_entry(STATE_AUTOGEN_LAST_QUERY + 1));
  EXPECT_EQ(126, STATE_SELECT_REMOTEPATH_BY_ID_QUERY);
  EXPECT_EQ(216, STATE_SELECT_INCONSISTENT_LDCCP_QUERY);
  EXPECT_EQ(std::string::npos, log().find("prepare query failed"));
}

TEST_F(StmtTest, TemplateCarriesVersionAndRootRows) {
  EXPECT_EQ("6", query("SELECT version FROM dbversion"));
  EXPECT_EQ("ok", query("PRAGMA integrity_check"));
  EXPECT_EQ("wal", query("PRAGMA journal_mode"));
  // The local root has parent -1, while the remote row 0 on the next line has parent 0 and so is
  // its own parent. Reads of the children of 0 in the remote tree therefore have to leave out row
  // 0 themselves.
  EXPECT_EQ("0|-1|2|0", query("SELECT id||'|'||pid||'|'||filetype||'|'||pathcrc FROM localpaths"));
  EXPECT_EQ("0|0|0|0", query("SELECT id||'|'||pid||'|'||labelid||'|'||pathcrc FROM remotepaths"));
  // query() also gives an empty string when no row matches, so this line alone does not prove that
  // a label exists; the count after it does.
  EXPECT_EQ("", query("SELECT label FROM labels WHERE labelid = 0"));
  EXPECT_EQ("1", query("SELECT COUNT(*) FROM labels"));
}

TEST_F(StmtTest, SingleReadWithoutRowLeavesRecordAlone) {
  state_select_blob_by_blobid_resp_t r;
  // Fills the record with a recognisable pattern. Eight bytes of 0x5a read as an int64 give
  // 0x5a5a5a5a5a5a5a5a, so any write to blobid by a read without a row would show.
  memset(&r, 0x5a, sizeof r);
  EXPECT_EQ(1, state_select_blob_by_blobid(db, cache, &r, 999));
  EXPECT_EQ(0x5a5a5a5a5a5a5a5aLL, r.blobid);
  apr_array_header_t *a = array();
  // For the list form an empty result is a success with zero elements, unlike the 1 of the single
  // read above.
  EXPECT_EQ(0, state_select_blob_by_blobid_multi(db, cache, a, mp, 999));
  EXPECT_EQ(0, a->nelts);
}

// A read of all rows that fails after some rows fails as a whole, so no
// caller takes a cut-short list for the complete one.
TEST_F(StmtTest, MultiReadFailingPartwayFails) {
  // The last argument is the pending value, which is what the list read below asks for, so all six
  // blobs belong to its result.
  for (int64_t b = 701; b <= 706; b++) ASSERT_EQ(0, state_insert_blob(db, cache, b, "ck", "dk", "dg", 0, 0, b, 10, 1));
  int steps = 0;
  // With an interval of 1 SQLite calls the handler as often as it can, and returning 0 lets the
  // statement go on. This undisturbed run measures how many calls the read makes, which sets the
  // range of the loop below.
  sqlite3_progress_handler(db, 1, [](void *p) { return ++*static_cast<int *>(p), 0; }, &steps);
  apr_array_header_t *a = array();
  ASSERT_EQ(0, state_select_blob_by_pending_multi(db, cache, a, mp, 1));
  ASSERT_EQ(6, a->nelts);
  // Interrupt the same read at every point: it either delivers every row or
  // fails, and some interruption falls after rows were read.
  bool failed_with_rows = false;
  for (int stop = 1; stop <= steps; stop++) {
    int left = stop;
    // Counts down and interrupts at zero. With stop = 3 the values are 2, 1, 0, so the third call
    // returns 1 and SQLite aborts the statement.
    sqlite3_progress_handler(db, 1, [](void *p) { return --*static_cast<int *>(p) <= 0 ? 1 : 0; }, &left);
    // A fresh array for every attempt, so that nelts counts the rows of this attempt alone.
    a = array();
    int rv = state_select_blob_by_pending_multi(db, cache, a, mp, 1);
    if (rv == 0) {
      EXPECT_EQ(6, a->nelts) << "stopped at " << stop;
    }
    // Rows read before the failure may remain in the array, so a caller must go by the return
    // value and never by nelts.
    failed_with_rows |= rv == 1 && a->nelts > 0;
  }
  // Without this the loop could pass with every interruption falling before the first row, and the
  // case the test is about would go unproved.
  EXPECT_TRUE(failed_with_rows);
  // The handler still points at `left` of the last loop pass, which no longer exists, so it has to
  // come off before any further SQL runs on this connection.
  sqlite3_progress_handler(db, 0, nullptr, nullptr);
}

TEST_F(StmtTest, NullsReadAsZeroAndNullWithTheirFlags) {
  exec("DELETE FROM remotepaths");
  state_select_remotepath_notif_start_resp_t start;
  // Even with the table empty this read succeeds with one row, and its missing values arrive as 0.
  // The caller cannot tell an empty table from ids of 0 by the return value.
  ASSERT_EQ(0, state_select_remotepath_notif_start(db, cache, &start));
  EXPECT_EQ(0, start.id);
  EXPECT_EQ(0, start.histid);

  exec("INSERT INTO blobs (blobid, cachekey, datakey, digest) VALUES (7, 'c7', NULL, 'd7')");
  state_select_blob_by_blobid_resp_t r;
  ASSERT_EQ(0, state_select_blob_by_blobid(db, cache, &r, 7));
  state_info_t i;
  ASSERT_EQ(0, state_copy_blob_by_blobid(&i, &r, 1, mp));
  // The flag says that the column was read, not that it held a value. A set flag with a null
  // pointer is a NULL column, so text fields need a null check even when SI_VALID is true.
  EXPECT_TRUE(SI_VALID(&i, datakey));
  EXPECT_EQ(nullptr, i.datakey);
  EXPECT_STREQ("c7", i.cachekey);
  EXPECT_NE(r.cachekey, i.cachekey);  // deep: a copy in the pool
  // Shallow text belongs to SQLite and goes stale with the next step or reset of the statement, so
  // a record that is kept needs the deep form.
  ASSERT_EQ(0, state_copy_blob_by_blobid(&i, &r, 0, mp));
  EXPECT_EQ(r.cachekey, i.cachekey);  // shallow: SQLite's text
  uint64_t want = SI_MASK(blobid) | SI_MASK(cachekey) | SI_MASK(datakey) | SI_MASK(digest) | SI_MASK(shortdigest) |
                  SI_MASK(shareid) | SI_MASK(shareseq) | SI_MASK(pending) | SI_MASK(blobsize);
  // Compares the whole mask, so a flag too many fails just as a missing one does. All nine columns
  // count as set although the insert named four.
  EXPECT_EQ(want, i.setflags);
}

TEST_F(StmtTest, CopySetsOnlyTheFlagsOfItsColumns) {
  state_select_num_todo_resp_t n;
  ASSERT_EQ(0, state_select_num_todo(db, cache, &n));
  state_info_t i;
  // Starts with every bit set, so that anything the copy fails to clear stays visible. The row's
  // one value, numfiles, has no field in the record, and the result must be an empty record with
  // no flags.
  memset(&i, 0xff, sizeof i);
  ASSERT_EQ(0, state_copy_num_todo(&i, &n, 1, mp));
  EXPECT_EQ(0u, i.setflags);
  EXPECT_EQ(0, i.id);

  state_select_julian_timestamp_resp_t t;
  ASSERT_EQ(0, state_select_julian_timestamp(db, cache, &t));
  ASSERT_EQ(0, state_copy_julian_timestamp(&i, &t, 0, mp));
  // `i` is used again without clearing. Just the timestamp flag remains, so a copy starts the
  // record afresh instead of adding to what it held.
  EXPECT_EQ(SI_MASK(timestamp), i.setflags);
  // Julian day 2440587.5 is the Unix epoch; the clock is SQLite's "now".
  double days = static_cast<double>(t.timestamp) / 1e8 - 2440587.5;
  // The timestamp is a Julian day times 1e8, so dividing and subtracting the epoch gives days
  // since 1970. apr_time_now() counts microseconds, and 86400e6 of them make a day. The tolerance
  // is one hour.
  EXPECT_NEAR(static_cast<double>(apr_time_now()) / 86400e6, days, 1.0 / 24);
  (void)SI_GET(&i, candelete);
  // Reading a field whose flag is clear does not fail; it leaves a warning in the log, once per
  // read.
  EXPECT_EQ(1, count(log(), "using unset field candelete"));
}

// The field table is the record: every field once, in declaration order,
// with its flag bit, kind and place, and the keys and passwords secret.
TEST_F(StmtTest, FieldTableDescribesTheRecord) {
  ASSERT_EQ(40, STATE_INFO_FIELD_COUNT);
  // The first field starts at offset 8, directly behind the 64-bit flags word.
  EXPECT_EQ(sizeof(uint64_t), STATE_INFO_FIELDS[0].offset);  // after setflags
  const state_info_field_t &last = STATE_INFO_FIELDS[STATE_INFO_FIELD_COUNT - 1];
  // The last field is an int64 that ends exactly where the record ends, so a field added behind it
  // without a table row is noticed.
  EXPECT_EQ(sizeof(state_info_t), last.offset + sizeof(int64_t));
  uint64_t bits = 0;
  std::set<std::string> secret;
  for (int k = 0; k < STATE_INFO_FIELD_COUNT; k++) {
    const state_info_field_t &f = STATE_INFO_FIELDS[k];
    if (k) {
      // Rising offsets prove declaration order and also that no field is listed twice.
      EXPECT_LT(STATE_INFO_FIELDS[k - 1].offset, f.offset) << f.name;
    }
    // The constant must be 64 bits wide: forty distinct bits cannot fit in 32, so shifting a plain
    // int would be undefined for the higher ones.
    EXPECT_EQ(0u, bits & (UINT64_C(1) << f.bit)) << f.name << " repeats a bit";
    bits |= UINT64_C(1) << f.bit;
    EXPECT_EQ(&f, state_info_field(f.name));
    if (f.secret) secret.insert(f.name);
    // Secret marks text only, as the text values are the ones replaced by '(not logged)' when a
    // binding is traced.
    EXPECT_TRUE(!f.secret || f.kind == STATE_INFO_TEXT) << f.name;
  }
  EXPECT_EQ(0u, bits & (UINT64_C(1) << 3));  // bit 3 belongs to no field
  // Equality of the whole set means that marking another field secret, or dropping a mark, has to
  // be done here too.
  EXPECT_EQ((std::set<std::string>{"cachekey", "datakey", "sharekey", "password"}), secret);
  // The loop above shows that offsets rise and bits differ, not that they are right. These samples
  // are compared with the compiler's own offsetof and with the SI_BIT constants.
  struct {
    const char *name;
    int bit;
    state_info_kind_t kind;
    size_t offset;
  } rows[] = {
      {"id", SI_BIT_id, STATE_INFO_INT64, offsetof(state_info_t, id)},
      {"filetype", SI_BIT_filetype, STATE_INFO_INT32, offsetof(state_info_t, filetype)},
      {"candelete", SI_BIT_candelete, STATE_INFO_INT32, offsetof(state_info_t, candelete)},
      {"label", SI_BIT_label, STATE_INFO_TEXT, offsetof(state_info_t, label)},
      {"linkfeatures", SI_BIT_linkfeatures, STATE_INFO_INT64, offsetof(state_info_t, linkfeatures)},
  };
  for (const auto &r : rows) {
    const state_info_field_t *f = state_info_field(r.name);
    ASSERT_NE(nullptr, f) << r.name;
    EXPECT_EQ(r.bit, f->bit) << r.name;
    EXPECT_EQ(r.kind, f->kind) << r.name;
    EXPECT_EQ(r.offset, f->offset) << r.name;
  }
  EXPECT_EQ(nullptr, state_info_field("maxshareseq"));  // a row record's column only
}

TEST_F(StmtTest, PrepareFailureIsLoggedAndTriedAgain) {
  // The statement names its index, so SQLite refuses to prepare it once the index is gone instead
  // of falling back to a table scan.
  exec("DROP INDEX blobs_pending_idx");
  apr_array_header_t *a = array();
  EXPECT_EQ(1, state_select_blob_by_pending_multi(db, cache, a, mp, 1));
  // A failed prepare must leave the slot null. The next call then prepares again, which is what
  // lets the read succeed at the end of this test without reopening the database.
  EXPECT_EQ(nullptr, cache[STATE_SELECT_BLOB_BY_PENDING_QUERY]);
  std::string text = log();
  EXPECT_NE(std::string::npos, text.find("prepare query failed 'no such index: blobs_pending_idx' (1) 'SELECT * FROM blobs"));
  EXPECT_NE(std::string::npos,
            text.find("state_select_blob_by_pending_init(&stmt, db, stmtcache, pending) failed (0x1)"));
  EXPECT_EQ(0, QUERY_USAGE[STATE_SELECT_BLOB_BY_PENDING_QUERY].calls);  // all-rows: counted after a good init

  state_select_blob_by_pending_resp_t r;
  // -1 sets a failed prepare apart from 1, no such row. A caller that tests only for nonzero
  // treats a broken statement as a missing record.
  EXPECT_EQ(-1, state_select_blob_by_pending(db, cache, &r, 1));
  EXPECT_EQ(1, QUERY_USAGE[STATE_SELECT_BLOB_BY_PENDING_QUERY].calls);  // single read: counted before

  exec("CREATE INDEX blobs_pending_idx ON blobs (pending)");
  EXPECT_EQ(0, state_select_blob_by_pending_multi(db, cache, a, mp, 1));
  EXPECT_NE(nullptr, cache[STATE_SELECT_BLOB_BY_PENDING_QUERY]);
}

TEST_F(StmtTest, ExecuteThatYieldsARowFails) {
  sqlite3_stmt *stmt = nullptr;
  // Any free slot below the catalogue serves for a statement of the test's own; 99 has no
  // catalogue entry.
  ASSERT_EQ(0, state_stmt_init(&stmt, db, cache, 99, "SELECT 1", nullptr, 0));
  // An execute accepts SQLITE_DONE alone. SQLITE_ROW, 100, is no error to SQLite, but here it
  // means that a reading statement was run as a write.
  EXPECT_EQ(1, state_stmt_exec_step(stmt, "SELECT 1"));
  EXPECT_NE(std::string::npos, log().find("sqlite3_step error 'another row available' (100) for 'SELECT 1'"));
}

TEST_F(StmtTest, ControlStatementsFailInTheWrongState) {
  EXPECT_EQ(0, state_begin_transaction(db, cache));
  // SQLite does not nest BEGIN, and VACUUM cannot run inside a transaction. With the rollback
  // after the end below, that makes the three logged errors counted at the bottom.
  EXPECT_EQ(1, state_begin_transaction(db, cache));
  EXPECT_EQ(1, state_vacuum(db, cache));
  EXPECT_EQ(0, state_end_transaction(db, cache));
  EXPECT_EQ(1, state_rollback_transaction(db, cache));
  EXPECT_EQ(0, state_increase_cache_size(db, cache));
  EXPECT_EQ("8000", query("PRAGMA cache_size"));
  EXPECT_EQ("1", query("PRAGMA foreign_keys"));
  // Matters for INSERT OR REPLACE: SQLite runs the delete triggers of a replaced row only while
  // this setting is on.
  EXPECT_EQ("1", query("PRAGMA recursive_triggers"));
  EXPECT_EQ(3, count(log(), "sqlite3_step error"));
}

TEST_F(StmtTest, WriteEachRunsEveryRecordAndCountsFailures) {
  // A null list is fine as long as the count is 0.
  EXPECT_EQ(0, state_insert_share_multi(db, cache, nullptr, 0));
  // Makes exactly one record fail. The loop gives shareids 12, 13 and 14, so the trigger aborts
  // the middle one.
  exec("CREATE TRIGGER refuse BEFORE INSERT ON shares WHEN NEW.shareid = 13 BEGIN SELECT RAISE(ABORT, 'refused'); END");
  state_info_t recs[3];
  state_info_t *ptrs[3] = {&recs[0], &recs[1], &recs[2]};
  for (int k = 0; k < 3; k++) {
    memset(&recs[k], 0, sizeof recs[k]);
    SI_SET(&recs[k], id, 10 + k);
    SI_SET(&recs[k], shareid, 12 + k);
    if (k != 2) SI_SET(&recs[k], sharetype, 1);
  }
  // The second record fails; the third still runs, with its unset sharetype as 0.
  EXPECT_EQ(1, state_insert_share_multi(db, cache, ptrs, 3));
  // Records 10 and 12 are stored and 11 is not, so a failure neither stops the list nor undoes the
  // insert before it.
  EXPECT_EQ("10:1,12:0", query("SELECT group_concat(id||':'||sharetype) FROM (SELECT * FROM shares ORDER BY id)"));
  std::string text = log();
  // One warning overall and one for sharetype together mean that no other parameter was reported.
  EXPECT_EQ(1, count(text, "using unset field"));
  EXPECT_EQ(1, count(text, "using unset field sharetype"));
  EXPECT_EQ(1, count(text, "sqlite3_step error 'constraint failed' (19)"));
}

TEST_F(StmtTest, UnsetParameterFieldsWarnPerRecordInParameterOrder) {
  state_info_t recs[2];
  state_info_t *ptrs[2] = {&recs[0], &recs[1]};
  // Zero bytes clear setflags, so every parameter taken from these records counts as unset.
  memset(recs, 0, sizeof recs);
  // 106 takes digest, shortdigest, pending, blobid: nothing set, four warnings each.
  EXPECT_EQ(0, state_update_blob_digest_and_pending_by_blobid_multi(db, cache, ptrs, 2));
  std::string text = log();
  EXPECT_EQ(8, count(text, "using unset field"));
  // Does not count shortdigest, because the name follows "field " directly in the searched phrase.
  EXPECT_EQ(2, count(text, "using unset field digest"));
  // find() returns the first match, so the four positions come from the first record and show the
  // order in which its parameters were taken.
  size_t d = text.find("using unset field digest"), s = text.find("using unset field shortdigest"),
         p = text.find("using unset field pending"), b = text.find("using unset field blobid");
  EXPECT_LT(d, s);
  EXPECT_LT(s, p);
  EXPECT_LT(p, b);
}

TEST_F(StmtTest, UsageCountsCountedUsesOnly) {
  state_select_remotepath_by_id_resp_t r;
  EXPECT_EQ(1, state_select_remotepath_by_id(db, cache, &r, 5));
  // Reads that find nothing are counted as well; both ids are absent from the fresh database.
  EXPECT_EQ(1, state_select_remotepath_by_id(db, cache, &r, 6));
  sqlite3_stmt *stmt = nullptr;
  int found = 0;
  ASSERT_EQ(0, state_select_remotepath_by_id_init(&stmt, db, cache, 5));
  // Driving init and step by hand bypasses the counter, which is why the total below is 2 and not
  // 3.
  ASSERT_EQ(0, state_select_remotepath_by_id_step(&r, &found, stmt));
  state_query_usage_t *u = &state_autogen_query_usage_fetch()[STATE_SELECT_REMOTEPATH_BY_ID_QUERY];
  EXPECT_STREQ("STATE_SELECT_REMOTEPATH_BY_ID_QUERY", u->name);
  EXPECT_STREQ("SELECT * FROM view_remotepath_details WHERE id = :id__int64 AND id != 0 AND pending = 0", u->sql);
  EXPECT_EQ(2, u->calls);
  EXPECT_GE(u->usec, 0);
  state_autogen_query_usage_reset();
  // The reset clears the entry in place, so the pointer fetched earlier stays usable and now shows
  // an empty entry.
  EXPECT_EQ(nullptr, u->name);
  EXPECT_EQ(0, u->calls);
}

TEST_F(StmtTest, TraceLinesAtSqlVerbosityKeepSecretsOut) {
  VERBOSE = VERBOSE_SQL;
  ASSERT_EQ(0, state_insert_blob(db, cache, 42, "cachekey42", "SECRET-DATAKEY", "digest42", 1, 2, 3, 4, 0));
  state_select_blob_by_blobid_resp_t r;
  ASSERT_EQ(0, state_select_blob_by_blobid(db, cache, &r, 42));
  // VERBOSE is global, so it goes back to 0 before the checks and does not carry over to the next
  // test.
  VERBOSE = 0;
  std::string text = log();
  // 101 is SQLITE_DONE from the insert and 100 is SQLITE_ROW from the read. The datakey line shows
  // the parameter's name with its value replaced.
  for (const char *line : {"in state_insert_blob\n", "in state_insert_blob_init\n", "binding :blobid__int64 to 42\n",
                           "binding :digest__text to `digest42`\n", "binding :datakey__text to '(not logged)'\n",
                           "  returned 101\n", "in state_select_blob_by_blobid\n",
                           "in state_select_blob_by_blobid_step\n", "  returned 100\n"})
    EXPECT_NE(std::string::npos, text.find(line)) << line;
  // Searches the entire log, so the key may not appear by any route, not just in the binding line.
  EXPECT_EQ(std::string::npos, text.find("SECRET-DATAKEY"));
  EXPECT_NE(std::string::npos, text.find("state_autogen.cpp("));
}

TEST_F(StmtTest, ParameterUsedTwiceIsBoundOnce) {
  label(1, "a");
  label(2, "b");
  label(3, "c");
  remote(10, 0, 2, 1, 0, 1);
  remote(11, 10, 2, 2, 0, 1);
  remote(12, 11, 2, 3, 0, 1);
  remote(13, 12, 2, 3, 0, 1);  // three levels down: not a grandkid
  apr_array_header_t *a = array();
  // The tree is a chain 10, 11, 12, 13. Asking for 10 gives two levels, 11 and 12, so the
  // parameter serves both for the parent and for the parent's parent; SQLite gives a repeated name
  // one index and one bound value.
  ASSERT_EQ(0, state_select_remotepath_grandkids_by_pid_multi(db, cache, a, mp, 10));
  ASSERT_EQ(2, a->nelts);
  // Adds the ids because the order of the two rows is not promised: 11 + 12 whichever comes first.
  EXPECT_EQ(11 + 12, at(a, 0)->id + at(a, 1)->id);
}

// ---- the remote path reads on a small tree ----

class RemoteTreeTest : public StmtTest {
 protected:
  // Below root 10 lie folder 20 with files 30 and 31, and the deleted folder 21. File 30 is
  // complete and 31 has a pending blob, and the tests use that pair as the visible and the hidden
  // case. The base set-up must come first because the helpers write through its connection.
  void SetUp() override {
    StmtTest::SetUp();
    // A provisioned account: sync root 10 and web root 11 in share 500, as
    // device set-up stores them, then folders and files below the sync root.
    label(0, "");
    label(111, "web");
    remote(10, 0, 2, 0, 0, 1, SI_SYNCTYPE_ROOTSYNC);
    remote(11, 0, 2, 111, 0, 1, SI_SYNCTYPE_WEBSYNC);
    ASSERT_EQ(0, state_insert_share(db, cache, 10, 500, 1));
    ASSERT_EQ(0, state_insert_share(db, cache, 11, 500, 1));
    exec("INSERT INTO sharekeys (shareid, shareseq, sharekey) VALUES (500, 1, 'key500')");
    label(1, "docs");
    label(2, "old");
    label(3, "a.txt");
    label(4, "b.txt");
    remote(20, 10, 2, 1, 0, 1);                        // folder
    remote(21, 10, 2, 2, 0, -1);                       // deleted folder
    blob(100, 500, 1, 0, "d100", 0x111);
    blob(101, 500, 1, 1, "d101", 0x222);               // pending
    remote(30, 20, 1, 3, 100, 1, 0, 0x999);            // table shortdigest differs from the blob's
    remote(31, 20, 1, 4, 101, 1);
  }
};

TEST_F(RemoteTreeTest, ProvisionedRootsAndFoldersAreVisible) {
  state_select_remotepath_by_pid_and_labelid_resp_t top;
  ASSERT_EQ(0, state_select_remotepath_by_pid_and_labelid(db, cache, &top, 0, 0));
  // Row 0 and root 10 both have parent 0 and label 0. The read must return the root, so it has to
  // pass over row 0.
  EXPECT_EQ(10, top.id);
  state_select_remotepath_by_id_resp_t r;
  ASSERT_EQ(0, state_select_remotepath_by_id(db, cache, &r, 11));
  EXPECT_STREQ("web", r.label);
  EXPECT_EQ(2, r.filetype);
  ASSERT_EQ(0, state_select_remotepath_by_id(db, cache, &r, 20));
  EXPECT_STREQ("docs", r.label);
  // An item without a share key reads as an empty string, not as null.
  EXPECT_STREQ("", r.sharekey);
  EXPECT_EQ(1, state_select_remotepath_by_id(db, cache, &r, 0));  // row 0 is never read by id
}

TEST_F(RemoteTreeTest, PendingBlobHidesTheEntry) {
  state_select_remotepath_by_id_resp_t r;
  EXPECT_EQ(0, state_select_remotepath_by_id(db, cache, &r, 30));
  EXPECT_EQ(1, state_select_remotepath_by_id(db, cache, &r, 31));
  apr_array_header_t *a = array();
  ASSERT_EQ(0, state_select_remotepath_by_pid_multi(db, cache, a, mp, 20));
  ASSERT_EQ(1, a->nelts);
  EXPECT_EQ(30, at(a, 0)->id);
  // The table read and the joined read do not look at pending.
  exec("UPDATE remotepaths SET pathcrc = 77 WHERE id = 31");
  state_select_remotepath_simple_by_pathcrc_resp_t s;
  EXPECT_EQ(0, state_select_remotepath_simple_by_pathcrc(db, cache, &s, 77));
  state_select_remotepath_by_pathcrc_resp_t p;
  EXPECT_EQ(1, state_select_remotepath_by_pathcrc(db, cache, &p, 77));
}

TEST_F(RemoteTreeTest, DeletedFolderReportsFileType99) {
  apr_array_header_t *a = array();
  ASSERT_EQ(0, state_select_remotepath_by_pid_multi(db, cache, a, mp, 10));
  ASSERT_EQ(2, a->nelts);
  // The listing has no fixed order, so the deleted folder is looked up by id.
  state_info_t *old = at(a, 0)->id == 21 ? at(a, 0) : at(a, 1);
  EXPECT_EQ(SI_FILETYPE_NOTPRESENT, old->filetype);
  // The reported type 99 hides the stored one, so origfiletype is the field that still tells a
  // deleted folder from a deleted file.
  EXPECT_EQ(2, old->origfiletype);
  EXPECT_STREQ("old", old->label);
  EXPECT_STREQ("", old->sharekey);
  EXPECT_FALSE(SI_VALID(old, queueid));
  EXPECT_FALSE(SI_VALID(old, candelete));
  // A view row copies 30 fields: all the row record's but maxshareseq.
  EXPECT_EQ(30, __builtin_popcountll(old->setflags));
}

TEST_F(RemoteTreeTest, ViewRowsCarryTheLaterColumns) {
  state_select_remotepath_by_id_resp_t r;
  ASSERT_EQ(0, state_select_remotepath_by_id(db, cache, &r, 30));
  EXPECT_EQ(0x111, r.shortdigest);  // the blob's
  EXPECT_EQ(500, r.shareid);
  EXPECT_STREQ("key500", r.sharekey);
  // The whole-tree read keeps the table's own short digest.
  sqlite3_stmt *stmt = nullptr;
  state_select_remotepath_all_resp_t all;
  int found = 0, seen = 0;
  ASSERT_EQ(0, state_select_remotepath_all_init(&stmt, db, cache));
  // A step answers 0 both for a row and for the end, and `found` tells them apart. A failing step
  // also ends the loop, so `seen` is checked afterwards.
  while (state_select_remotepath_all_step(&all, &found, stmt) == 0 && found)
    if (all.id == 30) {
      seen = 1;
      EXPECT_EQ(0x999, all.shortdigest);
    }
  EXPECT_EQ(1, seen);
}

TEST_F(RemoteTreeTest, ShareRootReportsItsShareId) {
  label(5, "shared");
  label(6, "shared2");
  remote(40, 10, 2, 5, 0, 1, SI_SYNCTYPE_SHAREROOT | SI_SYNCTYPE_SHARED);
  remote(41, 10, 2, 6, 0, 1, SI_SYNCTYPE_SHAREROOT | SI_SYNCTYPE_SHARED);
  ASSERT_EQ(0, state_insert_share(db, cache, 40, 600, 1));
  // Item 40 has two shares, and the one marked SI_SHARETYPE_ROOT supplies its shareid: 700, not
  // 600. Item 41 has no such mark and reports 0.
  ASSERT_EQ(0, state_insert_share(db, cache, 40, 700, SI_SHARETYPE_ROOT | 1));
  ASSERT_EQ(0, state_insert_share(db, cache, 41, 800, 1));
  state_select_remotepath_by_id_resp_t r;
  ASSERT_EQ(0, state_select_remotepath_by_id(db, cache, &r, 40));
  EXPECT_EQ(700, r.shareid);
  ASSERT_EQ(0, state_select_remotepath_by_id(db, cache, &r, 41));
  EXPECT_EQ(0, r.shareid);
  apr_array_header_t *a = array();
  ASSERT_EQ(0, state_select_share_by_id_multi(db, cache, a, mp, 40));
  EXPECT_EQ(2, a->nelts);
}

TEST_F(RemoteTreeTest, StoringAgainResetsDerivedColumns) {
  exec("UPDATE remotepaths SET pathcrc = 5, excluded = 1, pausedcount = 3, pauseduntil = 9 WHERE id = 30");
  // Storing an existing id replaces the row, so values worked out afterwards fall back to their
  // defaults. The path key becomes NULL and has to be computed again before the entry can be found
  // by path.
  remote(30, 20, 1, 3, 100, 1);
  EXPECT_EQ("NULL|0|0|0", query("SELECT IFNULL(pathcrc, 'NULL')||'|'||excluded||'|'||pausedcount||'|'||pauseduntil "
                                "FROM remotepaths WHERE id = 30"));
}

TEST_F(RemoteTreeTest, DeletesKeepWhatTheyShould) {
  remote(50, 20, 1, 3, 555, 1);  // a file without blob row
  remote(51, 20, 2, 3, 555, 1);  // a folder without blob row
  ASSERT_EQ(0, state_delete_remotepath_files_wo_blobs(db, cache));
  // The folder stays because folders have no blob in the normal case.
  EXPECT_EQ("51", query("SELECT group_concat(id) FROM remotepaths WHERE blobid = 555"));

  exec("UPDATE remotepaths SET active = -1, dirty = 1 WHERE id = 30");
  exec("UPDATE remotepaths SET active = 0 WHERE id = 31");
  ASSERT_EQ(0, state_delete_remotepath_inactive(db, cache));  // 21 goes; 30 is dirty, 31 is 0
  EXPECT_EQ("", query("SELECT id FROM remotepaths WHERE id = 21"));
  EXPECT_EQ("2", query("SELECT COUNT(*) FROM remotepaths WHERE id IN (30, 31)"));

  ASSERT_EQ(0, state_delete_remotepath_all(db, cache));
  // Clearing the tree spares row 0 and the two roots stored at set-up.
  EXPECT_EQ("0,10,11", query("SELECT group_concat(id) FROM (SELECT id FROM remotepaths ORDER BY id)"));
}

TEST_F(RemoteTreeTest, ChangesAfterAHistoryIdPutTheDeletedRowFirst) {
  remote(60, 20, 1, 3, 100, 1, 0, 0, 0, 9, 1000);
  remote(61, 20, 1, 4, 100, -1, 0, 0, 0, 8, 1000);
  remote(62, 20, 1, 4, 100, 1, 0, 0, 0, 2, 1000);  // not after the history id
  sqlite3_stmt *stmt = nullptr;
  state_select_remotepath_for_notif_gt_histid_resp_t n;
  int found = 0;
  ASSERT_EQ(0, state_select_remotepath_for_notif_gt_histid_init(&stmt, db, cache, 5));
  ASSERT_EQ(0, state_select_remotepath_for_notif_gt_histid_step(&n, &found, stmt));
  ASSERT_EQ(1, found);
  // The deleted row 61 comes before the live row 60, and its type reads as 99.
  EXPECT_EQ(61, n.id);
  EXPECT_EQ(99, n.filetype);
  EXPECT_EQ(1, n.origfiletype);
  ASSERT_EQ(0, state_select_remotepath_for_notif_gt_histid_step(&n, &found, stmt));
  EXPECT_EQ(60, n.id);
  ASSERT_EQ(0, state_select_remotepath_for_notif_gt_histid_step(&n, &found, stmt));
  // The end of the rows is a successful step with found = 0.
  EXPECT_EQ(0, found);
}

TEST_F(RemoteTreeTest, MaxShareSeqFollowsTheKeys) {
  exec("INSERT INTO sharekeys (shareid, shareseq, sharekey) VALUES (500, 2, 'key500b')");
  // The maximum is stored in every key row of the share, so the older row changes too when a newer
  // key arrives.
  EXPECT_EQ("2,2", query("SELECT group_concat(maxshareseq) FROM sharekeys WHERE shareid = 500"));
  exec("DELETE FROM sharekeys WHERE shareid = 500 AND shareseq = 2");
  EXPECT_EQ("1", query("SELECT group_concat(maxshareseq) FROM sharekeys WHERE shareid = 500"));
  exec("INSERT OR REPLACE INTO sharekeys (shareid, shareseq, sharekey) VALUES (500, 3, 'k3')");
  exec("INSERT OR REPLACE INTO sharekeys (shareid, shareseq, sharekey) VALUES (500, 3, 'k3b')");
  EXPECT_EQ("3,3", query("SELECT group_concat(maxshareseq) FROM sharekeys WHERE shareid = 500"));
  EXPECT_EQ("0", query("SELECT maxshareseq FROM sharekeys WHERE shareid = 0"));
}

TEST_F(RemoteTreeTest, PathStateReadSkipsEmptyRowsAndNamesThePath) {
  state_select_pathstate_by_offset_resp_t p;
  EXPECT_EQ(1, state_select_pathstate_by_offset(db, cache, &p, 0));
  exec("INSERT INTO pathstate VALUES (1, 0, 0, 0), (77, 5, 0, 0), (78, 0, 6, 0)");
  exec("UPDATE remotepaths SET pathcrc = 77 WHERE id = 30");
  // The row holding only zeros is passed over, so offset 0 is key 77 and offset 1 is key 78. No
  // path has key 78, and its label is an empty string.
  ASSERT_EQ(0, state_select_pathstate_by_offset(db, cache, &p, 0));
  EXPECT_EQ(77, p.pathcrc);
  EXPECT_STREQ("a.txt", p.label);
  ASSERT_EQ(0, state_select_pathstate_by_offset(db, cache, &p, 1));
  EXPECT_STREQ("", p.label);
  state_select_num_todo_resp_t n;
  ASSERT_EQ(0, state_select_num_todo(db, cache, &n));
  EXPECT_EQ(3, n.numfiles);
}

}  // namespace
