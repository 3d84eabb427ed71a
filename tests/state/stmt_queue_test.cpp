// The transfer queues, their batch reads, the forecasts and consistency
// checks, the remote counts, the image listing, the overlay sums and the
// link records, on small fixtures in a fresh template state.db.
#include <apr_tables.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "testlog.h"
#include "state_autogen.h"
#include "statedb.h"

namespace {

// A local row: id, pid, filetype, labelid, size, shortdigest, dirty, pathcrc,
// pausedcount. Its file identity is device 1, inode id, mtime 1000.
struct Local {
  int64_t id, pid, filetype, labelid, size, shortdigest, dirty, pathcrc, pausedcount;
};
// A remote row: id, pid, filetype, labelid, blobid, size, active,
// shortdigest, dirty, excluded, pathcrc, synctype, pausedcount, blobtype.
struct Remote {
  int64_t id, pid, filetype, labelid, blobid, size, active, shortdigest, dirty, excluded, pathcrc, synctype,
      pausedcount, blobtype;
};

std::string n(int64_t v) { return std::to_string(v); }

class QueueDbTest : public StateDbTest {
 protected:
  void locals(std::initializer_list<Local> rows) {
    for (const Local &l : rows) {
      exec("INSERT OR IGNORE INTO labels (labelid, label) VALUES (" + n(l.labelid) + ", 'f" + n(l.labelid) + "')");
      exec("INSERT INTO localpaths (id, pid, filetype, labelid, size, shortdigest, dirty, pathcrc, pausedcount, "
           "device, inode, mtime) VALUES (" +
           n(l.id) + "," + n(l.pid) + "," + n(l.filetype) + "," + n(l.labelid) + "," + n(l.size) + "," +
           n(l.shortdigest) + "," + n(l.dirty) + "," + n(l.pathcrc) + "," + n(l.pausedcount) + ", 1, " + n(l.id) +
           ", 1000)");
    }
  }
  void remotes(std::initializer_list<Remote> rows) {
    for (const Remote &r : rows) {
      exec("INSERT OR IGNORE INTO labels (labelid, label) VALUES (" + n(r.labelid) + ", 'f" + n(r.labelid) + "')");
      exec("INSERT INTO remotepaths (id, pid, filetype, labelid, blobid, size, active, shortdigest, dirty, excluded, "
           "pathcrc, synctype, pausedcount, blobtype) VALUES (" +
           n(r.id) + "," + n(r.pid) + "," + n(r.filetype) + "," + n(r.labelid) + "," + n(r.blobid) + "," +
           n(r.size) + "," + n(r.active) + "," + n(r.shortdigest) + "," + n(r.dirty) + "," + n(r.excluded) + "," +
           n(r.pathcrc) + "," + n(r.synctype) + "," + n(r.pausedcount) + "," + n(r.blobtype) + ")");
    }
  }
  // The ids of a column list, ascending, comma-separated.
  std::string ids(const std::string &sql) {
    return query("SELECT IFNULL(group_concat(id), '') FROM (" + sql + " ORDER BY id)");
  }
  apr_array_header_t *array() { return apr_array_make(mp, 16, sizeof(state_info_t *)); }
  static state_info_t *at(apr_array_header_t *a, int k) { return APR_ARRAY_IDX(a, k, state_info_t *); }
  static std::string ids_of(apr_array_header_t *a) {
    std::vector<int64_t> v;
    for (int k = 0; k < a->nelts; k++) v.push_back(at(a, k)->id);
    std::sort(v.begin(), v.end());
    std::string out;
    for (int64_t id : v) out += (out.empty() ? "" : ",") + n(id);
    return out;
  }
};

// ---- the two queues ------------------------------------------------------------

// The statements an operation of the state store picks by queue type.
struct Twin {
  const char *table;
  int (*insert)(sqlite3 *, sqlite3_stmt **, int64_t, int64_t, int64_t);
  int (*remove_multi)(sqlite3 *, sqlite3_stmt **, state_info_t *const *, int);
  int (*status_multi)(sqlite3 *, sqlite3_stmt **, state_info_t *const *, int);
  int (*purge)(sqlite3 *, sqlite3_stmt **);
  int (*surplus)(sqlite3 *, sqlite3_stmt **);
  int (*count)(sqlite3 *, sqlite3_stmt **, int64_t shortdigest, int64_t *numfiles);
  int (*summary)(sqlite3 *, sqlite3_stmt **, int64_t *numfiles, int64_t *numbytes);
};

const Twin DOWN = {
    "downqueue",
    state_insert_downqueue,
    state_delete_downqueue_by_queueid_multi,
    state_update_downqueue_queuestatus_by_queueid_multi,
    state_delete_downqueue_all,
    state_delete_downqueue_surplus,
    [](sqlite3 *db, sqlite3_stmt **c, int64_t sd, int64_t *num) {
      state_select_downqueue_num_by_shortdigest_resp_t r{};
      int rv = state_select_downqueue_num_by_shortdigest(db, c, &r, sd);
      *num = r.numfiles;
      return rv;
    },
    [](sqlite3 *db, sqlite3_stmt **c, int64_t *num, int64_t *bytes) {
      state_select_downqueue_summary_resp_t r{};
      int rv = state_select_downqueue_summary(db, c, &r);
      *num = r.numfiles;
      *bytes = r.numbytes;
      return rv;
    },
};
const Twin UP = {
    "upqueue",
    state_insert_upqueue,
    state_delete_upqueue_by_queueid_multi,
    state_update_upqueue_queuestatus_by_queueid_multi,
    state_delete_upqueue_all,
    state_delete_upqueue_surplus,
    [](sqlite3 *db, sqlite3_stmt **c, int64_t sd, int64_t *num) {
      state_select_upqueue_num_by_shortdigest_resp_t r{};
      int rv = state_select_upqueue_num_by_shortdigest(db, c, &r, sd);
      *num = r.numfiles;
      return rv;
    },
    [](sqlite3 *db, sqlite3_stmt **c, int64_t *num, int64_t *bytes) {
      state_select_upqueue_summary_resp_t r{};
      int rv = state_select_upqueue_summary(db, c, &r);
      *num = r.numfiles;
      *bytes = r.numbytes;
      return rv;
    },
};

class QueueTest : public QueueDbTest, public ::testing::WithParamInterface<const Twin *> {
 protected:
  const Twin &q() const { return *GetParam(); }
  // The whole queue, "queueid:shortdigest:id:size:status:pausedcount" by queue id.
  std::string rows() {
    return query(std::string("SELECT IFNULL(group_concat(r, ' '), '') FROM (SELECT queueid||':'||shortdigest||':'||"
                             "id||':'||size||':'||queuestatus||':'||pausedcount AS r FROM ") +
                 q().table + " ORDER BY queueid)");
  }
  int64_t last_queueid() { return std::stoll(query(std::string("SELECT MAX(queueid) FROM ") + q().table)); }
  // The array forms, as the state store runs them: one record per queue id.
  int set_status(const std::vector<int64_t> &queueids, int64_t status) {
    std::vector<state_info_t> recs(queueids.size());
    std::vector<state_info_t *> ptrs;
    size_t k = 0;
    for (int64_t qid : queueids) {
      memset(&recs[k], 0, sizeof recs[k]);
      SI_SET(&recs[k], queueid, qid);
      SI_SET(&recs[k], queuestatus, status);
      ptrs.push_back(&recs[k++]);
    }
    return q().status_multi(db, cache, ptrs.data(), static_cast<int>(ptrs.size()));
  }
  int remove(int64_t qid) {
    state_info_t rec;
    memset(&rec, 0, sizeof rec);
    SI_SET(&rec, queueid, qid);
    state_info_t *p = &rec;
    return q().remove_multi(db, cache, &p, 1);
  }
};

TEST_P(QueueTest, InsertKeepsOneEntryPerRecordAndPerContent) {
  struct {
    int64_t shortdigest, id, size;
  } inserts[] = {
      {0x51, 10, 500},  // new: pending, never scheduled
      {0x51, 11, 600},  // content already queued under another id
      {0x52, 10, 700},  // id already queued
      {0x53, 12, 800},  // new
      {0x53, 12, 800},  // the same again
  };
  for (const auto &i : inserts) EXPECT_EQ(0, q().insert(db, cache, i.shortdigest, i.id, i.size));
  // shortdigest:id:size:queuestatus:pausedcount in queue id order
  EXPECT_EQ("81:10:500:0:0 83:12:800:0:0",
            query(std::string("SELECT group_concat(shortdigest||':'||id||':'||size||':'||queuestatus||':'||"
                              "pausedcount, ' ') FROM (SELECT * FROM ") +
                  q().table + " ORDER BY queueid)"));
}

TEST_P(QueueTest, QueueIdsAreNeverHandedOutAgain) {
  ASSERT_EQ(0, q().insert(db, cache, 0x51, 10, 1));
  int64_t old = last_queueid();
  ASSERT_EQ(0, remove(old));
  ASSERT_EQ(0, q().insert(db, cache, 0x51, 10, 1));  // the same file queued again
  int64_t renewed = last_queueid();
  EXPECT_GT(renewed, old);
  ASSERT_EQ(0, q().purge(db, cache));
  EXPECT_EQ("", rows());
  ASSERT_EQ(0, q().insert(db, cache, 0x51, 10, 1));
  int64_t after_purge = last_queueid();
  EXPECT_GT(after_purge, renewed);

  // Late reports of finished or failed transfers of the old entries.
  EXPECT_EQ(0, remove(old));
  EXPECT_EQ(0, remove(renewed));
  EXPECT_EQ(0, set_status({old, renewed}, 1));
  EXPECT_EQ(n(after_purge) + ":81:10:1:0:0", rows());
}

TEST_P(QueueTest, StatusChangesCountSchedulingOnly) {
  ASSERT_EQ(0, q().insert(db, cache, 0x51, 10, 1));
  ASSERT_EQ(0, q().insert(db, cache, 0x52, 11, 1));
  int64_t a = last_queueid() - 1, b = a + 1;
  struct {
    std::vector<int64_t> queueids;
    int64_t status;
    const char *want;  // status:pausedcount of a, then of b
  } steps[] = {
      {{a}, 1, "1:1 0:0"},        // scheduled
      {{a}, 1, "1:1 0:0"},        // scheduled again: no change
      {{a, b}, 0, "0:1 0:0"},     // failed: back to pending, nothing added; b already pending
      {{a, b}, 1, "1:2 1:1"},     // both scheduled
      {{a + 100}, 0, "1:2 1:1"},  // an id that is not there
  };
  for (const auto &s : steps) {
    EXPECT_EQ(0, set_status(s.queueids, s.status));
    EXPECT_EQ(s.want, query(std::string("SELECT group_concat(queuestatus||':'||pausedcount, ' ') FROM (SELECT * FROM ") +
                            q().table + " ORDER BY queueid)"));
  }
}

TEST_P(QueueTest, SummaryAndContentCount) {
  int64_t num = -1, bytes = -1;
  EXPECT_EQ(0, q().summary(db, cache, &num, &bytes));  // a row even for an empty queue
  EXPECT_EQ(0, num);
  EXPECT_EQ(0, bytes);
  EXPECT_EQ(0, q().count(db, cache, 0x51, &num));
  EXPECT_EQ(0, num);

  ASSERT_EQ(0, q().insert(db, cache, 0x51, 10, 1000));
  ASSERT_EQ(0, q().insert(db, cache, 0x52, 11, 20));
  ASSERT_EQ(0, q().insert(db, cache, 0x53, -5, 300));  // left out of the totals only
  ASSERT_EQ(0, set_status({last_queueid() - 1}, 1));  // scheduled entries count
  EXPECT_EQ(0, q().summary(db, cache, &num, &bytes));
  EXPECT_EQ(2, num);
  EXPECT_EQ(1020, bytes);
  EXPECT_EQ(0, q().count(db, cache, 0x53, &num));
  EXPECT_EQ(1, num);
  EXPECT_EQ(0, q().count(db, cache, 0x54, &num));
  EXPECT_EQ(0, num);
}

INSTANTIATE_TEST_SUITE_P(Queues, QueueTest, ::testing::Values(&DOWN, &UP),
                         [](const ::testing::TestParamInfo<const Twin *> &i) { return std::string(i.param->table); });

// ---- surplus deletes -------------------------------------------------------------

class SurplusTest : public QueueDbTest {
 protected:
  void SetUp() override {
    QueueDbTest::SetUp();
    locals({
        // id pid ft label size sd   dirty pathcrc paused
        {10, 0, 1, 1, 100, 0xa1, 0, 0, 0},  // content only here
        {11, 0, 1, 2, 100, 0xa2, 0, 0, 0},  // content also in a live remote row
        {12, 0, 1, 3, 100, 0xa3, 0, 0, 0},  // content also in a deleted remote row
        {13, 0, 1, 4, 100, 0xa4, 0, 0, 0},  // content also here, in another remote path
        {14, 0, 1, 5, 100, 0xa5, 0, 0, 0},  // queued with content it no longer has
        {15, 0, 1, 12, 100, 0xa8, 0, 0, 0}, // content of an entry whose own row is gone
        {16, 0, 1, 14, 100, 0xc1, 0, 0, 0}, // content also in an inactive remote row
        {17, 0, 1, 15, 100, 0xc2, 0, 0, 0}, // digest also on a remote folder row
        {18, 0, 1, 16, 100, 0xc3, 0, 0, 0}, // content in a live remote row beside an inactive one
        {19, 0, 1, 17, 100, 0xc4, 0, 0, 0}, // queued with content local 30 has
        {30, 0, 1, 18, 100, 0xc5, 0, 0, 0},
    });
    remotes({
        // id pid ft label blob size active sd  dirty excl pathcrc synctype paused blobtype
        {20, 0, 1, 6, 0, 100, 1, 0xb0, 0, 0, 0, 0, 0, 0},   // content only here
        {21, 0, 1, 7, 0, 100, 1, 0xa2, 0, 0, 0, 0, 0, 0},   // live copy of local 11
        {22, 0, 1, 8, 0, 100, -1, 0xa3, 0, 0, 0, 0, 0, 0},  // deleted copy of local 12
        {23, 0, 1, 9, 0, 100, 1, 0xa4, 0, 0, 0, 0, 0, 0},   // the content of local 13
        {24, 0, 1, 10, 0, 100, 0, 0xb4, 0, 0, 0, 0, 0, 0},  // inactive, content not local
        {25, 0, 1, 11, 0, 100, 1, 0xb5, 0, 0, 0, 0, 0, 0},  // queued with content it no longer has
        {26, 0, 1, 13, 0, 100, 1, 0xb7, 0, 0, 0, 0, 0, 0},  // content of an entry whose own row is gone
        {27, 0, 1, 19, 0, 100, 0, 0xc1, 0, 0, 0, 0, 0, 0},  // inactive copy of local 16
        {28, 0, 2, 20, 0, 0, 1, 0xc2, 0, 0, 0, 0, 0, 0},    // a folder, not a copy of local 17
        {29, 0, 1, 21, 0, 100, 0, 0xc3, 0, 0, 0, 0, 0, 0},  // inactive copy of local 18
        {31, 0, 1, 22, 0, 100, 1, 0xc3, 0, 0, 0, 0, 0, 0},  // live copy of local 18
        {40, 0, 1, 23, 0, 100, -1, 0xd0, 0, 0, 0, 0, 0, 0},  // deleted, content not local
        {41, 0, 1, 24, 0, 100, 1, 0xd1, 0, 0, 0, 0, 0, 0},  // content also queued under 42
        {42, 0, 1, 25, 0, 100, 1, 0xd2, 0, 0, 0, 0, 0, 0},  // queued with the content of 41
        {43, 0, 1, 26, 0, 100, 0, 0xd3, 0, 0, 0, 0, 0, 0},  // inactive: content also queued under 44
        {44, 0, 1, 27, 0, 100, 1, 0xd4, 0, 0, 0, 0, 0, 0},  // queued with the content of 43
    });
  }
  // A trim's query plan walks its queue only (the list it builds may be met
  // by a second walk), builds no temporary table or index and makes each of
  // the lookups given.
  void expect_lookups(const std::string &sql, const std::string &queue, std::initializer_list<const char *> lookups) {
    sqlite3_stmt *st = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(db, ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &st, nullptr));
    std::string steps;
    while (sqlite3_step(st) == SQLITE_ROW)
      steps += std::string(reinterpret_cast<const char *>(sqlite3_column_text(st, 3))) + "\n";
    sqlite3_finalize(st);
    const std::string walk = "SCAN " + queue + "\n";
    for (size_t at = steps.find("SCAN"); at != std::string::npos; at = steps.find("SCAN", at + 1))
      EXPECT_EQ(0, steps.compare(at, walk.size(), walk)) << steps;
    // A Bloom filter is built from a read of its whole table.
    for (const char *bad : {"MATERIALIZE", "AUTOMATIC", "BLOOM"})
      EXPECT_EQ(std::string::npos, steps.find(bad)) << steps;
    for (const char *lookup : lookups) EXPECT_NE(std::string::npos, steps.find(lookup)) << steps;
  }
};

