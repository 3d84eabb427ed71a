// Sub-command over the directory walk. It starts no engine.
#include <apr_strings.h>
#include <apr_tables.h>

#include <cstdio>
#include <cstring>

#include "base/ftw_walk.h"
#include "probe.h"
#include "probe_args.h"

// NAME=RET: the callback answers RET for a path that is NAME or ends with
// "/NAME".
struct probe_walk_rule_t {
  const char *name;
  int32_t ret;
};

static bool probe_walk_matches(const char *path, const char *name) {
  size_t lp = strlen(path), ln = strlen(name);
  if (lp == ln) return strcmp(path, name) == 0;
  return lp > ln && path[lp - ln - 1] == '/' && strcmp(path + lp - ln, name) == 0;
}

static int32_t probe_walk_cb(void *progd, int32_t filetype, const char *path, apr_pool_t *) {
  auto *rules = static_cast<apr_array_header_t *>(progd);
  printf("%d %s\n", filetype, path);
  for (int i = 0; i < rules->nelts; i++) {
    const probe_walk_rule_t &r = APR_ARRAY_IDX(rules, i, probe_walk_rule_t);
    if (probe_walk_matches(path, r.name)) return r.ret;
  }
  return 0;
}

// Prints "TYPE PATH" per report, then "result=R"; the exit status is R.
static int probe_walk(int argc, const char *const *argv, apr_pool_t *mp) {
  if (argc < 1) return probe_usage("walk");
  apr_array_header_t *rules = apr_array_make(mp, argc, sizeof(probe_walk_rule_t));
  for (int i = 1; i < argc; i++) {
    const char *eq = strrchr(argv[i], '=');
    int ret = 0;
    if (!eq || eq == argv[i] || probe_arg_int(eq + 1, &ret) != 0) return probe_usage("walk");
    probe_walk_rule_t &r = APR_ARRAY_PUSH(rules, probe_walk_rule_t);
    r.name = apr_pstrndup(mp, argv[i], static_cast<apr_size_t>(eq - argv[i]));
    r.ret = static_cast<int32_t>(ret);
  }
  int rc = ftw_traverse(argv[0], probe_walk_cb, rules, mp);
  printf("result=%d\n", rc);
  return rc;
}
PROBE_COMMAND("walk", "PATH [NAME=RET ...]", probe_walk);
