// Stand-ins for the engine functions the passes call that are not built
// yet. Each logs "not built yet" and fails.
#include "base/log.h"
#include "recon/recon_recon.h"
#include "tasks/tasks.h"

int state_recon(state_t *, const char *, state_info_t *, state_info_t *, state_info_t *, state_info_t *, tasks_t *,
                int, apr_array_header_t *, apr_pool_t *) {
  LOG("%s: not built yet", "state_recon");
  return 1;
}

int tasks_flush(tasks_t *, apr_pool_t *) {
  LOG("%s: not built yet", "tasks_flush");
  return 1;
}
