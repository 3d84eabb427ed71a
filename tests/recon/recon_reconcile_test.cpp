// The reconcile walk over small stored trees, with doubles in place of the
// four per-item actions and the refills: which action each item gets, the
// entries the walk appends, remote names that cannot be walked, the depth
// rule, share-root info files and the progress in the status block.
#include <apr_strings.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/util_digest.h"
#include "recon/recon_reconcile.h"
#include "recon/recon_todo.h"
#include "recon_fixture.h"
#include "tasks/tasks.h"

namespace {

const apr_time_t T0 = 1700000000LL * APR_USEC_PER_SEC;

// What the doubles saw and do.
struct walk_doubles_t {
  // The walk's clock, read through dbl_now. It stands still unless a test moves it, so pauses and
  // refill intervals can be tested to the microsecond without waiting.
  apr_time_t now = T0;
  std::vector<std::string> calls;  // one line per call
  // Matched against the exact path handed to the action, whichever action that is. The call is
  // recorded before the failure is returned, so a failing visit still shows in the trace.
  std::set<std::string> failing;   // paths whose action fails
  // Runs inside the walk, after the call is recorded and before its result is returned. A test can
  // look here at status fields as they stand in the middle of a walk.
  std::function<void(const char *path)> on_action;
  bool queue_files = false;  // a graft of a file asks for its transfer, as a real one does when it must
  // The absent side of each action, copied; its label kept beside it.
  std::vector<std::pair<state_info_t, std::string>> absent;
};
// The doubles have plain C signatures with no context argument, so they reach the running test
// through this pointer. They use it unchecked: state_recon may run only between SetUp, which sets
// it, and TearDown, which clears it.
walk_doubles_t *W = nullptr;

// Gives id/filetype. An item with no row on one side reads -1/99, while a deleted row keeps its
// id, as in 1/99; the expected strings tell the two apart by the id alone.
std::string side(const state_info_t *i) {
  return std::to_string(i->id) + "/" + std::to_string(i->filetype);
}

// Common end of the item doubles. It writes one line, such as "graft-remote new.txt l=-1/99
// r=11/1", copies a side whose id is zero or less into absent, runs the hook, and returns 1 for a
// path in failing and 0 otherwise. The expected strings depend on this exact spelling.
int action(const char *kind, const char *path, const state_info_t *l, const state_info_t *r) {
  W->calls.push_back(std::string(kind) + " " + path + " l=" + side(l) + " r=" + side(r));
  if (l->id <= 0) W->absent.push_back({*l, l->label});
  if (r->id <= 0) W->absent.push_back({*r, r->label});
  if (W->on_action) W->on_action(path);
  return W->failing.count(path) ? 1 : 0;
}
// With queue_files set, a file's graft pushes an upload entry carrying the local row's id, which
// the walk's entries show as 512:1 for row 1. If the push fails, the double returns 1 without
// recording a call.
int dbl_graft_local(tasks_t *, const state_info_t *li, const state_info_t *ri, const state_info_t *,
                    const char *path, apr_array_header_t *todo, apr_pool_t *) {
  if (W->queue_files && li->filetype == SI_FILETYPE_FILE && state_push_postprocess(todo, PP_QUEUE_UPLOAD, li->id) != 0)
    return 1;
  return action("graft-local", path, li, ri);
}
// The remote side comes first in this signature, the reverse of dbl_graft_local. The sides are
// swapped back for action, so that l= stands for the local side in every recorded line. The
// transfer asked for carries the remote id, as in 256:11.
int dbl_graft_remote(tasks_t *, const state_info_t *ri, const state_info_t *li, const state_info_t *,
                     const char *path, apr_array_header_t *todo, apr_pool_t *) {
  if (W->queue_files && ri->filetype == SI_FILETYPE_FILE &&
      state_push_postprocess(todo, PP_QUEUE_DOWNLOAD, ri->id) != 0)
    return 1;
  return action("graft-remote", path, li, ri);
}
int dbl_reset_local(tasks_t *, const state_info_t *l, const state_info_t *r, const state_info_t *, const char *path,
                    apr_array_header_t *, apr_pool_t *) {
  return action("reset-local", path, l, r);
}
int dbl_resolve_conflict(tasks_t *, const state_info_t *l, const state_info_t *r, const state_info_t *,
                         const state_info_t *, const char *path, apr_array_header_t *, apr_pool_t *) {
  return action("conflict", path, l, r);
}
int dbl_displace(tasks_t *, const state_info_t *l, const state_info_t *r, const state_info_t *, const char *path,
                 apr_array_header_t *, apr_pool_t *) {
  return action("displace", path, l, r);
}
int dbl_follow(tasks_t *, const state_info_t *l, const state_info_t *r, const state_info_t *, const char *path,
               apr_array_header_t *, apr_pool_t *) {
  return action("follow", path, l, r);
}
// The into argument goes between quotes so that an empty one stays visible: an item directly below
// the root is recorded as set-aside into ''.
int dbl_set_aside(tasks_t *, const state_info_t *l, const state_info_t *r, const state_info_t *, const char *path,
                  const char *into, apr_array_header_t *, apr_pool_t *) {
  return action((std::string("set-aside into '") + into + "'").c_str(), path, l, r);
}
// Records the status messages as they stand at this moment. The walk sets them back to "-" before
// it returns, so they can be checked only from inside a call like this one.
int dbl_refill_up(tasks_t *, apr_pool_t *) {
  W->calls.push_back(std::string("refill-up ") + SHM_STATUS->indexrecon.msg1 + " | " + SHM_STATUS->indexrecon.msg2);
  return 0;
}
int dbl_refill_down(tasks_t *, apr_pool_t *) {
  W->calls.push_back("refill-down");
  return 0;
}
apr_time_t dbl_now(void) { return W->now; }

// Fixture for walks over doubles. It adds to ReconTest the installed function table, a status
// block in ordinary memory, a fixed clock and a remote root row 10, and turns a walk's results
// into strings that can be compared whole.
class ReconcileTest : public ReconTest {
 protected:
  // SQL on the state's own connection, as the worker's writes go.
  void own_exec(const std::string &sql) {
    // The connection is opened on demand because the state may have closed it after a walk. An
    // ASSERT in a void helper returns from the helper alone, so the calling test goes on after a
    // failure here.
    if (!s->db) {
      ASSERT_EQ(0, state_open_db(s, mp));
    }
    char *err = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(s->db, sql.c_str(), nullptr, nullptr, &err)) << (err ? err : "") << " in " << sql;
  }
  walk_doubles_t doubles;
  // Stands in for the shared-memory status block. It starts zeroed for each test, as gtest builds
  // a new fixture object per test, but keeps its values from one table case to the next.
  tasks_status_t status{};
  tasks_t *tasks = nullptr;
  state_recon_calls_t saved{};

  // The base runs first because the options, the pool and exec are used right after it. The stored
  // trees start with a local root of id 0 and a remote root of id 10, the pair seen in the closing
  // entries 8:0 4:10.
  void SetUp() override {
    ReconTest::SetUp();
    opts.rootsyncid = 10;
    // With this limit the walk stops at 10000 pending tasks. The test of that bound changes the
    // limit itself; elsewhere the empty put slots keep the walk far below it.
    opts.putsendlimit = 500;
    opts.blurlogs = 0;
    strcpy(opts.zelvoinfofilename, ".zelvoinfo");
    W = &doubles;
    SHM_STATUS = &status;
    // Taken before the table is overwritten. In the other order TearDown would put the doubles
    // back instead of the real functions.
    saved = STATE_RECON_CALLS;
    // The table is filled by position, so this order must follow the struct's members.
    // tasks_num_pending is no double: it runs on the tasks built below, and its result appears in
    // the "work queue: 0 items" message.
    STATE_RECON_CALLS = {dbl_graft_local, dbl_graft_remote, dbl_reset_local,   dbl_resolve_conflict,
                         dbl_refill_up,   dbl_refill_down,  tasks_num_pending, dbl_displace,
                         dbl_follow,      dbl_set_aside};
    // The id the clash cases compare against: rows there with eventdeviceid 42 count as changed by
    // this device, those with 50 as changed by another.
    opts.deviceid = 42;
    STATE_RECON_NOW = dbl_now;
    STATE_RECON_LAST_REFILL_TIME = T0;  // no refill unless a test asks
    // The memory of logged names and of queued transfers lives outside the fixture, so it would
    // carry over between tests. A name already reported would then not be logged again, and an
    // item with a reused id could be skipped.
    state_recon_forget_logged_names();
    state_recon_forget_queued();
    // The engine's put slots are all the walk reads of it.
    tasks = static_cast<tasks_t *>(calloc(1, sizeof(tasks_t)));
    // Empty, which makes the pending count zero. A test that needs pending work pushes a slot and
    // sets its num.
    tasks->putslots = apr_array_make(mp, 1, sizeof(tasks_putslot_t));
    remote(10, 0, 2, "");
    // With this synctype local changes below the root go up as grafts. FailedActions replaces it:
    // 2 still gives a graft, 0 makes the same change a reset.
    exec("UPDATE remotepaths SET synctype = 135 WHERE id = 10");
  }
  // Undoes SetUp's globals before the base takes down the database and pool. The put slots belong
  // to the pool, so free releases just the struct allocated with calloc. W is cleared last of
  // these, once no walk can run.
  void TearDown() override {
    STATE_RECON_CALLS = saved;
    STATE_RECON_NOW = apr_time_now;
    STATE_RECON_LAST_REFILL_TIME = 0;
    state_recon_forget_queued();
    free(tasks);
    W = nullptr;
    ReconTest::TearDown();
  }

