// Sub-commands over the facade's account and device operations, its
// web-panel addresses and public links. Each starts the engine as
// "zelvo-probe init" does. Passwords come on standard input (one line, its
// line feed removed); no key is printed, only whether it is locked. The
// addresses are printed whole: their login keys are what a caller opens the
// deposit with.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "config/opt.h"
#include "config/util_cfgdir.h"
#include "facade/guiutil.h"
#include "probe.h"
#include "probe_args.h"

// Runs single account, key, certificate and link operations of the facade from the command line
// and prints what came back, mostly as key=value text. The handlers check their arguments before
// they start the engine, so a usage mistake never touches it, and those that need a password read
// it only once the engine is up. probe_stdin_line gives an empty string at end of input. Exit
// status and printed result are separate: most handlers return 0 once the facade call was made,
// whatever result shows, while gui-login, gui-provision and gui-stashes also fail when the call
// does.
static std::string probe_stdin_line(void) {
  char buf[4096];
  std::string line;
  if (fgets(buf, sizeof buf, stdin)) line = buf;
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

static int probe_gui_login(int argc, const char *const *argv, apr_pool_t *) {
  if (argc != 1) return probe_usage("gui-login");
  if (probe_engine_start() != 0) return 1;
  std::string password = probe_stdin_line();
  // Starts at -1 so that a call which never sets the answer prints ok=-1 and can be told from a
  // refusal.
  int ok = -1;
  char errbuf[1024] = "";
  int rc = guiutil_testlogin(argv[0], password.c_str(), &ok, errbuf, sizeof errbuf, nullptr, nullptr);
  printf("result=%d ok=%d\n", rc, ok);
  // A login the service refused (or could not answer) fails the command.
  return rc == 0 && ok == 1 ? 0 : 1;
}
PROBE_COMMAND("gui-login", "USER (password on stdin)", probe_gui_login);

static int probe_gui_emailexists(int argc, const char *const *argv, apr_pool_t *) {
  // The option counts only as the second of two arguments. With any other second word nobuf stays
  // 0 while argc is 2, so the next test rejects it.
  int nobuf = argc == 2 && strcmp(argv[1], "--nobuf") == 0;
  if (argc != 1 && !nobuf) return probe_usage("gui-emailexists");
  if (probe_engine_start() != 0) return 1;
  int exists = -1;
  char errbuf[1024] = "";
  // With --nobuf the facade gets a null error buffer of size 0, which exercises a caller that
  // wants no error text.
  int rc = nobuf ? guiutil_emailexists(argv[0], &exists, nullptr, 0, nullptr, nullptr)
                 : guiutil_emailexists(argv[0], &exists, errbuf, sizeof errbuf, nullptr, nullptr);
  printf("result=%d exists=%d\n", rc, exists);
  return 0;
}
PROBE_COMMAND("gui-emailexists", "ADDR [--nobuf]", probe_gui_emailexists);

static int probe_gui_chpass(int argc, const char *const *, apr_pool_t *) {
  if (argc != 0) return probe_usage("gui-chpass");
  if (probe_engine_start() != 0) return 1;
  std::string password = probe_stdin_line();
  char errbuf[1024] = "";
  // The outcome is only printed; the exit status stays 0 when the change is refused, so scripts
  // must read result.
  printf("result=%d\n", guiutil_chpass(password.c_str(), errbuf, sizeof errbuf, nullptr, nullptr));
  return 0;
}
PROBE_COMMAND("gui-chpass", "(new password on stdin)", probe_gui_chpass);

static int probe_gui_provision(int argc, const char *const *argv, apr_pool_t *) {
  if (argc != 6) return probe_usage("gui-provision");
  // newuser is 1 for "new" and 0 for "existing". Any other word ends in the usage text before the
  // engine starts or a password is read.
  int newuser = strcmp(argv[0], "new") == 0;
  if (!newuser && strcmp(argv[0], "existing") != 0) return probe_usage("gui-provision");
  if (probe_engine_start() != 0) return 1;
  std::string password = probe_stdin_line();
  char errbuf[1024] = "";
  // Cleared so that a value left by the engine start or by reading standard input is not reported
  // as this call's error.
  errno = 0;
  // The facade's argument order differs from the command line's: EMAIL, FIRST, LAST, password,
  // SYNCDIR, DEVICENAME. Swapping two of these strings would still compile, so check the indexes
  // against the usage text below.
  int rc = guiutil_provision(argv[1], argv[4], argv[5], password.c_str(), argv[3], argv[2], newuser, 0, 0, nullptr,
                             errbuf, sizeof errbuf, nullptr, nullptr);
  // Copied straight after the call, because later library calls may overwrite errno.
  int err = errno;
  if (rc == 0)
    printf("result=0\n");
  else
    printf("result=%d errno=%d errbuf=%s\n", rc, err, errbuf);
  return rc == 0 ? 0 : 1;
}
PROBE_COMMAND("gui-provision", "new|existing EMAIL DEVICENAME SYNCDIR FIRST LAST (password on stdin)",
              probe_gui_provision);

// Reduces a key to one word so that the key itself stays out of the output. Emptiness is tested
// first, otherwise an unset key would be classed as locked or plain. The value must not be null,
// since its first byte is read.
static const char *probe_key_state(const char *value) {
  if (!value[0]) return "empty";
  return opt_looks_encrypted(value) ? "locked" : "plain";
}

static int probe_gui_unlock(int argc, const char *const *, apr_pool_t *) {
  if (argc != 0) return probe_usage("gui-unlock");
  if (probe_engine_start() != 0) return 1;
  int rc = guiutil_unlock_config();
  int locked = guiutil_is_config_locked();
  // Taken after both facade calls, so neither runs while this thread holds the mutex; a std::mutex
  // must not be locked twice by one thread. It is held through the printf, which reads three key
  // fields of OPT.
  std::lock_guard<std::mutex> keys(OPT_KEY_MUTEX);
  printf("result=%d locked=%d privkey=%s metakey=%s devicesig=%s\n", rc, locked, probe_key_state(OPT->privkey),
         probe_key_state(OPT->metakey), probe_key_state(OPT->devicesig));
  return 0;
}
PROBE_COMMAND("gui-unlock", "", probe_gui_unlock);

static int probe_gui_stashes(int argc, const char *const *, apr_pool_t *) {
  if (argc != 0) return probe_usage("gui-stashes");
  if (probe_engine_start() != 0) return 1;
  char **dirs = nullptr;
  // Any failure is printed as result=1, so the facade's exact code does not show.
  if (guiutil_stashed_backup_dirs(&dirs) != 0) {
    printf("result=1\n");
    return 1;
  }
  // The list ends with a null pointer. An empty list prints nothing and the command still returns
  // 0.
  for (char **d = dirs; *d; d++) printf("%s\n", *d);
  guiutil_free_patterns(dirs);
  return 0;
}
PROBE_COMMAND("gui-stashes", "", probe_gui_stashes);

static int probe_gui_restore(int argc, const char *const *argv, apr_pool_t *) {
  if (argc > 1) return probe_usage("gui-restore");
  if (probe_engine_start() != 0) return 1;
  // Without DIR the facade receives a null pointer, which keeps "no directory named" distinct from
  // a directory given as text.
  printf("result=%d\n", guiutil_restore_prev_config(argc == 1 ? argv[0] : nullptr, nullptr, nullptr));
  return 0;
}
PROBE_COMMAND("gui-restore", "[DIR]", probe_gui_restore);

static int probe_gui_restore_possible(int argc, const char *const *, apr_pool_t *) {
  if (argc != 0) return probe_usage("gui-restore-possible");
  if (probe_engine_start() != 0) return 1;
  // Starts empty so that the printf has a valid string to show when no name is written.
  char name[512] = "";
  int found = guiutil_restore_is_possible(name, sizeof name);
  printf("result=%d name=%s\n", found, name);
  return 0;
}
PROBE_COMMAND("gui-restore-possible", "", probe_gui_restore_possible);

static int probe_gui_certs(int argc, const char *const *, apr_pool_t *) {
  if (argc != 0) return probe_usage("gui-certs");
  if (probe_engine_start() != 0) return 1;
  // Emptied first so that the path printed below comes from this call and not from the engine
  // start.
  DEFAULT_CAINFO[0] = '\0';
  int rc = guiutil_init_custom_certs();
  printf("result=%d\n", rc);
  // Goes to standard error, which leaves only the result line on standard output.
  fprintf(stderr, "cainfo=%s\n", DEFAULT_CAINFO);
  return 0;
}
PROBE_COMMAND("gui-certs", "", probe_gui_certs);

static int probe_gui_raw_refresh(int argc, const char *const *, apr_pool_t *) {
  if (argc != 0) return probe_usage("gui-raw-refresh");
  if (probe_engine_start() != 0) return 1;
  // Static because 1 << 20 is 1048576 bytes, a large piece of a thread's stack.
  static char reply[1 << 20];
  int rc = guiutil_fetch_raw_refresh_data(reply, sizeof reply);
  // The reply is measured only on success; after a failure bytes is 0 and the buffer is not looked
  // at. strlen stops at the first zero byte.
  printf("result=%d bytes=%d\n", rc, rc == 0 ? static_cast<int>(strlen(reply)) : 0);
  return 0;
}
PROBE_COMMAND("gui-raw-refresh", "", probe_gui_raw_refresh);

static int probe_gui_url(int argc, const char *const *argv, apr_pool_t *) {
  int code = 0;
  // The count is tested before argv[0] is parsed, so a call without arguments never reads a
  // missing entry.
  if (argc < 1 || argc > 2 || probe_arg_int(argv[0], &code) != 0) return probe_usage("gui-url");
  if (probe_engine_start() != 0) return 1;
  char url[2048];
  int rc = guiutil_autologin_dest_url(code, url, sizeof url, argc == 2 ? argv[1] : nullptr, nullptr, nullptr);
  printf("result=%d url=%s\n", rc, url);
  return 0;
}
PROBE_COMMAND("gui-url", "CODE [P1]", probe_gui_url);

static int probe_gui_manual_url(int argc, const char *const *argv, apr_pool_t *) {
  int code = 0;
  if (argc != 1 || probe_arg_int(argv[0], &code) != 0) return probe_usage("gui-manual-url");
  if (probe_engine_start() != 0) return 1;
  char url[2048];
  // Passes null in the position where gui-url passes its optional P1.
  int rc = guiutil_manuallogin_dest_url(code, url, sizeof url, nullptr, nullptr, nullptr);
  printf("result=%d url=%s\n", rc, url);
  return 0;
}
PROBE_COMMAND("gui-manual-url", "CODE", probe_gui_manual_url);

static int probe_gui_publink_create(int argc, const char *const *argv, apr_pool_t *) {
  int compat = 0;
  // COMPAT only has to parse as an integer. Its range is not checked here and the number goes to
  // the facade unchanged.
  if (argc != 2 || probe_arg_int(argv[1], &compat) != 0) return probe_usage("gui-publink-create");
  if (probe_engine_start() != 0) return 1;
  printf("result=%d\n", guiutil_publink_create(argv[0], compat));
  return 0;
}
PROBE_COMMAND("gui-publink-create", "ID COMPAT", probe_gui_publink_create);

static int probe_gui_publink_url(int argc, const char *const *argv, apr_pool_t *) {
  if (argc != 1) return probe_usage("gui-publink-url");
  if (probe_engine_start() != 0) return 1;
  char url[2048];
  int rc = guiutil_publink_url(argv[0], url, sizeof url);
  printf("result=%d url=%s\n", rc, url);
  return 0;
}
PROBE_COMMAND("gui-publink-url", "TEXT", probe_gui_publink_url);
