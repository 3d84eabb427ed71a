// The sub-programs still to come: each says so under its own name (the
// rewritten program path) and fails. Each is replaced by its own source.
#include <cstdio>

#include "subprograms.h"

static int not_built_yet(char **argv) {
  fprintf(stderr, "%s is not built yet\n", argv[0]);
  return 1;
}

int main_zelvo_refresh(int, char **argv, char **) { return not_built_yet(argv); }
