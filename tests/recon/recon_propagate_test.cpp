// Dirtiness, deletion and orphan propagation over the path tables; the
// lock every reconciliation worker demands; and the query plans of the
// statements that repeat once per tree level.
#include <apr_tables.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "recon/recon_digest.h"
#include "recon/recon_exclusions.h"
#include "recon/recon_localtree.h"
#include "recon/recon_propagate.h"
#include "recon/recon_subtree.h"
#include "recon/recon_walk.h"
#include "recon_fixture.h"

namespace {

class PropagateTest : public ReconTest {
 protected:
  void SetUp() override {
    ReconTest::SetUp();
    opts.rootsyncid = 10;
    opts.websyncid = 20;
    remote(10, 0, 2, "");
    remote(20, 0, 2, "web");
    exec("UPDATE remotepaths SET pathcrc = 0 WHERE id = 10");
  }
};

// ---- dirtiness ----

TEST_F(PropagateTest, LocalDirtinessClimbsAtMost301LevelsPerCall) {
  // A dirty file under a chain of n clean folders, the local root on top.
  struct {
    int n;
    int64_t runs;
    bool limited;
  } cases[] = {{5, 6, false}, {300, 301, true}, {302, 301, true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.n);
    exec("DELETE FROM localpaths WHERE id > 0; UPDATE localpaths SET dirty = 0");
    log_rotate();
    chain("localpaths", 1, 0, c.n - 1);
    local(5000, c.n - 1, 1, "f");
    exec("UPDATE localpaths SET dirty = 1 WHERE id = 5000");
    const int64_t before = runs(STATE_UPDATE_LOCALPATH_CLIMB_DIRTYNESS_QUERY);
    ASSERT_EQ(0, state_local_propagate_dirtyness(s, mp));
    EXPECT_EQ(c.runs, runs(STATE_UPDATE_LOCALPATH_CLIMB_DIRTYNESS_QUERY) - before);
    EXPECT_EQ(c.limited, logged("propagate local dirtyness may not have completed"));
    const bool complete = c.n <= 301;
    EXPECT_EQ(complete ? "" : "0", ids("localpaths", "dirty = 0"));
    if (!complete) {
      // The next call finishes the climb.
      ASSERT_EQ(0, state_local_propagate_dirtyness(s, mp));
      EXPECT_EQ("", ids("localpaths", "dirty = 0"));
    }
  }
}

TEST_F(PropagateTest, DirtinessMarksOnlyFoldersThatCanBeWalked) {
  // A dirty row with id 0 marks nothing, wherever it hangs.
  local(5, 0, 2, "a");
  exec("UPDATE localpaths SET pid = 5, dirty = 1 WHERE id = 0");
  ASSERT_EQ(0, state_local_propagate_dirtyness(s, mp));
  EXPECT_EQ("0:1 5:0", col("localpaths", "dirty"));

  // Remote: an inactive folder stops the climb; the sync root's dirt stays
  // below row 0, which is not live.
  remote(11, 10, 2, "gone", 0);
  remote(12, 11, 1, "f");
  remote(13, 10, 2, "live");
  remote(14, 13, 1, "g");
  exec("UPDATE remotepaths SET dirty = 1 WHERE id IN (12, 14)");
  ASSERT_EQ(0, state_remote_propagate_dirtyness(s, mp));
  EXPECT_EQ("0:0 10:1 11:0 12:1 13:1 14:1 20:0", col("remotepaths", "dirty"));
}

// ---- deletions, orphans, inactive rows ----

TEST_F(PropagateTest, DeletionsReachDown31LevelsPerCall) {
  remote(100, 10, 2, "deleted", 0);
  chain("remotepaths", 101, 100, 33);  // 101..133, all live
  remote(30, 10, 1, "file");
  remote(31, 30, 1, "child of a file");
  // Parents with an id of 0 or below are never judged: row 0 is not live,
  // yet the roots below it stay.
  remote(-5, 0, 2, "neg", 0);
  remote(61, -5, 1, "x");
  // A dirty row without a path CRC, cleaned only by a call that ends.
  remote(70, 10, 1, "hidden");
  exec("UPDATE remotepaths SET dirty = 1 WHERE id = 70");

  const int64_t before = runs(STATE_UPDATE_REMOTEPATH_PROPAGATE_DELETIONS_INDEXED_QUERY);
  ASSERT_EQ(0, state_remote_propagate_deletions(s, mp));
  EXPECT_EQ(31, runs(STATE_UPDATE_REMOTEPATH_PROPAGATE_DELETIONS_INDEXED_QUERY) - before);
  EXPECT_TRUE(logged("propagate remote deletions may not have completed"));
  EXPECT_EQ("132 133", ids("remotepaths", "id > 100 AND id < 200 AND active > 0"));
  EXPECT_EQ("-1", query("SELECT active FROM remotepaths WHERE id = 31"));
  EXPECT_EQ("1", query("SELECT dirty FROM remotepaths WHERE id = 70"));

  log_rotate();
  ASSERT_EQ(0, state_remote_propagate_deletions(s, mp));
  EXPECT_FALSE(logged("may not have completed"));
  EXPECT_EQ("", ids("remotepaths", "id > 100 AND id < 200 AND active > 0"));
  EXPECT_EQ("0", query("SELECT dirty FROM remotepaths WHERE id = 70"));
  EXPECT_EQ("-5:0 0:0 10:1 20:1 61:1", col("remotepaths", "active", "id < 30 OR id = 61"));
  // Deactivation leaves the dirty flags alone.
  EXPECT_EQ("", ids("remotepaths", "dirty != 0"));
}

// A folder removed at the service (deleted, or renamed or moved away, which
// the service does as a delete) arrives as its own inactive dirty row and
// its subtree's inactive dirty rows. The walk handles the whole subtree
// through the folder alone (its local copy goes) and makes only that row
// clean; what lies below can never be walked, so it must not stay dirty
// below the clean folder.
TEST_F(PropagateTest, NothingStaysDirtyBelowADeletedFolder) {
  remote(40, 10, 2, "box", -1);
  remote(41, 40, 1, "f1", -1);
  remote(42, 40, 2, "sub", -1);
  remote(43, 42, 1, "f2", -1);
  remote(44, 42, 1, "f3");        // still live: deactivated first
  remote(46, 10, 1, "gone", -1);  // below a live folder: the walk reaches it
  remote(30, 10, 1, "file");
  remote(31, 30, 1, "child of a file");
  remote(-5, 0, 2, "neg", 0);  // parents below 1 are never judged
  remote(61, -5, 1, "x", -1);
  // Path CRCs as the round trip gives them before it propagates (a row
  // without one is cleaned on that ground alone).
  exec("UPDATE remotepaths SET dirty = 1 WHERE id IN (40, 41, 42, 43, 44, 46, 31, 61); "
       "UPDATE remotepaths SET pathcrc = id WHERE id > 10");
  const std::string invariant =
      "SELECT IFNULL(group_concat(p.id || '>' || c.id, ' '), '') FROM remotepaths p JOIN remotepaths c "
      "ON c.pid = p.id WHERE p.dirty = 0 AND c.dirty != 0 AND c.id != p.id AND p.id > 0";

  // At the deletions' limit nothing is cleaned yet.
  exec("UPDATE remotepaths SET active = 1 WHERE id = 44");
  chain("remotepaths", 101, 40, 33);
  exec("UPDATE remotepaths SET dirty = 1 WHERE id = 133; UPDATE remotepaths SET pathcrc = id WHERE id > 100");
  ASSERT_EQ(0, state_remote_propagate_deletions(s, mp));
  EXPECT_EQ("31 40 41 42 43 44 46 61 133", ids("remotepaths", "dirty != 0"));
  ASSERT_EQ(0, state_remote_propagate_deletions(s, mp));
  EXPECT_EQ("40 46 61", ids("remotepaths", "dirty != 0"));
  EXPECT_EQ("", ids("remotepaths", "id > 40 AND id < 200 AND active > 0"));

  // The walk's graft of the deletion makes the folder clean; then the tree
  // is in step, also when the pages split the subtree over two rounds.
  exec("UPDATE remotepaths SET dirty = 0 WHERE id IN (40, 46)");
  EXPECT_EQ("", query(invariant));
  remote(45, 42, 1, "late", -1);
  exec("UPDATE remotepaths SET dirty = 1, pathcrc = 45 WHERE id = 45");
  EXPECT_EQ("42>45", query(invariant));
  ASSERT_EQ(0, state_remote_propagate_deletions(s, mp));
  EXPECT_EQ("", query(invariant));
  EXPECT_EQ("61", ids("remotepaths", "dirty != 0"));
  // A file this device's own deletion took unseen keeps its mark until the
  // flush has put it back.
  remote(47, 42, 1, "taken unseen", -1);
  exec("UPDATE remotepaths SET dirty = 3, pathcrc = 47 WHERE id = 47");
  ASSERT_EQ(0, state_remote_propagate_deletions(s, mp));
  EXPECT_EQ("47 61", ids("remotepaths", "dirty != 0"));
}

TEST_F(PropagateTest, OrphansAreHiddenOneLevelPerCallAfterTheFirstTwo) {
  exec("UPDATE remotepaths SET pathcrc = 5 WHERE id = 20");
  remote(50, 49, 2, "orphan");  // 49 does not exist
  remote(51, 50, 2, "child");
  remote(52, 51, 2, "grandchild");
  remote(53, 52, 1, "great-grandchild");
  exec("UPDATE remotepaths SET pathcrc = id, dirty = 1 WHERE id BETWEEN 50 AND 53");
  ASSERT_EQ(0, state_remote_propagate_orphans(s, mp));
  EXPECT_EQ("50:NULL:0 51:NULL:0 52:52:1 53:53:1",
            query("SELECT group_concat(id || ':' || IFNULL(pathcrc, 'NULL') || ':' || dirty, ' ') FROM "
                  "(SELECT * FROM remotepaths WHERE id >= 50 ORDER BY id)"));
  ASSERT_EQ(0, state_remote_propagate_orphans(s, mp));
  EXPECT_EQ("50 51 52", ids("remotepaths", "pathcrc IS NULL"));
  // The roots below row 0 stay visible.
  EXPECT_EQ("0:0 10:0 20:5", col("remotepaths", "pathcrc", "id < 50"));
}

TEST_F(PropagateTest, SingleStatementOperations) {
  remote(30, 10, 2, "a");
  remote(31, 30, 1, "b", -1);           // inactive, clean: deleted
  remote(32, 30, 1, "c", -1);           // inactive, dirty: kept
  remote(33, 30, 1, "d", 0);            // active exactly 0: kept
  remote(-3, 0, 2, "neg");              // ids of 0 or below never get dirty
  exec("UPDATE remotepaths SET dirty = 1 WHERE id = 32");
  ASSERT_EQ(0, state_delete_remote_inactive(s, mp));
  EXPECT_EQ("-3 0 10 20 30 32 33", ids("remotepaths", "1"));

  ASSERT_EQ(0, state_mark_remote_all_dirty(s, mp));
  EXPECT_EQ("-3 0", ids("remotepaths", "dirty = 0"));
  ASSERT_EQ(0, state_update_remote_dirty_by_pid(s, 30, 0, mp));
  EXPECT_EQ("-3 0 32 33", ids("remotepaths", "dirty = 0"));
  ASSERT_EQ(0, state_mark_remote_kids_dirty(s, 30, mp));
  EXPECT_EQ("-3 0", ids("remotepaths", "dirty = 0"));

  exec("UPDATE remotepaths SET pausedcount = 2 WHERE id = 32; UPDATE remotepaths SET pauseduntil = 9 WHERE id = 33");
  local(5, 0, 1, "x");
  exec("UPDATE localpaths SET pausedcount = 1, pauseduntil = 7 WHERE id = 5");
  auto unpause_changes = [&] { return usage("state_unpause_all") ? usage("state_unpause_all")->changes : -1; };
  ASSERT_EQ(0, state_unpause_all(s, mp));
  EXPECT_EQ("0|0\n", sql("SELECT (SELECT count(*) FROM localpaths WHERE pausedcount OR pauseduntil),"
                         " (SELECT count(*) FROM remotepaths WHERE pausedcount OR pauseduntil)"));
  EXPECT_EQ(3, unpause_changes());
  // Nothing paused: nothing written.
  ASSERT_EQ(0, state_unpause_all(s, mp));
  EXPECT_EQ(3, unpause_changes());
}

// ---- the lock ----

// Every worker of reconciliation's table maintenance and local tree queries,
// called without the state lock: each refuses with the same line, result 1,
// and no row moves.
TEST_F(PropagateTest, WorkersRefuseToRunWithoutTheLock) {
  local(1, 0, 2, "a");
  remote(11, 10, 2, "a");
  exec("UPDATE localpaths SET dirty = 1 WHERE id = 1; UPDATE remotepaths SET dirty = 1, excluded = 1 WHERE id = 11");
  state_info_t top = {}, child = {};
  SI_SET(&top, id, 0);
  SI_SET(&top, pathcrc, 0);
  SI_SET(&top, label, "");
  SI_SET(&child, id, 1);
  SI_SET(&child, label, "a");
  apr_array_header_t *arr = apr_array_make(mp, 4, sizeof(state_info_t *));
  apr_array_header_t *kids = nullptr;
  int64_t n1 = 0, n2 = 0;
  int halt = 0, limited = 0;
  state_info_t out = {};
  // A work item that would be marked, hashed and saved.
  state_rebuild_todo_t item = {};
  item.dir = "";
  item.label = "f";
  item.finfo.filetype = APR_REG;
  item.digest = "0123456789abcdef0123456789abcdef01234567";
  apr_array_header_t *todo = apr_array_make(mp, 1, sizeof(state_rebuild_todo_t *));
  APR_ARRAY_PUSH(todo, state_rebuild_todo_t *) = &item;
  struct {
    const char *name;
    std::function<int()> call;
  } workers[] = {
      {"state_walk_locked",
       [&] { return state_walk_locked(s, &top, state_walk_fetch_all_local_kids_cb, s, nullptr, nullptr, 1, 128, mp); }},
      {"state_walk_fetch_all_local_kids_cb", [&] { return state_walk_fetch_all_local_kids_cb(s, &top, &kids, mp); }},
      {"state_walk_fetch_all_remote_kids_cb", [&] { return state_walk_fetch_all_remote_kids_cb(s, &top, &kids, mp); }},
      {"state_walk_action_change_local_pathcrc_cb",
       [&] { return state_walk_action_change_local_pathcrc_cb(s, &top, &child, mp); }},
      {"state_walk_action_change_remote_pathcrc_cb",
       [&] { return state_walk_action_change_remote_pathcrc_cb(s, &top, &child, mp); }},
      {"state_reset_pathcrc_locked", [&] { return state_reset_pathcrc_locked(s, 1, 0, mp); }},
      {"state_reset_pathcrc_if_needed_locked", [&] { return state_reset_pathcrc_if_needed_locked(s, mp); }},
      {"state_fix_remote_pathcrc_locked", [&] { return state_fix_remote_pathcrc_locked(s, mp); }},
      {"state_fix_remote_exclusions_locked", [&] { return state_fix_remote_exclusions_locked(s, mp); }},
      {"state_reset_remote_exclusions_locked", [&] { return state_reset_remote_exclusions_locked(s, mp); }},
      {"state_repeat_statement_locked",
       [&] {
         return state_repeat_statement_locked(s, state_update_remotepath_wipeout_all_exclusions, "wipe", 1, &limited);
       }},
      {"state_local_propagate_dirtyness_locked", [&] { return state_local_propagate_dirtyness_locked(s, mp); }},
      {"state_remote_propagate_dirtyness_locked", [&] { return state_remote_propagate_dirtyness_locked(s, mp); }},
      {"state_remote_propagate_deletions_locked", [&] { return state_remote_propagate_deletions_locked(s, mp); }},
      {"state_remote_propagate_orphans_locked", [&] { return state_remote_propagate_orphans_locked(s, mp); }},
      {"state_mark_remote_all_dirty_locked", [&] { return state_mark_remote_all_dirty_locked(s, mp); }},
      {"state_update_remote_dirty_by_pid_locked", [&] { return state_update_remote_dirty_by_pid_locked(s, 10, 0, mp); }},
      {"state_delete_remote_inactive_locked", [&] { return state_delete_remote_inactive_locked(s, mp); }},
      {"state_unpause_all_locked", [&] { return state_unpause_all_locked(s, mp); }},
      {"state_walk_active_remote_locked",
       [&] { return state_walk_active_remote_locked(s, 10, state_count_all_descendents_cb, nullptr, &halt, 0, mp); }},
      {"state_mark_remote_tree_dirty_cb", [&] { return state_mark_remote_tree_dirty_cb(s, &child, &halt, mp); }},
      {"state_fetch_active_remote_descendents_locked",
       [&] { return state_fetch_active_remote_descendents_locked(s, 10, arr, 0, 0, mp); }},
      {"state_fetch_active_remote_shareroot_descendents_locked",
       [&] { return state_fetch_active_remote_shareroot_descendents_locked(s, 10, arr, 0, mp); }},
      {"state_fetch_active_remote_count_locked",
       [&] { return state_fetch_active_remote_count_locked(s, 10, &n1, &n2, mp); }},
      {"state_mark_remote_tree_dirty_locked", [&] { return state_mark_remote_tree_dirty_locked(s, 10, mp); }},
      {"state_fetch_local_kids_by_path_locked", [&] { return state_fetch_local_kids_by_path_locked(s, "", arr, mp); }},
      {"state_change_local_label_by_id_locked",
       [&] { return state_change_local_label_by_id_locked(s, 1, "b", mp); }},
      {"state_mkdir_local_locked", [&] { return state_mkdir_local_locked(s, "x/y", &out, mp); }},
      {"state_fetch_local_kids_where_dirty_changed_locked",
       [&] { return state_fetch_local_kids_where_dirty_changed_locked(s, 0, 0, arr, mp); }},
      {"state_walk_local_test_locked", [&] { return state_walk_local_test_locked(s, mp); }},
      {"state_mark_items_wo_digest_locked", [&] { return state_mark_items_wo_digest_locked(s, todo, mp); }},
      {"state_save_digests_locked", [&] { return state_save_digests_locked(s, todo, mp); }},
  };
  // The connection open, as a worker would find it inside a locked
  // operation: a worker that skipped the test would write through it.
  state_set_linger_open(s, 60);
  state_info_t root = {};
  ASSERT_EQ(0, state_fetch_remote_info_by_id(s, 10, &root, mp));
  ASSERT_NE(nullptr, s->db);
  const std::string snapshot =
      sql("SELECT * FROM localpaths") + sql("SELECT * FROM remotepaths") + sql("SELECT * FROM digestcache");
  for (const auto &w : workers) {
    SCOPED_TRACE(w.name);
    log_rotate();
    EXPECT_EQ(1, w.call());
    EXPECT_TRUE(logged("assert failed: state is not locked"));
  }
  EXPECT_EQ(0, arr->nelts);
  EXPECT_EQ(0, item.needdigest);
  EXPECT_EQ(snapshot, sql("SELECT * FROM localpaths") + sql("SELECT * FROM remotepaths") +
                          sql("SELECT * FROM digestcache"));
}

// ---- the indexed forms ----

// A connection on a copy of a database, with a statement cache of its own.
struct Copy {
  sqlite3 *db = nullptr;
  sqlite3_stmt *cache[STATE_STMTCACHE_SLOTS] = {};
  ~Copy() {
    state_stmt_cache_clear(cache);
    sqlite3_close(db);
  }
  std::string dump() {
    std::string out;
    auto row = [](void *ctx, int n, char **v, char **) {
      auto *o = static_cast<std::string *>(ctx);
      for (int k = 0; k < n; k++) *o += std::string(v[k] ? v[k] : "NULL") + (k + 1 < n ? "|" : "\n");
      return 0;
    };
    sqlite3_exec(db, "SELECT * FROM remotepaths ORDER BY id; SELECT * FROM localpaths ORDER BY id", row, &out, nullptr);
    return out;
  }
};

// Each indexed form against the catalogue statement it stands for, on two
// copies of one varied tree (parents missing or below 1, files with
// children, every kind of active, dirty, excluded and missing path CRC),
// executed side by side until nothing changes: the same rows after every
// execution.
class IndexedFormsTest : public PropagateTest {
 protected:
  // The varied tree, written into the test's database and copied to
  // dir/fixture.db.
  std::string varied_fixture();
};

std::string IndexedFormsTest::varied_fixture() {
  uint32_t seed = 12345;
  auto pick = [&seed](uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % n;
  };
  exec("BEGIN");
  for (int64_t id = -3; id <= 400; id++) {
    if (id == 0 || id == 10 || id == 20) continue;
    const uint32_t p = pick(20);
    // Mostly an earlier row; else a missing row, a row below 1, or row 0.
    const int64_t pid = p < 15 ? (id > 1 ? static_cast<int64_t>(pick(static_cast<uint32_t>(id - 1))) + 1 : 10)
                        : p < 17 ? 1000 + id : p < 19 ? -1 - static_cast<int64_t>(pick(3)) : 0;
    const int64_t active[] = {-1, 0, 1, 1, 1, 1};
    const int64_t excluded[] = {0, 0, 0, 0, 0, 1, -1, 2};
    run("INSERT INTO remotepaths (id, pid, filetype, labelid, active, dirty, excluded, pathcrc) "
        "VALUES (?, ?, ?, 0, ?, ?, ?, ?)",
        id, pid, static_cast<int64_t>(pick(3) ? 2 : 1), active[pick(6)], static_cast<int64_t>(pick(6) == 0),
        excluded[pick(8)], static_cast<int64_t>(pick(5) ? id : -7));
    if (id > 0 && id <= 300)
      run("INSERT INTO localpaths (id, pid, filetype, labelid, dirty) VALUES (?, ?, ?, 0, ?)", id,
          static_cast<int64_t>(pick(static_cast<uint32_t>(id))), static_cast<int64_t>(pick(3) ? 2 : 1),
          static_cast<int64_t>(pick(8) == 0));
  }
  exec("UPDATE remotepaths SET pathcrc = NULL WHERE pathcrc = -7; COMMIT");
  const std::string fixture = dir + "/fixture.db";
  exec("VACUUM INTO '" + fixture + "'");
  return fixture;
}

TEST_F(IndexedFormsTest, IndexedFormsChangeWhatTheCatalogueStatementsChange) {
  const std::string fixture = varied_fixture();

  // repeated: run until nothing changes (the single statements change
  // their rows again on every execution, so three do).
  const struct {
    const char *name;
    state_plain_stmt_fn_t catalogue, indexed;
    bool repeated;
  } pairs[] = {
      {"deletions", state_update_remotepath_propagate_deletions, state_update_remotepath_propagate_deletions_indexed, true},
      {"orphans", state_update_remotepath_hide_orphans_root, state_update_remotepath_hide_orphans_root_indexed, false},
      {"excluded dirty", state_update_remotepath_mark_all_excluded_dirty,
       state_update_remotepath_mark_all_excluded_dirty_indexed, false},
      {"negative spread", state_update_remotepath_spread_negative_exclusions,
       state_update_remotepath_spread_negative_exclusions_indexed, true},
      {"positive spread", state_update_remotepath_spread_positive_exclusions,
       state_update_remotepath_spread_positive_exclusions_indexed, true},
  };
  for (const auto &pair : pairs) {
    SCOPED_TRACE(pair.name);
    Copy a, b;
    for (Copy *c : {&a, &b}) {
      const std::string copy = dir + (c == &a ? "/a.db" : "/b.db");
      ASSERT_EQ(0, test_run("rm -f '" + copy + "'* && cp '" + fixture + "' '" + copy + "'"));
      ASSERT_EQ(SQLITE_OK, sqlite3_open_v2(copy.c_str(), &c->db, SQLITE_OPEN_READWRITE, nullptr));
    }
    int executions = 0, changed = 0;
    do {
      ASSERT_EQ(0, pair.catalogue(a.db, a.cache));
      ASSERT_EQ(0, pair.indexed(b.db, b.cache));
      changed = sqlite3_changes(a.db);
      EXPECT_EQ(changed, sqlite3_changes(b.db)) << "execution " << executions;
      ASSERT_EQ(a.dump(), b.dump()) << "execution " << executions;
    } while ((changed || !pair.repeated) && ++executions < (pair.repeated ? 50 : 3));
    if (pair.repeated) {
      EXPECT_LT(executions, 50);
    }
  }
}

// The climb against its one-statement form over all dirty rows, on the
// varied tree: for every limit of repeats, the climb leaves the rows that the
// catalogue statement leaves after as many executions, with the same number
// of executions and the same verdict on the limit.
TEST_F(IndexedFormsTest, ClimbChangesWhatTheCatalogueStatementChangesLevelByLevel) {
  const std::string fixture = varied_fixture();
  const struct {
    int which;
    const char *table;
    state_plain_stmt_fn_t catalogue;
    int climb;
  } sides[] = {
      {1, "localpaths", state_update_localpath_propagate_dirtyness, STATE_UPDATE_LOCALPATH_CLIMB_DIRTYNESS_QUERY},
      {2, "remotepaths", state_update_remotepath_propagate_dirtyness, STATE_UPDATE_REMOTEPATH_CLIMB_DIRTYNESS_QUERY},
  };
  auto dump = [](sqlite3 *on, const std::string &table) {
    std::string out;
    auto row = [](void *ctx, int n, char **v, char **) {
      auto *o = static_cast<std::string *>(ctx);
      for (int k = 0; k < n; k++) *o += std::string(v[k] ? v[k] : "NULL") + (k + 1 < n ? "|" : "\n");
      return 0;
    };
    sqlite3_exec(on, ("SELECT * FROM " + table + " ORDER BY id").c_str(), row, &out, nullptr);
    return out;
  };
  for (const auto &side : sides) {
    bool complete = false;
    int repeats = 0;
    for (; !complete; repeats++) {
      SCOPED_TRACE(std::string(side.table) + " repeats " + std::to_string(repeats));
      ASSERT_LT(repeats, 40);
      Copy a;
      const std::string copy = dir + "/a.db";
      ASSERT_EQ(0, test_run("rm -f '" + copy + "'* && cp '" + fixture + "' '" + copy + "'"));
      ASSERT_EQ(SQLITE_OK, sqlite3_open_v2(copy.c_str(), &a.db, SQLITE_OPEN_READWRITE, nullptr));
      int executions = 0, counter = repeats;
      while (true) {
        ASSERT_EQ(0, side.catalogue(a.db, a.cache));
        executions++;
        if (sqlite3_changes(a.db) == 0 || counter-- <= 0) break;
      }
      complete = counter >= 1;

      exec("ATTACH '" + fixture + "' AS fx; DELETE FROM " + side.table + "; INSERT INTO " + side.table +
           " SELECT * FROM fx." + side.table + "; DETACH fx");
      int limited = -1;
      const int64_t before = runs(side.climb);
      ASSERT_EQ(0, STATE_LOCKED(s, STATE_WRAP_STANDARD, mp,
                                state_climb_dirtyness_locked(s, side.which, repeats, &limited)));
      EXPECT_EQ(executions, runs(side.climb) - before);
      EXPECT_EQ(!complete, limited == 1);
      ASSERT_EQ(dump(a.db, side.table), dump(db, side.table));
    }
    // The tree is deep enough for the limit to cut the climb a few times.
    EXPECT_GE(repeats, 4) << side.table;
  }
  log_rotate();
  int limited = 0;
  EXPECT_EQ(1, STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_climb_dirtyness_locked(s, 3, 1, &limited)));
  EXPECT_TRUE(logged("which should be 1 or 2, not 3"));
}

