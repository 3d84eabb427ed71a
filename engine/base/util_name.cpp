// Names and path strings, file-name rules and conflict names.
#include "base/util_name.h"

#include <apr_file_io.h>
#include <apr_fnmatch.h>
#include <apr_getopt.h>
#include <apr_strings.h>
#include <apr_time.h>
#include <utf8proc.h>

#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "base/log.h"
#include "base/util.h"

// Case folding without any composition or decomposition: a precomposed
// character and its decomposed form stay different.
static const int UTIL_FOLD_OPTIONS = UTF8PROC_NULLTERM | UTF8PROC_CASEFOLD;

// utf8proc speaks in unsigned bytes; the engine's names are char.
static inline char *utf8proc_NFC(const char *s) {
  // The cast selects utf8proc's own function of this name, which takes unsigned bytes, so this is
  // no recursion. The result is heap memory the caller frees; it is NULL when s is not valid
  // UTF-8.
  return reinterpret_cast<char *>(utf8proc_NFC(reinterpret_cast<const utf8proc_uint8_t *>(s)));
}

// Gives the length of the folded text, or a negative utf8proc error with *folded NULL. On success
// *folded is heap memory, and the caller must release it with free.
static ssize_t util_utf8_fold(const char *s, char **folded) {
  utf8proc_uint8_t *out = nullptr;
  // The length 0 is ignored: UTF8PROC_NULLTERM makes utf8proc read up to the terminating NUL.
  ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t *>(s), 0, &out,
                           static_cast<utf8proc_option_t>(UTIL_FOLD_OPTIONS));
  *folded = reinterpret_cast<char *>(out);
  if (n < 0 && out) {
    free(out);
    *folded = nullptr;
  }
  return n;
}

// The folded text is copied into mp and the heap buffer freed at once, so the key lives as long as
// the pool and the caller has nothing to free.
int util_utf8_casefold(const char **folded, const char *name, apr_pool_t *mp) {
  char *f = nullptr;
  *folded = nullptr;
  if (util_utf8_fold(name, &f) < 0) return 1;
  *folded = apr_pstrdup(mp, f);
  free(f);
  return *folded ? 0 : 1;
}

// Compares the folded forms byte by byte, so the sign also gives an order. "Straße" and "STRASSE"
// both fold to "strasse" and compare equal.
int util_utf8_strcasecmp(const char *a, const char *b) {
  char *fa = nullptr, *fb = nullptr;
  ssize_t ra = util_utf8_fold(a, &fa);
  ssize_t rb = util_utf8_fold(b, &fb);
  int cmp;
  if (ra >= 0 && rb >= 0) {
    cmp = strcmp(fa, fb);
  } else {
    LOG("falling back to strcasecmp for `%s` (%d) `%s` (%d)", a, static_cast<int>(ra), b, static_cast<int>(rb));
    // Both raw names are compared even when just one failed to fold; a folded text against a raw
    // one would mix two forms.
    cmp = strcasecmp(a, b);
  }
  // Folding leaves NULL behind on failure, and free accepts NULL, so both branches can share this
  // cleanup.
  free(fa);
  free(fb);
  return cmp;
}

int util_utf8_strncasecmp(const char *a, const char *b, size_t n) {
  char *fa = nullptr, *fb = nullptr;
  ssize_t ra = util_utf8_fold(a, &fa);
  ssize_t rb = util_utf8_fold(b, &fb);
  int cmp;
  if (ra >= 0 && rb >= 0) {
    // Here n counts bytes of the folded forms, whose length can differ from the raw text; in the
    // fallback below it counts raw bytes.
    cmp = strncmp(fa, fb, n);
  } else {
    LOG("falling back to strncasecmp for `%s` (%d) `%s` (%d)", a, static_cast<int>(ra), b, static_cast<int>(rb));
    cmp = strncasecmp(a, b, n);
  }
  free(fa);
  free(fb);
  return cmp;
}

