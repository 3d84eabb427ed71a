// The put slots: change items collected on the sync loop's thread, at most
// putsendlimit per slot (one put round trip each; fewer while puts are given
// up at their deadline), until the next reset.
#include <cjson/cJSON.h>

#include "base/log.h"
#include "state/state_rows.h"
#include "tasks/tasks.h"

int tasks_putslot_size(const tasks_t *tasks) {
  const int limit = TASKS_LOAD(tasks->defaults->putsendlimit);
  const int halvings = tasks->putslothalvings < 30 ? tasks->putslothalvings : 30;
  return limit >> halvings > 1 ? limit >> halvings : 1;
}

int tasks_putslot_for_item(tasks_t *tasks, tasks_putslot_t **slot) {
  int rv = 1;
  apr_array_header_t *a = tasks->putslots;
  tasks_putslot_t *last = a->nelts > 0 ? &APR_ARRAY_IDX(a, a->nelts - 1, tasks_putslot_t) : nullptr;
  if (last && last->js && last->num < tasks_putslot_size(tasks)) {
    *slot = last;
    return 0;
  }
  if (!last || last->js) {
    last = &APR_ARRAY_PUSH(a, tasks_putslot_t);
    *last = tasks_putslot_t{};
  }
  // A slot whose array could not be made stays, empty, for the next item.
  CHECK_PTR(last->js = cJSON_CreateArray());
  *slot = last;
  rv = 0;
exit:
  return rv;
}

int tasks_reset(tasks_t *tasks, apr_pool_t *mp) {
  int rv = 1;
  apr_array_header_t *a = tasks->putslots;
  for (int i = 0; i < a->nelts; i++) cJSON_Delete(APR_ARRAY_IDX(a, i, tasks_putslot_t).js);
  apr_array_clear(a);
  // Read before the walk: a page stored while it runs (a put of another
  // thread) counts as a change the items were not built on.
  if (tasks->state) CHECK_RC(state_fetch_lasthistid(tasks->state, &tasks->builton, nullptr, -1, mp));
  rv = 0;
exit:
  return rv;
}

int tasks_num_pending(tasks_t *tasks) {
  int n = 0;
  for (int i = 0; i < tasks->putslots->nelts; i++) n += APR_ARRAY_IDX(tasks->putslots, i, tasks_putslot_t).num;
  return n;
}

int tasks_put_prog(void *prog, double itemstotal, double itemsdone, double bytestotal, double bytesdone) {
  tasks_putprog_t *p = static_cast<tasks_putprog_t *>(prog);
  TASKS_STORE(p->itemstotal, static_cast<int64_t>(itemstotal));
  TASKS_STORE(p->itemsdone, static_cast<int64_t>(itemsdone));
  TASKS_STORE(p->bytestotal, static_cast<int64_t>(bytestotal));
  TASKS_STORE(p->bytesdone, static_cast<int64_t>(bytesdone));
  return 0;
}
