// The put context.
#include "put/put.h"

#include "base/log.h"

int put_create(put_t **put, global_options_t *defaults, state_t *state, CURL *curl, apr_thread_mutex_t *mtx,
               apr_pool_t *mp) {
  int rv = 1;
  put_t *p = nullptr;
  CHECK_PTR(p = static_cast<put_t *>(apr_pcalloc(mp, sizeof(put_t))));
  p->defaults = defaults;
  p->state = state;
  p->curl = curl;
  p->mtx = mtx;
  CHECK_RC(tasks_attach_shm(&p->taskstatus, defaults, mp));
  *put = p;
  rv = 0;
exit:
  return rv;
}
