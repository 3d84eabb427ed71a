// Sub-commands over share work, public links and left shares. Each starts
// the engine as a program does and decrypts the account's keys first; it
// prints name=value fields, the result first. Paths are remote paths below
// the sync root.
#include <apr_strings.h>
#include <cjson/cJSON.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "config/opt.h"
#include "init.h"
#include "net/opt_decrypt.h"
#include "probe.h"
#include "put/put.h"
#include "put/put_publink.h"
#include "put/put_round.h"
#include "state/state_rows.h"
#include "state/state_share.h"

extern char **environ;

static init_t PROBE_SHARE_IV;

static int probe_share_start(apr_pool_t *mp) {
  static const char *const ARGV[] = {"zelvo-probe", nullptr};
  apr_pool_t *root = nullptr;
  if (init(1, ARGV, const_cast<const char *const *>(environ), 0, nullptr, &PROBE_SHARE_IV, &root) != 0) {
    fprintf(stderr, "engine start-up failed\n");
    return 1;
  }
  if (opt_decrypt_global_options(nullptr, nullptr, mp) != 0) {
    fprintf(stderr, "the account's keys cannot be decrypted\n");
    return 1;
  }
  return 0;
}

// The remote row of a path below the sync root.
static int probe_share_remote(state_info_t *info, const char *path, apr_pool_t *mp) {
  memset(info, 0, sizeof *info);
  while (*path == '/') path++;
  if (state_fetch_remote_info(STATE, path, info, mp) != 0) {
    fprintf(stderr, "no remote row for `%s`\n", path);
    return 1;
  }
  return 0;
}

// One "dirty" round trip: the service's share work answered.
static int probe_put_dirty(int argc, const char *const *, apr_pool_t *mp) {
  if (argc != 0) return probe_usage("put-dirty");
  if (probe_share_start(mp) != 0) return 1;
  int rc = put_process_dirty(PROBE_SHARE_IV.put, nullptr, nullptr, nullptr, nullptr, mp);
  printf("result=%d dirtyin=%lld dirtyout=%lld\n", rc, static_cast<long long>(PUT_LAST_ROUND.dirtyin),
         static_cast<long long>(PUT_LAST_ROUND.dirtyout));
  return rc;
}
PROBE_COMMAND("put-dirty", "", probe_put_dirty);

// A public link of the remote item at a path, with its key rounds.
static int probe_link(int argc, const char *const *argv, apr_pool_t *mp) {
  if (argc != 2 || (strcmp(argv[1], "compat") != 0 && strcmp(argv[1], "secure") != 0)) return probe_usage("link");
  if (probe_share_start(mp) != 0) return 1;
  state_info_t item, link;
  if (probe_share_remote(&item, argv[0], mp) != 0) return 1;
  int rc = put_send_publink_full(PROBE_SHARE_IV.put, &item, strcmp(argv[1], "compat") == 0, nullptr, nullptr, mp);
  memset(&link, 0, sizeof link);
  const char *cachekey = "";
  if (state_fetch_publink_by_id_no_proclock(STATE, &link, SI_GET(&item, id), mp) == 0 && link.cachekey)
    cachekey = link.cachekey;
  printf("result=%d shareid=%lld cachekey=%s\n", rc, static_cast<long long>(PUT_LAST_PUBLINK_SHARE), cachekey);
  return rc;
}
PROBE_COMMAND("link", "REMOTEPATH compat|secure", probe_link);

// Leaves the share whose root is at a path: its left-share item alone.
static int probe_leave_share(int argc, const char *const *argv, apr_pool_t *mp) {
  if (argc != 1) return probe_usage("leave-share");
  if (probe_share_start(mp) != 0) return 1;
  state_info_t root;
  if (probe_share_remote(&root, argv[0], mp) != 0) return 1;
  cJSON *arr = cJSON_CreateArray();
  apr_array_header_t *errors = apr_array_make(mp, 2, sizeof(put_error_t));
  int rejected = 0;
  int rc = arr ? put_prepend_leaveshare_json(PROBE_SHARE_IV.put, arr, &root, mp) : 1;
  if (rc == 0) rc = put_process_changes(PROBE_SHARE_IV.put, arr, &rejected, errors, nullptr, nullptr, mp);
  cJSON_Delete(arr);
  printf("result=%d rejected=%d\n", rc, rejected);
  for (int k = 0; k < errors->nelts; k++)
    printf("error code=%d\n", APR_ARRAY_IDX(errors, k, put_error_t).code);
  return rc;
}
PROBE_COMMAND("leave-share", "REMOTEPATH", probe_leave_share);
