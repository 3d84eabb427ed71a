// The sub-programs' command lines and their messages for people. See
// tools_cli.h.
#include "tools_cli.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/log.h"
#include "config/opt.h"

namespace {

// Checks a sub-program's command line against a fixed table and words the messages people see on
// the terminal. The row found by name drives the check: its counts limit the positional arguments,
// and its texts feed the usage and tool_cli_about. tool_cli_check either fills args and returns
// -1, or prints the usage and returns the exit status. The other messages go out through tool_say;
// two of them explain a failure from state the failing call left behind, the engine's error word
// or errno, so they must be called before anything else changes it.
struct tool_cli_spec_t {
  const char *name;
  const char *synopsis;  // the positional part of the usage line
  // Written in lower case without a final full stop, because tool_cli_usage capitalises the first
  // letter and adds the stop. It must not be empty, since the usage also prints from the second
  // character on.
  const char *about;
  // maxargs must stay at 2 or below: tool_cli_check bounds its writes into args->pos, an array of
  // two, by this number alone.
  int minargs, maxargs;
};

// The row with the null name ends the search in tool_cli_spec, so new rows go before it.
const tool_cli_spec_t TOOL_CLI[] = {
    {"buildlocal.exe", "", "rebuild the local tree of the state database from the sync folder", 0, 0},
    {"encfname.exe", "", "read path names on standard input, write their encrypted name envelopes", 0, 0},
    {"testupload.exe", "FILE", "upload FILE into the top of the sync folder's tree (one round trip)", 1, 1},
    {"printappdir.exe", "", "print the application folder", 0, 0},
    {"updateremote.exe", "", "fetch the service's history of changes into the state database", 0, 0},
    {"zelvo-refresh.exe", "", "the refresh helper: report to the service and take back settings", 0, 0},
    {"uploadfile.exe", "FILE", "upload FILE into the top of the sync folder's tree (three round trips)", 1, 1},
    {"decfname.exe", "", "read name envelopes on standard input, write the path names", 0, 0},
    {"readshm.exe", "[JSONFILE]", "show the sync worker's status (into JSONFILE as JSON when given)", 0, 1},
    {"verify.exe", "[y|yes]", "print how the local and remote trees differ (y: mark them for the next sync pass)", 0,
     1},
    {"dumplocal.exe", "", "print the local tree of the state database", 0, 0},
    {"rebuildremote.exe", "", "fetch the remote tree of the state database again from the service", 0, 0},
    {"zelvo-worker.exe", "", "the sync worker: keep the sync folder in step with the service", 0, 0},
    {"dumpremote.exe", "", "print the remote tree of the state database", 0, 0},
    {"testcheck.exe", "", "repair the state database's trees as the sync worker does", 0, 0},
    {"zelvo-thumbnailmaker.exe", "", "the thumbnail helper the sync worker starts", 0, 0},
    {nullptr, nullptr, nullptr, 0, 0},
};

const tool_cli_spec_t *tool_cli_spec(const char *name) {
  for (const tool_cli_spec_t *s = TOOL_CLI; s->name; s++)
    if (strcmp(s->name, name) == 0) return s;
  return nullptr;
}

void tool_cli_usage(FILE *to, const char *prog, const tool_cli_spec_t *s) {
  fprintf(to, "usage: %s [--OPTION VALUE]...%s%s\n", prog, *s->synopsis ? " " : "", s->synopsis);
  // toupper is defined only for unsigned char values and EOF, hence the cast.
  fprintf(to, "%c%s.\n", toupper(static_cast<unsigned char>(s->about[0])), s->about + 1);
  fprintf(to, "--OPTION VALUE (or --OPTION=VALUE) sets a configuration option for this run.\n");
}

}  // namespace

const char *tool_cli_about(const char *name) {
  const tool_cli_spec_t *s = tool_cli_spec(name);
  return s ? s->about : "";
}

