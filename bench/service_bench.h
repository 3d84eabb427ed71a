// Shared set-up of the benchmarks that run against the service emulator.
#pragma once

#include <cjson/cJSON.h>

#include <cstdio>
#include <string>

#include "base/log.h"
#include "config/util_cfgdir.h"
#include "init.h"
#include "test_service.h"

// A fixture account at the emulator: its keys and device signature into the
// engine's options, sync the sync folder, the emulator's CA trusted, logging
// quiet. The engine must have been started. 0, or 1.
inline int bench_service_account(TestService &svc, const std::string &sync) {
  std::string body;
  if (svc.admin("POST", "/_admin/fixture/account", R"({"email":"bench@example.org"})", &body) != 200) return 1;
  cJSON *acct = cJSON_Parse(body.c_str());
  if (!acct) return 1;
  auto text = [acct](const char *name) {
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(acct, name);
    return std::string(cJSON_IsString(v) ? v->valuestring : "");
  };
  snprintf(OPT->privkey, sizeof OPT->privkey, "%s", text("priv_key").c_str());
  snprintf(OPT->metakey, sizeof OPT->metakey, "%s", text("meta_key").c_str());
  snprintf(OPT->devicesig, sizeof OPT->devicesig, "%s", text("device_sig_b64").c_str());
  snprintf(OPT->sharedfolder, sizeof OPT->sharedfolder, "%s", sync.c_str());
  snprintf(DEFAULT_CAINFO, sizeof DEFAULT_CAINFO, "%s", svc.ca().c_str());
  cJSON_Delete(acct);
  OPT->verbose = 0;
  VERBOSE = 0;
  return 0;
}
