// Sub-commands over the paths of tree records, the records by path, the
// path-record counts and the saved history position.
#include <cstdio>
#include <cstring>

#include "probe.h"
#include "probe_args.h"
#include "probe_state.h"

// ---- state-path ----

static int probe_state_path(int argc, const char *const *argv, apr_pool_t *mp) {
  // Results go out id by id, and a failed lookup does not stop the rest. Standard output holds
  // only the paths that were found, so with failures among the ids its lines do not match the
  // arguments one to one.
  state_t *s = nullptr;
  int first = 0;
  if (int r = probe_state_handle(&s, &argc, &argv, mp)) return r;
  if (argc < 2 || (strcmp(argv[0], "local") != 0 && strcmp(argv[0], "remote") != 0)) return probe_usage("state-path");
  bool local = strcmp(argv[0], "local") == 0;
  for (int k = 1; k < argc; k++) {
    int64_t id = 0;
    const char *path = nullptr;
    // Numbers are parsed as the loop reaches them, so a malformed id ends the command after the
    // paths of earlier ids have been printed.
    if (probe_arg_int64(argv[k], &id) != 0) return probe_usage("state-path");
    int r = local ? state_fetch_local_path_by_id(s, id, &path, mp) : state_fetch_remote_path_by_id(s, id, &path, mp);
    if (r == 0)
      printf("%s\n", path);
    else
      fprintf(stderr, "id %lld: result %d\n", static_cast<long long>(id), r);
    // Keeps the first failure as the exit status. If three ids give 0, 3 and 4, one path is
    // printed and the command returns 3.
    if (r && !first) first = r;
  }
  return first;
}
PROBE_COMMAND("state-path", "local|remote ID... [--linger=SECONDS]", probe_state_path);

// ---- state-lookup ----

static int probe_state_lookup(int argc, const char *const *argv, apr_pool_t *mp) {
  state_t *s = nullptr;
  state_info_t info = {};
  int64_t pid = 0;
  int r = 0;
  if (int rc = probe_state_handle(&s, &argc, &argv, mp)) return rc;
  if (argc == 2 && strcmp(argv[0], "local") == 0)
    r = state_fetch_local_info(s, argv[1], &info, mp);
  else if (argc == 2 && strcmp(argv[0], "remote") == 0)
    r = state_fetch_remote_info(s, argv[1], &info, mp);
  else if (argc == 3 && strcmp(argv[0], "relative") == 0 && probe_arg_int64(argv[1], &pid) == 0)
    r = state_fetch_remote_info_relative(s, pid, argv[2], &info, mp);
  else
    return probe_usage("state-lookup");
  // Printed only on success; a failed lookup shows itself by the exit status alone.
  if (r == 0) probe_print_info(&info);
  return r;
}
PROBE_COMMAND("state-lookup", "local PATH | remote PATH | relative PID PATH [--linger=SECONDS]", probe_state_lookup);

// ---- state-count ----

static int probe_state_count(int argc, const char *const *argv, apr_pool_t *mp) {
  state_t *s = nullptr;
  // The count calls differ in width: some fill a 32-bit value, others a 64-bit one. Each 32-bit
  // result is widened into c64, so one print serves them all.
  int64_t arg = 0, c64 = 0;
  int32_t c32 = 0;
  int r = 0;
  if (int rc = probe_state_handle(&s, &argc, &argv, mp)) return rc;
  // The only form without a number, so it is matched before the branch that requires two
  // arguments.
  if (argc == 1 && strcmp(argv[0], "remote-total") == 0) {
    r = state_count_remote_total(s, &c64, mp);
  } else if (argc == 2 && probe_arg_int64(argv[1], &arg) == 0) {
    const char *what = argv[0];
    if (strcmp(what, "local-type") == 0) {
      r = state_count_local_by_filetype(s, &c32, arg, mp);
      c64 = c32;
    } else if (strcmp(what, "remote-type") == 0) {
      r = state_count_remote_by_filetype(s, &c64, arg, mp);
    } else if (strcmp(what, "local-digest") == 0) {
      r = state_count_local_by_shortdigest(s, &c32, arg, mp);
      c64 = c32;
    } else if (strcmp(what, "remote-digest") == 0) {
      r = state_count_remote_by_shortdigest(s, &c32, arg, mp);
      c64 = c32;
    } else {
      return probe_usage("state-count");
    }
  } else {
    return probe_usage("state-count");
  }
  if (r == 0) printf("count=%lld\n", static_cast<long long>(c64));
  return r;
}
PROBE_COMMAND("state-count",
              "local-type T | remote-type T | remote-total | local-digest SD | remote-digest SD [--linger=SECONDS]",
              probe_state_count);

// ---- state-histid ----

static int probe_state_histid(int argc, const char *const *argv, apr_pool_t *mp) {
  state_t *s = nullptr;
  // A pid of -1 is what the state calls receive when no "--pid=" is given.
  int64_t pid = -1, histid = 0, updated = 0;
  const char *pos[3] = {};
  int npos = 0, r = 0;
  if (int rc = probe_state_handle(&s, &argc, &argv, mp)) return rc;
  for (int k = 0; k < argc; k++) {
    // The option may stand anywhere: "set --pid=7 42" leaves "set" and "42" as positional
    // arguments and sets pid to 7.
    if (strncmp(argv[k], "--pid=", 6) == 0) {
      if (probe_arg_int64(argv[k] + 6, &pid) != 0) return probe_usage("state-histid");
    } else if (npos < 3) {
      pos[npos++] = argv[k];
    } else {
      return probe_usage("state-histid");
    }
  }
  if (npos == 1 && strcmp(pos[0], "get") == 0) {
    r = state_fetch_lasthistid(s, &histid, &updated, pid, mp);
    if (r == 0) printf("histid=%lld lastupdated=%lld\n", static_cast<long long>(histid), static_cast<long long>(updated));
    return r;
  }
  // N is parsed last, into the variable that "get" uses for its result. A malformed N skips the
  // write and reaches the usage text.
  if (npos == 2 && strcmp(pos[0], "set") == 0 && probe_arg_int64(pos[1], &histid) == 0)
    return state_replace_lasthistid(s, histid, pid, mp);
  return probe_usage("state-histid");
}
PROBE_COMMAND("state-histid", "get | set N [--pid=P] [--linger=SECONDS]", probe_state_histid);
