// Stand-ins until the debug report's module lands.
#include "refresh_pending.h"

#include "base/log.h"

// Logs the name it is given and always returns 1, so a status-returning operation can log and fail
// in one statement.
static int refresh_pending_missing(const char *name) {
  LOG("%s: not built yet", name);
  return 1;
}

int debug_zip_logs(apr_array_header_t *, guiutil_xfer_progress_fn, void *, apr_pool_t *) {
  return refresh_pending_missing("debug_zip_logs");
}
int debug_zip_crashes(apr_array_header_t *, guiutil_xfer_progress_fn, void *, apr_pool_t *) {
  return refresh_pending_missing("debug_zip_crashes");
}
int debug_num_unsent_crashes(apr_pool_t *) {
  // The helper's 1 is dropped here: this result is a number of crashes, not a status, and passing
  // it on would read as one unsent crash.
  refresh_pending_missing("debug_num_unsent_crashes");
  return 0;
}
int debug_zip_database(apr_array_header_t *, state_t *, guiutil_xfer_progress_fn, void *, apr_pool_t *) {
  return refresh_pending_missing("debug_zip_database");
}
int debug_send_files(const global_options_t *, apr_array_header_t *, guiutil_xfer_progress_fn, void *,
                     apr_pool_t *) {
  return refresh_pending_missing("debug_send_files");
}
// Fails with 1 like the send above it; the list is neither read nor changed, so its entries stay
// as the caller left them.
int debug_cleanup(apr_array_header_t *, void *, void *, apr_pool_t *) {
  return refresh_pending_missing("debug_cleanup");
}
