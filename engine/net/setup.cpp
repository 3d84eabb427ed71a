// Account set-up commands of the service client.
#include "net/setup.h"

#include <apr_strings.h>
#include <cjson/cJSON.h>

#include <cstring>

#include "net/api.h"
#include "base/log.h"

int setup_getintkey(const char **key, const char *name, const global_options_t *defaults, apr_pool_t *mp) {
  int rv = 1;
  const char *url = nullptr, *body = nullptr;
  cJSON *reply = nullptr, *value = nullptr, *jname = nullptr;
  char *quoted = nullptr;
  *key = nullptr;
  CHECK_PTR(defaults);
  // The name is written as a JSON string, escaped, whatever it holds.
  CHECK_PTR(jname = cJSON_CreateString(name));
  CHECK_PTR(quoted = cJSON_PrintUnformatted(jname));
  CHECK_PTR(body = apr_psprintf(mp, "{\"internalkey_name\" : %s}", quoted));
  CHECK_RC(util_api_url(&url, "getintkey", defaults, mp));
  if (util_callapi_data(nullptr, nullptr, url, body, static_cast<int32_t>(strlen(body)), &reply, 4096, nullptr, 0,
                        nullptr, nullptr, mp) != 0) {
    CHECK_RC(util_api_url(&url, "emergency-getintkey", defaults, mp));
    CHECK_RC(util_callapi_data(nullptr, nullptr, url, body, static_cast<int32_t>(strlen(body)), &reply, 4096, nullptr,
                               0, nullptr, nullptr, mp));
  }
  value = cJSON_IsObject(reply) ? cJSON_GetObjectItem(reply, "value") : nullptr;
  CHECK_PTR(*key = (cJSON_IsString(value) ? apr_pstrdup(mp, value->valuestring) : nullptr));
  rv = 0;
exit:
  cJSON_Delete(reply);
  cJSON_Delete(jname);
  cJSON_free(quoted);
  return rv;
}
