// HTTP transport: URL patterns and their alternatives, the per-URL
// statistics that order them, request execution with the service's back-off
// statuses, the no-traffic watchdog, failover, the progress header, the
// failure counters of the status block and the network test.
#include "net/net.h"

#include <apr_atomic.h>
#include <apr_lib.h>
#include <apr_strings.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/log.h"
#include "base/stats.h"
#include "base/util_digest.h"
#include "config/opt.h"
#include "config/util_cfgdir.h"
#include "status/status.h"

const net_stats_t NET_STATS_WORKING = {0, 0, 0x1FFFFFFF, 0, 0, 0x1FFFFFFF, 0};
apr_thread_mutex_t *NET_STATS_MUTEX = nullptr;
apr_hash_t *NET_STATS_HASH = nullptr;
net_seam_t NET_SEAM = {nullptr, nullptr, 0};

int net_ignore_ssl_check(void) { return OPT ? OPT->ignoresslcheck : 0; }

// The table's own pool, a child of the root pool: records are allocated from
// it under NET_STATS_MUTEX while other threads may use the root pool.
static apr_pool_t *NET_STATS_POOL = nullptr;
// Comparisons made by net_url_cmp; only its advance matters, not the exact
// sequence across threads.
static std::atomic<uint32_t> NET_CMP_COUNT{0};
static std::atomic<int> NET_STATS_FULL_LOGGED{0};

// Bytes an attempt must move in a direction for its speed to count, and the
// most attempts on one URL while the service asks for back-off.
#define NET_SPEED_MIN_BYTES 131072
#define NET_BACKOFF_MAX_ATTEMPTS 5

static apr_time_t net_now(void) { return NET_SEAM.now ? NET_SEAM.now() : apr_time_now(); }

static void net_sleep(apr_interval_time_t t) {
  if (NET_SEAM.sleep)
    NET_SEAM.sleep(t);
  else
    apr_sleep(t);
}

net_limits_t NET_LIMITS = NET_LIMITS_DEFAULT;

int net_global_init(apr_pool_t *mp) {
  int rv = 1;
  if (const char *v = getenv("ZELVO_TEST_NET_LIMITS")) {
    net_limits_t l = NET_LIMITS;
    if (sscanf(v, "%d,%d,%d", &l.apiseconds, &l.lowbps, &l.lowseconds) == 3) {
      NET_LIMITS = l;
      LOG("transfer limits from ZELVO_TEST_NET_LIMITS: %d s for an API reply, %d bytes/s over %d s for a blob",
          l.apiseconds, l.lowbps, l.lowseconds);
    } else {
      LOG("ZELVO_TEST_NET_LIMITS '%.40s' is not \"seconds,bytes,seconds\": ignored", v);
    }
  }
  CHECK_APR(apr_pool_create(&NET_STATS_POOL, mp));
  CHECK_APR(apr_thread_mutex_create(&NET_STATS_MUTEX, APR_THREAD_MUTEX_DEFAULT, NET_STATS_POOL));
  CHECK_PTR(NET_STATS_HASH = apr_hash_make(NET_STATS_POOL));
  rv = 0;
exit:
  return rv;
}

// ---------------------------------------------------------------------------
// URL patterns

// A transport parameter piece: "name=" at its start, compared without case.
static const char *net_param_value(const char *piece, const char *name) {
  size_t n = strlen(name);
  return strncasecmp(piece, name, n) == 0 ? piece + n : nullptr;
}

int net_parse_url(const char **urls, int32_t *conntimeout, int32_t *datatimeout, int32_t *ispoll, const char **proxy,
                  const char *urlpattern, apr_pool_t *mp) {
  int rv = 1, n = 0;
  char *copy = nullptr, *save = nullptr;
  const char *open = nullptr, *close = nullptr;
  if (conntimeout) *conntimeout = 8;
  if (datatimeout) *datatimeout = 45;
  if (ispoll) *ispoll = 0;
  if (proxy) *proxy = nullptr;
  CHECK_PTR(urlpattern);
  CHECK_PTR(copy = apr_pstrdup(mp, urlpattern));
  // The first piece is the URL up to the first "&": a parameter written
  // right after the "?" is not one of ours.
  for (char *piece = apr_strtok(copy, "&", &save); piece; piece = apr_strtok(nullptr, "&", &save)) {
    const char *v = nullptr;
    if ((v = net_param_value(piece, "conntimeout="))) {
      if (conntimeout) *conntimeout = static_cast<int32_t>(strtoll(v, nullptr, 10));
    } else if ((v = net_param_value(piece, "datatimeout="))) {
      if (datatimeout) *datatimeout = static_cast<int32_t>(strtoll(v, nullptr, 10));
    } else if ((v = net_param_value(piece, "ispollcmd="))) {
      if (ispoll) *ispoll = static_cast<int32_t>(strtoll(v, nullptr, 10));
    } else if ((v = net_param_value(piece, "proxy="))) {
      char *decoded = nullptr;
      CHECK_RC(util_fromhex(&decoded, v, 0, 0, nullptr, mp));
      if (proxy) *proxy = decoded;
    }
  }
  if (!urls) {
    rv = 0;
    goto exit;
  }
  for (int i = 0; i <= NET_MAX_ALTERNATIVES; i++) urls[i] = nullptr;
  open = strchr(urlpattern, '{');
  close = strchr(urlpattern, '}');
  if (!open || !close || close < open) {
    urls[0] = urlpattern;
    rv = 0;
    goto exit;
  }
  for (const char *p = open + 1; p < close && n < NET_MAX_ALTERNATIVES;) {
    const char *end = p;
    while (end < close && *end != ',') end++;
    if (end > p) {
      char *url = nullptr;
      CHECK_PTR(url = apr_pstrcat(mp, apr_pstrmemdup(mp, urlpattern, static_cast<apr_size_t>(open - urlpattern)),
                                  apr_pstrmemdup(mp, p, static_cast<apr_size_t>(end - p)), close + 1, nullptr));
      urls[n++] = url;
    }
    p = end + 1;
  }
  net_sort_alternatives(urls, n, net_url_cmp);
  rv = 0;
exit:
  return rv;
}