  // Sets marks and never clears any. Cases name the root, 0 or 10, along with their items, since
  // the walk starts there; with both roots clean, CleanRootsWriteTheMessagesThenResetThem gets no
  // entries at all.
  void dirty(const std::string &table, const std::string &ids) {
    exec("UPDATE " + table + " SET dirty = 1 WHERE id IN (" + ids + ")");
  }
  // One round's walk from the two roots; its entries as "code:id ...".
  int walk(std::string *entries = nullptr) {
    // Both roots are read anew for each walk, so rows written between two walks of one test are
    // seen. A failed fetch is reported with EXPECT, because ASSERT cannot be used in a function
    // that returns int.
    state_info_t l{}, r{};
    EXPECT_EQ(0, state_fetch_local_info(s, "", &l, mp));
    EXPECT_EQ(0, state_fetch_remote_info(s, "", &r, mp));
    apr_array_header_t *todo = apr_array_make(mp, STATE_TODO_ROOM, sizeof(state_postprocess_t));
    const int rv = state_recon(s, "", &l, &r, nullptr, nullptr, tasks, 0, todo, mp);
    if (entries) {
      // Cleared first so that a test can reuse one string for many walks. The action is printed as
      // its number: 8:0 4:10 means code 8 for local id 0, then code 4 for remote id 10. The
      // entries are not carried out here, so dirty marks stay set after a walk.
      entries->clear();
      for (int k = 0; k < todo->nelts; k++) {
        const state_postprocess_t &e = APR_ARRAY_IDX(todo, k, state_postprocess_t);
        *entries += (k ? " " : "") + std::to_string(e.action) + ":" + std::to_string(e.id);
      }
    }
    return rv;
  }
  std::string calls() {
    std::string out;
    for (const std::string &c : doubles.calls) out += (out.empty() ? "" : "; ") + c;
    return out;
  }
  // The three message fields joined. After a finished or failed walk they must read -|-|-, the
  // value the walk leaves behind.
  std::string msgs() {
    return std::string(status.indexrecon.msg1) + "|" + status.indexrecon.msg2 + "|" + status.indexrecon.msg3;
  }
};

// ---- one table of small trees ----

struct walk_case_t {
  // Shown by SCOPED_TRACE when an expectation fails; it is the way to tell which case of the table
  // broke.
  const char *name;
  std::function<void()> build;
  const char *calls;    // the doubles' calls, in order
  const char *entries;  // the walk's own entries, in order
};

