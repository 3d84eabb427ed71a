// Stand-ins for what other parts of the worker bring; this file goes once
// they exist.
#include <cstdio>

#include "base/log.h"
#include "subprograms.h"
#include "sync.h"
#include "transfer/thumbnail_client.h"
#include "watcher.h"

int thumbnail_s_to_p_init_proc(init_t *, const char *const *, apr_pool_t *) {
  LOG("thumbnail helper: not available (not built yet)");
  return 1;
}

int sync_spawn_update_titlebar_thd(init_t *, apr_pool_t *) { return 0; }

int main_readshm(int, char **argv, char **) {
  fprintf(stderr, "%s is not built yet\n", argv[0]);
  return 1;
}

int main_thumbnailmaker(int, char **argv, char **) {
  fprintf(stderr, "%s is not built yet\n", argv[0]);
  return 1;
}
