// The desktop's proxy settings, read the way a Linux desktop program reads
// them, into one record that proxy discovery (net/proxy.h) works on:
// - the environment first: "https_proxy" (else "http_proxy"; either in
//   lower or upper case) as the HTTP proxy, since the service is reached
//   over HTTPS, and "all_proxy" with a socks scheme as the SOCKS proxy;
// - when the environment names none, the desktop's settings through GIO
//   (schema "org.gnome.system.proxy": "mode", the "http" and "socks" hosts
//   and ports, "autoconfig-url"), when that schema is installed.
// Credentials inside a proxy URL are not kept: the proxy options carry them.
#pragma once

#include <apr_pools.h>

#include <cstdint>

// One proxy type. A member that is not set counts as absent.
struct sysproxy_entry_t {
  int32_t has_enable;
  int32_t enable;
  const char *host;  // null: absent
  int32_t has_port;
  int32_t port;
};

struct sysproxy_t {
  sysproxy_entry_t http;
  sysproxy_entry_t https;
  sysproxy_entry_t socks;
  int32_t has_pac_enable;
  int32_t pac_enable;
  const char *pac_url;  // null: absent
};

// Fills *out (everything absent when nothing is configured) from the pool;
// 0, or 1 when the settings cannot be read.
int sysproxy_read(sysproxy_t *out, apr_pool_t *mp);
// The environment part alone: 1 when the environment names a proxy (filled
// into *out), else 0.
int sysproxy_from_env(sysproxy_t *out, apr_pool_t *mp);
// The desktop part alone: 1 when the schema is installed (its settings
// filled into *out), else 0.
int sysproxy_from_desktop(sysproxy_t *out, apr_pool_t *mp);