// Each case builds its rows, walks once and compares both traces in full, so an extra, missing or
// reordered call or entry fails it. The lambdas run in table order on one database. Rows in the
// local tree use low ids and those in the remote tree mostly ids from 11, which makes the sides
// easy to tell apart in the strings.
TEST_F(ReconcileTest, OneActionPerDifferingItem) {
  const walk_case_t cases[] = {
      {"clean local-only file", [this] {
         // The root alone is dirty, so the walk enters it and passes over the clean file without
         // an action. The two entries for the roots are still appended.
         local(1, 0, 1, "a.txt");
         dirty("localpaths", "0");
       },
       "", "8:0 4:10"},
      {"remote-only dirty file", [this] {
         // No local row has this name, so the local side is a placeholder, -1/99. The graft also
         // adds 32:0, which asks for a rescan of local folder 0, where the new file arrives.
         remote(11, 10, 1, "new.txt");
         dirty("remotepaths", "10, 11");
       },
       "graft-remote new.txt l=-1/99 r=11/1", "32:0 8:0 4:10"},
      {"equal but for case: a row an earlier version renamed here in case only, changed: sent as a rename",
       [this] {
         // The two spellings are not paired but handled as two items: the local one goes up with
         // an absent remote side, and the remote one is grafted with an absent local side, which
         // removes the old name there.
         local(1, 0, 1, "Report.txt");
         remote(11, 10, 1, "report.TXT");
         dirty("localpaths", "0, 1");
       },
       "graft-local Report.txt l=1/1 r=-1/99; graft-local report.TXT l=-1/99 r=11/1", "8:0 4:10"},
      {"equal but for case: a new remote item, the local one moves out of its way", [this] {
         // The remote item alone is dirty, so this is no rename made here. The pair goes to
         // displace in one call, and no graft of the remote folder follows in the same round.
         local(1, 0, 1, "clash");
         remote(11, 10, 2, "Clash");
         dirty("remotepaths", "10, 11");
       },
       "displace clash l=1/1 r=11/2", "8:0 4:10"},
      {"equal but for case: a changed local item moves out of the way of a changed remote one", [this] {
         local(1, 0, 1, "clash");
         remote(11, 10, 1, "Clash");
         dirty("localpaths", "0, 1");
         dirty("remotepaths", "10, 11");
       },
       "displace clash l=1/1 r=11/1", "8:0 4:10"},
      {"equal but for case, both clean: left as they are", [this] {
         // The second file, z, is there to keep the folder busy: its graft shows that the walk
         // went through the folder and passed over the clash pair, rather than skipping the folder
         // as a whole.
         local(1, 0, 1, "clash");
         local(2, 0, 1, "z");
         remote(11, 10, 1, "Clash");
         dirty("localpaths", "0, 2");
       },
       "graft-local z l=2/1 r=-1/99", "8:0 4:10"},
      {"equal but for case: a remote deletion concerns only its own item", [this] {
         // A remote row with active -1 reaches the actions as filetype 99. The deletion is not
         // applied to the local clash, whose spelling differs; the local side of the call is a
         // placeholder.
         local(1, 0, 1, "clash");
         remote(11, 10, 1, "Clash", -1);
         dirty("remotepaths", "10, 11");
       },
       "graft-remote Clash l=-1/99 r=11/99", "32:0 8:0 4:10"},
      {"equal but for case: a local deletion concerns only its own item", [this] {
         local(1, 0, 1, "clash");
         remote(11, 10, 1, "Clash");
         exec("UPDATE localpaths SET filetype = 99 WHERE id = 1");
         dirty("localpaths", "0, 1");
       },
       "graft-local clash l=1/99 r=-1/99", "8:0 4:10"},
      {"a rename here in case only: the old spelling's deletion, the new spelling new", [this] {
         // Remote row 11 matches the deleted spelling exactly and is paired with it. The new
         // spelling is then an item of its own with no remote side, so the deletion goes first and
         // the new name second.
         local(1, 0, 1, "clash");
         local(2, 0, 1, "Clash");
         remote(11, 10, 1, "clash");
         exec("UPDATE localpaths SET filetype = 99 WHERE id = 1");
         dirty("localpaths", "0, 1, 2");
       },
       "graft-local clash l=1/99 r=11/1; graft-local Clash l=2/1 r=-1/99", "8:0 4:10"},
      {"a new item at the service named as a row deleted here: the item on the disk gives way", [this] {
         // The deleted row 1 has the very name of the new remote file, yet it is row 2, the one
         // still on disk, that must give way. Row 1 is clean, so no deletion is sent.
         local(1, 0, 1, "Clash");
         local(2, 0, 1, "clash");
         remote(11, 10, 1, "Clash");
         exec("UPDATE localpaths SET filetype = 99 WHERE id = 1");
         dirty("remotepaths", "10, 11");
       },
       "displace clash l=2/1 r=11/1", "8:0 4:10"},
      {"a file renamed here in case only, changed at the service: the change comes into the new spelling first",
       [this] {
         // Both sides changed, but the new spelling is paired with remote row 11 across the case
         // difference, and the remote change is taken in under the local path. Neither the
         // deletion nor the new name goes up in this round.
         local(1, 0, 99, "clash");
         local(2, 0, 1, "Clash");
         remote(11, 10, 1, "clash");
         dirty("localpaths", "0, 1, 2");
         dirty("remotepaths", "10, 11");
       },
       "graft-remote Clash l=2/1 r=11/1", "32:0 8:0 4:10"},
      {"a folder renamed here in case only, changed at the service: each change comes in below the new spelling",
       [this] {
         // The remote folder docs is walked against the local Docs, so the paths below carry the
         // new spelling. Rows 13 and 12 pair with local rows 4 and 3; new.txt and sub/deep.txt
         // have no local row. Remote row 16 stays clean and no call names it. The rename itself is
         // not sent while changes are still coming in.
         local(1, 0, 99, "docs");
         local(2, 0, 2, "Docs");
         local(3, 2, 1, "x.txt");
         local(4, 2, 1, "y.txt");
         local(5, 2, 2, "sub");
         remote(11, 10, 2, "docs");
         remote(12, 11, 1, "x.txt");
         remote(13, 11, 1, "y.txt", -1);
         remote(14, 11, 1, "new.txt");
         remote(15, 11, 2, "sub");
         remote(16, 15, 1, "z.txt");
         remote(17, 15, 1, "deep.txt");
         dirty("localpaths", "0, 1, 2, 3, 4, 5");
         dirty("remotepaths", "10, 11, 12, 13, 14, 15, 17");
       },
       "graft-remote Docs/new.txt l=-1/99 r=14/1; graft-remote Docs/sub/deep.txt l=-1/99 r=17/1; "
       "graft-remote Docs/y.txt l=4/1 r=13/99; graft-remote Docs/x.txt l=3/1 r=12/1",
       "32:2 32:5 4:15 32:2 32:2 4:11 8:0 4:10"},
      {"a folder renamed here in case only, nothing of it left to take in: the rename goes", [this] {
         // Counterpart of the case above: the remote folder is dirty but nothing below it is, so
         // nothing has to come in first. The rename then goes up as the old spelling's deletion
         // followed by the new folder.
         local(1, 0, 99, "docs");
         local(2, 0, 2, "Docs");
         local(3, 2, 1, "x.txt");
         remote(11, 10, 2, "docs");
         remote(12, 11, 1, "x.txt");
         dirty("localpaths", "0, 1, 2, 3");
         dirty("remotepaths", "10, 11");
       },
       "graft-local docs l=1/99 r=11/2; graft-local Docs l=2/2 r=-1/99", "4:11 8:0 4:10"},
      {"a new item at the service took the name of a row deleted here: the item on the disk gives way", [this] {
         local(1, 0, 99, "clash");
         local(2, 0, 1, "Clash");
         remote(11, 10, 1, "clash", -1);
         remote(12, 10, 1, "clash");
         // histid becomes 5 for row 11 and 6 for row 12, so the order of the rows is kept: the
         // deleted one is the older of the two that share the name.
         exec("UPDATE remotepaths SET histid = id - 6 WHERE id IN (11, 12)");
         dirty("localpaths", "0, 1, 2");
         dirty("remotepaths", "10, 11, 12");
       },
       "displace Clash l=2/1 r=12/1; graft-local clash l=1/99 r=-1/99", "1:11 8388608:11 8:0 4:10"},
      {"renamed in case only at the service: the item here takes the new spelling", [this] {
         local(1, 0, 1, "clash");
         // Both remote rows use blob 501, so the deleted clash and the new Clash have the same
         // content. That makes them a rename for the walk, which calls follow with the local file
         // and row 12.
         blob(501, 0);
         remote(11, 10, 1, "clash", -1, 501);
         remote(12, 10, 1, "Clash", 1, 501);
         exec("UPDATE remotepaths SET histid = id - 6 WHERE id IN (11, 12)");
         dirty("remotepaths", "10, 11, 12");
       },
       "follow clash l=1/1 r=12/1", "1:11 8388608:11 8:0 4:10"},
      {"renamed in case only and then again at the service: the old spelling here goes", [this] {
         local(1, 0, 2, "docs");
         // The folder was renamed twice, docs to Docs to papers, so the last name differs in more
         // than case. The local docs is not made to follow: papers arrives as new, and both old
         // spellings are handled as deletions, one of them with no local side.
         remote(11, 10, 2, "docs", -1);
         remote(12, 10, 2, "Docs", -1);
         remote(13, 10, 2, "papers");
         exec("UPDATE remotepaths SET histid = id - 6 WHERE id IN (11, 12, 13)");
         dirty("remotepaths", "10, 11, 12, 13");
       },
       "graft-remote papers l=-1/99 r=13/2; graft-remote docs l=1/2 r=11/99; graft-remote Docs l=-1/99 r=12/99",
       "8388608:11 8388608:12 32:0 32:0 32:0 8:0 4:10"},
      {"deleted at the service beside a new file of another content under another spelling: no rename", [this] {
         local(1, 0, 1, "clash");
         // The two rows look like the rename case except for their content. Row 504 is given
         // another digest, so the new spelling counts as a different file and the local one is
         // displaced instead of following it.
         blob(503, 0);
         blob(504, 0);
         exec("UPDATE blobs SET digest = 'other content' WHERE blobid = 504");
         remote(11, 10, 1, "clash", -1, 503);
         remote(12, 10, 1, "Clash", 1, 504);
         exec("UPDATE remotepaths SET histid = id - 6 WHERE id IN (11, 12)");
         dirty("remotepaths", "10, 11, 12");
       },
       "displace clash l=1/1 r=12/1", "1:11 8388608:11 8:0 4:10"},
      {"remote case conflict: no child walked", [this] {
         // Both spellings are live at the service. Row 11, with the lower histid, is the one
         // listed; in the clash cases below the lower row also loses, whichever spelling it has.
         // The dirty local file b gets no call, as the folder's children are not walked in such a
         // round.
         local(1, 0, 1, "b");
         remote(11, 10, 1, "A");
         remote(12, 10, 1, "a");
         exec("UPDATE remotepaths SET histid = id WHERE id IN (11, 12)");
         dirty("localpaths", "0, 1");
         dirty("remotepaths", "10, 11, 12");
       },
       "", "4194304:11 8:0 4:10"},
      // Of a clash this device's change took part in, its copy of the loser
      // is set aside, and the loser is not recorded: it goes.
      {"remote case conflict, the loser made here and its copy here: set aside", [this] {
         // The loser, row 11, carries this device's id 42 and has a local copy, so the copy is set
         // aside and the entry 4194304:11 does not appear. With both rows at 50, two cases further
         // down, the same tree is listed instead.
         local(1, 0, 1, "a");
         remote(11, 10, 1, "a");
         remote(12, 10, 1, "A");
         exec("UPDATE remotepaths SET histid = id, eventdeviceid = 50 WHERE id IN (11, 12)");
         exec("UPDATE remotepaths SET eventdeviceid = 42 WHERE id = 11");
         dirty("remotepaths", "10, 12");
       },
       "set-aside into '' a l=1/1 r=11/1", "8:0 4:10"},
      {"remote case conflict, the winner made here, the loser's copy here: set aside", [this] {
         // Here the winner, row 13, was made by this device, which is enough for the loser's copy
         // to be set aside. The folder moves in one call; its child x is not visited.
         local(1, 0, 2, "d");
         local(2, 1, 1, "x");
         remote(11, 10, 2, "d");
         remote(12, 11, 1, "x");
         remote(13, 10, 2, "D");
         exec("UPDATE remotepaths SET histid = id, eventdeviceid = 50 WHERE id IN (11, 12, 13)");
         exec("UPDATE remotepaths SET eventdeviceid = 42 WHERE id = 13");
         dirty("remotepaths", "10, 13");
       },
       "set-aside into '' d l=1/2 r=11/2", "8:0 4:10"},
      {"remote case conflict, the loser's copy here but neither made here: listed", [this] {
         local(1, 0, 1, "a");
         remote(11, 10, 1, "a");
         remote(12, 10, 1, "A");
         exec("UPDATE remotepaths SET histid = id, eventdeviceid = 50 WHERE id IN (11, 12)");
         dirty("remotepaths", "10, 12");
       },
       "", "4194304:11 8:0 4:10"},
      {"the loser's copy deleted here: no clash, its deletion goes and the winner is placed", [this] {
         // The local row is already a deletion, so no copy of the loser is left to protect. The
         // deletion goes up paired with row 11, and the winner A is grafted in the same round.
         local(1, 0, 1, "a");
         remote(11, 10, 1, "a");
         remote(12, 10, 1, "A");
         exec("UPDATE remotepaths SET histid = id WHERE id IN (11, 12)");
         exec("UPDATE localpaths SET filetype = 99 WHERE id = 1");
         dirty("localpaths", "0, 1");
         dirty("remotepaths", "10, 12");
       },
       "graft-local a l=1/99 r=11/1; graft-remote A l=-1/99 r=12/1", "32:0 8:0 4:10"},
      {"moved in place into a folder where it loses a clash: its copy at the old place waits", [this] {
         // Row -12 marks the place at the root that folder c has left, and row 12 its new place
         // below p. There it loses to C, row 13. The local c at the root gets no call: were its
         // old place handled as a deletion, the one copy here would go.
         local(1, 0, 2, "c");
         local(2, 0, 2, "p");
         local(3, 2, 2, "C");
         remote(11, 10, 2, "p");
         remote(12, 11, 2, "c");
         remote(13, 11, 2, "C");
         remote(-12, 10, 2, "c", -1);
         // Taking abs(id) gives rows 12 and -12 the same histid, 12, and row 13 the next one. The
         // two places of the moved folder thus share a number, and C ranks above them.
         exec("UPDATE remotepaths SET histid = abs(id) WHERE id IN (12, 13, -12)");
         dirty("remotepaths", "10, 11, 12, -12");
       },
       "", "4194304:12 8:2 4:11 8:0 4:10"},
      {"non-ASCII names compared case-blind", [this] {
         // The names differ in case in a letter outside ASCII too, so a comparison that folds only
         // A to Z would see two separate files and graft the remote one instead of displacing the
         // local one.
         local(1, 0, 1, "Über.txt");
         remote(11, 10, 1, "über.TXT");
         dirty("remotepaths", "10, 11");
       },
       "displace Über.txt l=1/1 r=11/1", "8:0 4:10"},
      {"local twins by full case folding", [this] {
         // Full case folding turns ß into ss, so both names fold to strasse although their lengths
         // differ. The pair is listed by row 1 and the other children wait: the dirty remote file
         // x gets no graft.
         local(1, 0, 1, "STRASSE");
         local(2, 0, 1, "straße");
         remote(11, 10, 1, "x");
         dirty("localpaths", "0, 1, 2");
         dirty("remotepaths", "10, 11");
       },
       "", "1048576:1 8:0 4:10"},
      {"local side paused 30 s more", [this] {
         local(1, 0, 1, "p.txt");
         remote(11, 10, 1, "p.txt");
         // Stored as microseconds: the pause ends 30 seconds after the fixed clock. Both sides are
         // dirty, which would be a conflict, but the pause comes first and leaves only an entry
         // with the local id.
         exec("UPDATE localpaths SET pauseduntil = " + std::to_string(T0 + 30 * APR_USEC_PER_SEC) + " WHERE id = 1");
         dirty("localpaths", "0, 1");
         dirty("remotepaths", "10, 11");
       },
       "", "16384:1 8:0 4:10"},
      {"remote side paused", [this] {
         local(1, 0, 1, "p.txt");
         remote(11, 10, 1, "p.txt");
         exec("UPDATE remotepaths SET pauseduntil = " + std::to_string(T0 + 5 * APR_USEC_PER_SEC) + " WHERE id = 11");
         dirty("remotepaths", "10, 11");
       },
       "", "8192:11 8:0 4:10"},
      {"pause over: the item is walked", [this] {
         local(1, 0, 1, "p.txt");
         remote(11, 10, 1, "p.txt");
         // The pause ends at exactly the walk's time and already counts as over, so the bound is
         // exclusive. The result is the conflict that the two paused cases held back.
         exec("UPDATE localpaths SET pauseduntil = " + std::to_string(T0) + " WHERE id = 1");
         dirty("localpaths", "0, 1");
         dirty("remotepaths", "10, 11");
       },
       "conflict p.txt l=1/1 r=11/1", "8:0 4:10"},
      {"local change under a read-only folder", [this] {
         // The remote folder keeps the synctype that remote() stores, which does not let local
         // changes up, so the file is reset. The next case has the same tree with synctype 2, and
         // the same change becomes a graft.
         local(1, 0, 2, "ro");
         local(2, 1, 1, "x.txt");
         remote(11, 10, 2, "ro");
         dirty("localpaths", "0, 1, 2");
       },
       "reset-local ro/x.txt l=2/1 r=-1/99", "8:1 4:11 8:0 4:10"},
      {"local change under a writable folder", [this] {
         local(1, 0, 2, "rw");
         local(2, 1, 1, "x.txt");
         remote(11, 10, 2, "rw");
         exec("UPDATE remotepaths SET synctype = 2 WHERE id = 11");
         dirty("localpaths", "0, 1, 2");
       },
       "graft-local rw/x.txt l=2/1 r=-1/99", "8:1 4:11 8:0 4:10"},
      {"deleted on the service: inactive row", [this] {
         local(1, 0, 1, "gone.txt");
         remote(11, 10, 1, "gone.txt", -1);
         dirty("remotepaths", "10, 11");
       },
       "graft-remote gone.txt l=1/1 r=11/99", "32:0 8:0 4:10"},
      // A name's deleted rows and its live row are one entry of the merge.
      {"a deleted file and the file made after it: the live one paired, the deleted one looked at", [this] {
         local(1, 0, 1, "f.txt");
         remote(11, 10, 1, "f.txt", -1);
         remote(12, 10, 1, "f.txt");
         exec("UPDATE remotepaths SET histid = id - 6 WHERE id IN (11, 12)");
         dirty("remotepaths", "10, 11, 12");
       },
       "graft-remote f.txt l=1/1 r=12/1", "1:11 8388608:11 32:0 8:0 4:10"},
      {"a folder swapped in: the deletion of the one here goes first", [this] {
         // One name, two remote folders: the deleted row 11 and the live row 12. Only the deletion
         // is carried out in this round; neither row 12 nor its child z.txt gets a call, since the
         // local X still stands in their place.
         local(1, 0, 2, "X");
         local(2, 1, 1, "x.txt");
         remote(11, 10, 2, "X", -1);
         remote(12, 10, 2, "X");
         remote(13, 12, 1, "z.txt");
         exec("UPDATE remotepaths SET histid = id - 6 WHERE id IN (11, 12, 13)");
         dirty("remotepaths", "10, 11, 12, 13");
       },
       "graft-remote X l=1/2 r=11/99", "8388608:11 32:0 8:0 4:10"},
      {"then the folder that took its name", [this] {
         // The round that follows the case above: the local rows are gone and row 11 is no longer
         // dirty, so the live folder is grafted. Its child again waits, as no local folder exists
         // yet to hold it.
         remote(11, 10, 2, "X", -1);
         remote(12, 10, 2, "X");
         remote(13, 12, 1, "z.txt");
         exec("UPDATE remotepaths SET histid = id - 6 WHERE id IN (11, 12, 13)");
         dirty("remotepaths", "10, 12, 13");
       },
       "graft-remote X l=-1/99 r=12/2", "32:0 8:0 4:10"},
      {"recalculation entries bottom-up", [this] {
         // Only the file at the bottom needs an action. The entries then climb from B (8:2 4:12)
         // through A (8:1 4:11) to the roots; a folder has to come after its subfolders because
         // its state rests on theirs.
         local(1, 0, 2, "A");
         local(2, 1, 2, "B");
         remote(11, 10, 2, "A");
         remote(12, 11, 2, "B");
         remote(13, 12, 1, "f");
         dirty("remotepaths", "10, 11, 12, 13");
       },
       "graft-remote A/B/f l=-1/99 r=13/1", "32:2 8:2 4:12 8:1 4:11 8:0 4:10"},
      {"children merged from the end, largest label first", [this] {
         // The order D, C, b, a shows that the labels are compared without regard to case: by byte
         // value the two capitals would come after both small letters.
         local(1, 0, 1, "b");
         local(2, 0, 1, "D");
         remote(11, 10, 1, "a");
         remote(12, 10, 1, "C");
         dirty("localpaths", "0, 1, 2");
         dirty("remotepaths", "10, 11, 12");
       },
       "graft-local D l=2/1 r=-1/99; graft-remote C l=-1/99 r=12/1; graft-local b l=1/1 r=-1/99; "
       "graft-remote a l=-1/99 r=11/1",
       "32:0 32:0 8:0 4:10"},
  };
  for (const walk_case_t &c : cases) {
    SCOPED_TRACE(c.name);
    // Removes a case's rows but keeps the two roots, 0 and 10, whose dirty marks are cleared.
    // Blobs stay, which is why the cases that need them use different blob ids.
    exec("DELETE FROM localpaths WHERE id > 0; DELETE FROM remotepaths WHERE id > 10;"
         "UPDATE localpaths SET dirty = 0; UPDATE remotepaths SET dirty = 0");
    doubles.calls.clear();
    c.build();
    std::string entries;
    EXPECT_EQ(0, walk(&entries));
    EXPECT_EQ(c.calls, calls());
    EXPECT_EQ(c.entries, entries);
    EXPECT_EQ("-|-|-", msgs());
  }
}

