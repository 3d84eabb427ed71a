// zelvo-probe: calls engine functions directly so that formats can be checked
// from a shell. The first argument names the sub-command.
#include <apr_general.h>
#include <apr_pools.h>

#include <cstdio>
#include <cstring>

#include "base/log.h"
#include "config/util_cfgdir.h"
#include "base/path.h"
#include "probe.h"
#include "base/util.h"
#include "init.h"

extern char **environ;

static probe_command_t *PROBE_COMMANDS = nullptr;

void probe_register(probe_command_t *cmd) {
  cmd->next = PROBE_COMMANDS;
  PROBE_COMMANDS = cmd;
}

static probe_command_t *probe_find(const char *name) {
  for (probe_command_t *c = PROBE_COMMANDS; c; c = c->next)
    if (strcmp(c->name, name) == 0) return c;
  return nullptr;
}

int probe_usage(const char *name) {
  probe_command_t *c = probe_find(name);
  fprintf(stderr, "usage: zelvo-probe %s %s\n", name, c ? c->usage : "");
  return 2;
}

// The usage with every command: on standard output with 0 when asked for,
// on standard error with 2 when no command was given.
static int probe_list(FILE *to, int status) {
  fprintf(to, "usage: zelvo-probe COMMAND ARGS...\ncommands:\n");
  for (probe_command_t *c = PROBE_COMMANDS; c; c = c->next) fprintf(to, "  %s %s\n", c->name, c->usage);
  return status;
}

int main(int argc, const char *const *argv) {
  if (argc < 2) return probe_list(stderr, 2);
  if (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "help") == 0)
    return probe_list(stdout, 0);
  probe_command_t *cmd = probe_find(argv[1]);
  if (!cmd) {
    // One line: the whole list would bury the mistake.
    fprintf(stderr, "zelvo-probe: unknown command `%s`; `zelvo-probe --help` lists the commands\n", argv[1]);
    return 2;
  }

  apr_app_initialize(&argc, &argv, nullptr);
  apr_pool_t *mp = nullptr;
  apr_pool_create(&mp, nullptr);
  const char *exedir = nullptr;
  if (util_get_exedir(&exedir, argv[0], mp) == 0) INSTALL_DIR = exedir;
  log_init(argv[0]);
  int rc = cmd->fn(argc - 2, argv + 2, mp);
  apr_pool_destroy(mp);
  // The engine's pools too, where a sub-command started it: their cleanups
  // close its connections before the process ends.
  init_end();
  apr_terminate();
  return rc;
}

int probe_engine_start(void) {
  static const char *const ARGV[] = {"zelvo-probe", nullptr};
  static init_t IV;
  apr_pool_t *root = nullptr;
  if (init(1, ARGV, const_cast<const char *const *>(environ), 0, nullptr, &IV, &root) != 0) {
    fprintf(stderr, "engine start-up failed\n");
    return 1;
  }
  return 0;
}
