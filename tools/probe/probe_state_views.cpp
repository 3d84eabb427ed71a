// Sub-commands over the maintenance of state.db and its read-only views.
#include <apr_file_io.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/log.h"
#include "probe.h"
#include "probe_args.h"
#include "probe_state.h"

// ---- maintenance ----

static int probe_state_vacuum(int argc, const char *const *argv, apr_pool_t *mp) {
  state_t *s = nullptr;
  if (int r = probe_state_handle(&s, &argc, &argv, mp)) return r;
  if (argc > 1) return probe_usage("state-vacuum");
  // Without an argument the threshold handed on is 0.
  int threshold = 0;
  if (argc && probe_arg_int(argv[0], &threshold) != 0) return 2;
  // Set from the opened state before the vacuum starts, so code that reaches the status through
  // SHM_STATUS finds the one belonging to this state. It cannot move above the handle call, which
  // fills s.
  SHM_STATUS = s->taskstatus;
  return state_vacuum_analyze_if_needed(s, threshold, mp);
}
PROBE_COMMAND("state-vacuum", "[THRESHOLD] [--linger=SECONDS]", probe_state_vacuum);

static int probe_state_vacuum_next(int argc, const char *const *argv, apr_pool_t *mp) {
  state_t *s = nullptr;
  if (int r = probe_state_handle(&s, &argc, &argv, mp)) return r;
  if (argc != 0) return probe_usage("state-vacuum-next");
  return state_vacuum_analyze_on_next_check(s, mp);
}
PROBE_COMMAND("state-vacuum-next", "[--linger=SECONDS]", probe_state_vacuum_next);

static int probe_state_purge(int argc, const char *const *argv, apr_pool_t *mp) {
  state_t *s = nullptr;
  if (int r = probe_state_handle(&s, &argc, &argv, mp)) return r;
  if (argc != 1) return probe_usage("state-purge");
  // The word must match exactly. Anything else falls through to the usage message, so a mistyped
  // name purges nothing.
  if (strcmp(argv[0], "local") == 0) return state_purge_local(s, mp);
  if (strcmp(argv[0], "remote") == 0) return state_purge_remote(s, mp);
  return probe_usage("state-purge");
}
PROBE_COMMAND("state-purge", "local|remote [--linger=SECONDS]", probe_state_purge);

// Read-only SQL only: the exec form is never reachable from here.
static int probe_state_query(int argc, const char *const *argv, apr_pool_t *mp) {
  state_t *s = nullptr;
  if (int r = probe_state_handle(&s, &argc, &argv, mp)) return r;
  // The statement has to arrive as one argument, so it needs quoting in the shell.
  if (argc != 1) return probe_usage("state-query");
  cJSON *arr = cJSON_CreateArray();
  int r = state_sql_query(s, argv[0], arr, mp);
  if (r == 0) {
    // cJSON returns a separate heap string, or null when it cannot build one; an empty line is
    // printed then, and free accepts the null.
    char *text = cJSON_PrintUnformatted(arr);
    printf("%s\n", text ? text : "");
    free(text);
  }
  // The array is heap memory outside the APR pool, so it is deleted on the failing path as well as
  // after printing.
  cJSON_Delete(arr);
  return r;
}
PROBE_COMMAND("state-query", "SQL [--linger=SECONDS]", probe_state_query);

// ---- tree dumps ----

static int probe_state_dump(int argc, const char *const *argv, apr_pool_t *mp) {
  state_t *s = nullptr;
  // Stays -1 when no ID is given and is passed on as it is.
  int64_t id = -1;
  int r;
  if (int rc = probe_state_handle(&s, &argc, &argv, mp)) return rc;
  if (argc < 1 || argc > 2) return probe_usage("state-dump");
  if (strcmp(argv[0], "local") == 0) {
    // PATH is optional here just as ID is for the remote tree, and a missing one is passed as an
    // empty string.
    r = state_dump_local(s, argc > 1 ? argv[1] : "", -1, nullptr, nullptr, mp);
  } else if (strcmp(argv[0], "remote") == 0) {
    if (argc > 1 && probe_arg_int64(argv[1], &id) != 0) return 2;
    r = state_dump_remote(s, nullptr, id, nullptr, nullptr, mp);
  } else {
    return probe_usage("state-dump");
  }
  // Runs after success and failure alike, so whatever part of the dump was written shows up before
  // the command returns its result.
  fflush(stdout);
  return r;
}
PROBE_COMMAND("state-dump", "local [PATH] | remote [ID] [--linger=SECONDS]", probe_state_dump);

// ---- overlay ----

