// testupload.exe and uploadfile.exe: one file uploaded into the root of the
// synced tree, outside the sync worker, under its base name.
//
// The content goes up as the sync worker's uploads do (or as a duplicate of
// a blob state.db knows), then its change item goes through the put round
// trip. testupload sends one round trip, with the change; uploadfile sends
// three: none (so that state.db holds the root's share keys and the newest
// history first), the change, none. A path that is not a regular file is
// refused before anything reaches the service, and a change the service
// refuses ends the tool with 1.
#include <apr_file_info.h>
#include <cjson/cJSON.h>

#include <cstdio>
#include <cstring>

#include "base/log.h"
#include "config/opt.h"
#include "net/opt_decrypt.h"
#include "put/put.h"
#include "put/put_round.h"
#include "state/state.h"
#include "subprograms.h"
#include "tools.h"
#include "tools_cli.h"
#include "transfer/upload.h"

static int tool_upload_quiet(void *, double, double, double, double) { return 0; }

// One round trip; with changes, a rejection or an item's error fails it
// (both are logged by the round trip or here).
static int tool_upload_round(put_t *put, cJSON *arr, const char *label, apr_pool_t *mp) {
  int rv = 1;
  int rejected = 0;
  apr_array_header_t *errors = nullptr;
  CHECK_PTR(errors = apr_array_make(mp, 4, sizeof(put_error_t)));
  CHECK_RC(put_send_changes(put, arr, &rejected, errors, NULL, NULL, mp));
  if (arr && (rejected || errors->nelts > 0)) {
    LOG("the service did not take the change of `%s` (rejected %d, errors %d)", label, rejected, errors->nelts);
    goto exit;
  }
  rv = 0;
exit:
  return rv;
}

int tool_upload_main(int argc, char **argv, char **env, int threerounds) {
  int rv = 1;
  init_t iv;
  apr_pool_t *mp = nullptr, *submp = nullptr;
  upload_t *u = nullptr;
  put_t *put = nullptr;
  put_file_t *putctx = nullptr;
  state_info_t rpi, li;
  cJSON *jsarr = nullptr;
  const char *filename = nullptr, *label = nullptr;
  const char *step = nullptr;  // set while the service is involved
  apr_finfo_t finfo;
  tool_cli_args_t args;
  const int cli = tool_cli_check(threerounds ? "uploadfile.exe" : "testupload.exe", argc, argv, &args);
  if (cli >= 0) return cli;
  filename = args.pos[0];
  if (tool_init(argc, argv, env, "init(argc, argv, env, 0, NULL, &iv, &mp)", &iv, &mp) != 0) return 1;
  label = strrchr(filename, '/');
  label = label ? label + 1 : filename;
  // A folder would otherwise reach the upload; nothing is sent for either.
  {
    apr_status_t st = apr_stat(&finfo, filename, APR_FINFO_TYPE, mp);
    if (st != APR_SUCCESS) {
      LOG_APR(st, "(%s) failed", "apr_stat(&finfo, filename, APR_FINFO_TYPE, mp)");
      tool_say(argv[0], APR_STATUS_IS_ENOENT(st) ? "no such file: `%s`" : "`%s` cannot be read", filename);
      goto exit;
    }
  }
  if (finfo.filetype != APR_REG || !*label) {
    LOG("`%s` is not a regular file", filename);
    tool_say(argv[0], "`%s` is not a regular file", filename);
    goto exit;
  }
  step = "the upload";
  CHECK_RC(opt_decrypt_global_options(NULL, NULL, mp));
  CHECK_RC(upload_create(&u, iv.defaults, iv.state, iv.curl, iv.mtx, mp));
  CHECK_RC(put_create(&put, iv.defaults, iv.state, iv.curl, iv.mtx, mp));
  CHECK_APR(apr_pool_create(&submp, mp));
  if (!threerounds) LOG("iteration #%d", 0);
  CHECK_PTR(jsarr = threerounds ? cJSON_Parse("[]") : cJSON_CreateArray());
  // The record's texts live in submp, which stays until the change is sent.
  CHECK_PTR(putctx = static_cast<put_file_t *>(apr_pcalloc(submp, sizeof(put_file_t))));
  CHECK_RC(upload_path(u, filename, 0, putctx, tool_upload_quiet, NULL, NULL, submp));
  memset(&rpi, 0, sizeof rpi);
  memset(&li, 0, sizeof li);
  SI_SET(&rpi, id, iv.defaults->rootsyncid);
  SI_SET(&li, label, label);
  SI_SET(&li, id, 0);
  CHECK_RC(put_push_file_json(put, jsarr, putctx, &rpi, &li, submp));
  if (threerounds) CHECK_RC(tool_upload_round(put, NULL, label, mp));
  CHECK_RC(tool_upload_round(put, jsarr, label, submp));
  if (threerounds) CHECK_RC(tool_upload_round(put, NULL, label, mp));
  rv = 0;
exit:
  if (rv != 0 && step) tool_say_service_failure(argv[0], step);
  cJSON_Delete(jsarr);
  if (submp) apr_pool_clear(submp);
  log_flush();
  return rv;
}

int main_testupload(int argc, char **argv, char **env) { return tool_upload_main(argc, argv, env, 0); }
