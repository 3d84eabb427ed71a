// The control panel's settings record. A sync folder that does not fit its
// field fails the read: a cut path written back would move the sync root. The
// user name is only read (the save leaves it alone), so a long one is cut at a
// whole UTF-8 character instead of making every later save impossible.
#include "facade/guiutil_config.h"

#include <apr_strings.h>
#include <apr_time.h>

#include <cstring>

#include "base/log.h"

// name's text in field (width bytes, its NUL included), cut to the longest
// run of whole characters that fits.
static int copy_str_item_cut(opt_t *h, char *field, size_t width, const char *name, apr_pool_t *mp) {
  const char *v = nullptr;
  if (get_str(&v, name, h, 0, mp) != 0) return 1;
  size_t len = v ? strlen(v) : 0;
  if (len > width - 1) {
    len = width - 1;
    // Back over the continuation bytes of the character the cut falls in.
    while (len > 0 && (static_cast<unsigned char>(v[len]) & 0xc0) == 0x80) len--;
  }
  if (len) memcpy(field, v, len);
  field[len] = '\0';
  return 0;
}

static int get_guiutil_config(opt_t *h, guiutil_config_t *c, apr_pool_t *mp) {
  int rv = 1;
  CHECK_RC(get_int(&c->upload_limit_mb, "uploadlimitmb", h, 0, mp));
  CHECK_RC(get_int(&c->download_limit_mb, "downloadlimitmb", h, 0, mp));
  CHECK_RC(get_int(&c->upload_speed_kbps, "uploadspeedkbps", h, 0, mp));
  CHECK_RC(get_int(&c->download_speed_kbps, "downloadspeedkbps", h, 0, mp));
  CHECK_RC(get_int(&c->showtaskbaricon, "showtaskbaricon", h, 0, mp));
  CHECK_RC(get_int(&c->shownotifications, "shownotifications", h, 0, mp));
  CHECK_RC(copy_str_item(h, c->share_folder, sizeof c->share_folder, "sharedfolder", 0, mp));
  CHECK_RC(copy_str_item_cut(h, c->username, sizeof c->username, "username", mp));
  rv = 0;
exit:
  return rv;
}

static int set_guiutil_config(opt_t *h, const guiutil_config_t *c, apr_pool_t *mp) {
  int rv = 1;
  CHECK_RC(set_int(h, "uploadlimitmb", c->upload_limit_mb, mp));
  CHECK_RC(set_int(h, "downloadlimitmb", c->download_limit_mb, mp));
  CHECK_RC(set_int(h, "uploadspeedkbps", c->upload_speed_kbps, mp));
  CHECK_RC(set_int(h, "downloadspeedkbps", c->download_speed_kbps, mp));
  CHECK_RC(set_int(h, "showtaskbaricon", c->showtaskbaricon, mp));
  CHECK_RC(set_int(h, "shownotifications", c->shownotifications, mp));
  CHECK_RC(set_str(h, "sharedfolder", c->share_folder, mp));
  CHECK_RC(set_str(h, "backupdisks", c->backup_disks, mp));
  CHECK_RC(set_str(h, "skipscandisks", c->skip_scan_disks, mp));
  CHECK_RC(set_updatetime(h, static_cast<int32_t>(apr_time_sec(apr_time_now())), mp));
  rv = 0;
exit:
  return rv;
}

int opt_get_guiutil_config(opt_t *handle, guiutil_config_t *config, apr_pool_t *mp) {
  return opt_store_call(handle, [&](opt_t *h) { return get_guiutil_config(h, config, mp); });
}

int opt_set_guiutil_config(opt_t *handle, const guiutil_config_t *config, apr_pool_t *mp) {
  return opt_store_call(handle, [&](opt_t *h) { return set_guiutil_config(h, config, mp); });
}