// A file whose transfer is queued is not visited again while nothing the
// visit looks at changes; each change below brings the visit back at the
// next walk. Changes marked quiet are none of those and keep it left alone.
TEST_F(ReconcileTest, QueuedTransfersAreVisitedAgainOnlyAfterAChange) {
  // A case starts from a file whose transfer has been asked for and queued, optionally makes a
  // change the visit must ignore, and then one that must bring the visit back.
  struct queued_case_t {
    const char *name;
    int up;                      // 1: an upload, 0: a download
    std::function<void()> quiet;  // then a walk that still leaves the item alone
    std::function<void()> change;
  };
  const std::string sync = dir + "/sync";
  ASSERT_EQ(0, test_run("mkdir -p '" + sync + "'"));
  char cwd[PATH_MAX];
  ASSERT_TRUE(getcwd(cwd, sizeof cwd));
  ASSERT_EQ(0, chdir(sync.c_str()));  // the walk's paths are relative to the sync folder
  // The text is both a quoted shell word and printf's format string, so it must contain no single
  // quote, percent sign or backslash unless that effect is wanted.
  auto write = [&](const char *name, const char *text) {
    ASSERT_EQ(0, test_run("printf '" + std::string(text) + "' > '" + sync + "/" + name + "'"));
  };
  // Indexed by the case's up flag: 0 picks the download queue and 1 the upload queue.
  const char *q[] = {"downqueue", "upqueue"};
  // Digests link the rows: 209 is the content of the download f.txt and 225 that of the upload
  // u.txt. A local copy with digest 7 is therefore a quiet change, while one with 209 makes the
  // download worth another look.
  const queued_case_t cases[] = {
      {"the remote row changed", 0, nullptr, [&] { exec("UPDATE remotepaths SET size = 5, mtime = 9 WHERE id = 11"); }},
      {"deleted on the service", 0, nullptr, [&] { exec("UPDATE remotepaths SET active = -1 WHERE id = 11"); }},
      {"a local row came to its path", 0, nullptr, [&] { local(1, 0, 1, "f.txt"); }},
      {"a file came to its path on disk", 0, nullptr, [&] { write("f.txt", "x"); }},
      {"its folder's row changed", 0, nullptr, [&] { exec("UPDATE remotepaths SET perms = 7 WHERE id = 10"); }},
      {"the download done or cancelled", 0, [&] { exec("UPDATE downqueue SET queuestatus = 1, pausedcount = 1"); },
       [&] { exec("DELETE FROM downqueue"); }},
      {"the download failed", 0, [&] { exec("UPDATE downqueue SET queuestatus = 1, pausedcount = 1"); },
       [&] { exec("UPDATE downqueue SET queuestatus = 0"); }},
      {"failed and scheduled again", 0, [&] { exec("UPDATE downqueue SET queuestatus = 1, pausedcount = 1"); },
       [&] { exec("UPDATE downqueue SET pausedcount = 2"); }},
      {"queued anew", 0, nullptr, [&] { exec("DELETE FROM downqueue; INSERT INTO downqueue (shortdigest, id, size) VALUES (209, 11, 0)"); }},
      {"a local copy of the content came in", 0, [&] { local(2, 0, 1, "other.txt", 7); },
       [&] { local(3, 0, 1, "copy.txt", 209); }},
      {"a restart", 0, nullptr, [&] { state_recon_forget_queued(); }},
      {"the file changed again (scanned)", 1, nullptr,
       [&] { exec("UPDATE localpaths SET size = 2, mtime = 3 WHERE id = 1"); }},
      {"the file changed again on disk", 1, [&] { write("other.txt", "y"); }, [&] { write("u.txt", "changed again"); }},
      {"deleted locally (scanned)", 1, nullptr, [&] { exec("UPDATE localpaths SET filetype = 99 WHERE id = 1"); }},
      {"the upload done", 1, nullptr, [&] { exec("DELETE FROM upqueue"); }},
      {"the upload failed", 1, [&] { exec("UPDATE upqueue SET queuestatus = 1, pausedcount = 1"); },
       [&] { exec("UPDATE upqueue SET queuestatus = 0"); }},
      {"a remote copy of the content came in", 1, nullptr, [&] { remote(12, 10, 1, "copy.txt", 1, 0, 225); }},
      {"a remote file came to its path", 1, nullptr, [&] { remote(13, 10, 1, "u.txt"); }},
      {"a restart (upload)", 1, nullptr, [&] { state_recon_forget_queued(); }},
  };
  doubles.queue_files = true;
  for (const queued_case_t &c : cases) {
    SCOPED_TRACE(c.name);
    // One case changes perms on root row 10, which the deletes leave in place, so perms has to be
    // set back as well as the dirty marks. Blob 5 is removed because each download case inserts it
    // again.
    exec("DELETE FROM localpaths WHERE id > 0; DELETE FROM remotepaths WHERE id > 10; DELETE FROM upqueue; "
         "DELETE FROM downqueue; DELETE FROM blobs WHERE blobid = 5; UPDATE localpaths SET dirty = 0; "
         "UPDATE remotepaths SET dirty = 0, perms = 0");
    ASSERT_EQ(0, test_run("rm -f '" + sync + "'/*"));
    state_recon_forget_queued();
    const char *visit = c.up ? "graft-local u.txt l=1/1 r=-1/99" : "graft-remote f.txt l=-1/99 r=11/1";
    const std::string asked = c.up ? "512:1" : "256:11";
    if (c.up) {
      local(1, 0, 1, "u.txt", 225);
      dirty("localpaths", "0, 1");
      write("u.txt", "content");
    } else {
      // The walk reads a remote file's content from its blob.
      exec("INSERT INTO blobs (blobid, cachekey, datakey, digest, shortdigest, shareid, shareseq, pending) "
           "VALUES (5, 'ck', '1:k', 'd', 209, 0, 0, 0)");
      remote(11, 10, 1, "f.txt", 1, 5, 209);
      dirty("remotepaths", "10, 11");
    }
    // The first walk visits and asks; pass 2 queues it.
    doubles.calls.clear();
    std::string entries;
    ASSERT_EQ(0, walk(&entries));
    EXPECT_EQ(visit, calls());
    EXPECT_NE(std::string::npos, entries.find(asked)) << entries;
    // No pass 2 runs in this test, so the queue row it would write is inserted by hand: digest 225
    // with local id 1, or digest 209 with remote id 11. Without that row the next walk would have
    // no queued transfer to leave alone.
    exec(std::string("INSERT INTO ") + q[c.up] + " (shortdigest, id, size) VALUES (" + (c.up ? "225, 1" : "209, 11") +
         ", 0)");
    // Nothing changed: left alone, nothing asked again, no rescan for it.
    const int64_t skips = state_recon_queued_skips();
    doubles.calls.clear();
    ASSERT_EQ(0, walk(&entries));
    EXPECT_EQ("", calls());
    EXPECT_EQ(std::string::npos, entries.find(asked)) << entries;
    EXPECT_EQ(std::string::npos, entries.find("32:")) << entries;
    // The counter runs on through all cases, so it is compared with the value taken before this
    // walk. One skip more proves that the file was reached and left alone, not that the walk
    // missed it.
    EXPECT_EQ(skips + 1, state_recon_queued_skips());
    if (c.quiet) {
      c.quiet();
      ASSERT_EQ(0, walk(&entries));
      EXPECT_EQ("", calls()) << "after the quiet change";
      EXPECT_EQ(skips + 2, state_recon_queued_skips());
    }
    c.change();
    ASSERT_EQ(0, walk(&entries));
    EXPECT_NE("", calls()) << "not visited after the change";
    // The counter must not move in the last walk: it stays at one skip, or two when a quiet change
    // came between. The call check alone would not show a file that was both visited and counted
    // as skipped.
    EXPECT_EQ(skips + (c.quiet ? 2 : 1), state_recon_queued_skips());
  }
  ASSERT_EQ(0, chdir(cwd));
}

