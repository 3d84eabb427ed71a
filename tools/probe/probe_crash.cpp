// state-write-loop: a state-store writer for the crash harness (tests/crash/).
// Stores COUNT local records under the root, one operation each, and prints
// "committed=NAME" as soon as each operation returned, so that a harness
// that kills the process knows which rows must survive.
#include <apr_strings.h>
#include <apr_time.h>
#include <unistd.h>

#include <cstdio>

#include "base/crc64.h"
#include "base/util_digest.h"
#include "probe.h"
#include "probe_args.h"
#include "probe_state.h"

static int probe_state_write_loop(int argc, const char *const *argv, apr_pool_t *mp) {
  state_t *s = nullptr;
  int count = 0, r = 0;
  if ((r = probe_state_handle(&s, &argc, &argv, mp))) return r;
  if (argc != 1 || probe_arg_int(argv[0], &count) != 0 || count < 0) return probe_usage("state-write-loop");
  for (int k = 0; k < count; k++) {
    apr_pool_t *sub = nullptr;
    apr_pool_create(&sub, mp);
    const char *name = apr_psprintf(sub, "w%ld-%d", static_cast<long>(getpid()), k);
    state_info_t *i = static_cast<state_info_t *>(apr_pcalloc(sub, sizeof *i));
    SI_SET(i, filetype, SI_FILETYPE_DIR);
    SI_SET(i, device, 0);
    SI_SET(i, inode, 0);
    SI_SET(i, mtime, 0);
    SI_SET(i, size, 0);
    SI_SET(i, pid, 0);
    SI_SET(i, label, name);
    SI_SET(i, labelid, util_to_labelid(name));
    SI_SET(i, perms, 0);
    SI_SET(i, pathcrc, static_cast<int64_t>(crc64_path(0, name)));
    SI_SET(i, timestamp, apr_time_now());
    apr_array_header_t *l = apr_array_make(sub, 1, sizeof(state_info_t *));
    APR_ARRAY_PUSH(l, state_info_t *) = i;
    if ((r = state_replace_local(s, l, sub)) != 0) {
      fprintf(stderr, "write %d failed\n", k);
      return r;
    }
    printf("committed=%s\n", name);
    fflush(stdout);
    apr_pool_destroy(sub);
  }
  return 0;
}
PROBE_COMMAND("state-write-loop", "COUNT [--linger=SECONDS]", probe_state_write_loop);
