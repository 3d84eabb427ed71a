// Sub-commands over proxy discovery and package downloads. Each starts the
// engine as a program does (the configuration directory of ZELVO_CONF_DIR,
// the OVERRIDE_ variables, the CA bundle of ZELVO_CAINFO) and prints
// name=value fields, the result first; the exit status is the result. Log
// lines go to standard error as well, which is not part of the output.
#include <apr_strings.h>

#include <cstdio>
#include <cstring>

#include "base/log.h"
#include "base/util.h"
#include "config/opt.h"
#include "init.h"
#include "net/api.h"
#include "net/pkg.h"
#include "net/proxy.h"
#include "net/setup.h"
#include "probe.h"

extern char **environ;

static int probe_pkg_start(void) {
  static const char *const ARGV[] = {"zelvo-probe", nullptr};
  static init_t IV;
  apr_pool_t *root = nullptr;
  if (init(1, ARGV, const_cast<const char *const *>(environ), 0, nullptr, &IV, &root) != 0) {
    fprintf(stderr, "engine start-up failed\n");
    return 1;
  }
  return 0;
}

static int probe_proxy_guess(int argc, const char *const *, apr_pool_t *mp) {
  if (argc != 0) return probe_usage("proxy-guess");
  if (probe_pkg_start() != 0) return 1;
  const char *proxy = nullptr;
  int rc = proxy_guess(&proxy, OPT, nullptr, nullptr, mp);
  printf("proxy=%s\n", rc == 0 ? proxy : "none");
  return rc;
}
PROBE_COMMAND("proxy-guess", "", probe_proxy_guess);

static int probe_save_url(int argc, const char *const *argv, apr_pool_t *mp) {
  if (argc != 2) return probe_usage("save-url");
  if (probe_pkg_start() != 0) return 1;
  int rc = util_save_url(argv[0], argv[1], nullptr, nullptr, mp);
  printf("result=%d\n", rc);
  return rc;
}
PROBE_COMMAND("save-url", "URL FILE", probe_save_url);

static int probe_check_digest(int argc, const char *const *argv, apr_pool_t *mp) {
  if (argc != 2) return probe_usage("check-digest");
  if (probe_pkg_start() != 0) return 1;
  int rc = util_check_digest(argv[0], argv[1], mp, OPT);
  printf("result=%d\n", rc);
  return rc;
}
PROBE_COMMAND("check-digest", "FILE SHAURL", probe_check_digest);

// What the refresh helper does with a new version: the package into its
// path in the log directory, then its digest check; a package that fails the
// check is deleted.
static int probe_pkg_fetch(int argc, const char *const *, apr_pool_t *mp) {
  if (argc != 0) return probe_usage("pkg-fetch");
  if (probe_pkg_start() != 0) return 1;
  const char *path = nullptr, *url = nullptr, *shaurl = nullptr;
  int exists = 0, rc = 1;
  if (setup_locate_latest_pkgfile(&path, &exists, OPT, mp) == 0 && util_api_url(&url, "pkgfetch", OPT, mp) == 0 &&
      util_api_url(&shaurl, "pkgfetchdigest", OPT, mp) == 0 && util_save_url(url, path, nullptr, nullptr, mp) == 0) {
    rc = util_check_digest(path, shaurl, mp, OPT);
    if (rc != 0) {
      LOG("DELETING PACKAGE FILE!");
      if (util_file_remove(path, mp) != 0) LOG("cannot remove `%s`", path);
    }
  }
  printf("result=%d", rc);
  if (path) printf(" path=%s", path);
  printf("\n");
  return rc;
}
PROBE_COMMAND("pkg-fetch", "", probe_pkg_fetch);

static int probe_unpack(int argc, const char *const *argv, apr_pool_t *mp) {
  if (argc != 2) return probe_usage("unpack");
  int rc = util_unpack_file(argv[1], argv[0], mp);
  printf("result=%d\n", rc);
  return rc;
}
PROBE_COMMAND("unpack", "PACK DIR", probe_unpack);
