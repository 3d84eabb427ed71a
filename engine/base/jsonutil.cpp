// Small helpers around cJSON, and the typed extraction of reply fields.
#include "base/jsonutil.h"

#include <apr_strings.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/log.h"

// Reads cJSON nodes into typed C values, and prints, escapes, copies and walks cJSON trees. A
// numeric read passes three stages: verify settles presence and node type, extract_double brings a
// number or a digit text to a double, and json_store_int checks the range and writes the target. A
// failure at any stage returns 1 with the target unwritten. util_json_str and
// util_json_escaped_str copy cJSON's heap print into the caller's pool and free the print on
// success and failure alike.
const char *util_json_type_name(int type) {
  switch (type & 0xff) {
    case cJSON_False: return "cJSON_False";
    case cJSON_True: return "cJSON_True";
    case cJSON_NULL: return "cJSON_NULL";
    case cJSON_Number: return "cJSON_Number";
    case cJSON_String: return "cJSON_String";
    case cJSON_Array: return "cJSON_Array";
    case cJSON_Object: return "cJSON_Object";
    default: return "UNKNOWN";
  }
}

int util_json_str(const char **str, const cJSON *js, apr_pool_t *mp) {
  int rv = 1;
  char *p = nullptr;
  CHECK_PTR(p = cJSON_PrintUnformatted(js));
  CHECK_PTR(*str = apr_pstrdup(mp, p));
  rv = 0;
exit:
  if (p) cJSON_free(p);
  return rv;
}

// Leaves the escaping to cJSON: str is printed as a JSON string and the two quotes are then cut
// off the pool copy. The 3 bytes a"b print as the 6 bytes "a\"b" and come back as the 4 bytes
// a\"b.
int util_json_escaped_str(const char **escapedstr, const char *str, apr_pool_t *mp) {
  int rv = 1;
  cJSON *js = nullptr;
  char *tmp = nullptr;
  char *copy = nullptr;
  size_t len = 0;
  CHECK_PTR(str);
  CHECK_PTR(js = cJSON_CreateString(str));
  CHECK_PTR(tmp = cJSON_PrintUnformatted(js));
  CHECK_PTR(copy = apr_pstrdup(mp, tmp));
  len = strlen(copy);
  if (len < 2) {
    LOG("expected at least 2 bytes");
    goto exit;
  }
  copy[len - 1] = '\0';  // the closing quote
  *escapedstr = copy + 1;  // after the opening one
  rv = 0;
exit:
  if (tmp) cJSON_free(tmp);
  if (js) cJSON_Delete(js);
  return rv;
}

// Copies by printing and parsing again, so the new tree shares no memory with the old one.
int util_json_duplicate(cJSON **out, const cJSON *in) {
  int rv = 1;
  char *p = nullptr;
  CHECK_PTR(p = cJSON_Print(in));
  CHECK_PTR(*out = cJSON_Parse(p));
  rv = 0;
exit:
  if (p) cJSON_free(p);
  return rv;
}

int util_json_walk_dummy_cb(void *, const char *path, cJSON *, cJSON *node, void *) {
  char *p = cJSON_PrintUnformatted(node);
  LOG("in cb, prefix = '%s' cur='%s'", path, p ? p : "");
  if (p) cJSON_free(p);
  return 0;
}

// Recurses before calling cb, so {"a":[5,6]} without a prefix reports /a/0, /a/1, then /a; js
// itself is not reported. The loop reads child->next after cb has returned, so a callback must not
// delete or unlink the node it is given.
int util_json_walk(cJSON *js, const char *prefix, util_json_walk_cb_t cb, void *data1, void *data2) {
  if (!cb) cb = util_json_walk_dummy_cb;
  if (!js) return 0;
  int index = 0;
  for (cJSON *child = js->child; child; child = child->next, index++) {
    std::string key;
    if ((js->type & 0xff) == cJSON_Array) {
      key = std::to_string(index);
    } else if ((js->type & 0xff) == cJSON_Object) {
      key = child->string ? child->string : "";
    } else {
      LOG("unexpected js->type %d", js->type);
      key = "?";
    }
    // Paths are cut to 1023 bytes; the heap keeps deep trees off the stack.
    std::string path = std::string(prefix ? prefix : "") + "/" + key;
    if (path.size() > 1023) path.resize(1023);
    util_json_walk(child, path.c_str(), cb, data1, data2);
    cb(data1, path.c_str(), js, child, data2);
  }
  return 0;
}

