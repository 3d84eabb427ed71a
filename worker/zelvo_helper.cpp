// zelvo-worker.exe: one executable, sixteen sub-programs. The first argument
// names the sub-program; the program path is rewritten to carry that name,
// so that each sub-program logs under its own name while keeping the
// executable's folder as its installation directory.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/crash.h"
#include "subprograms.h"
#include "tools_cli.h"

namespace {

struct mapping_t {
  const char *name;
  int (*entry)(int argc, char **argv, char **env);
};

// The order is the order of the usage list and of the wrapper scripts.
const mapping_t MAPPING[] = {
    {"buildlocal.exe", main_buildlocal},
    {"encfname.exe", main_encfname},
    {"testupload.exe", main_testupload},
    {"printappdir.exe", main_printappdir},
    {"updateremote.exe", main_updateremote},
    {"zelvo-refresh.exe", main_zelvo_refresh},
    {"uploadfile.exe", main_uploadfile},
    {"decfname.exe", main_decfname},
    {"readshm.exe", main_readshm},
    {"verify.exe", main_verify},
    {"dumplocal.exe", main_dumplocal},
    {"rebuildremote.exe", main_rebuildremote},
    {"zelvo-worker.exe", main_zelvo_worker},
    {"dumpremote.exe", main_dumpremote},
    {"testcheck.exe", main_testcheck},
    {"zelvo-thumbnailmaker.exe", main_thumbnailmaker},
    {nullptr, nullptr},
};

// The entry's usage, on standard output for --help and on standard error
// for a mistake; prog is the program as the user typed it.
void usage(FILE *to, const char *prog) {
  fprintf(to, "usage: %s PROGRAM [ARGUMENT]...\n", prog);
  fprintf(to, "Runs one of these programs (`%s PROGRAM --help` shows its own usage):\n", prog);
  for (const mapping_t *m = MAPPING; m->name; m++) fprintf(to, "  %-26s %s\n", m->name, tool_cli_about(m->name));
  fprintf(to, "  %-26s %s\n", "SHELL", "print shell scripts that run each program by its own name");
}

// The program a mistyped name probably meant: the same name with ".exe",
// or the same name in other capitals; null when none is near.
const char *near_name(const char *typed) {
  for (const mapping_t *m = MAPPING; m->name; m++) {
    const size_t n = strlen(typed);
    if (strcasecmp(m->name, typed) == 0 || (strncasecmp(m->name, typed, n) == 0 && strcmp(m->name + n, ".exe") == 0))
      return m->name;
  }
  return nullptr;
}

// The trailing blanks are part of the scripts' text: other tools compare
// them byte for byte.
const char SCRIPT[] =
    "cat <<'EOF' > %s.sh      \n#!/bin/bash              \n\n./zelvo-worker.exe %s $*  \nEOF\n\nchmod 755 %s.sh          \n\n";

int print_scripts(void) {
  for (const mapping_t *m = MAPPING; m->name; m++) {
    char base[1024];
    snprintf(base, sizeof base, "%s", m->name);
    char *ext = strstr(base, ".exe");
    if (!ext) continue;
    *ext = '\0';
    printf(SCRIPT, base, m->name, base);
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv, char **env) {
  const char *prog = tool_cli_basename(argc > 0 && argv[0] ? argv[0] : "zelvo-worker.exe");
  // Before anything holds a key: a core of any sub-program would hold them.
  crash_no_core_dumps();
  if (argc < 2) {
    usage(stderr, prog);
    return 2;
  }
  if (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "help") == 0) {
    usage(stdout, prog);
    return 0;
  }
  if (strcmp(argv[1], "SHELL") == 0) return print_scripts();
  for (const mapping_t *m = MAPPING; m->name; m++) {
    if (strcmp(argv[1], m->name) != 0) continue;
    char *path = zelvo_helper_rewrite_path(argv[0], m->name);
    if (!path) return 11;
    argv[1] = path;
    return m->entry(argc - 1, argv + 1, env);
  }
  const char *near = near_name(argv[1]);
  if (near)
    fprintf(stderr, "%s: unknown program `%s`; did you mean `%s`?\n", prog, argv[1], near);
  else
    fprintf(stderr, "%s: unknown program `%s`; `%s --help` lists the programs\n", prog, argv[1], prog);
  return 2;
}
