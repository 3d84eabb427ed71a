// System proxy discovery: the proxy the desktop's settings prescribe for the
// service, as one URL "scheme://host[:port]" (schemes "http", "https" and
// "socks"; the transport hands "socks" to libcurl as "socks5h").
//
// In order: the HTTP proxy when enabled, else the SOCKS proxy, else the proxy
// that the auto-configuration script names for the task base URL. Scripts
// are fetched over verified TLS but not evaluated (there is no script engine
// here): a script counts as no proxy. The last script's hash and answer are
// cached for the process, and a script seen before is not looked at again.
// Calls come from one thread at a time (the refresh helper's loop, the
// GUI's setup): the cache has no lock.
#pragma once

#include <apr_pools.h>

#include <cstddef>
#include <cstdint>

#include "config/opt.h"
#include "sysproxy.h"

// Longest result, without its NUL; longest host name, without its NUL.
#define PROXY_URL_MAX 255
#define PROXY_HOST_MAX 98

// Test seam, in-process only: the settings source and the script fetch.
// Null members mean the real ones (sysproxy_read, an HTTPS GET).
struct proxy_seam_t {
  int (*settings)(sysproxy_t *out, apr_pool_t *mp);
  int (*fetch)(const char **script, size_t *len, const char *url, apr_pool_t *mp);
};
extern proxy_seam_t PROXY_SEAM;

// *proxyurl: the proxy found (from the pool) or null. a and b are not read.
// 0 when a proxy was found, 2 when none, 1 when the settings or the target
// URL could not be had.
int proxy_guess(const char **proxyurl, const global_options_t *defaults, void *a, void *b, apr_pool_t *mp);
// The proxy of one type ("http", "https", "socks", any case) into out (256
// bytes). 0 found; 1 type unknown or not enabled; 2 enabled without a usable
// host.
int proxy_lookup_by_type(char *out, const char *type, const sysproxy_t *proxies);
// Fetches the auto-configuration script of the settings and asks
// proxy_parse_pac. 0 with the URL in out, or 1.
int proxy_lookup_pac(char *out, size_t size, const char *targeturl, const sysproxy_t *proxies);
// The proxy a script names for targeturl, through the one-entry cache. 0
// with the URL in out, or 1.
int proxy_parse_pac(char *out, size_t size, const char *script, size_t len, const char *targeturl);
// Forgets the cached script (tests).
void proxy_clear_cache(void);

// The proxy discovery found last, kept in the status block for the other
// processes (the option proxy type "auto" reads it).
// Stores url (its first 127 characters); "" or null clears it. 0 also
// without a block.
int proxy_set_found(const char *url);
// Copies the proxy last stored (at most 127 characters and a NUL) into buf
// (size bytes). 1 when there is none, the field holds no NUL, or it does not
// fit (buf is then empty): a cut proxy URL would name another proxy. Else 0.
int proxy_get_found(char *buf, int size);
