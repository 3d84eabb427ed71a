// Sub-commands over a reconcile round's bookkeeping and the consistency
// tools: the todo passes with the delayed list, the case-conflict check of
// a folder pair, verification, and the anomaly check, repair and start-up
// repair pass.
#include <apr_strings.h>
#include <cjson/cJSON.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "probe.h"
#include "probe_args.h"
#include "probe_state.h"
#include "recon/recon_case.h"
#include "recon/recon_todo.h"
#include "recon/recon_verify.h"
#include "sync.h"

// The entries of a JSON file: an array of [code, id] or [code, "path"].
static int probe_read_todo(const char *file, apr_array_header_t *todo, apr_pool_t *mp) {
  char *text = nullptr;
  apr_size_t len = 0;
  apr_file_t *f = nullptr;
  apr_finfo_t fi;
  if (apr_file_open(&f, file, APR_FOPEN_READ, 0, mp) != APR_SUCCESS || apr_file_info_get(&fi, APR_FINFO_SIZE, f) != APR_SUCCESS) {
    fprintf(stderr, "cannot read '%s'\n", file);
    return 1;
  }
  len = static_cast<apr_size_t>(fi.size);
  // The spare zeroed byte terminates the text for cJSON_Parse. An empty file skips the read, which
  // would report end of file, and is then refused as not being an array.
  text = static_cast<char *>(apr_pcalloc(mp, len + 1));
  if (len && apr_file_read_full(f, text, len, &len) != APR_SUCCESS) {
    fprintf(stderr, "cannot read '%s'\n", file);
    return 1;
  }
  apr_file_close(f);
  cJSON *arr = cJSON_Parse(text);
  int rv = 1;
  // Covers a parse failure too: cJSON_Parse returns null and cJSON_IsArray is false for null.
  if (!cJSON_IsArray(arr)) {
    fprintf(stderr, "'%s' is not a JSON array\n", file);
    goto exit;
  }
  for (const cJSON *e = arr->child; e; e = e->next) {
    // Both items are fetched before the shape is checked. That works because cJSON_GetArrayItem
    // gives null for a missing index, and the type tests are false for null.
    const cJSON *code = cJSON_GetArrayItem(e, 0), *arg = cJSON_GetArrayItem(e, 1);
    if (!cJSON_IsArray(e) || cJSON_GetArraySize(e) != 2 || !cJSON_IsNumber(code)) {
      fprintf(stderr, "an entry must be [code, id] or [code, \"path\"]\n");
      goto exit;
    }
    if (cJSON_IsString(arg)) {
      state_push_postprocess_path(todo, static_cast<int32_t>(code->valuedouble), arg->valuestring);
    } else if (cJSON_IsNumber(arg)) {
      // The id is taken from valuedouble because cJSON's valueint is a plain int; whole numbers up
      // to 2^53 come through exactly.
      state_push_postprocess(todo, static_cast<int32_t>(code->valuedouble), static_cast<int64_t>(arg->valuedouble));
    } else {
      fprintf(stderr, "an entry must be [code, id] or [code, \"path\"]\n");
      goto exit;
    }
  }
  rv = 0;
exit:
  cJSON_Delete(arr);
  return rv;
}

// Keeps a list that is separated by newlines on one output line: a newline becomes a backslash
// followed by an n. The text must not be null.
static std::string probe_escape_newlines(const char *text) {
  std::string out;
  for (const char *c = text; *c; c++) out += *c == '\n' ? std::string("\\n") : std::string(1, *c);
  return out;
}

static int probe_todo(int argc, const char *const *argv, apr_pool_t *mp) {
  state_t *s = nullptr;
  const char *file = nullptr;
  bool pass1 = true, pass2 = true, report = false;
  // Takes argc and argv by address, so the loop below parses what is left after it. A non-zero
  // return is already the exit code.
  if (int r = probe_state_handle(&s, &argc, &argv, mp)) return r;
  for (int k = 0; k < argc; k++) {
    if (strcmp(argv[k], "--pass=1") == 0) {
      pass2 = false;
    } else if (strcmp(argv[k], "--pass=2") == 0) {
      pass1 = false;
    } else if (strcmp(argv[k], "--pass=both") == 0) {
    } else if (strcmp(argv[k], "--report") == 0) {
      report = true;
    } else if (!file && strncmp(argv[k], "--", 2) != 0) {
      file = argv[k];
    } else {
      return probe_usage("todo");
    }
  }
  if (!file) return probe_usage("todo");
  // The room is a starting size, as APR arrays grow when pushed to.
  apr_array_header_t *todo = apr_array_make(mp, STATE_TODO_ROOM, sizeof(state_postprocess_t));
  if (probe_read_todo(file, todo, mp) != 0) return 2;
  apr_array_header_t *rescan = nullptr, *icons = nullptr;
  // The rescan list is read only after the pass has succeeded, since until then it is still null.
  if (pass1) {
    if (state_process_todo_pass1(s, nullptr, todo, &rescan, mp) != 0) return 1;
    for (int k = 0; k < rescan->nelts; k++) printf("rescan=%s\n", APR_ARRAY_IDX(rescan, k, const char *));
  }
  // Sits between the passes, so the report sees the list as pass 1 left it and before pass 2 has
  // worked on it.
  if (report) {
    sync_note_paused_files(nullptr, s, todo, s->taskstatus, mp);
    printf("delayed=%s\n", probe_escape_newlines(s->taskstatus->delayed).c_str());
  }
  if (pass2 && state_process_todo_pass2(s, nullptr, todo, &icons, mp) != 0) return 1;
  return 0;
}
PROBE_COMMAND("todo", "FILE [--pass=1|2|both] [--report]", probe_todo);

