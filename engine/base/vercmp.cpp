// Version texts: the relation test and packed versions.
#include "base/vercmp.h"

#include <apr_strings.h>

#include <cstring>

#include "base/log.h"

// Character classes in the C locale, whatever the process locale is.
static bool vercmp_isdigit(unsigned char c) { return c >= '0' && c <= '9'; }
static bool vercmp_isalpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Weight of one character of a non-digit run: the end of the run sorts
// first, then letters, then everything else.
static int vercmp_order(unsigned char c) {
  if (c == '\0' || vercmp_isdigit(c)) return 0;
  return vercmp_isalpha(c) ? c : c + 256;
}

static bool vercmp_is_separator(char c) { return c == '.' || c == '-' || c == '\0'; }

// Compares the digit runs at *a and *b by value, whatever their length, and
// moves both past their runs. A missing run is 0.
static int vercmp_number_cmp(const char **a, const char **b) {
  const char *pa = *a, *pb = *b;
  while (*pa == '0') pa++;
  while (*pb == '0') pb++;
  size_t la = 0, lb = 0;
  while (vercmp_isdigit(pa[la])) la++;
  while (vercmp_isdigit(pb[lb])) lb++;
  *a = pa + la;
  *b = pb + lb;
  if (la != lb) return la < lb ? -1 : 1;
  int c = memcmp(pa, pb, la);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

int verrevcmp(const char *a, const char *b) {
  if (!a) a = "";
  if (!b) b = "";
  for (;;) {
    // Non-digit runs, position by position.
    while ((*a && !vercmp_isdigit(*a)) || (*b && !vercmp_isdigit(*b))) {
      int ac = vercmp_order(*a), bc = vercmp_order(*b);
      if (ac != bc) return ac - bc;
      a++;
      b++;
    }
    // Numbers.
    int c = vercmp_number_cmp(&a, &b);
    if (c != 0) return c;
    // A text at a separator sorts before one that goes on with a letter
    // or another character ("1.0" < "1.0a", "1.0.1" < "1.0a").
    bool asep = vercmp_is_separator(*a), bsep = vercmp_is_separator(*b);
    if (asep && !bsep) return -1;
    if (!asep && bsep) return 1;
    if (!*a && !*b) return 0;
    if (!*a) return -1;
    if (!*b) return 1;
  }
}

const char *parseversion(vercmp_version_t *rversion, const char *text) {
  if (!text || !*text) return "version string is empty";
  rversion->epoch = 0;
  rversion->version = text;
  rversion->revision = "";
  const char *colon = strchr(text, ':');
  if (!colon) return nullptr;
  uint64_t epoch = 0;
  bool toobig = false;
  for (const char *p = text; p < colon; p++) {
    if (!vercmp_isdigit(*p)) return "epoch in version is not number";
    if (toobig) continue;
    epoch = epoch * 10 + static_cast<uint64_t>(*p - '0');
    toobig = epoch > UINT32_MAX;
  }
  if (toobig) return "epoch in version is too big";
  if (!colon[1]) return "nothing after colon in version number";
  rversion->epoch = static_cast<uint32_t>(epoch);
  rversion->version = colon + 1;
  return nullptr;
}

int versioncompare(const vercmp_version_t *a, const vercmp_version_t *b) {
  if (a->epoch != b->epoch) return a->epoch < b->epoch ? -1 : 1;
  int r = verrevcmp(a->version, b->version);
  if (r != 0) return r;
  return verrevcmp(a->revision, b->revision);
}

int versionsatisfied3(const vercmp_version_t *a, const vercmp_version_t *b, const char *relation) {
  if (!relation) return 0;
  int r = versioncompare(a, b);
  if (strcmp(relation, "<=") == 0 || strcmp(relation, "<") == 0) return r <= 0;
  if (strcmp(relation, ">=") == 0 || strcmp(relation, ">") == 0) return r >= 0;
  if (strcmp(relation, "<<") == 0) return r < 0;
  if (strcmp(relation, ">>") == 0) return r > 0;
  if (strcmp(relation, "=") == 0) return r == 0;
  return 0;
}

int vercmp_test(const char *first, const char *relation, const char *second) {
  vercmp_version_t a, b;
  const char *err = parseversion(&a, first);
  if (err) {
    LOG("Invalid version `%s': %s", first ? first : "", err);
    return -1;
  }
  err = parseversion(&b, second);
  if (err) {
    LOG("Invalid version `%s': %s", second ? second : "", err);
    return -1;
  }
  return versionsatisfied3(&a, &b, relation) ? 0 : 1;
}

int vercmp_split(const char *versionstr, uint64_t *v, apr_pool_t *mp) {
  int rv = 1, n = 0;
  char *tmp = nullptr, *last = nullptr;
  uint64_t packed = 0;
  *v = 0;
  if (!versionstr) {
    LOG("bad string '%s'", "(none)");
    return 1;
  }
  CHECK_PTR(tmp = apr_pstrdup(mp, versionstr));
  for (char *part = apr_strtok(tmp, ".-f", &last); part; part = apr_strtok(nullptr, ".-f", &last), n++) {
    if (n >= 4) {
      LOG("bad string '%s'", versionstr);
      goto exit;
    }
    // At most 5 digits: the value is read without any chance of overflow.
    size_t len = strlen(part);
    uint64_t num = 0;
    bool ok = len <= 5 && strspn(part, "0123456789") == len;
    for (size_t i = 0; ok && i < len; i++) num = num * 10 + static_cast<uint64_t>(part[i] - '0');
    if (!ok || num >= VERCMP_PART_LIMIT) {
      LOG("bad version '%s' (section '%s')", versionstr, part);
      goto exit;
    }
    packed |= num << (48 - 16 * n);
  }
  if (n < 3) {
    LOG("not enough parts in version '%s'", versionstr);
    goto exit;
  }
  *v = packed;
  rv = 0;
exit:
  return rv;
}

int vercmp_cmp(const char *v1str, const char *v2str, apr_pool_t *mp) {
  int rv = 0;  // the failure answer of this comparison
  uint64_t v1 = 0, v2 = 0;
  CHECK_RC(vercmp_split(v1str, &v1, mp));
  CHECK_RC(vercmp_split(v2str, &v2, mp));
  rv = v1 < v2 ? 2 : v1 > v2 ? 1 : 3;
exit:
  return rv;
}

int vercmp_gt(const char *v1str, const char *v2str, apr_pool_t *mp) { return vercmp_cmp(v1str, v2str, mp) == 1; }