// FILE: 16-byte little-endian records (u64 path CRC, u32 seconds, status at
// byte 12, its lowest byte signed).
static int probe_state_overlay(int argc, const char *const *argv, apr_pool_t *mp) {
  state_t *s = nullptr;
  if (int r = probe_state_handle(&s, &argc, &argv, mp)) return r;
  if (argc != 1) return probe_usage("state-overlay");
  FILE *f = fopen(argv[0], "rb");
  if (!f) {
    fprintf(stderr, "cannot open %s\n", argv[0]);
    return 1;
  }
  apr_array_header_t *active = apr_array_make(mp, 16, sizeof(overlay_state_entry_t *));
  unsigned char rec[16];
  size_t n;
  // n outlives the loop on purpose: it ends as 0 when the file stops on a record boundary and as 1
  // to 15 when bytes are left over.
  while ((n = fread(rec, 1, sizeof rec, f)) == sizeof rec) {
    // The entry must start zeroed, because the loops below shift bytes into fields that they also
    // read.
    auto *e = static_cast<overlay_state_entry_t *>(apr_pcalloc(mp, sizeof(overlay_state_entry_t)));
    uint32_t status = 0;
    // Goes from the highest byte down, so the result does not depend on the host's byte order.
    // Bytes 01 02 followed by six zeros give 2 after k = 1, then (2 << 8) | 1 = 513 after k = 0.
    for (int k = 7; k >= 0; k--) e->pathcrc = (e->pathcrc << 8) | rec[k];
    for (int k = 11; k >= 8; k--) e->seconds = (e->seconds << 8) | rec[k];
    // Built in an unsigned variable so that the shifts never work on a negative value; the cast
    // below then brings back the sign, so four FF bytes become -1.
    for (int k = 15; k >= 12; k--) status = (status << 8) | rec[k];
    e->status = static_cast<int32_t>(status);
    APR_ARRAY_PUSH(active, overlay_state_entry_t *) = e;
  }
  fclose(f);
  // A 40-byte file yields two full records and leaves n at 8. The command then fails without a
  // lookup, rather than working on the two records it did read.
  if (n != 0) {
    fprintf(stderr, "%s: truncated record at the end\n", argv[0]);
    return 1;
  }
  apr_array_header_t *paths = nullptr;
  int r = state_fetch_local_paths_to_icon_refresh(s, active, &paths, mp);
  // paths is still null when the fetch fails, hence the test before the loop.
  if (r == 0)
    for (int k = 0; k < paths->nelts; k++) printf("%s\n", APR_ARRAY_IDX(paths, k, const char *));
  return r;
}
PROBE_COMMAND("state-overlay", "FILE [--linger=SECONDS]", probe_state_overlay);

// ---- items not in sync and change summaries ----

static int probe_state_notinsync(int argc, const char *const *argv, apr_pool_t *mp) {
  state_t *s = nullptr;
  int resolve = 0, npos = 0;
  const char *offset = nullptr;
  if (int r = probe_state_handle(&s, &argc, &argv, mp)) return r;
  // Accepts --resolve before or after the offset. Other words are counted in npos and the first
  // one is kept as the offset, so a misspelt option next to an offset makes npos 2 and is refused
  // below.
  for (int k = 0; k < argc; k++) {
    if (strcmp(argv[k], "--resolve") == 0)
      resolve = 1;
    else if (npos++ == 0)
      offset = argv[k];
  }
  if (npos != 1) return probe_usage("state-notinsync");
  int64_t off = 0;
  if (probe_arg_int64(offset, &off) != 0) return 2;
  state_info_t info;
  int r = state_fetch_pathstate_by_offset_no_proclock(s, off, resolve, &info, mp);
  if (r == 0) probe_print_info(&info);
  return r;
}
PROBE_COMMAND("state-notinsync", "OFFSET [--resolve] [--linger=SECONDS]", probe_state_notinsync);

static int probe_state_changes(int argc, const char *const *argv, apr_pool_t *mp) {
  state_t *s = nullptr;
  int64_t lasthistid = 0, lastsyncid = 0;
  if (int r = probe_state_handle(&s, &argc, &argv, mp)) return r;
  // The init form needs no starting IDs; it prints a pair under the names that the other form
  // takes as its last two arguments.
  if (argc == 1 && strcmp(argv[0], "init") == 0) {
    int r = state_summarize_changes_init(s, &lasthistid, &lastsyncid, mp);
    if (r == 0)
      printf("lasthistid=%lld lastsyncid=%lld\n", static_cast<long long>(lasthistid),
             static_cast<long long>(lastsyncid));
    return r;
  }
  if (argc != 3) return probe_usage("state-changes");
  int64_t self = 0;
  // The two IDs are parsed straight into the variables that the summary call receives by address.
  if (probe_arg_int64(argv[0], &self) != 0 || probe_arg_int64(argv[1], &lasthistid) != 0 ||
      probe_arg_int64(argv[2], &lastsyncid) != 0)
    return 2;
  // The positions follow KINDS below, and the call receives the elements in that same order;
  // reordering one without the other would mislabel the counts.
  state_change_summary_t sum[5];
  static const char *const KINDS[] = {"added", "modified", "renamed", "moved", "deleted"};
  int r = state_summarize_changes(s, &sum[0], &sum[1], &sum[2], &sum[3], &sum[4], self, &lasthistid, &lastsyncid,
                                  mp);
  if (r != 0) return r;
  for (int k = 0; k < 5; k++)
    printf("%s count=%lld lastid=%lld lastdeviceid=%lld\n", KINDS[k], static_cast<long long>(sum[k].count),
           static_cast<long long>(sum[k].lastid), static_cast<long long>(sum[k].lastdeviceid));
  // Printed after the call, which may have changed both values, so the line shows where the
  // summary left them and not simply the arguments.
  printf("lasthistid=%lld lastsyncid=%lld\n", static_cast<long long>(lasthistid), static_cast<long long>(lastsyncid));
  return 0;
}
PROBE_COMMAND("state-changes", "init | SELFDEV LASTHISTID LASTSYNCID [--linger=SECONDS]", probe_state_changes);
