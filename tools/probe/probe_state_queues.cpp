// Sub-commands over the transfer queues, the retry back-off and the sums.
#include <apr_tables.h>

#include <cstdio>
#include <cstring>

#include "probe.h"
#include "probe_args.h"
#include "probe_state.h"
#include "state/state.h"

// The numbers of argv[0..argc) as an array of apr_int64_t; null on a bad one.
static apr_array_header_t *probe_ids(int argc, const char *const *argv, apr_pool_t *mp) {
  // With no arguments this is an empty array and not null, so callers can tell an empty list from
  // a bad number.
  apr_array_header_t *ids = apr_array_make(mp, argc, sizeof(apr_int64_t));
  for (int k = 0; k < argc; k++) {
    int64_t v = 0;
    // One bad number discards the whole list, so no operation runs on only part of the ids.
    if (probe_arg_int64(argv[k], &v) != 0) return nullptr;
    APR_ARRAY_PUSH(ids, apr_int64_t) = v;
  }
  return ids;
}

// Filter for the prefill calls: it returns 1 for every id and ignores its context, which is why
// those calls can pass a null context.
static int probe_accept_all(void *, int64_t) { return 1; }

// ---- state-queue ----

static int probe_state_queue(int argc, const char *const *argv, apr_pool_t *mp) {
  state_t *s = nullptr;
  int64_t type = 0, sd = 0;
  apr_array_header_t *arr = nullptr, *ids = nullptr;
  if (int r = probe_state_handle(&s, &argc, &argv, mp)) return r;
  if (argc < 2) return probe_usage("state-queue");
  if (strcmp(argv[0], "up") == 0) {
    type = STATE_IOQUEUE_UP;
  } else if (strcmp(argv[0], "down") == 0) {
    type = STATE_IOQUEUE_DOWN;
  } else if (probe_arg_int64(argv[0], &type) != 0) {
    return probe_usage("state-queue");
  }
  const char *op = argv[1];
  int t = static_cast<int>(type);
  // From here argc and argv cover only the operands. For "up count 12" the type is
  // STATE_IOQUEUE_UP, op is "count", argc is 1 and argv[0] is "12".
  argc -= 2;
  argv += 2;
  if (strcmp(op, "pending") == 0 || strcmp(op, "stalled") == 0) {
    if (argc != 0) return probe_usage("state-queue");
    // The first letter is enough, since op has already been compared with both full words.
    int r = op[0] == 'p' ? state_fetch_ioqueue_pending(t, s, &arr, mp) : state_fetch_ioqueue_stalled(t, s, &arr, mp);
    probe_print_infos(arr);
    return r;
  }
  if (strcmp(op, "schedule") == 0 || strcmp(op, "fail") == 0 || strcmp(op, "done") == 0) {
    // All ids are parsed before the queue is touched. With no QID at all the list is empty, and
    // the operation is still called with it.
    if (!(ids = probe_ids(argc, argv, mp))) return probe_usage("state-queue");
    if (op[0] == 's') return state_schedule_ioqueue(t, s, ids, mp);
    if (op[0] == 'f') return state_fail_ioqueue(t, s, ids, mp);
    return state_done_ioqueue(t, s, ids, mp);
  }
  if (strcmp(op, "count") == 0) {
    int count = 0;
    if (argc != 1 || probe_arg_int64(argv[0], &sd) != 0) return probe_usage("state-queue");
    int r = state_count_ioqueue_by_shortdigest(t, s, &count, sd, mp);
    if (r == 0) printf("count=%d\n", count);
    return r;
  }
  // The remaining operations take no operands, so one check covers them all, and it must stay
  // below those that do.
  if (argc != 0) return probe_usage("state-queue");
  if (strcmp(op, "trim") == 0) return state_trim_ioqueue(t, s, mp);
  if (strcmp(op, "purge") == 0) return state_purge_ioqueue(t, s, mp);
  if (strcmp(op, "prefill") == 0) {
    // Prefill has a separate call for each direction. For any other queue number neither test
    // holds, and control drops to the usage text.
    if (type == STATE_IOQUEUE_UP) return state_prefill_upqueue(s, nullptr, probe_accept_all, mp);
    if (type == STATE_IOQUEUE_DOWN) return state_prefill_downqueue(s, nullptr, probe_accept_all, mp);
  }
  return probe_usage("state-queue");
}
PROBE_COMMAND("state-queue",
              "up|down|N pending|stalled|schedule QID...|fail QID...|done QID...|count SD|trim|purge|prefill "
              "[--linger=SECONDS]",
              probe_state_queue);

