// HTTP transport over libcurl: every byte the client exchanges with the
// service passes through here.
//
// A request is addressed by a URL pattern: one URL whose host part may be a
// brace list of up to 9 alternatives ("https://{h1,h2}/api.php?command=x"),
// and whose query carries the transport's own parameters after an "&":
// "conntimeout=", "datatimeout=", "ispollcmd=", "proxy=" (hex of the proxy
// URL) and "canbackoff=1". The alternatives are tried in the order the
// process has learnt (untried and fast hosts first, hosts that just failed
// last), each with the service's back-off statuses obeyed, a watchdog that
// ends transfers without traffic and the limits of NET_LIMITS that end a
// transfer whose traffic only trickles.
//
// What the module guarantees:
// - TLS is always verified (peer and host name) against the CA bundle of
//   net_cainfo; the option "ignoresslcheck" only adds the system store. Only
//   HTTPS is spoken, redirects included. A bundle that cannot be read fails
//   the request before any transfer.
// - A transfer uses only the proxy named by its URL, never one from the
//   environment, and the service sees the proxy parameter masked.
// - A reply never overruns the caller's buffer: one that does not fit fails
//   with libcurl's write error (23) and is NUL-terminated on success.
// - Secrets never reach the log: request and reply bodies go through
//   net_redact_body, proxy URLs through net_redact_proxy, request URLs
//   through net_strip_proxy, and the libcurl trace logs data as sizes only.
// - The three failure counters of the status block change only by atomic
//   increment and atomic store of 0.
#pragma once

#include <apr_hash.h>
#include <apr_pools.h>
#include <apr_thread_mutex.h>
#include <apr_time.h>
#include <curl/curl.h>

#include <cstddef>
#include <cstdint>

// Most alternatives of one pattern; the URL array of net_parse_url has one
// more entry for its terminating null.
#define NET_MAX_ALTERNATIVES 9
// The text the service's availability test reply carries.
#define NET_TEST_MARKER "zelvo-isup-marker"
// Most records of the statistics table; beyond it existing records are still
// updated, new URLs are not added.
#define NET_STATS_MAX 1024
// The system certificate store that "ignoresslcheck" adds to the bundle.
#define NET_SYSTEM_CAPATH "/etc/ssl/certs"
// The option "ignoresslcheck" of the process's options record (0 before
// start-up fills it): non-zero adds NET_SYSTEM_CAPATH to every request.
int net_ignore_ssl_check(void);

// A caller's progress callback: its data, then download total, download
// done, upload total, upload done. Non-zero cancels the transfer (libcurl
// result 42).
typedef int (*net_progress_fn_t)(void *data, double dltotal, double dlnow, double ultotal, double ulnow);

// What the process has measured of one URL (see net_stats_key for which URLs
// share a record).
struct net_stats_t {
  double upsum;      // sum of the counted upload speeds, bytes per second
  int32_t upcount;   // attempts in the sum (1..51 once counted)
  int32_t upavg;     // upsum / upcount, truncated
  double downsum;
  int32_t downcount;
  int32_t downavg;
  int32_t failures;  // failed attempts in a row; 0 after a success
};

// Stands for every URL without a record: an untried URL ranks above any
// measured one.
extern const net_stats_t NET_STATS_WORKING;
// Key text -> net_stats_t, guarded by NET_STATS_MUTEX; both made once by
// net_global_init from the process's root pool.
extern apr_thread_mutex_t *NET_STATS_MUTEX;
extern apr_hash_t *NET_STATS_HASH;

// The no-traffic watchdog of one request (a local of the request).
struct net_timeout_ctx_t {
  int32_t aborted;       // 1 once the watchdog ended the transfer
  double lastdl;         // download done at the last change
  double lastul;         // upload done at the last change
  int64_t limit;         // seconds without progress allowed; < 1: no limit
  apr_time_t lasttraffic;
  int64_t overall;       // seconds one attempt may take in all; < 1: no limit
  apr_time_t started;    // the attempt's start
  net_progress_fn_t progfunc;  // the caller's callback, chained
  void *progdata;
  CURL *curl;  // the handle watched, for the URL in the message
  int32_t once;  // 1: no other attempt after a failed one (NET_POST_ONCE)
};

// The reply sink in memory: the caller's buffer, bytes stored, most bytes it
// may take (the buffer's size minus the NUL).
struct net_writemem_t {
  char *buf;
  int32_t used;
  int32_t capacity;
};

