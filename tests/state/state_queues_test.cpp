// The queue operations of the state store (pending and stalled fetches,
// status changes, done, counts, trim, purge, prefill), the retry back-off
// lists, the progress sums and dirty counts, and the query plans of the
// queue reads on the real schema.
#include <apr_tables.h>
#include <apr_time.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "testlog.h"
#include "statehandle.h"

namespace {

std::string n(int64_t v) { return std::to_string(v); }

const char *table_of(int type) { return type == STATE_IOQUEUE_UP ? "upqueue" : "downqueue"; }

// A fresh template state.db with a small tree, a state handle on it and a raw
// connection (from StateDbTest) to arrange and inspect rows.
//
// Local: 1 docs/ (dir), 2 docs/a.txt (0xa1, dirty), 3 docs/b.txt (0xa2),
//        4 docs/sub/ (dir, dirty).
// Remote (sync root 1): 11 docs/, 12 docs/r.txt (0xb1, dirty),
//        13 docs/x.txt (0xb3, excluded, dirty), 14 docs/gone.txt (0xb4, deleted, dirty).
class QueuesTest : public StateHandleTest {
 protected:
  QueuesTest() : StateHandleTest("zelvo-queuestest") {}
  int64_t next_id = 1000;

  void SetUp() override {
    StateHandleTest::SetUp();
    opts.rootsyncid = 1;
    create(60);
    state_mark_locked(s, -1, mp);
    exec("INSERT INTO labels (labelid, label) VALUES (1, 'docs'), (2, 'a.txt'), (3, 'b.txt'), (4, 'sub'), "
         "(12, 'r.txt'), (13, 'x.txt'), (14, 'gone.txt')");
    rows("localpaths", "id pid filetype labelid size shortdigest dirty",
         {{1, 0, 2, 1, 0, 0, 0}, {2, 1, 1, 2, 10, 0xa1, 1}, {3, 1, 1, 3, 20, 0xa2, 0}, {4, 1, 2, 4, 0, 0, 1}});
    rows("remotepaths", "id pid filetype labelid blobid size active shortdigest dirty excluded",
         {{1, 0, 2, 0, 0, 0, 1, 0, 1, 0},
          {11, 1, 2, 1, 0, 0, 1, 0, 0, 0},
          {12, 11, 1, 12, 0, 30, 1, 0xb1, 1, 0},
          {13, 11, 1, 13, 0, 40, 1, 0xb3, 1, 1},
          {14, 11, 1, 14, 0, 50, -1, 0xb4, 1, 0}});
  }

