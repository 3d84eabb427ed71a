// Sub-commands over engine start-up and the program lock files.
#include <apr_time.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "init.h"
#include "base/log.h"
#include "probe.h"
#include "base/util_lockfile.h"

extern char **environ;

static const char *probe_set(const void *p) { return p ? "set" : "unset"; }

// Starts the engine as a program named PROGRAM would (default: this probe)
// and prints the start-up record's words by name. --fresh starts on a fresh
// configuration. On failure it prints "failed" and the recent log lines.
static int probe_init(int argc, const char *const *argv, apr_pool_t *) {
  int makefresh = 0;
  if (argc > 0 && strcmp(argv[0], "--fresh") == 0) {
    makefresh = 1;
    argc--, argv++;
  }
  static const char *const SELF[] = {"zelvo-probe", nullptr};
  if (argc == 0) argv = SELF, argc = 1;
  init_t iv = {};
  apr_pool_t *root = nullptr;
  int rc = init(argc, argv, const_cast<const char *const *>(environ), makefresh, nullptr, &iv, &root);
  if (rc != 0) {
    char recent[LOG_RECENT_SLOTS * 512];
    printf("failed\n%s", log_fetch_recent(recent, sizeof recent));
    return 1;
  }
  std::string rest;
  for (const char *const *a = iv.argv; a && *a; a++) rest += std::string(rest.empty() ? "" : " ") + *a;
  printf("reserved=%s\n", probe_set(iv.reserved));
  printf("state=%s\n", probe_set(iv.state));
  printf("stats=%s\n", probe_set(iv.stats));
  printf("opt=%s\n", probe_set(iv.opt));
  printf("argv=%s\n", rest.c_str());
  printf("defaults=%s\n", probe_set(iv.defaults));
  printf("installdir=%s\n", iv.installdir);
  printf("cfgdir=%s\n", iv.cfgdir);
  printf("cainfo=%s\n", iv.cainfo);
  printf("curl=%s\n", probe_set(iv.curl));
  printf("mtx=%s\n", probe_set(iv.mtx));
  printf("put=%s\n", probe_set(iv.put));
  printf("taskstatus=%s\n", probe_set(iv.taskstatus));
  return 0;
}
PROBE_COMMAND("init", "[--fresh] [PROGRAM [ARGS...]]", probe_init);

// Takes a program lock file; with "hold" keeps it until the process is
// killed. Prints "grabbed" or "busy=1".
static int probe_lockgrab(int argc, const char *const *argv, apr_pool_t *mp) {
  if (argc < 2 || (argc > 2 && strcmp(argv[2], "hold") != 0)) return probe_usage("lockgrab");
  int busy = 0;
  apr_time_t start = apr_time_now();
  if (util_lockfile_grab(argv[0], argv[1], &busy, mp) != 0) {
    printf("busy=%d ms=%d\n", busy, static_cast<int>(apr_time_as_msec(apr_time_now() - start)));
    return 1;
  }
  printf("grabbed\n");
  fflush(stdout);
  if (argc > 2)
    for (;;) pause();
  return 0;
}
PROBE_COMMAND("lockgrab", "LABEL LOCKFILE [hold]", probe_lockgrab);

static int probe_locktest(int argc, const char *const *argv, apr_pool_t *mp) {
  if (argc != 1) return probe_usage("locktest");
  int held = 0;
  if (util_lockfile_test(argv[0], &held, mp) != 0) return 1;
  printf("held=%d\n", held);
  return 0;
}
PROBE_COMMAND("locktest", "LOCKFILE", probe_locktest);