// Insertion sort: net_url_cmp contradicts itself on purpose, and an
// insertion sort only ever swaps neighbours inside the array and ends after
// at most n(n-1)/2 comparisons whatever they answer (qsort and std::sort
// promise neither for such a comparison).
void net_sort_alternatives(const char **urls, int n, int (*cmp)(const char *, const char *)) {
  for (int i = 1; i < n; i++) {
    for (int j = i; j > 0 && cmp(urls[j - 1], urls[j]) > 0; j--) {
      const char *t = urls[j - 1];
      urls[j - 1] = urls[j];
      urls[j] = t;
    }
  }
}

// The statistics key: the URL up to its "?" and the value of its "command"
// parameter. Ranged downloads of one host then share one record, and the
// table cannot grow with every offset asked for.
static std::string net_stats_key(const char *url) {
  std::string_view u(url);
  size_t q = u.find('?');
  if (q == std::string_view::npos) return std::string(u);
  std::string key(u.substr(0, q));
  std::string_view query = u.substr(q + 1);
  for (size_t at = 0; at <= query.size();) {
    size_t amp = query.find('&', at);
    std::string_view piece = query.substr(at, amp == std::string_view::npos ? std::string_view::npos : amp - at);
    if (piece.compare(0, 8, "command=") == 0) {
      key += "?";
      key += piece;
      break;
    }
    if (amp == std::string_view::npos) break;
    at = amp + 1;
  }
  return key;
}

static net_stats_t net_stats_lookup(const std::string &key) {
  const net_stats_t *r = static_cast<const net_stats_t *>(apr_hash_get(NET_STATS_HASH, key.data(), key.size()));
  return r ? *r : NET_STATS_WORKING;
}

static void net_stats_lock(void) {
  apr_status_t st = apr_thread_mutex_lock(NET_STATS_MUTEX);
  if (st != APR_SUCCESS) LOG_APR(st, "(%s) failed", "apr_thread_mutex_lock(NET_STATS_MUTEX)");
}

static void net_stats_unlock(void) {
  apr_status_t st = apr_thread_mutex_unlock(NET_STATS_MUTEX);
  if (st != APR_SUCCESS) LOG_APR(st, "(%s) failed", "apr_thread_mutex_unlock(NET_STATS_MUTEX)");
}

static int64_t net_score(const net_stats_t &s) {
  return s.failures != 0 ? -1 : static_cast<int64_t>(s.upavg) + s.downavg;
}

int net_url_cmp(const char *a, const char *b) {
  net_stats_t sa = NET_STATS_WORKING, sb = NET_STATS_WORKING;
  if (NET_STATS_HASH) {
    std::string ka = net_stats_key(a), kb = net_stats_key(b);
    net_stats_lock();
    sa = net_stats_lookup(ka);
    sb = net_stats_lookup(kb);
    net_stats_unlock();
  }
  int64_t scorea = net_score(sa), scoreb = net_score(sb);
  uint32_t count = NET_CMP_COUNT.fetch_add(1, std::memory_order_relaxed);
  int pre = scoreb > scorea ? 1 : scorea > scoreb ? -1 : (count & 128) ? -1 : 1;
  // Every 32nd comparison is inverted, so that a host measured slow once is
  // tried first again from time to time.
  return count % 32 == 0 ? -pre : pre;
}

static void net_count_speed(int32_t *count, double *sum, int32_t *avg, double speed) {
  if (*count > 50) {
    *count /= 2;
    *sum /= 2;
  }
  (*count)++;
  *sum += speed;
  *avg = static_cast<int32_t>(*sum / *count);
}