// The NFC form is built on the heap, then copied into mp. Text that is not UTF-8 gives 1 and
// leaves *norm untouched.
int util_utf8_normalize(const char **norm, const char *name, apr_pool_t *mp) {
  int rv = 1;
  char *tmp = nullptr;
  CHECK_PTR(tmp = utf8proc_NFC(name));
  CHECK_PTR(*norm = apr_pstrdup(mp, tmp));
  rv = 0;
exit:
  free(tmp);
  return rv;
}

// Replaces the elements in place with copies from mp. A NULL or invalid name stops the loop with
// 1, and the elements before it are then already replaced.
int util_utf8_normalize_array(apr_array_header_t *arr, apr_pool_t *mp) {
  int rv = 1;
  for (int i = 0; i < arr->nelts; i++) {
    const char *name = nullptr, *norm = nullptr;
    CHECK_PTR(name = APR_ARRAY_IDX(arr, i, char*));
    CHECK_RC(util_utf8_normalize(&norm, name, mp));
    APR_ARRAY_IDX(arr, i, const char *) = norm;
  }
  rv = 0;
exit:
  return rv;
}

// Normalises a copy and compares it with the input. Invalid UTF-8 also answers 0, so 0 does not
// prove that util_utf8_normalize would succeed.
int util_is_utf8_normalized(const char *name) {
  int rv = 0;
  char *tmp = nullptr;
  CHECK_PTR(tmp = utf8proc_NFC(name));
  rv = strcmp(tmp, name) == 0;
exit:
  free(tmp);
  return rv;
}

// Steps through the text one code point at a time; n is the byte length of the current one. The
// empty text counts as valid.
int util_is_utf8(const char *name) {
  const utf8proc_uint8_t *p = reinterpret_cast<const utf8proc_uint8_t *>(name);
  utf8proc_int32_t cp = 0;
  while (*p) {
    const utf8proc_ssize_t n = utf8proc_iterate(p, -1, &cp);
    if (n <= 0) return 0;
    p += n;
  }
  return 1;
}

// qsort passes pointers to the elements, which are themselves char*, hence the double indirection.
int util_cmpstringp(const void *a, const void *b) {
  return strcmp(*static_cast<char *const *>(a), *static_cast<char *const *>(b));
}

// Goes through strcasecmp, not the Unicode folding of util_utf8_strcasecmp, so the two can
// disagree on non-ASCII letters.
int util_casecmpstringp(const void *a, const void *b) {
  return strcasecmp(*static_cast<char *const *>(a), *static_cast<char *const *>(b));
}

// Guards the casts and the element size handed to qsort. It can compare just the size, so another
// pointer-sized element type would pass.
static int util_check_ptr_array(const apr_array_header_t *arr) {
  if (arr->elt_size == static_cast<int>(sizeof(char *))) return 0;
  LOG("elt_size(%d)!=sizeof(char*)(%d) is this a char* array?", arr->elt_size, static_cast<int>(sizeof(char *)));
  return 1;
}

// Sorts ascending first, then turns the array round for UTIL_SORT_REVERSE; the flags can be
// combined. qsort is not stable, so names equal under UTIL_SORT_NOCASE end up in no defined order.
int util_qsort_str_array(apr_array_header_t *arr, int flags) {
  if (util_check_ptr_array(arr)) return 1;
  char **elts = reinterpret_cast<char **>(arr->elts);
  qsort(elts, static_cast<size_t>(arr->nelts), sizeof(char *),
        (flags & UTIL_SORT_NOCASE) ? util_casecmpstringp : util_cmpstringp);
  if (flags & UTIL_SORT_REVERSE) {
    // Swaps from both ends inwards: with 5 elements 0-4 and 1-3, while 2 stays. An empty array
    // starts with j at -1 and swaps nothing.
    for (int i = 0, j = arr->nelts - 1; i < j; i++, j--) {
      char *t = elts[i];
      elts[i] = elts[j];
      elts[j] = t;
    }
  }
  return 0;
}

