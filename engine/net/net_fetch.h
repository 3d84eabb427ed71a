// Ranged fetches of blobs: the reply of one GET appended to an open file,
// with failover over the alternatives of a URL pattern, and the ranged-fetch
// source filter of the pipeline.
//
// What the module guarantees:
// - A file only grows by successful attempts: whatever a failed or cancelled
//   attempt appended is cut off again before the call returns.
// - In the default mode the file's length is a multiple of the packet size
//   (131,072 bytes) before every attempt, so a download that resumes from
//   the file's length starts on a packet boundary. NET_APPEND_NOCUT leaves
//   the length alone: a caller that asks for each range from the file's
//   current length within one fetch must not lose the tail of a short reply.
// - Download requests carry no progress header, and their TLS checks are the
//   transport's (always on).
#pragma once

#include <apr_file_io.h>
#include <apr_pools.h>
#include <apr_thread_mutex.h>
#include <curl/curl.h>

#include <cstddef>
#include <cstdint>

#include "config/opt.h"
#include "net/net.h"
#include "pipeline/filters.h"

// The packet size of the encrypted stream: a resumed download starts on a
// multiple of it.
#define NET_FETCH_PACKET 131072
// The step of the ranged-fetch filter when its caller names none.
#define NET_FETCH_DEFAULT_STEP 262144

// Flags of net_append_to_file_w_flags.
#define NET_APPEND_NOCUT 0x1

// The sink of net_append_to_file: the caller's open file and the bytes the
// current attempt appended.
struct net_filesink_t {
  apr_file_t *f;
  uint64_t growth;
};

// The context of the ranged-fetch filter ("net_fetch_filter").
struct net_fetch_ctx_t {
  CURL *curl;     // null until the filter starts without one
  int32_t owned;  // 1: the filter made the handle and destroys it
  apr_thread_mutex_t *mtx;  // held around every request when given
  const char *url;          // the caller's pattern, without offset and length
  const char *urlfmt;       // url, "?" when it has none, "&offset=%.0f&length=%d"
  char *buf;                // one step's reply
  int32_t bufsize;          // stepsize + 1
  int32_t avail;            // bytes of the last step not yet handed on
  int32_t readpos;          // where in buf the next byte lies
  int64_t offset;           // next byte of the blob to ask for
  int64_t end;              // first byte not wanted
  int32_t stepsize;         // most bytes asked for in one request
  net_progress_fn_t progfunc;
  void *progdata;
};

// Appends the reply of a GET of urlpattern (alternatives in the learnt
// order) to f, which the caller opened for appending. *growth gets the bytes
// appended. defaults is accepted and not read. 0 when an attempt succeeded
// and appended bytes; 1 when none did (an empty reply, or every alternative
// failed); 2 when the request could not be prepared, the file could not be
// inspected or cut, or progfunc cancelled. Every attempt updates the failure
// counter of the pattern.
int net_append_to_file(CURL *curl, const global_options_t *defaults, const char *urlpattern, apr_file_t *f,
                       net_progress_fn_t progfunc, void *progdata, uint64_t *growth, apr_pool_t *mp);
// The same with flags (NET_APPEND_NOCUT).
int net_append_to_file_w_flags(CURL *curl, const global_options_t *defaults, const char *urlpattern, apr_file_t *f,
                               int32_t flags, net_progress_fn_t progfunc, void *progdata, uint64_t *growth,
                               apr_pool_t *mp);
// libcurl's write callback of net_append_to_file over a net_filesink_t.
size_t writefile_callback(char *data, size_t size, size_t count, void *sink);

// The ranged-fetch source: asks url for [offset, end) in requests of at most
// stepsize bytes (0: NET_FETCH_DEFAULT_STEP) through net_post, holding mtx
// (may be null) around each. curl may be null (the filter makes its own).
// A url that already names an offset or a length is refused. A request that
// succeeds with no byte before the end fails the stream: asking the same
// range again would loop.
int net_fetch_ctx_init(net_fetch_ctx_t **ctx, CURL *curl, apr_thread_mutex_t *mtx, const char *url, int64_t offset,
                       int64_t end, int32_t stepsize, net_progress_fn_t progfunc, void *progdata, apr_pool_t *mp);
PL_FILTER_OPS(net_fetch);
