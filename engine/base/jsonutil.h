// Small helpers around cJSON, and the typed extraction of reply fields that
// the generated reply parsers call once per field.
#pragma once

#include <apr_pools.h>
#include <apr_time.h>
#include <cjson/cJSON.h>
#include <cstdint>

// The name of a node type for messages ("cJSON_Number", ... or "UNKNOWN").
const char *util_json_type_name(int type);

int util_json_str(const char **str, const cJSON *js, apr_pool_t *mp);
// The JSON-escaped form of str without its surrounding quotes.
int util_json_escaped_str(const char **escapedstr, const char *str, apr_pool_t *mp);
// An independent copy of a tree; the caller deletes it with cJSON_Delete.
int util_json_duplicate(cJSON **out, const cJSON *in);

// Called for every node below the start node, deepest first, with the node's
// path ("/items/0/name") and its parent; the result is ignored.
typedef int (*util_json_walk_cb_t)(void *data1, const char *path, cJSON *parent, cJSON *node, void *data2);
int util_json_walk_dummy_cb(void *data1, const char *path, cJSON *parent, cJSON *node, void *data2);
int util_json_walk(cJSON *js, const char *prefix, util_json_walk_cb_t cb, void *data1, void *data2);

// Typed extraction. optional: a missing member (no node) is no error and
// leaves the target as it was. coerce: a text of the digits 0-9 only is read
// as that unsigned decimal number. Numbers pass through a double (exact up
// to 2^53); fractions are cut toward zero; a value outside the target's range
// is refused. A member sent as null is present, not missing.
int verify(const cJSON *node, int type, int optional, int coerce);
int extract_double(double *val, const cJSON *node, int coerce);
int init_int(int *out, const cJSON *node, int optional, int coerce, apr_pool_t *mp);
int init_apr_int32_t(apr_int32_t *out, const cJSON *node, int optional, int coerce, apr_pool_t *mp);
int init_apr_int64_t(apr_int64_t *out, const cJSON *node, int optional, int coerce, apr_pool_t *mp);
int init_apr_time_t(apr_time_t *out, const cJSON *node, int optional, int coerce, apr_pool_t *mp);
// The target refers to the text inside the tree, which must outlive it.
int init_string(const char **out, const cJSON *node, int optional, int coerce, apr_pool_t *mp);
int init_arraysize(int32_t *out, const cJSON *node, int optional);
