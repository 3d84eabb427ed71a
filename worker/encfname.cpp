// encfname.exe and decfname.exe: path names as the service stores them.
//
// encfname reads path names, one a line, and writes for each line the name
// envelopes of its components (split at "/" and "\\"), separated by ",";
// decfname reads such lines and writes the decrypted components joined by
// "/". Empty components are dropped, so "/a//b/" becomes two envelopes and
// comes back as "a/b"; a line without components gives an empty line. Both
// use the account's meta key, which never reaches the output or the log.
//
// Input is read in pieces of at most 1023 characters, each handled as a
// line, and a line ends at its first CR or LF. A longer line of envelopes
// (a deep path, or one long name) is therefore cut inside an envelope and
// fails with the conversion's message. A failed conversion ends the tool
// with 1; what was written before it is flushed, so the output shows how far
// it came. End of input ends it with 0.
#include <apr_file_io.h>
#include <apr_strings.h>

#include <cstring>

#include "base/log.h"
#include "config/opt.h"
#include "base/opt_record.h"
#include "crypto/util_encname.h"
#include "net/opt_decrypt.h"
#include "subprograms.h"
#include "tools.h"
#include "tools_cli.h"

// apr_file_gets' buffer: 1023 characters and the end of the text.
static const int NAMES_LINE_BUF = 1024;

int tool_names_main(int argc, char **argv, char **env, int decrypt) {
  int rv = 1;
  apr_pool_t *pool = nullptr, *root = nullptr, *mp = nullptr;
  apr_file_t *in = nullptr, *out = nullptr;
  char line[NAMES_LINE_BUF];
  int keys = 0;  // set while the account's keys are fetched
  const char *seps = decrypt ? "," : "/\\";
  const char *joiner = decrypt ? "/" : ",";
  tool_cli_args_t args;
  const int cli = tool_cli_check(decrypt ? "decfname.exe" : "encfname.exe", argc, argv, &args);
  if (cli >= 0) return cli;
  init_t iv;
  if (tool_init(argc, argv, env, "init_all(argc, argv, env, &pool)", &iv, &pool) != 0) return 1;
  keys = 1;
  CHECK_RC(opt_decrypt_global_options(NULL, NULL, pool));
  keys = 0;
  CHECK_APR(apr_pool_create(&root, NULL));
  CHECK_APR(apr_pool_create(&mp, root));
  CHECK_APR(apr_file_open_flags_stdout(&out, APR_WRITE | APR_BUFFERED, root));
  CHECK_APR(apr_file_open_flags_stdin(&in, APR_READ | APR_BUFFERED, root));
  while (apr_file_gets(line, sizeof line, in) == APR_SUCCESS) {
    apr_pool_clear(mp);
    line[strcspn(line, "\r\n")] = '\0';
    char *last = nullptr;
    int first = 1;
    for (char *p = apr_strtok(line, seps, &last); p; p = apr_strtok(NULL, seps, &last)) {
      const char *res = nullptr;
      if (!first) CHECK_APR(apr_file_puts(joiner, out));
      first = 0;
      if (decrypt)
        CHECK_RC(util_decrypt_filename(&res, p, OPT->metakey, mp));
      else
        CHECK_RC(util_encrypt_filename(&res, p, OPT->metakey, 0, mp));
      CHECK_APR(apr_file_puts(res, out));
    }
    CHECK_APR(apr_file_puts("\n", out));
  }
  CHECK_APR(apr_file_flush(out));
  rv = 0;
exit:
  if (keys) tool_say_service_failure(argv[0], "getting the account's keys");
  if (rv != 0 && out) apr_file_flush(out);
  if (root) apr_pool_destroy(root);
  log_flush();
  return rv;
}

int main_encfname(int argc, char **argv, char **env) { return tool_names_main(argc, argv, env, 0); }
