// The copy-to-vault context and the purge of its queue.
#include "put/vault.h"

#include <apr_strings.h>
#include <apr_tables.h>

#include "base/log.h"
#include "base/path.h"
#include "base/util.h"
#include "base/util_file.h"

int vault_create(vault_t **v, global_options_t *defaults, state_t *state, tasks_status_t *status, put_t *put,
                 upload_t *upload, apr_pool_t *mp) {
  int rv = 1;
  vault_t *n = nullptr;
  CHECK_PTR(n = static_cast<vault_t *>(apr_pcalloc(mp, sizeof(vault_t))));
  n->defaults = defaults;
  n->state = state;
  n->status = status;
  n->put = put;
  n->upload = upload;
  *v = n;
  rv = 0;
exit:
  return rv;
}

int vault_queue_dir(const char **dir, const vault_t *v, apr_pool_t *mp) {
  int rv = 1;
  const char *cachedir = nullptr;
  CHECK_RC(path_cachedir(&cachedir, v->defaults, mp));
  CHECK_PTR(*dir = apr_pstrcat(mp, cachedir, "/" VAULT_QUEUE_DIRNAME, nullptr));
  CHECK_APR(apr_dir_make_recursive(*dir, UTIL_PRIVATE_DIR_PERMS, mp));
  rv = 0;
exit:
  return rv;
}

int vault_purge_queued_puts(vault_t *v, apr_pool_t *mp) {
  int rv = 1;
  const char *dir = nullptr;
  apr_array_header_t *paths = nullptr;
  CHECK_RC(vault_queue_dir(&dir, v, mp));
  CHECK_RC(util_glob_dir(nullptr, &paths, dir, "Q*.*", mp));
  for (int i = 0; i < paths->nelts; i++) util_file_remove(APR_ARRAY_IDX(paths, i, const char *), mp);
  rv = 0;
exit:
  return rv;
}