#define NET_GETINFO(curl, info, out)                                                  \
  do {                                                                                \
    CURLcode getinfo_rc_ = curl_easy_getinfo(curl, info, out);                        \
    if (getinfo_rc_ != CURLE_OK) {                                                    \
      LOG("%s failed (0x%x)", "curl_easy_getinfo(" #info ")", static_cast<int>(getinfo_rc_)); \
      return;                                                                         \
    }                                                                                 \
  } while (0)

void net_update_stats(const char *url, int curlret, CURL *curl) {
  char *effective = nullptr;
  long status = 0;
  curl_off_t upspeed = 0, downspeed = 0, upsize = 0, downsize = 0;
  NET_GETINFO(curl, CURLINFO_EFFECTIVE_URL, &effective);
  NET_GETINFO(curl, CURLINFO_RESPONSE_CODE, &status);
  NET_GETINFO(curl, CURLINFO_SPEED_UPLOAD_T, &upspeed);
  NET_GETINFO(curl, CURLINFO_SPEED_DOWNLOAD_T, &downspeed);
  NET_GETINFO(curl, CURLINFO_SIZE_UPLOAD_T, &upsize);
  NET_GETINFO(curl, CURLINFO_SIZE_DOWNLOAD_T, &downsize);
  if (!url) url = effective ? effective : "";
  if (curlret < 0) curlret = static_cast<int>(status);
  if (STATS) stats_record_net_io(STATS, static_cast<uint64_t>(upsize), static_cast<uint64_t>(downsize));
  if (!NET_STATS_HASH) return;

  std::string key = net_stats_key(url);
  net_stats_lock();
  net_stats_t *r = static_cast<net_stats_t *>(apr_hash_get(NET_STATS_HASH, key.data(), key.size()));
  if (!r) {
    if (apr_hash_count(NET_STATS_HASH) >= NET_STATS_MAX) {
      if (NET_STATS_FULL_LOGGED.exchange(1) == 0)
        LOG("statistics table full (%d records): new URLs are no longer measured", NET_STATS_MAX);
      net_stats_unlock();
      return;
    }
    char *k = apr_pstrmemdup(NET_STATS_POOL, key.data(), key.size());
    r = static_cast<net_stats_t *>(apr_pcalloc(NET_STATS_POOL, sizeof *r));
    if (!k || !r) {
      LOG("%s returned NULL", "apr_pcalloc(NET_STATS_POOL)");
      net_stats_unlock();
      return;
    }
    apr_hash_set(NET_STATS_HASH, k, key.size(), r);
  }
  r->failures = curlret != 0 ? r->failures + 1 : 0;
  if (upsize > NET_SPEED_MIN_BYTES)
    net_count_speed(&r->upcount, &r->upsum, &r->upavg, static_cast<double>(upspeed));
  if (downsize > NET_SPEED_MIN_BYTES)
    net_count_speed(&r->downcount, &r->downsum, &r->downavg, static_cast<double>(downspeed));
  net_stats_unlock();
}

const char *net_strip_proxy(const char *url, apr_pool_t *mp) {
  char *copy = url ? apr_pstrdup(mp, url) : nullptr;
  if (!copy) return nullptr;
  char *p = strstr(copy, "&proxy=");
  if (p)
    for (p += 7; apr_isxdigit(*p); p++) *p = 'x';
  return copy;
}

int net_set_url(CURL *curl, const char *url, apr_pool_t *mp) {
  int rv = 1;
  const char *masked = nullptr;
  CHECK_PTR(masked = net_strip_proxy(url, mp));
  CHECK_RC(curl_easy_setopt(curl, CURLOPT_URL, masked));
  // The URL as set, for the back-off loop and the statistics: libcurl's
  // effective URL is the previous request's until a transfer starts.
  CHECK_RC(curl_easy_setopt(curl, CURLOPT_PRIVATE, masked));
  rv = 0;
exit:
  return rv;
}

int net_set_dns(CURL *, apr_pool_t *) { return 0; }

const char *alturl(const char *url, int n, apr_pool_t *mp) {
  const char *sep = strstr(url, "://");
  if (!sep) {
    LOG("url %s does not contain a ://", url);
    return nullptr;
  }
  return apr_psprintf(mp, "%.*sALT-%d.%s", static_cast<int>(sep + 3 - url), url, n, sep + 3);
}

int free_wrapper(void *mem) {
  free(mem);
  return 0;
}

int net_cainfo(const char **cainfo, apr_pool_t *mp) {
  if (DEFAULT_CAINFO[0]) {
    *cainfo = DEFAULT_CAINFO;
    return 0;
  }
  return util_locate_cainfo(cainfo, mp);
}

// The bundle must be a readable, non-empty file before any transfer: libcurl
// would otherwise fail later with a less telling error (or, with some
// back-ends, fall back to a default store).
static int net_check_cainfo(const char *cainfo) {
  int fd = open(cainfo, O_RDONLY | O_CLOEXEC);
  struct stat st;
  char byte;
  const char *why = nullptr;
  if (fd < 0)
    why = strerror(errno);
  else if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    why = "not a regular file";
  else if (read(fd, &byte, 1) != 1)
    why = "empty or unreadable";
  if (fd >= 0) close(fd);
  if (why) {
    LOG("CA bundle `%s` cannot be read: %s", cainfo, why);
    return 1;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Redaction

// Members whose string values are secrets: keys, passwords, the internal key,
// the device signature.
static const char *const NET_SECRET_MEMBERS[] = {
    "device_sig_b64",   "internalkey_name", "internalkey_value", "value",          "password",
    "userpass",         "key",              "val",               "enc_priv_key",   "enc_meta_key",
    "enc_priv_key_b64", "enc_meta_key_b64", "enc_password",      "enc_password_b64", "enc_share_key",
};

static bool net_is_secret_member(std::string_view name) {
  for (const char *m : NET_SECRET_MEMBERS)
    if (name == m) return true;
  return false;
}

// Refresh items name options: those whose values are secrets, and the
// secret members, in any letter case.
static bool net_is_secret_item(std::string_view name) {
  std::string n(name);
  for (const char *m : NET_SECRET_MEMBERS)
    if (strcasecmp(n.c_str(), m) == 0) return true;
  for (const char *const *o = OPT_SECRETS; *o; o++)
    if (strcasecmp(n.c_str(), *o) == 0) return true;
  return false;
}

// Whether the string starting at quote is the first element of an array.
static bool net_opens_array(const char *d, size_t quote) {
  while (quote > 0 && (d[quote - 1] == ' ' || d[quote - 1] == '\t' || d[quote - 1] == '\r' || d[quote - 1] == '\n'))
    quote--;
  return quote > 0 && d[quote - 1] == '[';
}

// Index of the quote that ends the JSON string whose text starts at i, or
// len when the text is cut before it.
static size_t net_string_end(const char *d, size_t len, size_t i) {
  while (i < len && d[i] != '"') i += d[i] == '\\' ? 2 : 1;
  return i < len ? i : len;
}

static size_t net_skip_blanks(const char *d, size_t len, size_t i) {
  while (i < len && (d[i] == ' ' || d[i] == '\t' || d[i] == '\r' || d[i] == '\n')) i++;
  return i;
}

// Lexical, not a parser: bodies are traced whole or cut anywhere, and a cut
// JSON text must not leak the part of a secret it still holds.
const char *net_redact_body(const char *data, size_t len, apr_pool_t *mp) {
  std::string out;
  out.reserve(len);
  size_t i = 0;
  while (i < len) {
    if (data[i] != '"') {
      out += data[i++];
      continue;
    }
    size_t start = i, end = net_string_end(data, len, i + 1);
    std::string_view name(data + i + 1, end - i - 1);
    out.append(data + i, (end < len ? end + 1 : len) - i);
    i = end + 1;
    if (i >= len) break;
    size_t colon = net_skip_blanks(data, len, i);
    // a secret member ("name":"value"), or a refresh item naming a secret
    // option (["name","value",…])
    if (colon >= len) continue;
    if (data[colon] == ':' ? !net_is_secret_member(name)
                           : data[colon] != ',' || !net_opens_array(data, start) || !net_is_secret_item(name))
      continue;
    size_t vstart = net_skip_blanks(data, len, colon + 1);
    if (vstart >= len || data[vstart] != '"') continue;
    size_t vend = net_string_end(data, len, vstart + 1);
    out.append(data + i, vstart - i);
    out += "\"(redacted, " + std::to_string(vend - vstart - 1) + " bytes)\"";
    i = vend + 1;
  }
  return apr_pstrmemdup(mp, out.data(), out.size());
}

const char *net_redact_proxy(const char *proxyurl, apr_pool_t *mp) {
  if (!proxyurl || !*proxyurl) return "";
  const char *text = "(unreadable proxy URL)";
  char *scheme = nullptr, *host = nullptr, *port = nullptr;
  CURLU *u = curl_url();
  if (u && curl_url_set(u, CURLUPART_URL, proxyurl, CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    if (curl_url_get(u, CURLUPART_PORT, &port, 0) == CURLUE_OK)
      text = apr_psprintf(mp, "%s://%s:%s", scheme, host, port);
    else
      text = apr_psprintf(mp, "%s://%s", scheme, host);
  }
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(u);
  return text;
}

const char *net_curl_proxy(const char *proxyurl, apr_pool_t *mp) {
  if (proxyurl && strncasecmp(proxyurl, "socks://", 8) == 0) {
    const char *mapped = apr_pstrcat(mp, "socks5h://", proxyurl + 8, nullptr);
    if (mapped) return mapped;
  }
  return proxyurl;
}

// A header block with the values of the credential headers replaced.
static std::string net_redact_headers(const char *data, size_t size) {
  static const char *const CREDENTIALS[] = {"authorization:", "proxy-authorization:"};
  std::string out;
  size_t i = 0;
  while (i < size) {
    const char *nl = static_cast<const char *>(memchr(data + i, '\n', size - i));
    size_t end = nl ? static_cast<size_t>(nl - data) + 1 : size;
    std::string_view line(data + i, end - i);
    bool secret = false;
    for (const char *c : CREDENTIALS) {
      size_t n = strlen(c);
      if (line.size() >= n && strncasecmp(line.data(), c, n) == 0) {
        out.append(line.data(), n);
        out += " (redacted)";
        if (line.size() >= 2 && line.substr(line.size() - 2) == "\r\n")
          out += "\r\n";
        else if (!line.empty() && line.back() == '\n')
          out += "\n";
        secret = true;
        break;
      }
    }
    if (!secret) out.append(line);
    i = end;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Request execution

int net_timeout_progfunc(void *p, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
  net_timeout_ctx_t *t = static_cast<net_timeout_ctx_t *>(p);
  double dl = static_cast<double>(dlnow), ul = static_cast<double>(ulnow);
  apr_time_t now = net_now();
  if (dl != t->lastdl || ul != t->lastul) {
    t->lastdl = dl;
    t->lastul = ul;
    t->lasttraffic = now;
  }
  int64_t idle = static_cast<int64_t>(apr_time_sec(now - t->lasttraffic));
  int64_t took = static_cast<int64_t>(apr_time_sec(now - t->started));
  if (t->overall >= 1 && took >= t->overall) {
    char *url = nullptr;
    if (!t->curl || curl_easy_getinfo(t->curl, CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK || !url)
      url = const_cast<char *>("UNKNOWN");
    LOG("ending call to '%s' after %ds: its reply is not whole within the limit of %ds", url, static_cast<int>(took),
        static_cast<int>(t->overall));
    t->aborted = 1;
    return 1;
  }
  if (t->limit >= 1 && idle > t->limit) {
    char *url = nullptr;
    if (!t->curl || curl_easy_getinfo(t->curl, CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK || !url)
      url = const_cast<char *>("UNKNOWN");
    LOG_IF(VERBOSE_NET, "aborting call to '%s' since no network IO for %ds", url, static_cast<int>(idle));
    t->aborted = 1;
    return 1;
  }
  return t->progfunc ? t->progfunc(t->progdata, static_cast<double>(dltotal), dl, static_cast<double>(ultotal), ul)
                     : 0;
}

int net_debug_callback(CURL *, curl_infotype type, char *data, size_t size, void *) {
  static const char *const LABELS[] = {"== data",      "<= Recv header",   "=> Send header",  "<= Recv data",
                                       "=> Send data", "<= Recv SSL data", "=> Send SSL data"};
  if (type < CURLINFO_TEXT || type > CURLINFO_SSL_DATA_OUT) return 0;
  const char *label = LABELS[type];
  int n = static_cast<int>(size);
  switch (type) {
    case CURLINFO_TEXT:
      LOG("[%s,%d]:%.*s", label, n, size > 200 ? 200 : n, data);
      break;
    case CURLINFO_HEADER_IN:
    case CURLINFO_HEADER_OUT: {
      std::string h = net_redact_headers(data, size);
      LOG("[%s,%d]:%.*s", label, n, h.size() > 200 ? 200 : static_cast<int>(h.size()), h.data());
      break;
    }
    default:
      // Bodies carry login hashes, signatures and keys: sizes only.
      LOG("[%s,%d]", label, n);
      break;
  }
  return 0;
}

size_t writemem_callback(char *data, size_t size, size_t count, void *p) {
  net_writemem_t *m = static_cast<net_writemem_t *>(p);
  size_t n = size * count;
  if (m->used < 0 || m->capacity < m->used || n > static_cast<size_t>(m->capacity - m->used)) {
    if (VERBOSE & VERBOSE_NET) {
      // The head of the reply, redacted: a chunk may start inside a secret.
      std::string head(m->buf, static_cast<size_t>(m->used > 40 ? 40 : m->used));
      head.append(data, n < 40 - head.size() ? n : 40 - head.size());
      apr_pool_t *scratch = nullptr;
      if (apr_pool_create(&scratch, nullptr) == APR_SUCCESS) {
        const char *red = net_redact_body(head.data(), head.size(), scratch);
        LOG("got %d bytes: %s", static_cast<int>(n), red);
        apr_pool_destroy(scratch);
      }
    }
    LOG("out of space need %lld avail %d", static_cast<long long>(m->used) + static_cast<long long>(n),
        m->capacity);
    return static_cast<size_t>(-1);
  }
  memcpy(m->buf + m->used, data, n);
  m->used += static_cast<int32_t>(n);
  return n;
}

#define NET_SETOPT(curl, opt, val) CHECK_RC(curl_easy_setopt(curl, opt, val))

int net_curl_init(CURL *curl, net_progress_fn_t progfunc, void *progdata, int32_t conntimeout, int32_t datatimeout,
                  net_timeout_ctx_t *t, int32_t ispoll, apr_pool_t *mp) {
  int rv = 1;
  const char *cainfo = nullptr;
  t->aborted = 0;
  t->lastdl = 0;
  t->lastul = 0;
  t->lasttraffic = t->started = net_now();
  t->overall = 0;
  t->progfunc = progfunc;
  t->progdata = progdata;
  t->curl = curl;
  t->once = 0;
  if (ispoll)
    t->limit = datatimeout ? datatimeout : 30;
  else
    t->limit = datatimeout ? static_cast<int64_t>(datatimeout) + 3 : 0;

  CHECK_RC(net_cainfo(&cainfo, mp));
  CHECK_RC(net_check_cainfo(cainfo));
  curl_easy_reset(curl);
  NET_SETOPT(curl, CURLOPT_LOW_SPEED_TIME, 0L);
  NET_SETOPT(curl, CURLOPT_LOW_SPEED_LIMIT, 0L);
  NET_SETOPT(curl, CURLOPT_NOSIGNAL, 1L);
  NET_SETOPT(curl, CURLOPT_NOPROGRESS, 0L);
  NET_SETOPT(curl, CURLOPT_XFERINFODATA, t);
  NET_SETOPT(curl, CURLOPT_XFERINFOFUNCTION, net_timeout_progfunc);
  NET_SETOPT(curl, CURLOPT_VERBOSE, (VERBOSE & VERBOSE_CURL) ? 1L : 0L);
  NET_SETOPT(curl, CURLOPT_DEBUGFUNCTION, net_debug_callback);
  NET_SETOPT(curl, CURLOPT_CAINFO, cainfo);
  // Only the bundle: the library's built-in store is not trusted.
  NET_SETOPT(curl, CURLOPT_CAPATH, static_cast<const char *>(nullptr));
  NET_SETOPT(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  NET_SETOPT(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  NET_SETOPT(curl, CURLOPT_PROTOCOLS_STR, "https");
  NET_SETOPT(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  NET_SETOPT(curl, CURLOPT_FOLLOWLOCATION, 1L);
  NET_SETOPT(curl, CURLOPT_FAILONERROR, 1L);
  NET_SETOPT(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(conntimeout));
  NET_SETOPT(curl, CURLOPT_ACCEPT_ENCODING, "");
  // No proxy from the environment: a proxy enters only through the URL.
  NET_SETOPT(curl, CURLOPT_PROXY, "");
  CHECK_RC(net_set_dns(curl, mp));
  rv = 0;
exit:
  return rv;
}

int net_is_blob_url(const char *url) {
  static const char *const BLOBS[] = {"command=upload", "command=webupload", "command=vaultupload",
                                      "command=download"};
  for (const char *b : BLOBS)
    if (url && strcasestr(url, b)) return 1;
  return 0;
}

// The lowest rate a blob transfer must keep up: NET_LIMITS' unless the user
// limited the direction's speed, which all transfers of the direction
// share (up to 8 at once, one a little faster than another): then a
// sixteenth of that limit.
static int32_t net_low_speed_floor(int32_t limitkbps) {
  int64_t floor = NET_LIMITS.lowbps;
  if (limitkbps > 0 && static_cast<int64_t>(limitkbps) * 1000 / 16 < floor)
    floor = static_cast<int64_t>(limitkbps) * 1000 / 16;
  return static_cast<int32_t>(floor > 0 ? floor : 1);
}

int net_set_limits(CURL *curl, net_timeout_ctx_t *t, const char *url, int32_t ispoll) {
  int rv = 1;
  if (net_is_blob_url(url)) {
    const global_options_t *o = OPT;
    int32_t kbps = 0;
    if (o) kbps = strcasestr(url, "command=download") ? TASKS_LOAD(o->downloadspeedkbps) : TASKS_LOAD(o->uploadspeedkbps);
    t->overall = 0;
    if (NET_LIMITS.lowbps > 0 && NET_LIMITS.lowseconds > 0) {
      NET_SETOPT(curl, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(net_low_speed_floor(kbps)));
      NET_SETOPT(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(NET_LIMITS.lowseconds));
    }
  } else if (NET_LIMITS.apiseconds > 0) {
    t->overall = NET_LIMITS.apiseconds + (ispoll && t->limit > 0 ? t->limit : 0);
  }
  rv = 0;
exit:
  return rv;
}

// Seconds to wait after an attempt answered with status; the retry count is
// advanced by the statuses that allow a retry (520-529) and reset by all
// others.
static int net_backoff_wait(long status, int *retries) {
  if (status >= 220 && status <= 229) {
    *retries = 0;
    return 1 << (status - 220);
  }
  if (status >= 520 && status <= 529) {
    (*retries)++;
    return 1 << (status - 520);
  }
  *retries = 0;
  return status >= 501 && status <= 504 ? 20 : 0;
}

int net_curl_perform(CURL *curl, int *curlret, net_timeout_ctx_t *t, net_progress_fn_t progfunc, void *progdata,
                     apr_pool_t *mp) {
  char *priv = nullptr;
  const char *url = nullptr;
  int canbackoff = 0, retries = 0, wait = 0, res = 0, again = 0;
  CURLcode rc = curl_easy_getinfo(curl, CURLINFO_PRIVATE, &priv);
  if (rc != CURLE_OK || !priv) {
    LOG("%s failed (0x%x)", "curl_easy_getinfo(curl, CURLINFO_PRIVATE, &url)", static_cast<int>(rc));
    *curlret = 1;
    return 1;
  }
  url = apr_pstrdup(mp, priv);
  canbackoff = strstr(url, "&canbackoff=1") != nullptr;
  do {
    long status = 0;
    log_set_errcode(0, 0, 0);
    // Each attempt after a back-off wait has its whole limit.
    if (t) t->started = net_now();
    res = static_cast<int>(curl_easy_perform(curl));
    net_update_stats(url, res, curl);
    if (res == CURLE_OK || res == CURLE_HTTP_RETURNED_ERROR) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // A watchdog stop is a network failure, not the caller's cancel.
    if (res == CURLE_ABORTED_BY_CALLBACK && t && t->aborted) res = CURLE_OPERATION_TIMEDOUT;
    if (res != CURLE_OK) {
      log_set_errcode(LOG_ERRCLASS_NET, LOG_ERRSUB_TRANSPORT, res);
      LOG("conn to `%s` failed: %s (%d)", url, curl_easy_strerror(static_cast<CURLcode>(res)),
          static_cast<int>(status));
    }
    wait = net_backoff_wait(status, &retries);
    if (status >= 400 && status <= 499) log_set_errcode(LOG_ERRCLASS_NET, LOG_ERRSUB_HTTP, static_cast<int>(status));
    // The caller's callback keeps its display alive during the wait. After a
    // failed attempt another one follows the wait (on this host or the
    // next): a cancel from the callback (a put past its deadline) ends the
    // wait, and there is none. A reply already had is waited for to its end.
    const bool failed = res != CURLE_OK;
    int cancel = 0;
    for (int step = 0; step < wait && !cancel; step++) {
      if (progfunc) cancel = progfunc(progdata, 0, 0, 0, 0) != 0 && failed;
      if (cancel) break;
      if (step % 10 == 0)
        LOG_IF(VERBOSE_NET, "`%s` backoff due to response code %d, %ds remain", url, static_cast<int>(status),
               wait - step);
      net_sleep(apr_time_from_sec(1));
    }
    if (!cancel && wait != 0 && failed && progfunc) cancel = progfunc(progdata, 0, 0, 0, 0) != 0;
    again = !cancel && wait != 0 && canbackoff && retries >= 1 && retries < NET_BACKOFF_MAX_ATTEMPTS;
    if (again && t && t->once) {
      LOG("`%s`: status %d: sent once, no other attempt", url, static_cast<int>(status));
      again = 0;
    }
    if (cancel) {
      LOG("`%s`: the caller ended the back-off wait after status %d: no other attempt", url,
          static_cast<int>(status));
      log_set_errcode(LOG_ERRCLASS_NET, LOG_ERRSUB_TRANSPORT, CURLE_ABORTED_BY_CALLBACK);
      res = CURLE_ABORTED_BY_CALLBACK;
    }
  } while (again);
  *curlret = res;
  return res;
}

// The failure counter a pattern's requests touch, or null for none.
static uint32_t *net_alarm_of(const char *pattern) {
  tasks_status_t *st = SHM_STATUS;
  if (!st) return nullptr;
  if (strstr(pattern, "command=sleep") || strstr(pattern, "command=refresh") ||
      strstr(pattern, "command=vaultupload"))
    return nullptr;
  if (strstr(pattern, "command=upload")) return &st->upalarm;
  if (strstr(pattern, "command=download")) return &st->downalarm;
  return &st->netalarm;
}

void net_update_alarm(const char *pattern, int result) {
  uint32_t *alarm = net_alarm_of(pattern);
  if (!alarm) return;
  if (result != 0)
    apr_atomic_inc32(alarm);
  else
    apr_atomic_set32(alarm, 0);
}

const char *net_progress_header(apr_pool_t *mp) {
  guiutil_estimate_t e;
  const char *line = nullptr;
  if (!NET_SEAM.fail_progress_header && guiutil_estimate_progress(&e) == 0) {
    line = apr_psprintf(mp, "X-Zelvo-Progress: 2,%d,%d,%d,%.0f,%.0f,%.0f,%.0f,%d,%d,%.0f,%.0f,%.0f,%.0f,%d,%d",
                        static_cast<int>(apr_time_sec(net_now())), e.localdirty, e.remotedirty, e.ufilerem, e.ufilespeak, e.ubytesrem,
                        e.ubytespeak, e.ukbps, e.ueta, e.dfilerem, e.dfilespeak, e.dbytesrem,
                        e.dbytespeak, e.dkbps, e.deta);
  }
  return line ? line : "X-zelvo-progress: err";
}

static int net_post_one(CURL *curl, const char *url, const char *in, int32_t inlen, char *out, int32_t *outlen,
                        int32_t flags, net_progress_fn_t progfunc, void *progdata, apr_pool_t *mp) {
  int rv = 1, res = 0;
  int32_t conntimeout = 0, datatimeout = 0, ispoll = 0;
  const char *proxy = nullptr, *logurl = nullptr;
  struct curl_slist *headers = nullptr, *h = nullptr;
  net_timeout_ctx_t t;
  net_writemem_t sink;
  apr_time_t start = net_now();

  CHECK_PTR(logurl = net_strip_proxy(url, mp));
  if (*outlen < 1) {
    LOG("reply buffer of %d bytes for `%s`", *outlen, logurl);
    goto exit;
  }
  CHECK_RC(net_parse_url(nullptr, &conntimeout, &datatimeout, &ispoll, &proxy, url, mp));
  CHECK_RC(net_curl_init(curl, progfunc, progdata, conntimeout, datatimeout, &t, ispoll, mp));
  CHECK_RC(net_set_limits(curl, &t, url, ispoll));
  t.once = (flags & NET_POST_ONCE) != 0;
  CHECK_RC(net_set_url(curl, url, mp));
  if (proxy) NET_SETOPT(curl, CURLOPT_PROXY, net_curl_proxy(proxy, mp));

  CHECK_PTR(h = curl_slist_append(headers, net_progress_header(mp)));
  headers = h;
  NET_SETOPT(curl, CURLOPT_HTTPHEADER, headers);
  if (inlen < 1) {
    NET_SETOPT(curl, CURLOPT_POST, 0L);
    NET_SETOPT(curl, CURLOPT_HTTPGET, 1L);
  } else {
    NET_SETOPT(curl, CURLOPT_POSTFIELDS, in);
    NET_SETOPT(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(inlen));
  }
  sink.buf = out;
  sink.used = 0;
  sink.capacity = *outlen - 1;
  NET_SETOPT(curl, CURLOPT_WRITEDATA, &sink);
  NET_SETOPT(curl, CURLOPT_WRITEFUNCTION, writemem_callback);
  // Third-party certificates: the system store joins the bundle; the checks
  // themselves stay on.
  if (net_ignore_ssl_check()) NET_SETOPT(curl, CURLOPT_CAPATH, NET_SYSTEM_CAPATH);

  LOG_IF(VERBOSE_NET, "sending %d bytes to `%s`", inlen, logurl);
  if (inlen > 0) LOG_IF(VERBOSE_BODIES, "%s", net_redact_body(in, static_cast<size_t>(inlen), mp));
  res = net_curl_perform(curl, &res, &t, progfunc, progdata, mp);
  if (res != 0) {
    LOG("%s failed (0x%x)", "net_curl_perform(curl, &res, &t, progfunc, progdata, mp)", res);
    rv = res;
    goto exit;
  }
  *outlen = sink.used;
  out[sink.used] = '\0';
  LOG_IF(VERBOSE_NET, "recv %d bytes from `%s` in %.3fs", sink.used, logurl,
         static_cast<double>(net_now() - start) / APR_USEC_PER_SEC);
  LOG_IF(VERBOSE_BODIES, "%s", net_redact_body(out, static_cast<size_t>(sink.used), mp));
  rv = 0;
exit:
  curl_slist_free_all(headers);
  return rv;
}

int net_post_wo_failover(CURL *curl, const char *url, const char *in, int32_t inlen, char *out, int32_t *outlen,
                         net_progress_fn_t progfunc, void *progdata, apr_pool_t *mp) {
  return net_post_one(curl, url, in, inlen, out, outlen, 0, progfunc, progdata, mp);
}

int net_post(CURL *curl, const char *urlpattern, const char *in, int32_t inlen, char *out, int32_t *outlen,
             net_progress_fn_t progfunc, void *progdata, apr_pool_t *mp) {
  return net_post_w_flags(curl, urlpattern, in, inlen, out, outlen, 0, progfunc, progdata, mp);
}

int net_post_w_flags(CURL *curl, const char *urlpattern, const char *in, int32_t inlen, char *out, int32_t *outlen,
                     int32_t flags, net_progress_fn_t progfunc, void *progdata, apr_pool_t *mp) {
  const char *urls[NET_MAX_ALTERNATIVES + 1];
  CURL *tmp = nullptr;
  int res = 1;
  if (net_parse_url(urls, nullptr, nullptr, nullptr, nullptr, urlpattern, mp) != 0) {
    LOG("%s failed (0x%x)", "net_parse_url(urls, ..., urlpattern, mp)", 1);
    return 1;
  }
  if (!urls[0]) {
    LOG("no alternative in `%s`", net_strip_proxy(urlpattern, mp));
    return 1;
  }
  if (!curl && !(curl = tmp = curl_easy_init())) {
    LOG("%s returned NULL", "curl_easy_init()");
    return 1;
  }
  for (int i = 0; urls[i]; i++) {
    // Before another host, the caller may cancel (a put past its deadline).
    if (i > 0 && progfunc && progfunc(progdata, 0, 0, 0, 0) != 0)
      res = CURLE_ABORTED_BY_CALLBACK;
    else
      res = net_post_one(curl, urls[i], in, inlen, out, outlen, flags, progfunc, progdata, mp);
    if (res == 0) break;
    // What the service held when the caller read it may have changed by
    // now: the caller reads again before it sends anew.
    if ((flags & NET_POST_ONCE) && res != CURLE_ABORTED_BY_CALLBACK) {
      LOG("`%s` failed (%d): sent once, no other host", net_strip_proxy(urls[i], mp), res);
      break;
    }
    if (res == CURLE_ABORTED_BY_CALLBACK) {
      LOG_IF(VERBOSE_NET, "aborting due to callback cancellation");
      log_set_errcode(LOG_ERRCLASS_NET, LOG_ERRSUB_TRANSPORT, CURLE_ABORTED_BY_CALLBACK);
      break;
    }
  }
  if (res != 0 && res != CURLE_ABORTED_BY_CALLBACK)
    LOG_IF(VERBOSE_NET, "all attempts to connect to `%s` failed", net_strip_proxy(urlpattern, mp));
  net_update_alarm(urlpattern, res);
  if (tmp) curl_easy_cleanup(tmp);
  return res;
}

int net_test_conn(CURL *curl, const char *urlpattern, int *index, const char *proxyurl, net_progress_fn_t,
                  void *, int *curlret, int ignoresslcert, apr_pool_t *mp) {
  int rv = 1;
  char errtext[CURL_ERROR_SIZE];
  const char *urls[NET_MAX_ALTERNATIVES + 1];
  const char *cainfo = nullptr, *logproxy = net_redact_proxy(proxyurl, mp);
  CURL *tmp = nullptr;
  net_timeout_ctx_t t;
  char reply[512];
  net_writemem_t sink;
  errtext[0] = '\0';
  *curlret = 1;
  if (index) *index = 0;
  LOG_IF(VERBOSE_BODIES, "testing url '%s' proxy '%s'", net_strip_proxy(urlpattern, mp), logproxy);
  CHECK_RC(net_parse_url(urls, nullptr, nullptr, nullptr, nullptr, urlpattern, mp));
  if (!curl) CHECK_PTR(curl = tmp = curl_easy_init());
  CHECK_RC(net_cainfo(&cainfo, mp));
  CHECK_RC(net_check_cainfo(cainfo));
  for (int i = 0; urls[i]; i++) {
    const char *logurl = net_strip_proxy(urls[i], mp);
    long status = 0;
    // The watchdog chains no callback here: the caller's progress callback
    // is not called during the test (the facade shows no progress for it).
    t.aborted = 0;
    t.lastdl = t.lastul = 0;
    t.limit = 4;
    t.lasttraffic = t.started = net_now();
    t.overall = 0;
    t.progfunc = nullptr;
    t.progdata = nullptr;
    t.curl = curl;
    memset(reply, 0, sizeof reply);
    sink.buf = reply;
    sink.used = 0;
    sink.capacity = sizeof reply - 1;

    curl_easy_reset(curl);
    NET_SETOPT(curl, CURLOPT_ERRORBUFFER, errtext);
    NET_SETOPT(curl, CURLOPT_NOSIGNAL, 1L);
    NET_SETOPT(curl, CURLOPT_CAINFO, cainfo);
    NET_SETOPT(curl, CURLOPT_CAPATH, ignoresslcert ? NET_SYSTEM_CAPATH : static_cast<const char *>(nullptr));
    NET_SETOPT(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    NET_SETOPT(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    NET_SETOPT(curl, CURLOPT_PROTOCOLS_STR, "https");
    NET_SETOPT(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    NET_SETOPT(curl, CURLOPT_FOLLOWLOCATION, 1L);
    NET_SETOPT(curl, CURLOPT_WRITEDATA, &sink);
    NET_SETOPT(curl, CURLOPT_WRITEFUNCTION, writemem_callback);
    NET_SETOPT(curl, CURLOPT_VERBOSE, (VERBOSE & VERBOSE_CURL) ? 1L : 0L);
    NET_SETOPT(curl, CURLOPT_DEBUGFUNCTION, net_debug_callback);
    NET_SETOPT(curl, CURLOPT_NOPROGRESS, 0L);
    NET_SETOPT(curl, CURLOPT_XFERINFODATA, &t);
    NET_SETOPT(curl, CURLOPT_XFERINFOFUNCTION, net_timeout_progfunc);
    NET_SETOPT(curl, CURLOPT_PROXY, proxyurl ? net_curl_proxy(proxyurl, mp) : "");
    CHECK_RC(net_set_url(curl, urls[i], mp));

    errtext[0] = '\0';
    *curlret = static_cast<int>(curl_easy_perform(curl));
    LOG_IF(VERBOSE_BODIES, "testing '%s' (with proxy '%s') result:%d,%s", logurl, logproxy, *curlret, errtext);
    if (*curlret != CURLE_OK) continue;

    // A transport success ends the test, whatever the answer says.
    net_update_alarm(urls[i], 0);
    if (index) *index = i;
    if (curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) {
      LOG("curl_easy_getinfo for respcode failed");
      goto exit;
    }
    if (status < 200 || status > 299) {
      LOG("wanted respcode 2xx got %d", static_cast<int>(status));
      goto exit;
    }
    if (!strstr(reply, NET_TEST_MARKER)) {
      LOG("response mismatch, assuming connection failed");
      goto exit;
    }
    rv = 0;
    goto exit;
  }
  LOG("net_test_conn returned curlcode %d", *curlret);
  rv = 2;
exit:
  if (tmp) curl_easy_cleanup(tmp);
  return rv;
}