  // count file records (under docs, unnamed) with queue entries of one size;
  // the first tree id. Short digests are 0x10000 + id.
  int64_t add(int type, int count, int64_t size, int64_t qpaused = 0, int64_t rpaused = 0, int64_t status = 0) {
    int64_t first = next_id;
    next_id += count;
    std::string ids = "WITH RECURSIVE c(k) AS (SELECT " + n(first) + " UNION ALL SELECT k + 1 FROM c WHERE k < " +
                      n(first + count - 1) + ") ";
    if (type == STATE_IOQUEUE_UP)
      exec(ids + "INSERT INTO localpaths (id, pid, filetype, labelid, size, shortdigest, pausedcount) SELECT k, 1, 1, "
                 "0, " + n(size) + ", 65536 + k, " + n(rpaused) + " FROM c");
    else
      exec(ids + "INSERT INTO remotepaths (id, pid, filetype, labelid, blobid, size, active, shortdigest, "
                 "pausedcount) SELECT k, 11, 1, 0, 0, " + n(size) + ", 1, 65536 + k, " + n(rpaused) + " FROM c");
    exec(ids + "INSERT INTO " + table_of(type) + " (shortdigest, id, size, pausedcount, queuestatus) SELECT 65536 + k, k, " +
         n(size) + ", " + n(qpaused) + ", " + n(status) + " FROM c");
    return first;
  }
  // A queue entry by itself (no tree record is made); its queue id.
  int64_t entry(int type, int64_t id, int64_t shortdigest, int64_t status = 0) {
    exec(std::string("INSERT INTO ") + table_of(type) + " (shortdigest, id, size, queuestatus) VALUES (" +
         n(shortdigest) + ", " + n(id) + ", 1, " + n(status) + ")");
    return sqlite3_last_insert_rowid(db);
  }
  int64_t qid(int type, int64_t id) {
    return std::stoll(query(std::string("SELECT queueid FROM ") + table_of(type) + " WHERE id = " + n(id)));
  }
  // "status:pausedcount" of an entry, "" when it is gone.
  std::string entry_state(int type, int64_t queueid) {
    return query(std::string("SELECT queuestatus || ':' || pausedcount FROM ") + table_of(type) +
                 " WHERE queueid = " + n(queueid));
  }
  std::string both_queues() {
    return table("SELECT 'u', * FROM upqueue UNION ALL SELECT 'd', * FROM downqueue ORDER BY 1, 2");
  }
  apr_array_header_t *list(std::initializer_list<int64_t> v) {
    apr_array_header_t *a = apr_array_make(mp, 4, sizeof(apr_int64_t));
    for (int64_t x : v) APR_ARRAY_PUSH(a, apr_int64_t) = x;
    return a;
  }
  static state_info_t *at(const apr_array_header_t *a, int k) { return APR_ARRAY_IDX(a, k, state_info_t *); }
  static apr_array_header_t *queueids_of(const apr_array_header_t *a, apr_pool_t *mp) {
    apr_array_header_t *q = apr_array_make(mp, a->nelts, sizeof(apr_int64_t));
    for (int k = 0; k < a->nelts; k++) APR_ARRAY_PUSH(q, apr_int64_t) = at(a, k)->queueid;
    return q;
  }
  int fetch_count(int type) {
    apr_array_header_t *arr = nullptr;
    EXPECT_EQ(0, state_fetch_ioqueue_pending(type, s, &arr, mp));
    return arr->nelts;
  }
  const state_usage_t *usage(const char *name) {
    for (const state_usage_t &u : s->usage)
      if (u.calls && strcmp(u.name, name) == 0) return &u;
    return nullptr;
  }
};

class QueuesBothTest : public QueuesTest, public ::testing::WithParamInterface<int> {};
INSTANTIATE_TEST_SUITE_P(Queues, QueuesBothTest, ::testing::Values(STATE_IOQUEUE_UP, STATE_IOQUEUE_DOWN),
                         [](const ::testing::TestParamInfo<int> &p) { return std::string(table_of(p.param)); });

// ---- pending fetch ----

TEST_P(QueuesBothTest, SizeClassesSplitAtTheirBounds) {
  const int t = GetParam();
  // Filling the medium class to its limit tells a medium entry (one is left
  // out), filling the large class tells a large one; a small one fits both.
  auto classify = [&](int64_t size) {
    add(t, 1, size);
    int64_t first = next_id;
    add(t, STATE_IOQUEUE_MEDIUM_LIMIT, 1000 * 1000);
    bool medium = fetch_count(t) == STATE_IOQUEUE_MEDIUM_LIMIT;
    exec(std::string("DELETE FROM ") + table_of(t) + " WHERE id >= " + n(first));
    add(t, STATE_IOQUEUE_LARGE_LIMIT, 60 * 1000 * 1000);
    bool large = fetch_count(t) == STATE_IOQUEUE_LARGE_LIMIT;
    exec(std::string("DELETE FROM ") + table_of(t));
    return medium ? (large ? "both?" : "medium") : large ? "large" : "small";
  };
  const struct {
    int64_t size;
    const char *cls;
  } cases[] = {{0, "small"},          {99999, "small"},    {100000, "medium"},
               {49999999, "medium"}, {50000000, "large"}, {INT64_C(5000000000), "large"}};
  for (const auto &c : cases) EXPECT_STREQ(c.cls, classify(c.size)) << c.size;
}

TEST_P(QueuesBothTest, OneFetchTakesEachClassUpToItsLimitSmallFirst) {
  const int t = GetParam();
  add(t, 10, 60 * 1000 * 1000);
  add(t, 150, 200 * 1000);
  add(t, 1600, 500);
  add(t, 3, 500, 0, 0, 1);  // scheduled: never offered
  apr_array_header_t *arr = nullptr;
  ASSERT_EQ(0, state_fetch_ioqueue_pending(t, s, &arr, mp));
  ASSERT_EQ(1500 + 100 + 5, arr->nelts);
  std::set<int64_t> seen;
  for (int k = 0; k < arr->nelts; k++) {
    const state_info_t *r = at(arr, k);
    int64_t expect = k < 1500 ? 500 : k < 1600 ? 200 * 1000 : 60 * 1000 * 1000;
    ASSERT_EQ(expect, r->size) << k;
    ASSERT_EQ(0, r->queuestatus);
    ASSERT_EQ(qid(t, r->id), r->queueid);
    seen.insert(r->queueid);
  }
  EXPECT_EQ(static_cast<size_t>(arr->nelts), seen.size());
}

TEST_P(QueuesBothTest, PendingRecordCarriesTheTreeRecordsValues) {
  const int t = GetParam();
  // Queue entry: size 5, never scheduled; tree record: size 77, delayed 7 times.
  int64_t id = add(t, 1, 5, 0, 7);
  exec(std::string("UPDATE ") + (t == STATE_IOQUEUE_UP ? "localpaths" : "remotepaths") +
       " SET size = 77 WHERE id = " + n(id));
  apr_array_header_t *arr = nullptr;
  ASSERT_EQ(0, state_fetch_ioqueue_pending(t, s, &arr, mp));
  ASSERT_EQ(1, arr->nelts);
  const state_info_t *r = at(arr, 0);
  EXPECT_EQ(7, r->pausedcount);
  EXPECT_EQ(77, r->size);
  EXPECT_EQ(id, r->id);
  EXPECT_EQ(qid(t, id), r->queueid);
  EXPECT_TRUE(SI_VALID(r, label) && SI_VALID(r, filetype));
}

// Entries scheduled once come back in about 1 fetch of 11; new ones always.
// The random source is seeded so that the fixed bound cannot flake.
TEST_P(QueuesBothTest, ThinningByAttemptCount) {
  const int t = GetParam();
  sqlite3_test_control(SQLITE_TESTCTRL_PRNG_SEED, 20 + t, nullptr);
  int64_t fresh = add(t, 20, 500, 0);
  add(t, 1000, 500, 1);
  const int fetches = 300;
  int64_t thinned = 0;
  for (int f = 0; f < fetches; f++) {
    apr_pool_t *fp = nullptr;
    apr_pool_create(&fp, mp);
    apr_array_header_t *arr = nullptr;
    ASSERT_EQ(0, state_fetch_ioqueue_pending(t, s, &arr, fp));
    int nfresh = 0;
    for (int k = 0; k < arr->nelts; k++) {
      if (at(arr, k)->id < fresh + 20)
        nfresh++;
      else
        thinned++;
    }
    ASSERT_EQ(20, nfresh) << "fetch " << f;
    ASSERT_EQ(0, state_fail_ioqueue(t, s, queueids_of(arr, fp), fp));
    apr_pool_destroy(fp);
  }
  double p = 1.0 / 11, mean = 1000 * p, sigma = std::sqrt(1000 * p * (1 - p) / fetches);
  EXPECT_NEAR(mean, static_cast<double>(thinned) / fetches, 3 * sigma);
  // Failing pending entries changed nothing.
  EXPECT_EQ("1000", query(std::string("SELECT COUNT(*) FROM ") + table_of(t) +
                          " WHERE pausedcount = 1 AND queuestatus = 0"));
}

// ---- status changes, done and late reports ----

TEST_P(QueuesBothTest, StatusStepsCountOnlySchedulingOfPendingEntries) {
  const int t = GetParam();
  int64_t q = qid(t, add(t, 1, 500));
  const struct {
    const char *step;
    std::function<int()> run;
    const char *after;
  } steps[] = {
      {"schedule", [&] { return state_schedule_ioqueue(t, s, list({q}), mp); }, "1:1"},
      {"schedule again", [&] { return state_schedule_ioqueue(t, s, list({q}), mp); }, "1:1"},
      {"fail", [&] { return state_fail_ioqueue(t, s, list({q}), mp); }, "0:1"},
      {"fail again", [&] { return state_fail_ioqueue(t, s, list({q}), mp); }, "0:1"},
      {"schedule after fail", [&] { return state_schedule_ioqueue(t, s, list({q}), mp); }, "1:2"},
      {"same id twice in a list", [&] { return state_change_ioqueue_status(t, s, list({q, q}), 0, mp); }, "0:2"},
      {"unknown ids", [&] { return state_schedule_ioqueue(t, s, list({q + 1000, -1}), mp); }, "0:2"},
      {"empty list", [&] { return state_schedule_ioqueue(t, s, list({}), mp); }, "0:2"},
  };
  for (const auto &st : steps) {
    EXPECT_EQ(0, st.run()) << st.step;
    EXPECT_EQ(st.after, entry_state(t, q)) << st.step;
  }
}

TEST_P(QueuesBothTest, DoneRemovesListedEntriesAndAnEmptyListTakesNoLock) {
  const int t = GetParam();
  int64_t first = add(t, 3, 500);
  ASSERT_EQ(0, state_done_ioqueue(t, s, list({}), mp));
  ASSERT_EQ(0, state_done_ioqueue(7, s, list({}), mp));  // the type is not even looked at
  EXPECT_EQ(nullptr, usage("plock"));
  EXPECT_EQ(nullptr, usage("tlock"));
  ASSERT_EQ(0, state_done_ioqueue(t, s, list({qid(t, first), qid(t, first + 2), 99999}), mp));
  EXPECT_EQ(n(first + 1), query(std::string("SELECT group_concat(id) FROM ") + table_of(t)));
  EXPECT_NE(nullptr, usage("plock"));
}

// Queue ids are never handed out again: a report for an entry that a trim
// removed cannot reach the entry queued after it.
TEST_P(QueuesBothTest, LateReportsForATrimmedEntryLeaveNewerEntriesAlone) {
  const int t = GetParam();
  int64_t id = add(t, 1, 500);
  int64_t old = qid(t, id);
  ASSERT_EQ(0, state_schedule_ioqueue(t, s, list({old}), mp));
  // The entry's record goes away while its transfer runs: trimmed.
  exec(std::string("DELETE FROM ") + (t == STATE_IOQUEUE_UP ? "localpaths" : "remotepaths") + " WHERE id = " + n(id));
  ASSERT_EQ(0, state_trim_ioqueue(t, s, mp));
  ASSERT_EQ("", entry_state(t, old));
  // The record comes back and is queued again; then the same after a purge.
  for (int round = 0; round < 2; round++) {
    int64_t again = qid(t, add(t, 1, 500));
    EXPECT_GT(again, old);
    EXPECT_EQ(0, state_fail_ioqueue(t, s, list({old}), mp));
    EXPECT_EQ(0, state_schedule_ioqueue(t, s, list({old}), mp));
    EXPECT_EQ(0, state_done_ioqueue(t, s, list({old}), mp));
    EXPECT_EQ("0:0", entry_state(t, again));
    ASSERT_EQ(0, state_purge_ioqueue(t, s, mp));
    old = again;
  }
  EXPECT_EQ(0, state_purge_ioqueue(t, s, mp));  // empty
}

// ---- stalled fetch ----

TEST_P(QueuesBothTest, StalledEntriesAreFilesScheduledMoreThanTwiceWithTheirPaths) {
  const int t = GetParam();
  const bool up = t == STATE_IOQUEUE_UP;
  const char *tree = up ? "localpaths" : "remotepaths";
  int64_t many = add(t, 7, 500, 3);     // 7 stalled candidates, 5 come back
  int64_t twice = add(t, 1, 500, 2);    // not yet stalled
  int64_t folder = add(t, 1, 500, 9);   // its record became a directory
  exec(std::string("UPDATE ") + tree + " SET filetype = 2 WHERE id = " + n(folder));
  exec(std::string("UPDATE ") + tree + " SET labelid = 2 WHERE id >= " + n(many));  // named a.txt
  apr_array_header_t *arr = nullptr;
  ASSERT_EQ(0, state_fetch_ioqueue_stalled(t, s, &arr, mp));
  ASSERT_EQ(5, arr->nelts);
  for (int k = 0; k < arr->nelts; k++) {
    const state_info_t *r = at(arr, k);
    EXPECT_TRUE(r->id >= many && r->id < many + 7) << r->id;
    EXPECT_EQ(3, r->pausedcount);
    ASSERT_TRUE(SI_VALID(r, fullpath));
    EXPECT_STREQ("docs/a.txt", r->fullpath);
  }
  (void)twice;
  // The directory is not stalled but still offered as pending.
  exec(std::string("DELETE FROM ") + table_of(t) + " WHERE id < " + n(folder));
  ASSERT_EQ(0, state_fetch_ioqueue_stalled(t, s, &arr, mp));
  EXPECT_EQ(0, arr->nelts);
  exec(std::string("UPDATE ") + table_of(t) + " SET pausedcount = 0");
  ASSERT_EQ(0, state_fetch_ioqueue_pending(t, s, &arr, mp));
  ASSERT_EQ(1, arr->nelts);
  EXPECT_EQ(folder, at(arr, 0)->id);
}

TEST_F(QueuesTest, StalledRecordWithoutAPathIsStillReported) {
  // Its parent row is missing from the tree, so no path can be built.
  exec("INSERT INTO localpaths (id, pid, filetype, labelid, shortdigest) VALUES (50, 49, 1, 2, 77)");
  exec("INSERT INTO upqueue (shortdigest, id, size, pausedcount) VALUES (77, 50, 1, 3)");
  apr_array_header_t *arr = nullptr;
  ASSERT_EQ(0, state_fetch_upqueue_stalled(s, &arr, mp));
  ASSERT_EQ(1, arr->nelts);
  EXPECT_EQ(50, at(arr, 0)->id);
  EXPECT_FALSE(SI_VALID(at(arr, 0), fullpath));
}

// ---- trim, count, purge ----

TEST_F(QueuesTest, TrimRulesOfBothQueues) {
  // Extra content: a local file carrying remote 12's content, so that a
  // download of it is surplus by (a).
  rows("localpaths", "id pid filetype labelid shortdigest", {{5, 1, 1, 3, 0xb1}});
  rows("remotepaths", "id pid filetype labelid blobid active shortdigest", {{15, 11, 1, 13, 0, 1, 0xb5}});
  const struct {
    const char *rule;
    int type;
    int64_t id, shortdigest, status;
    bool kept;
  } cases[] = {
      {"up: needed", STATE_IOQUEUE_UP, 2, 0xa1, 0, true},
      {"up (a): content at the service, scheduled", STATE_IOQUEUE_UP, 5, 0xb1, 1, false},
      {"up (b): no local row has the content", STATE_IOQUEUE_UP, 4, 0xc1, 0, false},
      {"up (c): the local row is gone", STATE_IOQUEUE_UP, 77, 0xa2, 0, false},
      {"down: needed, scheduled", STATE_IOQUEUE_DOWN, 15, 0xb5, 1, true},
      {"down (a): content already local, scheduled", STATE_IOQUEUE_DOWN, 12, 0xb1, 1, false},
      {"down (b): no remote row has the content", STATE_IOQUEUE_DOWN, 13, 0xc2, 0, false},
      {"down (c): the remote row is gone", STATE_IOQUEUE_DOWN, 88, 0xb3, 0, false},
  };
  std::vector<int64_t> qids;
  for (const auto &c : cases) qids.push_back(entry(c.type, c.id, c.shortdigest, c.status));
  ASSERT_EQ(0, state_trim_downqueue(s, mp));
  ASSERT_EQ(0, state_trim_upqueue(s, mp));
  for (size_t k = 0; k < qids.size(); k++)
    EXPECT_EQ(cases[k].kept, entry_state(cases[k].type, qids[k]) != "") << cases[k].rule;
}

TEST_P(QueuesBothTest, CountByShortDigestSeesEveryStatus) {
  const int t = GetParam();
  int64_t id = add(t, 1, 500, 0, 0, 1);
  int count = -5;
  ASSERT_EQ(0, state_count_ioqueue_by_shortdigest(t, s, &count, 65536 + id, mp));
  EXPECT_EQ(1, count);
  ASSERT_EQ(0, state_count_ioqueue_by_shortdigest(t, s, &count, 4242, mp));
  EXPECT_EQ(0, count);
  ASSERT_EQ(0, state_purge_ioqueue(t, s, mp));
  EXPECT_EQ("0", query(std::string("SELECT COUNT(*) FROM ") + table_of(t)));
  EXPECT_EQ(0, state_purge_ioqueue(t, s, mp));
}

// ---- prefill ----

TEST_F(QueuesTest, PrefillQueuesWhatTheFilterAccepts) {
  rows("localpaths", "id pid filetype labelid size shortdigest dirty",
       {{6, 1, 1, 3, 60, 0xa6, 1}, {7, 1, 1, 3, 70, 0xa7, 1}, {8, 1, 1, 3, 80, 0xa8, 0}});
  rows("remotepaths", "id pid filetype labelid blobid size active shortdigest dirty",
       {{16, 11, 1, 13, 0, 160, 1, 0xa6, 1}, {17, 11, 1, 13, 0, 170, 1, 0xb7, 1}});
  exec("INSERT INTO blobs (blobid, shortdigest) VALUES (5, 161)");  // a.txt's content 0xa1 is stored
  auto odd_digests = [](void *ctx, int64_t sd) {
    static_cast<std::vector<int64_t> *>(ctx)->push_back(sd);
    return static_cast<int>(sd & 1);
  };
  std::vector<int64_t> asked;
  ASSERT_EQ(0, state_prefill_upqueue(s, &asked, odd_digests, mp));
  // Dirty local files without a blob: 6 and 7; the filter takes the odd one.
  EXPECT_EQ((std::set<int64_t>{0xa6, 0xa7}), std::set<int64_t>(asked.begin(), asked.end()));
  EXPECT_EQ("167:7:70:0:0", table("SELECT shortdigest, id, size, queuestatus, pausedcount FROM upqueue "
                                               "ORDER BY id DESC"));
  asked.clear();
  ASSERT_EQ(0, state_prefill_downqueue(s, &asked, odd_digests, mp));
  // Dirty live included remote files whose content is not local: 12 and 17 (16's is local,
  // 13 is excluded, 14 deleted).
  EXPECT_EQ((std::set<int64_t>{0xb1, 0xb7}), std::set<int64_t>(asked.begin(), asked.end()));
  EXPECT_EQ("183:17:170 177:12:30", table("SELECT shortdigest, id, size FROM downqueue ORDER BY id DESC"));
  // Already queued: the inserts are ignored.
  ASSERT_EQ(0, state_prefill_downqueue(s, &asked, odd_digests, mp));
  EXPECT_EQ("2", query("SELECT COUNT(*) FROM downqueue"));
}

// ---- bad queue types ----

TEST_F(QueuesTest, OtherQueueTypesFailWithTheirMessageAndChangeNothing) {
  add(STATE_IOQUEUE_UP, 2, 500);
  add(STATE_IOQUEUE_DOWN, 2, 500, 3);
  entry(STATE_IOQUEUE_UP, 77, 0xa2);  // surplus: a wrong dispatch of trim would remove it
  std::string before = both_queues();
  apr_array_header_t *arr = nullptr;
  int count = -7;
  int64_t q = qid(STATE_IOQUEUE_DOWN, 1002);
  const struct {
    const char *op;
    std::function<int()> run;
    const char *message;
  } cases[] = {
      {"pending", [&] { return state_fetch_ioqueue_pending(2, s, &arr, mp); }, "bad queue type 2"},
      {"stalled", [&] { return state_fetch_ioqueue_stalled(2, s, &arr, mp); }, "bad queue type 2"},
      {"done", [&] { return state_done_ioqueue(2, s, list({q}), mp); }, "bad queue type 2"},
      {"trim", [&] { return state_trim_ioqueue(2, s, mp); }, "bad queue type 2"},
      {"schedule", [&] { return state_schedule_ioqueue(2, s, list({q}), mp); }, "warn bad queuetype 2"},
      {"fail", [&] { return state_fail_ioqueue(2, s, list({q}), mp); }, "warn bad queuetype 2"},
      {"count", [&] { return state_count_ioqueue_by_shortdigest(2, s, &count, 65536 + 1002, mp); },
       "warn bad queuetype 2"},
      {"purge", [&] { return state_purge_ioqueue(2, s, mp); }, "bad queuetype 2"},
  };
  for (const auto &c : cases) {
    LogMark mark;
    arr = nullptr;
    EXPECT_EQ(1, c.run()) << c.op;
    std::string log = mark.since();
    EXPECT_NE(std::string::npos, log.find(c.message)) << c.op << ": " << log;
    if (strncmp(c.message, "warn", 4) != 0) {
      EXPECT_EQ(std::string::npos, log.find("warn bad queuetype")) << c.op;
    }
    if (arr) {
      EXPECT_EQ(0, arr->nelts) << c.op;
    }
    EXPECT_EQ(before, both_queues()) << c.op;
  }
  EXPECT_EQ(-7, count);
}

// ---- back-off, clean lists ----

TEST_F(QueuesTest, BackOffDoublesUpTo256SecondsFromOneTimestamp) {
  rows("localpaths", "id pid filetype labelid pausedcount",
       {{20, 1, 1, 3, 0}, {21, 1, 1, 3, 0}, {22, 1, 1, 3, 7}, {23, 1, 1, 3, 8}, {24, 1, 1, 3, 40}, {25, 1, 1, 3, 0}});
  rows("remotepaths", "id pid filetype labelid blobid active pausedcount",
       {{20, 11, 1, 13, 0, 1, 0}, {21, 11, 1, 13, 0, 1, 0}, {22, 11, 1, 13, 0, 1, 7}, {23, 11, 1, 13, 0, 1, 8},
        {24, 11, 1, 13, 0, 1, 40}, {25, 11, 1, 13, 0, 1, 0}});
  const int64_t S = 1000 * 1000;
  const struct {
    int64_t id, count, delay;  // after the list: pausedcount and pauseduntil - now
  } expect[] = {{20, 1, S}, {21, 1, S}, {22, 8, 128 * S}, {23, 9, 256 * S}, {24, 41, 256 * S},
                {25, 2, 2 * S} /* listed twice: 1 s, then 2 s from the raised count */};
  for (const char *tree : {"localpaths", "remotepaths"}) {
    apr_array_header_t *ids = list({20, 21, 22, 23, 24, 25, 25, 999});  // 999: no record, no failure
    int64_t t0 = apr_time_now();
    ASSERT_EQ(0, strcmp(tree, "localpaths") == 0 ? state_delay_next_local_attempt_list(s, ids, mp)
                                                  : state_delay_next_remote_attempt_list(s, ids, mp));
    int64_t t1 = apr_time_now();
    int64_t stamp = 0;
    for (const auto &e : expect) {
      std::string where = std::string(" FROM ") + tree + " WHERE id = " + n(e.id);
      EXPECT_EQ(n(e.count), query("SELECT pausedcount" + where)) << tree << " " << e.id;
      int64_t until = std::stoll(query("SELECT pauseduntil" + where));
      EXPECT_GE(until - e.delay, t0) << tree << " " << e.id;
      EXPECT_LE(until - e.delay, t1) << tree << " " << e.id;
      if (stamp) {
        EXPECT_EQ(stamp, until - e.delay) << "one timestamp for the list";
      }
      stamp = until - e.delay;
    }
  }
  EXPECT_EQ(0, state_delay_next_local_attempt_list(s, list({}), mp));
}

TEST_F(QueuesTest, MarkCleanSparesDirectoriesAndNegativeIds) {
  rows("localpaths", "id pid filetype labelid dirty", {{-1, 1, 1, 3, 1}, {30, 1, 1, 3, 1}, {31, 1, 99, 3, 1}});
  ASSERT_EQ(0, state_mark_local_clean_if_nondir_list(s, list({2, 4, -1, 30, 31, 999}), mp));
  EXPECT_EQ("-1:1 1:0 2:0 3:0 4:1 30:0 31:0", table("SELECT id, dirty FROM localpaths WHERE id != 0 ORDER BY id"));
  EXPECT_EQ(0, state_mark_local_clean_if_nondir_list(s, list({}), mp));
}

// ---- sums and counts ----

TEST_F(QueuesTest, ProgressSumsCountPendingAndScheduledEntries) {
  int64_t ub = -1, uf = -1, db_ = -1, df = -1;
  ASSERT_EQ(0, state_summarize_progress(s, &ub, &uf, &db_, &df, mp));
  EXPECT_EQ((std::vector<int64_t>{0, 0, 0, 0}), (std::vector<int64_t>{ub, uf, db_, df}));
  add(STATE_IOQUEUE_UP, 2, 100);
  add(STATE_IOQUEUE_UP, 1, 1000, 1, 0, 1);
  add(STATE_IOQUEUE_DOWN, 3, 7);
  exec("INSERT INTO upqueue (shortdigest, id, size) VALUES (1, -5, 100000)");  // ids below 0 are not counted
  ASSERT_EQ(0, state_summarize_progress(s, &ub, &uf, &db_, &df, mp));
  EXPECT_EQ((std::vector<int64_t>{1200, 3, 21, 3}), (std::vector<int64_t>{ub, uf, db_, df}));
  // A pair with one output missing is skipped whole.
  ub = uf = db_ = df = -9;
  ASSERT_EQ(0, state_summarize_progress(s, &ub, nullptr, nullptr, &df, mp));
  EXPECT_EQ((std::vector<int64_t>{-9, -9}), (std::vector<int64_t>{ub, df}));
  ASSERT_EQ(0, state_summarize_progress(s, nullptr, nullptr, &db_, &df, mp));
  EXPECT_EQ((std::vector<int64_t>{-9, 21, 3}), (std::vector<int64_t>{ub, db_, df}));
}

// The sums are kept by the connection as the queues change and counted
// afresh only when another connection committed or the connection is new:
// after every kind of change they equal the full count, and only those two
// cases count again.
TEST_F(QueuesTest, ProgressSumsFollowEveryChangeWithoutCountingAgain) {
  auto full = [&]() {
    return query("SELECT (SELECT COUNT(*) || ':' || IFNULL(SUM(size), 0) FROM upqueue WHERE id >= 0) || ' ' || "
                 "(SELECT COUNT(*) || ':' || IFNULL(SUM(size), 0) FROM downqueue WHERE id >= 0)");
  };
  auto summary = [&]() {
    int64_t ub = -1, uf = -1, db_ = -1, df = -1;
    EXPECT_EQ(0, state_summarize_progress(s, &ub, &uf, &db_, &df, mp));
    return n(uf) + ":" + n(ub) + " " + n(df) + ":" + n(db_);
  };
  // SQL through the handle's own connection, as the engine's statements run.
  auto own = [&](const std::string &q) {
    return s->db ? sqlite3_exec(s->db, q.c_str(), nullptr, nullptr, nullptr) : SQLITE_MISUSE;
  };
  auto done = [&](int type, int64_t id) {
    return state_done_ioqueue(type, s, list({qid(type, id)}), mp);
  };
  add(STATE_IOQUEUE_UP, 3, 100);
  add(STATE_IOQUEUE_DOWN, 2, 7);
  const int64_t u0 = next_id - 5, d0 = next_id - 2;
  const struct {
    const char *what;
    std::function<int()> change;
    bool counts;  // counted afresh at the next summary
  } cases[] = {
      {"first summary", [] { return 0; }, true},
      {"insert", [&] { return own("INSERT INTO upqueue (shortdigest, id, size) VALUES (7001, 7001, 5000)"); }, false},
      {"insert with id below 0", [&] { return own("INSERT INTO downqueue (shortdigest, id, size) VALUES (7002, -3, 9)"); },
       false},
      {"ignored duplicate",
       [&] { return own("INSERT OR IGNORE INTO upqueue (shortdigest, id, size) VALUES (7001, 7003, 1)"); }, false},
      {"replaced entry",
       [&] { return own("INSERT OR REPLACE INTO upqueue (shortdigest, id, size) VALUES (7001, 7004, 60)"); }, false},
      {"size changed", [&] { return own("UPDATE downqueue SET size = 70 WHERE id = " + n(d0)); }, false},
      {"id changed below 0", [&] { return own("UPDATE upqueue SET id = -8 WHERE id = " + n(u0)); }, false},
      {"id changed back", [&] { return own("UPDATE upqueue SET id = " + n(u0) + " WHERE id = -8"); }, false},
      {"scheduled and failed",
       [&] {
         const int64_t q = qid(STATE_IOQUEUE_UP, u0 + 1);
         return state_schedule_ioqueue(STATE_IOQUEUE_UP, s, list({q}), mp) ||
                state_fail_ioqueue(STATE_IOQUEUE_UP, s, list({q}), mp);
       },
       false},
      {"done", [&] { return done(STATE_IOQUEUE_DOWN, d0 + 1); }, false},
      {"rolled back", [&] { return own("BEGIN; DELETE FROM upqueue; INSERT INTO downqueue (shortdigest, id, size) "
                                       "VALUES (7005, 7005, 3); ROLLBACK"); }, false},
      // Fails at its second row (two entries of one content): the first
      // row's change is undone with it.
      {"statement aborted",
       [&] { return own("UPDATE upqueue SET shortdigest = 4242, size = size + 1") == SQLITE_CONSTRAINT ? 0 : 1; },
       false},
      {"surplus trimmed", [&] { return state_trim_ioqueue(STATE_IOQUEUE_UP, s, mp); }, false},
      {"another connection's insert",
       [&] {
         exec("INSERT INTO downqueue (shortdigest, id, size) VALUES (7006, 7006, 11)");
         return 0;
       },
       true},
      {"new connection",
       [&] {
         state_set_linger_open(s, -1);
         int64_t l = 0;
         int rc = state_fetch_dirty_count(s, &l, nullptr, mp);
         state_set_linger_open(s, 60);
         return rc || s->db != nullptr;
       },
       true},
      {"purged", [&] { return state_purge_ioqueue(STATE_IOQUEUE_DOWN, s, mp); }, false},
  };
  for (const auto &c : cases) {
    const int64_t before = QUERY_USAGE[STATE_REPLACE_QUEUETOTALS_QUERY].calls;
    ASSERT_EQ(0, c.change()) << c.what << ": " << (s->db ? sqlite3_errmsg(s->db) : "closed");
    EXPECT_EQ(full(), summary()) << c.what;
    EXPECT_EQ(c.counts ? 1 : 0, QUERY_USAGE[STATE_REPLACE_QUEUETOTALS_QUERY].calls - before) << c.what;
  }
  // The totals' own rows are no changes of state.db (the count that decides
  // when it is vacuumed): two entries done are two changes.
  add(STATE_IOQUEUE_UP, 2, 10);
  ASSERT_EQ(full(), summary());
  const int64_t changes = s->changes;
  ASSERT_EQ(0, state_done_ioqueue(STATE_IOQUEUE_UP, s, list({qid(STATE_IOQUEUE_UP, next_id - 1),
                                                              qid(STATE_IOQUEUE_UP, next_id - 2)}), mp));
  EXPECT_EQ(2, s->changes - changes);
  EXPECT_EQ(full(), summary());
  // Nor are the rows of a recount (another connection committed).
  exec("INSERT INTO downqueue (shortdigest, id, size) VALUES (7007, 7007, 13)");
  const int64_t before = s->changes, recounts = QUERY_USAGE[STATE_REPLACE_QUEUETOTALS_QUERY].calls;
  EXPECT_EQ(full(), summary());
  EXPECT_EQ(1, QUERY_USAGE[STATE_REPLACE_QUEUETOTALS_QUERY].calls - recounts);
  EXPECT_EQ(0, s->changes - before);
}

// Every write of a queue runs a totals trigger; a function called there
// could fail, so SQLite would give each such write a statement journal (a
// copy of every page it changes, in a temporary file once it grows), which
// made a first sync's queue inserts some ten times dearer. The programs,
// triggers included, as EXPLAIN lists them on the state's own connection.
TEST_F(QueuesTest, QueueWritesRunTheTotalsTriggersWithoutFunctionCalls) {
  int64_t ub = 0, uf = 0, db_ = 0, df = 0;
  ASSERT_EQ(0, state_summarize_progress(s, &ub, &uf, &db_, &df, mp));
  ASSERT_NE(nullptr, s->db);
  auto opcodes = [&](const std::string &sql) {
    sqlite3_stmt *st = nullptr;
    std::string ops;
    EXPECT_EQ(SQLITE_OK, sqlite3_prepare_v2(s->db, ("EXPLAIN " + sql).c_str(), -1, &st, nullptr)) << sql;
    while (st && sqlite3_step(st) == SQLITE_ROW)
      ops += std::string(" ") + reinterpret_cast<const char *>(sqlite3_column_text(st, 1));
    sqlite3_finalize(st);
    return ops + " ";
  };
  std::vector<std::string> writes;
  for (int id : {STATE_INSERT_UPQUEUE_QUERY, STATE_DELETE_UPQUEUE_BY_QUEUEID_QUERY, STATE_INSERT_DOWNQUEUE_QUERY,
                 STATE_DELETE_DOWNQUEUE_BY_QUEUEID_QUERY})
    writes.push_back(state_autogen_entry(id)->sql);
  writes.push_back("UPDATE upqueue SET id = id, size = size + 1");
  writes.push_back("UPDATE downqueue SET id = id, size = size + 1");
  for (const std::string &sql : writes) {
    const std::string ops = opcodes(sql);
    EXPECT_NE(std::string::npos, ops.find(" Program ")) << "no trigger runs: " << sql;
    EXPECT_EQ(std::string::npos, ops.find(" Function ")) << sql << ":" << ops;
    EXPECT_EQ(std::string::npos, ops.find(" PureFunc ")) << sql << ":" << ops;
  }
  // The check itself: a trigger that calls a function fails it.
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(s->db, "DROP TRIGGER temp.queuetotals_upqueue_insert; "
                                           "CREATE TEMP TRIGGER queuetotals_upqueue_insert AFTER INSERT ON upqueue "
                                           "BEGIN SELECT abs(NEW.size); END",
                                    nullptr, nullptr, nullptr));
  EXPECT_NE(std::string::npos, opcodes(writes[0]).find(" Function "));
}

