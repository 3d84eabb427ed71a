// The thumbnail client (see thumbnail.h): its one request to the helper, and
// the filter that streams a received thumbnail.
#include "transfer/thumbnail.h"

#include <apr_strings.h>

#include <cstring>

#include "base/log.h"

ipc_proc_info_t HELPER_PROC_INFO = {nullptr, 0, 0, nullptr, nullptr};
thumbnail_test_source_fn THUMBNAIL_TEST_SOURCE = nullptr;

int thumbnail_s_to_p_alive(void) { return __atomic_load_n(&HELPER_PROC_INFO.alive, __ATOMIC_ACQUIRE); }

void thumbnail_s_to_p_set_view(thumbnail_view_t *view, const char *data, int32_t len) {
  view->bytes = data;
  view->size = data ? len : 0;
  view->remain = view->size;
}

namespace {

// The request and its answer, under the helper's mutex.
int thumbnail_request_locked(thumbnail_source_t **t, const char *filename, apr_pool_t *mp) {
  int rv = 1;
  char *result = nullptr, *large = nullptr, *small = nullptr;
  apr_size_t largelen = 0, smalllen = 0;
  CHECK_RC(ipc_proc_write_next_field(THUMBNAIL_CREATE_SOURCE, sizeof THUMBNAIL_CREATE_SOURCE, &HELPER_PROC_INFO, mp));
  CHECK_RC(ipc_proc_write_next_field(filename, strlen(filename) + 1, &HELPER_PROC_INFO, mp));
  CHECK_RC(ipc_proc_read_next_field(&result, nullptr, &HELPER_PROC_INFO, mp));
  if (apr_strnatcmp(result, IPC_FUNC_CALL_SUCCESS) != 0) {
    LOG("Helper process returned an error (%s)! (not fatal)", result);
    goto exit;
  }
  CHECK_RC(ipc_proc_read_next_field(&large, &largelen, &HELPER_PROC_INFO, mp));
  CHECK_RC(ipc_proc_read_next_field(&small, &smalllen, &HELPER_PROC_INFO, mp));
  *t = static_cast<thumbnail_source_t *>(apr_pcalloc(mp, sizeof(thumbnail_source_t)));
  if (!*t) {
    LOG("%s returned NULL", "*t = apr_pcalloc(mp, sizeof(thumbnail_source_t))");
    goto exit;
  }
  (*t)->filename = apr_pstrdup(mp, filename);
  if (!(*t)->filename) {
    LOG("%s returned NULL", "(*t)->filename = apr_pstrdup(mp, filename)");
    goto exit;
  }
  // Fields are bounded by IPC_FIELD_MAX, far below 2 GiB.
  thumbnail_s_to_p_set_view(&(*t)->large, large, static_cast<int32_t>(largelen));
  thumbnail_s_to_p_set_view(&(*t)->small, small, static_cast<int32_t>(smalllen));
  rv = 0;
exit:
  if (rv) *t = nullptr;
  return rv;
}

}  // namespace

int thumbnail_s_to_p_create_source(thumbnail_source_t **t, const char *filename, const global_options_t *,
                                   apr_pool_t *mp) {
  int rv = 1;
  apr_status_t st;
  *t = nullptr;
  if (THUMBNAIL_TEST_SOURCE) {
    thumbnail_source_t *s = nullptr;
    CHECK_PTR(s = static_cast<thumbnail_source_t *>(apr_pcalloc(mp, sizeof(thumbnail_source_t))));
    CHECK_PTR(s->filename = apr_pstrdup(mp, filename));
    CHECK_RC(THUMBNAIL_TEST_SOURCE(s, filename, mp));
    *t = s;
    return 0;
  }
  // Read without the mutex: a dead or never started helper costs nothing.
  if (!thumbnail_s_to_p_alive()) {
    LOG("%s returned NULL", "HELPER_PROC_INFO.alive");
    goto exit;
  }
  CHECK_APR(apr_thread_mutex_lock(HELPER_PROC_INFO.procmutex));
  HELPER_PROC_INFO.locked = 1;
  rv = thumbnail_request_locked(t, filename, mp);
  HELPER_PROC_INFO.locked = 0;
  st = apr_thread_mutex_unlock(HELPER_PROC_INFO.procmutex);
  if (st != APR_SUCCESS) {
    LOG_APR(st, "(%s) failed", "apr_thread_mutex_unlock(HELPER_PROC_INFO.procmutex)");
    rv = 1;
  }
exit:
  return rv;
}

int thumbnail_s_to_p_free_source(thumbnail_source_t *, apr_pool_t *) { return 0; }

int thumbnail_s_to_p_ctx_init(void **ctx, thumbnail_source_t *t, int, int crop, int, apr_pool_t *) {
  thumbnail_view_t *view = crop == 0 ? &t->large : &t->small;
  // Only a test source can lack a thumbnail; the helper always sends both.
  if (!view->bytes) return 1;
  *ctx = view;
  return 0;
}

int32_t thumbnail_s_to_p_size(void *ctx) { return static_cast<thumbnail_view_t *>(ctx)->size; }

int32_t thumbnail_s_to_p_filter_start(void *, apr_pool_t *) { return 0; }

// A source: its input only drives it. The input counts as consumed once the
// last byte went out, so the pipeline calls again until then.
int32_t thumbnail_s_to_p_filter(const char *, int32_t *il, char *out, int32_t *ol, void *vctx, apr_pool_t *) {
  auto *view = static_cast<thumbnail_view_t *>(vctx);
  int32_t n = view->remain < *ol ? view->remain : *ol;
  if (n < 0) n = 0;
  if (n > 0) memcpy(out, view->bytes, static_cast<size_t>(n));
  view->remain -= n;
  view->bytes += n;
  *ol = n;
  if (view->remain > 0) *il = 0;
  return 0;
}

int32_t thumbnail_s_to_p_filter_end(char *, int32_t *ol, void *, apr_pool_t *) {
  *ol = 0;
  return 0;
}

int32_t thumbnail_s_to_p_filter_abort(void *, apr_pool_t *) { return 0; }
