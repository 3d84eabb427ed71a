// The todo passes of a reconcile round over one small fixture: pass 1 step
// by step, the back-off, pass 2's queue requests, and the delayed list the
// worker writes between the passes.
#include <apr_strings.h>

#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "recon/recon_rebuild.h"
#include "recon/recon_todo.h"
#include "recon/recon_verify.h"
#include "recon_fixture.h"
#include "state/state_remote.h"
#include "sync.h"

namespace {

using Entries = std::vector<std::pair<int32_t, int64_t>>;

class TodoTest : public ReconTest {
 protected:
  void SetUp() override {
    ReconTest::SetUp();
    opts.rootsyncid = 10;
    build();
  }
  // The one fixture of every pass test:
  //   local  1 docs/ (dirty), 2 docs/a.txt (dirty, 0xa1), 3 docs/b.txt (0xa2),
  //          4 docs/c.txt (0xa3)
  //   remote 10 root, 11 docs/ (dirty), 12 docs/a.txt (0xb1, histid 77),
  //          13 docs/p.txt (dirty, pending blob), 14 docs/old.txt (inactive, 0xa3)
  void build() {
    exec("DELETE FROM localpaths WHERE id > 0; DELETE FROM remotepaths WHERE id > 0;"
         "DELETE FROM blobs WHERE blobid > 0; DELETE FROM upqueue; DELETE FROM downqueue");
    local(1, 0, 2, "docs");
    local(2, 1, 1, "a.txt", 0xa1);
    local(3, 1, 1, "b.txt", 0xa2);
    local(4, 1, 1, "c.txt", 0xa3);
    exec("UPDATE localpaths SET dirty = 1, size = 100 WHERE id IN (1, 2); UPDATE localpaths SET size = 100");
    remote(10, 0, 2, "");
    remote(11, 10, 2, "docs");
    blob(100, 0);
    blob(101, 1);
    blob(102, 0);
    remote(12, 11, 1, "a.txt", 1, 100, 0xb1);
    remote(13, 11, 1, "p.txt", 1, 101, 0xb2);
    remote(14, 11, 1, "old.txt", -1, 102, 0xa3);
    exec("UPDATE remotepaths SET dirty = 1 WHERE id IN (11, 13); UPDATE remotepaths SET histid = 77, size = 50 "
         "WHERE id = 12; UPDATE blobs SET shortdigest = (SELECT shortdigest FROM remotepaths r WHERE r.blobid = "
         "blobs.blobid) WHERE blobid > 0");
  }
  apr_array_header_t *todo(const Entries &entries) {
    apr_array_header_t *t = apr_array_make(mp, STATE_TODO_ROOM, sizeof(state_postprocess_t));
    for (const auto &e : entries) state_push_postprocess(t, e.first, e.second);
    return t;
  }
  // Runs pass 1; the rescan list joined with ",".
  int pass1(const Entries &entries, std::string *rescan = nullptr) {
    apr_array_header_t *list = nullptr;
    int r = state_process_todo_pass1(s, nullptr, todo(entries), &list, mp);
    if (rescan && r == 0) {
      rescan->clear();
      for (int k = 0; k < list->nelts; k++) *rescan += std::string(k ? "," : "") + APR_ARRAY_IDX(list, k, const char *);
    }
    return r;
  }
  int pass2(const Entries &entries) {
    apr_array_header_t *list = nullptr;
    int r = state_process_todo_pass2(s, nullptr, todo(entries), &list, mp);
    EXPECT_TRUE(r != 0 || list->nelts == 0);
    return r;
  }
  std::string snapshot() {
    return query("SELECT group_concat(id || ':' || dirty || ':' || pausedcount, ' ') FROM localpaths") + "/" +
           query("SELECT group_concat(id || ':' || dirty || ':' || pausedcount, ' ') FROM remotepaths") + "/" +
           query("SELECT count(*) FROM upqueue") + query("SELECT count(*) FROM downqueue");
  }
};

TEST_F(TodoTest, PassOneStepByStep) {
  const int64_t orphanruns = runs(STATE_UPDATE_REMOTEPATH_HIDE_ORPHANS_TREE_QUERY);
  const struct {
    const char *what;
    Entries entries;
    const char *rescan, *sql, *want;
  } cases[] = {
      {"empty list", {}, "", nullptr, nullptr},
      {"root and negative ids are never deleted", {{PP_LOCAL_DELETE_ROW, 0}, {PP_LOCAL_DELETE_ROW, -3}}, "", nullptr,
       nullptr},
      {"a folder is rescanned once; a gone row adds nothing",
       {{PP_LOCAL_RESCAN, 1}, {PP_LOCAL_RESCAN, 1}, {PP_LOCAL_RESCAN, 99}, {PP_LOCAL_RESCAN, 1}, {PP_LOCAL_RESCAN, 0}},
       "docs,", nullptr, nullptr},
      {"a clean child then its folder's recalculation",
       {{PP_LOCAL_RECALC_DIRTY, 1}, {PP_LOCAL_CLEAN, 2}}, "", "SELECT dirty FROM localpaths WHERE id = 1", "0"},
      {"a child with a pending blob does not keep its remote folder dirty", {{PP_REMOTE_RECALC_DIRTY, 11}}, "",
       "SELECT dirty FROM remotepaths WHERE id = 11", "0"},
      {"the live subtree is marked, and not the inactive row", {{PP_REMOTE_TREE_DIRTY, 11}}, "",
       "SELECT group_concat(id) FROM remotepaths WHERE dirty", "11,12,13"},
      {"a deleted local row", {{PP_LOCAL_DELETE_ROW, 3}}, "", "SELECT count(*) FROM localpaths WHERE id = 3", "0"},
      {"a case conflict deletes the local row", {{PP_LOCAL_CASE_CONFLICT, 4}, {PP_LOCAL_CASE_CONFLICT, 99}}, "",
       "SELECT count(*) FROM localpaths WHERE id = 4", "0"},
      {"a settled deletion loses the rows below it, and keeps its own",
       {{PP_LOCAL_FORGET_BELOW, 1}, {PP_LOCAL_FORGET_BELOW, 0}, {PP_LOCAL_FORGET_BELOW, -1}}, "",
       "SELECT group_concat(id) FROM localpaths WHERE id > -1", "0,1"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    build();
    const std::string before = snapshot();
    std::string rescan = "?";
    ASSERT_EQ(0, pass1(c.entries, &rescan));
    EXPECT_EQ(c.rescan, rescan);
    if (c.sql)
      EXPECT_EQ(c.want, query(c.sql));
    else
      EXPECT_EQ(before, snapshot());
  }
  EXPECT_TRUE(logged("not deleting local id 0"));
  EXPECT_TRUE(logged("not deleting local id -3"));
  EXPECT_TRUE(logged("local conflict for `docs/c.txt`"));
  EXPECT_EQ(orphanruns, runs(STATE_UPDATE_REMOTEPATH_HIDE_ORPHANS_TREE_QUERY));

  // Report-only codes change no row.
  build();
  std::string before = snapshot();
  ASSERT_EQ(0, pass1({{PP_REMOTE_PAUSED, 12}, {PP_LOCAL_PAUSED, 2}, {PP_REMOTE_FILE_INUSE, 12},
                      {PP_LOCAL_FILE_INUSE, 2}, {PP_DIR_LOCKED, 1}}));
  EXPECT_EQ(before, snapshot());

  // Forgotten remote rows: one orphan propagation, none when every fetch failed.
  ASSERT_EQ(0, pass1({{PP_REMOTE_FORGET, 999}}));
  EXPECT_EQ(orphanruns, runs(STATE_UPDATE_REMOTEPATH_HIDE_ORPHANS_TREE_QUERY));
  ASSERT_EQ(0, pass1({{PP_REMOTE_FORGET, 12}, {PP_REMOTE_FORGET, 14}, {PP_REMOTE_FORGET, 999}}));
  EXPECT_EQ(orphanruns + 1, runs(STATE_UPDATE_REMOTEPATH_HIDE_ORPHANS_TREE_QUERY));
  EXPECT_EQ("", query("SELECT id FROM remotepaths WHERE id IN (12, 14)"));
  EXPECT_TRUE(logged("remote case-conflict: `docs/a.txt`"));
  EXPECT_EQ("", query("SELECT id FROM clashlosers"));

  // The loser of a name clash is recorded in the transaction that forgets
  // its row, before the row goes (a failing deletion leaves both); its
  // deleted row drops the record.
  build();
  ASSERT_EQ(0, pass1({{PP_REMOTE_LOSER, 12}, {PP_REMOTE_LOSER, 999}}));
  EXPECT_EQ("", query("SELECT id FROM remotepaths WHERE id = 12"));
  EXPECT_EQ("12|11|a.txt|docs/a.txt", query("SELECT id || '|' || pid || '|' || label || '|' || path FROM clashlosers"));
  ASSERT_EQ(0, pass1({{PP_REMOTE_GONE, 14}}));
  EXPECT_EQ("12", query("SELECT id FROM clashlosers"));
  ASSERT_EQ(0, pass1({{PP_REMOTE_GONE, 12}}));
  EXPECT_EQ("", query("SELECT id FROM clashlosers"));
  build();
  exec("CREATE TRIGGER refuse BEFORE DELETE ON remotepaths WHEN old.id = 12 BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_EQ(1, pass1({{PP_REMOTE_LOSER, 12}}));
  EXPECT_EQ("12", query("SELECT id FROM remotepaths WHERE id = 12"));
  EXPECT_EQ("12", query("SELECT id FROM clashlosers"));
  exec("DROP TRIGGER refuse");

  // A failing statement ends the pass; later entries are not applied.
  build();
  exec("CREATE TRIGGER refuse BEFORE DELETE ON localpaths WHEN old.id = 3 BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_EQ(1, pass1({{PP_LOCAL_DELETE_ROW, 3}, {PP_LOCAL_DELETE_ROW, 4}, {PP_LOCAL_RECALC_DIRTY, 1}}));
  EXPECT_EQ("1", query("SELECT count(*) FROM localpaths WHERE id = 4"));
  EXPECT_EQ("1", query("SELECT dirty FROM localpaths WHERE id = 1"));
  exec("DROP TRIGGER refuse");
}

// A remote row the walk looked at is clean, but for the mark of content to
// put back: the flush's to clear, also after its put-back failed.
TEST_F(TodoTest, ARowLookedAtKeepsTheMarkOfContentToPutBack) {
  exec("UPDATE remotepaths SET dirty = " + std::to_string(STATE_DIRTY_UNSEEN_DELETION) + " WHERE id = 14");
  ASSERT_EQ(0, pass1({{PP_REMOTE_CLEAN, 13}, {PP_REMOTE_CLEAN, 14}}));
  EXPECT_EQ("13:0 14:3", query("SELECT group_concat(id || ':' || dirty, ' ') FROM remotepaths WHERE id IN (13, 14)"));
}

TEST_F(TodoTest, BackOffDoublesTo256Seconds) {
  const int64_t S = 1000 * 1000;
  Entries six(6, {PP_REMOTE_DELAY, 12});
  six.push_back({PP_LOCAL_DELAY, 2});
  ASSERT_EQ(0, pass1(six));
  int64_t now = apr_time_now();
  EXPECT_EQ("6", query("SELECT pausedcount FROM remotepaths WHERE id = 12"));
  int64_t left = std::stoll(query("SELECT pauseduntil FROM remotepaths WHERE id = 12")) - now;
  EXPECT_GT(left, 31 * S);
  EXPECT_LE(left, 32 * S);
  EXPECT_EQ("1", query("SELECT pausedcount FROM localpaths WHERE id = 2"));
  for (int k = 7; k <= 10; k++) {
    ASSERT_EQ(0, state_delay_next_remote_attempt(s, 12, mp));
    now = apr_time_now();
    left = std::stoll(query("SELECT pauseduntil FROM remotepaths WHERE id = 12")) - now;
    EXPECT_GT(left, (k < 9 ? 64 << (k - 7) : 256) * S - S) << k;
    EXPECT_LE(left, (k < 9 ? 64 << (k - 7) : 256) * S) << k;
  }
  EXPECT_EQ(0, state_delay_next_local_attempt(s, 999, mp));  // no row: nothing, and no failure
}

TEST_F(TodoTest, PassTwoQueuesOnlyContentNoOtherRowHas) {
  // A download of content no local row has; the same content locally: nothing.
  exec("UPDATE remotepaths SET dirty = 1 WHERE id = 12");
  ASSERT_EQ(0, pass2({{PP_QUEUE_DOWNLOAD, 12}}));
  EXPECT_EQ("177|12|50", query("SELECT shortdigest || '|' || id || '|' || size FROM downqueue"));
  // The remote row settled by a later step of the walk: nothing to fetch.
  exec("DELETE FROM downqueue; UPDATE remotepaths SET dirty = 0 WHERE id = 12");
  ASSERT_EQ(0, pass2({{PP_QUEUE_DOWNLOAD, 12}}));
  EXPECT_EQ("0", query("SELECT count(*) FROM downqueue"));
  exec("UPDATE remotepaths SET dirty = 1 WHERE id = 12; UPDATE localpaths SET shortdigest = 177 WHERE id = 3");
  ASSERT_EQ(0, pass2({{PP_QUEUE_DOWNLOAD, 12}}));
  EXPECT_EQ("0", query("SELECT count(*) FROM downqueue"));

  // Two uploads of one content give one row; content that only an inactive
  // remote row holds is still uploaded, and the trim keeps it.
  exec("UPDATE localpaths SET shortdigest = 161 WHERE id IN (2, 3)");
  ASSERT_EQ(0, pass2({{PP_QUEUE_UPLOAD, 2}, {PP_QUEUE_UPLOAD, 3}, {PP_QUEUE_UPLOAD, 4}}));
  EXPECT_EQ("161:2 163:4", query("SELECT group_concat(shortdigest || ':' || id, ' ') FROM upqueue"));
  ASSERT_EQ(0, state_trim_upqueue(s, mp));
  EXPECT_EQ("161:2 163:4", query("SELECT group_concat(shortdigest || ':' || id, ' ') FROM upqueue"));

  // Rows that are gone or are no files are skipped.
  exec("DELETE FROM upqueue");
  ASSERT_EQ(0, pass2({{PP_QUEUE_DOWNLOAD, 999}, {PP_QUEUE_DOWNLOAD, 11}, {PP_QUEUE_DOWNLOAD, 13},
                      {PP_QUEUE_DOWNLOAD, 14}, {PP_QUEUE_UPLOAD, 1}, {PP_QUEUE_UPLOAD, 999}}));
  EXPECT_EQ("00", query("SELECT count(*) FROM upqueue") + query("SELECT count(*) FROM downqueue"));
  // Pass 1 ignores queue requests, pass 2 everything else.
  ASSERT_EQ(0, pass1({{PP_QUEUE_UPLOAD, 2}, {PP_QUEUE_DOWNLOAD, 12}}));
  ASSERT_EQ(0, pass2({{PP_LOCAL_DELETE_ROW, 2}, {PP_LOCAL_RESCAN, 1}}));
  EXPECT_EQ("00", query("SELECT count(*) FROM upqueue") + query("SELECT count(*) FROM downqueue"));
  EXPECT_EQ("1", query("SELECT count(*) FROM localpaths WHERE id = 2"));
}

// ---- the delayed list ----

class DelayedTest : public TodoTest {
 protected:
  std::string report(apr_array_header_t *t) {
    memset(s->taskstatus->delayed, 'x', 10);
    EXPECT_EQ(0, sync_note_paused_files(nullptr, s, t, s->taskstatus, mp));
    return std::string(s->taskstatus->delayed, strnlen(s->taskstatus->delayed, sizeof s->taskstatus->delayed));
  }
};

TEST_F(DelayedTest, LinesOfTheRound) {
  // Twelve paused remote files: ten lines.
  for (int k = 0; k < 12; k++) remote(200 + k, 11, 1, "f" + std::to_string(k), 1, 100, 0);
  apr_array_header_t *t = todo({});
  for (int k = 0; k < 12; k++) state_push_postprocess(t, PP_REMOTE_PAUSED, 200 + k);
  std::string want;
  for (int k = 0; k < 10; k++) want += "10#docs/f" + std::to_string(k) + "\n";
  EXPECT_EQ(want, report(t));

  EXPECT_EQ("31:77#docs/a.txt\n", report(todo({{PP_REMOTE_FILE_INUSE, 12}})));
  EXPECT_EQ("20#docs/a.txt\n32#docs/b.txt\n34#docs\n",
            report(todo({{PP_LOCAL_DELAY, 2}, {PP_LOCAL_FILE_INUSE, 3}, {PP_DIR_LOCKED, 1}, {PP_LOCAL_CLEAN, 2},
                         {PP_LOCAL_PAUSED, 999}})));
  t = todo({});
  state_push_postprocess_path(t, PP_DELETE_FAILED, "gone/x.txt");
  EXPECT_EQ("41#gone/x.txt\n", report(t));

  // A carried path that does not fit is skipped but counts as a line.
  t = todo({});
  state_push_postprocess_path(t, PP_DELETE_INUSE, std::string(3000, 'p').c_str());
  for (int k = 0; k < 10; k++) state_push_postprocess(t, PP_REMOTE_PAUSED, 200 + k);
  want.clear();
  for (int k = 0; k < 9; k++) want += "10#docs/f" + std::to_string(k) + "\n";
  EXPECT_EQ(want, report(t));

  EXPECT_EQ("", report(todo({})));
}

TEST_F(DelayedTest, PathEntriesLiveInTheRoundsPool) {
  // The round's pool owns every carried path: destroying it releases them
  // all, also those past the tenth line (checked by the sanitizer builds).
  apr_pool_t *round = nullptr;
  ASSERT_EQ(APR_SUCCESS, apr_pool_create(&round, mp));
  apr_array_header_t *t = apr_array_make(round, STATE_TODO_ROOM, sizeof(state_postprocess_t));
  for (int k = 0; k < 10000; k++)
    ASSERT_EQ(0, state_push_postprocess_path(t, PP_DELETE_INUSE, ("busy/" + std::to_string(k)).c_str()));
  const std::string list = report(t);
  EXPECT_EQ(10u, count(list, "\n"));
  EXPECT_EQ(0u, list.find("33#busy/0\n"));
  apr_array_header_t *rescan = nullptr;
  ASSERT_EQ(0, state_process_todo_pass1(s, nullptr, t, &rescan, round));
  apr_pool_destroy(round);
}

}  // namespace

namespace {

// Every worker of the rebuild, the passes and the checks refuses to run
// outside a locked operation, and changes nothing.
TEST_F(TodoTest, WorkersDemandTheLock) {
  apr_array_header_t *rows = apr_array_make(mp, 1, sizeof(state_info_t *));
  state_info_t one;
  memset(&one, 0, sizeof one);
  SI_SET(&one, id, 3);
  APR_ARRAY_PUSH(rows, state_info_t *) = &one;
  apr_array_header_t *t = todo({{PP_LOCAL_DELETE_ROW, 3}, {PP_QUEUE_UPLOAD, 2}});
  apr_array_header_t *rescan = nullptr;
  const std::vector<std::pair<const char *, std::function<int()>>> workers = {
      {"prune", [&] { return state_prune_localpath_by_ids_locked(s, rows, mp); }},
      {"populate", [&] { return state_populate_localpaths_locked(s, apr_array_make(mp, 1, sizeof(void *)), 0, mp); }},
      {"todo pass 1", [&] { return state_process_todo_locked(s, nullptr, t, &rescan, 1, mp); }},
      {"todo pass 2", [&] { return state_process_todo_locked(s, nullptr, t, &rescan, 2, mp); }},
      {"local delay", [&] { return state_delay_next_local_attempt_locked(s, 2, mp); }},
      {"remote delay", [&] { return state_delay_next_remote_attempt_locked(s, 12, mp); }},
      {"path state", [&] { return state_rebuild_pathstate_locked(s, mp); }},
      {"check", [&] { return state_check_anomalies_locked(s, mp); }},
  };
  const std::string before = snapshot();
  for (const auto &w : workers) {
    SCOPED_TRACE(w.first);
    const size_t asserts = count(log(), "assert failed: state is not locked");
    EXPECT_EQ(1, w.second());
    EXPECT_EQ(asserts + 1, count(log(), "assert failed: state is not locked"));
  }
  EXPECT_EQ(before, snapshot());
}

}  // namespace