TEST_F(QueuesTest, DirtyCountsSkipTheSyncRootAndExcludedRemoteRows) {
  int64_t l = -1, r = -1;
  ASSERT_EQ(0, state_fetch_dirty_count(s, &l, &r, mp));
  // Local: a.txt and sub/ (directories count). Remote: 12 and the deleted 14;
  // never 1 (the sync root) nor 13 (excluded).
  EXPECT_EQ(2, l);
  EXPECT_EQ(2, r);
  exec("UPDATE remotepaths SET excluded = -1 WHERE id = 13");  // included again
  r = -1;
  ASSERT_EQ(0, state_fetch_dirty_count(s, nullptr, &r, mp));
  EXPECT_EQ(3, r);
}

// ---- query plans on the real schema ----

// EXPLAIN QUERY PLAN rows as a tree: a path-table scan is nested in a loop
// over a queue when an earlier sibling of it (or of an ancestor up to the
// nearest subquery that runs once) walks a queue.
struct PlanRow {
  int id, parent;
  std::string detail;
};

std::vector<PlanRow> plan_of(sqlite3 *db, const std::string &sql) {
  std::vector<PlanRow> out;
  sqlite3_stmt *st = nullptr;
  if (sqlite3_prepare_v2(db, ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &st, nullptr) != SQLITE_OK) return out;
  while (sqlite3_step(st) == SQLITE_ROW)
    out.push_back({sqlite3_column_int(st, 0), sqlite3_column_int(st, 1),
                   reinterpret_cast<const char *>(sqlite3_column_text(st, 3))});
  sqlite3_finalize(st);
  return out;
}

