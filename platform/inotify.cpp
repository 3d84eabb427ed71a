// Linux body of the folder-tree event stream: one inotify instance with a
// watch per folder, an eventfd to wake its reader, batches by latency.
#include "inotify.h"

#include <apr_time.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/log.h"

int PLATFORM_INOTIFY_TEST_WATCH_LIMIT = -1;

namespace {

const uint32_t INOTIFY_MASK = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM |
                              IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// Longest folder path the stream watches (with its NUL), as the listing.
const size_t INOTIFY_PATH_MAX = 4096;

// One inotify watch: one folder (device and inode), reached by one or more
// paths (several only through links).
struct inotify_watch_t {
  dev_t dev;
  ino_t ino;
  std::vector<std::string> paths;
};

// A folder moved away, waiting for the IN_MOVED_TO with its cookie.
struct inotify_move_t {
  uint32_t cookie;
  std::string from;
};

}  // namespace

struct platform_inotify_t {
  int fd = -1;    // the inotify instance
  int wake = -1;  // eventfd: stop or injected overflow
  platform_inotify_opts_t opts{};
  std::vector<std::string> roots;  // as given, without a trailing "/"
  std::unordered_map<int, inotify_watch_t> bywd;
  std::map<std::string, int> bypath;  // ordered: a folder's subtree is one range
  std::atomic<int> stopping{0};
  std::atomic<int> overflow{0};
  int limit_logged = 0;
  std::atomic<int> folders{0};
  // The batch being collected: folder path (without "/") -> flags.
  std::map<std::string, unsigned> batch;
  apr_time_t batch_start = 0;
  std::vector<inotify_move_t> moves;

  ~platform_inotify_t() {
    if (fd >= 0) close(fd);
    if (wake >= 0) close(wake);
  }
};