TEST_F(SurplusTest, UploadsNotNeededAreDeleted) {
  struct {
    int64_t shortdigest, id;
    bool kept;
  } cases[] = {
      {0xa1, 10, true},    // only local: needed
      {0xa2, 11, false},   // already stored in a live remote row
      {0xa3, 12, true},    // stored in a deleted remote row only: still needed
      {0xa6, 14, false},   // no local row has this content any more
      {0xa8, 99, false},   // the local row is gone
      {0xc1, 16, true},    // only an inactive remote row has it: still needed
      {0xc2, 17, true},    // a remote folder row of that digest is no stored copy
      {0xc3, 18, false},   // a live remote row has it beside an inactive one
      {0xc5, 19, true},    // its own row has other content now, but local 30 has this
  };
  std::string want;
  for (const auto &c : cases) {
    ASSERT_EQ(0, state_insert_upqueue(db, cache, c.shortdigest, c.id, 100));
    if (c.kept) want += (want.empty() ? "" : ",") + n(c.id);
  }
  exec("UPDATE upqueue SET queuestatus = 1");  // scheduled entries go the same way
  ASSERT_EQ(0, state_delete_upqueue_surplus(db, cache));
  EXPECT_EQ(want, ids("SELECT id FROM upqueue"));
  ASSERT_EQ(0, state_delete_upqueue_surplus(db, cache));  // nothing left to delete
  EXPECT_EQ(want, ids("SELECT id FROM upqueue"));
}

