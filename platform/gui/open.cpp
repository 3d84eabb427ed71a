#include "gui/open.h"

#include <apr_pools.h>
#include <apr_strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "base/util_proc.h"

// The full path of program on PATH (an empty entry is the current folder, as
// for the shell), allocated in mp; NULL when there is none.
static const char *platform_open_lookup(const char *program, apr_pool_t *mp) {
  const char *path = getenv("PATH");
  if (!path) return nullptr;
  for (char *dir = apr_pstrdup(mp, path); dir;) {
    char *colon = strchr(dir, ':');
    if (colon) *colon = '\0';
    const char *full = apr_pstrcat(mp, *dir ? dir : ".", "/", program, nullptr);
    struct stat st;
    if (stat(full, &st) == 0 && S_ISREG(st.st_mode) && access(full, X_OK) == 0) return full;
    dir = colon ? colon + 1 : nullptr;
  }
  return nullptr;
}

bool platform_open(const char *target) {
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
    LOG("xdg-open is not on PATH: cannot open `%s`", target);
    goto exit;
  }
  argv[0] = exe;
  argv[1] = target;
  CHECK_RC(util_spawn_program(argv, nullptr, 1, nullptr, mp));
  ok = true;
exit:
  if (mp) apr_pool_destroy(mp);
  return ok;
}
