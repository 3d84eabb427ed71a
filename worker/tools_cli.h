// The sub-programs' command lines: what each accepts, its usage text and the
// one-line description the multi-call entry lists. Every sub-program checks
// its arguments with tool_cli_check before it starts the engine, so that
// --help and a mistyped command line touch no configuration and no log.
#pragma once

// The positional arguments a command line holds (at most two are kept).
struct tool_cli_args_t {
  const char *pos[2];
  int npos;
};

// What the sub-program name (as in the entry's table, "verify.exe") does,
// in one line; "" for a name it does not know.
const char *tool_cli_about(const char *name);

// The program name as the user typed it: the part of path after its last
// "/" (path itself when it has none).
const char *tool_cli_basename(const char *path);

// Checks argv against what the sub-program name accepts: options
// "--NAME VALUE" and "--NAME=VALUE" where NAME is a configuration option (or
// "cfgdb"), before the positional arguments ("--" ends the options), and the
// number of positional arguments. "--help" or "-h" prints the usage on
// standard output and gives 0; a mistake prints one line saying what is
// wrong and the usage on standard error and gives 2; -1 when the program
// goes on, with args filled. The usage names the program by argv[0]'s base
// name.
int tool_cli_check(const char *name, int argc, char *const *argv, tool_cli_args_t *args);

// One plain sentence for the user on standard error, after the program's
// name: "verify.exe: ...". The log keeps its own, technical lines.
void tool_say(const char *argv0, const char *format, ...) __attribute__((format(printf, 2, 3)));

// After a failed step that talked to the service: says on standard error
// whether the service could not be reached, refused the call, or the step
// failed otherwise (then where the log is). Reads the engine's error word,
// so it must follow the failing call on the same thread.
void tool_say_service_failure(const char *argv0, const char *what);

// The sync folder could not be entered: says why in one sentence (missing,
// not a folder, not readable or not writable).
void tool_say_folder_problem(const char *argv0, const char *folder);