// Local 12 has content that only a deleted remote row carries. The second pass
// queues an upload only when no live remote file has the content, and the
// trim that follows keeps it by the same rule, round after round.
TEST_F(SurplusTest, ContentOfADeletedRemoteRowStaysQueued) {
  for (int round = 0; round < 2; round++) {
    state_select_remotepath_num_by_shortdigest_resp_t live;
    ASSERT_EQ(0, state_select_remotepath_num_by_shortdigest(db, cache, &live, 0xa3));
    ASSERT_EQ(0, live.numfiles);  // so the second pass queues it
    ASSERT_EQ(0, state_insert_upqueue(db, cache, 0xa3, 12, 100));
    EXPECT_EQ("1", query("SELECT COUNT(*) FROM upqueue"));
    ASSERT_EQ(0, state_delete_upqueue_surplus(db, cache));
    EXPECT_EQ("1", query("SELECT COUNT(*) FROM upqueue"));
  }
}

TEST_F(SurplusTest, DownloadsNotNeededAreDeleted) {
  struct {
    int64_t shortdigest, id;
    bool kept;
  } cases[] = {
      {0xb0, 20, true},   // only remote: needed
      {0xa4, 23, false},  // some local row has the content, at another path
      {0xb4, 24, true},   // remote row inactive but still there
      {0xb6, 25, false},  // no remote row has this content any more
      {0xb7, 98, false},  // the remote row is gone
      {0xd0, 40, true},   // its remote row is marked deleted but still there
      {0xd1, 42, true},   // its own row has other content now, but remote 41 has this
      {0xd3, 44, true},   // likewise, with only an inactive row (43) carrying it
      {0xa2, 41, false},  // its own row has other content; remote 21 has this, and so has a local row
  };
  std::string want;
  for (const auto &c : cases) {
    ASSERT_EQ(0, state_insert_downqueue(db, cache, c.shortdigest, c.id, 100));
    if (c.kept) want += (want.empty() ? "" : ",") + n(c.id);
  }
  ASSERT_EQ(0, state_delete_downqueue_surplus(db, cache));
  EXPECT_EQ(want, ids("SELECT id FROM downqueue"));
}

TEST_F(SurplusTest, TreeRowOfAnEntryComesFromItsOwnQueue) {
  blob(300, 0, 0, 1, "dp", 0xb0);  // a pending blob: the read by id would hide the row
  exec("UPDATE remotepaths SET blobid = 300 WHERE id = 20");
  ASSERT_EQ(0, state_insert_downqueue(db, cache, 0xb0, 20, 100));
  ASSERT_EQ(0, state_insert_upqueue(db, cache, 0xa1, 10, 100));
  int64_t dq = std::stoll(query("SELECT queueid FROM downqueue"));
  int64_t uq = std::stoll(query("SELECT queueid FROM upqueue"));

  state_select_remotepath_by_queueid_resp_t r;
  ASSERT_EQ(0, state_select_remotepath_by_queueid(db, cache, &r, dq));
  EXPECT_EQ(20, r.id);
  EXPECT_STREQ("f6", r.label);
  EXPECT_STREQ("dp", r.digest);
  state_select_localpath_by_queueid_resp_t l;
  ASSERT_EQ(0, state_select_localpath_by_queueid(db, cache, &l, uq));
  EXPECT_EQ(10, l.id);
  EXPECT_STREQ("", l.digest);  // no digest-cache row
  state_info_t info;
  ASSERT_EQ(0, state_copy_localpath_by_queueid(&info, &l, 1, mp));
  EXPECT_FALSE(SI_VALID(&info, queueid));  // the view's columns only

  exec("DELETE FROM remotepaths WHERE id = 20");
  EXPECT_EQ(1, state_select_remotepath_by_queueid(db, cache, &r, dq));
}