// A file that cannot be examined counts as the oldest one, so one missing file does not fail the
// whole sort.
static apr_time_t util_mtime_or_zero(const char *path, apr_pool_t *mp) {
  apr_finfo_t finfo;
  if (util_stat(&finfo, path, 0, mp) != 0) {
    LOG("assuming mtime of 0 for `%s`", path);
    return 0;
  }
  return finfo.mtime;
}

// qsort offers no way to hand in a pool, so each comparison creates and destroys its own. Both
// files are examined anew on every call; if the pool cannot be created, they count as equal.
int util_cmp_mtime_asc(const void *a, const void *b) {
  int rv = 0;
  apr_pool_t *mp = nullptr;
  apr_time_t ta, tb;
  CHECK_APR(apr_pool_create(&mp, NULL));
  ta = util_mtime_or_zero(*static_cast<char *const *>(a), mp);
  tb = util_mtime_or_zero(*static_cast<char *const *>(b), mp);
  // Compared rather than subtracted, because a difference of 64-bit times may not fit the int
  // result.
  rv = ta < tb ? -1 : ta > tb ? 1 : 0;
exit:
  if (mp) apr_pool_destroy(mp);
  return rv;
}

int util_cmp_mtime_desc(const void *a, const void *b) { return -util_cmp_mtime_asc(a, b); }

int util_qsort_path_array(apr_array_header_t *arr, int order) {
  if (util_check_ptr_array(arr)) return 1;
  // The orders are values, not flags to combine. UTIL_MTIME_ASC has the same value as
  // UTIL_SORT_REVERSE, so this check cannot catch a mix-up of those two.
  if (order != UTIL_MTIME_ASC && order != UTIL_MTIME_DESC) {
    LOG("only UTIL_MTIME_ASC or UTIL_MTIME_DESC allowed, got %d", order);
    return 1;
  }
  qsort(arr->elts, static_cast<size_t>(arr->nelts), sizeof(char *),
        order == UTIL_MTIME_ASC ? util_cmp_mtime_asc : util_cmp_mtime_desc);
  return 0;
}

// Returns a pointer into patterns, not a copy. With "*.tmp", "*.bak" and the name "a.BAK", the
// first fails, p moves on 6 bytes, and the second matches. Without APR_FNM_PATHNAME a "*" also
// matches "/".
const char *util_search_patterns(const char *patterns, const char *name) {
  for (const char *p = patterns; p && *p; p += strlen(p) + 1)
    if (apr_fnmatch(p, name, APR_FNM_CASE_BLIND) == APR_SUCCESS) return p;
  return nullptr;
}

// The folder itself counts as below. For the entry "Docs/" l becomes 4: "docs/a" matches because
// byte 4 is "/", while "Docs2" fails on its "2".
int util_path_is_below(const char *path, const char *dirs) {
  size_t pathlen = strlen(path);
  for (const char *d = dirs; d && *d; d += strlen(d) + 1) {
    // The entry without its trailing "/"; an entry stored without one
    // ("Docs") names the same folder as "Docs/".
    size_t l = strlen(d);
    if (d[l - 1] == '/') l--;
    // Keeps the read of path[l] inside the text; at the shortest allowed length it is the
    // terminating NUL.
    if (pathlen < l) continue;
    if (util_utf8_strncasecmp(path, d, l) == 0 && (path[l] == '/' || path[l] == '\0')) return 1;
  }
  return 0;
}

// The mirror of util_path_is_below: here path is the prefix and the list entry the longer text.
// Pass path without a trailing "/", since the byte after the prefix must be the separator; an
// equal entry counts too.
int util_path_is_above(const char *path, const char *paths) {
  size_t l = strlen(path);
  for (const char *p = paths; p && *p; p += strlen(p) + 1) {
    if (strlen(p) < l) continue;
    if (util_utf8_strncasecmp(p, path, l) == 0 && (p[l] == '/' || p[l] == '\0')) return 1;
  }
  return 0;
}

static void util_getopt_silent(void *, const char *, ...) {}

