// The put round trip: one request that carries the client's change items,
// then pages of the account's history after the stored position, each
// applied to the state database before the next is asked for. The position
// is stored after every page, so a failed round trip resumes where its last
// complete page ended. When the paging ends the remote tree is repaired and
// dirtiness and deletions are propagated.
#pragma once

#include <apr_pools.h>
#include <apr_tables.h>
#include <apr_time.h>
#include <cjson/cJSON.h>

#include <atomic>
#include <cstdint>

#include "net/net.h"
#include "put/put.h"

struct put_resp_t;

// One per-item error of a round trip. digest and fullpath are the plain
// texts (decrypted with the meta key), null when the service sent none.
struct put_error_t {
  int32_t code;
  int64_t localid;
  int64_t blobid;
  const char *digest;
  const char *fullpath;
};

// The progress record of one round trip, handed to the transport.
struct putprogctx_t {
  int64_t dumpcount;  // always 0
  int64_t numitems;   // remote entries + dirty-in items + dirty-out requests so far
  net_progress_fn_t progfunc;
  void *progdata;
  // While the changes are not answered: the time (apr_time_now) past which
  // their transfer is given up; 0 for none.
  apr_time_t deadline;
  int givenup;  // set once the deadline ended the transfer
};

// Pages whose every member is empty in a row after which paging stops even
// while the service says there is more.
#define PUT_MAX_EMPTY_PAGES 11
// History pages in a row with keys or blobs but no entries that leave the
// position where it was, after which the round trip fails; a page with
// entries that does not move the position fails it at once.
#define PUT_MAX_STILL_PAGES 10
// Pages one round trip asks for at most: far more than a real account's
// history needs (10,000 entries a page), so only a service that never ends
// its paging reaches it.
#define PUT_MAX_PAGES 100000
#define PUT_MIN_REPLY_BUFFER 20971520
#define PUT_UNTIL_ACCEPTED_TRIES 100

// One round trip with command controllername ("dump", "dumpdir", "dirty")
// and history key pid (-1: the sync). arr: the change items, or null.
// *rejected (may be null) becomes 1 when the service rejected the changes
// (error 161: not a failure, the pages are still applied). errors (may be
// null: then per-item errors are neither returned nor logged) receives
// put_error_t elements, by value, with texts from mp. batchprogfunc is
// called after every page with its data and four zeros.
int put_callapi(put_t *put, int64_t pid, const char *controllername, cJSON *arr, int *rejected,
                apr_array_header_t *errors, net_progress_fn_t progfunc, void *progdata,
                net_progress_fn_t batchprogfunc, void *batchprogdata, apr_pool_t *mp);

// The entry points. All but put_send_changes_until_accepted zero the put
// progress stamp before and after the round trip.
int put_process_changes(put_t *put, cJSON *arr, int *rejected, apr_array_header_t *errors, net_progress_fn_t progfunc,
                        void *progdata, apr_pool_t *mp);
int put_send_changes(put_t *put, cJSON *arr, int *rejected, apr_array_header_t *errors, net_progress_fn_t progfunc,
                     void *progdata, apr_pool_t *mp);
int put_process_dirty(put_t *put, net_progress_fn_t progfunc, void *progdata, net_progress_fn_t batchprogfunc,
                      void *batchprogdata, apr_pool_t *mp);
int put_send_changes_pid(put_t *put, int64_t pid, cJSON *arr, int *rejected, apr_array_header_t *errors,
                         net_progress_fn_t progfunc, void *progdata, apr_pool_t *mp);
int put_dump_dir(put_t *put, int64_t pid, net_progress_fn_t progfunc, void *progdata, apr_pool_t *mp);

// A look at the history before a put: pages from the stored position on
// without sending changes, as put_process_changes does with none. *lastasked
// becomes the time (apr_time_now) its last page was asked for: the history
// held nothing newer than what the look took in when that request left.
int put_look(put_t *put, apr_time_t *lastasked, apr_pool_t *mp);
// put_process_changes for arr, whose request must be answered by deadline
// (apr_time_now): past it the transfer is ended, no other host and no
// back-off retry is tried, and the round trip fails with *givenup 1. The
// changes may then not have been applied; the pages after the answer are
// not bound.
int put_send_changes_by(put_t *put, cJSON *arr, apr_time_t deadline, int *rejected, int *givenup,
                        apr_array_header_t *errors, net_progress_fn_t progfunc, void *progdata, apr_pool_t *mp);

