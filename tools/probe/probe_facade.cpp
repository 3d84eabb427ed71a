// Sub-commands over the GUI engine facade: preferences and the settings
// record, patterns, monthly traffic, paths, lock tests and stops, alarm
// markers, the message file and the request files. Each starts the engine as
// "zelvo-probe init" does.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/opt_record.h"
#include "facade/guiutil.h"
#include "init.h"
#include "probe.h"
#include "probe_args.h"


static bool probe_is(const char *a, const char *b) { return strcmp(a, b) == 0; }

// "--NAME=N" at argv[i], into *out; 0 not this option, 1 taken, -1 bad number.
static int probe_opt_int(const char *arg, const char *name, int *out) {
  // The character after the name must be '=', so with "--size" the text "--size=8" stores 8 and
  // returns 1, while "--sizes=8" returns 0. Reading arg[n] is in bounds because the first n
  // characters have matched. The callers compare with 1, so an unknown option and a bad number
  // both end in the usage text.
  size_t n = strlen(name);
  if (strncmp(arg, name, n) != 0 || arg[n] != '=') return 0;
  return probe_arg_int(arg + n + 1, out) == 0 ? 1 : -1;
}

static int probe_gui_pref(int argc, const char *const *argv, apr_pool_t *) {
  if (argc < 1) return probe_usage("gui-pref");
  const char *what = argv[0];
  // Word and argument count are tested together, so "set KEY" without a value matches no branch
  // and ends in the usage text before any start-up.
  if (probe_is(what, "set") && argc == 3) {
    if (probe_engine_start() != 0) return 1;
    // The facade's code is only printed; the exit code stays 0. An exit code of 1 from this
    // command means that the engine did not start.
    printf("result=%d\n", guiutil_set_pref(argv[1], argv[2]));
  } else if (probe_is(what, "detach") && argc == 1) {
    if (probe_engine_start() != 0) return 1;
    printf("result=%d\n", guiutil_detach_device());
  } else if (probe_is(what, "reload") && argc == 1) {
    if (probe_engine_start() != 0) return 1;
    // Kept to compare with the value after the call: reloaded=1 says that updatetime in the global
    // record changed, which the return code alone does not show.
    int32_t before = OPT->updatetime;
    int rc = guiutil_update_global_options();
    printf("result=%d reloaded=%d\n", rc, OPT->updatetime != before ? 1 : 0);
  } else if (probe_is(what, "isready") && argc == 1) {
    if (probe_engine_start() != 0) return 1;
    // No valid answer is assumed: ready=-1 in the output means that the call left it alone.
    int ready = -1;
    int rc = guiutil_isready(&ready);
    printf("result=%d ready=%d\n", rc, ready);
  } else {
    return probe_usage("gui-pref");
  }
  return 0;
}
PROBE_COMMAND("gui-pref", "set KEY VALUE | detach | reload | isready", probe_gui_pref);

// Each name printed here is one that probe_config_assign accepts, so a line of "get" can be given
// to "save" as it stands. A new field belongs in both functions.
static void probe_print_config(const guiutil_config_t &c) {
  printf("upload_speed_kbps=%d\n", c.upload_speed_kbps);
  printf("download_speed_kbps=%d\n", c.download_speed_kbps);
  printf("upload_limit_mb=%d\n", c.upload_limit_mb);
  printf("download_limit_mb=%d\n", c.download_limit_mb);
  printf("share_folder=%s\n", c.share_folder);
  printf("backup_disks=%s\n", c.backup_disks);
  printf("skip_scan_disks=%s\n", c.skip_scan_disks);
  printf("showtaskbaricon=%d\n", c.showtaskbaricon);
  printf("shownotifications=%d\n", c.shownotifications);
  printf("username=%s\n", c.username);
}

