// System proxy discovery over the settings record of platform/sysproxy.
#include "net/proxy.h"

#include <apr_strings.h>

#include <cstdio>
#include <cstring>
#include <strings.h>

#include "base/log.h"
#include "net/pkg.h"
#include "status/status.h"

proxy_seam_t PROXY_SEAM = {nullptr, nullptr};

// Largest script fetched.
#define PROXY_PAC_MAX (1 << 20)

// The script cache: the hash of the last script looked at and the answer
// found for it (empty: no proxy).
static int PROXY_PAC_CACHED = 0;
static uint32_t PROXY_PAC_HASH = 0;
static char PROXY_PAC_RESULT[512];

struct proxy_type_t {
  const char *name;
  sysproxy_entry_t sysproxy_t::*entry;
};
static const proxy_type_t PROXY_TYPES[] = {
    {"http", &sysproxy_t::http},
    {"https", &sysproxy_t::https},
    {"socks", &sysproxy_t::socks},
};

void proxy_clear_cache(void) {
  PROXY_PAC_CACHED = 0;
  PROXY_PAC_HASH = 0;
  PROXY_PAC_RESULT[0] = '\0';
}

int proxy_lookup_by_type(char *out, const char *type, const sysproxy_t *proxies) {
  const proxy_type_t *t = nullptr;
  LOG("lookup proxytype = '%s'", type);
  for (const proxy_type_t &row : PROXY_TYPES)
    if (strcasecmp(row.name, type) == 0) t = &row;
  if (!t) {
    LOG("bad proxytype '%s'", type);
    return 1;
  }
  const sysproxy_entry_t &e = proxies->*(t->entry);
  if (!e.has_enable || !e.enable) return 1;
  // a host that does not fit the host buffer counts as missing
  if (!e.host || strlen(e.host) > PROXY_HOST_MAX) return 2;
  if (e.has_port)
    snprintf(out, PROXY_URL_MAX + 1, "%s://%s:%d", t->name, e.host, e.port);
  else
    snprintf(out, PROXY_URL_MAX + 1, "%s://%s", t->name, e.host);
  return 0;
}

// FNV-1a over the script's bytes: the cache key.
static uint32_t proxy_hash(const char *script, size_t len) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < len; i++) h = (h ^ static_cast<unsigned char>(script[i])) * 16777619u;
  return h;
}

int proxy_parse_pac(char *out, size_t size, const char *script, size_t len, const char *targeturl) {
  uint32_t h = proxy_hash(script, len);
  if (PROXY_PAC_CACHED && h == PROXY_PAC_HASH) {
    if (!PROXY_PAC_RESULT[0] || size < 1) return 1;
    apr_cpystrn(out, PROXY_PAC_RESULT, size);
    return 0;
  }
  // No script engine is linked: a script names no proxy, for any target.
  LOG("proxy auto-configuration not supported");
  LOG_IF(VERBOSE_BODIES, "script of %d bytes not evaluated for `%s`", static_cast<int>(len), targeturl);
  PROXY_PAC_CACHED = 1;
  PROXY_PAC_HASH = h;
  PROXY_PAC_RESULT[0] = '\0';
  return 1;
}

static int proxy_fetch(const char **script, size_t *len, const char *url, apr_pool_t *mp) {
  char *text = nullptr;
  int rv = pkg_fetch_mem(url, PROXY_PAC_MAX, &text, len, mp);
  *script = text;
  return rv;
}

int proxy_lookup_pac(char *out, size_t size, const char *targeturl, const sysproxy_t *proxies) {
  int rv = 1;
  apr_pool_t *mp = nullptr;
  const char *script = nullptr;
  size_t len = 0;
  if (!proxies->has_pac_enable || !proxies->pac_enable) {
    LOG_IF(VERBOSE_BODIES, "autoproxy not enabled");
    return 1;
  }
  if (!proxies->pac_url || !strstr(proxies->pac_url, "://")) {
    LOG_IF(VERBOSE_BODIES, "no proxy auto config url available");
    return 1;
  }
  if (apr_pool_create(&mp, nullptr) != APR_SUCCESS) {
    LOG("%s returned NULL", "apr_pool_create(&mp, nullptr)");
    return 1;
  }
  // Fetched over verified HTTPS only: a script decides where traffic goes.
  if ((PROXY_SEAM.fetch ? PROXY_SEAM.fetch : proxy_fetch)(&script, &len, proxies->pac_url, mp) != 0 || !script) {
    LOG_IF(VERBOSE_BODIES, "fetch proxy auto config url failed");
    goto exit;
  }
  rv = proxy_parse_pac(out, size, script, len, targeturl);
exit:
  apr_pool_destroy(mp);
  return rv;
}

int proxy_guess(const char **proxyurl, const global_options_t *defaults, void *, void *, apr_pool_t *mp) {
  int rv = 1, found = 1;
  sysproxy_t settings;
  char buf[PROXY_URL_MAX + 1] = "";
  *proxyurl = nullptr;
  memset(&settings, 0, sizeof settings);
  CHECK_RC((PROXY_SEAM.settings ? PROXY_SEAM.settings : sysproxy_read)(&settings, mp));
  if (!defaults->taskbaseurl[0]) {
    LOG("%s returned NULL", "the target URL of taskbaseurl");
    goto exit;
  }
  found = proxy_lookup_by_type(buf, "http", &settings);
  if (found != 0) found = proxy_lookup_by_type(buf, "socks", &settings);
  if (found != 0) found = proxy_lookup_pac(buf, sizeof buf, defaults->taskbaseurl, &settings);
  if (found == 0) {
    buf[strcspn(buf, ";")] = '\0';
    CHECK_PTR(*proxyurl = apr_pstrdup(mp, buf));
  }
  rv = *proxyurl && **proxyurl ? 0 : 2;
exit:
  if (rv != 0) *proxyurl = nullptr;
  return rv;
}

int proxy_set_found(const char *url) {
  tasks_status_t *st = SHM_STATUS;
  if (!st) return 0;
  char field[sizeof st->autoproxyurl] = {0};
  if (url) memcpy(field, url, strnlen(url, sizeof field - 1));
  memcpy(st->autoproxyurl, field, sizeof field);
  return 0;
}

int proxy_get_found(char *buf, int size) {
  if (!buf || size < 1) return 1;
  buf[0] = '\0';
  tasks_status_t *st = SHM_STATUS;
  if (!st) return 1;
  // Another process may be writing the field: copy it once and read the copy.
  char field[sizeof st->autoproxyurl];
  memcpy(field, st->autoproxyurl, sizeof field);
  size_t n = strnlen(field, sizeof field);
  if (n == 0) return 1;
  // A cut proxy URL would name another proxy: refuse a field without its
  // NUL, and a buffer too small for it, instead.
  if (n == sizeof field) {
    LOG("autoproxy cache holds no terminated text");
    return 1;
  }
  if (n >= static_cast<size_t>(size)) {
    LOG("autoproxy cache needs %d bytes, have %d", static_cast<int>(n + 1), size);
    return 1;
  }
  memcpy(buf, field, n + 1);
  return 0;
}
