// Login item as an XDG autostart entry.
#include "autostart.h"

#include <apr_strings.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/path.h"
#include "base/util.h"
#include "xdg.h"

// Autostart entries are a few hundred bytes; a bigger file is not one of ours.
static const size_t AUTOSTART_MAX_ENTRY = 64 * 1024;

static int autostart_dir(const char **dir, apr_pool_t *mp) {
  int rv = 1;
  const char *config = nullptr;
  CHECK_RC(xdg_config_home(&config, mp));
  CHECK_PTR(*dir = apr_pstrcat(mp, config, "/autostart", nullptr));
  rv = 0;
exit:
  return rv;
}

// The tray program of this installation, whichever program of it calls.
static int autostart_program(const char **prog, const char *taskbarcmd, apr_pool_t *mp) {
  int rv = 1;
  if (!taskbarcmd || !taskbarcmd[0]) {
    LOG("login item: no tray program named (option taskbarcmd)");
    goto exit;
  }
  CHECK_PTR(*prog = apr_pstrcat(mp, INSTALL_DIR, "/", taskbarcmd, nullptr));
  if ((*prog)[0] != '/') {
    LOG("login item: tray program `%s` is not an absolute path", *prog);
    goto exit;
  }
  rv = 0;
exit:
  return rv;
}

// Exec="PROGRAM" by the Desktop Entry rules: inside the quotes '"', '`', '$'
// and '\' take a backslash; then the value's own escaping doubles every '\',
// and '%' is written "%%" so that it is no field code.
static std::string autostart_exec_line(const std::string &prog) {
  std::string quoted;
  for (char c : prog) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  std::string value;
  for (char c : quoted) {
    if (c == '\\') value += "\\\\";
    else if (c == '%') value += "%%";
    else value += c;
  }
  return "Exec=\"" + value + "\"";
}

// The value's own escapes: \s \n \t \r \\; anything else stays as written.
static std::string autostart_unescape_value(const std::string &v) {
  std::string out;
  for (size_t i = 0; i < v.size(); i++) {
    if (v[i] != '\\' || i + 1 == v.size()) {
      out += v[i];
      continue;
    }
    char n = v[++i];
    switch (n) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      default:
        out += '\\';
        out += n;
    }
  }
  return out;
}

// The program of an Exec value: a quoted argument with its backslash escapes
// undone, or a bare word up to the first blank; then "%%" is "%". 1 when
// there is none (empty, or a quote left open).
static int autostart_exec_program(const std::string &exec, std::string *arg) {
  std::string raw;
  size_t i = exec.find_first_not_of(" \t");
  if (i == std::string::npos) return 1;
  if (exec[i] == '"') {
    bool closed = false;
    for (i++; i < exec.size(); i++) {
      char c = exec[i];
      if (c == '"') {
        closed = true;
        break;
      }
      if (c == '\\' && i + 1 < exec.size() && strchr("\"`$\\", exec[i + 1])) c = exec[++i];
      raw += c;
    }
    if (!closed) return 1;
  } else {
    raw = exec.substr(i, exec.find_first_of(" \t", i) - i);
  }
  arg->clear();
  for (size_t j = 0; j < raw.size(); j++) {
    *arg += raw[j];
    if (raw[j] == '%' && j + 1 < raw.size() && raw[j + 1] == '%') j++;
  }
  return arg->empty() ? 1 : 0;
}

struct autostart_entry_t {
  bool has_exec = false;
  std::string exec;
  bool hidden = false;
  bool disabled = false;
};

// Reads the keys of the [Desktop Entry] group; other groups and localised
// keys ("Exec[de]") are passed over, a repeated key counts with its last value.
static void autostart_parse(const std::string &text, autostart_entry_t *e) {
  bool in_main = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    line.erase(0, start);
    if (line[0] == '[') {
      size_t last = line.find_last_not_of(" \t");
      in_main = line.substr(0, last + 1) == "[Desktop Entry]";
      continue;
    }
    size_t eq = line.find('=');
    if (!in_main || eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    key.erase(key.find_last_not_of(" \t") + 1);
    if (key.find('[') != std::string::npos) continue;
    size_t vstart = line.find_first_not_of(" \t", eq + 1);
    std::string value = autostart_unescape_value(vstart == std::string::npos ? "" : line.substr(vstart));
    if (key == "Exec") {
      e->has_exec = true;
      e->exec = value;
    } else if (key == "Hidden") {
      e->hidden = value == "true";
    } else if (key == "X-GNOME-Autostart-enabled") {
      e->disabled = value == "false";
    }
  }
}

