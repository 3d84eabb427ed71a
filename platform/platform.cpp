// Linux bodies of the platform services: system version, placeholders, umask.
#include "platform.h"

#include <apr_strings.h>
#include <sys/utsname.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/log.h"

// Answers the engine's questions with fixed values, except the umask, which is read from
// /proc/self/status; both version calls draw on these three constants, so they agree.
static const int PLATFORM_MAJOR = 10, PLATFORM_MINOR = 15, PLATFORM_PATCH = 0;

void platform_os_version_parts(int *major, int *minor, int *patch) {
  static std::once_flag logged;
  std::call_once(logged, [] {
    struct utsname u;
    if (uname(&u) == 0) LOG("running on %s %s (%s)", u.sysname, u.release, u.machine);
  });
  if (major) *major = PLATFORM_MAJOR;
  if (minor) *minor = PLATFORM_MINOR;
  if (patch) *patch = PLATFORM_PATCH;
}

int platform_os_version(void) {
  int major, minor, patch;
  platform_os_version_parts(&major, &minor, &patch);
  // Minor and patch get two decimal digits each, so both must stay below 100: 10, 15, 0 gives
  // 101500.
  return major * 10000 + minor * 100 + patch;
}

int platform_has_evicted_placeholder(const char *) { return 0; }

unsigned platform_umask(void) {
  unsigned mask = 022;
  FILE *f = fopen("/proc/self/status", "re");
  if (!f) return mask;
  char line[256];
  while (fgets(line, sizeof line, f)) {
    unsigned v = 0;
    if (sscanf(line, "Umask: %o", &v) == 1) {
      // %o reads the digits as octal; the mask keeps only the nine permission bits.
      mask = v & 0777;
      break;
    }
  }
  fclose(f);
  return mask;
}
