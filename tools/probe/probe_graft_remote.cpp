// Sub-commands of the in-use check and the remote graft: inuse, graft-remote
// and quick-digest start the engine as the sync worker does (start-up, the
// sync folder as current directory, tasks_create with a flag word, mutex and
// condition variable of their own); recent only reads the status block.
// Relative paths are taken in the sync folder, as the engine takes them.
#include <apr_strings.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "base/log.h"
#include "base/util.h"
#include "init.h"
#include "probe.h"
#include "probe_args.h"
#include "recon/recon_todo.h"
#include "state/state_remote.h"
#include "tasks/tasks.h"

// Asks the tasks layer about files and remote rows and prints the answers. The engine commands go
// through probe_graft_engine, make their calls on the tasks it created and end with tasks_stop;
// the status reader attaches the shared block by itself and needs none of this. Results also reach
// the exit status: graft-remote and quick-digest return the code of the call, and inuse returns 2
// when a check failed.
extern char **environ;

namespace {

// Lives in the unnamed namespace, so the type of the same name in the other graft probe does not
// clash with it. The tasks hold on to parts of it, so it must outlive them.
struct probe_graft_engine_t {
  init_t iv;
  apr_pool_t *root;
  apr_thread_mutex_t *mtx;
  apr_thread_cond_t *cond;
  int flag;
  tasks_t *tasks;
};

// Leaves the process inside the sync folder. On 1 there are no tasks to stop, because creating
// them is the last step.
int probe_graft_engine(probe_graft_engine_t *e) {
  static const char *const SELF[] = {"zelvo-probe", nullptr};
  memset(e, 0, sizeof *e);
  if (init(1, SELF, const_cast<const char *const *>(environ), 0, nullptr, &e->iv, &e->root) != 0) {
    char recent[LOG_RECENT_SLOTS * 512];
    fprintf(stderr, "start-up failed\n%s", log_fetch_recent(recent, sizeof recent));
    return 1;
  }
  const char *folder = e->iv.defaults->sharedfolder;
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

// "--hold=FILE": the probe itself keeps FILE open during the checks.
int probe_inuse(int argc, const char *const *argv, apr_pool_t *mp) {
  const char *hold = nullptr;
  int first = 0, failed = 0, fd = -1;
  // The option counts only in first place: "--hold=f a b" sets hold to "f" and first to 1, so "a"
  // and "b" are checked.
  if (argc > 0 && strncmp(argv[0], "--hold=", 7) == 0) hold = argv[first++] + 7;
  if (first >= argc) return probe_usage("inuse");
  probe_graft_engine_t e;
  if (probe_graft_engine(&e) != 0) return 1;
  // Opened after start-up because that changes the directory, and a relative FILE has to resolve
  // in the sync folder like the paths to check. O_CLOEXEC keeps a child process from inheriting
  // the descriptor and holding the file as well.
  if (hold && (fd = open(hold, O_RDONLY | O_CLOEXEC)) < 0) {
    fprintf(stderr, "cannot open '%s'\n", hold);
    tasks_stop(e.tasks);
    return 1;
  }
  for (int i = first; i < argc; i++) {
    int r = tasks_file_inuse(e.tasks, argv[i], mp);
    // Anything but 0 or 1 is an error for that path only; the loop goes on, so there is one line
    // per path in the order given.
    if (r == 0 || r == 1) {
      printf("inuse=%d\n", r);
    } else {
      printf("inuse=error\n");
      failed = 1;
    }
  }
  // Closed only after the last check, since the file has to be open during all of them.
  if (fd >= 0) close(fd);
  tasks_stop(e.tasks);
  return failed ? 2 : 0;
}
PROBE_COMMAND("inuse", "[--hold=FILE] PATH...", probe_inuse);

int probe_graft_remote(int argc, const char *const *argv, apr_pool_t *mp) {
  int64_t rid = 0;
  const char *path = nullptr, *parent = nullptr;
  state_info_t ri, li, lp;
  apr_array_header_t *todo = nullptr;
  if (argc != 1 || probe_arg_int64(argv[0], &rid) != 0) return probe_usage("graft-remote");
  probe_graft_engine_t e;
  if (probe_graft_engine(&e) != 0) return 1;
  state_t *s = e.iv.state;
  memset(&ri, 0, sizeof ri);
  memset(&li, 0, sizeof li);
  memset(&lp, 0, sizeof lp);
  // The value returned if the row, its path, the parent path or the list cannot be had; otherwise
  // the graft's own code replaces it.
  int rc = 1;
  if (state_fetch_remote_info_by_id(s, rid, &ri, mp) != 0 || state_fetch_remote_path_by_id(s, rid, &path, mp) != 0) {
    fprintf(stderr, "no remote row %lld with a path\n", static_cast<long long>(rid));
  } else if (util_parent_path(&parent, path, mp) != 0 ||
             !(todo = apr_array_make(mp, STATE_TODO_ROOM, sizeof(state_postprocess_t)))) {
    fprintf(stderr, "out of memory\n");
  } else {
    // A side without a row gets the walk's placeholder.
    const int64_t now = apr_time_now();
    // Clears the record first, so nothing a failed lookup may have left in it survives.
    auto placeholder = [&](state_info_t *i, const char *label) {
      memset(i, 0, sizeof *i);
      SI_SET(i, id, static_cast<int64_t>(-1));
      SI_SET(i, filetype, static_cast<int32_t>(SI_FILETYPE_NOTPRESENT));
      SI_SET(i, label, label);
      SI_SET(i, labelid, util_to_labelid(label));
      SI_SET(i, timestamp, now);
      SI_SET(i, dirty, static_cast<int64_t>(0));
      SI_SET(i, pauseduntil, static_cast<int64_t>(0));
      SI_SET(i, pausedcount, static_cast<int64_t>(0));
    };
    if (state_fetch_local_info(s, path, &li, mp) != 0) placeholder(&li, SI_VALID(&ri, label) ? ri.label : "");
    if (state_fetch_local_info(s, parent, &lp, mp) != 0) {
      // The parent's label is the last part of its path: "a/b" gives "b", and "top", with no
      // slash, is used whole.
      const char *slash = strrchr(parent, '/');
      placeholder(&lp, slash ? slash + 1 : parent);
    }
    rc = tasks_graft_remote(e.tasks, &ri, &li, &lp, path, todo, mp);
    printf("result=%d\n", rc);
    for (int k = 0; k < todo->nelts; k++) {
      const state_postprocess_t *pp = &APR_ARRAY_IDX(todo, k, state_postprocess_t);
      // These two actions are shown by path, with an empty text if there is none; the others are
      // shown by id.
      if (pp->action == PP_DELETE_INUSE || pp->action == PP_DELETE_FAILED)
        printf("push %d %s\n", pp->action, pp->path ? pp->path : "");
      else
        printf("push %d %lld\n", pp->action, static_cast<long long>(pp->id));
    }
  }
  tasks_stop(e.tasks);
  return rc;
}
PROBE_COMMAND("graft-remote", "RID", probe_graft_remote);

// Counts the files actually read.
int PROBE_DIGESTS_READ = 0;
int probe_counting_digest(const char **digest, const char *path, apr_pool_t *mp) {
  PROBE_DIGESTS_READ++;
  return util_file_digest(digest, path, mp);
}

int probe_quick_digest(int argc, const char *const *argv, apr_pool_t *mp) {
  const char *digest = nullptr;
  state_info_t li;
  if (argc != 1) return probe_usage("quick-digest");
  probe_graft_engine_t e;
  if (probe_graft_engine(&e) != 0) return 1;
  memset(&li, 0, sizeof li);
  bool row = state_fetch_local_info(e.iv.state, argv[0], &li, mp) == 0;
  // The hook is swapped just around the call and then put back. A digest that comes out with the
  // counter still at 0 was found without reading the file through the hook, and is printed as
  // cached=1.
  TASKS_FILE_DIGEST = probe_counting_digest;
  // A path without a local row is not an error here: the call gets a null row instead.
  int rc = tasks_quick_digest(e.tasks, &digest, row ? &li : nullptr, nullptr, argv[0], mp);
  TASKS_FILE_DIGEST = util_file_digest;
  if (rc == 0) printf("digest=%s cached=%d\n", digest, PROBE_DIGESTS_READ == 0 ? 1 : 0);
  else if (rc == 2) fprintf(stderr, "'%s' does not exist\n", argv[0]);
  tasks_stop(e.tasks);
  return rc;
}
PROBE_COMMAND("quick-digest", "PATH", probe_quick_digest);

int probe_recent(int argc, const char *const *, apr_pool_t *mp) {
  tasks_status_t *st = nullptr;
  if (argc != 0) return probe_usage("recent");
  if (tasks_attach_shm(&st, nullptr, mp) != 0) {
    fprintf(stderr, "cannot attach the status block\n");
    return 1;
  }
  int32_t next = st->recentnext;
  for (int k = 1; k <= TASKS_RECENT_SLOTS; k++) {
    // Walks the ring backwards from the slot before recentnext and meets each slot once. In C++
    // the remainder of a negative number is negative, so the size is added before the second
    // remainder: with next 1 and N slots, k = 1 gives slot 0 and k = 2 gives -1, which becomes N -
    // 1.
    int slot = ((next - k) % TASKS_RECENT_SLOTS + TASKS_RECENT_SLOTS) % TASKS_RECENT_SLOTS;
    const tasks_recent_t *r = &st->recent[slot];
    // strnlen bounds the print to the field, so a path that fills it without a closing NUL is not
    // read past its end. Empty slots are skipped.
    if (r->path[0]) printf("%.*s\n", static_cast<int>(strnlen(r->path, sizeof r->path)), r->path);
  }
  return 0;
}
PROBE_COMMAND("recent", "", probe_recent);

}  // namespace