static bool autostart_same_file(const std::string &a, const char *b) {
  struct stat sa, sb;
  return a[0] == '/' && stat(a.c_str(), &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

static bool autostart_resolves(const autostart_entry_t &e, const char *prog) {
  std::string arg;
  if (!e.has_exec || autostart_exec_program(e.exec, &arg) != 0) return false;
  return arg == prog || autostart_same_file(arg, prog);
}

static bool autostart_is_entry_name(const char *name) {
  static const char ext[] = ".desktop";
  size_t n = strlen(name), e = sizeof ext - 1;
  return n > e && strcmp(name + n - e, ext) == 0;
}

// The entries of dir that resolve to prog, and whether one of them is on.
// A missing directory holds none.
static int autostart_scan(std::vector<std::string> *found, int *enabled, const char *dir, const char *prog) {
  int rv = 1;
  DIR *d = opendir(dir);
  struct dirent *de;
  found->clear();
  *enabled = 0;
  if (!d) {
    if (errno == ENOENT) rv = 0;
    else LOG_ERRSTR("cannot list the autostart folder `%s`", dir);
    goto exit;
  }
  while ((de = readdir(d)) != nullptr) {
    if (!autostart_is_entry_name(de->d_name)) continue;
    std::string path = std::string(dir) + "/" + de->d_name, text;
    int exists = 0;
    if (xdg_read_file(&text, &exists, path.c_str(), AUTOSTART_MAX_ENTRY) != 0 || !exists) continue;
    autostart_entry_t e;
    autostart_parse(text, &e);
    if (!autostart_resolves(e, prog)) continue;
    found->push_back(path);
    if (!e.hidden && !e.disabled) *enabled = 1;
  }
  rv = 0;
exit:
  if (d) closedir(d);
  return rv;
}

int autostart_enable(const char *taskbarcmd, apr_pool_t *mp) {
  int rv = 1;
  const char *prog = nullptr, *dir = nullptr, *entry = nullptr;
  std::string text;
  CHECK_RC(autostart_program(&prog, taskbarcmd, mp));
  for (const char *p = prog; *p; p++) {
    if (static_cast<unsigned char>(*p) < 0x20) {
      LOG("login item: tray program path `%s` holds a control character, no entry written", prog);
      goto exit;
    }
  }
  CHECK_RC(autostart_dir(&dir, mp));
  CHECK_RC(util_private_mkdir(dir, mp));
  CHECK_PTR(entry = apr_pstrcat(mp, dir, "/" AUTOSTART_ENTRY_NAME, nullptr));
  text = "[Desktop Entry]\nType=Application\nName=Zelvo\n" + autostart_exec_line(prog) +
         "\nX-GNOME-Autostart-enabled=true\n";
  CHECK_RC(xdg_replace_file(entry, text, 0600, mp));
  rv = 0;
exit:
  return rv;
}

int autostart_disable(const char *taskbarcmd, apr_pool_t *mp) {
  int rv = 1, enabled = 0, failed = 0;
  const char *prog = nullptr, *dir = nullptr;
  std::vector<std::string> found;
  CHECK_RC(autostart_program(&prog, taskbarcmd, mp));
  CHECK_RC(autostart_dir(&dir, mp));
  CHECK_RC(autostart_scan(&found, &enabled, dir, prog));
  for (const std::string &path : found) {
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
      LOG_ERRSTR("login item: cannot remove `%s`", path.c_str());
      failed = 1;
    }
  }
  rv = failed;
exit:
  return rv;
}

int autostart_status(int *enabled, const char *taskbarcmd, apr_pool_t *mp) {
  int rv = 1;
  const char *prog = nullptr, *dir = nullptr;
  std::vector<std::string> found;
  *enabled = 0;
  CHECK_RC(autostart_program(&prog, taskbarcmd, mp));
  CHECK_RC(autostart_dir(&dir, mp));
  CHECK_RC(autostart_scan(&found, enabled, dir, prog));
  rv = 0;
exit:
  return rv;
}
