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

// records-write-loop: a writer of upload records for the crash harness.
// Saves COUNT batches of BATCH records (types 1 and 2 in turn, ids from the
// batch number) into SYNCFOLDER's cache folder through upload_save_putctx,
// and prints "saved=FIRST-LAST" (the short digests, which name the files)
// as soon as each batch's save returned.
#include "transfer/upload.h"

static int probe_records_write_loop(int argc, const char *const *argv, apr_pool_t *mp) {
  int count = 0, batch = 0;
  if (argc != 3 || probe_arg_int(argv[1], &count) != 0 || count < 0 || probe_arg_int(argv[2], &batch) != 0 ||
      batch < 1)
    return probe_usage("records-write-loop");
  global_options_t *g = static_cast<global_options_t *>(apr_pcalloc(mp, sizeof(global_options_t)));
  snprintf(g->sharedfolder, sizeof g->sharedfolder, "%s", argv[0]);
  upload_t *u = nullptr;
  if (upload_create(&u, g, nullptr, nullptr, nullptr, mp) != 0) return 1;
  // Short digests from the clock: no two runs reuse a name.
  int64_t base = static_cast<int64_t>(apr_time_now());
  for (int k = 0; k < count; k++) {
    apr_pool_t *sub = nullptr;
    apr_pool_create(&sub, mp);
    put_file_t *p = static_cast<put_file_t *>(apr_pcalloc(sub, sizeof(put_file_t) * static_cast<size_t>(batch)));
    state_info_t *l = static_cast<state_info_t *>(apr_pcalloc(sub, sizeof(state_info_t) * static_cast<size_t>(batch)));
    int64_t first = base + static_cast<int64_t>(k) * batch;
    for (int i = 0; i < batch; i++) {
      int64_t sd = first + i;
      if (i % 2 == 0) {
        p[i].type = PUT_FILE_TYPE_WHOLE;
        p[i].data.whole.id = sd;
        p[i].data.whole.file.size = sd;
        snprintf(p[i].data.whole.file.digest, sizeof p[i].data.whole.file.digest, "%040lld",
                 static_cast<long long>(sd));
      } else {
        p[i].type = PUT_FILE_TYPE_DEDUP;
        p[i].data.dedup.id = sd;
        p[i].data.dedup.size = sd;
        snprintf(p[i].data.dedup.digest, sizeof p[i].data.dedup.digest, "%040lld", static_cast<long long>(sd));
      }
      SI_SET(&l[i], id, sd);
      SI_SET(&l[i], shortdigest, sd);
    }
    if (upload_save_putctx(u, p, l, batch, sub) != 0) {
      fprintf(stderr, "batch %d failed\n", k);
      return 1;
    }
    printf("saved=%lld-%lld\n", static_cast<long long>(first), static_cast<long long>(first + batch - 1));
    fflush(stdout);
    apr_pool_destroy(sub);
  }
  return 0;
}
PROBE_COMMAND("records-write-loop", "SYNCFOLDER COUNT BATCH", probe_records_write_loop);
