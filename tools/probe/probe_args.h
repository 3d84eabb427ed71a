// Arguments of zelvo-probe's sub-commands: every number on its command line
// and every JSON file it reads go through these, so one rule holds for all.
// Each returns 0 when the text is good, and 1 after a line on stderr that
// names the text; the sub-command then exits with 2, as for a usage error.
#pragma once

#include <apr_pools.h>
#include <cjson/cJSON.h>

#include <cstdint>

// A whole 64-bit number: an optional '-', then decimal digits or "0x" and
// hexadecimal ones; nothing before or after. A leading zero is still
// decimal ("010" is ten). Above INT64_MAX and up to 2^64-1 the value wraps
// to the negative number with the same 64 bits, as path CRCs are printed
// either way; a negative value must fit in 64 bits signed.
int probe_arg_int64(const char *text, int64_t *out);

// The same rule, for a value that must fit in an int.
int probe_arg_int(const char *text, int *out);

// A duration in seconds, whole or with a decimal fraction ("0.25"), as
// microseconds.
int probe_arg_seconds(const char *text, int64_t *usec);

// The JSON array in the file at path, every element an object. It lives as
// long as mp.
int probe_arg_json_array(const char *path, const cJSON **arr, apr_pool_t *mp);
