/*
 * Checks command-line numbers and durations and loads JSON record files for the sub-commands. The
 * number parsers work character by character and test each step for overflow before taking it. The
 * int parser narrows what the 64-bit parser returns, so both accept the same spellings. Results
 * are stored only after the last check, which leaves the caller's variable untouched on failure. A
 * parsed JSON tree belongs to the caller's pool.
 */
#include "probe_args.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

static int probe_arg_bad(const char *what, const char *text) {
  fprintf(stderr, "bad %s '%s'\n", what, text);
  return 1;
}

int probe_arg_int64(const char *text, int64_t *out) {
  const char *p = text;
  bool negative = *p == '-';
  if (negative) p++;
  bool hex = p[0] == '0' && (p[1] == 'x' || p[1] == 'X');
  if (hex) p += 2;
  uint64_t base = hex ? 16 : 10, v = 0;
  // Refuses text with no digits left after the sign and prefix: "", "-" and "0x".
  if (!*p) return probe_arg_bad("number", text);
  for (; *p; p++) {
    uint64_t d;
    if (*p >= '0' && *p <= '9')
      d = static_cast<uint64_t>(*p - '0');
    else if (hex && *p >= 'a' && *p <= 'f')
      d = static_cast<uint64_t>(*p - 'a' + 10);
    else if (hex && *p >= 'A' && *p <= 'F')
      d = static_cast<uint64_t>(*p - 'A' + 10);
    else
      return probe_arg_bad("number", text);
    // Tested before multiplying, since unsigned overflow would wrap unnoticed. At v =
    // 1844674407370955161 in decimal, a next digit 5 gives exactly 2^64-1 and passes, while 6 is
    // refused.
    if (v > (UINT64_MAX - d) / base) return probe_arg_bad("number", text);
    v = v * base + d;
  }
  // A magnitude of exactly 2^63 is allowed, as it is INT64_MIN.
  if (negative && v > UINT64_C(1) << 63) return probe_arg_bad("number", text);
  // Two's complement: the negation and the wrap of a large unsigned value
  // both keep the 64 bits.
  *out = static_cast<int64_t>(negative ? 0 - v : v);
  return 0;
}

int probe_arg_int(const char *text, int *out) {
  int64_t v = 0;
  if (probe_arg_int64(text, &v) != 0) return 1;
  // The range applies after the 64-bit wrap: 0xffffffffffffffff arrives as -1 and passes, while
  // 0xffffffff is 4294967295 and is refused.
  if (v < INT32_MIN || v > INT32_MAX) return probe_arg_bad("number", text);
  *out = static_cast<int>(v);
  return 0;
}

int probe_arg_seconds(const char *text, int64_t *usec) {
  int64_t whole = 0, frac = 0;
  int digits = 0, fdigits = -1;  // -1: no point yet
  for (const char *p = text; *p; p++) {
    if (*p == '.' && fdigits < 0) {
      fdigits = 0;
      continue;
    }
    if (*p < '0' || *p > '9') return probe_arg_bad("duration", text);
    int d = *p - '0';
    if (fdigits < 0) {
      // Leaves room for another digit, the scaling to microseconds and the fraction, so the final
      // sum cannot overflow.
      if (whole > (INT64_MAX / 1000000 - 9) / 10) return probe_arg_bad("duration", text);
      whole = whole * 10 + d;
      digits++;
    } else {
      // Digits after the sixth are checked but dropped, not rounded.
      if (fdigits < 6) frac = frac * 10 + d;
      fdigits++;
    }
  }
  // Both sides of a point need a digit, so ".5" and "5." are refused.
  if (!digits || fdigits == 0) return probe_arg_bad("duration", text);
  // Scales the fraction to six digits: "0.25" has frac 25 and two digits, so four rounds give
  // 250000.
  for (int n = fdigits < 0 ? 0 : fdigits; n < 6; n++) frac *= 10;
  *usec = whole * 1000000 + frac;
  return 0;
}

static apr_status_t probe_arg_json_free(void *js) {
  cJSON_Delete(static_cast<cJSON *>(js));
  return APR_SUCCESS;
}

int probe_arg_json_array(const char *path, const cJSON **arr, apr_pool_t *mp) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    fprintf(stderr, "cannot read %s\n", path);
    return 1;
  }
  std::stringstream text;
  text << in.rdbuf();
  cJSON *js = cJSON_Parse(text.str().c_str());
  if (!js) {
    fprintf(stderr, "%s is not a JSON array\n", path);
    return 1;
  }
  // Registered before the checks below, so a tree they refuse is freed with the pool too.
  apr_pool_cleanup_register(mp, js, probe_arg_json_free, apr_pool_cleanup_null);
  if (!cJSON_IsArray(js)) {
    fprintf(stderr, "%s is not a JSON array\n", path);
    return 1;
  }
  for (const cJSON *obj = js->child; obj; obj = obj->next) {
    if (!cJSON_IsObject(obj)) {
      fprintf(stderr, "%s: records must be JSON objects\n", path);
      return 1;
    }
  }
  *arr = js;
  return 0;
}