// Sends arr with put_send_changes until the service accepts it, at most 100
// times, waiting k seconds after the k-th unaccepted try. stop (may be null)
// ends the tries and their waits early (result 1). 0 when accepted.
int put_send_changes_until_accepted(put_t *put, cJSON *arr, apr_array_header_t *errors,
                                    const std::atomic<int32_t> *stop, apr_pool_t *mp);

// The waits of put_send_changes_until_accepted: sleeps up to usec
// microseconds, returning early once *stop (when given) is set. Tests
// replace it.
typedef void (*put_sleep_fn_t)(int64_t usec, const std::atomic<int32_t> *stop);
extern put_sleep_fn_t PUT_SLEEP;

// The transport's progress callback over a putprogctx_t: past the record's
// deadline it ends the transfer (and notes so in it).
int put_send_progress_wrap(void *putprogctx, double dltotal, double dlnow, double ultotal, double ulnow);

// What the last round trip of this thread received: pages, remote entries,
// dirty-in items and dirty-out requests (for tools and tests).
struct put_round_stats_t {
  int32_t pages;
  int64_t entries;
  int64_t dirtyin;
  int64_t dirtyout;
};
extern thread_local put_round_stats_t PUT_LAST_ROUND;

// Zeroes the 20 bytes of the put progress stamp of SHM_STATUS.
void put_clear_progress_stamp(void);

// The put progress stamp after a page with these counts: a page with work
// stamps the time and adds them, a page without clears the stamp.
void put_note_progress(int32_t entries, int32_t dirtyin, int32_t dirtyout);

// ---- bounded paging and the saved put part (put_variants.cpp)
//
// These page without sending changes, with a bounded number of pages; each
// page is applied as the round trip applies it (put_apply_page).

// Consecutive pages without entries after which put_dumponly stops.
#define PUT_DUMPONLY_MAX_EMPTY 10
#define PUT_DIRTYONLY_REPLY_BUFFER 2097152

// Pages through the history of key pid with controllername, at most maxpages
// pages. *remaining becomes 1 when the loop stopped before the service
// reported the end. The position is stored once, at the end, and the repairs
// run once, after the last page. progfunc goes to the transport as it is.
int put_dumponly(put_t *put, int64_t pid, const char *controllername, int maxpages, int *remaining,
                 net_progress_fn_t progfunc, void *progdata, apr_pool_t *mp);
// put_dumponly with "dumpdir", the progress stamp cleared before and after;
// maxpages below 1 means 1,000,000; remaining may be null.
int put_dumponly_dir(put_t *put, int64_t pid, int maxpages, int *remaining, net_progress_fn_t progfunc,
                     void *progdata, apr_pool_t *mp);

// The steps of a bounded paging, for the callers that page a subtree their
// own way (the fetch of a clash loser in the worker).
// The reply buffer of one history page of putfetchlimit entries; 1 when the
// option is out of range (logged).
int put_page_bufsize(const put_t *put, int32_t *netbufsize);
// One page of the history of item pid (-1: the sync; else the item and its
// descendants) after lasthistid, asked with command url: the reply, the
// caller's to delete also on failure, and its parsed form in mp.
int put_page_fetch(put_t *put, const char *url, int64_t pid, int64_t lasthistid, int32_t netbufsize,
                   net_progress_fn_t progfunc, void *progdata, cJSON **outjs, put_resp_t **r, apr_pool_t *mp);
// After one history page: whether the paging is done, the position of the
// next page (a history that does not move on its own is stepped over) and
// the empty pages in a row; 1 when there were too many of them (logged).
int put_page_next(const put_resp_t *r, int32_t fetchlimit, int64_t *lasthistid, int *emptycount, int *done);
// Pages through "dirty" replies for key pid, answering the re-encryption
// work, at most maxpages pages and only while a page brings work. A reply
// with an error code sets the error word and fails. Stores no position.
// unused is not read.
int put_dirtyonly_dir(put_t *put, int64_t pid, int maxpages, int unused, net_progress_fn_t progfunc, void *progdata,
                      apr_pool_t *mp);
// Appends arr as a "putjson" part to the saved multipart request savefile,
// writing the "json" part first when the file is empty.
int put_insert_changes_into_mime_file(put_t *put, cJSON *arr, const char *savefile, apr_pool_t *mp);