// Finds one long option and ignores the others. A missing option is no failure: the answer is 0
// with *value NULL. APR stops at the first plain argument, so an option after it is not seen.
int util_search_cmdline(const char **value, const char *const *argv, int argc, const char *name, apr_pool_t *mp) {
  int rv = 1;
  apr_getopt_t *os = nullptr;
  // '~' is just the code by which the loop recognises the option; the 1 says that it takes an
  // argument.
  apr_getopt_option_t opts[] = {{name, '~', 1, ""}, {nullptr, 0, 0, nullptr}};
  *value = nullptr;
  CHECK_APR(apr_getopt_init(&os, mp, argc, argv));
  os->errfn = util_getopt_silent;
  for (;;) {
    int optch = 0;
    const char *optarg = nullptr;
    apr_status_t st = apr_getopt_long(os, opts, &optch, &optarg);
    if (APR_STATUS_IS_EOF(st)) break;
    if (st == APR_SUCCESS && optch == '~') {
      CHECK_PTR(*value = apr_pstrdup(mp, optarg));
      break;
    }
  }
  rv = 0;
exit:
  return rv;
}

// Splits at "/" and "\" and drops empty parts: "/a//b/c/" gives "/a/b" and "c". The parent is
// rebuilt with a leading "/", also for relative input. With a single part the parent is NULL, with
// none both are.
int util_split_path(const char **parent, const char **base, const char *path, apr_pool_t *mp) {
  int rv = 1;
  char *tmp = nullptr, *state = nullptr;
  apr_array_header_t *parts = nullptr;
  const char *p = nullptr, *b = nullptr;
  CHECK_RC(!(tmp = apr_pstrdup(mp, path)));
  CHECK_RC(!(parts = apr_array_make(mp, 10, sizeof(char *))));
  for (char *tok = apr_strtok(tmp, "/\\", &state); tok; tok = apr_strtok(nullptr, "/\\", &state))
    APR_ARRAY_PUSH(parts, char *) = tok;
  if (parts->nelts >= 1) {
    b = APR_ARRAY_IDX(parts, parts->nelts - 1, char *);
    if (base) *base = b;
  }
  if (parts->nelts >= 2) {
    // Lowering the count leaves the last part out of the join; b still points to its text.
    parts->nelts--;
    CHECK_RC(!(p = apr_array_pstrcat(mp, parts, '/')));
    CHECK_RC(!(p = apr_pstrcat(mp, "/", p, NULL)));
  }
  if (base) *base = b;
  if (parent) *parent = p;
  rv = 0;
exit:
  return rv;
}

// Turns the NULL parent of a path with fewer than two parts into a failure, so dir must not be
// NULL here.
int util_dirname(const char **dir, const char *path, apr_pool_t *mp) {
  int rv = 1;
  const char *base = nullptr;
  CHECK_RC(util_split_path(dir, &base, path, mp));
  if (!*dir) {
    LOG("path `%s` does not have a dir part", path);
    goto exit;
  }
  rv = 0;
exit:
  return rv;
}

// Joins with exactly one "/" between the parts: "a//" and "/b" give "a/b". An empty dir adds no
// separator. Neither dir nor name may overlap buf.
int util_path_concat(char *buf, size_t bufsize, const char *dir, const char *name) {
  // An upper bound: both texts, one separator and the NUL need 2 bytes beyond the lengths, so 3
  // are spare.
  size_t want = strlen(dir) + strlen(name) + 5;
  if (bufsize < want) {
    LOG("buf too small, want=%d got=%d", static_cast<int>(want), static_cast<int>(bufsize));
    return 1;
  }
  size_t len = strlen(dir);
  memcpy(buf, dir, len + 1);
  while (len > 0 && buf[len - 1] == '/') buf[--len] = '\0';
  // The root stays the root: "/" and "y" give "/y", not "y".
  if (len == 0 && dir[0] == '/') {
    buf[len++] = '/';
    buf[len] = '\0';
  } else if (len > 0) {
    buf[len++] = '/';
    buf[len] = '\0';
  }
  // A dir of "." disappears, so "." and "x" give "x".
  if (strcmp(buf, "./") == 0) buf[len = 0] = '\0';
  while (*name == '/') name++;
  memcpy(buf + len, name, strlen(name) + 1);
  return 0;
}

