// Stand-ins for the per-item actions until their modules land: each logs
// that it is not built yet and fails.
#include "base/log.h"
#include "tasks/tasks.h"

// Four actions that touch none of their arguments, which is why the parameters are unnamed: each
// logs its own name and returns 1, leaving the array and pool as the caller passed them.
int tasks_graft_remote(tasks_t *, const state_info_t *, const state_info_t *, const state_info_t *, const char *,
                       apr_array_header_t *, apr_pool_t *) {
  // The name is a literal, so renaming the function means changing it here too.
  LOG("%s: not built yet", "tasks_graft_remote");
  return 1;
}

int tasks_graft_local(tasks_t *, const state_info_t *, const state_info_t *, const state_info_t *, const char *,
                      apr_array_header_t *, apr_pool_t *) {
  LOG("%s: not built yet", "tasks_graft_local");
  return 1;
}

// Takes four state_info_t pointers where the other three actions take three, so they cannot share
// one function pointer type.
int tasks_resolve_conflict(tasks_t *, const state_info_t *, const state_info_t *, const state_info_t *,
                           const state_info_t *, const char *, apr_array_header_t *, apr_pool_t *) {
  LOG("%s: not built yet", "tasks_resolve_conflict");
  return 1;
}

int tasks_reset_local(tasks_t *, const state_info_t *, const state_info_t *, const state_info_t *, const char *,
                      apr_array_header_t *, apr_pool_t *) {
  LOG("%s: not built yet", "tasks_reset_local");
  // Nonzero is the failure result; no state has been reset by this point.
  return 1;
}