namespace {

apr_status_t inotify_cleanup(void *data) {
  delete static_cast<platform_inotify_t *>(data);
  return APR_SUCCESS;
}

bool inotify_is_below(const std::string &path, const std::string &dir) {
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

// The root a folder path lies in (or is), or -1.
int inotify_root_of(const platform_inotify_t *s, const std::string &path) {
  for (size_t i = 0; i < s->roots.size(); i++)
    if (path == s->roots[i] || inotify_is_below(path, s->roots[i])) return static_cast<int>(i);
  return -1;
}

void inotify_report(platform_inotify_t *s, const std::string &dir, unsigned flags) {
  s->batch[dir] |= flags;
  if (!s->batch_start) s->batch_start = apr_time_now();
}

void inotify_count(platform_inotify_t *s) { s->folders.store(static_cast<int>(s->bypath.size())); }

// Forgets one path of a watch; the watch goes when no path is left.
void inotify_forget_path(platform_inotify_t *s, const std::string &path) {
  auto p = s->bypath.find(path);
  if (p == s->bypath.end()) return;
  const int wd = p->second;
  s->bypath.erase(p);
  auto w = s->bywd.find(wd);
  if (w == s->bywd.end()) return;
  auto &paths = w->second.paths;
  for (auto it = paths.begin(); it != paths.end(); ++it)
    if (*it == path) {
      paths.erase(it);
      break;
    }
  if (paths.empty()) {
    inotify_rm_watch(s->fd, wd);  // its IN_IGNORED finds nothing left
    s->bywd.erase(w);
  }
}

// The paths of dir and everything below it, in order.
std::vector<std::string> inotify_subtree(const platform_inotify_t *s, const std::string &dir) {
  std::vector<std::string> out;
  auto self = s->bypath.find(dir);
  if (self != s->bypath.end()) out.push_back(dir);
  for (auto it = s->bypath.lower_bound(dir + "/"); it != s->bypath.end() && inotify_is_below(it->first, dir); ++it)
    out.push_back(it->first);
  return out;
}

void inotify_forget_subtree(platform_inotify_t *s, const std::string &dir) {
  for (const auto &p : inotify_subtree(s, dir)) inotify_forget_path(s, p);
  inotify_count(s);
}

// The watches below from now count below to.
void inotify_move_subtree(platform_inotify_t *s, const std::string &from, const std::string &to) {
  inotify_forget_subtree(s, to);  // stale paths of an entry replaced by the move
  for (const auto &old : inotify_subtree(s, from)) {
    const int wd = s->bypath[old];
    const std::string now = to + old.substr(from.size());
    s->bypath.erase(old);
    s->bypath[now] = wd;
    for (auto &p : s->bywd[wd].paths)
      if (p == old) p = now;
  }
  inotify_count(s);
}

// The limit the kernel puts on this user's watches.
int inotify_max_watches(void) {
  if (PLATFORM_INOTIFY_TEST_WATCH_LIMIT >= 0) return PLATFORM_INOTIFY_TEST_WATCH_LIMIT;
  int n = -1;
  if (FILE *f = fopen("/proc/sys/fs/inotify/max_user_watches", "r")) {
    if (fscanf(f, "%d", &n) != 1) n = -1;
    fclose(f);
  }
  return n;
}

int inotify_add_watch_seam(platform_inotify_t *s, const char *path, uint32_t mask) {
  if (PLATFORM_INOTIFY_TEST_WATCH_LIMIT >= 0 && s->bywd.size() >= static_cast<size_t>(PLATFORM_INOTIFY_TEST_WATCH_LIMIT)) {
    errno = ENOSPC;
    return -1;
  }
  return inotify_add_watch(s->fd, path, mask);
}

// A watch refused for want of kernel room: logged once, and the root rescanned
// once, since what happens below that folder reaches nobody.
void inotify_limit_reached(platform_inotify_t *s, const std::string &path) {
  if (s->limit_logged) return;
  s->limit_logged = 1;
  LOG("inotify watch limit reached (%d watches): changes below `%s` are found by scans only", inotify_max_watches(),
      path.c_str());
  const int r = inotify_root_of(s, path);
  if (r >= 0) inotify_report(s, s->roots[static_cast<size_t>(r)], PLATFORM_INOTIFY_RESCAN);
}

struct inotify_id_t {
  dev_t dev;
  ino_t ino;
};

// Whether the entry name of the open folder dfd is a folder to descend into:
// a folder, or with follow_links a link to one.
bool inotify_entry_is_dir(const platform_inotify_t *s, int dfd, const struct dirent *e) {
  if (e->d_type == DT_DIR) return true;
  if (e->d_type != DT_LNK && e->d_type != DT_UNKNOWN) return false;
  struct stat st;
  const int flags = (e->d_type == DT_LNK || !s->opts.follow_links) ? AT_SYMLINK_NOFOLLOW : 0;
  if (fstatat(dfd, e->d_name, &st, flags) != 0) return false;
  if (S_ISDIR(st.st_mode)) return true;
  if (!S_ISLNK(st.st_mode) || !s->opts.follow_links) return false;
  return fstatat(dfd, e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
}

// Watches path (of root r, relpath below it) and every folder below it that
// is not skipped. ancestors: the folders above path on this walk, against
// links that lead back up. A folder already watched under this path is walked
// again (its watch is kept), which also finds what an overflow let pass.
void inotify_add_tree(platform_inotify_t *s, size_t r, const std::string &path, const std::string &relpath,
                      std::vector<inotify_id_t> &ancestors) {
  if (path.size() + 1 >= INOTIFY_PATH_MAX) {
    LOG("folder path too long to watch: `%s`", path.c_str());
    return;
  }
  const bool isroot = relpath.empty();
  const int nofollow = (!isroot && !s->opts.follow_links) ? O_NOFOLLOW : 0;
  const int dfd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | nofollow);
  if (dfd < 0) {
    if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP) LOG_ERRSTR("cannot open the folder `%s` to watch it", path.c_str());
    return;
  }
  struct stat st;
  if (fstat(dfd, &st) != 0) {
    close(dfd);
    return;
  }
  for (const auto &a : ancestors)
    if (a.dev == st.st_dev && a.ino == st.st_ino) {
      LOG_IF(VERBOSE_STATE, "not watching `%s` again below itself", path.c_str());
      close(dfd);
      return;
    }
  const uint32_t mask = INOTIFY_MASK | (nofollow ? IN_DONT_FOLLOW : 0);
  const int wd = inotify_add_watch_seam(s, path.c_str(), mask);
  if (wd < 0) {
    const int e = errno;
    if (e == ENOSPC || e == ENOMEM)
      inotify_limit_reached(s, path);
    else if (e != ENOENT && e != ENOTDIR)
      LOG_ERRSTR("cannot watch the folder `%s`", path.c_str());
    close(dfd);  // what lies below would be refused too
    return;
  }
  {
    auto old = s->bypath.find(path);
    if (old != s->bypath.end() && old->second != wd) inotify_forget_path(s, path);
    inotify_watch_t &w = s->bywd[wd];
    w.dev = st.st_dev;
    w.ino = st.st_ino;
    bool known = false;
    for (const auto &p : w.paths) known = known || p == path;
    if (!known) w.paths.push_back(path);
    s->bypath[path] = wd;
  }
  DIR *d = fdopendir(dfd);
  if (!d) {
    close(dfd);
    return;
  }
  std::vector<std::string> kids;
  while (struct dirent *e = readdir(d)) {
    if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
    if (!inotify_entry_is_dir(s, dirfd(d), e)) continue;
    kids.emplace_back(e->d_name);
  }
  closedir(d);
  ancestors.push_back({st.st_dev, st.st_ino});
  for (const auto &name : kids) {
    const std::string rel = isroot ? name : relpath + "/" + name;
    if (s->opts.skip && s->opts.skip(s->opts.info, rel.c_str(), name.c_str())) continue;
    inotify_add_tree(s, r, path + "/" + name, rel, ancestors);
  }
  ancestors.pop_back();
}

// A folder that appeared below a watched parent: its watches, with the
// parent chain (already watched) as the ancestors.
void inotify_add_new_folder(platform_inotify_t *s, const std::string &path) {
  const int r = inotify_root_of(s, path);
  if (r < 0 || path == s->roots[static_cast<size_t>(r)]) return;
  const std::string &root = s->roots[static_cast<size_t>(r)];
  const std::string rel = path.substr(root.size() + 1);
  const size_t slash = rel.rfind('/');
  const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
  if (s->opts.skip && s->opts.skip(s->opts.info, rel.c_str(), name.c_str())) return;
  std::vector<inotify_id_t> ancestors;
  for (std::string up = path; up.size() > root.size();) {
    up.resize(up.rfind('/'));
    auto p = s->bypath.find(up);
    if (p == s->bypath.end()) return;  // its parent is not watched: neither is it
    const inotify_watch_t &w = s->bywd[p->second];
    ancestors.insert(ancestors.begin(), {w.dev, w.ino});
  }
  inotify_add_tree(s, static_cast<size_t>(r), path, rel, ancestors);
  inotify_count(s);
  inotify_report(s, path, PLATFORM_INOTIFY_RESCAN);
}

// Every watch set again from the roots, and those no longer met dropped.
void inotify_resync(platform_inotify_t *s) {
  std::unordered_map<int, inotify_watch_t> old;
  old.swap(s->bywd);
  s->bypath.clear();
  s->moves.clear();
  for (size_t r = 0; r < s->roots.size(); r++) {
    std::vector<inotify_id_t> ancestors;
    inotify_add_tree(s, r, s->roots[r], "", ancestors);
  }
  for (const auto &w : old)
    if (!s->bywd.count(w.first)) inotify_rm_watch(s->fd, w.first);
  inotify_count(s);
}

void inotify_overflow(platform_inotify_t *s) {
  LOG("inotify event queue overflowed: rescanning everything");
  for (const auto &root : s->roots) inotify_report(s, root, PLATFORM_INOTIFY_RESCAN);
  inotify_resync(s);
}

// The folder d is new to the stream's table when it was moved in from
// another place of the tree (cookie paired) or from outside.
void inotify_moved_in(platform_inotify_t *s, const std::string &child, uint32_t cookie) {
  for (auto it = s->moves.begin(); it != s->moves.end(); ++it) {
    if (it->cookie != cookie) continue;
    const std::string from = it->from;
    s->moves.erase(it);
    if (s->bypath.count(from)) {
      const int r = inotify_root_of(s, child);
      const std::string &root = s->roots[static_cast<size_t>(r)];
      const std::string rel = child.substr(root.size() + 1);
      const size_t slash = rel.rfind('/');
      const char *name = rel.c_str() + (slash == std::string::npos ? 0 : slash + 1);
      if (s->opts.skip && s->opts.skip(s->opts.info, rel.c_str(), name)) {
        inotify_forget_subtree(s, from);
        return;
      }
      inotify_move_subtree(s, from, child);
      inotify_report(s, child, PLATFORM_INOTIFY_RESCAN);
      return;
    }
    break;
  }
  inotify_add_new_folder(s, child);
}

// Folders moved away whose other half never came: moved out of the tree.
void inotify_settle_moves(platform_inotify_t *s) {
  for (const auto &m : s->moves) inotify_forget_subtree(s, m.from);
  s->moves.clear();
}

void inotify_root_changed(platform_inotify_t *s, const std::string &root) {
  LOG("watched folder `%s` was moved or deleted", root.c_str());
  inotify_report(s, root, PLATFORM_INOTIFY_RESCAN | PLATFORM_INOTIFY_ROOT_CHANGED);
  inotify_forget_subtree(s, root);
}

bool inotify_link_to_dir(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && stat(path.c_str(), &st) == 0 &&
         S_ISDIR(st.st_mode);
}

void inotify_event(platform_inotify_t *s, const struct inotify_event *ev) {
  if (ev->mask & IN_Q_OVERFLOW) {
    inotify_overflow(s);
    return;
  }
  auto w = s->bywd.find(ev->wd);
  if (w == s->bywd.end()) return;  // a watch dropped meanwhile
  const std::vector<std::string> dirs = w->second.paths;
  if (ev->mask & IN_IGNORED) {
    for (const auto &p : dirs) {
      auto b = s->bypath.find(p);
      if (b != s->bypath.end() && b->second == ev->wd) s->bypath.erase(b);
    }
    s->bywd.erase(ev->wd);
    inotify_count(s);
    return;
  }
  if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
    bool root = false;
    for (const auto &p : dirs)
      for (const auto &r : s->roots)
        if (p == r) {
          root = true;
          inotify_root_changed(s, r);
        }
    // A folder below a root: its parent reports the move or deletion.
    if (!root && (ev->mask & IN_DELETE_SELF)) {
      for (const auto &p : dirs) inotify_forget_path(s, p);
      inotify_count(s);
    }
    return;
  }
  if (ev->len == 0 || !ev->name[0]) {
    for (const auto &p : dirs) inotify_report(s, p, 0);
    return;
  }
  for (const auto &dir : dirs) {
    inotify_report(s, dir, 0);
    const std::string child = dir + "/" + ev->name;
    const bool watched = s->bypath.count(child) != 0;
    if (ev->mask & IN_MOVED_FROM) {
      if ((ev->mask & IN_ISDIR) || watched) s->moves.push_back({ev->cookie, child});
    } else if (ev->mask & IN_DELETE) {
      if (watched) inotify_forget_subtree(s, child);
    } else if (ev->mask & (IN_CREATE | IN_MOVED_TO)) {
      bool isdir = (ev->mask & IN_ISDIR) != 0;
      if (!isdir && s->opts.follow_links) isdir = inotify_link_to_dir(child);
      if (!isdir) {
        if (watched) inotify_forget_subtree(s, child);  // a folder replaced by a file
        continue;
      }
      if (ev->mask & IN_MOVED_TO)
        inotify_moved_in(s, child, ev->cookie);
      else
        inotify_add_new_folder(s, child);
    }
  }
}