bool starts(const std::string &s, const char *p) { return s.compare(0, strlen(p), p) == 0; }

// "" when the plan is acceptable, else what is wrong.
std::string plan_fault(const std::vector<PlanRow> &plan) {
  if (plan.empty()) return "no plan";
  auto is_queue_loop = [](const std::string &d) {
    return starts(d, "SCAN upqueue") || starts(d, "SEARCH upqueue") || starts(d, "SCAN downqueue") ||
           starts(d, "SEARCH downqueue");
  };
  auto runs_once = [](const std::string &d) {
    return starts(d, "LIST SUBQUERY") || starts(d, "SCALAR SUBQUERY") || starts(d, "MATERIALIZE");
  };
  for (size_t k = 0; k < plan.size(); k++) {
    const std::string &d = plan[k].detail;
    if (d.find("AUTOMATIC") != std::string::npos) return d;
    if (!(starts(d, "SCAN localpaths") || starts(d, "SCAN remotepaths"))) continue;
    // Walk up: earlier siblings at each level are the outer loops.
    size_t node = k;
    while (true) {
      for (size_t j = 0; j < node; j++)
        if (plan[j].parent == plan[node].parent && is_queue_loop(plan[j].detail))
          return d + " inside " + plan[j].detail;
      if (plan[node].parent == 0) break;
      size_t up = node;
      for (size_t j = 0; j < plan.size(); j++)
        if (plan[j].id == plan[node].parent) up = j;
      if (up == node || runs_once(plan[up].detail)) break;
      node = up;
    }
  }
  return "";
}