// The upload trim runs after every reconcile pass, and on a first sync the
// queue holds the whole tree: it walks the queue and looks each entry up by id
// and through the short-digest indexes, never reading a path table whole nor
// building a temporary index: without statistics, with them, and with
// statistics taken while every row had the same digest (a first sync's start),
// which make the digest indexes look useless, and with those of a near-empty
// local table (which make a read of a whole index look cheaper than the id
// lookup).
TEST_F(SurplusTest, UploadTrimLooksUpEachEntry) {
  const std::string sql = state_autogen_entry(STATE_DELETE_UPQUEUE_SURPLUS_QUERY)->sql;
  ASSERT_EQ(0, state_insert_upqueue(db, cache, 0xa1, 10, 100));
  ASSERT_EQ(0, state_insert_upqueue(db, cache, 0xa2, 11, 100));
  for (const char *before : {"", "ANALYZE",
                             "UPDATE sqlite_stat1 SET stat = '200000 1' WHERE tbl = 'upqueue';"
                             "UPDATE sqlite_stat1 SET stat = '200000 200000' "
                             " WHERE idx IN ('localpaths_shortdigest_idx', 'remotepath_shortdigest_idx');"
                             "ANALYZE sqlite_schema",
                             "UPDATE sqlite_stat1 SET stat = '2 1' WHERE tbl = 'localpaths';"
                             "UPDATE sqlite_stat1 SET stat = '200000 1' WHERE tbl IN ('upqueue', 'remotepaths');"
                             "ANALYZE sqlite_schema",
                             // As a vacuum took them during a first sync of 300,000 files.
                             "DELETE FROM sqlite_stat1; INSERT INTO sqlite_stat1 VALUES "
                             "('remotepaths', 'remotepath_shortdigest_idx', '119502 1'), "
                             "('remotepaths', 'remotepaths_pid_labelid_idx', '119502 103 1'), "
                             "('localpaths', 'localpaths_shortdigest_idx', '303001 1'), "
                             "('upqueue', 'sqlite_autoindex_upqueue_1', '172581 1'), "
                             "('upqueue', 'sqlite_autoindex_upqueue_2', '172581 1'); ANALYZE sqlite_schema"}) {
    if (*before) exec(before);
    SCOPED_TRACE(before);
    expect_lookups(sql, "upqueue",
                   {"SEARCH own USING INTEGER PRIMARY KEY (rowid=?)",
                    "SEARCH remotepaths USING INDEX remotepath_shortdigest_idx (shortdigest=?)",
                    "SEARCH localpaths USING COVERING INDEX localpaths_shortdigest_idx (shortdigest=?)"});
  }
}

// The download trim runs at every refill, and on a first sync the queue holds
// the whole tree while the local rows have no digests yet: it walks the queue
// and looks each entry up by its remote row's id and through the short-digest
// indexes, never reading a path table or index whole: without statistics,
// with them, with statistics taken while every local row had the same digest,
// and with those of a near-empty remote table (which make a read of a whole
// index look cheaper than the id lookup).
TEST_F(SurplusTest, DownloadTrimLooksUpEachEntry) {
  const std::string sql = state_autogen_entry(STATE_DELETE_DOWNQUEUE_SURPLUS_QUERY)->sql;
  ASSERT_EQ(0, state_insert_downqueue(db, cache, 0xb0, 20, 100));
  ASSERT_EQ(0, state_insert_downqueue(db, cache, 0xa4, 23, 100));
  for (const char *before : {"", "ANALYZE",
                             "UPDATE sqlite_stat1 SET stat = '200000 1' WHERE tbl = 'downqueue';"
                             "UPDATE sqlite_stat1 SET stat = '200000 200000' WHERE idx = 'localpaths_shortdigest_idx';"
                             "ANALYZE sqlite_schema",
                             "UPDATE sqlite_stat1 SET stat = '2 1' WHERE tbl = 'remotepaths';"
                             "UPDATE sqlite_stat1 SET stat = '200000 1' WHERE tbl IN ('downqueue', 'localpaths');"
                             "ANALYZE sqlite_schema"}) {
    if (*before) exec(before);
    SCOPED_TRACE(before);
    expect_lookups(sql, "downqueue",
                   {"SEARCH own USING INTEGER PRIMARY KEY (rowid=?)",
                    // Not covering: only a file is a copy, and its kind is read from its row.
                    "SEARCH localpaths USING INDEX localpaths_shortdigest_idx (shortdigest=?)",
                    "SEARCH remotepaths USING COVERING INDEX remotepath_shortdigest_idx (shortdigest=?)"});
  }
}

// ---- batch reads -----------------------------------------------------------------

// An all-rows read without parameters.
using Read = int (*)(sqlite3 *, sqlite3_stmt **, apr_array_header_t *, apr_pool_t *);

class BatchTest : public QueueDbTest {
 protected:
  // n files from id first on, each queued pending with the given size and
  // attempt count; local and remote ids alike.
  void bulk(int64_t first, int count, int64_t size, int64_t attempts) {
    std::string k = "WITH RECURSIVE k(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM k WHERE x + 1 < " + n(count) + ") ";
    std::string id = "(" + n(first) + " + x)";
    exec("BEGIN");
    exec(k + "INSERT INTO localpaths (id, pid, filetype, labelid, size, shortdigest, device, inode, mtime) SELECT " +
         id + ", 0, 1, 0, " + n(size) + ", 1000000 + " + id + ", 1, " + id + ", 1000 FROM k");
    exec(k + "INSERT INTO remotepaths (id, pid, filetype, labelid, blobid, size, active, shortdigest) SELECT " + id +
         ", 0, 1, 0, 0, " + n(size) + ", 1, 1000000 + " + id + " FROM k");
    for (const char *t : {"upqueue", "downqueue"})
      exec(k + "INSERT INTO " + t + " (shortdigest, id, size, pausedcount) SELECT 1000000 + " + id + ", " + id +
           ", " + n(size) + ", " + n(attempts) + " FROM k");
    exec("COMMIT");
  }
  apr_array_header_t *run(Read read) {
    apr_array_header_t *a = array();
    EXPECT_EQ(0, read(db, cache, a, mp));
    return a;
  }
};

const Read DOWN_CLASSES[] = {state_select_downqueue_pending_small_multi,
                                        state_select_downqueue_pending_medium_multi,
                                        state_select_downqueue_pending_large_multi};
const Read UP_CLASSES[] = {state_select_upqueue_pending_small_multi,
                                      state_select_upqueue_pending_medium_multi,
                                      state_select_upqueue_pending_large_multi};

TEST_F(BatchTest, SizeClassesAreHalfOpenOnTheQueuedSize) {
  struct {
    int64_t size;
    int cls;  // 0 small, 1 medium, 2 large
  } cases[] = {{0, 0},        {99999, 0},        {100000, 1},        {49999999, 1},
               {50000000, 2}, {5000000000LL, 2}};
  int64_t id = 100;
  std::string want[3];
  for (const auto &c : cases) {
    bulk(id, 1, c.size, 0);
    want[c.cls] += (want[c.cls].empty() ? "" : ",") + n(id);
    id++;
  }
  bulk(200, 3, 10, 0);  // scheduled: never offered
  exec("UPDATE upqueue SET queuestatus = 1 WHERE id >= 200");
  exec("UPDATE downqueue SET queuestatus = 1 WHERE id >= 200");
  bulk(300, 1, 10, 0);  // no row in either tree view
  exec("DELETE FROM localpaths WHERE id = 300");
  exec("DELETE FROM remotepaths WHERE id = 300");
  for (int cls = 0; cls < 3; cls++) {
    EXPECT_EQ(want[cls], ids_of(run(DOWN_CLASSES[cls]))) << "download class " << cls;
    EXPECT_EQ(want[cls], ids_of(run(UP_CLASSES[cls]))) << "upload class " << cls;
  }
}