// Reads what the instance holds now. 0; 1 when it cannot be read.
int inotify_read(platform_inotify_t *s) {
  alignas(struct inotify_event) char buf[65536];
  for (;;) {
    const ssize_t n = read(s->fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      if (errno == EINTR) continue;
      LOG_ERRSTR("cannot read the inotify instance");
      return 1;
    }
    if (n == 0) return 0;
    for (ssize_t off = 0; off < n;) {
      const auto *ev = reinterpret_cast<const struct inotify_event *>(buf + off);
      inotify_event(s, ev);
      off += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
    }
  }
}

void inotify_deliver(platform_inotify_t *s) {
  inotify_settle_moves(s);
  std::vector<std::string> paths;
  std::vector<const char *> ptrs;
  std::vector<unsigned> flags;
  paths.reserve(s->batch.size());
  for (const auto &b : s->batch) {
    paths.push_back(b.first + "/");
    flags.push_back(b.second);
  }
  for (const auto &p : paths) ptrs.push_back(p.c_str());
  s->batch.clear();
  s->batch_start = 0;
  if (!ptrs.empty()) s->opts.batch(s->opts.info, ptrs.size(), ptrs.data(), flags.data());
}

}  // namespace

int platform_inotify_open(platform_inotify_t **stream, const char *const *roots, const platform_inotify_opts_t *opts,
                          int *folders, apr_pool_t *pool) {
  int rv = 1;
  platform_inotify_t *s = new platform_inotify_t;
  apr_pool_cleanup_register(pool, s, inotify_cleanup, apr_pool_cleanup_null);
  s->opts = *opts;
  for (int i = 0; roots && roots[i] && i < PLATFORM_INOTIFY_MAX_ROOTS; i++) {
    std::string r = roots[i];
    while (r.size() > 1 && r.back() == '/') r.pop_back();
    s->roots.push_back(r);
  }
  if (s->roots.empty()) {
    LOG("no folder to watch");
    goto exit;
  }
  s->fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (s->fd < 0) {
    LOG_ERRSTR("inotify_init1 failed");
    goto exit;
  }
  s->wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (s->wake < 0) {
    LOG_ERRSTR("eventfd failed");
    goto exit;
  }
  inotify_resync(s);
  for (const auto &r : s->roots)
    if (!s->bypath.count(r) && !s->limit_logged) {
      LOG("cannot watch `%s`", r.c_str());
      goto exit;
    }
  if (folders) *folders = static_cast<int>(s->bypath.size());
  *stream = s;
  rv = 0;
exit:
  return rv;
}