// The result points into path and is valid only as long as path is.
const char *tool_cli_basename(const char *path) {
  const char *slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

int tool_cli_check(const char *name, int argc, char *const *argv, tool_cli_args_t *args) {
  const tool_cli_spec_t *s = tool_cli_spec(name);
  const char *prog = tool_cli_basename(argc > 0 && argv[0] ? argv[0] : name);
  std::string wrong;
  bool options = true;
  // Cleared before the name is judged, so a name without a row returns -1 with npos 0 rather than
  // leftover values.
  memset(args, 0, sizeof *args);
  if (!s) return -1;
  // Help wins over any mistake on the same line.
  for (int i = 1; i < argc && argv[i]; i++) {
    if (strcmp(argv[i], "--") == 0) break;
    if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
      tool_cli_usage(stdout, prog, s);
      fflush(stdout);
      return 0;
    }
  }
  // The first mistake ends the loop, so one line reports one error. With uploadfile.exe and
  // `--NAME VALUE FILE`, i steps over VALUE and FILE becomes pos[0].
  for (int i = 1; i < argc && argv[i] && wrong.empty(); i++) {
    const char *a = argv[i];
    // Once options is false, every later word is positional, even one with a leading dash or a
    // second `--`. A lone `-` is positional in either state.
    if (options && strcmp(a, "--") == 0) {
      options = false;
    } else if (options && a[0] == '-' && a[1] != '\0') {
      if (args->npos > 0) {
        // The engine reads options only up to the first argument.
        wrong = std::string("option `") + a + "` must come before the arguments";
      } else if (a[1] != '-') {
        wrong = std::string("unknown option `") + a + "`";
      } else {
        const char *eq = strchr(a, '=');
        // Leaves out the two dashes and whatever follows the equals sign: in `--ab=5`, eq is a +
        // 4, so the length is 4 - 2 = 2 and opt is `ab`.
        std::string opt = eq ? std::string(a + 2, static_cast<size_t>(eq - a - 2)) : std::string(a + 2);
        if (!opt_is_cmdline_name(opt.c_str()))
          wrong = "unknown option `--" + opt + "`";
        else if (!eq && (i + 1 >= argc || !argv[i + 1]))
          wrong = "option `--" + opt + "` needs a value";
        else if (!eq)
          i++;
      }
    } else if (args->npos >= s->maxargs) {
      wrong = std::string("unexpected argument `") + a + "`";
    } else {
      args->pos[args->npos++] = a;
    }
  }
  // The synopsis doubles as the name of what is missing: uploadfile.exe without arguments reports
  // `missing FILE`.
  if (wrong.empty() && args->npos < s->minargs) wrong = std::string("missing ") + s->synopsis;
  if (wrong.empty()) return -1;
  fprintf(stderr, "%s: %s\n", prog, wrong.c_str());
  tool_cli_usage(stderr, prog, s);
  return 2;
}

void tool_say(const char *argv0, const char *format, ...) {
  // Longer messages are cut to 2047 characters by vsnprintf, still terminated.
  char text[2048];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  fprintf(stderr, "%s: %s\n", tool_cli_basename(argv0 ? argv0 : ""), text);
  fflush(stderr);
}

void tool_say_service_failure(const char *argv0, const char *what) {
  // Class and sub-class of the engine's error word, without the code.
  const uint32_t kind = log_get_errcode() & ~log_errword(0, 0, 0xffffff);
  // The class alone, for the second test below. The transport case has to be tested first, because
  // it belongs to the same class and would otherwise be reported as a refusal.
  const uint32_t net = log_errword(LOG_ERRCLASS_NET, 0, 0);
  if (kind == log_errword(LOG_ERRCLASS_NET, LOG_ERRSUB_TRANSPORT, 0))
    tool_say(argv0, "%s: the service cannot be reached (check the network and the service address)", what);
  else if ((kind & log_errword(7, 0, 0)) == net)
    tool_say(argv0, "%s: the service refused the request", what);
  else if (log_filename() && *log_filename())
    tool_say(argv0, "%s failed; the log `%s` says why", what, log_filename());
  else
    tool_say(argv0, "%s failed; the log lines above say why", what);
}

void tool_say_folder_problem(const char *argv0, const char *folder) {
  // Saved before anything else, since access and stat below overwrite errno and the last branch
  // needs the caller's value.
  const int err = errno;
  struct stat st;
  if (!*folder) {
    tool_say(argv0, "no sync folder is set in the configuration");
  } else if (access(folder, F_OK) != 0) {
    tool_say(argv0, "the sync folder `%s` does not exist", folder);
  } else if (stat(folder, &st) != 0 || !S_ISDIR(st.st_mode)) {
    tool_say(argv0, "the sync folder `%s` is not a folder", folder);
  } else if (access(folder, R_OK | X_OK) != 0) {
    tool_say(argv0, "the sync folder `%s` cannot be read", folder);
  } else if (access(folder, W_OK) != 0) {
    tool_say(argv0, "the sync folder `%s` cannot be written", folder);
  } else {
    tool_say(argv0, "the sync folder `%s` cannot be used: %s", folder, strerror(err));
  }
}