TEST_F(BatchTest, EachClassStopsAtItsLimit) {
  bulk(1, 1600, 10, 0);
  bulk(2001, 120, 100000, 0);
  bulk(3001, 8, 50000000, 0);
  int limits[] = {1500, 100, 5};
  for (int cls = 0; cls < 3; cls++) {
    EXPECT_EQ(limits[cls], run(DOWN_CLASSES[cls])->nelts);
    EXPECT_EQ(limits[cls], run(UP_CLASSES[cls])->nelts);
  }
}

// The chance to be offered is 1 / min(10p + 1, 500) for p attempts. One read
// over three groups: bounds are far enough out (more than four standard
// deviations) that the test does not flake.
TEST_F(BatchTest, OftenScheduledEntriesAreOfferedMoreRarely) {
  bulk(1, 50, 10, 0);        // always
  bulk(1001, 1400, 10, 1);   // about 1 in 11: 127 expected
  bulk(3001, 1400, 10, 60);  // about 1 in 500: 2.8 expected
  for (Read read : {DOWN_CLASSES[0], UP_CLASSES[0]}) {
    apr_array_header_t *a = run(read);
    int never = 0, once = 0, often = 0;
    for (int k = 0; k < a->nelts; k++) {
      int64_t id = at(a, k)->id;
      (id <= 50 ? never : id < 3001 ? once : often)++;
    }
    EXPECT_EQ(50, never);
    EXPECT_GE(once, 75);
    EXPECT_LE(once, 185);
    EXPECT_LE(often, 15);
  }
}

TEST_F(BatchTest, PendingRowsCarryTheTreeEntry) {
  exec("INSERT INTO sharekeys (shareid, shareseq, sharekey) VALUES (5, 1, 'key5')");
  blob(40, 5, 1, 0, "dg40", 0x4444);
  locals({{10, 0, 1, 1, 200000, 0x10, 1, 77, 4}});
  exec("INSERT INTO digestcache (device, inode, mtime, size, digest) VALUES (1, 10, 1000, 200000, 'dg10')");
  locals({{11, 0, 1, 2, 10, 0x11, 0, 78, 0}});  // no digest-cache row
  remotes({{20, 0, 1, 3, 40, 300000, -1, 0x20, 1, 0, 79, 16, 6, 128}});  // deleted since it was queued
  ASSERT_EQ(0, state_insert_upqueue(db, cache, 0x10, 10, 99999));
  ASSERT_EQ(0, state_insert_upqueue(db, cache, 0x11, 11, 10));
  ASSERT_EQ(0, state_insert_downqueue(db, cache, 0x20, 20, 99999));

  apr_array_header_t *up = run(UP_CLASSES[0]);
  ASSERT_EQ(2, up->nelts);
  state_info_t *u = at(up, 0)->id == 10 ? at(up, 0) : at(up, 1);
  state_info_t *v = u == at(up, 0) ? at(up, 1) : at(up, 0);
  EXPECT_EQ(200000, u->size);      // the local entry's size, not the queued one
  EXPECT_EQ(4, u->pausedcount);    // its back-off count, not the queue's attempts
  EXPECT_EQ(0x10, u->shortdigest);
  EXPECT_STREQ("dg10", u->digest);
  EXPECT_STREQ("", v->digest);     // never NULL
  EXPECT_STREQ("f1", u->label);
  EXPECT_EQ(77, u->pathcrc);
  EXPECT_EQ(0, u->queuestatus);
  EXPECT_EQ(std::stoll(query("SELECT queueid FROM upqueue WHERE id = 10")), u->queueid);
  EXPECT_EQ(19, __builtin_popcountll(u->setflags));  // every record field has its state_info_t field

  apr_array_header_t *down = run(DOWN_CLASSES[0]);
  ASSERT_EQ(1, down->nelts);
  state_info_t *d = at(down, 0);
  EXPECT_EQ(300000, d->size);
  EXPECT_EQ(6, d->pausedcount);
  EXPECT_EQ(0x4444, d->shortdigest);  // the blob's
  EXPECT_EQ(SI_FILETYPE_NOTPRESENT, d->filetype);
  EXPECT_EQ(1, d->origfiletype);
  EXPECT_EQ(5, d->shareid);
  EXPECT_STREQ("key5", d->sharekey);
  EXPECT_STREQ("dg40", d->digest);
  EXPECT_EQ(32, __builtin_popcountll(d->setflags));  // maxshareseq has no field
}

TEST_F(BatchTest, StalledEntriesHaveThreeAttemptsAndStandForAFile) {
  bulk(1, 4, 10, 2);  // not stalled
  bulk(11, 1, 10, 3);
  bulk(12, 1, 10, 3);  // still running its third attempt
  exec("UPDATE upqueue SET queuestatus = 1 WHERE id = 12");
  exec("UPDATE downqueue SET queuestatus = 1 WHERE id = 12");
  bulk(13, 1, 10, 9);  // now a directory
  exec("UPDATE localpaths SET filetype = 2 WHERE id = 13");
  exec("UPDATE remotepaths SET filetype = 2 WHERE id = 13");
  bulk(14, 1, 10, 9);  // remote file deleted, row kept: still a file
  exec("UPDATE remotepaths SET active = -1 WHERE id = 14");
  bulk(15, 1, 10, 9);  // tree rows gone
  exec("DELETE FROM localpaths WHERE id = 15");
  exec("DELETE FROM remotepaths WHERE id = 15");

  apr_array_header_t *d = run(state_select_downqueue_stalled_multi);
  EXPECT_EQ("11,12,14", ids_of(d));
  EXPECT_EQ("11,12,14", ids_of(run(state_select_upqueue_stalled_multi)));
  for (int k = 0; k < d->nelts; k++) {
    EXPECT_EQ(SI_MASK(id) | SI_MASK(pausedcount), at(d, k)->setflags);
    EXPECT_EQ(at(d, k)->id == 14 ? 9 : 3, at(d, k)->pausedcount);
  }

  bulk(21, 6, 10, 5);
  EXPECT_EQ(5, run(state_select_downqueue_stalled_multi)->nelts);
  EXPECT_EQ(5, run(state_select_upqueue_stalled_multi)->nelts);
}

// ---- forecasts and consistency checks ---------------------------------------

class ForecastTest : public QueueDbTest {};

TEST_F(ForecastTest, EmptyDatabaseGivesZeroRowsOrNone) {
  state_select_upload_forecast_resp_t up{-1, -1};
  EXPECT_EQ(0, state_select_upload_forecast(db, cache, &up));
  EXPECT_EQ(0, up.numfiles);
  EXPECT_EQ(0, up.numbytes);
  state_select_download_forecast_resp_t down{-1, -1};
  EXPECT_EQ(0, state_select_download_forecast(db, cache, &down));
  EXPECT_EQ(0, down.numfiles);
  EXPECT_EQ(0, down.numbytes);
  state_select_upload_todo_resp_t todo;
  EXPECT_EQ(1, state_select_upload_todo(db, cache, &todo));
  state_select_inconsistent_ldccp_resp_t l;
  EXPECT_EQ(1, state_select_inconsistent_ldccp(db, cache, &l));
  state_select_inconsistent_rdccp_resp_t r;
  EXPECT_EQ(1, state_select_inconsistent_rdccp(db, cache, &r));
}