// A folder whose last visit found its children in step or still queued is
// left alone while nothing that visit looked at changed; each change below
// brings its visit back at the next walk. Writes through the state's own
// connection are told row by row (a quiet one, to a row of another folder
// or to the digest-cache row or blob only that folder's rows are read with,
// keeps it left alone); a commit of any other connection counts as a change.
TEST_F(ReconcileTest, QuietFoldersAreVisitedAgainOnlyAfterAChange) {
  struct folder_case_t {
    const char *name;
    std::function<void()> change;
  };
  const std::string sync = dir + "/sync";
  char cwd[PATH_MAX];
  ASSERT_TRUE(getcwd(cwd, sizeof cwd));
  // Most changes go through the state's own connection, which reports the rows written. The case
  // of another connection uses exec, whose commit cannot be told apart by row and so counts as a
  // change for every folder.
  auto own = [&](const std::string &sql) { own_exec(sql); };
  // The rows tie in with the tree built below: 20 is d, 21 a.txt, 22 b.txt and 30 o.txt at the
  // service; 2, 3 and 4 are d, b.txt and o.txt here. Deleting the cached digest of inode 4
  // concerns only o.txt but still brings d back, because a deletion no longer tells which key it
  // had.
  const folder_case_t cases[] = {
      {"the queued file's remote row changed", [&] { own("UPDATE remotepaths SET size = 5 WHERE id = 21"); }},
      {"the in-step file's local row changed", [&] { own("UPDATE localpaths SET size = 9 WHERE id = 3"); }},
      {"the in-step file's remote row changed", [&] { own("UPDATE remotepaths SET mtime = 9 WHERE id = 22"); }},
      {"a remote row moved into the folder", [&] { own("UPDATE remotepaths SET pid = 20 WHERE id = 30"); }},
      {"a local row moved into the folder", [&] { own("UPDATE localpaths SET pid = 2 WHERE id = 4"); }},
      {"the folder's own row changed", [&] { own("UPDATE remotepaths SET perms = 7 WHERE id = 20"); }},
      {"a file came into the folder on disk",
       [&] { ASSERT_EQ(0, test_run("touch '" + sync + "/d/new.txt'")); }},
      {"the download done or cancelled", [&] { own("DELETE FROM downqueue"); }},
      {"the download failed", [&] { own("UPDATE downqueue SET queuestatus = 0, pausedcount = 1"); }},
      {"a child now excluded", [&] { set_list(opts.excludepatterns, {"b.*"}); }},
      {"a digest cached for the in-step file's key",
       [&] { own("INSERT INTO digestcache (device, inode, mtime, size, digest) VALUES (1, 3, 1, 1, 'x')"); }},
      {"a cached digest deleted (its key is gone)", [&] { own("DELETE FROM digestcache WHERE inode = 4"); }},
      {"the folder's files' blob changed", [&] { own("UPDATE blobs SET digest = 'e' WHERE blobid = 5"); }},
      {"the folder's files' blob deleted", [&] { own("DELETE FROM blobs WHERE blobid = 5"); }},
      {"another connection committed", [&] { exec("UPDATE remotepaths SET perms = 4 WHERE id = 30"); }},
      {"a restart", [&] { state_recon_forget_queued(); }},
  };
  doubles.queue_files = true;
  // The connection stays open, as the worker's does between its reopenings
  // (each of which counts as a change).
  state_set_linger_open(s, 600);
  ASSERT_EQ(0, test_run("mkdir -p '" + sync + "'"));
  ASSERT_EQ(0, chdir(sync.c_str()));  // the walk's paths are relative to the sync folder
  for (const folder_case_t &c : cases) {
    SCOPED_TRACE(c.name);
    // One case excludes b.*, and the pattern would stay for the cases after it.
    set_list(opts.excludepatterns, {});
    exec("DELETE FROM localpaths WHERE id > 0; DELETE FROM remotepaths WHERE id > 10; DELETE FROM downqueue; "
         "DELETE FROM blobs WHERE blobid IN (5, 6); DELETE FROM digestcache; UPDATE localpaths SET dirty = 0; "
         "UPDATE remotepaths SET dirty = 0");
    ASSERT_EQ(0, test_run("rm -rf '" + sync + "'/* && mkdir '" + sync + "/d' && echo b > '" + sync + "/d/b.txt'"));
    state_recon_forget_queued();
    exec("INSERT INTO blobs (blobid, cachekey, datakey, digest, shortdigest, shareid, shareseq, pending) "
         "VALUES (5, 'ck', '1:k', 'd', 209, 0, 0, 0)");
    blob(6, 0);
    // d holds a.txt, only on the service (its download asked), and b.txt,
    // in step; o.txt, local and remote, lies beside d (its own file and
    // blob: their digest-cache key and blob are d's children's neither).
    local(2, 0, 2, "d");
    local(3, 2, 1, "b.txt");
    local(4, 0, 1, "o.txt");
    // Setting inode to the id gives each file its own digest-cache key: b.txt has (1, 3, 1, 1) and
    // o.txt (1, 4, 1, 1). The inserts in the cases and in the quiet writes hit exactly one of
    // them.
    exec("UPDATE localpaths SET device = 1, inode = id, mtime = 1, size = 1 WHERE id IN (3, 4)");
    remote(20, 10, 2, "d", 1, 5);
    remote(21, 20, 1, "a.txt", 1, 5, 209);
    remote(22, 20, 1, "b.txt", 1, 5);
    remote(30, 10, 1, "o.txt", 1, 6);
    // b.txt, row 22, stays clean and so in step. Row 21 is dirty and gives the walk its one
    // action, the download of a.txt.
    dirty("remotepaths", "10, 20, 21");
    std::string entries;
    doubles.calls.clear();
    ASSERT_EQ(0, walk(&entries));
    EXPECT_EQ("graft-remote d/a.txt l=-1/99 r=21/1", calls());
    exec("INSERT INTO downqueue (shortdigest, id, size) VALUES (209, 21, 0)");
    // Pass 2 leaves the file alone and remembers the folder; pass 3 leaves
    // the folder alone and asks for its recalculation as a visit does.
    ASSERT_EQ(0, walk(&entries));
    // Taken after the second walk, which itself leaves the queued file alone. From here on a
    // skipped folder adds one to the folder counter, and its queued file is still counted as
    // skipped.
    const int64_t folders = state_recon_folder_skips(), skips = state_recon_queued_skips();
    const std::string visited = entries;
    doubles.calls.clear();
    ASSERT_EQ(0, walk(&entries));
    EXPECT_EQ("", calls());
    // A skipped folder must give the same entries as a visited one. If its recalculation were left
    // out, the folders above it could miss it.
    EXPECT_EQ(visited, entries);
    EXPECT_EQ(folders + 1, state_recon_folder_skips());
    EXPECT_EQ(skips + 1, state_recon_queued_skips());
    // Writes to what only o.txt is read with keep d left alone too.
    own("UPDATE remotepaths SET perms = 3 WHERE id = 30");
    own("INSERT INTO digestcache (device, inode, mtime, size, digest) VALUES (1, 4, 1, 1, 'o')");
    own("UPDATE blobs SET digest = 'f' WHERE blobid = 6");
    ASSERT_EQ(0, walk(&entries));
    EXPECT_EQ(folders + 2, state_recon_folder_skips()) << "after a write to another folder's row";
    c.change();
    ASSERT_EQ(0, walk(&entries));
    // An unchanged folder counter means that d was visited. The calls are not compared, since many
    // of the changes lead to a visit that finds nothing to do.
    EXPECT_EQ(folders + 2, state_recon_folder_skips()) << "left alone after the change";
  }
  set_list(opts.excludepatterns, {});
  ASSERT_EQ(0, chdir(cwd));
}

