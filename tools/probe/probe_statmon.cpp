// Sub-commands over what the worker shows: overlay-refresh runs the badge
// refresh as the worker does after a reconcile pass; readshm runs the status
// monitor (as the worker program's readshm.exe, with its own log).
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/log.h"
#include "init.h"
#include "probe.h"
#include "probe_args.h"
#include "subprograms.h"
#include "sync.h"

extern char **environ;

namespace {

int probe_overlay_refresh(int argc, const char *const *argv, apr_pool_t *mp) {
  int repeat = 1;
  int64_t pause = 0;
  for (int i = 0; i < argc; i++) {
    if (strncmp(argv[i], "--repeat=", 9) == 0) {
      if (probe_arg_int(argv[i] + 9, &repeat) != 0 || repeat < 1) return probe_usage("overlay-refresh");
    } else if (strncmp(argv[i], "--pause=", 8) == 0) {
      if (probe_arg_seconds(argv[i] + 8, &pause) != 0) return probe_usage("overlay-refresh");
    } else {
      return probe_usage("overlay-refresh");
    }
  }
  static const char *const SELF[] = {"zelvo-probe", nullptr};
  init_t iv;
  apr_pool_t *root = nullptr;
  memset(&iv, 0, sizeof iv);
  if (init(1, SELF, const_cast<const char *const *>(environ), 0, nullptr, &iv, &root) != 0) {
    fprintf(stderr, "start-up failed\n");
    return 1;
  }
  apr_pool_t *round = nullptr;
  apr_pool_create(&round, mp);
  for (int k = 0; k < repeat; k++) {
    if (k > 0 && pause > 0) apr_sleep(pause);
    apr_pool_clear(round);
    printf("result=%d\n", sync_refresh_icons(&iv, round));
    fflush(stdout);
  }
  return 0;
}
PROBE_COMMAND("overlay-refresh", "[--repeat=N] [--pause=SECONDS]", probe_overlay_refresh);

// The monitor's program path beside this program, so that its log is named
// readshm and its installation directory is this one's.
int probe_readshm(int argc, const char *const *argv, apr_pool_t *) {
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 1;
  self[n] = '\0';
  std::string prog(self);
  prog = prog.substr(0, prog.rfind('/') + 1) + "readshm.exe";
  std::vector<char *> args;
  args.push_back(const_cast<char *>(prog.c_str()));
  for (int i = 0; i < argc; i++) args.push_back(const_cast<char *>(argv[i]));
  args.push_back(nullptr);
  return main_readshm(static_cast<int>(args.size() - 1), args.data(), environ);
}
PROBE_COMMAND("readshm", "[--OPTION VALUE]... [JSONFILE]", probe_readshm);

}  // namespace
