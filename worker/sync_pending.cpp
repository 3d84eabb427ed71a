// Stand-ins for the engine functions the passes call that are not built
// yet. Each logs "not built yet" and fails.
#include "base/log.h"
#include "recon/recon_reconcile.h"
#include "tasks/tasks.h"

int tasks_flush(tasks_t *, apr_pool_t *) {
  LOG("%s: not built yet", "tasks_flush");
  return 1;
}
