// Sub-commands over reconciliation's maintenance of the path tables: path
// CRCs, exclusion marks, propagation and the walks of live remote subtrees.
// Each prints what its operation changed, counted by the state store: the
// rows changed in its locked operation (changes=N) and, for propagation, the
// executions of the statement that repeats (runs=N).
#include "probe_recon.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "probe.h"
#include "probe_args.h"
#include "probe_state.h"
#include "recon/recon_exclusions.h"
#include "recon/recon_propagate.h"
#include "recon/recon_subtree.h"
#include "recon/recon_walk.h"
#include "state/state_stmt.h"

// Rows the last locked operation of this name changed.
static long long probe_recon_changes(state_t *s, const char *name) {
  const state_usage_t *u = probe_usage_entry(s, name);
  // A null entry reads as 0, so a name the lookup cannot find shows as changes=0 and not as an
  // error.
  return u ? static_cast<long long>(u->changes) : 0;
}

// Callers pass the operation's call as r, so it has finished by the time the body reads its
// counter. A nonzero r prints nothing and passes through as the exit status.
static int probe_recon_print_changes(int r, state_t *s, const char *name) {
  if (r == 0) printf("changes=%lld\n", probe_recon_changes(s, name));
  return r;
}

// ---- state-pathcrc (maintenance forms) ----

int probe_recon_pathcrc(state_t *s, int argc, const char *const *argv, apr_pool_t *mp) {
  if (argc == 1 && strcmp(argv[0], "reset-if-needed") == 0)
    return probe_recon_print_changes(state_reset_pathcrc_if_needed(s, mp), s, "state_reset_pathcrc_if_needed");
  if (argc == 1 && strcmp(argv[0], "fix-remote") == 0)
    return probe_recon_print_changes(state_fix_remote_pathcrc(s, mp), s, "state_fix_remote_pathcrc");
  if (argc == 3 && strcmp(argv[0], "reset") == 0) {
    // 0 stands for neither table, which relies on both STATE_TABLE constants being nonzero. A word
    // such as "both" ends in the usage text before the ID is parsed.
    int which = strcmp(argv[1], "local") == 0 ? STATE_TABLE_LOCAL : strcmp(argv[1], "remote") == 0 ? STATE_TABLE_REMOTE : 0;
    int64_t id = 0;
    if (!which) return probe_usage("state-pathcrc");
    if (probe_arg_int64(argv[2], &id) != 0) return 2;
    // The worker has no wrapper of its own: its callers run it inside theirs.
    int r = STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_reset_pathcrc_locked(s, which, id, mp));
    // The counter is looked up without the worker's _locked suffix.
    return probe_recon_print_changes(r, s, "state_reset_pathcrc");
  }
  return probe_usage("state-pathcrc");
}

// ---- state-exclusions ----

static int probe_state_exclusions(int argc, const char *const *argv, apr_pool_t *mp) {
  state_t *s = nullptr;
  // The handle call gets argc and argv by address, so the checks below count what it leaves. For
  // "fix --linger=5" to match argc == 1, the option must be gone by then.
  if (int r = probe_state_handle(&s, &argc, &argv, mp)) return r;
  if (argc == 1 && strcmp(argv[0], "fix") == 0)
    return probe_recon_print_changes(state_fix_remote_exclusions(s, mp), s, "state_fix_remote_exclusions");
  if (argc == 1 && strcmp(argv[0], "reset") == 0)
    return probe_recon_print_changes(state_reset_remote_exclusions(s, mp), s, "state_reset_remote_exclusions");
  return probe_usage("state-exclusions");
}
PROBE_COMMAND("state-exclusions", "fix | reset [--linger=SECONDS]", probe_state_exclusions);

// ---- state-propagate ----

struct probe_propagation_t {
  // The command word that selects the row; it is compared whole, so prefixes do not match.
  const char *what;
  int (*op)(state_t *, apr_pool_t *);
  const char *usage;  // the operation's usage entry
  int query;          // the statement whose executions are counted
};

// Each row ties a word to its operation, usage entry and counted statement, and these must belong
// together, or runs and changes would describe different work. A new row also needs its word in
// the usage text of PROBE_COMMAND below.
static const probe_propagation_t PROBE_PROPAGATIONS[] = {
    {"local", state_local_propagate_dirtyness, "state_local_propagate_dirtyness",
     STATE_UPDATE_LOCALPATH_CLIMB_DIRTYNESS_QUERY},
    {"remote", state_remote_propagate_dirtyness, "state_remote_propagate_dirtyness",
     STATE_UPDATE_REMOTEPATH_CLIMB_DIRTYNESS_QUERY},
    {"deletions", state_remote_propagate_deletions, "state_remote_propagate_deletions",
     STATE_UPDATE_REMOTEPATH_PROPAGATE_DELETIONS_INDEXED_QUERY},
    {"orphans", state_remote_propagate_orphans, "state_remote_propagate_orphans",
     STATE_UPDATE_REMOTEPATH_HIDE_ORPHANS_TREE_QUERY},
    {"unpause", state_unpause_all, "state_unpause_all", STATE_UPDATE_REMOTEPATH_UNPAUSE_ALL_QUERY},
    {"all-dirty", state_mark_remote_all_dirty, "state_mark_remote_all_dirty", STATE_UPDATE_REMOTEPATH_MARK_ALL_DIRTY_QUERY},
    {"delete-inactive", state_delete_remote_inactive, "state_delete_remote_inactive",
     STATE_DELETE_REMOTEPATH_INACTIVE_QUERY},
};

