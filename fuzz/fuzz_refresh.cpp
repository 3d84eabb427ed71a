// The refresh helper's two readers of outside bytes: the Desktop version
// file (any user program can write it) and the path lists of the progress
// block that go into the refresh request. A version that passes is a
// version name; a list always becomes a JSON array of as many texts.
#include <cjson/cJSON.h>
#include <utf8proc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz.h"
#include "net/setup.h"
#include "zelvo_refresh.h"

void fuzz_seeds(fuzz_seeds_t *seeds, apr_pool_t *) {
  seeds->push_back(std::string("v  1.4.0 extra words\nsecond\n"));
  seeds->push_back(std::string("v../x\n"));
  seeds->push_back(std::string("v") + std::string(60, 'a'));
  seeds->push_back(std::string("l") + std::string("Docs/a.txt\0Private/\xff\xfe\0\0", 23));
  seeds->push_back(std::string("l"));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  apr_pool_t *mp = nullptr;
  apr_pool_create(&mp, FUZZ_POOL);
  const std::string body(reinterpret_cast<const char *>(data) + 1, size - 1);
  if (data[0] == 'v') {
    const std::string path = FUZZ_DIR + "/zelvoversion.txt";
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) abort();
    fwrite(body.data(), 1, body.size(), f);
    fclose(f);
    const char *v = refresh_read_version_file(path.c_str(), mp);
    if (v && (!setup_is_version_name(v) || strlen(v) > 49)) abort();
  } else {
    // The block's lists: a run of texts ended by an empty one.
    std::string list = body + std::string(2, '\0');
    int count = 0;
    for (const char *p = list.c_str(); *p; p += strlen(p) + 1) count++;
    const char *text = paths_to_json_arr(list.c_str(), mp);
    // Whole UTF-8 characters only: the service's parser is strict.
    size_t len = strlen(text);
    for (size_t i = 0; i < len;) {
      utf8proc_int32_t cp = 0;
      utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t *>(text + i),
                                            static_cast<utf8proc_ssize_t>(len - i), &cp);
      if (n < 1) abort();
      i += static_cast<size_t>(n);
    }
    cJSON *arr = cJSON_Parse(text);
    if (!cJSON_IsArray(arr) || cJSON_GetArraySize(arr) != count) abort();
    cJSON_Delete(arr);
  }
  apr_pool_destroy(mp);
  return 0;
}