// ---- query plans ----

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

// "" when no step of the plan builds a temporary index or a Bloom filter
// (both read their table whole) or reads a path table whole other than
// through one of the allowed indexes (those of the rows the statement is
// after); else the offending step. The statements
// read nothing but the path tables, labels and their own list of parents
// (a recursive list, or the ids handed in as a JSON array).
std::string plan_fault(const std::vector<PlanRow> &plan, const std::vector<std::string> &allowed) {
  if (plan.empty()) return "no plan";
  for (const PlanRow &r : plan) {
    const std::string &d = r.detail;
    if (d.find("AUTOMATIC") != std::string::npos || d.find("BLOOM FILTER") != std::string::npos) return d;
    if (d.compare(0, 5, "SCAN ") != 0 || d == "SCAN parents" || d.compare(0, 14, "SCAN json_each") == 0) continue;
    bool ok = false;
    for (const std::string &idx : allowed)
      if (d.find("INDEX " + idx) != std::string::npos) ok = true;
    if (!ok) return d;
  }
  return "";
}

TEST_F(PropagateTest, RepeatedStatementsFindTheirRowsThroughIndexes) {
  const struct {
    int query;
    std::vector<std::string> allowed;  // indexes of the rows it looks for
  } statements[] = {
      {STATE_SELECT_LOCALPATH_DIRTY_PARENTS_QUERY, {"localpaths_dirty_idx"}},
      {STATE_SELECT_REMOTEPATH_DIRTY_PARENTS_QUERY, {"remotepaths_dirty_idx"}},
      {STATE_UPDATE_LOCALPATH_CLIMB_DIRTYNESS_QUERY, {}},
      {STATE_UPDATE_REMOTEPATH_CLIMB_DIRTYNESS_QUERY, {}},
      {STATE_UPDATE_REMOTEPATH_PROPAGATE_DELETIONS_INDEXED_QUERY, {}},
      {STATE_UPDATE_REMOTEPATH_HIDE_ORPHANS_ROOT_INDEXED_QUERY, {}},
      {STATE_UPDATE_REMOTEPATH_HIDE_ORPHANS_TREE_QUERY, {}},
      {STATE_SELECT_REMOTEPATH_HAVING_NULL_PATHCRC_QUERY, {}},
      {STATE_UPDATE_REMOTEPATH_SPREAD_POSITIVE_EXCLUSIONS_INDEXED_QUERY, {}},
      {STATE_UPDATE_REMOTEPATH_SPREAD_NEGATIVE_EXCLUSIONS_INDEXED_QUERY, {}},
      {STATE_UPDATE_REMOTEPATH_MARK_ALL_EXCLUDED_DIRTY_INDEXED_QUERY, {}},
      {STATE_UPDATE_REMOTEPATH_WIPEOUT_ALL_EXCLUSIONS_QUERY, {"remotepaths_excluded_idx"}},
      {STATE_UPDATE_REMOTEPATH_MARK_CLEAN_HAVING_NULL_PATHCRC_QUERY, {}},
      {STATE_UPDATE_REMOTEPATH_MARK_CLEAN_BELOW_DELETED_QUERY, {"remotepaths_dirty_idx"}},
  };
  for (const auto &st : statements) {
    const state_autogen_entry_t *e = state_autogen_entry(st.query);
    ASSERT_NE(nullptr, e) << st.query;
    EXPECT_EQ("", plan_fault(plan_of(db, e->sql), st.allowed)) << e->name;
  }
  // Again with the statistics a vacuum took during a first sync of 300,000
  // files (119,502 remote rows then, 103 to a folder).
  exec("ANALYZE; DELETE FROM sqlite_stat1; INSERT INTO sqlite_stat1 VALUES "
       "('remotepaths', 'remotepaths_excluded_idx', '1 1'), ('remotepaths', 'remotepaths_dirty_idx', '1 1 1'), "
       "('remotepaths', 'remotepath_shortdigest_idx', '119502 1'), ('remotepaths', 'remotepaths_pathcrc_idx', "
       "'119502 1'), ('remotepaths', 'remotepaths_pid_labelid_idx', '119502 103 1'); ANALYZE sqlite_master");
  for (const auto &st : statements) {
    const state_autogen_entry_t *e = state_autogen_entry(st.query);
    EXPECT_EQ("", plan_fault(plan_of(db, e->sql), st.allowed)) << e->name << " with statistics";
  }
  // The check itself: without the dirty-row index the climb reads every row.
  exec("DROP INDEX remotepaths_dirty_idx");
  for (const char *pragma : {"PRAGMA automatic_index = ON", "PRAGMA automatic_index = OFF"}) {
    exec(pragma);
    EXPECT_NE("", plan_fault(plan_of(db, state_autogen_entry(STATE_SELECT_REMOTEPATH_DIRTY_PARENTS_QUERY)->sql),
                             {"remotepaths_dirty_idx"}))
        << pragma;
  }
}

}  // namespace
