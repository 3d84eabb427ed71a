// The control panel's settings record. A text that does not fit its field
// fails the read: a cut sync-folder path written back would move the sync root.
#include "facade/guiutil_config.h"

#include <apr_strings.h>
#include <apr_time.h>

#include "base/log.h"

static int get_guiutil_config(opt_t *h, guiutil_config_t *c, apr_pool_t *mp) {
  int rv = 1;
  CHECK_RC(get_int(&c->upload_limit_mb, "uploadlimitmb", h, 0, mp));
  CHECK_RC(get_int(&c->download_limit_mb, "downloadlimitmb", h, 0, mp));
  CHECK_RC(get_int(&c->upload_speed_kbps, "uploadspeedkbps", h, 0, mp));
  CHECK_RC(get_int(&c->download_speed_kbps, "downloadspeedkbps", h, 0, mp));
  CHECK_RC(get_int(&c->showtaskbaricon, "showtaskbaricon", h, 0, mp));
  CHECK_RC(get_int(&c->shownotifications, "shownotifications", h, 0, mp));
  CHECK_RC(copy_str_item(h, c->share_folder, sizeof c->share_folder, "sharedfolder", 0, mp));
  CHECK_RC(copy_str_item(h, c->username, sizeof c->username, "username", 0, mp));
  rv = 0;
exit:
  return rv;
}

static int set_guiutil_config(opt_t *h, const guiutil_config_t *c, apr_pool_t *mp) {
  int rv = 1;
  const char *now = apr_psprintf(mp, "%d", static_cast<int32_t>(apr_time_now() / APR_USEC_PER_SEC));
  CHECK_RC(set_int(h, "uploadlimitmb", c->upload_limit_mb, mp));
  CHECK_RC(set_int(h, "downloadlimitmb", c->download_limit_mb, mp));
  CHECK_RC(set_int(h, "uploadspeedkbps", c->upload_speed_kbps, mp));
  CHECK_RC(set_int(h, "downloadspeedkbps", c->download_speed_kbps, mp));
  CHECK_RC(set_int(h, "showtaskbaricon", c->showtaskbaricon, mp));
  CHECK_RC(set_int(h, "shownotifications", c->shownotifications, mp));
  CHECK_RC(set_str(h, "sharedfolder", c->share_folder, mp));
  CHECK_RC(set_str(h, "backupdisks", c->backup_disks, mp));
  CHECK_RC(set_str(h, "skipscandisks", c->skip_scan_disks, mp));
  CHECK_RC(set_str(h, "updatetime", now, mp));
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
