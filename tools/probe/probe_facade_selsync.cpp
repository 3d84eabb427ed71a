// gui-selsync: the facade's selective-sync tree from a shell: the children
// of a folder, the stored lists and their save. Each starts the engine as
// "zelvo-probe init" does.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "facade/guiutil.h"
#include "probe.h"

static int probe_gui_selsync(int argc, const char *const *argv, apr_pool_t *) {
  if (argc < 1) return probe_usage("gui-selsync");
  const char *what = argv[0];
  if (strcmp(what, "kids") == 0 && (argc == 2 || (argc == 3 && strcmp(argv[2], "--wait") == 0))) {
    if (probe_engine_start() != 0) return 1;
    if (argc == 3) {
      // Start-up takes the state lock: a test takes it once the engine runs.
      printf("started\n");
      fflush(stdout);
      char line[16];
      if (!fgets(line, sizeof line, stdin)) return 1;
    }
    char *reply = nullptr;
    int rc = guiutil_selsync_fetch_kids(argv[1], &reply);
    printf("result=%d\n", rc);
    if (rc == 0) printf("%s\n", reply);
    free(reply);
  } else if (strcmp(what, "paths") == 0 && argc == 1) {
    if (probe_engine_start() != 0) return 1;
    const char *inc = nullptr, *exc = nullptr;
    guiutil_selsync_fetch_paths(&inc, &exc);
    for (const char *p = inc; *p; p += strlen(p) + 1) printf("inc=%s\n", p);
    for (const char *p = exc; *p; p += strlen(p) + 1) printf("exc=%s\n", p);
  } else if (strcmp(what, "save") == 0) {
    std::vector<const char *> inc, exc;
    for (int k = 1; k < argc; k++) {
      if (strncmp(argv[k], "--inc=", 6) == 0)
        inc.push_back(argv[k] + 6);
      else
        exc.push_back(argv[k]);
    }
    inc.push_back(nullptr);
    exc.push_back(nullptr);
    if (probe_engine_start() != 0) return 1;
    printf("result=%d\n", guiutil_selsync_save_paths(inc.data(), exc.data()));
  } else {
    return probe_usage("gui-selsync");
  }
  return 0;
}
PROBE_COMMAND("gui-selsync", "kids PARENT [--wait] | paths | save [--inc=PATH]... [EXCLUDED]...", probe_gui_selsync);
