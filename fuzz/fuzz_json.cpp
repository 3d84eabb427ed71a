// The JSON helpers over any parsed document: the walk, the text and escaped
// forms, the copy, and the typed readers on every node.
#include <apr_strings.h>

#include <string>

#include "base/jsonutil.h"
#include "fuzz.h"

// Parses the input as one JSON document and has util_json_walk hand its nodes to the function
// below, with the input's pool travelling as data1. Return codes and converted values are dropped,
// so a refused value passes and only a crash or a sanitizer report counts. The pool is destroyed
// at the end of the run, while the cJSON trees are deleted by hand.
static int fuzz_json_node(void *data1, const char *, cJSON *, cJSON *node, void *) {
  apr_pool_t *mp = static_cast<apr_pool_t *>(data1);
  const char *s = nullptr;
  int i = 0;
  apr_int32_t i32 = 0;
  apr_int64_t i64 = 0;
  apr_time_t t = 0;
  int32_t n = 0;
  double d = 0;
  for (int coerce = 0; coerce < 2; coerce++) {
    init_int(&i, node, 1, coerce, mp);
    init_apr_int32_t(&i32, node, 1, coerce, mp);
    init_apr_int64_t(&i64, node, 1, coerce, mp);
    init_apr_time_t(&t, node, 1, coerce, mp);
    init_string(&s, node, 1, coerce, mp);
    extract_double(&d, node, coerce);
  }
  init_arraysize(&n, node, 1);
  util_json_str(&s, node, mp);
  if (cJSON_IsString(node) && node->valuestring) util_json_escaped_str(&s, node->valuestring, mp);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  apr_pool_t *mp = nullptr;
  apr_pool_create(&mp, FUZZ_POOL);
  // cJSON_Parse needs a closing NUL, which the raw input need not have; the copy adds one.
  const char *text = apr_pstrmemdup(mp, reinterpret_cast<const char *>(data), size);
  cJSON *js = cJSON_Parse(text), *copy = nullptr;
  if (js) {
    util_json_walk(js, "", fuzz_json_node, mp, nullptr);
    // The copy is deleted first and js after it, so a node shared by both trees would be freed
    // twice and noticed.
    if (util_json_duplicate(&copy, js) == 0) cJSON_Delete(copy);
    cJSON_Delete(js);
  }
  apr_pool_destroy(mp);
  return 0;
}

void fuzz_seeds(fuzz_seeds_t *seeds, apr_pool_t *mp) {
  cJSON *obj = cJSON_CreateObject();
  // This is 2^53 + 1, which a double cannot hold: the literal becomes 9007199254740992.
  cJSON_AddNumberToObject(obj, "size", 9007199254740993.0);
  cJSON_AddStringToObject(obj, "name", "a \"quoted\"\n name");
  cJSON_AddNumberToObject(obj, "small", -3);
  cJSON *arr = cJSON_AddArrayToObject(obj, "items");
  cJSON_AddItemToArray(arr, cJSON_CreateString("12345"));
  cJSON_AddItemToArray(arr, cJSON_CreateNull());
  cJSON_AddItemToArray(arr, cJSON_CreateTrue());
  char *text = cJSON_PrintUnformatted(obj);
  if (text) seeds->push_back(text);
  cJSON_free(text);
  cJSON_Delete(obj);
  const char *esc = nullptr;
  if (util_json_escaped_str(&esc, "tab\there \x01 end", mp) == 0) seeds->push_back(std::string("[\"") + esc + "\"]");
}
