// HTTP transport over libcurl: alternatives tried in order, the time-outs
// taken from the URL's query, certificate checks always on.
#include "net/net.h"

#include <apr_strings.h>
#include <apr_tables.h>

#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "base/util.h"
#include "config/util_cfgdir.h"

apr_thread_mutex_t *NET_DNS_MUTEX = nullptr;
apr_thread_mutex_t *NET_STATS_MUTEX = nullptr;
apr_hash_t *NET_STATS_HASH = nullptr;

int net_global_init(apr_pool_t *mp) {
  int rv = 1;
  CHECK_APR(apr_thread_mutex_create(&NET_DNS_MUTEX, APR_THREAD_MUTEX_DEFAULT, mp));
  CHECK_APR(apr_thread_mutex_create(&NET_STATS_MUTEX, APR_THREAD_MUTEX_DEFAULT, mp));
  CHECK_PTR(NET_STATS_HASH = apr_hash_make(mp));
  rv = 0;
exit:
  return rv;
}

int net_expand_alternatives(apr_array_header_t **urls, const char *pattern, apr_pool_t *mp) {
  int rv = 1;
  const char *open = strchr(pattern, '{'), *close = open ? strchr(open, '}') : nullptr;
  CHECK_PTR(*urls = apr_array_make(mp, 4, sizeof(const char *)));
  if (!open || !close) {
    APR_ARRAY_PUSH(*urls, const char *) = pattern;
    return 0;
  }
  for (const char *p = open + 1; p <= close;) {
    const char *end = p;
    while (end < close && *end != ',') end++;
    const char *head = apr_pstrndup(mp, pattern, static_cast<apr_size_t>(open - pattern));
    const char *host = apr_pstrndup(mp, p, static_cast<apr_size_t>(end - p));
    CHECK_PTR(APR_ARRAY_PUSH(*urls, const char *) = apr_pstrcat(mp, head, host, close + 1, nullptr));
    p = end + 1;
  }
  rv = 0;
exit:
  return rv;
}

int net_cainfo(const char **cainfo, apr_pool_t *mp) {
  if (DEFAULT_CAINFO[0]) {
    *cainfo = DEFAULT_CAINFO;
    return 0;
  }
  return util_locate_cainfo(cainfo, mp);
}

static long net_query_seconds(const char *url, const char *param, long dflt) {
  const char *q = strchr(url, '?');
  size_t n = strlen(param);
  for (const char *p = q; p && *p; p = strchr(p + 1, '&')) {
    if (strncmp(p + 1, param, n) == 0 && p[1 + n] == '=') return strtol(p + 2 + n, nullptr, 10);
  }
  return dflt;
}

struct net_sink_t {
  char *buf;
  size_t cap, len;
  int overflow;
};

static size_t net_write(char *ptr, size_t size, size_t nmemb, void *userdata) {
  net_sink_t *s = static_cast<net_sink_t *>(userdata);
  size_t n = size * nmemb;
  if (s->len + n > s->cap) {
    LOG("out of space need %d avail %d", static_cast<int>(s->len + n), static_cast<int>(s->cap));
    s->overflow = 1;
    return 0;
  }
  memcpy(s->buf + s->len, ptr, n);
  s->len += n;
  return n;
}

struct net_prog_t {
  net_progress_fn_t fn;
  void *data;
};

static int net_xferinfo(void *p, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
  net_prog_t *np = static_cast<net_prog_t *>(p);
  return np->fn ? np->fn(np->data, dltotal, dlnow, ultotal, ulnow) : 0;
}

// One attempt against one alternative: 0, or 1 with the error word set.
static int net_post_one(CURL *c, const char *url, const char *cainfo, const char *data, int32_t datalen,
                        net_sink_t *sink, net_prog_t *prog) {
  long status = 0;
  curl_easy_reset(c);
  curl_easy_setopt(c, CURLOPT_URL, url);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");  // proxies come from the options, never from the environment
  curl_easy_setopt(c, CURLOPT_CAINFO, cainfo);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, data);
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(datalen));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, net_query_seconds(url, "conntimeout", 15));
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, net_query_seconds(url, "datatimeout", 20));
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, net_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, sink);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, prog->fn ? 0L : 1L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, net_xferinfo);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, prog);
  sink->len = 0;
  sink->overflow = 0;
  CURLcode cc = curl_easy_perform(c);
  if (cc != CURLE_OK) {
    LOG("curl %d (%s) for %s", static_cast<int>(cc), curl_easy_strerror(cc), url);
    log_set_errcode(LOG_ERRCLASS_NET, LOG_ERRSUB_TRANSPORT, static_cast<int>(cc));
    return 1;
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    LOG("http status %ld for %s", status, url);
    log_set_errcode(LOG_ERRCLASS_NET, LOG_ERRSUB_HTTP, static_cast<int>(status));
    return 1;
  }
  return 0;
}

int net_post(CURL *curl, const char *url, const char *data, int32_t datalen, char *out, int32_t *outlen,
             net_progress_fn_t progfunc, void *progdata, apr_pool_t *mp) {
  int rv = 1;
  CURL *tmp = nullptr;
  const char *cainfo = nullptr;
  apr_array_header_t *urls = nullptr;
  net_sink_t sink = {out, static_cast<size_t>(*outlen > 0 ? *outlen - 1 : 0), 0, 0};
  net_prog_t prog = {progfunc, progdata};
  CHECK_RC(net_cainfo(&cainfo, mp));
  CHECK_RC(net_expand_alternatives(&urls, url, mp));
  if (!curl) CHECK_PTR(curl = tmp = curl_easy_init());
  for (int i = 0; i < urls->nelts; i++) {
    if (net_post_one(curl, APR_ARRAY_IDX(urls, i, const char *), cainfo, data, datalen, &sink, &prog) == 0) {
      out[sink.len] = '\0';
      *outlen = static_cast<int32_t>(sink.len);
      rv = 0;
      break;
    }
  }
exit:
  if (tmp) curl_easy_cleanup(tmp);
  return rv;
}
