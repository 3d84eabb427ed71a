// Version comparison (module vercmp), two ways:
// - a relation between two version texts in the classic package-version
//   ordering: an optional numeric epoch and a colon, then alternating runs of
//   non-digits and numbers;
// - versions of three or four small numbers packed into one 64-bit integer.
//
// The texts come from outside (the service announces the latest version), so
// nothing here overflows: numbers of any length compare by value, an epoch
// that does not fit 32 bits is invalid, and a missing text is invalid. An
// invalid text is logged and never compared.
#pragma once

#include <apr_pools.h>

#include <cstdint>

// A parsed version of the relation test. The revision is always empty: a
// "-" is an ordinary character of the version.
struct vercmp_version_t {
  uint32_t epoch;       // 0 when the text has no colon
  const char *version;  // the text after the epoch's colon, or the whole text
  const char *revision;
};

// 0 when "first relation second" holds, 1 when it does not, -1 when either
// text is not a valid version (logged). Relations: "<<" and ">>" are strict;
// "<", "<=", ">" and ">=" include equality; "=" is equality; any other
// relation (or none) never holds.
int vercmp_test(const char *first, const char *relation, const char *second);

// NULL on success, otherwise the reason the text is invalid. The parsed
// version points into text.
const char *parseversion(vercmp_version_t *rversion, const char *text);
// 1 when the relation holds between a and b, else 0.
int versionsatisfied3(const vercmp_version_t *a, const vercmp_version_t *b, const char *relation);
// Negative, 0 or positive as a sorts before, equal to or after b.
int versioncompare(const vercmp_version_t *a, const vercmp_version_t *b);
// The same over two version texts without epochs (a missing text counts as
// empty).
int verrevcmp(const char *a, const char *b);

// Packs a version of three or four parts (separated by ".", "-" or "f"),
// each at most 5 digits and below VERCMP_PART_LIMIT, the first part in bits
// 48-63. 0, or 1 when the text is not such a version (logged; *v is 0).
#define VERCMP_PART_LIMIT 61167
int vercmp_split(const char *versionstr, uint64_t *v, apr_pool_t *mp);
// 1 when the first version is greater, 2 when it is smaller, 3 when they are
// equal, 0 when either cannot be packed.
int vercmp_cmp(const char *v1str, const char *v2str, apr_pool_t *mp);
// 1 when the first version is greater, else 0 (also when either is invalid).
int vercmp_gt(const char *v1str, const char *v2str, apr_pool_t *mp);
