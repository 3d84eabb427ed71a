// A stand-in for the worker program in the build tree while the program's
// multi-call entry is not there: it knows the thumbnail helper alone, so the
// tests can start the helper exactly as the sync worker does
// (INSTALL_DIR/zelvo-worker.exe zelvo-thumbnailmaker.exe).
#include <cstdio>
#include <cstring>
#include <string>

#include "subprograms.h"

int main(int argc, char **argv, char **env) {
  if (argc < 2 || strcmp(argv[1], "zelvo-thumbnailmaker.exe") != 0) {
    fprintf(stderr, "The exe file you given is not found\n");
    return 1;
  }
  // The helper logs under its own name, from the program's directory.
  static std::string path;
  path = argv[0];
  size_t slash = path.rfind('/');
  path = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + argv[1];
  argv[1] = &path[0];
  return main_thumbnailmaker(argc - 1, argv + 1, env);
}
