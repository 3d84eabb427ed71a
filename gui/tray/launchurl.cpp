/*
 * Opens a web panel page from a detached thread without passing its address to the opener. Entry
 * builds the address, writes it into a private redirect page, hands that file to the desktop's
 * opener and queues the page for removal, which a sweep does later. The queue is shared between
 * threads under one mutex, while the folder setting is read without a lock and has to be set
 * before the first thread starts. Pages of a killed run are recognised by name, owner, type and
 * content and cleared by a second sweep, which uses wall-clock time because it compares file
 * times.
 */
#include "tray/launchurl.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wx/app.h>
#include <wx/intl.h>
#include <wx/log.h>
#include <wx/msgdlg.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "base/log.h"
#include "facade/guiutil.h"
#include "gui/open.h"

std::string LaunchURLThd::REDIRECT_PARENT;
int LaunchURLThd::REDIRECT_LIFETIME_MS = 60000;

// ---- the redirect page ----

static std::string launchurl_html_escape(const std::string &s) {
  // The address goes into double-quoted attributes, where a raw quote would end the value early.
  // Reading from s and writing to out keeps the ampersand of an inserted entity from being escaped
  // again.
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string launchurl_redirect_html(const std::string &url) {
  std::string u = launchurl_html_escape(url);
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">\n"
         "<meta name=\"referrer\" content=\"no-referrer\">\n"
         "<meta http-equiv=\"refresh\" content=\"0;url=" + u + "\">\n"
         "<title>Zelvo</title></head>\n<body><a href=\"" + u + "\">Zelvo</a></body></html>\n";
}

int launchurl_write_redirect(const char *parent, const std::string &url, std::string *dir, std::string *file) {
  if (!parent || !*parent) {
    LOG("no folder for the web page's redirect file");
    return 1;
  }
  // mkdtemp overwrites the six X in place, so it gets a writable, zero-terminated copy rather than
  // the string's own c_str().
  std::string templ = std::string(parent) + "/webpage-XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  // mkdtemp makes the folder 0700.
  if (!mkdtemp(buf.data())) {
    LOG("could not make a folder for the web page's redirect file in `%s`: %s", parent, strerror(errno));
    return 1;
  }
  std::string d(buf.data()), f = d + "/open.html";
  std::string html = launchurl_redirect_html(url);
  // O_EXCL makes the open fail if the name exists already, and O_CLOEXEC keeps the descriptor out
  // of programs other threads start meanwhile.
  int fd = open(f.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool ok = fd >= 0;
  if (ok) {
    const char *p = html.data();
    size_t left = html.size();
    // write may take fewer bytes than asked, so p and left advance by what went out. A result of 0
    // counts as a failure, which keeps the loop from spinning.
    while (left > 0) {
      ssize_t n = write(fd, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = false;
        break;
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
    // Some file systems report a failed write at close, so that result counts too.
    if (close(fd) != 0) ok = false;
  }
  if (!ok) {
    LOG("could not write the web page's redirect file in `%s`", d.c_str());
    launchurl_remove_redirect(d, f);
    return 1;
  }
  *dir = d;
  *file = f;
  return 0;
}

void launchurl_remove_redirect(const std::string &dir, const std::string &file) {
  // The file goes before the folder, because rmdir refuses a folder that still has entries.
  if (!file.empty() && unlink(file.c_str()) != 0 && errno != ENOENT) {
    LOG("could not remove `%s`: %s", file.c_str(), strerror(errno));
  }
  if (!dir.empty() && rmdir(dir.c_str()) != 0 && errno != ENOENT) {
    LOG("could not remove `%s`: %s", dir.c_str(), strerror(errno));
  }
}

// The folder name launchurl_write_redirect makes: "webpage-" and the six
// characters mkdtemp chose.
static bool launchurl_is_redirect_name(const char *name) {
  static const char prefix[] = "webpage-";
  // sizeof counts the closing zero, so the comparison covers 9 - 1 = 8 characters.
  if (strncmp(name, prefix, sizeof prefix - 1) != 0) return false;
  const char *rest = name + sizeof prefix - 1;
  if (strlen(rest) != 6) return false;
  for (const char *c = rest; *c; c++) {
    if (!((*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9'))) return false;
  }
  return true;
}

// Whether folder dir (opened at dfd) holds nothing but a regular file
// "open.html"; *newest: when the page (or the empty folder) was written.
static bool launchurl_only_page(int dfd, time_t dir_mtime, time_t *newest) {
  *newest = dir_mtime;
  // closedir closes the descriptor given to fdopendir; the duplicate keeps dfd open for the
  // caller, which still removes the page through it.
  int fd = dup(dfd);
  if (fd < 0) return false;
  DIR *d = fdopendir(fd);
  if (!d) {
    close(fd);
    return false;
  }
  bool ok = true;
  for (struct dirent *e = readdir(d); e && ok; e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    struct stat st;
    if (strcmp(e->d_name, "open.html") != 0 || fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
      ok = false;
    } else if (st.st_mtime > *newest) {
      *newest = st.st_mtime;
    }
  }
  closedir(d);
  return ok;
}

int launchurl_sweep_stale(const char *parent, time_t now, int max_age_s) {
  if (!parent || !*parent) return 0;
  int pfd = open(parent, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (pfd < 0) return 0;
  DIR *p = fdopendir(pfd);
  if (!p) {
    close(pfd);
    return 0;
  }
  int removed = 0;
  for (struct dirent *e = readdir(p); e; e = readdir(p)) {
    if (!launchurl_is_redirect_name(e->d_name)) continue;
    struct stat st;
    if (fstatat(pfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
      continue;
    }
    int dfd = openat(pfd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0) continue;
    time_t written = 0;
    // The age must exceed the limit: with max_age_s 60 and now 1000, a page written at 940 stays
    // and one written at 939 goes.
    bool stale = launchurl_only_page(dfd, st.st_mtime, &written) && now - written > max_age_s;
    if (stale && unlinkat(dfd, "open.html", 0) != 0 && errno != ENOENT) stale = false;
    close(dfd);
    if (!stale) continue;
    // AT_REMOVEDIR removes empty folders only, so a file that appeared since the check keeps the
    // folder in place.
    if (unlinkat(pfd, e->d_name, AT_REMOVEDIR) != 0) {
      LOG("could not remove the old web page folder `%s/%s`: %s", parent, e->d_name, strerror(errno));
      continue;
    }
    removed++;
  }
  closedir(p);
  if (removed) LOG("removed %d web page redirect file(s) an earlier run left in `%s`", removed, parent);
  return removed;
}

// ---- the pages awaiting removal ----

struct launchurl_pending_t {
  std::string dir;
  std::string file;
  int64_t due_ms;
};
static std::mutex PENDING_LOCK;
static std::vector<launchurl_pending_t> PENDING;

void launchurl_pending_add(const std::string &dir, const std::string &file, int64_t due_ms) {
  std::lock_guard<std::mutex> hold(PENDING_LOCK);
  PENDING.push_back({dir, file, due_ms});
}

// Splits the queue into due and kept entries under the lock. An entry due at 5000 goes when now_ms
// is 5000; with all set the time is ignored, which is why callers at exit pass 0.
int launchurl_pending_sweep(int64_t now_ms, bool all) {
  std::vector<launchurl_pending_t> due;
  int left = 0;
  {
    std::lock_guard<std::mutex> hold(PENDING_LOCK);
    std::vector<launchurl_pending_t> keep;
    for (launchurl_pending_t &p : PENDING) {
      if (all || p.due_ms <= now_ms) {
        due.push_back(p);
      } else {
        keep.push_back(p);
      }
    }
    PENDING.swap(keep);
    left = static_cast<int>(PENDING.size());
  }
  // The files go outside the lock: a thread adding one never waits on disk.
  for (launchurl_pending_t &p : due) launchurl_remove_redirect(p.dir, p.file);
  return left;
}

int64_t launchurl_now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// ---- the thread ----

LaunchURLThd::LaunchURLThd(int action, const char *arg) : wxThread(wxTHREAD_DETACHED), m_action(action) {
  memset(m_arg, 0, sizeof m_arg);
  // strncpy writes no end mark when arg fills all ARG_MAX bytes; the zeroed last byte of m_arg
  // supplies it, so a longer argument is cut at 1023 bytes.
  if (arg) strncpy(m_arg, arg, ARG_MAX);
}

int LaunchURLThd::BuildAddress(int action, const char *arg, char *buf, int len) {
  if (len > 0) buf[0] = '\0';
  switch (action) {
    case AUTOLOGIN:
      return guiutil_autologin_url(buf, len);
    case MORESPACE:
      return guiutil_morespace_url(buf, len);
    case MANAGESHARE:
      return guiutil_manageshare_url(arg, buf, len);
    case MANAGEPUBLINK:
      return guiutil_managepublink_url(arg, buf, len);
    case GOTOFOLDER:
      return guiutil_gotofolder_url(arg, buf, len);
    case DEVICELIST:
      return guiutil_devicelist_url(buf, len);
    case EVENTS:
      return guiutil_events_url(buf, len);
    case DEVICE_ACTIVATE:
      return guiutil_device_activate_url(buf, len);
    default:
      return 1;
  }
}

// The box that says the browser could not be opened, on the GUI thread;
// the page's thread does not wait for it.
static void launchurl_tell_failure(void) {
  if (!wxTheApp) return;
  wxTheApp->CallAfter([]() {
    wxMessageBox(_("Zelvo was unable to open the Web Panel. Please open the Web Panel from your web browser manually."),
                 _("Failed to open web browser"), wxOK | wxICON_ERROR, nullptr);
  });
}

// Runs on the page's own thread, so the failure box and the later removal are passed to the GUI
// thread: the box through CallAfter, the page through the pending queue.
wxThread::ExitCode LaunchURLThd::Entry() {
  char buf[2048];
  memset(buf, 0, sizeof buf);
  // A builder that fails opens nothing and says nothing (it logged why).
  if (BuildAddress(m_action, m_arg, buf, sizeof buf) != 0 || !buf[0]) return nullptr;
  buf[sizeof buf - 1] = '\0';
  std::string dir, file;
  if (launchurl_write_redirect(REDIRECT_PARENT.c_str(), buf, &dir, &file) != 0) {
    memset(buf, 0, sizeof buf);
    launchurl_tell_failure();
    return nullptr;
  }
  memset(buf, 0, sizeof buf);
  // Its own box says the page could not be opened.
  if (!platform_open_quiet(file.c_str())) {
    // The opener reported a failure, so the page goes at once instead of waiting in the queue.
    launchurl_remove_redirect(dir, file);
    launchurl_tell_failure();
    return nullptr;
  }
  // The browser reads the page soon after the opener started; the file
  // stays a while for a slow start and goes then.
  launchurl_pending_add(dir, file, launchurl_now_ms() + REDIRECT_LIFETIME_MS);
  LOG("opened a web page (action %d) through `%s`", m_action, file.c_str());
  return nullptr;
}
