// Service API: command URLs, the call with its reply convention, and the
// generic API caller's process-wide handle.
#pragma once

#include <apr_pools.h>
#include <apr_thread_mutex.h>
#include <cjson/cJSON.h>
#include <curl/curl.h>

#include <cstdint>

#include "net/net.h"
#include "config/opt.h"

#define ZELVO_VERSION "1.3.14"

extern CURL *API_CURL;
extern global_options_t *API_DEFAULTS;
extern apr_thread_mutex_t *API_MUTEX;
extern int32_t API_IS_INIT;

int api_init(global_options_t *defaults, apr_pool_t *mp);

// The emergency endpoint: ZELVO_EMERGENCY_URL when set, else the built-in one.
const char *api_emergency_base(void);

// The URL of an API command built from the options record.
// Fails on a package URL or version that is not safe to use.
int util_api_url(const char **url, const char *name, const global_options_t *defaults, apr_pool_t *mp);

// The proxy URL of the proxy options, or null when no proxy is in force.
int util_proxy_url(const char **url, const char *proxytype, const char *proxyhost, const char *proxyport,
                   const char *proxyuser, const char *proxypass, const global_options_t *defaults, apr_pool_t *mp);
// Two lower-case hex digits per byte (len < 0: a NUL-terminated text),
// after "LEN:" when prefix is 1 or more.
int util_tohex(const char **out, const void *bytes, int len, int prefix, apr_pool_t *mp);
// Always 2 (no proxy found) with *proxy null: see proxy discovery instead.
int util_guess_proxy(const char **proxy, int a, int b, int c, apr_pool_t *mp);

// The reply convention on a reply body: parsed JSON whose "success", when
// present, is 1. Otherwise (or when "success" or "error_code" is a number
// that is not an integer of 32 bits: a malformed reply) 1, after setting the
// error word from "error_code" and copying "errors" into errbuf. what names
// the command in the log. On success *out is the reply (the caller deletes
// it).
int api_read_reply(cJSON **out, const char *body, char *errbuf, int32_t errbuflen, const char *what,
                   apr_pool_t *mp);

// Posts datalen bytes of data to url and applies the reply convention; the
// parsed reply goes to *out (the caller deletes it) when out is given.
int util_callapi_data(CURL *curl, apr_thread_mutex_t *mtx, const char *url, const char *data, int32_t datalen,
                      cJSON **out, int32_t maxread, char *errbuf, int32_t errbuflen, net_progress_fn_t progfunc,
                      void *progdata, apr_pool_t *mp);
// util_callapi_data with net_post_w_flags's flags (NET_POST_ONCE: a put of
// changes, sent once).
int util_callapi_data_w_flags(CURL *curl, apr_thread_mutex_t *mtx, const char *url, const char *data,
                              int32_t datalen, cJSON **out, int32_t maxread, char *errbuf, int32_t errbuflen,
                              int32_t flags, net_progress_fn_t progfunc, void *progdata, apr_pool_t *mp);

// The same call with a request object, printed without formatting; in stays
// the caller's.
int util_callapi_json(CURL *curl, apr_thread_mutex_t *mtx, const char *url, const cJSON *in, cJSON **out,
                      int32_t maxread, char *errbuf, int32_t errbuflen, net_progress_fn_t progfunc, void *progdata,
                      apr_pool_t *mp);

// node as compact JSON into dst of size *len; *len becomes the text's length,
// or 0 after "buf too small" when it does not fit (dst then unchanged).
int util_json_to_str(const cJSON *node, char *dst, int32_t *len);

// Sends command cmdname through the process-wide handle with the device
// signature added to in (an empty object when null); bufsize 0 means 4 MiB.
int api_call(const char *cmdname, cJSON **out, cJSON *in, int32_t bufsize, apr_pool_t *mp);
