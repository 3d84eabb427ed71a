// Administrator rights for the installer helpers, through polkit.
//
// A helper is one program with two halves. Started by a user it is the
// unprivileged half: `authref_get` asks polkit, through pkexec, to run the
// same executable again as root with the single argument "--privileged" and
// reports how that ended. The privileged half first proves to itself that it
// may act (`authref_check`): root, started by pkexec, its executable and the
// overlay source in folders only root can change. Then it runs its fixed
// commands one by one (`run`, `run3` … `run6`), each with posix_spawn, an
// absolute path and no shell, and stops the whole program at the first
// command that cannot start or does not end with 0.
//
// Nothing here reads the working folder, argv[0] or the caller's environment:
// every path is fixed at build time or derived from /proc/self/exe.
//
// Messages go to the system log (facility user) and to standard error.
#pragma once

#include <limits.h>
#include <sys/types.h>

#include "helper_paths.h"

// What the privileged half knows once `authref_check` has passed.
typedef struct authref_t {
  uid_t requester;                 // the user who asked (pkexec's PKEXEC_UID)
  char exe[PATH_MAX];              // this program, as /proc/self/exe names it
  char overlay_source[PATH_MAX];   // <install root>/Resources/ZelvoOverlays
} authref_t;

// Which half main is asked to be; anything else is a usage error.
enum { AUTHREF_USER = 0, AUTHREF_PRIVILEGED = 1, AUTHREF_USAGE = -1 };

// Opens the system log under `ident` and makes sure descriptors 0-2 are open.
void authref_open_log(const char *ident);

// Logs one printf-style line to the system log and standard error.
void authref_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// The half that argv asks for: no argument, or exactly "--privileged".
int authref_mode(int argc, char **argv);

// Unprivileged half: starts the authorizer on this program with
// "--privileged" and waits for it. `right` and `prompt` name the polkit
// action whose message the authorizer shows (the action is chosen by the
// program's path in the installed policy). 0 when the privileged half ran
// all its commands; 1 when authorization was refused or dismissed, the
// authorizer is missing, or the privileged half failed.
int authref_get(const char *right, const char *prompt);

// Privileged half: 0 when this process may act as root for the user who
// asked, with `out` filled; then the environment is replaced by a fixed one,
// the umask is 022 and the working folder is "/". 1 (logged) otherwise,
// having changed nothing.
int authref_check(authref_t *out);

// Runs `tool` (an absolute path) with `argv` (argv[0] is the tool, ended by
// a null entry) and waits for it. Logs "Running with privileges:", the
// words, then "  (exitcode: %d)". Returns the command's exit code (128 +
// the signal number when a signal ended it), or a negative number when it
// could not be started.
int authref_run(const char *tool, char *const *argv, const authref_t *ref);

// `authref_run`, ending the program with exit code 1 when the command could
// not be started or did not succeed; returns 0 otherwise.
int run(const char *tool, char *const *argv, const authref_t *ref);
// `run` with the words given one by one: runN takes the tool and N-1 words.
int run3(const char *tool, const char *w1, const char *w2, const authref_t *ref);
int run4(const char *tool, const char *w1, const char *w2, const char *w3, const authref_t *ref);
int run5(const char *tool, const char *w1, const char *w2, const char *w3, const char *w4, const authref_t *ref);
int run6(const char *tool, const char *w1, const char *w2, const char *w3, const char *w4, const char *w5,
         const authref_t *ref);

