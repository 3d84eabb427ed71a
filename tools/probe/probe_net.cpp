// Sub-commands over the HTTP transport. Like every service sub-command, each
// starts the engine as a program does (init on the configuration directory
// of ZELVO_CONF_DIR, so the OVERRIDE_ variables supply the base URLs and
// ZELVO_CAINFO the CA bundle) and prints name=value fields, the result first,
// one record per line; the exit status is the operation's result. Log lines
// go to standard error as well, which is not part of the output.
#include <apr_file_io.h>
#include <apr_strings.h>

#include <cstdio>
#include <cstring>

#include "base/log.h"
#include "facade/guiutil.h"
#include "init.h"
#include "net/net.h"
#include "probe.h"
#include "probe_args.h"

extern char **environ;

static int probe_net_start(void) {
  static const char *const ARGV[] = {"zelvo-probe", nullptr};
  static init_t IV;
  apr_pool_t *root = nullptr;
  if (init(1, ARGV, const_cast<const char *const *>(environ), 0, nullptr, &IV, &root) != 0) {
    fprintf(stderr, "engine start-up failed\n");
    return 1;
  }
  return 0;
}

// Prints the ordered alternatives of a pattern and its transport
// parameters; the proxy as scheme, host and port only.
static int probe_net_parse(int argc, const char *const *argv, apr_pool_t *mp) {
  const char *urls[NET_MAX_ALTERNATIVES + 1];
  int32_t conn = 0, data = 0, poll = 0;
  const char *proxy = nullptr;
  if (argc != 1) return probe_usage("net-parse");
  if (probe_net_start() != 0) return 1;
  int rc = net_parse_url(urls, &conn, &data, &poll, &proxy, argv[0], mp);
  printf("result=%d\n", rc);
  if (rc != 0) return rc;
  for (int i = 0; urls[i]; i++) printf("url=%s\n", urls[i]);
  printf("conntimeout=%d datatimeout=%d ispoll=%d proxy=%s\n", conn, data, poll,
         proxy ? net_redact_proxy(proxy, mp) : "none");
  return 0;
}
PROBE_COMMAND("net-parse", "PATTERN", probe_net_parse);

// net_post on one handle: BODY as given, @FILE the file's bytes, none a GET.
// --max=N accepts replies of up to N bytes (default 8191).
static int probe_net_post(int argc, const char *const *argv, apr_pool_t *mp) {
  const char *pattern = nullptr, *body = nullptr;
  apr_size_t bodylen = 0;
  int max = 8191;
  int print = 0;
  for (int i = 0; i < argc; i++) {
    if (strncmp(argv[i], "--max=", 6) == 0) {
      if (probe_arg_int(argv[i] + 6, &max) != 0) return 2;
      if (max < 0 || max > 64 * 1024 * 1024) return probe_usage("net-post");
    } else if (strcmp(argv[i], "--print") == 0) {
      print = 1;
    } else if (!pattern) {
      pattern = argv[i];
    } else if (!body) {
      body = argv[i];
    } else {
      return probe_usage("net-post");
    }
  }
  if (!pattern) return probe_usage("net-post");
  if (body && body[0] == '@') {
    char *text = nullptr;
    apr_file_t *f = nullptr;
    apr_finfo_t fi;
    if (apr_file_open(&f, body + 1, APR_FOPEN_READ | APR_FOPEN_BINARY, 0, mp) != APR_SUCCESS ||
        apr_file_info_get(&fi, APR_FINFO_SIZE, f) != APR_SUCCESS) {
      fprintf(stderr, "cannot read %s\n", body + 1);
      return 2;
    }
    bodylen = static_cast<apr_size_t>(fi.size);
    text = static_cast<char *>(apr_palloc(mp, bodylen + 1));
    if (apr_file_read_full(f, text, bodylen, nullptr) != APR_SUCCESS && bodylen > 0) {
      fprintf(stderr, "cannot read %s\n", body + 1);
      return 2;
    }
    apr_file_close(f);
    text[bodylen] = '\0';
    body = text;
  } else if (body) {
    bodylen = strlen(body);
  }
  if (probe_net_start() != 0) return 1;
  CURL *curl = curl_easy_init();
  if (!curl) return 1;
  int32_t len = static_cast<int32_t>(max + 1);
  char *buf = static_cast<char *>(apr_palloc(mp, static_cast<apr_size_t>(len)));
  int rc = net_post(curl, pattern, body, static_cast<int32_t>(bodylen), buf, &len, nullptr, nullptr, mp);
  printf("result=%d errword=0x%08x bytes=%d\n", rc, log_get_errcode(), rc == 0 ? len : 0);
  if (print && rc == 0) printf("%.*s\n", static_cast<int>(len), buf);
  curl_easy_cleanup(curl);
  return rc;
}
PROBE_COMMAND("net-post", "PATTERN [BODY|@FILE] [--max=N] [--print]", probe_net_post);

static int probe_net_test(int argc, const char *const *argv, apr_pool_t *mp) {
  const char *pattern = nullptr, *proxy = nullptr;
  for (int i = 0; i < argc; i++) {
    if (strncmp(argv[i], "--proxy=", 8) == 0)
      proxy = argv[i] + 8;
    else if (!pattern)
      pattern = argv[i];
    else
      return probe_usage("net-test");
  }
  if (!pattern) return probe_usage("net-test");
  if (probe_net_start() != 0) return 1;
  int index = 0, curlret = 0;
  int rc = net_test_conn(nullptr, pattern, &index, proxy, nullptr, nullptr, &curlret, guiutil_get_ignore_ssl_check(),
                         mp);
  printf("result=%d index=%d curlret=%d\n", rc, index, curlret);
  return rc;
}
PROBE_COMMAND("net-test", "PATTERN [--proxy=URL]", probe_net_test);

static int probe_net_header(int argc, const char *const *, apr_pool_t *mp) {
  if (argc != 0) return probe_usage("net-header");
  if (probe_net_start() != 0) return 1;
  printf("result=0\nheader=%s\n", net_progress_header(mp));
  return 0;
}
PROBE_COMMAND("net-header", "", probe_net_header);
