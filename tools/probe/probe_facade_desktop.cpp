// Sub-commands over the facade's desktop operations and the move of the sync
// folder. Each starts the engine as "zelvo-probe init" does.
#include <cstdio>
#include <cstring>
#include <string>

#include "facade/guiutil.h"
#include "init.h"
#include "probe.h"
#include "probe_args.h"


// Drives the facade's autostart, favourite, overlay, file reveal, folder move and folder check
// calls, one per command, and prints their results. A handler that reaches its facade call returns
// 0 whatever result it prints, so callers have to read the text. The move is the one command with
// callbacks: its handler and probe_move_progress share a probe_move_ctx that lives on the
// handler's stack for the length of the call.
static bool probe_eq(const char *a, const char *b) { return strcmp(a, b) == 0; }

static int probe_gui_autostart(int argc, const char *const *argv, apr_pool_t *) {
  if (argc != 1) return probe_usage("gui-autostart");
  if (probe_engine_start() != 0) return 1;
  // The word is looked at only after the engine is up, so an unknown one reaches the usage text at
  // the end of this chain after a successful start.
  if (probe_eq(argv[0], "status")) {
    // Declarators are initialised from left to right, so enabled is already 0 when its address is
    // passed.
    int enabled = 0, rc = guiutil_is_autostart_enabled(&enabled);
    printf("result=%d enabled=%d\n", rc, enabled);
  } else if (probe_eq(argv[0], "enable")) {
    printf("result=%d\n", guiutil_enable_autostart());
  } else if (probe_eq(argv[0], "disable")) {
    printf("result=%d\n", guiutil_disable_autostart());
  } else {
    return probe_usage("gui-autostart");
  }
  return 0;
}
PROBE_COMMAND("gui-autostart", "status|enable|disable", probe_gui_autostart);

static int probe_gui_favourite(int argc, const char *const *, apr_pool_t *) {
  if (argc != 0) return probe_usage("gui-favourite");
  if (probe_engine_start() != 0) return 1;
  printf("result=%d\n", guiutil_favourite_make());
  return 0;
}
PROBE_COMMAND("gui-favourite", "", probe_gui_favourite);

static int probe_gui_overlay(int argc, const char *const *argv, apr_pool_t *) {
  int major = 0, minor = 0;
  if (argc != 2 || probe_arg_int(argv[0], &major) != 0 || probe_arg_int(argv[1], &minor) != 0)
    return probe_usage("gui-overlay");
  if (probe_engine_start() != 0) return 1;
  printf("result=%d\n", guiutil_init_overlay(major, minor, 0));
  return 0;
}
PROBE_COMMAND("gui-overlay", "MAJOR MINOR", probe_gui_overlay);

static int probe_gui_reveal(int argc, const char *const *argv, apr_pool_t *) {
  // Stays -1 when no --size is given, which selects the default length below.
  int size = -1;
  if (argc < 1 || argc > 2) return probe_usage("gui-reveal");
  // "--size=" is 7 characters long, so argv[1] + 7 is where the number begins. Text that does not
  // parse is a usage error.
  if (argc == 2 && (strncmp(argv[1], "--size=", 7) != 0 || probe_arg_int(argv[1] + 7, &size) != 0))
    return probe_usage("gui-reveal");
  if (probe_engine_start() != 0) return 1;
  // --size=16 gives a 16-byte buffer and --size=0 an empty one, which lets a caller try buffers
  // that are too short. No option, or a negative number, gives 8192.
  std::string buf(size >= 0 ? static_cast<size_t>(size) : 8192, '\0');
  char *vec[4] = {nullptr, nullptr, nullptr, nullptr};
  // buf has to outlive the loop below, because entries of vec may point into it.
  int rc = guiutil_argv_for_revealing_file(vec, &buf[0], static_cast<int>(buf.size()), argv[0]);
  printf("result=%d\n", rc);
  // Stops at the first null entry or after four, so a completely filled vec is not read past its
  // end.
  for (int k = 0; k < 4 && vec[k]; k++) printf("argv[%d]=%s\n", k, vec[k]);
  return 0;
}
PROBE_COMMAND("gui-reveal", "REL [--size=N]", probe_gui_reveal);

// Carries the message count and the limit between the handler and the progress callback. A limit
// of 0 means the move is never aborted from here.
struct probe_move_ctx {
  int lines = 0;
  int abortafter = 0;
};

