// Package download with its digest check, and the pack file unpacker.
#include "net/pkg.h"

#include <apr_lib.h>
#include <apr_strings.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/log.h"
#include "base/path.h"
#include "base/util.h"

#define PKG_SETOPT(curl, opt, val) CHECK_RC(curl_easy_setopt(curl, opt, val))

// The URL without its "&proxy=<hex>" parameter: the proxy is applied through
// the handle, and its credentials must not reach the package host.
static const char *pkg_without_proxy(const char *url, apr_pool_t *mp) {
  const char *p = strstr(url, "&proxy=");
  if (!p) return url;
  const char *end = p + 7;
  while (apr_isxdigit(*end)) end++;
  return apr_pstrcat(mp, apr_pstrndup(mp, url, static_cast<apr_size_t>(p - url)), end, nullptr);
}

// The caller's progress callback of the double form behind libcurl's
// transfer-info callback.
struct pkg_progress_t {
  net_progress_fn_t fn;
  void *data;
};

static int pkg_progress(void *p, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
  pkg_progress_t *pp = static_cast<pkg_progress_t *>(p);
  return pp->fn(pp->data, static_cast<double>(dltotal), static_cast<double>(dlnow), static_cast<double>(ultotal),
                static_cast<double>(ulnow));
}

// One verified HTTPS GET of url into a file (file) or into a bounded memory
// sink (sink). 0 when the reply was 2xx and arrived whole; 1 after a logged
// failure.
static int pkg_get(const char *url, FILE *file, net_writemem_t *sink, void *progdata, net_progress_fn_t progfunc,
                   apr_pool_t *mp) {
  int rv = 1;
  CURL *curl = nullptr;
  CURLcode res = CURLE_OK;
  long status = 0;
  char errtext[CURL_ERROR_SIZE] = "";
  const char *proxy = nullptr, *cainfo = nullptr, *requrl = nullptr, *logurl = nullptr;
  pkg_progress_t prog = {progfunc, progdata};

  CHECK_PTR(logurl = net_strip_proxy(url, mp));
  LOG_IF(VERBOSE_NET, "fetching url:%s", logurl);
  // Only the proxy is taken from the pattern; a brace list is not expanded.
  CHECK_RC(net_parse_url(nullptr, nullptr, nullptr, nullptr, &proxy, url, mp));
  LOG_IF(VERBOSE_NET, "using proxy: %s", net_redact_proxy(proxy, mp));
  CHECK_PTR(requrl = pkg_without_proxy(url, mp));
  if (strncasecmp(requrl, "https://", 8) != 0) {
    LOG("refusing `%s`: downloads are made over HTTPS only", logurl);
    goto exit;
  }
  CHECK_RC(net_cainfo(&cainfo, mp));
  CHECK_PTR(curl = curl_easy_init());
  PKG_SETOPT(curl, CURLOPT_NOSIGNAL, 1L);
  PKG_SETOPT(curl, CURLOPT_ERRORBUFFER, errtext);
  PKG_SETOPT(curl, CURLOPT_VERBOSE, (VERBOSE & VERBOSE_CURL) ? 1L : 0L);
  PKG_SETOPT(curl, CURLOPT_DEBUGFUNCTION, net_debug_callback);
  PKG_SETOPT(curl, CURLOPT_URL, requrl);
  PKG_SETOPT(curl, CURLOPT_PROTOCOLS_STR, "https");
  PKG_SETOPT(curl, CURLOPT_FOLLOWLOCATION, 0L);
  if (file) {
    PKG_SETOPT(curl, CURLOPT_WRITEDATA, file);
  } else {
    PKG_SETOPT(curl, CURLOPT_WRITEDATA, sink);
    PKG_SETOPT(curl, CURLOPT_WRITEFUNCTION, writemem_callback);
  }
  // Verification stays on whatever the settings say; third-party
  // certificates only add the system store.
  PKG_SETOPT(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  PKG_SETOPT(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  PKG_SETOPT(curl, CURLOPT_CAINFO, cainfo);
  PKG_SETOPT(curl, CURLOPT_CAPATH, net_ignore_ssl_check() ? NET_SYSTEM_CAPATH : static_cast<const char *>(nullptr));
  PKG_SETOPT(curl, CURLOPT_CONNECTTIMEOUT, 10L);
  PKG_SETOPT(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  PKG_SETOPT(curl, CURLOPT_LOW_SPEED_TIME, 60L);
  // Never a proxy from the environment: only the one the URL names.
  PKG_SETOPT(curl, CURLOPT_PROXY, proxy ? net_curl_proxy(proxy, mp) : "");
  if (progfunc) {
    PKG_SETOPT(curl, CURLOPT_NOPROGRESS, 0L);
    PKG_SETOPT(curl, CURLOPT_XFERINFOFUNCTION, pkg_progress);
    PKG_SETOPT(curl, CURLOPT_XFERINFODATA, &prog);
  }
  res = curl_easy_perform(curl);
  if (res != CURLE_OK) {
    LOG("curl to %s failed: %s", logurl, errtext[0] ? errtext : curl_easy_strerror(res));
    log_set_errcode(LOG_ERRCLASS_NET, LOG_ERRSUB_TRANSPORT, static_cast<int>(res));
    goto exit;
  }
  CHECK_RC(curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status));
  // redirections are not followed, so a 3xx fails here too
  if (status < 200 || status > 299) {
    LOG("got http resp %d for %s", static_cast<int>(status), logurl);
    log_set_errcode(LOG_ERRCLASS_NET, LOG_ERRSUB_HTTP, static_cast<int>(status));
    goto exit;
  }
  rv = 0;
exit:
  if (curl) curl_easy_cleanup(curl);
  return rv;
}

int util_save_url(const char *url, const char *filename, void *progdata, net_progress_fn_t progfunc,
                  apr_pool_t *mp) {
  int rv = 1, fd = -1;
  FILE *f = nullptr;
  const char *tmp = nullptr;
  CHECK_PTR(tmp = apr_psprintf(mp, "%s.tmp-%" APR_INT64_T_FMT, filename, static_cast<apr_int64_t>(apr_time_now())));
  fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    LOG_ERRSTR("cannot create `%s`", tmp);
    tmp = nullptr;  // not ours: never removed
    goto exit;
  }
  CHECK_PTR(f = fdopen(fd, "wb"));
  fd = -1;
  CHECK_RC(pkg_get(url, f, nullptr, progdata, progfunc, mp));
  // a full disk shows here, not as a short package
  if (fflush(f) != 0 || fsync(fileno(f)) != 0) {
    LOG_ERRSTR("cannot write `%s`", tmp);
    goto exit;
  }
  {
    int closed = fclose(f);
    f = nullptr;
    if (closed != 0) {
      LOG_ERRSTR("cannot close `%s`", tmp);
      goto exit;
    }
  }
  CHECK_RC(util_rename(tmp, filename, mp));
  tmp = nullptr;
  rv = 0;
exit:
  if (f) fclose(f);
  if (fd >= 0) close(fd);
  if (tmp && unlink(tmp) != 0 && errno != ENOENT) LOG_ERRSTR("cannot remove `%s`", tmp);
  return rv;
}

int pkg_fetch_mem(const char *url, int32_t cap, char **out, size_t *len, apr_pool_t *mp) {
  int rv = 1;
  char *buf = nullptr;
  net_writemem_t sink;
  *out = nullptr;
  *len = 0;
  CHECK_PTR(buf = static_cast<char *>(apr_pcalloc(mp, static_cast<apr_size_t>(cap) + 1)));
  sink.buf = buf;
  sink.used = 0;
  sink.capacity = cap;
  CHECK_RC(pkg_get(url, nullptr, &sink, nullptr, nullptr, mp));
  buf[sink.used] = '\0';
  *out = buf;
  *len = static_cast<size_t>(sink.used);
  rv = 0;
exit:
  return rv;
}

int util_get_SHAchecksum(const char *shaurl, char **digest, apr_pool_t *mp, const global_options_t *) {
  size_t len = 0;
  return pkg_fetch_mem(shaurl, PKG_DIGEST_MAX, digest, &len, mp);
}

// The digest of a published text: exactly 40 hexadecimal digits at its
// start, then its end, a blank, CR or LF. An empty or short text is no
// digest: it would match every file.
static int pkg_digest_of(const char *text) {
  for (int i = 0; i < 40; i++)
    if (!apr_isxdigit(text[i])) return 1;
  return text[40] == '\0' || text[40] == ' ' || text[40] == '\r' || text[40] == '\n' ? 0 : 1;
}

int util_check_digest(const char *filename, const char *shaurl, apr_pool_t *mp, const global_options_t *defaults) {
  int rv = 1, remove = 1;
  char *published = nullptr;
  const char *computed = nullptr;
  CHECK_RC(util_get_SHAchecksum(shaurl, &published, mp, defaults));
  CHECK_RC(util_file_digest(&computed, filename, mp));
  if (pkg_digest_of(published) != 0) {
    LOG("published digest '%.*s' is not a SHA-1 digest", static_cast<int>(strcspn(published, "\r\n")), published);
    goto exit;
  }
  remove = 0;
  if (strncasecmp(published, computed, 40) != 0) {
    LOG("Correct SHA1: %.*s AND Computed SHA1 from file: %s NOT MATCHING", 40, published, computed);
    goto exit;
  }
  rv = 0;
exit:
  if (rv && remove && util_file_remove(filename, mp) != 0) LOG("cannot remove `%s`", filename);
  return rv;
}

// ---------------------------------------------------------------------------
// Pack files

// One header line of at most PKG_HEADER_MAX bytes into line (its LF kept);
// 0 at the end of the pack, else the line's length.
static size_t pkg_read_line(FILE *f, char *line) {
  size_t n = 0;
  int c = 0;
  while (n < PKG_HEADER_MAX && (c = getc(f)) != EOF) {
    line[n++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  line[n] = '\0';
  return n;
}

// Checks a header line; on success *path (into line) and *size.
static int pkg_parse_header(char *line, size_t len, const char **path, long *size) {
  char *comma = nullptr;
  size_t digits = 0;
  if (len < 3 || line[0] != '[' || line[len - 1] != '\n' || line[len - 2] != ']' || memchr(line, '\0', len) ||
      strstr(line, "..") || !(comma = strchr(line, ',')))
    return 1;
  while (digits < 9 && apr_isdigit(comma[1 + digits])) digits++;
  if (digits < 1 || digits > 8) return 1;
  // a path of nothing but "[", "/" and "\\" names the destination itself
  if (line + strspn(line, "[/\\") == comma) return 1;
  *comma = '\0';
  *size = strtol(comma + 1, nullptr, 10);
  *path = line + strspn(line, "[/\\");
  return 0;
}

// Opens (making it when missing) each directory of rel below the directory
// dirfd, never through a symbolic link; the last component stays the file
// name in *name. The returned descriptor is the file's parent, or -1.
static int pkg_open_parent(int dirfd, char *rel, const char **name) {
  int cur = dup(dirfd);
  char *part = rel, *slash = nullptr;
  while (cur >= 0 && (slash = strchr(part, '/'))) {
    *slash = '\0';
    if (*part) {
      if (mkdirat(cur, part, 0700) != 0 && errno != EEXIST) {
        LOG_ERRSTR("cannot make directory `%s`", part);
        close(cur);
        return -1;
      }
      int next = openat(cur, part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0) LOG_ERRSTR("`%s` is not a directory of the pack", part);
      close(cur);
      cur = next;
    }
    *slash = '/';
    part = slash + 1;
  }
  *name = part;
  return cur;
}

// Copies size bytes of the pack into fd in pieces of at most 10,240 bytes.
static int pkg_copy(FILE *pack, int fd, long size, const char *target) {
  char buf[10240];
  while (size > 0) {
    size_t want = size < static_cast<long>(sizeof buf) ? static_cast<size_t>(size) : sizeof buf;
    size_t got = fread(buf, 1, want, pack);
    if (got != want) {
      if (ferror(pack))
        LOG_ERRSTR("fread of the pack failed at `%s`", target);
      else
        LOG("the pack ends inside `%s`", target);
      if (got > 0 && write(fd, buf, got) != static_cast<ssize_t>(got)) LOG_ERRSTR("write of `%s` failed", target);
      return 1;
    }
    for (size_t done = 0; done < got;) {
      ssize_t w = write(fd, buf + done, got - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        LOG_ERRSTR("write of `%s` failed", target);
        return 1;
      }
      done += static_cast<size_t>(w);
    }
    size -= static_cast<long>(got);
  }
  return 0;
}

int util_unpack_file(const char *dstdir, const char *src, apr_pool_t *mp) {
  int rv = 1, dirfd = -1, parent = -1, fd = -1;
  FILE *pack = nullptr;
  char line[PKG_HEADER_MAX + 1];
  struct stat st;
  if (!(pack = fopen(src, "rbe"))) {
    LOG_ERRSTR("open `%s` failed", src);
    goto exit;
  }
  // the destination must be the caller's own directory: entries are written
  // with the caller's rights
  dirfd = open(dstdir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0 || fstat(dirfd, &st) != 0) {
    LOG_ERRSTR("open `%s` failed", dstdir);
    goto exit;
  }
  if (st.st_uid != geteuid()) {
    LOG("`%s` belongs to another user", dstdir);
    goto exit;
  }
  for (;;) {
    size_t len = pkg_read_line(pack, line);
    const char *path = nullptr, *name = nullptr, *target = nullptr;
    long size = 0;
    if (len == 0) break;
    if (pkg_parse_header(line, len, &path, &size) != 0) {
      LOG("bad header '%.*s'", static_cast<int>(strcspn(line, "\n")), line);
      goto exit;
    }
    CHECK_PTR(target = apr_psprintf(mp, "%s/%s", dstdir, path));
    char *rel = apr_pstrdup(mp, path);
    if ((parent = pkg_open_parent(dirfd, rel, &name)) < 0 || !*name) {
      LOG("bad header '%s,%ld]': no file below `%s`", line, size, dstdir);
      goto exit;
    }
    fd = openat(parent, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      LOG_ERRSTR("apr_file_open `%s` failed", target);
      goto exit;
    }
    close(parent);
    parent = -1;
    if (pkg_copy(pack, fd, size, target) != 0) goto exit;
    if (close(fd) != 0) {
      fd = -1;
      LOG_ERRSTR("close of `%s` failed", target);
      goto exit;
    }
    fd = -1;
  }
  if (ferror(pack)) {
    LOG_ERRSTR("read of `%s` failed", src);
    goto exit;
  }
  rv = 0;
exit:
  if (fd >= 0) close(fd);
  if (parent >= 0) close(parent);
  if (dirfd >= 0) close(dirfd);
  if (pack) fclose(pack);
  return rv;
}

int util_unpack_url(const char *dstdir, const char *pkgurl, apr_pool_t *mp) {
  int rv = 1;
  const char *tmpdir = nullptr, *packfile = nullptr;
  char *privdir = nullptr;
  CHECK_RC(path_tmpdir(&tmpdir, mp));
  // a private directory of our own: no name another user could plant
  CHECK_PTR(privdir = apr_pstrcat(mp, tmpdir, "/zelvo-pack-XXXXXX", nullptr));
  if (!mkdtemp(privdir)) {
    LOG_ERRSTR("mkdtemp `%s` failed", privdir);
    privdir = nullptr;
    goto exit;
  }
  CHECK_PTR(packfile = apr_psprintf(mp, "%s/%.f.pack-tmp", privdir, static_cast<double>(apr_time_now())));
  CHECK_RC(util_save_url(pkgurl, packfile, nullptr, nullptr, mp));
  CHECK_RC(util_unpack_file(dstdir, packfile, mp));
  rv = 0;
exit:
  if (packfile && util_file_remove(packfile, mp) != 0) LOG("cannot remove `%s`", packfile);
  if (privdir && util_dir_remove(privdir, mp) != 0) LOG("cannot remove `%s`", privdir);
  return rv;
}