// Sets one field of the record from "FIELD=VALUE"; 1 for an unknown field,
// a bad number or a text that does not fit.
static int probe_config_assign(guiutil_config_t *c, const char *assignment) {
  // Only the first '=' splits, so the value may contain more of them: "username=a=b" sets username
  // to "a=b".
  const char *eq = strchr(assignment, '=');
  if (!eq) return 1;
  std::string name(assignment, eq), value(eq + 1);
  // Pairs each name with the address of its field inside *c, so writing through the table changes
  // the caller's record.
  struct {
    const char *name;
    int32_t *field;
  } ints[] = {{"upload_speed_kbps", &c->upload_speed_kbps}, {"download_speed_kbps", &c->download_speed_kbps},
              {"upload_limit_mb", &c->upload_limit_mb},     {"download_limit_mb", &c->download_limit_mb},
              {"showtaskbaricon", &c->showtaskbaricon},     {"shownotifications", &c->shownotifications}};
  for (auto &i : ints)
    if (name == i.name) {
      // Parsed into a local first, so a bad number leaves the field as it was.
      int v = 0;
      if (probe_arg_int(value.c_str(), &v) != 0) return 1;
      *i.field = v;
      return 0;
    }
  struct {
    const char *name;
    char *field;
    size_t size;
  } texts[] = {{"share_folder", c->share_folder, sizeof c->share_folder},
               {"backup_disks", c->backup_disks, sizeof c->backup_disks},
               {"skip_scan_disks", c->skip_scan_disks, sizeof c->skip_scan_disks},
               {"username", c->username, sizeof c->username}};
  for (auto &t : texts)
    if (name == t.name) {
      // The terminator needs a byte too, hence >=: a field of 8 bytes takes at most 7 characters.
      // A longer text is refused, not cut.
      if (value.size() >= t.size) return 1;
      // The extra byte copies the terminator along.
      memcpy(t.field, value.c_str(), value.size() + 1);
      return 0;
    }
  return 1;
}

static int probe_gui_config(int argc, const char *const *argv, apr_pool_t *) {
  // "get" takes nothing else, while "save" may be followed by any number of assignments, even
  // none.
  if (argc < 1 || (probe_is(argv[0], "get") && argc != 1) || (!probe_is(argv[0], "get") && !probe_is(argv[0], "save")))
    return probe_usage("gui-config");
  if (probe_engine_start() != 0) return 1;
  guiutil_config_t c = {};
  // "save" starts from the current record as well, so the fields not named on the command line are
  // written back as they were fetched.
  int rc = guiutil_fetch_config(&c);
  if (probe_is(argv[0], "get")) {
    if (rc != 0) {
      printf("result=%d\n", rc);
      return 1;
    }
    probe_print_config(c);
    return 0;
  }
  // After a failed fetch both the loop and the save are skipped and the fetch's code is printed. A
  // bad assignment returns 2 before guiutil_save_config is reached, so no part of the earlier
  // assignments is stored.
  for (int i = 1; rc == 0 && i < argc; i++)
    if (probe_config_assign(&c, argv[i]) != 0) {
      fprintf(stderr, "bad field assignment '%s'\n", argv[i]);
      return 2;
    }
  if (rc == 0) rc = guiutil_save_config(&c);
  printf("result=%d\n", rc);
  return 0;
}
PROBE_COMMAND("gui-config", "get | save [FIELD=VALUE...]", probe_gui_config);

static int probe_gui_patterns(int argc, const char *const *argv, apr_pool_t *) {
  if (argc < 2) return probe_usage("gui-patterns");
  bool ex = probe_is(argv[0], "exclude");
  if (!ex && !probe_is(argv[0], "include")) return probe_usage("gui-patterns");
  const char *op = argv[1];
  // Only "add" and "del" take a pattern. This count check lets an unknown word with no pattern
  // pass; the last branch of the chain below refuses it.
  bool withpattern = probe_is(op, "add") || probe_is(op, "del");
  if ((withpattern && argc != 3) || (!withpattern && argc != 2)) return probe_usage("gui-patterns");
  if (probe_engine_start() != 0) return 1;
  if (probe_is(op, "list")) {
    char **list = nullptr;
    int rc = ex ? guiutil_fetch_exclude_patterns(&list) : guiutil_fetch_include_patterns(&list);
    if (rc != 0) {
      printf("result=%d\n", rc);
      return 1;
    }
    // A null pointer ends the list. The list belongs to this function until guiutil_free_patterns
    // releases it, so it must not be read after that call.
    for (char **p = list; *p; p++) printf("%s\n", *p);
    guiutil_free_patterns(list);
    return 0;
  }
  int rc;
  if (probe_is(op, "add"))
    rc = ex ? guiutil_add_exclude_pattern(argv[2]) : guiutil_add_include_pattern(argv[2]);
  else if (probe_is(op, "del"))
    rc = ex ? guiutil_del_exclude_pattern(argv[2]) : guiutil_del_include_pattern(argv[2]);
  else if (probe_is(op, "reset"))
    rc = ex ? guiutil_reset_exclude_patterns() : guiutil_reset_include_patterns();
  else
    return probe_usage("gui-patterns");
  printf("result=%d\n", rc);
  return 0;
}
PROBE_COMMAND("gui-patterns", "exclude|include list|add P|del P|reset", probe_gui_patterns);

