// Sub-commands over the service API: command URLs and calls.
#include <apr_strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/log.h"

#include "config/opt.h"
#include "net/api.h"
#include "probe.h"
#include "probe_cfg.h"

// Prints the URL of an API command built from the options.
static int probe_api_url(int argc, const char *const *argv, apr_pool_t *mp) {
  opt_t *h = nullptr;
  const char *url = nullptr;
  if (argc < 1) return probe_usage("api-url");
  // util_api_url reads the global OPT, so the options must go from the command line into h and
  // from h into OPT before the URL is built.
  if (probe_cfg_handle(&h, 1, argc, argv, mp) != 0 || opt_update_global_options(h, mp) != 0) return 1;
  if (util_api_url(&url, argv[0], OPT, mp) != 0) return 1;
  printf("%s\n", url);
  return 0;
}
PROBE_COMMAND("api-url", "COMMAND [--option=value...]", probe_api_url);

// Runs one API call through util_callapi_data and prints
// "result=R errword=0x%08x errbuf=TEXT", then "reply=" and the compact reply
// on success. BODY is the request text, @FILE reads it from a file.
static int probe_api_call(int argc, const char *const *argv, apr_pool_t *mp) {
  if (argc < 1) return probe_usage("api-call");
  const char *body = "{}";
  int32_t maxread = 0, errlen = 1024;
  // The command stays first so that rest has the shape of the argument list api-url hands to
  // probe_cfg_handle. Only arguments not consumed here are added.
  std::vector<const char *> rest{argv[0]};
  for (int i = 1; i < argc; i++) {
    // The command's own options are tested before the general "--" branch, which would otherwise
    // pass them on as configuration options.
    if (!strncmp(argv[i], "--max=", 6)) {
      maxread = static_cast<int32_t>(atol(argv[i] + 6));
    } else if (!strncmp(argv[i], "--errbuf=", 9)) {
      errlen = static_cast<int32_t>(atol(argv[i] + 9));
    } else if (!strncmp(argv[i], "--", 2)) {
      rest.push_back(argv[i]);
    } else if (i == 1 && argv[i][0] == '@') {
      FILE *f = fopen(argv[i] + 1, "rb");
      if (!f) {
        fprintf(stderr, "cannot read %s\n", argv[i] + 1);
        return 1;
      }
      std::string text;
      char chunk[65536];
      for (size_t n; (n = fread(chunk, 1, sizeof chunk, f)) > 0;) text.append(chunk, n);
      fclose(f);
      // The copy in mp is needed because text ends with this branch, while body is read after the
      // loop.
      body = apr_pstrdup(mp, text.c_str());
    } else if (i == 1) {
      // A body counts only directly after the command, so "CMD --max=5 {}" ends in the usage
      // message.
      body = argv[i];
    } else {
      return probe_usage("api-call");
    }
  }
  opt_t *h = nullptr;
  const char *url = nullptr;
  if (probe_cfg_handle(&h, 1, static_cast<int>(rest.size()), rest.data(), mp) != 0 ||
      opt_update_global_options(h, mp) != 0 || util_api_url(&url, argv[0], OPT, mp) != 0)
    return 1;
  // The vector holds at least one byte, but with --errbuf=0 or a negative size the call gets a
  // null buffer and the line shows an empty errbuf.
  std::vector<char> errbuf(static_cast<size_t>(errlen > 0 ? errlen : 1), '\0');
  cJSON *reply = nullptr;
  int rc = util_callapi_data(nullptr, nullptr, url, body, static_cast<int32_t>(strlen(body)), &reply, maxread,
                             errlen > 0 ? errbuf.data() : nullptr, errlen, nullptr, nullptr, mp);
  printf("result=%d errword=0x%08x errbuf=%s\n", rc, log_get_errcode(), errlen > 0 ? errbuf.data() : "");
  if (rc == 0) {
    // The printed text is an allocation separate from reply, so both are freed; a null text prints
    // as an empty reply.
    char *text = cJSON_PrintUnformatted(reply);
    printf("reply=%s\n", text ? text : "");
    cJSON_free(text);
  }
  cJSON_Delete(reply);
  // A failed call still exits with 0: the outcome is in the result line, and 1 is kept for
  // failures before the call.
  return 0;
}
PROBE_COMMAND("api-call", "COMMAND [BODY|@FILE] [--max=N] [--errbuf=N] [--option=value...]", probe_api_call);