TEST_F(ForecastTest, UploadWorkLeft) {
  blob(50, 0, 0, 0, "stored", 0x55);
  locals({
      // id pid ft label size sd dirty pathcrc paused
      {10, 0, 1, 1, 100, 0x10, 1, 0, 0},  // cached digest, not stored: both
      {11, 0, 1, 2, 200, 0x11, 1, 0, 0},  // no digest-cache row: forecast only
      {12, 0, 1, 3, 400, 0x55, 1, 0, 0},  // content stored: neither
      {13, 0, 1, 4, 800, 0x13, 2, 0, 0},  // dirty 2: neither
      {14, 0, 1, 5, 1600, 0x14, 0, 0, 0}, // clean: neither
      {15, 0, 2, 6, 3200, 0x15, 1, 0, 0}, // directory: neither
  });
  for (int64_t id : {10, 12, 13, 14})
    exec("INSERT INTO digestcache VALUES (1, " + n(id) + ", 1000, (SELECT size FROM localpaths WHERE id = " + n(id) +
         "), " + (id == 12 ? "'stored'" : "'other" + n(id) + "'") + ")");
  apr_array_header_t *a = array();
  ASSERT_EQ(0, state_select_upload_todo_multi(db, cache, a, mp));
  EXPECT_EQ("10", ids_of(a));
  state_select_upload_todo_resp_t t;
  ASSERT_EQ(0, state_select_upload_todo(db, cache, &t));
  EXPECT_EQ(100, t.numbytes);
  EXPECT_EQ(SI_MASK(id), at(a, 0)->setflags);

  state_select_upload_forecast_resp_t f;
  ASSERT_EQ(0, state_select_upload_forecast(db, cache, &f));
  EXPECT_EQ(2, f.numfiles);
  EXPECT_EQ(300, f.numbytes);
}

TEST_F(ForecastTest, DownloadWorkLeft) {
  locals({{10, 0, 1, 1, 1, 0x77, 0, 555, 0}});  // content 0x77, at another path
  remotes({
      // id pid ft label blob size active sd dirty excl pathcrc synctype paused blobtype
      {20, 0, 1, 2, 0, 100, 1, 0x20, 1, 0, 0, 0, 0, 0},    // counted
      {21, 0, 1, 3, 0, 200, 1, 0x20, 1, -1, 0, 0, 0, 0},   // same content, included: counted again
      {22, 0, 1, 4, 0, 400, 1, 0x77, 1, 0, 0, 0, 0, 0},    // content local elsewhere
      {23, 0, 1, 5, 0, 800, 1, 0x23, 1, 1, 0, 0, 0, 0},    // excluded
      {24, 0, 1, 6, 0, 1600, 0, 0x24, 1, 0, 0, 0, 0, 0},   // inactive
      {25, 0, 1, 7, 0, 3200, 1, 0x25, 2, 0, 0, 0, 0, 0},   // dirty 2
      {26, 0, 2, 8, 0, 6400, 1, 0x26, 1, 0, 0, 0, 0, 0},   // directory
  });
  state_select_download_forecast_resp_t f;
  ASSERT_EQ(0, state_select_download_forecast(db, cache, &f));
  EXPECT_EQ(2, f.numfiles);
  EXPECT_EQ(300, f.numbytes);
  state_info_t info;
  memset(&info, 0xff, sizeof info);
  ASSERT_EQ(0, state_copy_download_forecast(&info, &f, 1, mp));
  EXPECT_EQ(0u, info.setflags);
}

TEST_F(ForecastTest, CleanDirectoriesWithDirtyChildren) {
  locals({
      // id pid ft label size sd dirty pathcrc paused
      {10, 0, 2, 1, 0, 0, 0, 0, 0},    // clean, two dirty children: once
      {11, 10, 1, 2, 0, 0, 1, 0, 0},
      {12, 10, 1, 3, 0, 0, 1, 0, 0},
      {13, 0, 2, 4, 0, 0, 1, 0, 0},    // dirty itself
      {14, 13, 1, 5, 0, 0, 1, 0, 0},
      {15, 0, 2, 6, 0, 0, 0, 0, 0},    // clean, clean child
      {16, 15, 1, 7, 0, 0, 0, 0, 0},
  });
  exec("UPDATE localpaths SET dirty = 1, pid = 15 WHERE id = 0");  // the root as a dirty child never counts
  apr_array_header_t *a = array();
  ASSERT_EQ(0, state_select_inconsistent_ldccp_multi(db, cache, a, mp));
  EXPECT_EQ("10", ids_of(a));

  remotes({
      // id pid ft label blob size active sd dirty excl pathcrc synctype paused blobtype
      {30, 0, 2, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0},   // clean, active, dirty inactive child: listed
      {31, 30, 1, 2, 0, 0, -1, 0, 1, 0, 0, 0, 0, 0},
      {32, 0, 2, 3, 0, 0, -1, 0, 0, 0, 0, 0, 0, 0},  // inactive: never
      {33, 32, 1, 4, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0},
      {34, 0, 2, 5, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0},   // dirty itself
      {35, 34, 1, 6, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0},
  });
  a = array();
  ASSERT_EQ(0, state_select_inconsistent_rdccp_multi(db, cache, a, mp));
  EXPECT_EQ("30", ids_of(a));
}

// Counterpart folders /a (local 10, remote 30) and /b (local 20, remote 40).
TEST_F(ForecastTest, MissingNamesAreMarkedDirtyOneLevelOnce) {
  locals({
      // id pid ft label size sd dirty pathcrc paused
      {10, 0, 2, 1, 0, 0, 0, 100, 0},
      {11, 10, 1, 2, 5, 0, 0, 101, 0},   // has a remote twin
      {12, 10, 1, 3, 5, 0, 0, 102, 0},   // no remote child of this name: marked by 220
      {13, 10, 2, 4, 0, 0, 0, 103, 0},   // remote child inactive: present all the same
      {14, 13, 1, 9, 5, 0, 0, 104, 0},   // its folder's counterpart is deleted: left alone
      {20, 0, 2, 5, 0, 0, 1, 200, 0},    // dirty folder: 219 leaves its remote children alone
  });
  remotes({
      // id pid ft label blob size active sd dirty excl pathcrc synctype paused blobtype
      {30, 0, 2, 1, 0, 0, 1, 0, 0, 0, 100, 0, 0, 0},
      {31, 30, 1, 2, 0, 5, 1, 0, 0, 0, 101, 0, 0, 0},
      {32, 30, 1, 6, 0, 5, 1, 0, 0, 0, 105, 0, 0, 0},   // no local child of this name: marked by 219
      {33, 30, 2, 4, 0, 0, -1, 0, 0, 0, 103, 0, 0, 0},
      {34, 30, 1, 7, 0, 5, 1, 0, 0, 1, 106, 0, 0, 0},   // excluded: left alone
      {40, 0, 2, 5, 0, 0, 1, 0, 0, 0, 200, 0, 0, 0},
      {41, 40, 1, 8, 0, 5, 1, 0, 0, 0, 201, 0, 0, 0},
  });
  ASSERT_EQ(0, state_update_remotepath_mark_inconsistent_dirty(db, cache));
  EXPECT_EQ("32", ids("SELECT id FROM remotepaths WHERE dirty = 1"));
  ASSERT_EQ(0, state_update_localpath_mark_inconsistent_dirty(db, cache));
  EXPECT_EQ("12,20", ids("SELECT id FROM localpaths WHERE dirty = 1"));
}