// Test seam, in-process only: the clock of the watchdog and of the progress
// header, the sleep of the back-off waits, and a failure of the progress
// header line. Null members mean the real ones. Change it only while no
// request runs.
struct net_seam_t {
  apr_time_t (*now)(void);
  void (*sleep)(apr_interval_time_t t);
  int fail_progress_header;
};
extern net_seam_t NET_SEAM;

// The limits that end a transfer which never stops sending, a few bytes at a
// time (the watchdog alone would let it run for hours):
// - an API reply (every command but the blob transfers) gets apiseconds in
//   all for one attempt, a long-poll its watchdog limit on top; the attempt
//   then fails with 28, like a watchdog stop, and the next alternative or
//   the caller's next round tries again;
// - a blob transfer ("command=upload...", "webupload", "vaultupload",
//   "download...") may be long but must keep up lowbps bytes a second over
//   any lowseconds (libcurl's low-speed limit), lowered below a speed limit
//   the user set for its direction so that a throttled transfer still runs.
// Change it only while no request runs; the environment variable
// ZELVO_TEST_NET_LIMITS="apiseconds,lowbps,lowseconds" sets it at start-up,
// so tests of whole programs need not wait minutes.
struct net_limits_t {
  int32_t apiseconds;
  int32_t lowbps;
  int32_t lowseconds;
};
#define NET_LIMITS_DEFAULT {300, 1000, 60}
extern net_limits_t NET_LIMITS;

// Whether url asks for a blob transfer (see net_limits_t).
int net_is_blob_url(const char *url);
// Sets the limits of NET_LIMITS for a request to url on a handle that
// net_curl_init prepared with t; 0, or 1 after a logged failure.
int net_set_limits(CURL *curl, net_timeout_ctx_t *t, const char *url, int32_t ispoll);

// Creates NET_STATS_MUTEX and NET_STATS_HASH in mp, the root pool, and reads
// ZELVO_TEST_NET_LIMITS; 0 or 1. Start-up calls it once, after the status
// block is attached.
int net_global_init(apr_pool_t *mp);

// Expands urlpattern. Every output is optional: urls (10 entries) gets the
// ordered alternatives and a null entry (the pattern itself, not a copy, when
// it has no brace list), conntimeout 8, datatimeout 45 and ispoll 0 unless
// the query says otherwise, proxy the decoded "proxy=" value or null. 0, or 1
// after a logged failure (a "proxy=" value that is not hex fails even when
// proxy is not asked for).
int net_parse_url(const char **urls, int32_t *conntimeout, int32_t *datatimeout, int32_t *ispoll, const char **proxy,
                  const char *urlpattern, apr_pool_t *mp);
// Orders two URLs by what the process measured: negative when a goes first.
// Hosts that just failed go last, then by falling sum of average speeds; the
// order of equal scores flips every 128 comparisons and every 32nd
// comparison is inverted on purpose, so that a host that was slow once is
// tried again now and then. Callers must sort with an algorithm that stays
// inside the array whatever the comparison says.
int net_url_cmp(const char *a, const char *b);
// Orders n URLs in place with cmp, staying inside the array and ending
// whatever cmp answers.
void net_sort_alternatives(const char **urls, int n, int (*cmp)(const char *, const char *));
// Records one attempt made on curl with result curlret (negative: the HTTP
// status instead); url null means the handle's effective URL. Adds the bytes
// moved to the day's totals of STATS. Never fails its caller. A record is
// kept per URL text before the "?" and value of the "command" parameter, so
// that ranged downloads of one host share one record (alternatives still
// differ by host); at most NET_STATS_MAX records.
void net_update_stats(const char *url, int curlret, CURL *curl);
// A pool copy of url with every hex digit after the first "&proxy=" replaced
// by "x"; null when it cannot be made.
const char *net_strip_proxy(const char *url, apr_pool_t *mp);
// Sets the handle's URL to the masked copy of net_strip_proxy; 0 or 1.
int net_set_url(CURL *curl, const char *url, apr_pool_t *mp);
// Name-resolution settings of a handle: none; returns 0.
int net_set_dns(CURL *curl, apr_pool_t *mp);
// url with "ALT-n." put after its "://"; null when it has none.
const char *alturl(const char *url, int n, apr_pool_t *mp);
// free() that returns 0.
int free_wrapper(void *mem);

// The CA bundle every request verifies against: DEFAULT_CAINFO once start-up
// filled it, else the bundle lookup (ZELVO_CAINFO, Resources/cacert.pem).
int net_cainfo(const char **cainfo, apr_pool_t *mp);

