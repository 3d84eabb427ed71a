// Small path, file and text helpers used by nearly every module.
#include "base/util.h"

#include <apr_file_io.h>
#include <apr_strings.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/log.h"

// Wraps APR for existence checks, stats, path building and directory creation, and adds a bounded
// text search and the masking of texts and paths. Status functions return 0 on success, and
// util_stat passes on the APR status of a failed call; util_cmp_valid_stat_info is the exception
// and answers 1 for a complete result. Masking works in layers: util_blur_path splits a path,
// util_blur_text picks the range to hide and util_blur_class maps one byte.
int32_t lesserof(int32_t a, int32_t b) { return a < b ? a : b; }
int64_t lesserof64(int64_t a, int64_t b) { return a < b ? a : b; }

// Paths need no rewriting on this platform.
int util_fix_path(const char **, apr_pool_t *) { return 0; }

static const apr_int32_t UTIL_STAT_MIN = APR_FINFO_TYPE | APR_FINFO_MTIME | APR_FINFO_CTIME | APR_FINFO_ATIME |
                                         APR_FINFO_SIZE | APR_FINFO_DEV | APR_FINFO_INODE;

// A failure other than a missing path leaves *exists at -1 and returns nonzero, so a caller can
// tell "absent" from "unknown". Symbolic links are followed, so a dangling one counts as absent.
// finfo may be null.
int util_path_exists(int *exists, const char *path, apr_finfo_t *finfo, apr_pool_t *mp) {
  apr_finfo_t local;
  int rv = 1;
  apr_status_t st;

  *exists = -1;
  CHECK_RC(util_fix_path(&path, mp));
  st = apr_stat(&local, path, UTIL_STAT_MIN, mp);
  if (st == APR_SUCCESS || st == APR_INCOMPLETE) {
    *exists = 1;
    if (finfo) *finfo = local;
  } else if (APR_STATUS_IS_ENOENT(st) || APR_STATUS_IS_ENOTDIR(st)) {
    *exists = 0;
  } else {
    log_write_w_aprerr(__FILE__, __LINE__, st, "stat of `%s` failed", path);
    goto exit;
  }
  rv = 0;
exit:
  return rv;
}

int util_stat(apr_finfo_t *finfo, const char *path, apr_int32_t wanted, apr_pool_t *mp) {
  int rv = 1;
  apr_status_t st;

  CHECK_RC(util_fix_path(&path, mp));
  wanted |= UTIL_STAT_MIN;
  st = apr_stat(finfo, path, wanted, mp);
  // APR_FINFO_LINK asks for the link itself and is not a returned field, so it is masked out. The
  // call only logs what is missing; APR_INCOMPLETE still goes back as a failure.
  if (st == APR_INCOMPLETE) util_cmp_valid_stat_info(wanted & ~APR_FINFO_LINK, finfo);
  if (st != APR_SUCCESS) {
    log_write_w_aprerr(__FILE__, __LINE__, st, "apr_stat for `%s` failed", path);
    return st;
  }
  rv = 0;
exit:
  return rv;
}

int util_cmp_valid_stat_info(apr_int32_t wanted, const apr_finfo_t *finfo) {
  if ((finfo->valid & wanted) == wanted) return 1;
  LOG("Wanted %x flags but got %x instead!", static_cast<unsigned>(wanted), static_cast<unsigned>(finfo->valid));
  if ((wanted & APR_FINFO_INODE) && !(finfo->valid & APR_FINFO_INODE))
    LOG("Wanted APR_FINFO_INODE flag but did not get it!");
  if ((wanted & APR_FINFO_DEV) && !(finfo->valid & APR_FINFO_DEV))
    LOG("Wanted APR_FINFO_DEV flag but did not get it!");
  return 0;
}

int util_concat_path(const char **newpath, const char *dir, const char *label, apr_pool_t *mp) {
  int rv = 1;
  if (!dir || !*dir || strcmp(dir, ".") == 0)
    CHECK_PTR(*newpath = apr_pstrdup(mp, label));
  else
    CHECK_PTR(*newpath = apr_pstrcat(mp, dir, "/", label, nullptr));
  rv = 0;
exit:
  return rv;
}

