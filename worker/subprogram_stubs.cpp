// The sub-programs still to come: each says so under its own name (the
// rewritten program path) and fails. Each is replaced by its own source.
#include <cstdio>

#include "subprograms.h"

static int not_built_yet(char **argv) {
  fprintf(stderr, "%s is not built yet\n", argv[0]);
  return 1;
}

int main_buildlocal(int, char **argv, char **) { return not_built_yet(argv); }
int main_encfname(int, char **argv, char **) { return not_built_yet(argv); }
int main_testupload(int, char **argv, char **) { return not_built_yet(argv); }
int main_printappdir(int, char **argv, char **) { return not_built_yet(argv); }
int main_updateremote(int, char **argv, char **) { return not_built_yet(argv); }
int main_uploadfile(int, char **argv, char **) { return not_built_yet(argv); }
int main_decfname(int, char **argv, char **) { return not_built_yet(argv); }
int main_verify(int, char **argv, char **) { return not_built_yet(argv); }
int main_dumplocal(int, char **argv, char **) { return not_built_yet(argv); }
int main_rebuildremote(int, char **argv, char **) { return not_built_yet(argv); }
int main_dumpremote(int, char **argv, char **) { return not_built_yet(argv); }
int main_testcheck(int, char **argv, char **) { return not_built_yet(argv); }
