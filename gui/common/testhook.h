// The GUI test hook, present only when the program was started with
// "--debug=1": a local IPC service (loopback only) through which a test
// driver reads the window tree and sets controls by window id (only a
// driver that read the token the hook writes into the log folder gets in:
// see testhook_proto.h), and a
// modal-dialog hook that answers message boxes from files in the log folder
// instead of showing them.
//
// The question and answer files live in the log folder (private to the
// user), not under fixed names in the shared temporary folder, where any
// local user could answer the program's questions.
#pragma once

#include <wx/window.h>

#include <string>

// One entry of a window-id name table; a table ends with the entry whose
// name is NULL (its id 1234567890).
struct id_name_pair {
  const char *name;
  int id;
};
#define TESTHOOK_TABLE_END 1234567890

// The environment variable that replaces the service port (read only while
// the hook is on), so that tests run side by side.
#define TESTHOOK_PORT_ENV "ZELVO_TEST_HOOK_PORT"
// The names of the question and answer files in the log folder.
#define TESTHOOK_QUESTION_NAME "zelvo-taskbar.modal.question"
#define TESTHOOK_ANSWER_NAME "zelvo-taskbar.modal.answer"

// Names the ids of the windows of class classname (the toolkit's class
// name) and of their children. The table must live as long as the program.
void testhook_register_table(const char *classname, const id_name_pair *table);

// Starts the hook: the service on 127.0.0.1 with a new token in logdir (a
// failure to listen is logged and otherwise ignored), the modal-dialog hook,
// and stale question and
// answer files in logdir deleted. root: where the program keeps the window
// that dump reports (NULL in it: none). 1 when the port variable is no port
// (nothing is started then).
int testhook_start(const char *logdir, wxWindow **root);

// Whether the modal-dialog hook is on (started, or a test's script in place).
int testhook_modal_on(void);

// Puts question (the JSON object the hook writes) to whoever answers the
// hook's questions and waits for the answer word. 1 when the hook is off.
// Dialogs the hook cannot recognise (the directory chooser) ask through it.
int testhook_modal_ask(const std::string &question, std::string *answer);

// A test's answers in place of the files: fn gets each question and returns
// its answer word. Turns the modal-dialog hook on without the service; a
// null fn turns it off again (unless testhook_start started it).
typedef std::string (*testhook_answer_fn)(const std::string &question, void *data);
void testhook_modal_script(testhook_answer_fn fn, void *data);

// A command of a window family (the tray icon's "icon"): its reply. A later
// registration of the same name replaces the earlier one.
typedef std::string (*testhook_command_fn)(void);
void testhook_register_command(const char *name, testhook_command_fn fn);
// A control whose items the hook drives by path ("treelist.expand ID PATH",
// "treelist.check ID PATH 0|1"; an absent PATH is the empty one): the
// control does what a click would, events included. Replies "OK" or
// "ERROR - ...".
class TestHookItemDriver {
 public:
  virtual ~TestHookItemDriver() {}
  virtual std::string HookExpand(const std::string &path) = 0;
  virtual std::string HookCheck(const std::string &path, bool on) = 0;
};

// A command that takes the request's further lines as its arguments (up to
// four; missing ones are empty).
typedef std::string (*testhook_args_command_fn)(const std::string *args, int count);
void testhook_register_args_command(const char *name, testhook_args_command_fn fn);

// The reply to one request item (the commands below), as the service sends
// it.
std::string testhook_run(const std::string &item);