static int probe_gui_monthly_io(int argc, const char *const *, apr_pool_t *) {
  if (argc != 0) return probe_usage("gui-monthly-io");
  if (probe_engine_start() != 0) return 1;
  // The -1 values make a figure that the call did not set stand out from a real zero.
  double up = -1, down = -1, uplimit = -1, downlimit = -1;
  int rc = guiutil_monthly_network_io(&up, &down, &uplimit, &downlimit);
  printf("result=%d up=%.0f down=%.0f uplimit=%.0f downlimit=%.0f\n", rc, up, down, uplimit, downlimit);
  return 0;
}
PROBE_COMMAND("gui-monthly-io", "", probe_gui_monthly_io);

static int probe_gui_path_concat(int argc, const char *const *argv, apr_pool_t *) {
  int size = 1024;
  if (argc == 3) {
    // Anything but a well-formed --size of 1 or more is refused: the size becomes the length of
    // the buffer below, which needs room for at least a terminator.
    if (probe_opt_int(argv[2], "--size", &size) != 1 || size < 1) return probe_usage("gui-path-concat");
  } else if (argc != 2) {
    return probe_usage("gui-path-concat");
  }
  if (probe_engine_start() != 0) return 1;
  // Filled with 'x' and not with zeros, so the end that printf finds is a terminator written by
  // guiutil_path_concat. A small --size shows how the call deals with a result that does not fit.
  std::vector<char> dst(static_cast<size_t>(size), 'x');
  int rc = guiutil_path_concat(dst.data(), size, argv[0], argv[1]);
  printf("result=%d path=%s\n", rc, dst.data());
  return 0;
}
PROBE_COMMAND("gui-path-concat", "DIR NAME [--size=N]", probe_gui_path_concat);

static int probe_gui_lock(int argc, const char *const *argv, apr_pool_t *mp) {
  if (argc < 1) return probe_usage("gui-lock");
  const char *what = argv[0];
  // These two words name a lock file; the other three stand alone.
  bool withfile = probe_is(what, "cmd") || probe_is(what, "raw");
  if ((withfile && argc != 2) || (!withfile && argc != 1)) return probe_usage("gui-lock");
  int running;
  // Every accepted word is checked here, before the engine starts. The chain below therefore sets
  // running in each case, and its last branch can only mean "raw". A new word has to be added in
  // both places.
  if (probe_is(what, "worker") || probe_is(what, "refresh") || probe_is(what, "taskbar") || withfile) {
    if (probe_engine_start() != 0) return 1;
  } else {
    return probe_usage("gui-lock");
  }
  if (probe_is(what, "worker"))
    running = guiutil_worker_is_running();
  else if (probe_is(what, "refresh"))
    running = guiutil_refresh_is_running();
  else if (probe_is(what, "taskbar"))
    running = guiutil_taskbar_isrunning();
  else if (probe_is(what, "cmd"))
    running = guiutil_cmd_isrunning(argv[1]);
  else
    running = _guiutil_cmd_isrunning(argv[1], mp);
  printf("running=%d\n", running);
  return 0;
}
PROBE_COMMAND("gui-lock", "worker|refresh|taskbar | cmd LOCKFILE | raw LOCKFILE", probe_gui_lock);

static int probe_gui_stop(int argc, const char *const *argv, apr_pool_t *mp) {
  if (argc != 2) return probe_usage("gui-stop");
  if (probe_engine_start() != 0) return 1;
  printf("result=%d\n", _guiutil_stop_cmd(argv[0], argv[1], mp));
  return 0;
}
PROBE_COMMAND("gui-stop", "NAME LOCKFILE", probe_gui_stop);

static int probe_gui_kill(int argc, const char *const *argv, apr_pool_t *) {
  if (argc != 1) return probe_usage("gui-kill");
  if (probe_engine_start() != 0) return 1;
  printf("result=%d\n", guiutil_cmd_kill(argv[0]));
  return 0;
}
PROBE_COMMAND("gui-kill", "NAME", probe_gui_kill);

