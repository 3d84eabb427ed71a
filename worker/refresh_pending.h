// The debug report's operations the refresh helper calls; their module is
// being written beside this one, and this header goes when it lands.
#pragma once

#include <apr_pools.h>
#include <apr_tables.h>

#include "config/opt_record.h"
#include "facade/guiutil.h"
#include "state/state.h"

int debug_zip_logs(apr_array_header_t *sendlist, guiutil_xfer_progress_fn progfunc, void *progdata, apr_pool_t *mp);
int debug_zip_crashes(apr_array_header_t *sendlist, guiutil_xfer_progress_fn progfunc, void *progdata,
                      apr_pool_t *mp);
int debug_num_unsent_crashes(apr_pool_t *mp);
int debug_zip_database(apr_array_header_t *sendlist, state_t *state, guiutil_xfer_progress_fn progfunc,
                       void *progdata, apr_pool_t *mp);
int debug_send_files(const global_options_t *defaults, apr_array_header_t *sendlist,
                     guiutil_xfer_progress_fn progfunc, void *progdata, apr_pool_t *mp);
int debug_cleanup(apr_array_header_t *sendlist, void *unused1, void *unused2, apr_pool_t *mp);