// A child row the reads leave out (its blob pending, its label missing)
// comes in without a write to the path rows: its folder is not left alone.
TEST_F(ReconcileTest, FoldersWithUnlistedRowsAreNotLeftAlone) {
  const std::string sync = dir + "/sync";
  char cwd[PATH_MAX];
  ASSERT_TRUE(getcwd(cwd, sizeof cwd));
  auto own = [&](const std::string &sql) { own_exec(sql); };
  const char *const unlisted[] = {"its blob pending", "its label missing"};
  doubles.queue_files = true;
  state_set_linger_open(s, 600);
  ASSERT_EQ(0, test_run("mkdir -p '" + sync + "/d'"));
  ASSERT_EQ(0, chdir(sync.c_str()));
  for (const char *why : unlisted) {
    SCOPED_TRACE(why);
    // Compares pointers, not text. It works because the loop variable is a copy of the array's own
    // element.
    const bool pending = why == unlisted[0];
    exec("DELETE FROM localpaths WHERE id > 0; DELETE FROM remotepaths WHERE id > 10; DELETE FROM downqueue; "
         "DELETE FROM blobs WHERE blobid IN (5, 7)");
    state_recon_forget_queued();
    exec("INSERT INTO blobs (blobid, cachekey, datakey, digest, shortdigest, shareid, shareseq, pending) "
         "VALUES (5, 'ck', '1:k', 'd', 209, 0, 0, 0)");
    // The second argument sets the pending flag. In the other round the blob is ready and c.txt is
    // kept out by deleting its label instead, so each round has one reason for the row not to be
    // listed.
    blob(7, pending ? 1 : 0);
    // d holds a.txt, its download asked, and c.txt, not listed.
    local(2, 0, 2, "d");
    remote(20, 10, 2, "d", 1, 5);
    remote(21, 20, 1, "a.txt", 1, 5, 209);
    remote(23, 20, 1, "c.txt", 1, 7);
    if (!pending) exec("DELETE FROM labels WHERE label = 'c.txt'");
    dirty("remotepaths", "10, 20, 21, 23");
    ASSERT_EQ(0, walk());
    exec("INSERT INTO downqueue (shortdigest, id, size) VALUES (209, 21, 0)");
    const int64_t folders = state_recon_folder_skips();
    // Without the hidden row, the first of these walks would remember d and the next two would
    // skip it. The folder counter must stay still through all three.
    for (int k = 0; k < 3; k++) ASSERT_EQ(0, walk());
    EXPECT_EQ(folders, state_recon_folder_skips());
    // The row comes in by a write the changes tell by no key of d's.
    own(pending ? "UPDATE blobs SET pending = 0 WHERE blobid = 7" : "INSERT INTO labels (labelid, label) VALUES (" +
                                                                        std::to_string(util_to_labelid("c.txt")) +
                                                                        ", 'c.txt')");
    doubles.calls.clear();
    ASSERT_EQ(0, walk());
    // Only the row that has just become readable gets a call. a.txt is still queued and is left
    // alone, so the folder's visit does not ask for its download again.
    EXPECT_EQ("graft-remote d/c.txt l=-1/99 r=23/1", calls());
  }
  ASSERT_EQ(0, chdir(cwd));
}

TEST_F(ReconcileTest, PlaceholderCarriesTheOtherSidesLabel) {
  remote(11, 10, 1, "Neu é.txt");
  dirty("remotepaths", "10, 11");
  ASSERT_EQ(0, walk());
  ASSERT_EQ(1u, doubles.absent.size());
  // The placeholder takes its name from the side that exists and the walk's time as its timestamp.
  // Size, digest and pid are not marked valid, so an action must test SI_VALID before it reads
  // them from an absent side.
  const state_info_t &p = doubles.absent[0].first;
  EXPECT_EQ(-1, p.id);
  EXPECT_EQ(99, p.filetype);
  EXPECT_EQ("Neu é.txt", doubles.absent[0].second);
  EXPECT_EQ(util_to_labelid("Neu é.txt"), p.labelid);
  EXPECT_EQ(T0, p.timestamp);
  EXPECT_EQ(0, p.dirty);
  EXPECT_EQ(0, p.pauseduntil);
  EXPECT_TRUE(SI_VALID(&p, label) && SI_VALID(&p, labelid) && SI_VALID(&p, filetype) && SI_VALID(&p, id));
  EXPECT_FALSE(SI_VALID(&p, size) || SI_VALID(&p, digest) || SI_VALID(&p, pid));
}