static int probe_gui_spawn(int argc, const char *const *argv, apr_pool_t *) {
  if (argc != 1) return probe_usage("gui-spawn");
  if (probe_engine_start() != 0) return 1;
  printf("result=%d\n", guiutil_cmd_spawn(argv[0]));
  return 0;
}
PROBE_COMMAND("gui-spawn", "CMD", probe_gui_spawn);

static int probe_gui_markers(int argc, const char *const *, apr_pool_t *) {
  if (argc != 0) return probe_usage("gui-markers");
  if (probe_engine_start() != 0) return 1;
  // Two statements keep the checks in this order; as arguments of one printf they could run in
  // either.
  int corrupt = guiutil_check_dbcorrupt();
  int locked = guiutil_check_dblocked();
  printf("dbcorrupt=%d dblocked=%d\n", corrupt, locked);
  return 0;
}
PROBE_COMMAND("gui-markers", "", probe_gui_markers);

static int probe_gui_msg(int argc, const char *const *argv, apr_pool_t *) {
  if (argc == 2 && probe_is(argv[0], "send")) {
    if (probe_engine_start() != 0) return 1;
    printf("result=%d\n", guiutil_sendmsg_taskbar(argv[1]));
    return 0;
  }
  // The buffer length is optional here and 1024 if not given.
  if ((argc == 1 || argc == 2) && probe_is(argv[0], "take")) {
    int buflen = 1024;
    if (argc == 2 && (probe_opt_int(argv[1], "--buflen", &buflen) != 1 || buflen < 1)) return probe_usage("gui-msg");
    if (probe_engine_start() != 0) return 1;
    // Filled with 'x' for the same reason as in probe_gui_path_concat: the terminator has to come
    // from the call under test.
    std::vector<char> buf(static_cast<size_t>(buflen), 'x');
    int rc = guiutil_last_shell_msg(buf.data(), buflen);
    printf("result=%d msg=%s\n", rc, buf.data());
    return 0;
  }
  return probe_usage("gui-msg");
}
PROBE_COMMAND("gui-msg", "send TEXT | take [--buflen=N]", probe_gui_msg);

static int probe_gui_stop_taskbar(int argc, const char *const *, apr_pool_t *) {
  if (argc != 0) return probe_usage("gui-stop-taskbar");
  if (probe_engine_start() != 0) return 1;
  printf("result=%d\n", guiutil_stop_taskbar());
  return 0;
}
PROBE_COMMAND("gui-stop-taskbar", "", probe_gui_stop_taskbar);

static int probe_gui_vault(int argc, const char *const *argv, apr_pool_t *) {
  if (argc != 1 || (!probe_is(argv[0], "active") && !probe_is(argv[0], "cancel"))) return probe_usage("gui-vault");
  if (probe_engine_start() != 0) return 1;
  // The word was checked before the start-up, so the other branch can only mean "cancel".
  if (probe_is(argv[0], "active"))
    printf("active=%d\n", guiutil_is_copy_to_vault_active());
  else
    printf("result=%d\n", guiutil_remove_pending_copy_to_vault());
  return 0;
}
PROBE_COMMAND("gui-vault", "active | cancel", probe_gui_vault);

static int probe_gui_excluded(int argc, const char *const *argv, apr_pool_t *) {
  int mtime = 0;
  if (argc != 1 || probe_arg_int(argv[0], &mtime) != 0) return probe_usage("gui-excluded");
  if (probe_engine_start() != 0) return 1;
  char *data = nullptr;
  // mtime works in both directions: the command line's value goes in, and the value printed below
  // is whatever the call left there.
  int rc = guiutil_fetch_excluded_paths(&data, &mtime);
  printf("result=%d mtime=%d\n", rc, mtime);
  // data holds the paths one after another, each with its terminator, and an empty one ends the
  // list: "a\0bc\0\0" prints a and bc. The step of strlen(e) + 1 passes over a path and its
  // terminator. After a failure data is not read.
  if (rc == 0)
    for (const char *e = data; *e; e += strlen(e) + 1) printf("entry=%s\n", e);
  // The buffer is this function's to release. On a failure that left data null this does nothing,
  // so no test is needed.
  free(data);
  return 0;
}
PROBE_COMMAND("gui-excluded", "MTIME", probe_gui_excluded);
