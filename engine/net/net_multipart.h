// Multipart form uploads: a set of data parts and one JSON text sent in one
// POST, with failover over the alternatives of a URL pattern.
//
// A part list is an array of texts ended by a null entry. Each entry is the
// path of a file whose whole content is one part, or an inline buffer: the
// text "INLINE:", the data length as nine decimal digits, ":", one byte that
// is not read, then the data (NET_INLINE_HEAD_LEN bytes of head in all).
// Entry i is sent as the part "payload<i>" with the file name
// "payload<i>.data"; the JSON text follows as the part "json" without a file
// name. Inline data is sent from the caller's buffer without a copy, so
// buffers and files must stay unchanged until the call returns.
#pragma once

#include <apr_pools.h>
#include <curl/curl.h>

#include <cstdint>

#include "config/opt.h"
#include "net/net.h"

#define NET_INLINE_PREFIX "INLINE:"
#define NET_INLINE_PREFIX_LEN 7
#define NET_INLINE_DIGITS 9
#define NET_INLINE_HEAD_LEN 18

// 1 when entry is an inline buffer ("INLINE:", exactly nine digits, ":"),
// with its data length in *len; 0 for a file path.
int net_inline_length(const char *entry, int64_t *len);

// One attempt to url (transport parameters already taken from the pattern;
// proxyserver may be null). out has *outlen bytes; at most *outlen - 1 reply
// bytes are accepted and their number stored in *outlen on success (no NUL is
// stored). 0 success, 2 the caller's callback cancelled, 1 any other failure.
int net_send_files_wo_failover(CURL *curl, const global_options_t *defaults, const char *url,
                               const char *proxyserver, const char *const *files, const char *in,
                               int32_t conntimeout, int32_t datatimeout, char *out, int32_t *outlen,
                               net_progress_fn_t progfunc, void *progdata, apr_pool_t *mp);
// The same over the alternatives of urlpattern, in the learnt order, until
// one accepts it or the caller cancels; updates the pattern's failure
// counter. 0, 2 (cancel: no further alternative) or 1.
int net_send_files(CURL *curl, const global_options_t *defaults, const char *urlpattern, const char *const *files,
                   const char *in, char *out, int32_t *outlen, net_progress_fn_t progfunc, void *progdata,
                   apr_pool_t *mp);
