// The nice value of the whole process, thread by thread.
#include "procnice.h"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

int platform_set_process_nice(int n) {
  if (n < -20 || n > 19) return 1;
  int rv = setpriority(PRIO_PROCESS, 0, n) == 0 ? 0 : 1;
  DIR *d = opendir("/proc/self/task");
  if (!d) return rv;
  const long self = syscall(SYS_gettid);
  while (struct dirent *e = readdir(d)) {
    char *end = nullptr;
    const long tid = strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end || tid == self) continue;
    // A thread may end between the listing and the call: that is no failure.
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(tid), n) != 0 && errno != ESRCH) rv = 1;
  }
  closedir(d);
  return rv;
}
