// The multi-call entry's rewrite of the program path, in the worker library
// so that tests can call it.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "subprograms.h"

char *zelvo_helper_rewrite_path(const char *path, const char *name) {
  size_t room = strlen(path) + strlen(name) + 10;
  char *buf = static_cast<char *>(malloc(room));
  if (!buf) return nullptr;
  snprintf(buf, room, "%s", path);
  char *sep = strrchr(buf, '/');
  if (!sep) sep = strrchr(buf, '\\');
  if (sep)
    snprintf(sep + 1, room - static_cast<size_t>(sep + 1 - buf), "%s", name);
  else
    snprintf(buf, room, "%s", name);
  return buf;
}

