// The control panel's settings record, read and written in one store call.
#pragma once

#include <apr_pools.h>

#include <cstdint>

#include "config/opt.h"

struct guiutil_config_t {
  int32_t upload_speed_kbps;
  int32_t download_speed_kbps;
  int32_t upload_limit_mb;
  int32_t download_limit_mb;
  char share_folder[512];
  char backup_disks[1024];     // written only
  char skip_scan_disks[1024];  // written only
  int32_t showtaskbaricon;
  int32_t shownotifications;
  char username[128];  // read only
};

int opt_get_guiutil_config(opt_t *handle, guiutil_config_t *config, apr_pool_t *mp);
int opt_set_guiutil_config(opt_t *handle, const guiutil_config_t *config, apr_pool_t *mp);
