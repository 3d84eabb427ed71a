// Sub-commands over the service API: command URLs and calls.
#include <cstdio>

#include "config/opt.h"
#include "net/api.h"
#include "probe.h"
#include "probe_cfg.h"

// Prints the URL of an API command built from the options.
static int probe_api_url(int argc, const char *const *argv, apr_pool_t *mp) {
  opt_t *h = nullptr;
  const char *url = nullptr;
  if (argc < 1) return probe_usage("api-url");
  if (probe_cfg_handle(&h, 1, argc, argv, mp) != 0 || opt_update_global_options(h, mp) != 0) return 1;
  if (util_api_url(&url, argv[0], OPT, mp) != 0) return 1;
  printf("%s\n", url);
  return 0;
}
PROBE_COMMAND("api-url", "COMMAND [--option=value...]", probe_api_url);
