// The GUI engine facade's own state.
#include "facade/guiutil.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "base/log.h"
#include "config/opt_record.h"
#include "tasks/tasks.h"

init_t GUIUTIL_INIT_VARS;
init_t *G = &GUIUTIL_INIT_VARS;
apr_time_t GUIUTIL_LAST_SPIN_TIME = 0;

int guiutil_global_init(const init_t *iv) {
  GUIUTIL_INIT_VARS = *iv;
  GUIUTIL_LAST_SPIN_TIME = apr_time_now();
  return 0;
}

int guiutil_get_ignore_ssl_check(void) { return G && G->defaults ? G->defaults->ignoresslcheck : 0; }

int guiutil_get_autoproxy_cache(char *buf, int size) {
  if (!buf || size < 1) return 1;
  buf[0] = '\0';
  tasks_status_t *st = SHM_STATUS;
  if (!st) return 1;
  // Another process may be writing the field: copy it once and read the copy.
  char field[sizeof st->autoproxyurl];
  memcpy(field, st->autoproxyurl, sizeof field);
  size_t n = strnlen(field, sizeof field);
  if (n == 0) return 1;
  // A cut proxy URL would name another proxy: refuse a field without its
  // NUL, and a buffer too small for it, instead.
  if (n == sizeof field) {
    LOG("autoproxy cache holds no terminated text");
    return 1;
  }
  if (n >= static_cast<size_t>(size)) {
    LOG("autoproxy cache needs %d bytes, have %d", static_cast<int>(n + 1), size);
    return 1;
  }
  memcpy(buf, field, n + 1);
  return 0;
}

int guiutil_estimate_progress(guiutil_estimate_t *e) {
  memset(e, 0, sizeof *e);
  const tasks_status_t *st = SHM_STATUS;
  if (!st) return 0;
  e->upfilesrem = static_cast<double>(st->uptotals.filerem);
  e->upfilespeak = static_cast<double>(st->uptotals.filespeak);
  e->upbytesrem = static_cast<double>(st->uptotals.bytesrem) * 1.05;
  e->upbytespeak = static_cast<double>(st->uptotals.bytespeak) * 1.05;
  e->downfilesrem = static_cast<double>(st->downtotals.filerem);
  e->downfilespeak = static_cast<double>(st->downtotals.filespeak);
  e->downbytesrem = static_cast<double>(st->downtotals.bytesrem) * 1.05;
  e->downbytespeak = static_cast<double>(st->downtotals.bytespeak) * 1.05;
  e->localdirty = st->localdirty;
  e->remotedirty = st->remotedirty;
  return 0;
}

// ---- the over-full list ----

int guiutil_get_dir_file_limit(void) { return OPT ? OPT->maxfilesindir : 0; }

// The line of a folder in the over-full list, its sync-folder prefix cut.
static std::string guiutil_overfull_line(const char *dir) {
  std::string prefix = OPT && *OPT->sharedfolder ? std::string(OPT->sharedfolder) + "/" : std::string();
  if (!prefix.empty() && strncmp(dir, prefix.c_str(), prefix.size()) == 0) dir += prefix.size();
  return std::to_string(DELAYED_OVERFULL_DIR) + "#" + dir + "\n";
}

// Where a whole line stands in a list, or npos.
static size_t guiutil_list_find(const std::string &list, const std::string &line) {
  for (size_t at = list.find(line); at != std::string::npos; at = list.find(line, at + 1))
    if (at == 0 || list[at - 1] == '\n') return at;
  return std::string::npos;
}

// The list of a status-block field as text (it may lack its NUL while
// another process writes it), and its whole field written back.
static std::string guiutil_list_read(const char *field, size_t size) { return std::string(field, strnlen(field, size)); }
static void guiutil_list_write(char *field, size_t size, const std::string &list) {
  memset(field, 0, size);
  memcpy(field, list.data(), list.size() < size ? list.size() : size - 1);
}

int guiutil_note_overfull_dirs(const char *const *dirs, int addmode, apr_pool_t *) {
  if (addmode != 0 && addmode != 1) {
    LOG("Bad addmode %d passed to guiutil_note_overfull_dirs", addmode);
    return 1;
  }
  tasks_status_t *st = SHM_STATUS;
  if (!st) {
    LOG("SHM_STATUS is NULL");
    return 0;
  }
  std::string list = addmode ? guiutil_list_read(st->overfulldirs, sizeof st->overfulldirs) : std::string();
  for (; dirs && *dirs; dirs++) {
    const std::string line = guiutil_overfull_line(*dirs);
    if (guiutil_list_find(list, line) != std::string::npos) continue;
    // A line is never cut: one that does not fit ends the list.
    if (list.size() + line.size() >= sizeof st->overfulldirs) {
      LOG("Cannot append directories to the overfull list (buffer would overflow)!");
      break;
    }
    list += line;
  }
  guiutil_list_write(st->overfulldirs, sizeof st->overfulldirs, list);
  return 0;
}

int guiutil_remove_underfull_dirs(const char *const *dirs, apr_pool_t *) {
  tasks_status_t *st = SHM_STATUS;
  if (!st) {
    LOG("SHM_STATUS is NULL");
    return 0;
  }
  std::string list = guiutil_list_read(st->overfulldirs, sizeof st->overfulldirs);
  const size_t before = list.size();
  for (; dirs && *dirs; dirs++) {
    const std::string line = guiutil_overfull_line(*dirs);
    const size_t at = guiutil_list_find(list, line);
    if (at != std::string::npos) list.erase(at, line.size());
  }
  if (list.size() != before) guiutil_list_write(st->overfulldirs, sizeof st->overfulldirs, list);
  return 0;
}