int util_normalize_path(const char **newpath, const char *oldpath, apr_pool_t *mp) {
  int rv = 1;
  char *copy = nullptr;
  size_t len;
  CHECK_RC(!(copy = apr_pstrdup(mp, oldpath)));
  len = strlen(copy);
  while (len > 0 && copy[len - 1] == '/') copy[--len] = '\0';
  *newpath = copy;
  rv = 0;
exit:
  return rv;
}

const char *util_strnstr(const char *s, const char *find, size_t n) {
  if (!*find) return s;
  size_t rest = strlen(find) - 1;
  for (size_t i = 0; i < n && s[i]; i++) {
    if (s[i] != find[0]) continue;
    // A match from here would run past the n bytes, and so would any later one. With find "abc"
    // and n = 4, rest is 2 and i = 2 leaves only 1 byte.
    if (n - i - 1 < rest) return nullptr;
    if (strncmp(s + i + 1, find + 1, rest) == 0) return s + i;
  }
  return nullptr;
}

static int util_mkdir_with(const char *dir, apr_fileperms_t perms, apr_pool_t *mp) {
  int rv = 1;
  apr_status_t st;
  CHECK_RC(util_fix_path(&dir, mp));
  st = apr_dir_make_recursive(dir, perms, mp);
  if (st != APR_SUCCESS && !APR_STATUS_IS_EEXIST(st)) {
    log_write_w_aprerr(__FILE__, __LINE__, st, "apr_dir_make_recursive `%s` failed", dir);
    goto exit;
  }
  rv = 0;
exit:
  return rv;
}

int util_simple_mkdir(const char *dir, apr_pool_t *mp) { return util_mkdir_with(dir, APR_FPROT_OS_DEFAULT, mp); }

int util_private_mkdir(const char *dir, apr_pool_t *mp) { return util_mkdir_with(dir, UTIL_PRIVATE_DIR_PERMS, mp); }

// Gives one character per byte, so the length never changes. A UTF-8 lead byte becomes its
// sequence length and a following byte 'u': the bytes C3 A9 turn into "2u".
static char util_blur_class(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return 'X';
  if (c >= 'a' && c <= 'z') return 'x';
  if (c >= '0' && c <= '9') return 'd';
  if (c < 0x80) return static_cast<char>(c);
  if (c <= 0xBF) return 'u';
  if (c <= 0xDF) return '2';
  if (c <= 0xEF) return '3';
  if (c <= 0xF7) return '4';
  if (c <= 0xFB) return '5';
  if (c <= 0xFD) return '6';
  return '?';
}

void util_blur_text(char *text, int len) {
  int from, to;  // blurred range [from, to)
  // Long texts keep three characters at both ends: "document1" becomes "docxxxnt1". With 6 to 8
  // characters only the last three stay, "abcdef" becoming "xxxdef"; shorter texts are left
  // unchanged.
  if (len >= 9) {
    from = 3;
    to = len - 3;
  } else if (len >= 6) {
    from = 0;
    to = len - 3;
  } else {
    return;
  }
  for (int i = from; i < to; i++) text[i] = util_blur_class(static_cast<unsigned char>(text[i]));
}

static bool util_is_sep(char c) { return c == '/' || c == '\\'; }

void util_blur_path(char *text, int len) {
  if (len >= 4 && strncasecmp(text, "http", 4) == 0) {
    const char *found = util_strnstr(text, "&proxy=", static_cast<size_t>(len));
    if (!found) return;
    // 7 is the length of "&proxy=". Only the run of hex digits right after it is masked.
    for (int i = static_cast<int>(found - text) + 7; i < len && isxdigit(static_cast<unsigned char>(text[i])); i++)
      text[i] = 'x';
    return;
  }
  int i = 0;
  while (i < len) {
    while (i < len && util_is_sep(text[i])) i++;
    int start = i;
    while (i < len && !util_is_sep(text[i])) i++;
    // Each component is masked on its own and the separators stay: "/home/report.txt" becomes
    // "/home/repxxx.txt".
    util_blur_text(text + start, i - start);
  }
}
