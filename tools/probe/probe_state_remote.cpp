// Sub-commands over the remote tree records: storing a page of records,
// single-record lookups, and relative paths by path CRC.
#include <cstdio>
#include <cstring>

#include "base/log.h"
#include "base/util_digest.h"
#include "probe.h"
#include "probe_args.h"
#include "probe_recon.h"
#include "probe_state.h"

// ---- state-remote-put ----

// The fields the history paging fills in every record: each is 0 (the label
// "") unless the page gives it, but for the label id, which is the label's
// own unless given.
static const char *const PROBE_REMOTE_FIELDS[] = {
    "id",       "pid",      "filetype", "blobid", "size",          "mtime",  "perms", "active",
    "servtime", "synctype", "blobtype", "dirty",  "eventdeviceid", "histid", "label", "labelid", nullptr,
};

// Reads records from the file into l using a preset as template, gives each record without a
// labelid one derived from its label, and hands the whole list to state_replace_remote in a single
// call. Bad input ends the command before the store is touched.
static int probe_state_remote_put(int argc, const char *const *argv, apr_pool_t *mp) {
  state_t *s = nullptr;
  state_info_t preset = {};
  apr_array_header_t *l = apr_array_make(mp, 64, sizeof(state_info_t *));
  int r = 0;
  // The handle call takes argc and argv by address and may rewrite them, so the argument count is
  // checked after it.
  if ((r = probe_state_handle(&s, &argc, &argv, mp))) return r;
  if (argc != 1) return probe_usage("state-remote-put");
  // The zeroed preset holds a null label, and the loop below marks label as set, so it needs a
  // real string here.
  preset.label = "";
  // The walk ends at the table's null entry. Each name is looked up and dereferenced at once, so a
  // name added to the table must be one that state_info_field knows.
  for (const char *const *n = PROBE_REMOTE_FIELDS; *n; n++) preset.setflags |= UINT64_C(1) << state_info_field(*n)->bit;
  // Leaving this bit clear lets the loop after the read tell a labelid given in the file from one
  // left out.
  preset.setflags &= ~SI_MASK(labelid);
  if (probe_read_infos(l, argv[0], &preset, PROBE_REMOTE_FIELDS, mp) != 0) return 2;
  for (int k = 0; k < l->nelts; k++) {
    state_info_t *info = APR_ARRAY_IDX(l, k, state_info_t *);
    if (!SI_VALID(info, labelid)) SI_SET(info, labelid, util_to_labelid(info->label));
  }
  return state_replace_remote(s, l, mp);
}
PROBE_COMMAND("state-remote-put", "FILE [--linger=SECONDS]", probe_state_remote_put);

// ---- state-remote ----

static int probe_state_remote(int argc, const char *const *argv, apr_pool_t *mp) {
  state_t *s = nullptr;
  state_info_t info;
  // exists stays -1 for lookups that do not report existence, which keeps it apart from a reported
  // 0.
  int64_t a = 0, exists = -1;
  int r = 0, ex = 0;
  memset(&info, 0, sizeof info);
  if ((r = probe_state_handle(&s, &argc, &argv, mp))) return r;
  if (argc < 2) return probe_usage("state-remote");
  const char *how = argv[0];
  // The number is parsed before the form is matched, so a malformed one returns 2 whatever the
  // first word is.
  if (probe_arg_int64(argv[1], &a) != 0) return 2;
  if (strcmp(how, "by-id") == 0 && argc == 2) {
    r = state_fetch_remote_info_by_id(s, a, &info, mp);
  } else if (strcmp(how, "table-by-pathcrc") == 0 && argc == 2) {
    r = state_fetch_simple_remote_info_by_pathcrc(s, a, &info, mp);
  } else if (strcmp(how, "by-queueid") == 0 && argc == 2) {
    r = state_fetch_remote_info_by_queueid(s, a, &info, mp);
  } else if (strcmp(how, "by-name") == 0 && argc == 3) {
    r = state_fetch_remote_info_by_pid_and_label(s, a, argv[2], &info, &ex, mp);
    exists = ex;
  } else if (strcmp(how, "by-digest") == 0 && argc == 3) {
    r = state_fetch_remote_info_by_pid_and_digest(s, a, argv[2], &info, &ex, mp);
    exists = ex;
  } else {
    return probe_usage("state-remote");
  }
  if (r == 0) {
    // With exists at -1 just the record prints; at 1 the line exists=1 and the record print; at 0
    // the line exists=0 stands alone, since there is no record to show.
    if (exists >= 0) printf("exists=%d\n", static_cast<int>(exists));
    if (exists != 0) probe_print_info(&info);
  }
  return r;
}
PROBE_COMMAND("state-remote",
              "by-id ID | table-by-pathcrc CRC | by-queueid QID | by-name PID LABEL | by-digest PID DIGEST "
              "[--linger=SECONDS]",
              probe_state_remote);

// ---- state-pathcrc ----

static int probe_remote_path_locked(state_t *s, int64_t crc, const char **path, apr_pool_t *mp) {
  // Must run with the state lock held, so it is called as the operation inside STATE_LOCKED.
  return state_fetch_remote_path_by_pathcrc_locked(s, crc, path, mp);
}

// Handles the local and remote lookups itself and passes other forms on to probe_recon_pathcrc
// with the arguments unchanged. A "local" without a CRC, or a "remote" with a wrong count, goes
// that way too.
static int probe_state_pathcrc(int argc, const char *const *argv, apr_pool_t *mp) {
  state_t *s = nullptr;
  int r = 0;
  if ((r = probe_state_handle(&s, &argc, &argv, mp))) return r;
  if (argc < 1) return probe_usage("state-pathcrc");
  if (strcmp(argv[0], "local") == 0 && argc >= 2) {
    apr_array_header_t *crcs = apr_array_make(mp, argc, sizeof(int64_t));
    apr_array_header_t *paths = nullptr;
    for (int k = 1; k < argc; k++) {
      int64_t crc = 0;
      // A malformed CRC stops the command before the lookup, so no partial list is queried.
      if (probe_arg_int64(argv[k], &crc) != 0) return 2;
      APR_ARRAY_PUSH(crcs, int64_t) = crc;
    }
    r = state_fetch_local_paths_by_pathcrc(s, crcs, &paths, mp);
    // Testing r in the loop condition keeps paths, null until the fetch succeeds, from being
    // dereferenced after a failure.
    for (int k = 0; r == 0 && k < paths->nelts; k++) printf("%s\n", APR_ARRAY_IDX(paths, k, const char *));
    return r;
  }
  if (strcmp(argv[0], "remote") == 0 && argc == 2) {
    int64_t crc = 0;
    const char *path = nullptr;
    if (probe_arg_int64(argv[1], &crc) != 0) return 2;
    // The worker has no wrapper of its own: its callers run it inside theirs.
    r = STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, probe_remote_path_locked(s, crc, &path, mp));
    if (r == 0) printf("%s\n", path);
    return r;
  }
  return probe_recon_pathcrc(s, argc, argv, mp);
}
PROBE_COMMAND("state-pathcrc",
              "local CRC... | remote CRC | reset-if-needed | fix-remote | reset local|remote ID [--linger=SECONDS]",
              probe_state_pathcrc);
