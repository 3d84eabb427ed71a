// See service_engine.h.
#include "service_engine.h"

#include <cstdio>

#include "config/util_cfgdir.h"

// Read only when init() is called, after export_env(): setenv() may move the array, so a pointer
// saved earlier could be stale.
extern char **environ;

json_ptr json_parse(const std::string &text) { return json_ptr(cJSON_Parse(text.c_str()), cJSON_Delete); }

std::string json_str(const cJSON *o, const char *name) {
  // cJSON's lookup and type checks accept null, so a null o (a reply that did not parse) gives ""
  // here and missing in json_int().
  const cJSON *v = cJSON_GetObjectItemCaseSensitive(o, name);
  return cJSON_IsString(v) ? v->valuestring : "";
}

int64_t json_int(const cJSON *o, const char *name, int64_t missing) {
  const cJSON *v = cJSON_GetObjectItemCaseSensitive(o, name);
  // Taken from valuedouble because cJSON clamps valueint to the int range; ids stay exact up to
  // 2^53.
  return cJSON_IsNumber(v) ? static_cast<int64_t>(v->valuedouble) : missing;
}

int service_engine_init(const TestService &svc, const char *argv0, init_t *iv, apr_pool_t **root) {
  if (!svc.ok()) return 1;
  svc.export_env();
  // The engine may keep its arguments: they live as long as the process.
  static std::string prog;
  static const char *argv[] = {nullptr, nullptr};
  prog = argv0;
  argv[0] = prog.c_str();
  if (init(1, argv, const_cast<const char *const *>(environ), 0, nullptr, iv, root) != 0) return 1;
  // Start-up set the installation's bundle.
  snprintf(DEFAULT_CAINFO, sizeof DEFAULT_CAINFO, "%s", svc.ca().c_str());
  return 0;
}

json_ptr service_account(const TestService &svc, const std::string &email) {
  json_ptr request(cJSON_CreateObject(), cJSON_Delete);
  cJSON_AddStringToObject(request.get(), "email", email.c_str());
  char *text = cJSON_PrintUnformatted(request.get());
  std::string body;
  long status = svc.admin("POST", "/_admin/fixture/account", text ? text : "", &body);
  // The text comes from cJSON's allocator and goes back through it, once admin() has finished
  // sending it.
  cJSON_free(text);
  return status == 200 ? json_parse(body) : json_ptr(nullptr, cJSON_Delete);
}

void service_account_options(const cJSON *acct, int what, global_options_t *opts) {
  auto text = [acct](char *field, size_t size, const char *name) {
    // Cuts a value that is too long to size - 1 characters and always terminates it; a member that
    // is missing or no text empties the field.
    snprintf(field, size, "%s", json_str(acct, name).c_str());
  };
  // The bits combine: ACCOUNT_KEYS | ACCOUNT_ROOTS is 5, which fills the keys and folder ids and
  // leaves userid and deviceid as they were.
  if (what & ACCOUNT_KEYS) {
    text(opts->privkey, sizeof opts->privkey, "priv_key");
    text(opts->metakey, sizeof opts->metakey, "meta_key");
    text(opts->pubkey, sizeof opts->pubkey, "pub_key");
    text(opts->devicesig, sizeof opts->devicesig, "device_sig_b64");
  }
  if (what & ACCOUNT_IDS) {
    opts->userid = json_int(acct, "user_id");
    opts->deviceid = json_int(acct, "device_id");
  }
  if (what & ACCOUNT_ROOTS) {
    opts->rootsyncid = json_int(acct, "sync_id");
    opts->websyncid = json_int(acct, "web_sync_id");
  }
}
