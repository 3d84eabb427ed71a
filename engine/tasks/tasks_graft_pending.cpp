// Stand-ins for calls another module of this round builds; removed when it
// lands.
#include "base/log.h"
#include "platform.h"
#include "tasks/tasks.h"

int tasks_graft_remote(tasks_t *, const state_info_t *, const state_info_t *, const state_info_t *, const char *,
                       apr_array_header_t *, apr_pool_t *) {
  LOG("tasks_graft_remote: not built yet");
  return 1;
}

int tasks_file_inuse(tasks_t *, const char *, apr_pool_t *) {
  LOG("tasks_file_inuse: not built yet");
  return 1;
}

int tasks_quick_digest(tasks_t *, const char **, const state_info_t *, const apr_finfo_t *, const char *,
                       apr_pool_t *) {
  LOG("tasks_quick_digest: not built yet");
  return 1;
}

// A predicate: its stand-in answers what Linux answers, none.
int platform_has_evicted_placeholder(const char *) {
  LOG("platform_has_evicted_placeholder: not built yet");
  return 0;
}