static int probe_state_propagate(int argc, const char *const *argv, apr_pool_t *mp) {
  state_t *s = nullptr;
  if (int r = probe_state_handle(&s, &argc, &argv, mp)) return r;
  if (argc != 1) return probe_usage("state-propagate");
  for (const probe_propagation_t &p : PROBE_PROPAGATIONS) {
    if (strcmp(argv[0], p.what) != 0) continue;
    // The statement's counter is not reset here, so runs is a difference: 3 calls before and 7
    // after print runs=4. It must be read before the operation, whereas changes comes from the
    // usage entry afterwards.
    const int64_t before = QUERY_USAGE[p.query].calls;
    int r = p.op(s, mp);
    if (r == 0)
      printf("runs=%lld changes=%lld\n", static_cast<long long>(QUERY_USAGE[p.query].calls - before),
             probe_recon_changes(s, p.usage));
    // The first matching row ends the loop, whether its operation worked or not.
    return r;
  }
  return probe_usage("state-propagate");
}
PROBE_COMMAND("state-propagate", "local | remote | deletions | orphans | unpause | all-dirty | delete-inactive "
              "[--linger=SECONDS]", probe_state_propagate);

// ---- state-remote-tree ----

static void probe_print_ids(const apr_array_header_t *arr) {
  // The array holds pointers to records, not the records themselves, so the element type here must
  // match the one given to apr_array_make below.
  for (int k = 0; k < arr->nelts; k++)
    printf("id=%lld\n", static_cast<long long>(APR_ARRAY_IDX(arr, k, state_info_t *)->id));
}

static int probe_state_remote_tree(int argc, const char *const *argv, apr_pool_t *mp) {
  state_t *s = nullptr;
  int64_t id = 0;
  int max = 0, filter = 0;
  int r = 0;
  if ((r = probe_state_handle(&s, &argc, &argv, mp))) return r;
  if (argc < 2) return probe_usage("state-remote-tree");
  if (probe_arg_int64(argv[0], &id) != 0) return 2;
  const char *what = argv[1];
  // Only the two listing forms take --max, and only descendents takes --filter. For count and
  // mark-dirty, any extra argument falls through to the usage text.
  const bool takes_max = strcmp(what, "descendents") == 0 || strcmp(what, "shareroots") == 0;
  // All options are parsed before any operation runs, so a bad one stops mark-dirty before it can
  // change rows.
  for (int k = 2; k < argc; k++) {
    // 6 is the length of "--max=", so for "--max=20" the number parser is given "20".
    if (takes_max && strncmp(argv[k], "--max=", 6) == 0) {
      if (probe_arg_int(argv[k] + 6, &max) != 0) return 2;
    } else if (strcmp(what, "descendents") == 0 && strncmp(argv[k], "--filter=", 9) == 0) {
      if (probe_arg_int(argv[k] + 9, &filter) != 0) return 2;
    } else {
      return probe_usage("state-remote-tree");
    }
  }
  // 16 is only the starting capacity, as APR arrays grow when pushed to. max and filter are passed
  // on as 0 when their options are left out.
  apr_array_header_t *arr = apr_array_make(mp, 16, sizeof(state_info_t *));
  if (strcmp(what, "descendents") == 0) {
    r = state_fetch_active_remote_descendents(s, id, arr, filter, max, mp);
    if (r == 0) probe_print_ids(arr);
  } else if (strcmp(what, "shareroots") == 0) {
    r = state_fetch_active_remote_shareroot_descendents(s, id, arr, max, mp);
    if (r == 0) probe_print_ids(arr);
  } else if (strcmp(what, "count") == 0) {
    // Starting at -1 keeps a count that the fetch never wrote apart from a real 0 in the output.
    int64_t numshares = -1, numitems = -1;
    r = state_fetch_active_remote_count(s, id, &numshares, &numitems, mp);
    if (r == 0) printf("numshares=%lld numitems=%lld\n", static_cast<long long>(numshares), static_cast<long long>(numitems));
  } else if (strcmp(what, "mark-dirty") == 0) {
    r = probe_recon_print_changes(state_mark_remote_tree_dirty(s, id, mp), s, "state_mark_remote_tree_dirty");
  } else {
    // An unknown word without options gets this far, since the loop above rejects it only when
    // something follows it.
    return probe_usage("state-remote-tree");
  }
  return r;
}
PROBE_COMMAND("state-remote-tree",
              "ID descendents [--filter=T] [--max=N] | ID shareroots [--max=N] | ID count | ID mark-dirty "
              "[--linger=SECONDS]",
              probe_state_remote_tree);