TEST_F(ReconcileTest, CleanRootsWriteTheMessagesThenResetThem) {
  STATE_RECON_LAST_REFILL_TIME = 0;  // the refill double sees the messages
  std::string entries;
  // A value other than zero, so that the final check shows the walk resetting it and not merely
  // leaving it alone.
  status.reconprog.count = 7;
  ASSERT_EQ(0, walk(&entries));
  EXPECT_EQ("", entries);
  EXPECT_EQ("refill-up reconciling '' | work queue: 0 items; refill-down", calls());
  EXPECT_EQ("-|-|-", msgs());
  EXPECT_EQ(0, tasks_stamp_load(&status.reconprog.stamp));
  EXPECT_EQ(0, int64_t{status.reconprog.count});
}

TEST_F(ReconcileTest, ExcludedItemsAreMarkedCleanAndForgottenOnlyByPattern) {
  struct exclusion_case_t {
    const char *name;
    // Initializer lists refer to their arrays and do not copy them. The arrays live as long as the
    // cases table, so the struct is fit for use inside this test only.
    std::initializer_list<const char *> exclude, include, selsync;
    const char *entries, *calls;
  };
  // Codes 2 and 1 mark the local and the remote row clean. Entry 64:11 is added only in the first
  // case, with an exclude pattern and no include pattern; where selective sync does the excluding
  // it is missing. In the last case the include pattern wins, and the item is walked and found
  // changed on both sides.
  const exclusion_case_t cases[] = {
      {"exclude pattern only", {"*.tmp"}, {}, {}, "2:1 1:11 64:11 8:0 4:10", ""},
      {"both patterns, excluded by selective sync", {"*.tmp"}, {"a.*"}, {"a.tmp/"}, "2:1 1:11 8:0 4:10", ""},
      {"selective sync only", {}, {}, {"a.tmp/"}, "2:1 1:11 8:0 4:10", ""},
      {"both patterns, not excluded: walked", {"*.tmp"}, {"a.*"}, {}, "8:0 4:10", "conflict a.tmp l=1/1 r=11/1"},
  };
  // Stored once for all four cases. The walk only lists what to clean and no pass carries it out,
  // so the rows are still dirty when the next case starts.
  local(1, 0, 1, "a.tmp");
  remote(11, 10, 1, "a.tmp");
  dirty("localpaths", "0, 1");
  dirty("remotepaths", "10, 11");
  for (const exclusion_case_t &c : cases) {
    SCOPED_TRACE(c.name);
    set_list(opts.excludepatterns, c.exclude);
    set_list(opts.includepatterns, c.include);
    set_list(opts.selsyncexcpaths, c.selsync);
    doubles.calls.clear();
    std::string entries;
    EXPECT_EQ(0, walk(&entries));
    EXPECT_EQ(c.entries, entries);
    EXPECT_EQ(c.calls, calls());
  }
}

TEST_F(ReconcileTest, PendingWorkBoundStopsEveryCall) {
  struct bound_case_t {
    int putsendlimit, pending;
    bool stops;
    int bound;
  };
  // Pairs on both sides of each limit: the walk stops when the count reaches the bound and goes on
  // at one below. The bound depends on putsendlimit, 10000 for 500 and 8000 for 100.
  const bound_case_t cases[] = {
      {500, 10000, true, 10000}, {500, 9999, false, 10000}, {100, 8000, true, 8000}, {100, 7999, false, 8000},
  };
  remote(11, 10, 1, "new.txt");
  dirty("remotepaths", "10, 11");
  VERBOSE = VERBOSE_STATE;
  for (const bound_case_t &c : cases) {
    SCOPED_TRACE(std::to_string(c.putsendlimit) + "/" + std::to_string(c.pending));
    opts.putsendlimit = c.putsendlimit;
    apr_array_clear(tasks->putslots);
    tasks_putslot_t slot{};
    slot.num = c.pending;
    APR_ARRAY_PUSH(tasks->putslots, tasks_putslot_t) = slot;
    doubles.calls.clear();
    // Starts the log afresh for the case. The first case logs the stop at 10000 and the second
    // expects no such line, so an old log would fail it.
    log_rotate();
    std::string entries;
    EXPECT_EQ(0, walk(&entries));
    // A stopped walk leaves no entries, not even the two for the roots, so nothing is marked as
    // done and the changes remain for a later walk.
    EXPECT_EQ(c.stops ? "" : "32:0 8:0 4:10", entries);
    EXPECT_EQ(c.stops ? 0u : 1u, doubles.calls.size());
    EXPECT_EQ(c.stops, logged("short circuting since over " + std::to_string(c.bound) + " pending tasks"));
    EXPECT_EQ("-|-|-", msgs());
  }
}

// A failed graft delays its item and the walk goes on to the next one (a.txt,
// walked after z.txt); a failed conflict resolution or reset ends the walk.
TEST_F(ReconcileTest, FailedActions) {
  struct failure_case_t {
    const char *name;
    int synctype;           // of the remote root
    const char *ldirty, *rdirty;
    int result;
    const char *calls, *entries;
  };
  // z.txt comes first in each case because the children are walked from the largest label down. In
  // the graft cases it leaves a delay entry, 4096:1 or 2048:11, and a.txt follows with its own
  // 32:0. In the other two the walk returns 1, a.txt is not reached and the list stays empty.
  const failure_case_t cases[] = {
      {"local graft", 2, "0, 1", "10, 12", 0, "graft-local z.txt l=1/1 r=11/1; graft-remote a.txt l=-1/99 r=12/1",
       "4096:1 32:0 8:0 4:10"},
      {"remote graft", 2, "", "10, 11, 12", 0,
       "graft-remote z.txt l=1/1 r=11/1; graft-remote a.txt l=-1/99 r=12/1", "2048:11 32:0 8:0 4:10"},
      {"conflict", 2, "0, 1", "10, 11, 12", 1, "conflict z.txt l=1/1 r=11/1", ""},
      {"read-only reset", 0, "0, 1", "10, 12", 1, "reset-local z.txt l=1/1 r=11/1", ""},
  };
  local(1, 0, 1, "z.txt");
  remote(11, 10, 1, "z.txt");
  remote(12, 10, 1, "a.txt");
  doubles.failing = {"z.txt"};
  for (const failure_case_t &c : cases) {
    SCOPED_TRACE(c.name);
    exec("UPDATE localpaths SET dirty = 0; UPDATE remotepaths SET dirty = 0; UPDATE remotepaths SET synctype = " +
         std::to_string(c.synctype) + " WHERE id = 10");
    if (*c.ldirty) dirty("localpaths", c.ldirty);
    dirty("remotepaths", c.rdirty);
    doubles.calls.clear();
    std::string entries;
    EXPECT_EQ(c.result, walk(&entries));
    EXPECT_EQ(c.calls, calls());
    EXPECT_EQ(c.entries, entries);
    EXPECT_EQ("-|-|-", msgs());
    // A walk that ends early must still clear the progress stamp and count, or the status would go
    // on showing a walk in progress.
    if (c.result) {
      EXPECT_EQ(0, tasks_stamp_load(&status.reconprog.stamp));
      EXPECT_EQ(0, int64_t{status.reconprog.count});
    }
  }
}

TEST_F(ReconcileTest, RefillsAtMostOnceInElevenSeconds) {
  remote(11, 10, 1, "b.txt");
  remote(12, 10, 1, "a.txt");
  dirty("remotepaths", "10, 11, 12");
  STATE_RECON_LAST_REFILL_TIME = 0;
  ASSERT_EQ(0, walk());
  // The root refills (upload first), the two files within the same second do not.
  EXPECT_EQ("refill-up reconciling '' | work queue: 0 items; refill-down; "
            "graft-remote b.txt l=-1/99 r=11/1; graft-remote a.txt l=-1/99 r=12/1",
            calls());
  EXPECT_EQ(T0, STATE_RECON_LAST_REFILL_TIME);

  doubles.calls.clear();
  // One microsecond short of 11 seconds after the last refill, which must still hold the refill
  // back. At exactly 11 seconds, in the next step, it runs again and sets the new reference time.
  doubles.now = T0 + 10 * APR_USEC_PER_SEC + APR_USEC_PER_SEC - 1;  // 10 whole seconds
  ASSERT_EQ(0, walk());
  EXPECT_EQ(std::string::npos, calls().find("refill"));

  doubles.calls.clear();
  doubles.now = T0 + 11 * APR_USEC_PER_SEC;
  ASSERT_EQ(0, walk());
  // Position 0 means that the refill comes before any action of the walk, not just somewhere in
  // it.
  EXPECT_EQ(0u, calls().find("refill-up"));
  EXPECT_EQ(T0 + 11 * APR_USEC_PER_SEC, STATE_RECON_LAST_REFILL_TIME);
}

