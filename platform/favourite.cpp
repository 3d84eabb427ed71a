// Sidebar favourite as a GTK bookmark.
#include "favourite.h"

#include <apr_strings.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/util.h"
#include "xdg.h"

// Upper bound handed to xdg_read_file when the bookmarks file is loaded.
static const size_t FAVOURITE_MAX_FILE = 1024 * 1024;

// The bookmarks file in memory: favourite_load fills it, favourite_drop and favourite_make edit
// `lines`, and favourite_save writes everything back, so bookmarks of other folders survive.
// `mode` stays 0600 unless an existing file supplies its own.
struct favourite_file_t {
  const char *path = nullptr;  // the file written (a symbolic link's target)
  const char *dir = nullptr;
  int exists = 0;
  mode_t mode = 0600;
  std::vector<std::string> lines;
};

// Finds and reads the bookmarks file. A link is followed, so that a file kept
// elsewhere (a dotfiles checkout) is updated where it lives.
static int favourite_load(favourite_file_t *f, apr_pool_t *mp) {
  int rv = 1;
  const char *config = nullptr;
  char resolved[PATH_MAX];
  std::string text;
  struct stat st;
  CHECK_RC(xdg_config_home(&config, mp));
  CHECK_PTR(f->path = apr_pstrcat(mp, config, "/gtk-3.0/bookmarks", nullptr));
  // realpath fails while the file does not exist; the unresolved path then stays in use.
  if (realpath(f->path, resolved)) CHECK_PTR(f->path = apr_pstrdup(mp, resolved));
  CHECK_PTR(f->dir = apr_pstrndup(mp, f->path, strrchr(f->path, '/') - f->path));
  CHECK_RC(xdg_read_file(&text, &f->exists, f->path, FAVOURITE_MAX_FILE));
  if (f->exists && stat(f->path, &st) == 0) f->mode = st.st_mode & 07777;
  // "a\nb" and "a\nb\n" both give two lines; blank lines are kept as empty strings. Saving ends
  // each line with a newline.
  for (size_t pos = 0; pos < text.size();) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    f->lines.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  rv = 0;
exit:
  return rv;
}

static int favourite_save(const favourite_file_t *f, apr_pool_t *mp) {
  int rv = 1;
  std::string text;
  for (const std::string &line : f->lines) text += line + "\n";
  if (!f->exists) CHECK_RC(util_private_mkdir(f->dir, mp));
  CHECK_RC(xdg_replace_file(f->path, text, f->mode, mp));
  rv = 0;
exit:
  return rv;
}

static bool favourite_designates(const std::string &line, const char *path) {
  return xdg_uri_names_path(line.substr(0, line.find(' ')), path) != 0;
}

// Drops the lines that designate path; returns how many went.
static size_t favourite_drop(favourite_file_t *f, const char *path) {
  size_t before = f->lines.size();
  std::vector<std::string> kept;
  for (std::string &line : f->lines)
    if (!favourite_designates(line, path)) kept.push_back(std::move(line));
  f->lines = std::move(kept);
  return before - f->lines.size();
}

static int favourite_check_path(const char *path) {
  if (path && path[0] == '/') return 0;
  LOG("favourite: `%s` is not an absolute path, refused", path ? path : "");
  return 1;
}

// Old lines for path are dropped before the new one is appended, so repeating the call leaves one
// bookmark, last in the list, with the latest label.
int favourite_make(const char *path, const char *name, apr_pool_t *mp) {
  int rv = 1;
  favourite_file_t f;
  std::string line, label;
  CHECK_RC(favourite_check_path(path));
  CHECK_RC(favourite_load(&f, mp));
  // A newline in the label would begin another bookmark line, so control characters are left out:
  // "A\nB" becomes "AB". The unsigned cast keeps UTF-8 bytes, which can be negative as char.
  for (const char *p = name ? name : ""; *p; p++)
    if (static_cast<unsigned char>(*p) >= 0x20) label += *p;
  favourite_drop(&f, path);
  line = "file://" + xdg_percent_encode(path);
  if (!label.empty()) line += " " + label;
  f.lines.push_back(line);
  CHECK_RC(favourite_save(&f, mp));
  rv = 0;
exit:
  return rv;
}

int favourite_remove(const char *path, const char *, apr_pool_t *mp) {
  int rv = 1;
  favourite_file_t f;
  CHECK_RC(favourite_check_path(path));
  CHECK_RC(favourite_load(&f, mp));
  // The file is rewritten only when a line went; removing an absent favourite succeeds without a
  // write.
  if (favourite_drop(&f, path) > 0) CHECK_RC(favourite_save(&f, mp));
  rv = 0;
exit:
  return rv;
}

// Path is the second argument here, unlike in favourite_make and favourite_remove. A failed load
// also answers 0.
int favourite_exists(const char *, const char *path, apr_pool_t *mp) {
  favourite_file_t f;
  if (!path || path[0] != '/' || favourite_load(&f, mp) != 0) return 0;
  for (const std::string &line : f.lines)
    if (favourite_designates(line, path)) return 1;
  return 0;
}

int favourite_supported(int *supported, apr_pool_t *) {
  *supported = 1;
  return 0;
}
