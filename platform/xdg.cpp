// Desktop-session file helpers: configuration directory, file URIs, durable
// whole-file replacement.
#include "xdg.h"

#include <apr_strings.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "base/path.h"

// Finds the configuration directory, converts between absolute paths and file URIs, and replaces
// or reads whole files. Functions with an exit label return 0 on success and 1 on failure, while
// the URI comparison returns 1 for a match. Encoding and comparison are counterparts: one escapes
// bytes, the other undoes the escapes before comparing. No state is shared, and strings handed
// back through pointers live in the caller's pool.
int xdg_config_home(const char **dir, apr_pool_t *mp) {
  int rv = 1;
  const char *xdg = getenv("XDG_CONFIG_HOME");
  // A relative or empty value is ignored, as the XDG base directory specification requires, and
  // the home directory is used instead.
  if (xdg && xdg[0] == '/') {
    CHECK_PTR(*dir = apr_pstrdup(mp, xdg));
  } else {
    const char *home = nullptr;
    CHECK_RC(path_homedir(&home, mp));
    CHECK_PTR(*dir = apr_pstrcat(mp, home, "/.config", nullptr));
  }
  rv = 0;
exit:
  return rv;
}

std::string xdg_percent_encode(const std::string &path) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  // The unsigned type keeps bytes from 0x80 up positive, so the shift below stays within the hex
  // table: 0xC3 gives 12 and 3, hence "%C3".
  for (unsigned char c : path) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xf];
    }
  }
  return out;
}

int xdg_file_uri(const char **uri, const char *path, apr_pool_t *mp) {
  int rv = 1;
  if (!path || path[0] != '/') {
    LOG("no file URI for `%s`: not an absolute path", path ? path : "");
    goto exit;
  }
  CHECK_PTR(*uri = apr_pstrcat(mp, "file://", xdg_percent_encode(path).c_str(), nullptr));
  rv = 0;
exit:
  return rv;
}

static int xdg_hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int xdg_uri_names_path(const std::string &uri, const std::string &path) {
  static const std::string scheme = "file://", localhost = "localhost";
  if (uri.compare(0, scheme.size(), scheme) != 0) return 0;
  size_t i = scheme.size();
  if (uri.compare(i, localhost.size(), localhost) == 0) i += localhost.size();
  if (i >= uri.size() || uri[i] != '/') return 0;
  std::string decoded;
  decoded.reserve(uri.size() - i);
  for (; i < uri.size(); i++) {
    if (uri[i] != '%') {
      decoded += uri[i];
      continue;
    }
    // An escape cut off by the end of the string, such as a final "%4", yields -1 and makes the
    // whole URI a mismatch.
    int hi = i + 1 < uri.size() ? xdg_hex_value(uri[i + 1]) : -1;
    int lo = i + 2 < uri.size() ? xdg_hex_value(uri[i + 2]) : -1;
    if (hi < 0 || lo < 0) return 0;
    decoded += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return decoded == path;
}

// Writes a temporary file in the target's own directory, then renames it over the target, so a
// reader sees either the old content or the new, never a part. The path must contain a slash.
int xdg_replace_file(const char *path, const std::string &data, mode_t mode, apr_pool_t *mp) {
  int rv = 1, fd = -1, dirfd = -1;
  char *tmp = nullptr, *dir = nullptr, *slash = nullptr;
  size_t done = 0;
  CHECK_PTR(tmp = apr_pstrcat(mp, path, ".XXXXXX", nullptr));
  CHECK_PTR(dir = apr_pstrdup(mp, path));
  CHECK_PTR(slash = strrchr(dir, '/'));
  *slash = '\0';
  // For a file directly under the root, such as "/x", cutting at the slash leaves an empty string.
  if (!*dir) dir = apr_pstrdup(mp, "/");
  fd = mkostemp(tmp, O_CLOEXEC);
  if (fd < 0) {
    LOG_ERRSTR("cannot create a temporary file beside `%s`", path);
    tmp = nullptr;
    goto exit;
  }
  // mkostemp creates the file with mode 0600; fchmod sets the requested mode regardless of the
  // umask.
  if (fchmod(fd, mode) != 0) {
    LOG_ERRSTR("cannot set the mode of `%s`", tmp);
    goto exit;
  }
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      LOG_ERRSTR("cannot write `%s`", tmp);
      goto exit;
    }
    done += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the new name on
  // incomplete content.
  if (fsync(fd) != 0) {
    LOG_ERRSTR("cannot flush `%s`", tmp);
    goto exit;
  }
  {
    int closing = fd;
    // Cleared first so that the exit path cannot close the same descriptor number twice.
    fd = -1;
    if (close(closing) != 0) {
      LOG_ERRSTR("cannot close `%s`", tmp);
      goto exit;
    }
  }
  if (rename(tmp, path) != 0) {
    LOG_ERRSTR("cannot rename `%s` to `%s`", tmp, path);
    goto exit;
  }
  // The temporary name is gone after the rename, so the exit path must not unlink it.
  tmp = nullptr;
  // The new name is durable only once its directory is.
  dirfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd >= 0) {
    fsync(dirfd);
    close(dirfd);
  }
  rv = 0;
exit:
  if (fd >= 0) close(fd);
  if (tmp) unlink(tmp);
  return rv;
}

// A missing file counts as success, with *exists 0 and *data empty. After a failure *data may hold
// a partial read.
int xdg_read_file(std::string *data, int *exists, const char *path, size_t limit) {
  int rv = 1, fd = -1;
  struct stat st;
  char buf[65536];
  data->clear();
  *exists = 0;
  // Non-blocking, so that a FIFO planted in its place cannot hang the caller.
  fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) rv = 0;
    else LOG_ERRSTR("cannot open `%s`", path);
    goto exit;
  }
  *exists = 1;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    LOG("`%s` is not a regular file", path);
    goto exit;
  }
  if (static_cast<size_t>(st.st_size) > limit) {
    LOG("`%s` is larger than %zu bytes, left alone", path, limit);
    goto exit;
  }
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      LOG_ERRSTR("cannot read `%s`", path);
      goto exit;
    }
    if (n == 0) break;
    data->append(buf, static_cast<size_t>(n));
    // Checked again because the file can grow after fstat reported its size.
    if (data->size() > limit) {
      LOG("`%s` is larger than %zu bytes, left alone", path, limit);
      goto exit;
    }
  }
  rv = 0;
exit:
  if (fd >= 0) close(fd);
  return rv;
}
