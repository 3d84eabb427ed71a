// Sub-commands over the local graft, the conflict resolver and the
// read-only reset: each starts the engine as the sync worker makes it (in
// the sync folder), calls one action with a todo list of its own and prints
// what it decided: the entries in order, the put slots and the flag word.
// None of the entries is applied; the action's own effects happen.
#include <apr_strings.h>
#include <cjson/cJSON.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "base/log.h"
#include "init.h"
#include "probe.h"
#include "probe_args.h"
#include "recon/recon_todo.h"
#include "state/state_local.h"
#include "state/state_remote.h"
#include "state/state_rows.h"
#include "tasks/tasks.h"

// Runs one sync action on rows picked by id and reports the decision. For the three row commands,
// control goes from probe_graft_engine to probe_local, which loads the local row and its paths, on
// to the remote rows, the action, probe_print_outcome and last tasks_stop. The engine struct on
// the command's stack carries the shared state, and the outcome is read from it before the tasks
// are stopped. Once the engine has started, each way out passes through tasks_stop. The action's
// own code is printed as result= and does not change the exit status.
extern char **environ;

namespace {

// Lives on the command's stack and must stay in place until tasks_stop: tasks_create is given the
// address of flag along with mtx and cond, so a copy of the struct would hold a flag of its own
// that the tasks never touch.
struct probe_graft_engine_t {
  init_t iv;
  apr_pool_t *root;
  apr_thread_mutex_t *mtx;
  apr_thread_cond_t *cond;
  int flag;
  tasks_t *tasks;
};

// The steps build on each other: init supplies the pool, the state and the defaults, the mutex and
// condition variable come from that pool, and tasks_create takes them all. It returns 0 or 1;
// tasks is set only by the last step, so a caller that gets 1 returns without tasks_stop.
int probe_graft_engine(probe_graft_engine_t *e) {
  static const char *const SELF[] = {"zelvo-probe", nullptr};
  // Clears the flag word too, so the bits printed at the end were set after this point.
  memset(e, 0, sizeof *e);
  if (init(1, SELF, const_cast<const char *const *>(environ), 0, nullptr, &e->iv, &e->root) != 0) {
    char recent[LOG_RECENT_SLOTS * 512];
    fprintf(stderr, "start-up failed\n%s", log_fetch_recent(recent, sizeof recent));
    return 1;
  }
  const char *folder = e->iv.defaults->sharedfolder;
  // Changes the directory for the whole process. Relative paths handed to the actions, as in
  // rename-conflict, resolve against the sync folder from here on.
  if (!*folder || chdir(folder) != 0) {
    fprintf(stderr, "cannot enter the sync folder '%s'\n", folder);
    return 1;
  }
  if (apr_thread_mutex_create(&e->mtx, APR_THREAD_MUTEX_DEFAULT, e->root) != APR_SUCCESS ||
      apr_thread_cond_create(&e->cond, e->root) != APR_SUCCESS)
    return 1;
  if (tasks_create(&e->tasks, e->iv.state, e->iv.stats, e->iv.put, e->iv.defaults, e->cond, e->mtx, &e->flag,
                   e->root) != 0) {
    fprintf(stderr, "tasks_create failed\n");
    return 1;
  }
  return 0;
}

// The record is zeroed and belongs to mp, so nobody frees it by hand.
state_info_t *probe_new_info(apr_pool_t *mp) {
  return static_cast<state_info_t *>(apr_pcalloc(mp, sizeof(state_info_t)));
}

// The walk's stand-in for a side that has no row: the other side's label.
state_info_t *probe_placeholder(const state_info_t *other, apr_pool_t *mp) {
  // The id of -1 is what callers test for with "<= 0". When this stands for a missing parent, the
  // label copied is that of the child, which does no harm because the callers stop on that id
  // before using the record.
  state_info_t *p = probe_new_info(mp);
  SI_SET(p, id, static_cast<int64_t>(-1));
  SI_SET(p, filetype, static_cast<int32_t>(SI_FILETYPE_NOTPRESENT));
  if (SI_VALID(other, label)) SI_SET(p, label, other->label);
  if (SI_VALID(other, labelid)) SI_SET(p, labelid, other->labelid);
  SI_SET(p, timestamp, static_cast<int64_t>(apr_time_now()));
  SI_SET(p, dirty, static_cast<int64_t>(0));
  SI_SET(p, pauseduntil, static_cast<int64_t>(0));
  SI_SET(p, pausedcount, static_cast<int64_t>(0));
  return p;
}

// The remote row at a path below rootsyncid, or a placeholder for it.
state_info_t *probe_remote_at(state_t *s, const char *path, const state_info_t *other, apr_pool_t *mp) {
  // A failure of either lookup ends in the placeholder, so a missing row and a failed read look
  // the same to the caller. Two records are used so that the answer holds just what the lookup by
  // id filled in.
  state_info_t *found = probe_new_info(mp), *r = probe_new_info(mp);
  // The path lookup reads the bare row; the details (digest, live type) come by id.
  if (state_fetch_remote_info(s, path, found, mp) == 0 && state_fetch_remote_info_by_id(s, found->id, r, mp) == 0)
    return r;
  return probe_placeholder(other, mp);
}

// The local row of an id with its path, and its parent's path.
int probe_local(state_t *s, const char *arg, state_info_t **l, const char **path, const char **parent,
                apr_pool_t *mp) {
  // Runs with the engine already up, so on a nonzero return the caller still has to stop the
  // tasks. A malformed id gives 2 without a message; a missing row or path gives 1 with one.
  int64_t lid = 0;
  if (probe_arg_int64(arg, &lid) != 0) return 2;
  *l = probe_new_info(mp);
  if (state_fetch_local_info_by_id(s, lid, *l, mp) != 0 || state_fetch_local_path_by_id(s, lid, path, mp) != 0) {
    fprintf(stderr, "no local row %lld\n", static_cast<long long>(lid));
    return 1;
  }
  // Cuts at the last slash: "a/b/c.txt" gives "a/b", and "c.txt", which has none, gives the empty
  // string.
  const char *slash = strrchr(*path, '/');
  *parent = slash ? apr_pstrndup(mp, *path, static_cast<apr_size_t>(slash - *path)) : "";
  return 0;
}

// Must run before tasks_stop, since it reads the put slots out of the tasks. Each slot is printed,
// used or not, so slot numbers stay the same from run to run.
void probe_print_outcome(probe_graft_engine_t *e, int result, apr_array_header_t *todo, bool js) {
  printf("result=%d\n", result);
  for (int k = 0; k < todo->nelts; k++) {
    // An entry carries either a path or an id; the path wins when it is set.
    const state_postprocess_t &p = APR_ARRAY_IDX(todo, k, state_postprocess_t);
    if (p.path)
      printf("push %d %s\n", p.action, p.path);
    else
      printf("push %d %lld\n", p.action, static_cast<long long>(p.id));
  }
  for (int k = 0; k < e->tasks->putslots->nelts; k++) {
    const tasks_putslot_t &sl = APR_ARRAY_IDX(e->tasks->putslots, k, tasks_putslot_t);
    printf("slot=%d num=%d mkdir=%d delete=%d dedup=%d whole=%d detach=%d\n", k, sl.num, sl.nummkdir, sl.numdelete,
           sl.numdedup, sl.numwhole, sl.numleaveshare);
    if (js) {
      // Without a JSON tree, or when printing it fails, text is null and "null" is shown. The text
      // is cJSON's own allocation and goes back through cJSON_free, which accepts null.
      char *text = sl.js ? cJSON_PrintUnformatted(sl.js) : nullptr;
      printf("js=%s\n", text ? text : "null");
      cJSON_free(text);
    }
  }
  // The tasks were given this mutex together with the flag, so the word is copied under it and
  // printed after the unlock.
  apr_thread_mutex_lock(e->mtx);
  int flag = e->flag;
  apr_thread_mutex_unlock(e->mtx);
  printf("reconflag=0x%02x\n", flag);
}

// Takes "--js" out of the arguments.
int probe_strip_js(int *argc, const char *const *argv, const char **rest, bool *js) {
  // The option may stand anywhere: "--js 12" leaves rest[0] as "12" and a count of 1. The caller
  // must cap the count first, as rest is not checked for room, and must set js to false, as it is
  // only ever raised here.
  int n = 0;
  for (int k = 0; k < *argc; k++) {
    if (strcmp(argv[k], "--js") == 0)
      *js = true;
    else
      rest[n++] = argv[k];
  }
  *argc = n;
  return 0;
}

int probe_graft_local(int argc, const char *const *argv, apr_pool_t *mp) {
  const char *args[4];
  bool js = false;
  if (argc < 1 || argc > 2) return probe_usage("graft-local");
  probe_strip_js(&argc, argv, args, &js);
  // Counted again after the option is gone: "--js" alone passes the first test and is caught here
  // with 0 arguments left.
  if (argc != 1) return probe_usage("graft-local");
  probe_graft_engine_t e;
  if (probe_graft_engine(&e) != 0) return 1;
  state_t *s = e.iv.state;
  state_info_t *l = nullptr;
  const char *path = nullptr, *parent = nullptr;
  int r = probe_local(s, args[0], &l, &path, &parent, mp);
  if (r != 0) {
    tasks_stop(e.tasks);
    return r;
  }
  state_info_t *ri = probe_remote_at(s, path, l, mp);
  state_info_t *rpi = probe_remote_at(s, parent, l, mp);
  // The entry itself may lack a remote row and go in as a placeholder, but its parent may not. The
  // test catches the placeholder's -1 and also an id of 0.
  if (SI_GET(rpi, id) <= 0) {
    fprintf(stderr, "no remote parent row for '%s'\n", parent);
    tasks_stop(e.tasks);
    return 1;
  }
  apr_array_header_t *todo = apr_array_make(mp, STATE_TODO_ROOM, sizeof(state_postprocess_t));
  int result = tasks_graft_local(e.tasks, l, ri, rpi, path, todo, mp);
  probe_print_outcome(&e, result, todo, js);
  tasks_stop(e.tasks);
  return 0;
}
PROBE_COMMAND("graft-local", "LID [--js]", probe_graft_local);

int probe_resolve_conflict(int argc, const char *const *argv, apr_pool_t *mp) {
  const char *args[4];
  bool js = false;
  if (argc < 2 || argc > 3) return probe_usage("resolve-conflict");
  probe_strip_js(&argc, argv, args, &js);
  int64_t rid = 0;
  // RID is parsed before start-up and a bad one shows the usage text; a bad LID is found only in
  // probe_local, with the engine running.
  if (argc != 2 || probe_arg_int64(args[1], &rid) != 0) return probe_usage("resolve-conflict");
  probe_graft_engine_t e;
  if (probe_graft_engine(&e) != 0) return 1;
  state_t *s = e.iv.state;
  state_info_t *l = nullptr, *r = probe_new_info(mp), *lp = probe_new_info(mp), *rp = probe_new_info(mp);
  const char *path = nullptr, *parent = nullptr;
  int rc = probe_local(s, args[0], &l, &path, &parent, mp);
  // No placeholders here: both rows and both parents must exist. The order matters, as r has to be
  // loaded before its pid can name the remote parent, and nothing is fetched once probe_local has
  // failed.
  if (rc == 0 && (state_fetch_remote_info_by_id(s, rid, r, mp) != 0 ||
                  state_fetch_local_info_by_id(s, SI_GET(l, pid), lp, mp) != 0 ||
                  state_fetch_remote_info_by_id(s, SI_GET(r, pid), rp, mp) != 0)) {
    fprintf(stderr, "no remote row %lld, or a parent row is missing\n", static_cast<long long>(rid));
    rc = 1;
  }
  if (rc != 0) {
    tasks_stop(e.tasks);
    return rc;
  }
  apr_array_header_t *todo = apr_array_make(mp, STATE_TODO_ROOM, sizeof(state_postprocess_t));
  int result = tasks_resolve_conflict(e.tasks, l, r, lp, rp, path, todo, mp);
  probe_print_outcome(&e, result, todo, js);
  tasks_stop(e.tasks);
  return 0;
}
PROBE_COMMAND("resolve-conflict", "LID RID [--js]", probe_resolve_conflict);

int probe_reset_local(int argc, const char *const *argv, apr_pool_t *mp) {
  const char *args[4];
  bool js = false;
  if (argc < 1 || argc > 2) return probe_usage("reset-local");
  probe_strip_js(&argc, argv, args, &js);
  if (argc != 1) return probe_usage("reset-local");
  probe_graft_engine_t e;
  if (probe_graft_engine(&e) != 0) return 1;
  state_t *s = e.iv.state;
  state_info_t *l = nullptr;
  const char *path = nullptr, *parent = nullptr;
  int rc = probe_local(s, args[0], &l, &path, &parent, mp);
  if (rc != 0) {
    tasks_stop(e.tasks);
    return rc;
  }
  // As in graft-local, the entry's remote row may be a placeholder while the parent's must be
  // real.
  state_info_t *r = probe_remote_at(s, path, l, mp), *rp = probe_remote_at(s, parent, l, mp);
  if (SI_GET(rp, id) <= 0) {
    fprintf(stderr, "no remote parent row for '%s'\n", parent);
    tasks_stop(e.tasks);
    return 1;
  }
  apr_array_header_t *todo = apr_array_make(mp, STATE_TODO_ROOM, sizeof(state_postprocess_t));
  int result = tasks_reset_local(e.tasks, l, r, rp, path, todo, mp);
  probe_print_outcome(&e, result, todo, js);
  tasks_stop(e.tasks);
  return 0;
}
PROBE_COMMAND("reset-local", "LID [--js]", probe_reset_local);

int probe_rename_conflict(int argc, const char *const *argv, apr_pool_t *mp) {
  if (argc < 1 || argc > 2) return probe_usage("rename-conflict");
  probe_graft_engine_t e;
  if (probe_graft_engine(&e) != 0) return 1;
  const char *moved = nullptr;
  // Works on a path alone, so no row is looked up first. Without TAG a null pointer is passed in
  // its place.
  int r = tasks_rename_as_conflict_to(e.tasks, argv[0], argc == 2 ? argv[1] : nullptr, &moved, mp);
  tasks_stop(e.tasks);
  if (r != 0) {
    fprintf(stderr, "rename of '%s' failed\n", argv[0]);
    return 1;
  }
  printf("%s\n", moved);
  return 0;
}
PROBE_COMMAND("rename-conflict", "PATH [TAG]", probe_rename_conflict);

}  // namespace