TEST_F(ForecastTest, TypeOrSizeDifferencesMarkTheLocalEntry) {
  locals({
      // id pid ft label size sd dirty pathcrc paused
      {10, 0, 1, 1, 5, 0, 0, 1, 0},   // same type and size (mtime is not compared)
      {11, 0, 1, 2, 5, 0, 0, 2, 0},   // other size: marked
      {12, 0, 1, 3, 5, 0, 0, 3, 0},   // a folder remotely: marked
      {13, 0, 1, 4, 5, 0, 0, 4, 0},   // remote counterpart dirty
      {14, 0, 1, 5, 5, 0, 0, 5, 0},   // remote counterpart inactive
      {15, 0, 1, 6, 5, 0, 0, 6, 0},   // remote counterpart excluded
  });
  remotes({
      // id pid ft label blob size active sd dirty excl pathcrc synctype paused blobtype
      {20, 0, 1, 1, 0, 5, 1, 0, 0, 0, 1, 0, 0, 0},
      {21, 0, 1, 2, 0, 6, 1, 0, 0, 0, 2, 0, 0, 0},
      {22, 0, 2, 3, 0, 5, 1, 0, 0, 0, 3, 0, 0, 0},
      {23, 0, 1, 4, 0, 6, 1, 0, 1, 0, 4, 0, 0, 0},
      {24, 0, 1, 5, 0, 6, 0, 0, 0, 0, 5, 0, 0, 0},
      {25, 0, 1, 6, 0, 6, 1, 0, 0, 1, 6, 0, 0, 0},
  });
  exec("UPDATE remotepaths SET mtime = 99 WHERE id = 20");
  ASSERT_EQ(0, state_update_localpath_mark_differences_dirty(db, cache));
  EXPECT_EQ("11,12", ids("SELECT id FROM localpaths WHERE dirty = 1"));
  EXPECT_EQ("23", ids("SELECT id FROM remotepaths WHERE dirty = 1"));
}

// ---- remote counts, image listing, overlay sums ---------------------------------

class RemoteCountTest : public QueueDbTest {};

TEST_F(RemoteCountTest, Counts) {
  remotes({
      // id pid ft label blob size active sd dirty excl pathcrc synctype paused blobtype
      {1, 0, 2, 1, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0},       // row 1: not in the dirty count
      {20, 1, 1, 2, 0, 0, 1, 0x20, 1, -1, 0, 0, 0, 0},   // included: counted dirty
      {21, 1, 1, 3, 0, 0, -1, 0x20, 1, 0, 0, 0, 0, 0},   // inactive, dirty
      {22, 1, 1, 4, 0, 0, 1, 0x20, 1, 1, 0, 0, 0, 0},    // excluded
      {23, 1, 2, 5, 0, 0, 1, 0x20, 0, 0, 0, 0, 0, 0},    // a directory of that short digest
      {24, 1, 2, 6, 0, 0, -1, 0x21, 0, 0, 0, 0, 0, 0},   // inactive directory
      {25, 1, 1, 7, 0, 0, -1, 0x22, 0, 0, 0, 0, 0, 0},   // content stored in an inactive row only
  });
  struct {
    int64_t shortdigest, want;
  } by_digest[] = {{0x20, 2}, {0x22, 0}, {0x99, 0}};
  for (const auto &c : by_digest) {
    state_select_remotepath_num_by_shortdigest_resp_t r{-1};
    EXPECT_EQ(0, state_select_remotepath_num_by_shortdigest(db, cache, &r, c.shortdigest));
    EXPECT_EQ(c.want, r.numfiles) << c.shortdigest;
  }
  state_select_remotepath_num_dirty_resp_t d{-1};
  ASSERT_EQ(0, state_select_remotepath_num_dirty(db, cache, &d));
  EXPECT_EQ(2, d.numfiles);
  struct {
    int64_t filetype, want;
  } by_type[] = {{2, 3}, {1, 4}, {99, 0}};  // row 0 (a directory) is left out
  for (const auto &c : by_type) {
    state_select_remotepath_num_by_filetype_resp_t r{-1};
    EXPECT_EQ(0, state_select_remotepath_num_by_filetype(db, cache, &r, c.filetype));
    EXPECT_EQ(c.want, r.numfiles) << c.filetype;
  }
  state_select_remotepath_total_num_resp_t t{-1};
  ASSERT_EQ(0, state_select_remotepath_total_num(db, cache, &t));
  EXPECT_EQ(8, t.numfiles);
}

TEST_F(RemoteCountTest, CountByContentNeedsItsIndex) {
  LogMark mark;
  exec("DROP INDEX remotepath_shortdigest_idx");
  state_select_remotepath_num_by_shortdigest_resp_t r;
  EXPECT_EQ(-1, state_select_remotepath_num_by_shortdigest(db, cache, &r, 1));
  EXPECT_EQ(nullptr, cache[STATE_SELECT_REMOTEPATH_NUM_BY_SHORTDIGEST_QUERY]);
  EXPECT_TRUE(mark.has("prepare query failed 'no such index: remotepath_shortdigest_idx'"));
  exec("CREATE INDEX remotepath_shortdigest_idx ON remotepaths (shortdigest)");
  EXPECT_EQ(0, state_select_remotepath_num_by_shortdigest(db, cache, &r, 1));
}

TEST_F(RemoteCountTest, ImagesWithoutABlobKind) {
  struct {
    const char *name;
    int64_t blobtype, active, filetype;
    bool blob_row, listed;
  } cases[] = {
      {"Holiday.JPEG", 128, 1, 1, true, true},
      {"thumbed.jpg", 132, 1, 1, true, false},  // has the first thumbnail
      {"second.png", 136, 1, 1, true, true},    // only the second one
      {"a.GIF", 0, 1, 1, true, true},
      {"notes.jpg.txt", 0, 1, 1, true, false},
      {"photo.webp", 0, 1, 1, true, false},
      {"gone.jpg", 0, -1, 1, true, false},
      {"folder.png", 0, 1, 2, true, false},
      {"noblob.jpg", 0, 1, 1, false, false},
  };
  int64_t id = 100;
  std::string want;
  for (const auto &c : cases) {
    label(id, c.name);
    if (c.blob_row) blob(id, 0, 0, 0);
    remotes({{id, 0, c.filetype, id, id, 1, c.active, 0, 0, 0, 0, 0, 0, c.blobtype}});
    if (c.listed) want += (want.empty() ? "" : ",") + n(id);
    id++;
  }
  apr_array_header_t *a = array();
  ASSERT_EQ(0, state_select_images_without_blobtype_multi(db, cache, a, mp, SI_BTYPE_THUMB1, 0));
  EXPECT_EQ(want, ids_of(a));
  a = array();
  ASSERT_EQ(0, state_select_images_without_blobtype_multi(db, cache, a, mp, SI_BTYPE_THUMB1, 100));
  EXPECT_EQ(want.substr(4), ids_of(a));  // the bound itself is not listed again
  ASSERT_GT(a->nelts, 0);
  EXPECT_STREQ("second.png", at(a, 0)->label);
}

TEST_F(RemoteCountTest, ImageListingPagesInIdOrder) {
  label(7, "x.jpg");
  exec("WITH RECURSIVE k(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM k WHERE x < 250) "
       "INSERT INTO remotepaths (id, pid, filetype, labelid, blobid, active, blobtype) "
       "SELECT 3 * x, 0, 1, 7, 0, 1, 128 FROM k");
  int64_t bound = 0;
  int pages[] = {100, 100, 50, 0};
  for (int want : pages) {
    apr_array_header_t *a = array();
    ASSERT_EQ(0, state_select_images_without_blobtype_multi(db, cache, a, mp, SI_BTYPE_THUMB1, bound));
    ASSERT_EQ(want, a->nelts);
    for (int k = 0; k < a->nelts; k++) {
      EXPECT_EQ(bound + 3, at(a, k)->id);  // ascending, none skipped
      bound = at(a, k)->id;
    }
  }
}

