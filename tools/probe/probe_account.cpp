// Sub-commands over the account operations. Each starts the engine as a
// program would, on the configuration directory of the environment.
// Passwords come on standard input; secrets are never printed, except the
// two web login keys, which the caller needs to open the deposit.
#include <apr_strings.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "base/log.h"
#include "config/opt.h"
#include "init.h"
#include "net/opt_decrypt.h"
#include "net/setup.h"
#include "probe.h"

extern char **environ;

// Engine start-up for one sub-command; prints "failed" and the recent
// lines when it does not come up.
static int probe_account_init(init_t *iv, apr_pool_t **root) {
  static const char *const SELF[] = {"zelvo-probe", nullptr};
  if (init(1, SELF, const_cast<const char *const *>(environ), 0, nullptr, iv, root) == 0) return 0;
  char recent[LOG_RECENT_SLOTS * 512];
  printf("failed\n%s", log_fetch_recent(recent, sizeof recent));
  return 1;
}

// One line of standard input without its line break.
static std::string probe_read_password(void) {
  char buf[4096];
  std::string line;
  if (fgets(buf, sizeof buf, stdin)) line = buf;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

// The service's error code for a login it refused ("Could not authenticate").
static const int PROBE_API_LOGIN_REFUSED = 102;

// The exit status of an account command: 0 when it succeeded; else 1, with
// one sentence on standard error (a refused password named as such).
static int probe_account_status(const char *command, int rc, const char *errbuf, const char *email) {
  if (rc == 0) return 0;
  if ((errbuf && strstr(errbuf, "Could not authenticate")) ||
      log_get_errcode() == log_errword(LOG_ERRCLASS_NET, LOG_ERRSUB_API, PROBE_API_LOGIN_REFUSED))
    fprintf(stderr, "zelvo-probe %s: wrong password for `%s`\n", command, email);
  else
    fprintf(stderr, "zelvo-probe %s: failed (%s)\n", command, errbuf && *errbuf ? errbuf : "see the log");
  return 1;
}

static int probe_provision(int argc, const char *const *argv, apr_pool_t *) {
  if (argc != 4 && argc != 6) return probe_usage("provision");
  int newuser = strcmp(argv[0], "new") == 0;
  if (!newuser && strcmp(argv[0], "existing") != 0) return probe_usage("provision");
  init_t iv = {};
  apr_pool_t *mp = nullptr;
  if (probe_account_init(&iv, &mp) != 0) return 1;
  std::string password = probe_read_password();
  setup_userinfo_t u = {argv[1], argc == 6 ? argv[4] : "", argc == 6 ? argv[5] : "", password.c_str(), argv[3],
                        argv[2]};
  char errbuf[1024] = "";
  int rc = setup_provision(&u, newuser, 0, OPT, iv.opt, nullptr, errbuf, sizeof errbuf, nullptr, nullptr, mp);
  // what the facade does after a success
  if (rc == 0 && (opt_set(iv.opt, "isready", "1", mp) != 0 || opt_set(iv.opt, "devicename", argv[2], mp) != 0 ||
                  opt_update_global_options(iv.opt, mp) != 0))
    rc = 1;
  printf("result=%d\n", rc);
  if (rc == 0)
    printf("userid=%lld deviceid=%lld rootsyncid=%lld websyncid=%lld\n", static_cast<long long>(OPT->userid),
           static_cast<long long>(OPT->deviceid), static_cast<long long>(OPT->rootsyncid),
           static_cast<long long>(OPT->websyncid));
  else
    printf("errbuf=%s\n", errbuf);
  fflush(stdout);
  return probe_account_status("provision", rc, errbuf, argv[1]);
}
PROBE_COMMAND("provision", "new|existing EMAIL DEVICENAME SYNCDIR [FIRST LAST] (password on stdin)",
              probe_provision);

static int probe_salt(int argc, const char *const *argv, apr_pool_t *) {
  if (argc != 1) return probe_usage("salt");
  init_t iv = {};
  apr_pool_t *mp = nullptr;
  if (probe_account_init(&iv, &mp) != 0) return 1;
  const char *salt = nullptr;
  char errbuf[1024] = "";
  int rc = setup_fetch_salt(&salt, argv[0], OPT, errbuf, sizeof errbuf, nullptr, nullptr, mp);
  printf("result=%d salt=%s\n", rc, salt ? salt : "");
  return 0;
}
PROBE_COMMAND("salt", "EMAIL", probe_salt);

// --errbuf=N sets the error buffer's size (default 1,024; 0 gives none).
static int probe_login(int argc, const char *const *argv, apr_pool_t *) {
  if (argc < 1 || argc > 2) return probe_usage("login");
  int errlen = 1024;
  if (argc == 2) {
    if (strncmp(argv[1], "--errbuf=", 9) != 0) return probe_usage("login");
    errlen = atoi(argv[1] + 9);
  }
  init_t iv = {};
  apr_pool_t *mp = nullptr;
  if (probe_account_init(&iv, &mp) != 0) return 1;
  std::string password = probe_read_password();
  std::string errbuf(static_cast<size_t>(errlen > 0 ? errlen : 1), '\0');
  int rc = setup_testlogin(argv[0], password.c_str(), OPT, errlen > 0 ? &errbuf[0] : nullptr, errlen, nullptr,
                           nullptr, mp);
  printf("result=%d errbuf=%s\n", rc, errbuf.c_str());
  fflush(stdout);
  return probe_account_status("login", rc, errlen > 0 ? errbuf.c_str() : nullptr, argv[0]);
}
PROBE_COMMAND("login", "EMAIL [--errbuf=N] (password on stdin)", probe_login);

static int probe_emailexists(int argc, const char *const *argv, apr_pool_t *) {
  if (argc != 1) return probe_usage("emailexists");
  init_t iv = {};
  apr_pool_t *mp = nullptr;
  if (probe_account_init(&iv, &mp) != 0) return 1;
  int exists = 0;
  char errbuf[1024] = "";
  int rc = setup_emailexists(nullptr, argv[0], &exists, OPT, errbuf, sizeof errbuf, nullptr, nullptr, mp);
  printf("result=%d exists=%d\n", rc, exists);
  return 0;
}
PROBE_COMMAND("emailexists", "EMAIL", probe_emailexists);

static int probe_chpass(int argc, const char *const *, apr_pool_t *) {
  if (argc != 0) return probe_usage("chpass");
  init_t iv = {};
  apr_pool_t *mp = nullptr;
  if (probe_account_init(&iv, &mp) != 0) return 1;
  std::string password = probe_read_password();
  char errbuf[1024] = "";
  int rc = setup_chpass(password.c_str(), OPT, errbuf, sizeof errbuf, nullptr, nullptr, mp);
  printf("result=%d errbuf=%s\n", rc, errbuf);
  return 0;
}
PROBE_COMMAND("chpass", "(new password on stdin)", probe_chpass);

// The options are decrypted first, as the refresh helper does before every call.
static int probe_refresh(int argc, const char *const *argv, apr_pool_t *) {
  const char *extra = nullptr;
  int want = 0;
  for (int i = 0; i < argc; i++) {
    if (strncmp(argv[i], "--extra=", 8) == 0)
      extra = argv[i] + 8;
    else if (strcmp(argv[i], "--want") == 0)
      want = 1;
    else
      return probe_usage("refresh");
  }
  init_t iv = {};
  apr_pool_t *mp = nullptr;
  if (probe_account_init(&iv, &mp) != 0) return 1;
  int debugdump = 0;
  int64_t lasthistid = 0;
  int rc = opt_decrypt_global_options(nullptr, nullptr, mp);
  if (rc == 0)
    rc = setup_refresh(iv.opt, nullptr, extra, OPT, want ? &debugdump : nullptr, want ? &lasthistid : nullptr,
                       nullptr, nullptr, nullptr, mp);
  if (want)
    printf("result=%d debugdump=%d lasthistid=%lld\n", rc, debugdump, static_cast<long long>(lasthistid));
  else
    printf("result=%d debugdump=- lasthistid=-\n", rc);
  // the error word, for the caller that tells a revoked device apart
  fprintf(stderr, "errword=0x%08x\n", log_get_errcode());
  return 0;
}
PROBE_COMMAND("refresh", "[--extra=TEXT] [--want]", probe_refresh);

static int probe_intkey(int argc, const char *const *, apr_pool_t *) {
  if (argc != 0) return probe_usage("intkey");
  init_t iv = {};
  apr_pool_t *mp = nullptr;
  if (probe_account_init(&iv, &mp) != 0) return 1;
  const char *key = nullptr;
  int rc = setup_getintkey(&key, OPT->intkeyname, OPT, mp);
  printf("result=%d length=%d\n", rc, key ? static_cast<int>(strlen(key)) : 0);
  return 0;
}
PROBE_COMMAND("intkey", "", probe_intkey);

static int probe_autologin(int argc, const char *const *, apr_pool_t *) {
  if (argc != 0) return probe_usage("autologin");
  init_t iv = {};
  apr_pool_t *mp = nullptr;
  if (probe_account_init(&iv, &mp) != 0) return 1;
  const char *lookup = nullptr, *enc = nullptr;
  int rc = setup_autologin(&lookup, &enc, OPT, mp);
  printf("result=%d lookupkey=%s enckey=%s\n", rc, lookup ? lookup : "", enc ? enc : "");
  return 0;
}
PROBE_COMMAND("autologin", "", probe_autologin);

// Without --intkeyname the stored options are decrypted first and the plain
// signature is sent; with it, the stored envelope and the key's name.
static int probe_whoami(int argc, const char *const *argv, apr_pool_t *) {
  int byname = argc == 1 && strcmp(argv[0], "--intkeyname") == 0;
  if (argc > 1 || (argc == 1 && !byname)) return probe_usage("whoami");
  init_t iv = {};
  apr_pool_t *mp = nullptr;
  if (probe_account_init(&iv, &mp) != 0) return 1;
  const char *name = nullptr;
  int rc = byname ? 0 : opt_decrypt_global_options(nullptr, nullptr, mp);
  if (rc == 0)
    rc = setup_fetch_username(&name, OPT, apr_pstrdup(mp, OPT->devicesig), byname ? OPT->intkeyname : nullptr, mp);
  printf("result=%d username=%s\n", rc, name ? name : "");
  return 0;
}
PROBE_COMMAND("whoami", "[--intkeyname]", probe_whoami);

static int probe_pkgfile(int argc, const char *const *, apr_pool_t *) {
  if (argc != 0) return probe_usage("pkgfile");
  init_t iv = {};
  apr_pool_t *mp = nullptr;
  if (probe_account_init(&iv, &mp) != 0) return 1;
  const char *path = nullptr;
  int exists = 0;
  int rc = setup_locate_latest_pkgfile(&path, &exists, OPT, mp);
  printf("result=%d path=%s exists=%d\n", rc, path ? path : "", exists);
  return 0;
}
PROBE_COMMAND("pkgfile", "", probe_pkgfile);