// optional forgives only a missing node. A JSON null is a node of another type: it fails here
// without coerce, and with coerce it passes here but is refused by extract_double.
int verify(const cJSON *node, int type, int optional, int coerce) {
  if (!node) {
    if (optional) return 0;
    LOG("node is NULL and optional is false");
    return 1;
  }
  if ((node->type & 0xff) != type) {
    if (coerce) return 0;  // the number reading decides
    LOG("json type mismatch, want=%s got=%s", util_json_type_name(type), util_json_type_name(node->type));
    return 1;
  }
  return 0;
}

namespace {

void json_log_uncoercible(const cJSON *node) {
  char *p = cJSON_PrintUnformatted(node);
  LOG("cannot coerce node %s to number", p ? p : "?");
  if (p) cJSON_free(p);
}

// A text of the digits 0-9 only (the empty text reads as 0); no sign, blank
// or point. Values beyond 64 bits are refused rather than saturated.
bool json_digits_value(const char *s, double *val) {
  if (!s) return false;
  int64_t v = 0;
  for (const char *p = s; *p; p++) {
    if (*p < '0' || *p > '9') return false;
    int d = *p - '0';
    // Tests before multiplying, so v never overflows. With v at 922337203685477580 a final digit 7
    // is accepted (the limit is that same number), while 8 lowers the limit to 922337203685477579
    // and is refused.
    if (v > (INT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  *val = static_cast<double>(v);
  return true;
}

}  // namespace

int extract_double(double *val, const cJSON *node, int coerce) {
  if (node && (node->type & 0xff) == cJSON_Number) {
    *val = node->valuedouble;
    return 0;
  }
  if (coerce && node && (node->type & 0xff) == cJSON_String && json_digits_value(node->valuestring, val)) return 0;
  json_log_uncoercible(node);
  return 1;
}

namespace {

// Stores val cut toward zero into a signed integer of the given bits; a value
// that does not fit (or is not a number at all) is refused, never wrapped.
template <typename T>
int json_store_int(T *out, double val, int bits) {
  double lim = std::ldexp(1.0, bits - 1);
  double cut = std::trunc(val);
  // For 32 bits lim is 2147483648: 2147483647.9 is cut to 2147483647 and fits, 2147483648 does
  // not. The test is written as a negated "in range" because NaN fails both comparisons and is
  // thereby refused too.
  if (!(cut >= -lim && cut < lim)) {
    LOG("number %.17g does not fit in a %d-bit field", val, bits);
    return 1;
  }
  *out = static_cast<T>(cut);
  return 0;
}

template <typename T>
int json_init_number(T *out, const cJSON *node, int optional, int coerce, int bits) {
  int rv = 1;
  double val = 0;
  CHECK_RC(verify(node, cJSON_Number, optional, coerce));
  // Past verify, a null node can only be an optional one, so *out keeps the value the caller gave
  // it.
  if (!node) return 0;
  CHECK_RC(extract_double(&val, node, coerce));
  CHECK_RC(json_store_int(out, val, bits));
  rv = 0;
exit:
  return rv;
}

}  // namespace

int init_int(int *out, const cJSON *node, int optional, int coerce, apr_pool_t *) {
  return json_init_number(out, node, optional, coerce, 32);
}

int init_apr_int32_t(apr_int32_t *out, const cJSON *node, int optional, int coerce, apr_pool_t *) {
  return json_init_number(out, node, optional, coerce, 32);
}

int init_apr_int64_t(apr_int64_t *out, const cJSON *node, int optional, int coerce, apr_pool_t *) {
  return json_init_number(out, node, optional, coerce, 64);
}

// The number as it stands, without conversion of units.
int init_apr_time_t(apr_time_t *out, const cJSON *node, int optional, int coerce, apr_pool_t *) {
  return json_init_number(out, node, optional, coerce, 64);
}

// The coerce argument is ignored: a number sent for a text field is a type mismatch.
int init_string(const char **out, const cJSON *node, int optional, int, apr_pool_t *) {
  int rv = 1;
  CHECK_RC(verify(node, cJSON_String, optional, 0));
  if (node) *out = node->valuestring;
  rv = 0;
exit:
  return rv;
}

int init_arraysize(int32_t *out, const cJSON *node, int optional) {
  int rv = 1;
  CHECK_RC(verify(node, cJSON_Array, optional, 0));
  if (node) *out = cJSON_GetArraySize(node);
  rv = 0;
exit:
  return rv;
}