TEST_F(RemoteCountTest, OverlaySumsOverBothTrees) {
  locals({
      // id pid ft label size sd dirty pathcrc paused
      {10, 0, 1, 1, 0, 0, 1, 1, 2},   // local only
      {11, 0, 1, 2, 0, 0, 1, 2, 1},   // with its live remote twin
      {12, 0, 1, 3, 0, 0, 0, 4, 0},   // made negative below: left out
  });
  exec("UPDATE localpaths SET id = -12 WHERE id = 12");
  remotes({
      // id pid ft label blob size active sd dirty excl pathcrc synctype paused blobtype
      {20, 0, 1, 2, 0, 0, 1, 0, 1, 1, 2, 0x87, 3, 0},
      {21, 0, 1, 4, 0, 0, -1, 0, 0, 0, 3, 16, 0, 0},  // inactive only
      {22, 0, 1, 5, 0, 0, 1, 0, 0, 0, 5, 16, 0, 0},   // two live remote rows
      {23, 0, 1, 6, 0, 0, 1, 0, 0, -1, 5, 16, 0, 0},
      {24, 0, 3, 7, 0, 0, 1, 0, 0, 0, 6, 16, 0, 0},   // neither file nor folder
  });
  struct {
    int64_t pathcrc;
    int found;
    const char *sums;  // dirty pausedcount synctype localexists excluded
  } cases[] = {
      {1, 0, "1 2 0 1 0"}, {2, 0, "2 4 135 1 1"}, {3, 1, ""},
      {4, 1, ""},          {5, 0, "0 0 32 0 -1"}, {6, 1, ""},
  };
  for (const auto &c : cases) {
    state_select_overlay_by_pathcrc_resp_t r;
    ASSERT_EQ(c.found, state_select_overlay_by_pathcrc(db, cache, &r, c.pathcrc)) << c.pathcrc;
    if (c.found != 0) continue;
    EXPECT_EQ(c.pathcrc, r.pathcrc);
    EXPECT_EQ(c.sums, n(r.dirty) + " " + n(r.pausedcount) + " " + n(r.synctype) + " " + n(r.localexists) + " " +
                          n(r.excluded))
        << c.pathcrc;
  }
}

// ---- links ------------------------------------------------------------------------

class LinkTest : public QueueDbTest {
 protected:
  void SetUp() override {
    QueueDbTest::SetUp();
    remotes({
        // id pid ft label blob size active sd dirty excl pathcrc synctype paused blobtype
        {20, 0, 1, 1, 0, 0, 1, 0, 0, 0, 0, SI_SYNCTYPE_PUBLINK, 0, 0},
        {21, 0, 1, 2, 0, 0, -1, 0, 0, 0, 0, SI_SYNCTYPE_PUBLINK | 2, 0, 0},  // deleted, still marked
        {22, 0, 1, 3, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0},                          // not marked
        {23, 0, 1, 4, 777, 0, 1, 0, 0, 0, 0, SI_SYNCTYPE_PUBLINK, 0, 0},      // no blob row
    });
  }
  std::string publink(int64_t id) {
    state_select_publink_by_id_resp_t r;
    int rv = state_select_publink_by_id(db, cache, &r, id);
    if (rv != 0) return rv == 1 ? "none" : "error";
    return std::string(r.cachekey) + "|" + r.password + "|" + n(r.linkfeatures);
  }
};

TEST_F(LinkTest, PublicLinkRecordIsReadOnlyWhileTheItemIsMarked) {
  for (int64_t id : {20, 21, 22, 23, 24}) {
    std::string ck = "ck" + n(id);
    ASSERT_EQ(0, state_insert_publink(db, cache, id, ck.c_str(), "pw", 0));
  }
  EXPECT_EQ("ck20|pw|0", publink(20));
  EXPECT_EQ("ck21|pw|0", publink(21));  // active plays no part
  EXPECT_EQ("none", publink(22));
  EXPECT_EQ("none", publink(23));
  EXPECT_EQ("none", publink(24));       // no remote row
  exec("UPDATE remotepaths SET synctype = 32 WHERE id = 22");
  EXPECT_EQ("ck22|pw|0", publink(22));

  // Storing again replaces all columns together.
  ASSERT_EQ(0, state_insert_publink(db, cache, 20, "ck20b", "pw2", 1));
  EXPECT_EQ("ck20b|pw2|1", publink(20));
  EXPECT_EQ("5", query("SELECT COUNT(*) FROM publinks"));

  state_select_publink_by_id_resp_t r;
  ASSERT_EQ(0, state_select_publink_by_id(db, cache, &r, 20));
  state_info_t info;
  ASSERT_EQ(0, state_copy_publink_by_id(&info, &r, 1, mp));
  EXPECT_EQ(SI_MASK(id) | SI_MASK(password) | SI_MASK(cachekey) | SI_MASK(linkfeatures), info.setflags);
  EXPECT_NE(r.password, info.password);
  EXPECT_STREQ("pw2", info.password);
}

TEST_F(LinkTest, RecordWithoutPasswordIsRefused) {
  LogMark mark;
  ASSERT_EQ(0, state_insert_publink(db, cache, 20, "ck", "pw", 1));
  EXPECT_EQ(1, state_insert_publink(db, cache, 20, "ck2", nullptr, 0));
  EXPECT_EQ("ck|pw|1", publink(20));  // the stored record stays

  state_info_t recs[3];
  state_info_t *ptrs[3] = {&recs[0], &recs[1], &recs[2]};
  memset(recs, 0, sizeof recs);
  for (int k = 0; k < 3; k++) {
    SI_SET(&recs[k], id, 20 + k);
    SI_SET(&recs[k], cachekey, "new");
    if (k != 1) SI_SET(&recs[k], password, "np");
    SI_SET(&recs[k], linkfeatures, 0);
  }
  EXPECT_EQ(1, state_insert_publink_multi(db, cache, ptrs, 3));
  EXPECT_EQ("20:new,22:new", query("SELECT group_concat(id||':'||cachekey) FROM (SELECT * FROM publinks ORDER BY id)"));
  std::string text = mark.since();
  size_t first = text.find("using unset field");
  EXPECT_NE(std::string::npos, text.find("using unset field password"));
  EXPECT_EQ(std::string::npos, text.find("using unset field", first + 1));
  EXPECT_TRUE(mark.has("sqlite3_step error"));
}

TEST_F(LinkTest, ShareLinksInsertOnceAndDelete) {
  ASSERT_EQ(0, state_insert_sharelink(db, cache, 5, "ck", "pw"));
  ASSERT_EQ(0, state_insert_sharelink(db, cache, 5, "ck2", "pw2"));  // ignored
  state_select_sharelink_by_id_resp_t r;
  ASSERT_EQ(0, state_select_sharelink_by_id(db, cache, &r, 5));
  EXPECT_STREQ("ck", r.cachekey);
  EXPECT_STREQ("pw", r.password);
  ASSERT_EQ(0, state_delete_sharelink_by_id(db, cache, 5));
  ASSERT_EQ(0, state_delete_sharelink_by_id(db, cache, 5));
  EXPECT_EQ(1, state_select_sharelink_by_id(db, cache, &r, 5));
}

}  // namespace