// Returns non-zero to ask for an abort. "busy" messages are skipped before counting, so they
// neither use up the limit nor trigger it. With --abort-after=3 the first two other messages
// return 0, and the third and any later one return 1.
static int probe_move_progress(void *data, double, const char *msg) {
  auto *ctx = static_cast<probe_move_ctx *>(data);
  if (strcmp(msg, "busy") == 0) return 0;
  ctx->lines++;
  return ctx->abortafter > 0 && ctx->lines >= ctx->abortafter;
}

// Answers 0 to every error it is shown. It is handed over only with --accept-errors; otherwise the
// facade gets a null callback.
static int probe_move_accept(void *, const char *) { return 0; }

static int probe_gui_move(int argc, const char *const *argv, apr_pool_t *) {
  int restore = 0, accept = 0;
  probe_move_ctx ctx;
  if (argc < 1) return probe_usage("gui-move");
  // Options may come in any order after PARENT. For --abort-after the condition itself stores the
  // number in ctx, so its branch has nothing left to do, and a number that does not parse falls
  // through to the usage text.
  for (int i = 1; i < argc; i++) {
    if (probe_eq(argv[i], "--restore"))
      restore = 1;
    else if (probe_eq(argv[i], "--accept-errors"))
      accept = 1;
    else if (strncmp(argv[i], "--abort-after=", 14) == 0 && probe_arg_int(argv[i] + 14, &ctx.abortafter) == 0)
      continue;
    else
      return probe_usage("gui-move");
  }
  if (probe_engine_start() != 0) return 1;
  char err[1024];
  int rc = guiutil_change_syncfolder(argv[0], restore, err, sizeof err, probe_move_progress, &ctx,
                                     accept ? probe_move_accept : nullptr, nullptr);
  std::string shown;
  // Writes each line feed as a backslash and an n, so that an error text of several lines still
  // prints as one line.
  for (const char *p = err; *p; p++) shown += *p == '\n' ? std::string("\\n") : std::string(1, *p);
  printf("result=%d error=%s\n", rc, shown.c_str());
  return 0;
}
PROBE_COMMAND("gui-move", "PARENT [--restore] [--abort-after=N] [--accept-errors]", probe_gui_move);

static int probe_gui_exists(int argc, const char *const *argv, apr_pool_t *) {
  if (argc != 1) return probe_usage("gui-exists");
  if (probe_engine_start() != 0) return 1;
  int exists = 0, visible = 0;
  int rc = guiutil_path_exists_in_sync_folder(&exists, argv[0]);
  // Both questions are asked even if the first fails. The codes are combined bit by bit, so 1 and
  // 2 would print as 3: a non-zero result says that something failed, not which call.
  rc |= guiutil_path_visible_in_sync_folder(&visible, argv[0]);
  printf("result=%d exists=%d visible=%d\n", rc, exists, visible);
  return 0;
}
PROBE_COMMAND("gui-exists", "REL", probe_gui_exists);

static int probe_gui_empty(int argc, const char *const *, apr_pool_t *) {
  if (argc != 0) return probe_usage("gui-empty");
  if (probe_engine_start() != 0) return 1;
  int count = 0, rc = guiutil_sync_folder_is_unexpectedly_empty(&count);
  printf("result=%d count=%d\n", rc, count);
  return 0;
}
PROBE_COMMAND("gui-empty", "", probe_gui_empty);

// Unlike the other commands here, this one calls the facade without starting the engine.
static int probe_gui_inode(int argc, const char *const *argv, apr_pool_t *) {
  if (argc != 1) return probe_usage("gui-inode");
  printf("supported=%d\n", guiutil_file_supports_inode_device_id(argv[0]));
  return 0;
}
PROBE_COMMAND("gui-inode", "PATH", probe_gui_inode);

static int probe_gui_consistency(int argc, const char *const *, apr_pool_t *) {
  if (argc != 0) return probe_usage("gui-consistency");
  if (probe_engine_start() != 0) return 1;
  const char *path = nullptr;
  int consistent = 0, rc = guiutil_check_consistency(&path, &consistent);
  // path stays null if the check names none, and a null must not reach %s, so an empty string is
  // printed instead.
  printf("result=%d consistent=%d path=%s\n", rc, consistent, path ? path : "");
  return 0;
}
PROBE_COMMAND("gui-consistency", "", probe_gui_consistency);
