// zelvo-probe: each source file registers its sub-commands with PROBE_COMMAND.
#pragma once

#include <apr_pools.h>

// A sub-command gets the arguments after its name; it prints its result on
// standard output and returns the process exit status.
typedef int (*probe_fn_t)(int argc, const char *const *argv, apr_pool_t *mp);

struct probe_command_t {
  const char *name;
  const char *usage;
  probe_fn_t fn;
  probe_command_t *next;
};

void probe_register(probe_command_t *cmd);

// Prints "usage: zelvo-probe <name> <usage>" and returns 2.
int probe_usage(const char *name);

// Starts the engine once for this process as `zelvo-probe init` does, without
// arguments; prints "engine start-up failed" and returns 1 on failure.
int probe_engine_start(void);

#define PROBE_CONCAT_(a, b) a##b
#define PROBE_CONCAT(a, b) PROBE_CONCAT_(a, b)
#define PROBE_COMMAND(name, usage, fn)                                         \
  static probe_command_t PROBE_CONCAT(probe_cmd_, __LINE__) = {name, usage, fn, nullptr}; \
  static const int PROBE_CONCAT(probe_reg_, __LINE__) =                        \
      (probe_register(&PROBE_CONCAT(probe_cmd_, __LINE__)), 0)