// Redaction for the log. net_redact_body copies len bytes of a request or
// reply body (a JSON text, whole or cut anywhere) with the string values of
// the secret members replaced by "(redacted, N bytes)". net_redact_proxy
// gives a proxy URL as scheme, host and port only.
const char *net_redact_body(const char *data, size_t len, apr_pool_t *mp);
const char *net_redact_proxy(const char *proxyurl, apr_pool_t *mp);

// The proxy URL as libcurl is given it: the scheme "socks" (what proxy
// discovery and the proxy type option say) becomes "socks5h", SOCKS 5 with
// names resolved by the proxy, since libcurl documents no "socks" scheme.
// Other URLs are returned as they are.
const char *net_curl_proxy(const char *proxyurl, apr_pool_t *mp);

// Resets curl, fills timeoutctx and sets the options every request shares;
// 0, or 1 after a logged failure.
int net_curl_init(CURL *curl, net_progress_fn_t progfunc, void *progdata, int32_t conntimeout, int32_t datatimeout,
                  net_timeout_ctx_t *timeoutctx, int32_t ispoll, apr_pool_t *mp);
// The watchdog: libcurl's transfer-info callback with a net_timeout_ctx_t.
int net_timeout_progfunc(void *timeoutctx, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                         curl_off_t ulnow);
// libcurl's trace, redacted: data entries as sizes, credentials in headers
// replaced.
int net_debug_callback(CURL *curl, curl_infotype type, char *data, size_t size, void *userdata);
// libcurl's write callback into a net_writemem_t.
size_t writemem_callback(char *data, size_t size, size_t count, void *params);
// Performs the prepared transfer, obeying the back-off statuses; stores and
// returns libcurl's result (1 when the handle's URL cannot be read). A
// callback that cancels during the back-off wait after a failed attempt
// ends the wait and the tries (42); the wait before a reply already had
// (2xx) runs to its end.
int net_curl_perform(CURL *curl, int *curlret, net_timeout_ctx_t *timeoutctx, net_progress_fn_t progfunc,
                     void *progdata, apr_pool_t *mp);
// One request to one URL: a POST of inlen bytes, a GET when inlen < 1. out
// has *outlen bytes; on success it holds the reply and a NUL and *outlen the
// reply's length. 0, libcurl's result of the failed transfer, or 1 when the
// request could not be prepared.
int net_post_wo_failover(CURL *curl, const char *url, const char *in, int32_t inlen, char *out, int32_t *outlen,
                         net_progress_fn_t progfunc, void *progdata, apr_pool_t *mp);
// The same over the alternatives of urlpattern: 0; the result of the last
// alternative when all failed (28 watchdog, 22 HTTP status >= 400, 23 reply
// too long, ...); 42 when the caller's callback cancelled, during a transfer
// or when asked before the next alternative (no further alternative is
// tried); 1 when the pattern gives no URL. Updates the
// pattern's failure counter.
int net_post(CURL *curl, const char *urlpattern, const char *in, int32_t inlen, char *out, int32_t *outlen,
             net_progress_fn_t progfunc, void *progdata, apr_pool_t *mp);
// A request that changes the service on what the caller last read of it (a
// put of changes) is sent once: after a failed attempt, whatever its status,
// neither the same URL (520-529) nor another alternative is tried; the
// back-off wait still runs. Sending it again is the caller's, after a new
// read.
#define NET_POST_ONCE 1
// net_post with flags (0 or NET_POST_ONCE).
int net_post_w_flags(CURL *curl, const char *urlpattern, const char *in, int32_t inlen, char *out, int32_t *outlen,
                     int32_t flags, net_progress_fn_t progfunc, void *progdata, apr_pool_t *mp);
// Raises the failure counter of the pattern's kind of request (uploads,
// downloads, other calls) after a failure (result != 0), clears it after a
// success.
void net_update_alarm(const char *pattern, int result);
// The progress header line sent with every request.
const char *net_progress_header(apr_pool_t *mp);
// The network test: the alternatives of urlpattern in order (curl may be
// null), through proxyurl when given. 0 when one answered 2xx with the test
// marker (its position in *index), 1 when the first to answer did not or the
// test could not be prepared, 2 when none answered (*curlret: libcurl's last
// result). ignoresslcert adds the system store to the bundle.
int net_test_conn(CURL *curl, const char *urlpattern, int *index, const char *proxyurl, net_progress_fn_t progfunc,
                  void *progdata, int *curlret, int ignoresslcert, apr_pool_t *mp);
