// Child processes: run and wait, run in the background without leaving a
// zombie, run and read standard output; stop processes by name.
#pragma once

#include <apr_pools.h>
#include <apr_thread_proc.h>

// argv ends with NULL; argv[0] is looked up on PATH when it has no "/".
// Children inherit the environment and the standard streams. workdir (NULL:
// the caller's) is the child's working directory, and a relative argv[0]
// with a "/" is taken from there; a workdir that is no folder fails (1)
// before anything starts.
int util_spawn_program(const char *const *argv, int *exitcode, int nowait, const char *workdir, apr_pool_t *mp);
int util_spawn_program_via_winshell(const char *const *argv, int *exitcode, int nowait, const char *workdir,
                                    apr_pool_t *mp);
// The reaper of a background child: waits for it and frees proccopy (an
// apr_proc_t from malloc).
void *APR_THREAD_FUNC util_wait_for_child(apr_thread_t *thread, void *proccopy);
// Reaps a child that nobody waits for, so that no zombie remains. Keeps its
// own copy of the process record and nothing of the caller's pool.
int util_start_reaper(const apr_proc_t *proc);
// Reads at most *buflen - 1 bytes of the child's standard output into buf,
// NUL-terminated; *buflen becomes the count read.
int util_spawn_program_slurp_output(const char *const *argv, int *exitcode, char *buf, apr_size_t *buflen,
                                    apr_pool_t *mp);
// Sends the termination signal to every process whose argv[0] has the base
// name name. Reports nothing: no match and a refused signal go unnoticed.
int util_forcekill_procname(const char *name, apr_pool_t *mp);
int util_registry_query(const char **result, const char *key, const char *value, apr_pool_t *mp);
