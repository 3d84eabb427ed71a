// The over-full list, kept in the status block for the other processes.
#include "recon/recon_overfull.h"

#include <cstring>
#include <string>
#include <string_view>

#include "base/log.h"
#include "status/status.h"

// The list as it stands: its bytes up to the NUL, or all of them (another
// process may have left it without one).
static std::string recon_overfull_list(const tasks_status_t *st) {
  return std::string(st->overfulldirs, strnlen(st->overfulldirs, sizeof st->overfulldirs));
}

// Writes list back, cut to the field less its NUL, zero-filled.
static void recon_overfull_store(tasks_status_t *st, const std::string &list) {
  size_t n = list.size() < sizeof st->overfulldirs ? list.size() : sizeof st->overfulldirs - 1;
  memcpy(st->overfulldirs, list.data(), n);
  memset(st->overfulldirs + n, 0, sizeof st->overfulldirs - n);
}

// "50#" and the path, relative when it lies in the sync folder, and "\n".
static std::string recon_overfull_entry(const char *dir, const char *syncfolder) {
  std::string_view p(dir), sf(syncfolder ? syncfolder : "");
  if (!sf.empty() && p.size() > sf.size() && p.compare(0, sf.size(), sf) == 0 && p[sf.size()] == '/')
    p.remove_prefix(sf.size() + 1);
  std::string e = std::to_string(DELAYED_OVERFULL_DIR) + "#";
  e.append(p);
  e += '\n';
  return e;
}

// Where the line entry starts in list (at its start or after a "\n").
static size_t recon_overfull_find(const std::string &list, const std::string &entry) {
  for (size_t at = list.find(entry); at != std::string::npos; at = list.find(entry, at + 1))
    if (at == 0 || list[at - 1] == '\n') return at;
  return std::string::npos;
}

int recon_note_overfull_dirs(const apr_array_header_t *dirs, int replace, const char *syncfolder) {
  tasks_status_t *st = SHM_STATUS;
  if (!st) return 0;
  std::string list = replace ? "" : recon_overfull_list(st);
  for (int i = 0; dirs && i < dirs->nelts; i++) {
    const char *dir = APR_ARRAY_IDX(dirs, i, const char *);
    if (!dir) break;
    std::string entry = recon_overfull_entry(dir, syncfolder);
    if (recon_overfull_find(list, entry) != std::string::npos) continue;
    if (list.size() + entry.size() + 1 > sizeof st->overfulldirs) {
      LOG("Cannot append directories to the overfull list (buffer would overflow)!");
      break;
    }
    list += entry;
  }
  recon_overfull_store(st, list);
  return 0;
}

int recon_remove_underfull_dirs(const apr_array_header_t *dirs, const char *syncfolder) {
  tasks_status_t *st = SHM_STATUS;
  if (!st) return 0;
  std::string list = recon_overfull_list(st);
  for (int i = 0; dirs && i < dirs->nelts; i++) {
    const char *dir = APR_ARRAY_IDX(dirs, i, const char *);
    if (!dir) break;
    std::string entry = recon_overfull_entry(dir, syncfolder);
    size_t at = recon_overfull_find(list, entry);
    if (at != std::string::npos) list.erase(at, entry.size());
  }
  recon_overfull_store(st, list);
  return 0;
}

int recon_dir_is_overfull(const char *dir, const char *syncfolder) {
  tasks_status_t *st = SHM_STATUS;
  if (!st || !st->overfulldirs[0]) return 0;
  return recon_overfull_find(recon_overfull_list(st), recon_overfull_entry(dir, syncfolder)) != std::string::npos;
}
