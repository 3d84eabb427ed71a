// The last step of the thumbnail backfill: one change item per picture that
// got its thumbnails (an upload record of type 4), the "backfill" request
// carrying them, and the reply applied to the remote rows' blob types.
#pragma once

#include <apr_pools.h>
#include <cjson/cJSON.h>

#include "backfill_resp.h"
#include "put/put.h"
#include "state/state.h"
#include "transfer/upload_record.h"

// Longest reply of the backfill command.
#define PUT_BACKFILL_REPLY_MAX 1000000

// The thumbnail item of wf (data.whole of a record of type 4) for the local
// row li under the remote parent rpi. 0, or 1 with *item null.
int put_make_thumb_file_json(put_t *put, cJSON **item, const put_whole_t *wf, const state_info_t *rpi,
                             const state_info_t *li, apr_pool_t *mp);
// The same item appended to jsarr; 0, or 1 with the array unchanged.
int put_push_thumb_file_json(put_t *put, cJSON *jsarr, const put_whole_t *wf, const state_info_t *rpi,
                             const state_info_t *li, apr_pool_t *mp);
// Sends arr (which stays the caller's) with the backfill command and applies
// the reply. 0 or 1; nothing is written unless the whole reply was read.
int put_send_backfill(put_t *put, const cJSON *arr, apr_pool_t *mp);
// The request body of the backfill command for arr; 1 when the device
// signature is not base64.
int put_backfill_body(put_t *put, const char **body, const cJSON *arr, apr_pool_t *mp);
// Applies a parsed reply: the remote rows of each entry's parent and blob
// get its blob type.
int put_update_remotepath_backfill(put_t *put, const backfill_resp_t *resp, apr_pool_t *mp);
