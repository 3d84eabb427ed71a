// Sub-commands over the state store's handle and its locked operations.
#include <apr_time.h>

#include <cstdio>

#include "base/log.h"
#include "probe.h"
#include "probe_args.h"
#include "probe_state.h"

// ---- state-hold ----

// A slot of the statement cache that no catalogue statement uses.
#define PROBE_HOLD_QUERY (STATE_STMTCACHE_SLOTS - 1)
// The parameter name here has to match the name in p inside probe_hold_locked, or the value has
// nothing to bind to.
static const char PROBE_HOLD_SQL[] = "UPDATE localpaths SET timestamp = :timestamp__int64 WHERE id = 0";

// Sleeps inside the operation, then rewrites the local root's timestamp rows
// times (each rewrite is one changed row).
static int probe_hold_locked(state_t *s, int64_t usec, int64_t rows, apr_pool_t *) {
  // Starts as failure and becomes 0 only after the last rewrite, so a CHECK_RC that leaves through
  // exit reports 1.
  int rv = 1;
  sqlite3_stmt *stmt = nullptr;
  state_stmt_param_t p = {":timestamp__int64", STATE_PARAM_INT64, 0, nullptr};
  // The caller must hold the state lock; probe_state_hold gets here through STATE_LOCKED.
  STATE_ASSERT_LOCKED(s);
  // Sleeping after the lock is taken is what makes the command useful: other users of the state
  // have to wait for this long.
  apr_sleep(usec);
  for (int64_t k = 0; k < rows; k++) {
    // Adding k keeps the values of successive turns apart even when the clock has not advanced: at
    // one reading T, turns 0 and 1 write T and T + 1.
    p.i = apr_time_now() + k;
    // Each turn prepares through the same cache slot and binds the new value of p, so the
    // assignment to p.i must come first.
    CHECK_RC(state_stmt_init(&stmt, s->db, s->stmtcache, PROBE_HOLD_QUERY, PROBE_HOLD_SQL, &p, 1));
    CHECK_RC(state_stmt_exec_step(stmt, PROBE_HOLD_SQL));
  }
  rv = 0;
exit:
  return rv;
}

static int probe_state_hold(int argc, const char *const *argv, apr_pool_t *mp) {
  state_t *s = nullptr;
  if (int r = probe_state_handle(&s, &argc, &argv, mp)) return r;
  if (argc < 1 || argc > 2) return probe_usage("state-hold");
  // ROWS is optional; left at 0, the operation sleeps and writes nothing.
  int64_t usec = 0, rows = 0;
  if (probe_arg_seconds(argv[0], &usec) != 0 || (argc > 1 && probe_arg_int64(argv[1], &rows) != 0)) return 2;
  int r = STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, probe_hold_locked(s, usec, rows, mp));
  // Looked up after the operation, so its changes are included. The entry can be null, in which
  // case 0 is printed.
  const state_usage_t *u = probe_usage_entry(s, "probe_hold");
  printf("result=%d changes=%lld\n", r, static_cast<long long>(u ? u->changes : 0));
  return r;
}
PROBE_COMMAND("state-hold", "SECONDS [ROWS] [--linger=SECONDS]", probe_state_hold);

// ---- state-size ----

static int probe_state_size(int argc, const char *const *argv, apr_pool_t *mp) {
  state_t *s = nullptr;
  int64_t db = 0, wal = 0, cc = 0;
  if (int r = probe_state_handle(&s, &argc, &argv, mp)) return r;
  if (argc != 0) return probe_usage("state-size");
  int r = state_db_size(s, &db, &wal, &cc, mp);
  if (r == 0) printf("db=%lld wal=%lld changecount=%lld\n", static_cast<long long>(db), static_cast<long long>(wal),
                     static_cast<long long>(cc));
  return r;
}
PROBE_COMMAND("state-size", "[--linger=SECONDS]", probe_state_size);

// ---- remote children ----

static int probe_state_children(const char *name, int grand, int argc, const char *const *argv, apr_pool_t *mp) {
  // Shared body of state-kids and state-grandkids; grand selects the fetch, and name is needed for
  // the right usage message.
  state_t *s = nullptr;
  apr_array_header_t *kids = apr_array_make(mp, 16, sizeof(state_info_t *));
  if (int r = probe_state_handle(&s, &argc, &argv, mp)) return r;
  if (argc != 1) return probe_usage(name);
  int64_t pid = 0;
  if (probe_arg_int64(argv[0], &pid) != 0) return 2;
  int r = grand ? state_fetch_remote_grandkids_no_proclock(s, pid, kids, mp) : state_fetch_remote_kids(s, pid, kids, mp);
  // The list is printed before the result is returned, whether or not the fetch succeeded.
  probe_print_infos(kids);
  return r;
}

static int probe_state_kids(int argc, const char *const *argv, apr_pool_t *mp) {
  return probe_state_children("state-kids", 0, argc, argv, mp);
}
PROBE_COMMAND("state-kids", "ID [--linger=SECONDS]", probe_state_kids);

// Differs from state-kids only in the name and in the flag that selects the grandkids fetch.
static int probe_state_grandkids(int argc, const char *const *argv, apr_pool_t *mp) {
  return probe_state_children("state-grandkids", 1, argc, argv, mp);
}
PROBE_COMMAND("state-grandkids", "ID [--linger=SECONDS]", probe_state_grandkids);

// ---- state-backup ----

static int probe_state_backup(int argc, const char *const *argv, apr_pool_t *mp) {
  state_t *s = nullptr;
  if (int r = probe_state_handle(&s, &argc, &argv, mp)) return r;
  if (argc != 0) return probe_usage("state-backup");
  return state_save_backup_copy(s, nullptr, nullptr, mp);
}
PROBE_COMMAND("state-backup", "[--linger=SECONDS]", probe_state_backup);