TEST_F(QueuesTest, QueueReadsUseIndexesOnTheRealSchema) {
  const int ids[] = {STATE_SELECT_UPQUEUE_PENDING_SMALL_QUERY,   STATE_SELECT_UPQUEUE_PENDING_MEDIUM_QUERY,
                     STATE_SELECT_UPQUEUE_PENDING_LARGE_QUERY,   STATE_SELECT_DOWNQUEUE_PENDING_SMALL_QUERY,
                     STATE_SELECT_DOWNQUEUE_PENDING_MEDIUM_QUERY, STATE_SELECT_DOWNQUEUE_PENDING_LARGE_QUERY,
                     STATE_DELETE_UPQUEUE_SURPLUS_QUERY,         STATE_DELETE_DOWNQUEUE_SURPLUS_QUERY,
                     STATE_SELECT_UPQUEUE_NUM_BY_SHORTDIGEST_QUERY, STATE_SELECT_DOWNQUEUE_NUM_BY_SHORTDIGEST_QUERY,
                     STATE_SELECT_UPQUEUE_STALLED_QUERY,         STATE_SELECT_DOWNQUEUE_STALLED_QUERY};
  for (int id : ids) {
    const state_autogen_entry_t *e = state_autogen_entry(id);
    ASSERT_NE(nullptr, e) << id;
    EXPECT_EQ("", plan_fault(plan_of(db, e->sql))) << e->name;
  }
  // The check itself: without the short-digest indexes the trims fail it,
  // whether SQLite builds a temporary index or scans inside the loop.
  exec("DROP INDEX localpaths_shortdigest_idx");
  exec("DROP INDEX remotepath_shortdigest_idx");
  for (const char *pragma : {"PRAGMA automatic_index = ON", "PRAGMA automatic_index = OFF"}) {
    exec(pragma);
    for (int id : {STATE_DELETE_UPQUEUE_SURPLUS_QUERY, STATE_DELETE_DOWNQUEUE_SURPLUS_QUERY})
      EXPECT_NE("", plan_fault(plan_of(db, state_autogen_entry(id)->sql))) << pragma << " " << id;
  }
}

}  // namespace