static int probe_case_conflicts(int argc, const char *const *argv, apr_pool_t *mp) {
  state_t *s = nullptr;
  int64_t lid = 0, rid = 0;
  int conflicts = 0;
  if (int r = probe_state_handle(&s, &argc, &argv, mp)) return r;
  if (argc != 2) return probe_usage("case-conflicts");
  // Ids that do not parse return 2, while a wrong number of words gives the usage text.
  if (probe_arg_int64(argv[0], &lid) != 0 || probe_arg_int64(argv[1], &rid) != 0) return 2;
  apr_array_header_t *lkids = apr_array_make(mp, 16, sizeof(state_info_t *));
  apr_array_header_t *rkids = apr_array_make(mp, 16, sizeof(state_info_t *));
  apr_array_header_t *todo = apr_array_make(mp, 16, sizeof(state_postprocess_t));
  // The chain stops at the first failure, so the check runs only when the children of both folders
  // have been fetched.
  if (state_fetch_local_kids(s, lid, lkids, mp) != 0 || state_fetch_remote_kids(s, rid, rkids, mp) != 0 ||
      state_check_case_conflict(s, &conflicts, lkids, rkids, todo, mp) != 0)
    return 1;
  printf("conflicts=%d\n", conflicts);
  // Shows what the check queued, as pairs of action code and id, in the order they were pushed.
  for (int k = 0; k < todo->nelts; k++) {
    const state_postprocess_t &e = APR_ARRAY_IDX(todo, k, state_postprocess_t);
    printf("push %d %lld\n", e.action, static_cast<long long>(e.id));
  }
  return 0;
}
PROBE_COMMAND("case-conflicts", "LOCALID REMOTEID", probe_case_conflicts);

static int probe_verify(int argc, const char *const *argv, apr_pool_t *mp) {
  state_t *s = nullptr;
  int fix = 0, numerr = 0;
  if (int r = probe_state_handle(&s, &argc, &argv, mp)) return r;
  if (argc == 1 && strcmp(argv[0], "--fix") == 0) {
    fix = 1;
  } else if (argc != 0) {
    return probe_usage("verify");
  }
  state_info_t l, r;
  memset(&l, 0, sizeof l);
  memset(&r, 0, sizeof r);
  // The walk starts from a matching pair of roots: the local one is found by the empty path, the
  // remote one by the root id in the settings. If either is missing there is nothing to compare
  // and the command returns 1.
  if (state_fetch_local_info(s, "", &l, mp) != 0 || state_fetch_remote_info_by_id(s, s->defaults->rootsyncid, &r, mp) != 0)
    return 1;
  const int rv = state_verify(s, "", &l, &r, fix, &numerr, 0, mp);
  // The error count is printed even when the verification itself returned a failure, so a partial
  // count is still shown.
  printf("numerr=%d\n", numerr);
  return rv;
}
PROBE_COMMAND("verify", "[--fix]", probe_verify);

static int probe_anomalies(int argc, const char *const *argv, apr_pool_t *mp) {
  state_t *s = nullptr;
  if (int r = probe_state_handle(&s, &argc, &argv, mp)) return r;
  if (argc != 1) return probe_usage("anomalies");
  int rv = 0, numerr = 0;
  // The three words choose one call each. An unknown word leaves through the usage error, so no
  // result line is printed for it.
  if (strcmp(argv[0], "check") == 0) {
    rv = state_check_anomalies(s, mp);
  } else if (strcmp(argv[0], "rebuild-pathstate") == 0) {
    rv = state_rebuild_pathstate(s, mp);
  } else if (strcmp(argv[0], "repair") == 0) {
    rv = state_repair_anomalies(s, &numerr, mp);
  } else {
    return probe_usage("anomalies");
  }
  printf("result=%d\n", rv);
  // Only the repair call is given the counter, so for the other two it would be a meaningless 0.
  if (strcmp(argv[0], "repair") == 0) printf("numerr=%d\n", numerr);
  return rv;
}
PROBE_COMMAND("anomalies", "check | repair | rebuild-pathstate", probe_anomalies);