// A plain cut at the last "/", unlike util_split_path: "a/b/" gives "a/b", and both "/a" and "a"
// give the empty text.
int util_parent_path(const char **parent, const char *path, apr_pool_t *mp) {
  int rv = 1;
  char *copy = nullptr, *slash = nullptr;
  CHECK_RC(!(copy = apr_pstrdup(mp, path)));
  slash = strrchr(copy, '/');
  if (slash)
    *slash = '\0';
  else
    copy[0] = '\0';
  *parent = copy;
  rv = 0;
exit:
  return rv;
}

// Case-sensitive, and dir itself counts. For "/a", "/a/b" passes and "/ab" fails at byte 2. dir
// must not be empty, because its last byte is read.
int util_issubdir(const char *path, const char *dir) {
  size_t l = strlen(dir);
  while (l > 1 && dir[l - 1] == '/') l--;
  if (strlen(path) < l || strncmp(path, dir, l) != 0) return 0;
  // The root directory holds every absolute path.
  if (dir[l - 1] == '/') return 1;
  return path[l] == '\0' || path[l] == '/';
}

int util_issamepath(const char *a, const char *b) { return strcmp(a, b) == 0; }

int util_mountpoint(const char **mountpoint, const char *, apr_pool_t *mp) {
  int rv = 1;
  CHECK_PTR(*mountpoint = apr_pstrdup(mp, "/"));
  rv = 0;
exit:
  return rv;
}

int util_path_winpath(const char **, const char *, apr_pool_t *) {
  LOG("function not defined for this platform");
  return 1;
}

int util_path_8dot3(const char **, const char *, apr_pool_t *) {
  LOG("8dot3 paths only available on Windows");
  return 1;
}

// With conflictext "conflict", i 2 and extra "pc", "a-conflict-1.txt" is cut to "a" and becomes
// "a-conflict-2-(pc).txt".
int util_suggest_altname(const char **altname, const char *filename, int i, const char *conflictext,
                         const char *extra, apr_pool_t *mp) {
  int rv = 1;
  const char *ext = nullptr, *conflictsuffix = nullptr, *cut = nullptr;
  char *base = nullptr, num[20];
  if (!extra) extra = "";
  if (i <= 0) {
    CHECK_PTR(*altname = apr_pstrdup(mp, filename));
    rv = 0;
    goto exit;
  }
  // The last dot starts the extension: "a.tar.gz" keeps "a.tar" as its base, and ".profile" has an
  // empty base.
  ext = strrchr(filename, '.');
  if (!ext) ext = "";
  CHECK_PTR(base = apr_pstrndup(mp, filename, static_cast<apr_size_t>(strlen(filename) - strlen(ext))));
  CHECK_PTR(conflictsuffix = apr_pstrcat(mp, "-", conflictext, "-", NULL));
  // An earlier conflict suffix falls away, so names do not grow with repeated conflicts.
  if ((cut = strstr(base, conflictsuffix))) base[cut - base] = '\0';
  if (i <= 99) {
    apr_snprintf(num, sizeof num, "%d", i);
  } else {
    apr_time_exp_t t;
    CHECK_APR(apr_time_exp_lt(&t, apr_time_now()));
    apr_snprintf(num, sizeof num, "%02d%02d%02d", t.tm_hour, t.tm_min, t.tm_sec);
  }
  CHECK_PTR(*altname = apr_pstrcat(mp, base, conflictsuffix, num, *extra ? "-(" : "", extra, *extra ? ")" : "",
                                   ext, NULL));
  rv = 0;
exit:
  return rv;
}

void (*UTIL_RENAME_CONFLICT_TEST_HOOK)(const char *altpath) = nullptr;

