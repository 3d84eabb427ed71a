/*
 * Looks up xdg-open on PATH itself and starts it by full path, which tells a missing program apart
 * from a failed start. Both public calls share one routine and differ only in whether a missing
 * xdg-open also queues a message box.
 */
#include "gui/open.h"

#include <apr_pools.h>
#include <apr_strings.h>
#include <wx/app.h>
#include <wx/intl.h>
#include <wx/msgdlg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "base/util_proc.h"

// The full path of program on PATH (an empty entry is the current folder, as
// for the shell), allocated in mp; NULL when there is none.
static const char *platform_open_lookup(const char *program, apr_pool_t *mp) {
  const char *path = getenv("PATH");
  if (!path) return nullptr;
  // Cuts up a copy, since each colon is overwritten with a NUL: "/usr/bin::/opt" yields /usr/bin,
  // then "." and then /opt.
  for (char *dir = apr_pstrdup(mp, path); dir;) {
    char *colon = strchr(dir, ':');
    if (colon) *colon = '\0';
    const char *full = apr_pstrcat(mp, *dir ? dir : ".", "/", program, nullptr);
    struct stat st;
    // A folder can pass the X_OK test too, hence the check for a regular file.
    if (stat(full, &st) == 0 && S_ISREG(st.st_mode) && access(full, X_OK) == 0) return full;
    dir = colon ? colon + 1 : nullptr;
  }
  return nullptr;
}

// The box that says xdg-open is missing, on the GUI thread; one at a time.
static void platform_open_tell_missing(void) {
  static std::atomic<bool> SHOWN{false};
  // The app is tested first: without it no callback would run to clear SHOWN again.
  if (!wxTheApp || SHOWN.exchange(true)) return;
  wxTheApp->CallAfter([]() {
    wxMessageBox(_("Zelvo cannot open folders, files or web pages: the program xdg-open is not installed. "
                   "Install the package xdg-utils (for example: sudo apt install xdg-utils) and try again."),
                 _("Cannot open"), wxOK | wxICON_WARNING, nullptr);
    // Reached once the box is closed; calls made until then add no second one.
    SHOWN = false;
  });
}

static bool platform_open_with(const char *target, bool tell) {
  bool ok = false;
  apr_pool_t *mp = nullptr;
  const char *exe = nullptr;
  const char *argv[3] = {nullptr, nullptr, nullptr};
  if (!target || !*target || target[0] == '-') {
    LOG("refusing to open `%s`", target ? target : "(null)");
    return false;
  }
  CHECK_APR(apr_pool_create(&mp, nullptr));
  exe = platform_open_lookup("xdg-open", mp);
  if (!exe) {
    LOG("xdg-open is not on PATH (the package xdg-utils): cannot open `%s`", target);
    if (tell) platform_open_tell_missing();
    goto exit;
  }
  argv[0] = exe;
  argv[1] = target;
  CHECK_RC(util_spawn_program(argv, nullptr, 1, nullptr, mp));
  ok = true;
exit:
  // exe was allocated in this pool, so it must outlive the spawn.
  if (mp) apr_pool_destroy(mp);
  return ok;
}

bool platform_open(const char *target) { return platform_open_with(target, true); }

bool platform_open_quiet(const char *target) { return platform_open_with(target, false); }
