// Sub-commands over the statement layer of state.db.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/log.h"
#include "probe.h"
#include "probe_args.h"
#include "state_autogen.h"

// Runs one catalogued statement on DB with its parameters given by field name
// (id=5 digest=abc); a missing parameter is bound as 0 or NULL. Prints each
// result row as column=value lines followed by an empty line, or changes=N.
static int probe_stmt(int argc, const char *const *argv, apr_pool_t *) {
  if (argc < 2) return probe_usage("stmt");
  int qid = 0;
  if (probe_arg_int(argv[1], &qid) != 0) return 2;
  // A null entry means that the catalogue has no such statement; this is settled before the
  // database is opened.
  const state_autogen_entry_t *e = state_autogen_entry(qid);
  if (!e) {
    fprintf(stderr, "no statement with id %s\n", argv[1]);
    return 2;
  }
  // The vector zeroes its elements, which is what leaves a parameter that is not given at 0 or
  // null.
  std::vector<state_stmt_param_t> params(e->nparams);
  for (int k = 0; k < e->nparams; k++) {
    params[k].name = e->params[k];
    params[k].type = strstr(e->params[k], "__text") ? STATE_PARAM_TEXT : STATE_PARAM_INT64;
  }
  for (int a = 2; a < argc; a++) {
    const char *eq = strchr(argv[a], '=');
    std::string field = eq ? std::string(argv[a], eq - argv[a]) : std::string();
    int found = 0;
    for (int k = 0; eq && k < e->nparams; k++) {
      // Skips the first character of the name, the colon in a name such as ":id__int64".
      std::string pname = e->params[k] + 1;
      // Comparing with the two underscores included demands the whole field name: "id" matches
      // "id__int64" but not "idx__int64".
      if (pname.compare(0, field.size() + 2, field + "__") != 0) continue;
      if (params[k].type == STATE_PARAM_INT64) {
        if (probe_arg_int64(eq + 1, &params[k].i) != 0) return 2;
      } else {
        params[k].t = eq + 1;
      }
      found = 1;
    }
    // An argument without "=" also ends here, because the loop above does not run when eq is null.
    if (!found) {
      fprintf(stderr, "statement %d has no parameter '%s'\n", e->id, argv[a]);
      return 2;
    }
  }

  // Declared before the first goto, since C++ does not allow a jump past an initialisation.
  sqlite3 *db = nullptr;
  sqlite3_stmt *cache[STATE_STMTCACHE_SLOTS] = {nullptr};
  sqlite3_stmt *stmt = nullptr;
  int rc = 1;
  // Opened without the create flag, so a mistyped path fails instead of leaving an empty database
  // behind.
  if (sqlite3_open_v2(argv[0], &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    fprintf(stderr, "cannot open %s: %s\n", argv[0], db ? sqlite3_errmsg(db) : "out of memory");
    goto exit;
  }
  if (state_enable_rt(db, cache) != 0 || state_enable_fk(db, cache) != 0) goto exit;
  if (state_stmt_init(&stmt, db, cache, e->id, e->sql, params.data(), e->nparams) != 0) goto exit;
  if (e->kind == STATE_KIND_READ) {
    int step;
    while ((step = state_stmt_step(stmt, e->sql)) == SQLITE_ROW) {
      for (int c = 0; c < sqlite3_column_count(stmt); c++) {
        const unsigned char *v = sqlite3_column_text(stmt, c);
        printf("%s=%s\n", sqlite3_column_name(stmt, c), v ? reinterpret_cast<const char *>(v) : "");
      }
      printf("\n");
    }
    // The loop also ends on an error; only SQLITE_DONE means that the rows were complete.
    if (step != SQLITE_DONE) goto exit;
  } else {
    if (state_stmt_exec_step(stmt, e->sql) != 0) goto exit;
    printf("changes=%d\n", sqlite3_changes(db));
  }
  rc = 0;
exit:
  // The cached statements go first, because sqlite3_close refuses to close a connection that still
  // has unfinalized statements.
  state_stmt_cache_clear(cache);
  if (db) sqlite3_close(db);
  return rc;
}
PROBE_COMMAND("stmt", "DB ID [FIELD=VALUE ...]", probe_stmt);