int util_rename_conflict_to(const char *dirname, const char *filename, const char *newfilename,
                            const char *conflictext, const char *extra, const char **newpath, apr_pool_t *mp) {
  int rv = 1;
  char path[4000], altpath[4100];
  // With the file's own name, try 0 finds the file itself and is skipped, so the first name really
  // tried carries the number 1.
  if (!newfilename) newfilename = filename;
  CHECK_RC(util_path_concat(path, sizeof(path), dirname, filename));
  // At most 101 tries: the plain name, the numbers 1 to 99, and one with the time of day.
  for (int i = 0; i <= 100; i++) {
    const char *suggest = nullptr;
    int exists = 0, r = 0;
    CHECK_RC(util_suggest_altname(&suggest, newfilename, i, conflictext, extra, mp));
    CHECK_RC(util_path_concat(altpath, sizeof(altpath), dirname, suggest));
    CHECK_RC(util_path_exists(&exists, altpath, NULL, mp));
    if (exists) continue;
    if (UTIL_RENAME_CONFLICT_TEST_HOOK) UTIL_RENAME_CONFLICT_TEST_HOOK(altpath);
    // A name taken since the check is never replaced: the next one is tried.
    r = util_rename_noreplace(path, altpath, mp);
    // Must come before CHECK_RC, which would treat this answer as a failure.
    if (r == 2) continue;
    CHECK_RC(r);
    apr_file_mtime_set(altpath, apr_time_now(), mp);  // best effort: the rename is what counts
    if (newpath) CHECK_PTR(*newpath = apr_pstrdup(mp, altpath));
    rv = 0;
    goto exit;
  }
  LOG("could not rename `%s/%s` to a conflict (`%s`,%d)", dirname, filename, newfilename, 101);
exit:
  return rv;
}

int util_rename_conflict(const char *dirname, const char *filename, const char *newfilename,
                         const char *conflictext, const char *extra, apr_pool_t *mp) {
  return util_rename_conflict_to(dirname, filename, newfilename, conflictext, extra, nullptr, mp);
}

static bool util_is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// An unchanged label gives *ok 1 and no proposal. Otherwise *ok is 0 and *newpath holds the
// proposal, or NULL when that name is taken. The label " a:b. " loses its blanks, then the dot,
// and becomes "a_b".
int util_filename_acceptable(const char *label, const char *path, int *ok, const char **newpath, apr_pool_t *mp) {
  int rv = 1;
  char *newlabel = nullptr, *joined = nullptr, *slash = nullptr;
  size_t len;
  int exists = 0;
  CHECK_RC(!(newlabel = apr_pstrdup(mp, label)));
  while (util_is_blank(*newlabel)) newlabel++;
  len = strlen(newlabel);
  while (len > 0 && util_is_blank(newlabel[len - 1])) newlabel[--len] = '\0';
  while (len > 0 && newlabel[len - 1] == '.') newlabel[--len] = '\0';
  // A label of nothing but blanks and dots would leave an empty name.
  if (len == 0) CHECK_RC(!(newlabel = apr_pstrdup(mp, "(blank)")));
  // One byte replaces one byte, so the length stays; bytes of multi-byte UTF-8 characters are
  // never in this set.
  for (char *c = newlabel; *c; c++)
    if (strchr("<:/|?*>\\\n\r\"", *c)) *c = '_';
  if (strcmp(newlabel, label) == 0) {
    *ok = 1;
    *newpath = nullptr;
    rv = 0;
    goto exit;
  }
  // The cleaned name replaces everything after the last "/", so path may be
  // the directory (with its "/") or the entry's own path.
  CHECK_RC(!(joined = apr_pstrcat(mp, path, newlabel, NULL)));
  // The cleaned label holds no "/", so the last one comes from path. For "/d/a:b" the joined text
  // "/d/a:ba_b" is cut to "/d/" and becomes "/d/a_b".
  slash = strrchr(joined, '/');
  if (slash) {
    slash[1] = '\0';
    CHECK_RC(!(joined = apr_pstrcat(mp, joined, newlabel, NULL)));
  } else {
    joined = newlabel;
  }
  CHECK_RC(util_path_exists(&exists, joined, NULL, mp));
  *ok = 0;
  *newpath = exists ? nullptr : joined;
  rv = 0;
exit:
  return rv;
}