int platform_inotify_run(platform_inotify_t *s) {
  while (!s->stopping.load()) {
    int timeout = -1;
    if (s->batch_start) {
      const double waited = static_cast<double>(apr_time_now() - s->batch_start) / 1e6;
      if (waited >= s->opts.latency) {
        // The other half of a move may wait in the queue still.
        if (inotify_read(s) != 0) return 1;
        inotify_deliver(s);
        continue;
      }
      timeout = static_cast<int>(std::ceil((s->opts.latency - waited) * 1000.0));
    }
    struct pollfd fds[2] = {{s->fd, POLLIN, 0}, {s->wake, POLLIN, 0}};
    const int n = poll(fds, 2, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      LOG_ERRSTR("poll on the inotify instance failed");
      return 1;
    }
    if (fds[1].revents & POLLIN) {
      uint64_t v;
      if (read(s->wake, &v, sizeof v) < 0 && errno != EAGAIN) LOG_ERRSTR("cannot read the stream's eventfd");
    }
    if (s->overflow.exchange(0)) inotify_overflow(s);
    if ((fds[0].revents & POLLIN) && inotify_read(s) != 0) return 1;
  }
  return 0;
}

static void inotify_wake(platform_inotify_t *s) {
  const uint64_t one = 1;
  if (write(s->wake, &one, sizeof one) < 0 && errno != EAGAIN) LOG_ERRSTR("cannot wake the inotify reader");
}

void platform_inotify_stop(platform_inotify_t *s) {
  s->stopping.store(1);
  inotify_wake(s);
}

int platform_inotify_folders(platform_inotify_t *s) { return s->folders.load(); }

void platform_inotify_inject_overflow(platform_inotify_t *s) {
  s->overflow.store(1);
  inotify_wake(s);
}
