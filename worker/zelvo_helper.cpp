// zelvo-worker.exe: one executable, sixteen sub-programs. The first argument
// names the sub-program; the program path is rewritten to carry that name,
// so that each sub-program logs under its own name while keeping the
// executable's folder as its installation directory.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/crash.h"
#include "subprograms.h"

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

const char USAGE[] = "USAGE: zelvo-worker.exe EXEFILE ARGV ...";

// The trailing blanks are part of the scripts' text: other tools compare
// them byte for byte.
const char SCRIPT[] =
    "cat <<'EOF' > %s.sh      \n#!/bin/bash              \n\n./zelvo-worker.exe %s $*  \nEOF\n\nchmod 755 %s.sh          \n\n";

void usage(const char *names) {
  fprintf(stderr, "%s\n", USAGE);
  fprintf(stderr, "%s\n", names);
}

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
  char names[1000] = "";
  // Before anything holds a key: a core of any sub-program would hold them.
  crash_no_core_dumps();
  for (const mapping_t *m = MAPPING; m->name; m++) {
    size_t used = strlen(names);
    if (strlen(m->name) + 2 < sizeof names - used) {
      strcat(names, m->name);
      strcat(names, "\n");
    }
  }
  if (argc < 2) {
    usage(names);
    return 1;
  }
  if (strcmp(argv[1], "SHELL") == 0) return print_scripts();
  for (const mapping_t *m = MAPPING; m->name; m++) {
    if (strcmp(argv[1], m->name) != 0) continue;
    char *path = zelvo_helper_rewrite_path(argv[0], m->name);
    if (!path) return 11;
    argv[1] = path;
    return m->entry(argc - 1, argv + 1, env);
  }
  fprintf(stderr, "%s\n", "The exe file you given is not found");
  usage(names);
  return 1;
}