// ---- back-off and clean lists ----

static int probe_state_delay(int argc, const char *const *argv, apr_pool_t *mp) {
  state_t *s = nullptr;
  apr_array_header_t *ids = nullptr;
  if (int r = probe_state_handle(&s, &argc, &argv, mp)) return r;
  // The count is tested first, so argc - 1 cannot be negative and argv + 1 stays within the list.
  // The ids are parsed before the first word is looked at, so a bad id is refused whichever side
  // is named.
  if (argc < 1 || !(ids = probe_ids(argc - 1, argv + 1, mp))) return probe_usage("state-delay");
  if (strcmp(argv[0], "local") == 0) return state_delay_next_local_attempt_list(s, ids, mp);
  if (strcmp(argv[0], "remote") == 0) return state_delay_next_remote_attempt_list(s, ids, mp);
  return probe_usage("state-delay");
}
PROBE_COMMAND("state-delay", "local|remote ID... [--linger=SECONDS]", probe_state_delay);

static int probe_state_clean(int argc, const char *const *argv, apr_pool_t *mp) {
  state_t *s = nullptr;
  apr_array_header_t *ids = nullptr;
  if (int r = probe_state_handle(&s, &argc, &argv, mp)) return r;
  // Only a malformed number gives null here; without any ID the call is made with an empty list.
  if (!(ids = probe_ids(argc, argv, mp))) return probe_usage("state-clean");
  return state_mark_local_clean_if_nondir_list(s, ids, mp);
}
PROBE_COMMAND("state-clean", "ID... [--linger=SECONDS]", probe_state_clean);

// ---- sums ----

static int probe_state_progress(int argc, const char *const *argv, apr_pool_t *mp) {
  state_t *s = nullptr;
  int64_t ubytes = 0, ufiles = 0, dbytes = 0, dfiles = 0;
  if (int r = probe_state_handle(&s, &argc, &argv, mp)) return r;
  if (argc != 0) return probe_usage("state-progress");
  int r = state_summarize_progress(s, &ubytes, &ufiles, &dbytes, &dfiles, mp);
  // The four sums come from one call and are printed on one line, only when it succeeds, so the
  // starting zeros are not shown as a result after a failure.
  if (r == 0)
    printf("ubytes=%lld ufiles=%lld dbytes=%lld dfiles=%lld\n", static_cast<long long>(ubytes),
           static_cast<long long>(ufiles), static_cast<long long>(dbytes), static_cast<long long>(dfiles));
  return r;
}
PROBE_COMMAND("state-progress", "[--linger=SECONDS]", probe_state_progress);

static int probe_state_dirty(int argc, const char *const *argv, apr_pool_t *mp) {
  state_t *s = nullptr;
  int64_t local = 0, remote = 0;
  if (int r = probe_state_handle(&s, &argc, &argv, mp)) return r;
  if (argc != 0) return probe_usage("state-dirty");
  // One call fills both counts, local first; the order of the two pointers must match the labels
  // printed below.
  int r = state_fetch_dirty_count(s, &local, &remote, mp);
  if (r == 0) printf("localdirty=%lld remotedirty=%lld\n", static_cast<long long>(local), static_cast<long long>(remote));
  return r;
}
PROBE_COMMAND("state-dirty", "[--linger=SECONDS]", probe_state_dirty);