// ---- remote names and depth ----

TEST_F(ReconcileTest, UnusableRemoteNamesReachNoAction) {
  const std::string nfd = "e\xcc\x81";  // e and a combining acute accent
  local(1, 0, 1, "ok.txt");
  remote(11, 10, 1, "ok.txt");
  // Stored past the writer's check, as a damaged or foreign row would be.
  const std::vector<std::pair<int64_t, std::string>> bad = {{21, ".."}, {22, "a/b"}, {23, ""}, {24, nfd}};
  for (const auto &b : bad) {
    // The label ids are made up, 921 to 924, instead of being computed from the names. The rows go
    // in by plain SQL, so each bad name reaches the walk as stored.
    run("INSERT OR IGNORE INTO labels (labelid, label) VALUES (?, ?)", int64_t{900 + b.first}, b.second);
    run("INSERT INTO remotepaths (id, pid, filetype, labelid, active, dirty) VALUES (?, 10, 1, ?, 1, 1)", b.first,
        int64_t{900 + b.first});
  }
  dirty("localpaths", "0, 1");
  dirty("remotepaths", "10");
  std::string entries;
  // Two rounds over unchanged rows: the entries that mark the rows clean must come each time, as
  // nothing carries them out yet, while the log may name each row only once.
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    doubles.calls.clear();
    ASSERT_EQ(0, walk(&entries));
    EXPECT_EQ("graft-local ok.txt l=1/1 r=11/1", calls());
    for (const auto &b : bad) EXPECT_NE(std::string::npos, entries.find("1:" + std::to_string(b.first))) << entries;
  }
  for (const auto &b : bad) {
    // A name in another normal form is left out and remembered for the list.
    const std::string line = b.second == nfd ? "left out remote id 24 `" + nfd + "`: its name is not in NFC"
                                             : "remote id " + std::to_string(b.first) + " has an unusable name `" +
                                                   b.second + "`";
    const std::string text = log();
    const size_t first = text.find(line);
    EXPECT_NE(std::string::npos, first) << line;
    EXPECT_EQ(std::string::npos, text.find(line, first + 1)) << line << " logged twice";
  }
  // Pass 1 marks them clean, so they no longer keep the root dirty.
  apr_array_header_t *todo = apr_array_make(mp, STATE_TODO_ROOM, sizeof(state_postprocess_t));
  state_info_t l{}, r{};
  ASSERT_EQ(0, state_fetch_local_info(s, "", &l, mp));
  ASSERT_EQ(0, state_fetch_remote_info(s, "", &r, mp));
  ASSERT_EQ(0, state_recon(s, "", &l, &r, nullptr, nullptr, tasks, 0, todo, mp));
  apr_array_header_t *rescan = nullptr;
  ASSERT_EQ(0, state_process_todo_pass1(s, nullptr, todo, &rescan, mp));
  // No remote row is left dirty, root 10 included. If the bad rows kept their marks, the root
  // could never come into step.
  EXPECT_EQ("", ids("remotepaths", "dirty <> 0"));
  // The walk reports it left out, with its path.
  std::vector<std::string> left;
  for (int k = 0; k < todo->nelts; k++) {
    const state_postprocess_t &e = APR_ARRAY_IDX(todo, k, state_postprocess_t);
    if (e.action == PP_LEFTOUT) left.emplace_back(e.path);
  }
  // Of the four bad names just the one in another normal form is reported as left out; the other
  // three are marked clean without such an entry.
  EXPECT_EQ(std::vector<std::string>{nfd}, left);
}

TEST_F(ReconcileTest, TooDeepFolderIsLeftOutAndItsSiblingsWalked) {
  // d1000/d1001/.../d1100 on both sides: d1100 is 101 levels deep. The
  // sibling "a" sorts before it and is walked after it. The remote d1100 is
  // left out before the walk gets there, with its subtree; the local row
  // (stored before the scan left such items out) is made clean, so the
  // folders above can be in step.
  chain("localpaths", 1000, 0, 101);
  // 101 rows, ids 1000 to 1100, each the child of the one before. d1000 lies on level 1 and d1100
  // on level 101, one past the limit of 100. The ids match those of the local chain, so both sides
  // have the same paths.
  chain("remotepaths", 1000, 10, 101);
  exec("UPDATE localpaths SET dirty = 1 WHERE id >= 1000");
  local(1, 0, 2, "a");
  remote(11, 10, 2, "a");
  remote(12, 11, 1, "f");
  dirty("localpaths", "0");
  dirty("remotepaths", "10, 11, 12");
  state_set_linger_open(s, 60);  // one connection for the 200 fetches
  std::string entries;
  ASSERT_EQ(0, walk(&entries));
  EXPECT_TRUE(logged("`: it lies more than 100 folders deep (not synced)"));
  EXPECT_TRUE(logged("left out `d1000/"));
  EXPECT_FALSE(logged("aborting"));
  EXPECT_EQ("graft-remote a/f l=-1/99 r=12/1", calls());
  // The folders above the deep one still get their recalculation, bottom-up.
  EXPECT_EQ(0u, entries.find("16777216:1100 1:1100 2097152:1100 2:1100 8:1099 4:1099 8:1098")) << entries.substr(0, 80);
  EXPECT_NE(std::string::npos, entries.find("32:1 8:1 4:11 8:0 4:10"));
}

// ---- share roots and progress ----

class ReconcileDiskTest : public ReconcileTest {
 protected:
  std::string sync, cwd;
  void SetUp() override {
    ReconcileTest::SetUp();
    char buf[PATH_MAX];
    // The working directory belongs to the whole process, so it is saved before the change and
    // TearDown returns to it. The walk's paths are relative, which is why these tests must run
    // inside the sync folder.
    ASSERT_NE(nullptr, getcwd(buf, sizeof buf));
    cwd = buf;
    sync = dir + "/sync";
    ASSERT_EQ(0, test_run("mkdir -p '" + sync + "/S' '" + sync + "/T'"));
    ASSERT_EQ(0, chdir(sync.c_str()));
  }
  void TearDown() override {
    EXPECT_EQ(0, chdir(cwd.c_str()));
    ReconcileTest::TearDown();
  }
};

TEST_F(ReconcileDiskTest, ShareRootInfoFileBroughtUpToDate) {
  // S starts with a wrong info file and T with none, so one walk covers both replacing and
  // creating.
  ASSERT_EQ(0, test_run("printf 'something else entirely' > '" + sync + "/S/.zelvoinfo'"));
  local(1, 0, 2, "S");
  local(2, 0, 2, "T");
  remote(11, 10, 2, "S");
  remote(12, 10, 2, "T");
  // Makes both folders share roots: the shares rows use the ids of the remote rows, 11 and 12, and
  // name shares 7 and 8. These numbers must then appear in the files written to S and T.
  exec("UPDATE remotepaths SET synctype = 0x92 WHERE id IN (11, 12);"
       "INSERT INTO shares (id, shareid, sharetype) VALUES (11, 7, 32), (12, 8, 32)");
  dirty("localpaths", "0, 1, 2");
  ASSERT_EQ(0, walk());
  EXPECT_EQ("{\"shareid\":7}", test_read_file(sync + "/S/.zelvoinfo"));
  EXPECT_EQ("{\"shareid\":8}", test_read_file(sync + "/T/.zelvoinfo"));
}

TEST_F(ReconcileTest, ProgressCountsItemsAndNamesTheCurrentOne) {
  local(1, 0, 2, "A");
  remote(11, 10, 2, "A");
  remote(12, 11, 1, "f");
  remote(13, 10, 1, "b");
  dirty("remotepaths", "10, 11, 12, 13");
  std::vector<std::string> seen;
  // Reads the progress from inside the walk, at the moment of each action. The last part is 1 when
  // the stamp equals the walk's clock, so b#1#1 reads: path b, first item, stamped now.
  doubles.on_action = [&](const char *) {
    seen.push_back(std::string(status.reconprog.path) + "#" + std::to_string(status.reconprog.count) + "#" +
                   std::to_string(tasks_stamp_load(&status.reconprog.stamp) == T0));
  };
  // A leftover count, to show that entering the root sets it to zero. Otherwise the first action
  // would see 43.
  status.reconprog.count = 42;
  ASSERT_EQ(0, walk());
  // Entered: b, A, A/f (the root zeroes the count).
  ASSERT_EQ(2u, seen.size());
  EXPECT_EQ("b#1#1", seen[0]);
  EXPECT_EQ("A/f#3#1", seen[1]);
  // Count and path are left at the last item after a successful walk with items, unlike the three
  // messages, which go back to "-".
  EXPECT_EQ(3, int64_t{status.reconprog.count});
  EXPECT_STREQ("A/f", status.reconprog.path);
}

}  // namespace
