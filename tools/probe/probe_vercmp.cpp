// Sub-commands over version comparison. They start no engine.
#include <cstdio>

#include "base/vercmp.h"
#include "probe.h"

// Prints "result=R": 0 the relation holds, 1 it does not, -1 invalid.
static int probe_vercmp(int argc, const char *const *argv, apr_pool_t *) {
  if (argc != 3) return probe_usage("vercmp");
  printf("result=%d\n", vercmp_test(argv[0], argv[1], argv[2]));
  return 0;
}
PROBE_COMMAND("vercmp", "A REL B", probe_vercmp);

// Prints "cmp=C gt=G" of two packed versions.
static int probe_vercmp_packed(int argc, const char *const *argv, apr_pool_t *mp) {
  if (argc != 2) return probe_usage("vercmp-packed");
  int cmp = vercmp_cmp(argv[0], argv[1], mp);
  int gt = vercmp_gt(argv[0], argv[1], mp);
  printf("cmp=%d gt=%d\n", cmp, gt);
  return 0;
}
PROBE_COMMAND("vercmp-packed", "A B", probe_vercmp_packed);
