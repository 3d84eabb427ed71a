// HTTP transport over libcurl: posts a body to a URL pattern, trying its
// alternative hosts in order until one answers with status 200.
//
// What holds: peer and host name are always verified against one CA bundle;
// proxies never come from the environment; a reply is never cut (one that
// does not fit the caller's buffer fails); after a failure the error word
// holds the last failed attempt's transport result or HTTP status (log.h).
#pragma once

#include <apr_hash.h>
#include <apr_tables.h>
#include <apr_pools.h>
#include <apr_thread_mutex.h>
#include <curl/curl.h>

#include <cstdint>

extern apr_thread_mutex_t *NET_DNS_MUTEX;
extern apr_thread_mutex_t *NET_STATS_MUTEX;
extern apr_hash_t *NET_STATS_HASH;

typedef int (*net_progress_fn_t)(void *data, int64_t dltotal, int64_t dlnow, int64_t ultotal, int64_t ulnow);

int net_global_init(apr_pool_t *mp);

// The alternatives of a URL pattern "scheme://{h1,h2}/rest" (a pattern
// without braces is its own single alternative).
int net_expand_alternatives(apr_array_header_t **urls, const char *pattern, apr_pool_t *mp);

// The CA bundle every request verifies against: DEFAULT_CAINFO once start-up
// filled it, else the bundle lookup (ZELVO_CAINFO, Resources/cacert.pem).
int net_cainfo(const char **cainfo, apr_pool_t *mp);

// POSTs datalen bytes to the pattern url. The reply goes to out (size *outlen
// on entry, NUL-terminated, its length in *outlen on return); a reply that
// does not fit fails. curl is used when given, else a temporary handle.
int net_post(CURL *curl, const char *url, const char *data, int32_t datalen, char *out, int32_t *outlen,
             net_progress_fn_t progfunc, void *progdata, apr_pool_t *mp);
